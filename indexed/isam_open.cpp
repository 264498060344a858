// isam_open.cpp - OPEN, PREP and CLOSE of ISAM files, and the key
// specification text that fills an index header's key table and selection
// tests.
//
// An ISAM file is two files hung on one FCB: the text data file in the FCB
// itself (opened through the text floor's OPENF or FhOpenFile and closed
// through TxtFree or FhCloseD), the index in the IsiFD of the FCB's
// kindBlock (attached with IsiAttach, closed with IsiFree).  Every failure
// after a file was opened closes it again, and leaves in the U area which
// of the two failed.
//
// PREP destroys nothing before it knows the new index is not the data file:
// the data file is opened without truncation and emptied only after its
// locks were granted and the index was shown to be another file; the index
// is opened without truncation and emptied once it was shown to differ
// from the data file.
#include "indexed/isam_open.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "core/upper.h"
#include "indexed/isam_format.h"
#include "indexed/isam_io.h"
#include "indexed/index_open.h"
#include "text/text_internal.h"

int gDefaultIsiCompactMode = 1;

static_assert(sizeof(FmanagerInfo) <= kIsiControlSize,
              "a redirect record fits the control bytes an open reads");

namespace {

// ---- Small helpers ---------------------------------------------------------------

IsiFD *Descriptor(FCB *fcb) { return static_cast<IsiFD *>(fcb->kindBlock); }

// The descriptor stands as the U area's error FCB: its first fields are an
// FCB's, so the index path is the failing name.
FCB *AsErrorFcb(IsiFD *fd) { return reinterpret_cast<FCB *>(fd); }

// The index failed: the descriptor is the error FCB, its path the name;
// then it is freed.
FhErrorCode FailIndex(IsiFD *fd, FhErrorCode status) {
  pGlobalU->errorFcb = AsErrorFcb(fd);
  FhMoveNameToUFcbName(AsErrorFcb(fd), nullptr);
  IsiFree(fd);
  return status;
}

// Both files go: the data FCB was the one that failed.
FhErrorCode FailBoth(FCB *fcb, IsiFD *fd, FhErrorCode status) {
  pGlobalU->errorFcb = fcb;
  FhMoveNameToUFcbName(fcb, nullptr);
  IsiFree(fd);
  TxtFree(fcb);
  return status;
}

// Both files go, the index (attached) was the one that failed.
FhErrorCode FailIndexAndData(FCB *fcb, IsiFD *fd, FhErrorCode status) {
  pGlobalU->errorFcb = AsErrorFcb(fd);
  FhMoveNameToUFcbName(AsErrorFcb(fd), nullptr);
  IsiFree(fd);
  TxtFree(fcb);
  return status;
}

// Both files go, the index (by name) was the one that failed.
FhErrorCode FailBothNamed(FCB *fcb, IsiFD *fd, FhErrorCode status, const char *name) {
  IsiFree(fd);
  TxtFree(fcb);
  RecordNameFailure(FH_NAME_ONLY, name);
  return status;
}

// The same with an error cell set after the frees (which keep errno).
FhErrorCode FailBothCell(FCB *fcb, IsiFD *fd, FhErrorCode status, int cell) {
  FhErrorCode st = FailBoth(fcb, fd, status);
  FhSetErrorNumber(cell);
  return st;
}

// The slot buffer of the data file: slot + 4 bytes, the record buffer two
// bytes into it (TextBufferCapacity counts from there).
bool AllocRecordBuffer(FCB *fcb, uint16_t slot) { return AllocSlotBuffer(fcb, uint32_t{slot} + 4); }

// Automatic compaction from open flags 0x8000 (on) and 0x10000 (off);
// neither or both: the default.
void SetCompaction(IsiFD *fd, uint32_t flags) {
  bool on = (flags & FH_ISAM_COMPACT_ON) != 0, off = (flags & FH_ISAM_COMPACT_OFF) != 0;
  bool compact = on == off ? gDefaultIsiCompactMode != 0 : on;
  if (compact)
    fd->stateC &= static_cast<uint8_t>(~kIsiCNoCompaction);
  else
    fd->stateC |= kIsiCNoCompaction;
}

// ---- The header image's key table and tests ----------------------------------------

uint8_t *KeyEntry(IsiFD *fd, unsigned i) { return fd->control + kIsiHdrKeyTable + 4 * i; }
uint8_t *TestEntry(IsiFD *fd, unsigned i) { return fd->control + kIsiHdrSelectTests + 4 * i; }
uint16_t U16(const uint8_t *p) { return IsiGetU16(p, kIsiNativeOrder); }

unsigned KeyCount(IsiFD *fd) {
  unsigned n = 0;
  while (n < kIsiKeySpans && U16(KeyEntry(fd, n) + 2) != 0) n++;
  return n;
}

unsigned TestCount(IsiFD *fd) {
  unsigned n = 0;
  while (n < kIsiSelectTests && U16(TestEntry(fd, n)) != 0) n++;
  return n;
}

bool HasSelectTest(IsiFD *fd) { return TestCount(fd) != 0; }

int KeyError(int cell) {
  FhSetErrorNumber(cell);
  return 0;
}
int Refuse(int cell) {
  FhSetErrorNumber(cell);
  return -1;
}

// Digits at text[*at] (bounded: a value past any record length stays past
// it), *at moved behind them.  False when there is no digit.
bool ReadNumber(const char *text, int length, int *at, uint32_t *value) {
  if (*at >= length || text[*at] < '0' || text[*at] > '9') return false;
  uint32_t v = 0;
  while (*at < length && text[*at] >= '0' && text[*at] <= '9') {
    if (v < 1000000) v = v * 10 + uint32_t(text[*at] - '0');
    (*at)++;
  }
  *value = v;
  return true;
}

void SkipDigits(const char *text, int length, int *at, int most) {
  for (int n = 0; *at < length && n < most && text[*at] >= '0' && text[*at] <= '9'; n++) (*at)++;
}

// An option with an optional "=" and a number behind it.
void SkipOptionValue(const char *text, int length, int *at) {
  if (*at < length && text[*at] == '=') (*at)++;
  SkipDigits(text, length, at, INT32_MAX);
}

int AddRange(FCB *fcb, IsiFD *fd, uint32_t n, uint32_t m) {
  if (n < 1 || n > m || m > fcb->recordLength) return KeyError(kKeyCellColumn);
  unsigned count = KeyCount(fd);
  for (unsigned i = 0; i < count; i++) {
    uint32_t start = U16(KeyEntry(fd, i)), len = U16(KeyEntry(fd, i) + 2);
    // [n-1, m) against [start, start + len)
    if (n - 1 < start + len && start < m) return KeyError(kKeyCellOverlap);
  }
  if (count >= kIsiKeySpans) return KeyError(kKeyCellTooManyKeys);
  IsiPutU16(KeyEntry(fd, count), static_cast<uint16_t>(n - 1), kIsiNativeOrder);
  IsiPutU16(KeyEntry(fd, count) + 2, static_cast<uint16_t>(m - n + 1), kIsiNativeOrder);
  return 1;
}

// 'p' column ('=' | '#') character, text[*at] just behind the 'p'.
int AddTest(FCB *fcb, IsiFD *fd, const char *text, int length, int *at) {
  unsigned count = TestCount(fd);
  if (count >= kIsiSelectTests) return KeyError(kKeyCellTooManyTests);
  uint32_t column = 0;
  (void)ReadNumber(text, length, at, &column);
  if (column < 1 || column > fcb->recordLength) return KeyError(kKeyCellTestColumn);
  if (*at + 1 >= length || (text[*at] != '=' && text[*at] != '#'))
    return KeyError(kKeyCellTestCompare);
  uint8_t comparison = text[*at] == '=' ? kIsiTestEqual : kIsiTestNotEqual;
  uint8_t character = static_cast<uint8_t>(text[*at + 1]);
  *at += 2;
  // In column order, behind the tests of the same column.
  unsigned pos = 0;
  while (pos < count && U16(TestEntry(fd, pos)) <= column) pos++;
  memmove(TestEntry(fd, pos + 1), TestEntry(fd, pos), 4 * (count - pos));
  uint8_t *e = TestEntry(fd, pos);
  IsiPutU16(e, static_cast<uint16_t>(column), kIsiNativeOrder);
  e[2] = comparison;
  e[3] = character;
  return 1;
}

// ---- The data file of an open index ------------------------------------------------

// The data file named in the header: next to the index first when the
// name has no directory of its own, then as named.  0, or -1 with the
// system's error and lastNameTried.
// ---- CLOSE pieces ---------------------------------------------------------------------

// Flushes a dirty index: 0 or a status.
FhErrorCode FlushIfDirty(IsiFD *fd) {
  if (fd->fd == 0 || !(fd->stateA & kIsiADirtyMask)) return 0;
  // A read-only open never writes its index (a file-list member's rebuilt
  // key table is only needed in memory).
  if (fd->modeBits & FH_MODE_READONLY) {
    fd->stateA &= static_cast<uint8_t>(~kIsiADirtyMask);
    return 0;
  }
  int r = IsamFlush(fd);
  return r == kIsiOk ? 0 : IsiStatus(r);
}

// The key specifications into the header image: the total key length, or
// -1 with the error cell set.
int ParseKeySpecs(FCB *fcb, IsiFD *fd, const char *text, int length) {
  if (!text || length < 0) length = 0;
  // A NUL ends the text.
  if (length > 0) length = static_cast<int>(strnlen(text, static_cast<size_t>(length)));

  int at = 0;
  while (at < length) {
    char c = text[at];
    char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      uint32_t n = 0, m;
      (void)ReadNumber(text, length, &at, &n);
      m = n;
      if (at < length) {
        // Behind a column: a range's '-' or the ',' before the next one,
        // never the text's last character.
        if ((text[at] != '-' && text[at] != ',') || at + 1 >= length)
          return Refuse(kKeyCellBadChar);
        if (text[at] == '-') {
          at++;
          if (!ReadNumber(text, length, &at, &m)) return Refuse(kKeyCellBadChar);
        }
      }
      if (!AddRange(fcb, fd, n, m)) return -1;
      continue;
    }
    if (c == ' ' || c == '-' || c == ',') {
      at++;
      continue;
    }
    at++;
    switch (lower) {
    case 'b': case 'd': case 'e': case 'i': case 'q': case 'r': case 's': case 'u':
    case 'v': case 'w': case 'x': case 'y': case 'z':
      break;
    case 'm': // a fill percentage: at most two digits, never a key column
      SkipDigits(text, length, &at, 2);
      break;
    case 'n':
      if (at < length && (text[at] == '0' || text[at] == '$')) at++;
      break;
    case 'f': case 'g': case 'o': case 'c':
      SkipOptionValue(text, length, &at);
      break;
    case 'l':
      fd->stateB |= kIsiBNumberForm;
      break;
    case 'p':
      if (!AddTest(fcb, fd, text, length, &at)) return -1;
      break;
    default:
      return Refuse(kKeyCellBadChar);
    }
  }
  int total = 0;
  for (unsigned i = 0, n = KeyCount(fd); i < n; i++) total += U16(KeyEntry(fd, i) + 2);
  return total;
}

} // namespace

extern "C" {

// ---- Key specifications ---------------------------------------------------------------

int FhBuildIsiKeySpecsFromBuffer(FCB *fcb, const char *text, int length) {
  if (!fcb || !fcb->kindBlock) return KeyError(EINVAL);
  IsiFD *fd = Descriptor(fcb);
  fd->sectorSize = kIsiSectorSize;
  // A text refused halfway leaves the table and the tests as they were.
  uint8_t before[kIsiHdrDataName - kIsiHdrSelectTests];
  memcpy(before, fd->control + kIsiHdrSelectTests, sizeof before);
  int total = ParseKeySpecs(fcb, fd, text, length);
  if (total < 0) {
    memcpy(fd->control + kIsiHdrSelectTests, before, sizeof before);
    return 0;
  }
  return total;
}

int FhFetchKeySpecsFromCmdLineI(FCB *fcb) {
  if (!fcb || !fcb->kindBlock) return -1;
  IsiFD *fd = Descriptor(fcb);
  const char *cmd = reinterpret_cast<const char *>(fd->control + kIsiHdrCommandLine);
  size_t length = strnlen(cmd, kIsiCommandField);
  if (length == 0) return -1;
  // The file names in front: up to four fields, each ended by ',' or a
  // blank; a field that begins with '-' is already the keys, and ';' ends
  // the names.
  size_t at = 0;
  for (int field = 0; field < 4 && at < length; field++) {
    if (cmd[at] == '-') break;
    while (at < length && cmd[at] != ',' && cmd[at] != ' ' && cmd[at] != ';') at++;
    if (at < length && cmd[at] == ';') {
      at++;
      break;
    }
    if (at < length) at++;
  }
  while (at < length && cmd[at] != '-') at++;
  if (at >= length) return -1;
  at++;
  if (length - at <= 2) return -1;
  if (FhBuildIsiKeySpecsFromBuffer(fcb, cmd + at, static_cast<int>(length - at)) == 0) return -1;
  fd->stateA |= kIsiAHeaderDirty;
  return 0;
}

// ---- OPEN -------------------------------------------------------------------------------

FhErrorCode FhOpenI(FCB *fcb, const char *name, uint32_t flags) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!fcb || !fcb->kindBlock || !g || !u || !name) return FH_I05;
  IsiFD *fd = Descriptor(fcb);
  u->errorFileName[0] = 0;
  fcb->lastRecordPos = -1;

  fcb->indexFlags &= static_cast<uint8_t>(~kIdxListChecked);
  SetOutsideTransactions(fcb, flags);
  IsiFree(fd); // nothing of an earlier use survives into this one
  uint8_t mode = ModeBitsFromFlags(flags);
  fcb->modeBits = mode;
  fd->modeBits = mode;
  MarkIndexKind(fcb, FH_KIND_ISAM);

  FmanagerInfo info;
  memset(&info, 0, sizeof info);
  const int remote = gFhUpper.remote.ScanForFmanagerInfo(name, &info, nullptr, 1);
  // A remote name the scanner refuses is no local name either.
  if (remote < 0) return RefusedName(fcb, name);
  if (remote == 1) {
    if (fcb->path != u->programName) {
      fd->path = fcb->path;
      fd->pathLength = fcb->pathLength;
    }
    fcb->path = nullptr;
    fcb->pathLength = 0;
    fcb->connection = nullptr;
    FhErrorCode st = gFhUpper.remote.OpenI(fcb, &info, flags);
    if (st) return FailIndex(fd, st);
    return 0;
  }

  // The index.  The path search stores the resolved path in an FCB; a
  // scratch one keeps the data FCB's fields out of it.
  char given[FH_NAME_MAX];
  if (!CopyIndexName(given, name)) {
    RecordNameFailure(FH_NAME_ONLY, "");
    FhSetErrorNumber(ENAMETOOLONG);
    return FH_I04;
  }
  FCB scratch;
  memset(&scratch, 0, sizeof scratch);
  int osFd = FhPathOpen(&scratch, given, (mode & FH_MODE_READONLY) ? O_RDONLY : O_RDWR, 1);
  if (osFd < 0) {
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    RecordNameFailure(FH_NAME_ONLY, tried[0] ? tried : given);
    return FH_I04;
  }
  FhErrorCode st = IsiAttach(fd, osFd, scratch.path, mode);
  if (st) {
    RecordNameFailure(FH_NAME_ONLY, scratch.path);
    OsFree(scratch.path);
    return st;
  }
  OsFree(scratch.path);
  fcb->path = nullptr;
  fcb->pathLength = 0;
  fcb->connection = nullptr;

  uint32_t nRead = 0;
  int r = ReadControlSectorsForOpen(fcb, fd, kIsiControlSize, &nRead);
  if (r != kIsiOk) {
    // A short file may be a redirect record naming the remote index.
    if (nRead >= sizeof(FmanagerInfo) && gFhUpper.remote.CheckForMfdSize(nRead, fd->control)) {
      memcpy(&info, fd->control, sizeof info);
      IsiFree(fd);
      return gFhUpper.remote.OpenI(fcb, &info, flags);
    }
    return FailIndex(fd, IsiStatus(r));
  }
  fd->modeBits = mode;

  const uint8_t flag1 = fd->control[kIsiHdrFlag1];
  const uint16_t recLen = IsiHeaderU16(fd, kIsiHdrTxtRecLen);
  fcb->eorType = static_cast<uint8_t>(flag1 >> kIsiF1EorShift);

  // The data file.
  char dataName[kIsiDataNameField];
  memcpy(dataName, fd->control + kIsiHdrDataName, sizeof dataName - 1);
  dataName[sizeof dataName - 1] = 0;
  if (OpenIndexDataFile(fcb, dataName, fd->path) != 0) {
    st = FhSystemError();
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    IsiFree(fd);
    TxtFree(fcb);
    RecordNameFailure(fcb, tried[0] ? tried : dataName);
    return st;
  }
  char dataPath[FH_NAME_MAX];
  if (!CopyIndexName(dataPath, fcb->path ? fcb->path : dataName)) dataPath[0] = 0;
  st = TextLock(fcb); // frees the FCB when refused
  if (st) {
    IsiFree(fd);
    RecordNameFailure(fcb, dataPath);
    return st;
  }

  u->errorFcb = fcb;
  int eor = SetEorType(fcb, flags);
  if (eor == -2) return FailBothCell(fcb, fd, FH_I19, 30);
  if (eor < 0) return FailBoth(fcb, fd, FhIOErr());

  // What the header says about the records.
  uint32_t slot = uint32_t{recLen} + fcb->eorLength;
  if (slot > UINT16_MAX) return FailBothCell(fcb, fd, FH_I15, 0);
  fd->cbTxtOpSize = static_cast<uint16_t>(slot);
  if (flag1 & kIsiF1UpperKeys) {
    fd->stateA |= kIsiAUpperKeys;
    fcb->optionFlags |= kOptUpperKeys;
  }
  if (flag1 & kIsiF1Variable)
    ClearBits(fcb->fileFlags, kFileFixed);
  else
    SetBits(fcb->fileFlags, kFileFixed);
  if (u->noDupNames || (flag1 & kIsiF1NoDupKeys) || (fcb->optionFlags & kOptNoDupKeys))
    fd->stateA |= kIsiANoDupKey;
  if (flag1 & kIsiF1Compressed)
    SetBits(fcb->fileFlags, kFileCompressed);
  else
    ClearBits(fcb->fileFlags, kFileCompressed);
  fd->qCurrentSector = fd->rootPointer;
  if (flag1 & kIsiF1AppendMask) {
    SetBits(fcb->fileFlags, kFileWriteAtEof);
    fd->stateB |= kIsiBAppend;
  } else {
    ClearBits(fcb->fileFlags, kFileWriteAtEof);
    fd->stateB &= static_cast<uint8_t>(~kIsiBAppend);
  }

  fcb->slotSize = static_cast<uint16_t>(slot);
  fcb->recordLength = recLen;
  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0 || TransLseek(fcb->fd, 0, SEEK_SET) < 0) return FailBoth(fcb, fd, FhSystemError());
  fcb->cachedEof = size;
  if (!AllocRecordBuffer(fcb, static_cast<uint16_t>(slot))) return FailBoth(fcb, fd, FH_U09);
  ResetIndexStream(fcb);

  // A file-list member takes its keys from the stored command when the
  // header has none; the list head indexes every record.
  uint8_t role = fcb->indexFlags & kIdxListRoleMask;
  if (role && KeyCount(fd) == 0 && FhFetchKeySpecsFromCmdLineI(fcb) != 0)
    return FailBothCell(fcb, fd, FH_I23, 37);
  if (role == kIdxListHead && HasSelectTest(fd)) return FailBothCell(fcb, fd, FH_I23, 41);

  FhInitFcb(fcb);
  if (UnixCheckFileByInode(fcb->fd, fd->fd) == 0) return FailBothCell(fcb, fd, FH_I11, 96);

  if (flags & FH_ISAM_BLOCK_ALLOC) fd->stateB |= kIsiBBlockAlloc;
  if ((fd->stateC & kIsiC87) &&
      ((flags & FH_ISAM_87_VARIANT) || (g->options & FH_OPT_PREP87_VARIANT))) {
    fd->stateC |= kIsiC87Variant;
    fcb->lockFlags |= kFcbIndex87Variant;
  }
  SetCompaction(fd, flags);

  return EndOpen(fcb);
}

// ---- PREP -------------------------------------------------------------------------------

FhErrorCode FhPrepIEx(FCB *fcb, const char *dataName, const char *indexName, const char *keyText,
                      uint32_t flags, uint16_t keyLength) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!fcb || !fcb->kindBlock || !g || !u || !dataName || !indexName) return FH_I05;
  IsiFD *fd = Descriptor(fcb);
  u->errorFileName[0] = 0;
  fcb->lastRecordPos = -1;
  fcb->indexFlags &= static_cast<uint8_t>(~kIdxListChecked);
  SetOutsideTransactions(fcb, flags);

  // The caller filled the key table and the tests of the header image:
  // they survive the descriptor's set-up.
  uint8_t keys[kIsiHdrDataName - kIsiHdrSelectTests];
  memcpy(keys, fd->control + kIsiHdrSelectTests, sizeof keys);
  IsiFree(fd);
  memcpy(fd->control + kIsiHdrSelectTests, keys, sizeof keys);

  // The index name as the host expands it.
  char indexFull[FH_NAME_MAX];
  if (FhErrorCode built = BuildPrepName(fcb, indexName, 1, 0, indexFull)) {
    RecordNameFailure(FH_NAME_ONLY, g->BuildNameFnc ? indexName : "");
    return built;
  }

  auto buildDataName = [&](char *out) { return BuildPrepName(fcb, dataName, 0, 0, out); };

  if (!(flags & FH_OPEN_NO_REDIRECT)) {
    FmanagerInfo info;
    memset(&info, 0, sizeof info);
    int remote = gFhUpper.remote.ScanForFmanagerInfo(indexFull, &info, fcb, 2);
    if (remote < 0) return RefusedName(fcb, indexFull);
    if (remote != 1) remote = gFhUpper.remote.CheckForMfdFile(fcb, indexFull, &info);
    if (remote == 1) {
      uint8_t mode = ModeBitsFromFlags(flags);
      if (!(flags & FH_OPEN_MODE_MASK)) mode = FH_MODE_SHARED;
      fcb->modeBits = mode;
      fd->modeBits = mode;
      MarkIndexKind(fcb, FH_KIND_ISAM);
      char dataFull[FH_NAME_MAX];
      FhErrorCode st = buildDataName(dataFull);
      if (!st) st = gFhUpper.remote.PrepIEx(fcb, &info, indexFull, keyText, flags, keyLength);
      if (st) {
        pGlobalU->errorFcb = fcb;
        FhMoveNameToUFcbName(FH_NAME_ONLY, indexFull);
        IsiFree(fd);
        fcb->fd = 0; // no local descriptor to close
        TxtFree(fcb);
      }
      return st;
    }
  }

  // The data file: created when missing, never emptied here.
  InitEor(fcb);
  if (fcb->recordLength == 0) fcb->recordLength = 256;
  uint32_t slot = uint32_t{fcb->recordLength} + fcb->eorLength;
  if (slot > UINT16_MAX) {
    RecordNameFailure(FH_NAME_ONLY, dataName);
    FhSetErrorNumber(0);
    return FH_I80;
  }
  fcb->slotSize = static_cast<uint16_t>(slot);
  char dataFull[FH_NAME_MAX];
  FhErrorCode st = buildDataName(dataFull);
  if (st) {
    RecordNameFailure(FH_NAME_ONLY, dataName);
    return st;
  }
  MarkIndexKind(fcb, FH_KIND_ISAM);
  st = FhOpenFile(fcb, dataFull, flags, O_CREAT);
  if (st) {
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    if (fcb->fd) TxtFree(fcb); // a failure after the open itself
    RecordNameFailure(fcb, tried[0] ? tried : dataFull);
    return st;
  }
  MarkIndexKind(fcb, FH_KIND_ISAM);
  if (!AllocRecordBuffer(fcb, fcb->slotSize)) return FailBoth(fcb, fd, FH_U09);
  const uint8_t mode = fcb->modeBits;
  fd->modeBits = mode;

  FhInitFcb(fcb);
  bool wholeFileLock = !(mode & FH_MODE_EXCLUSIVE);
  if (wholeFileLock) {
    if (LockFH(fcb, FH_LOCK_WAIT, 0, SEEK_SET) != 0) return FailBoth(fcb, fd, FH_I01);
    FileTableSetOpLock(fcb, kOpLockShare);
  }

  if (flags & FH_ISAM_KEEP_DATA) {
    int eor = AutoDetectEor(fcb, reinterpret_cast<uint8_t *>(g->scratchArea), 100, flags);
    if (eor == -2) return FailBothCell(fcb, fd, FH_I19, 30);
    if (eor < 0) return FailBoth(fcb, fd, FhIOErr());
    InitEor(fcb);
    slot = uint32_t{fcb->recordLength} + fcb->eorLength;
    if (slot > UINT16_MAX) return FailBothCell(fcb, fd, FH_I80, 0);
    fcb->slotSize = static_cast<uint16_t>(slot);
    if (!AllocRecordBuffer(fcb, fcb->slotSize)) return FailBoth(fcb, fd, FH_U09);
  }

  const bool is87 = (flags & FH_ISAM_PREP87) || (g->options & FH_OPT_PREP87);
  if (is87) {
    fd->stateC |= kIsiC87;
    fcb->lockFlags |= kFcbIndex87;
    if ((flags & FH_ISAM_87_VARIANT) || (g->options & FH_OPT_PREP87_VARIANT)) {
      fd->stateC |= kIsiC87Variant;
      fcb->lockFlags |= kFcbIndex87Variant;
    }
  }

  // The records' format in Flag1; every format but plain fixed slots
  // appends its records.
  uint8_t format = kIsiFormatFixed;
  if (fcb->fileFlags & kFileCompressed) {
    format = kIsiFormatCompressed;
    ClearBits(fcb->fileFlags, kFileFixed);
  } else if (!FcbFixed(fcb)) {
    format = kIsiFormatVariable;
  } else if (fcb->fileFlags & kFileWriteAtEof) {
    format = kIsiFormatAtEnd;
  }
  if (format != kIsiFormatFixed) {
    SetBits(fcb->fileFlags, kFileWriteAtEof);
    fd->stateB |= kIsiBAppend;
  }
  const bool upper = (fcb->optionFlags & kOptUpperKeys) != 0;
  const bool noDup = u->noDupNames || (fcb->optionFlags & kOptNoDupKeys);
  if (upper) fd->stateA |= kIsiAUpperKeys;
  if (noDup) fd->stateA |= kIsiANoDupKey;

  if ((fcb->indexFlags & kIdxListRoleMask) == kIdxListHead && HasSelectTest(fd))
    return FailBothCell(fcb, fd, FH_I23, 41);

  // The header, complete before anything is emptied: a PREP it refuses
  // leaves the old index and the data as they were.
  IsiFreshSpec spec{};
  spec.layout = is87 ? kIsiLayout87 : kIsiLayoutCurrent;
  spec.eorType = fcb->eorType;
  spec.format = format;
  spec.upperKeys = upper;
  spec.noDupKeys = noDup;
  spec.osType2 = (flags & FH_ISAM_OS_TYPE2) != 0;
  spec.TxtRecLen = fcb->recordLength;
  spec.KeyLength = keyLength;
  IsiHeader h;
  IsiHeaderInitFresh(&h, &spec);
  for (unsigned i = 0; i < kIsiKeySpans; i++) {
    h.keys[i].start = U16(KeyEntry(fd, i));
    h.keys[i].length = U16(KeyEntry(fd, i) + 2);
  }
  for (unsigned i = 0; i < kIsiSelectTests; i++) {
    const uint8_t *e = TestEntry(fd, i);
    h.tests[i] = IsiSelectTest{U16(e), e[2], e[3]};
  }

  const size_t nameField = is87 ? kIsi87DataNameField : kIsiDataNameField;
  const bool baseName = (fcb->optionFlags & kOptPrepBaseName) != 0;
  const char *dataPath = fcb->path ? fcb->path : dataFull;
  if (baseName) {
    if (FhStrCopyFileName(h.dataName, dataPath, static_cast<int>(nameField), 0) != 0)
      return FailBothCell(fcb, fd, FH_I07, 20);
  } else {
    size_t n = strlen(dataPath);
    if (n >= nameField) return FailBothCell(fcb, fd, FH_I07, 21);
    memcpy(h.dataName, dataPath, n + 1);
  }

  if (keyText && keyText[0]) {
    // The names as PREP was given them, or their base names.
    const char *dataArg = dataName, *indexArg = indexName;
    if (baseName) {
      const char *s = strrchr(dataName, '/');
      if (s) dataArg = s + 1;
      s = strrchr(indexName, '/');
      if (s) indexArg = s + 1;
    }
    size_t cap = is87 ? kIsi87CommandField : kIsiCommandField;
    if (IsiBuildCommandLine(h.commandLine, cap, dataArg, indexArg, fcb->recordLength, keyText,
                            spec.osType2) != FH_OK)
      return FailBothCell(fcb, fd, FH_I07, ENAMETOOLONG);
  }

  // The image is kept in the current layout whatever the file's; it must
  // be a header this library's open would take.
  const uint32_t rootPointer = IsiRootPointer(&h), headPointer = IsiHeadPointer(&h);
  const bool numberForm = IsiNumberForm(&h);
  h.layout = kIsiLayoutCurrent;
  size_t written = 0;
  uint8_t image[kIsiHeaderSize];
  st = IsiHeaderEncode(&h, image, sizeof image, &written);
  if (st) return FailBothCell(fcb, fd, st, 0);
  IsiKeyGeometry geo;
  if (IsiKeyGeometryFor(keyLength, &geo) != FH_OK) return FailBothCell(fcb, fd, FH_I15, 0);

  // The index: opened or created, and emptied only once it is known not
  // to be the data file.
  FCB scratch;
  memset(&scratch, 0, sizeof scratch);
  char indexGiven[FH_NAME_MAX];
  memcpy(indexGiven, indexFull, sizeof indexGiven);
  int osFd = FhPathOpen(&scratch, indexGiven, O_RDWR | O_CREAT, 1);
  if (osFd < 0) {
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    return FailBothNamed(fcb, fd, FH_I10, tried[0] ? tried : indexFull);
  }
  if (UnixCheckFileByInode(fcb->fd, osFd) == 0) {
    // The data file's own descriptors hold its locks: closed through the table.
    (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
    OsFree(scratch.path);
    st = FailBothNamed(fcb, fd, FH_I11, indexFull);
    FhSetErrorNumber(98);
    return st;
  }
  st = IsiAttach(fd, osFd, scratch.path, mode);
  OsFree(scratch.path);
  if (st) return FailBothNamed(fcb, fd, st == FH_U09 ? st : FH_I10, indexFull);
  if (SysFtruncate(fd->fd, 0) != 0) {
    (void)FhSystemError();
    return FailIndexAndData(fcb, fd, FH_I10);
  }
  if (!(flags & FH_ISAM_KEEP_DATA)) {
    if (SysFtruncate(fcb->fd, 0) != 0) return FailBoth(fcb, fd, FhSystemError());
    fcb->cachedEof = 0;
  }

  memcpy(fd->control, image, sizeof image);

  fd->cbTxtOpSize = fcb->slotSize;
  fd->sectorSize = kIsiSectorSize;
  fd->rootPointer = rootPointer;
  fd->headPointer = headPointer;
  if (numberForm)
    fd->stateB |= kIsiBNumberForm;
  else
    fd->stateB &= static_cast<uint8_t>(~kIsiBNumberForm);
  memset(fd->rootImage, 0, kIsiSectorSize);
  memset(fd->headImage, 0, kIsiSectorSize);
  fd->stateA |= kIsiADirtyMask;
  int r = WriteHeaderSector(fd);
  if (r != kIsiOk) return FailIndexAndData(fcb, fd, IsiStatus(r));

  fd->cbKey = geo.cbKey;
  fd->cbTotalKey = geo.cbTotalKey;
  fd->cKeysPerSector = geo.cKeysPerSector;
  fd->qCurrentSector = rootPointer;
  fd->qSpinCntr = 0;
  fd->NextSeqDRN = 0;
  fd->stateB |= kIsiBBeforeFirst | kIsiBAfterLast;
  if (flags & FH_ISAM_BLOCK_ALLOC) fd->stateB |= kIsiBBlockAlloc;
  if (wholeFileLock && UnlockFH(fcb, 0, SEEK_SET) != 0)
    return FailBoth(fcb, fd, FhSystemError());
  SetCompaction(fd, flags);
  ResetIndexStream(fcb);

  return EndOpen(fcb);
}

FhErrorCode FhPrepI(FCB *fcb, const char *dataName, const char *indexName, uint32_t flags,
                    uint16_t keyLength) {
  return FhPrepIEx(fcb, dataName, indexName, nullptr, flags, keyLength);
}

// ---- CLOSE ------------------------------------------------------------------------------

FhErrorCode FhCloseI(FCB *fcb, int mode) {
  UArea *u = pGlobalU;
  if (!fcb || !u) return FH_I05;
  IsiFD *fd = Descriptor(fcb);
  const bool keep = u->closeKeepsFcb != 0;

  if (fcb->connection) {
    FhErrorCode r = 0;
    if (u->closeLogsOff) {
      (void)gFhUpper.remote.Logoff(fcb->connection);
      fcb->fd = 0;
    } else {
      r = gFhUpper.remote.CloseI(fcb, mode);
    }
    if (keep) return r;
    if (FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
    if (fd) IsiFree(fd);
    fcb->fd = 0; // a remote handle is no local descriptor
    TxtFree(fcb);
    return r;
  }

  if (fcb->fd == 0 || (fcb->modeBits & FH_MODE_CLOSEDKEPT)) {
    // The data file is closed already: what the index still holds goes out.
    FhErrorCode r = fd ? FlushIfDirty(fd) : 0;
    if (r) {
      u->errorFcb = AsErrorFcb(fd);
      FhMoveNameToUFcbName(AsErrorFcb(fd), nullptr);
    }
    if (!keep) {
      if (fd) IsiFree(fd);
      TxtFree(fcb);
    }
    if (!r) u->errorFcb = nullptr;
    return r;
  }

  if (mode == FH_CLOSE_DELETE && FcbExclusive(fcb)) {
    if (UnlockFH(fcb, 0, SEEK_CUR) != 0) {
      FhErrorCode st = FhIOErr();
      u->errorFcb = fcb;
      FhMoveNameToUFcbName(fcb, nullptr);
      return st;
    }
    FhErrorCode result = 0;
    if (fcb->path && SysUnlink(fcb->path) != 0) result = FhSystemError();
    if (FileTableClose(fcb) != 0 && !result) result = FhSystemError();
    fcb->fd = 0;
    if (fd) {
      if (fd->path && SysUnlink(fd->path) != 0 && !result) result = FhSystemError();
      if (result) {
        u->errorFcb = AsErrorFcb(fd);
        FhMoveNameToUFcbName(AsErrorFcb(fd), nullptr);
      }
      IsiFree(fd);
    }
    if (FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
    TxtFree(fcb);
    if (!result) u->errorFcb = nullptr;
    return result;
  }

  // The index first: its changes, then its descriptor (the path stays for
  // the error report until the end).
  FhErrorCode result = fd ? FlushIfDirty(fd) : 0;
  if (fd && fd->fd > 0) {
    (void)FileTableCloseDescriptor(fd->fd, nullptr, nullptr);
    fd->fd = 0;
  }
  (void)UnLockFileRecords(fcb);
  FhErrorCode dataResult = FhCloseD(fcb, 0); // frees the FCB unless it is kept
  if (!result) result = dataResult;
  if (keep) {
    fcb->modeBits |= FH_MODE_CLOSEDKEPT;
    if (!result) u->errorFcb = nullptr;
    return result;
  }
  if (fd) {
    if (result) {
      u->errorFcb = AsErrorFcb(fd);
      FhMoveNameToUFcbName(AsErrorFcb(fd), nullptr);
    }
    IsiFree(fd);
  }
  if (!result) u->errorFcb = nullptr;
  return result;
}

} // extern "C"
