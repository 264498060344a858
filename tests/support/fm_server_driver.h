// fm_server_driver.h - starts the loopback file manager server of the
// tests as a process of its own and reads its transcript.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace fhtest {

class FmServer {
public:
  FmServer() = default;
  FmServer(const FmServer &) = delete;
  FmServer &operator=(const FmServer &) = delete;
  ~FmServer() { Stop(); }

  // Starts the server with its knobs (see fm_server.cpp) and a transcript
  // in a fresh directory; false when it did not print its port.
  bool Start(const std::vector<std::string> &knobs = {});
  // Closes its control channel and waits for it to end.
  void Stop();
  uint16_t port() const { return port_; }

  // One frame of the transcript: who ("C>" or "S>"), "raw" or "msg", bytes.
  struct Frame {
    std::string who, kind;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> Transcript() const;
  // The deciphered client messages, in order.
  std::vector<std::vector<uint8_t>> ClientMessages() const;

private:
  pid_t pid_ = -1;
  int control_ = -1;
  uint16_t port_ = 0;
  std::string dir_, transcript_;
};

} // namespace fhtest
