// aam_maint_test.cpp - WRITE, INSERT, UPDATE and DELETE of AAM files.  The
// bits are read back from the index file by hand: block 0 starts at 768,
// record r has its existence bit in byte 768 + r / 8 (mask 1 << r % 8) and
// its bit of bucket b in byte 768 + 256 b + r / 8.  The buckets a key hits
// are the hand-computed cases of the hashing's worked examples: key 1
// holding ABC hits 14, 125, 212, 23 and 53; ABD hits 14, 125, 213, 123
// and 63 (start A 11+3, AB 110+12+3, ABD 76+120+14+3, end D 120+3, end
// BD 176+140-256+3).
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "indexed/aam_format.h"
#include "support/aam_files.h"
#include "support/fault_injection.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;
using fhtest::PrepAam;
using fhtest::ReadFile;
using fhtest::SysFaults;
using fhtest::UpdateAam;
using fhtest::WriteAam;
using fhtest::WriteFile;

// ABC and ABD differ only in their last column, so the sets share the start buckets 14 and 125 and
// differ in the other three. An update from one to the other must therefore keep two bits and move
// three.
const std::set<unsigned> kAbc = {14, 125, 212, 23, 53};
const std::set<unsigned> kAbd = {14, 125, 213, 123, 63};

// Three header sectors of 256 bytes. The '87 layout has only two, so this offset and the helpers
// built on it do not fit such a file.
constexpr size_t kBlock0 = 768;

// Looks into block 0 only, so r must stay below 2048 (256 bytes of 8 bits). The answer is the
// masked bit, not 0 or 1: record 2 gives 4. The cast keeps a byte such as 0xFF from being
// sign-extended.
uint8_t Existence(const std::string &index, unsigned r) {
  return uint8_t(index[kBlock0 + r / 8]) & (1u << (r % 8));
}
// The buckets whose bit of record r is set.
std::set<unsigned> Buckets(const std::string &index, unsigned r) {
  std::set<unsigned> s;
  // Starts at 1 because sector 0 of a block holds the existence bits, not a bucket. As with
  // Existence, r must be below 2048.
  for (unsigned b = 1; b < 256; b++)
    if (uint8_t(index[kBlock0 + 256 * b + r / 8]) & (1u << (r % 8))) s.insert(b);
  return s;
}

// Fixed records of 10 columns and LF, key 1 at column 1 for 3 columns.
AamShape Shape() {
  AamShape s;
  s.recordLength = 10;
  // Columns count from 0, so the key is the ABC of "xABC". Column 0 stays outside the key, and the
  // tests use it for select values and for changes that must not touch the index.
  s.keys = {{1, 3}};
  return s;
}

// The 11 bytes a fixed record takes in the data file: blanks up to 10 columns, then LF. The record
// must not be longer than 10, or the unsigned subtraction wraps.
std::string Slot(const std::string &record) {
  return record + std::string(10 - record.size(), ' ') + "\n";
}

class AamMaint : public fhtest::AamFilesTest {
protected:
  // EXPECT is used because an ASSERT cannot return from a function with a result. Each call
  // prepares the same pair of paths and the tests count on starting at slot 0, so a test that
  // loops calls CloseFiles before the next round.
  AamFile &Prep(const AamShape &shape = Shape(), uint32_t flags = FH_OPEN_EXCLUSIVE) {
    AamFile &f = File();
    EXPECT_EQ(PrepAam(f, shape, data_, index_, flags), 0);
    return f;
  }
};

// Besides the bits, WRITE notes the file and the byte position of its record for a later INSERT:
// the second record is slot 1, so its position is 1 * 11 = 11.
TEST_F(AamMaint, WriteSetsTheExistenceAndBucketBitsOfItsSlot) {
  AamFile &f = Prep();
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  ASSERT_EQ(WriteAam(f, "xABD"), 0);
  std::string index = ReadFile(index_);
  EXPECT_TRUE(Existence(index, 0));
  EXPECT_TRUE(Existence(index, 1));
  EXPECT_FALSE(Existence(index, 2));
  EXPECT_EQ(Buckets(index, 0), kAbc);
  EXPECT_EQ(Buckets(index, 1), kAbd);
  EXPECT_EQ(ReadFile(data_), Slot("xABC") + Slot("xABD"));
  EXPECT_EQ(Host().u.lastIndexFcb, &f.fcb);
  EXPECT_EQ(Host().u.lastIndexPos, 11);
}

TEST_F(AamMaint, WriteReusesTheLowestClearExistenceBit) {
  struct Case {
    uint8_t existence; // byte 0 of the existence sector before the WRITE
    // The lowest clear bit wins even when higher ones are set: 0x05 is binary 101, so bit 1 is
    // free and the record goes to byte 11 of the data; 0xFE leaves only bit 0.
    unsigned slot;     // where the record goes
  } cases[] = {{0x00, 0}, {0x05, 1}, {0x07, 3}, {0xFE, 0}, {0x7F, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.existence));
    AamFile &f = Prep();
    std::string index = ReadFile(index_);
    // The byte is patched behind the open FCB, so the test passes only if WRITE takes the
    // existence sector from the file and not from a copy kept since PREP.
    index[kBlock0] = char(c.existence);
    WriteFile(index_, index);
    ASSERT_EQ(WriteAam(f, "xABC"), 0);
    index = ReadFile(index_);
    EXPECT_EQ(uint8_t(index[kBlock0]), c.existence | (1u << c.slot));
    EXPECT_EQ(Buckets(index, c.slot), kAbc);
    EXPECT_EQ(ReadFile(data_).substr(11 * c.slot, 11), Slot("xABC"));
    CloseFiles();
  }
}

TEST_F(AamMaint, FullFirstBlockGoesToTheNextWhichIsAdded) {
  AamFile &f = Prep();
  std::string index = ReadFile(index_);
  // Marks all 2048 slots of block 0 as taken, though the data file is still empty.
  memset(&index[kBlock0], 0xFF, 256);
  WriteFile(index_, index);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  index = ReadFile(index_);
  ASSERT_EQ(index.size(), 768u + 2 * 65536u);
  // Slot 2048 is the first of block 1, hence byte 0 and mask 0x01, both in the existence sector
  // and in bucket 14 below. The data file then ends at 2048 * 11 + 11, though no record was
  // written before that slot.
  EXPECT_EQ(uint8_t(index[kBlock0 + 65536]), 0x01);
  EXPECT_EQ(uint8_t(index[kBlock0 + 65536 + 14 * 256]), 0x01);
  EXPECT_EQ(ReadFile(data_).size(), 2048u * 11 + 11);
}

TEST_F(AamMaint, AppendModeWritesAtTheEnd) {
  AamShape shape = Shape();
  // With bit 0x20 added, WRITE takes its slot from the end of the data and not from the first
  // clear existence bit.
  shape.fileFlags = FH_FILE_FIXED | 0x20;
  AamFile &f = Prep(shape);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  ASSERT_EQ(WriteAam(f, "xABD"), 0);
  // Clear bits do not draw an appended record back.  (The bits are
  // cleared through the system calls of the library, as every change of
  // this process to a file it holds open is.)
  int fd = SysOpen(index_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const uint8_t zero = 0;
  ASSERT_EQ(SysPwrite(fd, &zero, 1, kBlock0), 1);
  SysClose(fd);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  std::string index = ReadFile(index_);
  // The third record sits in slot 2, mask 0x04. A search for the lowest clear bit would have given
  // slot 0 and 0x01, since the whole byte had just been cleared.
  EXPECT_EQ(uint8_t(index[kBlock0]), 0x04);
  EXPECT_EQ(Buckets(index, 2), kAbc);
  EXPECT_EQ(ReadFile(data_), Slot("xABC") + Slot("xABD") + Slot("xABC"));
}

// The condition decides the bucket bits only. The existence bit is set either way, so the slot of
// a record left out of the index still counts as taken. With '#' (not equal) and value Y, "YABC"
// fails and "NABC" is indexed.
TEST_F(AamMaint, RecordFailingTheSelectConditionGetsNoBucketBits) {
  struct Case {
    uint8_t op;
    const char *record;
    bool indexed;
  } cases[] = {{'=', "YABC", true}, {'=', "NABC", false}, {'#', "YABC", false},
               {'#', "NABC", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, char(c.op)) + c.record);
    AamShape shape = Shape();
    shape.selectColumn = 0;
    shape.selectLength = 1;
    shape.selectOperator = c.op;
    shape.selectValue = "Y";
    AamFile &f = Prep(shape);
    ASSERT_EQ(WriteAam(f, c.record), 0);
    std::string index = ReadFile(index_);
    EXPECT_TRUE(Existence(index, 0));
    EXPECT_EQ(Buckets(index, 0), c.indexed ? kAbc : std::set<unsigned>{});
    CloseFiles();
  }
}

TEST_F(AamMaint, UpdateWithoutKeyChangeWritesNoBucketByte) {
  AamFile &f = Prep();
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  // Taken after the WRITE, so that any difference comes from the UPDATE alone. The new text
  // changes column 0 and the columns behind the key, while columns 1-3 stay ABC.
  const uint32_t writes = Host().g.aamSectorWrites;
  ASSERT_EQ(UpdateAam(f, "yABCzzzz"), 0);
  EXPECT_EQ(Host().g.aamSectorWrites, writes);
  EXPECT_EQ(Buckets(ReadFile(index_), 0), kAbc);
  EXPECT_EQ(ReadFile(data_), Slot("yABCzzzz"));
}

TEST_F(AamMaint, UpdateMovesTheBitsToTheNewKeysBuckets) {
  AamFile &f = Prep();
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  // UPDATE works on the record just written, with no read between. Buckets 212, 23 and 53 must
  // lose the bit, 213, 123 and 63 gain it, and 14 and 125 keep it.
  ASSERT_EQ(UpdateAam(f, "xABD"), 0);
  std::string index = ReadFile(index_);
  EXPECT_TRUE(Existence(index, 0));
  EXPECT_EQ(Buckets(index, 0), kAbd);
  EXPECT_EQ(ReadFile(data_), Slot("xABD"));
}

// A WRITE makes its record the current one and a DELETE ends that, so a second DELETE without a
// read or write between gets the same FH_I40 as a fresh file.
TEST_F(AamMaint, UpdateAndDeleteNeedACurrentRecord) {
  AamFile &f = Prep();
  EXPECT_EQ(UpdateAam(f, "xABC"), FH_I40);
  EXPECT_EQ(FhDeleteA(&f.fcb, 1), FH_I40);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  ASSERT_EQ(FhDeleteA(&f.fcb, 1), 0);
  EXPECT_EQ(FhDeleteA(&f.fcb, 1), FH_I40);
}

TEST_F(AamMaint, DeleteRemovesTheRecordAndDeletekOnlyItsBits) {
  // Mode 1 removes the record from the data as well; modes 0 and 2 clear only its index bits.
  for (uint8_t mode : {uint8_t{1}, uint8_t{0}, uint8_t{2}}) {
    SCOPED_TRACE(int(mode));
    AamFile &f = Prep();
    ASSERT_EQ(WriteAam(f, "xABC"), 0);
    ASSERT_EQ(WriteAam(f, "xABD"), 0);
    ASSERT_EQ(FhDeleteA(&f.fcb, mode), 0);
    std::string index = ReadFile(index_);
    EXPECT_TRUE(Existence(index, 0));
    EXPECT_FALSE(Existence(index, 1));
    EXPECT_EQ(Buckets(index, 0), kAbc);
    EXPECT_EQ(Buckets(index, 1), std::set<unsigned>{});
    std::string data = ReadFile(data_);
    // Mode 1 overwrites the entire slot with NULs, its LF included. In the other modes the old
    // text stays until the next WRITE reuses the slot, which the cleared existence bit allows.
    EXPECT_EQ(data.substr(11, 11), mode == 1 ? std::string(11, '\0') : Slot("xABD"));
    // The freed slot takes the next record.
    ASSERT_EQ(WriteAam(f, "xABC"), 0);
    EXPECT_EQ(ReadFile(data_).substr(11, 11), Slot("xABC"));
    EXPECT_EQ(Buckets(ReadFile(index_), 1), kAbc);
    CloseFiles();
  }
}

TEST_F(AamMaint, DeleteOnVariableLengthLeavesEveryBit) {
  AamShape shape = Shape();
  // Without FH_FILE_FIXED the records have variable length: "xABC" is stored as 5 bytes with its
  // LF and is not padded. DELETE turns those 5 bytes into NULs but leaves the index byte for byte
  // as it was.
  shape.fileFlags = 0;
  AamFile &f = Prep(shape);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  std::string before = ReadFile(index_);
  EXPECT_TRUE(Existence(before, 0));
  EXPECT_EQ(Buckets(before, 0), kAbc);
  ASSERT_EQ(FhDeleteA(&f.fcb, 1), 0);
  EXPECT_EQ(ReadFile(index_), before);
  EXPECT_EQ(ReadFile(data_), std::string(5, '\0'));
}

TEST_F(AamMaint, InsertWithoutANotedRecordOrAfterAnotherFile) {
  AamFile &f = Prep();
  // Both the noted FCB and the noted inode are cleared, so that INSERT finds no last record at all
  // and answers FH_I38. A noted record of a different data file gives FH_I39 instead.
  Host().u.lastIndexFcb = nullptr;
  Host().u.lastIndexInode = 0;
  EXPECT_EQ(FhInsertA(&f.fcb), FH_I38);

  AamFile &other = File();
  ASSERT_EQ(PrepAam(other, Shape(), Path("other.txt"), Path("other.aam"), FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(WriteAam(other, "xABC"), 0);
  EXPECT_EQ(FhInsertA(&f.fcb), FH_I39);
  // Nothing of the other file's record reached this index.
  EXPECT_FALSE(Existence(ReadFile(index_), 0));
}

TEST_F(AamMaint, InsertIndexesTheRecordWrittenThroughAnotherIndexOfTheData) {
  // Opened without FH_OPEN_EXCLUSIVE because the second index is prepared over the same data file
  // while this one is still open.
  AamFile &first = Prep(Shape(), 0);
  ASSERT_EQ(WriteAam(first, "xABC"), 0);
  ASSERT_EQ(WriteAam(first, "xABD"), 0);
  const std::string second = Path("second.aam");
  AamFile &g = File();
  AamShape keys2 = Shape();
  keys2.keys = {{1, 3}};
  ASSERT_EQ(PrepAam(g, keys2, data_, second, FH_ISAM_KEEP_DATA), 0);
  EXPECT_EQ(ReadFile(data_), Slot("xABC") + Slot("xABD"));
  // The PREP of the second index must leave the noted position alone, since INSERT finds its
  // record by it: 11 / 11 is slot 1. Only that last record is indexed, so slot 0 stays clear in
  // the second index.
  EXPECT_EQ(Host().u.lastIndexPos, 11);
  ASSERT_EQ(FhInsertA(&g.fcb), 0);
  std::string index = ReadFile(second);
  EXPECT_FALSE(Existence(index, 0));
  EXPECT_TRUE(Existence(index, 1));
  EXPECT_EQ(Buckets(index, 1), kAbd);
}

TEST_F(AamMaint, ReadOnlyAndFileListFcbsRefuseChanges) {
  AamFile &f = Prep();
  ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
  AamFile &r = File();
  ASSERT_EQ(FhOpenA(&r.fcb, index_.c_str(), 0, FH_OPEN_READONLY), 0);
  EXPECT_EQ(WriteAam(r, "xABC"), FH_I26);
  EXPECT_EQ(FhInsertA(&r.fcb), FH_I26);
  AamFile &l = File();
  ASSERT_EQ(FhOpenA(&l.fcb, index_.c_str(), 0, 0), 0);
  // Bit 0x01 of indexFlags is set by hand on an otherwise writable file, so the refusal with
  // FH_I23 and cell 38 comes from this bit alone.
  l.fcb.indexFlags |= 0x01;
  EXPECT_EQ(WriteAam(l, "xABC"), FH_I23);
  EXPECT_EQ(*Host().g.errorCell, 38);
  l.fcb.indexFlags &= static_cast<uint8_t>(~0x01);
  // A zeroed FCB carries no AAM kind and is refused like a null pointer, with FH_I05.
  FCB none;
  memset(&none, 0, sizeof none);
  EXPECT_EQ(FhWriteA(&none, nullptr), FH_I05);
  EXPECT_EQ(FhWriteA(nullptr, nullptr), FH_I05);
}

// The record write, the existence write and the first bucket write fail
// in turn: no record stays half indexed.
TEST_F(AamMaint, FailedWriteLeavesNoHalfIndexedRecord) {
  struct Case {
    const char *what;
    // Counted from the start of the failing WRITE, whose order is record, existence bit, bucket
    // bits. Status 0 in the first row means that any error will do.
    uint32_t nth; // the write that fails
    FhErrorCode status;
  } cases[] = {{"record write", 1, 0}, {"existence write", 2, FH_I45}, {"bucket write", 3, FH_I45}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AamFile &f = Prep();
    ASSERT_EQ(WriteAam(f, "xABC"), 0);
    const std::string index = ReadFile(index_);
    FhErrorCode st;
    {
      // The inner scope ends the fault before the files are checked and the WRITE is repeated.
      SysFaults faults;
      faults.Fail(kSysWrite, c.nth, EIO);
      st = WriteAam(f, "xABD");
    }
    EXPECT_NE(st, 0);
    if (c.status) {
      EXPECT_EQ(st, c.status);
    }
    std::string after = ReadFile(index_);
    EXPECT_FALSE(Existence(after, 1));
    EXPECT_EQ(Buckets(after, 1), std::set<unsigned>{});
    // Stronger than the two checks above: whatever was written before the failure has been taken
    // back, in every byte of the index.
    EXPECT_EQ(after, index);
    std::string data = ReadFile(data_);
    EXPECT_EQ(data.substr(0, 11), Slot("xABC"));
    // The data file may have grown by the failed record, but then its tail must hold NULs only.
    if (data.size() > 11) {
      EXPECT_EQ(data.substr(11), std::string(data.size() - 11, '\0'));
    }
    // The slot is free for the next record.
    ASSERT_EQ(WriteAam(f, "xABD"), 0);
    EXPECT_EQ(Buckets(ReadFile(index_), 1), kAbd);
    EXPECT_EQ(ReadFile(data_), Slot("xABC") + Slot("xABD"));
    CloseFiles();
  }
}

TEST_F(AamMaint, SelectRecordWalksColumnsOfVariableRecords) {
  AamShape shape = Shape();
  shape.fileFlags = 0;
  shape.selectColumn = 8;
  shape.selectLength = 2;
  shape.selectOperator = '=';
  shape.selectValue = "OK";
  AamFile &f = Prep(shape);
  struct Case {
    // Columns are counted with tabs expanded: in "a\tOK" the tab runs to column 8, so OK stands in
    // columns 8-9 although it is at bytes 2-3.
    const char *record;
    int passes;
  } cases[] = {{"abcdefghOK\n", 1}, {"a\tOK\n", 1}, {"abc\n", 0}, {"abcdefghNO\n", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    memcpy(f.fcb.recordBuffer, c.record, strlen(c.record));
    // The buffer is not cleared between cases. When "abc\n" is tried, bytes 8-9 still hold the OK
    // of the first case, so the expected 0 shows that the walk stops at the end of the record.
    f.fcb.validBytes = static_cast<uint16_t>(strlen(c.record));
    EXPECT_EQ(FhSelectRecordA(&f.fcb, &f.b()), c.passes);
  }
}

TEST_F(AamMaint, UpperCaseKeysHashLikeTheirCapitals) {
  AamShape shape = Shape();
  shape.upperKeys = true;
  AamFile &f = Prep(shape);
  ASSERT_EQ(WriteAam(f, "xabc"), 0);
  std::string index = ReadFile(index_);
  // Bit 0 of header byte 6 is how the index file itself records that case is ignored.
  EXPECT_EQ(uint8_t(index[6]) & 0x01, 0x01);
  EXPECT_EQ(Buckets(index, 0), kAbc);
}

TEST_F(AamMaint, Index87HasItsBlocksBehindTheShortHeaderAndNoKeyOffset) {
  AamShape shape = Shape();
  const std::string data = Path("d.txt"), index = Path("d.aam");
  if (data.size() > 46) GTEST_SKIP() << "temporary directory too deep for a '87 name";
  AamFile &f = File();
  ASSERT_EQ(PrepAam(f, shape, data, index, FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87), 0);
  ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
  AamFile &g = File();
  // Reopening makes OPEN recognise the '87 header from the file, with no help from the PREP flags.
  ASSERT_EQ(FhOpenA(&g.fcb, index.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_EQ(g.b().headerSectors, 2);
  ASSERT_EQ(WriteAam(g, "xABC"), 0);
  std::string b = ReadFile(index);
  ASSERT_EQ(b.size(), 512u + 65536u);
  EXPECT_EQ(uint8_t(b[512]), 0x01);
  std::set<unsigned> hit;
  for (unsigned k = 1; k < 256; k++)
    if (uint8_t(b[512 + 256 * k]) & 1) hit.insert(k);
  // Each bucket is 3 lower than in kAbc (14 - 3 = 11, 212 - 3 = 209), as the '87 hashing adds
  // nothing for the key. The loop above replaces Buckets because the blocks start at 512.
  EXPECT_EQ(hit, (std::set<unsigned>{11, 122, 209, 20, 50}));
}

// The old bits are not cleared, so the record ends up in the union of both keys: 5 + 5 less the
// shared 14 and 125, eight buckets.
TEST_F(AamMaint, UpdateOnVariableLengthKeepsTheOldKeysBits) {
  AamShape shape = Shape();
  shape.fileFlags = 0;
  AamFile &f = Prep(shape);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  ASSERT_EQ(UpdateAam(f, "xABD"), 0);
  std::set<unsigned> both = kAbc;
  both.insert(kAbd.begin(), kAbd.end());
  std::string index = ReadFile(index_);
  EXPECT_TRUE(Existence(index, 0));
  EXPECT_EQ(Buckets(index, 0), both);
  EXPECT_EQ(ReadFile(data_), "xABD\n");
}

TEST_F(AamMaint, IndexReadErrorIsI45AndWritesNothing) {
  AamFile &f = Prep();
  const std::string index = ReadFile(index_);
  FhErrorCode st;
  {
    SysFaults faults;
    faults.Fail(kSysRead, 1, EIO);
    st = WriteAam(f, "xABC");
    // Shows that the index is read before anything is written, so a failed read leaves neither a
    // record nor a bit behind.
    EXPECT_EQ(faults.Count(kSysWrite), 0u) << faults.Describe();
  }
  EXPECT_EQ(st, FH_I45);
  EXPECT_EQ(ReadFile(index_), index);
  EXPECT_EQ(ReadFile(data_), "");
}

TEST_F(AamMaint, GrowthKeepsWhatTheFileHoldsOfAPartialBlock) {
  AamFile &f = Prep();
  std::string index = ReadFile(index_);
  memset(&index[kBlock0], 0xFF, 256);
  // Block 1 reaches 3 bytes into its existence sector: slots 2048-2064
  // taken, so the record goes to slot 2065 (byte 2, mask 0x02).
  index += std::string("\xFF\xFF\x01", 3);
  WriteFile(index_, index);
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  index = ReadFile(index_);
  // The partial block is filled up to its full 65536 bytes.
  ASSERT_EQ(index.size(), 768u + 2 * 65536u);
  EXPECT_EQ(uint8_t(index[kBlock0 + 65536]), 0xFF);
  // The 0x01 already there plus the new 0x02. Had the growth zeroed the block, its 17 taken slots
  // would be lost and the record would have landed in slot 2048.
  EXPECT_EQ(uint8_t(index[kBlock0 + 65536 + 2]), 0x03);
  EXPECT_EQ(ReadFile(data_).size(), (2065u + 1) * 11);
}

TEST_F(AamMaint, DeleteWhoseBitsCannotBeClearedKeepsTheRecord) {
  AamFile &f = Prep();
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  FhErrorCode st;
  {
    SysFaults faults;
    // The first write of a DELETE is to the index. The record is cleared only after its bits, so a
    // failure here leaves its text intact.
    faults.Fail(kSysWrite, 1, EIO);
    st = FhDeleteA(&f.fcb, 1);
  }
  EXPECT_EQ(st, FH_I45);
  EXPECT_EQ(ReadFile(data_), Slot("xABC"));
}

TEST_F(AamMaint, InsertRefusesANotedSlotThatIsNotThisFilesSlot) {
  AamFile &f = Prep();
  ASSERT_EQ(WriteAam(f, "xABC"), 0);
  struct Case {
    uint16_t slot;
    int cell;
  } cases[] = {{5, 103}, {12, 103}, {0, 103}};
  // The noted slot size must equal this file's 11 bytes; smaller, larger and zero sizes are all
  // refused with FH_I47 before the position is used.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slot);
    Host().u.lastIndexSlotSize = c.slot;
    EXPECT_EQ(FhInsertA(&f.fcb), FH_I47);
    EXPECT_EQ(*Host().g.errorCell, c.cell);
  }
  Host().u.lastIndexSlotSize = 11;
  Host().u.lastIndexPos = -5;
  EXPECT_EQ(FhInsertA(&f.fcb), FH_I80);
  Host().u.lastIndexPos = 0;
  // With the true size and position back, INSERT succeeds on a record that is already indexed;
  // setting its bits a second time changes nothing.
  EXPECT_EQ(FhInsertA(&f.fcb), 0);
  EXPECT_EQ(Buckets(ReadFile(index_), 0), kAbc);
}

} // namespace
