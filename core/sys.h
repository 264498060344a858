// sys.h - the one seam between the library and the system's file calls.
// Every open, close, stat, seek, read, write, truncate, fcntl and unlink
// that core/, text/ and streams/ make goes through the table gSys, and
// each call made through it is counted by kind.
//
// A test puts its own functions into gSys (to fail the n-th call of a
// kind, or to cut a read or a write short) and reads the counters to see
// what a verb costs; the library itself never changes the table.  The
// counters count system calls made, so a call repeated after EINTR counts
// twice.  Single-threaded like the rest of the library.
//
// A print file is a stdio stream: its open, lock, truncation and close
// come through here (fclose counts as the close of its descriptor), its
// writes do not, since stdio makes them from its own buffer when it
// chooses; the print verbs see their failures as stdio reports them.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

struct flock;

enum SysKind : uint8_t {
  kSysOpen,
  kSysClose, // close, and fclose of a stdio stream over one of our descriptors
  kSysFstat,
  kSysLseek,
  kSysRead,
  kSysWrite,
  kSysFtruncate,
  kSysLock,  // fcntl with a lock command: taking, waiting for or releasing a range
  kSysFcntl, // fcntl with any other command (F_DUPFD, F_SETFD)
  kSysUnlink,
  kSysKinds
};

// The calls as the system declares them (fcntl split by the type of its
// third argument).
struct SysTable {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fclose)(FILE *stream);
  int (*fstat)(int fd, struct stat *st);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *data, size_t count);
  // At a position, leaving the descriptor's own where it was; counted as
  // a read and a write.
  ssize_t (*pread)(int fd, void *buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *data, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*lock)(int fd, int cmd, struct flock *range);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*unlink)(const char *path);
};

// What the library calls through; it starts out as kSysDefault.
extern SysTable gSys;
// The system's own calls.
extern const SysTable kSysDefault;

// Calls made through gSys per kind since the last reset.
struct SysCounts {
  uint32_t calls[kSysKinds];
  uint32_t operator[](SysKind kind) const { return calls[kind]; }
};
void SysResetCounts();
SysCounts SysCountsNow();
// "open", "close", ... for printing; "?" for a value out of range.
const char *SysKindName(int kind);

// A stamp that moves with every call through the seam that can change a
// file's bytes or size, or what a descriptor names: open, close, write,
// ftruncate and unlink, failed or not.  A copy of file bytes taken while
// the stamp stood at some value is still what the file holds (as far as
// this process goes) while the stamp stands there.  Never reset, unlike
// the counters.
uint64_t SysChangeStamp();
// Whether every change since the stamp stood at `since` was a write (write
// or pwrite, failed or not) to descriptor fd: a copy of another file's
// bytes taken then is still what that file holds.  False as well when more
// changes were made since than the seam remembers (a few).
// fd kSysAnyFd: writes to any descriptor (no open, close, cut or unlink).
constexpr int32_t kSysAnyFd = -2;
bool SysOnlyWritesToSince(int32_t fd, uint64_t since);

// ---- The calls ---------------------------------------------------------
//
// Each makes its call through gSys and returns what the system returned,
// errno included.  A call that the system interrupted before it did
// anything (EINTR) is made again, except where it says otherwise: for
// these calls an interruption carries no meaning of its own.

int SysOpen(const char *path, int flags, mode_t mode);
// One open that EINTR ends: for an open that an alarm must be able to cut
// short (a device or a pipe that never answers).
int SysOpenInterruptible(const char *path, int flags, mode_t mode);
// Never made again after EINTR: the descriptor may be gone already and
// its number given to another open.
int SysClose(int fd);
// fclose: closes the stream's descriptor too, so it counts as a close, and
// is never repeated for the same reason.
int SysCloseStream(FILE *stream);
int SysFstat(int fd, struct stat *st);
int64_t SysLseek(int fd, int64_t offset, int whence);
// One read and one write: either may move fewer bytes than asked.
ssize_t SysRead(int fd, void *buffer, size_t count);
ssize_t SysWrite(int fd, const void *data, size_t count);
ssize_t SysPread(int fd, void *buffer, size_t count, int64_t offset);
ssize_t SysPwrite(int fd, const void *data, size_t count, int64_t offset);
int SysFtruncate(int fd, int64_t size);
int SysFcntl(int fd, int cmd, int arg);
int SysUnlink(const char *path);

// The one write loop: writes all count bytes through writer (the
// transaction-aware write of the record verbs, or one that calls SysWrite),
// going on behind a short write where it stopped.  Returns the bytes written: count, or
// fewer when the writer failed (errno is its error) or took nothing
// without an error (errno is 0).
using SysWriter = int32_t (*)(int32_t fd, const void *data, uint32_t count);
uint32_t SysWriteAll(SysWriter writer, int32_t fd, const void *data, uint32_t count);
// The same at a position: count bytes from offset on.
using SysPositionedWriter = int32_t (*)(int32_t fd, const void *data, uint32_t count,
                                        int64_t offset);
uint32_t SysWriteAllAt(SysPositionedWriter writer, int32_t fd, const void *data, uint32_t count,
                       int64_t offset);

// ---- Locks -------------------------------------------------------------

// The one fcntl lock call: type (F_RDLCK, F_WRLCK, F_UNLCK) on [start,
// +length) from the start of the file, length as fcntl takes it (0 to the
// end of the lock space, negative for the bytes before start).  cmd is
// F_SETLK or F_SETLKW.  0, or -1 with errno.
//
// EINTR: the no-wait form (and every unlock) is made again, since it never
// sleeps and an interruption means nothing happened.  The wait form is
// not: a signal is how a host breaks a wait it no longer wants, so EINTR
// goes back to the caller, which either reports it (the print open's
// wait) or waits again in its own loop (the index-update lock).
int SysSetLock(int fd, int cmd, short type, int64_t start, int64_t length);

// The one answer to "is this lock refusal another process holding the
// range?": EACCES and EAGAIN, the two errors POSIX gives a no-wait lock
// that conflicts.  Not busy:
//  - EINTR: an interrupted wait, not a conflict (and a no-wait call is
//    made again above, so it never shows there).
//  - EDEADLK: the wait form's answer when granting would deadlock; waiting
//    again would deadlock again, so it is no "try later".
//  - ENOLCK: the system ran out of lock records (or a network file
//    system's lock service is away): no other process holds the range.
//  - EINVAL: a file system without lock support, or a range that is no
//    range: nothing will ever be granted there.
// Callers that treat some of these like a refusal say so where they do.
inline bool SysLockBusy(int error) { return error == EACCES || error == EAGAIN; }
