// fault_injection.h - faults and a trace through the library's system-call
// seam (core/sys.h): fail the n-th call of a kind with an errno, cut the
// n-th read or write short, and record every call in order.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/sys.h"

namespace fhtest {

// While an instance lives, the seam's table points at its functions, which
// apply the plan and then make the system's own call; its destructor puts
// the system's table back.  One at a time.  The calls are numbered per
// kind from the instance's start (or the last Clear), 1 first.
//
// A forked child inherits the plan: fork only without one.
class SysFaults {
public:
  SysFaults();
  ~SysFaults();
  SysFaults(const SysFaults &) = delete;
  SysFaults &operator=(const SysFaults &) = delete;

  // Calls nth .. nth+count-1 of the kind fail with error, doing nothing.
  // count kForEver: every call from the nth on.
  static constexpr uint32_t kForEver = UINT32_MAX;
  void Fail(SysKind kind, uint32_t nth, int error, uint32_t count = 1);
  // Read or write number nth moves at most keep bytes (0 for a write: it
  // takes nothing, and says nothing).
  void Shorten(SysKind kind, uint32_t nth, size_t keep);

  // Forgets the plan, the numbering and the trace.
  void Clear();

  // One call as it reached the seam.
  struct Call {
    SysKind kind;
    int fd;
    int cmd;        // lock: F_SETLK or F_SETLKW
    short type;     // lock: F_RDLCK, F_WRLCK or F_UNLCK
    int64_t offset; // lock: start; lseek, pread, pwrite: offset; ftruncate: size
    int64_t length; // lock: length; read, write: bytes asked; lseek: whence
    int64_t result; // what the call returned
    int error;      // errno when it failed
    bool injected;  // the plan made it fail or shortened it
    bool positioned; // a read or write at offset (pread, pwrite)
  };
  const std::vector<Call> &Trace() const { return trace_; }
  // How many calls of the kind the trace holds.
  uint32_t Count(SysKind kind) const;
  // The trace in one line per call, for a failure message.
  std::string Describe() const;

private:
  struct Rule {
    SysKind kind;
    uint32_t first, count;
    int error; // 0: a shortening
    size_t keep;
  };
  friend struct SysFaultsHooks;
  // The rule for the next call of the kind (numbering it), or null.
  const Rule *Next(SysKind kind);
  void Note(const Call &call) { trace_.push_back(call); }

  std::vector<Rule> rules_;
  uint32_t seen_[kSysKinds] = {};
  std::vector<Call> trace_;
};

} // namespace fhtest
