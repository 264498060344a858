// isam_compact.h - the compactor's descriptor: the old index's control
// images, the walk over its tree, the data file's FCB and locks, and the
// backup of an in-place run.
#pragma once

#include <stdint.h>

#include "fh_records.h"
#include "utilities/cmd_data.h"

constexpr int kCompactStack = 19;          // parents the walk keeps
constexpr uint32_t kCompactCopyBuffer = 65535;

struct CompactWalkFrame {
  uint8_t sector[kIsiSectorSize];
  uint32_t pointer;   // 0 for the root
  uint32_t next;      // the entry to look at next; count: the greater-than child
  uint8_t lessDone;   // the less-than child of entry `next` was walked
  uint8_t spare[3];
};

struct CompactIsi {
  uint8_t control[kIsiControlSize]; // header, root, head, this machine's order
  CompactWalkFrame stack[kCompactStack + 1];
  int32_t depth;                    // frames in use; -1 before the first call
  uint32_t sectorsRead;             // a cycle in the tree ends the walk
  uint64_t indexSize;
  IsiKeyGeometry g;
  uint8_t swapped;
  uint8_t numberForm;
  uint8_t walkEnded;
  uint8_t haveData;                 // fcb holds the data file
  uint8_t wroteIndex;               // the index has been written to
  uint8_t inPlace;
  IsiKeyEntry Prev;                 // the entry the walk returned last
  FCB fcb;                          // the data file, under the shared modes and c=1
  int32_t backupFd;
  uint8_t *copyBuffer;
  char backupName[kCmdNameSize + 8];
};

inline CompactIsi *Compact() { return static_cast<CompactIsi *>(Cmd()->compactIsi); }

// The walk: 0 with the next entry in Prev; -6 at the end; -1, -2, -3 read
// failures; -4 stack full; -5 broken tree.
int FhStIreadSeq(CompactIsi *d);
// Releases the data file's locks and closes it through the file table.
void CompactReleaseDataFile(void);
int CompactSaveIsi(void);
