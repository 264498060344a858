// child_process.cpp - the forked command child and the lock probe.
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace fhtest {
namespace {

// Parent-side channel ends of the children still running.  A new child
// closes them, or an older child would not see end of input while a
// younger one kept its channel open.
std::vector<int> &LiveChannels() {
  static std::vector<int> fds;
  return fds;
}

// The monotonic clock keeps timeouts right when the wall clock is changed.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string OneLine(std::string text) {
  // The newline marks the end of a message, so one inside the text would split it in two and put
  // later replies out of step.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text + '\n';
}

[[noreturn]] void ChildLoop(int fd, const ChildProcess::Handler &handler) {
  std::string buffer;
  char chunk[512];
  for (;;) {
    // One recv may bring several commands or part of one, so complete lines in the buffer are
    // served before more is read.
    size_t eol = buffer.find('\n');
    if (eol != std::string::npos) {
      std::string command = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      if (!SendAll(fd, OneLine(handler(command)))) _exit(0);
      continue;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

} // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(Handler handler) {
  // A second Start would overwrite the pid and channel of a child not yet reaped.
  if (pid_ > 0) return false;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    // These are the child's own copies; closing them leaves the parent's channels open.
    for (int other : LiveChannels()) close(other);
    ChildLoop(sv[1], handler);
  }
  // While the parent kept this end, it would not see end of file when the child leaves.
  close(sv[1]);
  pid_ = pid;
  fd_ = sv[0];
  pending_.clear();
  LiveChannels().push_back(fd_);
  return true;
}

bool ChildProcess::Send(const std::string &command) {
  if (fd_ < 0) return false;
  return SendAll(fd_, OneLine(command));
}

std::string ChildProcess::Receive(int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // A line already held is returned before the deadline is checked, so it arrives even with a
    // timeout of 0.
    size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (fd_ < 0) return std::string();
    int64_t left = deadline - NowMs();
    // A negative timeout would make poll wait without limit; 0 still checks once.
    if (left < 0) left = 0;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::string();
    char chunk[512];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

std::string ChildProcess::Ask(const std::string &command, int timeoutMs) {
  if (!Send(command)) return std::string();
  return Receive(timeoutMs);
}

int ChildProcess::Stop() {
  if (fd_ >= 0) {
    auto &live = LiveChannels();
    // Must leave the list before the close: the system may reuse the number, and the next child
    // would then close an unrelated descriptor.
    live.erase(std::remove(live.begin(), live.end(), fd_), live.end());
    // The end of input this causes makes an idle child leave, so it comes before the wait.
    close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r = 0;
  // A blocking waitpid has no timeout, so this asks every 5 ms for up to 5 seconds; r stays 0
  // while the child runs.
  for (int64_t give_up = NowMs() + 5000; NowMs() < give_up;) {
    r = waitpid(pid_, &status, WNOHANG);
    if (r != 0 && !(r < 0 && errno == EINTR)) break;
    usleep(5000);
  }
  if (r == 0) {
    // Stuck in a handler (a lock that never comes): end it.
    kill(pid_, SIGKILL);
    // A killed child still has to be reaped, or it would remain a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return status;
}

int ProbeLock(int fd, short type, int64_t start, int64_t len, pid_t *holder) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  // Without a conflict F_GETLK changes only l_type, so there is no owner to report.
  if (holder) *holder = fl.l_type == F_UNLCK ? 0 : fl.l_pid;
  return fl.l_type;
}

} // namespace fhtest
