// file_verbs.cpp - the verbs on whole files: ERASE, RENAME, COPYFILE, PATH
// (directories and the search path) and the reopen of an FCB that a close
// kept.
//
// None of them runs a command: COPYFILE reads and writes itself, PATH calls
// mkdir, rmdir and chdir, so no name ever reaches a shell.  Every name they
// build (the PL/B current directory in front of a name, a search-path
// element) is measured before it is joined; a name that would not fit
// fails, rather than being used without its directory.
//
// Descriptors of files that this process may also hold open through an
// FCB go back through the file table, never through a plain close, which
// would drop the locks of those FCBs.
#include "files/file_verbs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/sys.h"
#include "core/upper.h"
#include "indexed/index_reopen.h"
#include "text/text_internal.h"

// ---- Shared name steps -----------------------------------------------------------

bool FilesBound() { return pGlobalFhData && pGlobalU; }

bool FilesCopyName(char *out, const char *name) {
  size_t n = strnlen(name, FH_NAME_MAX);
  bool fits = n < FH_NAME_MAX;
  if (!fits) n = FH_NAME_MAX - 1;
  memcpy(out, name, n);
  out[n] = 0;
  return fits;
}

void FilesNameFailure(const char *name) {
  FhMoveNameToUFcbName(FH_NAME_ONLY, name);
  pGlobalU->errorFcb = FH_NAME_ONLY;
}

FmanagerInfo *FilesScannerRecord() {
  static_assert(sizeof(FmanagerInfo) <= sizeof(GlobalFhData::scratchArea) &&
                    offsetof(GlobalFhData, scratchArea) % 4 == 0,
                "the scanner's record lives in scratchArea");
  pGlobalFhData->scratchArea[0] = 0;
  return reinterpret_cast<FmanagerInfo *>(pGlobalFhData->scratchArea);
}

bool FilesResolve(const char *given, char *out) {
  // 0x01: a C text; 0x80: no default extension.
  return FhParseFN(given, nullptr, 0x81, out, FH_NAME_MAX) > 0;
}

bool FilesJoinPlbCurDir(char *name) {
  const char *dir = pGlobalFhData->plbCurDir;
  if (!dir || !dir[0] || !name[0] || name[0] == '/') return true;
  // FhInsertPlbCurDir answers 0 for "nothing to insert" and "no room"
  // alike: the room is measured here, by its own rule.
  size_t dirLength = strnlen(dir, FH_NAME_MAX);
  size_t nameLength = strlen(name);
  if (dirLength + nameLength + 2 >= FH_NAME_MAX) return false;
  return FhInsertPlbCurDir(name, FH_NAME_MAX) == 1;
}

namespace {

bool Remote(char *name, FmanagerInfo *info) {
  return gFhUpper.remote.ScanForFmanagerInfo(name, info, nullptr, 0) != 0;
}

// A descriptor that another FCB of this process may stand behind.
void CloseShared(int fd) {
  int e = errno;
  (void)FileTableCloseDescriptor(fd, nullptr, nullptr);
  errno = e;
}

bool SameIdentity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// ---- ERASE ---------------------------------------------------------------------

extern "C" FhErrorCode FhUnlinkZTF(const char *path, uint32_t flags) {
  if (!FilesBound()) return FH_I05;
  UArea *u = pGlobalU;
  char name[FH_NAME_MAX];
  FCB scratch;
  memset(&scratch, 0, sizeof scratch);
  FhInitFcb(&scratch);
  int fd = -1;
  if (!path || !FilesCopyName(name, path))
    errno = path ? ENAMETOOLONG : ENOENT;
  else
    fd = FhPathOpen(&scratch, name, O_RDWR, 1);
  if (fd >= 0) fd = FileTableMoveOffZero(fd);
  if (fd < 0) {
    int e = errno;
    TxtFree(&scratch);
    FhSetErrorNumber(e);
    if (flags & FH_ERASE_REPORT_MISSING) return FH_I30;
    if (e == EACCES && (flags & FH_ERASE_REPORT_BUSY)) return FH_I31;
    u->overFlag = 1;
    return 0;
  }
  (void)SysFcntl(fd, F_SETFD, FD_CLOEXEC);
  scratch.fd = fd;
  FileTableAdd(&scratch);

  // A file this process holds open is refused like one another process
  // holds: the lock test cannot see our own opens, and the exclusive lock
  // would replace the locks they hold.  The path removed must still be the
  // file opened and locked.
  bool removed = false;
  int e = EBUSY;
  struct stat opened, now;
  if (SysFstat(fd, &opened) != 0) {
    e = errno;
  } else if (!FileTableHoldsFile(static_cast<uint64_t>(opened.st_dev),
                                 static_cast<uint64_t>(opened.st_ino), &scratch) &&
             LockFHe(&scratch, FH_LOCK_NOWAIT, 0, SEEK_SET) == 0) {
    scratch.modeBits = FH_MODE_EXCLUSIVE;
    if (stat(scratch.path, &now) != 0 || !SameIdentity(opened, now)) {
      e = ESTALE; // the name no longer designates the file we locked
    } else if (SysUnlink(scratch.path) == 0) {
      removed = true;
    } else {
      e = errno;
    }
  }
  TxtFree(&scratch);
  if (removed) return 0;
  FhSetErrorNumber(e);
  if (flags & FH_ERASE_REPORT_BUSY) return FH_I31;
  u->overFlag = 1;
  return 0;
}

extern "C" FhErrorCode FhErase(const char *name, uint32_t flags) {
  if (!FilesBound()) return FH_I05;
  pGlobalU->overFlag = 0;
  char given[FH_NAME_MAX];
  if (!name || !FilesCopyName(given, name)) {
    FilesNameFailure(name ? given : "");
    return FH_I11;
  }
  FmanagerInfo *info = FilesScannerRecord();
  if (Remote(given, info)) return gFhUpper.remote.Erase(info, flags);
  char resolved[FH_NAME_MAX];
  // A name that would not fit behind the PL/B current directory is no name
  // the path search can take: refused here rather than let the search give
  // up on it as a missing file.
  char joined[FH_NAME_MAX];
  if (!FilesResolve(given, resolved) ||
      (memcpy(joined, resolved, strlen(resolved) + 1), !FilesJoinPlbCurDir(joined))) {
    FilesNameFailure(given);
    return FH_I11;
  }
  return FhUnlinkZTF(resolved, flags);
}

// ---- RENAME --------------------------------------------------------------------

extern "C" FhErrorCode FhRename(const char *oldName, const char *newName) {
  if (!FilesBound()) return FH_I05;
  char oldGiven[FH_NAME_MAX], newGiven[FH_NAME_MAX];
  if (!oldName || !FilesCopyName(oldGiven, oldName)) {
    FilesNameFailure(oldName ? oldGiven : "");
    return FH_I11;
  }
  FmanagerInfo *info = FilesScannerRecord();
  if (Remote(oldGiven, info)) return gFhUpper.remote.Rename(info, newName ? newName : "");
  char from[FH_NAME_MAX], to[FH_NAME_MAX];
  if (!FilesResolve(oldGiven, from)) {
    FilesNameFailure(oldGiven);
    return FH_I11;
  }
  if (!newName || !FilesCopyName(newGiven, newName) || !FilesResolve(newGiven, to)) {
    FilesNameFailure(newName ? newGiven : "");
    return FH_I11;
  }
  // A link never replaces an existing name, and fails across file systems
  // and for directories: nothing moves then.
  if (link(from, to) != 0) {
    FhSetErrorNumber(errno);
    FilesNameFailure(from);
    return FH_I31;
  }
  if (SysUnlink(from) != 0) {
    FhSetErrorNumber(errno);
    return FH_I00;
  }
  return 0;
}

// ---- COPYFILE ------------------------------------------------------------------

namespace {

constexpr uint32_t kCopyPiece = 4096;

int32_t PlainWrite(int32_t fd, const void *data, uint32_t count) {
  return static_cast<int32_t>(SysWrite(fd, data, count));
}

// Reads until a read returns 0 (a short read is no end), writing every
// byte read.  0 or -1 with errno.
int CopyBytes(int in, int out) {
  uint8_t piece[kCopyPiece];
  for (;;) {
    ssize_t n = SysRead(in, piece, sizeof piece);
    if (n < 0) return -1;
    if (n == 0) return 0;
    uint32_t want = static_cast<uint32_t>(n);
    errno = 0;
    if (SysWriteAll(PlainWrite, out, piece, want) != want) {
      if (errno == 0) errno = EIO;
      return -1;
    }
  }
}

// Whether another process holds the file's open-mode lock, asked without
// taking any lock: a lock call of ours would replace this process's own.
// A file we may not open cannot be asked and counts as not held.
bool HeldElsewhere(const char *path) {
  int fd = SysOpen(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct flock probe;
  memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = FH_OPEN_MODE_LOCK_POS;
  probe.l_len = 1;
  bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  CloseShared(fd);
  return held;
}

constexpr int kNoNewFile = 1; // the directory takes no new file: copy in place

// Copies into a new file beside target and renames it over target once
// complete, so that a failed read or a full disk leaves the old file as it
// was.  The new file takes the old one's mode (and owner and group where
// that is allowed).  0, -1 with errno (the new file removed), or
// kNoNewFile.
int CopyBeside(int in, const char *target, const struct stat *old) {
  char temp[PATH_MAX];
  int out = -1;
  for (unsigned attempt = 0; attempt < 100 && out < 0; attempt++) {
    int n = snprintf(temp, sizeof temp, "%s.~%ld.%u", target, static_cast<long>(getpid()), attempt);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return kNoNewFile;
    out = SysOpen(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (out < 0 && errno != EEXIST) {
      int e = errno;
      if (e == EACCES || e == EPERM || e == EROFS || e == ENAMETOOLONG) return kNoNewFile;
      return -1;
    }
  }
  if (out < 0) return -1;
  if (old) {
    // Owner first: a change of owner clears the set-id bits.
    if (fchown(out, old->st_uid, old->st_gid) != 0) {
      // Not ours to give away: the file stays the copier's.
    }
    (void)fchmod(out, old->st_mode & 07777);
  }
  int rc = CopyBytes(in, out);
  int e = errno;
  if (SysClose(out) != 0 && rc == 0) {
    rc = -1;
    e = errno;
  }
  if (rc == 0 && rename(temp, target) != 0) {
    rc = -1;
    e = errno;
  }
  if (rc != 0) (void)SysUnlink(temp);
  errno = e;
  return rc;
}

// The copy of the opened source onto destination.
int CopyOpened(int in, const char *destination) {
  struct stat source;
  if (SysFstat(in, &source) != 0) return -1;
  // A symbolic link is kept: the file it names is replaced.  A link that
  // names nothing is refused.
  char target[PATH_MAX];
  struct stat link;
  if (lstat(destination, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (!realpath(destination, target)) return -1;
  } else {
    size_t n = strnlen(destination, sizeof target);
    if (n >= sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(target, destination, n + 1);
  }
  struct stat old;
  bool exists = stat(target, &old) == 0;
  if (exists) {
    // Onto itself (also through a hard or symbolic link) the copy would
    // empty the source.
    if (SameIdentity(source, old)) {
      errno = EINVAL;
      return -1;
    }
    // Replacing a file that is open would lose what its holder writes.
    if (FileTableHoldsFile(static_cast<uint64_t>(old.st_dev), static_cast<uint64_t>(old.st_ino),
                           nullptr) ||
        (S_ISREG(old.st_mode) && HeldElsewhere(target))) {
      errno = EBUSY;
      return -1;
    }
  }
  if (!exists || S_ISREG(old.st_mode)) {
    int rc = CopyBeside(in, target, exists ? &old : nullptr);
    if (rc != kNoNewFile) return rc;
  }
  // No regular file (a device, a pipe), or a directory that takes no new
  // file: written in place.
  int out = SysOpen(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (out < 0) return -1;
  int rc = CopyBytes(in, out);
  int e = errno;
  CloseShared(out);
  errno = e;
  return rc;
}

} // namespace

extern "C" int OsCopyFile(const char *source, const char *destination) {
  if (!source || !source[0]) return 0;
  if (!destination || !destination[0]) {
    errno = ENOENT;
    return -1;
  }
  int in = SysOpen(source, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (in < 0) return -1;
  int rc = CopyOpened(in, destination);
  CloseShared(in);
  return rc;
}

extern "C" FhErrorCode FhCopyFile(const char *source, const char *destination) {
  if (!FilesBound()) return FH_I05;
  char from[FH_NAME_MAX], to[FH_NAME_MAX];
  bool fromFits = FilesCopyName(from, source ? source : "");
  bool toFits = FilesCopyName(to, destination ? destination : "");
  FmanagerInfo *fromInfo = FilesScannerRecord();
  // The destination's record: the 776 bytes the remote copy expects.
  FmanagerInfo *toInfo = static_cast<FmanagerInfo *>(OsMalloc(776));
  if (!toInfo) return FH_I31;
  memset(toInfo, 0, 776);
  int sides = 0;
  if (fromFits && from[0] && Remote(from, fromInfo)) sides |= 0x01;
  if (toFits && to[0] && Remote(to, toInfo)) sides |= 0x02;
  if (sides) {
    FhErrorCode rc = gFhUpper.remote.CopyFile(fromInfo, toInfo, sides);
    OsFree(toInfo);
    return rc;
  }
  OsFree(toInfo);
  if (!fromFits || !toFits) {
    FhSetErrorNumber(ENAMETOOLONG);
    return FH_I72;
  }
  ChangeOsPathCharsInString(from);
  ChangeOsPathCharsInString(to);
  if (!FilesJoinPlbCurDir(from) || !FilesJoinPlbCurDir(to)) {
    FhSetErrorNumber(ENAMETOOLONG);
    return FH_I72;
  }
  if (OsCopyFile(from, to) != 0) {
    FhSetErrorNumber(errno);
    return FH_I72;
  }
  return 0;
}

// ---- PATH ----------------------------------------------------------------------

namespace {

// Bytes of (text, length) up to a NUL.
size_t TextLength(const char *text, int32_t length) {
  if (!text || length <= 0) return 0;
  return strnlen(text, static_cast<size_t>(length));
}

bool IsBlank(char c) { return c == ' '; }

// Blanks around every element go, empty elements go (so "::" is ":" and no
// ':' leads or trails).  In place.
void NormaliseSearchPath(char *path) {
  char *out = path;
  const char *p = path;
  while (*p) {
    const char *end = strchr(p, ':');
    if (!end) end = p + strlen(p);
    const char *a = p, *b = end;
    while (a < b && IsBlank(*a)) a++;
    while (b > a && IsBlank(b[-1])) b--;
    if (b > a) {
      if (out != path) *out++ = ':';
      memmove(out, a, static_cast<size_t>(b - a));
      out += b - a;
    }
    p = *end ? end + 1 : end;
  }
  *out = 0;
}

// The text of a search-path operation without one leading and one
// trailing ':'.
void StripColons(const char **text, size_t *n) {
  if (*n && **text == ':') {
    ++*text;
    --*n;
  }
  if (*n && (*text)[*n - 1] == ':') --*n;
}

// The search path and its buffer's capacity; false for none.
bool SearchPath(char **path, size_t *capacity, size_t *length) {
  UArea *u = pGlobalU;
  if (!u->searchPath || u->searchPathLength == 0) return false;
  *path = u->searchPath;
  *capacity = u->searchPathLength;
  *length = strnlen(*path, *capacity);
  return *length < *capacity;
}

bool AddToSearchPath(const char *text, size_t n, bool append) {
  char *path;
  size_t capacity, length;
  if (!SearchPath(&path, &capacity, &length)) return false;
  StripColons(&text, &n);
  if (append) {
    if (n == 0) return true;
    if (capacity <= length + n + 1) return false;
    path[length] = ':';
    memmove(path + length + 1, text, n);
    path[length + 1 + n] = 0;
  } else {
    if (capacity <= n + 1) return false;
    memmove(path, text, n);
    path[n] = 0;
  }
  NormaliseSearchPath(path);
  return true;
}

bool RemoveFromSearchPath(const char *text, size_t n) {
  char *path;
  size_t capacity, length;
  if (!SearchPath(&path, &capacity, &length)) return false;
  StripColons(&text, &n);
  char *p = path;
  for (;;) {
    char *end = strchr(p, ':');
    size_t elementLength = end ? static_cast<size_t>(end - p) : strlen(p);
    if (elementLength == n && memcmp(p, text, n) == 0) {
      if (end) {
        memmove(p, end + 1, strlen(end + 1) + 1); // with the ':' behind it
      } else if (p > path) {
        p[-1] = 0; // the last one: with the ':' in front of it
      } else {
        *p = 0;
      }
      return true;
    }
    if (!end) return false;
    p = end + 1;
  }
}

bool ReadSearchPath(char *out, uint32_t *outLength) {
  UArea *u = pGlobalU;
  char *path;
  size_t capacity, length;
  if (!outLength) return false;
  if (!SearchPath(&path, &capacity, &length)) {
    *outLength = 0;
    return false;
  }
  size_t room = out ? *outLength : 0;
  size_t n = length;
  if (n > room) {
    n = room;
    u->truncFlag = 1;
  }
  if (n) memcpy(out, path, n);
  *outLength = static_cast<uint32_t>(n);
  return true;
}

bool CurrentDirectory(char *out, uint32_t *outLength) {
  if (!outLength) return false;
  char cwd[PATH_MAX];
  const char *dir = pGlobalFhData->plbCurDir;
  size_t n;
  if (dir && dir[0]) {
    n = strnlen(dir, 512);
  } else {
    if (!getcwd(cwd, sizeof cwd)) return false;
    dir = cwd;
    n = strlen(cwd);
  }
  size_t room = out && *outLength ? *outLength - 1 : 0;
  if (n > room) n = room;
  if (n) memcpy(out, dir, n);
  *outLength = static_cast<uint32_t>(n);
  return true;
}

// The directory text of operations 1, 2, 3 and 5: 1 to 510 characters
// without trailing blanks, the PL/B current directory in front.
bool DirectoryName(const char *text, size_t n, char *name) {
  if (n < 1 || n > 510) return false;
  while (n && IsBlank(text[n - 1])) n--;
  if (n == 0 || n >= FH_NAME_MAX) return false;
  memcpy(name, text, n);
  name[n] = 0;
  return FilesJoinPlbCurDir(name);
}

bool IsDirectory(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ChangeDirectory(char *name) {
  const char *dir = pGlobalFhData->plbCurDir;
  if (!dir || !dir[0]) return chdir(name) == 0;
  if (!IsDirectory(name)) return false;
  // Squeezed, so that relative changes do not grow it.
  char squeezed[FH_NAME_MAX];
  memcpy(squeezed, name, strlen(name) + 1);
  const char *chosen = FhSqueezeCommand(squeezed) == 0 && squeezed[0] ? squeezed : name;
  FhSetPlbCurDir(chosen, static_cast<int>(strlen(chosen)));
  return pGlobalFhData->plbCurDir != nullptr;
}

bool RunPath(const char *text, size_t n, int operation, char *out, uint32_t *outLength) {
  char name[FH_NAME_MAX];
  switch (operation) {
  case FH_PATH_CHANGE_DIR:
    return DirectoryName(text, n, name) && ChangeDirectory(name);
  case FH_PATH_MAKE_DIR:
    return DirectoryName(text, n, name) && mkdir(name, 0777) == 0;
  case FH_PATH_REMOVE_DIR:
    return DirectoryName(text, n, name) && rmdir(name) == 0;
  case FH_PATH_CURRENT_DIR:
    return CurrentDirectory(out, outLength);
  case FH_PATH_TEST_DIR:
    // Tested where it stands: changing into it and back would strand the
    // process when the way back fails.
    return DirectoryName(text, n, name) && IsDirectory(name) && access(name, X_OK) == 0;
  case FH_PATH_APPEND_SEARCH:
    return AddToSearchPath(text, n, true);
  case FH_PATH_REPLACE_SEARCH:
    return AddToSearchPath(text, n, false);
  case FH_PATH_REMOVE_SEARCH:
    return RemoveFromSearchPath(text, n);
  case FH_PATH_READ_SEARCH:
    pGlobalU->truncFlag = 0;
    pGlobalU->overFlag = 0;
    return ReadSearchPath(out, outLength);
  default:
    return false;
  }
}

} // namespace

extern "C" FhErrorCode FhPath(const char *text, int32_t length, int operation, char *out,
                              uint32_t *outLength) {
  if (!FilesBound()) return FH_I05;
  UArea *u = pGlobalU;
  u->overFlag = 1;
  size_t n = TextLength(text, length);
  if (n > 0 && n <= 512) {
    char name[513];
    memcpy(name, text, n);
    name[n] = 0;
    FmanagerInfo *info = FilesScannerRecord();
    if (Remote(name, info)) {
      FhErrorCode rc = gFhUpper.remote.Path(info, operation, out, outLength);
      u->overFlag = rc ? 1 : 0;
      return rc;
    }
  }
  if (RunPath(text, n, operation, out, outLength)) u->overFlag = 0;
  else u->overFlag = 1;
  return 0;
}

// ---- Reopen of a kept FCB ------------------------------------------------------

namespace {

// A reopen that failed: the FCB and its index block are released.
FhErrorCode ReopenFailed(FCB *fcb, FhErrorCode status) {
  int e = errno;
  if (fcb->kindBlock) {
    if (IsIsam(fcb)) IsiFree(static_cast<IsiFD *>(fcb->kindBlock));
    else if (IsAam(fcb)) AamFree(static_cast<AamBlock *>(fcb->kindBlock));
  }
  TxtFree(fcb);
  errno = e;
  return status;
}

} // namespace

extern "C" FhErrorCode FhOpenTheFile(FCB *fcb) {
  if (!fcb || !FilesBound()) return FH_I05;
  if (fcb->connection) return gFhUpper.remote.OpenTheFile(fcb);
  if (!(fcb->modeBits & FH_MODE_CLOSEDKEPT)) return fcb->fd ? 0 : FH_I05;

  // The kept descriptor number may belong to another open by now.  The
  // file is opened again without O_CREAT: a file removed while the FCB was
  // closed is an error, not a new empty file.
  fcb->fd = 0;
  int fd = -1;
  if (!fcb->path) {
    errno = ENOENT;
  } else {
    fd = SysOpen(fcb->path, O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && (fcb->modeBits & FH_MODE_READONLY))
      fd = SysOpen(fcb->path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0666);
  }
  if (fd >= 0) fd = FileTableMoveOffZero(fd);
  if (fd < 0) return ReopenFailed(fcb, FhSystemError());
  (void)SysFcntl(fd, F_SETFD, FD_CLOEXEC);
  fcb->fd = fd;
  // Open from here on, so that a failure below closes the new descriptor
  // through the file table.
  ClearBits(fcb->modeBits, FH_MODE_CLOSEDKEPT);
  FileTableAdd(fcb);

  struct stat st;
  if (SysFstat(fd, &st) != 0) return ReopenFailed(fcb, FhSystemError());
  fcb->inodeLow = static_cast<uint32_t>(st.st_ino);
  if (st.st_size > fcb->cachedEof) {
    fcb->cachedEof = st.st_size;
    ClearBits(fcb->bufferFlags, kBufEof);
  }
  if (fcb->bufferFlags & kBufCurrent) {
    int rc = ReadUSectorWithMode(fcb, 0);
    if (IsStatus(rc) && rc != FH_I47) return ReopenFailed(fcb, static_cast<FhErrorCode>(rc));
  }

  FhErrorCode st2 = 0;
  if (IsIsam(fcb) && fcb->kindBlock) st2 = IsamReopenIndex(fcb);
  else if (IsAam(fcb) && fcb->kindBlock) st2 = AamReopenIndex(fcb);
  if (st2) return ReopenFailed(fcb, st2);

  // TextLock frees the FCB when the lock is refused; the index block goes
  // with it.
  void *kind = fcb->kindBlock;
  uint8_t fileKind = FcbKind(fcb);
  FhErrorCode locked = TextLock(fcb);
  if (locked && kind) {
    if (fileKind == FH_KIND_ISAM) IsiFree(static_cast<IsiFD *>(kind));
    else if (fileKind == FH_KIND_AAM) AamFree(static_cast<AamBlock *>(kind));
  }
  return locked;
}
