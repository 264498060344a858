// syscall_counts.h - what a verb costs in system calls: the counts per
// kind printed for whoever makes the verbs cheaper, and the trace kept for
// the test to look for the calls the locking rules ask for.
#pragma once

#include <stddef.h>

#include <functional>
#include <vector>

#include "support/fault_injection.h"

namespace fhtest {

// Runs the verb (which must answer 0) with the seam's counters reset and a
// trace kept, prints the calls it made per kind (and the whole trace when
// the test has failed or FH_SYSCALL_TRACE is set) and gives the trace.
std::vector<SysFaults::Call> Counted(const char *name, const std::function<int()> &verb);

// The position of the first call of the trace from `from` on that
// matches, or -1.
int FindCall(const std::vector<SysFaults::Call> &trace, size_t from,
             const std::function<bool(const SysFaults::Call &)> &is);
// The position of the last call that matches, or -1.
int FindLastCall(const std::vector<SysFaults::Call> &trace,
                 const std::function<bool(const SysFaults::Call &)> &is);

} // namespace fhtest
