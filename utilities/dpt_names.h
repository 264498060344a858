// dpt_names.h - conversion of NAME/EXT:VOLUME names into paths.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// name holds at least 2*size bytes.  The resulting length, 0 when it does
// not fit; bit 31 set asks the caller to add no default extension.
int Dpt2ZorFormatUtil(char *name, int size, char extSep, int8_t flags);

#ifdef __cplusplus
}
#endif
