// input_reader.cpp - the sort run's reader of the data file: 65536 bytes
// at a time into inBuf, with one lookahead byte.
#include <string.h>
#include <sys/stat.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"

// Refills inBuf with a positioned read at inNextRead and moves that offset on only when a fill is
// accepted, so a retry reads the same place again; the result is the byte count, 0 at the end of
// the data, or -4.
int fillInputBuffer(int fd) {
  CmdData *c = Cmd();
  if (c == nullptr || c->inBuf == nullptr) return -4;
  c->inCursor = c->inBuf;
  for (int retries = 3;; retries--) {
    ssize_t got = SysPread(fd, c->inBuf, kCmdInBufUsable, static_cast<int64_t>(c->inNextRead));
    // A failed read counts as zero bytes and goes through the same size check and retries.
    if (got < 0) got = 0;
    size_t kept = static_cast<size_t>(got);
    int dropped = 0;
    bool full = kept == kCmdInBufUsable;
    bool ctrlZ = kept > 0 && c->inBuf[kept - 1] == 0x1A;
    if (full || ctrlZ) {
      if (!c->binary || c->binEor) {
        kept--;
        // A 100-byte file ending in 0x1A gives kept 99 and dropped 1; the next fill starts on that
        // 0x1A and returns 0.
        if (ctrlZ && !full) dropped = 1;
      } else if (full) {
        kept--;
      }
    }
    bool complete = kept == 65536;
    // A short fill passes only if it reaches the file's end, here 100 - 0 - 1 == 99.
    if (!complete) {
      struct stat st;
      if (SysFstat(fd, &st) == 0 &&
          static_cast<uint64_t>(st.st_size) - c->inNextRead - static_cast<uint64_t>(dropped) ==
              kept)
        complete = true;
    }
    if (complete) {
      c->inNextRead += kept;
      c->inLastFill = static_cast<int32_t>(kept);
      c->inLeft = static_cast<int32_t>(kept);
      return static_cast<int>(kept);
    }
    // With retries going 3, 2, 1, 0, the fourth incomplete read gives up.
    if (retries == 0) {
      if (c->diagnostics) CmdOutInfoString("\nfillInputBuffer(1): Invalid number of bytes read!\n");
      return -4;
    }
    if (c->diagnostics) {
      // The offset is 64-bit: its length modifier comes from gLongLongFormat.
      snprintf(gFormat, sizeof gFormat,
               "\nfillInputBuffer(2):\n Retry:%%d  At location:0x%%.8%sX  Bytes read was:%%d "
               "Should be:%%d\n",
               gLongLongFormat);
      CmdOut(gFormat, retries, static_cast<unsigned long long>(c->inNextRead),
             static_cast<int>(kept), 65536);
    }
  }
}
