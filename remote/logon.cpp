// logon.cpp - connection records: logon (address choice with alternates,
// the logon request and reply, reconnect eligibility, key agreement,
// client information, program name) and logoff after the last user.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/remote.h"
#include "remote/wire.h"


namespace {

// Turns a server address into a usable ConnRecord. A live record for that address is shared by
// raising useCount; otherwise a new one is connected, logged on, linked into the global list and
// taken through key agreement and client information. The record owns its socket and two buffers,
// and msgBuffer carries both requests and replies, so a reply must be read before the next request
// is built. Logon failures end in Fail, which frees the record but does not unlink it. Logoff
// undoes all this once the last user has gone.
constexpr uint32_t kNameMax = 255;

// User area flags that a logon puts back after its exchanges, so the caller finds them as they
// were.
struct SavedFlags {
  uint8_t beyond, less, trunc, over;
};

SavedFlags SaveFlags() {
  UArea *u = pGlobalU;
  if (!u) return {};
  return {u->beyondFlag, u->lessFlag, u->truncFlag, u->overFlag};
}

void RestoreFlags(const SavedFlags &s) {
  UArea *u = pGlobalU;
  if (!u) return;
  u->beyondFlag = s.beyond;
  u->lessFlag = s.less;
  u->truncFlag = s.trunc;
  u->overFlag = s.over;
}

// Clears the whole message first, so fields and string terminators that are not written go out as
// zero. The length includes the head and must fit msgBuffer.
void Head(uint8_t *m, uint32_t length, uint32_t code) {
  memset(m, 0, length);
  PutU32(m, length);
  PutU32(m + kOffCode, code);
}

// Does not touch the global list: a linked record must go through Unlink first. A negative socket
// means there is none to close.
void FreeRecord(ConnRecord *c) {
  if (c->socket >= 0) gNet.close(c->socket);
  OsFree(c->dataBlock);
  OsFree(c->msgBuffer);
  OsFree(c);
}

// Walks the links themselves rather than the records, so the list head needs no special case; a
// record that is not listed changes nothing.
void Unlink(ConnRecord *c) {
  GlobalFhData *g = pGlobalFhData;
  ConnRecord **p = reinterpret_cast<ConnRecord **>(&g->connectionList);
  while (*p && *p != c)
    p = &(*p)->next;
  if (*p) *p = c->next;
  c->next = nullptr;
}

uint32_t BoundedLength(const char *s) { return s ? static_cast<uint32_t>(strnlen(s, kNameMax)) : 0; }

void BuildClientInfo(ConnRecord *c) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  uint32_t ml = BoundedLength(g->machineName), ul = BoundedLength(g->userName);
  // Each count includes a terminating zero, or is 0 for an absent name. Names of 4 and 3
  // characters give 5 and 4, hence a length of 135, with the names at 100 and 105 and the
  // extensions at 109. Two names of 255 give the maximum, 638.
  uint32_t m = ml ? ml + 1 : 0, un = ul ? ul + 1 : 0;
  uint32_t length = 126 + m + un;
  uint8_t *b = c->msgBuffer;
  Head(b, length, kReqClientInfo);
  PutU32(b + 12, g->options);
  memcpy(b + 16, gKeyLogon, 8);
  PutU32(b + 24, m);
  PutU32(b + 28, un);
  PutU32(b + 32, g->hostSetting1);
  PutU32(b + 36, g->yieldPeriod);
  PutU32(b + 40, 21);
  b[61] = g->hostFlag1;
  b[62] = g->fixedWriteBlank;
  b[63] = g->rawOpenSetting;
  b[64] = g->sharedOpenNoCheck;
  b[65] = g->hostFlag2;
  b[66] = g->nameCompareMode;
  b[67] = g->eorAutoDetect;
  b[68] = g->hostFlag3;
  b[69] = g->checkDrn;
  b[70] = u ? u->caseMode : 0;
  b[81] = u ? u->readClearFlag : 0;
  b[82] = u ? u->eorInsideLength : 0;
  b[83] = g->defaultEorType;
  b[84] = g->hostFlag4;
  memcpy(b + 85, g->hostText1, 4);
  memcpy(b + 90, g->hostText2, 4);
  memcpy(b + 95, g->hostText3, 4);
  uint8_t *p = b + 100;
  if (m) memcpy(p, g->machineName, ml);
  p += m;
  if (un) memcpy(p, g->userName, ul);
  p += un;
  if (u) {
    memcpy(p, u->defaultExtText, 4);
    memcpy(p + 4, u->defaultExtIsam, 4);
    memcpy(p + 8, u->defaultExtAam, 4);
    memcpy(p + 12, u->defaultExt4, 4);
    memcpy(p + 16, u->defaultExt5, 4);
    p[20] = static_cast<uint8_t>(u->extSeparator);
  }
}

void SendProgramName(ConnRecord *c) {
  UArea *u = pGlobalU;
  uint32_t n = u ? static_cast<uint32_t>(strnlen(u->programName, sizeof u->programName - 1)) : 0;
  // 12 bytes before the name, the name and its zero: 8 characters make 21 bytes.
  Head(c->msgBuffer, 13 + n, kReqProgramName);
  if (n) memcpy(c->msgBuffer + 12, u->programName, n);
  (void)DoSocketMsg(c, 0);
}

// A failure of the logon: errorCell and text as given (text null leaves
// them as an exchange set them).
ConnRecord *Fail(int32_t *result, FhErrorCode code, int error, const char *text, bool socketText,
                 ConnRecord *c, const SavedFlags *flags) {
  GlobalFhData *g = pGlobalFhData;
  if (error >= 0) {
    // Taken before anything below, such as closing the socket in FreeRecord, can change it.
    int e = ZorSockError();
    if (g->errorCell) *g->errorCell = error;
    if (socketText)
      snprintf(g->extErrorText, sizeof g->extErrorText, "Socket Error %d", e);
    else if (text)
      snprintf(g->extErrorText, sizeof g->extErrorText, "%s", text);
  }
  *result = code;
  if (c) FreeRecord(c);
  if (flags) RestoreFlags(*flags);
  return nullptr;
}

// The outcome of a receive that ManRecvMsg reported as failed, recorded
// as the exchange records it.
FhErrorCode RecvFailure(ConnRecord *c, int r) {
  // Code -3 yields I82 without recording a socket error here; any value not listed counts as a bad
  // message size.
  switch (r) {
  case -1: return ManSetSocketError(9, c, nullptr);
  case -2: return ManSetSocketError(14, c, "Connection Lost Error!");
  case -3: return FH_I82;
  default: return ManSetSocketError(16, c, "Bad Message Size Error!");
  }
}

int Connect(int32_t fd, const FhSockAddr &to) {
  gNetCounts.connects++;
  return gNet.connect(fd, reinterpret_cast<const sockaddr *>(to.bytes), sizeof(sockaddr_in));
}

} // namespace

extern "C" {

ConnRecord *LogonToFileManager(FmanagerInfo *info, int32_t *result) {
  int32_t own;
  if (!result) result = &own;
  *result = 0;
  GlobalFhData *g = pGlobalFhData;
  if (!g || !info) return Fail(result, FH_I81, 1, nullptr, false, nullptr, nullptr);
  if (info->magic1 == __builtin_bswap32(FH_FMINFO_MAGIC1) &&
      info->magic2 == __builtin_bswap32(FH_FMINFO_MAGIC2)) {
    // Both magic words reversed mean that info has the other byte order; a family of 0x0200
    // becomes 2.
    info->family = __builtin_bswap16(info->family);
    info->port = __builtin_bswap16(info->port);
  } else if (info->magic1 != FH_FMINFO_MAGIC1 || info->magic2 != FH_FMINFO_MAGIC2) {
    return Fail(result, FH_I82, 2, nullptr, false, nullptr, nullptr);
  }
  // 2 is AF_INET; Connect passes the address with the size of a sockaddr_in.
  if (info->family != 2) return Fail(result, FH_I82, 1, nullptr, false, nullptr, nullptr);
  if (ZorSockStartup(0) != 0) return Fail(result, FH_I81, 6, nullptr, true, nullptr, nullptr);
  char host[256];
  // Copies at most 255 bytes and adds the zero, so info->host need not be terminated.
  size_t hn = strnlen(info->host, sizeof host - 1);
  memcpy(host, info->host, hn);
  host[hn] = 0;
  FhSockAddr server;
  if (ZorSockResolveAddr(&server, host, nullptr, info->port) != 0)
    return Fail(result, FH_I81, 7, nullptr, true, nullptr, nullptr);

  for (ConnRecord *c = static_cast<ConnRecord *>(g->connectionList); c; c = c->next) {
    if (c->dead) continue;
    // Comparing both addresses finds a connection that moved to an alternate under its original
    // address too. The whole structure is compared, so unused bytes must match as well. Each
    // successful return adds a user that a later logoff must take away.
    if (!memcmp(&c->primaryAddr, &server, sizeof server) || !memcmp(&c->serverAddr, &server, sizeof server)) {
      c->useCount++;
      return c;
    }
  }
  // In this mode a second connection is refused with error 13 while the list holds any record,
  // even a dead one.
  if (g->serverSideDm == 1 && g->connectionList) return Fail(result, FH_I81, 13, nullptr, false, nullptr, nullptr);

  ConnRecord *c = static_cast<ConnRecord *>(gRemoteAlloc(sizeof(ConnRecord)));
  if (!c) return Fail(result, FH_I81, 1, nullptr, false, nullptr, nullptr);
  memset(c, 0, sizeof *c);
  // Must be set before the first Fail that gets c: 0 is a valid descriptor, and FreeRecord would
  // close it.
  c->socket = -1;
  c->msgBuffer = static_cast<uint8_t *>(gRemoteAlloc(kMinMsgBuffer));
  c->dataBlock = static_cast<uint8_t *>(gRemoteAlloc(kNewDataArea + 4));
  if (!c->msgBuffer || !c->dataBlock) return Fail(result, FH_I81, 1, nullptr, false, c, nullptr);
  memset(c->msgBuffer, 0, kMinMsgBuffer);
  // The data area starts 4 bytes into the block; FreeRecord must free dataBlock, not this pointer.
  c->dataPtr = c->dataBlock + 4;
  c->dataCapacity = kNewDataArea;
  c->msgCapacity = c->msgAgreed = kMinMsgBuffer;
  char local[sizeof g->localIp];
  size_t ln = strnlen(g->localIp, sizeof local - 1);
  memcpy(local, g->localIp, ln);
  local[ln] = 0;
  (void)ZorSockResolveAddr(&c->localAddr, local, nullptr, 0);
  c->primaryAddr = c->serverAddr = server;

  SavedFlags flags = SaveFlags();
  int alternate = 0;
  FhErrorCode st = 0;
  uint32_t reply = 0;
  // Each pass takes one address through connect, logon request and reply. Any failure, an error
  // reply included, moves on to the next alternate. When none is left, st and reply describe the
  // last attempt and are judged after the loop. The alternate index runs on across both loops, so
  // refused connects and refused logons use up the same list.
  for (;;) {
    int32_t fd;
    if (ZorSockCreate(&fd, &c->localAddr, 0) != 0) return Fail(result, FH_I81, 8, nullptr, true, c, &flags);
    // Every address gets a socket of its own: a socket whose connect
    // failed is in no state to connect again.
    while (Connect(fd, c->serverAddr) != 0) {
      // Saved because the close and the search for an alternate can overwrite errno, and Fail
      // reports the connect's error.
      int e = errno;
      gNet.close(fd);
      if (ZorSockGetAltIp(&c->primaryAddr, &c->serverAddr, g->alternateManagers, alternate) != 0) {
        errno = e;
        return Fail(result, FH_I81, 5, nullptr, true, c, &flags);
      }
      alternate++;
      if (ZorSockCreate(&fd, &c->localAddr, 0) != 0) return Fail(result, FH_I81, 8, nullptr, true, c, &flags);
    }
    c->socket = fd;
    c->dead = 0;
    uint8_t *m = c->msgBuffer;
    Head(m, kLogonLength, kReqLogon);
    PutU32(m + 12, 9502);
    PutU32(m + 16, 9001);
    PutU32(m + 20, g->hostValue);
    g->options |= FH_OPT_LOGGED_ON;
    // The logon request goes out in mode 0 on every attempt; mode 1 is set only after the server
    // has accepted it.
    c->keys.mode = 0;
    st = DoSocketMsg(c, 1);
    RestoreFlags(flags);
    reply = 0;
    if (st == 0) {
      int r = ManRecvMsg(c, 0);
      if (r != 0)
        st = RecvFailure(c, r);
      else
        reply = GetU32(c->msgBuffer + kOffCode);
    }
    if (st == 0 && reply == kReplyLogon) break;
    if (ZorSockGetAltIp(&c->primaryAddr, &c->serverAddr, g->alternateManagers, alternate) != 0) break;
    alternate++;
    gNet.close(c->socket);
    // Keeps FreeRecord from closing the same descriptor again if creating the next socket fails.
    c->socket = -1;
  }
  uint8_t *m = c->msgBuffer;
  uint32_t length = GetU32(m) & kLenMask;
  // Passing -1 keeps the error cell and text that the failed exchange set.
  if (st) return Fail(result, st, -1, nullptr, false, c, &flags);
  if (reply == kReplyError) return Fail(result, ManTakeErrorReply(m, length), -1, nullptr, false, c, &flags);
  // A short reply is refused as well, because the fields read below would lie beyond it. The
  // server is sent a logoff before the record is dropped.
  if (reply != kReplyLogon || length < kLogonReplyMin) {
    Head(c->msgBuffer, kMsgHead, kReqLogoff);
    (void)ManSendMsg(c);
    return Fail(result, FH_I81, 12, "", false, c, &flags);
  }

  // Linked only after the logon is accepted; from here on each failure must Unlink before Fail
  // frees the record.
  c->next = static_cast<ConnRecord *>(g->connectionList);
  g->connectionList = c;
  c->useCount = 1;
  c->serverFlags = GetU32(m + FieldOffset(5));
  // Integer division: 600 gives 60, while 9 gives 0, which rules out reconnectMode and makes
  // FhGetKeepAliveTime skip the connection.
  c->keepAliveSecs = GetU32(m + FieldOffset(6)) / 10;
  if (c->serverFlags & FH_SRV_WAIT180) c->reconnectWait = 180;
  c->logonId1 = GetU32(m + FieldOffset(7));
  c->logonId2 = GetU32(m + FieldOffset(8));
  uint32_t sf = c->serverFlags;
  // Needs keep-alive with a nonzero interval, the host's reconnect option, and either the server's
  // reconnect flag or its suspend flag together with the host's matching option.
  c->reconnectMode = ((sf & FH_SRV_RECONNECT) || ((sf & FH_SRV_SUSPEND) && (g->options & FH_OPT_RECONNECT_SUSPEND))) &&
                     (g->options & FH_OPT_RECONNECT) && (sf & FH_SRV_KEEPALIVE) && c->keepAliveSecs != 0;

  static const char *const kKeyTexts[] = {"PUBLIC KEY Required!", "ZORDM PUBLIC KEY Required!",
                                          "LOGON KEY Required!"};
  auto keyFailure = [&](int r) {
    Unlink(c);
    // -1, -2 and -3 select texts 0, 1 and 2; other codes get no text.
    const char *text = r <= -1 && r >= -3 ? kKeyTexts[-r - 1] : "";
    return Fail(result, FH_I82, 31, text, false, c, &flags);
  };
  c->keys.mode = 1;
  // Nothing goes out under a key set that the agreement refused.
  int agree = g->CipherFnc ? g->CipherFnc(0, nullptr, FH_SRV_PUBLIC_KEY, &c->keys) : -1;
  if (agree != 0) return keyFailure(agree);
  BuildClientInfo(c);
  st = DoSocketMsg(c, 0);
  RestoreFlags(flags);
  if (st) {
    Unlink(c);
    return Fail(result, st, -1, nullptr, false, c, &flags);
  }
  reply = GetU32(c->msgBuffer + kOffCode);
  // Second step of the agreement, now with the server's flags. The pointer is not null here, since
  // a missing function already failed the first step with -1.
  agree = g->CipherFnc(0, nullptr, static_cast<int>(c->serverFlags), &c->keys);
  if (agree != 0) return keyFailure(agree);
  // An error reply to the client information does not fail the logon; only a code that is neither
  // acknowledgement nor error counts as a key conflict.
  if (reply != kReplyAck && reply != kReplyError) {
    Unlink(c);
    return Fail(result, FH_I82, 32, "ZORDM PUBLIC KEY Conflict!", false, c, &flags);
  }
  if ((sf & FH_SRV_PROGRAM_NAME) && (g->options & (FH_OPT_PROGRAM_NAME | FH_OPT_PROGRAM_NAME2))) SendProgramName(c);
  // Makes the connection due for a ping at the next FhCheckKeepAlive once the clock exceeds 30.
  if ((sf & FH_SRV_KEEPALIVE) && (g->options & FH_OPT_KEEPALIVE)) c->lastActivity = 0;
  RestoreFlags(flags);
  return c;
}

int LogoffFromFileManager(ConnRecord *c) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!c || !g) return 0;
  // A count of 2 drops to 1 and the record stays; 1 drops to 0 and goes on. A count already 0, as
  // FhDMKeepActiveLogoff passes, goes straight on.
  if (c->useCount > 0 && --c->useCount > 0) return 0;
  // The unused record stays connected and listed, so a later logon to the same address can share
  // it.
  if (u && u->keepActive == 1) return 0;
  int result = 0;
  if (!c->dead) {
    if (!(u && u->closeLogsOff)) {
      // Cleared so that a connection lost during the logoff is not taken up again.
      c->reconnectMode = 0;
      c->loggingOff = 1;
      Head(c->msgBuffer, kMsgHead, kReqLogoff);
      result = DoSocketMsg(c, 0);
      c->loggingOff = 0;
    }
    ManCloseSocket(c, false);
  }
  Unlink(c);
  FreeRecord(c);
  // The resend buffer belongs to the global data, not to one connection, so it goes only with the
  // last record.
  if (!g->connectionList && g->resendBuffer) {
    OsFree(g->resendBuffer);
    g->resendBuffer = nullptr;
    g->resendBufferSize = 0;
    g->resendLength = 0;
  }
  return result;
}

// Sends the current settings again to every listed connection; a failed exchange does not stop the
// walk or change the result.
int FhResetGlobalData(void) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return 0;
  for (ConnRecord *c = static_cast<ConnRecord *>(g->connectionList); c; c = c->next) {
    BuildClientInfo(c);
    (void)DoSocketMsg(c, 0);
  }
  return 0;
}

int FhResetProgramName(void) {
  GlobalFhData *g = pGlobalFhData;
  if (!g) return 0;
  for (ConnRecord *c = static_cast<ConnRecord *>(g->connectionList); c; c = c->next)
    if (c->serverFlags & FH_SRV_PROGRAM_NAME) SendProgramName(c);
  return 0;
}

} // extern "C"
