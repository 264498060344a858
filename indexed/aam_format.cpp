// aam_format.cpp - codecs of the AAM index header (current and '87
// layouts), the byte-order conversions and the bit positions of the
// bitmap blocks.  The layouts are documented in aam_format.h.
#include "indexed/aam_format.h"

#include <string.h>

#include "indexed/isam_io.h"

static_assert(kAamFcb87 == kFcbIndex87, "one '87 mark in the FCB for both index kinds");

namespace {

// A two-byte field as it lies, in this machine's order.
uint16_t Load16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

void Store16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

void Swap16(uint8_t *p) {
  uint8_t t = p[0];
  p[0] = p[1];
  p[1] = t;
}

uint16_t Swapped16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A '87 file has the other byte order when its bytes at 254 are FC 03 or
// FD 02; any other pair is taken as this machine's order.
bool Is87Swapped(const uint8_t *image87) {
  uint8_t a = image87[kAam87OrderBytes], b = image87[kAam87OrderBytes + 1];
  return (a == 0xFC && b == 0x03) || (a == 0xFD && b == 0x02);
}

// Loads the bytes of a current-layout header into the image as they lie
// (field by field; the image has the layout's bytes).
void LoadCurrent(const uint8_t *buf, AamHeader *h) {
  memcpy(h->signature, buf + kAamHdrSignature, 4);
  h->orderWord = Load16(buf + kAamHdrOrderWord);
  h->flags = buf[kAamHdrFlags];
  h->osType = buf[kAamHdrOsType];
  h->recordLength = Load16(buf + kAamHdrRecordLength);
  h->selectColumn = Load16(buf + kAamHdrSelectColumn);
  h->selectLength = buf[kAamHdrSelectLength];
  h->selectOperator = buf[kAamHdrSelectOperator];
  memcpy(h->selectValue, buf + kAamHdrSelectValue, kAamSelectValueSize);
  h->optionBits = buf[kAamHdrOptionBits];
  h->reserved23 = buf[kAamHdrOptionBits + 1];
  h->matchChar = buf[kAamHdrMatchChar];
  memcpy(h->reserved25, buf + kAamHdrMatchChar + 1, sizeof h->reserved25);
  for (unsigned i = 0; i < kAamKeys; i++) {
    h->keyStart[i] = static_cast<int16_t>(Load16(buf + kAamHdrKeyStarts + 2 * i));
    h->keyLength[i] = Load16(buf + kAamHdrKeyLengths + 2 * i);
  }
  memcpy(h->dataName, buf + kAamHdrName, kAamNameSize);
}

void StoreCurrent(const AamHeader *h, uint8_t *buf) {
  memcpy(buf + kAamHdrSignature, h->signature, 4);
  Store16(buf + kAamHdrOrderWord, h->orderWord);
  buf[kAamHdrFlags] = h->flags;
  buf[kAamHdrOsType] = h->osType;
  Store16(buf + kAamHdrRecordLength, h->recordLength);
  Store16(buf + kAamHdrSelectColumn, h->selectColumn);
  buf[kAamHdrSelectLength] = h->selectLength;
  buf[kAamHdrSelectOperator] = h->selectOperator;
  memcpy(buf + kAamHdrSelectValue, h->selectValue, kAamSelectValueSize);
  buf[kAamHdrOptionBits] = h->optionBits;
  buf[kAamHdrOptionBits + 1] = h->reserved23;
  buf[kAamHdrMatchChar] = h->matchChar;
  memcpy(buf + kAamHdrMatchChar + 1, h->reserved25, sizeof h->reserved25);
  for (unsigned i = 0; i < kAamKeys; i++) {
    Store16(buf + kAamHdrKeyStarts + 2 * i, static_cast<uint16_t>(h->keyStart[i]));
    Store16(buf + kAamHdrKeyLengths + 2 * i, h->keyLength[i]);
  }
  memcpy(buf + kAamHdrName, h->dataName, kAamNameSize);
}

// The two-byte fields of the image that the byte order concerns.
void SwapHeader(AamHeader *h) {
  h->orderWord = Swapped16(h->orderWord);
  h->recordLength = Swapped16(h->recordLength);
  h->selectColumn = Swapped16(h->selectColumn);
  for (unsigned i = 0; i < kAamKeys; i++) {
    h->keyStart[i] = static_cast<int16_t>(Swapped16(static_cast<uint16_t>(h->keyStart[i])));
    h->keyLength[i] = Swapped16(h->keyLength[i]);
  }
}

// The '87 image's fields into a current-layout image, two-byte fields as
// they lie; *swapped tells whether they are in the other order.
void Load87(const uint8_t *img, AamHeader *h, bool *swapped) {
  memset(h, 0, sizeof *h);
  memcpy(h->signature, kAamSignature, 4);
  *swapped = Is87Swapped(img);
  h->orderWord = *swapped ? kAamOrderWordSwapped : kAamOrderWord;
  h->flags = img[kAam87Flags];
  h->osType = 0;
  h->recordLength = Load16(img + kAam87RecordLength);
  h->selectColumn = Load16(img + kAam87SelectColumn);
  h->selectLength = img[kAam87SelectLength];
  h->selectOperator = img[kAam87SelectOperator];
  memcpy(h->selectValue, img + kAam87SelectValue, kAamSelectValueSize);
  // The option word in the file's order; the current layout keeps one byte.
  h->optionBits = *swapped ? img[kAam87OptionBits + 1] : img[kAam87OptionBits];
  h->matchChar = img[kAam87MatchChar];
  for (unsigned i = 0; i < kAam87Keys; i++) {
    h->keyStart[i] = static_cast<int16_t>(Load16(img + kAam87KeyStarts + 2 * i));
    h->keyLength[i] = Load16(img + kAam87KeyLengths + 2 * i);
  }
  // The length byte is untrusted: the name area holds 47 bytes.
  size_t n = img[kAam87NameLength];
  if (n > kAam87NameArea) n = kAam87NameArea;
  const uint8_t *name = img + kAam87Name;
  const void *nul = memchr(name, 0, n);
  if (nul) n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - name);
  memcpy(h->dataName, name, n);
}

} // namespace

void AamHeaderInit(AamHeader *h) {
  memset(h, 0, sizeof *h);
  memcpy(h->signature, kAamSignature, 4);
  h->orderWord = kAamOrderWord;
  h->matchChar = kAamDefaultMatch;
}

FhErrorCode AamHeaderCheck(const AamHeader *h) {
  if (!h) return FH_I05;
  if (memcmp(h->signature, kAamSignature, 4) != 0 || h->orderWord != kAamOrderWord)
    return FH_I15;
  // The select value field holds 8 bytes; a longer compare would read past it.
  if (h->selectLength > kAamSelectValueSize) return FH_I15;
  if (h->selectLength != 0 && h->selectOperator != kAamSelectEqual &&
      h->selectOperator != kAamSelectNotEqual)
    return FH_I15;
  if (!memchr(h->dataName, 0, kAamNameMaxChars + 1)) return FH_I15;
  return FH_OK;
}

FhErrorCode AamHeaderCheckOsType(const AamHeader *h) {
  uint8_t os = h->osType & kAamOsTypeMask;
  return os == 0 || os == kAamOsType2 ? FH_OK : FH_I20;
}

FhErrorCode AamHeaderDecode(const uint8_t *buf, size_t nBytes, AamHeader *out, AamFormat *fmt) {
  memset(out, 0, sizeof *out);
  if (fmt) *fmt = AamFormat{};
  if (!buf || nBytes < 4) return FH_I60;
  AamFormat f{};
  AamHeader h;
  if (memcmp(buf, kAamSignature, 4) == 0) {
    if (nBytes < kAamHeaderSize) return FH_I60;
    LoadCurrent(buf, &h);
    if (h.orderWord == kAamOrderWordSwapped) {
      SwapHeader(&h);
      f.swapped = 1;
    } else if (h.orderWord != kAamOrderWord) {
      return FH_I15;
    }
    f.layout = kAamLayoutCurrent;
  } else {
    if (nBytes < kAam87HeaderSize) return FH_I60;
    bool swapped;
    Load87(buf, &h, &swapped);
    if (swapped) SwapHeader(&h);
    f.layout = kAamLayout87;
    f.swapped = swapped;
  }
  FhErrorCode rc = AamHeaderCheck(&h);
  if (rc != FH_OK) return rc;
  *out = h;
  if (fmt) *fmt = f;
  return FH_OK;
}

FhErrorCode AamHeaderEncode(const AamHeader *h, bool swapped, uint8_t *buf, size_t cap) {
  FhErrorCode rc = AamHeaderCheck(h);
  if (rc != FH_OK) return rc;
  if (!buf || cap < kAamHeaderSize) return FH_I60;
  AamHeader copy = *h;
  if (swapped) SwapHeader(&copy);
  StoreCurrent(&copy, buf);
  return FH_OK;
}

FhErrorCode XlatAamHeaderImage(uint8_t *image, size_t nBytes) {
  if (!image || nBytes < kAamHeaderSize) return FH_I60;
  Swap16(image + kAamHdrOrderWord);
  Swap16(image + kAamHdrRecordLength);
  Swap16(image + kAamHdrSelectColumn);
  for (unsigned i = 0; i < kAamKeys; i++) {
    Swap16(image + kAamHdrKeyStarts + 2 * i);
    Swap16(image + kAamHdrKeyLengths + 2 * i);
  }
  return FH_OK;
}

FhErrorCode XlatAamHeader(AamBlock *block) {
  if (!block) return FH_I05;
  SwapHeader(&block->header);
  return FH_OK;
}

FhErrorCode XlatAamHeaderFrom87(FCB *fcb, const uint8_t *image87, size_t n87) {
  if (!fcb || !fcb->kindBlock) return FH_I05;
  if (!image87 || n87 < kAam87HeaderSize) return FH_I60;
  AamBlock *block = static_cast<AamBlock *>(fcb->kindBlock);
  bool swapped;
  Load87(image87, &block->header, &swapped);
  block->flags |= kAamB87;
  block->headerSectors = kAam87HeaderSectors;
  fcb->lockFlags |= kAamFcb87;
  return FH_OK;
}

FhErrorCode XlatAamHeaderTo87(AamBlock *block, AamHeader *header, uint8_t *image87, size_t cap) {
  if (!header) return FH_I05;
  header->orderWord = kAamOrderWord;
  FhErrorCode rc = AamHeaderCheck(header);
  if (rc != FH_OK) return rc;
  if (!image87 || cap < kAam87HeaderSize) return FH_I60;
  uint8_t *img = image87;
  memset(img, 0, kAam87HeaderSize);
  memcpy(img + kAam87OrderBytes, kAam87OrderWritten, 2);
  img[kAam87Flags] = header->flags;
  Store16(img + kAam87RecordLength, header->recordLength);
  Store16(img + kAam87SelectColumn, header->selectColumn);
  img[kAam87SelectLength] = header->selectLength;
  img[kAam87SelectOperator] = header->selectOperator;
  memcpy(img + kAam87SelectValue, header->selectValue, kAamSelectValueSize);
  Store16(img + kAam87OptionBits, header->optionBits);
  img[kAam87MatchChar] = header->matchChar;
  for (unsigned i = 0; i < kAam87Keys; i++) {
    Store16(img + kAam87KeyStarts + 2 * i, static_cast<uint16_t>(header->keyStart[i]));
    Store16(img + kAam87KeyLengths + 2 * i, header->keyLength[i]);
  }
  // The count stored is of the characters written, so that a reader
  // trusting the length byte never takes the NUL at 47 for the name.
  size_t n = strnlen(header->dataName, kAam87NameChars);
  memcpy(img + kAam87Name, header->dataName, n);
  img[kAam87NameLength] = static_cast<uint8_t>(n);
  if (block) {
    block->flags |= kAamB87;
    block->headerSectors = kAam87HeaderSectors;
  }
  return FH_OK;
}

AamBitPosition AamBitPositionOf(uint64_t recordNumber) {
  AamBitPosition p;
  p.block = recordNumber >> 11;
  p.byteIndex = static_cast<uint8_t>((recordNumber >> 3) & 0xFF);
  p.mask = static_cast<uint8_t>(1u << (recordNumber & 7));
  return p;
}

FhErrorCode AamRecordNumber(int64_t bytePosition, uint32_t slotSize, uint64_t *recordNumber) {
  *recordNumber = 0;
  if (slotSize == 0 || bytePosition < 0) return FH_I15;
  *recordNumber = static_cast<uint64_t>(bytePosition) / slotSize;
  return FH_OK;
}

FhErrorCode AamBitByteOffset(uint8_t headerSectors, uint64_t blockBase, unsigned bucket,
                             uint8_t byteIndex, int64_t *offset) {
  *offset = 0;
  if (bucket > kAamLastBucket) return FH_I15;
  // A position beyond 2^55 sectors cannot be a file offset; the check
  // keeps the sum and the product below from wrapping.
  constexpr uint64_t kMaxSector = (uint64_t(INT64_MAX) - 255) / kAamSectorSize;
  if (blockBase > kMaxSector - headerSectors - bucket) return FH_I99;
  uint64_t sector = headerSectors + blockBase + bucket;
  *offset = static_cast<int64_t>(sector * kAamSectorSize + byteIndex);
  return FH_OK;
}
