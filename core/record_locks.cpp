// record_locks.cpp - the record locks an FCB holds (its list of lock nodes
// and the node pool), the lock modes (single or multiple locks, waiting
// with or without a time limit, temporary locks for one read), the
// index-update lock and the shared-operation bracket ShareOpen/ShareCls.
//
// Every release goes through FileTableUnlock, which spares the ranges that
// any FCB of this process still records as held on the file: POSIX would
// otherwise take the other FCBs' locks (and this FCB's other records) along
// with the range released.  So a node is taken off its list before its
// range is unlocked.
#include "core/record_locks.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/lock_nodes.h"
#include "core/sys.h"
#include "core/errors.h"
#include "core/fcb.h"
#include "core/upper.h"

namespace {

constexpr uint32_t kForEver = 0xFFFFFFFFu;

// Unlocks a record range this FCB no longer records (keepOwn: its other
// records and those of the other FCBs stay).
void ReleaseRange(FCB *fcb, int64_t position, int64_t length) {
  (void)FileTableUnlock(fcb, fcb->recordLockBase | position, length, 1);
}

void ReleaseNode(FCB *fcb, LockNode *n) {
  ReleaseRange(fcb, NodePos(n), NodeLength(n));
  (void)LockNodePut(n);
}

// Takes the newest lock off the list and releases it; the node is kept for
// the caller to reuse.
LockNode *PopAndRelease(FCB *fcb) {
  LockNode *n = LockListHead(fcb);
  fcb->lockList = n->next;
  n->next = nullptr;
  ReleaseRange(fcb, NodePos(n), NodeLength(n));
  return n;
}

// The reused node goes back and the list ends up empty (the locks it still
// held, if the mode changed while they were held, are released with it).
void GiveBack(FCB *fcb, LockNode *reuse) {
  if (reuse) {
    (void)LockNodePut(reuse);
    UnLockFileRecords(fcb);
  }
}

LockNode *Record(FCB *fcb, LockNode *reuse, int64_t position, uint32_t length) {
  LockNode *n = reuse ? reuse : LockNodeGet();
  if (!n) return nullptr;
  SetNode(n, position, length);
  n->next = LockListHead(fcb);
  fcb->lockList = n;
  FileTableNote(fcb);
  return n;
}

// Waiting on a record lock only makes sense while the refusal may clear:
// a busy range, an interrupted wait (the index-update lock waits in the
// kernel; a no-wait call is never interrupted), and ENOLCK, the system's
// lock records used up, which clears as other locks go.  Any other
// refusal would never change.
bool Contended() {
  int e = errno;
  return SysLockBusy(e) || e == EINTR || e == ENOLCK;
}

int LockForEver(FCB *fcb, int64_t position, int64_t length) {
  for (;;) {
    int rc = LockRecord_Nowait(fcb, position, length);
    if (rc == 0 || !Contended()) return rc;
    usleep(100);
  }
}

// kNoWait: one try, never a wait (a caller that holds another lock tries
// first and lets go of it before it waits).
enum Variant { kPlain, kPlbRepeat, kIORepeat, kTrans, kNoWait };

int LockRecordVariant(FCB *fcb, int64_t position, uint32_t length, Variant variant) {
  if (!fcb) return -1;
  if (CheckFileRecords(fcb, position)) {
    fcb->lockFlags |= kLockTaken;
    return 0;
  }
  // The transaction commit locks every region of a file at once: a single
  // lock mode must not release the one taken before.
  LockNode *reuse = nullptr;
  if (variant != kTrans && (fcb->lockMode & kModeSingle) && fcb->lockList)
    reuse = PopAndRelease(fcb);
  bool waitMode = (fcb->lockMode & kModeWait) != 0;
  bool waited = false;
  int rc;
  if (variant == kTrans) {
    rc = LockOneRecord(fcb, position, length, 0, 0);
  } else if (variant == kNoWait) {
    rc = LockOneRecord(fcb, position, length, 0, 0);
  } else if (variant == kPlain || !waitMode) {
    rc = LockOneRecord(fcb, position, length, waitMode, fcb->lockTimeout);
  } else {
    rc = LockOneRecord(fcb, position, length, 0, 0);
    if (rc != 0) {
      rc = LockOneRecord(fcb, position, length, 1, fcb->lockTimeout);
      waited = true;
    }
  }
  if (rc != 0) {
    GiveBack(fcb, reuse);
    return -1;
  }
  if (waited && variant == kPlbRepeat) {
    // Granted only after waiting: the record may have changed meanwhile,
    // so the read is repeated and takes the lock anew.
    ReleaseRange(fcb, position, length);
    GiveBack(fcb, reuse);
    return -3;
  }
  if (!Record(fcb, reuse, position, length)) {
    ReleaseRange(fcb, position, length);
    return -2;
  }
  fcb->lockFlags |= kLockTaken;
  return waited ? -3 : 0;
}

int TemporaryVariant(FCB *fcb, int64_t position, Variant variant) {
  if (!fcb || fcb->fd == 0) return -1;
  fcb->tempLockPos = position;
  if (CheckFileRecords(fcb, position)) {
    fcb->tempLockHeld = 2;
    fcb->lockFlags |= kLockTaken;
    return 0;
  }
  if (fcb->lockMode & kModeSingle) UnLockFileRecords(fcb);
  int rc;
  bool waited = false;
  if (variant == kPlain) {
    rc = LockForEver(fcb, position, 1);
  } else if (variant == kNoWait) {
    rc = LockOneRecord(fcb, position, 1, 0, 0);
  } else {
    rc = LockOneRecord(fcb, position, 1, 0, 0);
    if (rc != 0) {
      rc = LockForEver(fcb, position, 1);
      waited = true;
    }
  }
  if (rc != 0) {
    fcb->tempLockHeld = 0;
    return -1;
  }
  if (waited && variant == kPlbRepeat) {
    fcb->tempLockHeld = 0;
    ReleaseRange(fcb, position, 1);
    return -3;
  }
  fcb->tempLockHeld = 1;
  FileTableNote(fcb);
  fcb->lockFlags |= kLockTaken;
  return waited ? -3 : 0;
}

// A FILEPI group is active and holds this FCB's file.
bool InActiveGroup(FCB *fcb) {
  return pGlobalU && pGlobalU->filepiList && FhChkLst(fcb, nullptr) == 0;
}

// Raises cachedEof to the size a plain seek finds; -1 when it cannot.
int RaiseEofBySeek(FCB *fcb) {
  int64_t size = SysLseek(fcb->fd, 0, SEEK_END);
  if (size < 0) return -1;
  if (size > fcb->cachedEof) {
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufEof);
    fcb->cachedEof = size;
  }
  return 0;
}

} // namespace

// ---- Shared-operation bracket --------------------------------------------

int ShareOpenLock(FCB *fcb, int mode) {
  if (!fcb) return FH_I05;
  if (InActiveGroup(fcb)) return 0; // the group holds the lock
  int rc = LockFH(fcb, (mode & 0x02) ? FH_LOCK_WAIT : FH_LOCK_NOWAIT, 0, SEEK_SET);
  if (rc == -3) return -3;
  if (rc == -1) {
    FhSetErrorNumber(EBADF);
    return FhIOErr();
  }
  if (rc != 0) return FhSystemError();
  fcb->optionFlags |= kOptOperationLock;
  FileTableSetOpLock(fcb, kOpLockShare);
  return 0;
}

int ShareOpen(FCB *fcb, int mode) {
  if (!fcb) return FH_I05;
  if (mode & 0x01) {
    int rc = ShareOpenLock(fcb, mode);
    if (rc != 0) return rc;
  }
  int rc = UpdateEofForFCB(fcb);
  if (rc != 0) return rc;
  if (mode == 5 && IsIsam(fcb)) {
    rc = gFhUpper.index.IcheckOpen(fcb);
    if (rc != 0) return rc;
  }
  return 0;
}

FhErrorCode ShareCls(FCB *fcb, uint8_t) {
  if (!fcb) return FH_I05;
  FhErrorCode first = 0;
  if (fcb->bufferFlags & kBufDirty)
    first = static_cast<FhErrorCode>(gFhUpper.text.WriteRecordBuffer(fcb));
  if (IsIsam(fcb) && gFhUpper.index.IsamHasPendingChanges(fcb)) {
    FhErrorCode rc = gFhUpper.index.IsamFlush(fcb);
    if (first == 0) first = rc;
  }
  if (fcb->optionFlags & kOptOperationLock) {
    fcb->optionFlags &= static_cast<uint8_t>(~kOptOperationLock);
    // An index lock that a FILEPI group holds for this FCB stays.
    if (!(fcb->lockMode & kModeFilepiIndex)) FileTableSetOpLock(fcb, kOpLockNone);
    if (UnlockFH(fcb, 0, SEEK_SET) != 0) {
      FhErrorCode rc = FhSystemError();
      if (first == 0) first = rc;
    }
  }
  return first;
}

int UpdateEofForFCB(FCB *fcb) {
  if (!fcb || fcb->fd == 0) {
    FhSetErrorNumber(EBADF);
    return FhIOErr();
  }
  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0) return FhSystemError();
  // A file that another process shortened keeps its cached end: records
  // beyond the new end are seen as missing by the reads themselves.
  if (size > fcb->cachedEof) {
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufEof);
    fcb->cachedEof = size;
  }
  return 0;
}

// ---- Index-update lock ------------------------------------------------------

int LockIsiWaitLoop(FCB *fcb, int exclusive) {
  if (!fcb || fcb->fd == 0) return -1;
  for (;;) {
    if (Enqueue(fcb, fcb->indexLockOffset, exclusive) == 0) break;
    // A deadlock between two processes would never clear: the caller
    // releases what it holds and starts over.  EINVAL is a file system
    // without locks.  Any other refusal than a busy range or an
    // interruption would repeat for ever.
    if (errno == EDEADLK) return -3;
    if (errno == EINVAL) break;
    if (!Contended()) return -2;
    // A utility run whose host asked to cancel (SIGINT breaks the wait)
    // ends here instead of waiting on for a lock it no longer wants.
    if (gFhUpper.utility.LockWaitCanceled()) return -4;
    usleep(100);
  }
  FileTableSetOpLock(fcb, exclusive ? kOpLockIndexWrite : kOpLockIndexRead);
  return 0;
}

int LockIsi(FCB *fcb, int exclusive) {
  if (!fcb || fcb->fd == 0) return -1;
  if (fcb->lockMode & kModeFilepiIndex) {
    fcb->optionFlags |= kOptOperationLock;
    return 0;
  }
  if (!InActiveGroup(fcb)) {
    int rc = LockIsiWaitLoop(fcb, exclusive);
    if (rc != 0) return rc;
    fcb->optionFlags |= kOptOperationLock;
  }
  return RaiseEofBySeek(fcb);
}

int LockAam(FCB *fcb, int exclusive) { return LockIsi(fcb, exclusive); }

int ReleaseIndexLock(FCB *fcb) {
  FileTableSetOpLock(fcb, kOpLockNone);
  fcb->optionFlags &= static_cast<uint8_t>(~kOptOperationLock);
  if (fcb->fd == 0) return 0;
  return FileTableUnlock(fcb, fcb->recordLockBase | fcb->indexLockOffset, 2, 1) == 0 ? 0 : -2;
}

int UnLockIsi(FCB *fcb) {
  if (!fcb) return 0;
  if (fcb->lockMode & kModeFilepiIndex) {
    fcb->optionFlags &= static_cast<uint8_t>(~kOptOperationLock);
    return 0;
  }
  if ((fcb->optionFlags & kOptOperationLock) && !InActiveGroup(fcb)) (void)ReleaseIndexLock(fcb);
  return 0;
}

int UnLockAam(FCB *fcb) { return UnLockIsi(fcb); }

// ---- Record locks -----------------------------------------------------------

int LockOneRecord(FCB *fcb, int64_t position, uint32_t length, int wait, uint32_t timeout) {
  if (!fcb || fcb->fd == 0) return -1;
  if (wait && timeout != 0) {
    if (timeout == kForEver) return LockForEver(fcb, position, length);
    return LockRecord_Timed(fcb, position, length, timeout);
  }
  return LockRecord_Nowait(fcb, position, length);
}

int LockFileRecord(FCB *fcb, int64_t position, uint32_t length) {
  return LockRecordVariant(fcb, position, length, kPlain);
}

int LockFileRecordForPlbRepeat(FCB *fcb, int64_t position, uint32_t length) {
  return LockRecordVariant(fcb, position, length, kPlbRepeat);
}

int LockFileRecordWithIORepeated(FCB *fcb, int64_t position, uint32_t length) {
  return LockRecordVariant(fcb, position, length, kIORepeat);
}

int LockTransRecord(FCB *fcb, int64_t position, uint32_t length) {
  return LockRecordVariant(fcb, position, length, kTrans);
}

int LockFileRecordNoWait(FCB *fcb, int64_t position, uint32_t length) {
  return LockRecordVariant(fcb, position, length, kNoWait);
}

int LockRecordTemporaryNoWait(FCB *fcb, int64_t position) {
  return TemporaryVariant(fcb, position, kNoWait);
}

int LockRecordTemporary(FCB *fcb, int64_t position) {
  return TemporaryVariant(fcb, position, kPlain);
}

int LockRecordTemporaryForPlbRepeat(FCB *fcb, int64_t position) {
  return TemporaryVariant(fcb, position, kPlbRepeat);
}

int LockRecordTemporaryWithIORepeat(FCB *fcb, int64_t position) {
  return TemporaryVariant(fcb, position, kIORepeat);
}

int UnlockIfTemporary(FCB *fcb) {
  if (!fcb) return 0;
  if (fcb->tempLockHeld == 1) {
    fcb->tempLockHeld = 0;
    ReleaseRange(fcb, fcb->tempLockPos, 1);
  } else if (fcb->tempLockHeld == 2) {
    UnlockIfActiveSingle(fcb);
  }
  fcb->tempLockHeld = 0;
  return 0;
}

int ReLockSeqPos(FCB *fcb, int64_t position) {
  if (!fcb) return FH_I05;
  if (fcb->tempLockHeld) {
    UnlockIfTemporary(fcb);
    if (position < fcb->cachedEof) return LockRecordTemporary(fcb, position) == 0 ? 0 : FH_U33;
    fcb->tempLockHeld = 0;
    return 0;
  }
  UnLockOneFcbRecord(fcb, fcb->seqLockPos);
  if (position >= fcb->cachedEof) return 0;
  int rc = LockFileRecord(fcb, position, 1);
  if (rc == -2) return FH_U33;
  if (rc == -1) {
    if (pGlobalU) pGlobalU->lessFlag = 1;
    return FH_READ_LOCKED;
  }
  fcb->seqLockPos = position;
  return 0;
}

LockNode *CheckFileRecords(FCB *fcb, int64_t position) {
  if (!fcb) return nullptr;
  for (LockNode *n = LockListHead(fcb); n; n = n->next)
    if (NodePos(n) == position) return n;
  return nullptr;
}

int UnLockOneFcbRecord(FCB *fcb, int64_t position) {
  if (!fcb) return 0;
  for (LockNode **p = reinterpret_cast<LockNode **>(&fcb->lockList); *p; p = &(*p)->next) {
    LockNode *n = *p;
    if (NodePos(n) != position) continue;
    *p = n->next;
    ReleaseNode(fcb, n);
    return 1;
  }
  return 0;
}

int UnLockRecordsAfterPos(FCB *fcb, int64_t position) {
  if (!fcb) return 0;
  LockNode **p = reinterpret_cast<LockNode **>(&fcb->lockList);
  while (*p) {
    LockNode *n = *p;
    if (NodePos(n) >= position) {
      *p = n->next;
      ReleaseNode(fcb, n);
    } else {
      p = &n->next;
    }
  }
  return 0;
}

int UnLockFileRecords(FCB *fcb) {
  if (!fcb) return 0;
  LockNode *n = LockListHead(fcb);
  fcb->lockList = nullptr;
  while (n) {
    LockNode *next = n->next;
    ReleaseNode(fcb, n);
    n = next;
  }
  return 0;
}

int UnlockIfActiveSingle(FCB *fcb) {
  if (fcb && (fcb->lockFlags & kLockRecordMode) && (fcb->lockMode & kModeSingle))
    UnLockFileRecords(fcb);
  return 0;
}

int UnlockIfCurrentSingle(FCB *fcb) {
  if (fcb && (fcb->lockFlags & kLockThisRecord) && (fcb->lockMode & kModeSingle))
    UnLockFileRecords(fcb);
  return 0;
}

int UnLockFileRecordsIfNeeded(FCB *fcb) {
  if (fcb && FcbShared(fcb) && !FcbInFilepi(fcb) && FcbRecordLockMode(fcb) &&
      (fcb->lockMode & kModeSingle))
    UnLockFileRecords(fcb);
  return 0;
}

// ---- Node pool --------------------------------------------------------------

// ---- Exports ----------------------------------------------------------------

extern "C" {

FhErrorCode FhUnlockIfActiveSingle(FCB *fcb) {
  if (!fcb) return FH_I05;
  if (fcb->connection) return gFhUpper.remote.UnLockIAS(fcb);
  if (!FcbIsOpen(fcb)) return FH_I05;
  UnlockIfActiveSingle(fcb);
  return 0;
}

FhErrorCode FhUnLockFileRecordsIfNeeded(FCB *fcb) {
  if (!fcb) return FH_I05;
  if (fcb->connection) return gFhUpper.remote.UnLockFRIN(fcb);
  if (!FcbIsOpen(fcb)) return FH_I05;
  UnLockFileRecordsIfNeeded(fcb);
  return 0;
}

FhErrorCode FhUnlock(FCB *fcb) {
  if (!fcb) return FH_I05;
  if (fcb->connection) return gFhUpper.remote.UnlockD(fcb);
  if (!FcbIsOpen(fcb)) return FH_I05;
  UnLockFileRecords(fcb);
  return 0;
}

} // extern "C"
