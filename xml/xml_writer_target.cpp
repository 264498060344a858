// xml_writer_target.cpp - where a document or schema writer sends its
// bytes (a file through the raw-handle callbacks, the caller's buffer, or
// nowhere while it only counts), and how many it produced.  Kept apart
// from the callbacks themselves so the writer builds without the file layer.
#include <string.h>

#include "fhlib.h"
#include "xml/xml_tree.h"

void XmlWriterTarget(XmlWriter *w, const char *fileName, char *buffer, uint32_t room) {
  if (fileName) {
    w->openFnc = IntXfileOpenWrite;
    w->writeFnc = IntXfileWrite;
    w->closeFnc = IntXfileClose;
  } else if (buffer) {
    w->options |= FH_XW_MEMORY;
    w->memPos = reinterpret_cast<uint8_t *>(buffer);
    w->memRoom = room;
  } else {
    w->options |= FH_XW_COUNT;
  }
}

int32_t XmlWriterStart(XmlWriter *w, const char *fileName, const char *ext) {
  // The name resolves against the runtime's default extension, which is
  // borrowed for the one open and put back.
  char saved[5] = {0};
  UArea *u = pGlobalU;
  if (fileName && u) {
    memcpy(saved, u->defaultExtText, 5);
    memcpy(u->defaultExtText, ext, 4);
  }
  int32_t rc = FhXmlWriteStart(w, fileName);
  if (fileName && u) memcpy(u->defaultExtText, saved, 5);
  return rc;
}

uint32_t XmlWriterSize(const XmlWriter *w, uint32_t room) {
  return (w->options & FH_XW_MEMORY) && !(w->options & FH_XW_COUNT) ? room - w->memRoom
                                                                    : w->byteCount;
}
