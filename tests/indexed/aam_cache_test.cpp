// aam_cache_test.cpp - the copies an AAM file opened exclusive keeps of its
// index sectors and data bytes never hide a change: another process's
// WRITE, DELETE or UPDATE is found by this process's next read, and this
// process's own changes by its next verb.  A second process (fork) makes
// each foreign change and runs the same search after it as the oracle.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "support/aam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;

constexpr uint16_t kLen = 12;
constexpr uint16_t kSlot = kLen + 1;
constexpr uint16_t kForward = 2;
const char kSearch[] = "01FABC";

// Record n: its number, then ABC for every seventh record, else XYZ.
std::string Text(int n, bool match) {
  char s[32];
  snprintf(s, sizeof s, "K%05d%s   ", n, match ? "ABC" : "XYZ");
  return std::string(s, kLen);
}

AamShape Shape() {
  AamShape shape;
  shape.recordLength = kLen;
  shape.keys = {{0, 9}};
  return shape;
}

// Every hit of the search, in file order, as record numbers; -1 ends a
// list cut short by a failure.
std::vector<int64_t> Hits(AamFile &f) {
  std::vector<int64_t> out;
  uint16_t word = kForward;
  Host().u.overFlag = 0;
  int rc = FhReadA(&f.fcb, &word, 0, 0, kSearch);
  while (rc == 0 && !Host().u.overFlag) {
    out.push_back(f.fcb.targetPos / kSlot);
    if (out.size() > 5000) break;
    rc = FhReadKG(&f.fcb, nullptr, 0);
  }
  if (rc) out.push_back(-1);
  return out;
}

// Positions the FCB on record n (its key is unique).
int ReadRecord(AamFile &f, int n) {
  char search[32];
  snprintf(search, sizeof search, "01LK%05d", n);
  uint16_t word = kForward;
  Host().u.overFlag = 0;
  int rc = FhReadA(&f.fcb, &word, 0, 0, search);
  if (rc == 0 && Host().u.overFlag) return -1;
  return rc;
}

enum class Change { kWrite, kDelete, kUpdate, kDeleteKeys };

// One change of the file through f: a new matching record, the delete
// (or the index-only delete) of matching record 7, or the update of
// matching record 14 into one that does not match.
int MakeChange(AamFile &f, Change change) {
  switch (change) {
  case Change::kWrite:
    return fhtest::WriteAam(f, Text(90000, true));
  case Change::kDelete:
  case Change::kDeleteKeys:
    if (int rc = ReadRecord(f, 7)) return 100 + rc;
    return FhDeleteA(&f.fcb, change == Change::kDelete ? FH_AAM_DELETE_RECORD : 0);
  case Change::kUpdate:
    if (int rc = ReadRecord(f, 14)) return 100 + rc;
    return fhtest::UpdateAam(f, Text(14, false));
  }
  return -1;
}

class AamCache : public fhtest::AamFilesTest {
protected:
  // Prepares the file with n records, every seventh matching.
  void Build(int n, uint32_t mode) {
    AamFile &f = File();
    ASSERT_EQ(fhtest::PrepAam(f, Shape(), data_, index_, mode), 0);
    for (int i = 0; i < n; i++)
      ASSERT_EQ(fhtest::WriteAam(f, Text(i, i % 7 == 0)), 0) << i;
    CloseFiles();
  }

  // A child that opens the file in mode, makes the change, runs the
  // search and sends its hits back: the oracle of what the parent must
  // find next.  The parent's FCB stays open (shared) or was closed
  // (exclusive) meanwhile.
  std::vector<int64_t> ChangeInChild(Change change, uint32_t mode) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      close(out[0]);
      fhtest::BindTestHost();
      AamFile g;
      if (FhOpenA(&g.fcb, index_.c_str(), 0, mode)) _exit(2);
      if (MakeChange(g, change)) _exit(3);
      std::vector<int64_t> hits = Hits(g);
      FhCloseA(&g.fcb, 0);
      size_t n = hits.size() * sizeof(int64_t);
      if (write(out[1], hits.data(), n) != static_cast<ssize_t>(n)) _exit(4);
      _exit(0);
    }
    close(out[1]);
    std::vector<int64_t> hits;
    int64_t v;
    while (read(out[0], &v, sizeof v) == sizeof v) hits.push_back(v);
    close(out[0]);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return hits;
  }
};

const Change kChanges[] = {Change::kWrite, Change::kDelete, Change::kUpdate, Change::kDeleteKeys};

TEST_F(AamCache, AnotherProcessesChangeIsFoundByTheNextReadOfASharedOpen) {
  for (Change change : kChanges) {
    SCOPED_TRACE(static_cast<int>(change));
    Build(300, FH_OPEN_EXCLUSIVE);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, 0), 0);
    std::vector<int64_t> before = Hits(f);
    ASSERT_EQ(before.size(), 43u);
    std::vector<int64_t> oracle = ChangeInChild(change, 0);
    ASSERT_NE(oracle, before);
    EXPECT_EQ(Hits(f), oracle);
    CloseFiles();
  }
}

TEST_F(AamCache, AnotherProcessesChangeBetweenExclusiveOpensIsFound) {
  for (Change change : kChanges) {
    SCOPED_TRACE(static_cast<int>(change));
    Build(300, FH_OPEN_EXCLUSIVE);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    std::vector<int64_t> before = Hits(f);
    ASSERT_EQ(Hits(f), before);  // the second search runs on the copies
    ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
    std::vector<int64_t> oracle = ChangeInChild(change, FH_OPEN_EXCLUSIVE);
    ASSERT_NE(oracle, before);
    // The same FCB and block open the file again.
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    EXPECT_EQ(Hits(f), oracle);
    CloseFiles();
  }
}

TEST_F(AamCache, OwnChangesAreFoundByTheNextSearchOfAnExclusiveOpen) {
  for (Change change : kChanges) {
    SCOPED_TRACE(static_cast<int>(change));
    Build(300, FH_OPEN_EXCLUSIVE);
    // The oracle: the same change in a child, which never searched before.
    std::vector<int64_t> oracle = ChangeInChild(change, FH_OPEN_EXCLUSIVE);
    Build(300, FH_OPEN_EXCLUSIVE);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    std::vector<int64_t> before = Hits(f);
    ASSERT_NE(oracle, before);
    ASSERT_EQ(MakeChange(f, change), 0);
    EXPECT_EQ(Hits(f), oracle);
    CloseFiles();
  }
}

// A change this process makes to the files by other means than the FCB
// (here another descriptor, through the library's system calls) while the
// FCB stays open exclusive is found by the FCB's next search: the index's
// existence bit of record 7 cleared, and the text of record 14 made not
// to match.
TEST_F(AamCache, ChangesThroughAnotherDescriptorAreFoundByTheNextSearch) {
  for (bool index : {true, false}) {
    SCOPED_TRACE(index);
    Build(300, FH_OPEN_EXCLUSIVE);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    std::vector<int64_t> before = Hits(f);
    ASSERT_EQ(before.size(), 43u);
    int fd = SysOpen((index ? index_ : data_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    if (index) {
      uint8_t byte = 0;
      ASSERT_EQ(SysPread(fd, &byte, 1, 768 + 0), 1);
      byte = static_cast<uint8_t>(byte & ~0x80);  // record 7
      ASSERT_EQ(SysPwrite(fd, &byte, 1, 768 + 0), 1);
    } else {
      const std::string t = Text(14, false);
      ASSERT_EQ(SysPwrite(fd, t.data(), t.size(), 14 * kSlot), static_cast<ssize_t>(t.size()));
    }
    SysClose(fd);
    std::vector<int64_t> want = before;
    want.erase(std::find(want.begin(), want.end(), index ? 7 : 14));
    EXPECT_EQ(Hits(f), want);
    CloseFiles();
  }
}

// A WRITE reuses the lowest free slot also behind a full first block, once
// a delete (this process's or, between opens, another's) has freed one.
TEST_F(AamCache, WriteReusesASlotFreedInAFullBlock) {
  constexpr int kRecords = 2048 + 3;
  for (bool child : {false, true}) {
    SCOPED_TRACE(child);
    Build(kRecords, FH_OPEN_EXCLUSIVE);
    AamFile &f = File();
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    // Block 0 is full: the next record goes behind the last.
    ASSERT_EQ(fhtest::WriteAam(f, Text(kRecords, false)), 0);
    EXPECT_EQ(f.fcb.targetPos, int64_t{kRecords} * kSlot);
    if (child) {
      ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
      ChangeInChild(Change::kDelete, FH_OPEN_EXCLUSIVE);
      ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    } else {
      ASSERT_EQ(MakeChange(f, Change::kDelete), 0);
    }
    ASSERT_EQ(fhtest::WriteAam(f, Text(kRecords + 1, false)), 0);
    EXPECT_EQ(f.fcb.targetPos, int64_t{7} * kSlot);
    ASSERT_EQ(fhtest::WriteAam(f, Text(kRecords + 2, false)), 0);
    EXPECT_EQ(f.fcb.targetPos, int64_t{kRecords + 1} * kSlot);
    CloseFiles();
  }
}

// The same verbs leave the same bytes whether the copies serve them or
// not: an exclusive open (copies) against a shared one (none).
TEST_F(AamCache, ExclusiveAndSharedWritesLeaveTheSameFiles) {
  std::string files[2];
  for (int shared = 0; shared < 2; shared++) {
    AamFile &f = File();
    ASSERT_EQ(fhtest::PrepAam(f, Shape(), data_, index_, FH_OPEN_EXCLUSIVE), 0);
    CloseFiles();
    AamFile &g = File();
    ASSERT_EQ(FhOpenA(&g.fcb, index_.c_str(), 0, shared ? 0 : FH_OPEN_EXCLUSIVE), 0);
    for (int i = 0; i < 2100; i++) {
      ASSERT_EQ(fhtest::WriteAam(g, Text(i, i % 7 == 0)), 0);
      if (i % 500 == 499) {
        // A delete frees a slot in the full block for the next WRITE.
        ASSERT_EQ(ReadRecord(g, i - 300), 0);
        ASSERT_EQ(FhDeleteA(&g.fcb, FH_AAM_DELETE_RECORD), 0);
        ASSERT_EQ(ReadRecord(g, i - 200), 0);
        ASSERT_EQ(fhtest::UpdateAam(g, Text(i - 200, true)), 0);
      }
    }
    CloseFiles();
    files[shared] = fhtest::ReadFile(index_) + fhtest::ReadFile(data_);
  }
  EXPECT_TRUE(files[0] == files[1]);
}

} // namespace
