// A reader's position across another process's changes: the index is
// changed through the engine by a second process (its own descriptor,
// inserts and deletes, flushed), and the reader's next READKS or READKP
// must go on from the entry it last returned.  The answer is worked out on
// a model of (key, insertion order) -> DRN that knows nothing of sectors or
// duplicate numbers, and the whole rest of the walk is checked against it:
// no key twice, none skipped that was there before and after the change,
// none that was deleted.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "indexed/isam_io.h"
#include "indexed/isam_search.h"
#include "indexed/isam_update.h"
#include "support/child_process.h"
#include "support/isam_fixture.h"
#include "support/test_host.h"

namespace {

using fhtest::ChildProcess;

constexpr uint16_t kKeyLen = 10;

std::string Pad(const std::string &k) {
  std::string s = k.substr(0, kKeyLen);
  s.resize(kKeyLen, ' ');
  return s;
}
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A shared descriptor on the index at path, read as the open verb reads it,
// with the FCB the verbs would pass.
struct Opened {
  IsiFD fd;
  FCB fcb{};
};
bool OpenShared(const std::string &path, Opened *o) {
  IsiInit(&o->fd);
  int os = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (os < 0) return false;
  if (IsiAttach(&o->fd, os, path.c_str(), FH_MODE_SHARED) != FH_OK) return false;
  uint32_t got = 0;
  if (ReadControlSectorsForOpen(nullptr, &o->fd, kIsiControlSize, &got) != kIsiOk) return false;
  o->fcb = FCB{};
  o->fcb.modeBits = FH_MODE_SHARED;
  o->fcb.kindBlock = &o->fd;
  return true;
}

// Prev.key (and the record length an insert takes) for key.
void SetKey(IsiFD *fd, const std::string &key) {
  std::string s = Pad(key);
  MovKeyBuf(fd, Bytes(s), kKeyLen);
  fd->Prev.cRecordLength = static_cast<uint16_t>(kKeyLen + 11);
}

// The other process: its own descriptor on an index, kept from "open" to
// the next "open", as another program holding the file open.
//   "open PATH"    -> "0"
//   "ins KEY"      -> the new entry's DRN
//   "del KEY DRN"  -> "0"
// Anything else, or a failure, is answered with a line that is no number.
// The reader waits for each reply, so no two changes or reads overlap.
ChildProcess::Handler Other() {
  auto mine = std::make_shared<Opened>();
  auto opened = std::make_shared<bool>(false);
  return [mine, opened](const std::string &line) -> std::string {
    std::istringstream in(line);
    std::string op, key;
    uint32_t drn = 0;
    in >> op >> key >> drn;
    IsiFD *fd = &mine->fd;
    if (op == "open") {
      if (*opened) IsiFree(fd);
      *opened = OpenShared(key, mine.get());
      return *opened ? "0" : "open failed";
    }
    if (!*opened) return "not open";
    SetKey(fd, key);
    int rc;
    if (op == "ins") {
      rc = Iwrite(&mine->fcb, fd, kIsiInsertNewDrn);
      drn = fd->Prev.qDataRecordNo;
    } else if (op == "del") {
      fd->Prev.qDataRecordNo = drn;
      rc = Idelete_ByKeyAndPosition(&mine->fcb, fd);
    } else {
      return "unknown " + op;
    }
    if (rc == kIsiOk) rc = IsamFlush(fd);
    if (rc != kIsiOk) return "failed " + std::to_string(rc);
    return op == "ins" ? std::to_string(drn) : "0";
  };
}

// ---- The model ------------------------------------------------------------------

// Entries by (padded key, insertion number): key order, and equal keys in
// the order they were inserted, which is the order their duplicates keep.
using Slot = std::pair<std::string, uint64_t>;
struct Rec {
  uint32_t drn;
  int ordinal; // how many of the value were inserted before this one
};
struct Model {
  std::map<Slot, Rec> m;
  std::map<std::string, int> inserted; // per value, ever
  uint64_t next = 0;

  Slot Add(const std::string &key, uint32_t drn) {
    Slot s{Pad(key), next++};
    m[s] = Rec{drn, inserted[s.first]++};
    return s;
  }
  // "K#2" names the third K ever inserted; "K" the first.
  std::string Name(const Slot &s) const {
    std::string name = Trim(s.first);
    if (int n = m.at(s).ordinal) name.append("#").append(std::to_string(n));
    return name;
  }
  // The remaining entries of a value, in their order.
  std::vector<Slot> Of(const std::string &key) const {
    std::vector<Slot> out;
    for (auto it = m.lower_bound({Pad(key), 0}); it != m.end() && it->first.first == Pad(key);
         ++it)
      out.push_back(it->first);
    return out;
  }
};

// Where the reader stands, in terms of the model.
enum class Stand {
  kNowhere, // just opened: before everything
  kOn,      // on the entry last returned
  kPastEnd, // a READKS found nothing after the entry last returned
  kPastTop, // a READKP found nothing before the entry last returned
};
struct Where {
  Stand stand = Stand::kNowhere;
  Slot slot; // the entry last returned (it may be gone from the model)
};

// The entry the next read must give, or end.  READKS gives the first entry
// after the one last returned; READKP the last one before it, except where
// the reader ran off an end: then the entry it stopped at (if it is still
// there) is the first one the other direction gives, as it is without a
// change.
std::map<Slot, Rec>::const_iterator Expected(const Model &md, const Where &w, bool forward) {
  const auto &m = md.m;
  if (w.stand == Stand::kNowhere) return forward ? m.begin() : m.end();
  auto after = m.upper_bound(w.slot);
  auto from = m.lower_bound(w.slot);
  if (forward) return w.stand == Stand::kPastTop ? from : after;
  auto before = w.stand == Stand::kPastEnd ? after : from;
  return before == m.begin() ? m.end() : std::prev(before);
}

// ---- The table's vocabulary -------------------------------------------------------

struct Op {
  char kind;          // i insert, d delete the nth of a value, o delete the reader's own
                      // entry, c insert a duplicate of its key, r delete every key in
                      // [key, to]
  std::string key, to;
  int nth = 0;        // -1: the last of the value
};
using Ops = std::vector<Op>;
Ops Cat(std::initializer_list<Ops> parts) {
  Ops out;
  for (const Ops &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Ops Ins(const std::string &k) { return {{'i', k, "", 0}}; }
Ops Del(const std::string &k, int nth = 0) { return {{'d', k, "", nth}}; }
Ops Own() { return {{'o', "", "", 0}}; }
Ops OwnKey() { return {{'c', "", "", 0}}; }
Ops DelRange(const std::string &from, const std::string &to) { return {{'r', from, to, 0}}; }
// count keys prefix00, prefix01, ... (they sort right after prefix).
Ops InsSeries(const std::string &prefix, int count) {
  Ops out;
  for (int i = 0; i < count; i++) {
    char b[8];
    snprintf(b, sizeof b, "%02d", i);
    out.push_back({'i', prefix + b, "", 0});
  }
  return out;
}

Ops Times(const Ops &ops, int n) {
  Ops out;
  for (int i = 0; i < n; i++) out.insert(out.end(), ops.begin(), ops.end());
  return out;
}

using Keys = std::vector<std::string>;
Keys Numbered(int count) {
  Keys out;
  for (int i = 0; i < count; i++) {
    char b[8];
    snprintf(b, sizeof b, "K%03d", i);
    out.push_back(b);
  }
  return out;
}
Keys Cat(std::initializer_list<Keys> parts) {
  Keys out;
  for (const Keys &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Keys Repeat(const std::string &k, int count) { return Keys(static_cast<size_t>(count), k); }

constexpr int kAll = -1; // read until the end

struct Case {
  const char *name;
  Keys before;        // inserted in this order; equal keys are duplicates
  bool fromEnd;       // READKS to the end first, then READKP
  int reads;          // READKS (or READKP after the end) before the change; kAll: to the end
  Ops ops;            // done by the other process
  bool forward;       // the next read: READKS, else READKP
  const char *want;   // its entry by model name ("K#2"), "" for the end; null: the
                      // model's answer alone
};

class IsamReposition : public fhtest::IsamFileTest {
protected:
  void TearDown() override {
    other_.Stop();
    IsamFileTest::TearDown();
  }

  // A fresh index at its own path holding keys, built through the engine
  // by a descriptor that is let go before the reader opens.
  void Build(int index, const Keys &keys) {
    path_ = dir_ + "/index" + std::to_string(index) + ".isi";
    if (built_ && builtKeys_ == keys) {
      fhtest::WriteFile(path_, builtImage_);
      model_ = builtModel_;
      return;
    }
    IsiHeader h{};
    IsiFreshSpec fresh{};
    fresh.eorType = 2;
    fresh.format = kIsiFormatFixed;
    fresh.TxtRecLen = kKeyLen + 10;
    fresh.KeyLength = kKeyLen;
    IsiHeaderInitFresh(&h, &fresh);
    h.keys[0] = {0, kKeyLen};
    h.NextSeqDRN = 1;
    strcpy(h.dataName, "data.txt");
    std::vector<uint8_t> f(4 * kIsiSectorSize, 0);
    size_t n = 0;
    ASSERT_EQ(IsiHeaderEncode(&h, f.data(), kIsiHeaderSize, &n), FH_OK);
    fhtest::WriteFile(path_, std::string(f.begin(), f.end()));
    auto w = std::make_unique<Opened>();
    ASSERT_TRUE(OpenShared(path_, w.get()));
    for (const std::string &k : keys) {
      SetKey(&w->fd, k);
      ASSERT_EQ(Iwrite(&w->fcb, &w->fd, kIsiInsertNewDrn), kIsiOk) << k;
      model_.Add(k, w->fd.Prev.qDataRecordNo);
    }
    ASSERT_EQ(IsamFlush(&w->fd), kIsiOk);
    IsiFree(&w->fd);
    // Built once per key list: later cases start from a copy of the file.
    built_ = true;
    builtKeys_ = keys;
    builtImage_ = fhtest::ReadFile(path_);
    builtModel_ = model_;
  }

  // The level of the root sector of the index just built.
  uint16_t RootLevel() {
    IsiKeyGeometry g{};
    IsiTreeSector root{};
    EXPECT_EQ(IsiKeyGeometryFor(kKeyLen, &g), FH_OK);
    EXPECT_EQ(IsiTreeSectorDecode(Bytes(builtImage_) + 2 * kIsiSectorSize, kIsiSectorSize, &g,
                                  kIsiNativeOrder, &root),
              FH_OK);
    return root.level;
  }

  // A reader as the open verb leaves it: before the first key.
  IsiFD &OpenReader() {
    IsiFD &d = Attach(FH_MODE_SHARED);
    uint32_t n = 0;
    EXPECT_EQ(ReadControlSectorsForOpen(nullptr, &d, kIsiControlSize, &n), kIsiOk);
    fcb_ = FCB{};
    fcb_.modeBits = FH_MODE_SHARED;
    fcb_.kindBlock = &d;
    return d;
  }

  // One read, checked against the model; where_ follows it.  false at the
  // end or on a mismatch (a failure is recorded then).
  bool Read(IsiFD &d, bool forward, const char *when) {
    auto want = Expected(model_, where_, forward);
    int rc = forward ? IreadSeq(&fcb_, &d) : IreadPrior(&fcb_, &d);
    const char *verb = forward ? "READKS" : "READKP";
    if (want == model_.m.end()) {
      EXPECT_EQ(rc, kIsiNotFound) << verb << " " << when << ": expected the end, got "
                                  << Got(d, rc);
      if (rc != kIsiNotFound) return false;
      if (where_.stand != Stand::kNowhere)
        where_.stand = forward ? Stand::kPastEnd : Stand::kPastTop;
      return false;
    }
    std::string key(reinterpret_cast<const char *>(d.Prev.key), kKeyLen);
    bool same = rc == kIsiOk && key == want->first.first && d.Prev.qDataRecordNo == want->second.drn;
    EXPECT_TRUE(same) << verb << " " << when << ": expected " << model_.Name(want->first)
                      << " (DRN " << want->second.drn << "), got " << Got(d, rc);
    if (!same) return false;
    where_ = Where{Stand::kOn, want->first};
    return true;
  }
  std::string Got(const IsiFD &d, int rc) const {
    if (rc != kIsiOk) return "result " + std::to_string(rc);
    std::string key = Trim(std::string(reinterpret_cast<const char *>(d.Prev.key), kKeyLen));
    for (const auto &[slot, rec] : model_.m)
      if (slot.first == Pad(key) && rec.drn == d.Prev.qDataRecordNo)
        return model_.Name(slot) + " (DRN " + std::to_string(rec.drn) + ")";
    return key + " (DRN " + std::to_string(d.Prev.qDataRecordNo) + ", not in the index)";
  }

  // The other process's operations, the model following each.
  void Apply(const Ops &ops) {
    for (const Op &op : ops) {
      std::vector<Slot> gone;
      if (op.kind == 'i' || op.kind == 'c') {
        ASSERT_TRUE(op.kind == 'i' || where_.stand != Stand::kNowhere);
        std::string key = op.kind == 'i' ? op.key : Trim(where_.slot.first);
        std::string reply = other_.Ask("ins " + key);
        ASSERT_FALSE(reply.empty() || reply.find_first_not_of("0123456789") != std::string::npos)
            << "ins " << key << ": " << reply;
        model_.Add(key, static_cast<uint32_t>(std::stoul(reply)));
        continue;
      }
      if (op.kind == 'd') {
        std::vector<Slot> of = model_.Of(op.key);
        int at = op.nth < 0 ? static_cast<int>(of.size()) - 1 : op.nth;
        ASSERT_LT(at, static_cast<int>(of.size())) << "no such duplicate of " << op.key;
        gone.push_back(of[static_cast<size_t>(at)]);
      } else if (op.kind == 'o') {
        ASSERT_NE(where_.stand, Stand::kNowhere);
        ASSERT_TRUE(model_.m.count(where_.slot));
        gone.push_back(where_.slot);
      } else {
        for (auto it = model_.m.lower_bound({Pad(op.key), 0});
             it != model_.m.end() && it->first.first <= Pad(op.to); ++it)
          gone.push_back(it->first);
      }
      for (const Slot &s : gone) {
        uint32_t drn = model_.m.at(s).drn;
        ASSERT_EQ(other_.Ask("del " + Trim(s.first) + " " + std::to_string(drn)), "0")
            << "del " << model_.Name(s);
        model_.m.erase(s);
      }
    }
  }

  // What a reader that opens now sees, from the first key to the last.
  std::vector<std::pair<std::string, uint32_t>> Fresh() {
    Opened o;
    std::vector<std::pair<std::string, uint32_t>> out;
    EXPECT_TRUE(OpenShared(path_, &o));
    for (size_t i = 0; i < 100000 && IreadSeq(&o.fcb, &o.fd) == kIsiOk; i++)
      out.push_back({std::string(reinterpret_cast<const char *>(o.fd.Prev.key), kKeyLen),
                     o.fd.Prev.qDataRecordNo});
    IsiFree(&o.fd);
    return out;
  }

  void Run(int index, const Case &c) {
    model_ = Model{};
    where_ = Where{};
    failures_ = Failures();
    Build(index, c.before);
    if (CaseFailed()) return;
    IsiFD &d = OpenReader();
    const int limit = static_cast<int>(c.before.size()) + 2;
    if (c.fromEnd)
      while (Read(d, true, "before the change")) {
      }
    for (int i = 0; c.reads == kAll ? i < limit : i < c.reads; i++)
      if (!Read(d, !c.fromEnd, "before the change")) break;
    if (CaseFailed()) return;

    if (other_.pid() < 0) {
      ASSERT_TRUE(other_.Start(Other()));
    }
    ASSERT_EQ(other_.Ask("open " + path_), "0");
    Apply(c.ops);
    if (CaseFailed()) return;
    // The other process did what the model says.
    std::vector<std::pair<std::string, uint32_t>> all;
    for (const auto &[slot, rec] : model_.m) all.push_back({slot.first, rec.drn});
    ASSERT_EQ(Fresh(), all) << "the other process's changes";

    // The table's expectation, and the model's.
    auto want = Expected(model_, where_, c.forward);
    if (c.want) {
      ASSERT_EQ(want == model_.m.end() ? std::string() : model_.Name(want->first), c.want)
          << "the table and the model disagree";
    }
    // The next read, then on in the same direction to the end.
    if (!Read(d, c.forward, "after the change")) return;
    // A read that succeeds takes the new counter: the next one does not
    // look for the position again.
    EXPECT_EQ(d.qSpinCntr, IsiHeaderU32(&d, kIsiHdrSpinCntr));
    for (int i = 0; i < limit + 200 && Read(d, c.forward, "walking on"); i++) {
    }
  }

  // Failures so far in this test; the table's cases share one test.
  static int Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  bool CaseFailed() const { return Failures() != failures_; }

  void RunTable(const std::vector<Case> &cases) {
    int index = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Run(index++, c);
      if (CaseFailed()) other_.Stop(); // the next case starts with a fresh process
    }
    other_.Stop();
  }

  bool built_ = false;
  Keys builtKeys_;
  std::string builtImage_;
  Model builtModel_;
  int failures_ = 0;
  Model model_;
  Where where_;
  FCB fcb_{};
  ChildProcess other_;
};

// ---- Small trees ----------------------------------------------------------------

const Keys kFive = {"A", "B", "C", "D", "E"};
const Keys kDups = {"A", "K", "K", "K", "L"};

TEST_F(IsamReposition, ForwardGoesOnAfterTheEntryLastReturned) {
  const std::vector<Case> cases = {
      {"the next key deleted", kFive, false, 2, Del("C"), true, "D"},
      {"its own entry deleted", kFive, false, 2, Own(), true, "C"},
      {"its own entry and the next deleted", kFive, false, 2, Cat({Own(), Del("C")}), true, "D"},
      {"a key inserted right after it", kFive, false, 2, Ins("B1"), true, "B1"},
      {"a key inserted right before it", kFive, false, 2, Ins("A1"), true, "C"},
      {"a duplicate of its key inserted", kFive, false, 2, Ins("B"), true, "B#1"},
      {"its own entry deleted, then its key inserted again", kFive, false, 2,
       Cat({Own(), Ins("B")}), true, "B#1"},
      {"everything after it deleted", kFive, false, 2, DelRange("C", "E"), true, ""},
      {"everything deleted", kFive, false, 2, DelRange("A", "E"), true, ""},
      {"everything after it deleted, then a key appended", kFive, false, 2,
       Cat({DelRange("C", "E"), Ins("X")}), true, "X"},
      {"before the first key: a key inserted before all", kFive, false, 0, Ins("0"), true, "0"},
      {"before the first key: the first key deleted", kFive, false, 0, Del("A"), true, "B"},
      {"before the first key of an empty index: one inserted", {}, false, 0, Ins("M"), true, "M"},
      {"on the last key: one appended", kFive, false, 5, Ins("F"), true, "F"},
      {"after the last key: one appended", kFive, false, kAll, Ins("F"), true, "F"},
      {"after the last key: the last key deleted", kFive, false, kAll, Del("E"), true, ""},
      {"after the last key: a key inserted before it", kFive, false, kAll, Ins("D1"), true, ""},
  };
  RunTable(cases);
}

TEST_F(IsamReposition, BackwardGoesOnBeforeTheEntryLastReturned) {
  // Two READKP from the end: the reader is on D.
  const std::vector<Case> cases = {
      {"the key before deleted", kFive, true, 2, Del("C"), false, "B"},
      {"its own entry deleted", kFive, true, 2, Own(), false, "C"},
      {"a key inserted right before it", kFive, true, 2, Ins("C1"), false, "C1"},
      {"a key inserted right after it", kFive, true, 2, Ins("D1"), false, "C"},
      {"a duplicate of its key inserted (it goes after)", kFive, true, 2, Ins("D"), false, "C"},
      {"everything before it deleted", kFive, true, 2, DelRange("A", "C"), false, ""},
      {"everything before it deleted, a key inserted before all", kFive, true, 2,
       Cat({DelRange("A", "C"), Ins("0")}), false, "0"},
      {"on the first key: one inserted before it", kFive, true, 5, Ins("0"), false, "0"},
      {"before the first key: one inserted before it", kFive, true, kAll, Ins("0"), false, "0"},
      {"before the first key: the first key deleted", kFive, true, kAll, Del("A"), false, ""},
      {"just opened: a key inserted", kFive, false, 0, Ins("0"), false, ""},
  };
  RunTable(cases);
}

// Turning round at an end gives the key the reader stopped at, as it does
// without any change; a change elsewhere in the index must not alter that.
TEST_F(IsamReposition, TurningRoundAtAnEndGivesTheKeyItStoppedAt) {
  const std::vector<Case> cases = {
      {"after the last key, no change: READKP", kFive, false, kAll, {}, false, "E"},
      {"after the last key, a key inserted far before: READKP", kFive, false, kAll, Ins("0"),
       false, "E"},
      {"after the last key, the last key deleted: READKP", kFive, false, kAll, Del("E"), false,
       "D"},
      {"before the first key, no change: READKS", kFive, true, kAll, {}, true, "A"},
      {"before the first key, a key appended: READKS", kFive, true, kAll, Ins("X"), true, "A"},
      {"before the first key, the first key deleted: READKS", kFive, true, kAll, Del("A"), true,
       "B"},
      {"after the last key of a deep tree, a key inserted far before: READKP", Numbered(300),
       false, kAll, Ins("0"), false, "K299"},
      {"before the first key of a deep tree, a key appended: READKS", Numbered(300), true, kAll,
       Ins("X"), true, "K000"},
  };
  RunTable(cases);
}

// Duplicates carry numbers: the first remaining one of a value is always
// 0, so deleting the first renumbers its successor, which then has the
// number an entry the reader saw had.  Only the DRN tells them apart.
TEST_F(IsamReposition, DuplicatesAreToldApartByTheirDrn) {
  // Reads: 2 stands on K, 3 on K#1, 4 on K#2 (the last of the value).
  const std::vector<Case> cases = {
      {"on the first: it is deleted, the next renumbered to 0", kDups, false, 2, Del("K", 0), true,
       "K#1"},
      {"on the second: the first deleted, its own entry renumbered to 0", kDups, false, 3,
       Del("K", 0), true, "K#2"},
      {"on the second: the first and its own deleted, the third renumbered to 0", kDups, false, 3,
       Cat({Del("K", 0), Own()}), true, "K#2"},
      {"on the second: its own deleted", kDups, false, 3, Own(), true, "K#2"},
      {"on the second: its own deleted, a duplicate inserted", kDups, false, 3,
       Cat({Own(), Ins("K")}), true, "K#2"},
      {"on the first: a duplicate inserted", kDups, false, 2, Ins("K"), true, "K#1"},
      {"on the last: a duplicate inserted", kDups, false, 4, Ins("K"), true, "K#3"},
      {"on the last: the two before it deleted", kDups, false, 4, Cat({Del("K", 0), Del("K", 0)}),
       true, "L"},
      {"on the last: all three deleted, the key inserted again", kDups, false, 4,
       Cat({DelRange("K", "K"), Ins("K")}), true, "K#3"},
      {"on the first: the other two deleted", kDups, false, 2, Cat({Del("K", 1), Del("K", 1)}),
       true, "L"},
      // Backward: 2 READKP from the end stand on K#2, 3 on K#1, 4 on K.
      {"backward on the last: the first deleted", kDups, true, 2, Del("K", 0), false, "K#1"},
      {"backward on the second: the first deleted", kDups, true, 3, Del("K", 0), false, "A"},
      {"backward on the second: its own deleted", kDups, true, 3, Own(), false, "K"},
      {"backward on the second: a duplicate inserted", kDups, true, 3, Ins("K"), false, "K"},
      {"backward on the last: the first and its own deleted", kDups, true, 2,
       Cat({Del("K", 0), Own()}), false, "K#1"},
      {"backward on the first: it is deleted", kDups, true, 4, Own(), false, "A"},
  };
  RunTable(cases);
}

// ---- Trees of several sectors and levels ----------------------------------------

TEST_F(IsamReposition, TheReadersSectorSplitOrEmptied) {
  const Keys k200 = Numbered(200);
  const Keys manyDups = Cat({{"A"}, Repeat("M", 60), {"Z"}});
  // 101 READKS stand on K100; 100 READKP from the end as well.
  const std::vector<Case> cases = {
      {"keys inserted right after it split its sector", k200, false, 101, InsSeries("K100x", 40),
       true, "K100x00"},
      {"keys inserted right before it split its sector", k200, false, 101, InsSeries("K099x", 40),
       true, "K101"},
      {"its sector and the ones around emptied", k200, false, 101, DelRange("K070", "K130"), true,
       "K131"},
      {"everything after it deleted", k200, false, 101, DelRange("K101", "K199"), true, ""},
      {"all but the first and last key deleted", k200, false, 101,
       DelRange("K001", "K198"), true, "K199"},
      {"everything before it deleted, then keys appended", k200, false, 101,
       Cat({DelRange("K000", "K099"), InsSeries("L", 30)}), true, "K101"},
      {"after the last key: keys appended", k200, false, kAll, InsSeries("L", 30), true, "L00"},
      {"backward: keys inserted right before it", k200, true, 100, InsSeries("K099x", 40), false,
       "K099x39"},
      {"backward: keys inserted right after it", k200, true, 100, InsSeries("K100x", 40), false,
       "K099"},
      {"backward: its sector and the ones around emptied", k200, true, 100,
       DelRange("K070", "K130"), false, "K069"},
      {"backward: everything before it deleted", k200, true, 100, DelRange("K000", "K099"), false,
       ""},
      // 31 READKS stand on M#29 of 60 duplicates spread over sectors.
      {"many duplicates: the first deleted", manyDups, false, 31, Del("M", 0), true, "M#30"},
      {"many duplicates: all of them deleted", manyDups, false, 31,
       DelRange("M", "M"), true, "Z"},
      {"many duplicates: the first 30 deleted, its own with them", manyDups, false, 31,
       Times(Del("M"), 30), true, "M#30"},
      {"many duplicates: 30 more inserted", manyDups, false, 31,
       Times(Ins("M"), 30), true, "M#30"},
      {"many duplicates backward: the first deleted", manyDups, true, 31, Del("M", 0), false,
       "M#29"},
  };
  RunTable(cases);
}

// Every place of a three-level tree, in both directions: the reader's
// entry first or last in its sector, under a parent entry or the
// greater-than pointer.  The change is far from it, its own entry deleted,
// or a duplicate of its key inserted (which goes after it).
TEST_F(IsamReposition, EveryPlaceOfADeepTree) {
  const Keys keys = Numbered(300);
  struct Change {
    const char *name;
    Ops ops;
  } changes[] = {
      {"a key inserted before all", Ins("0")},
      {"its own entry deleted", Own()},
      {"a duplicate of its key inserted", OwnKey()},
  };
  std::vector<Case> cases;
  std::vector<std::string> names;
  names.reserve(2 * 3 * 301);
  for (bool fromEnd : {false, true})
    for (const Change &ch : changes)
      for (int reads = 1; reads <= 301; reads++) {
        names.push_back(std::string(fromEnd ? "backward" : "forward") + ", " +
                        std::to_string(reads == 301 ? kAll : reads) + " reads, " + ch.name);
        cases.push_back({names.back().c_str(), keys, fromEnd, reads == 301 ? kAll : reads, ch.ops,
                         !fromEnd, nullptr});
      }
  RunTable(cases);
  EXPECT_GE(RootLevel(), 2u);
}

} // namespace
