// fm_server_driver.cpp - the file manager test server as a child process.
#include "support/fm_server_driver.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/test_host.h"

namespace fhtest {

// Runs the test server as a child process joined by two pipes. Start gives it one as standard
// input and reads its port from the other. Stop closes control_, the write end of the first, then
// reaps the child and deletes the directory, so Transcript and ClientMessages, which reread the
// file at each call, must come before it.
bool FmServer::Start(const std::vector<std::string> &knobs) {
  dir_ = MakeTempDir();
  transcript_ = dir_ + "/transcript";
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) return false;
  std::vector<std::string> args = {FH_FM_SERVER, "--transcript", transcript_};
  args.insert(args.end(), knobs.begin(), knobs.end());
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Among these is the child's copy of in[1]; left open, it would keep the server's standard
    // input from ever reaching end of file.
    for (int fd = 3; fd < 1024; fd++)
      close(fd);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy gone, a child that dies before printing makes the read below return 0
  // instead of blocking.
  close(out[1]);
  control_ = in[1];
  char line[64] = {};
  size_t n = 0;
  while (n + 1 < sizeof line) {
    ssize_t r = read(out[0], line + n, 1);
    if (r <= 0 || line[n] == '\n') break;
    n++;
  }
  close(out[0]);
  int port = 0;
  if (sscanf(line, "PORT %d", &port) != 1) return false;
  port_ = static_cast<uint16_t>(port);
  return true;
}

void FmServer::Stop() {
  // Must precede waitpid: end of file on this pipe tells the server to leave.
  if (control_ >= 0) close(control_);
  control_ = -1;
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!dir_.empty()) RemoveTree(dir_);
  dir_.clear();
}

std::vector<FmServer::Frame> FmServer::Transcript() const {
  std::vector<Frame> frames;
  std::ifstream f(transcript_);
  std::string who, kind, hex;
  while (f >> who >> kind >> hex) {
    Frame fr{who, kind, {}};
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      fr.bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    frames.push_back(fr);
  }
  return frames;
}

std::vector<std::vector<uint8_t>> FmServer::ClientMessages() const {
  std::vector<std::vector<uint8_t>> out;
  for (auto &f : Transcript())
    if (f.who == "C>" && f.kind == "msg") out.push_back(f.bytes);
  return out;
}

} // namespace fhtest
