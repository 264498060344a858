// text_fixture.h - the frame of a text-file test: a freshly bound test host,
// a temporary directory, and FCBs that are closed when the test ends.
#pragma once

#include <string.h>

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace fhtest {

class TextFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    BindTestHost();
    dir_ = MakeTempDir();
  }

  void TearDown() override {
    for (FCB &f : fcbs_)
      if (f.fd) FhCloseD(&f, 0);
    RemoveTree(dir_);
  }

  std::string Path(const char *name) const { return dir_ + "/" + name; }

  // A zeroed FCB that the fixture closes at the end of the test.
  FCB &Fcb() {
    fcbs_.emplace_back();
    memset(&fcbs_.back(), 0, sizeof(FCB));
    return fcbs_.back();
  }

  std::string dir_;
  std::deque<FCB> fcbs_;
};

// printf's own padding is the oracle for blank-filled fixed records.
inline std::string Printf(const std::string &args) { return RunCommand("printf " + args); }

} // namespace fhtest
