// isam_log.cpp - the engine's verify-log entries: built in the log's entry
// buffer and written through the verify log while options bit 0x20 is set;
// handed to a test's observer whenever one watches.
#include "indexed/isam_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "indexed/isam_io.h"
#include "indexed/verify_log.h"

namespace {

IsiLogObserver gObserver;

void Observe(const IsiFD *fd, unsigned flags, size_t dumpLength, const char *format,
             va_list args) {
  int saved = errno;
  // The log's own entry buffer is 1024 characters; a longer text is cut.
  char text[sizeof gFhLogBuf];
  vsnprintf(text, sizeof text, format, args);
  gObserver(fd, flags, text, dumpLength);
  errno = saved;
}

// The entry's text into gFhLogBuf, cut to it.
void Build(const char *format, va_list args) { vsnprintf(gFhLogBuf, sizeof gFhLogBuf, format, args); }

void WriteDump(const IsiFD *fd, const uint8_t *dump, size_t dumpLength) {
  // The entry's text ends with the dump's caption; the bytes follow on
  // lines of their own.
  if (dump && dumpLength)
    (void)FhVerifyLogSector(fd, "\r\n", dump, static_cast<uint32_t>(dumpLength));
}

} // namespace

void IsiSetLogObserver(IsiLogObserver observer) { gObserver = observer; }

void IsiLogFailure(const IsiFD *fd, unsigned flags, const uint8_t *dump, size_t dumpLength,
                   const char *format, ...) {
  va_list args;
  if (gObserver) {
    va_start(args, format);
    Observe(fd, flags, dumpLength, format, args);
    va_end(args);
  }
  if (!FhVerifyLogOn()) return;
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  va_start(args, format);
  Build(format, args);
  va_end(args);
  if (FhVerifyOpenAndLogData(fd, gFhLogBuf, flags) == 0) WriteDump(fd, dump, dumpLength);
  FhLogRestoreErrorState(&s);
}

void IsiLogControlFailure(const IsiFD *fd, unsigned flags, int64_t position, int32_t bytesRead,
                          const char *format, ...) {
  va_list args;
  if (gObserver) {
    va_start(args, format);
    Observe(fd, flags, 0, format, args);
    va_end(args);
  }
  if (!FhVerifyLogOn()) return;
  FhLogErrorState s;
  FhLogSaveErrorState(&s);
  va_start(args, format);
  Build(format, args);
  va_end(args);
  (void)FhVerifyMfdOpenAndLogData(fd, gFhLogBuf, flags, position, bytesRead);
  FhLogRestoreErrorState(&s);
}

void IsiLogIfOpen(const IsiFD *fd, const char *text) {
  if (gObserver) gObserver(fd, kIsiLogText, text, 0);
  if (gFhLogHand != 0 && FhVerifyLogOn()) (void)FhVerifyLogData(fd, text, kIsiLogText);
}

void IsiLogEnd() {
  if (gFhLogHand != 0) FhVerifyLogClose();
}
