// isam_cache.cpp - the process's pool of cached ISAM tree sectors.
//
// Slots are allocated in chunks as the pool fills, up to a fixed number;
// then the clock hand takes a slot not used since it last passed (a slot
// of a dropped file first).  A file's sectors are dropped at once by
// raising the file's generation: slots of an older generation are free.
// Lookups go through a hash of (file, pointer) with chains through the
// slots.
#include "indexed/isam_cache.h"

#include <string.h>

#include "fhlib.h"
#include "indexed/isam_format.h"

namespace {

constexpr uint32_t kChunkSlots = 1024;
// At most 131072 sectors (about 69 MB, what an embedded store is commonly
// given for its pages), taken only as the indexes open are read, and given
// back when the last index closes.
constexpr uint32_t kMaxChunks = 128;
constexpr uint32_t kBuckets = 131072;
constexpr uint16_t kMaxFiles = 255;
constexpr int32_t kNone = -1;

// What a lookup checks lies right before the sector's bytes: the search
// that follows a hit reads the sector from its start, so the check costs
// no memory access of its own.
struct Slot {
  uint32_t pointer;
  uint32_t gen;
  int32_t next; // chain of the bucket
  uint16_t file;
  uint8_t used; // the clock's mark
  uint8_t spare;
};

struct Entry {
  Slot slot;
  uint8_t data[kIsiSectorSize];
};
static_assert(sizeof(Entry) == sizeof(Slot) + kIsiSectorSize, "no padding between entries");

struct Chunk {
  Entry entries[kChunkSlots];
};

struct File {
  uint64_t dev, ino;
  uint32_t users;
  uint32_t gen;
  uint32_t spin;
  bool known;
  uint8_t witnessLength;
  uint8_t witness[kIsiWitnessSize];
  uint32_t held;
  bool sizeKnown;
  uint64_t size;
};

Chunk *gChunks[kMaxChunks];
uint32_t gSlots; // allocated
uint32_t gHand;
int32_t *gBuckets;
File gFiles[kMaxFiles + 1]; // 0 is no file

Slot &At(uint32_t i) { return gChunks[i / kChunkSlots]->entries[i % kChunkSlots].slot; }
uint8_t *DataOf(uint32_t i) { return gChunks[i / kChunkSlots]->entries[i % kChunkSlots].data; }

uint32_t Bucket(uint16_t file, uint32_t pointer) {
  uint32_t h = pointer * 0x9E3779B1u ^ (uint32_t{file} * 0x85EBCA77u);
  return (h ^ (h >> 16)) & (kBuckets - 1);
}

bool Live(const Slot &s) { return s.file != 0 && s.gen == gFiles[s.file].gen; }

void Unlink(uint32_t i) {
  Slot &s = At(i);
  if (s.file == 0) return;
  int32_t *link = &gBuckets[Bucket(s.file, s.pointer)];
  while (*link != kNone) {
    if (*link == static_cast<int32_t>(i)) {
      *link = s.next;
      break;
    }
    link = &At(static_cast<uint32_t>(*link)).next;
  }
  if (Live(s) && gFiles[s.file].held) gFiles[s.file].held--;
  s.file = 0;
}

int32_t Find(uint16_t file, uint32_t pointer) {
  if (!gBuckets) return kNone;
  uint32_t gen = gFiles[file].gen;
  int32_t first = gBuckets[Bucket(file, pointer)];
  if (first != kNone) {
    // Most lookups hit the chain's first slot: its whole sector is asked
    // for at once, so the search's reads of it do not wait one by one.
    const char *e = reinterpret_cast<const char *>(&At(static_cast<uint32_t>(first)));
    for (size_t k = 0; k < sizeof(Entry); k += 64) __builtin_prefetch(e + k);
  }
  for (int32_t i = first; i != kNone;) {
    Slot &s = At(static_cast<uint32_t>(i));
    if (s.file == file && s.pointer == pointer && s.gen == gen) return i;
    i = s.next;
  }
  return kNone;
}

bool Grow() {
  if (!gBuckets) {
    gBuckets = static_cast<int32_t *>(OsMalloc(kBuckets * sizeof(int32_t)));
    if (!gBuckets) return false;
    for (uint32_t i = 0; i < kBuckets; i++) gBuckets[i] = kNone;
  }
  uint32_t chunk = gSlots / kChunkSlots;
  if (chunk >= kMaxChunks) return false;
  Chunk *c = static_cast<Chunk *>(OsMalloc(sizeof(Chunk)));
  if (!c) return false;
  for (Entry &e : c->entries) memset(&e.slot, 0, sizeof e.slot);
  gChunks[chunk] = c;
  gSlots += kChunkSlots;
  return true;
}

// A free slot, unlinked: a fresh one while the pool may grow, else the
// clock's choice.  kNone when the pool has none at all.
int32_t Take() {
  for (uint32_t tries = 0; tries < 2 * gSlots + 1; tries++) {
    if (gHand >= gSlots) {
      // Behind the last slot: a new chunk when one may be had.
      if (Grow()) {
        uint32_t i = gHand++;
        return static_cast<int32_t>(i);
      }
      gHand = 0;
      if (gSlots == 0) return kNone;
    }
    uint32_t i = gHand++;
    Slot &s = At(i);
    if (!Live(s) || !s.used) {
      Unlink(i);
      return static_cast<int32_t>(i);
    }
    s.used = 0;
  }
  return kNone;
}

bool Valid(uint16_t file) { return file != 0 && file <= kMaxFiles && gFiles[file].users != 0; }

} // namespace

uint16_t IsiCacheJoin(uint64_t dev, uint64_t ino) {
  uint16_t empty = 0;
  for (uint16_t f = 1; f <= kMaxFiles; f++) {
    File &e = gFiles[f];
    if (e.users && e.dev == dev && e.ino == ino) {
      e.users++;
      return f;
    }
    if (!e.users && !empty) empty = f;
  }
  if (!empty) return 0;
  File &e = gFiles[empty];
  uint32_t gen = e.gen + 1; // whatever the slot held before is gone
  memset(&e, 0, sizeof e);
  e.dev = dev;
  e.ino = ino;
  e.users = 1;
  e.gen = gen;
  return empty;
}

void IsiCacheLeave(uint16_t file) {
  if (!Valid(file)) return;
  File &e = gFiles[file];
  if (--e.users != 0) return;
  e.gen++;
  e.known = false;
  e.held = 0;
  e.sizeKnown = false;
  for (uint16_t f = 1; f <= kMaxFiles; f++)
    if (gFiles[f].users) return;
  // No index open: the pool goes back.
  for (uint32_t c = 0; c < kMaxChunks; c++) {
    OsFree(gChunks[c]);
    gChunks[c] = nullptr;
  }
  OsFree(gBuckets);
  gBuckets = nullptr;
  gSlots = 0;
  gHand = 0;
}

bool IsiCacheSpin(uint16_t file, uint32_t *spin) {
  if (!Valid(file) || !gFiles[file].known) return false;
  *spin = gFiles[file].spin;
  return true;
}

void IsiCacheSetState(uint16_t file, uint32_t spin, const uint8_t *witness, size_t n, bool drop) {
  if (!Valid(file)) return;
  if (drop) IsiCacheDropFile(file);
  File &e = gFiles[file];
  e.spin = spin;
  e.known = true;
  if (n > kIsiWitnessSize) n = kIsiWitnessSize;
  e.witnessLength = static_cast<uint8_t>(n);
  memcpy(e.witness, witness, n);
}

void IsiCacheSetSpin(uint16_t file, uint32_t spin) {
  if (!Valid(file)) return;
  gFiles[file].spin = spin;
  gFiles[file].known = true;
}

bool IsiCacheWitnessIs(uint16_t file, const uint8_t *witness, size_t n) {
  if (!Valid(file) || !gFiles[file].known) return false;
  const File &e = gFiles[file];
  return e.witnessLength == n && memcmp(e.witness, witness, n) == 0;
}

const uint8_t *IsiCacheGet(uint16_t file, uint32_t pointer) {
  if (!Valid(file)) return nullptr;
  int32_t i = Find(file, pointer);
  if (i == kNone) return nullptr;
  At(static_cast<uint32_t>(i)).used = 1;
  return DataOf(static_cast<uint32_t>(i));
}

void IsiCachePut(uint16_t file, uint32_t pointer, const uint8_t *sector) {
  if (!Valid(file)) return;
  int32_t i = Find(file, pointer);
  if (i == kNone) {
    i = Take();
    if (i == kNone) return;
    Slot &s = At(static_cast<uint32_t>(i));
    s.file = file;
    s.pointer = pointer;
    s.gen = gFiles[file].gen;
    uint32_t b = Bucket(file, pointer);
    s.next = gBuckets[b];
    gBuckets[b] = i;
    gFiles[file].held++;
  }
  At(static_cast<uint32_t>(i)).used = 1;
  uint8_t *data = DataOf(static_cast<uint32_t>(i));
  if (data != sector) memcpy(data, sector, kIsiSectorSize);
}

void IsiCacheForget(uint16_t file, uint32_t pointer) {
  if (!Valid(file)) return;
  int32_t i = Find(file, pointer);
  if (i != kNone) Unlink(static_cast<uint32_t>(i));
}

void IsiCacheDropFile(uint16_t file) {
  if (!Valid(file)) return;
  gFiles[file].gen++;
  gFiles[file].known = false;
  gFiles[file].held = 0;
  gFiles[file].sizeKnown = false;
}

bool IsiCacheSize(uint16_t file, uint64_t *size) {
  if (!Valid(file) || !gFiles[file].known || !gFiles[file].sizeKnown) return false;
  *size = gFiles[file].size;
  return true;
}

void IsiCacheSetSize(uint16_t file, uint64_t size) {
  if (!Valid(file) || !gFiles[file].known) return;
  gFiles[file].size = size;
  gFiles[file].sizeKnown = true;
}

void IsiCacheWrote(uint16_t file, uint64_t end) {
  if (!Valid(file) || !gFiles[file].sizeKnown) return;
  if (end > gFiles[file].size) gFiles[file].size = end;
}

void IsiCacheForgetSize(uint16_t file) {
  if (Valid(file)) gFiles[file].sizeKnown = false;
}

uint32_t IsiCacheCapacity() { return kMaxChunks * kChunkSlots; }

uint32_t IsiCacheHeld(uint16_t file) { return Valid(file) ? gFiles[file].held : 0; }
