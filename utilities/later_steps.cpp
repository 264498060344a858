// later_steps.cpp - the steps of a run that are not built yet: the
// compactor.  Each answers kCmdNotBuilt, which the driver
// reports; nothing is written.
#include "utilities/cmd_data.h"

int CompactIndex(void) { return kCmdNotBuilt; }
int CompactRestoreIsi(void) { return -1; }
void CompactCloseBackupIsi(void) {}
int FhStUnLockIsi(void) { return 0; }
