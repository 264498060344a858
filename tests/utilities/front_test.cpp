// front_test.cpp - SORT and INDEX up to the run: the command block the
// grammar fills from either entry, every parse and open code with its
// message, the end-of-record detection, the files resolved and created,
// and the command kept in an index.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vector>

#include "core/sys.h"
#include "tests/utilities/utility_fixture.h"

namespace {

using FrontTest = UtilityTest;

// The key map as (column from 1, key position or -, flags).
std::string MapText(const CmdData &c) {
  // One entry reads "2:1:40:X ": stored column 1 printed as 2, key position 1, flags 40, then the
  // test character if there is one. An entry without kMapKey shows "-" instead of a position. The
  // space after each entry, the last included, is why the expected strings end in a blank.
  std::string s;
  for (int i = 0; i < c.mapCount; i++) {
    const KeyMapEntry &e = c.keyMap[i];
    s += std::to_string(e.column + 1) + ":" +
         ((e.flags & kMapKey) ? std::to_string(e.keyPos) : std::string("-")) + ":" +
         std::to_string(e.flags);
    if (e.testChar) s += ":" + std::string(1, static_cast<char>(e.testChar));
    s += " ";
  }
  return s;
}

// Each row runs twice, as an argv array (entry 0) and as one command string through Run (entry 1),
// and both runs are held to the same expectations. Only the kept header command may differ, in its
// spacing.
TEST_F(FrontTest, BothEntriesFillTheSameCommandBlock) {
  fhtest::WriteFile(Path("in.txt"), "abcdefghij\nklmnopqrst\n");
  struct Row {
    bool sort;
    std::vector<std::string> args; // behind the program name
    std::string map;
    int keyLen;
  };
  // The map is in column order while the positions keep the order of the command. "-20-18,2" takes
  // the key bytes from columns 20, 19, 18 and 2, so column 2 has position 3 and column 20 position
  // 0. Flags add up: a plain key is 8, p2=X on a key column makes 8 + 32 = 40, and "d" adds 128
  // until "a" ends it, after which "u" adds 64. Column 7 of the last row is tested but is no key,
  // hence "-".
  const Row rows[] = {
      {true, {"in.txt", "out.txt", "-20-18,2"}, "2:3:8 18:2:8 19:1:8 20:0:8 ", 4},
      {true, {"in.txt", "out.txt", "-1-3,p2=X"}, "1:0:8 2:1:40:X 3:2:8 ", 3},
      {true, {"in.txt", "out.txt", "-d,1-2,a,u,4"}, "1:0:136 2:1:136 4:2:72 ", 3},
      {true, {"in.txt", "out.txt", "-oA1,n3-4"}, "1:0:264 3:1:10 4:2:11 ", 3},
      {false, {"in.txt", "out.isi", "L10", "-u,1-2,5,p7#Z"}, "1:0:72 2:1:72 5:2:72 7:-:16:Z ", 3},
  };
  for (const Row &row : rows) {
    for (int entry = 0; entry < 2; entry++) {
      std::vector<std::string> storage = {row.sort ? "SORT" : "INDEX"};
      storage.insert(storage.end(), row.args.begin(), row.args.end());
      int rc;
      if (entry == 0) {
        // The pointers lead into storage, which therefore has to stay unchanged until the call
        // returns. The null behind them is not counted in argc.
        std::vector<char *> argv;
        for (auto &s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        rc = FhSortIndex(static_cast<int>(storage.size()), argv.data(), nullptr, nullptr, nullptr,
                         row.sort);
      } else {
        std::string command;
        // Starts at 1 because a command string carries no program name; the arguments are joined
        // by single spaces.
        for (size_t i = 1; i < storage.size(); i++) command += (i > 1 ? " " : "") + storage[i];
        rc = Run(command, row.sort);
      }
      ASSERT_EQ(rc, 0) << entry << " " << AllMessages();
      const CmdData &c = *pCmdData;
      EXPECT_EQ(MapText(c), row.map) << row.args.back() << " entry " << entry;
      EXPECT_EQ(c.keyLen, row.keyLen);
      // The entry just behind the last used one holds kMapClosed as its position, so the map can
      // be walked without mapCount.
      EXPECT_EQ(c.keyMap[c.mapCount].keyPos, kMapClosed);
      EXPECT_STREQ(c.inName, "in.txt");
      EXPECT_TRUE(Exists(row.sort ? "out.txt" : "out.isi"));
      if (!row.sort) {
        // L10 counts the data alone; the line feed found in in.txt is added, 10 + 1 = 11.
        EXPECT_EQ(c.recLen, 11);
        // A command string's options come back as its splitter joined them.
        EXPECT_STREQ(c.headerCmd, entry == 0 ? "in.txt,out.isi,L10 -u,1-2,5,p7#Z"
                                             : "in.txt,out.isi,L10 -u, 1-2, 5,p7#Z");
        // Ranges count from 0 and hold start and length: "1-2" becomes 0,2 and "5" becomes 4,1. A
        // length of 0 ends the list.
        EXPECT_EQ(c.keyRanges[0].start, 0);
        EXPECT_EQ(c.keyRanges[0].length, 2);
        EXPECT_EQ(c.keyRanges[1].start, 4);
        EXPECT_EQ(c.keyRanges[1].length, 1);
        EXPECT_EQ(c.keyRanges[2].length, 0);
        // Unlike the key ranges, the test keeps its column as typed, counted from 1.
        EXPECT_EQ(c.pConds[0].column, 7);
        EXPECT_EQ(c.pConds[0].comparison, kIsiTestNotEqual);
        EXPECT_EQ(c.pConds[0].character, 'Z');
        // The two tables are the header's bytes at 112 and 64.
        uint8_t header[1024] = {0};
        // The structs are copied as raw bytes, so their field order, sizes and padding are part of
        // the index format. A range is two 16-bit numbers, start then length; a test is a 16-bit
        // column, a comparison byte and a character byte.
        memcpy(header + kIsiHdrKeys, c.keyRanges, sizeof c.keyRanges);
        memcpy(header + kIsiHdrTests, c.pConds, sizeof c.pConds);
        EXPECT_EQ(IsiGetU16(header + 112, kIsiNativeOrder), 0);
        EXPECT_EQ(IsiGetU16(header + 114, kIsiNativeOrder), 2);
        EXPECT_EQ(IsiGetU16(header + 64, kIsiNativeOrder), 7);
        EXPECT_EQ(header[66], 0x10);
        EXPECT_EQ(header[67], 'Z');
      }
    }
  }
}

// Covers the quoted form of "p" and the reformat items of "r", both of which the parser turns into
// arrays closed by an end mark.
TEST_F(FrontTest, ExtendedConditionAndReformatItems) {
  fhtest::WriteFile(Path("in.txt"), "abcdefghij\n");
  // The literals point into the command, which lives as long as the run.
  static std::string literal;
  // A hook without captures reaches only statics and globals, so the literal is copied into a
  // static while the run is still at its "Sorting" message.
  host->g.InfoMessageFnc = [](const char *text) {
    const CondTerm &t = pCmdData->condTerms[0];
    if (strstr(text, "Sorting")) literal.assign(t.literal, static_cast<size_t>(t.literalLength));
    return 0;
  };
  // Inside a quoted literal two quotes stand for one, so 'it''s' arrives as the four characters
  // it's.
  ASSERT_EQ(Run("in.txt,out.txt -1-2,p=\"3 ge 'it''s' & 5 != 'x'\"", true), 0)
      << AllMessages();
  const CmdData &c = *pCmdData;
  EXPECT_EQ(c.psMode, 'P');
  EXPECT_EQ(c.condTerms[0].connector, kTermFirst);
  // Column 3 is stored as 2: these terms count from 0, while the simple tests in pConds count from
  // 1.
  EXPECT_EQ(c.condTerms[0].column, 2);
  EXPECT_EQ(c.condTerms[0].op, kOpGreaterEq);
  EXPECT_EQ(literal, "it's");
  EXPECT_EQ(c.condTerms[1].connector, kTermAnd);
  EXPECT_EQ(c.condTerms[1].op, kOpNotEqual);
  // Two terms were given, so the third slot carries the end mark.
  EXPECT_EQ(c.condTerms[2].connector, kTermEnd);
  // Columns 3 and 5 are in the map only because the condition reads them. They have no key
  // position, and their flags lack the 8 of a key.
  EXPECT_EQ(MapText(c), "1:0:8 2:1:8 3:-:4 5:-:36 ");

  // c was bound after the first run and now shows the second run's values, so these checks rely on
  // both runs filling the same block.
  ASSERT_EQ(Run("in.txt,out.txt -1,r\"3-5,'ab''c',1\"", true), 0) << AllMessages();
  // "3-5" is a copy of input columns: start 2 counted from 0, length 3.
  EXPECT_EQ(c.fmtStart[0], 2u);
  EXPECT_EQ(c.fmtLen[0], 3u);
  // For a literal, the start is an offset into fmtLiterals and the length has 0x8000 set to tell
  // it from a column range. 'ab''c' is 4 bytes long once the doubled quote is folded.
  EXPECT_EQ(c.fmtStart[1], 1u);
  EXPECT_EQ(c.fmtLen[1], 4u | 0x8000u);
  EXPECT_EQ(std::string(c.fmtLiterals + 1, 4), "ab'c");
  EXPECT_EQ(c.fmtLen[2], 1u);
  // A start of 65535 closes the item list.
  EXPECT_EQ(c.fmtStart[3], 65535u);
  // The output record is 3 + 4 + 1 = 8 bytes. The shortest input record that can supply it has 5
  // bytes, since column 5 is the highest one copied.
  EXPECT_EQ(c.fmtOutLen, 8);
  EXPECT_EQ(c.fmtMinRecLen, 5);
}

// One row per way to fail, all run in one directory. Several rows depend on the fixture files and
// environment values prepared here, so changing a size or a name can move a row to another code.
TEST_F(FrontTest, EveryCodeWithItsMessage) {
  fhtest::WriteFile(Path("in.txt"), "abcdefghij\nklmnopqrst\n");
  // Seven bytes cannot be divided into records of 3, which is what the -127 row needs.
  fhtest::WriteFile(Path("bin.dat"), "abcdefg");
  fhtest::WriteFile(Path("short.seq"), std::string(300, 'x'));
  fhtest::WriteFile(Path("notisi.isi"), std::string(1024, 'q'));
  std::string longName(251, 'n');
  // 33 single columns, 2, 4 and so on to 66, are one more than the 32 keys allowed. Taking every
  // second column keeps them from touching or overlapping.
  std::string keys32;
  for (int i = 1; i <= 33; i++) keys32 += std::to_string(i * 2) + ",";
  std::string terms25 = "p=\"";
  for (int i = 1; i <= 25; i++) terms25 += std::string(i > 1 ? " & " : "") + std::to_string(i) + "='a'";
  terms25 += "\"";
  // Eleven tests, one above the limit of 10 named in the message.
  std::string pconds11;
  for (int i = 1; i <= 11; i++) pconds11 += ",p" + std::to_string(i) + "=a";
  struct Row {
    bool sort;
    std::string command;
    int code;
    std::string message; // the start of the message written
  };
  // Near twins show where a rule applies. A falling range such as "-5-2" is refused for INDEX,
  // though SORT takes "-20-18". A missing data file gives -120 with "q", but without it the file
  // is created and the run fails later with -160 for want of a record length. "-1-10,5" names
  // column 5 twice and so overlaps.
  const std::vector<Row> rows = {
      {false, "in.txt,x.isi -c=5", -171, "Invalid compact option!"},
      {false, "in.txt,x.isi -1,c", -128, "Conflicting key options."},
      {false, "in.txt,x.isi -o=3,1", -159, "Invalid 'O' option value!"},
      {false, "in.txt,x.isi -s,f=5,1", -124, "Conflicting utility options"},
      {false, "in.txt,x.isi,L5 -f=6,1", -137, "Conflicting record length specifications."},
      {false, "in.txt,x.isi -1,u,2", -136, "Uppercase option must be given"},
      {false, "in.txt,x.isi -1" + pconds11, -135, "Cannot use more than 10 'P'"},
      {true, "in.txt -1,r\"1\"", -134, "Output file not specified for reformat"},
      {true, "in.txt,o.txt -1,f", -133, "Options '-f or -g' require"},
      {true, "in.txt -1,t", -132, "Output file not specified for tag file"},
      {true, "in.txt,o.txt -1,r\"0\"", -130, "Invalid reformat specification syntax!"},
      {false, "in.txt,x.isi -1,m5,", -129, "Invalid Max sector fill percent"},
      {false, "in.txt,x.isi -1-150,m01", -129, "Invalid Max sector fill percent"},
      {true, "in.txt,o.txt -oA,oB,1", -128, "Conflicting key options."},
      {true, "bin.dat,o.txt -1,f=3", -127, "Record size not valid"},
      {true, "in.txt,in.txt -1", -126, "The Output file name can not be same"},
      {true, "in.txt,o.txt -1,s1=a,p2=b", -118, "Invalid primary key information."},
      {true, "in.txt,o.txt -1," + terms25, -118, "Invalid primary key information."},
      {false, "in.txt,x.isi -" + keys32, -115, "Cannot use more than 32 key"},
      {true, "in.txt,o.txt -1-150,151", -114, "Too many key bytes"},
      {true, "in.txt,o.txt -1-10,5", -113, "Overlapping keys are not allowed."},
      {true, "in.txt,o.txt -1--2", -112, "Invalid key specification syntax."},
      {false, "in.txt,x.isi -5-2", -112, "Invalid key specification syntax."},
      {true, "in.txt,o.txt -1,t,k", -112, "Invalid key specification syntax."},
      {true, "in.txt,o.txt -99999", -111, "A key specification is too large."},
      {true, "in.txt,o.txt," + Path(std::string(240, 't')) + " -1", -107, "One of the filenames"},
      {false, "in.txt,x.isi,L65535 -1", -108, "Invalid record length specification."},
      {false, "in.txt,x.isi,Q5 -1", -108, "Invalid record length specification."},
      {true, "in.txt,o.txt -1,f=0", -108, "Invalid record length specification."},
      {true, longName + ",o.txt -1", -107, "One of the filenames is too long."},
      {true, "in.txt,o.txt", -104, "The command line is incomplete."},
      {true, "in.txt,o.txt -x", -104, "The command line is incomplete."},
      {false, "nosuch.isi -i", -101, "Can't open .isi file nosuch.isi"},
      {false, "notisi.isi -i", -102, "Not a valid .isi file notisi.isi"},
      {true, "$NOPE/in.txt,o.txt -1", -120, "Can't open source file $NOPE/in.txt"},
      {false, "missing.txt,x.isi -q,1", -120, "Can't open source file missing.txt"},
      {true, "in.txt,o.txt,,short.seq -1", -117, "Can't open sort sequence file short.seq"},
      {true, "in.txt,o.txt,,nosuch.seq -1", -117, "Can't open sort sequence file nosuch.seq"},
      {false, "missing.txt,x.isi -1", -160, "Unable to determine record length"},
      {true, "in.txt,nodir/o.txt -1", -106, "Can't create output file nodir/o.txt"},
      {true, "in.txt,o.txt," + Path("nodir") + " -1", -110, "One of the temporary files could not be opened.\n"},
      {true, "in.txt,o.txt," + std::string(248, 't') + " -1", -107, "One of the filenames is too long.\n"},
      {true, "$BIG/in.txt,o.txt -1", -116, "Unable to resolve name for source file $BIG/in.txt\n"},
      {true, "in.txt,$BIG3/o.txt -1", -100, "Unable to resolve name for output file $BIG3/o.txt\n"},
      {true, "in.txt,o.txt,,$BIG2/x.seq -1", -119, "Unable to resolve name for sort sequence file $BIG2/x.seq\n"},
      {false, "inname/txt:LONG,x.isi -1", -123, "Full Path+Filename+Extension size limited to 255 characters without 'z' option!\n"},
      {false, "huge.txt,x.isi -v,1", -138, "File too large to use space compression or variable length records.\n"},
      {false, "longrec.txt,x.isi -1", -161, "A record longer than 65533 bytes was found.\n"},
      {false, "crlf.txt,x.isi,L65534 -1", -108, "Invalid record length specification.\n"},
      {false, "in.txt,x.isi -1-2,5-4", -112, "Invalid key specification syntax.\n"},
  };
  // A name starting with "$" is looked up in the host's environment. The 600-character values make
  // the resolved name too long, and source, output and sequence file each answer with a code of
  // their own. The message quotes the name as typed, not as resolved.
  host->env["BIG"] = std::string(600, 'b');
  host->env["BIG2"] = std::string(600, 'b');
  host->env["BIG3"] = std::string(600, 'b');
  // This directory is 247 characters long; with the 10 of the file name the path reaches 257,
  // above the 255 that the -123 message allows.
  host->env["PLBVOL_LONG"] = "/" + std::string(245, 'd') + "/";
  // The first record is short, so the overlong one is met only behind it: 70000 bytes against the
  // 65533 allowed.
  fhtest::WriteFile(Path("longrec.txt"), "x\n" + std::string(70000, 'a') + "\n");
  // With this file a length of L65534 grows by two end-of-record bytes to 65536, which no longer
  // fits 16 bits.
  fhtest::WriteFile(Path("crlf.txt"), "ab\r\n");
  {
    // ftruncate sets the size to 4 GiB without writing data, so the file is large by its size
    // only. The -v row needs it to get -138.
    int fd = open(Path("huge.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t(1) << 32), 0);
    close(fd);
  }
  for (const Row &row : rows) {
    // Emptied for each row, so a message left by an earlier command cannot satisfy a later one.
    host->infoMessages.clear();
    int rc = Run(row.command, row.sort);
    EXPECT_EQ(rc, row.code) << row.command << "\n" << AllMessages();
    std::string all = AllMessages();
    EXPECT_NE(all.find(row.message), std::string::npos)
        << row.command << "\n" << all;
  }
  // The created data file of the -160 row went again; in.txt is untouched.
  EXPECT_FALSE(Exists("missing.txt"));
  EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), "abcdefghij\nklmnopqrst\n");
}

// System calls go through the table gSys, so a test can make a single one fail. Each case puts the
// saved table back itself; an ASSERT between the change and the restore would return before that
// happens.
TEST_F(FrontTest, FailedReadsOfTheInput) {
  fhtest::WriteFile(Path("in.txt"), "abc\n");
  SysTable saved = gSys;
  gSys.lseek = [](int, off_t, int) -> off_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(Run("in.txt,o.txt -1", true), -121);
  EXPECT_NE(AllMessages().find("Unable to determine file size for input file: in.txt\n"),
            std::string::npos);
  gSys = saved;
  // The first buffer's read fails; the end-of-record scan reads less.
  gSys.pread = [](int fd, void *b, size_t n, off_t at) -> ssize_t {
    if (n == kCmdInBufUsable) {
      errno = EIO;
      return -1;
    }
    // This is the library's pread. Calling gSys.pread here would enter the hook again without end.
    return pread(fd, b, n, at);
  };
  EXPECT_EQ(Run("in.txt,o.txt -1", true), -105);
  EXPECT_NE(AllMessages().find("Invalid number of bytes read from input file: in.txt\n"),
            std::string::npos);
  gSys = saved;
  // Neither failed run may leave an output file behind.
  EXPECT_FALSE(Exists("o.txt"));
  // A long-running TMPDIR is refused, not cut.
  const char *old = getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string keep = old ? old : "";
  setenv("TMPDIR", ("/" + std::string(250, 't')).c_str(), 1);
  EXPECT_EQ(Run("in.txt,o.txt -1", true), -110);
  // A variable that was not set before is removed again rather than left empty, which a program
  // can tell apart.
  if (old) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
}

// The file is no index, so both runs fail with -102, but only after the "Compacting" message. That
// is late enough for the hook to see whether input and output share one descriptor, and the
// unchanged bytes show that a refused compaction writes nothing.
TEST_F(FrontTest, ACompactionNamingOnlyTheIndexRunsInPlace) {
  fhtest::WriteFile(Path("k.isi"), std::string(2048, 'k'));
  static std::string seen;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strstr(text, "Compacting"))
      seen = std::string(text) + (pCmdData->outFd == pCmdData->inFd ? "same" : "apart");
    return 0;
  };
  EXPECT_EQ(Run("k.isi -c", false), -102); // not an index
  EXPECT_EQ(seen, "Compacting k.isi into k.isi\nsame");
  EXPECT_EQ(fhtest::ReadFile(Path("k.isi")), std::string(2048, 'k'));
  // Naming the file as its own output is accepted here, where a SORT answers -126.
  EXPECT_EQ(Run("k.isi,k.isi -c=1", false), -102);
  EXPECT_EQ(seen, "Compacting k.isi into k.isi\nsame");
  EXPECT_EQ(fhtest::ReadFile(Path("k.isi")), std::string(2048, 'k'));
}

// The options in front of the file names, and values at or just beyond their limits.
TEST_F(FrontTest, PreOptionsAndBounds) {
  fhtest::WriteFile(Path("in.txt"), "abc\n");
  struct Row {
    std::string command;
    int code;
    std::string message;
  };
  // As the checks at the end of this test show, a name without an extension gets ".ini" added,
  // which brings these 253 characters to 257.
  std::string longIni(253, 'i');
  // 16383 is accepted as the number of trains, while 16384 is turned down with a message and the
  // run goes on. Spacing matters behind the keys: "zq" after a blank is passed over, but a "z"
  // joined to the key is a syntax error.
  const std::vector<Row> rows = {
      {"", -104, "The command line is incomplete."},
      {"-?", -12, ""},
      {"-i", -11, "Invalid parameter for -i option!\n"},
      {"-i " + longIni + " in.txt,o.txt -1", -11, "Invalid parameter for -i option!\n"},
      {"-m0 in.txt,o.txt -1", -9, "Memory allocation failed.\n"},
      {"-t16384 in.txt,o.txt -1", 0, "the limit stays 20000"},
      {"-t16383 in.txt,o.txt -1", 0, "Max sort trains set to 16383.\n"},
      {"-m1048576 in.txt,o.txt -1", 0, "Sorting in.txt into"},
      {"in.txt,o.txt -1 ?", 1, ""},
      {"in.txt,o.txt -1 zq", 0, "Sorting in.txt into o.txt\n"},
      {"in.txt,o.txt -1z", -112, "Invalid key specification syntax.\n"},
      {"in.txt,o.txt -1 " + std::string(600, 'y'), -144, "Command buffer overflow !!\n"},
  };
  for (const Row &row : rows) {
    host->infoMessages.clear();
    EXPECT_EQ(Run(row.command, true), row.code) << row.command;
    EXPECT_NE(AllMessages().find(row.message), std::string::npos) << row.command << AllMessages();
  }
  std::string ranges32;
  // Exactly the 32 keys allowed. The last is column 64, stored as 63 counted from 0.
  for (int i = 1; i <= 32; i++) ranges32 += std::to_string(i * 2) + ",";
  // Parsed; the records are shorter than L, so the index is refused.
  EXPECT_EQ(Run("in.txt,x.isi,L80 -" + ranges32, false), -10);
  EXPECT_EQ(pCmdData->keyRanges[31].start, 63);
  // The same -m value as in the table, run again to show that it is taken without a "Max memory"
  // message.
  host->infoMessages.clear();
  EXPECT_EQ(Run("-m1048576 in.txt,o.txt -1", true), 0);
  EXPECT_EQ(AllMessages().find("Max memory"), std::string::npos);
  // The dot in "dir.x" belongs to a directory and does not count as an extension, so ".ini" is
  // still added; "foo.cfg" keeps its own. The name may follow -i with or without a blank.
  EXPECT_EQ(Run("-i ./dir.x/foo in.txt,o.txt -1", true), 0);
  EXPECT_STREQ(pCmdData->iniName, "./dir.x/foo.ini");
  EXPECT_EQ(Run("-ifoo.cfg in.txt,o.txt -1", true), 0);
  EXPECT_STREQ(pCmdData->iniName, "foo.cfg");
}

// A host hook can call back into the program while a run is active. The inner call must come back
// with kCmdBusy before it touches the block the outer run is using.
TEST_F(FrontTest, ANestedCallLeavesTheLiveBlockAlone) {
  fhtest::WriteFile(Path("in.txt"), "abc\n");
  static int nested;
  static std::string inside;
  // nested is both the result and the guard: once the refusal has stored its nonzero code, later
  // messages do not start another call. As a static it needs resetting in case the test is
  // repeated in one process.
  nested = 0;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strstr(text, "Sorting") && nested == 0) {
      std::string cmd = "other.txt,x.txt -2";
      // The closing zero becomes part of the string's own contents, so the char * handed over
      // covers it as an ordinary, writable character.
      cmd.push_back(0);
      nested = FhSortIndex(0, nullptr, cmd.data(), nullptr, nullptr, 1);
      inside = pCmdData->inName;
    }
    return 0;
  };
  EXPECT_EQ(Run("in.txt,o.txt -1", true), 0);
  EXPECT_EQ(nested, kCmdBusy);
  EXPECT_EQ(inside, "in.txt");
}

// With a server named, both entries return the server's result, here -30, and pCmdData is still
// null afterwards: no command block is set up on this side.
TEST_F(FrontTest, TheServerGetsTheWholeCommand) {
  std::string cmd = "in.txt,o.txt -1";
  cmd.push_back(0);
  EXPECT_EQ(FhSortIndex(0, nullptr, cmd.data(), "host:1", nullptr, 1), -30);
  // Arrays rather than literals, because argv takes pointers to writable characters.
  char a0[] = "SORT", a1[] = "in.txt", a2[] = "-1";
  char *argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(FhSortIndex(3, argv, nullptr, "host:1", nullptr, 1), -30);
  EXPECT_EQ(pCmdData, nullptr);
}

// ---- End of record ------------------------------------------------------

TEST_F(FrontTest, DetectsTheEndOfRecordAndMeasuresTheLastRecord) {
  struct Row {
    // The escapes are doubled so that the shell's printf expands them. This also gets a zero byte
    // into the file, as \000, which could not be passed in a command line itself.
    std::string printf; // printf format of the fixture
    bool index;
    // As the rows show, 1 is CR LF, 2 is LF, 3 is LF CR, 0 is CR alone and 4 means that none was
    // found.
    int type;
    int eorLen;
    // The length of the last record with its end: "xyzw" and LF make 5. A zero byte also stops the
    // count, so "ab\000cd" and LF give 3. SORT rows stay 0 because only INDEX measures.
    int maxRecLen; // INDEX without L
  };
  std::string big(65534, 'a');
  // The first long row has 65537 bytes, so its last 65535 begin at the LF and leave the CR in the
  // piece before. In the next one the single CR does not end a record of a CR LF file, and the
  // whole file counts: 1 + 1 + 65534 + 2 = 65538. In the last one the LF does, leaving 65534 + 2 =
  // 65536.
  const std::vector<Row> rows = {
      {"abc\\r\\nxyz\\r\\n", true, 1, 2, 5},
      {"abc\\nxyzw\\n", true, 2, 1, 5},
      {"ab\\n\\rxy\\n\\r", true, 3, 2, 4},
      {"abc\\rxy\\r", true, 0, 1, 3},
      {"abc\\rxy\\r", false, 0, 1, 0},
      {"abcdef", true, 4, 1, 0},
      {"\\n", true, 4, 1, 0},
      {"x\\nab\\000cd\\n", true, 2, 1, 3},
      {"abc\\n", true, 2, 1, 4},
      // the pair straddles the 65535-byte piece boundary
      {"a\\r\\n" + big, false, 1, 2, 0},
      {"z\\r" + big + "\\r\\n", true, 1, 2, 65538},
      {"z\\n" + big + "\\r\\n", true, 1, 2, 65536},
  };
  uint8_t *buf = static_cast<uint8_t *>(malloc(65536));
  for (size_t r = 0; r < rows.size(); r++) {
    const Row &row = rows[r];
    std::string name = Path("eor" + std::to_string(r));
    fhtest::RunCommand("printf '" + row.printf + "' > '" + name + "'");
    // DetectInputEor is given only the descriptor and a buffer; whether to measure and where to
    // put the results comes from the command block, so the flags are set first.
    CmdData &c = Block();
    c.isIndex = row.index;
    c.isSort = !row.index;
    int fd = open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DetectInputEor(fd, buf, 65536), row.type) << r;
    close(fd);
    // With no end found, the length in the table has no meaning and is not compared.
    if (row.type != 4) {
      EXPECT_EQ(c.eorLen, row.eorLen) << r;
    }
    EXPECT_EQ(c.maxRecLen, row.maxRecLen) << r;
  }
  free(buf);
}

// ---- Files ------------------------------------------------------------------

TEST_F(FrontTest, AnOutputThatIsItsInputIsRefusedBeforeAnythingChanges) {
  const std::string content = "b\na\n";
  fhtest::WriteFile(Path("a.txt"), content);
  // A symbolic link, a hard link and "./a.txt" are other names for the same file. Comparing names
  // would miss them, and the input would be overwritten while it is being read.
  ASSERT_EQ(symlink("a.txt", Path("sym.txt").c_str()), 0);
  ASSERT_EQ(link(Path("a.txt").c_str(), Path("hard.txt").c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  fhtest::WriteFile(Path("sub/a.txt"), content);
  for (const char *out : {"./a.txt", "sym.txt", "hard.txt", "a.txt"}) {
    EXPECT_EQ(Run(std::string("a.txt,") + out + " -1", true), -126) << out;
    EXPECT_EQ(fhtest::ReadFile(Path("a.txt")), content);
  }
  // hard.isi is a new name and not the link made above, so this run is accepted.
  EXPECT_EQ(Run("a.txt,hard.isi -1", false), 0);
  // INDEX compares name and extension only.
  EXPECT_EQ(Run("a.txt,sub/a.txt -1", false), -126);
  EXPECT_EQ(fhtest::ReadFile(Path("sub/a.txt")), content);
}

TEST_F(FrontTest, AFailedRunLeavesAnExistingOutputAsItWas) {
  fhtest::WriteFile(Path("in.txt"), "b\na\n");
  fhtest::WriteFile(Path("out.txt"), "keep me");
  // An unusual mode, so that a changed or newly created file could be told from the old one.
  chmod(Path("out.txt").c_str(), 0640);
  // The host cancels the run at its first train.
  host->g.InfoMessageFnc = [](const char *text) { return text[0] == 0 ? 1 : 0; };
  EXPECT_EQ(Run("in.txt,out.txt -1", true), -21);
  EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), "keep me");
  // ls -A lists hidden names too, so a leftover work or output file of any name would show.
  std::string listing = fhtest::RunCommand("ls -A '" + dir + "'");
  EXPECT_EQ(listing, "in.txt\nout.txt\n");
}

TEST_F(FrontTest, AnEmptyInputPutsAnEmptyOutputInPlace) {
  fhtest::WriteFile(Path("empty.txt"), "");
  fhtest::WriteFile(Path("out.txt"), "old");
  chmod(Path("out.txt").c_str(), 0640);
  EXPECT_EQ(Run("empty.txt,out.txt -1", true), 0);
  EXPECT_NE(AllMessages().find("Input file is null.  Creating null output file.\n"), std::string::npos);
  EXPECT_EQ(fhtest::ReadFile(Path("out.txt")), "");
  struct stat st;
  ASSERT_EQ(stat(Path("out.txt").c_str(), &st), 0);
  // The new, empty output has taken over the permissions of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // In place: nothing replaces the input and no dsort file stays.
  EXPECT_EQ(Run("empty.txt -1", true), 0);
  EXPECT_EQ(fhtest::RunCommand("ls -A '" + dir + "'"), "empty.txt\nout.txt\n");
}

// A sort without an output name writes to a numbered dsort file first and then puts the result in
// place of the input. The number must be free, both against files already there and against
// another run in the same directory.
TEST_F(FrontTest, InPlaceSortsTakeTheNextFreeDsortFile) {
  fhtest::WriteFile(Path("in.txt"), "b\na\n");
  fhtest::WriteFile(Path("dsort.000"), "someone's");
  // Seen from inside the run: the hook that would write the output.
  static std::string name;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strstr(text, "Sorting")) name = pCmdData->outName;
    return 0;
  };
  EXPECT_EQ(Run("in.txt -1", true), 0);
  EXPECT_EQ(name, "dsort.001");
  EXPECT_EQ(fhtest::ReadFile(Path("dsort.000")), "someone's");
  // The temporary name is gone by the end, and the input's name now leads to the sorted records.
  EXPECT_FALSE(Exists("dsort.001"));
  EXPECT_EQ(fhtest::ReadFile(Path("in.txt")), "a\nb\n");
  // Two runs in one directory at once never share a dsort file.
  fhtest::WriteFile(Path("in2.txt"), "d\nc\n");
  static std::string inner;
  host->g.InfoMessageFnc = [](const char *text) {
    // The outer run holds dsort.001 at this moment and dsort.000 is still taken, so a second run
    // has to choose dsort.002. Filling inner before the fork keeps later messages from starting
    // another child.
    if (strstr(text, "Sorting") && inner.empty()) {
      inner = "?";
      pid_t pid = fork();
      if (pid == 0) {
        std::string cmd = "in2.txt -1";
        cmd.push_back(0);
        // A process of its own: its own block, no run of its own yet.
        pCmdData = nullptr;
        // fork copied the parent's memory, its active run included. Without clearing that state
        // the child's call would count as nested and be refused.
        CmdSetRunActive(0);
        fhtest::Host().g.InfoMessageFnc = [](const char *t) {
          if (strstr(t, "Sorting")) {
            bool apart = strcmp(pCmdData->outName, "dsort.002") == 0;
            CmdCloseAllFiles(1); // the child's work files and dsort file go
            // _exit leaves the child without running the test program's own shutdown. Status 0
            // means the names differ, 1 that they do not, and 2 below that the sort never reached
            // its message.
            _exit(apart ? 0 : 1);
          }
          return 0;
        };
        FhSortIndex(0, nullptr, cmd.data(), nullptr, nullptr, 1);
        _exit(2);
      }
      int status = 0;
      // Waiting inside the hook keeps the parent's run, and its dsort file, alive until the child
      // has chosen a name.
      waitpid(pid, &status, 0);
      inner = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
    }
    return 0;
  };
  EXPECT_EQ(Run("in.txt -1", true), 0);
  EXPECT_EQ(inner, "0");
}

TEST_F(FrontTest, IndexNamesItsOutputAfterTheDataFile) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  fhtest::WriteFile(Path("d/data.txt"), "abc\n");
  static std::string out;
  host->g.InfoMessageFnc = [](const char *text) {
    if (strstr(text, "Indexing")) out = pCmdData->outName;
    return 0;
  };
  // With only a data file named, the index goes into the same directory with the extension
  // replaced by ".ISI". Without an L option the record length is measured: "abc" and its line feed
  // make 4.
  EXPECT_EQ(Run("d/data.txt -1", false), 0);
  EXPECT_EQ(out, "d/data.ISI");
  EXPECT_EQ(pCmdData->maxRecLen, 4);
  EXPECT_TRUE(Exists("d/data.ISI"));
  // A missing data file with a record length is created and indexed empty.
  EXPECT_EQ(Run("new.txt,new.isi,L4 -1", false), 0);
  EXPECT_TRUE(Exists("new.txt"));
  EXPECT_TRUE(Exists("new.isi"));
}

// ---- The command kept in an index --------------------------------------

std::string Header(bool current, uint16_t version, const std::string &data,
                   const std::string &command) {
  // Builds an index header in one of two layouts. The current one has the mark at 0, the version
  // at 4, the data file at 240 and the command at 496; the older one has them at 52, 0 and 128 and
  // carries no mark. The zero fill ends the strings. Nothing checks lengths, so a name has to stay
  // below 256 bytes in the current layout and below 52 in the older.
  std::string h(1024, '\0');
  if (current) {
    memcpy(&h[0], "KISI", 4);
    memcpy(&h[4], &version, 2);
    memcpy(&h[240], data.data(), data.size());
    memcpy(&h[496], command.data(), command.size());
  } else {
    memcpy(&h[0], data.data(), data.size());
    memcpy(&h[52], &version, 2);
    memcpy(&h[128], command.data(), command.size());
  }
  return h;
}

TEST_F(FrontTest, ShowsAndRerunsTheCommandKeptInAnIndex) {
  fhtest::WriteFile(Path("data.txt"), "abcdef\n");
  struct Row {
    std::string header;
    const char *option;
    int code;
    std::string message;
  };
  // 0x03FC is 0xFC03 with its bytes swapped, as a machine of the other byte order would have
  // written it, and must be read just the same. The 100-byte row is shorter than a header. The
  // last row keeps a command that is itself a rerun, which has to end in an error instead of
  // calling itself again and again.
  const std::vector<Row> rows = {
      {Header(true, 0xFC03, "data.txt", "data.txt,k.isi,L6 -1-3"), "i", 0, "\nzorindex data.txt,k.isi,L6 -1-3\n"},
      {Header(true, 0x03FC, "data.txt", "data.txt,k.isi -2"), "i", 0, "\nzorindex data.txt,k.isi -2\n"},
      {Header(false, 0xFD02, "data.txt", "data.txt,k.isi -4"), "i", 0, "Converting from 8.x to 9.x format"},
      {Header(false, 0xFE01, "data.txt", "data.txt,k.isi -4"), "i", 0, "\nzorindex data.txt,k.isi -4\n"},
      {std::string(1024, 'x'), "i", -102, "Not a valid .isi file k.isi"},
      {std::string(100, '\0') , "i", -102, "Not a valid .isi file k.isi"},
      {Header(true, 0xFC03, "data.txt", ""), "i", -103, "No key information available for k.isi"},
      {Header(true, 0xFC03, "data.txt", "data.txt,k.isi,L6 -1-3"), "r", 0, "Indexing data.txt into k.isi"},
      {Header(true, 0xFC03, "data.txt", "k.isi -r"), "r", -102, "Not a valid .isi file"},
  };
  for (const Row &row : rows) {
    // Written afresh for each row, since a successful rerun replaces the file.
    fhtest::WriteFile(Path("k.isi"), row.header);
    host->infoMessages.clear();
    EXPECT_EQ(Run(std::string("k.isi -") + row.option, false), row.code) << row.message;
    EXPECT_NE(AllMessages().find(row.message), std::string::npos) << AllMessages();
    // The index shown or failed is never touched; a rerun rebuilds it.
    if (row.option[0] == 'r' && row.code == 0) EXPECT_EQ(fhtest::ReadFile(Path("k.isi")).substr(0, 4), "KISI");
    else EXPECT_EQ(fhtest::ReadFile(Path("k.isi")), row.header);
  }
  fhtest::WriteFile(Path("k.isi"), Header(true, 0xFC03, "data.txt", "data.txt,k.isi,L6 -1-3"));
  EXPECT_EQ(Run("k.isi -r", false), 0);
  // After a rerun the block describes the kept command, not the one typed: the input is data.txt,
  // the length is L6 plus the line feed, and the key is columns 1 to 3.
  EXPECT_STREQ(pCmdData->inName, "data.txt");
  EXPECT_EQ(pCmdData->recLen, 7);
  EXPECT_EQ(pCmdData->keyLen, 3);
}

} // namespace

namespace {

using DiagnosticsTest = UtilityTest;

// With -d the program writes its view of the command to the log named by -l. The exact text
// matters here, blanks and line ends included.
TEST_F(DiagnosticsTest, LogFileEchoAndTheDiagnosticLines) {
  fhtest::WriteFile(Path("in.txt"), "abcdef\n");
  EXPECT_EQ(Run("-l log.txt -d in.txt,o.txt," + dir + " -1-2,p3=x", true), 0);
  std::string log = fhtest::ReadFile(Path("log.txt"));
  EXPECT_NE(log.find("Command line is:in.txt, o.txt," + dir + " -1-2,p3=x\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Created " + dir + "/dsort"), std::string::npos) << log;
  EXPECT_NE(log.find("  Col   Pos Char  Other\n"), std::string::npos) << log;
  // The listing counts key positions from 1, so the first key byte, position 0 in the map, shows
  // as 1. A column that is only tested shows 0.
  EXPECT_NE(log.find("    1     1       Key;\n"), std::string::npos) << log;
  EXPECT_NE(log.find("    3     0  'x'  = match;\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Expected End of Record for data file is LF.\n\r"), std::string::npos);
  // The log is not a terminal: the arguments were echoed first.
  EXPECT_EQ(log.rfind(" SORT  -l  log.txt  -d in.txt,o.txt, " + dir + " -1-2, p3=x \n", 0), 0u) << log;
  // With -d the work files stay, in the path given.
  EXPECT_EQ(fhtest::RunCommand("ls '" + dir + "' | grep -c '^dsort'"), "2\n");
  // "-l" followed by "-x": "-x" is the refused log name, not a pre-option.
  EXPECT_EQ(Run("-l -x in.txt,o.txt -1", true), 0);
  EXPECT_FALSE(Exists("-x"));
}

} // namespace
