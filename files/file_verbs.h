// file_verbs.h - what the verbs on whole files share: the name steps that
// ERASE, RENAME, COPYFILE, PATH and FINDFILE take alike.  The verbs
// themselves are exported (include/fhlib.h).
#pragma once

#include <stddef.h>

#include "fhlib.h"

// A bound host: both host records are there.
bool FilesBound();

// Copies a NUL-terminated text into out (FH_NAME_MAX bytes).  False when
// it does not fit: out then holds as much of it as fits, for the error
// report.
bool FilesCopyName(char *out, const char *name);

// A name that cannot be resolved: it becomes the error file name, with no
// FCB behind it.
void FilesNameFailure(const char *name);

// The info record the remote-name scanner fills: the data block's
// scratchArea, whose first byte is cleared first.
FmanagerInfo *FilesScannerRecord();

// The name expanded as OPEN expands it, without a default extension, into
// out (FH_NAME_MAX bytes): false when it cannot be resolved.
bool FilesResolve(const char *given, char *out);

// Puts the PL/B current directory in front of a relative, non-empty name
// held in a FH_NAME_MAX buffer (nothing to do without one, or for an
// absolute name).  False when the joined name would not fit: the name
// must not then be used bare, against the process's own directory.
bool FilesJoinPlbCurDir(char *name);
