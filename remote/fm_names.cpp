// fm_names.cpp - remote names and redirect files.  Until the file manager
// client exists every name is local and no file is a redirect file.
#include "remote/fm_names.h"

extern "C" {

int FhScanForFmanagerInfo(const char *, FmanagerInfo *, FCB *, int) { return 0; }

int FhScanForFmanagerInfo4Macro(const char *, FmanagerInfo *, FCB *, int) {
  return 0;
}

int FhCheckForMfdSize(int64_t, const void *) { return 0; }

int FhCheckForMfdFile(FCB *, const char *, FmanagerInfo *) { return 0; }

} // extern "C"
