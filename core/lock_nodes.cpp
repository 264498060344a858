// lock_nodes.cpp - the pool of record-lock nodes: blocks of nodes anchored
// in the U area, newest block first, each with its own free list.
#include "core/lock_nodes.h"

#include <string.h>

namespace {

constexpr uint32_t kNodesPerBlock = 1000;

// The head of a pool block; its nodes follow it in the same allocation.
struct LockBlock {
  LockBlock *next;
  uint32_t nodeSize;
  uint32_t blockSize;
  uint8_t *end; // one past the last node
  // Free nodes are chained through their own next field, the same field that links a held node
  // into an FCB's list, so a node can be on only one of the two.
  LockNode *freeList;
};

LockNode *FirstNode(LockBlock *b) { return reinterpret_cast<LockNode *>(b + 1); }

} // namespace

int LockNodeBlockAlloc(uint32_t nodeCount) {
  UArea *u = pGlobalU;
  // Keeps the byte size within 32 bits. With 8-byte pointers the head takes 32 bytes and a node
  // 24, so 1000 nodes make 24032.
  if (!u || nodeCount == 0 ||
      nodeCount > (UINT32_MAX - sizeof(LockBlock)) / sizeof(LockNode))
    return FH_U09;
  uint32_t size = static_cast<uint32_t>(sizeof(LockBlock) + nodeCount * sizeof(LockNode));
  LockBlock *b = static_cast<LockBlock *>(OsMalloc(size));
  if (!b) return FH_U09;
  memset(b, 0, size);
  b->nodeSize = sizeof(LockNode);
  b->blockSize = size;
  LockNode *nodes = FirstNode(b);
  b->end = reinterpret_cast<uint8_t *>(nodes + nodeCount);
  // The last node keeps the null next from the memset, which ends the free list.
  for (uint32_t i = 0; i + 1 < nodeCount; i++) nodes[i].next = &nodes[i + 1];
  b->freeList = nodes;
  b->next = static_cast<LockBlock *>(u->lockNodePool);
  u->lockNodePool = b;
  return 0;
}

LockNode *LockNodeGet(void) {
  UArea *u = pGlobalU;
  if (!u) return nullptr;
  if (!u->lockNodePool && LockNodeBlockAlloc(kNodesPerBlock) != 0) return nullptr;
  // If no block has a free node, the first round adds one at the front of the pool, where the
  // second round finds it at once.
  for (int round = 0; round < 2; round++) {
    for (LockBlock *b = static_cast<LockBlock *>(u->lockNodePool); b; b = b->next) {
      LockNode *n = b->freeList;
      if (!n) continue;
      b->freeList = n->next;
      n->next = nullptr;
      // A node given back still carries its old position and length.
      SetNode(n, 0, 0);
      return n;
    }
    if (round == 0 && LockNodeBlockAlloc(kNodesPerBlock) != 0) return nullptr;
  }
  return nullptr;
}

int LockNodePut(LockNode *node) {
  UArea *u = pGlobalU;
  if (!u || !u->lockNodePool) return -1;
  uint8_t *p = reinterpret_cast<uint8_t *>(node);
  for (LockBlock *b = static_cast<LockBlock *>(u->lockNodePool); b; b = b->next) {
    uint8_t *first = reinterpret_cast<uint8_t *>(FirstNode(b));
    if (p < first || p >= b->end) continue;
    // An address inside the block but between two nodes is refused, such as offset 36 with 24-byte
    // nodes.
    if ((p - first) % sizeof(LockNode) != 0) return -2;
    node->next = b->freeList;
    b->freeList = node;
    return 0;
  }
  return -2;
}

void LockListGiveBack(FCB *fcb) {
  for (LockNode *n = LockListHead(fcb); n;) {
    // Read first, because LockNodePut overwrites next with the free-list link.
    LockNode *next = n->next;
    (void)LockNodePut(n);
    n = next;
  }
  fcb->lockList = nullptr;
}
