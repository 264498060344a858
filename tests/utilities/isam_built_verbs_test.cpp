// isam_built_verbs_test.cpp - an index INDEX built, run on by the ISAM
// verbs against a model in memory, with compactions in the middle; and
// compactions beside another process: one that holds the index-update
// lock, one that has the index open with its tree cached.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sys.h"
#include "support/child_process.h"
#include "support/isam_checker.h"
#include "support/isam_files.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "tests/utilities/sort_fixture.h"

namespace {

constexpr uint16_t kRec = 20;

// A record of key k: five digits, a dash, and a payload that tells
// versions of the same key apart.
std::string Record(int k, int version) {
  char buf[32];
  snprintf(buf, sizeof buf, "%05d-v%06d-payload", k, version);
  return std::string(buf, kRec);
}
std::string Key(int k) { return Record(k, 0).substr(0, 5); }

using Model = std::map<std::string, std::string>; // key -> record

std::string ReadKey(fhtest::IsamFile &f, const std::string &key) {
  return fhtest::ReadOutcome(
      FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size())));
}
std::string Next(fhtest::IsamFile &f) { return fhtest::ReadOutcome(FhReadKS(&f.fcb, nullptr, 0)); }

class IsamBuiltVerbsTest : public UtilityTest {
protected:
  // Writes n records of distinct random keys, builds the index over them
  // and fills the model.
  void Build(int n, std::mt19937 &rng) {
    std::string data;
    std::uniform_int_distribution<int> pick(0, 99999);
    while (static_cast<int>(model.size()) < n) {
      int k = pick(rng);
      if (model.count(Key(k))) continue;
      model[Key(k)] = Record(k, version);
      data += Record(k, version++) + "\n";
    }
    fhtest::WriteFile(Path("data.txt"), data);
    ASSERT_EQ(Run("data.txt,data.isi -1-5", false), 0) << AllMessages();
  }
  void Open(fhtest::IsamFile &f) {
    ASSERT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(kRec), Path("data.isi"), 0), 0);
  }
  // n random WRITEs of new keys and DELETEs of present ones.
  void Churn(fhtest::IsamFile &f, int n, std::mt19937 &rng) {
    std::uniform_int_distribution<int> pick(0, 99999);
    for (int i = 0; i < n; i++) {
      if (rng() % 2 == 0 || model.empty()) {
        int k = pick(rng);
        if (model.count(Key(k))) continue;
        ASSERT_EQ(fhtest::WriteIsam(f.fcb, Record(k, version) + "\n"), 0) << i;
        model[Key(k)] = Record(k, version++);
      } else {
        auto it = model.lower_bound(Key(pick(rng)));
        if (it == model.end()) it = model.begin();
        ASSERT_EQ(FhDeleteI(&f.fcb, it->first.data(), 5, 0), 0) << it->first;
        model.erase(it);
      }
    }
  }
  // Every record by key, then READKS from the first to the end.
  void Verify(fhtest::IsamFile &f) {
    for (auto &e : model) ASSERT_EQ(ReadKey(f, e.first), e.second) << e.first;
    ASSERT_FALSE(model.empty());
    ASSERT_EQ(ReadKey(f, model.begin()->first), model.begin()->second);
    for (auto it = std::next(model.begin()); it != model.end(); ++it)
      ASSERT_EQ(Next(f), it->second);
    EXPECT_EQ(Next(f), "OVER");
  }
  void CheckIndex() {
    fhtest::IsamCheck k = fhtest::CheckIsamFile(Path("data.isi"));
    ASSERT_TRUE(k.ok) << k.why;
    std::vector<std::string> keys, want;
    for (auto &e : k.Keys()) keys.push_back(e.first);
    for (auto &e : model) want.push_back(e.first);
    EXPECT_EQ(keys, want);
  }
  uint32_t Spin() {
    std::string f = fhtest::ReadFile(Path("data.isi"));
    uint32_t v = 0;
    if (f.size() >= 36) memcpy(&v, f.data() + 32, 4);
    return v;
  }
  Model model;
  int version = 0;
};

// Random WRITEs, DELETEs, keyed READs and short READKS walks, each checked
// against the model at once, with a compaction of the open index halfway.
TEST_F(IsamBuiltVerbsTest, RandomVerbsOverABuiltIndexMatchAModel) {
  std::mt19937 rng(15);
  Build(700, rng);
  CheckIndex();
  fhtest::IsamFile f;
  Open(f);
  std::uniform_int_distribution<int> pick(0, 99999);
  for (int i = 0; i < 4000; i++) {
    if (i == 2000) {
      ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
      CheckIndex();
    }
    unsigned op = rng() % 10;
    int k = pick(rng);
    auto it = model.find(Key(k));
    if (op < 4) {
      if (it != model.end()) continue;
      ASSERT_EQ(fhtest::WriteIsam(f.fcb, Record(k, version) + "\n"), 0) << i;
      model[Key(k)] = Record(k, version++);
    } else if (op < 7) {
      it = model.lower_bound(Key(k));
      if (it == model.end()) continue;
      ASSERT_EQ(FhDeleteI(&f.fcb, it->first.data(), 5, 0), 0) << i << " " << it->first;
      model.erase(it);
    } else if (op < 8) {
      ASSERT_EQ(ReadKey(f, Key(k)), it == model.end() ? "OVER" : it->second) << i;
    } else {
      it = model.lower_bound(Key(k));
      if (it == model.end()) continue;
      ASSERT_EQ(ReadKey(f, it->first), it->second) << i;
      for (int s = 0; s < 6; s++) {
        ++it;
        ASSERT_EQ(Next(f), it == model.end() ? "OVER" : it->second) << i << " step " << s;
        if (it == model.end()) break;
      }
    }
  }
  Verify(f);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  CheckIndex();
  // Compacted closed, the index reads the same through a fresh open.
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  CheckIndex();
  fhtest::IsamFile g;
  Open(g);
  Verify(g);
  ASSERT_EQ(FhCloseI(&g.fcb, 0), 0);
  fhtest::FreeLockNodePool();
}

// Watches the requests for the index-update lock: gAsked counts them (the
// compaction has reached the lock), gEarly counts those granted before the
// child was told to let go of its own.
std::atomic<int> gAsked{0}, gEarly{0};
std::atomic<bool> gReleased{false};
int WatchLock(int fd, int cmd, struct flock *range) {
  bool ours = range->l_type != F_UNLCK && range->l_start == fhtest::kIndexLock;
  if (ours) gAsked++;
  int rc = kSysDefault.lock(fd, cmd, range);
  if (ours && rc == 0 && !gReleased) gEarly++;
  return rc;
}

TEST_F(IsamBuiltVerbsTest, ACompactionWaitsForAnotherProcesssIndexLock) {
  struct Row {
    const char *lock; // the child's lock: w or r
    const char *command;
    const char *output;
  };
  const Row rows[] = {{"w", "data.isi -c", "data.isi"},
                      {"r", "data.isi -c", "data.isi"},
                      {"w", "data.isi,new.isi -c", "new.isi"}};
  std::mt19937 rng(7);
  Build(500, rng);
  {
    fhtest::IsamFile f;
    Open(f);
    Churn(f, 600, rng);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  }
  const std::string copy = fhtest::ReadFile(Path("data.isi"));
  const fhtest::IsamCheck before = fhtest::CheckIsamFile(Path("data.isi"));
  ASSERT_TRUE(before.ok) << before.why;
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.lock) + " " + row.command);
    fhtest::WriteFile(Path("data.isi"), copy);
    unlink(Path("new.isi").c_str());
    fhtest::ChildProcess child;
    ASSERT_TRUE(child.Start(fhtest::LockChild(Path("data.txt"))));
    ASSERT_EQ(child.Ask(std::string("lock ") + row.lock + " " + fhtest::Num(fhtest::kIndexLock) +
                        " 2"),
              "0");
    gAsked = 0;
    gEarly = 0;
    gReleased = false;
    gSys.lock = WatchLock;
    std::atomic<bool> done{false};
    int rc = -9999;
    std::thread run([&] {
      rc = Run(row.command, false);
      done = true;
    });
    // Waits for the event, not for a time: the bound only keeps a broken
    // run from hanging the suite.
    for (int i = 0; i < 3000000 && gAsked == 0 && !done; i++) sched_yield();
    EXPECT_GT(gAsked.load(), 0);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), copy);
    // Set before the child lets go: a grant seen while it is still false
    // came while the child held the lock.
    gReleased = true;
    EXPECT_EQ(child.Ask("unlock " + fhtest::Num(fhtest::kIndexLock) + " 2"), "0");
    run.join();
    EXPECT_EQ(gEarly.load(), 0);
    gSys = kSysDefault;
    EXPECT_EQ(rc, 0) << AllMessages();
    fhtest::IsamCheck after = fhtest::CheckIsamFile(Path(row.output));
    EXPECT_TRUE(after.ok) << after.why;
    EXPECT_EQ(after.Keys(), before.Keys());
    EXPECT_EQ(after.h.FreeSector, 0xFFFFFFFFu);
    child.Stop();
  }
  fhtest::FreeLockNodePool();
}

// A peer that has the index open keeps its tree sectors under the
// SpinCntr it last saw.  Two compactions with runtime changes between
// them would bring a counter that toggles back to the peer's value.
TEST_F(IsamBuiltVerbsTest, APeerWithTheIndexOpenSeesTheCompactedTree) {
  std::mt19937 rng(99);
  Build(500, rng);
  {
    fhtest::IsamFile f;
    Open(f);
    Churn(f, 600, rng);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  }
  const std::string index = Path("data.isi");
  auto peer = std::make_shared<std::unique_ptr<fhtest::IsamFile>>();
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start([peer, index](const std::string &line) -> std::string {
    std::istringstream in(line);
    std::string op, key;
    in >> op >> key;
    if (op == "open") {
      *peer = std::make_unique<fhtest::IsamFile>();
      return fhtest::Num(
          fhtest::OpenIsam((*peer)->fcb, fhtest::FixedRecords(kRec), index, 0));
    }
    if (!*peer) return "not open";
    if (op == "read") return ReadKey(**peer, key);
    if (op == "next") return Next(**peer);
    if (op == "close") return fhtest::Num(FhCloseI(&(*peer)->fcb, 0));
    return "unknown " + op;
  }));
  // The peer reads every record by key and by a READKS walk.
  auto peerSees = [&](const char *when) {
    SCOPED_TRACE(when);
    for (auto &e : model) ASSERT_EQ(child.Ask("read " + e.first), e.second);
    ASSERT_EQ(child.Ask("read " + model.begin()->first), model.begin()->second);
    for (auto it = std::next(model.begin()); it != model.end(); ++it)
      ASSERT_EQ(child.Ask("next"), it->second);
    ASSERT_EQ(child.Ask("next"), "OVER");
  };
  // The peer caches a counter of 0; one runtime write makes it 1, where a
  // compaction that toggled would bring it back to the peer's 0.
  std::string image = fhtest::ReadFile(index);
  memset(&image[32], 0, 4);
  fhtest::WriteFile(index, image);
  ASSERT_EQ(child.Ask("open"), "0");
  peerSees("before");
  {
    fhtest::IsamFile f;
    Open(f);
    int k = 0;
    while (model.count(Key(k))) k++;
    ASSERT_EQ(fhtest::WriteIsam(f.fcb, Record(k, version) + "\n"), 0);
    model[Key(k)] = Record(k, version++);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  }
  ASSERT_EQ(Spin(), 1u);
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  EXPECT_EQ(Spin(), 2u);
  peerSees("after one");
  for (int round = 1; round <= 2; round++) {
    uint32_t spin = Spin();
    ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
    EXPECT_EQ(Spin(), spin + 1);
    fhtest::IsamFile f;
    Open(f);
    Churn(f, 300, rng);
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
    spin = Spin();
    ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
    EXPECT_EQ(Spin(), spin + 1);
    CheckIndex();
    peerSees(round == 1 ? "after two" : "after four");
  }
  EXPECT_EQ(child.Ask("close"), "0");
  child.Stop();
  fhtest::FreeLockNodePool();
}

} // namespace
