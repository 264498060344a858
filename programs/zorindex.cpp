// zorindex.cpp - the shell command that builds an ISAM index from a data
// file, shows or repeats the command kept in one (-i, -r) and compacts one
// (-c).  A thin main over the INDEX engine, which is linked in: a static
// command block, the program's answers for the information callback, the
// help text and the work area, the banner, and SIGINT.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fh_utilities.h"
#include "utilities/cmd_data.h"
#include "utilities/host_glue.h"

namespace {

alignas(8) uint8_t gBlock[kCmdBlockSize];

const char kVersion[] = "1.0.0";

volatile sig_atomic_t gInterrupted = 0;

// SIGINT: only a flag.  The run sees it at its next cancel point (the
// information callback) and ends through its failure path, which removes
// a partial index and restores an index compacted in place.
void CmdInterruptHandler(int) { gInterrupted = 1; }

// CmdInfoCallback of the program: shows nothing; asks to cancel only
// after SIGINT.
int ProgramInfoCallback(const char *) { return gInterrupted ? 1 : 0; }

// CmdHelp of the program: the usage text on the message stream.
void ProgramHelp(void) {
  static const char *const kPieces[] = {
      "\n%s [-l{log}] {data}[,{isi}[,{Lnnn}[,{tmppath}]]] -[{opts}]{keyspecs}",
      "\n%s isi -[i|r]",
      "\n  data - Data file spec              ",
      "    isi  - Index file spec",
      "\n  Lnnn - Record size for NULL file/Max record size for variable length records",
      "\n         (65533 Max)",
      "\n  tmppath - Location of temporary work files",
      "\nopts:\n",
      "  b = Treat space comp as binary char  ",
      "  c[={n}] = Compact ISI file\n",
      "  d = Allow duplicate keys             ",
      "  e = Error file of duplicate keys\n",
      "  f={nn} = Binary data & no EOR        ",
      "  g={nn} = Binary data with EOR\n",
      "  i = Display file index info          ",
      "  m{nn} = Max sector fill percent\n",
      "  n = Don't allow duplicate keys       ",
      "  n0= Duplicate keys ignored for NODUP\n",
      "  n$= Quietly ignore duplicate keys    ",
      "  o[={n}] = Set ISI OS type\n",
      "  p{nnn}{=|#}{c} = Primary record      ",
      "  q = Quit if unable to OPEN data file\n",
      "  r = Reindex file using index info    ",
      "  s = Allow space compression\n",
      "  u = Convert lower case to upper case ",
      "  v = Allow variable length records\n",
      "  w = Write all records at End Of File ",
      "  x = Disable record count\n",
      "  y = Don't put Drive in ISI header    ",
      "  z = Discard Path in ISI header\n",
      "  keyspecs: 1-10,21-30,15-20,...etc;  Up to 150 bytes can be used",
      "\nExamples: %s test,test,l100 -un,p11=A,1-10,20,30-40\n",
      "          %s test.dat,test.is2 -11-20,1-5,7-8,21-30\n",
  };
  char text[200];
  for (const char *piece : kPieces) {
    const char *s = piece;
    if (strstr(piece, "%s")) {
      snprintf(text, sizeof text, piece, "zorindex", "zorindex");
      s = text;
    }
    CmdOutInfoString(s);
  }
}

// The work area from the program break, halving on refusal, never given
// back.
uint32_t ProgramHugemem(uint32_t bytes) {
  CmdData *c = Cmd();
  if (c == nullptr) return 0;
  uint32_t n = bytes;
  while (n >= 8192) {
    void *p = sbrk(static_cast<intptr_t>(n));
    if (p != reinterpret_cast<void *>(-1)) {
      c->sortMem = p;
      return n;
    }
    n /= 2;
  }
  c->sortMem = nullptr;
  return 0;
}

// As the library's, but the work area stays (it is part of the break).
void ProgramFreeBuffers(void) {
  CmdData *c = Cmd();
  if (c) c->sortMem = nullptr;
  CmdFreeBuffersAll();
}

} // namespace

int main(int argc, char **argv) {
  pCmdData = reinterpret_cast<CmdData *>(gBlock);
  gCmdHostGlue.InfoCallback = ProgramInfoCallback;
  gCmdHostGlue.Help = ProgramHelp;
  gCmdHostGlue.Hugemem = ProgramHugemem;
  gCmdHostGlue.FreeBuffers = ProgramFreeBuffers;
  gCmdProgram.bannerVersion = kVersion;
  gCmdProgram.program = 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = CmdInterruptHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  int32_t rc = FhSortIndex(argc, argv, nullptr, nullptr, stdout, 0);
  // A run that was past its last cancel point when the signal came has
  // finished its work: it is no failure.
  if (gInterrupted && rc != 0) {
    fputs("Processing aborted via user interrupt.\n", stdout);
    fflush(stdout);
    return 1;
  }
  return rc == 0 ? 0 : 1;
}
