// index_open.h - what the OPEN and PREP of both index kinds share: the
// FCB's kind mark, bounded name copies, the failing name, the data file's
// stream and slot buffer, and finding the data file an index names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// The FCB becomes a file of the kind (FH_KIND_ISAM, FH_KIND_AAM), untouched
// since its open.
void MarkIndexKind(FCB *fcb, uint8_t kind);
// Copies a NUL-terminated name of unknown length into a FH_NAME_MAX
// buffer: false when it does not fit.
bool CopyIndexName(char *out, const char *name);
// The name the system tried last (the failing one), bounded by cap.
void LastNameTried(char *out, size_t cap);
// The FCB (or descriptor standing as one) and the name that failed.
void RecordNameFailure(FCB *errorFcb, const char *name);
// A name the remote-name scanner refused (its file part too long for the
// server's record): I11 with the FCB and the name recorded.
FhErrorCode RefusedName(FCB *fcb, const char *name);
// The data file's stream at its start, nothing buffered.
void ResetIndexStream(FCB *fcb);
// The data file's buffer of bytes, the record buffer two bytes into it
// (TextBufferCapacity counts from there); a block of that size is reused
// zeroed.  false without memory.
bool AllocSlotBuffer(FCB *fcb, uint32_t bytes);
// A PREP's name as the host expands it (its BuildNameFnc with the kind's
// marks isam and aam), or as given without that callback, into a
// FH_NAME_MAX buffer: 0, the callback's code, or I11 for a name too long.
FhErrorCode BuildPrepName(FCB *fcb, const char *name, int isam, int aam, char *out);
// Opens the data file an index names: beside the index first when the
// name has no directory of its own (the index path's directory: up to its
// last '/' after its last ':'), then as named.  A joined path that does
// not fit a name buffer is taken as not there.  0, or -1.
int OpenIndexDataFile(FCB *fcb, const char *dataName, const char *indexPath);
