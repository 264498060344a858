// isam_cache_test.cpp - the sectors this process keeps of an index are
// never served once the index changed behind them: the next verb of a
// reader sees every write, delete, split and compaction made by another
// process, and by another FCB of this process, since its last verb.  The
// oracle is a model of the records in memory, kept in step with what the
// changer (a forked child, or the second FCB) did.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "core/sys.h"
#include "fhlib.h"
#include "indexed/isam_io.h"
#include "indexed/isam_update.h"
#include "support/child_process.h"
#include "support/isam_files.h"
#include "support/test_host.h"

namespace {

constexpr uint16_t kRec = 40;
constexpr int kKeyLen = 24; // long keys: few to a sector, a tree of several levels

std::string KeyOf(const std::string &stem, int n) {
  char b[40];
  snprintf(b, sizeof b, "%s-%05d", stem.c_str(), n);
  std::string k = b;
  k.resize(kKeyLen, '.');
  return k;
}
std::string RecordOf(const std::string &key, int version) {
  char b[16];
  snprintf(b, sizeof b, " v%d", version);
  return key + b;
}

using Model = std::map<std::string, std::string>;

// A changer on the same index: WRITE, DELETE, a run of WRITEs under one
// stem (they split the sectors there), and a compaction under the
// exclusive index-update lock.  Each answers "0" or what failed.
std::string Change(FCB &fcb, const std::string &line) {
  std::istringstream in(line);
  std::string op, stem;
  int from = 0, count = 0, version = 0;
  in >> op >> stem >> from >> count >> version;
  if (op == "write" || op == "delete") {
    for (int i = from; i < from + count; i++) {
      std::string key = KeyOf(stem, i);
      int rc = op == "write" ? fhtest::WriteIsam(fcb, RecordOf(key, version) + "\n")
                             : FhDeleteI(&fcb, key.data(), kKeyLen, 0);
      if (rc != 0) return op + " " + key + " " + std::to_string(rc);
    }
    return "0";
  }
  if (op == "compact") {
    IsiFD *fd = static_cast<IsiFD *>(fcb.kindBlock);
    if (LockIsi(&fcb, 1) != 0) return "lock";
    int rc = IsamCompact(fd);
    UnLockIsi(&fcb);
    return std::to_string(rc);
  }
  return "unknown " + op;
}

void Apply(Model &model, const std::string &line) {
  std::istringstream in(line);
  std::string op, stem;
  int from = 0, count = 0, version = 0;
  in >> op >> stem >> from >> count >> version;
  for (int i = from; i < from + count; i++) {
    std::string key = KeyOf(stem, i);
    if (op == "write")
      model[key] = RecordOf(key, version);
    else if (op == "delete")
      model.erase(key);
  }
}

class IsamCacheTest : public fhtest::IsamFilesTest {
protected:
  void SetUp() override {
    IsamFilesTest::SetUp();
    FCB &prep = File().fcb;
    ASSERT_EQ(fhtest::PrepIsam(prep, fhtest::FixedRecords(kRec), data_, index_, "1-24",
                               FH_OPEN_EXCLUSIVE),
              0);
    // Three stems interleaved: the changes land among keys the reader has
    // read, in sectors it holds.
    for (const char *stem : {"B", "D", "F"}) {
      std::string line = std::string("write ") + stem + " 0 120 0";
      ASSERT_EQ(Change(prep, line), "0");
      Apply(model_, line);
    }
    ASSERT_EQ(FhCloseI(&prep, 0), 0);
  }

  FCB &Open(uint32_t mode) {
    fhtest::IsamFile &f = File();
    EXPECT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(kRec), index_, mode), 0);
    return f.fcb;
  }

  // Every record by key, one READKS walk over all of them, and OVER for
  // the keys the model no longer has.
  void ReaderSees(FCB &fcb, const char *when) {
    SCOPED_TRACE(when);
    for (const auto &e : model_) {
      ASSERT_EQ(fhtest::ReadOutcome(FhReadI(&fcb, nullptr, 0, 0, e.first.data(), kKeyLen)),
                e.second);
    }
    for (const auto &k : gone_) {
      if (model_.count(k)) continue;
      ASSERT_EQ(fhtest::ReadOutcome(FhReadI(&fcb, nullptr, 0, 0, k.data(), kKeyLen)), "OVER") << k;
    }
    ASSERT_EQ(fhtest::ReadOutcome(FhReadI(&fcb, nullptr, 0, 0, " ", 1)), "OVER");
    for (const auto &e : model_) ASSERT_EQ(fhtest::ReadOutcome(FhReadKS(&fcb, nullptr, 0)), e.second);
    ASSERT_EQ(fhtest::ReadOutcome(FhReadKS(&fcb, nullptr, 0)), "OVER");
  }

  // The changes, in an order that reaches every kind: a key written into a
  // sector the reader holds, a key deleted there, a run of writes that
  // splits sectors, a run of deletes that empties and frees some, records
  // written again under keys deleted before, and a compaction.
  static constexpr const char *kSteps[] = {
      "write D 500 1 1",  "delete B 7 1 0",    "write D 1000 60 2", "delete F 10 80 0",
      "write F 10 5 3",   "compact",           "write B 7 1 4",     "delete D 1000 30 0",
      "compact",          "write A 0 40 5",
  };

  void Run(FCB &reader, const std::function<std::string(const std::string &)> &change) {
    ReaderSees(reader, "at the start");
    uint32_t held = IsiCacheHeld(static_cast<IsiFD *>(reader.kindBlock)->cacheFile);
    EXPECT_GT(held, 0u) << "the reader holds sectors of the index";
    for (const char *step : kSteps) {
      ASSERT_EQ(change(step), "0") << step;
      Model before = model_;
      Apply(model_, step);
      for (const auto &e : before)
        if (!model_.count(e.first)) gone_.push_back(e.first);
      ReaderSees(reader, step);
    }
  }

  Model model_;
  std::vector<std::string> gone_;
};

TEST_F(IsamCacheTest, AnotherProcesssChangesAreSeenByTheNextVerb) {
  FCB &reader = Open(0);
  const std::string index = index_;
  auto peer = std::make_shared<std::unique_ptr<fhtest::IsamFile>>();
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start([peer, index](const std::string &line) -> std::string {
    if (!*peer) {
      *peer = std::make_unique<fhtest::IsamFile>();
      FhErrorCode rc = fhtest::OpenIsam((*peer)->fcb, fhtest::FixedRecords(kRec), index, 0);
      if (rc) return "open " + std::to_string(rc);
    }
    return Change((*peer)->fcb, line);
  }));
  Run(reader, [&](const std::string &step) { return child.Ask(step); });
  child.Stop();
}

// Another FCB of this process on the same index shares the cache: what it
// writes is what the reader is served next, and the reader still sees its
// control sectors move.
TEST_F(IsamCacheTest, AnotherFcbOfThisProcessIsSeenByTheNextVerb) {
  FCB &reader = Open(0);
  FCB &changer = Open(0);
  EXPECT_EQ(static_cast<IsiFD *>(reader.kindBlock)->cacheFile,
            static_cast<IsiFD *>(changer.kindBlock)->cacheFile);
  Run(reader, [&](const std::string &step) { return Change(changer, step); });
}

// The reader alone on the index, opened exclusive: its own changes keep the
// cache current (no sector of the tree is read again for a READ after a
// WRITE), and what it reads is what it wrote.
TEST_F(IsamCacheTest, AnExclusiveOpenKeepsItsSectorsAcrossItsOwnChanges) {
  FCB &f = Open(FH_OPEN_EXCLUSIVE);
  IsiFD *fd = static_cast<IsiFD *>(f.kindBlock);
  ReaderSees(f, "at the start");
  for (const char *step : {"write D 2000 40 7", "delete B 0 50 0", "write B 0 10 8"}) {
    ASSERT_EQ(Change(f, step), "0");
    Apply(model_, step);
  }
  const int dataFd = f.fd;
  SysResetCounts();
  const std::string key = KeyOf("D", 2010);
  ASSERT_EQ(fhtest::ReadOutcome(FhReadI(&f, nullptr, 0, 0, key.data(), kKeyLen)), model_[key]);
  EXPECT_EQ(SysCountsNow()[kSysRead], 1u) << "only the record is read, from the data file "
                                          << dataFd << ", index " << fd->fd;
  ReaderSees(f, "after its own changes");
}

} // namespace
