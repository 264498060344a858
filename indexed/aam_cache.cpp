// aam_cache.cpp - the copies of index sectors and data bytes of AAM files
// opened exclusive.  See aam_cache.h.
#include "indexed/aam_cache.h"

#include <pthread.h>
#include <string.h>

#include "core/fcb.h"
#include "core/file_table.h"
#include "core/sys.h"
#include "core/trans.h"

namespace {

// Sectors one block keeps at most (2 MiB of copies); the table is emptied
// when it is three quarters full, which keeps its probes short.
constexpr uint32_t kSlots = 8192;
constexpr uint32_t kFill = kSlots / 4 * 3;
// The run of data bytes read at once at most.
constexpr uint32_t kRunSize = 64 * 1024;
// Blocks served at once: a few files searched side by side.
constexpr int kCaches = 4;

struct Cache {
  AamBlock *block;     // the owner, null for an unused entry
  int32_t indexFd;     // the descriptors the copies belong to
  int32_t dataFd;
  bool active;         // inside a verb that may use the copies
  uint64_t allowedStamp; // the stamp when the FCB was last found alone on its file
  uint64_t lastUse;    // for choosing the entry to give up
  // Index sectors: valid as of stamp.
  uint64_t stamp;
  uint64_t fullBlocks; // leading blocks known to be full
  uint32_t count;
  uint64_t *keys;      // kSlots entries: sector + 1, 0 for a free slot
  uint8_t *sectors;    // kSlots x 256 bytes
  // The slots of the sectors of the block used last, kSlots where not
  // known: the sectors of one block are asked for together.
  uint64_t recentFirst; // its first sector number + 1, 0 for none
  uint16_t recent[kAamSectorsPerBlock];
  // A run of the data file: valid as of runStamp.
  uint8_t *run;        // kRunSize bytes
  bool runValid;
  bool runToEnd;       // the file ended at runPos + runLength when it was read
  int64_t runPos;
  uint32_t runLength;
  uint64_t runStamp;
};

Cache gCaches[kCaches];
uint64_t gUses;

Cache *Find(const AamBlock *block) {
  if (!block) return nullptr;
  for (Cache &c : gCaches)
    if (c.block == block) return &c;
  return nullptr;
}

Cache *FindActive(const AamBlock *block) {
  Cache *c = Find(block);
  return c && c->active ? c : nullptr;
}

void ClearSectors(Cache *c) {
  if (c->keys && c->count) memset(c->keys, 0, kSlots * sizeof *c->keys);
  c->count = 0;
  c->fullBlocks = 0;
  c->recentFirst = 0;
  c->stamp = SysChangeStamp();
}

void Release(Cache *c) {
  OsFree(c->keys);
  OsFree(c->sectors);
  OsFree(c->run);
  *c = Cache{};
}

// The index copies as the file holds them now: writes to the data file
// leave them standing; any other change since they were taken empties them.
void MakeCurrent(Cache *c) {
  const uint64_t now = SysChangeStamp();
  if (c->stamp == now) return;
  if (SysOnlyWritesToSince(c->dataFd, c->stamp))
    c->stamp = now;
  else
    ClearSectors(c);
}

// The data run likewise: only this block's own index writes leave it.
bool RunCurrent(Cache *c) {
  if (!c->runValid) return false;
  const uint64_t now = SysChangeStamp();
  if (c->runStamp == now) return true;
  if (SysOnlyWritesToSince(c->indexFd, c->runStamp)) {
    c->runStamp = now;
    return true;
  }
  c->runValid = false;
  return false;
}

inline uint32_t Slot(uint64_t sector) {
  return static_cast<uint32_t>((sector * 0x9E3779B97F4A7C15ull) >> 51) & (kSlots - 1);
}

uint32_t Probe(const Cache *c, uint64_t sector) {
  for (uint32_t i = Slot(sector);; i = (i + 1) & (kSlots - 1)) {
    if (c->keys[i] == 0) return kSlots;
    if (c->keys[i] == sector + 1) return i;
  }
}

// The slot holding sector, or kSlots.
uint32_t Lookup(Cache *c, uint64_t sector) {
  if (!c->keys || c->count == 0) return kSlots;
  const uint64_t first = sector - sector % kAamSectorsPerBlock;
  if (c->recentFirst != first + 1) {
    for (uint16_t &r : c->recent) r = kSlots;
    c->recentFirst = first + 1;
  }
  uint16_t &r = c->recent[sector - first];
  if (r != kSlots && c->keys[r] == sector + 1) return r;
  uint32_t i = Probe(c, sector);
  r = static_cast<uint16_t>(i);
  return i;
}

// Whether the FCB's verbs may use copies: exclusive, alone on its data
// file in this process, outside every transaction.  Whether another FCB
// of this process is open on the file changes only with an open or a
// close, which move the stamp: while only writes were made since the last
// look (c), the answer stands.
bool Allowed(FCB *fcb, const AamBlock *block, const Cache *c) {
  if (!fcb || !block || block->fd <= 0 || fcb->fd <= 0 || fcb->connection) return false;
  if (!FcbExclusive(fcb)) return false;
  if (!pGlobalFhData || pGlobalFhData->saveLevel) return false;
  if (TransFindByFd(fcb->fd) || TransFindByFd(block->fd)) return false;
  if (c && c->indexFd == block->fd && c->dataFd == fcb->fd &&
      (c->allowedStamp == SysChangeStamp() || SysOnlyWritesToSince(kSysAnyFd, c->allowedStamp)))
    return true;
  return !FileTableOthersOpen(fcb);
}

// A child of fork holds none of its parent's locks: nothing the parent
// kept is proven for it.
void ForgetAfterFork() {
  for (Cache &c : gCaches) Release(&c);
}
bool gForkHandler;

} // namespace

void AamCacheBegin(FCB *fcb, AamBlock *block) {
  Cache *c = Find(block);
  if (!Allowed(fcb, block, c)) {
    if (c) Release(c);
    return;
  }
  if (!gForkHandler) {
    if (pthread_atfork(nullptr, nullptr, ForgetAfterFork) != 0) return;
    gForkHandler = true;
  }
  if (!c) {
    c = &gCaches[0];
    for (Cache &o : gCaches) {
      if (!o.block) {
        c = &o;
        break;
      }
      if (o.lastUse < c->lastUse) c = &o;
    }
    if (c->block) {
      c->active = false;
      c->runValid = false;
      ClearSectors(c);
    }
    c->block = block;
    c->indexFd = -1;
  }
  if (c->indexFd != block->fd || c->dataFd != fcb->fd) {
    c->indexFd = block->fd;
    c->dataFd = fcb->fd;
    c->runValid = false;
    ClearSectors(c);
  }
  c->lastUse = ++gUses;
  c->allowedStamp = SysChangeStamp();
  c->active = true;
  MakeCurrent(c);
}

void AamCacheEnd(AamBlock *block) {
  Cache *c = Find(block);
  if (c) c->active = false;
}

void AamCacheDrop(AamBlock *block) {
  Cache *c = Find(block);
  if (c) Release(c);
}

bool AamCacheActive(const AamBlock *block) { return FindActive(block) != nullptr; }

const uint8_t *AamCacheSector(AamBlock *block, uint64_t sector) {
  Cache *c = FindActive(block);
  if (!c) return nullptr;
  MakeCurrent(c);
  uint32_t i = Lookup(c, sector);
  return i == kSlots ? nullptr : c->sectors + size_t{i} * kAamSectorSize;
}

void AamCacheKeep(AamBlock *block, uint64_t sector, const uint8_t *bytes) {
  Cache *c = FindActive(block);
  if (!c) return;
  MakeCurrent(c);
  if (!c->keys) {
    c->keys = static_cast<uint64_t *>(OsMalloc(kSlots * sizeof *c->keys));
    c->sectors = static_cast<uint8_t *>(OsMalloc(size_t{kSlots} * kAamSectorSize));
    if (!c->keys || !c->sectors) {
      OsFree(c->keys);
      OsFree(c->sectors);
      c->keys = nullptr;
      c->sectors = nullptr;
      return;
    }
    memset(c->keys, 0, kSlots * sizeof *c->keys);
    c->count = 0;
  }
  uint32_t i = Lookup(c, sector);
  if (i == kSlots) {
    if (c->count >= kFill) {
      const uint64_t full = c->fullBlocks;
      ClearSectors(c);
      c->fullBlocks = full;  // what is known of the blocks stays true
    }
    for (i = Slot(sector); c->keys[i] != 0; i = (i + 1) & (kSlots - 1)) {
    }
    c->keys[i] = sector + 1;
    c->count++;
    if (c->recentFirst == sector - sector % kAamSectorsPerBlock + 1)
      c->recent[sector % kAamSectorsPerBlock] = static_cast<uint16_t>(i);
  }
  memcpy(c->sectors + size_t{i} * kAamSectorSize, bytes, kAamSectorSize);
}

uint64_t AamCacheBeforeWrite(AamBlock *block) {
  Cache *c = Find(block);
  if (c) MakeCurrent(c);
  return SysChangeStamp();
}

void AamCacheAfterWrite(AamBlock *block, uint64_t token, int64_t offset, const uint8_t *bytes,
                        uint32_t n, bool ok) {
  Cache *c = Find(block);
  if (!c) return;
  if (!ok || offset < 0 || c->stamp != token || !SysOnlyWritesToSince(c->indexFd, token)) {
    // What the file holds now is not known for certain.
    ClearSectors(c);
    return;
  }
  const uint64_t header = block->headerSectors;
  for (uint32_t k = 0; k < n;) {
    const uint64_t at = static_cast<uint64_t>(offset) + k;
    const uint64_t sector = at / kAamSectorSize;
    const uint32_t in = static_cast<uint32_t>(at % kAamSectorSize);
    uint32_t m = kAamSectorSize - in;
    if (m > n - k) m = n - k;
    uint32_t i = Lookup(c, sector);
    if (i != kSlots) memcpy(c->sectors + size_t{i} * kAamSectorSize + in, bytes + k, m);
    // An existence byte that is not full reopens its block for WRITE.
    if (sector >= header && (sector - header) % kAamSectorsPerBlock == 0) {
      const uint64_t blockNumber = (sector - header) / kAamSectorsPerBlock;
      for (uint32_t j = 0; j < m; j++)
        if (bytes[k + j] != 0xFF && blockNumber < c->fullBlocks) c->fullBlocks = blockNumber;
    }
    k += m;
  }
  c->stamp = SysChangeStamp();
}

uint64_t AamCacheFullBlocks(AamBlock *block) {
  Cache *c = FindActive(block);
  if (!c) return 0;
  MakeCurrent(c);
  return c->fullBlocks;
}

void AamCacheNoteFullBlocks(AamBlock *block, uint64_t count) {
  Cache *c = FindActive(block);
  if (!c) return;
  MakeCurrent(c);
  c->fullBlocks = count;
}

namespace {
bool RunHolds(Cache *c, int64_t pos, uint32_t count) {
  return RunCurrent(c) && pos >= c->runPos && pos - c->runPos <= c->runLength &&
         (pos - c->runPos + count <= c->runLength || c->runToEnd);
}
} // namespace

bool AamCacheHasData(AamBlock *block, int32_t fd, int64_t pos, uint32_t count) {
  Cache *c = FindActive(block);
  return c && fd == c->dataFd && pos >= 0 && count <= kRunSize && RunHolds(c, pos, count);
}

int AamCacheReadData(AamBlock *block, int32_t fd, uint8_t *out, uint32_t count, int64_t pos,
                     uint32_t run, uint32_t *got) {
  Cache *c = FindActive(block);
  if (!c || fd != c->dataFd || pos < 0 || count > kRunSize) return 1;
  if (!RunHolds(c, pos, count)) {
    if (!c->run) {
      c->run = static_cast<uint8_t *>(OsMalloc(kRunSize));
      if (!c->run) return 1;
    }
    if (run < count) run = count;
    if (run > kRunSize) run = kRunSize;
    c->runValid = false;
    const uint64_t stamp = SysChangeStamp();
    uint32_t have = 0;
    // A read may come back short before the end; it goes on until the run
    // is there or the file ends.
    while (have < run) {
      int32_t r = TransReadAt(fd, c->run + have, run - have, pos + have);
      if (r < 0) return r;
      if (r == 0) break;
      have += static_cast<uint32_t>(r);
    }
    c->runPos = pos;
    c->runLength = have;
    c->runToEnd = have < run;
    c->runStamp = stamp;
    c->runValid = true;
  }
  const uint32_t from = static_cast<uint32_t>(pos - c->runPos);
  uint32_t n = c->runLength - from;
  if (n > count) n = count;
  memcpy(out, c->run + from, n);
  if (n < count) memset(out + n, 0, count - n);
  *got = n;
  return 0;
}
