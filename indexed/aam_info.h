// aam_info.h - what GETFILE learns of an open AAM file: the search the
// block keeps, the room its FPOSIT record takes, and the file's names.
//
// Each answer is bounded by the caller's buffer: the text is cut to leave
// room for its NUL, *length gets the bytes written before the NUL.  Every
// function answers I05 (with an empty answer where there is room for one)
// for a null FCB, an FCB that is not of the AAM kind or has no block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// The names' answer never takes more than this, its NUL included: it has to
// fit the data block's scratch area, where GETFILE hands texts back.
constexpr size_t kAamInfoNamesMax = 1000;

// The stored search text: the text the last READ (or REPOSIT) left in the
// block, up to its NUL; empty when there is none or it begins with a NUL.
// The block keeps no value beside the text, so a text led by 0xFF is
// answered like any other.
FhErrorCode AamInfoSearchText(FCB *fcb, char *out, size_t capacity, uint32_t *length);

// The bytes FPOSIT writes for the search as it stands: the 24-byte head of
// the position record plus the stored text with its NUL (24 alone when no
// text is stored).  A host sizes the buffer it hands FPOSIT with it.
FhErrorCode AamInfoPositionSize(FCB *fcb, uint32_t *size);

// "data,index,command": the data file's resolved path, a comma, the index
// file's resolved path, a comma, and the command text that would rebuild
// the index from its header (the utilities' answer; empty in a library
// without them).  The whole is cut at capacity or at kAamInfoNamesMax
// bytes (NUL included), whichever is smaller.  A name not open (a closed
// file) is empty.
FhErrorCode AamInfoNames(FCB *fcb, char *out, size_t capacity, uint32_t *length);

// The index file's resolved path (kept by a closed index), cut to leave
// room for its NUL.
FhErrorCode AamInfoIndexName(FCB *fcb, char *out, size_t capacity, uint32_t *length);

// Index kind bits: 0x02, then 0x20 for the '87 layout or 0x10, and 0x40
// when the block's flag 0x20 is set.
FhErrorCode AamInfoKindBits(FCB *fcb, uint32_t *bits);
