// filepi.cpp - FILEPI groups and UNLOCK.  A group holds, for a run of
// operations, the share lock of each of its files (the exclusive
// index-update lock for members in record-lock mode), taken for all
// members or for none: a busy member releases everything taken and the
// walk starts again from the first member.
#include <errno.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/errors.h"
#include "core/fcb.h"
#include "core/upper.h"

namespace {

// The host keeps filepiCount in 16 bits, so a list that runs on past that
// many members is a cycle, not a group.
constexpr uint32_t kMaxMembers = 65535;

bool IsRemote(const FCB *f) { return f->connection != nullptr; }


// Local files are the same file when their descriptors have the same
// device and inode; remote ones when their server's inode numbers match on
// the same connection.
bool SameFile(const FCB *a, const FCB *b) {
  if (a == b) return true;
  if (IsRemote(a) || IsRemote(b))
    return a->connection == b->connection && a->inodeLow == b->inodeLow;
  return FileTableSameFile(a, b) != 0;
}

// Moves every member for which pick() holds from *rest to *tail, keeping
// their order.
template <typename Pick> void MoveMembers(FCB **rest, FCB ***tail, Pick pick) {
  FCB **p = rest;
  while (*p) {
    FCB *m = *p;
    if (pick(m)) {
      *p = m->filepiLink;
      **tail = m;
      *tail = &m->filepiLink;
    } else {
      p = &m->filepiLink;
    }
  }
}

// The local members first, then the members of each connection in the
// order the connections are met, each part in its original order.
FCB *Regroup(FCB *head) {
  FCB *out = nullptr, **tail = &out, *rest = head;
  MoveMembers(&rest, &tail, [](FCB *m) { return !IsRemote(m); });
  while (rest) {
    void *conn = rest->connection;
    MoveMembers(&rest, &tail, [conn](FCB *m) { return m->connection == conn; });
  }
  *tail = nullptr;
  return out;
}

bool TooLong(FCB *head) {
  uint32_t n = 0;
  for (FCB *m = head; m; m = m->filepiLink)
    if (++n > kMaxMembers) return true;
  return false;
}

// A member whose lock was granted but whose refresh then failed still
// holds it.
void ReleasePartial(FCB *m) {
  if (!(m->optionFlags & kOptOperationLock)) return;
  if (FcbRecordLockMode(m))
    (void)ReleaseIndexLock(m);
  else
    (void)ShareCls(m, 0);
}

void Yield() {
  GlobalFhData *g = pGlobalFhData;
  if (!g || g->yieldPeriod == 0) return;
  if (g->yieldCountdown == 0 || --g->yieldCountdown == 0) {
    usleep(10);
    g->yieldCountdown = g->yieldPeriod;
  }
}

} // namespace

int FhChkLst(FCB *fcb, FCB *stop) {
  if (!fcb || !pGlobalU) return -1;
  uint32_t n = 0;
  for (FCB *m = pGlobalU->filepiList; m && m != stop && n < kMaxMembers;
       m = m->filepiLink, n++)
    if (SameFile(m, fcb)) return 0;
  return -1;
}

void FilepiRelease(FCB *first, FCB *stop) {
  uint32_t n = 0;
  for (FCB *m = first; m && m != stop && n < kMaxMembers; m = m->filepiLink, n++) {
    if (IsRemote(m)) {
      (void)gFhUpper.remote.UnFilepi(m);
    } else if (m->lockMode & kModeFilepiIndex) {
      m->lockMode &= static_cast<uint8_t>(~kModeFilepiIndex);
      (void)ReleaseIndexLock(m);
    } else {
      (void)ShareCls(m, 0);
    }
    m->fileFlags &= static_cast<uint8_t>(~kFileInFilepi);
  }
}

int FhFilepiRemoveFcb(FCB *fcb) {
  UArea *u = pGlobalU;
  if (!u || !fcb) return 0;
  uint32_t n = 0;
  for (FCB **p = &u->filepiList; *p && n < kMaxMembers; p = &(*p)->filepiLink, n++)
    if (*p == fcb) {
      *p = fcb->filepiLink;
      break;
    }
  fcb->filepiLink = nullptr;
  fcb->fileFlags &= static_cast<uint8_t>(~kFileInFilepi);
  if (!u->filepiList) u->filepiCount = 0;
  return 0;
}

extern "C" {

int FhFilepi(uint8_t wait, uint8_t indexedRecordLockAllowed) {
  UArea *u = pGlobalU;
  if (!u) return FH_U41;
  FCB *listed = u->filepiList;
  u->filepiList = nullptr;
  if (TooLong(listed)) {
    diagnostic = -EINVAL;
    return FH_U41;
  }
  FCB *head = Regroup(listed);
  for (;;) {
    int remoteFirst = 1;
    FCB **link = &head; // the link that leads to m, for dropping m
    FCB *m = head;
    bool restart = false;
    while (m && !restart) {
      if (!IsRemote(m)) {
        remoteFirst = 0;
        if (FcbRecordLockMode(m) && (!indexedRecordLockAllowed || IsText(m))) {
          FilepiRelease(head, m);
          return FH_A03;
        }
        u->filepiList = head;
        bool repeated = FhChkLst(m, m) == 0;
        u->filepiList = nullptr;
        if (repeated || (m->modeBits & (FH_MODE_EXCLUSIVE | FH_MODE_READONLY))) {
          FCB *next = m->filepiLink;
          *link = next;
          m->filepiLink = nullptr;
          m = next;
          continue;
        }
        int rc;
        if (FcbRecordLockMode(m)) {
          rc = LockIsi(m, 1);
          if (rc == 0) m->lockMode |= kModeFilepiIndex;
        } else {
          rc = ShareOpen(m, 5);
          if (rc == 0) m->fileFlags |= kFileInFilepi;
        }
        if (rc != 0) {
          int err = errno;
          ReleasePartial(m);
          FilepiRelease(head, m);
          if (rc == -1) return FH_A02;
          if (rc == -3) {
            if (!wait) return -3;
            usleep(100);
            restart = true;
            continue;
          }
          FhSetErrorNumber(err);
          diagnostic = -err;
          return FH_U41;
        }
        link = &m->filepiLink;
        m = m->filepiLink;
        continue;
      }
      // A remote member: the server locks the run of members of its
      // connection in one request.
      FCB *last = nullptr;
      int rc = gFhUpper.remote.Filepi(m, &last, remoteFirst, indexedRecordLockAllowed);
      if (rc == 0) {
        FCB *x = m;
        for (;;) {
          x->fileFlags |= kFileInFilepi;
          FCB *next = x->filepiLink;
          if (x == last || !next || next->connection != m->connection) break;
          x = next;
        }
        remoteFirst = 0;
        link = &x->filepiLink;
        m = x->filepiLink;
        continue;
      }
      FilepiRelease(head, m);
      if (rc == -3 && wait) {
        restart = true;
        continue;
      }
      return rc;
    }
    if (!restart) break;
  }
  u->filepiList = head;
  return 0;
}

FhErrorCode FhUnFilepi(void) {
  UArea *u = pGlobalU;
  if (!u) return 0;
  // Detached while the members are released, so that their releases are
  // not taken for verbs inside the group.
  FCB *m = u->filepiList;
  u->filepiList = nullptr;
  FhErrorCode first = 0;
  uint32_t n = 0;
  while (m && n++ < kMaxMembers) {
    FCB *next = m->filepiLink;
    m->fileFlags &= static_cast<uint8_t>(~kFileInFilepi);
    if (!(m->modeBits & FH_MODE_EXCLUSIVE)) {
      FhErrorCode rc = 0;
      if (IsRemote(m)) {
        rc = gFhUpper.remote.UnFilepi(m);
      } else if (FcbIsOpen(m)) {
        if (m->lockMode & kModeFilepiIndex) {
          m->lockMode &= static_cast<uint8_t>(~kModeFilepiIndex);
          if (ReleaseIndexLock(m) != 0) {
            FhSetErrorNumber(errno);
            rc = FhIOErr();
          }
        } else {
          rc = ShareCls(m, 0);
        }
      }
      if (first == 0) first = rc;
    }
    m->filepiLink = nullptr;
    m = next;
  }
  u->filepiCount = 0;
  Yield();
  return first;
}

} // extern "C"
