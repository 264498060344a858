// file_table.cpp - per-file table of this process's descriptors.
#include "core/file_table.h"

#include <sys/stat.h>
#include <unistd.h>

void FileTableAdd(FCB *) {}

int FileTableClose(FCB *fcb) { return close(fcb->fd); }

int FileTableSameFile(const FCB *a, const FCB *b) {
  struct stat sa, sb;
  if (fstat(a->fd, &sa) != 0 || fstat(b->fd, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
