// compact_backup.cpp - the backup of an index compacted in place under
// c=3: a copy made before the first write and put back when the rebuild
// fails.  The backup is never created over an existing file, and a backup
// that could not be put back stays where it is.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/isam_compact.h"

namespace {

void Message(const char *tmpl, const char *name) {
  snprintf(gFormat, sizeof gFormat, "%s", tmpl);
  CmdOut(gFormat, name);
}

// Copies from -> to from offset 0.  0, 1 read error, 2 write error.
int Copy(int from, int to, uint8_t *buf, uint64_t *total) {
  int64_t at = 0;
  for (;;) {
    ssize_t n = SysPread(from, buf, kCompactCopyBuffer, at);
    if (n < 0) return 1;
    if (n == 0) break;
    if (SysPwrite(to, buf, static_cast<size_t>(n), at) != n) return 2;
    at += n;
  }
  *total = static_cast<uint64_t>(at);
  return 0;
}

void DropBackup(CompactIsi *d) {
  if (d->backupFd >= 0) {
    SysClose(d->backupFd);
    d->backupFd = -1;
    SysUnlink(d->backupName);
  }
  d->backupName[0] = 0;
}

} // namespace

int CompactSaveIsi(void) {
  CmdData *c = Cmd();
  CompactIsi *d = Compact();
  char name[kCmdNameSize];
  _makepath(name, c->inDrive, c->inDir, c->inFname, c->inExt);
  FhInsertPlbCurDir(name, sizeof name);
  snprintf(d->backupName, sizeof d->backupName, "%s.bak", name);
  d->backupFd = SysOpen(d->backupName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (d->backupFd < 0) {
    Message("Unable to create backup file: %s\n", d->backupName);
    d->backupName[0] = 0;
    return -167;
  }
  d->copyBuffer = static_cast<uint8_t *>(CmdMalloc(kCompactCopyBuffer));
  if (d->copyBuffer == nullptr) {
    CmdOutInfoString("Insufficient memory to backup ISI for in place compact option!\n");
    DropBackup(d);
    return -167;
  }
  uint64_t total = 0;
  int rc = Copy(c->inFd, d->backupFd, d->copyBuffer, &total);
  if (rc) {
    Message(rc == 1 ? "Error reading the ISI file: %s\n" : "Error writing the ISI backup file: %s\n",
            rc == 1 ? c->inName : d->backupName);
    DropBackup(d);
    return -167;
  }
  c->compactFlags |= kCompactBackup;
  return 0;
}

int CompactRestoreIsi(void) {
  CmdData *c = Cmd();
  CompactIsi *d = Compact();
  // Nothing written yet: the index is as it was.
  if (d != nullptr && !d->wroteIndex) return 0;
  if (d == nullptr || d->backupFd < 0 || d->copyBuffer == nullptr) return -168;
  uint64_t total = 0;
  int rc = Copy(d->backupFd, c->outFd, d->copyBuffer, &total);
  if (rc == 0 && SysFtruncate(c->outFd, static_cast<int64_t>(total)) != 0) rc = 2;
  if (rc) {
    Message(rc == 1 ? "Error reading the ISI backup file: %s\n"
                    : "Error restoring/writing the ISI file: %s\n",
            rc == 1 ? d->backupName : c->inName);
    // The index must not pass for whole; the backup stays for the user.
    static const uint8_t kInvalid[4] = {0, 0, 0, 0};
    SysPwrite(c->outFd, kInvalid, 4, 0);
    Message("The index is not valid; its copy is kept in %s\n", d->backupName);
    SysClose(d->backupFd);
    d->backupFd = -1;
    d->backupName[0] = 0;
    return -168;
  }
  DropBackup(d);
  return 0;
}

void CompactCloseBackupIsi(void) {
  CompactIsi *d = Compact();
  if (d == nullptr) return;
  DropBackup(d);
  if (d->copyBuffer) {
    CmdFree(d->copyBuffer);
    d->copyBuffer = nullptr;
  }
}
