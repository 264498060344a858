// aam_parse.cpp - the AAMDEX command line: configuration, the names and
// the record length, the options and key specifications, and the command
// kept in an index header (shown by -i, parsed again by -r, handed to the
// file-information verb).
#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/sys.h"
#include "core/upper.h"
#include "indexed/aam_hash.h"
#include "utilities/cmd_args.h"
#include "utilities/aam_cmd.h"
#include "utilities/path_parts.h"

// Turns an AAMDEX command line into settings of the command block, and a stored index header back
// into a command line. AamParseCommand reads the names, the record length and, behind "-", options
// and keys; keys and lasting options go to aamHeader, the rest to the block. For -i and -r,
// AamReadExistingHeader has AamDecodeStoredHeader check and convert the stored header and
// AamBuildCommandText write it into cmdBuf, in a form the parser reads again. An option letter
// changed in one of the two therefore has to change in the other. Failing steps leave their text
// through CmdPrepare and return a negative code.
volatile sig_atomic_t gAamInterrupted;
// Constant initialisation puts these values there before any dynamic initialiser runs, so glue
// that a program assigns at start-up is not overwritten.
constinit AamProgramGlue gAamGlue = {nullptr, nullptr, 0};


// Sets pointers without freeing them, so it belongs before the run's allocations. Fields it leaves
// out, such as upperCase and rerun, count on the block having been zeroed when it was allocated.
void AamCmdDefaults(void) {
  AamCmdData *c = AamCmd();
  c->bucketRows = nullptr;
  c->cmdBuf = nullptr;
  c->inBuf = nullptr;
  c->recBuf = nullptr;
  c->searchPath = nullptr;
  c->inFd = c->outFd = -1;
  c->recordCount = c->recordOffset = c->inOffset = 0;
  c->countDown = 1000;
  c->eorBits = 128;
  c->eorLen = 1;
  c->eorBytes[0] = '\n';
  c->eorBytes[1] = 0;
  c->showCount = 1;
  c->matchChar = kAamDefaultMatch;
  c->tabExpand = 1;
  c->extSep = '.';
  c->interactive = 1;
  c->hashTable = HashLower.data();
  memcpy(c->textExt, "TXT", 4);
  memcpy(c->indexExt, "AAM", 4);
}

namespace {

bool Config(const char *const *names, char *out, size_t size) {
  return CmdConfig(names, out, size);
}

// The default extensions of the terminal definition file: at most three
// characters each, longer ones keep the defaults.
void TerminalDefaults(AamCmdData *c) {
  uint8_t b[kCmdTerminalDefSize];
  ssize_t got = CmdReadTerminalDef(!gAamGlue.program, b);
  // Byte 512 is the separator, 0 keeping "."; byte 514 is the extension length n, with the data
  // extension from 515 and the index extension from 525. Each is taken only if the read reached
  // its end: with n = 3 that is 518 and 528 bytes. A length of 0 empties both.
  if (got >= 515) {
    if (b[512]) c->extSep = static_cast<char>(b[512]);
    uint8_t n = b[514];
    if (n <= 3) {
      c->extLen = n;
      if (got >= 515 + n) {
        memcpy(c->textExt, b + 515, n);
        c->textExt[n] = 0;
      }
      if (got >= 525 + n) {
        memcpy(c->indexExt, b + 525, n);
        c->indexExt[n] = 0;
      }
    }
  }
  if (!gAamGlue.program) {
    FhChangeDefaultExt(c->textExt, 1);
    // The field has five bytes; a NUL in the last one ends the text whatever the call left there.
    c->textExt[4] = 0;
    FhChangeDefaultExt(c->indexExt, 3);
    c->indexExt[4] = 0;
  }
}

// No PLB_AAMUPPER is no error and leaves upperTable null. The table is loaded before the options
// are read, so a bad file ends the command even when u is not given.
int LoadUpperTable(AamCmdData *c) {
  const char *v = CmdGetEnv("PLB_AAMUPPER");
  if (v == nullptr) return 0;
  snprintf(c->upperName, sizeof c->upperName, "%s", v);
  // The directory is inserted in a copy, so upperName keeps the name as configured for the
  // messages.
  char path[kCmdNameSize];
  snprintf(path, sizeof path, "%s", c->upperName);
  if (!gAamGlue.program) FhInsertPlbCurDir(path, sizeof path);
  int32_t fd = SysOpen(path, O_RDONLY, 0);
  if (fd < 0) {
    CmdPrepare("Unable to open AAM Uppercase Translation File!");
    return -145;
  }
  uint8_t table[257];
  int64_t size = SysLseek(fd, 0, SEEK_END);
  // The buffer is one byte longer than a valid table, so a file that grew after its size was taken
  // reads as 257 bytes and is refused.
  ssize_t got = size == 256 ? SysPread(fd, table, sizeof table, 0) : -1;
  SysClose(fd);
  if (got != 256) {
    CmdPrepare("AAM Uppercase Translation File error!");
    return -146;
  }
  memcpy(c->upperData, table, 256);
  c->upperTable = c->upperData;
  return 0;
}

int ReadField(char *&p, char *out, int max) { return CmdReadField(p, out, max); }
bool FieldIsEmpty(const char *p) { return CmdFieldIsEmpty(p); }

int Fail(int code, const char *text) {
  CmdPrepare("%s", text);
  return code;
}

const char kIncomplete[] = "The command line is incomplete.  Use -? option.";
const char kTooLong[] = "One of the filenames is too long.";
const char kBadLength[] = "Invalid record length specification.";
const char kTooLarge[] = "A key specification is too large.";
const char kSyntax[] = "Invalid key specification syntax.";

// Writes a continuation line's echo in pieces that fit the message field.
void EchoLine(const char *line) {
  // The message field has 300 bytes: a full line of 2047 characters goes out as six pieces of 299
  // and one of 253. An empty line gives just the newline.
  size_t n = strlen(line);
  char piece[kCmdMessageSize];
  for (size_t at = 0; at < n; at += sizeof piece - 1) {
    size_t k = n - at < sizeof piece - 1 ? n - at : sizeof piece - 1;
    memcpy(piece, line + at, k);
    piece[k] = 0;
    CmdOutInfoString(piece);
  }
  CmdOutInfoString("\n");
}

} // namespace

// Returns 0, kAamUsage once the help was shown, or a failure code with its message prepared.
// aamHeader must be zeroed before the call, because the key list has no count and ends at the
// first length of 0. When -i or -r is found, inName holds the name of the index, not of the data
// file.
int AamParseCommand(char *line) {
  AamCmdData *c = AamCmd();
  if (c == nullptr || line == nullptr) return -104;
  static const char *const kFnc[] = {"PLB_FNC", "ZORDB_FNC", nullptr};
  char value[kCmdIniValueSize];
  c->nameCase = 0;
  // With nothing configured, or "Mixed" in any letter case, nameCase is 0; another value makes it
  // 1.
  if (Config(kFnc, value, sizeof value)) c->nameCase = strcasecmp(value, "Mixed") ? 1 : 0;
  TerminalDefaults(c);
  int rc = LoadUpperTable(c);
  if (rc) return rc;

  char *p = line;
  while (*p == ' ') p++;
  if (*p == 0) return Fail(-104, kIncomplete);
  rc = ReadField(p, c->inName, 249);
  if (rc) return Fail(rc, rc == -104 ? kIncomplete : kTooLong);
  c->outName[0] = 0;
  if (*p && !FieldIsEmpty(p)) {
    rc = ReadField(p, c->outName, 249);
    if (rc) {
      c->outName[0] = 0;
      return Fail(rc, rc == -104 ? kIncomplete : kTooLong);
    }
  }
  c->lValue = 0;
  // The highest record length and column: 32766 with a record end of one byte, so a record and its
  // end fit in 32767.
  const uint32_t limit = kAamRecMax - c->eorLen;
  if (*p && *p != '-') {
    char field[256];
    rc = ReadField(p, field, 254);
    if (rc) return Fail(rc, rc == -104 ? kIncomplete : kTooLong);
    ToLower(field);
    if (field[0]) {
      // "L80" gives lValue 80. A bare L, another letter, a non-digit or L0 fails with -108; an
      // lValue of 0 stays reserved for no length given.
      if (field[0] != 'l' || field[1] == 0) return Fail(-108, kBadLength);
      uint64_t v = 0;
      for (const char *q = field + 1; *q; q++) {
        if (!isdigit(static_cast<unsigned char>(*q))) return Fail(-108, kBadLength);
        v = v * 10 + static_cast<uint64_t>(*q - '0');
        // Tested after each digit, so v never gets past 327669 and cannot overflow however long
        // the number is.
        if (v > limit) return Fail(-108, kBadLength);
      }
      if (v < 1) return Fail(-108, kBadLength);
      c->lValue = static_cast<uint32_t>(v);
    }
  }
  while (*p && *p != '-') p++;
  if (*p == 0) return Fail(-104, kIncomplete);
  p++;
  if (!c->upperCase) c->hashTable = HashLower.data();

  AamHeader &h = c->aamHeader;
  int keys = 0;
  // The flags tell how far a key has come: "5" sets digits, "5-" range, "5-9" endDigits, and a
  // leading x sets excluded. blankBefore decides whether an unknown character starts trailing text
  // or is an error.
  bool digits = false, range = false, endDigits = false, excluded = false, blankBefore = false;
  uint32_t start = 0, end = 0;
  bool finished = false;
  while (!finished) {
    unsigned char raw = static_cast<unsigned char>(*p);
    int ch = tolower(raw);
    if (raw == 0) break;
    // Stands before the digit, "-" and x branches, which would otherwise accept a key behind -i or
    // -r.
    if ((c->showHeader || c->rerun) && ch != ' ') return Fail(-147, "The input line is too long.");
    if (isdigit(ch)) {
      uint32_t &v = range ? end : start;
      v = v * 10 + static_cast<uint32_t>(ch - '0');
      if (v > limit) return Fail(-111, kTooLarge);
      (range ? endDigits : digits) = true;
      blankBefore = false;
      p++;
      continue;
    }
    if (ch == '-') {
      // Refuses a range without a first column, as in ",-5", and a second "-", as in "5-9-".
      if (!digits || range) return Fail(-112, kSyntax);
      range = true;
      p++;
      continue;
    }
    if (ch == 'x') {
      if (digits || excluded) return Fail(-112, kSyntax);
      excluded = true;
      blankBefore = false;
      p++;
      continue;
    }
    // Any other character first ends a pending key.
    if (digits) {
      // A comma, a blank or the next option letter completes the key. "5-" without an end, "9-5"
      // and column 0 fail here.
      if (start < 1 || (range && (!endDigits || end < start))) return Fail(-112, kSyntax);
      if (keys >= kAamMaxKeys) return Fail(-148, "Too many keys have been selected.");
      uint32_t len = range ? end - start + 1 : 1;
      // Columns are stored from 0, with the mark for x in the same word: "x10-14" gives start 9
      // with kAamKeyExcluded and length 5. The limit keeps the start within the 15 bits that
      // AamKeySpecText reads back.
      h.keyStart[keys] = static_cast<int16_t>((start - 1) | (excluded ? kAamKeyExcluded : 0));
      h.keyLength[keys] = static_cast<uint16_t>(len);
      keys++;
      digits = range = endDigits = excluded = false;
      start = end = 0;
    } else if (range || excluded) {
      return Fail(-112, kSyntax);
    }
    if (c->showHeader || c->rerun) {
      // Nothing may follow -i or -r.
      if (ch != ' ') return Fail(-147, "The input line is too long.");
      p++;
      continue;
    }
    p++;
    // p already stands behind the letter, so options with a value find it at p[0].
    switch (ch) {
    case ',':
      blankBefore = false;
      continue;
    case ' ':
      blankBefore = true;
      continue;
    case '>':
      finished = true;
      continue;
    case '?':
      CmdHelp();
      return kAamUsage;
    case 'i':
      c->showHeader = 1;
      break;
    case 'r':
      c->rerun = 1;
      break;
    case 'b':
      c->tabExpand = 0;
      break;
    case 'd': {
      unsigned char m = static_cast<unsigned char>(p[1]);
      if (p[0] != '=' || m < 32 || m > 126) return Fail(-112, kSyntax);
      // The character is taken as it stands, so a comma or a blank can be the match character too.
      c->matchChar = m;
      p += 2;
      break;
    }
    case 'm':
      // Bits in optionBits go into the index header, from which -i shows them and -r applies them
      // again.
      h.optionBits |= kAamOptM;
      if (c->searchPath) {
        CmdFree(c->searchPath);
        c->searchPath = nullptr;
      }
      break;
    case 'n':
      c->showCount = 0;
      h.optionBits |= kAamOptN;
      break;
    case 'o':
      if (*p == '=') {
        if (p[1] != '1' && p[1] != '2') return Fail(-159, "Invalid 'O' option value!");
        c->osType = static_cast<uint8_t>(p[1] - '0');
        p += 2;
      } else {
        // A bare O means the same as O=2.
        c->osType = 2;
      }
      break;
    // p12='AB' gives selectColumn 11, operator "=", length 2 and value AB. Either quote will do if
    // the same one closes the value, and commas or blanks between the quotes belong to it. An
    // empty value is accepted but sets no selection.
    case 'p': {
      uint32_t col = 0;
      bool any = false;
      while (isdigit(static_cast<unsigned char>(*p))) {
        col = col * 10 + static_cast<uint32_t>(*p - '0');
        if (col > limit) return Fail(-111, kTooLarge);
        any = true;
        p++;
      }
      if (!any || col < 1 || (*p != '=' && *p != '#')) return Fail(-112, kSyntax);
      char op = *p++;
      char quote = *p;
      if (quote != '\'' && quote != '"') return Fail(-112, kSyntax);
      p++;
      const char *text = p;
      size_t n = 0;
      while (p[n] && p[n] != quote && n <= kAamSelectValueSize) n++;
      if (p[n] != quote || n > kAamSelectValueSize) return Fail(-112, kSyntax);
      if (n > 0) {
        h.selectColumn = static_cast<uint16_t>(col - 1);
        h.selectLength = static_cast<uint8_t>(n);
        h.selectOperator = static_cast<uint8_t>(op);
        memset(h.selectValue, 0, sizeof h.selectValue);
        memcpy(h.selectValue, text, n);
      }
      p += n + 1;
      break;
    }
    case 'q':
      c->quitIfMissing = 1;
      h.optionBits |= kAamOptQ;
      break;
    case 's':
      // s takes in v and w, and v takes in w. AamBuildCommandText builds on this and writes just
      // the strongest of the three.
      c->spaceComp = c->variable = c->writeAtEof = 1;
      break;
    case 'u':
      c->upperCase = 1;
      c->hashTable = HashUpper.data();
      break;
    case 'v':
      c->variable = c->writeAtEof = 1;
      break;
    case 'w':
      c->writeAtEof = 1;
      break;
    case 'y':
      c->noDrive = 1;
      h.optionBits |= kAamOptY;
      break;
    case 'z':
      c->noPath = 1;
      h.optionBits |= kAamOptZ;
      break;
    case ':':
      // The new line overwrites cmdBuf, which may be the line being parsed. That is possible
      // because a pending key was stored above and nothing behind ":" is read. Without a reader
      // ":" is treated like an unknown character.
      if (gAamGlue.ReadContinuationLine && c->cmdBuf) {
        CmdOutInfoString(":");
        c->cmdBuf[0] = ' ';
        gAamGlue.ReadContinuationLine(c->cmdBuf + 1, static_cast<int>(kAamContinuationMax));
        // A terminal shows what is typed by itself; a line from a pipe or a file would otherwise
        // not appear.
        if (!isatty(0)) EchoLine(c->cmdBuf + 1);
        p = c->cmdBuf + 1;
        blankBefore = false;
        continue;
      }
      [[fallthrough]];
    default:
      // Behind a blank an unknown character begins free text and ends the command: "1-5 first"
      // keeps the key 1-5, while "1-5f" is a syntax error.
      if (blankBefore) {
        finished = true;
        continue;
      }
      return Fail(-112, kSyntax);
    }
    blankBefore = false;
  }
  // A line may end directly behind a key, as "-1-5" does, so the last key is completed here by the
  // rules of the loop.
  if (digits) {
    if (start < 1 || (range && (!endDigits || end < start))) return Fail(-112, kSyntax);
    if (keys >= kAamMaxKeys) return Fail(-148, "Too many keys have been selected.");
    h.keyStart[keys] = static_cast<int16_t>((start - 1) | (excluded ? kAamKeyExcluded : 0));
    h.keyLength[keys] = static_cast<uint16_t>(range ? end - start + 1 : 1);
    keys++;
  } else if (range || excluded) {
    return Fail(-112, kSyntax);
  }
  // PLB_NOPATH=ON, in any letter case, works as option Z does, its header bit included.
  if (const char *v = CmdGetEnv("PLB_NOPATH")) {
    if (c->diagnostics) CmdOut("'PLB_NOPATH=%s'\n", v);
    if (strcasecmp(v, "ON") == 0) {
      c->noPath = 1;
      h.optionBits |= kAamOptZ;
    }
  }
  // With -i or -r the keys come from the stored header instead.
  if (!c->showHeader && !c->rerun && keys == 0) return Fail(-104, kIncomplete);
  return 0;
}

// ---- The command kept in a header -------------------------------------------

void AamSwapHeader(AamHeader *h) {
  // Swaps the 16-bit fields, 0x1234 becoming 0x3412, and undoes itself when called twice.
  // Single-byte fields and the order word are left alone; the caller sets the latter.
  auto swap = [](uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); };
  h->recordLength = swap(h->recordLength);
  h->selectColumn = swap(h->selectColumn);
  for (unsigned i = 0; i < kAamKeys; i++) {
    h->keyStart[i] = static_cast<int16_t>(swap(static_cast<uint16_t>(h->keyStart[i])));
    h->keyLength[i] = swap(h->keyLength[i]);
  }
}

int AamDecodeStoredHeader(const uint8_t *image, AamHeader *h, bool *converted) {
  // Copies a whole header, so the image must have its full size even when the file was shorter.
  memcpy(h, image, sizeof *h);
  *converted = false;
  uint8_t order[2] = {image[4], image[5]};
  // A valid pair is a byte and its complement, such as 04 and FB. If bytes 4 and 5 are no such
  // pair, the '87 position is tried before the image is refused.
  if (order[1] != static_cast<uint8_t>(~order[0])) {
    order[0] = image[kAam87OrderBytes];
    order[1] = image[kAam87OrderBytes + 1];
    if (order[1] != static_cast<uint8_t>(~order[0])) return -141;
    *converted = true;
    memset(reinterpret_cast<uint8_t *>(h) + kAamHdrName, 0, kAamNameSize);
    // The '87 name: 47 bytes from offset 1, ended by a NUL within them.
    if (memchr(image + kAam87Name, 0, kAam87NameArea) == nullptr) return -141;
    memcpy(h->dataName, image + kAam87Name, kAam87NameArea);
    h->matchChar = image[kAam87MatchChar];
    h->flags = image[kAam87Flags];
    // The 14 bytes run past recordLength into the fields behind it, so this copy depends on their
    // order in AamHeader.
    memcpy(&h->recordLength, image + kAam87RecordLength, 14);
    // Cleared first, as the '87 header has kAam87Keys keys and the zero lengths behind them end
    // the list.
    memset(h->keyStart, 0, sizeof h->keyStart);
    memset(h->keyLength, 0, sizeof h->keyLength);
    memcpy(h->keyStart, image + kAam87KeyStarts, kAam87Keys * 2);
    memcpy(h->keyLength, image + kAam87KeyLengths, kAam87Keys * 2);
    // h began as a raw copy of the image, so these two would hold bytes of other '87 fields.
    h->optionBits = 0;
    h->osType = 0;
  }
  // The word is put together low byte first on any machine: bytes FB 04 give 0x04FB and are
  // swapped, bytes 04 FB give 0xFB04 and stay.
  uint16_t word = static_cast<uint16_t>(order[0] | (order[1] << 8));
  if (word == 0x04FB || word == 0x03FC) AamSwapHeader(h);
  else if (word != 0xFB04 && word != 0xFC03) return -142;
  memcpy(h->signature, kAamSignature, 4);
  h->orderWord = kAamOrderWord;
  // What a rebuild and the command text read must stay in bounds.
  if (memchr(h->dataName, 0, kAamNameMaxChars + 1) == nullptr) return -141;
  if (h->selectLength > kAamSelectValueSize) return -141;
  if (h->selectLength &&
      ((h->selectOperator != '=' && h->selectOperator != '#') || h->selectColumn > kAamRecMax - 2))
    return -141;
  if (h->recordLength > kAamRecMax) return -141;
  for (unsigned i = 0; i < kAamKeys && h->keyLength[i]; i++) {
    uint32_t s = static_cast<uint16_t>(h->keyStart[i]) & 0x7FFFu;
    // The last column may be 32766, the parser's own limit with a one-byte record end. A start of
    // 32765 with length 1 passes, with length 2 it fails.
    if (s + h->keyLength[i] > kAamRecMax - 1) return -141;
  }
  return 0;
}

// Start 9 with the excluded bit and length 5 gives "x10-14"; start 0 and length 1 gives "1". The
// longest text, "x32768-98302", takes 13 of the 16 bytes with its NUL.
void AamKeySpecText(int16_t start, uint16_t length, char *out) {
  uint32_t s = (static_cast<uint16_t>(start) & 0x7FFFu) + 1;
  const char *x = (static_cast<uint16_t>(start) & kAamKeyExcluded) ? "x" : "";
  if (length <= 1) snprintf(out, 16, "%s%u", x, static_cast<unsigned>(s));
  else snprintf(out, 16, "%s%u-%u", x, static_cast<unsigned>(s), static_cast<unsigned>(s + length - 1));
}

int AamBuildCommandText(const AamHeader *h, char *out, size_t cap, bool oneLine) {
  size_t at = strnlen(out, cap);
  auto add = [&](const char *text) {
    size_t n = strlen(text);
    // Text that does not fit with its NUL is left out whole, and the chain of ok then keeps later
    // parts from being added behind the gap.
    if (at + n >= cap) return false;
    memcpy(out + at, text, n + 1);
    at += n;
    return true;
  };
  char piece[64];
  snprintf(piece, sizeof piece, "L%u -", static_cast<unsigned>(h->recordLength));
  bool ok = add(piece);
  if (h->matchChar != kAamDefaultMatch) {
    snprintf(piece, sizeof piece, "D=%c,", h->matchChar);
    ok = ok && add(piece);
  }
  // The position of a letter is its bit number in optionBits, so the order here is fixed by the
  // kAamOpt bits.
  static const char *const kBits[] = {"n,", "m,", "q,", "y,", "z,"};
  for (int i = 0; i < 5; i++)
    if (h->optionBits & (1u << i)) ok = ok && add(kBits[i]);
  if (h->flags & kAamHUpperKeys) ok = ok && add("u,");
  if (h->flags & kAamHCompressed) ok = ok && add("s,");
  else if (h->flags & kAamHVariable) ok = ok && add("v,");
  else if (h->flags & kAamHAppend) ok = ok && add("w,");
  uint8_t os = h->osType & kAamOsTypeMask;
  if (os == 1) ok = ok && add("o=1,");
  else if (os == 2) ok = ok && add("o=2,");
  if (h->selectLength) {
    snprintf(piece, sizeof piece, "p%u%c'%.*s',", static_cast<unsigned>(h->selectColumn) + 1,
             h->selectOperator, static_cast<int>(h->selectLength),
             reinterpret_cast<const char *>(h->selectValue));
    ok = ok && add(piece);
  }
  unsigned count = 0;
  while (count < kAamKeys && h->keyLength[count]) count++;
  // The options are already in out at this point; FhAamCmdGetFileCommandLine keeps them as its
  // answer.
  if (count == 0) {
    CmdPrepare("No keys defined. Invalid .AAM file");
    return -143;
  }
  // The display: up to three keys on the first line, eight on the others.
  const AamCmdData *c = AamCmd();
  const char *prog = c ? c->progName : "";
  // The first line shown starts at the beginning of out, so the names that AamReadExistingHeader
  // put there appear too.
  size_t lineStart = 0;
  unsigned onLine = 0, lineNo = 0;
  for (unsigned i = 0; i < count && ok; i++) {
    char key[16];
    AamKeySpecText(h->keyStart[i], h->keyLength[i], key);
    ok = add(key);
    onLine++;
    bool last = i + 1 == count;
    if (!last) ok = ok && add(",");
    // Twelve keys are shown as lines of three, eight and one.
    if (!oneLine && ok && (last || onLine == (lineNo == 0 ? 3u : 8u))) {
      // Shown with ":" for a line that continues; cmdBuf keeps the comma.
      char shown[kAamCmdBufSize + 1];
      size_t n = at - lineStart;
      if (n > kAamCmdBufSize - 1) n = kAamCmdBufSize - 1;
      memcpy(shown, out + lineStart, n);
      shown[n] = 0;
      if (!last && n) shown[n - 1] = ':';
      if (lineNo == 0) CmdOut("\n%s %s\n", prog, shown);
      else CmdOut("%s\n", shown);
      lineStart = at;
      onLine = 0;
      lineNo++;
    }
  }
  if (!ok) {
    CmdPrepare("\n\nRe-index command buffer overflow !!\n");
    return -144;
  }
  return 0;
}

namespace {

bool ResolveName(AamCmdData *c, char *name) {
  return CmdResolveName(name, gAamGlue.program != 0, c->extSep);
}

} // namespace

// Follows a parse that found -i or -r. On success outName is the index, inName the data file named
// in its header, aamHeader the decoded header and cmdBuf the command to parse again. Each failure
// leaves outName empty.
int AamReadExistingHeader(void) {
  AamCmdData *c = AamCmd();
  char written[kCmdNameSize];
  memcpy(written, c->inName, sizeof written);
  memcpy(c->outName, c->inName, sizeof c->outName);
  if (!ResolveName(c, c->outName) || !CmdSplitFits(c->outName)) {
    c->outName[0] = 0;
    CmdPrepare("Unable to resolve name for .aam file %s", written);
    return -139;
  }
  _splitpath(c->outName, c->outDrive, c->outDir, c->outFname, c->outExt);
  if (c->outExt[0] == 0 || strcmp(c->outExt, ".") == 0) snprintf(c->outExt, kCmdExtSize, ".%s", c->indexExt);
  // The search path serves bare names only. If the file is not found on it, the name stays without
  // a directory.
  if (c->searchPath && c->outDir[0] == 0 && c->outDrive[0] == 0) {
    char file[kCmdNameSize], dir[kCmdDirSize + 1] = {0};
    snprintf(file, sizeof file, "%s%s", c->outFname, c->outExt);
    if (FindFile(file, dir, c->searchPath)) snprintf(c->outDir, kCmdDirSize, "%s", dir);
  }
  _makepath(c->outName, c->outDrive, c->outDir, c->outFname, c->outExt);
  char full[kCmdNameSize];
  snprintf(full, sizeof full, "%s", c->outName);
  if (!gAamGlue.program) FhInsertPlbCurDir(full, sizeof full);
  int32_t fd = SysOpen(full, O_RDONLY, 0);
  if (fd < 0) {
    CmdPrepare("Couldn't open .aam file %s", c->outName);
    c->outName[0] = 0;
    return -140;
  }
  uint8_t image[kAamHeaderSize];
  // An '87 file may be shorter than the image, and the decoder copies all of it.
  memset(image, 0, sizeof image);
  ssize_t got = SysPread(fd, image, sizeof image, 0);
  SysClose(fd);
  snprintf(c->indexGiven, sizeof c->indexGiven, "%s", c->outName);
  AamHeader h;
  bool converted = false;
  int rc = got < static_cast<ssize_t>(kAam87HeaderSize) ? -141
                                                          : AamDecodeStoredHeader(image, &h, &converted);
  // The size of the older header was enough to begin decoding; a header in the current layout has
  // to be there in full.
  if (rc == 0 && !converted && got < static_cast<ssize_t>(kAamHeaderSize)) rc = -141;
  if (rc) {
    CmdPrepare(rc == -141 ? "Not a valid .aam file %s" : "Invalid version of file: %s", c->outName);
    c->outName[0] = 0;
    return rc;
  }
  if (converted) CmdOut("\nConverting from 8.x to 9.x format\n");
  c->aamHeader = h;
  snprintf(c->inName, sizeof c->inName, "%s", h.dataName);
  // Together with the text appended below this makes, for example, "DATA.TXT DATA.AAM L80 -1-5".
  int n = snprintf(c->cmdBuf, kAamCmdBufSize, "%s %s ", c->inName, c->outName);
  if (n < 0 || n >= static_cast<int>(kAamCmdBufSize)) {
    CmdPrepare("\n\nRe-index command buffer overflow !!\n");
    c->outName[0] = 0;
    return -144;
  }
  rc = AamBuildCommandText(&h, c->cmdBuf, kAamCmdBufSize, false);
  if (rc) c->outName[0] = 0;
  return rc;
}

// Returns 0, -1 when memory is short or -2 otherwise; on failure out receives an error text, cut
// to outSize, in place of the command. The header is copied first, so the caller's is neither
// changed nor required to be aligned.
extern "C" int FhAamCmdGetFileCommandLine(const void *header, char *out, int outSize) {
  static const char kNoMemory[] = "Error: Insufficient memory!";
  static const char kTooLarge[] = "Error: Command line too large!";
  auto give = [&](const char *text, int rc) {
    if (out && outSize > 0) snprintf(out, static_cast<size_t>(outSize), "%s", text);
    return rc;
  };
  if (header == nullptr) return give("", -2);
  // A run holding the block keeps it as it is; otherwise the block is had
  // (and zeroed) as for a run.
  if (!CmdRunActive() && CmdAllocateBlock() != 0) return give(kNoMemory, -1);
  char *text = static_cast<char *>(CmdMalloc(kAamCmdBufSize));
  if (text == nullptr) return give(kNoMemory, -1);
  text[0] = 0;
  AamHeader h;
  memcpy(&h, header, sizeof h);
  int rc = AamBuildCommandText(&h, text, kAamCmdBufSize, true);
  if (rc == -143) {
    // No keys: the options alone.
    rc = 0;
  }
  // The size has to exceed the text's length to leave room for the NUL; a text that does not fit
  // is refused, not cut.
  if (rc != 0 || out == nullptr || outSize <= 0 || static_cast<size_t>(outSize) <= strlen(text)) {
    CmdFree(text);
    return give(kTooLarge, -2);
  }
  memcpy(out, text, strlen(text) + 1);
  CmdFree(text);
  return 0;
}

namespace {
// GETFILE's names of an open AAM file end with this command text.
[[maybe_unused]] const bool kAamCommandRegistered = [] {
  // Runs during static initialisation for its effect alone: the assignment makes the command text
  // reachable through gFhUpper.
  gFhUpper.utility.AamCommandLine = [](const void *header, char *out, int size) {
    return FhAamCmdGetFileCommandLine(header, out, size);
  };
  return true;
}();
} // namespace
