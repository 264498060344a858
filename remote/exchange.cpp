// exchange.cpp - one request and its reply over a file manager connection:
// sending and receiving a message (condition bytes, compression, cipher,
// sequence numbers), the bulk-data streams, the buffer sizes both sides
// agree, transparent reconnection and the receive time budget.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/remote.h"
#include "remote/wire.h"

// Source of the message, data and resend buffers here. They are released with OsFree, so a
// replacement must return blocks that OsFree accepts.
void *(*gRemoteAlloc)(size_t size) = OsMalloc;

namespace {

// Values put in errno when no system call failed: the socket was already dead, or the waiting time
// ran out.
constexpr int kErrDead = 10901;
constexpr int kErrBudget = 10902;

// The order is the index into messageStats, so a new counter in the middle would shift the ones
// after it.
enum Stat { kBytesSent, kBytesRecv, kZipSent, kZipRecv, kPlainSent, kPlainRecv, kMsgsSent, kMsgsRecv };

GlobalFhData *G() { return pGlobalFhData; }
void Count(Stat s, int64_t n) { G()->messageStats[s] += n; }

// Works in place, with op 1 to encipher and 2 to decipher. Callers leave a frame's length word
// out, since the receiver must read it before it can decipher anything.
void Cipher(ConnRecord *c, int op, uint8_t *data, uint32_t length) {
  if (G()->CipherFnc && length) G()->CipherFnc(op, data, static_cast<int>(length), &c->keys);
}

// Computed in 64 bits and capped, so a huge size cannot wrap to a small one: 1025 by 1024 gives
// 2048. Callers then compare the result with kMaxMessage.
uint32_t RoundUp(uint64_t v, uint32_t unit) {
  uint64_t r = (v + unit - 1) / unit * unit;
  return r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
}

// The message buffer a request went out of and the length word it states.
bool RequestFits(const ConnRecord *c, uint32_t word) {
  return word <= kMaxMessage && word >= kMsgHead && word <= c->msgCapacity;
}

// A 356-byte error reply of our own, for the answers that refuse a
// server's 0x5104; kept apart from msgBuffer, which may hold a packed list.
void BuildRefusal(uint8_t *out) {
  memset(out, 0, kErrorReplyLength);
  PutU32(out, kErrorReplyLength);
  PutU32(out + kOffCode, kReplyError);
  PutU32(out + kOffField3, FH_I81);
  PutU32(out + kOffField4, 1);
}

// Sends one whole message from data (not msgBuffer's bytes).
int SendFrom(ConnRecord *c, uint8_t *data, uint32_t length);

// One reply of an exchange: a lost or dropped connection is taken up again
// (the request goes again: kReplyAgain) as long as reconnection is allowed;
// otherwise the failure with the exchange's own texts.
enum { kReplyGot, kReplyAgain, kReplyFailed };
// After kReplyAgain the caller only receives again; ManReconnect has already settled what had to
// be sent. For -3 ManRecvMsg has recorded the error itself, so only the code is passed on.
int RecvReply(ConnRecord *c, int shortReply, const char *lostText, const char *sizeText,
              FhErrorCode *failed) {
  switch (ManRecvMsg(c, shortReply)) {
  case 0:
    return kReplyGot;
  case -1:
    if (ManTryReconnect(c)) return kReplyAgain;
    *failed = ManSetSocketError(9, c, nullptr);
    return kReplyFailed;
  case -2:
    if (ManTryReconnect(c)) return kReplyAgain;
    *failed = ManSetSocketError(14, c, lostText);
    return kReplyFailed;
  case -3:
    *failed = FH_I82;
    return kReplyFailed;
  default:
    *failed = ManSetSocketError(16, c, sizeText);
    return kReplyFailed;
  }
}

// Answers a server's 0x5104 in place of a reply: a size the buffer can be
// (a whole head, at least a new connection's buffer, within a length
// word) is taken unless the request was our own 0x5104, whose reply must
// not replace the buffer the caller's packed list lives in.  0, or the
// status of the answer's send.
int AnswerBufferSize(ConnRecord *c, uint32_t length, bool allowed) {
  uint8_t answer[kErrorReplyLength];
  // The size field is read only when the message is long enough to hold it. ManAcceptBufferSize
  // stands last in the test below because it replaces msgBuffer, which must not happen for a
  // refused size.
  uint32_t size = length >= kBufferSizeLength ? GetU32(c->msgBuffer + kOffField3) : 0;
  bool ok = allowed && length >= kBufferSizeLength && size >= kMinMsgBuffer && size <= kMaxMessage &&
            ManAcceptBufferSize(c);
  if (ok) {
    memset(answer, 0, kMsgHead);
    PutU32(answer, kMsgHead);
    PutU32(answer + kOffCode, kReplyAck);
    return SendFrom(c, answer, kMsgHead);
  }
  BuildRefusal(answer);
  return SendFrom(c, answer, kErrorReplyLength);
}

// Both sides must want it: the client's own setting and the flag the server reported.
bool CompressionInUse(const ConnRecord *c) {
  return G()->compressionOn && (c->serverFlags & FH_SRV_COMPRESS);
}

int SendFrom(ConnRecord *c, uint8_t *msg, uint32_t length) {
  GlobalFhData *g = G();
  c->suspended = 0;
  c->lastActivity = gNet.now();
  // The condition bytes go in before compression and cipher, as they are part of the message body.
  ManPutConditions(msg);
  Count(kMsgsSent, 1);
  Count(kBytesSent, length);
  uint8_t *out = msg;
  uint32_t outLength = length;
  if (CompressionInUse(c)) {
    // Sized for the message at hand. A negative result from here or from the compressor is turned
    // into an error code by SendStatus.
    if (FhVerCompressBufferSize(length, 1) != 0) return -1;
    CompressRequest r = {msg, g->compressBuffer, length, g->compressBufferSize, 0};
    int rc = FhSendCompress(&r);
    if (rc) return rc;
    // FhSendCompress points destination back at the message when packing does not pay, so what
    // follows works on whichever form is to be sent.
    out = static_cast<uint8_t *>(r.destination);
    outLength = r.length;
    Count(r.compressed ? kZipSent : kPlainSent, outLength);
  } else {
    Count(kPlainSent, length);
  }
  // Enciphers in place behind the length word. When the message was not packed this overwrites the
  // caller's buffer, so nothing can be read from it after the send.
  Cipher(c, 1, out + 4, outLength - 4);
  // A failed send still counts as done when the connection was taken up again, because the
  // reconnection decides about the resend.
  if (ManSockSend(c, out, outLength) != 0 && !ManTryReconnect(c)) return ManSetSocketError(9, c, nullptr);
  return 0;
}

// A send's own status as a verb's: a compressor failure (negative) is a
// resource failure of the transport.
FhErrorCode SendStatus(ConnRecord *c, int rc) {
  if (rc >= 0) return static_cast<FhErrorCode>(rc);
  return ManSetSocketError(1, c, "Out Of Memory");
}

// Receives a length-worded frame into buffer (at most limit bytes; at
// least minLength stated): the count, or -1 receive failed, -2 closed, -4
// too long, -5 too short.  The first receive asks for no more than the
// shortest message, so bytes of a frame that follows are never taken.
int RecvFrame(ConnRecord *c, uint8_t *buffer, uint32_t limit, uint32_t minLength, uint32_t *word) {
  uint32_t got = 0, length = 0;
  uint32_t first = limit < kMsgHead ? limit : kMsgHead;
  while (got < 4 || got < length) {
    // Until the length word is in, at most one message head is asked for; afterwards exactly the
    // rest of this frame.
    uint32_t want = got < 4 ? first - got : length - got;
    // The rest of a message has mostly arrived with its head: it is taken
    // without another wait when it is there.
    int r = -1;
    if (got > 0) {
      gNetCounts.recvs++;
      ssize_t n;
      do {
        n = gNet.recv(c->socket, buffer + got, want, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      // Nothing there yet is not an error: ManSockRecv then waits within the time budget.
      r = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ManSockRecv(c, buffer + got, want)
                                                            : static_cast<int>(n < 0 ? -1 : n);
    } else {
      r = ManSockRecv(c, buffer + got, want);
    }
    if (r < 0) return -1;
    if (r == 0) return -2;
    bool hadWord = got >= 4;
    got += static_cast<uint32_t>(r);
    if (!hadWord && got >= 4) {
      uint32_t w = GetU32(buffer);
      // The sequence bits are kept for numbering the next send and for a reconnection, then
      // removed from the buffer. The compression flag stays in the word handed back.
      c->lastInSeq = (w & kLenSeqMask) >> kLenSeqShift;
      w &= ~kLenSeqMask;
      PutU32(buffer, w);
      *word = w;
      length = w & kLenMask;
      // Checked before more is read, so the rest of the frame cannot run past the buffer.
      if (length > limit) return -4;
      if (length < minLength || length < got) return -5;
    }
  }
  return static_cast<int>(got);
}

} // namespace

// Bytes 8 to 11 of a message carry the four condition flags in this order, and ManTakeConditions
// reads them back the same way. Without a user area zeros are sent.
void ManPutConditions(uint8_t *msg) {
  UArea *u = pGlobalU;
  msg[8] = u ? u->beyondFlag : 0;
  msg[9] = u ? u->lessFlag : 0;
  msg[10] = u ? u->overFlag : 0;
  msg[11] = u ? u->truncFlag : 0;
}

void ManTakeConditions(const uint8_t *msg) {
  UArea *u = pGlobalU;
  if (!u) return;
  u->beyondFlag = msg[8];
  u->lessFlag = msg[9];
  u->overFlag = msg[10];
  u->truncFlag = msg[11];
}

// Turns an error reply into the caller's error state: error cell, extended text and file name. A
// reply too short for a field gives FH_I82 or error 16 in its place.
FhErrorCode ManTakeErrorReply(const uint8_t *msg, uint32_t length) {
  GlobalFhData *g = G();
  // Every field is read only where the reply reaches.
  FhErrorCode result = length >= kOffField4 ? static_cast<FhErrorCode>(GetU32(msg + kOffField3)) : FH_I82;
  int32_t error = length >= kOffErrorText ? static_cast<int32_t>(GetU32(msg + kOffField4)) : 16;
  // One byte more than is copied, zeroed at the start, so the text is terminated even when the
  // reply has no zero byte.
  char text[kErrorTextKept + 1] = {};
  for (uint32_t i = 0; i < kErrorTextKept && kOffErrorText + i < length && msg[kOffErrorText + i]; i++)
    text[i] = static_cast<char>(msg[kOffErrorText + i]);
  char name[241] = {};
  for (uint32_t i = 0; i < 240 && kOffErrorName + i < length && msg[kOffErrorName + i]; i++)
    name[i] = static_cast<char>(msg[kOffErrorName + i]);
  if (g->errorCell) *g->errorCell = error;
  memcpy(g->extErrorText, text, sizeof text);
  FhMoveNameToUFcbName(FH_NAME_ONLY, name);
  return result;
}

// Records a transport error and returns FH_I81. With a connection given, its msgBuffer is also
// overwritten with a matching error reply; passing null keeps the buffer as it is. Text must not
// point into that buffer, which is cleared before the text is copied.
FhErrorCode ManSetSocketError(int error, ConnRecord *c, const char *text) {
  GlobalFhData *g = G();
  char own[kErrorTextKept + 1];
  if (!text) {
    snprintf(own, sizeof own, "Socket Error %d", ZorSockError());
    text = own;
  }
  if (g->errorCell) *g->errorCell = error;
  if (c && c->msgBuffer) {
    uint8_t *m = c->msgBuffer;
    memset(m, 0, kErrorReplyLength);
    PutU32(m, kErrorReplyLength);
    PutU32(m + kOffCode, kReplyError);
    PutU32(m + kOffField3, FH_I81);
    PutU32(m + kOffField4, static_cast<uint32_t>(error));
    memcpy(m + kOffErrorText, text, strnlen(text, kErrorTextKept));
  }
  snprintf(g->extErrorText, sizeof g->extErrorText, "%s", text);
  return FH_I81;
}

// The keep-alive option is off while the host's hook runs and comes back only if it was on before.
// Returns the hook's answer, or 0 without a hook.
uint8_t ManCallEventHook(uint8_t code) {
  GlobalFhData *g = G();
  if (!g || !g->EventPollFnc) return 0;
  uint32_t was = g->options & FH_OPT_KEEPALIVE;
  g->options &= ~FH_OPT_KEEPALIVE;
  uint8_t r = g->EventPollFnc(code);
  g->options |= was;
  return r;
}

// Can be called again on a closed connection. The dead mark makes later sends and receives fail at
// once, until a reconnection clears it.
void ManCloseSocket(ConnRecord *c, bool abortive) {
  if (c->socket >= 0) {
    if (abortive) {
      // Lingering for zero seconds makes the close reset the connection and drop unsent data.
      linger l = {1, 0};
      gNet.setsockopt(c->socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    gNet.close(c->socket);
  }
  c->socket = -1;
  c->dead = 1;
}

// Sends all bytes or returns -1. In reconnect mode it also numbers the frame and keeps a copy, so
// data must be writable.
int ManSockSend(ConnRecord *c, uint8_t *data, uint32_t length) {
  GlobalFhData *g = G();
  if (c->dead || c->socket < 0) {
    errno = kErrDead;
    return -1;
  }
  if (c->reconnectMode && length >= 5) {
    if (length > g->resendBufferSize) {
      OsFree(g->resendBuffer);
      // Always above the length asked for: 1500 and 1024 bytes both get 2048.
      uint32_t size = length / 1024 * 1024 + 1024;
      g->resendBuffer = gRemoteAlloc(size);
      g->resendBufferSize = g->resendBuffer ? size : 0;
      if (!g->resendBuffer) g->resendLength = 0;
    }
    if (g->resendBuffer) {
      // Two bits, one past the last number received: after 3 comes 0. They go into the length
      // word, which is not enciphered.
      uint32_t seq = (c->lastInSeq + 1) & 3;
      c->lastOutSeq = seq;
      PutU32(data, (GetU32(data) & ~kLenSeqMask) | seq << kLenSeqShift);
      g->resendLength = length;
      // The copy is taken after packing, cipher and numbering, so it can go out again byte for
      // byte.
      memcpy(g->resendBuffer, data, length);
    } else {
      // Without a copy a lost frame could not be repeated, so the connection goes on without
      // reconnection.
      c->reconnectMode = 0;
    }
  }
  uint32_t sent = 0;
  while (sent < length) {
    gNetCounts.sends++;
    ssize_t n = gNet.send(c->socket, data + sent, length - sent, MSG_NOSIGNAL);
    // An interrupted send is repeated, and a partial one continues with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<uint32_t>(n);
  }
  return 0;
}

// Returns the number of bytes, -1 for an error, or 0 when the peer closed, the connection was dead
// or the budget ran out; errno tells the last two apart.
int ManSockRecv(ConnRecord *c, uint8_t *buffer, uint32_t length) {
  GlobalFhData *g = G();
  if (c->dead || c->socket < 0) {
    errno = kErrDead;
    return 0;
  }
  // A number of waits, one for each five seconds. Without reconnection the time is held between
  // 300 and 3600 seconds and 0 means the maximum, so a setting of 100 gives 60 and 0 gives 720.
  // While logging off a single wait must do.
  int32_t budget;
  if (c->reconnectMode) {
    budget = static_cast<int32_t>(c->reconnectWait / 5);
  } else if (!c->loggingOff) {
    uint32_t t = g->dmReceiveTime;
    if (t == 0 || t > 3600) t = 3600;
    if (t < 300) t = 300;
    budget = static_cast<int32_t>(t / 5);
  } else {
    budget = 0;
  }
  for (;;) {
    pollfd p = {c->socket, POLLIN | POLLPRI, 0};
    gNetCounts.polls++;
    int r = gNet.poll(&p, 1, kNetWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r > 0) {
      // A hang-up alone is no failure yet: data may still be queued, and the receive below
      // delivers it or reports the end with 0.
      if ((p.revents & (POLLPRI | POLLERR | POLLNVAL)) || !(p.revents & (POLLIN | POLLHUP))) return -1;
      for (;;) {
        gNetCounts.recvs++;
        ssize_t n = gNet.recv(c->socket, buffer, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
      }
    }
    if (--budget < 0) {
      errno = kErrBudget;
      return 0;
    }
    // Each empty wait counts as activity and gives the host's hook a turn.
    c->lastActivity = gNet.now();
    ManCallEventHook(0);
  }
}

int ManSendMsg(ConnRecord *c) {
  uint32_t word = GetU32(c->msgBuffer);
  // Null is passed so that the request stays in msgBuffer.
  if (!RequestFits(c, word)) return ManSetSocketError(16, nullptr, "Bad Message Size Error!");
  return SendFrom(c, c->msgBuffer, word);
}

int ManRecvMsg(ConnRecord *c, uint8_t shortReply) {
  GlobalFhData *g = G();
  // The limit is what both sides agreed, not msgCapacity, which can be larger after local growth
  // the server has not yet heard of.
  uint32_t limit = shortReply ? kMsgHead : c->msgAgreed;
  uint8_t *msg = c->msgBuffer;
  uint32_t word = 0;
  int got = RecvFrame(c, msg, limit, kCompressedMin, &word);
  if (got < 0) return got;
  uint32_t count = static_cast<uint32_t>(got);
  // Must come before the next read of msg + 4, since the unpacked length there is enciphered too.
  Cipher(c, 2, msg + 4, count - 4);
  Count(kMsgsRecv, 1);
  if (word & kLenCompressed) {
    Count(kBytesRecv, word & kLenMask);
    Count(kZipRecv, count);
    uint32_t whole = GetU32(msg + 4);
    // The stated length is checked before unpacking, because the result goes back into this same
    // buffer.
    if (whole > limit) return -4;
    if (whole < kMsgHead) return -5;
    if (FhRecvMsgDeCompress(c) != 0) {
      if (g->errorCell) *g->errorCell = 30;
      PutU32(msg + kOffField3, FH_I82);
      PutU32(msg + kOffField4, 30);
      strcpy(reinterpret_cast<char *>(msg + kOffErrorText), "Decompression Error!");
      snprintf(g->extErrorText, sizeof g->extErrorText, "Decompression Error!");
      return -3;
    }
  } else {
    // RecvFrame let through anything from the shortest packed message up; a plain one must have a
    // whole head.
    if (count < kMsgHead) return -5;
    Count(kBytesRecv, count);
    Count(kPlainRecv, count);
  }
  c->lastActivity = gNet.now();
  ManCallEventHook(0);
  return 0;
}

// The caller has checked the size. Everything that can fail comes before the old buffer is freed,
// so a 0 leaves the connection as it was. Only the size field is carried into the new buffer, and
// pointers into the old one are no longer valid.
int ManAcceptBufferSize(ConnRecord *c) {
  uint32_t size = GetU32(c->msgBuffer + kOffField3);
  uint8_t *fresh = static_cast<uint8_t *>(gRemoteAlloc(size));
  if (!fresh) return 0;
  if (G()->compressionOn == 1 && FhVerCompressBufferSize(size, 1) != 0) {
    OsFree(fresh);
    return 0;
  }
  OsFree(c->msgBuffer);
  c->msgBuffer = fresh;
  PutU32(fresh + kOffField3, size);
  c->msgCapacity = c->msgAgreed = size;
  return 1;
}

int ManTryReconnect(ConnRecord *c) { return c->reconnectMode ? ManReconnect(c) : 0; }

// Opens a new socket, identifies the old session and does what the server asks about the
// interrupted request. Overwrites msgBuffer; returns 1 when the exchange can go on, otherwise 0
// with the socket closed.
int ManReconnect(ConnRecord *c) {
  GlobalFhData *g = G();
  ManCloseSocket(c, true);
  int32_t fd = -1;
  if (ZorSockCreate(&fd, &c->localAddr, 0) != 0) return 0;
  gNetCounts.connects++;
  if (gNet.connect(fd, reinterpret_cast<const sockaddr *>(c->serverAddr.bytes), sizeof(sockaddr_in)) != 0) {
    gNet.close(fd);
    return 0;
  }
  int one = 1;
  gNet.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->socket = fd;
  c->dead = 0;
  // Off during the handshake, so that a failure in it does not start another reconnection and its
  // messages neither take numbers nor replace the stored frame. It comes back only on full
  // success.
  c->reconnectMode = 0;
  uint8_t *m = c->msgBuffer;
  memset(m, 0, kReconnectLength);
  PutU32(m, kReconnectLength);
  PutU32(m + kOffCode, kReqReconnect);
  PutU32(m + FieldOffset(3), c->logonId1);
  PutU32(m + FieldOffset(4), c->logonId2);
  PutU32(m + FieldOffset(5), c->lastInSeq);
  PutU32(m + FieldOffset(6), c->lastOutSeq);
  // The handshake runs with key mode 0, in which BasicEncryption leaves data alone. The mode is
  // restored whether or not it worked.
  uint32_t mode = c->keys.mode;
  c->keys.mode = 0;
  // The answer must hold the field that says what to send.
  bool ok = DoSocketMsg(c, 1) == 0 && ManRecvMsg(c, 0) == 0 && GetU32(c->msgBuffer + kOffCode) == kReplyReconnect &&
            (GetU32(c->msgBuffer) & kLenMask) >= kOffField4;
  c->keys.mode = mode;
  if (!ok) {
    ManCloseSocket(c, false);
    return 0;
  }
  // With 1 the stored frame goes out again as it is, with 2 a resend request goes out, and for
  // other values nothing is sent and the caller just waits for the reply.
  uint32_t how = GetU32(c->msgBuffer + kOffField3);
  int rc = 0;
  if (how == 1) {
    rc = g->resendBuffer && g->resendLength ? ManSockSend(c, static_cast<uint8_t *>(g->resendBuffer), g->resendLength) : -1;
  } else if (how == 2) {
    memset(m = c->msgBuffer, 0, kMsgHead);
    PutU32(m, kMsgHead);
    PutU32(m + kOffCode, kReqResend);
    rc = ManSendMsg(c);
  }
  if (rc != 0) {
    ManCloseSocket(c, false);
    return 0;
  }
  c->reconnectMode = 1;
  return 1;
}

extern "C" {

FhErrorCode DoSocketMsg(ConnRecord *c, uint8_t shortReply) {
  // Read before the send, which may encipher the buffer and is followed by a reply in the same
  // place.
  uint32_t code = GetU32(c->msgBuffer + kOffCode);
  int rc = ManSendMsg(c);
  if (rc) return SendStatus(c, rc);
  ManCallEventHook(0);
  for (;;) {
    FhErrorCode failed = 0;
    int got = RecvReply(c, shortReply, "Connection Lost Error!", "Bad Message Size Error!", &failed);
    if (got == kReplyAgain) continue;
    if (got == kReplyFailed) return failed;
    uint8_t *m = c->msgBuffer;
    uint32_t length = GetU32(m) & kLenMask;
    uint32_t reply = GetU32(m + kOffCode);
    // The server may ask for another buffer size before it replies. After the answer the loop
    // waits for the real reply, and msgBuffer is fetched anew because it may have been replaced.
    if (reply == kBufferSize) {
      rc = AnswerBufferSize(c, length, code != kBufferSize);
      if (rc) return SendStatus(c, rc);
      continue;
    }
    if (reply == kReplyError) return ManTakeErrorReply(m, length);
    ManTakeConditions(m);
    return 0;
  }
}

// Zero seconds is a plain exchange and all ones an exchange without reconnection. Other values
// replace reconnectWait for this call, and ManSockRecv uses that only in reconnect mode: 60
// seconds there are 12 waits.
FhErrorCode DoSocketMsgTimed(ConnRecord *c, uint8_t shortReply, uint32_t seconds) {
  if (seconds == 0) return DoSocketMsg(c, shortReply);
  if (seconds == 0xFFFFFFFFu) {
    uint8_t mode = c->reconnectMode;
    c->reconnectMode = 0;
    FhErrorCode st = DoSocketMsg(c, shortReply);
    c->reconnectMode = mode;
    return st;
  }
  uint32_t wait = c->reconnectWait;
  c->reconnectWait = seconds;
  FhErrorCode st = DoSocketMsg(c, shortReply);
  c->reconnectWait = wait;
  return st;
}

// With compression in use, the four bytes before data must be writable and belong to the caller,
// because the length word is put there.
FhErrorCode DoSocketData(ConnRecord *c, void *data, uint32_t length) {
  GlobalFhData *g = G();
  uint8_t *d = static_cast<uint8_t *>(data);
  if (length > kMaxMessage - 4) return ManSetSocketError(16, c, "Bad Message Size Error 2!");
  Count(kMsgsSent, 1);
  Count(kBytesSent, length);
  uint8_t *out = d;
  uint32_t outLength = length;
  uint32_t cipherFrom = 0;
  if (CompressionInUse(c)) {
    if (FhVerCompressBufferSize(length + 4, 1) != 0) return SendStatus(c, -1);
    // Gives the stream the shape of a message, so FhSendCompress can handle it. If packing does
    // not pay, the stream still goes out with this word in front.
    PutU32(d - 4, length + 4);
    CompressRequest r = {d - 4, g->compressBuffer, length + 4, g->compressBufferSize, 0};
    int rc = FhSendCompress(&r);
    if (rc) return SendStatus(c, rc);
    out = static_cast<uint8_t *>(r.destination);
    outLength = r.length;
    // With a length word in front, the cipher starts after it; a stream without one is enciphered
    // from its first byte.
    cipherFrom = 4;
    Count(r.compressed ? kZipSent : kPlainSent, outLength);
  } else {
    Count(kPlainSent, length);
  }
  Cipher(c, 1, out + cipherFrom, outLength - cipherFrom);
  if (ManSockSend(c, out, outLength) != 0 && !ManTryReconnect(c)) return ManSetSocketError(9, c, nullptr);
  ManCallEventHook(0);
  for (;;) {
    FhErrorCode failed = 0;
    int got = RecvReply(c, 0, "Connection Lost Error 2!", "Bad Message Size Error 2!", &failed);
    if (got == kReplyAgain) continue;
    if (got == kReplyFailed) return failed;
    uint8_t *m = c->msgBuffer;
    uint32_t mlength = GetU32(m) & kLenMask;
    uint32_t reply = GetU32(m + kOffCode);
    if (reply == kBufferSize) {
      // A stream's reply is no place to change the buffer: refused, and
      // the real reply is still to come.
      int rc = AnswerBufferSize(c, mlength, false);
      if (rc) return SendStatus(c, rc);
      continue;
    }
    ManTakeConditions(m);
    if (reply == kReplyError) return ManTakeErrorReply(m, mlength);
    return 0;
  }
}

FhErrorCode DoSocketDataIndirect(ConnRecord *c, const void *data, uint32_t length) {
  // The send numbers, compresses or enciphers in place; only a plain
  // stream on a connection that does none of it may go from the caller's
  // bytes.
  if (!CompressionInUse(c) && c->keys.mode == 0 && !c->reconnectMode)
    return DoSocketData(c, const_cast<void *>(data), length);
  if (length > kMaxMessage - 4) return ManSetSocketError(16, c, "Bad Message Size Error 2!");
  // The four extra bytes are the room DoSocketData needs in front of the data.
  uint8_t *copy = static_cast<uint8_t *>(gRemoteAlloc(length + 4));
  if (!copy) return ManSetSocketError(1, c, "Out Of Memory");
  memcpy(copy + 4, data, length);
  FhErrorCode st = DoSocketData(c, copy + 4, length);
  OsFree(copy);
  return st;
}

// Fetches up to length bytes into the connection's data block. Earlier contents and pointers into
// the block are lost when it has to grow.
FhErrorCode DoSocketGetData(ConnRecord *c, uint32_t length) {
  if (length > kMaxMessage - 4) return ManSetSocketError(16, c, "Bad Message Size Error!");
  if (c->dataCapacity < length) {
    uint8_t *block = static_cast<uint8_t *>(gRemoteAlloc(length + 4));
    if (!block) {
      uint8_t *m = c->msgBuffer;
      memset(m, 0, kMsgHead);
      PutU32(m, kMsgHead);
      // Without room the server is told that the data will not be taken. The old block stays in
      // place.
      PutU32(m + kOffCode, kReqRefuseData);
      (void)DoSocketMsg(c, 0);
      return FH_U09;
    }
    OsFree(c->dataBlock);
    c->dataBlock = block;
    // The block starts with a four-byte length word and dataPtr points behind it; dataCapacity
    // does not count that word.
    c->dataPtr = block + 4;
    c->dataCapacity = length;
  }
  uint8_t *m = c->msgBuffer;
  memset(m, 0, kMsgHead);
  PutU32(m, kMsgHead);
  PutU32(m + kOffCode, kReqGetData);
  int rc = ManSendMsg(c);
  if (rc) return SendStatus(c, rc);
  ManCallEventHook(0);
  FhErrorCode st = ManRecvData(c, length + 4);
  if (st) return st;
  ManCallEventHook(0);
  return 0;
}

} // extern "C"

// Limit includes the length word and may be at most dataCapacity + 4, because a plain stream is
// stored without another check. On success dataBlock starts with the number of data bytes.
FhErrorCode ManRecvData(ConnRecord *c, uint32_t limit) {
  GlobalFhData *g = G();
  bool zip = g->compressionOn == 1;
  uint8_t *buffer;
  uint32_t word = 0;
  int got;
  // The buffer is chosen again on each pass, since the messages of a reconnection can replace the
  // shared compression buffer.
  for (;;) {
    if (zip) {
      if (FhVerCompressBufferSize(limit, 0) != 0) return ManSetSocketError(1, nullptr, "Out Of Memory");
      buffer = static_cast<uint8_t *>(g->compressBuffer);
    } else {
      buffer = c->dataBlock;
    }
    got = RecvFrame(c, buffer, limit, 4, &word);
    if (got == -1 || got == -2) {
      if (ManTryReconnect(c)) continue;
      return got == -1 ? ManSetSocketError(9, nullptr, nullptr)
                       : ManSetSocketError(14, nullptr, "Connection Lost Error!");
    }
    if (got < 0) return ManSetSocketError(16, nullptr, "Bad Message Size Error!");
    break;
  }
  uint32_t count = static_cast<uint32_t>(got);
  Cipher(c, 2, buffer + 4, count - 4);
  Count(kMsgsRecv, 1);
  auto fail30 = [&]() {
    if (g->errorCell) *g->errorCell = 30;
    snprintf(g->extErrorText, sizeof g->extErrorText, "Decompression Error!");
    return static_cast<FhErrorCode>(FH_I82);
  };
  if (word & kLenCompressed) {
    // Only a client that asked for compression can take a compressed
    // stream, and it must come out exactly as long as it says.
    if (!zip || count < kCompressedMin) return fail30();
    uint32_t whole = GetU32(buffer + 4);
    Count(kBytesRecv, whole);
    Count(kZipRecv, count);
    // The stated length includes its own word, so four less must fit the data block.
    if (whole < 4 || whole - 4 > c->dataCapacity) return fail30();
    if (FhRecvDataDeCompress(c, buffer, count) != 0 || GetU32(c->dataBlock) != whole - 4) return fail30();
    return 0;
  }
  Count(kBytesRecv, count);
  Count(kPlainRecv, count);
  // With compression on, a plain stream was also received in the shared buffer and has to be
  // moved; otherwise it is already in place.
  if (zip) memcpy(c->dataPtr, buffer + 4, count - 4);
  PutU32(c->dataBlock, count - 4);
  return 0;
}

extern "C" {

// Proposes the present msgCapacity, which the caller sets beforehand. The server's consent makes
// it the agreed size, and a failure takes the capacity back to the last agreed one. The request
// overwrites msgBuffer.
int FhSendMsgBufferSize(ConnRecord *c) {
  uint8_t *m = c->msgBuffer;
  memset(m, 0, kBufferSizeLength);
  PutU32(m, kBufferSizeLength);
  PutU32(m + kOffCode, kBufferSize);
  PutU32(m + kOffField3, c->msgCapacity);
  if (DoSocketMsg(c, 0) == 0) {
    c->msgAgreed = c->msgCapacity;
    return 1;
  }
  c->msgCapacity = c->msgAgreed;
  return 0;
}

int ResizeMsgBuffer(ConnRecord *c, uint32_t size) {
  uint32_t want = RoundUp(size, 1024);
  if (want > kMaxMessage) return 0;
  // Allocated before the server is asked, so that a size it agrees to can really be provided.
  uint8_t *fresh = static_cast<uint8_t *>(gRemoteAlloc(want));
  if (!fresh) return 0;
  if (G()->compressionOn == 1 && FhVerCompressBufferSize(want, 1) != 0) {
    OsFree(fresh);
    return 0;
  }
  // Only the number changes for now: the exchange still runs in the old buffer. The old contents
  // are not carried over.
  c->msgCapacity = want;
  if (!FhSendMsgBufferSize(c)) {
    OsFree(fresh);
    return 0;
  }
  OsFree(c->msgBuffer);
  c->msgBuffer = fresh;
  c->msgCapacity = c->msgAgreed = want;
  return 1;
}

// Grows the buffer while a list is being packed into it, keeping the contents and moving the
// caller's position. The server is not told, so msgAgreed stays behind msgCapacity.
int FhIncreaseMainMsgBufferSize(ConnRecord *c, uint32_t **position, uint32_t *freeWords,
                                uint32_t wordsNeeded) {
  uint8_t *old = c->msgBuffer;
  uint8_t *pos = reinterpret_cast<uint8_t *>(*position);
  // With capacity 4096, 10 words free and 110 needed, 400 bytes are missing; 4496 rounds up to
  // 5120, and the free count rises by 256 to 266.
  uint64_t more = wordsNeeded > *freeWords ? uint64_t{wordsNeeded - *freeWords} * 4 : 0;
  uint32_t want = RoundUp(more + c->msgCapacity, 1024);
  // Even when enough words are free the buffer grows, so a success always means more room.
  if (want <= c->msgCapacity) want = RoundUp(uint64_t{c->msgCapacity} + 1, 1024);
  uint8_t *fresh = want <= kMaxMessage && pos >= old && pos <= old + c->msgCapacity
                       ? static_cast<uint8_t *>(gRemoteAlloc(want))
                       : nullptr;
  if (fresh && G()->compressionOn == 1 && FhVerCompressBufferSize(want, 1) != 0) {
    OsFree(fresh);
    fresh = nullptr;
  }
  if (!fresh) {
    // The capacity falls back to the agreed size, while buffer, position and free count stay as
    // they were.
    c->msgCapacity = c->msgAgreed;
    return 0;
  }
  *position = reinterpret_cast<uint32_t *>(fresh + (pos - old));
  *freeWords += (want - c->msgCapacity) / 4;
  memcpy(fresh, old, c->msgCapacity);
  OsFree(old);
  c->msgBuffer = fresh;
  c->msgCapacity = want;
  return 1;
}

// Enlarges the data block, not msgBuffer, by at least 1024 bytes: 1000 becomes 2048. The contents
// are not copied, and a failure keeps the old block.
int FhIncreaseMsgBufferSize(ConnRecord *c) {
  uint32_t want = RoundUp(uint64_t{c->dataCapacity} + 1024, 256);
  if (want > kMaxMessage) return 0;
  uint8_t *block = static_cast<uint8_t *>(gRemoteAlloc(want + 4));
  if (!block) return 0;
  OsFree(c->dataBlock);
  c->dataBlock = block;
  c->dataPtr = block + 4;
  c->dataCapacity = want;
  return 1;
}

} // extern "C"
