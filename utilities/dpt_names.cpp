// dpt_names.cpp - NAME/EXT:VOLUME names into paths.  The volume's
// directory comes from PLBVOL_vol, PLB_vol or ZORDB_vol (the utility INI
// file during a run, then the host, then the environment); a NAME/EXT whose
// NAME is no directory becomes NAME.EXT.  Serves the file-name parser of
// the core as well, outside any utility run.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "core/upper.h"
#include "utilities/cmd_data.h"
#include "utilities/dpt_names.h"

namespace {

// The volume's directory, or null.
const char *VolumeDirectory(const char *volume) {
  static const char *const kPrefixes[] = {"PLBVOL_", "PLB_", "ZORDB_"};
  char var[kCmdNameSize];
  for (const char *prefix : kPrefixes) {
    size_t pn = strlen(prefix), vn = strlen(volume);
    if (pn + vn >= sizeof var) return nullptr;
    memcpy(var, prefix, pn);
    for (size_t i = 0; i < vn; i++) var[pn + i] = static_cast<char>(ToUpperC(volume[i]));
    var[pn + vn] = 0;
    const char *dir = CmdGetEnv(var);
    if (dir) return dir;
  }
  return nullptr;
}

// Whether the name, as it would be opened, is a directory.  A directory
// that cannot be searched still counts as one.
bool IsDirectory(const char *name) {
  char path[kCmdNameSize];
  size_t n = strnlen(name, sizeof path);
  if (n >= sizeof path) return false;
  memcpy(path, name, n + 1);
  FhInsertPlbCurDir(path, sizeof path);
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  return errno == EACCES;
}

} // namespace

extern "C" int Dpt2ZorFormatUtil(char *name, int size, char extSep, int8_t flags) {
  if (name == nullptr || size <= 0) return 0;
  int n = static_cast<int>(strnlen(name, static_cast<size_t>(size)));
  if (n >= size) return 0;
  if (strchr(name, '|')) return n;
  char *colon = strchr(name, ':');
  if (colon) {
    const char *dir = VolumeDirectory(colon + 1);
    if (dir) {
      *colon = 0;
      n = static_cast<int>(colon - name);
      for (int i = n - 1; i >= 1; i--) {
        if (name[i] == extSep) break;
        if (name[i] == '/') {
          name[i] = extSep;
          break;
        }
      }
      size_t dn = strlen(dir);
      bool slash = dn == 0 || (dir[dn - 1] != ':' && dir[dn - 1] != '/');
      size_t total = dn + (slash ? 1 : 0) + static_cast<size_t>(n);
      if (dn >= static_cast<size_t>(size) || total >= static_cast<size_t>(size)) return 0;
      memmove(name + dn + (slash ? 1 : 0), name, static_cast<size_t>(n) + 1);
      memcpy(name, dir, dn);
      if (slash) name[dn] = '/';
      return static_cast<int>(total);
    }
  } else {
    if (flags < 0) return n ? static_cast<int>(static_cast<unsigned>(n) | 0x80000000u) : 0;
    const char *first = strchr(name, '/');
    if (first && strchr(first + 1, '/')) return n;
  }
  for (int i = n - 1; i >= 1; i--) {
    if (name[i] == extSep) break;
    if (name[i] == '/') {
      name[i] = 0;
      bool directory = IsDirectory(name);
      name[i] = directory ? '/' : extSep;
      break;
    }
  }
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
