// Lock primitives and the open-mode lock, checked against a second process:
// a process never sees or conflicts with its own POSIX locks, so every
// refusal and every "is it held?" question goes through a forked child.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/lock_fixture.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::kIndexLock;
using fhtest::kOpenModeByte;
using fhtest::Num;
using fhtest::OpenFcb;

// The other process: the commands of LockChild, its probes naming the
// holder ("R pid" / "W pid"), and
//   enqueue EXCL OFFSET     Enqueue on the child's own FCB, reply result
struct ChildSide : fhtest::LockChild {
  explicit ChildSide(std::string path) : LockChild(std::move(path), kTypeAndHolder) {}

  std::optional<std::string> Command(const std::string &op, std::istringstream &in) override {
    if (op != "enqueue") return std::nullopt;
    int excl = 0;
    int64_t offset = 0;
    in >> excl >> offset;
    return Num(Enqueue(&Fcb(), offset, excl));
  }
};

class LocksTest : public fhtest::LockFileTest {
protected:
  LocksTest() : LockFileTest("0123456789") {}

  void SetUp() override {
    LockFileTest::SetUp();
    ASSERT_TRUE(OpenFcb(&fcb_, path_, FH_MODE_SHARED));
    ASSERT_TRUE(StartChild());
  }

  void TearDown() override {
    child_.Stop();
    TxtFree(&fcb_);
    LockFileTest::TearDown();
  }

  bool StartChild() { return child_.Start(ChildSide(path_)); }

  std::string Me() const { return Num(getpid()); }

  FCB fcb_;
};

// ---- the three file-lock calls: refusals and diagnostic ------------------

struct RefusalCase {
  const char *childLock; // what the child holds first
  int (*call)(FCB *, int, int64_t, int);
  const char *name;
  int expected;
};

TEST_F(LocksTest, LockHeldByAnotherProcessRefusesWithMinus3AndSetsDiagnostic) {
  const RefusalCase cases[] = {
      {"lock w 5 1", LockFH, "LockFH vs a record inside the share range", -3},
      {"lock r 0 1", LockFH, "LockFH vs a read lock in the range", -3},
      {"lock w 9223372036854775807 1", LockFHe, "LockFHe vs exclusive open", -3},
      {"lock r 9223372036854775807 1", LockFHe, "LockFHe vs shared open", -3},
      {"lock w 9223372036854775807 1", LockFHs, "LockFHs vs exclusive open", -3},
      {"lock r 9223372036854775807 1", LockFHs, "LockFHs vs shared open", 0},
      // The open-mode byte lies outside [0, 2^63-1), so it never blocks the
      // per-operation share lock.
      {"lock w 9223372036854775807 1", LockFH, "LockFH vs exclusive open", 0},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(child_.Ask(c.childLock), "0");
    diagnostic = 12345;
    int rc = c.call(&fcb_, FH_LOCK_NOWAIT, 0, SEEK_SET);
    EXPECT_EQ(rc, c.expected);
    if (c.expected == -3)
      EXPECT_TRUE(diagnostic == -EAGAIN || diagnostic == -EACCES) << diagnostic;
    else
      EXPECT_EQ(diagnostic, 12345) << "success must leave diagnostic alone";
    // Drop whatever both sides hold before the next case.
    ASSERT_EQ(child_.Ask("unlock 0 0"), "0");
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fcb_.fd, F_SETLK, &fl), 0);
  }
}

TEST_F(LocksTest, GrantedLocksAreSeenByTheOtherProcessWithTheirRanges) {
  ASSERT_EQ(LockFHe(&fcb_, FH_LOCK_NOWAIT, 1, SEEK_SET), 0);
  EXPECT_EQ(child_.Ask("probe r " + Num(kOpenModeByte) + " 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe w " + Num(kOpenModeByte - 1) + " 1"), "U");

  // A shared open-mode lock replaces the exclusive one: readers may join.
  ASSERT_EQ(LockFHs(&fcb_, FH_LOCK_NOWAIT, 1, SEEK_SET), 0);
  EXPECT_EQ(child_.Ask("probe r " + Num(kOpenModeByte) + " 1"), "U");
  EXPECT_EQ(child_.Ask("probe w " + Num(kOpenModeByte) + " 1"), "R " + Me());

  // The share lock covers [fileLockStart, +fileLockLength) and no more.
  fcb_.fileLockStart = 100;
  fcb_.fileLockLength = 50;
  ASSERT_EQ(LockFH(&fcb_, FH_LOCK_NOWAIT, 1, SEEK_SET), 0);
  EXPECT_EQ(child_.Ask("probe r 99 1"), "U");
  EXPECT_EQ(child_.Ask("probe r 100 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe r 149 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe r 150 1"), "U");
  ASSERT_EQ(UnlockFH(&fcb_, 1, SEEK_SET), 0);
  EXPECT_EQ(child_.Ask("probe r 100 50"), "U");
  EXPECT_EQ(child_.Ask("lock w 120 1"), "0");
  // UnlockFH leaves the open-mode lock alone.
  EXPECT_EQ(child_.Ask("probe w " + Num(kOpenModeByte) + " 1"), "R " + Me());
}

TEST_F(LocksTest, WaitFormBlocksUntilTheOtherProcessReleases) {
  ASSERT_EQ(child_.Ask("lock w 5 1"), "0");
  ASSERT_TRUE(child_.Send("sleep-unlock 300 5 1"));
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(LockFH(&fcb_, FH_LOCK_WAIT, 0, SEEK_SET), 0);
  int64_t waited = fhtest::NowMs() - t0;
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 10000);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(child_.Ask("probe r 5 1"), "W " + Me());
}

// ---- the seek after a lock call -------------------------------------------

TEST_F(LocksTest, SuccessfulFileLockCallsSeekAsAsked) {
  struct SeekCase {
    int64_t position;
    int whence;
    int64_t expected; // file position after the call, starting from 7
  };
  const SeekCase seeks[] = {
      {0, SEEK_SET, 0},  // position 0 from the start: rewind
      {3, SEEK_SET, 7},  // any other position from the start: no seek
      {2, SEEK_CUR, 9},  {0, SEEK_CUR, 7},
      {0, SEEK_END, 10}, {-2, SEEK_END, 8},
  };
  struct Call {
    const char *name;
    int (*fn)(FCB *, int64_t, int);
  };
  const Call calls[] = {
      {"LockFH", [](FCB *f, int64_t p, int w) { return LockFH(f, FH_LOCK_NOWAIT, p, w); }},
      {"UnlockFH", [](FCB *f, int64_t p, int w) { return UnlockFH(f, p, w); }},
      {"LockFHe", [](FCB *f, int64_t p, int w) { return LockFHe(f, FH_LOCK_NOWAIT, p, w); }},
      {"LockFHs", [](FCB *f, int64_t p, int w) { return LockFHs(f, FH_LOCK_WAIT, p, w); }},
  };
  for (const Call &c : calls) {
    for (const SeekCase &s : seeks) {
      SCOPED_TRACE(std::string(c.name) + " position " + Num(s.position) + " whence " +
                   Num(s.whence));
      ASSERT_EQ(lseek(fcb_.fd, 7, SEEK_SET), 7);
      ASSERT_EQ(c.fn(&fcb_, s.position, s.whence), 0);
      EXPECT_EQ(lseek(fcb_.fd, 0, SEEK_CUR), s.expected);
    }
  }
}

TEST_F(LocksTest, RefusedLockDoesNotSeek) {
  ASSERT_EQ(child_.Ask("lock w " + Num(kOpenModeByte) + " 1"), "0");
  ASSERT_EQ(lseek(fcb_.fd, 7, SEEK_SET), 7);
  EXPECT_EQ(LockFHs(&fcb_, FH_LOCK_NOWAIT, 0, SEEK_SET), -3);
  EXPECT_EQ(lseek(fcb_.fd, 0, SEEK_CUR), 7);
}

// ---- kernel refusals that are not another process's lock -------------------

TEST_F(LocksTest, EinvalCountsAsSuccessOnlyForTheFileLockCalls) {
  // A range starting before offset 0 is what fcntl answers EINVAL for; a
  // file system without lock support answers the same way.
  fcb_.fileLockStart = -1;
  fcb_.fileLockLength = 10;
  ASSERT_EQ(lseek(fcb_.fd, 7, SEEK_SET), 7);
  diagnostic = 12345;
  EXPECT_EQ(LockFH(&fcb_, FH_LOCK_NOWAIT, 0, SEEK_SET), 0);
  EXPECT_EQ(diagnostic, 12345);
  EXPECT_EQ(lseek(fcb_.fd, 0, SEEK_CUR), 0) << "counted as success, so it seeks";
  EXPECT_EQ(child_.Ask("probe w 0 10"), "U") << "and nothing is locked";
  // The unlock and the record calls give no such grace.
  EXPECT_EQ(UnlockFH(&fcb_, 0, SEEK_SET), -2);
  EXPECT_EQ(LockRecord_Nowait(&fcb_, -5, 1), -2);
  EXPECT_EQ(UnLockOneRecord(&fcb_, -5, 1), -2);
  EXPECT_EQ(Enqueue(&fcb_, -5, 1), -2);
}

TEST_F(LocksTest, RangeRunningPastTheLargestOffsetIsAnOtherFailure) {
  // [2, 2 + 2^63-1) would end beyond the last byte 2^63-1: the kernel
  // refuses it without the library ever forming the sum.  ([1, 1 + 2^63-1)
  // still fits: it ends on that last byte.)
  fcb_.fileLockStart = 2;
  fcb_.fileLockLength = INT64_MAX;
  diagnostic = 0;
  EXPECT_EQ(LockFH(&fcb_, FH_LOCK_NOWAIT, 0, SEEK_SET), -4);
  EXPECT_EQ(diagnostic, -EOVERFLOW);
  EXPECT_EQ(UnlockFH(&fcb_, 0, SEEK_SET), -2);
  EXPECT_EQ(LockRecord_Nowait(&fcb_, kOpenModeByte, 2), -2);
  fcb_.recordLockBase = INT64_MIN; // ORed in: a negative start
  EXPECT_EQ(LockRecord_Nowait(&fcb_, 0, 1), -2);
  // The last byte itself is lockable.
  fcb_.recordLockBase = 0;
  EXPECT_EQ(LockRecord_Nowait(&fcb_, kOpenModeByte, 1), 0);
  EXPECT_EQ(child_.Ask("probe r " + Num(kOpenModeByte) + " 1"), "W " + Me());
}

TEST_F(LocksTest, FcntlErrorOtherThanBusyGivesMinus4) {
  // A descriptor not open for writing cannot take a write lock: EBADF.
  FCB ro;
  memset(&ro, 0, sizeof ro);
  FhInitFcb(&ro);
  ro.fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GT(ro.fd, 0);
  diagnostic = 0;
  EXPECT_EQ(LockFHe(&ro, FH_LOCK_NOWAIT, 0, SEEK_SET), -4);
  EXPECT_EQ(diagnostic, -EBADF);
  EXPECT_EQ(LockFHs(&ro, FH_LOCK_NOWAIT, 0, SEEK_SET), 0) << "a read lock is fine";
  TxtFree(&ro);
}

// ---- no descriptor ------------------------------------------------------------

TEST(LocksNoDescriptor, EveryPrimitiveAnswersMinus1AndTouchesNothing) {
  fhtest::BindTestHost();
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  FhInitFcb(&fcb);
  fcb.fileLockStart = -1; // would be EINVAL (success) if it reached fcntl
  diagnostic = 777;
  EXPECT_EQ(LockFH(&fcb, FH_LOCK_NOWAIT, 0, SEEK_SET), -1);
  EXPECT_EQ(LockFH(&fcb, FH_LOCK_WAIT, 0, SEEK_SET), -1);
  EXPECT_EQ(UnlockFH(&fcb, 0, SEEK_SET), -1);
  EXPECT_EQ(LockFHe(&fcb, FH_LOCK_NOWAIT, 0, SEEK_SET), -1);
  EXPECT_EQ(LockFHs(&fcb, FH_LOCK_NOWAIT, 0, SEEK_SET), -1);
  EXPECT_EQ(LockRecord_Nowait(&fcb, 0, 1), -1);
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(LockRecord_Timed(&fcb, 0, 1, 3), -1);
  EXPECT_LT(fhtest::NowMs() - t0, 1000) << "no point waiting without a descriptor";
  EXPECT_EQ(UnLockOneRecord(&fcb, 0, 1), -1);
  EXPECT_EQ(Enqueue(&fcb, kIndexLock, 1), -1);
  EXPECT_EQ(diagnostic, 777);

  // TextLock goes on to free the FCB.
  int kind;
  fcb.kindBlock = &kind;
  fcb.modeBits = FH_MODE_EXCLUSIVE;
  EXPECT_EQ(TextLock(&fcb), FH_I25);
  EXPECT_EQ(fcb.kindBlock, &kind);
  EXPECT_EQ(fcb.fileLockLength, 0);
  EXPECT_EQ(fcb.modeBits, 0);
}

// ---- the open-mode lock of a text open ------------------------------------------

TEST_F(LocksTest, TextLockAgainstAnotherProcessesOpen) {
  struct Case {
    uint8_t childMode; // 0: the child has no open
    uint8_t mode;
    FhErrorCode expected;
  };
  const uint8_t kExcl = FH_MODE_EXCLUSIVE, kShared = FH_MODE_SHARED,
                kRo = FH_MODE_READONLY, kCheck = FH_MODE_LOCKCHECK;
  const Case cases[] = {
      {kExcl, kExcl, FH_I25},
      {kExcl, kShared, FH_I10},
      {kExcl, kRo | kCheck, FH_I10},
      {kExcl, kRo, 0},
      {kShared, kExcl, FH_I25},
      {kShared, kShared, 0},
      {kShared, kRo | kCheck, 0},
      {kRo | kCheck, kExcl, FH_I25},
      {kRo, kExcl, 0}, // a plain read-only open takes no lock at all
      {0, kExcl, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("child mode " + Num(c.childMode) + ", this open " + Num(c.mode));
    child_.Stop();
    ASSERT_TRUE(StartChild());
    if (c.childMode) {
      ASSERT_EQ(child_.Ask("textlock " + Num(c.childMode)), "0");
    }

    FCB fcb;
    ASSERT_TRUE(OpenFcb(&fcb, path_, c.mode));
    int kind = 0;
    fcb.kindBlock = &kind;
    int fd = fcb.fd;
    FhErrorCode rc = TextLock(&fcb);
    EXPECT_EQ(rc, c.expected);
    if (rc != 0) {
      // Freed: descriptor closed, the FCB zero but for its kind block.
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
      EXPECT_EQ(fcb.kindBlock, &kind);
      fcb.kindBlock = nullptr;
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&fcb);
      size_t nonzero = 0;
      for (size_t i = 0; i < sizeof fcb; i++) nonzero += b[i] != 0;
      EXPECT_EQ(nonzero, 0u);
    } else {
      EXPECT_EQ(fcb.fd, fd);
      std::string seen = child_.Ask("probe w " + Num(kOpenModeByte) + " 1");
      if (c.mode & kExcl)
        EXPECT_EQ(seen, "W " + Me());
      else if (c.mode & (kShared | kCheck))
        EXPECT_EQ(seen, "R " + Me());
      else
        EXPECT_EQ(seen, "U");
      fcb.kindBlock = nullptr;
      TxtFree(&fcb);
    }
  }
}

TEST_F(LocksTest, OpenModeLockLastsUntilTheDescriptorCloses) {
  FCB excl;
  ASSERT_TRUE(OpenFcb(&excl, path_, FH_MODE_EXCLUSIVE));
  ASSERT_EQ(TextLock(&excl), 0);
  EXPECT_EQ(child_.Ask("textlock " + Num(FH_MODE_SHARED)), Num(FH_I10));
  TxtFree(&excl);
  // Closing a descriptor of the file drops all of this process's locks on
  // it, the fixture's included; the child's next shared open now succeeds.
  EXPECT_EQ(child_.Ask("textlock " + Num(FH_MODE_SHARED)), "0");
}

// ---- record locks ---------------------------------------------------------------

TEST_F(LocksTest, RecordLockSitsAtBaseOrPositionForTheGivenLength) {
  const int64_t base = int64_t(1) << 40;
  fcb_.recordLockBase = base;
  ASSERT_EQ(LockRecord_Nowait(&fcb_, 0x105, 3), 0);
  EXPECT_EQ(child_.Ask("probe r 261 3"), "U") << "not at the bare position";
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x104) + " 1"), "U");
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x105) + " 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x107) + " 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x108) + " 1"), "U");
  // OR, not plus: a position with the base's bit already set lands on the
  // same offset.
  EXPECT_EQ(child_.Ask("lock w " + Num(base | 0x105) + " 1"), "-11");
  EXPECT_EQ(LockRecord_Nowait(&fcb_, base | 0x200, 1), 0);
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x200) + " 1"), "W " + Me());

  // UnLockOneRecord frees just its range, and the other process can take it.
  ASSERT_EQ(UnLockOneRecord(&fcb_, 0x106, 1), 0);
  EXPECT_EQ(child_.Ask("lock w " + Num(base | 0x106) + " 1"), "0");
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x105) + " 1"), "W " + Me());
  EXPECT_EQ(child_.Ask("probe r " + Num(base | 0x107) + " 1"), "W " + Me());
  // Now the child holds it: this process is refused.
  diagnostic = 0;
  EXPECT_EQ(LockRecord_Nowait(&fcb_, 0x106, 1), -2);
  EXPECT_EQ(diagnostic, 0) << "record calls leave diagnostic alone";
}

TEST_F(LocksTest, TimedRecordLockWaitsForTheGivenSeconds) {
  ASSERT_EQ(child_.Ask("lock w 40 1"), "0");

  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(LockRecord_Timed(&fcb_, 40, 1, 0), -2);
  EXPECT_LT(fhtest::NowMs() - t0, 200) << "0 seconds tries once";

  // A wait of T seconds lasts at least T (a deadline in whole seconds of a
  // clock would end up to a second early) and not much more: the polling
  // is fine-grained.
  int64_t waited = 0;
  for (uint32_t seconds : {1u, 2u}) {
    SCOPED_TRACE(seconds);
    t0 = fhtest::NowMs();
    EXPECT_EQ(LockRecord_Timed(&fcb_, 40, 1, seconds), -2);
    waited = fhtest::NowMs() - t0;
    EXPECT_GE(waited, 1000 * int64_t{seconds});
    EXPECT_LT(waited, 1000 * int64_t{seconds} + 400);
  }

  // Released mid-wait: granted soon after.
  ASSERT_TRUE(child_.Send("sleep-unlock 300 40 1"));
  t0 = fhtest::NowMs();
  EXPECT_EQ(LockRecord_Timed(&fcb_, 40, 1, 5), 0);
  waited = fhtest::NowMs() - t0;
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(child_.Ask("probe r 40 1"), "W " + Me());
}

TEST_F(LocksTest, TimedRecordLockForEverDoesNotWrapItsDeadline) {
  // "For ever" is 0xFFFFFFFF seconds; a deadline that wrapped into the past
  // would give up at once instead of waiting for the release.
  ASSERT_EQ(child_.Ask("lock w 40 1"), "0");
  ASSERT_TRUE(child_.Send("sleep-unlock 300 40 1"));
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(LockRecord_Timed(&fcb_, 40, 1, 0xFFFFFFFFu), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
}

// ---- the index-update lock -------------------------------------------------------

TEST_F(LocksTest, EnqueueSharedAndExclusiveAgainstAnotherProcess) {
  const std::string off = Num(kIndexLock);
  ASSERT_EQ(Enqueue(&fcb_, kIndexLock, 0), 0);
  EXPECT_EQ(child_.Ask("probe r " + off + " 2"), "U");
  EXPECT_EQ(child_.Ask("probe w " + Num(kIndexLock + 1) + " 1"), "R " + Me());
  EXPECT_EQ(child_.Ask("probe w " + Num(kOpenModeByte) + " 1"), "U") << "2 bytes only";

  // Readers share it.
  EXPECT_EQ(child_.Ask("enqueue 0 " + off), "0");
  // A writer waits in the kernel until the reader has gone.
  ASSERT_TRUE(child_.Send("enqueue 1 " + off));
  EXPECT_EQ(child_.Receive(300), "") << "the exclusive Enqueue must wait";
  ASSERT_EQ(UnLockOneRecord(&fcb_, kIndexLock, 2), 0);
  EXPECT_EQ(child_.Receive(), "0");
  pid_t holder = 0;
  EXPECT_EQ(fhtest::ProbeLock(fcb_.fd, F_RDLCK, kIndexLock, 2, &holder), F_WRLCK);
  EXPECT_EQ(holder, child_.pid());

  // And this process's exclusive Enqueue waits for the child's to go.
  ASSERT_TRUE(child_.Send("sleep-unlock 300 " + off + " 2"));
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(Enqueue(&fcb_, kIndexLock, 1), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(child_.Ask("probe r " + off + " 2"), "W " + Me());
}

TEST_F(LocksTest, EnqueueOrsTheRecordLockBase) {
  fcb_.recordLockBase = int64_t(1) << 50;
  ASSERT_EQ(Enqueue(&fcb_, 6, 1), 0);
  EXPECT_EQ(child_.Ask("probe r 6 2"), "U");
  EXPECT_EQ(child_.Ask("probe r " + Num((int64_t(1) << 50) | 6) + " 2"), "W " + Me());
}

// ---- the helper itself ---------------------------------------------------------------

TEST(ChildProcessHelper, AnswersLineByLineAndStopsCleanly) {
  fhtest::ChildProcess a, b;
  ASSERT_TRUE(a.Start([](const std::string &c) { return "a:" + c + "\nmore"; }));
  ASSERT_TRUE(b.Start([](const std::string &c) { return "b:" + c; }));
  EXPECT_NE(a.pid(), getpid());
  EXPECT_EQ(a.Ask("one"), "a:one more");
  EXPECT_EQ(b.Ask("two"), "b:two");
  // Stopping the older child must not wait for the younger one's channel.
  int64_t t0 = fhtest::NowMs();
  int status = a.Stop();
  EXPECT_LT(fhtest::NowMs() - t0, 2000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(a.Ask("gone"), "");
  EXPECT_EQ(b.Ask("still"), "b:still");
}

// The lock commands the other process of every lock test answers: a
// probe that saw nothing, or a lock on the wrong bytes, would leave those
// tests proving nothing.
TEST(LockChildHelper, LocksTheBytesAskedForAndLosesThemAtExit) {
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/data.txt";
  fhtest::WriteFile(path, "0123456789");
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GT(fd, 0);
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(path)));

  // A length left out is one byte; r asks for a read lock, w or nothing
  // for a write lock.
  ASSERT_EQ(child.Ask("lock 3"), "0");
  ASSERT_EQ(child.Ask("lock r 5 2"), "0");
  pid_t holder = 0;
  EXPECT_EQ(fhtest::ProbeLock(fd, F_RDLCK, 3, 1, &holder), F_WRLCK);
  EXPECT_EQ(holder, child.pid());
  for (int64_t free : {2, 4, 7}) EXPECT_EQ(fhtest::ProbeLock(fd, F_WRLCK, free, 1), F_UNLCK) << free;
  EXPECT_EQ(fhtest::ProbeLock(fd, F_RDLCK, 5, 2), F_UNLCK) << "readers share a read lock";
  EXPECT_EQ(fhtest::ProbeLock(fd, F_WRLCK, 6, 1), F_RDLCK);

  // Its probes and locks meet this process's locks.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 8;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  EXPECT_EQ(child.Ask("probe 8"), "W");
  EXPECT_EQ(child.Ask("probe r 7 2"), "W");
  EXPECT_EQ(child.Ask("probe 9 0"), "U") << "length 0: up to the largest offset";
  EXPECT_EQ(child.Ask("probe 7 0"), "W");
  EXPECT_EQ(child.Ask("lock 8"), Num(-EAGAIN));
  EXPECT_EQ(child.Ask("unlock 3"), "0");
  EXPECT_EQ(fhtest::ProbeLock(fd, F_WRLCK, 3, 1), F_UNLCK);
  EXPECT_EQ(child.Ask("jump 3"), "unknown jump");

  // exit leaves without a reply, and the child's locks go with it.
  ASSERT_TRUE(child.Send("exit"));
  EXPECT_EQ(child.Receive(), "");
  int status = child.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fhtest::ProbeLock(fd, F_WRLCK, 0, 0), F_UNLCK);
  close(fd);
  fhtest::RemoveTree(dir);
}

} // namespace
