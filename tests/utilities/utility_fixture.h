// utility_fixture.h - a bound test host in a fresh working directory, with
// the utilities' command block, for the utility suites.
#pragma once

#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fh_utilities.h"
#include "support/test_host.h"
#include "utilities/cmd_data.h"

class UtilityTest : public ::testing::Test {
protected:
  void SetUp() override {
    host = &fhtest::BindTestHost();
    ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
    dir = fhtest::MakeTempDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    FhSetPlbCurDir(nullptr, 0);
    EXPECT_EQ(chdir(savedCwd), 0);
    fhtest::RemoveTree(dir);
    FhCmdCleanup();
  }
  // A zeroed block with the defaults, as a run starts with.
  CmdData &Block() {
    if (pCmdData == nullptr) pCmdData = static_cast<CmdData *>(CmdMalloc(kCmdBlockSize));
    memset(pCmdData, 0, kCmdBlockSize);
    CmdSetDefaults();
    return *pCmdData;
  }
  std::string Path(const std::string &rel) const { return dir + "/" + rel; }
  bool Exists(const std::string &rel) const { return access(Path(rel).c_str(), F_OK) == 0; }
  // Runs FhSortIndex on a command string (copied: the splitter writes into it).
  int Run(const std::string &command, bool sort) {
    text = command;
    text.push_back(0);
    return FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, sort ? 1 : 0);
  }
  std::string AllMessages() const {
    std::string all;
    for (auto &m : host->infoMessages) all += m;
    return all;
  }
  fhtest::TestHost *host = nullptr;
  char savedCwd[4096];
  std::string dir;
  std::string text;
};
