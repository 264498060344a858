// FILEPI groups and UNLOCK.  The group's locks are checked from forked
// children, one with its own descriptor on each data file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_table.h"
#include "core/record_locks.h"
#include "text/text_internal.h"
#include "fhlib.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::kIndexLock;
using fhtest::Num;

// Gives each test two data files, of 64 and 32 bytes, and three open FCBs: m1_ and m3_ share the
// first file, m2_ has the second. Tests link FCBs into the host's list with Group, call the
// library, and read the list back with List. Probe asks a child process about locks, because a
// process meets no conflict with record locks it holds itself.
class FilepiTest : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = &fhtest::BindTestHost();
    dir_ = fhtest::MakeTempDir();
    path_[0] = dir_ + "/one.txt";
    path_[1] = dir_ + "/two.txt";
    fhtest::WriteFile(path_[0], std::string(64, 'a'));
    fhtest::WriteFile(path_[1], std::string(32, 'b'));
    Open(&m1_, 0);
    Open(&m2_, 1);
    Open(&m3_, 0); // the first file a second time
    for (int i = 0; i < 2; i++) ASSERT_TRUE(child_[i].Start(fhtest::LockChild(path_[i])));
  }

  void TearDown() override {
    for (fhtest::ChildProcess &c : child_) c.Stop();
    // A test that stopped halfway may leave the list pointing at these FCBs, so it is emptied
    // before they are released.
    host_->u.filepiList = nullptr;
    for (FCB *f : {&m1_, &m2_, &m3_}) TxtFree(f);
    fhtest::FreeLockNodePool();
    fhtest::RemoveTree(dir_);
  }

  // The file index counts from 0 here, whereas Other and Probe count from 1. A failed ASSERT_TRUE
  // leaves only this helper, not the test that called it.
  void Open(FCB *fcb, int file, uint8_t modeBits = FH_MODE_SHARED, int flags = O_RDWR) {
    ASSERT_TRUE(fhtest::OpenFcb(fcb, path_[file], modeBits, flags));
    FileTableAdd(fcb);
  }

  // Links the host's group list.
  void Group(std::initializer_list<FCB *> members) {
    // Links are rebuilt from scratch, so an FCB may be grouped again after an earlier call. An
    // empty member list would set the count to 0 but leave the old list head.
    FCB *prev = nullptr;
    for (FCB *m : members) {
      m->filepiLink = nullptr;
      if (prev)
        prev->filepiLink = m;
      else
        host_->u.filepiList = m;
      prev = m;
    }
    host_->u.filepiCount = static_cast<uint16_t>(members.size());
  }

  std::vector<FCB *> List() const {
    std::vector<FCB *> out;
    // The limit of 100 ends the walk when a faulty list runs in a circle.
    for (FCB *m = host_->u.filepiList; m && out.size() < 100; m = m->filepiLink) out.push_back(m);
    return out;
  }

  // The other process of data file 1 or 2.
  fhtest::ChildProcess &Other(int file) { return child_[file - 1]; }

  // The child's answer is W for a range under another process's write lock and U for an unlocked
  // one. Without arguments it asks about byte 0 alone.
  std::string Probe(int file, int64_t start = 0, int64_t len = 1) {
    return Other(file).Ask("probe " + Num(start) + " " + Num(len));
  }

  fhtest::TestHost *host_ = nullptr;
  std::string dir_, path_[2];
  FCB m1_, m2_, m3_;
  fhtest::ChildProcess child_[2];
};

TEST_F(FilepiTest, GroupHoldsEveryMembersShareLockUntilUnFilepi) {
  Group({&m1_, &m2_});
  ASSERT_EQ(FhFilepi(0, 0), 0);
  EXPECT_EQ(List(), (std::vector<FCB *>{&m1_, &m2_}));
  EXPECT_TRUE(m1_.fileFlags & kFileInFilepi);
  EXPECT_TRUE(m2_.fileFlags & kFileInFilepi);
  // The group call also refreshes the cached file size: 64 is what SetUp wrote to the first file.
  EXPECT_EQ(m1_.cachedEof, 64);
  EXPECT_EQ(Probe(1), "W");
  EXPECT_EQ(Probe(2), "W");

  // Inside the group the verbs of any FCB of a member's file take no lock
  // of their own.
  EXPECT_EQ(ShareOpen(&m3_, 1), 0);
  EXPECT_FALSE(m3_.optionFlags & kOptOperationLock);
  EXPECT_EQ(LockIsi(&m3_, 1), 0);
  EXPECT_FALSE(m3_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(1, kIndexLock, 2), "W") << "the group's share lock, not an index lock";
  EXPECT_EQ(UnLockIsi(&m3_), 0);
  EXPECT_EQ(ShareCls(&m3_, 1), 0);
  // Closing the operation on m3_ must not take away the lock that the group holds through m1_ on
  // the same file.
  EXPECT_EQ(Probe(1), "W");

  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  EXPECT_EQ(host_->u.filepiCount, 0);
  EXPECT_EQ(m1_.filepiLink, nullptr);
  EXPECT_FALSE(m1_.fileFlags & kFileInFilepi);
  EXPECT_FALSE(m2_.fileFlags & kFileInFilepi);
  EXPECT_EQ(Probe(1, 0, 0), "U");
  EXPECT_EQ(Probe(2, 0, 0), "U");
}

TEST_F(FilepiTest, SameFileIsLockedOnceAndTheRepeatDropped) {
  // inodeLow alike for two different files, unlike for the same file
  // twice: identity is the device and the whole inode.
  m1_.inodeLow = 7;
  m2_.inodeLow = 7;
  m3_.inodeLow = 8;
  // The repeat stands between the two files, so dropping it must relink m1_ to m2_ rather than cut
  // the list short.
  Group({&m1_, &m3_, &m2_});
  ASSERT_EQ(FhFilepi(0, 0), 0);
  EXPECT_EQ(List(), (std::vector<FCB *>{&m1_, &m2_}));
  EXPECT_EQ(m3_.filepiLink, nullptr);
  EXPECT_FALSE(m3_.fileFlags & kFileInFilepi);
  EXPECT_FALSE(m3_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(1), "W");
  EXPECT_EQ(Probe(2), "W");
  // m3_ is no longer a member, yet the check succeeds because it goes by file and m1_ still holds
  // that file.
  EXPECT_EQ(FhChkLst(&m3_, nullptr), 0);
  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_EQ(Probe(1), "U");
}

// A group left without members is still a success: the call returns 0, locks nothing, and can be
// ended in the usual way.
TEST_F(FilepiTest, ReadOnlyAndExclusiveMembersAreDropped) {
  FCB ro, ex;
  Open(&ro, 0, FH_MODE_READONLY, O_RDONLY);
  Open(&ex, 1, FH_MODE_EXCLUSIVE);
  Group({&ro, &ex});
  ASSERT_EQ(FhFilepi(0, 0), 0);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Probe(1), "U");
  EXPECT_EQ(Probe(2), "U");
  EXPECT_EQ(FhUnFilepi(), 0);
  // TearDown releases only the fixture's three FCBs, so the local ones are released here, while
  // they still exist.
  TxtFree(&ro);
  TxtFree(&ex);
}

// A member in record lock mode is refused with A03 unless it is an ISAM file and the second
// argument permits it. A permitted member gets the two-byte index lock instead of the share lock.
TEST_F(FilepiTest, MembersInRecordLockMode) {
  struct Case {
    const char *name;
    uint8_t kind, allowed;
    int expected;
  } cases[] = {{"text file", FH_KIND_TEXT, 1, FH_A03},
               {"ISAM file, not allowed", FH_KIND_ISAM, 0, FH_A03},
               {"ISAM file, allowed", FH_KIND_ISAM, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set by hand and both flag bytes are written anew for each case, so no case
    // depends on the one before.
    m2_.stateFlags = c.kind;
    m2_.lockFlags = kLockRecordMode;
    Group({&m1_, &m2_});
    EXPECT_EQ(FhFilepi(0, c.allowed), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(m2_.lockMode & kModeFilepiIndex);
      EXPECT_FALSE(m2_.fileFlags & kFileInFilepi);
      EXPECT_EQ(Probe(2, kIndexLock, 2), "W");
      EXPECT_EQ(Probe(2), "U") << "no share lock for it";
      EXPECT_EQ(Probe(1), "W");
      // The member's own index-lock calls leave the group's lock alone.
      EXPECT_EQ(LockIsi(&m2_, 0), 0);
      EXPECT_EQ(UnLockIsi(&m2_), 0);
      EXPECT_EQ(Probe(2, kIndexLock, 2), "W");
      EXPECT_EQ(FhUnFilepi(), 0);
      EXPECT_FALSE(m2_.lockMode & kModeFilepiIndex);
    } else {
      // m1_ stands first and is an ordinary member, so a refusal caused by m2_ must leave it
      // unlocked and unmarked too.
      EXPECT_EQ(host_->u.filepiList, nullptr);
      EXPECT_FALSE(m1_.fileFlags & kFileInFilepi);
    }
    EXPECT_EQ(Probe(1), "U");
    EXPECT_EQ(Probe(2, kIndexLock, 2), "U");
  }
}

// The child holds byte 5 of the second file. m1_ comes first in the list and could be locked, so
// the result -3 must come with that lock given back.
TEST_F(FilepiTest, BusyMemberWithoutWaitHoldsNothing) {
  ASSERT_EQ(Other(2).Ask("lock 5 1"), "0");
  Group({&m1_, &m2_});
  EXPECT_EQ(FhFilepi(0, 0), -3);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  EXPECT_FALSE(m1_.fileFlags & kFileInFilepi);
  EXPECT_FALSE(m1_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(1, 0, 0), "U");
}

TEST_F(FilepiTest, BusyMemberWithWaitIsTakenWhenReleased) {
  ASSERT_EQ(Other(2).Ask("lock 5 1"), "0");
  // Send does not wait for the reply, so this process can block in FhFilepi while the child sleeps
  // for 300 ms and then unlocks. Receive collects the reply later, before the next question goes
  // to the same child.
  ASSERT_TRUE(Other(2).Send("sleep-unlock 300 5 1"));
  Group({&m1_, &m2_});
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(FhFilepi(1, 0), 0);
  // The bound is 200 ms and not 300 because the child's sleep begins before the clock is read.
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(Other(2).Receive(), "0");
  EXPECT_EQ(List(), (std::vector<FCB *>{&m1_, &m2_}));
  EXPECT_EQ(Probe(1), "W");
  EXPECT_EQ(Probe(2, 5, 1), "W");
  EXPECT_EQ(FhUnFilepi(), 0);
}

TEST_F(FilepiTest, OtherLockFailureGivesU41AndReleases) {
  FCB ro;
  Open(&ro, 1, FH_MODE_SHARED, O_RDONLY); // a write lock needs a writable descriptor
  Group({&m1_, &ro});
  // Cleared so that a value left by an earlier call cannot pass for this one's.
  diagnostic = 0;
  // Waiting is allowed here, but only a busy lock is worth waiting for; a bad descriptor ends the
  // call at once.
  EXPECT_EQ(FhFilepi(1, 0), FH_U41);
  EXPECT_EQ(diagnostic, -EBADF);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  EXPECT_EQ(Probe(1), "U");
  TxtFree(&ro);

  // A list that runs round in a circle is no group.
  Group({&m1_, &m2_});
  // The links now run m1_, m2_, m1_ and so on without an end, and the call must notice this
  // instead of looping.
  m2_.filepiLink = &m1_;
  EXPECT_EQ(FhFilepi(0, 0), FH_U41);
  EXPECT_EQ(diagnostic, -EINVAL);
  EXPECT_EQ(Probe(1), "U");
  m2_.filepiLink = nullptr;
}

TEST_F(FilepiTest, LocalMembersComeFirstAndARemoteFailureReleasesThem) {
  // No file manager connection can be made yet: the remote twin answers
  // I81, after the local members were locked.
  int connX = 0, connY = 0;
  // Only the addresses of the two integers matter: r1 and r3 share one connection, r2 has another.
  FCB r1{}, r2{}, r3{};
  r1.connection = &connX;
  r2.connection = &connY;
  r3.connection = &connX;
  r1.fd = r2.fd = r3.fd = 5;
  Group({&r1, &m1_, &r2, &m2_, &r3});
  EXPECT_EQ(FhFilepi(1, 0), FH_I81);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  std::vector<FCB *> order;
  // The failure has emptied the list head, but the members keep their links, so the new order is
  // read by starting from m1_.
  for (FCB *m = &m1_; m && order.size() < 10; m = m->filepiLink) order.push_back(m);
  // From r1, m1, r2, m2, r3 the local members move to the front in their old order. The remote
  // ones follow by connection, which brings r3 up beside r1 and ahead of r2.
  EXPECT_EQ(order, (std::vector<FCB *>{&m1_, &m2_, &r1, &r3, &r2}));
  EXPECT_FALSE(m1_.fileFlags & kFileInFilepi);
  EXPECT_EQ(Probe(1), "U");
  EXPECT_EQ(Probe(2), "U");
}

TEST_F(FilepiTest, UnFilepiReportsTheFirstFailureAndReleasesTheRest) {
  Group({&m1_, &m2_});
  ASSERT_EQ(FhFilepi(0, 0), 0);
  // m1's dirty slot cannot be written: its descriptor is now read-only.
  int rw = m1_.fd;
  int ro = open(path_[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GT(ro, 0);
  // The swap comes after the locks were taken, because locking needs a writable descriptor; now
  // only the write of the buffered data fails.
  m1_.fd = ro;
  // Builds a buffer with four unsaved bytes, so that ending the group has something to write. The
  // record area starts two bytes into the block, and TxtFree releases the block in TearDown.
  m1_.bufferSize = 16;
  m1_.bufferBlock = OsMalloc(m1_.bufferSize);
  m1_.recordBuffer = static_cast<uint8_t *>(m1_.bufferBlock) + 2;
  memcpy(m1_.recordBuffer, "abcd", 4);
  m1_.validBytes = 4;
  m1_.firstDirty = 0;
  m1_.bufferFlags = kBufDirty;
  EXPECT_EQ(FhUnFilepi(), FH_I05);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  EXPECT_EQ(Probe(2), "U");
  EXPECT_EQ(Probe(1), "U");
  // The writable descriptor goes back so that TearDown closes it. The other is closed only after
  // the probes: closing any descriptor of a file drops the process's record locks on it, which
  // would hide a lock left behind.
  m1_.fd = rw;
  close(ro);
}

// The search covers the members before the stop member and compares files. For m3_, stopping at
// m1_ finds nothing and gives -1, while stopping at m2_ first passes m1_, the same file, and gives
// 0. A null stop searches the whole list.
TEST_F(FilepiTest, ChkLstStopsAtTheStopMember) {
  Group({&m1_, &m2_});
  EXPECT_EQ(FhChkLst(&m3_, nullptr), 0);
  EXPECT_EQ(FhChkLst(&m3_, &m1_), -1);
  EXPECT_EQ(FhChkLst(&m3_, &m2_), 0);
  EXPECT_EQ(FhChkLst(&m2_, &m2_), -1);
  EXPECT_EQ(FhChkLst(&m2_, nullptr), 0);
  host_->u.filepiList = nullptr;
  EXPECT_EQ(FhChkLst(&m1_, nullptr), -1);
}

TEST_F(FilepiTest, RemoveFcbLeavesTheGroup) {
  Group({&m1_, &m2_});
  ASSERT_EQ(FhFilepi(0, 0), 0);
  EXPECT_EQ(FhFilepiRemoveFcb(&m2_), 0);
  EXPECT_EQ(List(), (std::vector<FCB *>{&m1_}));
  EXPECT_FALSE(m2_.fileFlags & kFileInFilepi);
  // The count is not lowered with each removal: it stays 2 with one member left and drops to 0
  // when the list becomes empty.
  EXPECT_EQ(host_->u.filepiCount, 2);
  EXPECT_EQ(FhFilepiRemoveFcb(&m1_), 0);
  EXPECT_EQ(host_->u.filepiList, nullptr);
  EXPECT_EQ(host_->u.filepiCount, 0);
  // Removed members keep their locks for CLOSE to release.
  EXPECT_EQ(ShareCls(&m1_, 1), 0);
  EXPECT_EQ(ShareCls(&m2_, 1), 0);
  EXPECT_EQ(Probe(1), "U");
  EXPECT_EQ(Probe(2), "U");
}

// With a period of 2 the first call lowers the countdown from 2 to 1; the second brings it to 0
// and reloads it to 2. A period of 0 turns the counting off. Even a call without a group counts.
TEST_F(FilepiTest, UnFilepiYieldsEveryYieldPeriodGroups) {
  host_->g.yieldPeriod = 2;
  host_->g.yieldCountdown = 2;
  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_EQ(host_->g.yieldCountdown, 1u);
  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_EQ(host_->g.yieldCountdown, 2u);
  host_->g.yieldPeriod = 0;
  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_EQ(host_->g.yieldCountdown, 2u);
}

TEST_F(FilepiTest, UnlockOfAnFcbWithoutRecordLocks) {
  // Having nothing to release is a success, not an error.
  EXPECT_EQ(FhUnlock(&m1_), 0);
  ASSERT_EQ(LockFileRecord(&m1_, 3, 1), 0);
  ASSERT_EQ(LockFileRecord(&m1_, 4, 1), 0);
  // A single call releases both record locks, not just the latest, and leaves the FCB's lock list
  // empty.
  EXPECT_EQ(FhUnlock(&m1_), 0);
  EXPECT_EQ(m1_.lockList, nullptr);
  EXPECT_EQ(Probe(1, 3, 2), "U");
}

} // namespace
