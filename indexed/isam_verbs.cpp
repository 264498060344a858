// isam_verbs.cpp - the record verbs of ISAM files: READ by key or in file
// order, READKS and READKP in key order, the current key, the key count,
// WRITE, INSERT, UPDATE and DELETE.  Each joins the B-tree engine to the
// text data file the FCB holds, under the index-update lock, the share
// lock and the record locks.
//
// Order of work on a change: the index-update lock (exclusive) or the
// share lock first, the index and the data after it, and the control
// sectors flushed before either lock goes.  A key never points at a record
// that was not written: a WRITE that inserts its key first removes it again
// when the record cannot be written, and one that writes the record first
// removes the record when its key is refused.
#include <string.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/trans.h"
#include "core/upper.h"
#include "fhlib.h"
#include "indexed/index_read.h"
#include "indexed/isam_info.h"
#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "indexed/isam_search.h"
#include "indexed/isam_space.h"
#include "indexed/isam_undo.h"
#include "indexed/isam_update.h"
#include "indexed/file_list_sync.h"
#include "text/text_internal.h"

namespace {

// The FCB's role in a file list (0: none).
constexpr uint8_t kIdxListRole = 0x03;

IsiFD *Isi(FCB *fcb) { return static_cast<IsiFD *>(fcb->kindBlock); }

constexpr uint32_t kWaitForEver = 0xFFFFFFFFu; // LockOneRecord's time-out without end

bool NumberForm(const IsiFD *fd) { return (fd->stateB & kIsiBNumberForm) != 0; }
bool AppendFile(const IsiFD *fd) { return (fd->stateB & kIsiBAppend) != 0; }

void SetCell(int value) {
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = value;
}

// Set by each verb entry: a verb that calls another tells by it whether
// the inner one met an engine failure (and then adds its own entry).
bool gVerbLogged;

// The verb's own entry ends what the log holds of this failure: the log is
// closed behind it, and the next failure opens it again.
void LogVerb(const IsiFD *fd, const char *verb) {
  IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.1.)\r\n", verb);
  IsiLogEnd();
  gVerbLogged = true;
}

// The common start of every verb: the FCB is the one of the last error
// with no failing name yet; false for a null FCB or one without its index.
bool Enter(FCB *fcb) {
  if (!fcb || !TextVerbEnter(fcb)) return false;
  return fcb->connection || (fcb->kindBlock && fcb->fd != 0);
}

// A read's FCB joins a running transaction it is neither in nor kept out
// of: false when it cannot.
bool JoinTransaction(FCB *fcb) {
  return !(pGlobalFhData->saveLevel && !(fcb->recordState & (kRecInTrans | kRecOutsideTrans)) &&
           FhTransAddFcb(fcb) != 0);
}

// The checks every change makes before it touches the file.
FhErrorCode ChangeAllowed(FCB *fcb) {
  if (fcb->modeBits & FH_MODE_READONLY) return FH_I26;
  if (fcb->indexFlags & kIdxListRole) {
    SetCell(38);
    return FH_I23;
  }
  if (TextTransactionRefuses(fcb)) return FH_I27;
  return 0;
}

// OVER: the read list learns of it when the host clears on OVER.
void SetOver(FCB *fcb, void *list, bool read) {
  pGlobalU->overFlag = 1;
  FhLockedNoticeFn notice = pGlobalFhData->LockedNoticeFnc;
  if (read && pGlobalU->readClearFlag && notice) notice(fcb, list);
}

// The verb's status of an engine result: -1 is OVER and success.
FhErrorCode EngineStatus(FCB *fcb, IsiFD *fd, int r, void *list, bool read, const char *verb) {
  if (r == kIsiOk) return 0;
  if (r == kIsiNotFound) {
    SetOver(fcb, list, read);
    return 0;
  }
  LogVerb(fd, verb);
  return IsiStatus(r);
}

// The data slot a key entry designates: its record length must be one a
// record of this file can have (the slot itself for fixed records).
FhErrorCode SlotOfEntry(FCB *fcb, IsiFD *fd, int64_t *position, uint16_t *slot) {
  uint16_t length = fd->Prev.cRecordLength;
  bool fixed = FcbFixed(fcb);
  if (length == 0 || length > fd->cbTxtOpSize || (fixed && length != fd->cbTxtOpSize)) {
    IsiSetExtError("RECLEN:%04Xh DRN:%08Xh", length, fd->Prev.qDataRecordNo);
    return FH_I58;
  }
  uint64_t drn = fd->Prev.qDataRecordNo;
  int64_t pos = static_cast<int64_t>(NumberForm(fd) ? drn * length : drn);
  if (!TextSpanFits(pos, length)) return TextBadPosition();
  *position = pos;
  *slot = length;
  return 0;
}

// The FCB's slot follows the record's.  A dirty buffer goes out first and a
// buffer of another slot size is no longer the record's.
int UseSlot(FCB *fcb, uint16_t slot) {
  if (fcb->slotSize == slot) return 0;
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  fcb->bufferFlags &= static_cast<uint8_t>(~kBufCurrent);
  fcb->slotSize = slot;
  return 0;
}

void SetLastRecord(FCB *fcb, int64_t position, uint16_t length) {
  UArea *u = pGlobalU;
  u->lastIndexInode = fcb->inodeLow;
  u->lastIndexFcb = fcb;
  u->lastIndexPos = position;
  u->lastIndexSlotSize = length;
}

// The lock set-up of the reads, and what a read no longer is.
FhErrorCode ReadLockSetup(FCB *fcb, uint8_t lockFlag) {
  FhErrorCode st = IndexReadLockSetup(fcb, lockFlag);
  if (st) return st;
  ClearBits(fcb->fileFlags, kFileSeqStarted);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  SetPrimarySync(fcb);
  return 0;
}

// The index-update lock of a read: every open but an exclusive one, since
// a walk without it can meet a split half done.  0 or a status.
FhErrorCode LockIndexForRead(FCB *fcb) {
  if (FcbExclusive(fcb) || FcbInFilepi(fcb)) return 0;
  return LockIsi(fcb, 0) == 0 ? 0 : FhIOErr();
}

// Reads the data record of the working entry, locked as set up.  The
// index-update lock stays held until the record is read: released before,
// another process could delete the record and reuse its slot in between,
// and the read would deliver another record under this key.
int ReadEntryRecord(FCB *fcb, IsiFD *fd, void *list) {
  int64_t position;
  uint16_t slot;
  FhErrorCode st = SlotOfEntry(fcb, fd, &position, &slot);
  if (st) return st;
  int rc = UseSlot(fcb, slot);
  if (rc) return rc;
  fcb->recordLength = static_cast<uint16_t>(slot - fcb->eorLength);
  int status = 0;
  if (IndexLockRecordUnderIndex(fcb, position, list, &status)) return status;
  fcb->targetPos = position;
  fcb->column = 0;
  SetLastRecord(fcb, position, slot);
  fcb->optionFlags |= kOptCharPosRef;
  rc = ReadIsiData(fcb, list);
  if (rc == 0) {
    fcb->bufferFlags |= kBufIndexPos;
    fcb->stateFlags |= kStateIndexPos;
  }
  return rc;
}

// What a READKS or READKP puts back before it asks for a repeat: the
// position in the tree, the working entry with what the steps to it passed
// of its value, and the FCB's positions, never a lock list or anything a
// lock release may have freed.
struct KeyOrderPlace {
  IsiPrevEntry prev;
  uint32_t valueFirstDrn, valuePrevDrn;
  uint8_t valueKnown;
  uint32_t spin, sector;
  uint16_t entry, stack, recordLength;
  uint8_t stateA, stateB;
  uint32_t parents[kIsiStackSlots];
  int64_t bufferPos, recordPos, charPos, targetPos;
  uint16_t slotSize, fcbRecordLength, bufferOffset, column;
  uint8_t bufferFlags, stateFlags, fileFlags;
  uint32_t readRepeatCount;
};

void SavePlace(const FCB *fcb, const IsiFD *fd, KeyOrderPlace *p) {
  p->prev = fd->Prev;
  p->valueFirstDrn = fd->valueFirstDrn;
  p->valuePrevDrn = fd->valuePrevDrn;
  p->valueKnown = fd->valueKnown;
  p->spin = fd->qSpinCntr;
  p->sector = fd->qCurrentSector;
  p->entry = fd->currentEntryNumber;
  p->stack = fd->pStack;
  p->recordLength = fd->currentRecordLength;
  p->stateA = fd->stateA;
  p->stateB = fd->stateB;
  memcpy(p->parents, fd->qStack, sizeof p->parents);
  p->bufferPos = fcb->bufferPos;
  p->recordPos = fcb->recordPos;
  p->charPos = fcb->charPos;
  p->targetPos = fcb->targetPos;
  p->slotSize = fcb->slotSize;
  p->fcbRecordLength = fcb->recordLength;
  p->bufferOffset = fcb->bufferOffset;
  p->column = fcb->column;
  p->bufferFlags = fcb->bufferFlags;
  p->stateFlags = fcb->stateFlags;
  p->fileFlags = fcb->fileFlags;
  p->readRepeatCount = fcb->readRepeatCount;
}

void RestorePlace(FCB *fcb, IsiFD *fd, const KeyOrderPlace *p) {
  fd->Prev = p->prev;
  // The re-find of the working entry judges a renumbered first duplicate
  // by the entries the steps to it passed: the step taken and undone
  // passed the working entry itself, which would make a first duplicate
  // returned before look like one that came after it.
  fd->valueFirstDrn = p->valueFirstDrn;
  fd->valuePrevDrn = p->valuePrevDrn;
  fd->valueKnown = p->valueKnown;
  fd->qCurrentSector = p->sector;
  fd->currentEntryNumber = p->entry;
  fd->pStack = p->stack;
  fd->currentRecordLength = p->recordLength;
  fd->stateA = p->stateA;
  fd->stateB = p->stateB;
  memcpy(fd->qStack, p->parents, sizeof p->parents);
  // The tree buffer moved on with the steps taken: the sector of the place
  // is taken again from the cache, never from the file, since the index
  // lock is no longer held and a change of another process may be half
  // done there.  The next step re-checks the index under the lock: a
  // change since then resets the place, and the sector served stands only
  // when there was none.  When the cache does not hold it, the next step
  // finds the place again from the working entry.  That mark is the
  // complement of the header's SpinCntr, not of the saved one: a place
  // saved after an earlier repeat may hold a mark already.
  fd->qSpinCntr = p->spin;
  if (p->sector != 0 && ReadTreeSectorCached(fd, p->sector) != kIsiOk)
    fd->qSpinCntr = ~IsiHeaderU32(fd, kIsiHdrSpinCntr);
  if (fd->currentEntryNumber >= 1)
    fd->currentEntry = fd->treeBuffer + (fd->currentEntryNumber - 1u) * fd->cbTotalKey;
  // The buffer's bytes may have been replaced; its flags say what it holds.
  bool sameBuffer = fcb->bufferPos == p->bufferPos && fcb->slotSize == p->slotSize;
  fcb->bufferPos = p->bufferPos;
  fcb->recordPos = p->recordPos;
  fcb->charPos = p->charPos;
  fcb->targetPos = p->targetPos;
  fcb->slotSize = p->slotSize;
  fcb->recordLength = p->fcbRecordLength;
  fcb->bufferOffset = p->bufferOffset;
  fcb->column = p->column;
  fcb->bufferFlags = p->bufferFlags;
  if (!sameBuffer) ClearBits(fcb->bufferFlags, kBufCurrent | kBufDirty);
  fcb->stateFlags = p->stateFlags;
  fcb->fileFlags = p->fileFlags;
  fcb->readRepeatCount = p->readRepeatCount;
}

int ReadKeyOrder(FCB *fcb, void *list, uint8_t lockFlag, bool forward) {
  const char *verb = forward ? "FhReadKS" : "FhReadKP";
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) return gFhUpper.remote.ReadKS(fcb, list, lockFlag, forward ? 0 : 1);
  IsiFD *fd = Isi(fcb);
  KeyOrderPlace place;
  SavePlace(fcb, fd, &place);
  FhErrorCode st = ReadLockSetup(fcb, lockFlag);
  if (st) return st;
  pGlobalU->overFlag = 0;
  pGlobalU->lessFlag = 0;
  st = LockIndexForRead(fcb);
  if (st) return EndIndexRead(fcb, st);

  uint32_t steps = 1 + fcb->readRepeatCount;
  if (fcb->fileFlags & kFileRepeatOnce) fcb->readRepeatCount = 0;
  int r = kIsiOk;
  for (uint32_t i = 0; i < steps && r == kIsiOk; i++)
    r = forward ? IreadSeq(fcb, fd) : IreadPrior(fcb, fd);
  int status;
  if (r == kIsiOk) {
    status = ReadEntryRecord(fcb, fd, list);
  } else {
    status = EngineStatus(fcb, fd, r, list, true, verb);
    if (r == kIsiNotFound) {
      // The end met: the next step in the other direction starts there.
      if (forward) {
        fd->Prev.key[0] = 0xFF;
        fd->stateB |= kIsiBAfterLast;
      } else {
        fd->Prev.key[0] = 0;
      }
    }
  }
  if (status == -2) {
    UnlockIfActiveSingle(fcb);
    UnlockIfTemporary(fcb);
    UnLockIsi(fcb);
    if (FcbSharedOutsideFilepi(fcb)) (void)ShareCls(fcb, 1);
    RestorePlace(fcb, fd, &place);
    return -2;
  }
  if (status != 0 && status != FH_U33) UnlockIfActiveSingle(fcb);
  return EndIndexRead(fcb, status);
}

// The key of a record: each key range of the header's table in order, from
// the record buffer.  Variable records are scanned in columns with TABs
// expanded to the next multiple of 8 and the end of record giving blanks.
void BuildKey(FCB *fcb, IsiFD *fd) {
  const uint8_t *rec = fcb->recordBuffer;
  const uint32_t have = fcb->validBytes ? fcb->validBytes : fcb->slotSize;
  const uint32_t capacity = TextBufferCapacity(fcb);
  const uint32_t limit = have < capacity ? have : capacity;
  const bool upper = (fd->stateA & kIsiAUpperKeys) != 0;
  const bool fixed = FcbFixed(fcb);
  uint8_t *out = fd->Prev.key;
  uint32_t total = 0;
  for (unsigned k = 0; k < kIsiKeySpans; k++) {
    uint16_t start = IsiHeaderU16(fd, kIsiHdrKeys + 4 * k);
    uint16_t length = IsiHeaderU16(fd, kIsiHdrKeys + 4 * k + 2);
    if (length == 0) break;
    if (total + length > kIsiMaxKeyLength) length = static_cast<uint16_t>(kIsiMaxKeyLength - total);
    if (fixed) {
      for (uint32_t i = 0; i < length; i++) {
        uint32_t at = static_cast<uint32_t>(start) + i;
        uint8_t c = at < limit ? rec[at] : ' ';
        out[total++] = upper ? static_cast<uint8_t>(ToUpperC(c)) : c;
      }
      continue;
    }
    // Walk to the start column.
    uint32_t column = 0, at = 0, pendingBlanks = 0;
    bool ended = false;
    while (column < start) {
      if (at >= limit || rec[at] == fcb->eorByte1) {
        ended = true;
        break;
      }
      if (rec[at] == 9) {
        uint32_t next = (column / 8 + 1) * 8;
        at++;
        if (next > start) { // the TAB steps over the start: its blanks from there
          pendingBlanks = next - start;
          column = start;
          break;
        }
        column = next;
      } else {
        at++;
        column++;
      }
    }
    for (uint32_t i = 0; i < length; i++) {
      uint8_t c = ' ';
      if (pendingBlanks) {
        pendingBlanks--;
      } else if (!ended) {
        if (at >= limit || rec[at] == fcb->eorByte1) {
          ended = true;
        } else if (rec[at] == 9) {
          at++;
          uint32_t col = start + i;
          pendingBlanks = (col / 8 + 1) * 8 - col - 1;
        } else {
          c = rec[at++];
        }
      }
      out[total++] = upper ? static_cast<uint8_t>(ToUpperC(c)) : c;
    }
  }
  out[total] = 0;
  fd->cbKey = static_cast<uint16_t>(total);
}

// The character of a variable record at a 1-based column with TABs
// expanded: -1 when the record ends first.
int VariableColumn(const FCB *fcb, uint32_t limit, uint32_t wanted) {
  uint32_t column = 0;
  for (uint32_t at = 0; at < limit; at++) {
    uint8_t c = fcb->recordBuffer[at];
    if (c == fcb->eorByte1) return -1;
    if (c == 9) {
      uint32_t next = (column / 8 + 1) * 8;
      if (wanted <= next) return ' ';
      column = next;
      continue;
    }
    if (++column == wanted) return c;
  }
  return -1;
}

bool KeyTableEmpty(IsiFD *fd) { return IsiHeaderU16(fd, kIsiHdrKeys + 2) == 0; }

// The record write of WRITE: the host's write list at target (or the end of
// file in an append file), ended by the index branch of the record end.
// The record's length as written goes to *written.
int WriteDataRecord(FCB *fcb, void *list, int64_t target, uint16_t *written) {
  fcb->targetPos = target;
  fcb->optionFlags |= kOptCharPosRef;
  ClearBits(fcb->indexFlags, kIdxRecordWritten | kIdxEorAdded);
  int rc = Text_UPD_X(fcb, list, 0);
  if (rc == 0 && (fcb->bufferFlags & kBufDirty)) rc = CHKPEND(fcb);
  if (rc) {
    ClearBits(fcb->bufferFlags, kBufDirty | kBufCurrent);
    return rc;
  }
  // The record end's write leaves the offset behind the record.
  *written = fcb->bufferOffset;
  return 0;
}

// A change that could not be finished: the record that went out goes again
// (its slot back to NUL bytes), and the index goes back to what it was
// before the verb, its DRN with it.
FhErrorCode Abandon(FCB *fcb, IsiFD *fd, FhErrorCode status, int64_t recordAt, uint16_t written) {
  if (recordAt >= 0) {
    fcb->targetPos = recordAt;
    if (!FcbFixed(fcb) && written >= fcb->eorLength)
      fcb->recordLength = static_cast<uint16_t>(written - fcb->eorLength);
    (void)DelText(fcb);
    ClearBits(fcb->indexFlags, kIdxRecordWritten);
  }
  (void)IsiUndoRollback(fd);
  return status;
}

// Single-lock mode writes one record at a time: the FCB's other record
// locks go unless it holds the one at position.
void ReleaseOtherSingleLocks(FCB *fcb, int64_t position) {
  if ((fcb->lockMode & kModeSingle) && !CheckFileRecords(fcb, position)) UnLockFileRecords(fcb);
}

void ArmDrnCheck(FCB *fcb) {
  if (pGlobalFhData->checkDrn) pGlobalFhData->isamWriteFcb = fcb;
}

FhErrorCode BasicWriteSteps(FCB *fcb, IsiFD *fd, const char *key, uint16_t keyLength, void *list,
                            uint8_t select) {
  const uint16_t slot = fd->cbTxtOpSize;
  uint16_t written = 0;
  int r;

  if (AppendFile(fd)) {
    if (keyLength) MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(key), keyLength);
    UnlockIfCurrentSingle(fcb);
    int rc = WriteDataRecord(fcb, list, fcb->cachedEof, &written);
    if (rc) {
      pGlobalU->overFlag = 1;
      return Abandon(fcb, fd, static_cast<FhErrorCode>(rc), -1, 0);
    }
    if (!keyLength) BuildKey(fcb, fd);
    int64_t position = fcb->bufferPos;
    SetLastRecord(fcb, position, written);
    fd->Prev.cRecordLength = written;
    fd->Prev.qDataRecordNo =
        static_cast<uint32_t>(NumberForm(fd) ? position / slot : position);
    if (select && !FhSelectRecordI(fcb)) return 0;
    r = Iwrite(fcb, fd, kIsiInsertGivenDrn);
    if (r != kIsiOk)
      return Abandon(fcb, fd, EngineStatus(fcb, fd, r, list, false, "FhBasicWriteI"), position, written);
  } else if (keyLength) {
    // The key first, with a new DRN; the record goes where the DRN says.
    MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(key), keyLength);
    ArmDrnCheck(fcb);
    fd->Prev.cRecordLength = slot;
    r = Iwrite(fcb, fd, kIsiInsertNewDrn);
    if (r != kIsiOk)
      return Abandon(fcb, fd, EngineStatus(fcb, fd, r, list, false, "FhBasicWriteI"), -1, 0);
    const uint32_t drn = fd->Prev.qDataRecordNo;
    int64_t target = static_cast<int64_t>(NumberForm(fd) ? uint64_t{drn} * slot : drn);
    ReleaseOtherSingleLocks(fcb, target);
    int rc = WriteDataRecord(fcb, list, target, &written);
    // A slot the write reached in part goes back to NUL bytes as well.
    if (rc) return Abandon(fcb, fd, static_cast<FhErrorCode>(rc), target, slot);
    SetLastRecord(fcb, fcb->bufferPos, written);
  } else {
    ArmDrnCheck(fcb);
    r = IcheckOpenIfBadHeader(fcb, fd, kIsiControlSize);
    uint32_t drn = 0;
    if (r == kIsiOk) r = AllocateDRN(fd, &drn);
    if (r != kIsiOk) return Abandon(fcb, fd, IsiStatus(r), -1, 0);
    int64_t target = static_cast<int64_t>(NumberForm(fd) ? uint64_t{drn} * slot : drn);
    int mode = target >= fcb->cachedEof ? kIsiInsertGivenDrn : kIsiInsertPlain;
    ReleaseOtherSingleLocks(fcb, target);
    int rc = WriteDataRecord(fcb, list, target, &written);
    if (rc) return Abandon(fcb, fd, static_cast<FhErrorCode>(rc), target, slot);
    BuildKey(fcb, fd);
    SetLastRecord(fcb, fcb->bufferPos, written);
    fd->Prev.qDataRecordNo = drn;
    fd->Prev.cRecordLength = slot;
    if (!select || FhSelectRecordI(fcb)) {
      r = Iwrite_Direct(fcb, fd, mode, 0);
      // The key was refused: the record goes and so does its DRN.
      if (r != kIsiOk)
        return Abandon(fcb, fd, EngineStatus(fcb, fd, r, list, false, "FhBasicWriteI"), target, slot);
    }
  }
  fcb->stateFlags |= kStateIndexPos;
  if (!FcbFixed(fcb)) {
    uint16_t length = fd->Prev.cRecordLength;
    if ((fcb->indexFlags & kIdxEorAdded) && length >= fcb->eorLength) length -= fcb->eorLength;
    fcb->recordLength = length;
  }
  return 0;
}

FhErrorCode BasicWrite(FCB *fcb, IsiFD *fd, const char *key, uint16_t keyLength, void *list,
                       uint8_t select) {
  ClearBits(fcb->stateFlags, kStateIndexPos);
  const uint16_t slot = fd->cbTxtOpSize;
  if (!NumberForm(fd) &&
      uint64_t{IsiHeaderU32(fd, kIsiHdrNextSeqDRN)} + slot > uint64_t{0xFFFFFFFF}) {
    SetCell(31);
    return FH_I99;
  }
  if (slot == 0) return TextBadPosition();
  int rc = UseSlot(fcb, slot);
  if (rc) return static_cast<FhErrorCode>(rc);
  fcb->recordLength = static_cast<uint16_t>(fd->Prev.cRecordLength - fcb->eorLength);
  IsiUndoBegin(fd);
  FhErrorCode st = BasicWriteSteps(fcb, fd, key, keyLength, list, select);
  IsiUndoCommit(fd); // a no-op after a rollback
  return st;
}

// The end of a change: single-lock record locks, the index lock when it
// was taken, the share bracket.
FhErrorCode EndChange(FCB *fcb, FhErrorCode status, bool indexLocked) {
  UnLockFileRecordsIfNeeded(fcb);
  if (indexLocked) UnLockIsi(fcb);
  FhErrorCode share = 0;
  if (FcbSharedOutsideFilepi(fcb)) share = ShareCls(fcb, 1);
  if (status == 0) status = share;
  if (status == 0) pGlobalU->errorFcb = nullptr;
  return status;
}

// The lock of a change on a shared file outside FILEPI: in record-lock mode
// the index-update lock exclusive (and this operation's record lock),
// otherwise the share lock.  *indexLocked tells which.
FhErrorCode LockForChange(FCB *fcb, bool *indexLocked, bool indexInLockMode) {
  *indexLocked = false;
  if (FcbSharedOutsideFilepi(fcb)) {
    if (FcbRecordLockMode(fcb)) {
      if (indexInLockMode) {
        if (LockIsi(fcb, 1) != 0) return FhIOErr();
        *indexLocked = true;
      }
      SetBits(fcb->lockFlags, kLockThisRecord);
      return 0;
    }
    int rc = ShareOpen(fcb, 3);
    return rc == 0 ? 0 : static_cast<FhErrorCode>(rc < 0 ? FhIOErr() : rc);
  }
  if (FcbShared(fcb) && FcbInFilepi(fcb)) {
    int rc = UpdateEofForFCB(fcb);
    if (rc) return static_cast<FhErrorCode>(rc);
  }
  return 0;
}

// The DRN of the last record and its checks against this file.
FhErrorCode LastRecordSlot(FCB *fcb, IsiFD *fd, uint16_t *slot) {
  uint16_t length = pGlobalU->lastIndexSlotSize;
  if (FcbFixed(fcb) && length != fd->cbTxtOpSize) {
    SetCell(101);
    return FH_I47;
  }
  if (length > fd->cbTxtOpSize || length == 0) {
    SetCell(102);
    return FH_I47;
  }
  *slot = length;
  return 0;
}

// The delete proper, under the lock of the change; the caller records it.
FhErrorCode DeleteSteps(FCB *fcb, IsiFD *fd, uint8_t flags, bool keyOnly, bool *indexLocked) {
  UArea *u = pGlobalU;
  FhErrorCode st;
  int r;
  const char *lockedDelete = nullptr; // names the locked delete in the log
  if (flags & FH_DELETE_CURRENT) {
    r = IverifyDelete(fcb, fd);
  } else if ((fcb->lockFlags & kLockThisRecord) && !keyOnly) {
    // Find the key, lock its record, and delete the key if it is still there.
    lockedDelete = "DeleteRecordLock";
    r = Idelete_Read(fcb, fd);
    if (r == kIsiOk) {
      int64_t position;
      uint16_t slot;
      st = SlotOfEntry(fcb, fd, &position, &slot);
      if (st) return st;
      if (CheckFileRecords(fcb, position)) {
        r = Idelete_Key(fcb, fd);
      } else {
        // The record's lock is waited for without the index lock.
        UnLockIsi(fcb);
        *indexLocked = false;
        const uint8_t mode = fcb->lockMode;
        const uint32_t timeout = fcb->lockTimeout;
        fcb->lockMode |= kModeWait;
        fcb->lockTimeout = 0;
        int lr = LockRecordTemporary(fcb, position);
        fcb->lockMode = mode;
        fcb->lockTimeout = timeout;
        if (lr != 0) return FH_U33;
        if (LockIsi(fcb, 1) != 0) {
          UnlockIfTemporary(fcb);
          return FhIOErr();
        }
        *indexLocked = true;
        // The index may have changed while the lock was waited for.
        IsiUndoBegin(fd);
        r = IverifyDelete(fcb, fd);
      }
    }
  } else {
    r = Idelete(fcb, fd);
  }
  if (r == kIsiNotFound) {
    u->overFlag = 1;
    UnlockIfTemporary(fcb);
    return 0;
  }
  if (r != kIsiOk) {
    (void)IsiUndoRollback(fd);
    if (lockedDelete)
      IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.1.)\r\n", lockedDelete);
    LogVerb(fd, "FhDeleteI");
    if (FcbRecordLockMode(fcb)) {
      UnlockIfTemporary(fcb);
      if ((fcb->lockMode & kModeSingle) && !keyOnly) UnLockFileRecords(fcb);
    }
    return IsiStatus(r);
  }
  int64_t position;
  uint16_t slot;
  st = SlotOfEntry(fcb, fd, &position, &slot);
  if (st) {
    (void)IsiUndoRollback(fd);
    return st;
  }
  if (keyOnly) {
    SetLastRecord(fcb, position, slot);
    return 0;
  }
  int rc = UseSlot(fcb, slot);
  if (rc == 0) {
    fcb->targetPos = position;
    fcb->recordLength = static_cast<uint16_t>(slot - fcb->eorLength);
    rc = DelText(fcb);
  }
  // A record that could not be emptied keeps its key.
  if (rc) (void)IsiUndoRollback(fd);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  if (FcbRecordLockMode(fcb)) {
    UnlockIfTemporary(fcb);
    (void)UnLockOneFcbRecord(fcb, position);
  }
  return static_cast<FhErrorCode>(rc);
}

} // namespace

extern "C" {

int ReadIsiData(FCB *fcb, void *list) {
  SETIO(fcb);
  return ReadRandom(fcb, list, 1);
}

void FetchIsiKeyFromBuf(FCB *fcb, IsiFD *fd) {
  if (fcb && fd) BuildKey(fcb, fd);
}

int FhSelectRecordI(FCB *fcb) {
  if (!fcb || !fcb->kindBlock) return 0;
  IsiFD *fd = Isi(fcb);
  const uint32_t have = fcb->validBytes ? fcb->validBytes : fcb->slotSize;
  const uint32_t capacity = TextBufferCapacity(fcb);
  const uint32_t limit = have < capacity ? have : capacity;
  for (unsigned t = 0; t < kIsiSelectTests; t++) {
    uint16_t column = IsiHeaderU16(fd, kIsiHdrTests + 4 * t);
    if (column == 0) break;
    uint8_t compare = fd->HeaderBuffer[kIsiHdrTests + 4 * t + 2];
    uint8_t wanted = fd->HeaderBuffer[kIsiHdrTests + 4 * t + 3];
    int c;
    if (FcbFixed(fcb)) {
      c = column <= limit ? fcb->recordBuffer[column - 1] : -1;
      if (c < 0) return 0;
    } else {
      c = VariableColumn(fcb, limit, column);
      if (c < 0) return 0;
    }
    bool equal = c == wanted;
    if (compare == kIsiTestEqual ? !equal : equal) return 0;
  }
  return 1;
}

int FhReadI(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag, const char *key,
            uint16_t keyLength) {
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection)
    return gFhUpper.remote.ReadI(fcb, list, sequential, lockFlag, key, keyLength);
  IsiFD *fd = Isi(fcb);
  const bool wasSequential = (fcb->fileFlags & kFileSeqStarted) != 0;
  FhErrorCode st = ReadLockSetup(fcb, lockFlag);
  if (st) return st;
  UArea *u = pGlobalU;
  u->overFlag = 0;
  u->lessFlag = 0;

  if (sequential) {
    if (wasSequential) SetBits(fcb->fileFlags, kFileSeqStarted);
    if ((fcb->indexFlags & kIdxListRole) && !(fcb->lockFlags & kLockListSaved)) {
      int rc = SaveFileListBufferForSeq(fcb);
      if (rc) return rc;
    }
    int rc = UpdateEofForFCB(fcb);
    if (rc == 0) rc = UseSlot(fcb, fd->cbTxtOpSize);
    if (rc == 0) {
      fcb->recordLength = static_cast<uint16_t>(fd->cbTxtOpSize - fcb->eorLength);
      fcb->recordNumber = FH_RN_NEXT;
      rc = TxtReadSeq(fcb, list);
    }
    if (rc == 0 && !u->overFlag && !(FcbRecordLockMode(fcb) && u->lessFlag)) {
      fcb->stateFlags |= kStateIndexPos;
      SetLastRecord(fcb, fcb->recordPos, fcb->slotSize);
    }
    return EndIndexRead(fcb, rc);
  }

  ClearBits(fcb->lockFlags, kLockListSaved);
  int status;
  if (keyLength > 0 && key) {
    MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(key), keyLength);
    st = LockIndexForRead(fcb);
    if (st) return EndIndexRead(fcb, st);
    int r = Iread(fcb, fd);
    // The value's first key without its number 0 is still its first key.
    if (r == kIsiErrDuplicate) r = kIsiOk;
    if (r != kIsiOk) return EndIndexRead(fcb, EngineStatus(fcb, fd, r, list, true, "FhReadI"));
    status = ReadEntryRecord(fcb, fd, list);
  } else {
    if (!(fcb->bufferFlags & kBufIndexPos)) {
      SetOver(fcb, list, true);
      return EndIndexRead(fcb, 0);
    }
    // The record the last keyed READ found, read again.
    int64_t position = fcb->recordPos;
    status = 0;
    if (!IndexLockRecord(fcb, position, list, &status)) {
      fcb->targetPos = position;
      fcb->column = 0;
      SetLastRecord(fcb, position, fcb->slotSize);
      fcb->optionFlags |= kOptCharPosRef;
      status = ReadIsiData(fcb, list);
      if (status == 0) fcb->stateFlags |= kStateIndexPos;
    }
  }
  if (status == -2) {
    UnLockIsi(fcb);
    if (FcbSharedOutsideFilepi(fcb)) (void)ShareCls(fcb, 1);
    return -2;
  }
  return EndIndexRead(fcb, status);
}

int FhReadKS(FCB *fcb, void *list, uint8_t lockFlag) {
  return ReadKeyOrder(fcb, list, lockFlag, true);
}

int FhReadKP(FCB *fcb, void *list, uint8_t lockFlag) {
  return ReadKeyOrder(fcb, list, lockFlag, false);
}

FhErrorCode FhReadKeyI(FCB *fcb, const char **text, uint32_t *length) {
  if (text) *text = "";
  if (length) *length = 0;
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  char *area = pGlobalFhData->scratchArea;
  uint32_t n = 0;
  FhErrorCode st = IsamInfoCurrentKey(fcb, area, sizeof pGlobalFhData->scratchArea, &n);
  if (st) {
    area[0] = 0;
    n = 0;
  }
  if (text) *text = area;
  if (length) *length = n;
  return st;
}

FhErrorCode FhCountI(FCB *fcb, const char *lower, uint16_t lowerLength, const char *upper,
                     uint16_t upperLength, uint32_t *count) {
  if (count) *count = 0;
  if (!Enter(fcb)) return FH_I05;
  if (fcb->connection)
    return gFhUpper.remote.CountI(fcb, lower, lowerLength, upper, upperLength, count);
  IsiFD *fd = Isi(fcb);
  ClearBits(fcb->lockFlags, kLockThisRecord);
  fcb->tempLockHeld = 0;
  FhErrorCode st = LockIndexForRead(fcb);
  if (st) return st;
  // The bounds pass through the working entry; the record last read and
  // the place in key order stay the host's.
  const IsiPrevEntry prev = fd->Prev;
  const uint8_t known = fd->valueKnown;
  MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(lower ? lower : ""), lower ? lowerLength : 0);
  uint32_t n = 0;
  int r = ICount(fcb, reinterpret_cast<const uint8_t *>(upper ? upper : ""),
                 upper ? upperLength : 0, &n);
  fd->Prev = prev;
  fd->valueKnown = known;
  UnLockIsi(fcb);
  if (r != kIsiOk) {
    LogVerb(fd, "FhCountI");
    return IsiStatus(r);
  }
  if (count) *count = n;
  return 0;
}

FhErrorCode FhBasicWriteI(FCB *fcb, const char *key, uint16_t keyLength, void *list,
                          uint8_t select) {
  if (!fcb || !fcb->kindBlock) return FH_I05;
  IsiFD *fd = Isi(fcb);
  FhErrorCode st = BasicWrite(fcb, fd, key, keyLength, list, select);
  pGlobalFhData->isamWriteFcb = nullptr;
  return st;
}

FhErrorCode FhWriteI(FCB *fcb, const char *key, uint16_t keyLength, void *list) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.WriteI(fcb, key, keyLength, list);
  IsiFD *fd = Isi(fcb);
  ClearBits(fcb->fileFlags, kFileSeqStarted);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  fd->Prev.cRecordLength = fd->cbTxtOpSize;
  if (!key) keyLength = 0;
  if (keyLength == 0 && KeyTableEmpty(fd)) return FH_I16;
  bool indexLocked;
  st = LockForChange(fcb, &indexLocked, true);
  if (st) return EndChange(fcb, st, indexLocked);
  gVerbLogged = false;
  st = FhBasicWriteI(fcb, key, keyLength, list, 0);
  if (st && gVerbLogged) LogVerb(fd, "FhWriteI");
  return EndChange(fcb, st, indexLocked);
}

FhErrorCode FhBasicInsertI(FCB *fcb, const char *key, uint16_t keyLength, uint8_t select) {
  if (!fcb || !fcb->kindBlock) return FH_I05;
  IsiFD *fd = Isi(fcb);
  UArea *u = pGlobalU;
  uint16_t slot;
  FhErrorCode st = LastRecordSlot(fcb, fd, &slot);
  if (st) return st;
  const int64_t position = u->lastIndexPos;
  if (position < 0 || !TextSpanFits(position, slot)) return TextBadPosition();
  int rc = UseSlot(fcb, slot);
  if (rc) return static_cast<FhErrorCode>(rc);
  fcb->bufferPos = position;
  fd->Prev.qDataRecordNo = static_cast<uint32_t>(NumberForm(fd) ? position / slot : position);
  fd->Prev.cRecordLength = slot;
  if (position + slot > fcb->cachedEof) {
    ClearBits(fcb->bufferFlags, kBufEof);
    fcb->cachedEof = position + slot;
  }
  // The record is read under a lock of its own when the FCB that wrote it
  // works with record locks and holds none there.
  FCB *writer = u->lastIndexFcb;
  bool lockIt = writer && FcbRecordLockMode(writer) && !CheckFileRecords(writer, position);
  if (lockIt && LockOneRecord(fcb, position, 1, 1, kWaitForEver) != 0) return FH_U33;
  rc = ReadUSector(fcb);
  if (lockIt) (void)UnLockOneRecord(fcb, position, 1);
  if (rc) return static_cast<FhErrorCode>(rc);
  bool deleted = true;
  for (uint32_t i = 0; i < fcb->validBytes && deleted; i++) deleted = fcb->recordBuffer[i] == 0;
  if (deleted) {
    GlobalFhData *g = pGlobalFhData;
    return g->saveLevel && g->errorCell && *g->errorCell > 100 ? FH_I27 : FH_I53;
  }
  if (key && keyLength)
    MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(key), keyLength);
  else
    BuildKey(fcb, fd);
  if (select && !FhSelectRecordI(fcb)) return 0;
  IsiUndoBegin(fd);
  int r = Iwrite(fcb, fd, kIsiInsertGivenDrn);
  if (r != kIsiOk) (void)IsiUndoRollback(fd);
  IsiUndoCommit(fd);
  if (r == kIsiNotFound) {
    u->overFlag = 1;
    return 0;
  }
  if (r != kIsiOk) {
    LogVerb(fd, "FhBasicInsertI");
    return IsiStatus(r);
  }
  u->errorFcb = fcb;
  return 0;
}

FhErrorCode FhInsertI(FCB *fcb, const char *key, uint16_t keyLength) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.InsertI(fcb, key, keyLength);
  IsiFD *fd = Isi(fcb);
  UArea *u = pGlobalU;
  ClearBits(fcb->fileFlags, kFileSeqStarted);
  const int64_t bufferPos = fcb->bufferPos, charPos = fcb->charPos, recordPos = fcb->recordPos;
  const uint16_t recordLength = fcb->recordLength, slot = fcb->slotSize;
  if ((key && keyLength == 0) || ((!key || !keyLength) && KeyTableEmpty(fd))) return FH_I16;
  // The last record is taken only from an FCB still open on this data file:
  // a freed FCB's pointer may dangle and inode numbers repeat elsewhere.
  FCB *last = u->lastIndexFcb;
  bool ours = last && FileTableHoldsOpenOn(last, fcb) && u->lastIndexInode == fcb->inodeLow;
  if (!ours) return last ? FH_I39 : FH_I38;
  uint16_t lastSlot;
  st = LastRecordSlot(fcb, fd, &lastSlot);
  if (st) return st;
  bool indexLocked = false;
  if (FcbSharedOutsideFilepi(fcb)) {
    if (LockIsi(fcb, 1) != 0) return EndChange(fcb, FhIOErr(), false);
    indexLocked = true;
  }
  bool haveKey = key && keyLength;
  gVerbLogged = false;
  st = FhBasicInsertI(fcb, haveKey ? key : nullptr, haveKey ? keyLength : 0, haveKey ? 0 : 1);
  if (st && gVerbLogged) LogVerb(fd, "FhInsertI");
  // Back to the FCB's own record.
  fcb->bufferPos = bufferPos;
  fcb->charPos = charPos;
  fcb->recordPos = recordPos;
  fcb->recordLength = recordLength;
  fcb->slotSize = slot;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  if (st == 0 && slot) {
    if (ReadUSector(fcb) == 0)
      SetBits(fcb->fileFlags, kFileSeqStarted), SetBits(fcb->bufferFlags, kBufCurrent);
    else
      ClearBits(fcb->bufferFlags, kBufCurrent);
  }
  return EndChange(fcb, st, indexLocked);
}

FhErrorCode FhUpdateI(FCB *fcb, void *list) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.UpdateI(fcb, list);
  IsiFD *fd = Isi(fcb);
  if (!(fcb->stateFlags & kStateIndexPos)) return FH_I40;
  bool indexLocked;
  st = LockForChange(fcb, &indexLocked, false);
  if (st) return EndChange(fcb, st, indexLocked);
  int64_t position;
  uint16_t slot;
  st = SlotOfEntry(fcb, fd, &position, &slot);
  if (st == 0) {
    int rc = UseSlot(fcb, slot);
    if (rc == 0) {
      fcb->targetPos = position;
      fcb->charPos = fcb->bufferPos;
      SetBits(fcb->indexFlags, kIdxUpdateKeeps);
      rc = Text_UPD_X(fcb, list, 1);
      if (rc == 0 && (fcb->bufferFlags & kBufDirty)) rc = CHKPEND(fcb);
      ClearBits(fcb->indexFlags, kIdxUpdateKeeps);
    }
    st = static_cast<FhErrorCode>(rc);
  }
  if (st == 0 && FcbRecordLockMode(fcb) && (fcb->lockMode & kModeSingle)) UnLockFileRecords(fcb);
  return EndChange(fcb, st, indexLocked);
}

FhErrorCode FhDeleteI(FCB *fcb, const char *key, uint16_t keyLength, uint8_t flags) {
  if (!Enter(fcb)) return FH_I05;
  FhErrorCode st = ChangeAllowed(fcb);
  if (st) return st;
  if (fcb->connection) return gFhUpper.remote.DeleteI(fcb, key, keyLength, flags);
  IsiFD *fd = Isi(fcb);
  UArea *u = pGlobalU;
  ClearBits(fcb->fileFlags, kFileSeqStarted);
  fd->stateA |= kIsiAReleaseDrn;
  const bool keyOnly = (flags & FH_DELETE_KEY_ONLY) != 0;
  if (keyOnly) {
    u->lastIndexInode = 0;
    u->lastIndexFcb = nullptr;
    ClearBits(fd->stateA, kIsiAReleaseDrn);
  }
  if (!key) keyLength = 0;
  if (keyLength == 0) {
    if (!(fcb->stateFlags & kStateIndexPos)) return FH_I40;
    flags |= FH_DELETE_CURRENT;
  } else {
    MovKeyBuf(fd, reinterpret_cast<const uint8_t *>(key), keyLength);
  }
  bool indexLocked;
  st = LockForChange(fcb, &indexLocked, true);
  if (st) return EndChange(fcb, st, indexLocked);

  // The key and the record go together or not at all.
  IsiUndoBegin(fd);
  FhErrorCode done = DeleteSteps(fcb, fd, flags, keyOnly, &indexLocked);
  IsiUndoCommit(fd);
  return EndChange(fcb, done, indexLocked);
}

} // extern "C"
