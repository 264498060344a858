// isam_compact_test.cpp - INDEX compaction of indexes fragmented by the
// runtime's inserts and deletes, in all four modes, in either byte order,
// with deleted-record chains, and under write failures; and the engine's
// own in-process compaction.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "indexed/isam_update.h"
#include "support/isam_checker.h"
#include "support/isam_files.h"
#include "support/child_process.h"
#include "support/lock_child.h"
#include "support/test_constants.h"
#include "tests/utilities/sort_fixture.h"

namespace {

using sortfix::U16;
using sortfix::U32;

std::string Record(int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%05dxxxxxxxxxxxxxxx", n);
  return std::string(buf, 20);
}

class IsamCompactTest : public UtilityTest {
protected:
  // An index of 600 records, then 300 runtime inserts and 250 deletes.
  void Fragmented(const std::string &index = "data.isi") {
    std::string data;
    for (int i = 0; i < 600; i++) data += Record(i * 2) + "\n";
    fhtest::WriteFile(Path("data.txt"), data);
    ASSERT_EQ(Run("data.txt," + index + " -1-5", false), 0) << AllMessages();
    fhtest::IsamFile f;
    ASSERT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(20), Path(index), 0), 0);
    for (int i = 0; i < 300; i++)
      ASSERT_EQ(fhtest::WriteIsam(f.fcb, Record(i * 4 + 1) + "\n"), 0) << i;
    for (int i = 0; i < 250; i++) {
      std::string key = Record(i * 4).substr(0, 5);
      ASSERT_EQ(FhDeleteI(&f.fcb, key.data(), 5, 0), 0) << key;
    }
    ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  }
  fhtest::IsamCheck Check(const std::string &rel) {
    fhtest::IsamCheck k = fhtest::CheckIsamFile(Path(rel));
    EXPECT_TRUE(k.ok) << rel << ": " << k.why;
    return k;
  }
};

TEST_F(IsamCompactTest, EveryModeKeepsTheKeysAndDropsTheFreeSectors) {
  struct Row {
    const char *command;
    const char *output;
  };
  const Row rows[] = {{"data.isi -c", "data.isi"},
                      {"data.isi -c=0", "data.isi"},
                      {"data.isi -c=1", "data.isi"},
                      {"data.isi -c=3", "data.isi"},
                      {"data.isi,new.isi -c", "new.isi"}};
  for (const Row &row : rows) {
    Fragmented();
    fhtest::IsamCheck before = Check("data.isi");
    ASSERT_EQ(before.Keys().size(), 650u);
    std::string old = fhtest::ReadFile(Path("data.isi"));
    host->infoMessages.clear();
    ASSERT_EQ(Run(row.command, false), 0) << row.command << AllMessages();
    fhtest::IsamCheck after = Check(row.output);
    EXPECT_EQ(after.Keys(), before.Keys()) << row.command;
    std::string f = fhtest::ReadFile(Path(row.output));
    EXPECT_EQ(U32(f, 24), 0xFFFFFFFFu) << row.command;
    EXPECT_EQ(U32(f, 32), U32(old, 32) + 1) << row.command;
    EXPECT_EQ(U32(f, 44), 650u);
    EXPECT_NE(AllMessages().find("650 records, "), std::string::npos) << AllMessages();
    EXPECT_FALSE(Exists("data.isi.bak")) << row.command;
    if (std::string(row.output) == "new.isi") {
      // The stored command names the new index; the old one is untouched.
      std::string cmd(f.data() + 496);
      EXPECT_NE(cmd.find("new.isi"), std::string::npos) << cmd;
      EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), old);
    }
  }
}

TEST_F(IsamCompactTest, AThreeSectorChainMovesBehindTheControlSectors) {
  std::string data;
  for (int i = 0; i < 300; i++) data += std::string(21, '\0');
  for (int i = 0; i < 50; i++) data += Record(i) + "\n";
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,data.isi -1-5", false), 0) << AllMessages();
  fhtest::IsamCheck before = Check("data.isi");
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  fhtest::IsamCheck after = Check("data.isi");
  EXPECT_EQ(after.Keys(), before.Keys());
  std::set<uint32_t> a(after.deletedDrns.begin(), after.deletedDrns.end()),
      b(before.deletedDrns.begin(), before.deletedDrns.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 300u);
  std::string f = fhtest::ReadFile(Path("data.isi"));
  EXPECT_EQ(U32(f, 16), 3u);
  EXPECT_EQ(U32(f, 48), 300u);
  EXPECT_EQ(U32(f, 1536 + 504), 4u);
  EXPECT_EQ(U32(f, 2048 + 504), 5u);
  EXPECT_EQ(U32(f, 2560 + 504), 0xFFFFFFFFu);
  for (auto &s : after.sectors) {
    if (s.first != 2) {
      EXPECT_GE(s.first, 6u);
    }
  }
  EXPECT_NE(AllMessages().find("50 records, 300 deleted entries\n"), std::string::npos);

  // An append file's index loses its list.
  f[6] = static_cast<char>(f[6] | 0x20);
  fhtest::WriteFile(Path("data.isi"), f);
  host->infoMessages.clear();
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  EXPECT_NE(AllMessages().find("Deleted Data Record sectors purged from ISI!"), std::string::npos);
  fhtest::IsamCheck dropped = Check("data.isi");
  EXPECT_TRUE(dropped.deletedDrns.empty());
  EXPECT_EQ(dropped.Keys(), before.Keys());
  EXPECT_EQ(U32(fhtest::ReadFile(Path("data.isi")), 16), 0xFFFFFFFFu);
}

// The file in the other byte order, sector by sector from the checker's map.
std::string Swapped(const std::string &native, const fhtest::IsamCheck &k) {
  std::string f = native;
  uint8_t *p = reinterpret_cast<uint8_t *>(&f[0]);
  uint16_t cbTotal = static_cast<uint16_t>((k.h.KeyLength + 15) & ~3u);
  for (auto &s : k.sectors) XlatIsiTree(p + size_t(s.first) * 512, 512, cbTotal);
  uint32_t at = k.h.DDRSector;
  while (at != 0xFFFFFFFFu) {
    uint8_t *s = p + size_t(at) * 512;
    uint32_t next;
    memcpy(&next, s + 504, 4);
    XlatIsiDDR(s, 512, 0, kIsiXlatBeforeWrite);
    at = next;
  }
  XlatIsiHeader(p, 1024);
  std::swap(p[4], p[5]);
  return f;
}

TEST_F(IsamCompactTest, ASwappedIndexStaysSwapped) {
  std::string data;
  for (int i = 0; i < 130; i++) data += std::string(21, '\0');
  for (int i = 0; i < 400; i++) data += Record((i * 37) % 400) + "\n";
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,data.isi -1-5", false), 0) << AllMessages();
  fhtest::IsamCheck native = Check("data.isi");
  std::string swapped = Swapped(fhtest::ReadFile(Path("data.isi")), native);
  fhtest::WriteFile(Path("data.isi"), swapped);
  fhtest::IsamCheck before = Check("data.isi");
  ASSERT_EQ(before.Keys(), native.Keys());
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  std::string f = fhtest::ReadFile(Path("data.isi"));
  EXPECT_EQ(static_cast<uint8_t>(f[4]), 0xFC);
  EXPECT_EQ(static_cast<uint8_t>(f[5]), 0x03);
  fhtest::IsamCheck after = Check("data.isi");
  EXPECT_EQ(after.Keys(), native.Keys());
  EXPECT_EQ(after.deletedDrns.size(), 130u);
  EXPECT_EQ(after.h.SpinCntr, 1u);
}

// The indexes that tests/indexed/fixtures/make_isam_fixtures.py writes
// with struct straight from the format tables, big-endian, in number and
// byte form: a compaction keeps their order, and the raw bytes read back in
// that order hold the same keys, the deleted records and the new counters.
std::string FixtureDir() {
  if (const char *src = getenv("FH_SOURCE_DIR"))
    return std::string(src) + "/tests/indexed/fixtures";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../indexed/fixtures";
}

uint32_t BigU32(const std::string &f, size_t at) {
  const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t BigU16(const std::string &f, size_t at) {
  const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST_F(IsamCompactTest, AStructWrittenBigEndianIndexStaysBigEndian) {
  for (bool numberForm : {true, false}) {
    const std::string name = numberForm ? "current_be_number.isi" : "current_be_byte.isi";
    SCOPED_TRACE(name);
    const std::string image = fhtest::ReadFile(FixtureDir() + "/" + name);
    ASSERT_EQ(image.size(), 4096u);
    // "<key as hex> <dup> <DRN>" lines in key order, then "ddr <DRN> ...".
    std::istringstream keys(fhtest::ReadFile(FixtureDir() + "/" + name + ".keys"));
    std::vector<std::pair<std::string, uint32_t>> entries;
    std::vector<uint32_t> deleted;
    std::string word;
    while (keys >> word) {
      if (word == "ddr") {
        uint32_t drn;
        while (keys >> drn) deleted.push_back(drn);
        break;
      }
      std::string key;
      for (size_t i = 0; i + 1 < word.size(); i += 2)
        key.push_back(static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16)));
      unsigned dup, drn;
      keys >> dup >> drn;
      entries.push_back({key, drn});
    }
    ASSERT_EQ(entries.size(), 20u);
    ASSERT_EQ(deleted.size(), 2u);
    // The data file the header names: 22 slots of 21 bytes, a keyed one
    // holding its key and its slot number.
    std::vector<std::string> slots(22, std::string(20, ' ') + "\n");
    for (auto &e : entries) {
      uint32_t slot = numberForm ? e.second : e.second / 21;
      ASSERT_LT(slot, 22u);
      char tail[16];
      snprintf(tail, sizeof tail, "%010u", slot);
      slots[slot] = e.first + tail + "\n";
    }
    std::string data;
    for (auto &r : slots) data += r;
    fhtest::WriteFile(Path("fixture.dat"), data);
    fhtest::WriteFile(Path(name), image);
    ASSERT_EQ(Check(name).Keys(), entries);

    ASSERT_EQ(Run(name + " -c", false), 0) << AllMessages();
    const std::string f = fhtest::ReadFile(Path(name));
    EXPECT_EQ(f.substr(0, 6), std::string("KISI\xFC\x03", 6));
    EXPECT_EQ(BigU16(f, 8), 20u);
    EXPECT_EQ(BigU16(f, 10), 10u);
    EXPECT_EQ(BigU32(f, 12), BigU32(image, 12)); // NextSeqDRN
    EXPECT_EQ(BigU32(f, 16), numberForm ? 3u : 1536u);
    EXPECT_EQ(BigU32(f, 24), 0xFFFFFFFFu);        // no free sector
    EXPECT_EQ(BigU32(f, 32), 0x00012345u + 1);   // SpinCntr
    EXPECT_EQ(BigU32(f, 40), 0x11223344u);       // carried as it was
    EXPECT_EQ(BigU32(f, 44), 20u);
    EXPECT_EQ(BigU32(f, 48), 2u);
    EXPECT_EQ(BigU16(f, 112 + 2), 10u);           // the key table
    // The deleted-record head, big-endian, with the marks.
    EXPECT_EQ(BigU16(f, 1536 + 508), 2u);
    EXPECT_EQ(BigU32(f, 1536 + 504), 0xFFFFFFFFu);
    EXPECT_EQ(BigU32(f, 1536), deleted[0]);
    EXPECT_EQ(BigU32(f, 1536 + 4), deleted[1]);
    EXPECT_EQ(static_cast<uint8_t>(f[1536 + 510]), 0xF9);
    EXPECT_EQ(static_cast<uint8_t>(f[1536 + 511]), 0xFD);
    // The root's level and count: 20 entries of 24 bytes fit one bottom
    // sector, which the root is.
    EXPECT_EQ(static_cast<uint8_t>(f[1024 + 500]), 20u);
    EXPECT_EQ(BigU16(f, 1024 + 506), 0u);
    EXPECT_EQ(BigU32(f, 1024), entries[0].second);
    fhtest::IsamCheck after = Check(name);
    // Equal keys are numbered anew in file order.
    std::vector<std::pair<std::string, uint32_t>> byPosition = entries;
    std::stable_sort(byPosition.begin(), byPosition.end());
    EXPECT_EQ(after.Keys(), byPosition);

    // READKS through the verbs in the file's order.
    fhtest::IsamFile k;
    ASSERT_EQ(fhtest::OpenIsam(k.fcb, fhtest::FixedRecords(20), Path(name), 0), 0);
    std::vector<std::string> read;
    std::string first = fhtest::ReadOutcome(
        FhReadI(&k.fcb, nullptr, 0, 0, byPosition[0].first.data(), 10));
    read.push_back(first);
    for (size_t i = 1; i <= byPosition.size(); i++)
      read.push_back(fhtest::ReadOutcome(FhReadKS(&k.fcb, nullptr, 0)));
    ASSERT_EQ(FhCloseI(&k.fcb, 0), 0);
    ASSERT_EQ(read.size(), byPosition.size() + 1);
    for (size_t i = 0; i < byPosition.size(); i++) {
      uint32_t slot = numberForm ? byPosition[i].second : byPosition[i].second / 21;
      char tail[16];
      snprintf(tail, sizeof tail, "%010u", slot);
      EXPECT_EQ(read[i], byPosition[i].first + tail) << i;
    }
    EXPECT_EQ(read.back(), "OVER");
  }
  fhtest::FreeLockNodePool();
}

// A data file whose records end in CR alone: every entry's slot is the
// record length + 1, in the build, after runtime inserts and deletes, and
// after a compaction, and READKS finds each record at DRN x 21.
TEST_F(IsamCompactTest, ACrFileKeepsItsSlotLength) {
  std::map<std::string, std::string> model; // key -> record
  std::string data;
  for (int i = 0; i < 200; i++) {
    std::string r = Record((i * 37) % 200 * 3);
    model[r.substr(0, 5)] = r;
    data += r + "\r";
  }
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,data.isi -1-5", false), 0) << AllMessages();
  std::string f = fhtest::ReadFile(Path("data.isi"));
  EXPECT_EQ(static_cast<uint8_t>(f[6]) & 0xC0, 0);   // end of record: CR
  EXPECT_EQ(U16(f, 8), 20u);                          // TxtRecLen
  EXPECT_EQ(U32(f, 12), 200u);                        // NextSeqDRN
  const fhtest::IsamShape cr = {.recordLength = 20, .fileFlags = FH_FILE_FIXED, .eorType = 0};
  {
    fhtest::IsamFile k;
    ASSERT_EQ(fhtest::OpenIsam(k.fcb, cr, Path("data.isi"), 0), 0);
    for (int i = 0; i < 60; i++) {
      std::string r = Record(i * 3 + 1);
      ASSERT_EQ(fhtest::WriteIsam(k.fcb, r + "\r"), 0) << i;
      model[r.substr(0, 5)] = r;
    }
    for (int i = 0; i < 50; i++) {
      std::string key = Record(i * 6).substr(0, 5);
      ASSERT_EQ(FhDeleteI(&k.fcb, key.data(), 5, 0), 0) << key;
      model.erase(key);
    }
    ASSERT_EQ(FhCloseI(&k.fcb, 0), 0);
  }
  EXPECT_EQ(fhtest::ReadFile(Path("data.txt")).size() % 21, 0u);
  ASSERT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  fhtest::IsamCheck after = Check("data.isi");
  ASSERT_EQ(after.order.size(), model.size());
  auto m = model.begin();
  for (const fhtest::IsamEntry &e : after.order) {
    EXPECT_EQ(e.key, m->first);
    EXPECT_EQ(e.recordLength, 21u) << e.key;
    ++m;
  }
  // The writes came first, at the end of the file; the deletes left 50.
  EXPECT_EQ(after.deletedDrns.size(), 50u);
  fhtest::IsamFile k;
  ASSERT_EQ(fhtest::OpenIsam(k.fcb, cr, Path("data.isi"), 0), 0);
  ASSERT_EQ(fhtest::ReadOutcome(FhReadI(&k.fcb, nullptr, 0, 0, model.begin()->first.data(), 5)),
            model.begin()->second);
  for (auto it = std::next(model.begin()); it != model.end(); ++it)
    ASSERT_EQ(fhtest::ReadOutcome(FhReadKS(&k.fcb, nullptr, 0)), it->second);
  EXPECT_EQ(fhtest::ReadOutcome(FhReadKS(&k.fcb, nullptr, 0)), "OVER");
  ASSERT_EQ(FhCloseI(&k.fcb, 0), 0);
  fhtest::FreeLockNodePool();
}

// A deleted-record chain that loops, leaves the file, links into the
// control sectors or holds too many entries is refused before anything is
// written: a loop copied sector after sector would fill the disk.
TEST_F(IsamCompactTest, ABrokenDeletedRecordChainIsRefused) {
  std::string data;
  for (int i = 0; i < 130; i++) data += std::string(21, '\0');
  for (int i = 0; i < 50; i++) data += Record(i) + "\n";
  fhtest::WriteFile(Path("data.txt"), data);
  ASSERT_EQ(Run("data.txt,data.isi -1-5", false), 0) << AllMessages();
  const std::string built = fhtest::ReadFile(Path("data.isi"));
  ASSERT_EQ(U32(built, 16), 3u);
  const uint32_t second = U32(built, 1536 + 504);
  ASSERT_GE(second, 4u);
  ASSERT_EQ(U32(built, second * 512 + 504), 0xFFFFFFFFu);
  const uint32_t sectors = static_cast<uint32_t>(built.size() / 512);
  struct Row {
    const char *what;
    size_t at;
    uint32_t value;
    bool u16;
  };
  const Row rows[] = {
      {"the second sector links to itself", second * 512 + 504, second, false},
      {"the second sector links back to the head", second * 512 + 504, 3, false},
      {"a link past the end", second * 512 + 504, sectors + 5, false},
      {"a link into the header", second * 512 + 504, 1, false},
      {"a count above 126", second * 512 + 508, 127, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string f = built;
    if (row.u16) {
      uint16_t v = static_cast<uint16_t>(row.value);
      memcpy(&f[row.at], &v, 2);
    } else {
      memcpy(&f[row.at], &row.value, 4);
    }
    fhtest::WriteFile(Path("data.isi"), f);
    host->infoMessages.clear();
    EXPECT_EQ(Run("data.isi -c", false), -163);
    EXPECT_NE(
        AllMessages().find("Invalid ISI Deleted Record count for file named:  data.isi.\n"),
        std::string::npos)
        << AllMessages();
    EXPECT_TRUE(fhtest::ReadFile(Path("data.isi")) == f);
    EXPECT_FALSE(Exists("data.isi.bak"));
  }
}

// Fails the n-th write (gAll: the n-th and the one after it).
int gLeft;
bool gAll;
bool Fail() {
  --gLeft;
  return gAll ? (gLeft == 0 || gLeft == -1) : gLeft == 0;
}
ssize_t FailingWrite(int fd, const void *d, size_t n) {
  if (Fail()) {
    errno = ENOSPC;
    return -1;
  }
  return kSysDefault.write(fd, d, n);
}
ssize_t FailingPwrite(int fd, const void *d, size_t n, off_t at) {
  if (Fail()) {
    errno = ENOSPC;
    return -1;
  }
  return kSysDefault.pwrite(fd, d, n, at);
}

TEST_F(IsamCompactTest, AFailedInPlaceCompactionIsUndone) {
  Fragmented();
  const std::string copy = fhtest::ReadFile(Path("data.isi"));
  for (int nth = 1; nth <= 12; nth++) {
    gLeft = nth;
    gAll = false;
    gSys.write = FailingWrite;
    gSys.pwrite = FailingPwrite;
    int rc = Run("data.isi -c=3", false);
    gSys = kSysDefault;
    if (rc == 0) {
      // Past the last write: a good compaction; start again from the copy.
      Check("data.isi");
    } else {
      EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), copy) << nth << AllMessages();
    }
    EXPECT_FALSE(Exists("data.isi.bak")) << nth;
    fhtest::WriteFile(Path("data.isi"), copy);
  }
  // A restore that fails too keeps the backup and leaves no valid header.
  gLeft = 3; // the backup and one placeholder are written; the root and the restore fail
  gAll = true;
  gSys.write = FailingWrite;
  gSys.pwrite = FailingPwrite;
  host->infoMessages.clear();
  int rc = Run("data.isi -c=3", false);
  gSys = kSysDefault;
  ASSERT_NE(rc, 0);
  ASSERT_TRUE(Exists("data.isi.bak")) << AllMessages();
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi.bak")), copy);
  EXPECT_NE(AllMessages().find("data.isi.bak"), std::string::npos) << AllMessages();
  fhtest::IsamFile r;
  EXPECT_NE(fhtest::OpenIsam(r.fcb, fhtest::FixedRecords(20), Path("data.isi"), 0), 0);
  // An existing backup is never overwritten.
  fhtest::WriteFile(Path("data.isi"), copy);
  host->infoMessages.clear();
  EXPECT_EQ(Run("data.isi -c=3", false), -167);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), copy);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi.bak")), copy);
}

TEST_F(IsamCompactTest, TheEngineCompactsInProcessWhateverThePath) {
  const std::string name = "-a b,c\"d;.isi";
  Fragmented("x.isi");
  ASSERT_EQ(rename(Path("x.isi").c_str(), Path(name).c_str()), 0);
  fhtest::IsamCheck before = Check(name);
  fhtest::IsamFile f;
  ASSERT_EQ(fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(20), Path(name), 0), 0);
  EXPECT_EQ(IsamCompact(&f.d()), 0);
  fhtest::IsamCheck after = Check(name);
  EXPECT_EQ(after.Keys(), before.Keys());
  EXPECT_EQ(after.h.FreeSector, 0xFFFFFFFFu);
  // The open file goes on working over the rebuilt tree.
  ASSERT_EQ(fhtest::WriteIsam(f.fcb, Record(99999) + "\n"), 0);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  EXPECT_EQ(Check(name).Keys().size(), before.Keys().size() + 1);
}

// c and c=3 demand that the compaction name the index it rewrites.
TEST_F(IsamCompactTest, RefusalsBeforeAnythingIsWritten) {
  Fragmented();
  const std::string copy = fhtest::ReadFile(Path("data.isi"));
  EXPECT_EQ(Run("data.isi,other.isi -c=0", false), -128);
  EXPECT_EQ(Run("data.isi,other.isi -c=3", false), -128);
  EXPECT_FALSE(Exists("other.isi"));
  std::string bad = copy;
  memcpy(&bad[496], "nocommas", 9);
  fhtest::WriteFile(Path("data.isi"), bad);
  EXPECT_EQ(Run("data.isi,other.isi -c", false), -164);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), bad);
  // A key length out of bounds, a record length of 0: not an index to rebuild.
  bad = copy;
  bad[10] = static_cast<char>(200);
  fhtest::WriteFile(Path("data.isi"), bad);
  EXPECT_EQ(Run("data.isi -c", false), -102);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), bad);
  bad = copy;
  fhtest::IsamCheck k = fhtest::CheckIsamImage(std::vector<uint8_t>(copy.begin(), copy.end()));
  uint32_t leaf = k.sectors.rbegin()->first;
  bad[size_t(leaf) * 512 + 10] = 0;
  bad[size_t(leaf) * 512 + 11] = 0;
  fhtest::WriteFile(Path("data.isi"), bad);
  EXPECT_EQ(Run("data.isi -c", false), -102);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), bad);
  (void)U16;
}

TEST_F(IsamCompactTest, OtherProcessesAndTheHostsLocks) {
  Fragmented();
  const std::string copy = fhtest::ReadFile(Path("data.isi"));
  fhtest::ChildProcess child;
  ASSERT_TRUE(child.Start(fhtest::LockChild(Path("data.txt"))));
  // Another process has the data file open: no exclusive compaction.
  ASSERT_EQ(child.Ask("lock r " + fhtest::Num(fhtest::kOpenModeByte) + " 1"), "0");
  EXPECT_EQ(Run("data.isi -c=1", false), -170);
  EXPECT_EQ(fhtest::ReadFile(Path("data.isi")), copy);
  // The shared modes run beside it.
  EXPECT_EQ(Run("data.isi -c", false), 0) << AllMessages();
  Check("data.isi");
  ASSERT_EQ(child.Ask("unlock " + fhtest::Num(fhtest::kOpenModeByte) + " 1"), "0");

  // A host holding record locks compacts in place under c=3 and keeps them.
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  ASSERT_EQ(FhOpenD(&fcb, Path("data.txt").c_str(), fhtest::kOpenLf, 0), 0);
  fcb.lockFlags |= kLockRecordMode;
  ASSERT_EQ(LockFileRecord(&fcb, 4, 1), 0);
  ASSERT_EQ(child.Ask("probe 4 1"), "W");
  EXPECT_EQ(Run("data.isi -c=3", false), 0) << AllMessages();
  EXPECT_EQ(child.Ask("probe 4 1"), "W");
  ASSERT_EQ(FhCloseD(&fcb, 0), 0);
  child.Stop();
  fhtest::FreeLockNodePool();
}

} // namespace
