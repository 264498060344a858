// trans.h - records of a running transaction, reached from the global data
// block's transFileList.  Only what the I/O redirection needs to find a
// joined descriptor is used so far; pages, images and snapshots come with
// the transactions themselves.
#pragma once

#include <stdint.h>

#include "fhlib.h"

struct TransFile {
  TransFile *next;
  TransFile *prev;
  TransFile *primary;  // holds the shared state of the same file
  void *pages;         // pending write regions (TransPage)
  void *readImages;    // copies of bytes read (TransReadImage)
  void *snapshots;     // FCB snapshots (FcbSnapshot)
  FCB *fcb;
  uint32_t inode;      // low 32 bits of the inode number
  int32_t fd;          // the descriptor this record serves
  uint64_t position;   // the descriptor's position as the transaction sees it
  uint64_t logicalEnd; // file size as the transaction sees it
  uint64_t startSize;  // size on disk when the file joined
  uint8_t kind;        // 0 data file, 1 ISAM index, 2 AAM index
  uint8_t joinLevel;
  uint8_t verify;
  uint8_t locked;
};

// The record of the running transaction that serves fd, or null when no
// transaction is active or fd has not joined it.
TransFile *TransFindByFd(int32_t fd);

// Reads and writes at a position, aware of the transaction like
// TransRead and TransWrite; the descriptor's own position is left where it
// was outside a transaction.  Bytes moved, or -1 with errno.
int32_t TransReadAt(int32_t fd, void *buffer, uint32_t count, int64_t offset);
int32_t TransWriteAt(int32_t fd, const void *buffer, uint32_t count, int64_t offset);

// Joins an FCB to the running transaction: 0, or a detail number (above
// 100) that the verbs report as I27.
extern "C" int FhTransAddFcb(FCB *fcb);
