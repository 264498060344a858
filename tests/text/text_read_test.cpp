// READ of text files and the character stream, checked against files
// written byte by byte and against a list of the records they hold: in
// sequence, backwards across slots, by record number, and with the NUL and
// TAB rules of the host's settings.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::kOpenCr;
using fhtest::kOpenCrLf;
using fhtest::kOpenLf;
using fhtest::kOpenLfCr;
using fhtest::Num;

std::string Join(const std::vector<std::string> &records, const std::string &eor) {
  std::string out;
  for (const std::string &r : records) out += r + eor;
  return out;
}

// Fixed-length records: each padded with blanks to length, then the eor.
std::string Fixed(const std::vector<std::string> &records, size_t length, const std::string &eor) {
  std::string out;
  for (const std::string &r : records) out += r + std::string(length - r.size(), ' ') + eor;
  return out;
}

class TextReadTest : public fhtest::OneTextFileTest {
protected:
  void Open(uint32_t flags, uint16_t recordLength = 0, bool fixed = false) {
    TxtFree(&fcb_);
    ASSERT_EQ(TextFileTest::Open(fcb_, path_, flags, 0, recordLength, fixed), 0);
  }

  // One READ; the record lands in readRecord.
  FhErrorCode Read(int64_t recordNumber) { return TextFileTest::Read(fcb_, recordNumber); }

  std::string Record() const { return fhtest::Host().readRecord; }
  bool Over() const { return fhtest::Host().u.overFlag != 0; }
};

// ---- characters: NUL, TAB, deleted records ----------------------------------

TEST_F(TextReadTest, NulAndTabFollowTheHostsModeAndDeletedRecordsFail) {
  fhtest::TestHost &h = fhtest::Host();
  const std::string blanks7(7, ' ');
  struct Case {
    const char *name;
    std::string file;
    uint8_t nulTabMode;
    FhErrorCode status;
    std::string record;
    bool less, beyond;
    int64_t recordPos;
  } cases[] = {
      {"TAB expanded", std::string("A\tB\n"), 255, 0, "A" + blanks7 + "B", true, false, 0},
      {"TAB expanded with mode 0", std::string("A\tB\n"), 0, 0, "A" + blanks7 + "B", true, false, 0},
      {"TAB kept with mode 9", std::string("A\tB\n"), 9, 0, "A\tB", false, false, 0},
      {"TAB at a stop", std::string("ABCDEFG\tH\n"), 255, 0, "ABCDEFG H", true, false, 0},
      {"NUL delivered with mode 0", std::string("A\0B\n", 4), 0, 0, std::string("A\0B", 3),
       false, false, 0},
      {"NUL skipped with mode 9", std::string("A\0B\n", 4), 9, 0, "AB", false, true, 0},
      {"NUL skipped with mode 255", std::string("A\0B\n", 4), 255, 0, "AB", false, true, 0},
      {"leading NULs move the record", std::string("\0\0AB\n", 5), 255, 0, "AB", false, true, 2},
      {"leading NULs kept with mode 0", std::string("\0\0AB\n", 5), 0, 0, std::string("\0\0AB", 4),
       false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::WriteFile(path_, c.file);
    Open(kOpenLf);
    h.u.nulTabMode = c.nulTabMode;
    ASSERT_EQ(Read(FH_RN_NEXT), c.status);
    EXPECT_EQ(Record(), c.record);
    EXPECT_EQ(h.u.lessFlag != 0, c.less);
    EXPECT_EQ(h.u.beyondFlag != 0, c.beyond);
    EXPECT_EQ(fcb_.lastRecordPos, c.recordPos);
    EXPECT_FALSE(Over());
  }

  // A deleted record (a slot of NUL bytes) read by number fails whatever
  // the mode: the record is gone, not empty.
  for (uint8_t mode : {uint8_t{0}, uint8_t{9}, uint8_t{255}}) {
    SCOPED_TRACE("deleted record, mode " + Num(mode));
    fhtest::WriteFile(path_, Fixed({"ONE"}, 8, "\r\n") + std::string(10, '\0') +
                                 Fixed({"THREE"}, 8, "\r\n"));
    Open(kOpenCrLf, 8, true);
    h.u.nulTabMode = mode;
    EXPECT_EQ(Read(1), FH_I44);
    EXPECT_EQ(fcb_.lastRecordPos, -1);
    EXPECT_EQ(fcb_.recordState & kRecDeleted, 0) << "the mark lasts only for the read";
    // The next record in sequence starts where it starts, not one byte
    // early for the NUL the failed read took (with mode 0 the NUL bytes of
    // the slot are all data).
    ASSERT_EQ(Read(FH_RN_NEXT), 0);
    EXPECT_EQ(Record(), (mode == 0 ? std::string(10, '\0') : "") + "THREE   ");
    EXPECT_EQ(fcb_.lastRecordPos, mode == 0 ? 10 : 20);
    ASSERT_EQ(Read(2), 0);
    EXPECT_EQ(Record(), "THREE   ");
  }
}

TEST_F(TextReadTest, UpperCaseDeliveryAndRawCharacters) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "abc\tz\r\n");
  Open(kOpenCrLf);
  fcb_.optionFlags |= 0x08;
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "ABC     Z");

  // Raw: every byte as it stands, end-of-record bytes included, up to
  // the end of the file.
  fhtest::WriteFile(path_, "abc\tz\r\nnext\r\n");
  Open(kOpenCrLf);
  h.u.listFlags = 0x10;
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "abc\tz\r\nnext\r\n");
}

TEST_F(TextReadTest, TabExpansionMatchesExpand) {
  fhtest::TestHost &h = fhtest::Host();
  const std::string lines[] = {
      "A\tBC\tDEFGHIJ\tK\t\tL",
      "\t\tstart",
      "12345678\t9",
      "x\t",
  };
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    fhtest::WriteFile(path_, line + "\n");
    std::string expanded = fhtest::RunCommand("expand -t8 '" + path_ + "'");
    ASSERT_FALSE(expanded.empty());
    expanded.pop_back();
    Open(kOpenLf);
    h.u.nulTabMode = 255;
    ASSERT_EQ(Read(FH_RN_NEXT), 0);
    // expand keeps the trailing blanks of a last TAB as well.
    EXPECT_EQ(Record(), expanded);
  }
}

// ---- sequence and backwards ---------------------------------------------------

struct Layout {
  const char *name;
  uint32_t flags; // end-of-record request
  std::string eor;
  uint16_t slot;  // variable-length records: the slot is the record length
};

// Reads forward to OVER and back to OVER, comparing with the records the
// file was written from.
TEST_F(TextReadTest, ForwardAndBackwardReadsGiveTheRecordsAcrossSlots) {
  const std::vector<std::string> records = {"AB", "", "CDEFGHIJK", "L", "MNOPQRSTUVWXYZ", "0"};
  const Layout layouts[] = {
      {"CR LF, slot 8 (CR LF split at 15|16)", kOpenCrLf, "\r\n", 8},
      {"CR LF, slot 5", kOpenCrLf, "\r\n", 5},
      {"CR LF, slot 256", kOpenCrLf, "\r\n", 256},
      {"LF CR, slot 8", kOpenLfCr, "\n\r", 8},
      {"LF, slot 8", kOpenLf, "\n", 8},
      {"CR, slot 3", kOpenCr, "\r", 3},
      {"LF, slot 1", kOpenLf, "\n", 1},
  };
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    fhtest::WriteFile(path_, Join(records, l.eor));
    Open(l.flags, l.slot);
    std::vector<int64_t> starts;
    int64_t at = 0;
    for (const std::string &r : records) {
      starts.push_back(at);
      at += static_cast<int64_t>(r.size() + l.eor.size());
    }
    for (size_t i = 0; i < records.size(); i++) {
      ASSERT_EQ(Read(FH_RN_NEXT), 0);
      EXPECT_EQ(Record(), records[i]) << "forward " << i;
      EXPECT_EQ(fcb_.lastRecordPos, starts[i]);
      EXPECT_FALSE(Over());
    }
    ASSERT_EQ(Read(FH_RN_NEXT), 0);
    EXPECT_TRUE(Over());
    EXPECT_EQ(Record(), "");
    EXPECT_EQ(fcb_.recordPos, at);
    for (size_t i = records.size(); i-- > 0;) {
      ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
      EXPECT_EQ(Record(), records[i]) << "backward " << i;
      EXPECT_EQ(fcb_.lastRecordPos, starts[i]);
      EXPECT_FALSE(Over());
    }
    ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
    EXPECT_TRUE(Over());
    EXPECT_EQ(Record(), "");
    // And forward again from the start.
    ASSERT_EQ(Read(FH_RN_NEXT), 0);
    EXPECT_EQ(Record(), records[0]);
  }
}

TEST_F(TextReadTest, BackwardsTurnsAroundInTheMiddle) {
  const std::vector<std::string> records = {"one", "two", "three", "four"};
  fhtest::WriteFile(path_, Join(records, "\r\n"));
  Open(kOpenCrLf, 4);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "three");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "two");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "three");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "four");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "three");
}

TEST_F(TextReadTest, LastRecordWithoutEndOfRecordBytes) {
  fhtest::WriteFile(path_, "AAA\nBBB");
  Open(kOpenLf, 3);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "AAA");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "BBB");
  EXPECT_FALSE(Over());
  EXPECT_EQ(fcb_.lastRecordPos, 4);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_TRUE(Over());
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "BBB");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "AAA");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_TRUE(Over());

  // Straight after the last record the one before it comes back.
  Open(kOpenLf, 3);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "BBB");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "AAA");
}

TEST_F(TextReadTest, ReadAtEndOfFilePositionsFirstAndSetsOver) {
  fhtest::WriteFile(path_, "first\nsecond\nthird\n");
  Open(kOpenLf);
  ASSERT_EQ(Read(FH_RN_EOF), 0);
  EXPECT_TRUE(Over());
  EXPECT_EQ(Record(), "");
  EXPECT_EQ(fcb_.charPos, 19);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_TRUE(Over());
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "third");
  EXPECT_FALSE(Over());

  // An empty file is at its end at once, either way.
  fhtest::WriteFile(path_, "");
  Open(kOpenLf);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_TRUE(Over());
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_TRUE(Over());
  ASSERT_EQ(Read(FH_RN_EOF), 0);
  EXPECT_TRUE(Over());
}

TEST_F(TextReadTest, DeletedRecordsAreSteppedOverBothWays) {
  fhtest::TestHost &h = fhtest::Host();
  // Slot 10: "R0" padded, a deleted slot, "R2" padded, another deleted
  // slot at the end.
  std::string file = Fixed({"R0"}, 8, "\r\n") + std::string(10, '\0') + Fixed({"R2"}, 8, "\r\n") +
                     std::string(10, '\0');
  fhtest::WriteFile(path_, file);
  Open(kOpenCrLf, 8, true);
  h.u.nulTabMode = 255;
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "R0      ");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "R2      ");
  EXPECT_TRUE(h.u.beyondFlag);
  EXPECT_EQ(fcb_.lastRecordPos, 20) << "the record starts behind the NUL bytes";
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_TRUE(Over());
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "R2      ");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "R0      ");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_TRUE(Over());
}

// The slot in the buffer after a read by number or a write says nothing
// about how many of its bytes are file data: a backward read that starts
// there still finds the records of that slot.
TEST_F(TextReadTest, BackwardsAfterAReadByNumberOrAWriteInTheSameSlot) {
  fhtest::WriteFile(path_, "A\nB\nC\n");
  Open(kOpenLf);
  ASSERT_EQ(Read(0), 0);
  EXPECT_EQ(Record(), "A");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "B");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "A");
  EXPECT_EQ(fcb_.lastRecordPos, 0);

  // An exclusive file keeps the record just written in its buffer; the
  // record before it is the one before the record written.
  Open(FH_OPEN_EXCLUSIVE | kOpenLf);
  ASSERT_EQ(Write(fcb_, FH_RN_EOF, "D"), 0);
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "C");
  EXPECT_EQ(fcb_.lastRecordPos, 4);
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record(), "B");
  EXPECT_EQ(fhtest::ReadFile(path_), "A\nB\nC\nD\n");
}

// NUL bytes inside a record are skipped, not taken for the end of one:
// reading backwards gives the records that reading forward gave.
TEST_F(TextReadTest, NulBytesInsideARecordDoNotSplitItBackwards) {
  fhtest::TestHost &h = fhtest::Host();
  const struct {
    std::string file;
    std::vector<std::string> records;
    std::vector<int64_t> starts;
  } cases[] = {
      {std::string("X\nA\0B\n", 6), {"X", "AB"}, {0, 2}},
      {std::string("AB\0\0CD\n", 7), {"ABCD"}, {0}},
      {std::string("A\n\0\0B\0\0C\nD", 10), {"A", "BC", "D"}, {0, 4, 9}},
      {std::string("\0\0\nA\0\n", 6), {"", "A"}, {2, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    for (uint16_t slot : {uint16_t{2}, uint16_t{3}, uint16_t{256}}) {
      SCOPED_TRACE("slot " + Num(slot));
      fhtest::WriteFile(path_, c.file);
      Open(kOpenLf, slot);
      h.u.nulTabMode = 255;
      for (size_t i = 0; i < c.records.size(); i++) {
        ASSERT_EQ(Read(FH_RN_NEXT), 0);
        EXPECT_EQ(Record(), c.records[i]) << "forward " << i;
        EXPECT_EQ(fcb_.lastRecordPos, c.starts[i]);
      }
      ASSERT_EQ(Read(FH_RN_NEXT), 0);
      ASSERT_TRUE(Over());
      for (size_t i = c.records.size(); i-- > 0;) {
        ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
        EXPECT_EQ(Record(), c.records[i]) << "backward " << i;
        EXPECT_EQ(fcb_.lastRecordPos, c.starts[i]);
        EXPECT_FALSE(Over());
      }
      ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
      EXPECT_TRUE(Over());
    }
  }
}

// The first byte of a two-byte end-of-record type at the very end of the
// file is data, whether or not the file also ends a slot there.
TEST_F(TextReadTest, FirstEndOfRecordByteAtTheEndOfTheFileIsDataAtEverySlotSize) {
  const struct {
    uint32_t flags;
    std::string file, last;
  } cases[] = {
      {kOpenCrLf, "AB\r\nC\r", "C\r"},
      {kOpenLfCr, "AB\n\rC\n", "C\n"},
      {kOpenCrLf, "AB\r\n\r", "\r"},
  };
  for (const auto &c : cases) {
    for (uint16_t slot : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{6}, uint16_t{7}, uint16_t{256}}) {
      SCOPED_TRACE(::testing::PrintToString(c.file) + ", slot " + Num(slot));
      fhtest::WriteFile(path_, c.file);
      Open(c.flags, slot);
      ASSERT_EQ(Read(FH_RN_NEXT), 0);
      EXPECT_EQ(Record(), "AB");
      ASSERT_EQ(Read(FH_RN_NEXT), 0);
      EXPECT_EQ(Record(), c.last);
      EXPECT_FALSE(Over());
      ASSERT_EQ(Read(FH_RN_NEXT), 0);
      EXPECT_TRUE(Over());
    }
  }
}

// ---- random files against a model --------------------------------------------

// A small deterministic generator, the same on every platform.
struct Rng {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// What a sequential READ gives for a variable-length file, worked out from
// its bytes alone: records end at the end-of-record bytes (the first of
// a pair that is not followed by the second is data).  With nulTabMode
// 255 and 9 NUL bytes are skipped and move the start of a record while
// nothing else came before; with 0 they are data.  A TAB becomes blanks up
// to the next multiple of 8 unless nulTabMode is 9.  A last record without
// end-of-record bytes counts when anything but skipped NUL bytes is in it.
struct ModelRecord {
  std::string text;
  int64_t start;
};

std::vector<ModelRecord> ModelRead(const std::string &file, const std::string &eor, uint8_t nulTabMode) {
  std::vector<ModelRecord> out;
  size_t i = 0;
  const size_t n = file.size();
  while (i < n) {
    ModelRecord r{"", static_cast<int64_t>(i)};
    bool started = false, ended = false;
    size_t column = 0;
    while (i < n) {
      char b = file[i];
      if (b == eor[0] && (eor.size() == 1 || (i + 1 < n && file[i + 1] == eor[1]))) {
        i += eor.size();
        ended = true;
        break;
      }
      i++;
      if (b == '\0' && nulTabMode != 0) {
        if (!started) r.start = static_cast<int64_t>(i);
        continue;
      }
      started = true;
      if (b == '\t' && nulTabMode != 9) {
        do {
          r.text += ' ';
          column++;
        } while (column % 8 != 0);
      } else {
        r.text += b;
        column++;
      }
    }
    if (ended || started) out.push_back(r);
  }
  return out;
}

TEST_F(TextReadTest, RandomVariableFilesReadLikeTheModel) {
  fhtest::TestHost &h = fhtest::Host();
  const uint64_t seed = 20240611;
  printf("seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng{seed};
  const Layout layouts[] = {
      {"LF", kOpenLf, "\n", 0}, {"CR LF", kOpenCrLf, "\r\n", 0}, {"CR", kOpenCr, "\r", 0}, {"LF CR", kOpenLfCr, "\n\r", 0}};
  const uint8_t modes[] = {255, 9, 0};
  // Mostly letters, with runs of the bytes that matter.
  const char alphabet[] = {'A', 'b', 'C', ' ', '\t', '\0', '\n', '\r'};
  for (int round = 0; round < 200; round++) {
    const Layout &l = layouts[rng.Below(4)];
    uint8_t mode = modes[rng.Below(3)];
    std::string file;
    size_t size = rng.Below(300);
    while (file.size() < size) {
      char c = alphabet[rng.Below(sizeof alphabet)];
      file.append(1 + rng.Below(rng.Below(4) == 0 ? 12 : 2), c);
    }
    const uint16_t slots[] = {1, 2, 3, 7, 8, 64, 256};
    uint16_t slot = slots[rng.Below(7)];
    SCOPED_TRACE("round " + Num(round) + ", " + l.name + ", nulTabMode " + Num(mode) + ", slot " +
                 Num(slot) + ", file " + ::testing::PrintToString(file));
    std::vector<ModelRecord> model = ModelRead(file, l.eor, mode);

    fhtest::WriteFile(path_, file);
    Open(l.flags, slot);
    h.u.nulTabMode = mode;
    for (size_t i = 0; i < model.size(); i++) {
      ASSERT_EQ(Read(FH_RN_NEXT), 0) << "forward " << i;
      ASSERT_FALSE(Over()) << "forward " << i;
      ASSERT_EQ(Record(), model[i].text) << "forward " << i;
      ASSERT_EQ(fcb_.lastRecordPos, model[i].start) << "forward " << i;
    }
    ASSERT_EQ(Read(FH_RN_NEXT), 0);
    ASSERT_TRUE(Over()) << "after " << model.size() << " records";
    ASSERT_EQ(fcb_.recordPos, static_cast<int64_t>(file.size()));
    // The backward scan steps over NUL bytes whatever the mode, so with
    // mode 0 a record's leading NUL bytes are not seen backwards.
    if (mode == 0) continue;
    for (size_t i = model.size(); i-- > 0;) {
      ASSERT_EQ(Read(FH_RN_PREVIOUS), 0) << "backward " << i;
      ASSERT_FALSE(Over()) << "backward " << i;
      ASSERT_EQ(Record(), model[i].text) << "backward " << i;
      ASSERT_EQ(fcb_.lastRecordPos, model[i].start) << "backward " << i;
    }
    ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
    ASSERT_TRUE(Over());
    // A random walk: after record i the next one is i + 1 and the previous
    // one i - 1; OVER leaves the walk just beyond either end.
    int64_t at = -1;
    const int64_t count = static_cast<int64_t>(model.size());
    for (int step = 0; step < 24; step++) {
      bool forward = rng.Below(2) != 0;
      int64_t want = forward ? (at >= count ? count : at + 1) : (at < 0 ? -1 : at - 1);
      SCOPED_TRACE("step " + Num(step) + (forward ? " forward" : " backward") + " from " + Num(at));
      ASSERT_EQ(Read(forward ? FH_RN_NEXT : FH_RN_PREVIOUS), 0);
      if (want < 0 || want >= count) {
        ASSERT_TRUE(Over());
      } else {
        ASSERT_FALSE(Over());
        ASSERT_EQ(Record(), model[want].text);
        ASSERT_EQ(fcb_.lastRecordPos, model[want].start);
      }
      at = want;
    }
  }
}

// Fixed-length records, some of them deleted, read by number, in sequence
// and backwards in random order: a deleted record read by number fails
// with I44 and leaves the walk on its slot; the reads in sequence and
// backwards step over deleted records; a number beyond the end is OVER and
// leaves the walk at the end.
TEST_F(TextReadTest, RandomFixedFilesWithDeletedRecordsWalkLikeTheModel) {
  fhtest::TestHost &h = fhtest::Host();
  const uint64_t seed = 5150;
  printf("seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng{seed};
  const Layout layouts[] = {
      {"LF", kOpenLf, "\n", 0}, {"CR LF", kOpenCrLf, "\r\n", 0}, {"CR", kOpenCr, "\r", 0}, {"LF CR", kOpenLfCr, "\n\r", 0}};
  for (int round = 0; round < 60; round++) {
    const Layout &l = layouts[rng.Below(4)];
    uint16_t length = static_cast<uint16_t>(1 + rng.Below(rng.Below(2) ? 4 : 40));
    int64_t count = rng.Below(9);
    std::vector<std::string> records;
    std::vector<bool> live;
    std::string file;
    for (int64_t i = 0; i < count; i++) {
      bool alive = rng.Below(3) != 0;
      std::string r;
      for (uint16_t k = 0; k < length; k++) r += "AbC "[rng.Below(4)];
      records.push_back(r);
      live.push_back(alive);
      file += alive ? r + l.eor : std::string(length + l.eor.size(), '\0');
    }
    SCOPED_TRACE("round " + Num(round) + ", " + l.name + ", length " + Num(length) + ", file " +
                 ::testing::PrintToString(file));
    fhtest::WriteFile(path_, file);
    Open(l.flags, length, true);
    const int64_t slot = fcb_.slotSize;
    ASSERT_EQ(slot, length + static_cast<int64_t>(l.eor.size()));
    h.u.nulTabMode = 255;
    int64_t at = -1; // the walk's record; -1 before the first, count at the end
    for (int step = 0; step < 30; step++) {
      uint32_t what = rng.Below(3);
      if (what == 2) {
        int64_t rn = rng.Below(static_cast<uint32_t>(count + 3));
        SCOPED_TRACE("step " + Num(step) + ": number " + Num(rn) + " from " + Num(at));
        FhErrorCode st = Read(rn);
        if (rn >= count) {
          ASSERT_EQ(st, 0);
          ASSERT_TRUE(Over());
          at = count;
        } else if (!live[rn]) {
          ASSERT_EQ(st, FH_I44);
          at = rn;
        } else {
          ASSERT_EQ(st, 0);
          ASSERT_FALSE(Over());
          ASSERT_EQ(Record(), records[rn]);
          ASSERT_EQ(fcb_.lastRecordPos, rn * slot);
          at = rn;
        }
        continue;
      }
      bool forward = what == 0;
      int64_t want = at;
      do {
        want += forward ? 1 : -1;
      } while (want >= 0 && want < count && !live[want]);
      if (want < 0) want = -1;
      if (want > count) want = count;
      SCOPED_TRACE("step " + Num(step) + (forward ? ": forward" : ": backward") + " from " + Num(at));
      ASSERT_EQ(Read(forward ? FH_RN_NEXT : FH_RN_PREVIOUS), 0);
      if (want < 0 || want >= count) {
        ASSERT_TRUE(Over());
      } else {
        ASSERT_FALSE(Over());
        ASSERT_EQ(Record(), records[want]);
        ASSERT_EQ(fcb_.lastRecordPos, want * slot);
      }
      at = want;
    }
  }
}

// Odd files and odd requests: any bytes, fixed or variable records, every
// end-of-record type and NUL/TAB mode, raw reads, record numbers far out
// and a slot larger than the buffer.  Every read answers 0, I44, I47 or
// I80 and leaves the stream inside the buffer.
TEST_F(TextReadTest, RandomBytesAndRecordNumbersNeverLeaveTheBuffer) {
  fhtest::TestHost &h = fhtest::Host();
  const uint64_t seed = 77031;
  printf("seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng{seed};
  const uint32_t eorFlags[] = {kOpenCr, kOpenCrLf, kOpenLf, kOpenLfCr};
  const uint8_t modes[] = {0, 9, 255};
  const int64_t numbers[] = {FH_RN_NEXT, -2, FH_RN_EOF, FH_RN_PREVIOUS, 0, 1, 2, 3, 7, 40,
                             -5, INT64_MIN, INT64_MAX, INT64_MAX / 3, 1LL << 40};
  for (int round = 0; round < 150; round++) {
    std::string file;
    size_t size = rng.Below(4) == 0 ? 0 : rng.Below(600);
    while (file.size() < size) {
      uint32_t kind = rng.Below(6);
      char c = kind == 0 ? '\0' : kind == 1 ? '\r' : kind == 2 ? '\n' : static_cast<char>(rng.Below(256));
      file.append(1 + rng.Below(rng.Below(3) == 0 ? 40 : 3), c);
    }
    file.resize(size);
    bool fixed = rng.Below(2) != 0;
    uint16_t length = static_cast<uint16_t>(1 + rng.Below(rng.Below(2) ? 12 : 300));
    uint32_t flags = eorFlags[rng.Below(4)] | (rng.Below(3) == 0 ? FH_OPEN_EXCLUSIVE : 0);
    SCOPED_TRACE("round " + Num(round) + ", fixed " + Num(fixed) + ", length " + Num(length) +
                 ", flags " + Num(flags));
    fhtest::WriteFile(path_, file);
    Open(flags, length, fixed);
    // Now and then a slot the buffer cannot hold, as a caller could ask.
    if (rng.Below(8) == 0) fcb_.slotSize = static_cast<uint16_t>(fcb_.slotSize + 1 + rng.Below(200));
    h.readLimit = 4096;
    for (int op = 0; op < 30; op++) {
      h.u.nulTabMode = modes[rng.Below(3)];
      h.u.listFlags = rng.Below(10) == 0 ? 0x10 : 0;
      fcb_.optionFlags = static_cast<uint8_t>((fcb_.optionFlags & ~0x08) | (rng.Below(5) == 0 ? 0x08 : 0));
      int64_t rn = numbers[rng.Below(sizeof numbers / sizeof numbers[0])];
      SCOPED_TRACE("op " + Num(op) + ", record number " + Num(rn));
      FhErrorCode st = Read(rn);
      EXPECT_TRUE(st == 0 || st == FH_I44 || st == FH_I47 || st == FH_I80) << st;
      EXPECT_LE(fcb_.bufferOffset, fcb_.slotSize);
      EXPECT_GE(fcb_.bufferPos, 0);
      EXPECT_GE(fcb_.charPos, 0);
      EXPECT_LE(fcb_.charPos, fcb_.cachedEof + fcb_.slotSize);
      EXPECT_EQ(fcb_.cachedEof, static_cast<int64_t>(file.size()));
    }
    h.u.listFlags = 0;
  }
  h.readLimit = SIZE_MAX;
}

// ---- by record number -----------------------------------------------------------

TEST_F(TextReadTest, RecordNumberReadsItsSlot) {
  std::vector<std::string> records;
  for (int i = 0; i < 7; i++) records.push_back("record " + Num(i));
  fhtest::WriteFile(path_, Fixed(records, 80, "\r\n"));
  Open(kOpenCrLf, 80, true);
  ASSERT_EQ(fcb_.slotSize, 82);
  ASSERT_EQ(Read(5), 0);
  EXPECT_EQ(Record(), records[5] + std::string(80 - records[5].size(), ' '));
  EXPECT_EQ(fcb_.bufferPos, 410);
  EXPECT_EQ(fcb_.lastRecordPos, 410);
  EXPECT_FALSE(Over());
  // The next record in sequence follows the one read by number.
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record().substr(0, 8), "record 6");
  EXPECT_EQ(fcb_.lastRecordPos, 492);
  ASSERT_EQ(Read(2), 0);
  EXPECT_EQ(Record().substr(0, 8), "record 2");
  ASSERT_EQ(Read(FH_RN_PREVIOUS), 0);
  EXPECT_EQ(Record().substr(0, 8), "record 1");
  // Beyond the end: OVER with nothing read.
  ASSERT_EQ(Read(9), 0);
  EXPECT_TRUE(Over());
  EXPECT_EQ(Record(), "");
  ASSERT_EQ(Read(0), 0);
  EXPECT_EQ(Record().substr(0, 8), "record 0");
  EXPECT_FALSE(Over());
}

// A read by number beyond the end leaves the stream at the end of the
// file, and the buffer with it: what comes next in sequence, a record
// another process appends or one this FCB writes, is at the end.
TEST_F(TextReadTest, AfterAReadBeyondTheEndTheSequenceGoesOnAtTheEnd) {
  const std::string three = Fixed({"AAAA", "BBBB", "CCCC"}, 4, "\r\n");
  for (uint32_t mode : {uint32_t{0}, uint32_t{FH_OPEN_EXCLUSIVE}}) {
    SCOPED_TRACE("mode " + Num(mode));
    fhtest::WriteFile(path_, three);
    Open(mode | kOpenCrLf, 4, true);
    ASSERT_EQ(Read(9), 0);
    EXPECT_TRUE(Over());
    EXPECT_EQ(fcb_.charPos, 18);
    ASSERT_EQ(Write(fcb_, FH_RN_NEXT, "XXXX"), 0);
    ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
    EXPECT_EQ(fhtest::ReadFile(path_), three + "XXXX\r\n");
  }

  // Another process appends to a shared file meanwhile.
  fhtest::WriteFile(path_, three);
  Open(kOpenCrLf, 4, true);
  ASSERT_EQ(Read(9), 0);
  EXPECT_TRUE(Over());
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "DDDD\r\nEEEE\r\n", 12), 12);
  close(fd);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "DDDD");
  EXPECT_EQ(fcb_.lastRecordPos, 18);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "EEEE");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_TRUE(Over());
}

TEST_F(TextReadTest, RecordNumbersThatLeaveTheDataSpaceAreRefused) {
  fhtest::WriteFile(path_, Fixed({"A", "B"}, 80, "\r\n"));
  Open(kOpenCrLf, 80, true);
  const int64_t limit = INT64_MAX - 2; // first byte of the lock space
  const int64_t cases[] = {
      -5,
      INT64_MIN,
      INT64_MAX,
      INT64_MAX / 82 + 1,       // the product overflows
      (limit - 82) / 82 + 1,    // the slot would reach the lock bytes
  };
  for (int64_t rn : cases) {
    SCOPED_TRACE(rn);
    EXPECT_EQ(Read(rn), FH_I80);
    EXPECT_EQ(fcb_.lastRecordPos, -1);
    EXPECT_GE(fcb_.bufferPos, 0);
  }
  // A far record inside the data space is an ordinary read beyond the end.
  EXPECT_EQ(Read(1000000), 0);
  EXPECT_TRUE(Over());
  EXPECT_EQ(Read(1), 0);
  EXPECT_EQ(Record().substr(0, 2), "B ");
}

TEST_F(TextReadTest, SlotLargerThanTheBufferFillsTheBufferOnly) {
  std::string file(600, 'x');
  fhtest::WriteFile(path_, file);
  Open(kOpenLf, 100);
  ASSERT_EQ(fcb_.bufferSize, 104u);
  // A slot the buffer cannot hold, as a caller's slot size could ask.
  fcb_.slotSize = 300;
  fcb_.bufferPos = 0;
  EXPECT_EQ(FhBufferRead(&fcb_), FH_I47);
  EXPECT_EQ(errno, 100);
  EXPECT_EQ(fcb_.validBytes, 102) << "bufferSize - 2 bytes at recordBuffer";
  EXPECT_EQ(FhBufferRead(nullptr), FH_I05);
  // A slot size the host wiped is refused by every kind of read.
  fcb_.slotSize = 0;
  for (int64_t rn : {int64_t{0}, int64_t{FH_RN_NEXT}, int64_t{FH_RN_EOF}, int64_t{FH_RN_PREVIOUS}}) {
    SCOPED_TRACE(rn);
    fcb_.charPos = fcb_.bufferOffset = 50;
    fcb_.recordPos = 40;
    EXPECT_EQ(Read(rn), FH_I80);
  }
  fcb_.slotSize = 100;
  EXPECT_EQ(FhBufferRead(&fcb_), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(fcb_.validBytes, 100);
}

// ---- the file changing under a shared reader ---------------------------------

TEST_F(TextReadTest, CachedEndOfFileFollowsTheFileBothWays) {
  fhtest::WriteFile(path_, "one\ntwo\nthree\n");
  Open(kOpenLf);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(fcb_.cachedEof, 14);
  // Another writer cuts the file after the first record.
  ASSERT_EQ(truncate(path_.c_str(), 4), 0);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(fcb_.cachedEof, 4);
  EXPECT_TRUE(Over());
  // And appends to it: the record shows up although the buffered slot
  // held the old end.
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "four\n", 5), 5);
  close(fd);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(fcb_.cachedEof, 9);
  EXPECT_EQ(Record(), "four");
  EXPECT_FALSE(Over());

  // An exclusive file has no other writer to follow.
  fhtest::WriteFile(path_, "one\ntwo\n");
  Open(FH_OPEN_EXCLUSIVE | kOpenLf);
  ASSERT_EQ(truncate(path_.c_str(), 4), 0);
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(fcb_.cachedEof, 8);
}

// ---- the verb's checks ------------------------------------------------------------

TEST_F(TextReadTest, ReadChecksTheFcbTheTransactionAndTheLockRequest) {
  fhtest::TestHost &h = fhtest::Host();
  EXPECT_EQ(FhTextRead(nullptr, nullptr, 0), FH_I05);
  EXPECT_EQ(FhTextRead(&fcb_, nullptr, 0), FH_I05);
  EXPECT_EQ(h.u.errorFcb, &fcb_);
  EXPECT_EQ(FhGetCharF(nullptr), FH_I05);

  fhtest::WriteFile(path_, "A\n");
  Open(kOpenLf);
  // A running transaction this FCB cannot join.
  h.g.saveLevel = 1;
  EXPECT_EQ(Read(FH_RN_NEXT), FH_I27);
  fcb_.recordState |= kRecOutsideTrans;
  EXPECT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(Record(), "A");
  h.g.saveLevel = 0;
  EXPECT_EQ(h.u.errorFcb, &fcb_) << "READ leaves the FCB recorded";

  // A read with lock needs a shared file outside FILEPI in record-lock mode.
  fcb_.recordNumber = 0;
  EXPECT_EQ(FhTextRead(&fcb_, nullptr, 1), FH_A05);
  fcb_.fileFlags |= kFileInFilepi;
  EXPECT_EQ(FhTextRead(&fcb_, nullptr, 1), FH_A04);
  fcb_.fileFlags &= static_cast<uint8_t>(~kFileInFilepi);
  Open(FH_OPEN_EXCLUSIVE | kOpenLf);
  fcb_.lockFlags |= kLockRecordMode;
  EXPECT_EQ(FhTextRead(&fcb_, nullptr, 1), FH_A04);
}

// ---- a record held by another process ---------------------------------------

TEST_F(TextReadTest, RecordLockedByAnotherProcessLeavesTheVariablesAlone) {
  fhtest::TestHost &h = fhtest::Host();
  std::vector<std::string> records = {"zero", "one", "two"};
  fhtest::WriteFile(path_, Fixed(records, 8, "\r\n"));
  ASSERT_TRUE(child_.Start(fhtest::LockChild(path_)));
  Open(kOpenCrLf, 8, true);
  fcb_.lockFlags |= kLockRecordMode;
  ASSERT_EQ(child_.Ask("lock 10"), "0");

  struct Case {
    int64_t recordNumber;
    uint8_t lockFlag, readClear;
  } cases[] = {{1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE("lock flag " + Num(c.lockFlag) + ", readClear " + Num(c.readClear));
    h.u.readClearFlag = c.readClear;
    h.readListCalls = 0;
    h.lockedNoticeCalls = 0;
    h.u.lessFlag = 0;
    fcb_.recordNumber = c.recordNumber;
    EXPECT_EQ(FhTextRead(&fcb_, nullptr, c.lockFlag), 0);
    EXPECT_EQ(h.u.lessFlag, 1);
    EXPECT_EQ(h.readListCalls, 0) << "variables untouched";
    EXPECT_EQ(h.lockedNoticeCalls, c.readClear ? 1 : 0);
  }

  // In sequence: the read stops in front of the locked record and takes it
  // once the other process lets go.
  h.u.readClearFlag = 0;
  ASSERT_EQ(Read(0), 0);
  EXPECT_EQ(Record(), "zero    ");
  h.readListCalls = 0;
  EXPECT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(h.u.lessFlag, 1);
  EXPECT_EQ(h.readListCalls, 0);
  ASSERT_EQ(child_.Ask("unlock 10"), "0");
  ASSERT_EQ(Read(FH_RN_NEXT), 0);
  EXPECT_EQ(h.u.lessFlag, 0);
  EXPECT_EQ(Record(), "one     ");
  // Outside temporary mode the read keeps the record's lock.
  EXPECT_NE(child_.Ask("lock 10"), "0");
  ASSERT_EQ(UnLockFileRecords(&fcb_), 0);
  EXPECT_EQ(child_.Ask("lock 10"), "0");
  ASSERT_EQ(child_.Ask("unlock 10"), "0");

  // A temporary lock lasts for the read alone.
  fcb_.lockMode = kModeTemporary;
  ASSERT_EQ(Read(1), 0);
  EXPECT_EQ(Record(), "one     ");
  EXPECT_EQ(fcb_.tempLockHeld, 0);
  EXPECT_EQ(child_.Ask("lock 10"), "0");
}

} // namespace
