// isam_build.cpp - the bottom-up ISAM builder of INDEX: the keys arrive
// from the sort in key order and fill one sector per level, a full sector
// sending its last-arrived key one level up as the separator; deleted
// records of the scan go to the deleted-record list.  The tree is closed
// bottom-up, the root, the head of the list and the header are written
// last over the placeholder at the start of the file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/isam_build.h"
#include "utilities/sort_run.h"

namespace {

uint8_t *LevelBuf(IsamBuild *b, int level) { return b->buffers + size_t(level) * kIsiSectorSize; }
uint8_t *DdrBuf(IsamBuild *b) { return b->buffers + size_t(kBuildDdrBuffer) * kIsiSectorSize; }

// The sector's level field, preset in each level buffer.
void PresetLevel(uint8_t *sector, int level) {
  IsiPutU16(sector + kIsiTreeLevel, static_cast<uint16_t>(level), kIsiNativeOrder);
}

// The duplicate message; the key is written as its bytes stand (it may
// hold NULs).  Dropping: the "ignored" form.
void DuplicateMessage(CmdData *c, const uint8_t *entry, bool dropping) {
  char head[96];
  snprintf(gFormat, sizeof gFormat,
           dropping ? "Duplicate Key ignored at:%%16%sX Key:" : "Duplicate Key at:%%16%sX Key:",
           gLongLongFormat);
  int n = snprintf(head, sizeof head, gFormat, static_cast<unsigned long long>(EntryPos(entry)));
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof head)) n = static_cast<int>(sizeof head) - 1;
  uint32_t keyLen = static_cast<uint32_t>(c->keyLen);
  uint8_t line[96 + kIsiMaxKeyLength + 4];
  memcpy(line, head, static_cast<size_t>(n));
  memcpy(line + n, entry + 10, keyLen);
  size_t at = static_cast<size_t>(n) + keyLen;
  if (c->errFd >= 0) {
    memcpy(line + at, " \r\n", 3);
    SysWrite(c->errFd, line, at + 3);
  }
  if (c->noDup) {
    // The information stream takes text: a NUL of the key shows as a blank.
    for (size_t i = static_cast<size_t>(n); i < at; i++)
      if (line[i] == 0) line[i] = ' ';
    memcpy(line + at, " \n", 3);
    CmdOutInfoString(reinterpret_cast<char *>(line));
  }
}

bool SameAsPrevious(const IsamBuild *b, const uint8_t *entry) {
  return b->havePrev && memcmp(entry + 10, b->prev + kIsiEntryFields, size_t(b->keyLen)) == 0;
}

// Drops a duplicate key (under drop duplicates).
void Drop(CmdData *c, const uint8_t *entry) {
  if (c->errFile && !c->dupQuiet) DuplicateMessage(c, entry, true);
  else if (c->noDup) DuplicateMessage(c, entry, true);
  if (c->dupIgnored != 0x7FFFFFFF) c->dupIgnored++;
}

// Writes one full deleted-record sector at the end of the file.  0 or -8.
int WriteFullDdr(CmdData *c, IsamBuild *b) {
  uint8_t *s = DdrBuf(b);
  s[kIsiDdrMarks] = kIsiDdrMark0;
  s[kIsiDdrMarks + 1] = kIsiDdrMark1;
  IsiPutU32(s + kIsiDdrNext, b->ddrLink, kIsiNativeOrder);
  b->nextSector += BuildStep(b);
  b->ddrLink = b->nextSector;
  uint8_t copy[kIsiSectorSize];
  memcpy(copy, s, sizeof copy);
  if (b->swapped) XlatIsiDDR(copy, sizeof copy, 0, kIsiXlatBeforeWrite);
  int64_t at = static_cast<int64_t>(IsiSectorOffset(b->nextSector, b->numberForm));
  // The tree's sectors follow through the output buffer from the file's
  // end.
  if (SysPwrite(c->outFd, copy, sizeof copy, at) != static_cast<ssize_t>(sizeof copy) ||
      SysLseek(c->outFd, at + kIsiSectorSize, SEEK_SET) < 0) {
    BuildWriteFailed();
    return -8;
  }
  memset(s, 0, kIsiSectorSize);
  return 0;
}

// Appends one DRN to the deleted-record buffer.  0 or -8.
int AppendDrn(CmdData *c, IsamBuild *b, uint32_t drn) {
  uint8_t *s = DdrBuf(b);
  uint16_t count = IsiGetU16(s + kIsiDdrCount, kIsiNativeOrder);
  if (count >= kIsiDdrSlots) {
    int rc = WriteFullDdr(c, b);
    if (rc) return rc;
    count = 0;
  }
  IsiPutU32(s + 4u * count, drn, kIsiNativeOrder);
  IsiPutU16(s + kIsiDdrCount, static_cast<uint16_t>(count + 1), kIsiNativeOrder);
  return 0;
}

// Deleted runs seen before the record length was known, numbered now.
int ResolvePending(CmdData *c, IsamBuild *b) {
  if (b->pendingCount == 0 || c->maxRecLen <= 0) return 0;
  uint64_t slot = static_cast<uint64_t>(c->maxRecLen);
  for (uint32_t i = 0; i < b->pendingCount; i++) {
    uint64_t bytes = b->pendingBytes[i] ? b->pendingBytes[i] : slot;
    for (uint64_t at = 0; at + slot <= bytes; at += slot) {
      int rc = AppendDrn(c, b, static_cast<uint32_t>((b->pendingStart[i] + at) / slot));
      if (rc) return rc;
    }
  }
  b->pendingCount = 0;
  return 0;
}

// The data file's name for the header: no drive, under z no directory.
void HeaderName(const CmdData *c, char *out, size_t cap) {
  const char *name = c->inName;
  if (name[0] && name[1] == ':') name += 2;
  if (c->noPath) {
    const char *slash = strrchr(name, '/');
    if (slash) name = slash + 1;
  }
  size_t n = strnlen(name, cap - 1);
  memcpy(out, name, n);
  out[n] = 0;
}

void ClosingMessages(CmdData *c) {
  SortRun *run = Run();
  if (c->dupRejected > 0)
    CmdOut("Data file has %u duplicate key entries.\n", static_cast<unsigned>(c->dupRejected));
  if (c->shortSeen) {
    if (c->compressedSeen)
      CmdOutInfoString("Data file has variable length records and space compression.\n");
    else if (!run->varAfterDeleted || c->variable)
      CmdOutInfoString("Data file has variable length records.\n");
    else
      CmdOutInfoString("Data file record encountered with position invalid for fixed length "
                       "records.\n");
    if (c->badFormat) CmdOutInfoString("Record longer than maximum record length was found.\n");
  } else if (c->compressedSeen) {
    CmdOutInfoString("Data file has space compression.\n");
  }
}

} // namespace

void BuildWriteFailed(void) {
  int e = errno;
  CmdOut("\n%s%d\n", "Unable to write segment of index file. Errno=", e);
}

int BuildSetup(int32_t keyLength, int32_t entrySize, bool numberForm, bool swapped) {
  CmdData *c = Cmd();
  IsamBuild *b = Build();
  uint8_t *keep = b->buffers;
  memset(b, 0, sizeof *b);
  b->buffers = keep;
  b->ddrLink = kIsiNone;
  b->ddrHead = kIsiNone;
  b->keyLen = keyLength;
  b->entrySize = entrySize > 0 ? entrySize : 16;
  uint32_t fill = c->fillPercent > 0 && c->fillPercent <= 100 ? uint32_t(c->fillPercent) : 100;
  b->keysPerSector = (kIsiEntryArea / uint32_t(b->entrySize)) * fill / 100;
  if (b->keysPerSector == 0) b->keysPerSector = 1;
  b->numberForm = numberForm;
  b->swapped = swapped;
  if (b->buffers == nullptr)
    b->buffers = static_cast<uint8_t *>(CmdMalloc((kBuildDdrBuffer + 1) * kIsiSectorSize));
  if (b->buffers == nullptr) {
    CmdOutInfoString("ISI buffer allocation failed.\n");
    return -9;
  }
  memset(b->buffers, 0, (kBuildDdrBuffer + 1) * kIsiSectorSize);
  for (int i = 0; i < kBuildLevels; i++) PresetLevel(LevelBuf(b, i), i);
  b->nextSector = numberForm ? kIsiHeadNumber : kIsiHeadByte;
  return 0;
}

uint32_t BuildFlushLevel(int level) {
  CmdData *c = Cmd();
  IsamBuild *b = Build();
  uint8_t *s = LevelBuf(b, level);
  int rc;
  if (b->swapped) {
    uint8_t copy[kIsiSectorSize];
    memcpy(copy, s, sizeof copy);
    XlatIsiTree(copy, sizeof copy, static_cast<uint16_t>(b->entrySize));
    rc = OutWrite(c->outFd, copy, kIsiSectorSize);
  } else {
    rc = OutWrite(c->outFd, s, kIsiSectorSize);
  }
  // The buffer starts over empty: no stale entries reach the next sector.
  memset(s, 0, kIsiSectorSize);
  PresetLevel(s, level);
  if (rc != 0) return 0;
  b->nextSector += BuildStep(b);
  return b->nextSector;
}

int BuildCloseTree(void) {
  CmdData *c = Cmd();
  IsamBuild *b = Build();
  uint32_t carried = 0;
  for (int level = 0; level < b->highest; level++) {
    uint8_t *s = LevelBuf(b, level);
    IsiPutU32(s + kIsiTreeGreater, carried, kIsiNativeOrder);
    if (s[kIsiTreeCount] != 0) {
      carried = BuildFlushLevel(level);
      if (carried == 0) {
        BuildWriteFailed();
        return -157;
      }
    }
  }
  if (OutFlush(c->outFd) != 0 || SysLseek(c->outFd, kIsiRootByte, SEEK_SET) < 0) {
    BuildWriteFailed();
    return -157;
  }
  uint8_t *root = LevelBuf(b, b->highest);
  IsiPutU32(root + kIsiTreeGreater, carried, kIsiNativeOrder);
  uint32_t saved = b->nextSector;
  uint32_t done = BuildFlushLevel(b->highest);
  b->nextSector = saved;
  if (done == 0 || OutFlush(c->outFd) != 0) {
    BuildWriteFailed();
    return -157;
  }
  return 0;
}

int indexMain(int32_t keyLength, int32_t entrySize) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  IsamBuild *b = Build();
  bool numberForm = c->fixedRecords != 0;
  int rc = BuildSetup(keyLength, entrySize, numberForm, false);
  if (rc) return rc;
  uint8_t zero[kIsiControlSize] = {};
  if (SysPwrite(c->outFd, zero, sizeof zero, 0) != static_cast<ssize_t>(sizeof zero) ||
      SysLseek(c->outFd, kIsiControlSize, SEEK_SET) < 0) {
    BuildWriteFailed();
    return -157;
  }
  rc = SortMain();
  if (rc) return rc;
  rc = ResolvePending(c, b);
  if (rc) return rc;
  if (b->pendingCount) {
    // Only deleted space and no length to number it by.
    b->pendingCount = 0;
  }
  // The list's full sectors were written at the file's end; the tree's
  // sectors follow them through the output buffer.
  rc = BuildCloseTree();
  if (rc) return rc;
  // The head of the deleted-record list, right behind the root.
  uint8_t *d = DdrBuf(b);
  if (IsiGetU16(d + kIsiDdrCount, kIsiNativeOrder) != 0) {
    d[kIsiDdrMarks] = kIsiDdrMark0;
    d[kIsiDdrMarks + 1] = kIsiDdrMark1;
    IsiPutU32(d + kIsiDdrNext, b->ddrLink, kIsiNativeOrder);
    b->ddrHead = numberForm ? kIsiHeadNumber : kIsiHeadByte;
    if (SysPwrite(c->outFd, d, kIsiSectorSize, kIsiHeadByte) !=
        static_cast<ssize_t>(kIsiSectorSize)) {
      BuildWriteFailed();
      return -157;
    }
  } else if (b->ddrLink != kIsiNone) {
    // Full sectors only can not happen (a full head is written only when
    // one more DRN arrives); kept for safety: the newest full one is the head.
    b->ddrHead = b->ddrLink;
  }

  // The header.
  uint32_t eor = c->binEor ? c->eorLenBinary : c->eorLen;
  int64_t txt;
  if (c->maxRecLen > 0) txt = int64_t(c->maxRecLen) - eor;
  else if (c->recLen > 0) txt = int64_t(c->recLen) - c->eorLen;
  else if (run->recordsRead == 0) {
    CmdOutInfoString("\aNull file must have record length on command line\n");
    return -151;
  } else txt = 0;
  if (txt < 0) txt = 0;
  if (txt > 65535) txt = 65535;
  uint8_t h[kIsiHeaderSize] = {};
  memcpy(h, "KISI", 4);
  IsiPutU16(h + kIsiHdrVersion, kIsiVersion, kIsiNativeOrder);
  uint8_t f1 = c->eorBits & kIsiF1EorMask;
  if (c->binary && !c->binEor) f1 |= kIsiF1Builder;
  if (c->upperCase) f1 |= kIsiF1UpperKeys;
  if (c->noDup) f1 |= kIsiF1NoDupKeys;
  if (c->spaceComp) f1 |= kIsiFormatCompressed;
  else if (c->variable) f1 |= kIsiFormatVariable;
  else if (c->pConds[0].column != 0 || c->psCount) f1 |= kIsiFormatAtEnd;
  else if (c->writeAtEof) f1 |= kIsiFormatAtEnd;
  h[kIsiHdrFlag1] = f1;
  h[kIsiHdrFlag2] = static_cast<uint8_t>((numberForm ? kIsiF2NumberForm : 0) | c->osType);
  IsiPutU16(h + kIsiHdrTxtRecLen, static_cast<uint16_t>(txt), kIsiNativeOrder);
  IsiPutU16(h + kIsiHdrKeyLength, static_cast<uint16_t>(keyLength), kIsiNativeOrder);
  uint64_t size = run->inputSize;
  uint64_t next = size;
  if (numberForm) {
    uint64_t slot = uint64_t(txt) + eor;
    // Rounded up: a last record without its end of record keeps its DRN.
    next = slot ? (size + slot - 1) / slot : 0;
  }
  IsiPutU32(h + kIsiHdrNextSeqDRN, static_cast<uint32_t>(next), kIsiNativeOrder);
  IsiPutU32(h + kIsiHdrDDRSector, b->ddrHead, kIsiNativeOrder);
  IsiPutU32(h + kIsiHdrRootSector, numberForm ? kIsiRootNumber : kIsiRootByte, kIsiNativeOrder);
  IsiPutU32(h + kIsiHdrFreeSector, kIsiNone, kIsiNativeOrder);
  // The keys in the tree: a dropped duplicate is no active record.
  IsiPutU32(h + kIsiHdrActiveCount, static_cast<uint32_t>(b->keysPlaced), kIsiNativeOrder);
  IsiPutU32(h + kIsiHdrDeletedCount, run->deleted, kIsiNativeOrder);
  memcpy(h + kIsiHdrTests, c->pConds, sizeof c->pConds);
  memcpy(h + kIsiHdrKeys, c->keyRanges, sizeof c->keyRanges);
  HeaderName(c, reinterpret_cast<char *>(h + 240), 256);
  snprintf(reinterpret_cast<char *>(h + 496), kCmdHeaderCmdSize, "%s", c->headerCmd);
  if (SysPwrite(c->outFd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    BuildWriteFailed();
    return -157;
  }
  ClosingMessages(c);
  return 0;
}

int InsertKey(uint32_t lessThan) {
  CmdData *c = Cmd();
  IsamBuild *b = Build();
  const uint8_t *entry = Run()->currentEntry;
  if (lessThan == 0) {
    // A key from the sort starts at the bottom.
    b->level = 0;
    if (b->keysDelivered == 0) {
      // The scan is over: deleted runs still waiting get their numbers
      // before any tree sector takes a place in the file.
      int rc = ResolvePending(c, b);
      if (rc) return -2;
    }
    b->keysDelivered++;
  }
  uint8_t *s = LevelBuf(b, b->level);
  uint32_t count = s[kIsiTreeCount];
  if (count != b->keysPerSector) {
    uint16_t dup = 0;
    if (SameAsPrevious(b, entry)) {
      if (c->dupIgnore) {
        Drop(c, entry);
        return 0;
      }
      if (c->errFile || c->noDup) DuplicateMessage(c, entry, false);
      dup = static_cast<uint16_t>(IsiGetU16(b->prev + 8, kIsiNativeOrder) + 1);
      if (c->dupRejected != 0x7FFFFFFF) c->dupRejected++;
    }
    uint8_t *e = s + count * uint32_t(b->entrySize);
    uint64_t pos = EntryPos(entry);
    uint16_t len = EntryLen(entry);
    uint32_t drn = b->numberForm ? static_cast<uint32_t>(pos / (len ? len : 1))
                                 : static_cast<uint32_t>(pos);
    memset(e, 0, size_t(b->entrySize));
    IsiPutU32(e, drn, kIsiNativeOrder);
    IsiPutU32(e + 4, lessThan, kIsiNativeOrder);
    IsiPutU16(e + 8, dup, kIsiNativeOrder);
    IsiPutU16(e + 10, len, kIsiNativeOrder);
    memcpy(e + kIsiEntryFields, entry + 10, size_t(b->keyLen));
    memcpy(b->prev, e, size_t(b->entrySize));
    b->havePrev = 1;
    b->keysPlaced++;
    s[kIsiTreeCount] = static_cast<uint8_t>(count + 1);
    return 0;
  }
  if (lessThan == 0 && c->dupIgnore && SameAsPrevious(b, entry)) {
    Drop(c, entry);
    return 0;
  }
  IsiPutU32(s + kIsiTreeGreater, lessThan, kIsiNativeOrder);
  uint32_t written = BuildFlushLevel(b->level);
  if (written == 0) return -2;
  b->level++;
  if (b->level > b->highest) b->highest = b->level;
  if (b->level < kBuildLevels) return InsertKey(written);
  snprintf(gFormat, sizeof gFormat,
           "\nError! Tree level limit (%%d) can only support %%%su records for this ISI file! ",
           gLongLongFormat);
  uint64_t capacity = 1;
  bool over = false;
  for (int i = 0; i < kBuildLevels && !over; i++) {
    if (capacity > ~uint64_t(0) / (uint64_t(b->keysPerSector) + 1)) over = true;
    else capacity *= uint64_t(b->keysPerSector) + 1;
  }
  capacity = over ? ~uint64_t(0) : capacity - 1;
  char text[200];
  int n = snprintf(text, sizeof text - 3, gFormat, kBuildLevels,
                   static_cast<unsigned long long>(capacity));
  if (n > 0 && c->errFd >= 0) {
    if (n > static_cast<int>(sizeof text) - 3) n = static_cast<int>(sizeof text) - 3;
    memcpy(text + n, "\r\n", 2);
    SysWrite(c->errFd, text, static_cast<size_t>(n) + 2);
  }
  return -13;
}

int InsertDDRN(void) {
  CmdData *c = Cmd();
  IsamBuild *b = Build();
  if (c->writeAtEof) return 0;
  if (!b->numberForm) return AppendDrn(c, b, static_cast<uint32_t>(c->recordOffset));
  if (c->maxRecLen <= 0) {
    // No record length yet: the run is numbered once one is known.
    if (b->pendingCount >= kBuildPending) {
      CmdOutInfoString("Too many deleted records before the first record; give the record "
                       "length (L).\n");
      return -8;
    }
    b->pendingStart[b->pendingCount] = c->recordOffset;
    b->pendingBytes[b->pendingCount] = Run()->pendingRunBytes;
    b->pendingCount++;
    return 0;
  }
  int rc = ResolvePending(c, b);
  if (rc) return rc;
  return AppendDrn(c, b, static_cast<uint32_t>(c->recordOffset / uint64_t(c->maxRecLen)));
}

void CmdBuilderFreeBuffers(void) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  IsamBuild *b = Build();
  if (b->buffers) {
    CmdFree(b->buffers);
    b->buffers = nullptr;
  }
}
