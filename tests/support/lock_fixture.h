// lock_fixture.h - the frame of a lock test: a freshly bound test host, one
// data file in a temporary directory, and the other process that is asked
// what it sees held.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "support/test_host.h"

namespace fhtest {

class LockFileTest : public ::testing::Test {
protected:
  explicit LockFileTest(std::string contents = std::string(100, 'x'))
      : contents_(std::move(contents)) {}

  void SetUp() override {
    BindTestHost();
    dir_ = MakeTempDir();
    path_ = dir_ + "/data.txt";
    WriteFile(path_, contents_);
  }

  // A suite closes its FCBs first: the node pool goes after them.
  void TearDown() override {
    child_.Stop();
    FreeLockNodePool();
    RemoveTree(dir_);
  }

  // What the other process, a LockChild, sees held at [start, start + len).
  std::string Probe(int64_t start, int64_t len = 1) {
    return child_.Ask("probe " + Num(start) + " " + Num(len));
  }

  std::string dir_, path_;
  ChildProcess child_;

private:
  std::string contents_;
};

} // namespace fhtest
