// text_write_test.cpp - WRITE, WRITAB, UPDATE and DELETE of text files and
// the character sink behind them, checked byte for byte against files that
// printf and head build from the record layout, and against a second
// process that holds record locks.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::kOpenCr;
using fhtest::kOpenCrLf;
using fhtest::kOpenLf;
using fhtest::kOpenLfCr;
using fhtest::Printf;
using fhtest::ReadFile;
using fhtest::RunCommand;

std::string Nuls(int n) { return RunCommand("head -c " + std::to_string(n) + " /dev/zero"); }
std::string Blanks(int n) { return Printf("'%" + std::to_string(n) + "s' ''"); }

// The file as another process reads it: a close in this process would drop
// all of this process's locks on the file.
std::string Contents(const std::string &path) { return RunCommand("cat '" + path + "'"); }

using TextWrite = fhtest::TextFileTest;

// Fixed 80-byte records with CR LF (slot 82) through every write verb.
TEST_F(TextWrite, FixedCrLfRecordsThroughEveryVerb) {
  std::string p = Path("fixed.txt");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, true, 80, true), 0);
  ASSERT_EQ(f.slotSize, 82);
  for (const char *r : {"ALPHA", "BRAVO", "CHARLIE"}) ASSERT_EQ(Write(f, FH_RN_EOF, r), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' ALPHA BRAVO CHARLIE"));
  EXPECT_EQ(f.lastRecordPos, 164); // the record just written
  EXPECT_EQ(Host().u.errorFcb, nullptr);

  // WRITAB without end of record overwrites the start of the record and
  // keeps the rest; with it the record is rewritten whole.
  ASSERT_EQ(Writab(f, 1, "BX", false), 0);
  ASSERT_EQ(Writab(f, 2, "CX"), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' ALPHA BXAVO CX"));

  // UPDATE rewrites the record read last.
  ASSERT_EQ(Read(f, 0), 0);
  ASSERT_EQ(Update(f, "AX", 1), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' AX BXAVO CX"));

  // DELETE by number and of the current record: the slot becomes NULs.
  ASSERT_EQ(FhDeleteD(&f, 0, 1), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' AX") + Nuls(82) + Printf("'%-80s\\r\\n' CX"));
  ASSERT_EQ(Read(f, 2), 0);
  ASSERT_EQ(FhDeleteD(&f, 1, 0), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' AX") + Nuls(164));
  EXPECT_EQ(Host().u.errorFcb, nullptr);

  // A deleted record cannot be updated.
  ASSERT_EQ(FhRepositD(&f, 82, 0), 0);
  EXPECT_EQ(Update(f, "NEW", 1), FH_I53);
  EXPECT_EQ(ReadFile(p).size(), 246u);
}

TEST_F(TextWrite, WritePastTheEndFillsTheGapWithBlanks) {
  std::string p = Path("gap.txt");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, true, 80, true), 0);
  for (const char *r : {"ONE", "TWO", "THREE"}) ASSERT_EQ(Write(f, FH_RN_EOF, r), 0);
  ASSERT_EQ(Write(f, 10, "TEN"), 0);
  std::string data = ReadFile(p);
  ASSERT_EQ(data.size(), 902u);
  EXPECT_EQ(data.substr(246, 574), std::string(574, ' ')); // bytes 246..819
  EXPECT_EQ(data, Printf("'%-80s\\r\\n' ONE TWO THREE") + Blanks(574) +
                      Printf("'%-80s\\r\\n' TEN"));
  EXPECT_EQ(f.lastRecordPos, 820);
}

TEST_F(TextWrite, LongFixedRecordIsCutAndSetsOver) {
  std::string p = Path("long.txt");
  fhtest::WriteFile(p, Printf("'%-80s\\r\\n' FIRST SECOND"));
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, false, 80, true), 0);
  Host().u.overFlag = 0;
  ASSERT_EQ(Write(f, 0, std::string(90, 'Z')), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(ReadFile(p), std::string(80, 'Z') + "\r\n" + Printf("'%-80s\\r\\n' SECOND"));
}

// With the end-of-record bytes inside the record length the slot is still
// 82 bytes: a record is its characters and end-of-record bytes, NULs fill
// the rest of a new slot, and an update stops at the old record's end.
TEST_F(TextWrite, EorInsideLengthRecords) {
  std::string p = Path("inside.txt");
  Host().u.eorInsideLength = 1;
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, true, 80, true), 0);
  ASSERT_EQ(f.slotSize, 82);
  ASSERT_EQ(f.recordLength, 82);
  ASSERT_EQ(Write(f, 0, "ALPHA"), 0);
  ASSERT_EQ(Write(f, 1, "BRAVO"), 0);
  EXPECT_EQ(ReadFile(p), Printf("'ALPHA\\r\\n'") + Nuls(75) + Printf("'BRAVO\\r\\n'") + Nuls(75));

  // Longer than the old record: cut at its end-of-record bytes, OVER set.
  ASSERT_EQ(Read(f, 0), 0);
  ASSERT_EQ(Update(f, "ALPHABETICAL", 0), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  // Mode 2 pads the old record's length with blanks, mode 1 the whole slot.
  ASSERT_EQ(Read(f, 1), 0);
  ASSERT_EQ(Update(f, "BE", 2), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  ASSERT_EQ(Read(f, 0), 0);
  ASSERT_EQ(Update(f, "AB", 1), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\nBE   \\r\\n' AB") + Nuls(75));

  // A record longer than the slot leaves room for its end-of-record bytes
  // and never runs into the next slot.
  ASSERT_EQ(Write(f, 2, std::string(90, 'Q')), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  ASSERT_EQ(Write(f, 3, "LAST"), 0);
  std::string data = ReadFile(p);
  ASSERT_EQ(data.size(), 4u * 82);
  EXPECT_EQ(data.substr(164), std::string(80, 'Q') + "\r\nLAST\r\n" + Nuls(76));

  // DELETE clears the slot and nothing of the next one.
  ASSERT_EQ(FhDeleteD(&f, 0, 2), 0);
  data = ReadFile(p);
  ASSERT_EQ(data.size(), 4u * 82);
  EXPECT_EQ(data.substr(164), Nuls(82) + "LAST\r\n" + Nuls(76));
}

TEST_F(TextWrite, VariableLengthUpdate) {
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, Printf("'HELLO WORLD\\nNEXT\\nONE\\nLAST'"));
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, false, 0, false), 0);
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  ASSERT_EQ(Host().readRecord, "HELLO WORLD");
  EXPECT_EQ(f.lastRecordPos, 0);

  // A longer value stops at the old record's end and sets OVER.
  ASSERT_EQ(Update(f, "HELLO THERE FRIEND", 1), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(ReadFile(p), Printf("'HELLO THERE\\nNEXT\\nONE\\nLAST'"));

  // A shorter one with mode 1 blanks the rest of the old record.
  ASSERT_EQ(FhRepositD(&f, 0, 0), 0);
  ASSERT_EQ(Update(f, "HI", 1), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_EQ(ReadFile(p), Printf("'HI         \\nNEXT\\nONE\\nLAST'"));

  // Mode 2 ended without end of record keeps the rest of the old record.
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  ASSERT_EQ(Host().readRecord, "NEXT");
  ASSERT_EQ(Update(f, "MO", 2, false), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_EQ(ReadFile(p), Printf("'HI         \\nMOXT\\nONE\\nLAST'"));

  // The last record has no end-of-record bytes: the update still stops
  // where the old record ends and only gives it its end of record.
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  ASSERT_EQ(Host().readRecord, "LAST");
  ASSERT_EQ(Update(f, "LASTING", 1), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(ReadFile(p), Printf("'HI         \\nMOXT\\nONE\\nLAST\\n'"));
}

// The slot that UPDATE reads in a variable-length file also holds the
// records behind the one updated; when another process changes one of
// them meanwhile, the update must not put the old bytes back.
TEST_F(TextWrite, UpdateLeavesTheFollowingRecordsAlone) {
  std::string p = Path("neighbours.txt");
  fhtest::WriteFile(p, "AAAA\nBBBB\n");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, false, 0, false), 0);
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  Host().insideWrite = [&] {
    RunCommand("printf XXXX | dd of='" + p + "' bs=1 seek=5 conv=notrunc 2>/dev/null");
  };
  ASSERT_EQ(Update(f, "ZZ", 1), 0);
  EXPECT_EQ(ReadFile(p), "ZZ  \nXXXX\n");
}

// A run of blanks ending on a multiple of 8 columns is stored as one TAB.
TEST_F(TextWrite, SpaceCompression) {
  struct Case {
    const char *in, *stored;
  } cases[] = {
      {"AAAAAAAA        ", "AAAAAAAA\t"},  // 8 letters, 8 blanks
      {"ABC     X", "ABC\tX"},            // blanks from column 3 to 8
      {"A       B", "A\tB"},              // 7 blanks
      {"        ", "\t"},                 // 8 blanks from the start
      {"AB   C", "AB   C"},              // no TAB stop reached
      {"ABCDEFGHIJ      K", "ABCDEFGHIJ\tK"},
      {"        AB         ", "\tAB\t   "}, // the run past column 16 stays
  };
  std::string p = Path("comp.txt");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, true, 0, false, kFileCompressed), 0);
  Host().compressWrite = true;
  std::string expected;
  for (const Case &c : cases) {
    ASSERT_EQ(Write(f, FH_RN_EOF, c.in), 0) << c.in;
    expected += std::string(c.stored) + "\n";
  }
  EXPECT_EQ(ReadFile(p), expected);

  // Unless the write list asks for it, blanks stay blanks.
  Host().compressWrite = false;
  ASSERT_EQ(Write(f, FH_RN_EOF, "AAAAAAAA        "), 0);
  EXPECT_EQ(ReadFile(p), expected + "AAAAAAAA        \n");

  // A compressed file cannot be updated in place.
  ASSERT_EQ(FhRepositD(&f, 0, 0), 0);
  EXPECT_EQ(Update(f, "X", 1), FH_I35);
}

TEST_F(TextWrite, ErrorsOfTheWriteVerbs) {
  std::string p = Path("seven.txt");
  fhtest::WriteFile(p, Printf("'%-80s\\r\\n' 0 1 2 3 4 5 6"));
  const std::string before = ReadFile(p);
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, false, 80, true), 0);
  UArea &u = Host().u;

  EXPECT_EQ(Update(f, "X", 1), FH_I34); // nothing read yet
  EXPECT_EQ(u.errorFcb, &f);
  for (int64_t rn : {-1, -2, -3, -4}) EXPECT_EQ(Writab(f, rn, "X"), FH_I12) << rn;
  EXPECT_EQ(FhDeleteD(&f, 0, 7), FH_I68); // record 7 of 7 (0 to 6)
  EXPECT_EQ(FhDeleteD(&f, 0, -1), FH_I68);

  // Record numbers that no position can hold: below -4, a slot that
  // overflows 64 bits, a slot that would reach the lock bytes.
  const int64_t kBad[] = {-5, INT64_MIN, INT64_MAX, INT64_MAX / 82,
                          (INT64_MAX - 2) / 82};
  for (int64_t rn : kBad) {
    EXPECT_EQ(Write(f, rn, "X"), FH_I80) << rn;
    EXPECT_EQ(Writab(f, rn, "X"), FH_I80) << rn;
    EXPECT_EQ(FhDeleteD(&f, 0, rn), FH_I80) << rn;
    EXPECT_EQ(FhWeofD(&f, rn), FH_I80) << rn;
    EXPECT_EQ(FhRepositD(&f, rn, 2), FH_I80) << rn;
    EXPECT_EQ(u.errorFcb, &f);
  }
  EXPECT_EQ(FhRepositD(&f, -1, 0), FH_I80);
  EXPECT_EQ(FhRepositD(&f, INT64_MAX - 1, 0), FH_I80);
  EXPECT_EQ(ReadFile(p), before);

  // A successful verb clears errorFcb again.
  EXPECT_EQ(Write(f, 0, "ZERO"), 0);
  EXPECT_EQ(u.errorFcb, nullptr);

  // DELETE needs fixed-length records.
  std::string pv = Path("var.txt");
  fhtest::WriteFile(pv, "A\nB\n");
  FCB &v = Fcb();
  ASSERT_EQ(Open(v, pv, kOpenLf, false, 0, false), 0);
  EXPECT_EQ(FhDeleteD(&v, 0, 0), FH_I66);
  EXPECT_EQ(ReadFile(pv), "A\nB\n");
}

TEST_F(TextWrite, ReadOnlyAndClosedFilesRefuseEveryVerb) {
  std::string p = Path("ro.txt");
  fhtest::WriteFile(p, Printf("'%-80s\\r\\n' A B"));
  const std::string before = ReadFile(p);
  FCB &r = Fcb();
  ASSERT_EQ(Open(r, p, kOpenCrLf | FH_OPEN_READONLY, false, 80, true), 0);
  ASSERT_EQ(Read(r, 0), 0);
  EXPECT_EQ(Write(r, FH_RN_EOF, "X"), FH_I26);
  EXPECT_EQ(Writab(r, 0, "X"), FH_I26);
  EXPECT_EQ(Update(r, "X", 1), FH_I26);
  EXPECT_EQ(FhDeleteD(&r, 0, 0), FH_I26);
  EXPECT_EQ(FhWeofD(&r, 0), FH_I26);
  EXPECT_EQ(Host().u.errorFcb, &r);
  EXPECT_EQ(FhFlushD(&r), 0);
  EXPECT_EQ(ReadFile(p), before);

  // A closed FCB, one kept after its close, and no FCB at all: I05.
  FCB &w = Fcb();
  ASSERT_EQ(Open(w, p, kOpenCrLf, false, 80, true), 0);
  ASSERT_EQ(Read(w, 0), 0);
  w.modeBits |= FH_MODE_CLOSEDKEPT;
  FCB &zero = Fcb();
  int64_t pos, off;
  uint8_t buf[82];
  for (FCB *f : {&w, &zero, static_cast<FCB *>(nullptr)}) {
    EXPECT_EQ(FhWriteD(f, nullptr), FH_I05);
    EXPECT_EQ(FhWritabD(f, nullptr), FH_I05);
    EXPECT_EQ(FhUpdateD(f, nullptr, 1), FH_I05);
    EXPECT_EQ(FhDeleteD(f, 0, 0), FH_I05);
    EXPECT_EQ(FhWeofD(f, 0), FH_I05);
    EXPECT_EQ(FhPositEofD(f), FH_I05);
    EXPECT_EQ(FhFpositD(f, 0, 0, &pos, &off), FH_I05);
    EXPECT_EQ(FhRepositD(f, 0, 0), FH_I05);
    EXPECT_EQ(FhSetbufD(f, 82, buf), FH_I05);
    EXPECT_EQ(FhFlushD(f), FH_I05);
    EXPECT_EQ(FhFlushChar(f, 'X'), FH_I05);
    EXPECT_EQ(FhEndRecord(f, 1), FH_I05);
  }
  w.modeBits &= static_cast<uint8_t>(~FH_MODE_CLOSEDKEPT);
  EXPECT_EQ(ReadFile(p), before);
}

TEST_F(TextWrite, TransactionsAreNotJoinedByTheWriteVerbs) {
  std::string p = Path("trans.txt");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, true, 80, true), 0);
  ASSERT_EQ(Write(f, FH_RN_EOF, "A"), 0);
  Host().g.saveLevel = 1;
  EXPECT_EQ(Write(f, FH_RN_EOF, "B"), FH_I27);
  EXPECT_EQ(Writab(f, 0, "B"), FH_I27);
  EXPECT_EQ(FhDeleteD(&f, 0, 0), FH_I27);
  EXPECT_EQ(FhWeofD(&f, 0), FH_I27);
  // Kept out of transactions, the file is written as usual.
  f.recordState |= kRecOutsideTrans;
  EXPECT_EQ(Write(f, FH_RN_EOF, "B"), 0);
  Host().g.saveLevel = 0;
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' A B"));
}

// A write list that stores some characters and then fails.
int FailingWriteList(FCB *fcb, void *) {
  for (int i = 0; i < 3; i++) FhFlushChar(fcb, 'Z');
  return FH_I80;
}

// A failing write list leaves the FCB as before the callback when the
// caller asks for the restore (the form the index verbs use), and nothing
// of the half-built record reaches the file.
TEST_F(TextWrite, FailedWriteListRestoresTheFcb) {
  std::string p = Path("restore.txt");
  fhtest::WriteFile(p, Printf("'%-80s\\r\\n' A B"));
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, FH_OPEN_EXCLUSIVE, false, 80, true), 0); // exclusive: nothing written at once
  ASSERT_EQ(Read(f, 1), 0);
  const int64_t charPos = f.charPos;
  Host().g.WriteListFnc = FailingWriteList;
  f.targetPos = 82;
  EXPECT_EQ(Text_UPD_X_Ex(&f, nullptr, 1, 1), FH_I80);
  EXPECT_EQ(f.charPos, charPos);
  EXPECT_EQ(f.bufferOffset, 0);
  EXPECT_EQ(f.bufferFlags & (kBufCurrent | kBufDirty), 0);
  EXPECT_EQ(f.stateFlags & kStateUpdateCallback, 0);
  ASSERT_EQ(FhCloseD(&f, 0), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' A B"));
}

// The other process holds record 1: UPDATE answers I69, DELETE U33, and
// both work once the lock is gone.  The file is looked at from another
// process, as a close here would drop this process's locks.
TEST_F(TextWrite, RecordLockedByAnotherProcess) {
  std::string p = Path("locked.txt");
  fhtest::WriteFile(p, Printf("'%-80s\\r\\n' A B C"));
  fhtest::ChildProcess proc;
  ASSERT_TRUE(proc.Start(fhtest::OtherProgram(p, kOpenCrLf, 80, true)));
  ASSERT_EQ(proc.Ask("open"), "0");

  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenCrLf, false, 80, true), 0);
  f.lockFlags |= kLockRecordMode; // multiple locks, no waiting
  ASSERT_EQ(Read(f, 1), 0);
  ASSERT_EQ(FhUnlock(&f), 0);
  ASSERT_EQ(proc.Ask("record-lock 82"), "0");

  EXPECT_EQ(Update(f, "BX", 1), FH_I69);
  EXPECT_EQ(Host().u.errorFcb, &f);
  EXPECT_EQ(FhDeleteD(&f, 0, 1), FH_U33);
  EXPECT_EQ(Contents(p), Printf("'%-80s\\r\\n' A B C"));

  // DELETE forgets the record read; read it again once it is free.
  ASSERT_EQ(proc.Ask("record-unlock 82"), "0");
  EXPECT_EQ(Update(f, "BX", 1), FH_I34);
  ASSERT_EQ(Read(f, 1), 0);
  ASSERT_EQ(Update(f, "BX", 1), 0);
  EXPECT_EQ(Contents(p), Printf("'%-80s\\r\\n' A BX C"));
  // The record's lock stays after the update (multiple-lock mode).
  EXPECT_NE(CheckFileRecords(&f, 82), nullptr);
  EXPECT_EQ(proc.Ask("record-lock 82"), "-2");
  ASSERT_EQ(FhUnlock(&f), 0);
  EXPECT_EQ(proc.Ask("record-lock 82"), "0");
  // DELETE takes only a lock for itself: record 2 is free again after it.
  ASSERT_EQ(FhDeleteD(&f, 0, 2), 0);
  EXPECT_EQ(CheckFileRecords(&f, 164), nullptr);
  EXPECT_EQ(f.tempLockHeld, 0);
  EXPECT_EQ(proc.Ask("record-lock 164"), "0");
  proc.Stop();
  EXPECT_EQ(Contents(p), Printf("'%-80s\\r\\n' A BX") + Nuls(82));
}

// UPDATE stops at the old record's end by OVER: an OVER that an earlier
// verb left must not stop it before its first character.
TEST_F(TextWrite, UpdateAfterAnOverflowingVerb) {
  std::string p = Path("over.txt");
  fhtest::WriteFile(p, "HELLO\nWORLD\n");
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, false, 0, false), 0);
  ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
  ASSERT_EQ(Update(f, "HELLO THERE", 1), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  ASSERT_EQ(Update(f, "HI", 1), 0); // the same record again
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_EQ(ReadFile(p), "HI   \nWORLD\n");

  // A fixed record with the end-of-record bytes inside its length, after
  // a WRITE that was cut.
  std::string q = Path("inside.txt");
  Host().u.eorInsideLength = 1;
  FCB &g = Fcb();
  ASSERT_EQ(Open(g, q, kOpenLf, true, 5, true), 0);
  ASSERT_EQ(Write(g, 0, "ABCDE"), 0);
  ASSERT_EQ(Write(g, 1, "LONGER"), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  g.lastRecordPos = 0;
  ASSERT_EQ(Update(g, "XY", 1), 0);
  EXPECT_EQ(ReadFile(q), Printf("'XY   \\nLONGE\\n'"));
}

// A record written by number is the record UPDATE and DELETE work on
// next, also after an earlier write left its record without its end.
TEST_F(TextWrite, RecordWrittenByNumberIsTheCurrentRecord) {
  std::string p = Path("current.txt");
  fhtest::WriteFile(p, Printf("'%-8s\\n' A B C D"));
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, false, 8, true), 0);
  ASSERT_EQ(Writab(f, 0, "X", false), 0);
  ASSERT_EQ(Write(f, 2, "NEW"), 0);
  EXPECT_EQ(f.lastRecordPos, 18);
  ASSERT_EQ(Update(f, "UPD", 1), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' X B UPD D"));
  ASSERT_EQ(Writab(f, 1, "Y", false), 0);
  ASSERT_EQ(Writab(f, 3, "Z", false), 0);
  ASSERT_EQ(FhDeleteD(&f, 1, 0), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' X Y UPD") + Nuls(9));
}

// A record without characters written in sequence behind the record just
// read is a blank record in the next slot.
TEST_F(TextWrite, EmptyRecordInSequenceTakesTheNextSlot) {
  struct Case {
    uint32_t flags;
    const char *eor;
  } cases[] = {{kOpenCrLf, "\\r\\n"}, {kOpenLf, "\\n"}};
  for (const Case &c : cases) {
    std::string p = Path("empty.txt");
    std::string format = std::string("'%-5s") + c.eor + "'";
    fhtest::WriteFile(p, Printf(format + " A B C"));
    FCB &f = Fcb();
    ASSERT_EQ(Open(f, p, c.flags, false, 5, true), 0) << c.eor;
    ASSERT_EQ(Read(f, 0), 0) << c.eor;
    ASSERT_EQ(Write(f, FH_RN_NEXT, ""), 0) << c.eor;
    EXPECT_EQ(f.lastRecordPos, f.slotSize) << c.eor;
    ASSERT_EQ(Write(f, FH_RN_NEXT, "Z"), 0) << c.eor;
    ASSERT_EQ(FhCloseD(&f, 0), 0) << c.eor;
    EXPECT_EQ(ReadFile(p), Printf(format + " A '' Z")) << c.eor;
  }
}

// An exclusive file keeps a record that does not fill its slot in the
// buffer; one beyond the end of the file still gets the gap in front of
// it filled with blanks.
TEST_F(TextWrite, ExclusiveRecordBeyondTheEndGetsABlankGap) {
  struct Case {
    const char *name;
    bool fixed, inside, eor;
    std::string expected;
  } cases[] = {
      {"variable", false, false, true, "A\n" + Nuls(6) + Blanks(8) + "B\n" + Nuls(6)},
      {"fixed, no end of record", true, false, false,
       Printf("'A       \\n'") + Blanks(18) + Printf("'B       \\n'")},
      {"fixed, end of record inside", true, true, true,
       "A\n" + Nuls(7) + Blanks(18) + "B\n" + Nuls(7)},
  };
  for (const Case &c : cases) {
    std::string p = Path("gap.txt");
    Host().u.eorInsideLength = c.inside ? 1 : 0;
    FCB &f = Fcb();
    ASSERT_EQ(Open(f, p, kOpenLf | FH_OPEN_EXCLUSIVE, true, 8, c.fixed), 0) << c.name;
    ASSERT_EQ(Write(f, 0, "A"), 0) << c.name;
    ASSERT_EQ(Write(f, c.fixed ? 3 : 2, "B", c.eor), 0) << c.name;
    ASSERT_EQ(FhCloseD(&f, 0), 0) << c.name;
    EXPECT_EQ(ReadFile(p), c.expected) << c.name;
    unlink(p.c_str());
  }
}

// A fixed slot goes out whole.  Where the file held less than a slot (no
// record yet, or a last record cut short) the rest of it is a blank record
// with its end-of-record bytes, not the bytes of the slot read before.
TEST_F(TextWrite, ShortSlotsAreCompletedAsBlankRecords) {
  struct Case {
    const char *name;
    std::string before;
    std::function<FhErrorCode(FCB &)> verb;
    std::string after;
  } cases[] = {
      {"WRITAB beyond the end", Printf("'%-8s\\n' AAAAAAAA BBBBBBBB"),
       [](FCB &f) { return Writab(f, 3, "XY", false); },
       Printf("'%-8s\\n' AAAAAAAA BBBBBBBB") + Blanks(9) + Printf("'XY      \\n'")},
      {"WRITAB of a short last record", Printf("'AAAAAAAA\\nBBBBBBBB\\nCC'"),
       [](FCB &f) { return Writab(f, 2, "X", false); },
       Printf("'AAAAAAAA\\nBBBBBBBB\\nXC      \\n'")},
      {"UPDATE of a short last record", Printf("'AAAAAAAA\\nBBBBBBBB\\nCC'"),
       [](FCB &f) {
         FhErrorCode rc = Read(f, 2);
         return rc ? rc : Update(f, "X", 2, false);
       },
       Printf("'AAAAAAAA\\nBBBBBBBB\\nXC      \\n'")},
  };
  for (const Case &c : cases) {
    std::string p = Path("short.txt");
    fhtest::WriteFile(p, c.before);
    FCB &f = Fcb();
    ASSERT_EQ(Open(f, p, kOpenLf, false, 8, true), 0) << c.name;
    ASSERT_EQ(Read(f, 1), 0) << c.name; // the buffer holds another record
    EXPECT_EQ(c.verb(f), 0) << c.name;
    ASSERT_EQ(FhCloseD(&f, 0), 0) << c.name;
    EXPECT_EQ(ReadFile(p), c.after) << c.name;
  }
}

// DELETE of a record that another process appended after this FCB last
// looked at the end of the file.
TEST_F(TextWrite, DeleteOfARecordAnotherProcessAppended) {
  std::string p = Path("appended.txt");
  fhtest::WriteFile(p, Printf("'%-8s\\n' A B"));
  FCB &f = Fcb();
  ASSERT_EQ(Open(f, p, kOpenLf, false, 8, true), 0);
  fhtest::ChildProcess proc;
  ASSERT_TRUE(proc.Start(fhtest::OtherProgram(p, kOpenLf, 8, true)));
  ASSERT_EQ(proc.Ask("append C"), "0");
  proc.Stop();
  ASSERT_EQ(FhDeleteD(&f, 0, 2), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' A B") + Nuls(9));
  EXPECT_EQ(FhDeleteD(&f, 0, 3), FH_I68);
}

// ---- Random operations on a file of fixed records, against a model -------

// The bytes a file of fixed records holds after the write verbs, worked out
// from the record layout alone, and what a read of it delivers.
class FixedFileModel {
public:
  FixedFileModel(const std::string &eor, bool inside, uint16_t recordLength)
      : eor(eor), inside(inside), slot(recordLength + static_cast<int64_t>(eor.size())),
        chars(recordLength) {}

  int64_t Slots() const { return static_cast<int64_t>(bytes.size()) / slot; }

  // A record as WRITE leaves it: cut to the characters a slot holds, then
  // blank-padded in front of the end of record, or, with the end of record
  // inside the length, followed by NUL bytes.
  std::string Written(const std::string &text) const {
    std::string r = Cut(text, chars);
    if (!inside) r.resize(chars, ' ');
    r += eor;
    r.resize(slot, '\0');
    return r;
  }

  // A record as UPDATE mode 1 leaves it: blanks up to the end of record.
  // With the end of record inside the length the value stops where the
  // old record ended.
  std::string Updated(int64_t n, const std::string &text) const {
    std::string r = Cut(text, inside ? OldLength(n) : chars);
    r.resize(chars, ' ');
    return r + eor;
  }

  // Puts a slot's bytes at a position; a gap in front of it is blanks.
  void Put(int64_t at, const std::string &b) {
    if (static_cast<int64_t>(bytes.size()) < at) bytes.resize(at, ' ');
    if (bytes.size() < at + b.size()) bytes.resize(at + b.size(), '\0');
    bytes.replace(at, b.size(), b);
  }

  // WRITAB: the characters (and end of record) over the old slot.
  void Overlay(int64_t at, const std::string &b) { bytes.replace(at, b.size(), b); }

  bool Deleted(int64_t n) const {
    if (n >= Slots()) return true;
    return bytes.find_first_not_of('\0', n * slot) >= static_cast<size_t>((n + 1) * slot);
  }

  // The characters of slot n in front of its end-of-record bytes.
  size_t OldLength(int64_t n) const {
    size_t k = 0;
    while (k < chars && bytes.compare(n * slot + k, eor.size(), eor) != 0) k++;
    return k;
  }

  // A read from at: characters up to the end-of-record bytes or the end of
  // the file; NUL bytes are skipped, and those in front of the first
  // character move the start of the record.
  std::string Read(int64_t at, int64_t *end, int64_t *start) const {
    std::string r;
    int64_t i = at, n = static_cast<int64_t>(bytes.size());
    *start = at;
    while (i < n) {
      char c = bytes[i];
      if (c == '\0') {
        i++;
        if (r.empty()) *start = i;
        continue;
      }
      if (bytes.compare(i, eor.size(), eor) == 0) {
        i += eor.size();
        break;
      }
      r += c;
      i++;
    }
    *end = i;
    return r;
  }

  static std::string Cut(const std::string &text, size_t n) {
    return text.substr(0, std::min(text.size(), n));
  }

  std::string bytes;
  const std::string eor;
  const bool inside;
  const int64_t slot;
  const size_t chars;
};

std::string Visible(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) out += c == 0 ? "@" : c == '\r' ? "<cr>" : c == '\n' ? "<lf>" : std::string(1, c);
  return out;
}

// WRITE by number, in sequence and at the end, WRITAB with and without
// end of record, READ by number and in sequence, UPDATE, DELETE by number
// and of the current record, WEOF, REPOSIT and FLUSH in random order on an
// exclusive file, whose whole contents are compared with the model at each
// close.  Between closes, reads are compared with the model and FPOSIT
// with the position the model expects.
TEST_F(TextWrite, RandomOperationsOnAFixedFileMatchAModel) {
  const unsigned kSeed = 20240611;
  printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  struct Layout {
    uint32_t flags;
    const char *eor;
    bool inside;
  } layouts[] = {{kOpenCrLf, "\r\n", false}, {kOpenLf, "\n", false}, {kOpenCr, "\r", false},
                 {kOpenLfCr, "\n\r", false}, {kOpenCrLf, "\r\n", true}, {kOpenLf, "\n", true}};
  const uint16_t kLength = 5;
  const int kOps = 300;
  enum Op { kWriteN, kWriteNext, kWriteEof, kWritab, kReadN, kReadNext, kUpdate,
            kDelete, kWeof, kReposit, kFlush, kReopen, kOpCount };
  int index = 0;
  for (const Layout &l : layouts) {
    Host().u.eorInsideLength = l.inside ? 1 : 0;
    FixedFileModel m(l.eor, l.inside, kLength);
    const int64_t S = m.slot;
    std::string p = Path(("model" + std::to_string(index++) + ".txt").c_str());
    fhtest::WriteFile(p, "");
    FCB &f = Fcb();
    const uint32_t flags = l.flags | FH_OPEN_EXCLUSIVE;
    ASSERT_EQ(Open(f, p, flags, false, kLength, true), 0);
    ASSERT_EQ(f.slotSize, S);

    // What the model knows of the FCB: the character position (-1 when
    // not on a slot boundary), the record UPDATE rewrites and the current
    // record (-1 none), and whether a record was left without its end, so
    // that a write or read in sequence would go on with its columns.
    int64_t pos = 0, last = -1, current = -1;
    bool open = false;
    std::deque<std::string> trail;
    auto Trail = [&] {
      std::string t;
      for (const std::string &line : trail) t += line + "\n";
      return t + "model " + Visible(m.bytes) + "\n";
    };
    auto Reopen = [&] {
      ASSERT_EQ(FhCloseD(&f, 0), 0);
      ASSERT_EQ(ReadFile(p), m.bytes) << Trail() << "file  " << Visible(ReadFile(p));
      ASSERT_EQ(Open(f, p, flags, false, kLength, true), 0);
      pos = 0;
      last = current = -1;
      open = false;
    };

    for (int op = 0; op < kOps; op++) {
      Op kind = static_cast<Op>(rng() % kOpCount);
      int64_t n = rng() % (m.Slots() + 2);
      std::string text;
      for (size_t k = rng() % (m.chars + 3); k > 0; k--) text += "ABCXYZ 019"[rng() % 10];
      char line[160];
      snprintf(line, sizeof line, "%s op %d: %d n %lld text '%s' at pos %lld last %lld",
               l.eor[0] == '\r' ? "CR" : "LF", op, static_cast<int>(kind),
               static_cast<long long>(n), text.c_str(), static_cast<long long>(pos),
               static_cast<long long>(last));
      trail.push_back(line);
      if (trail.size() > 20) trail.pop_front();

      [&] {
        const int64_t size = static_cast<int64_t>(m.bytes.size());
        FhErrorCode rc = 0;
        int64_t end = 0, start = 0;
        switch (kind) {
        case kWriteN:
          ASSERT_EQ(Write(f, n, text), 0) << Trail();
          m.Put(n * S, m.Written(text));
          pos = l.inside ? -1 : (n + 1) * S;
          last = current = n;
          open = false;
          break;
        case kWriteNext: // a sequential write fills its slot only without the end inside
          if (l.inside || open || pos < 0) break;
          ASSERT_EQ(Write(f, FH_RN_NEXT, text), 0) << Trail();
          m.Put(pos, m.Written(text));
          last = current = pos / S;
          pos += S;
          break;
        case kWriteEof:
          if (l.inside || open) break;
          ASSERT_EQ(Write(f, FH_RN_EOF, text), 0) << Trail();
          last = current = m.Slots();
          m.Put(size, m.Written(text));
          pos = size + S;
          break;
        case kWritab: {
          bool eor = rng() % 2;
          if (n >= m.Slots() || (l.inside && !eor)) break;
          ASSERT_EQ(Writab(f, n, text, eor), 0) << Trail();
          if (!eor) {
            m.Overlay(n * S, m.Cut(text, m.chars));
            pos = -1;
            open = true;
          } else if (l.inside) {
            m.Overlay(n * S, m.Cut(text, m.chars) + l.eor);
            pos = -1;
            open = false;
          } else {
            m.Put(n * S, m.Written(text));
            pos = (n + 1) * S;
            open = false;
          }
          last = current = n;
          break;
        }
        case kReadN:
          if (n >= m.Slots()) break;
          rc = Read(f, n);
          if (m.Deleted(n)) {
            ASSERT_EQ(rc, FH_I44) << Trail();
            pos = last = current = -1;
            break;
          }
          ASSERT_EQ(rc, 0) << Trail();
          ASSERT_EQ(Host().readRecord, m.Read(n * S, &end, &start)) << Trail();
          pos = end % S ? -1 : end;
          last = current = n;
          open = false;
          break;
        case kReadNext:
          if (open || pos < 0 || pos >= size) break;
          ASSERT_EQ(Read(f, FH_RN_NEXT), 0) << Trail();
          ASSERT_EQ(Host().readRecord, m.Read(pos, &end, &start)) << Trail();
          last = current = start % S ? -1 : start / S;
          pos = end % S ? -1 : end;
          break;
        case kUpdate:
          if (last < 0) break;
          rc = Update(f, text, 1);
          open = false;
          if (m.Deleted(last)) {
            ASSERT_EQ(rc, FH_I53) << Trail();
            pos = -1;
            break;
          }
          ASSERT_EQ(rc, 0) << Trail();
          m.Put(last * S, m.Updated(last, text));
          pos = (last + 1) * S;
          current = last;
          break;
        case kDelete: {
          bool ofCurrent = current >= 0 && rng() % 2;
          int64_t target = ofCurrent ? current : n;
          rc = FhDeleteD(&f, ofCurrent ? 1 : 0, ofCurrent ? 0 : n);
          if (target >= m.Slots()) {
            ASSERT_EQ(rc, FH_I68) << Trail();
          } else {
            ASSERT_EQ(rc, 0) << Trail();
            m.Put(target * S, std::string(S, '\0'));
          }
          last = -1;
          break;
        }
        case kWeof:
          last = -1;
          if (pos >= 0 && pos <= size && rng() % 2) {
            ASSERT_EQ(FhWeofD(&f, FH_RN_NEXT), 0) << Trail();
            m.bytes.resize(pos);
          } else {
            ASSERT_EQ(FhWeofD(&f, n), 0) << Trail();
            if (n * S < size) m.bytes.resize(n * S);
            pos = n * S;
            // Beyond the end only the FCB's end of file moves: look at the
            // file as it stands before going on.
            if (n * S > size) Reopen();
          }
          break;
        case kReposit:
          if (n > m.Slots()) break;
          ASSERT_EQ(FhRepositD(&f, n, 2), 0) << Trail();
          pos = n * S;
          last = current = n;
          break;
        case kFlush:
          ASSERT_EQ(FhFlushD(&f), 0) << Trail();
          break;
        case kReopen:
          Reopen();
          break;
        case kOpCount:
          break;
        }
        if (pos >= 0) {
          int64_t at = -1;
          ASSERT_EQ(FhFpositD(&f, 0, 0, &at, nullptr), 0) << Trail();
          ASSERT_EQ(at, pos) << Trail();
        }
      }();
      if (HasFatalFailure()) return;
    }
    Reopen();
    if (HasFatalFailure()) return;
  }
}

} // namespace
