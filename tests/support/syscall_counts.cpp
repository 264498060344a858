// syscall_counts.cpp - counting and finding a verb's system calls.
#include "support/syscall_counts.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "core/sys.h"

namespace fhtest {

// Measures a verb's system calls and searches the resulting trace. Counted prints one line of
// totals and returns the calls in a vector, which FindCall and FindLastCall scan with the caller's
// predicate. The positions they give index that same vector, so a test can compare two of them to
// check order.
std::vector<SysFaults::Call> Counted(const char *name, const std::function<int()> &verb) {
  SysFaults trace;
  SysResetCounts();
  EXPECT_EQ(verb(), 0) << name;
  SysCounts counts = SysCountsNow();
  std::string line;
  uint32_t total = 0;
  for (int k = 0; k < kSysKinds; k++) {
    uint32_t n = counts[static_cast<SysKind>(k)];
    total += n;
    if (n) line += std::string(" ") + SysKindName(k) + " " + std::to_string(n);
  }
  printf("[ syscalls ] %-44s %2u:%s\n", name, total, line.c_str());
  if (::testing::Test::HasFailure() || getenv("FH_SYSCALL_TRACE"))
    printf("%s", trace.Describe().c_str());
  return trace.Trace();
}

int FindCall(const std::vector<SysFaults::Call> &trace, size_t from,
             const std::function<bool(const SysFaults::Call &)> &is) {
  for (size_t i = from; i < trace.size(); i++)
    if (is(trace[i])) return static_cast<int>(i);
  return -1;
}

int FindLastCall(const std::vector<SysFaults::Call> &trace,
                 const std::function<bool(const SysFaults::Call &)> &is) {
  // The decrement sits in the condition because size_t cannot go below 0: three calls are visited
  // as 2, 1, 0, and an empty trace ends at once.
  for (size_t i = trace.size(); i-- > 0;)
    if (is(trace[i])) return static_cast<int>(i);
  return -1;
}

} // namespace fhtest
