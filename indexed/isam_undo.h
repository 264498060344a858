// isam_undo.h - taking back a change of an ISAM index that could not be
// finished.  A record verb changes the index in several writes (a key's
// sector, the sectors of a split, the deleted-record list, the control
// sectors) and the data file once; when any of them fails, the index goes
// back to what it was before the verb, so that no key points at a record
// that was not written and no record stays without its key.
//
// While a change is recorded, every sector the engine overwrites inside
// the file keeps its old bytes here (read before the write), sectors the
// change added beyond the old end go with the cut back to the old size,
// and the control images are restored from a copy.  One change at a time
// (the library is single-threaded); the caller holds the lock that keeps
// other processes out of the index for the whole change.
#pragma once

#include <stdint.h>

#include "indexed/isam_io.h"

// Starts recording a change of fd's index.  When the file's size cannot be
// learnt no sector is kept, and a rollback restores the images only (and
// reports the change as not taken back in full).
void IsiUndoBegin(IsiFD *fd);
// The change stands: recording stops.
void IsiUndoCommit(IsiFD *fd);
// Puts the index back as it was when recording began and stops recording:
// 0, or the first failure of the writes that put it back (the images are
// then left dirty, to be written by the next flush).
int IsiUndoRollback(IsiFD *fd);

// The sector write's hook: keeps the old bytes of [lfa, lfa + length)
// before the first write there during the change.
void IsiUndoNoteWrite(IsiFD *fd, uint64_t lfa, uint32_t length);
