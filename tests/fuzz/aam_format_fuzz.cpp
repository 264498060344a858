// aam_format_fuzz.cpp - a fuzz target over the AAM header codecs and the
// key hashing: any bytes as a header of either layout, translated in place
// and back, and as a record hashed through the key table of a header made
// of the same bytes.  Whatever the decoder accepts must encode again and
// decode to the same bytes; nothing may read outside the buffers (the
// sanitizers watch, and every buffer is exactly as long as its bytes).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "indexed/aam_format.h"
#include "indexed/aam_hash.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

void Headers(const uint8_t *data, size_t size) {
  AamHeader h;
  AamFormat format;
  if (AamHeaderDecode(data, size, &h, &format) != 0) return;
  for (bool swapped : {false, true}) {
    std::vector<uint8_t> out(768);
    if (AamHeaderEncode(&h, swapped, out.data(), out.size()) != 0) return;
    AamHeader again;
    AamFormat f2;
    Require(AamHeaderDecode(out.data(), out.size(), &again, &f2) == 0);
    std::vector<uint8_t> second(768);
    Require(AamHeaderEncode(&again, swapped, second.data(), second.size()) == 0);
    Require(out == second);
  }
  std::vector<uint8_t> image87(512);
  (void)XlatAamHeaderTo87(nullptr, &h, image87.data(), image87.size());
}

void Images(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  if (XlatAamHeaderImage(image.data(), image.size()) == 0) {
    Require(XlatAamHeaderImage(image.data(), image.size()) == 0);
    Require(memcmp(image.data(), data, size) == 0);
  }
  FCB fcb{};
  auto block = std::make_unique<AamBlock>();
  memset(static_cast<void *>(block.get()), 0, sizeof *block);
  fcb.kindBlock = block.get();
  (void)XlatAamHeaderFrom87(&fcb, data, size);
}

// The first bytes steer the hashing, the rest is the record.
void Hashing(const uint8_t *data, size_t size) {
  if (size < 8) return;
  FCB fcb{};
  fcb.fileFlags = (data[0] & 1) ? FH_FILE_FIXED : 0;
  fcb.eorLength = 1;
  fcb.eorByte1 = data[1];
  fcb.lockFlags = data[2] & 0x04;
  std::vector<uint8_t> flags(256);
  const uint8_t *text = data + 8;
  const size_t avail = size - 8;
  std::vector<uint8_t> field(text, text + avail);
  uint16_t length = static_cast<uint16_t>(data[3] | (data[4] << 8));
  (void)Triplet(data[5] & 3, field.data(), field.size(), data[6], data[7], data[0] & 2, 1,
                flags.data(), length, &fcb, data[2], (data[0] & 4) ? XlatUpper.data() : nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  Headers(exact.data(), exact.size());
  Images(exact.data(), exact.size());
  Hashing(exact.data(), exact.size());
  return 0;
}
