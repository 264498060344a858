// remote_bench.cpp - speed of the file manager transport beside its
// references, in one run: the message cipher against a published Square on
// 4 KiB, message compression against the compressor called directly, and
// a loopback echo (100 B and 4 KiB) against a plain TCP request/response
// loop, with and without the cipher.  Ratios above 1 mean faster.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "fh_remote.h"
#include "fhlib.h"
#include "remote/wire.h"
#include "tests/remote/square_oracle.h"

namespace {

// Wall time, or the process's own processor time: on a loaded machine the
// latter shows what an exchange costs the client without the scheduler's
// share of the round trip.
clockid_t gClock = CLOCK_MONOTONIC;
double Now() {
  timespec t;
  clock_gettime(gClock, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs f repeatedly for a tenth of a second: seconds per call.
template <typename F> double Round(F &f) {
  int n = 0;
  double start = Now(), end;
  do {
    for (int i = 0; i < 32; i++) f();
    n += 32;
    end = Now();
  } while (end - start < 0.05);
  return (end - start) / n;
}

// The best of seven rounds: the machine is shared, and what others do
// only ever adds time.
template <typename F> double PerCall(F f) {
  double best = 1e9;
  for (int r = 0; r < 7; r++) {
    double t = Round(f);
    if (t < best) best = t;
  }
  return best;
}

// An echo peer: each frame (length word first) comes back as it came.
void EchoPeer(int fd) {
  std::vector<uint8_t> b(1 << 16);
  for (;;) {
    size_t got = 0;
    while (got < 4) {
      ssize_t r = recv(fd, b.data() + got, 4 - got, 0);
      if (r <= 0) _exit(0);
      got += static_cast<size_t>(r);
    }
    uint32_t n = GetU32(b.data()) & kLenMask;
    while (got < n) {
      ssize_t r = recv(fd, b.data() + got, n - got, 0);
      if (r <= 0) _exit(0);
      got += static_cast<size_t>(r);
    }
    if (send(fd, b.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) _exit(0);
  }
}

int Connect(pid_t *child) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(ls, 1);
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
  *child = fork();
  if (*child == 0) {
    int fd = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EchoPeer(fd);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  close(ls);
  return fd;
}

void Plain(int fd, std::vector<uint8_t> &m) {
  send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  size_t got = 0;
  while (got < m.size()) {
    ssize_t r = recv(fd, m.data() + got, m.size() - got, 0);
    if (r <= 0) return;
    got += static_cast<size_t>(r);
  }
}

} // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  static GlobalFhData g;
  static UArea u;
  g.errorCell = &errno;
  FhStartup(FH_INTERFACE_VERSION, &g, &u);
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i * 11 + 3);

  // Cipher on 4 KiB.
  std::vector<uint8_t> buf(4096, 7);
  KeyContext ctx = {};
  ctx.mode = 1;
  squareGenerateRoundkeys(key, ctx.publicEnc, ctx.publicDec);
  double ours = PerCall([&] { EncryptDecryptUserBuff(buf.data(), 4096, 1, &ctx, 0); });
  double oracle = PerCall([&] { fhtest::OracleSquareEncryptBlocks(key, buf.data(), 256); });
  printf("cipher 4 KiB          ours %8.2f us  published Square %8.2f us  ratio %.2f (goal >= 0.70)\n",
         ours * 1e6, oracle * 1e6, oracle / ours);

  // Compression of a 4 KiB message.
  std::vector<uint8_t> msg(4096);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>("record 0123456789 abcdef "[i % 25] + (i / 512));
  PutU32(msg.data(), 4096);
  FhVerCompressBufferSize(4096, 1);
  double zipOurs = PerCall([&] {
    CompressRequest r = {msg.data(), g.compressBuffer, 4096, g.compressBufferSize, 0};
    FhSendCompress(&r);
  });
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS), out(8192);
  lzo_init();
  double zipDirect = PerCall([&] {
    lzo_uint n;
    lzo1x_1_compress(msg.data() + 4, 4092, out.data(), &n, work.data());
  });
  printf("compress 4 KiB        ours %8.2f us  compressor alone %8.2f us  ratio %.2f (goal >= 0.80)\n",
         zipOurs * 1e6, zipDirect * 1e6, zipDirect / zipOurs);

  // Loopback echo: the three loops take turns, round by round, so that
  // what the machine does besides falls on all of them alike.
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID})
  for (uint32_t size : {100u, 4096u}) {
    gClock = clock;
    const char *kind = clock == CLOCK_MONOTONIC ? "wall" : "cpu ";
    pid_t a, b;
    int plainFd = Connect(&a);
    std::vector<uint8_t> m(size, 'x');
    PutU32(m.data(), size);
    ConnRecord *c = static_cast<ConnRecord *>(calloc(1, sizeof(ConnRecord)));
    c->socket = Connect(&b);
    c->msgBuffer = static_cast<uint8_t *>(OsMalloc(8192));
    c->msgCapacity = c->msgAgreed = 8192;
    c->dataBlock = static_cast<uint8_t *>(OsMalloc(4100));
    c->dataPtr = c->dataBlock + 4;
    c->dataCapacity = 4096;
    auto exchange = [&] {
      memset(c->msgBuffer, 'x', size);
      PutU32(c->msgBuffer, size);
      PutU32(c->msgBuffer + 4, 0x5F01);
      DoSocketMsg(c, 0);
    };
    auto plainLoop = [&] { Plain(plainFd, m); };
    auto cipherAlone = [&] {
      EncryptDecryptUserBuff(c->msgBuffer + 4, size - 4, 1, &ctx, 0);
      EncryptDecryptUserBuff(c->msgBuffer + 4, size - 4, 2, &ctx, 0);
    };
    double plain = 1e9, clear = 1e9, keyed = 1e9, cipherCost = 1e9;
    for (int r = 0; r < 25; r++) {
      plain = std::min(plain, Round(plainLoop));
      g.CipherFnc = nullptr;
      c->keys.mode = 0;
      clear = std::min(clear, Round(exchange));
      g.CipherFnc = BasicEncryption;
      memcpy(&c->keys, &ctx, sizeof ctx);
      keyed = std::min(keyed, Round(exchange));
      cipherCost = std::min(cipherCost, Round(cipherAlone));
    }
    g.CipherFnc = nullptr;
    // The second peer holds a copy of the first one's socket: both go
    // before either peer is waited for.
    close(plainFd);
    close(c->socket);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    OsFree(c->msgBuffer);
    OsFree(c->dataBlock);
    free(c);
    printf("echo %4u B %s clear  ours %8.2f us  plain TCP loop   %8.2f us  ratio %.2f (goal >= 0.80)\n", size,
           kind, clear * 1e6, plain * 1e6, plain / clear);
    printf("echo %4u B %s cipher adds %8.2f us  cipher alone     %8.2f us  ratio %.2f (goal <= 1.20)\n", size,
           kind, (keyed - clear) * 1e6, cipherCost * 1e6, (keyed - clear) / cipherCost);
  }
  return 0;
}
