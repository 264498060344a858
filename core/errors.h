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

} // extern "C"
