// text_concurrency_test.cpp - two processes append to one shared text file
// and update their own records in it at the same time.  Appends run under
// FILEPI, as a program that appends to a shared file does; updates run
// without any lock, so they overlap the other process's appends.  Each
// process keeps a model of its records in memory; at the end every record
// appended must be in the file exactly once, where it was written, with its
// last value.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;
using fhtest::kOpenLf;

constexpr uint16_t kRecordLength = 40; // LF: slots of 41 bytes
constexpr int kOpsPerProcess = 2500;

struct Entry {
  int seq;
  int version;
};

std::string Text(int who, int seq, int version) {
  char buf[64];
  snprintf(buf, sizeof buf, "P%d S%06d V%06d", who, seq, version);
  return buf;
}

std::string Padded(const std::string &text) {
  return text + std::string(kRecordLength - text.size(), ' ');
}

// One process's share of the work; the model maps record numbers to what
// this process last wrote there.  "" when all went well, else what failed.
std::string Work(const std::string &path, int who, unsigned seed, std::map<int64_t, Entry> *model) {
  fhtest::TestHost &h = Host();
  FCB f;
  memset(&f, 0, sizeof f);
  f.recordLength = kRecordLength;
  f.fileFlags = kFileFixed;
  FhErrorCode rc = FhOpenD(&f, path.c_str(), kOpenLf, 0);
  if (rc) return "open " + std::to_string(rc);
  std::mt19937 rng(seed);
  std::string failure;
  int nextSeq = 0;
  for (int i = 0; i < kOpsPerProcess && failure.empty(); i++) {
    if (model->empty() || rng() % 3 != 0) {
      h.u.filepiList = &f;
      f.filepiLink = nullptr;
      h.u.filepiCount = 1;
      int g = FhFilepi(1, 0);
      if (g) {
        failure = "filepi " + std::to_string(g);
        break;
      }
      int seq = nextSeq++;
      f.recordNumber = FH_RN_EOF;
      h.writeRecord = Text(who, seq, 0);
      rc = FhWriteD(&f, nullptr);
      int64_t rn = -1;
      if (rc == 0) rc = FhFpositD(&f, 0, 2, &rn, nullptr);
      FhUnFilepi();
      if (rc) {
        failure = "append " + std::to_string(rc);
        break;
      }
      if (model->count(rn)) {
        failure = "record " + std::to_string(rn) + " written twice";
        break;
      }
      (*model)[rn] = {seq, 0};
    } else {
      auto it = model->begin();
      std::advance(it, rng() % model->size());
      f.recordNumber = it->first;
      rc = FhTextRead(&f, nullptr, 0);
      if (rc) {
        failure = "read " + std::to_string(rc);
        break;
      }
      std::string want = Padded(Text(who, it->second.seq, it->second.version));
      if (h.readRecord != want) {
        failure = "record " + std::to_string(it->first) + " reads \"" + h.readRecord +
                  "\", not \"" + want + "\"";
        break;
      }
      h.writeRecord = Text(who, it->second.seq, it->second.version + 1);
      rc = FhUpdateD(&f, nullptr, 1);
      if (rc) {
        failure = "update " + std::to_string(rc);
        break;
      }
      it->second.version++;
    }
  }
  rc = FhCloseD(&f, 0);
  if (failure.empty() && rc) failure = "close " + std::to_string(rc);
  return failure;
}

TEST(TextConcurrency, AppendsAndUpdatesOfTwoProcessesLoseNothing) {
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/shared.txt";
  fhtest::WriteFile(path, "");
  std::string childModel = dir + "/model1.txt";
  unsigned seed = static_cast<unsigned>(time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));

  // The child opens the file itself: a descriptor inherited across the
  // fork would share its file offset with this process.
  fhtest::ChildProcess proc;
  ASSERT_TRUE(proc.Start([&](const std::string &) -> std::string {
    std::map<int64_t, Entry> model;
    std::string failure = Work(path, 1, seed + 1, &model);
    FILE *out = fopen(childModel.c_str(), "w");
    if (!out) return "model file";
    for (const auto &[rn, e] : model) fprintf(out, "%lld %d %d\n", (long long)rn, e.seq, e.version);
    fclose(out);
    return failure.empty() ? "ok" : failure;
  }));
  ASSERT_TRUE(proc.Send("run"));
  std::map<int64_t, Entry> models[2];
  std::string failure = Work(path, 0, seed, &models[0]);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(proc.Receive(60000), "ok");
  proc.Stop();

  FILE *in = fopen(childModel.c_str(), "r");
  ASSERT_NE(in, nullptr);
  long long rn;
  int seq, version;
  while (fscanf(in, "%lld %d %d", &rn, &seq, &version) == 3) models[1][rn] = {seq, version};
  fclose(in);

  // Every slot holds one record of one of the two models, as last written,
  // and each process's appends are numbered 0, 1, 2 ... without a gap.
  std::string data = fhtest::ReadFile(path);
  const size_t slot = kRecordLength + 1;
  ASSERT_EQ(data.size() % slot, 0u);
  size_t count = data.size() / slot;
  EXPECT_EQ(count, models[0].size() + models[1].size());
  std::set<int> seqs[2];
  for (size_t i = 0; i < count; i++) {
    std::string rec = data.substr(i * slot, slot);
    int who = -1, s = -1, v = -1;
    ASSERT_EQ(sscanf(rec.c_str(), "P%d S%d V%d", &who, &s, &v), 3) << "record " << i;
    ASSERT_TRUE(who == 0 || who == 1) << "record " << i;
    EXPECT_EQ(rec, Padded(Text(who, s, v)) + "\n") << "record " << i;
    auto it = models[who].find(static_cast<int64_t>(i));
    ASSERT_NE(it, models[who].end()) << "record " << i << " is not P" << who << "'s";
    EXPECT_EQ(it->second.seq, s) << "record " << i;
    EXPECT_EQ(it->second.version, v) << "record " << i;
    EXPECT_TRUE(seqs[who].insert(s).second) << "P" << who << " S" << s << " twice";
  }
  for (int who = 0; who < 2; who++) {
    EXPECT_EQ(seqs[who].size(), models[who].size());
    if (!seqs[who].empty()) {
      EXPECT_EQ(*seqs[who].rbegin(), static_cast<int>(seqs[who].size()) - 1);
    }
  }
  fhtest::RemoveTree(dir);
}

} // namespace
