// text_syscalls_test.cpp - what one shared READ and one shared WRITE of a
// fixed text record cost in system calls, with and without record locks.
// The counts are printed for whoever makes the verbs cheaper; the test
// asserts only what the locking rules ask: the record lock is taken with
// fcntl before the record's bytes are read and released after them (or
// kept, as its mode says), the bytes delivered were read during the verb,
// and a shared write is in the file when the verb returns.
#include <fcntl.h>
#include <stdio.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "support/fault_injection.h"
#include "support/syscall_counts.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Counted;
using fhtest::FindCall;
using fhtest::Host;
using fhtest::RunCommand;
using fhtest::SysFaults;
using Call = SysFaults::Call;

const std::string kFile = "ALPHA   \nBRAVO   \nCHARLIE \n";
constexpr int64_t kRecord1 = 9; // record 1's slot; record locks sit at base 0 OR position

bool TakesRecordLock(const Call &c) {
  return c.kind == kSysLock && c.type == F_WRLCK && c.offset == kRecord1 && c.length == 1;
}

// An unlock whose range covers the record's byte.
bool ReleasesRecordLock(const Call &c) {
  return c.kind == kSysLock && c.type == F_UNLCK && c.offset <= kRecord1 &&
         (c.length == 0 || c.offset + c.length > kRecord1);
}

bool Reads(const Call &c) { return c.kind == kSysRead && c.result > 0; }
bool Writes(const Call &c) { return c.kind == kSysWrite && c.result > 0; }

class TextSyscalls : public fhtest::TextFileTest {
protected:
  FCB &OpenShared(uint8_t lockFlags, uint8_t lockMode) {
    fhtest::WriteFile(Path("data.txt"), kFile);
    FCB &f = Open(Path("data.txt"), fhtest::kOpenLf, 8, true);
    f.lockFlags |= lockFlags;
    f.lockMode = lockMode;
    return f;
  }
};

TEST_F(TextSyscalls, SharedReadOfOneRecord) {
  struct Case {
    const char *name;
    uint8_t lockFlags, lockMode;
    bool locks;     // the record is locked for the read
    bool keepsLock; // ... and stays locked after it
  } cases[] = {
      {"READ, shared, no record locks", 0, 0, false, false},
      {"READ, shared, temporary record lock", kLockRecordMode, kModeTemporary, true, false},
      {"READ, shared, record lock kept", kLockRecordMode, 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB &f = OpenShared(c.lockFlags, c.lockMode);
    std::vector<Call> trace = Counted(c.name, [&] { return Read(f, 1); });
    EXPECT_EQ(Host().readRecord, "BRAVO   ");
    int lock = FindCall(trace, 0, TakesRecordLock);
    int read = FindCall(trace, lock < 0 ? 0 : lock, Reads);
    // Another process may change the file between verbs: the bytes come
    // from a read made during this READ, after the record's lock.
    EXPECT_GE(read, 0) << "the record was read from the file";
    if (!c.locks) {
      EXPECT_EQ(lock, -1) << "no record lock without record-lock mode";
    } else {
      EXPECT_GE(lock, 0) << "the record lock is taken with fcntl";
      int lastRead = read;
      for (int i = read; i >= 0; i = FindCall(trace, i + 1, Reads))
        lastRead = i;
      int release = FindCall(trace, lastRead, ReleasesRecordLock);
      if (c.keepsLock) {
        EXPECT_EQ(release, -1) << "the lock is kept after the READ";
        std::vector<Call> unlock =
            Counted("UNLOCK of the kept record lock", [&] { return FhUnlock(&f); });
        EXPECT_GE(FindCall(unlock, 0, ReleasesRecordLock), 0);
      } else {
        EXPECT_GE(release, 0) << "a temporary lock goes after the record is read";
      }
    }
    ASSERT_EQ(FhCloseD(&f, 0), 0);
  }
}

TEST_F(TextSyscalls, SharedWriteOfOneRecord) {
  struct Case {
    const char *name;
    uint8_t lockFlags;
    int64_t rn;
    std::string after;
  } cases[] = {
      {"WRITE by number, shared, no record locks", 0, 1, "ALPHA   \nDELTA   \nCHARLIE \n"},
      {"WRITE by number, shared, record-lock mode", kLockRecordMode, 1,
       "ALPHA   \nDELTA   \nCHARLIE \n"},
      {"WRITE at the end, shared, no record locks", 0, FH_RN_EOF, kFile + "DELTA   \n"},
      {"WRITE at the end, shared, record-lock mode", kLockRecordMode, FH_RN_EOF,
       kFile + "DELTA   \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB &f = OpenShared(c.lockFlags, 0);
    std::vector<Call> trace = Counted(c.name, [&] { return Write(f, c.rn, "DELTA"); });
    // A shared write is in the file before the verb returns: another
    // program reads it at once.
    EXPECT_GE(FindCall(trace, 0, Writes), 0);
    EXPECT_EQ(RunCommand("cat '" + Path("data.txt") + "'"), c.after);
    ASSERT_EQ(FhCloseD(&f, 0), 0);
  }
}

} // namespace
