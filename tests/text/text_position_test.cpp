// text_position_test.cpp - WEOF, POSITEOF, FPOSIT, REPOSIT, SETBUF and
// FLUSH of text files, with fixtures built by printf and a second process
// that holds a record lock beyond a cut.
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::kOpenCrLf;
using fhtest::kOpenLf;
using fhtest::Printf;
using fhtest::ReadFile;
using fhtest::RunCommand;

// Five fixed 80-byte records with CR LF: slots of 82 bytes, 410 in all.
const char kFiveRecords[] = "'%-80s\\r\\n' R0 R1 R2 R3 R4";

class TextPosition : public fhtest::TextFileTest {
protected:
  FCB &OpenFive(uint32_t flags = kOpenCrLf, const char *name = "five.txt") {
    std::string p = Path(name);
    fhtest::WriteFile(p, Printf(kFiveRecords));
    return Open(p, flags, 80, true);
  }
};

TEST_F(TextPosition, WeofAtARecordCutsTheFileThere) {
  FCB &f = OpenFive();
  ASSERT_EQ(FhWeofD(&f, 2), 0);
  std::string p = Path("five.txt");
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' R0 R1"));
  EXPECT_EQ(f.cachedEof, 164);
  EXPECT_EQ(f.charPos, 164);
  EXPECT_EQ(f.bufferPos, 164);
  EXPECT_EQ(f.lastRecordPos, -1);
  EXPECT_EQ(Host().u.errorFcb, nullptr);
  // The stream stands at the new end: the next record goes there.
  ASSERT_EQ(Write(f, FH_RN_NEXT, "NEW"), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' R0 R1 NEW"));
}

TEST_F(TextPosition, WeofBeyondTheEndChangesOnlyTheCachedEnd) {
  FCB &f = OpenFive();
  ASSERT_EQ(FhWeofD(&f, 9), 0);
  EXPECT_EQ(f.cachedEof, 9 * 82);
  EXPECT_EQ(ReadFile(Path("five.txt")), Printf(kFiveRecords));
}

TEST_F(TextPosition, WeofAtTheCharacterStream) {
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, "A\nB\nC\n");
  FCB &f = Open(p, kOpenLf | FH_OPEN_EXCLUSIVE, 0, false);
  ASSERT_EQ(FhRepositD(&f, 2, 0), 0);
  for (int64_t rn : {-1, -2, -3, -4}) {
    ASSERT_EQ(FhWeofD(&f, rn), 0) << rn;
    EXPECT_EQ(ReadFile(p), "A\n") << rn;
  }
  ASSERT_EQ(Write(f, FH_RN_NEXT, "Z"), 0);
  ASSERT_EQ(FhCloseD(&f, 0), 0);
  EXPECT_EQ(ReadFile(p), "A\nZ\n");
}

// The tail lock keeps the cut from happening while another process holds
// a record beyond it; the cut follows as soon as the lock is gone.
TEST_F(TextPosition, WeofWaitsForARecordLockedBeyondTheCut) {
  std::string p = Path("five.txt");
  fhtest::WriteFile(p, Printf(kFiveRecords));
  fhtest::ChildProcess proc;
  ASSERT_TRUE(proc.Start(fhtest::OtherProgram(p, kOpenCrLf, 80, true)));
  ASSERT_EQ(proc.Ask("open"), "0");
  ASSERT_EQ(proc.Ask("record-lock 300"), "0");

  FCB &f = Open(p, kOpenCrLf, 80, true);
  ASSERT_TRUE(proc.Send("record-unlock 300 after 300"));
  int64_t start = fhtest::NowMs();
  ASSERT_EQ(FhWeofD(&f, 2), 0);
  EXPECT_GE(fhtest::NowMs() - start, 250);
  EXPECT_EQ(proc.Receive(), "0");
  EXPECT_EQ(RunCommand("cat '" + p + "'"), Printf("'%-80s\\r\\n' R0 R1"));
  // The tail lock went with the verb.
  EXPECT_EQ(proc.Ask("record-lock 200"), "0");
  EXPECT_EQ(proc.Ask("record-unlock 200"), "0");
  proc.Stop();
}

TEST_F(TextPosition, PositEofPutsTheStreamAtTheEnd) {
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, "ABC\nDEFG\n");
  FCB &f = Open(p, kOpenLf, 4, false); // 4-byte slots: the end lies in slot 2
  ASSERT_EQ(FhPositEofD(&f), 0);
  EXPECT_EQ(f.charPos, 9);
  EXPECT_EQ(f.cachedEof, 9);
  EXPECT_EQ(f.recordPos, 9);
  EXPECT_EQ(f.bufferPos, 8);
  EXPECT_EQ(f.bufferOffset, 1);
  EXPECT_EQ(f.validBytes, 1);
  EXPECT_EQ(f.bufferFlags & (kBufCurrent | kBufEof | kBufEor), kBufCurrent | kBufEof | kBufEor);
  EXPECT_EQ(f.optionFlags & kOptOperationLock, 0); // the share lock is released
  EXPECT_EQ(Host().u.errorFcb, nullptr);
  ASSERT_EQ(Write(f, FH_RN_NEXT, "XY"), 0);
  EXPECT_EQ(ReadFile(p), "ABC\nDEFG\nXY\n");

  // Fixed records: the end is a slot boundary.
  FCB &g = OpenFive(kOpenCrLf, "five2.txt");
  ASSERT_EQ(FhPositEofD(&g), 0);
  EXPECT_EQ(g.charPos, 410);
  EXPECT_EQ(g.bufferPos, 410);
  EXPECT_EQ(g.bufferOffset, 0);
}

TEST_F(TextPosition, RepositSetsThePositionAndTheFlags) {
  FCB &f = OpenFive();
  UArea &u = Host().u;
  struct Case {
    int64_t position;
    int mode;
    int64_t charPos;
    uint8_t over, beyond;
  } cases[] = {
      {100, 0, 100, 0, 0},
      {410, 0, 410, 1, 0},                       // the end of file
      {500, 0, 500, 0, 1},                       // beyond it
      {3, 2, 246, 0, 0},                         // record 3
      {5, 2, 410, 1, 0},                         // the record at the end
      {0x80000000LL, 0, 411, 0, 1},              // far: just past the end
      {0xFFFFFFFFLL, 0, 411, 0, 1},
      {0x100000000LL, 0, 0x100000000LL, 0, 1},   // 4 GiB is a real position
  };
  for (const Case &c : cases) {
    ASSERT_EQ(FhRepositD(&f, c.position, c.mode), 0) << c.position;
    EXPECT_EQ(f.charPos, c.charPos) << c.position;
    EXPECT_EQ(f.bufferPos, c.charPos - c.charPos % 82) << c.position;
    EXPECT_EQ(f.bufferOffset, c.charPos % 82) << c.position;
    EXPECT_EQ(u.overFlag, c.over) << c.position;
    EXPECT_EQ(u.beyondFlag, c.beyond) << c.position;
    EXPECT_EQ(f.optionFlags & kOptCharPosRef, 0) << c.position;
    if (c.charPos <= 410) {
      EXPECT_EQ(f.recordPos, c.charPos) << c.position;
      EXPECT_EQ(f.lastRecordPos, c.charPos) << c.position;
    }
    EXPECT_EQ(u.errorFcb, nullptr);
  }

  // The buffer holds the slot: a sequential write replaces record 1.
  ASSERT_EQ(FhRepositD(&f, 82, 0), 0);
  ASSERT_EQ(memcmp(f.recordBuffer, Printf("'%-80s\\r\\n' R1").data(), 82), 0);
  ASSERT_EQ(Write(f, FH_RN_NEXT, "ONE"), 0);
  EXPECT_EQ(ReadFile(Path("five.txt")), Printf("'%-80s\\r\\n' R0 ONE R2 R3 R4"));

  // Mode 2 counts bytes on a file of variable-length records.
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, "ABC\nDEF\n");
  FCB &v = Open(p, kOpenLf, 0, false);
  ASSERT_EQ(FhRepositD(&v, 5, 2), 0);
  EXPECT_EQ(v.charPos, 5);
}

// In record-lock mode the record that holds the position becomes the
// current record.
TEST_F(TextPosition, RepositInRecordLockModeFindsTheRecordStart) {
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, "ALPHA\nBRAVO\nCHARLIE\n");
  FCB &f = Open(p, kOpenLf, 0, false);
  f.lockFlags |= kLockRecordMode;
  ASSERT_EQ(FhRepositD(&f, 15, 0), 0); // inside "CHARLIE"
  EXPECT_EQ(f.charPos, 15);
  EXPECT_EQ(f.recordPos, 12);
  EXPECT_EQ(f.lastRecordPos, 12);
  ASSERT_EQ(FhRepositD(&f, 3, 0), 0);
  EXPECT_EQ(f.recordPos, 0);
}

TEST_F(TextPosition, FpositReportsBytesRecordsAndOffsets) {
  FCB &f = OpenFive();
  int64_t pos = -1, off = -1;
  // After reading record 1 the stream stands behind it (byte 164) and the
  // record starts at 82.
  f.recordNumber = 1;
  ASSERT_EQ(FhTextRead(&f, nullptr, 0), 0);
  ASSERT_EQ(FhFpositD(&f, 0, 0, &pos, nullptr), 0);
  EXPECT_EQ(pos, 164);
  ASSERT_EQ(FhFpositD(&f, 0, 1, &pos, nullptr), 0);
  EXPECT_EQ(pos, 82);
  ASSERT_EQ(FhFpositD(&f, 0, 2, &pos, nullptr), 0);
  EXPECT_EQ(pos, 1);
  ASSERT_EQ(FhFpositD(&f, 0, 2, &pos, &off), 0);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(off, 1);
  EXPECT_EQ(Host().u.errorFcb, nullptr);

  ASSERT_EQ(FhRepositD(&f, 205, 0), 0);
  ASSERT_EQ(FhFpositD(&f, 0, 0, &pos, &off), 0);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(off, 42);

  // Variable-length records have no record numbers: mode 2 gives bytes.
  std::string p = Path("var.txt");
  fhtest::WriteFile(p, "ABC\nDEF\n");
  FCB &v = Open(p, kOpenLf, 0, false);
  ASSERT_EQ(FhRepositD(&v, 6, 0), 0);
  ASSERT_EQ(FhFpositD(&v, 0, 2, &pos, nullptr), 0);
  EXPECT_EQ(pos, 6);
}

TEST_F(TextPosition, SetbufHandsTheFcbTheCallersBuffer) {
  FCB &f = OpenFive();
  uint8_t buf[82];
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(FhSetbufD(&f, 82, buf), 0);
  EXPECT_EQ(f.slotSize, 82);
  EXPECT_EQ(f.recordLength, 82); // a text file's record is the whole slot
  EXPECT_EQ(f.recordBuffer, buf);
  EXPECT_EQ(Host().u.errorFcb, nullptr);
  // The next slot read lands in it.
  ASSERT_EQ(FhRepositD(&f, 164, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 82), Printf("'%-80s\\r\\n' R2"));

  // Data files of the indexes keep the end-of-record bytes out of the
  // record length.
  FCB &g = OpenFive(kOpenCrLf, "five2.txt");
  uint8_t buf2[82];
  g.stateFlags |= FH_KIND_ISAM;
  ASSERT_EQ(FhSetbufD(&g, 82, buf2), 0);
  EXPECT_EQ(g.recordLength, 80);
  g.stateFlags &= static_cast<uint8_t>(~FH_KIND_MASK);

  // No buffer, or no room in it, is refused.
  EXPECT_EQ(FhSetbufD(&f, 82, nullptr), FH_I80);
  EXPECT_EQ(FhSetbufD(&f, 0, buf), FH_I80);
  EXPECT_EQ(Host().u.errorFcb, &f);
  EXPECT_EQ(f.recordBuffer, buf);
  // The buffers are the test's: close while they live.
  EXPECT_EQ(FhCloseD(&g, 0), 0);
  EXPECT_EQ(FhCloseD(&f, 0), 0);
}

TEST_F(TextPosition, FlushWritesTheBufferOfAnExclusiveFile) {
  std::string p = Path("excl.txt");
  fhtest::WriteFile(p, "");
  FCB &f = Open(p, kOpenLf | FH_OPEN_EXCLUSIVE, 0, false);
  ASSERT_EQ(Write(f, FH_RN_NEXT, "ONE"), 0);
  EXPECT_EQ(ReadFile(p), ""); // still in the buffer
  ASSERT_EQ(FhFlushD(&f), 0);
  EXPECT_EQ(ReadFile(p), "ONE\n");
  EXPECT_EQ(Host().u.errorFcb, nullptr);

  // A shared file's buffer is not FLUSH's to write.
  std::string q = Path("shared.txt");
  fhtest::WriteFile(q, "ABC\n");
  FCB &s = Open(q, kOpenLf, 0, false);
  ASSERT_EQ(FhRepositD(&s, 0, 0), 0);
  ASSERT_EQ(FhFlushChar(&s, 'X'), 0); // a change not written yet
  ASSERT_EQ(FhFlushD(&s), 0);
  EXPECT_EQ(ReadFile(q), "ABC\n");
}

// A slot that SETBUF gives a file of fixed records still ends with its
// end-of-record bytes: a long record is cut before them.
TEST_F(TextPosition, SetbufSlotKeepsItsEndOfRecord) {
  std::string p = Path("setbuf.txt");
  fhtest::WriteFile(p, Printf("'%-8s\\n' A B C"));
  FCB &f = Open(p, kOpenLf, 8, true);
  static uint8_t buf[9]; // outlives the FCB, which the fixture may close
  ASSERT_EQ(FhSetbufD(&f, 9, buf), 0);
  ASSERT_EQ(f.recordLength, 9);
  Host().u.overFlag = 0;
  ASSERT_EQ(Write(f, 1, "ZZZZZZZZZZZZ"), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  ASSERT_EQ(Write(f, 2, "Y"), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-8s\\n' A ZZZZZZZZ Y"));
  EXPECT_EQ(FhCloseD(&f, 0), 0);
}

// A cut beyond the real end of the file leaves the file as it is, also
// when the FCB's end of file lies further on: after a cut beyond the end,
// or after another process cut the file shorter.
TEST_F(TextPosition, WeofNeverLengthensTheFile) {
  FCB &f = OpenFive(kOpenCrLf | FH_OPEN_EXCLUSIVE);
  ASSERT_EQ(FhWeofD(&f, 9), 0);
  ASSERT_EQ(FhWeofD(&f, 7), 0);
  EXPECT_EQ(f.cachedEof, 7 * 82);
  ASSERT_EQ(FhCloseD(&f, 0), 0);
  EXPECT_EQ(ReadFile(Path("five.txt")), Printf(kFiveRecords));

  std::string p = Path("shared.txt");
  fhtest::WriteFile(p, Printf(kFiveRecords));
  FCB &g = Open(p, kOpenCrLf, 80, true);
  fhtest::ChildProcess proc;
  ASSERT_TRUE(proc.Start(fhtest::OtherProgram(p, kOpenCrLf, 80, true)));
  ASSERT_EQ(proc.Ask("cut 2"), "0");
  proc.Stop();
  ASSERT_EQ(FhWeofD(&g, 4), 0);
  EXPECT_EQ(RunCommand("cat '" + p + "'"), Printf("'%-80s\\r\\n' R0 R1"));
  ASSERT_EQ(FhWeofD(&g, 1), 0);
  EXPECT_EQ(RunCommand("cat '" + p + "'"), Printf("'%-80s\\r\\n' R0"));
}

// After WEOF the next record starts at the new end: it is the record that
// UPDATE and DELETE of the current record work on, not the record the FCB
// stood on before.
TEST_F(TextPosition, RecordWrittenAfterWeofIsTheCurrentRecord) {
  FCB &f = OpenFive();
  ASSERT_EQ(FhRepositD(&f, 1, 2), 0);
  ASSERT_EQ(FhWeofD(&f, 3), 0);
  ASSERT_EQ(Write(f, FH_RN_NEXT, "NEW"), 0);
  EXPECT_EQ(f.lastRecordPos, 246);
  ASSERT_EQ(Update(f, "UPD", 1), 0);
  std::string p = Path("five.txt");
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' R0 R1 R2 UPD"));
  ASSERT_EQ(FhDeleteD(&f, 1, 0), 0);
  EXPECT_EQ(ReadFile(p), Printf("'%-80s\\r\\n' R0 R1 R2") + std::string(82, '\0'));
}

} // namespace
