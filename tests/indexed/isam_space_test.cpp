// ISAM space management: index sectors taken and given back against a
// model of the free list and the file's growth, the deleted-record list
// filled and drained across its sectors, DRNs erased from it against a
// model of its sectors, the DRN check against the data file, and corrupt
// free-list and deleted-record chains.  Files are built from the format
// tables (isam_format.h) in both byte orders and both layouts, and read
// back through the same codec after IsamFlush, never through the engine.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sys.h"
#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "indexed/isam_space.h"
#include "support/isam_fixture.h"
#include "support/fault_injection.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;

constexpr uint16_t kKeyLen = 10;
constexpr uint16_t kRecLen = 40;
// One record of 40 bytes plus its line feed, 41 in all. Open passes it to the descriptor as the
// record length, and DrnStep uses the same value, so the two must stay equal for byte-form DRNs to
// line up.
constexpr uint16_t kSlot = kRecLen + 1; // LF records
// Whichever order this host does not use, so the byte-swapping paths are exercised on both kinds
// of host.
constexpr IsiByteOrder kOther =
    kIsiNativeOrder == kIsiLittleEndian ? kIsiBigEndian : kIsiLittleEndian;

// ---- Files from the tables ------------------------------------------------------

struct Spec {
  const char *name;
  // The defaults stand for the plain case: an entry that gives only a name, like the first of
  // kSpecs, is a current-layout file in the host's order with number-form pointers.
  uint8_t layout = kIsiLayoutCurrent;
  IsiByteOrder order = kIsiNativeOrder;
  bool numberForm = true;
};

// Tests pick entries by index, for example 0, 2 and 4 for one file of each kind of layout and
// pointer form, so a new entry belongs at the end. Both '87 entries are byte form.
const Spec kSpecs[] = {
    {"current, this order, number form"},
    {"current, other order, number form", kIsiLayoutCurrent, kOther, true},
    {"current, other order, byte form", kIsiLayoutCurrent, kOther, false},
    {"'87, this order", kIsiLayout87, kIsiNativeOrder, false},
    {"'87, other order", kIsiLayout87, kOther, false},
};

// The header takes one sector in an '87 file and two in a current one, followed by the root and
// the head of the deleted-record list. The result is also the number of the first sector that can
// be allocated: 3 (byte 1536) or 4 (byte 2048).
uint32_t ControlSectors(const Spec &s) { return s.layout == kIsiLayout87 ? 3 : 4; }
// Sector n of the file (0 the first) as a pointer of the spec's form.
uint32_t Ptr(const Spec &s, uint32_t n) { return s.numberForm ? n : n * kIsiSectorSize; }
// Undoes Ptr for pointers on the sector grid. In byte form the division drops a remainder, so 2060
// would also give sector 4; a pointer off the grid has to be compared as it is.
uint32_t SectorOf(const Spec &s, uint32_t p) { return s.numberForm ? p : p / kIsiSectorSize; }
// What NextSeqDRN advances by and DRN i of the spec.
uint32_t DrnStep(const Spec &s) { return s.numberForm ? 1 : kSlot; }

// A file described in memory. Tests change the header, the head bytes, the extra sectors or the
// tail after MakeFile, and nothing is encoded until Bytes runs, so the changes may come in
// whatever order suits.
struct File {
  Spec s;
  IsiHeader h{};
  std::vector<uint8_t> head = std::vector<uint8_t>(kIsiSectorSize, 0); // zero: as PREP writes it
  std::map<uint32_t, std::vector<uint8_t>> sectors;                    // by sector number
  size_t tail = 0; // torn bytes behind the last whole sector

  // Lays the file out in full. The length follows the highest sector given: sectors 4 and 5 make
  // six sectors, 3072 bytes, plus the tail. Sectors that nobody supplied stay zero.
  std::vector<uint8_t> Bytes() const {
    uint32_t count = ControlSectors(s);
    for (const auto &kv : sectors) count = std::max(count, kv.first + 1);
    std::vector<uint8_t> f(count * kIsiSectorSize + tail, 0);
    size_t n = 0;
    EXPECT_EQ(IsiHeaderEncode(&h, f.data(), kIsiHeaderSize, &n), FH_OK);
    // The number of header sectors is also the sector number of the root, and the head comes right
    // after it.
    uint32_t hdr = s.layout == kIsiLayout87 ? 1 : 2;
    IsiTreeSector root{};
    IsiKeyGeometry g;
    EXPECT_EQ(IsiKeyGeometryFor(kKeyLen, &g), FH_OK);
    // The root is a zero-initialised sector put through the codec, which needs the key geometry to
    // place its fields.
    EXPECT_EQ(IsiTreeSectorEncode(&root, &g, s.order, f.data() + hdr * kIsiSectorSize, kIsiSectorSize),
              FH_OK);
    // Copied raw and not encoded here, so that a test can put damaged bytes into the head.
    memcpy(f.data() + (hdr + 1) * kIsiSectorSize, head.data(), kIsiSectorSize);
    // These copies come last: an entry numbered below ControlSectors would overwrite the header,
    // the root or the head just written.
    for (const auto &kv : sectors) memcpy(f.data() + kv.first * kIsiSectorSize, kv.second.data(), kIsiSectorSize);
    return f;
  }
};

// Builds the header for a file with no free and no deleted-record list. IsiHeaderInitFresh has to
// run first, because the lines after it replace some of what it sets.
File MakeFile(const Spec &s) {
  File x;
  x.s = s;
  IsiFreshSpec fresh{};
  fresh.layout = s.layout;
  fresh.eorType = 2;
  fresh.format = kIsiFormatFixed; // not an append file: DRNs are reused
  fresh.TxtRecLen = kRecLen;
  fresh.KeyLength = kKeyLen;
  IsiHeaderInitFresh(&x.h, &fresh);
  // A fresh current header comes in number form. Turning it into byte form takes both changes,
  // since the root pointer has to be in the form that the flag announces.
  if (!s.numberForm && s.layout == kIsiLayoutCurrent) {
    x.h.Flag2 &= static_cast<uint8_t>(~kIsiF2NumberForm);
    x.h.RootSector = kIsiRootByte;
  }
  // Read when the header is encoded in Bytes, and again by ReadBack, which takes the order of all
  // the other sectors from it.
  x.h.order = s.order;
  x.h.keys[0] = {0, kKeyLen};
  strcpy(x.h.dataName, "data.txt");
  // Makes DRNs 0 to 999 count as already handed out, so tests can give them back without
  // allocating them first. In byte form the value is 1000 * 41 = 41000.
  x.h.NextSeqDRN = 1000 * DrnStep(s);
  return x;
}

// One sector of the free list with its mark. The link must already be in the spec's pointer form:
// 4 in number form is 2048 in byte form.
std::vector<uint8_t> FreeBytes(const Spec &s, uint32_t next) {
  std::vector<uint8_t> b(kIsiSectorSize);
  IsiFreeSector f{next};
  EXPECT_EQ(IsiFreeSectorEncode(&f, s.order, b.data(), b.size()), FH_OK);
  return b;
}

// One sector of the deleted-record list. The DRNs go in oldest first, so the last one given is the
// first to be handed out: {40, 3, 2} yields 2, then 3, then 40. There may be at most kIsiDdrSlots
// of them, which nothing here checks.
std::vector<uint8_t> DdrBytes(const Spec &s, std::vector<uint32_t> drns, uint32_t next) {
  IsiDDRSector d{};
  for (size_t i = 0; i < drns.size(); i++) d.drn[i] = drns[i];
  d.count = static_cast<uint16_t>(drns.size());
  d.next = next;
  std::vector<uint8_t> b(kIsiSectorSize);
  EXPECT_EQ(IsiDDRSectorEncode(&d, s.order, b.data(), b.size()), FH_OK);
  return b;
}

// ---- Reading a file back through the codec --------------------------------------

struct Seen {
  IsiHeader h{};
  size_t size = 0;
  std::vector<uint32_t> freeList;                // pointers from FreeSector on
  std::vector<std::vector<uint32_t>> chain;      // DRNs of each sector from the head on
  std::vector<uint32_t> chainPointers;           // the sectors of the chain after the head
};

// Works from the bytes on disk alone, so changes still held in the descriptor's header and head
// images are missed unless IsamFlush ran before. A sector that cannot be read is reported as a
// test failure and ends that list, and what was gathered up to there is returned.
Seen ReadBack(const std::string &path) {
  std::string text = fhtest::ReadFile(path);
  std::vector<uint8_t> f(text.begin(), text.end());
  Seen v;
  v.size = f.size();
  EXPECT_EQ(IsiHeaderDecode(f.data(), f.size(), &v.h), FH_OK);
  IsiByteOrder o = static_cast<IsiByteOrder>(v.h.order);
  bool number = IsiNumberForm(&v.h);
  // A sound list cannot have more sectors than the file. The limit ends the walk of a looping one,
  // which then shows up as a wrong list and not as a hang.
  size_t limit = f.size() / kIsiSectorSize + 1;
  for (uint32_t p = v.h.FreeSector; p != kIsiNone && v.freeList.size() < limit;) {
    v.freeList.push_back(p);
    uint64_t at = IsiSectorOffset(p, number);
    IsiFreeSector fs;
    // The bounds test has to come first, because the decoder gets a pointer into the buffer and a
    // fixed length and cannot see where the file ends.
    if (at + kIsiSectorSize > f.size() ||
        IsiFreeSectorDecode(f.data() + at, kIsiSectorSize, o, true, &fs) != FH_OK) {
      ADD_FAILURE() << "free sector " << p << " unreadable";
      break;
    }
    p = fs.next;
  }
  if (v.h.DDRSector != kIsiNone) {
    // The list starts in the head control sector or does not exist, so the header field has just
    // these two legal values.
    EXPECT_EQ(v.h.DDRSector, IsiHeadPointer(&v.h));
    // The marks of a deleted-record sector are not demanded of '87 files.
    bool marks = v.h.layout != kIsiLayout87;
    for (uint32_t p = v.h.DDRSector; p != kIsiNone && v.chain.size() < limit;) {
      uint64_t at = IsiSectorOffset(p, number);
      IsiDDRSector d;
      if (at + kIsiSectorSize > f.size() ||
          IsiDDRSectorDecode(f.data() + at, kIsiSectorSize, o, marks, &d) != FH_OK) {
        ADD_FAILURE() << "deleted-record sector " << p << " unreadable";
        break;
      }
      v.chain.emplace_back(d.drn, d.drn + d.count);
      // The head is a control sector and can never go on the free list, so it is kept out of the
      // sectors that tests later look for there.
      if (p != v.h.DDRSector) v.chainPointers.push_back(p);
      p = d.next;
    }
  }
  return v;
}

// The DRNs in the order the list hands them out: each sector newest first.
std::vector<uint32_t> HandOutOrder(const std::vector<std::vector<uint32_t>> &chain) {
  // For {{1, 2}, {3}} the result is 2, 1, 3: the head is used up before the sector behind it, and
  // each sector is read from its end.
  std::vector<uint32_t> out;
  for (const auto &s : chain) out.insert(out.end(), s.rbegin(), s.rend());
  return out;
}

// ---- Fixture ----------------------------------------------------------------------

std::vector<std::string> &gLog = fhtest::IsamLog();
bool Logged(const std::string &part) { return fhtest::IsamLogged(part); }

// Holds what the suites below share: writing a described file, attaching a descriptor to it, and
// looking at the result from outside the engine.
class IsamSpaceTest : public fhtest::IsamFileTest {
protected:

  // Writes the file and brings the descriptor to the state after an open. Loops that open one file
  // after another release the descriptor with IsiFree at the end of each pass.
  IsiFD &Open(const File &x, bool blockAlloc = false) {
    std::vector<uint8_t> b = x.Bytes();
    fhtest::WriteFile(path_, std::string(b.begin(), b.end()));
    IsiFD &d = Attach(FH_MODE_EXCLUSIVE);
    uint32_t n = 0;
    // Fills the header and head images that later calls and header lookups work on, and sets state
    // bits from the header's flags.
    EXPECT_EQ(ReadControlSectorsForOpen(nullptr, &d, kIsiControlSize, &n), kIsiOk);
    // Added with |= after the control sectors were read, so that the bits derived from the header,
    // such as the append bit, stay set.
    if (blockAlloc) d.stateB |= kIsiBBlockAlloc;
    // In byte form AllocateDRN advances NextSeqDRN by this length, and 41 matches DrnStep. A test
    // that needs another step changes it after Open.
    d.Prev.cRecordLength = kSlot;
    return d;
  }

  // Asks the system for the length, independently of the end of file recorded in the header, so
  // the two can be checked against each other.
  uint64_t FileSize() const {
    struct stat st;
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
  const char *ExtError() const { return Host().g.extErrorText; }

};

// These subclasses add nothing. They give each area its own suite name, so that one area can be
// run alone.
class IsamSpaceSectors : public IsamSpaceTest {};
class IsamSpaceDrn : public IsamSpaceTest {};
class IsamSpaceErase : public IsamSpaceTest {};
class IsamSpaceDrnCheck : public IsamSpaceTest {};
class IsamSpaceCorrupt : public IsamSpaceTest {};

// ---- Index sectors against a model --------------------------------------------------

// The free list (front first, sector numbers) and the file's length in
// sectors, as the allocator must keep them.
struct SectorModel {
  std::deque<uint32_t> freeList;
  uint32_t end; // the next sector to grow into
  bool block;
  // With block growth and an empty list at end 4, sectors 4 to 11 are queued, end becomes 12 and 4
  // is returned; the next seven calls return 5 to 11. Without block growth an empty list returns
  // end itself and moves it on by one.
  uint32_t Allocate() {
    if (freeList.empty() && block) {
      for (uint32_t i = 0; i < kIsiBlockSectors; i++) freeList.push_back(end + i);
      end += kIsiBlockSectors;
    }
    if (!freeList.empty()) {
      uint32_t p = freeList.front();
      freeList.pop_front();
      return p;
    }
    return end++;
  }
  // The end is left alone: a released sector stays part of the file and is the next one to be
  // taken.
  void Release(uint32_t p) { freeList.push_front(p); }
};

constexpr int A = -1; // an allocation; k >= 0 releases the k-th sector allocated

// Runs each sequence on the engine and on the model side by side, comparing the sector and the
// file length after every step, and compares the free list only at the end, after a flush.
TEST_F(IsamSpaceSectors, SequencesFollowTheModelInEveryLayout) {
  struct Case {
    const char *name;
    bool block;
    size_t tail;
    // In a current file {A, A, A, 0, 2, A, A, A} takes sectors 4, 5 and 6 and releases 4, then 6.
    // The last three allocations therefore give 6 and 4 from the list and then 7 by growth.
    std::vector<int> ops;
  } cases[] = {
      {"growth one sector at a time", false, 0, {A, A, A}},
      {"released sectors come back last in, first out", false, 0, {A, A, A, 0, 2, A, A, A}},
      {"a release then growth again once the list is empty", false, 0, {A, 0, A, A}},
      {"block: one growth of eight, then seven from the list", true, 0, {A, A, A, A, A, A, A, A, A}},
      {"block: a released sector is taken before growing", true, 0, {A, A, 1, A, A}},
      {"a torn last sector: growth starts on the grid", false, 100, {A, A}},
      {"block over a torn last sector", true, 7, {A, A}},
  };
  for (const Spec &s : kSpecs)
    for (const Case &c : cases) {
      // An '87 file is recognised only at 1536 bytes or from 2048 on.
      if (c.tail && s.layout == kIsiLayout87) continue;
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      File x = MakeFile(s);
      x.tail = c.tail;
      IsiFD &d = Open(x, c.block);
      uint32_t control = ControlSectors(s);
      // A torn sector counts as used. With 100 extra bytes a current file has 2148 bytes, so
      // growth starts at sector 5, byte 2560, and the torn part is neither handed out nor listed.
      SectorModel m{{}, control + (c.tail ? 1u : 0u), c.block};
      std::vector<uint32_t> taken;
      for (int op : c.ops) {
        if (op == A) {
          uint32_t p = 0;
          ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
          // Calling Allocate moves the model on, so it must run exactly once for each allocation
          // of the engine.
          ASSERT_EQ(SectorOf(s, p), m.Allocate());
          taken.push_back(p);
          // The caller writes the sector; the file holds it already.
          EXPECT_GE(FileSize(), (SectorOf(s, p) + 1) * kIsiSectorSize);
        } else {
          ASSERT_EQ(ReleaseSector(&d, taken[op]), kIsiOk);
          m.Release(SectorOf(s, taken[op]));
        }
        // Holds after releases too, because giving a sector back does not shorten the file.
        EXPECT_EQ(FileSize(), m.end * kIsiSectorSize);
      }
      ASSERT_EQ(IsamFlush(&d), kIsiOk);
      Seen v = ReadBack(path_);
      std::vector<uint32_t> want;
      for (uint32_t n : m.freeList) want.push_back(Ptr(s, n));
      EXPECT_EQ(v.freeList, want);
      // The recorded end uses the file's pointer form: seven sectors are 7 in number form and 3584
      // in byte form. Every sequence allocates at least once, so there is an end to compare;
      // before the first growth the field is 0.
      EXPECT_EQ(v.h.endOfFile, Ptr(s, m.end));
      IsiFree(&d);
    }
}

// Long mixed runs reach free-list orders that the fixed sequences do not. The seeds are constants,
// so a failing step number can be reproduced.
TEST_F(IsamSpaceSectors, RandomAllocationsAndReleasesMatchTheModel) {
  for (const Spec &s : {kSpecs[0], kSpecs[2], kSpecs[4]})
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (block ? ", block" : ""));
      IsiFD &d = Open(MakeFile(s), block);
      SectorModel m{{}, ControlSectors(s), block};
      std::vector<uint32_t> owned;
      std::mt19937 rng(block ? 17 : 5);
      for (int step = 0; step < 400; step++) {
        // Three draws in five allocate, so the file tends to grow while releases keep the free
        // list busy. With nothing owned an allocation is forced, as there is no sector to release.
        if (owned.empty() || rng() % 5 < 3) {
          uint32_t p = 0;
          ASSERT_EQ(AllocateSector(&d, &p), kIsiOk) << step;
          ASSERT_EQ(SectorOf(s, p), m.Allocate()) << step;
          owned.push_back(p);
        } else {
          size_t i = rng() % owned.size();
          ASSERT_EQ(ReleaseSector(&d, owned[i]), kIsiOk) << step;
          m.Release(SectorOf(s, owned[i]));
          // A sector must leave the pool once released, because releasing it a second time is
          // refused with kIsiErrMark.
          owned.erase(owned.begin() + static_cast<long>(i));
        }
      }
      ASSERT_EQ(IsamFlush(&d), kIsiOk);
      Seen v = ReadBack(path_);
      std::vector<uint32_t> want;
      for (uint32_t n : m.freeList) want.push_back(Ptr(s, n));
      EXPECT_EQ(v.freeList, want);
      EXPECT_EQ(v.size, m.end * kIsiSectorSize);
      IsiFree(&d);
    }
}

TEST_F(IsamSpaceSectors, BlockGrowthIsExactlyEightSectorsLinkedAndMarked) {
  File x = MakeFile(kSpecs[1]); // the other byte order: links in the file's order
  IsiFD &d = Open(x, true);
  uint32_t p = 0;
  ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
  // The first sector of the block goes straight to the caller; only the seven behind it are put on
  // the free list.
  EXPECT_EQ(p, 4u);
  EXPECT_EQ(FileSize(), kIsiControlSize + 4096u);
  std::string f = fhtest::ReadFile(path_);
  // Decodes sectors 5 to 11 where they lie on disk. Sector 4 is skipped because it was handed out.
  // Each links to the next in number form, and sector 11 ends the list.
  for (uint32_t i = 1; i < 8; i++) {
    IsiFreeSector fs;
    ASSERT_EQ(IsiFreeSectorDecode(reinterpret_cast<const uint8_t *>(f.data()) + (4 + i) * 512, 512,
                                  kOther, true, &fs),
              FH_OK);
    EXPECT_EQ(fs.next, i == 7 ? kIsiNone : 4 + i + 1);
  }
  // Uses up the list, so the last sector is 11 and the file has not grown again.
  for (int i = 0; i < 7; i++) ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
  EXPECT_EQ(p, 11u);
  EXPECT_EQ(FileSize(), kIsiControlSize + 4096u);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
  // The end was recorded for the whole block, 4 + 8 = 12, and does not depend on how many of its
  // sectors are in use.
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrEndOfFile), 12u);
  // The buffer is the host's, kept for later blocks.
  EXPECT_NE(Host().g.sectorAllocTable, nullptr);
}

TEST_F(IsamSpaceSectors, ARecordedEndBeyondTheFileStopsAllGrowth) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "single");
    File x = MakeFile(kSpecs[0]);
    // Claims nine sectors where the file has four. Growing from either figure would contradict the
    // other, so the allocation is expected to fail before it writes.
    x.h.endOfFile = 9; // the file has 4 sectors
    IsiFD &d = Open(x, block);
    gLog.clear();
    // A value no allocation here would give, so the check for 0 shows that a failed call clears
    // its output.
    uint32_t p = 77;
    EXPECT_EQ(AllocateSector(&d, &p), kIsiErrEnd);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(IsiStatus(kIsiErrEnd), 0x4956);
    EXPECT_STREQ(ExtError(), "EofErr:00000009h > 00000004h");
    // After such a failure errno carries the number of the check that failed: 90 for this one, 91
    // for a bad free sector.
    EXPECT_EQ(errno, 90);
    EXPECT_TRUE(Logged(block ? "AllocateSectorBlock: (Function.2.)" : "AllocateSector: (Function.4.)"));
    EXPECT_EQ(FileSize(), kIsiControlSize);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
    IsiFree(&d);
  }
}

// The header may change only after the write has succeeded. Otherwise it would point to a sector
// that was not written, or lose the rest of the list.
TEST_F(IsamSpaceSectors, FailedWritesLeaveTheListAndTheHeaderAsTheyWere) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "single");
    File x = MakeFile(kSpecs[0]);
    IsiFD &d = Open(x, block);
    uint32_t p = 0;
    {
      fhtest::SysFaults faults;
      // Every write from the first one on fails. The inner block ends the fault, so the calls
      // after it run normally on the same descriptor.
      faults.Fail(kSysWrite, 1, ENOSPC, fhtest::SysFaults::kForEver);
      EXPECT_EQ(AllocateSector(&d, &p), kIsiErrWrite);
    }
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrEndOfFile), 0u);
    ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
    // The failed attempt used nothing up: the retry gets sector 4, the one the first call would
    // have had.
    EXPECT_EQ(p, 4u);
    {
      fhtest::SysFaults faults;
      faults.Fail(kSysWrite, 1, EIO, fhtest::SysFaults::kForEver);
      // The list differs between the passes: it is empty after a single growth, while after a
      // block it starts at sector 5. Comparing with the saved value covers both.
      uint32_t before = IsiHeaderU32(&d, kIsiHdrFreeSector);
      EXPECT_EQ(ReleaseSector(&d, p), kIsiErrWrite);
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), before);
    }
    IsiFree(&d);
  }
}

TEST_F(IsamSpaceSectors, ReleaseRefusesWhatIsNoSectorOfTheFile) {
  File x = MakeFile(kSpecs[2]); // byte form: pointers off the grid exist
  IsiFD &d = Open(x);
  uint32_t p = 0;
  ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
  // Sector 4 in byte form, 4 * 512. The cases below derive their bad pointers from this address.
  ASSERT_EQ(p, 2048u);
  struct Case {
    const char *name;
    uint32_t pointer;
    int result;
  } cases[] = {
      {"the root", kIsiRootByte, kIsiErrWrite},
      {"the head", kIsiHeadByte, kIsiErrWrite},
      {"the header", 0, kIsiErrWrite},
      {"off the grid", 2048 + 12, kIsiErrWrite},
      {"beyond the end of the file", 2048 + 512 * 40, kIsiErrWrite},
      {"none", kIsiNone, kIsiErrWrite},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReleaseSector(&d, c.pointer), c.result);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
  }
  // Four control sectors and the one allocated, 5 * 512. A refused pointer beyond the end must not
  // have stretched the file.
  EXPECT_EQ(FileSize(), 2560u);
  ASSERT_EQ(ReleaseSector(&d, p), kIsiOk);
  EXPECT_EQ(ReleaseSector(&d, p), kIsiErrMark); // twice: the list would loop
}

// ---- The deleted-record list --------------------------------------------------------

// Gives back DRNs 0..n-1 (in the spec's units) one after another.
void GiveBack(IsiFD &d, const Spec &s, uint32_t n, uint32_t from = 0) {
  for (uint32_t i = from; i < from + n; i++) {
    // DeallocateDRN has no DRN parameter; it takes the one in the descriptor's previous-record
    // field.
    d.Prev.qDataRecordNo = i * DrnStep(s);
    ASSERT_EQ(DeallocateDRN(&d), kIsiOk) << i;
  }
}

TEST_F(IsamSpaceDrn, FillAndDrainAcrossSectorsInEveryLayout) {
  // The counts sit around the sector capacity of 126: just below, at and just above one full
  // sector, the same around two, and 300 for two full sectors behind a head of 48.
  const uint32_t counts[] = {1, 2, 125, 126, 127, 128, 252, 253, 300};
  for (const Spec &s : kSpecs)
    for (uint32_t n : counts) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(n) + " DRNs");
      IsiFD &d = Open(MakeFile(s));
      GiveBack(d, s, n);
      ASSERT_EQ(IsamFlush(&d), kIsiOk);
      Seen v = ReadBack(path_);
      // A full head is moved out only when one more DRN arrives, hence n - 1: 126 DRNs give 0
      // sectors behind the head, 127 give 1, 252 still 1 and 253 give 2.
      uint32_t full = (n - 1) / kIsiDdrSlots;
      ASSERT_EQ(v.chain.size(), 1 + full);
      EXPECT_EQ(v.chain[0].size(), n - full * kIsiDdrSlots);
      for (uint32_t i = 1; i <= full; i++) EXPECT_EQ(v.chain[i].size(), kIsiDdrSlots);
      std::vector<uint32_t> want;
      for (uint32_t i = n; i-- > 0;) want.push_back(i * DrnStep(s));
      EXPECT_EQ(HandOutOrder(v.chain), want);
      // Drained: last given back, first handed out; each emptied head takes
      // in the next sector, which goes on the free list.
      for (uint32_t i = 0; i < n; i++) {
        // Starts at 1 because the last DRN handed out is 0; a call that failed to set its output
        // would otherwise go unnoticed there.
        uint32_t drn = 1;
        ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk) << i;
        ASSERT_EQ(drn, want[i]) << i;
      }
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
      uint32_t drn = 0;
      ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
      // With the list drained, DRNs come from NextSeqDRN again, which neither the giving back nor
      // the taking has moved.
      EXPECT_EQ(drn, 1000 * DrnStep(s));
      EXPECT_EQ(d.NextSeqDRN, drn); // the snapshot is the DRN
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrNextSeqDRN), drn + DrnStep(s));
      ASSERT_EQ(IsamFlush(&d), kIsiOk);
      Seen after = ReadBack(path_);
      EXPECT_TRUE(after.chain.empty());
      // Both lists are sorted before they are compared, since only membership matters here: every
      // sector that served the chain must be free again. Up to 126 DRNs both are empty.
      std::vector<uint32_t> freed = after.freeList, chainSectors = v.chainPointers;
      std::sort(freed.begin(), freed.end());
      std::sort(chainSectors.begin(), chainSectors.end());
      EXPECT_EQ(freed, chainSectors);
      EXPECT_EQ(after.h.NextSeqDRN, drn + DrnStep(s));
      IsiFree(&d);
    }
}

TEST_F(IsamSpaceDrn, TheHundredTwentySeventhDeleteStartsASecondSector) {
  const Spec &s = kSpecs[0];
  IsiFD &d = Open(MakeFile(s));
  GiveBack(d, s, 127);
  // Points at the descriptor's own copy of the head, so the later checks through it see each
  // change at once, without a flush.
  uint8_t *head = d.headImage;
  // The first 126 DRNs went to a sector of their own, and DRN 126, the 127th, starts the head anew
  // in slot 0.
  EXPECT_EQ(IsiGetU16(head + kIsiDdrCount, kIsiNativeOrder), 1);
  EXPECT_EQ(IsiGetU32(head, kIsiNativeOrder), 126u);
  uint32_t second = IsiGetU32(head + kIsiDdrNext, kIsiNativeOrder);
  EXPECT_EQ(second, 4u); // grown: the free list was empty
  uint32_t drn = 0;
  ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
  EXPECT_EQ(drn, 126u);
  // Taking the only DRN empties the head, which at once takes in the 126 DRNs of the second sector
  // and its end-of-list link. The sector itself goes on the free list.
  EXPECT_EQ(IsiGetU16(head + kIsiDdrCount, kIsiNativeOrder), 126);
  EXPECT_EQ(IsiGetU32(head + kIsiDdrNext, kIsiNativeOrder), kIsiNone);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), second);
  ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
  EXPECT_EQ(drn, 125u);
  // The next full head reuses the freed sector instead of growing.
  uint64_t size = FileSize();
  // The head holds 125 DRNs after the last call, so 500 fills it and 501 makes it spill into the
  // second sector again.
  GiveBack(d, s, 2, 500);
  EXPECT_EQ(IsiGetU32(head + kIsiDdrNext, kIsiNativeOrder), second);
  EXPECT_EQ(FileSize(), size);
}

TEST_F(IsamSpaceDrn, InterleavedGivingAndTakingIsLastInFirstOut) {
  for (const Spec &s : {kSpecs[1], kSpecs[3]}) {
    SCOPED_TRACE(s.name);
    IsiFD &d = Open(MakeFile(s));
    std::vector<uint32_t> stack;
    // A new DRN for every giving back, so that none is listed twice. The count has to stay below
    // 1000, where DeallocateDRN starts to refuse.
    uint32_t fresh = 0;
    std::mt19937 rng(3);
    for (int step = 0; step < 1500; step++) {
      bool give = stack.empty() || rng() % 100 < (step < 800 ? 60 : 35);
      // Giving back wins 60 times in 100 for the first 800 steps and 35 times after that. The
      // stack thus tends to grow past one sector of 126 and then to shrink again, crossing the
      // boundary both ways.
      if (give) {
        d.Prev.qDataRecordNo = fresh++ * DrnStep(s);
        ASSERT_EQ(DeallocateDRN(&d), kIsiOk) << step;
        stack.push_back(d.Prev.qDataRecordNo);
      } else {
        uint32_t drn = 0;
        ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk) << step;
        ASSERT_EQ(drn, stack.back()) << step;
        stack.pop_back();
      }
      // An empty stack is left out because size() - 1 would wrap around in the shape calculation
      // below.
      if (step % 97 == 0 && !stack.empty()) {
        // Full sectors behind a head of 1..126: the shape follows the size.
        ASSERT_EQ(IsamFlush(&d), kIsiOk);
        Seen v = ReadBack(path_);
        size_t full = (stack.size() - 1) / kIsiDdrSlots;
        ASSERT_EQ(v.chain.size(), 1 + full) << step;
        std::vector<uint32_t> want(stack.rbegin(), stack.rend());
        EXPECT_EQ(HandOutOrder(v.chain), want) << step;
      }
    }
    IsiFree(&d);
  }
}

TEST_F(IsamSpaceDrn, AppendFilesNeverListDrns) {
  File x = MakeFile(kSpecs[0]);
  // The at-end flag in the header is what makes reading the control sectors set the append bit on
  // the descriptor.
  x.h.Flag1 |= kIsiF1AtEnd;
  IsiFD &d = Open(x);
  ASSERT_TRUE(d.stateB & kIsiBAppend);
  // Giving back DRN 5 succeeds but is not recorded, so the next allocation gets 1000 from
  // NextSeqDRN and not 5.
  d.Prev.qDataRecordNo = 5;
  EXPECT_EQ(DeallocateDRN(&d), kIsiOk);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
  uint32_t drn = 0;
  ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
  EXPECT_EQ(drn, 1000u);
}

TEST_F(IsamSpaceDrn, ByteFormAdvancesByTheRecordAndNumberFormByOne) {
  struct Case {
    const Spec *spec;
    uint16_t recordLength;
    // The distance expected between two new DRNs: number form ignores a record length of 77 and
    // moves by 1, byte form moves by 77, and a length of 0 falls back to the slot of 41 bytes.
    uint32_t step;
  } cases[] = {{&kSpecs[0], 77, 1}, {&kSpecs[2], 77, 77}, {&kSpecs[3], 0, kSlot}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec->name);
    IsiFD &d = Open(MakeFile(*c.spec));
    d.Prev.cRecordLength = c.recordLength; // 0: the data slot
    uint32_t first = 0, second = 0;
    ASSERT_EQ(AllocateDRN(&d, &first), kIsiOk);
    ASSERT_EQ(AllocateDRN(&d, &second), kIsiOk);
    EXPECT_EQ(second - first, c.step);
    // The new NextSeqDRN exists only in the header image until a flush, so the header has to be
    // marked for writing.
    EXPECT_TRUE(d.stateA & kIsiAHeaderDirty);
    IsiFree(&d);
  }
}

// ---- Erasing DRNs against a model of the sectors -------------------------------------

// The list as sectors of DRNs, head first, each oldest first.
void ModelErase(std::vector<std::vector<uint32_t>> &chain, uint32_t drn) {
  for (size_t i = 0; i < chain.size(); i++) {
    // Looks from the newest DRN back and stops at the first match from the head on, so one call
    // removes at most one entry.
    auto it = std::find(chain[i].rbegin(), chain[i].rend(), drn);
    if (it == chain[i].rend()) continue;
    // The base of a reverse iterator lies one element past the one it refers to, hence the step
    // before converting. Erasing 2 from {1, 2, 3}, the iterator moves on to 1, whose base is the
    // position of 2.
    chain[i].erase(std::next(it).base());
    if (chain[i].empty()) {
      if (i + 1 < chain.size()) {
        // An emptied sector takes over the contents of the one behind it, and that one leaves the
        // chain. This is how an emptied head can stay in its fixed place.
        chain[i] = chain[i + 1];
        chain.erase(chain.begin() + static_cast<long>(i) + 1);
      } else {
        // With nothing behind it, the emptied sector itself leaves the chain. If it was the head,
        // the list is gone.
        chain.erase(chain.begin() + static_cast<long>(i));
      }
    }
    return;
  }
}

TEST_F(IsamSpaceErase, RandomErasuresMatchTheModelAndFreeEmptiedSectors) {
  for (const Spec &s : {kSpecs[0], kSpecs[2], kSpecs[4]}) {
    SCOPED_TRACE(s.name);
    IsiFD &d = Open(MakeFile(s));
    const uint32_t n = 400;
    GiveBack(d, s, n);
    // Set by hand so that the count agrees with the list before the erasures, which are expected
    // to lower it by one for each DRN found.
    IsiSetHeaderU32(&d, kIsiHdrDeletedCount, n);
    ASSERT_EQ(IsamFlush(&d), kIsiOk);
    // The model starts from the real list: 400 DRNs make a head of 22 and three sectors of 126.
    std::vector<std::vector<uint32_t>> model = ReadBack(path_).chain;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; i++) order.push_back(i * DrnStep(s));
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    uint32_t erased = 0;
    size_t sectorsBefore = ReadBack(path_).chainPointers.size();
    for (size_t k = 0; k < order.size(); k++) {
      uint32_t drn = order[k];
      if (k % 3 == 2) { // an absent DRN changes nothing
        // 999 is below NextSeqDRN but was never given back, so it is a plausible DRN that is not
        // on the list. The deleted count must not drop for it either, which the later comparison
        // would show.
        ASSERT_EQ(EraseDRN(&d, 999 * DrnStep(s)), kIsiOk);
        EXPECT_EQ(CheckDRN(&d, 999 * DrnStep(s), 0), 0);
      }
      // CheckDRN answers 1 for a listed DRN and 0 for one that is not. Asking before and after the
      // erasure shows that the call made the difference.
      ASSERT_EQ(CheckDRN(&d, drn, 0), 1) << k;
      ASSERT_EQ(EraseDRN(&d, drn), kIsiOk) << k;
      erased++;
      ModelErase(model, drn);
      ASSERT_EQ(CheckDRN(&d, drn, 0), 0) << k;
      // Reading the file back at every step is not needed while the chain is long. Once a single
      // sector is left every step is compared, which includes the one that ends the list.
      if (k % 50 == 0 || model.size() <= 1) {
        // With 1 as the last argument the call only walks the chain and returns 0 when it is
        // sound, whether or not DRN 0 is listed.
        ASSERT_EQ(CheckDRN(&d, 0, 1), 0);
        ASSERT_EQ(IsamFlush(&d), kIsiOk);
        Seen v = ReadBack(path_);
        ASSERT_EQ(v.chain, model) << k;
        // Every sector that left the chain is on the free list.
        EXPECT_EQ(v.freeList.size() + v.chainPointers.size(), sectorsBefore);
        if (s.layout != kIsiLayout87) { EXPECT_EQ(v.h.deletedCount, n - erased); }
      }
    }
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
    IsiFree(&d);
  }
}

TEST_F(IsamSpaceErase, EmptyingTheLastSectorUnlinksItAndKeepsTheRest) {
  const Spec &s = kSpecs[1];
  File x = MakeFile(s);
  // head [1,2] -> sector 4 [3] -> sector 5 [4]
  x.h.DDRSector = kIsiHeadNumber;
  x.head = DdrBytes(s, {1, 2}, 4);
  x.sectors[4] = DdrBytes(s, {3}, 5);
  x.sectors[5] = DdrBytes(s, {4}, kIsiNone);
  IsiFD &d = Open(x);
  // Sector 5 holds only this DRN and has no follower, so the link in sector 4 has to be cut before
  // 5 can be reused through the free list.
  ASSERT_EQ(EraseDRN(&d, 4), kIsiOk);
  ASSERT_EQ(IsamFlush(&d), kIsiOk);
  Seen v = ReadBack(path_);
  EXPECT_EQ(v.chain, (std::vector<std::vector<uint32_t>>{{1, 2}, {3}}));
  EXPECT_EQ(v.freeList, std::vector<uint32_t>{5});
  // The middle one emptied: the next takes its place.
  ASSERT_EQ(EraseDRN(&d, 3), kIsiOk);
  ASSERT_EQ(EraseDRN(&d, 2), kIsiOk);
  // Empties the head when no sector is left to take in, which ends the list in the header.
  ASSERT_EQ(EraseDRN(&d, 1), kIsiOk);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
  ASSERT_EQ(IsamFlush(&d), kIsiOk);
  v = ReadBack(path_);
  EXPECT_TRUE(v.chain.empty());
  // Sector 5 was freed first and sector 4 after it, and a freed sector goes to the front.
  EXPECT_EQ(v.freeList, (std::vector<uint32_t>{4, 5}));
}

// ---- The DRN check against the data file --------------------------------------------

TEST_F(IsamSpaceDrnCheck, NewDrnsBelowTheDataEndAreRefusedIn64Bits) {
  // 0x01000000 records of 300 bytes lie past 4 GiB; cut to 32 bits the
  // position would fall below the end.
  File x = MakeFile(kSpecs[0]);
  x.h.NextSeqDRN = 0x01000000;
  IsiFD &d = Open(x);
  d.Prev.cRecordLength = 300;
  // 0x01000000 * 300 is 0x12C000000. Its low 32 bits, 2C000000, are what the error text of the
  // refused case shows.
  const uint64_t pos = 0x01000000ull * 300;
  struct Case {
    const char *name;
    uint8_t checkDrn;
    int64_t dataEnd;
    int result;
  } cases[] = {
      {"position at the end", 1, static_cast<int64_t>(pos), kIsiOk},
      {"end just past 4 GiB, far below", 1, 0x100000001ll, kIsiOk},
      {"position below the end", 1, static_cast<int64_t>(pos) + 1, kIsiErrDrnCheck},
      {"check off", 0, static_cast<int64_t>(pos) + 1, kIsiOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds moves NextSeqDRN on, so each one starts from the same DRN and therefore
    // the same position.
    IsiSetHeaderU32(&d, kIsiHdrNextSeqDRN, 0x01000000);
    FCB data{};
    // The end that the position is compared with; no data file is opened in this test.
    data.cachedEof = c.dataEnd;
    Host().g.checkDrn = c.checkDrn;
    Host().g.isamWriteFcb = &data;
    uint32_t drn = 5;
    EXPECT_EQ(AllocateDRN(&d, &drn), c.result);
    // Setting the pointer arms the check for a single call. AllocateDRN clears it whether it
    // succeeds, refuses or has the check switched off, so it cannot act on a later allocation.
    EXPECT_EQ(Host().g.isamWriteFcb, nullptr);
    if (c.result == kIsiOk) {
      EXPECT_EQ(drn, 0x01000000u);
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrNextSeqDRN), 0x01000001u);
    } else {
      EXPECT_STREQ(ExtError(), "WDRN:2C000000h");
      EXPECT_EQ(errno, 21);
      // A refused DRN is not used up: the counter stays where it was.
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrNextSeqDRN), 0x01000000u);
    }
  }
}

TEST_F(IsamSpaceDrnCheck, ListedDrnsOverLiveDataStayOnTheList) {
  // Data slots 0..4 of 41 bytes; slot 3 is NUL-filled (deleted).
  std::string data;
  // Slot i starts at i * 41, and the five slots end at byte 205. Slots other than 3 hold a letter
  // and a line feed, which makes them live records.
  for (int i = 0; i < 5; i++)
    data += i == 3 ? std::string(kSlot, '\0') : std::string(kRecLen, char('A' + i)) + "\n";
  std::string dataPath = dir_ + "/data.txt";
  fhtest::WriteFile(dataPath, data);
  FCB fcb{};
  fcb.recordLength = kRecLen;
  fcb.fileFlags = FH_FILE_FIXED;
  ASSERT_EQ(FhOpenD(&fcb, dataPath.c_str(), 0, 0), FH_OK); // the host default: LF
  // The check turns a DRN into a position through the slot size. Without a slot of 41 bytes, DRN 3
  // would not land on the NUL-filled record.
  ASSERT_EQ(fcb.slotSize, kSlot);

  const Spec &s = kSpecs[0];
  File x = MakeFile(s);
  x.h.DDRSector = kIsiHeadNumber;
  x.head = DdrBytes(s, {40, 3, 2}, kIsiNone); // 2 newest; 40 past the data's end
  IsiFD &d = Open(x);
  Host().g.checkDrn = 1;

  uint32_t drn = 0;
  Host().g.isamWriteFcb = &fcb;
  // DRN 2 is the newest and would be handed out first, but its slot at byte 82 holds live data.
  EXPECT_EQ(AllocateDRN(&d, &drn), kIsiErrDrnCheck);
  EXPECT_STREQ(ExtError(), "DDRN:00000002h");
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(Host().g.isamWriteFcb, nullptr);
  EXPECT_EQ(CheckDRN(&d, 2, 0), 1);
  // The refusal leaves all three DRNs in place, with the refused one still next in line.
  EXPECT_EQ(IsiGetU16(d.headImage + kIsiDdrCount, kIsiNativeOrder), 3);
  // Unarmed, the same DRN is handed out.
  ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
  EXPECT_EQ(drn, 2u);
  // A NUL slot and a slot past the data's end pass the check.
  for (uint32_t want : {3u, 40u}) {
    // Armed again on each pass, since the call before cleared it. Slot 3 at byte 123 is all NUL,
    // and slot 40 would start at byte 1640, past the end at 205.
    Host().g.isamWriteFcb = &fcb;
    ASSERT_EQ(AllocateDRN(&d, &drn), kIsiOk);
    EXPECT_EQ(drn, want);
    EXPECT_EQ(Host().g.isamWriteFcb, nullptr);
  }
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
  FhCloseD(&fcb, 0);
}

// ---- Corrupt lists --------------------------------------------------------------------

TEST_F(IsamSpaceCorrupt, BadFreeListsGiveStatusesAndChangeNothing) {
  struct Case {
    const char *name;
    const Spec *spec;
    uint32_t freeSector;                                  // pointer in the spec's form
    std::map<uint32_t, std::vector<uint8_t>> sectors;     // sector number -> bytes
    bool variant87;
    int result;
    // The number expected in errno, or -1 where the case does not check it.
    int cell;
  };
  const Spec &num = kSpecs[1], &byte = kSpecs[2], &old = kSpecs[4];
  std::vector<uint8_t> unmarked(kIsiSectorSize, 0);
  IsiPutU32(unmarked.data(), kIsiNone, kIsiLittleEndian); // a link that ends the list
  // Pointers follow the form of each spec: 4 and 2048 both mean the first sector behind the
  // control sectors of a current file, and 1536 the first one of an '87 file. Sector 60 lies
  // outside the file, so the read fails before a mark can be looked at.
  Case cases[] = {
      {"free list at the root", &num, kIsiRootNumber, {}, false, kIsiErrMark, 91},
      {"free list at the head", &num, kIsiHeadNumber, {}, false, kIsiErrMark, 91},
      {"free list off the grid", &byte, 2048 + 100, {}, false, kIsiErrMark, 91},
      {"a sector without the mark", &num, 4, {{4, unmarked}}, false, kIsiErrMark, 91},
      {"a sector linking to itself", &num, 4, {{4, FreeBytes(num, 4)}}, false, kIsiErrMark, 91},
      {"a link into the header", &byte, 2048, {{4, FreeBytes(byte, 512)}}, false, kIsiErrMark, 91},
      {"a link off the grid", &byte, 2048, {{4, FreeBytes(byte, 2049)}}, false, kIsiErrMark, 91},
      {"a free list past the end of the file", &num, 60, {}, false, kIsiErrRead, -1},
      {"'87 without the mark", &old, 1536, {{3, unmarked}}, false, kIsiErrMark, 91},
      {"'87 variant: the mark is not needed", &old, 1536, {{3, unmarked}}, true, kIsiOk, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    File x = MakeFile(*c.spec);
    x.h.FreeSector = c.freeSector;
    x.sectors = c.sectors;
    IsiFD &d = Open(x);
    if (c.variant87) d.stateC |= kIsiC87Variant;
    // Taken before the call and compared in every case: neither a corrupt list nor a sector taken
    // from the list may make the file grow.
    uint64_t size = FileSize();
    gLog.clear();
    uint32_t p = 1;
    int rc = AllocateSector(&d, &p);
    EXPECT_EQ(rc, c.result);
    if (c.cell >= 0) { EXPECT_EQ(errno, c.cell); }
    if (rc == kIsiErrMark) {
      EXPECT_EQ(strncmp(ExtError(), "FreeErr:", 8), 0) << ExtError();
      // The logged step tells the two failures apart: 2 when the sector or its link is refused, 1
      // when it cannot be read.
      EXPECT_TRUE(Logged("AllocateSector: (Function.2.)"));
    }
    if (rc == kIsiErrRead) { EXPECT_TRUE(Logged("AllocateSector: (Function.1.)")); }
    if (rc != kIsiOk) {
      EXPECT_EQ(p, 0u);
      // The bad pointer stays in the header. Allocation does not fall back to growing the file
      // when the list is unusable.
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), c.freeSector);
    } else {
      EXPECT_EQ(p, c.freeSector);
    }
    EXPECT_EQ(FileSize(), size);
    IsiFree(&d);
  }
}

TEST_F(IsamSpaceCorrupt, BadDeletedRecordListsGiveStatusesAndStayAsTheyWere) {
  const Spec &s = kSpecs[1];
  // The encoder takes the count from the DRNs given, so a count that contradicts them has to be
  // patched into the bytes afterwards. The largest valid one is 126, which makes 127 the first too
  // high.
  auto headWith = [&](std::vector<uint32_t> drns, uint32_t next, uint16_t count) {
    std::vector<uint8_t> b = DdrBytes(s, drns, next);
    IsiPutU16(b.data() + kIsiDdrCount, count, s.order);
    return b;
  };
  std::vector<uint8_t> noMarks = DdrBytes(s, {7}, kIsiNone);
  noMarks[kIsiDdrMarks] = 0;
  std::vector<uint8_t> zeroCount = DdrBytes(s, {7}, kIsiNone);
  IsiPutU16(zeroCount.data() + kIsiDdrCount, 0, s.order);
  struct Case {
    const char *name;
    std::vector<uint8_t> head;
    std::map<uint32_t, std::vector<uint8_t>> sectors;
    // In the cases with a bad next sector the head holds a single DRN. Taking it would empty the
    // head, so AllocateDRN has to bring in the next sector and meets the damage there.
    int allocate, allocateCell; // AllocateDRN
    int check;                  // CheckDRN scan only
  } cases[] = {
      {"head count 0", headWith({}, kIsiNone, 0), {}, kIsiErrDdrCount, 31, kIsiErrDdrCount},
      {"head count 127", headWith({1}, kIsiNone, 127), {}, kIsiErrDdrCount, 31, kIsiErrDdrCount},
      {"a listed DRN not below NextSeqDRN", DdrBytes(s, {1, 1000}, kIsiNone), {}, kIsiErrDdrCount,
       30, 0},
      {"next sector without its marks", DdrBytes(s, {5}, 4), {{4, noMarks}}, kIsiErrMark, 93,
       kIsiErrMark},
      {"next sector with count 0", DdrBytes(s, {5}, 4), {{4, zeroCount}}, kIsiErrDdrCount, 32,
       kIsiErrDdrCount},
      {"next sector is the root", DdrBytes(s, {5}, kIsiRootNumber), {}, kIsiErrRead, -1,
       kIsiErrMark},
      {"next sector beyond the file", DdrBytes(s, {5}, 90), {}, kIsiErrRead, -1, kIsiErrRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    File x = MakeFile(s);
    x.h.DDRSector = kIsiHeadNumber;
    x.head = c.head;
    x.sectors = c.sectors;
    IsiFD &d = Open(x);
    uint8_t before[kIsiSectorSize];
    memcpy(before, d.headImage, sizeof before);
    uint32_t drn = 1;
    EXPECT_EQ(AllocateDRN(&d, &drn), c.allocate);
    if (c.allocateCell >= 0) { EXPECT_EQ(errno, c.allocateCell); }
    EXPECT_EQ(drn, 0u);
    // Even the DRN that could have been taken stays listed, because the next sector must prove
    // good before the head changes.
    EXPECT_EQ(memcmp(before, d.headImage, sizeof before), 0);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiHeadNumber);
    // The scan looks at the structure and not at the DRNs, so a listed 1000 passes here although
    // AllocateDRN refuses it.
    EXPECT_EQ(CheckDRN(&d, 0, 1), c.check);
    if (c.check != 0) {
      // 12345 is on none of the lists, so the search runs along the whole chain and has to end
      // with the same status as the scan.
      EXPECT_EQ(EraseDRN(&d, 12345), c.check);
      EXPECT_EQ(memcmp(before, d.headImage, sizeof before), 0);
    }
    IsiFree(&d);
  }
}

TEST_F(IsamSpaceCorrupt, ALoopingChainEndsWithAStatus) {
  const Spec &s = kSpecs[0];
  File x = MakeFile(s);
  x.h.DDRSector = kIsiHeadNumber;
  x.head = DdrBytes(s, {1}, 4);
  x.sectors[4] = DdrBytes(s, {2}, 5);
  x.sectors[5] = DdrBytes(s, {3}, 4); // back to 4
  IsiFD &d = Open(x);
  gLog.clear();
  // 99 is not listed, so the walk would go round sectors 4 and 5 without end unless the engine
  // bounds it.
  EXPECT_EQ(CheckDRN(&d, 99, 0), kIsiErrMark);
  EXPECT_TRUE(Logged("CheckDRN: (Function.1.)"));
  EXPECT_EQ(EraseDRN(&d, 99), kIsiErrMark);
  EXPECT_TRUE(Logged("EraseDRN: (Function.1.)"));
  // What lies before the loop is still found.
  EXPECT_EQ(CheckDRN(&d, 3, 0), 1);
}

TEST_F(IsamSpaceCorrupt, GivingBackADrnNeverHandedOutIsRefused) {
  IsiFD &d = Open(MakeFile(kSpecs[0]));
  // NextSeqDRN is 1000, so 1000 is the lowest DRN refused and 999, given back below, the highest
  // accepted.
  for (uint32_t drn : {1000u, 1001u, 0xFFFFFFFFu}) {
    d.Prev.qDataRecordNo = drn;
    EXPECT_EQ(DeallocateDRN(&d), kIsiErrDrnHigh);
    EXPECT_EQ(errno, 30);
  }
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), kIsiNone);
  d.Prev.qDataRecordNo = 999;
  EXPECT_EQ(DeallocateDRN(&d), kIsiOk);
  EXPECT_EQ(CheckDRN(&d, 999, 0), 1);
}

TEST_F(IsamSpaceCorrupt, TheHeadMarksAreCheckedExceptInEightySevenFiles) {
  for (const Spec &s : {kSpecs[0], kSpecs[3]}) {
    SCOPED_TRACE(s.name);
    File x = MakeFile(s);
    x.h.DDRSector = IsiHeadPointer(&x.h);
    x.head = DdrBytes(s, {1, 2}, kIsiNone);
    // Clears one mark byte only and leaves the count and the DRNs intact, so a refusal can come
    // from nothing but the marks.
    x.head[kIsiDdrMarks + 1] = 0;
    IsiFD &d = Open(x);
    bool is87 = s.layout == kIsiLayout87;
    EXPECT_EQ(CheckDRN(&d, 1, 0), is87 ? 1 : kIsiErrMark);
    if (!is87) { EXPECT_EQ(errno, 92); }
    IsiFree(&d);
  }
}

} // namespace

namespace {

TEST_F(IsamSpaceSectors, GrowthStopsWhereThirtyTwoBitPointersEnd) {
  // A byte-form file one sector short of 4 GiB (sparse): one more sector
  // would end at 2^32, which the header's end of file cannot record.
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "single");
    IsiFD &d = Open(MakeFile(kSpecs[2]), block);
    // Stretches the file after the open, to 2^32 - 512 bytes. The allocation must therefore look
    // up the real end itself, as the header has none recorded.
    ASSERT_EQ(truncate(path_.c_str(), 0xFFFFFE00ll), 0);
    uint32_t p = 1;
    EXPECT_EQ(AllocateSector(&d, &p), kIsiErrTooFar);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrEndOfFile), 0u);
    EXPECT_EQ(FileSize(), 0xFFFFFE00ull);
    // One sector lower there is room for exactly one more, not for eight.
    ASSERT_EQ(truncate(path_.c_str(), 0xFFFFFC00ll), 0);
    // From 2^32 - 1024 a single sector ends at 0xFFFFFE00, which still fits in 32 bits. A block
    // needs 4096 bytes and would pass the limit, so it is refused as a whole and not cut short.
    if (block) {
      EXPECT_EQ(AllocateSector(&d, &p), kIsiErrTooFar);
    } else {
      ASSERT_EQ(AllocateSector(&d, &p), kIsiOk);
      EXPECT_EQ(p, 0xFFFFFC00u);
      EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrEndOfFile), 0xFFFFFE00u);
    }
    IsiFree(&d);
    // Drops the huge apparent length before the next pass writes its own file.
    ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  }
}

TEST_F(IsamSpaceDrn, NextSeqDrnNeverWrapsAndCopiesNeverGoToTheControlSectors) {
  File x = MakeFile(kSpecs[2]);
  // 0xFFFFFFF0 + 41 is 0x100000019, which 32 bits would cut to 25, a DRN far below those in use.
  x.h.NextSeqDRN = 0xFFFFFFF0u; // another record of 41 bytes would wrap
  IsiFD &d = Open(x);
  uint32_t drn = 1;
  EXPECT_EQ(AllocateDRN(&d, &drn), kIsiErrTooFar);
  EXPECT_EQ(drn, 0u);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrNextSeqDRN), 0xFFFFFFF0u);
  // The header, the root, the head, a pointer off the grid and the end-of-list value: a copy of
  // the head belongs in none of them.
  for (uint32_t p : {0u, kIsiRootByte, kIsiHeadByte, 2048u + 3, kIsiNone})
    EXPECT_EQ(WriteDDRCopy(&d, p), kIsiErrWrite) << p;
  // A refused copy must not mark a control sector as changed either, or the next flush would write
  // it.
  EXPECT_FALSE(d.stateA & (kIsiARootDirty | kIsiAHeadDirty));
}

} // namespace

namespace {

TEST_F(IsamSpaceSectors, AnEndThatCannotBeFoundIsI56WithTheStepLogged) {
  struct Case {
    bool block;
    const char *step;
  } cases[] = {{false, "AllocateSector: (Function.3.)"},
               {true, "AllocateSectorBlock: (Function.1.)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    IsiFD &d = Open(MakeFile(kSpecs[0]), c.block);
    gLog.clear();
    uint32_t p = 1;
    {
      fhtest::SysFaults faults;
      // Every seek fails, so the length of the file cannot be learned.
      faults.Fail(kSysLseek, 1, EIO, fhtest::SysFaults::kForEver);
      EXPECT_EQ(AllocateSector(&d, &p), kIsiErrEnd);
    }
    EXPECT_EQ(p, 0u);
    // The status is the same as for a recorded end beyond the file, and only the step differs: 3
    // instead of 4 for a single sector, 1 instead of 2 for a block.
    EXPECT_TRUE(Logged(c.step));
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrFreeSector), kIsiNone);
    EXPECT_EQ(FileSize(), kIsiControlSize);
    IsiFree(&d);
  }
}

} // namespace
