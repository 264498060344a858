// run_files_test.cpp - what becomes of a run's outputs: a replaced file is
// only ever replaced by a rename, keeping its permission bits; a failure
// removes only what the run made; the default extensions come from the
// terminal definition file and the host; the host glue can be swapped.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/utilities/utility_fixture.h"
#include "utilities/host_glue.h"
#include "utilities/run_files.h"

namespace {

using RunFilesTest = UtilityTest;

// Follows symbolic links, and 07777 keeps the set-id and sticky bits along with the permission
// bits. A failed stat gives 0, which matches none of the modes expected below, so a missing file
// fails the comparison.
mode_t Mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fills the block by hand instead of going through Run, so the mode of the input has to be set
// both on the file and in inputPerm. 0604 is unlikely to come from a umask: 0666 under 022 would
// give 0644.
TEST_F(RunFilesTest, ADsortFileReplacesTheInputKeepingItsBits) {
  fhtest::WriteFile(Path("in.txt"), "b\na\n");
  chmod(Path("in.txt").c_str(), 0604);
  CmdData &c = Block();
  c.isSort = 1;
  c.outIsIn = 1;
  snprintf(c.inName, sizeof c.inName, "in.txt");
  c.inputPerm = 0604;
  int fd = CmdCreateDsort("", "");
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(c.outName, "dsort.000");
  ASSERT_EQ(write(fd, "a\nb\n", 4), 4);
  close(fd);
  // dsort.000 is taken now: the next run gets dsort.001.
  int other = CmdCreateDsort("", "");
  EXPECT_STREQ(c.outName, "dsort.001");
  close(other);
  unlink(Path("dsort.001").c_str());
  // The second create left dsort.001 in outName. The commit has to find the file that holds the
  // sorted lines, so the name is put back first.
  snprintf(c.outName, sizeof c.outName, "dsort.000");
  c.outputCreated = 1;
  EXPECT_EQ(CmdCommitOutput(), 0);
  EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), "a\nb\n");
  EXPECT_EQ(Mode(Path("in.txt")), 0604u);
  // With -A the listing includes dot files, so a leftover temporary under a hidden name would fail
  // this too.
  EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "in.txt\n");
}

TEST_F(RunFilesTest, ADsortNameIsNeverFollowedThroughALink) {
  // The link dangles on purpose: a create that followed it would make victim. The link itself
  // counts as a taken name, so the number moves on to 001.
  ASSERT_EQ(symlink("victim", Path("dsort.000").c_str()), 0);
  Block();
  int fd = CmdCreateDsort("", "");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_STREQ(pCmdData->outName, "dsort.001");
  EXPECT_FALSE(Exists("victim"));
}

// Both passes start from the same old file with mode 0640. After the failed pass the old content
// must still be there; after the good one the new content must carry the old mode.
TEST_F(RunFilesTest, AnExistingOutputIsReplacedOnlyOnSuccess) {
  for (bool succeed : {false, true}) {
    fhtest::WriteFile(Path("out.txt"), "old");
    chmod(Path("out.txt").c_str(), 0640);
    CmdData &c = Block();
    snprintf(c.outName, sizeof c.outName, "out.txt");
    c.outFd = CmdCreateOutput(c.outName);
    ASSERT_GE(c.outFd, 0);
    EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), "old"); // nothing truncated
    ASSERT_EQ(write(c.outFd, "new", 3), 3);
    CmdCloseFd(&c.outFd);
    if (succeed) EXPECT_EQ(CmdCommitOutput(), 0);
    else CmdDropPartialResults();
    EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), succeed ? "new" : "old");
    EXPECT_EQ(Mode(Path("out.txt")), 0640u);
    EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "out.txt\n");
  }
}

TEST_F(RunFilesTest, AnOutputThroughALinkReplacesTheFileItNames) {
  fhtest::WriteFile(Path("target.txt"), "old");
  ASSERT_EQ(symlink("target.txt", Path("link.txt").c_str()), 0);
  CmdData &c = Block();
  snprintf(c.outName, sizeof c.outName, "link.txt");
  c.outFd = CmdCreateOutput(c.outName);
  ASSERT_GE(c.outFd, 0);
  ASSERT_EQ(write(c.outFd, "new", 3), 3);
  CmdCloseFd(&c.outFd);
  EXPECT_EQ(CmdCommitOutput(), 0);
  EXPECT_EQ(fhtest::ReadFile(Path("target.txt")), "new");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The test opens no read end, so the bytes can't be read back; the return code and the surviving
// file type are what it checks.
TEST_F(RunFilesTest, AFifoIsWrittenDirectlyAndStays) {
  fhtest::WriteFile(Path("in.txt"), "b\na\n");
  ASSERT_EQ(mkfifo(Path("out.fifo").c_str(), 0644), 0);
  EXPECT_EQ(Run("in.txt,out.fifo -1", true), 0);
  struct stat st;
  ASSERT_EQ(lstat(Path("out.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // An index that is its data file under another name is refused.
  ASSERT_EQ(link(Path("in.txt").c_str(), Path("hard.txt").c_str()), 0);
  // A hard link is neither a symlink nor an equal name, so comparing paths would not reveal that
  // both are one file.
  EXPECT_EQ(Run("in.txt,hard.txt -1", false), -126);
  EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), "b\na\n");
}

TEST_F(RunFilesTest, DefaultExtensionsFromTheTerminalFileAndTheHost) {
  ASSERT_EQ(mkdir(Path("sys").c_str(), 0755), 0);
  std::string def(530, '\0');
  // Byte 514 holds the extension length, 515 the text extension and 520 the index extension; the
  // zero fill ends both names.
  def[512] = '.';
  def[514] = 3;
  memcpy(&def[515], "DAT", 3);
  memcpy(&def[520], "IDX", 3);
  fhtest::WriteFile(Path("sys/vt.def"), def);
  chmod(Path("sys/vt.def").c_str(), 0444); // read access is enough
  host->env["PLB_SYSTEM"] = Path("sys");
  host->env["PLB_TERM"] = "vt";
  fhtest::WriteFile(Path("data.DAT"), "abc\n");
  // Static, so the lambda can reach it without a capture. The filter on "Indexing" keeps other
  // messages from overwriting it.
  static std::string names;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strstr(text, "Indexing")) names = text;
    return 0;
  };
  EXPECT_EQ(Run("data -1", false), 0);
  EXPECT_EQ(names, "Indexing data.DAT into data.IDX\n");
  // An extension length above 4 keeps the built-in ones.
  def[514] = 5;
  // The file was made read-only above and must be writable again before it is rewritten.
  chmod(Path("sys/vt.def").c_str(), 0644);
  fhtest::WriteFile(Path("sys/vt.def"), def);
  fhtest::WriteFile(Path("data.TXT"), "abc\n");
  EXPECT_EQ(Run("data -1", false), 0);
  EXPECT_EQ(names, "Indexing data.TXT into data.ISI\n");
  // The host's own defaults, when it asks for them.
  host->g.options |= FH_OPT_UAREA_EXTS;
  // Four bytes copy the terminating zero as well. The definition file still has its bad length
  // here, so this shows the host's defaults winning over the built-in ones, not over a valid file.
  memcpy(host->u.defaultExtText, "ABC", 4);
  memcpy(host->u.defaultExtIsam, "XYZ", 4);
  fhtest::WriteFile(Path("data.ABC"), "abc\n");
  EXPECT_EQ(Run("data -1", false), 0);
  EXPECT_EQ(names, "Indexing data.ABC into data.XYZ\n");
}

TEST_F(RunFilesTest, AProgramSwapsTheHostGlue) {
  static int helps;
  helps = 0;
  // The glue is global, so it is restored below for later tests. The checks in between are EXPECTs
  // because a failing ASSERT would return before the restore.
  CmdHostGlue saved = gCmdHostGlue;
  gCmdHostGlue.Help = [] { helps++; };
  gCmdHostGlue.Hugemem = [](uint32_t) -> uint32_t { return 0; };
  fhtest::WriteFile(Path("in.txt"), "abc\n");
  EXPECT_EQ(Run("-?", true), -12);
  // Help asked for after the file names ends with 1, not the -9 of the failed allocation below.
  EXPECT_EQ(Run("in.txt,o.txt -1,?", true), 1);
  EXPECT_EQ(helps, 2);
  host->infoMessages.clear();
  EXPECT_EQ(Run("in.txt,o.txt -1", true), -9);
  EXPECT_NE(AllMessages().find("Memory allocation failed.\n"), std::string::npos);
  gCmdHostGlue = saved;
  // AAMDEX shares the block: it runs in it after SORT.
  host->infoMessages.clear();
  std::string cmd = "in.txt,x.aam -1";
  cmd.push_back(0);
  EXPECT_EQ(FhAamIndex(0, nullptr, cmd.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(Exists("x.aam"));
}

} // namespace
