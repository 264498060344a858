// sort_bench.cpp - speed of SORT against single-threaded GNU sort on the
// same generated file: 1,000,000 records of 80 bytes and a line feed,
// sorted by a 10-byte key, the two alternating in one run; SORT at its
// default work area and at one that holds the whole input (as GNU sort's
// 512 MB buffer does).  Prints each time, the ratio and the goal.
//   sort_bench [records] [rounds]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fh_utilities.h"
#include "fhlib.h"

namespace {

GlobalFhData host;
UArea area;

char *Lookup(const char *name) { return getenv(name); }
int BuildName(FCB *, const char *name, int, int, int, int) {
  size_t n = strlen(name);
  if (n >= sizeof host.scratchArea) return 1;
  memcpy(host.scratchArea, name, n + 1);
  return 0;
}
int Quiet(const char *) { return 0; }

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool SameFiles(const std::string &a, const std::string &b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return system(cmd.c_str()) == 0;
}

double TimeSort(const std::string &dir, const std::string &pre) {
  std::string cmd = pre + dir + "/in.txt," + dir + "/fh.txt," + dir + " -1-10";
  double t0 = Now();
  int rc = FhSortIndex(0, nullptr, cmd.data(), nullptr, nullptr, 1);
  double t = Now() - t0;
  if (rc != 0) {
    fprintf(stderr, "SORT failed: %d\n", rc);
    exit(1);
  }
  return t;
}

double TimeGnu(const std::string &dir) {
  std::string cmd = "LC_ALL=C sort -s --parallel=1 -S512M -k1.1,1.10 -T '" + dir + "' '" + dir +
                    "/in.txt' -o '" + dir + "/gnu.txt'";
  double t0 = Now();
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "GNU sort failed\n");
    exit(1);
  }
  return Now() - t0;
}

} // namespace

int main(int argc, char **argv) {
  long records = argc > 1 ? atol(argv[1]) : 1000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  host.errorCell = &errno;
  host.LookupFnc = Lookup;
  host.BuildNameFnc = BuildName;
  host.InfoMessageFnc = Quiet;
  host.fileLockLength = INT64_MAX;
  host.indexLockOffset = INT64_MAX - 2;
  host.defaultEorType = 2;
  area.extSeparator = '.';
  if (FhStartup(FH_INTERFACE_VERSION, &host, &area) != 0) return 1;

  char dirBuf[] = "/tmp/sort_bench.XXXXXX";
  if (mkdtemp(dirBuf) == nullptr) return 1;
  std::string dir = dirBuf;
  {
    std::mt19937 rng(1);
    std::string data;
    data.reserve(static_cast<size_t>(records) * 81);
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (long r = 0; r < records; r++) {
      for (int k = 0; k < 80; k++) data += kChars[rng() % 62];
      data += '\n';
    }
    FILE *f = fopen((dir + "/in.txt").c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
    fclose(f);
  }
  // A work area that holds every entry: (20 + 4) bytes a record.
  unsigned long matched = static_cast<unsigned long>(records + 2) * 24;
  std::string matchedPre = "-m" + std::to_string(matched) + " ";
  printf("%ld records of 81 bytes, 10-byte key, %d rounds\n", records, rounds);
  double best[3] = {1e9, 1e9, 1e9};
  for (int r = 0; r < rounds; r++) {
    double g = TimeGnu(dir);
    double d = TimeSort(dir, "");
    if (!SameFiles(dir + "/fh.txt", dir + "/gnu.txt")) {
      fprintf(stderr, "outputs differ (default area)\n");
      return 1;
    }
    double m = TimeSort(dir, matchedPre);
    if (!SameFiles(dir + "/fh.txt", dir + "/gnu.txt")) {
      fprintf(stderr, "outputs differ (matched area)\n");
      return 1;
    }
    printf("round %d: GNU sort %.3f s, SORT default area %.3f s, SORT matched area %.3f s\n", r + 1,
           g, d, m);
    if (g < best[0]) best[0] = g;
    if (d < best[1]) best[1] = d;
    if (m < best[2]) best[2] = m;
  }
  printf("best: GNU sort %.3f s\n", best[0]);
  printf("best: SORT (default 1 MB area) %.3f s, ratio SORT/GNU %.2f\n", best[1], best[1] / best[0]);
  printf("best: SORT (%lu-byte area) %.3f s, ratio SORT/GNU %.2f\n", matched, best[2],
         best[2] / best[0]);
  printf("goal: ratio at most 1.00\n");
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
