// Index files made outside the library: tests/indexed/fixtures holds small
// indexes written by a Python script straight from the format tables, in
// the other byte order and in the '87 layout.  Each is opened, walked both
// ways, changed by inserts (with duplicates, enough to split a sector) and
// deletes, flushed and read again through a fresh descriptor, and then its
// raw bytes are read back with a reader of its own, in the file's byte
// order, to show the file kept its order and layout.  A last test runs the
// script again and expects the committed files byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "indexed/isam_io.h"
#include "indexed/isam_search.h"
#include "indexed/isam_update.h"
#include "support/isam_fixture.h"
#include "support/test_host.h"

namespace {

constexpr uint16_t kKeyLen = 10;
constexpr uint16_t kSlot = 21;          // 20-byte records ended by LF
constexpr uint32_t kFixtureSpin = 0x00012345;
constexpr uint32_t kFixtureRecords = 22; // record slots of the data file
constexpr uint32_t kNoLink = 0xFFFFFFFF;

std::string FixtureDir() {
  if (const char *src = getenv("FH_SOURCE_DIR"))
    return std::string(src) + "/tests/indexed/fixtures";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures";
}

// ---- A reader of the raw file, from the format tables ---------------------------

struct Raw {
  const std::string &f;
  bool big;
  uint16_t U16(size_t at) const {
    const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
  }
  uint32_t U32(size_t at) const {
    const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

struct KeyEntry {
  std::string key;
  uint16_t dup;
  uint32_t drn;
  bool operator==(const KeyEntry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const KeyEntry &e) {
  os << '"';
  for (unsigned char ch : e.key) {
    if (ch >= 0x20 && ch < 0x7f) os << ch;
    else os << "\\x" << std::hex << unsigned(ch) << std::dec;
  }
  return os << "\"/" << e.dup << "@" << e.drn;
}

// Where a layout keeps things, and what its header fields are called.
struct Layout {
  bool is87, numberForm, big;
  size_t control;                 // bytes before the first tree/free/deleted sector
  size_t rootAt, headAt;          // byte offsets
  size_t next, ddr, root, freeAt, spin, eof; // header offsets
  uint64_t Offset(uint32_t pointer) const { return numberForm ? uint64_t(pointer) * 512 : pointer; }
  uint32_t Pointer(uint64_t offset) const { return uint32_t(numberForm ? offset / 512 : offset); }
  uint32_t DrnStep() const { return numberForm ? 1 : kSlot; }
};

Layout LayoutOf(bool is87, bool numberForm, bool big) {
  if (is87) return {true, false, big, 1536, 512, 1024, 56, 60, 64, 68, 76, 120};
  return {false, numberForm, big, 2048, 1024, 1536, 12, 16, 20, 24, 32, 36};
}

// What the raw walk of a whole file finds.
struct RawView {
  std::string why; // empty when every check held
  std::vector<KeyEntry> keys;
  std::vector<uint32_t> ddrHead;  // DRNs of the deleted-record head, oldest first
  size_t treeSectors = 0, freeSectors = 0, ddrSectors = 0;
  uint16_t rootLevel = 0;
};

struct RawWalker {
  RawWalker(const std::string &file, const Layout &layout) : f(file), L(layout) {}
  const std::string &f;
  Layout L;
  Raw r{f, L.big};
  RawView v;
  std::set<uint64_t> claimed;
  static constexpr unsigned kEntry = (kKeyLen + 15) & ~3u;
  static constexpr unsigned kPerSector = 500 / kEntry;

  void Fail(const std::string &why) {
    if (v.why.empty()) v.why = why;
  }
  bool Claim(uint32_t pointer, const char *what) {
    uint64_t at = L.Offset(pointer);
    if (at % 512 || at < L.control || at + 512 > f.size()) {
      Fail(std::string(what) + " pointer outside the file: " + std::to_string(pointer));
      return false;
    }
    if (!claimed.insert(at).second) {
      Fail(std::string(what) + " sector used twice: " + std::to_string(pointer));
      return false;
    }
    return true;
  }
  void Tree(uint64_t at, int wantLevel, unsigned depth) {
    if (!v.why.empty()) return;
    if (depth > 20) return Fail("tree too deep");
    unsigned count = uint8_t(f[at + 500]);
    uint16_t level = r.U16(at + 506);
    uint32_t greater = r.U32(at + 508);
    bool isRoot = at == L.rootAt;
    if (isRoot) v.rootLevel = level;
    if (wantLevel >= 0 && level != wantLevel)
      return Fail("level " + std::to_string(level) + " under a parent of level " +
                  std::to_string(wantLevel + 1));
    if (count > kPerSector) return Fail("count beyond the sector");
    if (!isRoot && count == 0) return Fail("empty sector below the root");
    v.treeSectors++;
    for (unsigned i = 0; i <= count; i++) {
      size_t e = at + size_t(i) * kEntry;
      uint32_t child = i < count ? r.U32(e + 4) : greater;
      if (level == 0 && child != 0) return Fail("child pointer at the bottom level");
      if (level != 0) {
        if (child == 0) return Fail("missing child above the bottom level");
        if (!Claim(child, "tree")) return;
        Tree(L.Offset(child), level - 1, depth + 1);
        if (!v.why.empty()) return;
      }
      if (i < count) {
        v.keys.push_back({f.substr(e + 12, kKeyLen), r.U16(e + 8), r.U32(e)});
        if (r.U16(e + 10) != kSlot) Fail("record length of an entry");
      }
    }
  }
  void Run() {
    if (f.size() % 512 || f.size() < L.control) return Fail("file size off the grid");
    Tree(L.rootAt, -1, 0);
    if (!v.why.empty()) return;
    for (size_t i = 1; i < v.keys.size(); i++) {
      const KeyEntry &a = v.keys[i - 1], &b = v.keys[i];
      const std::string at = " at " + std::to_string(i);
      if (a.key > b.key) Fail("keys out of order" + at);
      else if (a.key == b.key && b.dup <= a.dup) Fail("duplicate numbers not rising" + at);
      else if (a.key != b.key && b.dup != 0) Fail("first of a value not numbered 0" + at);
    }
    if (!v.keys.empty() && v.keys[0].dup != 0) Fail("first key not numbered 0");
    // The free list.
    uint32_t p = r.U32(L.freeAt);
    for (size_t n = 0; p != kNoLink && v.why.empty(); n++) {
      if (n > f.size() / 512 || !Claim(p, "free")) return Fail("free list");
      uint64_t at = L.Offset(p);
      if (r.U32(at + 4) != 0xFEFEFEFE || f[at + 500] != 0) return Fail("free sector mark");
      v.freeSectors++;
      p = r.U32(at);
    }
    // The deleted-record list: the header points at the head when it holds
    // any DRN.
    uint32_t ddr = r.U32(L.ddr);
    if (ddr != kNoLink) {
      if (L.Offset(ddr) != L.headAt) return Fail("deleted-record list not at its head");
      uint64_t at = L.headAt;
      for (size_t n = 0; v.why.empty(); n++) {
        unsigned count = r.U16(at + 508);
        if (count < 1 || count > 126) return Fail("deleted-record count");
        if (!L.is87 && (uint8_t(f[at + 510]) != 0xF9 || uint8_t(f[at + 511]) != 0xFD))
          return Fail("deleted-record marks");
        for (unsigned i = 0; i < count; i++) {
          uint32_t drn = r.U32(at + 4 * i);
          if (at == L.headAt) v.ddrHead.push_back(drn);
        }
        uint32_t next = r.U32(at + 504);
        if (next == kNoLink) break;
        if (n > f.size() / 512 || !Claim(next, "deleted-record")) return;
        v.ddrSectors++;
        at = L.Offset(next);
      }
    }
    size_t beyond = (f.size() - L.control) / 512;
    // Everything past the control sectors is below the root, free or on
    // the deleted-record chain.
    if (claimed.size() != beyond)
      Fail("sectors not partitioned: " + std::to_string(claimed.size()) + " of " +
           std::to_string(beyond));
  }
};

RawView Walk(const std::string &f, const Layout &L) {
  RawWalker w(f, L);
  w.Run();
  return w.v;
}

// ---- The fixtures ---------------------------------------------------------------

struct Fixture {
  const char *file;
  bool is87, numberForm, big;
  uint8_t flag1After; // Flag1 as written back
  bool eofRecorded;   // the fixture records its end of file
};

// A fixture's .keys file: the entries in key order, and the head's DRNs.
struct Expected {
  std::vector<KeyEntry> keys;
  std::vector<uint32_t> ddr;
};

Expected LoadExpected(const std::string &path) {
  Expected x;
  std::istringstream in(fhtest::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    if (first == "ddr") {
      uint32_t d;
      while (ls >> d) x.ddr.push_back(d);
      continue;
    }
    KeyEntry e{};
    for (size_t i = 0; i + 1 < first.size(); i += 2)
      e.key.push_back(char(std::stoi(first.substr(i, 2), nullptr, 16)));
    ls >> e.dup >> e.drn;
    x.keys.push_back(e);
  }
  return x;
}

using Model = std::multimap<std::string, uint32_t>;
using Pairs = std::vector<std::pair<std::string, uint32_t>>;

Pairs PairsOf(const std::vector<KeyEntry> &v) {
  Pairs out;
  for (const KeyEntry &e : v) out.push_back({e.key, e.drn});
  return out;
}

std::string Pad(const std::string &k) {
  std::string s = k;
  s.resize(kKeyLen, ' ');
  return s;
}

class IsamFixtures : public fhtest::IsamFileTest, public ::testing::WithParamInterface<Fixture> {
protected:
  IsiFD &Open() {
    IsiFD &d = Attach(FH_MODE_SHARED);
    fcb_ = FCB{};
    fcb_.modeBits = FH_MODE_SHARED;
    fcb_.kindBlock = &d;
    uint32_t got = 0;
    EXPECT_EQ(ReadControlSectorsForOpen(&fcb_, &d, kIsiControlSize, &got), kIsiOk)
        << (fhtest::IsamLog().empty() ? "" : fhtest::IsamLog()[0]);
    fd_ = &d;
    return d;
  }
  std::string PrevKey() const {
    return std::string(reinterpret_cast<const char *>(fd_->Prev.key), kKeyLen);
  }
  void SetKey(const std::string &k) {
    std::string s = Pad(k);
    MovKeyBuf(fd_, reinterpret_cast<const uint8_t *>(s.data()), kKeyLen);
    fd_->Prev.cRecordLength = kSlot;
  }
  // Every key from the first on, then from the last back.
  void Walks(std::vector<KeyEntry> *fwd, std::vector<KeyEntry> *back) {
    EXPECT_EQ(PositionFirstKey(fd_), kIsiOk);
    for (int rc; (rc = IreadSeq(&fcb_, fd_)) != kIsiNotFound && fwd->size() < 1000;) {
      ASSERT_EQ(rc, kIsiOk) << "forward after " << fwd->size();
      fwd->push_back({PrevKey(), fd_->Prev.duplicatID, fd_->Prev.qDataRecordNo});
    }
    for (int rc; (rc = IreadPrior(&fcb_, fd_)) != kIsiNotFound && back->size() < 1000;) {
      ASSERT_EQ(rc, kIsiOk) << "backward after " << back->size();
      back->push_back({PrevKey(), fd_->Prev.duplicatID, fd_->Prev.qDataRecordNo});
    }
    std::reverse(back->begin(), back->end());
  }

  FCB fcb_{};
  IsiFD *fd_ = nullptr;
};

TEST_P(IsamFixtures, OpenReadChangeAndWriteBackInTheirOwnOrderAndLayout) {
  const Fixture &c = GetParam();
  const Layout L = LayoutOf(c.is87, c.numberForm, c.big);
  const std::string src = FixtureDir() + "/" + c.file;
  const std::string orig = fhtest::ReadFile(src);
  ASSERT_FALSE(orig.empty()) << src;
  const Expected want = LoadExpected(src + ".keys");
  ASSERT_EQ(want.keys.size(), 20u);
  const Raw ro{orig, c.big};

  // The raw reader agrees with the script about the file as generated.
  {
    RawView v = Walk(orig, L);
    ASSERT_EQ(v.why, "");
    ASSERT_EQ(v.keys, want.keys);
    ASSERT_EQ(v.ddrHead, want.ddr);
    ASSERT_EQ(v.treeSectors, 4u);
    ASSERT_EQ(v.freeSectors, 1u);
  }

  fhtest::WriteFile(path_, orig);
  IsiFD &d = Open();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ((d.stateB & kIsiBSwapped) != 0, c.big != (kIsiNativeOrder == kIsiBigEndian));
  EXPECT_EQ((d.stateB & kIsiBNumberForm) != 0, c.numberForm);
  EXPECT_EQ((d.stateC & kIsiC87) != 0, c.is87);
  EXPECT_EQ(d.cbTxtOpSize, kSlot) << "LF records of 20 bytes";

  std::vector<KeyEntry> fwd, back;
  Walks(&fwd, &back);
  EXPECT_EQ(fwd, want.keys);
  EXPECT_EQ(back, want.keys);

  Model model;
  for (const KeyEntry &e : want.keys) model.insert({e.key, e.drn});

  // Inserts: new keys in the middle sector until it splits, and
  // duplicates of values that already have some, the first DRNs off the
  // deleted-record list (newest first), then from NextSeqDRN.
  std::vector<std::string> inserts = {"DUP", "HOTEL"};
  for (int i = 0; i < 12; i++) inserts.push_back("F" + std::to_string(10 + i));
  inserts.push_back("RED");
  for (int i = 12; i < 24; i++) inserts.push_back("F" + std::to_string(10 + i));
  inserts.push_back("DUP");
  inserts.push_back("Z\xe9TA");
  std::vector<uint32_t> drnsWanted(want.ddr.rbegin(), want.ddr.rend());
  const uint32_t nextBefore = ro.U32(L.next);
  ASSERT_EQ(nextBefore, kFixtureRecords * L.DrnStep());
  while (drnsWanted.size() < inserts.size())
    drnsWanted.push_back(nextBefore + uint32_t(drnsWanted.size() - want.ddr.size()) * L.DrnStep());
  for (size_t i = 0; i < inserts.size(); i++) {
    SetKey(inserts[i]);
    fhtest::IsamLog().clear();
    ASSERT_EQ(Iwrite(&fcb_, &d, kIsiInsertNewDrn), kIsiOk)
        << inserts[i] << " " << (fhtest::IsamLog().empty() ? "" : fhtest::IsamLog()[0]);
    EXPECT_EQ(PrevKey(), Pad(inserts[i]));
    EXPECT_EQ(d.Prev.qDataRecordNo, drnsWanted[i]) << "insert " << i;
    model.insert({Pad(inserts[i]), d.Prev.qDataRecordNo});
  }

  // Deletes, the DRNs given back to the deleted-record list: the first of
  // a value with duplicates behind it, the first and the last value, a
  // separator of the root, the key with DRN 0 and two of the new keys.
  auto drnOf = [&](const std::string &k, size_t nth) {
    auto it = model.lower_bound(Pad(k));
    std::advance(it, nth);
    return it->second;
  };
  std::vector<std::pair<std::string, uint32_t>> deletes = {
      {"DUP", drnOf("DUP", 0)},       {"ALPHA", drnOf("ALPHA", 0)},
      {"JULIET", drnOf("JULIET", 0)}, {"Z\xe9TA", drnOf("Z\xe9TA", 0)},
      {"HOTEL", drnOf("HOTEL", 0)},   {"F15", drnOf("F15", 0)},
      {"DUP", drnOf("DUP", 2)},       {"F30", drnOf("F30", 0)},
  };
  ASSERT_EQ(deletes[4].second, 0u) << "HOTEL's record is the file's first";
  std::vector<uint32_t> released;
  for (const auto &[k, drn] : deletes) {
    SetKey(k);
    d.Prev.qDataRecordNo = drn;
    d.stateA |= kIsiAReleaseDrn;
    fhtest::IsamLog().clear();
    ASSERT_EQ(Idelete_ByKeyAndPosition(&fcb_, &d), kIsiOk)
        << k << " " << (fhtest::IsamLog().empty() ? "" : fhtest::IsamLog()[0]);
    EXPECT_EQ(d.Prev.qDataRecordNo, drn);
    auto range = model.equal_range(Pad(k));
    auto it = std::find_if(range.first, range.second, [&](auto &e) { return e.second == drn; });
    ASSERT_NE(it, range.second);
    model.erase(it);
    released.push_back(drn);
  }
  ASSERT_EQ(IsamFlush(&d), kIsiOk);
  const Pairs modelOrder(model.begin(), model.end());

  // A fresh descriptor reads what the first one left.
  IsiFD &again = Open();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ((again.stateB & kIsiBSwapped) != 0, c.big != (kIsiNativeOrder == kIsiBigEndian));
  fwd.clear();
  back.clear();
  Walks(&fwd, &back);
  EXPECT_EQ(PairsOf(fwd), modelOrder);
  EXPECT_EQ(PairsOf(back), modelOrder);

  // The bytes: the same layout in the same order.
  const std::string now = fhtest::ReadFile(path_);
  const Raw rn{now, c.big};
  RawView v = Walk(now, L);
  ASSERT_EQ(v.why, "");
  EXPECT_EQ(PairsOf(v.keys), modelOrder);
  EXPECT_GT(v.treeSectors, 4u) << "the inserts split a sector";
  EXPECT_EQ(v.rootLevel, 1u);
  EXPECT_EQ(v.ddrHead, released) << "the DRNs given back, in the file's order";
  EXPECT_EQ(rn.U32(L.ddr), L.Pointer(L.headAt));
  EXPECT_EQ(rn.U32(L.next), nextBefore + uint32_t(inserts.size() - want.ddr.size()) * L.DrnStep());
  EXPECT_EQ(rn.U32(L.spin), kFixtureSpin + inserts.size() + deletes.size());
  EXPECT_EQ(rn.U32(L.root), L.Pointer(L.rootAt));
  const bool grew = now.size() > orig.size();
  if (c.eofRecorded || grew) {
    EXPECT_EQ(rn.U32(L.eof), L.Pointer(now.size()));
  } else {
    EXPECT_EQ(rn.U32(L.eof), 0u);
  }

  // The header keeps every byte but the fields the changes move.
  std::set<size_t> moved;
  for (size_t at : {L.next, L.ddr, L.freeAt, L.spin, L.eof})
    for (size_t i = 0; i < 4; i++) moved.insert(at + i);
  if (c.is87) {
    EXPECT_EQ(now.find("KISI"), std::string::npos);
    const uint8_t version[2] = {uint8_t(c.big ? 0xFD : 0x02), uint8_t(c.big ? 0x02 : 0xFD)};
    EXPECT_EQ(uint8_t(now[52]), version[0]);
    EXPECT_EQ(uint8_t(now[53]), version[1]);
    EXPECT_EQ(uint8_t(now[54]), c.flag1After);
    moved.insert({52, 53, 54});
  } else {
    EXPECT_EQ(now.substr(0, 4), "KISI");
    const uint8_t version[2] = {uint8_t(c.big ? 0xFC : 0x03), uint8_t(c.big ? 0x03 : 0xFC)};
    EXPECT_EQ(uint8_t(now[4]), version[0]);
    EXPECT_EQ(uint8_t(now[5]), version[1]);
    EXPECT_EQ(rn.U32(44), ro.U32(44) + inserts.size() - deletes.size()) << "active count";
    for (size_t i = 0; i < 4; i++) moved.insert(44 + i), moved.insert(48 + i);
  }
  const size_t headerBytes = c.is87 ? 512 : 1024;
  std::vector<size_t> changed;
  for (size_t i = 0; i < headerBytes; i++)
    if (!moved.count(i) && now[i] != orig[i]) changed.push_back(i);
  EXPECT_EQ(changed, std::vector<size_t>{}) << "header bytes that should have stayed";
  EXPECT_EQ(rn.U16(c.is87 ? 48 : 8), 20u);
  EXPECT_EQ(rn.U16(c.is87 ? 50 : 10), kKeyLen);
}

INSTANTIATE_TEST_SUITE_P(
    , IsamFixtures,
    ::testing::Values(Fixture{"current_be_number.isi", false, true, true, 0x80, true},
                      Fixture{"current_be_byte.isi", false, false, true, 0x80, true},
                      Fixture{"old87_le.isi", true, false, false, 0x80, false},
                      Fixture{"old87_be.isi", true, false, true, 0x80, true},
                      // CR LF in Flag1, but the older form's records end in LF.
                      Fixture{"old87_be_older_form.isi", true, false, true, 0x80, true}),
    [](const ::testing::TestParamInfo<Fixture> &i) {
      std::string n = i.param.file;
      n = n.substr(0, n.find('.'));
      return n;
    });

// ---- The script ------------------------------------------------------------------

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.ends_with(".isi") || n.ends_with(".isi.keys"))) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class IsamFixturesScript : public fhtest::IsamFileTest {};

TEST_F(IsamFixturesScript, RegeneratesTheCommittedFilesByteForByte) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string out = dir_ + "/gen";
  const std::string script = FixtureDir() + "/make_isam_fixtures.py";
  fhtest::RunCommand("python3 '" + script + "' --out '" + out + "' 2>&1");
  const std::vector<std::string> committed = ListDir(FixtureDir());
  ASSERT_FALSE(committed.empty());
  ASSERT_EQ(ListDir(out), committed);
  for (const std::string &n : committed) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(fhtest::ReadFile(out + "/" + n) == fhtest::ReadFile(FixtureDir() + "/" + n));
  }
}

} // namespace
