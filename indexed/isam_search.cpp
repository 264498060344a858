// isam_search.cpp - key search, key-order reads and key counts over the
// ISAM B-tree.
//
// A tree sector holds `count` entries in ascending order; the subtree under
// an entry's less-than pointer holds the keys between the previous entry
// and it, the subtree under the greater-than pointer the keys above the
// last entry.  Key order is the key, then the duplicate number.
//
// Bounds that keep a corrupt tree from running the engine away: every
// sector the walks stand in comes through ReadWalk (a count within the
// sector, entries in a non-root sector, never the deleted-record head),
// every descent pushes onto the 18-slot parent stack, and a count visits
// no more sectors than the file holds.
#include "indexed/isam_search.h"

#include <string.h>

#include "core/fcb.h"
#include "indexed/isam_key.h"
#include "indexed/isam_log.h"
#include "indexed/isam_space.h"

namespace {

// ---- Sector fields (images are in this machine's order) ------------------------

unsigned Count(const uint8_t *sector) { return sector[kIsiTreeCount]; }
uint32_t Greater(const uint8_t *sector) {
  return IsiGetU32(sector + kIsiTreeGreater, kIsiNativeOrder);
}

// Entry n (1-based) of a sector; n is at most count + 1, and for count + 1
// only the address is taken.
uint8_t *EntryAt(const IsiFD *fd, uint8_t *sector, unsigned n) {
  return sector + size_t(n - 1) * fd->cbTotalKey;
}
uint32_t Drn(const uint8_t *e) { return IsiGetU32(e, kIsiNativeOrder); }
uint32_t Less(const uint8_t *e) { return IsiGetU32(e + 4, kIsiNativeOrder); }
uint16_t Dup(const uint8_t *e) { return IsiGetU16(e + 8, kIsiNativeOrder); }
uint16_t RecLen(const uint8_t *e) { return IsiGetU16(e + 10, kIsiNativeOrder); }
const uint8_t *Key(const uint8_t *e) { return e + kIsiEntryFields; }

unsigned TreeCount(const IsiFD *fd) { return Count(fd->treeData); }

void Stand(IsiFD *fd, unsigned n) {
  fd->currentEntryNumber = static_cast<uint16_t>(n);
  fd->currentEntry = EntryAt(fd, fd->treeData, n);
}

uint32_t HeaderSpin(const IsiFD *fd) { return IsiHeaderU32(fd, kIsiHdrSpinCntr); }

void Log(const IsiFD *fd, const char *text) { IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s", text); }

// The bounds a sector meets before a walk stands in it: a count within the
// sector (ReadInto checks it too; the root image and a cached copy are
// checked again here) and at least one entry, since entry 1 of an empty
// sector is no key; only an empty index has a root without entries, and
// then nothing under it.
int CheckWalkSector(const IsiFD *fd, const uint8_t *sector, uint32_t pointer) {
  bool empty = Count(sector) == 0 && (pointer != fd->rootPointer || Greater(sector) != 0);
  if (Count(sector) > fd->cKeysPerSector || empty) {
    IsiLogFailure(fd, kIsiLogFull, sector, kIsiSectorSize,
                  "ReadSector: (Function)\r\n  Error='I58'\r\n  LFA=0x%08x  Verify Error: %d\r\n",
                  static_cast<uint32_t>(fd->qLFA), 10);
    return kIsiI58;
  }
  return kIsiOk;
}

// A tree sector into the tree buffer as qCurrentSector.  The head of the
// deleted-record list is no tree sector: ReadTreeSector reads it from the
// file and holds it to a tree's count.
int ReadWalk(IsiFD *fd, uint32_t pointer) {
  int rc = ReadTreeSector(fd, pointer);
  if (rc == kIsiOk) rc = CheckWalkSector(fd, fd->treeData, pointer);
  if (rc != kIsiOk) return rc;
  fd->qCurrentSector = pointer;
  Stand(fd, 1);
  return kIsiOk;
}

// Down one level: the current sector onto the stack, the child current.
int Descend(IsiFD *fd, uint32_t child) {
  int rc = PushSector(fd, fd->qCurrentSector);
  if (rc != kIsiOk) return rc;
  return ReadWalk(fd, child);
}

// From the current sector down the first entries' less-than pointers to the
// first key of the subtree; stands on it.
int DownFirst(IsiFD *fd) {
  Stand(fd, 1);
  while (Less(fd->currentEntry) != 0) {
    int rc = Descend(fd, Less(fd->currentEntry));
    if (rc != kIsiOk) return rc;
  }
  return kIsiOk;
}

// From the current sector down the greater-than pointers to the last key of
// the subtree; stands on it.
int DownLast(IsiFD *fd) {
  while (Greater(fd->treeData) != 0) {
    int rc = Descend(fd, Greater(fd->treeData));
    if (rc != kIsiOk) return rc;
  }
  Stand(fd, TreeCount(fd));
  return kIsiOk;
}

// The root image into the tree buffer, an empty stack.
int LoadRoot(IsiFD *fd) {
  fd->pStack = 0;
  memcpy(fd->treeData, fd->rootImage, kIsiSectorSize);
  fd->qCurrentSector = fd->rootPointer;
  Stand(fd, 1);
  return CheckWalkSector(fd, fd->treeData, fd->rootPointer);
}

int LostParent(IsiFD *fd, const char *who) {
  IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (I37)\r\n  FD->qCurrentSector=0x%08x\r\n", who,
                fd->qCurrentSector);
  return kIsiErrMark;
}

// Where the parent in the tree buffer leads to child: *n the entry whose
// less-than pointer it is, 0 for the greater-than pointer.  The parent
// must lead to it exactly once: a climb back to the first of two entries
// that share a child would walk that child again and again.  0 or -0x37.
int ChildIndex(IsiFD *fd, uint32_t child, unsigned *n, const char *who) {
  unsigned refs = Greater(fd->treeData) == child ? 1 : 0;
  *n = 0;
  for (unsigned i = 1; i <= TreeCount(fd); i++)
    if (Less(EntryAt(fd, fd->treeData, i)) == child) {
      refs++;
      *n = i;
    }
  return refs == 1 ? kIsiOk : LostParent(fd, who);
}

// The entry reached by a step becomes Prev; what the step passed of the
// same value is kept for a later re-find.
void CopyToPrev(IsiFD *fd, bool forward) {
  const uint8_t *e = fd->currentEntry;
  const bool sameValue = (fd->valueKnown & (kIsiValueFirst | kIsiValuePrevForward |
                                            kIsiValuePrevBackward | kIsiValueSeen)) &&
                         scomp(Key(e), fd->Prev.key, fd->cbKey) == 0;
  uint8_t known = 0;
  if (sameValue) {
    fd->valuePrevDrn = fd->Prev.qDataRecordNo;
    known |= forward ? kIsiValuePrevForward : kIsiValuePrevBackward;
    if (fd->valueKnown & kIsiValueFirst) known |= kIsiValueFirst;
  }
  if (Dup(e) == 0) {
    fd->valueFirstDrn = Drn(e);
    known |= kIsiValueFirst;
  }
  fd->valueKnown = static_cast<uint8_t>(known | kIsiValueSeen);
  memcpy(&fd->Prev, e, fd->cbTotalKey);
}

// DownAndOut: the position one past the last entry of a sector stands
// behind its whole greater-than subtree; this goes down to the subtree's
// last key.  (Going down only one level, as far as that sector's last
// entry, would be the same for the subtrees the climbs leave behind, which
// are bottom sectors, and wrong for any other.)
int DownAndOut(IsiFD *fd) {
  fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
  uint32_t g = Greater(fd->treeData);
  int rc = g == 0 ? LostParent(fd, "DownAndOut") : Descend(fd, g);
  if (rc == kIsiOk) rc = DownLast(fd);
  if (rc != kIsiOk && rc != kIsiErrMark)
    IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                  "DownAndOut: (Function.1.)\r\n  FD->qCurrentSector=0x%08x\r\n", fd->qCurrentSector);
  return rc;
}

// The at most 65536 entries of one value bound every step through them.
constexpr uint32_t kMaxDupSteps = 0x10001;

} // namespace

// ---- Keys ----------------------------------------------------------------------

void MovKeyBuf(IsiFD *fd, const uint8_t *key, uint16_t length) {
  uint16_t n = length < fd->cbKey ? length : fd->cbKey;
  if (fd->stateA & kIsiAUpperKeys) {
    for (uint16_t i = 0; i < n; i++) fd->Prev.key[i] = static_cast<uint8_t>(ToUpperC(key[i]));
  } else {
    memmove(fd->Prev.key, key, n);
  }
  memset(fd->Prev.key + n, ' ', fd->cbKey - n);
  fd->Prev.key[fd->cbKey] = 0;
  fd->valueKnown = 0; // Prev is a search key now, no entry of the tree
}

// ---- Search ----------------------------------------------------------------------

namespace {

// The sector a search stands in: the tree buffer, the root image or a
// sector in the cache, looked at where it lies.  Only the sector the search
// ends in goes into the tree buffer, where the position lives.
struct Walk {
  IsiFD *fd;
  const uint8_t *sector;
  void Hold() {
    if (sector != fd->treeData) memcpy(fd->treeData, sector, kIsiSectorSize);
    sector = fd->treeData;
  }
  // Down to child, the current sector onto the stack.
  int Down(uint32_t child) {
    int rc = PushSector(fd, fd->qCurrentSector);
    if (rc != kIsiOk) return rc;
    const uint8_t *hit = PeekTreeSector(fd, child, &rc);
    if (hit) {
      rc = CheckWalkSector(fd, hit, child);
      if (rc != kIsiOk) return rc;
      fd->qCurrentSector = child;
      sector = hit;
      return kIsiOk;
    }
    if (rc != kIsiNotFound) return rc;
    rc = ReadWalk(fd, child);
    sector = fd->treeData;
    return rc;
  }
};

} // namespace

int IsamReadKey(IsiFD *fd, uint16_t *recordLength) {
  const bool dupMode = fd->Prev.duplicatID != 0;
  fd->pStack = 0;
  fd->qCurrentSector = fd->rootPointer;
  Walk w{fd, fd->rootImage};
  int rc = CheckWalkSector(fd, w.sector, fd->rootPointer);
  if (rc != kIsiOk) {
    w.Hold();
    Stand(fd, 1);
    return rc;
  }
  fd->NextSeqDRN = IsiHeaderU32(fd, kIsiHdrNextSeqDRN);
  if (Count(w.sector) == 0) {
    w.Hold();
    Stand(fd, 1);
    fd->stateB |= kIsiBBeforeFirst | kIsiBAfterLast;
    return kIsiNotFound;
  }
  fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
  fd->stateB &= static_cast<uint8_t>(~(kIsiBBeforeFirst | kIsiBAfterLast | kIsiBNotReturned));
  uint16_t dup = 0xFFFF;
  bool found = false;
  unsigned n = 1;
  int result;
  // Each turn moves one entry on or one level down: at most count + 1
  // turns per sector and 18 levels.
  for (;;) {
    const uint8_t *sector = w.sector;
    if (n <= Count(sector)) {
      const uint8_t *e = sector + size_t(n - 1) * fd->cbTotalKey;
      int c = scomp(fd->Prev.key, Key(e), fd->cbKey);
      if (c == 0) {
        found = true;
        dup = Dup(e);
      }
      if (c < 0 || (c == 0 && !dupMode)) {
        if (c == 0 && Dup(e) == 0) {
          result = kIsiOk;
          break;
        }
        if (Less(e) == 0) {
          fd->stateB |= kIsiBNotReturned;
          result = kIsiNotFound;
          break;
        }
        rc = w.Down(Less(e));
        if (rc != kIsiOk) {
          w.Hold();
          Log(fd, "IsamReadKey: (Function.2.)\r\n");
          return rc;
        }
        n = 1;
        continue;
      }
      n++;
      continue;
    }
    uint32_t g = Greater(sector);
    if (g == 0 && dupMode) {
      result = kIsiNotFound;
      break;
    }
    if (g == 0) {
      // Past the last key of a bottom sector: the next greater key is the
      // parent entry this subtree hangs under.
      w.Hold();
      Stand(fd, 1);
      int mode = (fd->stateA & kIsiARepositioning) ? 1 : 0;
      rc = UtilFindLFAup1(fd, mode, 0);
      if (rc == kIsiErrStackEmpty) {
        Log(fd, "IsamReadKey: (Function.1.)\r\n");
        fd->stateB |= kIsiBAfterLast;
        return kIsiNotFound;
      }
      return rc == kIsiOk ? kIsiNotFound : rc;
    }
    rc = w.Down(g);
    if (rc != kIsiOk) {
      w.Hold();
      Log(fd, "IsamReadKey: (Function.3.)\r\n");
      return rc;
    }
    n = 1;
  }
  w.Hold();
  Stand(fd, n);
  if (n <= TreeCount(fd)) {
    fd->Prev.qDataRecordNo = Drn(fd->currentEntry);
    fd->currentRecordLength = RecLen(fd->currentEntry);
  } else {
    fd->currentRecordLength = 0; // one past the last entry: no entry there
  }
  if (recordLength) *recordLength = fd->currentRecordLength;
  fd->Prev.duplicatID = dupMode ? dup : 0;
  if (found && result == kIsiNotFound) result = kIsiErrDuplicate;
  return result;
}

namespace {

// The parent in the tree buffer leads to child through entry n, but the
// child is not one level below where the insert side expects a sector of
// expectedLevel: a new, empty sector of that level goes between them, with
// the child as its greater-than subtree, and becomes current, the parent
// back on the stack above it.  Only the parent is written; the caller
// fills and writes the new sector.
int PutSectorBetween(IsiFD *fd, unsigned n, uint32_t child, uint16_t expectedLevel) {
  uint32_t parent = fd->qCurrentSector;
  uint32_t fresh = 0;
  int rc = AllocateSector(fd, &fresh);
  if (rc != kIsiOk) return rc;
  IsiPutU32(EntryAt(fd, fd->treeData, n) + 4, fresh, kIsiNativeOrder);
  rc = WriteTreeSector(fd, parent);
  if (rc == kIsiOk) rc = PushSector(fd, parent);
  if (rc != kIsiOk) return rc;
  memset(fd->treeData, 0, kIsiSectorSize);
  IsiPutU16(fd->treeData + kIsiTreeLevel, expectedLevel, kIsiNativeOrder);
  IsiPutU32(fd->treeData + kIsiTreeGreater, child, kIsiNativeOrder);
  fd->qCurrentSector = fresh;
  Stand(fd, 1);
  return kIsiOk;
}

} // namespace

int UtilFindLFAup1(IsiFD *fd, int mode, uint16_t expectedLevel) {
  // Each turn pops one parent: bounded by the stack.
  for (;;) {
    uint32_t child = fd->qCurrentSector;
    int rc = ReadPrevSector(fd);
    if (rc == kIsiOk) rc = CheckWalkSector(fd, fd->treeData, fd->qCurrentSector);
    if (rc != kIsiOk) {
      Log(fd, "UtilFindLFAup1: (Function.1.)\r\n");
      return rc;
    }
    // A parent that no longer leads to the child: standing one past its
    // last entry would hand out bytes behind the entries.
    unsigned n;
    rc = ChildIndex(fd, child, &n, "UtilFindLFAup1");
    if (rc != kIsiOk) return rc;
    if (n != 0) {
      uint16_t level = IsiGetU16(fd->treeData + kIsiTreeLevel, kIsiNativeOrder);
      if (expectedLevel != 0 && expectedLevel != level) {
        rc = PutSectorBetween(fd, n, child, expectedLevel);
        if (rc != kIsiOk) {
          Log(fd, "UtilFindLFAup1: (Function.2.)\r\n");
          return rc;
        }
      } else {
        Stand(fd, n);
      }
      fd->stateB |= kIsiBNotReturned;
      return kIsiOk;
    }
    if (mode != 1) {
      Stand(fd, TreeCount(fd) + 1);
      fd->stateA |= kIsiAAfterSectorEnd;
      return kIsiOk;
    }
  }
}

int PositionFirstKey(IsiFD *fd) {
  int rc = LoadRoot(fd);
  if (rc != kIsiOk) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                  "PositionFirstKey: (Function.1.)\r\n  ISI_ROOT_SEC=0x%08x\r\n", fd->rootPointer);
    return rc;
  }
  if (TreeCount(fd) != 0) {
    rc = DownFirst(fd);
    if (rc != kIsiOk) {
      IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                    "PositionFirstKey: (Function.2.)\r\n  FD->qCurrentSector=0x%08x\r\n",
                    fd->qCurrentSector);
      return rc;
    }
  }
  Stand(fd, 1);
  // An earlier search or delete may have left one-past-the-end or
  // after-the-last behind.
  fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
  fd->stateB &= static_cast<uint8_t>(~kIsiBAfterLast);
  fd->stateB |= kIsiBBeforeFirst;
  if (TreeCount(fd) == 0) fd->stateB |= kIsiBAfterLast;
  return kIsiOk;
}

// ---- Key order -------------------------------------------------------------------

namespace {

// The step of IsamReadSeq from the current entry (or from one past the
// last entry of the sector) to the next key.
int StepForward(IsiFD *fd) {
  unsigned count = TreeCount(fd);
  if (fd->currentEntryNumber < count) {
    Stand(fd, fd->currentEntryNumber + 1u);
    if (Less(fd->currentEntry) == 0) return kIsiOk;
    int rc = Descend(fd, Less(fd->currentEntry));
    if (rc == kIsiOk) rc = DownFirst(fd);
    if (rc != kIsiOk)
      IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                    "IsamReadSeq: (Function.5.)\r\n  FD->qCurrentSector='0x%08x'\r\n",
                    fd->qCurrentSector);
    return rc;
  }
  if (Greater(fd->treeData) != 0) {
    int rc = Descend(fd, Greater(fd->treeData));
    if (rc == kIsiOk) rc = DownFirst(fd);
    if (rc != kIsiOk)
      IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                    "IsamReadSeq: (Function.6.)\r\n  FD->qCurrentSector='0x%08x'\r\n",
                    fd->qCurrentSector);
    return rc;
  }
  // The subtree is done: up to the entry it hangs under, through parents
  // left by their greater-than pointer.
  for (;;) {
    uint32_t child = fd->qCurrentSector;
    if (fd->pStack == 0) {
      fd->stateB |= kIsiBAfterLast;
      return kIsiNotFound;
    }
    int rc = ReadPrevSector(fd);
    if (rc == kIsiOk) rc = CheckWalkSector(fd, fd->treeData, fd->qCurrentSector);
    if (rc != kIsiOk) {
      Log(fd, "IsamReadSeq: (Function.4.)\r\n");
      return rc;
    }
    unsigned n;
    rc = ChildIndex(fd, child, &n, "IsamReadSeq");
    if (rc != kIsiOk) return rc;
    if (n != 0) {
      Stand(fd, n);
      return kIsiOk;
    }
  }
}

// The mirror step of IsamReadPrior.
int StepBack(IsiFD *fd) {
  unsigned count = TreeCount(fd);
  if (fd->currentEntryNumber > count) {
    // One past the last entry: the key before is the last of the
    // greater-than subtree, or the last entry itself.
    if (Greater(fd->treeData) != 0) return DownAndOut(fd);
    Stand(fd, count);
    return kIsiOk;
  }
  if (Less(fd->currentEntry) != 0) {
    int rc = Descend(fd, Less(fd->currentEntry));
    if (rc == kIsiOk) rc = DownLast(fd);
    if (rc != kIsiOk)
      IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                    "UtilTraverseLGmax: (Function.2.)\r\n  FD->qCurrentSector=0x%08x\r\n",
                    fd->qCurrentSector);
    return rc;
  }
  if (fd->currentEntryNumber > 1) {
    Stand(fd, fd->currentEntryNumber - 1u);
    return kIsiOk;
  }
  for (;;) {
    uint32_t child = fd->qCurrentSector;
    if (fd->pStack == 0) {
      fd->stateB |= kIsiBBeforeFirst;
      return kIsiNotFound;
    }
    int rc = ReadPrevSector(fd);
    if (rc == kIsiOk) rc = CheckWalkSector(fd, fd->treeData, fd->qCurrentSector);
    if (rc != kIsiOk) {
      Log(fd, "IsamReadPrior: (Function.4.)\r\n");
      return rc;
    }
    unsigned n;
    rc = ChildIndex(fd, child, &n, "IsamReadPrior");
    if (rc != kIsiOk) return rc;
    if (n > 1) {
      Stand(fd, n - 1);
      return kIsiOk;
    }
    if (n == 1) continue; // under the first entry: nothing before it here
    Stand(fd, TreeCount(fd));
    return kIsiOk;
  }
}

// Finds the position again when another process changed the index since
// this descriptor last looked.
int Reposition(IsiFD *fd, const char *failure) {
  fd->stateA |= kIsiARepositioning;
  int rc = IsamReadWithDID(fd, kIsiSeqMoveOnly);
  fd->stateA &= static_cast<uint8_t>(~kIsiARepositioning);
  if (rc != kIsiOk) Log(fd, failure);
  return rc;
}

} // namespace

int IsamReadSeq(IsiFD *fd, int mode) {
  // Before the first key the next one is the first, whatever changed.
  // (Both ends at once: the index was empty; the working entry says where
  // the reader stood.)
  const bool beforeFirstOnly =
      (fd->stateB & (kIsiBBeforeFirst | kIsiBAfterLast)) == kIsiBBeforeFirst;
  if (mode == kIsiSeqReadks && fd->qSpinCntr != HeaderSpin(fd) && !beforeFirstOnly) {
    int rc = Reposition(fd, "IsamReadSeq: (Function.1.)\r\n");
    if (rc != kIsiOk) return rc;
    fd->stateB &= static_cast<uint8_t>(~kIsiBBeforeFirst);
  }
  if (fd->stateB & kIsiBAfterLast) return kIsiNotFound;
  int rc = kIsiOk;
  if ((fd->stateB & kIsiBNotReturned) && fd->currentEntryNumber <= TreeCount(fd)) {
    fd->stateB &= static_cast<uint8_t>(~(kIsiBNotReturned | kIsiBBeforeFirst));
  } else if (fd->stateB & kIsiBBeforeFirst) {
    rc = PositionFirstKey(fd);
    if (rc != kIsiOk) return rc;
    if (fd->stateB & kIsiBAfterLast) return kIsiNotFound;
  } else {
    // One past the last entry, not yet returned, is where a duplicate-mode
    // search stops: its next key is the one after the sector's last entry.
    fd->stateB &= static_cast<uint8_t>(~kIsiBNotReturned);
    if (fd->stateA & kIsiAAfterSectorEnd) {
      rc = DownAndOut(fd);
      if (rc != kIsiOk) return rc;
    }
    rc = StepForward(fd);
    if (rc != kIsiOk) return rc;
  }
  fd->stateB &= static_cast<uint8_t>(~kIsiBBeforeFirst);
  if (mode != kIsiSeqMoveOnly) CopyToPrev(fd, true);
  return kIsiOk;
}

int IsamReadPrior(IsiFD *fd) {
  // After the last key the one before is the last, whatever changed.
  if (fd->qSpinCntr != HeaderSpin(fd) && !(fd->stateB & kIsiBAfterLast)) {
    int rc = Reposition(fd, "IsamReadPrior: (Function.1.)\r\n");
    if (rc != kIsiOk) return rc;
  }
  int rc;
  if (fd->stateB & kIsiBAfterLast) {
    // After the last key is after the whole tree, wherever the climb that
    // found it stopped: the last key is found from the root.
    fd->stateB &= static_cast<uint8_t>(~(kIsiBAfterLast | kIsiBNotReturned));
    fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
    rc = LoadRoot(fd);
    if (rc == kIsiOk && TreeCount(fd) == 0) {
      fd->stateB |= kIsiBBeforeFirst | kIsiBAfterLast;
      return kIsiNotFound;
    }
    if (rc == kIsiOk) rc = DownLast(fd);
    if (rc != kIsiOk) {
      IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                    "UtilTraverseLGmax: (Function.2.)\r\n  FD->qCurrentSector=0x%08x\r\n",
                    fd->qCurrentSector);
      return rc;
    }
  } else {
    if (fd->stateB & kIsiBBeforeFirst) return kIsiNotFound;
    fd->stateB &= static_cast<uint8_t>(~kIsiBNotReturned);
    if (fd->stateA & kIsiAAfterSectorEnd)
      rc = DownAndOut(fd);
    else
      rc = StepBack(fd);
    if (rc != kIsiOk) return rc;
  }
  CopyToPrev(fd, false);
  return kIsiOk;
}

// ---- Finding the position again ------------------------------------------------

namespace {

// Where the value's first entry E0 (number 0, not the working entry) stands
// against the working entry, whose number d is above 0.  E0 is the value's
// first key of old, which came before, or a later key renumbered 0 when the
// keys before it went, whose old number the file no longer holds.  What
// the steps to the working entry passed decides where they can: E0 is the
// first key they saw or the one passed just before (before), the one
// passed just before by a step backward (after), or another one than the
// first they saw, which is then gone (after, unless a key of old stands
// between E0 and the working entry's place: kFirstLikelyAfter).  Without
// such knowledge E0 is taken for the first key of old: the working entry
// alone went, which is by far the likelier change.
enum FirstPlace { kFirstBefore, kFirstAfter, kFirstLikelyAfter };
FirstPlace PlaceOfFirst(const IsiFD *fd, uint32_t drn) {
  const bool firstKnown = (fd->valueKnown & kIsiValueFirst) != 0;
  if (firstKnown && fd->valueFirstDrn == drn) return kFirstBefore;
  if ((fd->valueKnown & kIsiValuePrevForward) && fd->valuePrevDrn == drn) return kFirstBefore;
  if ((fd->valueKnown & kIsiValuePrevBackward) && fd->valuePrevDrn == drn) return kFirstAfter;
  return firstKnown ? kFirstLikelyAfter : kFirstBefore;
}

// Stands on the value's first entry again, marked not yet returned.
int BackToFirst(IsiFD *fd, uint16_t savedDup, uint32_t savedDrn) {
  fd->Prev.duplicatID = 0;
  int rc = IsamReadKey(fd, &fd->Prev.cRecordLength);
  fd->Prev.duplicatID = savedDup;
  fd->Prev.qDataRecordNo = savedDrn;
  if (rc != kIsiOk && rc != kIsiErrDuplicate && rc != kIsiNotFound) return rc;
  fd->stateB |= kIsiBNotReturned;
  return kIsiOk;
}

} // namespace

// The working entry (key, duplicate number d, DRN r) is found again among
// the entries of its value, which keep their order: an entry inserted since
// comes after every old one, and a delete renumbers only the first entry
// left (to 0).  The working entry is the one with DRN r and number d, or
// the first entry with DRN r numbered 0 when the ones before it went.  When
// it is gone, the position is the first entry that came after it: numbers
// above d, or E0 when it is a renumbered later key.
int IsamReadWithDID(IsiFD *fd, int mode) {
  const uint16_t d = fd->Prev.duplicatID;
  const uint32_t r = fd->Prev.qDataRecordNo;
  const bool savedNotReturned = (fd->stateB & kIsiBNotReturned) != 0;
  uint8_t key[kIsiMaxKeyLength];
  memcpy(key, fd->Prev.key, fd->cbKey);
  fd->Prev.duplicatID = 0;
  uint16_t length = 0;
  int rc = IsamReadKey(fd, &length);
  // The working entry stays the one last returned.
  fd->Prev.duplicatID = d;
  fd->Prev.qDataRecordNo = r;
  if (rc == kIsiNotFound) return kIsiOk;
  if (rc != kIsiOk && rc != kIsiErrDuplicate) {
    Log(fd, "IsamReadWithDID: (Function.1.)\r\n");
    return rc;
  }
  fd->Prev.cRecordLength = length;
  // E0 likely after the working entry is taken for it unless an entry that
  // came before the working one stands behind E0.
  bool firstPending = false;
  for (uint32_t steps = 0;; steps++) {
    const uint8_t *e = fd->currentEntry;
    if (scomp(Key(e), key, fd->cbKey) != 0) break; // the value ended: the next key came after
    const uint16_t dup = Dup(e);
    const bool first = steps == 0;
    if (Drn(e) == r && (dup == d || (first && dup == 0))) {
      if (!savedNotReturned)
        fd->stateB &= static_cast<uint8_t>(~kIsiBNotReturned);
      else
        fd->stateB |= kIsiBNotReturned;
      return kIsiOk;
    }
    if (first && dup == 0 && d > 0) {
      FirstPlace place = PlaceOfFirst(fd, Drn(e));
      if (place == kFirstAfter) break;
      firstPending = place == kFirstLikelyAfter;
    } else if (first && d == 0) {
      break; // the working entry was the value's first: all that is left came after
    } else if (dup > d) {
      // E0's old number lies below the next entry's: at most d + 1 there,
      // and E0 is not the working entry, so E0 came before it.
      if (firstPending && !(steps == 1 && dup <= d + 1)) return BackToFirst(fd, d, r);
      firstPending = false;
      break;
    } else {
      firstPending = false; // an entry of old stands behind E0: E0 came before
    }
    rc = steps < kMaxDupSteps ? IsamReadSeq(fd, mode) : kIsiErrLoop;
    if (rc == kIsiNotFound) {
      if (firstPending) return BackToFirst(fd, d, r);
      return kIsiOk; // the key and all after it are gone
    }
    if (rc != kIsiOk) {
      Log(fd, "IsamReadWithDID: (Function.2.)\r\n");
      return rc;
    }
  }
  if (firstPending) return BackToFirst(fd, d, r);
  fd->stateB |= kIsiBNotReturned;
  return kIsiOk;
}

int IsamReadByKeyAndPosition(IsiFD *fd, int mode) {
  const uint32_t savedDrn = fd->Prev.qDataRecordNo;
  const bool savedNotReturned = (fd->stateB & kIsiBNotReturned) != 0;
  uint8_t key[kIsiMaxKeyLength];
  memcpy(key, fd->Prev.key, fd->cbKey);
  fd->Prev.duplicatID = 0;
  int rc = IsamReadKey(fd, nullptr);
  if (rc == kIsiNotFound) return kIsiErrNoDrn;
  if (rc != kIsiOk && rc != kIsiErrDuplicate) {
    Log(fd, "IsamReadByKeyAndPosition: (Function.1.)\r\n");
    return rc;
  }
  for (uint32_t steps = 0;; steps++) {
    const uint8_t *e = fd->currentEntry;
    if (scomp(Key(e), key, fd->cbKey) != 0) {
      fd->stateB |= kIsiBNotReturned;
      rc = kIsiOk;
      break;
    }
    if (Drn(e) == savedDrn) {
      rc = kIsiOk;
      break;
    }
    rc = steps < kMaxDupSteps ? IsamReadSeq(fd, mode) : kIsiErrNoDrn;
    if (rc == kIsiNotFound || rc == kIsiErrNoDrn) return kIsiErrNoDrn;
    if (rc != kIsiOk) {
      Log(fd, "IsamReadByKeyAndPosition: (Function.2.)\r\n");
      return rc;
    }
  }
  if (savedNotReturned) fd->stateB |= kIsiBNotReturned;
  return rc;
}

// ---- The verbs' entry points ---------------------------------------------------

int Iread(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenForReadIfBadHeader(fcb, fd);
  if (rc != kIsiOk) {
    Log(fd, "Iread: (Function.1.)\r\n");
    return rc;
  }
  fd->Prev.duplicatID = 0;
  uint16_t length = 0;
  rc = IsamReadKey(fd, &length);
  if (rc != kIsiOk && rc != kIsiNotFound && rc != kIsiErrDuplicate) {
    Log(fd, "Iread: (Function.2.)\r\n");
    return rc;
  }
  if (rc == kIsiOk) {
    fd->qSpinCntr = HeaderSpin(fd);
    fd->valueFirstDrn = fd->Prev.qDataRecordNo;
    fd->valueKnown = kIsiValueSeen | kIsiValueFirst;
  }
  fd->Prev.cRecordLength = length;
  return rc;
}

int IreadSeq(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenForReadIfBadHeader(fcb, fd);
  if (rc != kIsiOk) {
    Log(fd, "IreadSeq: (Function.1.)\r\n");
    return rc;
  }
  rc = IsamReadSeq(fd, kIsiSeqReadks);
  if (rc == kIsiOk) fd->qSpinCntr = HeaderSpin(fd);
  else if (rc != kIsiNotFound) Log(fd, "IreadSeq: (Function.2.)\r\n");
  return rc;
}

int IreadPrior(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenForReadIfBadHeader(fcb, fd);
  if (rc != kIsiOk) {
    Log(fd, "IreadPrior: (Function.1.)\r\n");
    return rc;
  }
  rc = IsamReadPrior(fd);
  if (rc == kIsiOk) fd->qSpinCntr = HeaderSpin(fd);
  else if (rc != kIsiNotFound) Log(fd, "IreadPrior: (Function.2.)\r\n");
  return rc;
}

// ---- Counting --------------------------------------------------------------------

namespace {

// One count: the bounds, and how many sectors it may still read (each
// sector of a sound tree is read at most once).
struct CountWalk {
  IsiFD *fd;
  const uint8_t *lower;
  const uint8_t *upper;
  uint32_t budget;
  uint32_t total;
};

// Adds the keys of the subtree at pointer that lie between the bounds.
// The subtree's keys lie between lo and hi (null: unbounded), the keys of
// the parent entries around it, so a subtree wholly outside the bounds is
// not read.
int CountSubtree(CountWalk *w, uint32_t pointer, const uint8_t *lo, const uint8_t *hi,
                 unsigned depth) {
  IsiFD *fd = w->fd;
  if (pointer == 0) return kIsiOk;
  if (depth >= kIsiStackLimit) {
    Log(fd, "ICount: (Function.3.)\r\n");
    return kIsiErrStackFull;
  }
  if (w->budget == 0) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "ICount: (Function.4.)\r\n  LFA=0x%08x\r\n",
                  static_cast<uint32_t>(IsiLfaOf(fd, pointer)));
    return kIsiErrLoop;
  }
  w->budget--;
  uint8_t sector[kIsiSectorSize];
  // The head of the deleted-record list lies among the control sectors,
  // which hold no tree sector; ReadSector would hand out its image.
  int rc = pointer == fd->headPointer ? kIsiErrRead : ReadSector(fd, pointer, sector);
  // A sector below the root without entries is refused as the walks refuse it.
  if (rc == kIsiOk && (Count(sector) > fd->cKeysPerSector ||
                       (Count(sector) == 0 && (depth > 0 || Greater(sector) != 0))))
    rc = kIsiI58;
  if (rc != kIsiOk) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "ICount: (Function.2.)\r\n  LFA=0x%08x\r\n",
                  static_cast<uint32_t>(IsiLfaOf(fd, pointer)));
    return rc;
  }
  const size_t n = fd->cbKey;
  const uint8_t *below = lo; // the key below the next subtree
  for (unsigned i = 1; i <= Count(sector) + 1u; i++) {
    const bool entry = i <= Count(sector);
    const uint8_t *e = entry ? EntryAt(fd, sector, i) : nullptr;
    const uint8_t *above = entry ? Key(e) : hi; // the key above it
    uint32_t child = entry ? Less(e) : Greater(sector);
    // Keys of the child lie in [below, above]: none can count when above is
    // below the lower bound or below is above the upper one.
    bool out = (above && scomp(above, w->lower, n) < 0) || (below && scomp(below, w->upper, n) > 0);
    if (!out) {
      rc = CountSubtree(w, child, below, above, depth + 1);
      if (rc != kIsiOk) return rc;
    }
    if (entry && scomp(Key(e), w->lower, n) >= 0 && scomp(Key(e), w->upper, n) <= 0) w->total++;
    // Sorted entries: nothing after one above the upper bound counts.
    if (entry && scomp(Key(e), w->upper, n) > 0) break;
    below = above;
  }
  return kIsiOk;
}

} // namespace

int ICount(FCB *fcb, const uint8_t *upper, uint16_t upperLength, uint32_t *count) {
  *count = 0;
  IsiFD *fd = fcb ? static_cast<IsiFD *>(fcb->kindBlock) : nullptr;
  if (!fd) return kIsiErrHeader;
  int rc = IcheckOpenForReadIfBadHeader(fcb, fd);
  if (rc != kIsiOk) return rc;
  uint8_t lower[kIsiMaxKeyLength + 2];
  memcpy(lower, fd->Prev.key, fd->cbKey);
  MovKeyBuf(fd, upper, upperLength);
  uint16_t prefix = upperLength < fd->cbKey ? upperLength : fd->cbKey;
  if (scomp(lower, fd->Prev.key, prefix) > 0) return kIsiOk;
  // A sound tree is read one sector at a time, each at most once: more
  // reads than the file has sectors means the tree leads back into itself.
  uint32_t end = 0, sectors = 0;
  rc = IsiFileEnd(fd, &end, &sectors);
  if (rc != kIsiOk) return rc;
  CountWalk w{fd, lower, fd->Prev.key, sectors, 0};
  rc = CountSubtree(&w, fd->rootPointer, nullptr, nullptr, 0);
  if (rc != kIsiOk) return rc;
  *count = w.total;
  return kIsiOk;
}
