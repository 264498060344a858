// sys.cpp - the table of system calls the library makes, its counters, and
// the one place where an interrupted call is made again and a short write
// is taken up.
#include "core/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "the seam passes 64-bit offsets");

namespace {

// open and fcntl are variadic; the table holds fixed signatures.
int DefaultOpen(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
int DefaultLock(int fd, int cmd, struct flock *range) { return fcntl(fd, cmd, range); }
int DefaultFcntl(int fd, int cmd, int arg) { return fcntl(fd, cmd, arg); }

uint32_t gCalls[kSysKinds];
uint64_t gChangeStamp;
// The descriptor written by each of the last changes (indexed by its stamp),
// -1 for a change that was not a write.
constexpr uint32_t kChangeLog = 16;
int32_t gChangeFds[kChangeLog];

// Counts one call of the kind; the increment (and the change stamp's, for
// the kinds that can change a file) is all the default path adds to the
// system call.  fd: the descriptor a write goes to.
inline void Count(SysKind kind, int32_t fd = -1) {
  gCalls[kind]++;
  if (kind == kSysOpen || kind == kSysClose || kind == kSysWrite || kind == kSysFtruncate ||
      kind == kSysUnlink) {
    gChangeStamp++;
    gChangeFds[gChangeStamp % kChangeLog] = kind == kSysWrite ? fd : -1;
  }
}

} // namespace

namespace {
constexpr SysTable kSystemCalls = {
    DefaultOpen, close,     fclose,      fstat,        lseek,  read, write, pread,
    pwrite,      ftruncate, DefaultLock, DefaultFcntl, unlink,
};
} // namespace

const SysTable kSysDefault = kSystemCalls;
// Set before any static initializer runs: one in another file may already
// make a call.
constinit SysTable gSys = kSystemCalls;

void SysResetCounts() {
  for (uint32_t &n : gCalls)
    n = 0;
}

SysCounts SysCountsNow() {
  SysCounts c;
  for (int k = 0; k < kSysKinds; k++)
    c.calls[k] = gCalls[k];
  return c;
}

uint64_t SysChangeStamp() { return gChangeStamp; }

bool SysOnlyWritesToSince(int32_t fd, uint64_t since) {
  if (since > gChangeStamp || gChangeStamp - since > kChangeLog) return false;
  for (uint64_t s = since + 1; s <= gChangeStamp; s++)
    if (gChangeFds[s % kChangeLog] < 0 || (fd != kSysAnyFd && gChangeFds[s % kChangeLog] != fd))
      return false;
  return true;
}

const char *SysKindName(int kind) {
  static const char *const kNames[kSysKinds] = {"open",  "close",     "fstat", "lseek", "read",
                                                "write", "ftruncate", "lock",  "fcntl", "unlink"};
  return kind >= 0 && kind < kSysKinds ? kNames[kind] : "?";
}

namespace {

// A call made once, counted.
template <typename Result, typename... Params, typename... Args>
inline Result Once(SysKind kind, Result (*call)(Params...), Args... args) {
  Count(kind);
  return call(args...);
}

// A write, counted with its descriptor.
template <typename Result, typename... Params, typename... Args>
Result RestartedWrite(int32_t fd, Result (*call)(Params...), Args... args) {
  Result r;
  do {
    Count(kSysWrite, fd);
    r = call(args...);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The one place where a call that the system interrupted before it did
// anything is made again.  Every failure these calls report is negative.
template <typename Result, typename... Params, typename... Args>
Result Restarted(SysKind kind, Result (*call)(Params...), Args... args) {
  Result r;
  do {
    r = Once(kind, call, args...);
  } while (r < 0 && errno == EINTR);
  return r;
}

} // namespace

int SysOpen(const char *path, int flags, mode_t mode) {
  return Restarted(kSysOpen, gSys.open, path, flags, mode);
}

int SysOpenInterruptible(const char *path, int flags, mode_t mode) {
  return Once(kSysOpen, gSys.open, path, flags, mode);
}

int SysClose(int fd) { return Once(kSysClose, gSys.close, fd); }

int SysCloseStream(FILE *stream) { return Once(kSysClose, gSys.fclose, stream); }

int SysFstat(int fd, struct stat *st) { return Restarted(kSysFstat, gSys.fstat, fd, st); }

int64_t SysLseek(int fd, int64_t offset, int whence) {
  return Once(kSysLseek, gSys.lseek, fd, static_cast<off_t>(offset), whence);
}

ssize_t SysRead(int fd, void *buffer, size_t count) {
  return Restarted(kSysRead, gSys.read, fd, buffer, count);
}

ssize_t SysWrite(int fd, const void *data, size_t count) {
  return RestartedWrite(fd, gSys.write, fd, data, count);
}

ssize_t SysPread(int fd, void *buffer, size_t count, int64_t offset) {
  return Restarted(kSysRead, gSys.pread, fd, buffer, count, static_cast<off_t>(offset));
}

ssize_t SysPwrite(int fd, const void *data, size_t count, int64_t offset) {
  return RestartedWrite(fd, gSys.pwrite, fd, data, count, static_cast<off_t>(offset));
}

int SysFtruncate(int fd, int64_t size) {
  return Restarted(kSysFtruncate, gSys.ftruncate, fd, static_cast<off_t>(size));
}

int SysFcntl(int fd, int cmd, int arg) { return Restarted(kSysFcntl, gSys.fcntl, fd, cmd, arg); }

int SysUnlink(const char *path) { return Restarted(kSysUnlink, gSys.unlink, path); }

uint32_t SysWriteAll(SysWriter writer, int32_t fd, const void *data, uint32_t count) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t done = 0;
  while (done < count) {
    int32_t n = writer(fd, p + done, count - done);
    if (n < 0)
      return done;
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

uint32_t SysWriteAllAt(SysPositionedWriter writer, int32_t fd, const void *data, uint32_t count,
                       int64_t offset) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t done = 0;
  while (done < count) {
    int32_t n = writer(fd, p + done, count - done, offset + done);
    if (n < 0) return done;
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int SysSetLock(int fd, int cmd, short type, int64_t start, int64_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  if (cmd == F_SETLKW)
    return Once(kSysLock, gSys.lock, fd, cmd, &range);
  return Restarted(kSysLock, gSys.lock, fd, cmd, &range);
}
