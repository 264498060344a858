// The ISAM change verbs when a write (or a read) of the system fails under
// them: every write call a verb makes is failed in turn, and the verb must
// say so; afterwards the data file and the index must still agree (every
// key names a live record that carries it, every record written by WRITE
// has exactly one key, the tree walks clean), and the same FCB must go on
// working.  The files are judged from their bytes by a walker of the
// format and a reader of the data slots, never through the engine.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/fault_injection.h"
#include "support/isam_files.h"
#include "support/isam_checker.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;
using fhtest::SysFaults;

constexpr uint16_t kRec = 20; // records of at most 20 characters and LF
constexpr uint16_t kSlot = kRec + 1;

using fhtest::IsamFile;

// How the files are made: key columns, fixed or variable records, open mode.
struct Layout {
  const char *keys = "1-5";
  size_t keyStart = 0, keyLength = 5;
  bool fixed = true;
  uint32_t flags = FH_OPEN_EXCLUSIVE;
  bool noDup = false;
  uint16_t rec = kRec; // the record length, without the LF
  size_t slot() const { return size_t(rec) + 1; }
};

// The fault put on the n-th call.
enum class Fault { kWriteFails, kWriteTakesHalf, kWriteTakesNothing, kReadFails };
const char *Name(Fault f) {
  switch (f) {
  case Fault::kWriteFails: return "write fails (EIO)";
  case Fault::kWriteTakesHalf: return "write takes half";
  case Fault::kWriteTakesNothing: return "write takes nothing";
  case Fault::kReadFails: return "read fails (EIO)";
  }
  return "?";
}
SysKind KindOf(Fault f) { return f == Fault::kReadFails ? kSysRead : kSysWrite; }

// A data file read slot by slot (fixed) or line by line (variable): the
// live records by position, and what cannot be a record.
struct DataView {
  std::map<int64_t, std::string> live; // position -> record without its LF
  std::set<int64_t> deleted;           // positions of emptied slots (fixed)
  std::string fault;
};

DataView ReadData(const std::string &bytes, bool fixed, size_t kSlot) {
  DataView v;
  if (fixed) {
    if (bytes.size() % kSlot) v.fault = "data file of " + std::to_string(bytes.size()) + " bytes";
    for (size_t at = 0; at + kSlot <= bytes.size(); at += kSlot) {
      std::string s = bytes.substr(at, kSlot);
      size_t nuls = std::count(s.begin(), s.end(), '\0');
      if (nuls == kSlot) {
        v.deleted.insert(int64_t(at));
      } else if (nuls || s.back() != '\n') {
        if (v.fault.empty()) v.fault = "torn slot at " + std::to_string(at);
      } else {
        v.live[int64_t(at)] = s.substr(0, kSlot - 1);
      }
    }
    return v;
  }
  for (size_t at = 0; at < bytes.size();) {
    if (bytes[at] == '\0') {
      at++;
      continue;
    }
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      if (v.fault.empty()) v.fault = "record without its end at " + std::to_string(at);
      break;
    }
    std::string r = bytes.substr(at, end - at);
    if (r.find('\0') != std::string::npos && v.fault.empty())
      v.fault = "torn record at " + std::to_string(at);
    v.live[int64_t(at)] = r;
    at = end + 1;
  }
  return v;
}

std::string KeyOf(const std::string &record, size_t start, size_t length) {
  std::string k = start < record.size() ? record.substr(start, length) : "";
  k.resize(length, ' ');
  return k;
}

// The agreement of an index with its data file: "" or the first fault.
// The keys found (in key order) go to *keys.  oneKeyEach: every live
// record must have exactly one key (files written through WRITE only).
std::string Agreement(const std::string &index, const std::string &data, const Layout &l,
                      bool oneKeyEach, std::vector<std::string> *keys = nullptr) {
  fhtest::IsamCheck c = fhtest::CheckIsamFile(index);
  if (!c.ok) return "index: " + c.why;
  const size_t kSlot = l.slot();
  DataView v = ReadData(fhtest::ReadFile(data), l.fixed, kSlot);
  if (!v.fault.empty()) return "data: " + v.fault;
  std::map<int64_t, int> keysOf;
  std::set<uint32_t> treeDrns;
  for (const fhtest::IsamEntry &e : c.order) {
    int64_t at = c.numberForm ? int64_t(e.drn) * kSlot : int64_t(e.drn);
    auto it = v.live.find(at);
    if (it == v.live.end())
      return "key '" + e.key + "' names DRN " + std::to_string(e.drn) + ", no live record";
    if (KeyOf(it->second, l.keyStart, l.keyLength) != e.key)
      return "key '" + e.key + "' names the record '" + it->second + "'";
    if (e.recordLength != it->second.size() + 1)
      return "key '" + e.key + "' with record length " + std::to_string(e.recordLength);
    keysOf[at]++;
    treeDrns.insert(e.drn);
    if (keys) keys->push_back(e.key);
  }
  if (oneKeyEach)
    for (const auto &[at, r] : v.live)
      if (keysOf[at] != 1)
        return "the record '" + r + "' at " + std::to_string(at) + " has " +
               std::to_string(keysOf[at]) + " keys";
  if (l.fixed && oneKeyEach) {
    // A DRN handed out next must never land on a live record.
    for (uint32_t d : c.deletedDrns) {
      if (v.live.count(int64_t(d) * kSlot) || treeDrns.count(d))
        return "deleted-record list holds the live DRN " + std::to_string(d);
    }
    for (const auto &[at, r] : v.live)
      if (uint64_t(at / kSlot) >= c.h.NextSeqDRN)
        return "the record '" + r + "' lies at or past NextSeqDRN " +
               std::to_string(c.h.NextSeqDRN);
  }
  return "";
}

std::string Rec(const std::string &text, size_t length = kRec) {
  std::string r = text;
  r.resize(length, ' ');
  return r;
}

class IsamWriteFaults : public fhtest::IsamFilesTest {
protected:
  void SetUp() override {
    IsamFilesTest::SetUp();
    second_ = Path("second.isi");
  }
  // A new directory for the next round of a sweep.
  void Fresh() {
    IsamFilesTest::Fresh();
    second_ = Path("second.isi");
  }

  static fhtest::IsamShape Shape(const Layout &l) {
    return {.recordLength = l.rec, .fileFlags = uint8_t(l.fixed ? FH_FILE_FIXED : 0), .eorType = 2};
  }
  IsamFile &Prep(const Layout &l, const std::string &index, uint32_t extra = 0) {
    IsamFile &f = File();
    Host().u.noDupNames = l.noDup ? 1 : 0;
    int keyLength = 0;
    FhErrorCode rc =
        fhtest::PrepIsam(f.fcb, Shape(l), data_, index, l.keys, l.flags | extra, &keyLength);
    EXPECT_GT(keyLength, 0);
    EXPECT_EQ(rc, 0);
    Host().u.noDupNames = 0;
    return f;
  }
  IsamFile &Open(const Layout &l, const std::string &index) {
    IsamFile &f = File();
    EXPECT_EQ(fhtest::OpenIsam(f.fcb, Shape(l), index, l.flags), 0);
    return f;
  }

  // PREP of index_, then the records AAAAA, BBBBB and CCCCC, each " old".
  IsamFile &PrepThreeOld(const Layout &l) {
    IsamFile &f = Prep(l, index_);
    for (const char *k : {"AAAAA", "BBBBB", "CCCCC"})
      EXPECT_EQ(Write(f, Rec(std::string(k) + " old")), 0);
    return f;
  }

  static int Write(IsamFile &f, const std::string &record, const char *key = nullptr) {
    return fhtest::WriteIsam(f.fcb, record, key);
  }
  // READ by key: the record, "OVER" or "status N".
  static std::string Read(IsamFile &f, const std::string &key) {
    Host().readRecord.clear();
    Host().u.overFlag = 0;
    return fhtest::ReadOutcome(
        FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size())));
  }

  // One verb under a sweep.  setup makes the files (no faults) and returns
  // the FCB the verb works on; verb runs it and returns its status.
  struct Round {
    std::function<IsamFile &()> setup;
    std::function<int(IsamFile &)> verb;
    // After the round (the verb's FCB still open): what the files must
    // show, given whether the verb said it failed.  Empty: fine.
    std::function<std::string(IsamFile &, bool failed)> after;
    // When set and true for the trace of a round, the faulted call is one
    // the verb may absorb and report success.
    std::function<bool(const std::vector<SysFaults::Call> &)> absorbed;
  };

  // Runs the round clean to count the verb's calls of the fault's kind,
  // then once per n with the n-th of them faulted: a failed call must give
  // a nonzero status (a write taken up in pieces must give none), and
  // after must hold.
  void Sweep(const char *what, Fault fault, const Round &round) {
    SCOPED_TRACE(std::string(what) + ", " + Name(fault));
    uint32_t calls = 0;
    {
      goOn_ = true;
      Fresh();
      IsamFile &f = round.setup();
      int rc;
      {
        SysFaults faults;
        rc = round.verb(f);
        calls = faults.Count(KindOf(fault));
      }
      ASSERT_EQ(rc, 0) << "the verb without faults";
      ASSERT_EQ(round.after(f, false), "") << "without faults";
      // An exclusive open reads nothing it holds in memory.
      if (KindOf(fault) == kSysWrite) {
        ASSERT_GT(calls, 0u);
      }
    }
    for (uint32_t n = 1; n <= calls; n++)
      for (bool goOn : {false, true}) {
        goOn_ = goOn;
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) +
                     (goOn ? ", the FCB used on" : ", closed at once"));
        Fresh();
        IsamFile &f = round.setup();
        if (HasFatalFailure()) return;
        int rc;
        std::string trace;
        bool injected = false, mayAbsorb = false;
        {
          SysFaults faults;
          switch (fault) {
          case Fault::kWriteFails: faults.Fail(kSysWrite, n, EIO); break;
          case Fault::kReadFails: faults.Fail(kSysRead, n, EIO); break;
          // 7 bytes: below every size the verbs write (a record of 21, a
          // sector of 512), so the rest must be taken up by another call.
          case Fault::kWriteTakesHalf: faults.Shorten(kSysWrite, n, 7); break;
          case Fault::kWriteTakesNothing: faults.Shorten(kSysWrite, n, 0); break;
          }
          rc = round.verb(f);
          for (const SysFaults::Call &c : faults.Trace()) injected |= c.injected;
          trace = faults.Describe();
          mayAbsorb = round.absorbed && round.absorbed(faults.Trace());
        }
        if (!injected) continue; // the verb took another path this round
        if (fault == Fault::kWriteTakesHalf) {
          EXPECT_EQ(rc, 0) << "a write taken up in two pieces is no failure\n" << trace;
        } else if (!mayAbsorb) {
          EXPECT_NE(rc, 0) << "a failed call and status 0\n" << trace;
        }
        std::string why = round.after(f, rc != 0);
        EXPECT_EQ(why, "") << "rc " << rc << "\n" << trace;
        if (!why.empty() && getenv("FH_SWEEP_ALL"))
          fprintf(stderr, "SWEEP %s | %s | call %u of %u | %s | rc %d | %s\n", what, Name(fault), n,
                  calls, goOn ? "used on" : "closed", rc, why.c_str());
        if (!why.empty() && !getenv("FH_SWEEP_ALL")) return; // one round shows the fault
      }
  }

  // After a verb on f: with every FCB closed, the files agree and hold the
  // keys of want; or (goOn_) first the next WRITE on the same FCB works and
  // its record reads back, and the files hold its key too.
  std::string WorksOnAndAgrees(IsamFile &f, const Layout &l, std::multiset<std::string> want,
                               std::function<int(IsamFile &, const std::string &)> write) {
    const std::string &data = data_, &index = index_;
    if (!goOn_) {
      CloseFiles();
      return Agrees(index, data, l, want);
    }
    std::string next = Rec(std::string("NEXT1") +
                           std::string(l.keyLength > 5 ? l.keyLength - 5 : 0, 'n') + " afterwards")
                           .substr(0, kRec);
    int rc = write(f, next);
    if (rc != 0) return "the next WRITE on the FCB: status " + std::to_string(rc);
    want.insert(KeyOf(next, l.keyStart, l.keyLength));
    std::string trimmed = next;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    Host().readRecord.clear();
    Host().u.overFlag = 0;
    std::string key = KeyOf(next, l.keyStart, l.keyLength);
    rc = FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size()));
    std::string got = Host().readRecord;
    while (!got.empty() && (got.back() == ' ' || got.back() == '\n')) got.pop_back();
    if (rc != 0 || Host().u.overFlag || got != trimmed)
      return "the next record read back as '" + got + "' status " + std::to_string(rc);
    rc = FhCloseI(&f.fcb, 0);
    if (rc != 0) return "close: status " + std::to_string(rc);
    return Agrees(index, data, l, want);
  }
  // The files agree, each record with one key, and hold the keys of want.
  static std::string Agrees(const std::string &index, const std::string &data, const Layout &l,
                            const std::multiset<std::string> &want) {
    std::vector<std::string> keys;
    std::string why = Agreement(index, data, l, true, &keys);
    if (!why.empty()) return why;
    std::vector<std::string> wanted(want.begin(), want.end());
    if (keys == wanted) return "";
    std::string s = "keys:";
    for (auto &k : keys) s += " '" + k + "'";
    s += " wanted:";
    for (auto &k : wanted) s += " '" + k + "'";
    return s;
  }

  // The sweeps of one WRITE path in one open mode.
  void WriteWithAKey(uint32_t mode);
  void WriteWithTheKeyFromTheRecord(uint32_t mode);
  void WriteToAnAppendFile(uint32_t mode);

  std::string second_;
  bool goOn_ = false; // the round goes on with the same FCB before it closes
};

// The faults every sweep runs through.
const Fault kFaults[] = {Fault::kWriteFails, Fault::kWriteTakesHalf, Fault::kWriteTakesNothing,
                         Fault::kReadFails};
const uint32_t kModes[] = {FH_OPEN_EXCLUSIVE, 0};
const char *ModeName(uint32_t flags) { return flags ? "exclusive" : "shared"; }

// ---- WRITE -----------------------------------------------------------------

// The key given: inserted first, then the record; a failed record write
// takes the key out and gives the DRN back.  With a deleted slot on the
// list the DRN comes from the list and must go back onto it.
void IsamWriteFaults::WriteWithAKey(uint32_t mode) {
  for (bool reuse : {false, true})
    for (Fault fault : kFaults) {
      Layout l;
      l.flags = mode;
      std::multiset<std::string> before = {"AAAAA", "CCCCC"};
      Round r;
      r.setup = [&]() -> IsamFile & {
        IsamFile &f = Prep(l, index_);
        for (const char *k : {"AAAAA", "BBBBB", "CCCCC"})
          EXPECT_EQ(Write(f, Rec(std::string(k) + " old"), k), 0);
        EXPECT_EQ(FhDeleteI(&f.fcb, "BBBBB", 5, 0), 0);
        if (!reuse) {
          EXPECT_EQ(Write(f, Rec("BBBBB again"), "BBBBB"), 0);
        }
        return f;
      };
      if (!reuse) before.insert("BBBBB");
      r.verb = [&](IsamFile &f) { return Write(f, Rec("KEY04 new"), "KEY04"); };
      r.after = [&](IsamFile &f, bool failed) {
        std::multiset<std::string> want = before;
        if (!failed) want.insert("KEY04");
        return WorksOnAndAgrees(f, l, want, [](IsamFile &g, const std::string &rec) {
          return Write(g, rec, rec.substr(0, 5).c_str());
        });
      };
      Sweep((std::string(ModeName(mode)) + (reuse ? ", deleted slot reused" : ", at the end"))
                .c_str(),
            fault, r);
    }
}

TEST_F(IsamWriteFaults, WriteWithAKeyExclusive) { WriteWithAKey(FH_OPEN_EXCLUSIVE); }

// A failed write of the control sectors (shared opens write them at once)
// takes the whole change back: the key, its DRN and the record.
TEST_F(IsamWriteFaults, WriteWithAKeyShared) { WriteWithAKey(0); }

// No key given: the DRN and the record first, then the key built from it;
// a failed insert empties the record and gives the DRN back.  The refused
// duplicate is the same path without a system fault.
void IsamWriteFaults::WriteWithTheKeyFromTheRecord(uint32_t mode) {
  for (bool reuse : {false, true})
    for (Fault fault : kFaults) {
      Layout l;
      l.flags = mode;
      std::multiset<std::string> before = {"AAAAA", "CCCCC"};
      if (!reuse) before.insert("BBBBB");
      Round r;
      r.setup = [&]() -> IsamFile & {
        IsamFile &f = Prep(l, index_);
        for (const char *k : {"AAAAA", "BBBBB", "CCCCC"})
          EXPECT_EQ(Write(f, Rec(std::string(k) + " old")), 0);
        EXPECT_EQ(FhDeleteI(&f.fcb, "BBBBB", 5, 0), 0);
        if (!reuse) {
          EXPECT_EQ(Write(f, Rec("BBBBB again")), 0);
        }
        return f;
      };
      r.verb = [&](IsamFile &f) { return Write(f, Rec("KEY04 new")); };
      r.after = [&](IsamFile &f, bool failed) {
        std::multiset<std::string> want = before;
        if (!failed) want.insert("KEY04");
        return WorksOnAndAgrees(f, l, want,
                                [](IsamFile &g, const std::string &rec) { return Write(g, rec); });
      };
      Sweep((std::string(ModeName(mode)) + (reuse ? ", deleted slot reused" : ", at the end"))
                .c_str(),
            fault, r);
    }
}

TEST_F(IsamWriteFaults, WriteWithTheKeyFromTheRecordExclusive) {
  WriteWithTheKeyFromTheRecord(FH_OPEN_EXCLUSIVE);
}

// A failed write of the control sectors (shared opens write them at once)
// takes the whole change back: the key, its DRN and the record.
TEST_F(IsamWriteFaults, WriteWithTheKeyFromTheRecordShared) {
  WriteWithTheKeyFromTheRecord(0);
}

// A key refused as a duplicate (I55) takes the same way back as a failed
// insert, without a system fault: before the record was written (key
// given, fixed records) or after it (key from the record, or any append
// WRITE, which writes first even with a key given), when the record must
// go again.  A fixed slot is reused by the next WRITE; an append file's
// emptied record stays as NUL bytes.
TEST_F(IsamWriteFaults, ARefusedDuplicateLeavesNoRecord) {
  for (uint32_t mode : kModes)
    for (bool fixed : {true, false})
      for (bool keyGiven : {false, true})
        for (bool goOn : {false, true}) {
          SCOPED_TRACE(std::string(ModeName(mode)) + (fixed ? ", fixed" : ", variable") +
                       (keyGiven ? ", key given" : ", key from the record") +
                       (goOn ? ", the FCB used on" : ", closed at once"));
          Fresh();
          goOn_ = goOn;
          Layout l;
          l.flags = mode;
          l.noDup = true;
          l.fixed = fixed;
          IsamFile &f = Prep(l, index_);
          ASSERT_EQ(Write(f, Rec("AAAAA one")), 0);
          ASSERT_EQ(Write(f, Rec("BBBBB two")), 0);
          const size_t size = fhtest::ReadFile(data_).size();
          EXPECT_EQ(keyGiven ? Write(f, Rec("other"), "BBBBB") : Write(f, Rec("AAAAA again")),
                    FH_I55);
          EXPECT_EQ(
              WorksOnAndAgrees(f, l, {"AAAAA", "BBBBB"},
                               [](IsamFile &g, const std::string &rec) { return Write(g, rec); }),
              "");
          const size_t grown = fhtest::ReadFile(data_).size() - size;
          if (!goOn) continue;
          if (fixed)
            EXPECT_EQ(grown, size_t(kSlot)) << "the next WRITE takes the refused record's slot";
          else
            EXPECT_EQ(grown, 2u * kSlot) << "the emptied record and the next";
        }
}

// Variable records: the record at the end first, then its key; a failed
// insert empties the record.
void IsamWriteFaults::WriteToAnAppendFile(uint32_t mode) {
  for (bool keyGiven : {false, true})
    for (Fault fault : kFaults) {
      Layout l;
      l.flags = mode;
      l.fixed = false;
      Round r;
      auto write = [keyGiven](IsamFile &g, const std::string &rec) {
        std::string t = rec;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return keyGiven ? Write(g, t, rec.substr(0, 5).c_str()) : Write(g, t);
      };
      r.setup = [&]() -> IsamFile & {
        IsamFile &f = Prep(l, index_);
        for (const char *rec : {"AAAAA one", "BB", "CCCCC three and more"})
          EXPECT_EQ(write(f, Rec(rec)), 0);
        return f;
      };
      r.verb = [&](IsamFile &f) { return write(f, "KEY04 new"); };
      r.after = [&](IsamFile &f, bool failed) {
        std::multiset<std::string> want = {"AAAAA", "BB   ", "CCCCC"};
        if (!failed) want.insert("KEY04");
        return WorksOnAndAgrees(f, l, want, write);
      };
      Sweep((std::string(ModeName(mode)) + (keyGiven ? ", key given" : ", key from the record"))
                .c_str(),
            fault, r);
    }
}

TEST_F(IsamWriteFaults, WriteToAnAppendFileExclusive) { WriteToAnAppendFile(FH_OPEN_EXCLUSIVE); }

// A failed write of the control sectors (shared opens write them at once)
// takes the whole change back: the key, its DRN and the record.
TEST_F(IsamWriteFaults, WriteToAnAppendFileShared) { WriteToAnAppendFile(0); }

// The 21st key of length 10 splits the full root: two new sectors and the
// root are written.  Whichever write fails, the verb says so and the tree
// it leaves walks clean: the sectors the split took go back with the rest
// of the change, none is left outside the tree and the free list.
TEST_F(IsamWriteFaults, WriteThatSplitsTheRoot) {
  for (uint32_t mode : kModes)
    for (bool keyGiven : {false, true})
      for (Fault fault : kFaults) {
        Layout l;
        l.flags = mode;
        l.keys = "1-10";
        l.keyLength = 10;
        std::multiset<std::string> before;
        auto write = [keyGiven](IsamFile &g, const std::string &rec) {
          return keyGiven ? Write(g, rec, rec.substr(0, 10).c_str()) : Write(g, rec);
        };
        for (int i = 1; i <= 20; i++) {
          char k[16];
          snprintf(k, sizeof k, "K%09d", i * 10);
          before.insert(k);
        }
        Round r;
        r.setup = [&]() -> IsamFile & {
          IsamFile &f = Prep(l, index_);
          for (const std::string &k : before) EXPECT_EQ(write(f, Rec(k + " r")), 0);
          return f;
        };
        r.verb = [&](IsamFile &f) { return write(f, Rec("K000000105 split")); };
        r.after = [&](IsamFile &f, bool failed) {
          std::multiset<std::string> want = before;
          if (!failed) want.insert("K000000105");
          return WorksOnAndAgrees(f, l, want, write);
        };
        Sweep((std::string(ModeName(mode)) + (keyGiven ? ", key given" : ", key from the record"))
                  .c_str(),
              fault, r);
      }
}

// ---- INSERT, UPDATE, DELETE -------------------------------------------------

// INSERT through a second index (key columns 7-11) of the record WRITE put
// through the first: the second index gains the key or, on a failure,
// keeps what it had; both indexes agree with the data.
TEST_F(IsamWriteFaults, InsertIntoASecondIndex) {
  for (Fault fault : kFaults) {
    Layout first;
    first.flags = 0;
    Layout second = first;
    second.keys = "7-11";
    second.keyStart = 6;
    Round r;
    IsamFile *writer = nullptr;
    r.setup = [&]() -> IsamFile & {
      IsamFile &a = Prep(first, index_);
      EXPECT_EQ(FhCloseI(&a.fcb, 0), 0);
      IsamFile &p = Prep(second, second_, FH_ISAM_KEEP_DATA);
      EXPECT_EQ(FhCloseI(&p.fcb, 0), 0);
      IsamFile &w = Open(first, index_);
      IsamFile &b = Open(second, second_);
      EXPECT_EQ(Write(w, Rec("AAAAA xxxxx")), 0);
      EXPECT_EQ(FhInsertI(&b.fcb, nullptr, 0), 0);
      EXPECT_EQ(Write(w, Rec("BBBBB yyyyy")), 0);
      writer = &w;
      return b;
    };
    r.verb = [&](IsamFile &b) { return FhInsertI(&b.fcb, nullptr, 0); };
    // The last read of an INSERT loads the FCB's own record again once the
    // key is in: its failure leaves the buffer empty, not the INSERT undone.
    r.absorbed = [](const std::vector<SysFaults::Call> &trace) {
      size_t last = 0;
      for (size_t i = 0; i < trace.size(); i++)
        if (trace[i].kind == kSysRead) last = i;
      return trace[last].kind == kSysRead && trace[last].injected;
    };
    r.after = [&](IsamFile &b, bool failed) -> std::string {
      // The FCB goes on: another record through the writer, inserted.
      if (goOn_) {
        if (Write(*writer, Rec("CCCCC zzzzz")) != 0) return "the next WRITE failed";
        if (FhInsertI(&b.fcb, nullptr, 0) != 0) return "the next INSERT failed";
        std::string got = Read(b, "zzzzz");
        if (got != "CCCCC zzzzz") return "the inserted record reads '" + got + "'";
      }
      CloseFiles();
      std::vector<std::string> keys;
      std::string why = Agreement(second_, data_, second, false, &keys);
      if (!why.empty()) return "second index: " + why;
      // A failed INSERT has no undo: its key may have reached the file
      // all the same (the status then overstates the failure), but once.
      std::vector<std::string> with = {"xxxxx", "yyyyy"}, without = {"xxxxx"};
      if (goOn_) with.push_back("zzzzz"), without.push_back("zzzzz");
      if (keys != with && !(failed && keys == without)) {
        std::string s = "second index keys:";
        for (auto &k : keys) s += " '" + k + "'";
        return s;
      }
      why = Agreement(index_, data_, first, true);
      return why.empty() ? "" : "first index: " + why;
    };
    Sweep("shared", fault, r);
  }
}

// UPDATE rewrites the record in place: a failure leaves the old record or
// the new one whole, its key unchanged.
TEST_F(IsamWriteFaults, UpdateInPlace) {
  for (uint32_t mode : kModes)
    for (Fault fault : kFaults) {
      Layout l;
      l.flags = mode;
      Round r;
      r.setup = [&]() -> IsamFile & {
        IsamFile &f = PrepThreeOld(l);
        EXPECT_EQ(Read(f, "BBBBB"), "BBBBB old");
        return f;
      };
      r.verb = [&](IsamFile &f) {
        Host().writeRecord = Rec("BBBBB changed");
        return static_cast<int>(FhUpdateI(&f.fcb, nullptr));
      };
      r.after = [&](IsamFile &f, bool failed) -> std::string {
        std::string got = Read(f, "BBBBB");
        if (got != (failed ? "BBBBB old" : "BBBBB changed") && got != "BBBBB changed")
          return "the record after UPDATE: '" + got + "'";
        return WorksOnAndAgrees(f, l, {"AAAAA", "BBBBB", "CCCCC"},
                                [](IsamFile &g, const std::string &rec) { return Write(g, rec); });
      };
      Sweep(ModeName(mode), fault, r);
    }
}

// DELETE takes the key out and empties the record.  A failure must leave
// both or neither: a record without its key is lost to every read by key
// and its slot is never reused.  A record that cannot be emptied keeps
// its key.
TEST_F(IsamWriteFaults, DeleteTakesKeyAndRecordTogether) {
  for (uint32_t mode : kModes)
    for (Fault fault : kFaults) {
      Layout l;
      l.flags = mode;
      Round r;
      r.setup = [&]() -> IsamFile & { return PrepThreeOld(l); };
      r.verb = [&](IsamFile &f) {
        Host().u.overFlag = 0;
        return static_cast<int>(FhDeleteI(&f.fcb, "BBBBB", 5, 0));
      };
      r.after = [&](IsamFile &f, bool failed) {
        std::multiset<std::string> want = {"AAAAA", "CCCCC"};
        if (failed) {
          // Either is whole: the key and record still there, or both gone.
          std::string got = Read(f, "BBBBB");
          if (got == "BBBBB old") want.insert("BBBBB");
        }
        return WorksOnAndAgrees(f, l, want,
                                [](IsamFile &g, const std::string &rec) { return Write(g, rec); });
      };
      Sweep(ModeName(mode), fault, r);
    }
}

// ---- A file size limit -----------------------------------------------------

// A child process under RLIMIT_FSIZE (SIGXFSZ ignored): a limit at the
// data file's size refuses the record's growth, a limit at the index's
// refuses the new sectors of a split.  The child makes the WRITE, one more
// that fits, and closes; the parent judges the files.
TEST_F(IsamWriteFaults, AFileSizeLimitFailsTheWriteCleanly) {
  struct Case {
    const char *name;
    bool limitAtIndex;
    bool keyGiven;
  } cases[] = {{"limit at the data file, key given", false, true},
               {"limit at the data file, key from the record", false, false},
               {"limit at the index (split), key given", true, true},
               {"limit at the index (split), key from the record", true, false}};
  for (uint32_t mode : kModes)
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ", " + k.name);
      Fresh();
      Layout l;
      l.flags = mode;
      l.keys = "1-10";
      l.keyLength = 10;
      // RLIMIT_FSIZE refuses any write past the limit, not only growth:
      // the other file must lie wholly below it.  Records of 200 make the
      // data file (4020 bytes) outgrow the index (2048).
      l.rec = k.limitAtIndex ? kRec : 200;
      auto Rec = [&](const std::string &text) { return ::Rec(text, l.rec); };
      auto write = [&](IsamFile &g, const std::string &rec) {
        return k.keyGiven ? Write(g, rec, rec.substr(0, 10).c_str()) : Write(g, rec);
      };
      std::multiset<std::string> before;
      for (int i = 1; i <= 20; i++) {
        char key[16];
        snprintf(key, sizeof key, "K%09d", i * 10);
        before.insert(key);
      }
      // The child makes the files too, so that the parent holds no FCB
      // that the child's changes would leave stale.  20 keys fill the root.
      std::string report = dir_ + "/child";
      fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        IsamFile &g = Prep(l, index_);
        int made = 0;
        for (const std::string &key : before) made |= write(g, Rec(key + " r"));
        if (mode == 0) made |= FhCloseI(&g.fcb, 0);
        IsamFile &h = mode == 0 ? Open(l, index_) : g;
        const size_t dataSize = fhtest::ReadFile(data_).size();
        const size_t indexSize = fhtest::ReadFile(index_).size();
        // The record must fit under a limit at the index's size.
        if (k.limitAtIndex ? dataSize + l.slot() > indexSize : indexSize + 1024 > dataSize)
          made = -1;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {rlim_t(k.limitAtIndex ? indexSize : dataSize), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        int first = write(h, Rec("K000000105 split"));
        // Replaces a record in place: no file grows.
        int second = -1;
        if (Read(h, "K000000010") == "K000000010 r") {
          Host().writeRecord = Rec("K000000010 r2");
          second = FhUpdateI(&h.fcb, nullptr);
        }
        int closed = FhCloseI(&h.fcb, 0);
        fhtest::WriteFile(report, std::to_string(made) + " " + std::to_string(first) + " " +
                                      std::to_string(second) + " " + std::to_string(closed));
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      int made = -1, first = -1, second = -1, closed = -1;
      ASSERT_EQ(
          sscanf(fhtest::ReadFile(report).c_str(), "%d %d %d %d", &made, &first, &second, &closed),
          4);
      ASSERT_EQ(made, 0) << "the files before the limit";
      EXPECT_NE(first, 0) << "the WRITE past the limit";
      EXPECT_EQ(second, 0) << "the UPDATE within the limit";
      EXPECT_EQ(closed, 0);
      std::vector<std::string> keys;
      EXPECT_EQ(Agreement(index_, data_, l, true, &keys), "");
      EXPECT_EQ(keys, std::vector<std::string>(before.begin(), before.end()));
      IsamFile &h = Open(l, index_);
      EXPECT_EQ(Read(h, "K000000010"), "K000000010 r2");
      EXPECT_EQ(write(h, Rec("K000000105 split")), 0) << "the WRITE without the limit";
      EXPECT_EQ(Read(h, "K000000105"), "K000000105 split");
    }
}

} // namespace
