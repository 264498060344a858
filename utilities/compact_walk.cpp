// compact_walk.cpp - the compactor's in-order walk over an old tree, read
// sector by sector straight from the index file.  Every sector is checked
// before it is used: its position, its count, its level; a tree that
// loops (more sectors visited than the file holds) is a broken tree.
#include <string.h>

#include "core/sys.h"
#include "utilities/isam_compact.h"

namespace {

uint8_t Count(const uint8_t *s) { return s[kIsiTreeCount]; }
uint32_t LessThan(const CompactIsi *d, const uint8_t *s, uint32_t i) {
  return IsiGetU32(s + i * d->g.cbTotalKey + 4, kIsiNativeOrder);
}
uint32_t Greater(const uint8_t *s) { return IsiGetU32(s + kIsiTreeGreater, kIsiNativeOrder); }

// Reads the sector at pointer into the frame.  0 or -1..-5.
int ReadSector(CompactIsi *d, CompactWalkFrame *f, uint32_t pointer) {
  f->pointer = pointer;
  f->next = 0;
  f->lessDone = 0;
  if (pointer == 0) {
    memcpy(f->sector, d->control + kIsiRootByte, kIsiSectorSize);
  } else {
    uint64_t at = IsiSectorOffset(pointer, d->numberForm);
    if (at % kIsiSectorSize != 0) return -1;
    if (at < kIsiControlSize || at + kIsiSectorSize > d->indexSize) return -2;
    if (++d->sectorsRead > d->indexSize / kIsiSectorSize) return -5;
    if (SysPread(Cmd()->inFd, f->sector, kIsiSectorSize, static_cast<int64_t>(at)) !=
        static_cast<ssize_t>(kIsiSectorSize))
      return -3;
    if (d->swapped) XlatIsiTree(f->sector, kIsiSectorSize, d->g.cbTotalKey);
  }
  if (Count(f->sector) > d->g.cKeysPerSector) return -5;
  return 0;
}

int Push(CompactIsi *d, uint32_t pointer) {
  if (d->depth >= kCompactStack) return -4;
  d->depth++;
  return ReadSector(d, &d->stack[d->depth], pointer);
}

} // namespace

int FhStIreadSeq(CompactIsi *d) {
  if (d->walkEnded) return -6;
  if (d->depth < 0) {
    d->depth = 0;
    int rc = ReadSector(d, &d->stack[0], 0);
    if (rc) return rc;
  }
  for (;;) {
    CompactWalkFrame *f = &d->stack[d->depth];
    uint32_t count = Count(f->sector);
    if (f->next < count) {
      uint32_t lt = LessThan(d, f->sector, f->next);
      if (lt != 0 && !f->lessDone) {
        f->lessDone = 1;
        int rc = Push(d, lt);
        if (rc) return rc;
        continue;
      }
      IsiKeyEntryDecode(f->sector, kIsiSectorSize,
                        &d->g, f->next,
                        kIsiNativeOrder, &d->Prev);
      f->next++;
      f->lessDone = 0;
      return 0;
    }
    if (f->next == count) {
      f->next++;
      uint32_t gt = Greater(f->sector);
      if (gt != 0) {
        int rc = Push(d, gt);
        if (rc) return rc;
        continue;
      }
    }
    if (d->depth == 0) {
      d->walkEnded = 1;
      return -6;
    }
    d->depth--;
  }
}
