// sort_run.h - the sort run's working state and the routines its train
// builder, merge and output hooks share.
//
// The state lives in the command block's engine room, so a run leaves
// nothing behind in static memory and starts from the zeroed block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utilities/cmd_data.h"

struct SortRun {
  uint8_t **sortArray;   // behind the train's entries, 8-aligned
  uint8_t *recBuf;       // one record that straddles the input buffer's end
  uint8_t *windows;      // the data-record windows of the final pass
  uint8_t *currentEntry; // the entry an INDEX run hands to the builder
  void *sortScratch;     // the in-memory sort's prefixes (12 bytes an entry)
  uint64_t workOffset;   // reached in the work file by the train writer
  uint64_t inputSize;    // of the data file, when the merge starts
  uint64_t recordCount;  // in steps of 1000
  uint64_t recordsRead;  // INDEX
  uint64_t bytesKept;    // SORT
  int64_t lastDisplayUs;
  uint64_t pendingRunBytes; // INDEX: bytes of a deleted run noted before the length is known
  uint32_t deleted;
  uint32_t trainCount;
  int32_t countdown;
  int32_t current;       // input whose head is being written
  int32_t inputs;        // of the current merge group
  int32_t perInput;      // entries in each input's buffer
  uint8_t inputEnded;
  uint8_t varAfterDeleted;
  uint8_t saidVariable, saidLong, saidShort, saidLong2;
  uint8_t finalPass;
  uint8_t useWindows;
};

static_assert(sizeof(SortRun) <= sizeof(CmdData::engine));
static_assert(offsetof(CmdData, engine) % alignof(SortRun) == 0);

inline SortRun *Run() { return reinterpret_cast<SortRun *>(Cmd()->engine); }

// The seam through which INDEX reaches the ISAM builder: the builder's
// entry and its two insert routines.  The defaults are the builder's own;
// a test puts recorders in their place.
struct CmdIndexSeam {
  int (*indexMain)(int32_t keyLength, int32_t entrySize);
  int (*insertKey)(uint32_t lessThan);
  int (*insertDDRN)(void);
};
extern CmdIndexSeam gCmdIndexSeam;

// ---- Train builder -----------------------------------------------------------
int CreateSubList(void);
void SortSubList(void);
// Frees the in-memory sort's scratch array.
void SortFreeScratch(void);
// -1 when the entry of key a orders first, else 1 (keys follow 10 bytes
// of position and length).
int faster(const uint8_t *a, const uint8_t *b);
int SaveSortedSub(void);
int ChkPopt(const uint8_t *byte, uint32_t column);
int GetState(void);
void swap(void *a, void *b, uint32_t length);

// ---- Merge -------------------------------------------------------------------
int DoFancyMerge(void);
int PreLoadBuffer(MergeInput *in);

// Entry fields.
inline uint64_t EntryPos(const uint8_t *e) {
  uint64_t v;
  __builtin_memcpy(&v, e, 8);
  return v;
}
inline uint16_t EntryLen(const uint8_t *e) {
  uint16_t v;
  __builtin_memcpy(&v, e + 8, 2);
  return v;
}
inline bool IsEndMarker(const uint8_t *e) { return EntryPos(e) == ~uint64_t(0); }

// The order of faster on the keys at a and b (keyLen bytes, the position
// 10 bytes in front of each): key bytes unsigned, in whole words while
// they last; equal keys by position.  True when a orders first.
inline bool KeyLess(const uint8_t *a, const uint8_t *b, uint32_t keyLen) {
  const uint8_t *x = a, *y = b;
  uint32_t n = keyLen;
  while (n >= 4) {
    uint32_t u, v;
    __builtin_memcpy(&u, x, 4);
    __builtin_memcpy(&v, y, 4);
    if (u != v) return __builtin_bswap32(u) < __builtin_bswap32(v);
    x += 4;
    y += 4;
    n -= 4;
  }
  while (n--) {
    if (*x != *y) return *x < *y;
    x++;
    y++;
  }
  return EntryPos(a - 10) < EntryPos(b - 10);
}

// The time in microseconds (monotonic), for the count display.
int64_t SortNowUs(void);
// Fills gFormat from a template whose "%%%s" places take the length
// modifier of gLongLongFormat (all of them); the format.
const char *SortFormat64(const char *tmpl);
