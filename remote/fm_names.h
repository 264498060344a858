// fm_names.h - deciding whether a file name lives on a file manager server.
#pragma once

#include <stdint.h>

#include "fhlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the name is remote (info filled), 0 when local.  kind: 1 open,
// 2 prep, 3 print.
int FhScanForFmanagerInfo(const char *name, FmanagerInfo *info, FCB *fcb, int kind);
int FhScanForFmanagerInfo4Macro(const char *name, FmanagerInfo *info, FCB *fcb,
                                int kind);
// 1 when a file of that size (and those contents, when given) can be a
// redirect record.
int FhCheckForMfdSize(int64_t size, const void *contents);
// 1 when the file the name finds holds a redirect record.
int FhCheckForMfdFile(FCB *fcb, const char *name, FmanagerInfo *info);

#ifdef __cplusplus
}
#endif
