// fm_server.cpp - the project's loopback file manager server for the
// tests: one host per process on 127.0.0.1 at an ephemeral port that it
// prints ("PORT n"), ending when its control channel (standard input)
// closes or after 30 idle seconds.
//
// Its framing is its own, written from the message tables: a length word
// (bits 0-23 the length, 24-25 a sequence number, bit 28 compressed), the
// code, four condition bytes and 32-bit fields.  It shares with the client
// only the block cipher, the compressor and the key setting.  Its engine
// is the library bound with serverSide = 1; the verbs come later, so it
// serves the logon, the upkeep requests and test-only codes:
//   0x5F01 echo: reply 0x5F81, field 3 = executions so far, rest echoed
//   0x5F02 n seed: the next 0x5005 gets a stream of n bytes
//   0x5F03 n: the next frame is a stream of n bytes; reply 0x5F83 with
//             field 3 = byte sum, field 4 = bytes taken
//
// Knobs (command line):
//   --flags X --keepalive N      fields 5 and 6 of the logon reply
//   --public HEX                 head of the public key (16 hex digits)
//   --clear                      no cipher at all (host without one)
//   --transcript FILE            every frame, raw and deciphered
//   --logon-code X, --logon-length N   the logon reply's code and length
//   --reconnect-answer N         field 3 of 0x500F (default: what happened)
//   --drop-before N | --drop-after N | --drop-partial N:K | --delay N:MS
//   --raw N:HEX                  raw bytes in place of request N's reply
//   --first N:HEX                raw bytes before request N's reply; the
//                                client's answer is read first
//   --reply-code N:X             request N's reply goes out with code X
//   --stream-raw HEX             raw bytes in place of the next stream
// Requests are counted from 1 over every frame of the client except the
// reconnection and resend requests and the answers to --first.
#include <arpa/inet.h>
#include <errno.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fh_remote.h"
#include "fhlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Rd(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Wr(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Hex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
  return b;
}

std::string ToHex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct Knobs {
  uint32_t flags = 0x2, keepalive = 0;
  uint8_t publicHead[8] = {};
  bool clear = false;
  FILE *transcript = nullptr;
  uint32_t logonCode = 0x5103, logonLength = 36;
  int reconnectAnswer = -1;
  std::map<uint32_t, std::string> action; // request -> "before", "after", "partial:K", "delay:MS"
  std::map<uint32_t, Bytes> raw, first;
  std::map<uint32_t, uint32_t> replyCode;
  Bytes streamRaw;
} K;

struct Session {
  int fd = -1;
  uint32_t mode = 0; // 0 clear, 1 public, 2 logon
  uint32_t pubE[9][4], pubD[9][4], logE[9][4], logD[9][4];
  bool zip = false;
  uint32_t counter = 0, requests = 0;
  Bytes lastReply; // wire form
  uint32_t lastSeq = 0;
  bool haveLastSeq = false;
  uint32_t getLength = 0, getSeed = 0, takeLength = 0;
  bool takePending = false;
  bool afterReconnect = false;
  uint32_t limit = 2048;
} S;

alignas(8) unsigned char gWork[LZO1X_1_MEM_COMPRESS];
time_t gLastActivity;

void Note(const char *who, const char *what, const uint8_t *p, size_t n) {
  if (!K.transcript) return;
  fprintf(K.transcript, "%s %s %s\n", who, what, ToHex(p, n).c_str());
  fflush(K.transcript);
}

void Crypt(uint8_t *p, uint32_t n, bool encipher) {
  if (K.clear || S.mode == 0 || n == 0) return;
  uint32_t(*e)[4] = S.mode == 1 ? S.pubE : S.logE;
  uint32_t(*d)[4] = S.mode == 1 ? S.pubD : S.logD;
  uint16_t tv = static_cast<uint16_t>(e[0][3]);
  if (encipher)
    EncryptBuffer(p, e, n / 16, n % 16, tv);
  else
    DecryptBuffer(p, d, n / 16, n % 16, tv);
}

bool ReadAll(uint8_t *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(S.fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(const uint8_t *p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = send(S.fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

void Drop() {
  if (S.fd >= 0) close(S.fd);
  S.fd = -1;
}

// One client frame, deciphered and expanded: false when the peer went.
bool ReadFrame(Bytes &msg, uint32_t *seq, bool keyed = true) {
  uint8_t head[4];
  if (!ReadAll(head, 4)) return false;
  uint32_t w = Rd(head);
  uint32_t n = w & 0xFFFFFF;
  if (n < 4 || n > (1u << 24)) return false;
  Bytes raw(n);
  memcpy(raw.data(), head, 4);
  if (!ReadAll(raw.data() + 4, n - 4)) return false;
  Note("C>", "raw", raw.data(), n);
  *seq = (w >> 24) & 3;
  Bytes plain = raw;
  Wr(plain.data(), w & 0xEFFFFFFF & ~0x03000000u);
  if (keyed) Crypt(plain.data() + 4, n - 4, false);
  if (w & 0x10000000) {
    uint32_t whole = Rd(plain.data() + 4);
    Bytes out(whole > 4 ? whole : 4);
    lzo_uint got = whole - 4;
    if (whole < 12 || lzo1x_decompress_safe(plain.data() + 8, n - 8, out.data() + 4, &got, nullptr) != LZO_E_OK ||
        got != whole - 4)
      return false;
    Wr(out.data(), whole);
    plain = out;
  }
  Note("C>", "msg", plain.data(), plain.size());
  msg = plain;
  return true;
}

// The wire form of a reply: compressed when that pays, enciphered from
// byte 4, numbered in bits 24-25.
Bytes Wire(const Bytes &msg, uint32_t seq) {
  Bytes out = msg;
  if (S.zip && msg.size() > 12) {
    Bytes z(msg.size() + msg.size() / 16 + 64 + 3 + 8);
    lzo_uint zn = 0;
    lzo1x_1_compress(msg.data() + 4, msg.size() - 4, z.data() + 8, &zn, gWork);
    if (msg.size() - 4 > zn + 4) {
      z.resize(zn + 8);
      Wr(z.data(), static_cast<uint32_t>(zn + 8) | 0x10000000);
      Wr(z.data() + 4, static_cast<uint32_t>(msg.size()));
      out = z;
    }
  }
  Crypt(out.data() + 4, static_cast<uint32_t>(out.size() - 4), true);
  Wr(out.data(), Rd(out.data()) | (seq & 3) << 24);
  return out;
}

Bytes Message(uint32_t code, uint32_t length) {
  Bytes m(length < 12 ? 12 : length, 0);
  Wr(m.data(), static_cast<uint32_t>(m.size()));
  Wr(m.data() + 4, code);
  return m;
}

bool Send(const Bytes &msg, uint32_t seq, bool remember = true) {
  Note("S>", "msg", msg.data(), msg.size());
  Bytes w = Wire(msg, seq);
  Note("S>", "raw", w.data(), w.size());
  if (remember) S.lastReply = w;
  return WriteAll(w.data(), w.size());
}

bool SendRaw(const Bytes &b) {
  Note("S>", "raw", b.data(), b.size());
  return WriteAll(b.data(), b.size());
}

void BuildKey(const uint8_t head[8], const uint8_t *builtIn, uint32_t e[9][4], uint32_t d[9][4]) {
  uint8_t key[16];
  memcpy(key, head, 8);
  memcpy(key + 8, builtIn + 8, 8);
  squareGenerateRoundkeys(key, e, d);
}

// The session's client information becomes the engine's settings, as the
// verbs that come later will run under them.
void ApplySettings(const Bytes &m) {
  if (m.size() < 100) return;
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  const uint8_t *b = m.data();
  g->options = Rd(b + 12);
  g->hostSetting1 = Rd(b + 32);
  g->yieldPeriod = Rd(b + 36);
  g->hostFlag1 = b[61];
  g->fixedWriteBlank = b[62];
  g->rawOpenSetting = b[63];
  g->sharedOpenNoCheck = b[64];
  g->hostFlag2 = b[65];
  g->nameCompareMode = b[66];
  g->eorAutoDetect = b[67];
  g->hostFlag3 = b[68];
  g->checkDrn = b[69];
  u->caseMode = b[70];
  u->readClearFlag = b[81];
  u->eorInsideLength = b[82];
  g->defaultEorType = b[83];
  g->hostFlag4 = b[84];
}

// Executes one request; false when the session must end.
bool Execute(const Bytes &m, Bytes &reply) {
  uint32_t code = Rd(m.data() + 4);
  uint32_t n = static_cast<uint32_t>(m.size());
  auto field = [&](int f) { return n >= 4u * f + 4 ? Rd(m.data() + 4 * f) : 0; };
  reply = Message(0x5100, 12);
  switch (code) {
  case 0x5007:
    if (n >= 24 && (K.flags & 0x4)) BuildKey(m.data() + 16, gKeyLogon, S.logE, S.logD);
    S.zip = (K.flags & 0x1) && (field(3) & 0x4);
    ApplySettings(m);
    break;
  case 0x5104:
    S.limit = field(3);
    break;
  case 0x5F01:
    reply = m;
    Wr(reply.data() + 4, 0x5F81);
    Wr(reply.data() + 12, ++S.counter);
    break;
  case 0x5F02:
    S.getLength = field(3);
    S.getSeed = field(4);
    break;
  case 0x5F03:
    S.takeLength = field(3);
    S.takePending = true;
    break;
  default:
    break;
  }
  return true;
}

// The stream of a 0x5005: a length word and the bytes, compressed when the
// session compresses and that pays.
bool SendStream() {
  if (!K.streamRaw.empty()) return SendRaw(K.streamRaw);
  Bytes s(S.getLength + 4);
  Wr(s.data(), S.getLength + 4);
  for (uint32_t i = 0; i < S.getLength; i++)
    s[4 + i] = static_cast<uint8_t>(i * 31 + S.getSeed);
  Bytes w = Wire(s, 0);
  Note("S>", "raw", w.data(), w.size());
  return WriteAll(w.data(), w.size());
}

// A client's stream after 0x5F03: with compression a length-worded frame,
// otherwise exactly n enciphered bytes.
bool TakeStream(Bytes &reply) {
  S.takePending = false;
  Bytes data;
  if (S.zip) {
    Bytes f;
    uint32_t seq;
    if (!ReadFrame(f, &seq)) return false;
    data.assign(f.begin() + 4, f.end());
  } else {
    data.resize(S.takeLength);
    if (!ReadAll(data.data(), data.size())) return false;
    Note("C>", "raw", data.data(), data.size());
    Crypt(data.data(), static_cast<uint32_t>(data.size()), false);
    Note("C>", "msg", data.data(), data.size());
  }
  uint32_t sum = 0;
  for (uint8_t b : data)
    sum += b;
  reply = Message(0x5F83, 20);
  Wr(reply.data() + 12, sum);
  Wr(reply.data() + 16, static_cast<uint32_t>(data.size()));
  return true;
}

bool Serve() {
  for (;;) {
    Bytes m;
    uint32_t seq = 0;
    Bytes reply;
    if (S.takePending) {
      if (!TakeStream(reply)) return false;
      if (!Send(reply, seq)) return false;
      continue;
    }
    // The request's head decides before the rest is read whether to drop.
    uint32_t next = S.requests + 1;
    auto act = K.action.find(next);
    if (act != K.action.end() && act->second == "before") {
      K.action.erase(act);
      return false;
    }
    if (!ReadFrame(m, &seq, true)) return false;
    gLastActivity = time(nullptr);
    uint32_t code = Rd(m.data() + 4);
    if (code == 0x5008) {
      if (!WriteAll(S.lastReply.data(), S.lastReply.size())) return false;
      continue;
    }
    if (code == 0x5005) {
      if (!SendStream()) return false;
      continue;
    }
    S.requests++;
    // A request the session executed already (its copy came again after a
    // reconnection) gets its reply again, not a second execution.
    bool resent = S.afterReconnect;
    S.afterReconnect = false;
    if (resent && S.haveLastSeq && seq == S.lastSeq && !S.lastReply.empty()) {
      S.requests--;
      if (!WriteAll(S.lastReply.data(), S.lastReply.size())) return false;
      continue;
    }
    S.lastSeq = seq;
    S.haveLastSeq = true;
    if (!Execute(m, reply)) return false;
    auto rc = K.replyCode.find(S.requests);
    if (rc != K.replyCode.end()) Wr(reply.data() + 4, rc->second);
    auto f = K.first.find(S.requests);
    if (f != K.first.end()) {
      if (!SendRaw(f->second)) return false;
      Bytes answer;
      uint32_t s2;
      if (!ReadFrame(answer, &s2)) return false;
    }
    auto r = K.raw.find(S.requests);
    if (r != K.raw.end()) {
      if (!SendRaw(r->second)) return false;
      continue;
    }
    act = K.action.find(S.requests);
    std::string a = act != K.action.end() ? act->second : "";
    if (act != K.action.end()) K.action.erase(act);
    if (a.rfind("delay:", 0) == 0) usleep(static_cast<useconds_t>(atoi(a.c_str() + 6)) * 1000);
    Bytes wire = Wire(reply, seq);
    S.lastReply = wire;
    Note("S>", "msg", reply.data(), reply.size());
    if (a == "after") return false;
    if (a.rfind("partial:", 0) == 0) {
      size_t k = static_cast<size_t>(atoi(a.c_str() + 8));
      Note("S>", "raw", wire.data(), k);
      WriteAll(wire.data(), k < wire.size() ? k : wire.size());
      return false;
    }
    Note("S>", "raw", wire.data(), wire.size());
    if (!WriteAll(wire.data(), wire.size())) return false;
    if (code == 0x5007 && (K.flags & 0x4)) S.mode = 2;
    if (code == 0x5003) return false;
  }
}

// The first frame of a connection: a logon or a reconnection.
bool Open() {
  Bytes m;
  uint32_t seq;
  uint32_t saved = S.mode;
  S.mode = 0;
  if (!ReadFrame(m, &seq, false)) return false;
  uint32_t code = Rd(m.data() + 4);
  if (code == 0x5002) {
    S.requests = 1;
    S.haveLastSeq = false;
    S.zip = false;
    S.takePending = false;
    S.afterReconnect = false;
    if (!Send(Message(0x5100, 12), 0)) return false;
    Bytes r = Message(K.logonCode, K.logonLength);
    if (K.logonLength >= 36) {
      Wr(r.data() + 20, K.flags);
      Wr(r.data() + 24, K.keepalive);
      Wr(r.data() + 28, 0x1111);
      Wr(r.data() + 32, 0x2222);
    }
    if (!Send(r, 0)) return false;
    S.mode = K.clear ? 0 : 1;
    BuildKey(K.publicHead, gKeyPublic, S.pubE, S.pubD);
    return true;
  }
  if (code == 0x500E) {
    uint32_t clientOut = Rd(m.data() + 24);
    if (!Send(Message(0x5100, 12), 0, false)) return false;
    // 1: send the request again; 2: ask for the reply again; 0: the server
    // sends it on its own.
    bool had = S.haveLastSeq && S.lastSeq == clientOut;
    int answer = K.reconnectAnswer >= 0 ? K.reconnectAnswer : had ? 2 : 1;
    Bytes r = Message(0x500F, 16);
    Wr(r.data() + 12, static_cast<uint32_t>(answer));
    if (!Send(r, 0, false)) return false;
    S.mode = saved;
    S.afterReconnect = true;
    if (answer == 0 && !S.lastReply.empty() && !WriteAll(S.lastReply.data(), S.lastReply.size())) return false;
    K.reconnectAnswer = -1;
    return true;
  }
  return false;
}

} // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    auto split = [](const std::string &v, std::string *rest) {
      size_t c = v.find(':');
      *rest = c == std::string::npos ? "" : v.substr(c + 1);
      return static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    };
    std::string rest;
    if (a == "--flags") K.flags = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--keepalive") K.keepalive = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--public") {
      uint64_t v = strtoull(next().c_str(), nullptr, 16);
      uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
      memcpy(K.publicHead, &hi, 4);
      memcpy(K.publicHead + 4, &lo, 4);
    } else if (a == "--clear") K.clear = true;
    else if (a == "--transcript") K.transcript = fopen(next().c_str(), "w");
    else if (a == "--logon-code") K.logonCode = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--logon-length") K.logonLength = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--reconnect-answer") K.reconnectAnswer = atoi(next().c_str());
    else if (a == "--drop-before") K.action[split(next(), &rest)] = "before";
    else if (a == "--drop-after") K.action[split(next(), &rest)] = "after";
    else if (a == "--drop-partial") { uint32_t n = split(next(), &rest); K.action[n] = "partial:" + rest; }
    else if (a == "--delay") { uint32_t n = split(next(), &rest); K.action[n] = "delay:" + rest; }
    else if (a == "--raw") { uint32_t n = split(next(), &rest); K.raw[n] = Hex(rest); }
    else if (a == "--first") { uint32_t n = split(next(), &rest); K.first[n] = Hex(rest); }
    else if (a == "--reply-code") { uint32_t n = split(next(), &rest); K.replyCode[n] = static_cast<uint32_t>(strtoul(rest.c_str(), nullptr, 0)); }
    else if (a == "--stream-raw") K.streamRaw = Hex(next());
  }
  if (lzo_init() != LZO_E_OK) return 2;
  // The engine: the library bound as a server, where no name is remote.
  static GlobalFhData g;
  static UArea u;
  g.errorCell = &errno;
  g.serverSide = 1;
  FhStartup(FH_INTERFACE_VERSION, &g, &u);
  (void)FhLoadKeySetting();

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 8) != 0) return 2;
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  gLastActivity = time(nullptr);
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {ls, POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return 2;
    if (p[0].revents) {
      char c[64];
      if (read(0, c, sizeof c) <= 0) return 0;
    }
    if (p[1].revents & POLLIN) {
      S.fd = accept(ls, nullptr, nullptr);
      if (S.fd < 0) continue;
      setsockopt(S.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (Open()) Serve();
      Drop();
      gLastActivity = time(nullptr);
    }
    if (time(nullptr) - gLastActivity > 30) return 0;
  }
}
