// wire.h - the frame of a file manager message: little-endian words, the
// length word's bits, the message codes and the fixed offsets the client
// reads and writes.
//
//   offset size  field
//   0      4     length word: bits 0-23 length of the whole message (head
//                included), bits 24-25 sequence number in reconnect mode,
//                bit 28 the rest is compressed
//   4      4     message code
//   8      4     condition bytes: beyond, less, over, trunc
//   12     ...   fields: field n is the 32-bit word at offset 4 x n
//
// Compressed form: length word (compressed length + 8, bit 28), the whole
// message's uncompressed length, then the compressor's output for the
// message's bytes from offset 4 on.
#pragma once

#include <stdint.h>
#include <string.h>

constexpr uint32_t kMsgHead = 12;
constexpr uint32_t kLenMask = 0x00FFFFFF;
constexpr uint32_t kLenSeqShift = 24;
constexpr uint32_t kLenSeqMask = 0x03000000;
constexpr uint32_t kLenCompressed = 0x10000000;
// The largest message a length word can state.
constexpr uint32_t kMaxMessage = kLenMask;
// A compressed form holds its two words and at least one byte of output.
constexpr uint32_t kCompressedMin = 9;

// Offsets of a message.
constexpr uint32_t kOffCode = 4;
constexpr uint32_t kOffFlags = 8;
constexpr uint32_t kOffField3 = 12;
constexpr uint32_t kOffField4 = 16;
constexpr uint32_t kOffErrorText = 20;
constexpr uint32_t kOffErrorName = 53;
constexpr uint32_t kErrorTextKept = 32;
constexpr uint32_t kErrorReplyLength = 356;
inline constexpr uint32_t FieldOffset(int n) { return 4u * static_cast<uint32_t>(n); }

// Message codes.
enum : uint32_t {
  kReqLogon = 0x5002,
  kReqLogoff = 0x5003,
  kReqGetData = 0x5005,
  kReqRefuseData = 0x5006,
  kReqClientInfo = 0x5007,
  kReqResend = 0x5008,
  kReqProgramName = 0x5009,
  kReqKeepAlive = 0x500A,
  kReqReconnect = 0x500E,
  kReplyReconnect = 0x500F,
  kReqSuspend = 0x5010,
  kReplyAck = 0x5100,
  kReplyError = 0x5101,
  kReplyLogon = 0x5103,
  kBufferSize = 0x5104,
};

// Sizes of the fixed requests.
constexpr uint32_t kLogonLength = 60;
constexpr uint32_t kLogonReplyMin = 36;
constexpr uint32_t kReconnectLength = 28;
constexpr uint32_t kBufferSizeLength = 16;
// The smallest message buffer a server may impose: the buffer of a new
// connection, which the logon's own messages need.
constexpr uint32_t kMinMsgBuffer = 2048;
constexpr uint32_t kNewDataArea = 4096;

inline uint32_t GetU32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32(const void *p) { return GetU32(static_cast<const uint8_t *>(p)); }
inline void PutU32(void *p, uint32_t v) { PutU32(static_cast<uint8_t *>(p), v); }
