// aam_command.cpp - the one entry of AAMDEX: the command block in its
// AAMDEX layout, the pre-options, the joined command line, -i and -r, the
// build and the clean-up on every way out.
#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "utilities/cmd_args.h"
#include "utilities/aam_cmd.h"

namespace {

// Carries one AAMDEX command from its arguments to a finished index, with all state in the shared
// command block. RunLocal splits or takes the arguments, strips the pre-options, joins the rest
// into cmdBuf and has it parsed; then the files are opened, the index is built and committed. For
// -i and -r the stored header of an existing index rewrites cmdBuf, and -r parses that text a
// second time. Failing and finished runs both leave through AamCmdCleanup, whose argument decides
// whether created files go. FhAamIndex guards the run, because there is one block for all.
const char *ArgText(const AamCmdData *c, int i) { return CmdArgText(c->argVector, c->argKind, i); }

bool JoinArgs(const AamCmdData *c, int from, char *out, size_t cap) {
  return CmdJoinArgs(c->argVector, c->argKind, c->argCount, from, out, cap);
}

// The command as given, one message per argument; false for an argument
// too long to show.
bool Echo(const AamCmdData *c) {
  for (int i = 0; i < c->argCount; i++) {
    const char *a = ArgText(c, i);
    if (strlen(a) > 2046) return false;
    if (!gCmdLine) {
      CmdOut("%s ", a);
      continue;
    }
    // argKind is the delimiter the splitter noted, so the echo can put quotes and commas back; a
    // single-quoted argument comes back in double quotes.
    switch (c->argKind[i]) {
    case '"':
      CmdOut("\"%s\"", a);
      break;
    case '\'':
      CmdOut(" \"%s\"", a);
      break;
    case ',':
      CmdOut("%s,", a);
      break;
    default:
      CmdOut(" %s ", a);
      break;
    }
  }
  CmdOutInfoString("\n");
  return true;
}

// Shows the failing step's message and cleans up with removal.
int FailWith(int code) {
  AamCmdData *c = AamCmd();
  if (code == kAamInterruptCode) CmdOutInfoString("Processing aborted via user interrupt.\n");
  else if (c->message[0]) CmdOut("%s\n", c->message);
  // LoadUpperTable returns these two codes after it has filled upperName, so the name shown is the
  // one that failed.
  if (code == -145 || code == -146) CmdOut("\nAAM Uppercase translation: file = '%s'\n", c->upperName);
  // Clean-up with removal also closes the message stream, so every message has to be written
  // before it.
  AamCmdCleanup(1);
  return code;
}

int RunLocal(int32_t argc, char **argv, char *command, FILE *stream) {
  AamCmdData *c = AamCmd();
  if (command) {
    if (gAamGlue.program) {
      // The program's own name leads its command: TABs are blanks, the
      // first word goes.
      for (char *q = command; *q; q++)
        if (*q == '\t') *q = ' ';
      while (*command == ' ') command++;
      // A quoted program name ends at its closing quote, so blanks inside it do no harm: "my
      // tools/zoraamdx" IN OUT -1-5 leaves IN OUT -1-5. Without a closing quote nothing is left.
      if (*command == '"') {
        char *q = strchr(command + 1, '"');
        command = q ? q + 1 : command + strlen(command);
      } else {
        while (*command && *command != ' ') command++;
      }
      while (*command == ' ') command++;
    }
    gCmdLine = command;
    // The counts 9 and 7 include the NUL; the longer name fills progName exactly.
    memcpy(c->progName, gAamGlue.program ? "zoraamdx" : "AAMDEX", gAamGlue.program ? 9 : 7);
    BreakUpCmdLine(command);
  } else {
    gCmdLine = nullptr;
    memcpy(c->progName, "zoraamdx", 9);
    c->argCount = CmdTakeArgs(c->argVector, argc, argv);
  }
  // Has to come before the allocations, whose pointers it nulls, and before any AamCmdCleanup,
  // which takes a descriptor of 0 or more as open.
  AamCmdDefaults();
  c->infoStream = stream;
  int next = CmdLogOption(c->argVector, c->argKind, c->argCount, !gAamGlue.program, c->pathWork,
                          &c->infoStream, &c->logOpened);
  c->bucketRows = static_cast<uint8_t *>(CmdMalloc(kAamBucketRowsSize));
  // One byte more than the command line takes: a continuation line keeps
  // 2047 characters behind the first byte, and its NUL.
  c->cmdBuf = static_cast<char *>(CmdMalloc(kAamCmdBufSize + 1));
  c->inBuf = static_cast<uint8_t *>(CmdMalloc(kAamInBufSize));
  // One test serves all three, since AamCmdCleanup frees what was obtained and passes over null
  // pointers.
  if (!c->bucketRows || !c->cmdBuf || !c->inBuf) {
    CmdOutInfoString("Insufficient memory.\n");
    AamCmdCleanup(1);
    return kAamNoMemory;
  }
  c->cmdBuf[0] = 0;
  if (c->infoStream) {
    fflush(c->infoStream);
    setvbuf(c->infoStream, nullptr, _IONBF, 0);
    if (!isatty(fileno(c->infoStream))) {
      c->interactive = 0;
      if (!Echo(c)) {
        CmdOutInfoString("\n\nCommand buffer overflow !!\n");
        AamCmdCleanup(1);
        return -144;
      }
    }
  }
  if (gAamGlue.bannerVersion)
    CmdOut("\nQUENLAR UNIX FILE AAMDEX COMMAND   %s", gAamGlue.bannerVersion);
  // The shortest command is a name and one argument with the options or keys. A lone -? ends here
  // too and gets the same help.
  if (c->argCount < 2) {
    CmdHelp();
    AamCmdCleanup(1);
    return kAamUsage;
  }
  c->startSeconds = static_cast<int64_t>(time(nullptr));
  CmdClockText(static_cast<time_t>(c->startSeconds), c->startTime);
  memset(&c->aamHeader, 0, sizeof c->aamHeader);
  memset(c->existSector, 0, sizeof c->existSector);
  memset(c->bucketRows, 0, kAamBucketRowsSize);
  // Pre-options stand before the first argument without "-". Here d and i mean diagnostics and the
  // INI file; behind the names the same letters are read by AamParseCommand with other meanings.
  // Letters not tested for are passed over.
  while (next < c->argCount && ArgText(c, next)[0] == '-') {
    const char *a = ArgText(c, next);
    int letter = tolower(static_cast<unsigned char>(a[1]));
    if (letter == 'd') {
      c->diagnostics = 1;
    } else if (letter == '?') {
      CmdHelp();
      AamCmdCleanup(1);
      return kAamUsage;
    } else if (letter == 'i') {
      if (!CmdIniOption(c->argVector, c->argKind, c->argCount, a, &next, c->iniName)) {
        CmdOutInfoString("Invalid parameter for -i option!\n");
        AamCmdCleanup(1);
        return -155;
      }
    }
    next++;
  }
  if (!JoinArgs(c, next, c->cmdBuf, kAamCmdBufSize)) {
    CmdOutInfoString("\n\nCommand buffer overflow !!\n");
    AamCmdCleanup(1);
    return -144;
  }
  static const char *const kPath[] = {"PLB_PATH", "ZORDB_DBPATH", "DBPATH"};
  // The first variable found decides, and later ones are not looked at. If its copy cannot be
  // allocated, searchPath stays null and the run goes on without a path.
  for (const char *name : kPath) {
    const char *v = CmdGetEnv(name);
    if (v == nullptr) continue;
    size_t n = strlen(v);
    c->searchPath = static_cast<char *>(CmdMalloc(static_cast<uint32_t>(n + 1)));
    if (c->searchPath) memcpy(c->searchPath, v, n + 1);
    break;
  }
  if (c->diagnostics) {
    if (c->iniName[0]) CmdOut("Using INI file: %s\n", c->iniName);
    else CmdOutInfoString("INI file NOT USED!\n");
  }
  // Emptied so that FailWith shows just a text left by the parse or a later step.
  c->message[0] = 0;
  int rc = AamParseCommand(c->cmdBuf);
  if (rc == kAamUsage) {
    AamCmdCleanup(1);
    return rc;
  }
  if (rc) return FailWith(rc);
  if (c->showHeader || c->rerun) {
    rc = AamReadExistingHeader();
    if (rc) return FailWith(rc);
    if (c->showHeader) {
      AamCmdCleanup(0);
      AamCloseInfoStream();
      return kAamShown;
    }
    // The rebuild starts from the stored command alone.
    c->rerun = 0;
    // Drops the old header's keys and option bits before cmdBuf is parsed again. rerun is 0 by
    // now; left set, it would make the parser refuse the first stored key with -147.
    memset(&c->aamHeader, 0, sizeof c->aamHeader);
    c->message[0] = 0;
    rc = AamParseCommand(c->cmdBuf);
    if (rc == kAamUsage) {
      AamCmdCleanup(1);
      return rc;
    }
    if (rc) return FailWith(rc);
  }
  if (gAamInterrupted) return FailWith(kAamInterruptCode);
  rc = AamOpenFiles();
  if (rc) return FailWith(rc);
  if (c->upperCase && c->upperTable == nullptr) CmdOutInfoString("AAM Uppercase translation: DEFAULT\n");
  else if (c->upperCase) CmdOut("AAM Uppercase translation: file = '%s'\n", c->upperName);
  else CmdOutInfoString("AAM Uppercase translation: NOT USED\n");
  CmdOut("Aamdexing %s into %s\n", c->inName, c->outName);
  c->recBuf = static_cast<uint8_t *>(CmdMalloc(kAamRecBufSize));
  if (c->recBuf == nullptr) {
    CmdOutInfoString("Temporary key storage allocation failed.\n");
    AamCmdCleanup(1);
    return kAamNoMemory;
  }
  rc = AamIndexMain();
  if (rc) {
    if (rc == kAamInterruptCode) CmdOutInfoString("Processing aborted via user interrupt.\n");
    else CmdOut("WARNING!  %s failed.\n", c->progName);
    AamCmdCleanup(1);
    return rc;
  }
  // These findings are known only once the whole data file has been read, hence the test after the
  // build. Option s sets variable and spaceComp together, which leaves tooLong as the one reason
  // to refuse such a file.
  if ((c->irregular && !c->variable) || (c->tabSeen && !c->spaceComp) || c->tooLong) {
    CmdOutInfoString("Data file is not in the correct format.  Aamdex file will be deleted.\n");
    AamCmdCleanup(1);
    return -152;
  }
  // Up to here the index exists under its temporary name, so the failures above leave an older
  // index in place.
  if (AamCommitIndex() != 0) {
    CmdOut("%s\n", "Unable to write segment of aamdex file");
    AamCmdCleanup(1);
    return -150;
  }
  // Clean-up without removal keeps the message stream open for the times below; AamCloseInfoStream
  // then ends it.
  AamCmdCleanup(0);
  time_t now = time(nullptr);
  char stop[9], elapsed[9];
  CmdClockText(now, stop);
  ctimex(static_cast<int32_t>(static_cast<int64_t>(now) - c->startSeconds), elapsed);
  CmdOut("Start time = %s  Stop time = %s  Elapsed time = %s\n", c->startTime, stop, elapsed);
  AamCloseInfoStream();
  return 0;
}

} // namespace

void AamCloseInfoStream(void) {
  AamCmdData *c = AamCmd();
  if (c == nullptr || c->infoStream == nullptr) return;
  fflush(c->infoStream);
  // A stream handed in by the caller is flushed and let go, not closed; logOpened marks the one
  // this run opened itself. With infoStream null a second call does nothing.
  if (c->logOpened) FileTableCloseDescriptor(fileno(c->infoStream), c->infoStream, nullptr);
  c->logOpened = 0;
  c->infoStream = nullptr;
}

void AamCmdCleanup(uint8_t deleteOutputs) {
  AamCmdData *c = AamCmd();
  if (c == nullptr) return;
  // Files are closed before they are removed, and the message stream goes after both, because a
  // failed close still has to be reported.
  if (c->inFd >= 0 && CmdCloseFd(&c->inFd) != 0) CmdOutInfoString("Close (txtFh) failed.\n");
  if (deleteOutputs && c->inputCreated) {
    CmdRemove(c->inName);
    c->inputCreated = 0;
  }
  if (c->outFd >= 0 && CmdCloseFd(&c->outFd) != 0) CmdOutInfoString("Close (aamFh) failed.\n");
  // Only the file this run was building goes: never the index by its name.
  if (deleteOutputs) AamDropIndex();
  if (deleteOutputs) AamCloseInfoStream();
  char **owned[] = {&c->searchPath, &c->cmdBuf};
  for (char **p : owned) {
    if (*p) CmdFree(*p);
    *p = nullptr;
  }
  uint8_t **bufs[] = {&c->bucketRows, &c->recBuf, &c->inBuf};
  for (uint8_t **p : bufs) {
    if (*p) CmdFree(*p);
    *p = nullptr;
  }
}

extern "C" int32_t FhAamIndex(int32_t argc, char **argv, char *command, const char *server,
                              FILE *stream) {
  if (server && server[0] && !gAamGlue.program)
    return CmdRemoteRun(argc, argv, command, server, 0, 1);
  // Tested before the block is touched: allocating it again would pull it from under the run that
  // holds it.
  if (CmdRunActive()) return kCmdBusy;
  if (CmdAllocateBlock() != 0) return kAamNoMemory;
  CmdSetRunActive(1);
  int32_t rc = RunLocal(argc, argv, command, stream);
  CmdSetRunActive(0);
  // gCmdLine points into the caller's string, which may be gone after the return.
  gCmdLine = nullptr;
  // A finished -i is a success for every caller.
  return rc == kAamShown ? 0 : rc;
}
