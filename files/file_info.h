// file_info.h - FINDFILE and GETFILE; the verbs are exported
// (include/fhlib.h).  This header names the FINDFILE record's layout for
// those who read it.
#pragma once

#include <stddef.h>

#include "fhlib.h"

// The FINDFILE record: fields of a length byte and that many bytes, in
// this order, a field not asked for with length 0, then four zero bytes.
//   size 8 (most significant byte first), modification time 14
//   ("YYYYMMDDhhmmss"), name (up to 255), name again, mode 4 (most
//   significant byte first), directory with its final '/' (up to 255),
//   directory again.
constexpr size_t kFindFieldMax = 255;
constexpr size_t kFindRecordMax = (1 + 8) + (1 + 14) + 2 * (1 + kFindFieldMax) + (1 + 4) +
                                  2 * (1 + kFindFieldMax) + 4;
static_assert(kFindRecordMax == FH_FINDFILE_MAX, "the published bound of a FINDFILE record");
