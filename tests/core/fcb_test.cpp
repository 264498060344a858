// Status mapping, the last error's file name, the access API's error table
// and the release of an FCB.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

// The last cases, from 0 on, have no mapping of their own and fall through to I80. 101 is among
// them because no transaction is running yet; the same value is tried again below with one open.
TEST(FhIOErr, MapsEveryDocumentedSystemError) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  struct Case {
    int err;
    FhErrorCode want;
  } cases[] = {
      {ENOENT, FH_I03}, {EIO, FH_I08},    {EFBIG, FH_I08},  {ENOSPC, FH_I08},
      {EBADF, FH_I05},  {EACCES, FH_I10}, {EROFS, FH_I10},  {ENOTDIR, FH_I11},
      {EISDIR, FH_I11}, {ENFILE, FH_I06}, {EMFILE, FH_I06}, {0, FH_I80},
      {31, FH_I80},     {EPERM, FH_I80},  {EEXIST, FH_I80}, {101, FH_I80},
  };
  for (const Case &c : cases) {
    // FhIOErr takes no argument and reads errno, so it is set directly before the call.
    errno = c.err;
    EXPECT_EQ(FhIOErr(), c.want) << "errno " << c.err;
  }
  // A transaction detail code becomes I27 only while a transaction runs.
  h.g.saveLevel = 3;
  errno = 101;
  EXPECT_EQ(FhIOErr(), FH_I27);
  // 100 lies just below the detail code 101 and stays I80 even inside a transaction; ENOENT
  // likewise keeps its ordinary mapping.
  errno = 100;
  EXPECT_EQ(FhIOErr(), FH_I80);
  errno = ENOENT;
  EXPECT_EQ(FhIOErr(), FH_I03);
}

// Each index is split into two hex digits. 0x58 gives 5 and 8, so -58; 0x5A has a low digit of 10,
// which is no decimal digit, so its entry is 0.
TEST(ErrTbl, NegatesTheTwoBcdDigitsAndIsZeroElsewhere) {
  for (int b = 0; b < 256; b++) {
    int hi = b >> 4, lo = b & 15;
    int want = (hi <= 9 && lo <= 9) ? -(hi * 10 + lo) : 0;
    EXPECT_EQ(ErrTbl[b], want) << std::hex << b;
  }
  EXPECT_EQ(ErrTbl[FH_I58 & 255], -58);
  EXPECT_EQ(ErrTbl[0x99], -99);
}

// Copies the bytes instead of casting the pointer, so the field needs no particular alignment.
uint32_t U32At(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The text starts at byte 16 and its length is the 32-bit value at byte 12. A name of 300
// characters is stored as its first 240, and the length says 240 as well.
TEST(ErrorFileName, WritesTheHostStringVariableCutTo240) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  std::string longName(300, 'n');
  longName[0] = '/';
  FhMoveNameToUFcbName(FH_NAME_ONLY, longName.c_str());
  const uint8_t *v = h.u.errorFileName;
  EXPECT_EQ(v[0], ' ');
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(U32At(v + 4), 240u);
  EXPECT_EQ(U32At(v + 8), 1u);
  EXPECT_EQ(U32At(v + 12), 240u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v + 16), 240),
            longName.substr(0, 240));

  // The FCB's path wins over the name; an FCB without path takes the name.
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  char path[] = "/data/file.txt";
  fcb.path = path;
  FhMoveNameToUFcbName(&fcb, "other");
  EXPECT_EQ(U32At(v + 12), strlen(path));
  EXPECT_EQ(memcmp(v + 16, path, strlen(path)), 0);
  fcb.path = nullptr;
  FhMoveNameToUFcbName(&fcb, "given");
  EXPECT_EQ(U32At(v + 12), 5u);
  EXPECT_EQ(memcmp(v + 16, "given", 5), 0);

  // With neither an FCB nor a name the first byte changes from a blank to 0, which marks the
  // variable as null.
  FhMoveNameToUFcbName(FH_NAME_ONLY, nullptr);
  EXPECT_EQ(v[0], 0);
}

TEST(FhInitFcb, CopiesTheFourLockValues) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  h.g.fileLockStart = 11;
  h.g.fileLockLength = 22;
  h.g.indexLockOffset = 33;
  h.g.recordLockBase = 0x4000000000000000LL;
  FCB fcb;
  // The fill pattern exposes a field that FhInitFcb leaves unwritten; reserved64 in particular
  // must come out as 0.
  memset(&fcb, 0xAB, sizeof fcb);
  FhInitFcb(&fcb);
  EXPECT_EQ(fcb.reserved64, 0);
  EXPECT_EQ(fcb.fileLockStart, 11);
  EXPECT_EQ(fcb.fileLockLength, 22);
  EXPECT_EQ(fcb.indexLockOffset, 33);
  EXPECT_EQ(fcb.recordLockBase, 0x4000000000000000LL);
}

// TxtFree releases the path, so the text has to come from the library's own allocator and not from
// a literal.
char *HeapText(const char *t) {
  char *p = static_cast<char *>(OsMalloc(strlen(t) + 1));
  strcpy(p, t);
  return p;
}

TEST(TxtFree, ClosesFreesZeroesKeepsKindBlockAndErrno) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.fd = open((dir + "/f").c_str(), O_CREAT | O_RDWR, 0666);
  // Descriptor 0 would not do: TxtFree takes an fd of 0 as nothing to close.
  ASSERT_GT(fcb.fd, 0);
  int fd = fcb.fd;
  int kind = 0;
  fcb.kindBlock = &kind;
  fcb.path = HeapText("/x");
  fcb.bufferBlock = OsMalloc(64);
  fcb.auxBlock = OsMalloc(8);
  fcb.listRecordCopy = OsMalloc(8);
  void **list = static_cast<void **>(OsMalloc(20));
  memset(list, 0, 20);
  // Pointers are 4 bytes here, so the 20-byte block has five slots and index 4 is the last. Its
  // block is owned through the list.
  list[4] = OsMalloc(16);
  fcb.listBlock = list;
  fcb.recordLength = 80;
  h.u.lastIndexFcb = &fcb;
  // An errno value set beforehand must survive the closing and freeing. It is compared first,
  // since the fcntl probe below sets errno itself.
  errno = EXDEV;
  TxtFree(&fcb);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
  EXPECT_EQ(fcb.kindBlock, &kind);
  FCB zero;
  memset(&zero, 0, sizeof zero);
  zero.kindBlock = &kind;
  // The whole structure is compared as bytes, so a field left over in any place fails the test;
  // kindBlock is the one exception and is set alike in both.
  EXPECT_EQ(memcmp(&fcb, &zero, sizeof fcb), 0);
  EXPECT_EQ(h.u.lastIndexFcb, nullptr);
  fhtest::RemoveTree(dir);
}

// The path here points into the host's run state area, not at a heap block, so TxtFree may drop
// the pointer but not free it. With access setting 1 the last index FCB also stays recorded,
// unlike in the test above.
TEST(TxtFree, KeepsLastIndexFcbUnderAccessSetting1AndNeverFreesProgramName) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  strcpy(h.u.programName, "/path/in/u/area");
  fcb.path = h.u.programName; // the path search may store it here
  h.u.lastIndexFcb = &fcb;
  h.g.accessSettings = 0x01;
  TxtFree(&fcb); // fd 0: nothing closed; a free of programName would crash
  EXPECT_EQ(h.u.lastIndexFcb, &fcb);
  EXPECT_EQ(fcb.path, nullptr);
  EXPECT_STREQ(h.u.programName, "/path/in/u/area");
}

} // namespace
