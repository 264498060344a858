// text_sequence_test.cpp - verb sequences of text files as a host program
// runs them, with another process changing the file between verbs: what
// was written is on disk at CLOSE, a read delivers the bytes the file
// holds when it runs, the end of file gives OVER and never a blank record,
// and every status comes from the call that failed.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::kOpenLf;
using fhtest::Printf;
using fhtest::ReadFile;

// A record as READ delivered it, with its status and OVER.
struct Got {
  FhErrorCode rc;
  std::string record;
  bool over;
};

std::ostream &operator<<(std::ostream &os, const Got &g) {
  return os << "{rc " << g.rc << ", \"" << g.record << "\", over " << g.over << "}";
}
bool operator==(const Got &a, const Got &b) {
  return a.rc == b.rc && a.record == b.record && a.over == b.over;
}

class TextSequence : public fhtest::TextFileTest {
protected:
  static Got Read(FCB &f, int64_t rn, uint8_t lockFlag = 0) {
    Host().readRecord = "(untouched)";
    Host().u.overFlag = 0;
    FhErrorCode rc = TextFileTest::Read(f, rn, lockFlag);
    return {rc, Host().readRecord, Host().u.overFlag != 0};
  }
};

// ---- What was written is on disk ----------------------------------------

// An exclusive file keeps the records it writes in its buffer.  Moving
// back to the start of the file and reading from there must write them
// first: neither the backward read that finds the start nor the next read
// in sequence may drop them.
TEST_F(TextSequence, RecordsPendingInTheBufferSurviveAReadFromTheStart) {
  struct Case {
    const char *name;
    uint16_t recordLength;
    int64_t afterWrites; // REPOSIT position: the start or the second record
    FhErrorCode startRead;
  } cases[] = {
      {"slot 100, REPOSIT 0", 100, 0, 0},
      {"slot 8, REPOSIT 0", 8, 0, 0},
      {"slot 200, REPOSIT 0", 200, 0, 0},
      {"slot 100, REPOSIT to the second record", 100, 4, 0},
  };
  for (const Case &c : cases) {
    for (int64_t last : {FH_RN_NEXT, FH_RN_EOF}) {
      SCOPED_TRACE(std::string(c.name) + (last == FH_RN_EOF ? ", WRITE -3" : ", WRITE -1"));
      std::string p = Path("pending.txt");
      unlink(p.c_str());
      FCB &f = Open(p, kOpenLf | FH_OPEN_EXCLUSIVE, c.recordLength, false, true);
      ASSERT_EQ(Write(f, last, "one"), 0);
      ASSERT_EQ(Write(f, last, "two"), 0);
      ASSERT_EQ(Write(f, last, "three"), 0);
      ASSERT_EQ(FhRepositD(&f, c.afterWrites, 0), 0);
      if (c.afterWrites == 0) {
        EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "", true}));
        EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "one", false}));
        EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "two", false}));
      } else {
        EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "one", false}));
        EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "two", false}));
      }
      EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "three", false}));
      EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "", true}));
      ASSERT_EQ(FhCloseD(&f, 0), 0);
      f.fd = 0;
      EXPECT_EQ(ReadFile(p), "one\ntwo\nthree\n");
    }
  }
}

// A variable-length record written in sequence over existing ones ends
// inside the next slot: the records behind it there are still the file's,
// and the next READ in sequence delivers them.
TEST_F(TextSequence, RecordWrittenOverOthersKeepsTheBytesBehindIt) {
  for (uint32_t mode : {uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{0}}) {
    SCOPED_TRACE(mode ? "exclusive" : "shared");
    std::string p = Path("over.txt");
    unlink(p.c_str());
    FCB &f = Open(p, kOpenLf | mode, 8, false, true);
    ASSERT_EQ(Write(f, FH_RN_NEXT, "A  AX B"), 0);
    ASSERT_EQ(Write(f, FH_RN_NEXT, "0 Z9X 9 Z"), 0);
    ASSERT_EQ(FhRepositD(&f, 0, 0), 0);
    ASSERT_EQ(Write(f, FH_RN_NEXT, "C1ZX10AZXBY"), 0);
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "X 9 Z", false}));
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "", true}));
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    f.fd = 0;
    EXPECT_EQ(ReadFile(p), "C1ZX10AZXBY\nX 9 Z\n");
  }
}

// A backward read that runs into the start of the file leaves the buffer
// without a slot of its own.  A WRITE in sequence then writes its record
// into the first slot as the file has it, never with the bytes of the
// slot the buffer held before.
TEST_F(TextSequence, WriteAfterABackwardReadRanIntoTheStart) {
  for (uint32_t mode : {uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{0}}) {
    SCOPED_TRACE(mode ? "exclusive" : "shared");
    std::string p = Path("start.txt");
    fhtest::WriteFile(p, "0123456789ABC\nDEF\n");
    FCB &f = Open(p, kOpenLf | mode, 8, false);
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "0123456789ABC", false}));
    EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "", true}));
    ASSERT_EQ(Write(f, FH_RN_NEXT, "XY"), 0);
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "3456789ABC", false}));
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    f.fd = 0;
    EXPECT_EQ(ReadFile(p), "XY\n3456789ABC\nDEF\n");
  }
}

// ---- A read delivers what the file holds when it runs --------------------

// REPOSIT fills the buffer with the record it moves to.  When another
// process changes that record before the READ, the READ delivers the
// change: without record locks, and with the record locked by the read,
// where the UPDATE that follows must not put the old bytes back.
TEST_F(TextSequence, ReadAfterRepositDeliversAnotherProcesssUpdate) {
  for (bool recordLocks : {false, true}) {
    for (int64_t how : {int64_t{0}, int64_t{1}}) {
      SCOPED_TRACE(std::string(recordLocks ? "record-lock mode" : "no record locks") +
                   (how ? ", READ by number" : ", READ -1"));
      std::string p = Path("shared.txt");
      fhtest::WriteFile(p, Printf("'%-8s\\n' R0 R1 R2"));
      ASSERT_TRUE(child_.Start(fhtest::OtherProgram(p, kOpenLf, 8, true)));
      FCB &f = Open(p, kOpenLf, 8, true);
      if (recordLocks) f.lockFlags |= kLockRecordMode;
      ASSERT_EQ(FhRepositD(&f, 1, 2), 0);
      ASSERT_EQ(child_.Ask("update 1 CHANGED"), "0");
      EXPECT_EQ(Read(f, how ? 1 : FH_RN_NEXT), (Got{0, "CHANGED ", false}));
      if (recordLocks) {
        ASSERT_EQ(Write(f, 1, "MINE"), 0);
        ASSERT_EQ(UnLockFileRecords(&f), 0);
      }
      ASSERT_EQ(child_.Ask("update 2 OTHER"), "0");
      EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "OTHER   ", false}));
      EXPECT_EQ(ReadFile(p), Printf(std::string("'%-8s\\n' R0 ") +
                                    (recordLocks ? "MINE" : "CHANGED") + " OTHER"));
      child_.Stop();
    }
  }
}

// A program that stands at the end of a shared file and reads what others
// append gets the appended records, never a blank record first.
TEST_F(TextSequence, ReadAtTheEndOfASharedFileGetsWhatAnotherProcessAppends) {
  struct Case {
    const char *name;
    bool fixed;
    const char *how; // how the FCB comes to stand at the end
  } cases[] = {
      {"variable, POSITEOF", false, "positeof"},
      {"fixed, POSITEOF", true, "positeof"},
      {"variable, READ to OVER", false, "over"},
      {"fixed, READ to OVER", true, "over"},
      {"fixed, READ to OVER and DELETE", true, "delete"},
      {"variable, REPOSIT to the end", false, "reposit"},
      {"fixed, READ -3", true, "eof"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Path("journal.txt");
    fhtest::WriteFile(p, c.fixed ? Printf("'%-8s\\n' A B") : std::string("A\nB\n"));
    ASSERT_TRUE(child_.Start(fhtest::OtherProgram(p, kOpenLf, 8, c.fixed)));
    FCB &f = Open(p, kOpenLf, 8, c.fixed);
    std::string how = c.how;
    if (how == "positeof") {
      ASSERT_EQ(FhPositEofD(&f), 0);
    } else if (how == "reposit") {
      ASSERT_EQ(FhRepositD(&f, 4, 0), 0);
    } else if (how == "eof") {
      EXPECT_EQ(Read(f, FH_RN_EOF), (Got{0, "", true}));
    } else {
      ASSERT_EQ(Read(f, FH_RN_NEXT).rc, 0);
      ASSERT_EQ(Read(f, FH_RN_NEXT).rc, 0);
      EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "", true}));
      if (how == "delete") {
        ASSERT_EQ(FhDeleteD(&f, 0, 1), 0);
      }
    }
    ASSERT_EQ(child_.Ask("append NEW"), "0");
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, c.fixed ? "NEW     " : "NEW", false}));
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "", true}));
    ASSERT_EQ(child_.Ask("append MORE"), "0");
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, c.fixed ? "MORE    " : "MORE", false}));
    child_.Stop();
  }
}

// REPOSIT of a shared file goes by the file's real end: a position in
// records another process appended is a record, not a place beyond the
// end, and the end itself gives OVER.
TEST_F(TextSequence, RepositIntoRecordsAnotherProcessAppended) {
  std::string p = Path("grown.txt");
  fhtest::WriteFile(p, "A\nB\n");
  ASSERT_TRUE(child_.Start(fhtest::OtherProgram(p, kOpenLf, 8, false)));
  FCB &f = Open(p, kOpenLf, 8, false);
  EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "A", false}));
  ASSERT_EQ(child_.Ask("append CC"), "0");
  Host().u.beyondFlag = 0;
  ASSERT_EQ(FhRepositD(&f, 4, 0), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_EQ(Host().u.beyondFlag, 0);
  EXPECT_EQ(f.lastRecordPos, 4);
  EXPECT_EQ(Update(f, "DD", 1), 0);
  EXPECT_EQ(ReadFile(p), "A\nB\nDD\n");
  ASSERT_EQ(child_.Ask("append EEE"), "0");
  ASSERT_EQ(FhRepositD(&f, 11, 0), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(Host().u.beyondFlag, 0);
  EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "EEE", false}));
}

// ---- The end of file gives OVER ------------------------------------------

// A read by number of the slot at the end of file is a read at the end:
// OVER, whatever way the FCB came to stand there and whatever the open.
TEST_F(TextSequence, ReadByNumberAtTheEndSetsOver) {
  const char *ways[] = {"fresh", "over", "positeof", "reposit"};
  for (uint32_t mode : {uint32_t{0}, uint32_t{FH_OPEN_EXCLUSIVE}}) {
    for (const char *way : ways) {
      SCOPED_TRACE(std::string(way) + (mode ? ", exclusive" : ", shared"));
      std::string p = Path("three.txt");
      fhtest::WriteFile(p, Printf("'%-8s\\n' A B C"));
      FCB &f = Open(p, kOpenLf | mode, 8, true);
      std::string w = way;
      if (w == "over") {
        for (int i = 0; i < 3; i++) ASSERT_EQ(Read(f, FH_RN_NEXT).rc, 0);
        EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "", true}));
      } else if (w == "positeof") {
        ASSERT_EQ(FhPositEofD(&f), 0);
      } else if (w == "reposit") {
        ASSERT_EQ(FhRepositD(&f, 3, 2), 0);
      }
      EXPECT_EQ(Read(f, 3), (Got{0, "", true}));
      EXPECT_EQ(Read(f, 4), (Got{0, "", true}));
      EXPECT_EQ(Read(f, 2), (Got{0, "C       ", false}));
      ASSERT_EQ(FhCloseD(&f, 0), 0);
      f.fd = 0;
    }
  }
}

// A backward read that ran into the start of the file, then REPOSIT into
// the file: the next backward read finds the record before the position,
// in an exclusive open as in a shared one.
TEST_F(TextSequence, ReadBackwardsAfterRepositFindsThePreviousRecord) {
  for (uint32_t mode : {uint32_t{0}, uint32_t{FH_OPEN_EXCLUSIVE}}) {
    for (uint16_t length : {uint16_t{200}, uint16_t{4}}) {
      SCOPED_TRACE(std::string(mode ? "exclusive" : "shared") + ", slot " +
                   std::to_string(length));
      std::string p = Path("back.txt");
      fhtest::WriteFile(p, "one\ntwo\nthree\n");
      FCB &f = Open(p, kOpenLf | mode, length, false);
      EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "one", false}));
      EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "", true}));
      ASSERT_EQ(FhRepositD(&f, 8, 0), 0);
      EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "two", false}));
      EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "one", false}));
      EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "", true}));
      ASSERT_EQ(FhCloseD(&f, 0), 0);
      f.fd = 0;
    }
  }
}

// WEOF at the character stream leaves the buffer without the current
// record; the next backward read finds the record before the current one
// all the same, not the start of the file.
TEST_F(TextSequence, ReadBackwardsAfterWeofAtTheStream) {
  for (uint32_t mode : {uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{0}}) {
    SCOPED_TRACE(mode ? "exclusive" : "shared");
    std::string p = Path("weof.txt");
    fhtest::WriteFile(p, "YCCAAA\n090BBCZ09ZB \n");
    FCB &f = Open(p, kOpenLf | mode, 8, false);
    ASSERT_EQ(Write(f, FH_RN_NEXT, "A90"), 0);
    EXPECT_EQ(Read(f, FH_RN_NEXT), (Got{0, "AA", false}));
    ASSERT_EQ(FhWeofD(&f, FH_RN_NEXT), 0);
    EXPECT_EQ(ReadFile(p), "A90\nAA\n");
    EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "A90", false}));
    EXPECT_EQ(Read(f, FH_RN_PREVIOUS), (Got{0, "", true}));
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    f.fd = 0;
  }
}

// ---- Statuses come from the call that failed -----------------------------

// A leftover errno is no status: the verbs that succeed give 0 whatever
// errno held before them, and a cut made through another FCB of the same
// process does not turn a later WRITE or DELETE by number into an error.
TEST_F(TextSequence, AStaleErrnoNeverBecomesAStatus) {
  std::string p = Path("errno.txt");
  fhtest::WriteFile(p, Printf("'%-8s\\n' A B C D"));
  FCB &a = Open(p, kOpenLf, 8, true);
  FCB &b = Open(p, kOpenLf, 8, true);
  EXPECT_EQ(Read(a, 3), (Got{0, "D       ", false}));
  ASSERT_EQ(FhWeofD(&b, 1), 0);
  // a still takes the file for four records.
  errno = ENOENT;
  EXPECT_EQ(FhDeleteD(&a, 0, 3), FH_I68);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' A"));
  errno = EIO;
  EXPECT_EQ(Write(a, 2, "W2"), 0);
  // The gap in front of a record written beyond the end is blanks.
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' A") + std::string(9, ' ') + Printf("'%-8s\\n' W2"));
  ASSERT_EQ(FhWeofD(&b, 1), 0);
  errno = ENOENT;
  EXPECT_EQ(Writab(a, 2, "X"), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' A") + std::string(9, ' ') + Printf("'%-8s\\n' X"));
  ASSERT_EQ(FhWeofD(&b, 1), 0);
  errno = ENOENT;
  EXPECT_EQ(Read(a, FH_RN_NEXT), (Got{0, "", true}));
  errno = EIO;
  EXPECT_EQ(Read(a, 2), (Got{0, "", true}));
  EXPECT_EQ(Read(a, FH_RN_PREVIOUS), (Got{0, "A       ", false}));
}

} // namespace
