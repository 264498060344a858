// zoraamdx_test.cpp - the zoraamdx program from the outside: exit codes,
// banner and usage, key specifications continued on standard input, the
// file-size limit, the privilege drop, SIGINT, and what it links.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexed/aam_format.h"
#include "support/program_child.h"
#include "support/test_host.h"

namespace {

using fhtest::ReadFile;
using fhtest::WriteFile;

using Child = fhtest::ProgramChild;

// Fixture for driving the built program as a child process in a temporary directory of its own.
// Tests write data files there, start the program either through Run, which returns its exit code
// and output, or through a Child when they must act while it waits at a prompt, and then read the
// index back from disk. Names in the arguments are relative to that directory, while the checks
// open the same files through Path.
class Zoraamdx : public ::testing::Test {
protected:
  void SetUp() override {
    prog = fhtest::ProgramPath("zoraamdx");
    // A fatal failure here makes gtest skip the test body, so no test runs against a program that
    // was not built.
    ASSERT_EQ(access(prog.c_str(), X_OK), 0) << prog;
    dir = fhtest::MakeTempDir();
  }
  void TearDown() override { fhtest::RemoveTree(dir); }
  std::string Path(const std::string &n) const { return dir + "/" + n; }
  int Run(std::vector<std::string> args, const std::string &input = "",
          std::string *output = nullptr) {
    return fhtest::RunProgram(prog, std::move(args), dir, input, output);
  }
  AamHeader Header(const std::string &n) {
    AamHeader h;
    // Zeroed first because the copy below takes no more than the file holds: with a short file the
    // remaining fields read as 0 instead of stack garbage.
    memset(&h, 0, sizeof h);
    std::string b = ReadFile(Path(n));
    memcpy(&h, b.data(), std::min(b.size(), sizeof h));
    return h;
  }
  std::string prog, dir;
};

// Ends just before the version number, which the test appends.
const char kBanner[] = "\nQUENLAR UNIX FILE AAMDEX COMMAND   ";

// The expected help text with the program name p filled in. It is compared byte for byte, so the
// padding blanks at the line ends count.
std::string Usage(const std::string &p) {
  return "\n" + p + " [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\n" + p +
         " {aam} -{i|r}\n"
         "  data - Data file spec                   aam  - Aam file spec\n"
         "  Lnnn - Record size for NULL file/Max record size for variable length records\n"
         "         (32765 Max)\n"
         "opts:\n"
         "  d=n = Don't care character is 'n'       i = get command line, this AAM file \n"
         "  n = no record count display             o[={n}] = Set AAM OS type           \n"
         "  p{nnn}{=|#}{'lll'} = Primary record     q = Quit if unable to OPEN data file\n"
         "  r = re-amdex per this AAM file          s = Allow space compressed records  \n"
         "  u = Convert lower case to upper case    v = Allow variable length records   \n"
         "  w = Write all records at End Of File    z = Discard Path in AAM header      \n"
         "keyspecs: 1-10,x21-30,15-20,...etc   (95 keyspecs Max)\n"
         "  x = preceeding any key spec excludes from Aam file\n"
         "continuation: ':' character at end of line\n"
         "Examples:\n"
         "  " + p + " TEST -1-10\n"
         "  " + p + " TEST,TEST,L100 -uv1-10,20,30-40\n"
         "  " + p + " TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n";
}

TEST_F(Zoraamdx, ExitCodesBannerAndUsage) {
  std::string out;
  EXPECT_EQ(Run({}, "", &out), 1);
  // Whole output, not a search: the command echo shows the path the program was started by, while
  // the usage shows its bare name.
  EXPECT_EQ(out, prog + " \n" + kBanner + "1.0.0" + Usage("zoraamdx"));
  EXPECT_EQ(Run({"-?", "d.txt"}, "", &out), 1);
  EXPECT_NE(out.find(Usage("zoraamdx")), std::string::npos);
  WriteFile(Path("d.txt"), "SMITH JOHN\nJONES MARY\n");
  EXPECT_EQ(Run({"d.txt,d.aam", "-1-5,7-10"}, "", &out), 0) << out;
  EXPECT_NE(out.find("2 records, 0 deleted entries\n"), std::string::npos);
  EXPECT_EQ(Run({"d.aam", "-i"}, "", &out), 0) << out;
  // The command is rebuilt from the index header. L10 is the record length, as both "SMITH JOHN"
  // and "JONES MARY" have 10 characters.
  EXPECT_NE(out.find("\nzoraamdx d.txt d.aam L10 -1-5,7-10\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"missing,d.aam", "-q,1-10"}, "", &out), 1);
  // The name was given without an extension, and the message shows .TXT added to it.
  EXPECT_NE(out.find("Can't open source file missing.TXT\n"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(Path("d.aam")).size() > 768) << "the index stays";
  // A log named by -l takes the messages.
  EXPECT_EQ(Run({"-l", "run.log", "d.txt,e.aam", "-1-5"}, "", &out), 0);
  EXPECT_NE(ReadFile(Path("run.log")).find("Aamdexing d.txt into e.aam\n"), std::string::npos);
}

TEST_F(Zoraamdx, KeysContinueOnStandardInput) {
  WriteFile(Path("d.txt"), std::string(40, 'A') + "\n");
  std::string out;
  // The colon ending the argument makes the program ask for more key specifications, which come
  // from standard input here.
  ASSERT_EQ(Run({"d.txt,d.aam", "-1-10:"}, "20-30\n", &out), 0) << out;
  EXPECT_NE(out.find(":20-30\n"), std::string::npos) << "the prompt, then the echo: " << out;
  AamHeader h = Header("d.aam");
  EXPECT_EQ(h.keyLength[0], 10);
  // Key starts are stored counting from 0 and lengths include both ends: 20-30 gives start 19 and
  // length 30 - 20 + 1 = 11.
  EXPECT_EQ(h.keyStart[1], 19);
  EXPECT_EQ(h.keyLength[1], 11);
  EXPECT_EQ(h.keyLength[2], 0);
  // A second continuation, then the end of input at the prompt.
  ASSERT_EQ(Run({"d.txt,e.aam", "-1:"}, "2,u:\n", &out), 0) << out;
  h = Header("e.aam");
  // Column 2 came from the continuation line. That line ends in a colon too, so the program
  // prompts again, meets the end of input and builds with what it has.
  EXPECT_EQ(h.keyLength[1], 1);
  EXPECT_EQ(h.keyLength[2], 0);
  // An option given on a continuation line counts like one on the command line.
  EXPECT_EQ(h.flags & kAamHUpperKeys, kAamHUpperKeys);
  // A line past 2047 characters keeps its first 2047.
  std::string line = std::string(2042, ',') + "21-25" + "???" + std::string(500, 'k');
  // 2042 commas and the 5 characters of "21-25" make exactly 2047, so the cut falls right after
  // the key. The commas add no empty keys, and the question marks, which could ask for the usage
  // text, are dropped.
  ASSERT_EQ(Run({"d.txt,f.aam", "-1-10:"}, line + "\n", &out), 0) << out.substr(0, 400);
  h = Header("f.aam");
  EXPECT_EQ(h.keyStart[1], 20);
  EXPECT_EQ(h.keyLength[1], 5);
  EXPECT_EQ(h.keyLength[2], 0);
  EXPECT_NE(out.find(line.substr(0, 2047) + "\n"), std::string::npos) << "the whole kept line shows";
}

// The limit is read while the program waits at its prompt.
TEST_F(Zoraamdx, FileSizeLimitRaisedAndKept) {
  WriteFile(Path("d.txt"), "ABC\n");
  // Limits are soft:hard. A low soft limit with room above it is raised to 2147483136, one already
  // higher is left alone, and a hard limit of 100000 leaves nothing to raise to.
  struct Case {
    const char *limit;
    const char *want;
  } cases[] = {{"--fsize=100000:unlimited", "2147483136"},
               {"--fsize=3000000000:unlimited", "3000000000"},
               {"--fsize=100000:100000", "100000"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    Child ch;
    // prlimit sets the limit and then executes the program in the same process, so ch.pid is the
    // program itself when its /proc entry is read.
    ASSERT_TRUE(ch.Start({"/usr/bin/prlimit", c.limit, prog, "d.txt,d.aam", "-1:"}, dir));
    ASSERT_TRUE(ch.WaitFor("-1: \n"));
    ASSERT_TRUE(ch.WaitFor(":"));
    std::string limits = ReadFile("/proc/" + std::to_string(ch.pid) + "/limits");
    size_t at = limits.find("Max file size");
    ASSERT_NE(at, std::string::npos);
    std::string row = limits.substr(at, limits.find('\n', at) - at);
    // The blanks around the number keep it from matching part of a longer one.
    EXPECT_NE(row.find(std::string(" ") + c.want + " "), std::string::npos) << row;
    EXPECT_EQ(ch.Finish(), 0) << ch.got;
  }
  // A limit the index would break without the raise.
  std::string data;
  // Counting from 100000 keeps the number at six digits, so each record is 10 characters and
  // differs from the others within key 1-10.
  for (int i = 0; i < 5000; i++) data += "NAME" + std::to_string(100000 + i) + "\n";
  WriteFile(Path("big.txt"), data);
  std::string out;
  Child ch;
  ASSERT_TRUE(ch.Start({"/usr/bin/prlimit", "--fsize=100000:unlimited", prog, "big.txt,big.aam", "-1-10"},
                       dir));
  EXPECT_EQ(ch.Finish(), 0) << ch.got;
  // 768 + 3 * 65536 = 197376 bytes, well past the soft limit of 100000 the program was started
  // with.
  EXPECT_EQ(ReadFile(Path("big.aam")).size(), 768u + 3 * 65536u);
}

TEST_F(Zoraamdx, InterruptEndsTheRunAndLeavesTheOldIndex) {
  WriteFile(Path("d.txt"), "SMITH JOHN\nJONES MARY\n");
  ASSERT_EQ(Run({"d.txt,d.aam", "-1-5"}), 0);
  std::string before = ReadFile(Path("d.aam"));
  Child ch;
  // Key 7-10 differs from the 1-5 of the existing index, so a replaced index would not compare
  // equal to the saved bytes.
  ASSERT_TRUE(ch.Start({prog, "d.txt,d.aam", "-7-10:"}, dir));
  ASSERT_TRUE(ch.WaitFor("-7-10: \n"));
  ASSERT_TRUE(ch.WaitFor(":"));
  // Sent once the prompt has appeared, so the signal arrives while the program waits for input.
  kill(ch.pid, SIGINT);
  EXPECT_EQ(ch.Finish(), 1);
  EXPECT_NE(ch.got.find("Processing aborted via user interrupt.\n"), std::string::npos) << ch.got;
  EXPECT_EQ(ReadFile(Path("d.aam")), before);
  // The pipeline's status is grep's, and 0 would mean that a name with a tilde is still in the
  // directory.
  EXPECT_EQ(system(("ls " + dir + " | grep -q '~'").c_str()) == 0, false) << "no temporary left";
}

// A setuid copy run by root: the log is opened as the real user.
TEST_F(Zoraamdx, PrivilegesDropBeforeTheLogOpens) {
  // Giving the copy to another user takes root, and root is then also the real user that the
  // checks below expect.
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a setuid copy";
  struct statvfs fs;
  // On a nosuid mount the kernel ignores the set-id bits, so the copy would run as plain root and
  // the test would prove nothing.
  if (statvfs(dir.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) GTEST_SKIP() << "nosuid";
  std::string copy = Path("zoraamdx");
  WriteFile(copy, ReadFile(prog));
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  // Must follow the chown, which can clear the set-id bits. With 06755 the copy starts with
  // effective user and group 65534 but real user root.
  ASSERT_EQ(chmod(copy.c_str(), 06755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0); // only the real user may write here
  WriteFile(Path("d.txt"), "ABC\n");
  Child ch;
  ASSERT_TRUE(ch.Start({copy, "-l", "run.log", "d.txt,d.aam", "-1-3"}, dir));
  EXPECT_EQ(ch.Finish(), 0) << ch.got;
  struct stat st;
  ASSERT_EQ(stat(Path("run.log").c_str(), &st), 0);
  // Owner 0 shows that the file was created after the effective user went back to the real one; as
  // user 65534 the program could not have created it in this directory.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(stat(Path("d.aam").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Zoraamdx, LinksNoLibfhlib) {
  std::string out;
  FILE *p = popen(("readelf -d " + prog).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0);
  // Shows that readelf really listed dependencies; without it, empty output would pass the next
  // check.
  EXPECT_NE(out.find("NEEDED"), std::string::npos);
  EXPECT_EQ(out.find("libfhlib"), std::string::npos) << out;
}

} // namespace
