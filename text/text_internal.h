// text_internal.h - routines of the text-file verbs shared between the
// open, read, write and positioning code (and by the ISAM and AAM verbs
// for their data files).
#pragma once

#include <stdint.h>

#include "core/fcb.h"
#include "core/file_table.h"
#include "fhlib.h"

// The slot buffer.  An FCB's recordBuffer holds one slot of the file at
// bufferPos; validBytes of it are file data, bufferOffset is the character
// stream's place in it (charPos = bufferPos + bufferOffset while the stream
// is in the slot).  Every path of the read, write and positioning verbs
// keeps these rules:
//
//  1. A dirty buffer (kBufDirty) is written before the buffer is replaced,
//     read again, moved to another bufferPos, marked not current, or has
//     its dirty mark dropped.  Between verbs a dirty buffer is current.
//     (An exclusive file keeps records it wrote in the buffer: dropping
//     them loses them.)
//  2. A buffer that is not current (kBufCurrent clear) is never read from:
//     the next step reads its slot first.
//  3. A file that is not opened exclusive may be changed by other processes
//     between any two verbs.  Its buffer is never trusted across verbs: a
//     READ delivers only bytes read from the file during that READ, after
//     the record's lock (if any) was granted.  Only an exclusive FCB that
//     is the only one of this process on its file reads a record from a
//     slot that an earlier verb left in the buffer.
//  4. kBufEof and kBufEor left behind by a verb that stood at the end of
//     file speak of that end only: once the stream lies before the end of
//     file again (the file grew) they are cleared before the next record
//     is delivered, so that no empty record appears in front of the new
//     ones.
//  5. OVER is set wherever the read list is called on the end of file (a
//     read in sequence, backwards, or by number that finds no record).
//  6. A status comes from the call that failed: a system call's errno is
//     mapped at once (FhSystemError); a read that finds the file shorter
//     than the cached end is the end of file, not an error.
//  7. A write of the buffer that fails leaves no part of what it appended:
//     the file is cut back to where the write began when it ends inside
//     what the write put there.  cachedEof becomes the real end, the
//     buffer is no longer current, and a stream that stood beyond the end
//     goes back to it, so that the next record in sequence goes where the
//     lost ones would have gone.  (Bytes overwritten inside the file before
//     a failure stay overwritten: there is no copy of the old ones.)

// Whether the file may have changed since this FCB's buffer was filled:
// by another process for every open but an exclusive one, and through
// another FCB of this process on the same file (a second index over the
// data file) for any open.
inline bool BufferMayBeStale(const FCB *fcb) {
  return !FcbExclusive(fcb) || FileTableOthersOpen(fcb);
}

// Data positions stay below the lock bytes at the top of the 64-bit offset
// space (the index-update lock at 2^63-3 and the open-mode lock at 2^63-1):
// no slot may reach kTextPosLimit.  A position or record number that would
// is refused with I80 rather than wrapped or left negative.
constexpr int64_t kTextPosLimit = INT64_MAX - 2;

// True when [pos, pos + length) lies in the data space.
inline bool TextSpanFits(int64_t pos, uint32_t length) {
  return pos >= 0 && pos <= kTextPosLimit - static_cast<int64_t>(length);
}

// The slot of a record number (0 and up): false on overflow or when the
// slot would reach the lock bytes.
bool TextSlotPos(int64_t recordNumber, uint16_t slotSize, int64_t *pos);

// Bytes the record buffer can hold: what is left of bufferBlock behind
// recordBuffer, or slotSize for a buffer the caller gave (SETBUF).  Asked
// for every character moved, so it is inline.
inline uint32_t TextBufferCapacity(const FCB *fcb) {
  const uint8_t *block = static_cast<const uint8_t *>(fcb->bufferBlock);
  const uint8_t *buf = fcb->recordBuffer;
  if (block && buf >= block && buf <= block + fcb->bufferSize)
    return fcb->bufferSize - static_cast<uint32_t>(buf - block);
  return buf ? fcb->slotSize : 0;
}

// The read-ahead block (text_readahead.cpp).  A slot's bytes at pos, as
// TransReadAt gives them: from the block of an exclusive FCB alone on its
// file while nothing has changed it, or from the file.
int32_t TextReadAt(FCB *fcb, void *buffer, uint32_t count, int64_t pos);
// After count bytes of data went to the file at `at` through the text
// floor, with the seam's change stamp at stampBefore before the write: the
// block of fd takes them too and stays usable.
void TextReadAheadWrote(int32_t fd, int64_t at, const void *data, uint32_t count,
                        uint64_t stampBefore);
// The file's size while the FCB may read ahead and nothing but the text
// floor's own writes have changed it since it was last known; false when
// it must be asked for.
bool TextKnownSize(const FCB *fcb, int64_t *size);
// The size just asked for, kept for TextKnownSize.
void TextNoteSize(const FCB *fcb, int64_t size);

// Common steps of the text verbs.
// I80 for a record number or position the data space cannot hold.
FhErrorCode TextBadPosition();
// A verb needs a buffer to build records in; an FCB whose open failed
// before the buffer was allocated has none.
inline bool TextBufferUsable(const FCB *fcb) { return fcb->recordBuffer && fcb->slotSize; }
// The prologue of every text verb: the FCB becomes the one of the last
// error, with no file name yet.  False when no host is bound.
bool TextVerbEnter(FCB *fcb);

// Open and close.
// The FCB's mode bits of an open's flags (FH_OPEN_MODE_MASK).
uint8_t ModeBitsFromFlags(uint32_t flags);
// The outside-transactions mark of an open's flags (FH_OPEN_NO_TRANS).
void SetOutsideTransactions(FCB *fcb, uint32_t flags);
// The end of a successful OPEN or PREP: a shared file outside FILEPI closes
// its share bracket; its failure names the file, success clears the error
// FCB.
FhErrorCode EndOpen(FCB *fcb);
FhErrorCode FhOpenFile(FCB *fcb, const char *name, uint32_t flags, int create);
int OPENF(FCB *fcb, const char *name, int create);
int AutoDetectEor(FCB *fcb, uint8_t *buffer, int chunk, uint32_t flags);
int SetEorType(FCB *fcb, uint32_t flags);
void InitEor(FCB *fcb);
int DeleteIfLastFile(FCB *fcb);

// Sets cachedEof to the file's real size, lower or higher (a non-exclusive
// FCB before a verb that works at record numbers): 0 or a status.
int FollowFileSize(FCB *fcb);

// Reading.
int TxtReadCore(FCB *fcb, void *list);
int TxtReadSeq(FCB *fcb, void *list);
int ReadRandom(FCB *fcb, void *list, uint16_t mode);
// Finds the start of a record backwards from the character stream (prior
// 0: the record that holds charPos; 1: the record before the current one)
// and leaves charPos, bufferPos and bufferOffset there.  1 found, 0 none,
// or a status (above 255) when a slot could not be read.
int IOREADP(FCB *fcb, uint8_t prior);
int ReadUSectorWithMode(FCB *fcb, uint8_t over);
int ReadUSector(FCB *fcb);
int BufferRead(FCB *fcb);
int BufferReadWithOverUnchanged(FCB *fcb);
int CheckNewRN(FCB *fcb);
FhErrorCode CheckManualLocking(FCB *fcb);
void SETIO(FCB *fcb);

// Writing.
int CHKPEND(FCB *fcb);
int WriteUSector(FCB *fcb);
int BufferWrite(FCB *fcb, uint16_t newOffset);
int TxtWriteAt(FCB *fcb, void *list);
int Text_UPD_X(FCB *fcb, void *list, int readFirst);
int Text_UPD_X_Ex(FCB *fcb, void *list, int readFirst, int restore);
int DelText(FCB *fcb);
// True while a transaction runs that the FCB is neither in nor kept out of.
bool TextTransactionRefuses(const FCB *fcb);
// The common end of WRITE, WRITAB, UPDATE, DELETE and WEOF: releases the
// single-lock record lock of the operation, closes the share bracket of a
// shared file outside FILEPI, sets lastRecordPos (setLastRecord: recordPos
// after success, -1 after failure) and clears errorFcb when all went well.
// Returns rc, or the share release's failure when rc is 0.
FhErrorCode TextWriteVerbEnd(FCB *fcb, int rc, bool setLastRecord);

// End of file and positioning.
int PositEOF(FCB *fcb);
int ShortenFile(FCB *fcb, int64_t size);
