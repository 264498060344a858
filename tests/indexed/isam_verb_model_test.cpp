// Long random runs of the ISAM verbs against an in-memory model of the
// index: every WRITE (with and without a key), INSERT through a second
// index over the same data file, READ by key and by prefix, READKS, READKP,
// the current key, COUNT, UPDATE and both kinds of DELETE, with many
// duplicates and keys of one or two column ranges.  The runs go exclusive,
// shared, and shared with a second process changing the file between the
// verbs; the reader's position must then behave as a program expects: it
// goes on from the entry last returned, never gives a key twice and never
// a key that is gone.
//
// The model knows nothing of sectors or duplicate numbers: an entry is
// (key, insertion serial) -> record, and key order is the key, then the
// order the entries were made.  A failure prints its seed and the last
// operations; FH_VERB_MODEL_SEED=<seed> runs that seed again.  The cases the
// runs step round (see AfterRead, OtherWroteKey, removeRecord and the
// serial READ) have tests of their own at the end of the file.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/child_process.h"
#include "support/isam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::ChildProcess;
using fhtest::Host;

// Fixed records: a key area of ten columns, a blank, a six-digit serial
// (the second index's key, unique per record), a blank, a six-character tag
// that UPDATE changes.
constexpr uint16_t kRec = 24;
constexpr uint16_t kSlot = kRec + 1;
constexpr const char *kSerialKeys = "12-17";
constexpr uint16_t kSerialLen = 6;

// How the key is taken from the key area, and which keys occur: a few
// letters per column, blanks among them so that a short key (blanks
// behind) can find a key, and few enough values that duplicates abound.
struct Layout {
  const char *name;
  const char *keys;
  uint16_t keyLength;
  std::vector<std::string> alphabet; // per key column
};

const Layout kLayouts[] = {
    {"three columns", "1-3", 3, {"ABC", "AB", "AB "}},
    {"two ranges", "1-2,5-6", 4, {"AB", "AB", "AB", "A "}},
    {"ten columns", "1-10", 10, {"ABC", "AB", "Q ", "Q ", "Q ", "Q ", "Q ", "Q ", "Q ", "QR "}},
};

enum class Mode { Exclusive, Shared, SharedWithOther };
const char *ModeName(Mode m) {
  return m == Mode::Exclusive ? "exclusive"
         : m == Mode::Shared  ? "shared"
                              : "shared, other process";
}

using fhtest::IsamFile;

std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}
std::string Hex(int rc) {
  char b[16];
  snprintf(b, sizeof b, "%#x", static_cast<unsigned>(rc));
  return b;
}

int WriteRecord(FCB *fcb, const std::string &record, const std::string *key) {
  Host().writeRecord = record;
  Host().writeEor = true;
  return FhWriteI(fcb, key ? key->data() : nullptr, key ? static_cast<uint16_t>(key->size()) : 0,
                  nullptr);
}

// What a read verb gave: the record, "OVER" or "status N".
std::string ReadResult(int rc) {
  if (rc != 0) return "status " + Hex(rc);
  if (Host().u.overFlag) return "OVER";
  return TrimRight(Host().readRecord);
}
void BeforeRead() {
  Host().readRecord.clear();
  Host().u.overFlag = 0;
}

// The index files, opened as the run's mode says: a over the keys of the
// layout, b over the serial, both over one data file.
struct Files {
  IsamFile a, b;
  bool haveB = false;
};

uint32_t OpenFlags(Mode m) { return m == Mode::Exclusive ? uint32_t{FH_OPEN_EXCLUSIVE} : 0u; }

int OpenOne(IsamFile &f, const std::string &index, uint32_t flags) {
  return fhtest::OpenIsam(f.fcb, {.recordLength = kRec, .fileFlags = FH_FILE_FIXED}, index, flags);
}

// The second process: it opens the same two indexes shared and carries out
// one change per command, answering with the statuses it got.
//   W<record>        WRITE through a (key from the record)
//   I<record>        WRITE through a, INSERT of its serial key through b
//   D<key>           DELETE through a by key
//   K<serial>        DELETE of the serial key only, through b
//   U<key>|<record>  READ through a by key, then UPDATE with the record
//   X<key>|<n>       READ through a by key, READKS n times, DELETE of the
//                    record last read
struct OtherProcess {
  std::string index, index2;
  bool haveB = false;
  std::unique_ptr<Files> files;

  std::string Do(const std::string &cmd) {
    if (!files) {
      files = std::make_unique<Files>();
      int rc = OpenOne(files->a, index, 0);
      if (rc == 0 && haveB) rc = OpenOne(files->b, index2, 0);
      if (rc) return "open " + Hex(rc);
    }
    if (cmd.empty()) return "?";
    std::string arg = cmd.substr(1);
    switch (cmd[0]) {
    case 'O': return "0";
    case 'W': return Hex(WriteRecord(&files->a.fcb, arg, nullptr));
    case 'I': {
      int rc = WriteRecord(&files->a.fcb, arg, nullptr);
      if (rc) return Hex(rc);
      // INSERT leaves OVER alone when it finds nothing wrong.
      Host().u.overFlag = 0;
      return Hex(FhInsertI(&files->b.fcb, nullptr, 0)) + (Host().u.overFlag ? " OVER" : "");
    }
    case 'D':
    case 'K': {
      Host().u.overFlag = 0;
      FCB *fcb = cmd[0] == 'D' ? &files->a.fcb : &files->b.fcb;
      int rc = FhDeleteI(fcb, arg.data(), static_cast<uint16_t>(arg.size()),
                         cmd[0] == 'D' ? 0 : FH_DELETE_KEY_ONLY);
      return Hex(rc) + (Host().u.overFlag ? " OVER" : "");
    }
    case 'X': { // READ by key, READKS n times, DELETE of that record
      size_t bar = arg.find('|');
      BeforeRead();
      std::string got =
          ReadResult(FhReadI(&files->a.fcb, nullptr, 0, 0, arg.data(), static_cast<uint16_t>(bar)));
      for (int n = atoi(arg.c_str() + bar + 1); n > 0; n--) {
        BeforeRead();
        got = ReadResult(FhReadKS(&files->a.fcb, nullptr, 0));
      }
      Host().u.overFlag = 0;
      int rc = FhDeleteI(&files->a.fcb, nullptr, 0, 0);
      return got + "|" + Hex(rc) + (Host().u.overFlag ? " OVER" : "");
    }
    case 'U': {
      size_t bar = arg.find('|');
      BeforeRead();
      std::string got =
          ReadResult(FhReadI(&files->a.fcb, nullptr, 0, 0, arg.data(), static_cast<uint16_t>(bar)));
      Host().writeRecord = arg.substr(bar + 1);
      Host().writeEor = true;
      return got + "|" + Hex(FhUpdateI(&files->a.fcb, nullptr));
    }
    }
    return "?";
  }
};

// ---- The model ------------------------------------------------------------------

struct Record {
  std::string text;
  bool serialKey = false; // has its key in b
};

using EntryId = std::pair<std::string, int64_t>; // key (padded), serial of the entry

// Where the next READKS and READKP go on from.
struct Place {
  enum Kind { Unknown, Begin, End, At, Gap } kind = Unknown;
  EntryId at;      // At: the entry last returned (it may be gone since)
  std::string gap; // Gap: a key READ did not find
};

class Model {
public:
  std::map<EntryId, int> entries; // -> record number
  std::map<int, Record> records;
  int64_t nextEntry = 0;

  void Add(const std::string &key, int record) { entries[{key, nextEntry++}] = record; }
  bool Has(const EntryId &e) const { return entries.count(e) != 0; }
  std::optional<EntryId> First(const std::string &key) const {
    auto it = entries.lower_bound({key, -1});
    if (it == entries.end() || it->first.first != key) return std::nullopt;
    return it->first;
  }
  // The entry that READKS (forward) or READKP gives from the place.
  std::optional<EntryId> Step(const Place &p, bool forward) const {
    std::map<EntryId, int>::const_iterator it;
    switch (p.kind) {
    case Place::Begin:
      if (!forward || entries.empty()) return std::nullopt;
      return entries.begin()->first;
    case Place::End:
      if (forward || entries.empty()) return std::nullopt;
      return entries.rbegin()->first;
    case Place::At:
      if (forward) {
        it = entries.upper_bound(p.at);
        if (it == entries.end()) return std::nullopt;
      } else {
        it = entries.lower_bound(p.at);
        if (it == entries.begin()) return std::nullopt;
        --it;
      }
      return it->first;
    case Place::Gap:
      it = entries.lower_bound({p.gap, -1});
      if (forward) {
        if (it == entries.end()) return std::nullopt;
      } else {
        if (it == entries.begin()) return std::nullopt;
        --it;
      }
      return it->first;
    case Place::Unknown: break;
    }
    return std::nullopt;
  }
  uint32_t Count(const std::string &lo, const std::string &hi) const {
    uint32_t n = 0;
    for (auto &[id, r] : entries) n += id.first >= lo && id.first <= hi;
    return n;
  }
};

// ---- One run --------------------------------------------------------------------

class Runs : public fhtest::IsamFilesTest,
             public ::testing::WithParamInterface<std::tuple<int, Mode>> {
protected:
  void SetUp() override {
    IsamFilesTest::SetUp();
    index2_ = Path("serial.isi");
  }
  void TearDown() override {
    other_.Stop();
    if (pair_) {
      if (pair_->b.open()) FhCloseI(&pair_->b.fcb, 0);
      if (pair_->a.open()) FhCloseI(&pair_->a.fcb, 0);
    }
    pair_.reset();
    IsamFilesTest::TearDown();
  }

  // PREP of the layout's index, then of the serial index over the same data
  // file (its data kept); both closed again.
  void Prepare(const Layout &l) {
    for (int which = 0; which < 2; which++) {
      IsamFile f;
      const char *keys = which == 0 ? l.keys : kSerialKeys;
      uint32_t flags = FH_OPEN_EXCLUSIVE | (which ? FH_ISAM_KEEP_DATA : 0);
      int keyLength = 0;
      FhErrorCode rc = fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(kRec), data_,
                                        which ? index2_ : index_, keys, flags, &keyLength);
      ASSERT_GT(keyLength, 0) << keys;
      ASSERT_EQ(rc, 0) << keys;
      ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
    }
  }

  std::string RandomKey(const Layout &l) {
    std::string k;
    for (const std::string &a : l.alphabet) k += a[rng_() % a.size()];
    return k;
  }
  // A key area of ten columns holding the key where the layout takes it
  // from, other letters elsewhere.
  std::string KeyArea(const Layout &l, const std::string &key) {
    std::string area(10, ' ');
    for (char &c : area) c = "xyz"[rng_() % 3];
    if (l.keyLength == 4) {
      area.replace(0, 2, key.substr(0, 2));
      area.replace(4, 2, key.substr(2, 2));
    } else {
      area.replace(0, key.size(), key);
    }
    return area;
  }
  static std::string Serial(int n) {
    char b[16];
    snprintf(b, sizeof b, "%06d", n);
    return b;
  }
  std::string MakeRecord(const std::string &area, int serial, const std::string &tag) {
    return area + " " + Serial(serial) + " " + Pad(tag, 6);
  }

  void Log(const std::string &op) {
    log_.push_back(std::to_string(step_) + ": " + op);
    if (log_.size() > 24) log_.pop_front();
  }
  // A disagreement: the operations that led to it, to replay the run.
  ::testing::AssertionResult Mismatch(const std::string &what, const std::string &want,
                                      const std::string &got) {
    std::ostringstream os;
    os << "seed " << seed_ << ", step " << step_ << ": " << what << "\n  expected: " << want
       << "\n  actual:   " << got << "\n  last operations:\n";
    for (const std::string &s : log_) os << "    " << s << "\n";
    return ::testing::AssertionFailure() << os.str();
  }

  std::string Expect(const std::optional<EntryId> &e) const {
    return e ? TrimRight(model_.records.at(model_.entries.at(*e)).text) : "OVER";
  }

  // The current key after a read that found an entry.
  ::testing::AssertionResult CheckCurrentKey(const EntryId &e) {
    const char *text = nullptr;
    uint32_t len = 0;
    int rc = FhReadKeyI(&pair_->a.fcb, &text, &len);
    std::string got = rc ? "status " + Hex(rc) : std::string(text, len);
    if (got != e.first) return Mismatch("the current key", "'" + e.first + "'", "'" + got + "'");
    return ::testing::AssertionSuccess();
  }

  // A read verb's result against the entry the model expects, then the
  // place and the current record set from it.
  ::testing::AssertionResult AfterRead(const std::string &what, const std::string &got,
                                       const std::optional<EntryId> &want, bool forward, bool keyed,
                                       const std::string &key) {
    if (got != Expect(want)) return Mismatch(what, Expect(want), got);
    firstWentAtPlace_ = false;
    if (want) {
      place_ = {Place::At, *want, {}};
      current_ = *want;
      currentCleared_ = false;
      return CheckCurrentKey(*want);
    }
    current_.reset();
    currentCleared_ = false;
    if (keyed)
      place_ = {Place::Gap, {}, key};
    else
      place_ = {forward ? Place::End : Place::Begin, {}, {}};
    return ::testing::AssertionSuccess();
  }

  // The other process's WRITE of a key equal to the gap this process stands
  // in: whether the gap's READKS should find it is not settled.  Nor is a
  // new key equal to that of the entry this process stood on, once that is
  // gone: written into its slot, the new entry is the old one's twin (key,
  // number and record number), and the file cannot tell them apart.
  void OtherWroteKey(const std::string &key) {
    if (place_.kind == Place::Gap && place_.gap == key) place_.kind = Place::Unknown;
    if (place_.kind == Place::At && place_.at.first == key && !model_.Has(place_.at))
      place_.kind = Place::Unknown;
  }

  ::testing::AssertionResult Run(const Layout &l, Mode mode, uint32_t seed, int steps);

  std::string index2_;
  std::unique_ptr<Files> pair_;
  ChildProcess other_;
  std::mt19937 rng_;
  uint32_t seed_ = 0;
  int step_ = 0;
  std::deque<std::string> log_;
  Model model_;
  Place place_;
  std::optional<EntryId> current_; // the entry last read, for UPDATE and DELETE
  bool currentCleared_ = false;    // a DELETE since: UPDATE must be refused
  bool firstWentAtPlace_ = false;  // the first entry of the place's value deleted since
  int serial_ = 0;
};

::testing::AssertionResult Runs::Run(const Layout &l, Mode mode, uint32_t seed, int steps) {
  seed_ = seed;
  rng_.seed(seed);
  Prepare(l);
  if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "PREP";
  pair_ = std::make_unique<Files>();
  Files &f = *pair_;
  uint32_t flags = OpenFlags(mode);
  int rc = OpenOne(f.a, index_, flags);
  if (rc) return Mismatch("OPEN of the index", "0", Hex(rc));
  rc = OpenOne(f.b, index2_, flags);
  if (rc) return Mismatch("OPEN of the serial index over the same data", "0", Hex(rc));
  f.haveB = true;
  const bool withOther = mode == Mode::SharedWithOther;
  if (withOther) {
    auto state = std::make_shared<OtherProcess>();
    state->index = index_;
    state->index2 = index2_;
    state->haveB = f.haveB;
    if (!other_.Start([state](const std::string &c) { return state->Do(c); }))
      return ::testing::AssertionFailure() << "no second process";
    std::string r = other_.Ask("O");
    if (r != "0") return Mismatch("the other process's OPEN", "0", r);
  }
  const uint16_t kl = l.keyLength;
  FCB *a = &f.a.fcb;
  FCB *b = &f.b.fcb;

  // The record of an entry, and the removal of a record with its serial key.
  auto removeRecord = [&](const EntryId &e, bool byOther) -> ::testing::AssertionResult {
    int r = model_.entries.at(e);
    Record rec = model_.records.at(r);
    // The first entry of the value this process stands in going, with the
    // entry it stands on gone too: the file no longer holds the old numbers
    // that would tell where the renumbered first entry stood (the re-find
    // settles the cases its memory of the steps covers, see
    // ADeletedPlaceGoesOnAfterItWhenTheFirstDuplicateWentToo).
    if (place_.kind == Place::At && place_.at.first == e.first && e != place_.at &&
        model_.First(e.first) == e)
      firstWentAtPlace_ = true;
    model_.entries.erase(e);
    if (firstWentAtPlace_ && place_.kind == Place::At && !model_.entries.count(place_.at))
      place_.kind = Place::Unknown;
    model_.records.erase(r);
    if (current_ && *current_ == e) {
      current_.reset();
      currentCleared_ = !byOther;
    }
    if (!rec.serialKey) return ::testing::AssertionSuccess();
    std::string serial = rec.text.substr(11, kSerialLen);
    std::string got;
    if (byOther) {
      got = other_.Ask("K" + serial);
    } else {
      Host().u.overFlag = 0;
      got = Hex(FhDeleteI(b, serial.data(), kSerialLen, FH_DELETE_KEY_ONLY)) +
            (Host().u.overFlag ? " OVER" : "");
    }
    Log(std::string(byOther ? "other: " : "") + "DELETE key only " + serial + " -> " + got);
    if (got != "0") return Mismatch("DELETE of the serial key only", "0", got);
    return ::testing::AssertionSuccess();
  };
  // A key to look for: mostly one that is there, some not, some short
  // (blanks behind), some longer than the key (cut).
  auto probeKey = [&]() {
    int kind = rng_() % 10;
    std::string k;
    if (kind < 5 && !model_.entries.empty()) {
      auto it = model_.entries.begin();
      std::advance(it, rng_() % model_.entries.size());
      k = it->first.first;
    } else {
      k = RandomKey(l);
    }
    if (kind % 3 == 0) k = TrimRight(k); // the shortest key that says the same
    if (kind == 7) k = k.substr(0, 1 + rng_() % (kl - 1));
    if (kind == 8) k = Pad(k, kl) + "ZZ";
    return k;
  };
  // READ by key, judged against the first model entry at or after it.
  auto readByKey = [&](const std::string &k) {
    std::string padded = Pad(k.substr(0, kl), kl);
    BeforeRead();
    std::string got = ReadResult(FhReadI(a, nullptr, 0, 0, k.data(), uint16_t(k.size())));
    Log("READ '" + k + "' -> " + got);
    return AfterRead("READ '" + k + "'", got, model_.First(padded), true, true, padded);
  };

  size_t target = 0;
  for (step_ = 0; step_ < steps; step_++) {
    const size_t live = model_.entries.size();
    int op = rng_() % 100;
    // The file grows and shrinks towards a size chosen afresh now and then,
    // from a few entries to trees several levels deep.
    if (step_ % 2000 == 0)
      target = std::vector<size_t>{150, 1500, 10, 800, 1500, 40}[step_ / 2000 % 6];
    if (live < target && op >= 62 && op < 78 && rng_() % 4) op -= 62;
    if (live < target && op >= 16 && op < 30 && rng_() % 2) op -= 16;
    if (live > target && op < 16 && rng_() % 4) op += 62;

    if (op < 12) { // WRITE, the key from the record
      std::string key = RandomKey(l);
      int n = ++serial_;
      std::string text = MakeRecord(KeyArea(l, key), n, "w" + std::to_string(n % 10000));
      // INSERT through b: its key from the record, or given (the serial).
      bool insert = op < 4, insertKey = op < 2;
      rc = WriteRecord(a, text, nullptr);
      std::string got = Hex(rc);
      if (insert && rc == 0) {
        Host().u.overFlag = 0;
        std::string serial = Serial(n);
        got += " " +
               Hex(insertKey ? FhInsertI(b, serial.data(), kSerialLen) : FhInsertI(b, nullptr, 0)) +
               (Host().u.overFlag ? " OVER" : "");
      }
      Log(std::string(insertKey ? "WRITE+INSERT key "
                      : insert  ? "WRITE+INSERT "
                                : "WRITE ") +
          text + " -> " + got);
      std::string want = insert ? "0 0" : "0";
      if (got != want) return Mismatch("WRITE", want, got);
      model_.records[n] = {text, insert};
      model_.Add(key, n);
      // After a WRITE no READ is current, but whether UPDATE and DELETE
      // take the record written instead is not settled here.
      place_.kind = Place::Unknown;
      current_.reset();
      currentCleared_ = false;
    } else if (op < 16) { // WRITE with a key given, short keys blank-padded
      std::string key = RandomKey(l);
      // Given short (blanks behind), whole, or longer than the key (cut).
      int form = rng_() % 5;
      std::string given = form < 2 ? TrimRight(key) : form < 4 ? key : key + "ZZ";
      int n = ++serial_;
      std::string text = MakeRecord(KeyArea(l, RandomKey(l)), n, "k" + std::to_string(n % 10000));
      rc = WriteRecord(a, text, &given);
      Log("WRITE key '" + given + "' " + text + " -> " + Hex(rc));
      if (rc) return Mismatch("WRITE with a key", "0", Hex(rc));
      model_.records[n] = {text, false};
      model_.Add(Pad(given.substr(0, kl), kl), n);
      place_.kind = Place::Unknown;
      current_.reset();
      currentCleared_ = false;
    } else if (op < 30) { // READ by key
      auto ok = readByKey(probeKey());
      if (!ok) return ok;
    } else if (op < 52) { // READKS, READKP: a few steps one way
      bool forward = op < 44;
      int burst = 1 + rng_() % 6;
      if (place_.kind == Place::Unknown) {
        // No settled place: a READ makes one, at a key, below all keys or
        // above them.
        int where = rng_() % 6;
        auto ok = readByKey(where < 4 ? probeKey() : where == 4 ? std::string(1, ' ') : "Z");
        if (!ok) return ok;
      }
      for (int i = 0; i < burst; i++) {
        if (i > 0 && rng_() % 4 == 0) forward = !forward; // turning round
        std::optional<EntryId> want = model_.Step(place_, forward);
        BeforeRead();
        std::string got = ReadResult(forward ? FhReadKS(a, nullptr, 0) : FhReadKP(a, nullptr, 0));
        Log(std::string(forward ? "READKS" : "READKP") + " -> " + got);
        auto ok = AfterRead(forward ? "READKS" : "READKP", got, want, forward, false, {});
        if (!ok) return ok;
      }
    } else if (op < 56) { // COUNT, bounds blank-padded
      std::string lo = rng_() % 5 ? probeKey().substr(0, kl) : std::string();
      std::string hi = rng_() % 5 ? probeKey().substr(0, kl) : std::string(kl, 'Z');
      uint32_t n = 12345;
      rc = FhCountI(a, lo.data(), uint16_t(lo.size()), hi.data(), uint16_t(hi.size()), &n);
      Log("COUNT '" + lo + "'..'" + hi + "' -> " + Hex(rc) + " " + std::to_string(n));
      uint32_t want = model_.Count(Pad(lo, kl), Pad(hi, kl));
      if (rc || n != want)
        return Mismatch("COUNT '" + lo + "'..'" + hi + "'", "0 " + std::to_string(want),
                        Hex(rc) + " " + std::to_string(n));
    } else if (op < 62) { // UPDATE of the record last read
      if (!current_) {
        if (!currentCleared_) continue; // after OVER: not a settled case
        Host().writeRecord = "anything";
        rc = FhUpdateI(a, nullptr);
        Log("UPDATE without a current record -> " + Hex(rc));
        if (rc != FH_I40) return Mismatch("UPDATE after DELETE", Hex(FH_I40), Hex(rc));
        continue;
      }
      Record &rec = model_.records.at(model_.entries.at(*current_));
      std::string text = rec.text.substr(0, 18) + Pad("u" + std::to_string(step_ % 100000), 6);
      Host().writeRecord = text;
      Host().writeEor = true;
      rc = FhUpdateI(a, nullptr);
      Log("UPDATE " + text + " -> " + Hex(rc));
      if (rc) return Mismatch("UPDATE", "0", Hex(rc));
      rec.text = text; // the index is not changed
    } else if (op < 72) { // DELETE by key: the key's first entry
      std::string k = probeKey();
      std::string padded = Pad(k.substr(0, kl), kl);
      auto first = model_.First(padded);
      Host().u.overFlag = 0;
      rc = FhDeleteI(a, k.data(), uint16_t(k.size()), 0);
      std::string got = Hex(rc) + (Host().u.overFlag ? " OVER" : "");
      Log("DELETE '" + k + "' -> " + got);
      std::string want = first ? "0" : "0 OVER";
      if (got != want) return Mismatch("DELETE '" + k + "'", want, got);
      Host().u.overFlag = 0;
      if (first) {
        auto ok = removeRecord(*first, false);
        if (!ok) return ok;
        // The deleted entry is the place: READKS goes on after it.
        place_ = {Place::At, *first, {}};
        current_.reset();
        currentCleared_ = true;
      } else {
        // The key not found: where it leaves the place and the record
        // last read is not settled.
        place_.kind = Place::Unknown;
        current_.reset();
        currentCleared_ = false;
      }
    } else if (op < 78) { // DELETE of the record last read
      if (!current_) {
        if (!currentCleared_) continue;
        rc = FhDeleteI(a, nullptr, 0, 0);
        Log("DELETE current without one -> " + Hex(rc));
        if (rc != FH_I40) return Mismatch("DELETE current after DELETE", Hex(FH_I40), Hex(rc));
        continue;
      }
      EntryId e = *current_;
      Host().u.overFlag = 0;
      rc = FhDeleteI(a, nullptr, 0, 0);
      std::string got = Hex(rc) + (Host().u.overFlag ? " OVER" : "");
      Log("DELETE current ('" + e.first + "' #" + std::to_string(e.second) + ") -> " + got);
      if (got != "0") return Mismatch("DELETE of the current record", "0", got);
      auto ok = removeRecord(e, false);
      if (!ok) return ok;
      place_ = {Place::At, e, {}};
      current_.reset();
      currentCleared_ = true;
    } else if (op < 82) { // READ through the serial index
      if (model_.records.empty()) continue;
      auto it = model_.records.begin();
      std::advance(it, rng_() % model_.records.size());
      std::string serial = Serial(it->first);
      BeforeRead();
      std::string got = ReadResult(FhReadI(b, nullptr, 0, 0, serial.data(), kSerialLen));
      Log("READ serial " + serial + " -> " + got);
      std::string want = it->second.serialKey ? TrimRight(it->second.text) : "OVER";
      if (got != want) return Mismatch("READ by serial " + serial, want, got);
    } else if (withOther) { // the other process changes the file
      int kind = op % 4;
      if (kind == 0 || kind == 1) {
        std::string key = RandomKey(l);
        int n = ++serial_;
        std::string text = MakeRecord(KeyArea(l, key), n, "o" + std::to_string(n % 10000));
        bool insert = kind == 1 && f.haveB;
        std::string got = other_.Ask((insert ? "I" : "W") + text);
        Log(std::string("other: ") + (insert ? "WRITE+INSERT " : "WRITE ") + text + " -> " + got);
        if (got != "0") return Mismatch("the other process's WRITE", "0", got);
        model_.records[n] = {text, insert};
        model_.Add(key, n);
        OtherWroteKey(key);
      } else if (kind == 2 && place_.kind == Place::At && model_.entries.count(place_.at) &&
                 rng_() % 2) {
        // Exactly the entry this process stands on, a duplicate among others.
        EntryId e = place_.at;
        int rank = 0;
        for (auto it = model_.entries.lower_bound({e.first, -1}); it->first != e; ++it) rank++;
        std::string got = other_.Ask("X" + e.first + "|" + std::to_string(rank));
        Log("other: READ '" + e.first + "' + " + std::to_string(rank) +
            " READKS + DELETE current -> " + got);
        std::string want = Expect(e) + "|0";
        if (got != want)
          return Mismatch("the other process's DELETE of this one's record", want, got);
        auto ok = removeRecord(e, true);
        if (!ok) return ok;
      } else if (kind == 2) {
        std::string k = probeKey();
        std::string padded = Pad(k.substr(0, kl), kl);
        auto first = model_.First(padded);
        std::string got = other_.Ask("D" + k);
        Log("other: DELETE '" + k + "' -> " + got);
        std::string want = first ? "0" : "0 OVER";
        if (got != want) return Mismatch("the other process's DELETE '" + k + "'", want, got);
        if (first) {
          auto ok = removeRecord(*first, true);
          if (!ok) return ok;
        }
      } else {
        if (model_.entries.empty()) continue;
        std::string k = probeKey();
        std::string padded = Pad(k.substr(0, kl), kl);
        auto first = model_.First(padded);
        if (!first) continue;
        Record &rec = model_.records.at(model_.entries.at(*first));
        std::string text = rec.text.substr(0, 18) + Pad("v" + std::to_string(step_ % 100000), 6);
        std::string got = other_.Ask("U" + k + "|" + text);
        Log("other: READ '" + k + "' + UPDATE " + text + " -> " + got);
        std::string want = TrimRight(rec.text) + "|0";
        if (got != want) return Mismatch("the other process's READ and UPDATE", want, got);
        rec.text = text;
        continue; // the index is not changed
      }
    }
  }

  // The whole index both ways, the serial index, COUNT of everything, and
  // the data file's records.
  step_ = steps;
  BeforeRead();
  std::string got = ReadResult(FhReadI(a, nullptr, 0, 0, " ", 1));
  if (got != "OVER") return Mismatch("READ below every key", "OVER", got);
  std::vector<std::string> forward, backward, want;
  for (auto &[e, r] : model_.entries) want.push_back(TrimRight(model_.records.at(r).text));
  for (size_t i = 0; i <= want.size() + 1; i++) {
    BeforeRead();
    got = ReadResult(FhReadKS(a, nullptr, 0));
    if (got == "OVER") break;
    forward.push_back(got);
  }
  for (size_t i = 0; i <= want.size() + 1; i++) {
    BeforeRead();
    got = ReadResult(FhReadKP(a, nullptr, 0));
    if (got == "OVER") break;
    backward.insert(backward.begin(), got);
  }
  auto join = [](const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
  };
  if (forward != want) return Mismatch("the walk in key order", join(want), join(forward));
  if (backward != want) return Mismatch("the walk backward", join(want), join(backward));
  uint32_t n = 0;
  rc = FhCountI(a, "", 0, std::string(kl, 'Z').data(), kl, &n);
  if (rc || n != model_.entries.size())
    return Mismatch("COUNT of everything", std::to_string(model_.entries.size()),
                    Hex(rc) + " " + std::to_string(n));
  for (auto &[num, rec] : model_.records) {
    if (!rec.serialKey) continue;
    std::string serial = Serial(num);
    BeforeRead();
    got = ReadResult(FhReadI(b, nullptr, 0, 0, serial.data(), kSerialLen));
    if (got != TrimRight(rec.text)) return Mismatch("READ by serial " + serial, rec.text, got);
  }
  // The data file: one slot per live record, the others emptied.
  std::string bytes = fhtest::ReadFile(data_);
  if (bytes.size() % kSlot)
    return Mismatch("the data file's size", "slots", std::to_string(bytes.size()));
  std::multiset<std::string> inFile, live;
  for (size_t p = 0; p < bytes.size(); p += kSlot) {
    std::string slot = bytes.substr(p, kSlot);
    if (slot != std::string(kSlot, '\0')) inFile.insert(slot);
  }
  for (auto &[num, rec] : model_.records) live.insert(Pad(rec.text, kRec) + "\n");
  if (inFile != live)
    return Mismatch("the data file's records", std::to_string(live.size()) + " live records",
                    std::to_string(inFile.size()) + " records in the file, not the same");
  return ::testing::AssertionSuccess();
}

// A small file for the cases below: PREP over columns 1-3 (and, when
// asked, a second index over columns 12-17 of the same data file, its data
// kept), the records written, all closed again.
struct SmallFile {
  std::string dir = fhtest::MakeTempDir();
  std::string data = dir + "/data.txt", index = dir + "/data.isi", index2 = dir + "/serial.isi";
  explicit SmallFile(const std::vector<std::string> &records, bool second = false) {
    for (int which = 0; which < (second ? 2 : 1); which++) {
      IsamFile p;
      const char *keys = which ? kSerialKeys : "1-3";
      EXPECT_EQ(fhtest::PrepIsam(p.fcb, fhtest::FixedRecords(kRec), data, which ? index2 : index,
                                 keys, FH_OPEN_EXCLUSIVE | (which ? FH_ISAM_KEEP_DATA : 0)),
                0);
      if (which == 0) {
        for (const std::string &r : records)
          EXPECT_EQ(WriteRecord(&p.fcb, Pad(r, kRec), nullptr), 0);
      }
      EXPECT_EQ(FhCloseI(&p.fcb, 0), 0);
    }
  }
  ~SmallFile() {
    fhtest::FreeLockNodePool();
    fhtest::RemoveTree(dir);
  }
};

std::string Step(IsamFile &f, bool forward) {
  BeforeRead();
  return ReadResult(forward ? FhReadKS(&f.fcb, nullptr, 0) : FhReadKP(&f.fcb, nullptr, 0));
}
std::string ReadKey(IsamFile &f, const std::string &key) {
  BeforeRead();
  return ReadResult(FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size())));
}

// COUNT is a question about the index: the record last read stays the one
// DELETE without a key removes, and READKS and READKP go on from where the
// reads left off, also when the index changed in between (a second FCB
// writing over the same index, shared).
// COUNT's bounds pass through the key the FCB finds its record and its
// place by, which must come back as it was.
TEST(IsamVerbModelCount, CountKeepsTheRecordLastReadAndThePlace) {
  struct Case {
    const char *name;
    // R<key>, S (READKS), P (READKP), W (a second FCB writes ZZZ), then COUNT
    std::vector<std::string> reads;
    const char *lower, *upper;
    std::string then; // S, P, or D (DELETE current, then READ of the key read)
    std::string want; // "OVE": OVER cut to the three columns of a key
  } cases[] = {
      {"DELETE of the record read", {"RBBB"}, "AAA", "CCC", "D", "0|OVER"},
      {"READKS after READ, changed", {"RAAA", "W"}, "CCC", "CCC", "S", "BBB"},
      {"READKP after READ, changed", {"RCCC", "W"}, "AAA", "AAA", "P", "BBB"},
      {"READKP after READKS OVER", {"RCCC", "S"}, "AAA", "AAA", "P", "CCC"},
      {"READKS after READKP OVER", {"RAAA", "P"}, "BBB", "CCC", "S", "AAA"},
      {"READKP after READKP OVER", {"RAAA", "P"}, "", "ZZZ", "P", "OVE"},
      {"READKP after READKP OVER, changed before", {"W", "R   ", "P"}, "", "ZZZ", "P", "OVE"},
      {"READKS after READKS OVER", {"RCCC", "S"}, "AAA", "AAA", "S", "OVE"},
      {"READKS after a key not found", {"RABA"}, "", "CCC", "S", "BBB"},
      {"READKS after a key not found, changed before", {"W", "RABA"}, "", "CCC", "S", "BBB"},
      {"READKP after a key not found", {"RBBA"}, "", "CCC", "P", "AAA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::BindTestHost();
    SmallFile file({"AAA one", "BBB two", "CCC three"});
    const std::string &index = file.index;
    IsamFile a, other;
    ASSERT_EQ(OpenOne(a, index, 0), 0);
    ASSERT_EQ(OpenOne(other, index, 0), 0);
    std::string lastKey;
    for (const std::string &r : c.reads) {
      BeforeRead();
      if (r == "W") {
        ASSERT_EQ(WriteRecord(&other.fcb, Pad("ZZZ four", kRec), nullptr), 0);
      } else if (r[0] == 'R') {
        lastKey = r.substr(1);
        ReadResult(FhReadI(&a.fcb, nullptr, 0, 0, lastKey.data(), 3));
      } else {
        ReadResult(r == "S" ? FhReadKS(&a.fcb, nullptr, 0) : FhReadKP(&a.fcb, nullptr, 0));
      }
    }
    uint32_t n = 0;
    ASSERT_EQ(FhCountI(&a.fcb, c.lower, uint16_t(strlen(c.lower)), c.upper,
                       uint16_t(strlen(c.upper)), &n),
              0);
    std::string got;
    BeforeRead();
    if (c.then == "D") {
      int rc = FhDeleteI(&a.fcb, nullptr, 0, 0);
      got = Hex(rc) + (Host().u.overFlag ? " OVER" : "");
      BeforeRead();
      got += "|" + ReadResult(FhReadI(&other.fcb, nullptr, 0, 0, lastKey.data(), 3));
    } else {
      got = ReadResult(c.then == "S" ? FhReadKS(&a.fcb, nullptr, 0) : FhReadKP(&a.fcb, nullptr, 0));
      got = got.substr(0, 3);
    }
    EXPECT_EQ(got, c.want);
    FhCloseI(&other.fcb, 0);
    FhCloseI(&a.fcb, 0);
  }
}

// The reader stands on the third of four duplicates, come back to it from
// the fourth; another FCB deletes it and then the value's first key, so
// the second is renumbered 0.  The second came before the third: its old
// number lay below the fourth's, which is the third's plus one, so READKS
// must give the fourth.
TEST(IsamVerbModelPlace, ADeletedPlaceGoesOnAfterItWhenTheFirstDuplicateWentToo) {
  fhtest::BindTestHost();
  SmallFile file({"CCC one", "CCC two", "CCC three", "CCC four", "DDD five"});
  IsamFile a, other;
  ASSERT_EQ(OpenOne(a, file.index, 0), 0);
  ASSERT_EQ(OpenOne(other, file.index, 0), 0);
  ASSERT_EQ(ReadKey(a, "CCC"), "CCC one");
  for (const char *r : {"CCC two", "CCC three", "CCC four"}) ASSERT_EQ(Step(a, true), r);
  ASSERT_EQ(Step(a, false), "CCC three");
  // The other FCB: the third by READ and two READKS, then the first by key.
  ASSERT_EQ(ReadKey(other, "CCC"), "CCC one");
  Step(other, true);
  ASSERT_EQ(Step(other, true), "CCC three");
  ASSERT_EQ(FhDeleteI(&other.fcb, nullptr, 0, 0), 0);
  ASSERT_EQ(FhDeleteI(&other.fcb, "CCC", 3, 0), 0);
  EXPECT_EQ(Step(a, true), "CCC four");
  FhCloseI(&other.fcb, 0);
  FhCloseI(&a.fcb, 0);
}

// READKS or READKP at an end of an empty index gives OVER; once another
// FCB has written keys, the step the other way gives the last key (after
// READKS) or the first (after READKP), as it does on a file that had keys.
// Likewise a DELETE of the only key: READKS goes on after it to the keys
// written since.
TEST(IsamVerbModelPlace, AfterTheIndexWasEmptyTheStepsFindKeysWrittenSince) {
  {
    SCOPED_TRACE("the only key deleted, then READKS");
    fhtest::BindTestHost();
    SmallFile file({"BBB two"});
    IsamFile a, other;
    ASSERT_EQ(OpenOne(a, file.index, 0), 0);
    ASSERT_EQ(OpenOne(other, file.index, 0), 0);
    ASSERT_EQ(ReadKey(a, "BBB"), "BBB two");
    ASSERT_EQ(FhDeleteI(&a.fcb, "BBB", 3, 0), 0);
    ASSERT_EQ(WriteRecord(&other.fcb, Pad("CCC three", kRec), nullptr), 0);
    ASSERT_EQ(WriteRecord(&other.fcb, Pad("AAA one", kRec), nullptr), 0);
    EXPECT_EQ(Step(a, true), "CCC three");
    FhCloseI(&other.fcb, 0);
    FhCloseI(&a.fcb, 0);
  }
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "READKS OVER, then READKP" : "READKP OVER, then READKS");
    fhtest::BindTestHost();
    SmallFile file({});
    IsamFile a, other;
    ASSERT_EQ(OpenOne(a, file.index, 0), 0);
    ASSERT_EQ(OpenOne(other, file.index, 0), 0);
    ASSERT_EQ(ReadKey(a, " "), "OVER");
    ASSERT_EQ(Step(a, forward), "OVER");
    ASSERT_EQ(WriteRecord(&other.fcb, Pad("BBB two", kRec), nullptr), 0);
    ASSERT_EQ(WriteRecord(&other.fcb, Pad("AAA one", kRec), nullptr), 0);
    EXPECT_EQ(Step(a, !forward), forward ? "BBB two" : "AAA one");
    FhCloseI(&other.fcb, 0);
    FhCloseI(&a.fcb, 0);
  }
}

// A record updated through one index reads back changed through a second
// index over the same data file, in one program, for exclusive and shared
// opens alike.
TEST(IsamVerbModelPlace, AnUpdateThroughOneIndexReadsBackThroughTheOther) {
  for (uint32_t flags : {uint32_t{FH_OPEN_EXCLUSIVE}, 0u}) {
    SCOPED_TRACE(flags ? "exclusive" : "shared");
    fhtest::BindTestHost();
    SmallFile file({}, /*second=*/true);
    IsamFile a, b;
    ASSERT_EQ(OpenOne(a, file.index, flags), 0);
    ASSERT_EQ(OpenOne(b, file.index2, flags), 0);
    ASSERT_EQ(WriteRecord(&a.fcb, "AAA xxxxxx 000001 old", nullptr), 0);
    ASSERT_EQ(FhInsertI(&b.fcb, nullptr, 0), 0);
    ASSERT_EQ(ReadKey(b, "000001"), "AAA xxxxxx 000001 old");
    ASSERT_EQ(ReadKey(a, "AAA"), "AAA xxxxxx 000001 old");
    Host().writeRecord = "AAA xxxxxx 000001 new";
    Host().writeEor = true;
    ASSERT_EQ(FhUpdateI(&a.fcb, nullptr), 0);
    EXPECT_EQ(ReadKey(b, "000001"), "AAA xxxxxx 000001 new");
    EXPECT_EQ(ReadKey(a, "AAA"), "AAA xxxxxx 000001 new");
    FhCloseI(&b.fcb, 0);
    FhCloseI(&a.fcb, 0);
  }
}

TEST_P(Runs, RandomVerbsFollowTheModel) {
  const Layout &l = kLayouts[std::get<0>(GetParam())];
  Mode mode = std::get<1>(GetParam());
  uint32_t seed = 1000 * (std::get<0>(GetParam()) + 1) + static_cast<uint32_t>(mode) * 17 + 5;
  // A failure names its seed; FH_VERB_MODEL_SEED runs that seed again.
  if (const char *e = getenv("FH_VERB_MODEL_SEED"))
    seed = static_cast<uint32_t>(strtoul(e, nullptr, 10));
  SCOPED_TRACE(std::string(l.name) + ", " + ModeName(mode));
  EXPECT_TRUE(Run(l, mode, seed, 12000));
}

std::string RunName(const ::testing::TestParamInfo<std::tuple<int, Mode>> &info) {
  static const char *layout[] = {"ThreeColumns", "TwoRanges", "TenColumns"};
  static const char *mode[] = {"Exclusive", "Shared", "SharedWithOther"};
  return std::string(layout[std::get<0>(info.param)]) +
         mode[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(IsamVerbModel, Runs,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(Mode::Exclusive, Mode::Shared,
                                                              Mode::SharedWithOther)),
                         RunName);

} // namespace
