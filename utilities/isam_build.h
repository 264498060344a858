// isam_build.h - the bottom-up ISAM builder's state and the routines the
// compactor shares with INDEX: the setup, the level flush and the closing
// of the tree.
//
// The state sits in the command block's engine room right behind the sort
// run's, so the two never overlap and a run starts from a zeroed block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utilities/cmd_data.h"
#include "utilities/sort_run.h"

constexpr int kBuildLevels = 16;          // the most levels the builder makes
constexpr int kBuildDdrBuffer = 16;       // the 17th buffer: deleted records
constexpr uint32_t kBuildPending = 64;    // deleted runs awaiting the record length

struct IsamBuild {
  uint8_t *buffers;       // 17 sectors: levels 0..15, then the deleted records
  uint64_t keysDelivered; // keys the sort handed over (dropped ones included)
  uint64_t keysPlaced;    // keys entered in the tree
  uint64_t pendingStart[kBuildPending]; // deleted runs seen before the length
  uint64_t pendingBytes[kBuildPending];
  uint32_t pendingCount;
  int32_t level;          // current level
  int32_t highest;        // highest level reached
  int32_t keyLen;
  int32_t entrySize;      // cbTotalKey
  uint32_t keysPerSector;
  uint32_t nextSector;    // pointer of the sector placed last
  uint32_t ddrLink;       // pointer of the deleted-record sector written last, or -1
  uint32_t ddrHead;       // head pointer once the head is written, else -1
  uint8_t numberForm;
  uint8_t swapped;        // sectors are written in the other byte order (compactor)
  uint8_t havePrev;
  uint8_t spare;
  uint8_t prev[kIsiEntryFields + kIsiMaxKeyLength + 2]; // the last entry placed
};

constexpr size_t kBuildOffset = (sizeof(SortRun) + 15) & ~size_t(15);
static_assert(kBuildOffset + sizeof(IsamBuild) <= sizeof(CmdData::engine));

inline IsamBuild *Build() { return reinterpret_cast<IsamBuild *>(Cmd()->engine + kBuildOffset); }

// Sets the builder up (steps 1 to 3 and 5 of a build): key length, entry
// size, keys per sector from the fill percentage, the 17 zeroed buffers.
// 0, or -9 after "ISI buffer allocation failed.\n".
int BuildSetup(int32_t keyLength, int32_t entrySize, bool numberForm, bool swapped);
// Writes the current level's sector through the output buffer; the
// pointer of the sector written, or 0 when the write failed.
uint32_t BuildFlushLevel(int level);
// Writes the levels below the highest bottom-up with the carried pointers,
// then the highest at 1024 as the root; 0 or -157 after the message.
int BuildCloseTree(void);
// The "Unable to write segment of index file. Errno=" message.
void BuildWriteFailed(void);
// The pointer one sector further on.
inline uint32_t BuildStep(const IsamBuild *b) { return b->numberForm ? 1u : kIsiSectorSize; }
