// names_test.cpp - remote names, default servers, redirect files, the
// socket layer's addresses and the alternate-address list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/sock.h"
#include "support/test_host.h"

using namespace fhtest;

namespace {

// The last three members are read only when result is 1; rows with another result leave them null
// or zero.
struct ScanCase {
  const char *name;
  int kind;
  const char *openManager;
  uint8_t serverSide, serverSide2;
  int result;
  const char *remoteName, *host;
  uint16_t port;
};

class NameScan : public ::testing::TestWithParam<ScanCase> {
protected:
  void SetUp() override { BindTestHost(); }
  // The default server for OPEN lives outside the record under test, so it is cleared here to keep
  // it from reaching the next case.
  void TearDown() override { FhSetUseManagerIP(nullptr, 0, 1); }
};

TEST_P(NameScan, FillsTheRecordOrSaysLocal) {
  const ScanCase &t = GetParam();
  TestHost &h = Host();
  h.g.serverSide = t.serverSide;
  h.g.serverSide2 = t.serverSide2;
  if (t.openManager) {
    ASSERT_EQ(1, FhSetUseManagerIP(t.openManager, static_cast<int>(strlen(t.openManager)), 1));
  }
  FmanagerInfo info;
  // The record is filled with 0x5A so that a member or a string terminator the scan did not write
  // shows up in the checks.
  memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(t.result, FhScanForFmanagerInfo(t.name, &info, nullptr, t.kind));
  // For 0, a local name, and -1, a bad name, the record has no defined content to check.
  if (t.result != 1) return;
  EXPECT_EQ(FH_FMINFO_MAGIC1, info.magic1);
  EXPECT_EQ(FH_FMINFO_MAGIC2, info.magic2);
  EXPECT_EQ(2, info.family);
  EXPECT_STREQ(t.remoteName, info.remoteName);
  EXPECT_STREQ(t.host, info.host);
  EXPECT_EQ(t.port, info.port);
  EXPECT_EQ(0, info.flags);
}

// The cases keep the c_str() pointers of these strings, so the strings must outlive the table and
// cannot be temporaries.
const std::string k300(300, 'n'), k301(301, 'n');
const std::string kName300 = k300 + "|h", kName301 = k301 + "|h";

// The last bar splits the name, so "a|b|h" is file "a|b" on host "h". Blanks before the host are
// dropped, but those before a colon stay part of it. The port is 3934 without a colon and 0 when
// no digits follow the colon or the value passes 65535. A ")" after the port makes the whole name
// local. A file part of 300 characters fits, and one more gives -1 and not 0, so that callers do
// not take it for a local name.
INSTANTIATE_TEST_SUITE_P(
    Table, NameScan,
    ::testing::Values(
        ScanCase{"data.txt|fm1", 1, nullptr, 0, 0, 1, "data.txt", "fm1", 3934},
        ScanCase{"data.txt|fm1:4000", 1, nullptr, 0, 0, 1, "data.txt", "fm1", 4000},
        ScanCase{"a|b|h", 1, nullptr, 0, 0, 1, "a|b", "h", 3934},
        ScanCase{"f| \th  :12", 1, nullptr, 0, 0, 1, "f", "h  ", 12},
        ScanCase{"f|h:12)", 1, nullptr, 0, 0, 0, nullptr, nullptr, 0},
        ScanCase{"f|h:12 x", 1, nullptr, 0, 0, 1, "f", "h", 12}, // all up to a ")" is passed over
        ScanCase{"f|h:", 1, nullptr, 0, 0, 1, "f", "h", 0},
        ScanCase{"f|h:65535", 1, nullptr, 0, 0, 1, "f", "h", 65535},
        ScanCase{"f|h:65536", 1, nullptr, 0, 0, 1, "f", "h", 0}, // no wrap onto port 0 + 1
        ScanCase{"f|h:12 ", 2, nullptr, 0, 1, 1, "f", "h", 12},  // a bar wins over serverSide2
        ScanCase{"f|h", 1, nullptr, 1, 0, 0, nullptr, nullptr, 0},
        ScanCase{"f.txt", 1, "fm2:99", 0, 0, 1, "f.txt", "fm2", 99},
        ScanCase{"f.txt", 1, " |fm2", 0, 0, 1, "f.txt", "fm2", 3934},
        ScanCase{"f.txt", 1, "fm2", 0, 1, 0, nullptr, nullptr, 0},
        ScanCase{"f.txt", 1, "fm2", 1, 0, 0, nullptr, nullptr, 0},
        ScanCase{"f.txt", 2, "fm2", 0, 0, 0, nullptr, nullptr, 0}, // OPEN's default only
        ScanCase{"f.txt", 1, " \t", 0, 0, 0, nullptr, nullptr, 0},
        ScanCase{"f.txt", 4, "fm2", 0, 0, 0, nullptr, nullptr, 0},
        ScanCase{kName300.c_str(), 1, nullptr, 0, 0, 1, k300.c_str(), "h", 3934},
        ScanCase{kName301.c_str(), 1, nullptr, 0, 0, -1, nullptr, nullptr, 0}));

TEST(DefaultServers, SetAndClearPerKind) {
  TestHost &h = BindTestHost();
  // The length decides and not the terminator: 3 characters of "fm9:1|x" leave just "fm9". Kind 2
  // sets the default for PREP and kind 5 the list of alternates.
  EXPECT_EQ(1, FhSetUseManagerIP("fm9:1|x", 3, 2));
  EXPECT_STREQ("fm9", h.g.prepManager);
  EXPECT_EQ(1, FhSetUseManagerIP("a|b", 3, 5));
  EXPECT_STREQ("a|b", h.g.alternateManagers);
  // A null text clears the entry whatever length comes with it, and the result is then 0. An
  // unknown kind such as 6 also gives 0.
  EXPECT_EQ(0, FhSetUseManagerIP(nullptr, 3, 2));
  EXPECT_EQ(nullptr, h.g.prepManager);
  EXPECT_EQ(0, FhSetUseManagerIP("x", 1, 6));
  // Clears the alternates, which would otherwise still be there for later logons.
  EXPECT_EQ(0, FhSetUseManagerIP(nullptr, 0, 5));
}

// Redirect files: the size and the magic decide, in either byte order.
struct RedirectCase {
  size_t size;
  bool reversed;
  int result;
};

class RedirectFiles : public ::testing::TestWithParam<RedirectCase> {
protected:
  std::string dir;
  void SetUp() override {
    BindTestHost();
    dir = MakeTempDir();
  }
  void TearDown() override { RemoveTree(dir); }
};

// Builds a file image of the given size with both magic words at its start and the fill character
// everywhere else. The size must be at least 8, as the two words are copied without a check.
std::string RedirectBytes(size_t size, bool reversed, char fill) {
  std::string b(size, fill);
  uint32_t m1 = reversed ? __builtin_bswap32(FH_FMINFO_MAGIC1) : FH_FMINFO_MAGIC1;
  uint32_t m2 = reversed ? __builtin_bswap32(FH_FMINFO_MAGIC2) : FH_FMINFO_MAGIC2;
  memcpy(&b[0], &m1, 4);
  memcpy(&b[4], &m2, 4);
  return b;
}

TEST_P(RedirectFiles, SizeAndMagic) {
  const RedirectCase &t = GetParam();
  std::string path = dir + "/r.txt";
  std::string bytes = RedirectBytes(t.size, t.reversed, 0);
  // The host field starts at byte 12 and the remote name at byte 268, which leaves 256 bytes for
  // the host.
  memcpy(&bytes[12], "fmhost", 6);
  memcpy(&bytes[268], "remote.txt", 10);
  WriteFile(path, bytes);
  FCB fcb = {};
  FmanagerInfo info;
  // The same image is judged twice, once through the file and once from its size and bytes, and
  // both ways must give the same answer.
  EXPECT_EQ(t.result, FhCheckForMfdFile(&fcb, path.c_str(), &info));
  EXPECT_EQ(t.result, FhCheckForMfdSize(static_cast<int64_t>(t.size), bytes.data()));
  if (t.result) {
    EXPECT_STREQ("fmhost", info.host);
    EXPECT_STREQ("remote.txt", fcb.path);
    // The stored length includes the terminator: "remote.txt" has 10 characters and counts as 11.
    EXPECT_EQ(11, fcb.pathLength);
  }
  // The path in the FCB was allocated by the check, so the test has to release it.
  OsFree(fcb.path);
}

// Only 364 and 772 bytes are accepted, in both byte orders. The sizes 365, 771 and 900 carry
// correct magic words and are still refused, so an ordinary file that happens to start with them
// is not mistaken for a redirect.
INSTANTIATE_TEST_SUITE_P(Table, RedirectFiles,
                         ::testing::Values(RedirectCase{364, true, 1}, RedirectCase{364, false, 1},
                                           RedirectCase{365, false, 0}, RedirectCase{772, false, 1},
                                           RedirectCase{772, true, 1}, RedirectCase{900, false, 0},
                                           RedirectCase{771, false, 0}));

TEST_F(RedirectFiles, TextsThatDoNotEndInTheirFieldsAreCutThere) {
  std::string path = dir + "/r.txt";
  WriteFile(path, RedirectBytes(364, false, 'A'));
  FCB fcb = {};
  FmanagerInfo info;
  ASSERT_EQ(1, FhCheckForMfdFile(&fcb, path.c_str(), &info));
  // The image is all 'A' after the magic words, so no field ends by itself. The host gets 255 of
  // its 256 bytes. The name in the short form has 364 - 268 = 96 bytes and keeps 95, which leaves
  // room for the terminator.
  EXPECT_EQ(255u, strlen(info.host));
  EXPECT_EQ(95u, strlen(info.remoteName));
  WriteFile(path, RedirectBytes(772, false, 'A'));
  ASSERT_EQ(1, FhCheckForMfdFile(&fcb, path.c_str(), &info));
  // In the long form the name field is larger than the record allows, so the cut comes at 300, the
  // same limit that the name scan applies.
  EXPECT_EQ(300u, strlen(info.remoteName));
  OsFree(fcb.path);
  // On the server side a redirect is not followed, even for a file that was accepted a moment ago.
  Host().g.serverSide = 1;
  EXPECT_EQ(0, FhCheckForMfdFile(&fcb, path.c_str(), &info));
  EXPECT_EQ(0, FhCheckForMfdSize(772, nullptr));
}

TEST_F(RedirectFiles, PrepOfANameWithADefaultServerTakesTheRedirectFileFirst) {
  std::string path = dir + "/r.txt";
  std::string bytes = RedirectBytes(772, false, 0);
  memcpy(&bytes[12], "elsewhere", 9);
  memcpy(&bytes[268], "there.txt", 9);
  WriteFile(path, bytes);
  FhSetUseManagerIP("fm2", 3, 2);
  FCB fcb = {};
  FmanagerInfo info;
  // With an FCB to take the new path, the redirect file wins over the default server. Without one,
  // as in the second call, the redirect is not looked at and the default "fm2" answers.
  EXPECT_EQ(1, FhScanForFmanagerInfo(path.c_str(), &info, &fcb, 2));
  EXPECT_STREQ("elsewhere", info.host);
  OsFree(fcb.path);
  EXPECT_EQ(1, FhScanForFmanagerInfo(path.c_str(), &info, nullptr, 2));
  EXPECT_STREQ("fm2", info.host);
  FhSetUseManagerIP(nullptr, 0, 2);
}

// ---- The socket layer ----------------------------------------------------

// Host names resolve from this table only: no test asks a name service.
std::map<std::string, uint32_t> gNames;
// Keeps the name the code under test asked for, which is how a test can see where a long host was
// cut.
std::string gLastAsked;
// The table holds addresses in host order and the result must be in network order, so it is
// converted on the way out. An unknown name leaves the output alone.
int TableResolve(const char *host, uint32_t *ip) {
  gLastAsked = host;
  auto it = gNames.find(host);
  if (it == gNames.end()) return -1;
  *ip = htonl(it->second);
  return 0;
}

class Sockets : public ::testing::Test {
protected:
  void SetUp() override {
    BindTestHost();
    gNet.resolve = TableResolve;
    gNames = {{"a", 0x0A000001}, {"b", 0x0A000002}, {"c", 0x0A000003}, {"d", 0x0A000004}, {"e", 0x0A000005}};
  }
  // gNet is shared by the whole program, so the real functions are put back for the tests that
  // follow.
  void TearDown() override { gNet = kNetDefault; }
  static uint32_t Ip(const FhSockAddr &a) { return ntohl(SockIp(a)); }
};

TEST_F(Sockets, PortsFromTextOrNumberAndHostsFromDotsOrNames) {
  FhSockAddr a;
  struct {
    const char *port;
    // Only a missing port text takes the default of 77. A text without a number, or with one above
    // 65535, gives 0; the last row is too large for 32 bits and checks that it does not wrap to
    // some other port.
    uint16_t want;
  } ports[] = {{nullptr, 77}, {"0", 0}, {"abc", 0}, {"4000", 4000}, {"65535", 65535}, {"65536", 0}, {"99999999999", 0}};
  for (auto &p : ports) {
    ASSERT_EQ(0, ZorSockResolveAddr(&a, "127.0.0.1", p.port, 77));
    EXPECT_EQ(p.want, SockPort(a)) << (p.port ? p.port : "(none)");
    EXPECT_EQ(2, SockFamily(a));
    EXPECT_EQ(0x7F000001u, Ip(a));
    // The address starts out uninitialised, so the call itself has to clear the eight unused bytes
    // at its end.
    for (int i = 8; i < 16; i++) EXPECT_EQ(0, a.bytes[i]);
  }
  EXPECT_EQ(0, ZorSockResolveAddr(&a, "b", "1", 0));
  EXPECT_EQ(0x0A000002u, Ip(a));
  // The address is filled with ones first, so the zero found after the failed lookup must have
  // been written by the call.
  memset(&a, 0xFF, sizeof a);
  EXPECT_EQ(3, ZorSockResolveAddr(&a, "nowhere", "1", 0));
  EXPECT_EQ(0u, Ip(a)); // written even so
  EXPECT_EQ(0, ZorSockResolveAddr(&a, "", nullptr, 5));
  EXPECT_EQ(0u, Ip(a));
  EXPECT_EQ(0, ZorSockResolveAddr(nullptr, "a", nullptr, 5));
}

TEST_F(Sockets, AnItemsHostIsCutAt255AndItsPortDefaults) {
  std::string text(300, 'x');
  const char *cursor = text.c_str();
  FhSockAddr a;
  // The name is not in the table, so the item fails and the cursor stays at its start; a caller
  // can tell from that how far the text was used.
  EXPECT_EQ(1, SockParseHostPort(&cursor, &a));
  EXPECT_EQ(255u, gLastAsked.size());
  EXPECT_EQ(text.c_str(), cursor); // not moved
  // Blanks on both sides of the host are passed over. The cursor ends on the ";" and not behind
  // it, because the list reader needs to see where the group ends.
  const char *item = "  a  ;next";
  cursor = item;
  EXPECT_EQ(0, SockParseHostPort(&cursor, &a));
  EXPECT_EQ(3934, SockPort(a));
  EXPECT_STREQ(";next", cursor);
  cursor = "";
  EXPECT_EQ(1, SockParseHostPort(&cursor, &a));
}

// The primary and port say what to look for, and index counts the alternates from 0. The last two
// members matter only when result is 0.
struct AltCase {
  const char *list, *primary;
  uint16_t port;
  int index, result;
  uint32_t ip;
  uint16_t altPort;
};

class AlternateList : public Sockets, public ::testing::WithParamInterface<AltCase> {};

TEST_P(AlternateList, PicksTheNthAlternateOfThePrimarysGroup) {
  const AltCase &t = GetParam();
  FhSockAddr primary, out;
  ASSERT_EQ(0, ZorSockResolveAddr(&primary, t.primary, nullptr, t.port));
  memset(&out, 0, sizeof out);
  EXPECT_EQ(t.result, ZorSockGetAltIp(&primary, &out, t.list, t.index));
  if (t.result == 0) {
    EXPECT_EQ(t.ip, Ip(out));
    EXPECT_EQ(t.altPort, SockPort(out));
  }
}

// A ";" parts the groups and a "|" their members, with the primary first. In the third row "a" is
// the primary, index 0 would be "b", and index 1 gives "c" with its own port 77. An alternate that
// cannot be resolved ends the search, but an unresolvable primary only makes the search move on to
// the next group, as "zz|b;a|c" shows.
INSTANTIATE_TEST_SUITE_P(
    Table, AlternateList,
    ::testing::Values(AltCase{"a|b|c;d|e", "d", 3934, 0, 0, 0x0A000005, 3934},
                      AltCase{"a|b|c;d|e", "d", 3934, 1, 1, 0, 0},
                      AltCase{"a|b|c:77;d|e", "a", 3934, 1, 0, 0x0A000003, 77},
                      AltCase{"a|b|c;d|e", "e", 3934, 0, 1, 0, 0},     // heads no group
                      AltCase{"a:1|b;d|e", "a", 3934, 0, 1, 0, 0},     // the port is compared
                      AltCase{"a|zz|c", "a", 3934, 0, 1, 0, 0},        // a bad first alternate ends it
                      AltCase{"a|zz|c", "a", 3934, 1, 1, 0, 0},
                      AltCase{"a :1|b", "a", 3934, 0, 1, 0, 0},        // a blank ends the host
                      AltCase{"zz|b;a|c", "a", 3934, 0, 0, 0x0A000003, 3934},
                      AltCase{"", "a", 3934, 0, 1, 0, 0}));

TEST_F(Sockets, CreateBindsToTheLocalAddressOrReportsWhichStepFailed) {
  FhSockAddr local;
  ZorSockResolveAddr(&local, "127.0.0.1", "0", 0);
  // Starts at a value that is neither a descriptor nor the -1 of a failure, so a call that did not
  // write it is noticed.
  int32_t fd = -5;
  ASSERT_EQ(0, ZorSockCreate(&fd, &local, 0));
  EXPECT_GE(fd, 0);
  gNet.close(fd);
  ZorSockResolveAddr(&local, "192.0.2.1", "0", 0); // an address this machine does not have
  // Result 2 means that the bind failed after the socket had been made. The descriptor must come
  // back as -1 so that the caller does not use or close it.
  EXPECT_EQ(2, ZorSockCreate(&fd, &local, 0));
  EXPECT_EQ(-1, fd);
  EXPECT_NE(0, ZorSockError());
  EXPECT_EQ(1, ZorSockGetAltIp(&local, &local, nullptr, 0));
  ZorSockSetError(10901);
  EXPECT_EQ(10901, ZorSockError());
}

} // namespace

namespace {

TEST(RemoteNames, AFilePartTooLongForTheRecordIsABadNameNotAnotherFile) {
  BindTestHost();
  FCB fcb = {};
  std::string name = std::string(301, 'n') + "|fm1";
  // The scan's -1 has to reach the caller as FH_I11. If it were taken for "local", the call would
  // go looking for a file whose name contains the bar.
  EXPECT_EQ(FH_I11, FhOpenD(&fcb, name.c_str(), 0, 0));
  // A remote name that fits reaches the remote twin, which is not there yet.
  FCB other = {};
  EXPECT_EQ(FH_I81, FhOpenD(&other, "short.txt|fm1", 0, 0));
}

} // namespace

namespace {

TEST(RemoteNames, AMacroWhoseExpansionNamesAServerGoesThereUnexpanded) {
  TestHost &h = BindTestHost();
  h.env["PLBENV_DATA"] = "/data|fm3:77";
  h.env["PLBENV_LOCAL"] = "/local/dir";
  FmanagerInfo info;
  // The macro is expanded only to see whether it names a server. The record keeps "$DATA" itself,
  // so that the server can expand it in its own environment, and flags is 1 to mark this.
  EXPECT_EQ(1, FhScanForFmanagerInfo4Macro("$DATA", &info, nullptr, 1));
  EXPECT_STREQ("$DATA", info.remoteName);
  EXPECT_STREQ("fm3", info.host);
  EXPECT_EQ(77, info.port);
  EXPECT_EQ(1, info.flags);
  EXPECT_EQ(0, FhScanForFmanagerInfo4Macro("$LOCAL", &info, nullptr, 1));
  EXPECT_EQ(1, FhScanForFmanagerInfo4Macro("plain|fm4", &info, nullptr, 1));
  // The same record is used again, so flags must be set back to 0 for a plain name and not left at
  // 1.
  EXPECT_EQ(0, info.flags);
  h.g.serverSide2 = 1;
  EXPECT_EQ(0, FhScanForFmanagerInfo4Macro("$DATA", &info, nullptr, 1));
}

} // namespace
