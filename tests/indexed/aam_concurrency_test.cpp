// aam_concurrency_test.cpp - several processes writing one shared AAM file
// of fixed records at once, under the per-operation share lock and in
// record-lock mode: no two take the same free slot, and afterwards every
// record is in the data file once and found by each of its keys.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "support/aam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;

constexpr uint16_t kLen = 16;
constexpr int kPerWriter = 300;

// Writer w's record n: key 1 the writer, key 2 writer and serial, key 3
// the writer's digit and the serial.
std::string Text(int w, int n) {
  char s[32];
  snprintf(s, sizeof s, "W%02dQQQ%02d%04d%1d%03d", w, w, n, w % 10, n % 1000);
  return std::string(s, kLen);
}

class AamConcurrency : public fhtest::AamFilesTest {
protected:
  void Run(int writers, bool recordLock);
};

void AamConcurrency::Run(int writers, bool recordLock) {
  AamShape shape;
  shape.recordLength = kLen;
  shape.keys = {{0, 3}, {6, 6}, {12, 4}};
  {
    AamFile &f = File();
    ASSERT_EQ(fhtest::PrepAam(f, shape, data_, index_, FH_OPEN_EXCLUSIVE), 0);
    CloseFiles();
  }
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  fflush(stdout);
  fflush(stderr);
  for (int w = 0; w < writers; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);
      fhtest::BindTestHost();
      AamFile f;
      if (FhOpenA(&f.fcb, index_.c_str(), 0, 0)) _exit(2);
      if (recordLock) f.fcb.lockFlags |= kLockRecordMode;
      for (int n = 0; n < kPerWriter; n++)
        if (fhtest::WriteAam(f, Text(w, n))) _exit(3);
      FhCloseA(&f.fcb, 0);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]); // opens the gate
  const int64_t deadline = fhtest::NowMs() + 60000;
  for (pid_t pid : kids) {
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (fhtest::NowMs() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "writer " << pid << " hung";
        break;
      }
      usleep(2000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  if (HasFailure()) return;

  // Every record once in the data file, each in a slot of its own.
  const std::string data = fhtest::ReadFile(data_);
  ASSERT_EQ(data.size() % (kLen + 1), 0u);
  std::map<std::string, int64_t> at;
  for (size_t p = 0; p < data.size(); p += kLen + 1) {
    std::string t = data.substr(p, kLen);
    EXPECT_EQ(data[p + kLen], '\n') << p;
    EXPECT_TRUE(at.emplace(t, int64_t(p)).second) << "twice: " << t;
  }
  EXPECT_EQ(at.size(), size_t(writers * kPerWriter));
  AamFile &f = File();
  ASSERT_EQ(FhOpenA(&f.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
  uint16_t fw = 2;
  for (int w = 0; w < writers; w++)
    for (int n = 0; n < kPerWriter; n++) {
      const std::string t = Text(w, n);
      ASSERT_TRUE(at.count(t)) << t;
      // Key 2 names the record alone; key 1 with key 3 too.
      for (const std::string &search :
           {"02X" + t.substr(6, 6), "01X" + t.substr(0, 3) + "\r03X" + t.substr(12, 4)}) {
        Host().u.overFlag = 0;
        ASSERT_EQ(FhReadA(&f.fcb, &fw, 0, 0, search.c_str()), 0) << search;
        ASSERT_FALSE(Host().u.overFlag) << search;
        EXPECT_EQ(f.fcb.targetPos, at[t]) << search;
        EXPECT_EQ(Host().readRecord, t);
        Host().u.overFlag = 0;
        ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
        EXPECT_TRUE(Host().u.overFlag) << "one record only: " << search;
      }
    }
}

TEST_F(AamConcurrency, TwoWritersShareLock) { Run(2, false); }
TEST_F(AamConcurrency, TwoWritersRecordLock) { Run(2, true); }
TEST_F(AamConcurrency, FourWritersShareLock) { Run(4, false); }
TEST_F(AamConcurrency, FourWritersRecordLock) { Run(4, true); }

} // namespace
