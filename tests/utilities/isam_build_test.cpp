// isam_build_test.cpp - INDEX runs through the bottom-up builder: small
// builds checked byte for byte against images made by hand from the
// format tables, boundary builds checked with the independent index
// checker and against GNU sort, duplicates, deleted-record chains and
// write failures.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sys.h"
#include "support/isam_checker.h"
#include "tests/utilities/sort_fixture.h"

namespace {

using sortfix::U16;
using sortfix::U32;
void Put32(std::string &f, size_t at, uint32_t v) { memcpy(&f[at], &v, 4); }
void Put16(std::string &f, size_t at, uint16_t v) { memcpy(&f[at], &v, 2); }
// A key entry of key length 1 (16 bytes).
void Entry(std::string &f, size_t at, uint32_t drn, uint32_t lt, uint16_t dup, uint16_t len,
           char key) {
  Put32(f, at, drn);
  Put32(f, at + 4, lt);
  Put16(f, at + 8, dup);
  Put16(f, at + 10, len);
  f[at + 12] = key;
}

class IsamBuildTest : public UtilityTest {
protected:
  std::string Messages() const { return AllMessages(); }
  fhtest::IsamCheck Check(const std::string &rel) {
    fhtest::IsamCheck k = fhtest::CheckIsamFile(Path(rel));
    EXPECT_TRUE(k.ok) << k.why;
    return k;
  }
  // (key, DRN) of fixed-length records, by GNU sort of the records with
  // their numbers on the key columns [from, to] (1-based).
  std::vector<std::pair<std::string, uint32_t>> Oracle(const std::string &data, int from,
                                                       int to) {
    std::string numbered;
    uint32_t n = 0;
    size_t at = 0;
    while (at < data.size()) {
      size_t end = data.find('\n', at);
      if (end == std::string::npos) end = data.size();
      numbered += data.substr(at, end - at) + "\x01" + std::to_string(n++) + "\n";
      at = end + 1;
    }
    fhtest::WriteFile(Path("oracle.txt"), numbered);
    std::string sorted = sortfix::GnuSort(Path("oracle.txt"), "-k1." + std::to_string(from) +
                                                                  ",1." + std::to_string(to));
    std::vector<std::pair<std::string, uint32_t>> out;
    at = 0;
    while (at < sorted.size()) {
      size_t end = sorted.find('\n', at);
      std::string line = sorted.substr(at, end - at);
      size_t sep = line.find('\x01');
      out.push_back({line.substr(size_t(from - 1), size_t(to - from + 1)),
                     static_cast<uint32_t>(std::stoul(line.substr(sep + 1)))});
      at = end + 1;
    }
    return out;
  }
};

TEST_F(IsamBuildTest, ThreeRecordsAndADeletedOneMatchTheHandMadeImage) {
  // Slots of 2 bytes: "b", "a", a deleted slot, "c" without its end of record.
  fhtest::WriteFile(Path("data.txt"), std::string("b\na\n\0\0c", 7));
  ASSERT_EQ(Run("data.txt,k.isi -1", false), 0) << Messages();
  std::string f = fhtest::ReadFile(Path("k.isi"));
  ASSERT_EQ(f.size(), 2048u);
  std::string want(2048, '\0');
  memcpy(&want[0], "KISI", 4);
  Put16(want, 4, 0xFC03);
  want[6] = char(0x80);            // LF records
  want[7] = 1;                     // number form
  Put16(want, 8, 1);               // TxtRecLen
  Put16(want, 10, 1);              // KeyLength
  Put32(want, 12, 4);              // 7 bytes over slots of 2, rounded up
  Put32(want, 16, 3);              // the head of the list
  Put32(want, 20, 2);              // root
  Put32(want, 24, 0xFFFFFFFF);     // no free sector
  Put32(want, 44, 3);              // active
  Put32(want, 48, 1);              // deleted
  Put16(want, 112, 0);             // key span: column 0, length 1
  Put16(want, 114, 1);
  memcpy(&want[240], "data.txt", 8);
  std::string cmd = "data.txt,k.isi,-1"; // as the front joins it
  memcpy(&want[496], cmd.data(), cmd.size());
  // The root: a, b, c.
  Entry(want, 1024, 1, 0, 0, 2, 'a');
  Entry(want, 1040, 0, 0, 0, 2, 'b');
  Entry(want, 1056, 3, 0, 0, 2, 'c'); // the slot length, end of record or not
  want[1024 + 500] = 3;
  // The head: DRN 2, no further sector.
  Put32(want, 1536, 2);
  Put32(want, 1536 + 504, 0xFFFFFFFF);
  Put16(want, 1536 + 508, 1);
  want[1536 + 510] = char(0xF9);
  want[1536 + 511] = char(0xFD);
  EXPECT_EQ(f.substr(0, 1024), want.substr(0, 1024));
  EXPECT_EQ(f.substr(1024), want.substr(1024));
  Check("k.isi");

  // With a final end of record, NextSeqDRN is the slot count; byte form
  // (v) gives positions and the data size.
  fhtest::WriteFile(Path("data.txt"), std::string("b\na\n\0\0c\n", 8));
  ASSERT_EQ(Run("data.txt,k.isi -1", false), 0) << Messages();
  f = fhtest::ReadFile(Path("k.isi"));
  EXPECT_EQ(U32(f, 12), 4u);
  EXPECT_EQ(U16(f, 1024 + 12 * 0 + 10), 2u);
  ASSERT_EQ(Run("data.txt,k.isi -v,1", false), 0) << Messages();
  f = fhtest::ReadFile(Path("k.isi"));
  EXPECT_EQ(f[6], char(0x80 | 0x22));
  EXPECT_EQ(f[7], 0);
  EXPECT_EQ(U32(f, 12), 8u);
  EXPECT_EQ(U32(f, 16), 0xFFFFFFFFu); // written at end: no list
  EXPECT_EQ(U32(f, 20), 1024u);
  EXPECT_EQ(U32(f, 1024), 2u);        // "a" at byte 2
  EXPECT_EQ(U32(f, 1040), 0u);
  EXPECT_EQ(U32(f, 1056), 6u);
  Check("k.isi");
}

TEST_F(IsamBuildTest, KeyCountsAroundTheSectorBoundariesMatchGnuSort) {
  struct Row {
    int keys;
    const char *fill;
    uint16_t rootLevel;
    unsigned rootCount;
  };
  const Row rows[] = {{31, "", 0, 31}, {32, "", 1, 1},   {33, "", 1, 1},   {62, "", 1, 1},
                      {63, "", 1, 1},  {64, "", 1, 2},   {993, "", 1, 31}, {994, "", 1, 31},
                      {1024, "", 2, 1}, {16, ",m50", 1, 1}, {15, ",m50", 0, 15}};
  for (const Row &row : rows) {
    std::string data = sortfix::Records(row.keys, static_cast<uint32_t>(row.keys), 4, 4,
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    fhtest::WriteFile(Path("data.txt"), data);
    ASSERT_EQ(Run(std::string("data.txt,k.isi -1") + row.fill, false), 0) << Messages();
    fhtest::IsamCheck k = Check("k.isi");
    EXPECT_EQ(k.rootLevel, row.rootLevel) << row.keys << row.fill;
    EXPECT_EQ(k.rootCount, row.rootCount) << row.keys << row.fill;
    EXPECT_EQ(k.Keys(), Oracle(data, 1, 1)) << row.keys;
    unsigned most = 0;
    for (auto &s : k.sectors) most = std::max<unsigned>(most, unsigned(s.second.size()));
    EXPECT_EQ(most, row.fill[0] ? 15u : std::min(31u, unsigned(row.keys))) << row.keys;
    // Duplicates are numbered 0, 1, ... in file order.
    for (size_t i = 1; i < k.order.size(); i++) {
      if (k.order[i].key == k.order[i - 1].key) {
        EXPECT_EQ(k.order[i].dup, k.order[i - 1].dup + 1);
        EXPECT_GT(k.order[i].drn, k.order[i - 1].drn);
      } else {
        EXPECT_EQ(k.order[i].dup, 0);
      }
    }
  }
  // Longer keys over variable records, against the oracle too.
  std::string data = sortfix::Records(5000, 7, 12, 12, "abcdefg");
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,k.isi -3-10", false), 0) << Messages();
  EXPECT_EQ(Check("k.isi").Keys(), Oracle(data, 3, 10));
}

TEST_F(IsamBuildTest, DeletedRecordChains) {
  for (int deleted : {126, 127, 253}) {
    std::string data;
    for (int i = 0; i < deleted; i++) data += std::string(4, '\0');
    // Enough keys for tree sectors behind the list's.
    for (int i = 0; i < 100; i++) data += std::string(1, char('a' + i % 26)) + "bc\n";
    fhtest::WriteFile(Path("data.txt"), data);
    ASSERT_EQ(Run("data.txt,k.isi,L3 -1", false), 0) << Messages();
    fhtest::IsamCheck k = Check("k.isi");
    ASSERT_EQ(k.deletedDrns.size(), size_t(deleted));
    std::vector<uint32_t> sorted = k.deletedDrns;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < deleted; i++) EXPECT_EQ(sorted[size_t(i)], uint32_t(i));
    std::string f = fhtest::ReadFile(Path("k.isi"));
    EXPECT_EQ(U32(f, 16), 3u);
    EXPECT_EQ(U32(f, 48), uint32_t(deleted));
    unsigned full = unsigned(deleted - 1) / 126;
    EXPECT_EQ(U16(f, 1536 + 508), deleted - full * 126);
    EXPECT_EQ(U32(f, 1536 + 504), full ? 3 + full : 0xFFFFFFFFu);
    if (full) {
      // The oldest full sector comes first and ends the chain.
      EXPECT_EQ(U32(f, 2048 + 504), 0xFFFFFFFFu);
      EXPECT_EQ(U16(f, 2048 + 508), 126);
    }
  }
  // Deleted space before the first record with no record length given:
  // numbered once the length is known.
  std::string data = std::string(8, '\0') + "abc\nxyz\n";
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,k.isi -1", false), 0) << Messages();
  fhtest::IsamCheck k = Check("k.isi");
  std::vector<uint32_t> d = k.deletedDrns;
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(k.Keys(), (std::vector<std::pair<std::string, uint32_t>>{{"a", 2}, {"x", 3}}));
}

TEST_F(IsamBuildTest, DuplicatesKeptDroppedOrRefused) {
  fhtest::WriteFile(Path("data.txt"), "b1\na1\nb2\nb3\na2\n");
  using Keys = std::vector<std::pair<std::string, uint32_t>>;
  ASSERT_EQ(Run("data.txt,k.isi -1", false), 0) << Messages();
  fhtest::IsamCheck k = Check("k.isi");
  EXPECT_EQ(k.Keys(), (Keys{{"a", 1}, {"a", 4}, {"b", 0}, {"b", 2}, {"b", 3}}));
  EXPECT_NE(Messages().find("Data file has 3 duplicate key entries.\n"), std::string::npos);
  EXPECT_FALSE(Exists("k.ERR"));

  // n0: the first of each key only, each drop in the error file.
  host->infoMessages.clear();
  ASSERT_EQ(Run("data.txt,k.isi -1,n0", false), 0) << Messages();
  EXPECT_EQ(Check("k.isi").Keys(), (Keys{{"a", 1}, {"b", 0}}));
  std::string err = fhtest::ReadFile(Path("k.ERR"));
  EXPECT_EQ(err, "Duplicate Key ignored at:               C Key:a \r\n"
                 "Duplicate Key ignored at:               6 Key:b \r\n"
                 "Duplicate Key ignored at:               9 Key:b \r\n");
  std::string f = fhtest::ReadFile(Path("k.isi"));
  EXPECT_EQ(U32(f, 44), 2u); // a dropped key is no active record
  EXPECT_EQ(f[6] & 0x04, 0x04);

  // n$: dropped quietly, no error file.
  ASSERT_EQ(Run("data.txt,q.isi -1,n$", false), 0) << Messages();
  EXPECT_EQ(Check("q.isi").Keys(), (Keys{{"a", 1}, {"b", 0}}));
  EXPECT_FALSE(Exists("q.ERR"));

  // n: a no-duplicates index with duplicates is refused and removed; the
  // error file names them.
  host->infoMessages.clear();
  EXPECT_EQ(Run("data.txt,n.isi -1,n", false), -10);
  EXPECT_FALSE(Exists("n.isi"));
  EXPECT_EQ(fhtest::ReadFile(Path("n.ERR")).substr(0, 34), "Duplicate Key at:               C ");
  EXPECT_NE(Messages().find("Duplicate Key at:               6 Key:b \n"), std::string::npos);

}

TEST_F(IsamBuildTest, EmptyFilesAndTheRecordLength) {
  fhtest::WriteFile(Path("data.txt"), "");
  ASSERT_EQ(Run("data.txt,k.isi,L10 -1-3", false), 0) << Messages();
  std::string f = fhtest::ReadFile(Path("k.isi"));
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(U16(f, 8), 10u);
  EXPECT_EQ(U32(f, 16), 0xFFFFFFFFu);
  EXPECT_EQ(U32(f, 44), 0u);
  EXPECT_EQ(f[1024 + 500], 0);
  EXPECT_EQ(U16(f, 1024 + 506), 0u);
  Check("k.isi");
  host->infoMessages.clear();
  EXPECT_NE(Run("data.txt,e.isi -1-3", false), 0);
  EXPECT_FALSE(Exists("e.isi"));
}

// Fails the n-th write or positioned write to any descriptor.
int gWritesLeft;
ssize_t FailingWrite(int fd, const void *d, size_t n) {
  if (--gWritesLeft == 0) {
    errno = ENOSPC;
    return -1;
  }
  return kSysDefault.write(fd, d, n);
}
ssize_t FailingPwrite(int fd, const void *d, size_t n, off_t at) {
  if (--gWritesLeft == 0) {
    errno = ENOSPC;
    return -1;
  }
  return kSysDefault.pwrite(fd, d, n, at);
}

TEST_F(IsamBuildTest, AFailedWriteLeavesAnExistingIndexAsItWas) {
  std::string data = sortfix::Records(3000, 3, 6, 6, "abcdefghij");
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,k.isi -1-4", false), 0) << Messages();
  const std::string before = fhtest::ReadFile(Path("k.isi"));
  fhtest::WriteFile(Path("data.txt"), sortfix::Records(3000, 4, 6, 6, "abcdefghij"));
  for (int nth : {1, 2, 3, 5}) {
    gWritesLeft = nth;
    gSys.write = FailingWrite;
    gSys.pwrite = FailingPwrite;
    int rc = Run("data.txt,k.isi -1-4", false);
    gSys = kSysDefault;
    EXPECT_NE(rc, 0) << nth;
    EXPECT_EQ(fhtest::ReadFile(Path("k.isi")), before) << nth;
  }
}

} // namespace
