// text_guard_test.cpp - behaviours of the text verbs that a host depends on
// and that one wrong line would quietly break: record numbers whose slot
// would overflow 64 bits, the temporary lock of a sequential read, the
// record an exclusive file still holds in its buffer when SETBUF swaps it,
// and the blank that fills a gap in front of a record written past the end.
// Files are built by hand or by printf, locks are judged by another process.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::Num;
using fhtest::Printf;
using fhtest::ReadFile;

constexpr uint32_t kShared = fhtest::kOpenLf;
constexpr uint32_t kExclusive = fhtest::kOpenLf | FH_OPEN_EXCLUSIVE;

using TextGuard = fhtest::TextFileTest;

// ---- record numbers whose slot does not fit in 64 bits ----------------------

// Fixed records of 3 characters and LF: slot 4.  Record 2^62 would start
// at 2^64, which wraps to 0 (2^62 + 1 to 4, 2^61 to -2^63): without the
// overflow check the verbs would land on the first records of the file.
TEST_F(TextGuard, RecordNumberWhoseSlotOverflowsIsRefusedWithI80) {
  const std::string original = "AAA\nBBB\n";
  struct Verb {
    const char *name;
    FhErrorCode (*run)(FCB &f, int64_t rn);
  } verbs[] = {
      {"WRITE", [](FCB &f, int64_t rn) { return Write(f, rn, "ZZZ"); }},
      {"WRITAB", [](FCB &f, int64_t rn) { return Writab(f, rn, "ZZZ"); }},
      {"READ", [](FCB &f, int64_t rn) { return Read(f, rn); }},
      {"DELETE", [](FCB &f, int64_t rn) { return FhDeleteD(&f, 0, rn); }},
  };
  const int64_t numbers[] = {int64_t{1} << 62, (int64_t{1} << 62) + 1, int64_t{1} << 61};
  for (uint32_t flags : {kShared, kExclusive}) {
    for (const Verb &v : verbs) {
      for (int64_t rn : numbers) {
        SCOPED_TRACE(std::string(v.name) + (flags == kShared ? " shared" : " exclusive") +
                     ", record " + Num(rn));
        std::string p = Path("slot4.txt");
        fhtest::WriteFile(p, original);
        FCB &f = Open(p, flags, 3, true);
        ASSERT_EQ(f.slotSize, 4);
        Host().readRecord = "untouched";
        EXPECT_EQ(v.run(f, rn), FH_I80);
        EXPECT_EQ(ReadFile(p), original);
        // An exclusive file may still hold a changed slot: the close
        // writes it.
        ASSERT_EQ(FhCloseD(&f, 0), 0);
        EXPECT_EQ(ReadFile(p), original) << "after CLOSE";
      }
    }
  }
}

// ---- the temporary lock of a sequential read ----------------------------------

// Temporary locks (lockMode 0x01) last for one read: each sequential READ
// locks its record's byte at recordLockBase OR position, waiting for
// another holder, and lets it go before it returns.  A lock left behind
// would block every other process's next read or update of that record.
TEST_F(TextGuard, SequentialReadInTemporaryModeReleasesItsLock) {
  const int64_t base = int64_t{1} << 40;
  Host().g.recordLockBase = base;
  std::string p = Path("temp.txt");
  fhtest::WriteFile(p, Printf("'%-4s\\n' zero one two"));
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(p)));
  FCB &f = Open(p, kShared, 4, true);
  ASSERT_EQ(f.slotSize, 5);
  ASSERT_EQ(f.recordLockBase, base);
  f.lockFlags |= kLockRecordMode;
  f.lockMode = kModeTemporary;
  // Everything below the open-mode byte: no record lock of any size or
  // place may be left.
  const std::string anyRecordLock = "probe 0 " + Num(FH_OPEN_MODE_LOCK_POS);

  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  EXPECT_EQ(Host().readRecord, "zero");
  EXPECT_EQ(child.Ask(anyRecordLock), "U");

  // The next record is held elsewhere for a moment: the read waits for it,
  // which shows that it locks that byte, and still leaves nothing held.
  ASSERT_EQ(child.Ask("lock " + Num(base | 5)), "0");
  ASSERT_TRUE(child.Send("sleep-unlock 300 " + Num(base | 5)));
  int64_t t0 = fhtest::NowMs();
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200) << "the read did not wait for the record's lock";
  EXPECT_EQ(child.Receive(), "0");
  EXPECT_EQ(Host().readRecord, "one ");
  EXPECT_EQ(Host().u.lessFlag, 0);
  EXPECT_EQ(child.Ask(anyRecordLock), "U");

  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  EXPECT_EQ(Host().readRecord, "two ");
  EXPECT_EQ(child.Ask(anyRecordLock), "U");
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(child.Ask(anyRecordLock), "U");
  child.Stop();
}

// ---- SETBUF of an exclusive file ------------------------------------------------

// An exclusive file keeps the record just written in its buffer; SETBUF
// must write it out before it takes the caller's buffer, or the record is
// lost without an error.
TEST_F(TextGuard, SetbufWritesTheRecordAnExclusiveFileStillHolds) {
  std::string p = Path("setbuf.txt");
  fhtest::WriteFile(p, "");
  FCB &f = Open(p, kExclusive, 0, false);
  ASSERT_EQ(Write(f, FH_RN_NEXT, "ABCD"), 0);
  ASSERT_EQ(ReadFile(p), "") << "the record was expected to wait in the buffer";
  static uint8_t fresh[4096]; // outlives the FCB, which the fixture may close
  memset(fresh, '#', sizeof fresh);
  ASSERT_LE(f.slotSize, sizeof fresh);
  ASSERT_EQ(FhSetbufD(&f, f.slotSize, fresh), 0);
  ASSERT_EQ(FhCloseD(&f, 0), 0);
  EXPECT_EQ(ReadFile(p), "ABCD\n");
}

// ---- a record written beyond the end ----------------------------------------------

// The gap between the end of a text file and a record written further on
// becomes blanks: a NUL would read as a deleted record or be skipped.  The
// smallest gap is one byte, the missing LF of a last record cut short.
TEST_F(TextGuard, GapInFrontOfARecordWrittenPastTheEndIsBlanks) {
  struct Case {
    const char *name;
    std::string file;
    int64_t recordNumber;
    std::string expected;
  } cases[] = {
      {"one byte", "AAA\nBBB", 2, "AAA\nBBB CCC\n"},
      {"one slot", "AAA\n", 2, "AAA\n    CCC\n"},
      {"slot and a byte", "AAA\nBBB", 3, "AAA\nBBB     CCC\n"},
  };
  for (uint32_t flags : {kShared, kExclusive}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flags == kShared ? ", shared" : ", exclusive"));
      std::string p = Path("gap.txt");
      fhtest::WriteFile(p, c.file);
      FCB &f = Open(p, flags, 3, true);
      ASSERT_EQ(f.slotSize, 4);
      ASSERT_EQ(Write(f, c.recordNumber, "CCC"), 0);
      ASSERT_EQ(FhCloseD(&f, 0), 0);
      std::string got = ReadFile(p);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(got.find('\0'), std::string::npos);
    }
  }
}

} // namespace
