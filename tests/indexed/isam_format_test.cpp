// The ISAM index file format: fresh headers against hexdumps written by
// hand from the layout tables, hand-made fixtures of the other byte order
// and of the '87 layout, round trips over random images, and corrupt or
// short inputs that must be refused with a status.
//
// The fixtures are built with the little writer below, which knows nothing
// of the codec: offsets and values come from the tables.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexed/isam_format.h"
#include "indexed/isam_io.h"
#include "support/test_host.h"
#include "support/byte_images.h"

namespace {

// ---- Oracles -----------------------------------------------------------------

using fhtest::Hexdump;
using fhtest::Image;

// The buffer starts as 0xEE, so a byte the encoder counts but leaves unwritten shows up in
// comparisons. The reported length n then cuts it to the layout's header size, 1024 bytes or 512
// for '87. A refused encode sets n to 0, so the caller gets an empty vector along with the failed
// check.
std::vector<uint8_t> EncodeHeader(const IsiHeader &h) {
  std::vector<uint8_t> buf(kIsiHeaderSize, 0xEE);
  size_t n = 0;
  EXPECT_EQ(IsiHeaderEncode(&h, buf.data(), buf.size(), &n), FH_OK);
  buf.resize(n);
  return buf;
}

// The check on the status does not stop the test, so the header is returned even when the decode
// was refused. It starts uninitialised: whatever it holds comes from IsiHeaderDecode, which clears
// its output on a refusal.
IsiHeader Decoded(const std::vector<uint8_t> &bytes, FhErrorCode want = FH_OK) {
  IsiHeader h;
  EXPECT_EQ(IsiHeaderDecode(bytes.data(), bytes.size(), &h), want);
  return h;
}

// Gives the entry size and sector capacity that the tree calls take by pointer. The length must
// lie in 1 to 150; outside that range IsiKeyGeometryFor refuses and the check here fails.
IsiKeyGeometry Geometry(uint16_t keyLength) {
  IsiKeyGeometry g;
  EXPECT_EQ(IsiKeyGeometryFor(keyLength, &g), FH_OK);
  return g;
}

// Shows that a refused decode left nothing behind. It looks at the raw bytes of a struct, padding
// included, so the decoder has to clear the whole object and not just assign zero to its fields.
bool AllZero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

const char *OrderName(IsiByteOrder o) { return o == kIsiBigEndian ? "big" : "little"; }

// ---- Fresh indexes against hand-written hexdumps -------------------------------
//
// The first 2048 bytes (1536 in the '87 layout): the header, then the root
// and the deleted-record head, both zero, as the dump's last "*" shows.

// What a PREP of the header leaves on disk: the header image with an empty
// root and a zero deleted-record head, all dirty, written by the engine's
// control-sector write into a new file; the file's bytes.
std::vector<uint8_t> WrittenFreshIndex(IsiHeader h) {
  // Takes the header by value because the layout and order are overwritten below. The result
  // passes through the engine's descriptor and control-sector write, a different path from the
  // direct encode in EncodeHeader, which lets ExpectHeaderLeadsTheFile compare the two.
  fhtest::BindTestHost();
  std::string dir = fhtest::MakeTempDir(), path = dir + "/fresh.isi";
  auto d = std::make_unique<IsiFD>();
  IsiInit(d.get());
  int os = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(os, 0);
  EXPECT_EQ(IsiAttach(d.get(), os, path.c_str(), FH_MODE_EXCLUSIVE), FH_OK);
  // Has to be read before the next line replaces the layout. From then on the kIsiC87 bit in
  // stateC is what tells the write to produce the '87 form.
  bool is87 = h.layout == kIsiLayout87;
  h.layout = kIsiLayoutCurrent; // the image is always in the current layout
  h.order = kIsiNativeOrder;
  size_t n = 0;
  // The header goes to the front of the control image. The root and the deleted-record head follow
  // it there and stay empty, which gives the zero sectors at the end of each dump.
  EXPECT_EQ(IsiHeaderEncode(&h, d->control, kIsiHeaderSize, &n), FH_OK);
  if (is87) d->stateC |= kIsiC87;
  // Marks each part of the control image as changed, so the write puts out root and head as well
  // as the header. The file then has its full 2048 bytes, or 1536 in the '87 layout. A successful
  // write must clear these bits again, as checked below.
  d->stateA |= kIsiADirtyMask;
  EXPECT_EQ(WriteHeaderSector(d.get()), kIsiOk);
  EXPECT_EQ(d->stateA & kIsiADirtyMask, 0);
  IsiFree(d.get());
  std::string bytes = fhtest::ReadFile(path);
  // The bytes are already in memory, so the directory can go before the return.
  fhtest::RemoveTree(dir);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The file's first bytes are the header as the encoder gives it.
void ExpectHeaderLeadsTheFile(const std::vector<uint8_t> &file, const IsiHeader &h) {
  std::vector<uint8_t> header = EncodeHeader(h);
  // Has to stop this helper when the file is too short, since std::equal below reads header.size()
  // bytes from the file without a bound of its own. The stop ends the helper, not the calling
  // test.
  ASSERT_GE(file.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
}

// What PREP of the key text "1-10,21-30" puts into the key table.
void KeysOneToTenAndTwentyOneToThirty(IsiHeader *h) {
  // A span is a zero-based start and a length, so columns 1-10 become {0, 10} and 21-30 become
  // {20, 10}. The lengths add up to 20, the KeyLength the callers set; a smaller KeyLength would
  // be refused. A span of length 0 ends the table.
  h->keys[0] = {0, 10};
  h->keys[1] = {20, 10};
}

// PREP of /data/cust.isi over fixed LF records of 64 with keys
// "1-10,21-30", in the given layout.
IsiHeader FreshFixedLfHeader(IsiLayout layout) {
  // The zeroed spec leaves upper-case keys, the ban on duplicates and operating-system type 2
  // switched off.
  IsiFreshSpec spec{};
  spec.layout = layout;
  spec.eorType = 2; // LF
  spec.format = kIsiFormatFixed;
  spec.TxtRecLen = 64;
  spec.KeyLength = 20;
  IsiHeader h;
  // Fills the uninitialised header from the spec, so it must come before the key spans, the data
  // name and the command line are put in.
  IsiHeaderInitFresh(&h, &spec);
  KeysOneToTenAndTwentyOneToThirty(&h);
  strcpy(h.dataName, "/data/cust.txt");
  EXPECT_EQ(IsiBuildCommandLine(h.commandLine, sizeof h.commandLine, "/data/cust.txt",
                                "/data/cust.isi", 64, "1-10,21-30", false),
            FH_OK);
  return h;
}

TEST(IsamHeaderGolden, FreshIndexOfFixedLfFile) {
  IsiHeader h = FreshFixedLfHeader(kIsiLayoutCurrent);
  std::vector<uint8_t> bytes = WrittenFreshIndex(h);
  ExpectHeaderLeadsTheFile(bytes, h);
  // Some bytes traced: the flag byte 80 at offset 6 is eorType 2 in the top two bits, 2 << 6. Then
  // 40 00 is the record length 64 and 14 00 the key length 20. The words ff ff ff ff at 16 and 24
  // are the empty deleted-record and free lists. The key table starts at 0x70, the data name at
  // 0xf0 and the command line at 0x1f0.
  EXPECT_EQ(Hexdump(bytes.data(), bytes.size()),
            "00000000  4b 49 53 49 03 fc 80 01  40 00 14 00 00 00 00 00  |KISI....@.......|\n"
            "00000010  ff ff ff ff 02 00 00 00  ff ff ff ff 00 00 00 00  |................|\n"
            "00000020  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000070  00 00 0a 00 14 00 0a 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000080  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000000f0  2f 64 61 74 61 2f 63 75  73 74 2e 74 78 74 00 00  |/data/cust.txt..|\n"
            "00000100  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000001f0  2f 64 61 74 61 2f 63 75  73 74 2e 74 78 74 2c 2f  |/data/cust.txt,/|\n"
            "00000200  64 61 74 61 2f 63 75 73  74 2e 69 73 69 2c 4c 36  |data/cust.isi,L6|\n"
            "00000210  34 20 2d 31 2d 31 30 2c  32 31 2d 33 30 00 00 00  |4 -1-10,21-30...|\n"
            "00000220  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000800\n");
  // Fixed records give the number form, where a pointer counts 512-byte sectors: 2 * 512 = 1024
  // for the root and 3 * 512 = 1536 for the deleted-record head. The variable-record file below
  // has the same two places as plain byte offsets.
  EXPECT_EQ(IsiRootPointer(&h), 2u);
  EXPECT_EQ(IsiHeadPointer(&h), 3u);
}

// Variable CR-LF records, upper-case keys without duplicates, operating-
// system type 2, and a key text that already begins with "-" and carries a
// selection test.
TEST(IsamHeaderGolden, FreshIndexOfVariableCrLfFile) {
  IsiFreshSpec spec{};
  spec.layout = kIsiLayoutCurrent;
  spec.eorType = 1; // CR LF
  spec.format = kIsiFormatVariable;
  spec.upperKeys = 1;
  spec.noDupKeys = 1;
  spec.osType2 = 1;
  spec.TxtRecLen = 80;
  spec.KeyLength = 20;
  IsiHeader h;
  IsiHeaderInitFresh(&h, &spec);
  KeysOneToTenAndTwentyOneToThirty(&h);
  // Test columns count from 1, unlike key span starts, which count from 0. In the dump this entry
  // is 05 00 20 58 at offset 0x40: column 5, the comparison byte and 'X'.
  h.tests[0] = {5, kIsiTestEqual, 'X'};
  strcpy(h.dataName, "/v/ord.txt");
  // The key text already has its "-", so none is added, and the true at the end appends ",O=2" for
  // operating-system type 2.
  ASSERT_EQ(IsiBuildCommandLine(h.commandLine, sizeof h.commandLine, "/v/ord.txt",
                                "/v/ord.isi", 80, "-1-10,21-30,p5=X", true),
            FH_OK);
  std::vector<uint8_t> bytes = WrittenFreshIndex(h);
  ExpectHeaderLeadsTheFile(bytes, h);
  // Here eorType 1 puts 0x40 into the flag byte 67, and the second flag byte is 10: the
  // operating-system type 2 bit is set, and bit 0, the number form, is clear. The root word at
  // offset 20 is therefore 00 04 00 00, the byte offset 1024.
  EXPECT_EQ(Hexdump(bytes.data(), bytes.size()),
            "00000000  4b 49 53 49 03 fc 67 10  50 00 14 00 00 00 00 00  |KISI..g.P.......|\n"
            "00000010  ff ff ff ff 00 04 00 00  ff ff ff ff 00 00 00 00  |................|\n"
            "00000020  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000040  05 00 20 58 00 00 00 00  00 00 00 00 00 00 00 00  |.. X............|\n"
            "00000050  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000070  00 00 0a 00 14 00 0a 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000080  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000000f0  2f 76 2f 6f 72 64 2e 74  78 74 00 00 00 00 00 00  |/v/ord.txt......|\n"
            "00000100  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000001f0  2f 76 2f 6f 72 64 2e 74  78 74 2c 2f 76 2f 6f 72  |/v/ord.txt,/v/or|\n"
            "00000200  64 2e 69 73 69 2c 4c 38  30 20 2d 31 2d 31 30 2c  |d.isi,L80 -1-10,|\n"
            "00000210  32 31 2d 33 30 2c 70 35  3d 58 2c 4f 3d 32 00 00  |21-30,p5=X,O=2..|\n"
            "00000220  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000800\n");
  EXPECT_EQ(IsiRootPointer(&h), 1024u);
  EXPECT_EQ(IsiHeadPointer(&h), 1536u);
}

// PREP of an '87 file: byte form whatever the records, root at 512.
TEST(IsamHeaderGolden, FreshIndexOf87FixedLfFile) {
  // The same fixed-record header as in the first golden test, so the differences in the dump come
  // from the layout alone. There is no signature, the name comes first, and the words that the
  // current layout keeps from offset 12 on start at 56.
  IsiHeader h = FreshFixedLfHeader(kIsiLayout87);
  std::vector<uint8_t> bytes = WrittenFreshIndex(h);
  ExpectHeaderLeadsTheFile(bytes, h);
  // The second flag byte, at 0x37, is 00 although the records are fixed: the number form does not
  // exist in this layout. The root word at 0x40 is 00 02 00 00, byte offset 512. The command line
  // starts at 0x80 and the key table at 0x180, and the file ends at 0x600, which is 512 bytes each
  // for header, root and deleted-record head.
  EXPECT_EQ(Hexdump(bytes.data(), bytes.size()),
            "00000000  2f 64 61 74 61 2f 63 75  73 74 2e 74 78 74 00 00  |/data/cust.txt..|\n"
            "00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000030  40 00 14 00 02 fd 80 00  00 00 00 00 ff ff ff ff  |@...............|\n"
            "00000040  00 02 00 00 ff ff ff ff  00 00 00 00 00 00 00 00  |................|\n"
            "00000050  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000080  2f 64 61 74 61 2f 63 75  73 74 2e 74 78 74 2c 2f  |/data/cust.txt,/|\n"
            "00000090  64 61 74 61 2f 63 75 73  74 2e 69 73 69 2c 4c 36  |data/cust.isi,L6|\n"
            "000000a0  34 20 2d 31 2d 31 30 2c  32 31 2d 33 30 00 00 00  |4 -1-10,21-30...|\n"
            "000000b0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000180  00 00 0a 00 14 00 0a 00  00 00 00 00 00 00 00 00  |................|\n"
            "00000190  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000600\n");
  EXPECT_EQ(IsiRootPointer(&h), 512u);
  EXPECT_EQ(IsiHeadPointer(&h), 1024u);
}

TEST(IsamHeaderGolden, CommandLineOfPrep) {
  struct Case {
    const char *keyText;
    bool osType2;
    const char *want;
  } cases[] = {
      {"1-10", false, "d.txt,i.isi,L64 -1-10"},
      {"-1-10", false, "d.txt,i.isi,L64 -1-10"}, // no second "-"
      {"1-10,p3#A", true, "d.txt,i.isi,L64 -1-10,p3#A,O=2"},
      {"", true, ""},    // no key text: the field stays empty
      {nullptr, false, ""},
  };
  for (const Case &c : cases) {
    char out[528];
    // Filled with 'x' so that a missing terminator, or a field left untouched where an empty
    // string is expected, fails the comparison.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(IsiBuildCommandLine(out, sizeof out, "d.txt", "i.isi", 64, c.keyText, c.osType2),
              FH_OK);
    EXPECT_STREQ(out, c.want) << (c.keyText ? c.keyText : "(null)");
  }
  // The field holds 527 characters: one more is refused, not cut.
  std::string data(527 - strlen(",i,L64 -1"), 'd');
  char out[528];
  EXPECT_EQ(IsiBuildCommandLine(out, sizeof out, data.c_str(), "i", 64, "1", false), FH_OK);
  EXPECT_EQ(strlen(out), 527u);
  data += 'd';
  EXPECT_EQ(IsiBuildCommandLine(out, sizeof out, data.c_str(), "i", 64, "1", false), FH_I07);
  EXPECT_STREQ(out, "");
}

// ---- Hand-made fixtures of the other byte order and of the '87 layout ---------

// A current header with a distinct value in every field, so a field read
// from the wrong place or in the wrong order shows.
Image CurrentFixture(bool big) {
  // The setters write in the order given by big, so one list of values yields both files. Text and
  // single bytes come out the same in either order, while the 16-bit and 32-bit fields are
  // reversed.
  Image f(kIsiHeaderSize, big);
  f.text(0, "KISI").u16(4, 0xFC03).u8(6, 0x62).u8(7, 0x10).u16(8, 80).u16(10, 20);
  f.u32(12, 0x00012345).u32(16, 1536).u32(20, 1024).u32(24, 0x0000A200).u32(28, 0x0BADF00D);
  f.u32(32, 0x11223344).u32(36, 0x00003000).u32(40, 0xCAFEBABE).u32(44, 7).u32(48, 2);
  f.u16(64, 5).u8(66, 0x20).u8(67, 'X'); // test 1: column 5 is 'X'
  f.u16(68, 7).u8(70, 0x10).u8(71, 'Y'); // test 2: column 7 is not 'Y'
  // Test entries are 4 bytes from offset 64, so the tenth starts at 64 + 9 * 4 = 100 and its
  // character byte is at 103. Its column stays 0, which shows that the decoder also carries
  // entries behind the end of the table.
  f.u8(103, 0xFF);                       // the extended-condition mark of test 10
  f.u16(112, 0).u16(114, 10).u16(116, 20).u16(118, 10);
  f.text(240, "/v/ord.txt").text(496, "/v/ord.txt,/v/ord.isi,L80 -1-10,21-30");
  return f;
}

// The expected values are the same for both orders; h.order is the one field that tells which file
// was read. The encoder needs it to give back the same bytes.
void ExpectCurrentFixtureFields(const IsiHeader &h, IsiByteOrder order) {
  EXPECT_EQ(h.layout, kIsiLayoutCurrent);
  EXPECT_EQ(h.order, order);
  EXPECT_EQ(h.Flag1, 0x62);
  EXPECT_EQ(h.Flag2, 0x10);
  EXPECT_EQ(h.TxtRecLen, 80);
  EXPECT_EQ(h.KeyLength, 20);
  EXPECT_EQ(h.NextSeqDRN, 0x00012345u);
  EXPECT_EQ(h.DDRSector, 1536u);
  EXPECT_EQ(h.RootSector, 1024u);
  EXPECT_EQ(h.FreeSector, 0x0000A200u);
  EXPECT_EQ(h.FirstMapSector, 0x0BADF00Du);
  EXPECT_EQ(h.SpinCntr, 0x11223344u);
  EXPECT_EQ(h.endOfFile, 0x3000u);
  EXPECT_EQ(h.word40, 0xCAFEBABEu);
  EXPECT_EQ(h.activeCount, 7u);
  EXPECT_EQ(h.deletedCount, 2u);
  EXPECT_EQ(h.tests[0], (IsiSelectTest{5, 0x20, 'X'}));
  EXPECT_EQ(h.tests[1], (IsiSelectTest{7, 0x10, 'Y'}));
  EXPECT_EQ(h.tests[2], (IsiSelectTest{0, 0, 0}));
  EXPECT_EQ(h.tests[9], (IsiSelectTest{0, 0, 0xFF}));
  EXPECT_EQ(h.keys[0], (IsiKeySpan{0, 10}));
  EXPECT_EQ(h.keys[1], (IsiKeySpan{20, 10}));
  // The third span has length 0, which ends the count at 2.
  EXPECT_EQ(IsiKeySpanCount(&h), 2u);
  EXPECT_STREQ(h.dataName, "/v/ord.txt");
  EXPECT_STREQ(h.commandLine, "/v/ord.txt,/v/ord.isi,L80 -1-10,21-30");
}

TEST(IsamHeaderFixtures, CurrentLayoutInBothOrdersDecodesAndReencodesToTheSameBytes) {
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f = CurrentFixture(big);
    IsiHeader h = Decoded(f.b);
    ExpectCurrentFixtureFields(h, order);
    EXPECT_EQ(EncodeHeader(h), f.b);
    // The engine's way with a swapped file: translate the image in place and
    // read it natively; translating back gives the file's bytes.
    if (big) {
      // The expected image below is the little-endian fixture, so this branch takes the machine to
      // be little-endian and the big-endian file to be the swapped one. The translation is its own
      // inverse, which is why the same call twice must return the file's bytes.
      std::vector<uint8_t> image = f.b;
      ASSERT_EQ(XlatIsiHeader(image.data(), image.size()), FH_OK);
      std::vector<uint8_t> want = CurrentFixture(false).b;
      want[4] = 0xFC, want[5] = 0x03; // the version word is never swapped
      EXPECT_EQ(image, want);
      ASSERT_EQ(XlatIsiHeader(image.data(), image.size()), FH_OK);
      EXPECT_EQ(image, f.b);
    }
  }
}

// An '87 header: 47-character name field, the six words from 56, the
// command at 128 and the key table at 384.
Image Fixture87(bool big, uint16_t version) {
  // The version word is a parameter so that the same fields can be built in the FD02 form and in
  // the older FE01 form. Flag1 0x4A has end-of-record bits 1, and its low six bits, 0x0A, are
  // there to show that they pass through unchanged.
  Image f(kIsi87HeaderSize, big);
  f.text(0, "cust.txt").u16(48, 64).u16(50, 20).u16(52, version).u8(54, 0x4A).u8(55, 0x10);
  f.u32(56, 0x1234).u32(60, 1024).u32(64, 512).u32(68, 0xFFFFFFFF).u32(72, 0x0A0B0C0D);
  f.u32(76, 0x55).u16(80, 3).u8(82, 0x10).u8(83, 'Q');
  f.u32(120, 0x1800).u32(124, 0x99AABBCC);
  f.text(128, "cust.txt,cust.isi,L64 -1-10,21-30");
  f.u16(384, 0).u16(386, 10).u16(388, 20).u16(390, 10);
  return f;
}

// Flag1 is passed in because the older form's end-of-record bits change on reading, while the
// other fields must come out the same in both forms.
void Expect87FixtureFields(const IsiHeader &h, IsiByteOrder order, uint8_t flag1) {
  EXPECT_EQ(h.layout, kIsiLayout87);
  EXPECT_EQ(h.order, order);
  EXPECT_STREQ(h.dataName, "cust.txt");
  EXPECT_EQ(h.TxtRecLen, 64);
  EXPECT_EQ(h.KeyLength, 20);
  EXPECT_EQ(h.Flag1, flag1);
  EXPECT_EQ(h.Flag2, 0x10);
  EXPECT_EQ(h.NextSeqDRN, 0x1234u);
  EXPECT_EQ(h.DDRSector, 1024u);
  EXPECT_EQ(h.RootSector, 512u);
  EXPECT_EQ(h.FreeSector, kIsiNone);
  EXPECT_EQ(h.FirstMapSector, 0x0A0B0C0Du);
  EXPECT_EQ(h.SpinCntr, 0x55u);
  EXPECT_EQ(h.tests[0], (IsiSelectTest{3, 0x10, 'Q'}));
  EXPECT_EQ(h.endOfFile, 0x1800u);
  EXPECT_EQ(h.word40, 0x99AABBCCu);
  // This layout has no place for the two counts, so they are read as 0.
  EXPECT_EQ(h.activeCount, 0u);
  EXPECT_EQ(h.deletedCount, 0u);
  EXPECT_STREQ(h.commandLine, "cust.txt,cust.isi,L64 -1-10,21-30");
  EXPECT_EQ(h.keys[0], (IsiKeySpan{0, 10}));
  EXPECT_EQ(h.keys[1], (IsiKeySpan{20, 10}));
  EXPECT_EQ(IsiRootPointer(&h), 512u);
  EXPECT_EQ(IsiHeadPointer(&h), 1024u);
}

TEST(IsamHeaderFixtures, Layout87InBothOrdersDecodesAndReencodesToTheSameBytes) {
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f = Fixture87(big, 0xFD02);
    IsiHeader h = Decoded(f.b);
    Expect87FixtureFields(h, order, 0x4A);
    EXPECT_EQ(h.olderForm87, 0);
    EXPECT_EQ(EncodeHeader(h), f.b);
  }
}

// The older '87 form knew only LF records: its end-of-record bits read as
// LF, and the file is written back as this system's '87 form.
TEST(IsamHeaderFixtures, Older87FormReadsAsLfAndIsWrittenBackAsFd02) {
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f = Fixture87(big, 0xFE01);
    // 0xCA is binary 11 001010. Replacing the top two bits with 10 and keeping the rest gives
    // 0x8A, the value expected in the header and again in the bytes written back.
    f.u8(54, 0xCA); // end-of-record bits 3 (LF CR) must become 2 (LF)
    IsiHeader h = Decoded(f.b);
    Expect87FixtureFields(h, order, 0x8A);
    EXPECT_EQ(h.olderForm87, 1);
    Image want = f;
    // Nothing but the version word and the flag byte may differ from the bytes read; the rest of
    // the fixture must come back unchanged.
    want.u16(52, 0xFD02).u8(54, 0x8A);
    EXPECT_EQ(EncodeHeader(h), want.b);
  }
}

// The '87 key table is read as 31 entries but written as the current
// table's 32, the last one landing in bytes 508-511.
TEST(IsamHeaderFixtures, Layout87WritesTheThirtySecondKeySpanIntoItsLastWord) {
  Image f = Fixture87(false, 0xFD02);
  // The record length leaves room for columns 1 to 32, and the key length 32 equals the sum of 32
  // spans of length 1. With a shorter key the header would be refused before the last span could
  // be looked at.
  f.u16(48, 100).u16(50, 32);
  for (unsigned i = 0; i < 32; i++) f.u16(384 + 4 * i, static_cast<uint16_t>(i)).u16(386 + 4 * i, 1);
  IsiHeader h = Decoded(f.b);
  EXPECT_EQ(IsiKeySpanCount(&h), 31u); // the 32nd word is not read
  // Entry 31 lies at 384 + 31 * 4 = 508. The decoder left it out, so it is put back by hand, and
  // the encoder must then reproduce the fixture: start 31 in byte 508 and length 1 in byte 510.
  h.keys[31] = {31, 1};
  EXPECT_EQ(EncodeHeader(h), f.b);
  EXPECT_EQ(f.b[508], 31);
  EXPECT_EQ(f.b[510], 1);
}

// An '87 image carries 47 name and 255 command characters: longer ones are
// cut when read (the field's own NUL may be missing) and refused on write.
TEST(IsamHeaderFixtures, Layout87TextFieldsAreCutOnReadAndRefusedOnWrite) {
  // Fills the name's 48 bytes and the command's 256 bytes with no NUL in either.
  Image f = Fixture87(false, 0xFD02);
  for (size_t i = 0; i < 48; i++) f.u8(i, 'n');
  for (size_t i = 128; i < 384; i++) f.u8(i, 'c');
  IsiHeader h = Decoded(f.b);
  EXPECT_EQ(std::string(h.dataName), std::string(47, 'n'));
  EXPECT_EQ(std::string(h.commandLine), std::string(255, 'c'));
  Image want = f;
  // On writing, the last byte of each field is a NUL again: byte 47 for the name and byte 128 +
  // 255 = 383 for the command.
  want.u8(47, 0).u8(383, 0);
  EXPECT_EQ(EncodeHeader(h), want.b);

  uint8_t buf[kIsi87HeaderSize];
  // A value the encoder would not give by itself, so the check for 0 below shows that a refusal
  // resets the length.
  size_t n = 99;
  IsiHeader longName = h;
  // Turns the 47 characters into 48. The header struct has room for them, but the '87 field does
  // not, and the encoder must answer FH_I07 rather than cut the name. The command below goes from
  // 255 to 256 characters in the same way.
  longName.dataName[47] = 'n';
  EXPECT_EQ(IsiHeaderEncode(&longName, buf, sizeof buf, &n), FH_I07);
  EXPECT_EQ(n, 0u);
  IsiHeader longCommand = h;
  longCommand.commandLine[255] = 'c';
  EXPECT_EQ(IsiHeaderEncode(&longCommand, buf, sizeof buf, &n), FH_I07);
}

// ---- Recognising a control image -------------------------------------------------

TEST(IsamRecognise, LayoutAndByteOrderFromTheBytesTheOpenRead) {
  auto current = [](bool big, uint16_t version) {
    Image f(kIsiControlSize, big);
    f.text(0, "KISI").u16(4, version);
    return f.b;
  };
  auto old = [](bool big, uint16_t version, size_t n) {
    Image f(n, big);
    // The version word takes bytes 52 and 53, so an image of 53 bytes cannot hold it and is left
    // zero.
    if (n >= 54) f.u16(52, version);
    return f.b;
  };
  // A good signature and version, but only as many bytes as an '87 file may have. The current
  // layout needs the full 2048, so this is a short read and must not be taken for the shorter
  // layout.
  std::vector<uint8_t> kisiShort = current(false, 0xFC03);
  kisiShort.resize(1536);
  // The rows fix the order of the tests. A bad version word gives FH_I15 whatever the length, even
  // at 100 bytes, and a good one with a wrong length gives FH_I60. After "KISI" the '87 word is
  // refused too. An '87 image may be 2048 bytes or exactly 1536, since a fresh file ends there;
  // 1800 bytes is neither and counts as short.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    FhErrorCode rc;
    uint8_t layout, order, older;
  } cases[] = {
      {"current little", current(false, 0xFC03), FH_OK, kIsiLayoutCurrent, kIsiLittleEndian, 0},
      {"current big", current(true, 0xFC03), FH_OK, kIsiLayoutCurrent, kIsiBigEndian, 0},
      {"current, bad version", current(false, 0xFC04), FH_I15, 0, 0, 0},
      {"current, '87 version word", current(false, 0xFD02), FH_I15, 0, 0, 0},
      {"current, 1536 bytes", kisiShort, FH_I60, 0, 0, 0},
      {"'87 little, 2048", old(false, 0xFD02, 2048), FH_OK, kIsiLayout87, kIsiLittleEndian, 0},
      {"'87 big, 2048", old(true, 0xFD02, 2048), FH_OK, kIsiLayout87, kIsiBigEndian, 0},
      {"'87 little, exactly 1536", old(false, 0xFD02, 1536), FH_OK, kIsiLayout87, kIsiLittleEndian, 0},
      {"'87 older big, 1536", old(true, 0xFE01, 1536), FH_OK, kIsiLayout87, kIsiBigEndian, 1},
      {"'87 older little", old(false, 0xFE01, 2048), FH_OK, kIsiLayout87, kIsiLittleEndian, 1},
      {"'87, 1800 bytes", old(false, 0xFD02, 1800), FH_I60, 0, 0, 0},
      {"'87, 1535 bytes", old(false, 0xFD02, 1535), FH_I60, 0, 0, 0},
      {"no signature, bad word, long", old(false, 0x1234, 2048), FH_I15, 0, 0, 0},
      {"no signature, bad word, short", old(false, 0x1234, 100), FH_I15, 0, 0, 0},
      {"no signature, too short for a word", old(false, 0, 53), FH_I60, 0, 0, 0},
      {"empty", {}, FH_I60, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // Starting from 9s shows that a refusal sets the three fields to 0 and does not leave them as
    // they were.
    IsiFormat f{9, 9, 9};
    EXPECT_EQ(IsiRecogniseControl(c.bytes.data(), c.bytes.size(), &f), c.rc) << c.name;
    EXPECT_EQ(f.layout, c.layout) << c.name;
    EXPECT_EQ(f.order, c.order) << c.name;
    EXPECT_EQ(f.olderForm87, c.older) << c.name;
  }
}

// ---- Corrupt and short headers ---------------------------------------------------

// A valid header to break: fixed 64-byte records, key 1-10,21-30, one test.
IsiHeader Valid(uint8_t layout, IsiByteOrder order) {
  // Kept small and within each bound, so that a single changed field is the only cause of a
  // refusal. It serves both layouts: the text fits the shorter '87 fields, and the spans add up to
  // exactly the key length.
  IsiFreshSpec spec{};
  spec.layout = layout;
  spec.eorType = 2;
  spec.TxtRecLen = 64;
  spec.KeyLength = 20;
  IsiHeader h;
  IsiHeaderInitFresh(&h, &spec);
  h.order = order;
  KeysOneToTenAndTwentyOneToThirty(&h);
  h.tests[0] = {64, kIsiTestEqual, 'Z'}; // the last column: still inside
  strcpy(h.dataName, "d.txt");
  strcpy(h.commandLine, "d.txt,i.isi,L64 -1-10,21-30,p64=Z");
  return h;
}

TEST(IsamHeaderCorrupt, EachBoundBrokenIsRefusedInEitherOrder) {
  // Each row passes one bound, mostly by the least amount. With 64-byte records, start 55 plus
  // length 10 ends at 65. Record length 29 cuts the span that ends at 30, and key length 19 is one
  // below the spans' sum of 20. Start 0xFFFF plus 10 is 65545, which would wrap to 9 in 16 bits
  // and look valid, so the sum must be formed wider. The later test column needs a non-zero column
  // before it, as a zero column ends the table.
  struct Case {
    const char *name;
    void (*breakIt)(Image &);
    FhErrorCode rc;
  } cases[] = {
      {"version word", [](Image &f) { f.u8(4, 0x04); }, FH_I15},
      {"key length 0", [](Image &f) { f.u16(10, 0); }, FH_I15},
      {"key length 151", [](Image &f) { f.u16(10, 151); }, FH_I15},
      {"key length 0xFFFF", [](Image &f) { f.u16(10, 0xFFFF); }, FH_I15},
      {"key span past the record", [](Image &f) { f.u16(116, 55); }, FH_I15},
      {"key span start 0xFFFF", [](Image &f) { f.u16(116, 0xFFFF); }, FH_I15},
      {"key span length 0xFFFF", [](Image &f) { f.u16(114, 0xFFFF); }, FH_I15},
      {"spans longer than the key", [](Image &f) { f.u16(10, 19); }, FH_I15},
      {"record shorter than a span", [](Image &f) { f.u16(8, 29); }, FH_I15},
      {"test column past the record", [](Image &f) { f.u16(64, 65); }, FH_I15},
      {"later test column past the record", [](Image &f) { f.u16(68, 2).u16(72, 900); }, FH_I15},
      {"sector size 1024", [](Image &f) { f.u8(7, 0x03); }, FH_I15},
      {"sector size 2048", [](Image &f) { f.u8(7, 0x05); }, FH_I15},
      {"sector size 4096", [](Image &f) { f.u8(7, 0x07); }, FH_I15},
      {"operating-system type 8", [](Image &f) { f.u8(7, 0x09); }, FH_I20},
      {"operating-system type 0x18", [](Image &f) { f.u8(7, 0x18); }, FH_I20},
      {"data name without NUL",
       [](Image &f) { for (size_t i = 240; i < 496; i++) f.u8(i, 'a'); }, FH_I15},
      {"command without NUL",
       [](Image &f) { for (size_t i = 496; i < 1024; i++) f.u8(i, 'c'); }, FH_I15},
  };
  for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian}) {
    std::vector<uint8_t> good = EncodeHeader(Valid(kIsiLayoutCurrent, order));
    Decoded(good); // the base case is accepted
    for (const Case &c : cases) {
      // An empty image made only for its byte order. Once it takes over the encoded bytes, the
      // row's setters write into them in the file's own order.
      Image f(0, order == kIsiBigEndian);
      f.b = good;
      c.breakIt(f);
      IsiHeader h;
      // The pattern makes the check below meaningful: the zeros can only come from the decoder
      // clearing its output on refusal.
      memset(&h, 0x5A, sizeof h);
      EXPECT_EQ(IsiHeaderDecode(f.b.data(), f.b.size(), &h), c.rc) << c.name << ", " << OrderName(order);
      EXPECT_TRUE(AllZero(&h, sizeof h)) << c.name;
    }
  }
}

// The flag byte moves to 55 here, and its bounds are tighter: bit 0, the number form, is accepted
// in the current layout but refused in this one. The second span starting at 60 would end at 70,
// beyond the 64-byte record.
TEST(IsamHeaderCorrupt, Each87BoundBrokenIsRefused) {
  struct Case {
    const char *name;
    void (*breakIt)(Image &);
    FhErrorCode rc;
  } cases[] = {
      {"version word", [](Image &f) { f.u16(52, 0xFD03); }, FH_I15},
      {"number form", [](Image &f) { f.u8(55, 0x01); }, FH_I15},
      {"sector size bits", [](Image &f) { f.u8(55, 0x02); }, FH_I15},
      {"operating-system type 8", [](Image &f) { f.u8(55, 0x08); }, FH_I20},
      {"key length 0", [](Image &f) { f.u16(50, 0); }, FH_I15},
      {"key length 200", [](Image &f) { f.u16(50, 200); }, FH_I15},
      {"key span past the record", [](Image &f) { f.u16(388, 60); }, FH_I15},
      {"test column past the record", [](Image &f) { f.u16(80, 65); }, FH_I15},
  };
  for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian}) {
    std::vector<uint8_t> good = EncodeHeader(Valid(kIsiLayout87, order));
    ASSERT_EQ(good.size(), kIsi87HeaderSize);
    Decoded(good);
    for (const Case &c : cases) {
      Image f(0, order == kIsiBigEndian);
      f.b = good;
      c.breakIt(f);
      IsiHeader h;
      EXPECT_EQ(IsiHeaderDecode(f.b.data(), f.b.size(), &h), c.rc) << c.name << ", " << OrderName(order);
    }
  }
}

// The cuts fall around the places the decoder reads in turn: inside and right after the signature,
// around the version word, and one byte before the full header. At 54 bytes the '87 version word
// is complete and valid, but the rest of its 512 bytes is not there, so the answer is still a
// short read.
TEST(IsamHeaderCorrupt, TruncatedHeadersAreShortReads) {
  struct Case {
    uint8_t layout;
    size_t n;
    FhErrorCode rc;
  } cases[] = {
      {kIsiLayoutCurrent, 0, FH_I60},   {kIsiLayoutCurrent, 3, FH_I60},
      {kIsiLayoutCurrent, 4, FH_I60},   {kIsiLayoutCurrent, 6, FH_I60},
      {kIsiLayoutCurrent, 1023, FH_I60}, {kIsiLayoutCurrent, 1024, FH_OK},
      {kIsiLayout87, 53, FH_I60},       {kIsiLayout87, 54, FH_I60},
      {kIsiLayout87, 511, FH_I60},      {kIsiLayout87, 512, FH_OK},
  };
  for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian}) {
    for (const Case &c : cases) {
      std::vector<uint8_t> bytes = EncodeHeader(Valid(c.layout, order));
      // An exact-size heap copy, so a read past the end trips the sanitizer.
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + c.n);
      // Drops any spare capacity, so that the end of the allocation is the end of the data.
      cut.shrink_to_fit();
      IsiHeader h;
      EXPECT_EQ(IsiHeaderDecode(cut.data(), cut.size(), &h), c.rc)
          << int(c.layout) << " " << c.n << " " << OrderName(order);
    }
  }
}

TEST(IsamHeaderCorrupt, EncoderRefusesWhatTheDecoderWouldAndSmallBuffers) {
  uint8_t buf[kIsiHeaderSize];
  size_t n = 7;
  IsiHeader h = Valid(kIsiLayoutCurrent, kIsiLittleEndian);
  // One byte less than the current header needs. The length goes from 7 to 0, so a caller that
  // ignores the status does not write out a partly filled buffer.
  EXPECT_EQ(IsiHeaderEncode(&h, buf, sizeof buf - 1, &n), FH_I60);
  EXPECT_EQ(n, 0u);
  h.KeyLength = 151;
  EXPECT_EQ(IsiHeaderEncode(&h, buf, sizeof buf, &n), FH_I15);
  h = Valid(kIsiLayoutCurrent, kIsiLittleEndian);
  // Adds the bit for operating-system type 8, which has a status of its own, FH_I20, as it has in
  // the decoder.
  h.Flag2 |= 0x08;
  EXPECT_EQ(IsiHeaderEncode(&h, buf, sizeof buf, &n), FH_I20);
  h = Valid(kIsiLayoutCurrent, kIsiLittleEndian);
  // Neither of the two byte orders. The encoder must refuse it and not fall back on one of them.
  h.order = 2;
  EXPECT_EQ(IsiHeaderEncode(&h, buf, sizeof buf, &n), FH_I15);
  h = Valid(kIsiLayoutCurrent, kIsiLittleEndian);
  // Leaves the field without a NUL, which makes the header itself invalid: FH_I15. A terminated
  // command that is merely too long for the '87 field gives FH_I07 instead.
  memset(h.commandLine, 'c', sizeof h.commandLine);
  EXPECT_EQ(IsiHeaderEncode(&h, buf, sizeof buf, &n), FH_I15);
}

// ---- Random headers ----------------------------------------------------------------

void RandomText(std::mt19937 &rng, char *out, size_t maxChars) {
  // Writes printable characters from space (0x20) to '~' (0x7E) and no terminator. The caller must
  // pass a zeroed field and a maxChars that leaves room for the NUL.
  size_t n = rng() % (maxChars + 1);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(' ' + rng() % 95);
}

// A random header within every bound.  Entries behind the terminators are
// random too in the current layout, which carries them.
IsiHeader RandomHeader(std::mt19937 &rng, uint8_t layout, IsiByteOrder order) {
  IsiHeader h;
  // Clears the struct first, because the code below leaves fields out and relies on their being 0:
  // the NUL behind each text, the column that ends the test table, and the older-form mark.
  memset(&h, 0, sizeof h);
  h.layout = layout;
  h.order = order;
  bool is87 = layout == kIsiLayout87;
  h.Flag1 = static_cast<uint8_t>(rng());
  // Bits 1 to 3 stay 0, since the decoder refuses the sector sizes and operating-system types they
  // would give. Bit 0, the number form, is drawn for the current layout only, because an '87
  // header with it is refused.
  h.Flag2 = static_cast<uint8_t>((is87 ? 0 : rng() % 2) | (rng() % 2 ? kIsiF2OsType2 : 0) |
                                 (rng() & 0xE0));
  h.TxtRecLen = static_cast<uint16_t>(rng() % 70000); // wraps: any 16-bit value
  h.KeyLength = static_cast<uint16_t>(1 + rng() % kIsiMaxKeyLength);
  uint32_t *words[] = {&h.NextSeqDRN, &h.DDRSector, &h.RootSector, &h.FreeSector,
                       &h.FirstMapSector, &h.SpinCntr, &h.endOfFile, &h.word40,
                       &h.activeCount, &h.deletedCount};
  for (uint32_t *w : words) *w = static_cast<uint32_t>(rng());
  // The '87 header does not store these two counts, so random values would be lost and the round
  // trip would fail.
  if (is87) h.activeCount = h.deletedCount = 0;
  // Entries below nTests get a column from 1 to the record length, and entry nTests keeps column 0
  // and ends the table. Entries behind it may hold anything, since they are not checked against
  // the record. When the record length is 0 the first column is 0 too, and the table is empty.
  unsigned nTests = rng() % (kIsiSelectTests + 1);
  for (unsigned i = 0; i < kIsiSelectTests; i++) {
    h.tests[i].comparison = static_cast<uint8_t>(rng());
    h.tests[i].character = static_cast<uint8_t>(rng());
    if (i < nTests)
      h.tests[i].column = h.TxtRecLen ? static_cast<uint16_t>(1 + rng() % h.TxtRecLen) : 0;
    else if (i > nTests)
      h.tests[i].column = static_cast<uint16_t>(rng());
  }
  unsigned maxSpans = is87 ? kIsi87KeySpansRead : kIsiKeySpans;
  unsigned nSpans = rng() % (maxSpans + 1);
  uint32_t keyLeft = h.KeyLength;
  for (unsigned i = 0; i < maxSpans; i++) {
    if (i < nSpans && keyLeft > 0 && h.TxtRecLen > 0) {
      // The length is at most what is left of the key and at most the record, and the start is
      // then at most TxtRecLen - len. For a 64-byte record and length 10, starts run from 0 to 54,
      // so the span ends at 64 or earlier.
      uint16_t len = static_cast<uint16_t>(1 + rng() % std::min<uint32_t>(keyLeft, h.TxtRecLen));
      h.keys[i] = {static_cast<uint16_t>(rng() % (h.TxtRecLen - len + 1)), len};
      keyLeft -= len;
    } else if (i > nSpans && !is87) {
      // Random contents behind the terminator, which the current layout must carry through
      // unchanged. The '87 layout takes the else branch and gets zeros.
      h.keys[i] = {static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
    } else {
      h.keys[i] = {0, 0};
      // The key or the record was used up before nSpans was reached, so this zero entry becomes
      // the terminator. Lowering nSpans makes the entries that follow count as lying behind it.
      if (i < nSpans) nSpans = i;
    }
  }
  // One character less than each field holds, in either layout, so the zeroed last byte stays as
  // the terminator.
  RandomText(rng, h.dataName, is87 ? 47 : 255);
  RandomText(rng, h.commandLine, is87 ? 255 : 527);
  return h;
}

TEST(IsamHeaderRoundTrip, RandomHeadersOfBothLayoutsAndOrders) {
  // A fixed seed makes a failing round number repeatable.
  std::mt19937 rng(20240601);
  for (uint8_t layout : {kIsiLayoutCurrent, kIsiLayout87})
    for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian})
      for (int round = 0; round < 500; round++) {
        IsiHeader h = RandomHeader(rng, layout, order);
        // Checks the generator first: if RandomHeader ever makes a header outside the bounds, the
        // test stops here and the codec is not blamed.
        ASSERT_EQ(IsiHeaderCheck(&h), FH_OK) << round;
        std::vector<uint8_t> bytes = EncodeHeader(h);
        ASSERT_EQ(bytes.size(), IsiHeaderBytes(layout));
        IsiHeader back = Decoded(bytes);
        ASSERT_TRUE(back == h) << "layout " << int(layout) << " " << OrderName(order) << " round " << round;
        // Equal structs do not show that the decoder sees each byte, so the bytes are compared as
        // well, after a second encode.
        ASSERT_EQ(EncodeHeader(back), bytes);
      }
}

// The two ways of reading a file of the other order agree: decode it in
// its order, or translate the image in place and decode it natively.
TEST(IsamHeaderRoundTrip, TranslatedImageOfTheOtherOrderDecodesTheSame) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; round++) {
    // Big-endian only, because the translated image is decoded as little-endian, the native order
    // assumed here.
    IsiHeader h = RandomHeader(rng, kIsiLayoutCurrent, kIsiBigEndian);
    // Spans behind the terminator are not translated, so leave none there.
    for (unsigned i = IsiKeySpanCount(&h); i < kIsiKeySpans; i++) h.keys[i] = {0, 0};
    std::vector<uint8_t> image = EncodeHeader(h);
    ASSERT_EQ(XlatIsiHeader(image.data(), image.size()), FH_OK);
    // The translation leaves the version word as it was in the file, FC 03. Without this change
    // the decoder would take the image for a big-endian one and swap its fields a second time.
    image[4] = 0x03, image[5] = 0xFC; // now in this machine's order throughout
    IsiHeader native = Decoded(image);
    // The order is the one field that has to differ between the two ways of reading, so it is set
    // back before the comparison.
    native.order = kIsiBigEndian;
    ASSERT_TRUE(native == h) << round;
  }
  // One byte too short: the call must refuse before it swaps anything, so the first byte is still
  // 1.
  uint8_t shortBuf[kIsiHeaderSize - 1] = {1, 2};
  EXPECT_EQ(XlatIsiHeader(shortBuf, sizeof shortBuf), FH_I60);
  EXPECT_EQ(shortBuf[0], 1);
}

// Whatever a damaged header holds, the decoder answers a status or a header
// that the encoder writes and the decoder reads back unchanged.
TEST(IsamHeaderRoundTrip, DamagedHeadersNeverCrashAndWhatIsAcceptedRoundTrips) {
  // Damaged images are either refused with one of three statuses or accepted as a header that must
  // be fully usable. The headers are compared and not the bytes, because an accepted image can
  // hold bytes the decoder drops, such as the last span of an '87 key table.
  std::mt19937 rng(4242);
  int accepted = 0, refused = 0;
  for (uint8_t layout : {kIsiLayoutCurrent, kIsiLayout87})
    for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian})
      for (int round = 0; round < 1500; round++) {
        std::vector<uint8_t> bytes = EncodeHeader(RandomHeader(rng, layout, order));
        int flips = 1 + rng() % 6;
        // The value XORed in runs from 1 to 255 and is never 0, so each step really changes a
        // byte.
        for (int i = 0; i < flips; i++) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        // About one image in eight is also cut, to any length from 0 to one less than the full
        // size, so damage and short input occur together.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        bytes.shrink_to_fit();
        IsiHeader h;
        FhErrorCode rc = IsiHeaderDecode(bytes.data(), bytes.size(), &h);
        if (rc != FH_OK) {
          ASSERT_TRUE(rc == FH_I15 || rc == FH_I20 || rc == FH_I60) << std::hex << rc;
          refused++;
          continue;
        }
        accepted++;
        std::vector<uint8_t> again = EncodeHeader(h);
        ASSERT_TRUE(Decoded(again) == h) << round;
      }
  // Guards the test itself: if the damage always led to refusal, or never did, one half of the
  // loop would have tested nothing.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// ---- Key geometry and pointers -----------------------------------------------------

TEST(IsamKeyGeometry, EntrySizeAndSectorCapacityFromTheKeyLength) {
  // An entry is 12 bytes of numbers plus the key, rounded up to a multiple of 4, and the entries
  // share the sector's first 500 bytes. Key length 5 gives 17, rounded to 20, and 500 / 20 = 25
  // entries. Key length 10 gives 22, rounded to 24, and 500 / 24 leaves 20 whole entries. Lengths
  // 149 and 150 both round to 164, of which 3 fit.
  struct Case {
    uint16_t keyLength;
    FhErrorCode rc;
    uint16_t cbTotalKey, perSector;
  } cases[] = {
      {1, FH_OK, 16, 31}, {4, FH_OK, 16, 31}, {5, FH_OK, 20, 25}, {10, FH_OK, 24, 20},
      {20, FH_OK, 32, 15}, {149, FH_OK, 164, 3}, {150, FH_OK, 164, 3},
      {0, FH_I15, 0, 0},  {151, FH_I15, 0, 0}, {0xFFFF, FH_I15, 0, 0},
  };
  for (const Case &c : cases) {
    // Set to 9s so the zeros expected from a refused length must be written by the call.
    IsiKeyGeometry g{9, 9, 9};
    EXPECT_EQ(IsiKeyGeometryFor(c.keyLength, &g), c.rc) << c.keyLength;
    EXPECT_EQ(g.cbKey, c.rc == FH_OK ? c.keyLength : 0) << c.keyLength;
    EXPECT_EQ(g.cbTotalKey, c.cbTotalKey) << c.keyLength;
    EXPECT_EQ(g.cKeysPerSector, c.perSector) << c.keyLength;
  }
}

TEST(IsamPointers, SectorAndRecordPositionsNeedSixtyFourBits) {
  // In the number form the pointer is multiplied by 512, and otherwise it already is the offset.
  // Sector 0x00800000 is the first whose offset, 2^23 * 2^9 = 2^32, no longer fits in 32 bits.
  EXPECT_EQ(IsiSectorOffset(3, true), 1536u);
  EXPECT_EQ(IsiSectorOffset(1536, false), 1536u);
  EXPECT_EQ(IsiSectorOffset(0xFFFFFFFF, true), 0xFFFFFFFFull * 512);
  EXPECT_EQ(IsiSectorOffset(0x00800000, true), 0x100000000ull);
  // Record 10 with slots of 66 bytes starts at 660, and in the byte form the DRN is that position
  // already. The last case adds a two-byte terminator to the longest record: 65537 does not fit in
  // 16 bits, and its product with the DRN does not fit in 32.
  EXPECT_EQ(IsiRecordOffset(10, true, 66), 660u);
  EXPECT_EQ(IsiRecordOffset(660, false, 66), 660u);
  EXPECT_EQ(IsiRecordOffset(0xFFFFFFFF, true, 65535 + 2), 0xFFFFFFFFull * 65537);
}

// ---- Tree sectors and key entries -------------------------------------------------

// Key length 5 (entries of 20 bytes): two entries and a trailer by hand.
Image TreeFixture(bool big) {
  // An entry holds the data record number at 0, the lower sector's pointer at 4, the duplicate
  // number at 8, the record length at 10 and the key at 12. The 5-byte key ends at 17, so the
  // second entry starts at 20. The trailer has the count at 500, the level at 506 and the
  // greater-than pointer at 508.
  Image f(kIsiSectorSize, big);
  f.u32(0, 0x01020304).u32(4, 0x00000007).u16(8, 0).u16(10, 66).text(12, "ALPHA");
  f.u32(20, 0x0A0B0C0D).u32(24, 0).u16(28, 3).u16(30, 0x0102).text(32, "BRAVO");
  f.u8(500, 2).u16(506, 1).u32(508, 0x00000009);
  return f;
}

TEST(IsamTreeSector, HandMadeSectorInBothOrdersDecodesAndReencodesToTheSameBytes) {
  IsiKeyGeometry g = Geometry(5);
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f = TreeFixture(big);
    IsiTreeSector s;
    ASSERT_EQ(IsiTreeSectorDecode(f.b.data(), f.b.size(), &g, order, &s), FH_OK);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.greaterThan, 9u);
    EXPECT_EQ(s.entries[0].qDataRecordNo, 0x01020304u);
    EXPECT_EQ(s.entries[0].qLessThanSector, 7u);
    EXPECT_EQ(s.entries[0].cRecordLength, 66);
    // Building a string from the bare pointer works because the key array is longer than 5 bytes
    // and the decoder leaves zeros behind the key.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.entries[0].key)), "ALPHA");
    EXPECT_EQ(s.entries[1].qDataRecordNo, 0x0A0B0C0Du);
    EXPECT_EQ(s.entries[1].duplicatID, 3);
    EXPECT_EQ(s.entries[1].cRecordLength, 0x0102);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.entries[1].key)), "BRAVO");
    // The 0xEE filling shows that the encoder also writes zeros to the unused entries, the padding
    // behind each key and the gap between the count and the level.
    std::vector<uint8_t> out(kIsiSectorSize, 0xEE);
    ASSERT_EQ(IsiTreeSectorEncode(&s, &g, order, out.data(), out.size()), FH_OK);
    EXPECT_EQ(out, f.b);

    // The single-entry calls take an index counted from 0 and work on the whole sector image, so
    // entry 1 is found at 1 * 20 and can be replaced in place.
    IsiKeyEntry e;
    ASSERT_EQ(IsiKeyEntryDecode(f.b.data(), f.b.size(), &g, 1, order, &e), FH_OK);
    EXPECT_TRUE(e == s.entries[1]);
    e.qDataRecordNo = 0x11111111;
    ASSERT_EQ(IsiKeyEntryEncode(&e, &g, 1, order, f.b.data(), f.b.size()), FH_OK);
    Image want = TreeFixture(big);
    want.u32(20, 0x11111111);
    EXPECT_EQ(f.b, want.b); // only that entry's bytes changed
  }
}

IsiTreeSector RandomTree(std::mt19937 &rng, const IsiKeyGeometry &g) {
  IsiTreeSector s;
  // Unused entries and the key bytes beyond cbKey must be 0, because the decoder returns them so
  // and the round trip compares whole structs.
  memset(&s, 0, sizeof s);
  // The + 1 lets both an empty and a completely full sector come up.
  s.count = static_cast<uint8_t>(rng() % (g.cKeysPerSector + 1));
  s.level = static_cast<uint16_t>(rng());
  s.greaterThan = static_cast<uint32_t>(rng());
  for (unsigned i = 0; i < s.count; i++) {
    IsiKeyEntry &e = s.entries[i];
    e.qDataRecordNo = static_cast<uint32_t>(rng());
    e.qLessThanSector = static_cast<uint32_t>(rng());
    e.duplicatID = static_cast<uint16_t>(rng());
    e.cRecordLength = static_cast<uint16_t>(rng());
    for (unsigned k = 0; k < g.cbKey; k++) e.key[k] = static_cast<uint8_t>(rng());
  }
  return s;
}

TEST(IsamTreeSector, RandomSectorsRoundTripAndTranslateBetweenOrders) {
  std::mt19937 rng(99);
  for (int round = 0; round < 600; round++) {
    IsiKeyGeometry g = Geometry(static_cast<uint16_t>(1 + rng() % kIsiMaxKeyLength));
    IsiTreeSector s = RandomTree(rng, g);
    uint8_t little[kIsiSectorSize], big[kIsiSectorSize];
    ASSERT_EQ(IsiTreeSectorEncode(&s, &g, kIsiLittleEndian, little, sizeof little), FH_OK);
    ASSERT_EQ(IsiTreeSectorEncode(&s, &g, kIsiBigEndian, big, sizeof big), FH_OK);
    for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian}) {
      IsiTreeSector back;
      ASSERT_EQ(IsiTreeSectorDecode(order == kIsiBigEndian ? big : little, kIsiSectorSize, &g,
                                    order, &back),
                FH_OK);
      ASSERT_TRUE(back == s) << round << " " << OrderName(order);
    }
    // Translating the big-endian bytes must give exactly the little-endian ones, and doing it
    // again must undo it. No direction has to be passed: the count is a single byte that reads the
    // same before and after the swap, unlike the count of a deleted-record sector.
    ASSERT_EQ(XlatIsiTree(big, sizeof big, g.cbTotalKey), FH_OK);
    ASSERT_EQ(memcmp(big, little, sizeof big), 0) << round << " key length " << g.cbKey;
    ASSERT_EQ(XlatIsiTree(big, sizeof big, g.cbTotalKey), FH_OK);
    IsiTreeSector again;
    ASSERT_EQ(IsiTreeSectorDecode(big, sizeof big, &g, kIsiBigEndian, &again), FH_OK);
    ASSERT_TRUE(again == s) << round;
  }
}

TEST(IsamTreeSector, CountsBeyondTheSectorAndBadGeometryAreRefused) {
  IsiKeyGeometry g150 = Geometry(150), g1 = Geometry(1);
  std::vector<uint8_t> sector(kIsiSectorSize, 0);
  struct Case {
    const char *name;
    const IsiKeyGeometry *g;
    uint8_t count;
    size_t n;
    FhErrorCode rc;
  } cases[] = {
      {"3 of 3", &g150, 3, 512, FH_OK},   {"4 of 3", &g150, 4, 512, FH_I58},
      {"31 of 31", &g1, 31, 512, FH_OK},  {"32 of 31", &g1, 32, 512, FH_I58},
      {"255", &g1, 255, 512, FH_I58},     {"short sector", &g1, 0, 511, FH_I60},
  };
  for (const Case &c : cases) {
    // The remaining bytes are zero, so the count alone decides the outcome, except in the last
    // row, where the length does. That row also leaves the count at 0 for the geometry checks at
    // the end.
    sector[500] = c.count;
    std::vector<uint8_t> buf(sector.begin(), sector.begin() + c.n);
    buf.shrink_to_fit();
    IsiTreeSector s;
    EXPECT_EQ(IsiTreeSectorDecode(buf.data(), buf.size(), c.g, kIsiBigEndian, &s), c.rc) << c.name;
    // The in-place translation must refuse what the decoder refuses, with the same status, since
    // it uses the count to decide how many entries to swap.
    EXPECT_EQ(XlatIsiTree(buf.data(), buf.size(), c.g->cbTotalKey), c.rc) << c.name;
    if (c.rc == FH_OK) continue;
    EXPECT_TRUE(AllZero(&s, sizeof s)) << c.name;
    IsiTreeSector big;
    memset(&big, 0, sizeof big);
    big.count = c.count;
    uint8_t out[kIsiSectorSize];
    // The short row is about the length of the input. The output buffer here is always full size
    // and a count of 0 is valid, so the encoder has nothing to refuse in that row.
    if (c.n == 512) {
      EXPECT_EQ(IsiTreeSectorEncode(&big, c.g, kIsiLittleEndian, out, sizeof out), c.rc) << c.name;
    }
  }
  // A count beyond the sector: only the trailer is translated.
  Image f = TreeFixture(true);
  f.u8(500, 26); // 25 entries of 20 bytes fit in 500
  std::vector<uint8_t> image = f.b;
  EXPECT_EQ(XlatIsiTree(image.data(), image.size(), 20), FH_I58);
  // Bytes 0 to 505 hold the entries and the count, and they must be as they were. In the trailer
  // the level 00 01 becomes 01 00, and the pointer 00 00 00 09 becomes 09 00 00 00, so byte 511
  // changes from 09 to 00.
  EXPECT_EQ(memcmp(image.data(), f.b.data(), 506), 0);
  EXPECT_EQ(image[506], 0x01); // level 1 now little-endian
  EXPECT_EQ(image[511], 0x00);

  // Geometry that no key length gives, and entry numbers beyond the sector.
  IsiKeyGeometry forged = g1;
  // For key length 1 the true capacity is 31. The decoder must notice that the three numbers do
  // not belong together, or a count up to 200 would send it beyond the sector.
  forged.cKeysPerSector = 200;
  IsiTreeSector s;
  EXPECT_EQ(IsiTreeSectorDecode(sector.data(), sector.size(), &forged, kIsiLittleEndian, &s), FH_I15);
  // Entry sizes run from 16 to 164 in steps of 4. The values 12 and 168 lie just outside that
  // range, 15 and 17 are not multiples of 4, and 0 would be a division by zero if it were used to
  // find the capacity.
  for (uint16_t bad : {0, 12, 15, 17, 168})
    EXPECT_EQ(XlatIsiTree(sector.data(), sector.size(), bad), FH_I15) << bad;
  IsiKeyEntry e{};
  // With 3 entries per sector the valid numbers are 0 to 2, so 3 is refused on reading and on
  // writing. Number 2 works: it covers bytes 328 to 491, within the first 500.
  EXPECT_EQ(IsiKeyEntryDecode(sector.data(), sector.size(), &g150, 3, kIsiLittleEndian, &e), FH_I58);
  EXPECT_EQ(IsiKeyEntryEncode(&e, &g150, 3, kIsiLittleEndian, sector.data(), sector.size()), FH_I58);
  EXPECT_EQ(IsiKeyEntryDecode(sector.data(), 511, &g150, 0, kIsiLittleEndian, &e), FH_I60);
  EXPECT_EQ(IsiKeyEntryEncode(&e, &g150, 2, kIsiLittleEndian, sector.data(), sector.size()), FH_OK);
}

TEST(IsamTreeSector, RandomBytesDecodeOrAreRefusedWithoutCrashing) {
  std::mt19937 rng(31337);
  std::vector<uint8_t> buf(kIsiSectorSize);
  for (int round = 0; round < 3000; round++) {
    for (uint8_t &b : buf) b = static_cast<uint8_t>(rng());
    IsiKeyGeometry g = Geometry(static_cast<uint16_t>(1 + rng() % kIsiMaxKeyLength));
    IsiTreeSector s;
    FhErrorCode rc = IsiTreeSectorDecode(buf.data(), buf.size(), &g, kIsiBigEndian, &s);
    // The count byte is the only thing that can make a full-size sector invalid. Pointers, levels
    // and keys are taken as they are, so a caller still has to check pointers before following
    // them.
    ASSERT_EQ(rc, buf[500] <= g.cKeysPerSector ? FH_OK : FH_I58);
    std::vector<uint8_t> copy = buf;
    ASSERT_EQ(XlatIsiTree(copy.data(), copy.size(), g.cbTotalKey), rc);
  }
}

// ---- Free and deleted-record sectors --------------------------------------------------

TEST(IsamFreeSector, LinkAndMarkByHandAndTheMarkIsChecked) {
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f(kIsiSectorSize, big);
    // The next pointer is at 0 and the mark at 4. The mark's four bytes are equal, so it looks the
    // same in both orders.
    f.u32(0, 0x00000A00).u32(4, 0xFEFEFEFE);
    IsiFreeSector s{};
    ASSERT_EQ(IsiFreeSectorDecode(f.b.data(), f.b.size(), order, true, &s), FH_OK);
    EXPECT_EQ(s.next, 0xA00u);
    std::vector<uint8_t> out(kIsiSectorSize, 0xEE);
    ASSERT_EQ(IsiFreeSectorEncode(&s, order, out.data(), out.size()), FH_OK);
    EXPECT_EQ(out, f.b);

    // One bit away from the mark, which is enough for FH_I37 when the caller asks for the check.
    // With the check off the same bytes are accepted and the link is still read, but the length is
    // tested either way.
    f.u32(4, 0xFEFEFEFF);
    EXPECT_EQ(IsiFreeSectorDecode(f.b.data(), f.b.size(), order, true, &s), FH_I37);
    EXPECT_EQ(IsiFreeSectorDecode(f.b.data(), f.b.size(), order, false, &s), FH_OK); // '87 variant
    EXPECT_EQ(s.next, 0xA00u);
    EXPECT_EQ(IsiFreeSectorDecode(f.b.data(), 511, order, false, &s), FH_I60);
    EXPECT_EQ(IsiFreeSectorEncode(&s, order, out.data(), 511), FH_I60);
  }
}

// A chain link with three DRNs, by hand.
Image DdrFixture(bool big) {
  // The DRNs start at 0, the link to the next sector is at 504 and the 16-bit count at 508. The
  // two marks at 510 and 511 are written as single bytes, so they do not depend on the byte order.
  // The slots end at 504, which leaves room for 504 / 4 = 126 DRNs.
  Image f(kIsiSectorSize, big);
  f.u32(0, 0x00000010).u32(4, 0x01000000).u32(8, 0x00ABCDEF);
  f.u32(504, 0x00001400).u16(508, 3).u8(510, 0xF9).u8(511, 0xFD);
  return f;
}

TEST(IsamDDRSector, HandMadeSectorInBothOrdersDecodesAndReencodesToTheSameBytes) {
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    SCOPED_TRACE(OrderName(order));
    Image f = DdrFixture(big);
    IsiDDRSector s;
    ASSERT_EQ(IsiDDRSectorDecode(f.b.data(), f.b.size(), order, true, &s), FH_OK);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.next, 0x1400u);
    EXPECT_EQ(s.drn[0], 0x10u);
    EXPECT_EQ(s.drn[1], 0x01000000u);
    EXPECT_EQ(s.drn[2], 0x00ABCDEFu);
    // A slot behind the count must read as 0. The struct was not initialised, so that zero has to
    // come from the decoder.
    EXPECT_EQ(s.drn[3], 0u);
    std::vector<uint8_t> out(kIsiSectorSize, 0xEE);
    ASSERT_EQ(IsiDDRSectorEncode(&s, order, out.data(), out.size()), FH_OK);
    EXPECT_EQ(out, f.b);
  }
}

TEST(IsamDDRSector, CountsMarksAndShortBuffersAreRefused) {
  // The flag checkMarks is off for '87 files, where the two marks may hold anything. The count is
  // checked in both cases, as 127 would run past the 126 slots into the link. A count of 0 is
  // accepted here and does not count as damage.
  struct Case {
    const char *name;
    void (*breakIt)(Image &);
    bool checkMarks;
    FhErrorCode rc;
  } cases[] = {
      {"count 0 (head being refilled)", [](Image &f) { f.u16(508, 0); }, true, FH_OK},
      {"count 126", [](Image &f) { f.u16(508, 126); }, true, FH_OK},
      {"count 127", [](Image &f) { f.u16(508, 127); }, true, FH_I65},
      {"count 0xFFFF", [](Image &f) { f.u16(508, 0xFFFF); }, true, FH_I65},
      {"count 127 in an '87 file", [](Image &f) { f.u16(508, 127); }, false, FH_I65},
      {"first mark", [](Image &f) { f.u8(510, 0xF8); }, true, FH_I37},
      {"second mark", [](Image &f) { f.u8(511, 0x00); }, true, FH_I37},
      {"marks in an '87 file", [](Image &f) { f.u8(510, 0).u8(511, 0); }, false, FH_OK},
      {"short", [](Image &f) { f.b.resize(511); }, false, FH_I60},
  };
  for (bool big : {false, true}) {
    IsiByteOrder order = big ? kIsiBigEndian : kIsiLittleEndian;
    for (const Case &c : cases) {
      Image f = DdrFixture(big);
      c.breakIt(f);
      f.b.shrink_to_fit();
      IsiDDRSector s;
      EXPECT_EQ(IsiDDRSectorDecode(f.b.data(), f.b.size(), order, c.checkMarks, &s), c.rc)
          << c.name << ", " << OrderName(order);
    }
  }
  IsiDDRSector s{};
  // The encoder keeps the same limit, so a count that could not be read back is not written
  // either.
  s.count = 127;
  uint8_t out[kIsiSectorSize];
  EXPECT_EQ(IsiDDRSectorEncode(&s, kIsiLittleEndian, out, sizeof out), FH_I65);
}

TEST(IsamDDRSector, RandomSectorsRoundTripAndTranslateBothWays) {
  std::mt19937 rng(126);
  for (int round = 0; round < 500; round++) {
    IsiDDRSector s;
    memset(&s, 0, sizeof s);
    // Runs from an empty sector to a full one of 126 DRNs.
    s.count = static_cast<uint16_t>(rng() % (kIsiDdrSlots + 1));
    s.next = static_cast<uint32_t>(rng());
    for (unsigned i = 0; i < s.count; i++) s.drn[i] = static_cast<uint32_t>(rng());
    uint8_t little[kIsiSectorSize], big[kIsiSectorSize];
    ASSERT_EQ(IsiDDRSectorEncode(&s, kIsiLittleEndian, little, sizeof little), FH_OK);
    ASSERT_EQ(IsiDDRSectorEncode(&s, kIsiBigEndian, big, sizeof big), FH_OK);
    IsiDDRSector back;
    ASSERT_EQ(IsiDDRSectorDecode(big, sizeof big, kIsiBigEndian, true, &back), FH_OK);
    ASSERT_TRUE(back == s) << round;
    // Read from a big-endian file: translate after reading.
    uint8_t image[kIsiSectorSize];
    memcpy(image, big, sizeof image);
    // The direction matters because the count is itself a 16-bit field of the image. After a read
    // it is still in the file's order and must be swapped before it is used; before a write it is
    // native and must be read first, then swapped. The wrong direction would take a count of 3 for
    // 768 and refuse the sector. The 1536 is the header's DDRSector, here any value but kIsiNone.
    ASSERT_EQ(XlatIsiDDR(image, sizeof image, 1536, kIsiXlatAfterRead), FH_OK);
    ASSERT_EQ(memcmp(image, little, sizeof image), 0) << round;
    // Written back: a copy translated before writing reproduces the file.
    ASSERT_EQ(XlatIsiDDR(image, sizeof image, 1536, kIsiXlatBeforeWrite), FH_OK);
    ASSERT_EQ(memcmp(image, big, sizeof image), 0) << round;
  }
}

TEST(IsamDDRSector, TranslationStopsAtABadCountAndSkipsAnEmptyList) {
  // Count 0x0100 read natively after the swap: above 126, so only the link
  // and the count are swapped and the DRNs stay as they were.
  Image f = DdrFixture(false);
  // The native value is 1, so this is refused only if the count is looked at after the swap, as
  // reading requires: 0x0100 is 256, above the limit of 126.
  f.u16(508, 0x0001); // bytes 01 00: big-endian 0x0100 after the swap
  std::vector<uint8_t> image = f.b;
  EXPECT_EQ(XlatIsiDDR(image.data(), image.size(), 1536, kIsiXlatAfterRead), FH_I65);
  EXPECT_EQ(memcmp(image.data(), f.b.data(), 504), 0);
  // The link's bytes 00 14 00 00 reversed, the count's 01 00 reversed.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 504, image.begin() + 510),
            (std::vector<uint8_t>{0x00, 0x00, 0x14, 0x00, 0x00, 0x01}));
  // Before writing, the count is read before the swap: 0x0100 again.
  image = f.b;
  // These bytes read natively as 0x0100 and would become a harmless 1 after a swap, so FH_I65
  // shows that the count was looked at first.
  image[508] = 0x00, image[509] = 0x01;
  EXPECT_EQ(XlatIsiDDR(image.data(), image.size(), 1536, kIsiXlatBeforeWrite), FH_I65);
  EXPECT_EQ(memcmp(image.data(), f.b.data(), 504), 0);

  // An empty list (DDRSector -1): the head image is left alone.
  image = DdrFixture(true).b;
  // With no list in the header the head's contents mean nothing, so the call succeeds without
  // touching a byte. The length is a separate check, made below with a list present: 511 bytes are
  // refused.
  EXPECT_EQ(XlatIsiDDR(image.data(), image.size(), kIsiNone, kIsiXlatAfterRead), FH_OK);
  EXPECT_EQ(image, DdrFixture(true).b);
  EXPECT_EQ(XlatIsiDDR(image.data(), 511, 1536, kIsiXlatAfterRead), FH_I60);
}

} // namespace
