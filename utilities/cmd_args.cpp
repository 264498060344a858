// cmd_args.cpp - the text of a split argument and the join of a command's
// arguments.
#include "utilities/cmd_args.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>

#include "core/sys.h"
#include "fh_utilities.h"
#include "fhlib.h"

#include "utilities/cmd_data.h"

// Turns a command's split arguments back into text and picks names, fields and options out of
// them. CmdJoinArgs builds one bounded line through CmdArgText and CmdAppend, and CmdReadField
// walks such text field by field. The shared gCmdLine decides the reading: when it is set, each
// argument's kind byte counts; when it is null, the arguments are plain program strings and the
// kinds are not consulted.
const char *CmdArgText(char *const *argVector, const uint8_t *argKind, int i) {
  const char *a = argVector[i];
  if (a == nullptr) return "";
  if (gCmdLine && (argKind[i] == '"' || argKind[i] == '\'')) return a + 1;
  return a;
}

// Room for the NUL is part of the test: with cap 10 and at 6, three characters fit and four do
// not. On failure out and at stay untouched, so the earlier text remains terminated.
bool CmdAppend(char *out, size_t cap, size_t &at, const char *text) {
  size_t n = strlen(text);
  if (at + n >= cap) return false;
  memcpy(out + at, text, n + 1);
  at += n;
  return true;
}

bool CmdJoinArgs(char *const *argVector, const uint8_t *argKind, int argCount, int from,
                 char *out, size_t cap) {
  size_t at = 0;
  out[0] = 0;
  bool firstComma = true;
  for (int i = from; i < argCount; i++) {
    const char *a = CmdArgText(argVector, argKind, i);
    uint8_t kind = gCmdLine ? argKind[i] : 0;
    bool ok = true;
    if (!gCmdLine) {
      ok = (i == from || CmdAppend(out, cap, at, " ")) && CmdAppend(out, cap, at, a);
    } else if (kind == '"' || kind == '\'') {
      // Either quote kind is written back as double quotes; only a single-quoted argument also
      // gets a blank behind it.
      ok = CmdAppend(out, cap, at, "\"") && CmdAppend(out, cap, at, a) &&
           CmdAppend(out, cap, at, "\"") && (kind != '\'' || CmdAppend(out, cap, at, " "));
    } else if (kind == ',') {
      if (firstComma) {
        // The comma took the place of the blank in front of it: a field
        // behind other text keeps its separation ("in.txt -1,t").
        bool apart = at > 0 && out[at - 1] != ',' && out[at - 1] != ' ';
        ok = (!apart || CmdAppend(out, cap, at, " ")) && CmdAppend(out, cap, at, a) &&
             CmdAppend(out, cap, at, ",");
        firstComma = false;
      } else {
        // From the second comma on, the blank is unconditional, but an empty argument adds just
        // its comma.
        ok = (a[0] == 0 || (CmdAppend(out, cap, at, " ") && CmdAppend(out, cap, at, a))) &&
             CmdAppend(out, cap, at, ",");
      }
    } else if (kind == ' ') {
      ok = a[0] == 0 || (CmdAppend(out, cap, at, " ") && CmdAppend(out, cap, at, a));
    } else {
      ok = CmdAppend(out, cap, at, a);
    }
    if (!ok) return false;
  }
  return true;
}

// On failure p stays where the scan stopped, and out may lack its NUL.
int CmdReadField(char *&p, char *out, int max) {
  if (gCmdLine == nullptr) {
    int n = 0;
    for (;;) {
      char ch = *p;
      // Text that ends without a separator is an error even after characters were copied; a ';'
      // ends the field and stays unread.
      if (ch == 0) return -104;
      if (ch == ';') break;
      if (ch == ',') {
        p++;
        while (*p == ' ') p++;
        break;
      }
      if (ch == ' ') {
        while (*p == ' ') p++;
        // Blanks around one comma count as a single separator: "ab , cd" yields "ab" and leaves p
        // at "cd". A second comma stays for the next call, which then reads an empty field.
        if (*p == ',') {
          p++;
          while (*p == ' ') p++;
        }
        break;
      }
      if (n >= max) return -107;
      out[n++] = ch;
      p++;
    }
    out[n] = 0;
    return 0;
  }
  int used = FhParseFName(p, out, static_cast<int>(strlen(p)), max + 1, 1);
  if (used == -2) return -107;
  // A zero count with text still left passes as an empty field.
  if (used < 0 || (used == 0 && *p == 0)) return -104;
  p += used;
  while (*p == ' ') p++;
  if (*p == ',') {
    p++;
    while (*p == ' ') p++;
  }
  return 0;
}

bool CmdFieldIsEmpty(const char *p) { return *p == '-' || (gCmdLine && *p == ';'); }

bool CmdResolveName(char *name, bool program, char extSep) {
  if (name[0] == '$' && !program) {
    char out[FH_NAME_MAX];
    char copy[kCmdNameSize];
    // Copies the full size whatever the name's length, so name must be a buffer of kCmdNameSize
    // bytes.
    memcpy(copy, name, kCmdNameSize);
    char *r = MacroFN(copy, out);
    if (r == nullptr) return false;
    size_t n = strnlen(r, kCmdNameSize);
    if (n >= static_cast<size_t>(kCmdNameSize)) return false;
    memmove(name, r, n + 1);
  }
  int n = Dpt2ZorFormatUtil(name, kCmdNameSize, extSep, 0);
  // The top bit is masked off, so a result with only that bit set fails just as 0 does.
  return (n & 0x7FFFFFFF) != 0;
}

int CmdLogOption(char *const *argVector, const uint8_t *argKind, int argCount, bool curDir,
                 char *pathWork, FILE **infoStream, uint8_t *logOpened) {
  if (argCount <= 2) return 1;
  const char *a = CmdArgText(argVector, argKind, 1);
  char letter = static_cast<char>(tolower(static_cast<unsigned char>(a[1])));
  if (a[0] != '-' || (letter != 'l' && letter != 'q')) return 1;
  const char *name = a + 2;
  int next = 2;
  if (name[0] == 0) {
    name = CmdArgText(argVector, argKind, 2);
    next = 3;
  }
  size_t n = strlen(name);
  // An unusable name, or a log that will not open, leaves the stream as it was, yet the option
  // still counts as consumed.
  if (name[0] != '-' && n > 0 && n < static_cast<size_t>(kCmdNameSize)) {
    memcpy(pathWork, name, n + 1);
    if (curDir) FhInsertPlbCurDir(pathWork, kCmdNameSize);
    FILE *log = fopen(pathWork, letter == 'l' ? "w" : "a");
    if (log) {
      *infoStream = log;
      *logOpened = 1;
    }
  }
  return next;
}

// Order in the null-terminated list is precedence; a value longer than size is cut and still
// returns true.
bool CmdConfig(const char *const *names, char *out, size_t size) {
  for (const char *const *n = names; *n; n++) {
    const char *v = CmdGetEnv(*n);
    if (v) {
      snprintf(out, size, "%s", v);
      return true;
    }
  }
  return false;
}

ssize_t CmdReadTerminalDef(bool curDir, uint8_t *b) {
  static const char *const kDir[] = {"PLB_SYSTEM", "ZORDB_DBC", "DBC", nullptr};
  static const char *const kTerm[] = {"PLB_TERM", "ZORDB_TERM", "TERM", nullptr};
  memset(b, 0, kCmdTerminalDefSize);
  char dir[kCmdNameSize], term[kCmdNameSize], path[kCmdNameSize];
  if (!CmdConfig(kDir, dir, sizeof dir)) snprintf(dir, sizeof dir, "/usr/plc");
  // The directory has a default but the terminal has none; a cut path is refused rather than
  // opened.
  if (!CmdConfig(kTerm, term, sizeof term) ||
      snprintf(path, sizeof path, "%s/%s.def", dir, term) >= static_cast<int>(sizeof path))
    return -1;
  if (curDir) FhInsertPlbCurDir(path, sizeof path);
  int32_t fd = SysOpen(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  ssize_t got = SysPread(fd, b, kCmdTerminalDefSize, 0);
  SysClose(fd);
  return got;
}

bool CmdIniOption(char *const *argVector, const uint8_t *argKind, int argCount, const char *a,
                  int *next, char *iniName) {
  const char *name = a + 2;
  if (name[0] == 0) {
    ++*next;
    name = *next < argCount ? CmdArgText(argVector, argKind, *next) : "";
  }
  const char *last = strrchr(name, '/');
  // Only the last path component is searched, so "/a.b/run" still becomes "/a.b/run.ini".
  bool addExt = strchr(last ? last + 1 : name, '.') == nullptr;
  size_t n = strlen(name);
  // Without an extension, a name may have at most 251 characters, since 251 + 4 = 255 leaves one
  // byte for the NUL.
  if (name[0] == 0 || name[0] == '-' || n + (addExt ? 4 : 0) > 255) return false;
  memcpy(iniName, name, n + 1);
  if (addExt) memcpy(iniName + n, ".ini", 5);
  return true;
}

void CmdClockText(time_t t, char *out) {
  struct tm tm;
  localtime_r(&t, &tm);
  int v[3] = {tm.tm_hour, tm.tm_min, tm.tm_sec};
  for (int i = 0; i < 3; i++) {
    out[i * 3] = static_cast<char>('0' + (v[i] / 10) % 10);
    out[i * 3 + 1] = static_cast<char>('0' + v[i] % 10);
    // The third pass puts the NUL at index 8, as in "09:05:07".
    out[i * 3 + 2] = i < 2 ? ':' : 0;
  }
}

int32_t CmdTakeArgs(char **argVector, int32_t argc, char **argv) {
  memset(argVector, 0, kCmdArgSlots * sizeof argVector[0]);
  int32_t n = argv ? argc : 0;
  if (n < 0) n = 0;
  // Arguments beyond the slots are dropped silently. The pointers are stored, not the text, so
  // argv's strings must outlive the vector's use.
  if (n > kCmdArgSlots - 1) n = kCmdArgSlots - 1;
  for (int32_t i = 0; i < n; i++) argVector[i] = argv[i] ? argv[i] : const_cast<char *>("");
  return n;
}
