// sort_output_test.cpp - the output forms of SORT: reformatted records
// against a reference built with cut and printf, and tag files (whole
// entries and 4-byte positions) decoded independently with Python.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/utilities/sort_fixture.h"

namespace {

using SortOutputTest = UtilityTest;

TEST_F(SortOutputTest, ReformatAgainstCutAndPrintf) {
  // A sequence number first (the key, so the output keeps file order),
  // then 0 to 15 letters: fields reach past many records' ends.
  std::string data;
  std::mt19937 rng(3);
  char num[16];
  for (int i = 0; i < 2000; i++) {
    snprintf(num, sizeof num, "%05d", i);
    data += num;
    int tail = static_cast<int>(rng() % 16);
    for (int k = 0; k < tail; k++) data += static_cast<char>('a' + rng() % 26);
    data += "\n";
  }
  fhtest::WriteFile(Path("in.txt"), data);
  ASSERT_EQ(Run("-m1008 in.txt,out.txt -1-5,r\"7-9,'ab''c',1,4-8,18-25\"", true), 0)
      << AllMessages();
  fhtest::RunCommand("cut -c7-9 in.txt > f1; cut -c1 in.txt > f2; cut -c4-8 in.txt > f3; "
                     "cut -c18-25 in.txt > f4");
  std::string want = fhtest::RunCommand(
      "paste -d'|' f1 f2 f3 f4 | awk -F'|' '{printf \"%-3s%s%-1s%-5s%-8s\\n\", $1, \"ab\\047c\", "
      "$2, $3, $4}'");
  EXPECT_TRUE(fhtest::ReadFile(Path("out.txt")) == want);
  EXPECT_NE(AllMessages().find("Reformating in.txt into out.txt\n"), std::string::npos);
}

TEST_F(SortOutputTest, ReformatExpandsTabsOnlyAsFarAsItReads) {
  struct Row {
    std::string input, spec, want;
  };
  const Row rows[] = {
      {"a\tb\n", "1-10", "a       b \n"},
      {"b\tx\na\ty\n", "9,1", "ya\nxb\n"},
      // A record of TABs that would expand far beyond any buffer.
      {std::string(65000, '\t') + "\n", "1-3,'|'", "   |\n"},
  };
  for (const Row &row : rows) {
    fhtest::WriteFile(Path("in.txt"), row.input);
    ASSERT_EQ(Run("in.txt,out.txt -1,r\"" + row.spec + "\"", true), 0) << AllMessages();
    EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), row.want) << row.spec;
  }
}

// Decodes a tag file with Python: "pos len key" lines for whole entries
// (after the header record), "pos" lines for 4-byte tags.
std::string Decode(const std::string &dir, bool whole, int keyLen) {
  std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "k=int(sys.argv[2])\n"
      "if sys.argv[3]=='t':\n"
      "  e=10+k\n"
      "  assert d[:e]==b'00000000'+b'11'+b'x'*k, d[:e]\n"
      "  for o in range(e,len(d),e):\n"
      "    p,l=struct.unpack_from('<QH',d,o)\n"
      "    print(p,l,d[o+10:o+e].decode())\n"
      "else:\n"
      "  for o in range(0,len(d),4):\n"
      "    print(struct.unpack_from('<I',d,o)[0])\n";
  fhtest::WriteFile(dir + "/decode.py", script);
  return fhtest::RunCommand("python3 '" + dir + "/decode.py' '" + dir + "/out.tag' " +
                            std::to_string(keyLen) + (whole ? " t" : " k"));
}

TEST_F(SortOutputTest, TagFilesDecodeToPositionsLengthsAndKeys) {
  std::string data = sortfix::Records(3000, 9, 1, 12, "pqrs");
  fhtest::WriteFile(Path("in.txt"), data);
  // The expected entries: key columns 2-5 with blanks past the end.
  struct Rec {
    std::string key;
    uint64_t pos;
    size_t len;
  };
  std::vector<Rec> recs;
  for (size_t at = 0; at < data.size();) {
    size_t nl = data.find('\n', at);
    std::string line = data.substr(at, nl - at);
    std::string key = (line + "     ").substr(1, 4);
    recs.push_back({key, at, line.size() + 1});
    at = nl + 1;
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const Rec &a, const Rec &b) { return a.key < b.key; });
  std::string wantT, wantK;
  for (const Rec &r : recs) {
    wantT += std::to_string(r.pos) + " " + std::to_string(r.len) + " " + r.key + "\n";
    wantK += std::to_string(r.pos) + "\n";
  }
  for (const char *method : {"-0", "-1"}) {
    ASSERT_EQ(Run(std::string(method) + " -m1008 in.txt,out.tag -2-5,t", true), 0)
        << AllMessages();
    EXPECT_TRUE(Decode(dir, true, 4) == wantT) << method;
    ASSERT_EQ(Run(std::string(method) + " -m1008 in.txt,out.tag -2-5,k", true), 0);
    EXPECT_TRUE(Decode(dir, false, 4) == wantK) << method;
  }
}

} // namespace
