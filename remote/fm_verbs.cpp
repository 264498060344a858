// fm_verbs.cpp - the remote twins of the file verbs.  Until the file
// manager client exists no name is remote, so none of these is reached
// through a verb; each answers as a remote file that cannot be reached:
// I81 with "no connection" in the error cell (or -1 for the raw-handle
// calls, which report through the error cell alone).
#include <errno.h>

#include "remote/fm_verbs.h"

namespace {

FhErrorCode Unreachable() {
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = ENOTCONN;
  return FH_I81;
}

int UnreachableRaw() {
  Unreachable();
  return -1;
}

} // namespace

extern "C" {

FhErrorCode FhManOpenD(FCB *, FmanagerInfo *, uint32_t) { return Unreachable(); }
FhErrorCode FhManPrepD(FCB *, FmanagerInfo *, uint32_t) { return Unreachable(); }
FhErrorCode FhManCloseD(FCB *, int) { return Unreachable(); }
FhErrorCode FhManReadD(FCB *, void *, uint8_t) { return Unreachable(); }
FhErrorCode FhManWriteD(FCB *, void *, uint8_t) { return Unreachable(); }
FhErrorCode FhManUpdateD(FCB *, void *, uint8_t) { return Unreachable(); }
FhErrorCode FhManDeleteD(FCB *, uint8_t, uint32_t, uint32_t) { return Unreachable(); }
FhErrorCode FhManWeofD(FCB *, uint32_t, uint32_t) { return Unreachable(); }
FhErrorCode FhManPositEofD(FCB *) { return Unreachable(); }
FhErrorCode FhManFpositD(FCB *, uint32_t, uint32_t, int64_t *, int64_t *) {
  return Unreachable();
}
FhErrorCode FhManRepositD(FCB *, uint32_t, uint32_t, uint32_t) { return Unreachable(); }
FhErrorCode FhManFlushD(FCB *) { return Unreachable(); }
FhErrorCode FhManUnlockD(FCB *) { return Unreachable(); }
FhErrorCode FhManSetEor(FCB *, int) { return Unreachable(); }
FhErrorCode FhManUnLockFRIN(FCB *) { return Unreachable(); }
FhErrorCode FhManUnLockIAS(FCB *) { return Unreachable(); }
int FhManFilepi(FCB *, FCB **, int, int) { return Unreachable(); }
FhErrorCode FhManUnFilepi(FCB *) { return 0; }
int LogoffFromFileManager(void *) { return 0; }

int FhManOpenZor(void *, FmanagerInfo *, int, int) { return UnreachableRaw(); }
int32_t FhManIoLseek(void *, uint32_t, int) { return UnreachableRaw(); }
int32_t FhManIoRead(void *, void *, uint32_t) { return UnreachableRaw(); }
int32_t FhManIoWrite(void *, const void *, uint32_t) { return UnreachableRaw(); }
int32_t FhManIoClose(void *) { return 0; }

FhErrorCode FhManSplOpen(FCB *, FmanagerInfo *, uint8_t, uint16_t, uint16_t, uint8_t,
                         uint8_t) {
  return Unreachable();
}
FhErrorCode FhManOpenPfile(FCB *, uint8_t) { return Unreachable(); }
FhErrorCode FhManSplPut(FCB *, int) { return Unreachable(); }
FhErrorCode FhManSplFlush(FCB *) { return Unreachable(); }
FhErrorCode FhManSplClose(FCB *, uint8_t) { return Unreachable(); }

} // extern "C"
