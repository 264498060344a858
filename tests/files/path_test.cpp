// PATH: the nine operations as one table of (state before, operation,
// outcome, state after): OVER and truncFlag, the directories made and
// removed, the PL/B current directory, and the search path before and
// after (normalised, appended, replaced, trimmed, read into short
// outputs).  The process's own directory is changed only by operation 1
// without a PL/B current directory, and never by a test of a directory.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::TextFileTest;

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Path : public TextFileTest {
protected:
  void SetUp() override {
    TextFileTest::SetUp();
    cwd_ = Cwd();
  }
  void TearDown() override {
    FhSetPlbCurDir(nullptr, 0);
    Host().u.searchPath = nullptr;
    Host().u.searchPathLength = 0;
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    TextFileTest::TearDown();
  }
  // A search path buffer of the capacity, holding text.
  void SetSearch(const std::string &text, size_t capacity) {
    search_.assign(capacity, 0);
    memcpy(search_.data(), text.data(), std::min(text.size(), capacity));
    Host().u.searchPath = search_.data();
    Host().u.searchPathLength = static_cast<uint32_t>(capacity);
  }
  std::string Search() const { return Host().u.searchPath; }
  // PATH with a text; the outcome is OVER.
  uint8_t Run(int op, const std::string &text, char *out = nullptr, uint32_t *length = nullptr) {
    Host().u.overFlag = 7;
    EXPECT_EQ(FhPath(text.c_str(), static_cast<int32_t>(text.size()), op, out, length), 0);
    return Host().u.overFlag;
  }
  std::string cwd_;
  std::vector<char> search_;
};

TEST_F(Path, SearchPathOperations) {
  struct Case {
    const char *before;
    size_t capacity;
    int op;
    const char *text;
    uint8_t over;
    const char *after;
  } cases[] = {
      // 7 replaces, normalising blanks, empty elements and outer colons.
      {"old", 64, 7, " a : b ::c: ", 0, "a:b:c"},
      {"old", 64, 7, ":x:", 0, "x"},
      {"old", 64, 7, "", 0, ""},
      {"old", 64, 7, "  ", 0, ""},
      {"old", 64, 7, "my dir:x", 0, "my dir:x"},
      // The text and its NUL must fit, with one byte to spare.
      {"old", 6, 7, "abcd", 0, "abcd"},
      {"old", 6, 7, "abcde", 1, "old"},
      // 6 appends with one ':' between.
      {"a:b", 64, 6, "c", 0, "a:b:c"},
      {"a:b", 64, 6, ":c:", 0, "a:b:c"},
      {"", 64, 6, "c", 0, "c"},
      {"a:b", 64, 6, "", 0, "a:b"},
      {" a :: b ", 64, 6, " c ", 0, "a:b:c"},
      {"abc", 6, 6, "de", 1, "abc"}, // 3 + 2 + 1 must stay below the capacity
      {"abc", 7, 6, "de", 0, "abc:de"},
      // 8 removes the first equal element and one ':' beside it.
      {"a:b:c", 64, 8, "b", 0, "a:c"},
      {"a:b:c", 64, 8, "a", 0, "b:c"},
      {"a:b:c", 64, 8, "c", 0, "a:b"},
      {"a:b:a", 64, 8, ":a:", 0, "b:a"},
      {"a", 64, 8, "a", 0, ""},
      {"a:b", 64, 8, "x", 1, "a:b"},
      {"ab:b", 64, 8, "a", 1, "ab:b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.before) + " op " + std::to_string(c.op) + " \"" + c.text + "\"");
    SetSearch(c.before, c.capacity);
    EXPECT_EQ(Run(c.op, c.text), c.over);
    EXPECT_EQ(Search(), c.after);
  }
}

TEST_F(Path, NoSearchPathOrOneWithoutItsEndIsOver) {
  for (int op : {6, 7, 8, 9}) {
    SCOPED_TRACE(op);
    Host().u.searchPath = nullptr;
    Host().u.searchPathLength = 0;
    uint32_t length = 10;
    char out[10];
    EXPECT_EQ(Run(op, "x", out, &length), 1);
    // A buffer that holds no NUL within its capacity is full.
    SetSearch("abcd", 4);
    EXPECT_EQ(Run(op, "x", out, &length), 1);
  }
}

TEST_F(Path, ReadingTheSearchPathIntoOutputs) {
  struct Case {
    const char *path;
    uint32_t room;
    uint8_t trunc;
    const char *copied;
  } cases[] = {
      {"/usr:/opt/x", 5, 1, "/usr:"}, {"/usr:/opt/x", 11, 0, "/usr:/opt/x"},
      {"/usr:/opt/x", 64, 0, "/usr:/opt/x"}, {"", 5, 0, ""}, {"abc", 0, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " into " + std::to_string(c.room));
    SetSearch(c.path, 64);
    char out[80];
    memset(out, '#', sizeof out);
    uint32_t length = c.room;
    Host().u.truncFlag = 7;
    EXPECT_EQ(Run(9, "", out, &length), 0);
    EXPECT_EQ(Host().u.truncFlag, c.trunc);
    EXPECT_EQ(std::string(out, length), c.copied);
    EXPECT_EQ(out[length], '#'); // no NUL written
  }
}

TEST_F(Path, DirectoriesAreMadeTestedAndRemoved) {
  std::string d = dir_ + "/made";
  EXPECT_EQ(Run(2, d + "   "), 0); // trailing blanks are no part of a name
  EXPECT_TRUE(IsDir(d));
  EXPECT_EQ(Run(2, d), 1); // exists already
  EXPECT_EQ(Run(5, d), 0);
  EXPECT_EQ(Run(5, dir_ + "/absent"), 1);
  EXPECT_EQ(Run(3, d), 0);
  EXPECT_FALSE(IsDir(d));
  EXPECT_EQ(Run(3, d), 1);
  // A plain file is no directory to test.
  fhtest::WriteFile(dir_ + "/plain", "x");
  EXPECT_EQ(Run(5, dir_ + "/plain"), 1);
  // Empty texts, blank texts and texts beyond 510 characters.
  EXPECT_EQ(Run(2, ""), 1);
  EXPECT_EQ(Run(2, "    "), 1);
  EXPECT_EQ(Run(5, std::string(511, 'a')), 1);
  EXPECT_EQ(Cwd(), cwd_);
}

TEST_F(Path, ChangingDirectoryWithAndWithoutAPlbCurrentDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/a").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir_ + "/a/b").c_str(), 0777), 0);
  // Without one: the process's own directory changes.
  EXPECT_EQ(Run(1, dir_ + "/a"), 0);
  EXPECT_EQ(Cwd(), dir_ + "/a");
  EXPECT_EQ(Run(1, dir_ + "/none"), 1);
  EXPECT_EQ(Cwd(), dir_ + "/a");
  ASSERT_EQ(chdir(cwd_.c_str()), 0);

  // With one: it becomes the new PL/B current directory, squeezed, and
  // the process stays where it is.
  ASSERT_EQ(FhSetPlbCurDir(dir_.c_str(), static_cast<int>(dir_.size())), 0);
  EXPECT_EQ(Run(1, "a"), 0);
  EXPECT_EQ(std::string(Host().g.plbCurDir), dir_ + "/a");
  EXPECT_EQ(Run(1, "b"), 0);
  EXPECT_EQ(Run(1, ".."), 0);
  EXPECT_EQ(Run(1, "b/.."), 0);
  EXPECT_EQ(std::string(Host().g.plbCurDir), dir_ + "/a");
  EXPECT_EQ(Run(1, "none"), 1);
  EXPECT_EQ(std::string(Host().g.plbCurDir), dir_ + "/a");
  // Relative names of the other operations count from it too.
  EXPECT_EQ(Run(2, "c"), 0);
  EXPECT_TRUE(IsDir(dir_ + "/a/c"));
  EXPECT_EQ(Run(5, "c"), 0);
  EXPECT_EQ(Run(3, "c"), 0);
  EXPECT_FALSE(IsDir(dir_ + "/a/c"));
  // A name that would not fit behind it fails, never made bare.
  std::string longName(495, 'z');
  EXPECT_EQ(Run(2, longName), 1);
  EXPECT_FALSE(IsDir(longName));
  EXPECT_EQ(Cwd(), cwd_);
}

TEST_F(Path, CurrentDirectoryIntoOutputs) {
  char out[600];
  uint32_t length = sizeof out;
  EXPECT_EQ(Run(4, "", out, &length), 0);
  EXPECT_EQ(std::string(out, length), cwd_);
  ASSERT_EQ(FhSetPlbCurDir("/some/where", 11), 0);
  struct Case {
    uint32_t room;
    const char *copied;
  } cases[] = {{600, "/some/where"}, {12, "/some/where"}, {11, "/some/wher"}, {1, ""}, {0, ""}};
  for (const Case &c : cases) {
    memset(out, '#', sizeof out);
    length = c.room;
    EXPECT_EQ(Run(4, "", out, &length), 0);
    EXPECT_EQ(std::string(out, length), c.copied);
    EXPECT_EQ(out[length], '#');
  }
}

TEST_F(Path, OtherOperationsAreOver) {
  for (int op : {0, 10, -1, 1000}) EXPECT_EQ(Run(op, "x"), 1);
}

} // namespace
