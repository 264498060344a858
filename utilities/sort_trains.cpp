// sort_trains.cpp - the first phase of the external sort: the data file is
// scanned record by record, each selected record becomes a sort entry
// (position, length, transformed key), each memory load of entries (a
// train) is sorted through its pointer array and appended to the work
// file, joined to the train before it when it continues that one's order.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/parse.h"
#include "utilities/sort_run.h"

namespace {

constexpr uint8_t kTab = 0x09, kCtrlZ = 0x1A;

// Where the bytes of the current record stand and what follows them, for
// the comparisons of conditions that reach past a column.
struct View {
  const uint8_t *base; // the record's first byte
  uint32_t avail;      // bytes at base that are in memory (the record and more)
  uint64_t fileOff;    // data-file offset of base
  bool tabs;           // TABs stand for blanks (text under TAB expansion)
};

View gView;
uint8_t gScratch[320];  // condition bytes read from the file past the buffer

// The record's bytes for a comparison from `at` (an address inside the
// view): at most `need` bytes, from memory or, past it, read from the data
// file into the scratch area.  The count available (less at the file's end).
uint32_t CompareBytes(const uint8_t *at, uint32_t need, const uint8_t **out) {
  uint32_t off = static_cast<uint32_t>(at - gView.base);
  if (off + need <= gView.avail) {
    *out = at;
    return need;
  }
  if (need > sizeof gScratch) need = sizeof gScratch;
  uint32_t have = off < gView.avail ? gView.avail - off : 0;
  if (have) memcpy(gScratch, at, have);
  CmdData *c = Cmd();
  ssize_t got = SysPread(c->inFd, gScratch + have, need - have,
                         static_cast<int64_t>(gView.fileOff + off + have));
  if (got < 0) got = 0;
  *out = gScratch;
  return have + static_cast<uint32_t>(got);
}

// -1 record less, 0 equal, 1 greater: the literal against the record's
// bytes from `at`, TABs expanded from `column`, a line feed (or the end of
// the data) ending the record as less.
int CompareLiteral(const uint8_t *at, uint32_t column, const CondTerm &t, bool noBytes) {
  if (noBytes) return -1;
  uint32_t len = static_cast<uint32_t>(t.literalLength);
  const uint8_t *lit = reinterpret_cast<const uint8_t *>(t.literal);
  const uint8_t *rec;
  uint32_t have = CompareBytes(at, len, &rec);
  uint32_t i = 0, r = 0;
  while (i < len) {
    if (r >= have) return -1;
    uint8_t b = rec[r++];
    if (b == '\n') return -1;
    if (b == kTab && gView.tabs) {
      uint32_t blanks = 8 - column % 8;
      for (uint32_t k = 0; k < blanks && i < len; k++, i++, column++)
        if (lit[i] != ' ') return ' ' < lit[i] ? -1 : 1;
      continue;
    }
    if (b != lit[i]) return b < lit[i] ? -1 : 1;
    i++;
    column++;
  }
  return 0;
}

bool OperatorHolds(int32_t op, int cmp) {
  switch (op) {
  case kOpLess: return cmp < 0;
  case kOpGreater: return cmp > 0;
  case kOpEqual: return cmp == 0;
  case kOpNotEqual: return cmp != 0;
  case kOpLessEq: return cmp <= 0;
  case kOpGreaterEq: return cmp >= 0;
  default: return false;
  }
}

// Evaluates the conditions of one column from `at`; noBytes: there is no
// byte to compare from (the record compares as less).
void EvaluateColumn(const uint8_t *at, uint32_t column, bool noBytes) {
  CmdData *c = Cmd();
  for (int i = 0; i < kCmdMaxTerms && c->condTerms[i].connector != kTermEnd; i++) {
    CondTerm &t = c->condTerms[i];
    if (static_cast<uint32_t>(t.column) != column) continue;
    t.result = OperatorHolds(t.op, CompareLiteral(at, column, t, noBytes)) ? 2 : 1;
  }
}

// Per-record scan state.
struct Scan {
  uint8_t *entry;
  bool rejected;
};

inline uint8_t Upper(uint8_t v) { return (v >= 'a' && v <= 'z') ? static_cast<uint8_t>(v - 32) : v; }

// The tests and the key byte of one map entry for a column inside the record.
void Column(CmdData *c, Scan &s, const KeyMapEntry &m, uint8_t b, const uint8_t *at,
            uint32_t column) {
  uint16_t f = m.flags;
  if (f & (kMapExtended | kMapEqual | kMapNotEqual)) {
    if (f & kMapExtended) ChkPopt(at, column);
    if (f & (kMapEqual | kMapNotEqual)) {
      bool pass;
      if (f & kMapExtended) {
        bool holds = GetState() != 0;
        pass = (f & kMapEqual) ? holds : !holds;
      } else {
        pass = (f & kMapEqual) ? b == m.testChar : b != m.testChar;
      }
      if (!pass) {
        c->condMet = 0;
        s.rejected = true;
        return;
      }
      c->condMet++;
    }
  }
  if (!(f & kMapKey)) return;
  uint8_t v = b;
  if (f & kMapUpper) v = Upper(v);
  if (c->isSort) {
    if (c->altSeq) v = static_cast<uint8_t>(c->seqName[v]);
    if (f & kMapOffset) v = static_cast<uint8_t>(v - m.offsetChar);
    if (f & kMapSigned) {
      if (c->signSeen) v = static_cast<uint8_t>(0x4F - v);
      else if (v == '-') c->signSeen = 1, v = ' ';
    }
    if (f & kMapSignLast) c->signSeen = 0;
    if (f & kMapDescending) v = static_cast<uint8_t>(~v);
  }
  s.entry[10 + m.keyPos] = v;
}

// A map entry of a column behind the record's end.  eor: the record's
// first end-of-record byte (null when the record has none).
void PastEnd(CmdData *c, Scan &s, const KeyMapEntry &m, const uint8_t *eor) {
  uint16_t f = m.flags;
  if (f & (kMapEqual | kMapNotEqual)) {
    bool pass;
    if (f & kMapExtended) {
      EvaluateColumn(eor, m.column, eor == nullptr);
      bool holds = GetState() != 0;
      pass = (f & kMapEqual) ? holds : !holds;
    } else {
      pass = (f & kMapEqual) ? m.testChar == ' ' : m.testChar != ' ';
    }
    if (!pass) {
      c->condMet = 0;
      s.rejected = true;
      return;
    }
    c->condMet++;
  }
  if (f & kMapSignLast) c->signSeen = 0;
  if (f & kMapKey)
    s.entry[10 + m.keyPos] = (c->isSort && (f & kMapDescending)) ? 0xE0 : 0x20;
}

// Walks the map over one record's data (dataLen bytes at data, TABs
// expanded when tabs is set); eor as for PastEnd.
void WalkRecord(CmdData *c, Scan &s, const uint8_t *data, uint32_t dataLen, bool tabs,
                const uint8_t *eor) {
  const KeyMapEntry *m = c->keyMap;
  if (!tabs) {
    for (; m->keyPos != kMapClosed; m++) {
      if (m->column >= dataLen) break;
      Column(c, s, *m, data[m->column], data + m->column, m->column);
      if (s.rejected) return;
    }
  } else {
    uint32_t col = 0; // 32 bits: expanded columns may pass 65535
    for (uint32_t i = 0; i < dataLen && m->keyPos != kMapClosed; i++) {
      uint8_t b = data[i];
      uint32_t width = b == kTab ? 8 - col % 8 : 1;
      while (m->keyPos != kMapClosed && m->column < col + width) {
        Column(c, s, *m, b == kTab ? ' ' : b, data + i, m->column);
        if (s.rejected) return;
        m++;
      }
      col += width;
    }
  }
  for (; m->keyPos != kMapClosed; m++) {
    PastEnd(c, s, *m, eor);
    if (s.rejected) return;
  }
}

// ---- The input cursor ----------------------------------------------------

inline void Consume(CmdData *c, uint32_t n) {
  c->inCursor += n;
  c->inLeft -= static_cast<int32_t>(n);
  c->recordOffset += n;
}

// Makes bytes available at the cursor: 1, 0 at the end of the input, -4.
int Ensure(CmdData *c) {
  if (c->inLeft > 0) return 1;
  int got = fillInputBuffer(c->inFd);
  if (got < 0) return -4;
  c->recordOffset = c->inNextRead - static_cast<uint64_t>(got);
  return got > 0 ? 1 : 0;
}

// One record located: data bytes, the count of end-of-record bytes present,
// and the bytes to consume.  The record stands in the input buffer or,
// when it straddles the buffer's end, assembled in recBuf.
struct Record {
  const uint8_t *data;
  uint32_t dataLen;
  uint32_t eorHave;
  bool assembled;
};

constexpr uint32_t kRecLimit = 65536; // a longer record is refused anyway

// A text record at the cursor (bytes are available).  0, -4, -161.
int LocateText(CmdData *c, Record &r) {
  SortRun *run = Run();
  uint8_t e0 = c->eorBytes[0], e1 = c->eorBytes[1];
  uint32_t eorLen = c->eorLen;
  const uint8_t *p = c->inCursor;
  uint32_t left = static_cast<uint32_t>(c->inLeft);
  // In the buffer: the common case.
  for (uint32_t from = 0; from < left;) {
    const uint8_t *hit = static_cast<const uint8_t *>(memchr(p + from, e0, left - from));
    if (hit == nullptr) break;
    uint32_t i = static_cast<uint32_t>(hit - p);
    if (eorLen < 2) {
      r = {p, i, eorLen, false};
      return 0;
    }
    if (i + 1 >= left) break; // the second byte is behind the buffer
    if (p[i + 1] == e1) {
      r = {p, i, 2, false};
      return 0;
    }
    from = i + 1;
  }
  // Straddling: gather the record in recBuf across refills.
  uint32_t have = 0;
  bool pendingFirst = false; // recBuf ends with e0 of a two-byte end of record
  for (;;) {
    p = c->inCursor;
    left = static_cast<uint32_t>(c->inLeft);
    uint32_t i = 0;
    if (pendingFirst && left > 0) {
      pendingFirst = false;
      if (p[0] == e1) {
        have--;
        Consume(c, 1);
        r = {run->recBuf, have, 2, true};
        return 0;
      }
    }
    bool found = false;
    for (; i < left; i++) {
      if (p[i] != e0) continue;
      if (eorLen < 2) {
        found = true;
        break;
      }
      if (i + 1 < left) {
        if (p[i + 1] == e1) {
          found = true;
          break;
        }
      } else {
        pendingFirst = true;
      }
    }
    uint32_t take = found ? i : left;
    if (have + take > kRecLimit) return -161;
    memcpy(run->recBuf + have, p, take);
    have += take;
    if (found) {
      Consume(c, take + eorLen);
      r = {run->recBuf, have, eorLen, true};
      return 0;
    }
    Consume(c, take);
    int e = Ensure(c);
    if (e < 0) return e;
    if (e == 0) {
      // The input ended inside the record: it has no end-of-record bytes.
      r = {run->recBuf, have, 0, true};
      return 0;
    }
  }
}

// `length` bytes at the cursor, contiguous (binary records).  0, 1 when
// the input ended before them, -4.
int LocateFixed(CmdData *c, Record &r, uint32_t length) {
  if (static_cast<uint32_t>(c->inLeft) >= length) {
    r = {c->inCursor, length, 0, false};
    return 0;
  }
  SortRun *run = Run();
  uint32_t have = 0;
  while (have < length) {
    int e = Ensure(c);
    if (e < 0) return e;
    if (e == 0) return 1;
    uint32_t take = std::min(length - have, static_cast<uint32_t>(c->inLeft));
    memcpy(run->recBuf + have, c->inCursor, take);
    have += take;
    Consume(c, take);
  }
  r = {run->recBuf, length, 0, true};
  return 0;
}

bool AllZero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Notes one deleted record at pos (INDEX).  0 or the builder's failure.
int NoteDeleted(CmdData *c, uint64_t pos) {
  uint64_t saved = c->recordOffset;
  c->recordOffset = pos;
  int rc = gCmdIndexSeam.insertDDRN();
  c->recordOffset = saved;
  if (rc != 0) return rc;
  SortRun *run = Run();
  if (run->deleted != 0xFFFFFFFFu) run->deleted++;
  return 0;
}

// Passes a run of NULs at the start of a text record.  0, 1 at the end of
// the input, -4, or the builder's failure.
int PassNulRun(CmdData *c) {
  SortRun *run = Run();
  bool note = c->isIndex && !c->variable;
  uint64_t start = c->recordOffset;
  uint64_t count = 0;
  int rc = 1;
  for (;;) {
    int e = Ensure(c);
    if (e < 0) return e;
    if (e == 0) break;
    uint32_t n = 0, left = static_cast<uint32_t>(c->inLeft);
    while (n < left && c->inCursor[n] == 0) n++;
    Consume(c, n);
    count += n;
    if (n < left) {
      rc = 0;
      break;
    }
  }
  if (!note || count == 0) return rc;
  uint64_t slot = static_cast<uint64_t>(c->maxRecLen > 0 ? c->maxRecLen : 0);
  if (slot == 0) {
    run->pendingRunBytes = count;
    int d = NoteDeleted(c, start);
    run->pendingRunBytes = 0;
    return d ? d : rc;
  }
  for (uint64_t at = 0; at + slot <= count; at += slot) {
    int d = NoteDeleted(c, start + at);
    if (d) return d;
  }
  if (count % slot) {
    if (!c->shortSeen) run->varAfterDeleted = 1;
    c->shortSeen = 1;
    if (c->diagnostics && !run->saidVariable) {
      run->saidVariable = 1;
      CmdOutInfoString("\nCreateSubList(1): Variable record detected after deleted record!\n");
    }
  }
  return rc;
}

// INDEX: what the first record teaches about the record length.  0, -6, -7.
int LearnLength(CmdData *c, uint32_t length) {
  SortRun *run = Run();
  if (run->recordsRead != ~uint64_t(0)) run->recordsRead++;
  int32_t given = c->recLen ? c->recLen - c->eorLen : 0;
  if (c->maxRecLen == 0) {
    int32_t found = static_cast<int32_t>(length);
    if (c->variable) found = std::max(given ? given : 256, found);
    if (given) {
      if (!c->variable && found != given) {
        c->maxRecLen = found;
        return -6;
      }
      if (c->variable && given < found) {
        c->maxRecLen = found;
        return -7;
      }
    }
    c->maxRecLen = found + c->eorLen;
  }
  if (c->spaceComp && !c->binary &&
      static_cast<int64_t>(length) > static_cast<int64_t>(c->maxRecLen) - c->eorLen) {
    c->badFormat = 1;
    if (c->diagnostics && !run->saidLong) {
      run->saidLong = 1;
      CmdOut(SortFormat64("\nCreateSubList(1):\n1st Long Rec Length:%%d at LFA:0x%%.8%sX Max "
                          "Allowed RecordLength:%%d!\n"),
             static_cast<int>(length), static_cast<unsigned long long>(c->recordOffset),
             c->maxRecLen - c->eorLen);
    }
  }
  return 0;
}

uint32_t gKeyLen;

inline bool Less(const uint8_t *a, const uint8_t *b) { return KeyLess(a, b, gKeyLen); }

// Method 1: quicksort on the middle element, recursing into the smaller
// side only so that the depth stays logarithmic.
void QuickSort(uint8_t **v, int32_t left, int32_t right) {
  while (right - left >= 1) {
    int32_t mid = left + (right - left) / 2;
    std::swap(v[left], v[mid]);
    uint8_t *pivot = v[left];
    int32_t last = left;
    for (int32_t i = left + 1; i <= right; i++)
      if (Less(v[i], pivot)) std::swap(v[++last], v[i]);
    std::swap(v[left], v[last]);
    if (last - left < right - last) {
      QuickSort(v, left, last - 1);
      left = last + 1;
    } else {
      QuickSort(v, last + 1, right);
      right = last - 1;
    }
  }
}

// Method 0: the pointers sorted with the first 8 key bytes held beside
// each, so most comparisons stay inside the array instead of reaching into
// the entries.  The order is faster's: the prefix decides when it differs,
// the whole key and the position otherwise.
struct Prefixed {
  uint32_t hi, lo;
  uint8_t *key;
};

void PrefixSort(uint8_t **v, int32_t n, Prefixed *aux) {
  for (int32_t i = 0; i < n; i++) {
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(b, v[i], gKeyLen < 8 ? gKeyLen : 8);
    uint32_t hi, lo;
    memcpy(&hi, b, 4);
    memcpy(&lo, b + 4, 4);
    aux[i] = {__builtin_bswap32(hi), __builtin_bswap32(lo), v[i]};
  }
  std::sort(aux, aux + n, [](const Prefixed &a, const Prefixed &b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return Less(a.key, b.key);
  });
  for (int32_t i = 0; i < n; i++) v[i] = aux[i].key;
}

} // namespace

void SortFreeScratch(void) {
  SortRun *run = Run();
  if (run->sortScratch) CmdFree(run->sortScratch);
  run->sortScratch = nullptr;
}

int faster(const uint8_t *a, const uint8_t *b) {
  CmdData *c = Cmd();
  gKeyLen = static_cast<uint32_t>(c->keyLen);
  if (a == b) return -1;
  return Less(b, a) ? 1 : -1;
}

int ChkPopt(const uint8_t *byte, uint32_t column) {
  EvaluateColumn(byte, column, false);
  return 0;
}

int GetState(void) {
  CmdData *c = Cmd();
  CondTerm *t = c->condTerms;
  int n = 0;
  while (n < kCmdMaxTerms && t[n].connector != kTermEnd) n++;
  int result = 0;
  int i = 0;
  while (i < n) {
    if (t[i].result == 2) {
      if (i + 1 < n && t[i + 1].connector == kTermAnd) {
        i++;
        continue;
      }
      result = 1;
      break;
    }
    i++;
    while (i < n && t[i].connector == kTermAnd) i++;
  }
  for (int k = 0; k < n; k++) t[k].result = 0;
  return result;
}

void swap(void *a, void *b, uint32_t length) {
  CmdData *c = Cmd();
  if (length > sizeof c->message) length = sizeof c->message;
  memcpy(c->message, a, length);
  memmove(a, b, length);
  memcpy(b, c->message, length);
}

int CreateSubList(void) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  const uint32_t keyLen = static_cast<uint32_t>(c->keyLen);
  uint8_t *entry = static_cast<uint8_t *>(c->sortMem);
  int32_t freeSlots = c->entriesPerArea - 1;
  const bool text = !c->binary;
  const bool pSelect = c->isSort && (c->psMode == 'p' || c->psMode == 'P');
  const uint32_t eorLen = c->eorLen;
  int result;
  for (;;) {
    if (freeSlots <= 0) {
      result = 0;
      break;
    }
    c->condMet = 0;
    c->signSeen = 0;
    ResetPoptState();
    int e = Ensure(c);
    if (e < 0) return -4;
    if (e == 0) {
      result = -1;
      break;
    }
    Record r;
    if (text) {
      if (c->inCursor[0] == 0) {
        int n = PassNulRun(c);
        if (n < 0) return n;
        if (n == 1) {
          result = -1;
          break;
        }
      }
      if (c->inCursor[0] == kCtrlZ) {
        result = -1;
        break;
      }
    }
    uint64_t pos = c->recordOffset;
    if (text) {
      int rc = LocateText(c, r);
      if (rc) return rc;
    } else {
      uint32_t length = static_cast<uint32_t>(c->recLen);
      int rc = LocateFixed(c, r, length);
      if (rc < 0) return rc;
      if (rc == 1) {
        result = -1;
        break;
      }
      if (AllZero(r.data, length)) {
        if (!r.assembled) Consume(c, length);
        if (c->isIndex) {
          int d = NoteDeleted(c, pos);
          if (d) return d;
        }
        continue;
      }
      if (c->binEor) {
        uint32_t n = c->eorLenBinary;
        if (n > length || memcmp(r.data + length - n, c->eorBytes, n) != 0) {
          c->recordOffset = pos;
          return -5;
        }
      }
    }
    uint64_t length = static_cast<uint64_t>(r.dataLen) + eorLen;
    if (length > 65535u - eorLen) {
      c->recordOffset = pos;
      return -161;
    }
    // What follows the record, for conditions past its end.
    gView.base = r.data;
    gView.fileOff = pos;
    gView.tabs = text && c->tabExpand;
    if (r.assembled) {
      uint8_t *buf = const_cast<uint8_t *>(r.data);
      memcpy(buf + r.dataLen, c->eorBytes, r.eorHave);
      gView.avail = r.dataLen + r.eorHave;
    } else {
      gView.avail = static_cast<uint32_t>(c->inLeft);
    }
    bool tabs = text && c->tabExpand && memchr(r.data, kTab, r.dataLen) != nullptr;
    if (tabs) c->compressedSeen = 1;
    memcpy(entry, &pos, 8);
    uint16_t len16 = static_cast<uint16_t>(length);
    memcpy(entry + 8, &len16, 2);
    Scan s{entry, false};
    WalkRecord(c, s, r.data, r.dataLen, tabs, r.eorHave ? r.data + r.dataLen : nullptr);
    if (!r.assembled) Consume(c, r.dataLen + r.eorHave);
    if (c->isIndex) {
      uint64_t saved = c->recordOffset;
      c->recordOffset = pos;
      int rc = LearnLength(c, r.dataLen);
      if (rc) return rc;
      c->recordOffset = saved;
    }
    bool passed = c->condMet == c->psCount;
    bool keep;
    if (c->isIndex) {
      keep = passed;
    } else {
      if (static_cast<int32_t>(length) > c->maxRecLen) c->maxRecLen = static_cast<int32_t>(length);
      if (pSelect) {
        keep = true;
        if (passed) memcpy(c->prevKey, entry + 10, keyLen);
        else memcpy(entry + 10, c->prevKey, keyLen);
      } else {
        keep = passed;
      }
      if (keep) run->bytesKept += length;
    }
    if (keep) {
      entry += E;
      freeSlots--;
    }
  }
  memset(entry, 0xFF, E);
  if (result == -1) run->inputEnded = 1;
  return result;
}

void SortSubList(void) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  uint8_t *entry = static_cast<uint8_t *>(c->sortMem);
  uint8_t **v = run->sortArray;
  int32_t n = 0;
  while (n < c->entriesPerArea && !IsEndMarker(entry)) {
    v[n++] = entry + 10;
    entry += E;
  }
  v[n] = entry + 10;
  gKeyLen = static_cast<uint32_t>(c->keyLen);
  if (n < 2) return;
  if (c->sortMethod == 1) {
    QuickSort(v, 0, n - 1);
    return;
  }
  if (run->sortScratch == nullptr)
    run->sortScratch = CmdMalloc(static_cast<uint32_t>(c->entriesPerArea) * sizeof(Prefixed));
  if (run->sortScratch) PrefixSort(v, n, static_cast<Prefixed *>(run->sortScratch));
  else std::sort(v, v + n, Less);
}

int SaveSortedSub(void) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  uint8_t **v = run->sortArray;
  uint8_t *first = v[0];
  if (run->trainCount > 0) {
    if (faster(c->lastSaved + 10, first) > 0) {
      uint8_t marker[160];
      memset(marker, 0xFF, E);
      if (OutWrite(c->writeFd, marker, E) != 0) return -1;
      run->workOffset += E;
      *c->trainWrite++ = run->workOffset;
    } else {
      run->trainCount--;
    }
  } else {
    *c->trainWrite++ = 0;
  }
  run->workOffset += static_cast<uint64_t>(c->entriesPerArea - 1) * E;
  int32_t written = 0;
  const uint8_t *last = nullptr;
  for (int32_t i = 0; i < c->entriesPerArea - 1; i++) {
    const uint8_t *e = v[i] - 10;
    if (OutWrite(c->writeFd, e, E) != 0) return -1;
    if (IsEndMarker(e)) break;
    last = e;
    written++;
  }
  if (OutFlush(c->writeFd) != 0) return -1;
  if (last) memcpy(c->lastSaved, last, E);
  return 0;
}
