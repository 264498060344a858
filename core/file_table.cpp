// file_table.cpp - this process's FCBs per file and the lock ranges they
// hold, so that no unlock and no close takes another FCB's locks along.
//
// The table is a list of files (device, inode), each with the FCBs open on
// it and the descriptors parked until its last lock holder goes.  The held
// ranges are not stored twice: they are read from the FCBs themselves
// (lock nodes, temporary lock, open-mode bits) plus the one operation lock
// noted here.  Descriptors without an FCB (a raw handle's, a print
// stream's) carry their one range in their record.  Single-threaded like
// the rest of the library.
#include "core/file_table.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lock_nodes.h"
#include "core/sys.h"
#include "core/fcb.h"

namespace {

// One past the last byte of the lock space (the open-mode byte is 2^63-1).
constexpr uint64_t kSpaceEnd = 1ull << 63;

struct Handle {
  Handle *next;
  FCB *fcb; // null once parked, and for a descriptor without an FCB
  int32_t fd;
  uint8_t opLock;
  // A descriptor without an FCB, holding [holdStart, +holdLength) with a
  // write lock while it is open.
  uint8_t external;
  int64_t holdStart, holdLength;
  // A parked print stream: closed with fclose, then its buffer is freed.
  FILE *stream;
  void *buffer;
};

struct File {
  File *next;
  dev_t dev;
  ino_t ino;
  Handle *handles; // FCBs open on the file
  Handle *parked;  // descriptors whose close waits for the last holder
};

File *gFiles;
pid_t gOwner;
bool gForceScan;

// A held range [start, end) of the lock space.  restoreRead marks a read
// lock that a write lock over it (the share lock) may have turned into a
// write lock; it is set back to read once that write lock is gone.
// holderFd is the holder's own descriptor: the read lock is set back
// through it, since the descriptor being released may be write-only.
struct Range {
  uint64_t start, end;
  int32_t holderFd;
  uint8_t write, restoreRead;
};

// The sort buffer of FileTableUnlock: grows, never shrinks, like the node
// pool.
Range *gRanges;
uint32_t gRangeCap;

// A no-wait lock call on [start, end) of the lock space (an end at the
// space's end is fcntl's length 0).
int LockSpan(int fd, short type, uint64_t start, uint64_t end) {
  int64_t length = end >= kSpaceEnd ? 0 : static_cast<int64_t>(end - start);
  return SysSetLock(fd, F_SETLK, type, static_cast<int64_t>(start), length);
}

// (start, length) as fcntl takes it, into [*s, *e); false when it names no
// valid range of the lock space.  A range running past the last byte is
// cut there with clip, else refused as the kernel refuses it.
bool ToRange(int64_t start, int64_t length, uint64_t *s, uint64_t *e, bool clip) {
  if (start < 0) return false;
  if (length > 0) {
    *s = static_cast<uint64_t>(start);
    *e = *s + static_cast<uint64_t>(length); // < 2^64: both below 2^63
  } else if (length == 0) {
    *s = static_cast<uint64_t>(start);
    *e = kSpaceEnd;
  } else {
    if (length == INT64_MIN || start + length < 0) return false;
    *s = static_cast<uint64_t>(start + length);
    *e = static_cast<uint64_t>(start);
  }
  if (*e > kSpaceEnd) {
    if (!clip) return false;
    *e = kSpaceEnd;
  }
  return *s < *e;
}

bool Live(const Handle *h) {
  if (h->external) return true;
  return h->fcb && h->fcb->fd == h->fd && !(h->fcb->modeBits & FH_MODE_CLOSEDKEPT);
}

void FreeList(Handle *h) {
  while (h) {
    Handle *next = h->next;
    OsFree(h);
    h = next;
  }
}

// The process that owns the table.  Asking the kernel on every verb would
// cost a system call each; a fork handler instead marks the owner unknown
// in the child, which then asks once.
bool gOwnerKnown;

void ForkedChild() { gOwnerKnown = false; }

// A forked child inherits the table but none of the locks, so it starts
// afresh; its inherited descriptors are left as they are.
void CheckOwner() {
  if (__builtin_expect(gOwnerKnown, 1)) return;
  static bool handlerSet = false;
  if (!handlerSet) handlerSet = pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
  pid_t me = getpid();
  // Without the handler a fork would go unseen: then the kernel is asked
  // every time, as before.
  gOwnerKnown = handlerSet;
  if (gOwner == me) return;
  while (gFiles) {
    File *next = gFiles->next;
    FreeList(gFiles->handles);
    FreeList(gFiles->parked);
    OsFree(gFiles);
    gFiles = next;
  }
  gOwner = me;
}

Handle *FindHandle(const FCB *fcb, File **file) {
  for (File *f = gFiles; f && fcb; f = f->next)
    for (Handle *h = f->handles; h; h = h->next)
      if (h->fcb == fcb) {
        *file = f;
        return h;
      }
  *file = nullptr;
  return nullptr;
}

void Unlink(Handle **list, Handle *h) {
  for (Handle **p = list; *p; p = &(*p)->next)
    if (*p == h) {
      *p = h->next;
      return;
    }
}

void DropFileIfEmpty(File *f) {
  if (f->handles || f->parked) return;
  for (File **p = &gFiles; *p; p = &(*p)->next)
    if (*p == f) {
      *p = f->next;
      OsFree(f);
      return;
    }
}

bool Identity(int fd, dev_t *dev, ino_t *ino) {
  struct stat st;
  if (fd <= 0 || SysFstat(fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

File *FindFile(dev_t dev, ino_t ino) {
  for (File *f = gFiles; f; f = f->next)
    if (f->dev == dev && f->ino == ino) return f;
  return nullptr;
}

// The file of the FCB's descriptor, registered or not; *own receives the
// FCB's handle when it is recorded there.
File *FileOf(const FCB *fcb, Handle **own) {
  File *f;
  Handle *h = FindHandle(fcb, &f);
  if (h && h->fd == fcb->fd) {
    *own = h;
    return f;
  }
  *own = nullptr;
  dev_t dev;
  ino_t ino;
  if (!Identity(fcb->fd, &dev, &ino)) return nullptr;
  return FindFile(dev, ino);
}

// A descriptor number that was just opened: any record of the same number
// is stale (closed behind the table's back) and goes.
void DropStale(int fd) {
  for (File *g = gFiles; g;) {
    File *next = g->next;
    for (Handle *x = g->handles; x;) {
      Handle *after = x->next;
      if (x->fd == fd) {
        Unlink(&g->handles, x);
        OsFree(x);
      }
      x = after;
    }
    DropFileIfEmpty(g);
    g = next;
  }
}

// A new record for fd, pushed on its file's handles (the file is made
// when missing); null without memory or identity.
Handle *NewHandle(int fd) {
  dev_t dev;
  ino_t ino;
  if (!Identity(fd, &dev, &ino)) return nullptr;
  File *f = FindFile(dev, ino);
  if (!f) {
    f = static_cast<File *>(OsMalloc(sizeof *f));
    if (!f) return nullptr;
    memset(f, 0, sizeof *f);
    f->dev = dev;
    f->ino = ino;
    f->next = gFiles;
    gFiles = f;
  }
  Handle *h = static_cast<Handle *>(OsMalloc(sizeof *h));
  if (!h) {
    DropFileIfEmpty(f);
    return nullptr;
  }
  memset(h, 0, sizeof *h);
  h->fd = fd;
  h->opLock = kOpLockNone;
  h->next = f->handles;
  f->handles = h;
  return h;
}

// Registers the FCB's current descriptor.  fresh: the descriptor was just
// opened, so any other record of the same number is stale and goes.
Handle *Register(FCB *fcb, bool fresh) {
  CheckOwner();
  if (!fcb || fcb->fd <= 0) return nullptr;
  File *f;
  Handle *h = FindHandle(fcb, &f);
  if (h && h->fd == fcb->fd && !fresh) return h;
  if (h) {
    Unlink(&f->handles, h);
    OsFree(h);
    DropFileIfEmpty(f);
  }
  if (fresh) DropStale(fcb->fd);
  h = NewHandle(fcb->fd);
  if (h) h->fcb = fcb;
  return h;
}

// Calls fn(Range) for every range the FCB holds by its own record.  A
// read lock is set back to read once no write lock of this process covers
// it any more.
template <typename Fn> void ForEachHeld(const FCB *fcb, uint8_t opLock, Fn &&fn) {
  auto add = [&](int64_t start, int64_t length, bool write, bool restoreRead) {
    Range r;
    if (!ToRange(start, length, &r.start, &r.end, true)) return;
    r.holderFd = fcb->fd;
    r.write = write;
    r.restoreRead = restoreRead;
    fn(r);
  };
  int64_t base = fcb->recordLockBase;
  for (const LockNode *n = LockListHead(fcb); n; n = n->next)
    add(base | NodePos(n), NodeLength(n), true, false);
  if (fcb->tempLockHeld == 1) add(base | fcb->tempLockPos, 1, true, false);
  if (opLock == kOpLockShare) add(fcb->fileLockStart, fcb->fileLockLength, true, false);
  if (opLock == kOpLockIndexRead || opLock == kOpLockIndexWrite)
    add(base | fcb->indexLockOffset, 2, opLock == kOpLockIndexWrite,
        opLock == kOpLockIndexRead);
  if (fcb->fd > 0 && !(fcb->modeBits & FH_MODE_CLOSEDKEPT)) {
    if (fcb->modeBits & FH_MODE_EXCLUSIVE)
      add(FH_OPEN_MODE_LOCK_POS, 1, true, false);
    else if (fcb->modeBits & (FH_MODE_SHARED | FH_MODE_LOCKCHECK))
      add(FH_OPEN_MODE_LOCK_POS, 1, false, true);
  }
}

// The ranges one record of the table stands for.
template <typename Fn> void ForEachHeldBy(const Handle *h, Fn &&fn) {
  if (!h->external) {
    ForEachHeld(h->fcb, h->opLock, fn);
    return;
  }
  Range r;
  if (!ToRange(h->holdStart, h->holdLength, &r.start, &r.end, true)) return;
  r.holderFd = h->fd;
  r.write = 1;
  r.restoreRead = 0;
  fn(r);
}

// Every range held by the FCBs of the file that the unlock must spare.
// caller may be unregistered (or null); with keepOwn its ranges count too.
template <typename Fn>
void ForEachSpared(File *f, const FCB *caller, Handle *own, int keepOwn, Fn &&fn) {
  if (f)
    for (Handle *h = f->handles; h; h = h->next) {
      if (!Live(h)) continue;
      if (caller && h->fcb == caller && !keepOwn) continue;
      ForEachHeldBy(h, fn);
    }
  if (keepOwn && caller && !own) ForEachHeld(caller, kOpLockNone, fn);
}

bool HoldsAny(const Handle *h) {
  bool any = false;
  ForEachHeldBy(h, [&](const Range &) { any = true; });
  return any;
}

struct Failure {
  int first = 0;
  void Note(int rc) {
    if (rc != 0 && first == 0) first = errno ? errno : EIO;
  }
};

// Memory-free path: one pass over the spared ranges per gap.
void UnlockByScan(int fd, uint64_t s, uint64_t e, File *f, const FCB *caller, Handle *own,
                  int keepOwn, Failure *fail) {
  uint64_t cursor = s;
  while (cursor < e) {
    bool covered = false;
    uint64_t coverEnd = cursor, nextStart = e;
    ForEachSpared(f, caller, own, keepOwn, [&](const Range &r) {
      if (r.end <= cursor || r.start >= e) return;
      if (r.start <= cursor) {
        covered = true;
        if (r.end > coverEnd) coverEnd = r.end;
      } else if (r.start < nextStart) {
        nextStart = r.start;
      }
    });
    if (covered) {
      cursor = coverEnd;
    } else {
      fail->Note(LockSpan(fd, F_UNLCK, cursor, nextStart));
      cursor = nextStart;
    }
  }
  ForEachSpared(f, caller, own, keepOwn, [&](const Range &r) {
    if (!r.restoreRead || r.end <= s || r.start >= e) return;
    bool underWrite = false;
    ForEachSpared(f, caller, own, keepOwn, [&](const Range &w) {
      if (w.write && w.start < r.end && w.end > r.start) underWrite = true;
    });
    if (!underWrite)
      (void)LockSpan(r.holderFd, F_RDLCK, r.start < s ? s : r.start, r.end > e ? e : r.end);
  });
}

bool GrowRanges(uint32_t count) {
  if (count <= gRangeCap) return true;
  if (count > UINT32_MAX / 2 / sizeof(Range)) return false;
  uint32_t cap = gRangeCap ? gRangeCap : 64;
  while (cap < count) cap *= 2;
  void *p = OsRealloc(gRanges, static_cast<size_t>(cap) * sizeof(Range));
  if (!p) return false;
  gRanges = static_cast<Range *>(p);
  gRangeCap = cap;
  return true;
}

int ByStart(const void *a, const void *b) {
  uint64_t x = static_cast<const Range *>(a)->start;
  uint64_t y = static_cast<const Range *>(b)->start;
  return x < y ? -1 : x > y ? 1 : 0;
}

int UnlockAround(int fd, uint64_t s, uint64_t e, File *f, const FCB *caller, Handle *own,
                 int keepOwn) {
  Failure fail;
  uint32_t count = 0;
  ForEachSpared(f, caller, own, keepOwn, [&](const Range &r) {
    if (r.end > s && r.start < e) count++;
  });
  if (count == 0) {
    fail.Note(LockSpan(fd, F_UNLCK, s, e));
  } else if (gForceScan || !GrowRanges(count)) {
    UnlockByScan(fd, s, e, f, caller, own, keepOwn, &fail);
  } else {
    uint32_t n = 0;
    ForEachSpared(f, caller, own, keepOwn, [&](const Range &r) {
      if (r.end <= s || r.start >= e || n >= count) return;
      Range c = r;
      if (c.start < s) c.start = s;
      if (c.end > e) c.end = e;
      gRanges[n++] = c;
    });
    qsort(gRanges, n, sizeof(Range), ByStart);
    uint64_t cursor = s;
    for (uint32_t i = 0; i < n; i++) {
      if (gRanges[i].start > cursor) fail.Note(LockSpan(fd, F_UNLCK, cursor, gRanges[i].start));
      if (gRanges[i].end > cursor) cursor = gRanges[i].end;
    }
    if (cursor < e) fail.Note(LockSpan(fd, F_UNLCK, cursor, e));
    // A read lock that no write lock of this process overlaps any more is
    // set back to read (a downgrade never waits and never conflicts).
    for (uint32_t i = 0; i < n; i++) {
      if (!gRanges[i].restoreRead) continue;
      bool underWrite = false;
      for (uint32_t j = 0; j < n && !underWrite; j++)
        underWrite = gRanges[j].write && gRanges[j].start < gRanges[i].end &&
                     gRanges[j].end > gRanges[i].start;
      if (!underWrite)
        (void)LockSpan(gRanges[i].holderFd, F_RDLCK, gRanges[i].start, gRanges[i].end);
    }
  }
  if (fail.first) {
    errno = fail.first;
    return -1;
  }
  return 0;
}

int CloseOne(int fd, FILE *stream) { return stream ? SysCloseStream(stream) : SysClose(fd); }

void CloseParked(File *f) {
  for (Handle *p = f->parked; p; p = p->next) {
    (void)CloseOne(p->fd, p->stream);
    OsFree(p->buffer);
  }
  FreeList(f->parked);
  f->parked = nullptr;
}

// The end of every close: the descriptor's own record (own, may be null)
// is already off f's handles.  While another record of the file holds a
// lock the descriptor is parked, after its own locks are released around
// theirs; otherwise it is closed, and the file's parked descriptors with
// it.
int CloseOrPark(File *f, int fd, FILE *stream, void **buffer, Handle *own) {
  bool othersHold = false;
  if (f)
    for (Handle *x = f->handles; x && !othersHold; x = x->next)
      othersHold = Live(x) && HoldsAny(x);
  if (!othersHold) {
    int rc = CloseOne(fd, stream);
    int e = errno;
    if (f) {
      CloseParked(f);
      DropFileIfEmpty(f);
    }
    OsFree(own);
    errno = e;
    return rc;
  }
  (void)UnlockAround(fd, 0, kSpaceEnd, f, nullptr, nullptr, 0);
  // The stream may still touch its buffer when it is closed at last.
  void *kept = buffer ? *buffer : nullptr;
  if (buffer) *buffer = nullptr;
  if (!own) own = static_cast<Handle *>(OsMalloc(sizeof *own));
  // Without memory for the record the descriptor stays open unrecorded:
  // one descriptor lost is better than the other holders' locks.
  if (own) {
    memset(own, 0, sizeof *own);
    own->fd = fd;
    own->stream = stream;
    own->buffer = kept;
    own->next = f->parked;
    f->parked = own;
  }
  return 0;
}

} // namespace

void FileTableAdd(FCB *fcb) { (void)Register(fcb, true); }

void FileTableNote(FCB *fcb) { (void)Register(fcb, false); }

int FileTableUnlock(FCB *fcb, int64_t start, int64_t length, int keepOwn) {
  if (!fcb || fcb->fd <= 0) {
    errno = EBADF;
    return -1;
  }
  uint64_t s, e;
  if (!ToRange(start, length, &s, &e, false)) {
    // Not a range of the lock space: the kernel gives its own answer.
    return SysSetLock(fcb->fd, F_SETLK, F_UNLCK, start, length) == 0 ? 0 : -1;
  }
  CheckOwner();
  Handle *own;
  File *f = FileOf(fcb, &own);
  return UnlockAround(fcb->fd, s, e, f, fcb, own, keepOwn);
}

int FileTableWriteCovers(const FCB *fcb, int64_t start, int64_t length) {
  if (!fcb || fcb->fd <= 0) return 0;
  uint64_t s, e;
  if (!ToRange(start, length, &s, &e, false)) return 0;
  CheckOwner();
  Handle *own;
  File *f = FileOf(fcb, &own);
  uint64_t cursor = s;
  while (cursor < e) {
    uint64_t next = cursor;
    ForEachSpared(f, fcb, own, 1, [&](const Range &r) {
      if (r.write && r.start <= cursor && r.end > next) next = r.end;
    });
    if (next == cursor) return 0;
    cursor = next;
  }
  return 1;
}

void FileTableSetOpLock(FCB *fcb, uint8_t kind) {
  CheckOwner();
  Handle *h;
  File *f = FileOf(fcb, &h);
  (void)f;
  if (!h && kind != kOpLockNone) h = Register(fcb, false);
  if (h) h->opLock = kind;
}

uint8_t FileTableOpLock(const FCB *fcb) {
  CheckOwner();
  Handle *h;
  (void)FileOf(fcb, &h);
  return h ? h->opLock : static_cast<uint8_t>(kOpLockNone);
}

int FileTableClose(FCB *fcb) {
  if (!fcb || fcb->fd <= 0) return 0;
  int fd = fcb->fd;
  CheckOwner();
  Handle *own;
  File *f = FileOf(fcb, &own);
  if (own) Unlink(&f->handles, own);
  // The locks go with the descriptor: give the nodes back.
  LockListGiveBack(fcb);
  fcb->tempLockHeld = 0;
  if (f) {
    // Other records of this very descriptor (copies of the FCB) go with it.
    for (Handle *x = f->handles; x;) {
      Handle *next = x->next;
      if (x->fd == fd) {
        Unlink(&f->handles, x);
        OsFree(x);
      }
      x = next;
    }
  }
  return CloseOrPark(f, fd, nullptr, nullptr, own);
}

int FileTableAddDescriptor(int fd, int64_t start, int64_t length) {
  CheckOwner();
  if (fd <= 0) {
    errno = EBADF;
    return -1;
  }
  DropStale(fd);
  Handle *h = NewHandle(fd);
  if (!h) return -1;
  h->external = 1;
  h->holdStart = start;
  h->holdLength = length;
  return 0;
}

int FileTableCloseDescriptor(int fd, FILE *stream, void **buffer) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  CheckOwner();
  File *f = nullptr;
  Handle *own = nullptr;
  for (File *g = gFiles; g && !own; g = g->next)
    for (Handle *h = g->handles; h; h = h->next)
      if (h->external && h->fd == fd) {
        own = h;
        f = g;
        break;
      }
  if (own) {
    Unlink(&f->handles, own);
  } else {
    struct stat st;
    if (SysFstat(fd, &st) == 0) f = FindFile(st.st_dev, st.st_ino);
  }
  return CloseOrPark(f, fd, stream, buffer, own);
}

int FileTableMoveOffZero(int fd) {
  if (fd != 0) return fd;
  int moved = SysFcntl(0, F_DUPFD, 1);
  int e = errno;
  (void)FileTableCloseDescriptor(0, nullptr, nullptr);
  errno = e;
  return moved;
}

int FileTableSameFile(const FCB *a, const FCB *b) {
  if (!a || !b) return 0;
  if (a == b) return 1;
  dev_t da, db;
  ino_t ia, ib;
  if (!Identity(a->fd, &da, &ia) || !Identity(b->fd, &db, &ib)) return 0;
  return da == db && ia == ib;
}

int FileTableHoldsOpenOn(const FCB *candidate, const FCB *fcb) {
  if (!candidate || !fcb) return 0;
  CheckOwner();
  File *f;
  if (!FindHandle(candidate, &f)) return 0;
  dev_t dev;
  ino_t ino;
  if (!Identity(fcb->fd, &dev, &ino)) return 0;
  return f->dev == dev && f->ino == ino;
}

int FileTableOthersOpen(const FCB *fcb) {
  if (!fcb) return 0;
  CheckOwner();
  File *f;
  if (!FindHandle(fcb, &f)) return 0;
  for (Handle *h = f->handles; h; h = h->next)
    if (h->fcb && h->fcb != fcb) return 1;
  return 0;
}

int FileTableHoldsFile(uint64_t dev, uint64_t ino, const FCB *except) {
  CheckOwner();
  for (File *f = gFiles; f; f = f->next) {
    if (static_cast<uint64_t>(f->dev) != dev || static_cast<uint64_t>(f->ino) != ino) continue;
    for (Handle *h = f->handles; h; h = h->next)
      if (Live(h) && (h->external || h->fcb != except)) return 1;
  }
  return 0;
}

void FileTableForceScan(int on) { gForceScan = on != 0; }

int FileTableParkedCount(const FCB *fcb) {
  CheckOwner();
  Handle *own;
  File *f = FileOf(fcb, &own);
  int n = 0;
  if (f)
    for (Handle *p = f->parked; p; p = p->next) n++;
  return n;
}
