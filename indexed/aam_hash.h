// aam_hash.h - how the text of a key field reaches the buckets of an AAM
// index: the character codes, the hash tables, the default upper-case
// translation and the hashing routine Triplet, with CalcKeys, which hashes
// every key field of a record.
//
// A field is cut into overlapping three-character groups (triplets) and
// the anchored groups at its start, (start, start, c1) and (start, c1, c2),
// and at its end, (cn, end, end) and (cn-1, cn, end), where the imaginary
// start and end characters contribute 0.  Each group is the sum of one
// table entry per character, taken mod 256 with the key's offset; a sum
// of 0 goes to bucket 1, so bucket 0 is never hit.
//
// Everything here is computation on memory the caller gives: no I/O and
// no global state, so the bulk builder compiles the same routines.  The
// upper-case table of the bound host (the global data block's
// aamUpperTable) is passed in by the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "fh_records.h"
#include "fh_status.h"
#include "indexed/aam_format.h"

namespace aam_detail {

constexpr uint8_t CodeOf(unsigned c) {
  if (c <= 32) return 0;
  if (c <= 47) return static_cast<uint8_t>(c + 30);
  if (c <= 57) return static_cast<uint8_t>(c - 47);
  if (c <= 64) return static_cast<uint8_t>(c + 20);
  if (c <= 90) return static_cast<uint8_t>(c - 54);
  if (c <= 96) return static_cast<uint8_t>(c - 6);
  if (c <= 122) return static_cast<uint8_t>(c - 60);
  if (c <= 126) return static_cast<uint8_t>(c - 32);
  if (c == 127 || c == 255) return 0;
  return static_cast<uint8_t>(c - 32);
}

constexpr std::array<uint8_t, 256> MakeCodes() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; c++) t[c] = CodeOf(c);
  return t;
}

constexpr std::array<uint8_t, 256> MakeUpper() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; c++) t[c] = static_cast<uint8_t>(c);
  for (unsigned c = 'a'; c <= 'z'; c++) t[c] = static_cast<uint8_t>(c - 32);
  constexpr uint8_t pairs[][2] = {{129, 154}, {130, 144}, {132, 142}, {134, 143},
                                  {135, 128}, {145, 146}, {148, 153}, {164, 165}};
  for (const auto &p : pairs) t[p[0]] = p[1];
  return t;
}

// T1 and T2 entries that the rule would make 0, and so could not be told
// from "not hashable", get a nonzero value instead; a case-insensitive
// table keeps T2 0 for code 128.
constexpr std::array<uint8_t, 768> MakeHash(bool upper) {
  std::array<uint8_t, 768> t{};
  std::array<uint8_t, 256> codes = MakeCodes(), xlat = MakeUpper();
  for (unsigned c = 0; c < 256; c++) {
    unsigned code = codes[upper ? xlat[c] : c];
    if (code == 0) continue;
    uint8_t t1 = static_cast<uint8_t>(100 * code % 256);
    if (code == 64) t1 = 255;
    if (code == 128 || code == 192) t1 = 1;
    uint8_t t2 = static_cast<uint8_t>(10 * code % 256);
    if (code == 128 && !upper) t2 = 1;
    t[c] = t1;
    t[256 + c] = t2;
    t[512 + c] = static_cast<uint8_t>(code);
  }
  return t;
}

} // namespace aam_detail

// The code of each byte (0: never hashed):
//   0..32 -> 0, 33..47 -> +30, 48..57 -> -47, 58..64 -> +20, 65..90 -> -54,
//   91..96 -> -6, 97..122 -> -60, 123..126 -> -32, 127 -> 0,
//   128..254 -> -32, 255 -> 0.
inline constexpr std::array<uint8_t, 256> AamCharCode = aam_detail::MakeCodes();

// The default upper-case translation: identity but a-z to A-Z and the
// lower- to upper-case letters of code page 437 (129->154, 130->144,
// 132->142, 134->143, 135->128, 145->146, 148->153, 164->165).  The verify
// compare uses it when the host gives no table of its own.
inline constexpr std::array<uint8_t, 256> XlatUpper = aam_detail::MakeUpper();

// The hash tables, 768 bytes each: T1 at 0 (first character of a group),
// T2 at 256 (second), T3 at 512 (third), indexed by the character byte.
// T3[c] = code, T1[c] = 100 x code mod 256, T2[c] = 10 x code mod 256,
// except T1 = 255 for code 64 and 1 for codes 128 and 192.  HashLower
// (case-sensitive files) has T2 = 1 for code 128 too; HashUpper (case-
// insensitive) works on the code of XlatUpper[c] and leaves T2 = 0 for
// code 128, so byte 160 never serves as the middle of a case-insensitive
// group.  A zero entry: not hashable in that position.
constexpr unsigned kAamT1 = 0, kAamT2 = 256, kAamT3 = 512;
inline constexpr std::array<uint8_t, 768> HashLower = aam_detail::MakeHash(false);
inline constexpr std::array<uint8_t, 768> HashUpper = aam_detail::MakeHash(true);

// The bit of record r & 7 within its byte, least significant first.
inline constexpr std::array<uint8_t, 8> BitMap = {0x01, 0x02, 0x04, 0x08,
                                                  0x10, 0x20, 0x40, 0x80};

// Anchor flags of Triplet.
constexpr uint16_t kAamAnchorStart = 0x01;
constexpr uint16_t kAamAnchorEnd = 0x02;

// The match character CalcKeys hashes with: 255 has code 0, so no record
// byte is skipped as a don't-care.
constexpr uint8_t kAamNoMatch = 255;

// ORs bitValue into flags[b] for every bucket b that the groups of the
// field hit; 2 when at least one was hit, else 0.
//   text, avail: the field's bytes and how many of them may be read; a
//     field whose length runs past avail is cut there (the bytes behind
//     are never looked at).
//   startColumn: the field's column, for TAB expansion (TABs go to the
//     next multiple of 8 and count their columns against the length).
//   matchChar: the search's don't-care character, which is skipped.
//   caseFlag: nonzero for a case-insensitive file: HashUpper, and each
//     byte through upperTable when that is not null.
//   length: the field's length in columns.
//   fcb: its '87 mark (lockFlags 0x04: the key number is left out) and its
//     end-of-record bytes, where the field ends early.
//   keyNumber: 1-based; the groups of key k are offset by 3k mod 256.
// A null text, flags or fcb, a length of 0 or avail of 0 hits nothing.
uint8_t Triplet(uint16_t anchor, const uint8_t *text, size_t avail, uint16_t startColumn,
                uint8_t matchChar, uint8_t caseFlag, uint8_t bitValue, uint8_t *flags,
                uint16_t length, const FCB *fcb, uint16_t keyNumber,
                const uint8_t *upperTable);

// Clears bitValue in all 256 bucket flags of the block, then hashes with
// it every key field of the record (recordBytes bytes at record, the
// record buffer's valid bytes) through the header image's key table: key
// numbers count every entry from 1, excluded ones too, up to a length of
// 0 or the 96th.  Fixed-length records (fcb fileFlags 0x40) have key k at
// byte start; other records are walked with a column counter (TABs to the
// next multiple of 8), and a key whose column lies at or behind the end of
// the record gets no bits.  The case flag is the header's.  0; I05 for a
// null FCB, block or record with recordBytes above 0.
FhErrorCode CalcKeys(const FCB *fcb, AamBlock *block, const uint8_t *record, size_t recordBytes,
                     uint8_t bitValue, const uint8_t *upperTable);
