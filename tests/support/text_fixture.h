// text_fixture.h - the frame of a text-file test: a freshly bound test host,
// a temporary directory, FCBs that are closed when the test ends, the text
// verbs as the tests call them, and another program working on the file.
#pragma once

#include <string.h>

#include <deque>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace fhtest {

class OtherProgram;

class TextFileTest : public ::testing::Test {
  friend class OtherProgram; // runs the same verbs in the other process

protected:
  void SetUp() override {
    BindTestHost();
    dir_ = MakeTempDir();
  }

  void TearDown() override {
    child_.Stop();
    for (FCB &f : fcbs_)
      if (f.fd) FhCloseD(&f, 0);
    RemoveTree(dir_);
  }

  std::string Path(const char *name) const { return dir_ + "/" + name; }

  // A zeroed FCB that the fixture closes at the end of the test.
  FCB &Fcb() {
    fcbs_.emplace_back();
    memset(&fcbs_.back(), 0, sizeof(FCB));
    return fcbs_.back();
  }

  // OPEN (prep 0) or PREP (1) of path into f, which is zeroed first: fixed
  // records of recordLength characters, or variable ones in slots of
  // recordLength (0 = 256); fileFlags are ORed into the FCB's file flags.
  static FhErrorCode Open(FCB &f, const std::string &path, uint32_t flags, uint8_t prep,
                          uint16_t recordLength, bool fixed, uint8_t fileFlags = 0) {
    memset(&f, 0, sizeof f);
    f.recordLength = recordLength;
    f.fileFlags = static_cast<uint8_t>((fixed ? FH_FILE_FIXED : 0) | fileFlags);
    return FhOpenD(&f, path.c_str(), flags, prep);
  }

  // The same into a fresh FCB of the fixture; the open must succeed.
  FCB &Open(const std::string &path, uint32_t flags, uint16_t recordLength, bool fixed,
            bool prep = false) {
    FCB &f = Fcb();
    EXPECT_EQ(Open(f, path, flags, prep ? 1 : 0, recordLength, fixed), 0) << path;
    return f;
  }

  // WRITE and WRITAB of text as record rn (a number, FH_RN_NEXT or
  // FH_RN_EOF), with or without its end of record.
  static FhErrorCode Write(FCB &f, int64_t rn, const std::string &text, bool eor = true) {
    f.recordNumber = rn;
    Host().writeRecord = text;
    Host().writeEor = eor;
    return FhWriteD(&f, nullptr);
  }

  static FhErrorCode Writab(FCB &f, int64_t rn, const std::string &text, bool eor = true) {
    f.recordNumber = rn;
    Host().writeRecord = text;
    Host().writeEor = eor;
    return FhWritabD(&f, nullptr);
  }

  // UPDATE of the current record with text.
  static FhErrorCode Update(FCB &f, const std::string &text, uint8_t mode, bool eor = true) {
    Host().writeRecord = text;
    Host().writeEor = eor;
    return FhUpdateD(&f, nullptr, mode);
  }

  // READ of record rn (a number, FH_RN_NEXT, FH_RN_PREVIOUS or FH_RN_EOF);
  // the record lands in Host().readRecord.  LESS and BEYOND are cleared
  // first, so that they show what this read found.  OVER is left as it
  // was: a read must clear it itself.
  static FhErrorCode Read(FCB &f, int64_t rn, uint8_t lockFlag = 0) {
    Host().u.lessFlag = 0;
    Host().u.beyondFlag = 0;
    f.recordNumber = rn;
    return FhTextRead(&f, nullptr, lockFlag);
  }

  std::string dir_;
  std::deque<FCB> fcbs_;
  ChildProcess child_; // stopped before the FCBs are closed
};

// A text-file test around one file, data.txt, and one FCB of it that the
// test opens, reopens and closes itself; what the FCB still holds at the
// end is freed.
class OneTextFileTest : public TextFileTest {
protected:
  void SetUp() override {
    TextFileTest::SetUp();
    path_ = Path("data.txt");
  }

  void TearDown() override {
    child_.Stop();
    TxtFree(&fcb_);
    TextFileTest::TearDown();
  }

  std::string path_;
  FCB fcb_{};
};

// The other program of a text-file test.  Besides the commands of
// LockChild it knows the file's layout (the open's flags, fixed records of
// recordLength characters or variable ones) and runs text verbs:
//   open                         OPEN of the file, shared, into an FCB it
//                                keeps; reply the status
//   record-lock POS              LockRecord_Nowait of one byte through
//                                that FCB; reply its result
//   record-unlock POS [after MS] UnLockOneRecord of it, after waiting MS
//                                milliseconds when asked; reply its result
// and, each through an FCB that it opens for the verb and closes after it,
// as another program would, replying the first failing status or 0:
//   update N TEXT                READ of record N, then UPDATE with TEXT
//   append TEXT                  WRITE at the end of file
//   cut N                        WEOF at record N
class OtherProgram : public LockChild {
public:
  OtherProgram(std::string path, uint32_t flags, uint16_t recordLength, bool fixed);

protected:
  std::optional<std::string> Command(const std::string &op, std::istringstream &args) override;

private:
  FhErrorCode OpenShared(FCB *f) const;

  uint32_t flags_;
  uint16_t recordLength_;
  bool fixed_;
  FCB held_{};
};

// printf's own padding is the oracle for blank-filled fixed records.
inline std::string Printf(const std::string &args) { return RunCommand("printf " + args); }

} // namespace fhtest
