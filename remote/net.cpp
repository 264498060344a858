// net.cpp - the socket calls of the file manager client, counted.
#include "remote/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Fills the replaceable table of network calls with the system's functions and small wrappers for
// closing, name lookup and time.
int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

int CountedClose(int fd) { return close(fd); }

int Resolve(const char *host, uint32_t *ip) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return -1;
  *ip = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 0;
}

} // namespace

const NetTable kNetDefault = {socket, bind, connect, send, recv, poll, setsockopt, CountedClose, Resolve, Now};
// constinit has the table filled before any dynamic initialiser runs.
constinit NetTable gNet = {socket, bind, connect, send, recv, poll, setsockopt, CountedClose, Resolve, Now};
NetCounts gNetCounts;
