// sort_merge.cpp - one SORT or INDEX run once its files are open: the
// trains are built and written, merged in one, two or three passes, and
// every entry of the final pass goes in key order to the run's output hook.
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"
#include "utilities/sort_run.h"

// RunLocal reaches indexMain through this table, so replacing an entry changes the function called
// without touching the callers.
CmdIndexSeam gCmdIndexSeam = {indexMain, InsertKey, InsertDDRN};

namespace {

const char kCanceled[] = "The operation was canceled by the user!\n";

int Canceled() {
  CmdOutInfoString(kCanceled);
  return -21;
}

// A chunk of a work file by the read rule: the full chunk, or a short one
// that ends at the file's end.  0, or -3 after three retries.  refill
// selects the messages of a reload.
int ReadChunk(int32_t fd, uint8_t *to, uint32_t bytes, uint64_t offset, bool refill) {
  CmdData *c = Cmd();
  // Counts 3, 2, 1, 0, which makes one read and three retries.
  for (int retries = 3;; retries--) {
    ssize_t got = SysPread(fd, to, bytes, static_cast<int64_t>(offset));
    if (got == static_cast<ssize_t>(bytes)) return 0;
    // An error counts as nothing read, so it is retried unless the chunk starts exactly at the
    // file's end.
    if (got < 0) got = 0;
    struct stat st;
    // A short read is good only if it reaches the end exactly. Asking for 3000 bytes at 6000 in a
    // 7500-byte file must give 1500; the other 1500 are then filled with 0xFF.
    if (SysFstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= offset &&
        static_cast<uint64_t>(st.st_size) - offset == static_cast<uint64_t>(got)) {
      // The rest of a chunk behind the file's end reads as end markers,
      // so nothing stale is ever taken for an entry.
      memset(to + got, 0xFF, bytes - static_cast<uint32_t>(got));
      return 0;
    }
    if (retries == 0) {
      if (c->diagnostics)
        CmdOut(refill ? "\nDoFancyMerge(3): Invalid blkLgt size read! %d:%d\n"
                      : "\nDoFancyMerge(1): Invalid blkLgt size read! %d:%d\n",
               static_cast<int>(bytes), static_cast<int>(got));
      return -3;
    }
    if (c->diagnostics)
      CmdOut(SortFormat64(refill ? "\nDoFancyMerge(4):\n Retry:%%d  At location:0x%%.8%sX  Bytes "
                                   "read was:%%d Should be:%%d\n"
                                 : "\nDoFancyMerge(2):\n Retry:%%d  At location:0x%%.8%sX  Bytes "
                                   "read was:%%d Should be:%%d\n"),
             retries, static_cast<unsigned long long>(offset), static_cast<int>(got),
             static_cast<int>(bytes));
  }
}

// The inputs of a group in a loser tree: tree[0] holds the input with the
// least head, tree[1..k-1] the losers of the matches, input i playing at
// leaf k + i.  A record costs about log2(k) comparisons where the two-best
// pick rescans all k inputs whenever the leader changes; the order chosen
// is the same, the order of faster being total.
struct Tree {
  // Room for the largest group, 30 inputs; only the nodes below k are used.
  int32_t node[32];
  int32_t k;
  uint32_t keyLen;
  MergeInput *in;
  // Skips the 10 bytes in front of the key.
  bool Less(int32_t i, int32_t j) const { return KeyLess(in[i].head + 10, in[j].head + 10, keyLen); }
  // Nodes from k on are leaves. Each inner node keeps the loser of its two subtrees and hands the
  // winner up, and a tie goes to the left one. With k = 3, node 2 plays inputs 1 and 2, and node 1
  // plays that winner against input 0.
  int32_t Build(int32_t n) {
    if (n >= k) return n - k;
    int32_t a = Build(2 * n), b = Build(2 * n + 1);
    if (Less(b, a)) {
      node[n] = a;
      return b;
    }
    node[n] = b;
    return a;
  }
  void Start(MergeInput *inputs, int32_t count, uint32_t keyBytes) {
    in = inputs;
    k = count;
    keyLen = keyBytes;
    node[0] = k == 1 ? 0 : Build(1);
  }
  // After the winner's head moved on.
  void Replay() {
    // Only the matches between the winner's leaf and the root can change. With k = 3 and winner 2,
    // leaf 5 leads to nodes 2 and 1. This holds only while no other head has moved since the last
    // replay.
    int32_t s = node[0];
    for (int32_t n = (s + k) / 2; n >= 1; n /= 2) {
      if (Less(node[n], s)) {
        int32_t t = node[n];
        node[n] = s;
        s = t;
      }
    }
    node[0] = s;
  }
};

void FreeWindows(SortRun *run) {
  if (run->windows) CmdFree(run->windows);
  // Cleared so that a second call does nothing: SortMain's clean-up comes here again after
  // DoFancyMerge has freed the windows.
  run->windows = nullptr;
}

// The record count after each record of the final pass.  0 or -21.
int Count(CmdData *c, SortRun *run) {
  // The clock and the display are looked at once in 1000 records, which keeps the usual path to
  // one decrement. Between those points the total is recordCount + 1000 - countdown.
  if (--run->countdown > 0) return 0;
  run->countdown = 1000;
  run->recordCount += 1000;
  if (!c->showCount) return 0;
  int64_t now = SortNowUs();
  // gRecCountTimeOut is in seconds and the clock in microseconds.
  if (now - run->lastDisplayUs <= static_cast<int64_t>(gRecCountTimeOut) * 1000000) return 0;
  run->lastDisplayUs = now;
  char text[64];
  snprintf(text, sizeof text, SortFormat64("%%%su records\r"),
           static_cast<unsigned long long>(run->recordCount));
  return CmdOutInfoStringCan(text) ? -21 : 0;
}

} // namespace

// The monotonic clock is not moved when the system time is set, so differences stay usable.
int64_t SortNowUs(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Expands a template in which %s marks the place of the length modifier and %% gives one percent
// sign: "%%%su records" becomes "%llu records". The result lies in the shared gFormat and lasts
// only until the next call, so use it at once.
const char *SortFormat64(const char *tmpl) {
  // "ll" unless the host put a length modifier of its own there; a 64-bit
  // number is always passed as unsigned long long.
  const char *mod = gLongLongFormat[0] ? gLongLongFormat : "ll";
  size_t at = 0;
  // Stops short of the buffer's end, leaving room for the terminator; a longer template is cut.
  for (const char *p = tmpl; *p && at + 4 < sizeof gFormat; p++) {
    if (p[0] == '%' && p[1] == 's') {
      for (const char *m = mod; *m && at + 4 < sizeof gFormat; m++) gFormat[at++] = *m;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      gFormat[at++] = '%';
      p++;
    } else {
      gFormat[at++] = *p;
    }
  }
  gFormat[at] = 0;
  return gFormat;
}

// Reads the data records of the coming entries with one read where they lie close together. The
// window starts as the head entry's record and grows entry by entry. Returns 1 on a short read,
// which DoFancyMerge ignores; the window fields then describe only the bytes obtained.
int PreLoadBuffer(MergeInput *in) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  const uint64_t size = run->inputSize;
  auto extent = [size](const uint8_t *e, uint64_t &lo, uint64_t &hi) {
    lo = EntryPos(e);
    hi = lo + EntryLen(e);
    // A position or length beyond the file is cut to its end, so the span never asks for bytes
    // that are not there.
    if (hi > size) hi = size;
    if (lo > hi) lo = hi;
  };
  uint64_t lo, hi;
  extent(in->head, lo, hi);
  uint64_t bestLo = lo, bestHi = hi, sum = EntryLen(in->head);
  const uint8_t *e = in->head;
  for (uint32_t j = 1; j < in->entriesLeft; j++) {
    e += E;
    if (IsEndMarker(e)) break;
    uint64_t elo, ehi;
    extent(e, elo, ehi);
    uint64_t nlo = elo < lo ? elo : lo, nhi = ehi > hi ? ehi : hi;
    if (nhi - nlo > in->windowCapacity) break;
    lo = nlo;
    hi = nhi;
    sum += EntryLen(e);
    // A span is accepted while it is less than 200 times the record bytes in it. Records of 100
    // bytes at 1000 and 50000 span 49100, over the 40000 allowed for two; a third at 60000 makes
    // it 59100 against 60000, and all three are read together. The loop therefore goes on after a
    // rejected span.
    if (hi - lo < 200 * sum) {
      bestLo = lo;
      bestHi = hi;
    }
  }
  uint32_t want = static_cast<uint32_t>(bestHi - bestLo);
  // The head's own record is taken without a size test, so it may be longer than the window.
  if (want > in->windowCapacity) want = in->windowCapacity;
  ssize_t got = want ? SysPread(c->inFd, in->window, want, static_cast<int64_t>(bestLo)) : 0;
  if (got < 0) got = 0;
  in->windowStart = bestLo;
  in->windowLength = static_cast<uint32_t>(got);
  in->windowEnd = bestLo + static_cast<uint64_t>(got);
  if (static_cast<uint32_t>(got) != want) {
    if (c->diagnostics)
      CmdOut("\nPreLoadBuffer: Invalid buffer size read! %d:%d\n", 65536, static_cast<int>(got));
    return 1;
  }
  return 0;
}

// Merges the trains in the work files until one group is left, whose entries go to the output
// hook. Each pass reads the file the pass before wrote and turns every n trains into one.
int DoFancyMerge(void) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  const int32_t N = c->entriesPerArea;
  uint32_t T = run->trainCount;
  int32_t n;
  bool final;
  // Up to 30 trains are merged straight to the output.
  if (T <= 30 && static_cast<int64_t>(T) <= N - 1) {
    n = static_cast<int32_t>(T);
    final = true;
  } else {
    // Picks the smallest width from 6 up that needs two passes, or three above 900 = 30 * 30
    // trains. 100 trains give 10; 2000 give 13, since 13 cubed is 2197 and 12 cubed only 1728.
    n = 6;
    if (T > 900) {
      while (static_cast<uint64_t>(n) * n * n < T) n++;
    } else {
      while (static_cast<uint64_t>(n) * n < T) n++;
    }
    final = false;
  }
  if (n > 30) n = 30;
  if (n < 1) n = 1;
  // A pass that would make a single group is the last one: its result
  // goes to the output, never back into a work file.
  if (T <= static_cast<uint32_t>(n)) final = true;
  struct stat st;
  run->inputSize = SysFstat(c->inFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Only a sort whose hook is not WriteTagRecord preloads data records; otherwise the window
  // pointers stay null.
  run->useWindows = c->isSort && c->outputHook != WriteTagRecord;
  int64_t windowSize = 65536;
  if (run->useWindows) {
    int64_t rec = c->maxRecLen > 0 ? c->maxRecLen : 1;
    for (;;) {
      run->windows = static_cast<uint8_t *>(CmdMalloc(static_cast<uint32_t>(windowSize * n)));
      if (run->windows) break;
      // When memory is short, each window shrinks by n records and the request is repeated. With
      // 10 inputs and 100-byte records, 65536 is followed by 64536. It gives up once a window
      // would be smaller than one record.
      windowSize -= static_cast<int64_t>(n) * rec;
      if (windowSize < rec) {
        CmdOutInfoString("\nInternal Error: Unable to allocate merge buffer!\n\r");
        return -3;
      }
    }
  }
  if (c->diagnostics)
    CmdOut("\nDoFancyMerge(0): InLength: %d maxItems:%d\n", static_cast<int>(windowSize), n);
  MergeInput *in = c->merge;
  for (int32_t i = 0; i <= n && i < 31; i++) {
    in[i].windowStart = in[i].windowEnd = ~uint64_t(0);
    in[i].windowCapacity = static_cast<uint32_t>(windowSize);
    in[i].windowLength = 0;
    in[i].window = run->windows ? run->windows + static_cast<int64_t>(i) * windowSize : nullptr;
  }
  uint8_t *mem = static_cast<uint8_t *>(c->sortMem);
  run->countdown = 1000;
  run->recordCount = 0;
  run->lastDisplayUs = 0;
  for (;;) {
    // Both cursors start at the same table. Group offsets can overwrite train offsets because a
    // group's trains are all read from the table before its own offset is stored.
    c->trainRead = c->trainWrite = c->trainTable;
    int32_t t = c->readFd;
    // The file just written becomes the input, and the other one is rewound for writing.
    c->readFd = c->writeFd;
    c->writeFd = t;
    if (SysLseek(c->writeFd, 0, SEEK_SET) < 0) {
      FreeWindows(run);
      return -158;
    }
    uint64_t outOffset = 0;
    // Shares the sort memory equally, keeping one entry back for the zeroed spare behind the last
    // input. With 1000000 bytes, 30-byte entries and 10 inputs, each gets (33333 - 1) / 10 = 3333
    // entries.
    const uint32_t B = (c->sortMemSize / E - 1) / static_cast<uint32_t>(n);
    run->perInput = static_cast<int32_t>(B);
    run->finalPass = final;
    uint32_t remaining = T, groups = 0;
    while (remaining > 0) {
      groups++;
      if (!final) {
        char text[40];
        snprintf(text, sizeof text, "Merge pass %u\r", groups);
        if (CmdOutInfoStringCan(text)) {
          FreeWindows(run);
          return Canceled();
        }
      }
      int32_t k = static_cast<int32_t>(remaining < static_cast<uint32_t>(n) ? remaining : n);
      remaining -= static_cast<uint32_t>(k);
      for (int32_t i = 0; i < k; i++) {
        MergeInput &m = in[i];
        uint64_t start = *c->trainRead++;
        m.buffer = mem + static_cast<size_t>(i) * B * E;
        if (ReadChunk(c->readFd, m.buffer, B * E, start, false) != 0) {
          FreeWindows(run);
          return -3;
        }
        m.nextRead = start + static_cast<uint64_t>(B) * E;
        m.head = m.buffer;
        m.entriesLeft = B;
        m.windowStart = m.windowEnd = ~uint64_t(0);
        m.windowLength = 0;
        if (final && run->useWindows) PreLoadBuffer(&m);
      }
      uint8_t *spare = mem + static_cast<size_t>(k) * B * E;
      memset(spare, 0, E);
      in[k].head = spare;
      run->inputs = k;
      Tree tree;
      tree.Start(in, k, static_cast<uint32_t>(c->keyLen));
      // Kept until the group is complete, since outOffset moves on with every entry.
      uint64_t groupStart = outOffset;
      for (bool first = true;; first = false) {
        if (!first) tree.Replay();
        int32_t i = tree.node[0];
        MergeInput &m = in[i];
        // An exhausted input keeps its marker as head. The marker has to lose to every real entry,
        // so when it wins, all inputs of the group are done.
        if (IsEndMarker(m.head)) break;
        if (final) {
          // Names the input that the entry passed to the hook came from.
          run->current = i;
          int rc = c->outputHook(m.head);
          if (rc == 0) rc = Count(c, run);
          if (rc != 0) {
            FreeWindows(run);
            return rc == -21 ? Canceled() : rc;
          }
        } else {
          if (OutWrite(c->writeFd, m.head, E) != 0) {
            FreeWindows(run);
            return -158;
          }
          outOffset += E;
        }
        // Counts slots, not real entries. The head may move only after its entry has been written,
        // because a refill overwrites the buffer it lies in.
        if (--m.entriesLeft > 0) {
          m.head += E;
        } else {
          if (ReadChunk(c->readFd, m.buffer, B * E, m.nextRead, true) != 0) {
            FreeWindows(run);
            return -3;
          }
          m.nextRead += static_cast<uint64_t>(B) * E;
          m.head = m.buffer;
          m.entriesLeft = B;
          if (final && run->useWindows) PreLoadBuffer(&m);
        }
      }
      if (!final) {
        // The fixed size limits an entry to 160 bytes, that is a key to 150.
        uint8_t marker[160];
        memset(marker, 0xFF, E);
        // The flush matters because the next pass reads this file through its descriptor and would
        // not see bytes still buffered.
        if (OutWrite(c->writeFd, marker, E) != 0 || OutFlush(c->writeFd) != 0) {
          FreeWindows(run);
          return -158;
        }
        *c->trainWrite++ = groupStart;
        // The marker takes one entry's room: after 5000 entries of 30 bytes, the next group starts
        // 150030 bytes further on.
        outOffset += E;
      }
    }
    T = groups;
    if (final) {
      FreeWindows(run);
      return 0;
    }
    CmdOutInfoStringCan("\n");
    final = T <= static_cast<uint32_t>(n);
    // The input just read is emptied in place to take the next pass's
    // output: its descriptor stays the private file made for the run.
    if (SysFtruncate(c->readFd, 0) != 0) {
      FreeWindows(run);
      return -158;
    }
  }
}

// Builds sorted trains from the input, closes the last with an end marker, lets DoFancyMerge
// produce the output and reports the count.
int SortMain(void) {
  CmdData *c = Cmd();
  SortRun *run = Run();
  memset(run, 0, sizeof *run);
  if (c->isSort) memset(c->prevKey, 0, sizeof c->prevKey);
  const uint32_t E = static_cast<uint32_t>(c->entryLen);
  const uint32_t N = static_cast<uint32_t>(c->entriesPerArea);
  uint32_t pointers = (N * E + 7) & ~7u;
  if (N < 2 || static_cast<uint64_t>(pointers) + (N + 1) * sizeof(uint8_t *) > c->sortMemSize)
    return -9;
  run->sortArray = reinterpret_cast<uint8_t **>(static_cast<uint8_t *>(c->sortMem) + pointers);
  run->recBuf = static_cast<uint8_t *>(CmdMalloc(65536 + 16));
  if (run->recBuf == nullptr) return -9;
  c->trainWrite = c->trainRead = c->trainTable;
  // From here on every exit goes through done, which releases the record buffer, the scratch and
  // the windows. It also runs after parts of these are already gone.
  auto done = [run](int rc) {
    if (run->recBuf) CmdFree(run->recBuf);
    run->recBuf = nullptr;
    SortFreeScratch();
    FreeWindows(run);
    return rc;
  };
  bool wroteInLoop = false;
  for (uint32_t round = 0;; round++) {
    // Asks for a cancel before the first train and before every sixth one after it.
    if (round % 6 == 0 && CmdInfoCallback("")) return done(Canceled());
    // 0 means the area was filled and more input may follow, -1 that the input has ended; anything
    // else is an error.
    int rc = CreateSubList();
    if (rc != 0 && rc != -1) return done(rc);
    if (c->isIndex && run->recordsRead > 4294967296ull) {
      CmdOutInfoString("\nToo many records to index\n");
      return done(-156);
    }
    SortSubList();
    // The whole input fitted into the first train: it is saved after the loop, without a progress
    // line.
    if (rc == -1 && !wroteInLoop) break;
    if (SaveSortedSub() != 0) return done(-158);
    wroteInLoop = true;
    run->trainCount++;
    // Reaching the limit already ends the run, so a limit of 100 lets 99 trains through. A run
    // with a single train left the loop earlier and is not tested.
    if (run->trainCount >= static_cast<uint32_t>(c->trainMax)) {
      CmdOutInfoString("\nToo many sort trains\n");
      return done(-156);
    }
    char text[40];
    snprintf(text, sizeof text, "Sort train %u\r", run->trainCount);
    if (CmdOutInfoStringCan(text)) return done(Canceled());
    if (rc == -1) break;
  }
  if (!wroteInLoop) {
    if (SaveSortedSub() != 0) return done(-158);
    run->trainCount++;
  } else {
    CmdOutInfoStringCan("\n");
  }
  uint8_t marker[160];
  memset(marker, 0xFF, E);
  // The merge reads the file back through its descriptor, so the last train and its marker must
  // have left the buffer.
  if (OutWrite(c->writeFd, marker, E) != 0 || OutFlush(c->writeFd) != 0) return done(-158);
  // Given back before the merge asks for its own windows.
  SortFreeScratch();
  int rc = DoFancyMerge();
  if (rc != 0) return done(rc);
  // Adds the records since the last full thousand: after 2345, recordCount is 2000 and countdown
  // 655, and 2000 + 1000 - 655 is 2345.
  uint64_t count = run->recordCount + 1000 - static_cast<uint64_t>(run->countdown);
  if (c->isSort) {
    CmdOut(SortFormat64("%%%su records\n"), static_cast<unsigned long long>(count));
  } else {
    CmdOut(SortFormat64("%%%su records, %%lu deleted entries\n"),
           static_cast<unsigned long long>(count), static_cast<unsigned long>(run->deleted));
    uint32_t entry = (static_cast<uint32_t>(c->keyLen) + 15) & ~3u;
    // For a 50-byte key an entry is 64 bytes, so 500 / 64 = 7 keys fit, and at 100 percent fill
    // the capacity is 8^16 - 1 = 281474976710655.
    uint64_t perSector = (500 / entry) * static_cast<uint64_t>(c->fillPercent) / 100;
    // (keys per sector + 1)^16 - 1, held at the 64-bit maximum.
    uint64_t capacity = 1;
    bool over = false;
    for (int i = 0; i < 16 && !over; i++) {
      // Tested by division before multiplying, since the product itself could wrap round.
      if (capacity > ~uint64_t(0) / (perSector + 1)) over = true;
      else capacity *= perSector + 1;
    }
    capacity = over ? ~uint64_t(0) : capacity - 1;
    // 95 percent taken in two parts, because capacity * 95 could overflow: 250 gives 2 * 95 + 50 *
    // 95 / 100 = 237.
    uint64_t limit = capacity / 100 * 95 + capacity % 100 * 95 / 100;
    if (count > limit)
      CmdOut(SortFormat64("Record count of (%%%su) is more than 95 percent of %%%su records "
                          "allowed for this ISI file!\n"),
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(capacity));
  }
  return done(0);
}
