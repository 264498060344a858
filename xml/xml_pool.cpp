// xml_pool.cpp - the XML node pool.
//
// A chunk is one heap block: a 16-byte header (next chunk, first free
// block, heap size, largest free payload) and blocks behind it, each with
// an 8-byte header (next free block while free, payload size).  Chunks are
// kept newest first; a request takes the first fitting free block of the
// newest chunk that has one.  Two indexes keep that fast for trees of many
// thousands of chunks without changing which block is chosen: a max-tree
// over the chunks in creation order answers "the newest chunk whose
// largest free block fits", and an address-sorted array finds the chunk
// of a block being freed.
#include "xml/xml_pool.h"

#include <string.h>

#include "fhlib.h"

namespace {

struct Block {
  Block *nextFree;
  uint32_t size;
};
static_assert(sizeof(Block) == 8, "block header is two words");

struct Chunk {
  Chunk *next;
  Block *freeHead;
  uint32_t total;   // heap bytes, header included
  uint32_t maxFree; // largest free payload in this chunk
};
static_assert(sizeof(Chunk) == 16, "chunk header is 16 bytes");

const uint32_t kUnit = 32768;
const uint32_t kOverhead = sizeof(Chunk) + sizeof(Block);

Chunk *gNewest = nullptr;
uint64_t gHeapBytes = 0;

// Chunks by creation order (index = age) with a max-tree of maxFree over
// them, and chunks by address.
Chunk **gByAge = nullptr;
Chunk **gByAddress = nullptr;
uint32_t *gTree = nullptr; // 2 * gLeaves entries, leaves at gLeaves + age
uint32_t gLeaves = 0;      // a power of two, >= gCount
uint32_t gCount = 0;
uint32_t *gAgeOf = nullptr; // by address index: the chunk's age

uint8_t *Payload(Block *b) { return reinterpret_cast<uint8_t *>(b) + sizeof(Block); }
Block *HeaderOf(void *payload) {
  return reinterpret_cast<Block *>(static_cast<uint8_t *>(payload) - sizeof(Block));
}

void TreeSet(uint32_t age, uint32_t value) {
  uint32_t i = gLeaves + age;
  gTree[i] = value;
  for (i /= 2; i >= 1; i /= 2) {
    uint32_t m = gTree[2 * i] > gTree[2 * i + 1] ? gTree[2 * i] : gTree[2 * i + 1];
    if (gTree[i] == m && i != 1) {
      // Parents above are unchanged only if this one is.
      gTree[i] = m;
      break;
    }
    gTree[i] = m;
  }
}

// The newest chunk (highest age) whose largest free block is >= size.
Chunk *TreeFind(uint32_t size) {
  if (gCount == 0 || gTree[1] < size) return nullptr;
  uint32_t i = 1;
  while (i < gLeaves) i = gTree[2 * i + 1] >= size ? 2 * i + 1 : 2 * i;
  return gByAge[i - gLeaves];
}

bool GrowIndexes() {
  if (gCount < gLeaves) return true;
  uint32_t leaves = gLeaves ? gLeaves * 2 : 64;
  if (leaves > 0x08000000u) return false;
  Chunk **byAge = static_cast<Chunk **>(OsMalloc(leaves * sizeof(Chunk *)));
  Chunk **byAddress = static_cast<Chunk **>(OsMalloc(leaves * sizeof(Chunk *)));
  uint32_t *ageOf = static_cast<uint32_t *>(OsMalloc(leaves * sizeof(uint32_t)));
  uint32_t *tree = static_cast<uint32_t *>(OsMalloc(2 * leaves * sizeof(uint32_t)));
  if (!byAge || !byAddress || !ageOf || !tree) {
    OsFree(byAge);
    OsFree(byAddress);
    OsFree(ageOf);
    OsFree(tree);
    return false;
  }
  if (gCount) {
    memcpy(byAge, gByAge, gCount * sizeof(Chunk *));
    memcpy(byAddress, gByAddress, gCount * sizeof(Chunk *));
    memcpy(ageOf, gAgeOf, gCount * sizeof(uint32_t));
  }
  memset(tree, 0, 2 * leaves * sizeof(uint32_t));
  for (uint32_t a = 0; a < gCount; a++) tree[leaves + a] = byAge[a]->maxFree;
  for (uint32_t i = leaves - 1; i >= 1; i--)
    tree[i] = tree[2 * i] > tree[2 * i + 1] ? tree[2 * i] : tree[2 * i + 1];
  OsFree(gByAge);
  OsFree(gByAddress);
  OsFree(gAgeOf);
  OsFree(gTree);
  gByAge = byAge;
  gByAddress = byAddress;
  gAgeOf = ageOf;
  gTree = tree;
  gLeaves = leaves;
  return true;
}

// Index (into gByAddress) of the chunk holding p, or -1.
int32_t FindByAddress(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uint32_t lo = 0, hi = gCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (reinterpret_cast<uintptr_t>(gByAddress[mid]) <= a)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return -1;
  Chunk *c = gByAddress[lo - 1];
  uintptr_t start = reinterpret_cast<uintptr_t>(c);
  if (a < start + sizeof(Chunk) || a - start >= c->total) return -1;
  return static_cast<int32_t>(lo - 1);
}

Chunk *NewChunk(uint32_t size) {
  if (size > 0xFFFFFFFFu - kOverhead - kUnit) return nullptr;
  uint32_t units = (size + 24 + kUnit - 1) / kUnit;
  uint32_t payload = units * kUnit;
  if (payload > 0x7FFF0000u) return nullptr; // far beyond a 32-bit heap anyway
  if (!GrowIndexes()) return nullptr;
  Chunk *c = static_cast<Chunk *>(OsMalloc(payload + kOverhead));
  if (!c) return nullptr;
  Block *b = reinterpret_cast<Block *>(c + 1);
  b->nextFree = nullptr;
  b->size = payload;
  c->next = gNewest;
  c->freeHead = b;
  c->total = payload + kOverhead;
  c->maxFree = payload;
  gNewest = c;
  gHeapBytes += c->total;
  uint32_t age = gCount;
  gByAge[age] = c;
  // Insert by address.
  uint32_t pos = 0;
  uint32_t lo = 0, hi = gCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (reinterpret_cast<uintptr_t>(gByAddress[mid]) < reinterpret_cast<uintptr_t>(c))
      lo = mid + 1;
    else
      hi = mid;
  }
  pos = lo;
  memmove(gByAddress + pos + 1, gByAddress + pos, (gCount - pos) * sizeof(Chunk *));
  memmove(gAgeOf + pos + 1, gAgeOf + pos, (gCount - pos) * sizeof(uint32_t));
  gByAddress[pos] = c;
  gAgeOf[pos] = age;
  gCount++;
  TreeSet(age, c->maxFree);
  return c;
}

uint32_t AgeOf(Chunk *c) {
  int32_t i = FindByAddress(reinterpret_cast<uint8_t *>(c) + sizeof(Chunk));
  return gAgeOf[i];
}

void Recompute(Chunk *c, uint32_t age) {
  uint32_t m = 0;
  for (Block *b = c->freeHead; b; b = b->nextFree)
    if (b->size > m) m = b->size;
  c->maxFree = m;
  TreeSet(age, m);
}

} // namespace

void *XmlPoolAlloc(uint32_t size) {
  if (size > 0xFFFFFFF0u) return nullptr;
  uint32_t r = (size + 7) & ~7u;
  if (r == 0) r = 8;
  Chunk *c = TreeFind(r);
  if (!c) c = NewChunk(r);
  if (!c) return nullptr;
  Block **link = &c->freeHead;
  Block *b = c->freeHead;
  while (b && b->size < r) {
    link = &b->nextFree;
    b = b->nextFree;
  }
  if (!b) return nullptr; // maxFree is exact, so this cannot happen
  uint32_t taken = b->size;
  if (b->size > r + sizeof(Block)) {
    Block *rest = reinterpret_cast<Block *>(Payload(b) + r);
    rest->nextFree = b->nextFree;
    rest->size = b->size - r - sizeof(Block);
    *link = rest;
    b->size = r;
  } else {
    *link = b->nextFree;
  }
  b->nextFree = nullptr;
  if (taken == c->maxFree) Recompute(c, AgeOf(c));
  return Payload(b);
}

void XmlPoolFree(void *p) {
  if (!p) return;
  int32_t ai = FindByAddress(p);
  if (ai < 0) return;
  Chunk *c = gByAddress[ai];
  Block *b = HeaderOf(p);
  uint8_t *chunkEnd = reinterpret_cast<uint8_t *>(c) + c->total;
  if (reinterpret_cast<uint8_t *>(b) < reinterpret_cast<uint8_t *>(c + 1) ||
      Payload(b) + b->size > chunkEnd)
    return;
  Block *prev = nullptr;
  Block *cur = c->freeHead;
  while (cur && cur < b) {
    prev = cur;
    cur = cur->nextFree;
  }
  if (cur == b) return; // already free
  if (prev && Payload(prev) + prev->size > reinterpret_cast<uint8_t *>(b)) return;
  b->nextFree = cur;
  if (prev)
    prev->nextFree = b;
  else
    c->freeHead = b;
  Block *merged = b;
  if (prev && Payload(prev) + prev->size == reinterpret_cast<uint8_t *>(b)) {
    prev->size += sizeof(Block) + b->size;
    prev->nextFree = cur;
    merged = prev;
  }
  if (cur && Payload(merged) + merged->size == reinterpret_cast<uint8_t *>(cur)) {
    merged->size += sizeof(Block) + cur->size;
    merged->nextFree = cur->nextFree;
  }
  if (merged->size > c->maxFree) {
    c->maxFree = merged->size;
    TreeSet(gAgeOf[ai], c->maxFree);
  }
}

void *XmlNodeMalloc(uint32_t size) {
  void *p = XmlPoolAlloc(size);
  if (p) memset(p, 0, HeaderOf(p)->size);
  return p;
}

void XmlNodeFree(void *block) { XmlPoolFree(block); }

uint64_t XmlPoolHeapBytes() { return gHeapBytes; }

uint32_t XmlPoolBlockSize(const void *block) {
  return HeaderOf(const_cast<void *>(block))->size;
}

void XmlPoolWalk(const XmlPoolVisitor *v) {
  for (uint32_t i = 0; i < gCount; i++) {
    Chunk *c = gByAddress[i];
    if (v->chunk) v->chunk(v->arg, c, c->total);
    for (Block *b = c->freeHead; b; b = b->nextFree)
      if (v->freeBlock) v->freeBlock(v->arg, Payload(b), b->size);
  }
}
