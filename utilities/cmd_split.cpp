// cmd_split.cpp - one command string into the argument vector of a run,
// in place, with how each argument was delimited (argKind).
//
// A quoted argument keeps one marker byte in front of its text (the
// opening quote, blanked, or a NUL where it ended the argument before), so
// every reader of the vector skips the first byte of a quoted argument,
// the first argument's included.
#include <string.h>

#include "utilities/cmd_data.h"

namespace {

struct Splitter {
  CmdData *c;
  int slot;

  bool Empty() const { return c->argVector[slot] == nullptr; }
  void Start(char *at, uint8_t kind) {
    c->argVector[slot] = at;
    c->argKind[slot] = kind;
  }
  // Rules 5 and 6: the last slot starts anew where it stands.
  void AdvanceOrRestart() {
    if (slot < kCmdMaxArgs) slot++;
    c->argVector[slot] = nullptr;
    c->argKind[slot] = 0;
  }
};

bool SkipBlank(char ch) { return ch != 0 && static_cast<unsigned char>(ch) <= 32; }

} // namespace

extern "C" void BreakUpCmdLine(char *command) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  memset(c->argVector, 0, sizeof c->argVector);
  memset(c->argKind, 0, sizeof c->argKind);
  c->argVector[0] = c->progName;
  c->argCount = 1;
  if (command == nullptr) return;
  Splitter s{c, 1};
  bool single = false, quoted = false, rstring = false;
  char *p = command;
  s.Start(p, 0);
  if (*p == '"') {
    *p = ' ';
    s.Start(p, '"');
    quoted = true;
    p++;
  }
  while (*p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (single && !quoted && !rstring) {
      if (b == '\'') single = false;
      p++;
      continue;
    }
    if (b == '\'' && !quoted && !rstring) {
      single = true;
      if (s.Empty()) s.Start(p, 0);
      p++;
      continue;
    }
    if (rstring) {
      if (b == '"') rstring = false;
      p++;
      continue;
    }
    if (b < 32) {
      p++;
      continue;
    }
    if (quoted && b == '"') {
      *p = 0;
      quoted = false;
      if (p[1] == '"') {
        s.AdvanceOrRestart();
        p[1] = ' ';
        s.Start(p + 1, '"');
        quoted = true;
        p += 2;
        continue;
      }
      char *q = p + 1;
      while (SkipBlank(*q)) q++;
      if (q != p + 1) c->argKind[s.slot] = '\'';
      p = q;
      if (*p == 0) break;
      s.AdvanceOrRestart();
      if (*p == '"') {
        *p = ' ';
        s.Start(p, '"');
        quoted = true;
        p++;
      } else {
        s.Start(p, 0);
      }
      continue;
    }
    if (quoted) {
      p++;
      continue;
    }
    if (b == '"') {
      char prev = p > command ? p[-1] : 0;
      if (prev == 'r' || prev == 'R') {
        rstring = true;
        if (s.Empty()) s.Start(p, 0);
        p++;
        continue;
      }
      if (prev == '\\') {
        memmove(p - 1, p, strlen(p) + 1);
        continue; // the quote now stands at p - 1 as a plain character
      }
      if ((prev == '#' || prev == '=') && p[1] != 0 && p[2] == '"') {
        p += 3;
        continue;
      }
      if (!s.Empty()) {
        s.AdvanceOrRestart();
        *p = 0;
      } else {
        *p = ' ';
      }
      s.Start(p, '"');
      quoted = true;
      p++;
      continue;
    }
    if (b == ',') {
      *p = 0;
      if (s.slot == kCmdMaxArgs) {
        p++;
        continue;
      }
      if (s.Empty()) s.Start(p, 0);
      c->argKind[s.slot] = ',';
      p++;
      while (SkipBlank(*p)) p++;
      if (*p == 0) break;
      if (s.slot < kCmdMaxArgs) {
        s.slot++;
        c->argVector[s.slot] = nullptr;
        c->argKind[s.slot] = 0;
      }
      continue;
    }
    if (b == ' ') {
      char prev = p > command ? p[-1] : 0;
      if ((prev == '#' || prev == '=') && (p[1] == ',' || p[1] == ' ')) {
        p++;
        continue;
      }
      *p = 0;
      p++;
      while (SkipBlank(*p)) p++;
      if (*p == 0) break;
      if (s.slot < kCmdMaxArgs) {
        s.slot++;
        s.Start(p, ' ');
      }
      continue;
    }
    if (s.Empty()) s.Start(p, 0);
    p++;
  }
  int count = s.Empty() ? s.slot : s.slot + 1;
  c->argVector[count] = nullptr;
  c->argCount = count;
}
