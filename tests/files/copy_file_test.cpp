// COPYFILE: the copy equals its source byte for byte (cmp is the oracle)
// whatever its length and however the reads come back, and a copy that is
// refused or fails leaves the destination exactly as it was, with no file
// of its own left behind: onto itself, a missing source, a destination
// held open here or elsewhere, a dangling link, a file-size limit reached
// in the middle.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/fault_injection.h"
#include "support/lock_child.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::LockChild;
using fhtest::ReadFile;
using fhtest::RunCommand;
using fhtest::SysFaults;
using fhtest::TextFileTest;
using fhtest::WriteFile;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class CopyFile : public TextFileTest {
protected:
  // The names in the test's directory, as ls lists them.
  std::set<std::string> Entries() {
    std::set<std::string> names;
    std::string out = RunCommand("ls -A " + dir_);
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (end > at) names.insert(out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
};

TEST_F(CopyFile, CopyEqualsItsSourceAtEveryLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                   size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(n);
    std::string from = Path("src"), to = Path("dst");
    WriteFile(from, Bytes(n, static_cast<unsigned>(n)));
    WriteFile(to, "an older and longer destination that the copy replaces");
    ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
    RunCommand("cmp " + from + " " + to);
    EXPECT_EQ(ReadFile(from), Bytes(n, static_cast<unsigned>(n)));
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"dst", "src"}));
}

// A read may come back short without being the end, or be interrupted.
TEST_F(CopyFile, ShortAndInterruptedReadsLoseNothing) {
  std::string from = Path("src"), to = Path("dst");
  WriteFile(from, Bytes(20000, 7));
  SysFaults faults;
  faults.Shorten(kSysRead, 1, 10);
  faults.Shorten(kSysRead, 2, 1);
  faults.Fail(kSysRead, 3, EINTR);
  faults.Shorten(kSysWrite, 1, 3);
  ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  RunCommand("cmp " + from + " " + to);
}

TEST_F(CopyFile, NewDestinationIsMadeAndAnEmptySourceCopiesNothing) {
  std::string from = Path("src"), to = Path("fresh");
  WriteFile(from, "hello\n");
  ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(ReadFile(to), "hello\n");
  EXPECT_EQ(FhCopyFile("", Path("never").c_str()), 0);
  EXPECT_EQ(FhCopyFile(nullptr, Path("never").c_str()), 0);
  EXPECT_EQ(Entries(), (std::set<std::string>{"fresh", "src"}));
}

// Refusals leave both files byte for byte, and no stray file.
TEST_F(CopyFile, RefusedCopiesChangeNothing) {
  std::string from = Path("src"), to = Path("dst");
  const std::string source = Bytes(5000, 1), old = "old destination\n";
  WriteFile(from, source);
  ASSERT_EQ(link(from.c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(symlink(from.c_str(), Path("soft").c_str()), 0);
  struct Case {
    std::string src, dst;
  } cases[] = {
      {from, from},                 // onto itself
      {from, Path("hard")},         // onto a hard link of itself
      {from, Path("soft")},         // onto a symbolic link to itself
      {Path("missing"), to},        // a source that does not open
      {from, Path("nodir/x")},      // a destination that cannot be made
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    WriteFile(to, old);
    EXPECT_EQ(FhCopyFile(c.src.c_str(), c.dst.c_str()), FH_I72);
    EXPECT_EQ(ReadFile(from), source);
    EXPECT_EQ(ReadFile(to), old);
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"dst", "hard", "soft", "src"}));
}

TEST_F(CopyFile, DestinationHeldElsewhereOrHereIsNotReplaced) {
  std::string from = Path("src"), to = Path("dst");
  WriteFile(from, "new contents\n");
  WriteFile(to, "0123456789\n");
  {
    LockChild holder(to);
    ASSERT_TRUE(child_.Start(holder));
    ASSERT_EQ(child_.Ask("lock r 9223372036854775807"), "0");
    EXPECT_EQ(FhCopyFile(from.c_str(), to.c_str()), FH_I72);
    EXPECT_EQ(ReadFile(to), "0123456789\n");
    child_.Stop();
  }
  FCB &f = Open(to, 0, 10, true);
  EXPECT_EQ(FhCopyFile(from.c_str(), to.c_str()), FH_I72);
  EXPECT_EQ(ReadFile(to), "0123456789\n");
  ASSERT_EQ(FhCloseD(&f, 0), 0);
  EXPECT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(ReadFile(to), "new contents\n");
}

// The source may be open through an FCB of this process: closing the
// copy's own descriptor must not drop that FCB's lock.
TEST_F(CopyFile, SourceHeldHereKeepsItsLock) {
  std::string from = Path("src"), to = Path("dst");
  WriteFile(from, "0123456789\n");
  FCB &f = Open(from, FH_OPEN_EXCLUSIVE, 10, true);
  ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(ReadFile(to), "0123456789\n");
  LockChild prober(from);
  ASSERT_TRUE(child_.Start(prober));
  EXPECT_EQ(child_.Ask("probe w 9223372036854775807"), "W");
  child_.Stop();
  ASSERT_EQ(FhCloseD(&f, 0), 0);
}

TEST_F(CopyFile, SymbolicLinkDestinationKeepsItsLink) {
  std::string from = Path("src"), target = Path("target"), link = Path("link");
  WriteFile(from, "through the link\n");
  WriteFile(target, "before\n");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  ASSERT_EQ(FhCopyFile(from.c_str(), link.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "through the link\n");
  // A link that names nothing.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  EXPECT_EQ(FhCopyFile(from.c_str(), Path("dangling").c_str()), FH_I72);
  EXPECT_EQ(Entries(), (std::set<std::string>{"dangling", "link", "src", "target"}));
}

TEST_F(CopyFile, ReplacedDestinationKeepsItsMode) {
  std::string from = Path("src"), to = Path("dst");
  WriteFile(from, "x\n");
  WriteFile(to, "y\n");
  ASSERT_EQ(chmod(from.c_str(), 0600), 0);
  ASSERT_EQ(chmod(to.c_str(), 0640), 0);
  ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A destination that is no regular file is written where it stands.
TEST_F(CopyFile, DeviceDestinationIsWrittenInPlace) {
  std::string from = Path("src");
  WriteFile(from, Bytes(9000, 3));
  EXPECT_EQ(FhCopyFile(from.c_str(), "/dev/null"), 0);
}

// The file-size limit stops the copy part way: the old destination stays
// byte for byte and the partial copy goes.  In a child of its own, since
// the limit is the whole process's.
TEST_F(CopyFile, FileSizeLimitMidCopyLeavesTheOldDestination) {
  std::string from = Path("src"), to = Path("dst");
  const std::string old = Bytes(1000, 9);
  WriteFile(from, Bytes(200000, 5));
  WriteFile(to, old);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {50000, 50000};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(FhCopyFile(from.c_str(), to.c_str()) == FH_I72 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(to), old);
  EXPECT_EQ(Entries(), (std::set<std::string>{"dst", "src"}));
}

TEST_F(CopyFile, RelativeNamesCountFromThePlbCurrentDirectory) {
  WriteFile(Path("src"), "relative\n");
  ASSERT_EQ(FhSetPlbCurDir(dir_.c_str(), static_cast<int>(dir_.size())), 0);
  EXPECT_EQ(FhCopyFile("src", "copied"), 0);
  EXPECT_EQ(ReadFile(Path("copied")), "relative\n");
  // Backslashes are the other system's separators.
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  EXPECT_EQ(FhCopyFile("src", "sub\\x"), 0);
  EXPECT_EQ(ReadFile(Path("sub/x")), "relative\n");
  // A name that no longer fits behind the directory is refused, never
  // taken against the process's own directory.
  std::string longName(480, 'n');
  EXPECT_EQ(FhCopyFile("src", longName.c_str()), FH_I72);
  FhSetPlbCurDir(nullptr, 0);
  struct stat st;
  EXPECT_NE(stat(longName.c_str(), &st), 0);
}

} // namespace
