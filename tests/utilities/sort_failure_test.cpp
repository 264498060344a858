// sort_failure_test.cpp - how a SORT run ends when it cannot finish: the
// host's cancel at a train, a merge group and the record count; a work
// file or tag header that cannot be written (a file-size limit in a
// child); the work files private to the run; two in-place sorts at once.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "tests/utilities/sort_fixture.h"

namespace {

using SortFailureTest = UtilityTest;

std::string gCancelOn; // messages starting with this are answered "cancel"

TEST_F(SortFailureTest, TheHostCancelsAtATrainAGroupAndTheCount) {
  std::string data = sortfix::Records(1240, 21, 12, 20, "abcdefgh");
  fhtest::WriteFile(Path("in.txt"), data);
  host->g.InfoMessageFnc = [](const char *text) {
    fhtest::Host().infoMessages.push_back(text);
    return std::string(text).rfind(gCancelOn, 0) == 0 &&
                   (gCancelOn.size() || text[0] == 0)
               ? 1
               : 0;
  };
  // "" is the probe before the trains; 1240 records at this work area
  // make 31 trains and a pass that is not the last one.
  for (const char *on : {"", "Sort train 3\r", "Merge pass 2\r", "1000 records\r"}) {
    gCancelOn = on;
    for (bool inPlace : {false, true}) {
      host->infoMessages.clear();
      std::string cmd = inPlace ? "-m1008 in.txt -1-10" : "-m1008 in.txt,out.txt -1-10";
      EXPECT_EQ(Run(cmd, true), -21) << on;
      EXPECT_NE(AllMessages().find("The operation was canceled by the user!\n"),
                std::string::npos);
      // A cancel is no failed write.
      EXPECT_EQ(AllMessages().find("failed writing"), std::string::npos) << on;
      EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), data);
      EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "in.txt\n") << on;
    }
  }
}

// Runs a SORT in a child under a file-size limit (SIGXFSZ ignored, so a
// write past it fails); the run's result.
int SortUnderLimit(const std::string &command, rlim_t limit) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string text = command;
    text.push_back(0);
    int rc = FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 1);
    _exit(rc < 0 ? -rc : 200 + rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 999;
  int code = WEXITSTATUS(status);
  return code >= 200 ? code - 200 : -code;
}

TEST_F(SortFailureTest, AWorkFileOrTagHeaderThatCannotBeWritten) {
  std::string data = sortfix::Records(4000, 22, 20, 40, "abcdefgh");
  fhtest::WriteFile(Path("in.txt"), data);
  // The work files (in this directory) outgrow the limit before any output.
  for (const char *cmd : {"in.txt,out.txt,", "in.txt,,"}) {
    EXPECT_EQ(SortUnderLimit("-m1008 " + std::string(cmd) + dir + " -1-10", 40000), -158) << cmd;
    EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), data);
    EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "in.txt\n") << cmd;
  }
  // A tag file whose header record cannot be written is no tag file.
  EXPECT_EQ(SortUnderLimit("in.txt,out.tag," + dir + " -1-10,t", 8), -158);
  EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "in.txt\n");
}

TEST_F(SortFailureTest, WorkFilesStayPrivateThroughTheMergePasses) {
  fhtest::WriteFile(Path("in.txt"), sortfix::Records(1240, 23, 12, 20, "abcdefgh"));
  static int checked;
  checked = 0;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strncmp(text, "Merge pass", 10) == 0) {
      for (const char *name : {pCmdData->workName1, pCmdData->workName2}) {
        struct stat st;
        if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600)
          checked++;
        else
          checked = -1000;
      }
    }
    return 0;
  };
  ASSERT_EQ(Run("-m1008 in.txt,out.txt," + dir + " -1-10", true), 0);
  EXPECT_GT(checked, 0);
  EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "in.txt\nout.txt\n");
}

TEST_F(SortFailureTest, TwoInPlaceSortsInOneDirectoryAtOnce) {
  std::string a = sortfix::Records(60000, 24, 10, 30, "abcdefgh");
  std::string b = sortfix::Records(60000, 25, 10, 30, "stuvwxyz");
  fhtest::WriteFile(Path("a.txt"), a);
  fhtest::WriteFile(Path("b.txt"), b);
  std::string wantA = sortfix::GnuSort(Path("a.txt"), "-k1.1,1.10");
  std::string wantB = sortfix::GnuSort(Path("b.txt"), "-k1.1,1.10");
  pid_t kids[2];
  const char *names[2] = {"a.txt -1-10", "b.txt -1-10"};
  for (int i = 0; i < 2; i++) {
    kids[i] = fork();
    if (kids[i] == 0) {
      std::string text = names[i];
      text.push_back(0);
      _exit(FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 1) == 0 ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(fhtest::ReadFile(Path("a.txt")) == wantA);
  EXPECT_TRUE(fhtest::ReadFile(Path("b.txt")) == wantB);
  EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "a.txt\nb.txt\n");
}

} // namespace
