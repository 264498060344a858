// isam_key.cpp - the engine's key order.
#include "indexed/isam_key.h"

int scomp(const uint8_t *a, const uint8_t *b, size_t n) {
  // Not memcmp: its sign for bytes above 0x7F is what the library makes of
  // it, and the file format fixes unsigned bytes.
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int IsiEntryOrder(const uint8_t *keyA, uint16_t dupA, const uint8_t *keyB, uint16_t dupB,
                  size_t n) {
  int c = scomp(keyA, keyB, n);
  if (c != 0) return c;
  return dupA == dupB ? 0 : (dupA < dupB ? -1 : 1);
}
