// aam_read_test.cpp - the key-fragment reads (READ, READKG, READKGP) and
// the positioning pair (FPOSIT, REPOSIT) of AAM files.
//
// The files are written here, byte for byte from the format's tables: the
// data file, and an index whose header is encoded from a header image and
// whose bitmap blocks get their existence and bucket bits from a small
// writer that hashes each record with the format's CalcKeys.  They are
// then opened with OPEN.  The searches are checked against hand-made
// tables and against a brute-force matcher written from the matching
// rules, which shares no code with the search.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/record_locks.h"
#include "indexed/aam_format.h"
#include "indexed/aam_hash.h"
#include "indexed/aam_read.h"
#include "support/aam_files.h"
#include "support/aam_oracle.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::Host;
using fhtest::ReadFile;
using fhtest::WriteFile;

constexpr uint16_t kForward = 2, kBackward = 3;

struct Key {
  int16_t start;
  uint16_t length;
};

// The layout of a test file.
struct Layout {
  uint16_t recordLength = 24;
  bool variable = false;
  bool upper = false;
  uint8_t match = '?';
  std::vector<Key> keys = {{0, 8}, {8, 8}, {16, 8}};
  uint8_t selectLength = 0;
  uint16_t selectColumn = 0;
  uint8_t selectOperator = '=';
  std::string selectValue;
  uint16_t slot() const { return static_cast<uint16_t>(recordLength + 1); }
};

// One record as the data file holds it (text without its LF).
struct Rec {
  std::string text;
  bool live = true;      // false: its bit is cleared, or (variable) its bytes are NULs
  int64_t position = 0;  // set when the files are written
};

// Writes the data file and the index (header and as many zero blocks as
// the records need, with their bits) and returns the positions.
void WriteFiles(const Layout &L, std::vector<Rec> &recs, const std::string &data,
                const std::string &index, const std::vector<uint64_t> &clearSlots = {},
                const uint8_t *upperTable = nullptr) {
  std::string d;
  for (Rec &r : recs) {
    r.position = static_cast<int64_t>(d.size());
    std::string t = r.text;
    if (!L.variable) t.resize(L.recordLength, ' ');
    t += '\n';
    if (!r.live && L.variable) t.assign(t.size(), '\0');
    d += t;
  }
  WriteFile(data, d);

  AamHeader h;
  AamHeaderInit(&h);
  h.flags = static_cast<uint8_t>(0x80 | (L.upper ? kAamHUpperKeys : 0) |
                                 (L.variable ? kAamHVariable : 0));
  h.recordLength = L.recordLength;
  h.matchChar = L.match;
  for (size_t k = 0; k < L.keys.size(); k++) {
    h.keyStart[k] = L.keys[k].start;
    h.keyLength[k] = L.keys[k].length;
  }
  h.selectLength = L.selectLength;
  h.selectColumn = L.selectColumn;
  h.selectOperator = L.selectOperator;
  memcpy(h.selectValue, L.selectValue.data(), std::min<size_t>(8, L.selectValue.size()));
  snprintf(h.dataName, sizeof h.dataName, "%s", data.c_str());
  std::string head(kAamHeaderSize, '\0');
  ASSERT_EQ(AamHeaderEncode(&h, false, reinterpret_cast<uint8_t *>(&head[0]), head.size()), 0);

  // Hashing needs only the record format of an FCB and the header.
  FCB scratch{};
  scratch.eorByte1 = '\n';
  scratch.eorLength = 1;
  scratch.fileFlags = L.variable ? 0 : FH_FILE_FIXED;
  auto blk = std::make_unique<AamBlock>();
  memset(static_cast<void *>(blk.get()), 0, sizeof(AamBlock));
  blk->header = h;
  blk->headerSectors = kAamHeaderSectors;

  uint64_t maxRn = 0;
  for (const Rec &r : recs) maxRn = std::max<uint64_t>(maxRn, r.position / L.slot());
  const size_t blocks = static_cast<size_t>(maxRn / kAamSlotsPerBlock + 1);
  std::string bits(blocks * kAamBlockSize, '\0');
  for (const Rec &r : recs) {
    uint64_t rn = static_cast<uint64_t>(r.position) / L.slot();
    size_t at = static_cast<size_t>((rn >> 11) * kAamBlockSize + ((rn >> 3) & 255));
    uint8_t mask = BitMap[rn & 7];
    std::string bytes = r.text;
    if (!L.variable) bytes.resize(L.recordLength, ' ');
    bytes += '\n';
    ASSERT_EQ(CalcKeys(&scratch, blk.get(), reinterpret_cast<const uint8_t *>(bytes.data()),
                       bytes.size(), 1, upperTable),
              0);
    if (r.live || L.variable) bits[at] = static_cast<char>(bits[at] | mask);
    for (unsigned b = 1; b < 256; b++)
      if (blk->bucketFlags[b] & 1) bits[at + b * 256] = static_cast<char>(bits[at + b * 256] | mask);
    if (!r.live && !L.variable) bits[at] = static_cast<char>(bits[at] & ~mask);
  }
  for (uint64_t rn : clearSlots) {
    size_t at = static_cast<size_t>((rn >> 11) * kAamBlockSize + ((rn >> 3) & 255));
    bits[at] = static_cast<char>(bits[at] & ~BitMap[rn & 7]);
  }
  WriteFile(index, head + bits);
}

// ---- The oracle ---------------------------------------------------------------
// The brute-force matcher of test support, over this file's layouts.

using Frag = fhtest::AamOracleFrag;

std::vector<fhtest::AamOracleKey> OracleKeys(const Layout &L) {
  std::vector<fhtest::AamOracleKey> keys;
  for (const Key &k : L.keys) keys.push_back({static_cast<size_t>(k.start & 0x7FFF), k.length});
  return keys;
}

std::vector<Frag> ParseOracle(const std::string &search, const Layout &L) {
  return fhtest::AamOracleParse(search, OracleKeys(L));
}

bool OracleMatch(const std::string &rec, const std::vector<Frag> &frags, const Layout &L,
                 const uint8_t *table = nullptr) {
  return fhtest::AamOracleMatch(rec, frags, OracleKeys(L), L.match, L.upper, table);
}

// ---- The frame ----------------------------------------------------------------

std::string Expanded(const std::string &t);

class AamRead : public fhtest::AamFilesTest {
protected:
  AamFile &OpenFiles(const Layout &L, std::vector<Rec> &recs,
                     const std::vector<uint64_t> &clearSlots = {},
                     const uint8_t *upperTable = nullptr) {
    WriteFiles(L, recs, data_, index_, clearSlots, upperTable);
    AamFile &f = File();
    EXPECT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    return f;
  }

  // READ in the direction, then READKG or READKGP until OVER: the
  // positions read, each checked against the record's text.
  std::vector<int64_t> All(AamFile &f, const std::string &search, bool forward,
                           const std::vector<Rec> &recs, const Layout &L, int *status = nullptr) {
    std::map<int64_t, std::string> byPos;
    for (const Rec &r : recs) byPos[r.position] = Expanded(r.text);
    std::vector<int64_t> got;
    uint16_t word = forward ? kForward : kBackward;
    Host().u.overFlag = 0;
    int rc = FhReadA(&f.fcb, &word, 0, 0, search.c_str());
    if (status) *status = rc;
    while (rc == 0 && !Host().u.overFlag) {
      got.push_back(f.fcb.targetPos);
      std::string want = byPos.count(f.fcb.targetPos) ? byPos[f.fcb.targetPos] : "<none>";
      if (!L.variable) want.resize(L.recordLength, ' ');
      EXPECT_EQ(Host().readRecord, want) << "at " << f.fcb.targetPos << " for " << search;
      if (got.size() > recs.size() + 1) break;
      rc = forward ? FhReadKG(&f.fcb, nullptr, 0) : FhReadKGP(&f.fcb, nullptr, 0);
      if (status && rc) *status = rc;
    }
    return got;
  }

  static std::vector<int64_t> Oracle(const std::vector<Rec> &recs, const std::string &search,
                                     const Layout &L, bool forward,
                                     const std::vector<uint64_t> &clearSlots = {},
                                     const uint8_t *table = nullptr) {
    std::vector<Frag> frags = ParseOracle(search, L);
    std::vector<int64_t> out;
    for (const Rec &r : recs) {
      if (!r.live) continue;
      uint64_t rn = static_cast<uint64_t>(r.position) / L.slot();
      if (std::find(clearSlots.begin(), clearSlots.end(), rn) != clearSlots.end()) continue;
      std::string t = r.text;
      if (!L.variable) t.resize(L.recordLength, ' ');
      if (OracleMatch(t, frags, L, table)) out.push_back(r.position);
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }
};

// The record as the read list delivers it: TABs expanded to blanks.
std::string Expanded(const std::string &t) {
  std::string out;
  for (char c : t) {
    if (c == '\t')
      out.append(8 - out.size() % 8, ' ');
    else
      out += c;
  }
  return out;
}

std::vector<Rec> Recs(const std::vector<std::string> &texts) {
  std::vector<Rec> r;
  for (const auto &t : texts) r.push_back(Rec{t});
  return r;
}

std::vector<int64_t> PositionsOf(const std::vector<Rec> &recs, const std::vector<int> &which) {
  std::vector<int64_t> out;
  for (int i : which) out.push_back(recs[i].position);
  return out;
}

// ---- Anchors, match character, several fragments ------------------------------

TEST_F(AamRead, EveryAnchorKindFindsWhatItsRuleSays) {
  Layout L;
  L.recordLength = 20;
  L.keys = {{0, 10}, {10, 10}};
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "fixed");
    L.variable = variable;
    std::vector<Rec> recs = Recs({"SMITH     JONES", "SMITHSON  JONES", "ASMITH    BROWN",
                                  "BLACKSMITHJONES", "SMI       JONESY", "XSMITHX   XJONES",
                                  "smith     JONES"});
    AamFile &f = OpenFiles(L, recs);
    struct Case {
      std::string search;
      std::vector<int> want;
    } cases[] = {
        {"01FSMI", {0, 1, 2, 3, 4, 5}},
        {"01LSMI", {0, 1, 4}},
        {"01RITH", {3}},
        {"01XSMITH", {0}},
        {"01FS?ITH", {0, 1, 2, 3, 5}},
        {"01FSMI\r02XJONES", {0, 1, 3}},
        {"01FSMI\r02LJONES", {0, 1, 3, 4}},
        {"02RONES", {}},          // key 2 ends in blanks for the JONES records
        {"01fSMITH\r02RJONESY", {}},
        {"01xSMITHSON", {1}},    // letters in either case
        {"01FSMITHSONXYZ", {}},  // longer than the key: cut and exact
        {"01FBLACKSMITHJ", {3}}, // cut to BLACKSMITH, exact
        {"01FAB\r01FSMITH", {}}, // a short fragment next to another is still verified
        {"01FSM\r01FMITH", {0, 1, 2, 3, 5}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.search);
      std::vector<int64_t> want = PositionsOf(recs, c.want);
      EXPECT_EQ(All(f, c.search, true, recs, L), want);
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(All(f, c.search, false, recs, L), want);
      EXPECT_EQ(All(f, c.search, true, recs, L), Oracle(recs, c.search, L, true));
    }
    CloseFiles();
  }
}

TEST_F(AamRead, MatchCharacterOfTheHeaderStandsForAnyCharacter) {
  Layout L;
  L.recordLength = 12;
  L.keys = {{0, 12}};
  L.match = '*';
  std::vector<Rec> recs = Recs({"ABCDEF", "ABXDEF", "AB?DEF", "ABCDXF"});
  AamFile &f = OpenFiles(L, recs);
  EXPECT_EQ(All(f, "01LAB*DEF", true, recs, L), PositionsOf(recs, {0, 1, 2}));
  // '?' is an ordinary character here.
  EXPECT_EQ(All(f, "01LAB?DEF", true, recs, L), PositionsOf(recs, {2}));
  EXPECT_EQ(All(f, "01FBCD*F", true, recs, L), PositionsOf(recs, {0, 3}));
}

TEST_F(AamRead, CaseFoldingWithAndWithoutTheHostsUpperTable) {
  Layout L;
  L.recordLength = 10;
  L.keys = {{0, 10}};
  L.upper = true;
  std::vector<Rec> recs = Recs({"smith", "SMITH", "Smith7", "Smith1", "jones"});
  {
    AamFile &f = OpenFiles(L, recs);
    EXPECT_EQ(All(f, "01LSMITH", true, recs, L), PositionsOf(recs, {0, 1, 2, 3}));
    EXPECT_EQ(All(f, "01Xsmith", true, recs, L), PositionsOf(recs, {0, 1}));
    EXPECT_EQ(All(f, "01XSMITH7", true, recs, L), PositionsOf(recs, {2}));
    CloseFiles();
  }
  // A host table that also folds '1' onto '7': both hashing and compare use it.
  uint8_t table[256];
  for (int c = 0; c < 256; c++) table[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; c++) table[c] = static_cast<uint8_t>(c - 32);
  table['1'] = '7';
  Host().g.aamUpperTable = table;
  {
    AamFile &f = OpenFiles(L, recs, {}, table);
    EXPECT_EQ(All(f, "01XSMITH7", true, recs, L), PositionsOf(recs, {2, 3}));
    EXPECT_EQ(All(f, "01XSMITH7", true, recs, L), Oracle(recs, "01XSMITH7", L, true, {}, table));
    CloseFiles();
  }
  Host().g.aamUpperTable = nullptr;
  // A file without the case flag compares exactly.
  L.upper = false;
  AamFile &f = OpenFiles(L, recs);
  EXPECT_EQ(All(f, "01LSMITH", true, recs, L), PositionsOf(recs, {1}));
  EXPECT_EQ(All(f, "01Lsmith", true, recs, L), PositionsOf(recs, {0}));
}

// TAB stops and the end of the record, on variable-length records.
TEST_F(AamRead, TabsAndTheEndOfTheRecordFollowTheColumnRules) {
  Layout L;
  L.variable = true;
  L.recordLength = 24;
  L.keys = {{0, 8}, {8, 6}};
  std::vector<Rec> recs = Recs({
      "AB\tWXYZ",      // 0: the TAB reaches column 8: key 2 is WXYZ
      "ABCDEFGHWXYZ",  // 1: the same key 2 without a TAB
      "AB\tWX",        // 2: the record ends inside key 2
      "AB",            // 3: the record ends before key 2
      "ABCDEFG\tWXYZ", // 4: a TAB at column 7 expands by one
      "\tWXYZ",        // 5
      "ABCDE\tFGWXYZ", // 6: key 2 at FG
  });
  AamFile &f = OpenFiles(L, recs);
  struct Case {
    std::string search;
    std::vector<int> want;
  } cases[] = {
      {"02XWXYZ", {0, 1, 4, 5}},
      {"02LWX", {0, 1, 2, 4, 5}},
      {"02XWX", {2}},
      {"02FXYZ", {0, 1, 4, 5, 6}},
      {"01XAB", {0, 2, 3}},     // blanks of the TAB and the end of the record
      {"01LABCDE", {1, 4, 6}},
      {"02LFGWX", {6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.search);
    std::vector<int64_t> want = PositionsOf(recs, c.want);
    EXPECT_EQ(All(f, c.search, true, recs, L), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(All(f, c.search, false, recs, L), want);
  }
}

TEST_F(AamRead, SelectConditionOfVariableRecordsIsPartOfTheMatch) {
  Layout L;
  L.variable = true;
  L.recordLength = 20;
  L.keys = {{2, 8}};
  L.selectLength = 2;
  L.selectColumn = 0;
  L.selectValue = "OK";
  std::vector<Rec> recs = Recs({"OKSMITH", "NOSMITH", "OKJONES", "O"});
  {
    AamFile &f = OpenFiles(L, recs);
    EXPECT_EQ(All(f, "01LSMITH", true, recs, L), PositionsOf(recs, {0}));
    CloseFiles();
  }
  L.selectOperator = '#';
  AamFile &f = OpenFiles(L, recs);
  EXPECT_EQ(All(f, "01LSMITH", true, recs, L), PositionsOf(recs, {1}));
}

// ---- Refusals of the search text ---------------------------------------------

TEST_F(AamRead, BadSearchTextsGetTheirStatus) {
  Layout L;
  L.recordLength = 100;
  L.keys.clear();
  for (int k = 0; k < 96; k++) L.keys.push_back({static_cast<int16_t>(k), 4});
  L.keys[1].start = static_cast<int16_t>(1 | 0x8000);  // key 2 excluded from hashing
  std::vector<Rec> recs = Recs({std::string(100, 'A'), std::string(100, 'B')});
  AamFile &f = OpenFiles(L, recs);
  uint16_t fw = kForward;
  struct Case {
    std::string search;
    int status;
  } cases[] = {
      {"97FAAA", FH_I43}, {"00FAAA", FH_I43}, {"A1FAAA", FH_I43},  {"01QAAA", FH_I42},
      {"\r", FH_I46},     {"01FAB", FH_I46},  {"02FAAA", FH_I46},  {"", FH_I40},
      {"01F", FH_I40},    {"96XAAAA", 0},     {"01F\r96LAAA", 0},   {" 1LAAA", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.search);
    Host().u.overFlag = 0;
    // No current search: the default results apply.
    f.fcb.bufferFlags &= static_cast<uint8_t>(~0x80);
    EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, c.search.c_str()), c.status);
    if (c.status == 0) {
      EXPECT_FALSE(Host().u.overFlag);
      EXPECT_EQ(f.fcb.targetPos, 0);
    }
  }
  // 95 fragments are taken, a 96th is refused.
  std::string many;
  for (int k = 0; k < 95; k++) {
    if (k) many += '\r';
    if (k < 9) many += ' ';
    many += std::to_string(k + 1);
    many += "LA";
  }
  many += "\r01LAAA";  // hashed, so that the search has a bucket
  // 95 + 1 = 96 fragments.
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, many.c_str()), FH_I54);
  std::string ok = many.substr(many.find('\r') + 1);
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, ok.c_str()), 0);
  EXPECT_EQ(f.fcb.targetPos, 0);
  // An excluded key is still verified.
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LAAA\r02XBBBB"), 0);
  EXPECT_TRUE(Host().u.overFlag);
  Host().u.overFlag = 0;
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LBBB\r02XBBBB"), 0);
  EXPECT_FALSE(Host().u.overFlag);
  EXPECT_EQ(f.fcb.targetPos, 101);
}

TEST_F(AamRead, NextAndPriorNeedASearch) {
  Layout L;
  std::vector<Rec> recs = Recs({"AAAA", "BBBB"});
  AamFile &f = OpenFiles(L, recs);
  EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), FH_I40);
  EXPECT_EQ(FhReadKGP(&f.fcb, nullptr, 0), FH_I40);
  EXPECT_EQ(FhReadKG(nullptr, nullptr, 0), FH_I05);
  uint16_t fw = kForward;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LBBB"), 0);
  EXPECT_EQ(f.fcb.targetPos, 25);
  // Running off the start: READKGP answers OVER at once until a forward step.
  Host().u.overFlag = 0;
  EXPECT_EQ(FhReadKGP(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
  Host().u.overFlag = 0;
  EXPECT_EQ(FhReadKGP(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
  EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_FALSE(Host().u.overFlag);
  EXPECT_EQ(f.fcb.targetPos, 25);
  // Off the end, then back.
  EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
  EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
  EXPECT_EQ(FhReadKGP(&f.fcb, nullptr, 0), 0);
  EXPECT_FALSE(Host().u.overFlag);
  EXPECT_EQ(f.fcb.targetPos, 25);
  // A null text repeats the stored search; a READ without fragments reads
  // the current record again.
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, nullptr), 0);
  EXPECT_EQ(f.fcb.targetPos, 25);
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, ""), 0);
  EXPECT_EQ(Host().readRecord, std::string("BBBB") + std::string(20, ' '));
}

TEST_F(AamRead, SequentialReadGoesInFileOrder) {
  Layout L;
  std::vector<Rec> recs = Recs({"ONE", "TWO", "THREE"});
  AamFile &f = OpenFiles(L, recs);
  for (const Rec &r : recs) {
    ASSERT_EQ(FhReadA(&f.fcb, nullptr, 1, 0, nullptr), 0);
    ASSERT_FALSE(Host().u.overFlag);
    std::string want = r.text;
    want.resize(L.recordLength, ' ');
    EXPECT_EQ(Host().readRecord, want);
  }
  EXPECT_EQ(FhReadA(&f.fcb, nullptr, 1, 0, nullptr), 0);
  EXPECT_TRUE(Host().u.overFlag);
}

// ---- Against the oracle ------------------------------------------------------

std::string RandomText(std::mt19937 &rng, size_t minLen, size_t maxLen) {
  static const char alphabet[] = "ABCDabcd01 ";
  std::uniform_int_distribution<size_t> len(minLen, maxLen), pick(0, sizeof alphabet - 2);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; i++) s += alphabet[pick(rng)];
  return s;
}

std::vector<std::string> RandomSearches(std::mt19937 &rng, const std::vector<Rec> &recs,
                                        const Layout &L, int count) {
  std::vector<std::string> out;
  std::uniform_int_distribution<size_t> pickRec(0, recs.size() - 1);
  const char types[] = "FLRXflrx";
  while (static_cast<int>(out.size()) < count) {
    std::string search;
    // The fragments of one search come from one record, so that most
    // searches find something.
    const std::string source = recs[pickRec(rng)].text;
    int frags = 1 + static_cast<int>(rng() % 2);
    for (int j = 0; j < frags; j++) {
      size_t k = rng() % L.keys.size();
      const Key key = L.keys[k];
      const size_t start = static_cast<size_t>(key.start & 0x7FFF);
      std::string t = source;
      t.resize(std::max<size_t>(t.size(), start + key.length), ' ');
      std::string field = t.substr(start, key.length);
      char type = types[rng() % 8];
      size_t tl = 3 + rng() % (key.length - 2);
      std::string text;
      switch (toupper(type)) {
      case 'L': text = field.substr(0, tl); break;
      case 'R': text = field.substr(key.length - tl); break;
      case 'X': text = field.substr(0, field.find_last_not_of(' ') + 1); break;
      default: text = field.substr(rng() % (key.length - tl + 1), tl); break;
      }
      if (text.size() < 3) text = RandomText(rng, 3, 4);
      if (rng() % 5 == 0) text[rng() % text.size()] = L.match;
      if (j) search += '\r';
      if (k + 1 < 10) search += '0';
      search += std::to_string(k + 1);
      search += type;
      search += text;
    }
    out.push_back(search);
  }
  return out;
}

class AamReadOracle : public AamRead {
protected:
  // minFound: searches that must find something (most do, the fragments
  // being cut from the records).
  void Run(Layout L, size_t records, uint32_t seed, int minFound = 40) {
    std::mt19937 rng(seed);
    std::vector<Rec> recs;
    for (size_t i = 0; i < records; i++) {
      Rec r{RandomText(rng, L.variable ? 0 : 10, L.recordLength)};
      // Trailing blanks of a fixed record are the padding's.
      r.live = rng() % 9 != 0;
      recs.push_back(r);
    }
    std::vector<uint64_t> cleared;
    if (L.variable)
      for (int i = 0; i < 40; i++) cleared.push_back(rng() % (records / 2));
    AamFile &f = OpenFiles(L, recs, cleared);
    ASSERT_GT(ReadFile(index_).size(), kAamHeaderSize + kAamBlockSize) << "several blocks";
    int nonEmpty = 0;
    for (const std::string &s : RandomSearches(rng, recs, L, 80)) {
      SCOPED_TRACE(s);
      int st = 0;
      std::vector<int64_t> want = Oracle(recs, s, L, true, cleared);
      std::vector<int64_t> got = All(f, s, true, recs, L, &st);
      if (st == FH_I46) continue;  // every fragment too short to hash
      ASSERT_EQ(st, 0);
      EXPECT_EQ(got, want);
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(All(f, s, false, recs, L), want);
      if (!want.empty()) nonEmpty++;
    }
    EXPECT_GT(nonEmpty, minFound);
  }
};

TEST_F(AamReadOracle, FixedRecordsForwardAndBackward) {
  Layout L;
  Run(L, 4600, 1);
}

TEST_F(AamReadOracle, FixedRecordsCaseInsensitive) {
  Layout L;
  L.upper = true;
  L.keys = {{0, 6}, {6, 10}, {16, 8}};
  Run(L, 2300, 2);
}

TEST_F(AamReadOracle, VariableRecordsSeveralInASlot) {
  Layout L;
  L.variable = true;
  Run(L, 6000, 3);
}

TEST_F(AamReadOracle, VariableRecordsCaseInsensitive) {
  Layout L;
  L.variable = true;
  L.upper = true;
  L.recordLength = 30;
  L.keys = {{0, 5}, {5, 9}, {14, 12}};
  Run(L, 5000, 4);
}

// The whole key table: 96 overlapping keys, one of them excluded from
// hashing (verified only).
TEST_F(AamReadOracle, NinetySixKeys) {
  Layout L;
  L.recordLength = 110;
  L.keys.clear();
  for (int k = 0; k < 96; k++)
    L.keys.push_back({static_cast<int16_t>(k), static_cast<uint16_t>(4 + k % 11)});
  L.keys[40].start = static_cast<int16_t>(L.keys[40].start | 0x8000);
  Run(L, 2200, 5, 25);
  CloseFiles();
  L.variable = true;
  Run(L, 4500, 6, 25);
}

// ---- FPOSIT and REPOSIT --------------------------------------------------------

class AamReadReposit : public AamRead {
protected:
  // READ, k READKG, FPOSIT, two more READKG, REPOSIT, READKG: the record
  // after the saved one again.  emptyText takes the text from the record.
  void RoundTrip(const Layout &L, std::vector<Rec> &recs, const std::string &search, size_t k,
                 bool emptyText) {
    AamFile &f = OpenFiles(L, recs);
    std::vector<int64_t> all = All(f, search, true, recs, L);
    ASSERT_GT(all.size(), k + 2);
    uint16_t fw = kForward;
    Host().u.overFlag = 0;
    ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, search.c_str()), 0);
    for (size_t i = 0; i < k; i++) ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
    ASSERT_EQ(f.fcb.targetPos, all[k]);
    std::vector<uint8_t> buf(24 + search.size() + 1 + 8, 0xEE);
    uint32_t size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(FhFpositA(&f.fcb, buf.data(), &size), 0);
    EXPECT_EQ(size, 24 + search.size() + 1);
    EXPECT_EQ(buf[size], 0xEE) << "nothing behind the record";
    AamPositionRecord r;
    memcpy(&r, buf.data(), sizeof r);
    EXPECT_EQ(r.lastPosition, all[k]);
    EXPECT_EQ(r.textLength, search.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&buf[24])), search);
    ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
    ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01FZZZ"), 0);  // another search meanwhile
    EXPECT_TRUE(Host().u.overFlag);
    std::vector<char> text(search.size() + 1 + 8, 'Q');
    if (emptyText)
      text[0] = 0;
    else
      memcpy(text.data(), search.c_str(), search.size() + 1);
    ASSERT_EQ(FhRepositA(&f.fcb, text.data(), buf.data(), size), 0);
    EXPECT_EQ(std::string(text.data()), search);
    EXPECT_EQ(text[search.size() + 1], 'Q') << "no byte beyond the stated length";
    for (size_t i = k + 1; i < all.size(); i++) {
      Host().u.overFlag = 0;
      ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
      ASSERT_FALSE(Host().u.overFlag);
      EXPECT_EQ(f.fcb.targetPos, all[i]);
    }
    EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
    EXPECT_TRUE(Host().u.overFlag);
    // And backward from the saved place.
    ASSERT_EQ(FhRepositA(&f.fcb, text.data(), buf.data(), size), 0);
    for (size_t i = k; i-- > 0;) {
      Host().u.overFlag = 0;
      ASSERT_EQ(FhReadKGP(&f.fcb, nullptr, 0), 0);
      ASSERT_FALSE(Host().u.overFlag);
      EXPECT_EQ(f.fcb.targetPos, all[i]);
    }
    CloseFiles();
  }
};

TEST_F(AamReadReposit, FixedRoundTrip) {
  Layout L;
  std::vector<Rec> recs;
  for (int i = 0; i < 3000; i++) recs.push_back(Rec{i % 7 == 0 ? "SMITH" + std::to_string(i) : "JONES"});
  RoundTrip(L, recs, "01LSMITH", 5, false);
  RoundTrip(L, recs, "01LSMITH", 300, true);  // across a block
}

TEST_F(AamReadReposit, VariableRoundTripInsideOneSlot) {
  Layout L;
  L.variable = true;
  std::vector<Rec> recs;
  for (int i = 0; i < 400; i++) recs.push_back(Rec{i % 3 ? "SMI" : "JONES"});
  RoundTrip(L, recs, "01LSMI", 7, false);
  RoundTrip(L, recs, "01LSMI", 8, true);
}

TEST_F(AamReadReposit, FpositNeedsRoomForTheTextAndItsNul) {
  Layout L;
  std::vector<Rec> recs = Recs({"SMITH", "SMITH"});
  AamFile &f = OpenFiles(L, recs);
  uint16_t fw = kForward;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
  std::vector<uint8_t> buf(64, 0xEE);
  uint32_t size = 24 + 8;  // the text's 8 characters but not its NUL
  errno = 0;
  EXPECT_EQ(FhFpositA(&f.fcb, buf.data(), &size), FH_I29);
  EXPECT_EQ(errno, 21);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(buf[0], 0xEE);
  size = 33;
  EXPECT_EQ(FhFpositA(&f.fcb, buf.data(), &size), 0);
  EXPECT_EQ(FhFpositA(&f.fcb, nullptr, &size), FH_I29);
  EXPECT_EQ(FhFpositA(&f.fcb, buf.data(), nullptr), FH_I29);
}

TEST_F(AamReadReposit, CorruptPositionRecordsAreRefused) {
  Layout L;
  L.variable = true;
  std::vector<Rec> recs;
  for (int i = 0; i < 50; i++) recs.push_back(Rec{"SMI"});
  AamFile &f = OpenFiles(L, recs);
  uint16_t fw = kForward;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMI"), 0);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);  // the second record, in slot 0
  std::vector<uint8_t> good(64);
  uint32_t size = 64;
  ASSERT_EQ(FhFpositA(&f.fcb, good.data(), &size), 0);
  AamPositionRecord r0;
  memcpy(&r0, good.data(), sizeof r0);
  EXPECT_EQ(r0.lastPosition, 4);
  EXPECT_EQ(r0.scanOffset, 5u);

  struct Case {
    const char *what;
    void (*edit)(AamPositionRecord &);
    uint32_t cut;  // bytes taken off the end
    bool emptyText;
    int detail;
  } cases[] = {
      {"short head", nullptr, size - 23, false, 41},
      {"short head, text from it", nullptr, size - 23, true, 41},
      {"text beyond", nullptr, 1, true, 44},
      {"no text", [](AamPositionRecord &r) { r.textLength = 0; }, 0, true, 43},
      {"huge text", [](AamPositionRecord &r) { r.textLength = 0xFFFFFFF0u; }, 0, true, 44},
      {"index", [](AamPositionRecord &r) { r.accIndex = 3; }, 0, false, 45},
      {"index beyond", [](AamPositionRecord &r) { r.accIndex = 999; }, 0, false, 45},
      {"bit", [](AamPositionRecord &r) { r.accBit = 9; }, 0, false, 45},
      {"window", [](AamPositionRecord &r) { r.scanOffset = 3; }, 0, false, 45},
      {"window huge", [](AamPositionRecord &r) { r.scanOffset = 1ull << 40; }, 0, false, 45},
      {"negative", [](AamPositionRecord &r) { r.lastPosition = -7; }, 0, false, 45},
      {"beyond space", [](AamPositionRecord &r) { r.lastPosition = INT64_MAX; }, 0, false, 45},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    AamPositionRecord r = r0;
    if (c.edit) c.edit(r);
    memcpy(bad.data(), &r, sizeof r);
    char text[32] = "01LSMI";
    if (c.emptyText) text[0] = 0;
    errno = 0;
    EXPECT_EQ(FhRepositA(&f.fcb, text, bad.data(), size - c.cut), FH_I29);
    EXPECT_EQ(errno, c.detail);
    // A place that contradicts itself leaves no search behind.
    if (c.detail == 45) {
      EXPECT_EQ(FhReadKG(&f.fcb, nullptr, 0), FH_I40);
    }
  }
  errno = 0;
  EXPECT_EQ(FhRepositA(&f.fcb, nullptr, good.data(), size), FH_I29);
  EXPECT_EQ(errno, 40);
  char cr[8] = "\r";
  EXPECT_EQ(FhRepositA(&f.fcb, cr, good.data(), size), FH_I29);
  EXPECT_EQ(errno, 42);
  // The good record still works, and a fragment as long as its key is
  // exact whatever its letter.
  char text[32] = "01LSMI";
  ASSERT_EQ(FhRepositA(&f.fcb, text, good.data(), size), 0);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_EQ(f.fcb.targetPos, 8);
  char whole[32] = "01?SMI     ";
  EXPECT_EQ(FhRepositA(&f.fcb, whole, good.data(), size), 0);
  char wholeRead[32] = "01?SMI     ";
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, wholeRead), FH_I42);
}

// ---- A damaged index ------------------------------------------------------------

TEST_F(AamRead, MissingAndDamagedBlocks) {
  Layout L;
  std::vector<Rec> recs = Recs({"SMITH", "JONES"});
  WriteFiles(L, recs, data_, index_);
  std::string idx = ReadFile(index_);
  uint16_t fw = kForward, bw = kBackward;
  {
    // Only the header: no block, no match, either way.
    WriteFile(index_, idx.substr(0, kAamHeaderSize));
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    Host().u.overFlag = 0;
    EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
    EXPECT_TRUE(Host().u.overFlag);
    Host().u.overFlag = 0;
    EXPECT_EQ(FhReadA(&f.fcb, &bw, 0, 0, "01LSMITH"), 0);
    EXPECT_TRUE(Host().u.overFlag);
    CloseFiles();
  }
  {
    // A block cut inside its bucket sectors.
    WriteFile(index_, idx.substr(0, kAamHeaderSize + 256 * 40 + 100));
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), FH_I45);
    // Backward starts at the last whole block there is: none.
    Host().u.overFlag = 0;
    EXPECT_EQ(FhReadA(&f.fcb, &bw, 0, 0, "01LSMITH"), 0);
    EXPECT_TRUE(Host().u.overFlag);
    CloseFiles();
  }
  {
    // An existence sector that the file holds only in part.
    WriteFile(index_, idx.substr(0, kAamHeaderSize + 100));
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), FH_I45);
    CloseFiles();
  }
  {
    // Bits of records the data file does not hold: candidates that fail.
    std::string more = idx;
    more[kAamHeaderSize + 100] = char(0xFF);
    for (int b = 1; b < 256; b++) more[kAamHeaderSize + b * 256 + 100] = char(0xFF);
    WriteFile(index_, more);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ(All(f, "01LSMITH", true, recs, L), PositionsOf(recs, {0}));
    EXPECT_EQ(All(f, "01L????", true, recs, L), std::vector<int64_t>{});
    CloseFiles();
  }
}

} // namespace

namespace {

// A shared open: the index-update lock of a search is gone when the verb
// returns, and a read with lock holds the record it found.
TEST_F(AamRead, SharedOpenReleasesTheIndexLockAndLocksTheRecordFound) {
  Layout L;
  std::vector<Rec> recs = Recs({"JONES", "SMITH", "SMITHS"});
  WriteFiles(L, recs, data_, index_);
  AamFile &f = File();
  ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, 0), 0);
  uint16_t fw = kForward;
  EXPECT_EQ(FhReadA(&f.fcb, &fw, 0, 1, "01LSMITH"), FH_A05) << "not in record-lock mode";
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
  EXPECT_EQ(f.fcb.targetPos, 25);
  EXPECT_EQ(f.fcb.optionFlags & kOptOperationLock, 0);
  f.fcb.lockFlags |= kLockRecordMode;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 1, "01LSMITH"), 0);
  EXPECT_FALSE(Host().u.lessFlag);
  EXPECT_NE(CheckFileRecords(&f.fcb, 25), nullptr);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 1), 0);
  EXPECT_EQ(f.fcb.targetPos, 50);
  EXPECT_NE(CheckFileRecords(&f.fcb, 50), nullptr);
  EXPECT_EQ(f.fcb.optionFlags & kOptOperationLock, 0);
  UnLockFileRecords(&f.fcb);
}

} // namespace

namespace {

// The saved record's block has no candidate left when REPOSIT comes: the
// search goes on with the next block's; a place saved after the end
// starts the search again from the front.
TEST_F(AamReadReposit, SavedBlockWithoutCandidatesAndSavedEnd) {
  Layout L;
  std::vector<Rec> recs;
  for (int i = 0; i < 3000; i++) recs.push_back(Rec{i == 5 || i == 2900 ? "SMITH" : "JONES"});
  AamFile &f = OpenFiles(L, recs);
  uint16_t fw = kForward;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
  ASSERT_EQ(f.fcb.targetPos, 5 * 25);
  std::vector<uint8_t> at5(64);
  uint32_t size5 = 64;
  ASSERT_EQ(FhFpositA(&f.fcb, at5.data(), &size5), 0);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  ASSERT_EQ(f.fcb.targetPos, 2900 * 25);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  ASSERT_TRUE(Host().u.overFlag);
  std::vector<uint8_t> atEnd(64);
  uint32_t sizeEnd = 64;
  ASSERT_EQ(FhFpositA(&f.fcb, atEnd.data(), &sizeEnd), 0);
  AamPositionRecord r;
  memcpy(&r, atEnd.data(), sizeof r);
  EXPECT_EQ(r.lastPosition, -1);

  char text[16] = "";
  Host().u.overFlag = 0;
  ASSERT_EQ(FhRepositA(&f.fcb, text, atEnd.data(), sizeEnd), 0);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_FALSE(Host().u.overFlag);
  EXPECT_EQ(f.fcb.targetPos, 5 * 25);

  // Record 5 deleted since: block 0 has no candidate.
  recs[5].live = false;
  WriteFiles(L, recs, data_, index_);
  text[0] = 0;
  ASSERT_EQ(FhRepositA(&f.fcb, text, at5.data(), size5), 0);
  Host().u.overFlag = 0;
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_FALSE(Host().u.overFlag);
  EXPECT_EQ(f.fcb.targetPos, 2900 * 25);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
}

} // namespace

namespace {

// A block whose accumulator empties stops being ANDed: the first flagged
// bucket without the only record's bit ends it.
TEST_F(AamRead, BlockWithoutCandidatesCostsFewSectorReads) {
  Layout L;
  std::vector<Rec> recs = Recs({"JONES"});
  AamFile &f = OpenFiles(L, recs);
  uint16_t fw = kForward;
  const uint32_t before = Host().g.aamSectorReads;
  Host().u.overFlag = 0;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
  EXPECT_TRUE(Host().u.overFlag);
  // Block 0: its existence sector and one bucket; block 1: the end of the
  // index; block 0 again for a backward step: two more.
  EXPECT_LE(Host().g.aamSectorReads - before, 5u);
  EXPECT_GE(Host().g.aamSectorReads - before, 3u);
}

} // namespace
