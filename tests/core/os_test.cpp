// The operating-system layer helpers, with GNU coreutils as the oracle
// for base64.
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

// Checks the small system helpers (base64, number to text, byte reversal, case folding, heap,
// login name) against fixed answers and, for base64, also against the base64 command. Encode and
// Decode wrap the raw-buffer calls for the base64 tests: they fill an oversized buffer with 0xEE,
// so that a byte stored behind the returned count shows, and cut the result to that count. The
// heap test binds the test host because it looks at the buffer fields kept there.
std::string Encode(const std::string &in) {
  // The division rounds down, so the 8 spare bytes must cover padding and NUL: 1000 bytes get 1333
  // + 8 = 1341, and the text needs 1336 + 1.
  std::string out(in.size() * 4 / 3 + 8, '\xEE');
  int n = FhEncode64(in.data(), out.data(), static_cast<int>(in.size()), 1);
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

std::string Decode(const std::string &in) {
  std::string out(in.size() + 8, '\xEE');
  int n = FhDecode64(in.data(), out.data(), static_cast<int>(in.size()), 0);
  EXPECT_EQ(out[n], '\xEE'); // no NUL asked for: nothing stored behind
  return out.substr(0, n);
}

TEST(Base64, MatchesCoreutilsForRandomInputsOfEveryLengthModulo3) {
  std::string dir = fhtest::MakeTempDir();
  std::mt19937 rng(1234);
  // 57, 58 and 59 leave remainders 0, 1 and 2. 57 bytes make 76 characters, where the command
  // would break the line by default, hence -w0.
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
    std::string in(len, '\0');
    for (char &c : in) c = static_cast<char>(rng());
    fhtest::WriteFile(dir + "/in", in);
    std::string want = fhtest::RunCommand("base64 -w0 " + dir + "/in");
    EXPECT_EQ(Encode(in), want) << len;
    EXPECT_EQ(Decode(want), in) << len;
  }
  fhtest::RemoveTree(dir);
}

TEST(Base64, DecodeSkipsForeignCharactersAndKeepsWholeBytesOfAPartialGroup) {
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Decode("YWI="), "ab");
  EXPECT_EQ(Decode("YW Jj\r\nYW I="), "abcab");
  EXPECT_EQ(Decode("YWJjZ"), "abc"); // 1 leftover character: no byte
  EXPECT_EQ(Decode("YWJjZA"), "abcd");
  EXPECT_EQ(Decode("YWJjZGU"), "abcde");
  char out[8];
  // With 1 as the last argument a NUL follows the data but is not counted.
  EXPECT_EQ(FhDecode64("YWI=", out, 4, 1), 2);
  EXPECT_STREQ(out, "ab");
}

TEST(Itoa, RadixTableAndBounds) {
  struct Case {
    int32_t v;
    int radix;
    const char *want;
  } cases[] = {
      {-255, 16, "-FF"},     {0, 10, "0"},       {255, 2, "11111111"},
      {12345, 10, "12345"},  {-1, 10, "-1"},     {7, 17, "0"},
      {7, 1, "0"},           {7, 0, "0"},        {7, -5, "0"},
      {INT32_MIN, 16, "-80000000"},
      {INT32_MIN, 2, "-10000000000000000000000000000000"},
      {INT32_MAX, 8, "17777777777"},
  };
  for (const Case &c : cases) {
    // The longest answer is INT32_MIN in radix 2: sign, 32 digits and NUL, 34 bytes.
    char out[40];
    EXPECT_STREQ(itoa(c.v, out, c.radix), c.want) << c.v << " radix " << c.radix;
  }
}

TEST(ByteSwap, ReversesInPlaceAndReturnsTheNewValue) {
  uint8_t b2[] = {1, 2};
  EXPECT_EQ(SwapU16x(b2), 0x0102);
  EXPECT_EQ(b2[0], 2);
  uint8_t b4[] = {1, 2, 3, 4};
  EXPECT_EQ(SwapU32x(b4), 0x01020304u);
  EXPECT_EQ(memcmp(b4, "\x04\x03\x02\x01", 4), 0);
  uint8_t b8[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SwapU64x(b8), 0x0102030405060708ull);
  EXPECT_EQ(memcmp(b8, "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0);
}

TEST(CaseHelpers, FoldOnlyAsciiLettersAsDocumented) {
  // '[', '@' and '`' sit directly beside the letter ranges, so a bound that is off by one would
  // change them.
  char t[] = "AbZ[@`z\xC4";
  ToLower(t);
  EXPECT_STREQ(t, "abz[@`z\xC4");
  EXPECT_EQ(ToUpperC('a'), 'A');
  EXPECT_EQ(ToUpperC('{'), '{');
  EXPECT_EQ(ToUpperC(0x1E1), 0xE1); // low byte of anything else
  EXPECT_EQ(memicmp("HeLLo", "hEllO", 5), 0);
  EXPECT_LT(memicmp("abc", "abd", 3), 0);
  EXPECT_GT(memicmp("abd", "ABC", 3), 0);
  EXPECT_EQ(memicmp("abX", "abY", 2), 0);
}

TEST(HeapAndStubs, NullFreeEventStubAndCompressionBuffer) {
  fhtest::TestHost &h = fhtest::BindTestHost();
  OsFree(nullptr);
  void *p = OsRealloc(OsMalloc(4), 64);
  ASSERT_NE(p, nullptr);
  OsFree(p);
  EXPECT_EQ(OsCheckForEvent(7), 1);

  EXPECT_EQ(FhPtrCompressionSetup(4096), 1);
  ASSERT_NE(h.g.compressBuffer, nullptr);
  EXPECT_EQ(h.g.compressBufferSize, 4096u);
  memset(h.g.compressBuffer, 1, 4096); // really that big
  EXPECT_EQ(FhPtrCompressionSetup(0), 0);
  EXPECT_EQ(h.g.compressBuffer, nullptr);
  EXPECT_EQ(h.g.compressBufferSize, 0u);
  EXPECT_EQ(FhPtrCompressionSetup(0xFFFFFFF0u), 0); // allocation fails
  EXPECT_EQ(h.g.compressBufferSize, 0u);
}

TEST(UserName, BoundedCopyOfTheLoginName) {
  char out[4];
  // Without a NUL stored inside the four bytes, strlen would run past them; a longer name must be
  // cut to three characters.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(FhGetUserName(out, sizeof out), 0);
  EXPECT_LT(strlen(out), sizeof out);
}

} // namespace
