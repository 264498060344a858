// run_files.cpp - creating a run's outputs, putting them in place and
// removing them after a failure.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/run_files.h"

bool CmdFullName(const char *name, char *out) {
  size_t n = strnlen(name, kCmdNameSize);
  if (n >= static_cast<size_t>(kCmdNameSize)) return false;
  memcpy(out, name, n + 1);
  FhInsertPlbCurDir(out, kCmdNameSize);
  return true;
}

namespace {

// A fresh file next to path, created exclusively: path + ".~NNNNNN".
int CreateBeside(const char *path, char *temp) {
  static unsigned counter;
  for (int attempt = 0; attempt < 100; attempt++) {
    // The process id keeps concurrent runs apart and the counter changes the name on each attempt.
    // Process 1000 starts with the tag 131000.
    unsigned tag = (static_cast<unsigned>(getpid()) * 131u + counter++) % 1000000u;
    if (snprintf(temp, kCmdNameSize, "%s.~%06u", path, tag) >= kCmdNameSize) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // The file stays private to its owner until CmdCommitOutput gives it the final permission
    // bits.
    int fd = SysOpen(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another attempt; other errors go straight back.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

} // namespace

int CmdCreateOutput(const char *name) {
  CmdData *c = Cmd();
  char full[kCmdNameSize];
  if (c == nullptr || !CmdFullName(name, full)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A filled tempOutName tells CmdCommitOutput and CmdDropPartialResults that a replacement is
  // under way, so a stale name must go first.
  c->tempOutName[0] = 0;
  // The second round is for a file that appears between stat and the create. A symbolic link to a
  // missing file fails both rounds, because stat does not find it and O_EXCL refuses it.
  for (int round = 0; round < 2; round++) {
    struct stat st;
    if (stat(full, &st) != 0) {
      if (errno != ENOENT) return -1;
      int fd = SysOpen(full, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        c->outputCreated = 1;
        return fd;
      }
      if (errno != EEXIST) return -1;
      continue; // made by someone else meanwhile: look again
    }
    if (S_ISREG(st.st_mode)) {
      // Through a symbolic link the file it names is the one replaced.
      char real[PATH_MAX];
      struct stat lst;
      if (lstat(full, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(full, real) &&
          strlen(real) < sizeof full)
        memcpy(full, real, strlen(real) + 1);
      // The new file goes beside the resolved one, so the later rename stays within one directory.
      int fd = CreateBeside(full, c->tempOutName);
      if (fd < 0) {
        c->tempOutName[0] = 0;
        return -1;
      }
      memcpy(c->finalOutName, full, sizeof full);
      c->finalPerm = st.st_mode & 07777;
      c->outputCreated = 1;
      return fd;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    // outputCreated stays unset for a device, so it is neither renamed nor removed later.
    int fd = SysOpen(full, O_RDWR, 0);
    if (fd >= 0) c->outIsDevice = 1;
    return fd;
  }
  return -1;
}

int CmdCreateDsort(const char *drive, const char *dir) {
  CmdData *c = Cmd();
  if (c == nullptr) return -1;
  for (int n = 0; n <= 999; n++) {
    char name[kCmdNameSize], full[kCmdNameSize];
    if (snprintf(name, sizeof name, "%s%sdsort.%03d", drive, dir, n) >= kCmdNameSize ||
        !CmdFullName(name, full)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = SysOpen(full, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      // outName gets the name without the current directory, which CmdCommitOutput puts in front
      // again.
      memcpy(c->outName, name, sizeof name);
      c->outputCreated = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int CmdCommitOutput(void) {
  CmdData *c = Cmd();
  if (c == nullptr || !c->outputCreated) return 0;
  char from[kCmdNameSize], to[kCmdNameSize];
  uint32_t perm;
  if (c->isSort && c->outIsIn) {
    if (c->diagnostics) CmdOut("Renaming %s to %s\n", c->outName, c->inName);
    if (!CmdFullName(c->outName, from) || !CmdFullName(c->inName, to)) return 1;
    perm = c->inputPerm;
  } else if (c->tempOutName[0]) {
    memcpy(from, c->tempOutName, sizeof from);
    memcpy(to, c->finalOutName, sizeof to);
    perm = c->finalPerm;
  } else {
    // A file that did not exist before already has its final name. Clearing the flag keeps a later
    // CmdDropPartialResults from removing it.
    c->outputCreated = 0;
    return 0;
  }
  // The bits are set before the rename, so the final name does not show up with the temporary
  // ones.
  chmod(from, static_cast<mode_t>(perm));
  if (rename(from, to) != 0) {
    CmdOutInfoString("Unable to rename output file.\n");
    // The target is untouched by a failed rename, so dropping the new file leaves the old state.
    SysUnlink(from);
    c->outputCreated = 0;
    c->tempOutName[0] = 0;
    return 1;
  }
  c->outputCreated = 0;
  c->tempOutName[0] = 0;
  return 0;
}

void CmdDropPartialResults(void) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  // Output and input may share one descriptor. It is then not closed as the output, and it stays
  // open unless this run created the input.
  bool inPlace = c->outFd >= 0 && c->outFd == c->inFd;
  if (!inPlace && c->outFd >= 0) CmdCloseFd(&c->outFd);
  if (c->outputCreated) {
    if (c->tempOutName[0]) SysUnlink(c->tempOutName);
    else if (!c->outIsDevice) CmdRemove(c->outName);
    c->outputCreated = 0;
    c->tempOutName[0] = 0;
  }
  if (c->inputCreated) {
    // The shared descriptor is closed through inFd on the next line; clearing outFd prevents a
    // second close.
    if (inPlace) c->outFd = -1;
    CmdCloseFd(&c->inFd);
    CmdRemove(c->inName);
    c->inputCreated = 0;
  }
}
