// isam_info.cpp - information about an open ISAM file.
#include "indexed/isam_info.h"

#include <string.h>

#include "indexed/isam_io.h"

FhErrorCode IsamInfoCurrentKey(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  *length = 0;
  if (capacity) out[0] = 0;
  if (!fcb || !fcb->kindBlock || capacity == 0) return FH_I05;
  const IsiFD *fd = static_cast<const IsiFD *>(fcb->kindBlock);
  size_t n = fd->Prev.key[0] ? fd->cbKey : 0;
  if (n > kIsiMaxKeyLength) n = kIsiMaxKeyLength;
  if (n >= capacity) n = capacity - 1;
  memcpy(out, fd->Prev.key, n);
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return 0;
}
