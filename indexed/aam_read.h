// aam_read.h - the key-fragment reads of an AAM file (READ, READKG,
// READKGP), the positioning pair that saves and restores a search (FPOSIT,
// REPOSIT), and the record verification the search and the list code
// share.
//
// A search text is a row of fragments separated by CR and ended by NUL;
// each fragment is two characters of key number (blank or digit, digit),
// a type letter (F free, L left, R right, X exact, either case) and its
// text, in which the header's match character stands for any character.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"
#include "indexed/aam_format.h"

// The record FPOSIT writes and REPOSIT takes back (little-endian here):
//   OFFSET SIZE DESCRIPTION
//   0      8    byte position of the current record (the block's last position)
//   8      8    offset of the scan pointer in the block's record buffer, 0
//                 when no variable-length window is open
//   16     4    length of the stored search text, its NUL included
//   20     2    accumulator index (0..255)
//   22     2    accumulator bit number (0..7)
//   24     n    the search text and its NUL
#pragma pack(push, 1)
struct AamPositionRecord {
  int64_t lastPosition;
  uint64_t scanOffset;
  uint32_t textLength;
  uint16_t accIndex;
  uint16_t accBit;
};
#pragma pack(pop)
constexpr uint32_t kAamPositionHead = 24;
static_assert(sizeof(AamPositionRecord) == kAamPositionHead, "position record head");

extern "C" {

// The reads themselves are declared in include/fhlib.h (AAM files).

// Verification of the record at the FCB's recordBuffer (validBytes of it
// are data; beyond that the record has ended): the header's select
// condition for records that are not fixed-length, then every fragment of
// the block.  1 when the record passes.
int CheckTxtRecord(FCB *fcb, AamBlock *block);

} // extern "C"
