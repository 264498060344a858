// sort_fixture.h - generated data files and the readings of a run's
// messages that the sort run suites share.
#pragma once

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "tests/utilities/utility_fixture.h"

namespace sortfix {

// Records of lengths [minLen, maxLen] (without the line end) whose bytes
// come from alphabet, each ended by eor; the last one without it when
// lastBare is set.
inline std::string Records(int count, uint32_t seed, int minLen, int maxLen,
                           const std::string &alphabet, const std::string &eor = "\n",
                           bool lastBare = false) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < count; i++) {
    int len = minLen + static_cast<int>(rng() % static_cast<uint32_t>(maxLen - minLen + 1));
    for (int k = 0; k < len; k++) s += alphabet[rng() % alphabet.size()];
    if (!(lastBare && i == count - 1)) s += eor;
  }
  return s;
}

// GNU sort over the file with the given keys (whole-line field, stable,
// byte order).
inline std::string GnuSort(const std::string &path, const std::string &keys) {
  return fhtest::RunCommand("LC_ALL=C sort -s -t'\x01' " + keys + " '" + path + "'");
}

// The last "Sort train N" count of a run (0 when no train went out in the
// loop: a single train).
inline int TrainsReported(const std::vector<std::string> &messages) {
  int last = 0;
  for (const std::string &m : messages) {
    if (m.rfind("Sort train ", 0) == 0) last = atoi(m.c_str() + 11);
  }
  return last;
}

// The fan-in that -d reported, and how many passes ran (a pass that is not
// the last one shows "Merge pass 1" at its first group).
inline int FanIn(const std::vector<std::string> &messages) {
  for (const std::string &m : messages) {
    size_t at = m.find("maxItems:");
    if (at != std::string::npos) return atoi(m.c_str() + at + 9);
  }
  return -1;
}
inline int Passes(const std::vector<std::string> &messages) {
  int n = 1;
  for (const std::string &m : messages)
    if (m == "Merge pass 1\r") n++;
  return n;
}

// The machine-order word at byte at of a file's image.
inline uint32_t U32(const std::string &f, size_t at) {
  uint32_t v;
  memcpy(&v, f.data() + at, 4);
  return v;
}
inline uint16_t U16(const std::string &f, size_t at) {
  uint16_t v;
  memcpy(&v, f.data() + at, 2);
  return v;
}

} // namespace sortfix
