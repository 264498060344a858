// names_test.cpp - file names: macros, name parsing, default extensions,
// the path search with its create directory, the PL/B current directory and
// the small name utilities.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

using fhtest::BindTestHost;
using fhtest::TestHost;

// A test in a fresh directory that is also the working directory.
class NamesDirTest : public ::testing::Test {
protected:
  // The old working directory is saved before chdir because TearDown returns to it. A failed
  // ASSERT here ends the set-up and keeps the test body from running in some other directory.
  void SetUp() override {
    host = &BindTestHost();
    ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
    dir = fhtest::MakeTempDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // The PL/B current directory lives in a heap buffer of the host, so it is released here, whether
  // or not the test set one. The process leaves the temporary directory before the tree is
  // removed.
  void TearDown() override {
    FhSetPlbCurDir(nullptr, 0);
    EXPECT_EQ(chdir(savedCwd), 0);
    fhtest::RemoveTree(dir);
  }
  // rel may name a file in a directory that MakeDir has already made, such as "a/x". The full path
  // is returned so that a test can use it as a search element.
  std::string Make(const std::string &rel, const std::string &content = "") {
    std::string path = dir + "/" + rel;
    fhtest::WriteFile(path, content);
    return path;
  }
  // A failed mkdir is reported with EXPECT, since the fatal ASSERT macros work only in functions
  // that return void. The parent directory must exist, because mkdir makes one level.
  std::string MakeDir(const std::string &rel) {
    std::string path = dir + "/" + rel;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  // Opens through the path search with store mode 1; returns the stored
  // path, or "-1" when the open failed.  The file's content is read back
  // through the descriptor into *content when asked.
  std::string Open(const std::string &name, int flags = O_RDONLY,
                   std::string *content = nullptr) {
    // The block must start with a null path: store mode 1 replaces an earlier heap copy, so a
    // random pointer here would be taken for one.
    FCB fcb;
    memset(&fcb, 0, sizeof fcb);
    // FhPathOpen takes a writable, NUL-terminated name, so it gets a private copy and the caller's
    // string stays as it was.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back(0);
    errno = 0;
    int fd = FhPathOpen(&fcb, buf.data(), flags, 1);
    // errno is taken at once, before read, close or a test macro can change it. It was cleared
    // before the call, so a value from an earlier failure is not mistaken for this one.
    lastErrno = errno;
    if (fd < 0) {
      EXPECT_EQ(fcb.path, nullptr);
      return "-1";
    }
    if (content) {
      // At most 256 bytes are compared, which is enough for the short contents used here. A failed
      // read gives an empty string.
      char data[256];
      ssize_t n = read(fd, data, sizeof data);
      content->assign(data, n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    EXPECT_NE(fcb.path, nullptr);
    std::string path = fcb.path ? fcb.path : "";
    // The stored length counts the NUL, so the path "x" has length 2.
    EXPECT_EQ(fcb.pathLength, path.size() + 1);
    // In store mode 1 the path is a heap copy that belongs to the caller, so it is freed after its
    // text has been copied.
    OsFree(fcb.path);
    return path;
  }

  TestHost *host = nullptr;
  std::string dir;
  // The errno left by the last Open; it has a meaning only after a failed one.
  int lastErrno = 0;
  char savedCwd[PATH_MAX];
};

// ---- MacroFN ----------------------------------------------------------------

struct MacroCase {
  const char *name;
  // Names and values put into the host's environment before the row runs; an empty list means that
  // the macro is unknown.
  std::vector<std::pair<std::string, std::string>> env;
  const char *expected; // null: the expansion fails
  bool same;            // the result is the input buffer itself
};

// Blanks at the end are cut from the name and from the value. A value of blanks alone makes the
// expansion fail, while an empty value counts as set: "$DATA/a/b" then becomes "/a/b". A name
// without a dollar sign is not looked up, even if the environment has an entry for it.
TEST(MacroFN, ExpandsFromPrefixedOrBareNameOrLeavesName) {
  const MacroCase cases[] = {
      {"$DATA/x.txt", {{"PLBENV_DATA", "/d"}}, "/d/x.txt", false},
      {"$DATA/x.txt", {{"DATA", "/e"}}, "/e/x.txt", false},
      {"$DATA/x.txt", {{"PLBENV_DATA", "/d"}, {"DATA", "/e"}}, "/d/x.txt", false},
      {"$DATA/x.txt", {}, "$DATA/x.txt", true},
      {"$DATA", {{"DATA", "/e/f.txt"}}, "/e/f.txt", false},
      {"$DATA/x.txt   ", {{"DATA", "/e"}}, "/e/x.txt", false},
      {"$DATA", {{"DATA", "/e   "}}, "/e", false},
      {"$DATA", {{"DATA", "   "}}, nullptr, false},
      {"$DATA/a/b", {{"DATA", ""}}, "/a/b", false},
      {"plain.txt  ", {{"PLBENV_plain.txt", "/nope"}}, "plain.txt", true},
      {"   ", {}, nullptr, false},
      {"", {}, nullptr, false},
      {"$", {}, "$", true},
  };
  // One binding per test: each binding fills the machine and user names
  // anew and keeps the earlier copies, as a host would.
  TestHost &h = BindTestHost();
  for (const MacroCase &c : cases) {
    // The rows share one host, so names left from the row before would change what this one finds.
    h.env.clear();
    for (auto &kv : c.env) h.env[kv.first] = kv.second;
    // The name must be writable: for "plain.txt  " the result is the input buffer itself, with its
    // blanks cut off in place.
    std::vector<char> name(c.name, c.name + strlen(c.name) + 1);
    char out[FH_NAME_MAX];
    char *r = MacroFN(name.data(), out);
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.expected);
    // Comparing the pointers shows whether the text was built in out or the input was handed back,
    // which equal strings alone would not tell.
    EXPECT_EQ(r == name.data(), c.same);
  }
}

TEST(MacroFN, AsksPrefixedNameFirstThenBareName) {
  TestHost &h = BindTestHost();
  h.lookups.clear(); // binding asks its own names
  char name[] = "$VOL/f";
  char out[FH_NAME_MAX];
  // Neither name is set, so both are asked for and the unexpanded input comes back. With the
  // prefixed name set, the order of the two questions could not be seen.
  EXPECT_EQ(MacroFN(name, out), name);
  ASSERT_EQ(h.lookups.size(), 2u);
  EXPECT_EQ(h.lookups[0], "PLBENV_VOL");
  EXPECT_EQ(h.lookups[1], "VOL");
}

TEST(MacroFN, SameMacroTwiceResolvesAlikeAndValueIsUntouched) {
  TestHost &h = BindTestHost();
  h.env["PLBENV_DATA"] = "/d";
  // The second round would give another result if the first had cut or joined text inside the
  // host's stored value instead of in out.
  for (int round = 0; round < 2; ++round) {
    char name[] = "$DATA/x.txt";
    char out[FH_NAME_MAX];
    char *r = MacroFN(name, out);
    ASSERT_NE(r, nullptr) << round;
    EXPECT_STREQ(r, "/d/x.txt") << round;
  }
  EXPECT_EQ(h.env["PLBENV_DATA"], std::string("/d"));
  EXPECT_EQ(strlen(h.env["PLBENV_DATA"].c_str()), 2u);
}

TEST(MacroFN, RefusesExpansionsOfFiveHundredCharacters) {
  TestHost &h = BindTestHost();
  // value + rest: 494 + 5 = 499 fits, 495 + 5 = 500 does not.
  for (size_t valueLength : {494u, 495u}) {
    // The slash is part of the counted length, so 494 means one slash and 493 letters. The rest of
    // the name, "/abcd", adds 5.
    h.env["V"] = "/" + std::string(valueLength - 1, 'v');
    char name[] = "$V/abcd";
    char out[FH_NAME_MAX];
    char *r = MacroFN(name, out);
    if (valueLength == 494) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(strlen(r), 499u);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
  // A value of any length never runs past the output.
  h.env["V"] = std::string(5000, 'w');
  char name[] = "$V";
  char out[FH_NAME_MAX];
  EXPECT_EQ(MacroFN(name, out), nullptr);
}

TEST(MacroFN, LongMacroNameIsBounded) {
  TestHost &h = BindTestHost();
  // With the dollar sign the name has 499 characters, the longest accepted. The name asked for is
  // longer still, 7 + 498 = 505 characters, and must reach the host uncut to be found.
  std::string macro(498, 'M');
  h.env["PLBENV_" + macro] = "/m";
  std::string text = "$" + macro;
  std::vector<char> name(text.begin(), text.end());
  name.push_back(0);
  char out[FH_NAME_MAX];
  char *r = MacroFN(name.data(), out);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "/m");
}

// ---- FhParseFN ----------------------------------------------------------------

struct ParseCase {
  const char *name;
  const char *ext;
  // Any of the low 7 bits selects the text form. The 0x80 bit holds back the default extension, so
  // "abc" with "txt" stays "abc" under 0x81 and becomes "abc.txt" under 1.
  uint8_t flags;
  // Goes to the host's global options; FH_OPT_NO_DPT_NAMES changes neither result in the rows that
  // use it.
  uint32_t options;
  uint8_t caseMode;
  const char *expected; // null: fails
};

TEST(FhParseFN, TextFormCases) {
  const ParseCase cases[] = {
      {"abc", "txt", 1, 0, 0, "abc.txt"},
      {"abc.dat", "txt", 1, 0, 0, "abc.dat"},
      {"abc", nullptr, 1, 0, 0, "abc"},
      {"abc", "txt", 0x81, 0, 0, "abc"},                     // no default ext
      {"abc", "txt", 0x81, FH_OPT_NO_DPT_NAMES, 0, "abc"},   // same, no volumes
      {"abc", "txt", 0x01, FH_OPT_NO_DPT_NAMES, 0, "abc.txt"},
      {"ABC.TXT", nullptr, 1, 0, 1, "abc.txt"},               // case mode 1
      {"ABC.TXT", nullptr, 1, 0, 0, "ABC.TXT"},
      {"abc\ndef", "txt", 1, 0, 0, "abc.txt"},                // ends at a control
      {"/dev/tty", "txt", 1, 0, 0, "/dev/tty"},
      {"$DATA/x", "txt", 1, 0, 0, "/d/x.txt"},
      {"   ", "txt", 1, 0, 0, nullptr},
      {"", "txt", 1, 0, 0, nullptr},
  };
  TestHost &h = BindTestHost();
  h.env["PLBENV_DATA"] = "/d";
  for (const ParseCase &c : cases) {
    // Options and case mode are set again for each row, because both stay in the shared host after
    // a call.
    h.g.options = c.options;
    h.u.caseMode = c.caseMode;
    char out[FH_NAME_MAX];
    // The filling leaves no zero byte behind, so the comparison below holds only if FhParseFN
    // writes the NUL itself.
    memset(out, 'Z', sizeof out);
    int r = FhParseFN(c.name, c.ext, c.flags, out, sizeof out);
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      EXPECT_EQ(r, 0);
      continue;
    }
    // The result counts the NUL: "abc.txt" gives 8. Zero is therefore free to mean failure.
    EXPECT_EQ(r, static_cast<int>(strlen(c.expected)) + 1);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(FhParseFN, LengthLimitsAndOutputSize) {
  BindTestHost();
  // The buffer is larger than FH_NAME_MAX, so the refusals at 500 characters come from the limit
  // on names and not from the output size.
  char out[FH_NAME_MAX + 16];
  std::string n499(499, 'a'), n500(500, 'a');
  EXPECT_EQ(FhParseFN(n499.c_str(), nullptr, 1, out, sizeof out), 500);
  EXPECT_EQ(FhParseFN(n500.c_str(), nullptr, 1, out, sizeof out), 0);
  // 495 + ".txt" = 499 fits; 496 + ".txt" would reach 500.
  std::string n495(495, 'b'), n496(496, 'b');
  EXPECT_EQ(FhParseFN(n495.c_str(), "txt", 1, out, sizeof out), 500);
  EXPECT_EQ(FhParseFN(n496.c_str(), "txt", 1, out, sizeof out), 0);
  // The output must hold the name and its NUL.
  char small[8];
  memset(small, 'Z', sizeof small);
  // "abc.txt" needs 7 characters and a NUL, 8 bytes in all. With 7 the call fails, and the first
  // byte shows that no part of the name was written.
  EXPECT_EQ(FhParseFN("abc", "txt", 1, small, 7), 0);
  EXPECT_EQ(small[0], 'Z');
  EXPECT_EQ(FhParseFN("abc", "txt", 1, small, 8), 8);
  EXPECT_STREQ(small, "abc.txt");
}

// A host string variable: head of 16 bytes, then the characters.
std::vector<uint8_t> StringVar(const std::string &chars, uint32_t maxLength,
                               uint32_t formPointer, uint32_t logicalLength) {
  // The head holds the maximum length at offset 4, the form pointer at 8 and the logical length at
  // 12, all in the machine's byte order. Bytes 0 to 3 stay zero, and one zero byte follows the
  // characters.
  std::vector<uint8_t> v(16 + chars.size() + 1, 0);
  memcpy(&v[4], &maxLength, 4);
  memcpy(&v[8], &formPointer, 4);
  memcpy(&v[12], &logicalLength, 4);
  memcpy(&v[16], chars.data(), chars.size());
  return v;
}

TEST(FhParseFN, HostStringVariableForm) {
  TestHost &h = BindTestHost();
  h.env["DATA"] = "/e";
  char out[FH_NAME_MAX];
  // Characters from the form pointer to the logical length only.
  auto v = StringVar("xxabcdeyy", 20, 3, 7);
  // Positions count from 1, so 3 to 7 of "xxabcdeyy" are "abcde". With ".txt" and the NUL that
  // makes 10.
  EXPECT_EQ(FhParseFN(v.data(), "txt", 0, out, sizeof out), 10);
  EXPECT_STREQ(out, "abcde.txt");
  auto m = StringVar("$DATA/f", 20, 1, 7);
  // Macros are expanded in this form too: "/e/f" has 4 characters, and the NUL makes 5.
  EXPECT_EQ(FhParseFN(m.data(), nullptr, 0, out, sizeof out), 5);
  EXPECT_STREQ(out, "/e/f");
  // Null string (form pointer 0), and a logical length beyond the maximum.
  auto empty = StringVar("abc", 20, 0, 3);
  EXPECT_EQ(FhParseFN(empty.data(), nullptr, 0, out, sizeof out), 0);
  auto bad = StringVar("abc", 2, 1, 3);
  EXPECT_EQ(FhParseFN(bad.data(), nullptr, 0, out, sizeof out), 0);
  // Flags 0x80 alone still means a string variable; only the low 7 bits
  // select the text form.
  EXPECT_EQ(FhParseFN(v.data(), "txt", 0x80, out, sizeof out), 6);
  // The 0x80 bit still does its other work here and keeps "txt" off, so the result was 5
  // characters and the NUL.
  EXPECT_STREQ(out, "abcde");
}

TEST(FhParseFN4Macro, CutsAtLastBar) {
  TestHost &h = BindTestHost();
  h.env["DATA"] = "/d/x.txt|fm1:4000";
  FmanagerInfo info;
  // Clearing the structure keeps unset fields from holding random bytes; the test fills only
  // remoteName.
  memset(&info, 0, sizeof info);
  strcpy(info.remoteName, "$DATA");
  char out[1000];
  // The bar comes from the macro's value, not from the remote name, so the cut has to follow the
  // expansion. "/d/x.txt" is left, 8 characters and the NUL.
  EXPECT_EQ(FhParseFN4Macro(&info, nullptr, 0x81, out, sizeof out), 9);
  EXPECT_STREQ(out, "/d/x.txt");
  strcpy(info.remoteName, "plain.txt");
  EXPECT_EQ(FhParseFN4Macro(&info, nullptr, 0x81, out, sizeof out), 10);
  EXPECT_STREQ(out, "plain.txt");
  // A remote name that fills its field without a NUL is bounded.
  memset(info.remoteName, 'r', sizeof info.remoteName);
  // The result counts the NUL, so 301 means that 300 characters were taken and reading stopped at
  // the end of the field.
  EXPECT_EQ(FhParseFN4Macro(&info, nullptr, 0x81, out, sizeof out), 301);
}

// ---- CheckExt and default extensions -------------------------------------------

struct ExtCase {
  std::string name;
  // Nonzero marks the name as a device, which gets no extension: "/dev/tty" keeps its 8
  // characters, but grows to 12 when this is 0.
  int device;
  // Copied to extStripEmpty. When set, a separator at the very end is dropped, so "abc." becomes
  // "abc"; otherwise it stays and counts as an extension.
  uint8_t strip;
  // Size of the buffer with the NUL included: "abc.txt" fits in 8 and is refused in 7.
  int capacity;
  // The new length without the NUL, unlike the result of FhParseFN, or -1 when the extension does
  // not fit.
  int result;
  std::string expected;
};

// Only the part after the last slash decides. "dir.d/abc" still gets an extension, and so does
// "dir./", where nothing follows the slash. An empty name stays empty, and a refused name keeps
// its old text.
TEST(CheckExt, Cases) {
  const std::string n499(499, 'n'), n495(495, 'n');
  const ExtCase cases[] = {
      {"abc", 0, 0, 500, 7, "abc.txt"},
      {"abc.dat", 0, 0, 500, 7, "abc.dat"},
      {"/dev/tty", 1, 0, 500, 8, "/dev/tty"},
      {"/dev/tty", 0, 0, 500, 12, "/dev/tty.txt"},
      {"dir.d/abc", 0, 0, 500, 13, "dir.d/abc.txt"},
      {"abc.", 0, 1, 500, 3, "abc"},
      {"abc.", 0, 0, 500, 4, "abc."},
      {"dir./", 0, 1, 500, 9, "dir./.txt"},
      {"", 0, 0, 500, 0, ""},
      {n495, 0, 0, 500, 499, n495 + ".txt"},
      {n499, 0, 0, 500, -1, n499},
      {"abc", 0, 0, 8, 7, "abc.txt"},
      {"abc", 0, 0, 7, -1, "abc"},
  };
  TestHost &h = BindTestHost();
  for (const ExtCase &c : cases) {
    h.u.extStripEmpty = c.strip;
    // Eight bytes beyond the stated capacity serve as a guard; they must still hold their filling
    // after the call.
    std::vector<char> buf(c.capacity + 8, 'Z');
    memcpy(buf.data(), c.name.c_str(), c.name.size() + 1);
    int r = CheckExt(buf.data(), static_cast<int>(c.name.size()), "txt",
                     c.device, c.capacity);
    SCOPED_TRACE(c.name.substr(0, 20) + " cap " + std::to_string(c.capacity));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(std::string(buf.data()), c.expected);
    for (size_t i = c.capacity; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 'Z') << "written past capacity at " << i;
  }
}

TEST(CheckExt, UsesHostSeparator) {
  TestHost &h = BindTestHost();
  h.u.extSeparator = ';';
  char buf[32] = "abc.d";
  // With ';' as separator the dot is an ordinary character, so "abc.d" has no extension yet and
  // grows from 5 to 9.
  EXPECT_EQ(CheckExt(buf, 5, "txt", 0, sizeof buf), 9);
  EXPECT_STREQ(buf, "abc.d;txt");
}

TEST(FhChangeDefaultExt, OnlyWithOptionAndKnownKind) {
  TestHost &h = BindTestHost();
  strcpy(h.u.defaultExtText, "TXT");
  strcpy(h.u.defaultExtIsam, "ISX");
  strcpy(h.u.defaultExtAam, "AMX");
  char ext[4] = {'o', 'l', 'd', 0};
  // The option is still off, so the caller's extension stays although the host has its own for
  // kind 1.
  FhChangeDefaultExt(ext, 1);
  EXPECT_EQ(std::string(ext, 3), "old");
  h.g.options = FH_OPT_UAREA_EXTS;
  FhChangeDefaultExt(ext, 1);
  // Four bytes are compared, so the terminator counts too.
  EXPECT_EQ(std::string(ext, 4), std::string("TXT\0", 4));
  FhChangeDefaultExt(ext, 2);
  EXPECT_EQ(std::string(ext, 3), "ISX");
  FhChangeDefaultExt(ext, 3);
  EXPECT_EQ(std::string(ext, 3), "AMX");
  // Kind 4 has no extension of its own, so the one from the call before must remain.
  FhChangeDefaultExt(ext, 4);
  EXPECT_EQ(std::string(ext, 3), "AMX");
}

// ---- FhPathOpen -------------------------------------------------------------------

TEST_F(NamesDirTest, SearchPathOrderAndEmptyElements) {
  // An empty element at the start does no harm, and one at the end leaves b reachable. One in the
  // middle ends the search: with "a::b" a file that is only in b is not found. The working
  // directory comes before the list and gives the bare name "x".
  std::string a = MakeDir("a"), b = MakeDir("b");
  struct Case {
    std::string search;
    bool inCwd, inA, inB;
    std::string expected;
  } cases[] = {
      {":" + a + ":" + b, false, false, true, b + "/x"},
      {":" + a + ":" + b, false, true, true, a + "/x"},
      {":" + a + ":" + b, true, true, true, "x"},
      {a + "::" + b, false, false, true, "-1"},
      {a + "::" + b, false, true, true, a + "/x"},
      {a + ":" + b + ":", false, false, true, b + "/x"},
      {"", false, true, true, "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.search);
    // Files of the row before are removed first; the results are ignored because a file may not be
    // there.
    unlink((dir + "/x").c_str());
    unlink((a + "/x").c_str());
    unlink((b + "/x").c_str());
    if (c.inCwd) Make("x", "cwd");
    if (c.inA) Make("a/x", "a");
    if (c.inB) Make("b/x", "b");
    // The host keeps only a pointer to this buffer, so searchPath is set back to null before the
    // buffer goes out of scope at the end of the round.
    std::vector<char> search(c.search.begin(), c.search.end());
    search.push_back(0);
    host->u.searchPath = search.data();
    EXPECT_EQ(Open("x"), c.expected);
    host->u.searchPath = nullptr;
  }
}

TEST_F(NamesDirTest, SearchStopsAtErrorOtherThanMissing) {
  // Tests run as root, so a directory without search permission (EACCES)
  // would still open; an element that is a plain file fails with ENOTDIR,
  // which is equally "not missing" and ends the search.
  std::string file = Make("plain");
  std::string b = MakeDir("b");
  Make("b/x");
  std::string search = file + ":" + b;
  host->u.searchPath = search.data();
  // The file does exist in b, so this failure shows that the search ended at the first element.
  EXPECT_EQ(Open("x"), "-1");
  EXPECT_EQ(lastErrno, ENOTDIR);
  std::string ok = b + ":" + file;
  host->u.searchPath = ok.data();
  // With the order turned round the file is found before the bad element is reached, so that
  // element does no harm.
  EXPECT_EQ(Open("x"), b + "/x");
}

TEST_F(NamesDirTest, PathedNamesAreNotSearched) {
  std::string b = MakeDir("b");
  Make("b/x");
  MakeDir("sub");
  std::string search = b;
  host->u.searchPath = search.data();
  EXPECT_EQ(Open("./x"), "-1");
  // The last component of dir is added after "../", so the name leads back to the test directory,
  // where there is no x.
  EXPECT_EQ(Open("../" + dir.substr(dir.rfind('/') + 1) + "/x"), "-1");
  EXPECT_EQ(Open(dir + "/x"), "-1");
  // The bare name is found through the same search path, which shows that the three failures above
  // come from the form of the names.
  EXPECT_EQ(Open("x"), b + "/x");
}

TEST_F(NamesDirTest, TooLongSearchElementIsSkipped) {
  std::string b = MakeDir("b");
  Make("b/x");
  // The element has 498 characters; with a slash and "x" it would reach 500. It is passed over,
  // and the search goes on to b instead of ending with an error.
  std::string search = "/" + std::string(497, 'e') + ":" + b;
  host->u.searchPath = search.data();
  EXPECT_EQ(Open("x"), b + "/x");
}

TEST_F(NamesDirTest, LastNameTriedIsTheFailedNameCutToFit) {
  strcpy(host->g.lastNameTried, "stale");
  Make("here");
  EXPECT_EQ(Open("here"), "here");
  // A successful open clears the field, so the old text must be gone.
  EXPECT_STREQ(host->g.lastNameTried, "");
  EXPECT_EQ(Open("missing"), "-1");
  EXPECT_STREQ(host->g.lastNameTried, "missing");
  std::string longName(400, 'q');
  EXPECT_EQ(Open(longName), "-1");
  // Of the 400 characters the first 249 are kept.
  EXPECT_EQ(std::string(host->g.lastNameTried), longName.substr(0, 249));
}

TEST_F(NamesDirTest, NamesOfFiveHundredCharactersFail) {
  std::string n500(500, 'l');
  // This name is too long by itself, before any directory is put in front of it.
  EXPECT_EQ(Open(n500, O_RDWR | O_CREAT), "-1");
  // Joined with the PL/B current directory a name may reach 499 characters
  // but not 500.  Components stay below the system's own limit.
  std::string cur = dir;
  FhSetPlbCurDir(cur.c_str(), static_cast<int>(cur.size()));
  // What is left of 499 after the directory and one slash.
  size_t want = 499 - cur.size() - 1;
  std::string n;
  // Each round adds 201 characters, 200 letters and a slash, and runs only while more than 201 are
  // missing. The last component therefore has 1 to 201 characters. With 483 wanted, two rounds
  // give 402 and the file name takes the other 81.
  while (want - n.size() > 201) {
    n += std::string(200, 'k');
    MakeDir(n);
    n += "/";
  }
  n += std::string(want - n.size(), 'f');
  ASSERT_EQ((cur + "/" + n).size(), 499u);
  EXPECT_EQ(Open(n, O_RDWR | O_CREAT), cur + "/" + n);
  // One more letter makes 500. The refusal reports ENAMETOOLONG.
  EXPECT_EQ(Open(n + "g", O_RDWR | O_CREAT), "-1");
  EXPECT_EQ(lastErrno, ENAMETOOLONG);
  // A name with "./" is joined with the current directory as well, which brings this one to 501
  // characters.
  EXPECT_EQ(Open("./" + n, O_RDWR | O_CREAT), "-1");
}

TEST_F(NamesDirTest, CreateGoesToPrepDirectory) {
  // PLB_PREP comes before ZORDB_PREP, then the PL/B current directory, then the working directory.
  // If the directory in PLB_PREP does not exist, the file is still made, here in the working
  // directory.
  std::string p = MakeDir("p"), z = MakeDir("z"), cur = MakeDir("cur");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool curDir;
    std::string expected;
  } cases[] = {
      {{{"PLB_PREP", p}, {"ZORDB_PREP", z}}, true, p + "/new.txt"},
      {{{"ZORDB_PREP", z}}, true, z + "/new.txt"},
      {{}, true, cur + "/new.txt"},
      {{}, false, "new.txt"},
      {{{"PLB_PREP", dir + "/nowhere"}}, false, "new.txt"},
  };
  for (const Case &c : cases) {
    // Environment and current directory are both set anew, since a value left from an earlier row
    // could win over the one under test.
    host->env.clear();
    for (auto &kv : c.env) host->env[kv.first] = kv.second;
    if (c.curDir)
      FhSetPlbCurDir(cur.c_str(), static_cast<int>(cur.size()));
    else
      FhSetPlbCurDir(nullptr, 0);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Open("new.txt", O_RDWR | O_CREAT), c.expected);
    struct stat st;
    // A relative result is below dir, which is the working directory during the test.
    std::string made = c.expected[0] == '/' ? c.expected : dir + "/" + c.expected;
    EXPECT_EQ(stat(made.c_str(), &st), 0);
    // The process mask can be read only by setting it, so the lambda sets 0 and puts the old value
    // back at once. Under a mask of 022 the file must have mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] {
      mode_t m = umask(0);
      umask(m);
      return m;
    }());
    // A file left behind could be found by the next row, which would then open it instead of
    // creating one.
    unlink(made.c_str());
  }
}

TEST_F(NamesDirTest, CreateFindsExistingFileFirst) {
  std::string p = MakeDir("p"), b = MakeDir("b");
  Make("b/old.txt", "kept");
  // With this set, a missing bare name would be created in p, so a file there would betray a
  // create that ignored the search.
  host->env["PLB_PREP"] = p;
  std::string search = b;
  host->u.searchPath = search.data();
  std::string content;
  EXPECT_EQ(Open("old.txt", O_RDWR | O_CREAT, &content), b + "/old.txt");
  // The old content shows that the file was opened as it was, although the create bit was given.
  EXPECT_EQ(content, "kept");
  struct stat st;
  EXPECT_NE(stat((p + "/old.txt").c_str(), &st), 0);
  // A pathed name is created where it says, never in the create directory.
  EXPECT_EQ(Open("./made.txt", O_RDWR | O_CREAT), "./made.txt");
  EXPECT_EQ(stat((dir + "/made.txt").c_str(), &st), 0);
  EXPECT_NE(stat((p + "/made.txt").c_str(), &st), 0);
  // Without the create bit nothing is made.
  EXPECT_EQ(Open("none.txt", O_RDWR), "-1");
  EXPECT_NE(stat((p + "/none.txt").c_str(), &st), 0);
}

TEST_F(NamesDirTest, PlbCurrentDirectory) {
  std::string cur = MakeDir("cur");
  Make("cur/x", "in cur");
  Make("y", "in parent");
  // The same name exists in both directories with different content, so the content tells which
  // file was opened.
  Make("x", "in cwd");
  std::string b = MakeDir("b");
  Make("b/z", "in b");
  std::string search = b;
  host->u.searchPath = search.data();
  FhSetPlbCurDir(cur.c_str(), static_cast<int>(cur.size()));
  std::string content;
  EXPECT_EQ(Open("x", O_RDONLY, &content), cur + "/x");
  EXPECT_EQ(content, "in cur");
  // The path is joined as text and stored that way; "./" is not squeezed out.
  EXPECT_EQ(Open("./x", O_RDONLY, &content), cur + "/./x");
  EXPECT_EQ(content, "in cur");
  EXPECT_EQ(Open("../y", O_RDONLY, &content), cur + "/../y");
  EXPECT_EQ(content, "in parent");
  EXPECT_EQ(Open(dir + "/x", O_RDONLY, &content), dir + "/x");
  EXPECT_EQ(content, "in cwd");
  // z is missing in the current directory, so the search path is used after it.
  EXPECT_EQ(Open("z", O_RDONLY, &content), b + "/z");
  EXPECT_EQ(content, "in b");
  // ./ and ../ count as pathed: no search.
  EXPECT_EQ(Open("./z"), "-1");
  // A directory given with its trailing slash gets no second one.
  std::string withSlash = cur + "/";
  FhSetPlbCurDir(withSlash.c_str(), static_cast<int>(withSlash.size()));
  EXPECT_EQ(Open("x"), cur + "/x");
  EXPECT_EQ(Open("./x"), cur + "/./x");
}

TEST_F(NamesDirTest, CaseModeLowersNames) {
  Make("abc.txt", "lower");
  std::string content;
  // With case mode 0 the name is used as written, and no file has that spelling.
  EXPECT_EQ(Open("ABC.TXT"), "-1");
  host->u.caseMode = 1;
  // The stored path is the lowered name, not the one the caller gave. The create below lowers its
  // name in the same way.
  EXPECT_EQ(Open("ABC.TXT", O_RDONLY, &content), "abc.txt");
  EXPECT_EQ(content, "lower");
  EXPECT_EQ(Open("NEW.TXT", O_RDWR | O_CREAT), "new.txt");
  struct stat st;
  EXPECT_EQ(stat((dir + "/new.txt").c_str(), &st), 0);
}

TEST_F(NamesDirTest, ServerSideTurnsBackslashes) {
  MakeDir("sub");
  Make("sub/x");
  // On this system a backslash is an ordinary character in a file name, so without the server
  // setting the name does not lead into sub.
  EXPECT_EQ(Open("sub\\x"), "-1");
  host->g.serverSide = 1;
  EXPECT_EQ(Open("sub\\x"), "sub/x");
}

TEST_F(NamesDirTest, StoreModes) {
  Make("f", "data");
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  char name[] = "f";
  int fd = FhPathOpen(&fcb, name, O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  // Store mode 0 opens the file but leaves path and length alone.
  EXPECT_EQ(fcb.path, nullptr);
  EXPECT_EQ(fcb.pathLength, 0);
  // Mode 1 replaces an earlier heap copy (the leak checker sees a miss).
  fcb.path = static_cast<char *>(OsMalloc(8));
  strcpy(fcb.path, "old");
  fd = FhPathOpen(&fcb, name, O_RDONLY, 1);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_STREQ(fcb.path, "f");
  EXPECT_EQ(fcb.pathLength, 2);
  OsFree(fcb.path);
  // The freed pointer is cleared, so the next open does not find it in the block.
  fcb.path = nullptr;
  // Mode 2: the path lives in programName; only the low 2 bits count.
  strcpy(host->u.programName, "program");
  // 4 | 2 is 6, whose low two bits are 2.
  fd = FhPathOpen(&fcb, name, O_RDONLY, 4 | 2);
  ASSERT_GE(fd, 0);
  close(fd);
  // The path points into the host's own buffer here, so the caller must not free it.
  EXPECT_EQ(fcb.path, host->u.programName);
  EXPECT_STREQ(host->u.programName, "f");
  EXPECT_EQ(fcb.pathLength, 2);
  // A later mode-1 open does not free the programName buffer.
  fd = FhPathOpen(&fcb, name, O_RDONLY, 1);
  ASSERT_GE(fd, 0);
  close(fd);
  // A different address shows that mode 1 made a new heap copy, which the caller frees again.
  EXPECT_NE(fcb.path, host->u.programName);
  OsFree(fcb.path);
  // A failed open stores nothing.
  fcb.path = nullptr;
  char missing[] = "missing";
  EXPECT_EQ(FhPathOpen(&fcb, missing, O_RDONLY, 1), -1);
  EXPECT_EQ(fcb.path, nullptr);
}

TEST(SdbOpenChkList, OpensWithMode0666) {
  BindTestHost();
  std::string dir = fhtest::MakeTempDir();
  std::string path = dir + "/f";
  // With the mask at 0 the mode bits reach the file unchanged. The old mask is put back before the
  // first ASSERT, so a failure cannot leave it cleared for later tests.
  mode_t old = umask(0);
  int fd = SdbOpenChkList(path.c_str(), O_RDWR | O_CREAT, 7, 9, nullptr);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  close(fd);
  EXPECT_EQ(SdbOpenChkList((dir + "/none").c_str(), O_RDONLY, 0, 0, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  fhtest::RemoveTree(dir);
}

// ---- PL/B current directory -------------------------------------------------------

TEST(FhSetPlbCurDir, AllocatesKeepsAndFrees) {
  TestHost &h = BindTestHost();
  // The length decides what is copied, not a NUL: 6 characters of "/d/curXXX" are "/d/cur". The
  // buffer is made 300 bytes larger than the text, 306 here.
  EXPECT_EQ(FhSetPlbCurDir("/d/curXXX", 6), 0);
  ASSERT_NE(h.g.plbCurDir, nullptr);
  EXPECT_STREQ(h.g.plbCurDir, "/d/cur");
  EXPECT_EQ(h.g.plbCurDirSize, 306u);
  char *first = h.g.plbCurDir;
  // Shorter than the buffer: kept.
  FhSetPlbCurDir("/e", 2);
  // The same address shows that the buffer was used again and not allocated anew.
  EXPECT_EQ(h.g.plbCurDir, first);
  EXPECT_STREQ(h.g.plbCurDir, "/e");
  std::string fits(305, 'f');
  // 305 characters and the NUL fill the 306 bytes exactly, so this is the longest text that keeps
  // the buffer.
  FhSetPlbCurDir(fits.c_str(), 305);
  EXPECT_EQ(h.g.plbCurDirSize, 306u);
  EXPECT_EQ(std::string(h.g.plbCurDir), fits);
  // As long as the buffer: replaced by a larger one.
  std::string big(306, 'g');
  FhSetPlbCurDir(big.c_str(), 306);
  // The new size follows the same rule, 306 + 300.
  EXPECT_EQ(h.g.plbCurDirSize, 606u);
  EXPECT_EQ(std::string(h.g.plbCurDir), big);
  FhSetPlbCurDir("", 0);
  EXPECT_EQ(h.g.plbCurDir, nullptr);
  EXPECT_EQ(h.g.plbCurDirSize, 0u);
  // Clearing again when nothing is set must do no harm; TearDown relies on this.
  FhSetPlbCurDir(nullptr, 0);
  EXPECT_EQ(h.g.plbCurDir, nullptr);
}

TEST(FhInsertPlbCurDir, Cases) {
  struct Case {
    const char *curDir; // null: none set
    const char *name;
    int bufferSize;
    // 1 means that the directory was put in front; 0 means that the name was left as it was.
    int result;
    const char *expected;
  } cases[] = {
      {nullptr, "x", 64, 0, "x"},
      {"/d", "x", 64, 1, "/d/x"},
      {"/d/", "x", 64, 1, "/d/x"},
      {"vol:", "x", 64, 1, "vol:x"},
      {"/d", "/abs", 64, 0, "/abs"},
      {"/d", "./x", 64, 1, "/d/./x"},
      {"/d", "../x", 64, 1, "/d/../x"},
      {"/d", "x", 5, 0, "x"}, // 2 + 1 + 2 is not below 5
      {"/d", "x", 6, 1, "/d/x"},
  };
  BindTestHost();
  for (const Case &c : cases) {
    if (c.curDir) FhSetPlbCurDir(c.curDir, static_cast<int>(strlen(c.curDir)));
    // The eight filled bytes past bufferSize show any write beyond the size that the function was
    // told. A directory ending in a slash or a colon gets no further slash.
    std::vector<char> buf(c.bufferSize + 8, 'Z');
    strcpy(buf.data(), c.name);
    SCOPED_TRACE(std::string(c.curDir ? c.curDir : "-") + " " + c.name);
    EXPECT_EQ(FhInsertPlbCurDir(buf.data(), c.bufferSize), c.result);
    EXPECT_STREQ(buf.data(), c.expected);
    for (size_t i = c.bufferSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z');
    // Frees the directory, so that the last row leaves nothing allocated.
    FhSetPlbCurDir(nullptr, 0);
  }
}

// ---- Small name utilities ---------------------------------------------------------

TEST(FhIsPathingUsed, Cases) {
  BindTestHost();
  EXPECT_EQ(FhIsPathingUsed("/a"), 1);
  EXPECT_EQ(FhIsPathingUsed("./a"), 1);
  EXPECT_EQ(FhIsPathingUsed("../a"), 1);
  // Only the start of a name counts: a slash further in is not pathing, nor are dots without a
  // slash after them.
  EXPECT_EQ(FhIsPathingUsed("a/b"), 0);
  EXPECT_EQ(FhIsPathingUsed(".a"), 0);
  EXPECT_EQ(FhIsPathingUsed("..a"), 0);
  EXPECT_EQ(FhIsPathingUsed(""), 0);
}

TEST_F(NamesDirTest, CheckForDirectory) {
  MakeDir("d");
  MakeDir("d/e");
  Make("f");
  EXPECT_EQ(FhCheckForDirectory("d"), 1);
  // Backslashes are turned here even though serverSide is not set in this test.
  EXPECT_EQ(FhCheckForDirectory("d\\e"), 1);
  EXPECT_EQ(FhCheckForDirectory((dir + "/d").c_str()), 1);
  EXPECT_EQ(FhCheckForDirectory("f"), 0);
  EXPECT_EQ(FhCheckForDirectory("none"), 0);
  EXPECT_EQ(FhCheckForDirectory(""), 0);
  // 259 characters are looked at, 260 are not.
  std::string n259 = "d" + std::string(258, '/');
  // Repeated slashes still name the same directory, so the two names differ only in length.
  std::string n260 = "d" + std::string(259, '/');
  EXPECT_EQ(FhCheckForDirectory(n259.c_str()), 1);
  EXPECT_EQ(FhCheckForDirectory(n260.c_str()), 0);
}

TEST(FhChangeOsPathChars, OnlyOnServerSide) {
  TestHost &h = BindTestHost();
  char name[] = "a\\b\\c";
  FhChangeOsPathChars(name);
  EXPECT_STREQ(name, "a\\b\\c");
  h.g.serverSide = 1;
  FhChangeOsPathChars(name);
  EXPECT_STREQ(name, "a/b/c");
  char other[] = "x\\y";
  h.g.serverSide = 0;
  // This function turns the characters without asking for serverSide, and it accepts a null
  // pointer.
  ChangeOsPathCharsInString(other);
  EXPECT_STREQ(other, "x/y");
  ChangeOsPathCharsInString(nullptr);
}

TEST(FhStrCopyFileName, BaseNameBounds) {
  BindTestHost();
  struct Case {
    std::string path;
    int outSize;
    // Nonzero writes a length byte in front instead of a NUL at the end. Either way "name.txt"
    // needs 9 bytes, but one length byte can count no further than 255, so 256 characters are
    // refused in this form only.
    int prefix;
    int result;
    std::string expected; // the bytes written
  } cases[] = {
      {"/a/b/name.txt", 9, 0, 0, std::string("name.txt\0", 9)},
      {"/a/b/name.txt", 8, 0, -1, ""},
      {"/a/b/name.txt", 9, 1, 0, std::string("\x08name.txt", 9)},
      {"/a/b/name.txt", 8, 1, -1, ""},
      {"plain", 6, 0, 0, std::string("plain\0", 6)},
      {"/a/", 1, 0, 0, std::string("\0", 1)},
      {"/" + std::string(255, 'm'), 400, 1, 0, "\xff" + std::string(255, 'm')},
      {"/" + std::string(256, 'm'), 400, 1, -1, ""},
      {"/" + std::string(300, 'm'), 400, 0, 0, std::string(300, 'm') + '\0'},
      {"x", 0, 0, -1, ""},
  };
  for (const Case &c : cases) {
    std::vector<char> out(c.outSize + 8, 'Z');
    SCOPED_TRACE(c.path.substr(0, 20) + " size " + std::to_string(c.outSize));
    EXPECT_EQ(FhStrCopyFileName(out.data(), c.path.c_str(), c.outSize, c.prefix),
              c.result);
    if (c.result == 0) {
      // The comparison uses the expected size because the form with a length byte has no NUL.
      // After a failure the content is not checked.
      EXPECT_EQ(std::string(out.data(), c.expected.size()), c.expected);
    }
    for (size_t i = c.outSize; i < out.size(); ++i) ASSERT_EQ(out[i], 'Z');
  }
}

struct FNameCase {
  std::string text;
  // With 1, blanks inside quotes and the characters + and = belong to the name. With 0, "a+b=c"
  // ends after "a", and a quoted name holding a blank or a plus fails.
  int mode;
  int outSize;
  // The number of characters read, with leading blanks and quotes counted: two blanks and "a b" in
  // its quotes make 7. -1 means no valid name, -2 an output that is too small.
  int result;
  std::string out;
};

// A doubled quote inside a quoted name adds nothing, so the six characters of "a""b" give ab. A
// bar is refused even in quotes, and so is a missing closing quote. "abcdef" needs 7 bytes of
// output.
TEST(FhParseFName, Cases) {
  BindTestHost();
  const FNameCase cases[] = {
      {"  \"a b\" c", 1, 64, 7, "a b"},
      {"  \"a b\" c", 0, 64, -1, ""},
      {"abc def", 1, 64, 3, "abc"},
      {"  abc,def", 1, 64, 5, "abc"},
      {"a+b=c", 1, 64, 5, "a+b=c"},
      {"a+b=c", 0, 64, 1, "a"},
      {"a(b)", 0, 64, 1, "a"},
      {"dir\\f x", 0, 64, 3, "dir"},
      {"a;b", 1, 64, 1, "a"},
      {"a\"b\"", 1, 64, 1, "a"},
      {"\"a+b\"", 1, 64, 5, "a+b"},
      {"\"a+b\"", 0, 64, -1, ""},
      {"\"a|b\"", 1, 64, -1, ""},
      {"\"a\"\"b\" x", 1, 64, 6, "ab"},
      {"\"abc", 1, 64, -1, ""},
      {"\"\"", 1, 64, 2, ""},
      {"   ", 1, 64, -1, ""},
      {"abcdef", 1, 7, 6, "abcdef"},
      {"abcdef", 1, 6, -2, ""},
      {"\"abcdef\"", 1, 6, -2, ""},
  };
  for (const FNameCase &c : cases) {
    std::vector<char> out(c.outSize + 8, 'Z');
    SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
    int r = FhParseFName(c.text.c_str(), out.data(),
                         static_cast<int>(c.text.size()), c.outSize, c.mode);
    EXPECT_EQ(r, c.result);
    // After -2 the content of the output is left open, so only its bounds are checked.
    if (r >= 0 || r == -1) {
      EXPECT_EQ(std::string(out.data()), c.out);
    }
    for (size_t i = c.outSize; i < out.size(); ++i) ASSERT_EQ(out[i], 'Z');
  }
}

TEST(FhParseFName, EmptyInputsAndTextLength) {
  BindTestHost();
  char out[16] = "keep";
  // A text length or an output size of zero gives 0 and leaves the output untouched.
  EXPECT_EQ(FhParseFName("abc", out, 0, sizeof out, 1), 0);
  EXPECT_EQ(FhParseFName("abc", out, 3, 0, 1), 0);
  EXPECT_STREQ(out, "keep");
  // Only textLength characters are read.
  EXPECT_EQ(FhParseFName("abcdef", out, 3, sizeof out, 1), 3);
  EXPECT_STREQ(out, "abc");
  // With only 4 characters read, the closing quote is out of reach and the name counts as
  // unfinished.
  EXPECT_EQ(FhParseFName("\"abc\"", out, 4, sizeof out, 1), -1);
}

// ---- FhSqueezeCommand ---------------------------------------------------------------

TEST(FhSqueezeCommand, AgreesWithRealpathLexically) {
  BindTestHost();
  // Absolute paths without doubled or trailing slashes, and dot runs of at
  // most two: there the lexical rules of realpath -s are the same.
  const std::vector<std::string> paths = {
      "/a/./b",        "/a/b/../c",        "/a/b/c/../../d", "/a/.hidden/b",
      "/a/..x/b",      "/a/x../b",         "/a/b/..",        "/a/b/.",
      "/a/./././b",    "/a/../b/../c",     "/x/y/z/../../..", "/.",
      "/a/.b./../c",   "/plain/path.ext",  "/a/b/./../c/.",  "/..a/b",
  };
  // With -m the paths need not exist, and -s leaves symbolic links unresolved, so the answer
  // depends on the text alone.
  std::string command = "realpath -m -s --";
  for (const std::string &p : paths) command += " '" + p + "'";
  // One command serves the whole list and prints one line per path in the same order, so the loop
  // below walks the output line by line.
  std::string expected = fhtest::RunCommand(command);
  size_t at = 0;
  for (const std::string &p : paths) {
    size_t end = expected.find('\n', at);
    ASSERT_NE(end, std::string::npos) << p;
    std::string want = expected.substr(at, end - at);
    at = end + 1;
    std::vector<char> buf(p.begin(), p.end());
    buf.push_back(0);
    EXPECT_EQ(FhSqueezeCommand(buf.data()), 0) << p;
    EXPECT_EQ(std::string(buf.data()), want) << p;
  }
}

TEST(FhSqueezeCommand, ClimbingAboveTheStartFails) {
  BindTestHost();
  // A run of dots climbs one level fewer than it has dots. A relative path may end up with one
  // leading "../", as "a/../../x" does, but "../../x" fails. After a failure the path keeps its
  // old text.
  struct Case {
    const char *path;
    int result;
    const char *expected;
  } cases[] = {
      {"/../x", -1, "/../x"},
      {"/a/../../x", -1, "/a/../../x"},
      {"/a/b/.../c", 0, "/c"},   // three dots climb two levels
      {"/a/.../c", -1, "/a/.../c"},
      {"a/b/../c", 0, "a/c"},
      {"a/../x", 0, "x"},
      {"a/../../x", 0, "../x"},
      {"../../x", -1, "../../x"},
      {"../x", 0, "../x"},
      {"", 0, ""},
  };
  for (const Case &c : cases) {
    // The function works in place, so it gets a writable copy with its NUL.
    std::vector<char> buf(c.path, c.path + strlen(c.path) + 1);
    EXPECT_EQ(FhSqueezeCommand(buf.data()), c.result) << c.path;
    EXPECT_STREQ(buf.data(), c.expected) << c.path;
  }
}

} // namespace
