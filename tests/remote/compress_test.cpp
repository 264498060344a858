// compress_test.cpp - the compressed form of a message as the compressor's
// own library reads it, when it pays and when it does not, the buffer
// sizing and the checked expansion of a received message.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <random>
#include <vector>

#include "fh_remote.h"
#include "remote/wire.h"
#include "support/test_host.h"

using namespace fhtest;

namespace {

class Compression : public ::testing::Test {
protected:
  void SetUp() override { BindTestHost(); }
  void TearDown() override {
    GlobalFhData *g = pGlobalFhData;
    FhPtrCompressionSetup(0);
    OsFree(g->compressWork);
    g->compressWork = nullptr;
    g->compressWorkSize = 0;
  }
  // The body of the compressed form that the library's compressor makes
  // directly, for a message of n bytes.
  static size_t DirectLength(const std::vector<uint8_t> &m) {
    std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS), out(m.size() * 2 + 64);
    lzo_uint n = 0;
    lzo1x_1_compress(m.data() + 4, m.size() - 4, out.data(), &n, work.data());
    return n;
  }
  static std::vector<uint8_t> Message(size_t n, uint32_t seed, size_t randomBytes) {
    std::vector<uint8_t> m(n, 'r');
    std::mt19937 rng(seed);
    for (size_t i = 12; i < 12 + randomBytes && i < n; i++) m[i] = static_cast<uint8_t>(rng());
    PutU32(m.data(), static_cast<uint32_t>(n));
    PutU32(m.data() + 4, 0x5F01);
    return m;
  }
  CompressRequest Send(std::vector<uint8_t> &m) {
    EXPECT_EQ(0, FhVerCompressBufferSize(static_cast<uint32_t>(m.size()), 1));
    CompressRequest r = {m.data(), pGlobalFhData->compressBuffer, static_cast<uint32_t>(m.size()),
                         pGlobalFhData->compressBufferSize, 0};
    EXPECT_EQ(0, FhSendCompress(&r));
    return r;
  }
};

TEST_F(Compression, TheCompressedFormIsTheLibrarysOwnOutputBehindTwoWords) {
  std::vector<uint8_t> m = Message(3000, 1, 100);
  CompressRequest r = Send(m);
  ASSERT_EQ(1u, r.compressed);
  uint8_t *f = static_cast<uint8_t *>(r.destination);
  EXPECT_EQ(r.length | 0x10000000u, GetU32(f));
  EXPECT_EQ(3000u, GetU32(f + 4));
  EXPECT_EQ(DirectLength(m) + 8, r.length);
  std::vector<uint8_t> out(2996);
  lzo_uint n = out.size();
  ASSERT_EQ(LZO_E_OK, lzo1x_decompress_safe(f + 8, r.length - 8, out.data(), &n, nullptr));
  ASSERT_EQ(2996u, n);
  EXPECT_EQ(0, memcmp(out.data(), m.data() + 4, 2996));
}

// A message whose compressed body is exactly n - 8 bytes would be no
// shorter compressed: it goes out as it is; one byte less and it goes
// compressed.
TEST_F(Compression, OnlyAStrictlyShorterFormGoesOut) {
  bool plainSeen = false, zipSeen = false;
  // Random bytes with one run of a repeated byte inside: the run's length
  // tunes what compression saves.
  for (size_t n = 60; n < 200 && !(plainSeen && zipSeen); n++)
  for (size_t run = 4; run < 40 && !(plainSeen && zipSeen); run++) {
    std::vector<uint8_t> m = Message(n, static_cast<uint32_t>(n), n);
    for (size_t i = 20; i < 20 + run && i < n; i++) m[i] = 'r';
    size_t body = DirectLength(m);
    if (body != m.size() - 8 && body != m.size() - 9) continue;
    CompressRequest r = Send(m);
    if (body == m.size() - 8) {
      EXPECT_EQ(0u, r.compressed);
      EXPECT_EQ(m.data(), r.destination);
      EXPECT_EQ(n, r.length);
      plainSeen = true;
    } else {
      EXPECT_EQ(1u, r.compressed);
      EXPECT_EQ(body + 8, r.length);
      zipSeen = true;
    }
  }
  EXPECT_TRUE(plainSeen);
  EXPECT_TRUE(zipSeen);
  std::vector<uint8_t> head = Message(12, 1, 0);
  CompressRequest r = Send(head);
  EXPECT_EQ(0u, r.compressed);
  std::vector<uint8_t> noise = Message(4096, 3, 4096);
  r = Send(noise); // output longer than the buffer: plain, no failure
  EXPECT_EQ(0u, r.compressed);
  EXPECT_EQ(4096u, r.length);
}

TEST_F(Compression, BufferSizes) {
  GlobalFhData *g = pGlobalFhData;
  ASSERT_EQ(1, FhPtrCompressionSetup(4187));
  void *buffer = g->compressBuffer;
  EXPECT_EQ(0, FhVerCompressBufferSize(4096, 1)); // 4096 + 64 + 27
  EXPECT_EQ(buffer, g->compressBuffer);
  EXPECT_EQ(0, FhVerCompressBufferSize(4188, 0));
  EXPECT_EQ(4188u, g->compressBufferSize);
  EXPECT_EQ(-1, FhVerCompressBufferSize(0xFFFFFFF0u, 1));
  EXPECT_EQ(0u, g->compressBufferSize);
  EXPECT_EQ(0, FhPtrCompressionSetup(0));
  EXPECT_EQ(nullptr, g->compressBuffer);
}

TEST_F(Compression, AReceivedMessageMustExpandToItsStatedLength) {
  std::vector<uint8_t> m = Message(1000, 5, 50);
  CompressRequest r = Send(m);
  ASSERT_EQ(1u, r.compressed);
  std::vector<uint8_t> frame(static_cast<uint8_t *>(r.destination), static_cast<uint8_t *>(r.destination) + r.length);
  ConnRecord c = {};
  std::vector<uint8_t> buffer(2048);
  c.msgBuffer = buffer.data();
  c.msgCapacity = c.msgAgreed = 2048;
  memcpy(buffer.data(), frame.data(), frame.size());
  ASSERT_EQ(0, FhRecvMsgDeCompress(&c));
  EXPECT_EQ(0, memcmp(buffer.data(), m.data(), 1000));
  memcpy(buffer.data(), frame.data(), frame.size());
  PutU32(buffer.data() + 4, 1001); // one byte more than it holds
  EXPECT_EQ(-11, FhRecvMsgDeCompress(&c));
  memcpy(buffer.data(), frame.data(), frame.size());
  PutU32(buffer.data() + 4, 4000); // more than the buffer
  EXPECT_EQ(-11, FhRecvMsgDeCompress(&c));
  memcpy(buffer.data(), frame.data(), frame.size());
  PutU32(buffer.data(), (r.length - 1) | 0x10000000u); // its last byte missing
  EXPECT_NE(0, FhRecvMsgDeCompress(&c));
}

} // namespace
