// The reader over expat: what the element handlers see (names, attributes
// and text in ISO-8859-1, depths), how a file is cut into pieces, and the
// refusal of documents that declare entities.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/test_host.h"

namespace {

// Collects what one parse reports, in order. Both handlers reach it through the reader's userData
// and push one string per call, so comparing the whole vector checks order, depth, names and text
// at once.
struct Events {
  std::vector<std::string> log;
};

// Attributes come as name, value, name, value and end at a null name; a null array is accepted
// too. `<p c="EUR">` below the root is logged as "S1:p c=EUR".
void OnStart(XmlReader *r, const char *name, const char **attrs) {
  std::string e = "S";
  e += std::to_string(r->depth);
  e += ":";
  e += name;
  for (const char **a = attrs; a && a[0]; a += 2) e += std::string(" ") + a[0] + "=" + a[1];
  static_cast<Events *>(r->userData)->log.push_back(e);
}

// The depth seen here is one higher than the one OnStart saw for the same element: `<a>` as root
// logs "S0:a" and then "E1:a=". The text is taken by pointer and length, and the strlen check
// would catch both a lost terminator and a NUL inside the text. It also needs a non-null text for
// elements that have none.
void OnEnd(XmlReader *r, const char *name) {
  std::string text(r->text, r->textLength);
  EXPECT_EQ(strlen(r->text), r->textLength) << "the text stays NUL-terminated";
  std::string e = "E";
  e += std::to_string(r->depth);
  e += ":";
  e += name;
  e += "=";
  e += text;
  static_cast<Events *>(r->userData)->log.push_back(e);
}

// Parses from memory: the null file name goes with memPos and memLeft as the source. Everything
// else in the reader must be zero, hence the memset. The check that the text buffer is gone runs
// for failed parses as well, so early exits have to free it too.
int ParseMemory(const std::string &doc, Events *ev, uint16_t flags = 0) {
  XmlReader r;
  memset(&r, 0, sizeof r);
  r.memPos = doc.data();
  r.memLeft = static_cast<uint32_t>(doc.size());
  r.startHandler = OnStart;
  r.endHandler = OnEnd;
  r.userData = ev;
  r.flags = flags;
  int rc = FhXmlReadStart(&r, nullptr);
  EXPECT_EQ(r.text, nullptr) << "the text buffer is freed";
  return rc;
}

// File callbacks over a string, with a cap on what one read gives and a
// log of every read.
struct FakeFile {
  static std::string doc;
  static size_t pos;
  static uint32_t cap;
  // Compared with reads.size() before the current read is logged, so it counts from zero: 1 lets
  // the first read succeed and fails the second.
  static int32_t failAt; // read number that answers -1, or -1
  static std::vector<std::pair<uint32_t, int32_t>> reads;
  static int opens, readOnlyOpens, closes;
  // The comma expression rewinds, counts the open and returns 3 as the handle; Read and Close
  // ignore the handle's value.
  static int32_t Open(const char *) { return pos = 0, ++opens, 3; }
  static int32_t OpenRO(const char *) { return pos = 0, ++readOnlyOpens, 3; }
  static int32_t Read(int32_t, void *buf, uint32_t n) {
    int32_t got;
    if (failAt >= 0 && static_cast<int32_t>(reads.size()) == failAt) {
      got = -1;
    } else {
      // The smallest of the request, the cap and what is left. At the end of the document this is
      // 0, which is how the reader learns that the file is finished.
      size_t take = std::min<size_t>({n, cap, doc.size() - pos});
      memcpy(buf, doc.data() + pos, take);
      pos += take;
      got = static_cast<int32_t>(take);
    }
    reads.push_back({n, got});
    return got;
  }
  static int32_t Close(int32_t) { return ++closes, 0; }
  // The state is static and so carries over from one parse to the next. Call this before each
  // ParseFake, or the counters and the read log of the previous run are counted in.
  static void Reset(const std::string &d) {
    doc = d;
    pos = 0;
    cap = UINT32_MAX;
    failAt = -1;
    reads.clear();
    opens = readOnlyOpens = closes = 0;
  }
};
std::string FakeFile::doc;
size_t FakeFile::pos;
uint32_t FakeFile::cap;
int32_t FakeFile::failAt;
std::vector<std::pair<uint32_t, int32_t>> FakeFile::reads;
int FakeFile::opens, FakeFile::readOnlyOpens, FakeFile::closes;

// Sets both open callbacks so that a test can tell from the counters which one the reader chose.
// The name "doc" only selects file input; the fake opens ignore it.
int ParseFake(Events *ev, uint16_t flags = 0) {
  XmlReader r;
  memset(&r, 0, sizeof r);
  r.openFnc = FakeFile::Open;
  r.openReadOnlyFnc = FakeFile::OpenRO;
  r.readFnc = FakeFile::Read;
  r.closeFnc = FakeFile::Close;
  r.startHandler = OnStart;
  r.endHandler = OnEnd;
  r.userData = ev;
  r.flags = flags;
  return FhXmlReadStart(&r, "doc");
}

TEST(XmlReaderText, WhatTheHandlersSee) {
  fhtest::BindTestHost();
  struct Case {
    const char *what;
    std::string doc;
    uint16_t flags;
    std::vector<std::string> log;
  } cases[] = {
      {"LF, CR and TAB dropped", "<a>x\ny\rz\tw</a>", 0, {"S0:a", "E1:a=xyzw"}},
      {"kept with 0x100 (the parser makes CR a LF)", "<a>x\ny\rz\tw</a>", FH_XR_KEEP_CTRL,
       {"S0:a", "E1:a=x\ny\nz\tw"}},
      {"two-byte sequence", "<a>abc\xC3\xA9</a>", 0, {"S0:a", "E1:a=abc\xE9"}},
      {"three-byte sequence", "<a>\xE2\x82\xACx</a>", 0, {"S0:a", "E1:a=?x"}},
      {"four-byte sequence", "<a>\xF0\x9F\x98\x80x\xC3\xBF</a>", 0, {"S0:a", "E1:a=?x\xFF"}},
      {"names and attributes converted, the end tag's name too",
       "<\xC3\xA9l k\xC3\xA9=\"\xC3\xA0\xE2\x82\xAC\"/>", 0,
       {"S0:\xE9l k\xE9=\xE0?", "E1:\xE9l="}},
      {"text only in elements without children",
       "<r><p c=\"EUR\">12</p><q>t<s/>u</q></r>", 0,
       {"S0:r", "S1:p c=EUR", "E2:p=12", "S1:q", "S2:s", "E3:s=", "E2:q=", "E1:r="}},
      {"CDATA collected like text", "<a><![CDATA[<x>&]]>y</a>", 0, {"S0:a", "E1:a=<x>&y"}},
      {"references resolved", "<a>&lt;&#xE9;&#x20AC;</a>", 0, {"S0:a", "E1:a=<\xE9?"}},
  };
  // Each row is parsed with a fresh log. Characters up to U+00FF become one byte, so C3 A9 gives
  // E9, while E2 82 AC (U+20AC) has no ISO-8859-1 code and gives a single "?". In the row with
  // `<q>t<s/>u</q>` both "t" and "u" are dropped, because q has a child.
  for (const Case &c : cases) {
    Events ev;
    EXPECT_EQ(ParseMemory(c.doc, &ev, c.flags), 0) << c.what;
    EXPECT_EQ(ev.log, c.log) << c.what;
  }
}

TEST(XmlReaderText, LongTextGrowsPastTheFirstBuffer) {
  fhtest::BindTestHost();
  std::string text;
  // The alphabet repeats every 26 characters, so text lost or doubled while the buffer grows would
  // normally shift the pattern and not just change the length. The two-byte character at the end
  // checks that conversion still works after the growth.
  for (int i = 0; i < 200000; i++) text += static_cast<char>('a' + i % 26);
  Events ev;
  ASSERT_EQ(ParseMemory("<a>" + text + "\xC3\xA9</a>", &ev), 0);
  ASSERT_EQ(ev.log.size(), 2u);
  EXPECT_EQ(ev.log[1], "E1:a=" + text + "\xE9");
}

TEST(XmlReaderPieces, FilesAreReadUntilFullOrEmpty) {
  fhtest::BindTestHost();
  // Exactly 4095 bytes: a full piece, then an empty final one.
  std::string doc = "<a>" + std::string(4095 - 7, 'x') + "</a>";
  // The tags take 3 + 4 = 7 bytes, which leaves 4088 for the text. The size matters: one byte less
  // and the first read would no longer fill the piece.
  ASSERT_EQ(doc.size(), 4095u);
  FakeFile::Reset(doc);
  Events ev;
  ASSERT_EQ(ParseFake(&ev), 0);
  std::vector<std::pair<uint32_t, int32_t>> want = {{4095, 4095}, {4095, 0}};
  EXPECT_EQ(FakeFile::reads, want);
  EXPECT_EQ(FakeFile::closes, 1);
  EXPECT_EQ(ev.log.back(), "E1:a=" + std::string(4088, 'x'));

  // Short reads do not end the document: the same events as from memory.
  std::string big = "<r>";
  for (int i = 0; i < 2000; i++) big += "<f n=\"" + std::to_string(i) + "\">v" + std::to_string(i) + "</f>";
  big += "</r>";
  Events fromMemory;
  ASSERT_EQ(ParseMemory(big, &fromMemory), 0);
  FakeFile::Reset(big);
  // With 7 bytes per read, tags and names are cut at arbitrary places, and the reader has to keep
  // reading to fill a piece.
  FakeFile::cap = 7;
  Events shortReads;
  ASSERT_EQ(ParseFake(&shortReads), 0);
  EXPECT_EQ(shortReads.log, fromMemory.log);

  // A failed read ends the parse with 16 and still closes the file.
  FakeFile::Reset(big);
  // The document is far longer than 4095 bytes, so a second read is certain to happen.
  FakeFile::failAt = 1;
  Events failed;
  EXPECT_EQ(ParseFake(&failed), FH_XR_MALFORMED);
  EXPECT_EQ(FakeFile::closes, 1);

  // Read-only opens go through their own callback.
  FakeFile::Reset("<a/>");
  Events ro;
  EXPECT_EQ(ParseFake(&ro, FH_XR_READONLY), 0);
  EXPECT_EQ(FakeFile::readOnlyOpens, 1);
  EXPECT_EQ(FakeFile::opens, 0);
}

TEST(XmlReaderResults, FailuresAndTheirCodes) {
  fhtest::BindTestHost();
  Events ev;
  EXPECT_EQ(ParseMemory("", &ev), FH_XR_MALFORMED) << "an empty document";
  EXPECT_EQ(ParseMemory("<a><b></a>", &ev), FH_XR_MALFORMED);
  EXPECT_EQ(ParseMemory("<a>&#x1;</a>", &ev), FH_XR_MALFORMED)
      << "a reference to a character XML 1.0 forbids";
  XmlReader r;
  // No callbacks and no handlers are set, so the reader falls back to its own file access and must
  // cope with null handlers.
  memset(&r, 0, sizeof r);
  EXPECT_EQ(FhXmlReadStart(&r, "/nonexistent/dir/missing.xml"), FH_XR_NO_FILE);
  // The default callbacks read a real file.
  std::string dir = fhtest::MakeTempDir();
  fhtest::WriteFile(dir + "/d.xml", "<?xml version=\"1.0\"?><d><e>1</e></d>");
  // Cleared again because the failed parse above used the same reader.
  memset(&r, 0, sizeof r);
  Events file;
  r.startHandler = OnStart;
  r.endHandler = OnEnd;
  r.userData = &file;
  EXPECT_EQ(FhXmlReadStart(&r, (dir + "/d.xml").c_str()), 0);
  EXPECT_EQ(file.log, (std::vector<std::string>{"S0:d", "S1:e", "E2:e=1", "E1:d="}));
  fhtest::RemoveTree(dir);
}

TEST(XmlReaderResults, EntityDeclarationsAreRefused) {
  fhtest::BindTestHost();
  // Each level refers ten times to the one below, so lol9 would expand to 10^9 copies of "lol".
  // The test can only finish quickly if the declarations are refused before the reference in the
  // body is expanded.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; i++) {
    laughs += "<!ENTITY lol";
    laughs += std::to_string(i);
    laughs += " \"";
    for (int j = 0; j < 10; j++) {
      laughs += "&lol";
      laughs += std::to_string(i - 1);
      laughs += ";";
    }
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";
  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<d>&x;</d>";
  std::string parameter =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"
      "<d/>";
  std::string unparsed =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!NOTATION n SYSTEM \"n\">"
      "<!ENTITY u SYSTEM \"u\" NDATA n>]><d/>";
  // The four documents cover an internal, an external, a parameter and an unparsed entity. The
  // last one never refers to its entity, so the declaration alone must be enough for the refusal.
  for (const std::string &doc : {laughs, external, parameter, unparsed}) {
    Events ev;
    EXPECT_EQ(ParseMemory(doc, &ev), FH_XR_MALFORMED) << doc.substr(0, 60);
    EXPECT_TRUE(ev.log.empty()) << "refused before the first element";
  }
  // A DOCTYPE without entities is fine, and an external subset is never
  // fetched.
  Events ev;
  EXPECT_EQ(ParseMemory("<!DOCTYPE d SYSTEM \"/etc/passwd\"><d>1</d>", &ev), 0);
  EXPECT_EQ(ev.log, (std::vector<std::string>{"S0:d", "E1:d=1"}));
}

} // namespace
