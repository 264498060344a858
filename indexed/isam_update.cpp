// isam_update.cpp - key insert and delete over the ISAM B-tree.
//
// A tree sector holds `count` entries in ascending order (key, then
// duplicate number); an entry's less-than pointer leads to the keys between
// the entry before it and itself, the sector's greater-than pointer to the
// keys above its last entry.  The parent stack holds the sectors above the
// current one, root first; every change here leaves it describing the path
// to the position, so a read that follows can climb from there.
#include "indexed/isam_update.h"

#include <stdio.h>
#include <string.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "indexed/isam_key.h"
#include "indexed/isam_log.h"
#include "indexed/isam_search.h"
#include "indexed/isam_space.h"

namespace {

// ---- Sector fields (images are in this machine's order) ------------------------

unsigned Count(const uint8_t *s) { return s[kIsiTreeCount]; }
void SetCount(uint8_t *s, unsigned n) { s[kIsiTreeCount] = static_cast<uint8_t>(n); }
uint16_t Level(const uint8_t *s) { return IsiGetU16(s + kIsiTreeLevel, kIsiNativeOrder); }
void SetLevel(uint8_t *s, uint16_t v) { IsiPutU16(s + kIsiTreeLevel, v, kIsiNativeOrder); }
uint32_t Greater(const uint8_t *s) { return IsiGetU32(s + kIsiTreeGreater, kIsiNativeOrder); }
void SetGreater(uint8_t *s, uint32_t v) { IsiPutU32(s + kIsiTreeGreater, v, kIsiNativeOrder); }

uint8_t *EntryAt(const IsiFD *fd, uint8_t *s, unsigned n) { return s + size_t(n - 1) * fd->cbTotalKey; }
uint32_t Drn(const uint8_t *e) { return IsiGetU32(e, kIsiNativeOrder); }
uint32_t Less(const uint8_t *e) { return IsiGetU32(e + 4, kIsiNativeOrder); }
void SetLess(uint8_t *e, uint32_t v) { IsiPutU32(e + 4, v, kIsiNativeOrder); }
uint16_t Dup(const uint8_t *e) { return IsiGetU16(e + 8, kIsiNativeOrder); }
void SetDup(uint8_t *e, uint16_t v) { IsiPutU16(e + 8, v, kIsiNativeOrder); }
const uint8_t *Key(const uint8_t *e) { return e + kIsiEntryFields; }

void Stand(IsiFD *fd, unsigned n) {
  fd->currentEntryNumber = static_cast<uint16_t>(n);
  fd->currentEntry = EntryAt(fd, fd->treeData, n);
}

void Log(const IsiFD *fd, const char *text) { IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s", text); }

uint16_t RootLevel(const IsiFD *fd) { return Level(fd->rootImage); }

bool NumberForm(const IsiFD *fd) { return (fd->stateB & kIsiBNumberForm) != 0; }

// A tree sector a change stands in must hold entries (only the root may be
// empty) within the sector, at a position that names an entry or one past
// the last.
bool SectorUsable(const IsiFD *fd, const uint8_t *s, uint32_t pointer) {
  return Count(s) <= fd->cKeysPerSector && (Count(s) > 0 || pointer == fd->rootPointer);
}

int BadSector(const IsiFD *fd, const char *who) {
  IsiLogFailure(fd, kIsiLogFull, fd->treeData, kIsiSectorSize,
                "%s: (I58)\r\n  FD->qCurrentSector=0x%08x\r\n", who, fd->qCurrentSector);
  return kIsiI58;
}

// A child into the tree buffer, the current sector pushed above it.
int Descend(IsiFD *fd, uint32_t child) {
  int rc = PushSector(fd, fd->qCurrentSector);
  if (rc == kIsiOk) rc = ReadTreeSector(fd, child);
  if (rc != kIsiOk) return rc;
  fd->qCurrentSector = child;
  Stand(fd, 1);
  if (!SectorUsable(fd, fd->treeData, child) || Count(fd->treeData) == 0) return kIsiI58;
  return kIsiOk;
}

// From the entry stood on down the first entries' less-than pointers to a
// sector whose first entry has none.
int DownFirstFrom(IsiFD *fd) {
  while (Less(fd->currentEntry) != 0) {
    int rc = Descend(fd, Less(fd->currentEntry));
    if (rc != kIsiOk) return rc;
  }
  return kIsiOk;
}

// Closes entry n of a sector with count entries; the slot freed is zeroed.
void CloseAt(const IsiFD *fd, uint8_t *s, unsigned count, unsigned n) {
  uint8_t *at = EntryAt(fd, s, n);
  memmove(at, at + fd->cbTotalKey, size_t(count - n) * fd->cbTotalKey);
  memset(EntryAt(fd, s, count), 0, fd->cbTotalKey);
}

IsamCompactRunner gCompactRunner = nullptr;

} // namespace

void IsamSetCompactRunner(IsamCompactRunner runner) { gCompactRunner = runner; }

// ---- Insert ----------------------------------------------------------------------

namespace {

// Where an insert stands: the entry goes in at position pos (1-based) of the
// sector in the tree buffer; entries of 12 + key bytes, at most 31 a sector
// and one more while a full sector is split.
constexpr size_t kCombinedBytes = (kIsiMaxKeysPerSector + 1) * (kIsiEntryFields + kIsiMaxKeyLength + 2);

// The sector's entries with `entry` put in at pos and the pointers fixed:
// the new entry takes the less-than pointer of the one that now follows it
// (the greater-than pointer when it is last), and that pointer becomes
// `carried`.  *greater gets the sector's greater-than pointer afterwards.
void Combine(const IsiFD *fd, const uint8_t *entry, uint32_t carried, unsigned pos, uint8_t *out,
             uint32_t *greater) {
  const unsigned count = Count(fd->treeData);
  const size_t len = fd->cbTotalKey;
  memcpy(out, fd->treeData, (pos - 1) * len);
  memcpy(out + pos * len, fd->treeData + (pos - 1) * len, (count - pos + 1) * len);
  uint8_t *ne = out + (pos - 1) * len;
  memcpy(ne, entry, len);
  *greater = Greater(fd->treeData);
  if (pos <= count) {
    uint8_t *follow = ne + len;
    SetLess(ne, Less(follow));
    SetLess(follow, carried);
  } else {
    SetLess(ne, *greater);
    *greater = carried;
  }
}

// Puts a new stack slot at index at, the slots from there moving down one;
// depth is the depth that then stands for the path.  False when the stack
// has no room: the path is then lost.
bool InsertSlot(IsiFD *fd, unsigned at, uint16_t *depth, uint32_t pointer) {
  if (*depth + 1u > kIsiStackSlots || at > *depth) return false;
  for (unsigned i = *depth; i > at; i--) fd->qStack[i] = fd->qStack[i - 1];
  fd->qStack[at] = pointer;
  (*depth)++;
  return true;
}

} // namespace

int IsamKeyInsert(IsiFD *fd, int mode) {
  const unsigned per = fd->cKeysPerSector, half = per / 2;
  const size_t len = fd->cbTotalKey;
  if (per == 0 || per > kIsiMaxKeysPerSector) return kIsiI58;
  if (mode == kIsiInsertNewDrn) {
    uint32_t drn = 0;
    int rc = AllocateDRN(fd, &drn);
    if (rc != kIsiOk) return rc;
    fd->Prev.qDataRecordNo = drn;
  } else if (fd->Prev.qDataRecordNo >= fd->NextSeqDRN) {
    // A DRN at or past the end of the numbers handed out: the snapshot
    // follows it and the header's next number moves on behind it.
    uint32_t drn = fd->Prev.qDataRecordNo;
    uint64_t next = uint64_t(drn) + (NumberForm(fd) ? 1 : fd->Prev.cRecordLength);
    if (next > 0xFFFFFFFFu) return kIsiErrTooFar;
    fd->NextSeqDRN = drn;
    IsiSetHeaderU32(fd, kIsiHdrNextSeqDRN, static_cast<uint32_t>(next));
  }
  fd->Prev.qLessThanSector = 0;
  const uint32_t drn = fd->Prev.qDataRecordNo;

  // The entry to put in, with its final duplicate number.
  uint8_t entry[kIsiEntryFields + kIsiMaxKeyLength + 2] = {};
  memcpy(entry, &fd->Prev, len);
  SetLess(entry, 0);
  SetDup(entry, static_cast<uint16_t>(fd->Prev.duplicatID + 1));
  uint32_t carried = 0;
  uint8_t newKey[kIsiMaxKeyLength];
  memcpy(newKey, Key(entry), fd->cbKey);

  uint16_t depth = fd->pStack; // the path to the exit sector
  bool split = false, pathLost = false;
  uint32_t exitSector = 0;
  uint8_t combined[kCombinedBytes];
  // One turn per level: the climbs are bounded by the stack, and a root
  // split is followed by an insert into the root that has room.
  for (unsigned turn = 0;; turn++) {
    const unsigned count = Count(fd->treeData);
    const unsigned pos = fd->currentEntryNumber;
    // An empty sector is one just hung into an empty subtree or put
    // between levels, for this insert to fill.
    if (turn > kIsiStackSlots + 1 || count > per || pos < 1 || pos > count + 1)
      return BadSector(fd, "IsamKeyInsert");
    uint32_t greater;
    Combine(fd, entry, carried, pos, combined, &greater);
    if (count < per) {
      memcpy(fd->treeData, combined, (count + 1) * len);
      SetCount(fd->treeData, count + 1);
      SetGreater(fd->treeData, greater);
      int rc = WriteTreeSector(fd, fd->qCurrentSector);
      if (rc != kIsiOk) return rc;
      if (!split) exitSector = fd->qCurrentSector;
      break;
    }
    // Full: split around the entry at index half of the full sector.
    const uint32_t self = fd->qCurrentSector;
    const bool isRoot = self == fd->rootPointer;
    const uint16_t level = Level(fd->treeData);
    const bool intoUpper = pos - 1 > half;
    const unsigned m = intoUpper ? half : half + 1; // the median in combined
    uint32_t lower = self, upper = 0;
    int rc = kIsiOk;
    if (isRoot) rc = AllocateSector(fd, &lower);
    if (rc == kIsiOk) rc = AllocateSector(fd, &upper);
    if (rc != kIsiOk) return rc;
    const unsigned upperCount = count + 1 - m - 1;
    memset(fd->extraData, 0, kIsiSectorSize);
    memcpy(fd->extraData, combined + (m + 1) * len, upperCount * len);
    SetCount(fd->extraData, upperCount);
    SetLevel(fd->extraData, level);
    SetGreater(fd->extraData, greater);
    uint8_t median[sizeof entry] = {};
    memcpy(median, combined + m * len, len);
    memset(fd->treeData, 0, kIsiSectorSize);
    memcpy(fd->treeData, combined, m * len);
    SetCount(fd->treeData, m);
    SetLevel(fd->treeData, level);
    SetGreater(fd->treeData, Less(median));
    rc = WriteExtraSector(fd, upper, kIsiCheckTree);
    if (rc == kIsiOk) rc = WriteTreeSector(fd, lower);
    if (rc != kIsiOk) return rc;
    const uint32_t holder = intoUpper ? upper : lower; // holds the path
    if (!split) exitSector = holder;
    split = true;
    memcpy(entry, median, len);
    carried = upper;
    if (isRoot) {
      memset(fd->treeData, 0, kIsiSectorSize);
      SetLevel(fd->treeData, static_cast<uint16_t>(level + 1));
      SetGreater(fd->treeData, lower);
      rc = WriteTreeSector(fd, fd->rootPointer);
      if (rc != kIsiOk) return rc;
      fd->stateA |= kIsiAHeaderDirty;
      fd->qCurrentSector = fd->rootPointer;
      fd->pStack = 0;
      Stand(fd, 1);
      // The path gains the half below the root.
      if (depth == 0) {
        fd->qStack[0] = fd->rootPointer;
        depth = 1;
      } else if (!InsertSlot(fd, 1, &depth, holder)) {
        pathLost = true;
      }
        continue;
    }
    const uint16_t here = fd->pStack;
    if (here < kIsiStackSlots) fd->qStack[here] = holder;
    fd->qCurrentSector = lower;
    rc = UtilFindLFAup1(fd, 0, static_cast<uint16_t>(level + 1));
    if (rc != kIsiOk) {
      Log(fd, "IsamKeyInsert: (Function.1.)\r\n");
      return rc;
    }
    // A connecting sector put between the parent and the halves is on the
    // path too.
    if (fd->pStack == here && !InsertSlot(fd, here, &depth, fd->qCurrentSector)) pathLost = true;
  }
  fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
  fd->stateB &= static_cast<uint8_t>(~(kIsiBNotReturned | kIsiBBeforeFirst | kIsiBAfterLast));
  if (pathLost) {
    // A path deeper than the stack: the position starts from the root; the
    // depth check that follows asks for a compaction.
    fd->pStack = 0;
    int rc = ReadTreeSector(fd, fd->rootPointer);
    if (rc != kIsiOk) return rc;
    fd->qCurrentSector = fd->rootPointer;
    Stand(fd, 1);
    fd->stateB |= kIsiBNotReturned;
    return kIsiOk;
  }
  if (split) {
    fd->pStack = depth;
    if (fd->qCurrentSector != exitSector) {
      int rc = ReadTreeSector(fd, exitSector);
      if (rc != kIsiOk) {
        IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                      "IsamKeyInsert: (Function.2.)\r\n  exitLFA=0x%08x\r\n",
                      static_cast<uint32_t>(IsiLfaOf(fd, exitSector)));
        return rc;
      }
      fd->qCurrentSector = exitSector;
    }
  }
  const unsigned count = Count(fd->treeData) <= fd->cKeysPerSector ? Count(fd->treeData) : 0;
  for (unsigned i = 1; i <= count; i++) {
    const uint8_t *e = EntryAt(fd, fd->treeData, i);
    if (Drn(e) == drn && scomp(Key(e), newKey, fd->cbKey) == 0) {
      Stand(fd, i);
      memcpy(&fd->Prev, fd->currentEntry, len);
      return kIsiOk;
    }
  }
  return kIsiNotFound;
}

int IsamCompact(IsiFD *fd) {
  int rc = IsamFlush(fd);
  if (rc != kIsiOk) {
    Log(fd, "IsamCompact: (Function.0.)\r\n");
    return rc;
  }
  // The utility takes its words as they are: a path with blanks or quotes
  // needs no quoting.
  const char *argv[] = {fd->path ? fd->path : "", "-c=3", nullptr};
  int result = gCompactRunner ? gCompactRunner(2, argv) : -1;
  // The file was rewritten behind the cache.
  IsiCacheDrop(fd);
  if (result != 0) {
    Log(fd, "IsamCompact: (Function.1.)\r\n");
    FhSetErrorNumber(kIsiCompactErrno);
    return kIsiErrStackFull;
  }
  return IcheckOpen(fd, kIsiControlSize);
}

namespace {

// Compacts a tree too deep, or refuses when compaction is off.
int CompactTooDeep(IsiFD *fd, bool before) {
  const uint16_t level = RootLevel(fd);
  if (fd->stateC & kIsiCNoCompaction) {
    Log(fd, before ? "IsamWrite: (Function.3.)\r\n" : "IsamWrite: (Function.4.)\r\n");
    return kIsiErrStackFull;
  }
  IsiLogFailure(fd, kIsiLogNoDump, nullptr, 0,
                "IsamWrite: Invalid Tree Level %s key insert!( %d )\r\n  Compacting ISI Name: %s\r\n",
                before ? "BEFORE" : "AFTER", level, fd->path ? fd->path : "");
  int rc = IsamCompact(fd);
  if (rc != kIsiOk)
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "IsamWrite: IsamCompact Error(%d) %s insert\r\n", rc,
                  before ? "Before" : "After");
  return rc;
}

// The search of IsamWrite: the insert position after the last duplicate of
// the value, Prev.duplicatID the highest duplicate number (0xFFFF: none).
int SearchInsertPosition(IsiFD *fd) {
  fd->Prev.duplicatID = 0xFFFF;
  int rc = IsamReadKey(fd, nullptr);
  if (rc == kIsiErrDuplicate) {
    // No number is left behind 0xFFFE: 0xFFFF stands for a new value.
    if ((fd->stateA & kIsiANoDupKey) || fd->Prev.duplicatID >= 0xFFFE) return kIsiErrDuplicate;
    return kIsiOk;
  }
  return rc == kIsiNotFound ? kIsiOk : rc;
}

} // namespace

int IsamWrite(IsiFD *fd, int mode) {
  const uint32_t drn = fd->Prev.qDataRecordNo;
  int rc = SearchInsertPosition(fd);
  // A compaction before the insert leaves the sectors held no longer
  // describing the file: the search runs again in the rebuilt tree.
  for (int pass = 0; pass < 2; pass++) {
    if (rc == kIsiErrDuplicate) return rc;
    if (rc != kIsiOk && rc != kIsiErrStackFull) {
      Log(fd, "IsamWrite: (Function.1.)\r\n");
      return rc;
    }
    if (rc != kIsiErrStackFull && RootLevel(fd) <= kIsiMaxLevel) break;
    if (pass == 1) return kIsiErrStackFull;
    rc = CompactTooDeep(fd, true);
    if (rc != kIsiOk) return rc;
    rc = SearchInsertPosition(fd);
  }
  fd->Prev.qLessThanSector = 0;
  fd->Prev.qDataRecordNo = drn;
  const unsigned count = Count(fd->treeData);
  if (!SectorUsable(fd, fd->treeData, fd->qCurrentSector) || fd->currentEntryNumber < 1 ||
      fd->currentEntryNumber > count + 1)
    return BadSector(fd, "IsamWrite");
  if (Level(fd->treeData) != 0) {
    // The search ended on an empty subtree above the bottom: a new bottom
    // sector hangs there.
    rc = PushSector(fd, fd->qCurrentSector);
    uint32_t fresh = 0;
    if (rc == kIsiOk) rc = AllocateSector(fd, &fresh);
    if (rc != kIsiOk) {
      Log(fd, "IsamWrite: (Function.2.)\r\n");
      return rc;
    }
    if (fd->currentEntryNumber > count)
      SetGreater(fd->treeData, fresh);
    else
      SetLess(fd->currentEntry, fresh);
    rc = WriteTreeSector(fd, fd->qCurrentSector);
    if (rc != kIsiOk) {
      Log(fd, "IsamWrite: (Function.2.)\r\n");
      return rc;
    }
    memset(fd->treeData, 0, kIsiSectorSize);
    fd->qCurrentSector = fresh;
    Stand(fd, 1);
  }
  rc = IsamKeyInsert(fd, mode);
  if (rc != kIsiOk) {
    Log(fd, "IsamWrite: (Function.2.)\r\n");
    return rc;
  }
  if (RootLevel(fd) >= kIsiCompactLevel) return CompactTooDeep(fd, false);
  return rc;
}

namespace {

// The flush after a change: always inside a transaction, else for a shared
// open outside a FILEPI group with something dirty.
int FlushPolicy(FCB *fcb, IsiFD *fd) {
  if (!fcb) return kIsiOk;
  if ((fcb->recordState & kRecInTrans) ||
      (FcbSharedOutsideFilepi(fcb) && (fd->stateA & kIsiADirtyMask)))
    return IsamFlush(fd);
  return kIsiOk;
}

void Spin(IsiFD *fd) {
  uint32_t spin = IsiHeaderU32(fd, kIsiHdrSpinCntr) + 1;
  IsiSetHeaderU32(fd, kIsiHdrSpinCntr, spin);
  fd->qSpinCntr = spin;
}

int AfterDelete(FCB *fcb, IsiFD *fd, int rc) {
  if (rc == kIsiOk) {
    Spin(fd);
    uint32_t active = IsiHeaderU32(fd, kIsiHdrActiveCount);
    if (active) IsiSetHeaderU32(fd, kIsiHdrActiveCount, active - 1);
    IsiSetHeaderU32(fd, kIsiHdrDeletedCount, IsiHeaderU32(fd, kIsiHdrDeletedCount) + 1);
  }
  int flush = FlushPolicy(fcb, fd);
  return rc != kIsiOk ? rc : flush;
}

} // namespace

int Iwrite_Direct(FCB *fcb, IsiFD *fd, int mode, int recheck) {
  if (recheck) {
    int rc = IcheckOpenIfBadHeader(fcb, fd, kIsiControlSize);
    if (rc != kIsiOk) {
      Log(fd, "Iwrite_Direct: (Function.1.)\r\n");
      return rc;
    }
  }
  fd->Prev.qLessThanSector = 0;
  int rc = IsamWrite(fd, mode);
  if (rc == kIsiOk && mode == kIsiInsertGivenDrn && !(fd->stateB & kIsiBAppend))
    rc = EraseDRN(fd, fd->Prev.qDataRecordNo);
  if (rc == kIsiOk) {
    if (fcb) SetBits(fcb->indexFlags, kIdxKeyWritten);
    IsiSetHeaderU32(fd, kIsiHdrActiveCount, IsiHeaderU32(fd, kIsiHdrActiveCount) + 1);
    Spin(fd);
  } else {
    Log(fd, "Iwrite_Direct: (Function.2.)\r\n");
  }
  int flush = FlushPolicy(fcb, fd);
  return rc != kIsiOk ? rc : flush;
}

int Iwrite(FCB *fcb, IsiFD *fd, int mode) {
  int rc = Iwrite_Direct(fcb, fd, mode, 1);
  if (rc != kIsiOk) Log(fd, "Iwrite: (Function.1.)\r\n");
  return rc;
}

// ---- Delete ----------------------------------------------------------------------

int DeallocateKeySector(IsiFD *fd, int mode) {
  const uint32_t self = fd->qCurrentSector;
  if (self == fd->rootPointer) {
    SetCount(fd->treeData, 0);
    return WriteTreeSector(fd, self);
  }
  const uint32_t greater = Greater(fd->treeData);
  uint32_t parent = 0;
  int rc = PopSector(fd, &parent);
  if (rc == kIsiOk) rc = ReadExtraSector(fd, parent, kIsiCheckTree);
  if (rc != kIsiOk) {
    Log(fd, "DeallocateKeySector: (Function.1.)\r\n");
    return rc;
  }
  // The parent is checked before the sector goes: a sector no entry leads
  // to stays where it is.
  uint8_t *p = fd->extraData;
  const unsigned count = Count(p);
  unsigned at = 0;
  int answer = 0;
  if (Greater(p) == self) {
    SetGreater(p, greater);
    at = count;
    answer = 2;
  } else {
    for (unsigned i = 1; i <= count && at == 0; i++)
      if (Less(EntryAt(fd, p, i)) == self) at = i;
    if (at == 0) {
      Log(fd, "DeAllocateKeySector: (Function.2.)\r\n");
      IsiSetExtError("DataErr:%08Xh", parent);
      FhSetErrorNumber(90);
      return kIsiErrMark;
    }
    SetLess(EntryAt(fd, p, at), greater);
  }
  rc = ReleaseSector(fd, self);
  if (rc != kIsiOk) return rc;
  // ReleaseSector wrote through the extra buffer: the parent is read again.
  rc = ReadExtraSector(fd, parent, kIsiCheckTree);
  if (rc != kIsiOk) return rc;
  if (answer == 2)
    SetGreater(fd->extraData, greater);
  else
    SetLess(EntryAt(fd, fd->extraData, at), greater);
  rc = WriteExtraSector(fd, parent, kIsiCheckTree);
  if (rc != kIsiOk) return rc;
  if (mode == 1) {
    memcpy(fd->treeData, fd->extraData, kIsiSectorSize);
    fd->qCurrentSector = parent;
    Stand(fd, at ? at : 1);
  }
  return answer;
}

namespace {

// After the last key: nothing stands at the position.
void AfterLast(IsiFD *fd) {
  fd->stateB |= kIsiBAfterLast;
  Stand(fd, Count(fd->treeData) + 1);
}

// From a sector emptied or shortened at its end up to the key that follows
// its subtree; above every key the position is after the last.
int ClimbToSuccessor(IsiFD *fd) {
  int rc = UtilFindLFAup1(fd, 1, 0);
  if (rc == kIsiErrStackEmpty) {
    AfterLast(fd);
    return kIsiOk;
  }
  return rc;
}

int KeyDeleteFailed(IsiFD *fd, int step, int rc) {
  IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                "IsamKeyDelete: (Function.%d.)\r\n  FD->qCurrentSector=0x%08x\r\n", step,
                fd->qCurrentSector);
  return rc;
}

} // namespace

int IsamKeyDelete(IsiFD *fd) {
  const size_t len = fd->cbTotalKey;
  uint8_t *s = fd->treeData;
  const uint32_t self = fd->qCurrentSector;
  const unsigned count = Count(s), n = fd->currentEntryNumber;
  if (!SectorUsable(fd, s, self) || n < 1 || n > count) return BadSector(fd, "IsamKeyDelete");
  uint8_t e[kIsiEntryFields + kIsiMaxKeyLength + 2] = {};
  memcpy(e, EntryAt(fd, s, n), len);
  const bool isRoot = self == fd->rootPointer;
  const bool last = n == count;
  const uint16_t savedStack = fd->pStack;
  fd->stateA &= static_cast<uint8_t>(~kIsiAAfterSectorEnd);
  fd->stateB &= static_cast<uint8_t>(~(kIsiBBeforeFirst | kIsiBAfterLast));
  int rc = kIsiOk;
  const uint32_t right = last ? Greater(s) : Less(EntryAt(fd, s, n + 1));
  if (!last && Less(e) == 0 && right != 0) {
    // Nothing below the entry: it goes, and its successor is the first key
    // under the next entry.
    CloseAt(fd, s, count, n);
    SetCount(s, count - 1);
    rc = WriteTreeSector(fd, self);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 1, rc);
    Stand(fd, n);
    rc = DownFirstFrom(fd);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 2, rc);
  } else if (right != 0) {
    // The in-order successor, the first key of the right subtree, takes the
    // entry's place.
    rc = Descend(fd, right);
    if (rc == kIsiOk) rc = DownFirstFrom(fd);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 3, rc);
    uint8_t k[sizeof e] = {};
    memcpy(k, EntryAt(fd, fd->treeData, 1), len);
    const unsigned bCount = Count(fd->treeData);
    CloseAt(fd, fd->treeData, bCount, 1);
    SetCount(fd->treeData, bCount - 1);
    if (bCount - 1 == 0) {
      rc = DeallocateKeySector(fd, 0);
      if (rc < 0 || rc > 2) return KeyDeleteFailed(fd, 4, rc);
    } else {
      rc = WriteTreeSector(fd, fd->qCurrentSector);
      if (rc != kIsiOk) return KeyDeleteFailed(fd, 4, rc);
    }
    fd->pStack = savedStack;
    rc = ReadTreeSector(fd, self);
    if (rc == kIsiOk && (!SectorUsable(fd, fd->treeData, self) || Count(fd->treeData) < n))
      rc = kIsiI58;
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 5, rc);
    fd->qCurrentSector = self;
    SetLess(k, Less(e));
    memcpy(EntryAt(fd, fd->treeData, n), k, len);
    rc = WriteTreeSector(fd, self);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 5, rc);
    Stand(fd, n);
  } else if (last && !isRoot) {
    SetGreater(s, Less(e));
    memset(EntryAt(fd, s, n), 0, len);
    SetCount(s, count - 1);
    if (count - 1 > 0) {
      rc = WriteTreeSector(fd, self);
      if (rc == kIsiOk) rc = ClimbToSuccessor(fd);
      if (rc != kIsiOk) return KeyDeleteFailed(fd, 6, rc);
    } else {
      rc = DeallocateKeySector(fd, 1);
      if (rc == 2) rc = ClimbToSuccessor(fd);
      if (rc != kIsiOk) return KeyDeleteFailed(fd, 6, rc);
    }
  } else if (last && count == 1 && Less(e) != 0) {
    // The root's only entry with one child: the child becomes the root and
    // the tree loses a level.
    const uint32_t child = Less(e);
    rc = ReadTreeSector(fd, child);
    if (rc == kIsiOk && !SectorUsable(fd, fd->treeData, child)) rc = kIsiI58;
    if (rc == kIsiOk) rc = ReleaseSector(fd, child);
    if (rc == kIsiOk) rc = WriteTreeSector(fd, fd->rootPointer);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 7, rc);
    fd->qCurrentSector = fd->rootPointer;
    fd->pStack = 0;
    fd->stateA |= kIsiARootDirty;
    AfterLast(fd);
  } else if (last) {
    SetGreater(s, Less(e));
    memset(EntryAt(fd, s, n), 0, len);
    SetCount(s, count - 1);
    if (count - 1 == 0) {
      SetLevel(s, 0);
      fd->stateB |= kIsiBBeforeFirst;
    }
    rc = WriteTreeSector(fd, self);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 7, rc);
    AfterLast(fd);
  } else {
    CloseAt(fd, s, count, n);
    SetCount(s, count - 1);
    SetLess(EntryAt(fd, s, n), Less(e));
    rc = WriteTreeSector(fd, self);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 8, rc);
    Stand(fd, n);
  }
  // The first remaining key of a value always carries duplicate number 0.
  if (!(fd->stateB & kIsiBAfterLast) && fd->currentEntryNumber >= 1 &&
      fd->currentEntryNumber <= Count(fd->treeData) && Dup(e) == 0) {
    uint8_t *now = fd->currentEntry;
    if (Dup(now) != 0 && scomp(Key(now), Key(e), fd->cbKey) == 0) {
      SetDup(now, 0);
      rc = WriteTreeSector(fd, fd->qCurrentSector);
      if (rc != kIsiOk) return KeyDeleteFailed(fd, 8, rc);
    }
  }
  fd->stateB |= kIsiBNotReturned;
  fd->Prev.qDataRecordNo = Drn(e);
  if (!(fd->stateB & kIsiBAppend) && (fd->stateA & kIsiAReleaseDrn)) {
    rc = DeallocateDRN(fd);
    if (rc != kIsiOk) return KeyDeleteFailed(fd, 8, rc);
  }
  return kIsiOk;
}

int Idelete_Key(FCB *fcb, IsiFD *fd) {
  int rc = IsamKeyDelete(fd);
  if (rc != kIsiOk && rc != kIsiNotFound) Log(fd, "Idelete_Key: (Function.1.)\r\n");
  return AfterDelete(fcb, fd, rc);
}

int Idelete_Read(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenIfBadHeader(fcb, fd, kIsiControlSize);
  if (rc != kIsiOk) {
    Log(fd, "Idelete_Read: (Function.1.)\r\n");
    return rc;
  }
  fd->Prev.duplicatID = 0;
  uint16_t length = 0;
  rc = IsamReadKey(fd, &length);
  // -0x55: the value's first key has lost its number 0; it is still the
  // first key of the value.
  if (rc == kIsiErrDuplicate) rc = kIsiOk;
  if (rc == kIsiOk) fd->Prev.cRecordLength = length;
  else if (rc != kIsiNotFound) Log(fd, "Idelete_Read: (Function.2.)\r\n");
  return rc;
}

int Idelete(FCB *fcb, IsiFD *fd) {
  // A mark in a log this failure's earlier steps opened, not an entry.
  IsiLogIfOpen(fd, "Idelete: (Function.1.)\r\n");
  int rc = Idelete_Read(fcb, fd);
  if (rc != kIsiOk) return rc;
  return Idelete_Key(fcb, fd);
}

namespace {

// Finds the working entry again by its key and DRN and deletes it; who
// names the caller's search in the verify log.  Not finding it (-1, or
// -0x59 for no entry with that DRN) is an answer, not a failure.
int DeleteRefound(IsiFD *fd, const char *who) {
  if (fd->qCurrentSector == fd->rootPointer && Count(fd->rootImage) == 0) return kIsiNotFound;
  int rc = ReadTreeSector(fd, fd->qCurrentSector);
  if (rc != kIsiOk) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0,
                  "%s: (Function.1.)\r\n  FD->qCurrentSector=0x%08x\r\n", who, fd->qCurrentSector);
    return rc;
  }
  uint8_t key[kIsiMaxKeyLength];
  memcpy(key, fd->Prev.key, fd->cbKey);
  const uint32_t drn = fd->Prev.qDataRecordNo;
  rc = IsamReadByKeyAndPosition(fd, 4);
  if (rc != kIsiOk) {
    if (rc != kIsiNotFound && rc != kIsiErrNoDrn)
      IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.2.)\r\n", who);
    return rc;
  }
  const unsigned n = fd->currentEntryNumber;
  if (n < 1 || n > Count(fd->treeData)) return kIsiNotFound;
  const uint8_t *e = fd->currentEntry;
  if (scomp(Key(e), key, fd->cbKey) != 0 || Drn(e) != drn) return kIsiNotFound;
  rc = IsamKeyDelete(fd);
  if (rc != kIsiOk && rc != kIsiNotFound)
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "%s: (Function.3.)\r\n", who);
  return rc;
}

} // namespace

int IverifyDelete(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenIfBadHeader(fcb, fd, kIsiControlSize);
  if (rc != kIsiOk) {
    Log(fd, "IverifyDelete: (Function.1.)\r\n");
  } else {
    rc = DeleteRefound(fd, "IsamVerifyDelete");
    if (rc == kIsiErrNoDrn) rc = kIsiNotFound; // the entry is gone
    if (rc != kIsiOk && rc != kIsiNotFound) Log(fd, "IverifyDelete: (Function.2.)\r\n");
  }
  return AfterDelete(fcb, fd, rc);
}

int Idelete_ByKeyAndPosition(FCB *fcb, IsiFD *fd) {
  int rc = IcheckOpenIfBadHeader(fcb, fd, kIsiControlSize);
  if (rc != kIsiOk) {
    Log(fd, "Idelete_ByKeyAndPosition: (Function.1.)\r\n");
  } else {
    rc = DeleteRefound(fd, "IsamDeleteByKeyAndPosition");
    // -0x59 goes back to the file list without a line: it counts as done.
    if (rc != kIsiOk && rc != kIsiNotFound && rc != kIsiErrNoDrn)
      Log(fd, "Idelete_ByKeyAndPosition: (Function.2.)\r\n");
  }
  return AfterDelete(fcb, fd, rc);
}
