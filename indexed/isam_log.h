// isam_log.h - the one call through which the ISAM engine reports a failing
// step to the verify log.  While options bit 0x20 is clear an entry costs a
// bit test (and its formatting only when a test watches the entries).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct IsiFD;

// Entry flags as the verify log takes them: text only, header with copy
// line and descriptor dump (read and verification failures), header
// without dump (an index reopened, a tree too deep).
constexpr unsigned kIsiLogText = 0;
constexpr unsigned kIsiLogFull = 3;
constexpr unsigned kIsiLogNoDump = 5;

// One entry: the routine's text (printf format, built in gFhLogBuf and cut
// to it) and, for a verification failure, the sector to dump after it
// (null when none).  Never changes errno, the error cell, the extended
// error text or isamSavedError.
void IsiLogFailure(const IsiFD *fd, unsigned flags, const uint8_t *dump, size_t dumpLength,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

// The same for a failed read of the control sectors at open: no entry when
// what was read at position has the size of a redirect record.
void IsiLogControlFailure(const IsiFD *fd, unsigned flags, int64_t position, int32_t bytesRead,
                          const char *format, ...) __attribute__((format(printf, 5, 6)));

// A text line for a log that is open already (never opens one).
void IsiLogIfOpen(const IsiFD *fd, const char *text);

// A verb closes the log after its own entry.
void IsiLogEnd();

// Tests only: called with each entry's formatted text while set (null
// stops it), whether or not the log is on.
using IsiLogObserver = void (*)(const IsiFD *fd, unsigned flags, const char *text,
                                size_t dumpLength);
void IsiSetLogObserver(IsiLogObserver observer);
