// The XML node pool against a shadow model: random allocations and frees,
// after which the live blocks must not overlap, every free list must be in
// address order with its neighbours merged, and the blocks of every chunk
// must account for the whole chunk.
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_host.h"
#include "xml/xml_pool.h"

namespace {

struct Snapshot {
  std::map<uintptr_t, uint32_t> chunks;               // address -> heap size
  std::map<uintptr_t, std::vector<std::pair<uintptr_t, uint32_t>>> freeByChunk;
};

Snapshot Take() {
  Snapshot s;
  struct Ctx {
    Snapshot *s;
    uintptr_t chunk;
  } ctx = {&s, 0};
  XmlPoolVisitor v;
  v.arg = &ctx;
  v.chunk = [](void *arg, const void *address, uint32_t size) {
    Ctx *c = static_cast<Ctx *>(arg);
    c->chunk = reinterpret_cast<uintptr_t>(address);
    c->s->chunks[c->chunk] = size;
    c->s->freeByChunk[c->chunk];
  };
  v.freeBlock = [](void *arg, const void *payload, uint32_t size) {
    Ctx *c = static_cast<Ctx *>(arg);
    c->s->freeByChunk[c->chunk].push_back({reinterpret_cast<uintptr_t>(payload), size});
  };
  XmlPoolWalk(&v);
  return s;
}

struct Live {
  uint32_t size; // the block's payload size
  uint8_t fill;
};

void CheckModel(const std::map<uintptr_t, Live> &live, const std::set<uintptr_t> &oldChunks) {
  Snapshot s = Take();
  // Live blocks (with their headers) do not overlap.
  uintptr_t end = 0;
  for (auto &[addr, b] : live) {
    ASSERT_GE(addr - 8, end) << "live blocks overlap";
    end = addr + b.size;
  }
  for (auto &[chunk, frees] : s.freeByChunk) {
    uintptr_t chunkEnd = chunk + s.chunks[chunk];
    uint64_t accounted = 16;
    uintptr_t prevEnd = 0;
    for (auto &[payload, size] : frees) {
      ASSERT_GE(payload - 8, chunk + 16);
      ASSERT_LE(payload + size, chunkEnd);
      ASSERT_GT(payload - 8, prevEnd) << "free list out of address order, or neighbours not merged";
      prevEnd = payload + size;
      accounted += 8 + size;
      // No live block inside a free one.
      auto it = live.lower_bound(payload - 8);
      if (it != live.end()) {
        ASSERT_GE(it->first - 8, payload + size) << "a live block is on a free list";
      }
    }
    if (oldChunks.count(chunk)) continue;
    for (auto it = live.lower_bound(chunk); it != live.end() && it->first < chunkEnd; ++it)
      accounted += 8 + it->second.size;
    ASSERT_EQ(accounted, s.chunks[chunk]) << "blocks do not account for the chunk";
  }
}

TEST(XmlPool, RandomAllocationsAndFreesAgainstAShadowModel) {
  fhtest::BindTestHost();
  std::set<uintptr_t> oldChunks;
  for (auto &[c, size] : Take().chunks) oldChunks.insert(c);
  std::mt19937 rng(12345);
  std::map<uintptr_t, Live> live;
  std::vector<uintptr_t> order;
  for (int step = 0; step < 6000; step++) {
    bool alloc = live.empty() || rng() % 100 < 55;
    if (alloc) {
      uint32_t size = rng() % 100 < 2 ? 30000 + rng() % 40000 : rng() % 600;
      uint8_t *p = static_cast<uint8_t *>(XmlNodeMalloc(size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      uint32_t blockSize = XmlPoolBlockSize(p);
      ASSERT_GE(blockSize, size);
      ASSERT_LE(blockSize, ((size + 7) & ~7u) + 8 + (size == 0 ? 8 : 0));
      for (uint32_t i = 0; i < blockSize; i++) ASSERT_EQ(p[i], 0) << "not zero-filled";
      uint8_t fill = static_cast<uint8_t>(1 + step % 250);
      memset(p, fill, blockSize);
      live[reinterpret_cast<uintptr_t>(p)] = {blockSize, fill};
      order.push_back(reinterpret_cast<uintptr_t>(p));
    } else {
      size_t i = rng() % order.size();
      uintptr_t a = order[i];
      order[i] = order.back();
      order.pop_back();
      Live b = live[a];
      const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
      for (uint32_t k = 0; k < b.size; k++) ASSERT_EQ(p[k], b.fill) << "a block was overwritten";
      live.erase(a);
      XmlNodeFree(reinterpret_cast<void *>(a));
    }
    if (step % 50 == 0) CheckModel(live, oldChunks);
  }
  CheckModel(live, oldChunks);
  for (auto &[a, b] : live) XmlNodeFree(reinterpret_cast<void *>(a));
  live.clear();
  CheckModel(live, oldChunks);
  // With everything given back, each new chunk is one free block again.
  Snapshot s = Take();
  for (auto &[chunk, frees] : s.freeByChunk) {
    if (oldChunks.count(chunk)) continue;
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].second, s.chunks[chunk] - 24);
  }
}

TEST(XmlPool, FreeMergesWithBothNeighbours) {
  fhtest::BindTestHost();
  // Three neighbours: blocks taken one after another from one free block
  // lie side by side (retried until they do).
  std::vector<void *> spare;
  uint8_t *a = nullptr, *b = nullptr, *c = nullptr;
  for (int tries = 0; tries < 100; tries++) {
    a = static_cast<uint8_t *>(XmlNodeMalloc(104));
    b = static_cast<uint8_t *>(XmlNodeMalloc(104));
    c = static_cast<uint8_t *>(XmlNodeMalloc(104));
    if (b == a + 112 && c == b + 112) break;
    spare.insert(spare.end(), {a, b, c});
    a = nullptr;
  }
  ASSERT_NE(a, nullptr);
  void *guard = XmlNodeMalloc(8);
  XmlNodeFree(a);
  XmlNodeFree(c);
  XmlNodeFree(b);
  Snapshot s = Take();
  bool found = false;
  for (auto &[chunk, frees] : s.freeByChunk)
    for (auto &[payload, size] : frees)
      if (payload == reinterpret_cast<uintptr_t>(a)) {
        found = true;
        EXPECT_GE(size, 3u * 112 - 8) << "b was merged with a and c";
      }
  EXPECT_TRUE(found);
  // Freeing twice or freeing a pointer the pool never gave changes nothing.
  Snapshot before = Take();
  XmlNodeFree(b);
  int local = 0;
  XmlNodeFree(&local);
  Snapshot after = Take();
  EXPECT_EQ(before.freeByChunk, after.freeByChunk);
  XmlNodeFree(guard);
  for (void *p : spare) XmlNodeFree(p);
}

TEST(XmlPool, ChunkSizesFollowTheRequest) {
  fhtest::BindTestHost();
  // Take 32744-byte blocks until one needs a new chunk: then no chunk has
  // a free block that large, and the next requests show the chunk sizes.
  std::vector<void *> taken;
  for (;;) {
    uint64_t before = XmlPoolHeapBytes();
    taken.push_back(XmlNodeMalloc(32744));
    ASSERT_NE(taken.back(), nullptr);
    if (XmlPoolHeapBytes() != before) break;
  }
  uint64_t before = XmlPoolHeapBytes();
  taken.push_back(XmlNodeMalloc(32744));
  EXPECT_EQ(XmlPoolHeapBytes() - before, 32768u + 24) << "32744 bytes fit one unit";
  before = XmlPoolHeapBytes();
  taken.push_back(XmlNodeMalloc(32745));
  EXPECT_EQ(XmlPoolHeapBytes() - before, 2u * 32768 + 24) << "32745 bytes need two units";
  for (void *p : taken) XmlNodeFree(p);
}

} // namespace
