// raw_files.h - the node behind a raw file handle.  A handle's value is
// its node's address; the nodes form one list anchored in the global data
// block's rawHandleList, newest first.
#pragma once

#include <stdint.h>

#include "fhlib.h"

struct RawFileHandle {
  RawFileHandle *next; // the list's link
  void *remote;        // server-side handle of a remote file; null when local
  int32_t fd;          // descriptor of a local file
  char *name;          // resolved name, owned by the node; may be null
};

static_assert(sizeof(void *) == 4, "raw handle values are 32-bit node addresses");

// The node whose address the handle is, or null when the value is not a
// handle in the list (closed, never opened, or -1).
RawFileHandle *RawHandleFind(int32_t handle);
