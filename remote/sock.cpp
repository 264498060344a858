// sock.cpp - the socket layer: IPv4 addresses from host and port texts,
// bound TCP sockets, address items and the alternate-address list.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/sock.h"

// Turns host and port texts into IPv4 socket addresses and opens TCP sockets bound to a local one.
// SockParseHostPort cuts one item out of a list and hands it to ZorSockResolveAddr, which goes to
// gNet for names that are not dotted addresses. ZorSockGetAltIp walks a whole list with the same
// parser. Socket errors travel in errno, which ZorSockError reads.
static_assert(sizeof(FhSockAddr) == sizeof(sockaddr_in), "a socket address is 16 bytes");

namespace {

constexpr size_t kHostMax = 255;
constexpr size_t kPortMax = 79;
const char kDefaultPort[] = "3934";

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Digits up to the first non-digit; a value above 65535 is no port and
// gives 0 rather than wrapping onto another one.
uint16_t DecimalPort(const char *text) {
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    v = v * 10 + static_cast<uint32_t>(*text - '0');
    // Testing at each digit keeps v at or below 65535 * 10 + 9 = 655359, so it cannot overflow.
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

} // namespace

uint16_t SockFamily(const FhSockAddr &a) {
  uint16_t f;
  memcpy(&f, a.bytes, 2);
  return f;
}

uint16_t SockPort(const FhSockAddr &a) {
  uint16_t p;
  memcpy(&p, a.bytes + 2, 2);
  return ntohs(p);
}

uint32_t SockIp(const FhSockAddr &a) {
  uint32_t ip;
  memcpy(&ip, a.bytes + 4, 4);
  return ip;
}

int SockParseHostPort(const char **cursor, FhSockAddr *out) {
  const char *p = *cursor;
  while (Blank(*p))
    p++;
  char host[kHostMax + 1];
  size_t n = 0;
  for (; *p && *p != ':' && *p != ';' && *p != '|' && !Blank(*p); p++)
    if (n < kHostMax) host[n++] = *p;
  host[n] = 0;
  // An empty host is refused here because ZorSockResolveAddr would accept it as address 0.
  if (n == 0) return 1;
  char port[kPortMax + 1];
  if (*p == ':') {
    p++;
    size_t m = 0;
    for (; *p && *p != ';' && *p != '|' && !Blank(*p); p++)
      if (m < kPortMax) port[m++] = *p;
    port[m] = 0;
  } else {
    memcpy(port, kDefaultPort, sizeof kDefaultPort);
  }
  while (Blank(*p))
    p++;
  if (ZorSockResolveAddr(out, host, port, 0) != 0) return 1;
  *cursor = p;
  return 0;
}

extern "C" {

int ZorSockStartup(uint32_t) { return 0; }
int ZorSockTerminate(void) { return 0; }
int ZorSockError(void) { return errno; }
void ZorSockSetError(int error) { errno = error; }

// A null portText selects the numeric port, and an empty host gives address 0 with result 0. When
// a name does not resolve the result is 3, yet out is still written, with address 0 and the port.
int ZorSockResolveAddr(FhSockAddr *out, const char *host, const char *portText, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = 0;
  a.sin_port = htons(portText ? DecimalPort(portText) : port);
  int result = 0;
  if (host && *host) {
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
      uint32_t ip = 0;
      if (gNet.resolve(host, &ip) == 0) {
        a.sin_addr.s_addr = ip;
      } else {
        a.sin_addr.s_addr = 0;
        result = 3;
      }
    }
  }
  if (out) memcpy(out->bytes, &a, sizeof a);
  return result;
}

int ZorSockCreate(int32_t *fd, const FhSockAddr *local, int) {
  int family = SockFamily(*local) == AF_INET ? AF_INET : AF_INET6;
  int s = gNet.socket(family, SOCK_STREAM, 0);
  if (s < 0) {
    *fd = -1;
    return 1;
  }
  if (gNet.bind(s, reinterpret_cast<const sockaddr *>(local->bytes), sizeof(sockaddr_in)) != 0) {
    // The close may change errno, so the bind error is kept for the caller to read.
    int e = errno;
    gNet.close(s);
    errno = e;
    *fd = -1;
    return 2;
  }
  *fd = s;
  return 0;
}

// Finds the n-th alternate, counted from 0, of the group whose head has the primary's address and
// port. With the list a:1|b:2|c:3;d:4 and primary a:1, n = 0 gives b:2, n = 1 gives c:3 and n = 2
// returns 1. Heads are compared after resolving, so each one up to the match may cost a name
// lookup.
int ZorSockGetAltIp(const FhSockAddr *primary, FhSockAddr *out, const char *list, int n) {
  if (!list) return 1;
  const char *p = list;
  while (*p) {
    FhSockAddr head;
    const char *c = p;
    if (SockParseHostPort(&c, &head) == 0 && SockIp(head) == SockIp(*primary) &&
        SockPort(head) == SockPort(*primary)) {
      while (*c == '|') {
        c++;
        FhSockAddr alt;
        if (SockParseHostPort(&c, &alt) != 0) return 1;
        if (n == 0) {
          memcpy(out, &alt, sizeof alt);
          return 0;
        }
        n--;
      }
      // The first matching group decides; later groups with the same head are not searched.
      return 1;
    }
    // A head that differs or does not resolve skips its whole group, up to the next semicolon.
    const char *semi = strchr(p, ';');
    if (!semi) return 1;
    p = semi + 1;
  }
  return 1;
}

} // extern "C"
