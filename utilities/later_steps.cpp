// later_steps.cpp - the steps of a run that are not built yet: the ISAM
// builder and the compactor.  Each answers kCmdNotBuilt, which the driver
// reports; nothing is written.
#include "utilities/cmd_data.h"

int indexMain(int32_t, int32_t) { return kCmdNotBuilt; }
int InsertKey(uint32_t) { return kCmdNotBuilt; }
int InsertDDRN(void) { return kCmdNotBuilt; }
void CmdBuilderFreeBuffers(void) {}
int CompactIndex(void) { return kCmdNotBuilt; }
int CompactRestoreIsi(void) { return -1; }
void CompactCloseBackupIsi(void) {}
int FhStUnLockIsi(void) { return 0; }
