// isam_concurrency_test.cpp - several processes write, update and delete
// records of one shared ISAM file at once, in share-lock mode and in
// record-lock mode, while one more process walks the file in key order.
//
// Every writer inserts into the same key ranges: keys of its own (only it
// updates or deletes them) interleave in key order with a few keys that all
// writers share as duplicates, so the processes split and join the same
// sectors.  A writer deletes or updates a shared-key record only when it
// wrote it, found among the duplicates by its text.  What survives is
// therefore the union of each writer's own final state, whatever the order
// the operations ran in.  Afterwards the file is read back through the verbs
// (READ by key, READKS, READKP, COUNT) and, independently of the engine,
// through the index walker and the data file's bytes.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/child_process.h"
#include "support/isam_files.h"
#include "support/isam_checker.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;

constexpr uint16_t kRec = 48; // fixed records of 48 and LF
constexpr uint16_t kSlot = kRec + 1;
constexpr uint16_t kKeyLen = 24; // long keys: few to a sector, many splits
constexpr int kSharedKeys = 12;
constexpr int kFixed = 240; // written before the processes start, never touched
constexpr int kParent = 9;  // the writer number of the fixed records
constexpr int kOwnKeys = 120;
constexpr int kChildAlarmSeconds = 60;
constexpr int kWaitSeconds = 75;

enum class Mode { kShareLock, kRecordLock };

// Keys start with a letter of their group so that own and shared keys of
// all processes interleave in key order.
std::string Filled(std::string s) {
  s.resize(kKeyLen, '.');
  return s;
}
std::string OwnKey(int who, int k) {
  char b[32];
  snprintf(b, sizeof b, "%c-own-%d-%03d", 'A' + k % 12, who, k);
  return Filled(b);
}
std::string FixedKey(int n) {
  char b[32];
  snprintf(b, sizeof b, "%c-fix-%03d", 'A' + n % 12, n);
  return Filled(b);
}
std::string SharedKey(int j) {
  char b[32];
  snprintf(b, sizeof b, "%c-dup-%d", 'A' + (j * 2) % 12, j);
  return Filled(b);
}
// The record: its key, then who wrote it, which of its writes, how often
// updated.  Stored padded with blanks; compared with the blanks trimmed.
std::string Text(const std::string &key, int who, int serial, int version) {
  char b[64];
  snprintf(b, sizeof b, " P%d S%05d V%03d", who, serial, version);
  return key + b;
}
std::string Trimmed(std::string r) {
  while (!r.empty() && (r.back() == ' ' || r.back() == '\n')) r.pop_back();
  return r;
}
bool Names(const std::string &record, int who, int serial) {
  char b[32];
  snprintf(b, sizeof b, " P%d S%05d ", who, serial);
  return record.compare(kKeyLen, strlen(b), b) == 0;
}

// One process's FCB on the shared file and the verbs as a program drives
// them: a -2 is repeated at once, a refused lock record (U33) after a pause.
class Session {
public:
  explicit Session(Mode mode) : mode_(mode) {}
  ~Session() {
    if (file_.open()) FhCloseI(&fcb_, 0);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  FhErrorCode Open(const std::string &index) {
    FhErrorCode rc =
        fhtest::OpenIsam(fcb_, {.recordLength = kRec, .fileFlags = FH_FILE_FIXED}, index, 0);
    if (rc == 0 && mode_ == Mode::kRecordLock) {
      // One lock at a time, waited for: each read locks its record and
      // frees the one before, so no process sits on a lock another wants.
      fcb_.lockFlags |= kLockRecordMode;
      fcb_.lockMode = kModeSingle | kModeWait;
      fcb_.lockTimeout = 0xFFFFFFFFu;
    }
    return rc;
  }
  FhErrorCode Close() { return FhCloseI(&fcb_, 0); }

  int Repeat(const std::function<int()> &verb) {
    for (int refused = 0;;) {
      int rc = verb();
      if (rc == -2) {
        repeats++;
        continue;
      }
      if (rc == FH_U33 && ++refused < 200) {
        u33++;
        usleep(1000);
        continue;
      }
      return rc;
    }
  }

  // Reads: the trimmed record, "OVER", "LOCKED" or "status N".
  std::string Read(const std::string &key) {
    return Got(Repeat([&] {
      Clear();
      return FhReadI(&fcb_, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size()));
    }));
  }
  std::string Next() {
    return Got(Repeat([&] {
      Clear();
      return FhReadKS(&fcb_, nullptr, 0);
    }));
  }
  std::string Prior() {
    return Got(Repeat([&] {
      Clear();
      return FhReadKP(&fcb_, nullptr, 0);
    }));
  }
  std::string CurrentKey() {
    const char *text = nullptr;
    uint32_t length = 0;
    if (FhReadKeyI(&fcb_, &text, &length) != 0) return "?";
    return std::string(text, length);
  }
  int Write(const std::string &text) {
    return Repeat([&] {
      Host().writeRecord = text;
      Host().writeEor = true;
      return FhWriteI(&fcb_, nullptr, 0, nullptr);
    });
  }
  int Update(const std::string &text) {
    return Repeat([&] {
      Host().writeRecord = text;
      Host().writeEor = true;
      return FhUpdateI(&fcb_, nullptr);
    });
  }
  // By key, or the current record for an empty key; *over as the verb left it.
  int Delete(const std::string &key, bool *over) {
    int rc = Repeat([&] {
      Host().u.overFlag = 0;
      return FhDeleteI(&fcb_, key.empty() ? nullptr : key.data(),
                       static_cast<uint16_t>(key.size()), 0);
    });
    *over = Host().u.overFlag != 0;
    return rc;
  }
  FhErrorCode Count(uint32_t *n) {
    std::string upper(kKeyLen, '~');
    return FhCountI(&fcb_, "", 0, upper.data(), kKeyLen, n);
  }

  int repeats = 0, u33 = 0;

private:
  static void Clear() {
    Host().readRecord.clear();
    Host().u.overFlag = 0;
    Host().u.lessFlag = 0;
  }
  static std::string Got(int rc) {
    if (rc != 0) return "status " + std::to_string(rc);
    if (Host().u.overFlag) return "OVER";
    if (Host().u.lessFlag) return "LOCKED";
    return Trimmed(Host().readRecord);
  }

  Mode mode_;
  fhtest::IsamFile file_;
  FCB &fcb_ = file_.fcb;
};

// A record a writer put in and still owns.
struct Mine {
  std::string key;
  int version;
};

// What a writer leaves: its live records by serial, the serials and keys
// it deleted, and what failed ("" when nothing did).
struct WriterState {
  std::map<int, Mine> live;
  std::map<int, std::string> deleted;
  std::string failure;
  int repeats = 0, u33 = 0;
};

// One writer's deterministic script.
void Writer(Session &s, int who, unsigned seed, int ops, WriterState *st) {
  std::mt19937 rng(seed);
  std::map<int, int> ownSerial; // own key number -> serial of its live record
  std::vector<int> shared;      // serials of live shared-key records
  int nextSerial = 0;
  auto fail = [&](const std::string &what) {
    if (st->failure.empty()) st->failure = "P" + std::to_string(who) + ": " + what;
  };
  // The shared-key record with this serial, found among its duplicates;
  // leaves it the current record.  "" when found, else what was seen.
  auto locate = [&](int serial) -> std::string {
    const Mine &m = st->live.at(serial);
    std::string want = Text(m.key, who, serial, m.version);
    std::string got = s.Read(m.key);
    while (got.compare(0, kKeyLen, m.key) == 0) {
      if (Names(got, who, serial)) return got == want ? "" : "reads \"" + got + "\"";
      got = s.Next();
    }
    return "not among its duplicates (walk ended at \"" + got + "\")";
  };

  for (int i = 0; i < ops && st->failure.empty(); i++) {
    unsigned pick = rng() % 100;
    if (pick < 30) {
      // A new record under an own key not in use.
      int k = static_cast<int>(rng() % kOwnKeys);
      if (ownSerial.count(k)) continue;
      int serial = nextSerial++;
      std::string key = OwnKey(who, k);
      int rc = s.Write(Text(key, who, serial, 0));
      if (rc) return fail("write " + key + ": status " + std::to_string(rc));
      st->live[serial] = {key, 0};
      ownSerial[k] = serial;
    } else if (pick < 44) {
      // A duplicate of a shared key.
      int serial = nextSerial++;
      std::string key = SharedKey(static_cast<int>(rng() % kSharedKeys));
      int rc = s.Write(Text(key, who, serial, 0));
      if (rc) return fail("write " + key + ": status " + std::to_string(rc));
      st->live[serial] = {key, 0};
      shared.push_back(serial);
    } else if (pick < 60 && !ownSerial.empty()) {
      // READ an own key, UPDATE it.
      auto it = ownSerial.begin();
      std::advance(it, rng() % ownSerial.size());
      Mine &m = st->live.at(it->second);
      std::string got = s.Read(m.key);
      if (got != Text(m.key, who, it->second, m.version))
        return fail("READ " + m.key + " gives \"" + got + "\", not version " +
                    std::to_string(m.version));
      int rc = s.Update(Text(m.key, who, it->second, m.version + 1));
      if (rc) return fail("update " + m.key + ": status " + std::to_string(rc));
      m.version++;
    } else if (pick < 70 && !shared.empty()) {
      // Find an own duplicate of a shared key, UPDATE it.
      int serial = shared[rng() % shared.size()];
      std::string why = locate(serial);
      if (!why.empty()) return fail("S" + std::to_string(serial) + " " + why);
      Mine &m = st->live.at(serial);
      int rc = s.Update(Text(m.key, who, serial, m.version + 1));
      if (rc) return fail("update " + m.key + ": status " + std::to_string(rc));
      m.version++;
    } else if (pick < 84 && !ownSerial.empty()) {
      // DELETE an own key; a READ of it afterwards is OVER.
      auto it = ownSerial.begin();
      std::advance(it, rng() % ownSerial.size());
      int serial = it->second;
      std::string key = st->live.at(serial).key;
      bool over = true;
      int rc = s.Delete(key, &over);
      if (rc || over)
        return fail("delete " + key + ": status " + std::to_string(rc) + (over ? " OVER" : ""));
      std::string got = s.Read(key);
      if (got != "OVER") return fail("READ " + key + " after its delete gives \"" + got + "\"");
      st->live.erase(serial);
      st->deleted[serial] = key;
      ownSerial.erase(it);
    } else if (pick < 96 && !shared.empty()) {
      // Find an own duplicate, DELETE it as the current record.
      size_t at = rng() % shared.size();
      int serial = shared[at];
      std::string why = locate(serial);
      if (!why.empty()) return fail("S" + std::to_string(serial) + " " + why);
      bool over = true;
      int rc = s.Delete("", &over);
      if (rc || over)
        return fail("delete current S" + std::to_string(serial) + ": status " +
                    std::to_string(rc) + (over ? " OVER" : ""));
      st->deleted[serial] = st->live.at(serial).key;
      st->live.erase(serial);
      shared[at] = shared.back();
      shared.pop_back();
    } else {
      // An own key not in use: DELETE is OVER.
      int k = static_cast<int>(rng() % kOwnKeys);
      if (ownSerial.count(k)) continue;
      bool over = false;
      int rc = s.Delete(OwnKey(who, k), &over);
      if (rc || !over)
        return fail("delete of absent " + OwnKey(who, k) + ": status " + std::to_string(rc) +
                    (over ? "" : ", not OVER"));
    }
  }
}

// The walker's findings over all its passes.
struct WalkState {
  int passes = 0;
  long steps = 0;
  long mismatches = 0; // record whose key field is not the key the index gave
  std::string failure;  // order broken, a record twice or missed, an error status
  std::string firstMismatch;
  std::vector<std::pair<std::string, std::string>> final; // (key, record) of the last pass
  int repeats = 0, u33 = 0;
};

// READKS from the start to OVER; the order of the index's keys must never go
// back, no record may come twice and every fixed record must come.  A record
// whose own key differs from the key the index gave is counted (and fails
// the test): the step read a slot that another process had emptied and
// filled again meanwhile.
//
// FAULT: that happens, and so does I44 for a slot emptied during the step,
// because a step lets the index-update lock go before it reads the record
// (see ReadGivesTheRecordItsKeyNamedWhileAnotherProcessReusesItsSlot, which
// makes it happen every time).  The walks and the writers' READs meet it
// only now and then, so the tests below fail intermittently until it is
// mended.
bool WalkPass(Session &s, WalkState *w, std::vector<std::pair<std::string, std::string>> *seen) {
  seen->clear();
  std::string got = s.Read("!"); // no key starts so low: positions before the first
  if (got != "OVER") {
    w->failure = "READ \"!\" gives \"" + got + "\"";
    return false;
  }
  std::string prev;
  std::set<std::string> records;
  int fixed = 0;
  for (long n = 0;; n++) {
    got = s.Next();
    if (got == "OVER") {
      // The fixed records stay where they are while the others come and go
      // around them: a step skipped or taken twice shows here.
      if (fixed != kFixed) {
        w->failure = "pass " + std::to_string(w->passes) + " saw " + std::to_string(fixed) +
                     " of the " + std::to_string(kFixed) + " fixed records";
        return false;
      }
      return true;
    }
    if (got.rfind("status ", 0) == 0 || got == "LOCKED") {
      w->failure = "pass " + std::to_string(w->passes) + " step " + std::to_string(n) + ": " + got;
      return false;
    }
    std::string key = s.CurrentKey();
    if (key < prev) {
      w->failure = "pass " + std::to_string(w->passes) + " step " + std::to_string(n) +
                   ": key \"" + key + "\" after \"" + prev + "\"";
      return false;
    }
    if (got.compare(0, kKeyLen, key) != 0) {
      if (w->mismatches++ == 0) w->firstMismatch = "key \"" + key + "\" read \"" + got + "\"";
    } else {
      if (!records.insert(got.substr(kKeyLen)).second) {
        w->failure = "pass " + std::to_string(w->passes) + " step " + std::to_string(n) +
                     ": \"" + got + "\" a second time";
        return false;
      }
      if (key.compare(1, 5, "-fix-") == 0) fixed++;
    }
    prev = key;
    seen->push_back({key, got});
    w->steps++;
    if (n > 100000) {
      w->failure = "pass " + std::to_string(w->passes) + " does not end";
      return false;
    }
  }
}

void Walker(Session &s, const std::string &stopFile, WalkState *w) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (;;) {
    // The stop file appears once every writer has left: the pass begun
    // after seeing it is the final one.
    bool last = access(stopFile.c_str(), F_OK) == 0;
    if (!WalkPass(s, w, &seen)) return;
    w->passes++;
    if (last) break;
  }
  w->final = seen;
}

// ---- the processes ----------------------------------------------------------

std::string Quote(const std::string &s) {
  std::string r = s;
  for (char &c : r)
    if (c == '\n') c = ' ';
  return r;
}

struct Child {
  pid_t pid = -1;
  int status = -1;
  bool hung = false;
};

// "" for a child that left by itself with 0, else how it ended.
std::string Ended(const Child &c) {
  if (c.hung) return "hung: killed after " + std::to_string(kWaitSeconds) + " s";
  if (WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGALRM)
    return "hung: its alarm went off after " + std::to_string(kChildAlarmSeconds) + " s";
  if (WIFSIGNALED(c.status)) return "killed by signal " + std::to_string(WTERMSIG(c.status));
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0)
    return "wait status " + std::to_string(c.status);
  return "";
}

class IsamConcurrency : public ::testing::Test {
protected:
  void SetUp() override {
    fhtest::BindTestHost();
    dir_ = fhtest::MakeTempDir();
    data_ = dir_ + "/shared.txt";
    index_ = dir_ + "/shared.isi";
    // The writers' scripts follow the seed; the interleaving is the system's.
    const char *env = getenv("FH_CONCURRENCY_SEED");
    seed_ = env ? static_cast<unsigned>(strtoul(env, nullptr, 10)) : 20261226u;
    // A file keyed by its first 24 characters, duplicates allowed, holding
    // the fixed records.
    fhtest::IsamFile file;
    FCB &f = file.fcb;
    int keyLength = 0;
    FhErrorCode rc = fhtest::PrepIsam(f, fhtest::FixedRecords(kRec), data_, index_, "1-24",
                                      FH_OPEN_EXCLUSIVE, &keyLength);
    ASSERT_EQ(keyLength, kKeyLen);
    ASSERT_EQ(rc, 0);
    for (int n = 0; n < kFixed; n++) {
      Host().writeRecord = Text(FixedKey(n), kParent, n, 0);
      Host().writeEor = true;
      ASSERT_EQ(FhWriteI(&f, nullptr, 0, nullptr), 0);
    }
    ASSERT_EQ(FhCloseI(&f, 0), 0);
  }
  void TearDown() override {
    for (Child &c : children_)
      if (c.pid > 0 && c.status == -1) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
      }
    fhtest::FreeLockNodePool();
    if (HasFailure() && getenv("FH_KEEP_FILES")) printf("files kept in %s\n", dir_.c_str());
    else fhtest::RemoveTree(dir_);
  }

  // Forks a process that waits at the gate, binds its own host, opens its
  // own FCB and runs body; it leaves with _exit and never returns here.
  void Fork(const int gate[2], const std::function<void()> &body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(kChildAlarmSeconds);
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1); // end of file: the parent opened the gate
      close(gate[0]);
      fhtest::BindTestHost();
      body();
      _exit(0);
    }
    children_.push_back({pid});
  }

  // Waits for every child up to the deadline, then kills what is left.
  void Reap() {
    int64_t deadline = fhtest::NowMs() + kWaitSeconds * 1000;
    for (Child &c : children_) {
      while (c.status == -1) {
        int status = 0;
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
          c.status = status;
          break;
        }
        if (fhtest::NowMs() > deadline) {
          kill(c.pid, SIGKILL);
          waitpid(c.pid, &status, 0);
          c.status = status;
          c.hung = true;
          break;
        }
        usleep(2000);
      }
    }
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  void Run(Mode mode, int writers, int ops);

  std::string dir_, data_, index_;
  unsigned seed_ = 0;
  std::vector<Child> children_;
};

// Result files: one line per fact, read back by the parent.
void WriteWriterState(const std::string &path, const WriterState &st) {
  FILE *out = fopen(path.c_str(), "w");
  if (!out) return;
  for (const auto &[serial, m] : st.live) fprintf(out, "L %d %d %s\n", serial, m.version, m.key.c_str());
  for (const auto &[serial, key] : st.deleted) fprintf(out, "D %d 0 %s\n", serial, key.c_str());
  fprintf(out, "R %d %d x\n", st.repeats, st.u33);
  fprintf(out, "F %s\n", st.failure.empty() ? "ok" : Quote(st.failure).c_str());
  fclose(out);
}

bool ReadWriterState(const std::string &path, WriterState *st) {
  FILE *in = fopen(path.c_str(), "r");
  if (!in) return false;
  char kind;
  int a, b;
  char key[128];
  bool ended = false;
  while (fscanf(in, " %c", &kind) == 1) {
    if (kind == 'F') {
      char line[512] = "";
      if (!fgets(line, sizeof line, in)) break;
      std::string f = Trimmed(line);
      while (!f.empty() && f.front() == ' ') f.erase(0, 1);
      st->failure = f == "ok" ? "" : f;
      ended = true;
      break;
    }
    if (fscanf(in, "%d %d %127s", &a, &b, key) != 3) break;
    if (kind == 'L') st->live[a] = {key, b};
    if (kind == 'D') st->deleted[a] = key;
    if (kind == 'R') st->repeats = a, st->u33 = b;
  }
  fclose(in);
  return ended;
}

void WriteWalkState(const std::string &path, const WalkState &w) {
  FILE *out = fopen(path.c_str(), "w");
  if (!out) return;
  fprintf(out, "%d %ld %ld %d %d\n", w.passes, w.steps, w.mismatches, w.repeats, w.u33);
  fprintf(out, "%s\n", w.failure.empty() ? "ok" : Quote(w.failure).c_str());
  fprintf(out, "%s\n", Quote(w.firstMismatch).c_str());
  for (const auto &[key, record] : w.final) fprintf(out, "%s|%s\n", key.c_str(), record.c_str());
  fclose(out);
}

bool ReadWalkState(const std::string &path, WalkState *w) {
  std::string text = fhtest::ReadFile(path);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3) return false;
  if (sscanf(lines[0].c_str(), "%d %ld %ld %d %d", &w->passes, &w->steps, &w->mismatches,
             &w->repeats, &w->u33) != 5)
    return false;
  w->failure = lines[1] == "ok" ? "" : lines[1];
  w->firstMismatch = lines[2];
  for (size_t i = 3; i < lines.size(); i++) {
    size_t bar = lines[i].find('|');
    if (bar == std::string::npos) return false;
    w->final.push_back({lines[i].substr(0, bar), lines[i].substr(bar + 1)});
  }
  return true;
}

void IsamConcurrency::Run(Mode mode, int writers, int ops) {
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (FH_CONCURRENCY_SEED)");
  const std::string stop = Path("stop");
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  for (int who = 0; who < writers; who++) {
    Fork(gate, [&, who] {
      WriterState st;
      Session s(mode);
      FhErrorCode rc = s.Open(index_);
      if (rc) st.failure = "P" + std::to_string(who) + ": open " + std::to_string(rc);
      else Writer(s, who, seed_ * 31u + static_cast<unsigned>(who), ops, &st);
      st.repeats = s.repeats;
      st.u33 = s.u33;
      rc = s.Close();
      if (rc && st.failure.empty()) st.failure = "close " + std::to_string(rc);
      WriteWriterState(Path("writer" + std::to_string(who)), st);
    });
  }
  Fork(gate, [&] {
    WalkState w;
    Session s(mode);
    FhErrorCode rc = s.Open(index_);
    if (rc) w.failure = "walker: open " + std::to_string(rc);
    else Walker(s, stop, &w);
    w.repeats = s.repeats;
    w.u33 = s.u33;
    s.Close();
    WriteWalkState(Path("walker"), w);
  });
  close(gate[0]);
  int64_t started = fhtest::NowMs();
  close(gate[1]); // every process starts now

  // The writers first; then the walker is told to make its final pass.
  Child walker = children_.back();
  children_.pop_back();
  Reap();
  int64_t writersDone = fhtest::NowMs();
  fhtest::WriteFile(stop, "");
  children_.push_back(walker);
  Reap();
  printf("[ timing ] writers %lld ms, walker's final pass %lld ms more\n",
         (long long)(writersDone - started), (long long)(fhtest::NowMs() - writersDone));

  // ---- what the processes say ----
  bool complete = true;
  std::multiset<std::pair<std::string, std::string>> expected; // (key, trimmed record)
  std::map<std::string, std::string> ownLive;                   // own key -> record
  std::set<std::string> ownGone; // own keys deleted and not in use at the end
  for (int n = 0; n < kFixed; n++) {
    expected.insert({FixedKey(n), Text(FixedKey(n), kParent, n, 0)});
    ownLive[FixedKey(n)] = Text(FixedKey(n), kParent, n, 0);
  }
  for (int who = 0; who < writers; who++) {
    const Child &c = children_[static_cast<size_t>(who)];
    EXPECT_EQ(Ended(c), "") << "P" << who;
    WriterState st;
    if (!ReadWriterState(Path("writer" + std::to_string(who)), &st)) {
      ADD_FAILURE() << "P" << who << " left no complete result";
      complete = false;
      continue;
    }
    EXPECT_EQ(st.failure, "");
    if (!st.failure.empty()) complete = false;
    printf("[ P%d ] %zu live, %zu deleted, %d repeats (-2), %d U33\n", who, st.live.size(),
           st.deleted.size(), st.repeats, st.u33);
    for (const auto &[serial, m] : st.live) {
      std::string record = Text(m.key, who, serial, m.version);
      expected.insert({m.key, record});
      if (m.key.find("-own-") != std::string::npos) ownLive[m.key] = record;
    }
    for (const auto &[serial, key] : st.deleted)
      if (key.find("-own-") != std::string::npos) ownGone.insert(key);
  }
  for (const auto &[key, record] : ownLive) ownGone.erase(key);
  const Child &wc = children_.back();
  EXPECT_EQ(Ended(wc), "") << "the walker";
  WalkState w;
  bool walked = ReadWalkState(Path("walker"), &w);
  EXPECT_TRUE(walked) << "the walker left no complete result";
  if (walked) {
    printf("[ walker ] %d passes, %ld steps, %ld records not of their key, %d repeats, %d U33\n",
           w.passes, w.steps, w.mismatches, w.repeats, w.u33);
    EXPECT_EQ(w.failure, "") << "READKS walk while the writers ran";
    EXPECT_GE(w.passes, 2) << "the walk overlapped the writers";
    EXPECT_EQ(w.mismatches, 0) << "READKS gave records under another record's key, first "
                               << w.firstMismatch;
  }
  if (!complete) {
    // What should be there is unknown; the index must still hold together.
    fhtest::IsamCheck c = fhtest::CheckIsamFile(index_);
    EXPECT_TRUE(c.ok) << c.why;
    return;
  }

  // ---- the walker's final pass, after the writers stopped ----
  if (walked && w.failure.empty()) {
    std::multiset<std::pair<std::string, std::string>> last(w.final.begin(), w.final.end());
    EXPECT_TRUE(last == expected) << "the walker's final pass saw " << last.size()
                                  << " records, " << expected.size() << " survive";
  }

  // ---- the verbs ----
  Session s(Mode::kShareLock);
  ASSERT_EQ(s.Open(index_), 0);
  std::vector<std::pair<std::string, std::string>> forward, backward;
  for (std::string got = s.Next(); got != "OVER"; got = s.Next()) {
    ASSERT_EQ(got.rfind("status ", 0), std::string::npos) << "READKS " << forward.size();
    forward.push_back({s.CurrentKey(), got});
    ASSERT_LT(forward.size(), expected.size() + 100) << "READKS does not end";
  }
  for (std::string got = s.Prior(); got != "OVER"; got = s.Prior()) {
    ASSERT_EQ(got.rfind("status ", 0), std::string::npos) << "READKP " << backward.size();
    backward.push_back({s.CurrentKey(), got});
    ASSERT_LT(backward.size(), expected.size() + 100) << "READKP does not end";
  }
  for (size_t i = 1; i < forward.size(); i++)
    ASSERT_LE(forward[i - 1].first, forward[i].first) << "READKS order at " << i;
  for (const auto &[key, record] : forward)
    EXPECT_EQ(record.substr(0, kKeyLen), key) << "a record under another's key";
  std::multiset<std::pair<std::string, std::string>> walk(forward.begin(), forward.end());
  EXPECT_EQ(walk.size(), forward.size());
  EXPECT_TRUE(walk == expected) << "READKS finds " << forward.size() << " records, "
                                << expected.size() << " survive";
  if (walk != expected) {
    int shown = 0;
    for (const auto &e : expected)
      if (!walk.count(e) && shown++ < 5) ADD_FAILURE() << "missing: " << e.second;
    for (const auto &e : walk)
      if (!expected.count(e) && shown++ < 10) ADD_FAILURE() << "not expected: " << e.second;
  }
  std::vector<std::pair<std::string, std::string>> reversed(backward.rbegin(), backward.rend());
  EXPECT_TRUE(reversed == forward) << "READKP is not READKS reversed";
  uint32_t count = 0;
  EXPECT_EQ(s.Count(&count), 0);
  EXPECT_EQ(count, forward.size()) << "COUNT over all keys";

  // READ by key: an own key gives its record, a deleted own key OVER, a
  // shared key its duplicates one after another.
  for (const auto &[key, record] : ownLive) EXPECT_EQ(s.Read(key), record) << key;
  for (const std::string &key : ownGone) EXPECT_EQ(s.Read(key), "OVER") << "deleted " << key;
  for (int j = 0; j < kSharedKeys; j++) {
    const std::string key = SharedKey(j);
    std::multiset<std::string> want, found;
    for (auto it = expected.lower_bound({key, ""}); it != expected.end() && it->first == key; ++it)
      want.insert(it->second);
    std::string got = s.Read(key);
    while (got.compare(0, kKeyLen, key) == 0 && found.size() <= want.size()) {
      found.insert(got);
      got = s.Next();
    }
    EXPECT_TRUE(found == want) << key << ": " << found.size() << " of " << want.size()
                               << " duplicates found by READ and READKS";
  }
  EXPECT_EQ(s.Close(), 0);

  // ---- the files themselves ----
  fhtest::IsamCheck c = fhtest::CheckIsamFile(index_);
  EXPECT_TRUE(c.ok) << c.why;
  std::string data = fhtest::ReadFile(data_);
  EXPECT_EQ(data.size() % kSlot, 0u);
  std::multiset<std::pair<std::string, std::string>> indexed;
  std::set<int64_t> used;
  for (const auto &[key, drn] : c.Keys()) {
    int64_t pos = c.numberForm ? int64_t{drn} * kSlot : int64_t{drn};
    ASSERT_LE(pos + kSlot, static_cast<int64_t>(data.size())) << key << " DRN " << drn;
    EXPECT_TRUE(used.insert(pos).second) << "two keys on the record at " << pos;
    std::string slot = data.substr(static_cast<size_t>(pos), kSlot);
    EXPECT_EQ(slot.back(), '\n') << key << " at " << pos;
    indexed.insert({key, Trimmed(slot)});
  }
  EXPECT_TRUE(indexed == expected) << "the index walker finds " << indexed.size()
                                   << " (key, record) pairs, " << expected.size() << " survive";
  // Every slot no key points at is empty: no record lost its key.
  size_t orphans = 0, empty = 0;
  for (int64_t pos = 0; pos + kSlot <= static_cast<int64_t>(data.size()); pos += kSlot) {
    if (used.count(pos)) continue;
    std::string slot = data.substr(static_cast<size_t>(pos), kSlot);
    if (slot == std::string(kSlot, '\0')) empty++;
    else if (orphans++ < 5) ADD_FAILURE() << "record without a key at " << pos << ": " << Trimmed(slot);
  }
  EXPECT_EQ(orphans, 0u);
  for (uint32_t drn : c.deletedDrns) {
    int64_t pos = c.numberForm ? int64_t{drn} * kSlot : int64_t{drn};
    EXPECT_FALSE(used.count(pos)) << "DRN " << drn << " is both deleted and in use";
  }
  printf("[ file ] %zu records, %zu empty slots, %zu on the deleted list, root level %u\n",
         indexed.size(), empty, c.deletedDrns.size(), unsigned(c.rootLevel));
}

TEST_F(IsamConcurrency, ShareLockTwoWriters) { Run(Mode::kShareLock, 2, 20000); }
TEST_F(IsamConcurrency, ShareLockFourWriters) { Run(Mode::kShareLock, 4, 12000); }
TEST_F(IsamConcurrency, RecordLockTwoWriters) { Run(Mode::kRecordLock, 2, 20000); }
TEST_F(IsamConcurrency, RecordLockFourWriters) { Run(Mode::kRecordLock, 4, 12000); }

// ---- the window between the index and its record ----------------------------
//
// A read finds its key under the index-update lock and then reads the record
// the key names.  Here another process deletes that record and writes a new
// one into the slot the delete freed at the moment this process lets the
// index lock go during the read.  A correct read gives the record as it was
// (the index lock, or the record lock in record-lock mode, keeps the other
// process out until the read is done) or what the index says after the
// delete; never the new record under the old key, nor "the record read is
// deleted".

// Runs a hook once, right after the next release of the index-update lock
// (two bytes high in the data file's lock space).
struct IndexUnlockHook {
  static IndexUnlockHook *active;
  std::function<void()> hook;
  bool armed = false;
  int fired = 0;
  SysTable saved = gSys;

  IndexUnlockHook() {
    active = this;
    gSys.lock = Lock;
  }
  ~IndexUnlockHook() {
    gSys = saved;
    active = nullptr;
  }
  static int Lock(int fd, int cmd, struct flock *range) {
    int rc = active->saved.lock(fd, cmd, range);
    if (active->armed && range->l_type == F_UNLCK && range->l_len == 2 &&
        range->l_start > (int64_t{1} << 40)) {
      active->armed = false;
      active->fired++;
      active->hook();
    }
    return rc;
  }
};
IndexUnlockHook *IndexUnlockHook::active = nullptr;

TEST_F(IsamConcurrency, ReadGivesTheRecordItsKeyNamedWhileAnotherProcessReusesItsSlot) {
  // FAULT (left failing on purpose): READKS in both modes, and READ by key
  // in record-lock mode, let the index-update lock go before they lock and
  // read the record.  In that window another process deletes the record and
  // writes a new one into its slot; the read then gives the new record under
  // the old key, or I44 when only the delete got in.
  struct Case {
    const char *name;
    Mode mode;
    bool keyOrder; // READKS from the key before, else READ by key
    bool rewrite;  // a new record goes into the freed slot
  } cases[] = {
      {"share lock, READKS, slot reused", Mode::kShareLock, true, true},
      {"share lock, READKS, slot freed", Mode::kShareLock, true, false},
      {"share lock, READ by key, slot reused", Mode::kShareLock, false, true},
      {"share lock, READ by key, slot freed", Mode::kShareLock, false, false},
      {"record lock, READKS, slot reused", Mode::kRecordLock, true, true},
      {"record lock, READKS, slot freed", Mode::kRecordLock, true, false},
      {"record lock, READ by key, slot reused", Mode::kRecordLock, false, true},
      {"record lock, READ by key, slot freed", Mode::kRecordLock, false, false},
  };
  const std::string before = Filled("B-race-1"), target = Filled("B-race-2"),
                    after = Filled("B-race-3"), intruder = Filled("Z-race-intruder");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Session w(Mode::kShareLock);
      ASSERT_EQ(w.Open(index_), 0);
      ASSERT_EQ(w.Write(Text(before, kParent, 1, 0)), 0);
      ASSERT_EQ(w.Write(Text(target, kParent, 2, 0)), 0);
      ASSERT_EQ(w.Write(Text(after, kParent, 3, 0)), 0);
      ASSERT_EQ(w.Close(), 0);
    }
    // The other process: its own host and FCB, commands one at a time.
    std::unique_ptr<Session> other;
    fhtest::ChildProcess child;
    ASSERT_TRUE(child.Start([&](const std::string &command) -> std::string {
      if (command == "open") {
        alarm(kChildAlarmSeconds);
        fhtest::BindTestHost();
        other = std::make_unique<Session>(c.mode);
        return "open " + std::to_string(other->Open(index_));
      }
      if (command == "replace") {
        bool over = true;
        int rc = other->Delete(target, &over);
        if (rc || over) return "delete " + std::to_string(rc) + (over ? " OVER" : "");
        if (c.rewrite) rc = other->Write(Text(intruder, 7, 1, 0));
        return rc ? "write " + std::to_string(rc) : "replaced";
      }
      return "?";
    }));
    ASSERT_EQ(child.Ask("open"), "open 0");

    std::string got, answer;
    {
      Session s(c.mode);
      ASSERT_EQ(s.Open(index_), 0);
      if (c.keyOrder) {
        ASSERT_EQ(s.Read(before), Text(before, kParent, 1, 0));
      }
      IndexUnlockHook hook;
      hook.hook = [&] {
        // A correct read keeps the other process out until it is done: its
        // answer is then waited for after the read.
        child.Send("replace");
        answer = child.Receive(500);
      };
      hook.armed = true;
      got = c.keyOrder ? s.Next() : s.Read(target);
      EXPECT_EQ(hook.fired, 1);
      hook.armed = false;
      (void)s.Close();
    }
    if (answer.empty()) answer = child.Receive(5000);
    EXPECT_EQ(answer, "replaced");
    child.Stop();
    std::set<std::string> allowed = {Text(target, kParent, 2, 0),
                                      c.keyOrder ? Text(after, kParent, 3, 0) : "OVER"};
    EXPECT_TRUE(allowed.count(got)) << "the read gave \"" << got << "\"";

    // Back to the records of the file before the case.
    Session w(Mode::kShareLock);
    ASSERT_EQ(w.Open(index_), 0);
    for (const std::string &key : {before, target, after, intruder}) {
      bool over;
      ASSERT_EQ(w.Delete(key, &over), 0);
    }
    ASSERT_EQ(w.Close(), 0);
  }
}


// ---- a repeated step among duplicates ---------------------------------------
//
// A READKS whose next record is locked by another process waits for the
// lock with the index let go and then asks for the read again (-2): the
// walker stands where it stood before the step.  Meanwhile the other
// process deletes the working entry and the value's first entry, so the
// next duplicate is renumbered 0, and the entry after the working one keeps
// a number more than one above it.  The repeated step must find that entry
// and not take the renumbered one, which it returned before, for one that
// came after.
TEST_F(IsamConcurrency, RepeatedStepAfterDeletesAmongDuplicatesGivesEachRecordOnce) {
  const std::string key = Filled("Z-refind");
  {
    // Duplicates 0 to 4; number 3 goes at once, so 4 follows 2.
    Session w(Mode::kRecordLock);
    ASSERT_EQ(w.Open(index_), 0);
    for (int serial = 0; serial < 5; serial++)
      ASSERT_EQ(w.Write(Text(key, kParent, serial, 0)), 0);
    std::string got = w.Read(key);
    while (!Names(got, kParent, 3) && got.compare(0, kKeyLen, key) == 0) got = w.Next();
    ASSERT_EQ(got, Text(key, kParent, 3, 0));
    bool over = true;
    ASSERT_EQ(w.Delete("", &over), 0);
    ASSERT_FALSE(over);
    ASSERT_EQ(w.Close(), 0);
  }
  // The other process: one FCB holds the lock of serial 4, one deletes.
  std::unique_ptr<Session> holder, changer;
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start([&](const std::string &command) -> std::string {
    if (command == "hold") {
      alarm(kChildAlarmSeconds);
      fhtest::BindTestHost();
      holder = std::make_unique<Session>(Mode::kRecordLock);
      changer = std::make_unique<Session>(Mode::kRecordLock);
      if (holder->Open(index_) || changer->Open(index_)) return "open failed";
      std::string got = holder->Read(key);
      for (int i = 0; i < 3; i++) got = holder->Next();
      return got;
    }
    if (command == "change") {
      // Serial 0 (the first) and 2 (the walker's) go; the lock of 4 with them.
      for (int serial : {0, 2}) {
        std::string got = changer->Read(key);
        while (!Names(got, kParent, serial) && got.compare(0, kKeyLen, key) == 0)
          got = changer->Next();
        if (got != Text(key, kParent, serial, 0)) return "S" + std::to_string(serial) + " " + got;
        bool over = true;
        int rc = changer->Delete("", &over);
        if (rc || over) return "delete " + std::to_string(rc);
      }
      holder.reset();
      return "changed";
    }
    return "?";
  }));
  ASSERT_EQ(child.Ask("hold"), Text(key, kParent, 4, 0));

  Session s(Mode::kRecordLock);
  ASSERT_EQ(s.Open(index_), 0);
  ASSERT_EQ(s.Read(key), Text(key, kParent, 0, 0));
  ASSERT_EQ(s.Next(), Text(key, kParent, 1, 0));
  ASSERT_EQ(s.Next(), Text(key, kParent, 2, 0));
  std::string answer;
  {
    IndexUnlockHook hook;
    hook.hook = [&] { answer = child.Ask("change", 5000); };
    hook.armed = true;
    EXPECT_EQ(s.Next(), Text(key, kParent, 4, 0));
    EXPECT_EQ(hook.fired, 1);
    hook.armed = false;
  }
  EXPECT_EQ(answer, "changed");
  EXPECT_GE(s.repeats, 1);
  EXPECT_EQ(s.Next(), "OVER");
  EXPECT_EQ(s.Close(), 0);
  child.Stop();
}

} // namespace
