// parse_conditions.cpp - the pieces of the SORT and INDEX grammar below the
// option scan: key ranges into the key map, simple and extended P and S
// conditions, and the reformat specification.
#include <ctype.h>
#include <string.h>

#include "utilities/cmd_data.h"
#include "utilities/parse.h"

namespace {

// Parses the parts of a command line that name columns, and stores the result in the command
// block. Key ranges and both kinds of condition share one key map with a single entry per column,
// so a column may be a key byte and a tested byte at once; flags are therefore added to an entry,
// not assigned. An extended condition is built by GetPopt from column, operator, literal and
// connector readers, which move the caller's pointer only on success. The reformat specification
// has its own item arrays and does not touch the map.
void SkipBlanks(char *&p) {
  while (*p == ' ' || *p == '\t') p++;
}

// The map entry of a column (counted from 0), or null.
KeyMapEntry *FindColumn(CmdData *c, int column) {
  for (int i = 0; i < c->mapCount; i++)
    if (c->keyMap[i].column == column) return &c->keyMap[i];
  return nullptr;
}

// A condition's column: its entry, appended when new; null when appending
// would make the 150th entry.
KeyMapEntry *ConditionEntry(CmdData *c, int column) {
  if (KeyMapEntry *e = FindColumn(c, column)) return e;
  // Conditions stop one entry short of the limit that AddKeyRange may fill, so the last slot can
  // go only to a key column.
  if (c->mapCount + 1 >= kCmdMaxMap) return nullptr;
  KeyMapEntry *e = &c->keyMap[c->mapCount++];
  memset(e, 0, sizeof *e);
  e->column = static_cast<uint16_t>(column);
  return e;
}

} // namespace

int AddKeyRange(int first, int last) {
  CmdData *c = Cmd();
  // A range may run downwards: 5 to 3 adds columns 5, 4, 3 with rising key positions, so the key
  // bytes are taken in that order.
  int step = first > last ? -1 : 1;
  KeyMapEntry *lastEntry = nullptr;
  for (int col = first;; col += step) {
    int column = col - 1;
    KeyMapEntry *e = FindColumn(c, column);
    // An entry without kMapKey was made by a condition and is reused as a key byte. On a clash the
    // columns added so far stay in the map and keyLen still counts them.
    if (e && (e->flags & kMapKey)) return 1;
    if (e == nullptr) {
      if (c->mapCount >= kCmdMaxMap) return 2;
      e = &c->keyMap[c->mapCount++];
      memset(e, 0, sizeof *e);
    }
    e->column = static_cast<uint16_t>(column);
    e->keyPos = static_cast<uint16_t>(c->keyLen);
    e->flags |= kMapKey;
    if (c->descending) e->flags |= kMapDescending;
    if (c->isSort && c->numeric) e->flags |= kMapSigned;
    // The pending offset character belongs to the first column of one range and is used up there,
    // so later ranges do not inherit it.
    if (c->isSort && col == first && c->offsetPending) {
      e->flags |= kMapOffset;
      e->offsetChar = c->offsetChar;
      c->offsetPending = 0;
    }
    if (c->upperCase) e->flags |= kMapUpper;
    c->keyLen++;
    lastEntry = e;
    if (col == last) break;
  }
  // The mark goes to the last column visited, which for a downward range is the lowest one.
  if (c->isSort && c->numeric && lastEntry) lastEntry->flags |= kMapSignLast;
  return 0;
}

int ParsePsCondition(char **pp) {
  CmdData *c = Cmd();
  char *p = *pp;
  int column = 0;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    column = column * 10 + (*p++ - '0');
    if (column > 65535) return 0;
  }
  if (column == 0) return 0;
  uint16_t test;
  if (*p == '=') test = kMapEqual;
  else if (*p == '#') test = kMapNotEqual;
  else return 0;
  p++;
  uint8_t ch;
  // In a sort, 5="," tests for the comma between the quotes. If the three characters do not fit
  // that pattern, the quote itself is the test character.
  if (c->isSort && p[0] == '"' && p[1] != 0 && p[2] == '"') {
    ch = static_cast<uint8_t>(p[1]);
    p += 3;
  } else {
    if (*p == 0) return 0;
    ch = static_cast<uint8_t>(*p++);
  }
  KeyMapEntry *e = ConditionEntry(c, column - 1);
  if (e == nullptr) return 0;
  e->flags |= test;
  e->testChar = ch;
  if (c->isIndex) {
    if (c->pCount >= kCmdMaxPConds) return 0;
    int at = 0;
    while (at < c->pCount && c->pConds[at].column <= column) at++;
    // Keeps the list ascending by column, with a new test behind those of the same column: 5 put
    // into 3, 7, 7 lands at index 1 and moves two entries up. Columns here count from 1, while the
    // map counts from 0.
    memmove(&c->pConds[at + 1], &c->pConds[at],
            sizeof(IsiSelectTest) * static_cast<size_t>(c->pCount - at));
    c->pConds[at].column = static_cast<uint16_t>(column);
    c->pConds[at].comparison = static_cast<uint8_t>(test);
    c->pConds[at].character = ch;
    c->pCount++;
  }
  *pp = p;
  return 1;
}

int GetCol(char **pp) {
  char *p = *pp;
  SkipBlanks(p);
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  int v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    if (v > 32767) return 0;
  }
  if (v < 1) return 0;
  *pp = p;
  return v;
}

int GetPoptOperator(char **pp) {
  char *p = *pp;
  SkipBlanks(p);
  char a = static_cast<char>(tolower(static_cast<unsigned char>(p[0])));
  // The second character is read only when the first is not the terminator. Two-character forms
  // are tested before their one-character beginnings; otherwise "<=" would be taken as "<" and
  // leave "=" in front of the literal.
  char b = p[0] ? static_cast<char>(tolower(static_cast<unsigned char>(p[1]))) : 0;
  int op = 0, used = 0;
  if (a == '!' && p[1] == '=') op = kOpNotEqual, used = 2;
  else if (a == '<' && p[1] == '>') op = kOpNotEqual, used = 2;
  else if (a == '#' || a == 'n') op = kOpNotEqual, used = 1;
  else if (a == '<' && p[1] == '=') op = kOpLessEq, used = 2;
  else if (a == 'l' && b == 'e') op = kOpLessEq, used = 2;
  else if (a == '<' || a == 'l') op = kOpLess, used = 1;
  else if (a == '=' || a == 'e') op = kOpEqual, used = 1;
  else if (a == '>' && p[1] == '=') op = kOpGreaterEq, used = 2;
  else if (a == 'g' && b == 'e') op = kOpGreaterEq, used = 2;
  else if (a == '>' || a == 'g') op = kOpGreater, used = 1;
  if (op) *pp = p + used;
  return op;
}

// Leaves *pp on the literal's first character, not behind its closing quote, so the caller must
// step over length + 1 characters. Doubled quotes are collapsed in the command text itself:
// 'it''s' becomes it's with length 4. An empty literal or one above 299 characters gives 0.
int GetPoptLiteral(char **pp) {
  char *p = *pp;
  SkipBlanks(p);
  if (*p != '\'') return 0;
  char *start = ++p;
  int length = 0;
  for (;;) {
    if (*p == 0) return 0;
    if (*p == '\'') {
      if (p[1] != '\'') break;
      memmove(p, p + 1, strlen(p + 1) + 1); // two quotes stand for one
    }
    p++;
    if (++length > 299) return 0;
  }
  if (length == 0) return 0;
  *pp = start;
  return length;
}

int GetPoptConnector(char **pp) {
  char *p = *pp;
  SkipBlanks(p);
  if (*p == '&') {
    *pp = p + 1;
    return kTermAnd;
  }
  if (*p == '|') {
    *pp = p + 1;
    return kTermOr;
  }
  return kTermEnd;
}

// Every call refills condTerms from index 0, replacing an earlier condition. Each term carries the
// connector that stands before it: 5='A'&7#'B' gives kTermFirst with column 4, then kTermAnd with
// column 6, and returns the entry of column 6.
KeyMapEntry *GetPopt(char **pp) {
  CmdData *c = Cmd();
  char *p = *pp;
  bool quoted = *p == '"';
  if (quoted) p++;
  KeyMapEntry *highest = nullptr;
  int terms = 0;
  uint8_t connector = kTermFirst;
  for (;;) {
    if (terms >= kCmdMaxTerms) return nullptr;
    int column = GetCol(&p);
    if (column == 0) return nullptr;
    int op = GetPoptOperator(&p);
    if (op == 0) return nullptr;
    int length = GetPoptLiteral(&p);
    if (length == 0) return nullptr;
    KeyMapEntry *e = ConditionEntry(c, column - 1);
    if (e == nullptr) return nullptr;
    e->flags |= kMapExtended;
    if (highest == nullptr || e->column > highest->column) highest = e;
    CondTerm &t = c->condTerms[terms++];
    t.connector = connector;
    t.column = column - 1;
    t.literalLength = length;
    // The literal is not copied and has no terminator, so the command text must outlive the terms
    // and readers must use literalLength.
    t.literal = p;
    t.op = op;
    t.result = 0;
    p += length + 1;
    int next = GetPoptConnector(&p);
    if (next == kTermEnd) break;
    connector = static_cast<uint8_t>(next);
  }
  // With the maximum number of terms this index equals kCmdMaxTerms, so the array needs one slot
  // beyond the limit.
  memset(&c->condTerms[terms], 0, sizeof(CondTerm));
  c->condTerms[terms].connector = kTermEnd;
  // An opening quote needs its partner directly after the last term, and an unquoted condition
  // must not be followed by a quote.
  if (quoted != (*p == '"')) return nullptr;
  if (quoted) p++;
  *pp = p;
  // The highest column's entry is stable until the map is ordered, which
  // moves entries whole; callers set its test flag at once.
  return highest;
}

CondTerm *ResetPoptState(void) {
  CmdData *c = Cmd();
  int i = 0;
  while (i < kCmdMaxTerms && c->condTerms[i].connector != kTermEnd) c->condTerms[i++].result = 0;
  return &c->condTerms[i];
}

// Stores 1-5,'AB',10 as start 0 length 5, a literal at pool index 1 with length 2, and start 9
// length 1; the output length is 8 and the shortest usable record 10. A comma must be followed by
// another item, and the returned pointer rests on the delimiter.
char *ParseReformatSpec(char *p, char delimiter) {
  CmdData *c = Cmd();
  memset(c->fmtStart, 0, sizeof c->fmtStart);
  memset(c->fmtLen, 0, sizeof c->fmtLen);
  memset(c->fmtLiterals, 0, sizeof c->fmtLiterals);
  int items = 0, pool = 1;
  int32_t outLen = 0, minRec = 0;
  auto skip = [&p] {
    while (*p && static_cast<unsigned char>(*p) <= 32) p++;
  };
  for (;;) {
    skip();
    if (items >= kCmdMaxFmtItems) return nullptr;
    if (isdigit(static_cast<unsigned char>(*p))) {
      int32_t n = 0, m;
      while (isdigit(static_cast<unsigned char>(*p))) {
        n = n * 10 + (*p++ - '0');
        if (n > 65535) return nullptr;
      }
      if (*p == '-') {
        p++;
        if (!isdigit(static_cast<unsigned char>(*p))) return nullptr;
        m = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
          m = m * 10 + (*p++ - '0');
          if (m > 65535) return nullptr;
        }
        if (n == 0 || m < n || outLen + (m - n + 1) > 32766) return nullptr;
      } else {
        m = n;
        if (n == 0 || outLen > 32766) return nullptr;
      }
      c->fmtStart[items] = static_cast<uint32_t>(n - 1);
      c->fmtLen[items] = static_cast<uint32_t>(m - n + 1);
      outLen += m - n + 1;
      if (m > minRec) minRec = m;
    } else if (*p == '\'') {
      p++;
      int start = pool, length = 0;
      for (;;) {
        if (*p == 0) return nullptr;
        if (*p == '\'') {
          if (p[1] != '\'') break;
          p++;
        }
        if (pool > 996) return nullptr;
        c->fmtLiterals[pool++] = *p++;
        length++;
      }
      p++;
      if (length == 0 || outLen + length > 32766) return nullptr;
      c->fmtStart[items] = static_cast<uint32_t>(start);
      // Bit 15 marks a literal, whose start is then a pool index and not a column. The 32766 limit
      // on a range keeps that bit clear in column items.
      c->fmtLen[items] = static_cast<uint32_t>(length) | 0x8000u;
      outLen += length;
    } else {
      return nullptr;
    }
    items++;
    skip();
    if (*p == ',') {
      p++;
      continue;
    }
    if (*p == delimiter || *p == 0) break;
    return nullptr;
  }
  // A real start is at most 65534, so 65535 ends the list without ambiguity.
  c->fmtStart[items] = 65535;
  c->fmtLen[items] = 0;
  c->fmtOutLen = outLen;
  c->fmtMinRecLen = minRec;
  return p;
}
