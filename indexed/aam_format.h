// aam_format.h - the AAM index file format, shared by every reader and
// writer of it (the verbs, the key-fragment reads, the bulk builder): the
// header in its current ("KAAM", 768 bytes) and '87 (512 bytes) layouts,
// the bitmap blocks and where a record has its bit in them, and the
// control block of an open index (AamBlock).
//
// An AAM index holds no key values.  For every group of 2048 record slots
// it holds one block of 256 bitmaps of 2048 bits: the existence bitmap and
// the bitmaps of buckets 1..255 (indexed/aam_hash.h says how a key reaches
// its buckets).
//
// The header image the library works on (AamHeader, inside the AamBlock)
// has exactly the current layout's bytes, in this machine's byte order; a
// file of the other order or of the '87 layout is converted once, when it
// is read, and the header is never written back after creation.  The
// decoders treat the bytes as untrusted: they take (buffer, length), check
// the length before reading and the bounds of every field a later reader
// indexes with, and answer a status, never a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// ---- Sizes and geometry ------------------------------------------------------

constexpr uint32_t kAamSectorSize = 256;         // sector numbers count these
constexpr uint32_t kAamHeaderSize = 768;         // current header: sectors 0-2
constexpr uint32_t kAam87HeaderSize = 512;       // '87 header: sectors 0-1
constexpr uint8_t kAamHeaderSectors = 3;
constexpr uint8_t kAam87HeaderSectors = 2;
constexpr uint32_t kAamSectorsPerBlock = 256;    // sector 0 existence, 1..255 buckets
constexpr uint32_t kAamBlockSize = kAamSectorsPerBlock * kAamSectorSize; // 65536
constexpr uint32_t kAamSlotsPerBlock = kAamSectorSize * 8;               // 2048 bits a sector
constexpr unsigned kAamBuckets = 256;            // bucket flags; bucket 0 is never used
constexpr unsigned kAamFirstBucket = 1, kAamLastBucket = 255;

constexpr unsigned kAamKeys = 96;                // key table entries, current layout
constexpr unsigned kAam87Keys = 95;              // '87 key table
constexpr unsigned kAamSelectValueSize = 8;
constexpr unsigned kAamNameSize = 352;           // current layout's name field
constexpr unsigned kAamNameMaxChars = 255;       // a NUL within the first 256 bytes
constexpr unsigned kAam87NameArea = 47;          // '87 name bytes at offset 1
constexpr unsigned kAam87NameChars = 46;         // written: 46 characters and a NUL

const char kAamSignature[4] = {'K', 'A', 'A', 'M'};

// The byte-order words as this machine reads them.  A creator stores the
// word in its own order, so the reversed value means the other order.
constexpr uint16_t kAamOrderWord = 0xFB04;          // native on i386: bytes 04 FB
constexpr uint16_t kAamOrderWordSwapped = 0x04FB;   // bytes FB 04
// '87: written as the bytes 03 FC; FC 03 and FD 02 mean the other order,
// anything else this machine's.
constexpr uint8_t kAam87OrderWritten[2] = {0x03, 0xFC};

// ---- Header flags and fields -------------------------------------------------

// flags (current offset 6, '87 offset 49).
constexpr uint8_t kAamHUpperKeys = 0x01;  // keys compare without regard to case
constexpr uint8_t kAamHVariable = 0x02;   // variable-length records
constexpr uint8_t kAamHCompressed = 0x08; // space-compressed records
constexpr uint8_t kAamHAppend = 0x20;     // new records go to the end of the data file
constexpr unsigned kAamHEorShift = 6;     // bits 6-7: 0 CR, 1 CR LF, 2 LF, 3 LF CR
constexpr uint8_t kAamHEorMask = 0xC0;

// Operating-system type (current offset 7, low two bits): 0 unspecified,
// 1 or 2 the builder's option o, 2 PREP's open flag 0x800.  OPEN takes 0
// and 2 only.
constexpr uint8_t kAamOsTypeMask = 0x03;
constexpr uint8_t kAamOsType2 = 0x02;

// Select operators (offset 13): index the record when the text at the
// select column equals (or differs from) the select value.
constexpr uint8_t kAamSelectEqual = '=';
constexpr uint8_t kAamSelectNotEqual = '#';

// Builder option bits (offset 22), kept to rebuild its command line.
constexpr uint8_t kAamOptN = 0x01, kAamOptM = 0x02, kAamOptQ = 0x04, kAamOptY = 0x08,
                  kAamOptZ = 0x10;

constexpr uint8_t kAamDefaultMatch = '?';

// A key start with bit 15 set is excluded from hashing; its column is the
// value with bit 15 cleared.
constexpr uint16_t kAamKeyExcluded = 0x8000;

// The header image: the current layout's bytes in this machine's order
// (the struct is laid out to be exactly those bytes; natural alignment
// leaves no padding).
//
// Current layout (768 bytes, two-byte fields in the creator's byte order):
//   OFFSET SIZE DESCRIPTION
//   0      4    signature "KAAM" (never swapped)
//   4      2    byte-order word 0xFB04 (bytes 04 FB here); 0x04FB: the other
//                 order; anything else I15
//   6      1    flags: kAamH*, bits 6-7 end-of-record type
//   7      1    operating-system type in bits 0-1; bits 2-7 carried
//   8      2    record length without end-of-record bytes
//   10     2    select column, 0-based
//   12     1    select length 0..8 (above: I15); 0 no select condition
//   13     1    select operator '=' or '#' (another with a select length: I15)
//   14     8    select value
//   22     1    builder option bits kAamOpt*
//   23     1    reserved, 0 (carried)
//   24     1    match character (the search's don't-care); default '?'
//   25     7    reserved, 0 (carried)
//   32     192  96 key starts, signed 16-bit: 0-based start column; bit 15
//                 set: excluded from hashing
//   224    192  96 key lengths, unsigned 16-bit; the first 0 ends the list
//   416    352  data file name, NUL-terminated within 256 bytes (else I15),
//                 rest 0 (carried)
//
// '87 layout (512 bytes, no signature, two-byte fields in the creator's order):
//   OFFSET SIZE DESCRIPTION
//   0      1    length of the data file name (read: cut at 47 and at a NUL)
//   1      47   data file name (46 characters and a NUL when written)
//   48     1    match character
//   49     1    flags, as current offset 6
//   50     2    record length
//   52     2    select column
//   54     1    select length
//   55     1    select operator
//   56     8    select value
//   64     190  95 key starts
//   254    2    byte-order bytes: 03 FC written; FC 03 or FD 02 the other order
//   256    190  95 key lengths
//   446    2    builder option bits (the low 8 are the current layout's byte)
//   448    64   zero
struct AamHeader {
  char signature[4];              //   0
  uint16_t orderWord;             //   4
  uint8_t flags;                  //   6
  uint8_t osType;                 //   7
  uint16_t recordLength;          //   8
  uint16_t selectColumn;          //  10
  uint8_t selectLength;           //  12
  uint8_t selectOperator;         //  13
  uint8_t selectValue[kAamSelectValueSize]; // 14
  uint8_t optionBits;             //  22
  uint8_t reserved23;             //  23
  uint8_t matchChar;              //  24
  uint8_t reserved25[7];          //  25
  int16_t keyStart[kAamKeys];     //  32
  uint16_t keyLength[kAamKeys];   // 224
  char dataName[kAamNameSize];    // 416
};

// Offsets of the current layout (the AamHeader fields sit at exactly these).
constexpr size_t kAamHdrSignature = 0;
constexpr size_t kAamHdrOrderWord = 4;
constexpr size_t kAamHdrFlags = 6;
constexpr size_t kAamHdrOsType = 7;
constexpr size_t kAamHdrRecordLength = 8;
constexpr size_t kAamHdrSelectColumn = 10;
constexpr size_t kAamHdrSelectLength = 12;
constexpr size_t kAamHdrSelectOperator = 13;
constexpr size_t kAamHdrSelectValue = 14;
constexpr size_t kAamHdrOptionBits = 22;
constexpr size_t kAamHdrMatchChar = 24;
constexpr size_t kAamHdrKeyStarts = 32;
constexpr size_t kAamHdrKeyLengths = 224;
constexpr size_t kAamHdrName = 416;

static_assert(offsetof(AamHeader, orderWord) == kAamHdrOrderWord &&
              offsetof(AamHeader, flags) == kAamHdrFlags &&
              offsetof(AamHeader, osType) == kAamHdrOsType &&
              offsetof(AamHeader, recordLength) == kAamHdrRecordLength &&
              offsetof(AamHeader, selectColumn) == kAamHdrSelectColumn &&
              offsetof(AamHeader, selectLength) == kAamHdrSelectLength &&
              offsetof(AamHeader, selectOperator) == kAamHdrSelectOperator &&
              offsetof(AamHeader, selectValue) == kAamHdrSelectValue &&
              offsetof(AamHeader, optionBits) == kAamHdrOptionBits &&
              offsetof(AamHeader, matchChar) == kAamHdrMatchChar &&
              offsetof(AamHeader, keyStart) == kAamHdrKeyStarts &&
              offsetof(AamHeader, keyLength) == kAamHdrKeyLengths &&
              offsetof(AamHeader, dataName) == kAamHdrName &&
              sizeof(AamHeader) == kAamHeaderSize,
              "AamHeader is the current layout byte for byte");

// Offsets of the '87 layout.
constexpr size_t kAam87NameLength = 0;
constexpr size_t kAam87Name = 1;
constexpr size_t kAam87MatchChar = 48;
constexpr size_t kAam87Flags = 49;
constexpr size_t kAam87RecordLength = 50;
constexpr size_t kAam87SelectColumn = 52;
constexpr size_t kAam87SelectLength = 54;
constexpr size_t kAam87SelectOperator = 55;
constexpr size_t kAam87SelectValue = 56;
constexpr size_t kAam87KeyStarts = 64;
constexpr size_t kAam87OrderBytes = 254;
constexpr size_t kAam87KeyLengths = 256;
constexpr size_t kAam87OptionBits = 446;
constexpr size_t kAam87Zero = 448;

// What a header decode found.
enum AamLayout : uint8_t { kAamLayoutCurrent = 0, kAamLayout87 = 1 };
struct AamFormat {
  uint8_t layout;   // AamLayout
  uint8_t swapped;  // 1: the file has the other byte order
};

// A fresh header as PREP starts it: signature, this machine's byte-order
// word, match character '?', everything else zero.
void AamHeaderInit(AamHeader *h);

// The header's bounds, for an image in this machine's order: I15 for a
// signature or byte-order word other than this machine's, a select length
// above 8, a select operator other than '=' or '#' with a select length,
// or a data name without a NUL in its first 256 bytes.  0 otherwise.
FhErrorCode AamHeaderCheck(const AamHeader *h);

// OPEN's test of the operating-system type: 0 for types 0 and 2, I20
// otherwise.  Kept apart from AamHeaderCheck so that the builder can read
// a header its option o marked with type 1.
FhErrorCode AamHeaderCheckOsType(const AamHeader *h);

// Decodes the header at the front of buf into *out, in this machine's
// order and the current layout: "KAAM" at 0 makes it the current layout
// (768 bytes needed), anything else the '87 layout (512 needed).  I60 when
// nBytes is below that (or below 4), I15 for a bad byte-order word or a
// bound broken (AamHeaderCheck).  fmt (may be null) gets the layout and
// whether the file has the other byte order.  On failure *out is zeroed.
FhErrorCode AamHeaderDecode(const uint8_t *buf, size_t nBytes, AamHeader *out, AamFormat *fmt);

// Encodes h (this machine's order) as the current layout in this machine's
// order (swapped 0) or the other (swapped 1): 768 bytes into buf.  I15 for
// a header AamHeaderCheck refuses, I60 for cap below 768.
FhErrorCode AamHeaderEncode(const AamHeader *h, bool swapped, uint8_t *buf, size_t cap);

// ---- Byte-order conversions --------------------------------------------------

struct AamBlock;

// Swaps an image of the current layout in place: the byte-order word, the
// record length, the select column and the 96 key starts and lengths.
// Everything else is bytes.  Its own inverse.  I60 for nBytes below 768.
FhErrorCode XlatAamHeaderImage(uint8_t *image, size_t nBytes);
// The same on the block's header image, for a file whose word read
// 0x04FB: afterwards the image, its word included, is in this machine's
// order.  I05 for a null block.
FhErrorCode XlatAamHeader(AamBlock *block);

// Fills the KAAM image of the FCB's AamBlock (its kindBlock) from a '87
// image of n87 bytes: signature "KAAM"; byte-order bytes FB 04 when the
// '87 bytes at 254 are FC 03 or FD 02, else 04 FB; flags; operating-system
// type 0; record length and select column as their bytes lie (so that a
// file of the other order is then put right by XlatAamHeader); select
// length, operator and value; the low byte of the option word (read in the
// file's order); the match character; key entries 1-95, entry 96 empty;
// the data name (its length byte, cut at 47 and at a NUL).  Marks the
// block '87 (flags 0x40, 2 header sectors) and the FCB (lockFlags 0x04),
// which makes the hashing leave out the key number.  I05 for a null FCB or
// block, I60 for n87 below 512; nothing changes then.
FhErrorCode XlatAamHeaderFrom87(FCB *fcb, const uint8_t *image87, size_t n87);

// PREP of a '87 file: sets the header image's byte-order word to this
// machine's and writes the 512-byte '87 image of it: bytes 03 FC at 254,
// the flags, record length, select column, select length, operator and
// value, the option bits and the match character, key entries 1-95, the
// first 46 characters of the data name with a NUL at 47 and the count of
// characters stored at 0, and zeros elsewhere.  Marks the block (may be
// null) '87 with 2 header sectors.  I15 for a header AamHeaderCheck
// refuses, I60 for cap below 512, I05 for a null header.
FhErrorCode XlatAamHeaderTo87(AamBlock *block, AamHeader *header, uint8_t *image87, size_t cap);

// ---- Bitmap blocks and record positions --------------------------------------

// One block: 256 sectors of 256 bytes.  Sector 0 is the existence sector
// (one bit per record slot of the block), sector b (1..255) the bitmap of
// bucket b.  A bucket bit means something only where the existence bit is
// set.  Sectors are byte arrays, never swapped: a file keeps the byte
// order it was created with.
//   OFFSET          SIZE DESCRIPTION
//   0               256  existence sector
//   b x 256         256  bitmap of bucket b, b = 1..255
// Block k starts at byte H + k x 65536 (H the header size); sector s of
// block k has the sector number (header sectors) + k x 256 + s.
struct AamBitmapBlock {
  uint8_t sector[kAamSectorsPerBlock][kAamSectorSize];
};
static_assert(sizeof(AamBitmapBlock) == kAamBlockSize);

// Where record number r has its bit: block r >> 11, byte (r >> 3) & 255 of
// every sector of that block, mask BitMap[r & 7] (least significant first).
struct AamBitPosition {
  uint64_t block;     // block number
  uint8_t byteIndex;  // byte within each sector of the block
  uint8_t mask;       // bit within the byte
};
AamBitPosition AamBitPositionOf(uint64_t recordNumber);

// A record's number: its byte position in the data file divided by the
// slot size (record length plus end-of-record bytes), rounded down.  For
// variable-length records every record that starts within one slot range
// shares the bit.  I15 for a slot size of 0 or a negative position.
FhErrorCode AamRecordNumber(int64_t bytePosition, uint32_t slotSize, uint64_t *recordNumber);

// Sector number of sector s (0..255) of block k.
inline uint64_t AamSectorNumber(uint8_t headerSectors, uint64_t block, unsigned s) {
  return headerSectors + block * kAamSectorsPerBlock + s;
}

// The byte the maintenance reads and writes for bucket b (0: the
// existence sector) of the current block: ((header sectors + block base +
// b) x 256 + byte index), the block base being the block number x 256.
// I99 when that is beyond a 64-bit file offset (I15 for a bucket above 255).
FhErrorCode AamBitByteOffset(uint8_t headerSectors, uint64_t blockBase, unsigned bucket,
                             uint8_t byteIndex, int64_t *offset);

// ---- The control block -------------------------------------------------------

// AamBlock.flags
constexpr uint8_t kAamBUpperKeys = 0x01;   // keys compare without regard to case
constexpr uint8_t kAamBAppend = 0x02;      // append mode
constexpr uint8_t kAamBBackwardDone = 0x04; // backward search exhausted
constexpr uint8_t kAamB87 = 0x40;          // '87 layout
constexpr uint8_t kAamB87Variant = 0x80;   // '87 variant
// AamBlock.searchState
constexpr uint8_t kAamSBucketsPrepared = 0x01; // bucket flags prepared for a search
constexpr uint8_t kAamSBucketFlagged = 0x02;   // the search flagged a bucket
// AamBlock.bucketFlags entries
constexpr uint8_t kAamBucketNewKeys = 0x01;  // hit by the record's new keys
constexpr uint8_t kAamBucketOldKeys = 0x02;  // hit by its old keys
constexpr uint8_t kAamBucketSearch = 0x80;   // hit by the current search
// The FCB's lockFlags bit of an '87 index (the ISAM index uses the same).
constexpr uint8_t kAamFcb87 = 0x04;

// Block base before the first block: -256 as an unsigned sector count.
constexpr uint64_t kAamNoBlockBase = static_cast<uint64_t>(-int64_t(kAamSectorsPerBlock));

// One fragment of a search.
enum : uint16_t {
  kAamFragFree = 0,    // anywhere in the field
  kAamFragLeft = 1,    // at the field's start
  kAamFragRight = 2,   // ending the field
  kAamFragExact = 3,   // the whole field
  kAamFragEnd = 255,   // ends the table
};
constexpr unsigned kAamMaxFragments = 95;
struct AamFragment {
  uint16_t kind;       // kAamFrag*
  uint16_t column;     // the key's start column; kind 2: where the fragment must end
  uint16_t length;
  uint16_t count;      // kind 0: positions to try; kind 3: trailing blanks; else 0
  const uint8_t *text; // inside the AamSearchText
};
static_assert(sizeof(AamFragment) == 12);

// The last search string: an owned heap copy.
struct AamSearchText {
  uint8_t *text;
  uint32_t capacity;
};

// The control block of one open AAM index: caller memory behind the FCB
// (its kindBlock; the host allocates FH_AAMBLOCK_SIZE bytes).  The first
// four fields have the order and types of the FCB's first four, so the
// host's name callback, the path search, the error-name routine and the
// same-file checks can take the block in place of an FCB.  Layout for the
// i386 ABI (64-bit fields aligned to 4), pinned by the assertions below.
struct AamBlock {
  int32_t fd;                  //    0 index descriptor, 0 when closed
  char *path;                  //    4 resolved index path (heap, owned)
  uint16_t pathLength;         //    8 including its NUL
  uint8_t modeBits;            //   10 FH_MODE_*: exclusive, shared, read only, lock check
  uint8_t flags;               //   11 kAamB*
  uint8_t headerSectors;       //   12 3, or 2 for '87
  uint8_t searchState;         //   13 kAamS*
  uint8_t byteIndex;           //   14 where the current record or candidate has its bit:
  uint8_t bitMask;             //   15   byte and mask (0: the search has no current bit)
  uint16_t accIndex;           //   16 search's place in the accumulator: byte 0..255
  uint16_t accBit;             //   18   and bit 0..7
  uint64_t blockBase;          //   20 current block x 256 (kAamNoBlockBase before the first)
  int64_t lastPosition;        //   28 byte position of the current candidate; -1 past the end
  uint8_t *accCursor;          //   36 current accumulator byte
  uint8_t *scanPointer;        //   40 place in a variable-length search's window, or null
  uint8_t *recordBuffer;       //   44 the FCB's record buffer
  AamHeader header;            //   48 header image, this machine's order
  uint8_t accumulator[kAamSectorSize]; // 816 existence AND flagged buckets
  uint8_t bucketFlags[kAamBuckets];    // 1072 kAamBucket*, entry 0 never set
  AamFragment fragments[kAamMaxFragments + 1]; // 1328 then the end marker
  AamSearchText search;        // 2480
};                             // 2488

static_assert(offsetof(AamBlock, fd) == 0 && offsetof(AamBlock, path) == 4 &&
              offsetof(AamBlock, pathLength) == 8 && offsetof(AamBlock, modeBits) == 10,
              "the FCB's first four fields");
static_assert(offsetof(AamBlock, flags) == 11 && offsetof(AamBlock, headerSectors) == 12 &&
              offsetof(AamBlock, searchState) == 13 && offsetof(AamBlock, byteIndex) == 14 &&
              offsetof(AamBlock, bitMask) == 15 && offsetof(AamBlock, accIndex) == 16 &&
              offsetof(AamBlock, accBit) == 18 && offsetof(AamBlock, blockBase) == 20 &&
              offsetof(AamBlock, lastPosition) == 28 && offsetof(AamBlock, accCursor) == 36 &&
              offsetof(AamBlock, scanPointer) == 40 && offsetof(AamBlock, recordBuffer) == 44 &&
              offsetof(AamBlock, header) == 48 && offsetof(AamBlock, accumulator) == 816 &&
              offsetof(AamBlock, bucketFlags) == 1072 && offsetof(AamBlock, fragments) == 1328 &&
              offsetof(AamBlock, search) == 2480,
              "AamBlock field offsets");
static_assert(sizeof(AamBlock) == FH_AAMBLOCK_SIZE, "AamBlock size as published");
