// The same-file checks: names compared by their last component or whole,
// FCBs by name or descriptor, index blocks by device and inode with the
// names as the fallback, and the file table's answer about an FCB that
// may no longer exist.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "fhlib.h"
#include "support/text_fixture.h"

namespace {

using fhtest::TextFileTest;

class SameFile : public TextFileTest {
protected:
  void TearDown() override {
    gSys = kSysDefault;
    pGlobalFhData->nameCompareMode = 0;
    for (int fd : fds_) close(fd);
    TextFileTest::TearDown();
  }
  int OpenFd(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GT(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

// The front of an index block as the checks read it.
struct IndexFront {
  int32_t fd;
  char *path;
  uint8_t rest[64];
};

TEST_F(SameFile, NamesCompareByLastComponentOrWhole) {
  struct Case {
    uint8_t mode;
    const char *a, *b;
    int want;
  } cases[] = {
      {0, "/a/b/cust.txt", "/x/cust.txt", 0},
      {0, "cust.txt", "/x/cust.txt", 0},
      {0, "c:cust.txt", "cust.txt", 0},      // a drive prefix is skipped
      {0, "C:/d/cust.txt", "/e/cust.txt", 0},
      {0, "1:cust.txt", "cust.txt", 1},      // a digit is no drive
      {0, "cust.txt", "CUST.txt", 1},        // bytes, not letters
      {0, "/a/", "/b/", 0},                  // both end in an empty component
      {0, "/a/cust.txt", nullptr, -1},
      {0, nullptr, nullptr, -1},
      {3, "/a/cust.txt", "/x/cust.txt", 1},  // mode 3: whole names
      {3, "/a/cust.txt", "/a/cust.txt", 0},
      {3, "c:cust.txt", "cust.txt", 1},
      {3, nullptr, "x", -1},
  };
  for (const Case &c : cases) {
    pGlobalFhData->nameCompareMode = c.mode;
    EXPECT_EQ(ChkTxtName(c.a, c.b), c.want)
        << int(c.mode) << " " << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
}

TEST_F(SameFile, FcbsByNameOrDescriptorAndOnlyOpenOnes) {
  FCB &f = Open(Path("cust.txt"), 0, 20, true, true);
  char other[] = "/elsewhere/cust.txt", different[] = "/x/ord.txt";
  EXPECT_EQ(FhChkForSameFile(&f, other, 0, 1), &f);
  EXPECT_EQ(FhChkForSameFile(&f, different, 0, 1), nullptr);
  EXPECT_EQ(FhChkForSameFile(&f, nullptr, f.fd, 1), &f);
  EXPECT_EQ(FhChkForSameFile(&f, nullptr, f.fd + 1, 1), nullptr);
  EXPECT_EQ(FhChkForSameFile(nullptr, other, 0, 1), nullptr);
  // Other kinds count only FCBs the host marked.
  EXPECT_EQ(FhChkForSameFile(&f, other, 0, 2), nullptr);
  f.recordState |= 0x08;
  EXPECT_EQ(FhChkForSameFile(&f, other, 0, 2), &f);
  // A close that kept the FCB, and an FCB without descriptor.
  f.modeBits |= FH_MODE_CLOSEDKEPT;
  EXPECT_EQ(FhChkForSameFile(&f, other, 0, 1), nullptr);
  f.modeBits &= ~FH_MODE_CLOSEDKEPT;
  FCB none{};
  char path[] = "/x/cust.txt";
  none.path = path;
  EXPECT_EQ(FhChkForSameFile(&none, other, 0, 1), nullptr);
}

TEST_F(SameFile, TextChecksFallBackOnTheLastRecordFcb) {
  FCB &a = Open(Path("cust.txt"), 0, 20, true, true);
  FCB &b = Open(Path("ord.txt"), 0, 20, true, true);
  pGlobalU->lastIndexFcb = nullptr;
  EXPECT_EQ(ChkTxtDirect(&a, nullptr), -1);
  EXPECT_EQ(ChkTxt(&a, &b), 1);
  pGlobalU->lastIndexFcb = &a;
  EXPECT_EQ(ChkTxtDirect(&a, nullptr), 0);
  EXPECT_EQ(ChkTxt(&b, nullptr), 1);
  pGlobalU->lastIndexFcb = nullptr;
}

// Two descriptors of one file, a hard link, another file, a closed number,
// and equal inode numbers on two devices (the system's answer replaced):
// the device decides as much as the inode.
struct stat gFaked;
int gFakeFd = -1;
int FakeFstat(int fd, struct stat *st) {
  int rc = kSysDefault.fstat(fd, st);
  if (rc == 0 && fd == gFakeFd) {
    st->st_ino = gFaked.st_ino;
    st->st_dev = gFaked.st_dev + 1;
  }
  return rc;
}

TEST_F(SameFile, DescriptorsByDeviceAndInode) {
  std::string p = Path("a.isi"), q = Path("b.isi"), l = Path("link.isi");
  int a1 = OpenFd(p), a2 = OpenFd(p), b = OpenFd(q);
  ASSERT_EQ(link(p.c_str(), l.c_str()), 0);
  int al = OpenFd(l);
  EXPECT_EQ(UnixCheckFileByInode(a1, a2), 0);
  EXPECT_EQ(UnixCheckFileByInode(a1, al), 0);
  EXPECT_EQ(UnixCheckFileByInode(a1, b), 1);
  EXPECT_EQ(UnixCheckFileByInode(a1, 999), -1);
  EXPECT_EQ(UnixCheckFileByInode(-1, a1), -1);
  ASSERT_EQ(fstat(a1, &gFaked), 0);
  gFakeFd = b;
  gSys.fstat = FakeFstat;
  EXPECT_EQ(UnixCheckFileByInode(a1, b), 1) << "same inode number on another device";
  gSys = kSysDefault;
  gFakeFd = -1;
}

TEST_F(SameFile, IndexBlocksByInodeThenByName) {
  std::string p = Path("cust.isi"), q = dir_ + "/sub";
  ASSERT_EQ(mkdir(q.c_str(), 0755), 0);
  q += "/cust.isi"; // the same last component, another file
  char pp[200], qq[200];
  strcpy(pp, p.c_str());
  strcpy(qq, q.c_str());
  IndexFront x{OpenFd(p), pp, {}}, y{OpenFd(p), pp, {}}, z{OpenFd(q), qq, {}};
  FCB a{}, b{}, c{}, bare{};
  a.kindBlock = &x;
  b.kindBlock = &y;
  c.kindBlock = &z;
  struct Case {
    uint8_t mode;
    FCB *l, *r;
    int want;
    const char *why;
  } cases[] = {
      {0, &a, &b, 0, "two FCBs over one index"},
      {0, &a, &c, 1, "same name, another file"},
      {3, &a, &c, 1, "whole names differ"},
      {3, &a, &b, 0, "whole names equal"},
      {1, &a, &c, 0, "last components equal"},
      {0, &a, &bare, -1, "no index block"},
      {0, nullptr, &a, -1, "no FCB"},
  };
  for (const Case &k : cases) {
    pGlobalFhData->nameCompareMode = k.mode;
    EXPECT_EQ(ChkIsiOrAamDirect(k.l, k.r), k.want) << k.why;
  }
  // Mode 0 when the inodes cannot be read: the names decide.
  pGlobalFhData->nameCompareMode = 0;
  IndexFront dead{12345, qq, {}};
  FCB d{};
  d.kindBlock = &dead;
  EXPECT_EQ(ChkIsiOrAamDirect(&c, &d), 0);
  EXPECT_EQ(ChkIsiOrAamDirect(&a, &d), 0); // last components equal
  IndexFront closed{0, pp, {}};
  d.kindBlock = &closed;
  EXPECT_EQ(ChkIsiOrAamDirect(&a, &d), -1);
}

TEST_F(SameFile, TheFileTableKnowsWhichFcbsAreStillOpen) {
  FCB &a = Open(Path("cust.txt"), 0, 20, true, true);
  FCB &b = Open(Path("cust.txt"), 0, 20, true);
  FCB &c = Open(Path("ord.txt"), 0, 20, true, true);
  EXPECT_EQ(FileTableHoldsOpenOn(&a, &b), 1);
  EXPECT_EQ(FileTableHoldsOpenOn(&b, &a), 1);
  EXPECT_EQ(FileTableHoldsOpenOn(&c, &a), 0);
  FCB never{};
  EXPECT_EQ(FileTableHoldsOpenOn(&never, &a), 0);
  ASSERT_EQ(FhCloseD(&a, 0), 0);
  EXPECT_EQ(FileTableHoldsOpenOn(&a, &b), 0) << "closed: only its address is compared";
}

} // namespace
