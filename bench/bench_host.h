// bench_host.h - what the speed programs share: a seeded generator, a
// clock, and a host bound as a runtime binds the library, whose list
// callbacks move one record of kBenchRecordLength characters through
// gBenchRecord.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// Every program's records are 80 characters and their LF.
constexpr int kBenchRecordLength = 80;

extern GlobalFhData gBenchHost;
extern UArea gBenchArea;
// The record a WRITE takes and a READ delivers (its length in
// gBenchRecordLength after a READ).
extern char gBenchRecord[kBenchRecordLength + 8];
extern int gBenchRecordLength;

// splitmix64 over gBenchRandom.
extern uint64_t gBenchRandom;
uint64_t BenchNextRandom();

// Seconds of the monotonic clock.
double BenchNow();

// Prints "<program>: what (detail, errno)" and ends the program.
[[noreturn]] void BenchFail(const char *what, long detail);

// A fresh FCB of fixed records of kBenchRecordLength with an LF, its
// kind's block at kindBlock.
void BenchFcb(FCB *fcb, void *kindBlock);

// Binds the host (program names the failures) and starts the library.
void BenchBind(const char *program);
