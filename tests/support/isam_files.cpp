// isam_files.cpp - ISAM FCBs, their PREP and OPEN, and the test frame
// around them.
#include "support/isam_files.h"

#include <string.h>

#include "support/test_host.h"

namespace fhtest {

// Prepares ISAM control blocks, runs PREP, OPEN and WRITE on them, and turns a read's outcome into
// text a test can compare. Record contents travel through the bound test host: WriteIsam leaves
// them where the write-list callback finds them, and ReadOutcome picks up what the read-list
// callback stored. BindTestHost must therefore have run first, which SetUp sees to.
IsamFile::IsamFile() {
  memset(&fcb, 0, sizeof fcb);
  memset(static_cast<void *>(fd.get()), 0, FH_ISIFD_SIZE);
  fcb.kindBlock = fd.get();
}

void SetShape(FCB &fcb, const IsamShape &shape) {
  fcb.recordLength = shape.recordLength;
  fcb.fileFlags = shape.fileFlags;
  fcb.optionFlags = shape.optionFlags;
  fcb.eorType = shape.eorType;
  fcb.indexFlags = shape.indexFlags;
}

FhErrorCode PrepIsam(FCB &fcb, const IsamShape &shape, const std::string &data,
                     const std::string &index, const char *keys, uint32_t flags, int *keyLength) {
  SetShape(fcb, shape);
  // The caller gets the builder's int as it came, while PREP gets it cut to 16 bits.
  int length = keys ? FhBuildIsiKeySpecsFromBuffer(&fcb, keys, int(strlen(keys))) : 0;
  if (keyLength) *keyLength = length;
  return FhPrepIEx(&fcb, data.c_str(), index.c_str(), keys, flags, static_cast<uint16_t>(length));
}

FhErrorCode OpenIsam(FCB &fcb, const IsamShape &shape, const std::string &index, uint32_t flags) {
  SetShape(fcb, shape);
  return FhOpenI(&fcb, index.c_str(), flags);
}

int WriteIsam(FCB &fcb, const std::string &record, const char *key) {
  Host().writeRecord = record;
  Host().writeEor = true;
  return FhWriteI(&fcb, key, key ? static_cast<uint16_t>(strlen(key)) : 0, nullptr);
}

std::string ReadOutcome(int rc) {
  if (rc != 0) return "status " + std::to_string(rc);
  // Tested before the record, because readRecord is cleared only when the read-list callback runs
  // and may still hold an earlier read's text.
  if (Host().u.overFlag) return "OVER";
  std::string r = Host().readRecord;
  while (!r.empty() && (r.back() == ' ' || r.back() == '\n')) r.pop_back();
  return r;
}

void IsamFilesTest::SetUp() {
  BindTestHost();
  Fresh();
}

void IsamFilesTest::TearDown() {
  CloseFiles();
  FreeLockNodePool();
  RemoveTree(dir_);
}

void IsamFilesTest::CloseFiles() {
  for (auto &f : files_)
    if (f->open()) FhCloseI(&f->fcb, 0);
  files_.clear();
}

void IsamFilesTest::Fresh() {
  CloseFiles();
  if (!dir_.empty()) RemoveTree(dir_);
  dir_ = MakeTempDir();
  data_ = Path(dataName_);
  index_ = Path(indexName_);
}

IsamFile &IsamFilesTest::File() {
  // The vector holds pointers, so references handed out earlier stay good when it grows.
  files_.push_back(std::make_unique<IsamFile>());
  return *files_.back();
}

} // namespace fhtest
