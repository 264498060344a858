// isam_update.h - the write side of the ISAM B-tree: inserting a key entry
// (its duplicate number and DRN) with sector splits up to the root,
// deleting one with successor replacement, freeing emptied sectors and
// shrinking the root, the depth limit with its compaction, and the
// bookkeeping every change does (counters, SpinCntr, flush policy).
//
// Results are engine results (isam_io.h).  Every byte of the tree is
// untrusted: a position or a count that cannot stand gives a status.
#pragma once
#include <stdint.h>

#include "fhlib.h"
#include "indexed/isam_io.h"

// The FCB's indexFlags bit set once a key of the index was written.
constexpr uint8_t kIdxKeyWritten = 0x04;

// IsamKeyInsert's modes: a new DRN from AllocateDRN; the DRN in
// Prev.qDataRecordNo, taken off the deleted-record list afterwards; the DRN
// in Prev.qDataRecordNo as it is.
constexpr int kIsiInsertNewDrn = 6;
constexpr int kIsiInsertGivenDrn = 7;
constexpr int kIsiInsertPlain = 0;

// The root level at and above which a tree is too deep.
constexpr uint16_t kIsiCompactLevel = 19;

// errno of a failed compaction.
constexpr int kIsiCompactErrno = 999;

// The compaction the index utility provides: it runs in this process on an
// argument vector (the index path, then "-c=3"), never on a command line
// to be parsed.  0 for success.  Until one is set every compaction fails.
using IsamCompactRunner = int (*)(int argc, const char *const *argv);
void IsamSetCompactRunner(IsamCompactRunner runner);

// Inserts Prev (key, Prev.duplicatID as the highest duplicate number of the
// value, 0xFFFF for a new value) at the current position, splitting full
// sectors up to the root.  The new entry is current and in Prev afterwards.
int IsamKeyInsert(IsiFD *fd, int mode);
// Search (duplicate mode), depth check, insert, depth check.  -0x55 when
// the value exists and duplicates are refused, or its highest duplicate
// number is 0xFFFE (no number left); -0x62 for a tree too deep.
int IsamWrite(IsiFD *fd, int mode);
// Flushes and has the index utility rebuild the index; a failure sets errno
// 999 and gives -0x62.
int IsamCompact(IsiFD *fd);
int Iwrite_Direct(FCB *fcb, IsiFD *fd, int mode, int recheck);
int Iwrite(FCB *fcb, IsiFD *fd, int mode);

// Removes the current entry; the position is then on the key that followed
// it (not yet returned), or after the last key.
int IsamKeyDelete(IsiFD *fd);
// Frees the emptied current sector (not the root) and takes it out of its
// parent: 0, 2 when it hung under the parent's greater-than pointer, or a
// failure.  Mode 1 makes the parent current.
int DeallocateKeySector(IsiFD *fd, int mode);
// Re-checks the control sectors and searches Prev.key from duplicate
// number 0: 0 with the key current and in Prev, -1 not found, a failure.
int Idelete_Read(FCB *fcb, IsiFD *fd);
// Idelete_Read, then deletes that key.
int Idelete(FCB *fcb, IsiFD *fd);
// Deletes the current entry with the bookkeeping.
int Idelete_Key(FCB *fcb, IsiFD *fd);
// Finds the working entry again by key and DRN and deletes it: -1 when it
// is gone.
int IverifyDelete(FCB *fcb, IsiFD *fd);
// The same, -0x59 when the key or its DRN is not there.
int Idelete_ByKeyAndPosition(FCB *fcb, IsiFD *fd);
