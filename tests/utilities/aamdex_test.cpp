// aamdex_test.cpp - AAMDEX: the index it builds against the runtime's own
// maintenance and the worked buckets of the hashing, the layout of the
// file, the searches on a built index, the command line's codes and
// texts, the command kept in a header, and what a failed run leaves.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "indexed/aam_format.h"
#include "support/aam_files.h"
#include "support/aam_oracle.h"
#include "support/fault_injection.h"
#include "support/test_host.h"
#include "tests/utilities/utility_fixture.h"
#include "utilities/aam_cmd.h"

namespace {

using fhtest::ReadFile;
using fhtest::WriteFile;

// Runs the index builder in-process on small generated data files and judges it by return code, by
// captured messages and by the bytes of the index read back from disk. The helpers decode an index
// without the library's own reader, so a wrong bit position can't cancel itself out. One fixture
// builds through command lines with bare file names; a second first writes the same records
// through the runtime and then compares the two bitmaps. Environment variables and host switches
// set by a test are process-wide, so they have to be put back before the next run.
class AamdexTest : public UtilityTest {
protected:
  // The builder takes a writable char pointer, so the command is copied into a member string with
  // an explicit NUL instead of passing the const argument. Messages are cleared first, which makes
  // AllMessages() speak of the latest run alone. Commands use bare names while the checks use
  // Path(), so both must lead to the same directory.
  int Aam(const std::string &command) {
    text = command;
    text.push_back(0);
    host->infoMessages.clear();
    return FhAamIndex(0, nullptr, text.data(), nullptr, nullptr);
  }
  // The buckets whose bit of record r is set in the built index.
  std::set<int> Buckets(const std::string &index, uint64_t r) {
    // After the header come blocks of 256 sectors of 256 bytes, each block covering 2048 records.
    // Record 4999 is in block 4999 >> 11 = 2, at byte (4999 >> 3) & 255 = 112 of a sector, bit
    // 4999 & 7 = 7, counted from the low end. Sector 0 holds the existence bits, so the bucket
    // loop starts at 1. A position past the end of the file counts as an unset bit.
    std::string b = ReadFile(Path(index));
    std::set<int> out;
    size_t block = kAamHeaderSize + (r >> 11) * kAamBlockSize;
    size_t byte = (r >> 3) & 255;
    uint8_t mask = static_cast<uint8_t>(1u << (r & 7));
    for (int s = 1; s < 256; s++) {
      size_t at = block + static_cast<size_t>(s) * 256 + byte;
      if (at < b.size() && (static_cast<uint8_t>(b[at]) & mask)) out.insert(s);
    }
    return out;
  }
  using UtilityTest::Exists;
  // Reads the record's bit in sector 0, which tells whether the slot holds a record at all, even
  // one whose keys are blank and set no bucket. The using declaration above is needed because this
  // overload would otherwise hide the inherited test for a file by name.
  bool Exists(uint64_t r, const std::string &index) {
    std::string b = ReadFile(Path(index));
    size_t at = kAamHeaderSize + (r >> 11) * kAamBlockSize + ((r >> 3) & 255);
    return at < b.size() && (static_cast<uint8_t>(b[at]) & (1u << (r & 7)));
  }
  // Zeroes the struct before copying, so an index shorter than a header yields zero fields instead
  // of reading past the string.
  AamHeader Header(const std::string &index) {
    AamHeader h;
    std::string b = ReadFile(Path(index));
    memset(&h, 0, sizeof h);
    memcpy(&h, b.data(), std::min(b.size(), sizeof h));
    return h;
  }
};

// ---- The worked buckets ---------------------------------------------------

TEST_F(AamdexTest, WorkedBucketsReadFromTheBuiltBitmaps) {
  // A three-letter key gives five buckets, a five-letter key seven and a single letter two. Under
  // the second key each number is three higher than under the first: 14 becomes 17 and 125 becomes
  // 128. An excluded first key still takes up its number, so x1-3,4-6 gives the same set as
  // 1-3,4-6. An all-blank key sets no bucket, yet the record must still exist.
  struct Case {
    const char *record;
    const char *options;
    std::set<int> buckets;
  } cases[] = {
      {"ABC", "1-3", {14, 125, 212, 23, 53}},
      {"abc", "u,1-3", {14, 125, 212, 23, 53}},
      {"   ABC", "1-3,4-6", {17, 128, 215, 26, 56}},
      {"   ABC", "x1-3,4-6", {17, 128, 215, 26, 56}},
      {"SMITH", "1-5", {32, 60, 80, 219, 173, 11, 111}},
      {"A", "1", {14, 79}},
      {"     ", "1-5", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.record) + " -" + c.options);
    // The record is written twice so that bits 0 and 1 of the same byte are both checked, and
    // record 2 shows that nothing is set beyond the data.
    WriteFile(Path("w.txt"), std::string(c.record) + "\n" + c.record + "\n");
    ASSERT_EQ(Aam(std::string("w.txt,w.aam -") + c.options), 0) << AllMessages();
    EXPECT_EQ(Buckets("w.aam", 0), c.buckets);
    EXPECT_EQ(Buckets("w.aam", 1), c.buckets);
    EXPECT_TRUE(Exists(0, "w.aam") && Exists(1, "w.aam"));
    EXPECT_FALSE(Exists(2, "w.aam"));
  }
}

// ---- Against the runtime's own maintenance ---------------------------------

struct Layout {
  const char *name;
  uint16_t recordLength;
  uint8_t fileFlags;
  uint8_t eorType;
  bool upper;
  bool upperTable;
  std::vector<std::pair<int16_t, uint16_t>> keys;
  uint16_t selectColumn;
  uint8_t selectLength;
  char selectOperator;
  std::string selectValue;
  const char *options; // the builder's options, keys following
  std::vector<std::string> records;
};

// Makes one to four words and a number, at most 33 characters. Fixed records are padded with
// blanks to 40; ragged ones are cut at a random length from 1 to 40 and not padded, so a key range
// may lie partly or wholly beyond the record. TABs stand in for about a third of the separators
// when asked for. The generator is passed by reference, so each call's data depends on the draws
// made before it.
std::vector<std::string> Names(int n, std::mt19937 &rng, bool tabs, bool ragged) {
  static const char *const kWords[] = {"SMITH", "Jones", "abc", "MILLER", "o'neil", "Zz9",
                                       "wright", "ABCDEF", "x", "Brown"};
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string r;
    int words = 1 + static_cast<int>(rng() % 4);
    for (int w = 0; w < words; w++) {
      if (w) r.push_back(tabs && rng() % 3 == 0 ? '\t' : ' ');
      r.append(kWords[rng() % 10]);
    }
    r.push_back(' ');
    r.append(std::to_string(rng() % 100000));
    size_t len = ragged ? 1 + rng() % 40 : 40;
    r.resize(std::min(r.size(), len), ' ');
    if (!ragged) r.resize(40, ' ');
    out.push_back(r);
  }
  return out;
}

class AamdexRuntime : public fhtest::AamFilesTest {
protected:
  int Aam(const std::string &command) {
    text_ = command;
    text_.push_back(0);
    return FhAamIndex(0, nullptr, text_.data(), nullptr, nullptr);
  }
  // An ASSERT leaves the test body at once, so the reset belongs here: the host's pointer may
  // still refer to a table on that test's stack, and the environment variable to a file of that
  // test.
  void TearDown() override {
    fhtest::Host().g.aamUpperTable = nullptr;
    unsetenv("PLB_AAMUPPER");
    fhtest::AamFilesTest::TearDown();
    FhCmdCleanup();
  }
  std::string text_;
};

TEST_F(AamdexRuntime, BitmapsEqualThoseOfARuntimeWriteOfEveryRecord) {
  // The fixed seed makes the records repeatable. The rows below draw from it from top to bottom,
  // so adding, removing or resizing a row changes the data of the rows after it.
  std::mt19937 rng(16);
  uint8_t table[256];
  for (int i = 0; i < 256; i++) table[i] = static_cast<uint8_t>(toupper(i));
  table['0'] = 'O'; // a table of the host's own, unlike the default
  std::vector<Layout> layouts = {
      {"fixed", 40, FH_FILE_FIXED, 2, false, false, {{0, 10}, {10, 20}, {30, 10}}, 0, 0, '=', "",
       "1-10,11-30,31-40", Names(3000, rng, false, false)},
      {"fixed CR LF", 40, FH_FILE_FIXED, 1, false, false, {{0, 40}}, 0, 0, '=', "", "1-40",
       Names(500, rng, false, false)},
      {"variable", 40, 0, 2, false, false, {{0, 8}, {12, 20}}, 0, 0, '=', "", "v,1-8,13-32",
       Names(2500, rng, false, true)},
      {"variable with TABs", 40, 0, 2, false, false, {{0, 12}, {9, 25}}, 0, 0, '=', "",
       "s,1-12,10-34", Names(800, rng, true, true)},
      {"upper, default table", 40, FH_FILE_FIXED, 2, true, false, {{0, 40}}, 0, 0, '=', "",
       "u,1-40", Names(700, rng, false, false)},
      {"upper, own table", 40, FH_FILE_FIXED, 2, true, true, {{0, 40}}, 0, 0, '=', "", "u,1-40",
       Names(700, rng, false, false)},
      {"excluded keys", 40, FH_FILE_FIXED, 2, false, false,
       {{0, 5}, {static_cast<int16_t>(5 | 0x8000), 5}, {10, 30}}, 0, 0, '=', "", "1-5,x6-10,11-40",
       Names(600, rng, false, false)},
      {"select", 40, FH_FILE_FIXED, 2, false, false, {{0, 40}}, 0, 1, '#', "S", "p1#'S',1-40",
       Names(900, rng, false, false)},
      {"short records", 40, 0, 2, false, false, {{0, 3}, {20, 10}, {35, 5}}, 0, 0, '=', "",
       "v,1-3,21-30,36-40", Names(900, rng, false, true)},
  };
  for (Layout &L : layouts) {
    SCOPED_TRACE(L.name);
    CloseFiles();
    fhtest::AamFile &f = File();
    fhtest::AamShape shape;
    shape.recordLength = L.recordLength;
    shape.fileFlags = L.fileFlags;
    shape.eorType = L.eorType;
    shape.upperKeys = L.upper;
    shape.keys = L.keys;
    shape.selectColumn = L.selectColumn;
    shape.selectLength = L.selectLength;
    shape.selectOperator = static_cast<uint8_t>(L.selectOperator);
    shape.selectValue = L.selectValue;
    // The runtime gets its upper table through this pointer, the builder through the file named by
    // PLB_AAMUPPER. The pointer is cleared once the reference is closed, so the builder can match
    // only by loading the table itself.
    fhtest::Host().g.aamUpperTable = L.upperTable ? table : nullptr;
    ASSERT_EQ(fhtest::PrepAam(f, shape, Path("ref.txt"), Path("ref.aam"), FH_OPEN_EXCLUSIVE), 0);
    for (const std::string &r : L.records) ASSERT_EQ(fhtest::WriteAam(f, r), 0);
    // Closing comes before the copy and the comparison, since both read the data and the index
    // from disk.
    ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
    fhtest::Host().g.aamUpperTable = nullptr;
    if (L.upperTable) {
      WriteFile(Path("upper.tbl"), std::string(reinterpret_cast<char *>(table), 256));
      setenv("PLB_AAMUPPER", Path("upper.tbl").c_str(), 1);
    } else {
      unsetenv("PLB_AAMUPPER");
    }
    // The builder indexes a copy, which leaves the reference pair untouched. Because the data name
    // in the header then differs, the files are compared whole only from the first block on, and
    // header fields one by one.
    WriteFile(Path("b.txt"), ReadFile(Path("ref.txt")));
    ASSERT_EQ(Aam(Path("b.txt") + "," + Path("b.aam") + ",L" + std::to_string(L.recordLength) +
                  " -" + L.options),
              0);
    std::string ref = ReadFile(Path("ref.aam")), built = ReadFile(Path("b.aam"));
    // Without this a reference that has no blocks would make the bitmap comparison pass with
    // nothing compared.
    ASSERT_GT(ref.size(), kAamHeaderSize);
    ASSERT_EQ(built.size(), ref.size());
    EXPECT_TRUE(built.compare(kAamHeaderSize, std::string::npos, ref, kAamHeaderSize,
                              std::string::npos) == 0)
        << "the bitmap blocks differ";
    AamHeader h;
    memcpy(&h, built.data(), sizeof h);
    EXPECT_EQ(memcmp(h.signature, "KAAM", 4), 0);
    EXPECT_EQ(h.recordLength, L.recordLength);
    // The top two bits of flags hold the end of record: type 2, LF, gives 0x80 and type 1, CR LF,
    // gives 0x40.
    EXPECT_EQ(h.flags & 0xC0, L.eorType << 6);
    // The 384 bytes are 96 two-byte starts followed by 96 two-byte lengths, so the exclusion bits
    // and the unused entries are compared too.
    EXPECT_EQ(memcmp(h.keyStart, ref.data() + kAamHdrKeyStarts, 384), 0) << "the key table";
    EXPECT_EQ(std::string(h.dataName), Path("b.txt"));
  }
}

// Without b a TAB counts its columns; with b it is one unhashable byte.
TEST_F(AamdexTest, OptionBKeepsTabsAsOneColumn) {
  WriteFile(Path("t.txt"), "AB\tCDE\n");
  // Columns 1-4 are A, B, TAB, C: the TAB breaks every group but C's end.
  ASSERT_EQ(Aam("t.txt,t1.aam -b,v,1-4"), 0);
  EXPECT_EQ(Buckets("t1.aam", 0), (std::set<int>{14, 125, 23}));
  // Expanded, columns 1-4 are A, B and two blanks.
  ASSERT_EQ(Aam("t.txt,t2.aam -s,1-4"), 0);
  EXPECT_EQ(Buckets("t2.aam", 0), (std::set<int>{14, 125}));
  // A TAB without s: the data is not what the options say.
  EXPECT_EQ(Aam("t.txt,t3.aam -v,1-4"), -152);
  EXPECT_FALSE(Exists("t3.aam"));
}

// ---- Layout of the file -------------------------------------------------------

TEST_F(AamdexTest, FiveThousandRecordsMakeThreeBlocks) {
  std::string data;
  for (int i = 0; i < 5000; i++) {
    char r[32];
    snprintf(r, sizeof r, "NAME%06d\n", i);
    data += r;
  }
  WriteFile(Path("d.txt"), data);
  // No output name is given, so the index takes the data file's name with the extension AAM.
  // Records 0 to 4999 need blocks 0, 1 and 2, and the last is written at full size although it is
  // partly used.
  ASSERT_EQ(Aam("d.txt -1-10"), 0) << AllMessages();
  std::string b = ReadFile(Path("d.AAM"));
  ASSERT_EQ(b.size(), 768u + 3 * 65536u);
  // The third block's existence sector: records 4096 to 4999, 113 bytes.
  std::string third = b.substr(768 + 2 * 65536, 256);
  EXPECT_EQ(third, std::string(113, '\xFF') + std::string(143, '\0'));
  EXPECT_NE(AllMessages().find("5000 records, 0 deleted entries\n"), std::string::npos);
  AamHeader h = Header("d.AAM");
  EXPECT_EQ(h.recordLength, 10);
  EXPECT_EQ(h.orderWord, 0xFB04);
  EXPECT_EQ(h.flags, 0x80);
}

TEST_F(AamdexTest, DeletedRecordsGetAZeroBlock) {
  std::string data;
  for (int i = 0; i < 4100; i++) {
    if (i >= 2048 && i < 4096) {
      // A deleted record is a slot of NULs that includes the place of the end of record: 9 bytes
      // and the LF make 10. Slots 2048 to 4095 are exactly the second block, which must still be
      // written as zeros so that record 4096 falls in the third. The counts are 4100 - 2048 = 2052
      // records and 2048 deleted.
      data += std::string(10, '\0');
      continue;
    }
    char r[32];
    snprintf(r, sizeof r, "REC%06d\n", i);
    data += r;
  }
  WriteFile(Path("d.txt"), data);
  ASSERT_EQ(Aam("d.txt,d.aam -1-9"), 0) << AllMessages();
  std::string b = ReadFile(Path("d.aam"));
  ASSERT_EQ(b.size(), 768u + 3 * 65536u);
  EXPECT_EQ(b.substr(768 + 65536, 65536), std::string(65536, '\0'));
  EXPECT_NE(AllMessages().find("2052 records, 2048 deleted entries\n"), std::string::npos)
      << AllMessages();
  EXPECT_TRUE(Exists(4096, "d.aam"));
  EXPECT_FALSE(Exists(4095, "d.aam"));
}

TEST_F(AamdexTest, CrLfAcrossTheInputBoundaryAndAFinalCtrlZ) {
  // 655 records of 100 bytes, then one whose CR is the buffer's last byte.
  std::string data;
  for (int i = 0; i < 655; i++) data += std::string(98, 'A' + i % 26) + "\r\n";
  data += std::string(35, 'Q') + "\r\n"; // CR at 65535, LF at 65536
  data += "AFTER\r\n";
  ASSERT_EQ(data.find("\r\n", 65500), 65535u);
  WriteFile(Path("c.txt"), data + "\x1A");
  // With L98 and CR LF a slot is 100 bytes. The Qs begin at 65500 and AFTER at 65537, and both
  // divided by 100 give 655, so two records share one bit position. The count is still 657, since
  // it counts records and not slots.
  ASSERT_EQ(Aam("c.txt,c.aam,L98 -v,1-5"), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("657 records"), std::string::npos) << AllMessages();
  AamHeader h = Header("c.aam");
  EXPECT_EQ(h.flags & 0xC0, 0x40) << "CR LF";
  // The record behind the boundary is whole: AFTER, not a stray LF.  It
  // shares slot 655 with the record of Qs.
  WriteFile(Path("a.txt"), "AFTER\n");
  ASSERT_EQ(Aam("a.txt,a.aam -1-5"), 0);
  WriteFile(Path("q.txt"), "QQQQQ\n");
  ASSERT_EQ(Aam("q.txt,q.aam -1-5"), 0);
  // A shared slot must carry the buckets of both records, so the expected set is the union of two
  // one-record indexes built with the same key.
  std::set<int> both = Buckets("a.aam", 0), q = Buckets("q.aam", 0);
  both.insert(q.begin(), q.end());
  EXPECT_EQ(Buckets("c.aam", 655), both);
  // The Ctrl-Z is no record, and is no part of one.
  WriteFile(Path("z.txt"), "AAA\nBBB\n\x1A");
  ASSERT_EQ(Aam("z.txt,z.aam -1-3"), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("2 records"), std::string::npos);
  EXPECT_FALSE(Exists(2, "z.aam"));
}

TEST_F(AamdexTest, EmptyDataFileNeedsARecordLength) {
  WriteFile(Path("e.txt"), "");
  // Without data there is nothing to measure a record length from, so L80 supplies it and the
  // index is a bare header of 768 bytes. The same command without L ends in -151 and leaves no
  // index.
  ASSERT_EQ(Aam("e.txt,e.aam,L80 -1-10"), 0) << AllMessages();
  EXPECT_EQ(ReadFile(Path("e.aam")).size(), 768u);
  EXPECT_EQ(Header("e.aam").recordLength, 80);
  EXPECT_EQ(Aam("e.txt,f.aam -1-10"), -151);
  EXPECT_NE(AllMessages().find("\aNull file must have record length on command line\n"),
            std::string::npos);
  EXPECT_FALSE(Exists("f.aam"));
  // A missing data file is created empty (and removed again on failure).
  EXPECT_EQ(Aam("new.txt,g.aam -1-10"), -151);
  EXPECT_FALSE(Exists("new.txt"));
  EXPECT_FALSE(Exists("g.aam"));
}

// ---- Searches on a built index ------------------------------------------------

TEST_F(AamdexTest, SearchesFindWhatABruteForceSearchFinds) {
  std::mt19937 rng(7);
  std::vector<std::string> recs = Names(1500, rng, false, false);
  std::string data;
  for (std::string &r : recs) data += r + "\n";
  WriteFile(Path("s.txt"), data);
  ASSERT_EQ(Aam("s.txt,s.aam -1-20,21-40"), 0) << AllMessages();
  std::vector<fhtest::AamOracleKey> keys = {{0, 20}, {20, 20}};
  const char *searches[] = {"01FMIT", "01LSmi", "02F123", "01Fwri\r02F3", "01FABCD", "02Lo'n",
                            "01Fzz9", "01XSMITH"};
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  // The FCB points into this vector, so it has to outlive the open file.
  std::vector<uint8_t> block(FH_AAMBLOCK_SIZE, 0);
  fcb.kindBlock = block.data();
  fcb.recordLength = 40;
  fcb.fileFlags = FH_FILE_FIXED;
  ASSERT_EQ(FhOpenA(&fcb, Path("s.aam").c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
  for (const char *s : searches) {
    SCOPED_TRACE(s);
    std::vector<fhtest::AamOracleFrag> frags = fhtest::AamOracleParse(s, keys);
    std::vector<int64_t> want, got;
    // Each line is 40 bytes and an LF, so record i starts at i * 41. The wanted list is in file
    // order, and the equality below therefore also demands ascending positions without repeats.
    for (size_t i = 0; i < recs.size(); i++)
      if (fhtest::AamOracleMatch(recs[i], frags, keys, '?')) want.push_back(int64_t(i) * 41);
    uint16_t forward = 2;
    // The previous search ends with this flag set, and left so it would stop the next loop before
    // its first hit.
    host->u.overFlag = 0;
    int rc = FhReadA(&fcb, &forward, 0, 0, s);
    // FhReadA delivers the first hit and FhReadKG each further one. Running out of hits raises
    // overFlag and leaves rc at 0, so the loop tests both. The size test ends a search that keeps
    // returning records.
    while (rc == 0 && !host->u.overFlag && got.size() <= recs.size()) {
      got.push_back(fcb.targetPos);
      rc = FhReadKG(&fcb, nullptr, 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, want);
  }
  FhCloseA(&fcb, 0);
}

// ---- The command line ----------------------------------------------------------

TEST_F(AamdexTest, CommandLineCodesAndTexts) {
  WriteFile(Path("d.txt"), "ABCDEFGHIJ\n");
  // The header's key table has 96 entries, so 96 keys is the largest list that passes and 97 gives
  // -148.
  std::string keys96, keys97;
  for (int i = 1; i <= 96; i++) {
    if (i > 1) keys96.push_back(',');
    keys96.append(std::to_string(i));
  }
  keys97 = keys96 + ",97";
  // A null text means that just the code is checked. Several rows sit one step past a limit whose
  // passing side follows the loop: record length 32767 against 32766, a select value of nine
  // characters against eight, 97 keys against 96.
  struct Case {
    std::string command;
    int code;
    const char *text;
  } cases[] = {
      {"-? d.txt", -12, nullptr},
      {"d.txt,d.aam -1,?", -12, nullptr},
      {"d.txt", -104, "The command line is incomplete.  Use -? option."},
      {"d.txt -", -104, "The command line is incomplete.  Use -? option."},
      {"d.txt,d.aam", -104, "The command line is incomplete.  Use -? option."},
      {"d.txt,d.aam,L0 -1-3", -108, "Invalid record length specification."},
      {"d.txt,d.aam,L32767 -1-3", -108, "Invalid record length specification."},
      {"d.txt,d.aam,X12 -1-3", -108, "Invalid record length specification."},
      {"d.txt,d.aam -1-32767", -111, "A key specification is too large."},
      {"d.txt,d.aam -1-99999999999999", -111, "A key specification is too large."},
      {"d.txt,d.aam -5-3", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam --3", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -1-2-3", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -1x", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -x,1", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -p5='ABCDEFGHI',1", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -p5=AB,1", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -p0='A',1", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -d,1", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -1,k", -112, "Invalid key specification syntax."},
      {"d.txt,d.aam -o=3,1", -159, "Invalid 'O' option value!"},
      {"d.aam -i,1", -147, "The input line is too long."},
      {"d.aam -r 1", -147, "The input line is too long."},
      {"d.txt,d.aam -" + keys97, -148, "Too many keys have been selected."},
      {"d.txt,d.aam -1 -" + std::string(2100, '1'), -144, "Command buffer overflow !!"},
      {std::string(260, 'n') + ".txt -1", -107, "One of the filenames is too long."},
      {"d.txt,d.txt -1", -126, "The Output file name can not be same as Input name."},
      {"missing.txt,m.aam -q,1", -120, "Can't open source file missing.txt"},
      {"d.txt,nodir/x.aam -1", -106, "Can't create output file nodir/x.aam"},
      {"abcdefghijklmnop.txt:longvol,x.aam -q,1", -123,
       "Full Path+Filename+Extension size limited to 255 characters without 'z' option!"},
      {"-i", -155, "Invalid parameter for -i option!\n"},
      {"-d -i -x d.txt -1", -155, "Invalid parameter for -i option!\n"},
      {"nothere.aam -i", -140, "Couldn't open .aam file nothere.aam"},
      {"d.txt -i", -141, "Not a valid .aam file d.txt"},
  };
  // A volume whose directory makes the data file's path too long.
  setenv("PLBVOL_LONGVOL", ("/" + std::string(240, 'v')).c_str(), 1);
  for (const Case &c : cases) {
    // The trace is cut at 80 characters because one command holds 2100 digits.
    SCOPED_TRACE(c.command.substr(0, 80));
    EXPECT_EQ(Aam(c.command), c.code) << AllMessages();
    if (c.text) {
      EXPECT_NE(AllMessages().find(c.text), std::string::npos) << AllMessages();
    }
  }
  unsetenv("PLBVOL_LONGVOL");
  // The edges that pass.
  EXPECT_EQ(Aam("d.txt,k96.aam -" + keys96), 0) << AllMessages();
  EXPECT_EQ(Aam("d.txt,l.aam,L32766 -v,1-10"), 0) << AllMessages();
  EXPECT_EQ(Aam("d.txt,p.aam -p5='ABCDEFGH',1"), 0) << AllMessages();
  EXPECT_EQ(Aam("d.txt,q.aam -d=*,o=1,1-3,x4-5,6"), 0) << AllMessages();
  // Keys are stored as a start counted from 0 and a length: 1-3 becomes 0 and 3, x4-5 becomes 3
  // with the top bit set, 0x8003, and 2, and 6 becomes 5 and 1. A length of 0 ends the list.
  AamHeader h = Header("q.aam");
  EXPECT_EQ(h.matchChar, '*');
  EXPECT_EQ(h.osType, 1);
  EXPECT_EQ(h.keyStart[0], 0);
  EXPECT_EQ(h.keyLength[0], 3);
  EXPECT_EQ(static_cast<uint16_t>(h.keyStart[1]), 0x8003);
  EXPECT_EQ(h.keyLength[1], 2);
  EXPECT_EQ(h.keyStart[2], 5);
  EXPECT_EQ(h.keyLength[2], 1);
  EXPECT_EQ(h.keyLength[3], 0);
}

TEST_F(AamdexTest, UpperTranslationFileErrors) {
  WriteFile(Path("d.txt"), "abc\n");
  setenv("PLB_AAMUPPER", Path("none.tbl").c_str(), 1);
  EXPECT_EQ(Aam("d.txt,d.aam -u,1-3"), -145);
  EXPECT_NE(AllMessages().find("Unable to open AAM Uppercase Translation File!"), std::string::npos);
  EXPECT_NE(AllMessages().find("AAM Uppercase translation: file = '"), std::string::npos);
  // The translation file must hold exactly 256 bytes. One of 255 here and one of 257 further down
  // are both refused with -146, while a file that can't be opened gives -145.
  WriteFile(Path("short.tbl"), std::string(255, 'A'));
  setenv("PLB_AAMUPPER", Path("short.tbl").c_str(), 1);
  EXPECT_EQ(Aam("d.txt,d.aam -u,1-3"), -146);
  EXPECT_NE(AllMessages().find("AAM Uppercase Translation File error!"), std::string::npos);
  // A table is used with u only.
  std::string table;
  for (int i = 0; i < 256; i++) table.push_back(static_cast<char>(i == 'a' ? 'B' : toupper(i)));
  WriteFile(Path("upper.tbl"), table);
  setenv("PLB_AAMUPPER", Path("upper.tbl").c_str(), 1);
  WriteFile(Path("abc.txt"), "abc\nBbc\n");
  // Without u the two records keep different buckets although the variable names a valid table.
  // With u the table turns a into B, and both then read BBC.
  ASSERT_EQ(Aam("abc.txt,t1.aam -1-3"), 0);
  EXPECT_NE(Buckets("t1.aam", 0), Buckets("t1.aam", 1));
  ASSERT_EQ(Aam("abc.txt,t2.aam -u,1-3"), 0);
  EXPECT_NE(AllMessages().find("AAM Uppercase translation: file = '" + Path("upper.tbl") + "'\n"),
            std::string::npos);
  EXPECT_EQ(Buckets("t2.aam", 0), Buckets("t2.aam", 1)) << "abc reads as BBC, like Bbc";
  unsetenv("PLB_AAMUPPER");
  ASSERT_EQ(Aam("abc.txt,t3.aam -u,1-3"), 0);
  EXPECT_NE(AllMessages().find("AAM Uppercase translation: DEFAULT\n"), std::string::npos);
  EXPECT_EQ(Buckets("t3.aam", 0), (std::set<int>{14, 125, 212, 23, 53}));
  setenv("PLB_AAMUPPER", Path("upper.tbl").c_str(), 1);
  WriteFile(Path("long.tbl"), std::string(257, 'A'));
  setenv("PLB_AAMUPPER", Path("long.tbl").c_str(), 1);
  EXPECT_EQ(Aam("d.txt,d.aam -u,1-3"), -146);
  unsetenv("PLB_AAMUPPER");
  EXPECT_FALSE(Exists("d.aam"));
}

// ---- The command kept in the header ---------------------------------------------

TEST_F(AamdexTest, ShowAndRebuildFromTheStoredCommand) {
  std::string data;
  for (int i = 0; i < 300; i++) data += (i % 3 ? "AXc" : "ABc") + std::to_string(1000 + i) + "\n";
  WriteFile(Path("d.txt"), data);
  // The options are given out of order on purpose. The header stores values, not the text, so -i
  // lists the options in its own order, adds the measured length L7, and keeps the order of the
  // keys alone, since a key's number is its place in the list.
  ASSERT_EQ(Aam("d.txt,d.aam -o=1,u,p3#'X',x4-6,1-3,2,d=*,n,q,y"), 0) << AllMessages();
  std::string built = ReadFile(Path("d.aam"));
  ASSERT_EQ(Aam("d.aam -i"), 0);
  EXPECT_NE(AllMessages().find("\nAAMDEX d.txt d.aam L7 -D=*,n,q,y,u,o=1,p3#'X',x4-6,1-3,2\n"),
            std::string::npos)
      << AllMessages();
  EXPECT_EQ(ReadFile(Path("d.aam")), built) << "-i changes nothing";
  // The mode is set to 0640 so that the check below can tell a kept mode from one given to a newly
  // made file.
  chmod(Path("d.aam").c_str(), 0640);
  ASSERT_EQ(Aam("d.aam -r"), 0) << AllMessages();
  EXPECT_EQ(ReadFile(Path("d.aam")), built) << "-r builds the same index";
  struct stat st;
  ASSERT_EQ(stat(Path("d.aam").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced index keeps its bits";
  char out[200];
  EXPECT_EQ(FhAamCmdGetFileCommandLine(built.data(), out, sizeof out), 0);
  EXPECT_STREQ(out, "L7 -D=*,n,q,y,u,o=1,p3#'X',x4-6,1-3,2");
  // When the buffer is too small it receives an error text instead of part of the command, cut to
  // fit: nine characters and the NUL in ten bytes.
  EXPECT_EQ(FhAamCmdGetFileCommandLine(built.data(), out, 10), -2);
  EXPECT_STREQ(out, "Error: Co");
  // The text has 37 characters, so 38 bytes with the NUL is the smallest size that works and 37
  // must fail.
  char exact[38];
  EXPECT_EQ(FhAamCmdGetFileCommandLine(built.data(), exact, sizeof exact), 0);
  EXPECT_EQ(FhAamCmdGetFileCommandLine(built.data(), exact, sizeof exact - 1), -2);
}

TEST_F(AamdexTest, ManyKeysShowOnContinuedLines) {
  WriteFile(Path("d.txt"), std::string(40, 'A') + "\n");
  std::string keys;
  for (int i = 1; i <= 12; i++) {
    if (i > 1) keys.push_back(',');
    keys.append(std::to_string(i));
  }
  ASSERT_EQ(Aam("d.txt,d.aam -" + keys), 0);
  ASSERT_EQ(Aam("d.aam -i"), 0);
  // A long key list is broken by a colon at the end of a line: three keys beside the names, eight
  // on the next line and the twelfth on the last. The rebuild then shows that all twelve come back
  // from the header.
  EXPECT_NE(AllMessages().find("\nAAMDEX d.txt d.aam L40 -1,2,3:\n4,5,6,7,8,9,10,11:\n12\n"),
            std::string::npos)
      << AllMessages();
  std::string before = ReadFile(Path("d.aam"));
  ASSERT_EQ(Aam("d.aam -r"), 0);
  EXPECT_EQ(ReadFile(Path("d.aam")), before);
}

// A '87 header written from its table converts and rebuilds as a KAAM index.
TEST_F(AamdexTest, An87IndexConvertsOnRebuild) {
  WriteFile(Path("old.txt"), "SMITH JOHN\nJONES MARY\n");
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    std::string h(512, '\0');
    // Writes a 16-bit field low byte first, or high byte first when swapped, so that one set of
    // values serves both byte orders.
    auto put16 = [&](size_t at, uint16_t v) {
      h[at] = static_cast<char>(swapped ? v >> 8 : v & 255);
      h[at + 1] = static_cast<char>(swapped ? v & 255 : v >> 8);
    };
    h[0] = 7;
    memcpy(&h[1], "old.txt", 7);
    h[48] = '?';
    h[49] = static_cast<char>(0x80 | 0x01); // LF, upper
    // Record length 10 is followed by two keys, with starts from 64 on and lengths from 256 on: 0
    // and 5 give 1-5, 6 and 4 give 7-10.
    put16(50, 10);
    put16(64, 0);
    put16(256, 5);
    put16(66, 6);
    put16(258, 4);
    // These two bytes are the word 0xFC03 in the byte order of the other fields. They go in after
    // the starts and before the first length, at 254 and 255.
    h[254] = swapped ? '\xFC' : '\x03';
    h[255] = swapped ? '\x03' : '\xFC';
    // The old bitmaps are all zero, so the buckets compared below can only come from reading the
    // data again. The second pass writes an old header over the index that the first pass
    // converted.
    WriteFile(Path("old.aam"), h + std::string(256 * 256, '\0'));
    ASSERT_EQ(Aam("old.aam -r"), 0) << AllMessages();
    EXPECT_NE(AllMessages().find("\nConverting from 8.x to 9.x format\n"), std::string::npos);
    EXPECT_NE(AllMessages().find("old.txt old.aam L10 -u,1-5,7-10"), std::string::npos)
        << AllMessages();
    std::string b = ReadFile(Path("old.aam"));
    ASSERT_EQ(b.size(), 768u + 65536u);
    EXPECT_EQ(b.substr(0, 4), "KAAM");
    WriteFile(Path("new.txt"), "SMITH JOHN\nJONES MARY\n");
    ASSERT_EQ(Aam("new.txt,new.aam -u,1-5,7-10"), 0);
    EXPECT_EQ(ReadFile(Path("new.aam")).substr(768), b.substr(768));
  }
  // FD 02 at 254, which OPEN takes, is refused here.
  std::string h(512, '\0');
  h[254] = '\xFD';
  h[255] = '\x02';
  WriteFile(Path("fd.aam"), h);
  EXPECT_EQ(Aam("fd.aam -i"), -142);
  EXPECT_NE(AllMessages().find("Invalid version of file: fd.aam"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("fd.aam")), h);
}

// Fields of a stored header are bounded before they are used.
TEST_F(AamdexTest, HeaderFieldsOutOfBoundsAreRefused) {
  WriteFile(Path("d.txt"), "ABCDEF\n");
  ASSERT_EQ(Aam("d.txt,d.aam -1-3"), 0);
  std::string good = ReadFile(Path("d.aam"));
  // Each row spoils one field of a good header: a name without a NUL in its 352 bytes, a select
  // length of 9 where 8 is the most, and a key start and a key length of 0x7FFF. The rebuild must
  // stop before it writes, so the file has to stay as it was.
  struct Bad {
    size_t at;
    std::string bytes;
  } bads[] = {
      {kAamHdrName, std::string(352, 'n')},
      {kAamHdrSelectLength, "\x09"},
      {kAamHdrKeyStarts, std::string("\xFF\x7F", 2)},
      {kAamHdrKeyLengths, std::string("\xFF\x7F", 2)},
  };
  for (const Bad &b : bads) {
    std::string img = good;
    img.replace(b.at, b.bytes.size(), b.bytes);
    WriteFile(Path("bad.aam"), img);
    EXPECT_EQ(Aam("bad.aam -r"), -141) << b.at;
    EXPECT_EQ(ReadFile(Path("bad.aam")), img);
  }
  std::string noKeys = good;
  // The 192 bytes are the 96 key lengths. With the first one zero the list ends at once, which is
  // reported as -143 and not as a damaged header.
  memset(&noKeys[kAamHdrKeyLengths], 0, 192);
  WriteFile(Path("nokeys.aam"), noKeys);
  EXPECT_EQ(Aam("nokeys.aam -i"), -143);
  EXPECT_NE(AllMessages().find("No keys defined. Invalid .AAM file"), std::string::npos);
  EXPECT_TRUE(Exists("nokeys.aam"));
}

// A run of NULs before the slot is known counts once; a record past the
// limit fails; a failed read of the data is a failure, not the end of it.
TEST_F(AamdexTest, DeletedRunsLongRecordsAndReadFailures) {
  // The last record needs no end of record.
  WriteFile(Path("last.txt"), "ABC\nABC");
  ASSERT_EQ(Aam("last.txt,last.aam -1-3"), 0) << AllMessages();
  EXPECT_EQ(Buckets("last.aam", 1), (std::set<int>{14, 125, 212, 23, 53}));
  WriteFile(Path("n.txt"), std::string(3, '\0') + "ABC\nDEF\n");
  ASSERT_EQ(Aam("n.txt,n.aam -v,1-3"), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("2 records, 1 deleted entries\n"), std::string::npos) << AllMessages();
  WriteFile(Path("long.txt"), "AB\n" + std::string(40000, 'x') + "\n");
  EXPECT_EQ(Aam("long.txt,long.aam -v,1-3"), -149);
  EXPECT_NE(AllMessages().find("\nA record longer than 32765 bytes was found.\n"), std::string::npos);
  EXPECT_FALSE(Exists("long.aam"));
  std::string data;
  // The data is 20000 records of 8 bytes, 160000 in all, so it takes several buffer fills and the
  // failing read comes in the middle of the file.
  for (int i = 0; i < 20000; i++) {
    data.push_back('R');
    data.append(std::to_string(100000 + i));
    data.push_back('\n');
  }
  WriteFile(Path("d.txt"), data);
  ASSERT_EQ(Aam("d.txt,d.aam -1-7"), 0);
  std::string before = ReadFile(Path("d.aam"));
  {
    // The inner scope ends the injected failures before the index is read back for the comparison.
    fhtest::SysFaults faults;
    // The end-of-record probe and the first refill read; the next fails.
    faults.Fail(kSysRead, 3, EIO, fhtest::SysFaults::kForEver);
    EXPECT_EQ(Aam("d.txt,d.aam -1-7"), -4);
  }
  EXPECT_NE(AllMessages().find("WARNING!  AAMDEX failed reading input file d.txt.\n"),
            std::string::npos)
      << AllMessages();
  EXPECT_EQ(ReadFile(Path("d.aam")), before);
}

// -r takes the data's end of record as it is now, not ORed into the old.
TEST_F(AamdexTest, RebuildTakesTheEndOfRecordAnew) {
  WriteFile(Path("d.txt"), "ABC\r\nDEF\r\n");
  ASSERT_EQ(Aam("d.txt,d.aam -1-3"), 0);
  // CR LF is stored as 0x40 and LF as 0x80. Had the rebuild added the new bit to the old flags,
  // the last check would see 0xC0.
  EXPECT_EQ(Header("d.aam").flags & 0xC0, 0x40);
  WriteFile(Path("d.txt"), "ABC\nDEF\n");
  ASSERT_EQ(Aam("d.aam -r"), 0) << AllMessages();
  EXPECT_EQ(Header("d.aam").flags & 0xC0, 0x80);
}

// The terminal definition file's extensions: three characters at most.
TEST_F(AamdexTest, TerminalDefinitionExtensions) {
  // Builds a definition file with the data extension's length at 514, its text at 515 and the
  // index extension at 525. With DAT the run reads cust.DAT and writes cust.IDX. DATA has a length
  // of 4 and is passed over, so the defaults TXT and AAM apply. Both data files exist, so the
  // message shows which one was chosen.
  auto def = [&](const std::string &ext) {
    std::string b(530, '\0');
    b[512] = '.';
    b[514] = static_cast<char>(ext.size());
    memcpy(&b[515], ext.data(), ext.size());
    std::string idx = ext.size() == 3 ? "IDX" : ext;
    memcpy(&b[525], idx.data(), idx.size());
    WriteFile(Path("myterm.def"), b);
  };
  setenv("PLB_SYSTEM", dir.c_str(), 1);
  setenv("PLB_TERM", "myterm", 1);
  WriteFile(Path("cust.DAT"), "ABC\n");
  WriteFile(Path("cust.TXT"), "ABC\n");
  def("DAT");
  EXPECT_EQ(Aam("cust -1-3"), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("Aamdexing cust.DAT into cust.IDX\n"), std::string::npos)
      << AllMessages();
  def("DATA");
  EXPECT_EQ(Aam("cust -1-3"), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("Aamdexing cust.TXT into cust.AAM\n"), std::string::npos)
      << AllMessages();
  unsetenv("PLB_SYSTEM");
  unsetenv("PLB_TERM");
}

// ---- What a failed run leaves ---------------------------------------------------

TEST_F(AamdexTest, AFailedRunLeavesTheOldIndexAndTheData) {
  std::string data;
  for (int i = 0; i < 3000; i++) data += "REC" + std::to_string(100000 + i) + "\n";
  WriteFile(Path("d.txt"), data);
  chmod(Path("d.txt").c_str(), 0664);
  ASSERT_EQ(Aam("d.txt,prod.aam -1-9"), 0);
  const std::string index = ReadFile(Path("prod.aam"));
  // Checks after a failure that the old index, the data and the data's mode are as before, and
  // that no work file named after the index with .~ added is left in the directory. The pipe gives
  // 0 when grep finds such a name, so the comparison has to be false.
  auto unchanged = [&](const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ReadFile(Path("prod.aam")), index);
    EXPECT_EQ(ReadFile(Path("d.txt")), data);
    struct stat st;
    ASSERT_EQ(stat(Path("d.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    std::string listing;
    for (const char *n : {"prod.aam.~"})
      EXPECT_EQ(system(("ls " + Path("") + " | grep -q '" + n + "'").c_str()) == 0, false);
  };
  // With q a missing data file is an error at once; without it the file would first be created
  // empty.
  EXPECT_EQ(Aam("missing,prod.aam -q,1-10"), -120);
  unchanged("missing data with q");
  WriteFile(Path("var.txt"), "A\nBBBB\nCC\n");
  // The message speaks of deleting the index, but that concerns the one being built: the finished
  // index under the same name must still be there.
  ASSERT_EQ(Aam("var.txt,prod.aam -1-2"), -152);
  EXPECT_NE(AllMessages().find("Data file is not in the correct format.  Aamdex file will be deleted.\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(Path("prod.aam")), index);
  EXPECT_EQ(Aam("d.txt,./d.txt -1"), -126);
  symlink(Path("d.txt").c_str(), Path("link.aam").c_str());
  EXPECT_EQ(Aam("d.txt,link.aam -1"), -126) << "the same file by device and inode";
  unchanged("-126");
  // The host cancels at the first count display.
  FhCmdRecTimeOut(0xFFFFFFFFu);
  host->infoCancelAt = 0;
  text = "d.txt,prod.aam -1-9";
  text.push_back(0);
  host->infoMessages.clear();
  host->infoCancelAt = 5;
  int rc = FhAamIndex(0, nullptr, text.data(), nullptr, nullptr);
  host->infoCancelAt = 0;
  // The display interval and the cancel setting go back to 0 before anything else runs, or a later
  // build in this process could be cancelled too.
  FhCmdRecTimeOut(0);
  EXPECT_EQ(rc, -21);
  EXPECT_NE(AllMessages().find("The operation was canceled by the user!\n"), std::string::npos)
      << AllMessages();
  unchanged("cancel");
  // A file-size limit the index cannot grow past.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string t = "d.txt,prod.aam -n,1-9";
    t.push_back(0);
    rc = FhAamIndex(0, nullptr, t.data(), nullptr, nullptr);
    // _exit leaves without running the test framework's own shutdown in the child, and the exit
    // status carries the verdict to the parent.
    _exit(rc == -150 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unchanged("RLIMIT_FSIZE");
}

TEST_F(AamdexTest, ABusyBlockIsLeftAlone) {
  // The active mark stands for a run still in progress, and a second call must return kCmdBusy. It
  // has to be cleared again, or each later call in the process would be turned away.
  CmdSetRunActive(1);
  EXPECT_EQ(Aam("d.txt,d.aam -1"), kCmdBusy);
  CmdSetRunActive(0);
}

} // namespace
