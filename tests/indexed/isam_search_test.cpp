// The read side of the ISAM B-tree: trees written sector by sector from the
// format tables by a small builder here (random shapes of a few levels,
// duplicates, keys of length 1, 10 and 150, subtrees left empty), searched
// exactly and by prefix, walked forward and backward against the order of
// `LC_ALL=C sort -s`, counted against a brute-force count, read again after
// another process rewrote the tree, and corrupted.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "indexed/isam_io.h"
#include "indexed/isam_key.h"
#include "indexed/isam_log.h"
#include "indexed/isam_search.h"
#include "support/isam_fixture.h"
#include "support/test_host.h"

namespace {

// ---- Trees from the format tables ----------------------------------------------

struct Key {
  std::string key; // exactly the key length
  uint16_t dup;
  uint32_t drn;
};

bool KeyLess(const Key &a, const Key &b) {
  int c = scomp(reinterpret_cast<const uint8_t *>(a.key.data()),
                reinterpret_cast<const uint8_t *>(b.key.data()), a.key.size());
  return c != 0 ? c < 0 : a.dup < b.dup;
}

// Duplicate numbers in the order the keys come: 0 for the first of a
// value, then one more each.
std::vector<Key> Numbered(const std::vector<std::string> &keys) {
  std::vector<Key> out;
  for (size_t i = 0; i < keys.size(); i++) {
    uint16_t dup = 0;
    for (size_t j = 0; j < i; j++)
      if (keys[j] == keys[i]) dup++;
    out.push_back({keys[i], dup, static_cast<uint32_t>(i + 1)});
  }
  return out;
}

// A number-form index: header, root at sector 2, an empty deleted-record
// head at 3, tree sectors from 4.  Build lays the sorted keys out as a
// B-tree of the given height with at most `fan` entries a sector; the
// shape (how many separators, how the rest is spread over the children,
// children left empty) is drawn from the seed.
struct Tree {
  uint16_t keyLen;
  IsiKeyGeometry g{};
  uint32_t spin = 5;
  IsiByteOrder order = kIsiNativeOrder;
  IsiTreeSector root{};
  std::vector<IsiTreeSector> sectors;   // sector 4 + i
  std::vector<std::string> edges;       // first and last keys of every sector
  std::vector<uint32_t> leaves;         // bottom sectors, left to right
  std::vector<std::function<void(std::vector<uint8_t> &)>> pokes; // raw corruption

  explicit Tree(uint16_t len) : keyLen(len) { EXPECT_EQ(IsiKeyGeometryFor(len, &g), FH_OK); }

  static uint64_t Capacity(unsigned fan, unsigned h) {
    return h == 0 ? fan : fan + (fan + 1) * Capacity(fan, h - 1);
  }

  IsiKeyEntry Entry(const Key &k, uint32_t less) const {
    IsiKeyEntry e{};
    e.qDataRecordNo = k.drn;
    e.qLessThanSector = less;
    e.duplicatID = k.dup;
    e.cRecordLength = static_cast<uint16_t>(keyLen + 11);
    memcpy(e.key, k.key.data(), keyLen);
    return e;
  }

  IsiTreeSector Level(const std::vector<Key> &v, size_t lo, size_t hi, unsigned h, unsigned fan,
                      std::mt19937 &rng) {
    IsiTreeSector s{};
    s.level = static_cast<uint16_t>(h);
    size_t n = hi - lo;
    EXPECT_LE(n, Capacity(fan, h));
    if (h == 0) {
      for (size_t i = lo; i < hi; i++) s.entries[s.count++] = Entry(v[i], 0);
    } else {
      uint64_t sub = Capacity(fan, h - 1);
      size_t need = n <= sub ? 1 : static_cast<size_t>((n - sub + sub) / (sub + 1));
      need = std::max<size_t>(need, 1);
      size_t most = std::min<size_t>(fan, n);
      size_t m = need + rng() % (most - need + 1);
      // Spread n - m keys over m + 1 children of at most sub keys each.
      size_t rest = n - m, at = lo;
      for (size_t c = 0; c <= m; c++) {
        size_t left = m - c; // children after this one
        size_t min = rest > left * sub ? rest - left * sub : 0;
        size_t max = std::min<size_t>(rest, sub);
        size_t size = min + rng() % (max - min + 1);
        uint32_t child = size ? Place(Level(v, at, at + size, h - 1, fan, rng)) : 0;
        at += size;
        rest -= size;
        if (c < m)
          s.entries[s.count++] = Entry(v[at++], child);
        else
          s.greaterThan = child;
      }
    }
    if (s.count) {
      edges.push_back(std::string(reinterpret_cast<char *>(s.entries[0].key), keyLen));
      edges.push_back(std::string(reinterpret_cast<char *>(s.entries[s.count - 1].key), keyLen));
    }
    return s;
  }

  uint32_t Place(const IsiTreeSector &s) {
    sectors.push_back(s);
    uint32_t p = static_cast<uint32_t>(4 + sectors.size() - 1);
    if (s.level == 0) leaves.push_back(p);
    return p;
  }

  void Build(std::vector<Key> keys, unsigned height, unsigned fan, uint32_t seed) {
    std::sort(keys.begin(), keys.end(), KeyLess);
    std::mt19937 rng(seed);
    sectors.clear();
    edges.clear();
    leaves.clear();
    root = keys.empty() ? IsiTreeSector{} : Level(keys, 0, keys.size(), height, fan, rng);
  }

  // The sector at a pointer, for a test to corrupt before Bytes().
  IsiTreeSector &At(uint32_t p) { return p == 2 ? root : sectors[p - 4]; }

  std::vector<uint8_t> Bytes() const {
    IsiHeader h{};
    IsiFreshSpec fresh{};
    fresh.eorType = 2;
    fresh.format = kIsiFormatFixed;
    fresh.TxtRecLen = static_cast<uint16_t>(keyLen + 10);
    fresh.KeyLength = keyLen;
    IsiHeaderInitFresh(&h, &fresh);
    h.keys[0] = {0, keyLen};
    h.order = order;
    h.SpinCntr = spin;
    h.NextSeqDRN = 1000;
    strcpy(h.dataName, "data.txt");
    std::vector<uint8_t> f((4 + sectors.size()) * kIsiSectorSize, 0);
    size_t n = 0;
    EXPECT_EQ(IsiHeaderEncode(&h, f.data(), kIsiHeaderSize, &n), FH_OK);
    EXPECT_EQ(IsiTreeSectorEncode(&root, &g, order, f.data() + 2 * kIsiSectorSize,
                                  kIsiSectorSize),
              FH_OK);
    for (size_t i = 0; i < sectors.size(); i++)
      EXPECT_EQ(IsiTreeSectorEncode(&sectors[i], &g, order,
                                    f.data() + (4 + i) * kIsiSectorSize, kIsiSectorSize),
                FH_OK);
    for (const auto &poke : pokes) poke(f);
    return f;
  }
};

// Random keys of the length over the bytes sort(1) takes in a line
// (printable and above 0x7F, never the field mark 0x01), a share of them
// repeated.
std::vector<std::string> RandomKeys(size_t count, uint16_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  const std::string alphabet = std::string("  AAB_abz09~") + "\x7f\x80\xa0\xfe";
  for (size_t i = 0; i < count; i++) {
    if (!keys.empty() && rng() % 4 == 0) {
      keys.push_back(keys[rng() % keys.size()]);
      continue;
    }
    std::string k;
    for (uint16_t j = 0; j < len; j++) k.push_back(alphabet[rng() % alphabet.size()]);
    keys.push_back(k);
  }
  return keys;
}

const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The verify-log entries the engine asked for.
std::vector<std::string> &gLog = fhtest::IsamLog();

class IsamSearchTest : public fhtest::IsamFileTest {
protected:
  void TearDown() override {
    if (fd_) IsiFree(fd_.get());
    IsamFileTest::TearDown();
  }

  // Writes the tree and opens it shared, as the open verb does.
  IsiFD &Open(const Tree &t) {
    if (fd_) IsiFree(fd_.get());
    fd_ = std::make_unique<IsiFD>();
    Rewrite(t);
    IsiInit(fd_.get());
    int os = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(os, 0);
    EXPECT_EQ(IsiAttach(fd_.get(), os, path_.c_str(), FH_MODE_SHARED), FH_OK);
    uint32_t n = 0;
    EXPECT_EQ(ReadControlSectorsForOpen(nullptr, fd_.get(), kIsiControlSize, &n), kIsiOk);
    fcb_ = FCB{};
    fcb_.modeBits = FH_MODE_SHARED;
    fcb_.kindBlock = fd_.get();
    return *fd_;
  }
  // Another process's rewrite of the same file (same inode).
  void Rewrite(const Tree &t) {
    std::vector<uint8_t> b = t.Bytes();
    fhtest::WriteFile(path_, std::string(b.begin(), b.end()));
  }

  int Find(const std::string &key) {
    MovKeyBuf(fd_.get(), Bytes(key), static_cast<uint16_t>(key.size()));
    return Iread(&fcb_, fd_.get());
  }
  std::string PrevKey() const {
    return std::string(reinterpret_cast<const char *>(fd_->Prev.key), fd_->cbKey);
  }
  // Reads on in one direction until the end or a failure, at most limit
  // keys: (key, DRN) pairs, and the result that ended the walk.
  int Walk(bool forward, size_t limit, std::vector<std::pair<std::string, uint32_t>> *out) {
    for (size_t i = 0; i < limit; i++) {
      int rc = forward ? IreadSeq(&fcb_, fd_.get()) : IreadPrior(&fcb_, fd_.get());
      if (rc != kIsiOk) return rc;
      out->push_back({PrevKey(), fd_->Prev.qDataRecordNo});
    }
    return 1; // still going: no end within the limit
  }
  int Count(const std::string &lower, const std::string &upper, uint32_t *n) {
    MovKeyBuf(fd_.get(), Bytes(lower), static_cast<uint16_t>(lower.size()));
    return ICount(&fcb_, Bytes(upper), static_cast<uint16_t>(upper.size()), n);
  }

  std::unique_ptr<IsiFD> fd_;
  FCB fcb_{};
};

class IsamSearchWalk : public IsamSearchTest {};
class IsamSearchFind : public IsamSearchTest {};
class IsamSearchCount : public IsamSearchTest {};
class IsamSearchRefind : public IsamSearchTest {};
class IsamSearchCorrupt : public IsamSearchTest {};

// The key order of `LC_ALL=C sort -s` on the first field: (key, DRN) pairs,
// equal keys in the order they were given (their duplicate order).
std::vector<std::pair<std::string, uint32_t>> SortOrder(const std::string &dir,
                                                        const std::vector<Key> &keys) {
  std::string text;
  for (const Key &k : keys) text += k.key + "\x01" + std::to_string(k.drn) + "\n";
  fhtest::WriteFile(dir + "/keys.txt", text);
  std::string sorted = fhtest::RunCommand("LC_ALL=C sort -s -t \"$(printf '\\001')\" -k1,1 '" +
                                          dir + "/keys.txt'");
  std::vector<std::pair<std::string, uint32_t>> out;
  size_t at = 0;
  while (at < sorted.size()) {
    size_t nl = sorted.find('\n', at);
    std::string line = sorted.substr(at, nl - at);
    size_t mark = line.rfind('\x01');
    out.push_back({line.substr(0, mark), static_cast<uint32_t>(std::stoul(line.substr(mark + 1)))});
    at = nl + 1;
  }
  return out;
}

struct Shape {
  const char *name;
  uint16_t keyLen;
  size_t keys;
  unsigned height, fan;
};
// Key length 1: 31 entries a sector; 10: 20; 150: 3.
const Shape kShapes[] = {
    {"length 1, one sector", 1, 12, 0, 31},        {"length 1, four levels", 1, 200, 3, 3},
    {"length 10, three levels", 10, 110, 2, 4},    {"length 10, wide", 10, 300, 1, 20},
    {"length 150, four levels", 150, 180, 3, 3},   {"length 150, two keys a sector", 150, 60, 3, 2},
};

// ---- Key order -----------------------------------------------------------------

TEST_F(IsamSearchWalk, ForwardIsTheSortOrderAndBackwardItsReverse) {
  const IsiByteOrder other = kIsiNativeOrder == kIsiLittleEndian ? kIsiBigEndian : kIsiLittleEndian;
  for (const Shape &s : kShapes)
    for (uint32_t seed = 1; seed <= 4; seed++) {
      // The last seed in a file of the other byte order.
      SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
      std::vector<Key> keys = Numbered(RandomKeys(s.keys, s.keyLen, seed * 7 + s.keyLen));
      Tree t(s.keyLen);
      if (seed == 4) t.order = other;
      t.Build(keys, s.height, s.fan, seed);
      Open(t);
      auto want = SortOrder(dir_, keys);
      std::vector<std::pair<std::string, uint32_t>> fwd, back;
      EXPECT_EQ(Walk(true, keys.size() + 5, &fwd), kIsiNotFound);
      EXPECT_EQ(fwd, want);
      EXPECT_EQ(IreadSeq(&fcb_, fd_.get()), kIsiNotFound); // the end stays the end
      EXPECT_EQ(Walk(false, keys.size() + 5, &back), kIsiNotFound);
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(back, want);
      EXPECT_EQ(IreadPrior(&fcb_, fd_.get()), kIsiNotFound);
    }
}

TEST_F(IsamSearchWalk, EmptyIndexHasNeitherFirstNorLastKey) {
  Tree t(10);
  IsiFD &d = Open(t);
  EXPECT_EQ(IreadSeq(&fcb_, &d), kIsiNotFound);
  EXPECT_EQ(IreadPrior(&fcb_, &d), kIsiNotFound);
  EXPECT_EQ(Find("anything"), kIsiNotFound);
  EXPECT_EQ(IreadSeq(&fcb_, &d), kIsiNotFound);
  EXPECT_EQ(IreadPrior(&fcb_, &d), kIsiNotFound);
}

// ---- Finding keys --------------------------------------------------------------

// Every probe against the sorted keys: an exact hit lands on the first key
// of the value (duplicate 0), a miss on the next greater key, not yet
// returned; READKS then gives the key after the hit or the key landed on,
// READKP the key before.
TEST_F(IsamSearchFind, ExactAndPrefixProbesLandWhereTheSortedKeysSay) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    std::vector<Key> keys = Numbered(RandomKeys(s.keys, s.keyLen, 99 + s.keyLen));
    Tree t(s.keyLen);
    t.Build(keys, s.height, s.fan, 4);
    IsiFD &d = Open(t);
    std::vector<Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), KeyLess);
    std::vector<std::string> probes = {"", std::string(s.keyLen, '\xff'), std::string(1, '\x7f')};
    for (const Key &k : sorted) {
      probes.push_back(k.key);
      std::string below = k.key, above = k.key;
      below.back() = static_cast<char>(below.back() - 1);
      above.back() = static_cast<char>(above.back() + 1);
      probes.push_back(below);
      probes.push_back(above);
      probes.push_back(k.key.substr(0, (k.drn % s.keyLen) + 1)); // a prefix, blank-padded
    }
    for (const std::string &probe : probes) {
      std::string padded = probe.substr(0, s.keyLen);
      padded.resize(s.keyLen, ' ');
      size_t i = 0;
      while (i < sorted.size() && scomp(Bytes(sorted[i].key), Bytes(padded), s.keyLen) < 0) i++;
      bool hit = i < sorted.size() && sorted[i].key == padded;
      SCOPED_TRACE("probe '" + probe + "'");
      ASSERT_EQ(Find(probe), hit ? kIsiOk : kIsiNotFound);
      if (hit) {
        EXPECT_EQ(d.Prev.qDataRecordNo, sorted[i].drn);
        EXPECT_EQ(d.Prev.cRecordLength, s.keyLen + 11);
      }
      size_t next = hit ? i + 1 : i;
      int rc = IreadSeq(&fcb_, &d);
      if (next < sorted.size()) {
        ASSERT_EQ(rc, kIsiOk);
        EXPECT_EQ(d.Prev.qDataRecordNo, sorted[next].drn);
      } else {
        EXPECT_EQ(rc, kIsiNotFound);
      }
      Find(probe);
      rc = IreadPrior(&fcb_, &d);
      if (i > 0) {
        ASSERT_EQ(rc, kIsiOk);
        EXPECT_EQ(d.Prev.qDataRecordNo, sorted[i - 1].drn);
      } else {
        EXPECT_EQ(rc, kIsiNotFound);
      }
    }
  }
}

// Duplicate mode (Prev.duplicatID nonzero) is the insert position: after
// the last duplicate, reporting the highest number met; 0xFFFF and -1 for
// a new value.  The plain search of the same value lands on number 0.
TEST_F(IsamSearchFind, DuplicateModeLandsAfterTheLastDuplicate) {
  std::vector<std::string> raw = {"B", "D", "D", "D", "F", "H", "H", "K", "M", "P", "R", "T"};
  for (std::string &k : raw) k.resize(10, ' ');
  std::vector<Key> keys = Numbered(raw);
  struct Case {
    const char *probe;
    int result;
    uint16_t highest;
    const char *next; // the key READKS-order gives after the position, "" the end
  } cases[] = {
      {"D", kIsiErrDuplicate, 2, "F"}, {"H", kIsiErrDuplicate, 1, "K"},
      {"B", kIsiErrDuplicate, 0, "D"}, {"T", kIsiErrDuplicate, 0, ""},
      {"E", kIsiNotFound, 0xFFFF, "F"}, {"A", kIsiNotFound, 0xFFFF, "B"},
      {"Z", kIsiNotFound, 0xFFFF, ""},
  };
  for (unsigned height = 0; height <= 2; height++)
    for (uint32_t seed = 1; seed <= 4; seed++) {
      Tree t(10);
      t.Build(keys, height, height == 0 ? 20 : (height == 1 ? 3 : 2), seed);
      IsiFD &d = Open(t);
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " height " + std::to_string(height) + " seed " +
                     std::to_string(seed));
        ASSERT_EQ(Find(c.probe), c.result == kIsiNotFound ? kIsiNotFound : kIsiOk);
        EXPECT_EQ(d.Prev.duplicatID, 0);
        MovKeyBuf(&d, Bytes(c.probe), 1);
        d.Prev.duplicatID = 1;
        EXPECT_EQ(IsamReadKey(&d, nullptr), c.result);
        EXPECT_EQ(d.Prev.duplicatID, c.highest);
        int rc = IsamReadSeq(&d, 1);
        if (*c.next) {
          ASSERT_EQ(rc, kIsiOk);
          EXPECT_EQ(PrevKey().substr(0, 1), c.next);
        } else {
          EXPECT_EQ(rc, kIsiNotFound);
        }
      }
    }
}

TEST_F(IsamSearchFind, ByKeyAndPositionFindsTheDuplicateWithTheDrn) {
  std::vector<std::string> raw = {"D", "D", "D", "D", "D", "E", "A"};
  for (std::string &k : raw) k.resize(10, ' ');
  Tree t(10);
  t.Build(Numbered(raw), 2, 1, 3);
  IsiFD &d = Open(t);
  struct Case {
    const char *key;
    uint32_t drn;
    int result;
    uint32_t standsOn; // DRN of the entry reached
    bool notReturned;
  } cases[] = {{"D", 1, kIsiOk, 1, false}, {"D", 4, kIsiOk, 4, false}, {"D", 5, kIsiOk, 5, false},
               {"E", 6, kIsiOk, 6, false},
               // Not under D: the walk leaves the key and stands on E, not yet returned.
               {"D", 6, kIsiOk, 6, true},
               {"C", 1, kIsiErrNoDrn, 0, false}, {"E", 9, kIsiErrNoDrn, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.drn));
    MovKeyBuf(&d, Bytes(c.key), 1);
    d.Prev.qDataRecordNo = c.drn;
    d.stateB &= static_cast<uint8_t>(~kIsiBNotReturned);
    ASSERT_EQ(IsamReadByKeyAndPosition(&d, kIsiSeqMoveOnly), c.result);
    if (c.result != kIsiOk) continue;
    EXPECT_EQ(IsiGetU32(d.currentEntry, kIsiNativeOrder), c.standsOn);
    EXPECT_EQ((d.stateB & kIsiBNotReturned) != 0, c.notReturned);
  }
}

TEST_F(IsamSearchFind, MovKeyBufCutsPadsAndUpperCases) {
  Tree t(6);
  IsiFD &d = Open(t);
  struct Case {
    const char *in;
    uint16_t len;
    bool upper;
    const char *out;
  } cases[] = {
      {"ab", 2, false, "ab    "},     {"abcdefgh", 8, false, "abcdef"},
      {"aZ\xe4z", 4, true, "AZ\xe4Z  "}, {"abc", 0, true, "      "},
      {"a\0b", 3, false, "a\0b   "},
  };
  for (const Case &c : cases) {
    d.stateA = c.upper ? (d.stateA | kIsiAUpperKeys) : (d.stateA & ~kIsiAUpperKeys);
    memset(d.Prev.key, 0x55, sizeof d.Prev.key);
    MovKeyBuf(&d, reinterpret_cast<const uint8_t *>(c.in), c.len);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d.Prev.key), 7), std::string(c.out, 6) + '\0')
        << c.in;
  }
}

// ---- Counting ------------------------------------------------------------------

TEST_F(IsamSearchCount, TheSmallExampleAndEmptyRanges) {
  std::vector<std::string> raw = {"A", "B", "C", "D", "E"};
  for (std::string &k : raw) k.resize(4, ' ');
  Tree t(4);
  t.Build(Numbered(raw), 1, 2, 1);
  Open(t);
  struct Case {
    const char *lower, *upper;
    uint32_t count;
  } cases[] = {{"B", "D", 3}, {"D", "B", 0}, {"A", "E", 5}, {"", "\xff", 5}, {"C", "C", 1},
               {"BB", "D", 2}, {"B", "C1", 2}, {"F", "Z", 0}, {"0", "9", 0}};
  for (const Case &c : cases) {
    uint32_t n = 99;
    EXPECT_EQ(Count(c.lower, c.upper, &n), kIsiOk);
    EXPECT_EQ(n, c.count) << c.lower << ".." << c.upper;
  }
  Tree empty(4);
  Open(empty);
  uint32_t n = 99;
  EXPECT_EQ(Count("", "\xff", &n), kIsiOk);
  EXPECT_EQ(n, 0u);
}

// Ranges whose bounds are the first and last keys of sectors, keys just
// beside them (a lower bound after the last key of a bottom sector that is
// not the rightmost), single values with duplicates, lower above upper.
TEST_F(IsamSearchCount, EqualsABruteForceCountOverRangesOnSectorEdges) {
  for (const Shape &s : kShapes)
    for (uint32_t seed = 1; seed <= 2; seed++) {
      SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
      std::vector<Key> keys = Numbered(RandomKeys(s.keys, s.keyLen, seed * 13 + s.keyLen));
      Tree t(s.keyLen);
      t.Build(keys, s.height, s.fan, seed + 10);
      Open(t);
      std::vector<std::string> bounds = t.edges;
      bounds.push_back(std::string(s.keyLen, ' '));
      bounds.push_back(std::string(s.keyLen, '\xff'));
      for (size_t i = 0, n = bounds.size(); i < n; i++) {
        std::string up = bounds[i], down = bounds[i];
        up.back() = static_cast<char>(up.back() + 1);
        down.back() = static_cast<char>(down.back() - 1);
        bounds.push_back(up);
        bounds.push_back(down);
      }
      std::mt19937 rng(seed);
      for (int r = 0; r < 150; r++) {
        const std::string &lo = bounds[rng() % bounds.size()];
        const std::string &hi = r % 5 == 0 ? lo : bounds[rng() % bounds.size()];
        uint32_t want = 0;
        for (const Key &k : keys)
          want += scomp(Bytes(k.key), Bytes(lo), s.keyLen) >= 0 &&
                  scomp(Bytes(k.key), Bytes(hi), s.keyLen) <= 0;
        uint32_t got = 12345;
        ASSERT_EQ(Count(lo, hi, &got), kIsiOk);
        EXPECT_EQ(got, want);
      }
    }
}

TEST_F(IsamSearchCount, LeavesThePositionAndTakesTheUpperKeyIntoPrev) {
  std::vector<std::string> raw = {"A", "B", "C", "D", "E", "F", "G"};
  for (std::string &k : raw) k.resize(3, ' ');
  Tree t(3);
  t.Build(Numbered(raw), 1, 3, 2);
  IsiFD &d = Open(t);
  ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
  ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk); // B
  uint32_t n = 0;
  ASSERT_EQ(Count("C", "E", &n), kIsiOk);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(PrevKey(), "E  ");
  // The walk goes on from where it was: the position is the tree buffer's
  // and was not touched.
  ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
  EXPECT_EQ(PrevKey(), "C  ");
}

// ---- Finding the position again after another process changed the tree --------

TEST_F(IsamSearchRefind, ReadsGoOnFromTheKeyLastReturned) {
  struct Case {
    const char *name;
    std::vector<std::string> before; // keys in duplicate order, DRN = place + 1
    std::vector<std::pair<std::string, uint32_t>> after; // key, DRN (duplicates renumbered)
    int reads;          // READKS before the change
    bool forward;       // then READKS, else READKP
    std::string key;    // "" the end or the beginning
    uint32_t drn;
  } cases[] = {
      {"the next key deleted", {"A", "B", "C", "D"}, {{"A", 1}, {"B", 2}, {"D", 4}}, 2, true, "D", 4},
      {"the key last returned deleted", {"A", "B", "C", "D"}, {{"A", 1}, {"C", 3}, {"D", 4}}, 2,
       true, "C", 3},
      {"a key inserted behind it", {"A", "C"}, {{"A", 1}, {"B", 7}, {"C", 2}}, 1, true, "B", 7},
      {"a key inserted before it", {"A", "C", "D"}, {{"A", 1}, {"B", 7}, {"C", 2}, {"D", 3}}, 2,
       true, "D", 3},
      {"everything after it deleted", {"A", "B", "C"}, {{"A", 1}, {"B", 2}}, 2, true, "", 0},
      {"the last key, then one appended", {"A", "B"}, {{"A", 1}, {"B", 2}, {"C", 9}}, 2, true, "C",
       9},
      {"first duplicate deleted, its successor renumbered to 0", {"K", "K", "K", "L"},
       {{"K", 2}, {"K", 3}, {"L", 4}}, 1, true, "K", 2},
      {"a middle duplicate deleted", {"K", "K", "K", "L"}, {{"K", 1}, {"K", 3}, {"L", 4}}, 2, true,
       "K", 3},
      {"the first duplicate deleted after two were read", {"K", "K", "K", "L"},
       {{"K", 2}, {"K", 3}, {"L", 4}}, 2, true, "K", 3},
      {"backward: the key before deleted", {"A", "B", "C", "D"}, {{"A", 1}, {"C", 3}, {"D", 4}}, 3,
       false, "A", 1},
      {"backward: the key last returned deleted", {"A", "B", "C", "D"},
       {{"A", 1}, {"B", 2}, {"D", 4}}, 3, false, "B", 2},
      {"backward: a key inserted before it", {"A", "C"}, {{"A", 1}, {"B", 7}, {"C", 2}}, 2, false,
       "B", 7},
      {"backward: all before deleted", {"A", "B", "C"}, {{"B", 2}, {"C", 3}}, 2, false, "", 0},
  };
  for (const Case &c : cases)
    for (uint32_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::vector<std::string> raw = c.before;
      for (std::string &k : raw) k.resize(10, ' ');
      Tree t(10);
      t.Build(Numbered(raw), 2, 1, seed);
      IsiFD &d = Open(t);
      for (int i = 0; i < c.reads; i++) ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
      // Duplicates of the rewritten tree numbered as the insert side does:
      // the renumbered successor of a deleted first key is 0.
      std::vector<Key> after;
      for (const auto &[k, drn] : c.after) {
        Key e{k, 0, drn};
        e.key.resize(10, ' ');
        for (const Key &p : after)
          if (p.key == e.key) e.dup = static_cast<uint16_t>(p.dup + 1);
        if (e.key == std::string("K         ") && drn == 3) e.dup = 2;
        after.push_back(e);
      }
      Tree t2(10);
      t2.spin = t.spin + 1;
      t2.Build(after, 2, 1, seed + 5);
      Rewrite(t2);
      int rc = c.forward ? IreadSeq(&fcb_, &d) : IreadPrior(&fcb_, &d);
      if (c.key.empty()) {
        EXPECT_EQ(rc, kIsiNotFound);
      } else {
        ASSERT_EQ(rc, kIsiOk);
        EXPECT_EQ(PrevKey().substr(0, 1), c.key);
        EXPECT_EQ(d.Prev.qDataRecordNo, c.drn);
        EXPECT_EQ(d.qSpinCntr, t2.spin);
      }
    }
}

// Duplicate numbers are 16-bit: with the numbers 300 and 44 under one key,
// a number cut to 8 bits would take 44 for the 300 last returned.
TEST_F(IsamSearchRefind, DuplicateNumbersAreSixteenBit) {
  auto K = [](uint16_t dup, uint32_t drn) { return Key{"K         ", dup, drn}; };
  Key z{"Z         ", 0, 9};
  for (uint32_t seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Tree t(10);
    t.Build({K(0, 1), K(300, 2), K(301, 3), z}, 2, 1, seed);
    IsiFD &d = Open(t);
    ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
    ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
    ASSERT_EQ(d.Prev.duplicatID, 300);
    Tree t2(10);
    t2.spin = t.spin + 1;
    t2.Build({K(0, 1), K(44, 7), K(301, 3), z}, 2, 1, seed + 1);
    Rewrite(t2);
    ASSERT_EQ(IreadSeq(&fcb_, &d), kIsiOk);
    EXPECT_EQ(d.Prev.qDataRecordNo, 3u);
    EXPECT_EQ(d.Prev.duplicatID, 301);
  }
}

// ---- Climbing to the parent entry ----------------------------------------------

// A bottom sector hung straight under a level-2 root: the climb of the
// insert side that expects a level-1 sector there puts a new, empty one
// between; one that expects level 2, or comes up a greater-than pointer,
// changes nothing.
TEST_F(IsamSearchFind, ClimbPutsASectorOfTheExpectedLevelBetween) {
  auto key = [](const char *k) {
    Key e{k, 0, static_cast<uint32_t>(k[0])};
    e.key.resize(10, ' ');
    return e;
  };
  Tree t(10);
  t.root.level = 2;
  t.root.count = 1;
  t.root.entries[0] = t.Entry(key("M"), 4);
  t.root.greaterThan = 5;
  IsiTreeSector a{}, x{};
  a.count = 2;
  a.entries[0] = t.Entry(key("A"), 0);
  a.entries[1] = t.Entry(key("B"), 0);
  x.count = 1;
  x.entries[0] = t.Entry(key("X"), 0);
  t.Place(a);
  t.Place(x);
  struct Case {
    const char *probe;
    uint16_t level;
    bool between;
  } cases[] = {{"A", 1, true}, {"A", 2, false}, {"A", 0, false}, {"X", 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.probe) + " level " + std::to_string(c.level));
    IsiFD &d = Open(t);
    ASSERT_EQ(Find(c.probe), kIsiOk);
    uint32_t child = d.qCurrentSector;
    ASSERT_EQ(UtilFindLFAup1(&d, 0, c.level), kIsiOk);
    uint32_t lead = IsiGetU32(d.rootImage + 4, kIsiNativeOrder);
    if (c.between) {
      EXPECT_EQ(d.qCurrentSector, 6u); // the file grew by one sector
      EXPECT_EQ(lead, 6u);
      EXPECT_TRUE(d.stateA & kIsiARootDirty);
      EXPECT_EQ(d.treeData[kIsiTreeCount], 0);
      EXPECT_EQ(IsiGetU16(d.treeData + kIsiTreeLevel, kIsiNativeOrder), c.level);
      EXPECT_EQ(IsiGetU32(d.treeData + kIsiTreeGreater, kIsiNativeOrder), child);
      ASSERT_EQ(d.pStack, 1);
      EXPECT_EQ(d.qStack[0], d.rootPointer);
    } else {
      EXPECT_EQ(lead, 4u);
      EXPECT_EQ(d.qCurrentSector, d.rootPointer);
      EXPECT_FALSE(d.stateA & kIsiARootDirty);
      if (child == 4) {
        EXPECT_EQ(d.currentEntryNumber, 1); // the entry the child hangs under
        EXPECT_TRUE(d.stateB & kIsiBNotReturned);
      } else {
        EXPECT_EQ(d.currentEntryNumber, 2); // one past the last entry
        EXPECT_TRUE(d.stateA & kIsiAAfterSectorEnd);
      }
    }
  }
}

// ---- Corrupt trees -------------------------------------------------------------

// Each corruption of a sound four-level tree gives a status to the search
// of the smallest key, to a walk through every key and to a count over
// everything, within a bounded number of steps.
TEST_F(IsamSearchCorrupt, GivesStatusCodesNeverAHangOrAnOverrun) {
  std::vector<Key> keys = Numbered(RandomKeys(60, 10, 5));
  struct Case {
    const char *name;
    std::function<void(Tree &)> corrupt;
    int find, walk, count;
  };
  auto leftLeaf = [](Tree &t) { return t.leaves.front(); };
  // The leftmost path: root, then the first entries' children.
  auto path = [](Tree &t) {
    std::vector<uint32_t> p = {2};
    while (t.At(p.back()).count && t.At(p.back()).entries[0].qLessThanSector)
      p.push_back(t.At(p.back()).entries[0].qLessThanSector);
    return p;
  };
  auto pokeCount = [](uint32_t sector, uint8_t value) {
    return [=](std::vector<uint8_t> &f) { f[sector * kIsiSectorSize + kIsiTreeCount] = value; };
  };
  Case cases[] = {
      {"count over the sector's limit",
       [&](Tree &t) { t.pokes.push_back(pokeCount(path(t).back(), 21)); }, kIsiI58, kIsiI58,
       kIsiI58},
      {"count 255", [&](Tree &t) { t.pokes.push_back(pokeCount(path(t).back(), 255)); }, kIsiI58,
       kIsiI58, kIsiI58},
      {"a sector below the root without entries",
       [&](Tree &t) { t.pokes.push_back(pokeCount(path(t).back(), 0)); }, kIsiI58, kIsiI58,
       kIsiI58},
      {"a less-than pointer back to the root",
       [&](Tree &t) { t.At(path(t).back()).entries[0].qLessThanSector = 2; }, kIsiErrStackFull,
       kIsiErrStackFull, kIsiErrStackFull},
      {"a less-than pointer to its own sector",
       [&](Tree &t) {
         uint32_t p = path(t).back();
         t.At(p).entries[0].qLessThanSector = p;
       },
       kIsiErrStackFull, kIsiErrStackFull, kIsiErrStackFull},
      {"a greater-than pointer to its own sector",
       [&](Tree &t) {
         uint32_t p = leftLeaf(t);
         t.At(p).greaterThan = p;
       },
       kIsiOk, kIsiErrStackFull, kIsiErrStackFull},
      {"a pointer into the header",
       [&](Tree &t) { t.At(path(t)[1]).entries[0].qLessThanSector = 1; }, kIsiErrRead,
       kIsiErrRead, kIsiErrRead},
      {"a pointer past the end of the file",
       [&](Tree &t) { t.At(path(t)[1]).entries[0].qLessThanSector = 4000; }, kIsiErrRead,
       kIsiErrRead, kIsiErrRead},
      {"a pointer to the deleted-record head",
       [&](Tree &t) { t.At(path(t)[1]).entries[0].qLessThanSector = 3; }, kIsiErrRead, kIsiErrRead,
       kIsiErrRead},
      {"two entries sharing one child (every sector)",
       [&](Tree &t) {
         for (IsiTreeSector &s : t.sectors)
           if (s.level > 0)
             for (unsigned i = 1; i < s.count; i++) s.entries[i].qLessThanSector = s.entries[0].qLessThanSector;
         for (unsigned i = 1; i < t.root.count; i++)
           t.root.entries[i].qLessThanSector = t.root.entries[0].qLessThanSector;
         for (IsiTreeSector &s : t.sectors) s.greaterThan = s.level ? s.entries[0].qLessThanSector : 0;
         t.root.greaterThan = t.root.entries[0].qLessThanSector;
       },
       kIsiOk, kIsiErrMark, kIsiErrLoop},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(10);
    t.Build(keys, 3, 2, 8);
    c.corrupt(t);
    IsiFD &d = Open(t);
    int rc = Find("");
    EXPECT_EQ(rc == kIsiNotFound ? kIsiOk : rc, c.find);
    if (c.find != kIsiOk) {
      // The failing step and the verb both write their line.
      EXPECT_NE(std::find_if(gLog.begin(), gLog.end(),
                             [](const std::string &e) { return e.rfind("IsamReadKey: (", 0) == 0; }),
                gLog.end());
      EXPECT_EQ(gLog.back(), "Iread: (Function.2.)\r\n");
    }
    std::vector<std::pair<std::string, uint32_t>> seen;
    d.stateB |= kIsiBBeforeFirst;
    d.stateB &= static_cast<uint8_t>(~(kIsiBAfterLast | kIsiBNotReturned));
    EXPECT_EQ(Walk(true, 4 * keys.size(), &seen), c.walk);
    uint32_t n = 0;
    EXPECT_EQ(Count("", "\xff", &n), c.count);
    EXPECT_FALSE(gLog.empty());
  }
}

TEST_F(IsamSearchCorrupt, ADepthOverTheStackIsRefused) {
  // A chain of 24 sectors of one key each, the smallest key at the bottom.
  std::vector<Key> keys;
  Tree t(10);
  for (int i = 0; i < 25; i++) {
    char text[16];
    snprintf(text, sizeof text, "K%-9d", 100 + i);
    std::string k(text, 10);
    keys.push_back({k, 0, static_cast<uint32_t>(i + 1)});
  }
  t.root.count = 1;
  t.root.level = 24;
  t.root.entries[0] = t.Entry(keys[24], 4);
  for (int i = 0; i < 24; i++) {
    IsiTreeSector s{};
    s.count = 1;
    s.level = static_cast<uint16_t>(23 - i);
    s.entries[0] = t.Entry(keys[23 - i], i + 1 < 24 ? 4 + i + 1 : 0);
    t.Place(s);
  }
  IsiFD &d = Open(t);
  EXPECT_EQ(Find(""), kIsiErrStackFull);
  EXPECT_EQ(Find("K130"), kIsiNotFound); // above every key: no descent
  std::vector<std::pair<std::string, uint32_t>> seen;
  d.stateB |= kIsiBBeforeFirst;
  d.stateB &= static_cast<uint8_t>(~kIsiBAfterLast);
  EXPECT_EQ(Walk(true, 100, &seen), kIsiErrStackFull);
  uint32_t n = 0;
  EXPECT_EQ(Count("", "\xff", &n), kIsiErrStackFull);
  EXPECT_LE(d.pStack, kIsiStackLimit);
}

} // namespace
