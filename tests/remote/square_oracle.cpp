// square_oracle.cpp - the oracle's Square behind a plain interface, so that
// the suites themselves stay without exceptions.
#include "square_oracle.h"

#include <crypto++/square.h>

namespace fhtest {

void OracleSquareEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  CryptoPP::Square::Encryption e(key, 16);
  e.ProcessBlock(in, out);
}

void OracleSquareDecrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  CryptoPP::Square::Decryption d(key, 16);
  d.ProcessBlock(in, out);
}

void OracleSquareEncryptBlocks(const uint8_t key[16], uint8_t *data, uint32_t blocks) {
  CryptoPP::Square::Encryption e(key, 16);
  for (uint32_t i = 0; i < blocks; i++)
    e.ProcessBlock(data + 16 * i);
}

} // namespace fhtest
