// ini_reader.cpp - the utilities' own INI reader and the configuration
// lookup built on it: the utility INI file of -i, then the host, then the
// process environment.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"

namespace {

// One line at a time out of a 900-byte window.  The window is the
// reader's for one lookup only, so it lives with the lookup.
struct IniReader {
  int fd;
  char window[kCmdIniWindow + 1];
  int unread;   // bytes behind the cursor not yet returned
  char *cursor;
  char *line;   // the line last returned
};

int FillFrom(IniReader &r, int at) {
  ssize_t got = SysRead(r.fd, r.window + at, static_cast<size_t>(kCmdIniWindow - at));
  return got > 0 ? static_cast<int>(got) : 0;
}

// The next line's length with its line feed; 0 at the end of the file.
int ReadLine(IniReader &r) {
  if (r.unread == 0) {
    r.cursor = r.window;
    r.unread = FillFrom(r, 0);
    if (r.unread == 0) return 0;
  }
  char *lf;
  while ((lf = static_cast<char *>(memchr(r.cursor, '\n', static_cast<size_t>(r.unread)))) ==
         nullptr) {
    if (r.unread == kCmdIniWindow) {
      // A full window without a line feed comes back as one piece.
      r.window[kCmdIniWindow] = 0;
      r.line = r.window;
      r.unread = 0;
      return kCmdIniWindow;
    }
    memmove(r.window, r.cursor, static_cast<size_t>(r.unread));
    r.cursor = r.window;
    int got = FillFrom(r, r.unread);
    if (got == 0) {
      // A last line without a line feed still comes back.
      r.window[r.unread] = '\n';
      r.unread++;
    } else {
      r.unread += got;
    }
  }
  r.line = r.cursor;
  int length = static_cast<int>(lf - r.cursor) + 1;
  r.cursor = lf + 1;
  r.unread -= length;
  *lf = 0;
  if (lf > r.line && lf[-1] == '\r') lf[-1] = 0;
  return length;
}

bool Blank(char ch) { return ch == ' ' || ch == '\t'; }

// The section name of a header line into out, or false for another line.
bool SectionName(const char *line, char *out, size_t size) {
  if (line[0] != '[') return false;
  const char *close = strchr(line, ']');
  if (close == nullptr) return false;
  const char *a = line + 1;
  while (a < close && Blank(*a)) a++;
  const char *b = close;
  while (b > a && Blank(b[-1])) b--;
  size_t n = static_cast<size_t>(b - a);
  if (n >= size) n = size - 1;
  memcpy(out, a, n);
  out[n] = 0;
  return true;
}

// Reads up to the header of the section; false when it is not there.
bool FindSection(IniReader &r, const char *section) {
  char name[kCmdIniWindow + 1];
  while (ReadLine(r)) {
    if (SectionName(r.line, name, sizeof name) && strcasecmp(name, section) == 0) return true;
  }
  return false;
}

// The next entry of the current section: key and value cut out of the
// line in place; false at the section's end.
bool NextEntry(IniReader &r, char **key, char **value) {
  while (ReadLine(r)) {
    if (r.line[0] == '[') return false;
    char *eq = strchr(r.line, '=');
    if (eq == nullptr) continue;
    char *k = r.line, *kEnd = eq;
    while (kEnd > k && Blank(kEnd[-1])) kEnd--;
    *kEnd = 0;
    char *v = eq + 1;
    while (Blank(*v)) v++;
    char *vEnd = v + strlen(v);
    while (vEnd > v && Blank(vEnd[-1])) vEnd--;
    *vEnd = 0;
    *key = k;
    *value = v;
    return true;
  }
  return false;
}

// Appends a name to a list of NUL-ended names closed by a second NUL.
void ListAdd(char *out, int size, int &pos, const char *name) {
  for (const char *p = name; *p; p++)
    if (size - pos > 3) out[pos++] = *p;
  if (size - pos > 2) out[pos++] = 0;
}

void ListClose(char *out, int size, int pos) {
  if (pos < size) out[pos] = 0;
  if (pos + 1 < size) out[pos + 1] = 0;
}

} // namespace

extern "C" {

int GetPlbProfileStringUtil(const char *section, const char *key, const char *defaultText,
                            char *out, int size, const char *iniName) {
  if (out == nullptr || size <= 0) return 0;
  size_t dn = defaultText ? strlen(defaultText) : 0;
  if (dn > static_cast<size_t>(size - 1)) dn = static_cast<size_t>(size - 1);
  if (dn) memcpy(out, defaultText, dn);
  out[dn] = 0;
  if (iniName == nullptr) return static_cast<int>(dn);
  char path[kCmdNameSize];
  size_t pn = strnlen(iniName, sizeof path);
  if (pn >= sizeof path) return static_cast<int>(dn);
  memcpy(path, iniName, pn + 1);
  FhInsertPlbCurDir(path, sizeof path);
  IniReader r{};
  r.fd = SysOpen(path, O_RDONLY, 0);
  if (r.fd < 0) return static_cast<int>(dn);
  int result = -1;
  if (section == nullptr) {
    char name[kCmdIniWindow + 1];
    int pos = 0;
    while (ReadLine(r))
      if (SectionName(r.line, name, sizeof name)) ListAdd(out, size, pos, name);
    ListClose(out, size, pos);
    result = pos;
  } else if (FindSection(r, section)) {
    char *k, *v;
    if (key == nullptr) {
      int pos = 0;
      while (NextEntry(r, &k, &v)) ListAdd(out, size, pos, k);
      ListClose(out, size, pos);
      result = pos;
    } else {
      while (NextEntry(r, &k, &v)) {
        if (strcasecmp(k, key) != 0) continue;
        size_t vn = strlen(v);
        if (vn > static_cast<size_t>(size - 1)) vn = static_cast<size_t>(size - 1);
        memcpy(out, v, vn);
        out[vn] = 0;
        result = static_cast<int>(vn);
        break;
      }
    }
  }
  int32_t fd = r.fd;
  CmdCloseFd(&fd);
  return result >= 0 ? result : static_cast<int>(strlen(out));
}

char *CmdGetEnv(const char *name) {
  if (name == nullptr) return nullptr;
  CmdData *c = Cmd();
  // The -i file belongs to the run that named it.
  if (c && CmdRunActive() && c->iniName[0]) {
    if (GetPlbProfileStringUtil("environment", name, "", c->iniValue, sizeof c->iniValue,
                                c->iniName) > 0)
      return c->iniValue;
  }
  if (char *v = CmdGetEnvFromRun(name)) return v;
  return getenv(name);
}

} // extern "C"
