// out_writer.cpp - the two routines every utility message leaves through,
// and the one 262144-byte buffer all sorted, tag and index output is
// written through.
#include <string.h>

#include "core/sys.h"
#include "utilities/cmd_data.h"

extern "C" {

// Sends message text to the information stream and the callback, and gathers output bytes in one
// shared buffer. OutWrite fills the buffer and calls OutFlush whenever it becomes full. The buffer
// does not remember its descriptor, so pending bytes must be flushed before writing moves to
// another file, and once more at the end.
int CmdOutInfoString(const char *text) {
  if (text == nullptr) text = "";
  CmdData *c = Cmd();
  if (c && c->infoStream) {
    fprintf(c->infoStream, "%s", text);
    fflush(c->infoStream);
  }
  return CmdInfoCallback(text);
}

int CmdOutInfoStringCan(const char *text) {
  if (text == nullptr) text = "";
  CmdData *c = Cmd();
  if (c && c->infoStream && c->interactive) {
    fprintf(c->infoStream, "%s", text);
    fflush(c->infoStream);
  }
  return CmdInfoCallback(text) & 0xFF;
}

int OutFlush(int32_t fd) {
  CmdData *c = Cmd();
  if (c == nullptr || c->outBuf == nullptr) return -1;
  // The used part is the size less outFree. The buffer is marked empty before the write, so bytes
  // of a failed write are not kept for a retry.
  size_t n = kCmdOutBufSize - static_cast<uint32_t>(c->outFree);
  c->outPtr = c->outBuf;
  c->outFree = static_cast<int32_t>(kCmdOutBufSize);
  if (n == 0) return 0;
  ssize_t wrote = SysWrite(fd, c->outBuf, n);
  return wrote == static_cast<ssize_t>(n) ? 0 : -1;
}

int OutWrite(int32_t fd, const void *data, uint32_t length) {
  CmdData *c = Cmd();
  if (c == nullptr || c->outBuf == nullptr) return -1;
  if (c->outFree <= 0 || c->outFree > static_cast<int32_t>(kCmdOutBufSize))
    c->outFree = static_cast<int32_t>(kCmdOutBufSize);
  const uint8_t *from = static_cast<const uint8_t *>(data);
  int rc = 0;
  // Equality counts as full, so outFree is above zero on return. With 100 bytes free and 250 to
  // write, 100 complete the buffer and 150 start the next one.
  while (length >= static_cast<uint32_t>(c->outFree)) {
    uint32_t chunk = static_cast<uint32_t>(c->outFree);
    memcpy(c->outBuf + (kCmdOutBufSize - chunk), from, chunk);
    c->outFree = 0;
    if (OutFlush(fd) != 0) rc = -1;
    from += chunk;
    length -= chunk;
    if (rc) return rc;
  }
  uint32_t at = kCmdOutBufSize - static_cast<uint32_t>(c->outFree);
  if (length) memcpy(c->outBuf + at, from, length);
  c->outFree -= static_cast<int32_t>(length);
  c->outPtr = c->outBuf + at + length;
  return 0;
}

} // extern "C"
