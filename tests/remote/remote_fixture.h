// remote_fixture.h - a bound test host with the cipher callback and a
// public key that the loopback server shares, a server per test, and the
// small requests the suites send.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/wire.h"
#include "support/fm_server_driver.h"
#include "support/test_host.h"

namespace fhtest {

// Must stay the same value as kPublicHeadText: SetUp puts this number into the client's key, while
// StartServer hands the text to the server.
constexpr uint64_t kPublicHead = 0x0123456789ABCDEFull;
constexpr const char *kPublicHeadText = "0123456789abcdef";
constexpr uint32_t kEcho = 0x5F01, kEchoReply = 0x5F81, kGive = 0x5F02, kTake = 0x5F03;

// Stores the high half first, each half in the machine's own byte order. On a little-endian host
// 0x0123456789ABCDEF becomes 67 45 23 01 EF CD AB 89. Bytes 8 to 15 of the key keep their value.
inline void SetHead(uint8_t *key, uint64_t v) {
  uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
  memcpy(key, &hi, 4);
  memcpy(key + 4, &lo, 4);
}

// Blanks and newlines are skipped only between pairs: "0a 1F" gives 0x0A, 0x1F. A pair that does
// not start with a hex digit makes std::stoul throw.
inline std::vector<uint8_t> Bytes(const std::string &hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '\n') {
      i++;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

class RemoteTest : public ::testing::Test {
protected:
  FmServer server;
  uint8_t savedPublic[16], savedLogon[16];
  int events = 0;
  bool keepAliveBitSeen = false;
  // Event has no context argument, so it reaches the running test through this pointer.
  static RemoteTest *current;

  static uint8_t Event(uint8_t) {
    current->events++;
    if (pGlobalFhData->options & FH_OPT_KEEPALIVE) current->keepAliveBitSeen = true;
    return 0;
  }

  void SetUp() override {
    current = this;
    TestHost &h = BindTestHost();
    h.g.CipherFnc = BasicEncryption;
    h.g.EventPollFnc = Event;
    memcpy(savedPublic, gKeyPublic, 16);
    memcpy(savedLogon, gKeyLogon, 16);
    SetHead(gKeyPublic, kPublicHead);
    // Run after the key bytes change, as in TearDown after they are restored.
    Encrypt_Init_Key(1);
    Encrypt_Init_Key(2);
  }

  void TearDown() override {
    GlobalFhData *g = pGlobalFhData;
    pGlobalU->keepActive = 0;
    // Ends only because each logoff takes the head off the list. The server is still running at
    // this point.
    while (g->connectionList) {
      ConnRecord *c = static_cast<ConnRecord *>(g->connectionList);
      c->useCount = 0;
      LogoffFromFileManager(c);
    }
    server.Stop();
    gNet = kNetDefault;
    memcpy(gKeyPublic, savedPublic, 16);
    memcpy(gKeyLogon, savedLogon, 16);
    Encrypt_Init_Key(1);
    Encrypt_Init_Key(2);
    // Pointers and sizes are cleared along with the memory, since these globals outlive the test.
    OsFree(g->compressWork);
    g->compressWork = nullptr;
    g->compressWorkSize = 0;
    OsFree(g->resendBuffer);
    g->resendBuffer = nullptr;
    g->resendBufferSize = g->resendLength = 0;
    FhSetUseManagerIP(nullptr, 0, 5);
  }

  // Starts a server that shares the public key (unless told otherwise).
  void StartServer(std::vector<std::string> knobs = {}, bool withKey = true) {
    if (withKey) {
      knobs.push_back("--public");
      knobs.push_back(kPublicHeadText);
    }
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(server.Start(knobs));
  }

  FmanagerInfo Info(uint16_t port) {
    FmanagerInfo info;
    std::string name = "file.txt|127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(1, FhScanForFmanagerInfo(name.c_str(), &info, nullptr, 1));
    return info;
  }

  ConnRecord *Logon(int32_t *rc = nullptr) {
    FmanagerInfo info = Info(server.port());
    int32_t own = -1;
    return LogonToFileManager(&info, rc ? rc : &own);
  }

  // An echo of n bytes (n >= 16): the counter the server returns, or -1.
  int64_t Echo(ConnRecord *c, uint32_t n, FhErrorCode *status = nullptr) {
    uint8_t *m = c->msgBuffer;
    memset(m, 0, n);
    PutU32(m, n);
    PutU32(m + 4, kEcho);
    // Multiples of 7 carry their index's low byte, the rest 'a': byte 21 is 21, byte 22 is 'a',
    // byte 259 is 3.
    for (uint32_t i = 16; i < n; i++) m[i] = static_cast<uint8_t>(i % 7 == 0 ? i : 'a');
    FhErrorCode st = DoSocketMsg(c, 0);
    if (status) *status = st;
    if (st) return -1;
    // Read again from the record, in case the exchange changed the buffer.
    m = c->msgBuffer;
    if (GetU32(m + 4) != kEchoReply || (GetU32(m) & kLenMask) != n) return -1;
    for (uint32_t i = 16; i < n; i++)
      if (m[i] != static_cast<uint8_t>(i % 7 == 0 ? i : 'a')) return -1;
    // The unsigned 32-bit counter is widened to int64_t, so no counter value can equal -1.
    return GetU32(m + 12);
  }

  FhErrorCode Request(ConnRecord *c, uint32_t code, uint32_t f3 = 0, uint32_t f4 = 0) {
    uint8_t *m = c->msgBuffer;
    memset(m, 0, 20);
    PutU32(m, 20);
    PutU32(m + 4, code);
    PutU32(m + 12, f3);
    PutU32(m + 16, f4);
    return DoSocketMsg(c, 0);
  }

  // The client's deciphered messages with the given code.
  std::vector<std::vector<uint8_t>> Sent(uint32_t code) {
    std::vector<std::vector<uint8_t>> out;
    // The code sits in bytes 4 to 7, so shorter messages are passed over.
    for (auto &m : server.ClientMessages())
      if (m.size() >= 8 && GetU32(m.data() + 4) == code) out.push_back(m);
    return out;
  }
};

// Inline, so that several test sources can include this header without duplicate definitions.
inline RemoteTest *RemoteTest::current = nullptr;

} // namespace fhtest
