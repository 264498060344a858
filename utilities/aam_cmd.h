// aam_cmd.h - the command block as AAMDEX lays it out, and the routines of
// its command line and its index builder.
//
// AAMDEX runs in the one block of the utilities (pCmdData, kCmdBlockSize
// bytes).  The fields the shared support routines use (the message stream
// and its interactive flag, the argument vector of the splitter, the INI
// name and value of the configuration lookup, the name-case mode, the
// names and the program name) sit where the SORT and INDEX layout has
// them, so those routines serve both; everything else is AAMDEX's own.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "indexed/aam_format.h"
#include "utilities/cmd_data.h"

constexpr uint32_t kAamCmdBufSize = 2048;      // joined command line and NUL
constexpr uint32_t kAamContinuationMax = 2047; // characters of a continuation line
constexpr uint32_t kAamInBufSize = 65537;      // 65536 and the byte behind them
constexpr uint32_t kAamInUsable = 65536;
constexpr uint32_t kAamRecBufSize = 32768;     // 32767 characters and a NUL
constexpr uint32_t kAamRecMax = 32767;
constexpr uint32_t kAamBucketRowsSize = 255 * 256;
constexpr int kAamMaxKeys = 96;

struct AamCmdData {
  AamHeader aamHeader;           //     0 the header being built
  uint8_t existSector[256];      //   768 existence bits of the segment
  uint8_t upperData[256];        //  1024 the PLB_AAMUPPER table
  uint8_t *bucketRows;           //  1280 255 rows of 256 bytes
  const uint8_t *hashTable;      //  1284 HashLower or HashUpper
  char *searchPath;              //  1288 owned
  char *cmdBuf;                  //  1292 2048 characters and one more byte
  uint8_t *inBuf;                //  1296 65537 bytes
  uint8_t *recBuf;               //  1300 32767 characters and a NUL
  uint8_t *inPtr;                //  1304 next input byte
  const uint8_t *upperTable;     //  1308 upperData when loaded
  uint64_t recordCount;          //  1312
  uint64_t recordOffset;         //  1320
  uint64_t inOffset;             //  1328
  uint32_t segmentBase;          //  1336
  uint32_t deletedCount;         //  1340
  int32_t inLeft;                //  1344
  uint32_t lValue;               //  1348
  int32_t countDown;             //  1352
  int32_t inFd;                  //  1356
  int32_t outFd;                 //  1360
  uint32_t slotLen;              //  1364
  uint32_t recBytes;             //  1368
  uint16_t byteIndex;            //  1372
  uint16_t recChars;             //  1374
  uint16_t foundDir;             //  1376
  uint8_t upperCase;             //  1378 u
  uint8_t tabSeen;               //  1379
  uint8_t tabExpand;             //  1380 not b
  uint8_t noDrive;               //  1381 y
  uint8_t quitIfMissing;         //  1382 q
  uint8_t spaceComp;             //  1383 s
  uint8_t variable;              //  1384 v (also s)
  uint8_t writeAtEof;            //  1385 w (also s and v)
  uint8_t irregular;             //  1386
  uint8_t inputCreated;          //  1387
  uint8_t misplacedDeleted;      //  1388
  uint8_t tooLong;               //  1389
  uint8_t osType;                //  1390
  uint8_t eorBits;               //  1391
  uint8_t eorLen;                //  1392
  uint8_t eorBytes[2];           //  1393
  char extSep;                   //  1395
  uint8_t extLen;                //  1396
  uint8_t showHeader;            //  1397 -i
  uint8_t showCount;             //  1398 not n
  uint8_t rerun;                 //  1399 -r
  uint8_t noPath;                //  1400 z
  uint8_t bitMask;               //  1401
  uint8_t matchChar;             //  1402 d
  uint8_t anyRecord;             //  1403 a record was read
  uint8_t readFailed;            //  1404 a read of the data file failed
  uint8_t outputCreated;         //  1405 tempName is this run's
  uint8_t lastFull;              //  1406 the last refill read 65537 bytes
  uint8_t reserved1407;
  uint32_t finalPerm;            //  1408 permission bits the index gets
  int64_t startSeconds;          //  1412
  int64_t lastCountTime;         //  1420
  uint64_t inDev;                //  1428 the data file's identity
  uint64_t inIno;                //  1436
  char startTime[9];             //  1444
  char textExt[5];               //  1453 default data extension, no "."
  char indexExt[5];              //  1458 default index extension
  uint8_t reserved1463[1980 - 1463];
  FILE *infoStream;              //  1980 = CmdData::infoStream
  char *argVector[kCmdArgSlots]; //  1984 = CmdData::argVector
  uint8_t reserved2484[2768 - 2484];
  int32_t argCount;              //  2768 = CmdData::argCount
  uint8_t reserved2772[4866 - 2772];
  uint8_t logOpened;             //  4866 = CmdData::logOpened
  uint8_t reserved4867[4872 - 4867];
  uint8_t interactive;           //  4872 = CmdData::interactive
  uint8_t reserved4873[5034 - 4873];
  uint8_t diagnostics;           //  5034 = CmdData::diagnostics
  uint8_t reserved5035[5046 - 5035];
  char pathWork[kCmdNameSize];   //  5046 = CmdData::pathWork
  char outName[kCmdNameSize];    //  5558
  char inName[kCmdNameSize];     //  6070
  char inDrive[kCmdDriveSize];   //  6582
  char inDir[kCmdDirSize];
  char inFname[kCmdFnameSize];
  char inExt[kCmdExtSize];
  char outDrive[kCmdDriveSize];
  char outDir[kCmdDirSize];
  char outFname[kCmdFnameSize];
  char outExt[kCmdExtSize];
  char progName[9];              //  7220 = CmdData::progName
  uint8_t reserved7229[8583 - 7229];
  uint8_t argKind[kCmdArgSlots]; //  8583 = CmdData::argKind
  uint8_t reserved8708[8718 - 8708];
  char message[kCmdMessageSize]; //  8718 = CmdData::message
  uint8_t reserved9018[9023 - 9018];
  char iniName[256];             //  9023 = CmdData::iniName
  uint8_t reserved9279[10279 - 9279];
  uint8_t nameCase;              // 10279 = CmdData::nameCase
  char iniValue[kCmdIniValueSize]; // 10280 = CmdData::iniValue
  uint8_t reserved14377[3];
  char upperName[kCmdNameSize];  // 14380 PLB_AAMUPPER file, for messages
  char tempName[kCmdNameSize];   // 14892 the index as it is built
  char finalName[kCmdNameSize];  // 15404 where it goes when the run succeeds
  char indexGiven[kCmdNameSize]; // 15916 the index name as -i or -r found it
  uint8_t reserved16428[kCmdBlockSize - 16428];
};

static_assert(sizeof(AamCmdData) == kCmdBlockSize);
static_assert(offsetof(AamCmdData, bucketRows) == 1280 && offsetof(AamCmdData, recordCount) == 1312 &&
              offsetof(AamCmdData, upperCase) == 1378 && offsetof(AamCmdData, finalPerm) == 1408 &&
              offsetof(AamCmdData, textExt) == 1453 && offsetof(AamCmdData, indexExt) == 1458);
#define AAM_SAME(f) static_assert(offsetof(AamCmdData, f) == offsetof(CmdData, f), #f)
AAM_SAME(infoStream);
AAM_SAME(argVector);
AAM_SAME(argCount);
AAM_SAME(logOpened);
AAM_SAME(interactive);
AAM_SAME(diagnostics);
AAM_SAME(pathWork);
AAM_SAME(outName);
AAM_SAME(inName);
AAM_SAME(inDrive);
AAM_SAME(inDir);
AAM_SAME(inFname);
AAM_SAME(inExt);
AAM_SAME(outDrive);
AAM_SAME(outDir);
AAM_SAME(outFname);
AAM_SAME(outExt);
AAM_SAME(progName);
AAM_SAME(argKind);
AAM_SAME(message);
AAM_SAME(iniName);
AAM_SAME(nameCase);
AAM_SAME(iniValue);
#undef AAM_SAME
static_assert(offsetof(AamCmdData, upperName) == 14380 && offsetof(AamCmdData, tempName) == 14892 &&
              offsetof(AamCmdData, indexGiven) == 15916);

inline AamCmdData *AamCmd() { return reinterpret_cast<AamCmdData *>(pCmdData); }

// ---- What a program puts in place of the library's answers ------------------

struct AamProgramGlue {
  // The version text of the banner; null: no banner (the library).
  const char *bannerVersion;
  // Reads one continuation line into buf (at most max characters and a
  // NUL); null: ":" is no option (the library).
  void (*ReadContinuationLine)(char *buf, int max);
  // 1: the program: no "$" name macros, progName always "zoraamdx", a
  // command string loses its first word.
  uint8_t program;
};
extern AamProgramGlue gAamGlue;

// Set from a SIGINT handler: the build ends through its failure path.
extern volatile sig_atomic_t gAamInterrupted;

// ---- Codes --------------------------------------------------------------
constexpr int kAamEnd = -4;
constexpr int kAamUsage = -12;
constexpr int kAamShown = -20;
constexpr int kAamCanceled = -21;
constexpr int kAamNoMemory = -153;
constexpr int kAamInterruptCode = -156; // internal: SIGINT seen

// ---- Command line (aam_parse.cpp) ------------------------------------------
void AamCmdDefaults(void);
int AamParseCommand(char *line);
int AamReadExistingHeader(void);
void AamSwapHeader(AamHeader *h);
// Appends the command text of the header to out (cap with its NUL):
// oneLine for the file-information verb, else the display form, which is
// also shown.  0, -143 or -144.
int AamBuildCommandText(const AamHeader *h, char *out, size_t cap, bool oneLine);
// One key's text ("x", first column, "-" last column) into out (16).
void AamKeySpecText(int16_t start, uint16_t length, char *out);
// Decodes a header image of 768 bytes (current or '87, either order) into
// *h, checking the fields the command text and a rebuild read.  0, -141
// or -142; *converted tells whether it was a '87 image.
int AamDecodeStoredHeader(const uint8_t *image, AamHeader *h, bool *converted);

// ---- Run (aam_command.cpp) --------------------------------------------------
void AamCmdCleanup(uint8_t deleteOutputs);
void AamCloseInfoStream(void);

// ---- Builder (aam_build.cpp) ---------------------------------------------
int AamOpenFiles(void);
int AamIndexMain(void);
int AamDetectEor(int32_t fd, uint8_t *buffer, int32_t size);
int32_t AamRefillInput(int32_t fd);
int AamReadRecord(void);
int AamIndexRecords(void);
void AamHashKey(const uint8_t *text, uint16_t length, uint16_t keyNumber);
// Puts the built index in place (rename over the target): 0 or -150.
int AamCommitIndex(void);
// Removes the index this run was building (never the target).
void AamDropIndex(void);
