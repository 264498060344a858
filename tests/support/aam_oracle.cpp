// aam_oracle.cpp - the brute-force matcher of the AAM search tests.
#include "support/aam_oracle.h"

#include <ctype.h>

namespace fhtest {

// Turns a search text into fragments and tests a record against them by plain scanning.
// AamOracleParse splits the text at carriage returns, and AamOracleMatch demands that every
// fragment pass, so an empty list matches any record. Both index the same key table, so each key
// number must lie within it.
std::vector<AamOracleFrag> AamOracleParse(const std::string &search,
                                          const std::vector<AamOracleKey> &keys) {
  std::vector<AamOracleFrag> out;
  size_t i = 0;
  while (true) {
    size_t e = search.find('\r', i);
    std::string f = search.substr(i, e == std::string::npos ? std::string::npos : e - i);
    // A shorter piece has no text after key and type, so it yields no fragment.
    if (f.size() >= 4) {
      // The key number is 1-based, with a blank for a leading zero: " 2" gives 0 * 10 + 2 - 1 = 1.
      int key = (f[0] == ' ' ? 0 : f[0] - '0') * 10 + (f[1] - '0') - 1;
      AamOracleFrag g{key, static_cast<char>(toupper(f[2])), f.substr(3)};
      // Overlong text is cut: for a key of length 3, " 1FABCD" becomes type X with text ABC.
      if (g.text.size() >= keys[key].length) {
        g.text.resize(keys[key].length);
        g.type = 'X';
      }
      out.push_back(g);
    }
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return out;
}

namespace {

uint8_t Fold(uint8_t c, bool upper, const uint8_t *table) {
  if (!upper) return c;
  if (table) return table[c];
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  return c;
}

} // namespace

bool AamOracleMatch(const std::string &rec, const std::vector<AamOracleFrag> &frags,
                    const std::vector<AamOracleKey> &keys, uint8_t match, bool upper,
                    const uint8_t *table) {
  auto ch = [&](size_t i) -> uint8_t { return i < rec.size() ? uint8_t(rec[i]) : ' '; };
  auto same = [&](const std::string &t, size_t at) {
    for (size_t k = 0; k < t.size(); k++) {
      // Only the fragment's byte is a don't-care; the same byte in the record is ordinary data.
      if (uint8_t(t[k]) == match) continue;
      if (Fold(uint8_t(t[k]), upper, table) != Fold(ch(at + k), upper, table)) return false;
    }
    return true;
  };
  for (const AamOracleFrag &f : frags) {
    const size_t s = keys[f.key].start;
    const size_t len = keys[f.key].length, tl = f.text.size();
    bool ok = false;
    if (f.type == 'F') {
      // The text must fit in the field: length 5 and a text of 2 try p from 0 to 3.
      for (size_t p = 0; p + tl <= len && s + p < rec.size() && !ok; p++) ok = same(f.text, s + p);
    } else if (f.type == 'L') {
      ok = rec.size() >= s && same(f.text, s);
    } else if (f.type == 'R') {
      // Right-aligned: start 10, length 5 and a text of 2 compare at byte 13.
      ok = rec.size() >= s + len - tl && same(f.text, s + len - tl);
    } else {
      ok = rec.size() >= s && same(f.text, s);
      for (size_t p = s + tl; ok && p < s + len && p < rec.size(); p++)
        if (rec[p] != ' ') ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

} // namespace fhtest
