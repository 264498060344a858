// isam_files.h - ISAM FCBs as a host hands them to the engine: the FCB
// with the zeroed descriptor hung on it, the record shape it carries into
// PREP and OPEN, and the frame of a test that makes its files in a fresh
// temporary directory and closes whatever is still open when it ends.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/isam_io.h"

namespace fhtest {

// One ISAM FCB with the descriptor a host allocates for it: both zeroed,
// the descriptor in fcb.kindBlock.  Never copied (the FCB points at the
// descriptor); nothing is closed when it goes.
struct IsamFile {
  FCB fcb;
  std::unique_ptr<IsiFD> fd = std::make_unique<IsiFD>();
  IsamFile();
  IsamFile(const IsamFile &) = delete;
  IsamFile &operator=(const IsamFile &) = delete;

  IsiFD &d() { return *fd; }
  bool open() const { return fcb.fd || fd->fd; }
};

// What the FCB says of its records before PREP or OPEN; a field left 0 is
// left for the engine (or the index) to fill.
struct IsamShape {
  uint16_t recordLength = 0;
  uint8_t fileFlags = 0;
  uint8_t optionFlags = 0;
  uint8_t eorType = 0;
  uint8_t indexFlags = 0;
};

// Fixed records of the length, each ended by LF.
inline IsamShape FixedRecords(uint16_t length) {
  return {.recordLength = length, .fileFlags = FH_FILE_FIXED, .eorType = 2};
}

// Puts the shape's fields into the FCB.
void SetShape(FCB &fcb, const IsamShape &shape);

// The shape, the key specifications built from keys (none when null; what
// the builder gave lands in *keyLength), then PREP of data and index.
FhErrorCode PrepIsam(FCB &fcb, const IsamShape &shape, const std::string &data,
                     const std::string &index, const char *keys, uint32_t flags,
                     int *keyLength = nullptr);

// The shape, then OPEN of an existing index (on a fresh FCB: the fields
// the shape leaves 0 are cleared).
FhErrorCode OpenIsam(FCB &fcb, const IsamShape &shape, const std::string &index, uint32_t flags);

// WRITE of the record (ended by its EOR) with the key given, or with the
// key from the record when key is null.
int WriteIsam(FCB &fcb, const std::string &record, const char *key = nullptr);

// What a read verb gave: "status N" when it failed, "OVER" when it found
// nothing, else the record without its trailing blanks and LF.
std::string ReadOutcome(int rc);

// A bound test host, a fresh temporary directory holding data_ and index_,
// and the IsamFiles the test made, closed (when open) as it ends.
class IsamFilesTest : public ::testing::Test {
protected:
  explicit IsamFilesTest(std::string indexName = "data.isi", std::string dataName = "data.txt")
      : indexName_(std::move(indexName)), dataName_(std::move(dataName)) {}

  void SetUp() override;
  void TearDown() override;

  // Closes the open files and forgets them all.
  void CloseFiles();
  // Closes the files and starts over in a new directory, the old one gone.
  void Fresh();

  IsamFile &File();
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_, data_, index_;
  std::vector<std::unique_ptr<IsamFile>> files_;

private:
  std::string indexName_, dataName_;
};

} // namespace fhtest
