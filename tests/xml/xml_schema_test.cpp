// The schema model: one small schema per load detail, load -> dump -> load
// as a fixpoint with every dump accepted by xmllint as a schema, prefixes,
// field lists and retyping.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/test_host.h"
#include "support/xml_lint.h"
#include "xml/xml_schema.h"
#include "xml/xml_tree.h"

namespace {

// The body must already use the same prefix, as only the schema element and its namespace
// declaration are built from the parameter.
std::string Wrap(const std::string &body, const std::string &prefix = "xs") {
  return "<" + prefix + ":schema xmlns:" + prefix + "=\"http://www.w3.org/2001/XMLSchema\">" +
         body + "</" + prefix + ":schema>";
}

// 0, or the detail the load stored in the error cell.
int LoadDetail(const std::string &text, XmlSchemaInfo **out = nullptr) {
  XmlSchemaInfo *schema = nullptr;
  // Cleared so that a failure which stores no detail returns 0 and fails the comparison, instead
  // of passing on a leftover value.
  errno = 0;
  FhErrorCode rc = SchemaLoad(nullptr, text.data(), static_cast<uint32_t>(text.size()), &schema, 0);
  // On success the schema belongs to the caller if out is given, who must release it with
  // XmlFreeSchemaInfo; otherwise it is freed here. On failure out is left untouched.
  if (rc == 0) {
    EXPECT_NE(schema, nullptr);
    if (out)
      *out = schema;
    else
      XmlFreeSchemaInfo(schema);
    return 0;
  }
  // Every refusal has the same return code, so only the detail tells the causes apart. No
  // half-built schema may be handed out either.
  EXPECT_EQ(rc, FH_I84);
  EXPECT_EQ(schema, nullptr);
  return errno;
}

// Dumps in two passes: a null buffer only counts the bytes, then the same call writes them. The
// size word is the room on entry and the bytes written on return.
std::string Dump(const XmlSchemaInfo *schema, uint32_t options = 3) {
  uint32_t size = 0;
  EXPECT_EQ(SchemaDump(nullptr, nullptr, &size, options, schema), 0);
  std::vector<char> buf(size + 1);
  // The room passed is exactly the counted size, although the buffer has one byte more. The dump
  // must therefore fit without asking for space for a terminator.
  uint32_t room = size;
  EXPECT_EQ(SchemaDump(nullptr, buf.data(), &room, options, schema), 0);
  EXPECT_EQ(room, size);
  return std::string(buf.data(), room);
}

TEST(XmlSchemaLoad, OneSchemaPerDetail) {
  fhtest::BindTestHost();
  // The opening tag only; each row that uses it must close the restriction itself.
  const std::string str = "<xs:restriction base=\"xs:string\">";
  struct Case {
    int detail;
    std::string text;
  } cases[] = {
      {0, Wrap("<xs:element name=\"a\" type=\"xs:string\"/>")},
      {0, Wrap("<xs:element name=\"r\"><xs:complexType><xs:sequence><xs:element ref=\"later\"/>"
               "</xs:sequence></xs:complexType></xs:element><xs:element name=\"later\"/>")},
      {0, Wrap("<xs:simpleType name=\"d\"><xs:restriction base=\"xs:decimal\">"
               "<xs:totalDigits value=\"5\"/></xs:restriction></xs:simpleType>")},
      {0, Wrap("<xs:annotation><xs:documentation>any <b>text</b></xs:documentation>"
               "</xs:annotation><xs:element name=\"a\"/>")},
      {2, Wrap("<xs:element name=\"a\"><xs:sequence/></xs:element>")},
      {3, Wrap("<xs:simpleType name=\"d\"><xs:restriction base=\"xs:decimal\">"
               "<xs:maxLength value=\"3\"/></xs:restriction></xs:simpleType>")},
      {3, Wrap("<xs:simpleType name=\"d\"><xs:restriction base=\"xs:int\">"
               "<xs:pattern value=\"x\"/><xs:length value=\"1\"/></xs:restriction></xs:simpleType>")},
      {4, Wrap("<xs:simpleType name=\"s\">" + str + "<xs:maxLength value=\"3\"/>"
               "<xs:maxLength value=\"4\"/></xs:restriction></xs:simpleType>")},
      {5, Wrap("<xs:simpleType name=\"s\">" + str + "<xs:whiteSpace value=\"bad\"/>"
               "</xs:restriction></xs:simpleType>")},
      {6, Wrap("<xs:simpleType name=\"s\">" + str + "<xs:colour value=\"1\"/>"
               "</xs:restriction></xs:simpleType>")},
      {7, Wrap("<xs:simpleType name=\"s\">" + str + "<xs:length/></xs:restriction></xs:simpleType>")},
      {8, Wrap("<xs:simpleType name=\"s\"><xs:restriction/></xs:simpleType>")},
      {9, Wrap("<xs:simpleType>" + str + "</xs:restriction></xs:simpleType>")},
      {9, Wrap("<xs:simpleType name=\"xs:string\">" + str + "</xs:restriction></xs:simpleType>")},
      {9, Wrap("<xs:simpleType name=\"s\">" + str + "</xs:restriction></xs:simpleType>"
               "<xs:simpleType name=\"s\">" + str + "</xs:restriction></xs:simpleType>")},
      {10, Wrap("<xs:element name=\"a\"><xs:simpleType name=\"n\">" + str +
                "</xs:restriction></xs:simpleType></xs:element>")},
      {11, Wrap("<xs:attribute name=\"a\"/><xs:attribute name=\"a\"/>")},
      {11, Wrap("<xs:complexType name=\"c\"><xs:attribute name=\"a\"/><xs:attribute name=\"a\"/>"
                "</xs:complexType>")},
      {12, Wrap("<xs:attribute type=\"xs:string\"/>")},
      {13, Wrap("<xs:attribute name=\"a\" ref=\"b\"/>")},
      {14, Wrap("<xs:attribute ref=\"b\"/>")},
      {15, Wrap("<xs:element name=\"r\"><xs:complexType><xs:sequence><xs:element name=\"a\" "
                "minOccurs=\"3\" maxOccurs=\"2\"/></xs:sequence></xs:complexType></xs:element>")},
      {15, Wrap("<xs:group name=\"g\"><xs:sequence/></xs:group><xs:complexType name=\"c\">"
                "<xs:sequence><xs:group ref=\"g\" minOccurs=\"2\" maxOccurs=\"1\"/></xs:sequence>"
                "</xs:complexType>")},
      {16, Wrap("<xs:element type=\"xs:string\"/>")},
      {17, Wrap("<xs:element name=\"a\" ref=\"b\"/>")},
      {18, Wrap("<xs:element ref=\"b\"/>")},
      {19, Wrap("<xs:element name=\"a\"/><xs:element name=\"a\"/>")},
      {20, Wrap("<xs:bogus/>")},
      {20, "<xs:bogus xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>"},
      {21, "<schema xmlns=\"http://www.w3.org/2001/XMLSchema\"/>"},
      {21, Wrap("", std::string(20, 'p'))},
      {0, Wrap(std::string(1, '<').append(19, 'p').append(":element name=\"a\"/>"),
               std::string(19, 'p'))},
      {21, "<xs:element xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" name=\"a\"/>"},
      {21, "<other/>"},
      {22, Wrap("<xs:import namespace=\"x\"/>")},
      {22, Wrap("<xs:complexType name=\"c\"><xs:simpleContent/></xs:complexType>")},
      {22, Wrap("<xs:complexType name=\"c\"><xs:anyAttribute/></xs:complexType>")},
      {24, Wrap("<xs:group><xs:sequence/></xs:group>")},
      {24, Wrap("<xs:attributeGroup/>")},
      {25, Wrap("<xs:complexType name=\"c\"><xs:attributeGroup name=\"g\"/></xs:complexType>")},
      {26, Wrap("<xs:group name=\"g\"/><xs:group name=\"g\"/>")},
      {27, Wrap("<xs:attributeGroup name=\"g\" ref=\"h\"/>")},
      {28, Wrap("<xs:element name=\"r\"><xs:complexType><xs:sequence><xs:element ref=\"nowhere\"/>"
                "</xs:sequence></xs:complexType></xs:element>")},
      {28, Wrap("<xs:complexType name=\"c\"><xs:attributeGroup ref=\"nowhere\"/></xs:complexType>")},
      {29, Wrap("<xs:complexType/>")},
      {30, Wrap("<xs:simpleType name=\"s\"><xs:restriction base=\"nothing\"/></xs:simpleType>")},
      {kSchemaDetailCycle,
       Wrap("<xs:group name=\"g\"><xs:sequence><xs:group ref=\"h\"/></xs:sequence></xs:group>"
            "<xs:group name=\"h\"><xs:choice><xs:sequence><xs:group ref=\"g\"/></xs:sequence>"
            "</xs:choice></xs:group>")},
      {kSchemaDetailCycle, Wrap("<xs:attributeGroup name=\"a\"><xs:attributeGroup ref=\"a\"/>"
                                "</xs:attributeGroup>")},
      {216, Wrap("<xs:element name=\"a\">")},
      {216, ""},
  };
  // Several rows share a detail, so the schema text is the failure message. Rows worth knowing
  // before a change: a reference to a later element loads, while one to a name that is nowhere
  // declared gives 28, so references are settled only once the declarations are known. A prefix of
  // 19 characters loads and one of 20 gives 21. Detail 216 is 200 plus the reader's result 16,
  // here for an unclosed element and for empty input.
  for (const Case &c : cases) EXPECT_EQ(LoadDetail(c.text), c.detail) << c.text;

  // Groups that each use the next one twice: 2^n declarations for any
  // walk, refused before a lookup has to visit them.
  auto doubling = [](int levels) {
    std::string body = "<xs:group name=\"g0\"><xs:sequence><xs:element name=\"e\"/></xs:sequence></xs:group>";
    for (int i = 1; i <= levels; i++) {
      // Level i refers twice to level i - 1: g1 holds two references to g0, and g2 two to g1.
      std::string me = "g", prev = "g";
      me += std::to_string(i);
      prev += std::to_string(i - 1);
      body += "<xs:group name=\"";
      body += me;
      body += "\"><xs:sequence>";
      for (int k = 0; k < 2; k++) {
        body += "<xs:group ref=\"";
        body += prev;
        body += "\"/>";
      }
      body += "</xs:sequence></xs:group>";
    }
    return Wrap(body);
  };
  // Eight levels stand for 2^8 = 256 uses of the element and load. Forty would be about 10^12, so
  // the loader has to refuse them by some bound; a plain walk would not come back. The groups
  // contain no real cycle, yet share the cycle's detail.
  EXPECT_EQ(LoadDetail(doubling(8)), 0);
  EXPECT_EQ(LoadDetail(doubling(40)), kSchemaDetailCycle);

  // Depth: the schema element is depth 0; an element at depth 200 fails.
  auto deep = [](int depth) {
    std::string open, close;
    for (int i = 1; i < depth; i++) {
      open += "<x:sequence>";
      close = "</x:sequence>" + close;
    }
    return "<x:schema xmlns:x=\"http://www.w3.org/2001/XMLSchema\"><x:group name=\"g\">" + open +
           close + "</x:group></x:schema>";
  };
  EXPECT_EQ(LoadDetail(deep(199)), 0);
  EXPECT_EQ(LoadDetail(deep(200)), kSchemaDetailTooDeep);
}

TEST(XmlSchemaLoad, TypesOfDeclarations) {
  fhtest::BindTestHost();
  XmlSchemaInfo *s = nullptr;
  // One top-level element per rule for types and occurrences. They are told apart below by their
  // position in the sibling list, so the order of these declarations matters.
  ASSERT_EQ(LoadDetail(Wrap("<xs:element name=\"i\" type=\"xs:int\"/>"
                            "<xs:element name=\"u\" type=\"unknown\"/>"
                            "<xs:element name=\"m\" maxOccurs=\"unbounded\"/>"
                            "<xs:element name=\"z\" minOccurs=\"0\" maxOccurs=\"0\"/>"),
                       &s),
            0);
  // Top-level declarations are linked through next in document order.
  SchemaNode *i = s->first, *u = i->next, *m = u->next, *z = m->next;
  // A built-in type is shared and not copied: the node points into the table itself. The id of
  // this entry is its index plus one, 26 and 27.
  EXPECT_EQ(i->type, &gBasicSchemaTypes[26]);
  EXPECT_EQ(i->type->id, 27u);
  EXPECT_TRUE(i->flags & kSfSimple);
  // An element with an unknown type name is accepted and becomes a string, unlike a restriction
  // with an unknown base, which is refused with detail 30.
  EXPECT_STREQ(u->type->name, "xsd:string");
  EXPECT_EQ(m->maxOccurs, kOccursUnbounded);
  EXPECT_EQ(z->maxOccurs, 0) << "maxOccurs 0 stays distinct from unbounded";
  // Ids of declarations read from a schema start at 100 or above, so this one cannot be confused
  // with the built-in type's 27.
  EXPECT_GE(i->id, 100u);
  std::string d = Dump(s);
  // The dump uses the prefix xsd whatever prefix was loaded. It writes out the type that m had
  // only by default, and leaves out occurrence values that equal 1, as the line for i shows.
  EXPECT_NE(d.find("<xsd:element name=\"m\" type=\"xsd:string\" maxOccurs=\"unbounded\"/>"),
            std::string::npos) << d;
  EXPECT_NE(d.find("<xsd:element name=\"z\" type=\"xsd:string\" minOccurs=\"0\" maxOccurs=\"0\"/>"),
            std::string::npos) << d;
  EXPECT_NE(d.find("<xsd:element name=\"i\" type=\"xsd:int\"/>"), std::string::npos) << d;
  XmlFreeSchemaInfo(s);
}

// The shared sample for the dump, field list and file tests. It uses facets, a named group, an
// attribute group, anonymous types, a choice and a reference to an element declared later. The
// field list test spells out the children of shop and item in order, so adding, moving or retyping
// one of them changes its expected strings.
const char *kRich =
    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" id=\"shop\">"
    "<xs:simpleType name=\"code\"><xs:restriction base=\"xs:string\">"
    "<xs:enumeration value=\"A\"/><xs:enumeration value=\"B\"/><xs:maxLength value=\"4\"/>"
    "<xs:minLength value=\"1\"/><xs:pattern value=\"[A-Z]+\"/><xs:whiteSpace value=\"collapse\"/>"
    "</xs:restriction></xs:simpleType>"
    "<xs:simpleType name=\"amount\"><xs:restriction base=\"xs:decimal\">"
    "<xs:totalDigits value=\"8\"/><xs:fractionDigits value=\"2\"/>"
    "<xs:minInclusive value=\"0\"/><xs:maxExclusive value=\"100000\"/>"
    "</xs:restriction></xs:simpleType>"
    "<xs:attributeGroup name=\"stamp\"><xs:attribute name=\"by\" type=\"xs:string\"/>"
    "</xs:attributeGroup>"
    "<xs:group name=\"names\"><xs:sequence><xs:element name=\"first\" type=\"xs:string\"/>"
    "<xs:element name=\"last\" type=\"xs:string\" minOccurs=\"0\"/></xs:sequence></xs:group>"
    "<xs:element name=\"shop\"><xs:complexType><xs:sequence>"
    "<xs:element ref=\"item\"/>"
    "<xs:element name=\"owner\"><xs:complexType><xs:sequence><xs:group ref=\"names\"/></xs:sequence></xs:complexType>"
    "</xs:element></xs:sequence><xs:attribute name=\"opened\" type=\"xs:date\"/>"
    "</xs:complexType></xs:element>"
    "<xs:element name=\"item\"><xs:complexType><xs:sequence>"
    "<xs:element name=\"code\" type=\"code\"/>"
    "<xs:element name=\"price\" type=\"amount\" maxOccurs=\"3\"/>"
    "<xs:element name=\"qty\" type=\"xs:int\" minOccurs=\"0\"/>"
    "<xs:choice><xs:element name=\"a\" type=\"xs:boolean\"/><xs:element name=\"b\">"
    "<xs:simpleType><xs:restriction base=\"xs:string\"><xs:length value=\"2\"/></xs:restriction>"
    "</xs:simpleType></xs:element></xs:choice>"
    "<xs:element name=\"never\" type=\"xs:string\" minOccurs=\"0\" maxOccurs=\"0\"/>"
    "<xs:element name=\"many\" type=\"xs:string\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"
    "</xs:sequence><xs:attributeGroup ref=\"stamp\"/>"
    "<xs:attribute name=\"sku\"><xs:simpleType><xs:restriction base=\"xs:token\">"
    "<xs:maxLength value=\"5\"/></xs:restriction></xs:simpleType></xs:attribute>"
    "</xs:complexType></xs:element></xs:schema>";

// Valid against kRich and against each dump of it. It uses the optional parts as well: the opened
// and by attributes, qty, and many twice.
const char *kValid =
    "<shop opened=\"2024-01-02\"><item sku=\"AB1\" by=\"me\"><code>A</code><price>12.50</price>"
    "<qty>3</qty><a>true</a><many>1</many><many>2</many></item>"
    "<owner><first>Ann</first></owner></shop>";
// Differs from a valid document in one point: the code Z matches the pattern but is not one of the
// enumeration values A and B. It is rejected only if the dump kept the enumeration.
const char *kInvalid =
    "<shop><item><code>Z</code><price>1</price><a>true</a></item><owner><first>A</first></owner>"
    "</shop>";

TEST(XmlSchemaDump, LoadDumpLoadIsAFixpointAndXmllintAcceptsIt) {
  fhtest::BindTestHost();
  XmlSchemaInfo *s = nullptr;
  ASSERT_EQ(LoadDetail(kRich, &s), 0);
  std::string first = Dump(s);
  // An outside validator judges the dump, so an error that loader and dumper share would still
  // show. The pair of documents proves that the schema both accepts and restricts.
  EXPECT_TRUE(fhtest::XmlLintValid(first, kValid)) << first;
  EXPECT_FALSE(fhtest::XmlLintValid(first, kInvalid));
  XmlSchemaInfo *again = nullptr;
  ASSERT_EQ(LoadDetail(first, &again), 0);
  // Dumps are compared instead of the models, as text covers everything the dump can express. What
  // the first dump loses shows up in the validator checks above, not here.
  EXPECT_EQ(Dump(again), first);
  // Every option of the dump gives a schema xmllint accepts; TAB and no
  // line ends load to the same model.
  for (uint32_t options : {0u, 1u, 2u, 5u, 7u}) {
    std::string d = Dump(s, options);
    EXPECT_TRUE(fhtest::XmlLintValid(d, kValid)) << options;
    XmlSchemaInfo *x = nullptr;
    ASSERT_EQ(LoadDetail(d, &x), 0);
    // Always dumped again with the default options, so the layout of d drops out and only the
    // loaded model is compared.
    EXPECT_EQ(Dump(x), first);
    XmlFreeSchemaInfo(x);
  }
  // A copy dumps the same and links every declaration to its copy.
  XmlSchemaInfo *copy = SchemaDup(s);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Dump(copy), first);
  // copyLink is set in the nodes of the source, not of the copy. It has to be read while the copy
  // is alive, which is why the copy is freed after this loop. Only top-level declarations are
  // visited here.
  for (SchemaNode *n = s->first; n; n = n->next)
    if (n->kind == kSkElement || n->kind == kSkAttribute) {
      ASSERT_NE(n->copyLink, nullptr);
      EXPECT_STREQ(n->copyLink->name, n->name);
    }
  XmlFreeSchemaInfo(copy);
  XmlFreeSchemaInfo(again);
  // A two-letter prefix and the prefix "xsd" load alike.
  std::string withXsd = kRich;
  // The loop ends because the replacement "xsd:" does not itself contain "xs:". The namespace
  // declaration has "xs=" and is missed by this loop, so it needs the next one; without it the new
  // prefix would be undeclared.
  for (size_t p; (p = withXsd.find("xs:")) != std::string::npos;) withXsd.replace(p, 3, "xsd:");
  for (size_t p; (p = withXsd.find("xmlns:xs=")) != std::string::npos;) withXsd.replace(p, 9, "xmlns:xsd=");
  XmlSchemaInfo *x = nullptr;
  ASSERT_EQ(LoadDetail(withXsd, &x), 0);
  EXPECT_EQ(Dump(x), first);
  XmlFreeSchemaInfo(x);
  XmlFreeSchemaInfo(s);
}

TEST(XmlSchemaDump, SchemasLearntFromDocumentsAreValidSchemas) {
  fhtest::BindTestHost();
  XfileContext c;
  memset(&c, 0, sizeof c);
  const char *doc = "<r x=\"1\"><a>tt</a><s><q>1</q></s><p c=\"E\">4</p></r>";
  // Loading a document without a schema builds one from what it sees and leaves it in the context.
  // It belongs to the context: XfileReleaseTree ends its use, and it is not freed separately.
  ASSERT_EQ(XfileLoadText(&c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  std::string d = Dump(static_cast<XmlSchemaInfo *>(c.schema));
  // Text beside attributes is the field Record_Text in the model, so a
  // document without such text is what the learnt schema describes.
  EXPECT_TRUE(fhtest::XmlLintValid(d, "<r x=\"1\"><a>t</a><s><q>2</q></s>"
                                      "<p c=\"F\"><Record_Text>5</Record_Text></p></r>")) << d;
  // The element b was not in the document that the schema was learnt from.
  EXPECT_FALSE(fhtest::XmlLintValid(d, "<r><b/></r>"));
  XfileReleaseTree(&c);
}

TEST(XmlSchemaFields, ListsFollowTheTypesOrder) {
  fhtest::BindTestHost();
  XmlSchemaInfo *s = nullptr;
  ASSERT_EQ(LoadDetail(kRich, &s), 0);
  SchemaNode *shop = nullptr, *item = nullptr;
  // The top level also holds types and groups, so the kind is checked before the name. Both
  // elements are needed as parents whose type children are listed below.
  for (SchemaNode *n = s->first; n; n = n->next) {
    if (n->kind == kSkElement && strcmp(n->name, "shop") == 0) shop = n;
    if (n->kind == kSkElement && strcmp(n->name, "item") == 0) item = n;
  }
  ASSERT_TRUE(shop && item);
  char buf[512];
  // The result is a byte count, and the strings below are built from it instead of relying on a
  // terminator. Each item is name, kind and two numbers, with E for a plain element, A for an
  // attribute and R for an element that has child elements. Groups and choices are replaced by
  // their members in place: by from the group stamp comes before sku, and a and b stand next to
  // each other. An element with maxOccurs 0 is still listed.
  uint32_t n = SchemaMakeFieldList(s->first, item->type->children, sizeof buf, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "code,E,0,0;price,E,0,0;qty,E,0,0;a,E,0,0;b,E,0,0;never,E,0,0;"
                                 "many,E,0,0;by,A,0,0;sku,A,0,0;");
  // This variant gives a type letter instead of the two numbers: B for xs:boolean, S for xs:string
  // and a question mark for the other types used here, including xs:int, xs:date and restrictions
  // of string.
  n = SchemaMakeFieldList1(s->first, item->type->children, sizeof buf, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "code,E,?;price,E,?;qty,E,?;a,E,B;b,E,?;never,E,S;many,E,S;"
                                 "by,A,S;sku,A,?;");
  // The referenced element item is listed under the name of its target and as a record set, since
  // the target has children.
  n = SchemaMakeFieldList(s->first, shop->type->children, sizeof buf, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "item,R,0,0;owner,R,0,0;opened,A,0,0;");
  n = SchemaMakeFieldList1(s->first, shop->type->children, sizeof buf, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "opened,A,?;") << "record sets are left out";
  // An item that does not fit is left out; the walk goes on.
  n = SchemaMakeFieldList(s->first, shop->type->children, 12, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "item,R,0,0;");
  n = SchemaMakeFieldList(s->first, shop->type->children, 11, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "");
  XmlFreeSchemaInfo(s);

  // A schema learnt from a document: attributes first when they came
  // first; with values, capacities and occurrence counts of the record.
  XfileContext c;
  memset(&c, 0, sizeof c);
  const char *doc = "<r x=\"1\"><a>tt</a><a>tttt</a><s><q>1</q></s></r>";
  ASSERT_EQ(XfileLoadText(&c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  XmlSchemaInfo *learnt = static_cast<XmlSchemaInfo *>(c.schema);
  SchemaNode *rootType = learnt->first->type;
  // The numbers for a follow from the document: its longest value, "tttt", has 4 characters, and
  // it occurs 2 times. The record set s shows 0 for both.
  n = SchemaMakeFieldList(learnt->first, rootType->children, sizeof buf, buf, nullptr, 0);
  EXPECT_EQ(std::string(buf, n), "x,A,1,1;a,E,4,2;s,R,0,0;");
  // With a record and the last argument 1, the numbers come from that record. The count of s
  // changes from 0 to 1, as this record holds one s.
  n = SchemaMakeFieldList(learnt->first, rootType->children, sizeof buf, buf,
                          static_cast<XmlRecord *>(c.currentRecord), 1);
  EXPECT_EQ(std::string(buf, n), "x,A,3,1;a,E,4,2;s,R,0,1;");
  XfileReleaseTree(&c);
}

TEST(XmlSchemaFields, UpdateRetypesByKind) {
  fhtest::BindTestHost();
  XfileContext c;
  memset(&c, 0, sizeof c);
  // The name n is used for both an attribute and an element, so an update that looked at the name
  // alone would change both or the wrong one.
  const char *doc = "<r n=\"1\" b=\"x\"><n>2</n><m>3</m><s><q>1</q></s></r>";
  ASSERT_EQ(XfileLoadText(&c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  XmlSchemaInfo *s = static_cast<XmlSchemaInfo *>(c.schema);
  SchemaNode *type = s->first->type;
  char buf[256];
  // Reads the model afresh at each call, so every comparison below shows the state after the
  // updates so far. The record set s does not appear in this variant of the list.
  auto list = [&] {
    uint32_t n = SchemaMakeFieldList1(s->first, type->children, sizeof buf, buf, nullptr, 0);
    return std::string(buf, n);
  };
  EXPECT_EQ(list(), "n,A,S;b,A,S;n,E,S;m,E,S;");
  // An update is a flat run of name, kind and type letter separated by commas, without the
  // semicolons that end the items of a list.
  const char *e = "n,E,N";
  EXPECT_EQ(SchemaUpdateFields(s->first, type->children, e, static_cast<uint32_t>(strlen(e))), 0);
  EXPECT_EQ(list(), "n,A,S;b,A,S;n,E,N;m,E,S;") << "only the element";
  // Four items: the attribute n becomes B and the element m becomes N. The item for s is ignored
  // because s is a record set, and the one for b because Q is no known letter. The element n keeps
  // the N from the first update.
  const char *a = "n,A,B,m,E,N,s,E,B,b,A,Q";
  SchemaUpdateFields(s->first, type->children, a, static_cast<uint32_t>(strlen(a)));
  EXPECT_EQ(list(), "n,A,B;b,A,S;n,E,N;m,E,N;") << "record sets and unknown letters untouched";
  // The items are applied one by one, not as a whole: m is already back at S when the overlong
  // name is met, and that change stays. The final item is not reached, so the element n remains N.
  const char *bad = "m,E,S,toolongnamexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,E,S,n,E,S";
  SchemaUpdateFields(s->first, type->children, bad, static_cast<uint32_t>(strlen(bad)));
  EXPECT_EQ(list(), "n,A,B;b,A,S;n,E,N;m,E,S;") << "parsing stops at the malformed item";
  XfileReleaseTree(&c);
}

} // namespace

namespace {

TEST(XmlSchemaFiles, LoadAndDumpThroughRawHandles) {
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/shop.xsd";
  fhtest::WriteFile(path, kRich);
  XmlSchemaInfo *s = nullptr;
  ASSERT_EQ(SchemaLoad(path.c_str(), nullptr, 0, &s, 1), 0);
  // Serves as the reference for the file: both dumps use options 3, so they must agree byte for
  // byte.
  std::string inMemory = Dump(s);
  std::string out = dir + "/out.xsd";
  // Starts at 0 on purpose: with a file name the word is no limit on the room, it only receives
  // the size.
  uint32_t size = 0;
  ASSERT_EQ(SchemaDump(out.c_str(), nullptr, &size, 3, s), 0);
  EXPECT_EQ(fhtest::ReadFile(out), inMemory);
  EXPECT_EQ(size, inMemory.size()) << "the size word gets the bytes written";
  EXPECT_EQ(std::string(pGlobalFhData->scratchArea), out) << "the resolved name is left in the scratch area";
  XmlFreeSchemaInfo(s);
  // The tree writer reaches files the same way.
  XfileContext c;
  memset(&c, 0, sizeof c);
  c.writerOptions = FH_XFW_INDENT | FH_XFW_CRLF;
  ASSERT_EQ(XfileLoadText(&c, kValid, static_cast<uint32_t>(strlen(kValid)), 0), 0u);
  uint32_t counted = 0;
  // With neither a file name nor a buffer the writer only counts. The count must match both the
  // size of the file written next and the number that call reports, with the indentation and CRLF
  // line ends included.
  ASSERT_EQ(XfileWriteDocument(&c, nullptr, nullptr, &counted), 0);
  std::string doc = dir + "/doc.xml";
  uint32_t written = 0;
  ASSERT_EQ(XfileWriteDocument(&c, doc.c_str(), nullptr, &written), 0);
  EXPECT_EQ(fhtest::ReadFile(doc).size(), counted);
  EXPECT_EQ(written, counted);
  EXPECT_TRUE(fhtest::XmlLintWellFormed(fhtest::ReadFile(doc)));
  XfileReleaseTree(&c);
  // A missing schema file is reader result 3.
  errno = 0;
  EXPECT_EQ(SchemaLoad((dir + "/missing.xsd").c_str(), nullptr, 0, &s, 0), FH_I84);
  // Reader results appear in the error cell with 200 added, so result 3 becomes 203, just as 16
  // becomes 216 for malformed text.
  EXPECT_EQ(errno, 203);
  fhtest::RemoveTree(dir);
}

} // namespace
