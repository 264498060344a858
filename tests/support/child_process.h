// child_process.h - a second process for the tests: a forked child that
// answers one-line commands over a socket pair, and a probe that asks the
// kernel whether another process holds a byte-range lock.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace fhtest {

// The child is forked from the test process, so it shares the test's
// memory image (the bound host, open descriptors) as it was at Start.  It
// runs the handler once per command line and writes the handler's result
// back as one line; newlines inside a command or reply become blanks.  On
// end of input it leaves with _exit(0) and never returns into the test
// framework.
//
// Remember that the child's POSIX locks are its own: closing any
// descriptor of a file in the child drops all the child's locks on it.
class ChildProcess {
public:
  using Handler = std::function<std::string(const std::string &command)>;

  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess();

  // Forks the child; false when the channel or the fork could not be made.
  bool Start(Handler handler);

  // Send and Receive split Ask for commands that block in the child (a
  // waiting lock): Send returns at once, Receive waits up to timeoutMs for
  // the reply line and returns "" on end of file or timeout.  A reply that
  // arrives after a timeout is kept for the next Receive.
  bool Send(const std::string &command);
  std::string Receive(int timeoutMs = 30000);

  // Send + Receive.
  std::string Ask(const std::string &command, int timeoutMs = 30000);

  // Closes the channel and reaps the child, killing it when it has not left
  // within a few seconds.  Returns the child's wait status, -1 when there
  // was no child.  Safe to call twice.
  int Stop();

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_; // bytes received past the last reply line
};

// F_GETLK on [start, start + len) for a lock of the given type (F_RDLCK or
// F_WRLCK).  Returns the type of a conflicting lock held by another process
// (F_RDLCK or F_WRLCK, its owner in *holder when given), F_UNLCK when none,
// or -1 when fcntl fails.  A process never sees its own locks this way, so
// probe from the process that does not hold them.
int ProbeLock(int fd, short type, int64_t start, int64_t len, pid_t *holder = nullptr);

} // namespace fhtest
