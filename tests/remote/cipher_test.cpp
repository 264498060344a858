// cipher_test.cpp - the message cipher: Square blocks against a published
// implementation, the tail of a message, round trips, the key agreement of
// the cipher callback and the key setting.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <vector>

#include "fh_remote.h"
#include "support/test_host.h"
#include "tests/remote/square_oracle.h"

using namespace fhtest;

namespace {

// The cipher's field and its linear map, written out here from the
// algorithm's description: rows of four bytes, each multiplied by the
// circulant matrix of 2, 1, 1, 3 over GF(2^8) mod x^8+x^7+x^6+x^5+x^4+x^2+1.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0xF5;
    b >>= 1;
  }
  return r;
}

// Word 3 of round key 0 of the enciphering schedule: the linear map of the
// key's last row.
uint16_t TailValueOf(const uint8_t key[16]) {
  static const uint8_t g[4] = {2, 1, 1, 3};
  uint8_t out[4];
  for (int j = 0; j < 4; j++) {
    uint8_t x = 0;
    for (int k = 0; k < 4; k++)
      x ^= Mul(key[12 + k], g[(4 + j - k) % 4]);
    out[j] = x;
  }
  return static_cast<uint16_t>(out[0] | out[1] << 8);
}

KeyContext PublicContext(const uint8_t key[16]) {
  KeyContext c = {};
  c.mode = 1;
  squareGenerateRoundkeys(key, c.publicEnc, c.publicDec);
  return c;
}

TEST(SquareBlocks, MatchThePublishedCipherForRandomKeysAndBlocks) {
  std::mt19937 rng(20);
  for (int t = 0; t < 200; t++) {
    uint8_t key[16], block[16], mine[16], theirs[16];
    for (auto &b : key) b = static_cast<uint8_t>(rng());
    for (auto &b : block) b = static_cast<uint8_t>(rng());
    uint32_t e[9][4], d[9][4];
    squareGenerateRoundkeys(key, e, d);
    memcpy(mine, block, 16);
    squareEncrypt(mine, e);
    OracleSquareEncrypt(key, block, theirs);
    ASSERT_EQ(0, memcmp(mine, theirs, 16)) << "trial " << t;
    squareDecrypt(mine, d);
    ASSERT_EQ(0, memcmp(mine, block, 16));
    OracleSquareDecrypt(key, block, theirs);
    memcpy(mine, block, 16);
    squareDecrypt(mine, d);
    ASSERT_EQ(0, memcmp(mine, theirs, 16));
  }
}

TEST(SquareBlocks, TheTailValueIsTheLinearMapOfTheKeysLastRow) {
  std::mt19937 rng(7);
  for (int t = 0; t < 50; t++) {
    uint8_t key[16];
    for (auto &b : key) b = static_cast<uint8_t>(rng());
    uint32_t e[9][4], d[9][4];
    squareGenerateRoundkeys(key, e, d);
    EXPECT_EQ(static_cast<uint16_t>(e[0][3]), TailValueOf(key));
    EXPECT_EQ(0, memcmp(d[8], e[0], 16));
  }
}

struct TailCase {
  uint32_t length;
};

class MessageTails : public ::testing::TestWithParam<TailCase> {};

// Whole blocks as the oracle enciphers them, then k 16-bit words rotated
// right by k, k-1, ..., 1 and masked, and an odd byte masked with the low
// byte of the tail value.
TEST_P(MessageTails, BlocksThenRotatedWordsThenAnOddByte) {
  uint32_t n = GetParam().length;
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(0x31 * i + 5);
  KeyContext c = PublicContext(key);
  std::vector<uint8_t> plain(n), buf(n);
  for (uint32_t i = 0; i < n; i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  buf = plain;
  EncryptDecryptUserBuff(buf.data(), n, 1, &c, 0);
  std::vector<uint8_t> want = plain;
  uint32_t blocks = n / 16, tail = n % 16;
  for (uint32_t b = 0; b < blocks; b++) OracleSquareEncrypt(key, plain.data() + 16 * b, want.data() + 16 * b);
  uint16_t tv = TailValueOf(key);
  uint32_t k = tail / 2;
  for (uint32_t i = 0; i < k; i++) {
    uint8_t *p = want.data() + 16 * blocks + 2 * i;
    uint16_t w = static_cast<uint16_t>(p[0] | p[1] << 8);
    unsigned r = k - i;
    w = static_cast<uint16_t>(((w >> r) | (w << (16 - r))) ^ tv);
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
  }
  if (tail & 1) want[n - 1] ^= static_cast<uint8_t>(tv);
  EXPECT_EQ(want, buf);
  EncryptDecryptUserBuff(buf.data(), n, 2, &c, 0);
  EXPECT_EQ(plain, buf);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MessageTails, ::testing::Values(TailCase{15}, TailCase{16}, TailCase{17}, TailCase{33}));

TEST(MessageCipher, RoundTripsEveryLengthUpTo40UnderBothKeysAndModeZeroChangesNothing) {
  uint8_t k1[16], k2[16];
  for (int i = 0; i < 16; i++) {
    k1[i] = static_cast<uint8_t>(i + 1);
    k2[i] = static_cast<uint8_t>(200 - i);
  }
  KeyContext c = {};
  squareGenerateRoundkeys(k1, c.publicEnc, c.publicDec);
  squareGenerateRoundkeys(k2, c.logonEnc, c.logonDec);
  for (uint32_t mode = 0; mode <= 2; mode++) {
    c.mode = mode;
    for (uint32_t n = 0; n <= 40; n++) {
      std::vector<uint8_t> plain(n), buf;
      for (uint32_t i = 0; i < n; i++) plain[i] = static_cast<uint8_t>(i * 13 + n);
      buf = plain;
      EncryptDecryptUserBuff(buf.data(), n, 1, &c, 0);
      if (mode == 0 || n == 0) {
        EXPECT_EQ(plain, buf);
      } else if (n > 1) {
        EXPECT_NE(plain, buf) << n;
      }
      EncryptDecryptUserBuff(buf.data(), n, 2, &c, 0);
      EXPECT_EQ(plain, buf) << "mode " << mode << " length " << n;
    }
  }
}

TEST(MessageCipher, TheSwapFlagWorksOnTheOtherByteOrder) {
  uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  KeyContext c = PublicContext(key);
  std::vector<uint8_t> plain(37), swapped(37), buf;
  for (int i = 0; i < 37; i++) plain[i] = static_cast<uint8_t>(i * 3);
  // The same message as a host of the other byte order holds it.
  swapped = plain;
  for (int i = 0; i < 32; i += 4) std::swap(swapped[i], swapped[i + 3]), std::swap(swapped[i + 1], swapped[i + 2]);
  for (int i = 32; i < 36; i += 2) std::swap(swapped[i], swapped[i + 1]);
  buf = plain;
  EncryptDecryptUserBuff(buf.data(), 37, 1, &c, 0);
  std::vector<uint8_t> other = swapped;
  EncryptDecryptUserBuff(other.data(), 37, 1, &c, 1);
  for (int i = 0; i < 32; i += 4) std::swap(other[i], other[i + 3]), std::swap(other[i + 1], other[i + 2]);
  for (int i = 32; i < 36; i += 2) std::swap(other[i], other[i + 1]);
  EXPECT_EQ(buf, other);
}

// The key agreement of operation 0, for every mode and server key flag.
struct AgreementCase {
  uint32_t mode;
  uint32_t flags;
  bool publicKey, logonKey;
  int result;
  uint32_t modeAfter;
};

class KeyAgreement : public ::testing::TestWithParam<AgreementCase> {
protected:
  uint8_t savedPublic[16], savedLogon[16];
  void SetUp() override {
    BindTestHost();
    memcpy(savedPublic, gKeyPublic, 16);
    memcpy(savedLogon, gKeyLogon, 16);
  }
  void TearDown() override {
    memcpy(gKeyPublic, savedPublic, 16);
    memcpy(gKeyLogon, savedLogon, 16);
    Encrypt_Init_Key(1);
    Encrypt_Init_Key(2);
  }
};

TEST_P(KeyAgreement, AnswersAndModes) {
  const AgreementCase &t = GetParam();
  memset(gKeyPublic, 0, 8);
  memset(gKeyLogon, 0, 8);
  if (t.publicKey) gKeyPublic[0] = 0x11;
  if (t.logonKey) gKeyLogon[3] = 0x22;
  Encrypt_Init_Key(1);
  Encrypt_Init_Key(2);
  KeyContext c = {};
  c.mode = t.mode;
  EXPECT_EQ(t.result, BasicEncryption(0, nullptr, static_cast<int>(t.flags), &c));
  EXPECT_EQ(t.modeAfter, c.mode);
  if (t.publicKey) {
    EXPECT_EQ(0, memcmp(c.publicEnc, gFmKeys.publicEnc, sizeof c.publicEnc));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyAgreement,
    ::testing::Values(AgreementCase{0, 0, true, true, 0, 0},   // both clear
                      AgreementCase{0, 2, true, true, -1, 0},  // server has a public key, the client none
                      AgreementCase{1, 0, true, true, -2, 1},  // the client has one, the server none
                      AgreementCase{1, 2, true, true, 0, 1},   // public key both sides
                      AgreementCase{1, 6, true, true, 0, 2},   // the logon key is to be used
                      AgreementCase{1, 6, true, false, -3, 2}, // ... and there is none
                      AgreementCase{1, 2, false, true, -1, 1}  // a public key never built
                      ));

TEST(AdminKeys, AHexTextWithABadDigitChangesNothing) {
  BindTestHost();
  ASSERT_EQ(1, AdminCryptStartup(nullptr, 1));
  KeyContext before = gAdmKeys;
  uint8_t key[16];
  memcpy(key, gKeyAdminPub, 16);
  EXPECT_EQ(0, AdminCryptStartup("12g4", 1));
  EXPECT_EQ(0, memcmp(key, gKeyAdminPub, 16));
  EXPECT_EQ(0, memcmp(&before, &gAdmKeys, sizeof before));
  EXPECT_EQ(1, AdminCryptStartup("0123456789abcdef", 2));
  uint32_t word0;
  memcpy(&word0, gKeyAdminLog, 4);
  EXPECT_EQ(0x01234567u, word0); // the high word first
  KeyContext c = {};
  EXPECT_EQ(0, BasicEncryption(10, nullptr, 0, &c));
  EXPECT_EQ(1u, c.mode);
}

class KeySetting : public ::testing::Test {
protected:
  std::string dir;
  uint8_t saved[16];
  void SetUp() override {
    BindTestHost();
    dir = MakeTempDir();
    memcpy(saved, gKeyLogon, 16);
  }
  void TearDown() override {
    memcpy(gKeyLogon, saved, 16);
    Host().env.erase("FH_KEYFILE");
    RemoveTree(dir);
  }
  std::string Write(const std::string &text, mode_t mode) {
    std::string p = dir + "/keys";
    WriteFile(p, text);
    chmod(p.c_str(), mode);
    Host().env["FH_KEYFILE"] = p;
    return p;
  }
};

TEST_F(KeySetting, ReplacesTheBuiltInMaterialAndRefusesAFileOthersCanWrite) {
  EXPECT_EQ(1, FhLoadKeySetting()); // no setting: the built-in values stay
  EXPECT_EQ(0, memcmp(saved, gKeyLogon, 16));
  Write("# site keys\nlogon = 0102030405060708\n", 0600);
  EXPECT_EQ(0, FhLoadKeySetting());
  const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(gKeyLogon + 8, want, 8));
  EXPECT_EQ(0, memcmp(gKeyLogon, saved, 8)); // the configured head is not material
  memcpy(gKeyLogon, saved, 16);
  Write("logon = 1111111111111111\n", 0622);
  EXPECT_EQ(-1, FhLoadKeySetting());
  EXPECT_EQ(0, memcmp(saved, gKeyLogon, 16));
  Write("logon = 11111111111111111111111111111111\n", 0600); // a configured head is not the file's
  EXPECT_EQ(-1, FhLoadKeySetting());
  Write("logon = 2222222222222222\nwhatever = 1\n", 0600);
  EXPECT_EQ(-1, FhLoadKeySetting());
  EXPECT_EQ(0, memcmp(saved, gKeyLogon, 16)); // a bad line refuses the whole file
}

} // namespace
