// isam_io.cpp - the ISAM descriptor's sector I/O: reads with their checks
// and retries, writes of single sectors and of the control images, the
// re-checks of the control sectors, the parent stack and the sector cache;
// and the index floor's entries in the table of the upper floors.
//
// Everything read from the file is read aside (into the caller's sector
// buffer, or a staging buffer for the control sectors), translated and
// bounded before the engine takes it: a control image is only replaced by
// control sectors that passed their checks, and a tree sector whose count
// exceeds the sector is never handed out.
#include "indexed/isam_io.h"
#include "indexed/isam_undo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/sys.h"
#include "core/trans.h"
#include "core/upper.h"
#include "indexed/isam_log.h"
#include "indexed/verify_log.h"

// The descriptor is a host-sized record: its size is published and the
// fields the engine and the verify log name keep their places.
static_assert(sizeof(void *) == 4, "IsiFD is laid out for 32-bit pointers");
static_assert(sizeof(IsiFD) == FH_ISIFD_SIZE, "IsiFD size as published");
static_assert(offsetof(IsiFD, fd) == offsetof(FCB, fd) && offsetof(IsiFD, path) == offsetof(FCB, path) &&
                  offsetof(IsiFD, pathLength) == offsetof(FCB, pathLength) &&
                  offsetof(IsiFD, modeBits) == offsetof(FCB, modeBits),
              "IsiFD begins as an FCB does");
static_assert(offsetof(IsiFD, qSpinCntr) == 12 && offsetof(IsiFD, stateA) == 16 &&
              offsetof(IsiFD, stateC) == 18 && offsetof(IsiFD, qLFA) == 20 &&
              offsetof(IsiFD, qCurrentSector) == 28 && offsetof(IsiFD, rootPointer) == 32 &&
              offsetof(IsiFD, sectorSize) == 40 && offsetof(IsiFD, ioBuffer) == 44 &&
              offsetof(IsiFD, readLength) == 48 && offsetof(IsiFD, currentEntryNumber) == 52 &&
              offsetof(IsiFD, cbKey) == 54 && offsetof(IsiFD, cbTxtOpSize) == 60 &&
              offsetof(IsiFD, pStack) == 64 && offsetof(IsiFD, currentEntry) == 68 &&
              offsetof(IsiFD, HeaderBuffer) == 80 && offsetof(IsiFD, headImage) == 88 &&
              offsetof(IsiFD, NextSeqDRN) == 92 && offsetof(IsiFD, qStack) == 96 &&
              offsetof(IsiFD, Prev) == 172 && offsetof(IsiFD, treeData) == 336 &&
              offsetof(IsiFD, control) == 1360 && offsetof(IsiFD, fileDev) == 3408 &&
              offsetof(IsiFD, loadedWitness) == 3436 && offsetof(IsiFD, valueFirstDrn) == 7660);
static_assert(sizeof(IsiPrevEntry) == 164 && offsetof(IsiPrevEntry, key) == 12);
static_assert(kIsiControlSize == 2 * kIsiHeaderSize && kIsiSectorSize == 512);

namespace {

// ---- Host state ----------------------------------------------------------------

bool InTransaction() { return pGlobalFhData && pGlobalFhData->saveLevel != 0; }

// A descriptor is reopened by path only outside transactions (whose pages
// are bound to the descriptor) and unless the host forbids it.
bool ReopenAllowed() {
  return !InTransaction() && !(pGlobalFhData && (pGlobalFhData->options & FH_OPT_NO_REOPEN));
}


void ClearExtError() {
  if (pGlobalFhData) pGlobalFhData->extErrorText[0] = 0;
}

const char *ExtErrorText() {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return "";
  g->extErrorText[sizeof g->extErrorText - 1] = 0;
  return g->extErrorText;
}

// The error state a failed retry puts back: the first failure's.
struct ErrorState {
  int error;
  int32_t cell;
  char text[sizeof(GlobalFhData::extErrorText)];
};

ErrorState SaveErrorState() {
  ErrorState s{};
  s.error = errno;
  GlobalFhData *g = pGlobalFhData;
  if (g) {
    s.cell = g->errorCell ? *g->errorCell : 0;
    memcpy(s.text, g->extErrorText, sizeof s.text);
  }
  return s;
}

void RestoreErrorState(const ErrorState &s) {
  GlobalFhData *g = pGlobalFhData;
  if (g) {
    memcpy(g->extErrorText, s.text, sizeof s.text);
    if (g->errorCell) *g->errorCell = s.cell;
  }
  errno = s.error;
}

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

// ---- The descriptor ------------------------------------------------------------

bool Is87(const IsiFD *fd) { return (fd->stateC & kIsiC87) != 0; }
bool Swapped(const IsiFD *fd) { return (fd->stateB & kIsiBSwapped) != 0; }

IsiByteOrder FileOrder(const IsiFD *fd) {
  if (!Swapped(fd)) return kIsiNativeOrder;
  return kIsiNativeOrder == kIsiLittleEndian ? kIsiBigEndian : kIsiLittleEndian;
}

// Bytes of the control sectors at the front of the file: tree, free and
// deleted-record sectors lie behind them.
uint64_t ControlEnd(const IsiFD *fd) { return Is87(fd) ? kIsi87ControlSize : kIsiControlSize; }

uint32_t HeaderSpin(const IsiFD *fd) { return IsiHeaderU32(fd, kIsiHdrSpinCntr); }

void StandOnFirstEntry(IsiFD *fd) {
  fd->currentEntryNumber = 1;
  fd->currentEntry = fd->treeData;
}

void ResetPosition(IsiFD *fd) {
  fd->qCurrentSector = fd->rootPointer;
  fd->NextSeqDRN = IsiHeaderU32(fd, kIsiHdrNextSeqDRN);
  StandOnFirstEntry(fd);
  fd->pStack = 0;
}

// ---- Descriptors of the index file --------------------------------------------

void CloseDescriptor(int osFd) {
  if (osFd > 0) (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
}

// Descriptors 0 to 2 are moved to 3 or above: 0 reads as "closed", and a
// host that writes to its standard streams must not write into the index.
// The low descriptor is closed.  The descriptor, or -1 with errno.
int AboveStandardStreams(int osFd) {
  if (osFd >= 3) return osFd;
  int moved = SysFcntl(osFd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
  errno = e;
  return moved;
}

// The descriptor is open on the file the IsiFD was attached to.
bool SameFile(const IsiFD *fd, int osFd) {
  struct stat st;
  return osFd > 0 && SysFstat(osFd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == fd->fileDev &&
         static_cast<uint64_t>(st.st_ino) == fd->fileIno;
}

// Opens the index again by its path, in the access mode of the open and
// never creating it, and keeps the new descriptor only when it is the file
// the index was opened on: a path that now names another file (replaced,
// renamed over, a device) must not be read as this index.  O_NONBLOCK keeps
// a FIFO put at the path from blocking the open; it changes nothing for a
// regular file.  The new descriptor (3 or above), or -1 with errno.
int ReopenByPath(const IsiFD *fd) {
  if (!fd->path || !fd->path[0]) {
    errno = ENOENT;
    return -1;
  }
  int access = (fd->modeBits & FH_MODE_READONLY) ? O_RDONLY : O_RDWR;
  int osFd = SysOpen(fd->path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (osFd < 0) return -1;
  osFd = AboveStandardStreams(osFd);
  if (osFd < 0) return -1;
  if (!SameFile(fd, osFd)) {
    CloseDescriptor(osFd);
    errno = ESTALE;
    return -1;
  }
  return osFd;
}

// ---- Sector cache --------------------------------------------------------------

// Whether the header image stands at the spin the file's sectors are
// current for: then the cache holds what this descriptor would read.
bool CacheCurrent(const IsiFD *fd) {
  uint32_t spin;
  return IsiCacheSpin(fd->cacheFile, &spin) && spin == HeaderSpin(fd);
}

// The cache serves only a descriptor it is current for.  Inside a
// transaction the file's bytes may be rolled back under the cache: it is
// not consulted there.
const uint8_t *CacheFind(IsiFD *fd, uint32_t pointer) {
  if (!fd->cacheFile || InTransaction() || !CacheCurrent(fd)) return nullptr;
  return IsiCacheGet(fd->cacheFile, pointer);
}

void CacheForget(IsiFD *fd, uint32_t pointer) { IsiCacheForget(fd->cacheFile, pointer); }

// A native, checked tree sector just read from the file or written to it:
// the file's bytes now.  A descriptor whose view is not the cache's has
// just re-checked the file (or holds it alone): its view becomes the
// cache's, the sectors held under another go.
void CacheStore(IsiFD *fd, uint32_t pointer, const uint8_t *sector) {
  if (!fd->cacheFile) return;
  if (InTransaction()) {
    CacheForget(fd, pointer);
    return;
  }
  if (!CacheCurrent(fd)) {
    IsiCacheDropFile(fd->cacheFile);
    IsiCacheSetState(fd->cacheFile, HeaderSpin(fd), fd->loadedWitness, fd->witnessLength, false);
  }
  IsiCachePut(fd->cacheFile, pointer, sector);
}

// ---- Byte-order translation of one sector --------------------------------------

// Translates a sector of the given kind between the file's order and this
// machine's, in place; nothing for a file in this machine's order.  The
// translations never trust a count beyond its sector.
void Translate(const IsiFD *fd, uint8_t *sector, int kind, IsiXlatWay way) {
  if (!Swapped(fd)) return;
  if (kind == kIsiCheckTree) {
    (void)XlatIsiTree(sector, kIsiSectorSize, fd->cbTotalKey);
  } else if (kind == kIsiCheckDdr) {
    (void)XlatIsiDDR(sector, kIsiSectorSize, IsiHeaderU32(fd, kIsiHdrDDRSector), way);
  } else { // a free sector: its link; the mark reads the same either way
    IsiPutU32(sector + kIsiFreeNext, IsiGetU32(sector + kIsiFreeNext, FileOrder(fd)),
              kIsiNativeOrder);
  }
}

// ---- Failures ------------------------------------------------------------------

// A read that did not deliver its bytes.  Inside a transaction the error
// cell may hold the transaction's detail code, which the verbs report as
// I27; every other short read is I60.
int ReadFailed(const IsiFD *fd, const char *who, const char *lfaName) {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->saveLevel != 0 && g->errorCell && *g->errorCell > 100) return kIsiI27;
  IsiLogFailure(fd, kIsiLogFull, nullptr, 0, "%s: (I60)\r\n  %s=0x%08x\r\n  Extended Error='%s'\r\n",
                who, lfaName, Low(fd->qLFA), ExtErrorText());
  return kIsiErrRead;
}

int ControlReadFailed(const IsiFD *fd) { return ReadFailed(fd, "ReadControlSectors", "FD->qLFA"); }

// The first read at open: bytes as many as a redirect record holds are no
// index failure worth an entry (the open tries them as one).
int OpenReadFailed(const IsiFD *fd, int32_t bytesRead) {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->saveLevel != 0 && g->errorCell && *g->errorCell > 100) return kIsiI27;
  IsiLogControlFailure(fd, kIsiLogFull, 0, bytesRead,
                       "%s: (I60)\r\n  %s=0x%08x\r\n  Extended Error='%s'\r\n",
                       "ReadControlSectors", "FD->qLFA", Low(fd->qLFA), ExtErrorText());
  return kIsiErrRead;
}

// The bounds every tree sector meets before the engine walks it: its count
// within the sector.  0, or the verification code.
int TreeSectorCode(const IsiFD *fd, const uint8_t *sector) {
  return sector[kIsiTreeCount] > fd->cKeysPerSector ? 10 : 0;
}

// The checks of a tree sector read at byte position lfa: the engine's own
// bound, and every field while the verify log is on.  0, or the code;
// gFhLogOffset names the failing field.
int VerifyTree(const IsiFD *fd, const uint8_t *sector, uint64_t lfa) {
  if (FhVerifyLogOn()) return FhVerifyTreeSector(fd, sector, lfa);
  gFhLogOffset = kIsiTreeCount;
  return TreeSectorCode(fd, sector);
}

int VerifyFailed(const IsiFD *fd, const char *who, int cell, const uint8_t *sector, int code) {
  IsiLogFailure(fd, kIsiLogFull, sector, kIsiSectorSize,
                "%s: (Function)\r\n  Error='I58'\r\n  LFA=0x%08x  Verify Error: %d\r\n"
                "  Bad Data Offset=0x%.1x\r\n  Sector Data=",
                who, Low(fd->qLFA), code, gFhLogOffset);
  FhSetErrorNumber(cell);
  return kIsiI58;
}

// The marks and count of a deleted-record sector in this machine's order.
int CheckDdrSector(const IsiFD *fd, const uint8_t *sector, const char *who, int markCell,
                   int countCell) {
  if (!Is87(fd) &&
      (sector[kIsiDdrMarks] != kIsiDdrMark0 || sector[kIsiDdrMarks + 1] != kIsiDdrMark1)) {
    IsiLogFailure(fd, kIsiLogFull, nullptr, 0, "%s: (I37 Subcode %d)\r\n  LFA=0x%08x\r\n", who,
                  markCell, Low(fd->qLFA));
    FhSetErrorNumber(markCell);
    return kIsiErrMark;
  }
  uint16_t count = IsiGetU16(sector + kIsiDdrCount, kIsiNativeOrder);
  if (count < 1 || count > kIsiDdrSlots) {
    IsiLogFailure(fd, kIsiLogFull, nullptr, 0, "%s: (I65 Subcode %d)\r\n  LFA=0x%08x\r\n", who,
                  countCell, Low(fd->qLFA));
    FhSetErrorNumber(countCell);
    return kIsiErrDdrCount;
  }
  return kIsiOk;
}

// ---- Single sectors --------------------------------------------------------------

// Reads the 512 bytes at qLFA into buffer: a sector behind the control
// sectors, on the sector grid.  Bytes read, or -1.
int32_t ReadFromFile(IsiFD *fd, uint8_t *buffer) {
  if (fd->qLFA < ControlEnd(fd)) {
    // The header is never a tree, free or deleted-record sector; a pointer
    // into it is corrupt.
    IsiSetExtError("SECRD:%08Xh Invalid LFA!", Low(fd->qLFA));
    FhSetErrorNumber(0);
    return -1;
  }
  fd->ioBuffer = buffer;
  fd->readLength = kIsiSectorSize;
  return ReadSectorChecked(fd);
}

// The common body of the sector readers: the root (and, headFromImage, the
// head) from its image, a cached tree sector, or the file; then the checks
// of the kind.  verifyCell is the error cell of a tree sector that fails.
int ReadInto(IsiFD *fd, uint32_t pointer, uint8_t *out, int check, bool headFromImage,
             const char *who, int verifyCell) {
  fd->qLFA = IsiLfaOf(fd, pointer);
  bool head = false;
  if (pointer == fd->rootPointer) {
    memcpy(out, fd->control + kIsiHeaderSize, kIsiSectorSize);
  } else if (headFromImage && pointer == fd->headPointer) {
    memcpy(out, fd->control + kIsiHeaderSize + kIsiSectorSize, kIsiSectorSize);
    head = true;
  } else if (const uint8_t *hit = check == kIsiCheckTree ? CacheFind(fd, pointer) : nullptr) {
    memcpy(out, hit, kIsiSectorSize);
  } else {
    if (ReadFromFile(fd, out) != static_cast<int32_t>(kIsiSectorSize))
      return ReadFailed(fd, who, "LFA");
    Translate(fd, out, check, kIsiXlatAfterRead);
    if (check == kIsiCheckTree && TreeSectorCode(fd, out) == 0) CacheStore(fd, pointer, out);
  }
  // The head image is a deleted-record sector: never verified as a tree.
  if (check == kIsiCheckTree && !head) {
    int code = VerifyTree(fd, out, fd->qLFA);
    if (code) return VerifyFailed(fd, who, verifyCell, out, code);
  }
  if (check == kIsiCheckDdr) return CheckDdrSector(fd, out, who, 92, 34);
  return kIsiOk;
}

// The common body of the sector writers.
int WriteOut(IsiFD *fd, uint32_t pointer, const uint8_t *sector, int kind) {
  if (pointer == fd->rootPointer) {
    memmove(fd->control + kIsiHeaderSize, sector, kIsiSectorSize);
    fd->stateA |= kIsiARootDirty;
    return kIsiOk;
  }
  if (pointer == fd->headPointer) {
    memmove(fd->control + kIsiHeaderSize + kIsiSectorSize, sector, kIsiSectorSize);
    fd->stateA |= kIsiAHeadDirty;
    return kIsiOk;
  }
  uint64_t lfa = IsiLfaOf(fd, pointer);
  fd->qLFA = lfa;
  if (lfa < ControlEnd(fd) || lfa % kIsiSectorSize) {
    // Never over the header, never off the grid.
    IsiSetExtError("SECWR:%08Xh Invalid LFA!", Low(lfa));
    FhSetErrorNumber(0);
    return kIsiErrWrite;
  }
  // A sector no reader would take is not written: its count would also
  // stop the translation of a copy half way.
  if ((kind == kIsiCheckTree && TreeSectorCode(fd, sector) != 0) ||
      (kind == kIsiCheckDdr && IsiGetU16(sector + kIsiDdrCount, kIsiNativeOrder) > kIsiDdrSlots)) {
    IsiSetExtError("SECWR:%08Xh Invalid count!", Low(lfa));
    FhSetErrorNumber(0);
    return kIsiErrWrite;
  }
  uint8_t copy[kIsiSectorSize];
  memcpy(copy, sector, sizeof copy);
  Translate(fd, copy, kind, kIsiXlatBeforeWrite);
  fd->ioBuffer = copy;
  fd->writeLength = kIsiSectorSize;
  int32_t n = secwrite(fd);
  fd->ioBuffer = nullptr;
  if (n != static_cast<int32_t>(kIsiSectorSize)) {
    CacheForget(fd, pointer); // what the file now holds there is unknown
    return kIsiErrWrite;
  }
  if (kind == kIsiCheckTree && TreeSectorCode(fd, sector) == 0)
    CacheStore(fd, pointer, sector);
  else
    CacheForget(fd, pointer);
  return kIsiOk;
}

// ---- Control sectors -------------------------------------------------------------

int HeaderFailure(FhErrorCode rc) {
  if (rc == FH_I20) {
    FhSetErrorNumber(10);
    return kIsiErrOsType;
  }
  return rc == FH_I60 ? kIsiErrRead : kIsiErrHeader;
}

// The '87 control sectors raw (header 512, root at 512 when n87 >= 1024,
// head at 1024 when n87 >= 1536) as current-layout control bytes in the
// file's byte order, as a current file of that order would hold them.
FhErrorCode Convert87(const uint8_t *raw, uint32_t n87, uint8_t *stage, IsiHeader *h) {
  FhErrorCode rc = IsiHeaderDecode(raw, n87, h);
  if (rc != FH_OK) return rc;
  if (h->layout != kIsiLayout87) return FH_I15;
  IsiHeader current = *h;
  current.layout = kIsiLayoutCurrent;
  size_t written;
  rc = IsiHeaderEncode(&current, stage, kIsiHeaderSize, &written);
  if (rc != FH_OK) return rc;
  if (n87 >= 2 * kIsiSectorSize) memcpy(stage + kIsiHeaderSize, raw + kIsiSectorSize, kIsiSectorSize);
  if (n87 >= kIsi87ControlSize)
    memcpy(stage + kIsiHeaderSize + kIsiSectorSize, raw + 2 * kIsiSectorSize, kIsiSectorSize);
  return FH_OK;
}

// A header read again must still describe the index the descriptor was
// set up for: its geometry steers every offset the engine computes.
int CheckSameIndex(const IsiFD *fd, const IsiHeader &h) {
  uint8_t layout = Is87(fd) ? kIsiLayout87 : kIsiLayoutCurrent;
  if (h.layout != layout || h.order != FileOrder(fd) || h.KeyLength != fd->cbKey ||
      h.KeyLength != IsiHeaderU16(fd, kIsiHdrKeyLength) ||
      h.TxtRecLen != IsiHeaderU16(fd, kIsiHdrTxtRecLen) ||
      (h.Flag1 & ~kIsiF1Builder) != (fd->control[kIsiHdrFlag1] & ~kIsiF1Builder) ||
      h.Flag2 != fd->control[kIsiHdrFlag2])
    return kIsiErrHeader;
  return kIsiOk;
}

// ---- Witness of the file's state -------------------------------------------------

// What proves that no other process changed the index since the images
// were read: the header words every change moves - NextSeqDRN, the lists'
// heads, SpinCntr, the recorded end, the active and deleted counts - read
// in one piece, in the file's order.  SpinCntr alone proves less: a tool
// that rebuilds the file and starts the counter again at 0 or 1 lets a
// count of later changes bring it back to a value seen before; the other
// words would have to come back with it.  An '87 header keeps its
// SpinCntr apart: that alone.
uint32_t WitnessAt(const IsiFD *fd) { return Is87(fd) ? kIsi87HdrSpinCntr : kIsiHdrNextSeqDRN; }
uint8_t WitnessLength(const IsiFD *fd) { return Is87(fd) ? 4 : kIsiWitnessSize; }
// Where the words stand in the header image (the current layout).
size_t WitnessInImage(const IsiFD *fd) { return Is87(fd) ? kIsiHdrSpinCntr : kIsiHdrNextSeqDRN; }

// From control bytes of the current layout in the file's order.
void WitnessOfStage(IsiFD *fd, const uint8_t *stage, uint8_t *out) {
  memcpy(out, stage + WitnessInImage(fd), WitnessLength(fd));
}

// From the header image, as a write of it puts the words in the file.
void WitnessOfImage(const IsiFD *fd, uint8_t *out) {
  const size_t from = WitnessInImage(fd);
  for (size_t i = 0; i < WitnessLength(fd); i += 4)
    IsiPutU32(out + i, IsiHeaderU32(fd, from + i), FileOrder(fd));
}

// The header image went to the file: the file's words are the image's,
// and the cache, current for this descriptor's view, is for that state.
void HeaderWritten(IsiFD *fd) {
  WitnessOfImage(fd, fd->loadedWitness);
  fd->witnessLength = WitnessLength(fd);
  IsiCacheSetState(fd->cacheFile, HeaderSpin(fd), fd->loadedWitness, fd->witnessLength,
                   !CacheCurrent(fd));
}

// Control bytes of the current layout in the file's order, checked as a
// header, become the images: translated, the root bounded, then copied in
// place of the images.  len: 1024 header, 1536 and root, 2048 and head.
int TakeControl(IsiFD *fd, uint8_t *stage, uint32_t len, const char *who) {
  uint8_t witness[kIsiWitnessSize];
  WitnessOfStage(fd, stage, witness);
  const uint8_t wn = WitnessLength(fd);
  if (Swapped(fd)) (void)XlatIsiHeader(stage, kIsiHeaderSize);
  if (len >= kIsiHeaderSize + kIsiSectorSize) {
    uint8_t *root = stage + kIsiHeaderSize;
    int code = TreeSectorCode(fd, root); // before a translation walks the entries
    if (code) {
      gFhLogOffset = kIsiTreeCount;
      return VerifyFailed(fd, who, 20, root, code);
    }
    Translate(fd, root, kIsiCheckTree, kIsiXlatAfterRead);
    code = FhVerifyTreeSectorWith(fd, stage, root, IsiLfaOf(fd, fd->rootPointer));
    if (code) return VerifyFailed(fd, who, 20, root, code);
  }
  if (len >= kIsiControlSize && Swapped(fd))
    (void)XlatIsiDDR(stage + kIsiHeaderSize + kIsiSectorSize, kIsiSectorSize,
                     IsiGetU32(stage + kIsiHdrDDRSector, kIsiNativeOrder), kIsiXlatAfterRead);
  uint32_t spin = IsiGetU32(stage + kIsiHdrSpinCntr, kIsiNativeOrder);
  bool sameState = fd->loadedLength != 0 && fd->witnessLength == wn &&
                   memcmp(fd->loadedWitness, witness, wn) == 0;
  memcpy(fd->control, stage, len);
  // A state of the file the cache was not kept for: another process
  // changed the index, and any sector held may be old.
  if (!IsiCacheWitnessIs(fd->cacheFile, witness, wn))
    IsiCacheSetState(fd->cacheFile, spin, witness, wn, true);
  fd->loadedLength = static_cast<uint16_t>(sameState && fd->loadedLength > len ? fd->loadedLength : len);
  memcpy(fd->loadedWitness, witness, wn);
  fd->witnessLength = wn;
  return kIsiOk;
}

uint8_t EorLength(uint8_t flag1) {
  uint8_t type = flag1 >> kIsiF1EorShift;
  return type == 1 || type == 3 ? 2 : 1; // CR LF and LF CR take two bytes
}

// The descriptor's geometry and state bits from a header just recognised.
int SetUpFromHeader(FCB *fcb, IsiFD *fd, const IsiHeader &h) {
  IsiKeyGeometry geo;
  if (IsiKeyGeometryFor(h.KeyLength, &geo) != FH_OK) return kIsiErrHeader;
  uint32_t slot = uint32_t(h.TxtRecLen) + EorLength(h.Flag1);
  if (slot > UINT16_MAX) return kIsiErrHeader; // the data slot must fit the FCB's slot size
  fd->cbKey = geo.cbKey;
  fd->cbTotalKey = geo.cbTotalKey;
  fd->cKeysPerSector = geo.cKeysPerSector;
  fd->cbTxtOpSize = static_cast<uint16_t>(slot);
  fd->sectorSize = kIsiSectorSize;
  fd->rootPointer = IsiRootPointer(&h);
  fd->headPointer = IsiHeadPointer(&h);
  fd->stateB = kIsiBBeforeFirst;
  if (h.order != kIsiNativeOrder) fd->stateB |= kIsiBSwapped;
  if (IsiNumberForm(&h)) fd->stateB |= kIsiBNumberForm;
  if (h.Flag1 & kIsiF1AppendMask) fd->stateB |= kIsiBAppend;
  fd->stateA = 0;
  if (h.Flag1 & kIsiF1UpperKeys) fd->stateA |= kIsiAUpperKeys;
  if (h.Flag1 & kIsiF1NoDupKeys) fd->stateA |= kIsiANoDupKey;
  if (h.layout == kIsiLayout87) {
    fd->stateC |= kIsiC87;
    if (fcb) fcb->lockFlags |= kFcbIndex87;
  }
  return kIsiOk;
}

// The file's witness words (SpinCntr among them) in one read.
int ReadFileWitness(IsiFD *fd, uint8_t *witness) {
  fd->qLFA = WitnessAt(fd);
  fd->ioBuffer = witness;
  fd->readLength = WitnessLength(fd);
  int kind;
  int32_t detail;
  int32_t n = secread(fd, &kind, &detail);
  fd->ioBuffer = nullptr;
  if (n != static_cast<int32_t>(WitnessLength(fd))) return ControlReadFailed(fd);
  return kIsiOk;
}

// The re-check both IcheckOpen forms share.
int Recheck(IsiFD *fd, uint32_t length) {
  if (fd->stateA & kIsiADirtyMask) return kIsiOk;
  uint8_t witness[kIsiWitnessSize];
  int rc = ReadFileWitness(fd, witness);
  if (rc != kIsiOk) return rc;
  uint32_t want = length >= kIsiControlSize ? kIsiControlSize : kIsiHeaderSize + kIsiSectorSize;
  bool same = fd->witnessLength == WitnessLength(fd) &&
              memcmp(fd->loadedWitness, witness, fd->witnessLength) == 0;
  if (fd->loadedLength < want || !same) {
    rc = ReadControlSectors(fd, length);
    if (rc != kIsiOk) return rc;
  }
  if (fd->qSpinCntr != HeaderSpin(fd)) ResetPosition(fd);
  return kIsiOk;
}

// Clears the dirty bit of each piece that a write of n bytes from the
// start of `pieces` covered in full.
void ClearWritten(IsiFD *fd, int32_t n, const uint8_t *pieces, const uint32_t *ends, int count) {
  for (int i = 0; i < count; i++)
    if (n >= 0 && static_cast<uint32_t>(n) >= ends[i]) fd->stateA &= static_cast<uint8_t>(~pieces[i]);
}

// A translated copy of the root image (and head image) into out.
bool CopyRootAndHead(const IsiFD *fd, uint8_t *out, bool root, bool head) {
  uint8_t *p = out;
  if (root) {
    memcpy(p, fd->control + kIsiHeaderSize, kIsiSectorSize);
    if (Swapped(fd) && XlatIsiTree(p, kIsiSectorSize, fd->cbTotalKey) != FH_OK) return false;
    p += kIsiSectorSize;
  }
  if (head) {
    memcpy(p, fd->control + kIsiHeaderSize + kIsiSectorSize, kIsiSectorSize);
    if (Swapped(fd) && XlatIsiDDR(p, kIsiSectorSize, IsiHeaderU32(fd, kIsiHdrDDRSector),
                                  kIsiXlatBeforeWrite) != FH_OK)
      return false;
  }
  return true;
}

int WriteControl(IsiFD *fd, uint64_t lfa, uint8_t *bytes, uint32_t len) {
  fd->qLFA = lfa;
  fd->ioBuffer = bytes;
  fd->writeLength = static_cast<uint16_t>(len);
  int32_t n = secwrite(fd);
  fd->ioBuffer = nullptr;
  return n;
}

int TranslationRefused(const IsiFD *fd) {
  // An image that cannot be translated would go out half in one order.
  IsiSetExtError("SECWR:%08Xh XLATERR", Low(fd->qLFA));
  return kIsiErrWrite;
}

} // namespace

void IsiSetExtError(const char *format, ...) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return;
  va_list args;
  va_start(args, format);
  vsnprintf(g->extErrorText, sizeof g->extErrorText, format, args);
  va_end(args);
}

// ---- The descriptor ----------------------------------------------------------------

void IsiInit(IsiFD *fd) {
  memset(fd, 0, sizeof *fd);
  fd->sectorSize = kIsiSectorSize;
  fd->treeBuffer = fd->treeData;
  fd->extraBuffer = fd->extraData;
  fd->HeaderBuffer = fd->control;
  fd->rootImage = fd->control + kIsiHeaderSize;
  fd->headImage = fd->control + kIsiHeaderSize + kIsiSectorSize;
  StandOnFirstEntry(fd);
}

FhErrorCode IsiAttach(IsiFD *fd, int osFd, const char *path, uint8_t modeBits) {
  if (osFd < 0 || !path) {
    FhSetErrorNumber(EBADF);
    return FH_I05;
  }
  osFd = AboveStandardStreams(osFd);
  if (osFd < 0) return FhSystemError();
  struct stat st;
  if (SysFstat(osFd, &st) != 0) {
    FhErrorCode rc = FhSystemError();
    CloseDescriptor(osFd);
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    CloseDescriptor(osFd);
    return FH_I15;
  }
  size_t n = strlen(path);
  char *copy = n < UINT16_MAX ? OsHeapCopy(path) : nullptr;
  if (!copy) {
    CloseDescriptor(osFd);
    return FH_U09;
  }
  OsFree(fd->path);
  fd->fd = osFd;
  fd->path = copy;
  fd->pathLength = static_cast<uint16_t>(n + 1);
  fd->modeBits = modeBits;
  uint64_t dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  if (!fd->cacheFile || dev != fd->fileDev || ino != fd->fileIno) {
    IsiCacheLeave(fd->cacheFile);
    fd->cacheFile = IsiCacheJoin(dev, ino);
  }
  fd->fileDev = dev;
  fd->fileIno = ino;
  return FH_OK;
}

void IsiFree(IsiFD *fd) {
  int saved = errno;
  CloseDescriptor(fd->fd);
  OsFree(fd->path);
  IsiCacheLeave(fd->cacheFile);
  IsiInit(fd);
  errno = saved;
}

void IsiCacheDrop(IsiFD *fd) { IsiCacheDropFile(fd->cacheFile); }

int64_t IsiIndexSize(IsiFD *fd) {
  const bool current = fd->cacheFile && !InTransaction() && CacheCurrent(fd);
  uint64_t size;
  if (current && IsiCacheSize(fd->cacheFile, &size)) return static_cast<int64_t>(size);
  int64_t got = fd->fd > 0 ? TransLseek(fd->fd, 0, SEEK_END) : -1;
  if (got >= 0 && current) IsiCacheSetSize(fd->cacheFile, static_cast<uint64_t>(got));
  return got;
}

const uint8_t *IsiCachedTree(IsiFD *fd, uint32_t pointer) {
  if (pointer == fd->rootPointer || pointer == fd->headPointer) return nullptr;
  return CacheFind(fd, pointer);
}

const uint8_t *PeekTreeSector(IsiFD *fd, uint32_t pointer, int *rc) {
  *rc = kIsiNotFound;
  const uint8_t *hit = IsiCachedTree(fd, pointer);
  if (!hit) return nullptr;
  fd->qLFA = IsiLfaOf(fd, pointer);
  int code = VerifyTree(fd, hit, fd->qLFA);
  if (code) {
    *rc = VerifyFailed(fd, "ReadTreeSector", 20, hit, code);
    return nullptr;
  }
  *rc = kIsiOk;
  return hit;
}

int ReadTreeSectorCached(IsiFD *fd, uint32_t pointer) {
  const uint8_t *hit = pointer == fd->rootPointer ? fd->control + kIsiHeaderSize
                                                  : IsiCachedTree(fd, pointer);
  if (!hit) return kIsiNotFound;
  fd->qLFA = IsiLfaOf(fd, pointer);
  memcpy(fd->treeData, hit, kIsiSectorSize);
  int code = VerifyTree(fd, fd->treeData, fd->qLFA);
  if (code) return VerifyFailed(fd, "ReadTreeSector", 20, fd->treeData, code);
  return kIsiOk;
}

// ---- Positions -------------------------------------------------------------------

int IsiFileEnd(IsiFD *fd, uint32_t *endUnits, uint32_t *sectorCount) {
  *endUnits = 0;
  if (sectorCount) *sectorCount = 0;
  if (fd->fd <= 0) {
    FhSetErrorNumber(EBADF);
    return kIsiErrEnd;
  }
  int64_t size = TransLseek(fd->fd, 0, SEEK_END);
  if (size < 0) {
    FhSetErrorNumber(errno);
    return kIsiErrEnd;
  }
  bool numberForm = (fd->stateB & kIsiBNumberForm) != 0;
  uint64_t bytes = static_cast<uint64_t>(size);
  uint64_t realEnd = numberForm ? bytes / kIsiSectorSize : bytes;
  // The next sector starts on the grid even behind a torn last sector.
  uint64_t grid = (bytes + kIsiSectorSize - 1) / kIsiSectorSize * kIsiSectorSize;
  uint64_t units = numberForm ? grid / kIsiSectorSize : grid;
  if (units > UINT32_MAX) {
    IsiSetExtError("EofFar:%08X%08Xh", static_cast<uint32_t>(grid >> 32), Low(grid));
    return kIsiErrTooFar;
  }
  uint32_t recorded = IsiHeaderU32(fd, kIsiHdrEndOfFile);
  if (recorded != 0 && recorded > realEnd) {
    IsiSetExtError("EofErr:%08Xh > %08Xh", recorded, Low(realEnd));
    FhSetErrorNumber(90);
    return kIsiErrEnd;
  }
  *endUnits = static_cast<uint32_t>(units);
  if (sectorCount) {
    uint64_t sectors = bytes / kIsiSectorSize;
    *sectorCount = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
  }
  return kIsiOk;
}

// ---- Header image ------------------------------------------------------------------

uint32_t IsiHeaderU32(const IsiFD *fd, size_t offset) {
  return offset + 4 <= kIsiHeaderSize ? IsiGetU32(fd->control + offset, kIsiNativeOrder) : 0;
}

uint16_t IsiHeaderU16(const IsiFD *fd, size_t offset) {
  return offset + 2 <= kIsiHeaderSize ? IsiGetU16(fd->control + offset, kIsiNativeOrder) : 0;
}

void IsiSetHeaderU32(IsiFD *fd, size_t offset, uint32_t value) {
  if (offset + 4 > kIsiHeaderSize) return;
  if (offset == kIsiHdrSpinCntr) {
    // A change of this process: every sector it wrote went through the
    // cache, so a cache current for the old count is current for the new.
    if (CacheCurrent(fd)) IsiCacheSetSpin(fd->cacheFile, value);
  }
  IsiPutU32(fd->control + offset, value, kIsiNativeOrder);
  fd->stateA |= kIsiAHeaderDirty;
}

// ---- Sector I/O ------------------------------------------------------------------

int32_t secread(IsiFD *fd, int *kind, int32_t *detail) {
  static const char *const kWords[] = {"", "WIN", "SIZ", " FH", "LSK"};
  *kind = kSecReadOk;
  *detail = 0;
  int32_t n = -1;
  const int64_t at = static_cast<int64_t>(fd->qLFA);
  if (fd->fd > 0)
    n = TransReadAt(fd->fd, fd->ioBuffer, fd->readLength, at);
  else
    errno = EBADF; // 0 means closed: never a call on the host's standard input
  if (n < 0) {
    int e = errno;
    int old = fd->fd;
    if (e == EBADF && old > 0 && ReopenAllowed()) {
      int fresh = ReopenByPath(fd);
      if (fresh > 0) {
        // The old number is no longer open: nothing of ours to close.
        fd->fd = fresh;
        fd->reopenCount++;
        IsiLogFailure(fd, kIsiLogNoDump, nullptr, 0,
                      "secread:     Bad File Handle = '0x%08X'....ISI file was REOPENED!\r\n",
                      static_cast<unsigned>(old));
        n = TransReadAt(fd->fd, fd->ioBuffer, fd->readLength, at);
        e = errno;
      }
    }
    if (n < 0) {
      FhSetErrorNumber(e);
      if (e == EBADF) {
        *kind = kSecReadBadFd;
        *detail = old;
      } else {
        // A position the file cannot take is the seek's failure.
        *kind = e == EINVAL || e == EOVERFLOW || e == ESPIPE ? kSecReadSeek : kSecReadError;
        *detail = e;
      }
    }
  }
  if (n >= 0 && n < fd->readLength) {
    *kind = kSecReadShort;
    *detail = n;
  }
  if (*kind != kSecReadOk)
    IsiSetExtError("SECRD:%08Xh %sERR:%Xh", Low(fd->qLFA), kWords[*kind],
                static_cast<unsigned>(*detail));
  if (pGlobalFhData) pGlobalFhData->isamSectorReads++;
  return *kind == kSecReadOk || *kind == kSecReadShort ? n : -1;
}

int32_t ReadSectorChecked(IsiFD *fd) {
  if (fd->qLFA % kIsiSectorSize) {
    IsiSetExtError("SECRD:%08Xh Invalid LFA!", Low(fd->qLFA));
    FhSetErrorNumber(0);
    return -1;
  }
  int kind;
  int32_t detail;
  int32_t n = secread(fd, &kind, &detail);
  if (n == fd->readLength || kind != kSecReadShort || !ReopenAllowed()) return n;
  ErrorState first = SaveErrorState();
  bool full = false;
  int64_t end = TransLseek(fd->fd, 0, SEEK_END);
  if (end >= 0 && static_cast<uint64_t>(end) >= fd->qLFA + fd->readLength) {
    // The file grew behind the read (another process extended it).
    int32_t m = secread(fd, &kind, &detail);
    if (m == fd->readLength) {
      n = m;
      full = true;
    }
  } else {
    // The descriptor may no longer be this file's (closed behind the
    // library's back and its number given to another open): read through a
    // descriptor opened by path, and keep whichever read in full.
    int fresh = ReopenByPath(fd);
    if (fresh > 0) {
      int old = fd->fd;
      fd->fd = fresh;
      int32_t m = secread(fd, &kind, &detail);
      if (m == fd->readLength) {
        n = m;
        full = true;
        fd->reopenCount++;
        // Closed only when it is this file's: a number reused by another
        // open belongs to that open.
        if (SameFile(fd, old)) CloseDescriptor(old);
      } else {
        fd->fd = old;
        CloseDescriptor(fresh);
      }
    }
  }
  if (full) {
    FhSetErrorNumber(0);
    ClearExtError();
    return n;
  }
  RestoreErrorState(first);
  return n;
}

int32_t secwrite(IsiFD *fd) {
  GlobalFhData *g = pGlobalFhData;
  IsiUndoNoteWrite(fd, fd->qLFA, fd->writeLength);
  uint32_t done = 0;
  if (fd->fd > 0)
    done = SysWriteAllAt(TransWriteAt, fd->fd, fd->ioBuffer, fd->writeLength,
                         static_cast<int64_t>(fd->qLFA));
  else
    errno = EBADF;
  if (g) g->isamSectorWrites++;
  // The file reaches at least as far as the bytes written; a failed write
  // may have left anything behind, so its size is learnt again.
  // (Inside a transaction the bytes go to its pages, which a rollback
  // forgets: the size is learnt again after it.)
  if (done > 0) IsiCacheWrote(fd->cacheFile, fd->qLFA + done);
  if (done != fd->writeLength || InTransaction()) IsiCacheForgetSize(fd->cacheFile);
  if (fd->fd > 0 && done == fd->writeLength) return static_cast<int32_t>(done);
  int e = errno;
  if (e != 0) FhSetErrorNumber(e);
  if (done == 0 && e != 0) {
    IsiSetExtError("SECWR:%08Xh WINERR:%Xh", Low(fd->qLFA), static_cast<unsigned>(e));
    return -1;
  }
  IsiSetExtError("SECWR:%08Xh SIZERR:%Xh", Low(fd->qLFA), done);
  return static_cast<int32_t>(done);
}

int ReadTreeSector(IsiFD *fd, uint32_t pointer) {
  return ReadInto(fd, pointer, fd->treeData, kIsiCheckTree, false, "ReadTreeSector", 20);
}

int ReadSector(IsiFD *fd, uint32_t pointer, uint8_t *buffer) {
  return ReadInto(fd, pointer, buffer ? buffer : fd->treeData, kIsiCheckTree, true, "ReadSector",
                  21);
}

int ReadExtraSector(IsiFD *fd, uint32_t pointer, int check) {
  return ReadInto(fd, pointer, fd->extraData, check, true, "ReadExtraSector", 22);
}

int ReadNewDDRSector(IsiFD *fd, uint32_t pointer) {
  uint8_t stage[kIsiSectorSize];
  fd->qLFA = IsiLfaOf(fd, pointer);
  if (ReadFromFile(fd, stage) != static_cast<int32_t>(kIsiSectorSize))
    return ReadFailed(fd, "ReadNewDDRSector", "LFA");
  Translate(fd, stage, kIsiCheckDdr, kIsiXlatAfterRead);
  int rc = CheckDdrSector(fd, stage, "ReadNewDDRSector", 93, 32);
  if (rc != kIsiOk) return rc;
  memcpy(fd->control + kIsiHeaderSize + kIsiSectorSize, stage, kIsiSectorSize);
  return kIsiOk;
}

int WriteTreeSector(IsiFD *fd, uint32_t pointer) {
  return WriteOut(fd, pointer, fd->treeData, kIsiCheckTree);
}

int WriteExtraSector(IsiFD *fd, uint32_t pointer, int kind) {
  return WriteOut(fd, pointer, fd->extraData, kind);
}

// ---- Control sectors ---------------------------------------------------------------

int ReadControlSectors(IsiFD *fd, uint32_t length) {
  if (Is87(fd)) return ReadControlSectorsFor87(fd, length, nullptr);
  uint32_t len = length >= kIsiControlSize ? kIsiControlSize : kIsiHeaderSize + kIsiSectorSize;
  uint8_t stage[kIsiControlSize];
  fd->qLFA = 0;
  fd->ioBuffer = stage;
  fd->readLength = static_cast<uint16_t>(len);
  int32_t n = ReadSectorChecked(fd);
  fd->ioBuffer = nullptr;
  if (n != static_cast<int32_t>(len)) return ControlReadFailed(fd);
  IsiHeader h;
  FhErrorCode hrc = IsiHeaderDecode(stage, len, &h);
  int rc = hrc != FH_OK ? HeaderFailure(hrc) : CheckSameIndex(fd, h);
  if (rc != kIsiOk) return rc;
  return TakeControl(fd, stage, len, "ReadControlSectors");
}

int ReadControlSectorsFor87(IsiFD *fd, uint32_t length, uint32_t *nRead) {
  if (nRead) *nRead = 0;
  if (length < 2 * kIsiSectorSize) {
    IsiLogFailure(fd, kIsiLogFull, nullptr, 0,
                  "ReadControlSectorsFor87: (I60)\r\n  Invalid read input read size!\r\n");
    return kIsiErrRead;
  }
  uint32_t n87 = kIsiSectorSize + (length >= 3 * kIsiSectorSize ? kIsiSectorSize : 0) +
                 (length >= kIsiControlSize ? kIsiSectorSize : 0);
  uint8_t raw[kIsi87ControlSize];
  fd->qLFA = 0;
  fd->ioBuffer = raw;
  fd->readLength = static_cast<uint16_t>(n87);
  int32_t n = ReadSectorChecked(fd);
  fd->ioBuffer = nullptr;
  if (nRead && n > 0) *nRead = static_cast<uint32_t>(n);
  // Unlike the open's read, a short read here copies nothing: the images
  // stand until whole control sectors replace them.
  if (n != static_cast<int32_t>(n87)) return ControlReadFailed(fd);
  uint8_t stage[kIsiControlSize];
  IsiHeader h;
  FhErrorCode hrc = Convert87(raw, n87, stage, &h);
  int rc = hrc != FH_OK ? HeaderFailure(hrc) : CheckSameIndex(fd, h);
  if (rc != kIsiOk) return rc;
  return TakeControl(fd, stage, n87 + kIsiSectorSize, "ReadControlSectorsFor87");
}

int ReadControlSectorsForOpen(FCB *fcb, IsiFD *fd, uint32_t, uint32_t *nRead) {
  if (nRead) *nRead = 0;
  fd->stateC &= static_cast<uint8_t>(~(kIsiC87 | kIsiC87Variant));
  if (fcb) fcb->lockFlags &= static_cast<uint8_t>(~(kFcbIndex87 | kFcbIndex87Variant));
  // The open reads the whole control area once, without the retries: the
  // descriptor is fresh, and a short file may be a redirect record.
  uint8_t raw[kIsiControlSize];
  fd->qLFA = 0;
  fd->ioBuffer = raw;
  fd->readLength = kIsiControlSize;
  int kind;
  int32_t detail;
  int32_t n = secread(fd, &kind, &detail);
  fd->ioBuffer = nullptr;
  if (n < 0) return ControlReadFailed(fd);
  if (nRead) *nRead = static_cast<uint32_t>(n);
  IsiFormat f;
  FhErrorCode rc = IsiRecogniseControl(raw, static_cast<size_t>(n), &f);
  if (rc != FH_OK) {
    // The open tests what it read for a redirect record: it gets the bytes
    // whether they were too few (I60) or no index's (I15).
    memcpy(fd->control, raw, static_cast<size_t>(n));
    return rc == FH_I60 ? OpenReadFailed(fd, n) : HeaderFailure(rc);
  }
  IsiHeader h;
  uint8_t stage[kIsiControlSize];
  if (f.layout == kIsiLayout87) {
    rc = Convert87(raw, kIsi87ControlSize, stage, &h);
  } else {
    rc = IsiHeaderDecode(raw, static_cast<size_t>(n), &h);
    memcpy(stage, raw, sizeof stage);
  }
  if (rc != FH_OK) return HeaderFailure(rc);
  int erc = SetUpFromHeader(fcb, fd, h);
  if (erc != kIsiOk) return erc;
  fd->loadedLength = 0;
  erc = TakeControl(fd, stage, kIsiControlSize, "ReadControlSectorsForOpen");
  if (erc != kIsiOk) return erc;
  fd->qSpinCntr = HeaderSpin(fd);
  ResetPosition(fd);
  return kIsiOk;
}

int WriteHeaderSector(IsiFD *fd) {
  if (Is87(fd)) return WriteHeaderSector87(fd);
  bool root = (fd->stateA & kIsiARootDirty) != 0;
  bool head = root && (fd->stateA & kIsiAHeadDirty);
  uint32_t len = kIsiHeaderSize + (root ? kIsiSectorSize : 0) + (head ? kIsiSectorSize : 0);
  // One write from a copy: in a file of the other order the copy is
  // translated and the images stay in this machine's order.
  uint8_t out[kIsiControlSize];
  memcpy(out, fd->control, kIsiHeaderSize);
  if (Swapped(fd)) (void)XlatIsiHeader(out, kIsiHeaderSize);
  fd->qLFA = 0;
  if (!CopyRootAndHead(fd, out + kIsiHeaderSize, root, head)) return TranslationRefused(fd);
  int32_t n = WriteControl(fd, 0, out, len);
  const uint8_t pieces[] = {kIsiAHeaderDirty, root ? kIsiARootDirty : uint8_t(0),
                            head ? kIsiAHeadDirty : uint8_t(0)};
  const uint32_t ends[] = {kIsiHeaderSize, kIsiHeaderSize + kIsiSectorSize, kIsiControlSize};
  ClearWritten(fd, n, pieces, ends, 3);
  if (n != static_cast<int32_t>(len)) return kIsiErrWrite;
  HeaderWritten(fd);
  return kIsiOk;
}

int WriteHeaderSector87(IsiFD *fd) {
  bool root = (fd->stateA & kIsiARootDirty) != 0;
  bool head = root && (fd->stateA & kIsiAHeadDirty);
  uint32_t len = kIsiSectorSize * (1 + (root ? 1 : 0) + (head ? 1 : 0));
  // The image is a current-layout header: put it back in the file's order,
  // describe it, and encode that as an '87 header (version 0xFD02 in the
  // file's order).
  uint8_t current[kIsiHeaderSize];
  memcpy(current, fd->control, sizeof current);
  if (Swapped(fd)) (void)XlatIsiHeader(current, sizeof current);
  fd->qLFA = 0;
  IsiHeader h;
  uint8_t out[kIsi87ControlSize];
  size_t written;
  if (IsiHeaderDecode(current, sizeof current, &h) != FH_OK) return TranslationRefused(fd);
  h.layout = kIsiLayout87;
  if (IsiHeaderEncode(&h, out, kIsi87HeaderSize, &written) != FH_OK) return TranslationRefused(fd);
  if (!CopyRootAndHead(fd, out + kIsi87HeaderSize, root, head)) return TranslationRefused(fd);
  int32_t n = WriteControl(fd, 0, out, len);
  const uint8_t pieces[] = {kIsiAHeaderDirty, root ? kIsiARootDirty : uint8_t(0),
                            head ? kIsiAHeadDirty : uint8_t(0)};
  const uint32_t ends[] = {kIsiSectorSize, 2 * kIsiSectorSize, 3 * kIsiSectorSize};
  ClearWritten(fd, n, pieces, ends, 3);
  if (n != static_cast<int32_t>(len)) return kIsiErrWrite;
  HeaderWritten(fd);
  return kIsiOk;
}

int WriteRootSector(IsiFD *fd) {
  uint64_t rootLfa = IsiLfaOf(fd, fd->rootPointer);
  // The head follows the root in every layout; written in the same call.
  bool head = (fd->stateA & kIsiAHeadDirty) &&
              IsiLfaOf(fd, fd->headPointer) == rootLfa + kIsiSectorSize;
  uint32_t len = kIsiSectorSize * (head ? 2 : 1);
  uint8_t out[2 * kIsiSectorSize];
  fd->qLFA = rootLfa;
  if (!CopyRootAndHead(fd, out, true, head)) return TranslationRefused(fd);
  int32_t n = WriteControl(fd, rootLfa, out, len);
  const uint8_t pieces[] = {kIsiARootDirty, head ? kIsiAHeadDirty : uint8_t(0)};
  const uint32_t ends[] = {kIsiSectorSize, 2 * kIsiSectorSize};
  ClearWritten(fd, n, pieces, ends, 2);
  return n == static_cast<int32_t>(len) ? kIsiOk : kIsiErrWrite;
}

int WriteDDRSector(IsiFD *fd) {
  uint64_t lfa = IsiLfaOf(fd, fd->headPointer);
  uint8_t out[kIsiSectorSize];
  fd->qLFA = lfa;
  if (!CopyRootAndHead(fd, out, false, true)) return TranslationRefused(fd);
  int32_t n = WriteControl(fd, lfa, out, kIsiSectorSize);
  if (n == static_cast<int32_t>(kIsiSectorSize)) {
    fd->stateA &= static_cast<uint8_t>(~kIsiAHeadDirty);
    return kIsiOk;
  }
  return kIsiErrWrite;
}

int IsamFlush(IsiFD *fd) {
  int first = kIsiOk;
  if (fd->stateA & kIsiAHeaderDirty) first = WriteHeaderSector(fd);
  if (fd->stateA & kIsiARootDirty) {
    int rc = WriteRootSector(fd);
    if (first == kIsiOk) first = rc;
  }
  if (fd->stateA & kIsiAHeadDirty) {
    int rc = WriteDDRSector(fd);
    if (first == kIsiOk) first = rc;
  }
  return first;
}

// ---- Re-checks ---------------------------------------------------------------------

int IcheckOpen(IsiFD *fd, uint32_t length) {
  int rc = Recheck(fd, length);
  if (rc != kIsiOk) IsiLogFailure(fd, kIsiLogText, nullptr, 0, "IcheckOpen: (Function.1.)\r\n");
  return rc;
}

int IcheckOpenForRead(IsiFD *fd) { return Recheck(fd, kIsiHeaderSize + kIsiSectorSize); }

int IcheckOpenIfBadHeader(FCB *fcb, IsiFD *fd, uint32_t length) {
  if (fcb && ((fcb->recordState & kRecInTrans) || FcbSharedOutsideFilepi(fcb)))
    return IcheckOpen(fd, length);
  return kIsiOk;
}

int IcheckOpenForReadIfBadHeader(FCB *fcb, IsiFD *fd) {
  if (fcb && ((fcb->recordState & kRecInTrans) || (!FcbExclusive(fcb) && !FcbInFilepi(fcb))))
    return IcheckOpenForRead(fd);
  return kIsiOk;
}

// ---- Parent stack ------------------------------------------------------------------

int PushSector(IsiFD *fd, uint32_t pointer) {
  if (fd->pStack >= kIsiStackLimit) return kIsiErrStackFull;
  fd->qStack[fd->pStack++] = pointer;
  return kIsiOk;
}

int PopSector(IsiFD *fd, uint32_t *pointer) {
  *pointer = 0;
  if (fd->pStack == 0 || fd->pStack > kIsiStackSlots) {
    fd->pStack = 0;
    return kIsiErrStackEmpty;
  }
  *pointer = fd->qStack[--fd->pStack];
  return kIsiOk;
}

int ReadPrevSector(IsiFD *fd) {
  uint32_t parent;
  int rc = PopSector(fd, &parent);
  if (rc == kIsiOk) rc = ReadTreeSector(fd, parent);
  if (rc != kIsiOk) {
    IsiLogFailure(fd, kIsiLogText, nullptr, 0, "ReadPrevSector: (Function.1.)\r\n  qPrev=0x%08x\r\n",
                  parent);
    return rc;
  }
  fd->qCurrentSector = parent;
  StandOnFirstEntry(fd);
  return kIsiOk;
}

// ---- The index floor in the table of the upper floors ------------------------------

namespace {

// The FCB's index descriptor (its kind block), or null.
IsiFD *IndexOf(FCB *fcb) {
  return fcb && IsIsam(fcb) ? static_cast<IsiFD *>(fcb->kindBlock) : nullptr;
}

int PendingChanges(FCB *fcb) {
  IsiFD *fd = IndexOf(fcb);
  return fd && (fd->stateA & kIsiADirtyMask) ? 1 : 0;
}

FhErrorCode FlushIndex(FCB *fcb) {
  IsiFD *fd = IndexOf(fcb);
  return fd ? IsiStatus(IsamFlush(fd)) : FH_OK;
}

// ShareOpen mode 5: two sectors and the header, read aside into the
// engine's own staging buffer and taken into the descriptor's images.
FhErrorCode RecheckIndex(FCB *fcb) {
  IsiFD *fd = IndexOf(fcb);
  if (!fd || fd->fd == 0) return FH_OK;
  return IsiStatus(IcheckOpen(fd, 2 * fd->sectorSize + kIsiHeaderSize));
}

[[maybe_unused]] const bool kIndexFloorRegistered = [] {
  gFhUpper.index.IsamHasPendingChanges = PendingChanges;
  gFhUpper.index.IsamFlush = FlushIndex;
  gFhUpper.index.IcheckOpen = RecheckIndex;
  return true;
}();

} // namespace
