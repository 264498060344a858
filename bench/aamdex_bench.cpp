// aamdex_bench.cpp - how fast AAMDEX builds an index: 1,000,000 records of
// 81 bytes keyed on their 30-byte name field, beside reading the file once
// (cat to /dev/null) and beside SQLite building an FTS5 trigram index over
// the same names (the sqlite3 shell), in one run.
//
//   aamdex_bench [records] [work directory]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fh_utilities.h"

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Timed(const std::string &shell) {
  double t = Now();
  if (system(shell.c_str()) != 0) fprintf(stderr, "failed: %s\n", shell.c_str());
  return Now() - t;
}

} // namespace

int main(int argc, char **argv) {
  // With the default of 1,000,000 records and 81 bytes each, mb below comes to 81.0.
  long records = argc > 1 ? atol(argv[1]) : 1000000;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string data = dir + "/aamdex_bench.txt", names = dir + "/aamdex_bench_names.txt";
  std::string index = dir + "/aamdex_bench.aam", db = dir + "/aamdex_bench.db";
  static const char *const kFirst[] = {"JOHN", "MARY", "PETER", "ANNA", "KARL", "SUSAN", "LUIS", "EMMA"};
  static const char *const kLast[] = {"SMITH", "JONES", "MILLER", "WRIGHT", "BROWN", "GARCIA",
                                      "TAYLOR", "NGUYEN", "OBRIEN", "KOWALSKI"};
  // The fixed seed makes the generator deliver the same sequence on every run.
  std::mt19937 rng(81);
  FILE *f = fopen(data.c_str(), "w"), *n = fopen(names.c_str(), "w");
  if (!f || !n) return 1;
  for (long i = 0; i < records; i++) {
    char name[64], rec[128];
    snprintf(name, sizeof name, "%s %s %ld", kLast[rng() % 10], kFirst[rng() % 8],
             static_cast<long>(rng() % 100000));
    // The widths add up to the 81 bytes that mb counts: 30 + 8 + 42 and the LF. Precision equals
    // width in both text fields, so longer text is cut and shorter text is padded.
    snprintf(rec, sizeof rec, "%-30.30s%08ld%-42.42s\n", name, i, "STREET 1 CITY");
    fputs(rec, f);
    fprintf(n, "%s\n", name);
  }
  // Both files are closed before any timing, because buffered lines must have reached them before
  // cat, the index build and sqlite3 read them.
  fclose(f);
  fclose(n);
  double mb = records * 81.0 / 1e6;
  double cat = Timed("cat " + data + " > /dev/null");
  unlink(index.c_str());
  std::string command = data + "," + index + " -n,1-30";
  // The NUL becomes one of the string's own characters, and data() passes a writable buffer, which
  // c_str() would not.
  command.push_back(0);
  double t = Now();
  int rc = FhAamIndex(0, nullptr, command.data(), nullptr, nullptr);
  double build = Now() - t;
  // A table t left in an old database would make the CREATE fail.
  unlink(db.c_str());
  // This time includes starting the shell and sqlite3, while the index build above is a call
  // within this process.
  double sqlite = Timed("sqlite3 " + db +
                        " \"CREATE VIRTUAL TABLE t USING fts5(name, tokenize='trigram');\""
                        " \".import " + names + " t\"");
  printf("records %ld (%.1f MB)\n", records, mb);
  printf("cat          %8.3f s  %8.1f MB/s\n", cat, mb / cat);
  printf("zoraamdx     %8.3f s  %8.1f MB/s  (result %d)\n", build, mb / build, rc);
  printf("sqlite fts5  %8.3f s  %8.1f MB/s\n", sqlite, mb / sqlite);
  printf("sqlite / zoraamdx = %.1f x\n", sqlite / build);
  unlink(data.c_str());
  unlink(names.c_str());
  unlink(index.c_str());
  unlink(db.c_str());
  return rc == 0 ? 0 : 1;
}
