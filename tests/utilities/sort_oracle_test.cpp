// sort_oracle_test.cpp - SORT's output against GNU sort over the same byte
// columns: generated fixed- and variable-length files at work areas that
// make one train, 30 trains (one merge pass), 31 (two passes) and over 900
// (three), with both sort methods; duplicate keys, data already in order,
// a last record without its line end, and TABs against expand.
#include <string>

#include "tests/utilities/sort_fixture.h"

namespace {

using SortOracleTest = UtilityTest;

// A SORT key specification and the GNU sort keys for the same columns
// (10 key bytes in all, the width the work areas below are sized for).
struct Keys {
  std::string sortSpec;
  std::string gnu;
};
const Keys kMixed{"1-4,d,7-9,a,12-14", "-k1.1,1.4 -k1.7,1.9r -k1.12,1.14"};
const Keys kPlain{"1-10", "-k1.1,1.10"};

// Work area for N entries of 20 bytes (10 key bytes): (N + 1) * 24.  N = 41
// holds 40 records a train.
constexpr int kSmallArea = 42 * 24;

TEST_F(SortOracleTest, TrainsAndPassesAgainstGnuSort) {
  struct Row {
    int records;
    int area; // 0: the default work area
    int trains, fanIn, passes;
  };
  const Row rows[] = {
      {1000, 0, 0, 1, 1},             // one train
      {1200, kSmallArea, 30, 30, 1},  // 30 trains in one pass
      {1240, kSmallArea, 31, 6, 2},   // 31 trains: two passes of fan-in 6
      {36080, kSmallArea, 902, 10, 3} // over 900: three passes of fan-in 10
  };
  for (const Row &row : rows) {
    // Variable lengths that all reach the key columns, bytes above blank.
    std::string data = sortfix::Records(row.records, static_cast<uint32_t>(row.records), 14, 30,
                                        "ABCDEFGHabcdefgh");
    fhtest::WriteFile(Path("in.txt"), data);
    std::string want = sortfix::GnuSort(Path("in.txt"), kMixed.gnu);
    for (int method = 0; method < 2; method++) {
      host->infoMessages.clear();
      std::string pre = "-d -" + std::to_string(method) + " ";
      if (row.area) pre += "-m" + std::to_string(row.area) + " ";
      // -d keeps the work files: they go in the test's directory.
      ASSERT_EQ(Run(pre + "in.txt,out.txt," + dir + " -" + kMixed.sortSpec, true), 0)
          << AllMessages();
      EXPECT_TRUE(fhtest::ReadFile(Path("out.txt")) == want)
          << row.records << " records, method " << method;
      EXPECT_EQ(sortfix::TrainsReported(host->infoMessages), row.trains) << row.records;
      EXPECT_EQ(sortfix::FanIn(host->infoMessages), row.fanIn) << row.records;
      EXPECT_EQ(sortfix::Passes(host->infoMessages), row.passes) << row.records;
      EXPECT_NE(AllMessages().find(std::to_string(row.records) + " records\n"), std::string::npos);
    }
  }
}

TEST_F(SortOracleTest, FixedLengthDuplicatesAndOrderedInput) {
  // Fixed-length records over two letters: nearly every key repeats.
  std::string data = sortfix::Records(3000, 7, 20, 20, "AB");
  fhtest::WriteFile(Path("in.txt"), data);
  std::string want = sortfix::GnuSort(Path("in.txt"), kPlain.gnu);
  for (const char *method : {"-0", "-1"}) {
    ASSERT_EQ(Run(std::string(method) + " -m" + std::to_string(kSmallArea) +
                      " in.txt,out.txt -" + kPlain.sortSpec,
                  true),
              0);
    EXPECT_TRUE(fhtest::ReadFile(Path("out.txt")) == want) << method;
  }
  // Already in order: every train continues the one before, so the work
  // file holds a single train however many loads it takes.
  fhtest::WriteFile(Path("sorted.txt"), want);
  host->infoMessages.clear();
  ASSERT_EQ(Run("-d -m" + std::to_string(kSmallArea) + " sorted.txt,out2.txt," + dir + " -" + kPlain.sortSpec,
                true),
            0);
  EXPECT_TRUE(fhtest::ReadFile(Path("out2.txt")) == want);
  EXPECT_EQ(sortfix::TrainsReported(host->infoMessages), 1);
  EXPECT_EQ(sortfix::FanIn(host->infoMessages), 1);
}

TEST_F(SortOracleTest, CrLfRecordsAndALastRecordWithoutLineEnd) {
  for (const char *eor : {"\n", "\r\n"}) {
    std::string data = sortfix::Records(500, 11, 12, 25, "xyzXYZ", eor, true);
    fhtest::WriteFile(Path("in.txt"), data);
    ASSERT_EQ(Run("-m" + std::to_string(kSmallArea) + " in.txt,out.txt -" + kMixed.sortSpec, true),
              0)
        << AllMessages();
    std::string got = fhtest::ReadFile(Path("out.txt"));
    // The record that had no line end has one now, like every other.
    EXPECT_EQ(got.size(), data.size() + strlen(eor));
    if (eor[0] == '\n') {
      EXPECT_TRUE(got == sortfix::GnuSort(Path("in.txt"), kMixed.gnu));
    } else {
      // GNU sort over the lines without their CR, the CR put back.
      fhtest::RunCommand("tr -d '\\r' < in.txt > lf.txt");
      std::string lf = sortfix::GnuSort(Path("lf.txt"), kMixed.gnu);
      std::string want;
      for (char ch : lf) want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      EXPECT_TRUE(got == want);
    }
  }
}

TEST_F(SortOracleTest, TabsExpandAsExpandDoes) {
  // TABs anywhere in the line, also inside and in front of the key columns.
  std::string data = sortfix::Records(2000, 5, 3, 30, "ab\tcd\t");
  fhtest::WriteFile(Path("in.txt"), data);
  // Columns past a record's end are blanks, as expand's padding below.
  const std::string pad = " | sed 's/$/              /'";
  fhtest::RunCommand("expand in.txt" + pad + " > expanded.txt");
  for (const char *method : {"-0", "-1"}) {
    ASSERT_EQ(Run(std::string(method) + " -m" + std::to_string(kSmallArea) +
                      " in.txt,out.txt -3-7,10-14",
                  true),
              0);
    // The records come out whole, TABs and all.
    EXPECT_EQ(fhtest::ReadFile(Path("out.txt")).size(), data.size());
    std::string got = fhtest::RunCommand("expand out.txt" + pad);
    std::string want = sortfix::GnuSort(Path("expanded.txt"), "-k1.3,1.7 -k1.10,1.14");
    EXPECT_TRUE(got == want) << method;
  }
}

} // namespace
