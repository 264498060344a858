// file_table.h - this process's open descriptors per file (device and
// inode).  POSIX drops every lock a process holds on a file when any of its
// descriptors of that file is closed, so a descriptor is only really closed
// once no other FCB of the same file still holds locks.
#pragma once

#include "fhlib.h"

// Records the FCB's freshly opened descriptor under its file's identity.
void FileTableAdd(FCB *fcb);
// Closes the FCB's descriptor, or parks it until the other FCBs of the same
// file hold no more locks.  0, or -1 with errno from close.
int FileTableClose(FCB *fcb);
// 1 when the two FCBs' descriptors are the same file (device and inode).
int FileTableSameFile(const FCB *a, const FCB *b);
