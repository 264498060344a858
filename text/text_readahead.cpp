// text_readahead.cpp - the read-ahead block of a text file opened
// exclusive: a run of slots read in one call while the records are read
// in sequence, served from memory until the file changes.
//
// The open-mode lock of an exclusive open keeps every other process of the
// library off the file, so only this process can change it; every call of
// this process that could (a write, a cut, an open or close of any file)
// goes through the system seam and moves its change stamp.  A block is
// used only while the stamp stands where it stood when the block was read
// or last brought up to date; the text floor's own writes bring it up to
// date as they go, so that an UPDATE between two READs in sequence costs
// the block nothing.  Writes still go to the file at once: a WRITE that
// returned is in the file whatever happens to this process afterwards.
//
// The file's size is kept the same way: an exclusive file that only this
// process changes need not be asked for it again after each WRITE.
//
// A file opened shared (or kept open through a second FCB of this process,
// or through an index) never uses a block: its reads take each record from
// the file during the verb.
#include <stdlib.h>
#include <string.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "core/trans.h"
#include "text/text_internal.h"

namespace {

constexpr uint32_t kBlockSize = 64 * 1024;
// Blocks kept at once: a few files read in sequence side by side.
constexpr int kBlocks = 4;

struct ReadAhead {
  int32_t fd;       // the descriptor, or -1 for an unused entry
  uint8_t *data;    // kBlockSize bytes, allocated on first use
  int64_t pos;      // file position of data[0]
  uint32_t length;  // bytes of the file in data
  bool toEnd;       // the file ended at pos + length when they were read
  bool valid;       // data holds file bytes as of stamp
  uint64_t stamp;   // the seam's change stamp the bytes go with
  int64_t nextPos;  // where the last slot read through here ended
  uint64_t lastUse; // for choosing the entry to give up
  bool sizeKnown;   // size is the file's size as of sizeStamp
  int64_t size;
  uint64_t sizeStamp;
};

constexpr ReadAhead kUnused = {-1, nullptr, 0, 0, false, false, 0, -1, 0, false, 0, 0};
ReadAhead gBlocks[kBlocks] = {kUnused, kUnused, kUnused, kUnused};
uint64_t gUses;

// Whether this FCB's reads may come from a block: a plain text file opened
// exclusive, the only FCB of this process on it, outside any transaction.
bool MayReadAhead(const FCB *fcb) {
  return !fcb->kindBlock && !BufferMayBeStale(fcb) && !TransFindByFd(fcb->fd);
}

ReadAhead *Find(int32_t fd) {
  for (ReadAhead &b : gBlocks)
    if (b.fd == fd) return &b;
  return nullptr;
}

// The entry of fd, taking over the one used least lately when fd has none.
ReadAhead *Take(int32_t fd) {
  ReadAhead *b = Find(fd);
  if (!b) {
    b = &gBlocks[0];
    for (ReadAhead &o : gBlocks)
      if (o.lastUse < b->lastUse) b = &o;
    b->fd = fd;
    b->valid = false;
    b->nextPos = -1;
    b->sizeKnown = false;
  }
  b->lastUse = ++gUses;
  return b;
}

bool Current(const ReadAhead *b) { return b->valid && b->stamp == SysChangeStamp(); }

// Bytes of [pos, pos + count) the block can give: -1 when it cannot give
// them all (or the end of file that stops them).
int32_t Serve(const ReadAhead *b, void *buffer, uint32_t count, int64_t pos) {
  if (!Current(b) || pos < b->pos) return -1;
  int64_t end = b->pos + b->length;
  if (pos + count > end && !(b->toEnd && pos <= end)) return -1;
  uint32_t n = pos + count <= end ? count : static_cast<uint32_t>(end - pos);
  memcpy(buffer, b->data + (pos - b->pos), n);
  return static_cast<int32_t>(n);
}

} // namespace

int32_t TextReadAt(FCB *fcb, void *buffer, uint32_t count, int64_t pos) {
  int32_t fd = fcb->fd;
  if (!MayReadAhead(fcb) || count == 0 || count > kBlockSize) {
    if (ReadAhead *b = Find(fd)) b->valid = false;
    return TransReadAt(fd, buffer, count, pos);
  }
  ReadAhead *b = Take(fd);
  int32_t n = Serve(b, buffer, count, pos);
  if (n >= 0) {
    b->nextPos = pos + n;
    return n;
  }
  // A block only for reads in sequence (the first slot of the file counts
  // as one): a record read by number costs one slot, not a block.
  bool sequential = pos == b->nextPos || pos == 0;
  if (sequential && !b->data) b->data = static_cast<uint8_t *>(malloc(kBlockSize));
  if (!sequential || !b->data) {
    b->valid = false;
    n = TransReadAt(fd, buffer, count, pos);
    b->nextPos = n >= 0 ? pos + n : -1;
    return n;
  }
  b->valid = false;
  uint64_t stamp = SysChangeStamp();
  int32_t got = TransReadAt(fd, b->data, kBlockSize, pos);
  if (got < 0) return got;
  b->pos = pos;
  b->length = static_cast<uint32_t>(got);
  // A short read is the end of file only as far as the system says so;
  // a block that stops early for another reason is used up to its end.
  b->toEnd = got < static_cast<int32_t>(kBlockSize);
  b->valid = true;
  b->stamp = stamp;
  // A read that got bytes ends at the file's end; one that got none says
  // only that the end lies at or before pos.
  if (b->toEnd && (got > 0 || pos == 0)) {
    b->sizeKnown = true;
    b->size = pos + got;
    b->sizeStamp = stamp;
  }
  n = Serve(b, buffer, count, pos);
  b->nextPos = pos + n;
  return n;
}

void TextReadAheadWrote(int32_t fd, int64_t at, const void *data, uint32_t count,
                        uint64_t stampBefore) {
  ReadAhead *b = Find(fd);
  if (!b) return;
  int64_t writeEnd = at + count;
  if (b->sizeKnown && b->sizeStamp == stampBefore) {
    if (writeEnd > b->size) b->size = writeEnd;
    b->sizeStamp = SysChangeStamp();
  }
  if (!b->valid || b->stamp != stampBefore) return;
  int64_t end = b->pos + b->length;
  if (at < b->pos || at > end) {
    // Outside what the block holds or right behind it: the bytes it
    // holds are still the file's, unless the write lies in front of them.
    if (writeEnd > b->pos && at < end) {
      b->valid = false;
      return;
    }
    if (at > end) b->toEnd = false; // the file no longer ends where it did
  } else {
    int64_t copyEnd = writeEnd < b->pos + kBlockSize ? writeEnd : b->pos + kBlockSize;
    memcpy(b->data + (at - b->pos), data, static_cast<size_t>(copyEnd - at));
    if (copyEnd > end) b->length = static_cast<uint32_t>(copyEnd - b->pos);
    if (writeEnd > copyEnd) b->toEnd = false;
  }
  b->stamp = SysChangeStamp();
}

bool TextKnownSize(const FCB *fcb, int64_t *size) {
  if (!MayReadAhead(fcb)) return false;
  const ReadAhead *b = Find(fcb->fd);
  if (!b || !b->sizeKnown || b->sizeStamp != SysChangeStamp()) return false;
  *size = b->size;
  return true;
}

void TextNoteSize(const FCB *fcb, int64_t size) {
  if (!MayReadAhead(fcb)) return;
  ReadAhead *b = Take(fcb->fd);
  b->sizeKnown = true;
  b->size = size;
  b->sizeStamp = SysChangeStamp();
}
