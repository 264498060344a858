// isam_format_fuzz.cpp - a fuzz target over the ISAM format codecs: any
// bytes as a control image, a header, a tree sector, a free sector and a
// deleted-record sector, in both byte orders, translated in place.  Whatever
// a decoder accepts must encode again and decode to the same fields; nothing
// may read or write outside the buffers (the sanitizers watch).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "indexed/isam_format.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

void Headers(const uint8_t *data, size_t size) {
  IsiFormat format;
  (void)IsiRecogniseControl(data, size, &format);
  IsiHeader h;
  if (IsiHeaderDecode(data, size, &h) != 0) return;
  Require(IsiHeaderCheck(&h) == 0);
  std::vector<uint8_t> out(4096);
  size_t written = 0;
  Require(IsiHeaderEncode(&h, out.data(), out.size(), &written) == 0);
  IsiHeader again;
  Require(IsiHeaderDecode(out.data(), written, &again) == 0);
  std::vector<uint8_t> second(4096);
  size_t writtenAgain = 0;
  Require(IsiHeaderEncode(&again, second.data(), second.size(), &writtenAgain) == 0);
  Require(written == writtenAgain && memcmp(out.data(), second.data(), written) == 0);
  (void)IsiRootPointer(&h);
  (void)IsiHeadPointer(&h);
}

void Sectors(const uint8_t *data, size_t size) {
  if (size < 1) return;
  // The first byte picks the key length; the rest is the sector.
  uint16_t keyLength = static_cast<uint16_t>(data[0] % 152);
  const uint8_t *sector = data + 1;
  size_t n = size - 1;
  IsiKeyGeometry g;
  bool geometry = IsiKeyGeometryFor(keyLength, &g) == 0;
  for (IsiByteOrder order : {kIsiLittleEndian, kIsiBigEndian}) {
    if (geometry) {
      IsiTreeSector t;
      if (IsiTreeSectorDecode(sector, n, &g, order, &t) == 0) {
        uint8_t out[kIsiSectorSize];
        Require(IsiTreeSectorEncode(&t, &g, order, out, sizeof out) == 0);
        IsiTreeSector again;
        Require(IsiTreeSectorDecode(out, sizeof out, &g, order, &again) == 0 && again == t);
      }
      IsiKeyEntry e;
      (void)IsiKeyEntryDecode(sector, n, &g, data[0] % 40, order, &e);
    }
    for (bool mark : {false, true}) {
      IsiFreeSector f;
      if (IsiFreeSectorDecode(sector, n, order, mark, &f) == 0) {
        uint8_t out[kIsiSectorSize];
        Require(IsiFreeSectorEncode(&f, order, out, sizeof out) == 0);
      }
      IsiDDRSector d;
      if (IsiDDRSectorDecode(sector, n, order, mark, &d) == 0) {
        uint8_t out[kIsiSectorSize];
        Require(IsiDDRSectorEncode(&d, order, out, sizeof out) == 0);
        IsiDDRSector again;
        Require(IsiDDRSectorDecode(out, sizeof out, order, true, &again) == 0 && again == d);
      }
    }
  }
  // The swaps work in place on a copy of exactly the bytes given.
  std::vector<uint8_t> copy(sector, sector + n);
  (void)XlatIsiHeader(copy.data(), copy.size());
  copy.assign(sector, sector + n);
  if (geometry) (void)XlatIsiTree(copy.data(), copy.size(), g.cbTotalKey);
  copy.assign(sector, sector + n);
  uint32_t ddr = n >= 4 ? IsiGetU32(sector, kIsiLittleEndian) : 0xFFFFFFFFu;
  (void)XlatIsiDDR(copy.data(), copy.size(), ddr, data[0] & 1 ? kIsiXlatAfterRead
                                                                 : kIsiXlatBeforeWrite);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exact-size heap copies, so that a read one byte too far is caught.
  std::vector<uint8_t> bytes(data, data + size);
  Headers(bytes.data(), bytes.size());
  Sectors(bytes.data(), bytes.size());
  return 0;
}
