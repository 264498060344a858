// lock_child.cpp - the lock commands of the other process.
#include "support/lock_child.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/test_constants.h"

namespace fhtest {
namespace {

// Parses one command line at a time, carries it out on the child's own descriptor or FCB, and
// answers in text. The suite's Command is asked first, then the commands without a range are
// handled, and only the rest go through ParseRange. Fd and Fcb each open the file on first use, so
// range commands and textlock work through separate descriptors. An untouched Range asks for a
// write lock on one byte.
struct Range {
  short type = F_WRLCK;
  int64_t start = 0;
  int64_t len = 1;
};

// [r|w] START [LEN], the kind only where the command takes one.
bool ParseRange(std::istringstream &in, bool withKind, Range *r) {
  std::string word;
  if (!(in >> word)) return false;
  if (withKind && (word == "r" || word == "w")) {
    r->type = word == "r" ? F_RDLCK : F_WRLCK;
    if (!(in >> word)) return false;
  }
  char *end = nullptr;
  errno = 0;
  long long start = strtoll(word.c_str(), &end, 10);
  // The whole word must be a number: "12x" stops at the x and is refused, and errno catches a
  // value too large for long long, which strtoll would clamp.
  if (word.empty() || *end != 0 || errno != 0) return false;
  r->start = start;
  int64_t len = 0;
  // Without a readable LEN the default stays: "5" covers one byte, while "5 0" passes 0 on to
  // fcntl.
  if (in >> len) r->len = len;
  return true;
}

std::string SetLock(int fd, int cmd, short type, const Range &r) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = r.start;
  fl.l_len = r.len;
  return fcntl(fd, cmd, &fl) == 0 ? "0" : Num(-errno);
}

void SleepMs(int64_t ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms * 1000));
}

} // namespace

LockChild::LockChild(std::string path, ProbeReply reply) : path_(std::move(path)), reply_(reply) {}

std::optional<std::string> LockChild::Command(const std::string &, std::istringstream &) {
  return std::nullopt;
}

int LockChild::Fd() {
  if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  return fd_;
}

FCB &LockChild::Fcb() {
  if (fcb_.fd == 0) (void)OpenFcb(&fcb_, path_, 0);
  return fcb_;
}

std::string LockChild::Probe(short type, int64_t start, int64_t len) {
  int fd = Fd();
  if (fd < 0) return "open failed";
  pid_t holder = 0;
  int seen = ProbeLock(fd, type, start, len, &holder);
  if (seen == F_UNLCK) return "U";
  if (seen != F_RDLCK && seen != F_WRLCK) return "probe failed " + Num(errno);
  std::string reply = seen == F_RDLCK ? "R" : "W";
  if (reply_ == kTypeAndHolder) {
    reply += ' ';
    reply += Num(holder);
  }
  return reply;
}

std::string LockChild::operator()(const std::string &line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (std::optional<std::string> own = Command(op, in)) return *own;

  // Leaves without running destructors or flushing stdio buffers.
  if (op == "exit") _exit(0);
  if (op == "sleep") {
    int64_t ms = 0;
    in >> ms;
    SleepMs(ms);
    return "0";
  }
  if (op == "textlock") {
    int mode = 0;
    in >> mode;
    FCB &f = Fcb();
    if (f.fd == 0) return "open failed";
    f.modeBits = static_cast<uint8_t>(mode);
    return Num(TextLock(&f)); // frees the FCB when refused
  }

  const bool withKind = op == "probe" || op == "lock" || op == "lockw";
  if (!withKind && op != "unlock" && op != "sleep-unlock") return "unknown " + op;
  int64_t ms = 0;
  // MS stands before START, so it has to be taken off the stream before ParseRange sees it.
  if (op == "sleep-unlock" && !(in >> ms)) return "bad command: " + line;
  Range r;
  if (!ParseRange(in, withKind, &r)) return "bad command: " + line;
  if (op == "probe") return Probe(r.type, r.start, r.len);
  int fd = Fd();
  if (fd < 0) return "open failed";
  if (op == "lock") return SetLock(fd, F_SETLK, r.type, r);
  if (op == "lockw") return SetLock(fd, F_SETLKW, r.type, r);
  // Only unlock and sleep-unlock get this far; for unlock ms is still 0 and there is no wait.
  SleepMs(ms);
  return SetLock(fd, F_SETLK, F_UNLCK, r);
}

} // namespace fhtest
