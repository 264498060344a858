// fh_bench.cpp - the data-file layer side by side with plain file I/O and
// with the embedded stores a user would pick instead, on the same
// generated records in one 32-bit process.
//
// The library is bound as a host binds it: FhStartup with a global data
// block and a user area, read and write list callbacks that pull the
// record's characters with FhGetCharF and push them with FhFlushChar and
// FhEndRecord.  Every system of a group does the same phases on its own
// copy of the data; the order of the systems turns by one from run to run,
// so that no system always runs on a cold or a warm cache.  The table
// gives the median operations per second of each phase and system and the
// ratio of the library (exclusive and shared opens) to each other system.
//
//   fh_bench [-n records] [-r runs] [-s seed] [-d directory] [-g groups]
//
// groups is a comma list of text, isam10, isam40 and aam (all by default).
#include <db.h>
#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "fhlib.h"

namespace {

// ---- Options and data -----------------------------------------------------

constexpr int kRecordLength = kBenchRecordLength;
constexpr int kKeyShort = 10;
constexpr int kKeyLong = 40;
// The second AAM key: columns 12-41.
constexpr int kField2Start = 11;
constexpr int kField2Length = 30;
const char kRareFragment[] = "ZQXJ";
const char kCommonFragment[] = "COMMON";

// An empty dir makes main create a temporary directory and remove it at the end.
struct Options {
  long records = 1000000;
  int runs = 3;
  uint64_t seed = 19;
  std::string dir;
  std::string groups = "text,isam10,isam40,aam";
};
Options gOptions;

// The records, kRecordLength bytes each, in the order they are written; the
// first 10 bytes are a random decimal key (a few repeat: duplicates).
std::vector<char> gRecords;
// A random order of the record numbers, for the random reads and updates.
std::vector<uint32_t> gOrder;

// Points into gRecords at 80 characters without a terminating NUL, so callers must pass a length.
// The pointer holds as long as gRecords is not assigned again, which the statements bound without
// a copy rely on.
const char *Record(long i) { return &gRecords[static_cast<size_t>(i) * kRecordLength]; }

// Lays out each record by offset: 0-9 the key, 10 a blank, 11-40 the second field, 41 a blank,
// 42-79 random digits. All of it, and the order in gOrder, comes from one generator started at the
// seed, so adding or moving a draw changes everything after it.
void MakeRecords(long n) {
  gBenchRandom = gOptions.seed;
  gRecords.assign(static_cast<size_t>(n) * kRecordLength, ' ');
  // No J, Q, R, X or Z among the random letters: the rare fragment appears
  // only where it is put.
  static const char kLetters[] = "ABCDEFGHIKLMNOPSTUVWY";
  for (long i = 0; i < n; i++) {
    char *r = &gRecords[static_cast<size_t>(i) * kRecordLength];
    // Ten digits fill offsets 0-9 and snprintf puts its NUL at offset 10, where the next line
    // replaces it with a blank.
    snprintf(r, kKeyShort + 1, "%010llu",
             static_cast<unsigned long long>(BenchNextRandom() % 10000000000ull));
    r[kKeyShort] = ' ';
    char *f2 = r + kField2Start;
    for (int k = 0; k < kField2Length; k++) f2[k] = kLetters[BenchNextRandom() % (sizeof kLetters - 1)];
    // The start is 0 to 23 within the field of 30, so the six letters end at offset 28 at the
    // latest and never leave the field.
    if (i % 10 == 3) memcpy(f2 + BenchNextRandom() % (kField2Length - 6), kCommonFragment, 6);
    // With 1,000,000 records this picks i = 17, 100008 and so on up to 999927, 11 records. It runs
    // after the common fragment and may overwrite part of it when both fall in one record, as they
    // can at i = 599963.
    if (i % 99991 == 17) memcpy(f2 + BenchNextRandom() % (kField2Length - 4), kRareFragment, 4);
    for (int k = kField2Start + kField2Length + 1; k < kRecordLength; k++)
      r[k] = static_cast<char>('0' + BenchNextRandom() % 10);
  }
  gOrder.resize(static_cast<size_t>(n));
  for (long i = 0; i < n; i++) gOrder[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  // A Fisher-Yates shuffle: each place from the last down to 1 is swapped with a random place from
  // 0 to itself. Every record number stays in gOrder exactly once, so a pass over it touches each
  // record once.
  for (long i = n - 1; i > 0; i--)
    std::swap(gOrder[static_cast<size_t>(i)], gOrder[BenchNextRandom() % static_cast<uint64_t>(i + 1)]);
}

std::string PathOf(const char *name) { return gOptions.dir + "/" + name; }

// Packs position and status into one number for the message: status 5 at operation 12 is shown as
// 12005.
void Check(int st, const char *what, long at) {
  if (st) BenchFail(what, at * 1000 + st);
}

// ---- Results ----------------------------------------------------------------

// One phase of one system: its operations and the seconds of each run.
struct Result {
  std::string group, phase, system;
  double ops = 0;
  std::vector<double> seconds;
};
std::vector<Result> gResults;

// Group, phase and system together identify a result. The first run creates the entry and later
// runs add only their seconds, so ops stays as first noted. The order of creation is also the
// order in which PrintTable lists the workloads.
void Note(const std::string &group, const std::string &phase, const std::string &system,
            double ops, double seconds) {
  for (Result &r : gResults)
    if (r.group == group && r.phase == phase && r.system == system) {
      r.seconds.push_back(seconds);
      return;
    }
  gResults.push_back({group, phase, system, ops, {seconds}});
}

// Sorts its own copy, so the seconds in the result keep their run order. An even count averages
// the middle two: 1, 2, 4, 9 gives 3. The list must not be empty, which holds because Note creates
// each result with one time in it.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns 0 when the median time is 0, and PrintTable then leaves the ratios of that row blank.
double Rate(const Result &r) {
  double s = Median(r.seconds);
  return s > 0 ? r.ops / s : 0;
}

// A phase timed: the operations it makes and the seconds it took.
struct Timer {
  // The clock is read when the Timer is constructed, so assigning a new Timer() to an old one
  // starts the next phase. Stop only reads the clock and changes nothing.
  double start = BenchNow();
  double Stop() const { return BenchNow() - start; }
};

// One system of a group: one run of all its phases.
struct System {
  const char *name;
  void (*run)(const char *group, const char *name);
};

void RunGroup(const char *group, const std::vector<System> &systems) {
  fprintf(stderr, "%s:", group);
  for (int run = 0; run < gOptions.runs; run++) {
    for (size_t k = 0; k < systems.size(); k++) {
      // With four systems, run 0 goes 0, 1, 2, 3 and run 1 goes 1, 2, 3, 0. Every system still
      // runs once in each run.
      const System &s = systems[(k + static_cast<size_t>(run)) % systems.size()];
      fprintf(stderr, " %s", s.name);
      s.run(group, s.name);
    }
    fprintf(stderr, " |");
  }
  fprintf(stderr, "\n");
}

// ---- Text files --------------------------------------------------------------

constexpr int kSlot = kRecordLength + 1; // LF

// Runs the four phases on one FCB that stays open throughout. UPDATE has to come last: it changes
// the last column of the records, and the checks after the two READ phases compare with the
// records as generated.
void TextLibrary(const char *group, const char *system, uint32_t mode) {
  long n = gOptions.records;
  std::string name = PathOf("text.txt");
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.recordLength = kRecordLength;
  fcb.fileFlags = FH_FILE_FIXED;
  Check(FhOpenD(&fcb, name.c_str(), mode | 0x04, 1), "text PREP", 0);

  Timer t;
  for (long i = 0; i < n; i++) {
    memcpy(gBenchRecord, Record(i), kRecordLength);
    fcb.recordNumber = FH_RN_NEXT;
    Check(FhWriteD(&fcb, nullptr), "text WRITE", i);
  }
  Note(group, "sequential WRITE", system, static_cast<double>(n), t.Stop());

  t = Timer();
  // The first READ asks for record 0, which moves back from the end of the file after the WRITEs.
  // From then on each READ asks for the next record.
  fcb.recordNumber = 0;
  for (long i = 0; i < n; i++) {
    Check(FhTextRead(&fcb, nullptr, 0), "text READ", i);
    fcb.recordNumber = FH_RN_NEXT;
  }
  Note(group, "sequential READ", system, static_cast<double>(n), t.Stop());
  // Only the last record is compared, after the time has been taken, so the check costs the timed
  // loop nothing.
  if (memcmp(gBenchRecord, Record(n - 1), kRecordLength) != 0) BenchFail("text READ delivered", n - 1);

  t = Timer();
  for (long i = 0; i < n; i++) {
    fcb.recordNumber = gOrder[static_cast<size_t>(i)];
    Check(FhTextRead(&fcb, nullptr, 0), "text READ by number", i);
  }
  Note(group, "random READ by number", system, static_cast<double>(n), t.Stop());
  if (memcmp(gBenchRecord, Record(gOrder[static_cast<size_t>(n - 1)]), kRecordLength) != 0)
    BenchFail("text READ by number delivered", n - 1);

  t = Timer();
  for (long i = 0; i < n; i++) {
    fcb.recordNumber = gOrder[static_cast<size_t>(i)];
    Check(FhTextRead(&fcb, nullptr, 0), "text READ before UPDATE", i);
    // Offset 79, the last column, is replaced in the record just read, and the UPDATE then writes
    // from the same gBenchRecord.
    gBenchRecord[kRecordLength - 1] = 'U';
    Check(FhUpdateD(&fcb, nullptr, 1), "text UPDATE", i);
  }
  Note(group, "READ + UPDATE", system, static_cast<double>(n), t.Stop());
  Check(FhCloseD(&fcb, 0), "text CLOSE", 0);
  // Both library systems use the same file name, so the file is removed before the other one
  // prepares its own.
  unlink(name.c_str());
}

void TextExclusive(const char *g, const char *s) { TextLibrary(g, s, FH_OPEN_EXCLUSIVE); }
void TextShared(const char *g, const char *s) { TextLibrary(g, s, 0); }

// fwrite and fread of the same bytes; a random record by fseek and fread.
void TextStdio(const char *group, const char *system) {
  long n = gOptions.records;
  std::string name = PathOf("stdio.txt");
  // Mode w+ empties an old file and allows the reads of the later phases on the same stream.
  FILE *f = fopen(name.c_str(), "w+");
  if (!f) BenchFail("fopen", 0);
  char slot[kSlot];
  slot[kRecordLength] = '\n';
  Timer t;
  for (long i = 0; i < n; i++) {
    memcpy(slot, Record(i), kRecordLength);
    if (fwrite(slot, kSlot, 1, f) != 1) BenchFail("fwrite", i);
  }
  // The flush belongs to the timed phase: it hands the last buffered bytes to the kernel. It does
  // not wait for the disk.
  if (fflush(f) != 0) BenchFail("fflush", 0);
  Note(group, "sequential WRITE", system, static_cast<double>(n), t.Stop());

  t = Timer();
  // Besides going back to the start, this is the positioning call that C requires between writing
  // and reading on one stream.
  rewind(f);
  for (long i = 0; i < n; i++)
    if (fread(slot, kSlot, 1, f) != 1) BenchFail("fread", i);
  Note(group, "sequential READ", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    // A record's place is its number times 81, so record 3 starts at byte 243. The number is
    // widened to off_t before the multiplication.
    if (fseeko(f, static_cast<off_t>(gOrder[static_cast<size_t>(i)]) * kSlot, SEEK_SET) != 0 ||
        fread(slot, kSlot, 1, f) != 1)
      BenchFail("fseek fread", i);
  }
  Note(group, "random READ by number", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    off_t at = static_cast<off_t>(gOrder[static_cast<size_t>(i)]) * kSlot;
    if (fseeko(f, at, SEEK_SET) != 0 || fread(slot, kSlot, 1, f) != 1) BenchFail("fread", i);
    slot[kRecordLength - 1] = 'U';
    // The fread has moved the stream 81 bytes on, so without this second seek the write would hit
    // the following record. C also asks for a positioning call when a stream turns from reading to
    // writing.
    if (fseeko(f, at, SEEK_SET) != 0 || fwrite(slot, kSlot, 1, f) != 1) BenchFail("fwrite", i);
  }
  if (fflush(f) != 0) BenchFail("fflush", 0);
  Note(group, "READ + UPDATE", system, static_cast<double>(n), t.Stop());
  fclose(f);
  unlink(name.c_str());
}

// One pwrite or pread of one record per operation.
void TextPread(const char *group, const char *system) {
  long n = gOptions.records;
  std::string name = PathOf("pread.txt");
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) BenchFail("open", 0);
  char slot[kSlot];
  slot[kRecordLength] = '\n';
  Timer t;
  for (long i = 0; i < n; i++) {
    memcpy(slot, Record(i), kRecordLength);
    if (pwrite(fd, slot, kSlot, static_cast<off_t>(i) * kSlot) != kSlot) BenchFail("pwrite", i);
  }
  Note(group, "sequential WRITE", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++)
    if (pread(fd, slot, kSlot, static_cast<off_t>(i) * kSlot) != kSlot) BenchFail("pread", i);
  Note(group, "sequential READ", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    off_t at = static_cast<off_t>(gOrder[static_cast<size_t>(i)]) * kSlot;
    if (pread(fd, slot, kSlot, at) != kSlot) BenchFail("pread", i);
  }
  Note(group, "random READ by number", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    off_t at = static_cast<off_t>(gOrder[static_cast<size_t>(i)]) * kSlot;
    if (pread(fd, slot, kSlot, at) != kSlot) BenchFail("pread", i);
    slot[kRecordLength - 1] = 'U';
    if (pwrite(fd, slot, kSlot, at) != kSlot) BenchFail("pwrite", i);
  }
  Note(group, "READ + UPDATE", system, static_cast<double>(n), t.Stop());
  close(fd);
  unlink(name.c_str());
}

// ---- ISAM ----------------------------------------------------------------------

int gKeyLength = kKeyShort;
// The prefix a prefix READ asks for: the first half of the short key.
constexpr int kPrefixLength = 5;

// A READ that had to wait for a record lock is made again.
template <typename Verb> int Repeat(Verb verb) {
  int st;
  // The call is made at least once and again at once for as long as it returns -2. Any other
  // status, good or bad, goes back to the caller.
  do {
    st = verb();
  } while (st == -2);
  return st;
}

// The order of the phases matters: both keyed READs and the pass over the file expect all n
// records, so DELETE comes last. The key length comes from gKeyLength, which main sets before the
// group runs.
void IsamLibrary(const char *group, const char *system, uint32_t mode) {
  long n = gOptions.records;
  std::string data = PathOf("isam.txt"), index = PathOf("isam.isi");
  // BenchFcb stores the address of this block in the FCB, so the vector must keep its size and
  // outlive the FhCloseI at the end.
  std::vector<uint8_t> descriptor(FH_ISIFD_SIZE);
  FCB fcb;
  BenchFcb(&fcb, descriptor.data());
  // The specification must cover as many columns as gKeyLength says. The length the library
  // returns for it is compared with gKeyLength before the files are made.
  const char *spec = gKeyLength == kKeyShort ? "1-10" : "1-40";
  int keyLength = FhBuildIsiKeySpecsFromBuffer(&fcb, spec, static_cast<int>(strlen(spec)));
  if (keyLength != gKeyLength) BenchFail("ISAM key specification", keyLength);
  Check(FhPrepIEx(&fcb, data.c_str(), index.c_str(), spec, mode | 0x04,
                  static_cast<uint16_t>(keyLength)),
        "ISAM PREP", 0);

  Timer t;
  for (long i = 0; i < n; i++) {
    memcpy(gBenchRecord, Record(i), kRecordLength);
    Check(FhWriteI(&fcb, nullptr, 0, nullptr), "ISAM WRITE", i);
  }
  Note(group, "random-order WRITE", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    const char *key = Record(gOrder[static_cast<size_t>(i)]);
    // Cleared before each READ, so that a flag left by an earlier call is not taken for a miss of
    // this one.
    gBenchArea.overFlag = 0;
    Check(Repeat([&] { return FhReadI(&fcb, nullptr, 0, 0, key, static_cast<uint16_t>(gKeyLength)); }),
          "ISAM READ", i);
    // Only the key is compared, not the whole record: keys may repeat, and another record with the
    // same key is a valid answer.
    if (gBenchArea.overFlag || memcmp(gBenchRecord, key, static_cast<size_t>(gKeyLength)) != 0)
      BenchFail("ISAM READ found no record", i);
  }
  Note(group, "random keyed READ", system, static_cast<double>(n), t.Stop());

  t = Timer();
  gBenchArea.overFlag = 0;
  // A blank sorts before the digits that begin every key, so this READ matches no record and
  // leaves the position ahead of the first one. The loop below clears overFlag again and counts
  // the records as READKS delivers them.
  Check(Repeat([&] { return FhReadI(&fcb, nullptr, 0, 0, " ", 1); }), "ISAM READ first", 0);
  long seen = 0;
  for (;;) {
    gBenchArea.overFlag = 0;
    Check(Repeat([&] { return FhReadKS(&fcb, nullptr, 0); }), "ISAM READKS", seen);
    if (gBenchArea.overFlag) break;
    seen++;
  }
  Note(group, "READKS over the file", system, static_cast<double>(seen), t.Stop());
  // Records with equal keys count one by one, so the pass must deliver exactly the n records
  // written.
  if (seen != n) BenchFail("ISAM READKS saw", seen);

  // The first record whose key begins with a prefix: READ of the prefix
  // (which stands before all its keys) and the next in key order.
  t = Timer();
  for (long i = 0; i < n; i++) {
    const char *key = Record(gOrder[static_cast<size_t>(i)]);
    gBenchArea.overFlag = 0;
    Check(Repeat([&] { return FhReadI(&fcb, nullptr, 0, 0, key, kPrefixLength); }), "ISAM READ prefix", i);
    // For the key 0123456789 the READ asks for 01234. When that sets overFlag, the flag is cleared
    // and READKS steps to the next key, whose first five characters must be 01234.
    if (gBenchArea.overFlag) {
      gBenchArea.overFlag = 0;
      Check(Repeat([&] { return FhReadKS(&fcb, nullptr, 0); }), "ISAM READKS prefix", i);
    }
    if (gBenchArea.overFlag || memcmp(gBenchRecord, key, kPrefixLength) != 0) BenchFail("ISAM prefix READ", i);
  }
  Note(group, "prefix READ", system, static_cast<double>(n), t.Stop());

  t = Timer();
  // Every second entry of gOrder is taken, so five records give i = 0, 2 and 4, three deletes,
  // which is (5 + 1) / 2.
  for (long i = 0; i < n; i += 2) {
    const char *key = Record(gOrder[static_cast<size_t>(i)]);
    Check(FhDeleteI(&fcb, key, static_cast<uint16_t>(gKeyLength), 0), "ISAM DELETE", i);
  }
  Note(group, "DELETE of half", system, static_cast<double>((n + 1) / 2), t.Stop());

  // Remove both files through an exclusive open.
  Check(FhCloseI(&fcb, 0), "ISAM CLOSE", 0);
  unlink(data.c_str());
  unlink(index.c_str());
}

void IsamExclusive(const char *g, const char *s) { IsamLibrary(g, s, FH_OPEN_EXCLUSIVE); }
void IsamShared(const char *g, const char *s) { IsamLibrary(g, s, 0); }

sqlite3 *OpenSqlite(const char *file) {
  std::string name = PathOf(file);
  unlink(name.c_str());
  sqlite3 *db;
  if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) BenchFail("sqlite3_open", 0);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  return db;
}

void SqlExec(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "fh_bench: %s: %s\n", sql, error ? error : "?");
    exit(1);
  }
}

// The caller owns the statement and must finalize it before closing the database. An SQL error
// ends the program here, so the result needs no check.
sqlite3_stmt *Prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    fprintf(stderr, "fh_bench: %s: %s\n", sql, sqlite3_errmsg(db));
    exit(1);
  }
  return s;
}

// The records in a table with an index on the key, inserted in one
// transaction.  Returns the seconds the inserts took.
double SqliteLoad(sqlite3 *db, int keyLength, bool fragments) {
  SqlExec(db, "CREATE TABLE t(k BLOB, f2 TEXT, rec BLOB)");
  SqlExec(db, "CREATE INDEX tk ON t(k)");
  if (fragments) SqlExec(db, "CREATE VIRTUAL TABLE ft USING fts5(f2, tokenize='trigram')");
  sqlite3_stmt *insert = Prepare(db, "INSERT INTO t(rowid, k, f2, rec) VALUES(?, ?, ?, ?)");
  sqlite3_stmt *insertFt =
      fragments ? Prepare(db, "INSERT INTO ft(rowid, f2) VALUES(?, ?)") : nullptr;
  Timer t;
  SqlExec(db, "BEGIN");
  for (long i = 0; i < gOptions.records; i++) {
    const char *r = Record(i);
    // The same rowid, i + 1, goes into t and ft, and the join in FragmentFts depends on that
    // match.
    sqlite3_bind_int64(insert, 1, i + 1);
    // The key is bound as a blob here and in the lookups, because SQLite never treats a blob as
    // equal to a text. SQLITE_STATIC makes no copy, which works because gRecords stays in place.
    sqlite3_bind_blob(insert, 2, r, keyLength, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, r + kField2Start, kField2Length, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 4, r, kRecordLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) BenchFail("sqlite INSERT", i);
    sqlite3_reset(insert);
    if (insertFt) {
      sqlite3_bind_int64(insertFt, 1, i + 1);
      sqlite3_bind_text(insertFt, 2, r + kField2Start, kField2Length, SQLITE_STATIC);
      if (sqlite3_step(insertFt) != SQLITE_DONE) BenchFail("sqlite INSERT fts", i);
      sqlite3_reset(insertFt);
    }
  }
  SqlExec(db, "COMMIT");
  double seconds = t.Stop();
  sqlite3_finalize(insert);
  if (insertFt) sqlite3_finalize(insertFt);
  return seconds;
}

// One statement per record in the random order, bound to the first
// keyBytes of its key, each delivering its row: the seconds taken.
double SqliteLookups(sqlite3 *db, const char *sql, int keyBytes, const char *what) {
  sqlite3_stmt *st = Prepare(db, sql);
  long n = gOptions.records;
  Timer t;
  for (long i = 0; i < n; i++) {
    const char *key = Record(gOrder[static_cast<size_t>(i)]);
    sqlite3_bind_blob(st, 1, key, keyBytes, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) BenchFail(what, i);
    memcpy(gBenchRecord, sqlite3_column_blob(st, 0), kRecordLength);
    sqlite3_reset(st);
  }
  double seconds = t.Stop();
  sqlite3_finalize(st);
  return seconds;
}

void IsamSqlite(const char *group, const char *system) {
  long n = gOptions.records;
  sqlite3 *db = OpenSqlite("isam.sqlite");
  Note(group, "random-order WRITE", system, static_cast<double>(n), SqliteLoad(db, gKeyLength, false));

  // One transaction spans the lookups, the scan and the prefix reads, so SQLite need not take and
  // release its file lock for each statement.
  SqlExec(db, "BEGIN");
  Note(group, "random keyed READ", system, static_cast<double>(n),
       SqliteLookups(db, "SELECT rec FROM t WHERE k = ?", gKeyLength, "sqlite SELECT"));

  sqlite3_stmt *scan = Prepare(db, "SELECT rec FROM t ORDER BY k");
  Timer t;
  long seen = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    memcpy(gBenchRecord, sqlite3_column_blob(scan, 0), kRecordLength);
    seen++;
  }
  Note(group, "READKS over the file", system, static_cast<double>(seen), t.Stop());
  sqlite3_finalize(scan);

  // A shorter blob sorts before every longer one that begins with it, so the first k at or above
  // the five bytes is the first key with that prefix. One exists, because the prefix is taken from
  // a stored record.
  Note(group, "prefix READ", system, static_cast<double>(n),
       SqliteLookups(db, "SELECT rec FROM t WHERE k >= ? ORDER BY k LIMIT 1", kPrefixLength,
                     "sqlite prefix"));
  SqlExec(db, "COMMIT");

  // One record of the key per DELETE, as the library's DELETE takes one.
  sqlite3_stmt *del =
      Prepare(db, "DELETE FROM t WHERE rowid = (SELECT rowid FROM t WHERE k = ? LIMIT 1)");
  // The transaction begins and commits within the timed phase, so the cost of writing the changes
  // is counted.
  t = Timer();
  SqlExec(db, "BEGIN");
  for (long i = 0; i < n; i += 2) {
    sqlite3_bind_blob(del, 1, Record(gOrder[static_cast<size_t>(i)]), gKeyLength, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) BenchFail("sqlite DELETE", i);
    sqlite3_reset(del);
  }
  SqlExec(db, "COMMIT");
  Note(group, "DELETE of half", system, static_cast<double>((n + 1) / 2), t.Stop());
  sqlite3_finalize(del);
  sqlite3_close(db);
  unlink(PathOf("isam.sqlite").c_str());
}

// Uses one handle without an environment or transactions. DELETE comes last here too, as the
// earlier phases need the full set of records.
void IsamBerkeley(const char *group, const char *system) {
  long n = gOptions.records;
  std::string name = PathOf("isam.bdb");
  unlink(name.c_str());
  DB *db;
  if (db_create(&db, nullptr, 0) != 0) BenchFail("db_create", 0);
  // Must be set before the open. Without it a second put of a key would replace the first record,
  // and the scan would see fewer records than were written.
  db->set_flags(db, DB_DUP);
  db->set_cachesize(db, 0, 64 * 1024 * 1024, 1);
  if (db->open(db, nullptr, name.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) != 0)
    BenchFail("db open", 0);
  DBT key, value;
  Timer t;
  for (long i = 0; i < n; i++) {
    // Berkeley DB expects the fields of a DBT that are not used to be zero, so both are cleared
    // before each put.
    memset(&key, 0, sizeof key);
    memset(&value, 0, sizeof value);
    key.data = const_cast<char *>(Record(i));
    key.size = static_cast<uint32_t>(gKeyLength);
    value.data = const_cast<char *>(Record(i));
    value.size = kRecordLength;
    if (db->put(db, nullptr, &key, &value, 0) != 0) BenchFail("db put", i);
  }
  Note(group, "random-order WRITE", system, static_cast<double>(n), t.Stop());

  t = Timer();
  for (long i = 0; i < n; i++) {
    memset(&key, 0, sizeof key);
    memset(&value, 0, sizeof value);
    key.data = const_cast<char *>(Record(gOrder[static_cast<size_t>(i)]));
    key.size = static_cast<uint32_t>(gKeyLength);
    if (db->get(db, nullptr, &key, &value, 0) != 0) BenchFail("db get", i);
    // The value lies in memory that belongs to the library and may be reused by the next call, so
    // it is copied at once.
    memcpy(gBenchRecord, value.data, kRecordLength);
  }
  Note(group, "random keyed READ", system, static_cast<double>(n), t.Stop());

  DBC *cursor;
  if (db->cursor(db, nullptr, &cursor, 0) != 0) BenchFail("db cursor", 0);
  t = Timer();
  long seen = 0;
  memset(&key, 0, sizeof key);
  memset(&value, 0, sizeof value);
  // DB_NEXT on a fresh cursor starts at the first key and also delivers each duplicate. Any
  // nonzero return ends the loop, and seen becomes the number of operations noted.
  while (cursor->get(cursor, &key, &value, DB_NEXT) == 0) {
    memcpy(gBenchRecord, value.data, kRecordLength);
    seen++;
  }
  Note(group, "READKS over the file", system, static_cast<double>(seen), t.Stop());

  t = Timer();
  char prefixKey[kKeyLong];
  for (long i = 0; i < n; i++) {
    // DB_SET_RANGE writes the full key it found back into prefixKey, so the prefix has to be put
    // there again on each pass.
    memcpy(prefixKey, Record(gOrder[static_cast<size_t>(i)]), kPrefixLength);
    memset(&key, 0, sizeof key);
    memset(&value, 0, sizeof value);
    key.data = prefixKey;
    key.size = kPrefixLength;
    // size gives the 5 bytes to search for and ulen the 40 bytes of room for the key that comes
    // back, enough for the longer of the two key lengths.
    key.ulen = sizeof prefixKey;
    key.flags = DB_DBT_USERMEM;
    if (cursor->get(cursor, &key, &value, DB_SET_RANGE) != 0) BenchFail("db set range", i);
    memcpy(gBenchRecord, value.data, kRecordLength);
  }
  Note(group, "prefix READ", system, static_cast<double>(n), t.Stop());
  // The cursor has to be closed before the database handle.
  cursor->close(cursor);

  t = Timer();
  for (long i = 0; i < n; i += 2) {
    memset(&key, 0, sizeof key);
    key.data = const_cast<char *>(Record(gOrder[static_cast<size_t>(i)]));
    key.size = static_cast<uint32_t>(gKeyLength);
    int rc = db->del(db, nullptr, &key, 0);
    // del removes all records of a key at once. When a later entry of the order has the same key,
    // it finds nothing left, so DB_NOTFOUND is accepted.
    if (rc != 0 && rc != DB_NOTFOUND) BenchFail("db del", i);
  }
  Note(group, "DELETE of half", system, static_cast<double>((n + 1) / 2), t.Stop());
  db->close(db, 0);
  unlink(name.c_str());
}

// ---- AAM -------------------------------------------------------------------------

// Searches timed per run: each delivers every hit of its fragment.
constexpr int kRareSearches = 20;
constexpr int kCommonSearches = 1;

// Stores the value in the machine's own byte order; memcpy allows an address of any alignment in
// the header.
void Put16(uint8_t *at, uint16_t value) { memcpy(at, &value, sizeof value); }

// Builds the AAM file once (exclusive); the runs open it again.
bool gAamBuilt;
// The first AAM system to run writes the file, and later calls return at once. This time goes to
// stderr and not into the table, which compares only the searches.
void AamBuild() {
  if (gAamBuilt) return;
  std::vector<uint8_t> block(FH_AAMBLOCK_SIZE);
  FCB fcb;
  BenchFcb(&fcb, block.data());
  uint8_t *header = block.data() + FH_AAMBLOCK_HEADER;
  Put16(header + FH_AAMHDR_RECORD_LENGTH, kRecordLength);
  header[FH_AAMHDR_MATCH_CHAR] = FH_AAMHDR_DEFAULT_MATCH;
  Put16(header + FH_AAMHDR_KEY_STARTS, 0);
  Put16(header + FH_AAMHDR_KEY_LENGTHS, kKeyShort);
  // Starts and lengths stand in two arrays, and the second key's entry is one element further in
  // each. Starts count from 0: the keys are 0 for 10 characters and 11 for 30.
  Put16(header + FH_AAMHDR_KEY_STARTS + FH_AAMHDR_KEY_START_SIZE, kField2Start);
  Put16(header + FH_AAMHDR_KEY_LENGTHS + FH_AAMHDR_KEY_LENGTH_SIZE, kField2Length);
  std::string data = PathOf("aam.txt"), index = PathOf("aam.aam");
  Check(FhPrepA(&fcb, data.c_str(), index.c_str(), FH_OPEN_EXCLUSIVE | 0x04), "AAM PREP", 0);
  double start = BenchNow();
  for (long i = 0; i < gOptions.records; i++) {
    memcpy(gBenchRecord, Record(i), kRecordLength);
    Check(FhWriteA(&fcb, nullptr), "AAM WRITE", i);
  }
  fprintf(stderr, "\n(AAM file of %ld records written in %.1f s)\n", gOptions.records, BenchNow() - start);
  Check(FhCloseA(&fcb, 0), "AAM CLOSE", 0);
  gAamBuilt = true;
}

// Every hit of the search; the number of records delivered.
long AamSearch(FCB *fcb, const char *search) {
  uint32_t forward = 2;
  long hits = 0;
  gBenchArea.overFlag = 0;
  int st = Repeat([&] { return FhReadA(fcb, &forward, 0, 0, search); });
  while (st == 0 && !gBenchArea.overFlag) {
    hits++;
    st = Repeat([&] { return FhReadKG(fcb, nullptr, 0); });
  }
  Check(st, "AAM READ", hits);
  return hits;
}

// -1 means that no system has searched yet; 0 would be a real count. PrintTable also uses it to
// tell whether the AAM group ran.
long gRareHits = -1, gCommonHits = -1;

// The first system to finish sets the expected count, and each later system and run has to find
// the same number. A difference ends the program, since times for different answers could not be
// compared.
void NoteHits(long *expected, long hits, const char *system) {
  if (*expected < 0) *expected = hits;
  if (hits != *expected) {
    fprintf(stderr, "fh_bench: %s found %ld hits, another system %ld\n", system, hits, *expected);
    exit(1);
  }
}

// Opening and closing stay outside the timers, so an operation in the table is one whole search
// with all its hits.
void AamLibrary(const char *group, const char *system, uint32_t mode) {
  AamBuild();
  std::vector<uint8_t> block(FH_AAMBLOCK_SIZE);
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.kindBlock = block.data();
  std::string index = PathOf("aam.aam");
  Check(FhOpenA(&fcb, index.c_str(), 0, mode), "AAM OPEN", 0);
  std::string rare = std::string("02F") + kRareFragment;
  std::string common = std::string("02F") + kCommonFragment;
  Timer t;
  long hits = 0;
  // Each pass repeats the same search, and hits keeps the count of the last one for NoteHits.
  for (int k = 0; k < kRareSearches; k++) hits = AamSearch(&fcb, rare.c_str());
  Note(group, "rare fragment, all hits", system, kRareSearches, t.Stop());
  NoteHits(&gRareHits, hits, system);
  t = Timer();
  for (int k = 0; k < kCommonSearches; k++) hits = AamSearch(&fcb, common.c_str());
  Note(group, "common fragment, all hits", system, kCommonSearches, t.Stop());
  NoteHits(&gCommonHits, hits, system);
  Check(FhCloseA(&fcb, 0), "AAM CLOSE", 0);
}

void AamExclusive(const char *g, const char *s) { AamLibrary(g, s, FH_OPEN_EXCLUSIVE); }
void AamShared(const char *g, const char *s) { AamLibrary(g, s, 0); }

// Shared by the LIKE and FTS5 systems and kept open over all runs; main closes it after the group.
sqlite3 *gFragmentDb;
void FragmentDb() {
  if (gFragmentDb) return;
  gFragmentDb = OpenSqlite("aam.sqlite");
  // Whichever of the two systems comes first pays for the load, which is reported on stderr and
  // kept out of the table.
  double seconds = SqliteLoad(gFragmentDb, kKeyShort, true);
  fprintf(stderr, "\n(SQLite table and FTS5 index of %ld records written in %.1f s)\n",
          gOptions.records, seconds);
}

// Each hit's record is copied to gBenchRecord, so that SQLite delivers the data as the library's
// READs do. The reset at the end lets the caller run the same statement again.
long SqlHits(sqlite3_stmt *s, const char *fragment) {
  sqlite3_bind_text(s, 1, fragment, -1, SQLITE_TRANSIENT);
  long hits = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    memcpy(gBenchRecord, sqlite3_column_blob(s, 0), kRecordLength);
    hits++;
  }
  sqlite3_reset(s);
  return hits;
}

// LIKE needs the fragment between percent signs, as in %ZQXJ%, while the trigram index takes it
// bare. Both fragments have at least the three characters a trigram needs. Note gets the actual
// number of searches, so rates stay comparable when rareSearches differs.
void FragmentSql(const char *group, const char *system, const char *sql, bool like,
                 int rareSearches) {
  FragmentDb();
  sqlite3_stmt *s = Prepare(gFragmentDb, sql);
  std::string rare = like ? std::string("%") + kRareFragment + "%" : std::string(kRareFragment);
  std::string common =
      like ? std::string("%") + kCommonFragment + "%" : std::string(kCommonFragment);
  Timer t;
  long hits = 0;
  for (int k = 0; k < rareSearches; k++) hits = SqlHits(s, rare.c_str());
  Note(group, "rare fragment, all hits", system, rareSearches, t.Stop());
  NoteHits(&gRareHits, hits, system);
  t = Timer();
  for (int k = 0; k < kCommonSearches; k++) hits = SqlHits(s, common.c_str());
  Note(group, "common fragment, all hits", system, kCommonSearches, t.Stop());
  NoteHits(&gCommonHits, hits, system);
  sqlite3_finalize(s);
}

void FragmentLike(const char *g, const char *s) {
  // A pattern that begins with a percent sign cannot use an index, so each search reads the whole
  // table; two rare searches per run are enough to time it.
  FragmentSql(g, s, "SELECT rec FROM t WHERE f2 LIKE ?", true, 2);
}
void FragmentFts(const char *g, const char *s) {
  // The FTS5 table yields the matching rowids, and the join fetches the 80-character record from
  // t, which is what the other systems deliver.
  FragmentSql(g, s, "SELECT t.rec FROM ft JOIN t ON t.rowid = ft.rowid WHERE ft MATCH ?", false,
              kRareSearches);
}

// ---- The table -------------------------------------------------------------------

void PrintTable() {
  printf("\n%ld records of %d bytes, seed %llu, median of %d runs, operations per second\n",
         gOptions.records, kRecordLength, static_cast<unsigned long long>(gOptions.seed),
         gOptions.runs);
  printf("(text: one slot of %d bytes per record", kSlot);
  if (gRareHits >= 0)
    printf("; AAM: one search delivering every hit per operation, %ld rare and %ld common hits",
           gRareHits, gCommonHits);
  printf(")\n\n");
  printf("%-8s %-26s %-14s %14s %12s %12s\n", "group", "workload", "system", "ops/s",
         "excl/this", "shared/this");
  // Each workload once, in the order it first ran, with all its systems.
  std::vector<const Result *> rows;
  // The rows point into gResults, so nothing may be added to it while the table is printed.
  for (const Result &r : gResults) {
    bool seen = false;
    for (const Result *o : rows) seen = seen || (o->group == r.group && o->phase == r.phase);
    if (!seen) rows.push_back(&r);
  }
  std::string lastGroup;
  for (const Result *row : rows) {
    const Result &r = *row;
    if (!lastGroup.empty() && r.group != lastGroup) printf("\n");
    lastGroup = r.group;
    const Result *excl = nullptr, *shared = nullptr;
    for (const Result &o : gResults)
      if (o.group == r.group && o.phase == r.phase) {
        // These two names must match those main gives to the library's systems. If they differ,
        // the ratio columns stay blank.
        if (o.system == "fh excl") excl = &o;
        if (o.system == "fh shared") shared = &o;
      }
    for (const Result &o : gResults) {
      if (o.group != r.group || o.phase != r.phase) continue;
      double rate = Rate(o);
      char a[16] = "", b[16] = "";
      // A ratio above 1 means the library is faster: 200000 against 50000 operations per second
      // prints 4.00. A system is not compared with itself, so that cell stays empty.
      if (excl && &o != excl && rate > 0) snprintf(a, sizeof a, "%.2f", Rate(*excl) / rate);
      if (shared && &o != shared && rate > 0) snprintf(b, sizeof b, "%.2f", Rate(*shared) / rate);
      // Rates below 1000 get one decimal, because whole-file searches may reach only a few
      // operations per second.
      printf(rate < 1000 ? "%-8s %-26s %-14s %14.1f %12s %12s\n"
                         : "%-8s %-26s %-14s %14.0f %12s %12s\n",
             o.group.c_str(), o.phase.c_str(), o.system.c_str(), rate, a, b);
    }
  }
}

// Commas around both the list and the name allow only whole entries to match, so isam1 does not
// select isam10. A blank after a comma in the list would prevent a match.
bool Wanted(const char *group) {
  std::string list = "," + gOptions.groups + ",";
  return list.find(std::string(",") + group + ",") != std::string::npos;
}

} // namespace

int main(int argc, char **argv) {
  int c;
  while ((c = getopt(argc, argv, "n:r:s:d:g:")) != -1) {
    switch (c) {
    case 'n': gOptions.records = atol(optarg); break;
    case 'r': gOptions.runs = atoi(optarg); break;
    case 's': gOptions.seed = strtoull(optarg, nullptr, 10); break;
    case 'd': gOptions.dir = optarg; break;
    case 'g': gOptions.groups = optarg; break;
    default:
      fprintf(stderr, "usage: fh_bench [-n records] [-r runs] [-s seed] [-d directory] "
                      "[-g text,isam10,isam40,aam]\n");
      return 2;
    }
  }
  // At the upper limit gRecords takes 320,000,000 bytes and gOrder another 16,000,000, all within
  // one 32-bit process.
  if (gOptions.records < 2 || gOptions.records > 4000000 || gOptions.runs < 1) {
    fprintf(stderr, "fh_bench: records 2..4000000, runs 1 or more\n");
    return 2;
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char made[] = "/tmp/fh_bench.XXXXXX";
  bool ownDir = gOptions.dir.empty();
  if (ownDir) {
    if (!mkdtemp(made)) BenchFail("mkdtemp", 0);
    gOptions.dir = made;
  }
  // The library has to be started before any group calls it, and the records must exist before the
  // first system runs.
  BenchBind("fh_bench");
  MakeRecords(gOptions.records);
  fprintf(stderr, "fh_bench: %ld records, seed %llu, %d runs, in %s\n", gOptions.records,
          static_cast<unsigned long long>(gOptions.seed), gOptions.runs, gOptions.dir.c_str());

  if (Wanted("text"))
    RunGroup("text", {{"fh excl", TextExclusive},
                      {"fh shared", TextShared},
                      {"fwrite/fread", TextStdio},
                      {"pread/pwrite", TextPread}});
  for (int keyLength : {kKeyShort, kKeyLong}) {
    const char *group = keyLength == kKeyShort ? "isam10" : "isam40";
    if (!Wanted(group)) continue;
    // The run functions receive only the names of group and system, so the key length reaches them
    // through this global and must be set before RunGroup.
    gKeyLength = keyLength;
    RunGroup(group, {{"fh excl", IsamExclusive},
                     {"fh shared", IsamShared},
                     {"sqlite", IsamSqlite},
                     {"berkeley db", IsamBerkeley}});
  }
  if (Wanted("aam")) {
    RunGroup("aam", {{"fh excl", AamExclusive},
                     {"fh shared", AamShared},
                     {"sqlite LIKE", FragmentLike},
                     {"sqlite fts5", FragmentFts}});
    // The handle is null when neither SQLite system ran. It is closed before its file is removed.
    if (gFragmentDb) sqlite3_close(gFragmentDb);
    unlink(PathOf("aam.sqlite").c_str());
    unlink(PathOf("aam.txt").c_str());
    unlink(PathOf("aam.aam").c_str());
  }
  PrintTable();
  // rmdir removes only an empty directory, which is why each system unlinks its own files. A
  // directory given with -d is left in place.
  if (ownDir) rmdir(gOptions.dir.c_str());
  return 0;
}
