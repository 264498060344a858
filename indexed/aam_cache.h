// aam_cache.h - copies of index sectors and of a run of data bytes that
// the verbs of an AAM file opened exclusive keep between calls.
//
// The open-mode lock of an exclusive open keeps every other process of the
// library off the data file, and with it off the index that names it, so
// only this process can change either.  Every call of this process that
// could (a write, a cut, an open or close of any file) goes through the
// system seam and moves its change stamp.  The copies are used only while
// the stamp proves that nothing changed the files but this block's own
// writes, which keep the copies up to date as they go (writes to the data
// file leave the index copies standing).  Everything is still written to
// the file at once: a change that returned is in the file whatever happens
// to this process afterwards.
//
// A verb uses the copies only between AamCacheBegin and AamCacheEnd, and
// Begin grants them only to an exclusive FCB alone on its data file in
// this process and outside any transaction; shared opens read every
// sector from the file during the verb, as before.
#pragma once

#include <stdint.h>

#include "fhlib.h"
#include "indexed/aam_format.h"

// The start of a verb on the block: its copies may serve the verb when the
// FCB allows it (see above); otherwise they are given up.
void AamCacheBegin(FCB *fcb, AamBlock *block);
// The end of the verb: the copies stay, unused until the next Begin.
void AamCacheEnd(AamBlock *block);
// Gives up the block's copies (the block is freed or reused).
void AamCacheDrop(AamBlock *block);

// Whether the block is inside a verb that may use copies.
bool AamCacheActive(const AamBlock *block);

// The copy of sector s, or null: copies are kept only for active blocks.
const uint8_t *AamCacheSector(AamBlock *block, uint64_t sector);
// Keeps a copy of sector s as just read whole from the file.
void AamCacheKeep(AamBlock *block, uint64_t sector, const uint8_t *bytes);

// Around a write of this block to its index: Before gives a token, After
// brings the copies up to date with the n bytes written at offset (or, for
// a write that failed, gives them up).
uint64_t AamCacheBeforeWrite(AamBlock *block);
void AamCacheAfterWrite(AamBlock *block, uint64_t token, int64_t offset, const uint8_t *bytes,
                        uint32_t n, bool ok);

// The number of leading blocks whose existence sectors are known to be
// full (every record slot taken): 0 when nothing is known.
uint64_t AamCacheFullBlocks(AamBlock *block);
// Notes that blocks 0 .. count-1 are full.
void AamCacheNoteFullBlocks(AamBlock *block, uint64_t count);

// Data bytes of the block's data file at [pos, pos + count), served from
// a run of the file read earlier in this verb or a former one; a miss
// reads a run of up to `run` bytes from pos.  *got gets the bytes moved
// (the rest of out is zeroed).  Only for active blocks: 0, 1 (not
// active: the caller reads), or a negative result of the read (errno set).
// Whether AamCacheReadData would serve [pos, pos + count) without a read.
bool AamCacheHasData(AamBlock *block, int32_t fd, int64_t pos, uint32_t count);
int AamCacheReadData(AamBlock *block, int32_t fd, uint8_t *out, uint32_t count, int64_t pos,
                     uint32_t run, uint32_t *got);

// Begin and End around one verb of an open AAM FCB (fcb->kindBlock).
struct AamCacheScope {
  AamBlock *block;
  explicit AamCacheScope(FCB *fcb)
      : block(fcb && !fcb->connection ? static_cast<AamBlock *>(fcb->kindBlock) : nullptr) {
    if (block) AamCacheBegin(fcb, block);
  }
  ~AamCacheScope() {
    if (block) AamCacheEnd(block);
  }
  AamCacheScope(const AamCacheScope &) = delete;
  AamCacheScope &operator=(const AamCacheScope &) = delete;
};
