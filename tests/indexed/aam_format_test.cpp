// The AAM index file format: headers of both layouts against hexdumps
// written by hand from the layout tables, hand-made images of the other
// byte order, corrupt and short headers refused with a status, random
// round trips, and where a record has its bit in the bitmap blocks.
//
// Fixtures are built with the little writer below, which knows nothing of
// the codec: offsets and values come from the tables.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexed/aam_format.h"
#include "support/byte_images.h"

namespace {

// ---- Oracles -----------------------------------------------------------------

using fhtest::Hexdump;
using fhtest::Image;

// The comparison covers the whole struct, including reserved fields and whatever follows the NUL
// in the data name. A header built as the expected value must therefore have its unused bytes in
// the state the decoder leaves them in, not just equal fields.
bool SameHeader(const AamHeader &a, const AamHeader &b) { return memcmp(&a, &b, sizeof a) == 0; }

// PREP of /data/cust.txt: case-insensitive keys over fixed CR LF records of
// 80, operating-system type 2, select "NY" at column 5, the builder's
// options n and m, keys at 0 (10 long), 20 (5, excluded) and 30 (4).
AamHeader CustomerHeader() {
  AamHeader h;
  AamHeaderInit(&h);
  // Both parts share one byte and add up to 0x41, the value the hand-written image has at offset
  // 6.
  h.flags = kAamHUpperKeys | (1 << kAamHEorShift);
  h.osType = kAamOsType2;
  h.recordLength = 80;
  h.selectColumn = 5;
  h.selectLength = 2;
  h.selectOperator = kAamSelectEqual;
  memcpy(h.selectValue, "NY", 2);
  h.optionBits = kAamOptN | kAamOptM;
  h.keyStart[0] = 0;
  h.keyLength[0] = 10;
  // The excluded mark is the top bit, above a 15-bit column: 20 becomes 0x8014. That is beyond the
  // range of int16_t, hence the cast, and an excluded key's start reads as a negative number.
  h.keyStart[1] = static_cast<int16_t>(20 | kAamKeyExcluded);
  h.keyLength[1] = 5;
  h.keyStart[2] = 30;
  h.keyLength[2] = 4;
  strcpy(h.dataName, "/data/cust.txt");
  return h;
}

// The same header written by hand from the current layout's table, in
// either byte order.
std::vector<uint8_t> CustomerImage(bool big) {
  // Only the u16 writes depend on the byte order; single bytes and text lie the same in both
  // images. The order word 0xFB04 is thus stored as 04 FB in the little image and FB 04 in the big
  // one.
  Image im(kAamHeaderSize, big);
  im.text(0, "KAAM").u16(4, 0xFB04).u8(6, 0x41).u8(7, 2).u16(8, 80).u16(10, 5).u8(12, 2);
  im.u8(13, '=').text(14, "NY").u8(22, 0x03).u8(24, '?');
  // Starts begin at 32 and lengths at 224, each table holding 96 two-byte entries (192 bytes), so
  // key n has its start at 32 + 2(n-1) and its length at 224 + 2(n-1). Key 2, for example, uses 34
  // and 226.
  im.u16(32, 0).u16(34, 0x8014).u16(36, 30);
  im.u16(224, 10).u16(226, 5).u16(228, 4);
  im.text(416, "/data/cust.txt");
  return im.b;
}

// ---- Current layout ----------------------------------------------------------

TEST(AamHeaderGolden, CurrentLayoutOfACustomerIndex) {
  AamHeader h = CustomerHeader();
  // The buffer starts as EE so that a byte the encoder fails to write shows up in the dump; unused
  // areas have to be written as zeros.
  std::vector<uint8_t> buf(kAamHeaderSize, 0xEE);
  ASSERT_EQ(AamHeaderEncode(&h, false, buf.data(), buf.size()), FH_OK);
  // The header is encoded in the machine's own order, so this dump holds for a little-endian host:
  // record length 80 appears at offset 8 as 50 00, and key 2's start at offset 34 as 14 80.
  EXPECT_EQ(Hexdump(buf.data(), buf.size()),
            "00000000  4b 41 41 4d 04 fb 41 02  50 00 05 00 02 3d 4e 59  |KAAM..A.P....=NY|\n"
            "00000010  00 00 00 00 00 00 03 00  3f 00 00 00 00 00 00 00  |........?.......|\n"
            "00000020  00 00 14 80 1e 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000030  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000000e0  0a 00 05 00 04 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "000000f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000001a0  2f 64 61 74 61 2f 63 75  73 74 2e 74 78 74 00 00  |/data/cust.txt..|\n"
            "000001b0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000300\n");
  EXPECT_EQ(buf, CustomerImage(false));
  // The image in memory is the same bytes.
  EXPECT_EQ(memcmp(&h, buf.data(), kAamHeaderSize), 0);
}

// A file of the other byte order decodes to the same header, and its
// bytes convert to this machine's order and back to themselves.
TEST(AamHeaderFixtures, OtherByteOrderDecodesTheSameAndConvertsBackToTheSameBytes) {
  const std::vector<uint8_t> big = CustomerImage(true), little = CustomerImage(false);
  EXPECT_EQ(big[4], 0xFB);
  EXPECT_EQ(big[5], 0x04);
  AamHeader h;
  AamFormat fmt;
  // The decoded fields are in this machine's order whichever way the bytes lay; fmt.swapped is
  // what remains to tell how the source was stored.
  ASSERT_EQ(AamHeaderDecode(big.data(), big.size(), &h, &fmt), FH_OK);
  EXPECT_EQ(fmt.layout, kAamLayoutCurrent);
  EXPECT_EQ(fmt.swapped, 1);
  AamHeader want = CustomerHeader();
  EXPECT_TRUE(SameHeader(h, want));
  EXPECT_EQ(h.recordLength, 80);
  EXPECT_EQ(h.keyStart[1] & 0x7FFF, 20);
  // A start whose two bytes were left unswapped would read here as 0x1480, a positive number, so
  // the sign also proves that the excluded mark came through the conversion.
  EXPECT_LT(h.keyStart[1], 0);

  ASSERT_EQ(AamHeaderDecode(little.data(), little.size(), &h, &fmt), FH_OK);
  EXPECT_EQ(fmt.swapped, 0);
  EXPECT_TRUE(SameHeader(h, want));

  std::vector<uint8_t> bytes = big;
  // No direction is passed in: the same call turns foreign bytes into native ones and native ones
  // back. A caller has to know which state the image is in, because a second call undoes the
  // first.
  ASSERT_EQ(XlatAamHeaderImage(bytes.data(), bytes.size()), FH_OK);
  EXPECT_EQ(bytes, little);
  ASSERT_EQ(XlatAamHeaderImage(bytes.data(), bytes.size()), FH_OK);
  EXPECT_EQ(bytes, big);

  // The block's routine on an image read as it lies.
  auto block = std::make_unique<AamBlock>();
  memset(static_cast<void *>(block.get()), 0, sizeof *block);
  // After this copy the header fields still hold the other order's bytes and mean nothing as
  // numbers until XlatAamHeader has run.
  memcpy(&block->header, big.data(), kAamHeaderSize);
  ASSERT_EQ(XlatAamHeader(block.get()), FH_OK);
  EXPECT_EQ(block->header.orderWord, kAamOrderWord);
  EXPECT_TRUE(SameHeader(block->header, want));
  // The second call puts the block's header back into foreign order, so from here on it is
  // compared as raw bytes and not by its fields.
  ASSERT_EQ(XlatAamHeader(block.get()), FH_OK);
  EXPECT_EQ(memcmp(&block->header, big.data(), kAamHeaderSize), 0);

  std::vector<uint8_t> encoded(kAamHeaderSize);
  ASSERT_EQ(AamHeaderEncode(&want, true, encoded.data(), encoded.size()), FH_OK);
  EXPECT_EQ(encoded, big);
}

// ---- '87 layout --------------------------------------------------------------

// PREP of a '87 index: variable LF records of 200, keys at 0 (4) and 10 (6),
// option q, match '*', a data name of 48 characters.
const char kLongName[] = "/usr/data/accounts/receivable/customers-2026.txt";

// Flags come to 0x82 here. The operating-system type and reserved fields are left as AamHeaderInit
// sets them, since the '87 layout does not carry them and a decoded header has to compare equal
// byte for byte.
AamHeader Header87() {
  AamHeader h;
  AamHeaderInit(&h);
  h.flags = kAamHVariable | (2 << kAamHEorShift);
  h.recordLength = 200;
  h.optionBits = kAamOptQ;
  h.matchChar = '*';
  h.keyStart[0] = 0;
  h.keyLength[0] = 4;
  h.keyStart[1] = 10;
  h.keyLength[1] = 6;
  strcpy(h.dataName, kLongName);
  return h;
}

TEST(AamHeaderGolden, Layout87OfAVariableIndexCutsTheName) {
  // sizeof counts the closing NUL, so one is taken off. The name must stay longer than the 46
  // characters the '87 image stores, or the test would no longer show the cut.
  static_assert(sizeof kLongName - 1 == 48);
  AamHeader h = Header87();
  h.orderWord = kAamOrderWordSwapped; // set back to this machine's by the conversion
  auto block = std::make_unique<AamBlock>();
  memset(static_cast<void *>(block.get()), 0, sizeof *block);
  // Starting from the current layout's count makes the change visible: an '87 header is 512 bytes,
  // which is 2 sectors of 256.
  block->headerSectors = kAamHeaderSectors;
  std::vector<uint8_t> img(kAam87HeaderSize, 0xEE);
  ASSERT_EQ(XlatAamHeaderTo87(block.get(), &h, img.data(), img.size()), FH_OK);
  EXPECT_EQ(h.orderWord, kAamOrderWord);
  EXPECT_EQ(block->flags & kAamB87, kAamB87);
  EXPECT_EQ(block->headerSectors, 2);
  // Offset 0 holds the stored length 2e, which is 46: the 48-character name loses its last two
  // characters and offset 47 stays NUL. The match character follows at 48, flags 82 at 49 and
  // record length c8 00 (200) at 50. Key 2 has its start at 0x42 and its length at 0x102, and the
  // option bits sit at 0x1be.
  EXPECT_EQ(Hexdump(img.data(), img.size()),
            "00000000  2e 2f 75 73 72 2f 64 61  74 61 2f 61 63 63 6f 75  |./usr/data/accou|\n"
            "00000010  6e 74 73 2f 72 65 63 65  69 76 61 62 6c 65 2f 63  |nts/receivable/c|\n"
            "00000020  75 73 74 6f 6d 65 72 73  2d 32 30 32 36 2e 74 00  |ustomers-2026.t.|\n"
            "00000030  2a 82 c8 00 00 00 00 00  00 00 00 00 00 00 00 00  |*...............|\n"
            "00000040  00 00 0a 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000050  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000000f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 03 fc  |................|\n"
            "00000100  04 00 06 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000110  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000001b0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 04 00  |................|\n"
            "000001c0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000200\n");
}

// The '87 image converts into the current layout as the open keeps it: the
// name cut to what was stored, operating-system type 0, the block and the
// FCB marked '87.
TEST(AamHeaderFixtures, Layout87ConvertsIntoTheBlockAndMarksTheFcb) {
  AamHeader h = Header87();
  std::vector<uint8_t> img(kAam87HeaderSize);
  // Without a block the conversion just fills the image; there is nothing to mark as '87.
  ASSERT_EQ(XlatAamHeaderTo87(nullptr, &h, img.data(), img.size()), FH_OK);

  auto block = std::make_unique<AamBlock>();
  memset(static_cast<void *>(block.get()), 0, sizeof *block);
  block->headerSectors = kAamHeaderSectors;
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  // The conversion reaches the block through the FCB, so this link has to be set before the call;
  // with it missing the call returns FH_I05.
  fcb.kindBlock = block.get();
  ASSERT_EQ(XlatAamHeaderFrom87(&fcb, img.data(), img.size()), FH_OK);
  EXPECT_EQ(fcb.lockFlags & kAamFcb87, kAamFcb87);
  EXPECT_EQ(block->flags & kAamB87, kAamB87);
  EXPECT_EQ(block->headerSectors, 2);
  AamHeader want = Header87();
  // The tail of the name is cleared as well because SameHeader compares it; copying the shorter
  // name over the long one would leave the last two characters behind.
  memset(want.dataName, 0, sizeof want.dataName);
  memcpy(want.dataName, kLongName, kAam87NameChars);
  EXPECT_TRUE(SameHeader(block->header, want));
  EXPECT_EQ(AamHeaderCheck(&block->header), FH_OK);
}

// '87 images of both byte orders, written by hand: FC 03 and FD 02 at 254
// mean the other order, any other pair this machine's.
TEST(AamHeaderFixtures, Layout87InBothOrders) {
  struct Case {
    uint8_t b254, b255;
    bool big;
  } cases[] = {{0x03, 0xFC, false}, {0xFC, 0x03, true}, {0xFD, 0x02, true},
               {0x02, 0xFD, false}, {0x00, 0x00, false}};
  for (const Case &c : cases) {
    Image im(kAam87HeaderSize, c.big);
    // The length byte says 9 but the name has 8 characters, so the NUL after it is what ends the
    // name.
    im.u8(0, 9).text(1, "/d/x.txt").u8(48, '?').u8(49, 0x41).u16(50, 300).u16(52, 7);
    // Key starts run from offset 64 in two-byte steps, so 252 is entry 94, the last of 95. The
    // next two bytes, 254 and 255, are the order pair.
    im.u8(54, 3).u8(55, '#').text(56, "ABC").u16(64, 4).u16(66, 0x8000 | 12).u16(252, 99);
    // Lengths run from 256, which puts entry 94 at 444. The option bits follow at 446 as a
    // two-byte word, though the current layout keeps them in a single byte.
    im.u16(256, 8).u16(258, 2).u16(444, 5).u16(446, 0x0018);
    // The pair is written as single bytes because it is what tells the order and so cannot itself
    // depend on it.
    im.u8(254, c.b254).u8(255, c.b255);
    AamHeader h;
    AamFormat fmt;
    ASSERT_EQ(AamHeaderDecode(im.b.data(), im.b.size(), &h, &fmt), FH_OK) << int(c.b254);
    EXPECT_EQ(fmt.layout, kAamLayout87);
    EXPECT_EQ(fmt.swapped, c.big ? 1 : 0) << int(c.b254);
    EXPECT_EQ(h.orderWord, kAamOrderWord);
    EXPECT_EQ(h.flags, 0x41);
    EXPECT_EQ(h.osType, 0);
    EXPECT_EQ(h.recordLength, 300);
    EXPECT_EQ(h.selectColumn, 7);
    EXPECT_EQ(h.selectLength, 3);
    EXPECT_EQ(h.selectOperator, '#');
    EXPECT_EQ(memcmp(h.selectValue, "ABC\0\0\0\0\0", 8), 0);
    EXPECT_EQ(h.optionBits, 0x18);
    EXPECT_EQ(h.matchChar, '?');
    EXPECT_EQ(h.keyStart[0], 4);
    EXPECT_EQ(h.keyStart[1], static_cast<int16_t>(0x800C));
    EXPECT_EQ(h.keyStart[94], 99);
    EXPECT_EQ(h.keyLength[0], 8);
    EXPECT_EQ(h.keyLength[1], 2);
    EXPECT_EQ(h.keyLength[94], 5);
    // The current layout has 96 keys and the '87 one 95, so the last entry has no source and must
    // come out as zero rather than pick up the order bytes or the option word.
    EXPECT_EQ(h.keyStart[95], 0);
    EXPECT_EQ(h.keyLength[95], 0);
    EXPECT_STREQ(h.dataName, "/d/x.txt");
  }
}

// The '87 name's length byte is not trusted beyond the 47 bytes it
// describes, and a NUL ends the name first.
TEST(AamHeaderFixtures, Layout87NameIsBoundedByItsArea) {
  struct Case {
    uint8_t length;
    const char *bytes;
    const char *want;
  } cases[] = {{5, "abc", "abc"},
               {255, "0123456789012345678901234567890123456789012345678901",
                "01234567890123456789012345678901234567890123456"},
               {2, "abcdef", "ab"},
               {0, "abc", ""}};
  // In the row with length 255, 52 characters are written from offset 1, so the last five land on
  // offsets 48 to 52, over the match character and the fields after it. The name must stop after
  // 47 characters. In the other rows the NUL or the length byte comes first.
  for (const Case &c : cases) {
    Image im(kAam87HeaderSize, false);
    // The name runs into the match character's byte when it is long.
    im.u8(0, c.length).text(1, c.bytes).u8(254, 0x03).u8(255, 0xFC);
    im.u8(55, '=');
    AamHeader h;
    ASSERT_EQ(AamHeaderDecode(im.b.data(), im.b.size(), &h, nullptr), FH_OK);
    EXPECT_STREQ(h.dataName, c.want) << int(c.length);
  }
}

// ---- Corrupt and short headers -------------------------------------------------

TEST(AamHeaderCorrupt, EachBoundBrokenIsRefusedInEitherOrder) {
  // Each row damages one thing in a good image. The select value takes the 8 bytes from 14 to 21,
  // so a length of 9 would reach into the option bits at 22. The name rows sit on either side of
  // their limit: 255 characters leave the 256th byte as NUL, 256 do not.
  struct Case {
    const char *why;
    void (*damage)(Image &);
    FhErrorCode want;
  } cases[] = {
      {"byte-order word 00 00", [](Image &im) { im.b[4] = 0, im.b[5] = 0; }, FH_I15},
      {"byte-order word FB FB", [](Image &im) { im.b[4] = 0xFB, im.b[5] = 0xFB; }, FH_I15},
      {"select length 9", [](Image &im) { im.u8(12, 9); }, FH_I15},
      {"select length 255", [](Image &im) { im.u8(12, 255); }, FH_I15},
      {"select operator '<'", [](Image &im) { im.u8(13, '<'); }, FH_I15},
      {"no NUL in the name's first 256 bytes",
       [](Image &im) { memset(im.b.data() + 416, 'n', 256); }, FH_I15},
      {"select length 8 is the field", [](Image &im) { im.u8(12, 8); }, FH_OK},
      {"'#' is an operator", [](Image &im) { im.u8(13, '#'); }, FH_OK},
      {"no operator without a select length",
       [](Image &im) { im.u8(12, 0).u8(13, 0); }, FH_OK},
      {"a name of 255 characters", [](Image &im) { memset(im.b.data() + 416, 'n', 255); },
       FH_OK},
  };
  for (bool big : {false, true}) {
    for (const Case &c : cases) {
      // The image is created empty and then given the whole customer header; only its byte-order
      // setting is kept from the constructor.
      Image im(0, big);
      im.b = CustomerImage(big);
      c.damage(im);
      AamHeader h;
      // The filler makes it visible that a refused decode clears the output: all of it must be
      // zero afterwards, so a caller never sees half a header.
      memset(&h, 0x5A, sizeof h);
      EXPECT_EQ(AamHeaderDecode(im.b.data(), im.b.size(), &h, nullptr), c.want)
          << c.why << (big ? " (big)" : "");
      if (c.want != FH_OK) {
        AamHeader zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_TRUE(SameHeader(h, zero)) << c.why;
      }
    }
  }
}

TEST(AamHeaderCorrupt, ShortBuffersAreShortReads) {
  std::vector<uint8_t> current = CustomerImage(false);
  // Nothing but the order pair is set: without the KAAM signature at the front the bytes are taken
  // as the '87 layout, and zeros pass its checks.
  Image old(kAam87HeaderSize, false);
  old.u8(254, 0x03).u8(255, 0xFC);
  // The signature decides how many bytes are needed. 512 bytes starting with KAAM are still a
  // short read, as that layout needs 768, while 512 bytes without it are a complete '87 header.
  struct Case {
    const std::vector<uint8_t> *bytes;
    size_t n;
    FhErrorCode want;
  } cases[] = {{&current, 0, FH_I60},   {&current, 3, FH_I60},   {&current, 4, FH_I60},
               {&current, 512, FH_I60}, {&current, 767, FH_I60}, {&current, 768, FH_OK},
               {&old.b, 3, FH_I60},     {&old.b, 511, FH_I60},   {&old.b, 512, FH_OK}};
  for (const Case &c : cases) {
    // Exactly n bytes on the heap, so that a read past them shows.
    std::vector<uint8_t> bytes(c.bytes->begin(), c.bytes->begin() + c.n);
    AamHeader h;
    EXPECT_EQ(AamHeaderDecode(bytes.data(), bytes.size(), &h, nullptr), c.want) << c.n;
  }
  AamHeader h;
  // A null buffer counts as a short read even when the size given is sufficient, unlike a null FCB
  // or header, which gives FH_I05 in the conversions below.
  EXPECT_EQ(AamHeaderDecode(nullptr, 768, &h, nullptr), FH_I60);

  // The conversions refuse short buffers and leave the block alone.
  auto block = std::make_unique<AamBlock>();
  memset(static_cast<void *>(block.get()), 0, sizeof *block);
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  EXPECT_EQ(XlatAamHeaderFrom87(&fcb, old.b.data(), old.b.size()), FH_I05); // no block
  fcb.kindBlock = block.get();
  EXPECT_EQ(XlatAamHeaderFrom87(&fcb, old.b.data(), 511), FH_I60);
  EXPECT_EQ(XlatAamHeaderFrom87(nullptr, old.b.data(), 512), FH_I05);
  // After the refusals neither the FCB nor the block may carry the '87 mark, or later code would
  // treat a header that was never loaded as converted.
  EXPECT_EQ(fcb.lockFlags, 0);
  EXPECT_EQ(block->flags, 0);
  std::vector<uint8_t> small(767);
  EXPECT_EQ(XlatAamHeaderImage(small.data(), small.size()), FH_I60);
  AamHeader good = CustomerHeader();
  EXPECT_EQ(AamHeaderEncode(&good, false, small.data(), small.size()), FH_I60);
  EXPECT_EQ(XlatAamHeaderTo87(nullptr, &good, small.data(), 511), FH_I60);
  // The 767-byte buffer is big enough for an '87 image and 512 is passed as its size, so the
  // missing header is the sole reason for the refusal.
  EXPECT_EQ(XlatAamHeaderTo87(nullptr, nullptr, small.data(), 512), FH_I05);
  EXPECT_EQ(XlatAamHeader(nullptr), FH_I05);
}

// The header is rebuilt before each kind of damage, so every refusal has one cause. The buffer
// holds 768 bytes, enough for either layout, which rules out a short-buffer status.
TEST(AamHeaderCorrupt, EncoderRefusesWhatTheDecoderWould) {
  std::vector<uint8_t> buf(kAamHeaderSize);
  AamHeader h = CustomerHeader();
  h.selectLength = 9;
  EXPECT_EQ(AamHeaderEncode(&h, false, buf.data(), buf.size()), FH_I15);
  EXPECT_EQ(XlatAamHeaderTo87(nullptr, &h, buf.data(), buf.size()), FH_I15);
  h = CustomerHeader();
  // Filling the whole field leaves no NUL anywhere in it, so the name has no end.
  memset(h.dataName, 'x', sizeof h.dataName);
  EXPECT_EQ(AamHeaderEncode(&h, false, buf.data(), buf.size()), FH_I15);
  h = CustomerHeader();
  memcpy(h.signature, "KISI", 4);
  EXPECT_EQ(AamHeaderEncode(&h, false, buf.data(), buf.size()), FH_I15);
}

// The last two rows pass although the byte is neither 0 nor 2: the low two bits of 0xFC are 0 and
// those of 0x06 are 2, and the higher bits do not cause a refusal.
TEST(AamHeaderCorrupt, OpenTakesOperatingSystemTypesZeroAndTwoOnly) {
  struct Case {
    uint8_t os;
    FhErrorCode want;
  } cases[] = {{0, FH_OK}, {1, FH_I20}, {2, FH_OK}, {3, FH_I20}, {0xFC, FH_OK}, {0x06, FH_OK}};
  for (const Case &c : cases) {
    AamHeader h = CustomerHeader();
    h.osType = c.os;
    EXPECT_EQ(AamHeaderCheckOsType(&h), c.want) << int(c.os);
    EXPECT_EQ(AamHeaderCheck(&h), FH_OK); // the type does not make a bad header
  }
}

// ---- Round trips ---------------------------------------------------------------

AamHeader RandomHeader(std::mt19937 &rng, bool for87) {
  // Every value drawn must be one that the encoder accepts and the chosen layout can store, or the
  // round trip would fail for reasons unrelated to the codec. For the '87 layout the type and
  // reserved fields therefore stay zero.
  AamHeader h;
  AamHeaderInit(&h);
  h.flags = static_cast<uint8_t>(rng());
  h.osType = for87 ? 0 : static_cast<uint8_t>(rng());
  h.recordLength = static_cast<uint16_t>(rng());
  h.selectColumn = static_cast<uint16_t>(rng());
  // Gives 0 to 8, the size of the select value; the operator below is one of the two valid ones
  // even when the length is 0.
  h.selectLength = static_cast<uint8_t>(rng() % 9);
  h.selectOperator = rng() % 2 ? '=' : '#';
  for (auto &v : h.selectValue) v = static_cast<uint8_t>(rng());
  h.optionBits = static_cast<uint8_t>(rng() % 32);
  h.matchChar = static_cast<uint8_t>(rng());
  if (!for87) {
    h.reserved23 = static_cast<uint8_t>(rng());
    for (auto &v : h.reserved25) v = static_cast<uint8_t>(rng());
  }
  unsigned keys = rng() % (for87 ? kAam87Keys + 1 : kAamKeys + 1);
  for (unsigned i = 0; i < keys; i++) {
    h.keyStart[i] = static_cast<int16_t>(rng());
    // Yields 1 to 65535 and leaves out 0, which ends the key table. The start may be any 16-bit
    // pattern, so excluded keys occur too.
    h.keyLength[i] = static_cast<uint16_t>(1 + rng() % 65535);
  }
  size_t nameLength = rng() % (for87 ? kAam87NameChars + 1 : kAamNameMaxChars + 1);
  // Characters run from 1 to 255: a NUL inside the name would end it early and the bytes behind it
  // might not come back.
  for (size_t i = 0; i < nameLength; i++) h.dataName[i] = static_cast<char>(1 + rng() % 255);
  return h;
}

TEST(AamHeaderRoundTrip, RandomHeadersInBothOrdersAndLayouts) {
  // The seed is fixed, so a failing round fails again with the same data.
  std::mt19937 rng(2026);
  for (int round = 0; round < 500; round++) {
    AamHeader h = RandomHeader(rng, false);
    std::vector<uint8_t> native(kAamHeaderSize), other(kAamHeaderSize);
    ASSERT_EQ(AamHeaderEncode(&h, false, native.data(), native.size()), FH_OK);
    ASSERT_EQ(AamHeaderEncode(&h, true, other.data(), other.size()), FH_OK);
    AamHeader back;
    AamFormat fmt;
    ASSERT_EQ(AamHeaderDecode(native.data(), native.size(), &back, &fmt), FH_OK);
    EXPECT_TRUE(SameHeader(back, h));
    EXPECT_EQ(fmt.swapped, 0);
    ASSERT_EQ(AamHeaderDecode(other.data(), other.size(), &back, &fmt), FH_OK);
    EXPECT_TRUE(SameHeader(back, h));
    EXPECT_EQ(fmt.swapped, 1);
    ASSERT_EQ(XlatAamHeaderImage(other.data(), other.size()), FH_OK);
    EXPECT_EQ(other, native);

    AamHeader old = RandomHeader(rng, true);
    std::vector<uint8_t> img(kAam87HeaderSize);
    ASSERT_EQ(XlatAamHeaderTo87(nullptr, &old, img.data(), img.size()), FH_OK);
    ASSERT_EQ(AamHeaderDecode(img.data(), img.size(), &back, &fmt), FH_OK);
    EXPECT_EQ(fmt.layout, kAamLayout87);
    EXPECT_TRUE(SameHeader(back, old)) << "round " << round;
  }
}

// Damaged bytes never crash the decoder, and a current-layout header it
// accepts encodes back to the very bytes it came from.
TEST(AamHeaderRoundTrip, DamagedHeadersAreRefusedOrReencodeToTheSameBytes) {
  std::mt19937 rng(99);
  std::vector<uint8_t> base = CustomerImage(false), baseBig = CustomerImage(true);
  for (int round = 0; round < 2000; round++) {
    bool big = round % 2;
    std::vector<uint8_t> bytes = big ? baseBig : base;
    // Between one and eight bytes are overwritten, possibly the same one twice or with its old
    // value, so some rounds leave the header intact.
    for (int k = 0, n = 1 + rng() % 8; k < n; k++) bytes[rng() % bytes.size()] = rng();
    // The new size is 0 to 767, always less than a full current header, so such a round ends in a
    // refusal or, if the signature was hit, in an '87 reading.
    if (round % 7 == 0) bytes.resize(rng() % bytes.size());
    AamHeader h;
    AamFormat fmt;
    if (AamHeaderDecode(bytes.data(), bytes.size(), &h, &fmt) != FH_OK) continue;
    // Damage to the signature can turn the image into an '87 one. Encoding it again would write
    // the current layout, so there is nothing to compare.
    if (fmt.layout != kAamLayoutCurrent) continue;
    std::vector<uint8_t> again(kAamHeaderSize);
    ASSERT_EQ(AamHeaderEncode(&h, fmt.swapped, again.data(), again.size()), FH_OK);
    // Equality over all 768 bytes means the decoder also carries bytes it gives no meaning to,
    // such as a damaged one behind the name's NUL.
    ASSERT_EQ(again, bytes) << "round " << round;
  }
}

// ---- Bit positions -------------------------------------------------------------

TEST(AamBitmap, RecordNumbersToBlockByteAndMask) {
  // A block covers 2048 records, 8 to a byte, lowest bit first. Record 2061 is 13 past the start
  // of block 1, which gives byte 1 and bit 5, mask 0x20.
  struct Case {
    uint64_t r, block;
    uint8_t byte, mask;
  } cases[] = {{0, 0, 0, 0x01},        {7, 0, 0, 0x80},       {8, 0, 1, 0x01},
               {2047, 0, 255, 0x80},   {2048, 1, 0, 0x01},    {2061, 1, 1, 0x20},
               {(1ull << 40) + 13, 1ull << 29, 1, 0x20}};
  for (const Case &c : cases) {
    AamBitPosition p = AamBitPositionOf(c.r);
    EXPECT_EQ(p.block, c.block) << c.r;
    EXPECT_EQ(p.byteIndex, c.byte) << c.r;
    EXPECT_EQ(p.mask, c.mask) << c.r;
  }
}

TEST(AamBitmap, RecordNumberIsThePositionOverTheSlot) {
  struct Case {
    int64_t pos;
    uint32_t slot;
    FhErrorCode want;
    uint64_t r;
  } cases[] = {{0, 82, FH_OK, 0},   {81, 82, FH_OK, 0},   {82, 82, FH_OK, 1},
               {205, 102, FH_OK, 2}, // a variable record starting inside slot 2
               {INT64_MAX, 1, FH_OK, uint64_t(INT64_MAX)},
               {0, 0, FH_I15, 0},   {-1, 82, FH_I15, 0}};
  for (const Case &c : cases) {
    // The starting value 77 shows that a refusal sets the result to 0 instead of leaving it as it
    // was. Otherwise the division rounds down: 205 over 102 is record 2.
    uint64_t r = 77;
    EXPECT_EQ(AamRecordNumber(c.pos, c.slot, &r), c.want) << c.pos << "/" << c.slot;
    EXPECT_EQ(r, c.r);
  }
}

// The byte of bucket b for the current block is where the file layout puts
// it: header size + block x 65536 + b x 256 + byte.
TEST(AamBitmap, MaintenanceByteOffsetsFollowTheFileLayout) {
  struct Case {
    uint8_t sectors;
    uint64_t block;
    unsigned bucket;
    uint8_t byte;
  } cases[] = {{3, 0, 0, 0}, {3, 0, 255, 255}, {3, 1, 7, 9}, {2, 0, 1, 0}, {2, 5, 200, 17},
               {3, 1ull << 40, 128, 3}};
  for (const Case &c : cases) {
    int64_t off = -1;
    // The block is passed as its first sector, 256 sectors to a block and one for each bucket. For
    // 3 header sectors, block 1, bucket 7 and byte 9 the offset is 768 + 65536 + 1792 + 9 = 68105.
    ASSERT_EQ(AamBitByteOffset(c.sectors, c.block * 256, c.bucket, c.byte, &off), FH_OK);
    uint64_t want = uint64_t(c.sectors) * 256 + c.block * 65536 + c.bucket * 256 + c.byte;
    EXPECT_EQ(uint64_t(off), want);
    EXPECT_EQ(AamSectorNumber(c.sectors, c.block, c.bucket) * 256 + c.byte, want);
  }
  int64_t off;
  // Buckets end at 255. The next two calls fail for the position instead: one has no current block
  // yet, and the other would give an offset beyond INT64_MAX once the header and bucket sectors
  // are added.
  EXPECT_EQ(AamBitByteOffset(3, 0, 256, 0, &off), FH_I15);
  EXPECT_EQ(AamBitByteOffset(3, kAamNoBlockBase, 0, 0, &off), FH_I99);
  EXPECT_EQ(AamBitByteOffset(3, uint64_t(INT64_MAX) / 256 - 2, 255, 255, &off), FH_I99);
  EXPECT_EQ(kAamNoBlockBase + 256, 0u); // the first block follows "before the first"
}

// ---- The control block -------------------------------------------------------

// The same-file check reads an index block's descriptor and path through
// the FCB's first fields: an AamBlock must serve there.
TEST(AamBlockLayout, SameFileCheckTakesTheBlockInPlaceOfAnFcb) {
  char path[] = "/tmp/aam_block_XXXXXX";
  int fdA = mkstemp(path);
  ASSERT_GE(fdA, 0);
  // A second descriptor on the same file has a different number, so equal files cannot be
  // recognised by comparing descriptor values.
  int fdB = open(path, O_RDONLY | O_CLOEXEC);
  int fdOther = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdB, 0);
  ASSERT_GE(fdOther, 0);
  auto a = std::make_unique<AamBlock>(), b = std::make_unique<AamBlock>(),
       c = std::make_unique<AamBlock>();
  for (AamBlock *x : {a.get(), b.get(), c.get()}) memset(static_cast<void *>(x), 0, sizeof *x);
  a->fd = fdA, a->path = path;
  b->fd = fdB, b->path = path;
  // The path field is a plain char pointer, so the literal needs the cast; nothing may write
  // through it.
  c->fd = fdOther, c->path = const_cast<char *>("/dev/null");
  FCB fa, fb, fc;
  memset(&fa, 0, sizeof fa), memset(&fb, 0, sizeof fb), memset(&fc, 0, sizeof fc);
  fa.kindBlock = a.get(), fb.kindBlock = b.get(), fc.kindBlock = c.get();
  // A result of 0 means the same file and 1 a different one.
  EXPECT_EQ(ChkIsiOrAamDirect(&fa, &fb), 0);
  EXPECT_EQ(ChkIsiOrAamDirect(&fa, &fc), 1);
  close(fdA), close(fdB), close(fdOther);
  unlink(path);
}

} // namespace
