// compact_runner.cpp - the engine's insert compacts a tree grown too deep
// by running INDEX in this process under c=3.  The index path reaches the
// run as it stands: it never passes through the command grammar, so
// blanks, commas, quotes or a leading "-" in it change nothing.
#include <string.h>

#include "indexed/isam_update.h"
#include "utilities/cmd_data.h"

const char *gCmdCompactPath = nullptr;

namespace {

int RunInProcess(int argc, const char *const *argv) {
  if (argc < 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr) return -1;
  if (strcmp(argv[1], "-c=3") != 0) return -1;
  if (strlen(argv[0]) >= static_cast<size_t>(kCmdNameSize)) return -1;
  char program[] = "INDEX", placeholder[] = "compact.isi", option[] = "-c=3";
  char *args[] = {program, placeholder, option, nullptr};
  gCmdCompactPath = argv[0];
  int rc = FhSortIndex(3, args, nullptr, nullptr, nullptr, 0);
  gCmdCompactPath = nullptr;
  return rc;
}

struct Install {
  Install() { IsamSetCompactRunner(RunInProcess); }
} gInstall;

} // namespace
