// ERASE and RENAME: what is removed or moved, and what is refused and left
// as it was: missing files, files another process or this process holds
// open, names found along the search path, names that cannot be resolved,
// existing new names and other file systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/child_process.h"
#include "support/fault_injection.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::LockChild;
using fhtest::ReadFile;
using fhtest::TextFileTest;
using fhtest::WriteFile;

// Equals INT64_MAX, the offset that the ProbeLock call below spells out as a number; LockChild
// commands take it as text.
const std::string kOpenModeByte = "9223372036854775807";

// Uses lstat, so a symbolic link whose target is gone still counts as existing. Any lstat failure,
// not just a missing name, gives false.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class Erase : public TextFileTest {};

TEST_F(Erase, RemovesAFileNobodyHoldsAndClearsOver) {
  std::string path = Path("gone.txt");
  WriteFile(path, "abc\n");
  // Starts at 1 so that the 0 checked below can only come from FhErase.
  Host().u.overFlag = 1;
  EXPECT_EQ(FhErase(path.c_str(), 0), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Erase, MissingFileByFlags) {
  struct Case {
    uint32_t flags;
    FhErrorCode status;
    // Compared only when status is 0, so the zeros in the FH_I30 rows are never read.
    uint8_t over;
  } cases[] = {{0, 0, 1}, {FH_ERASE_REPORT_MISSING, FH_I30, 0}, {FH_ERASE_REPORT_BUSY, 0, 1},
               {FH_ERASE_REPORT_MISSING | FH_ERASE_REPORT_BUSY, FH_I30, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(FhErase(Path("never.txt").c_str(), c.flags), c.status);
    if (c.status == 0) {
      EXPECT_EQ(Host().u.overFlag, c.over);
    }
  }
}

TEST_F(Erase, FileHeldByAnotherProcessStaysByFlags) {
  std::string path = Path("held.txt");
  WriteFile(path, "keep me\n");
  // A shared lock is enough to keep the file: "r" and "w" must give the same results.
  for (const char *kind : {"r", "w"}) {
    LockChild holder(path);
    ASSERT_TRUE(child_.Start(holder));
    ASSERT_EQ(child_.Ask(std::string("lock ") + kind + " " + kOpenModeByte), "0");
    // Only the busy bit decides here. With it the call gives FH_I31, without it 0 and OVER; the
    // file exists, so asking for missing files to be reported changes nothing.
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(kind) + " flags " + std::to_string(flags));
      // Cleared on each pass, or the 1 left by an earlier pass would satisfy the check below.
      Host().u.overFlag = 0;
      FhErrorCode rc = FhErase(path.c_str(), flags);
      if (flags & FH_ERASE_REPORT_BUSY) {
        EXPECT_EQ(rc, FH_I31);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Host().u.overFlag, 1);
      }
      EXPECT_EQ(ReadFile(path), "keep me\n");
      // The other process's lock is still there.
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // A write probe conflicts with a read lock as well as a write lock, so the type that comes
      // back tells which one the child still holds.
      EXPECT_EQ(fhtest::ProbeLock(fd, F_WRLCK, INT64_MAX, 1), *kind == 'r' ? F_RDLCK : F_WRLCK);
      close(fd);
    }
    // Ends this child before the next kind starts its own on the same path.
    child_.Stop();
  }
}

// This process's own open is invisible to the lock test; a scratch lock
// would have replaced the FCB's open-mode lock.
TEST_F(Erase, FileHeldByThisProcessIsRefusedAndItsLocksStay) {
  std::string path = Path("mine.txt");
  WriteFile(path, "0123456789\n");
  // Mode 0 leaves a read lock on the open-mode byte and FH_OPEN_EXCLUSIVE a write lock; the probe
  // below tells them apart.
  for (uint32_t mode : {0u, uint32_t{FH_OPEN_EXCLUSIVE}}) {
    SCOPED_TRACE(mode);
    FCB &f = Open(path, mode, 10, true);
    for (uint32_t flags : {0u, uint32_t{FH_ERASE_REPORT_BUSY}}) {
      Host().u.overFlag = 0;
      FhErrorCode rc = FhErase(path.c_str(), flags);
      EXPECT_EQ(rc, flags ? FH_I31 : 0);
      if (!flags) {
        EXPECT_EQ(Host().u.overFlag, 1);
      }
    }
    EXPECT_TRUE(Exists(path));
    // The probe runs in a child because a process's own fcntl locks never conflict with its own
    // requests.
    LockChild prober(path);
    ASSERT_TRUE(child_.Start(prober));
    EXPECT_EQ(child_.Ask("probe w " + kOpenModeByte), mode ? "W" : "R");
    child_.Stop();
    // The FCB still reads its file.
    EXPECT_EQ(Read(f, 0), 0);
    // Reading the record shows that the refused erase left the FCB's descriptor usable, not just
    // the name in place.
    EXPECT_EQ(Host().readRecord, "0123456789");
    ASSERT_EQ(FhCloseD(&f, 0), 0);
  }
  // The same call that was refused above now removes the file, so the open FCB was all that stood
  // in its way.
  EXPECT_EQ(FhErase(path.c_str(), 0), 0);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Erase, ANameFoundOnTheSearchPathRemovesThatPathOnly) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("b").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("c").c_str(), 0777), 0);
  WriteFile(Path("b/found.txt"), "b\n");
  WriteFile(Path("c/found.txt"), "c\n");
  // The first directory lacks the file and the other two have it, so the search must pass over a,
  // stop at b and never reach c.
  std::string search = Path("a") + ":" + Path("b") + ":" + Path("c");
  std::vector<char> buffer(search.begin(), search.end());
  // The closing zero is counted in searchPathLength, since the length is taken from the buffer
  // after this push.
  buffer.push_back(0);
  Host().u.searchPath = buffer.data();
  Host().u.searchPathLength = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(FhErase("erase_search_found.txt", 0), 0); // nowhere: OVER
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(FhErase("found.txt", 0), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_FALSE(Exists(Path("b/found.txt")));
  EXPECT_EQ(ReadFile(Path("c/found.txt")), "c\n");
  // The host holds a bare pointer into buffer, so it must be cleared before buffer goes out of
  // scope.
  Host().u.searchPath = nullptr;
  Host().u.searchPathLength = 0;
}

TEST_F(Erase, NameThatCannotBeResolvedIsI11WithTheNameRecorded) {
  std::string tooLong(600, 'x');
  for (const std::string &name : {std::string(""), std::string("   "), tooLong}) {
    // Cleared for each name, so FH_NAME_ONLY has to be set anew by each call.
    Host().u.errorFcb = nullptr;
    EXPECT_EQ(FhErase(name.c_str(), 0), FH_I11);
    EXPECT_EQ(Host().u.errorFcb, FH_NAME_ONLY);
  }
  EXPECT_EQ(FhErase(nullptr, 0), FH_I11);
  // A name that no longer fits behind the PL/B current directory is not
  // taken against the process's own directory.
  std::string bare;
  // Gives 5 parts of 97 letters and 4 slashes, 489 characters in all. Each part is a valid file
  // name; it is the directory put in front that makes the whole too long.
  for (int i = 0; i < 5; i++) bare += std::string(i ? "/" : "") + std::string(97, char('a' + i));
  ASSERT_EQ(FhSetPlbCurDir(dir_.c_str(), static_cast<int>(dir_.size())), 0);
  Host().u.overFlag = 0;
  EXPECT_EQ(FhErase(bare.c_str(), 0), FH_I11);
  EXPECT_EQ(Host().u.errorFcb, FH_NAME_ONLY);
  // Null takes the PL/B current directory away again, so that it does not carry over into later
  // tests.
  FhSetPlbCurDir(nullptr, 0);
}

TEST_F(Erase, UnlinkOfAResolvedNameReportsAsAsked) {
  std::string path = Path("plain.txt");
  WriteFile(path, "x");
  EXPECT_EQ(FhUnlinkZTF(path.c_str(), FH_ERASE_REPORT_MISSING), 0);
  EXPECT_FALSE(Exists(path));
  // The same call as before, but the file is now gone, so success turns into FH_I30.
  EXPECT_EQ(FhUnlinkZTF(path.c_str(), FH_ERASE_REPORT_MISSING), FH_I30);
  // A directory opens for no writing: nothing is removed.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0777), 0);
  Host().u.overFlag = 0;
  // Without report flags even a directory gives 0, so the caller learns from OVER alone that
  // nothing was removed.
  EXPECT_EQ(FhUnlinkZTF(Path("dir").c_str(), 0), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_TRUE(Exists(Path("dir")));
}

// An open the system refuses for want of access: I31 when busy files are
// reported, else OVER; I30 when missing files are, whatever the reason.
TEST_F(Erase, FileWithoutWriteAccessStays) {
  std::string path = Path("readonly.txt");
  WriteFile(path, "ro\n");
  struct Case {
    uint32_t flags;
    FhErrorCode status;
  } cases[] = {{0, 0}, {FH_ERASE_REPORT_BUSY, FH_I31}, {FH_ERASE_REPORT_MISSING, FH_I30}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // Declared inside the loop, so each pass starts with a new set and none is left when ReadFile
    // opens the file afterwards.
    fhtest::SysFaults faults;
    // The refusal is injected because mode bits would not stop a test run as root.
    faults.Fail(kSysOpen, 1, EACCES, fhtest::SysFaults::kForEver);
    Host().u.overFlag = 0;
    EXPECT_EQ(FhErase(path.c_str(), c.flags), c.status);
    if (c.status == 0) {
      EXPECT_EQ(Host().u.overFlag, 1);
    }
  }
  EXPECT_EQ(ReadFile(path), "ro\n");
}

class Rename : public TextFileTest {};

TEST_F(Rename, MovesTheFileToAFreeName) {
  WriteFile(Path("old.txt"), "data\n");
  EXPECT_EQ(FhRename(Path("old.txt").c_str(), Path("new.txt").c_str()), 0);
  EXPECT_FALSE(Exists(Path("old.txt")));
  EXPECT_EQ(ReadFile(Path("new.txt")), "data\n");
}

TEST_F(Rename, NeverReplacesAndLeavesBothAsTheyWere) {
  WriteFile(Path("old.txt"), "old\n");
  WriteFile(Path("new.txt"), "new\n");
  Host().u.errorFcb = nullptr;
  EXPECT_EQ(FhRename(Path("old.txt").c_str(), Path("new.txt").c_str()), FH_I31);
  EXPECT_EQ(ReadFile(Path("old.txt")), "old\n");
  EXPECT_EQ(ReadFile(Path("new.txt")), "new\n");
  // The old name is the one reported.
  const uint8_t *v = Host().u.errorFileName;
  uint32_t n;
  memcpy(&n, v + 12, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v + 16), n), Path("old.txt"));
}

TEST_F(Rename, RefusesWhatALinkCannotDo) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0777), 0);
  // rename(2) would move a directory, but the system refuses a hard link to one, so FhRename must
  // answer FH_I31 and create nothing.
  EXPECT_EQ(FhRename(Path("dir").c_str(), Path("dir2").c_str()), FH_I31);
  EXPECT_TRUE(Exists(Path("dir")));
  EXPECT_FALSE(Exists(Path("dir2")));
  // A missing old name is FH_I31 here, not the FH_I30 that erasing reports.
  EXPECT_EQ(FhRename(Path("missing").c_str(), Path("other").c_str()), FH_I31);
  EXPECT_FALSE(Exists(Path("other")));
  // An empty name on either side fails as unresolvable, even when the other name is good.
  EXPECT_EQ(FhRename("", Path("x").c_str()), FH_I11);
  EXPECT_EQ(FhRename(Path("dir").c_str(), ""), FH_I11);
  EXPECT_EQ(Host().u.errorFcb, FH_NAME_ONLY);
}

TEST_F(Rename, AcrossFileSystemsNothingMoves) {
  struct stat here, shm;
  // Skips when either directory cannot be examined or both have the same device number, as the
  // move would then stay within one file system.
  if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  // The process id keeps test runs going on at the same time from sharing a name in this common
  // directory.
  std::string there = "/dev/shm/fh_rename_" + std::to_string(getpid());
  WriteFile(Path("old.txt"), "stays\n");
  EXPECT_EQ(FhRename(Path("old.txt").c_str(), there.c_str()), FH_I31);
  EXPECT_EQ(ReadFile(Path("old.txt")), "stays\n");
  EXPECT_FALSE(Exists(there));
  // Cleans up if the rename did create the file; otherwise it fails without effect.
  unlink(there.c_str());
}

} // namespace
