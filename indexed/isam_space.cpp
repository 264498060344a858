// isam_space.cpp - the free list of index sectors, the growth of the index
// file on the sector grid, and the deleted-record list of DRNs.
//
// Every link taken from the file is checked before it is followed or handed
// out: it must name a sector behind the control sectors on the grid (a
// link to the root or the head would otherwise be served from, and written
// into, their images), and a walk of the deleted-record chain stops after
// as many sectors as the file holds.
#include "indexed/isam_space.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "indexed/isam_log.h"
#include "text/text_internal.h"

namespace {

// ---- Host and descriptor state --------------------------------------------------


uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

bool NumberForm(const IsiFD *fd) { return (fd->stateB & kIsiBNumberForm) != 0; }
bool Is87(const IsiFD *fd) { return (fd->stateC & kIsiC87) != 0; }
bool Swapped(const IsiFD *fd) { return (fd->stateB & kIsiBSwapped) != 0; }

IsiByteOrder FileOrder(const IsiFD *fd) {
  if (!Swapped(fd)) return kIsiNativeOrder;
  return kIsiNativeOrder == kIsiLittleEndian ? kIsiBigEndian : kIsiLittleEndian;
}

// One sector in pointer units.
uint32_t Unit(const IsiFD *fd) { return NumberForm(fd) ? 1 : kIsiSectorSize; }

uint64_t ControlEnd(const IsiFD *fd) { return Is87(fd) ? kIsi87ControlSize : kIsiControlSize; }

uint8_t *HeadImage(IsiFD *fd) { return fd->control + kIsiHeaderSize + kIsiSectorSize; }

uint16_t Count(const uint8_t *ddr) { return IsiGetU16(ddr + kIsiDdrCount, kIsiNativeOrder); }
void SetCount(uint8_t *ddr, uint16_t n) { IsiPutU16(ddr + kIsiDdrCount, n, kIsiNativeOrder); }
uint32_t Link(const uint8_t *ddr) { return IsiGetU32(ddr + kIsiDdrNext, kIsiNativeOrder); }
uint32_t Slot(const uint8_t *ddr, unsigned i) { return IsiGetU32(ddr + 4 * i, kIsiNativeOrder); }

// A pointer that names a sector behind the control sectors, on the grid:
// what a free-list or deleted-record link may hold.  The root and head
// lie inside the control sectors and are never such a sector.
bool IsSectorPointer(const IsiFD *fd, uint32_t pointer) {
  if (pointer == kIsiNone) return false;
  uint64_t lfa = IsiLfaOf(fd, pointer);
  return lfa >= ControlEnd(fd) && lfa % kIsiSectorSize == 0;
}

// The file's size in bytes, or -1 with the error cell set.
int64_t FileBytes(const IsiFD *fd) {
  if (fd->fd <= 0) {
    FhSetErrorNumber(EBADF);
    return -1;
  }
  int64_t size = TransLseek(fd->fd, 0, SEEK_END);
  if (size < 0) FhSetErrorNumber(errno);
  return size;
}

// The pointer of the next sector to grow into, from IsiFileEnd (which
// checks the recorded end of file).  who and step name the seek's step in
// the verify log; the end-of-file check is the step after it.
int GrowthEnd(IsiFD *fd, const char *who, int step, uint32_t *end) {
  *end = 0;
  if (FileBytes(fd) < 0) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.%d.)\r\n", who, step);
    return kIsiErrEnd;
  }
  int rc = IsiFileEnd(fd, end, nullptr);
  if (rc == kIsiOk && !IsSectorPointer(fd, *end)) {
    // A file cut below its control sectors: growing there would write the
    // new sector into the root or head image.
    IsiSetExtError("EofErr:%08Xh < %08Xh", *end, Low(ControlEnd(fd)));
    FhSetErrorNumber(90);
    rc = kIsiErrEnd;
  }
  if (rc != kIsiOk) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.%d.)\r\n", who, step + 1);
    *end = 0;
  }
  return rc;
}

// Growth that the header's 32-bit end of file could not record.
int TooFar(uint32_t end) {
  IsiSetExtError("EofFar:%08Xh", end);
  return kIsiErrTooFar;
}

// A free sector that is not one, at the head of the free list.
int FreeListBroken(IsiFD *fd, uint32_t pointer) {
  IsiLogFailure(fd, kIsiLogText, nullptr, 0, "AllocateSector: (Function.2.)\r\n");
  IsiSetExtError("FreeErr:%08Xh", pointer);
  FhSetErrorNumber(91);
  return kIsiErrMark;
}

// ---- The DRN check against the data file ----------------------------------------

// The result an engine function gives for a status of the data file's read.
int EngineResult(int status) {
  if (status == FH_I27 || status == FH_I58) return status;
  if ((status >> 8) == 'I' && (status & 0xFF) != 0) return -(status & 0xFF);
  return kIsiErrRead;
}

// Reads the data slot at pos through the data FCB: 1 all NUL bytes (or
// not in the file at all), 0 a live record, or the read's status.  A dirty
// record buffer is written first; the buffer then holds the slot read and
// is no longer the FCB's current record.
int SlotIsEmpty(FCB *fcb, int64_t pos) {
  if (!FcbIsOpen(fcb) || !TextBufferUsable(fcb)) return FH_I05;
  if (!TextSpanFits(pos, fcb->slotSize)) return FH_I80;
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  fcb->bufferPos = pos;
  fcb->bufferOffset = 0;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  // Mode 0: a slot past the end is not a READ that ran over the end, and
  // must not raise the host's OVER flag.
  rc = ReadUSectorWithMode(fcb, 0);
  ClearBits(fcb->bufferFlags, kBufCurrent);
  if (rc) return rc;
  uint32_t n = fcb->validBytes;
  uint32_t cap = TextBufferCapacity(fcb);
  if (n > cap) n = cap;
  for (uint32_t i = 0; i < n; i++)
    if (fcb->recordBuffer[i] != 0) return 0;
  return 1;
}

// What NextSeqDRN moves on by in byte form, and the record length of a
// new record's position in number form: the working entry's record length,
// the data slot when the entry has none.
uint32_t RecordStep(const IsiFD *fd) {
  return fd->Prev.cRecordLength ? fd->Prev.cRecordLength : fd->cbTxtOpSize;
}

// ---- Walking the deleted-record chain --------------------------------------------

// The most sectors a chain can have: the whole sectors of the file.
int ChainBound(IsiFD *fd, const char *who, uint32_t *bound) {
  int64_t size = FileBytes(fd);
  if (size < 0) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.1.)\r\n  currentLFA='0x%08x'\r\n",
                  who, 0u);
    return kIsiErrEnd;
  }
  uint64_t sectors = static_cast<uint64_t>(size) / kIsiSectorSize;
  *bound = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
  return kIsiOk;
}

// A chain whose link names no sector, or that runs longer than the file.
int ChainBroken(IsiFD *fd, const char *who, uint32_t pointer) {
  fd->qLFA = pointer == kIsiNone ? 0 : IsiLfaOf(fd, pointer);
  IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.1.)\r\n  currentLFA='0x%08x'\r\n",
                who, Low(fd->qLFA));
  IsiSetExtError("DDRLNK:%08Xh", pointer);
  FhSetErrorNumber(92);
  return kIsiErrMark;
}

// One sector of the chain into the extra buffer (the head from its image),
// with the deleted-record checks.
int ReadChainSector(IsiFD *fd, uint32_t pointer, const char *who) {
  int rc = ReadExtraSector(fd, pointer, kIsiCheckDdr);
  if (rc != kIsiOk)
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.1.)\r\n  currentLFA='0x%08x'\r\n",
                  who, Low(fd->qLFA));
  return rc;
}

// The walk EraseDRN and CheckDRN share.  Stops at the sector holding drn
// (*found 1, *where its pointer, *index the entry, *before the sector
// linking to it or kIsiNone for the head; the sector in the extra buffer),
// or at the end of the chain (*found 0).  find false only checks the chain.
int WalkChain(IsiFD *fd, uint32_t drn, bool find, const char *who, int *found, uint32_t *where,
              unsigned *index, uint32_t *before) {
  *found = 0;
  uint32_t bound;
  int rc = ChainBound(fd, who, &bound);
  if (rc != kIsiOk) return rc;
  uint32_t prev = kIsiNone, p = fd->headPointer;
  for (uint32_t visited = 0;; visited++) {
    if (visited >= bound) return ChainBroken(fd, who, p);
    rc = ReadChainSector(fd, p, who);
    if (rc != kIsiOk) return rc;
    uint16_t count = Count(fd->extraData);
    if (find)
      for (unsigned i = count; i-- > 0;)
        if (Slot(fd->extraData, i) == drn) {
          *found = 1;
          *where = p;
          *index = i;
          *before = prev;
          return kIsiOk;
        }
    uint32_t link = Link(fd->extraData);
    if (link == kIsiNone) return kIsiOk;
    if (!IsSectorPointer(fd, link)) return ChainBroken(fd, who, link);
    prev = p;
    p = link;
  }
}

int EraseFailed(IsiFD *fd, int rc) {
  IsiLogFailure(fd, kIsiLogText, nullptr, 0, "EraseDRN: (Function.2.)\r\n  deleteLFA='0x%08x'\r\n",
                Low(fd->qLFA));
  return rc;
}

} // namespace

// ---- Index sectors -------------------------------------------------------------------

int AllocateSectorBlock(IsiFD *fd) {
  if (IsiHeaderU32(fd, kIsiHdrFreeSector) != kIsiNone || !(fd->stateB & kIsiBBlockAlloc))
    return kIsiOk;
  GlobalFhData *g = pGlobalFhData;
  if (!g) return kIsiOk;
  constexpr uint32_t kBytes = kIsiBlockSectors * kIsiSectorSize;
  if (!g->sectorAllocTable) {
    // Kept for the life of the process; without it the file grows by
    // single sectors.
    void *table = OsMalloc(kBytes);
    if (!table) return kIsiOk;
    g->sectorAllocTable = table;
  }
  uint32_t end;
  int rc = GrowthEnd(fd, "AllocateSectorBlock", 1, &end);
  if (rc != kIsiOk) return rc;
  uint32_t unit = Unit(fd);
  if (uint64_t(end) + uint64_t(kIsiBlockSectors) * unit > UINT32_MAX) return TooFar(end);
  uint8_t *table = static_cast<uint8_t *>(g->sectorAllocTable);
  memset(table, 0, kBytes);
  IsiByteOrder order = FileOrder(fd);
  for (uint32_t i = 0; i < kIsiBlockSectors; i++) {
    uint8_t *sector = table + i * kIsiSectorSize;
    uint32_t link = i + 1 < kIsiBlockSectors ? end + (i + 1) * unit : kIsiNone;
    IsiPutU32(sector + kIsiFreeNext, link, order);
    IsiPutU32(sector + kIsiFreeMarkAt, kIsiFreeMark, order);
  }
  fd->qLFA = IsiLfaOf(fd, end);
  fd->ioBuffer = table;
  fd->writeLength = static_cast<uint16_t>(kBytes);
  int32_t n = secwrite(fd);
  fd->ioBuffer = nullptr;
  if (n != static_cast<int32_t>(kBytes)) return kIsiErrWrite;
  IsiSetHeaderU32(fd, kIsiHdrFreeSector, end);
  IsiSetHeaderU32(fd, kIsiHdrEndOfFile, end + kIsiBlockSectors * unit);
  return kIsiOk;
}

int AllocateSector(IsiFD *fd, uint32_t *pointer) {
  *pointer = 0;
  int rc = AllocateSectorBlock(fd);
  if (rc != kIsiOk) return rc;
  uint32_t first = IsiHeaderU32(fd, kIsiHdrFreeSector);
  if (first != kIsiNone) {
    // Checked before the read: the root and head pointers would be served
    // from their images.
    if (!IsSectorPointer(fd, first)) return FreeListBroken(fd, first);
    rc = ReadExtraSector(fd, first, kIsiCheckNone);
    if (rc != kIsiOk) {
      IsiLogFailure(fd, kIsiLogText, nullptr, 0, "AllocateSector: (Function.1.)\r\n");
      return rc;
    }
    bool markOptional = (fd->stateC & (kIsiC87 | kIsiC87Variant)) == (kIsiC87 | kIsiC87Variant);
    bool marked = IsiGetU32(fd->extraData + kIsiFreeMarkAt, kIsiNativeOrder) == kIsiFreeMark;
    uint32_t link = IsiGetU32(fd->extraData + kIsiFreeNext, kIsiNativeOrder);
    // A link to itself would hand the sector out twice.
    if ((!marked && !markOptional) ||
        (link != kIsiNone && (!IsSectorPointer(fd, link) || link == first)))
      return FreeListBroken(fd, first);
    IsiSetHeaderU32(fd, kIsiHdrFreeSector, link);
    *pointer = first;
    return kIsiOk;
  }
  uint32_t end;
  rc = GrowthEnd(fd, "AllocateSector", 3, &end);
  if (rc != kIsiOk) return rc;
  uint32_t unit = Unit(fd);
  if (uint64_t(end) + unit > UINT32_MAX) return TooFar(end);
  memset(fd->extraData, 0, kIsiSectorSize);
  rc = WriteExtraSector(fd, end, kIsiCheckNone);
  if (rc != kIsiOk) return rc;
  IsiSetHeaderU32(fd, kIsiHdrEndOfFile, end + unit);
  *pointer = end;
  return kIsiOk;
}

int ReleaseSector(IsiFD *fd, uint32_t pointer) {
  uint64_t lfa = IsiLfaOf(fd, pointer);
  if (!IsSectorPointer(fd, pointer)) {
    IsiSetExtError("SECWR:%08Xh Invalid LFA!", Low(lfa));
    return kIsiErrWrite;
  }
  int64_t size = FileBytes(fd);
  if (size < 0) return kIsiErrEnd;
  if (lfa + kIsiSectorSize > static_cast<uint64_t>(size)) {
    // Never a sector the file does not hold: a corrupt pointer must not
    // grow the file to wherever it points.
    IsiSetExtError("SECWR:%08Xh Beyond EOF!", Low(lfa));
    return kIsiErrWrite;
  }
  uint32_t old = IsiHeaderU32(fd, kIsiHdrFreeSector);
  if (old == pointer) return FreeListBroken(fd, pointer); // freed twice: a loop
  IsiFreeSector s{old};
  (void)IsiFreeSectorEncode(&s, kIsiNativeOrder, fd->extraData, kIsiSectorSize);
  // Written before it becomes the list's head: a failed write leaves the
  // list as it was rather than headed by a sector that is not free.
  int rc = WriteExtraSector(fd, pointer, kIsiCheckNone);
  if (rc != kIsiOk) return rc;
  IsiSetHeaderU32(fd, kIsiHdrFreeSector, pointer);
  return kIsiOk;
}

// ---- Data record numbers -----------------------------------------------------------

int WriteDDRCopy(IsiFD *fd, uint32_t pointer) {
  if (!IsSectorPointer(fd, pointer)) {
    IsiSetExtError("SECWR:%08Xh Invalid LFA!", Low(IsiLfaOf(fd, pointer)));
    return kIsiErrWrite;
  }
  memcpy(fd->extraData, HeadImage(fd), kIsiSectorSize);
  return WriteExtraSector(fd, pointer, kIsiCheckDdr) == kIsiOk ? kIsiOk : kIsiErrWrite;
}

int DeallocateDRN(IsiFD *fd) {
  if (fd->stateB & kIsiBAppend) return kIsiOk;
  uint32_t drn = fd->Prev.qDataRecordNo;
  // NextSeqDRN and above were never handed out: such a DRN on the list
  // would be handed out twice.
  if (drn >= IsiHeaderU32(fd, kIsiHdrNextSeqDRN)) {
    FhSetErrorNumber(30);
    return kIsiErrDrnHigh;
  }
  uint8_t *head = HeadImage(fd);
  if (IsiHeaderU32(fd, kIsiHdrDDRSector) == kIsiNone) {
    memset(head, 0, kIsiSectorSize);
    IsiPutU32(head + kIsiDdrNext, kIsiNone, kIsiNativeOrder);
    IsiSetHeaderU32(fd, kIsiHdrDDRSector, fd->headPointer);
  }
  uint16_t count = Count(head);
  if (count > kIsiDdrSlots) {
    FhSetErrorNumber(31);
    return kIsiErrDdrCount;
  }
  if (count == kIsiDdrSlots) {
    uint32_t copy;
    int rc = AllocateSector(fd, &copy);
    if (rc != kIsiOk) return rc;
    head[kIsiDdrMarks] = kIsiDdrMark0;
    head[kIsiDdrMarks + 1] = kIsiDdrMark1;
    rc = WriteDDRCopy(fd, copy);
    if (rc != kIsiOk) return rc;
    memset(head, 0, kIsiDdrSlots * 4);
    IsiPutU32(head + kIsiDdrNext, copy, kIsiNativeOrder);
    count = 0;
  }
  IsiPutU32(head + 4 * count, drn, kIsiNativeOrder);
  SetCount(head, static_cast<uint16_t>(count + 1));
  head[kIsiDdrMarks] = kIsiDdrMark0;
  head[kIsiDdrMarks + 1] = kIsiDdrMark1;
  fd->stateA |= kIsiAHeadDirty;
  return kIsiOk;
}

int AllocateDRN(IsiFD *fd, uint32_t *drn) {
  *drn = 0;
  GlobalFhData *g = pGlobalFhData;
  FCB *data = g && g->checkDrn ? g->isamWriteFcb : nullptr;
  if (g) g->isamWriteFcb = nullptr; // every path disarms the check
  bool number = NumberForm(fd);
  uint32_t next = IsiHeaderU32(fd, kIsiHdrNextSeqDRN);

  if (IsiHeaderU32(fd, kIsiHdrDDRSector) == kIsiNone || (fd->stateB & kIsiBAppend)) {
    // The snapshot is the DRN; only the header's NextSeqDRN moves on.
    fd->NextSeqDRN = next;
    uint32_t step = number ? 1 : RecordStep(fd);
    if (uint64_t(next) + step > UINT32_MAX) return TooFar(next);
    if (data) {
      uint64_t pos = IsiRecordOffset(next, number, RecordStep(fd));
      if (static_cast<int64_t>(pos) < data->cachedEof) {
        IsiSetExtError("WDRN:%08Xh", Low(pos));
        FhSetErrorNumber(21);
        return kIsiErrDrnCheck;
      }
    }
    IsiSetHeaderU32(fd, kIsiHdrNextSeqDRN, next + step);
    *drn = next;
    return kIsiOk;
  }

  uint8_t *head = HeadImage(fd);
  uint16_t count = Count(head);
  if (count < 1 || count > kIsiDdrSlots) {
    FhSetErrorNumber(31);
    return kIsiErrDdrCount;
  }
  uint32_t taken = Slot(head, count - 1u);
  if (taken >= next) {
    FhSetErrorNumber(30);
    return kIsiErrDdrCount;
  }
  SetCount(head, static_cast<uint16_t>(count - 1));
  if (data) {
    int64_t pos = 0;
    int rc = number ? (TextSlotPos(taken, data->slotSize, &pos) ? 1 : FH_I80) : 1;
    if (!number) pos = taken;
    if (rc == 1) rc = SlotIsEmpty(data, pos);
    if (rc != 1) {
      // Refused: the DRN stays on the list for a later retry.
      SetCount(head, count);
      IsiSetExtError("DDRN:%08Xh", taken);
      if (rc != 0) return EngineResult(rc);
      FhSetErrorNumber(20);
      return kIsiErrDrnCheck;
    }
  }
  if (count - 1 == 0) {
    uint32_t link = Link(head);
    if (link == kIsiNone) {
      IsiSetHeaderU32(fd, kIsiHdrDDRSector, kIsiNone);
    } else {
      // The head image is replaced only by a sector that passed its checks.
      int rc = ReadNewDDRSector(fd, link);
      if (rc != kIsiOk) {
        SetCount(head, count);
        return rc;
      }
      fd->stateA |= kIsiAHeadDirty;
      rc = ReleaseSector(fd, link);
      if (rc != kIsiOk) return rc;
    }
  }
  fd->stateA |= kIsiAHeadDirty;
  *drn = taken;
  return kIsiOk;
}

int EraseDRN(IsiFD *fd, uint32_t drn) {
  if (IsiHeaderU32(fd, kIsiHdrDDRSector) == kIsiNone) return kIsiOk;
  int found;
  uint32_t where = 0, before = kIsiNone;
  unsigned index = 0;
  int rc = WalkChain(fd, drn, true, "EraseDRN", &found, &where, &index, &before);
  if (rc != kIsiOk || !found) return rc;
  uint8_t *s = fd->extraData;
  uint16_t count = Count(s);
  memmove(s + 4 * index, s + 4 * (index + 1), 4 * (count - 1u - index));
  IsiPutU32(s + 4 * (count - 1u), 0, kIsiNativeOrder);
  SetCount(s, static_cast<uint16_t>(--count));
  uint32_t link = Link(s);
  if (count > 0) {
    rc = WriteExtraSector(fd, where, kIsiCheckDdr);
    if (rc != kIsiOk) return EraseFailed(fd, rc);
  } else if (link != kIsiNone) {
    // The next sector moves into the emptied one's place and is freed.
    if (!IsSectorPointer(fd, link)) return ChainBroken(fd, "EraseDRN", link);
    rc = ReadExtraSector(fd, link, kIsiCheckDdr);
    if (rc == kIsiOk) rc = WriteExtraSector(fd, where, kIsiCheckDdr);
    if (rc == kIsiOk) rc = ReleaseSector(fd, link);
    if (rc != kIsiOk) return EraseFailed(fd, rc);
  } else if (where == fd->headPointer) {
    rc = WriteExtraSector(fd, where, kIsiCheckDdr); // the head image, count 0
    if (rc != kIsiOk) return EraseFailed(fd, rc);
    IsiSetHeaderU32(fd, kIsiHdrDDRSector, kIsiNone);
  } else {
    // The last sector of a longer chain: the one before it ends the chain.
    rc = ReadExtraSector(fd, before, kIsiCheckDdr);
    if (rc == kIsiOk) {
      IsiPutU32(fd->extraData + kIsiDdrNext, kIsiNone, kIsiNativeOrder);
      rc = WriteExtraSector(fd, before, kIsiCheckDdr);
    }
    if (rc == kIsiOk) rc = ReleaseSector(fd, where);
    if (rc != kIsiOk) return EraseFailed(fd, rc);
  }
  uint32_t deleted = IsiHeaderU32(fd, kIsiHdrDeletedCount);
  IsiSetHeaderU32(fd, kIsiHdrDeletedCount, deleted ? deleted - 1 : 0);
  return kIsiOk;
}

int CheckDRN(IsiFD *fd, uint32_t drn, int scanOnly) {
  if (IsiHeaderU32(fd, kIsiHdrDDRSector) == kIsiNone) return 0;
  int found;
  uint32_t where, before;
  unsigned index;
  int rc = WalkChain(fd, drn, !scanOnly, "CheckDRN", &found, &where, &index, &before);
  if (rc != kIsiOk) return rc;
  return found;
}
