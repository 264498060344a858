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
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// CPU seconds (user and system) of this process or of its children.
double Cpu(int who) {
  rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool SameFiles(const std::string &a, const std::string &b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return system(cmd.c_str()) == 0;
}

struct Times {
  double wall, cpu;
};

Times TimeSort(const std::string &dir, const std::string &pre) {
  std::string cmd = pre + dir + "/in.txt," + dir + "/fh.txt," + dir + " -1-10";
  double t0 = Now(), c0 = Cpu(RUSAGE_SELF);
  int rc = FhSortIndex(0, nullptr, cmd.data(), nullptr, nullptr, 1);
  Times t{Now() - t0, Cpu(RUSAGE_SELF) - c0};
  if (rc != 0) {
    fprintf(stderr, "SORT failed: %d\n", rc);
    exit(1);
  }
  return t;
}

Times TimeGnu(const std::string &dir) {
  std::string cmd = "LC_ALL=C sort -s --parallel=1 -S512M -k1.1,1.10 -T '" + dir + "' '" + dir +
                    "/in.txt' -o '" + dir + "/gnu.txt'";
  double t0 = Now(), c0 = Cpu(RUSAGE_CHILDREN);
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "GNU sort failed\n");
    exit(1);
  }
  return {Now() - t0, Cpu(RUSAGE_CHILDREN) - c0};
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
  // Wall and CPU seconds of each round; the medians are compared (the
  // machine may be shared, so single rounds are noisy).
  std::vector<Times> runs[3];
  const char *names[3] = {"GNU sort", "SORT default area", "SORT matched area"};
  for (int r = 0; r < rounds; r++) {
    runs[0].push_back(TimeGnu(dir));
    runs[1].push_back(TimeSort(dir, ""));
    if (!SameFiles(dir + "/fh.txt", dir + "/gnu.txt")) {
      fprintf(stderr, "outputs differ (default area)\n");
      return 1;
    }
    runs[2].push_back(TimeSort(dir, matchedPre));
    if (!SameFiles(dir + "/fh.txt", dir + "/gnu.txt")) {
      fprintf(stderr, "outputs differ (matched area)\n");
      return 1;
    }
    printf("round %d:", r + 1);
    for (int k = 0; k < 3; k++)
      printf("  %s %.3f s (cpu %.3f)", names[k], runs[k].back().wall, runs[k].back().cpu);
    printf("\n");
  }
  auto median = [](std::vector<Times> v, bool cpu) {
    std::vector<double> x;
    for (const Times &t : v) x.push_back(cpu ? t.cpu : t.wall);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  double gw = median(runs[0], false), gc = median(runs[0], true);
  printf("median: GNU sort %.3f s wall, %.3f s cpu\n", gw, gc);
  for (int k = 1; k < 3; k++) {
    double w = median(runs[k], false), c = median(runs[k], true);
    printf("median: %s%s %.3f s wall, %.3f s cpu; ratio SORT/GNU %.2f wall, %.2f cpu\n", names[k],
           k == 2 ? (" (" + std::to_string(matched) + " bytes)").c_str() : " (1 MB)", w, c, w / gw,
           c / gc);
  }
  printf("goal: ratio at most 1.00\n");
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
