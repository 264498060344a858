// index_bench.cpp - how fast INDEX builds and compacts an ISAM index, in
// one run beside SQLite on the same records:
//   - INDEX of N 81-byte records (80 characters and LF) keyed on their
//     first 10 bytes, against SQLite's CREATE INDEX on a table already
//     loaded with the same records (key and rest as two columns);
//   - after C random runtime WRITEs and DELETEs through the ISAM verbs, a
//     compaction of that index in place (-c), against a full INDEX of the
//     changed data file into a new index.
// Each run makes its files anew; the order of INDEX and SQLite turns from
// run to run so that neither always meets a cold cache.  The table gives
// the median seconds of each phase and the ratios.
//
//   index_bench [-n records] [-c changes] [-r runs] [-s seed] [-d directory]
#include <sqlite3.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fh_utilities.h"
#include "fhlib.h"

namespace {

constexpr int kRecordLength = 80; // and the LF
constexpr int kKeyLength = 10;
// Keys are i * kStride mod 10^10: distinct for every i below 10^10 (the
// stride has no factor 2 or 5) and in no order of i.
constexpr uint64_t kKeySpace = 10000000000ull;
constexpr uint64_t kStride = 7368787397ull;

struct Options {
  long records = 1000000;
  long changes = 100000;
  int runs = 3;
  uint64_t seed = 15;
  std::string dir = "/tmp";
};
Options gOptions;

uint64_t gRandom;
uint64_t NextRandom() { // splitmix64
  uint64_t z = (gRandom += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void Fail(const char *what, long detail) {
  fprintf(stderr, "index_bench: %s (%ld, errno %d)\n", what, detail, errno);
  exit(1);
}

std::string PathOf(const char *name) { return gOptions.dir + "/" + name; }

// Record i: its key, then letters from the seeded generator.
void MakeRecord(uint64_t i, char *r) {
  uint64_t key = (i * kStride + gOptions.seed) % kKeySpace;
  char digits[16];
  snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(key));
  memcpy(r, digits, kKeyLength);
  for (int j = kKeyLength; j < kRecordLength; j++)
    r[j] = static_cast<char>('A' + NextRandom() % 26);
}

void WriteData(const std::string &path, long n) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) Fail("data file", 0);
  gRandom = gOptions.seed;
  char r[kRecordLength + 1];
  r[kRecordLength] = '\n';
  for (long i = 0; i < n; i++) {
    MakeRecord(static_cast<uint64_t>(i), r);
    fwrite(r, 1, sizeof r, f);
  }
  if (fclose(f) != 0) Fail("data file", 1);
}

// ---- The host of the runtime changes ---------------------------------------

GlobalFhData gHost;
UArea gArea;
char gRecord[kRecordLength + 8];

int BuildName(FCB *, const char *name, int, int, int, int) {
  size_t n = strlen(name);
  if (n >= sizeof gHost.scratchArea) return FH_I11;
  memcpy(gHost.scratchArea, name, n + 1);
  return 0;
}

void RecordStarts(FCB *fcb) {
  if (fcb->optionFlags & FH_OPTION_CHARPOS_REF) {
    fcb->recordPos = fcb->charPos;
    fcb->optionFlags &= static_cast<uint8_t>(~FH_OPTION_CHARPOS_REF);
  }
}

int ReadList(FCB *fcb, void *) {
  RecordStarts(fcb);
  for (;;) {
    int c = FhGetCharF(fcb);
    if (c > 255) return c;
    if (fcb->bufferFlags & FH_BUFFER_EOR) break;
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  fcb->bufferFlags &= static_cast<uint8_t>(~FH_BUFFER_EOR);
  fcb->column = 0;
  return 0;
}

int WriteList(FCB *fcb, void *) {
  RecordStarts(fcb);
  for (int i = 0; i < kRecordLength; i++) {
    int rc = FhFlushChar(fcb, static_cast<unsigned char>(gRecord[i]));
    if (rc) return rc;
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  return FhEndRecord(fcb, 1);
}

void Bind() {
  gHost.errorCell = &errno;
  gHost.LookupFnc = [](const char *name) { return getenv(name); };
  gHost.BuildNameFnc = BuildName;
  gHost.ReadListFnc = ReadList;
  gHost.WriteListFnc = WriteList;
  gHost.fileLockLength = INT64_MAX;
  gHost.indexLockOffset = INT64_MAX - 2;
  gHost.defaultEorType = 2; // LF
  gArea.extSeparator = '.';
  gArea.nulTabMode = 255;
  int rc = FhStartup(FH_INTERFACE_VERSION, &gHost, &gArea);
  if (rc) Fail("FhStartup", rc);
}

// Half WRITEs of new records, half DELETEs of records present, in a
// random mix; the index open exclusive as a batch job would have it.
void Churn(const std::string &index, long n, long changes) {
  std::vector<uint8_t> descriptor(FH_ISIFD_SIZE);
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.recordLength = kRecordLength;
  fcb.fileFlags = FH_FILE_FIXED;
  fcb.eorType = 2;
  fcb.kindBlock = descriptor.data();
  int rc = FhOpenI(&fcb, index.c_str(), FH_OPEN_EXCLUSIVE);
  if (rc) Fail("ISAM OPEN", rc);
  // Records present, by number; new ones are numbered from n on.
  std::vector<uint64_t> present(static_cast<size_t>(n));
  for (long i = 0; i < n; i++) present[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  uint64_t next = static_cast<uint64_t>(n);
  uint64_t saved = gRandom;
  for (long c = 0; c < changes; c++) {
    if (NextRandom() % 2 == 0 || present.empty()) {
      MakeRecord(next, gRecord);
      present.push_back(next++);
      rc = FhWriteI(&fcb, nullptr, 0, nullptr);
      if (rc) Fail("ISAM WRITE", c * 1000 + rc);
    } else {
      size_t at = static_cast<size_t>(NextRandom() % present.size());
      uint64_t i = present[at];
      present[at] = present.back();
      present.pop_back();
      char key[16];
      snprintf(key, sizeof key, "%010llu",
               static_cast<unsigned long long>((i * kStride + gOptions.seed) % kKeySpace));
      rc = FhDeleteI(&fcb, key, kKeyLength, 0);
      if (rc) Fail("ISAM DELETE", c * 1000 + rc);
    }
  }
  gRandom = saved;
  rc = FhCloseI(&fcb, 0);
  if (rc) Fail("ISAM CLOSE", rc);
}

// ---- The runs ------------------------------------------------------------------

int RunIndex(const std::string &command) {
  std::string text = command;
  text.push_back(0);
  return FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 0);
}

void Exec(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "index_bench: sqlite: %s\n", error ? error : "?");
    exit(1);
  }
}

// Loads the data file into a fresh table (not timed), then times CREATE
// INDEX on its key column.
double SqliteCreateIndex(const std::string &data, const std::string &file, long n) {
  unlink(file.c_str());
  sqlite3 *db;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite3_open", 0);
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  Exec(db, "CREATE TABLE t(k TEXT, v TEXT); BEGIN;");
  sqlite3_stmt *insert;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK)
    Fail("sqlite3_prepare", 0);
  FILE *f = fopen(data.c_str(), "r");
  if (f == nullptr) Fail("data file", 2);
  char r[kRecordLength + 1];
  for (long i = 0; i < n; i++) {
    if (fread(r, 1, sizeof r, f) != sizeof r) Fail("data file", 3);
    sqlite3_bind_text(insert, 1, r, kKeyLength, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, r + kKeyLength, kRecordLength - kKeyLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert", i);
    sqlite3_reset(insert);
  }
  fclose(f);
  sqlite3_finalize(insert);
  Exec(db, "COMMIT;");
  double t = Now();
  Exec(db, "CREATE INDEX ix ON t(k);");
  double seconds = Now() - t;
  sqlite3_close(db);
  unlink(file.c_str());
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void Usage() {
  fprintf(stderr, "usage: index_bench [-n records] [-c changes] [-r runs] [-s seed] [-d dir]\n");
  exit(2);
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const char *v = argv[++i];
    if (a == "-n") gOptions.records = atol(v);
    else if (a == "-c") gOptions.changes = atol(v);
    else if (a == "-r") gOptions.runs = atoi(v);
    else if (a == "-s") gOptions.seed = strtoull(v, nullptr, 10);
    else if (a == "-d") gOptions.dir = v;
    else Usage();
  }
  if (gOptions.records < 1 || gOptions.runs < 1 || gOptions.changes < 0) Usage();
  Bind();
  const long n = gOptions.records;
  const std::string data = PathOf("index_bench.txt"), index = PathOf("index_bench.isi");
  const std::string again = PathOf("index_bench2.isi"), db = PathOf("index_bench.db");
  std::vector<double> build, sqlite, compact, rebuild;
  for (int run = 0; run < gOptions.runs; run++) {
    unlink(index.c_str());
    unlink(again.c_str());
    WriteData(data, n);
    const std::string command = data + "," + index + " -1-10";
    auto ours = [&] {
      double t = Now();
      int rc = RunIndex(command);
      build.push_back(Now() - t);
      if (rc) Fail("INDEX", rc);
    };
    auto theirs = [&] { sqlite.push_back(SqliteCreateIndex(data, db, n)); };
    if (run % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    Churn(index, n, gOptions.changes);
    double t = Now();
    int rc = RunIndex(index + " -c");
    compact.push_back(Now() - t);
    if (rc) Fail("compaction", rc);
    t = Now();
    rc = RunIndex(data + "," + again + " -1-10");
    rebuild.push_back(Now() - t);
    if (rc) Fail("INDEX after the changes", rc);
    struct stat a, b;
    if (stat(index.c_str(), &a) != 0 || stat(again.c_str(), &b) != 0) Fail("stat", 0);
    printf("run %d: INDEX %.3f s, CREATE INDEX %.3f s, compaction %.3f s (%lld bytes), "
           "INDEX after the changes %.3f s (%lld bytes)\n",
           run + 1, build.back(), sqlite.back(), compact.back(), static_cast<long long>(a.st_size),
           rebuild.back(), static_cast<long long>(b.st_size));
    fflush(stdout);
  }
  printf("\nrecords %ld of %d bytes, key %d bytes, changes %ld, seed %llu, runs %d (medians)\n", n,
         kRecordLength + 1, kKeyLength, gOptions.changes,
         static_cast<unsigned long long>(gOptions.seed), gOptions.runs);
  double b = Median(build), s = Median(sqlite), c = Median(compact), r = Median(rebuild);
  printf("%-40s %9.3f s %12.0f records/s\n", "INDEX (build)", b, n / b);
  printf("%-40s %9.3f s %12.0f records/s\n", "SQLite CREATE INDEX", s, n / s);
  printf("%-40s %9.2f x  (goal >= 1.5)\n", "CREATE INDEX / INDEX", s / b);
  printf("%-40s %9.3f s\n", "compaction after the changes (-c)", c);
  printf("%-40s %9.3f s\n", "INDEX of the changed file", r);
  printf("%-40s %9.2f x  (goal >= 1.0)\n", "INDEX of the changed file / compaction", r / c);
  printf("%-40s %9.2f x  (goal >= 1.0)\n", "first INDEX / compaction", b / c);
  unlink(data.c_str());
  unlink(index.c_str());
  unlink(again.c_str());
  return 0;
}
