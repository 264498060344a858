// Regression cases for two ways a process can lose its own POSIX locks:
// unlocking a wide range (the share lock, a tail lock) frees every lock the
// process holds inside it, whichever FCB took it; and closing any
// descriptor of a file drops all of the process's locks on that file.  The
// library must spare what its FCBs still hold.  Only another process can
// see this process's locks, so every check asks the forked child.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_table.h"
#include "streams/raw_files.h"
#include "core/record_locks.h"
#include "text/text_internal.h"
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

// The other process: the commands of LockChild, and
//   share    ShareOpen mode 1 and ShareCls through its own FCB, reply both
struct Child : fhtest::LockChild {
  using LockChild::LockChild;

  std::optional<std::string> Command(const std::string &op, std::istringstream &) override {
    if (op != "share") return std::nullopt;
    FCB &fcb = Fcb();
    fcb.modeBits = FH_MODE_SHARED;
    int rc = ShareOpen(&fcb, 1);
    int rc2 = ShareCls(&fcb, 1);
    return Num(rc) + " " + Num(rc2);
  }
};

// Runs every case twice: with the sorted unlock and with the scan that
// needs no memory.
class LockLossTest : public fhtest::LockFileTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    LockFileTest::SetUp();
    FileTableForceScan(GetParam());
    Open(&a_);
    Open(&b_);
    ASSERT_TRUE(child_.Start(Child(path_)));
  }

  void TearDown() override {
    child_.Stop();
    TxtFree(&a_);
    TxtFree(&b_);
    FileTableForceScan(0);
    LockFileTest::TearDown();
  }

  // A shared FCB in record-lock mode as the text open leaves it (add: the
  // open recorded its descriptor in the file table).
  void Open(FCB *fcb, bool add = true) {
    ASSERT_TRUE(fhtest::OpenFcb(fcb, path_, FH_MODE_SHARED));
    fcb->lockFlags = kLockRecordMode;
    if (add) FileTableAdd(fcb);
  }

  FCB a_, b_;
};

// ---- wide unlocks ------------------------------------------------------------

TEST_P(LockLossTest, ShareLockReleaseKeepsTheRecordLocksOfEveryFcbOfTheFile) {
  ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  ASSERT_EQ(LockFileRecord(&a_, 20, 5), 0);
  ASSERT_EQ(LockRecordTemporary(&a_, 30), 0);
  ASSERT_EQ(LockFileRecord(&b_, 40, 1), 0);
  for (FCB *verb : {&a_, &b_}) {
    SCOPED_TRACE(verb == &a_ ? "share verb on the holder" : "share verb on another FCB");
    ASSERT_EQ(ShareOpen(verb, 1), 0);
    EXPECT_EQ(Probe(50), "W");
    ASSERT_EQ(ShareCls(verb, 1), 0);
    EXPECT_EQ(Probe(10), "W");
    EXPECT_EQ(Probe(20, 5), "W");
    EXPECT_EQ(Probe(24), "W");
    EXPECT_EQ(Probe(30), "W");
    EXPECT_EQ(Probe(40), "W");
    // ... and the share lock itself is gone.
    for (int64_t free : {0, 11, 25, 31, 41, 50, 1000000}) EXPECT_EQ(Probe(free), "U") << free;
    EXPECT_EQ(child_.Ask("lock 0 10"), "0");
    EXPECT_EQ(child_.Ask("lock 50 1000"), "0");
    child_.Stop();
    ASSERT_TRUE(child_.Start(Child(path_)));
  }
}

TEST_P(LockLossTest, IndexLockSurvivesTheShareLockAsAReadLock) {
  ASSERT_EQ(LockIsi(&a_, 0), 0);
  ASSERT_EQ(ShareOpen(&b_, 1), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "W") << "under the share lock";
  ASSERT_EQ(ShareCls(&b_, 1), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "R");
  EXPECT_EQ(Probe(0), "U");
  ASSERT_EQ(UnLockIsi(&a_), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "U");

  // An exclusive index lock stays exclusive.
  ASSERT_EQ(LockIsi(&a_, 1), 0);
  ASSERT_EQ(ShareOpen(&b_, 1), 0);
  ASSERT_EQ(ShareCls(&b_, 1), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "W");
}

TEST_P(LockLossTest, ARecordReleaseUnderAnotherFcbsShareLockWaitsForIt) {
  ASSERT_EQ(LockFileRecord(&b_, 60, 1), 0);
  ASSERT_EQ(ShareOpen(&a_, 1), 0);
  EXPECT_EQ(UnLockOneFcbRecord(&b_, 60), 1);
  EXPECT_EQ(Probe(60), "W") << "still covered by the share lock of the other FCB";
  ASSERT_EQ(ShareCls(&a_, 1), 0);
  EXPECT_EQ(Probe(60), "U") << "and freed with it, since no FCB records it any more";
}

TEST_P(LockLossTest, OneFcbsReleaseKeepsTheSameRecordHeldByAnother) {
  ASSERT_EQ(LockFileRecord(&a_, 70, 1), 0);
  ASSERT_EQ(LockFileRecord(&b_, 70, 1), 0);
  EXPECT_EQ(UnLockOneFcbRecord(&a_, 70), 1);
  EXPECT_EQ(Probe(70), "W");
  EXPECT_EQ(UnLockOneRecord(&a_, 70, 1), 0) << "the primitive spares it too";
  EXPECT_EQ(Probe(70), "W");
  EXPECT_EQ(FhUnlock(&b_), 0);
  EXPECT_EQ(Probe(70), "U");
}

TEST_P(LockLossTest, TailLockReleaseKeepsTheRecordsBeyondTheCut) {
  // As WEOF does: a write lock over the tail, released when the file is cut.
  ASSERT_EQ(LockFileRecord(&a_, 80, 1), 0);
  ASSERT_EQ(LockRecordTemporary(&b_, 90), 0);
  ASSERT_EQ(LockRecord_Nowait(&a_, 40, 1000), 0);
  EXPECT_EQ(FileTableUnlock(&a_, 40, 1000, 1), 0);
  EXPECT_EQ(Probe(80), "W");
  EXPECT_EQ(Probe(90), "W");
  EXPECT_EQ(Probe(40, 40), "U");
  EXPECT_EQ(Probe(81, 9), "U");
  EXPECT_EQ(Probe(91, 949), "U");
}

// A process's second lock on a range replaces its first, so a read lock
// taken where another FCB holds a write lock would weaken that lock, and a
// read lock that a write lock covered must be one again once it goes.
TEST_P(LockLossTest, ReadLocksNeitherWeakenNorOutliveAWriteLockOfAnotherFcb) {
  // Open-mode locks of an exclusive and a shared open of one file.
  a_.modeBits = FH_MODE_EXCLUSIVE;
  ASSERT_EQ(LockFHe(&a_, FH_LOCK_NOWAIT, 0, SEEK_SET), 0);
  ASSERT_EQ(LockFHs(&b_, FH_LOCK_NOWAIT, 0, SEEK_SET), 0);
  EXPECT_EQ(Probe(kOpenModeByte), "W") << "the exclusive open still holds it";
  EXPECT_EQ(child_.Ask("textlock 2"), Num(FH_I10));
  TxtFree(&a_);
  EXPECT_EQ(Probe(kOpenModeByte), "R") << "only the shared open is left";
  EXPECT_EQ(child_.Ask("textlock 2"), "0");
  EXPECT_EQ(child_.Ask("textlock 1"), Num(FH_I25));

  // An index read lock under another FCB's share lock.
  Open(&a_);
  ASSERT_EQ(ShareOpen(&a_, 1), 0);
  ASSERT_EQ(LockIsi(&b_, 0), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "W") << "the share lock still covers it";
  ASSERT_EQ(ShareCls(&a_, 1), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "R");
  EXPECT_EQ(Probe(0), "U");
  ASSERT_EQ(UnLockIsi(&b_), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "U");
}

// ---- closes --------------------------------------------------------------------

TEST_P(LockLossTest, ClosingASecondFcbOfTheFileKeepsTheLocksOfTheFirst) {
  struct Case {
    const char *name;
    bool addA, addB, lockB;
  } cases[] = {{"both recorded at open", true, true, true},
               {"holder recorded only by its lock", false, true, true},
               {"closing FCB never recorded", true, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TxtFree(&a_);
    TxtFree(&b_);
    Open(&a_, c.addA);
    Open(&b_, c.addB);
    ASSERT_EQ(LockFHs(&a_, FH_LOCK_NOWAIT, 0, SEEK_SET), 0); // open-mode lock of a shared open
    ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
    ASSERT_EQ(LockIsi(&a_, 1), 0);
    if (c.lockB) {
      ASSERT_EQ(LockFileRecord(&b_, 20, 1), 0);
    }
    int parked = b_.fd;

    TxtFree(&b_);
    EXPECT_EQ(Probe(10), "W");
    EXPECT_EQ(Probe(kIndexLock, 2), "W");
    EXPECT_EQ(Probe(kOpenModeByte), "R");
    EXPECT_EQ(Probe(20), "U") << "the closed FCB's own lock goes";
    EXPECT_EQ(child_.Ask("textlock 1"), Num(FH_I25)) << "an exclusive open is refused";
    EXPECT_EQ(FileTableParkedCount(&a_), 1);
    EXPECT_NE(fcntl(parked, F_GETFD), -1) << "parked, not closed";

    // The last holder's close closes the parked descriptor too.
    TxtFree(&a_);
    EXPECT_EQ(fcntl(parked, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(Probe(0, 0), "U");
    Open(&a_);
    Open(&b_);
  }
}

TEST_P(LockLossTest, CloseWithoutOtherHoldersClosesAtOnce) {
  TxtFree(&a_);
  Open(&a_);
  a_.modeBits = FH_MODE_READONLY; // holds nothing, not even the open-mode lock
  ASSERT_EQ(LockFileRecord(&b_, 10, 1), 0);
  int fd = b_.fd;
  TxtFree(&b_);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(FileTableParkedCount(&a_), 0);
  EXPECT_EQ(Probe(10), "U");
}

// A forked child inherits the parent's table but none of its locks: its own
// releases must not spare what the parent's FCBs recorded at the fork.
TEST_P(LockLossTest, ForkedChildDoesNotKeepRangesThatOnlyTheParentRecorded) {
  child_.Stop();
  ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  ASSERT_TRUE(child_.Start(Child(path_)));
  ASSERT_EQ(UnLockFileRecords(&a_), 0);
  EXPECT_EQ(child_.Ask("share"), "0 0");
  EXPECT_EQ(fhtest::ProbeLock(a_.fd, F_WRLCK, 0, 0), F_UNLCK);
}

INSTANTIATE_TEST_SUITE_P(UnlockPaths, LockLossTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Scan" : "Sorted";
                         });

} // namespace

namespace {

// The same through the text verbs: two OPENs of one file, a record lock and
// a share-lock verb on the first, CLOSE of the second.
TEST(LockLossVerbs, CloseOfASecondOpenKeepsTheLocksOfTheFirst) {
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/data.txt";
  fhtest::WriteFile(path, "one\ntwo\nthree\n");
  FCB a, b;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  ASSERT_EQ(FhOpenD(&a, path.c_str(), fhtest::kOpenLf, 0), 0);
  ASSERT_EQ(FhOpenD(&b, path.c_str(), fhtest::kOpenLf, 0), 0);
  a.lockFlags |= kLockRecordMode;
  ASSERT_EQ(LockFileRecord(&a, 4, 1), 0);
  ASSERT_EQ(ShareOpen(&b, 1), 0); // a share-lock verb on the other FCB
  ASSERT_EQ(ShareCls(&b, 1), 0);
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(Child(path)));
  EXPECT_EQ(child.Ask("probe 4 1"), "W");
  EXPECT_EQ(child.Ask("probe 0 1"), "U");

  ASSERT_EQ(FhCloseD(&b, 0), 0);
  EXPECT_EQ(child.Ask("probe 4 1"), "W");
  EXPECT_EQ(child.Ask("probe " + Num(kOpenModeByte) + " 1"), "R");
  EXPECT_EQ(child.Ask("textlock 1"), Num(FH_I25)) << "an exclusive open is still refused";

  ASSERT_EQ(FhCloseD(&a, 0), 0);
  EXPECT_EQ(child.Ask("probe 0 0"), "U");
  EXPECT_EQ(child.Ask("textlock 1"), "0");
  child.Stop();
  fhtest::FreeLockNodePool();
  fhtest::RemoveTree(dir);
}

} // namespace

namespace {

// Raw handles and print streams have descriptors of their own on the file:
// closing one must spare the locks that this process's FCBs of the file
// hold, and the FCBs' closes and releases must spare the lock that a raw
// exclusive handle or a print stream holds.
class LockLossOtherDescriptors : public fhtest::LockFileTest {
protected:
  void SetUp() override {
    LockFileTest::SetUp();
    ASSERT_TRUE(child_.Start(Child(path_)));
  }

  void TearDown() override {
    child_.Stop();
    TxtFree(&a_);
    TxtFree(&b_);
    FhCloseAll();
    if (print_.fd != 0) (void)FhCloseP(&print_, 1, 0);
    OsFree(print_.path);
    OsFree(print_.bufferBlock);
    LockFileTest::TearDown();
  }

  // A shared FCB in record-lock mode with its open-mode read lock, as the
  // text open leaves it.
  void OpenShared(FCB *fcb) {
    ASSERT_TRUE(fhtest::OpenFcb(fcb, path_, FH_MODE_SHARED));
    fcb->lockFlags = kLockRecordMode;
    FileTableAdd(fcb);
    ASSERT_EQ(LockFHs(fcb, FH_LOCK_NOWAIT, 0, SEEK_SET), 0);
  }

  // A read-only FCB, which holds no lock of its own.
  void OpenReadOnly(FCB *fcb) {
    ASSERT_TRUE(fhtest::OpenFcb(fcb, path_, FH_MODE_READONLY, O_RDONLY));
    FileTableAdd(fcb);
  }

  FhErrorCode OpenPrint() {
    memset(&print_, 0, sizeof print_);
    print_.path = static_cast<char *>(OsMalloc(path_.size() + 1));
    memcpy(print_.path, path_.c_str(), path_.size() + 1);
    return FhOpenP(&print_, 0, 80, 0, 0, 0);
  }

  int PrintDescriptor() const {
    return fileno(reinterpret_cast<FILE *>(static_cast<uintptr_t>(
        static_cast<uint32_t>(print_.fd))));
  }

  FCB a_{}, b_{}, print_{};
};

TEST_F(LockLossOtherDescriptors, RawCloseKeepsTheLocksOfTheFilesFcbs) {
  OpenShared(&a_);
  ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  for (int mode : {0, FH_RAW_READONLY, FH_RAW_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    int32_t h = FhOpenZor(path_.c_str(), mode, 0);
    ASSERT_NE(h, -1);
    int fd = RawHandleFind(h)->fd;
    EXPECT_EQ(FhClose(h), 0);
    EXPECT_EQ(Probe(10), "W");
    // The exclusive handle's write lock on the open-mode byte goes, and the
    // shared open's read lock is what remains.
    EXPECT_EQ(Probe(kOpenModeByte), "R");
    EXPECT_EQ(Probe(11, 1000), "U");
    EXPECT_EQ(FileTableParkedCount(&a_), 1);
    // The last holder's close closes the parked descriptor with its own.
    TxtFree(&a_);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(Probe(0, 0), "U");
    OpenShared(&a_);
    ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  }
}

TEST_F(LockLossOtherDescriptors, FcbCloseKeepsTheRawExclusiveLock) {
  int32_t h = FhOpenZor(path_.c_str(), FH_RAW_EXCLUSIVE, 0);
  ASSERT_NE(h, -1);
  OpenReadOnly(&b_);
  int parked = b_.fd;
  TxtFree(&b_);
  EXPECT_NE(fcntl(parked, F_GETFD), -1) << "parked while the raw handle holds its lock";
  EXPECT_EQ(Probe(kOpenModeByte), "W");
  EXPECT_EQ(child_.Ask("textlock 2"), Num(FH_I10)) << "a shared open is still refused";

  // Record and share-lock work of another FCB of the file leaves it too.
  OpenShared(&a_);
  ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  ASSERT_EQ(ShareOpen(&a_, 1), 0);
  ASSERT_EQ(ShareCls(&a_, 1), 0);
  TxtFree(&a_);
  EXPECT_EQ(Probe(kOpenModeByte), "W");
  EXPECT_EQ(Probe(10), "U");

  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(Probe(0, 0), "U");
  EXPECT_EQ(fcntl(parked, F_GETFD), -1) << "closed with the last holder";
}

TEST_F(LockLossOtherDescriptors, PrintCloseKeepsTheLocksOfTheFilesFcbs) {
  OpenShared(&a_);
  ASSERT_EQ(LockFileRecord(&a_, 10, 1), 0);
  ASSERT_EQ(LockIsi(&a_, 0), 0);
  ASSERT_EQ(OpenPrint(), 0);
  EXPECT_EQ(Probe(50), "W") << "the print file's lock";
  int fd = PrintDescriptor();
  for (char c : std::string("report\n")) ASSERT_EQ(FhPutP(&print_, c), 0);
  EXPECT_EQ(FhCloseP(&print_, 1, 0), 0);
  EXPECT_EQ(Probe(10), "W");
  EXPECT_EQ(Probe(kOpenModeByte), "R");
  EXPECT_EQ(Probe(kIndexLock, 2), "R") << "back to the read lock it was";
  EXPECT_EQ(Probe(0, 10), "U");
  EXPECT_EQ(Probe(11, 1000), "U");
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "parked, not closed";
  TxtFree(&a_);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(Probe(0, 0), "U");
  // (Read only now: opening and closing the file here would drop the
  // test's own locks.)
  EXPECT_EQ(fhtest::ReadFile(path_), std::string(100, 'x') + "report\n");
}

TEST_F(LockLossOtherDescriptors, FcbCloseAndShareReleaseKeepThePrintFilesLock) {
  ASSERT_EQ(OpenPrint(), 0);
  OpenShared(&b_);
  ASSERT_EQ(ShareOpen(&b_, 1), 0);
  ASSERT_EQ(ShareCls(&b_, 1), 0);
  EXPECT_EQ(Probe(0), "W");
  ASSERT_EQ(LockFileRecord(&b_, 10, 1), 0);
  EXPECT_EQ(UnLockOneFcbRecord(&b_, 10), 1);
  EXPECT_EQ(Probe(10), "W");
  TxtFree(&b_);
  EXPECT_EQ(Probe(0), "W");
  EXPECT_EQ(Probe(10), "W");
  EXPECT_EQ(Probe(5000), "W");
  EXPECT_EQ(child_.Ask("share"), "-3 0") << "another process's share lock is refused";
  EXPECT_EQ(FhCloseP(&print_, 1, 0), 0);
  EXPECT_EQ(Probe(0, 0), "U");
}

} // namespace

namespace {

// A model of the record locks of three FCBs of one file in this process
// (two in multiple-lock mode, one in single-lock mode) against random
// locks, releases, temporary locks, index locks, share brackets, tail locks
// and closes, with a raw exclusive handle and a print file of the same
// file coming and going.  After every step the other process reads, byte
// by byte, what it sees held: it must be exactly what the model says the
// open FCBs and descriptors hold.
class LockModelTest : public ::testing::TestWithParam<bool> {};

const int kModelBytes = 68; // record bytes probed; positions up to 63, lengths up to 4
const int kModelSteps = 1000;
const unsigned kModelSeed = 20240611u;

struct ModelFcb {
  FCB fcb;
  bool single = false;
  std::vector<std::pair<int64_t, uint32_t>> nodes; // newest first
  int temp = 0;                                    // tempLockHeld
  int64_t tempPos = 0;
  int index = 0; // 0 none, 1 read, 2 write
};

// The other process: "p" answers one letter (U, R, W) per record byte,
// then one for the index-update lock and one for the open-mode byte.
struct ProbeAll : fhtest::LockChild {
  using LockChild::LockChild;

  std::optional<std::string> Command(const std::string &op, std::istringstream &) override {
    if (op != "p") return std::nullopt;
    auto letter = [&](int64_t start, int64_t len) { return Probe(F_WRLCK, start, len)[0]; };
    std::string out;
    for (int b = 0; b < kModelBytes; b++) out += letter(b, 1);
    out += letter(kIndexLock, 2);
    out += letter(kOpenModeByte, 1);
    return out;
  }
};

TEST_P(LockModelTest, RandomOperationsOverThreeFcbsMatchTheModel) {
  fhtest::BindTestHost();
  FileTableForceScan(GetParam());
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/data.txt";
  fhtest::WriteFile(path, std::string(100, 'x'));
  printf("lock model seed %u\n", kModelSeed);
  std::mt19937 rng(kModelSeed + (GetParam() ? 1 : 0));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  ModelFcb m[3];
  auto open = [&](ModelFcb &x) {
    ASSERT_TRUE(fhtest::OpenFcb(&x.fcb, path, FH_MODE_SHARED));
    x.fcb.lockFlags = kLockRecordMode;
    x.fcb.lockMode = x.single ? kModeSingle : 0;
    FileTableAdd(&x.fcb);
    ASSERT_EQ(LockFHs(&x.fcb, FH_LOCK_NOWAIT, 0, SEEK_SET), 0);
    x.nodes.clear();
    x.temp = 0;
    x.index = 0;
  };
  m[2].single = true;
  for (ModelFcb &x : m) open(x);
  int32_t raw = -1;
  FCB print;
  memset(&print, 0, sizeof print);
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(ProbeAll(path)));

  auto expected = [&]() {
    std::string out(kModelBytes, 'U');
    int index = 0;
    for (const ModelFcb &x : m) {
      for (const auto &n : x.nodes)
        for (int64_t b = n.first; b < n.first + n.second && b < kModelBytes; b++) out[b] = 'W';
      if (x.temp == 1) out[x.tempPos] = 'W';
      if (x.index > index) index = x.index;
    }
    out += index == 2 ? 'W' : index == 1 ? 'R' : 'U';
    out += raw != -1 ? 'W' : 'R';
    // The print file holds the whole share range.
    if (print.fd != 0) out.replace(0, kModelBytes + 1, kModelBytes + 1, 'W');
    return out;
  };

  std::string log;
  for (int step = 0; step < kModelSteps; step++) {
    ModelFcb &x = m[pick(3)];
    FCB *f = &x.fcb;
    int64_t pos = pick(64);
    std::string op;
    switch (pick(12)) {
    case 0:
    case 1:
    case 2: {
      uint32_t len = 1 + pick(4);
      op = "lock " + Num(pos) + " " + Num(len);
      ASSERT_EQ(LockFileRecord(f, pos, len), 0) << log << op;
      bool have = false;
      for (const auto &n : x.nodes) have |= n.first == pos;
      if (!have) {
        if (x.single && !x.nodes.empty()) x.nodes.erase(x.nodes.begin());
        x.nodes.insert(x.nodes.begin(), {pos, len});
      }
      break;
    }
    case 3: {
      if (!x.nodes.empty() && pick(4) != 0) pos = x.nodes[pick(static_cast<int>(x.nodes.size()))].first;
      op = "unlock " + Num(pos);
      int want = 0;
      for (auto it = x.nodes.begin(); it != x.nodes.end(); ++it)
        if (it->first == pos) {
          x.nodes.erase(it);
          want = 1;
          break;
        }
      ASSERT_EQ(UnLockOneFcbRecord(f, pos), want) << log << op;
      break;
    }
    case 4:
      op = "unlock-after " + Num(pos);
      ASSERT_EQ(UnLockRecordsAfterPos(f, pos), 0);
      for (size_t i = x.nodes.size(); i-- > 0;)
        if (x.nodes[i].first >= pos) x.nodes.erase(x.nodes.begin() + static_cast<long>(i));
      break;
    case 5:
      op = "unlock-all";
      ASSERT_EQ(FhUnlock(f), 0);
      x.nodes.clear();
      break;
    case 6:
      if (x.temp == 0) {
        op = "temp " + Num(pos);
        ASSERT_EQ(LockRecordTemporary(f, pos), 0) << log << op;
        bool have = false;
        for (const auto &n : x.nodes) have |= n.first == pos;
        if (have) {
          x.temp = 2;
        } else {
          if (x.single) x.nodes.clear();
          x.temp = 1;
          x.tempPos = pos;
        }
      } else {
        op = "untemp";
        ASSERT_EQ(UnlockIfTemporary(f), 0);
        if (x.temp == 2 && x.single) x.nodes.clear();
        x.temp = 0;
      }
      break;
    case 7:
      if (x.index != 0) {
        op = "skip share";
        break;
      }
      op = "share";
      ASSERT_EQ(ShareOpen(f, 1), 0) << log << op;
      if (pick(3) == 0) {
        std::string inside = std::string(kModelBytes + 1, 'W') + (raw != -1 ? "W" : "R");
        ASSERT_EQ(child.Ask("p"), inside) << log << op << " (inside the bracket)";
      }
      ASSERT_EQ(ShareCls(f, 1), 0) << log << op;
      break;
    case 8: {
      int64_t len = 1 + pick(20);
      op = "tail " + Num(pos) + " " + Num(len);
      ASSERT_EQ(LockRecord_Nowait(f, pos, len), 0) << log << op;
      ASSERT_EQ(FileTableUnlock(f, pos, len, 1), 0) << log << op;
      break;
    }
    case 9:
      if (x.index == 0) {
        int exclusive = pick(2);
        op = exclusive ? "index-write" : "index-read";
        ASSERT_EQ(LockIsi(f, exclusive), 0) << log << op;
        x.index = exclusive ? 2 : 1;
      } else {
        op = "index-release";
        ASSERT_EQ(UnLockIsi(f), 0);
        x.index = 0;
      }
      break;
    case 10:
      if (pick(2) == 0) {
        if (raw == -1) {
          op = "raw-open";
          raw = FhOpenZor(path.c_str(), FH_RAW_EXCLUSIVE, 0);
          ASSERT_NE(raw, -1) << log << op;
        } else {
          op = "raw-close";
          ASSERT_EQ(FhClose(raw), 0) << log << op;
          raw = -1;
        }
      } else if (print.fd == 0) {
        op = "print-open";
        print.path = static_cast<char *>(OsMalloc(path.size() + 1));
        memcpy(print.path, path.c_str(), path.size() + 1);
        ASSERT_EQ(FhOpenP(&print, 0, 80, 0, 0, 0), 0) << log << op;
        ASSERT_EQ(FhPutP(&print, 'p'), 0);
      } else {
        op = "print-close";
        ASSERT_EQ(FhCloseP(&print, 1, 0), 0) << log << op;
      }
      break;
    default:
      op = "close";
      TxtFree(f);
      open(x);
      break;
    }
    log += "fcb " + Num(&x - m) + ": " + op + "\n";
    ASSERT_EQ(child.Ask("p"), expected()) << "seed " << kModelSeed << ", step " << step << "\n"
                                          << log;
  }

  child.Stop();
  if (raw != -1) {
    EXPECT_EQ(FhClose(raw), 0);
  }
  if (print.fd != 0) {
    EXPECT_EQ(FhCloseP(&print, 1, 0), 0);
  }
  for (ModelFcb &x : m) TxtFree(&x.fcb);
  fhtest::FreeLockNodePool();
  FileTableForceScan(0);
  fhtest::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(UnlockPaths, LockModelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Scan" : "Sorted";
                         });

} // namespace
