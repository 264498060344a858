// sort_output.cpp - the output hooks of the final merge pass: the sorted
// record itself, the record reformatted field by field, or the tag record
// (SORT) and the key handed to the ISAM builder (INDEX).
#include <string.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/sort_run.h"

namespace {

// The record of the entry inside its input's window, reloading the window
// once; its bytes (those in the data file: a last record without end of
// record has fewer than its length) or null.
const uint8_t *RecordBytes(const uint8_t *entry, uint32_t *have) {
  SortRun *run = Run();
  MergeInput *in = &Cmd()->merge[run->current];
  uint64_t pos = EntryPos(entry);
  uint64_t end = pos + EntryLen(entry);
  if (end > run->inputSize) end = run->inputSize;
  if (pos > end) return nullptr;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (in->window && pos >= in->windowStart && end <= in->windowEnd &&
        in->windowStart != ~uint64_t(0)) {
      *have = static_cast<uint32_t>(end - pos);
      return in->window + (pos - in->windowStart);
    }
    if (attempt == 0) PreLoadBuffer(in);
  }
  return nullptr;
}

} // namespace

int CopyRecord(uint8_t *entry) {
  CmdData *c = Cmd();
  uint32_t have = 0;
  const uint8_t *rec = RecordBytes(entry, &have);
  if (rec == nullptr) return -2;
  uint32_t length = EntryLen(entry);
  if (OutWrite(c->outFd, rec, have) != 0) return -158;
  // A last record without end-of-record bytes ends as every other does.
  if (have < length) {
    uint32_t missing = length - have;
    if (missing > c->eorLen) missing = c->eorLen;
    if (missing && OutWrite(c->outFd, c->eorBytes + (c->eorLen - missing), missing) != 0)
      return -158;
  }
  return 0;
}

int ReformatRecord(uint8_t *entry) {
  CmdData *c = Cmd();
  uint32_t have = 0;
  const uint8_t *rec = RecordBytes(entry, &have);
  if (rec == nullptr) return -2;
  uint32_t length = EntryLen(entry);
  uint32_t dataLen = length >= c->eorLen ? length - c->eorLen : 0;
  if (dataLen > have) dataLen = have;
  if (c->compressedSeen && !c->binary) {
    // TABs become blanks up to the highest column the specification reads.
    uint32_t limit = static_cast<uint32_t>(c->fmtMinRecLen);
    if (limit > kCmdReformatBufSize) limit = kCmdReformatBufSize;
    uint32_t col = 0;
    for (uint32_t i = 0; i < dataLen && col < limit; i++) {
      if (rec[i] == '\t') {
        uint32_t w = 8 - col % 8;
        while (w-- && col < limit) c->reformatBuf2[col++] = ' ';
      } else {
        c->reformatBuf2[col++] = rec[i];
      }
    }
    rec = c->reformatBuf2;
    dataLen = col;
  }
  uint8_t *out = c->reformatBuf1;
  uint32_t at = 0;
  for (int i = 0; i < 256 && c->fmtStart[i] != 65535; i++) {
    uint32_t start = c->fmtStart[i], len = c->fmtLen[i];
    if (len & 0x8000u) {
      len &= 0x7FFFu;
      if (start + len > sizeof c->fmtLiterals || at + len > kCmdReformatBufSize) return -2;
      memcpy(out + at, c->fmtLiterals + start, len);
    } else {
      if (at + len > kCmdReformatBufSize) return -2;
      if (start + len <= dataLen) {
        memcpy(out + at, rec + start, len);
      } else {
        memset(out + at, ' ', len);
        if (start < dataLen) memcpy(out + at, rec + start, dataLen - start);
      }
    }
    at += len;
  }
  if ((c->eorLen == 1 || c->eorLen == 2) && at + c->eorLen <= kCmdReformatBufSize) {
    memcpy(out + at, c->eorBytes, c->eorLen);
    at += c->eorLen;
  }
  return OutWrite(c->outFd, out, at) != 0 ? -158 : 0;
}

int WriteTagRecord(uint8_t *entry) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  if (c->isSort) return OutWrite(c->outFd, entry, c->tagKind) != 0 ? -1 : 0;
  run->currentEntry = entry;
  int32_t length = EntryLen(entry);
  if (c->maxRecLen == 0) {
    if (c->recLen) c->maxRecLen = c->recLen;
    else if (c->variable && length <= 255) c->maxRecLen = 256;
    else c->maxRecLen = length;
  } else if (length != c->maxRecLen) {
    bool longer = length > c->maxRecLen;
    uint8_t &said = longer ? run->saidLong2 : run->saidShort;
    if (c->diagnostics && !said) {
      said = 1;
      CmdOut(SortFormat64(longer ? "\nWriteTagRecord(2):\n1st Long Rec Length:%%d at LFA:0x%%.8%sX "
                                   "Max Allowed RecordLength:%%d!\n"
                                 : "\nWriteTagRecord(1):\n1st Short Rec Length:%%d at "
                                   "LFA:0x%%.8%sX Max Allowed RecordLength:%%d!\n"),
             length, static_cast<unsigned long long>(EntryPos(entry)), c->maxRecLen);
    }
    run->varAfterDeleted = 0;
    c->shortSeen = 1;
    if (longer) c->badFormat = 1;
  }
  int rc = gCmdIndexSeam.insertKey(0);
  if (rc == 0 || rc == -13) return rc;
  return -1;
}
