// text_position.cpp - the text verbs that move or cut instead of moving
// records: WEOF, POSITEOF, FPOSIT, REPOSIT, SETBUF and FLUSH, on the slot
// buffer and positions that reading and writing share.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/errors.h"
#include "core/sys.h"
#include "text/text_internal.h"
#include "core/trans.h"
#include "core/upper.h"

namespace {

// The positioning verbs join a running transaction rather than refuse it.
bool JoinTransaction(FCB *fcb) {
  if (!TextTransactionRefuses(fcb)) return true;
  return FhTransAddFcb(fcb) == 0;
}

FhErrorCode Finish(FhErrorCode rc) {
  if (rc == 0) pGlobalU->errorFcb = nullptr;
  return rc;
}

// The tail lock of WEOF: from the cut up to the 2 GiB mark of the low word
// of the lock space (a window of 2 GiB beyond it), kept inside the share
// range's length when that is small, and never into the lock bytes.
int64_t TailLockLength(const FCB *fcb, int64_t cut) {
  uint64_t start = static_cast<uint64_t>(cut | fcb->recordLockBase);
  int64_t len = 0x7FFFFFFFLL - static_cast<int64_t>(static_cast<uint32_t>(start));
  if (len <= 0) len = 0x7FFFFFFFLL;
  int64_t share = fcb->fileLockLength;
  if (share >= 0 && share < (1LL << 32) && share < len) len &= (share | 15);
  if (start < static_cast<uint64_t>(kTextPosLimit) &&
      len > kTextPosLimit - static_cast<int64_t>(start))
    len = kTextPosLimit - static_cast<int64_t>(start);
  return len > 0 ? len : 1;
}

// Cuts the file under the tail lock, which keeps other processes from
// writing records beyond the cut meanwhile.
int CutFile(FCB *fcb, int64_t cut) {
  bool lock = !FcbInFilepi(fcb);
  int64_t len = TailLockLength(fcb, cut);
  if (lock && LockRecord_Nowait(fcb, cut, len) != 0) {
    int e = errno;
    if (e == EINVAL) {
      lock = false; // a file system without locks
    } else if (!SysLockBusy(e)) {
      // ENOLCK and the rest would not clear by waiting.
      return FhSystemError();
    } else {
      if (FcbRecordLockMode(fcb)) UnLockRecordsAfterPos(fcb, cut);
      while (LockRecord_Nowait(fcb, cut, len) != 0) {
        if (!SysLockBusy(errno)) return FhSystemError();
        usleep(100);
      }
    }
  }
  // A cut never lengthens the file: when the cached end lies beyond the
  // real one (another process cut the file shorter, or a cut beyond the
  // end only moved the cached end) nothing lies beyond the cut.
  struct stat st;
  int rc = 0;
  if (SysFstat(fcb->fd, &st) != 0)
    rc = FhSystemError();
  else if (st.st_size > cut)
    rc = ShortenFile(fcb, cut);
  int e = errno;
  // Around the record locks that this process's FCBs of the file hold.
  if (lock) (void)FileTableUnlock(fcb, fcb->recordLockBase | cut, len, 1);
  if (rc) {
    FhSetErrorNumber(e);
    return rc;
  }
  // The records beyond the cut are gone, and so are the locks on them.
  if (FcbRecordLockMode(fcb)) UnLockRecordsAfterPos(fcb, cut);
  fcb->cachedEof = cut;
  fcb->charPos = cut;
  fcb->bufferFlags &= static_cast<uint8_t>(
      ~(kBufCurrent | kBufXml | kBufEof | kBufEor | kBufDirty | kBufNew | kBufIndexPos));
  fcb->stateFlags &= static_cast<uint8_t>(~kStateIndexPos);
  return 0;
}

// The real file size into cachedEof; I00 when it cannot be read.
int RefreshEof(FCB *fcb) {
  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0) {
    FhSetErrorNumber(errno);
    return FH_I00;
  }
  fcb->cachedEof = size;
  return 0;
}

} // namespace

int ShortenFile(FCB *fcb, int64_t size) {
  if (!fcb || fcb->fd <= 0) return FH_I05;
  if (SysFtruncate(fcb->fd, size) != 0) return FhSystemError();
  return 0;
}

int PositEOF(FCB *fcb) {
  if (!TextBufferUsable(fcb)) return TextBadPosition();
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0) {
    FhSetErrorNumber(errno);
    return FH_I80;
  }
  if (!TextSpanFits(size, 0)) return TextBadPosition();
  fcb->charPos = fcb->cachedEof = size;
  int64_t rest = size % fcb->slotSize;
  fcb->bufferPos = size - rest;
  fcb->bufferOffset = fcb->validBytes = static_cast<uint16_t>(rest);
  rc = ReadUSector(fcb);
  if (rc) return rc;
  fcb->bufferFlags |= kBufCurrent | kBufEof | kBufEor;
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufPositioned);
  fcb->stateFlags &= static_cast<uint8_t>(~(kStatePrepUntouched | kStateUntouched));
  fcb->recordPos = fcb->charPos;
  return 0;
}

extern "C" {

FhErrorCode FhWeofD(FCB *fcb, int64_t recordNumber) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (TextTransactionRefuses(fcb)) return FH_I27;
  if (fcb->connection) {
    uint64_t rn = static_cast<uint64_t>(recordNumber);
    return gFhUpper.remote.WeofD(fcb, static_cast<uint32_t>(rn), static_cast<uint32_t>(rn >> 32));
  }
  if (fcb->modeBits & FH_MODE_READONLY) return FH_I26;
  if (!TextBufferUsable(fcb)) return FH_I05;

  fcb->bufferFlags &= static_cast<uint8_t>(~kBufPositioned);
  fcb->stateFlags &= static_cast<uint8_t>(~(kStatePrepUntouched | kStateUntouched));
  fcb->lastRecordPos = -1;
  int rc = 0;
  if (FcbSharedOutsideFilepi(fcb)) rc = ShareOpen(fcb, 0);

  int64_t cut = 0;
  if (rc == 0) {
    if (recordNumber < FH_RN_PREVIOUS) {
      rc = TextBadPosition();
    } else if (recordNumber < 0) {
      cut = fcb->charPos;
      if (!TextSpanFits(cut, 0)) {
        rc = TextBadPosition();
      } else if (fcb->bufferFlags & kBufDirty) {
        // Only what lies before the cut is worth writing.
        if (fcb->validBytes > fcb->bufferOffset) fcb->validBytes = fcb->bufferOffset;
        rc = BufferWrite(fcb, fcb->bufferOffset);
      }
    } else {
      rc = CHKPEND(fcb);
      if (rc == 0 && !TextSlotPos(recordNumber, fcb->slotSize, &cut)) rc = TextBadPosition();
      if (rc == 0) {
        fcb->targetPos = fcb->bufferPos = cut;
        fcb->bufferOffset = 0;
      }
    }
  }
  if (rc == 0) {
    fcb->validBytes = fcb->bufferOffset;
    if (cut < fcb->cachedEof) {
      rc = CutFile(fcb, cut);
    } else {
      fcb->cachedEof = cut;
      fcb->charPos = cut;
      fcb->bufferFlags &= static_cast<uint8_t>(~kBufDirty);
    }
    // The next record starts at the new end, not at the record the FCB
    // was on before: its start is what UPDATE and DELETE work on.
    if (rc == 0) fcb->optionFlags |= kOptCharPosRef;
  }
  return TextWriteVerbEnd(fcb, rc, false);
}

FhErrorCode FhPositEofD(FCB *fcb) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) return gFhUpper.remote.PositEofD(fcb);
  if (!TextBufferUsable(fcb)) return FH_I05;
  bool bracket = FcbSharedOutsideFilepi(fcb);
  if (bracket) {
    int rc = ShareOpen(fcb, 3);
    if (rc) {
      ShareCls(fcb, 0);
      return static_cast<FhErrorCode>(rc);
    }
  }
  // The verb reports only the share release; the position is what it is.
  (void)PositEOF(fcb);
  return Finish(bracket ? ShareCls(fcb, 0) : 0);
}

FhErrorCode FhFpositD(FCB *fcb, uint32_t value, int mode, int64_t *position,
                      int64_t *offset) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection)
    return gFhUpper.remote.FpositD(fcb, value, static_cast<uint32_t>(mode), position, offset);
  if (!fcb->slotSize) return TextBadPosition();
  int64_t p = mode == 0 ? fcb->charPos : fcb->recordPos;
  int64_t slot = fcb->slotSize;
  if (offset) {
    if (position) *position = p / slot;
    *offset = p % slot + 1;
  } else if (position) {
    *position = (mode == 2 && FcbFixed(fcb)) ? p / slot : p;
  }
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufPositioned);
  fcb->stateFlags &= static_cast<uint8_t>(~(kStatePrepUntouched | kStateUntouched));
  return Finish(0);
}

FhErrorCode FhRepositD(FCB *fcb, int64_t position, int mode) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) {
    uint64_t p = static_cast<uint64_t>(position);
    return gFhUpper.remote.RepositD(fcb, static_cast<uint32_t>(p), static_cast<uint32_t>(p >> 32),
                         static_cast<uint32_t>(mode));
  }
  if (!TextBufferUsable(fcb)) return FH_I05;
  UArea *u = pGlobalU;
  const int64_t slotSize = fcb->slotSize;

  int64_t pos = position;
  if (mode == 2 && FcbFixed(fcb)) {
    if (!TextSlotPos(position, fcb->slotSize, &pos)) return TextBadPosition();
  } else if (pos < 0) {
    return TextBadPosition();
  }
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufPositioned);
  fcb->stateFlags &= static_cast<uint8_t>(~kStatePrepUntouched);

  // The end of file as the buffer and the file know it.  Another process
  // may have grown or cut a file not opened exclusive since this FCB last
  // looked: OVER, the beyond flag and the record found depend on the real
  // end.
  int rc = 0;
  bool dirty = (fcb->bufferFlags & kBufDirty) != 0;
  if (fcb->charPos > fcb->cachedEof && dirty) {
    fcb->cachedEof = fcb->charPos;
  } else if (!dirty || BufferMayBeStale(fcb)) {
    rc = RefreshEof(fcb);
  }

  if (rc == 0) {
    // A position in the upper half of the 32-bit range beyond the end of
    // file is a "far" position of a 32-bit caller: just past the end.
    if ((static_cast<uint64_t>(pos) >> 32) == 0 && (pos & 0x80000000LL) && pos > fcb->cachedEof)
      pos = fcb->cachedEof + 1;
    int64_t slot = pos - pos % slotSize;
    if (!TextSpanFits(slot, fcb->slotSize)) {
      rc = TextBadPosition();
    } else {
      fcb->targetPos = slot;
      // The slot is read unless the buffer holds it for certain.
      if (slot != fcb->bufferPos || !(fcb->bufferFlags & kBufCurrent) || BufferMayBeStale(fcb) ||
          (fcb->stateFlags & kStateUntouched)) {
        rc = CHKPEND(fcb);
        if (rc == 0) {
          fcb->bufferPos = slot;
          rc = BufferReadWithOverUnchanged(fcb);
        }
        if (rc == 0) fcb->bufferFlags |= kBufCurrent;
      }
    }
  }

  if (rc == 0) {
    if (FcbRecordLockMode(fcb)) {
      rc = CHKPEND(fcb);
      if (rc == 0) {
        fcb->charPos = pos;
        fcb->bufferOffset = static_cast<uint16_t>(pos % slotSize);
        int found = IOREADP(fcb, 0);
        if (IsStatus(found)) rc = found;
        fcb->recordPos = found == 1 ? fcb->charPos : 0;
        if (rc == 0 && fcb->bufferPos != fcb->targetPos) {
          fcb->bufferPos = fcb->targetPos;
          rc = BufferReadWithOverUnchanged(fcb);
        }
      }
    } else if (pos <= fcb->cachedEof) {
      fcb->recordPos = pos;
    }
  }

  if (rc == 0) {
    fcb->lastRecordPos = fcb->recordPos;
    fcb->optionFlags &= static_cast<uint8_t>(~kOptCharPosRef);
    fcb->stateFlags &= static_cast<uint8_t>(~kStateUntouched);
    fcb->bufferFlags &= static_cast<uint8_t>(~(kBufNew | kBufXml | kBufEof | kBufEor));
    u->overFlag = pos == fcb->cachedEof;
    u->beyondFlag = pos > fcb->cachedEof;
    fcb->charPos = pos;
    fcb->bufferOffset = static_cast<uint16_t>(pos % slotSize);
  }

  FhErrorCode share = FcbSharedOutsideFilepi(fcb) ? ShareCls(fcb, 0) : 0;
  if (rc) return static_cast<FhErrorCode>(rc);
  return Finish(share);
}

FhErrorCode FhSetbufD(FCB *fcb, uint16_t slotSize, uint8_t *buffer) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (fcb->connection) return Finish(0);
  bool text = (fcb->stateFlags & FH_KIND_MASK) == FH_KIND_TEXT;
  if (!buffer || slotSize == 0 || (!text && slotSize <= fcb->eorLength)) return TextBadPosition();
  // What the old buffer still owes the file goes out before it is left.
  int rc = CHKPEND(fcb);
  if (rc) return static_cast<FhErrorCode>(rc);
  fcb->slotSize = slotSize;
  fcb->recordLength = text ? slotSize : static_cast<uint16_t>(slotSize - fcb->eorLength);
  fcb->recordBuffer = buffer;
  // The caller's bytes are no file data until a verb reads a slot into them.
  fcb->validBytes = 0;
  fcb->firstDirty = 0xFFFF;
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
  return Finish(0);
}

FhErrorCode FhFlushD(FCB *fcb) {
  if (!TextVerbEnter(fcb)) return FH_I05;
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (fcb->modeBits & FH_MODE_READONLY) return Finish(0);
  if (FcbShared(fcb) && !(fcb->modeBits & FH_MODE_LOCKCHECK)) return Finish(0);
  if (fcb->connection) return Finish(gFhUpper.remote.FlushD(fcb));
  int rc = 0;
  if (FcbExclusive(fcb) && TextBufferUsable(fcb)) rc = CHKPEND(fcb);
  return Finish(static_cast<FhErrorCode>(rc));
}

} // extern "C"
