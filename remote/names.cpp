// names.cpp - remote names: the server part behind the last vertical bar,
// the default servers per access kind, and redirect files (a local file
// that holds a remote-name record).
#include <fcntl.h>
#include <string.h>

#include "core/sys.h"
#include "fh_remote.h"

namespace {

// Decides whether a file name belongs to a server and, if so, fills an FmanagerInfo record.
// ScanText splits a text at its last bar; the exported scanners build such a text from a default
// server or a macro expansion when the name has no bar of its own. They return 1 for a remote
// name, -1 for a file part too long to store and 0 otherwise. The defaults live in pGlobalFhData,
// where FhSetUseManagerIP replaces them.
constexpr size_t kRecordLong = sizeof(FmanagerInfo); // 772
constexpr size_t kRecordShort = 364;
// Reading past the longest record lets an oversized file be told apart: one of 800 bytes yields
// 800, not 772, and fails the size test.
constexpr size_t kReadProbe = kRecordLong + 100;
constexpr size_t kRemoteNameMax = 300;
constexpr size_t kShortNameMax = 95;
constexpr size_t kHostMax = 255;
constexpr uint32_t kOffRemoteName = 268;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Accepts the two magic words in either byte order, but both in the same one; memcpy spares the
// contents any alignment rule.
bool Magic(const void *contents) {
  uint32_t w[2];
  memcpy(w, contents, sizeof w);
  return (w[0] == FH_FMINFO_MAGIC1 && w[1] == FH_FMINFO_MAGIC2) ||
         (w[0] == __builtin_bswap32(FH_FMINFO_MAGIC1) && w[1] == __builtin_bswap32(FH_FMINFO_MAGIC2));
}

char **DefaultSlot(GlobalFhData *g, int kind) {
  switch (kind) {
  case 1: return &g->openManager;
  case 2: return &g->prepManager;
  case 3: return &g->spoolManager;
  case 4: return &g->serviceManager;
  case 5: return &g->alternateManagers;
  default: return nullptr;
  }
}

// Scans text whose last bar separates the file part from the server.
int ScanText(const char *text, FmanagerInfo *info) {
  GlobalFhData *g = pGlobalFhData;
  const char *bar = strrchr(text, '|');
  memset(info, 0, sizeof *info);
  info->magic1 = FH_FMINFO_MAGIC1;
  info->magic2 = FH_FMINFO_MAGIC2;
  info->family = 2;
  info->port = FH_FMINFO_PORT;
  if (g->serverSide == 1 || !bar) return 0;
  size_t fileLength = static_cast<size_t>(bar - text);
  // A file part the record cannot hold whole would name another file.
  if (fileLength > kRemoteNameMax) {
    if (g->errorCell) *g->errorCell = ENAMETOOLONG;
    return -1;
  }
  memcpy(info->remoteName, text, fileLength);
  info->remoteName[fileLength] = 0;
  const char *p = bar + 1;
  while (Blank(*p))
    p++;
  size_t n = 0;
  for (; *p && *p != ':'; p++)
    if (n < kHostMax) info->host[n++] = *p;
  info->host[n] = 0;
  if (*p == ':') {
    p++;
    uint32_t port = 0;
    bool tooBig = false;
    for (; *p >= '0' && *p <= '9'; p++) {
      // tooBig stays set once raised, so a long digit run that wraps port still ends as 0. Both
      // host:70000 and host: without digits give port 0; a missing colon keeps the preset port.
      port = port * 10 + static_cast<uint32_t>(*p - '0');
      if (port > 65535) tooBig = true;
    }
    info->port = tooBig ? 0 : static_cast<uint16_t>(port);
    while (*p && *p != ')')
      p++;
  }
  while (Blank(*p))
    p++;
  return *p ? 0 : 1;
}

} // namespace

extern "C" {

int FhScanForFmanagerInfo(const char *name, FmanagerInfo *info, FCB *fcb, int kind) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || !name || !info) return 0;
  if (strchr(name, '|')) return ScanText(name, info);
  if (g->serverSide == 1 || g->serverSide2 == 1) return 0;
  char **slot = kind >= 1 && kind <= 3 ? DefaultSlot(g, kind) : nullptr;
  if (!slot || !*slot) return 0;
  // A redirect file is looked for only when a default server is set. A result of 0 leaves
  // fcb->path alone, so name stays valid below even if it is that path.
  if (kind == 2 && fcb && FhCheckForMfdFile(fcb, name, info)) return 1;
  const char *def = *slot;
  while (Blank(*def))
    def++;
  if (!*def) return 0;
  size_t a = strlen(name), b = strlen(def);
  // Two extra bytes hold the added bar and the terminator: a.dat with srv:80 needs 5 + 1 + 6 + 1 =
  // 13.
  char *text = static_cast<char *>(OsMalloc(a + b + 2));
  if (!text) return 0;
  memcpy(text, name, a);
  size_t at = a;
  if (*def != '|') text[at++] = '|';
  memcpy(text + at, def, b + 1);
  int r = ScanText(text, info);
  OsFree(text);
  return r;
}

int FhScanForFmanagerInfo4Macro(const char *name, FmanagerInfo *info, FCB *fcb, int kind) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || !name || !info) return 0;
  if (!strchr(name, '|') && g->serverSide != 1 && g->serverSide2 != 1 && strlen(name) < FH_NAME_MAX) {
    char copy[FH_NAME_MAX], out[FH_NAME_MAX];
    strcpy(copy, name);
    char *expanded = MacroFN(copy, out);
    const char *bar = expanded == out ? strrchr(out, '|') : nullptr;
    if (bar) {
      size_t a = strlen(name), b = strlen(bar);
      char *text = static_cast<char *>(OsMalloc(a + b + 1));
      if (!text) return 0;
      // Joins the name as given, not its expansion, to the expanded server part: if N expands to
      // d/x|srv:80, the text scanned is N|srv:80.
      memcpy(text, name, a);
      memcpy(text + a, bar, b + 1);
      int r = ScanText(text, info);
      OsFree(text);
      if (r == 1) info->flags |= 1;
      return r;
    }
  }
  return FhScanForFmanagerInfo(name, info, fcb, kind);
}

int FhSetUseManagerIP(const char *text, int length, int kind) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return 0;
  char **slot = DefaultSlot(g, kind);
  if (!slot) return 0;
  // The old value goes first, so null text or a length of 0 clears the default and returns 0. The
  // text must not point into the stored value.
  OsFree(*slot);
  *slot = nullptr;
  if (!text || length <= 0) return 0;
  size_t n = strnlen(text, static_cast<size_t>(length));
  char *copy = static_cast<char *>(OsMalloc(n + 1));
  if (!copy) return 0;
  memcpy(copy, text, n);
  copy[n] = 0;
  *slot = copy;
  return 1;
}

int FhCheckForMfdSize(int64_t size, const void *contents) {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->serverSide) return 0;
  if (size != static_cast<int64_t>(kRecordLong) && size != static_cast<int64_t>(kRecordShort)) return 0;
  return !contents || Magic(contents);
}

int FhCheckForMfdFile(FCB *fcb, const char *name, FmanagerInfo *info) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || g->serverSide || !name || !info || strlen(name) >= FH_NAME_MAX) return 0;
  char path[FH_NAME_MAX];
  strcpy(path, name);
  int fd = FhPathOpen(fcb, path, O_RDONLY, 0);
  if (fd < 0) return 0;
  uint8_t bytes[kReadProbe];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = SysRead(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  (void)SysClose(fd);
  if (!FhCheckForMfdSize(static_cast<int64_t>(got), bytes)) return 0;
  memset(info, 0, sizeof *info);
  memcpy(info, bytes, got);
  // The record came from a file: its texts end inside their fields.
  info->host[kHostMax] = 0;
  // The short form ends 96 bytes into remoteName, 268 + 96 = 364, so index 95 is its last byte.
  if (got == kRecordShort)
    info->remoteName[kShortNameMax] = 0;
  else
    info->remoteName[kRemoteNameMax] = 0;
  static_assert(offsetof(FmanagerInfo, remoteName) == kOffRemoteName, "remote name at 268");
  if (!fcb) return 1;
  size_t n = strlen(info->remoteName);
  char *copy = static_cast<char *>(OsMalloc(n + 1));
  if (!copy) return 0;
  memcpy(copy, info->remoteName, n + 1);
  // The copy is complete before the old path is freed, so a failed allocation leaves the FCB
  // unchanged.
  OsFree(fcb->path);
  fcb->path = copy;
  fcb->pathLength = static_cast<uint16_t>(n + 1);
  return 1;
}

} // extern "C"
