// index_reopen.cpp - reopening the index of a kept ISAM or AAM FCB.
#include "indexed/index_reopen.h"

#include <errno.h>
#include <fcntl.h>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/file_table.h"
#include "core/sys.h"
#include "indexed/aam_format.h"
#include "indexed/isam_io.h"

namespace {

// The index descriptor of a kept block, opened again.  -1 with errno.
int OpenKept(const char *path, uint8_t modeBits) {
  if (!path || !path[0]) {
    errno = ENOENT;
    return -1;
  }
  int access = (modeBits & FH_MODE_READONLY) ? O_RDONLY : O_RDWR;
  int osFd = SysOpen(path, access | O_CLOEXEC | O_NOCTTY, 0);
  if (osFd < 0 || osFd >= 3) return osFd;
  int moved = SysFcntl(osFd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  (void)FileTableCloseDescriptor(osFd, nullptr, nullptr);
  errno = e;
  return moved;
}

} // namespace

FhErrorCode IsamReopenIndex(FCB *fcb) {
  if (!fcb || !IsIsam(fcb) || !fcb->kindBlock) return FH_I05;
  IsiFD *fd = static_cast<IsiFD *>(fcb->kindBlock);
  int osFd = OpenKept(fd->path, fd->modeBits);
  if (osFd < 0) return FhSystemError();
  // IsiAttach copies the path before it frees the old one.
  FhErrorCode st = IsiAttach(fd, osFd, fd->path, fd->modeBits);
  if (st) return st;
  // Whatever the counter says, the images are read again: the file under
  // the path may be another one by now.
  if (!(fd->stateA & kIsiADirtyMask)) fd->loadedLength = 0;
  int rc = IcheckOpen(fd, kIsiControlSize);
  if (rc != kIsiOk) {
    FhErrorCode status = IsiStatus(rc);
    int e = errno;
    (void)FileTableCloseDescriptor(fd->fd, nullptr, nullptr);
    fd->fd = 0;
    errno = e;
    return status;
  }
  return FH_OK;
}

FhErrorCode AamReopenIndex(FCB *fcb) {
  if (!fcb || !IsAam(fcb) || !fcb->kindBlock) return FH_I05;
  AamBlock *b = static_cast<AamBlock *>(fcb->kindBlock);
  int osFd = OpenKept(b->path, b->modeBits);
  if (osFd < 0) return FhSystemError();
  b->fd = osFd;
  return FH_OK;
}
