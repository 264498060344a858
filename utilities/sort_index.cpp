// sort_index.cpp - the one entry of SORT and INDEX: the command block, the
// pre-options, the joined command line, the grammar and the file layer,
// the run, its messages and the clean-up on every way out.
#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/sys.h"
#include "core/upper.h"
#include "utilities/cmd_args.h"
#include "utilities/cmd_data.h"
#include "utilities/host_glue.h"
#include "utilities/messages.h"
#include "utilities/run_files.h"
#include "utilities/sort_run.h"

namespace {

// Text of argument i; the kind mark is handed over with it because quoting is kept beside the
// vector, not in the text.
const char *ArgText(const CmdData *c, int i) { return CmdArgText(c->argVector, c->argKind, i); }

bool JoinArgs(const CmdData *c, int from, char *out, size_t cap) {
  return CmdJoinArgs(c->argVector, c->argKind, c->argCount, from, out, cap);
}

// Arguments from a vector are printed plain. Those broken out of a command string are dressed
// again by their kind mark, and both quote kinds come out as double quotes: 'my file' is echoed as
// "my file" with a blank in front.
void Echo(const CmdData *c) {
  FILE *f = c->infoStream;
  for (int i = 0; i < c->argCount; i++) {
    const char *a = ArgText(c, i);
    if (!gCmdLine) {
      fprintf(f, "%s ", a);
      continue;
    }
    switch (c->argKind[i]) {
    case '"':
      fprintf(f, "\"%s\"", a);
      break;
    case '\'':
      fprintf(f, " \"%s\"", a);
      break;
    case ',':
      fprintf(f, "%s,", a);
      break;
    default:
      fprintf(f, " %s ", a);
      break;
    }
  }
  fputc('\n', f);
}

// Reads digits up to the first other character, so text without a leading digit gives 0.
uint32_t LeadingNumber(const char *p) {
  uint64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    // Held at the 32-bit maximum after each digit, so the next step is at most 4294967295 * 10 + 9
    // and cannot overflow 64 bits, however many digits follow.
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// Releases what the run holds and closes its message stream.
int Release(int result) {
  CmdFreeBuffers();
  CmdCloseInfoStream();
  return result;
}

// The smallest work area worth sorting in: room for the merge's inputs.
constexpr int32_t kMinEntriesPerArea = 32;

// Runs one command in the zeroed block. Every exit before the work starts goes through Release;
// once files may be open, CmdCloseAllFiles comes first. Later failures are only noted in result,
// failed and outputOk, so that one common tail closes, commits or drops the output.
int RunLocal(int32_t argc, char **argv, char *command, FILE *stream, uint8_t sortFlag) {
  CmdData *c = pCmdData;
  if (command) {
    gCmdLine = command;
    BreakUpCmdLine(command);
  } else {
    // A null gCmdLine also tells Echo that the arguments came as a vector and carry no quoting to
    // restore.
    gCmdLine = nullptr;
    c->argCount = CmdTakeArgs(c->argVector, argc, argv);
  }
  if (sortFlag) {
    c->isSort = 1;
    memcpy(c->progName, "SORT", 5);
  } else {
    c->isIndex = 1;
    memcpy(c->progName, "INDEX", 6);
  }
  // Must come before the log option and the pre-options, or it would undo what they set.
  CmdSetDefaults();
  c->infoStream = stream;
  // May replace the caller's stream with a log, and returns the index of the first argument still
  // to be read.
  int next = CmdLogOption(c->argVector, c->argKind, c->argCount, true, c->pathWork,
                          &c->infoStream, &c->logOpened);
  if (c->infoStream) {
    // Unbuffered before anything more is written to it.
    fflush(c->infoStream);
    setvbuf(c->infoStream, nullptr, _IONBF, 0);
    // Output going to a file or pipe gets the command echoed, so the log shows what was run.
    if (!isatty(fileno(c->infoStream))) {
      c->interactive = 0;
      Echo(c);
    }
    if (gCmdProgram.bannerVersion) {
      fprintf(c->infoStream, "\nQUENLAR %s COMMAND   %s", c->progName, gCmdProgram.bannerVersion);
      fflush(c->infoStream);
    }
  }
  if (c->argCount < 2) {
    CmdHelp();
    return Release(-12);
  }
  c->startSeconds = static_cast<int64_t>(time(nullptr));
  CmdClockText(static_cast<time_t>(c->startSeconds), c->startTime);
  c->outBuf = static_cast<uint8_t *>(CmdMalloc(kCmdOutBufSize));
  c->inBuf = static_cast<uint8_t *>(CmdMalloc(kCmdInBufSize));
  c->cmdBuf = static_cast<char *>(CmdMalloc(kCmdBufSize));
  // One test covers all three requests, so Release has to cope with a mix of obtained and null
  // buffers.
  if (!c->outBuf || !c->inBuf || !c->cmdBuf) {
    CmdOutInfoString("Insufficient Memory for Buffers.\n");
    return Release(-9);
  }
  c->outPtr = c->outBuf;
  c->outFree = static_cast<int32_t>(kCmdOutBufSize);
  // Pre-options end at the first argument without a leading dash; the rest is the command for the
  // grammar. An unknown letter, or a dash alone, is skipped without a message.
  while (next < c->argCount && ArgText(c, next)[0] == '-') {
    const char *a = ArgText(c, next);
    switch (tolower(static_cast<unsigned char>(a[1]))) {
    case '0':
      c->sortMethod = 0;
      break;
    case '1':
      c->sortMethod = 1;
      break;
    case '?':
      CmdHelp();
      return Release(-12);
    case 'd':
      c->diagnostics = 1;
      break;
    case 'i': {
      // Gets next by address because the option's value may stand in a following argument; the
      // common next++ then steps past the last one used.
      if (!CmdIniOption(c->argVector, c->argKind, c->argCount, a, &next, c->iniName)) {
        CmdOutInfoString("Invalid parameter for -i option!\n");
        return Release(-11);
      }
      break;
    }
    case 'm': {
      uint32_t v = LeadingNumber(a + 2);
      if (v != c->memLimit) {
        c->memLimit = v;
        CmdOut("Max memory set to %ld.\n", static_cast<long>(v));
      }
      break;
    }
    case 't': {
      uint32_t v = LeadingNumber(a + 2);
      // The limit sizes the train table at 8 bytes a train, so the largest value, 16383, costs
      // 131064 bytes. -t0 and -t16384 are refused and leave the old limit.
      if (v >= 1 && v < 16384) {
        c->trainMax = static_cast<int32_t>(v);
        CmdOut("Max sort trains set to %ld.\n", static_cast<long>(v));
      } else {
        CmdOut("Max sort trains value %lu is out of range (1 to 16383); the limit stays %ld.\n",
               static_cast<unsigned long>(v), static_cast<long>(c->trainMax));
      }
      break;
    }
    default:
      break;
    }
    next++;
  }
  if (!JoinArgs(c, next, c->cmdBuf, kCmdBufSize)) {
    CmdOut("%s\n", CmdCodeText(-144));
    return Release(-144);
  }
  if (c->diagnostics) {
    if (c->iniName[0]) CmdOut("Using INI file: %s\n", c->iniName);
    else CmdOutInfoString("INI file NOT USED!\n");
  }
  // The grammar works directly on cmdBuf, which therefore has to stay allocated and unchanged
  // until the run ends.
  int rc = parseMain(c->cmdBuf);
  if (rc == -20 || rc == -12) {
    // An empty SORT input still puts its (empty) output in place.
    int result = rc == -20 ? 0 : 1;
    CmdCloseAllFiles(0);
    // Only the empty input (-20) has an output to commit; -12 just closes the files and returns 1.
    if (rc == -20 && CmdCommitOutput() != 0) result = 1;
    return Release(result);
  }
  if (rc != 0) {
    CmdOut("%s\n", CmdCodeText(rc));
    CmdCloseAllFiles(1);
    return Release(rc);
  }
  c->keyLen = c->keyLen > 0 ? c->keyLen : 0;
  // Each entry is 10 leading bytes followed by the key: a 20-byte key makes 30-byte entries. The
  // merge compares from byte 10 on.
  c->entryLen = c->keyLen + 10;
  if (c->isIndex) {
    c->tagKind = 1;
    c->outputHook = WriteTagRecord;
  } else if (c->tagKind == 1) {
    // A tag sort asked for as kind 1 takes the entry length as its kind. That is at least 10, so
    // the test for kinds above 4 below finds it and writes the header.
    c->tagKind = static_cast<uint8_t>(c->entryLen);
  }
  // One 64-bit work file offset for each train.
  c->trainTable = static_cast<uint64_t *>(CmdMalloc(static_cast<uint32_t>(c->trainMax) * 8u));
  if (c->trainTable == nullptr) {
    CmdOutInfoString("Sort train memory allocation failed.\n");
    CmdCloseAllFiles(1);
    return Release(-9);
  }
  if (hugemem(c->memLimit) == 0 ||
      static_cast<int32_t>(c->sortMemSize / static_cast<uint32_t>(c->entryLen + 4)) - 1 <
          kMinEntriesPerArea) {
    CmdOutInfoString("Memory allocation failed.\n");
    CmdCloseAllFiles(1);
    return Release(-9);
  }
  c->trainWrite = c->trainRead = c->trainTable;
  int result = 0;
  bool failed = false;
  bool outputOk = true; // the output is whole: it may be put in place
  if (c->compactFlags) {
    result = CompactIndex();
    if (result != 0) {
      failed = true;
      // Compaction in place shares one descriptor for input and output, so a failure has damaged
      // the input itself and only the backup can bring it back.
      bool inPlace = c->outFd >= 0 && c->outFd == c->inFd;
      if (inPlace && (c->compactFlags & kCompactBackup)) {
        if (CompactRestoreIsi() == 0) {
          CmdOut("ISI has been restored after fatal compact error for file: %s\n", c->inName);
        } else {
          // The index is left marked invalid and the backup kept.
          CmdOut("ISI can not be restored after fatal compact error for file: %s\n", c->inName);
        }
      }
      CmdRunFailureMessage(result, true);
    }
    // Needed after success and failure alike, and only after a restore has had its chance to use
    // the backup.
    CompactCloseBackupIsi();
    CompactReleaseDataFile();
    CmdCloseFd(&c->lockFd);
    if (c->compactIsi) {
      CmdFree(c->compactIsi);
      c->compactIsi = nullptr;
    }
  } else {
    c->entriesPerArea =
        static_cast<int32_t>(c->sortMemSize / static_cast<uint32_t>(c->entryLen + 4)) - 1;
    uint32_t trains = static_cast<uint32_t>(c->entriesPerArea) * static_cast<uint32_t>(c->entryLen);
    // The merge area starts behind the entries, rounded up to a multiple of 8: 33 entries of 30
    // bytes take 990, so it begins at 992.
    c->mergeArea = static_cast<uint8_t *>(c->sortMem) + ((trains + 7) & ~7u);
    if (c->isIndex) {
      // The second argument is the key length plus 12, rounded up to a multiple of 4: 20 gives 32,
      // 21 gives 36. SortMain uses the same figure for its capacity estimate.
      result = gCmdIndexSeam.indexMain(c->keyLen, (c->keyLen + 15) & 0xFFFC);
      if (result != 0) {
        failed = true;
        CmdRunFailureMessage(result, false);
      }
    } else {
      if (c->tagKind > 4) {
        uint8_t header[160];
        // The header is a model entry: eight '0', two '1' and an 'x' for each key byte, 30 bytes
        // for a 20-byte key. It is flushed before SortMain so that it precedes every entry.
        memset(header, '0', 8);
        memset(header + 8, '1', 2);
        memset(header + 10, 'x', static_cast<size_t>(c->keyLen));
        if (OutWrite(c->outFd, header, c->tagKind) != 0 || OutFlush(c->outFd) != 0) {
          // A tag file without its header is no tag file.
          CmdOutInfoString("Tag file header record write failed.\n");
          result = -158;
        }
      }
      if (result == 0) result = SortMain();
      if (result != 0) {
        failed = true;
        CmdRunFailureMessage(result, false);
      } else if (OutFlush(c->outFd) != 0) {
        // Not counted as failed, since the sort itself finished, but outputOk keeps the incomplete
        // file from being committed below.
        CmdOut("WARNING!  %s failed writing to file %s.\n", c->progName, c->outName);
        result = 1;
        outputOk = false;
      }
    }
  }
  if (failed) {
    // Nothing this run made stays behind; a replaced file is as it was.
    CmdDropPartialResults();
  }
  // Worked out before the close, while both descriptors still hold their values.
  bool inPlace = c->outFd >= 0 && c->outFd == c->inFd;
  // A close can report a write error that came late, so a failure here spoils the output.
  if (c->outFd >= 0 && CmdCloseFd(&c->outFd) != 0) {
    CmdOutInfoString("Close(outfile) failed.\n");
    if (result == 0) result = 1;
    outputOk = false;
  }
  // The shared descriptor is already closed; closing it again could hit an unrelated file that has
  // since got the same number.
  if (inPlace) c->inFd = -1;
  if (c->inFd >= 0 && CmdCloseFd(&c->inFd) != 0) {
    CmdOutInfoString("Close(infile) failed.\n");
    if (result == 0) result = 1;
  }
  CmdCloseAllFiles(0);
  CmdFreeBuffers();
  if (c->isIndex) {
    if (c->errFile) {
      CmdCloseFd(&c->errFd);
      // The duplicate-key file is kept only if a duplicate was rejected or ignored.
      if (c->dupRejected == 0 && c->dupIgnored == 0) CmdRemove(c->errName);
    }
    // Signs that the data does not match the options: rejected duplicates under noDup, short
    // records without variable, compressed ones without spaceComp, or a bad format. A single case
    // is enough to drop the index and return -10.
    if (result == 0 && !c->compactFlags &&
        ((c->noDup && c->dupRejected > 0) || (c->shortSeen && !c->variable) ||
         (c->compressedSeen && !c->spaceComp) || c->badFormat)) {
      CmdOutInfoString(
          "Data file is not in the correct format.  Index file will be deleted.\n");
      CmdDropPartialResults();
      result = -10;
    }
  }
  // A whole output goes in place (a failed close of the input alone does
  // not spoil it); anything else this run made goes.
  if ((result == 0 || (result == 1 && outputOk)) && !failed) {
    if (CmdCommitOutput() != 0) result = 1;
  } else {
    // Can be the second drop of the same run, after a failure or the format check above, so
    // dropping must bear repetition.
    CmdDropPartialResults();
  }
  if (result == 0) {
    time_t now = time(nullptr);
    char stop[9], elapsed[9];
    CmdClockText(now, stop);
    ctimex(static_cast<int32_t>(static_cast<int64_t>(now) - c->startSeconds), elapsed);
    CmdOut("Start time = %s  Stop time = %s  Elapsed time = %s\n", c->startTime, stop, elapsed);
  }
  // Closed last because the messages above still go to this stream.
  CmdCloseInfoStream();
  return result;
}

} // namespace

int32_t CmdRemoteRun(int32_t argc, char **argv, char *command, const char *server,
                     uint8_t sortFlag, uint8_t aamdexFlag) {
  // A command string is passed on as it is, with no copy.
  if (command) return gFhUpper.remote.SortIndex(command, server, sortFlag, aamdexFlag);
  // Only an argument vector: the server is handed the joined line.
  size_t total = 1;
  // Each argument counts its length plus one for a blank, and the 1 at the start holds the
  // terminator. For a.txt and b.txt that reserves 13 bytes for the 12 that "a.txt b.txt" needs.
  // Argument 0 is left out and null arguments count as empty.
  for (int i = 1; argv && i < argc; i++) total += strlen(argv[i] ? argv[i] : "") + 1;
  char *line = static_cast<char *>(OsMalloc(total));
  if (line == nullptr) return -9;
  size_t at = 0;
  line[0] = 0;
  for (int i = 1; argv && i < argc; i++) {
    const char *a = argv[i] ? argv[i] : "";
    if (i > 1) line[at++] = ' ';
    size_t n = strlen(a);
    memcpy(line + at, a, n);
    at += n;
    line[at] = 0;
  }
  int32_t rc = gFhUpper.remote.SortIndex(line, server, sortFlag, aamdexFlag);
  OsFree(line);
  return rc;
}

int CmdAllocateBlock() {
  if (pCmdData == nullptr) {
    pCmdData = static_cast<CmdData *>(CmdMalloc(kCmdBlockSize));
    if (pCmdData == nullptr) return -9;
  }
  // A block kept from an earlier run is reused, and clearing it forgets its pointers, so that run
  // must have released them. Callers check first that no run is active.
  memset(pCmdData, 0, kCmdBlockSize);
  return 0;
}

extern "C" int32_t FhSortIndex(int32_t argc, char **argv, char *command, const char *server,
                               FILE *stream, uint8_t sortFlag) {
  // The server is used only when no program is set in gCmdProgram. A remote run touches neither
  // the local block nor the active flag, so it is not refused while a local run is on.
  if (server && server[0] && !gCmdProgram.program) return CmdRemoteRun(argc, argv, command, server, sortFlag, 0);
  // One run at a time: a nested call leaves the live block alone.
  if (CmdRunActive()) return kCmdBusy;
  if (CmdAllocateBlock() != 0) return -9;
  CmdSetRunActive(1);
  int32_t rc = RunLocal(argc, argv, command, stream, sortFlag);
  CmdSetRunActive(0);
  return rc;
}
