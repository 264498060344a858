// aam_open.cpp - OPEN, PREP and CLOSE of AAM files, and AamFree.
//
// An AAM file is two files hung on one FCB: the text data file in the FCB
// itself and the bitmap index in the AamBlock of the FCB's kindBlock.
// Every failure after a file was opened closes it again and leaves in the
// U area which of the two failed.
//
// PREP destroys nothing before its checks: the data file is opened
// without truncation and emptied only after its open-mode lock and the
// whole-file lock were granted, and the index is opened without
// truncation and emptied only once it was shown (device and inode) not to
// be the data file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "core/trans.h"
#include "core/upper.h"
#include "indexed/aam_cache.h"
#include "indexed/aam_format.h"
#include "indexed/aam_io.h"
#include "indexed/isam_io.h"
#include "indexed/isam_open.h"
#include "indexed/index_open.h"
#include "text/text_internal.h"

namespace {

AamBlock *Block(FCB *fcb) { return static_cast<AamBlock *>(fcb->kindBlock); }

// The block stands as the U area's error FCB: its first fields are an
// FCB's, so the index path is the failing name.
FCB *AsErrorFcb(AamBlock *b) { return reinterpret_cast<FCB *>(b); }

// The index failed: the block is the error FCB, then it is freed.
FhErrorCode FailIndex(AamBlock *b, FhErrorCode status) {
  pGlobalU->errorFcb = AsErrorFcb(b);
  FhMoveNameToUFcbName(AsErrorFcb(b), nullptr);
  AamFree(b);
  return status;
}

// Both go; the data FCB is the one that failed.
FhErrorCode FailBoth(FCB *fcb, AamBlock *b, FhErrorCode status) {
  pGlobalU->errorFcb = fcb;
  FhMoveNameToUFcbName(fcb, nullptr);
  AamFree(b);
  TxtFree(fcb);
  return status;
}

FhErrorCode FailBothCell(FCB *fcb, AamBlock *b, FhErrorCode status, int cell) {
  FhErrorCode st = FailBoth(fcb, b, status);
  FhSetErrorNumber(cell);
  return st;
}

// Both go; the index is the one that failed.
FhErrorCode FailIndexAndData(FCB *fcb, AamBlock *b, FhErrorCode status, int cell = -1) {
  pGlobalU->errorFcb = AsErrorFcb(b);
  FhMoveNameToUFcbName(AsErrorFcb(b), nullptr);
  AamFree(b);
  TxtFree(fcb);
  if (cell >= 0) FhSetErrorNumber(cell);
  return status;
}

// Descriptors 0 to 2 are moved to 3 or above: 0 reads as "closed", and a
// host writing to its standard streams must not write into the index.
int AboveStandardStreams(int osFd) {
  if (osFd >= 3) return osFd;
  int moved = SysFcntl(osFd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
  errno = e;
  return moved;
}

// Puts an opened index descriptor and its resolved path into the block.
// The descriptor is closed on failure.
FhErrorCode Attach(AamBlock *b, int osFd, char *path) {
  osFd = AboveStandardStreams(osFd);
  if (osFd < 0) {
    OsFree(path);
    return FhSystemError();
  }
  (void)SysFcntl(osFd, F_SETFD, FD_CLOEXEC);
  size_t n = path ? strlen(path) : 0;
  if (!path || n >= UINT16_MAX) {
    (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
    OsFree(path);
    return FH_U09;
  }
  b->fd = osFd;
  b->path = path;
  b->pathLength = static_cast<uint16_t>(n + 1);
  return 0;
}

// The slot buffer: one slot, two for variable-length records (a search's
// window spans two), with two bytes reserved in front and two behind.
bool AllocRecordBuffer(FCB *fcb, AamBlock *b, uint16_t slot) {
  if (!AllocSlotBuffer(fcb, uint32_t{slot} * (FcbFixed(fcb) ? 1 : 2) + 4)) return false;
  b->recordBuffer = fcb->recordBuffer;
  return true;
}

// The bounds of the header that the verbs index with, beyond what the
// decoder checks: a record length of 1 or more whose slot fits 16 bits,
// keys and the select text inside the record.
bool HeaderFitsRecord(const AamHeader &h, uint8_t eorLength) {
  if (h.recordLength == 0 || uint32_t{h.recordLength} + eorLength > UINT16_MAX) return false;
  if (h.selectLength > kAamSelectValueSize) return false;
  if (h.selectLength && uint32_t{h.selectColumn} + h.selectLength > h.recordLength) return false;
  for (unsigned k = 0; k < kAamKeys && h.keyLength[k] != 0; k++) {
    uint32_t start = static_cast<uint16_t>(h.keyStart[k]) & ~uint32_t{kAamKeyExcluded};
    if (start + h.keyLength[k] > h.recordLength) return false;
  }
  return true;
}

// The header flags that say the records are written at the end.
constexpr uint8_t kAamHAppendMask = kAamHVariable | kAamHCompressed | kAamHAppend;

} // namespace

extern "C" {

void AamFree(AamBlock *block) {
  if (!block) return;
  int saved = errno;
  AamCacheDrop(block);
  if (block->fd >= 2) (void)FileTableCloseDescriptor(block->fd, nullptr, nullptr);
  OsFree(block->path);
  OsFree(block->search.text);
  memset(static_cast<void *>(block), 0, sizeof *block);
  errno = saved;
}

// ---- OPEN -------------------------------------------------------------------------

FhErrorCode FhOpenA(FCB *fcb, const char *name, uint8_t matchChar, uint32_t flags) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!fcb || !fcb->kindBlock || !g || !u || !name) return FH_I05;
  AamBlock *b = Block(fcb);
  u->errorFileName[0] = 0;
  fcb->lastRecordPos = -1;

  fcb->indexFlags &= static_cast<uint8_t>(~kIdxListChecked);
  SetOutsideTransactions(fcb, flags);
  AamFree(b); // nothing of an earlier use survives into this one
  const uint8_t mode = ModeBitsFromFlags(flags);
  fcb->modeBits = mode;
  b->modeBits = mode;
  MarkIndexKind(fcb, FH_KIND_AAM);

  FmanagerInfo info;
  memset(&info, 0, sizeof info);
  const int remote = gFhUpper.remote.ScanForFmanagerInfo(name, &info, nullptr, 1);
  // A remote name the scanner refuses is no local name either.
  if (remote < 0) return RefusedName(fcb, name);
  if (remote == 1) {
    if (fcb->path != u->programName) {
      b->path = fcb->path;
      b->pathLength = fcb->pathLength;
    }
    fcb->path = nullptr;
    fcb->pathLength = 0;
    fcb->connection = nullptr;
    FhErrorCode st = gFhUpper.remote.OpenA(fcb, &info, matchChar, flags);
    if (st) return FailIndex(b, st);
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
    FhErrorCode st = FhIOErr();
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    RecordNameFailure(FH_NAME_ONLY, tried[0] ? tried : given);
    return st;
  }
  FhErrorCode st = Attach(b, osFd, scratch.path);
  if (st) {
    RecordNameFailure(FH_NAME_ONLY, given);
    return st;
  }
  b->modeBits = mode;
  b->headerSectors = kAamHeaderSectors;
  b->blockBase = kAamNoBlockBase;
  b->lastPosition = -1;

  // The header: 1024 bytes are a header and a block, 768 a current header
  // alone, 512 a '87 header alone.
  uint8_t head[1024];
  int32_t n = TransReadAt(b->fd, head, sizeof head, 0);
  if (n != 1024 && n != 768 && n != 512) {
    if (n > 0 && static_cast<size_t>(n) >= sizeof(FmanagerInfo) &&
        gFhUpper.remote.CheckForMfdSize(n, head)) {
      memcpy(&info, head, sizeof info);
      AamFree(b);
      b->modeBits = mode;
      return gFhUpper.remote.OpenA(fcb, &info, matchChar, flags);
    }
    // No redirect record: a whole header followed by part of a block (a
    // growth cut short) is still a header; the block is completed when a
    // record reaches it.
    const bool current = n >= 4 && memcmp(head, kAamSignature, 4) == 0;
    if (n < 0 || n < static_cast<int32_t>(current ? kAamHeaderSize : kAam87HeaderSize))
      return FailIndex(b, n < 0 ? FhSystemError() : FH_I80);
  }
  AamFormat fmt{};
  st = AamHeaderDecode(head, static_cast<size_t>(n), &b->header, &fmt);
  if (st) return FailIndex(b, st == FH_I60 ? FH_I80 : st);
  if (fmt.layout == kAamLayout87) {
    b->headerSectors = kAam87HeaderSectors;
    b->flags |= kAamB87;
    fcb->lockFlags |= kAamFcb87;
  }
  if (AamHeaderCheckOsType(&b->header) != 0) {
    st = FailIndex(b, FH_I20);
    FhSetErrorNumber(11);
    return st;
  }
  const AamHeader &h = b->header;
  fcb->eorType = static_cast<uint8_t>((h.flags & kAamHEorMask) >> kAamHEorShift);
  ClearBits(fcb->optionFlags, kOptEorPending);
  if (matchChar) b->header.matchChar = matchChar;

  // The data file.
  char dataName[kAamNameMaxChars + 1];
  memcpy(dataName, h.dataName, kAamNameMaxChars);
  dataName[kAamNameMaxChars] = 0;
  if (OpenIndexDataFile(fcb, dataName, b->path) != 0) {
    st = FhIOErr();
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    AamFree(b);
    TxtFree(fcb);
    RecordNameFailure(fcb, tried[0] ? tried : dataName);
    return st;
  }
  char dataPath[FH_NAME_MAX];
  if (!CopyIndexName(dataPath, fcb->path ? fcb->path : dataName)) dataPath[0] = 0;
  st = TextLock(fcb); // frees the FCB when refused
  if (st) {
    AamFree(b);
    RecordNameFailure(fcb, dataPath);
    return st;
  }
  u->errorFcb = fcb;
  int eor = SetEorType(fcb, flags);
  if (eor == -2) return FailBothCell(fcb, b, FH_I19, 30);
  if (eor < 0) return FailBoth(fcb, b, FhIOErr());

  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0 || TransLseek(fcb->fd, 0, SEEK_SET) < 0) return FailBoth(fcb, b, FhIOErr());
  fcb->cachedEof = size;
  if (h.flags & kAamHUpperKeys)
    b->flags |= kAamBUpperKeys;
  else
    b->flags &= static_cast<uint8_t>(~kAamBUpperKeys);
  if (h.flags & kAamHVariable)
    ClearBits(fcb->fileFlags, kFileFixed);
  else
    SetBits(fcb->fileFlags, kFileFixed);
  if (h.flags & kAamHCompressed)
    SetBits(fcb->fileFlags, kFileCompressed);
  else
    ClearBits(fcb->fileFlags, kFileCompressed);
  if (h.flags & kAamHAppendMask) {
    SetBits(fcb->fileFlags, kFileWriteAtEof);
    b->flags |= kAamBAppend;
  } else {
    ClearBits(fcb->fileFlags, kFileWriteAtEof);
    b->flags &= static_cast<uint8_t>(~kAamBAppend);
  }
  if (!HeaderFitsRecord(h, fcb->eorLength)) return FailIndexAndData(fcb, b, FH_I15);
  fcb->recordLength = h.recordLength;
  fcb->slotSize = static_cast<uint16_t>(h.recordLength + fcb->eorLength);

  if (!AllocRecordBuffer(fcb, b, fcb->slotSize)) return FailBoth(fcb, b, FH_U09);
  ResetIndexStream(fcb);
  FhInitFcb(fcb);

  if (UnixCheckFileByInode(fcb->fd, b->fd) == 0) return FailBothCell(fcb, b, FH_I11, 97);
  if ((b->flags & kAamB87) &&
      ((flags & FH_ISAM_87_VARIANT) || (g->options & FH_OPT_PREP87_VARIANT))) {
    b->flags |= kAamB87Variant;
    fcb->lockFlags |= kFcbIndex87Variant;
  }
  return EndOpen(fcb);
}

// ---- PREP -------------------------------------------------------------------------

FhErrorCode FhPrepA(FCB *fcb, const char *dataName, const char *indexName, uint32_t flags) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!fcb || !fcb->kindBlock || !g || !u || !dataName || !indexName) return FH_I05;
  AamBlock *b = Block(fcb);
  u->errorFileName[0] = 0;
  fcb->lastRecordPos = -1;

  // The caller filled the header image and the case flag: they survive
  // the block's set-up.
  AamHeader header = b->header;
  const uint8_t upperKeys = b->flags & kAamBUpperKeys;
  AamFree(b);
  b->header = header;
  b->flags = upperKeys;
  memcpy(b->header.signature, kAamSignature, sizeof kAamSignature);
  b->header.orderWord = kAamOrderWord;
  b->headerSectors = kAamHeaderSectors;
  b->blockBase = kAamNoBlockBase;
  b->lastPosition = -1;
  fcb->indexFlags &= static_cast<uint8_t>(~kIdxListChecked);
  SetOutsideTransactions(fcb, flags);

  // The bounds of what the caller set, before anything is touched.
  AamHeader &h = b->header;
  if (h.recordLength == 0 || h.selectLength > kAamSelectValueSize ||
      (h.selectLength && uint32_t{h.selectColumn} + h.selectLength > h.recordLength) ||
      (h.selectLength && h.selectOperator != kAamSelectEqual &&
       h.selectOperator != kAamSelectNotEqual)) {
    RecordNameFailure(FH_NAME_ONLY, indexName);
    FhSetErrorNumber(0);
    return FH_I15;
  }
  for (unsigned k = 0; k < kAamKeys && h.keyLength[k] != 0; k++) {
    uint32_t start = static_cast<uint16_t>(h.keyStart[k]) & ~uint32_t{kAamKeyExcluded};
    if (start + h.keyLength[k] > h.recordLength) {
      RecordNameFailure(FH_NAME_ONLY, indexName);
      FhSetErrorNumber(0);
      return FH_I15;
    }
  }

  // The index name as the host expands it.
  char indexFull[FH_NAME_MAX];
  if (FhErrorCode built = BuildPrepName(fcb, indexName, 0, 1, indexFull)) {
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
      fcb->modeBits = mode;
      b->modeBits = mode;
      MarkIndexKind(fcb, FH_KIND_AAM);
      char dataFull[FH_NAME_MAX];
      FhErrorCode st = buildDataName(dataFull);
      if (!st) st = gFhUpper.remote.PrepA(fcb, &info, indexFull, flags);
      if (st) {
        pGlobalU->errorFcb = fcb;
        FhMoveNameToUFcbName(FH_NAME_ONLY, indexFull);
        AamFree(b);
        fcb->fd = 0; // no local descriptor to close
        TxtFree(fcb);
      }
      return st;
    }
  }

  // The record format is settled before the buffer is allocated: space-
  // compressed records are variable, and variable records get a buffer of
  // two slots.
  if (fcb->fileFlags & kFileCompressed) {
    ClearBits(fcb->fileFlags, kFileFixed);
    SetBits(fcb->fileFlags, kFileWriteAtEof);
  } else if (!FcbFixed(fcb)) {
    SetBits(fcb->fileFlags, kFileWriteAtEof);
  }
  InitEor(fcb);
  fcb->recordLength = h.recordLength;
  uint32_t slot = uint32_t{h.recordLength} + fcb->eorLength;
  if (slot > UINT16_MAX) {
    RecordNameFailure(FH_NAME_ONLY, dataName);
    FhSetErrorNumber(0);
    return FH_I15;
  }
  fcb->slotSize = static_cast<uint16_t>(slot);
  char dataFull[FH_NAME_MAX];
  FhErrorCode st = buildDataName(dataFull);
  if (st) {
    RecordNameFailure(FH_NAME_ONLY, dataName);
    return st;
  }
  MarkIndexKind(fcb, FH_KIND_AAM);
  OsFree(fcb->bufferBlock); // the open allocates the buffer of the format settled above
  fcb->bufferBlock = nullptr;
  fcb->recordBuffer = nullptr;
  st = FhOpenFile(fcb, dataFull, flags, O_CREAT);
  if (st) {
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    if (fcb->fd) TxtFree(fcb);
    AamFree(b);
    RecordNameFailure(fcb, tried[0] ? tried : dataFull);
    return st;
  }
  MarkIndexKind(fcb, FH_KIND_AAM);
  const uint8_t mode = fcb->modeBits;
  b->modeBits = mode;
  FhInitFcb(fcb);
  const bool wholeFileLock = !(mode & FH_MODE_EXCLUSIVE);
  if (wholeFileLock) {
    if (LockFH(fcb, FH_LOCK_WAIT, 0, SEEK_SET) != 0) return FailBoth(fcb, b, FH_I01);
    FileTableSetOpLock(fcb, kOpLockShare);
  }

  if (flags & FH_ISAM_KEEP_DATA) {
    int eor = AutoDetectEor(fcb, reinterpret_cast<uint8_t *>(g->scratchArea), 100, flags);
    if (eor == -2) return FailBothCell(fcb, b, FH_I19, 30);
    if (eor < 0) return FailBoth(fcb, b, FhIOErr());
    InitEor(fcb);
    slot = uint32_t{h.recordLength} + fcb->eorLength;
    if (slot > UINT16_MAX) return FailBothCell(fcb, b, FH_I15, 0);
    fcb->slotSize = static_cast<uint16_t>(slot);
    if (!AllocRecordBuffer(fcb, b, fcb->slotSize)) return FailBoth(fcb, b, FH_U09);
  } else if (TextBufferCapacity(fcb) < uint32_t{fcb->slotSize} * (FcbFixed(fcb) ? 1 : 2)) {
    if (!AllocRecordBuffer(fcb, b, fcb->slotSize)) return FailBoth(fcb, b, FH_U09);
  }
  b->recordBuffer = fcb->recordBuffer;

  const bool is87 = (flags & FH_ISAM_PREP87) || (g->options & FH_OPT_PREP87);
  if (is87) {
    b->headerSectors = kAam87HeaderSectors;
    b->flags |= kAamB87;
    fcb->lockFlags |= kAamFcb87;
    if ((flags & FH_ISAM_87_VARIANT) || (g->options & FH_OPT_PREP87_VARIANT)) {
      b->flags |= kAamB87Variant;
      fcb->lockFlags |= kFcbIndex87Variant;
    }
  }

  // The data file's name in the header: 255 characters, 46 for '87.
  const size_t maxChars = is87 ? kAam87NameChars : kAamNameMaxChars;
  const char *dataPath = fcb->path ? fcb->path : dataFull;
  char stored[FH_NAME_MAX];
  if (fcb->optionFlags & kOptPrepBaseName) {
    if (FhStrCopyFileName(stored, dataPath, static_cast<int>(sizeof stored), 0) != 0 ||
        strlen(stored) > maxChars)
      return FailBothCell(fcb, b, FH_I07, 20);
  } else {
    if (strlen(dataPath) > maxChars) return FailBothCell(fcb, b, FH_I07, 21);
    memcpy(stored, dataPath, strlen(dataPath) + 1);
  }
  memset(h.dataName, 0, sizeof h.dataName);
  memcpy(h.dataName, stored, strlen(stored));

  // The header flags.
  uint8_t hf = static_cast<uint8_t>((fcb->eorType & 3) << kAamHEorShift);
  if (fcb->fileFlags & kFileCompressed) {
    hf |= kAamHCompressed | kAamHVariable | kAamHAppend;
  } else if (!FcbFixed(fcb)) {
    hf |= kAamHVariable | kAamHAppend;
  } else if (fcb->fileFlags & kFileWriteAtEof) {
    hf |= kAamHAppend;
  }
  if (hf & kAamHAppendMask) b->flags |= kAamBAppend;
  if ((b->flags & kAamBUpperKeys) || (fcb->optionFlags & kOptUpperKeys)) {
    hf |= kAamHUpperKeys;
    b->flags |= kAamBUpperKeys;
  }
  h.flags = hf;
  h.osType = static_cast<uint8_t>((h.osType & ~kAamOsTypeMask) |
                                  ((flags & FH_ISAM_OS_TYPE2) ? kAamOsType2 : 0));

  // The image the file gets, complete before anything is emptied.
  uint8_t image[kAamHeaderSize];
  size_t imageBytes = kAamHeaderSize;
  if (is87) {
    AamHeader copy = h;
    st = XlatAamHeaderTo87(b, &copy, image, sizeof image);
    imageBytes = kAam87HeaderSize;
    h.orderWord = copy.orderWord;
  } else {
    st = AamHeaderEncode(&h, false, image, sizeof image);
  }
  if (st) return FailBothCell(fcb, b, st, 0);

  // The index: opened or created, emptied only once it is known not to be
  // the data file.
  FCB scratch;
  memset(&scratch, 0, sizeof scratch);
  char indexGiven[FH_NAME_MAX];
  memcpy(indexGiven, indexFull, sizeof indexGiven);
  u->errorFcb = AsErrorFcb(b);
  int osFd = FhPathOpen(&scratch, indexGiven, O_RDWR | O_CREAT, 1);
  if (osFd < 0) {
    st = FhIOErr();
    char tried[sizeof g->lastNameTried];
    LastNameTried(tried, sizeof tried);
    AamFree(b);
    TxtFree(fcb);
    RecordNameFailure(FH_NAME_ONLY, tried[0] ? tried : indexFull);
    return st;
  }
  if (UnixCheckFileByInode(fcb->fd, osFd) == 0) {
    // The data file's own descriptors hold its locks: closed through the table.
    (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
    OsFree(scratch.path);
    AamFree(b);
    TxtFree(fcb);
    RecordNameFailure(FH_NAME_ONLY, indexFull);
    FhSetErrorNumber(99);
    return FH_I11;
  }
  st = Attach(b, osFd, scratch.path);
  if (st) {
    AamFree(b);
    TxtFree(fcb);
    RecordNameFailure(FH_NAME_ONLY, indexFull);
    return st;
  }
  b->modeBits = mode;
  if (SysFtruncate(b->fd, 0) != 0) return FailIndexAndData(fcb, b, FhIOErr());
  if (!(flags & FH_ISAM_KEEP_DATA)) {
    if (SysFtruncate(fcb->fd, 0) != 0) return FailBoth(fcb, b, FhIOErr());
    fcb->cachedEof = 0;
  }

  errno = 0;
  uint32_t wrote = SysWriteAllAt(TransWriteAt, b->fd, image, static_cast<uint32_t>(imageBytes), 0);
  if (wrote != imageBytes) {
    if (errno == 0) return FailIndexAndData(fcb, b, FH_I80, 0);
    return FailIndexAndData(fcb, b, FhIOErr());
  }
  static const uint8_t kZeros[1024] = {};
  for (unsigned i = 0; i < kAamBlockSize / sizeof kZeros; i++) {
    int64_t at = static_cast<int64_t>(imageBytes + i * sizeof kZeros);
    if (SysWriteAllAt(TransWriteAt, b->fd, kZeros, sizeof kZeros, at) != sizeof kZeros)
      return FailIndexAndData(fcb, b, FH_I45);
  }

  if (wholeFileLock && UnlockFH(fcb, 0, SEEK_SET) != 0) return FailBoth(fcb, b, FhIOErr());
  ResetIndexStream(fcb);
  return EndOpen(fcb);
}

// ---- CLOSE ------------------------------------------------------------------------

FhErrorCode FhCloseA(FCB *fcb, int mode) {
  UArea *u = pGlobalU;
  if (!fcb || !u) return FH_I05;
  AamBlock *b = Block(fcb);
  const bool keep = u->closeKeepsFcb != 0;

  if (fcb->connection) {
    FhErrorCode r = 0;
    if (u->closeLogsOff) {
      (void)gFhUpper.remote.Logoff(fcb->connection);
      fcb->fd = 0;
    } else {
      r = gFhUpper.remote.CloseA(fcb, mode);
    }
    if (keep) return r;
    if (FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
    if (b) AamFree(b);
    fcb->fd = 0;
    TxtFree(fcb);
    return r;
  }
  if (b) {
    u->errorFcb = AsErrorFcb(b);
    FhMoveNameToUFcbName(AsErrorFcb(b), nullptr);
  }

  if (fcb->fd == 0 || (fcb->modeBits & FH_MODE_CLOSEDKEPT)) {
    if (!keep) {
      if (b) AamFree(b);
      TxtFree(fcb);
    }
    u->errorFcb = nullptr;
    return 0;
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
    if (b) {
      if (b->path && SysUnlink(b->path) != 0 && !result) result = FhSystemError();
      AamFree(b);
    }
    TxtFree(fcb);
    if (!result) u->errorFcb = nullptr;
    return result;
  }

  if (b && b->fd > 0) {
    (void)FileTableCloseDescriptor(b->fd, nullptr, nullptr);
    b->fd = 0;
  }
  FhErrorCode result = FhCloseD(fcb, 0);
  ClearBits(fcb->fileFlags, kFileInFilepi);
  if (keep) {
    fcb->modeBits |= FH_MODE_CLOSEDKEPT;
  } else if (b) {
    AamFree(b);
  }
  if (!result) {
    u->errorFcb = nullptr;
  }
  return result;
}

} // extern "C"
