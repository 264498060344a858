// byte_images.h - fixtures written byte by byte from a format's tables, and
// the canonical hexdump that golden tests compare against.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fhtest {

// A byte image written field by field at the tables' offsets, in either
// byte order.
struct Image {
  std::vector<uint8_t> b;
  bool big;
  Image(size_t n, bool bigEndian) : b(n, 0), big(bigEndian) {}
  Image &u8(size_t off, uint8_t v);
  Image &u16(size_t off, uint16_t v);
  Image &u32(size_t off, uint32_t v);
  Image &text(size_t off, const char *s);
};

// The canonical "hexdump -C" form: 16 bytes a line, a repeated line shown
// once as "*", the length last.
std::string Hexdump(const uint8_t *p, size_t n);

} // namespace fhtest
