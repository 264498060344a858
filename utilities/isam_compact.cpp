// isam_compact.cpp - compaction of an ISAM index: the old tree's keys are
// walked in order into a work file, the deleted-record chain is copied to
// the sectors behind the control area, and the builder lays a fresh tree
// behind it.  The file keeps its byte order; the header keeps its fields
// but for the list head, the free list (none), the counts and the spin
// counter, which every other process sees change.
#include <errno.h>
#include <algorithm>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/isam_build.h"
#include "utilities/isam_compact.h"
#include "utilities/sort_run.h"

namespace {

constexpr uint32_t kWorkBuffer = 65536;

void Message(const char *tmpl, const char *name) {
  snprintf(gFormat, sizeof gFormat, "%s", tmpl);
  CmdOut(gFormat, name);
}

// Reads the control sectors of the index into d (translated).  0 or -102.
int ReadControl(CompactIsi *d) {
  CmdData *c = Cmd();
  if (SysPread(c->inFd, d->control, kIsiControlSize, 0) != static_cast<ssize_t>(kIsiControlSize))
    return -102;
  if (memcmp(d->control, "KISI", 4) != 0) return -102;
  uint16_t v = IsiGetU16(d->control + kIsiHdrVersion, kIsiNativeOrder);
  if ((v >> 8) != static_cast<uint8_t>(~v & 0xFF)) return -162;
  d->swapped = v == kIsiVersionSwapped;
  if (v != kIsiVersion && v != kIsiVersionSwapped) return -162;
  if (d->swapped) {
    XlatIsiHeader(d->control, kIsiHeaderSize);
    uint16_t keyLength = IsiGetU16(d->control + kIsiHdrKeyLength, kIsiNativeOrder);
    if (keyLength < 1 || keyLength > kIsiMaxKeyLength) return -102;
    XlatIsiTree(d->control + kIsiRootByte, kIsiSectorSize,
                static_cast<uint16_t>((keyLength + 15) & ~3u));
    XlatIsiDDR(d->control + kIsiHeadByte, kIsiSectorSize,
               IsiGetU32(d->control + kIsiHdrDDRSector, kIsiNativeOrder), kIsiXlatAfterRead);
  }
  uint16_t keyLength = IsiGetU16(d->control + kIsiHdrKeyLength, kIsiNativeOrder);
  if (IsiKeyGeometryFor(keyLength, &d->g) != 0) return -102;
  // Texts within their fields.
  if (memchr(d->control + 240, 0, 256) == nullptr || memchr(d->control + 496, 0, 528) == nullptr)
    return -102;
  if (d->control[kIsiRootByte + kIsiTreeCount] > d->g.cKeysPerSector) return -102;
  d->numberForm = (d->control[kIsiHdrFlag2] & kIsiF2NumberForm) != 0;
  return 0;
}

// Opens and locks the data file (shared modes and c=1).  0, -7, -169, -170.
int LockData(CompactIsi *d, bool exclusiveMode) {
  CmdData *c = Cmd();
  char name[kCmdNameSize];
  snprintf(name, sizeof name, "%s", reinterpret_cast<const char *>(d->control + 240));
  FhInsertPlbCurDir(name, sizeof name);
  int fd = SysOpen(name, O_RDWR, 0);
  if (fd >= 0) fd = FileTableMoveOffZero(fd);
  if (fd < 0) {
    Message(exclusiveMode ? "Unable to open ISI data file in exclusive mode: %s\n"
                          : "Unable to open ISI data file: %s\n",
            name);
    return exclusiveMode ? -170 : -169;
  }
  FCB *f = &d->fcb;
  memset(f, 0, sizeof *f);
  f->fd = fd;
  f->fileLockStart = 0;
  f->fileLockLength = INT64_MAX;
  f->indexLockOffset = INT64_MAX - 2;
  f->recordLockBase = 0;
  struct stat st;
  f->cachedEof = SysFstat(fd, &st) == 0 ? st.st_size : 0;
  FileTableAdd(f);
  d->haveData = 1;
  if (exclusiveMode) {
    if (LockFHe(f, FH_LOCK_NOWAIT, 0, SEEK_SET) != 0) {
      Message("Unable to exclusive lock for ISI data file: %s\n", name);
      return -170;
    }
    if (f->cachedEof == 0 && IsiGetU32(d->control + kIsiHdrActiveCount, kIsiNativeOrder) != 0) {
      Message("Unexpected file size truncated for ISI data file: %s\n", name);
      return -170;
    }
    return 0;
  }
  if (LockFHs(f, FH_LOCK_NOWAIT, 0, SEEK_SET) != 0) {
    Message("Unable to set share lock for ISI data file: %s\n", name);
    return -169;
  }
  // Writers of the index wait while it is rebuilt; an in-place run keeps
  // readers out too.
  for (;;) {
    int rc = LockIsiWaitLoop(f, d->inPlace ? 1 : 0);
    if (rc == 0) {
      f->optionFlags |= 0x20; // the operation lock is held
      break;
    }
    if (rc == -4) {
      // Interrupted while waiting: nothing was written.
      CmdOutInfoString("The operation was canceled by the user!\n");
      return -21;
    }
    if (rc != -3) {
      Message("Unable to set share lock for ISI data file: %s\n", name);
      return -169;
    }
  }
  c->lockFd = -1;
  return 0;
}

// The stored command line with its second field replaced by the output's
// name.  0, -164, -166.
int NewCommandLine(CompactIsi *d) {
  CmdData *c = Cmd();
  char *stored = reinterpret_cast<char *>(d->control + 496);
  char *first = strchr(stored, ',');
  if (first == nullptr) return -164;
  char *second = strchr(first + 1, ',');
  if (second == nullptr) return -164;
  char out[1100];
  int n = snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(first + 1 - stored), stored,
                   c->outName, second);
  if (n < 0 || n > 527) return -166;
  memset(stored, 0, 528);
  memcpy(stored, out, static_cast<size_t>(n));
  return 0;
}

struct WorkFile {
  int fd = -1;
  uint8_t *buf = nullptr;
  uint32_t used = 0;
};

int WorkFlush(WorkFile *w) {
  if (w->used == 0) return 0;
  ssize_t n = SysWrite(w->fd, w->buf, w->used);
  if (n != static_cast<ssize_t>(w->used)) return -158;
  w->used = 0;
  return 0;
}

// The walk's keys into the work file as sort entries.  Count in *count.
int ReloadKeys(CompactIsi *d, WorkFile *w, uint64_t *count) {
  const uint32_t E = 10u + d->g.cbKey;
  for (;;) {
    int rc = FhStIreadSeq(d);
    if (rc == -6) break;
    if (rc) return -102;
    if (d->Prev.cRecordLength == 0) return -102;
    if (w->used + E > kWorkBuffer && WorkFlush(w) != 0) return -158;
    uint8_t *e = w->buf + w->used;
    uint64_t pos = d->numberForm ? uint64_t(d->Prev.qDataRecordNo) * d->Prev.cRecordLength
                                 : d->Prev.qDataRecordNo;
    memcpy(e, &pos, 8);
    memcpy(e + 8, &d->Prev.cRecordLength, 2);
    memcpy(e + 10, d->Prev.key, d->g.cbKey);
    w->used += E;
    (*count)++;
    if ((*count & 0xFFFF) == 0 && CmdInfoCallback("") != 0) {
      CmdOutInfoString("The operation was canceled by the user!\n");
      return -21;
    }
  }
  return WorkFlush(w);
}

// The deleted-record chain, read whole before anything is written.
// Sectors in *out (CmdMalloc), their number in *n.  0, -7, -163.
int ReadChain(CompactIsi *d, uint8_t **out, uint32_t *n, uint32_t *drns) {
  *out = nullptr;
  *n = 0;
  *drns = 0;
  uint32_t head = IsiGetU32(d->control + kIsiHdrDDRSector, kIsiNativeOrder);
  if (head == kIsiNone) return 0;
  uint32_t limit = static_cast<uint32_t>(d->indexSize / kIsiSectorSize);
  uint8_t *all = static_cast<uint8_t *>(CmdMalloc((limit + 1) * kIsiSectorSize));
  if (all == nullptr) return -7;
  memcpy(all, d->control + kIsiHeadByte, kIsiSectorSize);
  uint32_t have = 1;
  for (;;) {
    uint8_t *s = all + size_t(have - 1) * kIsiSectorSize;
    uint16_t count = IsiGetU16(s + kIsiDdrCount, kIsiNativeOrder);
    if (s[kIsiDdrMarks] != kIsiDdrMark0 || s[kIsiDdrMarks + 1] != kIsiDdrMark1 ||
        count > kIsiDdrSlots || (count == 0 && have > 1)) {
      CmdFree(all);
      return -163;
    }
    *drns += count;
    uint32_t next = IsiGetU32(s + kIsiDdrNext, kIsiNativeOrder);
    if (next == kIsiNone) break;
    if (have >= limit) {
      CmdFree(all);
      return -163; // a loop
    }
    uint64_t at = IsiSectorOffset(next, d->numberForm);
    uint8_t *t = all + size_t(have) * kIsiSectorSize;
    // A link into the control sectors, off a sector or past the end is a
    // broken chain, like a loop.
    if (at % kIsiSectorSize || at < kIsiControlSize ||
        SysPread(Cmd()->inFd, t, kIsiSectorSize, static_cast<int64_t>(at)) !=
            static_cast<ssize_t>(kIsiSectorSize)) {
      CmdFree(all);
      return -163;
    }
    if (d->swapped) XlatIsiDDR(t, kIsiSectorSize, 0, kIsiXlatAfterRead);
    have++;
  }
  *out = all;
  *n = have;
  return 0;
}

int WriteAt(int fd, const uint8_t *data, uint32_t n, uint64_t at) {
  return SysPwrite(fd, data, n, static_cast<int64_t>(at)) == static_cast<ssize_t>(n) ? 0 : -1;
}

int WriteHeader(CompactIsi *d, int fd) {
  uint8_t copy[kIsiHeaderSize];
  memcpy(copy, d->control, sizeof copy);
  if (d->swapped) XlatIsiHeader(copy, sizeof copy);
  return WriteAt(fd, copy, sizeof copy, 0);
}

int Rebuild(CompactIsi *d) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  memset(run, 0, sizeof *run);
  c->keyLen = d->g.cbKey;
  c->entryLen = d->g.cbKey + 10;
  // One pointer form for the whole file: the header's.
  int rc = BuildSetup(d->g.cbKey, d->g.cbTotalKey, d->numberForm, d->swapped);
  if (rc) return rc;

  // Keys into the work file.
  WorkFile w;
  char workName[kCmdNameSize + 16];
  snprintf(workName, sizeof workName, "%s", c->tmpPath[0] ? c->tmpPath : "/tmp");
  size_t wl = strlen(workName);
  snprintf(workName + wl, sizeof workName - wl, "/dsortXXXXXX");
  w.fd = mkstemp(workName);
  if (w.fd < 0) return -158;
  unlink(workName);
  w.buf = static_cast<uint8_t *>(CmdMalloc(kWorkBuffer));
  auto done = [&](int r) {
    if (w.buf) CmdFree(w.buf);
    if (w.fd >= 0) close(w.fd);
    return r;
  };
  if (w.buf == nullptr) return done(-7);
  uint64_t count = 0;
  rc = ReloadKeys(d, &w, &count);
  if (rc) return done(rc);

  if (!d->inPlace) {
    rc = NewCommandLine(d);
    if (rc) return done(rc);
  }
  // The chain, read before the index is touched.
  uint8_t *chain = nullptr;
  uint32_t sectors = 0, drns = 0;
  uint8_t flag1 = d->control[kIsiHdrFlag1];
  if (flag1 & kIsiF1AppendMask) {
    if (IsiGetU32(d->control + kIsiHdrDDRSector, kIsiNativeOrder) != kIsiNone)
      CmdOutInfoString("Deleted Data Record sectors purged from ISI!\n");
    IsiPutU32(d->control + kIsiHdrDDRSector, kIsiNone, kIsiNativeOrder);
    memset(d->control + kIsiHeadByte, 0, kIsiSectorSize);
  } else {
    rc = ReadChain(d, &chain, &sectors, &drns);
    if (rc) return done(rc);
  }
  auto finish = [&](int r) {
    if (chain) CmdFree(chain);
    return done(r);
  };
  if (d->inPlace && (c->compactFlags & kCompactBackup)) {
    rc = CompactSaveIsi();
    if (rc) return finish(rc);
  }
  // Placeholders, then the chain from 1536 on.
  d->wroteIndex = 1;
  const uint32_t step = BuildStep(Build());
  const uint32_t head = d->numberForm ? kIsiHeadNumber : kIsiHeadByte;
  if (WriteHeader(d, c->outFd) != 0) return finish(-157);
  uint8_t root[kIsiSectorSize];
  memcpy(root, d->control + kIsiRootByte, sizeof root);
  if (d->swapped) XlatIsiTree(root, sizeof root, d->g.cbTotalKey);
  if (WriteAt(c->outFd, root, sizeof root, kIsiRootByte) != 0) return finish(-157);
  uint64_t end = kIsiControlSize;
  if (sectors == 0) {
    uint8_t empty[kIsiSectorSize] = {};
    if (WriteAt(c->outFd, empty, sizeof empty, kIsiHeadByte) != 0) return finish(-157);
    IsiPutU32(d->control + kIsiHdrDDRSector, kIsiNone, kIsiNativeOrder);
    drns = 0;
  } else {
    IsiPutU32(d->control + kIsiHdrDDRSector, head, kIsiNativeOrder);
    for (uint32_t i = 0; i < sectors; i++) {
      uint8_t *s = chain + size_t(i) * kIsiSectorSize;
      IsiPutU32(s + kIsiDdrNext, i + 1 < sectors ? head + (i + 1) * step : kIsiNone,
                kIsiNativeOrder);
      if (d->swapped) XlatIsiDDR(s, kIsiSectorSize, 0, kIsiXlatBeforeWrite);
      if (WriteAt(c->outFd, s, kIsiSectorSize, kIsiHeadByte + uint64_t(i) * kIsiSectorSize) != 0)
        return finish(-157);
    }
    end = kIsiHeadByte + uint64_t(sectors) * kIsiSectorSize;
    Build()->nextSector = head + (sectors - 1) * step;
  }
  if (SysFtruncate(c->outFd, static_cast<int64_t>(end)) != 0 ||
      SysLseek(c->outFd, static_cast<int64_t>(end), SEEK_SET) < 0)
    return finish(-157);

  // The keys, in order, into the builder; equal keys are numbered anew in
  // file order.
  if (SysLseek(w.fd, 0, SEEK_SET) != 0) return finish(-158);
  const uint32_t E = 10u + d->g.cbKey;
  uint64_t left = count;
  uint32_t have = 0, at = 0;
  uint8_t *group = nullptr;
  uint64_t groupCap = 0, groupLen = 0;
  auto feedGroup = [&]() -> int {
    if (groupLen > 1) {
      // Stable by position (insertion into runs is short for most keys).
      for (uint64_t i = 1; i < groupLen; i++) {
        uint8_t tmp[10 + kIsiMaxKeyLength];
        memcpy(tmp, group + i * E, E);
        uint64_t j = i;
        while (j > 0 && EntryPos(group + (j - 1) * E) > EntryPos(tmp)) {
          memcpy(group + j * E, group + (j - 1) * E, E);
          j--;
        }
        memcpy(group + j * E, tmp, E);
      }
    }
    for (uint64_t i = 0; i < groupLen; i++) {
      run->currentEntry = group + i * E;
      int r = InsertKey(0);
      if (r) return r == -13 ? -13 : -157;
    }
    groupLen = 0;
    return 0;
  };
  int feed = 0;
  while (left > 0 && feed == 0) {
    if (at == have) {
      uint64_t want = std::min<uint64_t>(left, kWorkBuffer / E) * E;
      ssize_t got = SysRead(w.fd, w.buf, static_cast<size_t>(want));
      if (got != static_cast<ssize_t>(want)) {
        feed = -158;
        break;
      }
      have = static_cast<uint32_t>(want);
      at = 0;
    }
    uint8_t *e = w.buf + at;
    at += E;
    left--;
    if (groupLen > 0 && memcmp(group + 10, e + 10, d->g.cbKey) != 0) feed = feedGroup();
    if (feed) break;
    if (groupLen == groupCap) {
      uint64_t cap = groupCap ? groupCap * 2 : 64;
      uint8_t *g = static_cast<uint8_t *>(realloc(group, static_cast<size_t>(cap * E)));
      if (g == nullptr) {
        feed = -7;
        break;
      }
      group = g;
      groupCap = cap;
    }
    memcpy(group + groupLen * E, e, E);
    groupLen++;
  }
  if (feed == 0) feed = feedGroup();
  free(group);
  if (feed) return finish(feed);
  rc = BuildCloseTree();
  if (rc) return finish(rc);
  IsiPutU32(d->control + kIsiHdrActiveCount, static_cast<uint32_t>(Build()->keysPlaced),
            kIsiNativeOrder);
  IsiPutU32(d->control + kIsiHdrDeletedCount, drns, kIsiNativeOrder);
  snprintf(gFormat, sizeof gFormat, "%%%su records, %%lu deleted entries\n", gLongLongFormat);
  CmdOut(gFormat, static_cast<unsigned long long>(count), static_cast<unsigned long>(drns));
  return finish(0);
}

} // namespace

void CompactReleaseDataFile(void) {
  CompactIsi *d = Compact();
  if (d == nullptr || !d->haveData) return;
  FhStUnLockIsi();
  FileTableClose(&d->fcb);
  d->haveData = 0;
}

int FhStUnLockIsi(void) {
  CompactIsi *d = Compact();
  if (d == nullptr || !d->haveData) return 0;
  if (d->fcb.optionFlags & 0x20) return ReleaseIndexLock(&d->fcb);
  return 0;
}

int CompactIndex(void) {
  CmdData *c = Cmd();
  CompactIsi *d = static_cast<CompactIsi *>(CmdMalloc(sizeof(CompactIsi)));
  if (d == nullptr) return -7;
  memset(d, 0, sizeof *d);
  d->depth = -1;
  d->backupFd = -1;
  c->compactIsi = d;
  struct stat in, out;
  if (SysFstat(c->inFd, &in) != 0) return -102;
  d->inPlace = c->outFd == c->inFd ||
               (SysFstat(c->outFd, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino);
  // c=0 and c=3 rewrite the index where it stands.
  if ((c->compactFlags & kCompactInPlace) && !d->inPlace) return -128;
  d->indexSize = static_cast<uint64_t>(in.st_size);
  int rc = ReadControl(d);
  if (rc) return rc;
  if (!(c->compactFlags & kCompactNoLock)) {
    rc = LockData(d, c->compactShared == 0);
    if (rc) return rc;
    // Re-read what changed while the lock was awaited.
    uint8_t spin[4];
    if (SysPread(c->inFd, spin, 4, kIsiHdrSpinCntr) != 4) {
      CmdOutInfoString("Unable to access ISI spin counter!\n");
      return -102;
    }
    uint32_t now = IsiGetU32(spin, d->swapped ? (kIsiNativeOrder == kIsiLittleEndian
                                                     ? kIsiBigEndian
                                                     : kIsiLittleEndian)
                                              : kIsiNativeOrder);
    if (now != IsiGetU32(d->control + kIsiHdrSpinCntr, kIsiNativeOrder)) {
      if (SysFstat(c->inFd, &in) == 0) d->indexSize = static_cast<uint64_t>(in.st_size);
      rc = ReadControl(d);
      if (rc) return rc;
    }
  }
  rc = Rebuild(d);
  // The last cancel point: the header makes the new tree the index.  A run
  // that can still go back (a new file, or a backup) ends here when asked
  // to; one in place without a backup has already written over the old
  // tree, and finishing is the only way to leave a whole index.
  if (rc == 0 && (!d->inPlace || (c->compactFlags & kCompactBackup)) &&
      CmdInfoCallback("") != 0) {
    CmdOutInfoString("The operation was canceled by the user!\n");
    rc = -21;
  }
  if (rc == 0) {
    // Every other process sees the change: the counter never comes back
    // to a value a peer may have cached.
    uint32_t spin = IsiGetU32(d->control + kIsiHdrSpinCntr, kIsiNativeOrder);
    IsiPutU32(d->control + kIsiHdrSpinCntr, spin + 1, kIsiNativeOrder);
    IsiPutU32(d->control + kIsiHdrEndOfFile, 0, kIsiNativeOrder);
    IsiPutU32(d->control + kIsiHdrFreeSector, kIsiNone, kIsiNativeOrder);
    if (WriteHeader(d, c->outFd) != 0) {
      BuildWriteFailed();
      rc = -157;
    }
  }
  if (rc != 0 && d->wroteIndex && d->inPlace && !(c->compactFlags & kCompactBackup)) {
    // No backup to go back to: no process may take the half-built tree
    // for an index.
    static const uint8_t kInvalid[4] = {0, 0, 0, 0};
    SysPwrite(c->outFd, kInvalid, 4, 0);
    CmdOut("Index file %s is incomplete; rebuild it with INDEX.\n", c->inName);
  }
  return rc;
}
