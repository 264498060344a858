// raw_files.cpp - raw file handles: byte-stream access to a whole file,
// local or on a file manager server, without records, buffers or record
// locks.  A handle is the address of its node in the global data block's
// rawHandleList; every call looks the value up there first, so a stale or
// made-up value is refused instead of being dereferenced.
#include "streams/raw_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/sys.h"
#include "core/upper.h"

namespace {

// Error cell values of the raw calls.
const int32_t kCellNoMemory = 12;
const int32_t kCellNotFound = 2; // whatever the failing open reported
const int32_t kCellLocked = 13;
const int32_t kCellBadHandle = 9;

const int kModeMask = 0x70;
// The access kind the name scanner knows raw opens by.
const int kScanRaw = 999;
// A redirect record is one FmanagerInfo, read whole from the file's start.
const uint32_t kRedirectBytes = sizeof(FmanagerInfo);
static_assert(sizeof(FmanagerInfo) == 772, "a redirect record is 772 bytes");

// A raw handle's bytes go straight to its descriptor.
int32_t PlainWrite(int32_t fd, const void *data, uint32_t count) {
  return static_cast<int32_t>(SysWrite(fd, data, count));
}

void SetErrorCell(int32_t value) {
  GlobalFhData *g = pGlobalFhData;
  if (g && g->errorCell) *g->errorCell = value;
}

int32_t HandleValue(const RawFileHandle *node) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(node));
}

void FreeNode(RawFileHandle *node) {
  OsFree(node->name);
  OsFree(node);
}

int32_t Push(RawFileHandle *node) {
  GlobalFhData *g = pGlobalFhData;
  node->next = static_cast<RawFileHandle *>(g->rawHandleList);
  g->rawHandleList = node;
  return HandleValue(node);
}

// The remote client fills the node's remote handle (and name) and answers
// 1; anything else is a failed open whose error cell it has set.
int32_t OpenRemote(RawFileHandle *node, FmanagerInfo *info, int mode, uint8_t create) {
  if (gFhUpper.remote.OpenZor(node, info, mode, create) != 1) {
    FreeNode(node);
    return -1;
  }
  return Push(node);
}

// A local file whose contents are a redirect record names the remote file
// to use instead.  True with the record in *info when it does; the file is
// left positioned at 0 either way.
bool ReadRedirect(int fd, FmanagerInfo *info) {
  struct stat st;
  if (SysFstat(fd, &st) != 0 || !gFhUpper.remote.CheckForMfdSize(st.st_size, nullptr)) return false;
  memset(info, 0, sizeof *info);
  ssize_t n = SysRead(fd, info, kRedirectBytes);
  (void)SysLseek(fd, 0, SEEK_SET);
  if (n <= 0 || !gFhUpper.remote.CheckForMfdSize(n, info)) return false;
  // The texts come from a file: keep them terminated inside their fields.
  info->host[sizeof info->host - 1] = 0;
  info->remoteName[sizeof info->remoteName - 1] = 0;
  return true;
}

} // namespace

RawFileHandle *RawHandleFind(int32_t handle) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return nullptr;
  uintptr_t want = static_cast<uint32_t>(handle);
  for (RawFileHandle *n = static_cast<RawFileHandle *>(g->rawHandleList); n; n = n->next)
    if (reinterpret_cast<uintptr_t>(n) == want) return n;
  return nullptr;
}

extern "C" {

int32_t FhOpenZor(const char *name, int mode, uint8_t create) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return -1;
  RawFileHandle *node = static_cast<RawFileHandle *>(OsMalloc(sizeof(RawFileHandle)));
  if (!node) {
    SetErrorCell(kCellNoMemory);
    return -1;
  }
  memset(node, 0, sizeof *node);
  node->fd = -1;

  char path[FH_NAME_MAX];
  size_t nameLength = name ? strnlen(name, FH_NAME_MAX) : FH_NAME_MAX;
  if (nameLength >= FH_NAME_MAX) {
    FreeNode(node);
    SetErrorCell(kCellNotFound);
    return -1;
  }
  memcpy(path, name, nameLength + 1);

  if (!g->serverSide) {
    FmanagerInfo info;
    memset(&info, 0, sizeof info);
    const int remote = gFhUpper.remote.ScanForFmanagerInfo(path, &info, nullptr, kScanRaw);
    // A remote name the scanner refuses is no local name either (the
    // scanner left ENAMETOOLONG in the error cell).
    if (remote < 0) {
      FreeNode(node);
      return -1;
    }
    if (remote == 1) return OpenRemote(node, &info, mode, create);
  }

  // "Exclusive" is the open-mode lock, not O_EXCL: its holder may rewrite
  // an existing file.  Emptying that file waits until the lock is granted,
  // so a refused open leaves the other process's contents alone.  Opens
  // that take no lock may empty the file as they open it.
  const int kind = mode & kModeMask;
  const bool exclusive = kind == FH_RAW_EXCLUSIVE;
  int flags = kind == FH_RAW_READONLY ? O_RDONLY : O_RDWR;
  if (create) flags |= exclusive ? O_CREAT : O_CREAT | O_TRUNC;

  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  uint8_t savedSetting = g->rawOpenSetting;
  if (exclusive) g->rawOpenSetting = 1;
  int fd = FhPathOpen(&fcb, path, flags, 1);
  if (exclusive) g->rawOpenSetting = savedSetting;
  fd = FileTableMoveOffZero(fd);
  if (fd < 0) {
    OsFree(fcb.path);
    FreeNode(node);
    SetErrorCell(kCellNotFound);
    return -1;
  }
  fcb.fd = fd;

  if (exclusive) {
    fcb.modeBits = FH_MODE_EXCLUSIVE;
    // A refusal has closed the file and freed the path.
    if (TextLock(&fcb) != 0) {
      FreeNode(node);
      SetErrorCell(kCellLocked);
      return -1;
    }
    if (create && SysFtruncate(fd, 0) != 0) {
      TxtFree(&fcb);
      FreeNode(node);
      SetErrorCell(kCellNotFound);
      return -1;
    }
    // Recorded, so that the closes and releases of this process's FCBs of
    // the file leave the open-mode lock alone.
    if (FileTableAddDescriptor(fd, FH_OPEN_MODE_LOCK_POS, 1) != 0) {
      TxtFree(&fcb);
      FreeNode(node);
      SetErrorCell(kCellNoMemory);
      return -1;
    }
  }
  node->fd = fd;
  node->name = fcb.path;

  if (!g->serverSide && !create) {
    FmanagerInfo info;
    if (ReadRedirect(fd, &info)) {
      // The open-mode lock goes with the descriptor; the server keeps its
      // own.
      (void)FileTableCloseDescriptor(fd, nullptr, nullptr);
      node->fd = -1;
      OsFree(node->name);
      node->name = nullptr;
      return OpenRemote(node, &info, mode, create);
    }
  }
  return Push(node);
}

int32_t FhRead(int32_t handle, void *buffer, uint32_t length) {
  RawFileHandle *h = RawHandleFind(handle);
  if (!h) {
    SetErrorCell(kCellBadHandle);
    return -1;
  }
  if (h->remote) return gFhUpper.remote.IoRead(h, buffer, length);
  // The count must stay representable in the result.
  if (length > INT32_MAX) length = INT32_MAX;
  ssize_t n = SysRead(h->fd, buffer, length);
  if (n < 0) {
    SetErrorCell(errno);
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t FhWrite(int32_t handle, const void *buffer, uint32_t length) {
  RawFileHandle *h = RawHandleFind(handle);
  if (!h) {
    SetErrorCell(kCellBadHandle);
    return -1;
  }
  if (h->remote) return gFhUpper.remote.IoWrite(h, buffer, length);
  if (length > INT32_MAX) length = INT32_MAX;
  uint32_t done = SysWriteAll(PlainWrite, h->fd, buffer, length);
  // What was written stands; an error shows on the next call.
  if (done == 0 && length > 0 && errno != 0) {
    SetErrorCell(errno);
    return -1;
  }
  return static_cast<int32_t>(done);
}

int32_t FhLseek(int32_t handle, uint32_t offset, int whence) {
  RawFileHandle *h = RawHandleFind(handle);
  if (!h) {
    SetErrorCell(kCellBadHandle);
    return -1;
  }
  if (h->remote) return gFhUpper.remote.IoLseek(h, offset, whence);
  int64_t r = SysLseek(h->fd, static_cast<int64_t>(uint64_t{offset}), whence);
  if (r < 0) {
    SetErrorCell(errno);
    return -1;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(r));
}

int32_t FhClose(int32_t handle) {
  RawFileHandle *h = RawHandleFind(handle);
  if (!h) {
    SetErrorCell(kCellBadHandle);
    return -1;
  }
  int32_t result = 0;
  if (h->remote) {
    (void)gFhUpper.remote.IoClose(h);
  } else {
    // Through the file table, which keeps the descriptor open while FCBs
    // of the file hold locks.  Never retried: after EINTR the descriptor
    // may already be gone.
    result = FileTableCloseDescriptor(h->fd, nullptr, nullptr);
    if (result != 0) SetErrorCell(errno);
  }
  GlobalFhData *g = pGlobalFhData;
  RawFileHandle **link = reinterpret_cast<RawFileHandle **>(&g->rawHandleList);
  while (*link && *link != h) link = &(*link)->next;
  if (*link) *link = h->next;
  FreeNode(h);
  return result;
}

int32_t FhCloseAll(void) {
  GlobalFhData *g = pGlobalFhData;
  while (g && g->rawHandleList)
    (void)FhClose(HandleValue(static_cast<RawFileHandle *>(g->rawHandleList)));
  return 0;
}

int32_t FhGetFileName(int32_t handle, char *out) {
  RawFileHandle *h = RawHandleFind(handle);
  if (!h) {
    SetErrorCell(kCellBadHandle);
    return -1;
  }
  if (!out) {
    SetErrorCell(EINVAL);
    return -1;
  }
  // A remote name comes from the server: cut it to the caller's buffer.
  size_t n = h->name ? strnlen(h->name, FH_NAME_MAX - 1) : 0;
  memcpy(out, h->name ? h->name : "", n);
  out[n] = 0;
  return 0;
}

} // extern "C"
