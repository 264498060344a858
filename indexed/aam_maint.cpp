// aam_maint.cpp - WRITE, INSERT, UPDATE and DELETE of AAM files: where a
// record goes, and which bits of the index change with it.
//
// Order of work: the lock of the change first (the index-update lock in
// record-lock mode, else the share lock), then the data record, then its
// bits.  No record stays half indexed: a WRITE whose index step fails
// clears the bits it set and deletes the record it wrote.
#include <string.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/upper.h"
#include "fhlib.h"
#include "indexed/aam_format.h"
#include "indexed/aam_cache.h"
#include "indexed/aam_hash.h"
#include "indexed/aam_io.h"
#include "text/text_internal.h"

namespace {

constexpr uint8_t kIdxListRole = 0x03;
constexpr uint32_t kWaitForEver = 0xFFFFFFFFu;
// lockFlags: this operation took the index-update lock.
constexpr uint8_t kLockAamTaken = 0x20;

AamBlock *Block(FCB *fcb) { return static_cast<AamBlock *>(fcb->kindBlock); }

void SetCell(int value) {
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = value;
}

const uint8_t *UpperTable() { return pGlobalFhData ? pGlobalFhData->aamUpperTable : nullptr; }

// The common start: the FCB is the one of the last error, with no name.
bool Enter(FCB *fcb) {
  if (!fcb || !TextVerbEnter(fcb)) return false;
  return fcb->connection || (fcb->kindBlock && fcb->fd != 0);
}

FhErrorCode ChangeAllowed(FCB *fcb) {
  if (fcb->modeBits & FH_MODE_READONLY) return FH_I26;
  if (fcb->indexFlags & kIdxListRole) {
    SetCell(38);
    return FH_I23;
  }
  if (TextTransactionRefuses(fcb)) return FH_I27;
  return 0;
}

// The lock of a change.  index: take the index-update lock whatever the
// lock mode (INSERT).  write: a shared FCB under FILEPI refreshes its end
// of file.
FhErrorCode LockForChange(FCB *fcb, bool index, bool write) {
  ClearBits(fcb->lockFlags, kLockAamTaken);
  if (FcbSharedOutsideFilepi(fcb)) {
    if (index || FcbRecordLockMode(fcb)) {
      if (LockAam(fcb, 1) != 0) return FhIOErr();
      SetBits(fcb->lockFlags, kLockAamTaken);
      return 0;
    }
    return static_cast<FhErrorCode>(ShareOpen(fcb, 3));
  }
  if (write && FcbShared(fcb) && FcbInFilepi(fcb)) {
    int rc = UpdateEofForFCB(fcb);
    if (rc) return static_cast<FhErrorCode>(rc);
  }
  return 0;
}

// The end of the operation: the locks go, the share bracket closes.  The
// operation's own failure wins.
FhErrorCode EndOperation(FCB *fcb, FhErrorCode status, bool oneRecord = false) {
  if (fcb->lockFlags & kLockAamTaken) {
    if (fcb->lockMode & kModeSingle)
      (void)UnLockFileRecords(fcb);
    else if (oneRecord)
      (void)UnLockOneFcbRecord(fcb, fcb->targetPos);
    (void)UnLockAam(fcb);
    ClearBits(fcb->lockFlags, kLockAamTaken);
  }
  if (FcbSharedOutsideFilepi(fcb)) {
    FhErrorCode share = ShareCls(fcb, 1);
    if (status == 0) status = share;
  }
  if (status == 0) pGlobalU->errorFcb = nullptr;
  return status;
}

// The bytes of the record in the buffer, bounded by what it can hold: the
// slot read (validBytes), or the record just written, which the write
// leaves behind its offset.
size_t RecordBytes(const FCB *fcb) {
  uint32_t cap = TextBufferCapacity(fcb);
  uint32_t n = fcb->validBytes > fcb->bufferOffset ? fcb->validBytes : fcb->bufferOffset;
  return n < cap ? n : cap;
}

// The select condition on bytes of a record.
bool SelectPasses(const FCB *fcb, const AamBlock *b, const uint8_t *record, size_t bytes) {
  const AamHeader &h = b->header;
  if (h.selectLength == 0) return true;
  const size_t want = h.selectLength > kAamSelectValueSize ? kAamSelectValueSize : h.selectLength;
  size_t at = h.selectColumn;
  if (!FcbFixed(fcb)) {
    // The column is found by walking the record, TABs to the next
    // multiple of 8; the record's end first fails the test.
    uint32_t col = 0;
    size_t i = 0;
    while (col < h.selectColumn) {
      if (i >= bytes || record[i] == fcb->eorByte1) return false;
      col = record[i] == '\t' ? (col | 7) + 1 : col + 1;
      i++;
    }
    at = i;
  }
  bool equal = at <= bytes && bytes - at >= want && memcmp(record + at, h.selectValue, want) == 0;
  return h.selectOperator == kAamSelectNotEqual ? !equal : equal;
}

// The record number of a byte position and its bit in the block.
FhErrorCode PlaceBit(AamBlock *b, int64_t position, uint16_t slot) {
  uint64_t rn;
  if (AamRecordNumber(position, slot, &rn) != 0 || !AamSetCurrentBit(b, rn))
    return TextBadPosition();
  return 0;
}

// The length of the variable record in the buffer: up to its first end-of-
// record byte, else what the FCB says.
uint16_t VariableLength(const FCB *fcb) {
  size_t n = RecordBytes(fcb);
  for (size_t i = 0; i < n; i++)
    if (fcb->recordBuffer[i] == fcb->eorByte1) return static_cast<uint16_t>(i);
  return fcb->recordLength;
}

// A WRITE that could not index its record: the bits it set go (only where
// the record's bit was clear before: a variable-length neighbour may share
// it), then the record.
FhErrorCode AbandonWrite(FCB *fcb, AamBlock *b, FhErrorCode status, bool bitWasClear,
                         int64_t position, uint16_t written) {
  if (bitWasClear) (void)DelKeys(b, kAamBucketNewKeys, kAamBucketNewKeys, 0);
  fcb->targetPos = position;
  if (!FcbFixed(fcb)) {
    uint16_t length = written;
    if ((fcb->indexFlags & kIdxEorAdded) && length >= fcb->eorLength)
      length = static_cast<uint16_t>(length - fcb->eorLength);
    fcb->recordLength = length;
  }
  (void)DelText(fcb);
  ClearBits(fcb->indexFlags, kIdxRecordWritten);
  pGlobalU->errorFcb = fcb;
  return status;
}

bool AccumulatorFull(const AamBlock *b) {
  for (unsigned i = 0; i < kAamSectorSize; i++)
    if (b->accumulator[i] != 0xFF) return false;
  return true;
}

FhErrorCode BasicWrite(FCB *fcb, AamBlock *b, void *list) {
  ClearBits(fcb->stateFlags, kStateIndexPos);
  const bool append = (b->flags & kAamBAppend) != 0;
  const AamHeader &h = b->header;
  if (h.recordLength == 0 || uint32_t{h.recordLength} + fcb->eorLength > UINT16_MAX)
    return FH_I15;
  const uint16_t slot = static_cast<uint16_t>(h.recordLength + fcb->eorLength);
  int64_t target = 0;
  bool bitWasClear = true;

  if (!append) {
    // The lowest record slot whose existence bit is clear.  Blocks known
    // full (from copies this process can prove current) are passed over;
    // a full block costs one read, the block chosen is read with growth.
    const uint64_t known = AamCacheFullBlocks(b);
    for (uint64_t base = known * kAamSectorsPerBlock;; base += kAamSectorsPerBlock) {
      b->blockBase = base;
      uint32_t got = 0;
      int r = AAMReadSec(b, uint64_t{b->headerSectors} + base, b->accumulator, &got);
      if (r == kAamIoError) return AamIoStatus();
      if (r == kAamIoOk && AccumulatorFull(b)) continue;
      FhErrorCode st = AAMReadNextBlock(fcb, b);
      if (st) return st;
      unsigned byte = 0;
      while (byte < kAamSectorSize && b->accumulator[byte] == 0xFF) byte++;
      if (byte == kAamSectorSize) continue;
      AamCacheNoteFullBlocks(b, base / kAamSectorsPerBlock);
      unsigned bit = 0;
      while (b->accumulator[byte] & BitMap[bit]) bit++;
      const uint64_t rn = (base + byte) * 8 + bit;
      if (rn > static_cast<uint64_t>(INT64_MAX) || !TextSlotPos(static_cast<int64_t>(rn), slot, &target))
        return TextBadPosition();
      b->byteIndex = static_cast<uint8_t>(byte);
      b->bitMask = BitMap[bit];
      b->accumulator[byte] |= BitMap[bit];
      break;
    }
  } else {
    fcb->recordLength = h.recordLength;
    fcb->slotSize = slot;
    // Another process may have appended since this FCB last looked.
    if (!FcbExclusive(fcb)) {
      int rc = FollowFileSize(fcb);
      if (rc) return static_cast<FhErrorCode>(rc);
    }
    target = fcb->cachedEof;
  }

  SetBits(fcb->optionFlags, kOptCharPosRef);
  ClearBits(fcb->bufferFlags, kBufPositioned);
  ClearBits(fcb->indexFlags, kIdxRecordWritten | kIdxEorAdded);
  fcb->targetPos = target;
  int rc = Text_UPD_X_Ex(fcb, list, 0, 1);
  if (rc == 0 && (fcb->bufferFlags & kBufDirty)) rc = CHKPEND(fcb);
  if (rc) {
    ClearBits(fcb->bufferFlags, kBufDirty | kBufCurrent);
    pGlobalU->errorFcb = fcb;
    return static_cast<FhErrorCode>(rc);
  }
  const int64_t position = fcb->bufferPos;
  const uint16_t written = fcb->bufferOffset;

  if (append) {
    FhErrorCode st = PlaceBit(b, position, slot);
    if (st == 0) st = AAMReadNextBlock(fcb, b);
    if (st) return AbandonWrite(fcb, b, st, false, position, written);
    bitWasClear = !(b->accumulator[b->byteIndex] & b->bitMask);
    b->accumulator[b->byteIndex] |= b->bitMask;
  }
  if (AAMWriteSecOneByte(b, uint64_t{b->headerSectors} + b->blockBase, b->accumulator) !=
      kAamIoOk)
    return AbandonWrite(fcb, b, AamIoStatus(), bitWasClear, position, written);

  const size_t bytes = written < TextBufferCapacity(fcb) ? written : TextBufferCapacity(fcb);
  if (SelectPasses(fcb, b, fcb->recordBuffer, bytes)) {
    FhErrorCode st = CalcKeys(fcb, b, fcb->recordBuffer, bytes, kAamBucketNewKeys, UpperTable());
    if (st == 0) st = AddKeys(b, kAamBucketNewKeys, kAamBucketNewKeys);
    if (st) return AbandonWrite(fcb, b, st, bitWasClear, position, written);
  }

  UArea *u = pGlobalU;
  u->lastIndexInode = fcb->inodeLow;
  u->lastIndexFcb = fcb;
  u->lastIndexPos = position;
  u->lastIndexSlotSize = written;
  ClearBits(fcb->bufferFlags, kBufIndexPos);
  SetBits(fcb->stateFlags, kStateIndexPos);
  if (!FcbFixed(fcb)) {
    uint16_t length = written;
    if ((fcb->indexFlags & kIdxEorAdded) && length >= fcb->eorLength)
      length = static_cast<uint16_t>(length - fcb->eorLength);
    fcb->recordLength = length;
  }
  return 0;
}

} // namespace

FhErrorCode ChkCur(FCB *fcb, AamBlock *b) {
  if (!(fcb->stateFlags & kStateIndexPos)) return FH_I40;
  if (fcb->bufferPos != b->lastPosition) {
    fcb->bufferPos = fcb->targetPos;
    b->lastPosition = fcb->targetPos;
    FhErrorCode st = PlaceBit(b, fcb->bufferPos, fcb->slotSize);
    if (st) return st;
    int rc = ReadUSector(fcb);
    if (rc) return static_cast<FhErrorCode>(rc);
  }
  // Another verb of this block (an INSERT) may have moved the bit
  // coordinates: they are always those of the current record.
  return PlaceBit(b, fcb->bufferPos, fcb->slotSize);
}

extern "C" {

int FhSelectRecordA(FCB *fcb, AamBlock *block) {
  if (!fcb || !block || !fcb->recordBuffer) return 0;
  return SelectPasses(fcb, block, fcb->recordBuffer, RecordBytes(fcb)) ? 1 : 0;
}

FhErrorCode FhBasicWriteA(FCB *fcb, void *list) {
  if (!fcb || !fcb->kindBlock || !TextBufferUsable(fcb)) return FH_I05;
  return BasicWrite(fcb, Block(fcb), list);
}

FhErrorCode FhWriteA(FCB *fcb, void *list) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.WriteA(fcb, list);
  AamCacheScope cache(fcb);
  st = LockForChange(fcb, false, true);
  if (st) return EndOperation(fcb, st);
  st = FhBasicWriteA(fcb, list);
  return EndOperation(fcb, st);
}

FhErrorCode FhBasicInsertA(FCB *fcb, uint8_t select) {
  if (!fcb || !fcb->kindBlock || !TextBufferUsable(fcb)) return FH_I05;
  AamBlock *b = Block(fcb);
  UArea *u = pGlobalU;
  const uint16_t noted = u->lastIndexSlotSize;
  if (FcbFixed(fcb) && noted != fcb->slotSize) {
    SetCell(103);
    return FH_I47;
  }
  if (noted == 0 || noted > TextBufferCapacity(fcb)) {
    SetCell(104);
    return FH_I47;
  }
  const int64_t position = u->lastIndexPos;
  if (position < 0 || !TextSpanFits(position, noted)) return TextBadPosition();
  if (u->lastIndexInode != fcb->inodeLow) return FH_I39;
  FhErrorCode st = PlaceBit(b, position, fcb->slotSize);
  if (st) return st;

  // The noting FCB is used only while it is still open on this data file:
  // a freed FCB's pointer may dangle.
  FCB *source = u->lastIndexFcb;
  if (source && !FileTableHoldsOpenOn(source, fcb)) source = nullptr;
  const uint8_t *record;
  size_t bytes;
  if (!source || source->bufferPos != position || !source->recordBuffer) {
    int rc = CHKPEND(fcb);
    if (rc) return static_cast<FhErrorCode>(rc);
    const bool lockIt =
        source && FcbRecordLockMode(source) && !CheckFileRecords(source, position);
    if (lockIt && LockOneRecord(fcb, position, 1, 1, kWaitForEver) != 0) return FH_U33;
    ClearBits(fcb->bufferFlags, kBufCurrent);
    fcb->bufferPos = position;
    rc = ReadUSector(fcb);
    if (lockIt) (void)UnLockOneRecord(fcb, position, 1);
    if (rc) return static_cast<FhErrorCode>(rc);
    record = fcb->recordBuffer;
    bytes = RecordBytes(fcb);
  } else {
    record = source->recordBuffer;
    bytes = RecordBytes(source);
  }
  if (bytes > noted) bytes = noted;
  bool deleted = true;
  for (size_t i = 0; i < bytes && deleted; i++) deleted = record[i] == 0;
  if (deleted) return FH_I53;

  st = AAMReadNextBlock(fcb, b);
  if (st) return st;
  b->accumulator[b->byteIndex] |= b->bitMask;
  if (AAMWriteSecOneByte(b, uint64_t{b->headerSectors} + b->blockBase, b->accumulator) !=
      kAamIoOk)
    return AamIoStatus();
  if (select && !SelectPasses(fcb, b, record, bytes)) return 0;
  // Hashed with this index's settings: the noting FCB may be another
  // index's, with another record format.
  st = CalcKeys(fcb, b, record, bytes, kAamBucketNewKeys, UpperTable());
  if (st == 0) st = AddKeys(b, kAamBucketNewKeys, kAamBucketNewKeys);
  return st;
}

FhErrorCode FhInsertA(FCB *fcb) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.InsertA(fcb);
  AamCacheScope cache(fcb);
  UArea *u = pGlobalU;
  FCB *last = u->lastIndexFcb;
  const bool ours = last && FileTableHoldsOpenOn(last, fcb) && u->lastIndexInode == fcb->inodeLow;
  if (!ours) return (last || u->lastIndexInode) ? FH_I39 : FH_I38;

  const uint16_t recordLength = fcb->recordLength, bufferOffset = fcb->bufferOffset;
  const int64_t recordPos = fcb->recordPos, charPos = fcb->charPos, bufferPos = fcb->bufferPos;
  st = LockForChange(fcb, true, false);
  if (st) return EndOperation(fcb, st);
  st = FhBasicInsertA(fcb, 0);
  // The reload of the FCB's own record must not wipe the failure's detail.
  GlobalFhData *g = pGlobalFhData;
  const int cell = g->errorCell ? *g->errorCell : 0;
  fcb->recordLength = recordLength;
  fcb->bufferOffset = bufferOffset;
  fcb->recordPos = recordPos;
  fcb->charPos = charPos;
  fcb->bufferPos = bufferPos;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  if (ReadUSector(fcb) == 0) SetBits(fcb->bufferFlags, kBufCurrent);
  fcb->bufferOffset = bufferOffset;
  if (st && g->errorCell) *g->errorCell = cell;
  return EndOperation(fcb, st);
}

FhErrorCode FhUpdateA(FCB *fcb, void *list) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.UpdateA(fcb, list);
  AamCacheScope cache(fcb);
  if (!TextBufferUsable(fcb)) return FH_I05;
  AamBlock *b = Block(fcb);
  st = ChkCur(fcb, b);
  if (st) return st;
  st = LockForChange(fcb, false, false);
  if (st) return EndOperation(fcb, st);

  st = CalcKeys(fcb, b, fcb->recordBuffer, RecordBytes(fcb), kAamBucketOldKeys, UpperTable());
  if (st) return EndOperation(fcb, st);
  fcb->charPos = fcb->bufferPos;
  fcb->targetPos = fcb->bufferPos;
  SetBits(fcb->indexFlags, kIdxUpdateKeeps);
  ClearBits(fcb->bufferFlags, kBufPositioned);
  int rc = Text_UPD_X_Ex(fcb, list, 1, 1);
  if (rc == 0 && (fcb->bufferFlags & kBufDirty)) rc = CHKPEND(fcb);
  ClearBits(fcb->indexFlags, kIdxUpdateKeeps);
  if (rc) {
    ClearBits(fcb->bufferFlags, kBufDirty | kBufCurrent);
    (void)ReadUSectorWithMode(fcb, 0);
    return EndOperation(fcb, static_cast<FhErrorCode>(rc));
  }
  st = CalcKeys(fcb, b, fcb->recordBuffer, RecordBytes(fcb), kAamBucketNewKeys, UpperTable());
  // Buckets only the new keys hit gain the bit.
  if (st == 0) st = AddKeys(b, kAamBucketNewKeys | kAamBucketOldKeys, kAamBucketNewKeys);
  // Buckets only the old keys hit lose it; not for variable-length
  // records, whose bit the neighbours in the same slot range share.
  if (st == 0 && FcbFixed(fcb))
    st = DelKeys(b, kAamBucketNewKeys | kAamBucketOldKeys, kAamBucketOldKeys, 1);
  return EndOperation(fcb, st);
}

FhErrorCode FhDeleteA(FCB *fcb, uint8_t mode) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.DeleteA(fcb, mode);
  AamCacheScope cache(fcb);
  if (!TextBufferUsable(fcb)) return FH_I05;
  AamBlock *b = Block(fcb);
  st = ChkCur(fcb, b);
  if (st) return st;
  st = LockForChange(fcb, false, false);
  if (st) return EndOperation(fcb, st, true);

  // A variable-length record shares its bit with its neighbours: its bits
  // stay.
  if (!(b->header.flags & kAamHVariable)) {
    st = CalcKeys(fcb, b, fcb->recordBuffer, RecordBytes(fcb), kAamBucketOldKeys, UpperTable());
    if (st == 0) st = DelKeys(b, kAamBucketOldKeys, kAamBucketOldKeys, 0);
  }
  if (st == 0 && mode == FH_AAM_DELETE_RECORD) {
    fcb->targetPos = fcb->bufferPos;
    if (!FcbFixed(fcb)) fcb->recordLength = VariableLength(fcb);
    st = static_cast<FhErrorCode>(DelText(fcb));
  }
  SetBits(fcb->bufferFlags, kBufIndexPos);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  return EndOperation(fcb, st, true);
}

} // extern "C"
