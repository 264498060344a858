// The ISAM record verbs on files made by PREP: reads by key, prefix and in
// key order both ways, counts, writes with and without keys, INSERT of a
// record written through another FCB, UPDATE and DELETE, each checked on
// the data file's bytes and against a model of the keys.
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "indexed/isam_io.h"
#include "support/isam_files.h"
#include "support/test_host.h"

namespace {

using fhtest::Host;

constexpr uint16_t kRec = 20; // fixed records of 20 and LF
constexpr uint16_t kSlot = kRec + 1;

using fhtest::IsamFile;

class IsamVerbs : public fhtest::IsamFilesTest {
protected:
  // PREP over 20-character fixed records with the key text given.
  IsamFile &Prep(const char *keys = "1-5", uint32_t flags = FH_OPEN_EXCLUSIVE,
                 bool noDup = false) {
    IsamFile &f = File();
    Host().u.noDupNames = noDup ? 1 : 0;
    int keyLength = 0;
    FhErrorCode rc = fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(kRec), data_, index_, keys,
                                      flags, &keyLength);
    EXPECT_GT(keyLength, 0);
    EXPECT_EQ(rc, 0);
    Host().u.noDupNames = 0;
    return f;
  }

  IsamFile &Open(uint32_t flags) {
    IsamFile &f = File();
    EXPECT_EQ(fhtest::OpenIsam(f.fcb, {.recordLength = kRec, .fileFlags = FH_FILE_FIXED}, index_,
                               flags),
              0);
    return f;
  }

  static int Write(IsamFile &f, const std::string &record, const char *key = nullptr) {
    return fhtest::WriteIsam(f.fcb, record, key);
  }
  // READ by key: the record, "OVER" or "status N".
  static std::string Read(IsamFile &f, const std::string &key) {
    return Got(f, FhReadI(&f.fcb, nullptr, 0, 0, key.data(), static_cast<uint16_t>(key.size())));
  }
  static std::string Next(IsamFile &f) { return Got(f, FhReadKS(&f.fcb, nullptr, 0)); }
  static std::string Prior(IsamFile &f) { return Got(f, FhReadKP(&f.fcb, nullptr, 0)); }
  static std::string Got(IsamFile &, int rc) { return fhtest::ReadOutcome(rc); }
  static void BeforeRead() {
    Host().readRecord.clear();
    Host().u.overFlag = 0;
  }
  std::string DataBytes() const { return fhtest::ReadFile(data_); }
};

std::string Rec(const std::string &text) {
  std::string r = text;
  r.resize(kRec, ' ');
  return r;
}

TEST_F(IsamVerbs, WriteThenReadByKeyInKeyOrderAndCount) {
  IsamFile &f = Prep();
  for (const char *r : {"DELTA one", "ALPHA two", "CHARL three", "BRAVO four", "ECHO5 five"})
    ASSERT_EQ(Write(f, r), 0) << r;
  // Records lie in the data file in the order written, one slot each.
  std::string bytes = DataBytes();
  ASSERT_EQ(bytes.size(), 5u * kSlot);
  EXPECT_EQ(bytes.substr(kSlot, kSlot), Rec("ALPHA two") + "\n");

  BeforeRead();
  EXPECT_EQ(Read(f, "CHARL"), "CHARL three");
  BeforeRead();
  EXPECT_EQ(Next(f), "DELTA one");
  BeforeRead();
  EXPECT_EQ(Next(f), "ECHO5 five");
  BeforeRead();
  EXPECT_EQ(Next(f), "OVER");
  BeforeRead();
  EXPECT_EQ(Prior(f), "ECHO5 five") << "after OVER at the end, READKP gives the last key";
  // A key that is not there: OVER, and READKS gives the next greater key.
  BeforeRead();
  EXPECT_EQ(Read(f, "BZZZZ"), "OVER");
  BeforeRead();
  EXPECT_EQ(Next(f), "CHARL three");
  // Prefix reads compare the given bytes, blanks behind.
  BeforeRead();
  EXPECT_EQ(Read(f, "ALPHA"), "ALPHA two");

  uint32_t n = 99;
  EXPECT_EQ(FhCountI(&f.fcb, "B", 1, "D    ", 5, &n), 0);
  EXPECT_EQ(n, 2u); // BRAVO, CHARL ("DELTA" > "D    ")
  EXPECT_EQ(FhCountI(&f.fcb, "", 0, "ZZZZZ", 5, &n), 0);
  EXPECT_EQ(n, 5u);

  const char *key = nullptr;
  uint32_t len = 0;
  BeforeRead();
  EXPECT_EQ(Read(f, "DELTA"), "DELTA one");
  EXPECT_EQ(FhReadKeyI(&f.fcb, &key, &len), 0);
  EXPECT_EQ(std::string(key, len), "DELTA");
}

TEST_F(IsamVerbs, UpdateKeepsTheKeyAndDeleteEmptiesTheSlot) {
  IsamFile &f = Prep();
  ASSERT_EQ(Write(f, "AAAAA first"), 0);
  ASSERT_EQ(Write(f, "BBBBB second"), 0);
  BeforeRead();
  ASSERT_EQ(Read(f, "BBBBB"), "BBBBB second");
  Host().writeRecord = "BBBBB changed";
  ASSERT_EQ(FhUpdateI(&f.fcb, nullptr), 0);
  EXPECT_EQ(DataBytes().substr(kSlot, kSlot), Rec("BBBBB changed") + "\n");
  BeforeRead();
  EXPECT_EQ(Read(f, "BBBBB"), "BBBBB changed");

  ASSERT_EQ(FhDeleteI(&f.fcb, "AAAAA", 5, 0), 0);
  EXPECT_EQ(Host().u.overFlag, 0);
  EXPECT_EQ(DataBytes().substr(0, kSlot), std::string(kSlot, '\0'));
  BeforeRead();
  EXPECT_EQ(Read(f, "AAAAA"), "OVER");
  // Deleting a key that is not there is OVER and changes nothing.
  std::string before = DataBytes();
  EXPECT_EQ(FhDeleteI(&f.fcb, "ZZZZZ", 5, 0), 0);
  EXPECT_EQ(Host().u.overFlag, 1);
  EXPECT_EQ(DataBytes(), before);
  // The freed slot is reused by the next WRITE.
  ASSERT_EQ(Write(f, "CCCCC third"), 0);
  EXPECT_EQ(DataBytes().substr(0, kSlot), Rec("CCCCC third") + "\n");
  EXPECT_EQ(DataBytes().size(), 2u * kSlot);
}

TEST_F(IsamVerbs, WriteWithAKeyInsertsTheKeyFirstAndARefusedDuplicateWritesNothing) {
  IsamFile &f = Prep("1-5", FH_OPEN_EXCLUSIVE, /*noDup=*/true);
  ASSERT_EQ(Write(f, "anything", "KEY01"), 0);
  EXPECT_EQ(DataBytes(), Rec("anything") + "\n");
  EXPECT_EQ(Write(f, "other", "KEY01"), FH_I55);
  EXPECT_EQ(DataBytes(), Rec("anything") + "\n") << "the data file is unchanged";
  // Without a key the refused duplicate's record goes again and its slot
  // is reused.
  EXPECT_EQ(Write(f, "KEY01 from the record"), FH_I55);
  ASSERT_EQ(Write(f, "KEY02 next"), 0);
  BeforeRead();
  EXPECT_EQ(Read(f, "KEY02"), "KEY02 next");
  BeforeRead();
  EXPECT_EQ(Read(f, "KEY01"), "anything");
  uint32_t n = 0;
  EXPECT_EQ(FhCountI(&f.fcb, "", 0, "ZZZZZ", 5, &n), 0);
  EXPECT_EQ(n, 2u);
}

TEST_F(IsamVerbs, InsertIndexesTheRecordLastWrittenThroughAnotherFcb) {
  Prep("1-5", FH_OPEN_EXCLUSIVE);
  FhCloseI(&files_.back()->fcb, 0);
  IsamFile &a = Open(0);
  EXPECT_EQ(FhInsertI(&a.fcb, "XXXXX", 5), FH_I38) << "no record written before";
  ASSERT_EQ(Write(a, "ABCDE first"), 0);
  EXPECT_EQ(Host().u.lastIndexSlotSize, kSlot);
  EXPECT_EQ(Host().u.lastIndexPos, 0);
  IsamFile &b = Open(0);
  // The second index over the same data file: the record a wrote gets a
  // second key through b's index.
  ASSERT_EQ(FhInsertI(&b.fcb, "ZZZZZ", 5), 0);
  BeforeRead();
  EXPECT_EQ(Read(b, "ZZZZZ"), "ABCDE first");
  BeforeRead();
  EXPECT_EQ(Read(a, "ABCDE"), "ABCDE first");
}

TEST_F(IsamVerbs, ReadOnlyOpenRefusesChanges) {
  Prep();
  ASSERT_EQ(Write(*files_.back(), "AAAAA x"), 0);
  FhCloseI(&files_.back()->fcb, 0);
  IsamFile &r = Open(FH_OPEN_READONLY);
  EXPECT_EQ(Write(r, "BBBBB y"), FH_I26);
  EXPECT_EQ(FhDeleteI(&r.fcb, "AAAAA", 5, 0), FH_I26);
  BeforeRead();
  EXPECT_EQ(Read(r, "AAAAA"), "AAAAA x");
}

// Random verbs against a model of (key -> record) with duplicates, shared
// and exclusive: every read agrees with the model.
TEST_F(IsamVerbs, RandomVerbsFollowTheModel) {
  for (uint32_t flags : {uint32_t{FH_OPEN_EXCLUSIVE}, uint32_t{0}}) {
    SCOPED_TRACE(flags ? "exclusive" : "shared");
    IsamFile &f = Prep("1-3", flags);
    std::multimap<std::string, std::string> model; // key -> record, in write order
    std::mt19937 rng(7 + flags);
    int serial = 0;
    for (int step = 0; step < 1500; step++) {
      int op = rng() % 10;
      std::string key(3, 'A');
      for (char &c : key) c = static_cast<char>('A' + rng() % 6);
      if (op < 5) {
        std::string rec = key + " r" + std::to_string(serial++);
        ASSERT_EQ(Write(f, rec), 0);
        model.insert({key, rec});
      } else if (op < 7) {
        BeforeRead();
        std::string got = Read(f, key);
        auto it = model.lower_bound(key);
        if (it == model.end() || it->first != key) {
          ASSERT_EQ(got, "OVER") << key;
          // READKS goes on at the next greater key.
          BeforeRead();
          ASSERT_EQ(Next(f), it == model.end() ? "OVER" : it->second);
        } else {
          ASSERT_EQ(got, it->second) << key;
          auto next = std::next(it);
          BeforeRead();
          ASSERT_EQ(Next(f), next == model.end() ? "OVER" : next->second);
          BeforeRead();
          ASSERT_EQ(Prior(f), it->second);
        }
      } else if (op < 9) {
        auto it = model.lower_bound(key);
        ASSERT_EQ(FhDeleteI(&f.fcb, key.data(), 3, 0), 0);
        if (it == model.end() || it->first != key) {
          ASSERT_EQ(Host().u.overFlag, 1);
        } else {
          model.erase(it); // the value's first key goes
        }
        Host().u.overFlag = 0;
      } else {
        uint32_t n = 0;
        ASSERT_EQ(FhCountI(&f.fcb, "B", 1, "DZZ", 3, &n), 0);
        uint32_t want = 0;
        for (auto &[k, v] : model) want += k >= "B  " && k <= "DZZ";
        ASSERT_EQ(n, want);
      }
    }
    // The whole file in key order: a READ below every key, then READKS.
    BeforeRead();
    ASSERT_EQ(Read(f, "   "), "OVER");
    std::vector<std::string> forward;
    for (;;) {
      BeforeRead();
      std::string r = Next(f);
      if (r == "OVER") break;
      forward.push_back(r);
    }
    std::vector<std::string> want;
    for (auto &[k, v] : model) want.push_back(v);
    EXPECT_EQ(forward, want);
    FhCloseI(&f.fcb, 0);
    Fresh();
  }
}

} // namespace

namespace {

// READ in file order goes over the data file's slots; a deleted record
// (its slot all NUL bytes) is no record.
TEST_F(IsamVerbs, SequentialReadGoesInFileOrderOverDeletedRecords) {
  IsamFile &f = Prep();
  for (const char *r : {"CCCCC one", "AAAAA two", "BBBBB three"}) ASSERT_EQ(Write(f, r), 0);
  ASSERT_EQ(FhDeleteI(&f.fcb, "AAAAA", 5, 0), 0);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  IsamFile &g = Open(0); // a fresh open stands at the first record
  std::vector<std::string> got;
  for (int i = 0; i < 5; i++) {
    BeforeRead();
    std::string r = Got(g, FhReadI(&g.fcb, nullptr, 1, 0, nullptr, 0));
    got.push_back(r);
    if (r == "OVER" || r.rfind("status", 0) == 0) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"CCCCC one", "BBBBB three", "OVER"}));
}

// An index entry whose record was emptied behind the index's back reads as
// a deleted record, not as a record of NUL bytes.
TEST_F(IsamVerbs, AKeyOverAnEmptiedSlotIsADeletedRecord) {
  IsamFile &f = Prep();
  ASSERT_EQ(Write(f, "AAAAA one"), 0);
  ASSERT_EQ(FhCloseI(&f.fcb, 0), 0);
  fhtest::WriteFile(data_, std::string(kSlot, '\0'));
  IsamFile &g = Open(0);
  BeforeRead();
  EXPECT_EQ(Read(g, "AAAAA"), "status " + std::to_string(FH_I44));
}

} // namespace

namespace {

// Variable records go to the end of the data file, each keyed where it
// went; a keyed read takes exactly that record's slot, never the next.
TEST_F(IsamVerbs, VariableRecordsAreReadOneSlotEach) {
  IsamFile &f = File();
  // Variable length: an append file.
  ASSERT_EQ(fhtest::PrepIsam(f.fcb, {.recordLength = 40, .eorType = 2}, data_, index_, "1-3",
                             FH_OPEN_EXCLUSIVE),
            0);
  const char *records[] = {"ZZZ the longest record of all", "AAA short", "MMM middling one"};
  for (const char *r : records) ASSERT_EQ(Write(f, r), 0) << r;
  EXPECT_EQ(DataBytes(), std::string(records[0]) + "\n" + records[1] + "\n" + records[2] + "\n");
  BeforeRead();
  EXPECT_EQ(Read(f, "AAA"), "AAA short");
  BeforeRead();
  EXPECT_EQ(Next(f), "MMM middling one");
  BeforeRead();
  EXPECT_EQ(Next(f), "ZZZ the longest record of all");
  BeforeRead();
  EXPECT_EQ(Prior(f), "MMM middling one");
  // A deleted variable record leaves NUL bytes of its own length only.
  ASSERT_EQ(FhDeleteI(&f.fcb, "AAA", 3, 0), 0);
  std::string bytes = DataBytes();
  size_t at = strlen(records[0]) + 1;
  EXPECT_EQ(bytes.substr(at, strlen(records[1]) + 1), std::string(strlen(records[1]) + 1, '\0'));
  EXPECT_EQ(bytes.substr(at + strlen(records[1]) + 1), std::string(records[2]) + "\n");
}

} // namespace
