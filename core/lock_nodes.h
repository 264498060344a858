// lock_nodes.h - the record locks an FCB holds, as a list of nodes taken
// from a per-process pool.  The per-file table and the record locks both
// stand on this; neither needs the other for it.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// One held record lock; an FCB's held locks are the list lockList starts,
// newest first.  Blocks of 1000 come from the U area's pool and are never
// freed.
struct LockNode {
  LockNode *next;
  uint32_t posLow;
  uint32_t posHigh;
  uint32_t length; // 0: to the end of the lock space, as fcntl takes it
};

inline int64_t NodePos(const LockNode *n) {
  return static_cast<int64_t>((static_cast<uint64_t>(n->posHigh) << 32) | n->posLow);
}
inline int64_t NodeLength(const LockNode *n) { return static_cast<int64_t>(n->length); }
inline void SetNode(LockNode *n, int64_t position, uint32_t length) {
  uint64_t p = static_cast<uint64_t>(position);
  n->posLow = static_cast<uint32_t>(p);
  n->posHigh = static_cast<uint32_t>(p >> 32);
  n->length = length;
}
inline LockNode *LockListHead(const FCB *fcb) { return static_cast<LockNode *>(fcb->lockList); }

// A cleared node, or null when no memory is left.
LockNode *LockNodeGet(void);
// 0; -1 no pool; -2 the node is not one of the pool's.
int LockNodePut(LockNode *node);
// A block of nodeCount nodes at the front of the pool: 0 or U09.
int LockNodeBlockAlloc(uint32_t nodeCount);
// Gives every node of the FCB's list back and empties it (the locks
// themselves are the caller's business).
void LockListGiveBack(FCB *fcb);
