// isam_syscalls_test.cpp - what one shared keyed READ, READKS and WRITE of
// an ISAM file cost in system calls.  The counts are printed for whoever
// makes the verbs cheaper; the test asserts what the locking rules ask:
// the index is searched under the index-update lock, the record is read
// after its record lock, and a change is in both files before the lock
// that covers it goes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/fault_injection.h"
#include "support/isam_files.h"
#include "support/syscall_counts.h"
#include "support/test_host.h"

namespace {

using fhtest::Counted;
using fhtest::FindCall;
using fhtest::FindLastCall;
using fhtest::Host;
using fhtest::SysFaults;
using Call = SysFaults::Call;

class IsamSyscalls : public fhtest::IsamFilesTest {
protected:
  void SetUp() override {
    IsamFilesTest::SetUp();
    // Ten records keyed by their first five characters.
    FCB &prep = File().fcb;
    ASSERT_EQ(fhtest::PrepIsam(prep, fhtest::FixedRecords(20), data_, index_, "1-5",
                               FH_OPEN_EXCLUSIVE),
              0);
    for (int i = 0; i < 10; i++) {
      Host().writeRecord = "KEY0" + std::to_string(i) + " record";
      ASSERT_EQ(FhWriteI(&prep, nullptr, 0, nullptr), 0);
    }
    ASSERT_EQ(FhCloseI(&prep, 0), 0);
  }

  FCB &OpenShared(uint8_t lockFlags, uint32_t mode = 0) {
    open_ = &File();
    EXPECT_EQ(fhtest::OpenIsam(open_->fcb, fhtest::FixedRecords(20), index_, mode), 0);
    open_->fcb.lockFlags |= lockFlags;
    return open_->fcb;
  }

  int DataFd() const { return open_->fcb.fd; }
  int IndexFd() const { return open_->fd->fd; }

  fhtest::IsamFile *open_ = nullptr;
};

// The index-update lock: two bytes high in the data file's lock space.
bool IndexLock(const Call &c, short type) {
  return c.kind == kSysLock && c.type == type && c.length == 2 && c.offset > (int64_t{1} << 40);
}

TEST_F(IsamSyscalls, SharedKeyedReadAndReadks) {
  struct Case {
    const char *name;
    uint8_t lockFlags;
  } cases[] = {
      {"READ by key, shared, no record locks", 0},
      {"READ by key, shared, record lock kept", kLockRecordMode},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB &f = OpenShared(c.lockFlags);
    const int data = DataFd(), index = IndexFd();
    std::vector<Call> t = Counted(c.name, [&] {
      Host().readRecord.clear();
      return FhReadI(&f, nullptr, 0, 0, "KEY04", 5);
    });
    EXPECT_EQ(Host().readRecord.substr(0, 12), "KEY04 record");
    int locked = FindCall(t, 0, [](const Call &k) { return IndexLock(k, F_RDLCK); });
    int search = FindCall(t, 0, [&](const Call &k) { return k.kind == kSysRead && k.fd == index; });
    int record = FindCall(t, 0, [&](const Call &k) { return k.kind == kSysRead && k.fd == data; });
    ASSERT_GE(locked, 0) << "the search runs under the shared index-update lock";
    EXPECT_LT(locked, search);
    ASSERT_GE(record, 0) << "the record comes from the file during this READ";
    if (c.lockFlags) {
      int recordLock = FindCall(t, 0, [&](const Call &k) {
        return k.kind == kSysLock && k.type == F_WRLCK && k.length == 1;
      });
      ASSERT_GE(recordLock, 0);
      EXPECT_LT(recordLock, record) << "the record lock comes before its bytes";
    }
    EXPECT_GE(FindCall(t, locked, [](const Call &k) { return k.kind == kSysLock && k.type == F_UNLCK; }),
              0)
        << "the index-update lock goes before the verb returns";

    std::vector<Call> next = Counted("READKS, shared, after that READ", [&] {
      Host().readRecord.clear();
      return FhReadKS(&f, nullptr, 0);
    });
    EXPECT_EQ(Host().readRecord.substr(0, 12), "KEY05 record");
    EXPECT_GE(FindCall(next, 0, [](const Call &k) { return IndexLock(k, F_RDLCK); }), 0)
        << "a walk step takes the index-update lock too";
    ASSERT_EQ(FhUnlock(&f), 0);
    ASSERT_EQ(FhCloseI(&f, 0), 0);
  }
}

TEST_F(IsamSyscalls, SharedWrite) {
  struct Case {
    const char *name;
    uint8_t lockFlags;
    const char *key;
  } cases[] = {
      {"WRITE, key from the record, share lock", 0, nullptr},
      {"WRITE, key given, share lock", 0, "KEY20"},
      {"WRITE, key from the record, record-lock mode", kLockRecordMode, nullptr},
  };
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB &f = OpenShared(c.lockFlags);
    const int data = DataFd(), index = IndexFd();
    std::string record = "NEW" + std::to_string(10 + serial++) + " written";
    std::vector<Call> t = Counted(c.name, [&] {
      Host().writeRecord = record;
      return FhWriteI(&f, c.key, c.key ? 5 : 0, nullptr);
    });
    int lastData = FindLastCall(t, [&](const Call &k) { return k.kind == kSysWrite && k.fd == data; });
    int lastIndex =
        FindLastCall(t, [&](const Call &k) { return k.kind == kSysWrite && k.fd == index; });
    int release = FindLastCall(t, [](const Call &k) { return k.kind == kSysLock && k.type == F_UNLCK; });
    ASSERT_GE(lastData, 0);
    ASSERT_GE(lastIndex, 0);
    EXPECT_LT(lastData, release) << "the record is in the file before the lock goes";
    EXPECT_LT(lastIndex, release) << "so are the index's sectors";
    ASSERT_EQ(FhCloseI(&f, 0), 0);
  }
}

} // namespace

namespace {

// What the same verbs cost on an exclusive open, for whoever makes them
// cheaper: printed, and the record still comes from the file.
TEST_F(IsamSyscalls, VerbsOverATreeOfSeveralLevels) {
  FCB &f = OpenShared(0, FH_OPEN_EXCLUSIVE);
  const int data = DataFd();
  // A tree of a few levels, so that the verbs walk sectors below the root.
  for (int i = 0; i < 3000; i++) {
    char record[21];
    snprintf(record, sizeof record, "K%04d written", (i * 7919) % 10000);
    Host().writeRecord = record;
    ASSERT_EQ(FhWriteI(&f, nullptr, 0, nullptr), 0);
  }
  for (int round = 0; round < 2; round++) {
    std::vector<Call> t = Counted("READ by key, exclusive", [&] {
      Host().readRecord.clear();
      return FhReadI(&f, nullptr, 0, 0, round ? "K7919" : "K5838", 5);
    });
    EXPECT_GE(FindCall(t, 0, [&](const Call &k) { return k.kind == kSysRead && k.fd == data; }), 0);
    Counted("READKS, exclusive", [&] { return FhReadKS(&f, nullptr, 0); });
  }
  Counted("WRITE, exclusive", [&] {
    Host().writeRecord = "NEW77 written";
    return FhWriteI(&f, nullptr, 0, nullptr);
  });
  Counted("WRITE, exclusive, again", [&] {
    Host().writeRecord = "NEW78 written";
    return FhWriteI(&f, nullptr, 0, nullptr);
  });
  Counted("DELETE by key, exclusive", [&] { return FhDeleteI(&f, "K3757", 5, 0); });
  ASSERT_EQ(FhCloseI(&f, 0), 0);

  // The same tree opened shared, in both lock modes: a READ after a READ,
  // and a WRITE after a WRITE, once the sectors they walk were read.
  for (uint8_t lockFlags : {uint8_t(0), kLockRecordMode}) {
    SCOPED_TRACE(lockFlags ? "record-lock mode" : "share lock");
    FCB &s = OpenShared(lockFlags);
    for (const char *key : {"K5838", "K5838", "K7919"}) {
      Counted(lockFlags ? "READ by key, shared, tree, record locks" : "READ by key, shared, tree", [&] {
        int rc = FhReadI(&s, nullptr, 0, 0, key, 5);
        (void)FhUnlock(&s);
        return rc;
      });
    }
    for (int i = 0; i < 3; i++) {
      std::string record = "NEW8" + std::to_string(i) + (lockFlags ? "r" : "s") + " written";
      Counted(lockFlags ? "WRITE, shared, tree, record-lock mode" : "WRITE, shared, tree, share lock", [&] {
        Host().writeRecord = record;
        return FhWriteI(&s, nullptr, 0, nullptr);
      });
    }
    ASSERT_EQ(FhCloseI(&s, 0), 0);
  }
}

} // namespace
