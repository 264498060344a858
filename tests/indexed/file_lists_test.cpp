// file_lists_test.cpp - one data file with two ISAM indexes and one AAM
// index kept in step through a file list: the checks on the list, WRITE,
// UPDATE and DELETE with their undo when a step fails, the re-verification
// against the disk, a random sequence against a model, and two processes
// working through their own lists at once.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/aam_files.h"
#include "support/child_process.h"
#include "support/fault_injection.h"
#include "support/isam_checker.h"
#include "support/isam_files.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::AamFile;
using fhtest::Host;
using fhtest::IsamFile;

// Records: 40 characters and LF.  Columns 1-10 are the head's key,
// 11-16 the second ISAM index's, 17-22 the AAM index's second key (its
// first is columns 1-10 too).
constexpr uint16_t kLen = 40;
constexpr size_t kSlot = kLen + 1;
constexpr uint16_t kForward = 2;

// A field of the record, blank-padded or cut to its width.
void Put(std::string &r, size_t at, size_t width, const std::string &text) {
  for (size_t i = 0; i < width; i++) r[at + i] = i < text.size() ? text[i] : ' ';
}

std::string Record(const std::string &a, const std::string &b, const std::string &tag,
                   const std::string &rest = "") {
  std::string r(kLen, ' ');
  Put(r, 0, 10, a);
  Put(r, 10, 6, b);
  Put(r, 16, 6, tag);
  Put(r, 22, kLen - 22, rest);
  return r;
}

// prefix followed by the number (built in place: GCC 12 warns wrongly
// about a literal plus a temporary string).
std::string Num(const std::string &prefix, long n) {
  std::string t = prefix;
  t += std::to_string(n);
  return t;
}

void ClearFixed(FCB &f) { f.fileFlags = static_cast<uint8_t>(f.fileFlags & ~FH_FILE_FIXED); }
void SetFixed(FCB &f) { f.fileFlags |= FH_FILE_FIXED; }

std::string KeyA(const std::string &r) { return r.substr(0, 10); }
std::string KeyB(const std::string &r) { return r.substr(10, 6); }
std::string Tag(const std::string &r) { return r.substr(16, 6); }

// The three indexes of one data file and the list over them, as a host
// links them.
struct ListRig {
  IsamFile a, b;
  AamFile c;
  std::string data, ia, ib, ic;

  explicit ListRig(const std::string &dir)
      : data(dir + "/data.txt"), ia(dir + "/a.isi"), ib(dir + "/b.isi"), ic(dir + "/c.aam") {}

  // optionFlags of the second ISAM index before PREP (its duplicates).
  uint8_t bOptions = 0;

  FhErrorCode Prep(uint32_t flags) {
    b.fcb.optionFlags = bOptions;
    FhErrorCode st =
        fhtest::PrepIsam(a.fcb, fhtest::FixedRecords(kLen), data, ia, "1-10", flags);
    if (st) return st;
    fhtest::IsamShape shapeB = fhtest::FixedRecords(kLen);
    shapeB.optionFlags = bOptions;
    st = fhtest::PrepIsam(b.fcb, shapeB, data, ib, "11-16", flags | FH_ISAM_KEEP_DATA);
    if (st) return st;
    fhtest::AamShape shape;
    shape.recordLength = kLen;
    shape.keys = {{0, 10}, {16, 6}};
    st = fhtest::PrepAam(c, shape, data, ic, flags | FH_ISAM_KEEP_DATA);
    if (st) return st;
    Link();
    return 0;
  }

  FhErrorCode Open(uint32_t flags) {
    FhErrorCode st = fhtest::OpenIsam(a.fcb, fhtest::FixedRecords(kLen), ia, flags);
    if (st == 0) st = fhtest::OpenIsam(b.fcb, fhtest::FixedRecords(kLen), ib, flags);
    if (st == 0) st = FhOpenA(&c.fcb, ic.c_str(), 0, flags);
    if (st == 0) Link();
    return st;
  }

  void Link() {
    a.fcb.indexFlags = static_cast<uint8_t>((a.fcb.indexFlags & ~0x03) | 0x01);
    b.fcb.indexFlags = static_cast<uint8_t>((b.fcb.indexFlags & ~0x03) | 0x02);
    c.fcb.indexFlags = static_cast<uint8_t>((c.fcb.indexFlags & ~0x03) | 0x02);
    a.fcb.listNext = &b.fcb;
    b.fcb.listNext = &c.fcb;
    c.fcb.listNext = nullptr;
    b.fcb.listLead = c.fcb.listLead = &a.fcb;
  }

  void Close() {
    if (a.open()) FhCloseI(&a.fcb, 0);
    if (b.open()) FhCloseI(&b.fcb, 0);
    if (c.open()) FhCloseA(&c.fcb, 0);
  }

  FCB *head() { return &a.fcb; }

  int Write(const std::string &r) {
    Host().writeRecord = r;
    Host().writeEor = true;
    return FhWriteF(head(), nullptr);
  }
  int Update(const std::string &r) {
    Host().writeRecord = r;
    Host().writeEor = true;
    return FhUpdateF(head(), nullptr);
  }
  int Delete() { return FhDeleteF(head()); }

  // The record a read delivered, "OVER", or "status N".
  static std::string Outcome(int rc) {
    if (rc) return "status " + std::to_string(rc);
    if (Host().u.overFlag) return "OVER";
    std::string r = Host().readRecord;
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  static void BeforeRead() {
    Host().readRecord.clear();
    Host().u.overFlag = 0;
  }
  std::string ReadA(const std::string &key) {
    BeforeRead();
    return Outcome(FhReadI(&a.fcb, nullptr, 0, 0, key.data(), uint16_t(key.size())));
  }
  std::string ReadB(const std::string &key) {
    BeforeRead();
    return Outcome(FhReadI(&b.fcb, nullptr, 0, 0, key.data(), uint16_t(key.size())));
  }
  // AAM: the first record whose key field k (1-based) is text.
  std::string ReadC(int k, const std::string &text) {
    BeforeRead();
    uint16_t fw = kForward;
    std::string search = Num("0", k);
    search += 'X';
    search += text;
    return Outcome(FhReadA(&c.fcb, &fw, 0, 0, search.c_str()));
  }
  // Every record the AAM search finds, forward.
  std::vector<std::string> FindAllC(int k, const std::string &text) {
    std::vector<std::string> out;
    std::string r = ReadC(k, text);
    while (r != "OVER" && r.rfind("status", 0) != 0) {
      out.push_back(r);
      BeforeRead();
      r = Outcome(FhReadKG(&c.fcb, nullptr, 0));
    }
    if (r != "OVER") out.push_back(r);
    return out;
  }
};

class FileListTest : public ::testing::Test {
protected:
  void SetUp() override {
    fhtest::BindTestHost();
    dir_ = fhtest::MakeTempDir();
    rig_ = std::make_unique<ListRig>(dir_);
  }
  void TearDown() override {
    rig_->Close();
    fhtest::FreeLockNodePool();
    fhtest::RemoveTree(dir_);
  }

  // The live records of the data file, by slot.
  std::map<int64_t, std::string> DataRecords() {
    std::string bytes = fhtest::ReadFile(rig_->data);
    std::map<int64_t, std::string> out;
    for (size_t p = 0; p + kSlot <= bytes.size(); p += kSlot) {
      std::string slot = bytes.substr(p, kSlot);
      if (slot == std::string(kSlot, '\0')) continue;
      EXPECT_EQ(slot.back(), '\n') << "slot at " << p;
      out[int64_t(p)] = slot.substr(0, kLen);
    }
    EXPECT_EQ(bytes.size() % kSlot, 0u);
    return out;
  }

  // Every index agrees with the data file, and the data file with the
  // model (record texts): each ISAM index walked by the independent
  // checker names exactly the live records by their keys, and the AAM
  // index finds each live record by both its keys and nothing else.
  ::testing::AssertionResult Consistent(const std::multiset<std::string> &model) {
    std::map<int64_t, std::string> live = DataRecords();
    std::multiset<std::string> texts;
    for (auto &[pos, r] : live) texts.insert(r);
    if (texts != model)
      return ::testing::AssertionFailure()
             << "data file holds " << texts.size() << " records, model " << model.size();
    struct Index {
      const std::string *path;
      size_t from, length;
    } isam[] = {{&rig_->ia, 0, 10}, {&rig_->ib, 10, 6}};
    for (const Index &ix : isam) {
      fhtest::IsamCheck check = fhtest::CheckIsamFile(*ix.path);
      if (!check.ok) return ::testing::AssertionFailure() << *ix.path << ": " << check.why;
      std::multiset<std::pair<std::string, int64_t>> want, have;
      for (auto &[pos, r] : live) want.insert({r.substr(ix.from, ix.length), pos / int64_t(kSlot)});
      for (auto &[key, drn] : check.Keys()) have.insert({key, int64_t(drn)});
      if (want != have)
        return ::testing::AssertionFailure()
               << *ix.path << ": " << have.size() << " keys for " << want.size() << " records";
    }
    for (auto &[pos, r] : live) {
      for (int k = 1; k <= 2; k++) {
        std::string text = k == 1 ? KeyA(r) : Tag(r);
        std::vector<std::string> found = rig_->FindAllC(k, text);
        size_t expected = 0;
        for (auto &[p2, r2] : live) expected += (k == 1 ? KeyA(r2) : Tag(r2)) == text;
        if (found.size() != expected)
          return ::testing::AssertionFailure()
                 << "AAM key " << k << " '" << text << "' finds " << found.size() << ", "
                 << expected << " records have it";
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
  std::unique_ptr<ListRig> rig_;
};

// ---- WRITE, UPDATE and DELETE keep every index in step -------------------------------------

TEST_F(FileListTest, WriteUpdateDeleteThroughTheList) {
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(FH_OPEN_EXCLUSIVE), 0);
  std::multiset<std::string> model;
  for (int i = 0; i < 5; i++) {
    std::string rec = Record(Num("A", i), Num("B", i), Num("T", i % 2));
    ASSERT_EQ(r.Write(rec), 0) << i;
    model.insert(rec);
  }
  // Exclusive FCBs keep their control sectors in memory: the checker reads
  // the files once they are closed.
  r.Close();
  ASSERT_EQ(r.Open(0), 0);
  EXPECT_TRUE(Consistent(model));

  // UPDATE after a read through the second ISAM index moves every key.
  ASSERT_EQ(r.ReadB("B3"), Record("A3", "B3", "T1"));
  std::string changed = Record("A3x", "B3x", "T9");
  ASSERT_EQ(r.Update(changed), 0);
  model.erase(model.find(Record("A3", "B3", "T1")));
  model.insert(changed);
  EXPECT_EQ(r.ReadA("A3x"), changed);
  EXPECT_EQ(r.ReadA("A3"), "OVER");
  EXPECT_EQ(r.ReadC(2, "T9"), changed);
  EXPECT_TRUE(Consistent(model));

  // DELETE after a read through the AAM index.
  ASSERT_EQ(r.ReadC(1, "A1"), Record("A1", "B1", "T1"));
  ASSERT_EQ(r.Delete(), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  model.erase(model.find(Record("A1", "B1", "T1")));
  EXPECT_EQ(r.ReadB("B1"), "OVER");
  EXPECT_TRUE(Consistent(model));

  // A freed slot is used again by the next WRITE, in every index.
  std::string again = Record("A7", "B7", "T7");
  ASSERT_EQ(r.Write(again), 0);
  model.insert(again);
  EXPECT_EQ(DataRecords().count(int64_t(kSlot)), 1u);
  EXPECT_TRUE(Consistent(model));
}

// An UPDATE whose keys all stay leaves the ISAM index without record tests
// untouched (its sectors are not written).
TEST_F(FileListTest, UpdateWithTheSameKeysLeavesTheIsamIndexAlone) {
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(0), 0);
  ASSERT_EQ(r.Write(Record("K1", "G1", "T1", "old")), 0);
  const std::string before = fhtest::ReadFile(r.ib);
  ASSERT_EQ(r.ReadA("K1"), Record("K1", "G1", "T1", "old"));
  ASSERT_EQ(r.Update(Record("K1", "G1", "T1", "new")), 0);
  EXPECT_EQ(fhtest::ReadFile(r.ib), before);
  EXPECT_EQ(r.ReadB("G1"), Record("K1", "G1", "T1", "new"));
}

// Variable-length records: the list's FCBs find each record's end by its
// end-of-record byte, and a member with a larger slot reads its own.
TEST_F(FileListTest, VariableLengthRecords) {
  ListRig &r = *rig_;
  fhtest::IsamShape var{.recordLength = kLen, .eorType = 2};
  ASSERT_EQ(fhtest::PrepIsam(r.a.fcb, var, r.data, r.ia, "1-10", 0), 0);
  ASSERT_EQ(fhtest::PrepIsam(r.b.fcb, var, r.data, r.ib, "11-16", FH_ISAM_KEEP_DATA), 0);
  fhtest::AamShape shape;
  shape.recordLength = kLen;
  shape.fileFlags = 0;
  shape.keys = {{0, 10}, {16, 6}};
  ASSERT_EQ(fhtest::PrepAam(r.c, shape, r.data, r.ic, FH_ISAM_KEEP_DATA), 0);
  r.Link();
  auto rec = [](const std::string &a, const std::string &b, const std::string &tag,
                const std::string &rest) { return Record(a, b, tag).substr(0, 22) + rest; };
  const std::string r1 = rec("V1", "W1", "T1", "one"), r2 = rec("V2", "W2", "T2", "a longer tail"),
                    r3 = rec("V3", "W3", "T1", "");
  for (const std::string &x : {r1, r2, r3}) ASSERT_EQ(r.Write(x), 0) << x;
  for (const std::string &x : {r1, r2, r3}) {
    EXPECT_EQ(r.ReadA(KeyA(x)), x);
    EXPECT_EQ(r.ReadB(KeyB(x)), x);
    EXPECT_EQ(r.ReadC(1, KeyA(x)), x);
  }
  // UPDATE after an AAM read moves the keys of the record read.
  ASSERT_EQ(r.ReadC(2, "T2"), r2);
  const std::string r2u = rec("V2u", "W2u", "T7", "a longer tail");
  ASSERT_EQ(r.Update(r2u), 0);
  EXPECT_EQ(r.ReadA("V2u"), r2u);
  EXPECT_EQ(r.ReadB("W2u"), r2u);
  EXPECT_EQ(r.ReadB("W2"), "OVER");
  EXPECT_EQ(r.ReadC(2, "T7"), r2u);
  // DELETE after a read through the second ISAM index.
  ASSERT_EQ(r.ReadB("W1"), r1);
  ASSERT_EQ(r.Delete(), 0);
  EXPECT_EQ(r.ReadA("V1"), "OVER");
  EXPECT_EQ(r.ReadB("W1"), "OVER");
  EXPECT_EQ(r.FindAllC(2, "T1"), std::vector<std::string>{r3});
  EXPECT_EQ(r.ReadA("V3"), r3);
}

// A sequential read through a member moves on from the record a keyed read
// found; UPDATE and DELETE through the list still work on that record, as
// UPDATE of a single index does.
TEST_F(FileListTest, ASequentialReadLeavesTheListOnTheRecordFoundByKey) {
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(0), 0);
  std::multiset<std::string> model;
  for (int i = 0; i < 3; i++) {
    std::string x = Record(Num("S", i), Num("Z", i), "T0");
    ASSERT_EQ(r.Write(x), 0);
    model.insert(x);
  }
  ASSERT_EQ(r.ReadB("Z0"), Record("S0", "Z0", "T0"));
  ListRig::BeforeRead();
  ASSERT_EQ(ListRig::Outcome(FhReadI(&r.b.fcb, nullptr, 1, 0, nullptr, 0)), Record("S1", "Z1", "T0"));
  const std::string next = Record("S0", "Z0new", "T3");
  ASSERT_EQ(r.Update(next), 0);
  model.erase(model.find(Record("S0", "Z0", "T0")));
  model.insert(next);
  EXPECT_TRUE(Consistent(model));
  EXPECT_EQ(r.ReadA("S1"), Record("S1", "Z1", "T0"));
}

// ---- The list checks ------------------------------------------------------------------------

// A list whose FCBs do not fit together is refused before anything is
// written, with the detail in the error cell and the FCB in errorFcb.
TEST_F(FileListTest, ListsThatDoNotFitAreRefused) {
  struct Case {
    const char *name;
    int detail;
    FhErrorCode status;
  };
  const Case cases[] = {
      {"member over another data file", 39, FH_I23},
      {"member over an equal inode on another file system", 39, FH_I23},
      {"the same index twice", 43, FH_I23},
      {"a variable-length member of a fixed head", 33, FH_I23},
      {"a member of another slot size", 32, FH_I23},
      {"a read-only member", 0, FH_I26},
      {"a member without its index", 0, FH_I05},
      {"a chain that leads back into itself", 43, FH_I23},
      {"a head with a member role", 38, FH_I23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig_->Close();
    fhtest::RemoveTree(dir_);
    dir_ = fhtest::MakeTempDir();
    rig_ = std::make_unique<ListRig>(dir_);
    ListRig &r = *rig_;
    ASSERT_EQ(r.Prep(0), 0);
    IsamFile extra;
    std::string name = c.name;
    if (name == "member over another data file") {
      ASSERT_EQ(fhtest::PrepIsam(extra.fcb, fhtest::FixedRecords(kLen), dir_ + "/other.txt",
                                 dir_ + "/other.isi", "1-10", 0),
                0);
      r.c.fcb.listNext = &extra.fcb;
    } else if (name == "member over an equal inode on another file system") {
      // /dev/shm is another file system: an inode number may repeat there,
      // the device never.
      std::string other = std::string("/dev/shm/fh_list_") + std::to_string(getpid());
      ASSERT_EQ(fhtest::PrepIsam(extra.fcb, fhtest::FixedRecords(kLen), other + ".txt",
                                 other + ".isi", "1-10", 0),
                0);
      extra.fcb.inodeLow = r.a.fcb.inodeLow; // the same 32-bit identity
      r.c.fcb.listNext = &extra.fcb;
    } else if (name == "the same index twice") {
      ASSERT_EQ(fhtest::OpenIsam(extra.fcb, fhtest::FixedRecords(kLen), r.ib, 0), 0);
      extra.fcb.indexFlags |= 0x02;
      r.c.fcb.listNext = &extra.fcb;
    } else if (name == "a variable-length member of a fixed head") {
      ClearFixed(r.b.fcb);
    } else if (name == "a member of another slot size") {
      r.c.fcb.slotSize = kLen + 5;
    } else if (name == "a read-only member") {
      r.b.fcb.modeBits |= FH_MODE_READONLY;
    } else if (name == "a member without its index") {
      extra.fcb.indexFlags = 0x02;
      extra.fcb.stateFlags = FH_KIND_ISAM;
      r.c.fcb.listNext = &extra.fcb;
    } else if (name == "a chain that leads back into itself") {
      r.c.fcb.listNext = &r.b.fcb;
    } else if (name == "a head with a member role") {
      r.a.fcb.indexFlags = static_cast<uint8_t>((r.a.fcb.indexFlags & ~0x03) | 0x02);
    }
    const std::string before = fhtest::ReadFile(r.data);
    *Host().g.errorCell = 0;
    EXPECT_EQ(r.Write(Record("N1", "G1", "T1")), c.status);
    if (c.detail) {
      EXPECT_EQ(*Host().g.errorCell, c.detail);
    }
    EXPECT_EQ(fhtest::ReadFile(r.data), before);
    if (name == "a chain that leads back into itself") r.c.fcb.listNext = nullptr;
    if (extra.open()) FhCloseI(&extra.fcb, 0);
    if (name.find("equal inode") != std::string::npos) {
      std::string other = std::string("/dev/shm/fh_list_") + std::to_string(getpid());
      unlink((other + ".txt").c_str());
      unlink((other + ".isi").c_str());
    }
    if (name == "a variable-length member of a fixed head") SetFixed(r.b.fcb);
    if (name == "a member of another slot size") r.c.fcb.slotSize = kSlot;
    if (name == "a read-only member") r.b.fcb.modeBits &= ~FH_MODE_READONLY;
  }
}

// ---- A failed step undoes the others --------------------------------------------------------

// Each verb with a failing write at every point it writes: the verb
// reports the failure and the data file and every index are as before it
// (checked against the model), until the fault lies beyond the verb's
// last write and the verb succeeds.  Then a key the second index refuses
// (no duplicates there): WRITE and UPDATE fail with it and leave all as
// it was.
TEST_F(FileListTest, AFailingStepLeavesDataAndEveryIndexAsBefore) {
  ListRig &r = *rig_;
  r.bOptions = 0x01; // no duplicate keys in the second index
  ASSERT_EQ(r.Prep(0), 0);
  std::multiset<std::string> model;
  for (int i = 0; i < 6; i++) {
    std::string rec = Record(Num("R", i), Num("S", i), Num("T", i % 3));
    ASSERT_EQ(r.Write(rec), 0);
    model.insert(rec);
  }
  ASSERT_TRUE(Consistent(model));

  enum Verb { kWrite, kUpdate, kDelete };
  const char *names[] = {"WRITE", "UPDATE", "DELETE"};
  for (Verb verb : {kWrite, kUpdate, kDelete}) {
    bool done = false;
    for (uint32_t n = 1; !done && n < 200; n++) {
      SCOPED_TRACE(std::string(names[verb]) + " with write " + std::to_string(n) + " failing");
      // The record to change is read through the second ISAM index.
      const std::string old = Record("R2", "S2", "T2");
      const std::string next = Record("R2u", "S2u", "T9", "updated");
      const std::string &target = model.count(next) ? next : old;
      if (verb != kWrite) {
        ASSERT_EQ(r.ReadB(KeyB(target)), target);
      }
      int rc;
      {
        fhtest::SysFaults faults;
        faults.Fail(kSysWrite, n, ENOSPC);
        if (verb == kWrite)
          rc = r.Write(Record("W1", "X1", "T1"));
        else if (verb == kUpdate)
          rc = r.Update(next);
        else
          rc = r.Delete();
      }
      if (rc == 0) {
        done = true;
        if (verb == kWrite) model.insert(Record("W1", "X1", "T1"));
        if (verb == kUpdate) {
          model.erase(model.find(old));
          model.insert(next);
        }
        if (verb == kDelete) model.erase(model.find(target));
      } else {
        EXPECT_NE(Host().u.errorFcb, nullptr);
      }
      ASSERT_TRUE(Consistent(model));
    }
    EXPECT_TRUE(done) << names[verb] << " never got through";
  }

  // The second index refuses the key: nothing changes anywhere.
  *Host().g.errorCell = 0;
  EXPECT_EQ(r.Write(Record("NEW", "S4", "T4")), FH_I55);
  EXPECT_EQ(Host().u.errorFcb, &r.b.fcb);
  EXPECT_TRUE(Consistent(model));
  ASSERT_EQ(r.ReadA("R5"), Record("R5", "S5", "T2"));
  EXPECT_EQ(r.Update(Record("R5x", "S4", "T8")), FH_I55);
  EXPECT_EQ(Host().u.errorFcb, &r.b.fcb);
  EXPECT_TRUE(Consistent(model));
  EXPECT_EQ(r.ReadC(1, "R5"), Record("R5", "S5", "T2"));
  EXPECT_EQ(r.ReadC(2, "T8"), "OVER");
}

// ---- Another process ----------------------------------------------------------------------

// A second process with a list of its own over the same files: it opens
// them when first asked and answers "ok" or the status of its verb.
class OtherProcess {
public:
  explicit OtherProcess(const std::string &dir) : dir_(dir) {}
  ~OtherProcess() { child_.Stop(); }

  bool Start() {
    return child_.Start([this](const std::string &cmd) -> std::string {
      if (!rig_) {
        rig_ = std::make_unique<ListRig>(dir_);
        if (FhErrorCode st = rig_->Open(0)) return "open " + std::to_string(st);
      }
      // "w REC", "u KEY REC" (read by the head's key, then UPDATE),
      // "d KEY" (read, then DELETE).
      char verb = cmd[0];
      if (verb == 'w') return Status(rig_->Write(cmd.substr(2)));
      std::string key = cmd.substr(2, 10);
      std::string got = rig_->ReadA(key);
      if (got == "OVER" || got.rfind("status", 0) == 0) return "read " + got;
      if (verb == 'u') return Status(rig_->Update(cmd.substr(13)));
      return Status(rig_->Delete());
    });
  }
  std::string Ask(const std::string &cmd) { return child_.Ask(cmd); }

private:
  static std::string Status(int rc) { return rc ? "status " + std::to_string(rc) : "ok"; }
  std::string dir_;
  std::unique_ptr<ListRig> rig_;
  fhtest::ChildProcess child_;
};

std::string Padded(const std::string &key) {
  std::string k = key;
  k.resize(10, ' ');
  return k;
}

// A record another process changed since it was read gives I57 (22) and
// changes nothing; one it deleted is deleted: DELETE succeeds with OVER.
TEST_F(FileListTest, ARecordChangedElsewhereSinceTheReadIsNotTouched) {
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(0), 0);
  std::multiset<std::string> model;
  for (int i = 0; i < 4; i++) {
    std::string rec = Record(Num("P", i), Num("Q", i), "T0");
    ASSERT_EQ(r.Write(rec), 0);
    model.insert(rec);
  }
  OtherProcess other(dir_);
  ASSERT_TRUE(other.Start());

  // Read through the AAM member; the other process updates the record.
  ASSERT_EQ(r.ReadC(1, "P1"), Record("P1", "Q1", "T0"));
  const std::string theirs = Record("P1", "Q1", "T5", "theirs");
  ASSERT_EQ(other.Ask("u " + Padded("P1") + " " + theirs), "ok");
  model.erase(model.find(Record("P1", "Q1", "T0")));
  model.insert(theirs);
  *Host().g.errorCell = 0;
  EXPECT_EQ(r.Update(Record("P1", "Q1", "T6", "mine")), FH_I57);
  EXPECT_EQ(*Host().g.errorCell, 22);
  EXPECT_TRUE(Consistent(model));
  // The same through the head.
  ASSERT_EQ(r.ReadA("P2"), Record("P2", "Q2", "T0"));
  ASSERT_EQ(other.Ask("u " + Padded("P2") + " " + Record("P2", "Q2", "T7")), "ok");
  model.erase(model.find(Record("P2", "Q2", "T0")));
  model.insert(Record("P2", "Q2", "T7"));
  *Host().g.errorCell = 0;
  EXPECT_EQ(r.Delete(), FH_I57);
  EXPECT_EQ(*Host().g.errorCell, 22);
  EXPECT_TRUE(Consistent(model));

  // Read through the second ISAM index; the other process deletes it.
  ASSERT_EQ(r.ReadB("Q3"), Record("P3", "Q3", "T0"));
  ASSERT_EQ(other.Ask("d " + Padded("P3")), "ok");
  model.erase(model.find(Record("P3", "Q3", "T0")));
  Host().u.overFlag = 0;
  EXPECT_EQ(r.Delete(), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_TRUE(Consistent(model));
}

// Two processes writing, updating and deleting through their own lists at
// once keep every index in step, under the share lock and in record-lock
// mode (the index-update lock).
class FileListTwoProcesses : public FileListTest, public ::testing::WithParamInterface<bool> {};

void RecordLockMode(ListRig &r) {
  for (FCB *f : {&r.a.fcb, &r.b.fcb, &r.c.fcb}) f->lockFlags |= 0x10;
}

TEST_P(FileListTwoProcesses, KeepEveryIndexInStep) {
  const bool recordLock = GetParam();
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(0), 0);
  r.Close();
  constexpr int kRounds = 150;
  // Each writer its own keys: it writes them, updates every third and
  // deletes every fifth.
  auto script = [&](ListRig &mine, char who, std::multiset<std::string> *model) {
    for (int i = 0; i < kRounds; i++) {
      std::string key = Num(std::string(1, who), i);
      std::string rec = Record(key, key, Num("T", i % 4));
      if (mine.Write(rec)) return 10;
      if (model) model->insert(rec);
      if (i % 3 == 0) {
        if (mine.ReadA(key) != rec) return 11;
        std::string next = Record(key, key + "u", Num("U", i % 4));
        if (mine.Update(next)) return 12;
        if (model) {
          model->erase(model->find(rec));
          model->insert(next);
        }
        rec = next;
      }
      if (i % 5 == 0) {
        if (mine.ReadB(KeyB(rec)) != rec) return 13;
        if (mine.Delete()) return 14;
        if (model) model->erase(model->find(rec));
      }
    }
    return 0;
  };
  pid_t pid = fork();
  if (pid == 0) {
    fhtest::BindTestHost();
    ListRig mine(dir_);
    int rc = 9;
    if (mine.Open(0) == 0) {
      if (recordLock) RecordLockMode(mine);
      rc = script(mine, 'C', nullptr);
    }
    mine.Close();
    _exit(rc);
  }
  ASSERT_GT(pid, 0);
  std::multiset<std::string> model;
  ASSERT_EQ(r.Open(0), 0);
  if (recordLock) RecordLockMode(r);
  EXPECT_EQ(script(r, 'P', &model), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The child's share of the model, by the same script.
  {
    for (int i = 0; i < kRounds; i++) {
      std::string key = Num("C", i);
      std::string rec = Record(key, key, Num("T", i % 4));
      if (i % 3 == 0) rec = Record(key, key + "u", Num("U", i % 4));
      if (i % 5 != 0) model.insert(rec);
    }
  }
  EXPECT_TRUE(Consistent(model));
}

INSTANTIATE_TEST_SUITE_P(Locks, FileListTwoProcesses, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "RecordLock" : "ShareLock"; });

// In record-lock mode a read locks its record; one read through two
// members locks it twice.  DELETE releases every lock of the list on the
// record's slot, so another process can write a new record there.
TEST_F(FileListTest, DeleteReleasesEveryLockOfTheListOnTheRecord) {
  ListRig &r = *rig_;
  ASSERT_EQ(r.Prep(0), 0);
  RecordLockMode(r);
  ASSERT_EQ(r.Write(Record("L1", "M1", "T1")), 0);
  ASSERT_EQ(r.ReadA("L1"), Record("L1", "M1", "T1"));
  ASSERT_EQ(r.ReadB("M1"), Record("L1", "M1", "T1"));
  ASSERT_EQ(r.Delete(), 0);
  fhtest::ChildProcess probe;
  const int fd = r.a.fcb.fd;
  const int64_t base = r.a.fcb.recordLockBase;
  ASSERT_TRUE(probe.Start([&](const std::string &) {
    return std::to_string(fhtest::ProbeLock(fd, F_WRLCK, base | 0, 1));
  }));
  EXPECT_EQ(probe.Ask("probe"), std::to_string(F_UNLCK));
  probe.Stop();
  OtherProcess other(dir_);
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(other.Ask("w " + Record("L2", "M2", "T2")), "ok");
}

// ---- A random sequence against a model -----------------------------------------------------

// Random WRITEs, UPDATEs and DELETEs through the list, each after a read
// through a random member (by key, in key order, by AAM fragment), mixed
// with reads that check what they deliver; in the shared run another
// process changes the files through its own list between the verbs.
// Every so often, and at the end, every index must name exactly the live
// records.
class FileListModel : public FileListTest {
protected:
  void Run(bool shared, unsigned seed) {
    ListRig &r = *rig_;
    ASSERT_EQ(r.Prep(shared ? 0 : FH_OPEN_EXCLUSIVE), 0);
    std::unique_ptr<OtherProcess> other;
    if (shared) {
      other = std::make_unique<OtherProcess>(dir_);
      ASSERT_TRUE(other->Start());
    }
    std::mt19937 rng(seed);
    std::map<std::string, std::string> live; // head key -> record
    int serial = 0;
    auto fresh = [&](const std::string &prefix) {
      std::string key = prefix + std::to_string(serial++);
      return Record(key, Num("b", serial), Num("t", rng() % 7),
                    Num("x", rng() % 1000));
    };
    auto pick = [&]() {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      return it->second;
    };
    auto toModel = [&]() {
      std::multiset<std::string> m;
      for (auto &[k, rec] : live) m.insert(rec);
      return m;
    };
    std::string history;
    // Reads the record through a random member; false when it did not
    // deliver the record.
    auto readSomehow = [&](const std::string &rec) {
      switch (rng() % 4) {
      case 0:
        history += " readA";
        return r.ReadA(KeyA(rec)) == rec;
      case 1:
        history += " readB";
        return r.ReadB(KeyB(rec)) == rec;
      case 2:
        history += " readC";
        return r.ReadC(1, KeyA(rec)) == rec;
      default: {
        // READKS through the head from the key before it.
        history += " readKS";
        auto it = live.find(KeyA(rec));
        if (it == live.begin()) return r.ReadA(KeyA(rec)) == rec;
        std::string before = std::prev(it)->first;
        if (r.ReadA(before) != std::prev(it)->second) return false;
        ListRig::BeforeRead();
        return ListRig::Outcome(FhReadKS(&r.a.fcb, nullptr, 0)) == rec;
      }
      }
    };
    const int steps = 1500;
    for (int step = 0; step < steps; step++) {
      unsigned roll = rng() % 100;
      if (live.size() < 20 || roll < 35) {
        std::string rec = fresh("k");
        history += " W";
        ASSERT_EQ(r.Write(rec), 0) << history;
        live[KeyA(rec)] = rec;
      } else if (roll < 60) {
        std::string rec = pick();
        ASSERT_TRUE(readSomehow(rec)) << history;
        std::string next = rec;
        // New values for the second ISAM key and the AAM tag, sometimes
        // the head's key too.
        if (rng() % 3 == 0) Put(next, 0, 10, Num("m", serial++));
        Put(next, 10, 6, Num("u", serial++));
        Put(next, 16, 6, Num("t", rng() % 7));
        history += " U";
        ASSERT_EQ(r.Update(next), 0) << history;
        live.erase(KeyA(rec));
        live[KeyA(next)] = next;
      } else if (roll < 80) {
        std::string rec = pick();
        ASSERT_TRUE(readSomehow(rec)) << history;
        history += " D";
        ASSERT_EQ(r.Delete(), 0) << history;
        EXPECT_EQ(Host().u.overFlag, 0);
        live.erase(KeyA(rec));
      } else if (roll < 90) {
        std::string rec = pick();
        ASSERT_TRUE(readSomehow(rec)) << history;
      } else if (other) {
        // The other process writes one and deletes one.
        std::string rec = fresh("o");
        history += " otherW";
        ASSERT_EQ(other->Ask("w " + rec), "ok") << history;
        live[KeyA(rec)] = rec;
        std::string gone = pick();
        history += " otherD";
        ASSERT_EQ(other->Ask("d " + KeyA(gone)), "ok") << history;
        live.erase(KeyA(gone));
      }
      if (history.size() > 400) history.erase(0, history.size() - 400);
      if (step % 500 == 499) {
        if (!shared) {
          r.Close();
          ASSERT_EQ(r.Open(FH_OPEN_EXCLUSIVE), 0);
        }
        ASSERT_TRUE(Consistent(toModel())) << "after step " << step;
      }
    }
    if (!shared) {
      r.Close();
      ASSERT_EQ(r.Open(0), 0);
    }
    EXPECT_TRUE(Consistent(toModel()));
  }
};

TEST_F(FileListModel, ExclusiveOpens) { Run(false, 7); }
TEST_F(FileListModel, SharedOpensWithAnotherProcess) { Run(true, 11); }

} // namespace
