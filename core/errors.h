// errors.h - setting the error number of a failure in one place.
#pragma once

#include "fhlib.h"

extern "C" {

// Sets the process's error number and the host's error cell together: the
// verbs map the cell, a host may look at either.
void FhSetErrorNumber(int value);
// The status of a failed system call whose errno is still current, after
// copying errno into the error cell.
FhErrorCode FhSystemError(void);
// A copy of a string on the library's heap, or null.
char *OsHeapCopy(const char *text);

} // extern "C"

// Routines that answer a small count or flag (0, 1, ...) or a status tell
// the two apart by size: every status code lies above the byte range.
inline bool IsStatus(int rc) { return rc > 255; }

extern "C" {

} // extern "C"
