// reconnect_test.cpp - transparent reconnection against the loopback
// server (drops before and after it ran a request, each answer of 0x500F),
// the sequence numbers of reconnect mode, and the golden bytes of the
// client's requests, with their encipherment as a published cipher gives it.
#include <gtest/gtest.h>

#include "tests/remote/remote_fixture.h"
#include "tests/remote/square_oracle.h"

using namespace fhtest;

namespace {

// The text names the case in a failure message, and the knobs tell the server when to drop the
// connection and how to answer.
struct DropCase {
  const char *what;
  std::vector<std::string> knobs;
};

class Reconnection : public RemoteTest, public ::testing::WithParamInterface<DropCase> {};

// Requests: the logon is 1, the client information 2, the echoes 3 on.
TEST_P(Reconnection, TheEchoCounterMovesOnceAndTheNextRequestFollows) {
  const DropCase &t = GetParam();
  Host().g.options |= FH_OPT_RECONNECT;
  std::vector<std::string> knobs = {"--flags", "0x282", "--keepalive", "100"};
  // The case's knobs are added to flags and a keep-alive that make the connection eligible;
  // without those, reconnectMode would be 0 and the drop would be final.
  knobs.insert(knobs.end(), t.knobs.begin(), t.knobs.end());
  StartServer(knobs);
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, c->reconnectMode);
  EXPECT_EQ(1, Echo(c, 40));
  FhErrorCode st = 0;
  // This echo is request 4, the one hit by the drop. The counter lives in the server, so 2 shows
  // that the request ran exactly once: a lost request or one run twice would show here or in the 3
  // that follows.
  EXPECT_EQ(2, Echo(c, 40, &st)) << t.what << " status " << st;
  EXPECT_EQ(3, Echo(c, 40));
  EXPECT_EQ(1, c->reconnectMode);
  EXPECT_EQ(0, c->dead);
  EXPECT_EQ(1u, Sent(kReqReconnect).size());
  auto again = Sent(kReqReconnect);
  ASSERT_EQ(1u, again.size());
  // The request has 28 bytes: a head of 12 and four words, of which the first two are the logon
  // ids the server gave out.
  ASSERT_EQ(28u, again[0].size());
  EXPECT_EQ(0x1111u, GetU32(again[0].data() + 12));
  EXPECT_EQ(0x2222u, GetU32(again[0].data() + 16));
  EXPECT_EQ(3u, GetU32(again[0].data() + 24)); // the lost request's number
}

// In the first row the server has not run the request, in the others it has, and the caller must
// see the same result in both situations. The last row cuts the reply after 5 bytes, so the client
// also has to discard a partly read message.
INSTANTIATE_TEST_SUITE_P(
    Drops, Reconnection,
    ::testing::Values(DropCase{"before reading, answer 1", {"--drop-before", "4"}},
                      DropCase{"after running, answer 2", {"--drop-after", "4"}},
                      DropCase{"after running, answer 0", {"--drop-after", "4", "--reconnect-answer", "0"}},
                      DropCase{"after running, answer 1", {"--drop-after", "4", "--reconnect-answer", "1"}},
                      DropCase{"after 5 reply bytes, answer 2", {"--drop-partial", "4:5"}}));

TEST_F(RemoteTest, SequenceNumbersRunOneTwoThreeZero) {
  Host().g.options |= FH_OPT_RECONNECT;
  StartServer({"--flags", "0x282", "--keepalive", "100"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  for (int i = 1; i <= 5; i++) ASSERT_EQ(i, Echo(c, 20));
  std::vector<uint32_t> seqs;
  // The number sits in the top byte of the length word, which travels in clear, so it can be read
  // from the raw frame. The shift binds tighter than the mask: the word moves down by 24 bits and
  // then the low two are kept.
  for (auto &f : server.Transcript())
    if (f.who == "C>" && f.kind == "raw") seqs.push_back(GetU32(f.bytes.data()) >> 24 & 3);
  // The logon in clear and unnumbered, then the client information and the
  // five echoes.
  EXPECT_EQ(std::vector<uint32_t>({0, 1, 2, 3, 0, 1, 2}), seqs);
  // Six numbered messages follow the logon, and 6 modulo 4 is 2.
  EXPECT_EQ(c->lastOutSeq, 2u);
}

TEST_F(RemoteTest, WithoutReconnectModeADropIsALostConnection) {
  StartServer({"--drop-after", "4"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, Echo(c, 40));
  FhErrorCode st = 0;
  // The same drop as in the eligible case now ends in -1, because the client's reconnect option is
  // off. The status and errno tell the caller that the connection is gone and not that the request
  // was refused.
  EXPECT_EQ(-1, Echo(c, 40, &st));
  EXPECT_EQ(FH_I81, st);
  EXPECT_EQ(14, errno);
  EXPECT_STREQ("Connection Lost Error!", pGlobalFhData->extErrorText);
  EXPECT_EQ(c, pGlobalFhData->connectionList); // the record stays until its users go
}

TEST_F(RemoteTest, StreamsBothWaysThroughTheServer) {
  TestHost &h = Host();
  h.g.compressionOn = 1;
  h.g.options |= FH_OPT_COMPRESS;
  StartServer({"--flags", "0x3"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(0, Request(c, kGive, 9000, 5));
  // The block starts with its length word and dataPtr leads to the bytes after it. The server
  // fills them with i * 31 + 5 cut to a byte, so at i = 9 the sum 284 is stored as 28, and a
  // shifted or repeated piece would break the pattern.
  ASSERT_EQ(0, DoSocketGetData(c, 9000));
  ASSERT_EQ(9000u, GetU32(c->dataBlock));
  for (uint32_t i = 0; i < 9000; i++) ASSERT_EQ(static_cast<uint8_t>(i * 31 + 5), c->dataPtr[i]);
  std::vector<uint8_t> data(5000);
  uint32_t sum = 0;
  // The assignment is done first and its stored byte is then added. Runs of 100 equal bytes from 0
  // to 49 compress well and add up to 100 * 1225 = 122500, which the server must report back.
  for (uint32_t i = 0; i < 5000; i++) sum += data[i] = static_cast<uint8_t>(i / 100);
  ASSERT_EQ(0, Request(c, kTake, 5000));
  ASSERT_EQ(0, DoSocketDataIndirect(c, data.data(), 5000));
  EXPECT_EQ(0x5F83u, GetU32(c->msgBuffer + 4));
  EXPECT_EQ(sum, GetU32(c->msgBuffer + 12));
  EXPECT_EQ(5000u, GetU32(c->msgBuffer + 16));
  // The data is compressed and enciphered on its way out, and this must happen in a copy, since
  // the buffer belongs to the caller.
  for (uint32_t i = 0; i < 5000; i++) ASSERT_EQ(static_cast<uint8_t>(i / 100), data[i]); // untouched
}

// ---- Golden bytes ------------------------------------------------------------

std::vector<uint8_t> Hexdump(const char *text) { return Bytes(text); }

// Most settings get a small value of their own, so that a member written at a wrong offset shows
// in the comparison.
TEST_F(RemoteTest, TheClientsRequestsByteForByte) {
  TestHost &h = Host();
  h.g.hostValue = 0x01020304;
  // The options are assigned and not added to, because the whole word appears in the expected
  // bytes.
  h.g.options = FH_OPT_KEEPALIVE | FH_OPT_PROGRAM_NAME;
  h.g.hostSetting1 = 7;
  h.g.yieldPeriod = 9;
  h.g.hostFlag1 = 1;
  h.g.checkDrn = 2;
  h.g.defaultEorType = 3;
  h.g.hostFlag4 = 4;
  memcpy(h.g.hostText1, "ab", 3);
  // The host owns both names, so the old ones are released first and the new ones come from
  // OsMalloc to match. The copied lengths include the terminator.
  OsFree(h.g.machineName);
  OsFree(h.g.userName);
  h.g.machineName = static_cast<char *>(OsMalloc(3));
  memcpy(h.g.machineName, "m1", 3);
  h.g.userName = static_cast<char *>(OsMalloc(4));
  memcpy(h.g.userName, "bob", 4);
  h.u.caseMode = 5;
  h.u.readClearFlag = 6;
  memcpy(h.u.defaultExtText, ".txt", 5);
  memcpy(h.u.defaultExtIsam, ".isi", 5);
  h.u.extSeparator = '.';
  memcpy(h.u.programName, "prog", 5);
  StartServer({"--flags", "0x10C2", "--keepalive", "100"});
  SetHead(gKeyLogon, 0x1122334455667788ull);
  Encrypt_Init_Key(2);
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  // The calls from here to the logoff each send a request that is compared below.
  ASSERT_EQ(1, ResizeMsgBuffer(c, 3000));
  FhSendKeepAliveToAllZordm();
  FhSuspendKeepAlive();
  LogoffFromFileManager(c);

  // Numbers travel with the low byte first: 3c000000 is 60, the length of these fifteen words.
  EXPECT_EQ(Hexdump("3c000000 02500000 00000000 1e250000 29230000 04030201"
                    "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"),
            Sent(kReqLogon).at(0));
  EXPECT_EQ(Hexdump("85000000 07500000 00000000 90100000"  // length 133, options with the logon bit
                    "44332211 88776655"                    // the logon key's head, high word first
                    "03000000 04000000 07000000 09000000 15000000"
                    "00000000 00000000 00000000 00000000 00"  // 17 zero bytes
                    "01 00 00 00 00 00 00 00 02 05"           // host flag 1 .. check DRN, case mode
                    "00000000 00000000 0000"                  // 10 zero bytes
                    "06 00 03 04"                              // read clear, EOR inside, EOR type, flag 4
                    "6162000000 0000000000 0000000000"         // three host texts
                    "6d3100 626f6200"                          // machine and user names
                    "2e747874 2e697369 00000000 00000000 00000000 2e"
                    "0000000000"),
            Sent(kReqClientInfo).at(0));
  // Length 0x11 is 17, the head of 12 bytes and "prog" with its terminator.
  EXPECT_EQ(Hexdump("11000000 09500000 00000000 70726f6700"), Sent(kReqProgramName).at(0));
  // The bytes 000c0000 are 0xC00 or 3072, the rounded form of the 3000 asked for above.
  EXPECT_EQ(Hexdump("10000000 04510000 00000000 000c0000"), Sent(kBufferSize).at(0));
  // This request and the two after it are a bare head, so their length is 12.
  EXPECT_EQ(Hexdump("0c000000 0a500000 00000000"), Sent(kReqKeepAlive).at(0));
  EXPECT_EQ(Hexdump("0c000000 10500000 00000000"), Sent(kReqSuspend).at(0));
  EXPECT_EQ(Hexdump("0c000000 03500000 00000000"), Sent(kReqLogoff).at(0));
}

TEST_F(RemoteTest, TheReconnectionRequestByteForByte) {
  Host().g.options |= FH_OPT_RECONNECT;
  StartServer({"--flags", "0x282", "--keepalive", "100", "--drop-before", "3"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  // The first echo is request 3 and is dropped before the server reads it. It still returns 1,
  // since it runs after the reconnection.
  EXPECT_EQ(1, Echo(c, 16));
  // The last two words are 1 and 2: the client information was numbered 1, and the lost echo is
  // number 2, as the logon itself has no number.
  EXPECT_EQ(Hexdump("1c000000 0e500000 00000000 11110000 22220000 01000000 02000000"), Sent(kReqReconnect).at(0));
}

// The client information on the wire: its length word in clear, then from
// byte 4 the published cipher's blocks under the public key and the tail.
TEST_F(RemoteTest, TheWireFormIsThePublishedCipherFromByteFour) {
  StartServer({"--flags", "0x2"});
  ConnRecord *c = Logon();
  ASSERT_NE(nullptr, c);
  auto frames = server.Transcript();
  std::vector<uint8_t> raw, msg;
  for (size_t i = 0; i + 1 < frames.size(); i++)
    if (frames[i].who == "C>" && frames[i].kind == "raw" && GetU32(frames[i + 1].bytes.data() + 4) == kReqClientInfo) {
      raw = frames[i].bytes;
      msg = frames[i + 1].bytes;
    }
  ASSERT_FALSE(raw.empty());
  ASSERT_EQ(raw.size(), msg.size());
  uint8_t key[16];
  memcpy(key, gKeyPublic, 16);
  // Starting from a copy keeps the length word, so only the whole blocks have to be replaced.
  std::vector<uint8_t> want = msg;
  // The length word is not enciphered and is left out. A message of 133 bytes gives n = 129, which
  // is eight blocks and one tail byte.
  uint32_t n = static_cast<uint32_t>(msg.size() - 4);
  // Each block is enciphered by itself, with no link to the one before it.
  for (uint32_t b = 0; b < n / 16; b++) OracleSquareEncrypt(key, msg.data() + 4 + 16 * b, want.data() + 4 + 16 * b);
  EXPECT_EQ(0, memcmp(want.data(), raw.data(), 4 + n / 16 * 16));
  // The tail: its words rotated and masked with the tail value.
  uint32_t e[9][4], d[9][4];
  squareGenerateRoundkeys(key, e, d);
  // The tail value is the low half of the last word of the first encryption round key. The
  // decryption keys are made by the same call and not used.
  uint16_t tv = static_cast<uint16_t>(e[0][3]);
  // A tail of 7 bytes, for example, has k = 3 words, rotated right by 3, 2 and 1 bits, and one
  // byte left over.
  uint32_t tail = n % 16, k = tail / 2, at = 4 + n / 16 * 16;
  for (uint32_t i = 0; i < k; i++) {
    uint16_t w = static_cast<uint16_t>(msg[at + 2 * i] | msg[at + 2 * i + 1] << 8);
    unsigned r = k - i;
    // A tail has at most 15 bytes, so r stays between 1 and 7 and both shifts are valid. The cast
    // drops the bits that the left shift pushes above 16.
    w = static_cast<uint16_t>(((w >> r) | (w << (16 - r))) ^ tv);
    EXPECT_EQ(w, static_cast<uint16_t>(raw[at + 2 * i] | raw[at + 2 * i + 1] << 8));
  }
  if (tail & 1) {
    // An odd last byte is not rotated, only masked with the low byte of the tail value.
    EXPECT_EQ(static_cast<uint8_t>(msg.back() ^ tv), raw.back());
  }
}

} // namespace
