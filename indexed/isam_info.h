// isam_info.h - what GETFILE and READKEY learn of an open ISAM file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// The current key: the key length's bytes of the working entry, empty when
// its first byte is 0 (no key read yet).  out holds capacity bytes and gets
// the text with a NUL behind it; *length its length.  0 or I05.
FhErrorCode IsamInfoCurrentKey(FCB *fcb, char *out, size_t capacity, uint32_t *length);

// Every function below answers I05, with an empty or zero answer, for a
// null FCB, one not of the ISAM kind or without its descriptor.

// The index file's resolved path, cut to leave room for its NUL in out
// (capacity bytes); *length the bytes before the NUL.  A closed index
// keeps its path.
FhErrorCode IsamInfoIndexName(FCB *fcb, char *out, size_t capacity, uint32_t *length);

// The header counters.  Each is read after a re-check of the index (which
// never reads over images with changes not yet written, so an exclusive
// FCB answers from memory); the depth skips the re-check for an FCB in a
// FILEPI group or opened exclusive.  A closed index or a failed re-check
// answers 0 with its status (I05 for a closed index).
enum IsamCounter : int {
  kIsamDepth = 0,   // the level word of the root sector
  kIsamSpin = 1,    // the change counter
  kIsamActive = 2,  // active records
  kIsamDeleted = 3, // deleted records
};
FhErrorCode IsamInfoCounter(FCB *fcb, IsamCounter which, uint32_t *value);

// Index kind bits: 0x01, then 0x20 for the '87 layout or 0x10, and 0x40
// for sector-number pointers.
FhErrorCode IsamInfoKindBits(FCB *fcb, uint32_t *bits);

// The two summaries a host asks for the whole header with (the integers
// in this machine's order):
//   full (kIsamSummaryFull):             short (kIsamSummaryShort):
//   OFFSET SIZE                          OFFSET SIZE
//   0      4   active count              0      4   active count
//   4      4   deleted count             4      4   deleted count
//   8      4   change counter            8      2   version word
//   12     4   depth                     10     2   record length
//   16     4   next sequential DRN       12     2   key length
//   20     2   version word              14     2   the two flag bytes
//   22     2   record length             16     4   signature
//   24     2   key length                20     255 data file name
//   26     2   the two flag bytes        276        command line
//   28     4   signature
//   32     255 data file name
//   288        command line
// The version word is the header's own for the current layout; an '87
// file answers 0xFD02 in this machine's order, 0x02FD in the other.  Every
// byte up to the command line is written (zero where no field stands);
// the command line ends with its NUL.  *length is 289 plus the command
// line's length.  out must hold kIsamSummaryCapacity bytes.  A closed index
// or a failed re-check answers 289 zero bytes with the status.
constexpr size_t kIsamSummaryFullText = 288;
constexpr size_t kIsamSummaryShortText = 276;
constexpr size_t kIsamSummaryLength = 289;
constexpr size_t kIsamSummaryCapacity = kIsamSummaryFullText + 528;
enum IsamSummary : int { kIsamSummaryFull = 0, kIsamSummaryShort = 1 };
FhErrorCode IsamInfoSummary(FCB *fcb, IsamSummary form, uint8_t *out, size_t capacity,
                            uint32_t *length);
