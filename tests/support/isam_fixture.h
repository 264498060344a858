// isam_fixture.h - the frame of an ISAM engine test: a freshly bound test
// host, a temporary directory with the index's path, the verify-log lines
// the engine asked for, and descriptors freed when the test ends.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "support/test_host.h"

namespace fhtest {

// The verify-log lines of the running test, in order.
inline std::vector<std::string> &IsamLog() {
  static std::vector<std::string> log;
  return log;
}
inline bool IsamLogged(const std::string &part) {
  for (const std::string &e : IsamLog())
    if (e.find(part) != std::string::npos) return true;
  return false;
}

class IsamFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    BindTestHost();
    dir_ = MakeTempDir();
    path_ = dir_ + "/index.isi";
    IsamLog().clear();
    IsiSetLogObserver(Observe);
  }

  void TearDown() override {
    for (auto &d : descriptors_) IsiFree(d.get());
    descriptors_.clear();
    IsiSetLogObserver(nullptr);
    FreeLockNodePool();
    RemoveTree(dir_);
  }

  // A fresh descriptor attached to the file at path_ (opened with access),
  // not yet read; freed when the test ends.
  IsiFD &Attach(uint8_t modeBits, int access = O_RDWR) {
    descriptors_.push_back(std::make_unique<IsiFD>());
    IsiFD &d = *descriptors_.back();
    IsiInit(&d);
    int osFd = open(path_.c_str(), access | O_CLOEXEC);
    EXPECT_GE(osFd, 0);
    EXPECT_EQ(IsiAttach(&d, osFd, path_.c_str(), modeBits), FH_OK);
    return d;
  }

  std::string dir_, path_;
  std::vector<std::unique_ptr<IsiFD>> descriptors_;

private:
  static void Observe(const IsiFD *, unsigned, const char *text, size_t) {
    IsamLog().push_back(text);
  }
};

} // namespace fhtest
