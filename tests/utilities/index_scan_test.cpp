// index_scan_test.cpp - the scan rules only INDEX uses, seen through a
// recording stand-in for the ISAM builder: deleted-record runs (aligned,
// misaligned, before the first record, in fixed-length binary files), ^Z,
// the selection of keys, the record lengths learned, -6 and -7.
#include <string>
#include <vector>

#include "tests/utilities/sort_fixture.h"
#include "utilities/sort_run.h"

namespace {

struct Key {
  uint64_t pos;
  uint16_t len;
  std::string key;
};
std::vector<Key> gKeys;
std::vector<uint64_t> gDeleted;
bool gForgetLength; // the stand-in starts the run with no record length known

int StandInMain(int32_t, int32_t) {
  if (gForgetLength) pCmdData->maxRecLen = 0;
  return SortMain();
}
int RecordKey(uint32_t) {
  const uint8_t *e = Run()->currentEntry;
  gKeys.push_back({EntryPos(e), EntryLen(e),
                   std::string(reinterpret_cast<const char *>(e) + 10,
                               static_cast<size_t>(pCmdData->keyLen))});
  return 0;
}
int RecordDeleted(void) {
  gDeleted.push_back(pCmdData->recordOffset);
  return 0;
}

class IndexScanTest : public UtilityTest {
protected:
  void SetUp() override {
    UtilityTest::SetUp();
    saved = gCmdIndexSeam;
    gCmdIndexSeam = {StandInMain, RecordKey, RecordDeleted};
    gKeys.clear();
    gDeleted.clear();
    gForgetLength = false;
  }
  void TearDown() override {
    gCmdIndexSeam = saved;
    UtilityTest::TearDown();
  }
  std::string KeysText() const {
    std::string s;
    for (const Key &k : gKeys) s += k.key + "@" + std::to_string(k.pos) + " ";
    return s;
  }
  std::string DeletedText() const {
    std::string s;
    for (uint64_t p : gDeleted) s += std::to_string(p) + " ";
    return s;
  }
  CmdIndexSeam saved;
};

TEST_F(IndexScanTest, DeletedRunsAndTheEndOfTheInput) {
  const std::string z6(6, '\0');
  struct Row {
    std::string data, command;
    int rc;
    std::string keys, deleted;
  };
  const Row rows[] = {
      // Two deleted slots before the first record, one between records.
      {z6 + z6 + "bbbbb\naaaaa\n" + z6 + "ccccc\n", "L5 -1-5", 0,
       "aaaaa@18 bbbbb@12 ccccc@30 ", "0 6 24 "},
      // ^Z ends the input: at the file's end and in front of a record.
      {"bbbbb\naaaaa\n\x1A", "L5 -1-5", 0, "aaaaa@6 bbbbb@0 ", ""},
      {"bbbbb\n\x1A" "aaaaa\n", "L5 -1-2", 0, "bb@0 ", ""},
      // Only records that pass every test are keyed.
      {"bbbbx\naaaay\nccccx\n", "L5 -1-2,p5=x", 0, "bb@0 cc@12 ", ""},
      // Fixed-length binary: a whole record of NULs is deleted; fewer are data.
      {"bbbb" + std::string(4, '\0') + "aaaa" + std::string(2, '\0') + "ab", "-f=4,1-2", 0,
       std::string("\0\0@12 aa@8 bb@0 ", 16), "4 "},
  };
  for (const Row &row : rows) {
    gKeys.clear();
    gDeleted.clear();
    fhtest::WriteFile(Path("data.txt"), row.data);
    EXPECT_EQ(Run("data.txt,data.isi," + row.command, false), row.rc) << row.command << AllMessages();
    EXPECT_EQ(KeysText(), row.keys) << row.command;
    EXPECT_EQ(DeletedText(), row.deleted) << row.command;
  }
  EXPECT_NE(AllMessages().find("3 records, 3 deleted entries\n"), std::string::npos);
}

TEST_F(IndexScanTest, AMisalignedRunMakesTheLengthsDiffer) {
  // After a live record, a run of NULs one byte short of a slot.
  fhtest::WriteFile(Path("data.txt"), std::string("aaaaa\n") + std::string(5, '\0') + "bbbbb\n");
  EXPECT_EQ(Run("-d data.txt,data.isi,L5 -1-5", false), -10);
  EXPECT_TRUE(pCmdData->shortSeen);
  EXPECT_EQ(DeletedText(), "");
  EXPECT_NE(AllMessages().find("\nCreateSubList(1): Variable record detected after deleted record!\n"),
            std::string::npos);
  EXPECT_NE(AllMessages().find("Data file is not in the correct format."), std::string::npos);
  EXPECT_FALSE(Exists("data.isi"));
  // In variable mode NUL runs are passed and nothing is noted.
  fhtest::WriteFile(Path("data.txt"), std::string("aaaaa\n") + std::string(5, '\0') + "bb\n");
  gKeys.clear();
  EXPECT_EQ(Run("data.txt,data.isi -v,1-2", false), 0) << AllMessages();
  EXPECT_EQ(KeysText(), "aa@0 bb@11 ");
  EXPECT_EQ(DeletedText(), "");
}

TEST_F(IndexScanTest, RecordLengthsLearnedAndRefused) {
  // Variable records without a length: the greater of 256 and the first
  // record, with the line end.
  fhtest::WriteFile(Path("data.txt"), "abc\nabcdefgh\n");
  EXPECT_EQ(Run("data.txt,data.isi -v,1-2", false), 0) << AllMessages();
  EXPECT_EQ(pCmdData->maxRecLen, 257);
  // With no length known when the scan starts, the first record decides
  // it, and the command's length must agree.
  gForgetLength = true;
  struct Row {
    std::string data, command;
    int rc, found;
    std::string message;
  };
  const Row rows[] = {
      {"aaaaa\nbbbbb\n", "L5 -1-2", 0, 6, ""},
      {"aaaa\nbbbb\n", "L5 -1-2", -6, 4,
       "Record length found was 4 and specified record length was 5.\n"},
      {"aaaaaaa\nbb\n", "L6 -v,1-2", -7, 7,
       "Record length found was 7 and maximum record length was 6.\n"},
      {"aa\nbbbbb\n", "L6 -v,1-2", 0, 7, ""},
      // A variable record longer than the length found is bad format.
      {"aa\nbbbbbbb\n", "L6 -v,1-2", -10, 7, "Data file is not in the correct format."},
  };
  for (const Row &row : rows) {
    host->infoMessages.clear();
    unlink(Path("data.isi").c_str());
    fhtest::WriteFile(Path("data.txt"), row.data);
    EXPECT_EQ(Run("data.txt,data.isi," + row.command, false), row.rc) << row.command;
    EXPECT_EQ(pCmdData->maxRecLen, row.found) << row.command;
    EXPECT_NE(AllMessages().find(row.message), std::string::npos) << AllMessages();
    if (row.rc) {
      EXPECT_FALSE(Exists("data.isi"));
    }
  }
}

TEST_F(IndexScanTest, ACountNearTheTreesCapacityWarns) {
  // A 150-byte key at 34 percent fill: one key a sector, so a 16-level
  // tree holds 2^16 - 1 records and 95 percent of it is 62258.
  std::string data = sortfix::Records(62300, 31, 150, 150, "abcdefghijklmnop");
  fhtest::WriteFile(Path("data.txt"), data);
  EXPECT_EQ(Run("data.txt,data.isi,L150 -1-150,m34", false), 0) << AllMessages();
  EXPECT_EQ(gKeys.size(), 62300u);
  EXPECT_NE(AllMessages().find("62300 records, 0 deleted entries\n"), std::string::npos);
  EXPECT_NE(AllMessages().find("Record count of (62300) is more than 95 percent of 65535 records "
                               "allowed for this ISI file!\n"),
            std::string::npos)
      << AllMessages();
  // Keys come in key order.
  for (size_t i = 1; i < gKeys.size(); i++) ASSERT_LE(gKeys[i - 1].key, gKeys[i].key);
}

} // namespace
