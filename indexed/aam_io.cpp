// aam_io.cpp - sector and byte I/O of an AAM index, growth, AddKeys and
// DelKeys.  See aam_io.h.
#include "indexed/aam_io.h"

#include <errno.h>
#include <string.h>

#include "core/errors.h"
#include "indexed/aam_cache.h"
#include "core/sys.h"
#include "core/trans.h"

namespace {

void CountRead() {
  if (pGlobalFhData) pGlobalFhData->aamSectorReads++;
}
void CountWrite() {
  if (pGlobalFhData) pGlobalFhData->aamSectorWrites++;
}

// A sector number as a byte offset, false when it does not fit.
bool SectorOffset(uint64_t sector, int64_t *offset) {
  if (sector > static_cast<uint64_t>(INT64_MAX) / kAamSectorSize) return false;
  *offset = static_cast<int64_t>(sector * kAamSectorSize);
  return true;
}

// n bytes at offset: kAamIoOk, kAamIoEnd (the file ends first) or
// kAamIoError.  *got receives the bytes moved.
int ReadAt(AamBlock *block, uint8_t *buffer, uint32_t n, int64_t offset, uint32_t *got) {
  CountRead();
  if (got) *got = 0;
  if (!block || block->fd <= 0) {
    FhSetErrorNumber(EBADF);
    return kAamIoError;
  }
  // A read may come back short without being at the end; it goes on
  // until the bytes are there, the file ends (0) or it fails.
  uint32_t done = 0;
  while (done < n) {
    int32_t r = TransReadAt(block->fd, buffer + done, n - done, offset + done);
    if (r < 0) {
      FhSetErrorNumber(errno);
      if (got) *got = done;
      return kAamIoError;
    }
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
  }
  if (got) *got = done;
  return done == n ? kAamIoOk : kAamIoEnd;
}

int WriteAt(AamBlock *block, const uint8_t *buffer, uint32_t n, int64_t offset) {
  CountWrite();
  if (!block || block->fd <= 0) {
    FhSetErrorNumber(EBADF);
    return kAamIoError;
  }
  errno = 0;
  const uint64_t token = AamCacheBeforeWrite(block);
  const bool ok = SysWriteAllAt(TransWriteAt, block->fd, buffer, n, offset) == n;
  AamCacheAfterWrite(block, token, offset, buffer, n, ok);
  if (!ok) {
    // A write that took nothing without an error is a full device.
    FhSetErrorNumber(errno ? errno : ENOSPC);
    return kAamIoError;
  }
  return kAamIoOk;
}

// Sector s whole, from the block's copies when it has one, else from the
// file (a sector read whole is kept).  As ReadAt.
int ReadSector(AamBlock *block, uint64_t sector, int64_t offset, uint8_t *buffer, uint32_t *got) {
  if (const uint8_t *copy = AamCacheSector(block, sector)) {
    CountRead();
    memcpy(buffer, copy, kAamSectorSize);
    if (got) *got = kAamSectorSize;
    return kAamIoOk;
  }
  int r = ReadAt(block, buffer, kAamSectorSize, offset, got);
  if (r == kAamIoOk) AamCacheKeep(block, sector, buffer);
  return r;
}

// The current block's first and one-past-last byte: false when they do not
// fit the file's offsets.
bool CurrentBlockSpan(const AamBlock *block, int64_t *start, int64_t *end) {
  const uint64_t sector = uint64_t{block->headerSectors} + block->blockBase;
  if (!SectorOffset(sector, start) || *start > INT64_MAX - static_cast<int64_t>(kAamBlockSize)) {
    FhSetErrorNumber(EFBIG);
    return false;
  }
  *end = *start + kAamBlockSize;
  return true;
}

// Zeros over [from, end) of a block, the last bytes first: the first write
// that goes through brings the file to the block's end, so a failure after
// it leaves no block cut short (the bytes not written yet read as zeros).
int ZeroBlockFrom(AamBlock *block, int64_t from, int64_t end) {
  static const uint8_t kZeros[1024] = {};
  for (int64_t to = end; to > from;) {
    uint32_t n = static_cast<uint32_t>(to - from < 1024 ? to - from : 1024);
    if (WriteAt(block, kZeros, n, to - n) != kAamIoOk) return kAamIoError;
    to -= n;
  }
  return kAamIoOk;
}

// A block the file holds only in part (cut behind its existence sector by
// a copy or an older failure) is completed with zeros before its bits are
// set.
int CompleteCurrentBlock(AamBlock *block) {
  int64_t start, end;
  if (!CurrentBlockSpan(block, &start, &end)) return kAamIoError;
  int64_t size = block->fd > 0 ? TransLseek(block->fd, 0, SEEK_END) : -1;
  if (size < 0) {
    FhSetErrorNumber(errno ? errno : EBADF);
    return kAamIoError;
  }
  if (size >= end) return kAamIoOk;
  return ZeroBlockFrom(block, size > start ? size : start, end);
}

} // namespace

FhErrorCode AamIoStatus() {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->saveLevel && g->errorCell && *g->errorCell > 100) return FH_I27;
  return FH_I45;
}

int AAMReadSec(AamBlock *block, uint64_t sector, uint8_t *buffer, uint32_t *got) {
  int64_t offset;
  if (!buffer || !SectorOffset(sector, &offset)) {
    FhSetErrorNumber(EINVAL);
    return kAamIoError;
  }
  return ReadSector(block, sector, offset, buffer, got);
}

int AAMWriteSec(AamBlock *block, uint64_t sector, const uint8_t *buffer) {
  int64_t offset;
  if (!buffer || !SectorOffset(sector, &offset)) {
    FhSetErrorNumber(EINVAL);
    return kAamIoError;
  }
  return WriteAt(block, buffer, kAamSectorSize, offset);
}

int AAMWriteSecOneByte(AamBlock *block, uint64_t sector, const uint8_t *buffer) {
  int64_t offset;
  if (!block || !buffer || !SectorOffset(sector, &offset)) {
    FhSetErrorNumber(EINVAL);
    return kAamIoError;
  }
  return WriteAt(block, buffer + block->byteIndex, 1, offset + block->byteIndex);
}

int AamReadByte(AamBlock *block, int64_t offset, uint8_t *byte) {
  if (offset < 0 || !byte) {
    FhSetErrorNumber(EINVAL);
    return kAamIoError;
  }
  if (AamCacheActive(block)) {
    // The byte's whole sector is read, so that the block's next records
    // find it in the copies.
    uint8_t sector[kAamSectorSize];
    const uint64_t number = static_cast<uint64_t>(offset) / kAamSectorSize;
    const uint32_t in = static_cast<uint32_t>(offset % kAamSectorSize);
    uint32_t got = 0;
    int r = ReadSector(block, number, offset - in, sector, &got);
    if (r == kAamIoError) return r;
    if (in >= got) return kAamIoEnd;
    *byte = sector[in];
    return kAamIoOk;
  }
  return ReadAt(block, byte, 1, offset, nullptr);
}

int AamWriteByte(AamBlock *block, int64_t offset, uint8_t byte) {
  if (offset < 0) {
    FhSetErrorNumber(EINVAL);
    return kAamIoError;
  }
  return WriteAt(block, &byte, 1, offset);
}

bool AamCurrentByteOffset(const AamBlock *block, unsigned bucket, int64_t *offset) {
  return AamBitByteOffset(block->headerSectors, block->blockBase, bucket, block->byteIndex,
                          offset) == 0;
}

bool AamSetCurrentBit(AamBlock *block, uint64_t recordNumber) {
  AamBitPosition p = AamBitPositionOf(recordNumber);
  if (p.block > (UINT64_MAX / kAamSectorsPerBlock)) return false;
  uint64_t base = p.block * kAamSectorsPerBlock;
  int64_t last;
  if (AamBitByteOffset(block->headerSectors, base, kAamLastBucket, kAamSectorSize - 1, &last) != 0)
    return false;
  block->blockBase = base;
  block->byteIndex = p.byteIndex;
  block->bitMask = p.mask;
  return true;
}

FhErrorCode AAMReadNextBlock(FCB *fcb, AamBlock *block) {
  (void)fcb;
  if (!block) return FH_I05;
  const uint64_t sector = uint64_t{block->headerSectors} + block->blockBase;
  int64_t blockStart, blockEnd;
  if (!CurrentBlockSpan(block, &blockStart, &blockEnd)) return FH_I45;
  uint32_t got = 0;
  int r = AAMReadSec(block, sector, block->accumulator, &got);
  if (r == kAamIoError) return AamIoStatus();
  if (r == kAamIoOk) {
    // The block is there; one cut behind its existence sector (a copy, an
    // older failure) is completed before the change sets its bits.  (Many
    // writes go into a block: the look at the file's end costs one call
    // among them.)
    return CompleteCurrentBlock(block) == kAamIoOk ? 0 : AamIoStatus();
  }

  // The file ends inside or in front of this block: it does not exist
  // yet.  Its missing bytes are written as zeros where they belong (a
  // block far behind the end leaves a hole that reads as zeros); what the
  // file already holds of it stays.
  if (ZeroBlockFrom(block, blockStart + got, blockEnd) != kAamIoOk) return AamIoStatus();
  if (AAMReadSec(block, sector, block->accumulator) != kAamIoOk) {
    if (errno == 0) FhSetErrorNumber(EIO);
    return AamIoStatus();
  }
  return 0;
}

namespace {

constexpr int kSpanNotUsed = 1;

// AddKeys in one span: the bytes of the current record's bit from the
// first selected bucket sector to the last are taken from the block's
// copies (the sectors missing come in with one read) or, for a block
// without copies, read from the file in one call; the bits are set in that
// span, and it goes out in one write.  The bytes between the selected ones
// are written with the values the file holds (proven by the copies, or
// read under the change's lock), so the file ends as the one byte per
// bucket would leave it.  0, a status, or kSpanNotUsed when the
// span cannot be had whole (the file ends inside it): the caller goes
// bucket by bucket.
int AddKeysSpan(AamBlock *block, uint8_t mask, uint8_t value, unsigned first, unsigned last,
                unsigned count) {
  static uint8_t span[kAamBlockSize];
  const uint64_t s0 = uint64_t{block->headerSectors} + block->blockBase + first;
  const uint64_t s1 = s0 + (last - first);
  int64_t start, lastByte;
  if (!AamCurrentByteOffset(block, first, &start) || !AamCurrentByteOffset(block, last, &lastByte))
    return FH_I45;
  GlobalFhData *g = pGlobalFhData;
  const uint32_t reads = g ? g->aamSectorReads : 0, writes = g ? g->aamSectorWrites : 0;
  const unsigned in = block->byteIndex;
  const uint32_t length = static_cast<uint32_t>(lastByte - start) + 1;
  if (!AamCacheActive(block)) {
    // No copies: the span is read as the file holds it.  The change's lock
    // keeps every other writer off these bytes until the span is back.
    if (ReadAt(block, span, length, start, nullptr) != kAamIoOk) return kSpanNotUsed;
  } else {
    for (int pass = 0;; pass++) {
      bool whole = true;
      for (uint64_t s = s0; s <= s1 && whole; s++) {
        const uint8_t *copy = AamCacheSector(block, s);
        if (!copy) {
          whole = false;
          break;
        }
        const uint32_t from = s == s0 ? in : 0, to = s == s1 ? in + 1 : kAamSectorSize;
        memcpy(span + (s - s0) * kAamSectorSize + from - in, copy + from, to - from);
      }
      if (whole) break;
      // The first records of a block: its sectors come in with one read.
      // (A second miss means the copies were emptied to make room.)
      const uint32_t n = static_cast<uint32_t>(s1 - s0 + 1) * kAamSectorSize;
      if (pass > 0 ||
          ReadAt(block, span, n, static_cast<int64_t>(s0 * kAamSectorSize), nullptr) != kAamIoOk)
        return kSpanNotUsed;
      for (uint64_t s = s0; s <= s1; s++) AamCacheKeep(block, s, span + (s - s0) * kAamSectorSize);
    }
  }
  for (unsigned b = first; b <= last; b++)
    if ((block->bucketFlags[b] & mask) == value) span[(b - first) * kAamSectorSize] |= block->bitMask;
  int r = WriteAt(block, span, length, start);
  // The counters tell of one byte read and written per bucket, as the
  // changes go.
  if (g) {
    g->aamSectorReads = reads + count;
    g->aamSectorWrites = writes + count;
  }
  return r == kAamIoOk ? 0 : AamIoStatus();
}

} // namespace

FhErrorCode AddKeys(AamBlock *block, uint8_t mask, uint8_t value) {
  if (!block) return FH_I05;
  // Outside a transaction the bits of a record go out in one span (a
  // transaction keeps its own pages: there the bytes go one by one).
  GlobalFhData *g = pGlobalFhData;
  if (AamCacheActive(block) || (g && g->saveLevel == 0)) {
    unsigned first = 0, last = 0, count = 0;
    for (unsigned b = kAamFirstBucket; b <= kAamLastBucket; b++) {
      if ((block->bucketFlags[b] & mask) != value) continue;
      if (!first) first = b;
      last = b;
      count++;
    }
    if (count == 0) return 0;
    if (count > 1) {
      int r = AddKeysSpan(block, mask, value, first, last, count);
      if (r != kSpanNotUsed) return static_cast<FhErrorCode>(r);
    }
  }
  for (unsigned b = kAamFirstBucket; b <= kAamLastBucket; b++) {
    if ((block->bucketFlags[b] & mask) != value) continue;
    int64_t offset;
    if (!AamCurrentByteOffset(block, b, &offset)) return FH_I45;
    uint8_t byte = 0;
    int r = AamReadByte(block, offset, &byte);
    if (r == kAamIoEnd) {
      // The file ends inside the block: it is completed, the byte was 0.
      if (CompleteCurrentBlock(block) != kAamIoOk) return AamIoStatus();
      byte = 0;
    } else if (r != kAamIoOk) {
      return AamIoStatus();
    }
    byte = static_cast<uint8_t>(byte | block->bitMask);
    if (AamWriteByte(block, offset, byte) != kAamIoOk) return AamIoStatus();
  }
  return 0;
}

FhErrorCode DelKeys(AamBlock *block, uint8_t mask, uint8_t value, uint8_t keepExistence) {
  if (!block) return FH_I05;
  for (unsigned b = keepExistence ? kAamFirstBucket : 0; b <= kAamLastBucket; b++) {
    if (b != 0 && (block->bucketFlags[b] & mask) != value) continue;
    int64_t offset;
    if (!AamCurrentByteOffset(block, b, &offset)) return FH_I45;
    uint8_t byte = 0;
    int r = AamReadByte(block, offset, &byte);
    if (r == kAamIoEnd) continue; // beyond the file's end the bit is clear already
    if (r != kAamIoOk) return AamIoStatus();
    byte = static_cast<uint8_t>(byte & ~block->bitMask);
    if (AamWriteByte(block, offset, byte) != kAamIoOk) return AamIoStatus();
  }
  return 0;
}
