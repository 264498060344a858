// text_model_test.cpp - random sequences of the text-file verbs, checked
// after every verb against a model that knows the file only as its bytes
// and where the FCB stands in them.
//
// The verbs mix reads by number, in sequence, at the end and backwards,
// every write, UPDATE, DELETE, WEOF, POSITEOF, REPOSIT, FLUSH and CLOSE with
// a new OPEN or PREP, exclusive and shared, on files of variable and of
// fixed records.  While this process has the file open shared, a second
// process appends records and updates existing ones between its verbs.
// The model states what a program must see: every read delivers the bytes
// the file holds when the read starts, whoever wrote them; OVER comes
// exactly at the ends of the file; nothing written is lost, so at each
// CLOSE the file holds the model's bytes.
//
// When a sequence fails, it is replayed on a fresh file with verbs left
// out for as long as it still fails the same way, and the shortest
// sequence found is printed with the failure.
//
// FH_MODEL_SEED in the environment replaces the default seed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::kOpenCrLf;
using fhtest::kOpenLf;

std::string Status(int rc) {
  if (rc == 0) return "0";
  char buf[16];
  if (rc > 0xFF && rc <= 0xFFFF)
    snprintf(buf, sizeof buf, "%c%02X", static_cast<char>(rc >> 8), rc & 0xFF);
  else
    snprintf(buf, sizeof buf, "%d", rc);
  return buf;
}

std::string Visible(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += c == 0      ? "@"
           : c == '\r' ? "<cr>"
           : c == '\n' ? "<lf>"
                       : std::string(1, static_cast<char>(c));
  return out;
}

std::string Quoted(const std::string &text) { return "\"" + Visible(text) + "\""; }

// ---- the file's layout ----------------------------------------------------------

struct Layout {
  const char *name;
  bool fixed;
  uint32_t eorFlag; // kOpenLf or kOpenCrLf
  const char *eor;
  uint16_t length; // fixed: characters of a record; variable: the slot
};

// ---- the model -------------------------------------------------------------------

struct Rec {
  int64_t start = 0, end = 0; // first byte, one behind the end of record
  std::string text;
  bool ended = false; // it has its end-of-record bytes
};

// The file as bytes.  Fixed records fill whole slots (characters padded
// with blanks, then the end of record), a deleted one is a slot of NUL
// bytes.  Reads step over NUL bytes as the host's NUL mode 255 asks: those
// in front of a record move its start.
class Model {
public:
  explicit Model(const Layout &l)
      : fixed(l.fixed), eor(l.eor), chars(l.length),
        slot(l.fixed ? l.length + static_cast<int64_t>(strlen(l.eor)) : l.length) {}

  int64_t Size() const { return static_cast<int64_t>(bytes.size()); }
  int64_t Slots() const { return Size() / slot; }

  // The record a sequential read from `at` delivers; false at the end.
  bool ReadAt(int64_t at, Rec *r) const {
    int64_t i = at, n = Size();
    while (i < n && bytes[i] == '\0') i++;
    if (i >= n) return false;
    r->start = i;
    r->text.clear();
    r->ended = false;
    while (i < n) {
      if (bytes.compare(i, eor.size(), eor) == 0) {
        i += static_cast<int64_t>(eor.size());
        r->ended = true;
        break;
      }
      if (bytes[i] != '\0') r->text += bytes[i];
      i++;
    }
    r->end = i;
    return true;
  }

  std::vector<Rec> Records() const {
    std::vector<Rec> out;
    Rec r;
    for (int64_t at = 0; ReadAt(at, &r); at = r.end) out.push_back(r);
    return out;
  }

  // The record in front of the one that starts at `at`.
  bool Previous(int64_t at, Rec *r) const {
    bool found = false;
    for (const Rec &x : Records()) {
      if (x.start >= at) break;
      *r = x;
      found = true;
    }
    return found;
  }

  // A position the verbs may be sent to: a record's start or the end, and
  // for fixed records any slot.
  bool Boundary(int64_t p) const {
    if (p < 0 || p > Size()) return false;
    if (fixed) return p % slot == 0;
    if (p == Size()) return true;
    for (const Rec &r : Records())
      if (r.start == p) return true;
    return false;
  }

  bool Deleted(int64_t n) const {
    return bytes.find_first_not_of('\0', n * slot) >= static_cast<size_t>((n + 1) * slot);
  }

  bool Cut(const std::string &text) const { return fixed && text.size() > chars; }

  // A record as WRITE leaves it.
  std::string Written(const std::string &text) const {
    if (!fixed) return text + eor;
    std::string r = text.substr(0, std::min(text.size(), chars));
    r.resize(chars, ' ');
    return r + eor;
  }

  void Put(int64_t at, const std::string &b) {
    if (bytes.size() < at + b.size()) bytes.resize(at + b.size());
    bytes.replace(at, b.size(), b);
  }

  // UPDATE mode 1 of the record at `at`: the new value, blank-padded or cut
  // to the old record's characters (a fixed record's are its length); a
  // last record without its end of record gets one.  True when the value
  // was cut, which sets OVER.
  bool Update(int64_t at, const std::string &text) {
    Rec r;
    ReadAt(at, &r);
    size_t room = fixed ? chars : r.text.size();
    std::string v = text.substr(0, std::min(text.size(), room));
    v.resize(room, ' ');
    if (!fixed && !r.ended) v += eor;
    Put(at, v);
    return text.size() > room;
  }

  const bool fixed;
  const std::string eor;
  const size_t chars;
  const int64_t slot;
  std::string bytes;
  bool exists = false;
};

// ---- the verbs -------------------------------------------------------------------

enum class Kind {
  kReadN, kReadNext, kReadEof, kReadPrev, kWriteN, kWriteNext, kWriteEof, kWritab, kUpdate,
  kDeleteN, kDeleteCur, kWeofHere, kWeofN, kPositEof, kRepositByte, kRepositRec, kFlush,
  kReopen, kOtherAppend, kOtherUpdate, kCount
};

struct Verb {
  Kind kind;
  int64_t n = 0;      // record number, or byte position (REPOSIT 0, the other's UPDATE)
  std::string text;   // the record to write
  bool exclusive = false, prep = false; // the OPEN of kReopen
  bool clearOver = false; // the host clears OVER before a write verb
};

std::string Describe(const Verb &v) {
  std::string n = std::to_string(v.n), t = " " + Quoted(v.text);
  std::string over = v.clearOver ? " (OVER cleared)" : "";
  switch (v.kind) {
  case Kind::kReadN: return "READ " + n;
  case Kind::kReadNext: return "READ -1";
  case Kind::kReadEof: return "READ -3";
  case Kind::kReadPrev: return "READ -4";
  case Kind::kWriteN: return "WRITE " + n + t + over;
  case Kind::kWriteNext: return "WRITE -1" + t + over;
  case Kind::kWriteEof: return "WRITE -3" + t + over;
  case Kind::kWritab: return "WRITAB " + n + t + over;
  case Kind::kUpdate: return "UPDATE" + t + over;
  case Kind::kDeleteN: return "DELETE " + n;
  case Kind::kDeleteCur: return "DELETE current";
  case Kind::kWeofHere: return "WEOF -1";
  case Kind::kWeofN: return "WEOF " + n;
  case Kind::kPositEof: return "POSITEOF";
  case Kind::kRepositByte: return "REPOSIT " + n + " mode 0";
  case Kind::kRepositRec: return "REPOSIT " + n + " mode 2";
  case Kind::kFlush: return "FLUSH";
  case Kind::kReopen:
    return std::string("CLOSE, ") + (v.prep ? "PREP " : "OPEN ") +
           (v.exclusive ? "exclusive" : "shared");
  case Kind::kOtherAppend: return "other process: WRITE -3" + t;
  case Kind::kOtherUpdate: return "other process: UPDATE of the record at " + n + t;
  case Kind::kCount: break;
  }
  return "?";
}

// ---- the other process -----------------------------------------------------------

// Commands: "open PATH FLAGS LENGTH FIXED", "close", "append|TEXT",
// "update POS|TEXT".  The answer is the status of the verbs.
std::string OtherProcess(const std::string &command) {
  static FCB c;
  static bool fixed;
  fhtest::TestHost &h = Host();
  size_t bar = command.find('|');
  std::string text = bar == std::string::npos ? "" : command.substr(bar + 1);
  std::istringstream in(command.substr(0, bar));
  std::string op;
  in >> op;
  if (op == "open") {
    std::string path;
    uint32_t flags = 0;
    int length = 0, fx = 0;
    in >> path >> flags >> length >> fx;
    memset(&c, 0, sizeof c);
    fixed = fx != 0;
    c.recordLength = static_cast<uint16_t>(length);
    c.fileFlags = fixed ? kFileFixed : 0;
    return Status(FhOpenD(&c, path.c_str(), flags, 0));
  }
  if (op == "close") return Status(FhCloseD(&c, 0));
  h.writeRecord = text;
  h.writeEor = true;
  if (op == "append") {
    c.recordNumber = FH_RN_EOF;
    return Status(FhWriteD(&c, nullptr));
  }
  if (op == "update") {
    long long pos = 0;
    in >> pos;
    // A fixed record is read by number, a variable one from its position.
    FhErrorCode rc;
    if (fixed) {
      c.recordNumber = pos / c.slotSize;
      rc = FhTextRead(&c, nullptr, 0);
    } else {
      rc = FhRepositD(&c, pos, 0);
    }
    if (rc) return "read " + Status(rc);
    return Status(FhUpdateD(&c, nullptr, 1));
  }
  return "?";
}

// ---- one file, its FCB and its model ---------------------------------------------

class Runner {
public:
  Runner(const Layout &l, std::string path, fhtest::ChildProcess *other)
      : m(l), layout_(l), path_(std::move(path)), other_(other) {
    memset(&f_, 0, sizeof f_);
    unlink(path_.c_str());
  }
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;
  ~Runner() {
    if (otherOpen_) other_->Ask("close");
    if (open_ && f_.fd) FhCloseD(&f_, 0);
    unlink(path_.c_str());
  }

  // Runs one verb and compares what it gave with the model.  False when the
  // verb cannot run in this state or its outcome is not the model's to say.
  bool Apply(const Verb &v) {
    if (!Applicable(v)) return false;
    step_++;
    kind_ = v.kind;
    line_ = Describe(v);
    Run(v);
    trail.push_back(line_);
    return true;
  }

  bool Failed() const { return !failure.empty(); }
  bool Shared() const { return open_ && !exclusive_; }

  std::string failure;    // the first disagreement
  std::string failureKey; // its verb and what disagreed
  std::vector<std::string> trail;
  Model m;

private:
  bool Applicable(const Verb &v) const {
    const bool fixed = m.fixed;
    const int64_t size = m.Size(), slots = m.Slots();
    if (Failed()) return false;
    if (!open_) return v.kind == Kind::kReopen;
    switch (v.kind) {
    case Kind::kReadN: return fixed && v.n >= 0;
    case Kind::kReadNext: return seq_ >= 0;
    case Kind::kReadEof: return true;
    // Going back needs a record start: the end of a last record that had
    // no end of record is not one once a record is appended behind it.
    case Kind::kReadPrev: return cur_ >= 0 && m.Boundary(cur_);
    case Kind::kWriteN: return fixed && v.n >= 0 && v.n <= slots;
    case Kind::kWriteNext: return pos_ >= 0;
    case Kind::kWriteEof: return true;
    case Kind::kWritab: return fixed && v.n >= 0 && v.n < slots;
    case Kind::kUpdate: return last_ >= 0 && last_ < size;
    // A file that PREP made counts as untouched until a verb touches it,
    // and goes again at CLOSE: DELETE and FLUSH do not touch it.
    case Kind::kDeleteN: return fixed && !untouched_ && v.n >= 0;
    // The current record of a walk that stood at the end is the end:
    // once another process appended there, which record that is is not
    // the model's to say.  Nor is it after OVER at the start, where the
    // walk stands in front of the first record and the FCB on the record
    // it went back from.
    case Kind::kDeleteCur:
      return fixed && !untouched_ && cur_ >= 0 && !(curAtEnd_ && cur_ < size) && !overAtStart_;
    case Kind::kWeofHere: return pos_ >= 0;
    case Kind::kWeofN: return fixed && v.n >= 0 && v.n <= slots;
    case Kind::kPositEof: return true;
    case Kind::kRepositByte: return m.Boundary(v.n);
    case Kind::kRepositRec: return fixed && v.n >= 0 && v.n <= slots;
    case Kind::kFlush: return !untouched_;
    case Kind::kReopen: return true;
    // The other process works only beside a shared open that a verb has
    // touched (the CLOSE of an untouched PREP would remove its records).
    case Kind::kOtherAppend: return Shared() && !untouched_;
    case Kind::kOtherUpdate:
      if (!Shared() || untouched_ || v.n >= size || !m.Boundary(v.n)) return false;
      return !fixed || !m.Deleted(v.n / m.slot);
    case Kind::kCount: break;
    }
    return false;
  }

  void Fail(const std::string &what, const std::string &expected, const std::string &actual) {
    if (Failed()) return;
    failureKey = std::to_string(static_cast<int>(kind_)) + ":" + what;
    std::string t;
    size_t from = trail.size() > 40 ? trail.size() - 40 : 0;
    if (from) t += "  ...\n";
    for (size_t i = from; i < trail.size(); i++) t += "  " + trail[i] + "\n";
    failure = std::string(layout_.name) + ", step " + std::to_string(step_) + ": " + line_ + "\n" +
              "  " + what + ": expected " + expected + ", got " + actual + "\n" +
              "model " + Visible(m.bytes) + "\nverbs before it:\n" + t;
    line_ += "  <-- " + what + " " + actual + ", expected " + expected;
  }

  void ExpectStatus(int rc, int want) {
    line_ += ": " + Status(rc);
    if (rc != want) Fail("status", Status(want), Status(rc));
  }

  // A read: its status, the record delivered and OVER.
  void ExpectRead(int rc, int wantRc, bool wantOver, const std::string &want) {
    const std::string got = Host().readRecord;
    const int over = Host().u.overFlag;
    line_ += ": " + Status(rc) + (over ? " OVER" : "") + (rc == 0 ? " " + Quoted(got) : "");
    if (rc != wantRc) return Fail("status", Status(wantRc), Status(rc));
    if ((over != 0) != wantOver) return Fail("OVER", wantOver ? "1" : "0", std::to_string(over));
    if (rc == 0 && got != want) Fail("record", Quoted(want), Quoted(got));
  }

  // OVER after a write verb: set when the record was cut; otherwise as it
  // was, when the model knows that.
  void ExpectOver(bool cut, int before) {
    const int over = Host().u.overFlag;
    int want = cut ? 1 : before == 0 ? 0 : -1;
    if (over) line_ += " OVER";
    if (want >= 0 && (over != 0) != (want != 0))
      Fail("OVER", std::to_string(want), std::to_string(over));
    over_ = over != 0;
  }

  FhErrorCode Read(int64_t rn) {
    Host().readRecord = "(not called)";
    f_.recordNumber = rn;
    return FhTextRead(&f_, nullptr, 0);
  }

  FhErrorCode Write(Kind kind, int64_t rn, const std::string &text) {
    Host().writeRecord = text;
    Host().writeEor = true;
    f_.recordNumber = rn;
    return kind == Kind::kWritab ? FhWritabD(&f_, nullptr) : FhWriteD(&f_, nullptr);
  }

  // After a read that delivered r (null: OVER at the end).
  void ReadDone(const Rec *r) {
    if (r) {
      cur_ = last_ = r->start;
      pos_ = seq_ = r->end;
    } else {
      cur_ = pos_ = seq_ = m.Size();
      last_ = -1;
    }
    over_ = r == nullptr;
  }

  void Close() {
    if (otherOpen_) {
      std::string a = other_->Ask("close");
      otherOpen_ = false;
      if (a != "0") return Fail("the other process's CLOSE", "0", a);
    }
    FhErrorCode rc = FhCloseD(&f_, 0);
    open_ = false;
    if (rc) return Fail("CLOSE status", "0", Status(rc));
    if (untouched_) {
      // A PREP that no verb touched leaves no file.
      m.bytes.clear();
      m.exists = false;
      if (access(path_.c_str(), F_OK) == 0) Fail("file after CLOSE", "none", "a file");
      return;
    }
    std::string file = fhtest::ReadFile(path_);
    if (file != m.bytes) Fail("file after CLOSE", Visible(m.bytes), Visible(file));
  }

  void Reopen(const Verb &v) {
    if (open_) Close();
    if (Failed()) return;
    bool prep = v.prep || !m.exists;
    Verb effective = v;
    effective.prep = prep;
    line_ = Describe(effective);
    memset(&f_, 0, sizeof f_);
    f_.recordLength = layout_.length;
    f_.fileFlags = m.fixed ? kFileFixed : 0;
    uint32_t flags = layout_.eorFlag | (v.exclusive ? FH_OPEN_EXCLUSIVE : 0);
    FhErrorCode rc = FhOpenD(&f_, path_.c_str(), flags, prep ? 1 : 0);
    line_ += ": " + Status(rc);
    if (rc) return Fail("OPEN status", "0", Status(rc));
    open_ = true;
    exclusive_ = v.exclusive;
    untouched_ = prep;
    m.exists = true;
    if (f_.slotSize != m.slot)
      return Fail("slot size", std::to_string(m.slot), std::to_string(f_.slotSize));
    cur_ = pos_ = seq_ = 0;
    last_ = -1;
    over_ = -1;
    if (!exclusive_) {
      std::string a = other_->Ask("open " + path_ + " " + std::to_string(layout_.eorFlag) + " " +
                                  std::to_string(layout_.length) + " " + (m.fixed ? "1" : "0"));
      if (a != "0") return Fail("the other process's OPEN", "0", a);
      otherOpen_ = true;
    }
  }

  void Run(const Verb &v) {
    const int64_t S = m.slot;
    const int64_t size = m.Size();
    Rec r;
    FhErrorCode rc = 0;
    if (v.kind != Kind::kReopen && v.kind != Kind::kDeleteN && v.kind != Kind::kDeleteCur &&
        v.kind != Kind::kFlush && v.kind != Kind::kOtherAppend && v.kind != Kind::kOtherUpdate)
      untouched_ = false;
    int before = over_;
    if (v.kind != Kind::kDeleteN && v.kind != Kind::kDeleteCur && v.kind != Kind::kFlush &&
        v.kind != Kind::kOtherAppend && v.kind != Kind::kOtherUpdate)
      overAtStart_ = false;
    if (v.clearOver) {
      Host().u.overFlag = 0;
      before = 0;
    }
    switch (v.kind) {
    case Kind::kReadN: {
      rc = Read(v.n);
      if (v.n >= m.Slots()) {
        ExpectRead(rc, 0, true, "");
        ReadDone(nullptr);
      } else if (m.Deleted(v.n)) {
        ExpectRead(rc, FH_I44, false, "");
        // The walk stays on the deleted slot: the next record in sequence
        // is the one behind it, the previous one the one in front.
        cur_ = seq_ = v.n * S;
        pos_ = last_ = -1;
        over_ = 0;
      } else {
        m.ReadAt(v.n * S, &r);
        ExpectRead(rc, 0, false, r.text);
        ReadDone(&r);
      }
      break;
    }
    case Kind::kReadNext: {
      rc = Read(FH_RN_NEXT);
      bool found = m.ReadAt(seq_, &r);
      ExpectRead(rc, 0, !found, found ? r.text : "");
      ReadDone(found ? &r : nullptr);
      break;
    }
    case Kind::kReadEof:
      rc = Read(FH_RN_EOF);
      ExpectRead(rc, 0, true, "");
      ReadDone(nullptr);
      break;
    case Kind::kReadPrev: {
      rc = Read(FH_RN_PREVIOUS);
      bool found = m.Previous(cur_, &r);
      ExpectRead(rc, 0, !found, found ? r.text : "");
      if (found) {
        ReadDone(&r);
      } else {
        // OVER at the start: the walk stands in front of the first record.
        cur_ = pos_ = seq_ = 0;
        overAtStart_ = true;
        last_ = -1;
        over_ = 1;
      }
      break;
    }
    case Kind::kWriteN:
    case Kind::kWritab:
    case Kind::kWriteNext:
    case Kind::kWriteEof: {
      const bool next = v.kind == Kind::kWriteNext, atEnd = v.kind == Kind::kWriteEof;
      int64_t at = next ? pos_ : atEnd ? size : v.n * S;
      rc = Write(v.kind, next ? FH_RN_NEXT : atEnd ? FH_RN_EOF : v.n, v.text);
      ExpectStatus(rc, 0);
      // WRITE at the end starts from a clear OVER.
      ExpectOver(m.Cut(v.text), atEnd ? 0 : before);
      std::string b = m.Written(v.text);
      m.Put(at, b);
      cur_ = last_ = at;
      pos_ = seq_ = at + static_cast<int64_t>(b.size());
      break;
    }
    case Kind::kUpdate: {
      Host().writeRecord = v.text;
      Host().writeEor = true;
      rc = FhUpdateD(&f_, nullptr, 1);
      if (m.fixed && m.Deleted(last_ / S)) {
        ExpectStatus(rc, FH_I53);
        cur_ = pos_ = seq_ = last_ = -1;
        over_ = -1;
        break;
      }
      ExpectStatus(rc, 0);
      bool cut = m.Update(last_, v.text);
      ExpectOver(cut, 0); // UPDATE stops on OVER, so it starts from a clear one
      m.ReadAt(last_, &r);
      cur_ = last_;
      pos_ = seq_ = r.end;
      break;
    }
    case Kind::kDeleteN:
    case Kind::kDeleteCur: {
      bool current = v.kind == Kind::kDeleteCur;
      int64_t n = current ? cur_ / S : v.n;
      rc = FhDeleteD(&f_, current ? 1 : 0, current ? 0 : v.n);
      if (current) line_ += " (record " + std::to_string(n) + ")";
      if (n >= m.Slots()) {
        ExpectStatus(rc, FH_I68);
      } else {
        ExpectStatus(rc, 0);
        m.Put(n * S, std::string(S, '\0'));
      }
      last_ = -1;
      over_ = -1;
      break;
    }
    case Kind::kWeofHere:
      rc = FhWeofD(&f_, FH_RN_NEXT);
      ExpectStatus(rc, 0);
      if (pos_ < size) m.bytes.resize(pos_);
      seq_ = pos_;
      last_ = -1;
      over_ = -1;
      break;
    case Kind::kWeofN:
      rc = FhWeofD(&f_, v.n);
      ExpectStatus(rc, 0);
      m.bytes.resize(v.n * S);
      // The stream stands at the cut; which record is current is not said.
      pos_ = v.n * S;
      cur_ = seq_ = last_ = -1;
      over_ = -1;
      break;
    case Kind::kPositEof:
      rc = FhPositEofD(&f_);
      ExpectStatus(rc, 0);
      cur_ = pos_ = seq_ = size;
      last_ = -1;
      over_ = -1;
      break;
    case Kind::kRepositByte:
    case Kind::kRepositRec: {
      bool byRecord = v.kind == Kind::kRepositRec;
      int64_t p = byRecord ? v.n * S : v.n;
      rc = FhRepositD(&f_, v.n, byRecord ? 2 : 0);
      ExpectStatus(rc, 0);
      ExpectOver(p == size, 0); // OVER exactly at the end
      cur_ = pos_ = seq_ = p;
      last_ = p < size ? p : -1;
      break;
    }
    case Kind::kFlush:
      rc = FhFlushD(&f_);
      ExpectStatus(rc, 0);
      break;
    case Kind::kReopen:
      Reopen(v);
      break;
    case Kind::kOtherAppend: {
      std::string a = other_->Ask("append|" + v.text);
      line_ += ": " + a;
      if (a != "0") return Fail("the other process's status", "0", a);
      m.Put(size, m.Written(v.text));
      break;
    }
    case Kind::kOtherUpdate: {
      std::string a = other_->Ask("update " + std::to_string(v.n) + "|" + v.text);
      line_ += ": " + a;
      if (a != "0") return Fail("the other process's status", "0", a);
      m.Update(v.n, v.text);
      break;
    }
    case Kind::kCount:
      break;
    }
    if (v.kind != Kind::kOtherAppend && v.kind != Kind::kOtherUpdate)
      curAtEnd_ = cur_ >= 0 && cur_ == m.Size();
  }

  const Layout layout_;
  const std::string path_;
  fhtest::ChildProcess *other_;
  FCB f_;
  bool open_ = false, exclusive_ = false, untouched_ = false, otherOpen_ = false;
  // Where the FCB stands, as far as the model can say (-1: it cannot):
  // pos_ the character stream, where WRITE -1 and WEOF -1 work; seq_ where
  // READ -1 starts; cur_ the current record, the one READ -4 goes back
  // from and DELETE of the current record removes; last_ the record UPDATE
  // rewrites.  over_ is OVER as the verbs left it.
  int64_t pos_ = -1, seq_ = -1, cur_ = -1, last_ = -1;
  bool curAtEnd_ = false; // cur_ was the end of the file when it was set
  bool overAtStart_ = false; // the last READ -4 was OVER at the start
  int over_ = -1;
  int step_ = 0;
  Kind kind_ = Kind::kCount;
  std::string line_;
};

// ---- random sequences ------------------------------------------------------------

struct Weight {
  Kind kind;
  int weight;
};

// Reading back and in sequence around POSITEOF and REPOSIT is where the
// buffer and the positions part ways most easily: those verbs come most.
const Weight kWeights[] = {
    {Kind::kReadNext, 16}, {Kind::kReadPrev, 16}, {Kind::kPositEof, 8}, {Kind::kRepositByte, 8},
    {Kind::kRepositRec, 6}, {Kind::kReadEof, 3},  {Kind::kReadN, 7},     {Kind::kWriteNext, 6},
    {Kind::kWriteEof, 7},   {Kind::kWriteN, 4},   {Kind::kWritab, 3},    {Kind::kUpdate, 6},
    {Kind::kDeleteN, 3},    {Kind::kDeleteCur, 3}, {Kind::kWeofHere, 2}, {Kind::kWeofN, 2},
    {Kind::kFlush, 2},      {Kind::kReopen, 3},   {Kind::kOtherAppend, 7}, {Kind::kOtherUpdate, 8},
};

std::string Text(std::mt19937 &rng, size_t maxLength, const char *alphabet) {
  std::string t;
  size_t n = strlen(alphabet);
  for (size_t k = rng() % (maxLength + 1); k > 0; k--) t += alphabet[rng() % n];
  return t;
}

Verb Generate(std::mt19937 &rng, const Runner &run) {
  const Model &m = run.m;
  int total = 0;
  for (const Weight &w : kWeights) total += w.weight;
  int pick = static_cast<int>(rng() % total);
  Verb v{Kind::kFlush, 0, "", false, false, false};
  for (const Weight &w : kWeights) {
    if (pick < w.weight) {
      v.kind = w.kind;
      break;
    }
    pick -= w.weight;
  }
  const int64_t slots = m.Slots();
  const size_t maxLength = m.fixed ? m.chars + 2 : 14;
  // The other process writes lower case: a stale read shows at once.
  const bool other = v.kind == Kind::kOtherAppend || v.kind == Kind::kOtherUpdate;
  v.text = Text(rng, maxLength, other ? "abcxyz" : "ABCXYZ019 ");
  v.clearOver = rng() % 2;
  switch (v.kind) {
  case Kind::kReadN:
  case Kind::kDeleteN: v.n = rng() % (slots + 2); break;
  case Kind::kWriteN:
  case Kind::kWeofN:
  case Kind::kRepositRec: v.n = rng() % (slots + 1); break;
  case Kind::kWritab: v.n = slots ? rng() % slots : 0; break;
  case Kind::kRepositByte:
  case Kind::kOtherUpdate: {
    std::vector<int64_t> at;
    if (m.fixed) {
      for (int64_t k = 0; k <= slots; k++) at.push_back(k * m.slot);
    } else {
      for (const Rec &r : m.Records()) at.push_back(r.start);
      at.push_back(m.Size());
    }
    v.n = at[rng() % at.size()];
    break;
  }
  case Kind::kReopen:
    v.exclusive = rng() % 2;
    v.prep = rng() % 5 == 0;
    break;
  default: break;
  }
  return v;
}

// Replays verbs on a fresh file; the failure and its key, "" when none.
std::string Replay(const Layout &l, const std::vector<Verb> &verbs, fhtest::ChildProcess *other,
                   const std::string &path, std::string *key, std::vector<std::string> *trail) {
  Runner run(l, path, other);
  for (const Verb &v : verbs) {
    run.Apply(v);
    if (run.Failed()) break;
  }
  *key = run.failureKey;
  if (trail) *trail = run.trail;
  return run.failure;
}

// Leaves out runs of verbs, longest first, for as long as the sequence
// still fails with the same key.  Verbs that no longer fit the state they
// meet are passed over by the replay.
std::vector<Verb> Shrink(const Layout &l, std::vector<Verb> verbs, const std::string &key,
                         fhtest::ChildProcess *other, const std::string &path) {
  int budget = 600;
  const int64_t deadline = fhtest::NowMs() + 5000;
  for (size_t chunk = verbs.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
    bool progress = true;
    while (progress && budget > 0) {
      progress = false;
      for (size_t at = 0; at + chunk <= verbs.size() && budget > 0;) {
        std::vector<Verb> fewer(verbs.begin(), verbs.begin() + at);
        fewer.insert(fewer.end(), verbs.begin() + at + chunk, verbs.end());
        std::string k;
        if (--budget == 0 || fhtest::NowMs() > deadline) break;
        if (!Replay(l, fewer, other, path, &k, nullptr).empty() && k == key) {
          verbs = fewer;
          progress = true;
        } else {
          at += chunk;
        }
      }
    }
  }
  return verbs;
}

unsigned Seed() {
  const char *s = getenv("FH_MODEL_SEED");
  return s && *s ? static_cast<unsigned>(strtoul(s, nullptr, 10)) : 20250301u;
}

class TextModel : public fhtest::TextFileTest {
protected:
  void SetUp() override {
    fhtest::TextFileTest::SetUp();
    // Forked once the host is bound: the other process opens the files
    // itself, with descriptors and locks of its own.
    ASSERT_TRUE(child_.Start(OtherProcess));
  }

  // Rounds of random verbs on each layout, every round from a file that
  // does not exist yet, opened by PREP exclusive or shared by turns.
  void RunRounds(const std::vector<Layout> &layouts, int rounds, int steps) {
    const unsigned seed = Seed();
    printf("seed %u (FH_MODEL_SEED replaces it)\n", seed);
    int counts[static_cast<int>(Kind::kCount)] = {};
    int index = 0;
    for (const Layout &l : layouts) {
      for (int round = 0; round < rounds; round++, index++) {
        std::mt19937 rng(seed + static_cast<unsigned>(index));
        const std::string path = Path(("model" + std::to_string(index) + ".txt").c_str());
        std::vector<Verb> verbs;
        std::unique_ptr<Runner> run(new Runner(l, path, &child_));
        Verb first{Kind::kReopen, 0, "", false, false, false};
        first.prep = true;
        first.exclusive = round % 2 == 0;
        verbs.push_back(first);
        run->Apply(first);
        while (!run->Failed() && static_cast<int>(verbs.size()) < steps) {
          Verb v = Generate(rng, *run);
          if (run->Apply(v)) verbs.push_back(v);
        }
        if (!run->Failed()) {
          Verb last{Kind::kReopen, 0, "", false, false, false};
          run->Apply(last); // the file is compared at the CLOSE
        }
        for (const Verb &v : verbs) counts[static_cast<int>(v.kind)]++;
        if (!run->Failed()) continue;
        const std::string failure = run->failure, key = run->failureKey;
        run.reset();
        std::vector<Verb> shortest = Shrink(l, verbs, key, &child_, Path("shrink.txt"));
        std::vector<std::string> trail;
        std::string again;
        std::string replayed = Replay(l, shortest, &child_, Path("shrink.txt"), &again, &trail);
        std::string minimal;
        for (const std::string &t : trail) minimal += "  " + t + "\n";
        ADD_FAILURE() << "seed " << seed << ", round " << index << " (" << l.name << ")\n"
                      << failure << "shortest sequence found that fails the same way:\n"
                      << (replayed.empty() ? "  (none)\n" : minimal);
      }
    }
    static const char *const kNames[] = {
        "READ n", "READ -1", "READ -3", "READ -4", "WRITE n", "WRITE -1", "WRITE -3",
        "WRITAB", "UPDATE", "DELETE n", "DELETE current", "WEOF -1", "WEOF n", "POSITEOF",
        "REPOSIT mode 0", "REPOSIT mode 2", "FLUSH", "CLOSE and OPEN", "other's WRITE -3",
        "other's UPDATE"};
    static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Kind::kCount));
    std::string ran = "verbs run:";
    for (int k = 0; k < static_cast<int>(Kind::kCount); k++)
      ran += std::string(" ") + kNames[k] + " " + std::to_string(counts[k]) + ",";
    ran.back() = '\n';
    printf("%s", ran.c_str());
  }
};

// ---- sequences that once went wrong --------------------------------------------

Verb Do(Kind kind, int64_t n = 0, const std::string &text = "") {
  return Verb{kind, n, text, false, false, true};
}
Verb Reopen(bool exclusive, bool prep = false) {
  return Verb{Kind::kReopen, 0, "", exclusive, prep, false};
}
Verb Close() { return Reopen(true); } // the file is compared at the CLOSE

const Layout kVar8Lf{"variable, LF, slot 8", false, kOpenLf, "\n", 8};
const Layout kVar100Lf{"variable, LF, slot 100", false, kOpenLf, "\n", 100};
const Layout kVar200Lf{"variable, LF, slot 200", false, kOpenLf, "\n", 200};
const Layout kVar200CrLf{"variable, CR LF, slot 200", false, kOpenCrLf, "\r\n", 200};
const Layout kFixed5Lf{"fixed 5, LF", true, kOpenLf, "\n", 5};
const Layout kFixed5CrLf{"fixed 5, CR LF", true, kOpenCrLf, "\r\n", 5};

// Short sequences that the random runs or their shrinking turned up, each
// checked against the model as the random ones are.  "Other" verbs run in
// the second process.
TEST_F(TextModel, SequencesThatOnceWentWrong) {
  using K = Kind;
  // PREP, three records written at the end, the verbs, CLOSE.
  auto Three = [](bool exclusive, std::vector<Verb> verbs) {
    std::vector<Verb> v = {Reopen(exclusive, true), Do(K::kWriteEof, 0, "ONE"),
                           Do(K::kWriteEof, 0, "TWO"), Do(K::kWriteEof, 0, "THREE")};
    v.insert(v.end(), verbs.begin(), verbs.end());
    v.push_back(Close());
    return v;
  };
  // PREP, the verbs, CLOSE.
  auto Fresh = [](bool exclusive, std::vector<Verb> verbs) {
    std::vector<Verb> v = {Reopen(exclusive, true)};
    v.insert(v.end(), verbs.begin(), verbs.end());
    v.push_back(Close());
    return v;
  };
  struct Case {
    const char *name;
    Layout layout;
    std::vector<Verb> verbs;
  } cases[] = {
      // The exclusive buffer.
      {"records kept in the buffer survive OVER at the start and reach the file", kVar100Lf,
       Fresh(true, {Do(K::kWriteNext, 0, "one"), Do(K::kWriteNext, 0, "two"),
                    Do(K::kWriteNext, 0, "three"), Do(K::kRepositByte, 0), Do(K::kReadPrev),
                    Do(K::kReadNext)})},
      {"a record written over a longer one leaves the rest of it to read", kVar8Lf,
       Three(true, {Reopen(true), Do(K::kWriteNext, 0, "Z"), Do(K::kReadNext), Do(K::kReadNext)})},
      {"a record written over two leaves the rest of the second to read", kVar8Lf,
       Three(true, {Do(K::kRepositByte, 0), Do(K::kWriteNext, 0, "LONGERX12"), Do(K::kReadNext)})},
      // OVER at the ends.
      {"a record number at the end is OVER after a read to OVER", kFixed5Lf,
       Three(true, {Do(K::kRepositRec, 1), Do(K::kReadNext), Do(K::kReadNext), Do(K::kReadNext),
                    Do(K::kReadN, 3)})},
      {"a record number at the end is OVER after POSITEOF", kFixed5Lf,
       Three(true, {Do(K::kPositEof), Do(K::kReadN, 3)})},
      {"a record number at the end is OVER after REPOSIT there", kFixed5CrLf,
       Three(true, {Do(K::kReadN, 0), Do(K::kRepositRec, 3), Do(K::kReadN, 3)})},
      {"READ -4 after REPOSIT goes back from the position, after OVER at the start", kVar200Lf,
       Three(true, {Do(K::kRepositByte, 0), Do(K::kReadNext), Do(K::kReadPrev),
                    Do(K::kRepositByte, 8), Do(K::kReadPrev)})},
      {"READ -4 after REPOSIT goes back from the position, CR LF", kVar200CrLf,
       Three(true, {Do(K::kRepositByte, 0), Do(K::kReadPrev), Do(K::kRepositByte, 10),
                    Do(K::kReadPrev), Do(K::kReadPrev)})},
      {"READ -4 after WEOF at the end goes back from the cut", kVar200Lf,
       Three(true, {Do(K::kRepositByte, 4), Do(K::kWeofHere), Do(K::kReadPrev)})},
      {"READ -4 after WEOF behind a record read goes back from that record", kVar8Lf,
       Three(false, {Do(K::kRepositByte, 0), Do(K::kReadNext), Do(K::kReadNext),
                     Do(K::kWeofHere), Do(K::kReadPrev)})},
      // Another process changes the file.
      {"a shared read after REPOSIT sees the other process's update", kFixed5Lf,
       Three(false, {Do(K::kRepositRec, 1), Do(K::kOtherUpdate, 6, "new"), Do(K::kReadNext)})},
      {"after POSITEOF the other process's record is the next one", kVar8Lf,
       Three(false, {Do(K::kPositEof), Do(K::kOtherAppend, 0, "new"), Do(K::kReadNext),
                     Do(K::kReadNext)})},
      {"after POSITEOF the other process's record is the next one, fixed", kFixed5CrLf,
       Three(false, {Do(K::kPositEof), Do(K::kOtherAppend, 0, "new"), Do(K::kReadNext),
                     Do(K::kReadNext)})},
      {"after OVER and a DELETE the other process's record is the next one", kFixed5Lf,
       Three(false, {Do(K::kReadNext), Do(K::kDeleteN, 1), Do(K::kOtherAppend, 0, "new"),
                     Do(K::kReadNext)})},
      {"a record written over the other process's last one leaves no empty one", kVar200Lf,
       Fresh(false, {Do(K::kWriteEof, 0, "ONE"), Do(K::kOtherAppend, 0, "two"),
                     Do(K::kWriteNext, 0, "THREE"), Do(K::kReadNext)})},
      {"the same after POSITEOF", kVar8Lf,
       Fresh(false, {Do(K::kPositEof), Do(K::kOtherAppend, 0, "acc"),
                     Do(K::kWriteNext, 0, "LONGER"), Do(K::kReadNext)})},
      {"REPOSIT knows the end that the other process moved", kVar8Lf,
       Fresh(false, {Do(K::kWriteEof, 0, ""), Do(K::kOtherAppend, 0, "abc"),
                     Do(K::kRepositByte, 1), Do(K::kRepositByte, 5)})},
      {"READ -4 goes back from a REPOSIT to the end that the other process moved", kVar200Lf,
       Fresh(false, {Do(K::kWriteEof, 0, "ONE"), Do(K::kReadEof), Do(K::kOtherAppend, 0, "two"),
                     Do(K::kOtherAppend, 0, "three"), Do(K::kRepositByte, 14), Do(K::kReadPrev)})},
      {"UPDATE after REPOSIT to a record appended by the other process rewrites that one",
       kVar200Lf,
       Fresh(false, {Do(K::kPositEof), Do(K::kOtherAppend, 0, "two"),
                     Do(K::kWriteEof, 0, "THREE"), Do(K::kWriteEof, 0, "FOUR"),
                     Do(K::kOtherUpdate, 10, "four")})},
      // Where a reader at the end goes back from once the other process
      // appended: the record in front of where it stood, however it came
      // to stand at the end.
      {"back from the end after READ -1", kFixed5Lf,
       Three(false, {Do(K::kReadNext), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
      {"back from the end after READ -3", kFixed5Lf,
       Three(false, {Do(K::kReadEof), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
      {"back from the end after POSITEOF", kFixed5Lf,
       Three(false, {Do(K::kPositEof), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
      {"back from the end after a read of the record number at the end", kFixed5Lf,
       Three(false, {Do(K::kReadN, 3), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
      {"back from the end after a read of a record number beyond it", kFixed5Lf,
       Three(false, {Do(K::kReadN, 4), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
      {"back from the end after READ -1, variable", kVar8Lf,
       Three(false, {Do(K::kReadNext), Do(K::kOtherAppend, 0, "four"), Do(K::kReadPrev)})},
  };
  for (const Case &c : cases) {
    std::string key;
    std::vector<std::string> trail;
    std::string failure = Replay(c.layout, c.verbs, &child_, Path("script.txt"), &key, &trail);
    if (!failure.empty()) ADD_FAILURE() << c.name << "\n" << failure;
  }
}

TEST_F(TextModel, RandomVerbsOnVariableLengthFiles) {
  RunRounds({{"variable, LF, slot 8", false, kOpenLf, "\n", 8},
             {"variable, CR LF, slot 8", false, kOpenCrLf, "\r\n", 8},
             {"variable, CR LF, slot 3", false, kOpenCrLf, "\r\n", 3},
             {"variable, LF, slot 200", false, kOpenLf, "\n", 200},
             {"variable, CR LF, slot 200", false, kOpenCrLf, "\r\n", 200}},
            3, 1000);
}

TEST_F(TextModel, RandomVerbsOnFixedLengthFiles) {
  RunRounds({{"fixed 5, LF", true, kOpenLf, "\n", 5},
             {"fixed 5, CR LF", true, kOpenCrLf, "\r\n", 5},
             {"fixed 1, CR LF", true, kOpenCrLf, "\r\n", 1}},
            4, 1000);
}

} // namespace
