// aam_info_test.cpp - what GETFILE learns of an AAM file (its stored
// search, the room of its FPOSIT record, its names), and the block layout
// a C host fills before PREP.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "indexed/aam_format.h"
#include "indexed/aam_info.h"
#include "support/aam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::AamFile;
using fhtest::AamShape;
using fhtest::Host;

constexpr uint16_t kForward = 2;

class AamInfoTest : public fhtest::AamFilesTest {
protected:
  // A 12-byte file keyed by columns 0-3 and 4-11, with three records.
  AamFile &Prepared() {
    AamFile &f = File();
    AamShape s;
    s.recordLength = 12;
    s.keys = {{0, 4}, {4, 8}};
    EXPECT_EQ(fhtest::PrepAam(f, s, data_, index_, FH_OPEN_EXCLUSIVE), 0);
    for (const char *r : {"1001ANVIL", "1002BOLTS", "2001ANCHOR"})
      EXPECT_EQ(fhtest::WriteAam(f, r), 0);
    return f;
  }

  static std::string Text(AamFile &f, size_t capacity, FhErrorCode *rc = nullptr) {
    std::vector<char> out(capacity + 4, 'Q');
    uint32_t n = 99;
    FhErrorCode st = AamInfoSearchText(&f.fcb, out.data(), capacity, &n);
    if (rc) *rc = st;
    EXPECT_EQ(strlen(out.data()), n);
    EXPECT_EQ(out[capacity], 'Q') << "nothing written beyond the capacity";
    return std::string(out.data(), n);
  }

  static std::string Names(AamFile &f, size_t capacity) {
    std::vector<char> out(capacity + 4, 'Q');
    uint32_t n = 99;
    EXPECT_EQ(AamInfoNames(&f.fcb, out.data(), capacity, &n), 0);
    EXPECT_EQ(strlen(out.data()), n);
    EXPECT_EQ(out[capacity], 'Q') << "nothing written beyond the capacity";
    return std::string(out.data(), n);
  }

  static int Read(AamFile &f, const char *search) {
    uint16_t fw = kForward;
    Host().u.overFlag = 0;
    return FhReadA(&f.fcb, &fw, 0, 0, search);
  }
};

// The header fields a C host writes, written through the published
// offsets only into raw block bytes, make the same index as the struct
// fields: PREP takes them and a search of the second key finds its record.
TEST_F(AamInfoTest, PublishedOffsetsFillTheHeaderPrepReads) {
  AamFile &f = File();
  uint8_t *raw = reinterpret_cast<uint8_t *>(f.block.get());
  uint8_t *h = raw + FH_AAMBLOCK_HEADER;
  const uint16_t recordLength = 12, selectColumn = 0;
  const int16_t starts[2] = {0, static_cast<int16_t>(4 | FH_AAMHDR_KEY_EXCLUDED)};
  const int16_t start3 = 4;
  const uint16_t lengths[3] = {4, 8, 8};
  memcpy(h + FH_AAMHDR_RECORD_LENGTH, &recordLength, FH_AAMHDR_RECORD_LENGTH_SIZE);
  memcpy(h + FH_AAMHDR_SELECT_COLUMN, &selectColumn, FH_AAMHDR_SELECT_COLUMN_SIZE);
  h[FH_AAMHDR_SELECT_LENGTH] = 1;
  h[FH_AAMHDR_SELECT_OPERATOR] = FH_AAMHDR_SELECT_NOT_EQUAL;
  h[FH_AAMHDR_SELECT_VALUE] = '9';
  h[FH_AAMHDR_MATCH_CHAR] = '*';
  memcpy(h + FH_AAMHDR_KEY_STARTS, starts, sizeof starts);
  memcpy(h + FH_AAMHDR_KEY_STARTS + 2 * FH_AAMHDR_KEY_START_SIZE, &start3, sizeof start3);
  memcpy(h + FH_AAMHDR_KEY_LENGTHS, lengths, sizeof lengths);
  raw[FH_AAMBLOCK_FLAGS] = FH_AAMBLOCK_UPPER_KEYS;

  const AamHeader &hdr = f.b().header;
  EXPECT_EQ(hdr.recordLength, 12);
  EXPECT_EQ(hdr.selectLength, 1);
  EXPECT_EQ(hdr.selectOperator, kAamSelectNotEqual);
  EXPECT_EQ(hdr.selectValue[0], '9');
  EXPECT_EQ(hdr.matchChar, '*');
  EXPECT_EQ(hdr.keyStart[1], static_cast<int16_t>(4 | kAamKeyExcluded));
  EXPECT_EQ(hdr.keyStart[2], 4);
  EXPECT_EQ(hdr.keyLength[2], 8);
  EXPECT_EQ(hdr.keyLength[3], 0);

  f.fcb.recordLength = 12;
  f.fcb.fileFlags = FH_FILE_FIXED;
  f.fcb.eorType = 2;
  ASSERT_EQ(FhPrepA(&f.fcb, data_.c_str(), index_.c_str(), FH_OPEN_EXCLUSIVE), 0);
  EXPECT_TRUE(f.b().flags & kAamBUpperKeys);
  for (const char *r : {"1001anvil", "9001anvil", "1002bolts"})
    ASSERT_EQ(fhtest::WriteAam(f, r), 0);

  // The header as the file holds it carries the host's fields and the
  // case flag PREP derived from the block's.
  std::string file = fhtest::ReadFile(index_);
  ASSERT_GE(file.size(), kAamHeaderSize);
  AamHeader disk;
  ASSERT_EQ(AamHeaderDecode(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &disk,
                            nullptr),
            0);
  EXPECT_EQ(disk.recordLength, 12);
  EXPECT_EQ(disk.matchChar, '*');
  EXPECT_TRUE(disk.flags & kAamHUpperKeys);
  EXPECT_EQ(disk.keyLength[1], 8);

  // Key 3 (hashed, columns 4-11) without regard to case, with the match
  // character; record 9001 is left out by the select condition.
  ASSERT_EQ(Read(f, "03LAN*I"), 0);
  ASSERT_FALSE(Host().u.overFlag);
  EXPECT_EQ(Host().readRecord, "1001anvil   ");
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_TRUE(Host().u.overFlag);
  // Key 2 is excluded from hashing yet still checked.
  ASSERT_EQ(Read(f, "03FANV\r02FIL"), 0);
  ASSERT_FALSE(Host().u.overFlag);
  EXPECT_EQ(Host().readRecord, "1001anvil   ");
  ASSERT_EQ(Read(f, "03FANV\r02FIX"), 0);
  EXPECT_TRUE(Host().u.overFlag);
  // Alone it flags no bucket: no search can be made of it.
  EXPECT_EQ(Read(f, "02FBOL"), FH_I46);
}

TEST_F(AamInfoTest, SearchTextIsTheStoredTextBounded) {
  AamFile &f = Prepared();
  FhErrorCode rc = 1;
  EXPECT_EQ(Text(f, 64, &rc), "") << "no search yet";
  EXPECT_EQ(rc, 0);

  const std::string search = "02LAN\r01F0";
  ASSERT_EQ(Read(f, search.c_str()), 0);
  EXPECT_EQ(Host().readRecord, "1001ANVIL   ");
  EXPECT_EQ(Text(f, 64), search);
  EXPECT_EQ(Text(f, search.size() + 1), search) << "exactly room for text and NUL";
  EXPECT_EQ(Text(f, 5), search.substr(0, 4));
  EXPECT_EQ(Text(f, 1), "");

  // READKG keeps the text; a shorter search replaces it in the same room.
  ASSERT_EQ(FhReadKG(&f.fcb, nullptr, 0), 0);
  EXPECT_EQ(Host().readRecord, "2001ANCHOR  ");
  EXPECT_EQ(Text(f, 64), search);
  ASSERT_EQ(Read(f, "02XBOLTS"), 0);
  EXPECT_EQ(Text(f, 64), "02XBOLTS");
  // A null search repeats the stored one.
  ASSERT_EQ(Read(f, nullptr), 0);
  EXPECT_EQ(Text(f, 64), "02XBOLTS");
}

TEST_F(AamInfoTest, PositionSizeIsWhatFpositWrites) {
  AamFile &f = Prepared();
  uint32_t size = 0;
  ASSERT_EQ(AamInfoPositionSize(&f.fcb, &size), 0);
  EXPECT_EQ(size, 24u) << "no text stored";

  for (const char *search : {"02LAN\r01F0", "02XBOLTS", "01L1"}) {
    ASSERT_EQ(Read(f, search), 0);
    ASSERT_EQ(AamInfoPositionSize(&f.fcb, &size), 0);
    EXPECT_EQ(size, 24 + strlen(search) + 1) << search;
    // A buffer of exactly that size is enough for FPOSIT, one byte less is not.
    std::vector<uint8_t> buf(size);
    uint32_t room = size - 1;
    EXPECT_EQ(FhFpositA(&f.fcb, buf.data(), &room), FH_I29);
    room = size;
    ASSERT_EQ(FhFpositA(&f.fcb, buf.data(), &room), 0);
    EXPECT_EQ(room, size);
  }
}

TEST_F(AamInfoTest, NamesAreDataIndexAndTheCommandLine) {
  AamFile &f = Prepared();
  ASSERT_NE(f.fcb.path, nullptr);
  ASSERT_NE(f.b().path, nullptr);
  EXPECT_EQ(std::string(f.fcb.path), data_);
  EXPECT_EQ(std::string(f.b().path), index_);
  const std::string whole = data_ + "," + index_ + ",L12 -1-4,5-12";
  EXPECT_EQ(Names(f, 2000), whole);
  EXPECT_EQ(Names(f, whole.size() + 1), whole);
  EXPECT_EQ(Names(f, 8), whole.substr(0, 7));

  // After OPEN the same names come back.
  ASSERT_EQ(FhCloseA(&f.fcb, 0), 0);
  AamFile &g = File();
  ASSERT_EQ(FhOpenA(&g.fcb, index_.c_str(), 0, FH_OPEN_EXCLUSIVE), 0);
  EXPECT_EQ(Names(g, 2000), whole);
}

// Long names are cut so that the answer, its NUL included, fits the
// 1000-byte scratch area.
TEST_F(AamInfoTest, NamesNeverExceedTheScratchArea) {
  static_assert(kAamInfoNamesMax == sizeof(GlobalFhData::scratchArea));
  AamFile &f = File();
  std::string data(700, 'd'), index(700, 'i');
  f.fcb.stateFlags = FH_KIND_AAM;
  f.fcb.path = data.data();
  f.b().path = index.data();
  std::string got = Names(f, 4000);
  ASSERT_EQ(got.size(), kAamInfoNamesMax - 1);
  EXPECT_EQ(got, (data + "," + index).substr(0, kAamInfoNamesMax - 1));
  EXPECT_EQ(Names(f, 702), data + ",") << "the caller's smaller buffer wins";
  f.fcb.path = nullptr;
  f.b().path = nullptr;
  EXPECT_EQ(Names(f, 4000), ",,") << "a closed file has no names";
}

TEST_F(AamInfoTest, RefusesWhatIsNoAamFile) {
  AamFile &f = Prepared();
  ASSERT_EQ(Read(f, "01L1"), 0);
  char out[16];
  uint32_t n = 7, size = 7;
  EXPECT_EQ(AamInfoSearchText(nullptr, out, sizeof out, &n), FH_I05);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(AamInfoSearchText(&f.fcb, out, 0, &n), FH_I05);
  EXPECT_EQ(AamInfoPositionSize(nullptr, &size), FH_I05);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(AamInfoNames(&f.fcb, out, 0, &n), FH_I05);

  // An FCB of another kind has no AAM block to look into.
  FCB other = f.fcb;
  other.stateFlags = static_cast<uint8_t>((other.stateFlags & ~FH_KIND_MASK) | FH_KIND_ISAM);
  memset(out, 'Q', sizeof out);
  EXPECT_EQ(AamInfoSearchText(&other, out, sizeof out, &n), FH_I05);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(AamInfoPositionSize(&other, &size), FH_I05);
  EXPECT_EQ(AamInfoNames(&other, out, sizeof out, &n), FH_I05);
  other.stateFlags = f.fcb.stateFlags;
  other.kindBlock = nullptr;
  EXPECT_EQ(AamInfoNames(&other, out, sizeof out, &n), FH_I05);
}

} // namespace
