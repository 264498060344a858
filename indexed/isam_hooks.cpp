// isam_hooks.cpp - the ISAM side of the shared-operation bracket.  No ISAM
// index can be opened yet, so no FCB has pending changes or sectors to
// re-read; the ISAM engine replaces these.
#include "indexed/isam_hooks.h"

extern "C" {

int IsamHasPendingChanges(FCB *) { return 0; }
FhErrorCode IsamFlush(FCB *) { return 0; }
FhErrorCode IcheckOpen(FCB *, uint8_t *, uint32_t) { return 0; }

} // extern "C"
