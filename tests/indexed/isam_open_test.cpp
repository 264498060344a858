// isam_open_test.cpp - OPEN, PREP and CLOSE of ISAM files and the key
// specification text.  The bytes PREP writes are checked against the
// format's tables, written out by hand here; indexes of the other byte
// order and damaged ones are built byte by byte.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/upper.h"
#include "indexed/isam_io.h"
#include "indexed/isam_open.h"
#include "indexed/isam_search.h"
#include "indexed/isam_update.h"
#include "support/child_process.h"
#include "support/isam_files.h"
#include "support/lock_child.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;

// ---- Bytes ------------------------------------------------------------------------

uint16_t Le16(const std::string &b, size_t at) {
  // Each byte goes through uint8_t first, because a plain char may be signed and would spread its
  // sign bit over the upper half. Bytes 03 FC give 0xFC03.
  return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}
// The bytes are widened to uint32_t before the shift; a byte of 0x80 or more shifted left by 24 as
// an int would not fit the type. No bounds are checked, so callers compare the size of the file
// first.
uint32_t Le32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) |
         (uint32_t(uint8_t(b[at + 2])) << 16) | (uint32_t(uint8_t(b[at + 3])) << 24);
}
uint32_t Be32(const std::string &b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
// High byte first, whatever the order of the running machine: 0xFC03 is stored as FC 03.
void PutBe16(std::string &b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
// The shift runs 24, 16, 8, 0, so byte 0 receives the most significant part.
void PutBe32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
// Text up to the first NUL within a fixed field. With no NUL, find gives npos and the whole field
// comes back, so a comparison with the expected name then fails on the extra bytes.
std::string CString(const std::string &b, size_t at, size_t field) {
  std::string s = b.substr(at, field);
  return s.substr(0, s.find('\0'));
}
// The range is half open: `to` itself is not looked at, and an empty range counts as zero. The
// caller must know that the string reaches that far.
bool AllZero(const std::string &b, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (b[i] != 0) return false;
  return true;
}

// Counts the entries of /proc/self/fd. The directory stream being read holds a descriptor too and
// is counted with the rest, which does no harm because the tests compare one count with another
// instead of using an absolute number.
int OpenDescriptorCount() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The name of the file that the last error concerned. A first byte of zero means none is recorded;
// otherwise a 32-bit length in the machine's own order lies at offset 12 and the text begins at
// 16. A length above 240 is taken as no name, which keeps the read within bounds.
std::string ErrorFileName() {
  const uint8_t *v = Host().u.errorFileName;
  uint32_t n;
  memcpy(&n, v + 12, 4);
  if (v[0] == 0 || n > 240) return "";
  return std::string(reinterpret_cast<const char *>(v + 16), n);
}

int ErrorCell() { return *Host().g.errorCell; }

using fhtest::IsamFile;

// The request an FCB carries into PREP.
struct Request {
  // The test tables fill this struct by position, as in {40, FH_FILE_FIXED, 0, 2}, so the order of
  // the fields matters. The defaults describe a 40-byte fixed record ending in LF, which makes a
  // slot of 41 bytes.
  uint16_t recordLength = 40;
  uint8_t fileFlags = FH_FILE_FIXED;
  uint8_t optionFlags = 0;
  // 0 is CR, 1 is CR LF and 2 is LF; 3 also takes two bytes. The value ends up in the top two bits
  // of header byte 6, so 2 appears there as 0x80 and 1 as 0x40.
  uint8_t eorType = 2;
  uint8_t indexFlags = 0;
};

// Tests work on data_ and index_ inside dir_ and take a new IsamFile from File() for every file
// they open. Several of these references are in use at once, for instance one that prepared an
// index and another that reopens it.
class IsamOpenTest : public fhtest::IsamFilesTest {
protected:
  IsamOpenTest() : IsamFilesTest("index.isi") {}

  // Key specifications, then PREP.
  FhErrorCode Prep(IsamFile &f, const Request &r, const char *keys, uint32_t flags,
                   const std::string *data = nullptr, const std::string *index = nullptr) {
    // A null data or index name means the fixture's own path. The request is handed over by
    // position, so its fields must stay in the order that PrepIsam expects.
    return fhtest::PrepIsam(f.fcb, {r.recordLength, r.fileFlags, r.optionFlags, r.eorType, r.indexFlags},
                            data ? *data : data_, index ? *index : index_, keys, flags);
  }

  // A closed index over data_: 40-character fixed records, key 1-10,21-30.
  void MakeIndex(const Request &r = Request{}, const char *keys = "1-10,21-30",
                 uint32_t flags = FH_OPEN_EXCLUSIVE) {
    // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
    // carries on without a usable index.
    IsamFile &f = File();
    ASSERT_EQ(Prep(f, r, keys, flags), 0);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  }

  FhErrorCode Open(IsamFile &f, uint32_t flags, const std::string *index = nullptr,
                   uint8_t indexFlags = 0) {
    // This overwrites whatever the caller put in indexFlags. A test that needs a bit set there
    // beforehand has to pass it as the argument or call FhOpenI itself.
    f.fcb.indexFlags = indexFlags;
    return FhOpenI(&f.fcb, (index ? *index : index_).c_str(), flags);
  }
};

// ---- Key specifications -------------------------------------------------------------

struct Span {
  // start counts from 0 although the text counts from 1: "21-30" becomes {20, 10}.
  uint16_t start, length;
  bool operator==(const Span &) const = default;
};
struct Test {
  // Unlike the start of a Span, this column keeps the number from the text, counted from 1: "p5=X"
  // gives 5. The comparison byte is 0x20 for '=' and 0x10 for '#'.
  uint16_t column;
  uint8_t comparison;
  char character;
  bool operator==(const Test &) const = default;
};

// Reads the table from the control image in memory: 32 entries of four bytes from offset 112, a
// start followed by a length. The length has to be the end mark, since a start of 0 is valid. The
// last entry ends at 240, where the data file name begins.
std::vector<Span> KeyTable(IsiFD &d) {
  std::vector<Span> v;
  for (unsigned i = 0; i < 32; i++) {
    uint16_t s, l;
    memcpy(&s, d.control + 112 + 4 * i, 2);
    memcpy(&l, d.control + 114 + 4 * i, 2);
    if (l == 0) break;
    v.push_back({s, l});
  }
  return v;
}
// Ten entries of four bytes from offset 64: column, comparison, character. Columns count from 1,
// so a column of 0 marks the end of the list.
std::vector<Test> Tests(IsiFD &d) {
  std::vector<Test> v;
  for (unsigned i = 0; i < 10; i++) {
    uint16_t c;
    memcpy(&c, d.control + 64 + 4 * i, 2);
    if (c == 0) break;
    v.push_back({c, d.control[66 + 4 * i], char(d.control[67 + 4 * i])});
  }
  return v;
}

// Builds "1,2,3,..." out of single columns that do not overlap. Ranges(33) stays within a record
// of 40, so the number of ranges is the one limit it breaks.
std::string Ranges(int count) {
  std::string s;
  for (int i = 1; i <= count; i++) {
    if (i > 1) s += ',';
    s += std::to_string(i);
  }
  return s;
}
// Builds "p1=Ap2=A..." with no separators. A test takes exactly one character after its sign, so
// the next p already starts a new item. Eleven tests exceed the limit of ten while their columns
// stay valid.
std::string Selections(int count) {
  std::string s;
  for (int i = 1; i <= count; i++) {
    s += 'p';
    s += std::to_string(i);
    s += "=A";
  }
  return s;
}

struct KeyCase {
  std::string text;
  // The total key length, 10 + 10 = 20 for "1-10,21-30". A text that holds nothing but tests also
  // gives 0, so the result alone does not show a refusal; the cell does.
  int result;
  int cell; // 0: success, errno untouched
  std::vector<Span> keys;
  std::vector<Test> tests;
};

TEST(IsamKeySpec, ParsesRangesTestsAndOptionsAndRefusesWithItsCells) {
  // The cells tell the faults apart: 22 a character out of place, 23 a column outside the record
  // or a reversed range, 24 an overlap, 25 too many ranges, 26 a malformed test, 27 a test column
  // outside the record, 28 too many tests. Two ranges that share a single column already overlap,
  // as in "1-10,10".
  const KeyCase cases[] = {
      {"1-10,21-30", 20, 0, {{0, 10}, {20, 10}}, {}},
      {"-1-10,21-30", 20, 0, {{0, 10}, {20, 10}}, {}},
      {"5", 1, 0, {{4, 1}}, {}},
      {"3,7-8", 3, 0, {{2, 1}, {6, 2}}, {}},
      {"1-40", 40, 0, {{0, 40}}, {}},
      // Options the stored command carries are never key columns.
      {"1-10,O=2", 10, 0, {{0, 10}}, {}},
      {"o=1 1-4", 4, 0, {{0, 4}}, {}},
      {"m50,1-4", 4, 0, {{0, 4}}, {}},
      {"M9 3-4", 2, 0, {{2, 2}}, {}},
      {"c=55,1-4", 4, 0, {{0, 4}}, {}},
      {"c,1-4", 4, 0, {{0, 4}}, {}},
      {"f=99,g=77 1-4", 4, 0, {{0, 4}}, {}},
      {"n0 n$ n 1-4", 4, 0, {{0, 4}}, {}},
      {"bdeiqrsuvwxyzBDU,1-4", 4, 0, {{0, 4}}, {}},
      // Selection tests, in column order behind those of the same column.
      {"p5=X,1-4", 4, 0, {{0, 4}}, {{5, 0x20, 'X'}}},
      {"P5#Y", 0, 0, {}, {{5, 0x10, 'Y'}}},
      {"p9=A p3=B p9=C p3=D 1", 1, 0, {{0, 1}}, {{3, 0x20, 'B'}, {3, 0x20, 'D'}, {9, 0x20, 'A'}, {9, 0x20, 'C'}}},
      {"p40==", 0, 0, {}, {{40, 0x20, '='}}},
      {Ranges(32), 32, 0, {}, {}},
      {Selections(10), 0, 0, {}, {}},
      // Limits.
      {"1-10,5-12", 0, 24, {}, {}},
      {"1-10,10", 0, 24, {}, {}},
      {"5-12,1-5", 0, 24, {}, {}},
      {Ranges(33), 0, 25, {}, {}},
      {"1-41", 0, 23, {}, {}},
      {"41", 0, 23, {}, {}},
      {"0-3", 0, 23, {}, {}},
      {"8-3", 0, 23, {}, {}},
      {"m1241", 0, 23, {}, {}}, // two digits belong to m, the rest is a column
      {"p41=X", 0, 27, {}, {}},
      {"p0=X", 0, 27, {}, {}},
      {"p=X", 0, 27, {}, {}},
      {"p5X", 0, 26, {}, {}},
      {"p5=", 0, 26, {}, {}},
      {Selections(11), 0, 28, {}, {}},
      // Characters that belong to nothing.
      {"1-10a", 0, 22, {}, {}},
      {"5;", 0, 22, {}, {}},
      {"5,", 0, 22, {}, {}},
      {"1-", 0, 22, {}, {}},
      {"1-x", 0, 22, {}, {}},
      {"5 6", 0, 22, {}, {}},
      {"h", 0, 22, {}, {}},
      {"=", 0, 22, {}, {}},
      {"\xe9", 0, 22, {}, {}},
  };
  fhtest::BindTestHost();
  for (const KeyCase &c : cases) {
    // A new file for each text, because calls on the same FCB add to its table and the ranges of
    // one case would collide with those of the next.
    IsamFile f;
    // The record length is the upper bound for columns, which is why 40 is accepted in the table
    // above and 41 is refused with 23 or 27.
    f.fcb.recordLength = 40;
    // Success leaves errno as it was, so it must be 0 beforehand for the comparison with a cell of
    // 0 to mean anything.
    errno = 0;
    int r = FhBuildIsiKeySpecsFromBuffer(&f.fcb, c.text.data(), int(c.text.size()));
    EXPECT_EQ(r, c.result) << c.text;
    EXPECT_EQ(errno, c.cell) << c.text;
    EXPECT_EQ(ErrorCell(), c.cell) << c.text;
    // The rows made by Ranges and Selections leave their expected tables empty to keep the list
    // short. They are recognised by how their text begins and are checked by result and cell
    // alone.
    if (c.cell == 0 && c.text.rfind("1,2,3", 0) != 0 && c.text.rfind("p1=A", 0) != 0) {
      EXPECT_EQ(KeyTable(f.d()), c.keys) << c.text;
      EXPECT_EQ(Tests(f.d()), c.tests) << c.text;
    }
    EXPECT_EQ(f.d().sectorSize, 512u) << c.text;
  }
}

TEST(IsamKeySpec, LengthBoundsTheTextAndNumberFormIsNoted) {
  fhtest::BindTestHost();
  IsamFile f;
  f.fcb.recordLength = 40;
  // Only the first four characters are the text: "1-4," would be refused.
  const char text[] = "1-4,9-99";
  // Length 3 covers "1-4" and stops before the comma. Had the comma been read, the text would end
  // in a separator and be refused with 22, as "5," is.
  EXPECT_EQ(FhBuildIsiKeySpecsFromBuffer(&f.fcb, text, 3), 4);
  EXPECT_EQ(KeyTable(f.d()), (std::vector<Span>{{0, 4}}));
  // A second call adds to the table, and its ranges may not overlap it.
  EXPECT_EQ(FhBuildIsiKeySpecsFromBuffer(&f.fcb, "l 6-7", 5), 6);
  EXPECT_TRUE(f.d().stateB & kIsiBNumberForm);
  errno = 0;
  // Column 7 already belongs to the range 6-7 of the second call, hence cell 24. By then the test
  // p3=A and the range 9-10 have been read, so this text shows whether a refusal takes back
  // earlier items too.
  EXPECT_EQ(FhBuildIsiKeySpecsFromBuffer(&f.fcb, "p3=A 9-10,7", 11), 0);
  EXPECT_EQ(errno, 24);
  // What the refused text had added before its fault is gone again.
  EXPECT_EQ(KeyTable(f.d()), (std::vector<Span>{{0, 4}, {5, 2}}));
  EXPECT_TRUE(Tests(f.d()).empty());
  EXPECT_EQ(FhBuildIsiKeySpecsFromBuffer(nullptr, "1", 1), 0);
}

struct CommandCase {
  std::string command;
  int result;
  std::vector<Span> keys;
};

TEST(IsamKeySpec, FetchesKeysFromTheStoredCommandLine) {
  // The result is 0 or -1 here, not a key length. The row with p5=X has its keys compared but not
  // its test. In "d;-1-4" there is no record length item at all, and the text after the dash is
  // still found.
  const CommandCase cases[] = {
      {"data.txt,index.isi,L40 -1-10,21-30", 0, {{0, 10}, {20, 10}}},
      {"data.txt,index.isi,L40 -1-10,21-30,O=2", 0, {{0, 10}, {20, 10}}},
      {"/a/b/data.txt,/a/b/index.isi,L40 -m50 1-4", 0, {{0, 4}}},
      {"d,i,L40 -u,p5=X,3-6", 0, {{2, 4}}},
      {"d;-1-4", 0, {{0, 4}}},
      {"", -1, {}},
      {"d,i,L40", -1, {}},
      {"d,i,L40 -5", -1, {}}, // two characters or fewer are no specification
      {"d,i,L40 -1-10,5-12", -1, {}},
      {"d,i,L40 -p5=", -1, {}},
  };
  fhtest::BindTestHost();
  for (const CommandCase &c : cases) {
    IsamFile f;
    f.fcb.recordLength = 40;
    // The stored command occupies the 528 bytes from offset 496 of the control image. The NUL is
    // copied along with it, since the text ends there.
    memcpy(f.d().control + 496, c.command.c_str(), c.command.size() + 1);
    EXPECT_EQ(FhFetchKeySpecsFromCmdLineI(&f.fcb), c.result) << c.command;
    // This holds for the refused rows as well: "1-10,5-12" must leave the table empty, not with
    // its first range in place.
    EXPECT_EQ(KeyTable(f.d()), c.keys) << c.command;
    // A rebuilt table differs from the one on disk, so success has to mark the header for writing.
    // A refusal changes nothing and must leave the mark off.
    EXPECT_EQ((f.d().stateA & kIsiAHeaderDirty) != 0, c.result == 0) << c.command;
  }
  // A command line without its NUL is read no further than its field.
  IsamFile f;
  f.fcb.recordLength = 40;
  memset(f.d().control + 496, '-', 528);
  // The dashes fill the field exactly, and these digits begin directly behind it. A scan that ran
  // past the field would meet a dash followed by column numbers.
  memset(f.d().control + 496 + 528, '7', 512);
  EXPECT_EQ(FhFetchKeySpecsFromCmdLineI(&f.fcb), -1);
}

// ---- PREP: the bytes written ---------------------------------------------------------

struct PrepCase {
  const char *name;
  Request request;
  uint32_t flags;
  // Header bytes 6 and 7. In the first, the top two bits are the end of record, 0x20 is writing at
  // the end, 0x08 compressed, 0x04 no duplicate keys, 0x02 not fixed and 0x01 upper-case keys.
  // Compressed with type 3 is 0xC0 | 0x2A = 0xEA. In the second, 0x01 is the number form and 0x10
  // the operating-system type.
  uint8_t flag1, flag2;
  // The root sector as the header stores it: a sector number in number form, a byte offset
  // otherwise. Both name the same place, as 2 * 512 = 1024.
  uint32_t root;
  uint8_t eorLength;
};

TEST_F(IsamOpenTest, PrepWritesTheControlSectorsAndTheFileOpensAsPrepared) {
  const PrepCase cases[] = {
      {"fixed LF", {40, FH_FILE_FIXED, 0, 2}, FH_OPEN_EXCLUSIVE, 0x80, 0x01, 2, 1},
      {"fixed CR LF written at end", {40, FH_FILE_FIXED | 0x20, 0, 1}, FH_OPEN_EXCLUSIVE,
       0x40 | ' ', 0x01, 2, 2},
      {"variable", {40, 0, 0, 2}, FH_OPEN_EXCLUSIVE, 0x80 | '"', 0x00, 1024, 1},
      {"compressed", {40, FH_FILE_FIXED | FH_FILE_COMPRESSED, 0, 3}, FH_OPEN_EXCLUSIVE,
       0xC0 | '*', 0x00, 1024, 2},
      {"upper, no duplicates, CR", {40, FH_FILE_FIXED, kOptUpperKeys | kOptNoDupKeys, 0},
       FH_OPEN_EXCLUSIVE, 0x05, 0x01, 2, 1},
      {"operating-system type", {40, FH_FILE_FIXED, 0, 2}, FH_OPEN_EXCLUSIVE | FH_ISAM_OS_TYPE2,
       0x80, 0x11, 2, 1},
      {"shared", {40, FH_FILE_FIXED, 0, 2}, FH_OPEN_LOCKCHECK, 0x80, 0x01, 2, 1},
  };
  for (const PrepCase &c : cases) {
    SCOPED_TRACE(c.name);
    IsamFile &f = File();
    ASSERT_EQ(Prep(f, c.request, "1-10,21-30", c.flags), 0);
    // The FCB's slot buffer: slot + 4 bytes, the record two bytes in.
    const uint16_t slot = uint16_t(40 + c.eorLength);
    // A 40-byte record with LF gives a slot of 41 and a buffer of 45; with two end bytes it is 42
    // and 46.
    EXPECT_EQ(f.fcb.slotSize, slot);
    EXPECT_EQ(f.fcb.eorLength, c.eorLength);
    EXPECT_EQ(f.fcb.bufferSize, slot + 4u);
    EXPECT_EQ(f.fcb.recordBuffer, static_cast<uint8_t *>(f.fcb.bufferBlock) + 2);
    EXPECT_EQ(f.d().cbTxtOpSize, slot);
    EXPECT_EQ(f.d().cbKey, 20);
    // An entry is the key of 20 bytes behind 12 bytes of its own, 32 in all.
    EXPECT_EQ(f.d().cbTotalKey, 32);
    // Fifteen entries take 15 * 32 = 480 bytes. A sixteenth would fill all 512 and leave no room
    // for the key count, which the byte-order test below finds at offset 500 of the sector.
    EXPECT_EQ(f.d().cKeysPerSector, 15);
    EXPECT_GE(f.d().fd, 3);
    EXPECT_EQ(f.d().rootPointer, c.root);
    // No dirty bit may be left: the file is read back below while the index is still open, so PREP
    // itself must have written everything.
    EXPECT_EQ(f.d().stateA & kIsiADirtyMask, 0);
    EXPECT_TRUE(IsIsam(&f.fcb));

    const std::string b = fhtest::ReadFile(index_);
    // Four sectors of 512 bytes: two of control data, then the root and the head.
    ASSERT_EQ(b.size(), 2048u);
    EXPECT_EQ(b.substr(0, 4), "KISI");
    EXPECT_EQ(Le16(b, 4), 0xFC03);
    EXPECT_EQ(uint8_t(b[6]), c.flag1);
    EXPECT_EQ(uint8_t(b[7]), c.flag2);
    EXPECT_EQ(Le16(b, 8), 40);
    EXPECT_EQ(Le16(b, 10), 20);
    EXPECT_EQ(Le32(b, 12), 0u);          // NextSeqDRN
    EXPECT_EQ(Le32(b, 16), 0xFFFFFFFFu); // DDRSector
    EXPECT_EQ(Le32(b, 20), c.root);
    EXPECT_EQ(Le32(b, 24), 0xFFFFFFFFu); // FreeSector
    EXPECT_TRUE(AllZero(b, 28, 112));
    // An entry read as one 32-bit number has its start in the low half and its length in the high
    // half. Columns 1-10 are start 0 and length 10, so 10 << 16; columns 21-30 add a start of 20.
    EXPECT_EQ(Le32(b, 112), 10u << 16);
    EXPECT_EQ(Le32(b, 116), (10u << 16) | 20);
    EXPECT_TRUE(AllZero(b, 120, 240));
    EXPECT_EQ(CString(b, 240, 256), data_);
    // The key text follows the dash as the caller wrote it. The option O=2 is appended to it, so
    // whoever reads the keys back from this command has to pass over options.
    EXPECT_EQ(CString(b, 496, 528), data_ + "," + index_ + ",L40 -1-10,21-30" +
                                        (c.flags & FH_ISAM_OS_TYPE2 ? ",O=2" : ""));
    EXPECT_TRUE(AllZero(b, 1024, 2048)); // empty root, zero head

    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
    // 0 stands for closed in both descriptor fields, and failed opens are checked against the same
    // value.
    EXPECT_EQ(f.fcb.fd, 0);
    EXPECT_EQ(f.d().fd, 0);

    // The second file starts without a request of its own, so every property checked below must
    // have come from the header.
    IsamFile &o = File();
    ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ(o.fcb.recordLength, 40);
    EXPECT_EQ(o.fcb.slotSize, slot);
    EXPECT_EQ(o.fcb.bufferSize, slot + 4u);
    EXPECT_EQ(o.fcb.recordBuffer, static_cast<uint8_t *>(o.fcb.bufferBlock) + 2);
    EXPECT_EQ(o.fcb.eorType, c.flag1 >> 6);
    // The compressed case asked for a fixed file too, yet its header carries 0x02 and it reopens
    // as not fixed.
    EXPECT_EQ(FcbFixed(&o.fcb), !(c.flag1 & 0x02));
    EXPECT_EQ((o.fcb.fileFlags & FH_FILE_COMPRESSED) != 0, (c.flag1 & 0x08) != 0);
    // 0x2A joins the bits for append, compressed and variable: one of them is enough to make
    // writes go to the end of the data file.
    EXPECT_EQ((o.fcb.fileFlags & kFileWriteAtEof) != 0, (c.flag1 & 0x2A) != 0);
    EXPECT_EQ((o.d().stateB & kIsiBAppend) != 0, (c.flag1 & 0x2A) != 0);
    EXPECT_EQ((o.d().stateA & kIsiAUpperKeys) != 0, (c.flag1 & 0x01) != 0);
    EXPECT_EQ((o.d().stateA & kIsiANoDupKey) != 0, (c.flag1 & 0x04) != 0);
    EXPECT_EQ((o.d().stateB & kIsiBNumberForm) != 0, (c.flag2 & 0x01) != 0);
    EXPECT_EQ(o.d().rootPointer, c.root);
    EXPECT_EQ(o.d().cbTxtOpSize, slot);
    EXPECT_EQ(o.d().cbKey, 20);
    EXPECT_EQ(Host().u.errorFcb, nullptr);
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
  }
}

TEST_F(IsamOpenTest, PrepOf87FileWritesTheOlderLayout) {
  for (uint32_t how : {uint32_t(FH_ISAM_PREP87), 0u}) {
    SCOPED_TRACE(how ? "flag" : "global option");
    // The '87 layout can be asked for per call or for the whole run. Each pass sets just one of
    // the two, so neither can hide a failure of the other.
    Host().g.options = how ? 0 : FH_OPT_PREP87;
    IsamFile &f = File();
    ASSERT_EQ(Prep(f, Request{}, "1-10,21-30", FH_OPEN_EXCLUSIVE | how), 0);
    EXPECT_TRUE(f.d().stateC & kIsiC87);
    EXPECT_EQ(f.d().rootPointer, 512u);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
    // Cleared before the reopening, so the global option plays no part in how the file is
    // recognised there.
    Host().g.options = 0;

    const std::string b = fhtest::ReadFile(index_);
    // Three sectors: this layout has a single control sector, so the root lies at 512 and the head
    // at 1024.
    ASSERT_EQ(b.size(), 1536u);
    EXPECT_EQ(CString(b, 0, 48), data_);
    EXPECT_EQ(Le16(b, 48), 40);
    EXPECT_EQ(Le16(b, 50), 20);
    EXPECT_EQ(Le16(b, 52), 0xFD02);
    EXPECT_EQ(uint8_t(b[54]), 0x80); // LF; '87 files are always byte form
    EXPECT_EQ(uint8_t(b[55]), 0x00);
    EXPECT_EQ(Le32(b, 60), 0xFFFFFFFFu); // DDRSector
    EXPECT_EQ(Le32(b, 64), 512u);        // RootSector
    EXPECT_EQ(Le32(b, 68), 0xFFFFFFFFu); // FreeSector
    EXPECT_EQ(CString(b, 128, 256), data_ + "," + index_ + ",L40 -1-10,21-30");
    EXPECT_EQ(Le32(b, 384), 10u << 16);
    EXPECT_EQ(Le32(b, 388), (10u << 16) | 20);
    EXPECT_TRUE(AllZero(b, 512, 1536));

    IsamFile &o = File();
    ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE | FH_ISAM_87_VARIANT), 0);
    EXPECT_TRUE(o.d().stateC & kIsiC87);
    EXPECT_TRUE(o.d().stateC & kIsiC87Variant);
    EXPECT_TRUE(o.fcb.lockFlags & kFcbIndex87Variant);
    EXPECT_EQ(o.d().cbKey, 20);
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
  }
  // A data file name the '87 field cannot hold.
  std::string longDir = dir_ + "/" + std::string(60, 'd');
  // The added directory name alone has 60 characters, more than the 48 bytes this layout gives the
  // data file name.
  ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
  std::string data = longDir + "/data.txt";
  IsamFile &f = File();
  EXPECT_EQ(Prep(f, Request{}, "1-10", FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87, &data), FH_I07);
  EXPECT_EQ(ErrorCell(), 21);
  EXPECT_EQ(f.fcb.fd, 0);
  EXPECT_EQ(f.d().fd, 0);
}

TEST_F(IsamOpenTest, PrepStoresBaseNamesWhenAskedAndRefusesNamesTooLong) {
  Request r;
  r.optionFlags = kOptPrepBaseName;
  IsamFile &f = File();
  ASSERT_EQ(Prep(f, r, "1-10", FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  std::string b = fhtest::ReadFile(index_);
  EXPECT_EQ(CString(b, 240, 256), "data.txt");
  EXPECT_EQ(CString(b, 496, 528), "data.txt,index.isi,L40 -1-10");

  // Without key text the command line stays empty.
  IsamFile &g = File();
  // With a record length of 0 no column is inside the record, so nothing is added, and the same
  // text can be given again below without overlapping itself.
  ASSERT_EQ(FhBuildIsiKeySpecsFromBuffer(&g.fcb, "1-4", 3), 0); // no record length yet
  g.fcb.recordLength = 40;
  g.fcb.fileFlags = FH_FILE_FIXED;
  g.fcb.eorType = 2;
  ASSERT_EQ(FhBuildIsiKeySpecsFromBuffer(&g.fcb, "1-4", 3), 4);
  // This entry point takes no key text. The ranges come from the table built above and the key
  // length from the last argument, which leaves PREP nothing to store as a command.
  ASSERT_EQ(FhPrepI(&g.fcb, data_.c_str(), index_.c_str(), FH_OPEN_EXCLUSIVE, 4), 0);
  ASSERT_EQ(FhCloseI(&g.fcb, 0), 0);
  b = fhtest::ReadFile(index_);
  EXPECT_EQ(CString(b, 496, 528), "");
  EXPECT_EQ(Le32(b, 112), 4u << 16);

  // A path of 256 characters or more does not fit the header.
  std::string deep = dir_;
  // Each pass adds 51 characters and creates that directory at once, since mkdir does not create
  // parents. Splitting the path also keeps every name within the length a file system allows.
  while (deep.size() < 260) {
    deep += '/';
    deep.append(50, 'x');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string data = deep + "/data.txt";
  int before = OpenDescriptorCount();
  IsamFile &h = File();
  EXPECT_EQ(Prep(h, Request{}, "1-10", FH_OPEN_EXCLUSIVE, &data), FH_I07);
  EXPECT_EQ(ErrorCell(), 21);
  EXPECT_EQ(OpenDescriptorCount(), before);
  // The base name alone fits.
  IsamFile &k = File();
  Request rb;
  rb.optionFlags = kOptPrepBaseName;
  // The path is the one refused just above. Its length matters when the name is stored, not when
  // the file is opened, and only "data.txt" is stored here.
  EXPECT_EQ(Prep(k, rb, "1-10", FH_OPEN_EXCLUSIVE, &data), 0);
}

TEST_F(IsamOpenTest, APrepItselfRefusedLeavesTheOldIndexAndDataAlone) {
  MakeIndex();
  const std::string records = std::string(40, 'R') + "\n";
  fhtest::WriteFile(data_, records);
  const std::string index = fhtest::ReadFile(index_);
  const struct {
    const char *keys;
    uint16_t keyLength;
    uint8_t indexFlags;
    FhErrorCode status;
    // -1 means that the cell is not compared for this row.
    int cell;
  } cases[] = {
      {nullptr, 0, 0, FH_I15, -1},
      {"1-10", 9, 0, FH_I15, -1}, // fewer key bytes than the ranges
      {"1-10", 0, 0, FH_I15, -1},
      {"1-10", 151, 0, FH_I15, -1},
      {"1-10,p3=A", 10, kIdxListHead, FH_I23, 41},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keyLength);
    IsamFile &f = File();
    // The record is longer than the largest key length in the table, so 151 is not refused merely
    // for reaching past the record.
    f.fcb.recordLength = 200;
    f.fcb.fileFlags = FH_FILE_FIXED;
    f.fcb.eorType = 2;
    f.fcb.indexFlags = c.indexFlags;
    // Its result is not needed here: the ranges go into the FCB, and PREP then weighs them against
    // keyLength. "1-10" needs 10 bytes, so 9 and 0 are both too few.
    if (c.keys) FhBuildIsiKeySpecsFromBuffer(&f.fcb, c.keys, int(strlen(c.keys)));
    int before = OpenDescriptorCount();
    EXPECT_EQ(FhPrepIEx(&f.fcb, data_.c_str(), index_.c_str(), c.keys, FH_OPEN_EXCLUSIVE,
                        c.keyLength),
              c.status);
    if (c.cell >= 0) {
      EXPECT_EQ(ErrorCell(), c.cell);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(f.d().fd, 0);
    EXPECT_EQ(fhtest::ReadFile(index_), index);
    // No flag asks for the data to be kept, so an accepted PREP would have emptied this file.
    // Unchanged records show that the refusal comes before either file is touched.
    EXPECT_EQ(fhtest::ReadFile(data_), records);
  }
}

// ---- PREP: the data file ------------------------------------------------------------

TEST_F(IsamOpenTest, PrepEmptiesTheDataFileUnlessAskedToKeepItAndDetectsItsEnd) {
  Host().g.eorAutoDetect = 1;
  const std::string records = "AAAA\r\nBBBB\r\n";
  Request r;
  r.recordLength = 4;
  r.eorType = 2; // the caller's guess: LF

  fhtest::WriteFile(data_, records);
  IsamFile &keep = File();
  // Detection overrules the guess: the data ends its records in CR LF, so the type becomes 1, the
  // slot 4 + 2 = 6 and the buffer 10. These sizes must follow the detected end, not the requested
  // one.
  ASSERT_EQ(Prep(keep, r, "1-4", FH_OPEN_EXCLUSIVE | FH_ISAM_KEEP_DATA), 0);
  EXPECT_EQ(fhtest::ReadFile(data_), records);
  EXPECT_EQ(keep.fcb.eorType, 1);
  EXPECT_EQ(keep.fcb.slotSize, 6);
  EXPECT_EQ(keep.fcb.bufferSize, 10u);
  EXPECT_EQ(keep.fcb.cachedEof, int64_t(records.size()));
  EXPECT_EQ(keep.d().cbTxtOpSize, 6);
  ASSERT_EQ(FhCloseI(&keep.fcb, 0), 0);
  std::string b = fhtest::ReadFile(index_);
  EXPECT_EQ(uint8_t(b[6]) >> 6, 1);

  // An end of record asked for that the data contradicts.
  IsamFile &wrong = File();
  int before = OpenDescriptorCount();
  // 0x04 insists on LF, where eorType was only a guess. Detection may not quietly replace it, so
  // the call fails and the records stay.
  EXPECT_EQ(Prep(wrong, r, "1-4", FH_OPEN_EXCLUSIVE | FH_ISAM_KEEP_DATA | 0x04), FH_I19);
  EXPECT_EQ(ErrorCell(), 30);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(fhtest::ReadFile(data_), records);

  // Exclusive and shared opens are both tried, because a shared PREP has to take a lock before it
  // may empty the file.
  for (uint32_t mode : {uint32_t(FH_OPEN_EXCLUSIVE), uint32_t(FH_OPEN_LOCKCHECK)}) {
    fhtest::WriteFile(data_, records);
    IsamFile &empty = File();
    ASSERT_EQ(Prep(empty, r, "1-4", mode), 0);
    EXPECT_EQ(fhtest::ReadFile(data_), "");
    EXPECT_EQ(empty.fcb.cachedEof, 0);
    ASSERT_EQ(FhCloseI(&empty.fcb, 0), 0);
  }
}

TEST_F(IsamOpenTest, PrepOfAnIndexThatIsTheDataFileDestroysNothing) {
  const std::string records = "0123456789012345678901234567890123456789\n";
  for (uint32_t flags : {uint32_t(FH_OPEN_EXCLUSIVE), uint32_t(FH_OPEN_EXCLUSIVE | FH_ISAM_KEEP_DATA),
                         uint32_t(FH_OPEN_LOCKCHECK)}) {
    SCOPED_TRACE(flags);
    fhtest::WriteFile(data_, records);
    int before = OpenDescriptorCount();
    IsamFile &f = File();
    EXPECT_EQ(Prep(f, Request{}, "1-10", flags, &data_, &data_), FH_I11);
    EXPECT_EQ(ErrorCell(), 98);
    EXPECT_EQ(fhtest::ReadFile(data_), records);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(f.fcb.fd, 0);
    EXPECT_EQ(f.d().fd, 0);
    // Through another name of the same file as well.
    std::string link = dir_ + "/link.isi";
    // Removes the link left by the previous pass. On the first pass there is none, and the failure
    // is ignored.
    unlink(link.c_str());
    // A hard link has a different name but is the same file, so comparing paths would not notice
    // it. The :: is needed because the local string named link hides the function.
    ASSERT_EQ(::link(data_.c_str(), link.c_str()), 0);
    IsamFile &g = File();
    EXPECT_EQ(Prep(g, Request{}, "1-10", flags, &data_, &link), FH_I11);
    EXPECT_EQ(fhtest::ReadFile(data_), records);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(IsamOpenTest, PrepFailuresLeaveNoDescriptorOpen) {
  int before = OpenDescriptorCount();
  std::string missingDir = dir_ + "/no/such/index.isi";
  IsamFile &f = File();
  // The index cannot be created in a directory that does not exist. The data file may be open by
  // then, so the descriptor count matters as much as the status.
  EXPECT_EQ(Prep(f, Request{}, "1-10", FH_OPEN_EXCLUSIVE, nullptr, &missingDir), FH_I10);
  EXPECT_EQ(ErrorFileName(), missingDir);
  EXPECT_EQ(OpenDescriptorCount(), before);

  std::string missingData = dir_ + "/no/data.txt";
  IsamFile &g = File();
  EXPECT_NE(Prep(g, Request{}, "1-10", FH_OPEN_EXCLUSIVE, &missingData), 0);
  EXPECT_EQ(ErrorFileName(), missingData);
  EXPECT_EQ(OpenDescriptorCount(), before);

  // The host's name expansion fails.
  Host().buildResult = FH_I11;
  IsamFile &h = File();
  EXPECT_EQ(Prep(h, Request{}, "1-10", FH_OPEN_EXCLUSIVE), FH_I11);
  // Set back at once: the host is shared, and later name expansions would fail as well.
  Host().buildResult = 0;
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// ---- OPEN and its flags -------------------------------------------------------------

TEST_F(IsamOpenTest, OpenModesAndFlagsReachTheFcbAndTheDescriptor) {
  MakeIndex();
  struct ModeCase {
    uint32_t flags;
    uint8_t modeBits;
    // The access mode of the real descriptor, read back with fcntl, so a read-only open is checked
    // at the system and not just in the FCB.
    int access;
  } modes[] = {
      {FH_OPEN_EXCLUSIVE, FH_MODE_EXCLUSIVE, O_RDWR},
      {FH_OPEN_LOCKCHECK, FH_MODE_SHARED | FH_MODE_LOCKCHECK, O_RDWR},
      {0, FH_MODE_SHARED | FH_MODE_LOCKCHECK, O_RDWR},
      {FH_OPEN_READONLY, FH_MODE_READONLY, O_RDONLY},
  };
  for (const ModeCase &m : modes) {
    SCOPED_TRACE(m.flags);
    IsamFile &o = File();
    // A bit left over from earlier use, which OPEN has to clear. FhOpenI is called directly
    // because the Open helper would wipe the bit first.
    o.fcb.indexFlags = kIdxListChecked;
    ASSERT_EQ(FhOpenI(&o.fcb, index_.c_str(), m.flags | FH_OPEN_NO_TRANS), 0);
    EXPECT_EQ(o.fcb.modeBits, m.modeBits);
    EXPECT_EQ(o.d().modeBits, m.modeBits);
    EXPECT_EQ(fcntl(o.d().fd, F_GETFL) & O_ACCMODE, m.access);
    EXPECT_EQ(o.fcb.indexFlags & kIdxListChecked, 0);
    EXPECT_TRUE(o.fcb.recordState & kRecOutsideTrans);
    EXPECT_TRUE(o.fcb.stateFlags & kStateUntouched);
    EXPECT_TRUE(IsIsam(&o.fcb));
    // MakeIndex leaves an empty data file, so the end found at opening is 0.
    EXPECT_EQ(o.fcb.cachedEof, 0);
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
  }
  // With this setting a shared open without flags no longer gets the lock-check bit; in the table
  // above the same flags gave both.
  Host().g.sharedOpenNoCheck = 1;
  IsamFile &o = File();
  ASSERT_EQ(Open(o, 0), 0);
  EXPECT_EQ(o.fcb.modeBits, FH_MODE_SHARED);
  EXPECT_FALSE(o.fcb.recordState & kRecOutsideTrans);
}

TEST_F(IsamOpenTest, BlockAllocationAndCompactionFollowTheFlags) {
  MakeIndex();
  // Either flag alone decides. With none or with both, the default mode does, which is why the
  // combined flags appear once with each default.
  const struct {
    uint32_t flags;
    int defaultMode;
    bool compaction;
  } cases[] = {
      {0, 1, true},
      {0, 0, false},
      {FH_ISAM_COMPACT_ON, 0, true},
      {FH_ISAM_COMPACT_OFF, 1, false},
      {FH_ISAM_COMPACT_ON | FH_ISAM_COMPACT_OFF, 0, false},
      {FH_ISAM_COMPACT_ON | FH_ISAM_COMPACT_OFF, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    gDefaultIsiCompactMode = c.defaultMode;
    IsamFile &o = File();
    ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE | c.flags), 0);
    // The descriptor's bit has the opposite sense: it is set when compaction is off.
    EXPECT_EQ((o.d().stateC & kIsiCNoCompaction) == 0, c.compaction);
    EXPECT_FALSE(o.d().stateB & kIsiBBlockAlloc);
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
    IsamFile &p = File();
    ASSERT_EQ(Prep(p, Request{}, "1-10", FH_OPEN_EXCLUSIVE | c.flags | FH_ISAM_BLOCK_ALLOC), 0);
    EXPECT_EQ((p.d().stateC & kIsiCNoCompaction) == 0, c.compaction);
    EXPECT_TRUE(p.d().stateB & kIsiBBlockAlloc);
    ASSERT_EQ(FhCloseI(&p.fcb, 0), 0);
  }
  gDefaultIsiCompactMode = 1;
  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE | FH_ISAM_BLOCK_ALLOC), 0);
  EXPECT_TRUE(o.d().stateB & kIsiBBlockAlloc);
}

TEST_F(IsamOpenTest, TheNoDuplicatesRequestOfTheRunOrTheFcbHolds) {
  MakeIndex();
  // Pass 0 asks nowhere and shows that the index itself does not carry the property. Pass 1 asks
  // through the run and pass 2 through the FCB, and either is enough.
  for (int how = 0; how < 3; how++) {
    IsamFile &o = File();
    if (how == 1) Host().u.noDupNames = 1;
    if (how == 2) o.fcb.optionFlags = kOptNoDupKeys;
    ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ((o.d().stateA & kIsiANoDupKey) != 0, how != 0) << how;
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
    Host().u.noDupNames = 0;
  }
}

TEST_F(IsamOpenTest, AnOpenEndOfRecordTheIndexContradictsIsRefused) {
  MakeIndex(); // LF
  int before = OpenDescriptorCount();
  IsamFile &o = File();
  EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE | 0x02), FH_I19); // CR LF asked
  EXPECT_EQ(ErrorCell(), 30);
  EXPECT_EQ(OpenDescriptorCount(), before);
  IsamFile &p = File();
  EXPECT_EQ(Open(p, FH_OPEN_EXCLUSIVE | 0x04), 0);
}

// An index as a machine of the other byte order writes it: fixed 8-byte
// records ending in LF, key columns 1-4, number form.
std::string BigEndianIndex(const std::string &dataName) {
  std::string b(2048, '\0');
  memcpy(&b[0], "KISI", 4);
  PutBe16(b, 4, 0xFC03);
  b[6] = char(0x80);
  b[7] = 0x01;
  PutBe16(b, 8, 8);
  PutBe16(b, 10, 4);
  PutBe32(b, 12, 0);
  PutBe32(b, 16, 0xFFFFFFFF);
  // Root in sector 2, valid as a number because flag byte 7 selects the number form.
  PutBe32(b, 20, 2);
  PutBe32(b, 24, 0xFFFFFFFF);
  PutBe16(b, 112, 0);
  PutBe16(b, 114, 4);
  // The name is copied without a NUL; the zeroed buffer supplies it. The name must be shorter than
  // 256 characters to stay inside its field.
  memcpy(&b[240], dataName.c_str(), dataName.size());
  return b;
}

// ---- OPEN: finding the data file -------------------------------------------------------

TEST_F(IsamOpenTest, ADataNameWithoutDirectoryIsLookedForNextToTheIndexFirst) {
  // The index in sub/, its header naming "data.txt" alone.
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string index = sub + "/index.isi", dataNext = sub + "/data.txt";
  Request r;
  r.optionFlags = kOptPrepBaseName;
  IsamFile &f = File();
  ASSERT_EQ(Prep(f, r, "1-10", FH_OPEN_EXCLUSIVE, &dataNext, &index), 0);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  fhtest::WriteFile(dataNext, std::string(40, 'N') + "\n");
  // The name alone resolves in the run's current directory, dir_.
  fhtest::WriteFile(data_, std::string(40, 'C') + "\n" + std::string(40, 'C') + "\n");
  // The two data files differ in size, 41 bytes next to the index and 82 here, so cachedEof as
  // well as the path shows which one was opened.
  FhSetPlbCurDir(dir_.c_str(), int(dir_.size()));

  IsamFile &a = File();
  ASSERT_EQ(Open(a, FH_OPEN_EXCLUSIVE, &index), 0);
  EXPECT_STREQ(a.fcb.path, dataNext.c_str());
  EXPECT_EQ(a.fcb.cachedEof, 41);
  ASSERT_EQ(FhCloseI(&a.fcb, 0), 0);

  // With the file beside the index gone, the bare name is tried in the current directory.
  ASSERT_EQ(unlink(dataNext.c_str()), 0);
  IsamFile &b = File();
  ASSERT_EQ(Open(b, FH_OPEN_EXCLUSIVE, &index), 0);
  EXPECT_STREQ(b.fcb.path, data_.c_str());
  EXPECT_EQ(b.fcb.cachedEof, 82);
  ASSERT_EQ(FhCloseI(&b.fcb, 0), 0);

  // Neither: the open fails on the name tried last, and nothing stays open.
  ASSERT_EQ(unlink(data_.c_str()), 0);
  int before = OpenDescriptorCount();
  IsamFile &c = File();
  EXPECT_EQ(Open(c, FH_OPEN_EXCLUSIVE, &index), FH_I03);
  EXPECT_EQ(ErrorFileName(), data_);
  EXPECT_EQ(Host().u.errorFcb, &c.fcb);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(c.fcb.fd, 0);
  EXPECT_EQ(c.d().fd, 0);
  EXPECT_EQ(c.d().path, nullptr);
  // The current directory belongs to the whole run, so it is taken back before other tests resolve
  // names.
  FhSetPlbCurDir(nullptr, 0);
}

TEST_F(IsamOpenTest, ADataPathJoinedBeyondANameBufferIsNotLookedFor) {
  // An index whose path leaves no room for its directory joined with
  // "data.txt" inside a name buffer.
  std::string deep = dir_;
  while (deep.size() < 430) {
    deep += '/';
    // The last piece is cut so that the directory ends at no more than 440 characters, while each
    // name stays at 60 or less.
    deep.append(std::min<size_t>(60, 440 - deep.size()), 'y');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
  }
  // The path always comes to 491 characters, whatever the length of dir_: the directory, one slash
  // and 490 minus the directory. The assertions below pin that to just under the name limit, with
  // nine more characters reaching it.
  std::string index = deep + "/" + std::string(490 - deep.size(), 'i');
  ASSERT_LT(index.size(), size_t(FH_NAME_MAX));
  ASSERT_GE(index.size() + 9, size_t(FH_NAME_MAX));
  fhtest::WriteFile(index, BigEndianIndex("data.txt"));
  int before = OpenDescriptorCount();
  IsamFile &o = File();
  EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE, &index), FH_I03);
  EXPECT_EQ(OpenDescriptorCount(), before);
  // The name alone is still tried.
  fhtest::WriteFile(data_, "ABCDEFGH\n");
  FhSetPlbCurDir(dir_.c_str(), int(dir_.size()));
  IsamFile &p = File();
  EXPECT_EQ(Open(p, FH_OPEN_EXCLUSIVE, &index), 0);
  EXPECT_STREQ(p.fcb.path, data_.c_str());
  FhSetPlbCurDir(nullptr, 0);
}

TEST_F(IsamOpenTest, AMissingIndexIsI04) {
  int before = OpenDescriptorCount();
  IsamFile &o = File();
  std::string missing = dir_ + "/none.isi";
  // A missing index has its own status, FH_I04. When the index is there and its data file is not,
  // the status is FH_I03.
  EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE, &missing), FH_I04);
  EXPECT_EQ(ErrorFileName(), missing);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// ---- OPEN: damaged and foreign indexes -----------------------------------------------

TEST_F(IsamOpenTest, DamagedIndexesAreRefusedWithTheirStatus) {
  MakeIndex();
  const std::string good = fhtest::ReadFile(index_);
  const struct {
    const char *name;
    // Each row spoils one thing in a good index. 1000 bytes cut into the two control sectors,
    // while 1024 keep them whole but lack root and head. 0x09 and 0x19 are the number form bit
    // 0x01 joined with 0x08 and 0x18.
    std::string bytes;
    FhErrorCode status;
    int cell;
  } cases[] = {
      {"version word", [&] { std::string b = good; b[4] = 0x34; b[5] = 0x12; return b; }(), FH_I15, -1},
      {"no signature", [&] { std::string b = good; b[0] = 'X'; return b; }(), FH_I15, -1},
      {"os type 0x08", [&] { std::string b = good; b[7] = 0x09; return b; }(), FH_I20, 10},
      {"os type 0x18", [&] { std::string b = good; b[7] = 0x19; return b; }(), FH_I20, 10},
      {"short", good.substr(0, 1000), FH_I60, -1},
      {"no root and head", good.substr(0, 1024), FH_I60, -1},
      {"empty", "", FH_I60, -1},
      {"key length 0", [&] { std::string b = good; b[10] = 0; b[11] = 0; return b; }(), FH_I15, -1},
      {"data name without NUL", [&] { std::string b = good; memset(&b[240], 'a', 256); return b; }(),
       FH_I15, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::WriteFile(index_, c.bytes);
    int before = OpenDescriptorCount();
    IsamFile &o = File();
    EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE), c.status);
    if (c.cell >= 0) {
      EXPECT_EQ(ErrorCell(), c.cell);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(o.d().fd, 0);
    EXPECT_EQ(o.fcb.fd, 0);
    // The fault is reported against the index, although its header also names a data file.
    EXPECT_EQ(ErrorFileName(), index_);
  }
  // The OS type 0x10 is accepted.
  std::string b = good;
  b[7] = 0x11;
  fhtest::WriteFile(index_, b);
  IsamFile &o = File();
  EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
}

TEST_F(IsamOpenTest, AnIndexOfTheOtherByteOrderOpensSwappedAndStaysInItsOrder) {
  fhtest::WriteFile(index_, BigEndianIndex("data.txt"));
  fhtest::WriteFile(data_, "ABCDEFGH\n");
  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_TRUE(o.d().stateB & kIsiBSwapped);
  EXPECT_TRUE(o.d().stateB & kIsiBNumberForm);
  EXPECT_EQ(o.d().cbKey, 4);
  EXPECT_EQ(o.d().rootPointer, 2u);
  EXPECT_EQ(o.fcb.recordLength, 8);
  // Record length 8 plus one byte for LF. An unswapped read of the bytes 00 08 would have given
  // 2048.
  EXPECT_EQ(o.fcb.slotSize, 9);
  EXPECT_STREQ(o.fcb.path, data_.c_str());

  // A key goes in and out through the engine; CLOSE writes it back in the
  // file's own order.
  MovKeyBuf(&o.d(), reinterpret_cast<const uint8_t *>("ABCD"), 4);
  o.d().Prev.cRecordLength = 9;
  // The engine gives the new entry the next number from the header. The first is 0, which is what
  // the read at the end of this test finds, and the header then holds 1.
  ASSERT_EQ(Iwrite(&o.fcb, &o.d(), kIsiInsertNewDrn), kIsiOk);
  ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
  const std::string b = fhtest::ReadFile(index_);
  EXPECT_EQ(uint8_t(b[4]), 0xFC);
  EXPECT_EQ(uint8_t(b[5]), 0x03);
  EXPECT_EQ(Be32(b, 32), 1u); // SpinCntr
  EXPECT_EQ(Be32(b, 12), 1u); // NextSeqDRN: the number of the next record
  // The number of keys in the root sector. It is a single byte, so the byte order does not affect
  // it, and neither does it affect the key text that follows.
  EXPECT_EQ(uint8_t(b[1024 + 500]), 1);
  EXPECT_EQ(b.substr(1024 + 12, 4), "ABCD");

  IsamFile &again = File();
  ASSERT_EQ(Open(again, FH_OPEN_EXCLUSIVE), 0);
  MovKeyBuf(&again.d(), reinterpret_cast<const uint8_t *>("ABCD"), 4);
  EXPECT_EQ(Iread(&again.fcb, &again.d()), kIsiOk);
  EXPECT_EQ(again.d().Prev.qDataRecordNo, 0u);
}

// ---- OPEN of file-list members ---------------------------------------------------------

TEST_F(IsamOpenTest, FileListMembersRebuildTheirKeysFromTheStoredCommand) {
  // A header whose key table is empty, its command line holding the keys.
  auto indexWith = [&](const std::string &command, bool test) {
    std::string b(2048, '\0');
    memcpy(&b[0], "KISI", 4);
    b[4] = 0x03;
    b[5] = char(0xFC);
    b[6] = char(0x80);
    b[7] = 0x01;
    b[8] = 40;
    b[10] = 20;
    memset(&b[16], 0xFF, 4);
    b[20] = 2;
    memset(&b[24], 0xFF, 4);
    if (test) {
      b[64] = 5;
      b[66] = 0x20;
      b[67] = 'X';
    }
    memcpy(&b[240], "data.txt", 8);
    // The rest of the buffer is zero, which ends the command. An empty command leaves the field as
    // it would be after a PREP without key text.
    memcpy(&b[496], command.c_str(), command.size());
    return b;
  };
  fhtest::WriteFile(data_, "");
  const struct {
    const char *name;
    std::string command;
    bool test;
    // Passed to OPEN as indexFlags: 1 opens the index as the head of a file list, 2 as a member.
    uint8_t role;
    FhErrorCode status;
    int cell;
  } cases[] = {
      {"member", "data.txt,index.isi,L40 -1-10,21-30", false, 2, 0, 0},
      {"member with options", "data.txt,index.isi,L40 -1-10,21-30,O=2", true, 2, 0, 0},
      {"member without a command", "", false, 2, FH_I23, 37},
      {"member with bad keys", "d,i,L40 -1-10,5-12", false, 2, FH_I23, 37},
      {"head", "d,i,L40 -1-10,21-30", false, 1, 0, 0},
      {"head with a test", "d,i,L40 -1-10,21-30", true, 1, FH_I23, 41},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::WriteFile(index_, indexWith(c.command, c.test));
    int before = OpenDescriptorCount();
    IsamFile &o = File();
    EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE, nullptr, c.role), c.status);
    if (c.status) {
      // Three failures share one status, so the cell is what separates them: 37 for keys that
      // cannot be rebuilt, 41 for a head whose index has selection tests. A member may have such
      // tests.
      EXPECT_EQ(ErrorCell(), c.cell);
      EXPECT_EQ(OpenDescriptorCount(), before);
      continue;
    }
    EXPECT_EQ(KeyTable(o.d()), (std::vector<Span>{{0, 10}, {20, 10}}));
    EXPECT_TRUE(o.d().stateA & kIsiAHeaderDirty);
    ASSERT_EQ(FhCloseI(&o.fcb, 0), 0);
    // The rebuilt table went out with the header.
    const std::string b = fhtest::ReadFile(index_);
    EXPECT_EQ(Le32(b, 116), (10u << 16) | 20);
  }
  // A read-only member keeps the rebuilt table in memory only.
  const std::string stored = indexWith("d,i,L40 -1-10", false);
  fhtest::WriteFile(index_, stored);
  IsamFile &ro = File();
  ASSERT_EQ(Open(ro, FH_OPEN_READONLY, nullptr, 2), 0);
  EXPECT_EQ(KeyTable(ro.d()), (std::vector<Span>{{0, 10}}));
  // The table in memory differs from the file, but a descriptor opened for reading cannot write
  // it. CLOSE must still succeed and leave the stored bytes alone.
  EXPECT_EQ(FhCloseI(&ro.fcb, 0), 0);
  EXPECT_EQ(fhtest::ReadFile(index_), stored);

  // Not a list member: the empty table stays empty.
  fhtest::WriteFile(index_, indexWith("d,i,L40 -1-10", false));
  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_TRUE(KeyTable(o.d()).empty());
}

TEST_F(IsamOpenTest, AnIndexOverItselfIsRefused) {
  // The header names the index file itself as its data file.
  MakeIndex();
  std::string b = fhtest::ReadFile(index_);
  // The old name is cleared first, so no tail of it can remain behind the new one.
  memset(&b[240], 0, 256);
  memcpy(&b[240], index_.c_str(), index_.size());
  fhtest::WriteFile(index_, b);
  int before = OpenDescriptorCount();
  IsamFile &o = File();
  EXPECT_EQ(Open(o, FH_OPEN_EXCLUSIVE), FH_I11);
  EXPECT_EQ(ErrorCell(), 96);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(fhtest::ReadFile(index_), b);
}

// ---- CLOSE --------------------------------------------------------------------------

TEST_F(IsamOpenTest, CloseFlushesADirtyIndexAndTheKeysStay) {
  IsamFile &f = File();
  ASSERT_EQ(Prep(f, Request{}, "1-10,21-30", FH_OPEN_EXCLUSIVE), 0);
  const char *keys[] = {"KEY-000003", "KEY-000001", "KEY-000002"};
  for (const char *k : keys) {
    // The ten characters are padded with blanks to the 20 bytes of the two ranges. The keys are
    // inserted out of order, so record numbers follow insertion: KEY-000003 is 0, KEY-000001 is 1
    // and KEY-000002 is 2.
    std::string key = std::string(k) + std::string(10, ' ');
    MovKeyBuf(&f.d(), reinterpret_cast<const uint8_t *>(key.data()), 20);
    f.d().Prev.cRecordLength = 41;
    ASSERT_EQ(Iwrite(&f.fcb, &f.d(), kIsiInsertNewDrn), kIsiOk) << k;
  }
  // A change only the images hold.
  IsiSetHeaderU32(&f.d(), kIsiHdrFirstMapSector, 0x12345678);
  ASSERT_TRUE(f.d().stateA & kIsiAHeaderDirty);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  EXPECT_EQ(f.fcb.fd, 0);
  EXPECT_EQ(f.fcb.bufferBlock, nullptr);
  // CLOSE frees the buffer but not the descriptor block, which still belongs to the test's file
  // object.
  EXPECT_EQ(f.fcb.kindBlock, f.fd.get());
  EXPECT_EQ(f.d().fd, 0);
  EXPECT_EQ(f.d().path, nullptr);

  const std::string b = fhtest::ReadFile(index_);
  EXPECT_EQ(Le32(b, 28), 0x12345678u);
  EXPECT_EQ(Le32(b, 32), 3u);  // SpinCntr
  EXPECT_EQ(Le32(b, 12), 3u);  // NextSeqDRN (number form)
  EXPECT_EQ(Le32(b, 44), 3u);  // active count
  // The insertions went to the index alone. No record was written, so its data file must still be
  // empty.
  EXPECT_TRUE(fhtest::ReadFile(data_).empty());

  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_READONLY), 0);
  std::string key = std::string("KEY-000002") + std::string(10, ' ');
  MovKeyBuf(&o.d(), reinterpret_cast<const uint8_t *>(key.data()), 20);
  EXPECT_EQ(Iread(&o.fcb, &o.d()), kIsiOk);
  EXPECT_EQ(o.d().Prev.qDataRecordNo, 2u);
}

TEST_F(IsamOpenTest, CloseInDeleteModeOfAnExclusiveOpenRemovesBothFiles) {
  MakeIndex();
  IsamFile &shared = File();
  ASSERT_EQ(Open(shared, FH_OPEN_LOCKCHECK), 0);
  // Delete mode on a shared open closes the file as usual but removes nothing, since other
  // programs may be using it.
  ASSERT_EQ(FhCloseI(&shared.fcb, FH_CLOSE_DELETE), 0);
  EXPECT_EQ(access(data_.c_str(), F_OK), 0);
  EXPECT_EQ(access(index_.c_str(), F_OK), 0);

  int before = OpenDescriptorCount();
  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
  // One descriptor for the index and one for the data file; the same count drops back after the
  // close.
  EXPECT_EQ(OpenDescriptorCount(), before + 2);
  ASSERT_EQ(FhCloseI(&o.fcb, FH_CLOSE_DELETE), 0);
  EXPECT_NE(access(data_.c_str(), F_OK), 0);
  EXPECT_NE(access(index_.c_str(), F_OK), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(o.fcb.fd, 0);
  EXPECT_EQ(o.d().fd, 0);
}

TEST_F(IsamOpenTest, CloseKeepingTheFcbClosesBothFilesAndFreesNothing) {
  MakeIndex();
  int before = OpenDescriptorCount();
  IsamFile &o = File();
  ASSERT_EQ(Open(o, FH_OPEN_EXCLUSIVE), 0);
  // The run asks CLOSE to keep the FCB: both files are closed, but the record buffer and the path
  // stay allocated until a second CLOSE.
  Host().u.closeKeepsFcb = 1;
  EXPECT_EQ(FhCloseI(&o.fcb, 0), 0);
  Host().u.closeKeepsFcb = 0;
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_TRUE(o.fcb.modeBits & FH_MODE_CLOSEDKEPT);
  EXPECT_NE(o.fcb.bufferBlock, nullptr);
  EXPECT_NE(o.d().path, nullptr);
  EXPECT_EQ(o.d().fd, 0);
  // The closing of a kept FCB frees it.
  EXPECT_EQ(FhCloseI(&o.fcb, 0), 0);
  EXPECT_EQ(o.fcb.bufferBlock, nullptr);
  EXPECT_EQ(o.d().path, nullptr);
}

// ---- Remote names ---------------------------------------------------------------------

struct RemoteCalls {
  int scans = 0, opens = 0, preps = 0;
  uint32_t flags = 0;
  std::string name;
};
RemoteCalls gRemote;

int ScanServerNames(const char *name, FmanagerInfo *, FCB *, int) {
  gRemote.scans++;
  // A name counts as remote by its prefix alone, so the tests choose the route through the name
  // they pass.
  return strncmp(name, "srv:", 4) == 0 ? 1 : 0;
}
FhErrorCode RemoteOpen(FCB *, FmanagerInfo *, uint32_t flags) {
  gRemote.opens++;
  gRemote.flags = flags;
  // A status of its own, so the caller can see that the answer came from the remote function and
  // was passed on unchanged.
  return FH_I81;
}
FhErrorCode RemotePrep(FCB *, FmanagerInfo *, const char *index, const char *, uint32_t flags,
                       uint16_t) {
  gRemote.preps++;
  gRemote.flags = flags;
  gRemote.name = index;
  return FH_I81;
}

TEST_F(IsamOpenTest, RemoteNamesGoToTheRemoteTwins) {
  // The remote functions are global. They are saved here and put back at the end, and the checks
  // in between are EXPECTs, so a failed one does not skip the restoring.
  const FhRemoteFloor saved = gFhUpper.remote;
  gFhUpper.remote.ScanForFmanagerInfo = ScanServerNames;
  gFhUpper.remote.OpenI = RemoteOpen;
  gFhUpper.remote.PrepIEx = RemotePrep;
  gRemote = RemoteCalls{};
  int before = OpenDescriptorCount();

  IsamFile &o = File();
  EXPECT_EQ(FhOpenI(&o.fcb, "srv:index.isi", FH_OPEN_LOCKCHECK), FH_I81);
  EXPECT_EQ(gRemote.opens, 1);
  EXPECT_EQ(gRemote.flags, uint32_t(FH_OPEN_LOCKCHECK));
  EXPECT_EQ(o.d().fd, 0);

  IsamFile &p = File();
  p.fcb.recordLength = 40;
  EXPECT_EQ(FhPrepIEx(&p.fcb, "data.txt", "srv:index.isi", "1-4", FH_OPEN_EXCLUSIVE, 4), FH_I81);
  EXPECT_EQ(gRemote.preps, 1);
  EXPECT_EQ(gRemote.name, "srv:index.isi");
  EXPECT_EQ(p.fcb.fd, 0);

  // Flag 0x200 keeps a PREP local: the scanner is not asked.
  int scans = gRemote.scans;
  IsamFile &q = File();
  std::string local = dir_ + "/srv:index.isi";
  EXPECT_EQ(Prep(q, Request{}, "1-4", FH_OPEN_EXCLUSIVE | FH_OPEN_NO_REDIRECT, nullptr, &local), 0);
  // The path starts with dir_ and not with "srv:", so even a scan would have called it local. The
  // unchanged scan count is what proves that no question was asked.
  EXPECT_EQ(gRemote.scans, scans);
  EXPECT_EQ(gRemote.preps, 1);
  EXPECT_EQ(FhCloseI(&q.fcb, 0), 0);
  gFhUpper.remote = saved;
  EXPECT_EQ(OpenDescriptorCount(), before);
}


// ---- Other programs' locks -------------------------------------------------------------

TEST_F(IsamOpenTest, OpensMeetTheLocksOfOtherPrograms) {
  MakeIndex();
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(data_)));
  // Another program has the data file open shared.
  ASSERT_EQ(child.Ask("textlock " + std::to_string(FH_MODE_SHARED | FH_MODE_LOCKCHECK)), "0");
  // Counted after the child has started, so that descriptors used to talk to it are part of both
  // counts.
  int before = OpenDescriptorCount();
  IsamFile &x = File();
  EXPECT_EQ(Open(x, FH_OPEN_EXCLUSIVE), FH_I25);
  EXPECT_EQ(ErrorFileName(), data_);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(x.d().fd, 0);
  IsamFile &s = File();
  ASSERT_EQ(Open(s, FH_OPEN_LOCKCHECK), 0);
  ASSERT_EQ(FhCloseI(&s.fcb, 0), 0);

  // A shared PREP waits for the whole-file lock before it empties the data.
  fhtest::WriteFile(data_, std::string(40, 'D') + "\n");
  const std::string whole = "0 " + std::to_string(INT64_MAX);
  ASSERT_EQ(child.Ask("lock w " + whole), "0");
  // Send does not wait for the reply as Ask does. The child lets go after 300 ms while PREP is
  // waiting here, and its reply is collected afterwards by Receive.
  ASSERT_TRUE(child.Send("sleep-unlock 300 " + whole));
  int64_t start = fhtest::NowMs();
  IsamFile &p = File();
  ASSERT_EQ(Prep(p, Request{}, "1-10", FH_OPEN_LOCKCHECK), 0);
  // The lower bound is 50 ms short of the child's delay, because the clock is read a little after
  // the child got its order.
  EXPECT_GE(fhtest::NowMs() - start, 250);
  EXPECT_EQ(child.Receive(), "0");
  EXPECT_EQ(fhtest::ReadFile(data_), "");
  // ... and releases it at the end.
  EXPECT_EQ(child.Ask("probe w " + whole), "U");
  ASSERT_EQ(FhCloseI(&p.fcb, 0), 0);
  child.Stop();
}

} // namespace
