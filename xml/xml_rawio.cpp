// xml_rawio.cpp - the raw-handle callbacks through which the reader and
// the writer reach XML documents and schema files (local or on a server).
// Keeping a document's handle open between reads and writes belongs to the
// XML file verbs; here every handle is closed when the reader or writer is
// done with it.
#include <string.h>

#include "fhlib.h"
#include "xml/xml_tree.h"

namespace {

const int kExclusive = FH_RAW_EXCLUSIVE;
const int kReadOnly = FH_RAW_READONLY;

int32_t OpenAndName(const char *name, int mode, uint8_t create) {
  int32_t h = FhOpenZor(name, mode, create);
  GlobalFhData *g = pGlobalFhData;
  if (h != -1 && g) {
    char resolved[FH_NAME_MAX];
    if (FhGetFileName(h, resolved) == 0) {
      static_assert(sizeof g->scratchArea >= FH_NAME_MAX, "scratch area holds a name");
      memcpy(g->scratchArea, resolved, FH_NAME_MAX);
    }
  }
  return h;
}

} // namespace

int32_t IntXfileOpenRead(const char *name) { return OpenAndName(name, kExclusive, 0); }
int32_t IntXfileOpenReadOnly(const char *name) { return OpenAndName(name, kReadOnly, 0); }
int32_t IntXfileOpenWrite(const char *name) { return OpenAndName(name, kExclusive, 1); }
int32_t IntXfileRead(int32_t handle, void *buffer, uint32_t length) {
  return FhRead(handle, buffer, length);
}
int32_t IntXfileWrite(int32_t handle, const void *bytes, uint32_t length) {
  return FhWrite(handle, bytes, length);
}
int32_t IntXfileClose(int32_t handle) { return FhClose(handle); }
