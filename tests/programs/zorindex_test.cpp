// zorindex_test.cpp - the zorindex program from the outside: exit codes,
// banner and usage, the stored command, "$" names taken literally, a
// compaction, SIGINT in the middle of a build and of a compaction, and
// what it links.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/isam_checker.h"
#include "support/lock_child.h"
#include "support/program_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::ReadFile;
using fhtest::WriteFile;

using Child = fhtest::ProgramChild;

class Zorindex : public ::testing::Test {
protected:
  void SetUp() override {
    prog = fhtest::ProgramPath("zorindex");
    ASSERT_EQ(access(prog.c_str(), X_OK), 0) << prog;
    dir = fhtest::MakeTempDir();
  }
  void TearDown() override { fhtest::RemoveTree(dir); }
  std::string Path(const std::string &n) const { return dir + "/" + n; }
  // The names in a directory of the test, sorted.
  std::vector<std::string> Names(const std::string &sub = "") const {
    std::vector<std::string> names;
    DIR *d = opendir((dir + "/" + sub).c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  int Run(std::vector<std::string> args, std::string *output = nullptr) {
    return fhtest::RunProgram(prog, std::move(args), dir, "", output);
  }
  std::string prog, dir;
};

const char kBanner[] = "\nQUENLAR INDEX COMMAND   1.0.0";

std::string Usage(const std::string &p) {
  return std::string() +
      "\n" + p + " [-l{log}] {data}[,{isi}[,{Lnnn}[,{tmppath}]]] -[{opts}]{keyspecs}"
      "\n" + p + " isi -[i|r]"
      "\n  data - Data file spec              "
      "    isi  - Index file spec"
      "\n  Lnnn - Record size for NULL file/Max record size for variable length records"
      "\n         (65533 Max)"
      "\n  tmppath - Location of temporary work files"
      "\nopts:\n"
      "  b = Treat space comp as binary char  "
      "  c[={n}] = Compact ISI file\n"
      "  d = Allow duplicate keys             "
      "  e = Error file of duplicate keys\n"
      "  f={nn} = Binary data & no EOR        "
      "  g={nn} = Binary data with EOR\n"
      "  i = Display file index info          "
      "  m{nn} = Max sector fill percent\n"
      "  n = Don't allow duplicate keys       "
      "  n0= Duplicate keys ignored for NODUP\n"
      "  n$= Quietly ignore duplicate keys    "
      "  o[={n}] = Set ISI OS type\n"
      "  p{nnn}{=|#}{c} = Primary record      "
      "  q = Quit if unable to OPEN data file\n"
      "  r = Reindex file using index info    "
      "  s = Allow space compression\n"
      "  u = Convert lower case to upper case "
      "  v = Allow variable length records\n"
      "  w = Write all records at End Of File "
      "  x = Disable record count\n"
      "  y = Don't put Drive in ISI header    "
      "  z = Discard Path in ISI header\n"
      "  keyspecs: 1-10,21-30,15-20,...etc;  Up to 150 bytes can be used"
      "\nExamples: " + p + " test,test,l100 -un,p11=A,1-10,20,30-40\n"
      "          " + p + " test.dat,test.is2 -11-20,1-5,7-8,21-30\n"
      "";
}

TEST_F(Zorindex, ExitCodesBannerAndUsage) {
  std::string out;
  EXPECT_EQ(Run({}, &out), 1);
  EXPECT_EQ(out, prog + " \n" + kBanner + Usage("zorindex"));
  EXPECT_EQ(Run({"-?", "d.txt"}, &out), 1);
  EXPECT_NE(out.find(kBanner + Usage("zorindex")), std::string::npos) << out;
  WriteFile(Path("d.txt"), "SMITH\nJONES\nADAMS\n");
  EXPECT_EQ(Run({"d.txt,d.isi", "-1-5,?"}, &out), 1);
  EXPECT_NE(out.find(Usage("zorindex")), std::string::npos) << out;
  EXPECT_EQ(Run({"d.txt,d.isi", "-1-5"}, &out), 0) << out;
  EXPECT_NE(out.find("3 records, 0 deleted entries\n"), std::string::npos) << out;
  fhtest::IsamCheck k = fhtest::CheckIsamFile(Path("d.isi"));
  EXPECT_TRUE(k.ok) << k.why;
  EXPECT_EQ(k.Keys().size(), 3u);
  EXPECT_EQ(Run({"d.isi", "-i"}, &out), 0) << out;
  EXPECT_NE(out.find("\nzorindex d.txt,d.isi,-1-5\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"d.isi", "-c"}, &out), 0) << out;
  k = fhtest::CheckIsamFile(Path("d.isi"));
  EXPECT_TRUE(k.ok) << k.why;
  EXPECT_EQ(k.h.SpinCntr, 1u);
  EXPECT_EQ(Run({"missing,m.isi", "-q,1-5"}, &out), 1);
}

// The program writes a line for every duplicate it drops; with nobody
// reading its output it blocks in a write to the full pipe in the middle
// of the build.  SIGINT there ends the run through its failure path.
// Waits (for the state, not for a time: the bound keeps a run that never
// blocks from hanging the suite) until pid blocks writing to its full
// output pipe; what its wait channel last said.
std::string WaitForPipeWrite(pid_t pid) {
  std::string wchan;
  for (int i = 0; i < 2000000 && wchan.find("pipe_write") == std::string::npos; i++) {
    wchan = ReadFile("/proc/" + std::to_string(pid) + "/wchan");
    sched_yield();
  }
  return wchan;
}

TEST_F(Zorindex, SigintMidBuildLeavesNoIndexAndNoWorkFiles) {
  std::string data;
  for (int i = 0; i < 5000; i++) {
    char rec[32];
    snprintf(rec, sizeof rec, "%05dxxxxxxxxxxxxxxx\n", i % 50);
    data += rec;
  }
  WriteFile(Path("d.txt"), data);
  ASSERT_EQ(mkdir(Path("work").c_str(), 0700), 0);
  Child c;
  ASSERT_TRUE(c.Start({prog, "d.txt,d.isi,,work", "-n0,1-5"}, dir));
  std::string wchan = WaitForPipeWrite(c.pid);
  ASSERT_NE(wchan.find("pipe_write"), std::string::npos) << wchan;
  ASSERT_EQ(kill(c.pid, SIGINT), 0);
  EXPECT_EQ(c.Finish(), 1);
  const std::string tail = "Processing aborted via user interrupt.\n";
  ASSERT_GE(c.got.size(), tail.size());
  EXPECT_EQ(c.got.substr(c.got.size() - tail.size()), tail) << c.got.substr(c.got.size() - 300);
  EXPECT_EQ(c.got.find("records, 0 deleted entries"), std::string::npos);
  // The cancel is reported as such, not as a failed write of the work file
  // the failure path removed.
  EXPECT_EQ(c.got.find("failed writing"), std::string::npos) << c.got.substr(c.got.size() - 300);
  EXPECT_NE(access(Path("d.isi").c_str(), F_OK), 0);
  std::vector<std::string> left = Names("work");
  EXPECT_TRUE(left.empty()) << left.front();
}

// True when /proc/locks shows pid waiting for a lock.
bool WaitsForALock(pid_t pid) {
  std::string locks = ReadFile("/proc/locks");
  const std::string mark = "-> POSIX  ADVISORY  ";
  std::string needle(1, ' ');
  needle += std::to_string(pid);
  needle += ' ';
  for (size_t at = locks.find(mark); at != std::string::npos; at = locks.find(mark, at + 1)) {
    size_t end = locks.find('\n', at);
    std::string line = locks.substr(at, end == std::string::npos ? end : end - at);
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Each compaction that takes the index-update lock, blocked behind another
// process that holds it: SIGINT ends the wait and the run.
class ZorindexCompaction : public Zorindex {
protected:
  void SetUp() override {
    Zorindex::SetUp();
    std::string data;
    for (int i = 0; i < 300; i++) {
      char rec[32];
      snprintf(rec, sizeof rec, "%05dxxxxxxxxxxxxxxx\n", (i * 7919) % 100000);
      data += rec;
    }
    WriteFile(Path("d.txt"), data);
    std::string out;
    ASSERT_EQ(Run({"d.txt,d.isi", "-1-5"}, &out), 0) << out;
    copy = ReadFile(Path("d.isi"));
  }
  // Starts the program with the child holding the index-update lock of
  // d.txt and waits until the program waits for it.
  void StartBlocked(const std::vector<std::string> &args, Child *c) {
    ASSERT_TRUE(holder.Start(fhtest::LockChild(Path("d.txt"))));
    ASSERT_EQ(holder.Ask("lock w " + fhtest::Num(fhtest::kIndexLock) + " 2"), "0");
    std::vector<std::string> all = args;
    all.insert(all.begin(), prog);
    ASSERT_TRUE(c->Start(all, dir));
    // Waits for the state, not for a time: the bound keeps a run that
    // never waits from hanging the suite.
    bool waiting = false;
    for (int i = 0; i < 200000 && !(waiting = WaitsForALock(c->pid)); i++) sched_yield();
    ASSERT_TRUE(waiting);
  }
  fhtest::ChildProcess holder;
  std::string copy;
};

TEST_F(ZorindexCompaction, SigintInTheLockWaitEndsTheRunAndLeavesTheIndex) {
  // c=1 takes no index-update lock: its exclusive open keeps every other
  // process out.
  const std::vector<std::vector<std::string>> rows = {{"d.isi", "-c"}, {"d.isi,new.isi", "-c"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0] + " " + row[1]);
    WriteFile(Path("d.isi"), copy);
    Child c;
    ASSERT_NO_FATAL_FAILURE(StartBlocked(row, &c));
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    // The program leaves the wait while the holder still holds the lock.
    bool waiting = true;
    for (int i = 0; i < 200000 && (waiting = WaitsForALock(c.pid)); i++) sched_yield();
    EXPECT_FALSE(waiting);
    // Either way the holder lets go now, so a program still waiting ends.
    EXPECT_EQ(holder.Ask("unlock " + fhtest::Num(fhtest::kIndexLock) + " 2"), "0");
    EXPECT_EQ(c.Finish(), 1);
    const std::string tail =
        "The operation was canceled by the user!\nProcessing aborted via user interrupt.\n";
    ASSERT_GE(c.got.size(), tail.size()) << c.got;
    EXPECT_EQ(c.got.substr(c.got.size() - tail.size()), tail) << c.got;
    EXPECT_EQ(c.got.find(" records, "), std::string::npos) << c.got;
    EXPECT_TRUE(ReadFile(Path("d.isi")) == copy);
    EXPECT_EQ(Names(), (std::vector<std::string>{"d.isi", "d.txt"}));
    holder.Stop();
  }
}

// After the lock is granted the program writes its totals into a pipe that
// the test has filled meanwhile, and blocks there: SIGINT in the middle of
// the rebuild.  A new output is dropped; a run in place without a backup
// has written over the old tree and finishes to leave a whole index.
TEST_F(ZorindexCompaction, SigintAfterTheLockIsGranted) {
  struct Row {
    std::vector<std::string> args;
    int exit;
  };
  const Row rows[] = {{{"d.isi,new.isi", "-c"}, 1}, {{"d.isi", "-c"}, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    WriteFile(Path("d.isi"), copy);
    Child c;
    ASSERT_NO_FATAL_FAILURE(StartBlocked(row.args, &c));
    // A second writer on the program's output pipe fills it.
    int fill = open(("/proc/" + std::to_string(c.pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    std::string block(4096, '#');
    size_t filled = 0;
    for (;;) {
      ssize_t n = write(fill, block.data(), block.size());
      if (n > 0) filled += static_cast<size_t>(n);
      else if (block.size() > 1) block.resize(block.size() / 2);
      else break;
    }
    close(fill);
    ASSERT_EQ(holder.Ask("unlock " + fhtest::Num(fhtest::kIndexLock) + " 2"), "0");
    std::string wchan = WaitForPipeWrite(c.pid);
    ASSERT_NE(wchan.find("pipe_write"), std::string::npos) << wchan;
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    EXPECT_EQ(c.Finish(), row.exit) << c.got.substr(filled);
    std::string said = c.got.substr(filled);
    EXPECT_EQ(said.find("failed writing"), std::string::npos) << said;
    if (row.exit == 1) {
      const std::string tail =
          "The operation was canceled by the user!\nProcessing aborted via user interrupt.\n";
      ASSERT_GE(said.size(), tail.size()) << said;
      EXPECT_EQ(said.substr(said.size() - tail.size()), tail) << said;
      EXPECT_TRUE(ReadFile(Path("d.isi")) == copy);
      EXPECT_EQ(Names(), (std::vector<std::string>{"d.isi", "d.txt"}));
    } else {
      EXPECT_EQ(said.find("aborted"), std::string::npos) << said;
      fhtest::IsamCheck k = fhtest::CheckIsamFile(Path("d.isi"));
      EXPECT_TRUE(k.ok) << k.why;
      EXPECT_EQ(k.Keys().size(), 300u);
      EXPECT_EQ(Names(), (std::vector<std::string>{"d.isi", "d.txt"}));
    }
    holder.Stop();
  }
}

TEST_F(Zorindex, DollarNamesAreTakenLiterally) {
  WriteFile(Path("$d.txt"), "ABC\n");
  std::string out;
  EXPECT_EQ(Run({"$d.txt,$d.isi", "-1-3"}, &out), 0) << out;
  EXPECT_TRUE(fhtest::CheckIsamFile(Path("$d.isi")).ok);
}

TEST_F(Zorindex, LinksNoLibfhlib) {
  std::string out;
  FILE *p = popen(("readelf -d " + prog).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out.find("libfhlib"), std::string::npos) << out;
}

} // namespace
