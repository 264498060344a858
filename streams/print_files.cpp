// print_files.cpp - print files: a program's report output, written to a
// file through stdio, to a stream of the host's spooler, or to a spool file
// on a file manager server.  The FCB is of kind print and its fd holds the
// stream handle as a 32-bit value (the library runs with 32-bit pointers).
//
// A local print file holds the write lock on its file-lock range from open
// to close, so one writer at a time appends to it: an exclusive open is
// refused while another process has the file, a shared one waits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/errors.h"
#include "core/fcb.h"
#include "core/sys.h"
#include "fhlib.h"
#include "core/upper.h"

static_assert(sizeof(void *) == 4, "a print FCB keeps its stream in the 32-bit fd");

namespace {

const uint32_t kPrintBufferSize = 8192;
const int kScanPrint = 3; // the name scanner's access kind of print files
// A print file may be a device or a pipe whose open blocks; it gets this
// long before the open gives up.
const unsigned kOpenAlarmSeconds = 2;


// The host's spooler serves every print file it can open, unless the FCB
// asks to bypass it.  The open callback decides, so that a stream the
// spooler gave out is never handed to stdio, nor a stdio stream to it.
bool HostSpools(const FCB *fcb) {
  return pGlobalFhData->SpoolOpenFnc != nullptr && !(fcb->recordState & kRecNoSpool);
}

void *StreamOf(const FCB *fcb) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(fcb->fd)));
}

int32_t StreamValue(void *stream) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(stream));
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Only there so that the alarm interrupts the open instead of ending the
// process.
void OpenAlarm(int) {}

// Opens path for appending under the open alarm.  The host's own alarm
// handler and whatever was left of its alarm are put back afterwards.  The
// open never truncates: that waits until the file lock is held.
int OpenUnderAlarm(const char *path) {
  struct sigaction quiet, saved;
  memset(&quiet, 0, sizeof quiet);
  quiet.sa_handler = OpenAlarm;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0; // no SA_RESTART: the open must see EINTR
  bool armed = sigaction(SIGALRM, &quiet, &saved) == 0;
  unsigned hostLeft = 0;
  int64_t startMs = NowMs();
  if (armed) hostLeft = alarm(kOpenAlarmSeconds);
  int fd = SysOpenInterruptible(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  int openErrno = errno;
  if (armed) {
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    if (hostLeft > 0) {
      int64_t leftMs = static_cast<int64_t>(hostLeft) * 1000 - (NowMs() - startMs);
      int64_t seconds = (leftMs + 500) / 1000;
      alarm(seconds < 1 ? 1u : static_cast<unsigned>(seconds));
    }
  }
  errno = openErrno;
  return fd;
}

// Closes a stream this open could not finish, through the file table:
// other FCBs of this process may hold locks on the file.
void Abandon(FCB *fcb, FILE *stream) {
  fcb->fd = 0;
  (void)FileTableCloseDescriptor(fileno(stream), stream, nullptr);
}

// Opens the local file in fcb->path and takes its file lock.  On success
// *out is the stream, positioned at the end (at 0 after truncation).
FhErrorCode OpenLocal(FCB *fcb, bool truncate, uint16_t unbuffered, uint8_t exclusive,
                      FILE **out) {
  if (!fcb->path) return FH_S10;
  int fd = FileTableMoveOffZero(OpenUnderAlarm(fcb->path));
  if (fd < 0) return FH_S10;
  FILE *stream = fdopen(fd, "a");
  if (!stream) {
    (void)FileTableCloseDescriptor(fd, nullptr, nullptr);
    return FH_S10;
  }

  fcb->fd = fd;
  int rc = LockFH(fcb, exclusive ? FH_LOCK_NOWAIT : FH_LOCK_WAIT, 0, SEEK_END);
  if (rc != 0) {
    bool interrupted = !exclusive && diagnostic == -EINTR;
    Abandon(fcb, stream);
    if (exclusive) return rc == -3 ? FH_S01 : FH_S20;
    return interrupted ? 1 : FH_S20;
  }
  // Only now, with the lock held, may the holder's output go.  A device
  // or pipe has nothing to truncate.
  struct stat st;
  if (truncate && SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (SysFtruncate(fd, 0) != 0) {
      Abandon(fcb, stream);
      return FH_S10;
    }
    (void)SysLseek(fd, 0, SEEK_SET);
  }
  // Recorded, so that the releases and closes of this process's other
  // FCBs of the file leave the print file's lock alone.
  if (FileTableAddDescriptor(fd, fcb->fileLockStart, fcb->fileLockLength) != 0) {
    Abandon(fcb, stream);
    return FH_U09;
  }
  fcb->fd = 0;

  if (unbuffered == 0) {
    if (!fcb->bufferBlock || fcb->bufferSize < kPrintBufferSize) {
      OsFree(fcb->bufferBlock);
      fcb->bufferSize = 0;
      fcb->bufferBlock = OsMalloc(kPrintBufferSize);
      if (!fcb->bufferBlock) {
        Abandon(fcb, stream);
        return FH_U09;
      }
      fcb->bufferSize = kPrintBufferSize;
    }
    setvbuf(stream, static_cast<char *>(fcb->bufferBlock), _IOLBF, kPrintBufferSize);
  } else {
    setvbuf(stream, nullptr, _IONBF, 0);
  }
  *out = stream;
  return 0;
}

// Frees what a closed print FCB owns and clears it.  A buffer the caller
// keeps stays with the FCB for the next open.
void ClearPrintFcb(FCB *fcb, uint8_t freeBuffer) {
  UArea *u = pGlobalU;
  if (!(u && fcb->path == u->programName)) OsFree(fcb->path);
  if (freeBuffer) {
    OsFree(fcb->bufferBlock);
    fcb->bufferBlock = nullptr;
    fcb->bufferSize = 0;
  }
  void *kind = fcb->kindBlock;
  void *buffer = fcb->bufferBlock;
  uint32_t bufferSize = fcb->bufferSize;
  memset(fcb, 0, sizeof *fcb);
  fcb->kindBlock = kind;
  fcb->bufferBlock = buffer;
  fcb->bufferSize = bufferSize;
}

} // namespace

extern "C" {

FhErrorCode FhOpenP(FCB *fcb, uint8_t truncate, uint16_t recordLength,
                    uint16_t unbuffered, uint8_t exclusive, uint8_t spool) {
  GlobalFhData *g = pGlobalFhData;
  if (!fcb || !g) return FH_S10;
  fcb->connection = nullptr;
  if (fcb->path) {
    FmanagerInfo info;
    memset(&info, 0, sizeof info);
    const int remote = gFhUpper.remote.ScanForFmanagerInfo(fcb->path, &info, fcb, kScanPrint);
    // A remote name the scanner refuses is no local name either.
    if (remote < 0) return FH_S10;
    if (remote == 1)
      return gFhUpper.remote.SplOpen(fcb, &info, truncate, recordLength, unbuffered, exclusive, spool);
  }
  if (fcb->fileLockLength == 0) {
    fcb->fileLockStart = g->fileLockStart;
    fcb->fileLockLength = g->fileLockLength;
    fcb->indexLockOffset = g->indexLockOffset;
    fcb->recordLockBase = g->recordLockBase;
  }
  fcb->bufferOffset = 1;
  const char *mode = truncate ? "w" : "a";

  void *stream;
  if (HostSpools(fcb)) {
    stream = g->SpoolOpenFnc(fcb->path, mode, recordLength, spool);
    if (!stream) return FH_S10;
    if (!fcb->path && g->spoolName) {
      char *name = OsHeapCopy(g->spoolName);
      if (!name) {
        // The spooler's stream would otherwise stay open with no FCB.
        if (g->SpoolCloseFnc) (void)g->SpoolCloseFnc(stream, 1);
        return FH_U09;
      }
      fcb->path = name;
      fcb->pathLength = static_cast<uint16_t>(strnlen(name, 0xFFFE) + 1);
    }
  } else {
    FILE *file = nullptr;
    FhErrorCode rc = OpenLocal(fcb, truncate != 0, unbuffered, exclusive, &file);
    if (rc != 0) return rc;
    stream = file;
  }

  fcb->slotSize = unbuffered;
  fcb->validBytes = recordLength;
  fcb->stateFlags = static_cast<uint8_t>((fcb->stateFlags & ~FH_KIND_MASK) | FH_KIND_PRINT);
  fcb->modeBits &= static_cast<uint8_t>(~FH_MODE_CLOSEDKEPT);
  fcb->fd = StreamValue(stream);
  return 0;
}

FhErrorCode FhOpenPfile(FCB *fcb, uint8_t exclusive) {
  if (!fcb) return FH_S10;
  if (fcb->connection) return gFhUpper.remote.OpenPfile(fcb, exclusive);
  return FhOpenP(fcb, 0, fcb->validBytes, fcb->slotSize, exclusive, 1);
}

FhErrorCode FhPutP(FCB *fcb, int ch) {
  if (!fcb) return FH_S16;
  if (fcb->fd == 0) return 0;
  if (!IsPrint(fcb)) return FH_S16;
  if (fcb->connection) return gFhUpper.remote.SplPut(fcb, ch);
  GlobalFhData *g = pGlobalFhData;
  if (HostSpools(fcb)) {
    if (!g->SpoolPutFnc || g->SpoolPutFnc(ch, StreamOf(fcb)) == -1) return FH_S15;
    return 0;
  }
  if (fputc(ch, static_cast<FILE *>(StreamOf(fcb))) == EOF) return FH_S15;
  return 0;
}

FhErrorCode FhFlushP(FCB *fcb) {
  if (!fcb) return FH_S16;
  if (fcb->fd == 0) return 0;
  if (!IsPrint(fcb)) return FH_S16;
  if (fcb->connection) return gFhUpper.remote.SplFlush(fcb);
  GlobalFhData *g = pGlobalFhData;
  if (HostSpools(fcb)) {
    if (!g->SpoolFlushFnc || g->SpoolFlushFnc(StreamOf(fcb)) == -1) return FH_S15;
    return 0;
  }
  if (fflush(static_cast<FILE *>(StreamOf(fcb))) == EOF) return FH_S15;
  return 0;
}

FhErrorCode FhCloseP(FCB *fcb, uint8_t freeBuffer, uint8_t release) {
  if (!fcb) return FH_S16;
  if (fcb->fd == 0) return 0;
  if (!IsPrint(fcb)) return FH_S16;
  if (fcb->connection) return gFhUpper.remote.SplClose(fcb, release);
  GlobalFhData *g = pGlobalFhData;
  const bool spooled = HostSpools(fcb);
  void *stream = StreamOf(fcb);

  if (release && spooled) {
    // Handed to the spooler; the FCB stays as it is.
    if (g->SpoolFlushFnc) (void)g->SpoolFlushFnc(stream);
    return g->SpoolCloseFnc && g->SpoolCloseFnc(stream, 0) == 0 ? 0 : FH_S12;
  }
  const bool keep = pGlobalU && pGlobalU->closeKeepsFcb;
  if (keep && spooled) return 0;

  // The stream goes first: stdio writes out of the buffer that setvbuf
  // was given, so that buffer may only be freed once the stream is closed.
  FhErrorCode rc = 0;
  if (spooled) {
    if (g->SpoolFlushFnc) (void)g->SpoolFlushFnc(stream);
    if (!g->SpoolCloseFnc || g->SpoolCloseFnc(stream, 1) != 0) rc = FH_S12;
  } else {
    // Closing the descriptor would drop the locks that other FCBs of this
    // process hold on the file: the file table parks the stream, with its
    // buffer, until they are gone.
    FILE *file = static_cast<FILE *>(stream);
    int flushed = fflush(file);
    int closed = FileTableCloseDescriptor(fileno(file), file, &fcb->bufferBlock);
    if (!fcb->bufferBlock) fcb->bufferSize = 0;
    if (flushed != 0 || closed != 0) rc = FH_S12;
  }
  fcb->fd = 0;
  if (keep)
    fcb->modeBits |= FH_MODE_CLOSEDKEPT;
  else
    ClearPrintFcb(fcb, freeBuffer);
  return rc;
}

} // extern "C"
