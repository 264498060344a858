// compress.cpp - message compression: LZO1X-1 into the shared compression
// buffer, the compressed form of a message, and the checked decompression
// of received messages and streams.
#include <lzo/lzo1x.h>
#include <string.h>

#include "fh_remote.h"
#include "remote/wire.h"

namespace {

// The compressor's work memory, one for the process.
alignas(8) unsigned char gWork[LZO1X_1_MEM_COMPRESS];

// The output bound the compressor itself documents for n input bytes.  The
// smaller bound the buffers are sized by (n + n/64 + 19) is what the
// compressed form of a message may take; the compressor writes without
// checking its output, so it only ever writes straight into a destination
// that holds this larger bound, and through the scratch buffer otherwise.
uint64_t CompressorBound(uint32_t n) { return uint64_t{n} + n / 16 + 64 + 3; }

// The library's start-up check, made until it once passes: its answer
// cannot change afterwards, and it costs as much as compressing a short
// message.
bool gLzoChecked;
bool LzoReady() {
  if (!gLzoChecked) gLzoChecked = lzo_init() == LZO_E_OK;
  return gLzoChecked;
}

} // namespace

extern "C" {

int FhCompress(CompressRequest *r) {
  if (!LzoReady()) return -1;
  GlobalFhData *g = pGlobalFhData;
  uint32_t n = r->sourceLength;
  uint64_t bound = CompressorBound(n);
  lzo_uint out = 0;
  if (r->length >= bound) {
    int rc = lzo1x_1_compress(static_cast<const unsigned char *>(r->source), n,
                              static_cast<unsigned char *>(r->destination), &out, gWork);
    if (rc != LZO_E_OK) return rc;
    r->length = static_cast<uint32_t>(out);
    return 0;
  }
  if (!g) return -2;
  if (g->compressWorkSize < bound) {
    OsFree(g->compressWork);
    g->compressWorkSize = 0;
    g->compressWork = bound <= UINT32_MAX ? OsMalloc(static_cast<size_t>(bound)) : nullptr;
    if (!g->compressWork) return -2;
    g->compressWorkSize = static_cast<uint32_t>(bound);
  }
  int rc = lzo1x_1_compress(static_cast<const unsigned char *>(r->source), n,
                            static_cast<unsigned char *>(g->compressWork), &out, gWork);
  if (rc != LZO_E_OK) return rc;
  if (out > r->length) return -5;
  memcpy(r->destination, g->compressWork, out);
  r->length = static_cast<uint32_t>(out);
  return 0;
}

int FhSendCompress(CompressRequest *r) {
  uint8_t *msg = static_cast<uint8_t *>(r->source);
  uint8_t *dst = static_cast<uint8_t *>(r->destination);
  uint32_t n = r->sourceLength;
  r->compressed = 0;
  if (n > kMsgHead && r->length > 8) {
    CompressRequest body = {msg + 4, dst + 8, n - 4, r->length - 8, 0};
    int rc = FhCompress(&body);
    // Output that does not fit the destination is longer than the message
    // itself: the message then goes out as it is.
    if (rc != 0 && rc != -5) return rc;
    if (rc == 0 && n - 4 > body.length + 4) {
      PutU32(dst, (body.length + 8) | kLenCompressed);
      PutU32(dst + 4, n);
      r->compressed = 1;
      r->length = body.length + 8;
      return 0;
    }
  }
  r->length = n;
  r->destination = r->source;
  return 0;
}

int FhDeCompress(CompressRequest *r) {
  if (!LzoReady()) return -1;
  lzo_uint out = r->length;
  int rc = lzo1x_decompress_safe(static_cast<const unsigned char *>(r->source), r->sourceLength,
                                 static_cast<unsigned char *>(r->destination), &out, nullptr);
  r->length = static_cast<uint32_t>(out);
  return rc;
}

int FhVerCompressBufferSize(uint32_t size, int forCompression) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return -1;
  uint64_t need = forCompression ? uint64_t{size} + size / 64 + 27 : size;
  if (g->compressBufferSize >= need) return 0;
  OsFree(g->compressBuffer);
  g->compressBuffer = nullptr;
  g->compressBufferSize = 0;
  if (need > kMaxMessage + kMaxMessage / 64 + 27) return -1;
  g->compressBuffer = OsMalloc(static_cast<size_t>(need));
  if (!g->compressBuffer) return -1;
  g->compressBufferSize = static_cast<uint32_t>(need);
  return 0;
}

int FhRecvMsgDeCompress(ConnRecord *c) {
  GlobalFhData *g = pGlobalFhData;
  uint8_t *msg = c->msgBuffer;
  uint32_t word = GetU32(msg) & ~kLenCompressed;
  PutU32(msg, word);
  uint32_t length = word & kLenMask;
  uint32_t whole = GetU32(msg + 4);
  // The receiver bounded both words already; a record handed in by anyone
  // else is bounded here again.
  if (length < kCompressedMin || length > c->msgCapacity || whole < kMsgHead ||
      whole > c->msgCapacity)
    return -11;
  if (FhVerCompressBufferSize(whole, 0) != 0) return -10;
  CompressRequest r = {msg + 8, g->compressBuffer, length - 8, g->compressBufferSize, 0};
  int rc = FhDeCompress(&r);
  if (rc != 0) return rc;
  if (r.length != whole - 4) return -11;
  PutU32(msg, whole);
  memcpy(msg + 4, g->compressBuffer, r.length);
  return 0;
}

int FhRecvDataDeCompress(ConnRecord *c, const void *source, uint32_t length) {
  if (length < 8) return -11;
  const uint8_t *s = static_cast<const uint8_t *>(source);
  CompressRequest r = {const_cast<uint8_t *>(s + 8), c->dataPtr, length - 8, c->dataCapacity, 0};
  int rc = FhDeCompress(&r);
  if (rc != 0) return rc;
  PutU32(c->dataBlock, r.length);
  return 0;
}

} // extern "C"
