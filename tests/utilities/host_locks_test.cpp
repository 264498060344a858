// host_locks_test.cpp - an in-process utility run keeps the host's locks:
// every descriptor it opens on a file the host holds locks on (the input,
// the search probes) closes through the file table, so another process
// still meets the host's record lock and open-mode lock afterwards.
#include <fcntl.h>

#include "core/fcb.h"
#include "core/record_locks.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "tests/utilities/utility_fixture.h"

namespace {

using HostLocksTest = UtilityTest;

TEST_F(HostLocksTest, ARunOverALockedFileLeavesTheHostsLocks) {
  std::string data = Path("data.txt");
  fhtest::WriteFile(data, "one\ntwo\nthree\n");
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  ASSERT_EQ(FhOpenD(&fcb, data.c_str(), fhtest::kOpenLf, 0), 0);
  fcb.lockFlags |= kLockRecordMode;
  ASSERT_EQ(LockFileRecord(&fcb, 4, 1), 0);
  host->env["PLB_PATH"] = dir; // the name is probed along the search path too
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(data)));
  ASSERT_EQ(child.Ask("probe 4 1"), "W");

  EXPECT_EQ(Run("data.txt,sorted.txt -1", true), 0);
  EXPECT_EQ(child.Ask("probe 4 1"), "W");
  // The records differ in length: the index is built and then refused.
  EXPECT_EQ(Run("data.txt,data.isi -1", false), -10);
  EXPECT_EQ(child.Ask("probe 4 1"), "W");
  EXPECT_EQ(child.Ask("probe " + fhtest::Num(fhtest::kOpenModeByte) + " 1"), "R");

  ASSERT_EQ(FhCloseD(&fcb, 0), 0);
  EXPECT_EQ(child.Ask("probe 0 0"), "U");
  child.Stop();
  fhtest::FreeLockNodePool();
}

} // namespace
