// verify_log.h - the ISAM verify log: one diagnostic file per process.  The
// exported calls and state are declared in include/fhlib.h; this header
// adds what the engine uses around them.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// The longest file name the log itself composes: "%4.4x.log" of a 32-bit
// process id.  A directory that leaves no room for it turns the log off.
constexpr unsigned kFhLogLongestName = 12;

// The error state a verb reports, kept across every write to the log.
struct FhLogErrorState {
  char extErrorText[33];
  int32_t isamSavedError;
  int32_t cell;
  int error;
};
void FhLogSaveErrorState(FhLogErrorState *s);
void FhLogRestoreErrorState(const FhLogErrorState *s);

// True while the host asked for the verify log (options bit 0x20).
inline bool FhVerifyLogOn() {
  return pGlobalFhData && (pGlobalFhData->options & FH_OPT_VERIFYLOG) != 0;
}

// FhVerifyTreeSector against the header bytes given (this machine's byte
// order) instead of the descriptor's image: the open checks the root before
// the header it came with becomes the image.
int FhVerifyTreeSectorWith(const IsiFD *fd, const uint8_t *header, const void *sector,
                           uint64_t lfa);
