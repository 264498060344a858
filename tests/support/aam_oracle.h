// aam_oracle.h - which records a key-fragment search must find, worked out
// by brute force from the matching rules (sharing no code with the
// search): for records without TABs a column is a byte, the end of the
// record reads as blanks, and a field the record does not reach does not
// match.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fhtest {

struct AamOracleKey {
  size_t start;  // byte offset of the key field
  size_t length;
};

struct AamOracleFrag {
  int key;  // 0-based
  char type; // F, L, R or X
  std::string text;
};

// The fragments of a search text; one as long as its key is exact.
std::vector<AamOracleFrag> AamOracleParse(const std::string &search,
                                          const std::vector<AamOracleKey> &keys);
// Whether the record passes every fragment.  match: the don't-care
// character; upper folds case, through table when it is not null.
bool AamOracleMatch(const std::string &rec, const std::vector<AamOracleFrag> &frags,
                    const std::vector<AamOracleKey> &keys, uint8_t match, bool upper = false,
                    const uint8_t *table = nullptr);

} // namespace fhtest
