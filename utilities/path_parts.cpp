// path_parts.cpp - taking paths apart and putting them together, the search
// of a name along a directory list, the creation of an output and the
// elapsed-time text.
#include <fcntl.h>
#include <string.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/path_parts.h"

namespace {

// Copies n characters, cut to what fits, and terminates them. A null out is skipped, so callers of
// _splitpath may leave out parts they do not want.
void CopyCut(char *out, size_t size, const char *from, size_t n) {
  if (out == nullptr || size == 0) return;
  if (n >= size) n = size - 1;
  memcpy(out, from, n);
  out[n] = 0;
}

} // namespace

// Measures the parts by the same rules as _splitpath, and the two must change together. Unlike
// _splitpath it needs a path that is not null.
bool CmdSplitFits(const char *path) {
  const char *slash = strrchr(path, '/');
  size_t dn = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  const char *rest = path + dn;
  const char *dot = strrchr(rest, '.');
  size_t fn = dot ? static_cast<size_t>(dot - rest) : strlen(rest);
  size_t en = dot ? strlen(dot) : 0;
  return dn < static_cast<size_t>(kCmdDirSize) && fn < static_cast<size_t>(kCmdFnameSize) &&
         en < static_cast<size_t>(kCmdExtSize);
}

extern "C" {

// The directory keeps its last slash and the extension its dot, so _makepath can simply join the
// parts. "a/b.tar.gz" gives "a/", "b.tar" and ".gz"; a name like ".profile" is all extension. The
// drive comes back empty.
void _splitpath(const char *path, char *drive, char *dir, char *fname, char *ext) {
  if (drive) drive[0] = 0;
  if (path == nullptr) path = "";
  const char *slash = strrchr(path, '/');
  size_t dn = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  CopyCut(dir, kCmdDirSize, path, dn);
  const char *rest = path + dn;
  const char *dot = strrchr(rest, '.');
  if (dot) {
    CopyCut(fname, kCmdFnameSize, rest, static_cast<size_t>(dot - rest));
    CopyCut(ext, kCmdExtSize, dot, strlen(dot));
  } else {
    CopyCut(fname, kCmdFnameSize, rest, strlen(rest));
    if (ext) ext[0] = 0;
  }
}

void _makepath(char *out, const char *drive, const char *dir, const char *fname,
               const char *ext) {
  if (out == nullptr) return;
  const char *parts[] = {drive, dir, fname, ext};
  size_t at = 0;
  for (const char *p : parts) {
    if (p == nullptr) continue;
    size_t n = strlen(p);
    // What does not fit is cut. With 511 characters in place n becomes 0, so the remaining parts
    // add nothing.
    if (at + n >= static_cast<size_t>(kCmdNameSize)) n = kCmdNameSize - 1 - at;
    memcpy(out + at, p, n);
    at += n;
  }
  out[at] = 0;
  CmdData *c = Cmd();
  // This lowers the whole path, directory included.
  if (c && c->nameCase) ToLower(out);
}

// A null pointer compares as an empty string.
int ZorStrCmp(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

// Copies the first element of a colon-separated list and returns its length: "/a:/b" gives 2. The
// copy is not terminated, and with a null out the element is just measured.
uint16_t getDBPATH(const char *list, char *out) {
  uint16_t n = 0;
  if (list == nullptr) return 0;
  while (list[n] && list[n] != ':' && n < 0xFFFF) {
    if (out) out[n] = list[n];
    n++;
  }
  return n;
}

// Returns the length of the directory put into dirOut, slash included: a file found in "/idx"
// gives "/idx/" and 5. The result 0 covers both a name that opens without the list and one found
// nowhere; a name with a slash is not searched for.
uint16_t FindFile(const char *name, char *dirOut, const char *list) {
  if (name == nullptr || strchr(name, '/')) return 0;
  char path[kCmdNameSize];
  size_t nn = strlen(name);
  if (nn >= sizeof path) return 0;
  // Read access only: a read-only file must not lose to a writable
  // namesake further down the list.
  memcpy(path, name, nn + 1);
  FhInsertPlbCurDir(path, sizeof path);
  int32_t fd = SysOpen(path, O_RDONLY, 0);
  if (fd >= 0) {
    CmdCloseFd(&fd);
    return 0;
  }
  if (list == nullptr) return 0;
  const char *p = list;
  while (*p) {
    char element[kCmdNameSize];
    size_t en = 0;
    while (p[en] && p[en] != ':') en++;
    // Empty or overlong elements are passed over and the search goes on. The limit leaves room in
    // a kCmdDirSize buffer for the slash and the terminator.
    bool fits = en > 0 && en + 1 < static_cast<size_t>(kCmdDirSize) && en + 1 + nn < sizeof path;
    if (fits) {
      memcpy(element, p, en);
      element[en] = 0;
      memcpy(path, element, en);
      path[en] = '/';
      memcpy(path + en + 1, name, nn + 1);
      FhInsertPlbCurDir(path, sizeof path);
      fd = SysOpen(path, O_RDONLY, 0);
      if (fd >= 0) {
        CmdCloseFd(&fd);
        if (dirOut) {
          // The caller gets the element as the list has it, without the current directory that was
          // put in front for the open.
          memcpy(dirOut, element, en);
          dirOut[en] = '/';
          dirOut[en + 1] = 0;
        }
        return static_cast<uint16_t>(en + 1);
      }
    }
    p += en;
    if (*p == ':') p++;
  }
  return 0;
}

// Tries to create the file, and if that fails opens an existing one and empties it. The second
// open cannot create, so a path that is missing and cannot be made still gives a negative result.
int CreateExclusive(const char *path) {
  if (path == nullptr) return -1;
  int fd = SysOpen(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0666);
  if (fd < 0) fd = SysOpen(path, O_RDWR | O_TRUNC, 0);
  return fd;
}

// Writes hh:mm:ss and a terminator, nine bytes in all: 3725 gives 01:02:05. Negative times count
// as 0, and the hours have room for two digits, up to 99.
void ctimex(int32_t seconds, char *out) {
  if (out == nullptr) return;
  if (seconds < 0) seconds = 0;
  out[0] = static_cast<char>((seconds / 36000) | 0x30);
  out[1] = static_cast<char>(((seconds % 36000) / 3600) | 0x30);
  out[2] = ':';
  out[3] = static_cast<char>(((seconds % 3600) / 600) | 0x30);
  out[4] = static_cast<char>(((seconds % 600) / 60) | 0x30);
  out[5] = ':';
  out[6] = static_cast<char>(((seconds % 60) / 10) | 0x30);
  out[7] = static_cast<char>((seconds % 10) | 0x30);
  out[8] = 0;
}

} // extern "C"
