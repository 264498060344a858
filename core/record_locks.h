// record_locks.h - record locks held by an FCB, the lock-mode logic, the
// shared-operation bracket and the FILEPI group internals.
#pragma once

#include <stdint.h>

#include "core/lock_nodes.h"
#include "fhlib.h"

// Shared-operation bracket.
int ShareOpen(FCB *fcb, int mode);     // 0, -3 busy, or a status
int ShareOpenLock(FCB *fcb, int mode); // 0, -3 or FhIOErr
FhErrorCode ShareCls(FCB *fcb, uint8_t flag);
int UpdateEofForFCB(FCB *fcb);

// Index-update lock.
int LockIsi(FCB *fcb, int exclusive);
int LockAam(FCB *fcb, int exclusive);
// 0; -3 on a deadlock between processes (release and start over); -1 no
// descriptor; -2 a refusal that waiting would not change; -4 the wait was
// broken and the utility run active in this process is to end.
int LockIsiWaitLoop(FCB *fcb, int exclusive);
int UnLockIsi(FCB *fcb);
int UnLockAam(FCB *fcb);
// Releases the index-update lock whatever the group state says (the FILEPI
// code, for the lock it took for the group); clears optionFlags 0x20.
// 0, or -2 when the unlock failed.
int ReleaseIndexLock(FCB *fcb);

// Record locks.
int LockOneRecord(FCB *fcb, int64_t position, uint32_t length, int wait,
                  uint32_t timeout);
int LockFileRecord(FCB *fcb, int64_t position, uint32_t length);
int LockFileRecordForPlbRepeat(FCB *fcb, int64_t position, uint32_t length);
int LockFileRecordWithIORepeated(FCB *fcb, int64_t position, uint32_t length);
int LockTransRecord(FCB *fcb, int64_t position, uint32_t length);
// One try without waiting: 0 held, -1 refused (busy, or what a wait would
// not change), -2 the lock could not be recorded.
int LockFileRecordNoWait(FCB *fcb, int64_t position, uint32_t length);
int LockRecordTemporaryNoWait(FCB *fcb, int64_t position);
int LockRecordTemporary(FCB *fcb, int64_t position);
int LockRecordTemporaryForPlbRepeat(FCB *fcb, int64_t position);
int LockRecordTemporaryWithIORepeat(FCB *fcb, int64_t position);
int UnlockIfTemporary(FCB *fcb);
int ReLockSeqPos(FCB *fcb, int64_t position);
LockNode *CheckFileRecords(FCB *fcb, int64_t position);
int UnLockOneFcbRecord(FCB *fcb, int64_t position);
int UnLockRecordsAfterPos(FCB *fcb, int64_t position);
int UnLockFileRecords(FCB *fcb);
int UnlockIfActiveSingle(FCB *fcb);
int UnlockIfCurrentSingle(FCB *fcb);
int UnLockFileRecordsIfNeeded(FCB *fcb);

// FILEPI internals.
int FhChkLst(FCB *fcb, FCB *stop);
void FilepiRelease(FCB *first, FCB *stop);
int FhFilepiRemoveFcb(FCB *fcb);
