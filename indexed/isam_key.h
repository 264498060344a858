// isam_key.h - the one key order of the ISAM engine, shared by the key
// search, the sort and the bottom-up builders, so that a tree one of them
// writes is in the order the others read.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytewise over n bytes as unsigned characters; the first differing byte
// decides.  <0, 0, >0 as a is below, equal to or above b.
int scomp(const uint8_t *a, const uint8_t *b, size_t n);

// The order of key entries: the key, then the duplicate number (equal keys
// stand in the order of their duplicate numbers, which are 16-bit).
int IsiEntryOrder(const uint8_t *keyA, uint16_t dupA, const uint8_t *keyB, uint16_t dupB,
                  size_t n);
