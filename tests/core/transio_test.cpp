// The plain path of the transaction-aware I/O calls.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/trans.h"
#include "support/test_host.h"

namespace {

// With no transaction set up, each call is expected to act on the descriptor as the plain system
// call would; the second test links a transaction file for another descriptor and expects the
// same.
TEST(TransIo, PlainCallsOutsideATransaction) {
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  int fd = open((dir + "/f").c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(TransWrite(fd, "hello", 5), 5);
  EXPECT_EQ(TransLseek(fd, 0, SEEK_END), 5);
  char buf[8];
  // The seek left the position at 5, the end, so the read gives 0, not an error.
  EXPECT_EQ(TransRead(fd, buf, sizeof buf), 0);
  EXPECT_EQ(TransLseek(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(TransRead(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "ell");
  // Offsets past 4 GiB reach the disk as 64-bit positions.
  EXPECT_EQ(TransLseek(fd, 5LL << 32, SEEK_SET), 5LL << 32);
  EXPECT_EQ(TransLseek(-1, 0, SEEK_SET), -1);
  close(fd);
  fhtest::RemoveTree(dir);
}

TEST(TransIo, DescriptorNotInTheRunningTransactionReachesTheDisk) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  int fd = open((dir + "/f").c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  TransFile other{};
  // Only a number for the lookup to match; no I/O is done on it.
  other.fd = fd + 100;
  h.g.saveLevel = 1;
  h.g.transFileList = &other;
  EXPECT_EQ(TransFindByFd(fd), nullptr);
  EXPECT_EQ(TransFindByFd(fd + 100), &other);
  EXPECT_EQ(TransWrite(fd, "abc", 3), 3);
  EXPECT_EQ(fhtest::ReadFile(dir + "/f"), "abc");
  // The node stays linked, so the null result comes from the level alone.
  h.g.saveLevel = 0; // no transaction: the list is not consulted
  EXPECT_EQ(TransFindByFd(fd + 100), nullptr);
  // The node lives on this test's stack, so the host must not keep its address after the return.
  h.g.transFileList = nullptr;
  close(fd);
  fhtest::RemoveTree(dir);
}

} // namespace
