// program_child.cpp - running one of the project's programs from a test.
#include "support/program_child.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fhtest {

// Locates a program relative to the running test binary, starts it with stdin and stdout on pipes,
// and gathers its output in got. Start comes first, Send and WaitFor may alternate, and Finish
// ends the exchange and reaps the child. RunProgram makes that whole trip for one fixed input.
std::string ProgramPath(const std::string &name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../programs/" + name;
}

bool ProgramChild::Start(const std::vector<std::string> &args, const std::string &cwd) {
  int i[2], o[2];
  if (pipe(i) != 0 || pipe(o) != 0) return false;
  pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    // A copy of the write end kept here would stop the program from ever seeing end of input.
    close(i[1]);
    close(o[0]);
    // Start has already succeeded in the parent, so failures show up only as exit statuses: 99 for
    // the directory, 98 for the exec.
    if (chdir(cwd.c_str()) != 0) _exit(99);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(98);
  }
  close(i[0]);
  // Otherwise reads from out would not end when the program exits.
  close(o[1]);
  in = i[1];
  out = o[0];
  return pid > 0;
}

bool ProgramChild::WaitFor(const std::string &text) {
  // Earlier output counts too: text already in got matches without a read.
  while (got.find(text) == std::string::npos) {
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void ProgramChild::Send(const std::string &text) {
  if (!text.empty()) {
    EXPECT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
  }
}

int ProgramChild::Finish() {
  if (in >= 0) close(in);
  in = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::string &prog, std::vector<std::string> args, const std::string &cwd,
               const std::string &input, std::string *output) {
  args.insert(args.begin(), prog);
  ProgramChild c;
  if (!c.Start(args, cwd)) return -2;
  c.Send(input);
  int rc = c.Finish();
  if (output) *output = c.got;
  return rc;
}

} // namespace fhtest
