// The write side of the ISAM B-tree: random inserts and deletes with
// duplicates against a std::multimap, the file checked after them by a
// walker written from the format tables (key order, duplicate numbers,
// levels, counts, and that tree, free and deleted-record sectors partition
// the file), the position left by every change, and the boundaries of
// splits and of the root's growth and shrink.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "indexed/isam_io.h"
#include "indexed/isam_key.h"
#include "indexed/isam_log.h"
#include "indexed/isam_search.h"
#include "indexed/isam_space.h"
#include "indexed/isam_update.h"
#include "support/isam_checker.h"
#include "support/isam_fixture.h"
#include "support/test_host.h"

namespace {

// ---- An independent view of the file --------------------------------------------

using Entry = fhtest::IsamEntry;
using Checked = fhtest::IsamCheck;

Checked Check(const std::string &path) { return fhtest::CheckIsamFile(path); }

// ---- Fixture ------------------------------------------------------------------------

std::vector<std::string> &gLog = fhtest::IsamLog();
bool Logged(const std::string &part) { return fhtest::IsamLogged(part); }

// Reset by the test at the start of each case, so the count belongs to one insert.
int gRunnerCalls = 0;
std::vector<std::string> gRunnerArgs;
// Copies the arguments into strings, because the pointers in argv need not outlive the call. The
// result 1 stands for a compaction that did not succeed.
int RefusingRunner(int argc, const char *const *argv) {
  gRunnerCalls++;
  gRunnerArgs.assign(argv, argv + argc);
  return 1;
}

// Holds one open index at a time. keyLen_ must match the key length of that index, since Pad,
// SetKey and PrevKey all cut or fill keys by it, and fcb_.kindBlock is a plain pointer into fd_
// that has to be set again whenever fd_ is replaced.
class IsamUpdateTest : public fhtest::IsamFileTest {
protected:
  // The compaction runner is global to the process, so it is taken out here, or a test that
  // stopped early would leave it installed for the next one. The index is freed before the base
  // class cleans up.
  void TearDown() override {
    if (fd_) IsiFree(fd_.get());
    IsamSetCompactRunner(nullptr);
    IsamFileTest::TearDown();
  }

  // An empty number-form index, opened shared as the open verb does.
  IsiFD &Create(uint16_t keyLen, bool noDup = false, uint8_t extraA = 0) {
    keyLen_ = keyLen;
    IsiHeader h{};
    IsiFreshSpec fresh{};
    fresh.eorType = 2;
    fresh.format = kIsiFormatFixed;
    fresh.noDupKeys = noDup;
    // The record is ten columns longer than the key: 20 for a key of 10.
    fresh.TxtRecLen = static_cast<uint16_t>(keyLen + 10);
    fresh.KeyLength = keyLen;
    IsiHeaderInitFresh(&h, &fresh);
    // One key range, from offset 0 over the whole key length.
    h.keys[0] = {0, keyLen};
    h.NextSeqDRN = 1;
    strcpy(h.dataName, "data.txt");
    // Only the front of this buffer is filled by the header. Sector 2 is the root, and its zero
    // bytes read as a root with no entries at level 0, which is how an empty tree looks.
    std::vector<uint8_t> f(4 * kIsiSectorSize, 0);
    size_t n = 0;
    EXPECT_EQ(IsiHeaderEncode(&h, f.data(), kIsiHeaderSize, &n), FH_OK);
    fhtest::WriteFile(path_, std::string(f.begin(), f.end()));
    // A test may call Create several times. The earlier index is released with IsiFree first, as
    // replacing the pointer alone would only destroy the object.
    if (fd_) IsiFree(fd_.get());
    fd_ = std::make_unique<IsiFD>();
    IsiInit(fd_.get());
    int os = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(os, 0);
    EXPECT_EQ(IsiAttach(fd_.get(), os, path_.c_str(), FH_MODE_SHARED), FH_OK);
    uint32_t got = 0;
    EXPECT_EQ(ReadControlSectorsForOpen(nullptr, fd_.get(), kIsiControlSize, &got), kIsiOk);
    // Added after the control sectors are read and with OR, so the state bits set while opening
    // are kept.
    fd_->stateA |= extraA;
    fcb_ = FCB{};
    fcb_.modeBits = FH_MODE_SHARED;
    fcb_.kindBlock = fd_.get();
    return *fd_;
  }

  // Longer keys are cut and shorter ones filled with blanks, so "K001" in an index of length 10
  // becomes "K001" and six blanks. Expected keys must go through this too before they are compared
  // with keys from the file.
  std::string Pad(const std::string &k) const {
    std::string s = k.substr(0, keyLen_);
    s.resize(keyLen_, ' ');
    return s;
  }
  // Loads the key into Prev, where the insert, delete and verify calls take their input from. The
  // length is one more than the record length set in Create: 21 for a key of 10. Reads overwrite
  // Prev, so this has to be called again before each operation.
  void SetKey(const std::string &k) {
    std::string s = Pad(k);
    MovKeyBuf(fd_.get(), reinterpret_cast<const uint8_t *>(s.data()), keyLen_);
    fd_->Prev.cRecordLength = static_cast<uint16_t>(keyLen_ + 11);
  }
  // Inserts with a new DRN: the result, the DRN through *drn.
  int Insert(const std::string &k, uint32_t *drn = nullptr) {
    SetKey(k);
    int rc = Iwrite(&fcb_, fd_.get(), kIsiInsertNewDrn);
    // Copied whatever the result was; the number means something only when the insert succeeded.
    if (drn) *drn = fd_->Prev.qDataRecordNo;
    return rc;
  }
  // Key and DRN together pick one entry among duplicates, where Idelete with the key alone takes
  // the first of them.
  int DeleteExact(const std::string &k, uint32_t drn) {
    SetKey(k);
    fd_->Prev.qDataRecordNo = drn;
    return Idelete_ByKeyAndPosition(&fcb_, fd_.get());
  }
  std::string PrevKey() const {
    return std::string(reinterpret_cast<const char *>(fd_->Prev.key), keyLen_);
  }
  // The keys from the first on, by reads.
  std::vector<std::pair<std::string, uint32_t>> Forward() {
    std::vector<std::pair<std::string, uint32_t>> out;
    EXPECT_EQ(PositionFirstKey(fd_.get()), kIsiOk);
    // The bound ends the walk if a damaged tree leads round in a circle, so the test fails instead
    // of hanging.
    for (size_t i = 0; i < 100000; i++) {
      // Cleared before each read, so that a message shown with a failure comes from that read.
      gLog.clear();
      int rc = IreadSeq(&fcb_, fd_.get());
      if (rc == kIsiNotFound) break;
      EXPECT_EQ(rc, kIsiOk) << (gLog.empty() ? "" : gLog[0]) << " after " << i;
      if (rc != kIsiOk) break;
      out.push_back({PrevKey(), fd_->Prev.qDataRecordNo});
    }
    return out;
  }

  uint16_t keyLen_ = 10;
  std::unique_ptr<IsiFD> fd_;
  FCB fcb_{};
};

// The parameters are the key length and whether the DRNs of deleted records are released for use
// again.
class IsamUpdateRandom : public IsamUpdateTest,
                         public ::testing::WithParamInterface<std::tuple<uint16_t, bool>> {};
class IsamUpdateSplit : public IsamUpdateTest {};
class IsamUpdateDelete : public IsamUpdateTest {};
class IsamUpdateDuplicates : public IsamUpdateTest {};
class IsamUpdateDepth : public IsamUpdateTest {};

using Model = std::multimap<std::string, uint32_t>;

// A multimap keeps equal keys in the order they were inserted. That is also the order of rising
// duplicate numbers, so the two sequences can be compared entry by entry.
std::vector<std::pair<std::string, uint32_t>> ModelOrder(const Model &m) {
  return std::vector<std::pair<std::string, uint32_t>>(m.begin(), m.end());
}

// The entry after (key, drn) in the model, or none.
bool ModelNext(const Model &m, Model::const_iterator it, std::pair<std::string, uint32_t> *out) {
  if (it == m.end()) return false;
  *out = *it;
  return true;
}

// ---- Random inserts and deletes --------------------------------------------------

TEST_P(IsamUpdateRandom, FollowTheModelAndKeepTheTreeValid) {
  const auto [keyLen, releaseDrns] = GetParam();
  Create(keyLen, false, releaseDrns ? kIsiAReleaseDrn : 0);
  // The seed depends only on the parameters, 71 for length 10 with released DRNs, so a failing run
  // repeats exactly.
  std::mt19937 rng(keyLen * 7 + releaseDrns);
  Model model;
  std::vector<std::string> pool;
  // Includes bytes from 0x80 up: std::string compares characters as unsigned, so the tree must
  // order them that way too. There are 25 characters, so keys of length 1 have at most 25 values
  // and collect many duplicates.
  const std::string alphabet = "ABCDEFGHabcdefgh0123 ~\x7f\x80\xfe";
  const size_t steps = keyLen == 150 ? 1500 : 3000;
  for (size_t step = 0; step < steps; step++) {
    // Grow for the first part, then shrink to empty.
    const bool growing = step < steps * 6 / 10;
    // Of 3000 steps the first 1800 insert 70 times in 100, a net gain of about 720 entries; the
    // other 1200 insert 30 times in 100 and lose about 480. What remains is deleted after the
    // loop. An empty model forces an insert, as there is nothing to delete.
    const bool insert = model.empty() || rng() % 100 < (growing ? 70u : 30u);
    if (insert) {
      std::string k;
      // About a third of the inserts reuse an earlier key. Keys stay in the pool after their
      // entries are deleted, so this makes duplicates and also brings back keys that had gone.
      if (!pool.empty() && rng() % 3 == 0) {
        k = pool[rng() % pool.size()];
      } else {
        for (uint16_t j = 0; j < keyLen; j++) k.push_back(alphabet[rng() % alphabet.size()]);
        pool.push_back(k);
      }
      uint32_t drn = 0;
      gLog.clear();
      ASSERT_EQ(Insert(k, &drn), kIsiOk) << "step " << step << " " << (gLog.empty() ? "" : gLog[0]);
      ASSERT_EQ(PrevKey(), k);
      // The multimap puts the new pair behind all its equals, just as a new entry gets the highest
      // duplicate number of its key.
      auto it = model.insert({k, drn});
      // The position is the new entry: the next read gives what follows it.
      std::pair<std::string, uint32_t> want;
      bool has = ModelNext(model, std::next(it), &want);
      // This read replaces the contents of Prev, so the key and the DRN of the insert have to be
      // taken before it.
      int rc = IreadSeq(&fcb_, fd_.get());
      if (has) {
        ASSERT_EQ(rc, kIsiOk) << "step " << step;
        ASSERT_EQ(PrevKey(), want.first) << "step " << step;
        ASSERT_EQ(fd_->Prev.qDataRecordNo, want.second) << "step " << step;
      } else {
        ASSERT_EQ(rc, kIsiNotFound) << "step " << step;
      }
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      std::string k = it->first;
      uint32_t drn = it->second;
      // Idelete by key removes the first duplicate, so it may stand in for the exact delete only
      // when the chosen entry is that one. The coin toss then lets both ways be used.
      bool first = it == model.lower_bound(k);
      if (first && rng() % 2) {
        SetKey(k);
        ASSERT_EQ(Idelete(&fcb_, fd_.get()), kIsiOk) << "step " << step;
      } else {
        ASSERT_EQ(DeleteExact(k, drn), kIsiOk) << "step " << step;
      }
      ASSERT_EQ(fd_->Prev.qDataRecordNo, drn);
      // erase returns the entry behind the deleted one, which is the one the next read has to
      // give.
      it = model.erase(it);
      // The position is the key that followed, not returned yet.
      std::pair<std::string, uint32_t> want;
      bool has = ModelNext(model, it, &want);
      int rc = IreadSeq(&fcb_, fd_.get());
      if (has) {
        ASSERT_EQ(rc, kIsiOk) << "step " << step;
        ASSERT_EQ(PrevKey(), want.first) << "step " << step;
        ASSERT_EQ(fd_->Prev.qDataRecordNo, want.second) << "step " << step;
      } else {
        ASSERT_EQ(rc, kIsiNotFound) << "step " << step;
      }
      // A deleted entry is gone for good: not found again by key and DRN.
      SetKey(k);
      // The read above has overwritten Prev, so key and DRN are both set again before the check.
      fd_->Prev.qDataRecordNo = drn;
      ASSERT_EQ(IverifyDelete(&fcb_, fd_.get()), kIsiNotFound) << "step " << step;
    }
    // The walk over the whole file is slow, so it runs every 500 steps and once more at the turn
    // from growing to shrinking, step 1800 of 3000.
    if (step % 500 == 499 || step == steps * 6 / 10) {
      Checked c = Check(path_);
      ASSERT_TRUE(c.ok) << c.why << " at step " << step;
      std::vector<std::pair<std::string, uint32_t>> got;
      for (const Entry &e : c.order) got.push_back({e.key, e.drn});
      ASSERT_EQ(got, ModelOrder(model)) << "step " << step;
    }
  }
  // The checker reads the file by its own code; this goes through the library's sequential read,
  // so both must agree with the model.
  EXPECT_EQ(Forward(), ModelOrder(model));
  // Everything left goes too: the tree ends as a bare root.
  while (!model.empty()) {
    auto it = model.begin();
    ASSERT_EQ(DeleteExact(it->first, it->second), kIsiOk);
    model.erase(it);
  }
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  EXPECT_EQ(c.rootCount, 0u);
  EXPECT_EQ(c.rootLevel, 0u);
  EXPECT_TRUE(c.levels.empty()); // no sector below the root
  EXPECT_TRUE(Forward().empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, IsamUpdateRandom,
                         ::testing::Combine(::testing::Values<uint16_t>(1, 10, 150),
                                            ::testing::Bool()));

// ---- Splits ----------------------------------------------------------------------

std::string Numbered(int i) {
  // The zero padding makes text order equal number order up to 999: K009 comes before K010.
  char b[16];
  snprintf(b, sizeof b, "K%03d", i);
  return b;
}

std::vector<std::string> Keys(const std::vector<Entry> &v) {
  std::vector<std::string> out;
  for (const Entry &e : v) out.push_back(e.key);
  return out;
}

// With a key length of 10 a sector holds 20 entries. The 21st key splits the full root at index
// 10, which is K011: K001 to K010 go to one child, K012 to K020 with the new K021 to the other,
// and K011 alone stays in the root.
TEST_F(IsamUpdateSplit, TheRootFillsExactlyAndTheNextKeySplitsItAroundTheEleventh) {
  Create(10);
  uint32_t drn = 0;
  ASSERT_EQ(Insert(Numbered(1), &drn), kIsiOk);
  Checked one = Check(path_);
  ASSERT_TRUE(one.ok) << one.why;
  EXPECT_EQ(one.rootCount, 1u);
  EXPECT_EQ(one.rootLevel, 0u);
  ASSERT_EQ(one.order.size(), 1u);
  EXPECT_EQ(one.order[0].dup, 0u);
  EXPECT_EQ(one.order[0].drn, drn);
  EXPECT_EQ(one.h.NextSeqDRN, drn + 1);
  for (int i = 2; i <= 20; i++) ASSERT_EQ(Insert(Numbered(i)), kIsiOk);
  Checked full = Check(path_);
  ASSERT_TRUE(full.ok) << full.why;
  EXPECT_EQ(full.rootCount, 20u); // exactly full: still one sector
  EXPECT_TRUE(full.levels.empty());
  // The counter in the header has gone up by one for each of the 20 inserts.
  EXPECT_EQ(full.h.SpinCntr, 20u);
  ASSERT_EQ(Insert(Numbered(21)), kIsiOk);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  EXPECT_EQ(c.rootLevel, 1u);
  // The root stays in sector 2 when it splits; its entries move out to two other sectors.
  ASSERT_EQ(c.sectors[2].size(), 1u);
  EXPECT_EQ(c.sectors[2][0].key, Pad(Numbered(11)));
  ASSERT_EQ(c.levels.size(), 2u);
  std::vector<std::vector<std::string>> halves;
  for (const auto &kv : c.sectors)
    if (kv.first != 2) halves.push_back(Keys(kv.second));
  std::vector<std::string> lower, upper;
  for (int i = 1; i <= 10; i++) lower.push_back(Pad(Numbered(i)));
  for (int i = 12; i <= 21; i++) upper.push_back(Pad(Numbered(i)));
  // Which half gets the lower sector number is left open, so either order passes.
  EXPECT_TRUE((halves == std::vector<std::vector<std::string>>{lower, upper}) ||
              (halves == std::vector<std::vector<std::string>>{upper, lower}));
}

// Where the new key falls in a full sector decides which half takes it;
// the median is always the entry at index half of the full sector.
TEST_F(IsamUpdateSplit, TheNewKeyGoesToTheHalfOnItsSide) {
  // The full sector holds 10 to 200 in tens, so index 10 is K110, with 10 entries below it and 9
  // above. Keys 5 and 105 sort below the median and make the lower half 11; 115 and 205 sort above
  // it, leaving 10 there and making the upper half 10 as well.
  struct Case {
    int newKey; // among 10, 20, ..., 200
    const char *median;
    size_t lowerCount;
  } cases[] = {{5, "K110", 11}, {105, "K110", 11}, {115, "K110", 10}, {205, "K110", 10}};
  for (const Case &k : cases) {
    Create(10);
    for (int i = 1; i <= 20; i++) ASSERT_EQ(Insert(Numbered(i * 10)), kIsiOk);
    ASSERT_EQ(Insert(Numbered(k.newKey)), kIsiOk);
    EXPECT_EQ(PrevKey(), Pad(Numbered(k.newKey)));
    Checked c = Check(path_);
    ASSERT_TRUE(c.ok) << c.why;
    ASSERT_EQ(c.sectors[2].size(), 1u);
    EXPECT_EQ(c.sectors[2][0].key, Pad(k.median)) << k.newKey;
    size_t lower = 0;
    // The lower half is recognised by its first key, as sector numbers say nothing about key
    // order.
    for (const auto &kv : c.sectors)
      if (kv.first != 2 && !kv.second.empty() && kv.second[0].key < Pad(k.median))
        lower = kv.second.size();
    EXPECT_EQ(lower, k.lowerCount) << k.newKey;
    IsiFree(fd_.get());
    // Emptied after IsiFree, so that neither the next Create nor TearDown frees the same index
    // again.
    fd_.reset();
  }
}

// ---- Duplicates ------------------------------------------------------------------

TEST_F(IsamUpdateDuplicates, NumbersRiseAndARefusedDuplicateChangesNothing) {
  Create(10);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Insert("SAME"), kIsiOk);
  EXPECT_EQ(fd_->Prev.duplicatID, 2u);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  ASSERT_EQ(c.order.size(), 3u);
  for (uint16_t i = 0; i < 3; i++) EXPECT_EQ(c.order[i].dup, i);

  Create(10, true);
  // The ban on duplicates is set twice, in the header through Create and here in the state of the
  // open index.
  fd_->stateA |= kIsiANoDupKey;
  ASSERT_EQ(Insert("ONCE"), kIsiOk);
  std::string before = fhtest::ReadFile(path_);
  EXPECT_EQ(Insert("ONCE"), kIsiErrDuplicate);
  EXPECT_EQ(IsiStatus(kIsiErrDuplicate), 0x4955);
  // The whole file is compared byte by byte, so a refused insert may not even move a counter in
  // the header.
  EXPECT_EQ(fhtest::ReadFile(path_), before);
}

TEST_F(IsamUpdateDuplicates, NoNumberIsLeftAfter0xFFFE) {
  // A new duplicate takes the highest number plus one. After 0xFFFD that gives 0xFFFE, the last
  // one usable; after 0xFFFE the insert is refused with the duplicate error.
  for (uint16_t high : {uint16_t(0xFFFD), uint16_t(0xFFFE)}) {
    Create(10);
    ASSERT_EQ(Insert("X"), kIsiOk);
    ASSERT_EQ(Insert("X"), kIsiOk);
    IsiFree(fd_.get());
    // The second key's number raised in the file: entry 2 of the root.
    std::string f = fhtest::ReadFile(path_);
    IsiPutU16(reinterpret_cast<uint8_t *>(&f[2 * kIsiSectorSize + 24 + 8]), high, kIsiNativeOrder);
    fhtest::WriteFile(path_, f);
    // The file was changed behind the index, so a new IsiFD is opened to read the raised number
    // from disk instead of from memory.
    fd_ = std::make_unique<IsiFD>();
    IsiInit(fd_.get());
    int os = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(IsiAttach(fd_.get(), os, path_.c_str(), FH_MODE_SHARED), FH_OK);
    uint32_t got = 0;
    ASSERT_EQ(ReadControlSectorsForOpen(nullptr, fd_.get(), kIsiControlSize, &got), kIsiOk);
    fcb_.kindBlock = fd_.get();
    int rc = Insert("X");
    if (high == 0xFFFE) {
      EXPECT_EQ(rc, kIsiErrDuplicate);
    } else {
      ASSERT_EQ(rc, kIsiOk);
      EXPECT_EQ(fd_->Prev.duplicatID, 0xFFFEu);
    }
    IsiFree(fd_.get());
    fd_.reset();
  }
}

TEST_F(IsamUpdateDuplicates, DeletingNumberZeroRenumbersTheNext) {
  Create(10);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Insert("DUP"), kIsiOk);
  ASSERT_EQ(Insert("ZZZ"), kIsiOk);
  SetKey("DUP");
  ASSERT_EQ(Idelete(&fcb_, fd_.get()), kIsiOk);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  ASSERT_EQ(c.order.size(), 3u);
  EXPECT_EQ(c.order[0].dup, 0u);
  // The entries were numbered 0, 1 and 2. With 0 gone, 1 takes its place as 0 and 2 keeps its
  // number, so a gap is allowed but the first entry of a key has number 0.
  EXPECT_EQ(c.order[1].dup, 2u);
  EXPECT_EQ(c.h.deletedCount, 1u);
  EXPECT_EQ(c.h.activeCount, 3u);
}

TEST_F(IsamUpdateDuplicates, AGivenDrnPastTheEndMovesNextSeqDrnOn) {
  Create(10);
  SetKey("GIVEN");
  fd_->Prev.qDataRecordNo = 50;
  ASSERT_EQ(Iwrite(&fcb_, fd_.get(), kIsiInsertPlain), kIsiOk);
  EXPECT_EQ(fd_->Prev.qDataRecordNo, 50u);
  EXPECT_EQ(fd_->NextSeqDRN, 50u);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  // The header names the next record to hand out, 51, while the open index above holds the 50 just
  // used.
  EXPECT_EQ(c.h.NextSeqDRN, 51u);
  EXPECT_EQ(c.order[0].drn, 50u);
  EXPECT_TRUE(fcb_.indexFlags & kIdxKeyWritten);
}

// ---- Delete ----------------------------------------------------------------------

TEST_F(IsamUpdateDelete, TheOnlyKeyLeavesABareRoot) {
  Create(10);
  uint32_t drn = 0;
  ASSERT_EQ(Insert("ONLY", &drn), kIsiOk);
  ASSERT_EQ(DeleteExact("ONLY", drn), kIsiOk);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  EXPECT_EQ(c.rootCount, 0u);
  EXPECT_EQ(c.rootLevel, 0u);
  EXPECT_TRUE(fd_->stateB & kIsiBAfterLast);
  // Nothing to delete in an empty root.
  SetKey("ONLY");
  fd_->Prev.qDataRecordNo = drn;
  EXPECT_EQ(IverifyDelete(&fcb_, fd_.get()), kIsiNotFound);
}

TEST_F(IsamUpdateDelete, TheRootsLastKeyOverOneChildShrinksTheTree) {
  Create(10);
  // Indexed by key number, so slot 0 stays unused.
  std::vector<uint32_t> drns(22);
  for (int i = 1; i <= 21; i++) ASSERT_EQ(Insert(Numbered(i), &drns[i]), kIsiOk);
  // The 21 inserts leave K011 in the root over two halves. Deleting K021 down to K012 empties the
  // upper half without touching K011, so the root is left with one entry over a single child.
  for (int i = 21; i >= 12; i--) ASSERT_EQ(DeleteExact(Numbered(i), drns[i]), kIsiOk);
  Checked mid = Check(path_);
  ASSERT_TRUE(mid.ok) << mid.why;
  EXPECT_EQ(mid.rootLevel, 1u);
  ASSERT_EQ(mid.levels.size(), 1u); // the emptied upper half is free again
  ASSERT_EQ(DeleteExact(Numbered(11), drns[11]), kIsiOk);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  EXPECT_EQ(c.rootLevel, 0u);
  // With K011 gone the root has no entry left to separate children, so the ten entries of the
  // lower half move up into it and the tree loses a level.
  EXPECT_EQ(c.rootCount, 10u);
  EXPECT_TRUE(c.levels.empty());
  EXPECT_EQ(Forward().size(), 10u);
}

// ---- Depth -----------------------------------------------------------------------

TEST_F(IsamUpdateDepth, ATreeTooDeepAsksForCompactionByArgumentVector) {
  // The three cases are no runner installed, a runner that refuses, and a runner that must not be
  // called because compaction is switched off for this index. The insert ends with the same error
  // in all three.
  struct Case {
    bool runner, compactionOff;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const Case &k : cases) {
    Create(10);
    IsamSetCompactRunner(k.runner ? RefusingRunner : nullptr);
    if (k.compactionOff) fd_->stateC |= kIsiCNoCompaction;
    // The level is put into the root image in memory, so the limit is reached without building a
    // tree that deep.
    IsiPutU16(fd_->rootImage + kIsiTreeLevel, kIsiCompactLevel, kIsiNativeOrder);
    gRunnerCalls = 0;
    gLog.clear();
    // Cleared first, so that the value checked below can only have been set during the insert.
    errno = 0;
    EXPECT_EQ(Insert("DEEP"), kIsiErrStackFull);
    EXPECT_EQ(IsiStatus(kIsiErrStackFull), 0x4962);
    if (k.compactionOff) {
      EXPECT_EQ(gRunnerCalls, 0);
      EXPECT_TRUE(Logged("IsamWrite: (Function.3.)"));
    } else {
      EXPECT_EQ(errno, kIsiCompactErrno);
      EXPECT_TRUE(Logged("Invalid Tree Level BEFORE key insert!( 19 )"));
      EXPECT_TRUE(Logged("IsamCompact: (Function.1.)"));
      if (k.runner) {
        EXPECT_EQ(gRunnerCalls, 1);
        // The path is an argument of its own, so it arrives whole whatever characters it contains.
        EXPECT_EQ(gRunnerArgs, (std::vector<std::string>{path_, "-c=3"}));
      }
    }
    IsamSetCompactRunner(nullptr);
    IsiFree(fd_.get());
    fd_.reset();
  }
}

// ---- Corrupt trees ----------------------------------------------------------------

class IsamUpdateCorrupt : public IsamUpdateTest {
protected:
  // Drops what the open index holds in memory, so that the overwritten bytes are read from the
  // file. A failed ASSERT here leaves only this function, which is why the caller asks
  // HasFatalFailure afterwards.
  void Reopen() {
    IsiFree(fd_.get());
    fd_ = std::make_unique<IsiFD>();
    IsiInit(fd_.get());
    int os = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(IsiAttach(fd_.get(), os, path_.c_str(), FH_MODE_SHARED), FH_OK);
    uint32_t got = 0;
    ASSERT_EQ(ReadControlSectorsForOpen(nullptr, fd_.get(), kIsiControlSize, &got), kIsiOk);
    fcb_.kindBlock = fd_.get();
  }
};

// A two-level tree (root with one entry over two children) with one field
// of one sector overwritten: inserts and deletes that pass through it end
// in a status (never a crash, an overrun or a hang); those that do not
// may succeed.
TEST_F(IsamUpdateCorrupt, BadPointersAndCountsGiveStatuses) {
  struct Case {
    const char *name;
    bool inChild; // the first child sector, else the root
    size_t offset;
    uint32_t value;
    unsigned width;
  } cases[] = {
      {"root greater-than into the header", false, kIsiTreeGreater, 1, 4},
      {"root greater-than past the end", false, kIsiTreeGreater, 999, 4},
      {"root less-than into the deleted-record head", false, 4, 3, 4},
      {"root leads to itself", false, kIsiTreeGreater, 2, 4},
      {"child count beyond the sector", true, kIsiTreeCount, 200, 1},
      {"child without entries", true, kIsiTreeCount, 0, 1},
      {"child points back at the root", true, kIsiTreeGreater, 2, 4},
  };
  for (const Case &k : cases) {
    int failed = 0;
    // One damaged field lies on the path of some operations only, so four different ones are
    // tried, each on a tree built and damaged anew.
    for (int op = 0; op < 4; op++) {
      Create(10);
      std::vector<uint32_t> drns(22);
      for (int i = 1; i <= 21; i++) ASSERT_EQ(Insert(Numbered(i), &drns[i]), kIsiOk);
      Checked c = Check(path_);
      ASSERT_TRUE(c.ok);
      uint32_t child = 0;
      // Keeps the first sector the checker lists below the root, whichever half that is.
      for (const auto &kv : c.levels) child = child ? child : kv.first;
      std::string f = fhtest::ReadFile(path_);
      // A sector's place in the file is its number times the sector size; the root is number 2.
      uint8_t *at = reinterpret_cast<uint8_t *>(&f[(k.inChild ? child : 2) * kIsiSectorSize + k.offset]);
      if (k.width == 4)
        IsiPutU32(at, k.value, kIsiNativeOrder);
      else
        *at = static_cast<uint8_t>(k.value);
      fhtest::WriteFile(path_, f);
      Reopen();
      if (::testing::Test::HasFatalFailure()) return;
      int rc;
      if (op == 0) {
        rc = Insert(Numbered(30)); // past every key
        if (rc == kIsiOk) rc = Insert(Numbered(0)); // before every key
      } else if (op == 1) {
        // K001 lies in the lower half and K021 in the upper one, so the two deletes go down both
        // sides of the root.
        SetKey(Numbered(1));
        rc = Idelete(&fcb_, fd_.get());
        if (rc == kIsiOk) rc = DeleteExact(Numbered(21), drns[21]);
      } else if (op == 2) {
        // K011 is the entry in the root itself, so deleting it involves the children as well; K015
        // lies in the upper half.
        rc = DeleteExact(Numbered(11), drns[11]);
        if (rc == kIsiOk) rc = DeleteExact(Numbered(15), drns[15]);
      } else {
        // Every key out, in order.
        rc = kIsiOk;
        for (int i = 1; i <= 21 && rc == kIsiOk; i++) rc = DeleteExact(Numbered(i), drns[i]);
      }
      if (rc != kIsiOk) failed++;
      IsiFree(fd_.get());
      fd_.reset();
    }
    // A single operation may miss the damage and succeed, but at least one of the four has to
    // report it.
    EXPECT_GT(failed, 0) << k.name;
  }
}

TEST_F(IsamUpdateDelete, AGivenBackDrnComesOffTheListWhenWrittenAgain) {
  Create(10, false, kIsiAReleaseDrn);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Insert("A", &a), kIsiOk);
  ASSERT_EQ(Insert("A", &b), kIsiOk);
  ASSERT_EQ(DeleteExact("A", a), kIsiOk);
  // With DRN release on, the deleted record's number is on the free list, shown by 1. Writing B
  // with that same number must take it off again, which the 0 further down checks; otherwise it
  // could be handed out a second time while in use.
  EXPECT_EQ(CheckDRN(fd_.get(), a, 0), 1);
  // The key is still there under another DRN: not the entry asked for.
  SetKey("A");
  fd_->Prev.qDataRecordNo = a;
  EXPECT_EQ(IverifyDelete(&fcb_, fd_.get()), kIsiNotFound);
  SetKey("B");
  fd_->Prev.qDataRecordNo = a;
  ASSERT_EQ(Iwrite(&fcb_, fd_.get(), kIsiInsertGivenDrn), kIsiOk);
  EXPECT_EQ(CheckDRN(fd_.get(), a, 0), 0);
  Checked c = Check(path_);
  ASSERT_TRUE(c.ok) << c.why;
  ASSERT_EQ(c.order.size(), 2u);
  EXPECT_EQ(c.order[0].drn, b);
  // The second A had number 1 and moved to 0 when the first was deleted.
  EXPECT_EQ(c.order[0].dup, 0u);
  EXPECT_EQ(c.order[1].drn, a);
}

} // namespace
