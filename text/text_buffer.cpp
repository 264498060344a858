// text_buffer.cpp - the slot buffer of a text or data file: reading one slot
// into it and writing its changed part back.  Reads and writes of records
// both go through here, so the buffer's positions and the cached end of
// file stay in one place.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/sys.h"
#include "core/trans.h"
#include "core/upper.h"
#include "text/text_internal.h"

namespace {

// The share bracket of the core writes a dirty record buffer through the
// table of the upper floors; this floor fills its slot when it is loaded.
int WriteRecordBuffer(FCB *fcb) { return BufferWrite(fcb, 0); }
[[maybe_unused]] const bool kTextFloorRegistered = [] {
  gFhUpper.text.WriteRecordBuffer = WriteRecordBuffer;
  return true;
}();


// The file size through the transaction-aware seek; -1 on failure.
int64_t FileSize(FCB *fcb) { return TransLseek(fcb->fd, 0, SEEK_END); }

// The same, without the seek where the read-ahead bookkeeping proves the
// size unchanged since it was last asked for or written.
int64_t CurrentFileSize(FCB *fcb) {
  int64_t size;
  if (TextKnownSize(fcb, &size)) return size;
  size = FileSize(fcb);
  if (size >= 0) TextNoteSize(fcb, size);
  return size;
}

// After a write failed with the file position at `reached`: when the file
// ends there, everything from `from` on (the record, and the blanks put in
// front of it) was written by this verb alone, and it goes again, so that
// the file keeps its old bytes and no part of a record stays behind a
// failure.  A file that ends elsewhere was written beyond by another
// process, or the write lay inside the file, and stays as it is: bytes
// overwritten inside the file cannot be put back without a copy of them,
// which would cost a read per write, and only a device error can stop such
// a write (its blocks exist, so the disk cannot be full for it).  Either
// way cachedEof follows the real end, since the buffer's records did not
// get there.  The error number of the failed write stands.
void AfterFailedWrite(FCB *fcb, int64_t from, int64_t reached) {
  int saved = errno;
  int64_t size = FileSize(fcb);
  if (size >= 0 && size == reached && reached > from && SysFtruncate(fcb->fd, from) == 0)
    size = from;
  if (size >= 0) fcb->cachedEof = size;
  FhSetErrorNumber(saved);
}

// Writes count bytes at `at`, taking up short writes; from (at or before
// it) is where this verb's writing began.  0,
// or the status of the call that failed (ENOSPC when the system took
// nothing and gave no error: the disk is full).
int WriteAll(FCB *fcb, int64_t from, int64_t at, const void *data, uint32_t count) {
  if (count == 0) return 0;
  uint64_t stamp = SysChangeStamp();
  uint32_t done = SysWriteAllAt(TransWriteAt, fcb->fd, data, count, at);
  if (done == count) {
    TextReadAheadWrote(fcb->fd, at, data, count, stamp);
    return 0;
  }
  FhSetErrorNumber(errno ? errno : ENOSPC);
  FhErrorCode rc = FhIOErr();
  AfterFailedWrite(fcb, from, at + done);
  return rc;
}

// Fills [from, to) of a text file with blanks, 1024 bytes at a time.
int FillGap(FCB *fcb, int64_t from, int64_t to) {
  static const uint32_t kChunk = 1024;
  uint8_t blanks[kChunk];
  memset(blanks, ' ', sizeof blanks);
  for (int64_t at = from; at < to;) {
    int64_t left = to - at;
    uint32_t chunk = left < kChunk ? static_cast<uint32_t>(left) : kChunk;
    int rc = WriteAll(fcb, from, at, blanks, chunk);
    if (rc) return rc;
    at += chunk;
  }
  return 0;
}

// After a failed buffer write the buffer holds what the file does not: the
// next verb reads the slot again rather than deliver records that never
// got there.  A stream that stood behind them, beyond the file's end, goes
// back to that end, so that the next record in sequence takes their place
// instead of leaving a gap of blanks in front of itself.
void StreamAfterFailedWrite(FCB *fcb) {
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
  int64_t end = fcb->cachedEof;
  if (fcb->charPos <= end || fcb->slotSize == 0) return;
  fcb->charPos = end;
  if (fcb->recordPos > end) fcb->recordPos = end;
  fcb->bufferPos = end - end % fcb->slotSize;
  fcb->bufferOffset = static_cast<uint16_t>(end - fcb->bufferPos);
}

} // namespace

FhErrorCode TextBadPosition() {
  FhSetErrorNumber(0);
  return FH_I80;
}

bool TextVerbEnter(FCB *fcb) {
  UArea *u = pGlobalU;
  if (!u || !pGlobalFhData) return false;
  u->errorFcb = fcb;
  u->errorFileName[0] = 0;
  return true;
}

bool TextSlotPos(int64_t recordNumber, uint16_t slotSize, int64_t *pos) {
  int64_t p;
  if (recordNumber < 0 || __builtin_mul_overflow(recordNumber, int64_t{slotSize}, &p))
    return false;
  if (!TextSpanFits(p, slotSize)) return false;
  *pos = p;
  return true;
}

int ReadUSectorWithMode(FCB *fcb, uint8_t over) {
  fcb->firstDirty = 0xFFFF;
  if (fcb->slotSize == 0 || !TextSpanFits(fcb->bufferPos, fcb->slotSize)) {
    return TextBadPosition();
  }
  if (fcb->bufferPos >= fcb->cachedEof) {
    int64_t size = CurrentFileSize(fcb);
    if (size < 0) return FhSystemError();
    fcb->cachedEof = size;
  }
  // A slot larger than the buffer is read as far as the buffer goes.
  int result = 0;
  uint32_t count = fcb->slotSize;
  uint32_t capacity = TextBufferCapacity(fcb);
  if (count > capacity) {
    count = capacity;
    result = FH_I47;
  }
  int32_t n = count ? TextReadAt(fcb, fcb->recordBuffer, count, fcb->bufferPos) : 0;
  if (n < 0) return FhSystemError();
  if (n == 0 && count != 0 && fcb->bufferPos < fcb->cachedEof) {
    // The file ends before the cached end: it was cut (by another process,
    // or through another FCB).  That is the end of file, not an error.
    int64_t size = FileSize(fcb);
    if (size < 0) return FhSystemError();
    fcb->cachedEof = size;
  }
  if (n == 0) {
    if (over && pGlobalU) pGlobalU->overFlag = 1;
    fcb->bufferFlags |= kBufEor | kBufEof;
  }
  fcb->validBytes = static_cast<uint16_t>(n);
  FhSetErrorNumber(result == FH_I47 ? 100 : 0);
  return result;
}

int FollowFileSize(FCB *fcb) {
  int64_t size = FileSize(fcb);
  if (size < 0) return FhSystemError();
  if (size != fcb->cachedEof) {
    // Marks of the old end (a verb that stood there) no longer hold.
    fcb->bufferFlags &= static_cast<uint8_t>(~(kBufEof | kBufEor));
    fcb->cachedEof = size;
  }
  return 0;
}

int ReadUSector(FCB *fcb) { return ReadUSectorWithMode(fcb, 1); }

int BufferRead(FCB *fcb) {
  fcb->bufferOffset = 0;
  return ReadUSectorWithMode(fcb, 1);
}

int BufferReadWithOverUnchanged(FCB *fcb) {
  fcb->bufferOffset = 0;
  return ReadUSectorWithMode(fcb, 0);
}

int WriteUSector(FCB *fcb) {
  uint32_t start = 0;
  if (fcb->firstDirty != 0xFFFF && fcb->firstDirty < fcb->validBytes) start = fcb->firstDirty;
  fcb->firstDirty = 0xFFFF;

  bool inside = pGlobalU && pGlobalU->eorInsideLength;
  bool wholeSlot = inside ? (FcbFixed(fcb) && fcb->kindBlock) : FcbFixed(fcb);
  uint32_t end = wholeSlot ? fcb->slotSize : fcb->validBytes;
  // Never more than the buffer holds.
  uint32_t capacity = TextBufferCapacity(fcb);
  if (end > capacity) end = capacity;
  uint32_t length = end > start ? end - start : 0;

  if (!TextSpanFits(fcb->bufferPos, start + length)) {
    return TextBadPosition();
  }
  int64_t at = fcb->bufferPos + start;
  int64_t from = at;
  if (at > fcb->cachedEof) {
    int64_t size = CurrentFileSize(fcb);
    if (size < 0) return FhSystemError();
    if (!fcb->kindBlock) {
      // A text file never gets a hole: the gap up to the record is blanks.
      if (size < at) {
        int rc = FillGap(fcb, size, at);
        if (rc) return rc;
        from = size;
      }
    } else {
      fcb->cachedEof = size;
    }
  }
  fcb->validBytes = 0;
  int rc = WriteAll(fcb, from, at, fcb->recordBuffer + start, length);
  if (rc == 0 && at + length > fcb->cachedEof) fcb->cachedEof = at + length;
  return rc;
}

int BufferWrite(FCB *fcb, uint16_t newOffset) {
  int rc = WriteUSector(fcb);
  fcb->bufferOffset = newOffset;
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufDirty);
  if (rc) StreamAfterFailedWrite(fcb);
  return rc;
}

int CHKPEND(FCB *fcb) {
  if (!(fcb->bufferFlags & kBufDirty)) return 0;
  return BufferWrite(fcb, fcb->bufferOffset);
}

extern "C" {

int FhBufferRead(FCB *fcb) {
  if (!FcbIsOpen(fcb)) return FH_I05;
  return BufferRead(fcb);
}

int FhCHKPEND(FCB *fcb) {
  if (!FcbIsOpen(fcb)) return FH_I05;
  return CHKPEND(fcb);
}

} // extern "C"
