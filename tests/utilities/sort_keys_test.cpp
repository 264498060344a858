// sort_keys_test.cpp - what GNU sort cannot say: the key transforms
// (signed numeric, offset character, upper case, an alternate collating
// file, columns past a record's end), the simple P and S tests, and the
// extended conditions against an evaluator written from the rules over a
// few thousand generated records.
#include <random>
#include <string>
#include <vector>

#include "tests/utilities/sort_fixture.h"

namespace {

using SortKeysTest = UtilityTest;

TEST_F(SortKeysTest, KeyTransformsAndSimpleTests) {
  // An alternate collating table, 256 bytes at offset 256: every byte
  // weighs 255 less itself, so ascending by the table is descending.
  std::string seq(512, '\0');
  for (int i = 0; i < 256; i++) seq[256 + i] = static_cast<char>(255 - i);
  fhtest::WriteFile(Path("rev.seq"), seq);
  struct Row {
    std::string input, command, want;
  };
  const Row rows[] = {
      // Signed numeric: a minus becomes a blank, the digits behind it
      // 0x4F less themselves, so negatives order first, larger first.
      {"010\n-03\n005\n-12\n", "-n1-3", "-12\n-03\n005\n010\n"},
      // oA stores B: B is 0, C 1, a 0x1F and A wraps to 0xFF.
      {"A\nB\nC\na\n", "-oA1", "B\nC\na\nA\n"},
      // Upper case: equal keys keep their file order.
      {"b\nA\na\nB\n", "-u,1", "A\na\nb\nB\n"},
      {"a\nc\nb\n", "-1", "c\nb\na\n"}, // with the table, below
      // Past the end: a blank ascending (equal to a stored blank, file
      // order decides) ...
      {"ABC \nABC\n", "-1-4", "ABC \nABC\n"},
      {"ABC\nABC \n", "-1-4", "ABC\nABC \n"},
      // ... and 0xE0 descending, after a stored blank's 0xDF.
      {"ABC\nABC \n", "-d,1-4", "ABC \nABC\n"},
      {"ABC \nABC\n", "-d,1-4", "ABC \nABC\n"},
      // P keeps the records that fail behind the last one that passed
      // (before any passed, the key is all zero bytes).
      {"aay\nccx\nabz\nbbx\nzzq\n", "-1-2,p3=x", "aay\nbbx\nzzq\nccx\nabz\n"},
      {"bby\nccx\naaz\nddx\n", "-1-2,p3#x", "aaz\nddx\nbby\nccx\n"},
      // S drops them; a test of a column past the end compares a blank.
      {"aay\nccx\nabz\nbbx\nzz\n", "-1-2,s3=x", "bbx\nccx\n"},
      {"aay\nccx\nabz\nbbx\nzz\n", "-1-2,s3=\" \"", "zz\n"},
      {"b9\na1\nc5\n", "-2,1", "a1\nc5\nb9\n"},
  };
  for (const Row &row : rows) {
    fhtest::WriteFile(Path("in.txt"), row.input);
    bool table = row.command == "-1";
    for (const char *method : {"-0 ", "-1 "}) {
      std::string cmd = std::string(method) + "in.txt,out.txt" + (table ? ",,rev.seq " : " ") +
                        row.command;
      ASSERT_EQ(Run(cmd, true), 0) << cmd << AllMessages();
      EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), row.want) << cmd;
    }
  }
}

TEST_F(SortKeysTest, RecordsTheScanRefusesOrPasses) {
  struct Row {
    std::string input, command;
    int rc;
    std::string output, message;
  };
  const Row rows[] = {
      // g: each slot must end with the end-of-record byte.
      {"abcd\nefghX", "-g=4,1-2", -5, "", "Invalid EOR found for record starting at byte offset: 5."},
      {"efgh\nabcd\n", "-g=4,1-2", 0, "abcd\nefgh\n", "2 records\n"},
      {std::string(70000, 'a') + "\n", "-1-2", -161, "", ""},
      // Only deleted space: one empty train, no records, an empty output.
      {std::string(9, '\0') + "\x1A", "-1-2", 0, "", "0 records\n"},
  };
  for (const Row &row : rows) {
    host->infoMessages.clear();
    unlink(Path("out.txt").c_str());
    fhtest::WriteFile(Path("in.txt"), row.input);
    EXPECT_EQ(Run("in.txt,out.txt " + row.command, true), row.rc) << row.command << AllMessages();
    EXPECT_NE(AllMessages().find(row.message), std::string::npos) << AllMessages();
    if (row.rc == 0) {
      EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), row.output);
    } else {
      EXPECT_FALSE(Exists("out.txt"));
    }
  }
}

// ---- Extended conditions against a model ---------------------------------

struct Term {
  int connector; // 1 first, 2 AND, 3 OR
  int column;    // from 1
  int op;        // 1 <, 2 >, 3 =, 4 #, 5 <=, 6 >=
  std::string literal;
};

// The record's bytes compared with the literal from raw byte `at` at
// expanded column `col`, the stream running on past the record: -1, 0, 1.
int ModelCompare(const std::string &stream, size_t at, uint32_t col, const std::string &lit) {
  size_t i = 0;
  while (i < lit.size()) {
    if (at >= stream.size()) return -1;
    unsigned char b = static_cast<unsigned char>(stream[at++]);
    if (b == '\n') return -1;
    if (b == '\t') {
      for (uint32_t k = 8 - col % 8; k > 0 && i < lit.size(); k--, i++, col++) {
        unsigned char l = static_cast<unsigned char>(lit[i]);
        if (l != ' ') return ' ' < l ? -1 : 1;
      }
      continue;
    }
    unsigned char l = static_cast<unsigned char>(lit[i]);
    if (b != l) return b < l ? -1 : 1;
    i++;
    col++;
  }
  return 0;
}

bool ModelOp(int op, int cmp) {
  switch (op) {
  case 1: return cmp < 0;
  case 2: return cmp > 0;
  case 3: return cmp == 0;
  case 4: return cmp != 0;
  case 5: return cmp <= 0;
  default: return cmp >= 0;
  }
}

// Whether the conditions hold for the record at [start, start + len) of
// stream (eorLen bytes of line end behind it, 0 for none).
bool ModelHolds(const std::vector<Term> &terms, const std::string &stream, size_t start,
                size_t len, size_t eorLen) {
  int deciding = 0;
  for (const Term &t : terms) deciding = std::max(deciding, t.column);
  // Raw byte and expanded column of each column of the record.
  std::vector<size_t> rawOf;
  for (size_t i = 0; i < len; i++) {
    size_t w = stream[start + i] == '\t' ? 8 - rawOf.size() % 8 : 1;
    for (size_t k = 0; k < w; k++) rawOf.push_back(i);
  }
  std::vector<bool> holds;
  for (const Term &t : terms) {
    uint32_t col = static_cast<uint32_t>(t.column - 1);
    bool h;
    if (col < rawOf.size()) {
      h = ModelOp(t.op, ModelCompare(stream, start + rawOf[col], col, t.literal));
    } else if (t.column == deciding) {
      h = eorLen ? ModelOp(t.op, ModelCompare(stream, start + len, col, t.literal))
                 : ModelOp(t.op, -1);
    } else {
      h = false; // never reached: not evaluated
    }
    holds.push_back(h);
  }
  // OR of AND groups.
  bool any = false, group = true;
  for (size_t i = 0; i < terms.size(); i++) {
    if (terms[i].connector == 3) {
      any = any || group;
      group = true;
    }
    group = group && holds[i];
  }
  return any || group;
}

std::string OpText(int op, std::mt19937 &rng) {
  static const char *const forms[7][3] = {{}, {"<", "l", "lt"}, {">", "g", ">"},
                                           {"=", "e", "="}, {"#", "!=", "<>"},
                                           {"<=", "le", "<="}, {">=", "ge", ">="}};
  const char *f = forms[op][rng() % 3];
  if (std::string(f) == "lt") f = "l";
  return f;
}

struct Generated {
  std::string data;
  std::vector<std::pair<size_t, size_t>> records; // start, length without line end
};

// Records behind a 5-digit sequence number (the sort key, so the output
// is the selected records in file order).
Generated Make(int count, uint32_t seed, int minTail, int maxTail, const std::string &alphabet,
               const std::string &eor, bool lastBare) {
  std::mt19937 rng(seed);
  Generated g;
  char num[16];
  for (int i = 0; i < count; i++) {
    size_t start = g.data.size();
    snprintf(num, sizeof num, "%05d", i);
    g.data += num;
    int tail = minTail + static_cast<int>(rng() % static_cast<uint32_t>(maxTail - minTail + 1));
    for (int k = 0; k < tail; k++) g.data += alphabet[rng() % alphabet.size()];
    g.records.push_back({start, g.data.size() - start});
    if (!(lastBare && i == count - 1)) g.data += eor;
  }
  return g;
}

TEST_F(SortKeysTest, ExtendedConditionsAgainstTheModel) {
  struct Data {
    Generated g;
    size_t eorLen;
    int literalMin, literalMax, columnMax;
    const char *name;
  };
  std::vector<Data> sets;
  sets.push_back({Make(3000, 1, 0, 30, "ab\t", "\n", false), 1, 1, 3, 40, "LF"});
  // CR-ended records: a comparison runs on into the records behind.
  sets.push_back({Make(3000, 2, 0, 30, "ab \t", "\r", true), 1, 1, 3, 40, "CR"});
  sets.push_back({Make(3000, 3, 0, 30, "ab'", "\r\n", true), 2, 1, 3, 40, "CRLF"});
  // Long literals over long records that cross the input buffer's end.
  // Mostly runs of 'a' longer than a literal: literals of 'a's are often
  // equal, and a 'b' far into one decides late.
  sets.push_back({Make(800, 4, 250, 330, std::string(600, 'a') + "b0", "\n", false), 1, 250, 299,
                  60, "long"});
  std::mt19937 rng(99);
  for (const Data &d : sets) {
    fhtest::WriteFile(Path("in.txt"), d.g.data);
    int partial = 0; // rounds that kept some records and dropped others
    for (int round = 0; round < 12; round++) {
      std::vector<Term> terms;
      // The command holds 576 bytes: one long literal at a time.
      int n = d.literalMin > 100 ? 1 : 1 + static_cast<int>(rng() % 4);
      std::string text;
      for (int i = 0; i < n; i++) {
        Term t;
        t.connector = i == 0 ? 1 : (rng() % 2 ? 2 : 3);
        t.column = 6 + static_cast<int>(rng() % static_cast<uint32_t>(d.columnMax));
        t.op = 1 + static_cast<int>(rng() % 6);
        int len = d.literalMin +
                  static_cast<int>(rng() % static_cast<uint32_t>(d.literalMax - d.literalMin + 1));
        for (int k = 0; k < len; k++) t.literal += d.literalMin > 100 ? 'a' : "ab '"[rng() % 4];
        if (d.literalMin > 100 && rng() % 2) t.literal[200 + rng() % (len - 200)] = 'b';
        std::string quoted;
        for (char ch : t.literal) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        if (i) text += t.connector == 2 ? " & " : " | ";
        text += std::to_string(t.column) + " " + OpText(t.op, rng) + " '" + quoted + "'";
        terms.push_back(t);
      }
      bool notEqual = rng() % 3 == 0;
      std::string want;
      for (size_t r = 0; r < d.g.records.size(); r++) {
        size_t start = d.g.records[r].first, len = d.g.records[r].second;
        bool bare = r + 1 == d.g.records.size() && start + len == d.g.data.size();
        bool h = ModelHolds(terms, d.g.data, start, len, bare ? 0 : d.eorLen);
        if (h != notEqual)
          want += d.g.data.substr(start, len) +
                  (d.eorLen == 2 ? "\r\n" : d.name[0] == 'C' ? "\r" : "\n");
      }
      if (!want.empty() && want.size() < d.g.data.size()) partial++;
      std::string cmd = std::string("in.txt,out.txt -1-5,s") + (notEqual ? "#" : "=") + "\"" +
                        text + "\"";
      int rc = Run(cmd, true);
      ASSERT_EQ(rc, 0) << d.name << " " << cmd << AllMessages();
      EXPECT_TRUE(fhtest::ReadFile(Path("out.txt")) == want) << d.name << " " << cmd;
    }
    EXPECT_GE(partial, 4) << d.name;
  }
}

} // namespace
