// file_table.h - this process's FCBs per file (device and inode) and the
// locks each of them holds.
//
// POSIX record locks belong to the process and the file, not to a
// descriptor: unlocking a range frees whatever the process held in it,
// whichever FCB took it, and closing any descriptor of a file drops all of
// the process's locks on that file.  So the library never unlocks a range
// blindly: every release goes around the ranges that the FCBs of the same
// file still record as held (their lock nodes, a temporary lock, the share
// or index-update lock, the open-mode byte), and a descriptor is only
// really closed once no other FCB of its file holds a lock; until then it
// is parked and closed with the last holder.
//
// Whoever opens or closes the descriptor of a data file must go through
// FileTableAdd and FileTableClose (TxtFree does the latter); a plain close()
// of such a descriptor would drop the locks of every other FCB of the file.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "fhlib.h"

// Which operation lock an FCB holds (optionFlags 0x20 does not tell the
// share lock from the index-update lock).
enum : uint8_t {
  kOpLockNone = 0,
  kOpLockShare = 1,     // [fileLockStart, +fileLockLength), write lock
  kOpLockIndexRead = 2, // 2 bytes at recordLockBase | indexLockOffset
  kOpLockIndexWrite = 3,
};

// Records the FCB's freshly opened descriptor under its file's identity.
// Calling it again for the same FCB (a reopen) moves the record.
void FileTableAdd(FCB *fcb);
// Registers an FCB that takes a lock without having been added at its open
// (FCBs built by hand, copies); a no-op for one already recorded.
void FileTableNote(FCB *fcb);
// Closes the FCB's descriptor, or parks it while other FCBs of the same
// file hold locks; either way the locks only this FCB held are released
// and its lock nodes go back to the pool.  0, or -1 with errno from close.
int FileTableClose(FCB *fcb);
// Descriptors that no FCB stands behind: a raw handle's, a print stream's.
// FileTableAddDescriptor records that fd holds [start, start + length)
// with a write lock for as long as it is open (length as fcntl takes it),
// so that the FCBs' releases and closes spare it.  Only a descriptor that
// holds a lock needs recording.  0, or -1 when out of memory.
int FileTableAddDescriptor(int fd, int64_t start, int64_t length);
// Closes such a descriptor, recorded or not, or parks it while FCBs or
// recorded descriptors of its file hold locks; either way its own lock is
// released around theirs.  stream: the stdio stream over fd, closed with
// fclose.  A parked stream keeps its setvbuf buffer: the table takes
// *buffer (it becomes null) and frees it once the stream is closed.  0, or
// -1 with errno from the close.
int FileTableCloseDescriptor(int fd, FILE *stream, void **buffer);
// A descriptor just opened on a file comes back as it is, unless it is 0,
// which FCBs and the lock calls take for "no descriptor": that one is
// moved to the lowest free number above 0, and 0 is closed through the
// table.  -1 with errno when it cannot be moved (0 is closed then too).
int FileTableMoveOffZero(int fd);
// 1 when the two FCBs' descriptors are the same file (device and inode).
int FileTableSameFile(const FCB *a, const FCB *b);
// 1 when candidate is an FCB the table holds as open (it is compared as an
// address only, never read, so a stale pointer is safe to ask about) and
// its descriptor is on fcb's file (device and inode).
int FileTableHoldsOpenOn(const FCB *candidate, const FCB *fcb);
// 1 when another FCB of this process has the FCB's file open (through
// another index over the same data file, say).
int FileTableOthersOpen(const FCB *fcb);
// 1 when this process holds the file (device, inode) open through an FCB
// other than except (may be null) or through a recorded descriptor (a raw
// handle's or a print stream's that holds a lock).  A verb that replaces or
// removes a file asks it: its own lock test cannot see this process's
// opens, and its lock call would replace their locks.
int FileTableHoldsFile(uint64_t dev, uint64_t ino, const FCB *except);

// Unlocks [start, start + length) on the FCB's file except the ranges that
// FCBs of the file record as held: with keepOwn those of every FCB of the
// file, the caller's included; without it those of the other FCBs only.
// length 0 means to the end of the lock space, a negative length the bytes
// before start, as fcntl takes them.  0, or -1 with errno of the first
// failing unlock.
//
// A release of a wide range (the share lock, a WEOF tail lock, a whole-file
// lock) passes keepOwn 1, so that the caller's own record locks survive; a
// release of one lock the caller no longer records passes 1 as well.
int FileTableUnlock(FCB *fcb, int64_t start, int64_t length, int keepOwn);
// 1 when write locks that this process's records of the FCB's file hold
// (the FCB's own included) cover all of [start, start + length): a read
// lock asked for there would only turn them into read locks, since a
// process's second lock on a range replaces its first.
int FileTableWriteCovers(const FCB *fcb, int64_t start, int64_t length);
// Notes which operation lock the FCB holds (kOpLock...).
void FileTableSetOpLock(FCB *fcb, uint8_t kind);
uint8_t FileTableOpLock(const FCB *fcb);

// Tests only: nonzero makes FileTableUnlock use the slow path that needs no
// memory (taken when its sort buffer cannot be grown).
void FileTableForceScan(int on);
// Tests only: descriptors parked for the file of the FCB.
int FileTableParkedCount(const FCB *fcb);
