// aam_io.cpp - sector and byte I/O of an AAM index, growth, AddKeys and
// DelKeys.  See aam_io.h.
#include "indexed/aam_io.h"

#include <errno.h>
#include <string.h>

#include "core/errors.h"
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
  if (SysWriteAllAt(TransWriteAt, block->fd, buffer, n, offset) != n) {
    // A write that took nothing without an error is a full device.
    FhSetErrorNumber(errno ? errno : ENOSPC);
    return kAamIoError;
  }
  return kAamIoOk;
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
  return ReadAt(block, buffer, kAamSectorSize, offset, got);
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
  if (!SectorOffset(sector, &blockStart) ||
      blockStart > INT64_MAX - static_cast<int64_t>(kAamBlockSize)) {
    FhSetErrorNumber(EFBIG);
    return FH_I45;
  }
  blockEnd = blockStart + kAamBlockSize;
  uint32_t got = 0;
  int r = AAMReadSec(block, sector, block->accumulator, &got);
  if (r == kAamIoOk) return 0;
  if (r == kAamIoError) return AamIoStatus();

  // The file ends inside or in front of this block: it does not exist
  // yet.  Its missing bytes are written as zeros where they belong (a
  // block far behind the end leaves a hole that reads as zeros); what the
  // file already holds of it stays.
  static const uint8_t kZeros[1024] = {};
  for (int64_t at = blockStart + got; at < blockEnd;) {
    uint32_t n = static_cast<uint32_t>(blockEnd - at < 1024 ? blockEnd - at : 1024);
    if (WriteAt(block, kZeros, n, at) != kAamIoOk) return AamIoStatus();
    at += n;
  }
  if (AAMReadSec(block, sector, block->accumulator) != kAamIoOk) {
    if (errno == 0) FhSetErrorNumber(EIO);
    return AamIoStatus();
  }
  return 0;
}

FhErrorCode AddKeys(AamBlock *block, uint8_t mask, uint8_t value) {
  if (!block) return FH_I05;
  for (unsigned b = kAamFirstBucket; b <= kAamLastBucket; b++) {
    if ((block->bucketFlags[b] & mask) != value) continue;
    int64_t offset;
    if (!AamCurrentByteOffset(block, b, &offset)) return FH_I45;
    uint8_t byte = 0;
    if (AamReadByte(block, offset, &byte) != kAamIoOk) return AamIoStatus();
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
    if (AamReadByte(block, offset, &byte) != kAamIoOk) return AamIoStatus();
    byte = static_cast<uint8_t>(byte & ~block->bitMask);
    if (AamWriteByte(block, offset, byte) != kAamIoOk) return AamIoStatus();
  }
  return 0;
}
