// fault_injection.cpp - the seam functions of SysFaults: each numbers its
// call, applies the plan, makes the system's own call and notes the call.
#include "support/fault_injection.h"

#include <fcntl.h>
#include <stdio.h>

#include <sstream>

namespace fhtest {

namespace {
// Puts hooks in place of the system calls made through gSys, so that chosen calls can fail or be
// shortened and each hooked call is recorded. Constructing a SysFaults sets gActive and installs
// the table; destroying it restores the default one. Each hook describes its call and hands Run a
// lambda; Run asks Next for a rule, makes or withholds the real call, and notes the outcome for
// Count and Describe. There is one gActive, so only one SysFaults can be in effect at a time.
SysFaults *gActive;
} // namespace

struct SysFaultsHooks {
  using Call = SysFaults::Call;

  // Runs real(cap) unless the plan fails the call; cap is what a
  // shortening leaves of the byte count (SIZE_MAX when none).  after: the
  // call is made even when the plan fails it (a close that fails has
  // closed all the same, as the system's does).
  template <typename Result, typename Real>
  static Result Run(SysKind kind, Call call, Real real, bool after = false) {
    // The call is numbered before it is made, so failed calls count towards later rules too.
    const SysFaults::Rule *rule = gActive->Next(kind);
    call.kind = kind;
    // A rule with error 0 is a shortening and falls through to the real call, with keep as its
    // cap.
    if (rule && rule->error) {
      if (after)
        (void)real(SIZE_MAX);
      call.result = -1;
      call.error = rule->error;
      call.injected = true;
      gActive->Note(call);
      // Set after Note, which could change errno; the caller must see the planned error.
      errno = rule->error;
      return static_cast<Result>(-1);
    }
    Result r = real(rule ? rule->keep : SIZE_MAX);
    // Saved at once for the same reason, and put back before returning.
    int e = errno;
    call.result = static_cast<int64_t>(r);
    // errno has meaning only after a failure, so a success is noted with 0.
    call.error = r < 0 ? e : 0;
    // True for a shortening even when keep was large enough to cut nothing.
    call.injected = rule != nullptr;
    gActive->Note(call);
    errno = e;
    return r;
  }

  static Call Of(int fd, int64_t offset = 0, int64_t length = 0) {
    Call c = {};
    c.fd = fd;
    c.offset = offset;
    c.length = length;
    return c;
  }

  static int Open(const char *path, int flags, mode_t mode) {
    // No descriptor exists yet, so -1 is noted; the new one appears as the result.
    return Run<int>(kSysOpen, Of(-1), [&](size_t) { return kSysDefault.open(path, flags, mode); });
  }
  static int Close(int fd) {
    return Run<int>(
        kSysClose, Of(fd), [&](size_t) { return kSysDefault.close(fd); }, true);
  }
  static int Fclose(FILE *stream) {
    // The stream cannot be used after fclose, so its descriptor is taken beforehand. Sharing
    // kSysClose puts close and fclose in one numbering.
    return Run<int>(
        kSysClose, Of(fileno(stream)), [&](size_t) { return kSysDefault.fclose(stream); }, true);
  }
  static int Fstat(int fd, struct stat *st) {
    return Run<int>(kSysFstat, Of(fd), [&](size_t) { return kSysDefault.fstat(fd, st); });
  }
  static off_t Lseek(int fd, off_t offset, int whence) {
    // The whence value travels in the length field, where Describe picks it up.
    return Run<off_t>(kSysLseek, Of(fd, offset, whence),
                      [&](size_t) { return kSysDefault.lseek(fd, offset, whence); });
  }
  static ssize_t Read(int fd, void *buffer, size_t count) {
    // The note keeps the count asked for: a read of 100 with keep 10 is noted as 100 with a result
    // of at most 10.
    return Run<ssize_t>(kSysRead, Of(fd, 0, static_cast<int64_t>(count)), [&](size_t cap) {
      return kSysDefault.read(fd, buffer, count < cap ? count : cap);
    });
  }
  static ssize_t Write(int fd, const void *data, size_t count) {
    return Run<ssize_t>(kSysWrite, Of(fd, 0, static_cast<int64_t>(count)), [&](size_t cap) {
      size_t n = count < cap ? count : cap;
      // A keep of 0 reports that nothing was written without making the system call; a request for
      // zero bytes is still passed on.
      return n == 0 && count != 0 ? 0 : kSysDefault.write(fd, data, n);
    });
  }
  static ssize_t Pread(int fd, void *buffer, size_t count, off_t offset) {
    Call c = Of(fd, offset, static_cast<int64_t>(count));
    c.positioned = true;
    return Run<ssize_t>(kSysRead, c, [&](size_t cap) {
      return kSysDefault.pread(fd, buffer, count < cap ? count : cap, offset);
    });
  }
  static ssize_t Pwrite(int fd, const void *data, size_t count, off_t offset) {
    Call c = Of(fd, offset, static_cast<int64_t>(count));
    c.positioned = true;
    return Run<ssize_t>(kSysWrite, c, [&](size_t cap) {
      size_t n = count < cap ? count : cap;
      return n == 0 && count != 0 ? 0 : kSysDefault.pwrite(fd, data, n, offset);
    });
  }
  static int Ftruncate(int fd, off_t size) {
    return Run<int>(kSysFtruncate, Of(fd, size),
                    [&](size_t) { return kSysDefault.ftruncate(fd, size); });
  }
  static int Lock(int fd, int cmd, struct flock *range) {
    // Copied before the call, because F_GETLK overwrites the range with what it finds.
    Call c = Of(fd, range->l_start, range->l_len);
    c.cmd = cmd;
    c.type = range->l_type;
    return Run<int>(kSysLock, c, [&](size_t) { return kSysDefault.lock(fd, cmd, range); });
  }
  static int Fcntl(int fd, int cmd, int arg) {
    Call c = Of(fd, arg);
    c.cmd = cmd;
    return Run<int>(kSysFcntl, c, [&](size_t) { return kSysDefault.fcntl(fd, cmd, arg); });
  }
  static int Unlink(const char *path) {
    return Run<int>(kSysUnlink, Of(-1), [&](size_t) { return kSysDefault.unlink(path); });
  }

  // The entries are positional and must follow the member order of SysTable.
  static constexpr SysTable kTable = {Open,   Close,  Fclose,    Fstat, Lseek, Read, Write,
                                      Pread,  Pwrite, Ftruncate, Lock,  Fcntl, Unlink};
};

// gActive is set before the hooks are installed, since Run uses it without a null check; the
// destructor goes in the reverse order.
SysFaults::SysFaults() {
  gActive = this;
  gSys = SysFaultsHooks::kTable;
}

SysFaults::~SysFaults() {
  gSys = kSysDefault;
  gActive = nullptr;
}

void SysFaults::Fail(SysKind kind, uint32_t nth, int error, uint32_t count) {
  // nth counts from now, with 1 for the next call: after three reads, nth 2 gives first = 5, the
  // second read from here.
  rules_.push_back({kind, seen_[kind] + nth, count, error, 0});
}

void SysFaults::Shorten(SysKind kind, uint32_t nth, size_t keep) {
  rules_.push_back({kind, seen_[kind] + nth, 1, 0, keep});
}

void SysFaults::Clear() {
  rules_.clear();
  trace_.clear();
  // With the counters at zero, later rules count from a fresh start; the hooks stay installed.
  for (uint32_t &n : seen_)
    n = 0;
}

const SysFaults::Rule *SysFaults::Next(SysKind kind) {
  uint32_t n = ++seen_[kind];
  // The earliest added rule that matches wins. First 5 with count 2 covers calls 5 and 6, and
  // testing n >= first beforehand keeps the unsigned subtraction from wrapping.
  for (const Rule &r : rules_)
    if (r.kind == kind && n >= r.first && (r.count == kForEver || n - r.first < r.count))
      return &r;
  return nullptr;
}

uint32_t SysFaults::Count(SysKind kind) const {
  uint32_t n = 0;
  // Injected failures are in the trace too, so they are counted.
  for (const Call &c : trace_)
    n += c.kind == kind;
  return n;
}

std::string SysFaults::Describe() const {
  std::ostringstream out;
  for (const Call &c : trace_) {
    out << SysKindName(c.kind) << " fd " << c.fd;
    if (c.kind == kSysLock)
      out << (c.cmd == F_SETLKW ? " wait " : " ")
          << (c.type == F_UNLCK   ? "unlock"
              : c.type == F_WRLCK ? "write"
                                  : "read")
          << " at " << c.offset << " len " << c.length;
    else if (c.kind == kSysRead || c.kind == kSysWrite) {
      out << " count " << c.length;
      // A plain read or write notes offset 0, which is not its file position, so the offset is
      // shown only for positioned calls.
      if (c.positioned) out << " at " << c.offset;
    }
    else if (c.kind == kSysLseek)
      out << " to " << c.offset << " whence " << c.length;
    out << " -> " << c.result;
    if (c.error)
      out << " errno " << c.error;
    if (c.injected)
      out << " (injected)";
    out << "\n";
  }
  return out.str();
}

} // namespace fhtest
