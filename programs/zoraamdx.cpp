// zoraamdx.cpp - the shell command that builds an AAM index from a data
// file, or shows or repeats the command kept in one (-i, -r).  A thin main
// over the AAMDEX engine, which is linked in: a static command block, the
// program's answers for the information callback and the help text, key
// specifications continued on standard input after a ":", the banner, the
// file-size limit and the drop of extra privileges before any file opens.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fh_utilities.h"
#include "utilities/aam_cmd.h"
#include "utilities/host_glue.h"

namespace {

alignas(8) uint8_t gBlock[kCmdBlockSize];

const char kVersion[] = "1.0.0";

void CmdInterruptHandler(int) {
  // The build sees the flag at its next count check and ends through its
  // failure path, which removes what the run made.
  gAamInterrupted = 1;
}

// CmdInfoCallback of the program (the engine's CmdInfoCallback calls it
// through the seam): stands in for the host's callback, shows nothing and
// never cancels.
int ProgramInfoCallback(const char *) { return 0; }

// CmdHelp of the program: the usage text on the message stream.
void ProgramHelp(void) {
  const char *p = pCmdData ? AamCmd()->progName : "zoraamdx";
  char text[1200];
  snprintf(text, sizeof text,
           "\n%s [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\n%s {aam} -{i|r}\n"
           "  data - Data file spec                   aam  - Aam file spec\n"
           "  Lnnn - Record size for NULL file/Max record size for variable length records\n"
           "         (32765 Max)\nopts:\n"
           "  d=n = Don't care character is 'n'       i = get command line, this AAM file \n",
           p, p);
  CmdOutInfoString(text);
  CmdOutInfoString(
      "  n = no record count display             o[={n}] = Set AAM OS type           \n"
      "  p{nnn}{=|#}{'lll'} = Primary record     q = Quit if unable to OPEN data file\n"
      "  r = re-amdex per this AAM file          s = Allow space compressed records  \n"
      "  u = Convert lower case to upper case    v = Allow variable length records   \n"
      "  w = Write all records at End Of File    z = Discard Path in AAM header      \n");
  snprintf(text, sizeof text,
           "keyspecs: 1-10,x21-30,15-20,...etc   (95 keyspecs Max)\n"
           "  x = preceeding any key spec excludes from Aam file\n"
           "continuation: ':' character at end of line\nExamples:\n"
           "  %s TEST -1-10\n  %s TEST,TEST,L100 -uv1-10,20,30-40\n"
           "  %s TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n",
           p, p, p);
  CmdOutInfoString(text);
}

// One line of standard input: the first max characters kept, the rest
// read and dropped; the end of input (or an interrupted read) ends it.
void ReadContinuationLine(char *buf, int max) {
  int n = 0;
  for (;;) {
    char ch;
    ssize_t got = read(0, &ch, 1);
    if (got <= 0 || ch == '\n') break;
    if (n < max) buf[n++] = ch;
  }
  buf[n] = 0;
}

// The file-size limit, in blocks of 512 bytes: from just under 2 GiB,
// halving after each refusal, while above the current limit.
void RaiseFileSizeLimit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  uint64_t current = static_cast<uint64_t>(rl.rlim_cur) / 512;
  for (uint64_t candidate = 0x3FFFFF; candidate > current; candidate /= 2) {
    struct rlimit want = rl;
    want.rlim_cur = static_cast<rlim_t>(candidate * 512);
    if (setrlimit(RLIMIT_FSIZE, &want) == 0) return;
  }
}

// Group, then user, to the real identities; 0 or -1.
int DropPrivileges(void) {
  if (setgid(getgid()) != 0 || setuid(getuid()) != 0) return -1;
  if (getegid() != getgid() || geteuid() != getuid()) return -1;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  pCmdData = reinterpret_cast<CmdData *>(gBlock);
  gCmdHostGlue.InfoCallback = ProgramInfoCallback;
  gCmdHostGlue.Help = ProgramHelp;
  gAamGlue.bannerVersion = kVersion;
  gAamGlue.ReadContinuationLine = ReadContinuationLine;
  gAamGlue.program = 1;
  // Before anything is opened: a setuid install opens no file (the log
  // of -l or -q included) as its owner.
  RaiseFileSizeLimit();
  if (DropPrivileges() != 0) {
    fputs("Relinquishing super-powers failed.\n", stdout);
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = CmdInterruptHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  int32_t rc = FhAamIndex(argc, argv, nullptr, nullptr, stdout);
  return rc == 0 ? 0 : 1;
}
