// text_readahead_test.cpp - the read-ahead block of an exclusive text file:
// READs in sequence take many slots per system call, and whatever changes
// the file (this FCB's own UPDATE, WRITE and WEOF, another FCB or a raw
// handle of this process) is seen by the next READ; a shared file takes
// every record from the file during its READ, so that another process's
// write or cut is seen by the next one.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::kOpenLf;
using fhtest::ReadFile;

constexpr int kRecords = 2000;
constexpr uint16_t kLength = 80;
constexpr int kSlot = kLength + 1;

// Record i: its number and letters that differ from record to record.
std::string RecordText(int i) {
  char text[kLength + 1];
  snprintf(text, sizeof text, "%08d", i);
  for (int k = 8; k < kLength; k++) text[k] = static_cast<char>('A' + (i * 7 + k) % 26);
  return std::string(text, kLength);
}

std::string FileOf(int records) {
  std::string bytes;
  for (int i = 0; i < records; i++) bytes += RecordText(i) + "\n";
  return bytes;
}

class TextReadAhead : public fhtest::TextFileTest {
protected:
  void SetUp() override {
    TextFileTest::SetUp();
    path_ = Path("data.txt");
    fhtest::WriteFile(path_, FileOf(kRecords));
  }

  // The next record in sequence; "OVER" at the end of file.
  std::string Next(FCB &f) {
    Host().u.overFlag = 0;
    FhErrorCode rc = Read(f, FH_RN_NEXT);
    if (rc) return "status " + std::to_string(rc);
    return Host().u.overFlag ? std::string("OVER") : Host().readRecord;
  }

  std::string path_;
};

// The system calls of reading the whole file in sequence, printed for
// whoever makes READ cheaper: an exclusive FCB reads a block of slots per
// call, a shared one each record once, during its READ.
TEST_F(TextReadAhead, SequentialReadCostsAReadPerBlockOnlyWhenExclusive) {
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    FCB &f = Open(path_, kOpenLf | (exclusive ? FH_OPEN_EXCLUSIVE : 0), kLength, true);
    f.recordNumber = 0;
    SysResetCounts();
    for (int i = 0; i < kRecords; i++) ASSERT_EQ(Next(f), RecordText(i)) << i;
    ASSERT_EQ(Next(f), "OVER");
    SysCounts n = SysCountsNow();
    printf("%s sequential READ of %d records:", exclusive ? "exclusive" : "shared", kRecords);
    for (int k = 0; k < kSysKinds; k++)
      if (n.calls[k])
        printf(" %s %.3f", SysKindName(k), static_cast<double>(n.calls[k]) / kRecords);
    printf(" per record\n");
    if (exclusive) {
      // 2000 slots of 81 bytes lie in three 64 KiB blocks; the end of file
      // may cost one more look.
      EXPECT_LE(n[kSysRead], 5u);
      EXPECT_LE(n[kSysLseek], 3u);
    } else {
      // One read of each record's slot, none of the slot the stream has
      // just left.
      EXPECT_GE(n[kSysRead], static_cast<uint32_t>(kRecords));
      EXPECT_LE(n[kSysRead], static_cast<uint32_t>(kRecords) + 2);
    }
    ASSERT_EQ(FhCloseD(&f, 0), 0);
  }
}

// WRITE in sequence and READ + UPDATE by number of an exclusive file, their
// system calls printed: each WRITE and UPDATE is in the file when it
// returns (another program could read it once the file is closed, and so
// could this one if it were killed now).
TEST_F(TextReadAhead, ExclusiveWritesAreInTheFileWhenTheVerbReturns) {
  std::string p = Path("new.txt");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf | FH_OPEN_EXCLUSIVE, 1, kLength, true), 0);
  auto print = [](const char *what, int count) {
    SysCounts n = SysCountsNow();
    printf("exclusive %s of %d records:", what, count);
    for (int k = 0; k < kSysKinds; k++)
      if (n.calls[k]) printf(" %s %.3f", SysKindName(k), static_cast<double>(n.calls[k]) / count);
    printf(" per record\n");
  };
  SysResetCounts();
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(Write(f, FH_RN_NEXT, RecordText(i)), 0);
    ASSERT_EQ(ReadFile(p).size(), static_cast<size_t>((i + 1) * kSlot)) << i;
  }
  print("sequential WRITE", 200);
  EXPECT_EQ(ReadFile(p), FileOf(200));
  SysResetCounts();
  std::string changed(kLength, 'U');
  for (int i = 0; i < 200; i += 7) {
    ASSERT_EQ(Read(f, i), 0);
    ASSERT_EQ(Update(f, changed, 1), 0);
    ASSERT_EQ(ReadFile(p).substr(static_cast<size_t>(i) * kSlot, kLength), changed) << i;
  }
  print("READ + UPDATE by number", (200 + 6) / 7);
}

// Every way this process changes an exclusive file between two READs in
// sequence: the next READ delivers what the file holds.
TEST_F(TextReadAhead, ExclusiveReadSeesEveryChangeOfThisProcess) {
  struct Case {
    const char *name;
    const char *change;
  } cases[] = {
      {"UPDATE of a record ahead through the same FCB", "update"},
      {"WRITE by number of a record ahead", "write"},
      {"WEOF cutting the file ahead of the stream", "cut"},
      {"records appended at the end of the file", "append"},
      {"a raw handle of this process writing ahead", "raw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::WriteFile(path_, FileOf(kRecords));
    std::string change = c.change;
    // A small file for the appends, so that the block reaches its end.
    if (change == "append") fhtest::WriteFile(path_, FileOf(10));
    FCB &f = Open(path_, kOpenLf | FH_OPEN_EXCLUSIVE, kLength, true);
    f.recordNumber = 0;
    ASSERT_EQ(Next(f), RecordText(0));
    ASSERT_EQ(Next(f), RecordText(1)); // the block now holds records 1 and on

    std::string changed(kLength, 'X');
    std::string expected3 = RecordText(3), expected4 = RecordText(4);
    if (change == "update") {
      ASSERT_EQ(Read(f, 4), 0);
      ASSERT_EQ(Update(f, changed, 1), 0);
      expected4 = changed;
      ASSERT_EQ(FhRepositD(&f, 2 * kSlot, 0), 0);
    } else if (change == "write") {
      ASSERT_EQ(Write(f, 3, changed), 0);
      expected3 = changed;
      ASSERT_EQ(FhRepositD(&f, 2 * kSlot, 0), 0);
    } else if (change == "cut") {
      ASSERT_EQ(FhWeofD(&f, 3), 0);
      ASSERT_EQ(FhRepositD(&f, 2 * kSlot, 0), 0);
      expected3 = "OVER";
    } else if (change == "append") {
      for (int i = 10; i < 14; i++) ASSERT_EQ(Write(f, FH_RN_EOF, RecordText(i)), 0);
      ASSERT_EQ(FhRepositD(&f, 2 * kSlot, 0), 0);
    } else {
      int32_t h = FhOpenZor(path_.c_str(), 2, 0);
      ASSERT_NE(h, -1);
      ASSERT_EQ(FhLseek(h, 3 * kSlot, SEEK_SET), 3 * kSlot);
      ASSERT_EQ(FhWrite(h, changed.data(), kLength), kLength);
      ASSERT_EQ(FhClose(h), 0);
      expected3 = changed;
    }
    EXPECT_EQ(Next(f), RecordText(2));
    EXPECT_EQ(Next(f), expected3);
    if (expected3 != "OVER") {
      EXPECT_EQ(Next(f), expected4);
    }
    if (change == "append") {
      for (int i = 5; i < 14; i++) EXPECT_EQ(Next(f), RecordText(i)) << i;
      EXPECT_EQ(Next(f), "OVER");
      // And one more behind the end the block had reached.
      ASSERT_EQ(Write(f, FH_RN_EOF, RecordText(14)), 0);
      ASSERT_EQ(FhRepositD(&f, 14 * kSlot, 0), 0);
      EXPECT_EQ(Next(f), RecordText(14));
    }
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    if (change == "update") {
      EXPECT_EQ(ReadFile(path_).substr(4 * kSlot, kLength), changed);
    }
  }
}

// A second FCB of this process on the same file: neither trusts a block,
// so each sees the other's WRITE at once.
TEST_F(TextReadAhead, SecondFcbOnTheFileSeesTheOthersWrites) {
  FCB &a = Open(path_, kOpenLf | FH_OPEN_EXCLUSIVE, kLength, true);
  a.recordNumber = 0;
  ASSERT_EQ(Next(a), RecordText(0));
  FCB &b = Open(path_, kOpenLf | FH_OPEN_EXCLUSIVE, kLength, true);
  std::string changed(kLength, 'Y');
  ASSERT_EQ(Write(b, 1, changed), 0);
  EXPECT_EQ(Next(a), changed);
  ASSERT_EQ(FhCloseD(&b, 0), 0);
  ASSERT_EQ(Write(a, 3, changed), 0);
  ASSERT_EQ(FhRepositD(&a, 2 * kSlot, 0), 0);
  EXPECT_EQ(Next(a), RecordText(2));
  EXPECT_EQ(Next(a), changed);
}

// A shared file: another process's write and cut between two READs in
// sequence are seen by the next READ.
TEST_F(TextReadAhead, SharedReadSeesAnotherProcesssWriteAndCut) {
  ASSERT_TRUE(child_.Start(fhtest::OtherProgram(path_, kOpenLf, kLength, true)));
  FCB &f = Open(path_, kOpenLf, kLength, true);
  f.recordNumber = 0;
  ASSERT_EQ(Next(f), RecordText(0));
  ASSERT_EQ(Next(f), RecordText(1));
  ASSERT_EQ(child_.Ask("update 2 OTHER"), "0");
  EXPECT_EQ(Next(f), "OTHER" + std::string(kLength - 5, ' '));
  ASSERT_EQ(child_.Ask("cut 4"), "0");
  EXPECT_EQ(Next(f), RecordText(3));
  EXPECT_EQ(Next(f), "OVER");
  child_.Stop();
}

} // namespace
