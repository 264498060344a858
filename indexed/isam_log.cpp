// isam_log.cpp - the engine's verify-log entries: formatted only when a test
// watches them, until the log itself writes them.
#include "indexed/isam_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace {
IsiLogObserver gObserver;
}

void IsiSetLogObserver(IsiLogObserver observer) { gObserver = observer; }

void IsiLogFailure(const IsiFD *fd, unsigned flags, const uint8_t *, size_t dumpLength,
                   const char *format, ...) {
  if (!gObserver) return;
  int saved = errno;
  // The log's own entry buffer is 1024 characters; a longer text is cut.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gObserver(fd, flags, text, dumpLength);
  errno = saved;
}
