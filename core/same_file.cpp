// same_file.cpp - whether two names, two FCBs or two index blocks stand for
// one file.  The host asks before it opens a file a second time, the file
// lists before they take a member, the ISAM and AAM opens before they hang
// an index over a data file that might be the index itself.
#include <string.h>
#include <sys/stat.h>

#include "core/fcb.h"
#include "core/sys.h"
#include "fhlib.h"

namespace {

// The part of a name that designates the file when names are compared by
// their last component: after a drive prefix ("c:") and the last '/'.
const char *LastComponent(const char *name) {
  if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') name += 2;
  const char *slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

uint8_t NameCompareMode() { return pGlobalFhData ? pGlobalFhData->nameCompareMode : 0; }

// The descriptor and path at the front of an index block: the ISAM
// descriptor and the AAM block begin with the FCB's first fields.
struct IndexBlockFront {
  int32_t fd;
  char *path;
};

const IndexBlockFront *IndexFront(const FCB *fcb) {
  return fcb ? static_cast<const IndexBlockFront *>(fcb->kindBlock) : nullptr;
}

} // namespace

extern "C" {

int ChkTxtName(const char *a, const char *b) {
  if (!a || !b) return -1;
  if (NameCompareMode() != 3) {
    a = LastComponent(a);
    b = LastComponent(b);
  }
  return strcmp(a, b) == 0 ? 0 : 1;
}

int ChkTxtDirect(FCB *fcb, FCB *other) {
  if (!other) other = pGlobalU ? pGlobalU->lastIndexFcb : nullptr;
  if (!fcb || !other) return -1;
  return ChkTxtName(fcb->path, other->path);
}

int ChkTxt(FCB *fcb, FCB *other) { return ChkTxtDirect(fcb, other); }

FCB *FhChkForSameFile(FCB *fcb, const char *name, int32_t fd, int kind) {
  if (!fcb || (fcb->modeBits & FH_MODE_CLOSEDKEPT) || fcb->fd == 0) return nullptr;
  if (kind != 1 && !(fcb->recordState & kRecHostMark)) return nullptr;
  if (!name) return fcb->fd == fd ? fcb : nullptr;
  return ChkTxtName(fcb->path, name) == 0 ? fcb : nullptr;
}

// Device and inode both: inode numbers repeat across file systems.
int UnixCheckFileByInode(int32_t a, int32_t b) {
  struct stat sa, sb;
  if (a < 0 || b < 0 || SysFstat(a, &sa) != 0 || SysFstat(b, &sb) != 0) return -1;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 0 : 1;
}

int ChkIsiOrAamDirect(FCB *a, FCB *b) {
  const IndexBlockFront *x = IndexFront(a), *y = IndexFront(b);
  if (!x || !y || x->fd == 0 || y->fd == 0) return -1;
  if (NameCompareMode() == 0) {
    int same = UnixCheckFileByInode(x->fd, y->fd);
    if (same >= 0) return same;
  }
  return ChkTxtName(x->path, y->path);
}

} // extern "C"
