// aam_files.cpp - AAM FCBs, their PREP, and the test frame around them.
#include "support/aam_files.h"

#include <string.h>

#include "support/test_host.h"

namespace fhtest {

// Builds zeroed FCBs with their control blocks, fills them from a shape, and drives writes and
// updates through the bound test host. SetUp binds that host, and PrepAam must complete the header
// image before it calls FhPrepA. WriteAam and UpdateAam leave the record in Host() instead of
// passing it as an argument, so each call replaces the record of the one before.
AamFile::AamFile() {
  memset(&fcb, 0, sizeof fcb);
  memset(static_cast<void *>(block.get()), 0, FH_AAMBLOCK_SIZE);
  fcb.kindBlock = block.get();
}

FhErrorCode PrepAam(AamFile &f, const AamShape &shape, const std::string &data,
                    const std::string &index, uint32_t flags) {
  f.fcb.recordLength = shape.recordLength;
  f.fcb.fileFlags = shape.fileFlags;
  f.fcb.optionFlags = shape.optionFlags;
  f.fcb.eorType = shape.eorType;
  AamHeader &h = f.block->header;
  AamHeaderInit(&h);
  h.recordLength = shape.recordLength;
  // Pairs past kAamKeys are ignored without an error.
  for (size_t i = 0; i < shape.keys.size() && i < kAamKeys; i++) {
    h.keyStart[i] = shape.keys[i].first;
    h.keyLength[i] = shape.keys[i].second;
  }
  h.selectColumn = shape.selectColumn;
  h.selectLength = shape.selectLength;
  h.selectOperator = shape.selectOperator;
  // A longer value is cut, and no terminator is added; after a shorter one the bytes stay as
  // AamHeaderInit left them.
  memcpy(h.selectValue, shape.selectValue.data(),
         shape.selectValue.size() < kAamSelectValueSize ? shape.selectValue.size()
                                                         : kAamSelectValueSize);
  f.block->flags = shape.upperKeys ? kAamBUpperKeys : 0;
  return FhPrepA(&f.fcb, data.c_str(), index.c_str(), flags);
}

FhErrorCode WriteAam(AamFile &f, const std::string &record) {
  Host().writeRecord = record;
  Host().writeEor = true;
  return FhWriteA(&f.fcb, nullptr);
}

FhErrorCode UpdateAam(AamFile &f, const std::string &record) {
  Host().writeRecord = record;
  Host().writeEor = true;
  return FhUpdateA(&f.fcb, nullptr);
}

void AamFilesTest::SetUp() {
  BindTestHost();
  dir_ = MakeTempDir();
  data_ = Path("data.txt");
  index_ = Path("data.aam");
}

void AamFilesTest::TearDown() {
  CloseFiles();
  FreeLockNodePool();
  RemoveTree(dir_);
}

void AamFilesTest::CloseFiles() {
  // An AamFile does not close itself, so this pass must come before the list is cleared.
  for (auto &f : files_)
    if (f->open()) FhCloseA(&f->fcb, 0);
  files_.clear();
}

AamFile &AamFilesTest::File() {
  // Each AamFile is its own heap object, so references handed out earlier survive growth of the
  // vector, until CloseFiles.
  files_.push_back(std::make_unique<AamFile>());
  return *files_.back();
}

} // namespace fhtest
