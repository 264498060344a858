// Raw file handles: byte-stream calls checked against the file's bytes on
// disk, and the exclusive open-mode lock checked from a forked second
// process (a process never conflicts with its own POSIX locks).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/raw_files.h"
#include "fhlib.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::kOpenModeByte;
using fhtest::Num;

// The other process's question: who holds the open-mode byte?
const std::string kProbeOpenMode = "probe " + Num(kOpenModeByte) + " 1";

int32_t ErrorCell() { return *pGlobalFhData->errorCell; }

// The other process: the commands of LockChild, and raw handles of its own:
//   open MODE CREATE   reply: the handle, or "failed CELL" (a handle may
//                      itself be negative)
//   write HANDLE TEXT  reply: FhWrite's result
//   close HANDLE       reply: FhClose's result
struct RawChild : fhtest::LockChild {
  using LockChild::LockChild;

  std::optional<std::string> Command(const std::string &op, std::istringstream &in) override {
    if (op == "open") {
      int mode = 0, create = 0;
      in >> mode >> create;
      int32_t h = FhOpenZor(path().c_str(), mode, static_cast<uint8_t>(create));
      if (h == -1) return "failed " + Num(ErrorCell());
      return Num(h);
    }
    if (op != "write" && op != "close") return std::nullopt;
    int32_t h = 0;
    in >> h;
    if (op == "close") return Num(FhClose(h));
    std::string text;
    in >> text;
    return Num(FhWrite(h, text.data(), static_cast<uint32_t>(text.size())));
  }
};

class RawFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    fhtest::BindTestHost();
    dir_ = fhtest::MakeTempDir();
  }
  void TearDown() override {
    child_.Stop();
    FhCloseAll();
    fhtest::RemoveTree(dir_);
  }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
  fhtest::ChildProcess child_;
};

int64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

TEST_F(RawFilesTest, CreateWriteSeekReadBackAndClose) {
  const std::string path = Path("doc.xml");
  int32_t h = FhOpenZor(path.c_str(), 0, 1);
  ASSERT_NE(h, -1) << ErrorCell();
  EXPECT_EQ(RawHandleFind(h), static_cast<RawFileHandle *>(pGlobalFhData->rawHandleList));

  const char text[] = "<doc>raw bytes\0and more</doc>";
  const uint32_t n = sizeof text - 1;
  EXPECT_EQ(FhWrite(h, text, n), static_cast<int32_t>(n));
  EXPECT_EQ(FhLseek(h, 0, SEEK_END), static_cast<int32_t>(n));
  EXPECT_EQ(FhLseek(h, 5, SEEK_SET), 5);
  char buf[64] = {};
  EXPECT_EQ(FhRead(h, buf, 9), 9);
  EXPECT_EQ(std::string(buf, 9), "raw bytes");
  EXPECT_EQ(FhLseek(h, 0, SEEK_CUR), 14);
  EXPECT_EQ(FhRead(h, buf, sizeof buf), static_cast<int32_t>(n - 14));
  EXPECT_EQ(std::string(buf, n - 14), std::string(text + 14, n - 14));
  EXPECT_EQ(FhRead(h, buf, sizeof buf), 0) << "end of file";

  char name[FH_NAME_MAX];
  memset(name, 'x', sizeof name);
  EXPECT_EQ(FhGetFileName(h, name), 0);
  EXPECT_STREQ(name, path.c_str());

  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(pGlobalFhData->rawHandleList, nullptr);
  EXPECT_EQ(RawHandleFind(h), nullptr);
  EXPECT_EQ(fhtest::ReadFile(path), std::string(text, n));
}

// Only the bits 0x70 of the mode count: 0x10 exclusive, 0x40 read-only,
// every other value read-write.
TEST_F(RawFilesTest, ModeBitsAndCreateFlagOnAnExistingFile) {
  struct Case {
    int mode;
    uint8_t create;
    bool writable;
    const char *after; // the file after the open and a write of "NEW"
  } cases[] = {
      {0x00, 0, true, "NEW contents"},
      {0x00, 1, true, "NEW"},
      {0x40, 0, false, "old contents"},
      {0xC0, 0, false, "old contents"}, // 0x80 is outside the mode bits
      {0x50, 0, true, "NEW contents"},  // neither exclusive nor read-only
      {0x20, 0, true, "NEW contents"},
      {0x10, 0, true, "NEW contents"},
      {0x10, 1, true, "NEW"},
  };
  const std::string path = Path("modes.dat");
  for (const Case &c : cases) {
    SCOPED_TRACE("mode " + Num(c.mode) + " create " + Num(c.create));
    fhtest::WriteFile(path, "old contents");
    int32_t h = FhOpenZor(path.c_str(), c.mode, c.create);
    ASSERT_NE(h, -1) << ErrorCell();
    char buf[16] = {};
    EXPECT_EQ(FhRead(h, buf, sizeof buf), c.create ? 0 : 12);
    EXPECT_EQ(FhLseek(h, 0, SEEK_SET), 0);
    errno = 0;
    int32_t w = FhWrite(h, "NEW", 3);
    if (c.writable) {
      EXPECT_EQ(w, 3);
    } else {
      EXPECT_EQ(w, -1);
      EXPECT_EQ(ErrorCell(), EBADF);
    }
    EXPECT_EQ(FhClose(h), 0);
    EXPECT_EQ(fhtest::ReadFile(path), c.after);
  }
}

TEST_F(RawFilesTest, NamesThatCannotBeOpenedGiveErrorCell2) {
  const std::string missing = Path("missing.xml");
  const std::string tooLong = dir_ + "/" + std::string(FH_NAME_MAX, 'n');
  const std::string inMissingDir = Path("nodir/x.xml");
  struct Case {
    const char *name;
    int mode;
    uint8_t create;
  } cases[] = {
      {missing.c_str(), 0, 0},      {missing.c_str(), FH_RAW_READONLY, 0},
      {missing.c_str(), FH_RAW_EXCLUSIVE, 0},
      {tooLong.c_str(), 0, 1},      {inMissingDir.c_str(), 0, 1},
      {nullptr, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    errno = 0;
    EXPECT_EQ(FhOpenZor(c.name, c.mode, c.create), -1);
    EXPECT_EQ(ErrorCell(), 2);
    EXPECT_EQ(pGlobalFhData->rawHandleList, nullptr);
  }
  EXPECT_EQ(FileSize(missing), -1) << "an open without the create flag creates nothing";
}

TEST_F(RawFilesTest, ValuesThatAreNotOpenHandlesGiveMinus1AndErrorCell9) {
  int32_t keep = FhOpenZor(Path("keep.dat").c_str(), 0, 1);
  ASSERT_NE(keep, -1);
  int32_t closed = FhOpenZor(Path("closed.dat").c_str(), 0, 1);
  ASSERT_NE(closed, -1);
  ASSERT_EQ(FhClose(closed), 0);
  int local = 0;
  const int32_t values[] = {closed, 0, -1, 12345,
                            static_cast<int32_t>(reinterpret_cast<uintptr_t>(&local))};
  char buf[8];
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    errno = 0;
    EXPECT_EQ(FhRead(v, buf, sizeof buf), -1);
    EXPECT_EQ(ErrorCell(), 9);
    errno = 0;
    EXPECT_EQ(FhWrite(v, "x", 1), -1);
    EXPECT_EQ(ErrorCell(), 9);
    errno = 0;
    EXPECT_EQ(FhLseek(v, 0, SEEK_SET), -1);
    EXPECT_EQ(ErrorCell(), 9);
    errno = 0;
    EXPECT_EQ(FhGetFileName(v, buf), -1);
    EXPECT_EQ(ErrorCell(), 9);
    errno = 0;
    EXPECT_EQ(FhClose(v), -1);
    EXPECT_EQ(ErrorCell(), 9);
  }
  // The refusals touched nothing of the handle still open.
  EXPECT_EQ(FhWrite(keep, "ok", 2), 2);
  EXPECT_EQ(FhClose(keep), 0);
  EXPECT_EQ(fhtest::ReadFile(Path("keep.dat")), "ok");
}

TEST_F(RawFilesTest, SecondExclusiveOpenFromAnotherProcessGetsErrorCell13) {
  const std::string path = Path("locked.xml");
  fhtest::WriteFile(path, "the holder's document");
  ASSERT_TRUE(child_.Start(RawChild(path)));
  std::string childHandle = child_.Ask("open " + Num(FH_RAW_EXCLUSIVE) + " 0");
  ASSERT_NE(childHandle.rfind("failed", 0), 0u) << childHandle;

  // The child holds the open-mode byte with a write lock.
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(fhtest::ProbeLock(fd, F_RDLCK, kOpenModeByte, 1), F_WRLCK);
  close(fd);

  for (uint8_t create : {0, 1}) {
    SCOPED_TRACE(create);
    errno = 0;
    EXPECT_EQ(FhOpenZor(path.c_str(), FH_RAW_EXCLUSIVE, create), -1);
    EXPECT_EQ(ErrorCell(), 13);
    EXPECT_EQ(pGlobalFhData->rawHandleList, nullptr);
    // A refused open with the create flag must not have emptied the file.
    EXPECT_EQ(fhtest::ReadFile(path), "the holder's document");
  }

  // Opens without the exclusive bit take no lock and are not refused.
  int32_t reader = FhOpenZor(path.c_str(), FH_RAW_READONLY, 0);
  ASSERT_NE(reader, -1);
  char buf[32] = {};
  EXPECT_EQ(FhRead(reader, buf, sizeof buf), 21);
  EXPECT_EQ(FhClose(reader), 0);

  // Once the holder closes, the exclusive open goes through and holds the
  // lock in its turn.
  EXPECT_EQ(child_.Ask("close " + childHandle), "0");
  int32_t h = FhOpenZor(path.c_str(), FH_RAW_EXCLUSIVE, 0);
  ASSERT_NE(h, -1) << ErrorCell();
  EXPECT_EQ(child_.Ask(kProbeOpenMode), "W");
  EXPECT_EQ(child_.Ask("open " + Num(FH_RAW_EXCLUSIVE) + " 1"), "failed 13");
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(child_.Ask(kProbeOpenMode), "U");
}

// Exclusive means the open-mode lock, not O_EXCL: the holder may rewrite a
// file that already exists, and the create flag empties it.
TEST_F(RawFilesTest, ExclusiveHolderRewritesAnExistingFile) {
  const std::string path = Path("rewrite.xml");
  fhtest::WriteFile(path, "<old>a longer earlier document</old>");
  int32_t h = FhOpenZor(path.c_str(), FH_RAW_EXCLUSIVE, 1);
  ASSERT_NE(h, -1) << ErrorCell();
  EXPECT_EQ(FileSize(path), 0);
  EXPECT_EQ(FhLseek(h, 0, SEEK_CUR), 0);
  EXPECT_EQ(FhWrite(h, "<new/>", 6), 6);
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(fhtest::ReadFile(path), "<new/>");
}

TEST_F(RawFilesTest, CloseAllClosesEveryHandleAndEmptiesTheList) {
  const std::string a = Path("a.dat"), b = Path("b.dat");
  int32_t h[3] = {FhOpenZor(a.c_str(), 0, 1), FhOpenZor(b.c_str(), FH_RAW_EXCLUSIVE, 1),
                  FhOpenZor(a.c_str(), FH_RAW_READONLY, 0)};
  std::vector<int> fds;
  for (int32_t v : h) {
    ASSERT_NE(v, -1);
    fds.push_back(RawHandleFind(v)->fd);
  }
  // Newest first.
  EXPECT_EQ(pGlobalFhData->rawHandleList, RawHandleFind(h[2]));
  EXPECT_EQ(RawHandleFind(h[2])->next, RawHandleFind(h[1]));

  EXPECT_EQ(FhCloseAll(), 0);
  EXPECT_EQ(pGlobalFhData->rawHandleList, nullptr);
  for (int fd : fds) {
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    EXPECT_EQ(errno, EBADF);
  }
  for (int32_t v : h) EXPECT_EQ(FhClose(v), -1);
  EXPECT_EQ(FhCloseAll(), 0) << "an empty list is no error";
}

// The offset is unsigned 32-bit, and a position at or past 2 GiB comes
// back with its sign bit set: only -1 is a failure.
TEST_F(RawFilesTest, SeekOffsetIsUnsignedAndPositionsAbove2GiBAreValid) {
  const std::string path = Path("sparse.dat");
  int32_t h = FhOpenZor(path.c_str(), 0, 1);
  ASSERT_NE(h, -1);
  int32_t pos = FhLseek(h, 0x80000000u, SEEK_SET);
  EXPECT_EQ(static_cast<uint32_t>(pos), 0x80000000u);
  EXPECT_NE(pos, -1);
  EXPECT_EQ(FhWrite(h, "z", 1), 1);
  EXPECT_EQ(FileSize(path), 0x80000001LL);
  EXPECT_EQ(static_cast<uint32_t>(FhLseek(h, 0, SEEK_END)), 0x80000001u);
  EXPECT_EQ(FhLseek(h, 0xFFFFFFF0u, SEEK_SET), static_cast<int32_t>(0xFFFFFFF0u));
  EXPECT_EQ(FhClose(h), 0);
}

// With descriptor 0 free the open may be given it, which the lock calls
// take for "no descriptor": an exclusive open must still get its lock.
TEST_F(RawFilesTest, ExclusiveOpenOnAFreeDescriptorZeroTakesTheLock) {
  const std::string path = Path("zero.xml");
  fhtest::WriteFile(path, "<zero/>");
  ASSERT_TRUE(child_.Start(RawChild(path)));
  int savedStdin = dup(0);
  close(0);
  int32_t h = FhOpenZor(path.c_str(), FH_RAW_EXCLUSIVE, 0);
  int cell = ErrorCell();
  std::string seen = child_.Ask(kProbeOpenMode);
  char buf[16] = {};
  int32_t got = h == -1 ? -1 : FhRead(h, buf, sizeof buf);
  int32_t closed = h == -1 ? -1 : FhClose(h);
  bool zeroFree = fcntl(0, F_GETFD) == -1;
  if (savedStdin >= 0) {
    dup2(savedStdin, 0);
    close(savedStdin);
  }
  ASSERT_NE(h, -1) << cell;
  EXPECT_EQ(seen, "W");
  EXPECT_EQ(got, 7);
  EXPECT_EQ(std::string(buf), "<zero/>");
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(zeroFree) << "descriptor 0 is not kept by the handle";
  EXPECT_EQ(child_.Ask(kProbeOpenMode), "U");
}

// rawOpenSetting is 1 while the path search of an exclusive open runs and
// is put back afterwards; other opens leave it alone.
std::string gPrepDir;
std::vector<int> gSettingSeen;
char gLookupAnswer[FH_NAME_MAX];

char *RecordingLookup(const char *name) {
  if (strcmp(name, "PLB_PREP") != 0) return nullptr;
  gSettingSeen.push_back(pGlobalFhData->rawOpenSetting);
  snprintf(gLookupAnswer, sizeof gLookupAnswer, "%s", gPrepDir.c_str());
  return gLookupAnswer;
}

TEST_F(RawFilesTest, ExclusiveOpenSetsRawOpenSettingAroundThePathSearch) {
  gPrepDir = dir_;
  gSettingSeen.clear();
  pGlobalFhData->LookupFnc = RecordingLookup;
  pGlobalFhData->rawOpenSetting = 7;
  const std::string name = "rawsetting-" + Num(getpid()) + ".xml";

  int32_t h = FhOpenZor(name.c_str(), FH_RAW_EXCLUSIVE, 1);
  ASSERT_NE(h, -1) << ErrorCell();
  EXPECT_EQ(pGlobalFhData->rawOpenSetting, 7);
  char resolved[FH_NAME_MAX];
  ASSERT_EQ(FhGetFileName(h, resolved), 0);
  EXPECT_EQ(std::string(resolved), dir_ + "/" + name);
  EXPECT_EQ(FhClose(h), 0);

  ASSERT_EQ(unlink((dir_ + "/" + name).c_str()), 0);
  h = FhOpenZor(name.c_str(), 0, 1);
  ASSERT_NE(h, -1) << ErrorCell();
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(gSettingSeen, (std::vector<int>{1, 7}));
  EXPECT_EQ(pGlobalFhData->rawOpenSetting, 7);
}

// ---- calls interrupted by a signal ------------------------------------------------

// The other end of a FIFO, in another process, after a delay:
//   write-after MS TEXT   opens the FIFO for writing and writes TEXT in one
//                         call; reply: the count written
//   read-after MS COUNT   opens it for reading and reads COUNT bytes;
//                         reply: the count and "ok" when they are Pattern's
struct FifoChild : fhtest::LockChild {
  using LockChild::LockChild;

  std::optional<std::string> Command(const std::string &op, std::istringstream &in) override {
    if (op != "write-after" && op != "read-after") return std::nullopt;
    int64_t ms = 0;
    in >> ms;
    usleep(static_cast<useconds_t>(ms * 1000));
    if (op == "write-after") {
      std::string text;
      in >> text;
      int fd = open(path().c_str(), O_WRONLY);
      ssize_t n = write(fd, text.data(), text.size());
      close(fd);
      return Num(n);
    }
    size_t want = 0;
    in >> want;
    // Not waiting in the open for a writer: a writer that gave up early
    // has gone, and the read below then ends at once.
    int fd = open(path().c_str(), O_RDONLY | O_NONBLOCK);
    (void)fcntl(fd, F_SETFL, 0);
    std::string got;
    char chunk[65536];
    while (got.size() < want) {
      ssize_t n = read(fd, chunk, std::min(sizeof chunk, want - got.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return Num(static_cast<int64_t>(got.size())) + (got == Pattern(want) ? " ok" : " wrong");
  }

  static std::string Pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }
};

volatile sig_atomic_t gAlarms = 0;
void CountAlarm(int) { gAlarms = gAlarms + 1; }

// SIGALRM every intervalMs while it lives, with a handler installed
// without SA_RESTART: a blocked read or write is interrupted (EINTR, or a
// short count once part of the data has moved) instead of being resumed
// by the kernel.
class AlarmStorm {
public:
  explicit AlarmStorm(int intervalMs) {
    struct sigaction sa = {};
    sa.sa_handler = CountAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_);
    gAlarms = 0;
    struct itimerval t = {};
    t.it_interval.tv_usec = intervalMs * 1000;
    t.it_value.tv_usec = intervalMs * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~AlarmStorm() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  AlarmStorm(const AlarmStorm &) = delete;
  AlarmStorm &operator=(const AlarmStorm &) = delete;

private:
  struct sigaction old_;
};

// A raw handle may be a FIFO or a terminal whose other end takes its time.
// A signal that arrives meanwhile is no failure of the call: FhRead waits
// on and returns the bytes that come, FhWrite goes on until all are out
// (its pipe fills at 64 KiB, so it is interrupted both after part of the
// data and with nothing moved).
TEST_F(RawFilesTest, ReadAndWriteInterruptedBySignalsOnAFifoAreRetried) {
  const std::string path = Path("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(child_.Start(FifoChild(path)));
  // Read-write: the open of a FIFO does not wait for the other end.
  int32_t h = FhOpenZor(path.c_str(), 0, 0);
  ASSERT_NE(h, -1) << ErrorCell();

  const std::string text = FifoChild::Pattern(100);
  ASSERT_TRUE(child_.Send("write-after 300 " + text));
  char buf[256] = {};
  int32_t got;
  int alarms;
  {
    AlarmStorm storm(20);
    got = FhRead(h, buf, static_cast<uint32_t>(text.size()));
    alarms = gAlarms;
  }
  EXPECT_GT(alarms, 0) << "no signal came during the read";
  EXPECT_EQ(got, static_cast<int32_t>(text.size())) << "error cell " << ErrorCell();
  EXPECT_EQ(std::string(buf, text.size()), text);
  EXPECT_EQ(child_.Receive(5000), "100");

  const size_t big = 256 * 1024;
  const std::string data = FifoChild::Pattern(big);
  ASSERT_TRUE(child_.Send("read-after 300 " + Num(big)));
  int32_t put;
  {
    AlarmStorm storm(20);
    put = FhWrite(h, data.data(), static_cast<uint32_t>(big));
    alarms = gAlarms;
  }
  EXPECT_GT(alarms, 0) << "no signal came during the write";
  EXPECT_EQ(put, static_cast<int32_t>(big)) << "error cell " << ErrorCell();
  // Closed first: a write that stopped short must not leave the reader
  // waiting for the rest.
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(child_.Receive(5000), Num(big) + " ok");
}

} // namespace
