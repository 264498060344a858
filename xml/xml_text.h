// xml_text.h - UTF-8 to ISO-8859-1 conversion of what the parser delivers.
#pragma once

#include <stdint.h>

// Whole sequences are decoded: U+0000-U+00FF become their byte, any higher
// code point (or a broken sequence) one '?', so that the characters after
// a three- or four-byte sequence come through unchanged.
//
// A NUL-terminated text into out (room for strlen(in) + 1); the length.
uint32_t XmlUtf8ToLatin1(const char *in, char *out);
// A piece of text of n bytes into out (room for n); bytes below 0x20 are
// dropped unless keepControls.  The number of bytes stored.
uint32_t XmlUtf8PieceToLatin1(const char *in, uint32_t n, char *out, bool keepControls);
