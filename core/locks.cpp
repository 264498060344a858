// locks.cpp - byte-range lock primitives over fcntl and the open-mode lock
// that a text open takes.  Every lock lives in a lock space far beyond any
// real file size, so nothing is ever written where a lock sits.
//
// These are classic per-process POSIX locks: a process never conflicts
// with itself, and closing any descriptor of a file drops all of the
// process's locks on it.  No start + length sum is ever formed here; the
// kernel checks a range that would run past the largest offset and answers
// EOVERFLOW, which the result table below reports like any other failure.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "fhlib.h"

static_assert(F_SETLK == FH_LOCK_NOWAIT, "no-wait lock command must be the 64-bit F_SETLK");
static_assert(F_SETLKW == FH_LOCK_WAIT, "wait lock command must be the 64-bit F_SETLKW");
static_assert(sizeof(off_t) == 8, "locks need 64-bit offsets");

namespace {

// Only the two lock commands reach fcntl: any other value a caller passes
// is taken as the no-wait form rather than handed to fcntl, where it could
// mean something else entirely.
int LockCommand(int cmd) { return cmd == FH_LOCK_WAIT ? F_SETLKW : F_SETLK; }

// A lock counts as taken or released when the seek that callers reading
// sequentially rely on follows it.
void SeekAfterLock(int fd, int64_t position, int whence) {
  if (position == 0 || whence != SEEK_SET) (void)SysLseek(fd, position, whence);
}

// The shared tail of LockFH, LockFHe and LockFHs.  EINVAL is what a file
// system without lock support answers, so it counts as success.  -3 is
// "the range is not to be had now": besides a busy range, the wait form's
// EDEADLK (the holder waits for us) and ENOLCK (the system's lock records
// are used up by the locks held) are reported so, as the callers of these
// three expect; none of them is retried here.
int FileLockResult(FCB *fcb, int rc, int64_t position, int whence) {
  if (rc != 0) {
    int e = errno;
    if (e != EINVAL) {
      diagnostic = -e;
      if (SysLockBusy(e) || e == EDEADLK || e == ENOLCK) return -3;
      return -4;
    }
  }
  SeekAfterLock(fcb->fd, position, whence);
  return 0;
}

int OpenModeLock(FCB *fcb, int cmd, short type, int64_t position, int whence) {
  if (!fcb || fcb->fd == 0) return -1;
  // A shared open of a file that another FCB of this process holds
  // exclusive would turn that write lock into a read lock.
  if (type == F_RDLCK && FileTableWriteCovers(fcb, FH_OPEN_MODE_LOCK_POS, 1))
    return FileLockResult(fcb, 0, position, whence);
  int rc = SysSetLock(fcb->fd, LockCommand(cmd), type, FH_OPEN_MODE_LOCK_POS, 1);
  return FileLockResult(fcb, rc, position, whence);
}

// Nanoseconds of a clock that no change of the wall clock moves.  A time
// limit counted in whole seconds would end up to a second early (the first
// tick may come right after the start), so the deadline is kept at full
// resolution.  64-bit: "now + 0xFFFFFFFF seconds" is about 4.3e18 ns and
// still fits.
int64_t NowNanoseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

extern "C" {

int LockFH(FCB *fcb, int cmd, int64_t position, int whence) {
  if (!fcb || fcb->fd == 0) return -1;
  int rc = SysSetLock(fcb->fd, LockCommand(cmd), F_WRLCK, fcb->fileLockStart,
                      fcb->fileLockLength);
  return FileLockResult(fcb, rc, position, whence);
}

int UnlockFH(FCB *fcb, int64_t position, int whence) {
  if (!fcb || fcb->fd == 0) return -1;
  // The share range covers the record and index locks that this process
  // still holds through this and its other FCBs of the file: unlock around
  // them.
  if (FileTableOpLock(fcb) == kOpLockShare) FileTableSetOpLock(fcb, kOpLockNone);
  if (FileTableUnlock(fcb, fcb->fileLockStart, fcb->fileLockLength, 1) != 0) return -2;
  SeekAfterLock(fcb->fd, position, whence);
  return 0;
}

int LockFHe(FCB *fcb, int cmd, int64_t position, int whence) {
  return OpenModeLock(fcb, cmd, F_WRLCK, position, whence);
}

int LockFHs(FCB *fcb, int cmd, int64_t position, int whence) {
  return OpenModeLock(fcb, cmd, F_RDLCK, position, whence);
}

int LockRecord_Nowait(FCB *fcb, int64_t position, int64_t length) {
  if (!fcb || fcb->fd == 0) return -1;
  if (SysSetLock(fcb->fd, F_SETLK, F_WRLCK, fcb->recordLockBase | position, length) != 0)
    return -2;
  return 0;
}

int LockRecord_Timed(FCB *fcb, int64_t position, int64_t length, uint32_t seconds) {
  int64_t deadline = NowNanoseconds() + static_cast<int64_t>(seconds) * 1000000000;
  int rc = LockRecord_Nowait(fcb, position, length);
  // Only a refusal is worth repeating; -1 (no descriptor) never changes.
  // Giving up only once the deadline has passed: a refused wait lasts at
  // least the time asked for, and at most one poll interval more.
  while (rc == -2 && NowNanoseconds() < deadline) {
    usleep(100);
    rc = LockRecord_Nowait(fcb, position, length);
  }
  return rc;
}

int UnLockOneRecord(FCB *fcb, int64_t position, int64_t length) {
  if (!fcb || fcb->fd == 0) return -1;
  // Another FCB of this process may hold the same bytes.
  if (FileTableUnlock(fcb, fcb->recordLockBase | position, length, 0) != 0) return -2;
  return 0;
}

int Enqueue(FCB *fcb, int64_t offset, int exclusive) {
  if (!fcb || fcb->fd == 0) return -1;
  short type = exclusive ? F_WRLCK : F_RDLCK;
  // A read lock under a write lock this process holds there (another
  // FCB's share or index lock) would weaken that lock.
  if (!exclusive && FileTableWriteCovers(fcb, fcb->recordLockBase | offset, 2)) return 0;
  if (SysSetLock(fcb->fd, F_SETLKW, type, fcb->recordLockBase | offset, 2) != 0) return -2;
  return 0;
}

FhErrorCode TextLock(FCB *fcb) {
  if (!fcb) return FH_I05;
  // The open has just positioned the file at 0, so the rewind of the lock
  // call changes nothing.
  if (fcb->modeBits & FH_MODE_EXCLUSIVE) {
    if (LockFHe(fcb, FH_LOCK_NOWAIT, 0, SEEK_SET) != 0) {
      TxtFree(fcb);
      return FH_I25;
    }
  } else if (fcb->modeBits & (FH_MODE_SHARED | FH_MODE_LOCKCHECK)) {
    if (LockFHs(fcb, FH_LOCK_NOWAIT, 0, SEEK_SET) != 0) {
      TxtFree(fcb);
      return FH_I10;
    }
  }
  return 0;
}

} // extern "C"
