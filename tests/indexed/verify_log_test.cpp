// The ISAM verify log: the entries a failing read writes (checked line by
// line, the sector dump against od), the field checks of tree sectors
// code by code, the log's name and directory, the silence while the
// option bit is clear, the unchanged error state, and a planted link.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/upper.h"
#include "fhlib.h"
#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "support/isam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;
using fhtest::IsamFile;
using fhtest::IsamShape;

// The records are 30 bytes long and the key is their first 20 bytes. Key() and Record() build to
// these two values, and the expected log text below spells out numbers that follow from them, so a
// change here reaches those strings as well.
constexpr uint16_t kRec = 30;
constexpr const char *kKeys = "1-20";

// The form decides the unit of a tree pointer: a sector number in kNumberForm, a byte position in
// the other two. kNumberForm and kByteFormFixed87 share the same record shape and differ only in
// the option bit that Make() sets for PREP.
enum Form { kNumberForm, kByteFormVariable, kByteFormFixed87 };

// Fixed at eight lowercase digits, as the log prints 32-bit values: 31 gives 0x0000001f.
std::string Hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Splits at CR LF. A text that ends in CR LF gives no empty last line, an empty line in the middle
// is kept, and an unterminated rest becomes the last element, so "a\r\n\r\nb" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Returns a value, so it can only use EXPECT: after a failed open or a short read the caller still
// gets n bytes, zeros where nothing was read.
std::vector<uint8_t> ReadAt(const std::string &path, uint64_t at, size_t n) {
  std::vector<uint8_t> b(n);
  int h = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(h, 0);
  EXPECT_EQ(pread(h, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  close(h);
  return b;
}

// Overwrites bytes in place and leaves the rest of the file alone. A failing ASSERT here leaves
// only this helper; the calling test goes on.
void WriteAt(const std::string &path, uint64_t at, const std::vector<uint8_t> &b) {
  int h = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(h, 0);
  ASSERT_EQ(pwrite(h, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
  close(h);
}

// Goes through memcpy because the fields sit at arbitrary offsets in byte buffers. The value is
// taken in host byte order, as PutU32 and PutU16 store it.
uint32_t U32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void PutU32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void PutU16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

// The key of record i, and the record itself.
std::string Key(int i) {
  // "KEY" and 17 digits make exactly the 20 key bytes. The zero padding makes text order equal
  // number order, so a larger i is a later key; Key(1) ends in 07 and Key(2) in 14.
  char b[32];
  snprintf(b, sizeof b, "KEY%017d", i * 7);
  return b;
}
// Key and "-rec" take 24 bytes. Fixed records are padded with dots to 30; variable ones run from
// 24 to 30 bytes with i, so record 8 is 25 bytes long.
std::string Record(int i, bool variable) {
  std::string r = Key(i) + "-rec";
  r.resize(variable ? 24 + i % 7 : kRec, '.');
  return r;
}

class VerifyLog : public fhtest::IsamFilesTest {
protected:
  // The variable has to be in the host's environment before FhVerifyLogInit, which derives
  // gFhLogPath from it. The path is given without its slash so that the name test can see one
  // being added.
  void SetUp() override {
    IsamFilesTest::SetUp();
    logDir_ = fhtest::MakeTempDir(); // outlives Fresh()
    Host().env["PLB_ISILOGPATH"] = logDir_; // no trailing '/'
    FhVerifyLogInit();
  }
  // The log is closed before its directory goes. The second FhVerifyLogInit runs after the
  // variable is erased, so the next test does not start with a path into a removed directory.
  void TearDown() override {
    FhVerifyLogClose();
    Host().g.options = 0;
    Host().env.erase("PLB_ISILOGPATH");
    FhVerifyLogInit();
    IsamFilesTest::TearDown();
    fhtest::RemoveTree(logDir_);
  }

  // Changes this one bit only, so a PREP option set beside it survives.
  static void LogOn(bool on) {
    if (on)
      Host().g.options |= FH_OPT_VERIFYLOG;
    else
      Host().g.options &= ~static_cast<uint32_t>(FH_OPT_VERIFYLOG);
  }

  // At least four hex digits, zero padded: process 26 gives 001a.log, and a larger id simply takes
  // more digits. The fork test passes the child's id to find the child's file.
  static std::string OwnName(pid_t pid = getpid()) {
    char b[32];
    snprintf(b, sizeof b, "%4.4x.log", static_cast<unsigned>(pid));
    return b;
  }
  std::string LogFile() const { return logDir_ + "/" + OwnName(); }
  // A log that was never created reads as an empty string, so callers can search the text without
  // asking first whether the file is there.
  std::string LogText() const {
    struct stat st;
    return stat(LogFile().c_str(), &st) == 0 ? fhtest::ReadFile(LogFile()) : std::string();
  }
  // Uses lstat, so that even a dangling link at the log's name counts as existing.
  bool LogExists() const {
    struct stat st;
    return lstat(LogFile().c_str(), &st) == 0;
  }

  // Only the variable form has a shape of its own. The two fixed forms get the same one, and
  // Make() tells them apart through FH_OPT_PREP87.
  static IsamShape Shape(Form form) {
    if (form == kByteFormVariable) return {.recordLength = kRec, .fileFlags = 0, .eorType = 2};
    return fhtest::FixedRecords(kRec);
  }

  // PREP and n records written; the file left open exclusive.
  IsamFile &Make(Form form, int n, bool noDup = false) {
    // Of the options only the log bit is carried over, so a test may switch the log on before
    // Make() and have the PREP and the writes run with it.
    IsamFile &f = File();
    Host().g.options = (Host().g.options & FH_OPT_VERIFYLOG) |
                       (form == kByteFormFixed87 ? FH_OPT_PREP87 : 0);
    // noDupNames and the PREP87 bit are set for the PREP alone and cleared right after it; left
    // set, they would reach the writes and the later opens of the same test.
    Host().u.noDupNames = noDup ? 1 : 0;
    int keyLength = 0;
    EXPECT_EQ(fhtest::PrepIsam(f.fcb, Shape(form), data_, index_, kKeys, FH_OPEN_EXCLUSIVE,
                               &keyLength),
              0);
    Host().u.noDupNames = 0;
    Host().g.options &= ~static_cast<uint32_t>(FH_OPT_PREP87);
    for (int i = 0; i < n; i++)
      EXPECT_EQ(fhtest::WriteIsam(f.fcb, Record(i, form == kByteFormVariable)), 0) << i;
    return f;
  }

  // Opens with mode 0, shared, where Make() holds the file exclusive. Tests call CloseFiles()
  // between the two, and the expected entry further down prints this shared mode.
  IsamFile &Reopen(Form form) {
    IsamFile &f = File();
    EXPECT_EQ(fhtest::OpenIsam(f.fcb, Shape(form), index_, 0), 0);
    return f;
  }

  // Gives the whole outcome as one string: the record's text, "OVER" when the key is not found, or
  // "status N" for a failure. The flag is cleared first because an earlier read may have left it
  // set.
  static std::string ReadKey(IsamFile &f, const std::string &key) {
    Host().u.overFlag = 0;
    return fhtest::ReadOutcome(
        FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size())));
  }

  // The pointer and byte position of the leftmost child of the root.
  static uint32_t FirstChild(const IsiFD &d) {
    // The control buffer holds the file header and directly behind it the root sector. An entry
    // starts with a four-byte record number or position, so its less-than pointer is at offset 4.
    // The result is in the file's own unit; IsiLfaOf turns it into a byte position.
    return U32(d.control + kIsiHeaderSize + 4); // entry 0's less-than pointer
  }

  // Kept apart from dir_, which holds the data and index files; SetUp makes it and TearDown
  // removes it.
  std::string logDir_;
};

// ---- Tree-sector checks ---------------------------------------------------------

TEST_F(VerifyLog, EachTreeSectorCodeNamesItsField) {
  // Each row spoils one field of a good sector and names the code and the offset expected for it.
  // The forms column lists where the row is run: the off-grid rows, for one, leave out the number
  // form, whose pointers count sectors and cannot fall between two of them.
  struct Case {
    const char *name;
    int code;
    std::vector<Form> forms;
    void (*spoil)(const IsiFD &, uint8_t *sector, uint32_t fileUnits);
    uint32_t offset; // entry 1's offset added for the entry codes
    bool entry;
  };
  // Entry rows write to entry 1, which starts at cbTotalKey. Its fields are the record number or
  // position at 0, the less-than pointer at 4, the duplicate number at 8 and the record length at
  // 10, with the key behind them. The trailer rows write the count at 500 and the greater-than
  // pointer at 508.
  static const Case cases[] = {
      {"count above the sector", 10, {kNumberForm, kByteFormVariable},
       [](const IsiFD &d, uint8_t *s, uint32_t) { s[kIsiTreeCount] = uint8_t(d.cKeysPerSector + 1); },
       500, false},
      {"count 0 off the root", 11, {kNumberForm, kByteFormVariable},
       [](const IsiFD &, uint8_t *s, uint32_t) { s[kIsiTreeCount] = 0; }, 500, false},
      {"greater-than at the end of file", 15, {kNumberForm, kByteFormVariable},
       [](const IsiFD &, uint8_t *s, uint32_t end) { PutU32(s + kIsiTreeGreater, end); }, 508, false},
      {"greater-than off the grid", 16, {kByteFormVariable, kByteFormFixed87},
       [](const IsiFD &, uint8_t *s, uint32_t) { PutU32(s + kIsiTreeGreater, 2048 + 100); }, 508,
       false},
      {"DRN above NextSeqDRN", 20, {kNumberForm, kByteFormVariable, kByteFormFixed87},
       [](const IsiFD &d, uint8_t *s, uint32_t) {
         // One above the header's value is the smallest number that must fail; equality is tried
         // separately at the end of the loop.
         PutU32(s + d.cbTotalKey, IsiHeaderU32(&d, kIsiHdrNextSeqDRN) + 1);
       },
       0, true},
      {"record position off the slot grid", 21, {kByteFormFixed87},
       [](const IsiFD &d, uint8_t *s, uint32_t) { PutU32(s + d.cbTotalKey, d.cbTxtOpSize + 1); }, 0,
       true},
      {"less-than at the end of file", 22, {kNumberForm, kByteFormVariable},
       [](const IsiFD &d, uint8_t *s, uint32_t end) { PutU32(s + d.cbTotalKey + 4, end); }, 4, true},
      {"less-than off the grid", 23, {kByteFormVariable, kByteFormFixed87},
       [](const IsiFD &d, uint8_t *s, uint32_t) { PutU32(s + d.cbTotalKey + 4, 2048 + 4); }, 4, true},
      {"duplicate number in a no-duplicates file", 24, {kNumberForm},
       [](const IsiFD &d, uint8_t *s, uint32_t) { PutU16(s + d.cbTotalKey + 8, 1); }, 8, true},
      {"record length above the slot", 25, {kNumberForm, kByteFormVariable},
       [](const IsiFD &d, uint8_t *s, uint32_t) {
         PutU16(s + d.cbTotalKey + 10, uint16_t(d.cbTxtOpSize + 1));
       },
       10, true},
      {"fixed record length not the slot", 26, {kNumberForm, kByteFormFixed87},
       [](const IsiFD &d, uint8_t *s, uint32_t) {
         // One below the slot size stays inside the upper bound of code 25, so only the rule for
         // fixed records can object.
         PutU16(s + d.cbTotalKey + 10, uint16_t(d.cbTxtOpSize - 1));
       },
       10, true},
  };
  // Each form gets new files through Fresh(), since the index of the pass before has another
  // layout.
  for (Form form : {kNumberForm, kByteFormVariable, kByteFormFixed87}) {
    SCOPED_TRACE(form);
    Fresh();
    // Code 24 needs a file whose header forbids duplicates, and its row runs in the number form
    // only, so only that form is made with noDup.
    IsamFile &f = Make(form, 200, /*noDup=*/form == kNumberForm);
    IsiFD &d = f.d();
    uint32_t child = FirstChild(d);
    // With 200 records the root must have split. A zero pointer would mean there is no child, and
    // the trailer rule for a count of 0 applies only off the root.
    ASSERT_NE(child, 0u);
    const uint64_t lfa = IsiLfaOf(&d, child);
    // The sector is read once from disk; every case then spoils a copy in memory, and the file
    // itself stays whole.
    std::vector<uint8_t> good = ReadAt(index_, lfa, kIsiSectorSize);
    struct stat st;
    ASSERT_EQ(stat(index_.c_str(), &st), 0);
    // The first pointer value past the file, in the form's unit. A file of 40960 bytes ends at 80
    // in the number form and at 40960 in the byte forms.
    const uint32_t endUnits = form == kNumberForm ? uint32_t(st.st_size / kIsiSectorSize)
                                                  : uint32_t(st.st_size);

    LogOn(false);
    std::vector<uint8_t> bad = good;
    bad[kIsiTreeCount] = 0;
    // The sector is bad on purpose: with the bit clear the check has to return 0 without looking
    // at it.
    EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), lfa), 0) << "checked with the bit clear";
    LogOn(true);
    EXPECT_EQ(FhVerifyTreeSector(&d, good.data(), lfa), 0);
    // The root may be empty, and its own image passes.
    EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), IsiLfaOf(&d, d.rootPointer)), 0);
    // The root image is taken from memory, behind the header in the control buffer, and not from
    // the file.
    EXPECT_EQ(FhVerifyTreeSector(&d, d.control + kIsiHeaderSize, IsiLfaOf(&d, d.rootPointer)), 0);

    for (const Case &c : cases) {
      bool applies = false;
      for (Form x : c.forms) applies |= x == form;
      if (!applies) continue;
      SCOPED_TRACE(c.name);
      bad = good;
      c.spoil(d, bad.data(), endUnits);
      // A value no check can report, so that a code returned without setting the offset shows up.
      gFhLogOffset = 12345;
      EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), lfa), c.code);
      // Entry codes report the offset within the sector, not within the entry. With a 32-byte
      // entry, code 24 on entry 1 gives 8 + 32 = 40.
      EXPECT_EQ(gFhLogOffset, c.offset + (c.entry ? d.cbTotalKey : 0u));
    }

    // The first failing entry answers, and the trailer comes before it.
    bad = good;
    PutU16(bad.data() + 10, uint16_t(d.cbTxtOpSize + 5));               // entry 0: 25
    PutU32(bad.data() + d.cbTotalKey, IsiHeaderU32(&d, kIsiHdrNextSeqDRN) + 1); // entry 1: 20
    // Entries 0 and 1 are both spoiled, and 25 at offset 10 shows that entry 0 answered. Once the
    // greater-than pointer is spoiled too, the answer changes to 15.
    EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), lfa), 25);
    EXPECT_EQ(gFhLogOffset, 10u);
    PutU32(bad.data() + kIsiTreeGreater, endUnits);
    EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), lfa), 15);

    // Equal to NextSeqDRN passes: "above" is the test.
    bad = good;
    PutU32(bad.data() + d.cbTotalKey, IsiHeaderU32(&d, kIsiHdrNextSeqDRN));
    // In the fixed byte form the value must also lie on the slot grid, or code 21 answers. There
    // the equality test runs only when NextSeqDRN is a multiple of the slot size.
    if (form != kByteFormFixed87 || IsiHeaderU32(&d, kIsiHdrNextSeqDRN) % d.cbTxtOpSize == 0) {
      EXPECT_EQ(FhVerifyTreeSector(&d, bad.data(), lfa), 0);
    }
    // Make() carries the log bit over, so it is cleared here to have the next form built with the
    // log off, like the first.
    LogOn(false);
  }
}

TEST_F(VerifyLog, DuplicateNumbersPassWhenOnlyTheRuntimeForcesNoDuplicates) {
  // PLB_NDUP (noDupNames) sets the descriptor's bit on a file whose own
  // header allows duplicates; valid keys of such a file are no fault.
  IsamFile &f = Make(kNumberForm, 60);
  IsiFD &d = f.d();
  // Set on the open descriptor only, while the header on disk still allows duplicates. The two
  // disagree on purpose.
  d.stateA |= kIsiANoDupKey;
  uint32_t child = FirstChild(d);
  const uint64_t lfa = IsiLfaOf(&d, child);
  std::vector<uint8_t> s = ReadAt(index_, lfa, kIsiSectorSize);
  // Entry 0 gets duplicate number 3. In a file made with noDup a nonzero number gives code 24;
  // here it must pass.
  PutU16(s.data() + 8, 3);
  LogOn(true);
  EXPECT_EQ(FhVerifyTreeSector(&d, s.data(), lfa), 0);
}

TEST_F(VerifyLog, DeepIndexesOfBothFormsPassAsTheyAreReadAndChanged) {
  for (Form form : {kNumberForm, kByteFormVariable, kByteFormFixed87}) {
    SCOPED_TRACE(form);
    Fresh();
    // Switched on before Make(), so that the splits that build the tree run under verification
    // too, not just the reads afterwards.
    LogOn(true);
    const int n = 700;
    IsamFile &f = Make(form, n);
    // The root's level is taken from its image in the control buffer. With fewer levels the test
    // would not reach inner sectors below the root.
    EXPECT_GE(f.d().control[kIsiHeaderSize + kIsiTreeLevel], 2) << "three levels at least";
    CloseFiles();
    IsamFile &g = Reopen(form);
    // Steps of 37 touch 19 keys, from 0 to 666, spread over the whole tree instead of neighbours
    // in one sector.
    for (int i = 0; i < n; i += 37) EXPECT_EQ(ReadKey(g, Key(i)), Record(i, form == kByteFormVariable));
    int seen = 0;
    Host().u.overFlag = 0;
    // This read only sets the position; its result is ignored, since no record has that key.
    FhReadI(&g.fcb, nullptr, 0, 0, " ", 1); // before the first key
    while (true) {
      // The end of the file is reported by the flag while the status stays 0, so the flag is
      // cleared before each step and tested after it.
      Host().u.overFlag = 0;
      int rc = FhReadKS(&g.fcb, nullptr, 0);
      ASSERT_EQ(rc, 0);
      if (Host().u.overFlag) break;
      seen++;
    }
    EXPECT_EQ(seen, n);
    // Deletes and new keys, every sector they touch read verified.
    for (int i = 0; i < n; i += 3) {
      std::string k = Key(i);
      ASSERT_EQ(FhDeleteI(&g.fcb, k.data(), uint16_t(k.size()), 0), 0) << i;
    }
    for (int i = n; i < n + 150; i++)
      ASSERT_EQ(fhtest::WriteIsam(g.fcb, Record(i, form == kByteFormVariable)), 0) << i;
    // Climbs that run out of parents at the right edge leave their text
    // lines; no sector failed.
    std::string text = LogText();
    EXPECT_EQ(text.find("I58"), std::string::npos) << text;
    EXPECT_EQ(text.find("(I60)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Verify Error"), std::string::npos) << text;
    // Removed so that the next form's text is judged alone; the log is appended to, never started
    // over.
    unlink(LogFile().c_str());
    LogOn(false);
  }
}

// ---- Entries ---------------------------------------------------------------------------

// The dump lines od gives of n bytes at offset, reformatted as the log
// writes them.
std::vector<std::string> OdDump(const std::string &path, uint64_t offset, size_t n) {
  // An independent dump to hold the log's against. The -v option stops od from folding repeated
  // lines into a star, and LC_ALL=C makes awk print one byte per value. Awk maps each hex pair
  // back to its number, leaves a wider gap after the eighth, and shows values up to 32, the blank
  // included, as a dot.
  std::string cmd = "LC_ALL=C od -An -tx1 -v -j " + std::to_string(offset) + " -N " +
                    std::to_string(n) + " '" + path + "' | LC_ALL=C awk '" +
                    "BEGIN { for (i = 0; i < 256; i++) v[sprintf(\"%02x\", i)] = i }"
                    "{ h = \"\"; c = \"\";"
                    "  for (i = 1; i <= NF; i++) {"
                    "    h = h $i \" \"; if (i == 8) h = h \"  \";"
                    "    c = c (v[$i] > 32 ? sprintf(\"%c\", v[$i]) : \".\") }"
                    "  print h \"  \" c }'";
  std::vector<std::string> out;
  std::istringstream in(fhtest::RunCommand(cmd));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Masks what changes from run to run: the date and time of the entry.
std::vector<std::string> Masked(std::vector<std::string> lines) {
  // Only the line with both the date and the time is replaced; everything else in an entry must
  // match literally.
  for (std::string &l : lines)
    if (l.rfind("Date: ", 0) == 0 && l.find("  Time: ") != std::string::npos) l = "Date: *";
  return lines;
}

TEST_F(VerifyLog, CountAboveTheSectorWritesTheEngineAndVerbEntriesWithTheSectorDump) {
  Make(kNumberForm, 200);
  CloseFiles();
  IsamFile &probe = Reopen(kNumberForm);
  // The probe is opened only to learn where the child lies, and it is closed before the sector is
  // changed, so no open file holds the old contents.
  const uint32_t child = FirstChild(probe.d());
  const uint64_t lfa = IsiLfaOf(&probe.d(), child);
  CloseFiles();
  std::vector<uint8_t> s = ReadAt(index_, lfa, kIsiSectorSize);
  // 200 is above the 15 entries a sector takes here, which gives code 10.
  s[kIsiTreeCount] = 200;
  WriteAt(index_, lfa, s);
  // Taken before the failing read, so the expected header values come from the disk and not from
  // the descriptor under test.
  std::vector<uint8_t> header = ReadAt(index_, 0, 64);

  IsamFile &f = Reopen(kNumberForm);
  LogOn(true);
  EXPECT_EQ(ReadKey(f, Key(0)), "status " + std::to_string(FH_I58));
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(gFhLogHand, 0) << "the verb closes the log";
  const IsiFD &d = f.d();

  // Header values from the file's own bytes.
  auto h32 = [&](size_t at) { return Hex8(U32(header.data() + at)); };
  char line[128];
  char handle[16];
  // The handle is printed with uppercase digits, unlike the values from Hex8, so it is formatted
  // separately.
  snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(d.fd));
  // The fixed numbers follow from the 20-byte key: 12 bytes of fields and the key make 32, and 15
  // such entries take 480 bytes, which ends before the count at 500. Values that depend on the run
  // come from the process, the descriptor or the file's header.
  std::vector<std::string> want = {
      std::string(61, '='),
      "Date: *",
      "Process ID                   = '" + Hex8(uint32_t(getpid())) + "'",
      "FileName                     = '" + index_ + "'",
      "Copy of ISI FILE             = 'Not Copied!'",
      std::string("IsiHandle                    = '0x") + handle + "'",
      "                                Exclusive Share Read ShareNF",
      "Open Mode                    =  0         1     0    1", // shared, ShareNF
      "qSpinCntr                    = '" + h32(kIsiHdrSpinCntr) + "'",
      "qLFA                         = '" + Hex8(uint32_t(lfa)) + "'",
      "NextSeqDRN                   = '" + h32(kIsiHdrNextSeqDRN),
      "cbKey                        = '20'",
      "cbTotalKey                   = '32'",
      "cKeysPerSector               = '15'",
      "cbTxtOpSize                  = '31'",
      "pStack                       = '" + std::to_string(d.pStack) + "'",
  };
  // All 18 slots are printed whatever pStack is, with two-digit indexes from 00 to 17.
  for (unsigned i = 0; i < 18; i++) {
    snprintf(line, sizeof line, "qStack[%02u]                   = '%s'", i,
             Hex8(d.qStack[i]).c_str());
    want.push_back(line);
  }
  std::string prevKey(reinterpret_cast<const char *>(d.Prev.key));
  // The length of the previous entry is either 0 or the slot size 31, which is 0x001f, and the
  // test accepts both.
  std::vector<std::string> tail = {
      "Prev.qDataRecordNo           = '" + Hex8(d.Prev.qDataRecordNo) + "'",
      "Prev.qLessThanSector         = '" + Hex8(d.Prev.qLessThanSector) + "'",
      "Prev.duplicatID              = '0x0000'",
      "Prev.cRecordLength           = '" + std::string(d.Prev.cRecordLength ? "0x001f" : "0x0000") + "'",
      "Prev.key                     = '" + Key(0) + "'",
      "NoDupKey                     = '0'",
      "HeaderBuffer->TxtRecLen      = '30'",
      "HeaderBuffer->KeyLength      = '20'",
      "HeaderBuffer->I_Version      = '0xfc03'",
      "HeaderBuffer->Flag1          = '0x80'",
      "HeaderBuffer->Flag2          = '0x01'",
      "HeaderBuffer->NextSeqDRN     = '" + h32(kIsiHdrNextSeqDRN) + "'",
      "HeaderBuffer->DDRSector      = '" + h32(kIsiHdrDDRSector) + "'",
      "HeaderBuffer->RootSector     = '0x00000002'",
      "HeaderBuffer->FreeSector     = '" + h32(kIsiHdrFreeSector) + "'",
      "HeaderBuffer->FirstMapSector = '" + h32(kIsiHdrFirstMapSector) + "'",
      "HeaderBuffer->SpinCntr       = '" + h32(kIsiHdrSpinCntr) + "'",
  };
  want.insert(want.end(), tail.begin(), tail.end());
  struct stat st;
  ASSERT_EQ(stat(index_.c_str(), &st), 0);
  want.push_back("ISI FILE SIZE                = '" + Hex8(uint32_t(st.st_size)) + "'");
  want.push_back("ReadTreeSector: (Function)");
  want.push_back("  Error='I58'");
  want.push_back("  LFA=" + Hex8(uint32_t(lfa)) + "  Verify Error: 10");
  // 0x1f4 is 500, the offset of the count that was spoiled.
  want.push_back("  Bad Data Offset=0x1f4");
  want.push_back("  Sector Data=");
  std::vector<std::string> dump = OdDump(index_, lfa, kIsiSectorSize);
  // 512 bytes at 16 a line. Checked first, because a failing od would otherwise just shorten the
  // expected text.
  ASSERT_EQ(dump.size(), 32u);
  want.insert(want.end(), dump.begin(), dump.end());

  std::vector<std::string> got = Masked(Lines(LogText()));
  // Stops the test when the log is too short, since the loop and the iterator below index got up
  // to the size of want.
  ASSERT_GE(got.size(), want.size()) << LogText();
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "line " << i;
  // The search and the verb add their steps as text lines behind it.
  std::vector<std::string> rest(got.begin() + long(want.size()), got.end());
  // The steps come from the inside out: the search, the engine's read, then the verb. The
  // comparison is exact, so an additional line fails as well.
  EXPECT_EQ(rest, (std::vector<std::string>{"IsamReadKey: (Function.2.)", "Iread: (Function.2.)",
                                            "FhReadI: (Function.1.)"}));

  // The next failure opens the log again and appends a second entry.
  EXPECT_EQ(ReadKey(f, Key(0)), "status " + std::to_string(FH_I58));
  std::string all = LogText();
  // Each full entry opens with one rule of 61 equal signs, so counting the rules counts the
  // entries.
  size_t rules = 0;
  for (const std::string &l : Lines(all)) rules += l == std::string(61, '=');
  EXPECT_EQ(rules, 2u);
}

TEST_F(VerifyLog, ShortTreeSectorAndPointerOffTheGridGiveTheirEntries) {
  // A byte-form index whose last sector is cut short: I60 with the sector's
  // position and the extended error.
  Make(kByteFormVariable, 200);
  CloseFiles();
  struct stat st;
  ASSERT_EQ(stat(index_.c_str(), &st), 0);
  // The start of the last sector, taken while the index is whole; the second half of the test cuts
  // inside it.
  const uint64_t last = uint64_t(st.st_size) - kIsiSectorSize;
  {
    IsamFile &probe = Reopen(kByteFormVariable);
    const uint64_t lfa = IsiLfaOf(&probe.d(), FirstChild(probe.d()));
    CloseFiles();
    std::vector<uint8_t> s = ReadAt(index_, lfa, kIsiSectorSize);
    // The first child's greater-than pointer: inside the file, off the grid.
    PutU32(s.data() + kIsiTreeGreater, 2048 + 8);
    WriteAt(index_, lfa, s);
  }
  IsamFile &f = Reopen(kByteFormVariable);
  LogOn(true);
  // The first key lies in the first child, which now fails code 16.
  EXPECT_EQ(ReadKey(f, Key(0)), "status " + std::to_string(FH_I58));
  std::string text = LogText();
  // Code 16 points at 0x1fc, which is 508, the offset of the greater-than pointer.
  EXPECT_NE(text.find("  Verify Error: 16\r\n  Bad Data Offset=0x1fc\r\n  Sector Data=\r\n"),
            std::string::npos)
      << text;
  // Starts the second half with no log, so the text found there belongs to the short sector.
  unlink(LogFile().c_str());
  CloseFiles();

  // Cut the file inside its last sector, then read what lies there.
  ASSERT_EQ(truncate(index_.c_str(), off_t(last + 100)), 0);
  IsamFile &g = Reopen(kByteFormVariable);
  // Only searches that pass through the last sector fail, and which keys those are depends on how
  // the tree split, so the test asks for at least one.
  int failures = 0;
  for (int i = 0; i < 200; i++) {
    std::string got = ReadKey(g, Key(i));
    if (got == "status " + std::to_string(FH_I60)) failures++;
  }
  EXPECT_GT(failures, 0);
  text = LogText();
  EXPECT_NE(text.find(": (I60)\r\n  LFA=" + Hex8(uint32_t(last)) + "\r\n  Extended Error='SECRD:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("FhReadI: (Function.1.)\r\n"), std::string::npos);
}

// ---- With the option bit clear ---------------------------------------------------------

TEST_F(VerifyLog, BitClearWritesNothingAndVerifiesNothing) {
  // A duplicate number in a no-duplicates file: the engine's bounds take
  // it, verification refuses it.
  Make(kNumberForm, 200, /*noDup=*/true);
  CloseFiles();
  {
    IsamFile &probe = Reopen(kNumberForm);
    const uint64_t lfa = IsiLfaOf(&probe.d(), FirstChild(probe.d()));
    CloseFiles();
    std::vector<uint8_t> s = ReadAt(index_, lfa, kIsiSectorSize);
    // 32 is the size of an entry with a 20-byte key, so this is the duplicate number of the second
    // entry.
    PutU16(s.data() + 32 + 8, 1); // entry 1: Key(1)
    WriteAt(index_, lfa, s);
  }
  IsamFile &f = Reopen(kNumberForm);
  // Key(1) is the very entry that was changed, and with the bit clear it must still be read like
  // any other.
  EXPECT_EQ(ReadKey(f, Key(1)), Record(1, false));
  EXPECT_EQ(ReadKey(f, Key(150)), Record(150, false));
  EXPECT_EQ(ReadKey(f, "KEYnothing"), "OVER");
  // A failure with the bit clear writes nothing either.
  CloseFiles();
  // Five bytes cannot hold a header, so the open itself must fail, and again without a log.
  fhtest::WriteFile(index_, "short");
  IsamFile &g = File();
  EXPECT_NE(fhtest::OpenIsam(g.fcb, Shape(kNumberForm), index_, 0), 0);
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(gFhLogHand, 0);
  // Asked for directly, the open refuses as well and leaves no empty file behind.
  EXPECT_EQ(FhVerifyLogOpen(nullptr), -1);
  EXPECT_FALSE(LogExists());
}

TEST_F(VerifyLog, SameFailuresGiveTheSameErrorStateWithTheLogOnOrOff) {
  Make(kNumberForm, 200);
  CloseFiles();
  uint64_t lfa;
  {
    IsamFile &probe = Reopen(kNumberForm);
    lfa = IsiLfaOf(&probe.d(), FirstChild(probe.d()));
    CloseFiles();
  }
  std::vector<uint8_t> s = ReadAt(index_, lfa, kIsiSectorSize);
  // 99 is above what a sector holds, so every verb that goes down to this child fails in the same
  // place.
  s[kIsiTreeCount] = 99;
  WriteAt(index_, lfa, s);

  struct Outcome {
    int status;
    int error;
    int isamSaved;
    std::string ext;
    bool operator==(const Outcome &) const = default;
  };
  // Runs one fixed series of verbs and records the state after each. The file is reopened for each
  // run, so both start from the same position and the same disk contents.
  auto run = [&](bool on) {
    std::vector<Outcome> out;
    LogOn(on);
    IsamFile &f = Reopen(kNumberForm);
    // The status is evaluated before the body runs, so errno and the host's error cells are those
    // the verb left.
    auto note = [&](int st) {
      out.push_back({st, errno, Host().g.isamSavedError, Host().g.extErrorText});
    };
    std::string k = Key(0);
    errno = 0;
    note(FhReadI(&f.fcb, nullptr, 0, 0, k.data(), uint16_t(k.size())));
    // Only sets the position for the sequential read after it; its own outcome is not recorded.
    FhReadI(&f.fcb, nullptr, 0, 0, " ", 1);
    note(FhReadKS(&f.fcb, nullptr, 0));
    note(FhDeleteI(&f.fcb, k.data(), uint16_t(k.size()), 0));
    // The first 20 bytes become the text of Key(0) again, so this write searches its way into the
    // damaged sector too.
    Host().writeRecord = Record(1000, false).replace(0, 20, Key(0).substr(0, 19) + "0");
    Host().writeEor = true;
    note(FhWriteI(&f.fcb, nullptr, 0, nullptr));
    CloseFiles();
    return out;
  };
  // The run without the log has to come first: after the other one the file exists and its absence
  // could no longer be tested.
  std::vector<Outcome> off = run(false);
  EXPECT_FALSE(LogExists());
  std::vector<Outcome> on = run(true);
  EXPECT_TRUE(LogExists());
  ASSERT_EQ(off.size(), on.size());
  for (size_t i = 0; i < off.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(on[i].status, off[i].status);
    EXPECT_EQ(on[i].error, off[i].error);
    EXPECT_EQ(on[i].isamSaved, off[i].isamSaved);
    EXPECT_EQ(on[i].ext, off[i].ext);
  }
  // Without this, two runs in which nothing failed would also compare equal.
  EXPECT_EQ(off[0].status, FH_I58);
  // Each failing verb's entry: the engine's steps, then the verb's own
  // line; a verb that calls another adds its line behind the inner one's.
  std::string text = LogText();
  for (const char *steps : {"IsamReadKey: (Function.2.)\r\nIread: (Function.2.)\r\n"
                            "FhReadI: (Function.1.)\r\n",
                            "IsamReadKey: (Function.2.)\r\nIdelete_Read: (Function.2.)\r\n"
                            "FhDeleteI: (Function.1.)\r\n",
                            "Iwrite_Direct: (Function.2.)\r\nFhBasicWriteI: (Function.1.)\r\n"
                            "FhWriteI: (Function.1.)\r\n"})
    EXPECT_NE(text.find(steps), std::string::npos) << steps;
}

TEST_F(VerifyLog, EveryLogOperationKeepsTheErrorState) {
  LogOn(true);
  IsamFile &f = Make(kNumberForm, 5);
  // Plants values that no log call would produce by itself; kept() looks for the same three after
  // each operation.
  auto set = [] {
    errno = 77; // the test host's error cell is errno
    Host().g.isamSavedError = 1234;
    snprintf(Host().g.extErrorText, sizeof Host().g.extErrorText, "%s", "SECRD:00000800h WINERR:Dh");
  };
  auto kept = [] {
    EXPECT_EQ(errno, 77);
    EXPECT_EQ(Host().g.isamSavedError, 1234);
    EXPECT_STREQ(Host().g.extErrorText, "SECRD:00000800h WINERR:Dh");
  };
  uint8_t bytes[40];
  // Multiples of 7 cut to a byte give both printable and unprintable values. Forty bytes fill two
  // dump lines and half of a third, which starts at 32 * 7 = 224, or e0.
  for (int i = 0; i < 40; i++) bytes[i] = uint8_t(i * 7);
  set();
  EXPECT_EQ(FhVerifyOpenAndLogData(&f.d(), "text\r\n", 3), 0);
  kept();
  EXPECT_EQ(FhVerifyLogSector(&f.d(), "dump\r\n", bytes, sizeof bytes), 0);
  kept();
  EXPECT_EQ(FhVerifyLogData(nullptr, "more\r\n", 1), 0);
  kept();
  FhVerifyLogClose();
  kept();
  // Writing does not open a closed log: both calls return -1 until FhVerifyLogOpenEx has opened it
  // again.
  EXPECT_EQ(FhVerifyLogData(nullptr, "closed\r\n", 0), -1);
  EXPECT_EQ(FhVerifyLogSector(nullptr, "closed\r\n", bytes, 4), -1);
  EXPECT_EQ(FhVerifyLogOpenEx(nullptr), 0);
  kept();
  IsiLogFailure(&f.d(), kIsiLogFull, bytes, sizeof bytes, "Test: (Function.%d.)\r\n", 9);
  kept();
  FhVerifyLogClose();
  // The log keeps its own copies of the error state it met, and they must equal what set()
  // planted.
  EXPECT_STREQ(gFhLogExtendedError, "SECRD:00000800h WINERR:Dh");
  EXPECT_EQ(gFhLogErrno, 77);
  EXPECT_EQ(gFhLogpErrnoValue, 77u);
  EXPECT_EQ(gFhLogLastError, 1234u);

  // A partial last dump line and the two-blank gap after the eighth byte.
  std::string text = LogText();
  // The values 00 to 1c show as dots, and 23 is the first that shows as itself.
  EXPECT_NE(text.find("dump\r\n00 07 0e 15 1c 23 2a 31   38 3f 46 4d 54 5b 62 69   .....#*18?FMT[bi\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\ne0 e7 ee f5 fc 03 0a 11  "), std::string::npos);
  EXPECT_NE(text.find("Test: (Function.9.)\r\n\r\n00 07"), std::string::npos);
  // Flags 1 without a descriptor: header lines only.
  EXPECT_NE(text.find("'\r\nmore\r\n"), std::string::npos);
}

TEST_F(VerifyLog, LongTextsAreCutToTheEntryBuffer) {
  LogOn(true);
  // Far longer than the entry buffer, so the formatted text has to be cut and still end in a null
  // byte.
  std::string longKey(3000, 'k');
  IsiLogFailure(nullptr, kIsiLogText, nullptr, 0, "Long: %s\r\n", longKey.c_str());
  EXPECT_EQ(strlen(gFhLogBuf), sizeof gFhLogBuf - 1);
  FhVerifyLogClose();
  // Without a descriptor no header is written, so the file holds just the cut text and lost no
  // further byte.
  EXPECT_EQ(LogText().size(), sizeof gFhLogBuf - 1);
}

// ---- The log's name ---------------------------------------------------------------------

TEST_F(VerifyLog, NameIsTheDirectorySlashAndTheProcessIdOrMorvex3) {
  EXPECT_EQ(std::string(gFhLogPath), logDir_ + "/");
  EXPECT_EQ(gFhLogInitialized, 1);
  LogOn(true);
  // Created with mode 0666 (less the umask) ...
  mode_t mask = umask(0);
  EXPECT_EQ(FhVerifyOpenAndLogData(nullptr, "zero\r\n", 0), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  FhVerifyLogClose();
  // ... and never truncated: a log that exists is appended to.
  fhtest::WriteFile(LogFile(), "old\r\n");
  EXPECT_EQ(FhVerifyOpenAndLogData(nullptr, "one\r\n", 0), 0);
  EXPECT_EQ(std::string(gFhLogName), LogFile());
  // Four digits and ".log" make the least length, 8.
  EXPECT_GE(OwnName().size(), 8u);

  // A forked child writing through the inherited descriptor appends; once
  // it opens a log of its own it has its own file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FhVerifyLogData(nullptr, "child inherited\r\n", 0);
    FhVerifyLogClose();
    FhVerifyOpenAndLogData(nullptr, "child own\r\n", 0);
    FhVerifyLogClose();
    // Leaves without returning into the test framework, so the child neither runs TearDown, which
    // would remove the shared directory, nor reports results of its own.
    _exit(0);
  }
  int status = 0;
  // Waiting before "two" is written fixes the order of the lines compared below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  FhVerifyLogData(nullptr, "two\r\n", 0);
  FhVerifyLogClose();
  EXPECT_EQ(LogText(), "old\r\none\r\nchild inherited\r\ntwo\r\n");
  EXPECT_EQ(fhtest::ReadFile(logDir_ + "/" + OwnName(child)), "child own\r\n");

  // Morvex3.log: one entry, the log left closed; nothing with the bit clear.
  EXPECT_EQ(FhVerifyOpenAndLogData(nullptr, "open\r\n", 0), 0);
  EXPECT_EQ(FhVerifyMorvex3LogData(nullptr, "m3\r\n", 0), 0);
  EXPECT_EQ(gFhLogHand, 0);
  EXPECT_EQ(fhtest::ReadFile(logDir_ + "/Morvex3.log"), "m3\r\n");
  LogOn(false);
  EXPECT_EQ(FhVerifyMorvex3LogData(nullptr, "m3 again\r\n", 0), -1);
  EXPECT_EQ(fhtest::ReadFile(logDir_ + "/Morvex3.log"), "m3\r\n");
  EXPECT_EQ(FhVerifyLogCopyIsi(), 0); // a log was named
}

TEST_F(VerifyLog, TooLongADirectoryTurnsTheLogOff) {
  // 250 characters with a slash, a 12-character name and the null byte come to 264, more than the
  // 260 that the sum further down allows.
  Host().env["PLB_ISILOGPATH"] = "/tmp/" + std::string(245, 'd');
  FhVerifyLogInit();
  EXPECT_STREQ(gFhLogPath, "");
  LogOn(true);
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Moves to the test's directory, where a log named without any path would land and be noticed.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(FhVerifyOpenAndLogData(nullptr, "x\r\n", 0), -1);
  struct stat st;
  EXPECT_NE(stat(OwnName().c_str(), &st), 0) << "no log in the current directory";
  ASSERT_EQ(chdir(cwd), 0);
  // One that fits with its '/' and the longest name is kept.
  std::string fits = "/" + std::string(260 - 1 - 1 - 12 - 1, 'e');
  Host().env["PLB_ISILOGPATH"] = fits;
  FhVerifyLogInit();
  EXPECT_EQ(std::string(gFhLogPath), fits + "/");
}

TEST_F(VerifyLog, LinkAtTheLogsNameIsNotFollowed) {
  std::string victim = dir_ + "/victim";
  fhtest::WriteFile(victim, "precious");
  // The link sits at the exact name this process would use, so opening the log meets it first.
  ASSERT_EQ(symlink(victim.c_str(), LogFile().c_str()), 0);
  LogOn(true);
  EXPECT_EQ(FhVerifyLogOpen(nullptr), -1);
  EXPECT_EQ(gFhLogHand, 0);
  IsamFile &f = Make(kNumberForm, 3);
  std::string k = "KEYnothing";
  errno = 0;
  // A log that cannot be opened must not disturb the verbs: the missing key still gives status 0.
  EXPECT_EQ(FhReadI(&f.fcb, nullptr, 0, 0, k.data(), uint16_t(k.size())), 0);
  IsiLogFailure(&f.d(), kIsiLogFull, nullptr, 0, "Test: (Function.1.)\r\n");
  EXPECT_EQ(fhtest::ReadFile(victim), "precious");
}

TEST_F(VerifyLog, RedirectRecordSizesAtOpenWriteNoEntry) {
  // The remote floor decides which sizes are redirect records; this one
  // knows the 772-byte record only.
  auto saved = gFhUpper.remote.CheckForMfdSize;
  gFhUpper.remote.CheckForMfdSize = [](int64_t size, const void *) { return size == 772 ? 1 : 0; };
  // The front of a real index, so that only its length is wrong.
  Make(kNumberForm, 3);
  CloseFiles();
  // 772 bytes is the one size the replaced function accepts, and 700, used further down, is one it
  // does not.
  const std::string front = fhtest::ReadFile(index_).substr(0, 772);
  LogOn(true);
  fhtest::WriteFile(index_, front);
  IsamFile &f = File();
  EXPECT_NE(fhtest::OpenIsam(f.fcb, Shape(kNumberForm), index_, 0), 0);
  EXPECT_FALSE(LogExists());
  // Any other short file is a broken index and gets its entry.
  fhtest::WriteFile(index_, front.substr(0, 700));
  IsamFile &g = File();
  // The short file fails here too, but now with the I60 entry, whose position 0 shows that reading
  // the control sectors failed.
  EXPECT_EQ(fhtest::OpenIsam(g.fcb, Shape(kNumberForm), index_, 0), FH_I60);
  gFhUpper.remote.CheckForMfdSize = saved;
  EXPECT_NE(LogText().find("ReadControlSectors: (I60)\r\n  FD->qLFA=0x00000000\r\n"),
            std::string::npos)
      << LogText();
}

} // namespace
