// The record tree: documents loaded into records, values and record sets,
// looked up by name, and written back byte for byte against hand-written
// fixtures; the depth limit; copies; writes that cannot be made.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/test_host.h"
#include "support/xml_lint.h"
#include "xml/xml_tree.h"

namespace {

// Each test keeps its tree in one of these, so the tree is released at the end of the scope, also
// when an ASSERT leaves the test early. Tests that put a loaded schema into c.schema don't free it
// themselves.
struct Context {
  XfileContext c;
  Context() {
    // Zeroing must come before the options are set. It leaves the schema null and the flags clear,
    // so a load starts without declarations unless a test supplies a schema first.
    memset(&c, 0, sizeof c);
    c.writerOptions = FH_XFW_INDENT | FH_XFW_CRLF;
  }
  ~Context() { XfileReleaseTree(&c); }
};

// Writes in two passes: a call with a null buffer only counts, and a second call fills a buffer of
// the counted size. A failure in either pass returns an empty string, so a test that expects
// failure passes rc to learn the reason.
std::string Write(XfileContext *c, FhErrorCode *rc = nullptr) {
  uint32_t size = 0;
  FhErrorCode r = XfileWriteDocument(c, nullptr, nullptr, &size);
  // The extra byte keeps the vector from being empty, so buf.data() is a real pointer even for a
  // count of 0 and the second call can't be taken for another counting call.
  std::vector<char> buf(size + 1);
  // The second call takes the space available in room and returns the length written there. A
  // separate variable keeps size intact for the comparison below.
  uint32_t room = size;
  if (r == 0) r = XfileWriteDocument(c, nullptr, buf.data(), &room);
  if (rc) *rc = r;
  if (r != 0) return "";
  EXPECT_EQ(room, size) << "counting gives the length written";
  return std::string(buf.data(), room);
}

// Lines joined with CR LF, the last one included: the writer's default
// shape.
std::string Lines(std::initializer_list<const char *> lines) {
  std::string s;
  for (const char *l : lines) s += std::string(l) + "\r\n";
  return s;
}

// The fixture covers the shapes a field can take: attribute with children, attribute with text
// (price), a repeated field (tag), an empty field (note), a field that is simple in one item and
// has a child in the next (size), and an item with nothing in it. Its lines end in LF, while the
// expected output has CR LF, so the line ends must come from the writer.
const char *kShop =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<shop>\n"
    "  <item sku=\"A1\">\n"
    "    <name>Tea</name>\n"
    "    <price currency=\"EUR\">4.50</price>\n"
    "    <tag>green</tag>\n"
    "    <tag>loose</tag>\n"
    "    <tag>organic</tag>\n"
    "    <note/>\n"
    "    <size>small</size>\n"
    "  </item>\n"
    "  <item sku=\"B2\">\n"
    "    <name>Cup</name>\n"
    "    <size><mm>90</mm></size>\n"
    "  </item>\n"
    "  <item></item>\n"
    "  <empty/>\n"
    "</shop>\n";

std::string Text(XmlValue *v) { return v ? std::string(v->simple.text) : "<none>"; }

// Lookups by name are relative to the context's current set and record, which a load leaves at the
// root set and the document element's record. The third argument of XfileFindFieldValue is the
// occurrence, counted from 1; the last is 1 to get a record set and 0 to get a simple value.
TEST(XmlTree, DocumentToTreeAndLookups) {
  fhtest::BindTestHost();
  Context ctx;
  ASSERT_EQ(XfileLoadText(&ctx.c, kShop, strlen(kShop), 0), 0u);
  XmlRecord *shop = static_cast<XmlRecord *>(ctx.c.currentRecord);
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(ctx.c.currentSet, &ctx.c.rootSet);
  // The item record set and its three records (the empty one included).
  XmlValue *items = XfileFindFieldValue(&ctx.c, "item", 1, 1);
  ASSERT_NE(items, nullptr);
  std::vector<XmlRecord *> records;
  for (XmlRecord *r = items->set.firstRecord; r; r = r->next) records.push_back(r);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]->firstValue, nullptr) << "an empty complex element: a record without values";
  // The set and the record are moved as a pair, so that the following lookups are answered from
  // the first item instead of the document element.
  ctx.c.currentSet = reinterpret_cast<XmlRecordSetValue *>(items);
  ctx.c.currentRecord = records[0];
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "$sku", 1, 0)), "A1");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "sku", 1, 0)), "A1") << "attributes also found plain";
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "name", 1, 0)), "Tea");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "tag", 1, 0)), "green");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "tag", 2, 0)), "loose");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "tag", 3, 0)), "organic");
  // The first item has three tags, so occurrence 4 is one past the end and gives null rather than
  // the last tag.
  EXPECT_EQ(XfileFindFieldValue(&ctx.c, "tag", 4, 0), nullptr);
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "note", 1, 0)), "") << "an empty simple element";
  EXPECT_EQ(XfileFindFieldValue(&ctx.c, "nosuch", 1, 0), nullptr);
  // A lookup of an undeclared name also clears lastDeclaration, so a declaration found by an
  // earlier lookup doesn't linger.
  EXPECT_EQ(ctx.c.lastDeclaration, nullptr);
  // Record sets sort after every simple field.
  bool sawSet = false;
  // Values are chained in key order and a record set's key carries kRecordSetBit, so once one set
  // has been seen no simple value may follow.
  for (XmlValue *v = records[0]->firstValue; v; v = v->next) {
    if (IsRecordSet(v)) sawSet = true;
    else EXPECT_FALSE(sawSet) << "a simple value after a record set";
  }
  EXPECT_TRUE(sawSet);
  // The price: an element with an attribute and text is a record set.
  XmlValue *price = XfileFindFieldValue(&ctx.c, "price", 1, 1);
  ASSERT_NE(price, nullptr);
  // Descends one level further: the attribute and the text of price are both fields of its single
  // record, the text under the name Record_Text. That name is found in either case.
  ctx.c.currentSet = reinterpret_cast<XmlRecordSetValue *>(price);
  ctx.c.currentRecord = price->set.firstRecord;
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "$currency", 1, 0)), "EUR");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "Record_Text", 1, 0)), "4.50");
  EXPECT_EQ(Text(XfileFindFieldValue(&ctx.c, "RECORD_TEXT", 1, 0)), "4.50");
  // The greatest length and occurrence of the tag field.
  ctx.c.currentSet = reinterpret_cast<XmlRecordSetValue *>(items);
  ctx.c.currentRecord = records[0];
  // Called for its side effect only: a successful lookup leaves the field's declaration in
  // lastDeclaration, which is read next.
  XfileFindFieldValue(&ctx.c, "tag", 1, 0);
  SchemaNode *tag = static_cast<SchemaNode *>(ctx.c.lastDeclaration);
  ASSERT_NE(tag, nullptr);
  // The longest of green, loose and organic is organic with 7 characters. The declaration keeps
  // this maximum over all the field's values, not the length of the value just found.
  EXPECT_EQ(tag->maxLength, 7u);
  EXPECT_EQ(tag->maxOccurrence, 3u);
}

// One tree is written several times with changed flags and states, so each step builds on the one
// before. The order of the steps matters for the expected texts.
TEST(XmlTree, TreeToDocumentByteForByte) {
  fhtest::BindTestHost();
  Context ctx;
  ASSERT_EQ(XfileLoadText(&ctx.c, kShop, strlen(kShop), 0), 0u);
  // The size of the first item was simple until the second item gave it a
  // child: it is a record set now, and the simple value is not written.
  // The item without values has nothing to write.
  std::string want = Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                            "<shop>",
                            "  <item sku=\"A1\">",
                            "    <name>Tea</name>",
                            "    <price currency=\"EUR\">4.50</price>",
                            "    <tag>green</tag>",
                            "    <tag>loose</tag>",
                            "    <tag>organic</tag>",
                            "    <note/>",
                            "  </item>",
                            "  <item sku=\"B2\">",
                            "    <name>Cup</name>",
                            "    <size>",
                            "      <mm>90</mm>",
                            "    </size>",
                            "  </item>",
                            "  <empty/>",
                            "</shop>"});
  std::string got = Write(&ctx.c);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fhtest::XmlLintWellFormed(got));
  // The written document loads to a tree that writes the same bytes.
  Context again;
  // Loading the output again and comparing with the same text shows that the written form is
  // stable: what was left out the first time doesn't change the second result.
  ASSERT_EQ(XfileLoadText(&again.c, got.data(), static_cast<uint32_t>(got.size()), 0), 0u);
  EXPECT_EQ(Write(&again.c), want);

  // Deleted records are not written; empty fields left out on request.
  XmlValue *items = XfileFindFieldValue(&ctx.c, "item", 1, 1);
  // A state of 1 makes the writer pass over the record, but the record stays linked in the set.
  items->set.firstRecord->state = 1;
  // This removes the empty element from the output. The third item was absent before as well,
  // because it has no values.
  ctx.c.flags |= FH_XF_SKIP_EMPTY;
  EXPECT_EQ(Write(&ctx.c), Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                  "<shop>",
                                  "  <item sku=\"B2\">",
                                  "    <name>Cup</name>",
                                  "    <size>",
                                  "      <mm>90</mm>",
                                  "    </size>",
                                  "  </item>",
                                  "</shop>"}));
  // ISO-8859-1 output, TAB indentation, no line ends.
  ctx.c.flags = FH_XF_LATIN1;
  // The flags were replaced, not extended, so empty fields are written again. Without FH_XFW_CRLF
  // everything stands on one line, yet the tabs still appear: one before item, two before name,
  // three before mm.
  ctx.c.writerOptions = FH_XFW_INDENT | FH_XFW_TAB;
  XmlValue *b2 = XfileFindFieldValue(&ctx.c, "item", 1, 1);
  ctx.c.currentSet = reinterpret_cast<XmlRecordSetValue *>(b2);
  // The item A1 is marked deleted but still first in the list, so B2 is reached through next.
  ctx.c.currentRecord = b2->set.firstRecord->next;
  XmlValue *name = XfileFindFieldValue(&ctx.c, "name", 1, 0);
  ASSERT_NE(name, nullptr);
  // The text is overwritten in place, so it must not outgrow the old value: two characters and the
  // terminator take 3 bytes where "Cup" needed 4. The byte E9 is then expected unchanged in the
  // ISO-8859-1 output.
  strcpy(name->simple.text, "T\xE9");
  // The lookup above needed the current set at the items; it goes back to the root set before the
  // whole document is written.
  ctx.c.currentSet = &ctx.c.rootSet;
  EXPECT_EQ(Write(&ctx.c), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><shop>\t<item sku=\"B2\">"
                           "\t\t<name>T\xE9</name>\t\t<size>\t\t\t<mm>90</mm>\t\t</size>\t</item>"
                           "\t<empty/></shop>");
}

// Each case is loaded into a fresh context and written with the default options. In the
// interleaved case the input order 1, x, 2, 3 comes out as 1, 2, 3, x: values are grouped by
// field, and the order between different fields is not kept.
TEST(XmlTree, EdgeCasesRoundTrip) {
  fhtest::BindTestHost();
  struct Case {
    const char *what;
    const char *in;
    std::string out;
  } cases[] = {
      {"the document element is written even when empty", "<shop/>",
       Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<shop/>"})},
      {"attributes of the document element", "<r v=\"1\" w=\"&lt;\"><a>x</a></r>",
       Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r v=\"1\" w=\"&lt;\">",
              "  <a>x</a>", "</r>"})},
      {"escapes and accented text", "<r><a>a&amp;b \xC3\xA9 \"q\"</a></r>",
       Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r>", "  <a>a&amp;b \xC3\xA9 \"q\"</a>",
              "</r>"})},
      {"occurrences in order, interleaved fields grouped by declaration",
       "<r><a>1</a><b>x</b><a>2</a><a>3</a></r>",
       Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r>", "  <a>1</a>", "  <a>2</a>",
              "  <a>3</a>", "  <b>x</b>", "</r>"})},
      {"nested record sets", "<r><o id=\"1\"><l><q>2</q></l><l><q>3</q></l></o></r>",
       Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r>", "  <o id=\"1\">", "    <l>",
              "      <q>2</q>", "    </l>", "    <l>", "      <q>3</q>", "    </l>", "  </o>",
              "</r>"})},
  };
  for (const Case &c : cases) {
    Context ctx;
    ASSERT_EQ(XfileLoadText(&ctx.c, c.in, strlen(c.in), 0), 0u) << c.what;
    std::string got = Write(&ctx.c);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_TRUE(fhtest::XmlLintWellFormed(got)) << c.what;
  }
}

TEST(XmlTree, ValuesLongerThanTheDeclaredTextField) {
  fhtest::BindTestHost();
  // Found by the fuzz target: a value longer than three characters is
  // stored behind the value's head, never indexed through its declared
  // four-byte field.
  Context ctx;
  // The first a has a child, which makes the field a record set; the second holds only the text
  // x>c/>. Its five characters and terminator don't fit four bytes. The bare > signs are accepted
  // on input and written as &gt;.
  const char *doc = "<r><a><b>1</b></a><a>x>c/></a></r>";
  ASSERT_EQ(XfileLoadText(&ctx.c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  EXPECT_EQ(Write(&ctx.c), Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r>", "  <a>",
                                  "    <b>1</b>", "  </a>", "  <a>x&gt;c/&gt;</a>", "</r>"}));
}

TEST(XmlTree, ControlCharactersAreWrittenSoTheFileReadsBack) {
  fhtest::BindTestHost();
  Context ctx;
  ASSERT_EQ(XfileLoadText(&ctx.c, "<r><a>x</a></r>", 15, 0), 0u);
  XmlValue *a = XfileFindFieldValue(&ctx.c, "a", 1, 0);
  ASSERT_NE(a, nullptr);
  XmlRecord *r = static_cast<XmlRecord *>(ctx.c.currentRecord);
  // The key is read before the call removes the value, so the pointer a must not be used after
  // this line.
  XfileRemoveKey(r, a->key);
  // The lookup of "a" left its declaration in lastDeclaration, which lets the replacement take the
  // same field. The literal is split because \x01b would be read as a single hex escape. The
  // length 8 counts the control characters too.
  XfileAddSimpleValue(r, static_cast<SchemaNode *>(ctx.c.lastDeclaration), "a\x01" "b\tc\nd\x1F", 8);
  std::string got = Write(&ctx.c);
  // The characters 01 and 1F become spaces, the tab stays as it is, and the line feed becomes a
  // character reference.
  EXPECT_NE(got.find("<a>a b\tc&#xA;d </a>"), std::string::npos) << got;
  EXPECT_TRUE(fhtest::XmlLintWellFormed(got));
  Context back;
  EXPECT_EQ(XfileLoadText(&back.c, got.data(), static_cast<uint32_t>(got.size()), FH_XR_KEEP_CTRL), 0u);
}

TEST(XmlTree, LongRecordsKeepTheirOccurrences) {
  fhtest::BindTestHost();
  std::string doc = "<r>";
  for (int i = 1; i <= 50000; i++) {
    doc += "<a>";
    doc += std::to_string(i);
    doc += "</a>";
    // After every 10000th a come one s and one b, so the record ends up with 50000 values of a,
    // five records in the one set s, and five values of b, all interleaved on input.
    if (i % 10000 == 0) doc += "<s><q>1</q></s><b>x</b>";
  }
  doc += "</r>";
  Context ctx;
  ASSERT_EQ(XfileLoadText(&ctx.c, doc.data(), static_cast<uint32_t>(doc.size()), 0), 0u);
  XmlRecord *r = static_cast<XmlRecord *>(ctx.c.currentRecord);
  // expect is the occurrence and also the text due for the next a, since the document numbers them
  // from 1. It therefore ends one past the last, at 50001.
  uint32_t expect = 1, sets = 0, bs = 0;
  uint32_t lastKey = 0;
  for (XmlValue *v = r->firstValue; v; v = v->next) {
    // Keys may repeat, because all occurrences of a field share one, but they must never fall
    // along the chain.
    EXPECT_GE(v->key, lastKey);
    lastKey = v->key;
    if (IsRecordSet(v)) {
      sets++;
      uint32_t records = 0;
      for (XmlRecord *x = v->set.firstRecord; x; x = x->next) records++;
      EXPECT_EQ(records, 5u);
    } else if (v->simple.text[0] == 'x') {
      // Only b holds a text starting with x; the values of a start with a digit. Occurrences are
      // counted per field, so b runs from 1 to 5 regardless of the many a values.
      EXPECT_EQ(v->occurrence, ++bs);
    } else {
      // ASSERT stops at the first wrong value; EXPECT could report tens of thousands of failures
      // after a single slip.
      ASSERT_EQ(v->occurrence, expect);
      ASSERT_EQ(std::string(v->simple.text), std::to_string(expect));
      expect++;
    }
  }
  EXPECT_EQ(expect, 50001u);
  EXPECT_EQ(sets, 1u);
  EXPECT_EQ(bs, 5u);
}

TEST(XmlTree, DepthLimit) {
  fhtest::BindTestHost();
  // Both loops run to depth inclusive, so nested(n) holds n + 1 elements. nested(199) is 200
  // levels and loads; nested(200) is 201 levels and is the first to be refused.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i <= depth; i++) s += "<d>";
    s += "x";
    for (int i = 0; i <= depth; i++) s += "</d>";
    return s;
  };
  std::string ok = nested(199);
  Context a;
  EXPECT_EQ(XfileLoadText(&a.c, ok.data(), static_cast<uint32_t>(ok.size()), 0), 0u);
  std::string deep = nested(200);
  Context b;
  EXPECT_EQ(XfileLoadText(&b.c, deep.data(), static_cast<uint32_t>(deep.size()), 0),
            kTreeDetailTooDeep);
  EXPECT_EQ(b.c.schema, nullptr) << "what the failed parse built is freed";
  // Far beyond the limit the result must be the same detail code, so the parse has to stop at the
  // limit instead of descending through all 5001 levels.
  std::string deeper = nested(5000);
  Context c;
  EXPECT_EQ(XfileLoadText(&c.c, deeper.data(), static_cast<uint32_t>(deeper.size()), 0),
            kTreeDetailTooDeep);
}

// Checks which detail code a load returns against a given schema. With FH_XF_FIXED, undeclared
// elements and attributes are refused; without it, the same undeclared b is accepted. The document
// element is stricter: q is undeclared and s is declared with a simple type, and both are refused
// even with no flags set.
TEST(XmlTree, ParseDetails) {
  fhtest::BindTestHost();
  const char *schemaText =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:element name=\"r\"><xs:complexType><xs:sequence>"
      "<xs:element name=\"a\" type=\"xs:string\"/></xs:sequence>"
      "<xs:attribute name=\"v\"/></xs:complexType></xs:element>"
      "<xs:element name=\"s\" type=\"xs:string\"/></xs:schema>";
  struct Case {
    const char *doc;
    uint32_t flags;
    uint32_t detail;
  } cases[] = {
      {"<r v=\"1\"><a>x</a></r>", FH_XF_FIXED, 0},
      {"<r><b>x</b></r>", FH_XF_FIXED, kTreeDetailNotInSchema},
      {"<r w=\"1\"/>", FH_XF_FIXED, kTreeDetailNotInSchema},
      {"<r><a><c/></a></r>", FH_XF_FIXED, kTreeDetailNotInSchema},
      {"<r><b>x</b></r>", 0, 0},
      {"<q/>", 0, kTreeDetailRoot},
      {"<s>x</s>", 0, kTreeDetailRoot},
      {"<r><a>x</r>", 0, 216},
  };
  for (const Case &c : cases) {
    // The schema is loaded anew for each case, since a load without FH_XF_FIXED accepts new fields
    // and one case must not influence the next.
    XmlSchemaInfo *schema = nullptr;
    ASSERT_EQ(SchemaLoad(nullptr, schemaText, static_cast<uint32_t>(strlen(schemaText)), &schema, 0), 0);
    Context ctx;
    // Schema and flags have to be in the context before the load, which checks the document
    // against them.
    ctx.c.schema = schema;
    ctx.c.flags = c.flags;
    EXPECT_EQ(XfileLoadText(&ctx.c, c.doc, static_cast<uint32_t>(strlen(c.doc)), 0), c.detail) << c.doc;
  }
}

TEST(XmlTree, CopiesWriteTheSameDocumentAndFreeCleanly) {
  fhtest::BindTestHost();
  Context ctx;
  ASSERT_EQ(XfileLoadText(&ctx.c, kShop, strlen(kShop), 0), 0u);
  std::string original = Write(&ctx.c);
  Context copy;
  // The schema is duplicated before the copy is put together, because the duplicate of the root
  // declaration is found through the copyLink of the original one.
  XmlSchemaInfo *schema = SchemaDup(static_cast<XmlSchemaInfo *>(ctx.c.schema));
  ASSERT_NE(schema, nullptr);
  // Starts as failed, so the check below passes only if XfileCopyRecords itself reports success by
  // setting 0.
  int failed = 1;
  XmlRecord *records = XfileCopyRecords(static_cast<XmlRecord *>(ctx.c.rootSet.firstRecord), &failed);
  ASSERT_EQ(failed, 0);
  copy.c.schema = schema;
  SchemaNode *rootDecl = static_cast<SchemaNode *>(ctx.c.rootSet.declaration);
  // The copied context is assembled by hand: its root set must name the duplicated declaration,
  // not the original one, or the copy would depend on the other context's schema.
  copy.c.rootSet.declaration = rootDecl->copyLink;
  copy.c.rootSet.firstRecord = records;
  copy.c.currentSet = &copy.c.rootSet;
  EXPECT_EQ(Write(&copy.c), original);
  // The copy stands alone: changing the original leaves it as it was.
  static_cast<XmlRecord *>(ctx.c.rootSet.firstRecord)->firstValue = nullptr;
  EXPECT_EQ(Write(&copy.c), original);
  // The copied record-set values name the copied declarations.
  XmlRecord *shop = records;
  for (XmlValue *v = shop->firstValue; v; v = v->next)
    if (IsRecordSet(v)) {
      bool inCopy = false;
      for (SchemaNode *n = schema->first; n; n = n->next) inCopy |= n == rootDecl->copyLink;
      EXPECT_TRUE(inCopy);
      EXPECT_NE(v->set.declaration, nullptr);
    }
}

TEST(XmlTree, ChildFieldsBesideTextCannotBeWritten) {
  fhtest::BindTestHost();
  Context ctx;
  // The attribute together with the text makes p a record set, which is why it is looked up with 1
  // as the last argument.
  const char *doc = "<r><p c=\"EUR\">4</p></r>";
  ASSERT_EQ(XfileLoadText(&ctx.c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  XmlValue *p = XfileFindFieldValue(&ctx.c, "p", 1, 1);
  ASSERT_NE(p, nullptr);
  // A field declared after the text field: text first, then a child.
  SchemaNode *extra = XfileAddDeclaration(&ctx.c, p, "extra", 0, 0);
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(XfileAddSimpleValue(p->set.firstRecord, extra, "v", 1), nullptr);
  FhErrorCode rc = 0;
  // The failure shows in three places: no text is returned, rc holds the library's error code, and
  // errno holds 300 plus the writer's own code, which names the exact reason.
  EXPECT_EQ(Write(&ctx.c, &rc), "");
  EXPECT_EQ(rc, FH_I83);
  EXPECT_EQ(errno, 300 + FH_XW_ERR_AFTER_TEXT);
}

TEST(XmlTree, AttributesBehindAnAttributeGroupAreWritten) {
  fhtest::BindTestHost();
  const char *schemaText =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:attributeGroup name=\"g\"><xs:attribute name=\"a\"/></xs:attributeGroup>"
      "<xs:element name=\"r\"><xs:complexType><xs:sequence>"
      "<xs:element name=\"e\" type=\"xs:string\"/></xs:sequence>"
      "<xs:attributeGroup ref=\"g\"/></xs:complexType></xs:element></xs:schema>";
  XmlSchemaInfo *schema = nullptr;
  ASSERT_EQ(SchemaLoad(nullptr, schemaText, static_cast<uint32_t>(strlen(schemaText)), &schema, 0), 0);
  Context ctx;
  ctx.c.schema = schema;
  // The attribute a is declared only through the group reference, and learnt is not in the schema
  // at all; it is accepted because the context's flags are zero. Both must appear in the start
  // tag, a first.
  const char *doc = "<r a=\"1\" learnt=\"2\"><e>x</e></r>";
  ASSERT_EQ(XfileLoadText(&ctx.c, doc, static_cast<uint32_t>(strlen(doc)), 0), 0u);
  EXPECT_EQ(Write(&ctx.c), Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                  "<r a=\"1\" learnt=\"2\">", "  <e>x</e>", "</r>"}));
}

} // namespace

namespace {

// Works on the list functions directly, without a document or a context. The set and the
// declarations live on the stack and are zeroed by hand, so only the records have to be freed at
// the end.
TEST(XmlTreeOperations, RecordListsAndValues) {
  fhtest::BindTestHost();
  XmlValue set;
  memset(&set, 0, sizeof set);
  set.key = kRecordSetBit | 200;
  XmlRecord *a = XfileAppendRecord(&set);
  EXPECT_EQ(set.lastRecord, nullptr) << "the first record does not set the last record";
  XmlRecord *b = XfileAppendRecord(&set);
  EXPECT_EQ(set.lastRecord, b);
  XmlRecord *c = XfileAppendRecord(&set);
  XmlRecord *head = XfileInsertRecordBefore(&set, a);
  XmlRecord *mid = XfileInsertRecordBefore(&set, c);
  // This call gets only the address of the first-record pointer, not the set. Adding at the head
  // leaves lastRecord alone, as the check for c below confirms.
  XmlRecord *top = XfileInsertRecordAtHead(&set.set.firstRecord);
  std::vector<XmlRecord *> want = {top, head, a, b, mid, c};
  std::vector<XmlRecord *> forward, backward;
  for (XmlRecord *r = set.set.firstRecord; r; r = r->next) forward.push_back(r);
  EXPECT_EQ(forward, want);
  // Walks the prev links from the last record and inserts each at the front, so both directions
  // can be compared with the same expected order.
  for (XmlRecord *r = c; r; r = r->prev) backward.insert(backward.begin(), r);
  EXPECT_EQ(backward, want);
  EXPECT_EQ(set.lastRecord, c);

  // Values sort by key, equal keys in arrival order with rising occurrences.
  SchemaNode d1, d2, ds;
  memset(&d1, 0, sizeof d1);
  memset(&d2, 0, sizeof d2);
  memset(&ds, 0, sizeof ds);
  // The ids run against the order in which the values are added, so that only sorting can give the
  // expected chain. The record set has the lowest id, 100, and still comes last because
  // kRecordSetBit raises its key above 110 and 120.
  d1.id = 120;
  d2.id = 110;
  ds.id = 100;
  XfileAddRecordSet(a, &ds);
  XfileAddSimpleValue(a, &d1, "x", 1);
  // A null text with length 0 is allowed and is stored as an empty string, as checked further
  // down.
  XfileAddSimpleValue(a, &d2, nullptr, 0);
  XfileAddSimpleValue(a, &d1, "yyyyy", 5);
  XfileAddSimpleValue(a, &d1, "z", 1);
  std::vector<std::pair<uint32_t, uint16_t>> keys;
  for (XmlValue *v = a->firstValue; v; v = v->next) keys.push_back({v->key, v->occurrence});
  std::vector<std::pair<uint32_t, uint16_t>> wantKeys = {
      {110, 1}, {120, 1}, {120, 2}, {120, 3}, {100 | kRecordSetBit, 1}};
  EXPECT_EQ(keys, wantKeys);
  // The maximum comes from "yyyyy"; the shorter "z" added afterwards doesn't lower it.
  EXPECT_EQ(d1.maxLength, 5u);
  EXPECT_EQ(d1.maxOccurrence, 3u);
  EXPECT_EQ(XfileFindValue(a, 120, 2)->simple.capacity, 5u);
  EXPECT_EQ(XfileFindValue(a, 120, 3)->simple.capacity, 3u) << "capacity is at least 3";
  EXPECT_STREQ(XfileFindValue(a, 110, 1)->simple.text, "");
  // Removes all three occurrences of key 120 in one call and must join 110 to the record set
  // behind them.
  XfileRemoveKey(a, 120);
  keys.clear();
  for (XmlValue *v = a->firstValue; v; v = v->next) keys.push_back({v->key, v->occurrence});
  wantKeys = {{110, 1}, {100 | kRecordSetBit, 1}};
  EXPECT_EQ(keys, wantKeys);
  XfileFreeRecords(set.set.firstRecord);
}

TEST(XmlTreeOperations, ReferencedDeclarationsCountAsSimple) {
  fhtest::BindTestHost();
  const char *schemaText =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:element name=\"shop\"><xs:complexType><xs:sequence><xs:element ref=\"item\"/>"
      "</xs:sequence></xs:complexType></xs:element>"
      "<xs:element name=\"item\"><xs:complexType><xs:sequence>"
      "<xs:element name=\"code\"/></xs:sequence></xs:complexType></xs:element></xs:schema>";
  const char *doc = "<shop><item><code>A</code></item></shop>";
  // The same document is loaded with a fixed schema and with one that may grow. The reference to
  // item counts as simple although the global item has a child, so the code element is refused in
  // the first pass and accepted in the second.
  for (uint32_t flags : {static_cast<uint32_t>(FH_XF_FIXED), 0u}) {
    XmlSchemaInfo *schema = nullptr;
    ASSERT_EQ(SchemaLoad(nullptr, schemaText, static_cast<uint32_t>(strlen(schemaText)), &schema, 0), 0);
    Context ctx;
    ctx.c.schema = schema;
    ctx.c.flags = flags;
    uint32_t detail = XfileLoadText(&ctx.c, doc, static_cast<uint32_t>(strlen(doc)), 0);
    if (flags) {
      EXPECT_EQ(detail, kTreeDetailNotInSchema) << "a reference with children needs a new type";
    } else {
      ASSERT_EQ(detail, 0u);
      EXPECT_EQ(Write(&ctx.c), Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<shop>",
                                      "  <item>", "    <code>A</code>", "  </item>", "</shop>"}));
    }
  }
}

} // namespace
