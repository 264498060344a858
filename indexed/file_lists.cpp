// file_lists.cpp - one data file reached through several ISAM and AAM
// indexes that must stay in step: WRITE, UPDATE and DELETE through the list
// head change the record once and every index with it.
//
// The head writes the data record; each member only adds, moves or removes
// its key.  Reads go through any one member with its own verbs; the head
// then learns which member read last (SetPrimarySync), and an UPDATE or
// DELETE first reads that record back from the disk and compares it with
// what the member delivered (I57 when another process changed it), so that
// it never acts on bytes that are no longer the file's.
//
// A step that fails undoes the steps before it, in every index, so that no
// key names a record that is not there and no record is left without its
// keys.  An undo never reports its own failures (the first failure's status
// and error cell stand); they go to the verify log.
#include <string.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/trans.h"
#include "core/upper.h"
#include "fhlib.h"
#include "indexed/aam_format.h"
#include "indexed/aam_hash.h"
#include "indexed/aam_io.h"
#include "indexed/file_list_sync.h"
#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "indexed/isam_open.h"
#include "indexed/isam_search.h"
#include "indexed/isam_undo.h"
#include "indexed/isam_update.h"
#include "text/text_internal.h"

namespace {

// indexFlags of a list FCB.
constexpr uint8_t kRoleMember = 0x02;
constexpr uint8_t kIdxDataWritten = kIdxRecordWritten;
constexpr uint8_t kIdxInUpdate = kIdxUpdateKeeps; // the head's record is being rewritten

// The most FCBs a list can hold: more than any host opens on one data file,
// and a bound on a chain whose links lead back into themselves.
constexpr unsigned kListLimit = 1024;

// Detail numbers of the list checks and the re-verification.
enum : int {
  kDetailBeyondEnd = 21,
  kDetailChanged = 22,
  kDetailTooFar = 31,
  kDetailSlot = 32,
  kDetailNotFixed = 33,
  kDetailNotVariable = 34,
  kDetailShort = 35,
  kDetailNoKey = 36,
  kDetailOtherFile = 39,
  kDetailExtended = 40,
  kDetailLayout = 42,
  kDetailSameIndex = 43,
  kDetailNotHead = 38,
  kDetailGone = 99,
};

// The header byte that flags an extended record test (the tenth test's
// character): such an index cannot take part in a list change.
constexpr size_t kIsiHdrExtendedTest = 103;

// The saved sequential state of a member (listBlock): its positions and a
// copy of its record buffer, owned by the FCB and freed with it.
struct ListSaved {
  int64_t bufferPos;
  int64_t recordPos;
  uint8_t *copy;
};
static_assert(sizeof(ListSaved) == 20 && offsetof(ListSaved, copy) == 16,
              "the FCB's release frees the copy through the block's fifth word");

GlobalFhData *G() { return pGlobalFhData; }
UArea *U() { return pGlobalU; }

int Cell() { return G() && G()->errorCell ? *G()->errorCell : 0; }
void SetCell(int value) {
  if (G() && G()->errorCell) *G()->errorCell = value;
}

FhErrorCode Detail(FhErrorCode status, int detail) {
  SetCell(detail);
  return status;
}

IsiFD *Isi(FCB *fcb) { return static_cast<IsiFD *>(fcb->kindBlock); }
AamBlock *Aam(FCB *fcb) { return static_cast<AamBlock *>(fcb->kindBlock); }

bool NumberForm(const IsiFD *fd) { return (fd->stateB & kIsiBNumberForm) != 0; }
bool Variable(const AamBlock *b) { return (b->header.flags & kAamHVariable) != 0; }
bool Index87(const FCB *fcb) { return (fcb->lockFlags & kFcbIndex87) != 0; }
bool IsListIndex(const FCB *fcb) { return IsIsam(fcb) || IsAam(fcb); }

const uint8_t *UpperTable() { return G() ? G()->aamUpperTable : nullptr; }

uint16_t Min16(uint32_t a, uint32_t b) {
  uint32_t m = a < b ? a : b;
  return static_cast<uint16_t>(m > UINT16_MAX ? UINT16_MAX : m);
}

// The slot of a record of the FCB's index: an ISAM FCB's slot follows the
// record each operation touched, its index fixes the one records are
// written in.
uint16_t IndexSlot(FCB *fcb) { return IsIsam(fcb) ? Isi(fcb)->cbTxtOpSize : fcb->slotSize; }

// The record length the index was made for.
uint16_t IndexRecordLength(FCB *fcb) {
  return IsIsam(fcb) ? IsiHeaderU16(Isi(fcb), kIsiHdrTxtRecLen) : Aam(fcb)->header.recordLength;
}

// Bytes the record buffer holds of its record: what was read, or what a
// write just built (the write leaves its offset behind the record).
uint16_t HeldBytes(const FCB *fcb) {
  uint32_t n = fcb->validBytes > fcb->bufferOffset ? fcb->validBytes : fcb->bufferOffset;
  return Min16(n, TextBufferCapacity(fcb));
}

// The DRN of a data position in the ISAM index's form: the record number
// of its slot, or the position itself.
uint32_t DrnOf(const IsiFD *fd, int64_t position) {
  if (NumberForm(fd))
    return fd->cbTxtOpSize ? static_cast<uint32_t>(position / fd->cbTxtOpSize) : 0;
  return static_cast<uint32_t>(position);
}

void LogUndo(FCB *fcb, const char *what, int rc) {
  if (IsIsam(fcb))
    IsiLogFailure(Isi(fcb), kIsiLogText, nullptr, 0, "FileList undo: %s failed (%d)\r\n", what, rc);
}

// Walks the list from its head: false for a chain longer than any list
// can be (its links lead back into it).
template <typename F> bool ForEachMember(FCB *head, F &&visit) {
  unsigned n = 0;
  for (FCB *m = head->listNext; m; m = m->listNext) {
    if (++n >= kListLimit) return false;
    if (!visit(m)) break;
  }
  return true;
}

bool InList(FCB *head, FCB *fcb) {
  bool found = false;
  ForEachMember(head, [&](FCB *m) {
    found = m == fcb;
    return !found;
  });
  return found;
}

// ---- Record buffers -------------------------------------------------------------------

// Puts a record buffer at a new position: a dirty one goes out first.
int MoveBuffer(FCB *fcb, int64_t position) {
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  fcb->bufferPos = position;
  fcb->bufferOffset = 0;
  return 0;
}

// Copies bytes into the FCB's record buffer, bounded by what it can hold,
// and makes them the buffer's valid bytes.
void FillBuffer(FCB *fcb, const uint8_t *bytes, uint32_t n) {
  n = Min16(n, TextBufferCapacity(fcb));
  if (n && bytes != fcb->recordBuffer) memmove(fcb->recordBuffer, bytes, n);
  fcb->validBytes = static_cast<uint16_t>(n);
  fcb->bufferOffset = 0;
  fcb->firstDirty = 0;
  SetBits(fcb->bufferFlags, kBufCurrent);
}

// The AAM block's read state of a data position: the current candidate and
// the bit coordinates of its record.
FhErrorCode PlaceAam(FCB *fcb, int64_t position) {
  AamBlock *b = Aam(fcb);
  uint64_t rn;
  if (AamRecordNumber(position, fcb->slotSize, &rn) != 0 || !AamSetCurrentBit(b, rn))
    return TextBadPosition();
  b->lastPosition = position;
  fcb->targetPos = position;
  return 0;
}

// The record length of a record just put into the buffer.
void SetRecordLength(FCB *fcb) {
  if (!FcbFixed(fcb)) {
    FindEorInBuffer(fcb);
  } else if (IsIsam(fcb)) {
    fcb->recordLength = static_cast<uint16_t>(Isi(fcb)->cbTxtOpSize - fcb->eorLength);
  } else {
    fcb->recordLength = Aam(fcb)->header.recordLength;
  }
}

// ---- Re-verification ------------------------------------------------------------------

ListSaved *SavedState(FCB *fcb) {
  return (fcb->lockFlags & kLockListSaved) ? static_cast<ListSaved *>(fcb->listBlock) : nullptr;
}

// Reads p's current record back from the disk into f's listRecordCopy and
// compares it with what p holds of it.  0, I57 with detail 21 (beyond the
// end), 22 (changed) or, while deleting, 99 (already deleted), or the
// read's failure.
FhErrorCode Reverify(FCB *p, FCB *f, bool deleting) {
  SetCell(0);
  ListSaved *saved = SavedState(p);
  const bool fromSaved = saved && saved->copy && p->bufferPos != saved->bufferPos;
  const int64_t position = fromSaved ? saved->bufferPos : p->bufferPos;
  const uint8_t *held = fromSaved ? saved->copy : p->recordBuffer;
  // What p holds: a saved copy was taken of the slot, the buffer of its
  // valid bytes (a record p read fills them).
  const uint32_t heldBytes =
      fromSaved ? Min16(p->slotSize, TextBufferCapacity(p)) : HeldBytes(p);

  if (position < 0 || position >= p->cachedEof) return Detail(FH_I57, kDetailBeyondEnd);
  uint32_t want = Min16(Min16(p->slotSize, p->bufferSize), TextBufferCapacity(p));
  if (want > f->listRecordSize) want = f->listRecordSize;
  uint8_t *copy = static_cast<uint8_t *>(f->listRecordCopy);
  if (!copy || want == 0) return FH_I05;
  int32_t got = TransReadAt(p->fd, copy, want, position);
  if (got < 0) return FhSystemError();
  if (got == 0) return FhIOErr();
  f->listRecordLength = static_cast<uint16_t>(got);

  uint32_t length = static_cast<uint32_t>(got);
  if (FcbFixed(f)) {
    length = p->slotSize;
  } else {
    for (uint32_t i = 0; i < static_cast<uint32_t>(got); i++) {
      if (copy[i] == p->eorByte1) {
        length = i + p->eorLength;
        break;
      }
    }
  }
  const bool equal = length <= static_cast<uint32_t>(got) && length <= heldBytes &&
                     memcmp(copy, held, length) == 0;
  if (!equal) {
    if (deleting) {
      uint32_t n = length < static_cast<uint32_t>(got) ? length : static_cast<uint32_t>(got);
      bool allNul = true;
      for (uint32_t i = 0; i < n && allNul; i++) allNul = copy[i] == 0;
      if (allNul) return Detail(FH_I57, kDetailGone);
    }
    return Detail(FH_I57, kDetailChanged);
  }
  if (fromSaved) {
    int rc = MoveBuffer(p, saved->bufferPos);
    if (rc) return static_cast<FhErrorCode>(rc);
    p->recordPos = saved->recordPos;
    p->charPos = saved->recordPos;
    FillBuffer(p, copy, static_cast<uint32_t>(got));
    ClearBits(p->lockFlags, kLockListSaved);
  }
  return 0;
}

// ---- Synchronisation ----------------------------------------------------------------

uint16_t HeadRecordBytes(FCB *head);

// The head takes the record a member verified into the head's copy: its
// position, its bytes, its record length and its keys' inputs.
FhErrorCode LoadHeadFrom(FCB *head, FCB *member, int64_t position) {
  const uint8_t *copy = static_cast<uint8_t *>(head->listRecordCopy);
  if (IsIsam(head)) {
    IsiFD *fd = Isi(head);
    int rc = CHKPEND(head);
    if (rc) return static_cast<FhErrorCode>(rc);
    head->slotSize = fd->cbTxtOpSize;
    rc = MoveBuffer(head, position);
    if (rc) return static_cast<FhErrorCode>(rc);
    FillBuffer(head, copy, Min16(Min16(head->slotSize, head->bufferSize), head->listRecordLength));
    SetRecordLength(head);
    // The entry of this record: its length as the member's index has it
    // (an AAM member: its slot), its DRN in the head's own form.
    uint16_t length = IsIsam(member) ? Isi(member)->Prev.cRecordLength : member->slotSize;
    if (length == 0) length = fd->cbTxtOpSize;
    fd->Prev.cRecordLength = length;
    fd->Prev.qDataRecordNo = DrnOf(fd, position);
    FetchIsiKeyFromBuf(head, fd);
  } else {
    FhErrorCode st = PlaceAam(head, position);
    if (st) return st;
    int rc = MoveBuffer(head, position);
    if (rc) return static_cast<FhErrorCode>(rc);
    FillBuffer(head, copy, Min16(Min16(head->slotSize, head->bufferSize), head->listRecordLength));
    SetRecordLength(head);
  }
  ClearBits(head->stateFlags, kStateUntouched);
  return 0;
}

// Makes the head's record the one the list read last, checked against the
// disk.
FhErrorCode SyncHead(FCB *head, bool deleting) {
  FCB *member = head->listSynced;
  // Only a member still on the list speaks for it.
  if (member && (member == head || !InList(head, member))) member = nullptr;
  if (member) {
    if (!(member->stateFlags & kStateIndexPos)) {
      U()->errorFcb = member;
      return FH_I40;
    }
    FhErrorCode st = Reverify(member, head, deleting);
    if (st) return st;
    return LoadHeadFrom(head, member, member->bufferPos);
  }
  if (!(head->stateFlags & kStateIndexPos)) {
    U()->errorFcb = head;
    return FH_I40;
  }
  FhErrorCode st = Reverify(head, head, deleting);
  if (st) return st;
  if (!FcbFixed(head)) {
    const uint8_t *copy = static_cast<uint8_t *>(head->listRecordCopy);
    FillBuffer(head, copy, Min16(head->slotSize, head->listRecordLength));
  }
  SetRecordLength(head);
  // The entry of the record read: a sequential read leaves the working
  // entry at the last record found by key.
  if (IsIsam(head)) {
    IsiFD *fd = Isi(head);
    if (fd->Prev.qDataRecordNo != DrnOf(fd, head->bufferPos) || fd->Prev.cRecordLength == 0)
      fd->Prev.cRecordLength = FcbFixed(head) ? fd->cbTxtOpSize : HeadRecordBytes(head);
    fd->Prev.qDataRecordNo = DrnOf(fd, head->bufferPos);
  }
  return 0;
}

// A member takes the head's record: its position and bytes (a member with
// a larger slot than a variable-length head reads its own from the disk).
FhErrorCode LoadMember(FCB *member, FCB *head) {
  const int64_t position = head->bufferPos;
  if (IsIsam(member)) {
    int rc = CHKPEND(member);
    if (rc) return static_cast<FhErrorCode>(rc);
    member->slotSize = Isi(member)->cbTxtOpSize;
  } else {
    FhErrorCode st = PlaceAam(member, position);
    if (st) return st;
  }
  int rc = MoveBuffer(member, position);
  if (rc) return static_cast<FhErrorCode>(rc);
  if (!FcbFixed(head) && head->slotSize < member->slotSize) {
    ClearBits(member->bufferFlags, kBufCurrent);
    rc = ReadUSector(member);
    if (rc) return static_cast<FhErrorCode>(rc);
    member->bufferOffset = 0;
  } else {
    uint32_t n = Min16(Min16(member->slotSize, member->bufferSize), HeldBytes(head));
    FillBuffer(member, head->recordBuffer, n);
  }
  SetRecordLength(member);
  ClearBits(member->stateFlags, kStateUntouched);
  ClearBits(member->lockFlags, kLockListSaved);
  return 0;
}

// ---- Keys of one index ----------------------------------------------------------------

// The ISAM entry of the head's record in this index: its DRN and length.
// A length the head's index gives (or, for an AAM head, its slot).
uint16_t HeadEntryLength(FCB *head) {
  if (IsIsam(head)) {
    uint16_t length = Isi(head)->Prev.cRecordLength;
    return length ? length : Isi(head)->cbTxtOpSize;
  }
  return head->slotSize;
}

void SetIsamEntry(FCB *fcb, int64_t position, uint16_t length) {
  IsiFD *fd = Isi(fcb);
  fd->Prev.cRecordLength = length;
  fd->Prev.qDataRecordNo = DrnOf(fd, position);
}

// Clears the bits of the record at position, hashed from record, in the
// FCB's AAM index, its existence bit with them.  A variable record shares
// its bits with its neighbours: they stay.
FhErrorCode ClearAamBits(FCB *fcb, int64_t position, const uint8_t *record, size_t bytes) {
  AamBlock *b = Aam(fcb);
  FhErrorCode st = PlaceAam(fcb, position);
  if (st || Variable(b)) return st;
  st = CalcKeys(fcb, b, record, bytes, kAamBucketOldKeys, UpperTable());
  if (st == 0) st = DelKeys(b, kAamBucketOldKeys, kAamBucketOldKeys, 0);
  return st;
}

// Deletes the ISAM FCB's working entry (key and DRN); *removed tells
// whether it was there.  releaseDrn gives the DRN back to the deleted-
// record list.
FhErrorCode DeleteIsamEntry(FCB *fcb, bool releaseDrn, bool *removed) {
  IsiFD *fd = Isi(fcb);
  if (releaseDrn)
    fd->stateA |= kIsiAReleaseDrn;
  else
    ClearBits(fd->stateA, kIsiAReleaseDrn);
  // The delete changes the index in several writes: one that fails puts
  // back the others, so that the key is either gone or there as before.
  IsiUndoBegin(fd);
  int r = Idelete_ByKeyAndPosition(fcb, fd);
  const bool absent = r == kIsiErrNoDrn || r == kIsiNotFound;
  if (r != kIsiOk && !absent) (void)IsiUndoRollback(fd);
  IsiUndoCommit(fd);
  ClearBits(fd->stateA, kIsiAReleaseDrn);
  if (removed) *removed = r == kIsiOk;
  if (r == kIsiOk || absent) return 0;
  return IsiStatus(r);
}

// The record's keys (AAM: its bits with the existence bit; ISAM: its key
// computed from the buffer) leave the FCB's index.
FhErrorCode DeleteRecordKeys(FCB *fcb, int64_t position, uint16_t entryLength, bool releaseDrn,
                             bool *removed) {
  if (removed) *removed = false;
  if (IsAam(fcb)) {
    // A delete that failed half way took some bits: setting them again
    // is harmless, so an AAM index always counts as touched.
    if (removed) *removed = !Variable(Aam(fcb));
    return ClearAamBits(fcb, position, fcb->recordBuffer, HeldBytes(fcb));
  }
  SetIsamEntry(fcb, position, entryLength);
  FetchIsiKeyFromBuf(fcb, Isi(fcb));
  return DeleteIsamEntry(fcb, releaseDrn, removed);
}

// Names the record the next basic insert indexes: the FCB whose buffer
// holds it, its position and its length.
void NoteLastRecord(FCB *holder, int64_t position, uint16_t length) {
  UArea *u = U();
  u->lastIndexInode = holder->inodeLow;
  u->lastIndexFcb = holder;
  u->lastIndexPos = position;
  u->lastIndexSlotSize = length;
}

struct LastRecord {
  uint32_t inode;
  FCB *fcb;
  int64_t pos;
  uint16_t slot;
};

LastRecord KeepLastRecord() {
  UArea *u = U();
  return {u->lastIndexInode, u->lastIndexFcb, u->lastIndexPos, u->lastIndexSlotSize};
}

void PutBackLastRecord(const LastRecord &r) {
  UArea *u = U();
  u->lastIndexInode = r.inode;
  u->lastIndexFcb = r.fcb;
  u->lastIndexPos = r.pos;
  u->lastIndexSlotSize = r.slot;
}

// The bytes a record of the head takes in the data file, as an index entry
// records them: the slot of a fixed record, the record with its end of
// record otherwise.
uint16_t HeadRecordBytes(FCB *head) {
  if (FcbFixed(head)) return IndexSlot(head);
  return Min16(uint32_t{head->recordLength} + head->eorLength, UINT16_MAX);
}

// Inserts the key of the record at position into the FCB's index with the
// basic insert, which reads the record itself.  The FCB's record-lock mode
// is off meanwhile: the list holds what it needs, and waiting for a record
// lock under the index lock could wait for ever.
FhErrorCode InsertRecordKeys(FCB *fcb, int64_t position, uint16_t length) {
  const LastRecord before = KeepLastRecord();
  const uint8_t lockFlags = fcb->lockFlags;
  NoteLastRecord(fcb, position, length);
  ClearBits(fcb->lockFlags, kLockRecordMode);
  FhErrorCode st = IsIsam(fcb) ? FhBasicInsertI(fcb, nullptr, 0, 1) : FhBasicInsertA(fcb, 1);
  fcb->lockFlags = static_cast<uint8_t>((fcb->lockFlags & ~kLockRecordMode) |
                                        (lockFlags & kLockRecordMode));
  PutBackLastRecord(before);
  return st;
}

// ---- The list checks ------------------------------------------------------------------

FhErrorCode PositionCheck(FCB *fcb, uint16_t needed) {
  IsiFD *fd = Isi(fcb);
  if (!NumberForm(fd) &&
      uint64_t{IsiHeaderU32(fd, kIsiHdrNextSeqDRN)} + needed > uint64_t{0xFFFFFFFF})
    return Detail(FH_I99, kDetailTooFar);
  return 0;
}

FhErrorCode IsamKeyChecks(FCB *fcb, int mode) {
  IsiFD *fd = Isi(fcb);
  if (IsiHeaderU16(fd, kIsiHdrKeys + 2) == 0) return Detail(FH_I23, kDetailNoKey);
  if (mode == 1 && fd->HeaderBuffer[kIsiHdrExtendedTest] == 0xFF)
    return Detail(FH_I23, kDetailExtended);
  return 0;
}

bool Usable(FCB *fcb) {
  return FcbIsOpen(fcb) && fcb->kindBlock && IsListIndex(fcb) && TextBufferUsable(fcb);
}

FhErrorCode CheckMember(FCB *head, FCB *m, int mode, bool positionCheck, uint16_t headLength,
                        uint16_t needed) {
  UArea *u = U();
  u->errorFcb = m;
  u->errorFileName[0] = 0;
  if (!Usable(m)) return FH_I05;
  if (m->modeBits & FH_MODE_READONLY) return FH_I26;
  if (FcbFixed(head)) {
    if (!FcbFixed(m)) return Detail(FH_I23, kDetailNotFixed);
    if (IndexSlot(m) != IndexSlot(head)) return Detail(FH_I23, kDetailSlot);
  } else {
    if (FcbFixed(m)) return Detail(FH_I23, kDetailNotVariable);
    if (IndexRecordLength(m) < headLength) return Detail(FH_I23, kDetailShort);
    if (IsIsam(m) && positionCheck) {
      FhErrorCode st = PositionCheck(m, needed);
      if (st) return st;
    }
  }
  if (FileTableSameFile(head, m) != 1) return Detail(FH_I23, kDetailOtherFile);
  if (IsIsam(m)) {
    ClearBits(m->indexFlags, kIdxKeyWritten | kIdxDataWritten);
    FhErrorCode st = IsamKeyChecks(m, mode);
    if (st) return st;
  }
  if (Index87(m) != Index87(head)) return Detail(FH_I23, kDetailLayout);
  return 0;
}

// The most bytes the re-verification reads back of an FCB's record into the
// head's copy: a slot, as far as the FCB's buffer holds one.
uint32_t BytesReadBack(FCB *fcb) {
  uint16_t slot = IndexSlot(fcb) > fcb->slotSize ? IndexSlot(fcb) : fcb->slotSize;
  return Min16(Min16(slot, fcb->bufferSize), TextBufferCapacity(fcb));
}

// mode 0 (DELETE) or 1 (UPDATE, WRITE); positionCheck for WRITE.
FhErrorCode ListChecks(FCB *head, int mode, bool positionCheck) {
  UArea *u = U();
  if (head->modeBits & FH_MODE_READONLY) return FH_I26;
  uint16_t headLength, needed;
  if (IsIsam(head)) {
    headLength = IsiHeaderU16(Isi(head), kIsiHdrTxtRecLen);
    needed = Isi(head)->cbTxtOpSize;
    FhErrorCode st = IsamKeyChecks(head, mode);
    if (st == 0 && positionCheck) st = PositionCheck(head, needed);
    if (st) return st;
  } else {
    headLength = Aam(head)->header.recordLength;
    needed = Min16(uint32_t{headLength} + head->eorLength, UINT16_MAX);
  }

  FhErrorCode st = 0;
  bool allAccepted = (head->indexFlags & kIdxListChecked) != 0;
  uint32_t copySize = BytesReadBack(head);
  bool whole = ForEachMember(head, [&](FCB *m) {
    st = CheckMember(head, m, mode, positionCheck, headLength, needed);
    if (st) return false;
    if (!(m->indexFlags & kIdxListChecked)) allAccepted = false;
    if (BytesReadBack(m) > copySize) copySize = BytesReadBack(m);
    return true;
  });
  if (!whole) {
    u->errorFcb = head;
    return Detail(FH_I23, kDetailSameIndex);
  }
  if (st) return st;

  if (!allAccepted) {
    // Every pair once: two FCBs on one index file would change it twice.
    for (FCB *a = head; a && !st; a = a->listNext) {
      for (FCB *b = a->listNext; b; b = b->listNext) {
        if (ChkIsiOrAamDirect(a, b) == 0) {
          u->errorFcb = b;
          st = Detail(FH_I23, kDetailSameIndex);
          break;
        }
      }
      if (!st) SetBits(a->indexFlags, kIdxListChecked);
    }
    if (st) return st;
  }

  if (head->listRecordSize < copySize || !head->listRecordCopy) {
    OsFree(head->listRecordCopy);
    head->listRecordCopy = OsMalloc(copySize);
    head->listRecordSize = head->listRecordCopy ? static_cast<uint16_t>(copySize) : 0;
    head->listRecordLength = 0;
    if (!head->listRecordCopy) {
      u->errorFcb = head;
      return FH_U09;
    }
  }
  u->errorFcb = nullptr;
  return 0;
}

// ---- The locks of a list verb -----------------------------------------------------------

bool TransactionRefuses(FCB *head) {
  if (!G()->saveLevel) return false;
  bool refused = TextTransactionRefuses(head);
  ForEachMember(head, [&](FCB *m) {
    refused = refused || TextTransactionRefuses(m);
    return !refused;
  });
  return refused;
}

// Takes the lock of the verb: the share lock, or in record-lock mode the
// index-update lock (this operation's record lock then marked).
FhErrorCode LockList(FCB *head) {
  ClearBits(head->lockFlags, kLockThisRecord);
  if (!FcbSharedOutsideFilepi(head)) return 0;
  if (FcbRecordLockMode(head)) {
    if (LockIsi(head, 1) != 0) return FhIOErr();
    SetBits(head->lockFlags, kLockThisRecord);
    return 0;
  }
  int rc = ShareOpen(head, 3);
  if (rc == 0) return 0;
  FhErrorCode st = static_cast<FhErrorCode>(rc < 0 ? FhIOErr() : rc);
  (void)ShareCls(head, 1);
  return st;
}

// The record locks at the head's position, of the head and of every
// member: reads through two members lock the record twice, and a lock left
// on a deleted record's slot would hold up every process that writes a
// new record there.
void UnlockListRecord(FCB *head) {
  const int64_t position = head->bufferPos;
  (void)UnLockOneFcbRecord(head, position);
  ForEachMember(head, [&](FCB *m) {
    (void)UnLockOneFcbRecord(m, position);
    return true;
  });
}

FhErrorCode EndList(FCB *head, FhErrorCode status) {
  FhErrorCode release = 0;
  if (FcbSharedOutsideFilepi(head)) release = ShareCls(head, 1);
  if (status) return status;
  U()->errorFcb = release ? head : nullptr;
  return release;
}

// ---- WRITE ----------------------------------------------------------------------------

// The keys a failed WRITE put in: members before the failing one in full,
// the failing one as far as it came, then the head's, then the record.
void UndoWrite(FCB *head, FCB *failing, int64_t position) {
  const int cell = Cell();
  for (FCB *m = head->listNext; m; m = m->listNext) {
    ClearBits(m->stateFlags, kStateIndexPos);
    const bool reached = m != failing || (IsIsam(m) ? (m->indexFlags & kIdxKeyWritten) != 0
                                                    : !Variable(Aam(m)));
    if (reached) {
      if (IsAam(m)) {
        // The bits are those of the record the head wrote.
        FhErrorCode st = ClearAamBits(m, position, head->recordBuffer, HeldBytes(head));
        if (st) LogUndo(head, "member key delete", st);
      } else {
        // The working entry is the one the insert made (or found out by
        // the record tests): this record's key and DRN.
        FhErrorCode st = DeleteIsamEntry(m, false, nullptr);
        if (st) LogUndo(m, "member key delete", st);
      }
    }
    if (m == failing) break;
  }
  // The head's key, then the record.
  if (IsIsam(head)) {
    FhErrorCode st = DeleteIsamEntry(head, true, nullptr);
    if (st) LogUndo(head, "head key delete", st);
  } else {
    FhErrorCode st = ClearAamBits(head, position, head->recordBuffer, HeldBytes(head));
    if (st) LogUndo(head, "head key delete", st);
  }
  head->targetPos = position;
  int rc = DelText(head);
  if (rc) LogUndo(head, "record delete", rc);
  ClearBits(head->indexFlags, kIdxDataWritten);
  SetCell(cell);
}

FhErrorCode BasicWriteList(FCB *head, void *list) {
  if (IsIsam(head)) {
    IsiFD *fd = Isi(head);
    ClearBits(head->fileFlags, kFileSeqStarted);
    ClearBits(head->stateFlags, kStateIndexPos);
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
  }
  ClearBits(head->indexFlags, kIdxKeyWritten | kIdxDataWritten);
  // Each basic write takes back what it did when it fails.
  FhErrorCode st = IsIsam(head) ? FhBasicWriteI(head, nullptr, 0, list, 1) : FhBasicWriteA(head, list);
  if (st) {
    U()->errorFcb = head;
    ClearBits(head->stateFlags, kStateIndexPos);
    return st;
  }
  // The record as written: the members index it from the head's buffer.
  const UArea *u = U();
  const int64_t position = u->lastIndexPos;
  const uint16_t length = u->lastIndexSlotSize;
  FCB *failing = nullptr;
  ForEachMember(head, [&](FCB *m) {
    m->cachedEof = head->cachedEof;
    NoteLastRecord(head, position, length);
    if (IsIsam(m)) {
      ClearBits(m->indexFlags, kIdxKeyWritten | kIdxDataWritten);
      st = FhBasicInsertI(m, nullptr, 0, 1);
    } else {
      st = FhBasicInsertA(m, 1);
    }
    if (st) failing = m;
    return st == 0;
  });
  NoteLastRecord(head, position, length);
  if (!failing) {
    U()->errorFcb = nullptr;
    return 0;
  }
  const int cell = Cell();
  UndoWrite(head, failing, position);
  U()->errorFcb = failing;
  ClearBits(head->stateFlags, kStateIndexPos);
  SetCell(cell);
  return st;
}

// ---- DELETE -----------------------------------------------------------------------------

// Puts back the keys a failed DELETE removed (only those: a key still
// there must not be doubled).
void ReinsertRemoved(FCB *head, const bool *removed, unsigned count, bool headRemoved,
                     int64_t position, uint16_t length) {
  unsigned i = 0;
  for (FCB *m = head->listNext; m && i < count; m = m->listNext, i++) {
    if (!removed[i]) continue;
    FhErrorCode st = InsertRecordKeys(m, position, length);
    if (st) LogUndo(m, "member key insert", st);
  }
  if (headRemoved) {
    FhErrorCode st = InsertRecordKeys(head, position, length);
    if (st) LogUndo(head, "head key insert", st);
  }
}

unsigned CountMembers(FCB *head) {
  unsigned n = 0;
  ForEachMember(head, [&](FCB *) {
    n++;
    return true;
  });
  return n;
}

FhErrorCode DeleteList(FCB *head) {
  FhErrorCode st = SyncHead(head, true);
  if (st == FH_I57 && Cell() == kDetailGone) {
    SetCell(0);
    U()->overFlag = 1;
    return 0;
  }
  if (st) return st;

  const int64_t position = head->bufferPos;
  const uint16_t entryLength = HeadEntryLength(head);
  const uint16_t recordBytes = HeadRecordBytes(head);
  const unsigned count = CountMembers(head);
  bool *removed = static_cast<bool *>(OsMalloc(count ? count : 1));
  if (!removed) {
    U()->errorFcb = head;
    return FH_U09;
  }
  memset(removed, 0, count ? count : 1);

  ClearBits(head->stateFlags, kStateIndexPos);
  FCB *failing = nullptr;
  unsigned i = 0;
  ForEachMember(head, [&](FCB *m) {
    ClearBits(m->stateFlags, kStateIndexPos);
    st = LoadMember(m, head);
    if (st == 0) st = DeleteRecordKeys(m, position, entryLength, true, &removed[i]);
    if (st) failing = m;
    i++;
    return st == 0;
  });
  bool headRemoved = false;
  if (!failing) {
    st = DeleteRecordKeys(head, position, entryLength, true, &headRemoved);
    if (st) failing = head;
  }
  if (!failing) {
    head->targetPos = position;
    int rc = DelText(head);
    // A record that is still there keeps its keys.
    if (rc) {
      st = static_cast<FhErrorCode>(rc);
      failing = head;
    }
  }
  if (failing) {
    const int cell = Cell();
    ReinsertRemoved(head, removed, count, headRemoved, position, recordBytes);
    U()->errorFcb = failing;
    SetCell(cell);
  }
  OsFree(removed);
  return st;
}

// ---- UPDATE -----------------------------------------------------------------------------

// What an UPDATE knows of each FCB of the list: the old key (ISAM), whether
// the old record passed the index's record tests, and how far the re-key
// came.
struct Rekey {
  FCB *fcb;
  IsiPrevEntry oldKey;
  IsiPrevEntry newKey;
  uint16_t oldKeyLength;
  uint16_t newKeyLength;
  bool oldPassed;
  bool reached;     // the re-key began: its undo has work to do
  bool oldRemoved;  // ISAM: the old key left the index
  bool newInserted; // ISAM: the new key went in
};

// The old keys of an FCB whose buffer holds the old record.
void OldKeys(Rekey *r, int64_t position, uint16_t entryLength) {
  FCB *fcb = r->fcb;
  if (IsAam(fcb)) {
    AamBlock *b = Aam(fcb);
    // No old key may hold back a new one's bit: a variable record's old
    // bits stay (neighbours share them), so none is marked old.
    for (unsigned k = 0; k < kAamBuckets; k++) b->bucketFlags[k] &= kAamBucketSearch;
    if (PlaceAam(fcb, position) != 0 || Variable(b)) return;
    (void)CalcKeys(fcb, b, fcb->recordBuffer, HeldBytes(fcb), kAamBucketOldKeys, UpperTable());
    return;
  }
  IsiFD *fd = Isi(fcb);
  SetIsamEntry(fcb, position, entryLength);
  FetchIsiKeyFromBuf(fcb, fd);
  r->oldKey = fd->Prev;
  r->oldKeyLength = fd->cbKey;
  r->oldPassed = FhSelectRecordI(fcb) != 0;
}

bool HasRecordTests(FCB *fcb) { return IsiHeaderU16(Isi(fcb), kIsiHdrTests) != 0; }

// Inserts the key of the record at position (read back from the disk) and
// notes whether one went in: the record tests may keep it out.
FhErrorCode InsertNewIsamKey(Rekey *r, int64_t position, uint16_t slot) {
  FCB *fcb = r->fcb;
  ClearBits(fcb->indexFlags, kIdxKeyWritten);
  FhErrorCode st = InsertRecordKeys(fcb, position, slot);
  if (st == 0 && (fcb->indexFlags & kIdxKeyWritten)) {
    r->newInserted = true;
    r->newKey = Isi(fcb)->Prev;
    r->newKeyLength = Isi(fcb)->cbKey;
  }
  return st;
}

// The keys of the new record (in the FCB's buffer) replace the old ones.
FhErrorCode RekeyIndex(Rekey *r, int64_t position, uint16_t slot) {
  FCB *fcb = r->fcb;
  r->reached = true;
  if (IsAam(fcb)) {
    AamBlock *b = Aam(fcb);
    FhErrorCode st = PlaceAam(fcb, position);
    if (st) return st;
    st = CalcKeys(fcb, b, fcb->recordBuffer, HeldBytes(fcb), kAamBucketNewKeys, UpperTable());
    // Buckets only the new keys hit gain the bit, buckets only the old
    // keys hit lose it (not for variable records, whose bits neighbours
    // share).
    if (st == 0) st = AddKeys(b, kAamBucketNewKeys | kAamBucketOldKeys, kAamBucketNewKeys);
    if (st == 0 && !Variable(b))
      st = DelKeys(b, kAamBucketNewKeys | kAamBucketOldKeys, kAamBucketOldKeys, 1);
    return st;
  }
  IsiFD *fd = Isi(fcb);
  SetIsamEntry(fcb, position, r->oldKey.cRecordLength);
  FetchIsiKeyFromBuf(fcb, fd);
  const bool sameKey =
      fd->cbKey == r->oldKeyLength && memcmp(fd->Prev.key, r->oldKey.key, fd->cbKey) == 0;
  if (sameKey && !HasRecordTests(fcb)) return 0;
  fd->Prev = r->oldKey;
  fd->cbKey = r->oldKeyLength;
  if (r->oldPassed) {
    bool removed = false;
    FhErrorCode st = DeleteIsamEntry(fcb, false, &removed);
    r->oldRemoved = removed;
    if (st) return st;
  }
  return InsertNewIsamKey(r, position, slot);
}

// The new keys of an FCB's re-key leave its index (its buffer holds the
// new record).
void DropNewKeys(Rekey *r, FCB *head, int64_t position) {
  if (!r->reached) return;
  FCB *fcb = r->fcb;
  FhErrorCode st = 0;
  if (IsAam(fcb)) {
    st = ClearAamBits(fcb, position, fcb->recordBuffer, HeldBytes(fcb));
  } else if (r->newInserted) {
    Isi(fcb)->Prev = r->newKey;
    Isi(fcb)->cbKey = r->newKeyLength;
    st = DeleteIsamEntry(fcb, false, nullptr);
  }
  if (st) LogUndo(IsIsam(fcb) ? fcb : head, "new keys delete", st);
}

// Puts the old record back in the data file: the bytes read at the
// synchronisation, as far as the head's rewrite can have reached.
void RestoreOldRecord(FCB *head, int64_t position, uint16_t restoreBytes, uint16_t oldLength) {
  ClearBits(head->bufferFlags, kBufDirty);
  int rc = MoveBuffer(head, position);
  if (rc == 0) {
    FillBuffer(head, static_cast<uint8_t *>(head->listRecordCopy), restoreBytes);
    head->recordLength = oldLength;
    SetBits(head->bufferFlags, kBufDirty);
    rc = BufferWrite(head, 0);
  }
  if (rc) LogUndo(head, "record restore", rc);
}

FhErrorCode UpdateList(FCB *head, void *list) {
  FhErrorCode st = SyncHead(head, false);
  if (st) return st;
  const int64_t position = head->bufferPos;
  // The old record as the synchronisation read it: what an undo writes back.
  const uint16_t restoreBytes = Min16(Min16(head->listRecordLength, IndexSlot(head)),
                                      TextBufferCapacity(head));
  const uint16_t oldLength = head->recordLength;
  const uint16_t oldBytes = HeadRecordBytes(head);
  uint16_t entryLength = HeadEntryLength(head);
  if (IsIsam(head) && NumberForm(Isi(head)) && Isi(head)->Prev.cRecordLength == 0)
    entryLength = Isi(head)->cbTxtOpSize;

  const unsigned count = CountMembers(head) + 1;
  Rekey *steps = static_cast<Rekey *>(OsMalloc(count * sizeof(Rekey)));
  if (!steps) {
    U()->errorFcb = head;
    return FH_U09;
  }
  memset(steps, 0, count * sizeof(Rekey));
  steps[0].fcb = head;
  {
    unsigned i = 1;
    ForEachMember(head, [&](FCB *m) {
      steps[i++].fcb = m;
      return true;
    });
  }
  // The old keys, the head's last (its buffer still holds the old record).
  for (unsigned i = 1; i < count && st == 0; i++) {
    st = LoadMember(steps[i].fcb, head);
    if (st == 0) OldKeys(&steps[i], position, entryLength);
  }
  if (st) {
    OsFree(steps);
    return st;
  }
  OldKeys(&steps[0], position, entryLength);

  // The head's record is rewritten from the list in place.
  head->targetPos = position;
  head->charPos = position;
  SetBits(head->indexFlags, kIdxInUpdate);
  int rc = Text_UPD_X(head, list, 1);
  if (rc == 0 && (head->bufferFlags & kBufDirty)) rc = CHKPEND(head);
  ClearBits(head->indexFlags, kIdxInUpdate);
  if (rc) {
    const int cell = Cell();
    RestoreOldRecord(head, position, restoreBytes, oldLength);
    ClearBits(head->stateFlags, kStateIndexPos);
    U()->errorFcb = head;
    SetCell(cell);
    OsFree(steps);
    return static_cast<FhErrorCode>(rc);
  }
  // The record as rewritten: a fixed slot, or what the write put out.
  const uint16_t newBytes = FcbFixed(head) ? IndexSlot(head) : head->bufferOffset;

  unsigned failed = count;
  for (unsigned i = 0; i < count; i++) {
    Rekey *r = &steps[i];
    if (i > 0) st = LoadMember(r->fcb, head);
    if (st == 0) st = RekeyIndex(r, position, newBytes);
    if (st) {
      failed = i;
      break;
    }
  }
  if (failed < count) {
    const int cell = Cell();
    // The new keys go while every buffer still holds the new record; then
    // the head's data goes back, so that the members reload the old one.
    for (unsigned i = 0; i <= failed && i < count; i++) DropNewKeys(&steps[i], head, position);
    RestoreOldRecord(head, position, restoreBytes, oldLength);
    for (unsigned i = 0; i <= failed && i < count; i++) {
      Rekey *r = &steps[i];
      ClearBits(r->fcb->stateFlags, kStateIndexPos);
      if (!r->reached) continue;
      if (i > 0 && LoadMember(r->fcb, head) != 0) LogUndo(r->fcb, "member reload", 1);
      const bool putBack = IsAam(r->fcb) || r->oldRemoved;
      if (putBack) {
        FhErrorCode d = InsertRecordKeys(r->fcb, position, oldBytes);
        if (d) LogUndo(r->fcb, "old keys insert", d);
      }
    }
    U()->errorFcb = steps[failed].fcb;
    SetCell(cell);
  }
  OsFree(steps);
  return st;
}

// ---- The frame of the three verbs -------------------------------------------------------

enum class Verb { Write, Update, Delete };

FhErrorCode ListVerb(FCB *head, void *list, Verb verb) {
  if (!head || !TextVerbEnter(head)) return FH_I05;
  if (!head->connection && !Usable(head)) return FH_I05;
  // Only the head changes the list: through a member, or an FCB of no
  // list, the other indexes would be left behind.
  if ((head->indexFlags & kIdxListRoleMask) != kIdxListHead) return Detail(FH_I23, kDetailNotHead);
  if (TransactionRefuses(head)) return FH_I27;
  if (head->connection) {
    if (verb == Verb::Delete) return gFhUpper.remote.DelF(head);
    return gFhUpper.remote.WriteF(head, list, verb == Verb::Write ? 1 : 0);
  }
  if (verb == Verb::Write) head->listSynced = nullptr;
  FhErrorCode st = ListChecks(head, verb == Verb::Delete ? 0 : 1, verb == Verb::Write);
  if (st) return st;
  if (verb == Verb::Write && IsIsam(head)) {
    IsiFD *fd = Isi(head);
    ClearBits(head->fileFlags, kFileSeqStarted);
    ClearBits(head->stateFlags, kStateIndexPos);
    int rc = CHKPEND(head);
    if (rc) return static_cast<FhErrorCode>(rc);
    if (head->slotSize != fd->cbTxtOpSize) ClearBits(head->bufferFlags, kBufCurrent);
    head->slotSize = fd->cbTxtOpSize;
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
  }
  st = LockList(head);
  if (st) return st;
  const bool lockThis = (head->lockFlags & kLockThisRecord) != 0;

  switch (verb) {
  case Verb::Write:
    st = BasicWriteList(head, list);
    if (lockThis) {
      if (head->lockMode & kModeSingle) (void)UnLockFileRecords(head);
      (void)UnLockIsi(head);
    }
    break;
  case Verb::Update:
    st = UpdateList(head, list);
    if (st == 0 && lockThis && (head->lockMode & kModeSingle)) UnlockListRecord(head);
    if (lockThis) (void)UnLockIsi(head);
    break;
  case Verb::Delete:
    st = DeleteList(head);
    head->listSynced = nullptr;
    if (lockThis) {
      UnlockListRecord(head);
      (void)UnLockIsi(head);
    }
    break;
  }
  return EndList(head, st);
}

} // namespace

extern "C" {

void FindEorInBuffer(FCB *fcb) {
  if (!fcb || !fcb->recordBuffer) return;
  // Within the bytes the buffer holds: a record without its end of record
  // is as long as they are.
  const uint16_t n = Min16(fcb->validBytes, TextBufferCapacity(fcb));
  uint16_t i = 0;
  while (i < n && fcb->recordBuffer[i] != fcb->eorByte1) i++;
  fcb->recordLength = i;
}

int SaveFileListBufferForSeq(FCB *fcb) {
  if (!fcb || (fcb->stateFlags & (kStateUntouched | kStatePrepUntouched)) || !fcb->recordBuffer)
    return 0;
  if (!fcb->listBlock) {
    fcb->listBlock = OsMalloc(sizeof(ListSaved));
    if (!fcb->listBlock) {
      pGlobalU->errorFcb = fcb;
      return FH_U09;
    }
    memset(fcb->listBlock, 0, sizeof(ListSaved));
  }
  ListSaved *saved = static_cast<ListSaved *>(fcb->listBlock);
  // The copy is made once, as large as the buffer: the slot of an index's
  // FCB changes from one operation to the next.
  const uint32_t capacity = Min16(fcb->bufferSize, TextBufferCapacity(fcb));
  if (!saved->copy) {
    saved->copy = static_cast<uint8_t *>(OsMalloc(capacity ? capacity : 1));
    if (!saved->copy) {
      pGlobalU->errorFcb = fcb;
      return FH_U09;
    }
  }
  memcpy(saved->copy, fcb->recordBuffer, Min16(fcb->slotSize, capacity));
  saved->bufferPos = fcb->bufferPos;
  saved->recordPos = fcb->recordPos;
  SetBits(fcb->lockFlags, kLockListSaved);
  return 0;
}

FhErrorCode FhBasicWriteF(FCB *head, void *list) {
  if (!head || !Usable(head)) return FH_I05;
  return BasicWriteList(head, list);
}

FhErrorCode FhWriteF(FCB *head, void *list) { return ListVerb(head, list, Verb::Write); }
FhErrorCode FhUpdateF(FCB *head, void *list) { return ListVerb(head, list, Verb::Update); }
FhErrorCode FhDeleteF(FCB *head) { return ListVerb(head, nullptr, Verb::Delete); }

} // extern "C"
