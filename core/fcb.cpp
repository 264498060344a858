// fcb.cpp - file control block set-up and release, status mapping and the
// record of the last error's file in the U area.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/file_table.h"
#include "fhlib.h"

namespace {

void PutU32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

} // namespace

extern "C" {

// ErrTbl[b] is -(10*hi + lo) when both hex digits of b are decimal, else 0.
// All 256 entries exist because callers index it with status & 255.
#define FH_ERR_ROW(h)                                                          \
  -(h * 10 + 0), -(h * 10 + 1), -(h * 10 + 2), -(h * 10 + 3), -(h * 10 + 4),   \
      -(h * 10 + 5), -(h * 10 + 6), -(h * 10 + 7), -(h * 10 + 8),              \
      -(h * 10 + 9), 0, 0, 0, 0, 0, 0
int8_t ErrTbl[256] = {FH_ERR_ROW(0), FH_ERR_ROW(1), FH_ERR_ROW(2), FH_ERR_ROW(3),
                      FH_ERR_ROW(4), FH_ERR_ROW(5), FH_ERR_ROW(6), FH_ERR_ROW(7),
                      FH_ERR_ROW(8), FH_ERR_ROW(9)};
#undef FH_ERR_ROW

int32_t diagnostic;

FhErrorCode FhIOErr(void) {
  GlobalFhData *g = pGlobalFhData;
  int32_t e = (g && g->errorCell) ? *g->errorCell : errno;
  if (g && g->saveLevel != 0 && e > 100) return FH_I27;
  switch (e) {
  case ENOENT: return FH_I03;
  case EIO: case EFBIG: case ENOSPC: return FH_I08;
  case EBADF: return FH_I05;
  case EACCES: case EROFS: return FH_I10;
  case ENOTDIR: case EISDIR: return FH_I11;
  case ENFILE: case EMFILE: return FH_I06;
  default: return FH_I80;
  }
}

void FhMoveNameToUFcbName(FCB *fcb, const char *name) {
  UArea *u = pGlobalU;
  if (!u) return;
  const char *text = name;
  if (fcb && fcb != FH_NAME_ONLY && fcb->path) text = fcb->path;
  uint8_t *v = u->errorFileName;
  if (!text) {
    v[0] = 0;
    return;
  }
  // The host's string variable: type byte, flags, max length, form
  // pointer, logical length, then the characters (no NUL).
  const uint32_t kMax = 240;
  size_t n = strlen(text);
  if (n > kMax) n = kMax;
  v[0] = ' ';
  v[2] = 0;
  PutU32(v + 4, kMax);
  PutU32(v + 8, 1);
  PutU32(v + 12, static_cast<uint32_t>(n));
  memcpy(v + 16, text, n);
}

void FhSetErrorNumber(int value) {
  errno = value;
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = value;
}

FhErrorCode FhSystemError(void) {
  FhSetErrorNumber(errno);
  return FhIOErr();
}

void FhInitFcb(FCB *fcb) {
  GlobalFhData *g = pGlobalFhData;
  fcb->reserved64 = 0;
  fcb->fileLockStart = g->fileLockStart;
  fcb->fileLockLength = g->fileLockLength;
  fcb->indexLockOffset = g->indexLockOffset;
  fcb->recordLockBase = g->recordLockBase;
}

void TxtFree(FCB *fcb) {
  if (!fcb) return;
  int savedErrno = errno;
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (u && u->lastIndexFcb == fcb && !(g && (g->accessSettings & 0x01)))
    u->lastIndexFcb = nullptr;
  // A closed-but-kept FCB no longer owns its descriptor number.
  if (fcb->fd >= 1 && !(fcb->modeBits & FH_MODE_CLOSEDKEPT)) FileTableClose(fcb);
  // path may be the U area's programName buffer, which is not ours to free.
  if (!(u && fcb->path == u->programName)) OsFree(fcb->path);
  OsFree(fcb->bufferBlock);
  OsFree(fcb->listRecordCopy);
  if (fcb->listBlock) OsFree(static_cast<void **>(fcb->listBlock)[4]);
  OsFree(fcb->listBlock);
  OsFree(fcb->auxBlock);
  void *kind = fcb->kindBlock;
  memset(fcb, 0, sizeof *fcb);
  fcb->kindBlock = kind;
  errno = savedErrno;
}

} // extern "C"
