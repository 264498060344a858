// aam_read.cpp - the key-fragment reads of AAM files and their
// positioning.  A search hashes its fragments into the block's bucket
// flags (0x80), ANDs the existence sector of each bitmap block with the
// sectors of the flagged buckets into the accumulator, and then verifies
// the text of every record whose bit survived before it is read into the
// program's variables through the text floor's random read.
//
// Everything read from the index, the data file or the caller is
// untrusted: sector reads that come back short are damage (only a read
// that meets the end of the index exactly is a block that does not exist),
// a record is verified only over the bytes actually read, and a position
// record is checked field by field against the window it describes before
// any of it is used.
//
// Locking mirrors the ISAM reads: a shared open holds the index-update
// lock from the first bitmap read until the record is read, so that
// another process cannot delete the record and reuse its slot between the
// verification and the read; record locks are only tried without waiting
// while that lock is held.
#include "indexed/aam_read.h"
#include "indexed/index_read.h"

#include <string.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/record_locks.h"
#include "core/upper.h"
#include "core/trans.h"
#include "fhlib.h"
#include "indexed/aam_cache.h"
#include "indexed/aam_hash.h"
#include "indexed/file_list_sync.h"
#include "text/text_internal.h"

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kTab = 9;
constexpr uint8_t kIdxListRole = 0x03;   // the FCB's role in a file list
constexpr uint8_t kFileBackward = 0x80;  // fileFlags bit the keyed reads give up
constexpr uint16_t kForwardWord = 2;     // the record list's direction word

// Results of the candidate routines besides statuses (which are above 255).
constexpr int kNone = 0;
constexpr int kFound = 1;
// LoadBlock only.
constexpr int kBlockMissing = 2;
constexpr int kBlockEmpty = 3;

// Details of I29.
constexpr int kDetailFpositRoom = 21;
constexpr int kDetailNoText = 40;
constexpr int kDetailShortRecord = 41;
constexpr int kDetailLoneCr = 42;
constexpr int kDetailEmptyText = 43;
constexpr int kDetailTextBeyond = 44;
constexpr int kDetailBadPlace = 45;  // fields that contradict each other

constexpr uint32_t kWindowSlots = 2;

AamBlock *Aam(FCB *fcb) { return static_cast<AamBlock *>(fcb->kindBlock); }

void SetCell(int value) {
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = value;
}

FhErrorCode Detail(int detail, FhErrorCode st) {
  SetCell(detail);
  return st;
}

uint8_t EorLast(const FCB *fcb) { return fcb->eorByte2 ? fcb->eorByte2 : fcb->eorByte1; }

// ---- Common start and end ----------------------------------------------------

// The FCB is the one of the last error with no failing name yet; false
// for a null FCB or one that is not an open AAM file.
bool Enter(FCB *fcb) {
  if (!fcb || !TextVerbEnter(fcb)) return false;
  if (fcb->connection) return true;
  if (!fcb->kindBlock || fcb->fd == 0 || !IsAam(fcb)) return false;
  AamBlock *b = Aam(fcb);
  if (b->fd == 0) return false;
  // The block's record buffer is the FCB's; an FCB set up without it
  // lends its own.
  if (!b->recordBuffer) b->recordBuffer = fcb->recordBuffer;
  return b->recordBuffer != nullptr && fcb->slotSize != 0;
}

bool JoinTransaction(FCB *fcb) {
  return !(pGlobalFhData->saveLevel && !(fcb->recordState & (kRecInTrans | kRecOutsideTrans)) &&
           FhTransAddFcb(fcb) != 0);
}

// A remote AAM file has no twin in this build: its verbs cannot reach a
// server.

FhErrorCode ReadLockSetup(FCB *fcb, uint8_t lockFlag) {
  SetPrimarySync(fcb);
  return IndexReadLockSetup(fcb, lockFlag);
}

void SetLastRecord(FCB *fcb, uint32_t inode, int64_t position, uint16_t length) {
  UArea *u = pGlobalU;
  u->lastIndexInode = inode;
  u->lastIndexFcb = fcb;
  u->lastIndexPos = position;
  u->lastIndexSlotSize = length;
}

// The index-update lock of a search: every open but an exclusive one.
FhErrorCode LockIndexForRead(FCB *fcb) {
  if (FcbExclusive(fcb) || FcbInFilepi(fcb)) return 0;
  return LockAam(fcb, 0) == 0 ? 0 : FhIOErr();
}

// ---- What a repeat puts back -------------------------------------------------

// Positions and search state of the FCB and the block; never the search
// text (it may have been reallocated), the fragments that point into it,
// or a lock list.
struct Place {
  int64_t bufferPos, recordPos, charPos, targetPos, lastPosition;
  uint64_t blockBase;
  uint8_t *recordBuffer;
  uint16_t slotSize, recordLength, bufferOffset, column, validBytes, accIndex, accBit;
  uint8_t bufferFlags, stateFlags, fileFlags, optionFlags;
  uint8_t flags, searchState, byteIndex, bitMask;
  size_t cursor;
  size_t scan;  // offset from the record buffer, 0 for none
  uint8_t accumulator[kAamSectorSize];
};

void Save(const FCB *fcb, const AamBlock *b, Place *p) {
  p->bufferPos = fcb->bufferPos;
  p->recordPos = fcb->recordPos;
  p->charPos = fcb->charPos;
  p->targetPos = fcb->targetPos;
  p->recordBuffer = fcb->recordBuffer;
  p->slotSize = fcb->slotSize;
  p->recordLength = fcb->recordLength;
  p->bufferOffset = fcb->bufferOffset;
  p->column = fcb->column;
  p->validBytes = fcb->validBytes;
  p->bufferFlags = fcb->bufferFlags;
  p->stateFlags = fcb->stateFlags;
  p->fileFlags = fcb->fileFlags;
  p->optionFlags = fcb->optionFlags;
  p->lastPosition = b->lastPosition;
  p->blockBase = b->blockBase;
  p->accIndex = b->accIndex;
  p->accBit = b->accBit;
  p->flags = b->flags;
  p->searchState = b->searchState;
  p->byteIndex = b->byteIndex;
  p->bitMask = b->bitMask;
  p->cursor = b->accCursor ? static_cast<size_t>(b->accCursor - b->accumulator) : 0;
  p->scan = b->scanPointer ? static_cast<size_t>(b->scanPointer - b->recordBuffer) : 0;
  memcpy(p->accumulator, b->accumulator, sizeof p->accumulator);
}

void RestoreFcb(FCB *fcb, const Place *p) {
  fcb->bufferPos = p->bufferPos;
  fcb->recordPos = p->recordPos;
  fcb->charPos = p->charPos;
  fcb->targetPos = p->targetPos;
  fcb->recordBuffer = p->recordBuffer;
  fcb->slotSize = p->slotSize;
  fcb->recordLength = p->recordLength;
  fcb->bufferOffset = p->bufferOffset;
  fcb->column = p->column;
  fcb->validBytes = p->validBytes;
  // The buffer's bytes were replaced by the candidates' reads (a dirty
  // buffer went out before the first of them): it is read again.
  fcb->bufferFlags = p->bufferFlags;
  ClearBits(fcb->bufferFlags, kBufCurrent | kBufDirty);
  fcb->stateFlags = p->stateFlags;
  fcb->fileFlags = p->fileFlags;
  fcb->optionFlags = p->optionFlags;
}

void Restore(FCB *fcb, AamBlock *b, const Place *p) {
  RestoreFcb(fcb, p);
  b->lastPosition = p->lastPosition;
  b->blockBase = p->blockBase;
  b->accIndex = p->accIndex;
  b->accBit = p->accBit;
  b->flags = p->flags;
  b->searchState = p->searchState;
  b->byteIndex = p->byteIndex;
  b->bitMask = p->bitMask;
  b->accCursor = b->accumulator + (p->cursor < kAamSectorSize ? p->cursor : 0);
  b->scanPointer = p->scan ? b->recordBuffer + p->scan : nullptr;
  memcpy(b->accumulator, p->accumulator, sizeof p->accumulator);
}

// ---- The search text and its fragments --------------------------------------

// The old fragments point into the old text: once it is gone, so is the
// search they describe.
void ForgetSearch(FCB *fcb, AamBlock *b) {
  b->fragments[0] = AamFragment{kAamFragEnd, 0, 0, 0, nullptr};
  b->scanPointer = nullptr;
  ClearBits(fcb->bufferFlags, kBufIndexPos);
}

// Keeps a copy of text in the block (null: the stored one stays).  U09
// with the old text kept.
FhErrorCode StoreSearch(FCB *fcb, AamBlock *b, const char *text) {
  if (!text) return 0;
  size_t n = strlen(text) + 1;
  if (n > UINT32_MAX) return FH_U09;
  if (!b->search.text || n > b->search.capacity) {
    uint8_t *p = static_cast<uint8_t *>(OsMalloc(n));
    if (!p) return FH_U09;
    memcpy(p, text, n);
    OsFree(b->search.text);
    b->search.text = p;
    b->search.capacity = static_cast<uint32_t>(n);
    ForgetSearch(fcb, b);
    return 0;
  }
  memmove(b->search.text, text, n);
  return 0;
}

// The length of the stored text with its NUL, never beyond its capacity.
uint32_t StoredTextLength(const AamBlock *b) {
  if (!b->search.text || b->search.capacity == 0) return 0;
  const void *nul = memchr(b->search.text, 0, b->search.capacity);
  if (!nul) return 0;
  return static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - b->search.text) + 1;
}

bool LoneCr(const AamBlock *b) {
  return b->search.text && b->search.capacity >= 2 && b->search.text[0] == kCr &&
         b->search.text[1] == 0;
}

// The key number of a fragment: a blank or a digit, then a digit; the
// number minus 1, or -1 for any other character (and for 00).
int GetField(uint8_t c0, uint8_t c1) {
  if (!(c0 == ' ' || (c0 >= '0' && c0 <= '9')) || !(c1 >= '0' && c1 <= '9')) return -1;
  int n = (c0 == ' ' ? 0 : c0 - '0') * 10 + (c1 - '0');
  return n - 1;
}

// Parses the stored text into the fragment table and hashes it into the
// bucket flags.  reposit: a fragment as long as its key is exact whatever
// its letter.  *count gets the fragments accepted.  0 or I42, I43, I54.
FhErrorCode ParseSearch(FCB *fcb, AamBlock *b, bool reposit, unsigned *count) {
  *count = 0;
  b->fragments[0].kind = kAamFragEnd;
  const uint8_t *t = b->search.text;
  const uint32_t total = StoredTextLength(b);
  if (!t || total == 0) return 0;
  const AamHeader &h = b->header;
  unsigned keys = 0;
  while (keys < kAamKeys && h.keyLength[keys] != 0) keys++;
  const uint8_t *upper = pGlobalFhData ? pGlobalFhData->aamUpperTable : nullptr;
  const uint8_t caseFlag = h.flags & kAamHUpperKeys;
  unsigned n = 0;
  size_t i = 0, end = total - 1;
  for (;;) {
    size_t start = i;
    while (i < end && t[i] != kCr) i++;
    size_t len = i - start;
    if (len >= 4) {
      const uint8_t *f = t + start;
      int key = GetField(f[0], f[1]);
      if (key < 0 || static_cast<unsigned>(key) >= keys) {
        b->fragments[n].kind = kAamFragEnd;
        return FH_I43;
      }
      if (n >= kAamMaxFragments) {
        b->fragments[n].kind = kAamFragEnd;
        return FH_I54;
      }
      uint8_t type = f[2];
      if (type >= 'a' && type <= 'z') type = static_cast<uint8_t>(type - 32);
      const uint16_t klen = h.keyLength[key];
      const uint16_t kstart = static_cast<uint16_t>(h.keyStart[key]);
      const uint16_t column = kstart & static_cast<uint16_t>(~kAamKeyExcluded);
      size_t tlen = len - 3;
      const bool whole = tlen >= klen;
      const bool known = type == 'F' || type == 'L' || type == 'R' || type == 'X';
      if (!known && !(reposit && whole)) {
        b->fragments[n].kind = kAamFragEnd;
        return FH_I42;
      }
      AamFragment frag{};
      frag.text = f + 3;
      uint16_t anchors = 0;
      if (whole) {
        tlen = klen;
        type = 'X';
      }
      frag.length = static_cast<uint16_t>(tlen);
      frag.column = column;
      switch (type) {
      case 'F':
        frag.kind = kAamFragFree;
        frag.count = static_cast<uint16_t>(klen - tlen + 1);
        break;
      case 'L':
        frag.kind = kAamFragLeft;
        anchors = kAamAnchorStart;
        break;
      case 'R': {
        frag.kind = kAamFragRight;
        uint32_t at = uint32_t{column} + klen - static_cast<uint32_t>(tlen);
        frag.column = static_cast<uint16_t>(at > 0x7FFF ? 0x7FFF : at);
        anchors = kAamAnchorEnd;
        break;
      }
      default:
        frag.kind = kAamFragExact;
        frag.count = static_cast<uint16_t>(klen - tlen);
        anchors = tlen == klen ? (kAamAnchorStart | kAamAnchorEnd) : kAamAnchorStart;
        break;
      }
      b->fragments[n] = frag;
      if (!(kstart & kAamKeyExcluded)) {
        if (!(b->searchState & kAamSBucketsPrepared)) {
          memset(b->bucketFlags, 0, sizeof b->bucketFlags);
          b->searchState |= kAamSBucketsPrepared;
        }
        uint8_t r = Triplet(anchors, frag.text, tlen, 0, h.matchChar, caseFlag, kAamBucketSearch,
                            b->bucketFlags, frag.length, fcb, static_cast<uint16_t>(key + 1),
                            upper);
        b->searchState |= r & kAamSBucketFlagged;
      }
      n++;
    }
    if (i >= end) break;
    i++;  // the CR
  }
  b->fragments[n].kind = kAamFragEnd;
  *count = n;
  return 0;
}

// ---- Index sectors and candidate blocks --------------------------------------

// One sector of the index: 0, kBlockMissing when the read met the end of
// the file at the sector's start, or I45 (an error, or a sector that the
// file holds only in part).
int ReadIndexSector(AamBlock *b, uint64_t sector, uint8_t *out) {
  if (sector > static_cast<uint64_t>(INT64_MAX) / kAamSectorSize - 1) return kBlockMissing;
  if (pGlobalFhData) pGlobalFhData->aamSectorReads++;
  if (const uint8_t *copy = AamCacheSector(b, sector)) {
    memcpy(out, copy, kAamSectorSize);
    return 0;
  }
  int32_t n = TransReadAt(b->fd, out, kAamSectorSize, static_cast<int64_t>(sector * kAamSectorSize));
  if (n == static_cast<int32_t>(kAamSectorSize)) {
    AamCacheKeep(b, sector, out);
    return 0;
  }
  if (n == 0) return kBlockMissing;
  return FH_I45;
}

bool AccumulatorEmpty(const AamBlock *b) {
  for (unsigned i = 0; i < kAamSectorSize; i++)
    if (b->accumulator[i]) return false;
  return true;
}

// The accumulator of the block at the block base: its existence sector
// ANDed with the sectors of the flagged buckets, stopping as soon as no
// bit is left.  0 (bits left), kBlockEmpty, kBlockMissing or I45.
int LoadBlock(AamBlock *b) {
  const uint64_t first = b->headerSectors + b->blockBase;
  int r = ReadIndexSector(b, first, b->accumulator);
  if (r) return r;
  uint8_t sector[kAamSectorSize];
  for (unsigned k = kAamFirstBucket; k <= kAamLastBucket; k++) {
    if (AccumulatorEmpty(b)) return kBlockEmpty;
    if (!(b->bucketFlags[k] & kAamBucketSearch)) continue;
    r = ReadIndexSector(b, first + k, sector);
    // Blocks are written whole: a bucket sector the file lacks is damage.
    if (r == kBlockMissing) r = FH_I45;
    if (r) return r;
    for (unsigned i = 0; i < kAamSectorSize; i++) b->accumulator[i] &= sector[i];
  }
  return AccumulatorEmpty(b) ? kBlockEmpty : 0;
}

// Block bases stay where their sectors have a byte offset.
constexpr uint64_t kMaxBlockBase =
    (static_cast<uint64_t>(INT64_MAX) / kAamSectorSize - 2 * kAamSectorsPerBlock) &
    ~uint64_t{kAamSectorsPerBlock - 1};

void CursorAt(AamBlock *b, unsigned index) {
  b->accIndex = static_cast<uint16_t>(index);
  b->accCursor = b->accumulator + index;
  b->bitMask = 0;
  b->accBit = 0;
}

// The next block with candidates: kFound, kNone (OVER set, the cursor
// behind the last byte of the last block) or a status.
int GetNextAAMBlock(AamBlock *b) {
  CursorAt(b, 0);
  int r = kBlockMissing;
  for (;;) {
    uint64_t next = b->blockBase + kAamSectorsPerBlock;  // -256 + 256 is block 0
    if (next > kMaxBlockBase) break;
    b->blockBase = next;
    r = LoadBlock(b);
    if (r == 0) return kFound;
    if (r == kBlockEmpty) continue;
    if (r == kBlockMissing) break;
    return r;
  }
  // Past the last block: the search stands behind the last byte of the
  // last block, from where a backward step starts.
  b->lastPosition = -1;
  if (r == kBlockMissing && b->blockBase != 0 && b->blockBase != kAamNoBlockBase) {
    b->blockBase -= kAamSectorsPerBlock;
    int again = LoadBlock(b);
    if (again == kBlockMissing) again = FH_I45;
    if (again != 0 && again != kBlockEmpty) return again;
  } else {
    b->blockBase = 0;
    memset(b->accumulator, 0, sizeof b->accumulator);
  }
  CursorAt(b, kAamSectorSize - 1);
  pGlobalU->overFlag = 1;
  return kNone;
}

int GetPriorAAMBlock(AamBlock *b) {
  if (b->blockBase == kAamNoBlockBase) b->blockBase = 0;
  while (b->blockBase != 0) {
    b->blockBase -= kAamSectorsPerBlock;
    int r = LoadBlock(b);
    if (r == 0) {
      CursorAt(b, kAamSectorSize - 1);
      return kFound;
    }
    if (r == kBlockEmpty) continue;
    // A block missing below one that exists: the index was cut.
    return r == kBlockMissing ? FH_I45 : r;
  }
  b->lastPosition = -1;
  CursorAt(b, 0);
  pGlobalU->overFlag = 1;
  return kNone;
}

void TakeBit(AamBlock *b, unsigned index, unsigned bit) {
  b->accIndex = static_cast<uint16_t>(index);
  b->accCursor = b->accumulator + index;
  b->accBit = static_cast<uint16_t>(bit);
  b->bitMask = BitMap[bit];
}

// The next candidate bit: kFound, kNone or a status.  Without a current
// bit the byte under the cursor is scanned too (a fresh block's byte 0
// holds records 0-7), except behind the last block, where the forward
// search has already ended.
int GetNextAAMBit(AamBlock *b) {
  unsigned index = b->accIndex < kAamSectorSize ? b->accIndex : kAamSectorSize - 1;
  if (b->bitMask) {
    uint8_t byte = b->accumulator[index];
    for (unsigned bit = (b->accBit & 7u) + 1; bit < 8; bit++)
      if (byte & BitMap[bit]) {
        TakeBit(b, index, bit);
        return kFound;
      }
    index++;
  } else if (b->lastPosition == -1 && index == kAamSectorSize - 1) {
    index = kAamSectorSize;
  }
  for (;;) {
    for (; index < kAamSectorSize; index++) {
      uint8_t byte = b->accumulator[index];
      if (!byte) continue;
      for (unsigned bit = 0; bit < 8; bit++)
        if (byte & BitMap[bit]) {
          TakeBit(b, index, bit);
          return kFound;
        }
    }
    int r = GetNextAAMBlock(b);
    if (r != kFound) return r;
    index = 0;
  }
}

int GetPriorAAMBit(AamBlock *b) {
  int index = b->accIndex < kAamSectorSize ? b->accIndex : kAamSectorSize - 1;
  if (b->bitMask) {
    uint8_t byte = b->accumulator[index];
    for (int bit = static_cast<int>(b->accBit & 7u) - 1; bit >= 0; bit--)
      if (byte & BitMap[bit]) {
        TakeBit(b, static_cast<unsigned>(index), static_cast<unsigned>(bit));
        return kFound;
      }
    index--;
  }
  for (;;) {
    for (; index >= 0; index--) {
      uint8_t byte = b->accumulator[index];
      if (!byte) continue;
      for (int bit = 7; bit >= 0; bit--)
        if (byte & BitMap[bit]) {
          TakeBit(b, static_cast<unsigned>(index), static_cast<unsigned>(bit));
          return kFound;
        }
    }
    int r = GetPriorAAMBlock(b);
    if (r != kFound) return r;
    index = kAamSectorSize - 1;
  }
}

// ---- Candidate records -------------------------------------------------------

uint64_t CandidateNumber(const AamBlock *b) {
  return (b->blockBase + b->accIndex) * 8 + (b->accBit & 7u);
}

// Reads count bytes of the data file at pos into out and zeroes the rest:
// the bytes read, or a status.
// A block that keeps copies serves them from a run of the data file read
// at once: run is how much of the file a read that misses takes.
int ReadData(FCB *fcb, AamBlock *b, uint8_t *out, uint32_t count, int64_t pos, uint32_t *got,
             uint32_t run) {
  int cached = AamCacheReadData(b, fcb->fd, out, count, pos, run, got);
  if (cached < 0) return FhSystemError();
  if (cached == 0) return 0;
  int32_t n = TransReadAt(fcb->fd, out, count, pos);
  if (n < 0) return FhSystemError();
  *got = static_cast<uint32_t>(n);
  if (*got < count) memset(out + *got, 0, count - *got);
  return 0;
}

uint16_t BytesBefore(const uint8_t *rec, uint32_t n, uint8_t stop) {
  const void *p = memchr(rec, stop, n);
  uint32_t len = p ? static_cast<uint32_t>(static_cast<const uint8_t *>(p) - rec) : n;
  return static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
}

int VerifyAt(FCB *fcb, AamBlock *b, uint8_t *rec, uint32_t n) {
  fcb->recordBuffer = rec;
  fcb->validBytes = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  return CheckTxtRecord(fcb, b);
}

// The window of a variable-length candidate in the block's record buffer:
// w[0] is the byte in front of the slot (the last end-of-record byte at
// the file's start), w[1..slot] the slot, then the next slot, so that a
// record that starts in the slot is whole in memory.
struct Window {
  uint8_t *w;
  uint32_t size;   // 2 x slot
  uint32_t got;    // bytes of w that are file data
  uint32_t slotEnd; // 1 + slot: first index behind the slot
  int64_t slotPos;
};

int OpenWindow(FCB *fcb, AamBlock *b, int64_t slotPos, Window *win) {
  win->w = b->recordBuffer;
  win->size = kWindowSlots * fcb->slotSize;
  win->slotEnd = 1u + fcb->slotSize;
  win->slotPos = slotPos;
  fcb->recordBuffer = b->recordBuffer;
  if (TextBufferCapacity(fcb) < win->size) return FH_I47;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  int rc;
  if (slotPos == 0) {
    win->w[0] = EorLast(fcb);
    rc = ReadData(fcb, b, win->w + 1, win->size - 1, 0, &win->got, win->size - 1);
    win->got += 1;
  } else {
    rc = ReadData(fcb, b, win->w, win->size, slotPos - 1, &win->got, win->size);
  }
  return rc;
}

// The slot position of the current candidate bit: 0, or I80.
int CandidateSlot(FCB *fcb, AamBlock *b, int64_t *pos) {
  uint64_t rn = CandidateNumber(b);
  if (rn > static_cast<uint64_t>(INT64_MAX) || !TextSlotPos(static_cast<int64_t>(rn), fcb->slotSize, pos))
    return TextBadPosition();
  return 0;
}

// Moves from a record's first byte past its end and over deleted bytes.
uint32_t StepForward(const Window &win, uint32_t p, uint8_t last) {
  if (p < win.size && win.w[p] != 0) {
    while (p < win.size && win.w[p] != last) p++;
    p++;
  }
  while (p < win.size && win.w[p] == 0) p++;
  return p;
}

// How much of the data file to read from a fixed-length candidate's slot
// when the block keeps copies: through the following candidates of the
// accumulator that lie close enough that one read of the bytes between is
// cheaper than a read of each.
uint32_t RunAhead(const AamBlock *b, uint16_t slot, int64_t slotPos) {
  constexpr int64_t kGap = 4096;
  constexpr int64_t kMost = 64 * 1024;
  int64_t end = slotPos + slot;
  uint64_t rn = CandidateNumber(b);
  const uint64_t blockEnd = (b->blockBase + kAamSectorSize) * 8;
  for (uint64_t next = rn + 1; next < blockEnd; next++) {
    const uint64_t in = next - b->blockBase * 8;
    const uint8_t byte = b->accumulator[in >> 3];
    if (!byte) {
      next |= 7;  // the rest of an empty byte
      if (static_cast<int64_t>((next + 1) * slot) - end > kGap) break;
      continue;
    }
    if (!(byte & BitMap[in & 7])) continue;
    const int64_t at = static_cast<int64_t>(next) * slot;
    if (at - end > kGap || at + slot - slotPos > kMost) break;
    end = at + slot;
  }
  return static_cast<uint32_t>(end - slotPos);
}

// Whether the candidate's record still exists: its bit in the block's
// existence sector as the file holds it now.  The candidates of a block are
// gathered once; a DELETEK since (through this FCB or another process's)
// clears the bit but leaves a fixed record's text, which would pass the
// verification.  1, 0, or I45.
int CandidateExists(AamBlock *b) {
  uint8_t byte = 0;
  const uint64_t sector = uint64_t{b->headerSectors} + b->blockBase;
  if (sector > static_cast<uint64_t>(INT64_MAX) / kAamSectorSize - 1) return 0;
  const int64_t at = static_cast<int64_t>(sector * kAamSectorSize) + b->accIndex;
  if (pGlobalFhData) pGlobalFhData->aamSectorReads++;
  if (const uint8_t *copy = AamCacheSector(b, sector)) return copy[b->accIndex] & b->bitMask ? 1 : 0;
  int32_t n = TransReadAt(b->fd, &byte, 1, at);
  if (n < 0) return FH_I45;
  return n == 1 && (byte & b->bitMask) ? 1 : 0;
}

int GetNextRecord(FCB *fcb, AamBlock *b) {
  int64_t slotPos;
  int rc = CandidateSlot(fcb, b, &slotPos);
  if (rc) return rc;
  if (FcbFixed(fcb)) {
    int exists = CandidateExists(b);
    if (exists != 1) return exists == 0 ? kNone : exists;
    b->scanPointer = nullptr;
    fcb->recordBuffer = b->recordBuffer;
    if (TextBufferCapacity(fcb) < fcb->slotSize) return FH_I47;
    ClearBits(fcb->bufferFlags, kBufCurrent);
    uint32_t got = 0;
    rc = ReadData(fcb, b, b->recordBuffer, fcb->slotSize, slotPos, &got,
                  AamCacheHasData(b, fcb->fd, slotPos, fcb->slotSize)
                      ? fcb->slotSize
                      : RunAhead(b, fcb->slotSize, slotPos));
    if (rc) return rc;
    fcb->bufferPos = slotPos;
    if (got == 0) return kNone;
    fcb->recordLength = b->header.recordLength;
    return VerifyAt(fcb, b, b->recordBuffer, got) ? kFound : kNone;
  }
  Window win;
  uint32_t from = 0;
  if (b->scanPointer) {
    ptrdiff_t off = b->scanPointer - b->recordBuffer;
    from = off >= 1 && off < static_cast<ptrdiff_t>(1u + fcb->slotSize) ? static_cast<uint32_t>(off) : 0;
  }
  rc = OpenWindow(fcb, b, slotPos, &win);
  if (rc) return rc;
  const uint8_t last = EorLast(fcb);
  uint32_t p = StepForward(win, from, last);
  while (p < win.slotEnd && p < win.got) {
    if (VerifyAt(fcb, b, win.w + p, win.got - p)) {
      b->scanPointer = win.w + p;
      fcb->bufferPos = slotPos + (p - 1);
      fcb->recordLength = BytesBefore(win.w + p, win.got - p, fcb->eorByte1);
      return kFound;
    }
    p = StepForward(win, p, last);
  }
  b->scanPointer = nullptr;
  fcb->recordBuffer = b->recordBuffer;
  fcb->bufferPos = slotPos;
  return kNone;
}

int GetPriorRecord(FCB *fcb, AamBlock *b) {
  if (FcbFixed(fcb)) return GetNextRecord(fcb, b);
  int64_t slotPos;
  int rc = CandidateSlot(fcb, b, &slotPos);
  if (rc) return rc;
  Window win;
  uint32_t q = 1u + fcb->slotSize;
  if (b->scanPointer) {
    ptrdiff_t off = b->scanPointer - b->recordBuffer;
    q = off >= 1 && off < static_cast<ptrdiff_t>(q) ? static_cast<uint32_t>(off) : q;
  }
  rc = OpenWindow(fcb, b, slotPos, &win);
  if (rc) return rc;
  const uint8_t last = EorLast(fcb);
  const uint8_t *w = win.w;
  while (q > 1) {
    int64_t i = static_cast<int64_t>(q) - 1;
    while (i >= 1 && w[i] == 0) i--;
    if (i < 1) break;
    if (w[i] == last) i--;
    while (i >= 1 && w[i] != last && w[i] != 0) i--;
    uint32_t s = static_cast<uint32_t>(i + 1);
    // At the slot's first byte a record starts only behind an end of
    // record or deleted space.
    if (s == 1 && !(w[0] == last || w[0] == 0)) break;
    if (s < win.got && VerifyAt(fcb, b, win.w + s, win.got - s)) {
      b->scanPointer = win.w + s;
      fcb->bufferPos = slotPos + (s - 1);
      fcb->recordLength = BytesBefore(win.w + s, win.got - s, fcb->eorByte1);
      return kFound;
    }
    q = s;
  }
  b->scanPointer = nullptr;
  fcb->recordBuffer = b->recordBuffer;
  fcb->bufferPos = slotPos;
  return kNone;
}

// ---- The read loop -----------------------------------------------------------

int ReadAamData(FCB *fcb, void *list) {
  SETIO(fcb);
  return ReadRandom(fcb, list, 1);
}

int ReadLoop(FCB *fcb, AamBlock *b, void *list, bool forward) {
  pGlobalU->overFlag = 0;
  fcb->recordBuffer = b->recordBuffer;
  ClearBits(b->flags, kAamBBackwardDone);
  fcb->column = 0;
  // The candidates are read into the record buffer: what it holds unwritten
  // goes out first.
  int rc = CHKPEND(fcb);
  if (rc) return rc;
  for (;;) {
    Place place;
    Save(fcb, b, &place);
    if (!b->scanPointer) {
      int r = forward ? GetNextAAMBit(b) : GetPriorAAMBit(b);
      if (r == kNone) {
        fcb->recordBuffer = b->recordBuffer;
        if (!forward) SetBits(b->flags, kAamBBackwardDone);
        UnlockIfActiveSingle(fcb);
        if (pGlobalU->overFlag) IndexReadNotice(fcb, list);
        return 0;
      }
      if (r != kFound) return r;
    }
    int r = forward ? GetNextRecord(fcb, b) : GetPriorRecord(fcb, b);
    if (r != kFound && r != kNone) {
      fcb->recordBuffer = b->recordBuffer;
      return r;
    }
    if (r == kNone) continue;
    fcb->targetPos = fcb->bufferPos;
    b->lastPosition = fcb->bufferPos;
    b->byteIndex = static_cast<uint8_t>(b->accIndex);
    fcb->optionFlags |= kOptCharPosRef;
    // The record is read from the file again, into the buffer's start.
    const uint16_t recordLength = fcb->recordLength;
    fcb->recordBuffer = b->recordBuffer;
    int status = 0;
    if (IndexLockRecordUnderIndex(fcb, fcb->targetPos, list, &status)) {
      if (status == -2) Restore(fcb, b, &place);
      return status;
    }
    fcb->recordLength = recordLength;
    fcb->column = 0;
    ClearBits(fcb->bufferFlags, kBufCurrent);
    rc = ReadAamData(fcb, list);
    if (rc == 0) {
      fcb->bufferFlags |= kBufIndexPos;
      fcb->stateFlags |= kStateIndexPos;
    }
    return rc;
  }
}

// The end of a keyed read that ran the loop.
int EndSearch(FCB *fcb, int status) {
  if (status == -2) {
    UnlockIfActiveSingle(fcb);
    UnlockIfTemporary(fcb);
    UnLockAam(fcb);
    if (FcbSharedOutsideFilepi(fcb)) (void)ShareCls(fcb, 1);
    return -2;
  }
  SetLastRecord(fcb, fcb->inodeLow, fcb->targetPos, fcb->slotSize);
  if (status != 0 && status != FH_U33) UnlockIfActiveSingle(fcb);
  return EndIndexRead(fcb, status);
}

int ReadNextOrPrior(FCB *fcb, void *list, uint8_t lockFlag, bool forward) {
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) return gFhUpper.remote.ReadKG(fcb, list, lockFlag, forward ? 0 : 1);
  AamCacheScope cache(fcb);
  AamBlock *b = Aam(fcb);
  ClearBits(fcb->lockFlags, kLockListSaved);
  FhErrorCode st = ReadLockSetup(fcb, lockFlag);
  if (st) return st;
  pGlobalU->overFlag = 0;
  pGlobalU->lessFlag = 0;
  if (!(fcb->bufferFlags & kBufIndexPos) || b->fragments[0].kind == kAamFragEnd) {
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, FH_I40);
  }
  if (!forward && (b->flags & kAamBBackwardDone)) {
    UnlockIfActiveSingle(fcb);
    pGlobalU->overFlag = 1;
    IndexReadNotice(fcb, list);
    return EndIndexRead(fcb, 0);
  }
  st = LockIndexForRead(fcb);
  if (st) return EndIndexRead(fcb, st);
  return EndSearch(fcb, ReadLoop(fcb, b, list, forward));
}

// The current record of the last search, read again (a READ without
// fragments).
int ReadCurrentAgain(FCB *fcb, AamBlock *b, void *list) {
  int rc = UpdateEofForFCB(fcb);
  if (rc) return EndIndexRead(fcb, rc);
  rc = CHKPEND(fcb);
  if (rc) return EndIndexRead(fcb, rc);
  fcb->recordBuffer = b->recordBuffer;
  fcb->bufferPos = fcb->targetPos;
  int status = 0;
  if (IndexLockRecord(fcb, fcb->targetPos, list, &status)) return EndSearch(fcb, status);
  fcb->column = 0;
  fcb->optionFlags |= kOptCharPosRef;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  rc = ReadAamData(fcb, list);
  if (rc == 0) {
    fcb->bufferFlags |= kBufIndexPos;
    fcb->stateFlags |= kStateIndexPos;
  }
  return EndSearch(fcb, rc);
}

// The index file's size: 0 or FhIOErr.
int IndexSize(const AamBlock *b, int64_t *size) {
  struct stat st;
  if (fstat(b->fd, &st) != 0) return FhIOErr();
  *size = st.st_size;
  return 0;
}

// Where a record number has its bit, as the current bit of the block.
void SetCurrentOf(AamBlock *b, uint64_t rn) {
  b->byteIndex = static_cast<uint8_t>((rn >> 3) & 0xFF);
  b->bitMask = BitMap[rn & 7];
}

} // namespace

extern "C" {

int CheckTxtRecord(FCB *fcb, AamBlock *b) {
  if (!fcb || !b || !fcb->recordBuffer) return 0;
  const uint8_t *rec = fcb->recordBuffer;
  size_t n = fcb->validBytes;
  const uint32_t capacity = TextBufferCapacity(fcb);
  if (n > capacity) n = capacity;
  constexpr int kEnd = -1;
  const uint8_t stop = EorLast(fcb);
  const uint8_t eor1 = fcb->eorByte1;
  const bool fixed = FcbFixed(fcb);
  const AamHeader &h = b->header;
  const bool caseless = (h.flags & kAamHUpperKeys) != 0;
  const uint8_t *up = pGlobalFhData && pGlobalFhData->aamUpperTable ? pGlobalFhData->aamUpperTable
                                                                     : XlatUpper.data();
  const uint8_t match = h.matchChar;
  auto at = [&](size_t i) -> int { return i < n ? rec[i] : kEnd; };

  // The place of a column: false when the record ends first.  A column
  // inside a TAB's expansion is at that TAB.
  auto walk = [&](unsigned target, size_t *pi, unsigned *pcol) -> bool {
    if (fixed) {
      if (target >= n) return false;
      *pi = target;
      *pcol = target;
      return true;
    }
    size_t i = 0;
    unsigned col = 0;
    while (col < target) {
      int c = at(i);
      if (c == kEnd || c == stop) return false;
      if (c == kTab) {
        unsigned next = (col | 7u) + 1;
        if (next > target) {
          *pi = i;
          *pcol = target;
          return true;
        }
        col = next;
      } else {
        col++;
      }
      i++;
    }
    *pi = i;
    *pcol = col;
    return true;
  };

  // The record's character at a place, read as the compare reads it.
  auto take = [&](size_t &i, unsigned &col) -> uint8_t {
    int c = at(i);
    if (c == kEnd || c == eor1) return ' ';
    if (c == kTab) {
      if ((col & 7u) == 7u) i++;
      col++;
      return ' ';
    }
    i++;
    col++;
    return static_cast<uint8_t>(c);
  };

  auto compareAt = [&](size_t i, unsigned col, const AamFragment &f, unsigned count) -> bool {
    for (unsigned k = 0; k < f.length; k++) {
      uint8_t t = f.text[k];
      uint8_t r = take(i, col);
      if (t == match) continue;
      if (caseless) {
        t = up[t];
        r = up[r];
      }
      if (t != r) return false;
    }
    int64_t need = count;
    while (need > 0) {
      int c = at(i);
      if (c == kEnd || c == eor1) return true;
      if (c == kTab) {
        unsigned e = 8 - (col & 7u);
        need -= e;
        col += e;
        i++;
      } else if (c == ' ') {
        need--;
        col++;
        i++;
      } else {
        return false;
      }
    }
    return true;
  };

  if (!fixed && h.selectLength) {
    size_t i;
    unsigned col;
    if (!walk(h.selectColumn, &i, &col)) return 0;
    bool equal = true;
    unsigned len = h.selectLength < kAamSelectValueSize ? h.selectLength : kAamSelectValueSize;
    for (unsigned k = 0; k < len; k++)
      if (take(i, col) != h.selectValue[k]) equal = false;
    if (h.selectOperator == kAamSelectNotEqual ? equal : !equal) return 0;
  }

  for (unsigned k = 0; k <= kAamMaxFragments; k++) {
    const AamFragment &f = b->fragments[k];
    if (f.kind == kAamFragEnd) break;
    if (f.length && !f.text) return 0;
    size_t i;
    unsigned col;
    if (!walk(f.column & 0x7FFFu, &i, &col)) return 0;
    if (f.kind != kAamFragFree) {
      if (!compareAt(i, col, f, f.kind == kAamFragExact ? f.count : 0)) return 0;
      continue;
    }
    int64_t remaining = f.count;
    bool satisfied = false;
    while (remaining > 0) {
      int c = at(i);
      if (c == kEnd || c == stop) return 0;
      if (c == kTab) {
        unsigned e = ((col | 7u) + 1) - col;
        remaining -= e;
        col += e;
        i++;
        continue;
      }
      if (compareAt(i, col, f, 0)) {
        satisfied = true;
        break;
      }
      remaining--;
      i++;
      col++;
    }
    if (!satisfied) return 0;
  }
  return 1;
}

int FhReadA(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag, const char *search) {
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) return gFhUpper.remote.ReadA(fcb, list, sequential, lockFlag, search);
  AamCacheScope cache(fcb);
  AamBlock *b = Aam(fcb);
  if (!b) return FH_I05;
  FhErrorCode st = ReadLockSetup(fcb, lockFlag);
  if (st) return st;
  UArea *u = pGlobalU;
  u->overFlag = 0;
  u->lessFlag = 0;
  Place verb;
  Save(fcb, b, &verb);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  st = StoreSearch(fcb, b, search);
  if (st) return EndIndexRead(fcb, st);

  if (sequential) {
    int rc = UpdateEofForFCB(fcb);
    const uint16_t slot = static_cast<uint16_t>(b->header.recordLength + fcb->eorLength);
    if (rc == 0 && fcb->recordBuffer != b->recordBuffer) {
      rc = CHKPEND(fcb);
      fcb->recordBuffer = b->recordBuffer;
      ClearBits(fcb->bufferFlags, kBufCurrent);
    }
    if (rc == 0 && slot != fcb->slotSize && slot != 0) {
      rc = CHKPEND(fcb);
      ClearBits(fcb->bufferFlags, kBufCurrent);
      fcb->slotSize = slot;
    }
    fcb->recordLength = b->header.recordLength;
    if (rc == 0 && (fcb->indexFlags & kIdxListRole) && !(fcb->lockFlags & kLockListSaved))
      rc = SaveFileListBufferForSeq(fcb);
    if (rc == 0) {
      fcb->recordNumber = FH_RN_NEXT;
      rc = TxtReadSeq(fcb, list);
    }
    if (rc == 0 && !u->overFlag && !(FcbRecordLockMode(fcb) && u->lessFlag)) {
      fcb->stateFlags |= kStateIndexPos;
      SetLastRecord(fcb, fcb->inodeLow, fcb->recordPos, fcb->slotSize);
    }
    return EndIndexRead(fcb, rc);
  }

  uint16_t direction = kForwardWord;
  void *proper = list;
  if (list) {
    memcpy(&direction, list, sizeof direction);
    proper = static_cast<uint8_t *>(list) + sizeof direction;
  }
  const bool forward = direction == kForwardWord;
  ClearBits(fcb->lockFlags, kLockListSaved);
  ClearBits(fcb->fileFlags, kFileBackward);
  ClearBits(b->flags, kAamBBackwardDone);
  b->searchState = 0;
  const FhErrorCode none = LoneCr(b) ? FH_I46 : FH_I40;
  unsigned count = 0;
  st = ParseSearch(fcb, b, false, &count);
  if (st) {
    // The table no longer describes a search.
    ForgetSearch(fcb, b);
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, st);
  }
  if (count == 0) {
    if (fcb->bufferFlags & kBufIndexPos) {
      int rc = ReadCurrentAgain(fcb, b, proper);
      if (rc == -2) RestoreFcb(fcb, &verb);
      return rc;
    }
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, none);
  }
  if (!(b->searchState & kAamSBucketFlagged)) {
    ForgetSearch(fcb, b);
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, FH_I46);
  }
  int rc = UpdateEofForFCB(fcb);
  if (rc) return EndIndexRead(fcb, rc);
  ClearBits(fcb->bufferFlags, kBufIndexPos);
  b->accBit = 0;
  b->scanPointer = nullptr;
  b->lastPosition = 0;
  st = LockIndexForRead(fcb);
  if (st) return EndIndexRead(fcb, st);
  int r;
  if (forward) {
    b->blockBase = kAamNoBlockBase;
    r = GetNextAAMBlock(b);
  } else {
    int64_t size = 0;
    if ((rc = IndexSize(b, &size)) != 0) return EndIndexRead(fcb, rc);
    b->blockBase = (static_cast<uint64_t>(size) / kAamSectorSize) &
                   ~uint64_t{kAamSectorsPerBlock - 1};
    r = GetPriorAAMBlock(b);
  }
  if (r == kNone) {
    if (!forward) SetBits(b->flags, kAamBBackwardDone);
    UnlockIfActiveSingle(fcb);
    IndexReadNotice(fcb, proper);
    return EndIndexRead(fcb, 0);
  }
  if (r != kFound) return EndIndexRead(fcb, r);
  rc = ReadLoop(fcb, b, proper, forward);
  if (rc == -2) RestoreFcb(fcb, &verb);
  return EndSearch(fcb, rc);
}

int FhReadKG(FCB *fcb, void *list, uint8_t lockFlag) {
  return ReadNextOrPrior(fcb, list, lockFlag, true);
}

int FhReadKGP(FCB *fcb, void *list, uint8_t lockFlag) {
  return ReadNextOrPrior(fcb, list, lockFlag, false);
}

FhErrorCode FhFpositA(FCB *fcb, void *buffer, uint32_t *size) {
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  if (fcb->connection) return gFhUpper.remote.FpositA(fcb, buffer, size);
  AamBlock *b = Aam(fcb);
  const uint32_t textLength = StoredTextLength(b);
  const uint64_t need = uint64_t{kAamPositionHead} + textLength;
  if (!size || !buffer || *size < need) return Detail(kDetailFpositRoom, FH_I29);
  AamPositionRecord r{};
  r.lastPosition = b->lastPosition;
  ptrdiff_t off = b->scanPointer ? b->scanPointer - b->recordBuffer : 0;
  r.scanOffset = off > 0 ? static_cast<uint64_t>(off) : 0;
  r.textLength = textLength;
  r.accIndex = b->accIndex;
  r.accBit = b->accBit;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  memcpy(out, &r, sizeof r);
  if (textLength) memcpy(out + kAamPositionHead, b->search.text, textLength);
  ClearBits(fcb->bufferFlags, kBufPositioned);
  ClearBits(fcb->stateFlags, kStatePrepUntouched | kStateUntouched);
  pGlobalU->errorFcb = nullptr;
  *size = static_cast<uint32_t>(need);
  return 0;
}

FhErrorCode FhRepositA(FCB *fcb, char *search, const void *record, uint32_t size) {
  if (!Enter(fcb)) return FH_I05;
  if (!JoinTransaction(fcb)) return FH_I27;
  SetPrimarySync(fcb);
  ClearBits(fcb->stateFlags, kStateIndexPos);
  if (!search) return Detail(kDetailNoText, FH_I29);
  const uint8_t *rec = static_cast<const uint8_t *>(record);
  AamPositionRecord r{};
  const bool whole = rec && size >= kAamPositionHead;
  if (whole) memcpy(&r, rec, sizeof r);
  if (search[0] == 0) {
    if (!whole) return Detail(kDetailShortRecord, FH_I29);
    if (r.textLength == 0) return Detail(kDetailEmptyText, FH_I29);
    if (size - kAamPositionHead < r.textLength) return Detail(kDetailTextBeyond, FH_I29);
    // Never more than the record says, and always ended.
    memcpy(search, rec + kAamPositionHead, r.textLength - 1);
    search[r.textLength - 1] = 0;
  }
  if (fcb->connection) return gFhUpper.remote.RepositA(fcb, search, record, size);
  AamCacheScope cache(fcb);
  AamBlock *b = Aam(fcb);
  FhErrorCode st = StoreSearch(fcb, b, search);
  if (st) return st;
  if (!whole) return Detail(kDetailShortRecord, FH_I29);
  st = ReadLockSetup(fcb, 0);
  if (st) return st;
  ClearBits(fcb->lockFlags, kLockTaken | kLockListSaved);
  ClearBits(fcb->bufferFlags, kBufIndexPos);
  ClearBits(fcb->fileFlags, kFileBackward);
  ClearBits(b->flags, kAamBBackwardDone);
  b->searchState = 0;
  if (LoneCr(b)) return EndIndexRead(fcb, Detail(kDetailLoneCr, FH_I29));
  unsigned count = 0;
  st = ParseSearch(fcb, b, true, &count);
  if (st) {
    ForgetSearch(fcb, b);
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, st);
  }
  if (count == 0) {
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, FH_I40);
  }
  if (!(b->searchState & kAamSBucketFlagged)) {
    ForgetSearch(fcb, b);
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, FH_I46);
  }

  // The place must be one this file can have and agree with itself: the
  // record's bit, the saved bit and the window offset name one record.
  const uint16_t slot = fcb->slotSize;
  const bool restart = r.lastPosition == -1;
  uint64_t rn = 0;
  if (!restart) {
    if (r.lastPosition < 0 || !TextSpanFits(r.lastPosition, slot))
      return EndIndexRead(fcb, Detail(kDetailBadPlace, FH_I29));
    rn = static_cast<uint64_t>(r.lastPosition) / slot;
    const uint64_t inSlot = static_cast<uint64_t>(r.lastPosition) - rn * slot;
    bool ok = r.accIndex == ((rn >> 3) & 0xFF) && r.accBit == (rn & 7);
    if (FcbFixed(fcb))
      ok = ok && r.scanOffset == 0 && inSlot == 0;
    else
      ok = ok && (r.scanOffset == 0 ? inSlot == 0 : r.scanOffset == inSlot + 1);
    if (!ok) return EndIndexRead(fcb, Detail(kDetailBadPlace, FH_I29));
  }

  int rc = UpdateEofForFCB(fcb);
  if (rc == 0) rc = CHKPEND(fcb);
  if (rc) return EndIndexRead(fcb, rc);
  fcb->recordBuffer = b->recordBuffer;
  ClearBits(fcb->bufferFlags, kBufCurrent);
  b->scanPointer = nullptr;
  b->accBit = 0;
  st = LockIndexForRead(fcb);
  if (st) return EndIndexRead(fcb, st);
  uint64_t recordBase = 0;
  if (restart) {
    // A search that had run off an end starts again from the front.
    b->lastPosition = 0;
    b->blockBase = kAamNoBlockBase;
  } else {
    fcb->bufferPos = r.lastPosition;
    fcb->targetPos = r.lastPosition;
    b->lastPosition = r.lastPosition;
    rc = ReadUSector(fcb);
    if (rc) return EndIndexRead(fcb, rc);
    recordBase = (rn >> 11) << 8;
    b->blockBase = recordBase - kAamSectorsPerBlock;
  }
  int found = GetNextAAMBlock(b);
  if (found == kNone) {
    UnlockIfActiveSingle(fcb);
    return EndIndexRead(fcb, 0);
  }
  if (found != kFound) return EndIndexRead(fcb, found);
  if (!restart && b->blockBase == recordBase) {
    SetCurrentOf(b, rn);
    b->accIndex = r.accIndex;
    b->accBit = r.accBit;
    b->accCursor = b->accumulator + r.accIndex;
    b->scanPointer = r.scanOffset ? b->recordBuffer + r.scanOffset : nullptr;
  }
  // Otherwise the saved record's block has no candidate left: the search
  // goes on from the start of the next block that has one.
  fcb->bufferFlags |= kBufIndexPos;
  SetLastRecord(fcb, 0, 0, 0);
  return EndIndexRead(fcb, 0);
}

} // extern "C"
