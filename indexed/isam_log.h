// isam_log.h - the one call through which the ISAM engine reports a failing
// step to the verify log.  Until the log writes entries it formats nothing
// and writes nothing; a test may watch the entries the engine would write.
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

// One entry: the routine's text (printf format) and, for a verification
// failure, the sector to dump (null when none).  Never changes errno, the
// error cell or the extended error text.
void IsiLogFailure(const IsiFD *fd, unsigned flags, const uint8_t *dump, size_t dumpLength,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

// Tests only: called with each entry's formatted text while set (null
// stops it).
using IsiLogObserver = void (*)(const IsiFD *fd, unsigned flags, const char *text,
                                size_t dumpLength);
void IsiSetLogObserver(IsiLogObserver observer);
