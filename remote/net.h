// net.h - the seam between the file manager client and the system's
// socket calls, with counters.  Tests put their own functions in (to make
// the 5-second wait of a receive return at once, to fail a send) and read
// the counters to see what an exchange costs.  Single-threaded.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

struct NetTable {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *addr, socklen_t length);
  int (*connect)(int fd, const struct sockaddr *addr, socklen_t length);
  ssize_t (*send)(int fd, const void *data, size_t count, int flags);
  ssize_t (*recv)(int fd, void *buffer, size_t count, int flags);
  // One wait of the receive: poll on one descriptor for timeoutMs.
  int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs);
  int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t length);
  int (*close)(int fd);
  // A host name's first IPv4 address (network byte order): 0, or -1 when
  // the name does not resolve.
  int (*resolve)(const char *host, uint32_t *ip);
  // Seconds of the clock the connection records keep.
  int32_t (*now)(void);
};

extern NetTable gNet;
extern const NetTable kNetDefault;

struct NetCounts {
  uint32_t sends, recvs, polls, connects;
};
extern NetCounts gNetCounts;

// Milliseconds of one receive wait round (5 seconds).
constexpr int kNetWaitMs = 5000;
