// logon_test.cpp - logon and logoff against the loopback server: shared
// connections, alternates, reconnect eligibility, key agreement, the
// failures with their error numbers and texts, and the keep-alive calls.
#include <errno.h>
#include <gtest/gtest.h>

#include "tests/remote/remote_fixture.h"

using namespace fhtest;

namespace {

using Logons = RemoteTest;

// The logon, both echoes, the resize and the logoff run on one connection, so the counts taken
// from the transcript cover the whole session. Echo returns a counter that goes up with each
// request run, hence 1 and then 2.
TEST_F(Logons, EchoesUnderThePublicKeyAndGrowsItsBufferByAgreement) {
  StartServer({"--flags", "0x2", "--keepalive", "305"});
  int32_t rc = -1;
  ConnRecord *c = Logon(&rc);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(c, pGlobalFhData->connectionList);
  EXPECT_EQ(1, c->useCount);
  EXPECT_EQ(0x2u, c->serverFlags);
  // The server's 305 arrives as 30: the value is divided by ten and the remainder dropped. In the
  // same way 9 becomes 0 in the eligibility table and 200 becomes 20 in the keep-alive fixture.
  EXPECT_EQ(30u, c->keepAliveSecs);
  EXPECT_EQ(0x1111u, c->logonId1);
  EXPECT_EQ(0x2222u, c->logonId2);
  EXPECT_EQ(1u, c->keys.mode);
  EXPECT_TRUE(pGlobalFhData->options & FH_OPT_LOGGED_ON);
  EXPECT_EQ(1, Echo(c, 100));
  // Asking for 3000 bytes yields 3072, because the size is rounded up before it goes to the
  // server. The agreed size and the allocated capacity must both take the rounded value, and the
  // kBufferSize request must carry it.
  ASSERT_EQ(1, ResizeMsgBuffer(c, 3000));
  EXPECT_EQ(3072u, c->msgAgreed);
  EXPECT_EQ(3072u, c->msgCapacity);
  // An echo of exactly the agreed size fills the buffer to its last byte, so it fails if either
  // end still works with another limit.
  EXPECT_EQ(2, Echo(c, 3072));
  auto sizes = Sent(kBufferSize);
  ASSERT_EQ(1u, sizes.size());
  EXPECT_EQ(3072u, GetU32(sizes[0].data() + 12));
  // The first request went out enciphered: its raw bytes differ from the
  // message from byte 4 on, the length word stays clear.
  auto frames = server.Transcript();
  bool checked = false;
  // The entry after a raw frame holds the same message in decoded form, so the loop looks at pairs
  // and stops one short of the end. The length of 100 picks the first echo and not the one of 3072
  // bytes; it is tested before the code at byte 4 is read, which keeps that read in bounds.
  for (size_t i = 0; i + 1 < frames.size(); i++)
    if (frames[i].who == "C>" && frames[i].kind == "raw" && frames[i + 1].bytes.size() == 100 &&
        GetU32(frames[i + 1].bytes.data() + 4) == kEcho) {
      EXPECT_EQ(0, memcmp(frames[i].bytes.data(), frames[i + 1].bytes.data(), 4));
      EXPECT_NE(0, memcmp(frames[i].bytes.data() + 4, frames[i + 1].bytes.data() + 4, 96));
      checked = true;
    }
  // Without this flag a transcript with no matching pair would pass, since the comparisons in the
  // loop would not have run.
  EXPECT_TRUE(checked);
  EXPECT_EQ(0, LogoffFromFileManager(c));
  EXPECT_EQ(nullptr, pGlobalFhData->connectionList);
  EXPECT_EQ(1u, Sent(kReqLogoff).size());
}

TEST_F(Logons, SwitchesToTheLogonKeyTheServerAskedFor) {
  // The key bytes change first and Encrypt_Init_Key follows, both ahead of the logon. Other tests
  // that change a key keep the same order, with 1 for the public key and 2 for the logon key.
  SetHead(gKeyLogon, 0x1122334455667788ull);
  Encrypt_Init_Key(2);
  StartServer({"--flags", "0x6"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(2u, c->keys.mode);
  EXPECT_EQ(1, Echo(c, 64));
  auto info = Sent(kReqClientInfo);
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(0, memcmp(info[0].data() + 16, gKeyLogon, 8)); // the head travels under the public key
}

TEST_F(Logons, CompressesBothWaysWhenBothSidesAgree) {
  TestHost &h = Host();
  // The client's half of the agreement is the switch together with the option bit. The server's
  // half is bit 0x1, which turns the 0x2 of the plain enciphered logon into 0x3.
  h.g.compressionOn = 1;
  h.g.options |= FH_OPT_COMPRESS;
  StartServer({"--flags", "0x3"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, ResizeMsgBuffer(c, 4096));
  // The counters are cleared after the logon and the resize, so the figures below belong to the
  // single echo.
  memset(h.g.messageStats, 0, sizeof h.g.messageStats);
  EXPECT_EQ(1, Echo(c, 4096));
  // Slot 0 counts the message at its full 4096 bytes, while slot 2 counts what it shrank to. The
  // bound of 1000 is loose on purpose: the test wants a clear gain, not one exact compressed
  // length.
  EXPECT_EQ(4096, h.g.messageStats[0]);
  EXPECT_GT(h.g.messageStats[2], 0);
  EXPECT_LT(h.g.messageStats[2], 1000);
  EXPECT_EQ(0, h.g.messageStats[4]);
  // A compressed reply counts its frame's length for both counters.
  EXPECT_GT(h.g.messageStats[3], 0);
  EXPECT_EQ(h.g.messageStats[1], h.g.messageStats[3]);
  EXPECT_EQ(1, h.g.messageStats[6]);
  EXPECT_EQ(1, h.g.messageStats[7]);
  // The server decoded the frame with the compressor's own library.
  auto echoes = Sent(kEcho);
  ASSERT_EQ(1u, echoes.size());
  EXPECT_EQ(4096u, echoes[0].size());
}

TEST_F(Logons, TwoLogonsShareOneRecordAndTheLastLogoffEndsIt) {
  StartServer();
  // The two initialisers run from left to right, so a is the record of the first logon. The second
  // logon finds that record and raises its count without sending another logon request.
  ConnRecord *a = Logon(), *b = Logon();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->useCount);
  // The first logoff only takes the count from 2 to 1. The record must stay in the list and
  // nothing may be sent, because the other user still holds the connection.
  EXPECT_EQ(0, LogoffFromFileManager(a));
  EXPECT_EQ(a, pGlobalFhData->connectionList);
  EXPECT_EQ(0u, Sent(kReqLogoff).size());
  EXPECT_EQ(0, LogoffFromFileManager(a));
  EXPECT_EQ(nullptr, pGlobalFhData->connectionList);
  EXPECT_EQ(1u, Sent(kReqLogoff).size());
  EXPECT_EQ(1u, Sent(kReqLogon).size());
}

TEST_F(Logons, KeepActiveHoldsTheLastConnectionUntilItIsLetGo) {
  StartServer();
  TestHost &h = Host();
  h.u.keepActive = 1;
  h.g.options |= FH_OPT_KEEPALIVE;
  ConnRecord *a = Logon();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, LogoffFromFileManager(a));
  // The record can still be read here because keepActive leaves it in the list with a use count of
  // zero. The next logon takes it up again and brings the count back to 1.
  EXPECT_EQ(0, a->useCount);
  EXPECT_EQ(a, Logon());
  EXPECT_EQ(1, a->useCount);
  LogoffFromFileManager(a);
  // The argument comes back as the result and is the value of keepActive afterwards, as the later
  // call with 0 shows too. With either value the idle connection is closed, so the record a must
  // not be touched from here on and a new logon is needed.
  EXPECT_EQ(1, FhDMKeepActiveLogoff(1));
  EXPECT_EQ(1, h.u.keepActive);
  EXPECT_EQ(nullptr, h.g.connectionList);
  ConnRecord *b = Logon();
  ASSERT_NE(nullptr, b);
  LogoffFromFileManager(b);
  EXPECT_EQ(0, FhDMKeepActiveLogoff(0));
  EXPECT_EQ(0, h.u.keepActive);
  EXPECT_EQ(nullptr, h.g.connectionList);
}

TEST_F(Logons, CloseLogsOffClosesWithoutTheLogoffRequest) {
  StartServer();
  // With closeLogsOff set, the last logoff drops the record as usual but skips the request, so the
  // server learns of the end only from the closed connection.
  Host().u.closeLogsOff = 1;
  ConnRecord *a = Logon();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, LogoffFromFileManager(a));
  EXPECT_EQ(nullptr, pGlobalFhData->connectionList);
  EXPECT_EQ(0u, Sent(kReqLogoff).size());
}

// Yields a port on which nothing listens: a server is started to obtain it and then stopped. A
// connect to it is refused at once, so tests of failing addresses need not wait for a timeout.
uint16_t DeadPort() {
  FmServer s;
  EXPECT_TRUE(s.Start());
  uint16_t p = s.port();
  s.Stop();
  return p;
}

TEST_F(Logons, AlternatesPastDeadPortsAndReuseThroughTheConnectedAlternate) {
  uint16_t dead1 = DeadPort(), dead2 = DeadPort();
  StartServer();
  // The first entry is the primary and the others are its alternates. The logon below names dead1,
  // and the group is found only because dead1 stands at its head.
  std::string list = "127.0.0.1:" + std::to_string(dead1) + "|127.0.0.1:" + std::to_string(dead2) +
                     "|127.0.0.1:" + std::to_string(server.port());
  FhSetUseManagerIP(list.c_str(), static_cast<int>(list.size()), 5);
  FmanagerInfo info = Info(dead1);
  int32_t rc = -1;
  // The count is taken just before the logon, so the difference covers only its own attempts:
  // dead1, dead2 and then the live server make three.
  uint32_t connects = gNetCounts.connects;
  ConnRecord *c = LogonToFileManager(&info, &rc);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(3u, gNetCounts.connects - connects);
  EXPECT_EQ(c, Logon()); // the connected alternate's own address
  EXPECT_EQ(2, c->useCount);
  EXPECT_EQ(c, LogonToFileManager(&info, &rc)); // and through its primary
  uint16_t dead3 = DeadPort();
  // This list replaces the first one, and both of its entries are dead. The text reports the
  // socket's error, 111 being ECONNREFUSED on Linux, while errno carries the library's own number
  // 5.
  list = "127.0.0.1:" + std::to_string(dead3) + "|127.0.0.1:" + std::to_string(dead2);
  FhSetUseManagerIP(list.c_str(), static_cast<int>(list.size()), 5);
  FmanagerInfo deadInfo = Info(dead3);
  EXPECT_EQ(nullptr, LogonToFileManager(&deadInfo, &rc));
  EXPECT_EQ(FH_I81, rc);
  EXPECT_EQ(5, errno);
  EXPECT_STREQ("Socket Error 111", pGlobalFhData->extErrorText);
  // A failed logon must leave no half-built record behind, so the earlier connection is still the
  // head of the list and has no successor.
  EXPECT_EQ(c, pGlobalFhData->connectionList);
  EXPECT_EQ(nullptr, c->next);
}

// The flags and keepalive texts go to the server's command line and options goes to the client.
// The last two members are what the record must hold after the logon.
struct EligibilityCase {
  const char *flags, *keepalive;
  uint32_t options;
  uint8_t reconnect;
  uint32_t wait;
};

class Eligibility : public RemoteTest, public ::testing::WithParamInterface<EligibilityCase> {};

TEST_P(Eligibility, ReconnectModeAndWait) {
  const EligibilityCase &t = GetParam();
  // The option bits are set before the logon, since the record's reconnect mode is checked right
  // after it and no later call would settle it.
  Host().g.options |= t.options;
  StartServer({"--flags", t.flags, "--keepalive", t.keepalive});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(t.reconnect, c->reconnectMode);
  EXPECT_EQ(t.wait, c->reconnectWait);
}

// The first row is the one that works, and the next three each take one condition away: the
// client's bit 0x2000, the server's bit 0x80, and a keep-alive of at least 10. Flags 0x1082 lack
// bit 0x200, and then the client needs 0x10000 as well as 0x2000, which together are 0x12000. The
// last row adds bit 0x400 to 0x282, giving 0x682, and only there is the wait 180.
INSTANTIATE_TEST_SUITE_P(
    Table, Eligibility,
    ::testing::Values(EligibilityCase{"0x282", "100", 0x2000, 1, 0},
                      EligibilityCase{"0x282", "100", 0, 0, 0},
                      EligibilityCase{"0x202", "100", 0x2000, 0, 0},      // no keep-alive
                      EligibilityCase{"0x282", "9", 0x2000, 0, 0},        // keep-alive of 0 s
                      EligibilityCase{"0x1082", "10", 0x2000, 0, 0},      // suspension alone
                      EligibilityCase{"0x1082", "10", 0x12000, 1, 0},
                      EligibilityCase{"0x1082", "10", 0x10000, 0, 0},
                      EligibilityCase{"0x682", "100", 0x2000, 1, 180}));

// Failures: the result, the error number and text, and nothing left.
struct FailureCase {
  std::vector<std::string> knobs;
  bool clearPublic, setLogon, unresolvable;
  FhErrorCode result;
  int error;
  const char *text;
  // Tells how far the logon got. The failures with true are found after the client information
  // went out, the others before it.
  bool clientInfoSent;
};

class LogonFailures : public RemoteTest, public ::testing::WithParamInterface<FailureCase> {};

// Takes the place of the name lookup and sets errno itself, so the text does not depend on the
// machine's resolver. EHOSTUNREACH is 113 on Linux, which gives "Socket Error 113".
int NoNames(const char *, uint32_t *) {
  errno = EHOSTUNREACH; // what the text shows
  return -1;
}

TEST_P(LogonFailures, ReportAndLeaveNothingBehind) {
  const FailureCase &t = GetParam();
  if (t.clearPublic) {
    memset(gKeyPublic, 0, 8);
    Encrypt_Init_Key(1);
  }
  // Both branches write the logon key and rebuild its schedule, so a head left by an earlier test
  // cannot decide the outcome of this one.
  if (t.setLogon) {
    SetHead(gKeyLogon, 0x42);
    Encrypt_Init_Key(2);
  } else {
    memset(gKeyLogon, 0, 8);
    Encrypt_Init_Key(2);
  }
  StartServer(t.knobs);
  FmanagerInfo info = Info(server.port());
  if (t.unresolvable) {
    gNet.resolve = NoNames;
    strcpy(info.host, "nohost");
  }
  // Zero is what a successful logon stores, so a failure path that forgot to set the result would
  // show up.
  int32_t rc = 0;
  EXPECT_EQ(nullptr, LogonToFileManager(&info, &rc));
  EXPECT_EQ(t.result, rc);
  // errno is checked before the transcript is searched, because calls made in between could
  // overwrite it.
  EXPECT_EQ(t.error, errno);
  EXPECT_STREQ(t.text, pGlobalFhData->extErrorText);
  EXPECT_EQ(nullptr, pGlobalFhData->connectionList);
  EXPECT_EQ(t.clientInfoSent ? 1u : 0u, Sent(kReqClientInfo).size());
}

// FH_I81 stands for trouble in reaching the server or in its first answer, FH_I82 for trouble over
// keys. Error 12 covers an answer with a wrong code as well as one with a wrong length. The last
// row spoils the reply to request 2, the client information, so its error comes later than the
// others.
INSTANTIATE_TEST_SUITE_P(
    Table, LogonFailures,
    ::testing::Values(
        FailureCase{{}, false, false, true, FH_I81, 7, "Socket Error 113", false},
        FailureCase{{"--logon-code", "0x5100"}, false, false, false, FH_I81, 12, "", false},
        FailureCase{{"--logon-length", "24"}, false, false, false, FH_I81, 12, "", false},
        FailureCase{{}, true, false, false, FH_I82, 31, "PUBLIC KEY Required!", false},
        FailureCase{{"--flags", "0"}, false, false, false, FH_I82, 31, "ZORDM PUBLIC KEY Required!", true},
        FailureCase{{"--flags", "0x6"}, false, false, false, FH_I82, 31, "LOGON KEY Required!", true},
        FailureCase{{"--reply-code", "2:0x5F00"}, false, false, false, FH_I82, 32, "ZORDM PUBLIC KEY Conflict!",
                    true}));

TEST_F(Logons, ABadRecordIsRefusedBeforeAnythingIsSent) {
  // No server has been started yet, so the two refusals below must come from checking the record
  // itself.
  FmanagerInfo info = Info(1);
  int32_t rc = 0;
  info.magic1 = 0;
  EXPECT_EQ(nullptr, LogonToFileManager(&info, &rc));
  EXPECT_EQ(FH_I82, rc);
  EXPECT_EQ(2, errno);
  // The record is built anew so that the family is its only fault. Family 10 gives error 1,
  // whereas the broken magic gave error 2; the accepted family is 2, AF_INET.
  info = Info(1);
  info.family = 10;
  EXPECT_EQ(nullptr, LogonToFileManager(&info, &rc));
  EXPECT_EQ(FH_I82, rc);
  EXPECT_EQ(1, errno);
  // The other byte order: family and port are swapped before use.
  StartServer();
  info = Info(server.port());
  // The four numeric members are swapped together, as a machine of the other byte order would have
  // stored them; family 2 becomes 0x0200. The host is text and keeps its order.
  info.magic1 = __builtin_bswap32(info.magic1);
  info.magic2 = __builtin_bswap32(info.magic2);
  info.family = __builtin_bswap16(info.family);
  info.port = __builtin_bswap16(info.port);
  EXPECT_NE(nullptr, LogonToFileManager(&info, &rc));
}

// ---- Keep-alive -----------------------------------------------------------

int32_t gClock = 100000;
// Replaces the network layer's time source. The clock stands still and the tests move lastActivity
// instead, so idle times are exact to the second.
int32_t Clock() { return gClock; }

class KeepAlive : public RemoteTest {
protected:
  ConnRecord *c = nullptr;
  // The base fixture goes first, because the lines after it change the host it sets up. Clock and
  // options are in place before the logon. A failed assertion here makes the test framework skip
  // the test body, so the tests may use c unchecked.
  void SetUp() override {
    RemoteTest::SetUp();
    gNet.now = Clock;
    Host().g.options |= FH_OPT_KEEPALIVE;
    Host().g.keepAliveHold = 1;
    StartServer({"--flags", "0x1082", "--keepalive", "200"});
    c = Logon();
    ASSERT_NE(nullptr, c);
  }
  // Both counters search the whole transcript, so the numbers the tests expect are running totals.
  size_t Pings() { return Sent(kReqKeepAlive).size(); }
  size_t Suspensions() { return Sent(kReqSuspend).size(); }
};

TEST_F(KeepAlive, PingsAfterMoreThan30IdleSeconds) {
  EXPECT_EQ(0, c->lastActivity); // the first check pings at once
  // Exactly 30 idle seconds send nothing and 31 send a ping. The limit is 30 even though this
  // server's own time is 20.
  c->lastActivity = gClock - 30;
  FhCheckKeepAlive();
  EXPECT_EQ(0u, Pings());
  c->lastActivity = gClock - 31;
  FhCheckKeepAlive();
  EXPECT_EQ(1u, Pings());
  EXPECT_EQ(gClock, c->lastActivity);
  // These two do not look at the idle time: the connection was active a moment ago, yet each call
  // adds a ping, taking the total from 1 to 3.
  FhSendKeepAliveToAllZordm();
  FhSendKeepAliveToOneZordm(c);
  EXPECT_EQ(3u, Pings());
  EXPECT_FALSE(keepAliveBitSeen);
  EXPECT_TRUE(pGlobalFhData->options & FH_OPT_KEEPALIVE);
  EXPECT_EQ(20u, FhGetKeepAliveTime());
}

TEST_F(KeepAlive, OffSendsNothing) {
  pGlobalFhData->options &= ~FH_OPT_KEEPALIVE;
  // A lastActivity of 0 would make the check ping at once, so the silence below can only come from
  // the cleared option.
  c->lastActivity = 0;
  FhCheckKeepAlive();
  FhSendKeepAliveToAllZordm();
  FhSuspendKeepAlive();
  FhSuspendKeepAliveLong(1);
  EXPECT_EQ(0u, Pings() + Suspensions());
  EXPECT_EQ(0u, FhGetKeepAliveTime());
  // With the option off the count is -1, which callers can tell from 0, the answer when no
  // connection is suspended.
  EXPECT_EQ(-1, FhGetKeepAliveSuspendCount());
}

TEST_F(KeepAlive, LongSuspensionsRepeatOnlyWhenForcedAndEndWithAPing) {
  // The second unforced call finds the connection marked as suspended and sends nothing. Setting
  // lastActivity to 0 makes the next check due at once, and that check repeats the suspension
  // where it would otherwise ping. The two forced calls then ignore the mark, which takes the
  // total from 2 to 4.
  FhSuspendKeepAliveLong(0);
  FhSuspendKeepAliveLong(0);
  EXPECT_EQ(1u, Suspensions());
  EXPECT_EQ(1, c->suspended);
  EXPECT_EQ(0, c->lastActivity);
  EXPECT_EQ(1, FhGetKeepAliveSuspendCount());
  EXPECT_EQ(0u, FhGetKeepAliveTime());
  FhCheckKeepAlive(); // a suspended connection repeats its suspension
  EXPECT_EQ(2u, Suspensions());
  EXPECT_EQ(1, c->suspended);
  FhSuspendKeepAliveLong(1);
  FhSuspendKeepAliveLong(1);
  EXPECT_EQ(4u, Suspensions());
  // Clearing sends a ping and removes the mark, so the suspension count goes back to 0.
  FhSuspendKeepAliveClear();
  EXPECT_EQ(1u, Pings());
  EXPECT_EQ(0, c->suspended);
  EXPECT_EQ(0, FhGetKeepAliveSuspendCount());
}

TEST_F(KeepAlive, AShortSuspensionIsNotRecordedAndFilepiBlocksBoth) {
  FCB member = {};
  pGlobalU->filepiList = &member;
  FhSuspendKeepAlive();
  FhSuspendKeepAliveLong(1);
  EXPECT_EQ(0u, Suspensions());
  // The list head points at a local variable, so it must be emptied before the test returns. It
  // also lets the next suspension through.
  pGlobalU->filepiList = nullptr;
  c->lastActivity = gClock;
  FhSuspendKeepAlive();
  EXPECT_EQ(1u, Suspensions());
  EXPECT_EQ(0, c->suspended);
  // The short form leaves suspended at 0 but still resets lastActivity, so the next check is due
  // at once and sends a ping.
  EXPECT_EQ(0, c->lastActivity);
  // With keepAliveHold at 0 even a forced long suspension is dropped, and the total stays at 1.
  pGlobalFhData->keepAliveHold = 0;
  FhSuspendKeepAliveLong(1);
  EXPECT_EQ(1u, Suspensions());
}

} // namespace
