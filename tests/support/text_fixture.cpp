// text_fixture.cpp - the other program of the text-file tests.
#include "support/text_fixture.h"

#include <unistd.h>

namespace fhtest {
namespace {

// The rest of the command line, less the blank in front of it.
std::string Rest(std::istringstream &args) {
  std::string text;
  std::getline(args, text);
  // Only one blank goes, so a record text may itself begin with blanks: "update 1  X" writes " X".
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

} // namespace

OtherProgram::OtherProgram(std::string path, uint32_t flags, uint16_t recordLength, bool fixed)
    : LockChild(std::move(path)), flags_(flags), recordLength_(recordLength), fixed_(fixed) {}

FhErrorCode OtherProgram::OpenShared(FCB *f) const {
  return TextFileTest::Open(*f, path(), flags_, 0, recordLength_, fixed_);
}

std::optional<std::string> OtherProgram::Command(const std::string &op,
                                                 std::istringstream &args) {
  if (op == "open") return Num(OpenShared(&held_));
  if (op == "record-lock" || op == "record-unlock") {
    int64_t pos = 0, ms = 0;
    std::string after;
    args >> pos;
    if (op == "record-lock") return Num(LockRecord_Nowait(&held_, pos, 1));
    // Without a complete "after MS" the condition fails and the unlock is made at once.
    if (args >> after >> ms && after == "after" && ms > 0)
      usleep(static_cast<useconds_t>(ms * 1000));
    return Num(UnLockOneRecord(&held_, pos, 1));
  }
  if (op != "update" && op != "append" && op != "cut") return std::nullopt;

  int64_t n = 0;
  // An append carries no number; extracting one here would fail the stream and lose the text.
  if (op != "append") args >> n;
  const std::string text = Rest(args);
  FCB f;
  // Open zeroes f before using it, so it needs no initializer.
  FhErrorCode rc = OpenShared(&f);
  if (rc) return Num(rc);
  if (op == "update") {
    // The read makes record n the current one, which the update then rewrites; a failed read skips
    // the update.
    rc = TextFileTest::Read(f, n);
    if (rc == 0) rc = TextFileTest::Update(f, text, 1);
  } else if (op == "append") {
    rc = TextFileTest::Write(f, FH_RN_EOF, text);
  } else {
    rc = FhWeofD(&f, n);
  }
  // Closes even after a failed verb, whose status takes precedence over the close's.
  FhErrorCode close = FhCloseD(&f, 0);
  return Num(rc ? rc : close);
}

} // namespace fhtest
