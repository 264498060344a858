// xml_text.cpp - UTF-8 to ISO-8859-1 conversion of names, attribute values
// and text as the parser hands them over.
#include "xml/xml_text.h"

#include <string.h>

namespace {

// Decodes one sequence at p (n bytes available): the character, or '?'
// for a code point above 0xFF or a broken sequence; *used the bytes taken.
uint8_t DecodeOne(const uint8_t *p, uint32_t n, uint32_t *used) {
  uint8_t b = p[0];
  if (b < 0x80) {
    *used = 1;
    return b;
  }
  uint32_t follow = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  uint32_t i = 1;
  while (i <= follow && i < n && (p[i] & 0xC0) == 0x80) i++;
  *used = i;
  if (follow == 1 && i == 2) {
    uint32_t cp = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return static_cast<uint8_t>(cp);
  }
  return '?';
}

} // namespace

uint32_t XmlUtf8ToLatin1(const char *in, char *out) {
  uint32_t n = static_cast<uint32_t>(strlen(in));
  const uint8_t *p = reinterpret_cast<const uint8_t *>(in);
  uint32_t o = 0;
  while (n > 0) {
    uint32_t used;
    out[o++] = static_cast<char>(DecodeOne(p, n, &used));
    p += used;
    n -= used;
  }
  out[o] = 0;
  return o;
}

uint32_t XmlUtf8PieceToLatin1(const char *in, uint32_t n, char *out, bool keepControls) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(in);
  uint32_t o = 0;
  while (n > 0) {
    uint32_t used;
    uint8_t c = DecodeOne(p, n, &used);
    p += used;
    n -= used;
    if (c < 0x20 && !keepControls) continue;
    out[o++] = static_cast<char>(c);
  }
  return o;
}
