// xml_schema_fuzz.cpp - a fuzz target over the schema loader: any bytes as
// a schema document.  A schema that loads must dump (counted, then into
// memory of exactly that size), load again from its dump, and copy, look
// up, list and free without touching memory outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/fuzz/xml_fuzz_host.h"
#include "xml/xml_schema.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  XmlSchemaInfo *s = nullptr;
  if (SchemaLoad(nullptr, text.data(), static_cast<uint32_t>(text.size()), &s, 0) != 0) return 0;
  Require(s != nullptr);
  uint32_t counted = 0;
  if (SchemaDump(nullptr, nullptr, &counted, 3, s) == 0) {
    std::vector<char> out(counted ? counted : 1);
    uint32_t room = counted;
    Require(SchemaDump(nullptr, out.data(), &room, 3, s) == 0 && room == counted);
    XmlSchemaInfo *again = nullptr;
    if (SchemaLoad(nullptr, out.data(), room, &again, 0) == 0) XmlFreeSchemaInfo(again);
  }
  char list[256];
  for (SchemaNode *n = s->first; n; n = n->next) {
    SchemaNode *type = SchemaComplexTypeOf(s->first, n);
    if (n->kind == kSkComplexType) type = n;
    if (!type) continue;
    (void)SchemaFindField(s->first, type->children, "a", 0, 1);
    (void)SchemaFindField(s->first, type->children, "a", 1, 0);
    (void)SchemaMakeFieldList(s->first, type->children, sizeof list, list, nullptr, 0);
    (void)SchemaMakeFieldList1(s->first, type->children, sizeof list, list, nullptr, 0);
    (void)SchemaUpdateFields(s->first, type->children, "a,E,N,b,A,B", 11);
  }
  XmlSchemaInfo *copy = SchemaDup(s);
  XmlFreeSchemaInfo(copy);
  XmlFreeSchemaInfo(s);
  return 0;
}
