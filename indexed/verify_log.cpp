// verify_log.cpp - the ISAM verify log: a plain text file per process in the
// directory PLB_ISILOGPATH names, into which the engine writes an entry for
// each failure while options bit 0x20 is set, and the field-by-field check
// of every tree sector read while that bit is set.
//
// Nothing here may change what a verb reports: every call keeps errno, the
// error cell, the extended error text and isamSavedError as it found them.
// Writes to the log are not checked - a log that cannot be written is
// simply missing entries.
#include "indexed/verify_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/sys.h"
#include "core/upper.h"
#include "indexed/isam_io.h"

extern "C" {

char gFhLogPath[FH_LOG_FIELD];
char gFhLogName[FH_LOG_FIELD];
int32_t gFhLogHand;
uint8_t gFhLogInitialized;
char gFhLogBuf[1024];
uint32_t gFhLogOffset;
char gFhLogExtendedError[33];
uint32_t gFhLogLastError;
uint32_t gFhLogpErrnoValue;
int32_t gFhLogErrno;

} // extern "C"

namespace {

// The log directory was too long to hold a log name: no log at all, rather
// than one in some other directory.
bool gLogRefused;

const char kMorvex3Name[] = "Morvex3.log";

// One line into the open log, cut to the line buffer.
void __attribute__((format(printf, 1, 2))) Put(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  (void)SysWrite(gFhLogHand, line, len);
}

void PutText(const char *text) {
  if (text) (void)SysWrite(gFhLogHand, text, strlen(text));
}

void CloseOpenLog() {
  if (gFhLogHand > 0) (void)SysClose(gFhLogHand);
  gFhLogHand = 0;
}

// gFhLogName = the directory and name; false when it does not fit.
bool ComposeName(const char *name) {
  char own[16];
  if (!name) {
    snprintf(own, sizeof own, "%4.4x.log", static_cast<unsigned>(getpid()));
    name = own;
  }
  int n = snprintf(gFhLogName, sizeof gFhLogName, "%s%s", gFhLogPath, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof gFhLogName) {
    gFhLogName[0] = 0;
    return false;
  }
  return true;
}

int OpenLog(const char *name) {
  CloseOpenLog();
  if (gLogRefused || !ComposeName(name)) return -1;
  // The name is predictable and its directory configurable: a link planted
  // there is never followed, and every write lands at the end even when a
  // forked child shares the descriptor.
  int h = SysOpen(gFhLogName, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (h < 0) return -1;
  if (h == 0) { // 0 means "closed" here
    int moved = SysFcntl(h, F_DUPFD_CLOEXEC, 3);
    (void)SysClose(h);
    if (moved < 0) return -1;
    h = moved;
  }
  gFhLogHand = h;
  return 0;
}

// The descriptor dump of an entry header.
void PutDescriptor(const IsiFD *fd) {
  Put("                                Exclusive Share Read ShareNF\r\n");
  Put("Open Mode                    =  %1x         %1x     %1x    %1x\r\n", fd->modeBits & 1,
      (fd->modeBits >> 1) & 1, (fd->modeBits >> 2) & 1, (fd->modeBits >> 3) & 1);
  Put("qSpinCntr                    = '0x%08x'\r\n", fd->qSpinCntr);
  Put("qLFA                         = '0x%08x'\r\n", static_cast<uint32_t>(fd->qLFA));
  Put("NextSeqDRN                   = '0x%08x\r\n", fd->NextSeqDRN);
  Put("cbKey                        = '%d'\r\n", fd->cbKey);
  Put("cbTotalKey                   = '%d'\r\n", fd->cbTotalKey);
  Put("cKeysPerSector               = '%d'\r\n", fd->cKeysPerSector);
  Put("cbTxtOpSize                  = '%d'\r\n", fd->cbTxtOpSize);
  Put("pStack                       = '%d'\r\n", fd->pStack);
  for (unsigned i = 0; i < kIsiStackLimit; i++)
    Put("qStack[%02d]                   = '0x%08x'\r\n", i, fd->qStack[i]);
  Put("Prev.qDataRecordNo           = '0x%08x'\r\n", fd->Prev.qDataRecordNo);
  Put("Prev.qLessThanSector         = '0x%08x'\r\n", fd->Prev.qLessThanSector);
  Put("Prev.duplicatID              = '0x%04x'\r\n", fd->Prev.duplicatID);
  Put("Prev.cRecordLength           = '0x%04x'\r\n", fd->Prev.cRecordLength);
  Put("Prev.key                     = '%.*s'\r\n", static_cast<int>(kIsiMaxKeyLength),
      reinterpret_cast<const char *>(fd->Prev.key));
  Put("NoDupKey                     = '%1x'\r\n", (fd->stateA & kIsiANoDupKey) ? 1 : 0);
  Put("HeaderBuffer->TxtRecLen      = '%d'\r\n", IsiHeaderU16(fd, kIsiHdrTxtRecLen));
  Put("HeaderBuffer->KeyLength      = '%d'\r\n", IsiHeaderU16(fd, kIsiHdrKeyLength));
  Put("HeaderBuffer->I_Version      = '0x%04x'\r\n", IsiHeaderU16(fd, kIsiHdrVersion));
  Put("HeaderBuffer->Flag1          = '0x%02x'\r\n", fd->control[kIsiHdrFlag1]);
  Put("HeaderBuffer->Flag2          = '0x%02x'\r\n", fd->control[kIsiHdrFlag2]);
  Put("HeaderBuffer->NextSeqDRN     = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrNextSeqDRN));
  Put("HeaderBuffer->DDRSector      = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrDDRSector));
  Put("HeaderBuffer->RootSector     = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrRootSector));
  Put("HeaderBuffer->FreeSector     = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrFreeSector));
  Put("HeaderBuffer->FirstMapSector = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrFirstMapSector));
  Put("HeaderBuffer->SpinCntr       = '0x%08x'\r\n", IsiHeaderU32(fd, kIsiHdrSpinCntr));
  int64_t size = fd->fd > 0 ? TransLseek(fd->fd, 0, SEEK_END) : -1;
  Put("ISI FILE SIZE                = '0x%08x'\r\n", static_cast<uint32_t>(size));
}

} // namespace

void FhLogSaveErrorState(FhLogErrorState *s) {
  s->error = errno;
  GlobalFhData *g = pGlobalFhData;
  s->cell = g && g->errorCell ? *g->errorCell : 0;
  s->isamSavedError = g ? g->isamSavedError : 0;
  s->extErrorText[0] = 0;
  if (g) {
    memcpy(s->extErrorText, g->extErrorText, 32);
    s->extErrorText[32] = 0;
  }
  // The exported copies show the state the last log operation kept.
  memcpy(gFhLogExtendedError, s->extErrorText, sizeof gFhLogExtendedError);
  gFhLogLastError = static_cast<uint32_t>(s->isamSavedError);
  gFhLogpErrnoValue = static_cast<uint32_t>(s->cell);
  gFhLogErrno = s->error;
}

void FhLogRestoreErrorState(const FhLogErrorState *s) {
  GlobalFhData *g = pGlobalFhData;
  if (g) {
    memcpy(g->extErrorText, s->extErrorText, 32);
    g->extErrorText[32] = 0;
    g->isamSavedError = s->isamSavedError;
    if (g->errorCell) *g->errorCell = s->cell;
  }
  errno = s->error;
}

extern "C" {

int FhVerifyLogInit(void) {
  gFhLogPath[0] = 0;
  gLogRefused = false;
  GlobalFhData *g = pGlobalFhData;
  if (g && g->LookupFnc) {
    const char *dir = g->LookupFnc("PLB_ISILOGPATH");
    if (dir) {
      // Room for the directory, its '/', the longest name and the NUL.
      size_t n = strnlen(dir, sizeof gFhLogPath);
      bool slash = n > 0 && dir[n - 1] == '/';
      if (n + (slash ? 0 : 1) + kFhLogLongestName + 1 > sizeof gFhLogPath) {
        gLogRefused = true;
      } else if (n > 0) {
        memcpy(gFhLogPath, dir, n);
        if (!slash) gFhLogPath[n++] = '/';
        gFhLogPath[n] = 0;
      }
    }
  }
  gFhLogInitialized = 1;
  return 0;
}

int FhVerifyLogOpenEx(const char *name) {
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  int rc = OpenLog(name);
  FhLogRestoreErrorState(&s);
  return rc;
}

int FhVerifyLogOpen(const char *name) {
  if (!FhVerifyLogOn()) return -1;
  return FhVerifyLogOpenEx(name);
}

void FhVerifyLogClose(void) {
  if (gFhLogHand == 0) return;
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  CloseOpenLog();
  FhLogRestoreErrorState(&s);
}

int FhVerifyLogCopyIsi(void) {
  if (!gFhLogName[0]) return -1;
  if (gFhLogHand > 0) Put("Copy of ISI FILE             = 'Not Copied!'\r\n");
  return 0;
}

int FhVerifyLogData(const IsiFD *fd, const char *text, uint32_t flags) {
  if (gFhLogHand == 0) return -1;
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  (void)SysLseek(gFhLogHand, 0, SEEK_END);
  if (flags & FH_LOG_HEADER) {
    char rule[64];
    memset(rule, '=', 61);
    rule[61] = '\r';
    rule[62] = '\n';
    (void)SysWrite(gFhLogHand, rule, 63);
    time_t now = time(nullptr);
    struct tm t;
    memset(&t, 0, sizeof t);
    (void)localtime_r(&now, &t);
    Put("Date: %d-%d-%02d  Time: %.2d:%.2d:%.2d\r\n", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
        t.tm_hour, t.tm_min, t.tm_sec);
    Put("Process ID                   = '0x%08x'\r\n", static_cast<unsigned>(getpid()));
    if (fd) {
      Put("FileName                     = '%.500s'\r\n", fd->path ? fd->path : "");
      if (flags & FH_LOG_COPY) (void)FhVerifyLogCopyIsi();
      // The descriptor as eight hex digits, as the reopen line shows it.
      Put("IsiHandle                    = '0x%08X'\r\n", static_cast<unsigned>(fd->fd));
      if (!(flags & FH_LOG_NO_DUMP)) PutDescriptor(fd);
    }
  }
  PutText(text);
  FhLogRestoreErrorState(&s);
  return 0;
}

int FhVerifyOpenAndLogData(const IsiFD *fd, const char *text, uint32_t flags) {
  if (gFhLogHand == 0 && FhVerifyLogOpen(nullptr) != 0) return -1;
  return FhVerifyLogData(fd, text, flags);
}

int FhVerifyMfdOpenAndLogData(const IsiFD *fd, const char *text, uint32_t flags,
                              int64_t position, int32_t bytesRead) {
  // A file at an index's name that is as long as a redirect record is not a
  // broken index: the open goes on to the file manager with it.
  GlobalFhData *g = pGlobalFhData;
  if (g && g->serverSide == 0 && position == 0 && bytesRead > 0 &&
      gFhUpper.remote.CheckForMfdSize(bytesRead, nullptr))
    return 0;
  return FhVerifyOpenAndLogData(fd, text, flags);
}

int FhVerifyLogSector(const IsiFD *, const char *text, const void *buffer, uint32_t length) {
  if (gFhLogHand == 0) return -1;
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  (void)SysLseek(gFhLogHand, 0, SEEK_END);
  PutText(text);
  const uint8_t *b = static_cast<const uint8_t *>(buffer);
  for (uint32_t at = 0; b && at < length; at += 16) {
    // 16 x "xx " + 2 + 2 + 16 + CR LF fits comfortably.
    char line[96];
    size_t n = 0;
    uint32_t end = length - at < 16 ? length : at + 16;
    for (uint32_t i = at; i < end; i++) {
      n += static_cast<size_t>(snprintf(line + n, sizeof line - n, "%02x ", b[i]));
      if (i - at == 7) {
        line[n++] = ' ';
        line[n++] = ' ';
      }
    }
    line[n++] = ' ';
    line[n++] = ' ';
    for (uint32_t i = at; i < end; i++) line[n++] = b[i] > 32 ? static_cast<char>(b[i]) : '.';
    line[n++] = '\r';
    line[n++] = '\n';
    (void)SysWrite(gFhLogHand, line, n);
  }
  FhLogRestoreErrorState(&s);
  return 0;
}

int FhVerifyTreeSector(const IsiFD *fd, const void *sector, uint64_t lfa) {
  if (!fd) return 0;
  return FhVerifyTreeSectorWith(fd, fd->control, sector, lfa);
}

} // extern "C"

int FhVerifyTreeSectorWith(const IsiFD *fd, const uint8_t *header, const void *sector,
                           uint64_t lfa) {
  if (!FhVerifyLogOn() || !fd || !header || !sector) return 0;
  const uint8_t *s = static_cast<const uint8_t *>(sector);
  const bool number = (fd->stateB & kIsiBNumberForm) != 0;
  const uint8_t flag1 = header[kIsiHdrFlag1];
  const bool fixed = (flag1 & (kIsiF1Variable | kIsiF1Compressed)) == 0;
  const bool noDup = (flag1 & kIsiF1NoDupKeys) != 0;
  const uint32_t slot = fd->cbTxtOpSize;

  FhLogErrorState state;
  FhLogSaveErrorState(&state);
  int64_t end = fd->fd > 0 ? TransLseek(fd->fd, 0, SEEK_END) : -1;
  FhLogRestoreErrorState(&state);
  // A size that cannot be learnt bounds nothing.
  const uint64_t size = end < 0 ? UINT64_MAX : static_cast<uint64_t>(end);
  auto badPointer = [&](uint32_t p, int beyond, int offGrid) {
    if (p == 0) return 0;
    uint64_t at = IsiLfaOf(fd, p);
    if (at >= size) return beyond;
    if (at % kIsiSectorSize) return offGrid;
    return 0;
  };

  const unsigned count = s[kIsiTreeCount];
  gFhLogOffset = kIsiTreeCount;
  if (count > fd->cKeysPerSector) return 10;
  if (count == 0 && lfa != IsiLfaOf(fd, fd->rootPointer)) return 11;
  gFhLogOffset = kIsiTreeGreater;
  if (int code = badPointer(IsiGetU32(s + kIsiTreeGreater, kIsiNativeOrder), 15, 16)) return code;

  // DRNs and NextSeqDRN are both record numbers (number form) or both data
  // byte positions (byte form).  The header image's value counts too: it
  // is at least as new as the descriptor's snapshot.
  uint32_t next = fd->NextSeqDRN;
  uint32_t headerNext = IsiGetU32(header + kIsiHdrNextSeqDRN, kIsiNativeOrder);
  if (headerNext > next) next = headerNext;
  for (unsigned i = 0; i < count; i++) {
    const uint32_t at = i * fd->cbTotalKey;
    const uint8_t *e = s + at;
    const uint32_t drn = IsiGetU32(e, kIsiNativeOrder);
    const uint32_t less = IsiGetU32(e + 4, kIsiNativeOrder);
    const uint16_t dup = IsiGetU16(e + 8, kIsiNativeOrder);
    const uint16_t length = IsiGetU16(e + 10, kIsiNativeOrder);
    gFhLogOffset = at;
    if (drn > next) return 20;
    if (fixed && slot) {
      uint64_t position = number ? uint64_t(drn) * slot : drn;
      if (position % slot) return 21;
    }
    gFhLogOffset = at + 4;
    if (int code = badPointer(less, 22, 23)) return code;
    gFhLogOffset = at + 8;
    if (noDup && dup != 0) return 24;
    gFhLogOffset = at + 10;
    if (length > slot) return 25;
    if (fixed && length != slot) return 26;
  }
  gFhLogOffset = 0;
  return 0;
}

extern "C" {

int FhVerifyHeaderSector(void) { return 0; }
int FhVerifyDDRSector(void) { return 0; }

int FhVerifyMorvex3LogData(const IsiFD *fd, const char *text, uint32_t flags) {
  FhVerifyLogClose();
  if (FhVerifyLogOpen(kMorvex3Name) != 0) return -1;
  (void)FhVerifyLogData(fd, text, flags);
  FhVerifyLogClose();
  return 0;
}

} // extern "C"

namespace {
// The binding starts the log through the table of the upper floors.
[[maybe_unused]] const bool kVerifyLogRegistered = [] {
  gFhUpper.index.VerifyLogInit = FhVerifyLogInit;
  return true;
}();
} // namespace
