// aam_hash.cpp - Triplet and CalcKeys (indexed/aam_hash.h).  The tables
// are computed at compile time in the header.
#include "indexed/aam_hash.h"

namespace {

constexpr uint8_t kTab = '\t';

// Whether the byte at i begins the end-of-record sequence: eorByte1, then
// eorByte2 when that is not 0.  A second byte beyond the buffer counts as
// present: nothing can follow the first then anyway.
bool IsEor(const uint8_t *text, size_t i, size_t avail, const FCB *fcb) {
  if (text[i] != fcb->eorByte1) return false;
  return fcb->eorByte2 == 0 || i + 1 >= avail || text[i + 1] == fcb->eorByte2;
}

// The column after a TAB at column t: the next multiple of 8.
int32_t TabStop(int32_t t) { return (t | 7) + 1; }

} // namespace

uint8_t Triplet(uint16_t anchor, const uint8_t *text, size_t avail, uint16_t startColumn,
                uint8_t matchChar, uint8_t caseFlag, uint8_t bitValue, uint8_t *flags,
                uint16_t length, const FCB *fcb, uint16_t keyNumber,
                const uint8_t *upperTable) {
  if (!text || !flags || !fcb || length == 0 || avail == 0) return 0;
  // Indexes rather than pointers: the end mark can move in front of the
  // text.  The length counts columns, so it stays as given (a TAB takes
  // several); the end of the caller's bytes acts as the end of the record.
  const ptrdiff_t n = length;
  const ptrdiff_t have = static_cast<ptrdiff_t>(avail);
  const uint8_t *T = caseFlag ? HashUpper.data() : HashLower.data();
  const uint8_t *T1 = T + kAamT1, *T2 = T + kAamT2, *T3 = T + kAamT3;
  const uint8_t *xl = caseFlag ? upperTable : nullptr;
  auto x = [&](ptrdiff_t i) -> uint8_t { return xl ? xl[text[i]] : text[i]; };
  auto eor = [&](ptrdiff_t i) { return IsEor(text, static_cast<size_t>(i), avail, fcb); };
  // '87 indexes were built without the key offset.
  const unsigned K = (fcb->lockFlags & kAamFcb87) ? 0 : (3u * keyNumber) & 0xFF;
  uint8_t result = 0;
  auto hit = [&](unsigned sum) {
    unsigned b = (sum + K) & 0xFF;
    if (b == 0) b = 1;
    flags[b] |= bitValue;
    result = 2;
  };

  if (anchor & kAamAnchorStart) {
    uint8_t c = x(0);
    if (c != matchChar && T3[c]) {
      hit(T3[c]);
      if (n > 1 && have > 1) {
        uint8_t d = x(1);
        if (d != matchChar && T3[d]) hit(T2[c] + T3[d]);
      }
    }
  }

  // Every triplet that starts before e; e stands two before the field's
  // end and moves back by the extra columns of each TAB, since the length
  // counts columns.
  ptrdiff_t e = n - 2, p = 0;
  int32_t col = startColumn;
  while (p < e) {
    col++;
    if (p + 2 >= have) return result; // a window reaching past the bytes given
    uint8_t a = x(p);
    if (a == matchChar) {
      p++;
      continue;
    }
    if (!T1[a]) {
      if (eor(p)) return result;
      if (a == kTab) {
        int32_t t = col - 1;
        col = TabStop(t);
        e -= col - t - 1;
      }
      p++;
      continue;
    }
    uint8_t b = x(p + 1);
    if (b == matchChar) {
      p++;
      continue;
    }
    if (!T2[b]) {
      if (eor(p + 1)) return result;
      if (b == kTab) {
        int32_t t = col;
        col = TabStop(t);
        e -= col - t - 1;
        p += 2;
      } else {
        p++;
      }
      continue;
    }
    uint8_t c = x(p + 2);
    if (c == matchChar) {
      p++;
      continue;
    }
    if (!T3[c]) {
      if (eor(p + 2)) return result;
      if (c == kTab) {
        int32_t t = ++col;
        col = TabStop(t);
        e -= col - t - 1;
        p += 3;
      } else {
        p++;
      }
      continue;
    }
    hit(T1[a] + T2[b] + T3[c]);
    p++;
  }

  if (anchor & kAamAnchorEnd) {
    if (n > 1) {
      if (p > e) p--;
      if (p > e) return result;
      // p == e here and p >= 0: the loop leaves p at e or past it, and a
      // loop that never ran leaves p = 0 <= e.
      if (p + 1 >= have) return result;
      uint8_t c = x(p + 1);
      if (c != matchChar && T1[c]) {
        hit(T1[c]);
        uint8_t d = x(p);
        if (d != matchChar && T1[d]) hit(T1[d] + T2[c]);
      }
    } else {
      uint8_t c = x(0);
      if (c != matchChar && T1[c]) hit(T1[c]);
    }
  }
  return result;
}

FhErrorCode CalcKeys(const FCB *fcb, AamBlock *block, const uint8_t *record, size_t recordBytes,
                     uint8_t bitValue, const uint8_t *upperTable) {
  if (!fcb || !block || (!record && recordBytes)) return FH_I05;
  for (unsigned b = 0; b < kAamBuckets; b++) block->bucketFlags[b] &= static_cast<uint8_t>(~bitValue);
  const AamHeader &h = block->header;
  const uint8_t caseFlag = h.flags & kAamHUpperKeys;
  const bool fixed = (fcb->fileFlags & FH_FILE_FIXED) != 0;
  for (unsigned i = 0; i < kAamKeys && h.keyLength[i] != 0; i++) {
    const uint16_t keyNumber = static_cast<uint16_t>(i + 1);
    if (h.keyStart[i] < 0) continue; // excluded, but it keeps its number
    const size_t start = static_cast<size_t>(h.keyStart[i]);
    size_t at;
    if (fixed) {
      at = start;
    } else {
      // Walk to the key's column; a record that ends first has no text
      // for this key, and later keys are still hashed.
      size_t pos = 0, col = 0;
      bool ended = false;
      while (col < start) {
        if (pos >= recordBytes || IsEor(record, pos, recordBytes, fcb)) {
          ended = true;
          break;
        }
        col = record[pos] == kTab ? static_cast<size_t>(TabStop(static_cast<int32_t>(col)))
                                  : col + 1;
        pos++;
      }
      if (ended) continue;
      if (col > start) pos--; // the column lies inside a TAB: the text starts at it
      at = pos;
    }
    if (at >= recordBytes) continue;
    Triplet(kAamAnchorStart | kAamAnchorEnd, record + at, recordBytes - at,
            static_cast<uint16_t>(start), kAamNoMatch, caseFlag, bitValue, block->bucketFlags,
            h.keyLength[i], fcb, keyNumber, upperTable);
  }
  return FH_OK;
}
