// aam_info.cpp - information about an open AAM file, and the pins of the
// block layout a C host writes into before PREP.
#include "indexed/aam_info.h"

#include <stddef.h>
#include <string.h>

#include "core/fcb.h"
#include "core/upper.h"
#include "indexed/aam_format.h"
#include "indexed/aam_read.h"

// A C host fills the block through these offsets: each must name the very
// byte the library reads.
static_assert(FH_AAMBLOCK_FLAGS == offsetof(AamBlock, flags) &&
              FH_AAMBLOCK_UPPER_KEYS == kAamBUpperKeys,
              "the block's case flag as published");
// The last condition keeps the whole header image inside the published block size, so a host that
// allocates that many bytes has room for every header field it fills.
static_assert(FH_AAMBLOCK_HEADER == offsetof(AamBlock, header) &&
              FH_AAMHDR_SIZE == sizeof(AamHeader) &&
              FH_AAMBLOCK_HEADER + FH_AAMHDR_SIZE <= FH_AAMBLOCK_SIZE,
              "the header image's place in the block as published");
static_assert(FH_AAMHDR_RECORD_LENGTH == offsetof(AamHeader, recordLength) &&
              FH_AAMHDR_RECORD_LENGTH_SIZE == sizeof(AamHeader::recordLength),
              "record length as published");
static_assert(FH_AAMHDR_SELECT_COLUMN == offsetof(AamHeader, selectColumn) &&
              FH_AAMHDR_SELECT_COLUMN_SIZE == sizeof(AamHeader::selectColumn) &&
              FH_AAMHDR_SELECT_LENGTH == offsetof(AamHeader, selectLength) &&
              FH_AAMHDR_SELECT_LENGTH_SIZE == sizeof(AamHeader::selectLength) &&
              FH_AAMHDR_SELECT_OPERATOR == offsetof(AamHeader, selectOperator) &&
              FH_AAMHDR_SELECT_OPERATOR_SIZE == sizeof(AamHeader::selectOperator) &&
              FH_AAMHDR_SELECT_EQUAL == kAamSelectEqual &&
              FH_AAMHDR_SELECT_NOT_EQUAL == kAamSelectNotEqual &&
              FH_AAMHDR_SELECT_VALUE == offsetof(AamHeader, selectValue) &&
              FH_AAMHDR_SELECT_VALUE_SIZE == sizeof(AamHeader::selectValue),
              "select condition as published");
static_assert(FH_AAMHDR_MATCH_CHAR == offsetof(AamHeader, matchChar) &&
              FH_AAMHDR_MATCH_CHAR_SIZE == sizeof(AamHeader::matchChar) &&
              FH_AAMHDR_DEFAULT_MATCH == kAamDefaultMatch,
              "match character as published");
// Starts and lengths are two parallel arrays, so the sizes pinned here are those of one element: a
// host reaches key i (from 0) at the table's offset plus i times that size.
static_assert(FH_AAMHDR_KEYS == kAamKeys &&
              FH_AAMHDR_KEY_STARTS == offsetof(AamHeader, keyStart) &&
              FH_AAMHDR_KEY_START_SIZE == sizeof(AamHeader::keyStart[0]) &&
              FH_AAMHDR_KEY_LENGTHS == offsetof(AamHeader, keyLength) &&
              FH_AAMHDR_KEY_LENGTH_SIZE == sizeof(AamHeader::keyLength[0]) &&
              FH_AAMHDR_KEY_EXCLUDED == kAamKeyExcluded,
              "key table as published");

namespace {

// The common gate of the AamInfo functions. A block returned here says nothing about its contents:
// its path and search text may still be null, so callers test these themselves.
const AamBlock *Block(const FCB *fcb) {
  if (!fcb || !IsAam(fcb) || !fcb->kindBlock) return nullptr;
  return static_cast<const AamBlock *>(fcb->kindBlock);
}

// The stored text's length with its NUL, as FPOSIT counts it: 0 when
// nothing is stored or the text has no NUL within its capacity.
size_t StoredLength(const AamBlock *b) {
  if (!b->search.text || b->search.capacity == 0) return 0;
  // The search is bounded by the capacity, so a text without a NUL is never read past its buffer.
  const void *nul = memchr(b->search.text, 0, b->search.capacity);
  if (!nul) return 0;
  // The NUL is counted: "AB" gives 3, and a text that is only a NUL gives 1, which keeps it apart
  // from the 0 of nothing stored.
  return static_cast<size_t>(static_cast<const uint8_t *>(nul) - b->search.text) + 1;
}

// Appends what fits of text to out[*used..], keeping one byte for the NUL.
void Append(char *out, size_t limit, size_t *used, const char *text, size_t n) {
  // This test also keeps the subtraction below from wrapping. With limit 10, used 9 leaves no room
  // and used 7 leaves 2 bytes; used thus stays at most limit - 1, where the caller puts the NUL.
  if (*used + 1 >= limit) return;
  size_t room = limit - 1 - *used;
  if (n > room) n = room;
  if (n) memcpy(out + *used, text, n);
  *used += n;
}

} // namespace

FhErrorCode AamInfoSearchText(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  // Both outputs are emptied before the checks, so a refused call leaves no stale answer behind.
  if (length) *length = 0;
  if (out && capacity) out[0] = 0;
  const AamBlock *b = Block(fcb);
  if (!b || !out || capacity == 0 || !length) return FH_I05;
  const size_t stored = StoredLength(b);
  // The NUL is taken off again; the test keeps a length of 0 from wrapping to a huge count.
  size_t n = stored ? stored - 1 : 0;
  if (n >= capacity) n = capacity - 1;
  if (!b->search.text) n = 0; // no search stored yet
  if (n) memcpy(out, b->search.text, n);
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return 0;
}

FhErrorCode AamInfoPositionSize(FCB *fcb, uint32_t *size) {
  if (size) *size = 0;
  const AamBlock *b = Block(fcb);
  if (!b || !size) return FH_I05;
  // The sum is made in 64 bits so that an oversized total can be seen and capped. A stored "ABC"
  // adds 4 bytes to the head.
  const uint64_t total = uint64_t{kAamPositionHead} + StoredLength(b);
  *size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  return 0;
}

FhErrorCode AamInfoNames(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  if (length) *length = 0;
  if (out && capacity) out[0] = 0;
  const AamBlock *b = Block(fcb);
  if (!b || !out || capacity == 0 || !length) return FH_I05;
  const size_t limit = capacity < kAamInfoNamesMax ? capacity : kAamInfoNamesMax;
  size_t used = 0;
  if (fcb->path) Append(out, limit, &used, fcb->path, strlen(fcb->path));
  // The comma goes in even when the path before it is missing, so the parts keep their places:
  // without an index path the answer is the data path and two commas.
  Append(out, limit, &used, ",", 1);
  if (b->path) Append(out, limit, &used, b->path, strlen(b->path));
  Append(out, limit, &used, ",", 1);
  // The command that would build the index again, from its header (an
  // index not open has none).
  char command[2048];
  // The buffer starts out unset and is read only after the call has returned 0.
  if (b->path && gFhUpper.utility.AamCommandLine(&b->header, command, sizeof command) == 0)
    Append(out, limit, &used, command, strnlen(command, sizeof command));
  out[used] = 0;
  *length = static_cast<uint32_t>(used);
  return 0;
}

FhErrorCode AamInfoIndexName(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  if (length) *length = 0;
  if (out && capacity) out[0] = 0;
  const AamBlock *b = Block(fcb);
  if (!b || !out || capacity == 0 || !length) return FH_I05;
  size_t used = 0;
  // Only the caller's capacity limits this name; the cap of AamInfoNames does not apply.
  if (b->path) Append(out, capacity, &used, b->path, strlen(b->path));
  out[used] = 0;
  *length = static_cast<uint32_t>(used);
  return 0;
}

FhErrorCode AamInfoKindBits(FCB *fcb, uint32_t *bits) {
  if (bits) *bits = 0;
  const AamBlock *b = Block(fcb);
  if (!b || !bits) return FH_I05;
  uint32_t v = 0x02;
  v |= (b->flags & kAamB87) ? 0x20 : 0x10;
  // The block's 0x20 moves to 0x40 because 0x20 in the answer already marks the '87 layout: an '87
  // block with that flag gives 0x62, one with neither gives 0x12.
  if (b->flags & 0x20) v |= 0x40;
  *bits = v;
  return 0;
}
