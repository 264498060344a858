// os.cpp - small operating-system layer utilities shared by every subsystem:
// heap, case helpers, byte swaps, base64, number text, machine and user names.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/errors.h"
#include "fhlib.h"

extern "C" {

// The heap calls of this layer meet here: OsHeapCopy and FhPtrCompressionSetup allocate through
// it, and a failed allocation comes back as null for the caller to test.
void *OsMalloc(size_t size) { return malloc(size); }

void *OsRealloc(void *block, size_t size) { return realloc(block, size); }

void OsFree(void *block) {
  if (block) free(block);
}

// Compares exactly count bytes without stopping at a zero byte. Bytes are read as unsigned, since
// toupper is undefined for negative values other than EOF.
int memicmp(const void *a, const void *b, size_t count) {
  const unsigned char *p = static_cast<const unsigned char *>(a);
  const unsigned char *q = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < count; i++) {
    int x = toupper(p[i]), y = toupper(q[i]);
    if (x != y) return x - y;
  }
  return 0;
}

// Only ASCII letters change, whatever the locale, so bytes from 0x80 up stay as they are.
void ToLower(char *text) {
  if (!text) return;
  for (; *text; text++)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + ('a' - 'A'));
}

int ToUpperC(int ch) {
  if (ch >= 'a' && ch <= 'z') return ch - ('a' - 'A');
  // The mask brings a sign-extended char back into 0..255: -1 gives 255.
  return ch & 0xFF;
}

// The swaps reverse a value in place and return it as the machine reads
// the new bytes, so a caller can swap a field and use it in one step.
uint16_t SwapU16x(void *value) {
  uint8_t *b = static_cast<uint8_t *>(value);
  uint8_t t = b[0];
  b[0] = b[1];
  b[1] = t;
  uint16_t r;
  // Copying through memcpy lets value point at an unaligned field inside a record.
  memcpy(&r, b, 2);
  return r;
}

uint32_t SwapU32x(void *value) {
  uint8_t *b = static_cast<uint8_t *>(value);
  // Two exchanges of outer and inner pairs suffice: 11 22 33 44 becomes 44 33 22 11. Running on to
  // 4 would undo them.
  for (int i = 0; i < 2; i++) {
    uint8_t t = b[i];
    b[i] = b[3 - i];
    b[3 - i] = t;
  }
  uint32_t r;
  memcpy(&r, b, 4);
  return r;
}

uint64_t SwapU64x(void *value) {
  uint8_t *b = static_cast<uint8_t *>(value);
  for (int i = 0; i < 4; i++) {
    uint8_t t = b[i];
    b[i] = b[7 - i];
    b[7 - i] = t;
  }
  uint64_t r;
  memcpy(&r, b, 8);
  return r;
}

static const char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every started group of three bytes yields four characters, so out needs 4 * ((inLength + 2) / 3)
// bytes, plus one with addNul; the count returned leaves the terminator out. The single byte 0x4D
// gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
int FhEncode64(const void *in, char *out, int inLength, uint8_t addNul) {
  const uint8_t *p = static_cast<const uint8_t *>(in);
  int n = 0;
  for (int i = 0; i < inLength; i += 3) {
    int left = inLength - i;
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (left > 2) v |= p[i + 2];
    out[n++] = kBase64[(v >> 18) & 63];
    out[n++] = kBase64[(v >> 12) & 63];
    out[n++] = left > 1 ? kBase64[(v >> 6) & 63] : '=';
    out[n++] = left > 2 ? kBase64[v & 63] : '=';
  }
  if (addNul) out[n] = 0;
  return n;
}

static int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Characters outside the alphabet ('=' among them) are skipped, so line
// breaks and padding need no special case; a final partial group yields
// only its whole bytes.
int FhDecode64(const char *in, void *out, int inLength, uint8_t addNul) {
  uint8_t *o = static_cast<uint8_t *>(out);
  int n = 0, have = 0;
  uint32_t acc = 0;
  for (int i = 0; i < inLength; i++) {
    int v = Base64Value(static_cast<unsigned char>(in[i]));
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      o[n++] = static_cast<uint8_t>(acc >> 16);
      o[n++] = static_cast<uint8_t>(acc >> 8);
      o[n++] = static_cast<uint8_t>(acc);
      have = 0;
      acc = 0;
    }
  }
  // Two leftover characters hold 12 bits, of which the low 4 are padding: "TQ" gives 19 * 64 + 16
  // = 1232, and 1232 >> 4 is 0x4D. Three hold 18 bits, two bytes and 2 padding bits. A single one
  // has too few bits for a byte and is dropped.
  if (have == 2) {
    o[n++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    o[n++] = static_cast<uint8_t>(acc >> 10);
    o[n++] = static_cast<uint8_t>(acc >> 2);
  }
  if (addNul) o[n] = 0;
  return n;
}

char *itoa(int32_t value, char *out, int radix) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Zero needs its own path because the digit loop would produce nothing for it; an unsupported
  // radix gives "0" as well.
  if (value == 0 || radix < 2 || radix > 16) {
    out[0] = '0';
    out[1] = 0;
    return out;
  }
  char tmp[34];
  int n = 0;
  // Work on the magnitude as unsigned so INT32_MIN has one.
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  while (mag) {
    // Digits arrive lowest first and are copied out backwards: -255 in radix 16 collects F, F and
    // becomes "-FF".
    tmp[n++] = kDigits[mag % static_cast<uint32_t>(radix)];
    mag /= static_cast<uint32_t>(radix);
  }
  int k = 0;
  if (value < 0) out[k++] = '-';
  while (n) out[k++] = tmp[--n];
  out[k] = 0;
  return out;
}

extern "C" char *OsHeapCopy(const char *text) {
  size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(OsMalloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// Names already set are kept, so a repeated call only retries those still missing.
void OsSetupTheNames(void) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return;
  if (!g->machineName) {
    struct utsname un;
    if (uname(&un) == 0) g->machineName = OsHeapCopy(un.nodename);
  }
  if (!g->userName) {
    char buf[L_cuserid + 1] = {0};
    const char *name = cuserid(buf);
    if (name && *name) g->userName = OsHeapCopy(name);
  }
}

int FhGetUserName(char *out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  const char *name = getlogin();
  if (name) {
    strncpy(out, name, static_cast<size_t>(size));
    // strncpy writes no terminator when the name fills the buffer; with size 4, "alice" becomes
    // "ali".
    out[size - 1] = 0;
  }
  return 0;
}

int OsCheckForEvent(uint8_t) { return 1; }

int FhPtrCompressionSetup(uint32_t size) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return 0;
  OsFree(g->compressBuffer);
  // Pointer and size are cleared before the new allocation, so a failure or a zero size leaves no
  // reference to the freed block.
  g->compressBuffer = nullptr;
  g->compressBufferSize = 0;
  if (size == 0) return 0;
  g->compressBuffer = OsMalloc(size);
  if (!g->compressBuffer) return 0;
  g->compressBufferSize = size;
  return 1;
}

} // extern "C"
