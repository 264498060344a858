// Print files: output compared byte for byte with hand-written fixtures,
// the host spooler's path through the test host's spool callbacks, and the
// file lock between two processes (a forked child holds or waits).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace {

using fhtest::Num;

char *HeapName(const std::string &name) {
  char *p = static_cast<char *>(OsMalloc(name.size() + 1));
  memcpy(p, name.c_str(), name.size() + 1);
  return p;
}

// An FCB as the host hands it to the print open: zeroed, with its name.
void NamedFcb(FCB *fcb, const std::string &name) {
  memset(fcb, 0, sizeof *fcb);
  if (!name.empty()) {
    fcb->path = HeapName(name);
    fcb->pathLength = static_cast<uint16_t>(name.size() + 1);
  }
}

bool AllZero(const FCB &fcb) {
  static const FCB zero{};
  return memcmp(&fcb, &zero, sizeof fcb) == 0;
}

FhErrorCode PutText(FCB *fcb, const std::string &text) {
  for (unsigned char c : text) {
    FhErrorCode rc = FhPutP(fcb, c);
    if (rc != 0) return rc;
  }
  return 0;
}

// The other process: the commands of LockChild, and one print FCB of its
// own:
//   open TRUNC EXCL      FhOpenP, reply its result
//   open-interrupted     a shared open with the child's own alarm handler
//                        armed for 1 second; reply the result and the fd
//   put TEXT             the text and a newline
//   flush | close        reply the result
//   open-fifo            FhOpenP of the path as a FIFO nobody reads; reply
//                        the result, the milliseconds taken and whether
//                        SIGALRM is back at its default action
struct PrintChild : fhtest::LockChild {
  using LockChild::LockChild;
  FCB fcb{};

  static void Quiet(int) {}

  std::optional<std::string> Command(const std::string &op, std::istringstream &in) override {
    if (op == "open" || op == "open-interrupted" || op == "open-fifo") {
      int trunc = 0, excl = 0;
      in >> trunc >> excl;
      NamedFcb(&fcb, path());
      if (op == "open-interrupted") {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = Quiet;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        alarm(1);
      }
      int64_t t0 = fhtest::NowMs();
      FhErrorCode rc = FhOpenP(&fcb, static_cast<uint8_t>(trunc), 80, 0,
                               static_cast<uint8_t>(excl), 0);
      int64_t took = fhtest::NowMs() - t0;
      std::string reply = Num(rc);
      if (op == "open-interrupted") {
        reply += " fd ";
        reply += Num(fcb.fd);
      }
      if (op == "open-fifo") {
        struct sigaction now;
        sigaction(SIGALRM, nullptr, &now);
        reply += ' ';
        reply += Num(took);
        reply += now.sa_handler == SIG_DFL ? " dfl" : " other";
      }
      if (rc != 0) TxtFree(&fcb);
      return reply;
    }
    if (op == "put") {
      std::string text;
      std::getline(in, text);
      return Num(PutText(&fcb, text.substr(1) + "\n"));
    }
    if (op == "flush") return Num(FhFlushP(&fcb));
    if (op == "close") return Num(FhCloseP(&fcb, 1, 0));
    return std::nullopt;
  }
};

class PrintFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = &fhtest::BindTestHost();
    // The lock values a host gives every FCB: the whole positive range.
    host_->g.fileLockStart = 0;
    host_->g.fileLockLength = INT64_MAX;
    dir_ = fhtest::MakeTempDir();
  }
  void TearDown() override {
    child_.Stop();
    if (fcb_.fd != 0 && (fcb_.stateFlags & FH_KIND_MASK) == FH_KIND_PRINT) {
      pGlobalU->closeKeepsFcb = 0;
      FhCloseP(&fcb_, 1, 0);
    }
    OsFree(fcb_.path);
    OsFree(fcb_.bufferBlock);
    fhtest::RemoveTree(dir_);
  }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

  fhtest::TestHost *host_ = nullptr;
  std::string dir_;
  FCB fcb_{};
  fhtest::ChildProcess child_;
};

// The bytes of a short report, written out by hand: a heading after a form
// feed, two detail lines (one with a NUL and a byte above 0x7F, which pass
// through untouched) and a total without its line end.
const char kReportFixture[] =
    "\x0c" "QUARTERLY SALES\r\n"
    "REGION   UNITS\r\n"
    "NORTH      17\x00\xe9\r\n"
    "SOUTH       5\r\n"
    "TOTAL      22";

TEST_F(PrintFilesTest, ShortReportMatchesTheHandWrittenFixture) {
  const std::string detail("NORTH      17\0\xE9", 15);
  const std::string lines[] = {"\fQUARTERLY SALES", "REGION   UNITS", detail, "SOUTH       5"};
  for (uint16_t unbuffered : {0, 1}) {
    SCOPED_TRACE(unbuffered);
    const std::string path = Path(unbuffered ? "unbuffered.lst" : "buffered.lst");
    NamedFcb(&fcb_, path);
    char *name = fcb_.path;
    ASSERT_EQ(FhOpenP(&fcb_, 1, 132, unbuffered, 0, 0), 0);
    EXPECT_NE(fcb_.fd, 0);
    EXPECT_EQ(fcb_.stateFlags & FH_KIND_MASK, FH_KIND_PRINT);
    EXPECT_EQ(fcb_.path, name);
    EXPECT_EQ(fcb_.slotSize, unbuffered);
    EXPECT_EQ(fcb_.validBytes, 132);
    EXPECT_EQ(fcb_.bufferOffset, 1);
    if (unbuffered) {
      EXPECT_EQ(fcb_.bufferBlock, nullptr);
    } else {
      EXPECT_NE(fcb_.bufferBlock, nullptr);
      EXPECT_EQ(fcb_.bufferSize, 8192u);
    }

    for (const std::string &line : lines) ASSERT_EQ(PutText(&fcb_, line + "\r\n"), 0);
    ASSERT_EQ(PutText(&fcb_, "TOTAL      22"), 0);
    // Unbuffered output is in the file at once; buffered output waits for
    // a line end, and the last line has none.
    const std::string before = fhtest::ReadFile(path);
    const std::string full(kReportFixture, sizeof kReportFixture - 1);
    if (unbuffered)
      EXPECT_EQ(before, full);
    else
      EXPECT_EQ(before, full.substr(0, full.size() - 13));
    EXPECT_EQ(FhFlushP(&fcb_), 0);
    EXPECT_EQ(fhtest::ReadFile(path), full);

    EXPECT_EQ(FhCloseP(&fcb_, 1, 0), 0);
    EXPECT_TRUE(AllZero(fcb_)) << "a close that keeps nothing clears the FCB";
    EXPECT_EQ(fhtest::ReadFile(path), full);
  }
}

TEST_F(PrintFilesTest, AppendKeepsEarlierOutputAndTruncateReplacesIt) {
  const std::string path = Path("append.lst");
  struct Step {
    uint8_t truncate;
    const char *text;
    const char *after;
  } steps[] = {
      {0, "first run\n", "first run\n"},
      {0, "second run\n", "first run\nsecond run\n"},
      {1, "third run\n", "third run\n"},
      {0, "fourth run\n", "third run\nfourth run\n"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.text);
    NamedFcb(&fcb_, path);
    ASSERT_EQ(FhOpenP(&fcb_, s.truncate, 80, 0, 1, 0), 0);
    ASSERT_EQ(PutText(&fcb_, s.text), 0);
    ASSERT_EQ(FhCloseP(&fcb_, 1, 0), 0);
    EXPECT_EQ(fhtest::ReadFile(path), s.after);
  }
}

TEST_F(PrintFilesTest, HostSpoolerServesPrintFilesThroughItsCallbacks) {
  host_->InstallSpool();
  static char spoolName[] = "SPOOLQ";
  host_->g.spoolName = spoolName;

  // A named file: the name, mode, record length and spool flag reach the
  // spooler; the stream handle lands in fd.
  NamedFcb(&fcb_, "REPORT1");
  ASSERT_EQ(FhOpenP(&fcb_, 1, 96, 0, 0, 5), 0);
  EXPECT_EQ(host_->spool.name, "REPORT1");
  EXPECT_EQ(host_->spool.mode, "w");
  EXPECT_EQ(host_->spool.recordLength, 96);
  EXPECT_EQ(host_->spool.flag, 5);
  EXPECT_EQ(fcb_.fd, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&host_->spool)));
  EXPECT_EQ(fcb_.bufferBlock, nullptr) << "the spooler buffers for itself";
  ASSERT_EQ(PutText(&fcb_, "page 1\n"), 0);
  EXPECT_EQ(FhFlushP(&fcb_), 0);
  EXPECT_EQ(host_->spool.flushes, 1);
  EXPECT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  EXPECT_EQ(host_->spool.closes, 1);
  EXPECT_EQ(host_->spool.lastClosePlain, 1);
  EXPECT_EQ(host_->spool.output, "page 1\n");
  EXPECT_TRUE(AllZero(fcb_));
  EXPECT_EQ(access("REPORT1", F_OK), -1) << "no local file";

  // No name: the spooler is asked with none and the FCB gets a copy of
  // the global spool name.
  NamedFcb(&fcb_, "");
  ASSERT_EQ(FhOpenP(&fcb_, 0, 80, 0, 0, 0), 0);
  EXPECT_EQ(host_->spool.name, "");
  EXPECT_EQ(host_->spool.mode, "a");
  ASSERT_NE(fcb_.path, nullptr);
  EXPECT_NE(fcb_.path, spoolName);
  EXPECT_STREQ(fcb_.path, "SPOOLQ");
  EXPECT_EQ(fcb_.pathLength, 7);
  ASSERT_EQ(PutText(&fcb_, "page 2\n"), 0);
  EXPECT_EQ(host_->spool.output, "page 1\npage 2\n");

  // The release close hands the file to the spooler and leaves the FCB
  // as it is.
  FCB before = fcb_;
  int flushesBefore = host_->spool.flushes;
  EXPECT_EQ(FhCloseP(&fcb_, 1, 1), 0);
  EXPECT_EQ(host_->spool.lastClosePlain, 0);
  EXPECT_EQ(host_->spool.flushes, flushesBefore + 1) << "flushed before the hand-over";
  EXPECT_EQ(memcmp(&before, &fcb_, sizeof fcb_), 0);
  OsFree(fcb_.path);
  memset(&fcb_, 0, sizeof fcb_);

  // recordState 0x20 bypasses the spooler: a plain local file.
  const std::string local = Path("bypass.lst");
  NamedFcb(&fcb_, local);
  fcb_.recordState = 0x20;
  int closesBefore = host_->spool.closes;
  host_->spool.name.clear();
  ASSERT_EQ(FhOpenP(&fcb_, 1, 80, 1, 0, 0), 0);
  EXPECT_EQ(host_->spool.name, "") << "the spooler was not asked";
  ASSERT_EQ(PutText(&fcb_, "local\n"), 0);
  EXPECT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  EXPECT_EQ(host_->spool.closes, closesBefore);
  EXPECT_EQ(fhtest::ReadFile(local), "local\n");
}

TEST_F(PrintFilesTest, FailingSpoolCallbacksGiveTheirStatus) {
  host_->InstallSpool();

  host_->spoolOpenFails = true;
  NamedFcb(&fcb_, "Q");
  EXPECT_EQ(FhOpenP(&fcb_, 0, 80, 0, 0, 0), FH_S10);
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_NE(fcb_.stateFlags & FH_KIND_MASK, FH_KIND_PRINT);
  host_->spoolOpenFails = false;

  ASSERT_EQ(FhOpenP(&fcb_, 0, 80, 0, 0, 0), 0);
  ASSERT_EQ(PutText(&fcb_, "ok"), 0);
  host_->spoolPutFails = true;
  EXPECT_EQ(FhPutP(&fcb_, 'x'), FH_S15);
  host_->spoolPutFails = false;
  host_->spoolFlushFails = true;
  EXPECT_EQ(FhFlushP(&fcb_), FH_S15);
  host_->spoolFlushFails = false;
  EXPECT_EQ(host_->spool.output, "ok");

  host_->spoolCloseResult = 3;
  EXPECT_EQ(FhCloseP(&fcb_, 1, 1), FH_S12) << "release close";
  EXPECT_NE(fcb_.fd, 0) << "a release close leaves the FCB as it is";
  EXPECT_EQ(FhCloseP(&fcb_, 1, 0), FH_S12) << "plain close";
  EXPECT_EQ(host_->spool.lastClosePlain, 1);
  EXPECT_TRUE(AllZero(fcb_)) << "the FCB is cleared even when the close fails";
}

TEST_F(PrintFilesTest, VerbsOnOtherFcbsAndOnFcbsWithoutAStream) {
  // A real descriptor, so that a verb that wrongly closed it would show.
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GT(fd, 0);
  struct Case {
    uint8_t kind;
    int32_t fd;
    FhErrorCode expected;
  } cases[] = {
      {FH_KIND_TEXT, fd, FH_S16}, {FH_KIND_ISAM, fd, FH_S16}, {FH_KIND_XML, fd, FH_S16},
      {FH_KIND_PRINT, 0, 0},      {FH_KIND_TEXT, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Num(c.kind) + " fd " + Num(c.fd));
    FCB fcb{};
    fcb.stateFlags = c.kind;
    fcb.fd = c.fd;
    FCB before = fcb;
    EXPECT_EQ(FhPutP(&fcb, 'a'), c.expected);
    EXPECT_EQ(FhFlushP(&fcb), c.expected);
    EXPECT_EQ(FhCloseP(&fcb, 1, 0), c.expected);
    EXPECT_EQ(memcmp(&before, &fcb, sizeof fcb), 0) << "nothing touched";
  }
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the other kind's descriptor stays open";
  close(fd);
}

TEST_F(PrintFilesTest, CloseKeepsFcbKeepsNameAndBufferForTheReopen) {
  const std::string path = Path("kept.lst");
  NamedFcb(&fcb_, path);
  ASSERT_EQ(FhOpenP(&fcb_, 1, 72, 0, 0, 0), 0);
  ASSERT_EQ(PutText(&fcb_, "before the close\n"), 0);
  char *name = fcb_.path;
  void *buffer = fcb_.bufferBlock;
  ASSERT_NE(buffer, nullptr);

  pGlobalU->closeKeepsFcb = 1;
  ASSERT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  EXPECT_EQ(fcb_.fd, 0) << "the stream is closed, not left behind in fd";
  EXPECT_TRUE(fcb_.modeBits & FH_MODE_CLOSEDKEPT);
  EXPECT_EQ(fcb_.path, name);
  EXPECT_STREQ(fcb_.path, path.c_str());
  EXPECT_EQ(fcb_.bufferBlock, buffer);
  EXPECT_EQ(fhtest::ReadFile(path), "before the close\n") << "flushed by the close";
  EXPECT_EQ(FhPutP(&fcb_, 'x'), 0) << "no stream";

  // The reopen appends with the kept record length and buffering, in the
  // kept buffer.
  ASSERT_EQ(FhOpenPfile(&fcb_, 0), 0);
  EXPECT_FALSE(fcb_.modeBits & FH_MODE_CLOSEDKEPT);
  EXPECT_EQ(fcb_.validBytes, 72);
  EXPECT_EQ(fcb_.slotSize, 0);
  EXPECT_EQ(fcb_.bufferBlock, buffer);
  ASSERT_EQ(PutText(&fcb_, "after the reopen"), 0);

  // A close that keeps nothing but the buffer (free-buffer flag clear).
  pGlobalU->closeKeepsFcb = 0;
  ASSERT_EQ(FhCloseP(&fcb_, 0, 0), 0);
  EXPECT_EQ(fhtest::ReadFile(path), "before the close\nafter the reopen");
  EXPECT_EQ(fcb_.bufferBlock, buffer);
  EXPECT_EQ(fcb_.path, nullptr);
  EXPECT_EQ(fcb_.fd, 0);
  EXPECT_EQ(fcb_.stateFlags, 0);

  // With the host's spooler a kept close does not close at all.
  host_->InstallSpool();
  NamedFcb(&fcb_, "Q");
  fcb_.bufferBlock = buffer;
  ASSERT_EQ(FhOpenP(&fcb_, 0, 80, 0, 0, 0), 0);
  pGlobalU->closeKeepsFcb = 1;
  EXPECT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  EXPECT_EQ(host_->spool.closes, 0);
  EXPECT_NE(fcb_.fd, 0);
  EXPECT_TRUE(host_->spool.open);
}

// The exclusive open of a second process is refused with S01 and leaves
// the holder's output alone, also when it asked to truncate.
TEST_F(PrintFilesTest, RefusedExclusiveOpenLeavesTheHoldersOutputIntact) {
  const std::string path = Path("shared.lst");
  ASSERT_TRUE(child_.Start(PrintChild(path)));
  ASSERT_EQ(child_.Ask("open 1 1"), "0");
  ASSERT_EQ(child_.Ask("put child report line"), "0");
  ASSERT_EQ(child_.Ask("flush"), "0");

  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(fhtest::ProbeLock(fd, F_RDLCK, 0, INT64_MAX), F_WRLCK)
      << "the holder keeps the file lock while the stream is open";
  close(fd);

  for (uint8_t truncate : {1, 0}) {
    SCOPED_TRACE(truncate);
    NamedFcb(&fcb_, path);
    EXPECT_EQ(FhOpenP(&fcb_, truncate, 80, 0, 1, 0), FH_S01);
    EXPECT_EQ(fcb_.fd, 0);
    EXPECT_EQ(fhtest::ReadFile(path), "child report line\n");
    OsFree(fcb_.path);
    OsFree(fcb_.bufferBlock);
    memset(&fcb_, 0, sizeof fcb_);
  }

  ASSERT_EQ(child_.Ask("put more from the child"), "0");
  ASSERT_EQ(child_.Ask("close"), "0");
  EXPECT_EQ(fhtest::ReadFile(path), "child report line\nmore from the child\n");
  NamedFcb(&fcb_, path);
  EXPECT_EQ(FhOpenP(&fcb_, 0, 80, 0, 1, 0), 0) << "free again once the holder closed";
}

// With descriptor 0 free the open may be given it, which the lock call
// takes for "no descriptor": the file lock must still be taken.
TEST_F(PrintFilesTest, OpenOnAFreeDescriptorZeroTakesTheFileLock) {
  const std::string path = Path("zero.lst");
  NamedFcb(&fcb_, path);
  int savedStdin = dup(0);
  close(0);
  FhErrorCode rc = FhOpenP(&fcb_, 1, 80, 0, 0, 0);
  std::string seen;
  if (rc == 0) {
    fhtest::ChildProcess probe;
    if (probe.Start(fhtest::LockChild(path))) seen = probe.Ask("probe r 0 " + Num(INT64_MAX));
    probe.Stop();
    (void)PutText(&fcb_, "line\n");
    rc = FhCloseP(&fcb_, 1, 0);
  }
  bool zeroFree = fcntl(0, F_GETFD) == -1;
  if (savedStdin >= 0) {
    dup2(savedStdin, 0);
    close(savedStdin);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, "W");
  EXPECT_TRUE(zeroFree);
  EXPECT_EQ(fhtest::ReadFile(path), "line\n");
}

// A shared open waits for the holder; while it waits it must not empty the
// holder's file, and once granted its truncation applies.
TEST_F(PrintFilesTest, SharedOpenWaitsUntilTheHolderClosesAndTruncatesOnlyThen) {
  const std::string path = Path("wait.lst");
  NamedFcb(&fcb_, path);
  ASSERT_EQ(FhOpenP(&fcb_, 1, 80, 0, 1, 0), 0);
  ASSERT_EQ(PutText(&fcb_, "holder line\n"), 0);

  // The file is read by another process: closing a descriptor of it here
  // would drop this process's lock and let the waiter in.
  const std::string cat = "cat '" + path + "'";
  ASSERT_TRUE(child_.Start(PrintChild(path)));
  ASSERT_TRUE(child_.Send("open 1 0"));
  EXPECT_EQ(child_.Receive(400), "") << "the shared open must still be waiting";
  EXPECT_EQ(fhtest::RunCommand(cat), "holder line\n");
  ASSERT_EQ(PutText(&fcb_, "holder's last line\n"), 0);
  EXPECT_EQ(fhtest::RunCommand(cat), "holder line\nholder's last line\n");
  EXPECT_EQ(child_.Receive(200), "") << "still waiting";

  int64_t t0 = fhtest::NowMs();
  ASSERT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  EXPECT_EQ(child_.Receive(), "0");
  EXPECT_LT(fhtest::NowMs() - t0, 5000);
  ASSERT_EQ(child_.Ask("put waiter line"), "0");
  ASSERT_EQ(child_.Ask("close"), "0");
  EXPECT_EQ(fhtest::ReadFile(path), "waiter line\n");
}

TEST_F(PrintFilesTest, SharedOpenInterruptedBySignalGivesOne) {
  const std::string path = Path("interrupt.lst");
  NamedFcb(&fcb_, path);
  ASSERT_EQ(FhOpenP(&fcb_, 1, 80, 0, 1, 0), 0);
  ASSERT_TRUE(child_.Start(PrintChild(path)));
  // The child's own 1-second alarm survives the open's 2-second alarm and
  // interrupts the wait for the lock.
  int64_t t0 = fhtest::NowMs();
  EXPECT_EQ(child_.Ask("open-interrupted 0 0", 10000), "1 fd 0");
  int64_t took = fhtest::NowMs() - t0;
  EXPECT_GE(took, 500);
  EXPECT_LT(took, 1900) << "the child's alarm, not the open's, ended the wait";
}

// The alarm around the open: a blocked open fails with S10 after it and
// does not end the process; afterwards the host's handler and the rest of
// its alarm are back.
TEST_F(PrintFilesTest, BlockedOpenFailsAfterTheOpenAlarm) {
  const std::string fifo = Path("printer.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(child_.Start(PrintChild(fifo)));
  std::string reply = child_.Ask("open-fifo 0 0", 15000);
  std::istringstream in(reply);
  int rc = -1;
  int64_t took = -1;
  std::string disposition;
  in >> rc >> took >> disposition;
  EXPECT_EQ(rc, FH_S10) << reply;
  EXPECT_GE(took, 1500) << reply;
  EXPECT_LT(took, 5000) << reply;
  EXPECT_EQ(disposition, "dfl") << reply;
}

int gHostAlarms = 0;
void HostAlarm(int) { ++gHostAlarms; }

TEST_F(PrintFilesTest, OpenPutsBackTheHostsAlarmHandlerAndTheRestOfItsAlarm) {
  struct sigaction mine, old;
  memset(&mine, 0, sizeof mine);
  mine.sa_handler = HostAlarm;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &mine, &old), 0);
  gHostAlarms = 0;
  alarm(20);

  NamedFcb(&fcb_, Path("alarm.lst"));
  EXPECT_EQ(FhOpenP(&fcb_, 1, 80, 0, 0, 0), 0);

  unsigned left = alarm(0);
  struct sigaction now;
  sigaction(SIGALRM, &old, &now);
  EXPECT_EQ(now.sa_handler, HostAlarm);
  EXPECT_GE(left, 18u);
  EXPECT_LE(left, 20u);
  EXPECT_EQ(gHostAlarms, 0);

  // Without an alarm of its own the host gets none back.
  sigaction(SIGALRM, &mine, nullptr);
  EXPECT_EQ(FhCloseP(&fcb_, 1, 0), 0);
  NamedFcb(&fcb_, Path("alarm2.lst"));
  EXPECT_EQ(FhOpenP(&fcb_, 1, 80, 0, 0, 0), 0);
  EXPECT_EQ(alarm(0), 0u);
  sigaction(SIGALRM, &old, nullptr);
}

} // namespace
