// Record locks, lock modes, temporary locks, the index-update lock and the
// shared-operation bracket.  A process never sees or conflicts with its own
// POSIX locks, so every "held?" question and every competing lock comes
// from a forked child with its own descriptor on the file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/file_table.h"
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
using fhtest::Num;

// Checks the byte-range locks taken through an FCB by comparing the FCB's own bookkeeping with
// what another process sees. SetUp opens fcb_, enters it in the file table and starts the child;
// tests then lock and release through fcb_ and use Probe to learn whether a range is free ("U"),
// share-locked ("R") or exclusively locked ("W"). The child is also the competitor: Ask returns
// its answer at once, while Send lets it work in the background until Receive collects the answer.
// A Send therefore needs its Receive before the child is asked anything else.
class RecordLocksTest : public fhtest::LockFileTest {
protected:
  void SetUp() override {
    LockFileTest::SetUp();
    Open(&fcb_);
    // UnlockIfActiveSingle releases nothing without this bit, so the tests start with it set.
    fcb_.lockFlags = kLockRecordMode;
    ASSERT_TRUE(child_.Start(fhtest::LockChild(path_)));
  }

  void TearDown() override {
    // Undoes SetUp in reverse: the child goes first, then the FCB, and the fixture's file last.
    child_.Stop();
    TxtFree(&fcb_);
    LockFileTest::TearDown();
  }

  // A shared FCB as the text open leaves it.
  void Open(FCB *fcb, int flags = O_RDWR) {
    ASSERT_TRUE(fhtest::OpenFcb(fcb, path_, FH_MODE_SHARED, flags));
    FileTableAdd(fcb);
  }

  // Counts the nodes in lockList. A temporary lock is kept in tempLockHeld and tempLockPos
  // instead, so it does not show up here.
  int Held() const {
    int n = 0;
    for (LockNode *p = static_cast<LockNode *>(fcb_.lockList); p; p = p->next) n++;
    return n;
  }

  // Joins the two halves of a node's position. The high half is widened before the shift, since a
  // 32-bit value cannot be shifted by 32: high 1 and low 5 give 4294967301.
  static int64_t Pos(const LockNode *n) {
    return static_cast<int64_t>((static_cast<uint64_t>(n->posHigh) << 32) | n->posLow);
  }

  FCB fcb_;
};

// ---- lock modes -------------------------------------------------------------

TEST_F(RecordLocksTest, SingleLockModeKeepsOnlyTheNewestAndReusesItsNode) {
  fcb_.lockMode = kModeSingle;
  ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
  LockNode *first = static_cast<LockNode *>(fcb_.lockList);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fcb_.lockFlags & kLockTaken);
  ASSERT_EQ(LockFileRecord(&fcb_, 20, 1), 0);
  EXPECT_EQ(fcb_.lockList, first) << "the node is reused";
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(Pos(first), 20);
  EXPECT_EQ(Probe(10), "U");
  EXPECT_EQ(Probe(20), "W");

  // Locking what the FCB already holds takes nothing new.
  fcb_.lockFlags &= static_cast<uint8_t>(~kLockTaken);
  // The flag was cleared by hand above, so finding it set again shows that this call sets it even
  // when it adds no node.
  EXPECT_EQ(LockFileRecord(&fcb_, 20, 1), 0);
  EXPECT_EQ(Held(), 1);
  EXPECT_TRUE(fcb_.lockFlags & kLockTaken);

  // Multiple-lock mode keeps them all, newest first.
  fcb_.lockMode = 0;
  ASSERT_EQ(LockFileRecord(&fcb_, 30, 5), 0);
  EXPECT_EQ(Held(), 2);
  EXPECT_EQ(Pos(static_cast<LockNode *>(fcb_.lockList)), 30);
  // Length 5 from position 30 covers bytes 30 to 34, so this asks for the last one.
  EXPECT_EQ(Probe(34), "W");
  EXPECT_EQ(Probe(20), "W");
}

TEST_F(RecordLocksTest, SingleLockModeRefusalLeavesNothingHeld) {
  fcb_.lockMode = kModeSingle;
  ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
  ASSERT_EQ(child_.Ask("lock 20 1"), "0");
  // A refusal also costs the caller record 10. After -1 in single-lock mode, code must not assume
  // that its previous record is still protected.
  EXPECT_EQ(LockFileRecord(&fcb_, 20, 1), -1);
  EXPECT_EQ(fcb_.lockList, nullptr);
  EXPECT_EQ(Probe(10), "U") << "the lock given up for the new one stays released";
}

TEST_F(RecordLocksTest, WaitModeGivesUpAfterTheTimeout) {
  ASSERT_EQ(child_.Ask("lock 30 1"), "0");
  fcb_.lockMode = kModeWait;
  struct Case {
    uint32_t timeout;
    // The timeout counts in seconds: 2 must use up at least 2000 ms, with 400 ms of slack above. A
    // timeout of 0 gives up at once even though the wait bit is set.
    int64_t minMs, maxMs;
  } cases[] = {{2, 2000, 2400}, {0, 0, 300}}; // at least the time asked for
  for (const Case &c : cases) {
    SCOPED_TRACE(c.timeout);
    fcb_.lockTimeout = c.timeout;
    int64_t t0 = fhtest::NowMs();
    EXPECT_EQ(LockFileRecord(&fcb_, 30, 1), -1);
    int64_t took = fhtest::NowMs() - t0;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(fcb_.lockList, nullptr);
  }
}

TEST_F(RecordLocksTest, WaitingForEverIsGrantedWhenTheOtherReleases) {
  ASSERT_EQ(child_.Ask("lock 30 1"), "0");
  fcb_.lockMode = kModeWait;
  // This value means no limit; the call returns only because the child lets go.
  fcb_.lockTimeout = 0xFFFFFFFFu;
  // Send rather than Ask: Ask would come back only after the unlock, and there would be nothing
  // left to wait for.
  ASSERT_TRUE(child_.Send("sleep-unlock 300 30 1"));
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(LockFileRecord(&fcb_, 30, 1), 0);
  // The bound is 200 and not 300 because part of the child's sleep may have passed before t0 was
  // read.
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(Probe(30), "W");
}

TEST_F(RecordLocksTest, TheThousandAndFirstLockAllocatesASecondBlock) {
  auto blocks = [] {
    int n = 0;
    // Each block starts with a pointer to the next one, so reading its first word follows the
    // chain.
    for (void *b = fhtest::Host().u.lockNodePool; b; b = *static_cast<void **>(b)) n++;
    return n;
  };
  // Positions 0 to 999 use up the nodes of the first block; position 1000 is the one that needs
  // another.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(LockFileRecord(&fcb_, i, 1), 0) << i;
  EXPECT_EQ(blocks(), 1);
  ASSERT_EQ(LockFileRecord(&fcb_, 1000, 1), 0);
  EXPECT_EQ(blocks(), 2);
  EXPECT_EQ(Held(), 1001);
  EXPECT_EQ(Probe(0, 1001), "W");

  // Released nodes are used again; the blocks stay.
  EXPECT_EQ(UnLockFileRecords(&fcb_), 0);
  EXPECT_EQ(fcb_.lockList, nullptr);
  EXPECT_EQ(Probe(0, 1001), "U");
  // 1500 locks fit in the two blocks already there, so a third would mean that released nodes were
  // not taken back.
  for (int i = 0; i < 1500; i++) ASSERT_EQ(LockFileRecord(&fcb_, i, 1), 0) << i;
  EXPECT_EQ(blocks(), 2);
}

// ---- locks granted only after waiting ---------------------------------------

TEST_F(RecordLocksTest, RepeatFormsAfterWaiting) {
  fcb_.lockMode = kModeWait | kModeSingle;
  // Far longer than the child's 300 ms, so the wait ends by a grant and not by the timeout.
  fcb_.lockTimeout = 10;
  struct Case {
    const char *name;
    int (*lock)(FCB *, int64_t, uint32_t);
    bool keeps;
  } cases[] = {{"ForPlbRepeat", LockFileRecordForPlbRepeat, false},
               {"WithIORepeated", LockFileRecordWithIORepeated, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(LockFileRecord(&fcb_, 5, 1), 0); // given up for the new lock
    ASSERT_EQ(child_.Ask("lock 40 1"), "0");
    ASSERT_TRUE(child_.Send("sleep-unlock 300 40 1"));
    // -3 reports a lock that was granted only after a wait. The first form has already let it go
    // again, the second still holds it; in both, record 5 was given up for the attempt.
    EXPECT_EQ(c.lock(&fcb_, 40, 1), -3);
    EXPECT_EQ(child_.Receive(), "0");
    EXPECT_EQ(Probe(5), "U");
    EXPECT_EQ(Probe(40), c.keeps ? "W" : "U");
    EXPECT_EQ(Held(), c.keeps ? 1 : 0);
    UnLockFileRecords(&fcb_);

    // Granted at once: 0.  Refused after waiting: -1, nothing held.
    EXPECT_EQ(c.lock(&fcb_, 41, 1), 0);
    EXPECT_EQ(Probe(41), "W");
    ASSERT_EQ(child_.Ask("lock 42 1"), "0");
    // Makes the refusal immediate. The value 10 is put back at the end of the round, because the
    // next form has to wait again.
    fcb_.lockTimeout = 0;
    EXPECT_EQ(c.lock(&fcb_, 42, 1), -1);
    EXPECT_EQ(fcb_.lockList, nullptr);
    EXPECT_EQ(Probe(41), "U");
    ASSERT_EQ(child_.Ask("unlock 42 1"), "0");
    fcb_.lockTimeout = 10;
  }
}

TEST_F(RecordLocksTest, RepeatFormsWithoutWaitModeAreOneTry) {
  ASSERT_EQ(child_.Ask("lock 40 1"), "0");
  int64_t t0 = fhtest::NowMs();
  // Without the wait bit a busy record gives -1 from all three calls, and -3 does not arise. The
  // 300 ms limit below is for the three together.
  EXPECT_EQ(LockFileRecordForPlbRepeat(&fcb_, 40, 1), -1);
  EXPECT_EQ(LockFileRecordWithIORepeated(&fcb_, 40, 1), -1);
  EXPECT_EQ(LockTransRecord(&fcb_, 40, 1), -1);
  EXPECT_LT(fhtest::NowMs() - t0, 300);
  EXPECT_EQ(fcb_.lockList, nullptr);
}

TEST_F(RecordLocksTest, TransactionLocksKeepEveryRegionEvenInSingleLockMode) {
  fcb_.lockMode = kModeSingle;
  EXPECT_EQ(LockTransRecord(&fcb_, 10, 4), 0);
  // LockFileRecord would drop the first region here because of kModeSingle; LockTransRecord adds a
  // second node and leaves bytes 10 to 13 locked.
  EXPECT_EQ(LockTransRecord(&fcb_, 20, 4), 0);
  EXPECT_EQ(Held(), 2);
  EXPECT_EQ(Probe(10, 4), "W");
  EXPECT_EQ(Probe(20, 4), "W");
}

// ---- temporary locks ----------------------------------------------------------

TEST_F(RecordLocksTest, TemporaryLockLastsUntilUnlockIfTemporary) {
  EXPECT_EQ(LockRecordTemporary(&fcb_, 50), 0);
  EXPECT_EQ(fcb_.tempLockHeld, 1);
  EXPECT_EQ(fcb_.tempLockPos, 50);
  EXPECT_EQ(fcb_.lockList, nullptr);
  EXPECT_EQ(Probe(50), "W");
  EXPECT_EQ(UnlockIfTemporary(&fcb_), 0);
  EXPECT_EQ(fcb_.tempLockHeld, 0);
  EXPECT_EQ(Probe(50), "U");

  // On a record the FCB already holds: 2, and the release follows the
  // single-lock rule.
  fcb_.lockMode = kModeSingle;
  ASSERT_EQ(LockFileRecord(&fcb_, 60, 1), 0);
  EXPECT_EQ(LockRecordTemporary(&fcb_, 60), 0);
  // POSIX does not count locks: one unlock of byte 60 would end the ordinary lock as well. The
  // value 2 keeps this case apart from 1, where the byte is locked for the temporary lock alone.
  EXPECT_EQ(fcb_.tempLockHeld, 2);
  EXPECT_EQ(UnlockIfTemporary(&fcb_), 0);
  EXPECT_EQ(fcb_.lockList, nullptr);
  EXPECT_EQ(Probe(60), "U");

  // In single-lock mode a temporary lock elsewhere releases the others.
  ASSERT_EQ(LockFileRecord(&fcb_, 61, 1), 0);
  EXPECT_EQ(LockRecordTemporary(&fcb_, 62), 0);
  EXPECT_EQ(Probe(61), "U");
  EXPECT_EQ(Probe(62), "W");
}

TEST_F(RecordLocksTest, TemporaryLockWaitsForTheOtherProcess) {
  ASSERT_EQ(child_.Ask("lock 70 1"), "0");
  ASSERT_TRUE(child_.Send("sleep-unlock 300 70 1"));
  int64_t t0 = fhtest::NowMs();
  // No wait mode is set in this test, and the call waits all the same, unlike LockFileRecord,
  // which would answer -1.
  EXPECT_EQ(LockRecordTemporary(&fcb_, 70), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(Probe(70), "W");
}

TEST_F(RecordLocksTest, TemporaryRepeatFormsAfterWaiting) {
  struct Case {
    const char *name;
    int (*lock)(FCB *, int64_t);
    bool keeps;
  } cases[] = {{"ForPlbRepeat", LockRecordTemporaryForPlbRepeat, false},
               {"WithIORepeat", LockRecordTemporaryWithIORepeat, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(child_.Ask("lock 80 1"), "0");
    ASSERT_TRUE(child_.Send("sleep-unlock 300 80 1"));
    // Same split as for the ordinary repeat forms: -3 after a wait, with the lock dropped by the
    // first form and kept by the second.
    EXPECT_EQ(c.lock(&fcb_, 80), -3);
    EXPECT_EQ(child_.Receive(), "0");
    EXPECT_EQ(Probe(80), c.keeps ? "W" : "U");
    EXPECT_EQ(fcb_.tempLockHeld, c.keeps ? 1 : 0);
    UnlockIfTemporary(&fcb_);
    // When there is no wait both forms answer 0 and keep the lock, so the caller has to release it
    // in either case.
    EXPECT_EQ(c.lock(&fcb_, 81), 0);
    EXPECT_EQ(fcb_.tempLockHeld, 1);
    UnlockIfTemporary(&fcb_);
    EXPECT_EQ(Probe(80, 2), "U");
  }
}

// ---- releases ------------------------------------------------------------------

TEST_F(RecordLocksTest, ReleasesByPosition) {
  for (int64_t p : {10, 20, 30, 40}) ASSERT_EQ(LockFileRecord(&fcb_, p, 1), 0);
  // The list is newest first, 40, 30, 20, 10, so record 20 is the third node.
  EXPECT_EQ(CheckFileRecords(&fcb_, 20), static_cast<LockNode *>(fcb_.lockList)->next->next);
  EXPECT_EQ(CheckFileRecords(&fcb_, 21), nullptr);
  // The answer tells whether something was released: 1 the first time, 0 once the record is gone.
  EXPECT_EQ(UnLockOneFcbRecord(&fcb_, 20), 1);
  EXPECT_EQ(UnLockOneFcbRecord(&fcb_, 20), 0);
  EXPECT_EQ(Probe(20), "U");
  // The given position is included: 30 and 40 both go, and with 20 already released only 10 is
  // left.
  EXPECT_EQ(UnLockRecordsAfterPos(&fcb_, 30), 0);
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(Probe(10), "W");
  EXPECT_EQ(Probe(30, 11), "U");
  EXPECT_EQ(FhUnlock(&fcb_), 0);
  EXPECT_EQ(fcb_.lockList, nullptr);
  EXPECT_EQ(Probe(10), "U");
}

TEST_F(RecordLocksTest, ConditionalReleases) {
  // Each row that keeps its lock differs in a single field from the releasing row of the same
  // function, so a failure points at one condition. UnlockIfActiveSingle looks for
  // kLockRecordMode, UnlockIfCurrentSingle for kLockThisRecord.
  struct Case {
    const char *name;
    int (*release)(FCB *);
    uint8_t modeBits, fileFlags, lockFlags, lockMode;
    bool releases;
  } cases[] = {
      {"ActiveSingle", UnlockIfActiveSingle, FH_MODE_SHARED, 0, kLockRecordMode, kModeSingle, true},
      {"ActiveSingle, multiple", UnlockIfActiveSingle, FH_MODE_SHARED, 0, kLockRecordMode, 0, false},
      {"ActiveSingle, no record-lock mode", UnlockIfActiveSingle, FH_MODE_SHARED, 0, 0,
       kModeSingle, false},
      {"CurrentSingle", UnlockIfCurrentSingle, FH_MODE_SHARED, 0, kLockThisRecord, kModeSingle,
       true},
      {"CurrentSingle, not this record", UnlockIfCurrentSingle, FH_MODE_SHARED, 0,
       kLockRecordMode, kModeSingle, false},
      {"IfNeeded", UnLockFileRecordsIfNeeded, FH_MODE_SHARED, 0, kLockRecordMode, kModeSingle,
       true},
      {"IfNeeded, in FILEPI", UnLockFileRecordsIfNeeded, FH_MODE_SHARED, kFileInFilepi,
       kLockRecordMode, kModeSingle, false},
      {"IfNeeded, not shared", UnLockFileRecordsIfNeeded, FH_MODE_EXCLUSIVE, 0, kLockRecordMode,
       kModeSingle, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fcb_.lockMode = 0;
    // The lock is taken in multiple-lock mode before the row's bits are set, so those bits can
    // affect only the release.
    ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
    fcb_.modeBits = c.modeBits;
    fcb_.fileFlags = c.fileFlags;
    fcb_.lockFlags = c.lockFlags;
    fcb_.lockMode = c.lockMode;
    // The answer is 0 whether or not anything was released; only the list and the probe show the
    // difference.
    EXPECT_EQ(c.release(&fcb_), 0);
    EXPECT_EQ(fcb_.lockList == nullptr, c.releases);
    EXPECT_EQ(Probe(10), c.releases ? "U" : "W");
    UnLockFileRecords(&fcb_);
  }
  // The last row left FH_MODE_EXCLUSIVE behind; TearDown should free the FCB in the mode it was
  // opened with.
  fcb_.modeBits = FH_MODE_SHARED;
}

TEST_F(RecordLocksTest, ExportsCheckTheFcbAndForwardRemoteOnes) {
  EXPECT_EQ(FhUnlock(nullptr), FH_I05);
  EXPECT_EQ(FhUnlockIfActiveSingle(nullptr), FH_I05);
  EXPECT_EQ(FhUnLockFileRecordsIfNeeded(nullptr), FH_I05);
  FCB closed;
  memset(&closed, 0, sizeof closed);
  EXPECT_EQ(FhUnlock(&closed), FH_I05);
  // No file manager connection can be made yet: its twin answers I81.
  closed.connection = &closed;
  // With a connection set, the three exports leave the local path, and their answer changes from
  // FH_I05 to FH_I81.
  closed.fd = 3;
  EXPECT_EQ(FhUnlock(&closed), FH_I81);
  EXPECT_EQ(FhUnlockIfActiveSingle(&closed), FH_I81);
  EXPECT_EQ(FhUnLockFileRecordsIfNeeded(&closed), FH_I81);

  fcb_.lockMode = kModeSingle;
  ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
  EXPECT_EQ(FhUnLockFileRecordsIfNeeded(&fcb_), 0);
  EXPECT_EQ(Probe(10), "U");
  ASSERT_EQ(LockFileRecord(&fcb_, 11, 1), 0);
  EXPECT_EQ(FhUnlockIfActiveSingle(&fcb_), 0);
  EXPECT_EQ(Probe(11), "U");
}

TEST_F(RecordLocksTest, ReLockSeqPosMovesTheSequentialLock) {
  // ReLockSeqPos treats this position as the end of file, so 12 and 13 can be locked and 100
  // cannot.
  fcb_.cachedEof = 100;
  ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
  fcb_.seqLockPos = 10;
  EXPECT_EQ(ReLockSeqPos(&fcb_, 12), 0);
  EXPECT_EQ(fcb_.seqLockPos, 12);
  EXPECT_EQ(Probe(10), "U");
  EXPECT_EQ(Probe(12), "W");

  // Locked elsewhere: LESS and 2048.
  ASSERT_EQ(child_.Ask("lock 13 1"), "0");
  // Cleared first, so that the 1 found afterwards comes from this call.
  fhtest::Host().u.lessFlag = 0;
  EXPECT_EQ(ReLockSeqPos(&fcb_, 13), FH_READ_LOCKED);
  EXPECT_EQ(fhtest::Host().u.lessFlag, 1);
  // The old lock is gone although the new one was refused; the move does not fall back to position
  // 12.
  EXPECT_EQ(Probe(12), "U");

  // At the end of file nothing is locked.
  EXPECT_EQ(ReLockSeqPos(&fcb_, 100), 0);
  EXPECT_EQ(fcb_.lockList, nullptr);

  // A temporary lock moves as a temporary lock.
  ASSERT_EQ(LockRecordTemporary(&fcb_, 20), 0);
  // The temporary lock at 20 is what selects the temporary form here: position and state end up in
  // the tempLock fields, and no list node is involved.
  EXPECT_EQ(ReLockSeqPos(&fcb_, 21), 0);
  EXPECT_EQ(fcb_.tempLockPos, 21);
  EXPECT_EQ(fcb_.tempLockHeld, 1);
  EXPECT_EQ(Probe(20), "U");
  EXPECT_EQ(Probe(21), "W");
  EXPECT_EQ(ReLockSeqPos(&fcb_, 100), 0);
  EXPECT_EQ(fcb_.tempLockHeld, 0);
  EXPECT_EQ(Probe(21), "U");
}

TEST_F(RecordLocksTest, NodePoolRefusesForeignNodes) {
  LockNode foreign{};
  // Has to run before LockNodeGet, which creates the first block. With no block the answer is -1;
  // with one, a node that does not belong to it gives -2.
  EXPECT_EQ(LockNodePut(&foreign), -1) << "no pool yet";
  LockNode *n = LockNodeGet();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->posLow | n->posHigh | n->length, 0u);
  EXPECT_EQ(LockNodePut(&foreign), -2);
  // This address lies inside the block but not at the start of a node, so a check of the block's
  // bounds alone would accept it.
  EXPECT_EQ(LockNodePut(reinterpret_cast<LockNode *>(reinterpret_cast<char *>(n) + 4)), -2);
  EXPECT_EQ(LockNodePut(n), 0);
  EXPECT_EQ(LockNodeGet(), n) << "the node just put back comes first";
  EXPECT_EQ(LockNodeBlockAlloc(0), FH_U09);
  EXPECT_EQ(LockNodeBlockAlloc(0xFFFFFFFFu), FH_U09);
  LockNodePut(n);
}

TEST_F(RecordLocksTest, NoDescriptor) {
  FCB closed;
  // A zeroed FCB has fd 0, which these calls take as no descriptor, not as standard input. The
  // lock calls then answer -1, while UpdateEofForFCB and ShareOpenLock answer FH_I05.
  memset(&closed, 0, sizeof closed);
  EXPECT_EQ(LockOneRecord(&closed, 0, 1, 1, 0xFFFFFFFFu), -1);
  EXPECT_EQ(LockFileRecord(&closed, 0, 1), -1);
  EXPECT_EQ(LockRecordTemporary(&closed, 0), -1);
  EXPECT_EQ(LockIsi(&closed, 1), -1);
  EXPECT_EQ(LockIsiWaitLoop(&closed, 1), -1);
  EXPECT_EQ(UpdateEofForFCB(&closed), FH_I05);
  EXPECT_EQ(ShareOpenLock(&closed, 1), FH_I05);
}

// ---- end of file -----------------------------------------------------------------

TEST_F(RecordLocksTest, UpdateEofOnlyEverRaisesTheCachedEnd) {
  fcb_.bufferFlags = kBufEof;
  // The fixture's file is 100 bytes long. Taking over its size also clears kBufEof, since an end
  // of file seen by the buffer earlier may no longer be the end.
  EXPECT_EQ(UpdateEofForFCB(&fcb_), 0);
  EXPECT_EQ(fcb_.cachedEof, 100);
  EXPECT_EQ(fcb_.bufferFlags & kBufEof, 0);

  // Another process cut the file: the cached end stays.
  fcb_.bufferFlags = kBufEof;
  ASSERT_EQ(truncate(path_.c_str(), 40), 0);
  EXPECT_EQ(UpdateEofForFCB(&fcb_), 0);
  EXPECT_EQ(fcb_.cachedEof, 100);
  // The end did not move, so the mark stays too.
  EXPECT_EQ(fcb_.bufferFlags, kBufEof);

  ASSERT_EQ(truncate(path_.c_str(), 150), 0);
  EXPECT_EQ(UpdateEofForFCB(&fcb_), 0);
  EXPECT_EQ(fcb_.cachedEof, 150);
}

// ---- shared-operation bracket -----------------------------------------------------

TEST_F(RecordLocksTest, ShareOpenTakesTheShareLockAndShareClsReleasesIt) {
  ASSERT_EQ(ShareOpen(&fcb_, 1), 0);
  EXPECT_TRUE(fcb_.optionFlags & kOptOperationLock);
  EXPECT_EQ(fcb_.cachedEof, 100);
  EXPECT_EQ(Probe(0), "W");
  // The lock reaches far beyond the 100 bytes of data, up to the top of the offset range.
  EXPECT_EQ(Probe(INT64_MAX - 1), "W");
  EXPECT_EQ(ShareCls(&fcb_, 1), 0);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(0, INT64_MAX), "U");

  // Mode 0 only refreshes the end of file.
  ASSERT_EQ(truncate(path_.c_str(), 120), 0);
  EXPECT_EQ(ShareOpen(&fcb_, 0), 0);
  EXPECT_EQ(fcb_.cachedEof, 120);
  EXPECT_EQ(Probe(0), "U");
  // Mode 0 took no lock, and closing the bracket is still answered with 0.
  EXPECT_EQ(ShareCls(&fcb_, 1), 0);
}

TEST_F(RecordLocksTest, BusyShareLock) {
  ASSERT_EQ(child_.Ask("lock 1000 1"), "0");
  // Mode 1 does not wait. Here -3 means refused, unlike in the repeat forms, where it means
  // granted after a wait. The child's byte 1000 lies past the data but inside the share lock's
  // range.
  EXPECT_EQ(ShareOpen(&fcb_, 1), -3);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
  // Mode 3 waits in the kernel.
  ASSERT_TRUE(child_.Send("sleep-unlock 300 1000 1"));
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(ShareOpen(&fcb_, 3), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(Probe(1000), "W");
  EXPECT_EQ(ShareCls(&fcb_, 1), 0);
}

TEST_F(RecordLocksTest, ShareClsReportsAFailedFlushAndStillReleases) {
  ASSERT_EQ(ShareOpen(&fcb_, 1), 0);
  // A dirty slot that cannot be written: the descriptor is read-only.
  int rw = fcb_.fd;
  int ro = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GT(ro, 0);
  fcb_.fd = ro;
  // Builds one dirty record by hand: "abcd" starts 2 bytes into a 16-byte block, with slotSize and
  // validBytes both 4 and record 0 as the first dirty one. The block comes from OsMalloc and is
  // left to the FCB.
  fcb_.bufferSize = 16;
  fcb_.bufferBlock = OsMalloc(fcb_.bufferSize);
  fcb_.recordBuffer = static_cast<uint8_t *>(fcb_.bufferBlock) + 2;
  memcpy(fcb_.recordBuffer, "abcd", 4);
  fcb_.slotSize = 4;
  fcb_.validBytes = 4;
  fcb_.firstDirty = 0;
  fcb_.cachedEof = 100;
  fcb_.bufferFlags = kBufDirty;
  EXPECT_EQ(ShareCls(&fcb_, 1), FH_I05);
  // The dirty mark is dropped even though the write failed, so the error is reported once and the
  // later TearDown has no pending write.
  EXPECT_FALSE(fcb_.bufferFlags & kBufDirty);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(0), "U");
  // TearDown must find the descriptor that the FCB was opened with.
  fcb_.fd = rw;
  close(ro);
}

// ---- index-update lock --------------------------------------------------------------

TEST_F(RecordLocksTest, IndexLockSharedOrExclusive) {
  // The second argument picks the kind of lock: 0 is shared and probes as "R", 1 is exclusive and
  // probes as "W". LockAam works on the same two bytes.
  EXPECT_EQ(LockIsi(&fcb_, 0), 0);
  EXPECT_TRUE(fcb_.optionFlags & kOptOperationLock);
  EXPECT_EQ(fcb_.cachedEof, 100);
  EXPECT_EQ(Probe(kIndexLock, 2), "R");
  EXPECT_EQ(UnLockIsi(&fcb_), 0);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
  EXPECT_EQ(Probe(kIndexLock, 2), "U");

  EXPECT_EQ(LockAam(&fcb_, 1), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "W");
  EXPECT_EQ(UnLockAam(&fcb_), 0);
  EXPECT_EQ(Probe(kIndexLock, 2), "U");

  // Held by a FILEPI group: only the flag moves.
  fcb_.lockMode = kModeFilepiIndex;
  EXPECT_EQ(LockIsi(&fcb_, 1), 0);
  EXPECT_TRUE(fcb_.optionFlags & kOptOperationLock);
  // Nobody has locked the bytes in this test, so "U" shows that LockIsi left them to the group and
  // made no lock of its own.
  EXPECT_EQ(Probe(kIndexLock, 2), "U");
  EXPECT_EQ(UnLockIsi(&fcb_), 0);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
}

TEST_F(RecordLocksTest, IndexLockWaitsForTheOtherProcess) {
  ASSERT_EQ(child_.Ask("lock " + Num(kIndexLock) + " 2"), "0");
  ASSERT_TRUE(child_.Send("sleep-unlock 300 " + Num(kIndexLock) + " 2"));
  int64_t t0 = fhtest::NowMs();
  // Even the shared form has to wait, because the child's exclusive lock keeps readers out as
  // well.
  EXPECT_EQ(LockIsi(&fcb_, 0), 0);
  EXPECT_GE(fhtest::NowMs() - t0, 200);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_EQ(Probe(kIndexLock, 2), "R");
  UnLockIsi(&fcb_);
}

TEST_F(RecordLocksTest, IndexLockDeadlockAnswersMinus3) {
  // This process holds byte 10 and the child waits for it while holding
  // the index lock: waiting for the index lock now would never end.
  ASSERT_EQ(LockFileRecord(&fcb_, 10, 1), 0);
  ASSERT_EQ(child_.Ask("lock " + Num(kIndexLock) + " 2"), "0");
  // Send, since the child cannot answer while byte 10 is held here; Ask would block both sides.
  ASSERT_TRUE(child_.Send("lockw 10 1"));
  // Gives the child time to be waiting for byte 10. Before that there is no circle, and the next
  // call would simply wait.
  usleep(200 * 1000);
  EXPECT_EQ(LockIsiWaitLoop(&fcb_, 1), -3);
  EXPECT_EQ(LockIsi(&fcb_, 1), -3);
  EXPECT_FALSE(fcb_.optionFlags & kOptOperationLock);
  // Frees byte 10, which lets the child's waiting lock through. It must come before Receive, which
  // would otherwise wait for an answer that cannot come.
  UnLockFileRecords(&fcb_);
  EXPECT_EQ(child_.Receive(), "0");
}

} // namespace
