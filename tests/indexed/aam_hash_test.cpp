// AAM key hashing: the tables against rows computed by hand from the code
// rule, the buckets of worked fields (anchored groups, triplets, blanks,
// TABs, the end of the record, the match character, '87 files, case), the
// key walk of CalcKeys over fixed and variable records, and random fields
// against an oracle written from the rule "start groups, every triplet of
// hashable characters, end groups".
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexed/aam_format.h"
#include "indexed/aam_hash.h"

namespace {

using Buckets = std::set<unsigned>;

std::string Show(const Buckets &b) {
  std::string s = "{";
  for (unsigned x : b) {
    if (s.size() > 1) s += ',';
    s += std::to_string(x);
  }
  s += '}';
  return s;
}

Buckets FlaggedBy(const uint8_t *flags, uint8_t bit) {
  Buckets out;
  for (unsigned b = 0; b < 256; b++)
    if (flags[b] & bit) out.insert(b);
  return out;
}

FCB MakeFcb(bool is87 = false, uint8_t eor1 = '\r', uint8_t eor2 = 0) {
  FCB f;
  memset(&f, 0, sizeof f);
  f.lockFlags = is87 ? kAamFcb87 : 0;
  f.eorByte1 = eor1;
  f.eorByte2 = eor2;
  return f;
}

// ---- Tables ------------------------------------------------------------------

TEST(AamHashTables, CodesAtEveryRangeBoundary) {
  struct Row {
    unsigned byte, code;
  } rows[] = {{0, 0},    {9, 0},    {32, 0},   {33, 63},  {47, 77},  {48, 1},   {57, 10},
              {58, 78},  {64, 84},  {65, 11},  {90, 36},  {91, 85},  {96, 90},  {97, 37},
              {122, 62}, {123, 91}, {126, 94}, {127, 0},  {128, 96}, {160, 128}, {224, 192},
              {254, 222}, {255, 0}};
  for (const Row &r : rows) EXPECT_EQ(AamCharCode[r.byte], r.code) << "byte " << r.byte;
}

// The rows the format gives, and the third-table identity with the code.
TEST(AamHashTables, TellingRowsOfBothTables) {
  struct Row {
    unsigned byte;
    const std::array<uint8_t, 768> *table;
    unsigned t1, t2, t3;
  } rows[] = {
      {'0', &HashLower, 100, 10, 1},  {'0', &HashUpper, 100, 10, 1},
      {'A', &HashLower, 76, 110, 11}, {'A', &HashUpper, 76, 110, 11},
      {'a', &HashLower, 116, 114, 37}, {'a', &HashUpper, 76, 110, 11},
      {'"', &HashLower, 255, 128, 64}, {'"', &HashUpper, 255, 128, 64},
      {160, &HashLower, 1, 1, 128},   {160, &HashUpper, 1, 0, 128},
      {224, &HashLower, 1, 128, 192}, {224, &HashUpper, 1, 128, 192},
      {' ', &HashLower, 0, 0, 0},     {' ', &HashUpper, 0, 0, 0},
      {'\t', &HashLower, 0, 0, 0},    {255, &HashUpper, 0, 0, 0},
  };
  for (const Row &r : rows) {
    const auto &t = *r.table;
    const char *name = r.table == &HashLower ? "lower" : "upper";
    EXPECT_EQ(t[kAamT1 + r.byte], r.t1) << name << " T1 of " << r.byte;
    EXPECT_EQ(t[kAamT2 + r.byte], r.t2) << name << " T2 of " << r.byte;
    EXPECT_EQ(t[kAamT3 + r.byte], r.t3) << name << " T3 of " << r.byte;
  }
}

// A hashable character is hashable as a first and third character in both
// tables (that is what the T1 exceptions are for), and a case-insensitive
// table hashes each byte as its upper-case twin.
TEST(AamHashTables, EveryHashableByteHasNonzeroFirstAndLastEntries) {
  for (unsigned c = 0; c < 256; c++) {
    bool lowerHashable = AamCharCode[c] != 0;
    EXPECT_EQ(HashLower[kAamT1 + c] != 0, lowerHashable) << c;
    EXPECT_EQ(HashLower[kAamT3 + c] != 0, lowerHashable) << c;
    EXPECT_EQ(HashLower[kAamT2 + c] != 0, lowerHashable) << c;
    for (unsigned t = 0; t < 3; t++)
      EXPECT_EQ(HashUpper[256 * t + c], HashUpper[256 * t + XlatUpper[c]]) << c;
    EXPECT_EQ(HashUpper[kAamT2 + c] != 0, AamCharCode[XlatUpper[c]] != 0 && XlatUpper[c] != 160)
        << c;
  }
}

TEST(AamHashTables, UpperTranslationIsTheIdentityButLettersAndTheCodePagePairs) {
  std::vector<std::pair<unsigned, unsigned>> pairs = {{129, 154}, {130, 144}, {132, 142},
                                                      {134, 143}, {135, 128}, {145, 146},
                                                      {148, 153}, {164, 165}};
  for (unsigned c = 'a'; c <= 'z'; c++) pairs.push_back({c, c - 32});
  for (unsigned c = 0; c < 256; c++) {
    unsigned want = c;
    for (auto &p : pairs)
      if (p.first == c) want = p.second;
    EXPECT_EQ(XlatUpper[c], want) << c;
  }
  EXPECT_EQ(std::vector<uint8_t>(BitMap.begin(), BitMap.end()),
            (std::vector<uint8_t>{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}));
}

// ---- Triplet -----------------------------------------------------------------

struct TripletCase {
  const char *why;
  std::string text;
  uint16_t key;
  uint8_t caseFlag;
  bool is87;
  uint16_t anchor;
  Buckets want;
  uint16_t length = 0;      // 0: the text's length
  uint16_t startColumn = 0;
  uint8_t match = kAamNoMatch;
  uint8_t eor1 = '\r', eor2 = 0;
};

std::vector<TripletCase> WorkedFields() {
  const std::string tabbed = std::string("A\tBC") + std::string(8, ' ');
  return {
      {"ABC, key 1", "ABC", 1, 0, false, 3, {14, 125, 212, 23, 53}},
      {"abc, case-insensitive", "abc", 1, 1, false, 3, {14, 125, 212, 23, 53}},
      {"abc, case-sensitive differs", "abc", 1, 0, false, 3, {40, 155, 26, 63, 97}},
      {"ABC, key 2", "ABC", 2, 0, false, 3, {17, 128, 215, 26, 56}},
      {"ABC, '87 file: no key offset", "ABC", 2, 0, true, 3, {11, 122, 209, 20, 50}},
      {"SMITH", "SMITH", 1, 0, false, 3, {32, 60, 80, 219, 173, 11, 111}},
      {"free fragment MIT", "MIT", 1, 0, false, 0, {219}},
      {"start groups only", "ABC", 1, 0, false, 1, {14, 125, 212}},
      {"end groups only", "ABC", 1, 0, false, 2, {212, 23, 53}},
      {"one character", "A", 1, 0, false, 3, {14, 79}},
      {"blanks", "     ", 1, 0, false, 3, {}},
      {"a blank breaks every group across it", "AB CD", 1, 0, false, 3, {14, 125, 123, 163}},
      {"a sum of 0 goes to bucket 1", "O5", 1, 0, true, 3, {1, 25, 88}},
      {"160 in the middle, case-sensitive", "A\xa0" "B", 1, 0, false, 3,
       {14, 241, 92, 179, 124}},
      {"160 never in the middle, case-insensitive", "A\xa0" "B", 1, 1, false, 3,
       {14, 241, 179, 124}},
      {"match character skipped", "A?C", 1, 0, false, 3, {14, 23}, 0, 0, '?'},
      {"end of record stops the field, no end groups", "ABC\rXYZ", 1, 0, false, 3,
       {14, 125, 212}},
      {"CR alone is no end of a CR LF record", "AB\rCD", 1, 0, false, 3, {14, 125, 123, 163},
       0, 0, kAamNoMatch, '\r', '\n'},
      {"CR LF ends a CR LF record", "ABC\r\nD", 1, 0, false, 3, {14, 125, 212}, 0, 0,
       kAamNoMatch, '\r', '\n'},
      // A TAB counts its columns against the length: 10 columns from
      // column 0 are A, TAB (7 columns), B, C.
      {"TAB as second character", tabbed, 1, 0, false, 3, {14, 23, 53}, 10, 0},
      {"TAB from column 4", tabbed, 1, 0, false, 3, {14, 23, 53}, 6, 4},
      {"TAB from column 4, field reaching into blanks", tabbed, 1, 0, false, 3, {14}, 10, 4},
      {"TAB as third character", "AB\tD" + std::string(8, ' '), 1, 0, false, 3,
       {14, 125, 123}, 9, 0},
      {"TAB as first character", "\tAB" + std::string(8, ' '), 1, 0, false, 3, {179, 199}, 10,
       0},
  };
}

TEST(AamTriplet, WorkedFieldsHitTheirBuckets) {
  for (const TripletCase &c : WorkedFields()) {
    FCB fcb = MakeFcb(c.is87, c.eor1, c.eor2);
    uint8_t flags[256] = {};
    uint16_t length = c.length ? c.length : static_cast<uint16_t>(c.text.size());
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end()); // exact size: ASan sees overreads
    uint8_t r = Triplet(c.anchor, bytes.data(), bytes.size(), c.startColumn, c.match, c.caseFlag,
                        0x01, flags, length, &fcb, c.key, nullptr);
    EXPECT_EQ(Show(FlaggedBy(flags, 0x01)), Show(c.want)) << c.why;
    EXPECT_EQ(r, c.want.empty() ? 0 : 2) << c.why;
    EXPECT_EQ(flags[0], 0) << c.why;
  }
}

TEST(AamTriplet, OrsTheBitValueAndLeavesOtherBits) {
  FCB fcb = MakeFcb();
  uint8_t flags[256];
  memset(flags, 0x80, sizeof flags);
  const uint8_t text[] = {'A', 'B', 'C'};
  EXPECT_EQ(Triplet(3, text, 3, 0, kAamNoMatch, 0, 0x02, flags, 3, &fcb, 1, nullptr), 2);
  for (unsigned b = 0; b < 256; b++) {
    bool hit = b == 14 || b == 125 || b == 212 || b == 23 || b == 53;
    EXPECT_EQ(flags[b], hit ? 0x82 : 0x80) << b;
  }
}

// With the case flag the host's upper-case table (when there is one)
// decides what each byte hashes as; without it the table is not used.
TEST(AamTriplet, TheHostUpperTableServesOnlyCaseInsensitiveFiles) {
  uint8_t upper[256];
  for (unsigned c = 0; c < 256; c++) upper[c] = static_cast<uint8_t>(c);
  upper['q'] = 'A';
  FCB fcb = MakeFcb();
  const uint8_t q[] = {'q'};
  uint8_t flags[256] = {};
  Triplet(3, q, 1, 0, kAamNoMatch, 1, 1, flags, 1, &fcb, 1, upper);
  EXPECT_EQ(Show(FlaggedBy(flags, 1)), Show({14, 79}));
  memset(flags, 0, sizeof flags);
  Triplet(3, q, 1, 0, kAamNoMatch, 0, 1, flags, 1, &fcb, 1, upper);
  EXPECT_EQ(Show(FlaggedBy(flags, 1)), Show({56, 183}));
}

TEST(AamTriplet, NothingToHashHitsNothing) {
  FCB fcb = MakeFcb();
  uint8_t flags[256] = {};
  const uint8_t text[] = {'A', 'B', 'C'};
  EXPECT_EQ(Triplet(3, text, 3, 0, kAamNoMatch, 0, 1, flags, 0, &fcb, 1, nullptr), 0);
  EXPECT_EQ(Triplet(3, text, 0, 0, kAamNoMatch, 0, 1, flags, 3, &fcb, 1, nullptr), 0);
  EXPECT_EQ(Triplet(3, nullptr, 3, 0, kAamNoMatch, 0, 1, flags, 3, &fcb, 1, nullptr), 0);
  EXPECT_EQ(Triplet(3, text, 3, 0, kAamNoMatch, 0, 1, nullptr, 3, &fcb, 1, nullptr), 0);
  EXPECT_EQ(Triplet(3, text, 3, 0, kAamNoMatch, 0, 1, flags, 3, nullptr, 1, nullptr), 0);
  EXPECT_EQ(FlaggedBy(flags, 0xFF), Buckets{});
}

// A field longer than the bytes given ends where they end: the start
// groups stand, nothing past the bytes is read (ASan), no end groups.
TEST(AamTriplet, AFieldRunningPastTheBytesGivenEndsThere) {
  FCB fcb = MakeFcb();
  std::vector<uint8_t> text = {'A', 'B', 'C'};
  uint8_t flags[256] = {};
  EXPECT_EQ(Triplet(3, text.data(), text.size(), 0, kAamNoMatch, 0, 1, flags, 40, &fcb, 1,
                    nullptr),
            2);
  EXPECT_EQ(Show(FlaggedBy(flags, 1)), Show({14, 125, 212}));
}

// ---- Random fields against the rule -------------------------------------------

// The code and the three entries, from the format's tables (case-sensitive).
unsigned OracleCode(unsigned c) {
  if (c <= 32 || c == 127 || c == 255) return 0;
  if (c <= 47) return c + 30;
  if (c <= 57) return c - 47;
  if (c <= 64) return c + 20;
  if (c <= 90) return c - 54;
  if (c <= 96) return c - 6;
  if (c <= 122) return c - 60;
  return c - 32;
}
unsigned O1(unsigned c) {
  unsigned k = OracleCode(c);
  return k == 64 ? 255 : (k == 128 || k == 192) ? 1 : 100 * k % 256;
}
unsigned O2(unsigned c) {
  unsigned k = OracleCode(c);
  return k == 128 ? 1 : 10 * k % 256;
}
unsigned O3(unsigned c) { return OracleCode(c); }

// Start groups, every triplet of hashable characters, end groups; each
// sum offset by 3k and 0 sent to bucket 1.
Buckets Oracle(const std::vector<uint8_t> &t, unsigned key) {
  Buckets out;
  auto put = [&](unsigned s) {
    unsigned b = (s + 3 * key) % 256;
    out.insert(b ? b : 1);
  };
  auto ok = [&](size_t i) { return OracleCode(t[i]) != 0; };
  size_t n = t.size();
  if (ok(0)) {
    put(O3(t[0]));
    if (n > 1 && ok(1)) put(O2(t[0]) + O3(t[1]));
  }
  for (size_t i = 0; i + 2 < n; i++)
    if (ok(i) && ok(i + 1) && ok(i + 2)) put(O1(t[i]) + O2(t[i + 1]) + O3(t[i + 2]));
  if (ok(n - 1)) {
    put(O1(t[n - 1]));
    if (n > 1 && ok(n - 2)) put(O1(t[n - 2]) + O2(t[n - 1]));
  }
  return out;
}

TEST(AamTriplet, RandomFieldsWithoutTabsFollowTheGroupRule) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 3000; round++) {
    size_t n = 1 + rng() % 30;
    std::vector<uint8_t> t(n);
    for (auto &c : t) {
      // Mostly printable, some blanks, controls and high bytes; no TAB,
      // CR (the end of record) or 255 (the match character).
      unsigned pick = rng() % 10;
      c = pick == 0 ? ' ' : pick == 1 ? static_cast<uint8_t>(128 + rng() % 127)
          : pick == 2 ? static_cast<uint8_t>(rng() % 8)
                      : static_cast<uint8_t>(33 + rng() % 94);
    }
    unsigned key = 1 + rng() % 96;
    FCB fcb = MakeFcb();
    uint8_t flags[256] = {};
    uint8_t r = Triplet(3, t.data(), n, 0, kAamNoMatch, 0, 1, flags,
                        static_cast<uint16_t>(n), &fcb, static_cast<uint16_t>(key), nullptr);
    Buckets want = Oracle(t, key);
    ASSERT_EQ(Show(FlaggedBy(flags, 1)), Show(want)) << "round " << round;
    ASSERT_EQ(r, want.empty() ? 0 : 2);
  }
}

// Any bytes at all, TABs and ends of record included, any length and
// column: nothing past the bytes is read and bucket 0 is never set.
TEST(AamTriplet, RandomBytesNeverReadPastTheFieldOrSetBucketZero) {
  std::mt19937 rng(7);
  const uint8_t alphabet[] = {'\t', '\r', '\n', ' ', 'A', 'z', '5', 160, 255, '?', 0};
  for (int round = 0; round < 5000; round++) {
    size_t n = 1 + rng() % 24;
    std::vector<uint8_t> t(n);
    for (auto &c : t) c = rng() % 2 ? alphabet[rng() % sizeof alphabet] : rng() % 256;
    FCB fcb = MakeFcb(rng() % 2, '\r', rng() % 2 ? '\n' : 0);
    uint8_t flags[256] = {};
    uint16_t length = static_cast<uint16_t>(rng() % 2 ? n : rng() % 64 + 1);
    uint8_t r = Triplet(static_cast<uint16_t>(rng() % 4), t.data(), n,
                        static_cast<uint16_t>(rng() % 40), rng() % 2 ? '?' : kAamNoMatch,
                        rng() % 2, 1, flags, length, &fcb, static_cast<uint16_t>(rng() % 97),
                        XlatUpper.data());
    ASSERT_EQ(flags[0], 0);
    ASSERT_EQ(r, FlaggedBy(flags, 1).empty() ? 0 : 2);
  }
}

// ---- CalcKeys ----------------------------------------------------------------

struct KeyedBlock {
  AamBlock block;
  KeyedBlock(std::initializer_list<std::pair<int, int>> keys, uint8_t flags = 0) {
    memset(&block, 0, sizeof block);
    AamHeaderInit(&block.header);
    block.header.flags = flags;
    unsigned i = 0;
    for (auto &k : keys) {
      block.header.keyStart[i] = static_cast<int16_t>(k.first);
      block.header.keyLength[i++] = static_cast<uint16_t>(k.second);
    }
  }
};

Buckets Union(std::initializer_list<Buckets> sets) {
  Buckets out;
  for (auto &s : sets) out.insert(s.begin(), s.end());
  return out;
}

Buckets CalcFixed(KeyedBlock &kb, const std::string &record, bool is87 = false) {
  FCB fcb = MakeFcb(is87);
  fcb.fileFlags = FH_FILE_FIXED;
  std::vector<uint8_t> bytes(record.begin(), record.end());
  EXPECT_EQ(CalcKeys(&fcb, &kb.block, bytes.data(), bytes.size(), 0x01, nullptr), FH_OK);
  return FlaggedBy(kb.block.bucketFlags, 0x01);
}

Buckets CalcVariable(KeyedBlock &kb, const std::string &record) {
  FCB fcb = MakeFcb(false, '\r');
  std::vector<uint8_t> bytes(record.begin(), record.end());
  EXPECT_EQ(CalcKeys(&fcb, &kb.block, bytes.data(), bytes.size(), 0x01, nullptr), FH_OK);
  return FlaggedBy(kb.block.bucketFlags, 0x01);
}

const Buckets kAbcKey1 = {14, 125, 212, 23, 53};
const Buckets kSmithKey2 = {35, 63, 83, 222, 176, 14, 114};
const Buckets kAKey3 = {20, 85};

TEST(AamCalcKeys, FixedRecordHashesEveryKeyWithItsNumber) {
  const std::string record = "ABC       SMITH     A   ";
  KeyedBlock all({{0, 3}, {10, 5}, {20, 1}});
  EXPECT_EQ(Show(CalcFixed(all, record)), Show(Union({kAbcKey1, kSmithKey2, kAKey3})));
  // Excluded keys keep their number: key 3 hashes as before.
  KeyedBlock excluded({{0, 3}, {int16_t(10 | kAamKeyExcluded), 5}, {20, 1}});
  EXPECT_EQ(Show(CalcFixed(excluded, record)), Show(Union({kAbcKey1, kAKey3})));
  // A length of 0 ends the key table.
  KeyedBlock ended({{0, 3}, {10, 0}, {20, 1}});
  EXPECT_EQ(Show(CalcFixed(ended, record)), Show(kAbcKey1));
  // '87 files leave the key number out.
  KeyedBlock old({{0, 3}});
  EXPECT_EQ(Show(CalcFixed(old, record, true)), Show({11, 122, 209, 20, 50}));
  // The header's case flag picks the case-insensitive table.
  KeyedBlock folded({{0, 3}}, kAamHUpperKeys);
  EXPECT_EQ(Show(CalcFixed(folded, "abc")), Show(kAbcKey1));
}

TEST(AamCalcKeys, ClearsOnlyItsBitValueBeforeHashing) {
  KeyedBlock kb({{0, 3}});
  memset(kb.block.bucketFlags, 0x03, sizeof kb.block.bucketFlags);
  FCB fcb = MakeFcb();
  fcb.fileFlags = FH_FILE_FIXED;
  const uint8_t record[] = {'A', 'B', 'C'};
  EXPECT_EQ(CalcKeys(&fcb, &kb.block, record, 3, kAamBucketOldKeys, nullptr), FH_OK);
  EXPECT_EQ(FlaggedBy(kb.block.bucketFlags, kAamBucketNewKeys).size(), 256u);
  EXPECT_EQ(Show(FlaggedBy(kb.block.bucketFlags, kAamBucketOldKeys)), Show(kAbcKey1));
}

TEST(AamCalcKeys, VariableRecordsAreWalkedByColumn) {
  // XY at column 8, after a TAB at column 3: key 2's buckets.
  const Buckets xyKey2 = {40, 125, 178, 172};
  KeyedBlock tabbed({{0, 3}, {8, 2}});
  EXPECT_EQ(Show(CalcVariable(tabbed, "ABC\tXY\r")), Show(Union({kAbcKey1, xyKey2})));
  // A record that ends before a key's column gives it nothing; later keys
  // still hash, under their own numbers.
  KeyedBlock shortRecord({{5, 2}, {0, 2}});
  EXPECT_EQ(Show(CalcVariable(shortRecord, "AB\r")), Show({17, 128, 182, 202}));
  // A record that ends inside a field stops it there, without end groups.
  KeyedBlock inside({{0, 10}});
  EXPECT_EQ(Show(CalcVariable(inside, "ABC\r")), Show({14, 125, 212}));
  // Without its end-of-record bytes the buffer's end ends the walk.
  KeyedBlock beyond({{30, 3}, {0, 3}});
  EXPECT_EQ(Show(CalcVariable(beyond, "ABC")), Show({17, 128, 215, 26, 56}));
}

TEST(AamCalcKeys, KeysBeyondAFixedRecordAreCutAtItsEnd) {
  KeyedBlock kb({{0, 3}, {100, 5}, {22, 30000}});
  // Key 3 starts at AB and runs past the record: start groups and the
  // triplets inside the bytes, no end groups.  Key 2 lies outside.
  const Buckets abKey3Start = {20, 131};
  EXPECT_EQ(Show(CalcFixed(kb, std::string("ABC") + std::string(19, ' ') + "AB")),
            Show(Union({kAbcKey1, abKey3Start})));
}

TEST(AamCalcKeys, RefusesMissingArguments) {
  KeyedBlock kb({{0, 3}});
  FCB fcb = MakeFcb();
  const uint8_t record[] = {'A'};
  EXPECT_EQ(CalcKeys(nullptr, &kb.block, record, 1, 1, nullptr), FH_I05);
  EXPECT_EQ(CalcKeys(&fcb, nullptr, record, 1, 1, nullptr), FH_I05);
  EXPECT_EQ(CalcKeys(&fcb, &kb.block, nullptr, 1, 1, nullptr), FH_I05);
  EXPECT_EQ(CalcKeys(&fcb, &kb.block, nullptr, 0, 1, nullptr), FH_OK);
}

} // namespace
