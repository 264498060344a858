// file_info.cpp - FINDFILE (a file looked up by name or shell pattern,
// answered as a record of its size, time, name, mode and directory) and
// GETFILE (an open FCB asked by code).
//
// Times are 64-bit in this file, so that the status of a file dated past
// 2038 can be read at all.  Nothing here hands a struct stat or a time to
// another file of the library, whose time type stays 32-bit.
#define _TIME_BITS 64

#include "files/file_info.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/fcb.h"
#include "core/upper.h"
#include "files/file_verbs.h"
#include "indexed/aam_info.h"
#include "indexed/isam_info.h"

static_assert(sizeof(time_t) == 8, "file times are read 64-bit");

// ---- FINDFILE -------------------------------------------------------------------

namespace {

bool CaseFold() { return pGlobalU && pGlobalU->caseMode == 1; }

void PutBigEndian(uint8_t *at, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// A text field: its length byte (cut at 255) and the bytes, lower-cased
// in case mode 1.
uint8_t *PutText(uint8_t *p, const char *text, size_t n, bool asked) {
  if (!asked) {
    *p++ = 0;
    return p;
  }
  if (n > kFindFieldMax) n = kFindFieldMax;
  *p++ = static_cast<uint8_t>(n);
  memcpy(p, text, n);
  if (CaseFold())
    for (size_t i = 0; i < n; i++)
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<uint8_t>(p[i] + 32);
  return p + n;
}

// "YYYYMMDDhhmmss" of the time, as the selector asks: local time, UTC
// (0x100), or UTC shifted by the system's time-zone offset (0x200).
// False for a time the calendar cannot show in 14 digits.
bool FormatTime(time_t t, uint32_t selector, char out[15]) {
  struct tm tm;
  struct tm *done;
  if (selector & FH_FIND_TIME_TZ) {
    struct timeval tv;
    struct timezone tz;
    memset(&tz, 0, sizeof tz);
    (void)gettimeofday(&tv, &tz);
    time_t shifted = t - static_cast<time_t>(tz.tz_minuteswest) * 60;
    done = gmtime_r(&shifted, &tm);
  } else if (selector & FH_FIND_TIME_UTC) {
    done = gmtime_r(&t, &tm);
  } else {
    done = localtime_r(&t, &tm);
  }
  if (!done) return false;
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return false;
  int n = snprintf(out, 15, "%04ld%02d%02d%02d%02d%02d", year, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n == 14;
}

int32_t BuildRecord(const char *path, const struct stat &st, uint8_t *out, uint32_t selector) {
  uint8_t *p = out;
  if (selector & FH_FIND_SIZE) {
    *p++ = 8;
    PutBigEndian(p, static_cast<uint64_t>(st.st_size), 8);
    p += 8;
  } else {
    *p++ = 0;
  }
  char when[15];
  if ((selector & (FH_FIND_TIME | FH_FIND_TIME_UTC)) && FormatTime(st.st_mtime, selector, when)) {
    *p++ = 14;
    memcpy(p, when, 14);
    p += 14;
  } else {
    *p++ = 0;
  }
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  size_t baseLength = strlen(base);
  p = PutText(p, base, baseLength, (selector & FH_FIND_NAME) != 0);
  p = PutText(p, base, baseLength,
              (selector & FH_FIND_NAME) != 0 && (selector & FH_FIND_NAME_AGAIN) != 0);
  if (selector & FH_FIND_MODE) {
    *p++ = 4;
    PutBigEndian(p, static_cast<uint32_t>(st.st_mode), 4);
    p += 4;
  } else {
    *p++ = 0;
  }
  // The directory with its final '/'; the current one for a bare name.
  char cwd[PATH_MAX + 1];
  const char *dir = path;
  size_t dirLength = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (!slash && (selector & (FH_FIND_DIR | FH_FIND_DIR_AGAIN))) {
    if (getcwd(cwd, PATH_MAX)) {
      dirLength = strlen(cwd);
      if (dirLength == 0 || cwd[dirLength - 1] != '/') cwd[dirLength++] = '/';
      dir = cwd;
    }
  }
  p = PutText(p, dir, dirLength, (selector & FH_FIND_DIR) != 0);
  p = PutText(p, dir, dirLength, (selector & FH_FIND_DIR_AGAIN) != 0);
  memset(p, 0, 4);
  p += 4;
  return static_cast<int32_t>(p - out);
}

bool HasPattern(const char *path) { return strpbrk(path, "*[?") != nullptr; }

// The first entry of the pattern's directory (in the directory's order)
// whose name matches its last component; "*" never gives "." or "..".
bool FindFirstMatch(const char *pattern, char *found) {
  const char *slash = strrchr(pattern, '/');
  char dir[FH_NAME_MAX];
  const char *last = slash ? slash + 1 : pattern;
  if (slash) {
    size_t n = slash == pattern ? 1 : static_cast<size_t>(slash - pattern);
    memcpy(dir, pattern, n);
    dir[n] = 0;
  } else {
    memcpy(dir, ".", 2);
  }
  DIR *d = opendir(dir);
  if (!d) return false;
  bool matched = false;
  while (struct dirent *e = readdir(d)) {
    if (fnmatch(last, e->d_name, FNM_PERIOD) != 0) continue;
    size_t prefix = slash ? static_cast<size_t>(last - pattern) : 0;
    size_t n = strlen(e->d_name);
    if (prefix + n >= FH_NAME_MAX) continue;
    memcpy(found, pattern, prefix);
    memcpy(found + prefix, e->d_name, n + 1);
    matched = true;
    break;
  }
  closedir(d);
  return matched;
}

void SetLastNameTried(const char *name) {
  char *dest = pGlobalFhData->lastNameTried;
  size_t n = strnlen(name, sizeof pGlobalFhData->lastNameTried - 1);
  memcpy(dest, name, n);
  dest[n] = 0;
}

void LowerIfFolding(char *path) {
  if (CaseFold()) ToLower(path);
}

// Each element of the search path joined with the name, as the path
// search walks it: a leading ':' is ignored, an empty element ends it.
int32_t FindAlongSearchPath(const char *name, uint8_t *out, uint32_t selector) {
  const char *search = pGlobalU->searchPath;
  if (!search || !search[0]) return -1;
  const char *element = search[0] == ':' ? search + 1 : search;
  size_t nameLength = strlen(name);
  char path[FH_NAME_MAX];
  while (*element && *element != ':') {
    const char *end = strchr(element, ':');
    size_t elementLength = end ? static_cast<size_t>(end - element) : strlen(element);
    if (elementLength + 1 + nameLength < FH_NAME_MAX) {
      memcpy(path, element, elementLength);
      path[elementLength] = '/';
      memcpy(path + elementLength + 1, name, nameLength + 1);
      LowerIfFolding(path);
      int32_t r = OsFetchFileStatistics(path, out, selector);
      if (r >= 0) return r;
    }
    if (!end) break;
    element = end + 1;
  }
  return -1;
}

int32_t FindFile(const char *name, uint8_t *out, uint32_t selector) {
  const int32_t badName = -static_cast<int32_t>(FH_I11);
  char given[FH_NAME_MAX];
  if (!name) {
    FilesNameFailure("");
    return badName;
  }
  if (name[0] == '!') name++;
  if (!FilesCopyName(given, name)) {
    FilesNameFailure(given);
    return badName;
  }
  FmanagerInfo *info = FilesScannerRecord();
  if (gFhUpper.remote.ScanForFmanagerInfo(given, info, nullptr, 0))
    return gFhUpper.remote.FindFile(info, out, selector);
  char resolved[FH_NAME_MAX];
  if (!FilesResolve(given, resolved)) {
    FilesNameFailure(given);
    return badName;
  }
  bool pathed = FhIsPathingUsed(resolved) != 0;
  pGlobalFhData->lastNameTried[0] = 0;

  // "./" and "../" count from the PL/B current directory, as an OPEN takes
  // them; only an absolute name stands on its own.
  char path[FH_NAME_MAX];
  memcpy(path, resolved, strlen(resolved) + 1);
  const char *curDir = pGlobalFhData->plbCurDir;
  if (curDir && curDir[0] && path[0] != '/') {
    ChangeOsPathCharsInString(path);
    if (!FilesJoinPlbCurDir(path)) {
      // Without its directory the name would be looked up elsewhere.
      FilesNameFailure(given);
      return badName;
    }
  }
  LowerIfFolding(path);
  int32_t r = OsFetchFileStatistics(path, out, selector);
  if (r < 0) {
    SetLastNameTried(resolved);
    if (!pathed) r = FindAlongSearchPath(resolved, out, selector);
  }
  return r;
}

} // namespace

extern "C" int32_t OsFetchFileStatistics(const char *path, void *out, uint32_t selector) {
  if (!path || !out) return -1;
  char work[FH_NAME_MAX];
  size_t n = strnlen(path, FH_NAME_MAX);
  if (n >= FH_NAME_MAX) return -1;
  if (strncmp(path, "./", 2) == 0 || strncmp(path, "..", 2) == 0) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    size_t c = strlen(cwd);
    if (c + 1 + n >= FH_NAME_MAX) return -1;
    memcpy(work, cwd, c);
    work[c] = '/';
    memcpy(work + c + 1, path, n + 1);
  } else {
    memcpy(work, path, n + 1);
  }
  if (FhSqueezeCommand(work) != 0) return -1;
  char found[FH_NAME_MAX];
  const char *chosen = work;
  if (HasPattern(work)) {
    if (!FindFirstMatch(work, found)) return -1;
    chosen = found;
  }
  struct stat st;
  if (stat(chosen, &st) != 0) return -1;
  return BuildRecord(chosen, st, static_cast<uint8_t *>(out), selector);
}

extern "C" int32_t FhFindFile(const char *name, void *out, uint32_t value, uint32_t selector) {
  (void)value; // the buffer holds FH_FINDFILE_MAX bytes whatever it says
  if (!FilesBound()) return -static_cast<int32_t>(FH_I05);
  if (!out) return -1;
  UArea *u = pGlobalU;
  uint8_t caseMode = u->caseMode;
  if (selector & FH_FIND_KEEP_CASE) u->caseMode = 2;
  int32_t r = FindFile(name, static_cast<uint8_t *>(out), selector);
  u->caseMode = caseMode;
  return r;
}

// ---- GETFILE --------------------------------------------------------------------

namespace {

constexpr size_t kArea = sizeof(GlobalFhData::scratchArea);

// A text answer: into scratchArea with its NUL, its length as the value.
void AnswerText(const char *text, uint32_t *value) {
  char *area = pGlobalFhData->scratchArea;
  size_t n = text ? strnlen(text, kArea - 1) : 0;
  if (n) memcpy(area, text, n);
  area[n] = 0;
  *value = static_cast<uint32_t>(n);
}

uint32_t OpenMode(const FCB *fcb) {
  if (fcb->modeBits & FH_MODE_LOCKCHECK) return 4;
  if (fcb->modeBits & FH_MODE_EXCLUSIVE) return 1;
  if (fcb->modeBits & FH_MODE_SHARED) return 2;
  if (fcb->modeBits & FH_MODE_READONLY) return 3;
  return 0;
}

} // namespace

extern "C" FhErrorCode FhGetFileInfo(FCB *fcb, int code, uint32_t *value) {
  if (!fcb || !value || !pGlobalFhData) return FH_I05;
  // Answered here for every FCB: the server flags and the keep-alive of a
  // remote file come with the file manager's connections.
  if (code == 315 || code == 321) {
    *value = 0;
    return 0;
  }
  if (fcb->connection) return gFhUpper.remote.GetFileInfo(fcb, code, value);
  if (code < 257 || code > 321) return 0;

  // A kind block is read only behind an FCB of its kind (an XML FCB holds
  // another kind of block there).
  const bool isam = IsIsam(fcb) && fcb->kindBlock;
  const bool aam = IsAam(fcb) && fcb->kindBlock;
  char *area = pGlobalFhData->scratchArea;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(area);
  *value = 0;
  switch (code) {
  case 257:
  case 261:
    area[0] = 0;
    if (isam) (void)IsamInfoIndexName(fcb, area, kArea, value);
    else if (aam) (void)AamInfoIndexName(fcb, area, kArea, value);
    return 0;
  case 258: *value = fcb->recordLength; return 0;
  case 259: *value = fcb->eorType; return 0;
  case 263: AnswerText(fcb->path, value); return 0;
  case 266: *value = OpenMode(fcb); return 0;
  case 267: *value = 3; return 0;
  case 268:
  case 270:
  case 288:
  case 289: {
    static const IsamCounter kWhich[] = {kIsamDepth, kIsamSpin, kIsamActive, kIsamDeleted};
    int at = code == 268 ? 0 : code == 270 ? 1 : code == 288 ? 2 : 3;
    if (isam) (void)IsamInfoCounter(fcb, kWhich[at], value);
    return 0;
  }
  case 308:
    if (isam) (void)IsamInfoKindBits(fcb, value);
    else if (aam) (void)AamInfoKindBits(fcb, value);
    return 0;
  case 309:
  case 316:
    static_assert(kIsamSummaryCapacity <= kArea, "a summary fits the scratch area");
    if (isam) {
      (void)IsamInfoSummary(fcb, code == 309 ? kIsamSummaryFull : kIsamSummaryShort, bytes,
                            kArea, value);
    } else {
      area[0] = 0;
    }
    return 0;
  case 313:
    area[0] = 0;
    if (isam) (void)IsamInfoCurrentKey(fcb, area, kArea, value);
    else if (aam) (void)AamInfoSearchText(fcb, area, kArea, value);
    return 0;
  case 319:
    if (aam) (void)AamInfoPositionSize(fcb, value);
    return 0;
  case 320:
    area[0] = 0;
    if (aam) (void)AamInfoNames(fcb, area, kArea, value);
    return 0;
  default:
    area[0] = 0;
    return 0;
  }
}
