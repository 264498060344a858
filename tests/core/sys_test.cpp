// sys_test.cpp - the system-call seam: its counters against an independent
// trace, which calls are made again after EINTR and which are not, the
// write loop under short and failing writes, and how each lock caller
// answers the errors a lock call can give.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "fhlib.h"
#include "support/fault_injection.h"
#include "support/lock_child.h"
#include "support/test_host.h"

namespace {

using fhtest::SysFaults;

class SysSeam : public ::testing::Test {
protected:
  void SetUp() override {
    fhtest::BindTestHost();
    dir_ = fhtest::MakeTempDir();
    path_ = dir_ + "/data.txt";
    fhtest::WriteFile(path_, "0123456789");
  }
  void TearDown() override { fhtest::RemoveTree(dir_); }

  std::string dir_, path_;
};

// One call of every kind: the library's counters and the trace of the
// calls that reached the table agree, one each.
TEST_F(SysSeam, CountsOneCallOfEveryKind) {
  SysFaults trace;
  SysResetCounts();
  int fd = SysOpen(path_.c_str(), O_RDWR, 0);
  ASSERT_GT(fd, 0);
  char buffer[4];
  struct stat st;
  EXPECT_EQ(SysRead(fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(SysLseek(fd, 0, SEEK_END), 10);
  EXPECT_EQ(SysWrite(fd, "ab", 2), 2);
  EXPECT_EQ(SysFstat(fd, &st), 0);
  EXPECT_EQ(SysFtruncate(fd, 5), 0);
  EXPECT_EQ(SysFcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(SysSetLock(fd, F_SETLK, F_WRLCK, 0, 1), 0);
  EXPECT_EQ(SysClose(fd), 0);
  EXPECT_EQ(SysUnlink(path_.c_str()), 0);
  EXPECT_EQ(fhtest::ReadFile(path_), "") << "unlinked";

  SysCounts counts = SysCountsNow();
  for (int k = 0; k < kSysKinds; k++) {
    SysKind kind = static_cast<SysKind>(k);
    EXPECT_EQ(counts[kind], 1u) << SysKindName(k);
    EXPECT_EQ(trace.Count(kind), 1u) << SysKindName(k);
  }
  SysResetCounts();
  EXPECT_EQ(SysCountsNow()[kSysOpen], 0u);
  EXPECT_STREQ(SysKindName(kSysLock), "lock");
  EXPECT_STREQ(SysKindName(kSysKinds), "?");
}

// EINTR: a call interrupted before it did anything is made again, and
// counted twice; a close never is (its descriptor may be gone), nor the
// open that an alarm must be able to end, nor a waiting lock (a signal is
// how a wait is broken).
TEST_F(SysSeam, InterruptedCallsAreMadeAgainExceptWhereItMeansSomething) {
  struct Case {
    const char *name;
    SysKind kind;
    std::function<long(int fd)> call;
    bool again;
  } cases[] = {
      {"open", kSysOpen, [&](int) { return SysOpen(path_.c_str(), O_RDONLY, 0); }, true},
      {"open under an alarm", kSysOpen,
       [&](int) { return SysOpenInterruptible(path_.c_str(), O_RDONLY, 0); }, false},
      {"read", kSysRead,
       [](int fd) {
         char b[4];
         return static_cast<long>(SysRead(fd, b, 4));
       },
       true},
      {"write", kSysWrite, [](int fd) { return static_cast<long>(SysWrite(fd, "xy", 2)); }, true},
      {"fstat", kSysFstat,
       [](int fd) {
         struct stat st;
         return static_cast<long>(SysFstat(fd, &st));
       },
       true},
      {"ftruncate", kSysFtruncate, [](int fd) { return static_cast<long>(SysFtruncate(fd, 8)); },
       true},
      {"fcntl", kSysFcntl, [](int fd) { return static_cast<long>(SysFcntl(fd, F_SETFD, 0)); },
       true},
      {"no-wait lock", kSysLock,
       [](int fd) { return static_cast<long>(SysSetLock(fd, F_SETLK, F_WRLCK, 0, 1)); }, true},
      {"unlock", kSysLock,
       [](int fd) { return static_cast<long>(SysSetLock(fd, F_SETLK, F_UNLCK, 0, 0)); }, true},
      {"waiting lock", kSysLock,
       [](int fd) { return static_cast<long>(SysSetLock(fd, F_SETLKW, F_WRLCK, 0, 1)); }, false},
      {"close", kSysClose, [](int fd) { return static_cast<long>(SysClose(fd)); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GT(fd, 0);
    long rc;
    {
      SysFaults faults;
      faults.Fail(c.kind, 1, EINTR);
      errno = 0;
      rc = c.call(fd);
      EXPECT_EQ(faults.Count(c.kind), c.again ? 2u : 1u) << faults.Describe();
    }
    if (c.again) {
      EXPECT_GE(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINTR);
    }
    if (c.kind == kSysOpen && rc > 0)
      close(static_cast<int>(rc));
    // A failed close has closed all the same.
    if (c.kind != kSysClose)
      close(fd);
  }
}

// The one write loop goes on behind a short write where it stopped, and
// says how far it got when the writer fails or takes nothing.
TEST_F(SysSeam, WriteAllTakesUpShortWrites) {
  auto writer = [](int32_t fd, const void *data, uint32_t count) {
    return static_cast<int32_t>(SysWrite(fd, data, count));
  };
  struct Case {
    const char *name;
    std::function<void(SysFaults &)> arm;
    uint32_t written;
    int error;
    uint32_t writeCalls;
    const char *file;
  } cases[] = {
      {"whole at once", [](SysFaults &) {}, 6, 0, 1, "abcdef"},
      {"short twice",
       [](SysFaults &f) {
         f.Shorten(kSysWrite, 1, 2);
         f.Shorten(kSysWrite, 2, 1);
       },
       6, 0, 3, "abcdef"},
      {"short, then EIO",
       [](SysFaults &f) {
         f.Shorten(kSysWrite, 1, 2);
         f.Fail(kSysWrite, 2, EIO);
       },
       2, EIO, 2, "ab"},
      {"short, then nothing",
       [](SysFaults &f) {
         f.Shorten(kSysWrite, 1, 4);
         f.Shorten(kSysWrite, 2, 0);
       },
       4, 0, 2, "abcd"},
      {"fails at once", [](SysFaults &f) { f.Fail(kSysWrite, 1, ENOSPC); }, 0, ENOSPC, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(path_.c_str(), O_RDWR | O_TRUNC);
    ASSERT_GT(fd, 0);
    SysFaults faults;
    c.arm(faults);
    errno = -1;
    EXPECT_EQ(SysWriteAll(writer, fd, "abcdef", 6), c.written) << faults.Describe();
    if (c.written < 6) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(faults.Count(kSysWrite), c.writeCalls);
    close(fd);
    EXPECT_EQ(fhtest::ReadFile(path_), c.file);
  }
}

// A print file is a stdio stream: stdio writes it from its own buffer,
// past the seam, but the descriptor's open, lock, truncation and close go
// through it, so a close that fails is seen.
TEST_F(SysSeam, PrintFileDescriptorGoesThroughTheSeam) {
  const std::string path = dir_ + "/report.lst";
  FCB fcb{};
  fcb.path = OsHeapCopy(path.c_str());
  fcb.pathLength = static_cast<uint16_t>(path.size() + 1);
  SysFaults trace;
  ASSERT_EQ(FhOpenP(&fcb, 1, 80, 0, 0, 0), 0);
  ASSERT_EQ(FhPutP(&fcb, 'x'), 0);
  trace.Fail(kSysClose, 1, EIO);
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), FH_S12);
  EXPECT_EQ(trace.Count(kSysOpen), 1u) << trace.Describe();
  EXPECT_EQ(trace.Count(kSysFtruncate), 1u);
  EXPECT_EQ(trace.Count(kSysClose), 1u);
  EXPECT_EQ(trace.Count(kSysWrite), 0u) << "stdio's own";
  EXPECT_GE(trace.Count(kSysLock), 1u);
  EXPECT_EQ(fhtest::ReadFile(path), "x") << "flushed before the close";
}

TEST(SysLockBusy, OnlyAConflictingHolderIsBusy) {
  for (int e : {EACCES, EAGAIN})
    EXPECT_TRUE(SysLockBusy(e)) << e;
  for (int e : {0, EINTR, ENOLCK, EDEADLK, EINVAL, EBADF, EIO})
    EXPECT_FALSE(SysLockBusy(e)) << e;
}

// How each caller of the lock call answers each error it can give: the
// file locks report -3 for a range not to be had now (busy, a deadlock,
// no lock records), take EINVAL (no lock support) for success and the
// rest for -4; a no-wait call is never seen interrupted; the waits go on
// through a busy range, an interruption and a lack of lock records, and
// stop at anything else.  calls: the lock calls the caller made.
TEST_F(SysSeam, EachLockCallerAnswersTheLockErrors) {
  FCB fcb;
  ASSERT_TRUE(fhtest::OpenFcb(&fcb, path_, FH_MODE_SHARED));
  using Call = std::function<int()>;
  const Call lockFh = [&] { return LockFH(&fcb, FH_LOCK_NOWAIT, 0, SEEK_SET); };
  const Call lockFhWait = [&] { return LockFH(&fcb, FH_LOCK_WAIT, 0, SEEK_SET); };
  const Call recordNowait = [&] { return LockRecord_Nowait(&fcb, 3, 1); };
  const Call recordForEver = [&] { return LockOneRecord(&fcb, 3, 1, 1, 0xFFFFFFFFu); };
  const Call indexWait = [&] { return LockIsiWaitLoop(&fcb, 1); };
  struct Case {
    const char *name;
    const Call &call;
    int error;
    uint32_t times; // the lock call fails this often in a row
    int result;
    uint32_t calls;
  } cases[] = {
      {"file lock busy (EACCES)", lockFh, EACCES, 1, -3, 1},
      {"file lock busy (EAGAIN)", lockFh, EAGAIN, 1, -3, 1},
      {"file lock deadlock", lockFh, EDEADLK, 1, -3, 1},
      {"file lock without lock records", lockFh, ENOLCK, 1, -3, 1},
      {"file lock without lock support", lockFh, EINVAL, 1, 0, 1},
      {"file lock device error", lockFh, EIO, 1, -4, 1},
      {"file lock interrupted", lockFh, EINTR, 1, 0, 2},
      {"file lock wait interrupted", lockFhWait, EINTR, 1, -4, 1},
      {"record lock busy", recordNowait, EAGAIN, 1, -2, 1},
      {"record lock interrupted", recordNowait, EINTR, 1, 0, 2},
      {"record wait: busy", recordForEver, EAGAIN, 2, 0, 3},
      {"record wait: no lock records", recordForEver, ENOLCK, 2, 0, 3},
      {"record wait: deadlock", recordForEver, EDEADLK, 1, -2, 1},
      {"record wait: device error", recordForEver, EIO, 1, -2, 1},
      {"index wait: busy", indexWait, EAGAIN, 2, 0, 3},
      {"index wait: interrupted", indexWait, EINTR, 2, 0, 3},
      {"index wait: no lock records", indexWait, ENOLCK, 1, 0, 2},
      {"index wait: deadlock", indexWait, EDEADLK, 1, -3, 1},
      {"index wait: no lock support", indexWait, EINVAL, 1, 0, 1},
      {"index wait: device error", indexWait, EIO, 1, -2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    diagnostic = 0;
    int rc;
    {
      SysFaults faults;
      faults.Fail(kSysLock, 1, c.error, c.times);
      rc = c.call();
      EXPECT_EQ(rc, c.result);
      EXPECT_EQ(faults.Count(kSysLock), c.calls) << faults.Describe();
    }
    if (&c.call == &lockFh || &c.call == &lockFhWait) {
      bool reported = c.result != 0;
      EXPECT_EQ(diagnostic, reported ? -c.error : 0);
    }
    // Whatever was granted goes again.
    (void)UnLockFileRecords(&fcb);
    if (&c.call == &indexWait)
      (void)ReleaseIndexLock(&fcb);
    (void)FileTableUnlock(&fcb, 0, 0, 0);
  }
  TxtFree(&fcb);
  fhtest::FreeLockNodePool();
}

} // namespace
