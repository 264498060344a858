// aam_open_test.cpp - OPEN, PREP and CLOSE of AAM files.  The bytes PREP
// writes are checked against the format's tables, written out by hand
// here; headers of the other byte order and damaged ones are built byte
// by byte.
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/upper.h"
#include "indexed/aam_format.h"
#include "support/aam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;
using fhtest::PrepAam;
using fhtest::ReadFile;
using fhtest::WriteAam;
using fhtest::WriteFile;

// The casts to uint8_t matter: char may be signed, and a byte such as 0xFB would then sign-extend
// and set all the upper bits of the result. Bytes 04 FB give 0xFB04. Neither this nor the helpers
// below check the offset, so tests assert the size of the string first.
uint16_t Le16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}
void PutLe16(std::string &b, size_t at, uint16_t v) {
  b[at] = char(v);
  b[at + 1] = char(v >> 8);
}
void PutBe16(std::string &b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
// The range is half-open: b[to] is not looked at, and an empty range counts as zero.
bool AllZero(const std::string &b, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (b[i] != 0) return false;
  return true;
}

// A current-layout header written by hand: "KAAM", the byte-order bytes,
// LF records (flags 0x80) of the length, key 1 at 0 for 3 columns, the
// data name.  bigEndian writes every two-byte field the other way round.
std::string HandHeader(const std::string &dataName, uint16_t recordLength, bool bigEndian,
                       uint8_t osType = 0) {
  // Zero fill is part of the header's meaning: the select length at 12 and the lengths of keys 2
  // and up, from 226, stay 0 because nothing below sets them.
  std::string h(768, '\0');
  memcpy(&h[0], "KAAM", 4);
  auto put = [&](size_t at, uint16_t v) { bigEndian ? PutBe16(h, at, v) : PutLe16(h, at, v); };
  // The order word goes through put like the other fields, so it lands as 04 FB or as FB 04. These
  // two bytes are what tells a reader which way round the rest is.
  put(4, 0xFB04);
  h[6] = char(0x80);
  h[7] = char(osType);
  put(8, recordLength);
  h[24] = '?';
  put(32, 0);
  put(224, 3);
  // No NUL is copied; the zero fill supplies it. The field runs from 416 to the end at 768, so a
  // name must stay below 352 bytes.
  memcpy(&h[416], dataName.data(), dataName.size());
  return h;
}

class AamOpen : public fhtest::AamFilesTest {};

TEST_F(AamOpen, PrepWritesTheHeaderAndOneZeroBlock) {
  struct Case {
    const char *what;
    uint8_t fileFlags;
    uint32_t openFlags;
    uint8_t flags;   // expected header byte 6
    uint8_t osType;  // expected byte 7
  } cases[] = {
      {"fixed", FH_FILE_FIXED, 0, 0x80, 0},
      {"fixed, at the end", FH_FILE_FIXED | 0x20, 0, 0xA0, 0},
      {"variable", 0, 0, 0xA2, 0},
      {"space-compressed", FH_FILE_COMPRESSED, 0, 0xAA, 0},
      {"operating-system type 2", FH_FILE_FIXED, FH_ISAM_OS_TYPE2, 0x80, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AamFile &f = File();
    AamShape shape;
    shape.fileFlags = c.fileFlags;
    // Bit 0x8000 of a key start excludes the key from hashing, and the column is in the low 15
    // bits. As int16_t the value is negative, yet it must come back from offset 34 as 0x8009.
    shape.keys = {{2, 5}, {int16_t(0x8000 | 9), 4}};
    ASSERT_EQ(PrepAam(f, shape, data_, index_, FH_OPEN_EXCLUSIVE | c.openFlags), 0);
    ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
    std::string b = ReadFile(index_);
    // A block is 256 sectors of 256 bytes, and each sector holds one bit for each of 2048 records.
    // The size is asserted, not just expected, because the fixed offsets below would otherwise
    // index past a short string.
    ASSERT_EQ(b.size(), 768u + 65536u);
    EXPECT_EQ(b.substr(0, 4), "KAAM");
    EXPECT_EQ(uint8_t(b[4]), 0x04);
    EXPECT_EQ(uint8_t(b[5]), 0xFB);
    EXPECT_EQ(uint8_t(b[6]), c.flags);
    EXPECT_EQ(uint8_t(b[7]), c.osType);
    // The shape sets no record length, so this is the default of AamShape.
    EXPECT_EQ(Le16(b, 8), 20);
    EXPECT_EQ(uint8_t(b[24]), '?');
    EXPECT_EQ(Le16(b, 32), 2);
    EXPECT_EQ(Le16(b, 34), 0x8009);
    EXPECT_EQ(Le16(b, 224), 5);
    EXPECT_EQ(Le16(b, 226), 4);
    EXPECT_EQ(Le16(b, 228), 0);
    // Building the string from a pointer stops at the first NUL; the next check covers what lies
    // behind it.
    EXPECT_EQ(std::string(&b[416]), data_);
    EXPECT_TRUE(AllZero(b, 416 + data_.size(), 768));
    EXPECT_TRUE(AllZero(b, 768, b.size()));
    EXPECT_EQ(ReadFile(data_), "");
    // The index goes away so that the next case has to create its own. f is not to be used beyond
    // this point.
    files_.clear();
    unlink(index_.c_str());
  }
}

TEST_F(AamOpen, PrepOf87LayoutWritesTheShortHeaderAndRefusesLongNames) {
  AamFile &f = File();
  std::string shortData = Path("d.txt");
  // The name is a full path whose length depends on the test directory. Where it exceeds 46
  // characters the byte checks are skipped, while the refusal further down still runs.
  if (shortData.size() <= 46) {
    ASSERT_EQ(PrepAam(f, AamShape{}, shortData, index_, FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87), 0);
    ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
    std::string b = ReadFile(index_);
    ASSERT_EQ(b.size(), 512u + 65536u);
    // This layout stores the name with a length byte in front, where the current layout ends it
    // with a NUL.
    EXPECT_EQ(uint8_t(b[0]), shortData.size());
    EXPECT_EQ(b.substr(1, shortData.size()), shortData);
    EXPECT_EQ(uint8_t(b[254]), 0x03);
    EXPECT_EQ(uint8_t(b[255]), 0xFC);
    EXPECT_EQ(Le16(b, 50), 20);
    EXPECT_EQ(Le16(b, 256), 3);
  }
  // 47 characters of name: more than the '87 header holds.
  AamFile &g = File();
  // The last component alone has 47 characters, so the name is too long whatever directory
  // precedes it.
  std::string longName = Path(std::string(47, 'n'));
  EXPECT_EQ(PrepAam(g, AamShape{}, longName, Path("long.aam"),
                    FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87), FH_I07);
  EXPECT_EQ(*Host().g.errorCell, 21);
}

TEST_F(AamOpen, HeaderOnlyIndexOpensAndTheFirstWriteAddsOneBlock) {
  WriteFile(data_, "");
  WriteFile(index_, HandHeader(data_, 20, false));
  AamFile &f = File();
  ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_EQ(f.fcb.recordLength, 20);
  // One slot is the record plus its LF: 20 + 1.
  EXPECT_EQ(f.fcb.slotSize, 21);
  EXPECT_TRUE(f.fcb.fileFlags & FH_FILE_FIXED);
  ASSERT_EQ(WriteAam(f, "ABC"), 0);
  ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
  std::string b = ReadFile(index_);
  ASSERT_EQ(b.size(), 768u + 65536u);
  // Sector 0 of a block holds the existence bits, lowest bit first, so record 0 is bit 0 of the
  // first byte after the header.
  EXPECT_EQ(uint8_t(b[768]), 0x01); // existence bit of record 0
  EXPECT_EQ(ReadFile(data_), "ABC" + std::string(17, ' ') + "\n");
}

TEST_F(AamOpen, DataFileWithoutDirectoryIsFoundBesideTheIndex) {
  WriteFile(data_, "");
  WriteFile(index_, HandHeader("data.txt", 20, false));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // From "/" a bare "data.txt" does not resolve to the test's file through the working directory,
  // so only a lookup beside the index can find it.
  ASSERT_EQ(chdir("/"), 0);
  AamFile &f = File();
  // The status is kept and checked after the directory is restored: a failing ASSERT returns at
  // once and would leave later tests running in "/".
  FhErrorCode st = FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(f.fcb.path);
  EXPECT_EQ(std::string(f.fcb.path), data_);
}

TEST_F(AamOpen, PrepWithBaseNameStoresTheNameAlone) {
  AamFile &f = File();
  AamShape shape;
  // With this bit the header gets "data.txt" where the first test, without it, reads back the
  // whole path.
  shape.optionFlags = 0x02;
  ASSERT_EQ(PrepAam(f, shape, data_, index_, FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
  std::string b = ReadFile(index_);
  EXPECT_EQ(std::string(&b[416]), "data.txt");
}

TEST_F(AamOpen, IndexNamingTheDataFileIsRefusedAndTheDataStays) {
  const std::string records = "record one          \nrecord two          \n";
  for (uint32_t flags : {uint32_t{FH_OPEN_EXCLUSIVE | FH_ISAM_KEEP_DATA},
                         uint32_t{FH_ISAM_KEEP_DATA}, uint32_t{FH_OPEN_EXCLUSIVE}, 0u}) {
    SCOPED_TRACE(flags);
    // Rewritten on each pass, so that damage done under one set of flags cannot hide or cause a
    // failure under the next.
    WriteFile(data_, records);
    AamFile &f = File();
    EXPECT_EQ(PrepAam(f, AamShape{}, data_, data_, flags), FH_I11);
    // A descriptor of 0 stands for "not open" in both the FCB and the index block; a refused call
    // must leave neither file open.
    EXPECT_EQ(f.fcb.fd, 0);
    EXPECT_EQ(f.b().fd, 0);
    EXPECT_EQ(ReadFile(data_), records);
  }
}

TEST_F(AamOpen, OpenChecksTheHeader) {
  // The key covers columns 0 to 2, so a record length of 2 is too short for it. An index of 768 +
  // 100 bytes still opens: OPEN accepts an incomplete block, and a search that reaches it reports
  // the damage.
  struct Case {
    const char *what;
    std::string header;
    FhErrorCode status;
  } cases[] = {
      {"this byte order", HandHeader("data.txt", 20, false), 0},
      {"the other byte order", HandHeader("data.txt", 20, true), 0},
      {"operating-system type 2", HandHeader("data.txt", 20, false, 2), 0},
      {"operating-system type 1", HandHeader("data.txt", 20, false, 1), FH_I20},
      {"operating-system type 3", HandHeader("data.txt", 20, false, 3), FH_I20},
      {"record length 0", HandHeader("data.txt", 0, false), FH_I15},
      {"key beyond the record", HandHeader("data.txt", 2, false), FH_I15},
      {"header and part of a block", HandHeader("data.txt", 20, false) + std::string(100, '\0'), 0},
      {"part of a current header", HandHeader("data.txt", 20, false).substr(0, 600), FH_I80},
      {"empty file", "", FH_I80},
      {"short file", std::string(100, 'x'), FH_I80},
  };
  std::string badWord = HandHeader("data.txt", 20, false);
  // The word now reads 0xFB05, or 0x05FB the other way round, and neither is 0xFB04.
  badWord[4] = 0x05;
  std::string zeroWord = HandHeader("data.txt", 20, false);
  zeroWord[4] = zeroWord[5] = 0;
  std::string noNul = HandHeader("data.txt", 20, false);
  // 352 bytes fill the name field up to the end of the header, leaving no NUL anywhere in it.
  memset(&noNul[416], 'x', 352);
  std::string bigSelect = HandHeader("data.txt", 20, false);
  // The select value has room for 8 characters. The operator is set to a valid one so that the
  // length is the only reason to refuse.
  bigSelect[12] = 9;
  bigSelect[13] = '=';
  WriteFile(data_, "");
  auto run = [&](const char *what, const std::string &header, FhErrorCode status) {
    SCOPED_TRACE(what);
    WriteFile(index_, header);
    AamFile &f = File();
    EXPECT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), status);
    if (status == 0) {
      EXPECT_EQ(f.fcb.recordLength, 20);
      EXPECT_EQ(f.b().header.keyLength[0], 3);
      // The same value is expected for both byte orders, since the header in memory is held in the
      // host's order.
      EXPECT_EQ(f.b().header.orderWord, 0xFB04);
    } else {
      EXPECT_EQ(f.fcb.fd, 0);
      EXPECT_EQ(f.b().fd, 0);
    }
    // Closed before the next case overwrites the index under the same name.
    CloseFiles();
  };
  for (const Case &c : cases) run(c.what, c.header, c.status);
  run("byte-order word neither", badWord, FH_I15);
  run("byte-order word zero", zeroWord, FH_I15);
  run("data name without NUL", noNul, FH_I15);
  run("select length 9", bigSelect, FH_I15);
}

TEST_F(AamOpen, OsTypeRefusalSetsDetail11) {
  WriteFile(data_, "");
  WriteFile(index_, HandHeader("data.txt", 20, false, 1));
  AamFile &f = File();
  EXPECT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, 0), FH_I20);
  // The status alone does not tell the cause; the detail number is left in the host's error cell.
  EXPECT_EQ(*Host().g.errorCell, 11);
}

TEST_F(AamOpen, MatchCharacterArgumentReplacesTheHeaders) {
  WriteFile(data_, "");
  WriteFile(index_, HandHeader("data.txt", 20, false));
  AamFile &f = File();
  // The other tests pass 0 here, which keeps the header's own character.
  ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), '*', 0), 0);
  EXPECT_EQ(f.b().header.matchChar, '*');
}

TEST_F(AamOpen, CloseWithDeleteRemovesBothFiles) {
  AamFile &f = File();
  ASSERT_EQ(PrepAam(f, AamShape{}, data_, index_, FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(FhCloseA(&f.fcb, FH_CLOSE_DELETE), 0);
  EXPECT_NE(access(data_.c_str(), F_OK), 0);
  EXPECT_NE(access(index_.c_str(), F_OK), 0);
}

TEST_F(AamOpen, VariableLengthPrepGetsTwoSlotBuffer) {
  AamFile &f = File();
  AamShape shape;
  shape.fileFlags = FH_FILE_COMPRESSED;
  ASSERT_EQ(PrepAam(f, shape, data_, index_, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_FALSE(f.fcb.fileFlags & FH_FILE_FIXED);
  EXPECT_GE(f.fcb.bufferSize, 2u * f.fcb.slotSize);
  // Both structures point at one buffer, so code that moves or frees it has to keep the two
  // pointers in step.
  EXPECT_EQ(f.b().recordBuffer, f.fcb.recordBuffer);
}

TEST_F(AamOpen, RemoteTwinsAreUnreachableWithoutTheClient) {
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  FmanagerInfo info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(gFhUpper.remote.OpenA(&fcb, &info, 0, 0), FH_I81);
  EXPECT_EQ(gFhUpper.remote.PrepA(&fcb, &info, "x", 0), FH_I81);
  EXPECT_EQ(gFhUpper.remote.CloseA(&fcb, 0), FH_I81);
  EXPECT_EQ(gFhUpper.remote.WriteA(&fcb, nullptr), FH_I81);
  EXPECT_EQ(gFhUpper.remote.InsertA(&fcb), FH_I81);
  EXPECT_EQ(gFhUpper.remote.UpdateA(&fcb, nullptr), FH_I81);
  EXPECT_EQ(gFhUpper.remote.DeleteA(&fcb, 1), FH_I81);
}

TEST_F(AamOpen, PrepRefusesBoundsBeforeTouchingAnything) {
  // With the default length of 20, key {18, 3} ends at 21 and so does a select of 2 characters at
  // column 19: each is one column too far.
  struct Case {
    const char *what;
    AamShape shape;
  } cases[] = {
      {"record length 0", [] { AamShape s; s.recordLength = 0; return s; }()},
      {"key past the record", [] { AamShape s; s.keys = {{18, 3}}; return s; }()},
      {"select past the record", [] { AamShape s; s.selectColumn = 19; s.selectLength = 2; s.selectValue = "ab"; return s; }()},
      {"select length 9", [] { AamShape s; s.selectLength = 9; return s; }()},
      {"select operator", [] { AamShape s; s.selectLength = 1; s.selectOperator = '<'; return s; }()},
  };
  // The data file has content so that a truncation would show; together with the absent index this
  // proves that the bounds are checked before either file is changed.
  WriteFile(data_, "keep me\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AamFile &f = File();
    EXPECT_EQ(PrepAam(f, c.shape, data_, index_, FH_OPEN_EXCLUSIVE), FH_I15);
    EXPECT_EQ(ReadFile(data_), "keep me\n");
    EXPECT_NE(access(index_.c_str(), F_OK), 0);
  }
}

} // namespace
