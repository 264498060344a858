// index_reopen.h - the index half of reopening an FCB that a close kept:
// the index file is opened again by the path its block kept.
#pragma once

#include "fhlib.h"

// Each opens the index by its kept path, read-only when the block's mode
// says so, never creating it (a removed index is an error), with a
// descriptor above the standard streams that an exec does not inherit.
// The ISAM index then reads its control sectors again unless they hold
// changes not yet written: another process may have changed the index
// while it was closed, and an exclusive FCB never re-checks on its own.
// 0, or a status with the error number set; on failure the block holds no
// descriptor and the caller frees it (IsiFree, AamFree).  I05 for an FCB
// of another kind or without its block.
FhErrorCode IsamReopenIndex(FCB *fcb);
FhErrorCode AamReopenIndex(FCB *fcb);
