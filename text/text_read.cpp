// text_read.cpp - READ of text files and the character stream the host's
// read-list callback pulls from: positioning the slot buffer on a record
// (in sequence, by number or backwards), the record lock the mode asks for,
// and the delivery of characters with end-of-record, NUL and TAB handling.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/record_locks.h"
#include "core/errors.h"
#include "text/text_internal.h"
#include "core/trans.h"
#include "core/upper.h"

namespace {

int CallReadList(FCB *fcb, void *list) {
  FhReadListFn fn = pGlobalFhData->ReadListFnc;
  return fn ? fn(fcb, list) : 0;
}

// The record is held by another process: the verb gives up without
// touching the variables and tells the host when it wants to know.
void RecordLockedElsewhere(FCB *fcb, void *list) {
  pGlobalU->lessFlag = 1;
  if (pGlobalU->readClearFlag && pGlobalFhData->LockedNoticeFnc)
    (void)pGlobalFhData->LockedNoticeFnc(fcb, list);
}

// A deleted record is a slot of NUL bytes only; count bytes of it are in
// the buffer.
bool SlotIsDeleted(const FCB *fcb, int64_t count) {
  uint32_t capacity = TextBufferCapacity(fcb);
  if (count > capacity) count = capacity;
  if (count <= 0) return false;
  for (int64_t i = 0; i < count; i++)
    if (fcb->recordBuffer[i] != 0) return false;
  return true;
}

// Bytes of the buffered slot that lie inside the file.
int64_t SlotBytesInFile(const FCB *fcb) {
  int64_t n = fcb->cachedEof - fcb->bufferPos;
  if (n < 0) return 0;
  return n < fcb->slotSize ? n : fcb->slotSize;
}

// Reads the buffered slot again where the stream stands in it.  The
// buffer is clean here: a non-exclusive FCB writes what it changes before
// its verb ends.
int RereadSlot(FCB *fcb) {
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  uint8_t ends = fcb->bufferFlags & (kBufEof | kBufEor);
  rc = ReadUSectorWithMode(fcb, 0);
  if (rc) return rc;
  // Reading the slot at the end of file marks the end; the stream itself
  // finds it when it gets there.
  fcb->bufferFlags = static_cast<uint8_t>((fcb->bufferFlags & ~(kBufEof | kBufEor)) | ends);
  return 0;
}

// ---- The backward scan ------------------------------------------------------
//
// Walks the file byte by byte towards its start, loading each slot it
// enters.  Whether the buffer may be trusted for bufferPos is known only
// from bufferFlags 0x10 at the start; every load makes it so.  Even a
// trusted buffer may say nothing about its length: a slot write and a
// read by number leave validBytes 0 behind, so a byte beyond it is read
// from the file before the file is taken to have shrunk.

struct Scan {
  FCB *fcb;
  bool bufferValid;
};

// The byte at pos (0 <= pos < cachedEof) into *out: 0 or a status.
int ByteAt(Scan *s, int64_t pos, uint8_t *out) {
  FCB *fcb = s->fcb;
  int64_t slot = pos - pos % fcb->slotSize;
  if (!s->bufferValid || slot != fcb->bufferPos || pos - slot >= fcb->validBytes) {
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    fcb->bufferPos = slot;
    rc = ReadUSectorWithMode(fcb, 0);
    if (rc) return rc;
    s->bufferValid = true;
  }
  int64_t at = pos - slot;
  // The file shrank under the scan: the byte is not there any more.
  if (at >= fcb->validBytes) {
    return TextBadPosition();
  }
  *out = fcb->recordBuffer[at];
  return 0;
}

// 1 when the byte at pos is the last byte of an end-of-record sequence,
// 0 when not, or a status.  A two-byte sequence may span two slots.
int EndsEor(Scan *s, int64_t pos, uint8_t byte) {
  FCB *fcb = s->fcb;
  if (fcb->eorLength != 2) return byte == fcb->eorByte1;
  if (byte != fcb->eorByte2 || pos == 0) return 0;
  uint8_t before = 0;
  int rc = ByteAt(s, pos - 1, &before);
  if (rc) return rc;
  return before == fcb->eorByte1;
}

// The start of the record that holds the byte before x: behind the
// nearest end-of-record sequence below x (else the start of the file) and
// behind the NUL bytes that follow it, but not beyond x.  A NUL inside a
// record is skipped data, as the forward read skips it; only NUL bytes in
// front of a record move its start, as they move recordPos there.
int RecordStartBefore(Scan *s, int64_t x, int64_t *start) {
  int64_t q = x - 1;
  for (; q >= 0; q--) {
    uint8_t b = 0;
    int rc = ByteAt(s, q, &b);
    if (rc) return rc;
    if (b == 0) continue;
    rc = EndsEor(s, q, b);
    if (IsStatus(rc)) return rc;
    if (rc == 1) break;
  }
  int64_t p = q + 1;
  for (; p < x; p++) {
    uint8_t b = 0;
    int rc = ByteAt(s, p, &b);
    if (rc) return rc;
    if (b != 0) break;
  }
  *start = p;
  return 0;
}

// The start of the record before the one at recordPos: NUL bytes (deleted
// records) and the previous record's end-of-record bytes are stepped over
// first.  *found is 0 when only NUL bytes or nothing lie before.
int PreviousRecordStart(Scan *s, int64_t *start, int *found) {
  FCB *fcb = s->fcb;
  int64_t q = fcb->recordPos - 1;
  uint8_t b = 0;
  for (; q >= 0; q--) {
    int rc = ByteAt(s, q, &b);
    if (rc) return rc;
    if (b != 0) break;
  }
  if (q < 0) {
    *found = 0;
    *start = 0;
    return 0;
  }
  int rc = EndsEor(s, q, b);
  if (IsStatus(rc)) return rc;
  if (rc == 1) q -= fcb->eorLength;
  *found = 1;
  return RecordStartBefore(s, q + 1, start);
}

// Puts the character stream at pos, loading its slot unless the buffer
// already reaches it (an offset of slotSize moves on at the next byte).
int StreamAt(Scan *s, int64_t pos) {
  FCB *fcb = s->fcb;
  if (!s->bufferValid || pos < fcb->bufferPos || pos > fcb->bufferPos + fcb->slotSize) {
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    fcb->bufferPos = pos - pos % fcb->slotSize;
    rc = ReadUSectorWithMode(fcb, 0);
    if (rc) return rc;
    s->bufferValid = true;
  }
  fcb->charPos = pos;
  fcb->bufferOffset = static_cast<uint16_t>(pos - fcb->bufferPos);
  return 0;
}

// ---- The character stream ---------------------------------------------------

// Makes the byte at bufferOffset readable: 1 when it is, 0 when the record
// or the file ends first (with the end flags set when endFlags), or a
// status.
int ByteReady(FCB *fcb, bool endFlags) {
  if (fcb->bufferOffset >= fcb->slotSize) {
    // An index's data record is one slot unless it is read in sequence;
    // a remote FCB's buffer is all the server sent.
    if ((fcb->kindBlock && !(fcb->fileFlags & kFileSeqStarted)) || fcb->connection) {
      if (endFlags) fcb->bufferFlags |= kBufEor;
      return 0;
    }
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    fcb->bufferPos += fcb->slotSize;
    rc = ReadUSectorWithMode(fcb, 0);
    if (rc) return rc;
    fcb->bufferOffset = 0;
  }
  if (fcb->charPos >= fcb->cachedEof) {
    if (!endFlags) return 0;
    fcb->charPos = fcb->cachedEof;
    if (fcb->bufferPos > fcb->cachedEof) {
      // A read by number beyond the end (or a file another process cut)
      // left the buffer on a slot past the end.  The stream now stands at
      // the end, so the buffer goes to the end's slot too: what follows in
      // sequence, read or written, belongs there and not far behind it.
      int rc = CHKPEND(fcb);
      if (rc) return rc;
      fcb->bufferPos = fcb->charPos - fcb->charPos % fcb->slotSize;
      rc = ReadUSectorWithMode(fcb, 0);
      if (rc) return rc;
      fcb->bufferOffset = static_cast<uint16_t>(fcb->charPos - fcb->bufferPos);
      // The file grew under the read: the stream goes on with the new bytes.
      if (fcb->charPos < fcb->cachedEof) {
        fcb->bufferFlags &= static_cast<uint8_t>(~(kBufEof | kBufEor));
        return fcb->bufferOffset >= TextBufferCapacity(fcb) ? FH_I47 : 1;
      }
    }
    int64_t offset = fcb->bufferPos < fcb->cachedEof ? fcb->cachedEof - fcb->bufferPos
                                                     : fcb->validBytes;
    if (offset > fcb->slotSize) offset = fcb->slotSize;
    fcb->bufferOffset = static_cast<uint16_t>(offset);
    fcb->bufferFlags |= kBufCurrent | kBufEof | kBufEor;
    return 0;
  }
  if (fcb->bufferOffset >= TextBufferCapacity(fcb)) return FH_I47;
  return 1;
}

void Consume(FCB *fcb) {
  fcb->charPos++;
  fcb->bufferOffset++;
}

// ---- Steps shared by the reads ----------------------------------------------

// The end of a sequential or backward read: temporary and single locks
// go, and the locked-record answer of the read-list callback is no error.
int FinishRead(FCB *fcb, void *list, int rc) {
  // tempLockHeld 1 says this read meant to use a temporary lock; when none
  // was taken its tempLockPos is an old one that must not be unlocked.
  if (fcb->tempLockHeld == 1 && !(fcb->lockFlags & kLockTaken)) fcb->tempLockHeld = 0;
  UnlockIfTemporary(fcb);
  if (FcbRecordLockMode(fcb) && (fcb->lockMode & kModeSingle) && pGlobalU->overFlag)
    UnLockFileRecords(fcb);
  fcb->recordState &= static_cast<uint8_t>(~kRecSeqLocked);
  if (rc == FH_READ_LOCKED) {
    if (pGlobalU->readClearFlag && pGlobalFhData->LockedNoticeFnc)
      (void)pGlobalFhData->LockedNoticeFnc(fcb, list);
    return 0;
  }
  return rc;
}

// -1, -2 and -3: the record at the character position (or recordPos).
int ReadSequential(FCB *fcb, void *list) {
  UArea *u = pGlobalU;
  if (fcb->recordNumber == FH_RN_EOF) {
    int rc = PositEOF(fcb);
    if (rc) return rc;
  }
  fcb->recordState &= static_cast<uint8_t>(~kRecSeqLocked);
  int64_t pos = (fcb->optionFlags & kOptCharPosRef) ? fcb->charPos : fcb->recordPos;
  bool realLock = false, tempLock = false;
  if (FcbRecordLockMode(fcb) && !(fcb->lockFlags & kLockTaken) && pos < fcb->cachedEof) {
    if (fcb->lockFlags & kLockThisRecord) {
      int r = LockFileRecord(fcb, pos, 1);
      if (r == -2) return FH_U33;
      if (r == -1) {
        RecordLockedElsewhere(fcb, list);
        return 0;
      }
      realLock = true;
    } else {
      (void)LockRecordTemporary(fcb, pos);
      tempLock = true;
    }
    fcb->recordState |= kRecSeqLocked;
    fcb->seqLockPos = pos;
  }
  int rc = 0;
  if (!(fcb->bufferFlags & kBufCurrent)) {
    rc = CHKPEND(fcb);
    fcb->bufferFlags &= static_cast<uint8_t>(~(kBufXml | kBufEof | kBufEor | kBufDirty | kBufNew));
    fcb->bufferFlags |= kBufCurrent;
    if (rc == 0) rc = ReadUSector(fcb);
  } else {
    // The end flags of a verb that left the stream at the end of file say
    // nothing once the file reaches beyond the stream.
    if (fcb->charPos < fcb->cachedEof)
      fcb->bufferFlags &= static_cast<uint8_t>(~(kBufEof | kBufEor));
    // Another process may have changed the slot since it was read: the
    // record is read from the file now that its lock is held.  A stream
    // that stands at the slot's end takes nothing more from it: the next
    // slot, where the record starts, is read from the file as the record
    // is taken.
    if (BufferMayBeStale(fcb) && fcb->bufferOffset < fcb->slotSize) rc = RereadSlot(fcb);
  }
  if (rc) {
    if (realLock) (void)UnLockOneFcbRecord(fcb, pos);
    if (tempLock) (void)UnlockIfTemporary(fcb);
    fcb->recordState &= static_cast<uint8_t>(~kRecSeqLocked);
    return rc;
  }
  rc = CallReadList(fcb, list);
  // Nothing but the end of file was there: OVER, and the record position
  // is the end.  A last record without end-of-record bytes keeps its start.
  if ((fcb->bufferFlags & kBufEof) && fcb->recordPos >= fcb->cachedEof) {
    u->overFlag = 1;
    fcb->recordPos = fcb->cachedEof;
  }
  return FinishRead(fcb, list, rc);
}

// -4: the record before the current one.
int ReadPrevious(FCB *fcb, void *list) {
  UArea *u = pGlobalU;
  struct {
    uint16_t bufferOffset, recordLength;
    int64_t recordPos, charPos, targetPos, bufferPos;
  } kept = {fcb->bufferOffset, fcb->recordLength, fcb->recordPos,
            fcb->charPos,      fcb->targetPos,    fcb->bufferPos};

  // A buffer that is not current holds nothing to go by; the scan reads
  // the slots it needs.  The stream keeps its place: moving it to the
  // start of its slot would lose the records in front of it in that slot.
  if (!(fcb->bufferFlags & kBufCurrent)) fcb->validBytes = 0;
  int found = 0;
  if (fcb->charPos != 0) {
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    found = IOREADP(fcb, 1);
    if (IsStatus(found)) return found;
    if (fcb->bufferFlags & kBufEof) found = 0;
    if (fcb->kindBlock && FcbFixed(fcb) && !(fcb->optionFlags & kOptSeqAdvanced)) found = 0;
  }
  if (!found) {
    // The buffer stops being the current record: what it owes the file
    // goes out first (an exclusive file may hold records written since).
    int rc = CHKPEND(fcb);
    if (rc) return rc;
    (void)UnlockIfActiveSingle(fcb);
    u->overFlag = 1;
    fcb->bufferFlags |= kBufEof | kBufEor;
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
    return CallReadList(fcb, list);
  }
  fcb->bufferFlags |= kBufCurrent;
  fcb->optionFlags |= kOptCharPosRef;
  if (FcbRecordLockMode(fcb) && !CheckFileRecords(fcb, fcb->charPos)) {
    int r = 0;
    if (fcb->lockFlags & kLockThisRecord) {
      r = LockFileRecord(fcb, fcb->charPos, 1);
    } else {
      r = LockRecordTemporary(fcb, fcb->charPos);
    }
    if (r == -2) return FH_U33;
    if (r == -1) {
      // Back to where the read started, as if it had not run.
      fcb->bufferOffset = kept.bufferOffset;
      fcb->recordLength = kept.recordLength;
      fcb->recordPos = kept.recordPos;
      fcb->charPos = kept.charPos;
      fcb->targetPos = kept.targetPos;
      fcb->bufferPos = kept.bufferPos;
      int rc = ReadUSectorWithMode(fcb, 0);
      if (rc) return rc;
      RecordLockedElsewhere(fcb, list);
      return 0;
    }
  }
  // The scan read the slot before the record was locked.
  if (BufferMayBeStale(fcb)) {
    int rc = RereadSlot(fcb);
    if (rc) return FinishRead(fcb, list, rc);
  }
  return FinishRead(fcb, list, CallReadList(fcb, list));
}

} // namespace

void SETIO(FCB *fcb) {
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufPositioned);
  fcb->stateFlags &= static_cast<uint8_t>(~(kStatePrepUntouched | kStateUntouched));
  if (pGlobalU) pGlobalU->ioStatus = 0;
}

int CheckNewRN(FCB *fcb) {
  return BufferMayBeStale(fcb) || !(fcb->bufferFlags & kBufCurrent) ||
         fcb->bufferPos != fcb->targetPos;
}

FhErrorCode CheckManualLocking(FCB *fcb) {
  if (!FcbShared(fcb) || FcbInFilepi(fcb)) return FH_A04;
  if (!FcbRecordLockMode(fcb)) return FH_A05;
  fcb->lockFlags |= kLockThisRecord;
  return 0;
}

int ReadRandom(FCB *fcb, void *list, uint16_t mode) {
  if (mode == 1 || mode == 2) {
    if (CheckNewRN(fcb)) {
      int rc = CHKPEND(fcb);
      if (rc) return rc;
      if (!FcbRecordLockMode(fcb) || (fcb->lockFlags & kLockTaken)) {
        fcb->bufferPos = fcb->targetPos;
        rc = ReadUSector(fcb);
        if (rc) return rc;
      } else {
        bool real = (fcb->lockFlags & kLockThisRecord) != 0;
        bool heldBefore = CheckFileRecords(fcb, fcb->targetPos) != nullptr;
        if (real) {
          int r = LockFileRecord(fcb, fcb->targetPos, 1);
          if (r == -2) return FH_U33;
          if (r == -1) {
            RecordLockedElsewhere(fcb, list);
            return 0;
          }
        } else {
              (void)LockRecordTemporary(fcb, fcb->targetPos);
        }
        fcb->bufferPos = fcb->targetPos;
        rc = ReadUSector(fcb);
        // No record there to protect.
        if (fcb->targetPos >= fcb->cachedEof) {
          if (real && !heldBefore) (void)UnLockOneFcbRecord(fcb, fcb->targetPos);
          if (!real) (void)UnlockIfTemporary(fcb);
        }
        if (rc) return rc;
      }
      if ((IsIsam(fcb) || mode == 2) && SlotIsDeleted(fcb, fcb->validBytes)) {
        if (mode != 2) return FH_I44;
        fcb->recordState |= kRecDeleted;
      }
      fcb->bufferFlags &= static_cast<uint8_t>(~kBufDirty);
      fcb->validBytes = 0;
    } else if (mode == 2 && SlotIsDeleted(fcb, SlotBytesInFile(fcb))) {
      fcb->recordState |= kRecDeleted;
    }
  } else {
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufDirty);
    fcb->validBytes = 0;
  }
  fcb->bufferOffset = 0;
  fcb->charPos = fcb->bufferPos;
  fcb->bufferFlags &= static_cast<uint8_t>(~(kBufXml | kBufEof | kBufEor | kBufNew));
  fcb->bufferFlags |= kBufCurrent;
  // No record there: the end of file, whether or not the slot was read.
  if (fcb->bufferPos >= fcb->cachedEof) pGlobalU->overFlag = 1;
  // The record starts at the character position, so that the read-list
  // callback makes it recordPos (and lastRecordPos) whatever came before.
  fcb->optionFlags |= kOptCharPosRef;
  return CallReadList(fcb, list);
}

int TxtReadCore(FCB *fcb, void *list) {
  int64_t rn = fcb->recordNumber;
  if (rn >= 0 || rn < FH_RN_PREVIOUS) {
    int64_t pos;
    if (!TextSlotPos(rn, fcb->slotSize, &pos)) {
      return TextBadPosition();
    }
    fcb->targetPos = pos;
    int rc = ReadRandom(fcb, list, 2);
    if (rc == FH_I44 && (fcb->recordState & kRecDeleted)) {
      // The read-list gave up on the first byte of the deleted record.  The
      // stream goes back to the start of its slot, the reference of the
      // next read in sequence, which then steps over all of its NUL bytes
      // and finds the next record where that one begins.
      fcb->charPos = fcb->bufferPos;
      fcb->bufferOffset = 0;
      fcb->bufferFlags &= static_cast<uint8_t>(~kBufEor);
      fcb->optionFlags |= kOptCharPosRef;
    }
    fcb->recordState &= static_cast<uint8_t>(~kRecDeleted);
    // A record number at or beyond the end reads the end of file: the
    // stream went there, and the current record with it, so that READ -4
    // goes back from the end and not from a slot behind it.
    if (rc == 0 && pGlobalU->overFlag && fcb->recordPos > fcb->cachedEof)
      fcb->recordPos = fcb->cachedEof;
    if (fcb->tempLockHeld == 1 && !(fcb->lockFlags & kLockTaken)) fcb->tempLockHeld = 0;
    UnlockIfTemporary(fcb);
    return rc;
  }
  if (rn == FH_RN_PREVIOUS) return ReadPrevious(fcb, list);
  return ReadSequential(fcb, list);
}

int TxtReadSeq(FCB *fcb, void *list) {
  pGlobalU->lessFlag = 0;
  pGlobalU->overFlag = 0;
  SETIO(fcb);
  if (!(fcb->fileFlags & kFileSeqStarted)) {
    fcb->fileFlags |= kFileSeqStarted;
    if (!(fcb->bufferFlags & kBufXml) && fcb->bufferOffset >= fcb->recordLength) {
      int rc = CHKPEND(fcb);
      if (rc) return rc;
      fcb->bufferPos += fcb->slotSize;
      fcb->charPos = fcb->bufferPos;
      fcb->validBytes = 0;
      fcb->bufferOffset = 0;
      fcb->optionFlags |= kOptSeqAdvanced;
      fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
    }
  }
  return TxtReadCore(fcb, list);
}

int IOREADP(FCB *fcb, uint8_t prior) {
  UArea *u = pGlobalU;
  // The scan works in slots; without a slot size there are none.
  if (fcb->slotSize == 0) {
    return TextBadPosition();
  }
  // The scan moves the buffer from slot to slot.
  int pending = CHKPEND(fcb);
  if (pending) return pending;
  fcb->bufferFlags &= static_cast<uint8_t>(~(kBufEof | kBufEor));
  Scan s = {fcb, (fcb->bufferFlags & kBufCurrent) != 0 && !BufferMayBeStale(fcb)};
  int64_t start;
  int rc;

  if (prior == 0) {
    rc = RecordStartBefore(&s, fcb->charPos, &start);
    if (!rc) rc = StreamAt(&s, start);
    if (rc) return rc;
    return start > 0 || fcb->cachedEof > 0;
  }
  if (fcb->recordPos == 0) {
    fcb->charPos = 0;
    fcb->bufferPos = 0;
    fcb->bufferOffset = 0;
    fcb->validBytes = 0;
    fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
    return 0;
  }
  if (fcb->recordPos > fcb->cachedEof) fcb->recordPos = fcb->cachedEof;
  if (fcb->charPos < fcb->cachedEof) {
    rc = RecordStartBefore(&s, fcb->recordPos, &start);
    if (rc) return rc;
    fcb->recordPos = start;
    fcb->charPos = start;
  } else {
    // At the end the current record is the one recordPos names: the last
    // record when it was just read, even when the end of file stopped it
    // for want of end-of-record bytes, or the end itself after OVER.  (Were
    // a last record without those bytes taken for the end whenever the
    // stream ran into the end of file, reading backwards would deliver it
    // again and again.)
    u->overFlag = 0;
  }
  int found;
  rc = PreviousRecordStart(&s, &start, &found);
  if (rc) return rc;
  rc = StreamAt(&s, start);
  if (rc) return rc;
  if (found) fcb->recordPos = start;
  return found;
}

extern "C" {

FhErrorCode FhTextRead(FCB *fcb, void *list, uint8_t lockFlag) {
  if (!TextVerbEnter(fcb) || !FcbIsOpen(fcb)) return FH_I05;
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (g->saveLevel && !(fcb->recordState & (kRecInTrans | kRecOutsideTrans)) &&
      FhTransAddFcb(fcb) != 0)
    return FH_I27;
  if (fcb->connection) return gFhUpper.remote.ReadD(fcb, list, lockFlag);

  fcb->lastRecordPos = -1;
  fcb->tempLockHeld = 0;
  if (lockFlag) {
    FhErrorCode st = CheckManualLocking(fcb);
    if (st) return st;
  } else {
    fcb->lockFlags &= static_cast<uint8_t>(~kLockThisRecord);
    if (FcbShared(fcb) && !FcbInFilepi(fcb) && FcbRecordLockMode(fcb)) {
      if (fcb->lockMode & kModeTemporary)
        fcb->tempLockHeld = 1;
      else
        fcb->lockFlags |= kLockThisRecord;
    }
  }
  fcb->lockFlags &= static_cast<uint8_t>(~kLockTaken);
  SETIO(fcb);

  // Another process may have grown or cut the file since the last verb.
  // (The reads take the record from the file again; see RereadSlot.)
  if (BufferMayBeStale(fcb)) {
    int rc = FollowFileSize(fcb);
    if (rc) return static_cast<FhErrorCode>(rc);
  }

  u->overFlag = 0;
  int rc = TxtReadCore(fcb, list);
  FhErrorCode shareStatus = 0;
  if (FcbShared(fcb) && !FcbInFilepi(fcb)) shareStatus = ShareCls(fcb, 1);
  if (!(FcbRecordLockMode(fcb) && u->lessFlag)) fcb->lastRecordPos = rc == 0 ? fcb->recordPos : -1;
  return static_cast<FhErrorCode>(rc ? rc : shareStatus);
}

} // extern "C"

namespace {

// Everything but a plain byte: the ends of records and slots, NUL and TAB
// bytes, upper-casing, deleted records, raw reads.
__attribute__((noinline)) int GetCharSlow(FCB *fcb) {
  if (!FcbIsOpen(fcb) || !pGlobalU) return FH_I05;
  UArea *u = pGlobalU;
  bool raw = (u->listFlags & 0x10) != 0;
  for (;;) {
    if (fcb->bufferFlags & kBufEor) return 10;
    int ready = ByteReady(fcb, true);
    if (ready == 0) return 10;
    if (IsStatus(ready)) return ready;
    uint8_t b = fcb->recordBuffer[fcb->bufferOffset];
    Consume(fcb);
    if (!raw && b == fcb->eorByte1) {
      if (fcb->eorLength != 2) {
        fcb->bufferFlags |= kBufEor;
        return b;
      }
      // The first byte of a pair: the record ends only when the second
      // follows, else the first is data and the other byte comes next.
      int next = ByteReady(fcb, false);
      if (IsStatus(next)) return next;
      if (next == 1 && fcb->recordBuffer[fcb->bufferOffset] == fcb->eorByte2) {
        uint8_t second = fcb->eorByte2;
        Consume(fcb);
        fcb->bufferFlags |= kBufEor;
        return second;
      }
      // The file ends behind the first byte.  When that is also the end of
      // a slot, loading the empty slot behind it marked the end of the
      // record already; the byte is data all the same, and the end of the
      // record comes with the next call.
      if (next == 0) fcb->bufferFlags &= static_cast<uint8_t>(~kBufEor);
    }
    if (raw) return b;
    if (fcb->recordState & kRecDeleted) return FH_I44;
    if (b == 0 && u->nulTabMode != 0) {
      // NUL bytes between records are stepped over; at the start of a
      // record they move the record (and its sequential lock) along.
      if (fcb->column == 0) {
        fcb->recordPos++;
        if (fcb->recordState & kRecSeqLocked) {
          int rc = ReLockSeqPos(fcb, fcb->recordPos);
          if (rc) return rc;
        }
      }
      u->beyondFlag = 1;
      continue;
    }
    if (fcb->optionFlags & kOptUpperCase) b = static_cast<uint8_t>(ToUpperC(b));
    fcb->column++;
    if (b != 9 || u->nulTabMode == 9) return b;
    // A TAB becomes blanks up to the next column that is a multiple of 8:
    // each call gives one blank and stays on the TAB until the stop.
    if (!FcbRecordLockMode(fcb)) u->lessFlag = 1;
    if (fcb->column % 8 != 0) {
      fcb->charPos--;
      fcb->bufferOffset--;
    }
    return ' ';
  }
}

} // namespace

extern "C" {

int FhGetCharF(FCB *fcb) {
  // Most characters are plain bytes of the slot inside the file: no end of
  // record, control byte, upper-casing or deleted record to mind.  They go
  // at once; everything else takes the slow path.
  UArea *u = pGlobalU;
  if (__builtin_expect(fcb != nullptr && u != nullptr, 1)) {
    const uint32_t off = fcb->bufferOffset;
    const unsigned odd = (fcb->modeBits & FH_MODE_CLOSEDKEPT) | (fcb->bufferFlags & kBufEor) |
                         (fcb->recordState & kRecDeleted) | (fcb->optionFlags & kOptUpperCase) |
                         (u->listFlags & 0x10);
    if (odd == 0 && fcb->fd != 0 && off < fcb->slotSize && fcb->charPos < fcb->cachedEof &&
        off < TextBufferCapacity(fcb)) {
      const uint8_t b = fcb->recordBuffer[off];
      if (b > 9 && b != fcb->eorByte1) {
        fcb->charPos++;
        fcb->bufferOffset = static_cast<uint16_t>(off + 1);
        fcb->column++;
        return b;
      }
    }
  }
  return GetCharSlow(fcb);
}

} // extern "C"
