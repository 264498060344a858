// GETFILE as a table over text, ISAM and AAM FCBs.  The ISAM summaries are
// checked against summaries built here from the index file's own bytes
// (read in the file's byte order at the offsets of the format table), for
// an index made by PREP and for hand-made indexes in the other byte order
// and in the '87 layout.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/aam_files.h"
#include "support/isam_files.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::ReadFile;
using fhtest::WriteFile;

// Put into the answer before each call; finding it afterwards means that FhGetFileInfo wrote no
// value.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// GETFILE's value and, for text answers, scratchArea.
struct Answer {
  FhErrorCode status;
  uint32_t value;
  std::string text;
};
// Presets both the value and scratchArea, so an answer left by an earlier code cannot pass for
// this one. Each call overwrites the area, so its bytes must be used before the next Ask.
Answer Ask(FCB &f, int code) {
  Answer a{};
  a.value = kUntouched;
  memset(Host().g.scratchArea, '#', sizeof Host().g.scratchArea);
  a.status = FhGetFileInfo(&f, code, &a.value);
  // Stops at the first zero byte or after 999 bytes. An empty text therefore means that the call
  // wrote a zero at the start; an area left alone reads as a run of '#'.
  a.text = std::string(Host().g.scratchArea, strnlen(Host().g.scratchArea, 999));
  return a;
}

// Makes zero bytes and other unprintable ones visible when a comparison fails. The loop variable
// is unsigned because a negative char would index before the digit table; byte 0xC3 gives "c3".
std::string Hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class GetFileText : public fhtest::TextFileTest {
protected:
  void TearDown() override {
    // The last mode in the table leaves this at 1, which would change what later shared opens
    // answer.
    Host().g.sharedOpenNoCheck = 0;
    fhtest::TextFileTest::TearDown();
  }
};

TEST_F(GetFileText, RecordFieldsModesAndCodesWithoutAnswer) {
  std::string path = Path("text.txt");
  WriteFile(path, "abcdefgh\r\n");
  struct Mode {
    uint32_t flags;
    uint8_t noCheck;
    // The expected answer to code 266. The last two rows have the same flags and differ only in
    // noCheck, which turns 4 into 2.
    uint32_t answer;
  } modes[] = {{FH_OPEN_EXCLUSIVE, 0, 1}, {FH_OPEN_READONLY, 0, 3}, {FH_OPEN_LOCKCHECK, 0, 4},
               {0, 0, 4}, {0, 1, 2}};
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.flags);
    // Set before Open, so the setting is in force for the open as well as for the questions.
    Host().g.sharedOpenNoCheck = m.noCheck;
    FCB &f = Open(path, m.flags | 0x02, 8, true); // CR LF asked
    EXPECT_EQ(Ask(f, 266).value, m.answer);
    EXPECT_EQ(Ask(f, 258).value, 8u);
    EXPECT_EQ(Ask(f, 259).value, 1u);  // CR LF
    Answer name = Ask(f, 263);
    EXPECT_EQ(name.text, path);
    // For a text answer the value is the text's length, without its closing zero.
    EXPECT_EQ(name.value, path.size());
    EXPECT_EQ(Ask(f, 267).value, 3u);
    // Index codes and unknown codes inside the range: 0 and no text.
    for (int code : {257, 260, 261, 268, 270, 288, 289, 300, 308, 309, 313, 316, 317, 319, 320,
                     315, 321}) {
      SCOPED_TRACE(code);
      Answer a = Ask(f, code);
      EXPECT_EQ(a.status, 0);
      EXPECT_EQ(a.value, 0u);
      // For these codes only the value is checked, and scratchArea may still hold its '#' filling.
      if (code != 315 && code != 321 && code != 319 && code != 268 && code != 270 &&
          code != 288 && code != 289 && code != 308) {
        EXPECT_EQ(a.text, "");
      }
    }
    // Outside the range nothing is answered.
    for (int code : {0, 256, 322, -1, 100000}) {
      SCOPED_TRACE(code);
      Answer a = Ask(f, code);
      EXPECT_EQ(a.status, 0);
      // Unlike a code in the range without an answer, which stores 0, a code outside it leaves the
      // caller's variable alone while the status is still 0. 257 and 321 are the outermost codes
      // that are answered.
      EXPECT_EQ(a.value, kUntouched);
    }
    ASSERT_EQ(FhCloseD(&f, 0), 0);
  }
  FCB none{};
  uint32_t v;
  // A null FCB and a null value pointer are both refused with FH_I05, each tried with the other
  // argument present.
  EXPECT_EQ(FhGetFileInfo(nullptr, 258, &v), FH_I05);
  EXPECT_EQ(FhGetFileInfo(&none, 258, nullptr), FH_I05);
  // A remote FCB asks its server, which is not there; 315 and 321 are
  // answered here.
  int marker;
  FCB remote{};
  // A non-null connection is what makes the FCB remote, so the address of a local variable will
  // do.
  remote.connection = &marker;
  EXPECT_EQ(Ask(remote, 258).status, FH_I81);
  EXPECT_EQ(Ask(remote, 315).status, 0);
  EXPECT_EQ(Ask(remote, 321).value, 0u);
}

// ---- ISAM ------------------------------------------------------------------------

// The index file's header fields, read from its bytes.
struct IndexBytes {
  std::string f;
  // Byte order and layout are given by the test, not worked out from the file, so they check the
  // library's own detection.
  bool big;
  bool is87;
  // Reads n bytes, at most 4, most significant first in either order. Bytes 12 34 give 0x1234 when
  // big is set and 0x3412 when it is not.
  uint32_t U(size_t at, int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      // Without the cast a byte above 0x7F would be sign-extended and spoil the higher bits.
      uint8_t b = static_cast<uint8_t>(f[at + (big ? i : n - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  }
  // The '87 layout is taken to have no record counters, so 0 is expected for it here and for
  // deleted.
  uint32_t active() const { return is87 ? 0 : U(44, 4); }
  uint32_t deleted() const { return is87 ? 0 : U(48, 4); }
  uint32_t spin() const { return U(is87 ? 76 : 32, 4); }
  uint32_t next() const { return U(is87 ? 56 : 12, 4); }
  // Sits 506 bytes into the block after the header: offset 1018 in the '87 layout, 1530 in the
  // current one.
  uint32_t depth() const { return U((is87 ? 512 : 1024) + 506, 2); }
  uint16_t version() const {
    // As this little-endian machine reads the two bytes of the word.
    size_t at = is87 ? 52 : 4;
    // Does not go through U, so big makes no difference: bytes 01 02 give 0x0201 for an index of
    // either order.
    return static_cast<uint16_t>(uint8_t(f[at]) | uint8_t(f[at + 1]) << 8);
  }
  uint16_t recordLength() const { return static_cast<uint16_t>(U(is87 ? 48 : 8, 2)); }
  uint16_t keyLength() const { return static_cast<uint16_t>(U(is87 ? 50 : 10, 2)); }
  std::string flags() const { return f.substr(is87 ? 54 : 6, 2); }
  // Cuts the name at its first zero, which drops anything stored behind it, then pads it to 255
  // bytes. The summaries hold it at that fixed width even when it comes from the 47 bytes of the
  // '87 layout.
  std::string name() const {
    std::string n = is87 ? f.substr(0, 47) : f.substr(240, 255);
    n.resize(strnlen(n.data(), n.size()));
    n.resize(255, '\0');
    return n;
  }
  // Not padded, unlike the name: its length decides the length of the whole summary.
  std::string command() const {
    std::string c = is87 ? f.substr(128, 255) : f.substr(496, 527);
    return c.substr(0, strnlen(c.data(), c.size()));
  }
};

// Low byte first, so 0x1234 in two bytes becomes 34 12. The summaries use this order even for a
// big-endian index.
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += char(v >> (8 * i));
  return s;
}

std::string FullSummary(const IndexBytes &b) {
  std::string s = Le(b.active(), 4) + Le(b.deleted(), 4) + Le(b.spin(), 4) + Le(b.depth(), 4) +
                  Le(b.next(), 4) + Le(b.version(), 2) + Le(b.recordLength(), 2) +
                  Le(b.keyLength(), 2) + b.flags() + "KISI" + b.name();
  // The fields before the name take 20 + 6 + 2 + 4 = 32 bytes and the name ends at 287, so this
  // adds one zero. With the command and its closing zero the total is 289 plus the command's
  // length.
  s.resize(288, '\0');
  return s + b.command() + '\0';
}

std::string ShortSummary(const IndexBytes &b) {
  std::string s = Le(b.active(), 4) + Le(b.deleted(), 4) + Le(b.version(), 2) +
                  Le(b.recordLength(), 2) + Le(b.keyLength(), 2) + b.flags() + "KISI" + b.name();
  // Without three of the counters the name starts at 20 and ends at 275, so the command begins at
  // 276, not at 288.
  s.resize(276, '\0');
  s += b.command();
  // Fills up with 13 zeros, so the short summary is exactly as long as the full one.
  s.resize(289 + b.command().size(), '\0');
  return s;
}

// Takes n bytes with the zeros among them, where Answer's text would end at the first zero.
std::string Area(size_t n) { return std::string(Host().g.scratchArea, n); }

std::string FixtureDir() {
  if (const char *src = getenv("FH_SOURCE_DIR"))
    return std::string(src) + "/tests/indexed/fixtures";
  // Used when FH_SOURCE_DIR is not set; it works only if the path the compiler was given can be
  // reached from the working directory.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../indexed/fixtures";
}

class GetFileIsam : public fhtest::IsamFilesTest {
protected:
  // Every ISAM code against the index file's bytes.
  void CheckIndex(fhtest::IsamFile &f, const std::string &indexPath, bool big, bool is87,
                  uint32_t kindBits) {
    // Reads what is on disk, so the header must have been written out before this is called.
    IndexBytes b{ReadFile(indexPath), big, is87};
    Answer name = Ask(f.fcb, 257);
    EXPECT_EQ(name.text, indexPath);
    EXPECT_EQ(name.value, indexPath.size());
    EXPECT_EQ(Ask(f.fcb, 261).text, indexPath);
    EXPECT_EQ(Ask(f.fcb, 308).value, kindBits);
    EXPECT_EQ(Ask(f.fcb, 268).value, b.depth());
    EXPECT_EQ(Ask(f.fcb, 270).value, b.spin());
    EXPECT_EQ(Ask(f.fcb, 288).value, b.active());
    EXPECT_EQ(Ask(f.fcb, 289).value, b.deleted());
    Answer full = Ask(f.fcb, 309);
    EXPECT_EQ(full.value, 289 + b.command().size());
    EXPECT_EQ(Hex(Area(full.value)), Hex(FullSummary(b)));
    Answer brief = Ask(f.fcb, 316);
    EXPECT_EQ(brief.value, 289 + b.command().size());
    EXPECT_EQ(Hex(Area(brief.value)), Hex(ShortSummary(b)));
    // Codes of the other index kind answer nothing here.
    EXPECT_EQ(Ask(f.fcb, 319).value, 0u);
    EXPECT_EQ(Ask(f.fcb, 320).text, "");
  }
};

TEST_F(GetFileIsam, IndexMadeByPrepAnswersFromItsBytes) {
  for (uint32_t flags : {uint32_t{FH_OPEN_EXCLUSIVE}, 0u, uint32_t{FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87}}) {
    SCOPED_TRACE(flags);
    Fresh();
    fhtest::IsamFile &f = File();
    ASSERT_EQ(fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(20), data_, index_, "1-5", flags), 0);
    for (int i = 0; i < 40; i++) {
      char rec[32];
      // 37 and 41 share no factor, so the 40 keys are all different and arrive out of order: 0,
      // 37, 33, 29 and so on. Of 0 to 40 only 4 is left out, so the keys 00037 and 00012 used
      // below exist.
      snprintf(rec, sizeof rec, "%05d record", (i * 37) % 41);
      ASSERT_EQ(fhtest::WriteIsam(f.fcb, rec), 0);
    }
    ASSERT_EQ(FhDeleteI(&f.fcb, "00037", 5, 0), 0);
    EXPECT_EQ(Ask(f.fcb, 263).text, data_);
    EXPECT_EQ(Ask(f.fcb, 258).value, 20u);
    // The summaries re-check the index; an exclusive FCB that has not
    // written its header answers from memory: flush to compare bytes.
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
    fhtest::IsamFile &g = File();
    ASSERT_EQ(fhtest::OpenIsam(g.fcb, fhtest::FixedRecords(20), index_, flags & 0x70), 0);
    bool is87 = (flags & FH_ISAM_PREP87) != 0;
    CheckIndex(g, index_, false, is87, is87 ? 0x21 : 0x51);
    // 40 records written less the one deleted make 39; the '87 layout has no counter and answers
    // 0.
    EXPECT_EQ(Ask(g.fcb, 288).value, is87 ? 0u : 39u);
    EXPECT_EQ(Ask(g.fcb, 266).value, flags & FH_OPEN_EXCLUSIVE ? 1u : 4u);
    // 313 is the current key.
    Host().u.overFlag = 0;
    ASSERT_EQ(FhReadI(&g.fcb, nullptr, 0, 0, "00012", 5), 0);
    EXPECT_EQ(Ask(g.fcb, 313).text, "00012");
  }
}

TEST_F(GetFileIsam, IndexesOfTheOtherOrderAndTheOldLayout) {
  struct Case {
    const char *file;
    bool big, is87;
    uint32_t kindBits;
  } cases[] = {{"current_be_number.isi", true, false, 0x51},
               {"current_be_byte.isi", true, false, 0x11},
               {"old87_le.isi", false, true, 0x21},
               {"old87_be.isi", true, true, 0x21}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Fresh();
    std::string index = Path(c.file);
    // Works on a copy, so nothing done through the FCB can alter the fixture.
    WriteFile(index, ReadFile(FixtureDir() + "/" + c.file));
    std::string data;
    // Makes 22 lines of 20 equal letters, a to v. OpenIsam is passed only the index path, so the
    // data file is put in place beforehand.
    for (int i = 0; i < 22; i++) data += std::string(20, char('a' + i)) + "\n";
    WriteFile(Path("fixture.dat"), data);
    fhtest::IsamFile &f = File();
    ASSERT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(20), index, 0), 0);
    CheckIndex(f, index, c.big, c.is87, c.kindBits);
  }
}

TEST_F(GetFileIsam, ChangesMadeElsewhereAreSeenAndAClosedIndexAnswersEmpty) {
  fhtest::IsamFile &p = File();
  ASSERT_EQ(fhtest::PrepIsam(p.fcb, fhtest::FixedRecords(20), data_, index_, "1-5", 0), 0);
  ASSERT_EQ(fhtest::WriteIsam(p.fcb, "11111 a"), 0);
  fhtest::IsamFile &q = File();
  ASSERT_EQ(fhtest::OpenIsam(q.fcb, fhtest::FixedRecords(20), index_, 0), 0);
  uint32_t before = Ask(q.fcb, 270).value;
  EXPECT_EQ(Ask(q.fcb, 288).value, 1u);
  ASSERT_EQ(fhtest::WriteIsam(p.fcb, "22222 b"), 0);
  // The record was added through p after q had opened, so q must look at the shared header again
  // instead of repeating its earlier 1.
  EXPECT_EQ(Ask(q.fcb, 288).value, 2u);
  EXPECT_GT(Ask(q.fcb, 270).value, before);
  // A kept FCB's index is closed: empty summaries, zero counters.
  Host().u.closeKeepsFcb = 1;
  ASSERT_EQ(FhCloseI(&q.fcb, 0), 0);
  Host().u.closeKeepsFcb = 0;
  Answer full = Ask(q.fcb, 309);
  EXPECT_EQ(full.value, 289u);
  // Even the "KISI" mark is missing: 289 zero bytes are the fixed part of a summary with an empty
  // command.
  EXPECT_EQ(Area(289), std::string(289, '\0'));
  EXPECT_EQ(Ask(q.fcb, 316).value, 289u);
  EXPECT_EQ(Ask(q.fcb, 288).value, 0u);
  EXPECT_EQ(Ask(q.fcb, 257).text, index_); // the path is kept
  ASSERT_EQ(FhCloseI(&q.fcb, 0), 0);
}

// An exclusive FCB keeps its header changes in memory until it flushes: the
// counters it answers are those, not the older ones on disk.
TEST_F(GetFileIsam, ExclusiveFcbAnswersFromItsUnwrittenHeader) {
  fhtest::IsamFile &f = File();
  ASSERT_EQ(fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(20), data_, index_, "1-5",
                             FH_OPEN_EXCLUSIVE),
            0);
  // Taken before the writes, as the base for both the unchanged count on disk and the raised
  // counter in memory.
  IndexBytes before{ReadFile(index_), false, false};
  for (const char *rec : {"11111 a", "22222 b", "33333 c"})
    ASSERT_EQ(fhtest::WriteIsam(f.fcb, rec), 0);
  IndexBytes onDisk{ReadFile(index_), false, false};
  // If the header had already reached the disk, the answers below could come from there and would
  // prove nothing about memory.
  ASSERT_EQ(onDisk.active(), before.active()); // nothing written yet
  EXPECT_EQ(Ask(f.fcb, 288).value, 3u);
  // This counter goes up by one for each of the three writes.
  EXPECT_EQ(Ask(f.fcb, 270).value, before.spin() + 3);
  Answer full = Ask(f.fcb, 309);
  uint32_t active;
  // The active count is the first field of the full summary, so its four bytes start the area.
  memcpy(&active, Host().g.scratchArea, 4);
  EXPECT_EQ(active, 3u);
  // The writes do not change the command, so its length can be taken from the bytes on disk.
  EXPECT_EQ(full.value, 289 + onDisk.command().size());
}

// ---- AAM -------------------------------------------------------------------------

class GetFileAam : public fhtest::AamFilesTest {};

TEST_F(GetFileAam, IndexNameKindSearchAndNames) {
  for (uint32_t flags : {uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{FH_OPEN_EXCLUSIVE | FH_ISAM_PREP87}}) {
    SCOPED_TRACE(flags);
    // The pass before left its files open exclusively, and they must be closed before the same
    // paths are prepared again.
    CloseFiles();
    fhtest::AamFile &f = File();
    fhtest::AamShape shape;
    ASSERT_EQ(fhtest::PrepAam(f, shape, data_, index_, flags), 0);
    ASSERT_EQ(fhtest::WriteAam(f, "abc record one"), 0);
    ASSERT_EQ(fhtest::WriteAam(f, "xyz record two"), 0);
    EXPECT_EQ(Ask(f.fcb, 257).text, index_);
    EXPECT_EQ(Ask(f.fcb, 261).value, index_.size());
    EXPECT_EQ(Ask(f.fcb, 308).value, (flags & FH_ISAM_PREP87) ? 0x22u : 0x12u);
    // No search has been made on this FCB yet, so the answer is an empty text, not the '#'
    // filling.
    EXPECT_EQ(Ask(f.fcb, 313).text, "");
    EXPECT_EQ(Ask(f.fcb, 319).value, 24u);
    uint16_t forward = 2;
    Host().u.overFlag = 0;
    ASSERT_EQ(FhReadA(&f.fcb, &forward, 0, 0, "01Lxyz"), 0);
    Answer search = Ask(f.fcb, 313);
    EXPECT_EQ(search.text, "01Lxyz");
    EXPECT_EQ(search.value, 6u);
    // The search of 6 characters adds 7 to the 24 answered before it.
    EXPECT_EQ(Ask(f.fcb, 319).value, 24u + 7u);
    Answer names = Ask(f.fcb, 320);
    // Data path, index path and specification are joined by commas; the 20 in L20 is the record
    // length that code 258 answers below.
    EXPECT_EQ(names.text, data_ + "," + index_ + ",L20 -1-3");
    EXPECT_EQ(names.value, names.text.size());
    // ISAM codes answer nothing here.
    EXPECT_EQ(Ask(f.fcb, 288).value, 0u);
    EXPECT_EQ(Ask(f.fcb, 309).value, 0u);
    EXPECT_EQ(Ask(f.fcb, 309).text, "");
    EXPECT_EQ(Ask(f.fcb, 263).text, data_);
    EXPECT_EQ(Ask(f.fcb, 258).value, 20u);
    EXPECT_EQ(Ask(f.fcb, 259).value, 2u);
    EXPECT_EQ(Ask(f.fcb, 266).value, 1u);
    EXPECT_EQ(Ask(f.fcb, 267).value, 3u);
  }
  // The open modes of an AAM FCB.
  CloseFiles();
  struct Mode {
    uint32_t flags;
    uint32_t answer;
  } modes[] = {{FH_OPEN_EXCLUSIVE, 1}, {FH_OPEN_READONLY, 3}, {FH_OPEN_LOCKCHECK, 4}, {0, 4}};
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.flags);
    fhtest::AamFile &g = File();
    // Opens the index left by the last pass above, which is in the '87 layout.
    ASSERT_EQ(FhOpenA(&g.fcb, index_.c_str(), 0, m.flags), 0);
    EXPECT_EQ(Ask(g.fcb, 266).value, m.answer);
    EXPECT_EQ(Ask(g.fcb, 257).text, index_);
    // Closed on each pass, or the exclusive open of the first row would stand in the way of the
    // next.
    ASSERT_EQ(FhCloseA(&g.fcb, 0), 0);
  }
}

} // namespace
