// The reopen of an FCB that a close kept: a text FCB reads on where it
// stood and sees records added meanwhile; a file removed meanwhile is an
// error and is not made again; the open-mode lock is asked again (another
// process may hold the file exclusively by now); an ISAM FCB reads its
// index's control sectors again and finds keys added while it was closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/isam_files.h"
#include "support/lock_child.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::LockChild;
using fhtest::TextFileTest;
using fhtest::WriteFile;

// Held as text because it is joined into the lock command sent to the child process.
const std::string kOpenModeByte = "9223372036854775807";

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class Reopen : public TextFileTest {
protected:
  void TearDown() override {
    // Cleared here as well because an ASSERT that fails in CloseKept returns with the flag still
    // set, and the host is shared.
    Host().u.closeKeepsFcb = 0;
    TextFileTest::TearDown();
  }
  // Closes the FCB keeping it.
  static void CloseKept(FCB &f) {
    // The flag is set around this one close only, so that later closes give the FCB up. A failing
    // ASSERT here leaves only this helper; the calling test runs on.
    Host().u.closeKeepsFcb = 1;
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    Host().u.closeKeepsFcb = 0;
    ASSERT_TRUE(f.modeBits & FH_MODE_CLOSEDKEPT);
  }
};

TEST_F(Reopen, KeptTextFcbReadsOnAndSeesNewRecords) {
  std::string path = Path("data.txt");
  WriteFile(path, "one  \ntwo  \n");
  for (uint32_t mode : {0u, uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{FH_OPEN_READONLY}}) {
    SCOPED_TRACE(mode);
    FCB &f = Open(path, mode, 5, true);
    ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
    EXPECT_EQ(Host().readRecord, "one  ");
    CloseKept(f);
    {
      FILE *add = fopen(path.c_str(), "a");
      fputs("three\n", add);
      fclose(add);
    }
    // The read position must outlast the close: "one  " and its newline take 6 bytes, so the next
    // read has to start at byte 6 and give "two  ".
    ASSERT_EQ(FhOpenTheFile(&f), 0);
    EXPECT_FALSE(f.modeBits & FH_MODE_CLOSEDKEPT);
    ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
    EXPECT_EQ(Host().readRecord, "two  ");
    // Cleared first, so that the 0 checked below is the outcome of this read.
    Host().u.overFlag = 0;
    ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
    EXPECT_EQ(Host().u.overFlag, 0);
    EXPECT_EQ(Host().readRecord, "three");
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    // Without this the "three" of this round would satisfy the next round's last read even if its
    // own append went unseen.
    WriteFile(path, "one  \ntwo  \n");
  }
}

TEST_F(Reopen, RemovedFileFailsAndIsNotMadeAgain) {
  std::string path = Path("data.txt");
  WriteFile(path, "one  \n");
  FCB &f = Open(path, 0, 5, true);
  CloseKept(f);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(FhOpenTheFile(&f), FH_I03);
  EXPECT_FALSE(Exists(path));
  // A failed reopen gives the FCB up instead of leaving it kept: no descriptor and no path remain.
  EXPECT_EQ(f.fd, 0);
  EXPECT_EQ(f.path, nullptr);
}

TEST_F(Reopen, OpenModeLockIsAskedAgain) {
  std::string path = Path("data.txt");
  WriteFile(path, "one  \n");
  // Mode 0 goes together with the child's "r" but not with its "w" (FH_I10), while an exclusive
  // reopen fails even against "r" (FH_I25).
  struct Case {
    uint32_t mode;
    const char *other;
    FhErrorCode status;
  } cases[] = {{FH_OPEN_EXCLUSIVE, "r", FH_I25}, {0, "w", FH_I10}, {0, "r", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + c.other);
    FCB &f = Open(path, c.mode, 5, true);
    CloseKept(f);
    // The child asks for its lock after the close, so the conflict shows only if the reopen asks
    // for the lock anew.
    LockChild other(path);
    ASSERT_TRUE(child_.Start(other));
    ASSERT_EQ(child_.Ask(std::string("lock ") + c.other + " " + kOpenModeByte), "0");
    EXPECT_EQ(FhOpenTheFile(&f), c.status);
    if (c.status) {
      EXPECT_EQ(f.fd, 0); // freed
    } else {
      ASSERT_EQ(Read(f, 0), 0);
      EXPECT_EQ(Host().readRecord, "one  ");
      ASSERT_EQ(FhCloseD(&f, 0), 0);
    }
    // Ends the child before the next round, whose first Open would otherwise meet its lock.
    child_.Stop();
  }
}

TEST_F(Reopen, OnlyKeptFcbsAreReopened) {
  std::string path = Path("data.txt");
  WriteFile(path, "one  \n");
  FCB &f = Open(path, 0, 5, true);
  int fd = f.fd;
  EXPECT_EQ(FhOpenTheFile(&f), 0); // open already: left alone
  EXPECT_EQ(f.fd, fd);
  // An FCB that was never opened lacks the kept mark, so it is refused just like a null pointer.
  FCB closed{};
  EXPECT_EQ(FhOpenTheFile(&closed), FH_I05);
  EXPECT_EQ(FhOpenTheFile(nullptr), FH_I05);
  // A remote FCB goes to its server, which is not there.
  FCB remote{};
  int marker;
  // A non-null pointer is enough to make the FCB remote. FH_I81 instead of FH_I05 shows that the
  // connection is looked at before the kept mark.
  remote.connection = &marker;
  EXPECT_EQ(FhOpenTheFile(&remote), FH_I81);
}

class ReopenIsam : public fhtest::IsamFilesTest {
protected:
  void TearDown() override {
    Host().u.closeKeepsFcb = 0;
    fhtest::IsamFilesTest::TearDown();
  }
  fhtest::IsamFile &Prep() {
    fhtest::IsamFile &f = File();
    // The key is columns 1-4, matching the length 4 that Read passes: "1000 one" is found under
    // "1000".
    EXPECT_EQ(fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(10), data_, index_, "1-4", 0), 0);
    return f;
  }
  fhtest::IsamFile &Open(uint32_t flags) {
    fhtest::IsamFile &f = File();
    EXPECT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(10), index_, flags), 0);
    return f;
  }
  static std::string Read(fhtest::IsamFile &f, const char *key) {
    Host().u.overFlag = 0;
    return fhtest::ReadOutcome(FhReadI(&f.fcb, nullptr, 0, 0, key, 4));
  }
};

TEST_F(ReopenIsam, KeptIsamFcbSeesKeysAddedWhileClosed) {
  for (uint32_t mode : {0u, uint32_t{FH_OPEN_EXCLUSIVE}}) {
    SCOPED_TRACE(mode);
    Fresh();
    fhtest::IsamFile &p = Prep();
    ASSERT_EQ(fhtest::WriteIsam(p.fcb, "1000 one"), 0);
    ASSERT_EQ(FhCloseI(&p.fcb, 0), 0);

    fhtest::IsamFile &kept = Open(mode);
    EXPECT_EQ(Read(kept, "1000"), "1000 one");
    // This miss matters: the FCB has now searched an index without 2000, so finding the key after
    // the reopen proves that it does not rely on what it knew before.
    EXPECT_EQ(Read(kept, "2000"), "OVER");
    Host().u.closeKeepsFcb = 1;
    ASSERT_EQ(FhCloseI(&kept.fcb, 0), 0);
    // Reset before the writer closes, so that only the first FCB is kept.
    Host().u.closeKeepsFcb = 0;

    fhtest::IsamFile &writer = Open(mode);
    ASSERT_EQ(fhtest::WriteIsam(writer.fcb, "2000 two"), 0);
    ASSERT_EQ(FhCloseI(&writer.fcb, 0), 0);

    ASSERT_EQ(FhOpenTheFile(&kept.fcb), 0);
    EXPECT_EQ(Read(kept, "2000"), "2000 two");
    EXPECT_EQ(Read(kept, "1000"), "1000 one");
    ASSERT_EQ(FhCloseI(&kept.fcb, 0), 0);
  }
}

TEST_F(ReopenIsam, RemovedIndexFailsAndFreesTheDescriptor) {
  fhtest::IsamFile &p = Prep();
  ASSERT_EQ(fhtest::WriteIsam(p.fcb, "1000 one"), 0);
  Host().u.closeKeepsFcb = 1;
  ASSERT_EQ(FhCloseI(&p.fcb, 0), 0);
  Host().u.closeKeepsFcb = 0;
  ASSERT_EQ(unlink(index_.c_str()), 0);
  EXPECT_EQ(FhOpenTheFile(&p.fcb), FH_I03);
  EXPECT_FALSE(Exists(index_));
  EXPECT_EQ(p.fcb.fd, 0);
  // The data file still exists, but its descriptor must not stay open when the index cannot be
  // opened.
  EXPECT_EQ(p.d().fd, 0);
  EXPECT_EQ(p.d().path, nullptr);
}

} // namespace
