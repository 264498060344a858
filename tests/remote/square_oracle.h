// square_oracle.h - the published Square cipher of a general-purpose
// crypto library, as the oracle of the message cipher's blocks.
#pragma once

#include <stdint.h>

namespace fhtest {

void OracleSquareEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void OracleSquareDecrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
// n blocks in place under one key (for timing).
void OracleSquareEncryptBlocks(const uint8_t key[16], uint8_t *data, uint32_t blocks);

} // namespace fhtest
