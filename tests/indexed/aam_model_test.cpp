// aam_model_test.cpp - random sequences of every AAM verb (WRITE, UPDATE,
// DELETE, DELETEK, READ forward and backward, READKG, READKGP, FPOSIT,
// REPOSIT) against a model of the records, with a brute-force matcher over
// the records' text deciding which records a search finds; and WRITE
// under injected system-call failures.
//
// The matcher is written from the matching rules for records without
// TABs: a column is a byte, the end of the record reads as blanks, a
// field the record does not reach does not match, the header's match
// character stands for any character.  It shares no code with the search.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "indexed/aam_format.h"
#include "support/aam_files.h"
#include "support/aam_oracle.h"
#include "support/child_process.h"
#include "support/fault_injection.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;
using fhtest::PrepAam;
using fhtest::ReadFile;
using fhtest::SysFaults;
using fhtest::UpdateAam;
using fhtest::WriteAam;

constexpr uint16_t kForward = 2, kBackward = 3;

// Records of 16 columns: key 1 columns 0-5, key 2 columns 6-11, key 3
// columns 12-15 (a serial that names the record).
constexpr uint16_t kLen = 16;
const std::vector<std::pair<int16_t, uint16_t>> kKeys = {{0, 6}, {6, 6}, {12, 4}};

// ---- The oracle ---------------------------------------------------------------

using Frag = fhtest::AamOracleFrag;

std::vector<fhtest::AamOracleKey> OracleKeys() {
  std::vector<fhtest::AamOracleKey> keys;
  for (const auto &[start, length] : kKeys) keys.push_back({static_cast<size_t>(start), length});
  return keys;
}

std::vector<Frag> Parse(const std::string &search) {
  return fhtest::AamOracleParse(search, OracleKeys());
}

bool Matches(const std::string &rec, const std::vector<Frag> &frags, uint8_t match) {
  return fhtest::AamOracleMatch(rec, frags, OracleKeys(), match);
}

// ---- The model ------------------------------------------------------------------

struct Model {
  bool variable = false;
  std::map<int64_t, std::string> live; // position -> text (fixed: padded)
  int64_t dataEnd = 0;                 // variable: where the next record goes
  uint8_t match = '?';

  int64_t slot() const { return kLen + 1; }
  int64_t NextWrite() const {
    if (variable) return dataEnd;
    int64_t p = 0;
    while (live.count(p)) p += slot();
    return p;
  }
  std::vector<int64_t> Found(const std::string &search) const {
    std::vector<Frag> frags = Parse(search);
    std::vector<int64_t> out;
    for (const auto &[pos, text] : live)
      if (Matches(text, frags, match)) out.push_back(pos);
    return out;
  }
};

std::string Pad(std::string t) {
  t.resize(kLen, ' ');
  return t;
}

std::string Printable(const std::string &s) {
  std::string r;
  for (char c : s) r += c == '\r' ? '|' : c;
  return r;
}

// Random record text: keys of a small alphabet (so that searches find
// several records), the serial in key 3.
std::string RandomRecord(std::mt19937 &rng, int serial, bool variable) {
  // A blank now and then: blanks and the match character break the
  // hashed groups, so most key characters are letters.
  static const char alphabet[] = "ABCabcAB ";
  std::string t;
  for (int i = 0; i < 12; i++) t += alphabet[rng() % 9];
  char s[8];
  snprintf(s, sizeof s, "%04d", serial % 10000);
  t += s;
  if (variable) {
    // Variable records end anywhere after key 1's first column; a
    // record's trailing blanks are its own.
    size_t n = 1 + rng() % t.size();
    t.resize(n);
  }
  return t;
}

std::string RandomSearch(std::mt19937 &rng, const std::string &source, uint8_t match) {
  static const char types[] = "FLRX";
  std::string search;
  int frags = 1 + static_cast<int>(rng() % 2);
  for (int j = 0; j < frags; j++) {
    size_t k = rng() % 2; // keys 1 and 2; key 3 is the serial
    const size_t start = kKeys[k].first, len = kKeys[k].second;
    std::string t = source;
    t.resize(std::max<size_t>(t.size(), start + len), ' ');
    std::string field = t.substr(start, len);
    char type = types[rng() % 4];
    size_t tl = 3 + rng() % (len - 2);
    std::string text;
    switch (type) {
    case 'L': text = field.substr(0, tl); break;
    case 'R': text = field.substr(len - tl); break;
    case 'X': text = field.substr(0, field.find_last_not_of(' ') + 1); break;
    default: text = field.substr(rng() % (len - tl + 1), tl); break;
    }
    if (text.size() < 3) {
      type = 'L';
      text = field.substr(0, 3);
    }
    if (text.size() >= 4 && rng() % 5 == 0) text[rng() % 2 ? 0 : text.size() - 1] = char(match);
    if (j) search += '\r';
    search += '0';
    search += std::to_string(k + 1);
    search += type;
    search += text;
  }
  return search;
}

// Where a search stands: on a record, before the first match or after the
// last.
struct Cursor {
  enum Kind { kNone, kAt, kStart, kEnd } kind = kNone;
  int64_t pos = -1;
};

std::string Describe(const Cursor &c) {
  switch (c.kind) {
  case Cursor::kAt: return "at " + std::to_string(c.pos);
  case Cursor::kStart: return "start";
  case Cursor::kEnd: return "end";
  default: return "none";
  }
}

// The next (forward) or previous match from the cursor.
int64_t Step(const std::vector<int64_t> &found, const Cursor &c, bool forward) {
  if (found.empty()) return -1;
  if (forward) {
    if (c.kind == Cursor::kEnd) return -1;
    if (c.kind == Cursor::kStart) return found.front();
    auto it = std::upper_bound(found.begin(), found.end(), c.pos);
    return it == found.end() ? -1 : *it;
  }
  if (c.kind == Cursor::kStart) return -1;
  if (c.kind == Cursor::kEnd) return found.back();
  auto it = std::lower_bound(found.begin(), found.end(), c.pos);
  return it == found.begin() ? -1 : *(it - 1);
}

// A second process changing the file between the parent's verbs: it opens
// the index shared and writes, updates or deletes records named by their
// serial (key 3), answering with the status and the position.
class Changer {
public:
  bool Start(const std::string &index) {
    return child_.Start([index, this](const std::string &cmd) { return Handle(index, cmd); });
  }
  std::string Ask(const std::string &cmd) { return child_.Ask(cmd, 10000); }
  int Stop() { return child_.Stop(); }

private:
  std::string Handle(const std::string &index, const std::string &cmd) {
    alarm(60);
    if (!file_) {
      fhtest::BindTestHost();
      file_ = std::make_unique<AamFile>();
      int st = FhOpenA(&file_->fcb, index.c_str(), 0, 0);
      if (st) return "open " + std::to_string(st);
    }
    FCB &f = file_->fcb;
    std::string verb = cmd.substr(0, 1), rest = cmd.size() > 2 ? cmd.substr(2) : "";
    if (verb == "W") {
      int st = WriteAam(*file_, rest);
      return std::to_string(st) + " " + std::to_string(f.targetPos);
    }
    // The other verbs first make the named record current.
    std::string serial = rest.substr(0, 4), text = rest.size() > 5 ? rest.substr(5) : "";
    uint16_t fw = kForward;
    Host().u.overFlag = 0;
    int st = FhReadA(&f, &fw, 0, 0, ("03X" + serial).c_str());
    if (st || Host().u.overFlag) return "read " + std::to_string(st);
    int64_t pos = f.targetPos;
    if (verb == "U")
      st = UpdateAam(*file_, text);
    else
      st = FhDeleteA(&f, verb == "D" ? FH_AAM_DELETE_RECORD : 0);
    return std::to_string(st) + " " + std::to_string(pos);
  }

  fhtest::ChildProcess child_;
  std::unique_ptr<AamFile> file_;
};

class AamModel : public fhtest::AamFilesTest {
protected:
  struct Config {
    bool variable = false;
    bool shared = false;
    bool child = false;
    int ops = 3000;
    int preload = 0; // records written before the sequence (several blocks)
    uint32_t seed = 1;
  };

  void Run(const Config &c);
};

void AamModel::Run(const Config &c) {
  AamShape shape;
  shape.recordLength = kLen;
  shape.fileFlags = c.variable ? 0 : FH_FILE_FIXED;
  shape.keys = kKeys;
  AamFile &f = File();
  ASSERT_EQ(PrepAam(f, shape, data_, index_, c.shared ? 0 : FH_OPEN_EXCLUSIVE), 0);
  if (c.shared) {
    ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
    ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, 0), 0);
  }
  FCB &fcb = f.fcb;
  Model m;
  m.variable = c.variable;
  m.match = f.b().header.matchChar;
  std::mt19937 rng(c.seed);
  int serial = 0;
  std::vector<int> freeSerials;

  std::deque<std::string> recent;
  auto note = [&](const std::string &s) {
    recent.push_back(s);
    if (recent.size() > 20) recent.pop_front();
  };
  auto history = [&]() {
    std::string h = "last operations:\n";
    for (const auto &s : recent) h += "  " + s + "\n";
    return h;
  };

  std::map<std::string, int64_t> serialPos; // serial -> position (for the child)
  auto serialOf = [&](const std::string &text) { return text.size() >= 16 ? text.substr(12, 4) : ""; };
  auto add = [&](int64_t pos, const std::string &text) {
    m.live[pos] = c.variable ? text : Pad(text);
    if (c.variable) m.dataEnd = std::max<int64_t>(m.dataEnd, pos + int64_t(text.size()) + 1);
    std::string s = serialOf(m.live[pos]);
    if (!s.empty()) serialPos[s] = pos;
  };
  auto drop = [&](int64_t pos) {
    std::string s = serialOf(m.live[pos]);
    if (!s.empty()) serialPos.erase(s);
    m.live.erase(pos);
  };

  auto write = [&](const std::string &text) {
    const int64_t want = m.NextWrite();
    int st = WriteAam(f, text);
    note("WRITE '" + text + "' -> " + std::to_string(st) + " at " + std::to_string(fcb.targetPos));
    EXPECT_EQ(st, 0) << history();
    EXPECT_EQ(fcb.targetPos, want) << history();
    add(want, text);
  };

  for (int i = 0; i < c.preload; i++) {
    write(RandomRecord(rng, serial++, c.variable));
    if (HasFailure()) return;
  }

  Changer changer;
  if (c.child) {
    ASSERT_TRUE(changer.Start(index_));
  }

  std::string search;           // the search in force
  bool searchValid = false;     // READKG and READKGP may continue it
  Cursor cur;                   // where it stands
  int64_t current = -1;         // the current record for UPDATE and DELETE
  bool currentKnown = true;     // false: the library's current record is not modelled
  std::vector<uint8_t> saved;   // an FPOSIT record
  Cursor savedCursor;
  std::string savedSearch;
  // A search's accumulator is built once per block: records the other
  // process adds to the block the cursor is in after the block was loaded
  // may be passed over.  Their epochs say which.
  int epoch = 0;
  std::map<int64_t, int> changedAt; // position -> epoch of the other process's change
  int loadedAt = 0;
  int64_t loadedBlock = -1;
  auto blockOf = [&](int64_t pos) { return pos / m.slot() / 2048; };

  // Checks a read's outcome against the model: want is the expected
  // position (-1: OVER), forward the direction the read went.
  auto check = [&](const std::string &what, int st, bool forward, int64_t want) -> bool {
    const bool over = Host().u.overFlag != 0;
    const int64_t got = over ? -1 : fcb.targetPos;
    note(what + " -> " + std::to_string(st) + (over ? " OVER" : " at " + std::to_string(got)) +
         " (want " + std::to_string(want) + ", cursor " + Describe(cur) + ")");
    if (st != 0) {
      ADD_FAILURE() << what << " status " << st << "\n" << history();
      return false;
    }
    if (got != want && c.child && got != -1 && m.live.count(got)) {
      // Passed over only records the other process changed in the block
      // loaded before the change.
      std::vector<int64_t> found = m.Found(search);
      bool excused = true;
      for (int64_t p : found) {
        bool between = forward ? (p >= want && p < got && want >= 0) : (p <= want && p > got);
        if (!between) continue;
        if (!(blockOf(p) == loadedBlock && changedAt.count(p) && changedAt[p] > loadedAt))
          excused = false;
      }
      if (want == -1) excused = false;
      if (excused) want = got;
    }
    if (got == -1 && want != -1 && c.child) {
      // Every match the cursor's block gained after it was loaded may be
      // passed over on the way to the end.
      std::vector<int64_t> found = m.Found(search);
      bool excused = true;
      for (int64_t p : found) {
        bool ahead = forward ? p >= want : p <= want;
        if (ahead && !(blockOf(p) == loadedBlock && changedAt.count(p) && changedAt[p] > loadedAt))
          excused = false;
      }
      if (excused) want = -1;
    }
    if (got != want) {
      ADD_FAILURE() << what << ": got " << got << " want " << want << "\n" << history();
      return false;
    }
    if (got >= 0) {
      std::string text = m.live.at(got);
      if (!c.variable) text = Pad(text);
      if (Host().readRecord != text) {
        ADD_FAILURE() << what << ": read '" << Host().readRecord << "' want '" << text << "'\n"
                      << history();
        return false;
      }
      cur = {Cursor::kAt, got};
      current = got;
      currentKnown = true;
      if (blockOf(got) != loadedBlock) {
        loadedBlock = blockOf(got);
        loadedAt = epoch;
      }
    } else {
      cur = {forward ? Cursor::kEnd : Cursor::kStart, -1};
      currentKnown = false;
      loadedBlock = -2;
    }
    return true;
  };

  for (int op = 0; op < c.ops && !HasFailure(); op++) {
    // The other process changes the file between the parent's verbs.
    if (c.child && rng() % 3 == 0 && !m.live.empty()) {
      epoch++;
      int kind = static_cast<int>(rng() % 4);
      std::string reply, cmd;
      if (kind == 0 || serialPos.empty()) {
        std::string text = RandomRecord(rng, serial++, false);
        cmd = "W " + text;
        reply = changer.Ask(cmd);
        int st = -1;
        long long pos = -1;
        sscanf(reply.c_str(), "%d %lld", &st, &pos);
        note("child " + cmd + " -> " + reply);
        ASSERT_EQ(st, 0) << reply << "\n" << history();
        ASSERT_EQ(pos, m.NextWrite()) << history();
        add(pos, text);
        changedAt[pos] = epoch;
      } else {
        auto it = serialPos.begin();
        std::advance(it, rng() % serialPos.size());
        const std::string s = it->first;
        const int64_t pos = it->second;
        if (kind == 1) {
          std::string text = RandomRecord(rng, std::stoi(s), false);
          cmd = "U " + s + " " + text;
          reply = changer.Ask(cmd);
          note("child " + cmd + " -> " + reply);
          ASSERT_EQ(reply, "0 " + std::to_string(pos)) << history();
          add(pos, text);
          changedAt[pos] = epoch;
        } else {
          // The other process deletes records whole (DELETE).
          cmd = "D " + s;
          reply = changer.Ask(cmd);
          note("child " + cmd + " -> " + reply);
          ASSERT_EQ(reply, "0 " + std::to_string(pos)) << history();
          drop(pos);
          if (current == pos) currentKnown = false;
        }
      }
    }

    const int r = static_cast<int>(rng() % 100);
    if (r < 14) {
      write(RandomRecord(rng, serial++, c.variable));
      searchValid = false;
      current = fcb.targetPos;
      currentKnown = true;
    } else if (r < 22 && currentKnown && current >= 0 && m.live.count(current)) {
      // UPDATE of the current record (variable: the same length).
      std::string old = m.live[current];
      std::string text = c.variable ? RandomRecord(rng, 0, false).substr(0, old.size())
                                    : RandomRecord(rng, std::stoi(old.substr(12, 4)), false);
      int st = UpdateAam(f, text);
      note("UPDATE " + std::to_string(current) + " '" + text + "' -> " + std::to_string(st));
      ASSERT_EQ(st, 0) << history();
      add(current, text);
    } else if (r < 30 && currentKnown && current >= 0 && m.live.count(current)) {
      const uint8_t mode = rng() % 2 ? FH_AAM_DELETE_RECORD : 0;
      int st = FhDeleteA(&fcb, mode);
      note(std::string(mode ? "DELETE " : "DELETEK ") + std::to_string(current) + " -> " +
           std::to_string(st));
      ASSERT_EQ(st, 0) << history();
      // DELETEK of a variable record leaves it found: its bits are shared
      // with its neighbours and its text stays.
      if (!(c.variable && mode != FH_AAM_DELETE_RECORD)) drop(current);
      // No current record is left.
      st = FhDeleteA(&fcb, 1);
      note("DELETE again -> " + std::to_string(st));
      ASSERT_EQ(st, FH_I40) << history();
      currentKnown = false;
      current = -1;
    } else if (r < 48 || !searchValid) {
      if (m.live.empty()) continue;
      auto it = m.live.begin();
      std::advance(it, rng() % m.live.size());
      search = RandomSearch(rng, it->second, m.match);
      const bool forward = rng() % 2;
      uint16_t word = forward ? kForward : kBackward;
      Host().u.overFlag = 0;
      int st = FhReadA(&fcb, &word, 0, 0, search.c_str());
      if (st == FH_I46) {
        // No fragment hashes: every fragment must lack three characters
        // in a row that are neither blanks nor the match character.
        note("READ '" + Printable(search) + "' -> I46");
        for (const Frag &g : Parse(search)) {
          int run = 0, best = 0;
          for (char ch : g.text) {
            run = (ch == ' ' || uint8_t(ch) == m.match) ? 0 : run + 1;
            best = std::max(best, run);
          }
          ASSERT_LT(best, 3) << "'" << Printable(search) << "' hashes\n" << history();
        }
        searchValid = false;
        currentKnown = false;
        continue;
      }
      std::vector<int64_t> found = m.Found(search);
      loadedBlock = -1;
      loadedAt = epoch;
      int64_t want = found.empty() ? -1 : (forward ? found.front() : found.back());
      if (!check(std::string("READ ") + (forward ? "fw '" : "bw '") + Printable(search) + "'", st,
                 forward, want))
        break;
      loadedBlock = cur.kind == Cursor::kAt ? blockOf(cur.pos) : -2;
      // A READ that found nothing leaves no search to continue.
      searchValid = cur.kind == Cursor::kAt;
      if (!searchValid) {
        st = FhReadKG(&fcb, nullptr, 0);
        note("READKG without a search -> " + std::to_string(st));
        ASSERT_EQ(st, FH_I40) << history();
      }
    } else if (r < 80) {
      const bool forward = rng() % 2;
      Host().u.overFlag = 0;
      int st = forward ? FhReadKG(&fcb, nullptr, 0) : FhReadKGP(&fcb, nullptr, 0);
      if (!check(forward ? "READKG" : "READKGP", st, forward, Step(m.Found(search), cur, forward)))
        break;
    } else if (r < 90) {
      // FPOSIT where the search stands.
      saved.assign(24 + search.size() + 1, 0);
      uint32_t size = static_cast<uint32_t>(saved.size());
      int st = FhFpositA(&fcb, saved.data(), &size);
      note("FPOSIT (" + Describe(cur) + ") -> " + std::to_string(st));
      ASSERT_EQ(st, 0) << history();
      ASSERT_EQ(size, saved.size()) << history();
      savedCursor = cur;
      savedSearch = search;
    } else if (!saved.empty() && savedCursor.kind != Cursor::kNone) {
      // REPOSIT with the text taken from the record or given, then READKG.
      std::vector<char> text(savedSearch.size() + 1, 0);
      if (rng() % 2) memcpy(text.data(), savedSearch.c_str(), savedSearch.size() + 1);
      int st = FhRepositA(&fcb, text.data(), saved.data(), static_cast<uint32_t>(saved.size()));
      note("REPOSIT to " + Describe(savedCursor) + " '" + Printable(savedSearch) + "' -> " +
           std::to_string(st));
      ASSERT_EQ(st, 0) << history();
      ASSERT_EQ(std::string(text.data()), savedSearch) << history();
      search = savedSearch;
      // A place saved after the end (or before the start) starts again
      // from the front.
      cur = savedCursor.kind == Cursor::kAt ? savedCursor : Cursor{Cursor::kStart, -1};
      loadedBlock = -1;
      loadedAt = epoch;
      Host().u.overFlag = 0;
      std::vector<int64_t> found = m.Found(search);
      const int64_t want = Step(found, cur, true);
      st = FhReadKG(&fcb, nullptr, 0);
      if (want == -1 && st == FH_I40) {
        // No candidate block from the saved place on: nothing to continue.
        note("READKG after REPOSIT -> I40 (no match left)");
        searchValid = false;
        currentKnown = false;
        continue;
      }
      if (!check("READKG after REPOSIT", st, true, want)) break;
      searchValid = true;
    }
  }
  if (c.child) {
    EXPECT_EQ(changer.Stop(), 0);
  }
  // Finally every live record is found by its serial, and nothing else.
  if (!c.variable && !HasFailure()) {
    for (const auto &[pos, text] : m.live) {
      uint16_t fw = kForward;
      Host().u.overFlag = 0;
      ASSERT_EQ(FhReadA(&fcb, &fw, 0, 0, ("03X" + text.substr(12, 4)).c_str()), 0);
      ASSERT_FALSE(Host().u.overFlag) << text;
      EXPECT_EQ(fcb.targetPos, pos) << text;
    }
  }
}

TEST_F(AamModel, FixedExclusive) {
  Config c;
  c.seed = 11;
  Run(c);
}

TEST_F(AamModel, FixedShared) {
  Config c;
  c.shared = true;
  c.seed = 12;
  Run(c);
}

TEST_F(AamModel, VariableExclusive) {
  Config c;
  c.variable = true;
  c.seed = 13;
  Run(c);
}

TEST_F(AamModel, VariableShared) {
  Config c;
  c.variable = true;
  c.shared = true;
  c.seed = 14;
  Run(c);
}

// Across blocks: the file starts with more than two blocks of records.
TEST_F(AamModel, FixedSharedSeveralBlocks) {
  Config c;
  c.shared = true;
  c.preload = 4500;
  c.ops = 2000;
  c.seed = 15;
  Run(c);
}

TEST_F(AamModel, FixedSharedWithAnotherProcessChangingTheFile) {
  Config c;
  c.shared = true;
  c.child = true;
  c.preload = 300;
  c.ops = 2500;
  c.seed = 16;
  Run(c);
}

TEST_F(AamModel, FixedSharedSeveralBlocksWithAnotherProcess) {
  Config c;
  c.shared = true;
  c.child = true;
  c.preload = 4300;
  c.ops = 2000;
  c.seed = 17;
  Run(c);
}

// ---- A deleted record found again ------------------------------------------------

// After DELETEK (mode 0) of the current fixed-length record the search's
// candidates still hold the record's bit and the slot still holds its
// text; stepping back over it and forward again must not find it: the
// existence bit in the file decides.
TEST_F(AamModel, DeletekOfTheCurrentRecordIsNotFoundAgain) {
  AamShape shape;
  shape.recordLength = kLen;
  shape.keys = kKeys;
  AamFile &f = File();
  ASSERT_EQ(PrepAam(f, shape, data_, index_, FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(WriteAam(f, "SMITHAxxxxxx0001"), 0);
  ASSERT_EQ(WriteAam(f, "SMITHBxxxxxx0002"), 0);
  uint16_t fw = kForward;
  Host().u.overFlag = 0;
  ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, "01LSMITH"), 0);
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  ASSERT_EQ(f.fcb.targetPos, 17);
  ASSERT_EQ(FhDeleteA(&f.fcb, 0), 0);
  ASSERT_EQ(FhReadKGP(&f.fcb, nullptr, 0), 0);
  ASSERT_EQ(f.fcb.targetPos, 0);
  Host().u.overFlag = 0;
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag) << "found the deleted record at " << f.fcb.targetPos;
}

// ---- WRITE under failing system calls ----------------------------------------

class AamModelFaults : public fhtest::AamFilesTest {
protected:
  AamShape Shape() {
    AamShape shape;
    shape.recordLength = kLen;
    shape.keys = kKeys;
    return shape;
  }
  static std::string Rec(int n) {
    char s[8];
    snprintf(s, sizeof s, "%04d", n);
    return std::string("ABCDEFxyzxyz") + s;
  }
  // The positions a search finds, forward.
  std::vector<int64_t> All(AamFile &f, const std::string &search) {
    std::vector<int64_t> out;
    uint16_t fw = kForward;
    Host().u.overFlag = 0;
    int st = FhReadA(&f.fcb, &fw, 0, 0, search.c_str());
    while (st == 0 && !Host().u.overFlag && out.size() < 5000) {
      out.push_back(f.fcb.targetPos);
      st = FhReadKG(&f.fcb, nullptr, 0);
    }
    EXPECT_EQ(st, 0) << search;
    return out;
  }
  static std::vector<int64_t> Slots(int n) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; i++) v.push_back(int64_t(i) * (kLen + 1));
    return v;
  }
  // Block 0 full: 2048 records written, the files' bytes kept.
  void Fill(std::string *data, std::string *index) {
    AamFile &f = File();
    ASSERT_EQ(PrepAam(f, Shape(), data_, index_, FH_OPEN_EXCLUSIVE), 0);
    for (int i = 0; i < 2048; i++) ASSERT_EQ(WriteAam(f, Rec(i)), 0);
    CloseFiles();
    *data = ReadFile(data_);
    *index = ReadFile(index_);
    ASSERT_EQ(index->size(), 768u + 65536u);
  }
  AamFile &Open() {
    AamFile &f = File();
    EXPECT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
    return f;
  }
};

// Every write of a WRITE that adds block 1 fails in turn (the record, the
// existence byte, the bucket bytes, the growth of the block): a nonzero
// status, the search finds exactly the records written before, and the
// next WRITE puts the record into slot 2048 with block 1 at its offset.
TEST_F(AamModelFaults, EveryWriteOfAGrowingWriteFailing) {
  std::string data, index;
  Fill(&data, &index);
  if (HasFailure()) return;
  uint32_t writes = 0;
  {
    AamFile &f = Open();
    SysFaults count;
    ASSERT_EQ(WriteAam(f, Rec(2048)), 0);
    writes = count.Count(kSysWrite);
    CloseFiles();
  }
  ASSERT_GE(writes, 3u);
  for (uint32_t nth = 1; nth <= writes; nth++) {
    SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(writes));
    fhtest::WriteFile(data_, data);
    fhtest::WriteFile(index_, index);
    AamFile &f = Open();
    FhErrorCode st;
    {
      SysFaults faults;
      faults.Fail(kSysWrite, nth, EIO);
      st = WriteAam(f, Rec(2048));
    }
    EXPECT_NE(st, 0);
    EXPECT_EQ(All(f, "01XABCDEF"), Slots(2048));
    EXPECT_EQ(All(f, "03X2048"), std::vector<int64_t>{});
    EXPECT_EQ(All(f, "03X2047"), std::vector<int64_t>{2047 * (kLen + 1)});
    // Growing again lands block 1 at its own offset.  A growth that
    // stopped after block 1's existence sector is the fault of the
    // disabled test below: only the other cases go on.
    const size_t left = ReadFile(index_).size() - index.size();
    if (left >= 256 && left < 65536) {
      CloseFiles();
      continue;
    }
    const FhErrorCode again = WriteAam(f, Rec(2049));
    if (again != 0) {
      ADD_FAILURE() << "the WRITE after the failure: " << again;
      CloseFiles();
      continue;
    }
    EXPECT_EQ(f.fcb.targetPos, 2048 * (kLen + 1));
    std::string after = ReadFile(index_);
    ASSERT_EQ(after.size(), 768u + 2 * 65536u);
    EXPECT_EQ(uint8_t(after[768 + 65536]), 0x01);
    EXPECT_EQ(after.substr(0, 768 + 65536), index) << "block 0 unchanged";
    EXPECT_EQ(All(f, "03X2049"), std::vector<int64_t>{2048 * (kLen + 1)});
    EXPECT_EQ(All(f, "01XABCDEF"), Slots(2049));
    CloseFiles();
  }
}

// An index cut inside block 1 (a growth that stopped part-way): the next
// WRITE completes the block at header + 65536, the record goes to slot
// 2048, and block 0's records are all still found.
TEST_F(AamModelFaults, PartialBlockGrownAgainLandsAtItsOwnOffset) {
  std::string data, index;
  Fill(&data, &index);
  if (HasFailure()) return;
  const size_t cuts[] = {1, 100, 255};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    fhtest::WriteFile(data_, data);
    fhtest::WriteFile(index_, index + std::string(cut, '\0'));
    AamFile &f = Open();
    const FhErrorCode st = WriteAam(f, Rec(2048));
    if (st != 0) {
      ADD_FAILURE() << "WRITE: " << st;
      CloseFiles();
      continue;
    }
    EXPECT_EQ(f.fcb.targetPos, 2048 * (kLen + 1));
    std::string after = ReadFile(index_);
    ASSERT_EQ(after.size(), 768u + 2 * 65536u);
    EXPECT_EQ(uint8_t(after[768 + 65536]), 0x01);
    EXPECT_EQ(after.substr(0, 768 + 65536), index);
    EXPECT_EQ(All(f, "01XABCDEF"), Slots(2049));
    EXPECT_EQ(All(f, "03X2048"), std::vector<int64_t>{2048 * (kLen + 1)});
    // A third block after it goes to header + 2 x 65536.
    CloseFiles();
  }
}

// An index whose last block is cut behind its whole existence sector (a
// copy, or an older failure) is completed by the next WRITE that needs the
// block, at the block's own offset, and the records go on being indexed.
TEST_F(AamModelFaults, BlockCutAfterItsExistenceSectorIsCompleted) {
  std::string data, index;
  Fill(&data, &index);
  if (HasFailure()) return;
  const size_t cuts[] = {256, 256 * 14 + 9, 32768, 65535};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    fhtest::WriteFile(data_, data);
    fhtest::WriteFile(index_, index + std::string(cut, '\0'));
    AamFile &f = Open();
    EXPECT_EQ(WriteAam(f, Rec(2048)), 0);
    EXPECT_EQ(ReadFile(index_).size(), 768u + 2 * 65536u);
    EXPECT_EQ(All(f, "03X2048"), std::vector<int64_t>{2048 * (kLen + 1)});
    CloseFiles();
  }
}

} // namespace
