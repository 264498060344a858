// isam_format.h - the ISAM index file format, shared by every reader and
// writer of it (the engine, the bottom-up builder, the compactor): the
// header in its current and '87 layouts, tree sectors and their key
// entries, free sectors and deleted-record sectors, in either byte order.
//
// Each layout is documented once, here, beside its codec.  Bytes are moved
// field by field through the explicit byte-order helpers below; no struct
// is ever laid onto a file buffer.  The structs in this header are memory
// images only: what a decoder filled in and an encoder writes out.
//
// Every decoder treats the bytes as untrusted: it takes (buffer, length),
// checks the length before reading and the bounds of every field a later
// reader would index with, and answers a status, never a crash.  Encoders
// apply the same bounds, so nothing this header writes is refused when read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// ---- Sizes and fixed values ------------------------------------------------

constexpr uint32_t kIsiSectorSize = 512;     // the only sector size written or read
constexpr uint32_t kIsiHeaderSize = 1024;    // current header: sectors 0-1
constexpr uint32_t kIsiControlSize = 2048;   // header, root, head of the deleted list
constexpr uint32_t kIsi87HeaderSize = 512;   // '87 header: sector 0
constexpr uint32_t kIsi87ControlSize = 1536; // '87 header, root, head

constexpr uint16_t kIsiMaxKeyLength = 150;
constexpr uint32_t kIsiEntryFields = 12;     // entry bytes in front of the key
constexpr uint32_t kIsiEntryArea = 500;      // tree-sector bytes for entries
// The most entries a sector can hold: 500 / 16, for a key length of 1.
constexpr uint32_t kIsiMaxKeysPerSector = kIsiEntryArea / ((1 + 15) & ~3u);
constexpr uint16_t kIsiMaxLevel = 18;        // highest root level the engine follows

constexpr unsigned kIsiSelectTests = 10;
constexpr unsigned kIsiKeySpans = 32;        // key table entries, current layout
constexpr unsigned kIsi87KeySpansRead = 31;  // '87 key table as read
constexpr unsigned kIsiDdrSlots = 126;       // DRNs in one deleted-record sector

constexpr uint32_t kIsiNone = 0xFFFFFFFF;    // no sector: list heads and links
constexpr uint32_t kIsiFreeMark = 0xFEFEFEFE;
constexpr uint8_t kIsiDdrMark0 = 0xF9;       // deleted-record sector bytes 510, 511
constexpr uint8_t kIsiDdrMark1 = 0xFD;

// The version words, as a little-endian machine reads the two bytes: a
// creator stores the word in its own order, so the reversed value means
// the file has the other byte order.
constexpr uint16_t kIsiVersion = 0xFC03;        // current layout
constexpr uint16_t kIsiVersionSwapped = 0x03FC;
constexpr uint16_t kIsi87Version = 0xFD02;      // '87 files written by this system
constexpr uint16_t kIsi87VersionSwapped = 0x02FD;
constexpr uint16_t kIsi87VersionOld = 0xFE01;   // older '87 form, always LF records
constexpr uint16_t kIsi87VersionOldSwapped = 0x01FE;

// Fixed pointers of the root and of the head of the deleted-record list.
constexpr uint32_t kIsiRootNumber = 2, kIsiHeadNumber = 3;       // number form
constexpr uint32_t kIsiRootByte = 1024, kIsiHeadByte = 1536;     // byte form
constexpr uint32_t kIsi87RootByte = 512, kIsi87HeadByte = 1024;  // '87 (byte form)

// Flag1 bits.
constexpr uint8_t kIsiF1UpperKeys = 0x01;
constexpr uint8_t kIsiF1Variable = 0x02;
constexpr uint8_t kIsiF1NoDupKeys = 0x04;
constexpr uint8_t kIsiF1Compressed = 0x08;
constexpr uint8_t kIsiF1Builder = 0x10;      // left to the builder; the runtime ignores it
constexpr uint8_t kIsiF1AtEnd = 0x20;        // records written at end of file
constexpr uint8_t kIsiF1AppendMask = 0x2A;   // any of these: DRNs are never reused
constexpr unsigned kIsiF1EorShift = 6;       // bits 6-7: 0 CR, 1 CR LF, 2 LF, 3 LF CR
constexpr uint8_t kIsiF1EorMask = 0xC0;
// The format characters PREP stores in Flag1 (before ORing in bits 0, 2, 6-7).
constexpr uint8_t kIsiFormatFixed = 0x00;
constexpr uint8_t kIsiFormatAtEnd = ' ';       // fixed length written at end: 0x20
constexpr uint8_t kIsiFormatVariable = '"';    // 0x22
constexpr uint8_t kIsiFormatCompressed = '*';  // 0x2A

// Flag2 bits.
constexpr uint8_t kIsiF2NumberForm = 0x01;
constexpr uint8_t kIsiF2SectorSizeMask = 0x06; // 512 << n; only n = 0 is accepted
constexpr uint8_t kIsiF2OsTypeMask = 0x18;     // 0 or 0x10 accepted, else I20
constexpr uint8_t kIsiF2OsType2 = 0x10;

// ---- Byte order ------------------------------------------------------------

// A file keeps the byte order of the machine that created it.  The order is
// named absolutely, so the codec is right on any host; on this library's
// i386 target the native order is little-endian and a big-endian file is the
// "swapped" one.
enum IsiByteOrder : uint8_t { kIsiLittleEndian = 0, kIsiBigEndian = 1 };
// The order of this machine: what PREP and the builder write, and the order
// the engine keeps its images in.
constexpr IsiByteOrder kIsiNativeOrder =
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? kIsiBigEndian : kIsiLittleEndian;

// REQUIRES: p has 2 (4) readable or writable bytes; the caller checked it.
inline uint16_t IsiGetU16(const uint8_t *p, IsiByteOrder order) {
  return order == kIsiBigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1])
                                : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t IsiGetU32(const uint8_t *p, IsiByteOrder order) {
  if (order == kIsiBigEndian)
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void IsiPutU16(uint8_t *p, uint16_t v, IsiByteOrder order) {
  if (order == kIsiBigEndian) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
}
inline void IsiPutU32(uint8_t *p, uint32_t v, IsiByteOrder order) {
  for (int i = 0; i < 4; i++) {
    int shift = order == kIsiBigEndian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

// ---- Pointers --------------------------------------------------------------

// The whole file uses one pointer form, chosen by Flag2 bit 0:
//   number form: a sector pointer is a sector number (byte position =
//     number x 512), a DRN a record number (data position = DRN x slot
//     size), NextSeqDRN advances by 1;
//   byte form: both are byte positions, NextSeqDRN advances by the slot.
// The slot size is TxtRecLen plus the end-of-record length.  Child pointer
// 0 means none; kIsiNone means none for list heads and links.  Both
// products are taken in 64 bits: a 32-bit number times 512 or times a slot
// does not fit in 32.
inline uint64_t IsiSectorOffset(uint32_t pointer, bool numberForm) {
  return numberForm ? uint64_t(pointer) * kIsiSectorSize : uint64_t(pointer);
}
inline uint64_t IsiRecordOffset(uint32_t drn, bool numberForm, uint32_t slotSize) {
  return numberForm ? uint64_t(drn) * slotSize : uint64_t(drn);
}

// ---- Header ----------------------------------------------------------------

enum IsiLayout : uint8_t { kIsiLayoutCurrent = 0, kIsiLayout87 = 1 };

// A selection test: the record is indexed only when the character at
// `column` (1-based) is (0x20) or is not (0x10) `character`.
struct IsiSelectTest {
  uint16_t column;   // 0 ends the table
  uint8_t comparison;
  uint8_t character;
  bool operator==(const IsiSelectTest &) const = default;
};
constexpr uint8_t kIsiTestEqual = 0x20;
constexpr uint8_t kIsiTestNotEqual = 0x10;

// One range of the key: `length` bytes from record column `start` (0-based).
struct IsiKeySpan {
  uint16_t start;
  uint16_t length;   // 0 ends the table
  bool operator==(const IsiKeySpan &) const = default;
};

// The header as a reader sees it, whichever layout and byte order the file
// has.  Integers hold their values; strings are NUL-terminated and zero
// behind the NUL.  The '87 layout has no active and deleted counts (0 here)
// and shorter name and command fields.
//
// Current layout (1024 bytes, integers in the file's byte order):
//   OFFSET SIZE DESCRIPTION
//   0      4    signature "KISI" (never swapped)
//   4      2    I_Version: 0xFC03 in the creator's order (0x03FC seen here:
//                 the other order); anything else I15
//   6      1    Flag1: bits 6-7 end-of-record type, bit 0 upper-case keys,
//                 bit 1 variable records, bit 2 no duplicate keys, bit 3
//                 space-compressed, bit 4 builder's, bit 5 written at end;
//                 0x2A: append file, deleted DRNs never reused
//   7      1    Flag2: bit 0 number form, bits 1-2 sector size 512 << n
//                 (n != 0: I15), bits 3-4 operating-system type (0 or 0x10,
//                 else I20)
//   8      2    TxtRecLen: record length without end-of-record bytes
//   10     2    KeyLength: key bytes, 1..150 (else I15)
//   12     4    NextSeqDRN: the DRN the next new record gets
//   16     4    DDRSector: head of the deleted-record list, or -1 empty
//   20     4    RootSector: 2 number form, 1024 byte form (diagnostic only)
//   24     4    FreeSector: first free sector, or -1
//   28     4    FirstMapSector: unused by the runtime, carried
//   32     4    SpinCntr: +1 per key insert and per key delete
//   36     4    end of file in pointer units after the engine's last
//                 extension; 0 not recorded
//   40     4    unnamed word, carried
//   44     4    active count: +1 per insert, -1 per delete
//   48     4    deleted count
//   52     12   reserved, zero
//   64     40   10 selection tests {u16 column, u8 comparison, u8 char}; the
//                 columns before the first 0 lie within TxtRecLen (else I15);
//                 all 10 are carried (byte 103 flags an extended condition)
//   104    8    reserved, zero
//   112    128  32 key spans {u16 start, u16 length}; up to the first length
//                 0 each start + length <= TxtRecLen and the lengths sum to
//                 at most KeyLength (else I15); later entries carried
//   240    256  data file name, NUL-terminated (no NUL: I15)
//   496    528  command line of the INDEX utility, NUL-terminated (no NUL: I15)
//
// '87 layout (512 bytes, byte form only, no signature):
//   OFFSET SIZE DESCRIPTION
//   0      48   data file name, 47 characters, byte 47 NUL (read: cut at 47)
//   48     2    record length              (TxtRecLen)
//   50     2    key length                 (KeyLength)
//   52     2    version 0xFD02, or 0xFE01 for the older form whose end of
//                 record is always LF; reversed: the other byte order
//   54     1    Flag1
//   55     1    Flag2 (bit 0 set: I15, the layout has no number form)
//   56     24   NextSeqDRN, DDRSector, RootSector (512), FreeSector,
//                 FirstMapSector, SpinCntr: u32 each
//   80     40   10 selection tests
//   120    4    end of file
//   124    4    unnamed word
//   128    256  command line, 255 characters, byte 383 NUL (read: cut at 255)
//   384    128  key spans: 31 read; 32 written, the 32nd in bytes 508-511
// Converted on read: an older-form file gets end-of-record type 2 (LF) in
// Flag1 bits 6-7, bits 0-5 kept, and is written back with 0xFD02.
struct IsiHeader {
  uint8_t layout;          // IsiLayout
  uint8_t order;           // IsiByteOrder of the file
  uint8_t olderForm87;     // '87 file read with version 0xFE01 (information only)
  uint8_t spare0;          // zero
  uint8_t Flag1;
  uint8_t Flag2;
  uint16_t TxtRecLen;
  uint16_t KeyLength;
  uint16_t spare1;         // zero
  uint32_t NextSeqDRN;
  uint32_t DDRSector;
  uint32_t RootSector;
  uint32_t FreeSector;
  uint32_t FirstMapSector;
  uint32_t SpinCntr;
  uint32_t endOfFile;
  uint32_t word40;
  uint32_t activeCount;
  uint32_t deletedCount;
  IsiSelectTest tests[kIsiSelectTests];
  IsiKeySpan keys[kIsiKeySpans];
  char dataName[256];
  char commandLine[528];
  bool operator==(const IsiHeader &) const = default;
};
static_assert(sizeof(IsiSelectTest) == 4 && sizeof(IsiKeySpan) == 4);
static_assert(offsetof(IsiHeader, NextSeqDRN) == 12 && offsetof(IsiHeader, tests) == 52 &&
              offsetof(IsiHeader, keys) == 92 && offsetof(IsiHeader, dataName) == 220 &&
              offsetof(IsiHeader, commandLine) == 476 && sizeof(IsiHeader) == 1004);

// Offsets of the header fields that the engine addresses in its in-memory
// image (current layout, this machine's order); see the table above.
constexpr size_t kIsiHdrVersion = 4;
constexpr size_t kIsiHdrFlag1 = 6;
constexpr size_t kIsiHdrFlag2 = 7;
constexpr size_t kIsiHdrTxtRecLen = 8;
constexpr size_t kIsiHdrKeyLength = 10;
constexpr size_t kIsiHdrNextSeqDRN = 12;
constexpr size_t kIsiHdrDDRSector = 16;
constexpr size_t kIsiHdrRootSector = 20;
constexpr size_t kIsiHdrFreeSector = 24;
constexpr size_t kIsiHdrFirstMapSector = 28;
constexpr size_t kIsiHdrSpinCntr = 32;
constexpr size_t kIsiHdrEndOfFile = 36;
constexpr size_t kIsiHdrActiveCount = 44;
constexpr size_t kIsiHdrDeletedCount = 48;
constexpr size_t kIsiHdrTests = 64;  // kIsiSelectTests x {u16 column, u8 comparison, u8 character}
constexpr size_t kIsiHdrKeys = 112;  // kIsiKeySpans x {u16 start, u16 length}
// The '87 header keeps SpinCntr as the sixth word from its offset 56.
constexpr size_t kIsi87HdrSpinCntr = 76;

// Which layout and byte order a control image has.
struct IsiFormat {
  uint8_t layout;       // IsiLayout
  uint8_t order;        // IsiByteOrder
  uint8_t olderForm87;  // '87 version word 0xFE01 / 0x01FE
};

// The open's test of the control bytes it read (it asks for 2048 from 0):
//   nRead >= 2048 and "KISI": current layout (version word at 4, else I15);
//   no signature, version word at 52 one of the four '87 values, and nRead
//     >= 2048 or exactly 1536: '87 layout;
//   no signature and another word at 52: I15, however long the file is;
//   anything else (too short to tell or to hold the layout): I60.
// Bytes beyond 2048 are not looked at.  On failure *out is zeroed.
FhErrorCode IsiRecogniseControl(const uint8_t *image, size_t nRead, IsiFormat *out);

// Decodes a header of either layout from the front of buf: the layout from
// the signature, the byte order from the version word.  I60 when nBytes is
// below the layout's header size (or too short to tell), I15 for a bad
// version word or a field out of bounds, I20 for an operating-system type
// other than 0 or 0x10.  On failure *out is zeroed.
FhErrorCode IsiHeaderDecode(const uint8_t *buf, size_t nBytes, IsiHeader *out);

// Encodes h in h->layout and h->order into buf: 1024 bytes (current) or 512
// ('87), reserved bytes zero; *nWritten gets the count (0 on failure).
// Refuses with the decoder's status a header it would refuse, with I07 an
// '87 header whose name exceeds 47 or command 255 characters, and with I60
// a buffer too small.  The signature and version word come from the layout
// and order; an '87 header is always written with version 0xFD02.
FhErrorCode IsiHeaderEncode(const IsiHeader *h, uint8_t *buf, size_t cap, size_t *nWritten);

// The bounds the decoder enforces, on a header in memory: 0, I15 or I20.
FhErrorCode IsiHeaderCheck(const IsiHeader *h);

// Header bytes of a layout: 1024 or 512.
inline uint32_t IsiHeaderBytes(uint8_t layout) {
  return layout == kIsiLayout87 ? kIsi87HeaderSize : kIsiHeaderSize;
}
inline bool IsiNumberForm(const IsiHeader *h) { return (h->Flag2 & kIsiF2NumberForm) != 0; }
// The fixed root and head pointers of a header's layout and form.
uint32_t IsiRootPointer(const IsiHeader *h);
uint32_t IsiHeadPointer(const IsiHeader *h);
// Number of key spans before the first of length 0.
unsigned IsiKeySpanCount(const IsiHeader *h);

// What PREP decides about a new index.
struct IsiFreshSpec {
  uint8_t layout;      // IsiLayout
  uint8_t eorType;     // 0 CR, 1 CR LF, 2 LF, 3 LF CR
  uint8_t format;      // kIsiFormatFixed, ...AtEnd, ...Variable, ...Compressed
  uint8_t upperKeys;   // nonzero: Flag1 bit 0
  uint8_t noDupKeys;   // nonzero: Flag1 bit 2
  uint8_t osType2;     // nonzero: Flag2 |= 0x10
  uint16_t TxtRecLen;
  uint16_t KeyLength;
};

// A fresh header as PREP writes it, in this machine's byte order: Flag1 =
// end-of-record type x 64 | format | bits 0 and 2; number form (Flag2 1,
// root 2) for fixed-length records in the current layout, byte form (root
// 1024, '87 512) otherwise; DDRSector and FreeSector -1; everything else
// zero.  The caller fills the key table, the tests and the two strings.
void IsiHeaderInitFresh(IsiHeader *h, const IsiFreshSpec *spec);

// The command line PREP stores when there is key text: data name, ",",
// index name, ",L", the record length in decimal and a blank, "-" unless the
// key text begins with one, the key text, and ",O=2" with osType2.  Writes
// it NUL-terminated into out; I07 when it needs more than cap bytes (out
// then holds ""), 0 otherwise.  No key text (null or empty): "".
FhErrorCode IsiBuildCommandLine(char *out, size_t cap, const char *dataName,
                                const char *indexName, uint16_t recLen,
                                const char *keyText, bool osType2);

// ---- Tree sector and key entry ---------------------------------------------

// Entry size and capacity follow from KeyLength alone.
struct IsiKeyGeometry {
  uint16_t cbKey;          // KeyLength
  uint16_t cbTotalKey;     // (KeyLength + 15) & ~3: 12 field bytes + key rounded to 4
  uint16_t cKeysPerSector; // 500 / cbTotalKey
};
// I15 for a key length outside 1..150 (*out zeroed).
FhErrorCode IsiKeyGeometryFor(uint16_t keyLength, IsiKeyGeometry *out);

// Key entry (cbTotalKey bytes at index x cbTotalKey of a tree sector):
//   OFFSET SIZE      DESCRIPTION
//   0      4         qDataRecordNo: DRN of the data record
//   4      4         qLessThanSector: sector of keys below this one, 0 none
//   8      2         duplicatID: 0 for the first key of a value, then +1
//   10     2         cRecordLength: slot length of the record
//   12     KeyLength key bytes, then zero up to cbTotalKey
struct IsiKeyEntry {
  uint32_t qDataRecordNo;
  uint32_t qLessThanSector;
  uint16_t duplicatID;
  uint16_t cRecordLength;
  uint8_t key[kIsiMaxKeyLength]; // KeyLength bytes, zero behind them
  uint8_t spare[2];              // zero
  bool operator==(const IsiKeyEntry &) const = default;
};
static_assert(offsetof(IsiKeyEntry, key) == 12 && sizeof(IsiKeyEntry) == 164);

// Tree sector (512 bytes):
//   OFFSET SIZE           DESCRIPTION
//   0      n x cbTotalKey key entries in ascending key order, then zero
//   500    1              n: entry count, at most cKeysPerSector (else I58)
//   501    5              unused, zero
//   506    2              level: 0 at the bottom, parent = child + 1
//   508    4              greater-than pointer: keys above every entry, 0 none
constexpr size_t kIsiTreeCount = 500;   // trailer offsets
constexpr size_t kIsiTreeLevel = 506;
constexpr size_t kIsiTreeGreater = 508;
struct IsiTreeSector {
  uint8_t count;
  uint8_t spare;           // zero
  uint16_t level;
  uint32_t greaterThan;
  IsiKeyEntry entries[kIsiMaxKeysPerSector]; // count used, the rest zero
  bool operator==(const IsiTreeSector &) const = default;
};
static_assert(kIsiMaxKeysPerSector == 31 && offsetof(IsiTreeSector, entries) == 8);

// Whole-sector codecs.  Decode: I60 when nBytes < 512, I58 for a count
// above cKeysPerSector, I15 for a bad geometry.  Encode writes 512 bytes;
// the same refusals for the sector in memory.
FhErrorCode IsiTreeSectorDecode(const uint8_t *buf, size_t nBytes, const IsiKeyGeometry *g,
                                IsiByteOrder order, IsiTreeSector *out);
FhErrorCode IsiTreeSectorEncode(const IsiTreeSector *s, const IsiKeyGeometry *g,
                                IsiByteOrder order, uint8_t *buf, size_t cap);
// One entry in place, for the engine's work on a sector buffer: index must
// be below cKeysPerSector (else I58); the buffer must hold 512 bytes (else I60).
FhErrorCode IsiKeyEntryDecode(const uint8_t *sector, size_t nBytes, const IsiKeyGeometry *g,
                              unsigned index, IsiByteOrder order, IsiKeyEntry *out);
FhErrorCode IsiKeyEntryEncode(const IsiKeyEntry *e, const IsiKeyGeometry *g, unsigned index,
                              IsiByteOrder order, uint8_t *sector, size_t cap);

// ---- Free sector -----------------------------------------------------------

// Free sector (512 bytes; other bytes undefined, written zero):
//   OFFSET SIZE DESCRIPTION
//   0      4    next free sector, -1 ends the list
//   4      4    mark 0xFEFEFEFE (its bytes read the same in either order)
//   500    1    zero, so the sector never passes for a tree sector's count
constexpr size_t kIsiFreeNext = 0;
constexpr size_t kIsiFreeMarkAt = 4;
struct IsiFreeSector {
  uint32_t next;
  bool operator==(const IsiFreeSector &) const = default;
};
// requireMark 0 accepts a sector without the mark (the '87 variant).
// I60 short buffer, I37 missing mark.
FhErrorCode IsiFreeSectorDecode(const uint8_t *buf, size_t nBytes, IsiByteOrder order,
                                bool requireMark, IsiFreeSector *out);
FhErrorCode IsiFreeSectorEncode(const IsiFreeSector *s, IsiByteOrder order, uint8_t *buf,
                                size_t cap);

// ---- Deleted-record sector -------------------------------------------------

// Deleted-record sector (512 bytes):
//   OFFSET SIZE DESCRIPTION
//   0      504  126 DRNs; entries 0 .. count-1 valid, the newest last
//   504    4    next deleted-record sector, -1 ends the chain
//   508    2    count: 0..126 (above: I65); 1..126 in all but a head being refilled
//   510    1    0xF9 } marks, checked except in '87 files (else I37)
//   511    1    0xFD }
constexpr size_t kIsiDdrNext = 504;
constexpr size_t kIsiDdrCount = 508;
constexpr size_t kIsiDdrMarks = 510;
struct IsiDDRSector {
  uint32_t drn[kIsiDdrSlots]; // count used, the rest zero
  uint32_t next;
  uint16_t count;
  uint8_t spare[2];           // zero
  bool operator==(const IsiDDRSector &) const = default;
};
static_assert(offsetof(IsiDDRSector, next) == 504 && sizeof(IsiDDRSector) == 512);

// checkMarks 0 for '87 files.  I60 short buffer, I37 marks, I65 count.
FhErrorCode IsiDDRSectorDecode(const uint8_t *buf, size_t nBytes, IsiByteOrder order,
                               bool checkMarks, IsiDDRSector *out);
// Always writes the marks; I65 for a count above 126.
FhErrorCode IsiDDRSectorEncode(const IsiDDRSector *s, IsiByteOrder order, uint8_t *buf,
                               size_t cap);

// ---- Byte-order translation in place ---------------------------------------

// The engine keeps its images of a file of the other byte order in this
// machine's order: it translates every header or sector after reading and a
// copy of it before writing.  Each swap is its own inverse.

// Swaps the header image's u16 at 8 and 10, u32 at 12..48, the column word
// of all 10 tests and both words of each key span before the first of
// length 0 (at most 32).  Signature, version, flags and text stay.  The
// buffer must hold a current-layout header (1024 bytes), else I60 and
// nothing changes.
FhErrorCode XlatIsiHeader(uint8_t *header, size_t nBytes);

// Swaps the level at 506 and the greater-than pointer at 508, then the four
// integers of each of the sector's entries (count from the byte at 500),
// stepping by cbTotalKey.  A count above 500 / cbTotalKey stops after the
// trailer with I58, and a cbTotalKey that no key length gives swaps nothing
// (I15): the count is never trusted to walk the buffer.  I60 below 512 bytes.
FhErrorCode XlatIsiTree(uint8_t *sector, size_t nBytes, uint16_t cbTotalKey);

// Which way a deleted-record sector is being translated: the count is read
// in this machine's order, after the swap for a sector just read and
// before it for a copy about to be written.
enum IsiXlatWay : uint8_t { kIsiXlatAfterRead = 0, kIsiXlatBeforeWrite = 1 };
// Nothing when ddrSector (the header's DDRSector) is -1; else swaps the link
// and the count and then the count's DRNs.  A count above 126 stops after
// the link and count with I65.  I60 below 512 bytes.
FhErrorCode XlatIsiDDR(uint8_t *sector, size_t nBytes, uint32_t ddrSector, IsiXlatWay way);
