// cmd_data.h - the one command block of the SORT, INDEX and AAMDEX
// utilities, as SORT and INDEX lay it out, and the routines that share it.
//
// There is one block per process (pCmdData).  It is allocated at the size
// of the larger AAMDEX layout by whichever utility runs first, so either
// may use it afterwards; SORT and INDEX zero it and set their defaults at
// the start of every run.  The fields up to `nameCase` are the block as
// the grammar, the file layer and the driver use it; behind them come the
// support routines' state (INI reader, output writer), the driver's own
// bookkeeping, and the room the sort run, the builder and the compactor
// keep their working state in.
//
// keyRanges and pConds have exactly the layout of the ISAM header's key
// table (offset 112) and selection tests (offset 64) in this machine's
// byte order, so the builder copies them into a header as they stand.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "fh_utilities.h"
#include "fhlib.h"
#include "indexed/isam_format.h"

// ---- Sizes -----------------------------------------------------------------

constexpr uint32_t kCmdBlockSize = 20628;    // the AAMDEX layout, the larger one
constexpr int kCmdMaxArgs = 123;             // arguments behind the program name
constexpr int kCmdArgSlots = kCmdMaxArgs + 2; // program name, arguments, null
constexpr int kCmdBufSize = 577;             // joined command line and NUL
constexpr uint32_t kCmdInBufSize = 65697;    // 65536 + lookahead + 160 spare
constexpr uint32_t kCmdInBufUsable = 65537;
constexpr uint32_t kCmdOutBufSize = 262144;
constexpr uint32_t kCmdReformatBufSize = 65535;
constexpr int kCmdNameSize = 512;
constexpr int kCmdDriveSize = 3, kCmdDirSize = 250, kCmdFnameSize = 60, kCmdExtSize = 6;
constexpr int kCmdMaxMap = 150;              // key map entries (one more closes it)
constexpr int kCmdMaxTerms = 24;             // terms of an extended condition
constexpr int kCmdMaxRanges = 32;
constexpr int kCmdMaxPConds = 10;
constexpr int kCmdMaxFmtItems = 254;
constexpr int kCmdMessageSize = 300;
constexpr int kCmdHeaderCmdSize = 528;
constexpr int kCmdTmpPathSize = 260;
constexpr int kCmdMaxTmpPath = 247;          // leaves room for "/dsortXXXXXX" and NUL
constexpr int kCmdIniWindow = 900;
constexpr int kCmdIniValueSize = 4097;
constexpr int kCmdFieldMax = 250;            // one name field of the command

// KeyMapEntry flags.
constexpr uint16_t kMapSignLast = 1, kMapSigned = 2, kMapExtended = 4, kMapKey = 8,
                   kMapNotEqual = 16, kMapEqual = 32, kMapUpper = 64, kMapDescending = 128,
                   kMapOffset = 256;
constexpr uint16_t kMapClosed = 65535;       // key position of the closing entry

// compactFlags bits.
constexpr int32_t kCompact = 1, kCompactInPlace = 2, kCompactBackup = 4, kCompactNoLock = 16;

// CondTerm connectors and operators.
enum : uint8_t { kTermFirst = 1, kTermAnd = 2, kTermOr = 3, kTermEnd = 4 };
enum : int32_t { kOpLess = 1, kOpGreater = 2, kOpEqual = 3, kOpNotEqual = 4, kOpLessEq = 5,
                 kOpGreaterEq = 6 };

struct KeyMapEntry {
  uint16_t column;    // counted from 0
  uint16_t keyPos;    // byte of the key; kMapClosed closes the map
  uint16_t flags;     // kMap...
  uint8_t testChar;
  uint8_t offsetChar;
};
static_assert(sizeof(KeyMapEntry) == 8);

struct CondTerm {
  uint8_t connector;  // kTerm...
  int32_t column;     // counted from 0
  int32_t literalLength;
  const char *literal; // into the command text
  int32_t op;         // kOp...
  int32_t result;     // cleared before each record
};
static_assert(sizeof(CondTerm) == 24);

// One input of a merge group (the sort run's).
struct MergeInput {
  uint8_t *head;
  uint8_t *buffer;
  uint64_t nextRead;
  uint32_t entriesLeft;
  uint8_t *window;
  uint64_t windowStart;
  uint64_t windowEnd;
  uint32_t windowCapacity;
  uint32_t windowLength;
};

// A record writer of the run (CopyRecord, ReformatRecord, WriteTagRecord).
using CmdOutputHook = int (*)(uint8_t *entry);

struct CmdData {
  KeyMapEntry keyMap[kCmdMaxMap + 1];
  CondTerm condTerms[kCmdMaxTerms + 1];
  IsiKeySpan keyRanges[kCmdMaxRanges];      // = header bytes 112..239
  IsiSelectTest pConds[kCmdMaxPConds];      // = header bytes 64..103
  void *compactIsi;
  FILE *infoStream;
  char *argVector[kCmdArgSlots];
  char *cmdBuf;
  char *searchPath;
  void *sortMem;
  char *workName1;
  char *workName2;
  CmdOutputHook outputHook;
  uint64_t *trainTable;
  uint8_t *inBuf;
  uint8_t *outBuf;
  uint8_t *reformatBuf1;
  uint8_t *reformatBuf2;
  uint64_t recordOffset;
  uint8_t lastSaved[160];
  uint32_t sortMemSize;
  uint32_t memLimit;
  int32_t sectorSize;
  int32_t ddrPerSector;
  int32_t outBufSize;
  int32_t fillPercent;
  int32_t dupRejected;
  int32_t dupIgnored;
  int32_t entryLen;
  int32_t entriesPerArea;
  int32_t recLen;
  int32_t countInterval;
  int32_t errFd;
  int32_t workFd1;
  int32_t workFd2;
  int32_t inFd;
  int32_t outFd;
  int32_t lockFd;
  int32_t argCount;
  int32_t pCount;
  int32_t readFd;
  int32_t writeFd;
  int32_t mapCount;
  int32_t keyLen;
  int32_t trainMax;
  int32_t maxRecLen;
  int32_t sortMethod;
  uint32_t fmtStart[256];
  uint32_t fmtLen[256];
  int32_t fmtMinRecLen;
  int32_t fmtOutLen;
  int32_t compactFlags;
  uint8_t isIndex;
  uint8_t isSort;
  uint8_t logOpened;
  uint8_t tagKind;
  char psMode;
  uint8_t descending;
  uint8_t showCount;
  uint8_t psCount;
  uint8_t interactive;
  uint8_t outIsIn;
  uint8_t prevKey[160];
  uint8_t diagnostics;
  uint8_t upperCase;
  uint8_t compressedSeen;
  uint8_t tabExpand;
  uint8_t noDrive;
  uint8_t quitIfMissing;
  uint8_t spaceComp;
  uint8_t variable;
  uint8_t writeAtEof;
  uint8_t shortSeen;
  uint8_t inputCreated;
  uint8_t badFormat;
  char pathWork[kCmdNameSize];
  char outName[kCmdNameSize];
  char inName[kCmdNameSize];
  char inDrive[kCmdDriveSize];
  char inDir[kCmdDirSize];
  char inFname[kCmdFnameSize];
  char inExt[kCmdExtSize];
  char outDrive[kCmdDriveSize];
  char outDir[kCmdDirSize];
  char outFname[kCmdFnameSize];
  char outExt[kCmdExtSize];
  char progName[9];
  uint8_t condMet;
  char errName[300];
  uint8_t altSeq;
  char seqName[256];
  uint8_t binEor;
  uint8_t errFile;
  uint8_t dupIgnore;
  uint8_t dupQuiet;
  uint8_t fixedRecords;
  uint8_t noDup;
  uint8_t binary;
  uint8_t osType;
  char headerCmd[kCmdHeaderCmdSize];
  char tmpPath[kCmdTmpPathSize];
  uint8_t argKind[kCmdArgSlots];
  uint8_t eorLenBinary;
  uint8_t offsetPending;
  uint8_t offsetChar;
  uint8_t signSeen;
  uint8_t eorBits;
  uint8_t eorLen;
  uint8_t eorBytes[2];
  char extSep;
  uint8_t extLen;
  char message[kCmdMessageSize];
  uint8_t showHeader;
  uint8_t compactShared;
  uint8_t numeric;
  uint8_t rerun;
  uint8_t noPath;
  char iniName[256];
  char fmtLiterals[1000];
  uint8_t nameCase;

  // ---- The support routines' state --------------------------------------
  char iniValue[kCmdIniValueSize]; // the last value CmdGetEnv took from the INI file
  uint8_t *outPtr;
  int32_t outFree;
  char textExt[5];       // default data extension, without its "."
  char indexExt[5];      // default index extension

  // ---- The driver's own bookkeeping ---------------------------------------
  char startTime[9];     // hh:mm:ss
  int64_t startSeconds;
  // A replaced output is written under tempOutName (created in its
  // directory) and renamed to finalOutName when the run succeeds; empty
  // tempOutName: the output is written where it stands.
  char tempOutName[kCmdNameSize];
  char finalOutName[kCmdNameSize];
  uint8_t outputCreated; // this run created outName (or tempOutName)
  uint8_t outIsDevice;   // a device or FIFO: written directly, never removed
  uint8_t reparsing;     // parsing the command kept in an index (option r)
  uint8_t spare1;
  uint32_t inputPerm;
  uint32_t finalPerm;    // permission bits of the output being replaced

  // ---- The sort run's input reader, train cursors and merge area ------------
  uint8_t *inCursor;
  int32_t inLeft;
  uint64_t inNextRead;
  int32_t inLastFill;
  uint64_t *trainWrite;  // next train start to record
  uint64_t *trainRead;   // next train start the merge takes
  uint8_t *mergeArea;    // behind the trains in sortMem

  // ---- Room of the sort run, the builder and the compactor -------------------
  MergeInput merge[31];
  uint8_t engine[3000];
};

// The SORT and INDEX layout, pinned: the builder copies keyRanges and
// pConds into ISAM headers, and AAMDEX lays the same allocation out its way.
static_assert(offsetof(CmdData, keyMap) == 0);
static_assert(offsetof(CmdData, condTerms) == 1208);
static_assert(offsetof(CmdData, keyRanges) == 1808);
static_assert(offsetof(CmdData, pConds) == 1936);
static_assert(sizeof(CmdData::keyRanges) == kIsiKeySpans * 4 &&
              sizeof(CmdData::pConds) == kIsiSelectTests * 4);
static_assert(offsetof(CmdData, pConds) + sizeof(CmdData::pConds) == offsetof(CmdData, compactIsi));
static_assert(offsetof(CmdData, argVector) == 1984);
static_assert(offsetof(CmdData, recordOffset) == 2528);
static_assert(offsetof(CmdData, sortMemSize) == 2696);
static_assert(offsetof(CmdData, errFd) == 2744);
static_assert(offsetof(CmdData, fmtStart) == 2804);
static_assert(offsetof(CmdData, isIndex) == 4864);
static_assert(offsetof(CmdData, prevKey) == 4874);
static_assert(offsetof(CmdData, pathWork) == 5046);
static_assert(offsetof(CmdData, inDrive) == 6582);
static_assert(offsetof(CmdData, progName) == 7220);
static_assert(offsetof(CmdData, headerCmd) == 7795);
static_assert(offsetof(CmdData, message) == 8718);
static_assert(offsetof(CmdData, iniName) == 9023);
static_assert(offsetof(CmdData, nameCase) == 10279);
static_assert(sizeof(CmdData) <= kCmdBlockSize);

extern "C" {
FH_API extern CmdData *pCmdData;
}

// The block, or null outside a run (for routines that also serve callers
// that have none, such as the name conversion of the file verbs).
inline CmdData *Cmd() { return pCmdData; }

// ---- Internal routines shared inside the utilities ---------------------------

// Hands a command to the file manager (an argument vector joined by
// blanks); the server's result, -30 when it cannot be reached.
int32_t CmdRemoteRun(int32_t argc, char **argv, char *command, const char *server,
                     uint8_t sortFlag, uint8_t aamdexFlag);
// Allocates the one block (at the larger AAMDEX size) unless it exists,
// and zeroes it; -9 without memory.
int CmdAllocateBlock();

// 1 while a utility run holds the block.
int CmdRunActive();
void CmdSetRunActive(int on);

// Prints a prepared message into the block's `message`, cut at 299.
void CmdPrepare(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes a formatted message through CmdOutInfoString; the host's answer.
int CmdOut(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The message of a parse or open code (with its own text, else `message`).
const char *CmdCodeText(int code);
// The driver's message for a failed run step, written through CmdOut.
void CmdRunFailureMessage(int code, bool compaction);

// Closes a descriptor the utilities opened, through the file table so that
// no lock of the host's on the same file is dropped; sets *fd to -1.  0 or
// -1 with errno.
int CmdCloseFd(int32_t *fd);
// Removes a file, with the PL/B current directory put in front.
int CmdRemove(const char *name);

// The sort run's input reader: bytes now in inBuf, 0 at the end, -4.
int fillInputBuffer(int fd);

// ---- The run's later steps -------------------------------------------------
//
// The sort run, the output hooks, the ISAM builder and the compactor plug
// in here.  Until they are built each answers kCmdNotBuilt, whose message
// says so; the driver reports it like any failure of its step.
constexpr int kCmdNotBuilt = -23;
constexpr int kCmdBusy = -22;  // another run holds the block
int SortMain(void);
int CopyRecord(uint8_t *entry);
int ReformatRecord(uint8_t *entry);
int WriteTagRecord(uint8_t *entry);
int indexMain(int32_t keyLength, int32_t entrySize);
int InsertKey(uint32_t lessThan);
int InsertDDRN(void);
void CmdBuilderFreeBuffers(void);
int CompactIndex(void);
int CompactRestoreIsi(void);
void CompactCloseBackupIsi(void);
int FhStUnLockIsi(void);
// Releases the compactor's locks on the data file and closes it.
void CompactReleaseDataFile(void);
// The index an in-process compaction names, as it stands (else null).
extern const char *gCmdCompactPath;
