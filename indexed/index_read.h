// index_read.h - the record locks of the index reads, which ISAM and AAM
// take alike: the lock set-up of a read verb, the lock of the record a
// search found (with the index-update lock held, and without it when the
// record's lock must be waited for), and the end of every read.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// With lockFlag the manual locking check decides (A04, A05); without, a
// shared file outside FILEPI in record-lock mode locks the record this
// read finds: temporarily in temporary-lock mode, for keeps otherwise.
// 0 or a status.
FhErrorCode IndexReadLockSetup(FCB *fcb, uint8_t lockFlag);
// The host learns of a record it cannot have when it clears on OVER.
void IndexReadNotice(FCB *fcb, void *list);
// The record lock of a read at position as set up: 0 to go on, 1 when the
// read ends here with *status (LESS with 0, U33, or -2: repeat).
int IndexLockRecord(FCB *fcb, int64_t position, void *list, int *status);
// The same while the index-update lock may be held: one try without
// waiting.  A lock that has to be waited for is waited for without the
// index lock (the process holding the record may want the index); what the
// search found may then be gone, so the read is repeated (-2).
int IndexLockRecordUnderIndex(FCB *fcb, int64_t position, void *list, int *status);
// The end of every read: temporary lock, index-update lock, share bracket.
// The read's own failure wins over the release's.
int EndIndexRead(FCB *fcb, int status);
