// test_host.h - a stand-in PL/B runtime for the tests: it owns zeroed host
// records, binds the library with them and supplies the host callbacks.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fhlib.h"

namespace fhtest {

struct TestHost {
  GlobalFhData g;
  UArea u;

  // LookupFnc answers from this map (null for a missing name).  Values are
  // handed out as writable buffers owned by the map, as a host's would be.
  std::map<std::string, std::string> env;
  std::vector<std::string> lookups; // every name asked, in order

  // BuildNameFnc: copies the name to scratchArea; when buildDefaultExt is
  // set and the name has no extension it is appended.  buildResult != 0 is
  // returned instead.
  std::string buildDefaultExt;
  int buildResult = 0;
  int buildCalls = 0;

  // Records moved by the read-list and write-list callbacks, which pull and
  // push characters through FhGetCharF, FhFlushChar and FhEndRecord as a
  // PL/B runtime does for a list of variables.
  std::string readRecord;     // ReadListFnc: the characters of the record read
  size_t readLimit = SIZE_MAX; // ReadListFnc: keep this many, drop the rest
  int readListCalls = 0;
  std::string writeRecord;    // WriteListFnc: the characters to write
  bool writeEor = true;       // WriteListFnc: FhEndRecord(1) or (0)
  bool compressWrite = false; // WriteListFnc asks for space compression
  std::function<void()> insideWrite; // runs inside WriteListFnc, before the characters
  int writeListCalls = 0;
  int writeListResult = 0;    // nonzero: WriteListFnc fails with it, writing nothing

  // Spool callbacks: not installed unless InstallSpool() is called.  The
  // stream handle given out is the address of `spool`; output lands in it.
  struct Spool {
    bool open = false;
    std::string name, mode, output;
    uint16_t recordLength = 0;
    int flag = 0;
    int flushes = 0;
    int closes = 0;
    int lastClosePlain = -1;
  } spool;
  bool spoolOpenFails = false;  // SpoolOpenFnc answers null
  bool spoolPutFails = false;   // SpoolPutFnc answers -1
  bool spoolFlushFails = false; // SpoolFlushFnc answers -1
  int spoolCloseResult = 0;     // SpoolCloseFnc's answer
  void InstallSpool();

  // InfoMessageFnc: every message, in order; the call numbered
  // infoCancelAt (counted from 1; 0 never) answers infoCancelAnswer, the
  // others 0.
  std::vector<std::string> infoMessages;
  int infoCancelAt = 0;
  int infoCancelAnswer = 1;

  int lockedNoticeCalls = 0;
  int lockedNoticeResult = 0;
  int listCheckCalls = 0;
  int listCheckResult = 0;
  int lastListCheckFd = -1;
};

// Zeroes the host records, installs the callbacks, points errorCell at errno
// and binds with FhStartup(53, ...).  One host per process; a second call
// starts afresh.
TestHost &BindTestHost();
TestHost &Host();

// Gives the blocks of the record-lock node pool back (the library never
// frees them); call once the test's FCBs are closed.  A rebind does it too.
void FreeLockNodePool();

// Milliseconds of the monotonic clock, for timing waits.
int64_t NowMs();

// A fresh directory under TMPDIR (or /tmp) for one test; removed with its
// contents by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string &dir);

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

// Runs a shell command and returns its standard output (the test fails on
// a nonzero exit).
std::string RunCommand(const std::string &command);

} // namespace fhtest
