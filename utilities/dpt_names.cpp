// dpt_names.cpp - name:volume conversion.  For now names are taken as they
// stand: no volume is resolved; a remote name is left alone and a negative
// flags byte marks the result as taking no default extension.  The volume
// variables come with the utilities.
#include <string.h>

#include "core/upper.h"
#include "utilities/dpt_names.h"

extern "C" int Dpt2ZorFormatUtil(char *name, int size, char, int8_t flags) {
  int n = static_cast<int>(strnlen(name, static_cast<size_t>(size)));
  if (n >= size) return 0;
  if (strchr(name, '|')) return n;
  if (flags < 0 && !strchr(name, ':') && n != 0)
    return static_cast<int>(static_cast<unsigned>(n) | 0x80000000u);
  return n;
}

namespace {
// The name search of the core converts names through the table of the
// upper floors.
[[maybe_unused]] const bool kDptNamesRegistered = [] {
  gFhUpper.utility.Dpt2ZorFormat = Dpt2ZorFormatUtil;
  return true;
}();
} // namespace
