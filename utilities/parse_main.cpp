// parse_main.cpp - the SORT and INDEX command line: configuration, the file
// part, the work files, the options and key specifications, their checks,
// and the hand-over to the file layer.
#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"
#include "utilities/cmd_args.h"
#include "utilities/cmd_data.h"
#include "utilities/messages.h"
#include "utilities/parse.h"

namespace {

bool Config(const char *const *names, char *out, size_t size) {
  return CmdConfig(names, out, size);
}

// Takes the extension separator and the default extensions from the terminal definition: separator
// at byte 512, extension length at 514, text extension from 515. A zero separator byte or a short
// read leaves the defaults as they were.
void TerminalDefaults(CmdData *c) {
  uint8_t b[kCmdTerminalDefSize];
  ssize_t got = CmdReadTerminalDef(true, b);
  // Byte 514 is the highest one read without a further test, so 515 bytes are the least that will
  // do.
  if (got >= 515) {
    if (b[512]) c->extSep = static_cast<char>(b[512]);
    uint8_t n = b[514];
    // Longer extensions than four keep the defaults.
    if (n <= 4) {
      c->extLen = n;
      if (got >= 515 + n) {
        memcpy(c->textExt, b + 515, n);
        c->textExt[n] = 0;
      }
      // The index extension starts at the fixed offset 520 and shares the length n. With n = 3 it
      // fills bytes 520 to 522, so 523 bytes must have been read.
      if (c->isIndex && got >= 520 + n) {
        memcpy(c->indexExt, b + 520, n);
        c->indexExt[n] = 0;
      }
    }
  }
  // Both calls run even when no definition was read. Index 4 is terminated afterwards, which holds
  // each extension to four characters.
  FhChangeDefaultExt(c->textExt, 1);
  c->textExt[4] = 0;
  FhChangeDefaultExt(c->indexExt, 2);
  c->indexExt[4] = 0;
}

int ReadField(char *&p, char *out, int max) { return CmdReadField(p, out, max); }
bool FieldIsEmpty(const char *p) { return CmdFieldIsEmpty(p); }

// Creates one work file in the directory held in tmpPath. On success the caller owns the allocated
// name and the open descriptor; any failure gives -110.
int MakeWorkFile(CmdData *c, char **name, int32_t *fd) {
  size_t base = strlen(c->tmpPath);
  snprintf(c->tmpPath + base, sizeof c->tmpPath - base, "/dsortXXXXXX");
  char path[kCmdNameSize];
  snprintf(path, sizeof path, "%s", c->tmpPath);
  // tmpPath was lengthened just to build the template. Cutting it back lets the second call start
  // from the bare directory.
  c->tmpPath[base] = 0;
  FhInsertPlbCurDir(path, sizeof path);
  // The name buffer holds 270 bytes, so 269 characters and the terminator are the most that fit.
  if (strlen(path) >= 270) return -110;
  *name = static_cast<char *>(CmdMalloc(270));
  if (*name == nullptr) return -110;
  memcpy(*name, path, strlen(path) + 1);
  *fd = mkstemp(*name);
  // mkstemp has written the final name into the buffer in place of the X's. After a failure the
  // name is freed and nulled, so nothing later takes it for a file to remove.
  if (*fd < 0) {
    CmdFree(*name);
    *name = nullptr;
    return -110;
  }
  return 0;
}

// Turns the digits gathered by ScanOptions into a key range and resets the collecting variables.
// Without pending digits it does nothing and returns 0.
int CloseRange(CmdData *c, int &first, int &last, bool &pending) {
  if (!pending) return 0;
  pending = false;
  // A single column is a range of one: "7" becomes 7-7, and so does "7-".
  if (last == 0) last = first;
  int f = first, l = last;
  first = last = 0;
  // Columns count from 1, so a zero at either end is an error.
  if (f == 0 || l == 0) return -112;
  // The header's key table holds a range as a start and a length.
  if (c->isIndex && f > l) return -112;
  // A sort may pass a range whose start lies after its end; an index was turned back just above.
  int rc = AddKeyRange(f, l);
  if (rc == 1) return -113;
  if (rc == 2) return -114;
  // An index also records the range for its header, in the first slot with length 0. Columns 5-10
  // are stored as start 4, length 6.
  if (c->isIndex) {
    int n = 0;
    while (n < kCmdMaxRanges && c->keyRanges[n].length) n++;
    if (n >= kCmdMaxRanges) return -115;
    c->keyRanges[n].start = static_cast<uint16_t>(f - 1);
    c->keyRanges[n].length = static_cast<uint16_t>(l - f + 1);
  }
  return 0;
}

// Parses one p or s condition with p on its letter and leaves p behind the condition. A lower-case
// psMode stands for plain conditions, which may follow one another; a capital marks an extended
// one, which must stand alone.
int Condition(CmdData *c, char *&p, char letter) {
  // A sort cannot mix the two letters: after an s condition, a p condition is refused.
  if (c->isSort && c->psMode && tolower(static_cast<unsigned char>(c->psMode)) != letter)
    return -118;
  // An extended condition is the whole condition.
  if (c->psMode == 'P' || c->psMode == 'S') return -118;
  // With the condition table full, just the extended forms get past this test, and they still have
  // to be the first condition.
  if (c->isIndex && c->pCount >= kCmdMaxPConds && p[1] != '=' && p[1] != '#') return -135;
  p++;
  if (*p == '=' || *p == '#') {
    // psCount holds the conditions accepted so far, so an extended one is refused after a plain
    // one.
    if (c->psCount) return -118;
    uint16_t test = *p == '=' ? kMapEqual : kMapNotEqual;
    p++;
    c->psMode = static_cast<char>(toupper(letter));
    KeyMapEntry *e = GetPopt(&p);
    if (e == nullptr) return -118;
    e->flags |= test;
    if (c->isIndex) c->pConds[kCmdMaxPConds - 1].character = 255;
  } else {
    c->psMode = letter;
    if (!ParsePsCondition(&p)) return -118;
  }
  c->psCount++;
  return 0;
}

// Reads decimal digits for f= and g=; the character ending them is used up.
int RecordLengthOption(CmdData *c, char *&p) {
  char kind = static_cast<char>(*p | 0x20);
  c->binary = 1;
  // With f the end of record counts as no bytes at all. With g eorLen is kept, and parseMain adds
  // it to the record length once the file is open.
  if (kind == 'f') c->eorLen = 0;
  else c->binEor = 1;
  p++;
  // A bare f or g relies on a length given earlier, such as the L field of an index command.
  if (*p != '=') {
    if (c->recLen == 0) return -133;
    return 0;
  }
  p++;
  uint32_t v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    // Holding v at 65536 keeps a long digit string from overflowing, and the value still fails the
    // range check below.
    if (v > 65535) v = 65536;
  }
  // The end of the text is not stepped over, so the caller's step back and the loop's step forward
  // land on it again.
  if (*p) p++;
  // The end-of-record bytes must still fit below 65536. With eorLen 1, g takes at most 65534,
  // while f may go to 65535.
  if (v < 1 || v > 65535u - c->eorLen) return -108;
  // An index command can give the length twice, in the file part and here; the two must agree.
  if (c->isIndex && c->recLen && static_cast<uint32_t>(c->recLen) != v) return -137;
  c->recLen = static_cast<int32_t>(v);
  return 0;
}

// Walks the options one character at a time. Digits and a dash build up a range, which the next
// other character closes; each option leaves p on its last character, because the end of the loop
// advances it. Returns 0 at the end of the options, otherwise a negative code.
int ScanOptions(CmdData *c, char *p, const char *text) {
  if (c->isSort) {
    c->upperCase = c->offsetPending = c->numeric = c->descending = 0;
  } else {
    c->upperCase = c->descending = 0;
    memset(c->keyRanges, 0, sizeof c->keyRanges);
    memset(c->pConds, 0, sizeof c->pConds);
    c->pCount = 0;
  }
  int first = 0, last = 0;
  bool pending = false, inLast = false, otherOption = false, compact = false;
  for (;;) {
    unsigned char raw = static_cast<unsigned char>(*p);
    // Only letters are folded. Setting the bit on other characters would change them: a carriage
    // return (0x0D) would turn into a dash (0x2D).
    char ch = isalpha(raw) ? static_cast<char>(raw | 0x20) : static_cast<char>(raw);
    // The end of the text is treated as a blank, so a range still open there is closed before the
    // return.
    if (raw == 0) ch = ' ';
    // Compaction stands alone in an index command. An option after c is caught here, one before it
    // in the c case, so "c,5-9" and "5-9,c" both give -128.
    if (c->isIndex && ch != ' ' && ch != ',' && ch != 'c') {
      otherOption = true;
      if (compact) return -128;
    }
    if (ch == '?') {
      CmdHelp();
      return -12;
    }
    if (isdigit(raw) || ch == '-') {
      if (ch == '-') {
        // A dash needs digits before it and may occur once in a range: "-5" and "1-2-3" are
        // errors.
        if (inLast || !pending) return -112;
        inLast = true;
      } else {
        int &v = inLast ? last : first;
        v = v * 10 + (raw - '0');
        // Testing after each digit also keeps the int from overflowing, since v is at most 65535
        // before it is multiplied.
        if (v > 65535 - c->eorLen) return -111;
        pending = true;
      }
      p++;
      continue;
    }
    // The range is closed before the character behind it is handled. In "5-9d" AddKeyRange has run
    // for 5-9 by the time d sets its flag.
    if (pending || inLast) {
      int rc = CloseRange(c, first, last, pending);
      inLast = false;
      if (rc) return rc;
    }
    if (raw == 0) return 0;
    int rc = 0;
    bool handled = true;
    if (c->isIndex) {
      switch (ch) {
      case 'c':
        if (otherOption) return -128;
        compact = true;
        c->compactShared = 1;
        c->compactFlags = kCompact;
        // Without a value, c compacts with plain kCompact and compactShared set. "=0" works in
        // place, "=1" clears compactShared, and "=3" works in place with the backup and no-lock
        // flags as well.
        if (p[1] == '=') {
          if (p[2] == '0') c->compactFlags = kCompact | kCompactInPlace;
          else if (p[2] == '1') c->compactFlags = kCompact, c->compactShared = 0;
          else if (p[2] == '3')
            c->compactFlags = kCompact | kCompactInPlace | kCompactBackup | kCompactNoLock;
          else return -171;
          p += 2;
        }
        break;
      case 'i': c->showHeader = 1; break;
      case 'r': c->rerun = 1; break;
      case 'z': c->noPath = 1; break;
      case 'b': c->tabExpand = 0; break;
      case 'n':
        // A 0 directly after n belongs to n and not to a column: "n05-9" is n0 followed by the
        // range 5-9.
        if (p[1] == '0') {
          c->errFile = c->noDup = c->dupIgnore = 1;
          p++;
        } else if (p[1] == '$') {
          c->noDup = c->dupIgnore = c->dupQuiet = 1;
          c->errFile = 0;
          p++;
        } else {
          c->errFile = c->noDup = 1;
        }
        break;
      case 'm':
        // Exactly two digits are needed, so five percent is written m05. When p[1] ends the text,
        // p[2] is not read.
        if (!isdigit(static_cast<unsigned char>(p[1])) || !isdigit(static_cast<unsigned char>(p[2])))
          return -129;
        c->fillPercent = (p[1] - '0') * 10 + (p[2] - '0');
        p += 2;
        break;
      case 'o':
        c->osType = 16;
        if (p[1] == '=') {
          if (p[2] == '1') c->osType = 8;
          else if (p[2] != '2') return -159;
          p += 2;
        }
        break;
      // In an index d allows duplicate keys again; in a sort the same letter means descending.
      case 'd': c->noDup = 0; break;
      case 'e': c->errFile = 1; break;
      case 'q': c->quitIfMissing = 1; break;
      case 'v': c->variable = c->writeAtEof = 1, c->fixedRecords = 0; break;
      case 's': c->variable = c->writeAtEof = c->spaceComp = 1, c->fixedRecords = 0; break;
      case 'w': c->writeAtEof = 1; break;
      case 'y': c->noDrive = 1; break;
      // Condition leaves p behind the condition, so one step back makes up for the p++ that ends
      // the loop. The f and g cases do the same.
      case 'p': rc = Condition(c, p, 'p'); p--; break;
      case 'u':
        // Once the key map has an entry, an index no longer accepts u. A sort has no such limit.
        if (c->mapCount) return -136;
        c->upperCase = 1;
        break;
      case 'f':
      case 'g': rc = RecordLengthOption(c, p); p--; break;
      case 'x': c->showCount = 0; break;
      default: handled = false; break;
      }
    } else {
      switch (ch) {
      case 'b': c->tabExpand = 0; break;
      case 'a': c->descending = 0; break;
      case 'd': c->descending = 1; break;
      case 'l': c->upperCase = 0; break;
      case 'n':
        if (c->offsetPending) return -128;
        c->numeric = 1;
        break;
      case 'o':
        // The offset and numeric options exclude each other, whichever comes first.
        if (c->offsetPending || c->numeric) return -128;
        if (p[1] == 0) return -112;
        c->offsetPending = 1;
        // The next character is taken as it stands, even a digit or comma, and stored one higher:
        // "oA" stores 66, the code of B.
        c->offsetChar = static_cast<uint8_t>(p[1] + 1);
        p++;
        break;
      case 'r': {
        if (c->outputHook) return -128;
        // Without an output name the sorted file replaces the input, so reformatted records are
        // refused there. The tag options are refused for the same reason.
        if (c->outIsIn) return -134;
        char delimiter = p[1];
        if (delimiter != '"' && delimiter != '#') return -130;
        char *end = ParseReformatSpec(p + 2, delimiter);
        if (end == nullptr) return -130;
        c->reformatBuf1 = static_cast<uint8_t *>(CmdMalloc(kCmdReformatBufSize));
        c->reformatBuf2 = static_cast<uint8_t *>(CmdMalloc(kCmdReformatBufSize));
        if (!c->reformatBuf1 || !c->reformatBuf2) return -131;
        c->outputHook = ReformatRecord;
        // The loop's p++ skips the character at end. When end is already the end of the text, p is
        // set one back so that the terminator is not jumped over.
        p = *end ? end : end - 1;
        break;
      }
      case 't':
      case 'k':
        // There is one output hook per run, so t, k and r exclude one another.
        if (c->outputHook) return -112;
        if (c->outIsIn) return -132;
        c->tagKind = ch == 't' ? 1 : 4;
        c->outputHook = WriteTagRecord;
        break;
      case 's':
      case 'p': rc = Condition(c, p, ch); p--; break;
      case 'u': c->upperCase = 1; break;
      case 'f':
      case 'g': rc = RecordLengthOption(c, p); p--; break;
      case 'm':
        if (c->searchPath) CmdFree(c->searchPath);
        c->searchPath = nullptr;
        break;
      case 'x': c->showCount = 0; break;
      default: handled = false; break;
      }
    }
    if (rc) return rc;
    if (!handled) {
      if (ch == '>') return 0;
      if (ch != ',' && ch != ' ') {
        // An index command with i or r skips characters it does not know.
        if (c->isIndex && (c->showHeader || c->rerun)) {
          // ignored
        } else if (p > text && p[-1] == ' ') {
          return 0;
        } else {
          return -112;
        }
      }
    }
    p++;
  }
}

const char *FlagWord(uint16_t flags, uint16_t bit, const char *word) {
  return (flags & bit) ? word : "";
}

// A selection sort of the key map by column that stops as soon as the rest is in order. Columns 3,
// 1, 2 become 1, 3, 2, then 1, 2, 3, and the third pass finds nothing to do.
void OrderMap(CmdData *c) {
  int n = c->mapCount;
  for (int s = 0; s < n; s++) {
    bool ascending = true;
    int min = n - 1;
    for (int i = n - 1; i >= s; i--) {
      if (c->keyMap[i].column < c->keyMap[min].column) min = i;
      if (i > s && c->keyMap[i - 1].column > c->keyMap[i].column) ascending = false;
    }
    if (ascending) break;
    KeyMapEntry t = c->keyMap[s];
    c->keyMap[s] = c->keyMap[min];
    c->keyMap[min] = t;
  }
  // The slot behind the last entry is closed as an end mark, so keyMap needs room for one more
  // than mapCount. An empty map gets its mark in slot 0.
  memset(&c->keyMap[n], 0, sizeof(KeyMapEntry));
  c->keyMap[n].keyPos = kMapClosed;
}

int InputSize(CmdData *c, int64_t *size) {
  struct stat st;
  if (c->inFd < 0 || SysFstat(c->inFd, &st) != 0) return -1;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

} // namespace

// Reads input name, output name, an index's record length, the work directory and a sort's
// sequence name, then the options behind a '-' or ';'. Text that ends before the options gives
// -104. Returns 0 when the run may go on; -12 and -20 also end it, after the help and after a
// header display.
extern "C" int parseMain(char *text) {
  CmdData *c = Cmd();
  if (c == nullptr || text == nullptr) return -104;
  if (c->diagnostics) CmdOut("Command line is:%s\n", text);
  static const char *const kPath[] = {"PLB_PATH", "ZORDB_DBPATH", "DBPATH", nullptr};
  static const char *const kFnc[] = {"PLB_FNC", "ZORDB_FNC", nullptr};
  char value[kCmdIniValueSize];
  if (Config(kPath, value, sizeof value)) {
    if (c->searchPath) CmdFree(c->searchPath);
    size_t n = strlen(value);
    c->searchPath = static_cast<char *>(CmdMalloc(static_cast<uint32_t>(n + 1)));
    if (c->searchPath) memcpy(c->searchPath, value, n + 1);
  }
  // Any value but "Mixed" sets nameCase, which makes _makepath lower-case the names it builds.
  if (Config(kFnc, value, sizeof value)) c->nameCase = strcasecmp(value, "Mixed") ? 1 : 0;
  TerminalDefaults(c);

  char *p = text;
  while (*p == ' ') p++;
  int rc = ReadField(p, c->inName, kCmdFieldMax);
  if (rc) return rc;
  if (*p == 0) return -104;
  size_t hat = 0;
  if (c->isIndex) hat = static_cast<size_t>(snprintf(c->headerCmd, sizeof c->headerCmd, "%s,", c->inName));
  c->outName[0] = 0;
  if (!FieldIsEmpty(p)) {
    rc = ReadField(p, c->outName, kCmdFieldMax);
    if (rc) return rc;
  }
  if (*p == 0) return -104;
  // A sort without an output name is to replace its input. The name set here is provisional:
  // CmdCreateDsort puts the number it finds free into outName.
  if (c->isSort && c->outName[0] == 0) {
    c->outIsIn = 1;
    snprintf(c->outName, sizeof c->outName, "dsort.000");
  }
  if (c->isIndex) {
    // The length is tested before anything is appended. The terminator is not counted in need, so
    // a need equal to the buffer size is already too much.
    size_t need = hat + strlen(c->outName) + 1 + strlen(p);
    if (need >= static_cast<size_t>(kCmdHeaderCmdSize)) return -144;
    // The rest of the command is copied unparsed, so this must come before p moves on.
    snprintf(c->headerCmd + hat, sizeof c->headerCmd - hat, "%s,%s", c->outName, p);
    if (!FieldIsEmpty(p) && *p != ';') {
      // tmpPath serves as scratch space for the length field here and is emptied again before the
      // real directory is read.
      char *field = c->tmpPath;
      rc = ReadField(p, field, 255 < kCmdTmpPathSize - 1 ? 255 : kCmdTmpPathSize - 1);
      if (rc) return rc;
      for (char *q = field; *q; q++) *q = static_cast<char>(tolower(static_cast<unsigned char>(*q)));
      if (field[0]) {
        // The field is an L and a number: "L80" sets a record length of 80.
        if (field[0] != 'l' || field[1] == 0) return -108;
        uint32_t v = 0;
        for (char *q = field + 1; *q; q++) {
          if (!isdigit(static_cast<unsigned char>(*q))) return -108;
          v = v * 10 + static_cast<uint32_t>(*q - '0');
          if (v > 65535) return -108;
        }
        if (v < 1 || v > 65535u - c->eorLen) return -108;
        c->recLen = static_cast<int32_t>(v);
      }
      c->tmpPath[0] = 0;
    }
    if (*p == 0) return -104;
  }
  c->tmpPath[0] = 0;
  if (!FieldIsEmpty(p)) {
    char field[kCmdFieldMax + 1];
    rc = ReadField(p, field, kCmdFieldMax);
    if (rc) return rc;
    if (strlen(field) > static_cast<size_t>(kCmdMaxTmpPath)) return -107;
    memcpy(c->tmpPath, field, strlen(field) + 1);
  }
  if (*p == 0) return -104;
  // A bare drive such as "C:" becomes "C:/".
  if (strlen(c->tmpPath) == 2 && c->tmpPath[1] == ':') strcat(c->tmpPath, "/");
  if (c->diagnostics) CmdOut("Temporary file path is:%s\n", c->tmpPath);
  // Without a directory in the command, TMPDIR is used, then /tmp. A TMPDIR that is too long gives
  // -110, a typed directory -107.
  if (c->tmpPath[0] == 0) {
    const char *t = getenv("TMPDIR");
    if (t == nullptr || t[0] == 0) t = "/tmp";
    if (strlen(t) > static_cast<size_t>(kCmdMaxTmpPath)) return -110;
    snprintf(c->tmpPath, sizeof c->tmpPath, "%s", t);
  }
  // Both work files exist before the options are checked. This function does not remove them when
  // a later check fails; their names and descriptors stay in c.
  if (MakeWorkFile(c, &c->workName1, &c->workFd1) != 0) return -110;
  if (MakeWorkFile(c, &c->workName2, &c->workFd2) != 0) return -110;
  c->writeFd = c->workFd1;
  c->readFd = c->workFd2;
  if (c->diagnostics) {
    CmdOut("Created %s as temp file 1\n", c->workName1);
    CmdOut("Created %s as temp file 2\n", c->workName2);
  }
  if (c->isSort) {
    c->seqName[0] = 0;
    if (!FieldIsEmpty(p)) {
      char field[kCmdFieldMax + 1];
      rc = ReadField(p, field, kCmdFieldMax);
      if (rc) return rc;
      memcpy(c->seqName, field, strlen(field) + 1);
    }
    if (*p == 0) return -104;
  }
  while (*p && *p != '-' && *p != ';') p++;
  if (*p == 0) return -104;
  // Whatever stood between the last field and the marker has been skipped without an error.
  p++;
  rc = ScanOptions(c, p, text);
  if (rc) return rc;
  // A command kept in an index asks for nothing but its own rebuild.
  if (c->reparsing && (c->showHeader || c->rerun)) {
    CmdPrepareName(-102, c->outName);
    return -102;
  }
  if (c->isIndex) {
    const char *v = CmdGetEnv("PLB_NOPATH");
    if (v) {
      if (c->diagnostics) CmdOut("'PLB_NOPATH=%s'\n", v);
      if (strcasecmp(v, "ON") == 0) c->noPath = 1;
    }
  }
  // The default hook is set after the scan because r, t and k take a set hook as a sign of
  // conflict.
  if (c->isSort && c->outputHook == nullptr) c->outputHook = CopyRecord;
  if (c->binary) {
    if (c->variable) return -124;
    if (c->recLen == 0) return -133;
    c->maxRecLen = c->recLen;
  }
  // Showing, rerunning or compacting an existing index needs no key in the command.
  bool headerOnly = c->isIndex && (c->showHeader || c->rerun || c->compactFlags);
  if (c->mapCount == 0 && !headerOnly) return -104;
  if (c->isIndex && !headerOnly) {
    // An entry is the key plus 12 bytes, rounded up to a multiple of 4, and at least one must fit
    // the filled part of 500 bytes. A 40-byte key makes 52, so 9 fit; at 5 percent that leaves 0
    // and gives -129.
    uint32_t entry = (static_cast<uint32_t>(c->keyLen) + 15) & ~3u;
    uint32_t perSector = 500 / entry;
    if (perSector * static_cast<uint32_t>(c->fillPercent) / 100 < 1) return -129;
  }
  OrderMap(c);
  if (c->diagnostics) {
    CmdOutInfoString("  Col   Pos Char  Other\n");
    for (int i = 0; i < c->mapCount; i++) {
      const KeyMapEntry &e = c->keyMap[i];
      char ch[8];
      if (e.flags & (kMapEqual | kMapNotEqual)) snprintf(ch, sizeof ch, "  '%c'", e.testChar);
      else snprintf(ch, sizeof ch, "     ");
      CmdOut("%5d %5d%s%s%s%s%s%s%s\n", e.column + 1, (e.flags & kMapKey) ? e.keyPos + 1 : 0, ch,
             FlagWord(e.flags, kMapKey, "  Key;"), FlagWord(e.flags, kMapNotEqual, "  != match;"),
             FlagWord(e.flags, kMapEqual, "  = match;"), FlagWord(e.flags, kMapExtended, "  extended;"),
             FlagWord(e.flags, kMapUpper, "  Upper Case;"),
             FlagWord(e.flags, kMapDescending, "  Descending;"));
    }
  }
  int64_t size = 0;
  if (c->isSort) {
    rc = sortOpen();
    if (rc) return rc;
    // For g the record on file includes its end: length 80 with a one-byte end becomes 81, and
    // eorLen drops to 0 so that it is not counted twice.
    if (c->binEor) {
      c->recLen += c->eorLen;
      c->maxRecLen = c->recLen;
      c->eorLen = 0;
    }
    // The file must hold whole records: with length 81, 810 bytes pass and 815 give -127. This has
    // to follow sortOpen, since InputSize fails without an open input.
    if (c->binary && (InputSize(c, &size) != 0 || size % c->recLen != 0)) return -127;
    CmdOut(c->outputHook == ReformatRecord ? "Reformating %s into %s\n" : "Sorting %s into %s\n",
           c->inName, c->outIsIn ? c->inName : c->outName);
    if (c->infoStream) fflush(c->infoStream);
    return 0;
  }
  if (c->compactFlags) {
    rc = sortOpen();
    if (rc) return rc;
    CmdOut("Compacting %s into %s\n", c->inName, c->outName);
    return 0;
  }
  if (c->showHeader || c->rerun) {
    // i alone stops the run with -20 once the header has been dealt with; with r the run goes on.
    bool show = c->showHeader && !c->rerun;
    rc = WriteCmdLine();
    if (rc) return rc;
    return show ? -20 : 0;
  }
  rc = sortOpen();
  if (rc) return rc;
  if (c->recLen) {
    // The length was checked against LF; the data's own end of record counts.
    if (c->recLen > 65535 - c->eorLen) return -108;
    // Unlike a sort, an index adds the end of record to any fixed length, not just for g.
    c->recLen += c->eorLen;
  }
  if (c->binEor) {
    c->maxRecLen = c->recLen;
    c->eorLen = 0;
  }
  if (c->maxRecLen == 0) c->maxRecLen = c->recLen;
  // The zero test stands before the remainder, which would otherwise divide by zero.
  if (c->binary && (InputSize(c, &size) != 0 || c->recLen == 0 || size % c->recLen != 0))
    return -127;
  CmdOut("Indexing %s into %s\n", c->inName, c->outName);
  return 0;
}
