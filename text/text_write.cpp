// text_write.cpp - the write side of text files: WRITE, WRITAB, UPDATE and
// DELETE, the character sink that the host's write-list callback fills
// (FhFlushChar, FhEndRecord), and the record writers that the ISAM and AAM
// verbs share for their data files.
//
// A record is built in the FCB's slot buffer one character at a time; the
// buffer always covers one slot at bufferPos, and charPos follows
// bufferPos + bufferOffset.  Whatever is stored lowers firstDirty, raises
// validBytes to the offset and marks the buffer dirty, so that WriteUSector
// writes exactly the changed part.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/record_locks.h"
#include "core/errors.h"
#include "text/text_internal.h"
#include "core/trans.h"
#include "core/upper.h"

namespace {

// The buffer never takes more than its capacity, nor more than a 16-bit
// offset can count.
uint32_t Capacity(const FCB *fcb) {
  uint32_t cap = TextBufferCapacity(fcb);
  return cap < 0xFFFF ? cap : 0xFFFF;
}

// Common entry of WRITE, WRITAB, UPDATE and DELETE.
FhErrorCode WriteVerbBegin(FCB *fcb) {
  if (!TextVerbEnter(fcb) || !FcbIsOpen(fcb)) return FH_I05;
  if (fcb->modeBits & FH_MODE_READONLY) return FH_I26;
  if (TextTransactionRefuses(fcb)) return FH_I27;
  return 0;
}

void SetLockThisRecord(FCB *fcb, bool on) {
  if (on)
    fcb->lockFlags |= kLockThisRecord;
  else
    fcb->lockFlags &= static_cast<uint8_t>(~kLockThisRecord);
}

// In single-lock mode a write to a record this FCB has not locked drops
// the locks it holds, so that the end of the verb has nothing left to do.
void ReleaseForeignSingle(FCB *fcb, int64_t position) {
  if (!(fcb->lockMode & kModeSingle)) return;
  if (CheckFileRecords(fcb, position)) return;
  UnLockFileRecords(fcb);
  SetLockThisRecord(fcb, false);
}

int CallWriteList(FCB *fcb, void *list) {
  FhWriteListFn fn = pGlobalFhData ? pGlobalFhData->WriteListFnc : nullptr;
  if (!fn) return TextBadPosition();
  return fn(fcb, list);
}

// The status of a record that turned out deleted, or of a delete that
// failed: inside a transaction a detail code in the error cell wins.
FhErrorCode DeletedStatus() {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->saveLevel != 0 && g->errorCell && *g->errorCell > 100) return FH_I27;
  return FH_I53;
}

// Stores one byte at the offset with none of the record rules.
int StoreByte(FCB *fcb, uint8_t byte) {
  if (fcb->bufferOffset >= Capacity(fcb)) return FH_I47;
  fcb->recordBuffer[fcb->bufferOffset] = byte;
  if (fcb->bufferOffset < fcb->firstDirty) fcb->firstDirty = fcb->bufferOffset;
  fcb->bufferOffset++;
  fcb->charPos++;
  if (fcb->validBytes < fcb->bufferOffset) fcb->validBytes = fcb->bufferOffset;
  fcb->bufferFlags |= kBufDirty;
  return 0;
}

int PadBlanks(FCB *fcb, uint32_t limit) {
  while (fcb->bufferOffset < limit) {
    int rc = StoreByte(fcb, ' ');
    if (rc) return rc;
  }
  return 0;
}

int StoreEorBytes(FCB *fcb) {
  int rc = StoreByte(fcb, fcb->eorByte1);
  if (rc == 0 && fcb->eorLength >= 2) rc = StoreByte(fcb, fcb->eorByte2);
  return rc;
}

// NUL bytes behind the record up to the limit: they go out with the
// buffer, the character stream stays behind the end-of-record bytes.
// Returns where the filled bytes end.
uint32_t NulFill(FCB *fcb, uint32_t limit) {
  uint32_t cap = Capacity(fcb);
  if (limit > cap) limit = cap;
  if (fcb->bufferOffset >= limit) return fcb->bufferOffset;
  memset(fcb->recordBuffer + fcb->bufferOffset, 0, limit - fcb->bufferOffset);
  if (fcb->bufferOffset < fcb->firstDirty) fcb->firstDirty = fcb->bufferOffset;
  if (fcb->validBytes < limit) fcb->validBytes = static_cast<uint16_t>(limit);
  fcb->bufferFlags |= kBufDirty;
  return limit;
}

// A fixed slot of a text file goes out whole, from its first changed byte
// to its end.  What the file did not give of it (a slot beyond the end, a
// last record cut short) is a blank record with its end-of-record bytes,
// never what an earlier slot left in the buffer.
void CompleteShortSlot(FCB *fcb) {
  if (fcb->kindBlock || !FcbFixed(fcb) || pGlobalU->eorInsideLength) return;
  uint32_t end = fcb->slotSize;
  if (end > Capacity(fcb)) end = Capacity(fcb);
  uint32_t recordEnd = fcb->slotSize > fcb->eorLength ? fcb->slotSize - fcb->eorLength : 0;
  for (uint32_t i = fcb->validBytes; i < end; i++)
    fcb->recordBuffer[i] = i < recordEnd ? ' ' : i == recordEnd ? fcb->eorByte1 : fcb->eorByte2;
}

// Writes the buffer and moves it to the next slot: the old contents are
// read there when the verb works inside existing records (positioned for a
// write or update), otherwise the slot starts blank (fixed) or NUL
// (variable) and is not the current record.  A buffer with no change is
// not written back: in a shared file that would put back what another
// process may have changed since it was read.
int AdvanceSlot(FCB *fcb, bool readExisting) {
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  fcb->bufferOffset = 0;
  int64_t next = fcb->bufferPos + fcb->slotSize;
  if (!TextSpanFits(next, fcb->slotSize)) return TextBadPosition();
  fcb->bufferPos = next;
  fcb->charPos = next;
  // A variable-length record written over existing ones leaves the bytes
  // behind it as they are: the buffer must hold them, or reading on from
  // it (an exclusive file keeps the slot) would find NUL bytes there.
  bool overExisting = !FcbFixed(fcb) && next < fcb->cachedEof;
  if ((readExisting && (fcb->bufferFlags & kBufPositioned)) || overExisting) {
    rc = BufferReadWithOverUnchanged(fcb);
    if (rc == 0) CompleteShortSlot(fcb);
    return rc;
  }
  uint32_t n = fcb->recordLength;
  if (n > Capacity(fcb)) n = Capacity(fcb);
  memset(fcb->recordBuffer, FcbFixed(fcb) ? ' ' : 0, n);
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
  fcb->bufferOffset = 0;
  fcb->validBytes = 0;
  CompleteShortSlot(fcb);
  return 0;
}

// Reads the slot that holds charPos with the stream at its place in it;
// a fixed slot the file holds only in part is completed as a blank record.
int LoadStreamSlot(FCB *fcb) {
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  if (!TextSpanFits(fcb->charPos, fcb->slotSize)) return TextBadPosition();
  fcb->bufferPos = fcb->charPos - fcb->charPos % fcb->slotSize;
  rc = ReadUSectorWithMode(fcb, 0);
  fcb->bufferOffset = static_cast<uint16_t>(fcb->charPos - fcb->bufferPos);
  if (rc) return rc;
  CompleteShortSlot(fcb);
  return 0;
}

// One byte of the file at a position, -1 when there is none.
int FileByteAt(FCB *fcb, int64_t position) {
  uint8_t b;
  if (TransLseek(fcb->fd, position, SEEK_SET) < 0) return -1;
  if (TransRead(fcb->fd, &b, 1) != 1) return -1;
  return b;
}

// In update mode: does the old record end under the offset?  It ends at
// its end-of-record bytes, and where the file's data ends: an update never
// lengthens the last record of a file that has no end-of-record bytes.
bool OldRecordEndsHere(FCB *fcb) {
  uint32_t off = fcb->bufferOffset;
  if (off >= fcb->validBytes) return true;
  if (fcb->recordBuffer[off] != fcb->eorByte1) return false;
  if (fcb->eorLength < 2) return true;
  if (off + 1 < fcb->validBytes) return fcb->recordBuffer[off + 1] == fcb->eorByte2;
  return FileByteAt(fcb, fcb->bufferPos + off + 1) == fcb->eorByte2;
}

// FhFlushChar, and the end-of-record bytes that FhEndRecord sends through
// it (eor true), which may use the room a fixed slot keeps for them.
__attribute__((noinline)) int PutChar(FCB *fcb, int ch, bool eor) {
  UArea *u = pGlobalU;
  if (!u || !FcbIsOpen(fcb) || !TextBufferUsable(fcb)) return FH_I05;
  if (!eor) {
    // A fixed slot keeps room for its end-of-record bytes also when the
    // record length counts them (inside the length, or a slot that SETBUF
    // gave): a long record is cut like any other fixed one rather than run
    // over them.
    uint32_t limit = fcb->recordLength;
    bool limited = fcb->kindBlock || FcbFixed(fcb);
    if (!fcb->kindBlock && FcbFixed(fcb)) {
      uint32_t room = fcb->slotSize > fcb->eorLength ? fcb->slotSize - fcb->eorLength : 0;
      if (limit > room) limit = room;
    }
    if (limited && fcb->column >= limit) {
      u->overFlag = 1;
      return 0;
    }
  }
  if (!fcb->kindBlock && fcb->bufferOffset >= fcb->recordLength) {
    int rc = AdvanceSlot(fcb, true);
    if (rc) return rc;
  }
  if (fcb->recordState & kRecUpdateMode) {
    if (u->overFlag) return 0;
    if (OldRecordEndsHere(fcb)) {
      u->overFlag = 1;
      return 0;
    }
  }
  if (fcb->bufferOffset >= Capacity(fcb)) return FH_I47;
  uint8_t byte = static_cast<uint8_t>(ch);
  fcb->column++;
  if ((fcb->fileFlags & kFileCompressNow) && byte == ' ' && fcb->column % 8 == 0) {
    // The run of blanks that ends on a TAB stop becomes one TAB.  It lies
    // in the current 8-column cell, so at most 7 blanks are taken back.
    for (int k = 0; k < 7 && fcb->bufferOffset > 0 &&
                    fcb->recordBuffer[fcb->bufferOffset - 1] == ' ';
         k++) {
      if (fcb->validBytes == fcb->bufferOffset) fcb->validBytes--;
      fcb->bufferOffset--;
      fcb->charPos--;
    }
    byte = '\t';
  }
  return StoreByte(fcb, byte);
}

int PutEor(FCB *fcb) {
  int rc = PutChar(fcb, fcb->eorByte1, true);
  if (rc == 0 && fcb->eorLength >= 2) rc = PutChar(fcb, fcb->eorByte2, true);
  return rc;
}

// Reads the slot that holds charPos again, so that the buffer and its
// offset follow the character stream after DELETE wrote another slot.
int ReloadCharPosSlot(FCB *fcb) {
  if (!TextSpanFits(fcb->charPos, 0)) return TextBadPosition();
  int64_t slot = fcb->charPos - fcb->charPos % fcb->slotSize;
  fcb->bufferPos = slot;
  int rc = ReadUSectorWithMode(fcb, 0);
  fcb->bufferOffset = static_cast<uint16_t>(fcb->charPos - slot);
  return rc;
}

// Step 1 of WRITE and WRITAB: the verb starts from a clean state.  A file
// that others may change has its end of file read again: a record written
// behind an end that another process (or FCB) cut must get blanks in front
// of it, not a hole.
int WriteStart(FCB *fcb) {
  // The record written puts the stream behind it: the end marks of a verb
  // that left it at the end of file are gone with that.
  fcb->bufferFlags &= static_cast<uint8_t>(~(kBufPositioned | kBufEof | kBufEor));
  fcb->stateFlags &= static_cast<uint8_t>(~(kStatePrepUntouched | kStateUntouched));
  fcb->lastRecordPos = -1;
  pGlobalU->ioStatus = 0;
  SetLockThisRecord(fcb, FcbRecordLockMode(fcb));
  return BufferMayBeStale(fcb) ? FollowFileSize(fcb) : 0;
}

// WRITE at a record number that is not in the buffer: a fixed record
// starts from blanks and, unless the host asks for blank writes, from the
// old slot read over them; any other record starts empty.
void PrepareNumberedSlot(FCB *fcb) {
  if (FcbFixed(fcb) && !pGlobalU->eorInsideLength) {
    uint32_t n = fcb->recordLength;
    if (n > Capacity(fcb)) n = Capacity(fcb);
    memset(fcb->recordBuffer, ' ', n);
    if (pGlobalFhData->fixedWriteBlank)
      fcb->bufferFlags |= kBufNew;
    else
      fcb->bufferFlags &= static_cast<uint8_t>(~kBufNew);
  } else {
    fcb->bufferFlags |= kBufNew;
  }
}


// The numbered case that WRITE and WRITAB share: the record at
// recordNumber (0 or more) written from its start.  WRITE starts a new
// record, blanked as the file asks; WRITAB reads the old one and writes
// over it.
int WriteNumbered(FCB *fcb, void *list, bool newRecord) {
  if (!TextSlotPos(fcb->recordNumber, fcb->slotSize, &fcb->targetPos)) return TextBadPosition();
  int rc = 0;
  bool moved = CheckNewRN(fcb) != 0;
  if (moved) {
    ReleaseForeignSingle(fcb, fcb->targetPos);
    rc = CHKPEND(fcb);
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
  }
  if (!newRecord)
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufNew);
  else if (!moved)
    fcb->bufferFlags |= kBufNew;
  else if (rc == 0)
    PrepareNumberedSlot(fcb);
  if (rc) return rc;
  fcb->column = 0;
  return TxtWriteAt(fcb, list);
}

// WRITE in sequence (-1 to -4, -3 at the end of file first) or by number.
int WriteAt(FCB *fcb, void *list, int64_t rn) {
  if (rn < FH_RN_PREVIOUS) return TextBadPosition();
  if (rn >= 0) return WriteNumbered(fcb, list, true);
  if (rn == FH_RN_EOF) {
    int rc = PositEOF(fcb);
    pGlobalU->overFlag = 0;
    if (rc) return rc;
  } else if (!(fcb->bufferFlags & kBufCurrent)) {
    // The buffer holds nothing of the stream's slot (a backward read ran
    // into the start, a cut, a slot prepared for a record that never
    // came): what is written goes into the slot as the file has it.
    int rc = LoadStreamSlot(fcb);
    if (rc) return rc;
  }
  fcb->bufferFlags |= kBufCurrent;
  ReleaseForeignSingle(fcb, (fcb->optionFlags & kOptCharPosRef) ? fcb->charPos : fcb->recordPos);
  return CallWriteList(fcb, list);
}

} // namespace

bool TextTransactionRefuses(const FCB *fcb) {
  GlobalFhData *g = pGlobalFhData;
  return g && g->saveLevel != 0 && !(fcb->recordState & (kRecInTrans | kRecOutsideTrans));
}

FhErrorCode TextWriteVerbEnd(FCB *fcb, int rc, bool setLastRecord) {
  UnlockIfCurrentSingle(fcb);
  FhErrorCode share = 0;
  if (FcbSharedOutsideFilepi(fcb)) share = ShareCls(fcb, 0);
  if (setLastRecord) fcb->lastRecordPos = rc == 0 ? fcb->recordPos : -1;
  if (rc) return static_cast<FhErrorCode>(rc);
  if (share) return share;
  pGlobalU->errorFcb = nullptr;
  return 0;
}

int TxtWriteAt(FCB *fcb, void *list) {
  fcb->bufferFlags |= kBufPositioned;
  fcb->fileFlags &= static_cast<uint8_t>(~kFileCompressNow);
  if (CheckNewRN(fcb)) {
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    fcb->bufferPos = fcb->charPos = fcb->targetPos;
    if (fcb->bufferFlags & kBufNew) {
      fcb->bufferOffset = 0;
      fcb->validBytes = 0;
      fcb->firstDirty = 0xFFFF;
    } else {
      rc = BufferReadWithOverUnchanged(fcb);
      if (rc) return rc;
    }
    CompleteShortSlot(fcb);
  } else {
    fcb->charPos = fcb->targetPos;
    fcb->bufferOffset = 0;
  }
  // The record starts at the position written, so that the write-list
  // callback makes it recordPos (and lastRecordPos, which UPDATE and
  // DELETE use) even after a record left without its end.
  fcb->optionFlags |= kOptCharPosRef;
  return CallWriteList(fcb, list);
}

int Text_UPD_X_Ex(FCB *fcb, void *list, int readFirst, int restore) {
  fcb->stateFlags &= static_cast<uint8_t>(
      ~(kStatePrepUntouched | kStateUntouched | kStateUpdateCallback));
  if (pGlobalU) pGlobalU->ioStatus = 0;
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  fcb->bufferFlags &= static_cast<uint8_t>(~(kBufEof | kBufEor));
  fcb->bufferFlags |= kBufCurrent;
  fcb->bufferOffset = 0;
  fcb->bufferPos = fcb->targetPos;
  fcb->column = 0;
  if (readFirst) {
    rc = ReadUSectorWithMode(fcb, 0);
    if (rc) return rc;
    bool deleted = true;
    for (uint32_t i = 0; i < fcb->validBytes && deleted; i++)
      deleted = fcb->recordBuffer[i] == 0;
    if (deleted) return DeletedStatus();
    CompleteShortSlot(fcb);
    fcb->stateFlags |= kStateUpdateCallback;
  } else {
    if (fcb->fileFlags & kFileWriteAtEof)
      fcb->targetPos = fcb->bufferPos = fcb->charPos = fcb->cachedEof;
    // A new record: nothing of an earlier slot may go out behind it.
    fcb->validBytes = 0;
    fcb->firstDirty = 0xFFFF;
  }
  FCB saved;
  if (restore) memcpy(&saved, fcb, sizeof saved);
  rc = CallWriteList(fcb, list);
  if (rc && restore) {
    memcpy(fcb, &saved, sizeof *fcb);
    fcb->bufferOffset = 0;
    fcb->column = 0;
    fcb->bufferFlags &= static_cast<uint8_t>(~(kBufCurrent | kBufDirty));
  }
  fcb->stateFlags &= static_cast<uint8_t>(~kStateUpdateCallback);
  return rc;
}

int Text_UPD_X(FCB *fcb, void *list, int readFirst) {
  return Text_UPD_X_Ex(fcb, list, readFirst, 0);
}

int DelText(FCB *fcb) {
  // A fixed record is its whole slot; a variable one (data files of
  // indexes) is its record length and end-of-record bytes.
  uint32_t n = FcbFixed(fcb) ? fcb->slotSize
                             : static_cast<uint32_t>(fcb->recordLength) + fcb->eorLength;
  if (n > Capacity(fcb)) return DeletedStatus();
  fcb->bufferPos = fcb->targetPos;
  memset(fcb->recordBuffer, 0, n);
  fcb->firstDirty = 0;
  fcb->validBytes = static_cast<uint16_t>(n);
  fcb->bufferFlags |= kBufDirty;
  if (BufferWrite(fcb, 0) != 0) return DeletedStatus();
  return 0;
}

namespace {

// An index's data record goes out at once, with its end of record when
// asked.
int EndIndexDataRecord(FCB *fcb, uint8_t addEor) {
  if (addEor) {
    int rc = FcbFixed(fcb) ? PadBlanks(fcb, fcb->recordLength) : 0;
    if (rc == 0) rc = StoreEorBytes(fcb);
    if (rc) return rc;
    SetBits(fcb->indexFlags, kIdxEorAdded);
  }
  fcb->validBytes = fcb->bufferOffset;
  fcb->column = 0;
  int rc = BufferWrite(fcb, fcb->bufferOffset);
  if (rc) return rc;
  SetBits(fcb->indexFlags, kIdxRecordWritten);
  return 0;
}

// The end of a text record with its end-of-record bytes.  *recordEnd is
// how far the record and its NUL fill reach.
int AddEndOfRecord(FCB *fcb, uint32_t *recordEnd) {
  UArea *u = pGlobalU;
  int rc = 0;
  if (!FcbFixed(fcb) || (u->eorInsideLength && fcb->updateMode != 1)) {
    if (fcb->updateMode) {
      // The rest of the old record becomes blanks; reaching its end is no
      // overflow of the new value.
      uint8_t over = u->overFlag;
      while (!u->overFlag && (fcb->recordState & kRecUpdateMode)) {
        rc = PutChar(fcb, ' ', false);
        if (rc) return rc;
      }
      u->overFlag = over;
    }
    ClearBits(fcb->recordState, kRecUpdateMode);
    rc = PutEor(fcb);
  } else {
    // Fixed slot: blanks up to the end-of-record bytes, which end the slot
    // (whether or not the record length counts them).
    ClearBits(fcb->recordState, kRecUpdateMode);
    uint32_t limit = fcb->slotSize > fcb->eorLength ? fcb->slotSize - fcb->eorLength : 0;
    // A record without characters, with the stream behind the record
    // before it: it takes the next slot, as its first character would
    // have, instead of ending beyond its slot.
    if (fcb->bufferOffset > limit) {
      rc = AdvanceSlot(fcb, true);
      if (rc) return rc;
    }
    rc = PadBlanks(fcb, limit);
    ClearBits(fcb->bufferFlags, kBufNew);
    if (rc == 0) rc = StoreEorBytes(fcb);
  }
  if (rc) return rc;
  fcb->column = 0;
  if (fcb->bufferFlags & kBufNew) {
    *recordEnd = NulFill(fcb, fcb->recordLength);
    ClearBits(fcb->bufferFlags, kBufNew);
  }
  return 0;
}

// UPDATE mode 2 without end of record: the rest of the old record stays.
int KeepRestOfOldRecord(FCB *fcb) {
  UArea *u = pGlobalU;
  if (FcbFixed(fcb)) {
    if (fcb->bufferOffset < fcb->slotSize) {
      fcb->charPos += fcb->slotSize - fcb->bufferOffset;
      fcb->bufferOffset = fcb->slotSize;
    }
  } else {
    uint8_t over = u->overFlag;
    while (!u->overFlag && (fcb->recordState & kRecUpdateMode)) {
      if (fcb->bufferOffset >= fcb->recordLength) {
        int rc = AdvanceSlot(fcb, true);
        if (rc) return rc;
      }
      if (OldRecordEndsHere(fcb)) break;
      fcb->bufferOffset++;
      fcb->charPos++;
    }
    u->overFlag = over;
    ClearBits(fcb->recordState, kRecUpdateMode);
    int rc = PutEor(fcb);
    if (rc) return rc;
  }
  fcb->column = 0;
  return 0;
}

// The finished record: an exclusive file keeps it in the buffer, a shared
// one writes it.
int PlaceRecord(FCB *fcb, uint32_t recordEnd) {
  if (fcb->bufferOffset >= fcb->recordLength) return AdvanceSlot(fcb, false);
  if (FcbExclusive(fcb)) {
    // Kept in the buffer; the next verb that leaves the slot writes it.
    // Not so a record beyond the end of the file: the slot writer fills
    // the gap in front of it with blanks only while the cached end lies
    // before it, which keeping the record would move past it.
    uint32_t start = fcb->firstDirty < fcb->validBytes ? fcb->firstDirty : 0;
    if ((fcb->bufferFlags & kBufDirty) && fcb->bufferPos + start > fcb->cachedEof) {
      int rc = CHKPEND(fcb);
      if (rc) return rc;
    }
    SetBits(fcb->bufferFlags, kBufCurrent);
    if (fcb->cachedEof < fcb->charPos) fcb->cachedEof = fcb->charPos;
    return 0;
  }
  // The slot of a variable-length file holds the records that follow this
  // one as they were read: another process may have changed them since, so
  // only this record's bytes go out.
  if (recordEnd < fcb->bufferOffset) recordEnd = fcb->bufferOffset;
  if (!FcbFixed(fcb) && fcb->validBytes > recordEnd) fcb->validBytes = static_cast<uint16_t>(recordEnd);
  return BufferWrite(fcb, fcb->bufferOffset);
}

} // namespace

extern "C" {

int FhFlushChar(FCB *fcb, int ch) {
  // The common byte of an index's record being written: inside its length
  // and the buffer, no update in place, no blanks to compress.  The rest,
  // and every text file's byte, takes PutChar.
  UArea *u = pGlobalU;
  if (u && FcbIsOpen(fcb) && fcb->kindBlock && TextBufferUsable(fcb) &&
      !(fcb->recordState & kRecUpdateMode) && !(fcb->fileFlags & kFileCompressNow) &&
      fcb->column < fcb->recordLength && fcb->bufferOffset < Capacity(fcb)) {
    fcb->column++;
    return StoreByte(fcb, static_cast<uint8_t>(ch));
  }
  return PutChar(fcb, ch, false);
}

int FhEndRecord(FCB *fcb, uint8_t addEor) {
  UArea *u = pGlobalU;
  if (!u || !FcbIsOpen(fcb) || !TextBufferUsable(fcb)) return FH_I05;
  ClearBits(fcb->indexFlags, kIdxEorAdded);
  if (fcb->kindBlock) return EndIndexDataRecord(fcb, addEor);

  int rc = 0;
  uint32_t recordEnd = 0;
  if (addEor)
    rc = AddEndOfRecord(fcb, &recordEnd);
  else if (fcb->updateMode == 2)
    rc = KeepRestOfOldRecord(fcb);
  if (rc) return rc;
  return PlaceRecord(fcb, recordEnd);
}

FhErrorCode FhWriteD(FCB *fcb, void *list) {
  FhErrorCode status = WriteVerbBegin(fcb);
  if (status) return status;
  if (fcb->connection) return gFhUpper.remote.WriteD(fcb, list, 0);
  if (!TextBufferUsable(fcb)) return FH_I05;
  int rc = WriteStart(fcb);
  if (rc == 0) rc = WriteAt(fcb, list, fcb->recordNumber);
  return TextWriteVerbEnd(fcb, rc, true);
}

FhErrorCode FhWritabD(FCB *fcb, void *list) {
  FhErrorCode status = WriteVerbBegin(fcb);
  if (status) return status;
  if (fcb->connection) return gFhUpper.remote.WriteD(fcb, list, 1);
  if (!TextBufferUsable(fcb)) return FH_I05;
  int rc = WriteStart(fcb);
  if (rc == 0) {
    int64_t rn = fcb->recordNumber;
    if (rn < FH_RN_PREVIOUS)
      rc = TextBadPosition();
    else if (rn < 0)
      rc = FH_I12;
    else
      rc = WriteNumbered(fcb, list, false);
  }
  return TextWriteVerbEnd(fcb, rc, true);
}

FhErrorCode FhUpdateD(FCB *fcb, void *list, uint8_t mode) {
  FhErrorCode status = WriteVerbBegin(fcb);
  if (status) return status;
  if (fcb->connection) return gFhUpper.remote.UpdateD(fcb, list, mode);
  if (!TextBufferUsable(fcb)) return FH_I05;
  UArea *u = pGlobalU;
  SetLockThisRecord(fcb, FcbSharedOutsideFilepi(fcb) && FcbRecordLockMode(fcb));

  int rc = 0;
  int64_t at = fcb->lastRecordPos;
  if (at < 0) {
    rc = FH_I34;
  } else if (fcb->fileFlags & kFileCompressed) {
    rc = FH_I35;
  } else if (!TextSpanFits(at, fcb->slotSize)) {
    rc = TextBadPosition();
  } else if ((fcb->lockFlags & kLockThisRecord) && !CheckFileRecords(fcb, at)) {
    // Never wait for a record another process holds.
    uint8_t lockMode = fcb->lockMode;
    uint32_t timeout = fcb->lockTimeout;
    fcb->lockMode &= static_cast<uint8_t>(~kModeWait);
    fcb->lockTimeout = 0;
    int r = LockFileRecord(fcb, at, 1);
    fcb->lockMode = lockMode;
    fcb->lockTimeout = timeout;
    if (r == -2)
      rc = FH_U33;
    else if (r != 0)
      rc = FH_I69;
  }
  if (rc == 0) {
    if (!(FcbFixed(fcb) && !u->eorInsideLength)) fcb->recordState |= kRecUpdateMode;
    if (mode != 1)
      SetBits(fcb->indexFlags, kIdxUpdateKeeps);
    else
      ClearBits(fcb->indexFlags, kIdxUpdateKeeps);
    fcb->targetPos = fcb->charPos = at;
    fcb->bufferFlags |= kBufPositioned;
    fcb->updateMode = mode;
    // In update mode OVER marks the old record's end as this update
    // reaches it: an OVER left by an earlier verb would drop every
    // character and put the end of record at the record's start.
    u->overFlag = 0;
    rc = Text_UPD_X(fcb, list, 1);
    if (rc == 0) UnlockIfActiveSingle(fcb);
    ClearBits(fcb->indexFlags, kIdxUpdateKeeps);
    fcb->recordState &= static_cast<uint8_t>(~kRecUpdateMode);
    fcb->updateMode = 0;
    fcb->optionFlags |= kOptCharPosRef;
  }
  return TextWriteVerbEnd(fcb, rc, false);
}

FhErrorCode FhDeleteD(FCB *fcb, uint8_t current, int64_t recordNumber) {
  FhErrorCode status = WriteVerbBegin(fcb);
  if (status) return status;
  if (fcb->connection) {
    uint64_t rn = static_cast<uint64_t>(recordNumber);
    return gFhUpper.remote.DeleteD(fcb, current, static_cast<uint32_t>(rn),
                        static_cast<uint32_t>(rn >> 32));
  }
  if (!TextBufferUsable(fcb)) return FH_I05;
  fcb->lastRecordPos = -1;
  SetLockThisRecord(fcb, FcbSharedOutsideFilepi(fcb) && FcbRecordLockMode(fcb));
  if (!FcbFixed(fcb)) return TextWriteVerbEnd(fcb, FH_I66, false);

  int rc = CHKPEND(fcb);
  if (rc == 0) {
    if (current) {
      if (fcb->recordPos < 0 || !TextSpanFits(fcb->recordPos, 0))
        rc = TextBadPosition();
      else
        fcb->targetPos = fcb->recordPos - fcb->recordPos % fcb->slotSize;
    } else if (recordNumber < FH_RN_PREVIOUS) {
      rc = TextBadPosition();
    } else if (recordNumber < 0) {
      rc = FH_I68;
    } else if (!TextSlotPos(recordNumber, fcb->slotSize, &fcb->targetPos)) {
      rc = TextBadPosition();
    }
  }
  // Another process may have added the record, or cut the file in front
  // of it, since this FCB last looked at the end of the file.
  if (rc == 0 && BufferMayBeStale(fcb)) rc = FollowFileSize(fcb);
  if (rc == 0 && fcb->targetPos >= fcb->cachedEof) rc = FH_I68;
  if (rc == 0 && (fcb->lockFlags & kLockThisRecord) && !CheckFileRecords(fcb, fcb->targetPos)) {
    // A temporary lock for the delete alone, without waiting.
    if (LockRecord_Nowait(fcb, fcb->targetPos, 1) != 0) {
      rc = FH_U33;
    } else {
      fcb->tempLockPos = fcb->targetPos;
      fcb->tempLockHeld = 1;
      fcb->lockFlags |= kLockTaken;
    }
  }
  if (rc == 0) rc = DelText(fcb);
  if (rc == 0) rc = ReloadCharPosSlot(fcb);
  UnlockIfTemporary(fcb);
  return TextWriteVerbEnd(fcb, rc, false);
}

} // extern "C"
