// isam_format.cpp - codecs of the ISAM index file format: header (current
// and '87 layouts), tree sectors and key entries, free and deleted-record
// sectors, and the in-place byte-order translations.  The layouts are
// documented in isam_format.h; the offsets below name their fields.
#include "indexed/isam_format.h"

#include <stdio.h>
#include <string.h>

namespace {

// Current header field offsets.
constexpr size_t kHdrSignature = 0;
constexpr size_t kHdrVersion = kIsiHdrVersion;
constexpr size_t kHdrFlag1 = kIsiHdrFlag1;
constexpr size_t kHdrFlag2 = kIsiHdrFlag2;
constexpr size_t kHdrRecLen = kIsiHdrTxtRecLen;
constexpr size_t kHdrKeyLen = kIsiHdrKeyLength;
constexpr size_t kHdrWords = kIsiHdrNextSeqDRN; // NextSeqDRN .. deleted count, 10 x u32
constexpr unsigned kHdrWordCount = 10;
constexpr size_t kHdrTests = 64;
constexpr size_t kHdrKeys = 112;
constexpr size_t kHdrName = 240;
constexpr size_t kHdrNameSize = 256;
constexpr size_t kHdrCommand = 496;
// The command field ends the header: 496 + 528 = 1024, which is kIsiHeaderSize, so a buffer of
// that size covers each field offset above.
constexpr size_t kHdrCommandSize = 528;

// '87 header field offsets.
constexpr size_t k87Name = 0;
// Byte 47 of the field stays outside this count: the reader never looks at it, and the encoder
// leaves it zero as the name's NUL.
constexpr size_t k87NameChars = 47;
constexpr size_t k87RecLen = 48;
constexpr size_t k87KeyLen = 50;
constexpr size_t k87Version = 52;
constexpr size_t k87Flag1 = 54;
constexpr size_t k87Flag2 = 55;
constexpr size_t k87Words = 56;       // NextSeqDRN .. SpinCntr, 6 x u32
constexpr size_t k87Tests = 80;
constexpr size_t k87EndOfFile = 120;
constexpr size_t k87Word124 = 124;
constexpr size_t k87Command = 128;
constexpr size_t k87CommandChars = 255;
// The table has room for 32 spans of 4 bytes, 384 + 128 = 512, and so fills the header to its last
// byte.
constexpr size_t k87Keys = 384;

// Tree sector trailer.
constexpr size_t kTreeCount = kIsiTreeCount;
constexpr size_t kTreeLevel = kIsiTreeLevel;
constexpr size_t kTreeGreater = kIsiTreeGreater;

// Free sector.
constexpr size_t kFreeNext = kIsiFreeNext;
constexpr size_t kFreeMark = kIsiFreeMarkAt;
constexpr size_t kFreeZero = 500;

// Deleted-record sector.
constexpr size_t kDdrNext = kIsiDdrNext;
constexpr size_t kDdrCount = kIsiDdrCount;
constexpr size_t kDdrMarks = kIsiDdrMarks;

// Four bytes without a NUL, so it is compared and copied by an explicit length of 4, never as a
// string.
const uint8_t kSignature[4] = {'K', 'I', 'S', 'I'};

// The ten u32 words of the current header from offset 12, in file order;
// the '87 header holds the first six from its offset 56.
constexpr uint32_t IsiHeader::*kHeaderWords[kHdrWordCount] = {
    &IsiHeader::NextSeqDRN, &IsiHeader::DDRSector,      &IsiHeader::RootSector,
    &IsiHeader::FreeSector, &IsiHeader::FirstMapSector, &IsiHeader::SpinCntr,
    &IsiHeader::endOfFile,  &IsiHeader::word40,         &IsiHeader::activeCount,
    &IsiHeader::deletedCount};
// The '87 header breaks off the run here: end of file and the unnamed word lie behind its tests,
// at 120 and 124, and are moved separately.
constexpr unsigned k87WordCount = 6;
// Ties the word table to the published offsets: SpinCntr is the sixth word, so 56 + 20 = 76 and 12
// + 20 = 32. Reordering kHeaderWords is not caught here, only a shift of the bases.
static_assert(k87Words + 5 * 4 == kIsi87HdrSpinCntr && kHdrWords + 5 * 4 == kIsiHdrSpinCntr);

void Swap16(uint8_t *p) {
  uint8_t t = p[0];
  p[0] = p[1];
  p[1] = t;
}

// Works on single bytes, so p needs no alignment: 01 02 03 04 becomes 04 03 02 01, and a second
// call restores it.
void Swap32(uint8_t *p) {
  uint8_t t = p[0];
  p[0] = p[3];
  p[3] = t;
  t = p[1];
  p[1] = p[2];
  p[2] = t;
}

// Reads a version word as a little-endian machine does, so that the values
// compare with the kIsi*Version constants whatever the file's order.
uint16_t RawVersion(const uint8_t *p) { return IsiGetU16(p, kIsiLittleEndian); }

// Recognises a header from its own bytes (no control-image length rules).
FhErrorCode RecogniseHeader(const uint8_t *buf, size_t nBytes, IsiFormat *f) {
  *f = IsiFormat{};
  // The length test comes first so that memcmp never reads past a buffer shorter than the
  // signature.
  if (nBytes >= 4 && memcmp(buf + kHdrSignature, kSignature, 4) == 0) {
    if (nBytes < kIsiHeaderSize) return FH_I60;
    uint16_t v = RawVersion(buf + kHdrVersion);
    // Once the signature matches, the '87 layout is no longer tried; an unknown version word ends
    // the recognition.
    if (v != kIsiVersion && v != kIsiVersionSwapped) return FH_I15;
    f->layout = kIsiLayoutCurrent;
    // Example: the file bytes 03 FC read as 0xFC03 and mean little-endian; FC 03 read as 0x03FC
    // and mean big-endian.
    f->order = v == kIsiVersion ? kIsiLittleEndian : kIsiBigEndian;
    return FH_OK;
  }
  // The '87 layout has no signature, so at least the 54 bytes up to the end of its version word
  // are needed to tell anything.
  if (nBytes < k87Version + 2) return FH_I60;
  uint16_t v = RawVersion(buf + k87Version);
  if (v == kIsi87Version || v == kIsi87VersionOld) {
    f->order = kIsiLittleEndian;
  } else if (v == kIsi87VersionSwapped || v == kIsi87VersionOldSwapped) {
    f->order = kIsiBigEndian;
  } else {
    return FH_I15;
  }
  f->layout = kIsiLayout87;
  f->olderForm87 = v == kIsi87VersionOld || v == kIsi87VersionOldSwapped;
  return nBytes < kIsi87HeaderSize ? FH_I60 : FH_OK;
}

// Copies all ten entries, also those behind a zero column, because byte 103 (the last entry's
// character) carries a flag of its own.
void DecodeTests(const uint8_t *p, IsiByteOrder order, IsiSelectTest *tests) {
  for (unsigned i = 0; i < kIsiSelectTests; i++, p += 4) {
    tests[i].column = IsiGetU16(p, order);
    tests[i].comparison = p[2];
    tests[i].character = p[3];
  }
}

void EncodeTests(const IsiSelectTest *tests, IsiByteOrder order, uint8_t *p) {
  for (unsigned i = 0; i < kIsiSelectTests; i++, p += 4) {
    IsiPutU16(p, tests[i].column, order);
    p[2] = tests[i].comparison;
    p[3] = tests[i].character;
  }
}

// Fills only n entries and leaves the rest alone. The '87 decoder passes 31, so the 32nd span
// keeps the zero the caller put there.
void DecodeKeys(const uint8_t *p, unsigned n, IsiByteOrder order, IsiKeySpan *keys) {
  for (unsigned i = 0; i < n; i++, p += 4) {
    keys[i].start = IsiGetU16(p, order);
    keys[i].length = IsiGetU16(p + 2, order);
  }
}

void EncodeKeys(const IsiKeySpan *keys, IsiByteOrder order, uint8_t *p) {
  for (unsigned i = 0; i < kIsiKeySpans; i++, p += 4) {
    IsiPutU16(p, keys[i].start, order);
    IsiPutU16(p + 2, keys[i].length, order);
  }
}

// Copies at most maxChars characters up to a NUL; out has room for them
// and its NUL, and was zeroed.  Returns false when no NUL came within
// fieldSize bytes (fieldSize > maxChars: the field's own terminator).
bool CopyText(char *out, const uint8_t *field, size_t fieldSize, size_t maxChars) {
  const void *nul = memchr(field, 0, fieldSize);
  // Without a NUL, n becomes the whole field. A 256-byte name then gives 256 > 255 and is refused,
  // while the '87 name gives 47, which fits and is kept as cut.
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - field) : fieldSize;
  if (n > maxChars) {
    if (fieldSize > maxChars) return false; // the field must end in a NUL
    n = maxChars;
  }
  // The NUL is not copied; the string ends because out was zeroed before the call.
  memcpy(out, field, n);
  return true;
}

// Relies on h being zeroed by the caller, and checks only the two text fields; the numeric bounds
// are left to IsiHeaderCheck.
FhErrorCode DecodeCurrent(const uint8_t *buf, IsiByteOrder order, IsiHeader *h) {
  h->Flag1 = buf[kHdrFlag1];
  h->Flag2 = buf[kHdrFlag2];
  h->TxtRecLen = IsiGetU16(buf + kHdrRecLen, order);
  h->KeyLength = IsiGetU16(buf + kHdrKeyLen, order);
  for (unsigned i = 0; i < kHdrWordCount; i++)
    h->*kHeaderWords[i] = IsiGetU32(buf + kHdrWords + 4 * i, order);
  DecodeTests(buf + kHdrTests, order, h->tests);
  DecodeKeys(buf + kHdrKeys, kIsiKeySpans, order, h->keys);
  if (!CopyText(h->dataName, buf + kHdrName, kHdrNameSize, sizeof h->dataName - 1) ||
      !CopyText(h->commandLine, buf + kHdrCommand, kHdrCommandSize, sizeof h->commandLine - 1))
    return FH_I15;
  return FH_OK;
}

// The active and deleted counts have no place in this layout and stay at the caller's zero.
void Decode87(const uint8_t *buf, IsiByteOrder order, bool olderForm, IsiHeader *h) {
  // The '87 text fields are cut, not refused: their copies cannot fail.
  CopyText(h->dataName, buf + k87Name, k87NameChars, k87NameChars);
  h->TxtRecLen = IsiGetU16(buf + k87RecLen, order);
  h->KeyLength = IsiGetU16(buf + k87KeyLen, order);
  h->Flag1 = buf[k87Flag1];
  if (olderForm) // the older form knew only LF records
    h->Flag1 = static_cast<uint8_t>((h->Flag1 & ~kIsiF1EorMask) | (2 << kIsiF1EorShift));
  h->Flag2 = buf[k87Flag2];
  for (unsigned i = 0; i < k87WordCount; i++)
    h->*kHeaderWords[i] = IsiGetU32(buf + k87Words + 4 * i, order);
  DecodeTests(buf + k87Tests, order, h->tests);
  h->endOfFile = IsiGetU32(buf + k87EndOfFile, order);
  h->word40 = IsiGetU32(buf + k87Word124, order);
  CopyText(h->commandLine, buf + k87Command, k87CommandChars, k87CommandChars);
  DecodeKeys(buf + k87Keys, kIsi87KeySpansRead, order, h->keys);
}

} // namespace

FhErrorCode IsiRecogniseControl(const uint8_t *image, size_t nRead, IsiFormat *out) {
  // After this cap nRead is at most 2048, so the later comparisons with kIsiControlSize can test
  // for equality.
  if (nRead > kIsiControlSize) nRead = kIsiControlSize;
  bool signature = nRead >= 4 && memcmp(image + kHdrSignature, kSignature, 4) == 0;
  // This is stricter than RecogniseHeader, which accepts a current header from 1024 bytes on and
  // so serves IsiHeaderDecode, where no root or list head is at hand.
  if (signature && nRead < kIsiControlSize) {
    *out = IsiFormat{};
    return FH_I60; // a current file always has its three control sectors
  }
  FhErrorCode rc = RecogniseHeader(image, nRead, out);
  if (rc != FH_OK) return rc;
  // An '87 image may be 1536 bytes, with just the header, root and list head, or a full 2048; a
  // length between them, such as 1700, is refused.
  if (out->layout == kIsiLayout87 && nRead != kIsiControlSize && nRead != kIsi87ControlSize) {
    *out = IsiFormat{};
    return FH_I60;
  }
  return FH_OK;
}

// Shared by decoder and encoder, so both apply the same numeric bounds. The tests run in a fixed
// order and the first failure decides the status.
FhErrorCode IsiHeaderCheck(const IsiHeader *h) {
  if (h->layout != kIsiLayoutCurrent && h->layout != kIsiLayout87) return FH_I15;
  if (h->order != kIsiLittleEndian && h->order != kIsiBigEndian) return FH_I15;
  uint8_t os = h->Flag2 & kIsiF2OsTypeMask;
  // The mask leaves 0, 0x08, 0x10 or 0x18; the values 0x08 and 0x18 are refused. This comes before
  // the sector-size test, so a header bad in both answers FH_I20.
  if (os != 0 && os != kIsiF2OsType2) return FH_I20;
  // Sector buffers hold 512 bytes; a larger sector would overrun them.
  if (h->Flag2 & kIsiF2SectorSizeMask) return FH_I15;
  if (h->layout == kIsiLayout87 && (h->Flag2 & kIsiF2NumberForm)) return FH_I15;
  if (h->KeyLength < 1 || h->KeyLength > kIsiMaxKeyLength) return FH_I15;
  // The key is built from the spans into a KeyLength buffer: each span must
  // lie in the record and all of them must fit the key.
  uint32_t total = 0;
  // Stops at the first zero length, so entries behind it are carried unchecked and may hold
  // anything.
  for (unsigned i = 0; i < kIsiKeySpans && h->keys[i].length != 0; i++) {
    // The sum is taken in 32 bits so it cannot wrap: start 65535 with length 2 gives 65537 and is
    // refused, not 1. With TxtRecLen 80, start 70 and length 10 just fit.
    if (uint32_t(h->keys[i].start) + h->keys[i].length > h->TxtRecLen) return FH_I15;
    total += h->keys[i].length;
  }
  // The spans may add up to less than KeyLength, but not to more: lengths 6 and 5 give 11 and are
  // refused for a KeyLength of 10.
  if (total > h->KeyLength) return FH_I15;
  // Columns count from 1, so a column equal to TxtRecLen is the record's last character and is
  // allowed.
  for (unsigned i = 0; i < kIsiSelectTests && h->tests[i].column != 0; i++)
    if (h->tests[i].column > h->TxtRecLen) return FH_I15;
  // A header filled in by a caller may lack a NUL; IsiHeaderEncode runs strlen on both strings
  // only after this test has passed.
  if (!memchr(h->dataName, 0, sizeof h->dataName) ||
      !memchr(h->commandLine, 0, sizeof h->commandLine))
    return FH_I15;
  return FH_OK;
}

FhErrorCode IsiHeaderDecode(const uint8_t *buf, size_t nBytes, IsiHeader *out) {
  memset(out, 0, sizeof *out);
  IsiFormat f;
  FhErrorCode rc = RecogniseHeader(buf, nBytes, &f);
  if (rc != FH_OK) return rc;
  // Decoding goes into a local header that is copied out only after the check, so a refused file
  // leaves the caller with zeros and never with half a header.
  IsiHeader h;
  memset(&h, 0, sizeof h);
  h.layout = f.layout;
  h.order = f.order;
  h.olderForm87 = f.olderForm87;
  IsiByteOrder order = static_cast<IsiByteOrder>(f.order);
  if (f.layout == kIsiLayoutCurrent)
    rc = DecodeCurrent(buf, order, &h);
  else
    Decode87(buf, order, f.olderForm87, &h);
  if (rc == FH_OK) rc = IsiHeaderCheck(&h);
  if (rc == FH_OK) *out = h;
  return rc;
}

FhErrorCode IsiHeaderEncode(const IsiHeader *h, uint8_t *buf, size_t cap, size_t *nWritten) {
  *nWritten = 0;
  // The check must precede IsiHeaderBytes and strlen below: it proves the layout known and both
  // strings terminated.
  FhErrorCode rc = IsiHeaderCheck(h);
  if (rc != FH_OK) return rc;
  size_t size = IsiHeaderBytes(h->layout);
  if (cap < size) return FH_I60;
  IsiByteOrder order = static_cast<IsiByteOrder>(h->order);
  size_t nameLen = strlen(h->dataName), commandLen = strlen(h->commandLine);
  // '87 text too long for its field is refused when writing, although reading cuts it: a longer
  // name would run into the record length at 48, a longer command into the key spans at 384.
  if (h->layout == kIsiLayout87 && (nameLen > k87NameChars || commandLen > k87CommandChars))
    return FH_I07;
  // Clearing first supplies the reserved bytes and the NULs, since the strings below are copied
  // without their terminators.
  memset(buf, 0, size);
  if (h->layout == kIsiLayoutCurrent) {
    memcpy(buf + kHdrSignature, kSignature, 4);
    IsiPutU16(buf + kHdrVersion, kIsiVersion, order);
    buf[kHdrFlag1] = h->Flag1;
    buf[kHdrFlag2] = h->Flag2;
    IsiPutU16(buf + kHdrRecLen, h->TxtRecLen, order);
    IsiPutU16(buf + kHdrKeyLen, h->KeyLength, order);
    for (unsigned i = 0; i < kHdrWordCount; i++)
      IsiPutU32(buf + kHdrWords + 4 * i, h->*kHeaderWords[i], order);
    EncodeTests(h->tests, order, buf + kHdrTests);
    EncodeKeys(h->keys, order, buf + kHdrKeys);
    memcpy(buf + kHdrName, h->dataName, nameLen);
    memcpy(buf + kHdrCommand, h->commandLine, commandLen);
  } else {
    memcpy(buf + k87Name, h->dataName, nameLen);
    IsiPutU16(buf + k87RecLen, h->TxtRecLen, order);
    IsiPutU16(buf + k87KeyLen, h->KeyLength, order);
    // Writing the current '87 word for an older-form file is sound because Decode87 has already
    // put the LF type into Flag1, where readers of this version look for it.
    IsiPutU16(buf + k87Version, kIsi87Version, order);
    buf[k87Flag1] = h->Flag1;
    buf[k87Flag2] = h->Flag2;
    for (unsigned i = 0; i < k87WordCount; i++)
      IsiPutU32(buf + k87Words + 4 * i, h->*kHeaderWords[i], order);
    EncodeTests(h->tests, order, buf + k87Tests);
    IsiPutU32(buf + k87EndOfFile, h->endOfFile, order);
    IsiPutU32(buf + k87Word124, h->word40, order);
    memcpy(buf + k87Command, h->commandLine, commandLen);
    EncodeKeys(h->keys, order, buf + k87Keys); // all 32: bytes 384-511
  }
  *nWritten = size;
  return FH_OK;
}

// Derived from layout and Flag2 alone; the RootSector value stored in the header is not consulted.
uint32_t IsiRootPointer(const IsiHeader *h) {
  if (h->layout == kIsiLayout87) return kIsi87RootByte;
  return IsiNumberForm(h) ? kIsiRootNumber : kIsiRootByte;
}

uint32_t IsiHeadPointer(const IsiHeader *h) {
  if (h->layout == kIsiLayout87) return kIsi87HeadByte;
  return IsiNumberForm(h) ? kIsiHeadNumber : kIsiHeadByte;
}

// A table with all 32 spans in use has no zero length to end it; the bound is tested first, so the
// loop returns 32 without reading behind the table.
unsigned IsiKeySpanCount(const IsiHeader *h) {
  unsigned n = 0;
  while (n < kIsiKeySpans && h->keys[n].length != 0) n++;
  return n;
}

void IsiHeaderInitFresh(IsiHeader *h, const IsiFreshSpec *spec) {
  memset(h, 0, sizeof *h);
  h->layout = spec->layout;
  h->order = kIsiNativeOrder;
  // The mask keeps the type within bits 6-7. Example: type 1, format 0x22 and upper-case keys give
  // 0x40 | 0x22 | 0x01 = 0x63.
  h->Flag1 = static_cast<uint8_t>(((spec->eorType & 3) << kIsiF1EorShift) | spec->format |
                                  (spec->upperKeys ? kIsiF1UpperKeys : 0) |
                                  (spec->noDupKeys ? kIsiF1NoDupKeys : 0));
  bool fixed = spec->format == kIsiFormatFixed || spec->format == kIsiFormatAtEnd;
  // Variable and compressed records keep the byte form, as does every '87 file. This assignment
  // has to stay ahead of the OR below, which it would otherwise overwrite.
  if (spec->layout == kIsiLayoutCurrent && fixed) h->Flag2 = kIsiF2NumberForm;
  if (spec->osType2) h->Flag2 |= kIsiF2OsType2;
  h->TxtRecLen = spec->TxtRecLen;
  h->KeyLength = spec->KeyLength;
  h->DDRSector = kIsiNone;
  h->FreeSector = kIsiNone;
  // Must follow the settings of layout and Flag2, from which IsiRootPointer chooses the value.
  h->RootSector = IsiRootPointer(h);
}

FhErrorCode IsiBuildCommandLine(char *out, size_t cap, const char *dataName,
                                const char *indexName, uint16_t recLen,
                                const char *keyText, bool osType2) {
  if (cap == 0) return FH_I07;
  // Makes out an empty string before the early return, so a caller without key text still gets a
  // valid result.
  out[0] = 0;
  if (!keyText || !keyText[0]) return FH_OK;
  // Example: names a.dat and a.idx, length 80, key text 5 and osType2 give a.dat,a.idx,L80 -5,O=2.
  int n = snprintf(out, cap, "%s,%s,L%u %s%s%s", dataName, indexName, unsigned(recLen),
                   keyText[0] == '-' ? "" : "-", keyText, osType2 ? ",O=2" : "");
  // snprintf returns the length the full text needs without its NUL, so a result equal to cap
  // already means that the last character was cut.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    out[0] = 0; // a cut command would name the wrong files or keys
    return FH_I07;
  }
  return FH_OK;
}

FhErrorCode IsiKeyGeometryFor(uint16_t keyLength, IsiKeyGeometry *out) {
  *out = IsiKeyGeometry{};
  if (keyLength < 1 || keyLength > kIsiMaxKeyLength) return FH_I15;
  out->cbKey = keyLength;
  // Adding 15 is 12 field bytes plus 3 for rounding up to a multiple of 4. A key of 10 gives 25,
  // rounded down to 24, and 500 / 24 = 20 entries; a key of 150 gives 164 and 3 entries.
  out->cbTotalKey = static_cast<uint16_t>((keyLength + 15) & ~3u);
  out->cKeysPerSector = static_cast<uint16_t>(kIsiEntryArea / out->cbTotalKey);
  return FH_OK;
}

namespace {

// A geometry handed in by a caller is checked against the one its key
// length gives, so a stale or forged one cannot steer the entry offsets.
bool GeometryValid(const IsiKeyGeometry *g) {
  IsiKeyGeometry want;
  // Acceptance also proves cbKey to be at most 150, so the entry codecs cannot overrun the key
  // array, and the capacity to be at most 31, the size of the entries array.
  return IsiKeyGeometryFor(g->cbKey, &want) == FH_OK && want.cbTotalKey == g->cbTotalKey &&
         want.cKeysPerSector == g->cKeysPerSector;
}

void DecodeEntry(const uint8_t *p, const IsiKeyGeometry *g, IsiByteOrder order, IsiKeyEntry *e) {
  // Clears the key bytes behind cbKey and the spare bytes, so that two decoded entries with equal
  // content compare equal.
  memset(e, 0, sizeof *e);
  e->qDataRecordNo = IsiGetU32(p, order);
  e->qLessThanSector = IsiGetU32(p + 4, order);
  e->duplicatID = IsiGetU16(p + 8, order);
  e->cRecordLength = IsiGetU16(p + 10, order);
  memcpy(e->key, p + kIsiEntryFields, g->cbKey);
}

void EncodeEntry(const IsiKeyEntry *e, const IsiKeyGeometry *g, IsiByteOrder order, uint8_t *p) {
  IsiPutU32(p, e->qDataRecordNo, order);
  IsiPutU32(p + 4, e->qLessThanSector, order);
  IsiPutU16(p + 8, e->duplicatID, order);
  IsiPutU16(p + 10, e->cRecordLength, order);
  memcpy(p + kIsiEntryFields, e->key, g->cbKey);
  // Zeroes the rounding bytes: for a key of 10 that is 24 - 12 - 10 = 2. An entry written over an
  // older one therefore leaves none of its bytes behind.
  memset(p + kIsiEntryFields + g->cbKey, 0, g->cbTotalKey - kIsiEntryFields - g->cbKey);
}

} // namespace

FhErrorCode IsiTreeSectorDecode(const uint8_t *buf, size_t nBytes, const IsiKeyGeometry *g,
                                IsiByteOrder order, IsiTreeSector *out) {
  memset(out, 0, sizeof *out);
  if (!GeometryValid(g)) return FH_I15;
  if (nBytes < kIsiSectorSize) return FH_I60;
  uint8_t count = buf[kTreeCount];
  // Checked before the loop, which trusts it both for reading buf and for filling out->entries.
  // With 24-byte entries, 20 pass and 21 would reach to byte 504, into the trailer.
  if (count > g->cKeysPerSector) return FH_I58;
  out->count = count;
  out->level = IsiGetU16(buf + kTreeLevel, order);
  out->greaterThan = IsiGetU32(buf + kTreeGreater, order);
  for (unsigned i = 0; i < count; i++)
    DecodeEntry(buf + i * g->cbTotalKey, g, order, &out->entries[i]);
  return FH_OK;
}

FhErrorCode IsiTreeSectorEncode(const IsiTreeSector *s, const IsiKeyGeometry *g,
                                IsiByteOrder order, uint8_t *buf, size_t cap) {
  if (!GeometryValid(g)) return FH_I15;
  if (s->count > g->cKeysPerSector) return FH_I58;
  if (cap < kIsiSectorSize) return FH_I60;
  // The entries cover only the front of the area, so the clearing gives the zeros behind the last
  // one and in the unused trailer bytes.
  memset(buf, 0, kIsiSectorSize);
  for (unsigned i = 0; i < s->count; i++) EncodeEntry(&s->entries[i], g, order, buf + i * g->cbTotalKey);
  buf[kTreeCount] = s->count;
  IsiPutU16(buf + kTreeLevel, s->level, order);
  IsiPutU32(buf + kTreeGreater, s->greaterThan, order);
  return FH_OK;
}

FhErrorCode IsiKeyEntryDecode(const uint8_t *sector, size_t nBytes, const IsiKeyGeometry *g,
                              unsigned index, IsiByteOrder order, IsiKeyEntry *out) {
  memset(out, 0, sizeof *out);
  if (!GeometryValid(g)) return FH_I15;
  // The bound is the sector's capacity, not the count at byte 500: a slot behind the last used
  // entry can be read too, and the caller has to know which slots are in use.
  if (index >= g->cKeysPerSector) return FH_I58;
  if (nBytes < kIsiSectorSize) return FH_I60;
  DecodeEntry(sector + index * g->cbTotalKey, g, order, out);
  return FH_OK;
}

FhErrorCode IsiKeyEntryEncode(const IsiKeyEntry *e, const IsiKeyGeometry *g, unsigned index,
                              IsiByteOrder order, uint8_t *sector, size_t cap) {
  if (!GeometryValid(g)) return FH_I15;
  if (index >= g->cKeysPerSector) return FH_I58;
  if (cap < kIsiSectorSize) return FH_I60;
  // Only this slot changes. The count, level and greater-than pointer stay as they were, so a
  // caller adding an entry must update the trailer itself.
  EncodeEntry(e, g, order, sector + index * g->cbTotalKey);
  return FH_OK;
}

FhErrorCode IsiFreeSectorDecode(const uint8_t *buf, size_t nBytes, IsiByteOrder order,
                                bool requireMark, IsiFreeSector *out) {
  out->next = 0;
  if (nBytes < kIsiSectorSize) return FH_I60;
  // The mark is tested before the link is taken, so a sector that is not on the free list yields
  // next 0 and an error, not a stray pointer.
  if (requireMark && IsiGetU32(buf + kFreeMark, order) != kIsiFreeMark) return FH_I37;
  out->next = IsiGetU32(buf + kFreeNext, order);
  return FH_OK;
}

FhErrorCode IsiFreeSectorEncode(const IsiFreeSector *s, IsiByteOrder order, uint8_t *buf,
                                size_t cap) {
  if (cap < kIsiSectorSize) return FH_I60;
  memset(buf, 0, kIsiSectorSize);
  IsiPutU32(buf + kFreeNext, s->next, order);
  // Written for every file, so the sector decodes with or without requireMark.
  IsiPutU32(buf + kFreeMark, kIsiFreeMark, order);
  buf[kFreeZero] = 0;
  return FH_OK;
}

FhErrorCode IsiDDRSectorDecode(const uint8_t *buf, size_t nBytes, IsiByteOrder order,
                               bool checkMarks, IsiDDRSector *out) {
  memset(out, 0, sizeof *out);
  if (nBytes < kIsiSectorSize) return FH_I60;
  if (checkMarks && (buf[kDdrMarks] != kIsiDdrMark0 || buf[kDdrMarks + 1] != kIsiDdrMark1))
    return FH_I37;
  uint16_t count = IsiGetU16(buf + kDdrCount, order);
  // 126 slots of 4 bytes end at 504, exactly where the link begins; a larger count would read the
  // trailer as record numbers and overrun out->drn.
  if (count > kIsiDdrSlots) return FH_I65;
  out->count = count;
  out->next = IsiGetU32(buf + kDdrNext, order);
  for (unsigned i = 0; i < count; i++) out->drn[i] = IsiGetU32(buf + 4 * i, order);
  return FH_OK;
}

FhErrorCode IsiDDRSectorEncode(const IsiDDRSector *s, IsiByteOrder order, uint8_t *buf,
                               size_t cap) {
  // Refused before buf is touched, so a bad count leaves the caller's buffer as it was.
  if (s->count > kIsiDdrSlots) return FH_I65;
  if (cap < kIsiSectorSize) return FH_I60;
  memset(buf, 0, kIsiSectorSize);
  for (unsigned i = 0; i < s->count; i++) IsiPutU32(buf + 4 * i, s->drn[i], order);
  IsiPutU32(buf + kDdrNext, s->next, order);
  IsiPutU16(buf + kDdrCount, s->count, order);
  buf[kDdrMarks] = kIsiDdrMark0;
  buf[kDdrMarks + 1] = kIsiDdrMark1;
  return FH_OK;
}

FhErrorCode XlatIsiHeader(uint8_t *header, size_t nBytes) {
  if (nBytes < kIsiHeaderSize) return FH_I60;
  Swap16(header + kHdrRecLen);
  Swap16(header + kHdrKeyLen);
  for (unsigned i = 0; i < kHdrWordCount; i++) Swap32(header + kHdrWords + 4 * i);
  // Only the column word is swapped; the comparison and character are single bytes. All ten are
  // done, with no stop at column 0, matching the codec.
  for (unsigned i = 0; i < kIsiSelectTests; i++) Swap16(header + kHdrTests + 4 * i);
  // A length of 0 reads 0 in either order, so the same entries are swapped
  // going in and coming out.
  for (unsigned i = 0; i < kIsiKeySpans; i++) {
    uint8_t *span = header + kHdrKeys + 4 * i;
    // Both bytes are tested, as a length such as 00 05 has one zero byte in either order. Spans
    // behind this one keep the file's order.
    if (span[2] == 0 && span[3] == 0) break;
    Swap16(span);
    Swap16(span + 2);
  }
  return FH_OK;
}

FhErrorCode XlatIsiTree(uint8_t *sector, size_t nBytes, uint16_t cbTotalKey) {
  if (nBytes < kIsiSectorSize) return FH_I60;
  // The accepted range is 16 to 164 in steps of 4, the sizes IsiKeyGeometryFor can give. This also
  // rules out 0, by which the capacity below is divided.
  if (cbTotalKey < 16 || cbTotalKey > ((kIsiMaxKeyLength + 15) & ~3u) || cbTotalKey % 4)
    return FH_I15;
  Swap16(sector + kTreeLevel);
  Swap32(sector + kTreeGreater);
  unsigned count = sector[kTreeCount]; // one byte: the same in either order
  if (count > kIsiEntryArea / cbTotalKey) return FH_I58;
  for (unsigned i = 0; i < count; i++) {
    uint8_t *e = sector + i * cbTotalKey;
    // The four integers take up the entry's first 12 bytes; the key behind them is a byte string
    // and is not swapped.
    Swap32(e);
    Swap32(e + 4);
    Swap16(e + 8);
    Swap16(e + 10);
  }
  return FH_OK;
}

FhErrorCode XlatIsiDDR(uint8_t *sector, size_t nBytes, uint32_t ddrSector, IsiXlatWay way) {
  if (nBytes < kIsiSectorSize) return FH_I60;
  if (ddrSector == kIsiNone) return FH_OK;
  // The count is taken in this machine's order: the image a sector just read
  // becomes, or the image a copy for writing came from.
  uint16_t before = IsiGetU16(sector + kDdrCount, kIsiNativeOrder);
  Swap32(sector + kDdrNext);
  Swap16(sector + kDdrCount);
  uint16_t after = IsiGetU16(sector + kDdrCount, kIsiNativeOrder);
  uint16_t count = way == kIsiXlatAfterRead ? after : before;
  // The link and count are already swapped at this point, so after a refusal the sector is half
  // translated and must not be used as an image in either order.
  if (count > kIsiDdrSlots) return FH_I65;
  for (unsigned i = 0; i < count; i++) Swap32(sector + 4 * i);
  return FH_OK;
}
