// byte_images.cpp - hand-written fixtures and their dumps.
#include "support/byte_images.h"

#include <stdio.h>
#include <string.h>

namespace fhtest {

// Writes fixture values into a byte image and renders bytes as a hexdump. The setters return the
// image so that calls can be chained, and at() throws when an offset falls outside it, so the size
// stays fixed.
Image &Image::u8(size_t off, uint8_t v) {
  b.at(off) = v;
  return *this;
}

Image &Image::u16(size_t off, uint16_t v) {
  // 0x1234 becomes 12 34 when big is set, otherwise 34 12.
  b.at(off + (big ? 0 : 1)) = static_cast<uint8_t>(v >> 8);
  b.at(off + (big ? 1 : 0)) = static_cast<uint8_t>(v);
  return *this;
}

Image &Image::u32(size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b.at(off + (big ? i : 3 - i)) = static_cast<uint8_t>(v >> (24 - 8 * i));
  return *this;
}

Image &Image::text(size_t off, const char *s) {
  // The terminating zero is not written.
  for (size_t i = 0; s[i]; i++) b.at(off + i) = static_cast<uint8_t>(s[i]);
  return *this;
}

std::string Hexdump(const uint8_t *p, size_t n) {
  std::string out;
  char line[100];
  bool starred = false;
  for (size_t off = 0; off < n; off += 16) {
    size_t len = n - off < 16 ? n - off : 16;
    // Compares with the preceding input, not the last line printed, so a run of any length gives
    // one star. A short last line is always printed.
    if (off > 0 && len == 16 && memcmp(p + off, p + off - 16, 16) == 0) {
      if (!starred) out += "*\n";
      starred = true;
      continue;
    }
    starred = false;
    // With 8 offset digits the longest line takes 80 bytes including its terminator, so it fits
    // the buffer.
    int k = snprintf(line, sizeof line, "%08zx ", off);
    for (size_t i = 0; i < 16; i++) {
      if (i == 8) k += snprintf(line + k, sizeof line - k, " ");
      if (i < len)
        k += snprintf(line + k, sizeof line - k, " %02x", p[off + i]);
      else
        k += snprintf(line + k, sizeof line - k, "   ");
    }
    k += snprintf(line + k, sizeof line - k, "  |");
    for (size_t i = 0; i < len; i++) {
      uint8_t c = p[off + i];
      line[k++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    snprintf(line + k, sizeof line - k, "|\n");
    out += line;
  }
  // Empty input gives only this line, 00000000.
  snprintf(line, sizeof line, "%08zx\n", n);
  return out + line;
}

} // namespace fhtest
