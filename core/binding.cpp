// binding.cpp - binding the library to its host and the library's own
// instances of the host records.
#include <string.h>

#include "fhlib.h"
#include "core/upper.h"

extern "C" {

GlobalFhData *pGlobalFhData;
UArea *pGlobalU;
GlobalFhData globalFhData;
UArea ud;
UArea *U = &ud;

void FhWriteToLogFncX(const char *, ...) {}
void FhShowDebugDataFncX(const char *, ...) {}

int32_t FhStartup(uint32_t version, GlobalFhData *data, UArea *u) {
  if (version != FH_INTERFACE_VERSION) return 1;
  if (!data) return 2;
  pGlobalFhData = data;
  pGlobalU = u;
  data->yieldCountdown = 1;
  // The host either supplies both output callbacks or none: a missing log
  // callback means the debug slot is not to be trusted either.
  if (!data->WriteToLogFnc) {
    data->WriteToLogFnc = FhWriteToLogFncX;
    data->ShowDebugDataFnc = FhShowDebugDataFncX;
  }
  data->sectorBuffer = data->sectorArea;
  gFhUpper.index.VerifyLogInit();
  if (!data->machineName || !data->userName) OsSetupTheNames();
  return 0;
}

} // extern "C"
