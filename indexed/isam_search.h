// isam_search.h - the read side of the ISAM B-tree: finding a key (with its
// duplicate number), stepping to the next and previous key in key order
// from the position kept in the descriptor, finding that position again
// after another process changed the index, and counting the keys between
// two bounds.
//
// The position is the descriptor's: the sector in the tree buffer
// (qCurrentSector), the current entry and its 1-based number (count + 1:
// one past the last entry), the parent stack, the working entry Prev, and
// the bits kIsiBBeforeFirst, kIsiBAfterLast, kIsiBNotReturned (the current
// entry has not been returned yet) and kIsiAAfterSectorEnd (one past the
// last entry of a sector whose greater-than subtree was left behind).
//
// Every byte of the tree is untrusted: a count beyond the sector, a
// non-root sector without entries or a pointer into the header or the
// deleted-record head is I58 or I60, a descent deeper than the parent stack
// is -0x62, a parent that no longer leads to its child -0x37, and a count
// that would visit more sectors than the file holds (a loop) I58.  Each
// failure writes a line to the verify log and leaves the position
// undefined; the next keyed read starts from the root again.
#pragma once

#include <stdint.h>

#include "fhlib.h"
#include "indexed/isam_io.h"

constexpr int kIsiErrDuplicate = -0x55; // an equal key exists
constexpr int kIsiErrNoDrn = -0x59;     // no entry of the key with that DRN
constexpr int kIsiErrLoop = kIsiI58;    // the tree leads back into itself

// IsamReadSeq's mode that moves the position without touching Prev; mode 0
// (READKS) alone checks qSpinCntr first.
constexpr int kIsiSeqMoveOnly = 5;
constexpr int kIsiSeqReadks = 0;

// min(length, cbKey) bytes of key into Prev.key, upper-cased (ToUpperC)
// when the index keeps its keys in upper case, blanks up to cbKey, then NUL.
void MovKeyBuf(IsiFD *fd, const uint8_t *key, uint16_t length);

// Searches Prev.key from the root.  With Prev.duplicatID 0 on entry it
// lands on the first key of the value: 0 exact hit, -1 not found and
// positioned at the next greater key (not yet returned, or after the last
// key), -0x55 the value exists but its first key has a nonzero duplicate
// number.  With Prev.duplicatID nonzero (duplicate mode) it lands after
// the last duplicate of the value, the insert position, and leaves in
// Prev.duplicatID the highest duplicate number met (0xFFFF: a new value):
// -0x55 when the value exists, -1 when not.  *recordLength (may be null)
// gets the cRecordLength of the entry it stopped on.
int IsamReadKey(IsiFD *fd, uint16_t *recordLength);

// Climbs from qCurrentSector to the parent entry that leads to it.  Mode 1
// climbs on through parents reached by their greater-than pointer to the
// key that follows the subtree (not yet returned); any other mode stops one
// past the parent's last entry with kIsiAAfterSectorEnd.  With
// expectedLevel nonzero and a parent entry (not the greater-than pointer)
// of another level, a new empty sector of expectedLevel (AllocateSector)
// is put between: the entry leads to it, its greater-than pointer to the
// child, the parent is written and pushed back, and the new sector is
// current in the tree buffer, for the caller to fill and write.  -0x63
// when the stack ran out (above every key).
int UtilFindLFAup1(IsiFD *fd, int mode, uint16_t expectedLevel);

// Stands before the first key (kIsiBBeforeFirst; kIsiBAfterLast as well
// when the index is empty), the sector of the first key in the tree buffer.
int PositionFirstKey(IsiFD *fd);

// The next key in key order: 0, -1 at the end, or a failure.  Mode 0 first
// finds the position again when qSpinCntr is no longer the header's.  Any
// mode but 5 copies the entry reached into Prev.
int IsamReadSeq(IsiFD *fd, int mode);
// The previous key: 0, -1 at the beginning, or a failure; the entry
// reached is copied into Prev.
int IsamReadPrior(IsiFD *fd);

// Finds the working entry again by its key and duplicate number, in a tree
// another process may have changed (called with kIsiARepositioning set).
// The entry reached counts as the one last returned only when its
// duplicate number and its DRN are Prev's: a deleted first key's successor
// is renumbered to 0 and then carries the number the deleted one had.
// Otherwise the entry reached is marked not yet returned.  0 or a failure.
int IsamReadWithDID(IsiFD *fd, int mode);
// Finds the entry with Prev.key and Prev.qDataRecordNo: 0, -0x59 when the
// key or that DRN under it is not there, or a failure.
int IsamReadByKeyAndPosition(IsiFD *fd, int mode);

// The verbs' entry points (the descriptor is the FCB's kind block).  Each
// re-checks the control sectors for reading first; on success qSpinCntr
// takes the header's SpinCntr.  Iread searches Prev.key from duplicate
// number 0 and also sets Prev.cRecordLength.
int Iread(FCB *fcb, IsiFD *fd);
int IreadSeq(FCB *fcb, IsiFD *fd);
int IreadPrior(FCB *fcb, IsiFD *fd);

// The number of keys k with lower <= k <= upper, the lower key in
// Prev.key, both bounds blank-padded to cbKey (the upper one through
// MovKeyBuf, which leaves it in Prev.key).  The count goes to *count; the
// result is an engine result, since I58 is a positive status word.  The
// position is not touched.
int ICount(FCB *fcb, const uint8_t *upper, uint16_t upperLength, uint32_t *count);
