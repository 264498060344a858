// index_read.cpp - the record locks of the ISAM and AAM reads.
#include "indexed/index_read.h"

#include "core/fcb.h"
#include "core/record_locks.h"
#include "text/text_internal.h"

// Carries the record locking of one index read through marks on the FCB. IndexReadLockSetup runs
// first, because the two lock functions act on what it leaves: kLockThisRecord for a lasting lock,
// tempLockHeld for a temporary one, neither for no lock. When a lock function returns 1 the record
// is not to be used, and *status says why. EndIndexRead gives back the temporary lock and the
// index lock.
FhErrorCode IndexReadLockSetup(FCB *fcb, uint8_t lockFlag) {
  fcb->tempLockHeld = 0;
  if (lockFlag) {
    FhErrorCode st = CheckManualLocking(fcb);
    if (st) return st;
  } else {
    ClearBits(fcb->lockFlags, kLockThisRecord);
    if (FcbSharedOutsideFilepi(fcb) && FcbRecordLockMode(fcb)) {
      if (fcb->lockMode & kModeTemporary)
        fcb->tempLockHeld = 1;
      else
        SetBits(fcb->lockFlags, kLockThisRecord);
    }
  }
  ClearBits(fcb->lockFlags, kLockTaken);
  return 0;
}

void IndexReadNotice(FCB *fcb, void *list) {
  FhLockedNoticeFn notice = pGlobalFhData->LockedNoticeFnc;
  if (pGlobalU->readClearFlag && notice) notice(fcb, list);
}

int IndexLockRecord(FCB *fcb, int64_t position, void *list, int *status) {
  if (fcb->lockFlags & kLockThisRecord) {
    int r = LockFileRecordForPlbRepeat(fcb, position, 1);
    if (r == 0) return 0;
    if (r == -2)
      *status = FH_U33;
    else if (r == -3)
      *status = -2;
    else if (r == -1) {
      pGlobalU->lessFlag = 1;
      IndexReadNotice(fcb, list);
      *status = 0;
    } else {
      *status = FhIOErr();
    }
    return 1;
  }
  if (fcb->tempLockHeld) {
    int r = LockRecordTemporaryForPlbRepeat(fcb, position);
    if (r == 0) return 0;
    *status = r == -3 ? -2 : FhIOErr();
    return 1;
  }
  return 0;
}

int IndexLockRecordUnderIndex(FCB *fcb, int64_t position, void *list, int *status) {
  const bool indexHeld = (fcb->optionFlags & kOptOperationLock) != 0;
  const bool real = (fcb->lockFlags & kLockThisRecord) != 0;
  // kModeWait is asked only for a lasting lock; a temporary one is always treated as a lock that
  // waits.
  const bool waits = real ? (fcb->lockMode & kModeWait) != 0 : fcb->tempLockHeld != 0;
  if (!indexHeld || !waits) return IndexLockRecord(fcb, position, list, status);
  int r = real ? LockFileRecordNoWait(fcb, position, 1) : LockRecordTemporaryNoWait(fcb, position);
  if (r == 0) return 0;
  if (r == -2) {
    *status = FH_U33;
    return 1;
  }
  // IndexLockRecord picks its branch by this mark: were it 0 after the failed try, that call would
  // return 0 with no lock taken.
  if (!real) fcb->tempLockHeld = 1;
  // From here on the index may change, so both ways out below return 1 and the position found is
  // not used.
  UnLockIsi(fcb);
  if (IndexLockRecord(fcb, position, list, status)) return 1;
  // Granted at once after all: still a lock taken without the index held.
  if (real)
    (void)UnLockOneFcbRecord(fcb, position);
  else
    UnlockIfTemporary(fcb);
  *status = -2;
  return 1;
}

int EndIndexRead(FCB *fcb, int status) {
  UnlockIfTemporary(fcb);
  UnLockIsi(fcb);
  if (FcbSharedOutsideFilepi(fcb)) {
    FhErrorCode st = ShareCls(fcb, 1);
    if (status == 0) status = st;
  }
  return status;
}
