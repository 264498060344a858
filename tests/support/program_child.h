// program_child.h - one of the project's programs run from a test: its
// path beside the test binary, and a child with stdin and stdout on pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fhtest {

// build/<tree>/programs/<name>, found from the running test binary.
std::string ProgramPath(const std::string &name);

// A running program: stdin and stdout are pipes.
struct ProgramChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string got;

  // Forks and runs args (args[0] the program) in cwd.
  bool Start(const std::vector<std::string> &args, const std::string &cwd);
  // Reads until the output holds text (or ends).
  bool WaitFor(const std::string &text);
  // Writes text to the program's stdin.
  void Send(const std::string &text);
  // Closes stdin, reads the rest, and gives the exit status (-1 for a signal).
  int Finish();
};

// Runs prog with args in cwd, input on its stdin; its exit status (-2 when
// it could not start), and what it wrote in *output.
int RunProgram(const std::string &prog, std::vector<std::string> args, const std::string &cwd,
               const std::string &input = "", std::string *output = nullptr);

} // namespace fhtest
