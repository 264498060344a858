// transio.cpp - the seek, read and write calls of the record and index
// verbs.  A descriptor that has joined the running transaction is served
// from the transaction's pending pages; every other call is the plain
// call of the system seam (core/sys.h), with no partial-transfer loop of
// its own: a caller that needs the whole count writes through SysWriteAll.
#include "core/sys.h"
#include "core/trans.h"

TransFile *TransFindByFd(int32_t fd) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || g->saveLevel == 0) return nullptr;
  for (TransFile *t = static_cast<TransFile *>(g->transFileList); t; t = t->next)
    if (t->fd == fd) return t;
  return nullptr;
}

// Until the transactions exist a joined descriptor falls through to the
// plain call as well; the redirection hooks in where each call looks its
// descriptor up.
extern "C" {

int64_t TransLseek(int32_t fd, int64_t offset, int whence) {
  (void)TransFindByFd(fd);
  return SysLseek(fd, offset, whence);
}

int32_t TransRead(int32_t fd, void *buffer, uint32_t count) {
  (void)TransFindByFd(fd);
  return static_cast<int32_t>(SysRead(fd, buffer, count));
}

int32_t TransWrite(int32_t fd, const void *buffer, uint32_t count) {
  (void)TransFindByFd(fd);
  return static_cast<int32_t>(SysWrite(fd, buffer, count));
}

} // extern "C"

// A joined descriptor is read and written where the transaction says, so
// its calls keep to the seek and the transfer; every other one moves its
// bytes at the position in one call.
int32_t TransReadAt(int32_t fd, void *buffer, uint32_t count, int64_t offset) {
  if (TransFindByFd(fd)) {
    if (TransLseek(fd, offset, SEEK_SET) < 0) return -1;
    return TransRead(fd, buffer, count);
  }
  return static_cast<int32_t>(SysPread(fd, buffer, count, offset));
}

int32_t TransWriteAt(int32_t fd, const void *buffer, uint32_t count, int64_t offset) {
  if (TransFindByFd(fd)) {
    if (TransLseek(fd, offset, SEEK_SET) < 0) return -1;
    return TransWrite(fd, buffer, count);
  }
  return static_cast<int32_t>(SysPwrite(fd, buffer, count, offset));
}

// No transaction can be started yet, so there is nothing to join: the
// verbs that would join report that they could not.
extern "C" int FhTransAddFcb(FCB *) { return 101; }
