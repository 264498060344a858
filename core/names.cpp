// names.cpp - program file names: macro expansion, default extensions,
// the search along the search path and the PL/B current directory, and the
// small name utilities shared by the file verbs and the utilities.
//
// Every working buffer holds FH_NAME_MAX bytes; a name that would reach
// that length is refused with the function's failure result.  Texts from
// the host, the environment or a file are measured before they are copied.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "fhlib.h"
#include "core/upper.h"

namespace {

const char kEnvPrefix[] = "PLBENV_";

// The byte that separates a name from its extension.  A host that never
// set it would otherwise make us append a NUL as the separator.
char ExtSeparator() {
  char sep = pGlobalU != nullptr ? pGlobalU->extSeparator : '.';
  return sep != 0 ? sep : '.';
}

char *Lookup(const char *key) {
  if (pGlobalFhData == nullptr || pGlobalFhData->LookupFnc == nullptr)
    return nullptr;
  return pGlobalFhData->LookupFnc(key);
}

// A name refused for its length fails like an open the system refused.
int NameTooLong() {
  errno = ENAMETOOLONG;
  return -1;
}

bool CaseFold() { return pGlobalU != nullptr && pGlobalU->caseMode == 1; }

// Trailing blanks end nowhere in a file name.
size_t TrimTrailingBlanks(char *text, size_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  text[length] = 0;
  return length;
}

// Writes dir, a '/' unless dir already ends with one, and name into out
// (FH_NAME_MAX bytes).  False when the result would reach FH_NAME_MAX.
bool JoinDirName(char *out, const char *dir, const char *name) {
  size_t dirLength = strnlen(dir, FH_NAME_MAX);
  size_t nameLength = strnlen(name, FH_NAME_MAX);
  bool slash = dirLength == 0 || dir[dirLength - 1] != '/';
  size_t total = dirLength + (slash ? 1 : 0) + nameLength;
  if (total >= FH_NAME_MAX) return false;
  memcpy(out, dir, dirLength);
  size_t at = dirLength;
  if (slash) out[at++] = '/';
  memcpy(out + at, name, nameLength);
  out[total] = 0;
  return true;
}

// The last name the search tried, cut to fit lastNameTried with its NUL.
void SetLastNameTried(const char *name) {
  if (pGlobalFhData == nullptr) return;
  char *dest = pGlobalFhData->lastNameTried;
  size_t capacity = sizeof(pGlobalFhData->lastNameTried);
  size_t length = strnlen(name, capacity - 1);
  memcpy(dest, name, length);
  dest[length] = 0;
}

// Opens a candidate path after the case and separator conventions of the
// host have been applied to it (in place).
int OpenCandidate(char *path, int flags, FCB *fcb) {
  if (CaseFold()) ToLower(path);
  FhChangeOsPathChars(path);
  return SdbOpenChkList(path, flags, 0, 0, fcb);
}

// Reads the text of the name source of FhParseFN into out (FH_NAME_MAX
// bytes): up to the first control character or the end.  False for a
// name of FH_NAME_MAX characters or more, or a malformed string variable.
bool CopySourceName(const void *source, bool isText, char *out) {
  const unsigned char *chars;
  size_t available;
  if (isText) {
    chars = static_cast<const unsigned char *>(source);
    available = strnlen(static_cast<const char *>(source), FH_NAME_MAX);
  } else {
    // Host string variable: type and flags, maximum length, form pointer
    // (1-based), logical length, then the characters.
    const unsigned char *var = static_cast<const unsigned char *>(source);
    uint32_t maxLength, formPointer, logicalLength;
    memcpy(&maxLength, var + 4, 4);
    memcpy(&formPointer, var + 8, 4);
    memcpy(&logicalLength, var + 12, 4);
    if (formPointer == 0 || logicalLength < formPointer) {
      available = 0;
    } else {
      if (logicalLength > maxLength) return false;
      available = logicalLength - formPointer + 1;
    }
    chars = var + 16 + (formPointer > 0 ? formPointer - 1 : 0);
  }
  size_t length = 0;
  while (length < available && chars[length] >= 32) {
    if (length >= FH_NAME_MAX - 1) return false;
    out[length] = static_cast<char>(chars[length]);
    ++length;
  }
  out[length] = 0;
  return true;
}

int ParseName(const void *source, bool isText, const char *defaultExt,
              uint8_t flags, char *out, int outSize) {
  if (source == nullptr || pGlobalU == nullptr || pGlobalFhData == nullptr)
    return 0;
  char raw[FH_NAME_MAX];
  if (!CopySourceName(source, isText, raw)) return 0;

  char expanded[FH_NAME_MAX];
  const char *resolved = MacroFN(raw, expanded);
  if (resolved == nullptr) return 0;

  // The volume conversion uses the bytes from FH_NAME_MAX on as work space.
  char name[2 * FH_NAME_MAX];
  size_t resolvedLength = strnlen(resolved, FH_NAME_MAX);
  if (resolvedLength >= FH_NAME_MAX) return 0;
  memcpy(name, resolved, resolvedLength);
  name[resolvedLength] = 0;

  if (CaseFold()) ToLower(name);

  int length;
  bool noDefaultExt;
  if (pGlobalFhData->options & FH_OPT_NO_DPT_NAMES) {
    length = static_cast<int>(strlen(name));
    noDefaultExt = (flags & 0x80) != 0;
  } else {
    int result = gFhUpper.utility.Dpt2ZorFormat(name, FH_NAME_MAX, ExtSeparator(),
                                   static_cast<int8_t>(flags));
    if (result == 0) return 0;
    noDefaultExt = result < 0;
    length = result & 0x7FFFFFFF;
    if (length >= FH_NAME_MAX) return 0;
  }

  if (defaultExt != nullptr && defaultExt[0] != 0 && !noDefaultExt) {
    length = CheckExt(name, length, defaultExt, 1, FH_NAME_MAX);
    if (length < 0 || length > FH_NAME_MAX - 1) return 0;
  }

  if (out == nullptr || outSize < length + 1) return 0;
  memcpy(out, name, static_cast<size_t>(length));
  out[length] = 0;
  return length + 1;
}

bool IsTerminator(char ch, bool quoted, int mode) {
  // With mode nonzero (names of the utilities' command lines) fewer
  // characters end a name than with mode 0.
  static const char kUnquotedWide[] = "<>*|?;,\" ";
  static const char kUnquotedStrict[] = "<>*|?+=[];,\\#^&()\" ";
  static const char kQuotedWide[] = "<>*|?";
  static const char kQuotedStrict[] = "<>*|?+=[];,\\#^&() ";
  const char *set = quoted ? (mode ? kQuotedWide : kQuotedStrict)
                           : (mode ? kUnquotedWide : kUnquotedStrict);
  return ch != 0 && strchr(set, ch) != nullptr;
}

} // namespace

extern "C" {

char *MacroFN(char *name, char *out) {
  if (name == nullptr || out == nullptr) return nullptr;
  size_t nameLength = TrimTrailingBlanks(name, strlen(name));
  if (nameLength == 0) return nullptr;
  if (name[0] != '$') return name;

  const char *rest = strchr(name + 1, '/');
  size_t macroLength =
      rest != nullptr ? static_cast<size_t>(rest - (name + 1)) : nameLength - 1;

  // "PLBENV_" + macro, asked first; the bare macro is its tail.
  char key[sizeof(kEnvPrefix) - 1 + FH_NAME_MAX];
  memcpy(key, kEnvPrefix, sizeof(kEnvPrefix) - 1);
  memcpy(key + sizeof(kEnvPrefix) - 1, name + 1, macroLength);
  key[sizeof(kEnvPrefix) - 1 + macroLength] = 0;
  const char *value = Lookup(key);
  if (value == nullptr) value = Lookup(key + sizeof(kEnvPrefix) - 1);
  if (value == nullptr) return name;

  // The value may be the process's environment or the host's answer
  // buffer: it is copied, never changed, so the next expansion of the
  // same macro resolves alike.
  size_t valueLength = strnlen(value, FH_NAME_MAX);
  size_t restLength = rest != nullptr ? nameLength - (rest - name) : 0;
  if (valueLength + restLength >= FH_NAME_MAX) return nullptr;
  memcpy(out, value, valueLength);
  if (restLength > 0) memcpy(out + valueLength, rest, restLength);
  if (TrimTrailingBlanks(out, valueLength + restLength) == 0) return nullptr;
  return out;
}

int FhParseFN(const void *source, const char *defaultExt, uint8_t flags,
              char *out, int outSize) {
  return ParseName(source, (flags & 0x7F) != 0, defaultExt, flags, out,
                   outSize);
}

int FhParseFN4Macro(const FmanagerInfo *info, const char *defaultExt,
                    uint8_t flags, char *out, int outSize) {
  if (info == nullptr) return 0;
  char remoteName[sizeof(info->remoteName)];
  size_t length = strnlen(info->remoteName, sizeof(remoteName) - 1);
  memcpy(remoteName, info->remoteName, length);
  remoteName[length] = 0;
  int result = ParseName(remoteName, true, defaultExt, flags, out, outSize);
  if (result == 0) return 0;
  char *bar = strrchr(out, '|');
  if (bar == nullptr) return result;
  *bar = 0;
  return static_cast<int>(bar - out) + 1;
}

int CheckExt(char *name, int length, const char *ext, int deviceFlag,
             int capacity) {
  if (length == 0) return 0;
  if (name == nullptr || length < 0) return -1;
  char sep = ExtSeparator();
  int at = length - 1;
  while (at >= 0 && name[at] != sep && name[at] != '/') --at;
  if (at < 0 || name[at] == '/') {
    if (deviceFlag && strncmp(name, "/dev", 4) == 0) return length;
    size_t extLength = ext != nullptr ? strlen(ext) : 0;
    // The separator, the extension and the NUL must all fit.
    if (static_cast<size_t>(length) + 1 + extLength + 1 >
        static_cast<size_t>(capacity > 0 ? capacity : 0))
      return -1;
    name[length] = sep;
    memcpy(name + length + 1, ext, extLength);
    name[length + 1 + extLength] = 0;
    return length + 1 + static_cast<int>(extLength);
  }
  if (at != length - 1) return length;
  if (pGlobalU != nullptr && pGlobalU->extStripEmpty) {
    name[length - 1] = 0;
    return length - 1;
  }
  return length;
}

void FhChangeDefaultExt(char *ext4, int kind) {
  if (ext4 == nullptr || pGlobalFhData == nullptr || pGlobalU == nullptr)
    return;
  if (!(pGlobalFhData->options & FH_OPT_UAREA_EXTS)) return;
  const char *from = nullptr;
  switch (kind) {
  case 1: from = pGlobalU->defaultExtText; break;
  case 2: from = pGlobalU->defaultExtIsam; break;
  case 3: from = pGlobalU->defaultExtAam; break;
  default: return;
  }
  memcpy(ext4, from, 4);
}

int SdbOpenChkList(const char *path, int openFlags, int, int, FCB *) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return SysOpen(path, openFlags, 0666);
}

namespace {

// Each element of the search path (colon-separated, a leading colon
// ignored) joined with the name, until one opens: the descriptor, or -1.
// An element that fails otherwise than with ENOENT ends the search at
// once and sets *failed.
int OpenAlongSearchPath(const char *given, int flags, FCB *fcb, char *path, bool *failed) {
  *failed = false;
  const char *search = pGlobalU->searchPath;
  if (search == nullptr || search[0] == 0) return -1;
  const char *element = search[0] == ':' ? search + 1 : search;
  size_t nameLength = strlen(given);
  while (*element != 0 && *element != ':') {
    const char *end = strchr(element, ':');
    size_t elementLength = end != nullptr ? static_cast<size_t>(end - element) : strlen(element);
    if (elementLength + 1 + nameLength < FH_NAME_MAX) {
      memcpy(path, element, elementLength);
      path[elementLength] = '/';
      memcpy(path + elementLength + 1, given, nameLength + 1);
      int fd = OpenCandidate(path, flags, fcb);
      if (fd >= 0) return fd;
      if (errno != ENOENT) {
        *failed = true;
        return -1;
      }
    }
    if (end == nullptr) break;
    element = end + 1;
  }
  return -1;
}

// A file found nowhere is created: in the PREP directory (PLB_PREP, else
// ZORDB_PREP, else the current directory) unless the name has a path of
// its own, else where the name says.
int CreateWhereWanted(const char *given, bool pathed, const char *curDir, int flags, FCB *fcb,
                      char *path) {
  if (!pathed) {
    const char *dir = Lookup("PLB_PREP");
    if (dir == nullptr || dir[0] == 0) dir = Lookup("ZORDB_PREP");
    if (dir == nullptr || dir[0] == 0) dir = curDir;
    if (dir != nullptr && dir[0] != 0 && JoinDirName(path, dir, given)) {
      int fd = OpenCandidate(path, flags | O_CREAT, fcb);
      if (fd >= 0) return fd;
    }
  }
  memcpy(path, given, strlen(given) + 1);
  return OpenCandidate(path, flags | O_CREAT, fcb);
}

// Keeps the path that opened as the store mode asks: 1 a copy of the FCB's
// own, 2 in the U area's programName; false (the descriptor closed) when
// the copy cannot be made.
bool StorePath(FCB *fcb, const char *path, int fd, int storeMode) {
  if (fcb == nullptr) return true;
  size_t pathLength = strlen(path) + 1;
  switch (storeMode & 3) {
  case 1: {
    char *copy = static_cast<char *>(OsMalloc(pathLength));
    if (copy == nullptr) {
      // A plain close would drop the locks this process's FCBs hold on
      // the same file.
      int saved = errno;
      FileTableCloseDescriptor(fd, nullptr, nullptr);
      errno = saved;
      return false;
    }
    memcpy(copy, path, pathLength);
    // A path that a store-mode-2 open left in programName is not ours.
    if (fcb->path != nullptr && fcb->path != pGlobalU->programName) OsFree(fcb->path);
    fcb->path = copy;
    fcb->pathLength = static_cast<uint16_t>(pathLength);
    return true;
  }
  case 2:
    static_assert(sizeof(pGlobalU->programName) >= FH_NAME_MAX,
                  "programName holds every searched path");
    memcpy(pGlobalU->programName, path, pathLength);
    fcb->path = pGlobalU->programName;
    fcb->pathLength = static_cast<uint16_t>(pathLength);
    return true;
  default:
    return true;
  }
}

} // namespace

int FhPathOpen(FCB *fcb, char *name, int openFlags, int storeMode) {
  if (name == nullptr || pGlobalFhData == nullptr || pGlobalU == nullptr)
    return -1;
  char given[FH_NAME_MAX];
  size_t givenLength = strnlen(name, FH_NAME_MAX);
  if (givenLength >= FH_NAME_MAX) return NameTooLong();
  memcpy(given, name, givenLength + 1);
  FhChangeOsPathChars(given);

  const char *curDir = pGlobalFhData->plbCurDir;
  if (curDir != nullptr && curDir[0] == 0) curDir = nullptr;

  bool pathed;
  if (curDir != nullptr &&
      (strncmp(given, "./", 2) == 0 || strncmp(given, "../", 3) == 0)) {
    char joined[FH_NAME_MAX];
    if (!JoinDirName(joined, curDir, given)) return NameTooLong();
    memcpy(given, joined, strlen(joined) + 1);
    pathed = true;
  } else {
    pathed = FhIsPathingUsed(given) != 0;
  }

  // The create bit waits until every existing candidate has been tried.
  bool create = (openFlags & O_CREAT) != 0;
  int flags = openFlags & ~O_CREAT;
  pGlobalFhData->lastNameTried[0] = 0;

  char path[FH_NAME_MAX];
  int fd;
  if (curDir == nullptr || pathed) {
    memcpy(path, given, strlen(given) + 1);
    if (CaseFold()) ToLower(path);
    fd = SdbOpenChkList(path, flags, 0, 0, fcb);
  } else {
    if (!JoinDirName(path, curDir, given)) return NameTooLong();
    fd = OpenCandidate(path, flags, fcb);
  }
  if (fd < 0) {
    SetLastNameTried(path);
    bool failed = false;
    if (!pathed) fd = OpenAlongSearchPath(given, flags, fcb, path, &failed);
    if (failed) return -1;
  }
  if (fd < 0) {
    if (!create) return -1;
    fd = CreateWhereWanted(given, pathed, curDir, flags, fcb, path);
    if (fd < 0) return -1;
  }
  return StorePath(fcb, path, fd, storeMode) ? fd : -1;
}

int FhSetPlbCurDir(const char *text, int length) {
  if (pGlobalFhData == nullptr) return 0;
  if (text == nullptr || length < 0) length = 0;
  GlobalFhData *g = pGlobalFhData;
  if (g->plbCurDir != nullptr &&
      (length == 0 || static_cast<uint32_t>(length) >= g->plbCurDirSize)) {
    OsFree(g->plbCurDir);
    g->plbCurDir = nullptr;
    g->plbCurDirSize = 0;
  }
  if (length == 0) return 0;
  if (g->plbCurDir == nullptr) {
    uint32_t size = static_cast<uint32_t>(length) + 300;
    g->plbCurDir = static_cast<char *>(OsMalloc(size));
    if (g->plbCurDir == nullptr) return 0;
    g->plbCurDirSize = size;
  }
  memmove(g->plbCurDir, text, static_cast<size_t>(length));
  g->plbCurDir[length] = 0;
  return 0;
}

int FhInsertPlbCurDir(char *name, int bufferSize) {
  if (name == nullptr || pGlobalFhData == nullptr) return 0;
  const char *dir = pGlobalFhData->plbCurDir;
  if (dir == nullptr || dir[0] == 0 || name[0] == '/') return 0;
  size_t dirLength = strlen(dir);
  size_t nameLength = strlen(name);
  if (bufferSize <= 0 ||
      static_cast<size_t>(bufferSize) <= dirLength + nameLength + 2)
    return 0;
  bool slash = dir[dirLength - 1] != ':' && dir[dirLength - 1] != '/';
  size_t prefix = dirLength + (slash ? 1 : 0);
  memmove(name + prefix, name, nameLength + 1);
  memcpy(name, dir, dirLength);
  if (slash) name[dirLength] = '/';
  return 1;
}

int FhIsPathingUsed(const char *name) {
  if (name == nullptr) return 0;
  return name[0] == '/' || strncmp(name, "./", 2) == 0 ||
         strncmp(name, "../", 3) == 0;
}

int FhCheckForDirectory(const char *name) {
  if (name == nullptr) return 0;
  size_t length = strnlen(name, 260);
  if (length == 0 || length >= 260) return 0;
  char copy[260];
  memcpy(copy, name, length + 1);
  ChangeOsPathCharsInString(copy);
  int fd = SdbOpenChkList(copy, O_RDONLY | O_DIRECTORY, 0, 0, nullptr);
  if (fd < 0) return 0;
  SysClose(fd);
  return 1;
}

void FhChangeOsPathChars(char *name) {
  if (pGlobalFhData != nullptr && pGlobalFhData->serverSide)
    ChangeOsPathCharsInString(name);
}

void ChangeOsPathCharsInString(char *name) {
  if (name == nullptr) return;
  for (; *name != 0; ++name)
    if (*name == '\\') *name = '/';
}

int FhStrCopyFileName(char *out, const char *path, int outSize,
                      int lengthPrefix) {
  if (out == nullptr || path == nullptr) return -1;
  const char *slash = strrchr(path, '/');
  const char *base = slash != nullptr ? slash + 1 : path;
  size_t length = strlen(base);
  if (outSize <= 0 || length >= static_cast<size_t>(outSize)) return -1;
  if (lengthPrefix) {
    // One byte holds the length.
    if (length > 255) return -1;
    out[0] = static_cast<char>(length);
    memcpy(out + 1, base, length);
  } else {
    memcpy(out, base, length + 1);
  }
  return 0;
}

int FhParseFName(const char *text, char *out, int textLength, int outSize,
                 int mode) {
  if (text == nullptr || out == nullptr || textLength <= 0 || outSize <= 0)
    return 0;
  int at = 0;
  while (at < textLength && text[at] == ' ') ++at;
  if (at >= textLength || text[at] == 0) {
    out[0] = 0;
    return -1;
  }
  bool quoted = text[at] == '"';
  if (quoted) ++at;
  int stored = 0;
  while (at < textLength && text[at] != 0) {
    char ch = text[at];
    if (quoted && ch == '"') {
      if (at + 1 < textLength && text[at + 1] == '"') {
        at += 2;
        continue;
      }
      ++at;
      quoted = false;
      break;
    }
    if (IsTerminator(ch, quoted, mode)) {
      if (quoted) {
        out[0] = 0;
        return -1;
      }
      break;
    }
    if (stored + 1 >= outSize) {
      out[0] = 0;
      return -2;
    }
    out[stored++] = ch;
    ++at;
  }
  if (quoted) {
    out[0] = 0;
    return -1;
  }
  out[stored] = 0;
  return at;
}

int FhSqueezeCommand(char *path) {
  if (path == nullptr) return -1;
  // Worked on a copy so that a refused path reaches the caller unchanged.
  size_t length = strlen(path);
  char *work = static_cast<char *>(OsMalloc(length + 2));
  if (work == nullptr) return -1;
  memcpy(work, path, length + 1);
  bool absolute = work[0] == '/';
  size_t scan = 0;
  for (;;) {
    char *slash = strchr(work + scan, '/');
    if (slash == nullptr) break;
    size_t dots = 0;
    while (slash[1 + dots] == '.') ++dots;
    char after = slash[1 + dots];
    if (dots == 0 || (after != '/' && after != 0)) {
      // Not a run of dots standing alone: ".x" and "..x" are names.
      scan = static_cast<size_t>(slash - work) + 1;
      continue;
    }
    // Drop dots - 1 components in front of the slash.  Only a relative
    // path can still hold "." or ".." there (at its start); climbing over
    // those would change what the path means.
    char *cut = slash;
    for (size_t up = 1; up < dots; ++up) {
      if (cut == work) {
        OsFree(work);
        return -1;
      }
      char *start = cut;
      while (start > work && start[-1] != '/') --start;
      size_t componentLength = static_cast<size_t>(cut - start);
      if ((componentLength == 1 && start[0] == '.') ||
          (componentLength == 2 && start[0] == '.' && start[1] == '.')) {
        OsFree(work);
        return -1;
      }
      cut = start == work ? work : start - 1;
    }
    char *tail = slash + 1 + dots;
    // A relative path whose leading components all went keeps no slash.
    if (cut == work && !absolute && dots > 1 && *tail == '/') ++tail;
    memmove(cut, tail, strlen(tail) + 1);
    scan = static_cast<size_t>(cut - work);
  }
  if (work[0] == 0 && absolute) {
    work[0] = '/';
    work[1] = 0;
  }
  memcpy(path, work, strlen(work) + 1);
  OsFree(work);
  return 0;
}

} // extern "C"
