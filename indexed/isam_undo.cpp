// isam_undo.cpp - the record of one index change and its rollback.
#include "indexed/isam_undo.h"

#include <string.h>
#include <unistd.h>

#include "core/sys.h"
#include "core/trans.h"
#include "indexed/isam_log.h"

namespace {

// A split of every level of the tallest tree rewrites three sectors a
// level; the deleted-record and free lists add a few.
constexpr unsigned kMaxSectors = 128;

struct OldSector {
  uint64_t lfa;
  uint16_t length;
  uint8_t bytes[kIsiSectorSize];
};

struct Change {
  IsiFD *fd;
  bool complete;       // every overwritten sector was kept
  bool controlWritten; // the change wrote control sectors
  bool sizeAsked;       // the old end was looked up (before the first sector write)
  bool sizeKnown;
  uint64_t fileSize;
  unsigned count;
  // The descriptor's state the change may move.
  uint8_t control[kIsiControlSize];
  uint8_t stateA, stateB;
  uint32_t NextSeqDRN, qSpinCntr;
  uint8_t loadedWitness[kIsiWitnessSize], witnessLength;
  IsiPrevEntry prev;
  uint32_t valueFirstDrn, valuePrevDrn; // what the re-find of prev knows of its value
  uint8_t valueKnown;
  OldSector sectors[kMaxSectors];
};

Change gChange;

uint64_t ControlEnd(const IsiFD *fd) {
  return (fd->stateC & kIsiC87) ? kIsi87ControlSize : kIsiControlSize;
}

bool WriteAt(int fd, uint64_t at, const uint8_t *bytes, uint32_t length) {
  return SysWriteAllAt(TransWriteAt, fd, bytes, length, static_cast<int64_t>(at)) == length;
}

} // namespace

void IsiUndoBegin(IsiFD *fd) {
  Change &c = gChange;
  c.fd = fd;
  c.complete = true;
  c.controlWritten = false;
  c.count = 0;
  // The old end is looked up only when a sector is about to be written:
  // a change of the control images alone leaves the size as it is.
  c.sizeAsked = false;
  c.sizeKnown = false;
  c.fileSize = 0;
  memcpy(c.control, fd->control, sizeof c.control);
  c.stateA = fd->stateA;
  c.stateB = fd->stateB;
  c.NextSeqDRN = fd->NextSeqDRN;
  c.qSpinCntr = fd->qSpinCntr;
  memcpy(c.loadedWitness, fd->loadedWitness, sizeof c.loadedWitness);
  c.witnessLength = fd->witnessLength;
  c.prev = fd->Prev;
  c.valueFirstDrn = fd->valueFirstDrn;
  c.valuePrevDrn = fd->valuePrevDrn;
  c.valueKnown = fd->valueKnown;
}

void IsiUndoCommit(IsiFD *fd) {
  if (gChange.fd == fd) gChange.fd = nullptr;
}

void IsiUndoNoteWrite(IsiFD *fd, uint64_t lfa, uint32_t length) {
  Change &c = gChange;
  if (c.fd != fd) return;
  if (lfa < ControlEnd(fd)) {
    c.controlWritten = true; // restored from the copy of the images
    return;
  }
  if (!c.sizeAsked) {
    c.sizeAsked = true;
    int64_t size = IsiIndexSize(fd);
    c.sizeKnown = size >= 0;
    c.fileSize = size >= 0 ? static_cast<uint64_t>(size) : 0;
  }
  if (!c.sizeKnown) {
    c.complete = false;
    return;
  }
  if (lfa >= c.fileSize) return; // beyond the old end: cut off on rollback
  for (unsigned i = 0; i < c.count; i++)
    if (c.sectors[i].lfa == lfa) return; // the oldest bytes are kept
  if (c.count == kMaxSectors || length > kIsiSectorSize) {
    c.complete = false;
    return;
  }
  OldSector &s = c.sectors[c.count];
  uint64_t end = lfa + length < c.fileSize ? lfa + length : c.fileSize;
  s.lfa = lfa;
  s.length = static_cast<uint16_t>(end - lfa);
  // A sector the cache holds is the file's bytes: no read.  (Its copy is
  // in this machine's order, so only for a file in that order.)
  const uint8_t *cached = nullptr;
  if (!(fd->stateB & kIsiBSwapped) && s.length == kIsiSectorSize) {
    bool numberForm = (fd->stateB & kIsiBNumberForm) != 0;
    uint64_t pointer = numberForm ? lfa / kIsiSectorSize : lfa;
    if ((!numberForm || lfa % kIsiSectorSize == 0) && pointer <= UINT32_MAX)
      cached = IsiCachedTree(fd, static_cast<uint32_t>(pointer));
  }
  if (cached) {
    memcpy(s.bytes, cached, kIsiSectorSize);
  } else if (TransReadAt(fd->fd, s.bytes, s.length, static_cast<int64_t>(lfa)) != s.length) {
    c.complete = false;
    return;
  }
  c.count++;
}

int IsiUndoRollback(IsiFD *fd) {
  Change &c = gChange;
  if (c.fd != fd) return kIsiOk;
  c.fd = nullptr;
  int rc = kIsiOk;
  const int saved = errno;
  for (unsigned i = c.count; i-- > 0;)
    if (!WriteAt(fd->fd, c.sectors[i].lfa, c.sectors[i].bytes, c.sectors[i].length)) rc = kIsiErrWrite;
  if (c.sizeKnown) {
    int64_t now = TransLseek(fd->fd, 0, SEEK_END);
    if (now > static_cast<int64_t>(c.fileSize) &&
        SysFtruncate(fd->fd, static_cast<int64_t>(c.fileSize)) != 0)
      rc = kIsiErrWrite;
  }
  memcpy(fd->control, c.control, sizeof c.control);
  fd->stateA = c.stateA;
  fd->stateB = c.stateB;
  fd->NextSeqDRN = c.NextSeqDRN;
  memcpy(fd->loadedWitness, c.loadedWitness, sizeof c.loadedWitness);
  fd->witnessLength = c.witnessLength;
  fd->Prev = c.prev;
  fd->valueFirstDrn = c.valueFirstDrn;
  fd->valuePrevDrn = c.valuePrevDrn;
  fd->valueKnown = c.valueKnown;
  // The tree buffer and the cache may hold what the change wrote: the next
  // read finds its place again from the restored images.
  IsiCacheDrop(fd);
  fd->qSpinCntr = ~IsiHeaderU32(fd, kIsiHdrSpinCntr);
  if (c.controlWritten) {
    // Part of the new images may have reached the file: the old ones go
    // back whole.
    fd->stateA |= kIsiADirtyMask;
    if (WriteHeaderSector(fd) != kIsiOk) rc = kIsiErrWrite;
  }
  if (!c.complete) {
    IsiLogFailure(fd, kIsiLogNoDump, nullptr, 0,
                  "IsiUndoRollback: sectors of the failed change could not all be kept\r\n");
    if (rc == kIsiOk) rc = kIsiErrWrite;
  }
  errno = saved;
  return rc;
}
