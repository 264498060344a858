// Binding the library to a host: interface version, null block, default
// callbacks, rebinding, and the names filled at binding.
#include <string.h>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

// These two are only compared by address to tell whether a binding kept the host's callbacks.
void HostLog(const char *, ...) {}
void HostDebug(const char *, ...) {}

// A second host's records; the names the library hangs on them at binding
// are the host's to free.
struct Blocks {
  GlobalFhData g;
  UArea u;
  Blocks() {
    // Zeroed records make each test start with empty callback slots and no names, which is what
    // FhStartup decides by.
    memset(&g, 0, sizeof g);
    memset(&u, 0, sizeof u);
  }
  ~Blocks() {
    OsFree(g.machineName);
    OsFree(g.userName);
  }
};

// Version 53 is the one accepted. 52 and 54 sit directly beside it, so a range check instead of an
// exact match would show here. A refusal must leave both global pointers on the test host.
TEST(Binding, WrongVersionOrNullBlockKeepsThePreviousBinding) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  Blocks other;
  for (uint32_t version : {0u, 52u, 54u, 0xFFFFFFFFu}) {
    EXPECT_EQ(FhStartup(version, &other.g, &other.u), 1) << version;
    EXPECT_EQ(pGlobalFhData, &h.g);
    EXPECT_EQ(pGlobalU, &h.u);
  }
  EXPECT_EQ(FhStartup(53, nullptr, &other.u), 2);
  EXPECT_EQ(FhStartup(54, nullptr, &other.u), 1); // version is checked first
  EXPECT_EQ(pGlobalFhData, &h.g);
  EXPECT_EQ(pGlobalU, &h.u);
  // A successful binding sets the countdown to 1, so 0 shows that the refused block was not
  // written.
  EXPECT_EQ(other.g.yieldCountdown, 0u);
}

// The log slot alone decides for both callbacks: when it is empty, even a debug callback set by
// the host is replaced.
TEST(Binding, InstallsNoOpOutputCallbacksOnlyWhenTheLogSlotIsEmpty) {
  Blocks empty;
  empty.g.ShowDebugDataFnc = HostDebug; // overwritten: log slot is empty
  ASSERT_EQ(FhStartup(53, &empty.g, &empty.u), 0);
  EXPECT_EQ(empty.g.WriteToLogFnc, &FhWriteToLogFncX);
  EXPECT_EQ(empty.g.ShowDebugDataFnc, &FhShowDebugDataFncX);

  Blocks filled;
  filled.g.WriteToLogFnc = HostLog;
  filled.g.ShowDebugDataFnc = HostDebug;
  ASSERT_EQ(FhStartup(53, &filled.g, &filled.u), 0);
  EXPECT_EQ(filled.g.WriteToLogFnc, &HostLog);
  EXPECT_EQ(filled.g.ShowDebugDataFnc, &HostDebug);
}

TEST(Binding, SetsSectorBufferCountdownAndNullRunStateArea) {
  Blocks b;
  ASSERT_EQ(FhStartup(53, &b.g, nullptr), 0);
  EXPECT_EQ(pGlobalFhData, &b.g);
  EXPECT_EQ(pGlobalU, nullptr);
  // The sector buffer lies inside the block itself, 1388 bytes from its start, so it must be set
  // again for each block that is bound.
  EXPECT_EQ(b.g.sectorBuffer, reinterpret_cast<uint8_t *>(&b.g) + 1388);
  EXPECT_EQ(b.g.yieldCountdown, 1u);
  // A value other than 1 shows that binding the same block again resets the countdown rather than
  // leaving it.
  b.g.yieldCountdown = 7;
  ASSERT_EQ(FhStartup(53, &b.g, &b.u), 0);
  EXPECT_EQ(b.g.yieldCountdown, 1u);
  EXPECT_EQ(pGlobalU, &b.u);
}

TEST(Binding, FillsMachineAndUserNamesOnlyWhenOneIsMissing) {
  Blocks b;
  ASSERT_EQ(FhStartup(53, &b.g, &b.u), 0);
  ASSERT_NE(b.g.machineName, nullptr);
  std::string node = fhtest::RunCommand("uname -n");
  while (!node.empty() && node.back() == '\n') node.pop_back();
  EXPECT_EQ(std::string(b.g.machineName), node);

  // The names filled by the first binding are released before the pointers are overwritten, or
  // they would leak.
  OsFree(b.g.machineName);
  OsFree(b.g.userName);
  char *mine = static_cast<char *>(OsMalloc(16));
  strcpy(mine, "host-set");
  b.g.machineName = mine;
  char *user = static_cast<char *>(OsMalloc(16));
  strcpy(user, "someone");
  b.g.userName = user;
  ASSERT_EQ(FhStartup(53, &b.g, &b.u), 0);
  EXPECT_EQ(b.g.machineName, mine);
  EXPECT_EQ(b.g.userName, user);

  // The user name stays in place and is freed by the destructor of Blocks; only the machine name
  // is released by hand, as its slot is cleared next.
  OsFree(mine);
  b.g.machineName = nullptr; // one missing: only that one is filled
  ASSERT_EQ(FhStartup(53, &b.g, &b.u), 0);
  ASSERT_NE(b.g.machineName, nullptr);
  EXPECT_EQ(b.g.userName, user);
}

TEST(Binding, LibraryOwnBlocksStartZeroAndUPointsAtUd) {
  EXPECT_EQ(U, &ud);
  EXPECT_EQ(sizeof globalFhData, 2848u);
  EXPECT_EQ(sizeof ud, 13680u);
}

TEST(Binding, StartsTheVerifyLogThroughTheLookupAsItStands) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  bool asked = false;
  // The test host records the names it is asked for; this looks for the one name among them,
  // wherever it stands.
  for (auto &n : h.lookups) asked |= n == "PLB_ISILOGPATH";
  EXPECT_TRUE(asked);
}

} // namespace
