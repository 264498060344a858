// exchange_test.cpp - one exchange over a socket pair whose other end the
// test writes by hand: replies in pieces, bad lengths, the server's buffer
// size requests and their refusals, error replies, a closed peer, a
// descriptor above 1023, the receive budget and the bulk-data streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lzo/lzo1x.h>

#include <string>
#include <vector>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/remote.h"
#include "remote/wire.h"
#include "support/test_host.h"

using namespace fhtest;

namespace {

using Frame = std::vector<uint8_t>;

// Builds a message by hand: word 0 holds the length, word 1 the code, and each field goes to word
// n at byte 4 x n. The vector never has fewer than 12 bytes, so Msg(8, ...) states 8 but still
// carries a full head. A field has no bounds check: word 3 needs a length of at least 16.
Frame Msg(uint32_t length, uint32_t code, std::vector<std::pair<int, uint32_t>> fields = {}) {
  Frame f(length < 12 ? 12 : length, 0);
  PutU32(f.data(), length);
  PutU32(f.data() + 4, code);
  for (auto &[n, v] : fields) PutU32(f.data() + 4 * n, v);
  return f;
}

// The U area's error file name, a host string variable.
std::string ErrorName() {
  // The name's length is the word at byte 12 and its characters start at byte 16, so the string is
  // cut by that length and not by a NUL.
  const uint8_t *v = pGlobalU->errorFileName;
  return std::string(reinterpret_cast<const char *>(v + 16), GetU32(v + 12));
}

Frame operator+(Frame a, const Frame &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Works once: CappedRecv clears it on use, so later receives in the same exchange are passed on
// with the size they ask for.
int gRecvCap = 0; // the first receive brings at most this many bytes
ssize_t CappedRecv(int fd, void *b, size_t n, int flags) {
  if (gRecvCap > 0) {
    size_t cap = static_cast<size_t>(gRecvCap);
    gRecvCap = 0;
    if (n > cap) n = cap;
  }
  return recv(fd, b, n, flags);
}

// Returns 0 at once, as poll does after a timeout, so a budget of many five-second waits is
// counted without any time passing.
int gPolls = 0;
int NeverReady(pollfd *, nfds_t, int) {
  gPolls++;
  return 0;
}

int gEvents = 0;
bool gBitSeen = false;
// Notes whether the keepalive option is still set while the hook runs. The budget test turns the
// option on beforehand and expects it to be off in here and on again afterwards.
uint8_t Event(uint8_t) {
  gEvents++;
  if (pGlobalFhData->options & FH_OPT_KEEPALIVE) gBitSeen = true;
  return 0;
}

// Looked at on every call, so a test can install FailingAlloc and later let allocation succeed
// again by clearing this alone. What it hands out comes from OsMalloc and can go to OsFree.
int gFailAlloc = 0;
void *FailingAlloc(size_t n) { return gFailAlloc ? nullptr : OsMalloc(n); }

// Gives each test a connection record on one end of a socket pair and keeps the other end as the
// server. Everything runs in one thread, so a test must queue all the replies an exchange will
// read before it starts the exchange, and drain what was sent afterwards.
class Pair : public ::testing::Test {
protected:
  ConnRecord *c = nullptr;
  int peer = -1;

  void SetUp() override {
    TestHost &h = BindTestHost();
    h.g.EventPollFnc = Event;
    gEvents = 0;
    gBitSeen = false;
    gPolls = 0;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    c = static_cast<ConnRecord *>(OsMalloc(sizeof *c));
    memset(c, 0, sizeof *c);
    c->socket = fds[0];
    peer = fds[1];
    // The buffers come from OsMalloc because the code under test may replace them; TearDown then
    // frees whatever the record points to at that time.
    c->msgBuffer = static_cast<uint8_t *>(OsMalloc(2048));
    c->msgCapacity = c->msgAgreed = 2048;
    // 4100 is the capacity of 4096 plus the length word that stands before dataPtr.
    c->dataBlock = static_cast<uint8_t *>(OsMalloc(4100));
    c->dataPtr = c->dataBlock + 4;
    c->dataCapacity = 4096;
    // The counters are global and tests compare exact numbers, so each test must start from zero.
    memset(&gNetCounts, 0, sizeof gNetCounts);
  }
  void TearDown() override {
    // The network and allocation hooks are global; left in place, they would reach into the next
    // test.
    gNet = kNetDefault;
    gRemoteAlloc = OsMalloc;
    gFailAlloc = 0;
    // A test that closes an end itself sets the descriptor to -1, so that it is not closed a
    // second time here.
    if (peer >= 0) close(peer);
    if (c->socket >= 0) close(c->socket);
    OsFree(c->msgBuffer);
    OsFree(c->dataBlock);
    OsFree(c);
    GlobalFhData *g = pGlobalFhData;
    OsFree(g->compressBuffer);
    g->compressBuffer = nullptr;
    g->compressBufferSize = 0;
    OsFree(g->compressWork);
    g->compressWork = nullptr;
    g->compressWorkSize = 0;
    OsFree(g->resendBuffer); // the resend copy goes with the last logoff, which a pair never has
    g->resendBuffer = nullptr;
    g->resendBufferSize = g->resendLength = 0;
  }
  // The write has to take the whole frame at once, as nobody reads the other end until the
  // exchange begins.
  void Queue(const Frame &f) { ASSERT_EQ(static_cast<ssize_t>(f.size()), write(peer, f.data(), f.size())); }
  // What the client sent, all of it.
  Frame Drain() {
    Frame out;
    uint8_t b[8192];
    for (;;) {
      // MSG_DONTWAIT ends the loop with -1 when the socket is empty; a blocking receive would hang
      // while the client's end is open.
      ssize_t n = recv(peer, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }
  // Counts the bytes still waiting at the client's end, which shows whether an exchange read past
  // its own reply.
  int Unread() {
    int n = 0;
    ioctl(c->socket, FIONREAD, &n);
    return n;
  }
  // Must be called again before each exchange, since the reply or error lands in the same buffer
  // and overwrites the request. The length may not exceed the buffer's 2048 bytes.
  void Request(uint32_t length = 16, uint32_t code = 0x5F01) {
    memset(c->msgBuffer, 0, length);
    PutU32(c->msgBuffer, length);
    PutU32(c->msgBuffer + 4, code);
  }
};

TEST_F(Pair, AReplyThatComesInPiecesIsOneMessageAndNothingOfTheNextIsTaken) {
  gNet.recv = CappedRecv;
  gRecvCap = 2;
  Frame reply = Msg(12, 0x5100);
  reply[10] = 1; // over
  reply[11] = 1; // trunc
  Queue(reply + Msg(16, 0x5F81));
  Request();
  EXPECT_EQ(0, DoSocketMsg(c, 0));
  // The cap gives 2 bytes first and the second receive brings the other 10 of the 12-byte reply.
  EXPECT_EQ(2u, gNetCounts.recvs);
  EXPECT_EQ(1u, gNetCounts.polls);
  EXPECT_EQ(1u, gNetCounts.sends);
  EXPECT_EQ(16, Unread()); // the next message is still there
  EXPECT_EQ(1, pGlobalU->overFlag);
  EXPECT_EQ(1, pGlobalU->truncFlag);
  EXPECT_EQ(0, pGlobalU->lessFlag);
  // The request carried the flags as they were, in wire order.
  pGlobalU->lessFlag = 1;
  Request();
  EXPECT_EQ(0, DoSocketMsg(c, 0)); // takes the queued 16 bytes
  Frame sent = Drain();
  ASSERT_EQ(32u, sent.size());
  // The two requests are 16 bytes each, so bytes 24 to 27 are bytes 8 to 11 of the second: beyond,
  // less, over, trunc. Over and trunc are still set from the first reply, and less was set by
  // hand.
  EXPECT_EQ(Frame({0, 1, 1, 1}), Frame(sent.begin() + 24, sent.begin() + 28));
  EXPECT_EQ(2u, gNetCounts.sends);
  EXPECT_EQ(4u, gNetCounts.recvs); // one poll and at most two receives a message
  EXPECT_EQ(2u, gNetCounts.polls);
}

// The bytes the server writes, with the return value, errno and error text they must lead to.
struct BadReply {
  const char *what;
  Frame bytes;
  FhErrorCode result;
  int error;
  const char *text;
};

class BadReplies : public Pair, public ::testing::WithParamInterface<BadReply> {};

TEST_P(BadReplies, FailWithTheirNumberAndText) {
  const BadReply &t = GetParam();
  Queue(t.bytes);
  // Only the sending side is shut, so the client can still send its request; it then reads the
  // bytes already written and meets the end of the stream.
  if (t.error == 14) shutdown(peer, SHUT_WR); // the peer goes after what it wrote
  Request();
  EXPECT_EQ(t.result, DoSocketMsg(c, 0)) << t.what;
  EXPECT_EQ(t.error, errno);
  EXPECT_STREQ(t.text, pGlobalFhData->extErrorText);
  // The decompression cases end in FH_I82 and are held to their number and text only.
  if (t.result == FH_I81) {
    // The error lands in the message buffer as an error reply.
    EXPECT_EQ(0x5101u, GetU32(c->msgBuffer + 4));
    EXPECT_EQ(FH_I81, GetU32(c->msgBuffer + 12));
    EXPECT_EQ(static_cast<uint32_t>(t.error), GetU32(c->msgBuffer + 16));
  }
}

// Makes a compressed frame as a server would. The plain message's length word is left out of the
// compressed body; the first word is the frame's own length with 0x10000000 set, the second the
// plain length. That second word is passed in, so a case can state a wrong one: 201 for a 200-byte
// message.
Frame Compressed(uint32_t stated, const Frame &plain) {
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Frame out(plain.size() * 2 + 64);
  lzo_uint n = 0;
  lzo1x_1_compress(plain.data() + 4, plain.size() - 4, out.data() + 8, &n, work.data());
  out.resize(n + 8);
  PutU32(out.data(), static_cast<uint32_t>(n + 8) | 0x10000000);
  PutU32(out.data() + 4, stated);
  return out;
}

// Shortens the bytes but not the length word: Cut(Msg(40, ...), 20) promises 40 bytes and delivers
// 20.
Frame Cut(Frame f, size_t n) {
  f.resize(n);
  return f;
}

// The repeated byte lets the message shrink well under 2048 bytes, so a refusal of the 4000-byte
// case must come from its stated length and not from the frame's size.
Frame Padded(uint32_t n) {
  Frame f = Msg(n, 0x5F81);
  for (uint32_t i = 12; i < n; i++) f[i] = 'z';
  return f;
}

// The limits follow from the fixture's agreed 2048 bytes and the 12-byte head: 2049 is the first
// length too long, and 8 is too short. In the hand-written frame the fourth byte, 0x10, is the
// compression bit. A stated 201 or 199 passes the size checks, and fails only because the body
// expands to 196 bytes and not to 197 or 195.
INSTANTIATE_TEST_SUITE_P(
    Table, BadReplies,
    ::testing::Values(
        BadReply{"longer than agreed", Msg(2049, 0x5F81), FH_I81, 16, "Bad Message Size Error!"},
        BadReply{"below a head", Msg(8, 0x5F81), FH_I81, 16, "Bad Message Size Error!"},
        BadReply{"compressed below 9", Frame{8, 0, 0, 0x10, 12, 0, 0, 0}, FH_I81, 16, "Bad Message Size Error!"},
        BadReply{"compressed, second word below 12", Compressed(8, Padded(200)), FH_I81, 16,
                 "Bad Message Size Error!"},
        BadReply{"compressed beyond the limit", Compressed(4000, Padded(4000)), FH_I81, 16,
                 "Bad Message Size Error!"},
        BadReply{"one byte short", Compressed(201, Padded(200)), FH_I82, 30, "Decompression Error!"},
        BadReply{"one byte long", Compressed(199, Padded(200)), FH_I82, 30, "Decompression Error!"},
        BadReply{"peer closed mid-message", Cut(Msg(40, 0x5F81), 20), FH_I81, 14, "Connection Lost Error!"}));

TEST_F(Pair, ACompressedReplyIsExpandedInPlace) {
  Frame plain = Padded(600);
  // This byte travels inside the compressed body, so the flag can only be right if it is taken
  // after the expansion.
  plain[8] = 1; // beyond
  Queue(Compressed(600, plain));
  Request();
  EXPECT_EQ(0, DoSocketMsg(c, 0));
  EXPECT_EQ(0, memcmp(plain.data(), c->msgBuffer, 600));
  EXPECT_EQ(1, pGlobalU->beyondFlag);
}

TEST_F(Pair, AnErrorReplyPassesItsFieldsWithinItsLengthAndLeavesTheFlags) {
  pGlobalU->overFlag = 1;
  Frame e = Msg(356, 0x5101, {{3, FH_I03}, {4, 2}});
  e[10] = 0;
  std::string text = "No such file, and a text longer than the kept part";
  // The text's field is the 33 bytes from 20 to 52, and the name starts at 53. With the last byte
  // set to 'X' the copy has to stop by itself after 32 characters, or it would run on into the
  // name.
  memcpy(&e[20], text.c_str(), 33);
  e[52] = 'X'; // no NUL inside the text's field
  memcpy(&e[53], "missing.txt", 12);
  Queue(e);
  Request();
  EXPECT_EQ(FH_I03, DoSocketMsg(c, 0));
  EXPECT_EQ(2, errno);
  EXPECT_EQ(text.substr(0, 32), pGlobalFhData->extErrorText);
  EXPECT_EQ("missing.txt", ErrorName());
  EXPECT_EQ(1, pGlobalU->overFlag);
  // A reply too short for its text and name gives only what it holds.
  Queue(Msg(18, 0x5101, {{3, FH_I05}}));
  Request();
  EXPECT_EQ(FH_I05, DoSocketMsg(c, 0));
  // The 18-byte reply ends before the text at byte 20, so the text and name of the earlier error
  // must give way to empty strings.
  EXPECT_STREQ("", pGlobalFhData->extErrorText);
  EXPECT_EQ("", ErrorName());
}

// A size request from the server, whether the client should take it, and the size that both the
// agreement and the buffer must have afterwards.
struct BufferCase {
  const char *what;
  Frame request;
  bool accepted;
  uint32_t agreed;
};

class ServerBufferSize : public Pair, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(ServerBufferSize, IsTakenOrRefusedAndTheRealReplyIsStillAwaited) {
  const BufferCase &t = GetParam();
  Queue(t.request + Msg(20, 0x5F81, {{3, 77}}));
  Request();
  EXPECT_EQ(0, DoSocketMsg(c, 0)) << t.what;
  // Word 3 is 77 only in the second queued message, so the size request was answered on the way
  // and not returned as the reply.
  EXPECT_EQ(77u, GetU32(c->msgBuffer + 12));
  EXPECT_EQ(t.agreed, c->msgAgreed);
  EXPECT_EQ(t.agreed, c->msgCapacity);
  Frame sent = Drain();
  ASSERT_GE(sent.size(), 28u);
  // The client's own request fills the first 16 bytes; what follows is its answer to the server.
  Frame answer(sent.begin() + 16, sent.end());
  if (t.accepted) {
    EXPECT_EQ(Msg(12, 0x5100), answer);
  } else {
    // 356 bytes: the head, 0x4981 and error number 1, zeros.
    Frame golden = {0x64, 0x01, 0, 0, 0x01, 0x51, 0, 0, 0, 0, 0, 0, 0x81, 0x49, 0, 0, 0x01, 0, 0, 0};
    golden.resize(356, 0);
    EXPECT_EQ(golden, answer);
  }
}

// The buffer starts at 2048, so taking exactly 2048 and refusing 1024 shows that an equal size is
// still accepted. 0x1000000 is one more than 24 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerBufferSize,
    ::testing::Values(BufferCase{"4096", Msg(16, 0x5104, {{3, 4096}}), true, 4096},
                      BufferCase{"2048 exactly", Msg(16, 0x5104, {{3, 2048}}), true, 2048},
                      BufferCase{"below a new buffer", Msg(16, 0x5104, {{3, 1024}}), false, 2048},
                      BufferCase{"no size field", Msg(12, 0x5104), false, 2048},
                      BufferCase{"beyond a length word", Msg(16, 0x5104, {{3, 0x1000000}}), false, 2048}));

TEST_F(Pair, TheAnswerToTheClientsOwnBufferSizeIsNoNewBufferAndKeepsThePackedList) {
  memset(c->msgBuffer + 16, 0xAB, 1000); // a record list packed behind the head
  c->msgCapacity = 2048;
  Queue(Msg(16, 0x5104, {{3, 8192}}) + Msg(12, 0x5100));
  EXPECT_EQ(1, FhSendMsgBufferSize(c));
  EXPECT_EQ(2048u, c->msgAgreed);
  for (int i = 16; i < 1016; i++) ASSERT_EQ(0xAB, c->msgBuffer[i]) << i;
  Frame sent = Drain();
  // First the client's own 16-byte size request, then a 356-byte refusal of the server's 8192.
  // Agreeing would have meant a new buffer while the list was still packed in the old one.
  ASSERT_EQ(16u + 356u, sent.size());
  EXPECT_EQ(0x5104u, GetU32(sent.data() + 4));
  EXPECT_EQ(2048u, GetU32(sent.data() + 12));
  EXPECT_EQ(0x5101u, GetU32(sent.data() + 20));
}

TEST_F(Pair, AClosedPeerIsASocketErrorNotASignal) {
  close(peer);
  peer = -1;
  Request();
  EXPECT_EQ(FH_I81, DoSocketMsg(c, 0));
  EXPECT_EQ(9, errno);
  // 32 is EPIPE, the result of a write to a closed peer. Without the signal being held off,
  // SIGPIPE would end the whole test program.
  EXPECT_STREQ("Socket Error 32", pGlobalFhData->extErrorText);
}

TEST_F(Pair, ARequestTooLongForItsLengthWordFailsUnsent) {
  Request();
  // The buffer holds only 2048 bytes, so the length has to be refused before the send; a send by
  // this length would read far beyond the buffer.
  PutU32(c->msgBuffer, 0x1000000);
  EXPECT_EQ(FH_I81, DoSocketMsg(c, 0));
  EXPECT_EQ(16, errno);
  EXPECT_TRUE(Drain().empty());
}

// An fd_set for select has room for descriptors up to 1023 only, so a wait on 1500 has to go
// through a call without that limit.
TEST_F(Pair, ADescriptorAbove1023Waits) {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < 1600) GTEST_SKIP() << "descriptor limit " << r.rlim_max;
  rlimit raised = r;
  raised.rlim_cur = 1600;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  // dup2 gives the same socket a second number, so closing the first one leaves the connection to
  // the peer open.
  ASSERT_EQ(1500, dup2(c->socket, 1500));
  close(c->socket);
  c->socket = 1500;
  Queue(Msg(16, 0x5F81, {{3, 5}}));
  Request();
  EXPECT_EQ(0, DoSocketMsg(c, 0));
  EXPECT_EQ(5u, GetU32(c->msgBuffer + 12));
  close(1500);
  c->socket = -1;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The settings that decide how long a receive waits, and the number of polls they must produce.
struct BudgetCase {
  uint32_t receiveTime;
  uint8_t loggingOff, reconnect;
  uint32_t reconnectWait;
  int waits;
};

class ReceiveBudget : public Pair, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(ReceiveBudget, CountsFiveSecondWaitsAndCallsTheHookBetween) {
  const BudgetCase &t = GetParam();
  gNet.poll = NeverReady;
  pGlobalFhData->dmReceiveTime = t.receiveTime;
  pGlobalFhData->options |= FH_OPT_KEEPALIVE;
  c->loggingOff = t.loggingOff;
  c->reconnectMode = t.reconnect;
  c->reconnectWait = t.reconnectWait;
  uint8_t b[12];
  EXPECT_EQ(0, ManSockRecv(c, b, 12));
  EXPECT_EQ(10902, errno);
  EXPECT_EQ(t.waits, gPolls);
  // The hook runs between two waits and not after the last, hence one call fewer than polls.
  EXPECT_EQ(t.waits - 1, gEvents);
  EXPECT_FALSE(gBitSeen);
  EXPECT_TRUE(pGlobalFhData->options & FH_OPT_KEEPALIVE);
}

// The number of waits is the budget in seconds / 5 + 1. A receive time of 10 is raised to 300 (61
// waits), 0 and 5000 both give 3600 (721), and 1000 is used as it is (201). Logging off leaves a
// single wait. In reconnect mode the reconnect wait counts instead: 180 gives 37, and 0 gives 1.
INSTANTIATE_TEST_SUITE_P(Table, ReceiveBudget,
                         ::testing::Values(BudgetCase{10, 0, 0, 0, 61}, BudgetCase{0, 0, 0, 0, 721},
                                           BudgetCase{5000, 0, 0, 0, 721}, BudgetCase{1000, 0, 0, 0, 201},
                                           BudgetCase{10, 1, 0, 0, 1}, BudgetCase{10, 0, 1, 180, 37},
                                           BudgetCase{10, 0, 1, 0, 1}));

TEST_F(Pair, ATimedExchangeChangesTheReceiveRuleForItselfOnly) {
  gNet.poll = NeverReady;
  pGlobalFhData->dmReceiveTime = 10;
  c->reconnectMode = 1;
  c->reconnectWait = 180;
  Request();
  EXPECT_EQ(FH_I81, DoSocketMsgTimed(c, 0, 0xFFFFFFFFu)); // no reconnection: the plain budget
  EXPECT_EQ(14, errno);
  // 61 is the count for a receive time of 10 without reconnect mode; had the record's own wait of
  // 180 been used, it would be 37.
  EXPECT_EQ(61, gPolls);
  EXPECT_EQ(1, c->reconnectMode);
  EXPECT_EQ(0, c->dead);
  gPolls = 0;
  Request();
  EXPECT_EQ(FH_I81, DoSocketMsgTimed(c, 0, 50)); // 50 seconds, then a reconnection that fails
  // 50 / 5 + 1 waits. The record's own 180 must be back afterwards.
  EXPECT_EQ(11, gPolls);
  EXPECT_EQ(180u, c->reconnectWait);
  EXPECT_EQ(1, c->dead);
}

// The socket pair itself is in working order here, so the failure comes from the dead flag alone.
TEST_F(Pair, ADeadConnectionNeitherSendsNorWaits) {
  c->dead = 1;
  Request();
  EXPECT_EQ(FH_I81, DoSocketMsg(c, 0));
  EXPECT_EQ(9, errno);
  EXPECT_STREQ("Socket Error 10901", pGlobalFhData->extErrorText);
  EXPECT_EQ(0u, gNetCounts.polls);
}

// ---- Bulk data ---------------------------------------------------------------

TEST_F(Pair, AStreamWithoutCompressionIsTheCallersBytesAlone) {
  // The data starts four bytes into the array, leaving room for a word in front of it; without
  // compression no such word may be sent.
  uint8_t data[4 + 100];
  for (int i = 0; i < 100; i++) data[4 + i] = static_cast<uint8_t>(i);
  Queue(Msg(16, 0x5104, {{3, 4096}}) + Msg(12, 0x5100));
  EXPECT_EQ(0, DoSocketDataIndirect(c, data + 4, 100));
  EXPECT_EQ(2048u, c->msgAgreed); // not served inside a stream's exchange
  Frame sent = Drain();
  ASSERT_EQ(100u + 356u, sent.size());
  EXPECT_EQ(0, memcmp(sent.data(), data + 4, 100));
  // The refusal starts at byte 100, after the data, so its code is at 104.
  EXPECT_EQ(0x5101u, GetU32(sent.data() + 104));
  // An error reply sets the flags in a stream's exchange.
  Frame e = Msg(60, 0x5101, {{3, FH_I08}, {4, 28}});
  e[9] = 1;
  Queue(e);
  EXPECT_EQ(FH_I08, DoSocketData(c, data + 4, 100));
  EXPECT_EQ(1, pGlobalU->lessFlag);
}

TEST_F(Pair, AStreamWithCompressionHasALengthWordOrIsCompressed) {
  // Both the client's setting and the server's flag are set for this test.
  pGlobalFhData->compressionOn = 1;
  c->serverFlags = FH_SRV_COMPRESS;
  std::vector<uint8_t> data(4 + 3000, 'q');
  Queue(Msg(12, 0x5100) + Msg(12, 0x5100));
  EXPECT_EQ(0, DoSocketData(c, data.data() + 4, 3000));
  Frame sent = Drain();
  ASSERT_GT(sent.size(), 8u);
  EXPECT_EQ(0x10000000u, GetU32(sent.data()) & 0x10000000u);
  // The stated length counts the length word too: 3000 + 4.
  EXPECT_EQ(3004u, GetU32(sent.data() + 4));
  std::vector<uint8_t> out(3000);
  lzo_uint n = out.size();
  ASSERT_EQ(LZO_E_OK, lzo1x_decompress_safe(sent.data() + 8, sent.size() - 8, out.data(), &n, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(3000, 'q'), out);
  uint8_t random[4 + 64];
  // 97 is odd, so the 64 bytes are all different and give the compressor nothing to repeat; the
  // stream goes out plain behind the word 68.
  for (int i = 0; i < 64; i++) random[4 + i] = static_cast<uint8_t>(i * 97 + 13);
  EXPECT_EQ(0, DoSocketData(c, random + 4, 64));
  sent = Drain();
  ASSERT_EQ(68u, sent.size());
  EXPECT_EQ(68u, GetU32(sent.data()));
  EXPECT_EQ(0, memcmp(sent.data() + 4, random + 4, 64));
}

// The length is the count of data bytes expected in the data area, without the length word; it is
// not checked for a case that fails.
struct StreamCase {
  const char *what;
  Frame stream;
  uint8_t compression;
  FhErrorCode result;
  int error;
  uint32_t length;
};

class StreamsIn : public Pair, public ::testing::WithParamInterface<StreamCase> {};

// The length word counts itself, so Stream(0) is the four bytes of the number 4. The pattern
// repeats every 256 bytes, so a long stream still compresses.
Frame Stream(uint32_t n) {
  Frame f(n + 4);
  PutU32(f.data(), n + 4);
  for (uint32_t i = 0; i < n; i++) f[4 + i] = static_cast<uint8_t>(i * 31);
  return f;
}

TEST_P(StreamsIn, LandAtTheDataAreaWithTheirLength) {
  const StreamCase &t = GetParam();
  pGlobalFhData->compressionOn = t.compression;
  Queue(t.stream);
  EXPECT_EQ(t.result, DoSocketGetData(c, 4096)) << t.what;
  // Saved before Drain, whose last receive fails on the empty socket and overwrites errno.
  int error = errno;
  Frame sent = Drain();
  EXPECT_EQ(Msg(12, 0x5005), sent);
  if (t.result) {
    EXPECT_EQ(t.error, error);
    return;
  }
  // The word before the data holds the data's length alone: 1000 for a stream whose own word said
  // 1004.
  EXPECT_EQ(t.length, GetU32(c->dataBlock));
  for (uint32_t i = 0; i < t.length; i++) ASSERT_EQ(static_cast<uint8_t>(i * 31), c->dataPtr[i]) << i;
}

// Compressed skips the first four bytes, here the stream's length word, so the body is the n data
// bytes and the true stated length is n + 4.
Frame CompressedStream(uint32_t n, uint32_t stated) {
  Frame s = Stream(n);
  return Compressed(stated, s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamsIn,
    ::testing::Values(StreamCase{"plain", Stream(1000), 0, 0, 0, 1000},
                      StreamCase{"plain, empty", Stream(0), 0, 0, 0, 0},
                      StreamCase{"plain through the buffer", Stream(1000), 1, 0, 0, 1000},
                      StreamCase{"compressed", CompressedStream(4000, 4004), 1, 0, 0, 4000},
                      StreamCase{"compressed, one byte short", CompressedStream(4000, 4005), 1, FH_I82, 30, 0},
                      StreamCase{"compressed to a client that asked for none", CompressedStream(4000, 4004), 0,
                                 FH_I82, 30, 0},
                      StreamCase{"below its length word", Frame{3, 0, 0, 0}, 0, FH_I81, 16, 0},
                      StreamCase{"beyond the limit", Stream(4097), 0, FH_I81, 16, 0}));

TEST_F(Pair, AStreamLargerThanTheAreaReplacesItOrIsRefused) {
  Queue(Stream(6000));
  EXPECT_EQ(0, DoSocketGetData(c, 6000));
  EXPECT_EQ(6000u, c->dataCapacity);
  EXPECT_EQ(6000u, GetU32(c->dataBlock));
  // Throws away the first request, so that the comparison below sees only what the failed call
  // sent.
  Drain();
  gRemoteAlloc = FailingAlloc;
  gFailAlloc = 1;
  Queue(Msg(12, 0x5100));
  EXPECT_EQ(FH_U09, DoSocketGetData(c, 9000));
  // With no room for 9000 bytes the client sends 0x5006 in place of the usual 0x5005, and the
  // queued 0x5100 is the reply to it.
  EXPECT_EQ(Msg(12, 0x5006), Drain());
  EXPECT_EQ(1, FhIncreaseMsgBufferSize(c) ? 0 : 1);
  gFailAlloc = 0;
  EXPECT_EQ(1, FhIncreaseMsgBufferSize(c));
  // 7168 is 7 x 1024: the area grows from 6000 to a whole number of KiB.
  EXPECT_EQ(7168u, c->dataCapacity);
}

TEST_F(Pair, GrowingWhileAListIsPackedKeepsThePackedWordsAndThePosition) {
  for (int i = 0; i < 2048; i++) c->msgBuffer[i] = static_cast<uint8_t>(i);
  // Byte 2000 leaves 48 bytes of the 2048, which are the 12 free words below. The position is
  // passed by address because it has to follow the list into a new buffer.
  uint32_t *pos = reinterpret_cast<uint32_t *>(c->msgBuffer + 2000);
  uint32_t freeWords = 12;
  ASSERT_EQ(1, FhIncreaseMainMsgBufferSize(c, &pos, &freeWords, 300));
  // 288 x 4 + 2048 = 3200, rounded up to 4096; the 2048 bytes gained are the 512 additional free
  // words.
  EXPECT_EQ(4096u, c->msgCapacity); // (300 - 12) x 4 + 2048, in whole KiB
  EXPECT_EQ(2048u, c->msgAgreed);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(c->msgBuffer + 2000), pos);
  EXPECT_EQ(12u + 512u, freeWords);
  for (int i = 0; i < 2048; i++) ASSERT_EQ(static_cast<uint8_t>(i), c->msgBuffer[i]);
  gRemoteAlloc = FailingAlloc;
  gFailAlloc = 1;
  EXPECT_EQ(0, FhIncreaseMainMsgBufferSize(c, &pos, &freeWords, 5000));
  EXPECT_EQ(2048u, c->msgCapacity); // back to what was agreed
  EXPECT_EQ(0, memcmp(c->msgBuffer, "\0\1\2\3", 4));
}

} // namespace
