// xml_tree_fuzz.cpp - a fuzz target over the reader and the record tree:
// any bytes as a document (the first byte picks the reader and context
// flags), loaded into a tree, looked up, written back (counted, then into
// memory of exactly that size), copied and freed.  A document that loads
// must write the same length twice; nothing may read or write outside its
// buffers (the sanitizers watch).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/fuzz/xml_fuzz_host.h"
#include "xml/xml_tree.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t pick = data[0];
  std::vector<char> doc(data + 1, data + size);
  XfileContext c;
  memset(&c, 0, sizeof c);
  c.flags = (pick & 1 ? FH_XF_NOCASE : 0) | (pick & 2 ? FH_XF_SKIP_EMPTY : 0) |
            (pick & 4 ? FH_XF_LATIN1 : 0);
  c.writerOptions = (pick >> 3) & 0x3F;
  uint16_t readerFlags = pick & 0x80 ? FH_XR_KEEP_CTRL : 0;
  uint32_t detail = XfileLoadText(&c, doc.data(), static_cast<uint32_t>(doc.size()), readerFlags);
  if (detail == 0) {
    (void)XfileFindFieldValue(&c, "a", 1, 0);
    (void)XfileFindFieldValue(&c, "$a", 1, 0);
    (void)XfileFindFieldValue(&c, "Record_Text", 1, 0);
    uint32_t counted = 0;
    if (XfileWriteDocument(&c, nullptr, nullptr, &counted) == 0) {
      std::vector<char> out(counted ? counted : 1);
      uint32_t room = counted;
      Require(XfileWriteDocument(&c, nullptr, out.data(), &room) == 0 && room == counted);
    }
    XmlSchemaInfo *copy = SchemaDup(static_cast<XmlSchemaInfo *>(c.schema));
    int failed = 0;
    XmlRecord *records = XfileCopyRecords(static_cast<XmlRecord *>(c.rootSet.firstRecord), &failed);
    XfileFreeRecords(records);
    XmlFreeSchemaInfo(copy);
  }
  XfileReleaseTree(&c);
  return 0;
}
