// aam_files.h - AAM FCBs as a host hands them to the library: the FCB with
// the zeroed control block hung on it, the header image a PREP is given,
// and the frame of a test that makes its files in a fresh temporary
// directory and closes whatever is still open when it ends.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/aam_format.h"

namespace fhtest {

// One AAM FCB with its control block, both zeroed, the block in
// fcb.kindBlock.  Never copied; nothing is closed when it goes.
struct AamFile {
  FCB fcb;
  std::unique_ptr<AamBlock> block = std::make_unique<AamBlock>();
  AamFile();
  AamFile(const AamFile &) = delete;
  AamFile &operator=(const AamFile &) = delete;

  AamBlock &b() { return *block; }
  bool open() const { return fcb.fd || block->fd; }
};

// What PREP is given: the record format and the header fields.
struct AamShape {
  uint16_t recordLength = 20;
  uint8_t fileFlags = FH_FILE_FIXED;
  uint8_t optionFlags = 0;
  uint8_t eorType = 2; // LF
  bool upperKeys = false;
  // Key table: (start column, length) pairs.
  std::vector<std::pair<int16_t, uint16_t>> keys = {{0, 3}};
  uint16_t selectColumn = 0;
  uint8_t selectLength = 0;
  uint8_t selectOperator = '=';
  std::string selectValue;
};

// Puts the shape into the FCB and the block's header image, then PREP.
FhErrorCode PrepAam(AamFile &f, const AamShape &shape, const std::string &data,
                    const std::string &index, uint32_t flags);

// WRITE of the record (ended by its EOR) through the test host's list.
FhErrorCode WriteAam(AamFile &f, const std::string &record);
// UPDATE of the current record with the record's characters.
FhErrorCode UpdateAam(AamFile &f, const std::string &record);

// A bound test host, a fresh temporary directory holding data_ and index_,
// and the AamFiles the test made, closed (when open) as it ends.
class AamFilesTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  void CloseFiles();
  AamFile &File();
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_, data_, index_;
  std::vector<std::unique_ptr<AamFile>> files_;
};

} // namespace fhtest
