// zorindex_test.cpp - the zorindex program from the outside: exit codes,
// banner and usage, the stored command, "$" names taken literally, a
// compaction, and what it links.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/isam_checker.h"
#include "support/test_host.h"

namespace {

using fhtest::ReadFile;
using fhtest::WriteFile;

std::string ProgramPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../programs/zorindex";
}

// A running program: stdin and stdout are pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string got;

  bool Start(const std::vector<std::string> &args, const std::string &cwd) {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      close(i[1]);
      close(o[0]);
      if (chdir(cwd.c_str()) != 0) _exit(99);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return pid > 0;
  }
  // Reads until the output holds text (or ends).
  bool WaitFor(const std::string &text) {
    while (got.find(text) == std::string::npos) {
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Send(const std::string &text) {
    if (!text.empty()) {
      EXPECT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
    }
  }
  // Closes stdin, reads the rest, and gives the exit status (-1 for a signal).
  int Finish() {
    if (in >= 0) close(in);
    in = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class Zorindex : public ::testing::Test {
protected:
  void SetUp() override {
    prog = ProgramPath();
    ASSERT_EQ(access(prog.c_str(), X_OK), 0) << prog;
    dir = fhtest::MakeTempDir();
  }
  void TearDown() override { fhtest::RemoveTree(dir); }
  std::string Path(const std::string &n) const { return dir + "/" + n; }
  int Run(std::vector<std::string> args, std::string *output = nullptr) {
    args.insert(args.begin(), prog);
    Child c;
    if (!c.Start(args, dir)) return -2;
    int rc = c.Finish();
    if (output) *output = c.got;
    return rc;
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
