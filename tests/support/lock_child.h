// lock_child.h - the other process of the lock tests: a handler for
// ChildProcess that keeps descriptors of one file of its own and answers
// the lock commands every such test needs; a suite adds its own commands.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <sstream>
#include <string>

#include "fhlib.h"

namespace fhtest {

// Sets fcb up the way an open does before its lock call: initialised, with
// the mode bits and a descriptor of its own on path (flags as for open(2)).
// False when the file cannot be opened.
inline bool OpenFcb(FCB *fcb, const std::string &path, uint8_t modeBits, int flags = O_RDWR) {
  memset(fcb, 0, sizeof *fcb);
  FhInitFcb(fcb);
  fcb->modeBits = modeBits;
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd <= 0) return false; // descriptor 0 would read as "not open"
  fcb->fd = fd;
  return true;
}

// Commands (offsets and lengths in decimal; LEN is 1 when left out, 0
// means up to the largest offset as fcntl has it; r or w picks a read or
// a write lock, w when left out):
//   probe [r|w] START [LEN]      what another process holds that such a
//                                lock would meet: "U", "R" or "W" (with
//                                kTypeAndHolder "R PID" or "W PID")
//   lock [r|w] START [LEN]       F_SETLK; reply 0 or -errno
//   lockw [r|w] START [LEN]      F_SETLKW: waits for the lock
//   unlock START [LEN]           reply 0 or -errno
//   sleep-unlock MS START [LEN]  waits MS milliseconds, then unlocks
//   sleep MS                     waits MS milliseconds; reply 0
//   textlock MODEBITS            the open-mode lock of a text open
//                                (TextLock) on the child's own FCB;
//                                reply its status
//   exit                         leaves at once, without a reply: every
//                                lock of the child goes with it
// Anything else is "unknown OP".
//
// The descriptor and the FCB are opened at the first command that needs
// them (the FCB again after a refused TextLock freed it), never before: a
// suite whose file is a FIFO opens it only in its own commands.  Closing
// any descriptor of the file in the child drops all of the child's locks
// on it, the ones taken through the other descriptor included.
//
// A suite derives and overrides Command.  Pass the derived object itself
// to ChildProcess::Start: the handler is copied, and a copy made through a
// LockChild reference would lose the suite's commands.
class LockChild {
public:
  enum ProbeReply { kType, kTypeAndHolder };

  explicit LockChild(std::string path, ProbeReply reply = kType);
  LockChild(const LockChild &) = default;
  LockChild &operator=(const LockChild &) = default;
  virtual ~LockChild() = default;

  std::string operator()(const std::string &line);

protected:
  // The suite's own commands, asked before the common ones: the reply, or
  // nullopt to leave the command to them.  args stands behind the command
  // word.
  virtual std::optional<std::string> Command(const std::string &op, std::istringstream &args);

  const std::string &path() const { return path_; }
  // The child's descriptor of the file, opened read-write; -1 when the
  // file cannot be opened.
  int Fd();
  // The child's own FCB of the file, as an open leaves it before its lock
  // call, with a descriptor of its own; fd 0 when the file cannot be opened.
  FCB &Fcb();
  // The probe reply for [start, start + len).
  std::string Probe(short type, int64_t start, int64_t len);

private:
  std::string path_;
  ProbeReply reply_;
  int fd_ = -1;
  FCB fcb_{};
};

} // namespace fhtest
