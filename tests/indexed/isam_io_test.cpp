// The ISAM descriptor's sector I/O: index files written from the format
// tables (through the codec of isam_format.h, whose own tests hold it to
// hand-written bytes) in both byte orders and both layouts, read and
// written sector by sector and as control images; the cache and the
// re-checks against a second process that changes the file; images with
// unwritten changes; corrupt, short and vanished files; the reopen of a
// descriptor lost behind the library's back; the parent stack; and the
// share bracket of the core reaching the engine through its table.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fcb.h"
#include "core/record_locks.h"
#include "core/sys.h"
#include "indexed/isam_io.h"
#include "indexed/isam_log.h"
#include "support/isam_fixture.h"
#include "support/child_process.h"
#include "support/fault_injection.h"
#include "support/lock_child.h"
#include "support/test_host.h"

namespace {

using fhtest::ChildProcess;
using fhtest::Host;

// ---- Index files from the tables ---------------------------------------------

// Key length 10: entries of 24 bytes, 20 to a sector.
constexpr uint16_t kKeyLen = 10;
// Entries carry this plus one for the LF, so the tests expect 41 both in cRecordLength and in the
// descriptor's cbTxtOpSize.
constexpr uint16_t kRecLen = 40;
// Damaged sectors are given 21 as their count, the smallest value that must be refused.
constexpr uint16_t kKeysPerSector = 20;
// Derived from the host's own order, so the swapping path is exercised on a little-endian and on a
// big-endian machine alike.
constexpr IsiByteOrder kOther = kIsiNativeOrder == kIsiLittleEndian ? kIsiBigEndian : kIsiLittleEndian;

// The defaults describe a current-layout file in this machine's order with sector-number pointers.
// A test names just the fields it varies, through designated initialisers.
struct Spec {
  uint8_t layout = kIsiLayoutCurrent;
  IsiByteOrder order = kIsiNativeOrder;
  // True makes sector pointers count sectors, so the root is 2; false makes them byte offsets, so
  // the same root is 1024. MakeIndex ignores it for the '87 layout, which is built in byte form.
  bool numberForm = true; // current layout only
  uint32_t spin = 7;
  uint32_t nextSeq = 30;
  uint16_t version87 = kIsi87Version; // '87 version word as this machine reads it
  uint8_t eorType = 2;                // LF
};

// The entry starts zeroed and strnlen stops at the key length, so "AAA" is padded with seven zero
// bytes and a key of ten characters goes in without a terminator.
IsiKeyEntry Entry(const char *key, uint32_t drn, uint32_t less = 0) {
  IsiKeyEntry e{};
  e.qDataRecordNo = drn;
  e.qLessThanSector = less;
  e.cRecordLength = kRecLen + 1;
  memcpy(e.key, key, strnlen(key, kKeyLen));
  return e;
}

// The count is taken from the list, so the two cannot disagree. Sectors with a wrong count are
// made afterwards by changing the encoded byte.
IsiTreeSector Tree(uint16_t level, uint32_t greater, std::vector<IsiKeyEntry> entries) {
  IsiTreeSector s{};
  s.level = level;
  s.greaterThan = greater;
  s.count = static_cast<uint8_t>(entries.size());
  for (size_t i = 0; i < entries.size(); i++) s.entries[i] = entries[i];
  return s;
}

// The helpers that return a value use EXPECT, because a fatal ASSERT needs a void function; a
// failure here is recorded and the test runs on.
IsiKeyGeometry Geometry() {
  IsiKeyGeometry g;
  EXPECT_EQ(IsiKeyGeometryFor(kKeyLen, &g), FH_OK);
  return g;
}

std::vector<uint8_t> EncodeTree(const IsiTreeSector &s, IsiByteOrder order) {
  IsiKeyGeometry g = Geometry();
  std::vector<uint8_t> b(kIsiSectorSize);
  EXPECT_EQ(IsiTreeSectorEncode(&s, &g, order, b.data(), b.size()), FH_OK);
  return b;
}

std::vector<uint8_t> EncodeDdr(const IsiDDRSector &s, IsiByteOrder order) {
  std::vector<uint8_t> b(kIsiSectorSize);
  EXPECT_EQ(IsiDDRSectorEncode(&s, order, b.data(), b.size()), FH_OK);
  return b;
}

// A two-level index: a root of level 1 with one key "MMM", sector A (keys
// AAA, BBB) under it and sector B (key XXX) at its greater-than pointer,
// and a head of the deleted-record list holding DRNs 3 and 4.
struct Index {
  // Kept beside the header because Bytes() needs the byte order and the '87 version word, which is
  // patched in after encoding.
  Spec s;
  IsiHeader h{};
  // Pointers are in the form the file uses, while the matching off fields are always byte offsets.
  // In number form sector A has pa = 4 and offA = 2048; in byte form both are 2048.
  uint32_t root = 0, head = 0, pa = 0, pb = 0;
  uint64_t offRoot = 0, offHead = 0, offA = 0, offB = 0;
  IsiTreeSector rootSector{}, a{}, b{};
  IsiDDRSector ddr{};

  // Sector B is the last one, so the file ends at offB + 512, which is 3072 bytes for the current
  // layout. Tests that need a damaged file change the returned bytes or poke the file later.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f(offB + kIsiSectorSize, 0);
    size_t n = 0;
    EXPECT_EQ(IsiHeaderEncode(&h, f.data(), kIsiHeaderSize, &n), FH_OK);
    IsiByteOrder o = s.order;
    // This has to follow IsiHeaderEncode, whose word at byte 52 it replaces. Swapping the value
    // and then storing it little-endian gives the big-endian bytes a file of that order would
    // hold.
    if (s.layout == kIsiLayout87 && s.version87 != kIsi87Version) // the older form's word
      IsiPutU16(f.data() + 52, o == kIsiLittleEndian ? s.version87 : __builtin_bswap16(s.version87),
                kIsiLittleEndian);
    Put(f, offRoot, EncodeTree(rootSector, o));
    Put(f, offHead, EncodeDdr(ddr, o));
    Put(f, offA, EncodeTree(a, o));
    Put(f, offB, EncodeTree(b, o));
    return f;
  }
  // Copies without growing the vector, so the target range must already lie inside the file image.
  static void Put(std::vector<uint8_t> &f, uint64_t at, const std::vector<uint8_t> &bytes) {
    memcpy(f.data() + at, bytes.data(), bytes.size());
  }
};

// Builds the model of an index in memory and nothing on disk. Header, pointers and sectors are
// made consistent here, so a test can change one field and know that it is the reason for a
// refusal.
Index MakeIndex(Spec s = {}) {
  Index x;
  x.s = s;
  IsiFreshSpec fresh{};
  fresh.layout = s.layout;
  fresh.eorType = s.eorType;
  // The pointer form is not set directly: fixed-length records in the current layout lead to
  // sector numbers, variable ones to byte offsets.
  fresh.format = s.numberForm && s.layout == kIsiLayoutCurrent ? kIsiFormatFixed : kIsiFormatVariable;
  fresh.TxtRecLen = kRecLen;
  fresh.KeyLength = kKeyLen;
  IsiHeaderInitFresh(&x.h, &fresh);
  x.h.order = s.order;
  x.h.keys[0] = {0, kKeyLen};
  x.h.SpinCntr = s.spin;
  x.h.NextSeqDRN = s.nextSeq;
  strcpy(x.h.dataName, "data.txt");
  // Asked of the finished header instead of the spec, so the offsets below follow what the library
  // itself will conclude from the file.
  bool number = IsiNumberForm(&x.h);
  x.root = IsiRootPointer(&x.h);
  x.head = IsiHeadPointer(&x.h);
  x.h.DDRSector = x.head;
  // Sectors A and B lie directly behind the control sectors, whose size depends on the layout.
  uint64_t first = s.layout == kIsiLayout87 ? kIsi87ControlSize : kIsiControlSize;
  x.offRoot = IsiSectorOffset(x.root, number);
  x.offHead = IsiSectorOffset(x.head, number);
  x.offA = first;
  x.offB = first + kIsiSectorSize;
  // With number-form pointers 2048 / 512 gives 4 for sector A and 2560 / 512 gives 5 for sector B.
  x.pa = static_cast<uint32_t>(number ? x.offA / kIsiSectorSize : x.offA);
  x.pb = static_cast<uint32_t>(number ? x.offB / kIsiSectorSize : x.offB);
  // Keys below "MMM" are reached through the entry's less-than pointer, the rest through the
  // sector's greater-than pointer.
  x.rootSector = Tree(1, x.pb, {Entry("MMM", 5, x.pa)});
  x.a = Tree(0, 0, {Entry("AAA", 1), Entry("BBB", 2)});
  x.b = Tree(0, 0, {Entry("XXX", 9)});
  x.ddr.count = 2;
  x.ddr.drn[0] = 3;
  x.ddr.drn[1] = 4;
  // Ends the deleted-record chain, so the head is its one sector.
  x.ddr.next = kIsiNone;
  return x;
}

std::string AsString(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Goes through the path and not through the descriptor under test, so it shows what has really
// reached the file while the descriptor's images may hold something newer.
std::vector<uint8_t> FileBytes(const std::string &path) {
  std::string s = fhtest::ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Writes bytes at an offset through a descriptor of its own.
void Poke(const std::string &path, uint64_t at, const std::vector<uint8_t> &bytes) {
  // The assertions leave this helper alone and not the calling test, which goes on after a failed
  // poke with a failure already recorded.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Gives the four bytes as the file holds them, ready for Poke or ChildPut at the offset of a
// header field.
std::vector<uint8_t> U32(uint32_t v, IsiByteOrder order) {
  std::vector<uint8_t> b(4);
  IsiPutU32(b.data(), v, order);
  return b;
}

// Two lowercase digits to a byte, so the bytes 0A F9 become "0af9". The binary data thus travels
// in a text command without blanks or line ends, and Writer turns it back.
std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// For images and buffers in memory, which must be in this machine's order whatever the file's. The
// pointer must have a whole sector of 512 bytes behind it.
IsiTreeSector DecodeNative(const uint8_t *sector) {
  IsiKeyGeometry g = Geometry();
  IsiTreeSector s;
  EXPECT_EQ(IsiTreeSectorDecode(sector, kIsiSectorSize, &g, kIsiNativeOrder, &s), FH_OK);
  return s;
}

// The order is passed explicitly, so a test states which byte order it expects on disk; decoding
// with the wrong one would not give the expected sector.
IsiTreeSector DecodeFile(const std::vector<uint8_t> &file, uint64_t at, IsiByteOrder order) {
  IsiKeyGeometry g = Geometry();
  IsiTreeSector s;
  EXPECT_EQ(IsiTreeSectorDecode(file.data() + at, kIsiSectorSize, &g, order, &s), FH_OK);
  return s;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. That surplus
// is the same in every call, so compare two results and do not rely on one number.
int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// Counts the read calls since the last SysResetCounts, which is how the tests tell a sector taken
// from memory from one fetched from the file.
uint32_t Reads() { return SysCountsNow()[kSysRead]; }

// The verify-log entries the engine asked for.
std::vector<std::string> &gLog = fhtest::IsamLog();
// Looks for a piece of text in the log. Tests that depend on the entries of one step clear gLog
// first, or an earlier entry could satisfy them.
bool Logged(const std::string &part) { return fhtest::IsamLogged(part); }

// The other process: writes bytes into the index through its own descriptor.
ChildProcess::Handler Writer(std::string path) {
  // The path is captured by value because the handler lives on after this function has returned.
  return [path](const std::string &line) -> std::string {
    std::istringstream in(line);
    std::string op, hex;
    uint64_t at = 0;
    in >> op >> at >> hex;
    // Commands have the form "put <offset> <hex bytes>"; an answer other than "0" makes ChildPut
    // fail.
    if (op != "put") return "unknown";
    std::vector<uint8_t> bytes;
    // Two digits are taken at a time, so "0af9" yields 0x0A and 0xF9. The bound i + 1 keeps substr
    // on whole pairs.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Opened and closed for every command, so the child shares neither a descriptor nor a file
    // position with the test.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open failed";
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? "0" : "short";
  };
}

// Adds to the file fixture a second process and an Open that leaves the descriptor as the open
// verb would have it.
class IsamIoTest : public fhtest::IsamFileTest {
protected:
  void TearDown() override {
    // The child goes first, so no writer is left running on the index while the base class tears
    // down.
    child_.Stop();
    IsamFileTest::TearDown();
  }

  // A fresh descriptor attached to the file at path_, not yet read.
  IsiFD &Attach(uint8_t modeBits = FH_MODE_SHARED) {
    // The descriptor's access mode follows the mode bits, which the reopen tests rely on when they
    // look for O_RDONLY after a reopen.
    return IsamFileTest::Attach(modeBits, (modeBits & FH_MODE_READONLY) ? O_RDONLY : O_RDWR);
  }

  // Writes the file and opens it as the open verb's first read does.
  IsiFD &Open(const std::vector<uint8_t> &bytes, uint8_t modeBits = FH_MODE_SHARED,
              FCB *fcb = nullptr) {
    // The path is the same for every case of a loop, so the bytes of the case before are replaced
    // here.
    fhtest::WriteFile(path_, AsString(bytes));
    IsiFD &d = Attach(modeBits);
    uint32_t n = 0;
    // The optional FCB receives what the open learns about the file, such as the '87 flag; most
    // tests pass none.
    EXPECT_EQ(ReadControlSectorsForOpen(fcb, &d, kIsiControlSize, &n), kIsiOk);
    return d;
  }

  // Start it once the file has been written with Open, as the handler opens an existing file and
  // does not create one.
  void StartWriter() { ASSERT_TRUE(child_.Start(Writer(path_))); }
  void ChildPut(uint64_t at, const std::vector<uint8_t> &bytes) {
    // Ask brings back the child's answer, so the bytes are in the file before the next statement
    // of the test runs.
    ASSERT_EQ(child_.Ask("put " + std::to_string(at) + " " + Hex(bytes)), "0");
  }

  ChildProcess child_;
};

// One fixture; the suites name the behaviour.
class IsamIoFileEnd : public IsamIoTest {};
class IsamIoFlush : public IsamIoTest {};
class IsamIoOpen : public IsamIoTest {};
class IsamIoRecheck : public IsamIoTest {};
class IsamIoReopen : public IsamIoTest {};
class IsamIoSectors : public IsamIoTest {};
class IsamIoShareBracket : public IsamIoTest {};
class IsamIoStack : public IsamIoTest {};

// ---- Open: control sectors and the descriptor they set up ---------------------

TEST_F(IsamIoOpen, EachLayoutAndOrderGivesNativeImagesAndTheDescriptor) {
  // The expected pointers follow from the layout: a current header takes 1024 bytes, so the root
  // is at 1024, or sector 2, and the head at 1536, or sector 3. An '87 header takes 512, which
  // moves them to 512 and 1024.
  struct Case {
    const char *name;
    Spec spec;
    bool swapped, numberForm, is87;
    uint32_t root, head;
  } cases[] = {
      {"current, this order, number form", {}, false, true, false, 2, 3},
      {"current, this order, byte form", {.numberForm = false}, false, false, false, 1024, 1536},
      {"current, other order, number form", {.order = kOther}, true, true, false, 2, 3},
      {"current, other order, byte form", {.order = kOther, .numberForm = false}, true, false,
       false, 1024, 1536},
      {"'87, this order", {.layout = kIsiLayout87, .numberForm = false}, false, false, true, 512,
       1024},
      {"'87, other order", {.layout = kIsiLayout87, .order = kOther, .numberForm = false}, true,
       false, true, 512, 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex(c.spec);
    FCB fcb{};
    IsiFD &d = Open(x.Bytes(), FH_MODE_SHARED, &fcb);
    // Three independent facts about the file are kept as bits: whether its bytes need swapping,
    // whether pointers count sectors, and whether it has the '87 layout. Later reads and writes
    // depend on them.
    EXPECT_EQ((d.stateB & kIsiBSwapped) != 0, c.swapped);
    EXPECT_EQ((d.stateB & kIsiBNumberForm) != 0, c.numberForm);
    EXPECT_EQ((d.stateC & kIsiC87) != 0, c.is87);
    EXPECT_EQ((fcb.lockFlags & kFcbIndex87) != 0, c.is87);
    // The descriptor keeps pointers in the file's form and does not turn them into byte offsets.
    EXPECT_EQ(d.rootPointer, c.root);
    EXPECT_EQ(d.headPointer, c.head);
    EXPECT_EQ(d.qCurrentSector, c.root);
    EXPECT_EQ(d.cbKey, kKeyLen);
    EXPECT_EQ(d.cbTotalKey, 24);
    EXPECT_EQ(d.cKeysPerSector, kKeysPerSector);
    EXPECT_EQ(d.cbTxtOpSize, kRecLen + 1); // LF records
    EXPECT_EQ(d.qSpinCntr, 7u);
    EXPECT_EQ(d.NextSeqDRN, 30u);
    EXPECT_TRUE(d.stateB & kIsiBBeforeFirst);
    EXPECT_EQ((d.stateB & kIsiBAppend) != 0, !c.numberForm); // variable records: append file
    // The images are in this machine's order whatever the file's.
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrSpinCntr), 7u);
    EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrDDRSector), c.head);
    EXPECT_EQ(IsiHeaderU16(&d, kIsiHdrKeyLength), kKeyLen);
    EXPECT_EQ(DecodeNative(d.rootImage), x.rootSector);
    EXPECT_EQ(IsiGetU16(d.headImage + kIsiDdrCount, kIsiNativeOrder), 2);
    // The second slot of the head starts at byte 4 and holds DRN 4, the second number MakeIndex
    // put there.
    EXPECT_EQ(IsiGetU32(d.headImage + 4, kIsiNativeOrder), 4u);
    // The full 2048 bytes for '87 files too, although their control sectors take 1536 on disk,
    // because the image in memory has the current layout.
    EXPECT_EQ(d.loadedLength, kIsiControlSize);
    // Every case ends with its own descriptor released, before the next one rewrites the file at
    // the same path.
    IsiFree(&d);
  }
}

// Damages one thing at a time in an otherwise valid file and checks the result, the errno detail
// where there is one, and the number of bytes reported as read.
TEST_F(IsamIoOpen, RefusesWhatIsNoIndexWithAStatus) {
  Index good = MakeIndex();
  std::vector<uint8_t> valid = good.Bytes();
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    int errorCell; // -1: not looked at
    uint32_t nRead;
  };
  std::vector<uint8_t> badVersion = valid, osType = valid, noKey = valid, badRoot = valid;
  // Bytes 4 and 5 hold the version word, so one changed byte is enough to make it unknown.
  badVersion[4] = 0x12;
  osType[7] |= 0x08;
  IsiPutU16(noKey.data() + 10, 0, kIsiNativeOrder);
  // 21 keys in a root that can hold 20. The header is valid here, so the refusal comes from the
  // check of the root sector.
  badRoot[good.offRoot + kIsiTreeCount] = kKeysPerSector + 1;
  std::vector<uint8_t> noSignature = valid;
  memcpy(noSignature.data(), "XXXX", 4); // and no '87 version word at 52
  Case cases[] = {
      {"version word", badVersion, kIsiErrHeader, -1, 2048},
      {"operating-system type", osType, kIsiErrOsType, 10, 2048},
      {"key length 0", noKey, kIsiErrHeader, -1, 2048},
      {"no signature, no '87 word", noSignature, kIsiErrHeader, -1, 2048},
      {"root count beyond the sector", badRoot, kIsiI58, 20, 2048},
      {"empty file", {}, kIsiErrRead, -1, 0},
      {"too short to hold a version word", std::vector<uint8_t>(40, 0), kIsiErrRead, -1, 40},
      {"truncated control sectors", std::vector<uint8_t>(valid.begin(), valid.begin() + 1500),
       kIsiErrRead, -1, 1500},
      {"a redirect record's size and bytes", std::vector<uint8_t>(772, 'r'), kIsiErrHeader, -1,
       772},
  };
  // Short files differ in result. With 40 bytes the '87 word at byte 52 cannot be read, and 1500
  // valid bytes begin like an index but end too early, so both are read errors. The 772 bytes
  // reach byte 52 and show no index there, which is a header error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fhtest::WriteFile(path_, AsString(c.bytes));
    IsiFD &d = Attach();
    // A value no case expects, so the check below proves that the count is also stored on failure,
    // 0 for the empty file included.
    uint32_t n = 12345;
    EXPECT_EQ(ReadControlSectorsForOpen(nullptr, &d, kIsiControlSize, &n), c.result);
    EXPECT_EQ(n, c.nRead);
    if (c.errorCell >= 0) {
      // errno serves as the cell for the library's detail codes, so it must be looked at before
      // another call can change it.
      EXPECT_EQ(errno, c.errorCell);
    }
    // A file shorter than the control sectors hands the open what it read,
    // for its redirect-record test.
    if (c.bytes.size() < kIsiControlSize && !c.bytes.empty()) {
      EXPECT_EQ(memcmp(d.control, c.bytes.data(), c.bytes.size()), 0);
    }
    IsiFree(&d);
  }
}

// ---- Single sectors ------------------------------------------------------------

TEST_F(IsamIoSectors, ComeFromImagesCacheOrFileAndCountTheirReads) {
  // Follows the places a sector can come from, one after the other, with the read counter telling
  // which was used.
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  uint32_t before = Host().g.isamSectorReads;
  SysResetCounts();
  ASSERT_EQ(ReadTreeSector(&d, x.root), kIsiOk); // the root image
  EXPECT_EQ(DecodeNative(d.treeData), x.rootSector);
  EXPECT_EQ(Reads(), 0u);
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk); // the file
  EXPECT_EQ(DecodeNative(d.treeData), x.a);
  EXPECT_EQ(Reads(), 1u);
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk); // the cache
  EXPECT_EQ(Reads(), 1u);
  // One file read was made so far, and the library's own counter agrees: the root image and the
  // cache hit are not counted.
  EXPECT_EQ(Host().g.isamSectorReads, before + 1);
  // A change of this process raises the counter through the header image:
  // every sector it wrote went through the cache, which stays current.
  IsiSetHeaderU32(&d, kIsiHdrSpinCntr, IsiHeaderU32(&d, kIsiHdrSpinCntr) + 1);
  // Clears the mark the setter left, as if the header had been flushed, but without writing.
  d.stateA &= static_cast<uint8_t>(~kIsiADirtyMask);
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  EXPECT_EQ(Reads(), 1u);
  // A cached sector is served only to a view of the index at the counter
  // the cache is current for: images that stand at another counter (put
  // back, or read from a file another process changed) read it from the
  // file again.
  const uint32_t spin = IsiHeaderU32(&d, kIsiHdrSpinCntr);
  // Stored straight into the image, past IsiSetHeaderU32. After the setter the cache still
  // answers, as the step before showed; after a bare change of the bytes it must not.
  IsiPutU32(d.control + kIsiHdrSpinCntr, spin + 5, kIsiNativeOrder);
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  EXPECT_EQ(Reads(), 2u);
  // Puts the image back to its counter, so the steps that follow work on a consistent descriptor.
  IsiPutU32(d.control + kIsiHdrSpinCntr, spin, kIsiNativeOrder);

  // A caller's buffer must hold a whole sector of 512 bytes.
  uint8_t own[kIsiSectorSize];
  ASSERT_EQ(ReadSector(&d, x.pb, own), kIsiOk);
  EXPECT_EQ(DecodeNative(own), x.b);
  EXPECT_EQ(DecodeNative(d.treeData), x.a) << "a caller buffer leaves the tree buffer alone";
  // The head: ReadSector and ReadExtraSector serve its image unverified;
  // ReadTreeSector takes only the root from memory, and the head is no
  // sector of the file's tree area.
  ASSERT_EQ(ReadSector(&d, x.head, own), kIsiOk);
  EXPECT_EQ(memcmp(own, d.headImage, kIsiSectorSize), 0);
  ASSERT_EQ(ReadExtraSector(&d, x.head, kIsiCheckDdr), kIsiOk);
  // Noted just before the refused call, to show that the head pointer is turned down without going
  // to the file.
  uint32_t reads = Reads();
  EXPECT_EQ(ReadTreeSector(&d, x.head), kIsiErrRead);
  EXPECT_EQ(Reads(), reads);
}

// Runs tree, deleted-record, free and header data through a file of the other byte order and
// compares both sides: memory in native order, disk in the file's.
TEST_F(IsamIoSectors, OfTheOtherOrderAreNativeInMemoryAndTranslatedOnDisk) {
  Index x = MakeIndex({.order = kOther});
  IsiFD &d = Open(x.Bytes());
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  ASSERT_EQ(DecodeNative(d.treeData), x.a);

  // A tree sector written back: the file gets the other order, the buffer
  // stays native.
  IsiTreeSector changed = x.a;
  // Four different bytes, so a missing or doubled swap shows: reversed it would be 0x04030201.
  changed.entries[1].qDataRecordNo = 0x01020304;
  std::vector<uint8_t> native = EncodeTree(changed, kIsiNativeOrder);
  // WriteTreeSector takes the sector from treeData, in native order; the pointer just says where
  // it goes.
  memcpy(d.treeData, native.data(), kIsiSectorSize);
  ASSERT_EQ(WriteTreeSector(&d, x.pa), kIsiOk);
  EXPECT_EQ(DecodeNative(d.treeData), changed);
  EXPECT_EQ(DecodeFile(FileBytes(path_), x.offA, kOther), changed);

  // A deleted-record sector and a free sector through the extra buffer.
  IsiDDRSector ddr{};
  ddr.count = 3;
  ddr.drn[0] = 0x11, ddr.drn[1] = 0x2233, ddr.drn[2] = 0x445566;
  ddr.next = x.pa;
  std::vector<uint8_t> ddrNative = EncodeDdr(ddr, kIsiNativeOrder);
  memcpy(d.extraData, ddrNative.data(), kIsiSectorSize);
  // The last argument says what kind of sector the buffer holds. Sector B is turned into a
  // deleted-record sector here, so it is no longer a tree sector for the rest of the test.
  ASSERT_EQ(WriteExtraSector(&d, x.pb, kIsiCheckDdr), kIsiOk);
  IsiDDRSector back;
  ASSERT_EQ(IsiDDRSectorDecode(FileBytes(path_).data() + x.offB, kIsiSectorSize, kOther, true, &back),
            FH_OK);
  EXPECT_EQ(back, ddr);
  ASSERT_EQ(ReadExtraSector(&d, x.pb, kIsiCheckDdr), kIsiOk);
  // Written out and read back, the buffer has the same bytes again, so the translations in the two
  // directions undo each other.
  EXPECT_EQ(memcmp(d.extraData, ddrNative.data(), kIsiSectorSize), 0);

  IsiFreeSector free{x.pa};
  std::vector<uint8_t> freeNative(kIsiSectorSize);
  ASSERT_EQ(IsiFreeSectorEncode(&free, kIsiNativeOrder, freeNative.data(), kIsiSectorSize), FH_OK);
  memcpy(d.extraData, freeNative.data(), kIsiSectorSize);
  // A free sector is passed with kIsiCheckNone, and its one pointer must still be translated both
  // ways.
  ASSERT_EQ(WriteExtraSector(&d, x.pb, kIsiCheckNone), kIsiOk);
  IsiFreeSector freeBack;
  ASSERT_EQ(IsiFreeSectorDecode(FileBytes(path_).data() + x.offB, kIsiSectorSize, kOther, true,
                                &freeBack),
            FH_OK);
  EXPECT_EQ(freeBack.next, x.pa);
  ASSERT_EQ(ReadExtraSector(&d, x.pb, kIsiCheckNone), kIsiOk);
  EXPECT_EQ(IsiGetU32(d.extraData, kIsiNativeOrder), x.pa);

  // A header flush writes a translated copy; the image stays native and a
  // second open reads the same values.
  IsiSetHeaderU32(&d, kIsiHdrSpinCntr, 0x0A0B0C0D);
  IsiSetHeaderU32(&d, kIsiHdrNextSeqDRN, 77);
  ASSERT_EQ(IsamFlush(&d), kIsiOk);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrSpinCntr), 0x0A0B0C0Du);
  std::vector<uint8_t> file = FileBytes(path_);
  // The version word reads 0xFC03 in the file's own order. A big-endian file stores it as FC 03,
  // which read little-endian is 0x03FC; a little-endian file gives 0xFC03.
  EXPECT_EQ(IsiGetU16(file.data() + 4, kIsiLittleEndian), kOther == kIsiBigEndian ? 0x03FC : 0xFC03)
      << "the file keeps its byte order";
  IsiHeader h;
  ASSERT_EQ(IsiHeaderDecode(file.data(), file.size(), &h), FH_OK);
  EXPECT_EQ(h.SpinCntr, 0x0A0B0C0Du);
  EXPECT_EQ(h.NextSeqDRN, 77u);
  IsiFD &again = Attach();
  uint32_t n;
  ASSERT_EQ(ReadControlSectorsForOpen(nullptr, &again, kIsiControlSize, &n), kIsiOk);
  EXPECT_EQ(again.qSpinCntr, 0x0A0B0C0Du);
  // Both images are native, so a fresh descriptor's 2048 bytes equal those of the one that wrote,
  // although the file holds them swapped.
  EXPECT_EQ(memcmp(again.control, d.control, kIsiControlSize), 0);
}

// Pointers become byte offsets before they are judged: number 1 is 512, inside the header, and
// number 50 is 25600 or 0x6400, past the 3072 bytes of the file. Just the last needs a read to be
// found out.
TEST_F(IsamIoSectors, AtBadPositionsAreRefusedWithoutTouchingTheFile) {
  struct Case {
    const char *name;
    bool numberForm;
    uint32_t pointer;
    const char *lfa;
    const char *extError;
    bool anyRead; // the refusal needed a read to find out
  } cases[] = {
      {"byte form off the sector grid", false, 2049, "00000801", "SECRD:00000801h Invalid LFA!",
       false},
      {"byte form inside the header", false, 512, "00000200", "SECRD:00000200h Invalid LFA!",
       false},
      {"number form inside the header", true, 1, "00000200", "SECRD:00000200h Invalid LFA!",
       false},
      {"byte form pointer 0", false, 0, "00000000", "SECRD:00000000h Invalid LFA!", false},
      {"beyond the end of file", true, 50, "00006400", "SECRD:00006400h SIZERR:0h", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex({.numberForm = c.numberForm});
    IsiFD &d = Open(x.Bytes());
    gLog.clear();
    SysResetCounts();
    EXPECT_EQ(ReadTreeSector(&d, c.pointer), kIsiErrRead);
    // The same read again, this time for the status the internal result maps to.
    EXPECT_EQ(IsiStatus(ReadTreeSector(&d, c.pointer)), FH_I60);
    EXPECT_STREQ(Host().g.extErrorText, c.extError);
    EXPECT_EQ(Reads() > 0, c.anyRead);
    EXPECT_TRUE(Logged(std::string("ReadTreeSector: (I60)\r\n  LFA=0x") + c.lfa + "\r\n"));
    EXPECT_TRUE(Logged(std::string("Extended Error='") + c.extError + "'"));

    // Writes are refused too, and the file stays as it was.
    std::vector<uint8_t> file = FileBytes(path_);
    // A valid sector is put in the buffer, so that a refused write can be due to nothing but the
    // position.
    memcpy(d.treeData, EncodeTree(x.a, kIsiNativeOrder).data(), kIsiSectorSize);
    // The position past the end is left out: it lies on the grid, and the test makes no statement
    // about a write there.
    if (!c.anyRead) {
      EXPECT_EQ(WriteTreeSector(&d, c.pointer), kIsiErrWrite);
      EXPECT_EQ(IsiStatus(WriteExtraSector(&d, c.pointer, kIsiCheckNone)), 0x4961);
      EXPECT_EQ(FileBytes(path_), file);
    }
    IsiFree(&d);
  }
}

TEST_F(IsamIoSectors, ShortInsideATransactionAreI27WhenTheCellHoldsADetail) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  Host().g.saveLevel = 1;
  // errno is an input here. With a transaction open and a detail already in the cell, the short
  // read at sector 50 becomes kIsiI27; with 0 in the cell it stays an ordinary read error.
  errno = 150; // a transaction's detail code
  EXPECT_EQ(ReadTreeSector(&d, 50), kIsiI27);
  errno = 0;
  EXPECT_EQ(ReadTreeSector(&d, 50), kIsiErrRead);
  // The level is global, so it is reset by hand; a transaction left open would also forbid the
  // reopen of a lost descriptor.
  Host().g.saveLevel = 0;
}

// The three read routines must each refuse such a sector, and they leave different details in
// errno: 20, 21 and 22. That tells from the cell which of them met the damage.
TEST_F(IsamIoSectors, WhoseCountExceedsTheSectorAreNeverTaken) {
  struct Case {
    const char *name;
    uint8_t count;
  } counts[] = {{"one above the sector", kKeysPerSector + 1}, {"255", 255}};
  for (const auto &c : counts) {
    SCOPED_TRACE(c.name);
    for (IsiByteOrder order : {kIsiNativeOrder, kOther}) {
      Index x = MakeIndex({.order = order});
      std::vector<uint8_t> bytes = x.Bytes();
      // Set in the encoded bytes. The count is a single byte, so the same line serves both byte
      // orders.
      bytes[x.offA + kIsiTreeCount] = c.count;
      IsiFD &d = Open(bytes);
      EXPECT_EQ(ReadTreeSector(&d, x.pa), kIsiI58);
      EXPECT_EQ(errno, 20);
      uint8_t own[kIsiSectorSize];
      EXPECT_EQ(ReadSector(&d, x.pa, own), kIsiI58);
      EXPECT_EQ(errno, 21);
      EXPECT_EQ(ReadExtraSector(&d, x.pa, kIsiCheckTree), kIsiI58);
      EXPECT_EQ(errno, 22);
      EXPECT_EQ(IsiStatus(kIsiI58), FH_I58);
      EXPECT_TRUE(Logged("ReadTreeSector: (Function)\r\n  Error='I58'\r\n"));
      EXPECT_TRUE(Logged("Verify Error: 10"));
      // Refused sectors are not cached: every attempt reads the file.
      SysResetCounts();
      EXPECT_EQ(ReadTreeSector(&d, x.pa), kIsiI58);
      // Exactly one read: it is neither answered from the cache nor tried a second time.
      EXPECT_EQ(Reads(), 1u);
      // Read as a free sector it is not walked, so not refused; written as
      // a tree sector it is refused, and the file keeps what it had.
      EXPECT_EQ(ReadExtraSector(&d, x.pa, kIsiCheckNone), kIsiOk);
      memcpy(d.treeData, d.extraData, kIsiSectorSize);
      // Sets the count again, whatever the free-sector read has done with that byte, so the write
      // below certainly meets the bad value.
      d.treeData[kIsiTreeCount] = c.count;
      std::vector<uint8_t> file = FileBytes(path_);
      // Sector B is a good position, which leaves the count as the reason for the refusal.
      EXPECT_EQ(WriteTreeSector(&d, x.pb), kIsiErrWrite);
      EXPECT_EQ(FileBytes(path_), file);
      IsiFree(&d);
    }
  }
}

// Checks marks and count in both routines that take in such sectors. The limit follows from the
// layout: 126 numbers of 4 bytes fill 504 bytes, then come the next pointer at 504, the count at
// 508 and the marks at 510.
TEST_F(IsamIoSectors, OfTheDeletedRecordListAreCheckedBeforeUse) {
  struct Case {
    const char *name;
    uint8_t layout;
    uint16_t count;
    bool marks;
    // ReadExtraSector and ReadNewDDRSector return the same result but store different details,
    // such as 34 and 32 for a bad count.
    int result, extraCell, newCell;
  } cases[] = {
      {"good sector", kIsiLayoutCurrent, 5, true, kIsiOk, 0, 0},
      {"marks missing", kIsiLayoutCurrent, 5, false, kIsiErrMark, 92, 93},
      {"count 0", kIsiLayoutCurrent, 0, true, kIsiErrDdrCount, 34, 32},
      {"count 127", kIsiLayoutCurrent, 127, true, kIsiErrDdrCount, 34, 32},
      {"'87 file without marks", kIsiLayout87, 5, false, kIsiOk, 0, 0},
      {"'87 file, count 0", kIsiLayout87, 0, false, kIsiErrDdrCount, 34, 32},
  };
  for (const Case &c : cases) {
    for (IsiByteOrder order : {kIsiNativeOrder, kOther}) {
      SCOPED_TRACE(std::string(c.name) + (order == kOther ? ", other order" : ""));
      Index x = MakeIndex({.layout = c.layout, .order = order, .numberForm = false});
      std::vector<uint8_t> bytes = x.Bytes();
      // Sector B becomes a deleted-record sector, written from the table.
      uint8_t *s = bytes.data() + x.offB;
      memset(s, 0, kIsiSectorSize);
      // Slot i holds 100 + i, so the later look at byte 16, slot 4, must give 104; an unswapped
      // number would not.
      for (unsigned i = 0; i < 126; i++) IsiPutU32(s + 4 * i, 100 + i, order);
      IsiPutU32(s + 504, kIsiNone, order);
      IsiPutU16(s + 508, c.count, order);
      // Stored as two single bytes, so they are the same in a file of either order. An '87 sector
      // has none and must still pass.
      if (c.marks) s[510] = 0xF9, s[511] = 0xFD;
      IsiFD &d = Open(bytes);
      gLog.clear();
      EXPECT_EQ(ReadExtraSector(&d, x.pb, kIsiCheckDdr), c.result);
      if (c.result) {
        EXPECT_EQ(errno, c.extraCell);
        EXPECT_TRUE(Logged("ReadExtraSector: (I" + std::string(c.result == kIsiErrMark ? "37" : "65") +
                           " Subcode " + std::to_string(c.extraCell) + ")"));
      } else {
        EXPECT_EQ(IsiGetU32(d.extraData + 4 * 4, kIsiNativeOrder), 104u);
      }
      // Taken after the open, as a copy to compare with: ReadNewDDRSector may replace the head
      // image once the sector has passed its checks, and not before.
      std::vector<uint8_t> headBefore(d.headImage, d.headImage + kIsiSectorSize);
      EXPECT_EQ(ReadNewDDRSector(&d, x.pb), c.result);
      if (c.result) {
        EXPECT_EQ(errno, c.newCell);
        EXPECT_EQ(std::vector<uint8_t>(d.headImage, d.headImage + kIsiSectorSize), headBefore)
            << "a refused sector leaves the head image as it was";
      } else {
        EXPECT_EQ(IsiGetU16(d.headImage + kIsiDdrCount, kIsiNativeOrder), c.count);
        EXPECT_EQ(IsiGetU32(d.headImage + 4 * 4, kIsiNativeOrder), 104u);
      }
      // The head pointer is the image, never read from the file.
      EXPECT_EQ(ReadNewDDRSector(&d, x.head), kIsiErrRead);
      IsiFree(&d);
    }
  }
}

// ---- Control images: flush -------------------------------------------------------

TEST_F(IsamIoFlush, WritesWhatIsDirtyAndLeavesTheRestOnDisk) {
  struct Write {
    int64_t offset, length;
    // Lets EXPECT_EQ compare the whole list of writes, so an extra write or a different order
    // fails as well.
    bool operator==(const Write &) const = default;
  };
  // Neighbouring dirty images go out in one write: header and root are bytes 0 to 1535. Header and
  // head have the clean root between them, so they take two writes and the root on disk is not
  // touched.
  struct Case {
    const char *name;
    uint8_t layout, dirty;
    std::vector<Write> writes;
  } cases[] = {
      {"nothing", kIsiLayoutCurrent, 0, {}},
      {"header", kIsiLayoutCurrent, kIsiAHeaderDirty, {{0, 1024}}},
      {"header and root", kIsiLayoutCurrent, kIsiAHeaderDirty | kIsiARootDirty, {{0, 1536}}},
      {"all three", kIsiLayoutCurrent, kIsiADirtyMask, {{0, 2048}}},
      {"header and head", kIsiLayoutCurrent, kIsiAHeaderDirty | kIsiAHeadDirty,
       {{0, 1024}, {1536, 512}}},
      {"root", kIsiLayoutCurrent, kIsiARootDirty, {{1024, 512}}},
      {"root and head", kIsiLayoutCurrent, kIsiARootDirty | kIsiAHeadDirty, {{1024, 1024}}},
      {"head", kIsiLayoutCurrent, kIsiAHeadDirty, {{1536, 512}}},
      {"'87 header", kIsiLayout87, kIsiAHeaderDirty, {{0, 512}}},
      {"'87 all three", kIsiLayout87, kIsiADirtyMask, {{0, 1536}}},
      {"'87 root and head", kIsiLayout87, kIsiARootDirty | kIsiAHeadDirty, {{512, 1024}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex({.layout = c.layout, .numberForm = false});
    IsiFD &d = Open(x.Bytes());
    // Changes in every image, of which only the dirty ones may reach the file.
    IsiPutU32(d.control + kIsiHdrSpinCntr, 99, kIsiNativeOrder);
    d.rootImage[kIsiTreeLevel] = 4;
    IsiPutU32(d.headImage, 0x5151, kIsiNativeOrder);
    // The bits are set by hand, because the changes above went straight into the images and did
    // not mark them.
    d.stateA |= c.dirty;
    std::vector<uint8_t> before = FileBytes(path_);
    std::vector<Write> seen;
    {
      fhtest::SysFaults trace;
      ASSERT_EQ(IsamFlush(&d), kIsiOk);
      // A write may carry its own offset or follow a seek; for the second kind the last seek gives
      // the place. The variable is not moved on by a write, so two such writes need a seek each.
      int64_t at = -1;
      for (const auto &call : trace.Trace()) {
        if (call.kind == kSysLseek) at = call.offset;
        if (call.kind == kSysWrite) seen.push_back({call.positioned ? call.offset : at, call.length});
      }
    }
    EXPECT_EQ(seen, c.writes);
    EXPECT_EQ(d.stateA & kIsiADirtyMask, 0);
    std::vector<uint8_t> file = FileBytes(path_);
    ASSERT_EQ(file.size(), before.size());
    IsiHeader h;
    ASSERT_EQ(IsiHeaderDecode(file.data(), file.size(), &h), FH_OK);
    // A clean image was changed too, so finding 7 here instead of 99 proves that it was left out
    // of the flush.
    EXPECT_EQ(h.SpinCntr, (c.dirty & kIsiAHeaderDirty) ? 99u : 7u);
    EXPECT_EQ(DecodeFile(file, x.offRoot, kIsiNativeOrder).level, (c.dirty & kIsiARootDirty) ? 4 : 1);
    EXPECT_EQ(IsiGetU32(file.data() + x.offHead, kIsiNativeOrder),
              (c.dirty & kIsiAHeadDirty) ? 0x5151u : 3u);
    if (c.layout == kIsiLayout87 && (c.dirty & kIsiAHeaderDirty)) {
      EXPECT_EQ(IsiGetU16(file.data() + 52, kIsiLittleEndian), kIsi87Version);
      // The '87 header keeps the counter at an offset of its own, so the flush must convert the
      // image and not copy it.
      EXPECT_EQ(IsiGetU32(file.data() + kIsi87HdrSpinCntr, kIsiNativeOrder), 99u);
    }
    IsiFree(&d);
  }
}

// The header is the one image that was changed, yet it is rewritten in the newer '87 form with the
// file's byte order kept.
TEST_F(IsamIoFlush, OfAnOlder87FileWritesTheCurrent87Version) {
  for (IsiByteOrder order : {kIsiNativeOrder, kOther}) {
    SCOPED_TRACE(order == kOther ? "other order" : "this order");
    Index x = MakeIndex({.layout = kIsiLayout87, .order = order, .numberForm = false,
                         .version87 = kIsi87VersionOld, .eorType = 0});
    IsiFD &d = Open(x.Bytes());
    // The spec stored record-end type 0; the open turns the older form into type 2 in the image,
    // so the rest of the library sees LF.
    EXPECT_EQ(d.control[kIsiHdrFlag1] >> kIsiF1EorShift, 2) << "the older form is LF";
    IsiSetHeaderU32(&d, kIsiHdrSpinCntr, 12);
    ASSERT_EQ(IsamFlush(&d), kIsiOk);
    std::vector<uint8_t> file = FileBytes(path_);
    IsiHeader h;
    ASSERT_EQ(IsiHeaderDecode(file.data(), file.size(), &h), FH_OK);
    EXPECT_EQ(h.layout, kIsiLayout87);
    EXPECT_EQ(h.order, order);
    EXPECT_FALSE(h.olderForm87);
    EXPECT_EQ(h.SpinCntr, 12u);
    EXPECT_EQ(DecodeFile(file, 512, order), x.rootSector) << "the root at 512 is untouched";
    IsiFree(&d);
  }
}

// A dirty bit is the one sign that an image is newer than the file, so it may be cleared for what
// has been written in full and must stay for the rest.
TEST_F(IsamIoFlush, ThatFailsKeepsTheDirtyBitsOfWhatWasNotWritten) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  {
    // Nothing written: every bit stays; the failure is the status.
    fhtest::SysFaults faults;
    faults.Fail(kSysWrite, 1, ENOSPC, fhtest::SysFaults::kForEver);
    d.stateA |= kIsiADirtyMask;
    EXPECT_EQ(IsiStatus(IsamFlush(&d)), 0x4961);
    EXPECT_EQ(d.stateA & kIsiADirtyMask, kIsiADirtyMask);
    // 0x600 is 1536, the head, and 0x1C is 28, ENOSPC. The text thus belongs to the last image
    // that failed, although three dirty images would normally go out in one write from offset 0.
    EXPECT_STREQ(Host().g.extErrorText, "SECWR:00000600h WINERR:1Ch");
    EXPECT_EQ(errno, ENOSPC);
  }
  {
    // The header went out whole, the root did not: only the root stays dirty.
    fhtest::SysFaults faults;
    // Of the 1536 bytes for header and root the first write takes 1024, which is exactly the
    // header, and the call for the remainder fails. 0x400 in the error text is that number of
    // bytes.
    faults.Shorten(kSysWrite, 1, 1024);
    faults.Fail(kSysWrite, 2, ENOSPC);
    // Drops the head's bit left over from the block before, so the expected remainder is the root
    // alone.
    d.stateA = (d.stateA & ~kIsiADirtyMask) | kIsiAHeaderDirty | kIsiARootDirty;
    EXPECT_EQ(WriteHeaderSector(&d), kIsiErrWrite);
    EXPECT_EQ(d.stateA & kIsiADirtyMask, kIsiARootDirty);
    EXPECT_STREQ(Host().g.extErrorText, "SECWR:00000000h SIZERR:400h");
  }
  // Short writes are taken up: a write cut short goes on where it stopped.
  {
    fhtest::SysFaults faults;
    faults.Shorten(kSysWrite, 1, 100);
    d.stateA |= kIsiADirtyMask;
    EXPECT_EQ(IsamFlush(&d), kIsiOk);
    EXPECT_EQ(d.stateA & kIsiADirtyMask, 0);
  }
  std::vector<uint8_t> file = FileBytes(path_);
  // Header, root and head images lie one behind the other from d.control, so one comparison covers
  // them. It holds for the current layout in native order, where no conversion takes place.
  EXPECT_EQ(memcmp(file.data(), d.control, kIsiControlSize), 0);
}

// ---- Re-checks and the cache ------------------------------------------------------

TEST_F(IsamIoRecheck, WithAnUnchangedCounterCostsOneReadAndKeepsEverything) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  // A position in the middle of the index, set by hand; a re-check that reset it would put the
  // root, depth 0 and entry 1 here.
  d.qCurrentSector = x.pa;
  d.qStack[0] = x.root;
  d.pStack = 1;
  d.currentEntryNumber = 2;
  for (int form = 0; form < 2; form++) {
    SCOPED_TRACE(form ? "for reading" : "before changes");
    SysResetCounts();
    ASSERT_EQ(form ? IcheckOpenForRead(&d) : IcheckOpen(&d, kIsiControlSize), kIsiOk);
    EXPECT_EQ(Reads(), 1u) << "the counter alone";
    EXPECT_EQ(d.qCurrentSector, x.pa);
    EXPECT_EQ(d.pStack, 1);
    EXPECT_EQ(d.currentEntryNumber, 2);
    ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
    EXPECT_EQ(Reads(), 1u) << "the cached sector stands";
  }
  // This process's own change, once written, is what the file holds: the
  // next re-check is again the counter alone.
  IsiSetHeaderU32(&d, kIsiHdrSpinCntr, 8);
  // This is the counter the position was found under. If it stayed at 7 while the header says 8,
  // the re-check would reset the position, as the next test shows.
  d.qSpinCntr = 8;
  ASSERT_EQ(IsamFlush(&d), kIsiOk);
  SysResetCounts();
  ASSERT_EQ(IcheckOpen(&d, kIsiControlSize), kIsiOk);
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(d.qCurrentSector, x.pa);
}

// Plays an insert by another process and follows how much the two kinds of re-check take over from
// it.
TEST_F(IsamIoRecheck, SeesAnotherProcessChangeTheCounterAndASector) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  // Sets a position away from the root, so that the reset is visible.
  d.qCurrentSector = x.pa;
  d.pStack = 1;
  d.currentEntryNumber = 2;
  StartWriter();
  // The other process inserts: sector A, the root, the head, NextSeqDRN and
  // the counter change.
  IsiTreeSector newA = Tree(0, 0, {Entry("AAA", 1), Entry("ABC", 31), Entry("BBB", 2)});
  IsiTreeSector newRoot = x.rootSector;
  newRoot.entries[0].qDataRecordNo = 6;
  ChildPut(x.offA, EncodeTree(newA, kIsiNativeOrder));
  ChildPut(x.offRoot, EncodeTree(newRoot, kIsiNativeOrder));
  std::vector<uint8_t> one(2);
  IsiPutU16(one.data(), 1, kIsiNativeOrder);
  ChildPut(x.offHead + kIsiDdrCount, one);
  ChildPut(kIsiHdrNextSeqDRN, U32(31, kIsiNativeOrder));
  // The counter is what a re-check looks at first; without this change it would keep the old
  // images, whatever else is in the file.
  ChildPut(kIsiHdrSpinCntr, U32(8, kIsiNativeOrder));

  // A read re-check takes header and root, resets the position and drops
  // the cache.
  ASSERT_EQ(IcheckOpenForRead(&d), kIsiOk);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrSpinCntr), 8u);
  EXPECT_EQ(DecodeNative(d.rootImage), newRoot);
  EXPECT_EQ(d.qCurrentSector, x.root);
  EXPECT_EQ(d.pStack, 0);
  EXPECT_EQ(d.currentEntryNumber, 1);
  EXPECT_EQ(d.NextSeqDRN, 31u);
  EXPECT_EQ(d.qSpinCntr, 7u) << "the search that finds the key again takes the counter";
  // The cache held the old sector A for this pointer, so seeing the new key proves that it was
  // dropped.
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  EXPECT_EQ(DecodeNative(d.treeData), newA);
  // Its head image was not part of that read: the re-check before a change
  // reads it although the counter now matches.
  EXPECT_EQ(IsiGetU16(d.headImage + kIsiDdrCount, kIsiNativeOrder), 2);
  SysResetCounts();
  ASSERT_EQ(IcheckOpen(&d, kIsiControlSize), kIsiOk);
  // One read more than for an unchanged counter, which fetches the head the read form had left
  // out.
  EXPECT_EQ(Reads(), 2u);
  EXPECT_EQ(IsiGetU16(d.headImage + kIsiDdrCount, kIsiNativeOrder), 1);
  // The counter the descriptor searched under now matches: no reset.
  d.qSpinCntr = 8;
  d.qCurrentSector = x.pb;
  ASSERT_EQ(IcheckOpen(&d, kIsiControlSize), kIsiOk);
  EXPECT_EQ(d.qCurrentSector, x.pb);
}

// One dirty image out of the three is enough to stop a re-check, so each bit is tried alone.
TEST_F(IsamIoRecheck, NeverReadsOverImagesWithUnwrittenChanges) {
  for (uint8_t dirty : {kIsiAHeaderDirty, kIsiARootDirty, kIsiAHeadDirty}) {
    SCOPED_TRACE("dirty bit " + std::to_string(dirty));
    Index x = MakeIndex();
    IsiFD &d = Open(x.Bytes(), FH_MODE_EXCLUSIVE);
    // This process's change, not yet written.
    IsiTreeSector mine = x.rootSector;
    mine.entries[0].qDataRecordNo = 0x4444;
    memcpy(d.treeData, EncodeTree(mine, kIsiNativeOrder).data(), kIsiSectorSize);
    // Writing to the root pointer changes the root image and marks it; the file gets it with the
    // flush at the end.
    ASSERT_EQ(WriteTreeSector(&d, x.root), kIsiOk);
    // Leaves a single bit set, which may be another one than the root's.
    d.stateA = static_cast<uint8_t>((d.stateA & ~kIsiADirtyMask) | dirty);
    std::vector<uint8_t> images(d.control, d.control + kIsiControlSize);
    // The file changes under it (as no lock would let it while the images
    // are dirty): the images remain the truth.
    Poke(path_, x.offRoot, EncodeTree(x.b, kIsiNativeOrder));
    Poke(path_, kIsiHdrSpinCntr, U32(50, kIsiNativeOrder));
    SysResetCounts();
    EXPECT_EQ(IcheckOpen(&d, kIsiControlSize), kIsiOk);
    EXPECT_EQ(IcheckOpenForRead(&d), kIsiOk);
    EXPECT_EQ(Reads(), 0u);
    EXPECT_EQ(SysCountsNow()[kSysLseek], 0u);
    EXPECT_EQ(std::vector<uint8_t>(d.control, d.control + kIsiControlSize), images);
    // The flush makes the file say what the images say.
    d.stateA |= kIsiADirtyMask;
    ASSERT_EQ(IsamFlush(&d), kIsiOk);
    EXPECT_EQ(DecodeFile(FileBytes(path_), x.offRoot, kIsiNativeOrder), mine);
    IsiFree(&d);
  }
}

// The re-check must judge what it has read before it replaces the images, so a refused file leaves
// the descriptor with its last good state.
TEST_F(IsamIoRecheck, OfADamagedFileLeavesTheImagesAsTheyWere) {
  struct Case {
    const char *name;
    std::function<void(const Index &, const std::string &)> damage;
    int result;
  } cases[] = {
      {"key length changed",
       [](const Index &, const std::string &p) {
         std::vector<uint8_t> v(2);
         IsiPutU16(v.data(), kKeyLen + 4, kIsiNativeOrder);
         Poke(p, kIsiHdrKeyLength, v);
       },
       kIsiErrHeader},
      {"pointer form changed",
       [](const Index &, const std::string &p) { Poke(p, kIsiHdrFlag2, {0}); }, kIsiErrHeader},
      {"signature gone", [](const Index &, const std::string &p) { Poke(p, 0, {'X'}); },
       kIsiErrHeader},
      {"root count beyond the sector",
       [](const Index &x, const std::string &p) { Poke(p, x.offRoot + kIsiTreeCount, {200}); },
       kIsiI58},
      {"truncated below the control sectors",
       [](const Index &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
       kIsiErrRead},
      {"truncated inside the counter",
       [](const Index &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 34), 0); },
       kIsiErrRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex();
    IsiFD &d = Open(x.Bytes());
    std::vector<uint8_t> images(d.control, d.control + kIsiControlSize);
    // With the old counter in place the re-check would stop after it and never meet the damage to
    // the key length, the flags or the root.
    Poke(path_, kIsiHdrSpinCntr, U32(8, kIsiNativeOrder)); // a change to look at
    c.damage(x, path_);
    gLog.clear();
    EXPECT_EQ(IcheckOpen(&d, kIsiControlSize), c.result);
    EXPECT_TRUE(Logged("IcheckOpen: (Function.1.)\r\n"));
    // The read form has to come to the same result, and a first failure must not make the second
    // call pass.
    EXPECT_EQ(IcheckOpenForRead(&d), c.result);
    EXPECT_EQ(std::vector<uint8_t>(d.control, d.control + kIsiControlSize), images);
    IsiFree(&d);
  }
}

// Whether others can change the file decides: an exclusive open needs no re-check unless it is in
// a transaction, and a FILEPI group suspends it for a shared one. A read-only open is checked
// before reads but not before changes.
TEST_F(IsamIoRecheck, RunsForTheFcbsThatShareTheFile) {
  struct Case {
    const char *name;
    uint8_t modeBits, fileFlags, recordState;
    bool beforeChange, beforeRead;
  } cases[] = {
      {"exclusive", FH_MODE_EXCLUSIVE, 0, 0, false, false},
      {"shared", FH_MODE_SHARED, 0, 0, true, true},
      {"shared with lock check", FH_MODE_SHARED | FH_MODE_LOCKCHECK, 0, 0, true, true},
      {"shared inside a FILEPI group", FH_MODE_SHARED, kFileInFilepi, 0, false, false},
      {"read only", FH_MODE_READONLY, 0, 0, false, true},
      {"exclusive in a transaction", FH_MODE_EXCLUSIVE, 0, kRecInTrans, true, true},
  };
  Index x = MakeIndex();
  // One descriptor serves all cases, as the file never changes: a re-check then costs its read and
  // leaves everything as it was.
  IsiFD &d = Open(x.Bytes());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB fcb{};
    fcb.modeBits = c.modeBits;
    fcb.fileFlags = c.fileFlags;
    fcb.recordState = c.recordState;
    SysResetCounts();
    EXPECT_EQ(IcheckOpenIfBadHeader(&fcb, &d, kIsiControlSize), kIsiOk);
    EXPECT_EQ(Reads() > 0, c.beforeChange);
    SysResetCounts();
    EXPECT_EQ(IcheckOpenForReadIfBadHeader(&fcb, &d), kIsiOk);
    EXPECT_EQ(Reads() > 0, c.beforeRead);
  }
}

TEST_F(IsamIoRecheck, OfAn87FileReadsItsCounterAtItsOwnOffset) {
  Index x = MakeIndex({.layout = kIsiLayout87, .numberForm = false});
  IsiFD &d = Open(x.Bytes());
  SysResetCounts();
  ASSERT_EQ(IcheckOpenForRead(&d), kIsiOk);
  EXPECT_EQ(Reads(), 1u);
  // Poked at the '87 offset but looked up below at the current one, so the test also covers the
  // conversion of the header.
  Poke(path_, kIsi87HdrSpinCntr, U32(9, kIsiNativeOrder));
  Poke(path_, 56, U32(44, kIsiNativeOrder)); // NextSeqDRN
  ASSERT_EQ(IcheckOpenForRead(&d), kIsiOk);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrSpinCntr), 9u);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrNextSeqDRN), 44u);
  EXPECT_EQ(d.NextSeqDRN, 44u);
  EXPECT_EQ(memcmp(d.control, "KISI", 4), 0) << "the image keeps the current layout";
}

// ---- The reopen --------------------------------------------------------------------

TEST_F(IsamIoReopen, OfADescriptorClosedBehindTheLibrarysBack) {
  struct Case {
    const char *name;
    uint32_t options;
    uint8_t saveLevel;
    bool reopened;
  } cases[] = {
      {"reopened", 0, 0, true},
      {"options bit 0x40 forbids it", FH_OPT_NO_REOPEN, 0, false},
      {"not inside a transaction", 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex();
    IsiFD &d = Open(x.Bytes());
    struct stat want;
    // The inode is noted while the descriptor is still valid, to recognise the file after the
    // reopen.
    ASSERT_EQ(fstat(d.fd, &want), 0);
    int old = d.fd;
    close(old);
    Host().g.options = c.options;
    Host().g.saveLevel = c.saveLevel;
    gLog.clear();
    int rc = ReadTreeSector(&d, x.pa);
    // Both globals are reset before the assertions, since ASSERT_EQ may leave the test and would
    // carry them into the next one.
    Host().g.options = 0;
    Host().g.saveLevel = 0;
    if (c.reopened) {
      ASSERT_EQ(rc, kIsiOk);
      EXPECT_EQ(DecodeNative(d.treeData), x.a);
      struct stat now;
      ASSERT_EQ(fstat(d.fd, &now), 0);
      EXPECT_EQ(now.st_ino, want.st_ino);
      EXPECT_GE(d.fd, 3);
      EXPECT_EQ(d.reopenCount, 1);
      EXPECT_TRUE(Logged("secread:     Bad File Handle = '0x"));
      EXPECT_TRUE(Logged("....ISI file was REOPENED!\r\n"));
    } else {
      EXPECT_EQ(rc, kIsiErrRead);
      EXPECT_EQ(d.fd, old);
      char text[40];
      // 0x800 is 2048, the offset of sector A, followed by the dead descriptor number in
      // hexadecimal.
      snprintf(text, sizeof text, "SECRD:00000800h  FHERR:%Xh", old);
      EXPECT_STREQ(Host().g.extErrorText, text);
      EXPECT_FALSE(Logged("REOPENED"));
      d.fd = 0; // nothing of ours to close
    }
    IsiFree(&d);
  }
}

TEST_F(IsamIoReopen, KeepsTheAccessModeNeverCreatesAndTakesOnlyTheSameFile) {
  Index x = MakeIndex();
  {
    SCOPED_TRACE("read only stays read only");
    IsiFD &d = Open(x.Bytes(), FH_MODE_READONLY);
    close(d.fd);
    ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
    // Asked of the new descriptor itself: a reopen for writing would give a read-only user more
    // access than the open had.
    EXPECT_EQ(fcntl(d.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fcntl(d.fd, F_GETFD) & FD_CLOEXEC);
    IsiFree(&d);
  }
  {
    SCOPED_TRACE("a removed file is not created again");
    IsiFD &d = Open(x.Bytes());
    close(d.fd);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(ReadTreeSector(&d, x.pa), kIsiErrRead);
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0);
    d.fd = 0;
    IsiFree(&d);
  }
  {
    SCOPED_TRACE("another file at the path is not taken for the index");
    IsiFD &d = Open(x.Bytes());
    std::string other = dir_ + "/other.isi";
    // A complete index of the same shape, so it is not turned down for being damaged. It is
    // created while the first file still exists and therefore has another inode.
    fhtest::WriteFile(other, AsString(MakeIndex({.spin = 1000}).Bytes()));
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    close(d.fd);
    // Counted after the index descriptor is closed, so the number must come out the same once the
    // attempt is over.
    int open = OpenDescriptors();
    EXPECT_EQ(ReadTreeSector(&d, x.pa), kIsiErrRead);
    EXPECT_EQ(OpenDescriptors(), open) << "the impostor's descriptor is closed again";
    d.fd = 0;
    IsiFree(&d);
  }
}

TEST_F(IsamIoReopen, MovesADescriptorBelowThreeAboveTheStandardStreams) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  // Standard input is saved because the test needs number 0 free: open hands out the lowest free
  // number.
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0); // the reopen's open gets descriptor 0
  close(d.fd);
  int rc = ReadTreeSector(&d, x.pa);
  // Must be asked before dup2 fills number 0 again, and the ASSERT waits until standard input is
  // back, so a failure does not leave the process without it.
  bool zeroOpen = fcntl(0, F_GETFD) != -1;
  dup2(savedStdin, 0);
  close(savedStdin);
  ASSERT_EQ(rc, kIsiOk);
  EXPECT_GE(d.fd, 3);
  EXPECT_FALSE(zeroOpen) << "the low descriptor is closed after the move";
  EXPECT_TRUE(fcntl(d.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(DecodeNative(d.treeData), x.a);
}

TEST_F(IsamIoReopen, AfterAShortReadThroughANumberGivenToAnotherFile) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  // The host closed the descriptor and the number went to another open.
  std::string otherPath = dir_ + "/short.txt";
  fhtest::WriteFile(otherPath, "not an index");
  int old = d.fd;
  int other = open(otherPath.c_str(), O_RDONLY | O_CLOEXEC);
  // dup2 closes the index behind the number and puts the text file there in one step. The
  // descriptor now looks valid, but a read at 2048 in a file of 12 bytes returns nothing.
  ASSERT_EQ(dup2(other, old), old);
  close(other);
  ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
  EXPECT_EQ(DecodeNative(d.treeData), x.a);
  // The old number belongs to the other file, so the reopened index must get one of its own.
  EXPECT_NE(d.fd, old);
  EXPECT_EQ(d.reopenCount, 1);
  EXPECT_EQ(errno, 0) << "a successful retry clears the error";
  EXPECT_STREQ(Host().g.extErrorText, "");
  // The other open keeps its descriptor.
  char buf[4] = {};
  EXPECT_EQ(pread(old, buf, 3, 0), 3);
  EXPECT_STREQ(buf, "not");
  // The test closes it, as the library has given the number up without closing it.
  close(old);
}

TEST_F(IsamIoReopen, IsNotNeededWhenTheFileGrewBehindAShortRead) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  int fd = d.fd;
  {
    fhtest::SysFaults faults;
    // The first read stops after 100 bytes. The second read succeeds on the same descriptor, so no
    // open may follow.
    faults.Shorten(kSysRead, 1, 100);
    ASSERT_EQ(ReadTreeSector(&d, x.pa), kIsiOk);
    EXPECT_EQ(faults.Count(kSysRead), 2u);
    EXPECT_EQ(faults.Count(kSysOpen), 0u);
  }
  EXPECT_EQ(d.fd, fd);
  EXPECT_EQ(DecodeNative(d.treeData), x.a);
  EXPECT_STREQ(Host().g.extErrorText, "");
}

// ---- Parent stack and positions ---------------------------------------------------

TEST_F(IsamIoStack, HoldsEighteenParentsAndNeverOverruns) {
  Index x = MakeIndex();
  IsiFD &d = Open(x.Bytes());
  // Fills the stack to its limit with 100, 101 and so on, so a popped value tells the depth it was
  // stored at.
  for (uint32_t i = 0; i < kIsiStackLimit; i++) ASSERT_EQ(PushSector(&d, 100 + i), kIsiOk);
  EXPECT_EQ(IsiStatus(PushSector(&d, 999)), 0x4962);
  EXPECT_EQ(d.pStack, kIsiStackLimit);
  uint32_t p;
  // Counts down from the limit minus one to 0, the reverse of the pushes; the condition compares
  // before it decrements, so the unsigned index never goes below 0 inside the loop.
  for (uint32_t i = kIsiStackLimit; i-- > 0;) {
    ASSERT_EQ(PopSector(&d, &p), kIsiOk);
    EXPECT_EQ(p, 100 + i);
  }
  EXPECT_EQ(IsiStatus(PopSector(&d, &p)), 0x4963);
  // A depth no push can make is no stack to read.
  d.pStack = 200;
  // A depth above the limit counts as full for a push and as empty for a pop, so neither touches
  // the array, and the pop puts the depth back to 0.
  EXPECT_EQ(PushSector(&d, 1), kIsiErrStackFull);
  EXPECT_EQ(PopSector(&d, &p), kIsiErrStackEmpty);
  EXPECT_EQ(d.pStack, 0);

  // Climbing: the parent is read and the position stands on its first entry.
  ASSERT_EQ(PushSector(&d, x.root), kIsiOk);
  ASSERT_EQ(PushSector(&d, x.pa), kIsiOk);
  // Another value than 1, so that the reset to the first entry shows.
  d.currentEntryNumber = 3;
  ASSERT_EQ(ReadPrevSector(&d), kIsiOk);
  EXPECT_EQ(d.qCurrentSector, x.pa);
  EXPECT_EQ(d.currentEntryNumber, 1);
  EXPECT_EQ(d.currentEntry, d.treeData);
  EXPECT_EQ(DecodeNative(d.treeData), x.a);
  ASSERT_EQ(ReadPrevSector(&d), kIsiOk);
  EXPECT_EQ(d.qCurrentSector, x.root);
  gLog.clear();
  EXPECT_EQ(ReadPrevSector(&d), kIsiErrStackEmpty);
  EXPECT_TRUE(Logged("ReadPrevSector: (Function.1.)\r\n  qPrev=0x00000000\r\n"));
}

// A torn last sector is rounded up for the end and left out of the sector count: 3172 bytes give
// an end of 7, or 3584 in byte form, and 6 whole sectors. 5 GiB needs more than 32 bits as a byte
// offset, yet is just 10485760 in sectors.
TEST_F(IsamIoFileEnd, IsOnTheSectorGridAndWithinThePointers) {
  struct Case {
    const char *name;
    bool numberForm;
    uint64_t size;
    uint32_t recorded;
    int result;
    uint32_t end, sectors;
    const char *extError;
  } cases[] = {
      {"number form, torn last sector", true, 3072 + 100, 0, kIsiOk, 7, 6, nullptr},
      {"byte form, torn last sector", false, 3072 + 100, 0, kIsiOk, 3584, 6, nullptr},
      {"number form, recorded end reached", true, 3072, 6, kIsiOk, 6, 6, nullptr},
      {"number form, recorded end beyond the file", true, 3072, 7, kIsiErrEnd, 0, 0,
       "EofErr:00000007h > 00000006h"},
      {"byte form, recorded end beyond the file", false, 3072 + 100, 3584, kIsiErrEnd, 0, 0,
       "EofErr:00000E00h > 00000C64h"},
      {"byte form at 5 GiB", false, 5ull << 30, 0, kIsiErrTooFar, 0, 0, "EofFar:0000000140000000h"},
      {"number form at 5 GiB", true, 5ull << 30, 0, kIsiOk, 10485760, 10485760, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Index x = MakeIndex({.numberForm = c.numberForm});
    // Set before Bytes() encodes the header, so the open reads it from the file. 0 stands for no
    // recorded end.
    x.h.endOfFile = c.recorded;
    IsiFD &d = Open(x.Bytes());
    // Sets the size after the open and without writing data, so the 5 GiB cases get a sparse file.
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(c.size)), 0);
    // Starting values that no case expects; after a failure both must have been set to 0.
    uint32_t end = 1, sectors = 1;
    EXPECT_EQ(IsiFileEnd(&d, &end, &sectors), c.result);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(sectors, c.sectors);
    if (c.extError) {
      EXPECT_STREQ(Host().g.extErrorText, c.extError);
    }
    if (c.result == kIsiErrEnd) {
      EXPECT_EQ(errno, 90);
    }
    if (c.result == kIsiErrTooFar) {
      EXPECT_EQ(IsiStatus(c.result), FH_I99);
    }
    IsiFree(&d);
  }
}

// ---- The share bracket of the core reaches the engine -----------------------------

TEST_F(IsamIoShareBracket, ShareOpenMode5AndShareClsReachTheEngineThroughTheTable) {
  Index x = MakeIndex();
  std::string dataPath = dir_ + "/data.txt";
  // 410 bytes are ten records of 41, the record length with its LF.
  fhtest::WriteFile(dataPath, std::string(410, 'd'));
  FCB fcb;
  ASSERT_TRUE(fhtest::OpenFcb(&fcb, dataPath, FH_MODE_SHARED));
  IsiFD &d = Open(x.Bytes());
  // Joins the two by hand: the FCB's kind and its block make the share bracket call the index
  // engine with this descriptor.
  fcb.stateFlags = FH_KIND_ISAM;
  fcb.kindBlock = &d;
  // Away from the root, so the re-check's reset of the position can be seen.
  d.qCurrentSector = x.pb;

  // Another process changed the index: the bracket's mode 5 re-reads it.
  StartWriter();
  ChildPut(kIsiHdrNextSeqDRN, U32(33, kIsiNativeOrder));
  ChildPut(kIsiHdrSpinCntr, U32(8, kIsiNativeOrder));
  ASSERT_EQ(ShareOpen(&fcb, 5), 0);
  EXPECT_EQ(IsiHeaderU32(&d, kIsiHdrSpinCntr), 8u);
  EXPECT_EQ(d.NextSeqDRN, 33u);
  EXPECT_EQ(d.qCurrentSector, x.root);

  // A change made under the bracket goes out when it closes.
  IsiSetHeaderU32(&d, kIsiHdrActiveCount, 12);
  // The setter has marked the header, and closing the bracket flushes it; the value 33 the child
  // wrote must survive, as the image had taken it over before.
  ASSERT_EQ(ShareCls(&fcb, 1), 0);
  EXPECT_EQ(d.stateA & kIsiADirtyMask, 0);
  IsiHeader h;
  std::vector<uint8_t> file = FileBytes(path_);
  ASSERT_EQ(IsiHeaderDecode(file.data(), file.size(), &h), FH_OK);
  EXPECT_EQ(h.activeCount, 12u);
  EXPECT_EQ(h.NextSeqDRN, 33u);

  // Nothing pending: the bracket writes nothing to the index.
  SysResetCounts();
  ASSERT_EQ(ShareOpen(&fcb, 1), 0);
  ASSERT_EQ(ShareCls(&fcb, 1), 0);
  EXPECT_EQ(SysCountsNow()[kSysWrite], 0u);

  // The engine's failure is the bracket's status.
  ASSERT_EQ(truncate(path_.c_str(), 20), 0);
  EXPECT_EQ(ShareOpen(&fcb, 5), FH_I60);
  // Nothing is dirty, so closing after the failed open has nothing to write to the cut file and
  // succeeds.
  EXPECT_EQ(ShareCls(&fcb, 1), 0);
  TxtFree(&fcb);
}

} // namespace
