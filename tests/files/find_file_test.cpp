// FINDFILE: records checked against bytes written out by hand from the
// record layout, with the file's size and mode from stat(1) and its time
// from date(1) in a fixed zone and in UTC: the size-only record, every
// field, shell patterns, a leading '!', the search path, the PL/B current
// directory, texts over 255 bytes, a file dated past 2038, names that are
// not there or cannot be resolved.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::RunCommand;
using fhtest::TextFileTest;
using fhtest::WriteFile;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One field of the record: its length byte and bytes.
std::string Field(const std::string &bytes) { return std::string(1, char(bytes.size())) + bytes; }
std::string BigEndian(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s += char(v >> (8 * i));
  return s;
}
const std::string kEnd(4, '\0');
const std::string kEmpty(1, '\0');

class FindFile : public TextFileTest {
protected:
  void SetUp() override {
    TextFileTest::SetUp();
    const char *tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    FhSetPlbCurDir(nullptr, 0);
    Host().u.searchPath = nullptr;
    Host().u.searchPathLength = 0;
    Host().u.caseMode = 0;
    TextFileTest::TearDown();
  }
  // FINDFILE into a buffer of FH_FINDFILE_MAX bytes: the record, or "" with
  // the result in *rc.
  std::string Find(const std::string &name, uint32_t selector, int32_t *rc = nullptr) {
    std::vector<char> out(FH_FINDFILE_MAX + 16, '#');
    int32_t r = FhFindFile(name.c_str(), out.data(), 0, selector);
    if (rc) *rc = r;
    if (r < 0) return "";
    EXPECT_LE(r, FH_FINDFILE_MAX);
    EXPECT_EQ(out[r], '#'); // nothing beyond the record
    return std::string(out.data(), r);
  }
  static uint64_t StatNumber(const std::string &format, const std::string &path, int base) {
    return strtoull(Trim(RunCommand("stat -c " + format + " '" + path + "'")).c_str(), nullptr,
                    base);
  }
  static std::string Date(const std::string &path, bool utc) {
    return Trim(RunCommand(std::string(utc ? "TZ=UTC0" : "TZ=XYZ-5:30") + " date -r '" + path +
                           "' +%Y%m%d%H%M%S"));
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(FindFile, SizeOnlyRecordIsNineteenBytes) {
  std::string path = Path("sized.dat");
  WriteFile(path, std::string(70000, 'x'));
  std::string expected = Field(BigEndian(StatNumber("%s", path, 10), 8)) +
                         std::string(6, '\0') + kEnd;
  ASSERT_EQ(expected.size(), 19u);
  EXPECT_EQ(Find(path, FH_FIND_SIZE), expected);
}

TEST_F(FindFile, EveryFieldAgainstStatAndDate) {
  std::string path = Path("every.txt");
  WriteFile(path, "twelve bytes");
  std::string dirField = Field(dir_ + "/");
  std::string name = Field("every.txt");
  std::string size = Field(BigEndian(StatNumber("%s", path, 10), 8));
  std::string mode = Field(BigEndian(StatNumber("%f", path, 16), 4));
  EXPECT_EQ(Find(path, 0x7F),
            size + Field(Date(path, false)) + name + name + mode + dirField + dirField + kEnd);
  EXPECT_EQ(Find(path, FH_FIND_TIME_UTC),
            kEmpty + Field(Date(path, true)) + std::string(5, '\0') + kEnd);
  // The name's second copy comes only with the first; the directory's
  // second copy stands alone.
  EXPECT_EQ(Find(path, FH_FIND_NAME_AGAIN | FH_FIND_DIR_AGAIN),
            std::string(6, '\0') + dirField + kEnd);
  EXPECT_EQ(Find(path, 0), std::string(7, '\0') + kEnd);
}

TEST_F(FindFile, FileDatedPast2038IsFound) {
  std::string path = Path("future.txt");
  WriteFile(path, "x");
  RunCommand("touch -d @2208988800 '" + path + "'"); // 2040-01-01 00:00:00 UTC
  int32_t rc;
  std::string r = Find(path, FH_FIND_TIME_UTC, &rc);
  ASSERT_GT(rc, 0);
  EXPECT_EQ(r, kEmpty + Field("20400101000000") + std::string(5, '\0') + kEnd);
  EXPECT_EQ(Find(path, FH_FIND_TIME), kEmpty + Field("20400101053000") + std::string(5, '\0') + kEnd);
}

TEST_F(FindFile, PatternTakesTheDirectorysFirstMatch) {
  ASSERT_EQ(mkdir(Path("p").c_str(), 0777), 0);
  for (const char *n : {"b.txt", "a.dat", "c.txt", "d.txt", ".hidden.txt"})
    WriteFile(Path("p/") + n, n);
  // The directory's own order, as ls -U lists it.
  std::string listing = RunCommand("ls -U " + Path("p"));
  std::string first;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    std::string entry = listing.substr(at, end - at);
    if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".txt") == 0) {
      first = entry;
      break;
    }
    at = end + 1;
  }
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Find(Path("p/*.txt"), FH_FIND_NAME), kEmpty + kEmpty + Field(first) +
                                                     std::string(4, '\0') + kEnd);
  EXPECT_EQ(Find(Path("p/a.d?t"), FH_FIND_NAME), kEmpty + kEmpty + Field("a.dat") +
                                                     std::string(4, '\0') + kEnd);
  EXPECT_EQ(Find(Path("p/[a]*"), FH_FIND_NAME), kEmpty + kEmpty + Field("a.dat") +
                                                   std::string(4, '\0') + kEnd);
  // "*" never gives "." or "..", nor a hidden name.
  ASSERT_EQ(mkdir(Path("e").c_str(), 0777), 0);
  WriteFile(Path("e/.only"), "x");
  int32_t rc;
  Find(Path("e/*"), FH_FIND_NAME, &rc);
  EXPECT_EQ(rc, -1);
}

TEST_F(FindFile, BangSearchPathAndPlbCurrentDirectory) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("b").c_str(), 0777), 0);
  WriteFile(Path("b/found_on_path.txt"), "x");
  std::string search = Path("a") + ":" + Path("b");
  std::vector<char> buffer(search.begin(), search.end());
  buffer.push_back(0);
  Host().u.searchPath = buffer.data();
  Host().u.searchPathLength = static_cast<uint32_t>(buffer.size());
  const uint32_t sel = FH_FIND_NAME | FH_FIND_DIR;
  std::string expected = kEmpty + kEmpty + Field("found_on_path.txt") + kEmpty + kEmpty +
                         Field(Path("b") + "/") + kEmpty + kEnd;
  EXPECT_EQ(Find("found_on_path.txt", sel), expected);
  EXPECT_EQ(Find("!found_on_path.txt", sel), expected);
  // A pathed name is not looked for along the search path.
  int32_t rc;
  Find("./found_on_path.txt", sel, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(std::string(Host().g.lastNameTried), "./found_on_path.txt");

  // "./" and plain names count from the PL/B current directory.
  ASSERT_EQ(FhSetPlbCurDir(Path("b").c_str(), static_cast<int>(Path("b").size())), 0);
  EXPECT_EQ(Find("./found_on_path.txt", sel), expected);
  EXPECT_EQ(Find("../b/found_on_path.txt", sel), expected);
}

TEST_F(FindFile, TextFieldsAreCutAt255) {
  // A directory path of more than 255 bytes (names stay within 500).
  std::string deep = dir_;
  for (int i = 0; i < 3; i++) {
    deep += "/" + std::string(90, char('k' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0777), 0);
  }
  std::string path = deep + "/" + std::string(120, 'f');
  ASSERT_LT(path.size(), 500u);
  WriteFile(path, "x");
  std::string dir = (deep + "/").substr(0, 255);
  EXPECT_EQ(Find(path, FH_FIND_NAME | FH_FIND_DIR),
            kEmpty + kEmpty + Field(std::string(120, 'f')) + kEmpty + kEmpty + Field(dir) +
                kEmpty + kEnd);
}

TEST_F(FindFile, CaseModeOneLowersNamesUnlessKept) {
  std::string lower = "/tmp/fh_find_case_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(lower.c_str(), 0777), 0);
  WriteFile(lower + "/mixed.txt", "x");
  Host().u.caseMode = 1;
  EXPECT_EQ(Find(lower + "/MIXED.TXT", FH_FIND_NAME),
            kEmpty + kEmpty + Field("mixed.txt") + std::string(4, '\0') + kEnd);
  int32_t rc;
  Find(lower + "/MIXED.TXT", FH_FIND_NAME | FH_FIND_KEEP_CASE, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(Host().u.caseMode, 1); // restored
  Host().u.caseMode = 0;
  fhtest::RemoveTree(lower);
}

TEST_F(FindFile, MissingAndUnresolvableNames) {
  int32_t rc;
  Find(Path("nothing.here"), FH_FIND_SIZE, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(std::string(Host().g.lastNameTried), Path("nothing.here").substr(0, 249));
  Host().u.errorFcb = nullptr;
  Find("", FH_FIND_SIZE, &rc);
  EXPECT_EQ(rc, -static_cast<int32_t>(FH_I11));
  EXPECT_EQ(Host().u.errorFcb, FH_NAME_ONLY);
  Find(std::string(600, 'q'), FH_FIND_SIZE, &rc);
  EXPECT_EQ(rc, -static_cast<int32_t>(FH_I11));
  // Nor one that would not fit behind the PL/B current directory.
  ASSERT_EQ(FhSetPlbCurDir(dir_.c_str(), static_cast<int>(dir_.size())), 0);
  Find(std::string(490, 'q'), FH_FIND_SIZE, &rc);
  EXPECT_EQ(rc, -static_cast<int32_t>(FH_I11));
  FhSetPlbCurDir(nullptr, 0);
  // A path that climbs above its root cannot be squeezed.
  char out[FH_FINDFILE_MAX];
  EXPECT_EQ(OsFetchFileStatistics("a/../../x", out, FH_FIND_SIZE), -1);
}

} // namespace
