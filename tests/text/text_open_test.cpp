// OPEN, PREP and CLOSE of text files: end-of-record detection against
// hand-written fixtures, the open modes against a second process, and the
// fate of the file and the FCB at CLOSE.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/record_locks.h"
#include "text/text_internal.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::kOpenCrLf;
using fhtest::kOpenLf;
using fhtest::Num;

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The error file name as the host's string variable holds it.
std::string ErrorFileName() {
  const uint8_t *v = fhtest::Host().u.errorFileName;
  if (v[0] == 0) return "";
  uint32_t n;
  memcpy(&n, v + 12, 4);
  return std::string(reinterpret_cast<const char *>(v + 16), n);
}

class TextOpenTest : public fhtest::OneTextFileTest {
protected:
  FhErrorCode Open(uint32_t flags, uint8_t prep = 0, uint16_t recordLength = 0,
                   bool fixed = false) {
    return TextFileTest::Open(fcb_, path_, flags, prep, recordLength, fixed);
  }
};

// ---- end-of-record detection ------------------------------------------------

struct EorFixture {
  const char *name;
  std::string bytes;
  int detected; // EorType found in the file, -1 none
};

TEST_F(TextOpenTest, DetectsTheEndOfRecordBytesAndRefusesAContradictingRequest) {
  fhtest::TestHost &h = fhtest::Host();
  const std::string x98(98, 'x');
  const std::string x150(150, 'x');
  const EorFixture fixtures[] = {
      {"CR LF", std::string("AAA\r\nBBB\r\n"), 1},
      {"LF", std::string("AAA\nBBB\n"), 2},
      {"CR", std::string("AAA\rBBB\r"), 0},
      {"LF CR", std::string("AAA\n\rBBB\n\r"), 3},
      {"none", std::string("AAAA"), -1},
      {"empty file", std::string(""), -1},
      {"one-byte file holding LF", std::string("\n"), 2},
      {"one-byte file holding CR", std::string("\r"), 0},
      {"separator 150 bytes before the end", "AAA\r\n" + x150, 1},
      {"LF CR 150 bytes before the end", "AAA\n\r" + x150, 3},
      // The last chunk is the last 99 bytes: its first byte is the LF and
      // the CR before it lies in the chunk before.
      {"CR|LF split at the last chunk edge", "AAAA\r\n" + x98, 1},
      {"LF|CR split at the last chunk edge", "AAAA\n\r" + x98, 3},
      {"CR|LF split at the second chunk edge", "AAAA\r\n" + x98 + std::string(99, 'y'), 1},
      {"lone LF at the last chunk edge", "AAAA\n" + x98, 2},
  };
  struct Request {
    uint32_t flags;
    int type; // requested EorType, -1 none
  } requests[] = {
      {0, -1}, {fhtest::kOpenCr, 0}, {kOpenCrLf, 1}, {kOpenLf, 2}, {fhtest::kOpenLfCr, 3}};

  h.g.eorAutoDetect = 1;
  h.g.defaultEorType = 2;
  for (const EorFixture &f : fixtures) {
    fhtest::WriteFile(path_, f.bytes);
    for (const Request &r : requests) {
      SCOPED_TRACE(std::string(f.name) + ", flags " + Num(r.flags));
      FhErrorCode want = (f.detected >= 0 && r.type >= 0 && r.type != f.detected) ? FH_I19 : 0;
      FhErrorCode st = Open(r.flags);
      ASSERT_EQ(st, want);
      if (want == FH_I19) {
        EXPECT_EQ(errno, 30);
        EXPECT_EQ(fcb_.fd, 0) << "a refused open frees the FCB";
        EXPECT_EQ(h.u.errorFcb, &fcb_);
        EXPECT_EQ(ErrorFileName(), path_);
        continue;
      }
      int type = f.detected >= 0 ? f.detected : (r.type >= 0 ? r.type : 2);
      EXPECT_EQ(fcb_.eorType, type);
      static const uint8_t kBytes[4][3] = {{1, 13, 0}, {2, 13, 10}, {1, 10, 0}, {2, 10, 13}};
      EXPECT_EQ(fcb_.eorLength, kBytes[type][0]);
      EXPECT_EQ(fcb_.eorByte1, kBytes[type][1]);
      EXPECT_EQ(fcb_.eorByte2, kBytes[type][2]);
      EXPECT_EQ(h.u.errorFcb, nullptr);
      EXPECT_EQ(FhCloseD(&fcb_, 0), 0);
    }
  }
}

// Random files against the rule itself: the last CR or LF of the file
// decides, with the byte before it; the scan's chunks must not matter.
TEST_F(TextOpenTest, DetectionOfRandomFilesFollowsTheLastSeparator) {
  fhtest::TestHost &h = fhtest::Host();
  h.g.eorAutoDetect = 1;
  h.g.defaultEorType = 2;
  uint64_t state = 918273;
  printf("seed %llu\n", static_cast<unsigned long long>(state));
  auto next = [&state](uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % n;
  };
  for (int round = 0; round < 300; round++) {
    std::string file(next(4) == 0 ? next(3) : next(450), 'x');
    // A few separators, often near the chunk edges (every 99 bytes from
    // the end).
    for (uint32_t k = next(4); k > 0; k--) {
      if (file.empty()) break;
      size_t at = next(2) ? next(static_cast<uint32_t>(file.size()))
                          : (file.size() - 1) - (99 * next(5) + next(3)) % file.size();
      file[at] = next(2) ? '\r' : '\n';
    }
    int want = -1;
    for (size_t i = file.size(); i-- > 0;) {
      char b = file[i];
      if (b != '\r' && b != '\n') continue;
      char before = i > 0 ? file[i - 1] : 0;
      want = b == '\n' ? (before == '\r' ? 1 : 2) : (before == '\n' ? 3 : 0);
      break;
    }
    SCOPED_TRACE("round " + Num(round) + ", " + ::testing::PrintToString(file));
    fhtest::WriteFile(path_, file);
    ASSERT_EQ(Open(0), 0);
    EXPECT_EQ(fcb_.eorType, want >= 0 ? want : 2);
    ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  }
}

TEST_F(TextOpenTest, DetectionCanBeSwitchedOffGloballyOrByTheHostFileCode) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "AAA\r\nBBB\r\n");
  h.g.eorAutoDetect = 0;
  ASSERT_EQ(Open(kOpenLf), 0);
  EXPECT_EQ(fcb_.eorType, 2);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);
  h.g.defaultEorType = 3;
  ASSERT_EQ(Open(0), 0);
  EXPECT_EQ(fcb_.eorType, 3);
  EXPECT_EQ(fcb_.eorByte1, 10);
  EXPECT_EQ(fcb_.eorByte2, 13);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);

  h.g.eorAutoDetect = 1;
  memset(&fcb_, 0, sizeof fcb_);
  fcb_.hostFileCode = 6;
  ASSERT_EQ(FhOpenD(&fcb_, path_.c_str(), kOpenLf, 0), 0);
  EXPECT_EQ(fcb_.eorType, 2);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);
}

TEST_F(TextOpenTest, FhSetEorSetsTheBytesOfTheTypeAndNeedsAnOpenFcb) {
  fhtest::WriteFile(path_, "A\n");
  EXPECT_EQ(FhSetEor(nullptr, 1), FH_I05);
  EXPECT_EQ(FhSetEor(&fcb_, 1), FH_I05);
  ASSERT_EQ(Open(0), 0);
  ASSERT_EQ(FhSetEor(&fcb_, 3), 0);
  EXPECT_EQ(fcb_.eorLength, 2);
  EXPECT_EQ(fcb_.eorByte1, 10);
  EXPECT_EQ(fcb_.eorByte2, 13);
  // An unknown type keeps the bytes it had.
  ASSERT_EQ(FhSetEor(&fcb_, 7), 0);
  EXPECT_EQ(fcb_.eorLength, 2);
  EXPECT_EQ(fcb_.eorByte1, 10);
}

// ---- the open itself ----------------------------------------------------------

TEST_F(TextOpenTest, OpenSetsUpTheFcbAndTheDescriptor) {
  fhtest::WriteFile(path_, "0123456789\n");
  ASSERT_EQ(Open(0x1000), 0);
  EXPECT_GT(fcb_.fd, 0);
  EXPECT_EQ(fcb_.modeBits, FH_MODE_SHARED | FH_MODE_LOCKCHECK);
  EXPECT_EQ(fcb_.recordLength, 256);
  EXPECT_EQ(fcb_.slotSize, 256);
  EXPECT_EQ(fcb_.bufferSize, 260u);
  EXPECT_EQ(fcb_.recordBuffer, static_cast<uint8_t *>(fcb_.bufferBlock) + 2);
  EXPECT_EQ(fcb_.cachedEof, 11);
  EXPECT_EQ(fcb_.lastRecordPos, -1);
  EXPECT_EQ(fcb_.firstDirty, 0xFFFF);
  EXPECT_TRUE(fcb_.recordState & kRecOutsideTrans);
  EXPECT_EQ(fcb_.stateFlags & (kStateUntouched | kStatePrepUntouched), kStateUntouched);
  EXPECT_STREQ(fcb_.path, path_.c_str());
  struct stat st;
  ASSERT_EQ(fstat(fcb_.fd, &st), 0);
  EXPECT_EQ(fcb_.inodeLow, static_cast<uint32_t>(st.st_ino));
  EXPECT_TRUE(fcntl(fcb_.fd, F_GETFD) & FD_CLOEXEC);
  // A variable-length buffer starts as blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(fcb_.recordBuffer), 256), std::string(256, ' '));
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);

  fhtest::Host().g.sharedOpenNoCheck = 1;
  ASSERT_EQ(Open(0), 0);
  EXPECT_EQ(fcb_.modeBits, FH_MODE_SHARED);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);
  ASSERT_EQ(Open(FH_OPEN_LOCKCHECK), 0);
  EXPECT_EQ(fcb_.modeBits, FH_MODE_SHARED | FH_MODE_LOCKCHECK);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);
}

TEST_F(TextOpenTest, MissingFileFailsWithI03AndTheNameTried) {
  fhtest::TestHost &h = fhtest::Host();
  path_ = dir_ + "/missing.txt";
  EXPECT_EQ(Open(0), FH_I03);
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_EQ(h.u.errorFcb, &fcb_);
  EXPECT_EQ(ErrorFileName(), path_);

  // The host's name expansion decides first.
  h.buildResult = FH_I11;
  EXPECT_EQ(Open(0), FH_I11);
  EXPECT_EQ(h.u.errorFcb, &fcb_);
}

TEST_F(TextOpenTest, FixedRecordsGetTheEndOfRecordBytesInTheirSlot) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "");
  ASSERT_EQ(Open(kOpenCrLf, 0, 80, true), 0);
  EXPECT_EQ(fcb_.slotSize, 82);
  EXPECT_EQ(fcb_.recordLength, 80);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(fcb_.recordBuffer), 82),
            std::string(80, ' ') + "\r\n");
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);

  h.u.eorInsideLength = 1;
  ASSERT_EQ(Open(kOpenCrLf, 0, 80, true), 0);
  EXPECT_EQ(fcb_.slotSize, 82);
  EXPECT_EQ(fcb_.recordLength, 82);
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0);

  // A slot that no 16-bit size can hold is refused, not wrapped.
  h.u.eorInsideLength = 0;
  EXPECT_EQ(Open(kOpenCrLf, 0, 65535, true), FH_I80);
  EXPECT_EQ(fcb_.fd, 0);
}

// ---- open modes against another process -------------------------------------

// The other process: the commands of LockChild, and "open FLAGS", which
// opens its own FCB of the file and answers the status, and "close".
struct OpenChild : fhtest::LockChild {
  using LockChild::LockChild;
  FCB fcb{};

  std::optional<std::string> Command(const std::string &op, std::istringstream &in) override {
    if (op == "open") {
      uint32_t flags = 0;
      in >> flags;
      memset(&fcb, 0, sizeof fcb);
      return Num(FhOpenD(&fcb, path().c_str(), flags, 0));
    }
    if (op == "close") return Num(FhCloseD(&fcb, 0));
    return std::nullopt;
  }
};

TEST_F(TextOpenTest, OpenModesExcludeEachOtherAcrossProcesses) {
  fhtest::WriteFile(path_, "A\n");
  ASSERT_TRUE(child_.Start(OpenChild(path_)));
  struct Case {
    uint32_t mine, theirs;
    FhErrorCode want;
  } cases[] = {
      {FH_OPEN_EXCLUSIVE, FH_OPEN_EXCLUSIVE, FH_I25},
      {FH_OPEN_EXCLUSIVE, 0, FH_I10},
      {FH_OPEN_EXCLUSIVE, FH_OPEN_LOCKCHECK, FH_I10},
      {FH_OPEN_EXCLUSIVE, FH_OPEN_READONLY, 0},
      {0, FH_OPEN_EXCLUSIVE, FH_I25},
      {0, 0, 0},
      {FH_OPEN_READONLY, FH_OPEN_EXCLUSIVE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("mine " + Num(c.mine) + ", theirs " + Num(c.theirs));
    ASSERT_EQ(Open(c.mine), 0);
    EXPECT_EQ(child_.Ask("open " + Num(c.theirs)), Num(c.want));
    if (c.want == 0) {
      EXPECT_EQ(child_.Ask("close"), "0");
    }
    ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
    // With the file closed here the other process gets what it asked for.
    EXPECT_EQ(child_.Ask("open " + Num(c.theirs)), "0");
    EXPECT_EQ(child_.Ask("close"), "0");
  }
}

// ---- PREP and CLOSE -------------------------------------------------------------

TEST_F(TextOpenTest, PrepKeepsAnExistingFileAndCloseRightAfterRemovesIt) {
  fhtest::WriteFile(path_, "KEEP\n");
  ASSERT_EQ(Open(kOpenLf, 1), 0);
  EXPECT_EQ(fcb_.cachedEof, 5) << "PREP does not truncate";
  EXPECT_EQ(fhtest::ReadFile(path_), "KEEP\n");
  EXPECT_TRUE(fcb_.stateFlags & kStatePrepUntouched);
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_FALSE(Exists(path_));

  // A file that a verb touched after PREP stays.
  ASSERT_EQ(Open(kOpenLf, 1), 0);
  EXPECT_TRUE(Exists(path_));
  fcb_.recordNumber = FH_RN_NEXT;
  ASSERT_EQ(FhTextRead(&fcb_, nullptr, 0), 0);
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_TRUE(Exists(path_));

  // So does one whose close keeps the FCB.
  fhtest::Host().u.closeKeepsFcb = 1;
  ASSERT_EQ(Open(kOpenLf, 1), 0);
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_TRUE(Exists(path_));
}

// An FCB that CLOSE frees is no member of the FILEPI group any more, also
// when the close removes a file that PREP made and nothing touched.
TEST_F(TextOpenTest, CloseOfAnUntouchedPrepFileLeavesTheFilepiGroup) {
  fhtest::TestHost &h = fhtest::Host();
  std::string other = dir_ + "/other.txt";
  fhtest::WriteFile(other, "B\n");
  FCB second;
  memset(&second, 0, sizeof second);
  ASSERT_EQ(FhOpenD(&second, other.c_str(), kOpenLf, 0), 0);
  ASSERT_EQ(Open(kOpenLf, 1), 0);
  fcb_.filepiLink = &second;
  h.u.filepiList = &fcb_;
  ASSERT_EQ(FhFilepi(0, 0), 0);
  ASSERT_EQ(h.u.filepiList, &fcb_);
  ASSERT_TRUE(fcb_.fileFlags & kFileInFilepi);
  ASSERT_TRUE(fcb_.stateFlags & kStatePrepUntouched);

  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(h.u.filepiList, &second) << "the group goes on with the other member";
  EXPECT_EQ(FhUnFilepi(), 0);
  EXPECT_FALSE(second.fileFlags & kFileInFilepi);
  EXPECT_EQ(FhCloseD(&second, 0), 0);
}

TEST_F(TextOpenTest, CloseMode2RemovesAnExclusiveFileOnly) {
  fhtest::WriteFile(path_, "A\n");
  ASSERT_EQ(Open(0), 0);
  ASSERT_EQ(FhCloseD(&fcb_, 2), 0);
  EXPECT_TRUE(Exists(path_)) << "a shared file is only closed";
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_EQ(fcb_.bufferBlock, nullptr);

  ASSERT_EQ(Open(FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(FhCloseD(&fcb_, 4), 0);
  EXPECT_TRUE(Exists(path_)) << "mode 4 counts as 0";
  ASSERT_EQ(Open(FH_OPEN_EXCLUSIVE), 0);
  ASSERT_EQ(FhCloseD(&fcb_, 2), 0);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(FhCloseD(&fcb_, 0), 0) << "closing a closed FCB is no error";
}

TEST_F(TextOpenTest, ClosedButKeptFcbIsClosedForEveryVerbButFreesOnALaterClose) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "FIRST\n");
  ASSERT_EQ(Open(0), 0);
  h.u.closeKeepsFcb = 1;
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_TRUE(fcb_.modeBits & FH_MODE_CLOSEDKEPT);
  int keptNumber = fcb_.fd;
  EXPECT_NE(keptNumber, 0);
  EXPECT_NE(fcb_.path, nullptr);

  // The descriptor number goes to the next open of another file.
  std::string other = dir_ + "/other.txt";
  fhtest::WriteFile(other, "OTHER\n");
  int fd = open(other.c_str(), O_RDONLY);
  ASSERT_EQ(fd, keptNumber);
  fcb_.recordNumber = FH_RN_NEXT;
  EXPECT_EQ(FhTextRead(&fcb_, nullptr, 0), FH_I05);
  EXPECT_EQ(FhGetCharF(&fcb_), FH_I05);
  EXPECT_EQ(FhBufferRead(&fcb_), FH_I05);
  EXPECT_EQ(FhCHKPEND(&fcb_), FH_I05);
  EXPECT_EQ(FhSetEor(&fcb_, 1), FH_I05);
  EXPECT_EQ(h.readListCalls, 0);

  // Closing it again without keeping releases the FCB and leaves the
  // other file's descriptor alone.
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0) << "still kept";
  EXPECT_TRUE(fcb_.modeBits & FH_MODE_CLOSEDKEPT);
  h.u.closeKeepsFcb = 0;
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_EQ(fcb_.path, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "descriptor of the other open still there";
  close(fd);
}

TEST_F(TextOpenTest, CloseReturnsAFailedFlushOfTheBuffer) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "AAAA\n");
  ASSERT_EQ(Open(FH_OPEN_EXCLUSIVE), 0);
  // A pending change in the buffer whose write the system refuses: the
  // descriptor is swapped for a read-only one on the same file.
  memcpy(fcb_.recordBuffer, "BBBB\n", 5);
  fcb_.validBytes = 5;
  fcb_.firstDirty = 0;
  fcb_.bufferFlags |= kBufDirty;
  int readOnly = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(dup2(readOnly, fcb_.fd), fcb_.fd);
  close(readOnly);
  EXPECT_EQ(FhCloseD(&fcb_, 0), FH_I05);
  EXPECT_EQ(h.u.errorFcb, &fcb_);
  EXPECT_EQ(ErrorFileName(), path_);
  EXPECT_EQ(fcb_.fd, 0) << "the close still ran to the end";
  EXPECT_EQ(fhtest::ReadFile(path_), "AAAA\n");
}

TEST_F(TextOpenTest, CloseWritesAPendingBuffer) {
  fhtest::WriteFile(path_, "AAAA\n");
  ASSERT_EQ(Open(FH_OPEN_EXCLUSIVE), 0);
  memcpy(fcb_.recordBuffer, "BB", 2);
  fcb_.validBytes = 2;
  fcb_.firstDirty = 0;
  fcb_.bufferFlags |= kBufDirty;
  ASSERT_EQ(FhCloseD(&fcb_, 0), 0);
  EXPECT_EQ(fhtest::ReadFile(path_), "BBAA\n");
}

// ---- DeleteIfLastFile -------------------------------------------------------------

TEST_F(TextOpenTest, DeleteIfLastFileAsksTheHostForMarkedExclusiveFiles) {
  fhtest::TestHost &h = fhtest::Host();
  fhtest::WriteFile(path_, "A\n");
  ASSERT_EQ(Open(FH_OPEN_EXCLUSIVE), 0);
  fcb_.recordState |= kRecHostMark;
  int fd = fcb_.fd;
  h.listCheckResult = 77;
  EXPECT_EQ(DeleteIfLastFile(&fcb_), 77);
  EXPECT_EQ(h.lastListCheckFd, fd);
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(fcb_.fd, fd) << "the FCB keeps its descriptor";

  h.listCheckResult = 0;
  EXPECT_EQ(DeleteIfLastFile(&fcb_), 0);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
  TxtFree(&fcb_);

  // Any other FCB loses its file without asking.
  fhtest::WriteFile(path_, "A\n");
  ASSERT_EQ(Open(0), 0);
  h.listCheckCalls = 0;
  EXPECT_EQ(DeleteIfLastFile(&fcb_), 0);
  EXPECT_EQ(h.listCheckCalls, 0);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(fcb_.fd, 0);
}

} // namespace

namespace {

// With standard input closed the next open gets descriptor 0, which an FCB
// reads as "not open": the open moves it up, and doing so must not drop the
// record lock another FCB of this process holds on the same file.
TEST(TextOpenDescriptorZero, IsMovedUpWithoutDroppingTheFileLocks) {
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/data.txt";
  fhtest::WriteFile(path, "AAAA\nBBBB\n");
  FCB first;
  memset(&first, 0, sizeof first);
  ASSERT_EQ(FhOpenD(&first, path.c_str(), 0, 0), 0);
  ASSERT_EQ(LockFileRecord(&first, 5, 1), 0);

  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(path)));
  ASSERT_EQ(child.Ask("probe 5 1"), "W") << "held before the second open";

  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);
  FCB second;
  memset(&second, 0, sizeof second);
  FhErrorCode st = FhOpenD(&second, path.c_str(), 0, 0);
  EXPECT_EQ(st, 0);
  EXPECT_GT(second.fd, 0);
  EXPECT_EQ(child.Ask("probe 5 1"), "W");
  child.Stop();
  FhCloseD(&second, 0);
  FhCloseD(&first, 0);
  // Descriptor 0 may have stayed parked with the file until its last
  // holder closed; only now may standard input come back.
  dup2(savedStdin, 0);
  close(savedStdin);
  fhtest::RemoveTree(dir);
}

} // namespace
