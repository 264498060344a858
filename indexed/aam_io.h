// aam_io.h - the I/O of an open AAM index: whole sectors, single bytes of
// the bitmaps, growth by one zero block, and the setting and clearing of
// the current record's bits (AddKeys, DelKeys).
//
// Every access is one positioned call through the transaction-aware
// TransReadAt / TransWriteAt (writes through SysWriteAllAt), so that index
// changes join a running transaction like the data's.  Each read adds 1 to
// the bound data block's aamSectorReads, each write to aamSectorWrites.
#pragma once

#include <stdint.h>

#include "fhlib.h"
#include "indexed/aam_format.h"

// Results of the sector and byte I/O.
enum : int {
  kAamIoOk = 0,     // every byte moved
  kAamIoEnd = 1,    // a read found the end of file before the bytes it wanted
  kAamIoError = -1, // the system refused (errno and the error cell hold why)
};

// The status of a failed index access: I27 while a transaction is active
// and the error cell holds a transaction detail (above 100), else I45.
FhErrorCode AamIoStatus();

// Sector s (256 bytes) of the index; *got (may be null) receives how many
// bytes the read moved.
int AAMReadSec(AamBlock *block, uint64_t sector, uint8_t *buffer, uint32_t *got = nullptr);
int AAMWriteSec(AamBlock *block, uint64_t sector, const uint8_t *buffer);
// Writes only buffer[block->byteIndex] to that byte of sector s.
int AAMWriteSecOneByte(AamBlock *block, uint64_t sector, const uint8_t *buffer);
// One byte at a byte offset.
int AamReadByte(AamBlock *block, int64_t offset, uint8_t *byte);
int AamWriteByte(AamBlock *block, int64_t offset, uint8_t byte);

// The existence sector of the block at block->blockBase into the
// accumulator.  A block the file does not reach yet (the read ends at the
// end of file) is written as zeros at its own place, header + k x 65536,
// and read again; bytes of it already in the file are kept.  0, I45 (a
// read error, a failed write or second read) or I27 (transaction rule).
FhErrorCode AAMReadNextBlock(FCB *fcb, AamBlock *block);

// Sets the current record's bit (block base, byte index, bit mask of the
// block) in every bucket b = 1..255 with (bucketFlags[b] & mask) == value:
// one byte read and written per bucket.  0, or the first failure's status
// (AamIoStatus), which ends the walk.
FhErrorCode AddKeys(AamBlock *block, uint8_t mask, uint8_t value);

// Clears the current record's existence bit unless keepExistence is set,
// then its bit in every bucket with (bucketFlags[b] & mask) == value.  0,
// or the first failure's status, which ends the walk.
FhErrorCode DelKeys(AamBlock *block, uint8_t mask, uint8_t value, uint8_t keepExistence);

// The byte offset of the current record's byte in bucket b (0: the
// existence sector) of the current block; false when it is out of range.
bool AamCurrentByteOffset(const AamBlock *block, unsigned bucket, int64_t *offset);

// The bit coordinates of record number r in the block: block base, byte
// index and mask.  False for a record number whose sectors lie beyond a
// 64-bit file offset.
bool AamSetCurrentBit(AamBlock *block, uint64_t recordNumber);

// ---- Shared by the verbs ------------------------------------------------------

// The current record of an UPDATE or DELETE: I40 without one.  A buffer
// that does not hold the block's last position is read again at
// targetPos; the bit coordinates are always those of bufferPos.  0 or a
// status.
FhErrorCode ChkCur(FCB *fcb, AamBlock *block);
