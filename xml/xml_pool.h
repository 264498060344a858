// xml_pool.h - the node pool that every in-memory XML structure comes from
// (record trees, schemas, filters, snapshots): chunks of multiples of
// 32 KiB taken from the heap and never given back, blocks in 8-byte units,
// first fit, each chunk's free blocks kept in address order and merged
// with their neighbours when freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A zero-filled block of at least size bytes, or null when the heap is
// exhausted (or the size cannot be represented).
void *XmlNodeMalloc(uint32_t size);
// Gives a block back.  A pointer the pool did not hand out is ignored, as
// is a block that is already free.
void XmlNodeFree(void *block);

// The raw allocation under XmlNodeMalloc (no zero fill) and the release
// under XmlNodeFree.
void *XmlPoolAlloc(uint32_t size);
void XmlPoolFree(void *block);

// For checks: the bytes taken from the heap so far (n x 32768 + 24 per
// chunk), and a walk over every chunk (its address and heap size) and
// every free block of it (payload address and size), chunks in address
// order, free blocks in list order.
uint64_t XmlPoolHeapBytes();
struct XmlPoolVisitor {
  void (*chunk)(void *arg, const void *address, uint32_t size);
  void (*freeBlock)(void *arg, const void *payload, uint32_t size);
  void *arg;
};
void XmlPoolWalk(const XmlPoolVisitor *visitor);
// The payload size of a block handed out (its rounded request plus any
// slack kept with it).
uint32_t XmlPoolBlockSize(const void *block);
