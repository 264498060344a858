// support_test.cpp - the utilities' support routines: the command splitter,
// the name:volume conversion, the INI reader and the lookup on it, the
// output writer, the path helpers and the elapsed-time text.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/sys.h"
#include "tests/utilities/utility_fixture.h"

namespace {

struct Arg {
  std::string text; // as the readers see it (behind a quoted argument's marker)
  // In the rows below, a comma marks the argument it ends and a blank the one it precedes, while 0
  // stands for neither; a quote shows that the text itself came quoted.
  char kind;
};

// BreakUpCmdLine is not handed c, so c has to be the block it fills. The command is copied into
// the caller's buffer because the splitter takes writable, NUL-terminated text.
std::vector<Arg> Split(CmdData &c, const std::string &command, std::string &buffer) {
  buffer = command;
  buffer.push_back(0);
  gCmdLine = buffer.data();
  BreakUpCmdLine(buffer.data());
  std::vector<Arg> out;
  // Slot 0 is skipped, so argCount is one more than the number of arguments returned.
  for (int i = 1; i < c.argCount; i++) {
    const char *a = c.argVector[i];
    char k = static_cast<char>(c.argKind[i]);
    if (k == '"' || k == '\'') a++;
    out.push_back({a, k});
  }
  EXPECT_EQ(c.argVector[c.argCount], nullptr);
  // The buffer belongs to the caller and dies with its loop round, so the global must not go on
  // pointing into it.
  gCmdLine = nullptr;
  return out;
}

using SplitterTest = UtilityTest;

TEST_F(SplitterTest, ArgumentsAndHowTheyWereDelimited) {
  struct Row {
    const char *command;
    std::vector<Arg> args;
  };
  // A comma behind a quoted first argument yields an extra empty argument that carries the ',',
  // and a blank in front of a later quoted one yields an empty argument that carries the ' '. The
  // quoted text has kind '"' in first place and '\'' further on.
  const Row rows[] = {
      {"in.txt,out.txt -1-10", {{"in.txt", ','}, {"out.txt", 0}, {"-1-10", ' '}}},
      {"\"my file\",second", {{"my file", '"'}, {"", ','}, {"second", 0}}},
      {"a,,b", {{"a", ','}, {"", ','}, {"b", 0}}},
      {"", {{"", 0}}},
      {" x", {{"", 0}, {"x", ' '}}},
      {"in out -r\"1-3, 'a b'\"", {{"in", 0}, {"out", ' '}, {"-r\"1-3, 'a b'\"", ' '}}},
      {"in -p1= ,2", {{"in", 0}, {"-p1= ", ','}, {"2", 0}}},
      {"a \"b c\" d", {{"a", 0}, {"", ' '}, {"b c", '\''}, {"d", 0}}},
      {"-p5=\"x\" y", {{"-p5=\"x\"", 0}, {"y", ' '}}},
      {"a\\\"b", {{"a\"b", 0}}},
      {"'q r',s", {{"'q r'", ','}, {"s", 0}}},
  };
  CmdData &c = Block();
  for (const Row &row : rows) {
    std::string buffer;
    std::vector<Arg> got = Split(c, row.command, buffer);
    // This has to be an ASSERT: the loop below indexes row.args by the size of got.
    ASSERT_EQ(got.size(), row.args.size()) << row.command;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].text, row.args[i].text) << row.command << " #" << i;
      EXPECT_EQ(got[i].kind, row.args[i].kind) << row.command << " #" << i;
    }
  }
}

TEST_F(SplitterTest, StopsAtTheHundredTwentyThirdArgument) {
  CmdData &c = Block();
  std::string command;
  // The words run from w0 to w129; the first 123 are kept, so the last is w122 and the remaining
  // seven are dropped. With slot 0 counted, argCount is 124.
  for (int i = 0; i < 130; i++) {
    command += 'w';
    command += std::to_string(i);
    command += ' ';
  }
  std::string buffer;
  std::vector<Arg> got = Split(c, command, buffer);
  ASSERT_EQ(got.size(), 123u);
  EXPECT_EQ(got[122].text, "w122");
  EXPECT_EQ(c.argCount, 124);
}

TEST_F(SplitterTest, TheEntryJoinsAQuotedNameWhole) {
  // "my file" must reach the grammar as written, not as "y file".
  fhtest::WriteFile(Path("my file.txt"), "b\na\n");
  int rc = Run("\"my file.txt\",out.txt -1", true);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(pCmdData->inName, "my file.txt");
  EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), "a\nb\n");
}

using DptTest = UtilityTest;

TEST_F(DptTest, VolumesAndNameExtForms) {
  // An existing directory decides how a slash is read: CUSTDIR/TXT keeps it, while CUST/TXT, with
  // no such directory, becomes CUST.TXT. LOCKED, with no permission bits at all, still counts as a
  // directory.
  ASSERT_EQ(mkdir(Path("CUSTDIR").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("LOCKED").c_str(), 0), 0);
  // A volume is found under either prefix, PLBVOL_ or PLB_, and in either letter case. One value
  // lacks the final slash and the other has it; both results carry exactly one.
  host->env["PLBVOL_DATA"] = "/u/data";
  host->env["PLB_OTHER"] = "/o/";
  struct Row {
    const char *name;
    int8_t flags;
    const char *result;
    int length; // -1: the result's own length
  };
  const Row rows[] = {
      {"FILE/TXT:DATA", 0, "/u/data/FILE.TXT", -1},
      {"FILE/TXT:data", 0, "/u/data/FILE.TXT", -1},
      {"FILE:OTHER", 0, "/o/FILE", -1},
      {"FILE/TXT:NONE", 0, "FILE.TXT:NONE", -1},
      {"CUST/TXT", 0, "CUST.TXT", -1},
      {"CUSTDIR/TXT", 0, "CUSTDIR/TXT", -1},
      {"LOCKED/TXT", 0, "LOCKED/TXT", -1},
      {"a/b/c", 0, "a/b/c", -1},
      {"srv|x/y", 0, "srv|x/y", -1},
      {"/abs", 0, "/abs", -1},
  };
  for (const Row &row : rows) {
    char name[1024] = {0};
    snprintf(name, sizeof name, "%s", row.name);
    int n = Dpt2ZorFormatUtil(name, 500, '.', row.flags);
    EXPECT_STREQ(name, row.result) << row.name;
    EXPECT_EQ(n, row.length < 0 ? static_cast<int>(strlen(row.result)) : row.length) << row.name;
  }
  char xy[16] = "x/y";
  // With flags -128 the slash stays, although no directory x exists, and the length 3 comes back
  // with the top bit set, as 0x80000003. The cast is needed because that value is negative as an
  // int.
  EXPECT_EQ(static_cast<unsigned>(Dpt2ZorFormatUtil(xy, 500, '.', -128)), 3u | 0x80000000u);
  EXPECT_STREQ(xy, "x/y");
  char cwd[4096];
  // The conversions must leave the current directory where it was, since the relative names used
  // here depend on it.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir);
  chmod(Path("LOCKED").c_str(), 0755);
}

TEST_F(DptTest, ResultsThatDoNotFitAreZero) {
  host->env["PLBVOL_V"] = std::string(20, 'd');
  char name[64] = "ab:V";
  EXPECT_EQ(Dpt2ZorFormatUtil(name, 20, '.', 0), 0);   // the directory alone reaches it
  // The conversion works in place, so the name is written afresh before each call.
  snprintf(name, sizeof name, "ab:V");
  EXPECT_EQ(Dpt2ZorFormatUtil(name, 23, '.', 0), 0);   // 20 + "/" + "ab" reaches 23
  snprintf(name, sizeof name, "ab:V");
  // The limit counts the closing NUL: 20 + 1 + 2 = 23 characters need a limit of 24.
  EXPECT_EQ(Dpt2ZorFormatUtil(name, 24, '.', 0), 23);
}

using IniTest = UtilityTest;

TEST_F(IniTest, SectionsKeysValuesAndTheReadWindow) {
  std::string long2000(2000, 'z');
  // Line ends are mixed, and the 2000-byte line stands before "last" to show that an overlong line
  // does not hide the entries behind it.
  fhtest::WriteFile(Path("u.ini"), "[ Other ]\r\nA=other\r\n[  EnVironment  ]\r\n"
                                   "  LEAD = spaced\nPLB_X =  value one \t\nEMPTY=   \n" +
                                       long2000 + "\nlast=no final lf");
  char out[4097];
  struct Row {
    const char *section, *key, *def;
    const char *want;
  };
  const Row rows[] = {
      {"environment", "plb_x", "d", "value one"},
      {"ENVIRONMENT", "PLB_X", "d", "value one"},
      {"environment", "LEAD", "d", "d"},       // leading blanks belong to the key
      {"environment", "  LEAD", "d", "spaced"},
      {"environment", "last", "d", "no final lf"},
      {"environment", "EMPTY", "d", ""},
      {"other", "a", nullptr, "other"},
      {"missing", "a", "dflt", "dflt"},
      {"environment", "nope", nullptr, ""},
  };
  for (const Row &row : rows) {
    int n = GetPlbProfileStringUtil(row.section, row.key, row.def, out, sizeof out, "u.ini");
    EXPECT_STREQ(out, row.want) << row.key;
    EXPECT_EQ(n, static_cast<int>(strlen(row.want))) << row.key;
  }
  // The section list, each name closed by a NUL and the list by another.
  int n = GetPlbProfileStringUtil(nullptr, nullptr, nullptr, out, sizeof out, "u.ini");
  // The returned length counts the NUL behind each name but not the one closing the list: 5 + 1 +
  // 11 + 1 = 18, so 19 bytes are compared. The names keep their case and lose the blanks inside
  // the brackets.
  EXPECT_EQ(std::string(out, static_cast<size_t>(n) + 1), std::string("Other\0EnVironment\0", 19));
  EXPECT_EQ(GetPlbProfileStringUtil("x", "y", "dd", out, sizeof out, "missing.ini"), 2);
}

TEST_F(IniTest, LongLinesComeInPiecesOf900) {
  // A piece of 900 bytes that ends in "=v" is an entry of its own.
  std::string line = std::string(898, 'k') + "=v" + std::string(898, 'x') + "=w" + "tail=t";
  // The line holds 900 + 900 + 6 bytes, so cutting it at 900 gives three entries, with the keys
  // 898 k's, 898 x's and "tail".
  fhtest::WriteFile(Path("p.ini"), "[s]\n" + line + "\n");
  char out[64];
  EXPECT_EQ(GetPlbProfileStringUtil("s", std::string(898, 'k').c_str(), "", out, sizeof out, "p.ini"), 1);
  EXPECT_STREQ(out, "v");
  EXPECT_EQ(GetPlbProfileStringUtil("s", std::string(898, 'x').c_str(), "", out, sizeof out, "p.ini"), 1);
  EXPECT_STREQ(out, "w");
  EXPECT_EQ(GetPlbProfileStringUtil("s", "tail", "", out, sizeof out, "p.ini"), 1);
}

TEST_F(IniTest, LookupTakesTheIniOnlyDuringARunThenHostThenEnvironment) {
  fhtest::WriteFile(Path("u.ini"), "[environment]\nPLB_A=ini\nPLB_E=  \n");
  // PLB_E is blank in the INI file and set in the process environment, which outlives this test
  // unless it is unset at the end.
  setenv("PLB_E", "env", 1);
  host->env["PLB_H"] = "host";
  CmdData &c = Block();
  snprintf(c.iniName, sizeof c.iniName, "u.ini");
  EXPECT_EQ(CmdGetEnv("PLB_A"), nullptr); // no run is active
  CmdSetRunActive(1);
  EXPECT_STREQ(CmdGetEnv("PLB_A"), "ini");
  EXPECT_STREQ(CmdGetEnv("PLB_E"), "env"); // an empty value falls through
  EXPECT_STREQ(CmdGetEnv("PLB_H"), "host");
  CmdSetRunActive(0);
  unsetenv("PLB_E");
}

using OutWriterTest = UtilityTest;

TEST_F(OutWriterTest, WritesWholeBuffersAndFlushesTheRest) {
  CmdData &c = Block();
  c.outBuf = static_cast<uint8_t *>(CmdMalloc(kCmdOutBufSize));
  for (uint32_t size : {262143u, 262144u, 262145u}) {
    std::string data(size, 0);
    for (uint32_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + 3);
    std::string name = Path("out" + std::to_string(size));
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Marks the buffer as empty again for each size.
    c.outFree = static_cast<int32_t>(kCmdOutBufSize);
    SysResetCounts();
    EXPECT_EQ(OutWrite(fd, data.data(), size), 0);
    // A buffer that is exactly full goes out at once: 262143 bytes cause no write yet, 262144
    // cause one.
    EXPECT_EQ(SysCountsNow()[kSysWrite], size >= 262144 ? 1u : 0u) << size;
    EXPECT_EQ(OutFlush(fd), 0);
    // The flush writes only what is left: 262143 bytes go out now, 262144 leave nothing to add,
    // and 262145 need a second write for the last byte.
    EXPECT_EQ(SysCountsNow()[kSysWrite], size == 262144 ? 1u : size > 262144 ? 2u : 1u) << size;
    close(fd);
    fhtest::WriteFile(Path("want"), data);
    fhtest::RunCommand("cmp '" + name + "' '" + Path("want") + "'");
  }
  CmdFree(c.outBuf);
  // The block outlives this test, so it must not keep the freed pointer.
  c.outBuf = nullptr;
}

using PathTest = UtilityTest;

TEST_F(PathTest, SplitJoinSearchAndTime) {
  char drive[3], d[250], f[60], e[6], out[512];
  // The dot in the directory b.c must not be taken for the start of the extension.
  _splitpath("/a/b.c/name.ext", drive, d, f, e);
  EXPECT_STREQ(drive, "");
  EXPECT_STREQ(d, "/a/b.c/");
  EXPECT_STREQ(f, "name");
  EXPECT_STREQ(e, ".ext");
  _splitpath("plain", drive, d, f, e);
  EXPECT_STREQ(d, "");
  EXPECT_STREQ(f, "plain");
  EXPECT_STREQ(e, "");
  _makepath(out, "", "/x/", "Y", ".Z");
  EXPECT_STREQ(out, "/x/Y.Z");
  char t[9];
  ctimex(3725, t);
  EXPECT_STREQ(t, "01:02:05");
  // This is the longest time that fits: eight characters and the NUL fill t.
  ctimex(99 * 3600 + 59 * 60 + 59, t);
  EXPECT_STREQ(t, "99:59:59");
  char el[16] = {0};
  EXPECT_EQ(getDBPATH("/one:/two", el), 4);
  EXPECT_EQ(std::string(el, 4), "/one");
  // A read-only file is found before a writable namesake further on.
  ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("rw").c_str(), 0755), 0);
  fhtest::WriteFile(Path("ro/f.txt"), "r");
  fhtest::WriteFile(Path("rw/f.txt"), "w");
  // If the search asked for write access, it would pass over ro and answer rw.
  chmod(Path("ro/f.txt").c_str(), 0444);
  char found[251] = {0};
  // The two empty elements in front and the directory that does not exist have to be skipped.
  std::string list = "::" + Path("none") + ":" + Path("ro") + ":" + Path("rw");
  uint16_t n = FindFile("f.txt", found, list.c_str());
  EXPECT_EQ(std::string(found, n), Path("ro") + "/");
  EXPECT_EQ(FindFile("sub/f.txt", found, list.c_str()), 0);
  fhtest::WriteFile(Path("here.txt"), "h");
  // A file in the current directory gives 0, as does sub/f.txt, which exists nowhere; 0 therefore
  // means no directory to put in front, not that the file was found.
  EXPECT_EQ(FindFile("here.txt", found, list.c_str()), 0);
}

} // namespace

namespace {

using MessageTest = UtilityTest;

TEST_F(MessageTest, StreamAndHostSeeMessagesAndTheHostCancels) {
  CmdData &c = Block();
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  c.infoStream = f;
  c.interactive = 0; // not a terminal: progress counts stay off the stream
  host->infoCancelAt = 3;
  // Only the low byte of the host's answer comes back, so 0x1FF arrives as 0xFF at the third
  // message.
  host->infoCancelAnswer = 0x1FF;
  EXPECT_EQ(CmdOutInfoString("one\n"), 0);
  EXPECT_EQ(CmdOutInfoStringCan("Sort train 1\r"), 0);
  EXPECT_EQ(CmdOutInfoStringCan("Sort train 2\r"), 0xFF);
  // The cancel answers that one message only; the fourth gets 0 again. This call reaches the host
  // but not the stream.
  EXPECT_EQ(CmdInfoCallback("x"), 0);
  ASSERT_EQ(host->infoMessages.size(), 4u);
  EXPECT_EQ(host->infoMessages[1], "Sort train 1\r");
  // Switching a stream from writing to reading needs a reposition in between.
  rewind(f);
  char got[64] = {0};
  EXPECT_EQ(fread(got, 1, sizeof got - 1, f), 4u);
  EXPECT_STREQ(got, "one\n");
  fclose(f);
  c.infoStream = nullptr;
  // With neither a stream nor a host callback, a message is dropped and counts as not cancelled.
  host->g.InfoMessageFnc = nullptr;
  EXPECT_EQ(CmdOutInfoString("nobody"), 0);
}

} // namespace
