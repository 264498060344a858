// isam_hooks.h - what the core's shared-operation bracket needs of an open
// ISAM index: writing its pending control sectors and re-reading them when
// another process may have changed them.
#pragma once

#include <stdint.h>

#include "fhlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the FCB's ISAM index block holds changes not yet written.
int IsamHasPendingChanges(FCB *fcb);
// Writes the pending control sectors; 0 or a status.
FhErrorCode IsamFlush(FCB *fcb);
// Re-reads the control sectors when another process changed the index.
FhErrorCode IcheckOpen(FCB *fcb, uint8_t *buffer, uint32_t size);

#ifdef __cplusplus
}
#endif
