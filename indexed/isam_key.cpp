// isam_key.cpp - the engine's key order.
#include "indexed/isam_key.h"

#include <string.h>

int scomp(const uint8_t *a, const uint8_t *b, size_t n) {
  // The file format fixes unsigned bytes, which is how memcmp compares
  // (the first differing pair as unsigned char); only its sign is taken.
  int c = memcmp(a, b, n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int IsiEntryOrder(const uint8_t *keyA, uint16_t dupA, const uint8_t *keyB, uint16_t dupB,
                  size_t n) {
  int c = scomp(keyA, keyB, n);
  if (c != 0) return c;
  return dupA == dupB ? 0 : (dupA < dupB ? -1 : 1);
}
