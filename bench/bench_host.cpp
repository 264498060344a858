// bench_host.cpp - the host, generator and clock the speed programs share.
#include "bench/bench_host.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

GlobalFhData gBenchHost;
UArea gBenchArea;
char gBenchRecord[kBenchRecordLength + 8];
int gBenchRecordLength;
uint64_t gBenchRandom;

namespace {

const char *gProgram = "bench";

char *Lookup(const char *name) { return getenv(name); }

// Copies the name unchanged into scratchArea. The NUL must fit too, so a name as long as the area
// is already refused with FH_I11.
int BuildName(FCB *, const char *name, int, int, int, int) {
  size_t n = strlen(name);
  if (n >= sizeof gBenchHost.scratchArea) return FH_I11;
  memcpy(gBenchHost.scratchArea, name, n + 1);
  return 0;
}

// Takes the record's start from charPos once per record. ReadList and WriteList set the flag again
// when they finish, so the next record picks up its own start.
void RecordStarts(FCB *fcb) {
  if (fcb->optionFlags & FH_OPTION_CHARPOS_REF) {
    fcb->recordPos = fcb->charPos;
    fcb->optionFlags &= static_cast<uint8_t>(~FH_OPTION_CHARPOS_REF);
  }
}

int ReadList(FCB *fcb, void *) {
  RecordStarts(fcb);
  gBenchRecordLength = 0;
  for (;;) {
    int c = FhGetCharF(fcb);
    // A value above 255 is no character but a status, and it is handed straight back.
    if (c > 255) return c;
    if (fcb->bufferFlags & FH_BUFFER_EOR) break;
    // Characters beyond 80 are read and dropped, so that the loop still reaches the end of the
    // record.
    if (gBenchRecordLength < kBenchRecordLength)
      gBenchRecord[gBenchRecordLength++] = static_cast<char>(c);
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  // If this flag stayed set, the next READ would stop at its first character.
  fcb->bufferFlags &= static_cast<uint8_t>(~FH_BUFFER_EOR);
  fcb->column = 0;
  return 0;
}

int WriteList(FCB *fcb, void *) {
  RecordStarts(fcb);
  for (int i = 0; i < kBenchRecordLength; i++) {
    int rc = FhFlushChar(fcb, static_cast<unsigned char>(gBenchRecord[i]));
    if (rc) return rc;
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  return FhEndRecord(fcb, 1);
}

} // namespace

uint64_t BenchNextRandom() {
  // The state only moves on by a constant, wrapping at 64 bits, and the mixing works on a copy.
  // Equal seeds therefore give equal sequences.
  uint64_t z = (gBenchRandom += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double BenchNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BenchFail(const char *what, long detail) {
  fprintf(stderr, "%s: %s (%ld, errno %d)\n", gProgram, what, detail, errno);
  exit(1);
}

void BenchFcb(FCB *fcb, void *kindBlock) {
  memset(fcb, 0, sizeof *fcb);
  fcb->recordLength = kBenchRecordLength;
  fcb->fileFlags = FH_FILE_FIXED;
  fcb->eorType = 2; // LF
  fcb->kindBlock = kindBlock;
}

void BenchBind(const char *program) {
  // Set before FhStartup so that a failure there already names the program.
  gProgram = program;
  gBenchHost.errorCell = &errno;
  gBenchHost.LookupFnc = Lookup;
  gBenchHost.BuildNameFnc = BuildName;
  gBenchHost.ReadListFnc = ReadList;
  gBenchHost.WriteListFnc = WriteList;
  gBenchHost.fileLockLength = INT64_MAX;
  gBenchHost.indexLockOffset = INT64_MAX - 2;
  gBenchHost.defaultEorType = 2; // LF
  gBenchArea.extSeparator = '.';
  gBenchArea.nulTabMode = 255;
  int rc = FhStartup(FH_INTERFACE_VERSION, &gBenchHost, &gBenchArea);
  if (rc) BenchFail("FhStartup", rc);
}
