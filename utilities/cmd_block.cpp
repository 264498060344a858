// cmd_block.cpp - the command block: its exported data, defaults, the
// allocator, closing the run's files and streams, and its release.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "core/upper.h"
#include "utilities/cmd_data.h"
#include "utilities/host_glue.h"
#include "utilities/run_files.h"

extern "C" {
CmdData *pCmdData;
char *gCmdLine;
int32_t gRecCountTimeOut;
char gFormat[100];
char gLongLongFormat[3] = "ll";
char BadIsi[] = "Not a valid .isi file ";

void FhCmdRecTimeOut(uint32_t seconds) { gRecCountTimeOut = static_cast<int32_t>(seconds); }

CmdData **FhCmdCleanup(void) {
  // A run that is going on keeps its block (a nested call from a callback).
  if (pCmdData && !CmdRunActive()) {
    CmdFree(pCmdData);
    pCmdData = nullptr;
  }
  return &pCmdData;
}

void *CmdMalloc(uint32_t bytes) { return OsMalloc(bytes); }
void CmdFree(void *block) { OsFree(block); }

char *CmdGetEnvFromRun(const char *name) {
  if (pGlobalFhData == nullptr || pGlobalFhData->LookupFnc == nullptr || name == nullptr)
    return nullptr;
  return pGlobalFhData->LookupFnc(name);
}

void CmdSetDefaults(void) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  memset(c->lastSaved, 0xFF, sizeof c->lastSaved);
  c->memLimit = 1048576;
  c->sectorSize = 512;
  c->ddrPerSector = 126;
  c->outBufSize = static_cast<int32_t>(kCmdOutBufSize);
  c->fillPercent = 100;
  c->countInterval = 1000;
  c->errFd = c->workFd1 = c->workFd2 = c->inFd = c->outFd = -1;
  c->readFd = c->writeFd = -1;
  // -1, not 0: descriptor 0 may be the host's, and it is never ours to close.
  c->lockFd = -1;
  c->trainMax = 20000;
  c->showCount = 1;
  c->interactive = 1;
  c->tabExpand = 1;
  c->fixedRecords = 1;
  c->eorLenBinary = 1;
  c->eorBits = 128;
  c->eorLen = 1;
  c->eorBytes[0] = '\n';
  c->eorBytes[1] = 0;
  c->extSep = '.';
  memcpy(c->textExt, "TXT", 4);
  memcpy(c->indexExt, "ISI", 4);
  c->outPtr = nullptr;
  c->outFree = static_cast<int32_t>(kCmdOutBufSize);
}

void CmdCloseInfoStream(void) {
  CmdData *c = Cmd();
  if (c == nullptr || c->infoStream == nullptr) return;
  fflush(c->infoStream);
  // A log file's descriptor closes through the file table like every other.
  if (c->logOpened) FileTableCloseDescriptor(fileno(c->infoStream), c->infoStream, nullptr);
  c->logOpened = 0;
  c->infoStream = nullptr;
}

void CmdCloseAllFiles(uint8_t failed) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  if (failed) {
    CmdCloseFd(&c->errFd);
    CmdCloseInfoStream();
  }
  bool sameFd = c->inFd >= 0 && c->inFd == c->outFd;
  if (c->inFd >= 0) {
    CmdCloseFd(&c->inFd);
    if (sameFd) c->outFd = -1;
  }
  if (c->outFd >= 0) CmdCloseFd(&c->outFd);
  // Only what this run created goes; a replaced file stays as it was.
  if (failed) CmdDropPartialResults();
  int32_t *work[] = {&c->workFd1, &c->workFd2};
  char *names[] = {c->workName1, c->workName2};
  for (int i = 0; i < 2; i++) {
    if (*work[i] < 0) continue;
    CmdCloseFd(work[i]);
    if (!c->diagnostics && names[i]) CmdRemove(names[i]);
  }
}
} // extern "C"

namespace {
int gRunActive;

// A lock wait of the core that a signal broke asks whether the run is to
// end: the host's answer at a cancel point, as everywhere else in a run.
// No run, no cancel: a host's own waits go on as before.
int RunCanceled(void) {
  return gRunActive && pCmdData && CmdInfoCallback("") != 0 ? 1 : 0;
}

[[maybe_unused]] const bool kCancelRegistered = [] {
  gFhUpper.utility.LockWaitCanceled = RunCanceled;
  return true;
}();
} // namespace

int CmdRunActive() { return gRunActive; }
void CmdSetRunActive(int on) { gRunActive = on; }

void CmdPrepare(const char *format, ...) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts at 299 characters and a NUL.
  vsnprintf(c->message, sizeof c->message, format, ap);
  va_end(ap);
}

int CmdOut(const char *format, ...) {
  char text[1200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return CmdOutInfoString(text);
}

int CmdCloseFd(int32_t *fd) {
  if (fd == nullptr || *fd < 0) return 0;
  int rc = FileTableCloseDescriptor(*fd, nullptr, nullptr);
  *fd = -1;
  return rc;
}

int CmdRemove(const char *name) {
  char path[kCmdNameSize];
  if (name == nullptr || name[0] == 0) return -1;
  size_t n = strnlen(name, sizeof path);
  if (n >= sizeof path) return -1;
  memcpy(path, name, n + 1);
  FhInsertPlbCurDir(path, sizeof path);
  return SysUnlink(path);
}
