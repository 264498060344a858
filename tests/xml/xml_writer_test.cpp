// The XML stream writer: escaping, names, the state rules, buffering
// across the 1024-byte buffer and the three kinds of output, with xmllint
// as the judge of every document that is meant to be well-formed.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/test_host.h"
#include "support/xml_lint.h"

namespace {

using Body = std::function<void(XmlWriter *)>;

// The outcome of one run into memory. endRc is kept beside the bytes because some failures, such
// as too little room, show only when FhXmlWriteEnd is called.
struct Output {
  std::string bytes;
  int endRc = 0;
  uint32_t count = 0;
};

// Writes to memory (room bytes) and returns what was written.
Output ToMemory(uint32_t options, const Body &body, uint32_t room = 1 << 20) {
  // An empty vector may give a null data(), so a room of 0 still gets one byte behind it; memRoom
  // below keeps the true room.
  std::vector<uint8_t> buf(room ? room : 1);
  XmlWriter *w = new XmlWriter;
  FhXmlWriteInit(w);
  // Options and the memory target are set after FhXmlWriteInit and before FhXmlWriteStart, the
  // order the other tests keep for options and callbacks too.
  w->options = options | FH_XW_MEMORY;
  w->memPos = buf.data();
  w->memRoom = room;
  EXPECT_EQ(FhXmlWriteStart(w, nullptr), 0);
  body(w);
  Output out;
  out.endRc = FhXmlWriteEnd(w);
  // The writer lowers memRoom by what it stores, so the difference is the length written. It is
  // taken after FhXmlWriteEnd because a short document sits in the writer's buffer until then.
  out.bytes.assign(reinterpret_cast<char *>(buf.data()), room - w->memRoom);
  delete w;
  return out;
}

// Runs a body with no output target and returns the size the document would have. Its result must
// equal the length ToMemory gets for the same body and options.
uint32_t Counted(uint32_t options, const Body &body) {
  XmlWriter *w = new XmlWriter;
  FhXmlWriteInit(w);
  w->options = options | FH_XW_COUNT;
  EXPECT_EQ(FhXmlWriteStart(w, nullptr), 0);
  body(w);
  EXPECT_EQ(FhXmlWriteEnd(w), 0);
  // Read after FhXmlWriteEnd, so that closing tags and whatever was still buffered are in the
  // count.
  uint32_t n = w->byteCount;
  delete w;
  return n;
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kDeclLatin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// One row of the escape table: what a character becomes in element text
// and in an attribute value, and under the options that change it (null:
// as in text).
struct EscapeRow {
  const char *in;
  const char *text;
  // Null stands for what text gives under the same option, so only the two quote rows need a value
  // here.
  const char *attr;
  const char *quotes;  // option 0x80
  const char *latin1;  // option 0x20
  const char *blanks;  // option 0x100
  const char *trimmed; // option 0x10
};

// The input is Latin-1 and the default output UTF-8: byte E9 has the top bits 11 and the low six
// bits 101001, which become C3 and A9. A TAB passes unchanged by default, while LF and CR become
// references; under the blank option all three turn into a blank.
const EscapeRow kEscapes[] = {
    {"\x01", "&#x1;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\x08", "&#x8;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\t", "\t", nullptr, nullptr, nullptr, " ", nullptr},
    {"\n", "&#xA;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\r", "&#xD;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\x0F", "&#xF;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\x10", "&#x10;", nullptr, nullptr, nullptr, " ", nullptr},
    {"\x1F", "&#x1F;", nullptr, nullptr, nullptr, " ", nullptr},
    {"&", "&amp;", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"<", "&lt;", nullptr, nullptr, nullptr, nullptr, nullptr},
    {">", "&gt;", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"\"", "\"", "&quot;", "&quot;", nullptr, nullptr, nullptr},
    {"'", "'", "&apos;", "&apos;", nullptr, nullptr, nullptr},
    {"\xE9", "\xC3\xA9", nullptr, nullptr, "\xE9", nullptr, nullptr},
    {"\xFF", "\xC3\xBF", nullptr, nullptr, "\xFF", nullptr, nullptr},
    {"z", "z", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"  a b  ", "  a b  ", nullptr, nullptr, nullptr, nullptr, "a b"},
};

// A row names only what an option changes; for the row z each column is null, so each option
// expects plain z again.
std::string Pick(const char *column, const EscapeRow &row) { return column ? column : row.text; }

// Each reference is searched with its semicolon, so the one for 1 does not also match those for 10
// and 1F. A new control character in kEscapes needs its own entry here, or its document goes to
// xmllint and is refused.
bool Forbidden(const std::string &s) {
  // Character references to control characters other than TAB, LF, CR
  // make a document that XML 1.0 refuses.
  for (const char *ref : {"&#x1;", "&#x8;", "&#xF;", "&#x10;", "&#x1F;"})
    if (s.find(ref) != std::string::npos) return true;
  return false;
}

TEST(XmlWriterEscaping, EveryRowInTextAndAttributesUnderEachOption) {
  fhtest::BindTestHost();
  struct Variant {
    uint32_t options;
    // A pointer to member selects the column of EscapeRow that holds for the option; null, for no
    // option, selects the text column.
    const char *EscapeRow::*column;
  } variants[] = {{0, nullptr},
                  {FH_XW_QUOTES, &EscapeRow::quotes},
                  {FH_XW_LATIN1, &EscapeRow::latin1},
                  {FH_XW_CTRL_BLANK, &EscapeRow::blanks},
                  {FH_XW_TRIM, &EscapeRow::trimmed}};
  for (const Variant &v : variants) {
    for (const EscapeRow &row : kEscapes) {
      std::string want = v.column ? Pick(row.*(v.column), row) : row.text;
      std::string decl = (v.options & FH_XW_LATIN1) ? kDeclLatin1 : kDecl;
      Output text = ToMemory(v.options, [&](XmlWriter *w) {
        EXPECT_EQ(FhXmlWriteElementString(w, "e", row.in), 0);
      });
      // The cast to uint8_t makes the label of the E9 row 233, where a signed char would print a
      // negative number.
      EXPECT_EQ(text.bytes, decl + "<e>" + want + "</e>")
          << "option " << v.options << " row " << int(static_cast<uint8_t>(row.in[0]));
      // In an attribute value quotes are always references; the blank and
      // trim options act there as well.
      std::string wantAttr = row.attr ? row.attr : want;
      // The body leaves the element open on purpose: FhXmlWriteEnd closes it, and since it has no
      // content it ends in the short form.
      Output attr = ToMemory(v.options, [&](XmlWriter *w) {
        EXPECT_EQ(FhXmlWriteElementStart(w, "e"), 0);
        EXPECT_EQ(FhXmlWriteAttrString(w, "a", row.in), 0);
      });
      EXPECT_EQ(attr.bytes, decl + "<e a=\"" + wantAttr + "\"/>")
          << "option " << v.options << " row " << int(static_cast<uint8_t>(row.in[0]));
      // The test looks at the output and not at the row, so control characters that the blank
      // option replaced are still linted.
      if (!Forbidden(text.bytes)) {
        EXPECT_TRUE(fhtest::XmlLintWellFormed(text.bytes)) << text.bytes;
      }
      if (!Forbidden(attr.bytes)) {
        EXPECT_TRUE(fhtest::XmlLintWellFormed(attr.bytes)) << attr.bytes;
      }
    }
  }
}

TEST(XmlWriterEscaping, BlanksReplaceControlsInTheOutputNotInTheCallersText) {
  fhtest::BindTestHost();
  // A writable array would take a change in place without a fault, so the comparison at the end is
  // what detects one.
  char text[] = "a\nb\x01";
  // A constant string too: writing into it would fault.
  Output out = ToMemory(FH_XW_CTRL_BLANK, [&](XmlWriter *w) {
    FhXmlWriteElementString(w, "e", text);
    FhXmlWriteElementString(w, "f", "c\td");
  });
  // Two root elements are not well-formed XML, so this output is compared byte for byte and not
  // given to xmllint.
  EXPECT_EQ(out.bytes, kDecl + "<e>a b </e><f>c d</f>");
  EXPECT_STREQ(text, "a\nb\x01");
}

TEST(XmlWriterNames, LengthFirstCharacterAndLetters) {
  fhtest::BindTestHost();
  // Names go in as Latin-1 and written holds their UTF-8 form; it is empty for a refused name and
  // then not compared. The rows stand on the limits: 80 characters pass and 81 do not, and D7 and
  // F7, the multiplication and division signs, are the two non-letters from C0 to FF.
  struct Case {
    std::string name;
    int rc;
    std::string written;
  } cases[] = {
      {std::string(80, 'n'), 0, std::string(80, 'n')},
      {std::string(81, 'n'), FH_XW_ERR_NAME_LONG, ""},
      {"1abc", FH_XW_ERR_NAME, ""},
      {"-a", FH_XW_ERR_NAME, ""},
      {".a", FH_XW_ERR_NAME, ""},
      {"", FH_XW_ERR_NAME, ""},
      {"a b", FH_XW_ERR_NAME, ""},
      {"caf\xE9", 0, "caf\xC3\xA9"},
      {"\xC0x", 0, "\xC3\x80x"},
      {"a\xD7", FH_XW_ERR_NAME, ""},
      {"a\xF7", FH_XW_ERR_NAME, ""},
      {"_x:y-z.9", 0, "_x:y-z.9"},
  };
  for (const Case &c : cases) {
    int rc = -1;
    // A Body returns nothing, so the status leaves through the captured rc; the -1 set before
    // shows a body that never ran.
    Output out = ToMemory(0, [&](XmlWriter *w) { rc = FhXmlWriteElementStart(w, c.name.c_str()); });
    EXPECT_EQ(rc, c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(out.bytes, kDecl + "<" + c.written + "/>");
      EXPECT_TRUE(fhtest::XmlLintWellFormed(out.bytes)) << c.name;
    }
  }
  // An attribute name and a PI target are checked the same way.
  int rc = -1;
  ToMemory(0, [&](XmlWriter *w) {
    FhXmlWriteElementStart(w, "e");
    // This name fails on its first character and the PI target below on a later one, so both rules
    // are tried outside element names.
    rc = FhXmlWriteAttrString(w, "9a", "v");
  });
  EXPECT_EQ(rc, FH_XW_ERR_NAME);
  ToMemory(0, [&](XmlWriter *w) { rc = FhXmlWritePI(w, "a\xF7", "x"); });
  EXPECT_EQ(rc, FH_XW_ERR_NAME);
}

TEST(XmlWriterState, ErrorsOfTheCallingOrder) {
  fhtest::BindTestHost();
  struct Case {
    const char *what;
    Body body; // returns through last
    int rc;
  };
  // The bodies store their status here by reference, so last, like the two strings below, must be
  // declared before cases and outlive it.
  int last = 0;
  // These lengths are one past the limit for comments and PI text: LongDocument writes a comment
  // of 1023 and PI text of 1022 without failure.
  std::string k1024(1024, 'k'), k1023(1023, 'k');
  std::vector<Case> cases = {
      {"start twice", [&](XmlWriter *w) { last = FhXmlWriteStart(w, nullptr); }, FH_XW_ERR_STARTED},
      {"attribute after text",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         FhXmlWriteString(w, "t");
         last = FhXmlWriteAttrStart(w, "a");
       },
       FH_XW_ERR_ATTR_OUTSIDE},
      {"attribute after an end tag",
       [&](XmlWriter *w) {
         FhXmlWriteElementString(w, "e", "t");
         last = FhXmlWriteAttrStart(w, "a");
       },
       FH_XW_ERR_ATTR_OUTSIDE},
      {"CDATA of 1024", [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         last = FhXmlWriteCData(w, k1024.c_str());
       }, FH_XW_ERR_TOO_LONG},
      {"comment of 1024", [&](XmlWriter *w) { last = FhXmlWriteComment(w, k1024.c_str()); },
       FH_XW_ERR_TOO_LONG},
      {"PI text of 1023", [&](XmlWriter *w) { last = FhXmlWritePI(w, "p", k1023.c_str()); },
       FH_XW_ERR_TOO_LONG},
      {"element after text",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         // Text closes the element to further markup, and a child element closes it to text: the
         // writer refuses mixed content in either order.
         FhXmlWriteString(w, "t");
         last = FhXmlWriteElementStart(w, "f");
       },
       FH_XW_ERR_AFTER_TEXT},
      {"comment after text",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         FhXmlWriteString(w, "t");
         last = FhXmlWriteComment(w, "c");
       },
       FH_XW_ERR_AFTER_TEXT},
      {"text after an end tag",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         FhXmlWriteElementString(w, "f", "1");
         last = FhXmlWriteString(w, "t");
       },
       FH_XW_ERR_NO_TEXT_HERE},
      {"CDATA after an empty element",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         FhXmlWriteElementStart(w, "f");
         // An element without content counts as a child just as one with text does, so e may no
         // longer take character data.
         FhXmlWriteElementEnd(w);
         last = FhXmlWriteCData(w, "t");
       },
       FH_XW_ERR_NO_TEXT_HERE},
      {"attribute end without attribute",
       [&](XmlWriter *w) {
         FhXmlWriteElementStart(w, "e");
         last = FhXmlWriteAttrEnd(w);
       },
       FH_XW_ERR_NO_ATTR},
      {"a 33rd open element",
       [&](XmlWriter *w) {
         // ASSERT_EQ leaves only this lambda. Should one of the 32 starts fail, last stays -1 and
         // the comparison after the run reports the case.
         for (int i = 0; i < 32; i++) ASSERT_EQ(FhXmlWriteElementStart(w, "d"), 0);
         last = FhXmlWriteElementStart(w, "d");
       },
       FH_XW_ERR_DEPTH},
  };
  for (const Case &c : cases) {
    last = -1;
    Output out = ToMemory(0, [&](XmlWriter *w) {
      c.body(w);
      // The first failure sticks: later calls do nothing and say 0.
      EXPECT_EQ(FhXmlWriteElementStart(w, "later"), 0) << c.what;
      EXPECT_EQ(FhXmlWriteString(w, "later"), 0) << c.what;
    });
    EXPECT_EQ(last, c.rc) << c.what;
    // The end gives 0 as well, so a caller learns of such an error only from the call that first
    // failed.
    EXPECT_EQ(out.endRc, 0) << c.what;
    // Each body fails long before 1024 bytes are put out, so even the declaration is still in the
    // buffer and is dropped with it.
    EXPECT_EQ(out.bytes, "") << c.what << ": nothing is written out after a failure";
  }
  // Before the start: markup gives 13, text 14.
  for (int which = 0; which < 3; which++) {
    XmlWriter *w = new XmlWriter;
    FhXmlWriteInit(w);
    // Counting needs no target, so the refusal can come only from the missing FhXmlWriteStart.
    w->options = FH_XW_COUNT;
    int rc = which == 0   ? FhXmlWriteElementStart(w, "e")
             : which == 1 ? FhXmlWriteComment(w, "c")
                          : FhXmlWriteString(w, "t");
    EXPECT_EQ(rc, which == 2 ? FH_XW_ERR_NO_TEXT_HERE : FH_XW_ERR_NOT_STARTED);
    delete w;
  }
}

TEST(XmlWriterOutput, DefaultShapeMatchesPrintf) {
  fhtest::BindTestHost();
  Output out = ToMemory(FH_XW_INDENT | FH_XW_CRLF, [](XmlWriter *w) {
    FhXmlWriteElementStart(w, "root");
    FhXmlWriteElementStart(w, "rec");
    FhXmlWriteAttrString(w, "id", "7");
    FhXmlWriteElementString(w, "name", "Ann");
    FhXmlWriteElementStart(w, "note");
    FhXmlWriteElementEnd(w);
    FhXmlWriteElementEnd(w);
    FhXmlWriteElementEnd(w);
  });
  // The doubled backslashes reach printf as escapes and become CR LF there, so the expected bytes
  // do not come from the writer. A percent sign added to this text would have to be doubled.
  std::string want = fhtest::RunCommand(
      "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\r\\n<root>\\r\\n  <rec id=\"7\">\\r\\n"
      "    <name>Ann</name>\\r\\n    <note/>\\r\\n  </rec>\\r\\n</root>\\r\\n'");
  EXPECT_EQ(out.bytes, want);
  EXPECT_EQ(out.endRc, 0);
  EXPECT_TRUE(fhtest::XmlLintWellFormed(out.bytes));
  // Without CR LF the document is one line, still indented; a TAB indent
  // of one character per level.
  Output line = ToMemory(FH_XW_INDENT, [](XmlWriter *w) {
    // The indent fields may still be set after the start, as long as no indented markup has been
    // written. The element a, at level 1, gets one TAB; the end tag of root, at level 0, gets
    // none.
    w->indentChar = '\t';
    w->indentCount = 1;
    FhXmlWriteElementStart(w, "root");
    FhXmlWriteElementString(w, "a", "1");
  });
  EXPECT_EQ(line.bytes, kDecl + "<root>\t<a>1</a></root>");
}

// A document that crosses the buffer several times: text with escapes,
// a CDATA section, a 1023-character comment, a PI and a DOCTYPE with a
// 5000-character internal subset.
void LongDocument(XmlWriter *w) {
  std::string subset = "<!ELEMENT doc ANY>";
  while (subset.size() < 5000) subset += "<!-- padding of the subset -->";
  // The loop ends at 18 + 167 * 30 = 5028 characters. Cutting to 4997 takes the last character off
  // the 166th comment, so the next line goes back to the end of the 165th, at 4968, and 32 blanks
  // fill up to 5000. No comment is left half open, which xmllint would refuse.
  subset.resize(5000 - 3);
  subset = subset.substr(0, subset.rfind("-->") + 3);
  while (subset.size() < 5000) subset += " ";
  FhXmlWriteDocType(w, "doc", nullptr, "doc.dtd", subset.c_str());
  FhXmlWriteComment(w, std::string(1023, 'c').c_str());
  FhXmlWriteElementStart(w, "doc");
  std::string text;
  // Every 97th character, from index 0 to 2910, is an ampersand: 31 of them, each growing from 1
  // to 5 bytes. The 3000 characters become 3124 bytes, so the escaped text is longer than three
  // buffers.
  for (int i = 0; i < 3000; i++) text += (i % 97 == 0) ? '&' : static_cast<char>('a' + i % 26);
  FhXmlWriteElementString(w, "t", text.c_str());
  FhXmlWriteElementStart(w, "c");
  FhXmlWriteCData(w, std::string(1000, 'x').c_str());
  FhXmlWriteElementEnd(w);
  FhXmlWritePI(w, "pi", std::string(1022, 'p').c_str());
  FhXmlWriteElementEnd(w);
}

TEST(XmlWriterOutput, PiecesAcrossTheBufferAndCountOnly) {
  fhtest::BindTestHost();
  Output out = ToMemory(FH_XW_INDENT | FH_XW_CRLF, LongDocument);
  // An assertion, since the searches below mean little when the document did not finish.
  ASSERT_EQ(out.endRc, 0);
  EXPECT_TRUE(fhtest::XmlLintWellFormed(out.bytes));
  std::string text;
  for (int i = 0; i < 3000; i++)
    text += (i % 97 == 0) ? std::string("&amp;") : std::string(1, static_cast<char>('a' + i % 26));
  EXPECT_NE(out.bytes.find("<t>" + text + "</t>"), std::string::npos);
  // The writer puts a blank on each side of a comment's text, so the piece is longer than the 1023
  // characters passed in.
  EXPECT_NE(out.bytes.find("<!-- " + std::string(1023, 'c') + " -->\r\n"), std::string::npos);
  EXPECT_NE(out.bytes.find("<![CDATA[" + std::string(1000, 'x') + "]]>"), std::string::npos);
  EXPECT_NE(out.bytes.find("<?pi " + std::string(1022, 'p') + "?>"), std::string::npos);
  EXPECT_NE(out.bytes.find(" SYSTEM \"doc.dtd\" ["), std::string::npos);
  // Comparing both modes on a document of many buffers shows that the count covers each flush and
  // not just the last buffer.
  EXPECT_EQ(Counted(FH_XW_INDENT | FH_XW_CRLF, LongDocument), out.bytes.size());

  // The same bytes through the default file callbacks.
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/long.xml";
  XmlWriter *w = new XmlWriter;
  FhXmlWriteInit(w);
  w->options = FH_XW_INDENT | FH_XW_CRLF;
  ASSERT_EQ(FhXmlWriteStart(w, path.c_str()), 0);
  LongDocument(w);
  EXPECT_EQ(FhXmlWriteEnd(w), 0);
  // The end closes the file and resets the handle, so this is checked before the writer is deleted
  // and the file is read back after it.
  EXPECT_EQ(w->handle, -1);
  delete w;
  EXPECT_EQ(fhtest::ReadFile(path), out.bytes);
  fhtest::RemoveTree(dir);
}

// Callbacks that take every byte but report one fewer, as a full disk might. They are plain
// functions without a context argument, so what they record is static.
struct ShortSink {
  static std::string got;
  // Never reset, so the check for exactly one close holds only while no earlier run uses this
  // sink.
  static int closes;
  static int32_t Open(const char *) { return 5; }
  static int32_t Write(int32_t, const void *b, uint32_t n) {
    got.append(static_cast<const char *>(b), n);
    return static_cast<int32_t>(n) - 1;
  }
  static int32_t Close(int32_t) { return ++closes, 0; }
};
std::string ShortSink::got;
int ShortSink::closes = 0;

TEST(XmlWriterOutput, MemoryRoomAndShortWritesFail) {
  fhtest::BindTestHost();
  // Ten bytes cannot hold even the 38 of the declaration. The empty result shows that no part of
  // the document is stored when the whole does not fit.
  Output small = ToMemory(0, [](XmlWriter *w) { FhXmlWriteElementString(w, "e", "t"); }, 10);
  EXPECT_EQ(small.endRc, FH_XW_ERR_MEMORY);
  EXPECT_EQ(small.bytes, "");
  // Room for exactly the document is enough.
  uint32_t exact = static_cast<uint32_t>(kDecl.size() + 8);
  Output fits = ToMemory(0, [](XmlWriter *w) { FhXmlWriteElementString(w, "e", "t"); }, exact);
  EXPECT_EQ(fits.endRc, 0);
  EXPECT_EQ(fits.bytes, kDecl + "<e>t</e>");

  XmlWriter *w = new XmlWriter;
  FhXmlWriteInit(w);
  w->openFnc = ShortSink::Open;
  w->writeFnc = ShortSink::Write;
  w->closeFnc = ShortSink::Close;
  ASSERT_EQ(FhXmlWriteStart(w, "name"), 0);
  FhXmlWriteElementString(w, "e", "t");
  // The 46 bytes stay in the buffer until the end, so the short write is met there and not in the
  // element call.
  EXPECT_EQ(FhXmlWriteEnd(w), FH_XW_ERR_WRITE);
  EXPECT_EQ(ShortSink::closes, 1) << "the output is closed after a failure";
  // An open that fails, or no name, gives 2.
  FhXmlWriteInit(w);
  // A lambda without captures converts to the function pointer the field needs.
  w->openFnc = [](const char *) { return int32_t(-1); };
  w->writeFnc = ShortSink::Write;
  w->closeFnc = ShortSink::Close;
  EXPECT_EQ(FhXmlWriteStart(w, "name"), FH_XW_ERR_OPEN);
  // Initialised again without setting callbacks, so the missing name is met with the default ones
  // and not with the failing open above.
  FhXmlWriteInit(w);
  EXPECT_EQ(FhXmlWriteStart(w, nullptr), FH_XW_ERR_OPEN);
  delete w;
}

} // namespace
