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
#include "bench/bench_host.h"
#include "fhlib.h"

namespace {

constexpr int kRecordLength = kBenchRecordLength; // and the LF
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

std::string PathOf(const char *name) { return gOptions.dir + "/" + name; }

// Record i: its key, then letters from the seeded generator.
void MakeRecord(uint64_t i, char *r) {
  uint64_t key = (i * kStride + gOptions.seed) % kKeySpace;
  char digits[16];
  snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(key));
  memcpy(r, digits, kKeyLength);
  for (int j = kKeyLength; j < kRecordLength; j++)
    r[j] = static_cast<char>('A' + BenchNextRandom() % 26);
}

void WriteData(const std::string &path, long n) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) BenchFail("data file", 0);
  gBenchRandom = gOptions.seed;
  char r[kRecordLength + 1];
  r[kRecordLength] = '\n';
  for (long i = 0; i < n; i++) {
    MakeRecord(static_cast<uint64_t>(i), r);
    fwrite(r, 1, sizeof r, f);
  }
  if (fclose(f) != 0) BenchFail("data file", 1);
}

// ---- The runtime changes ----------------------------------------------------

// Half WRITEs of new records, half DELETEs of records present, in a
// random mix; the index open exclusive as a batch job would have it.
void Churn(const std::string &index, long n, long changes) {
  std::vector<uint8_t> descriptor(FH_ISIFD_SIZE);
  FCB fcb;
  BenchFcb(&fcb, descriptor.data());
  int rc = FhOpenI(&fcb, index.c_str(), FH_OPEN_EXCLUSIVE);
  if (rc) BenchFail("ISAM OPEN", rc);
  // Records present, by number; new ones are numbered from n on.
  std::vector<uint64_t> present(static_cast<size_t>(n));
  for (long i = 0; i < n; i++) present[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  uint64_t next = static_cast<uint64_t>(n);
  uint64_t saved = gBenchRandom;
  for (long c = 0; c < changes; c++) {
    if (BenchNextRandom() % 2 == 0 || present.empty()) {
      MakeRecord(next, gBenchRecord);
      present.push_back(next++);
      rc = FhWriteI(&fcb, nullptr, 0, nullptr);
      if (rc) BenchFail("ISAM WRITE", c * 1000 + rc);
    } else {
      size_t at = static_cast<size_t>(BenchNextRandom() % present.size());
      uint64_t i = present[at];
      present[at] = present.back();
      present.pop_back();
      char key[16];
      snprintf(key, sizeof key, "%010llu",
               static_cast<unsigned long long>((i * kStride + gOptions.seed) % kKeySpace));
      rc = FhDeleteI(&fcb, key, kKeyLength, 0);
      if (rc) BenchFail("ISAM DELETE", c * 1000 + rc);
    }
  }
  gBenchRandom = saved;
  rc = FhCloseI(&fcb, 0);
  if (rc) BenchFail("ISAM CLOSE", rc);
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
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) BenchFail("sqlite3_open", 0);
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  Exec(db, "CREATE TABLE t(k TEXT, v TEXT); BEGIN;");
  sqlite3_stmt *insert;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK)
    BenchFail("sqlite3_prepare", 0);
  FILE *f = fopen(data.c_str(), "r");
  if (f == nullptr) BenchFail("data file", 2);
  char r[kRecordLength + 1];
  for (long i = 0; i < n; i++) {
    if (fread(r, 1, sizeof r, f) != sizeof r) BenchFail("data file", 3);
    sqlite3_bind_text(insert, 1, r, kKeyLength, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, r + kKeyLength, kRecordLength - kKeyLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) BenchFail("sqlite insert", i);
    sqlite3_reset(insert);
  }
  fclose(f);
  sqlite3_finalize(insert);
  Exec(db, "COMMIT;");
  double t = BenchNow();
  Exec(db, "CREATE INDEX ix ON t(k);");
  double seconds = BenchNow() - t;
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
  BenchBind("index_bench");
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
      double t = BenchNow();
      int rc = RunIndex(command);
      build.push_back(BenchNow() - t);
      if (rc) BenchFail("INDEX", rc);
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
    double t = BenchNow();
    int rc = RunIndex(index + " -c");
    compact.push_back(BenchNow() - t);
    if (rc) BenchFail("compaction", rc);
    t = BenchNow();
    rc = RunIndex(data + "," + again + " -1-10");
    rebuild.push_back(BenchNow() - t);
    if (rc) BenchFail("INDEX after the changes", rc);
    struct stat a, b;
    if (stat(index.c_str(), &a) != 0 || stat(again.c_str(), &b) != 0) BenchFail("stat", 0);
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
