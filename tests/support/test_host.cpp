// test_host.cpp - the stand-in PL/B runtime of the tests.
#include "support/test_host.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fhtest {
namespace {

TestHost *gHost;

char *Lookup(const char *name) {
  TestHost &h = *gHost;
  h.lookups.push_back(name);
  auto it = h.env.find(name);
  if (it == h.env.end()) return nullptr;
  return it->second.data();
}

int BuildName(FCB *, const char *name, int, int, int, int) {
  TestHost &h = *gHost;
  h.buildCalls++;
  if (h.buildResult) return h.buildResult;
  std::string n = name ? name : "";
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (!h.buildDefaultExt.empty()) {
    size_t slash = n.rfind('/');
    size_t dot = n.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
      n += h.buildDefaultExt;
  }
  if (n.size() >= sizeof h.g.scratchArea) return FH_I11;
  memcpy(h.g.scratchArea, n.c_str(), n.size() + 1);
  return 0;
}

// A runtime's list callbacks keep the record bookkeeping: a record starts
// where the character stream stands when the stream is the reference
// (optionFlags 0x10), and a finished record makes the stream the reference
// of the next one.
void RecordStarts(FCB *fcb) {
  if (fcb->optionFlags & FH_OPTION_CHARPOS_REF) {
    fcb->recordPos = fcb->charPos;
    fcb->optionFlags &= static_cast<uint8_t>(~FH_OPTION_CHARPOS_REF);
  }
}

// Pulls characters as a runtime's read-list does: the record starts at the
// character position when that is the reference (optionFlags 0x10); the
// character that sets the end-of-record flag (0x08) is the end-of-record
// byte, not data; characters past readLimit are pulled and dropped; the
// first status (any value above a byte) is the answer at once.  At the end
// the character position is the reference again, the end-of-record flag is
// cleared and the column restarts.
int ReadList(FCB *fcb, void *) {
  TestHost &h = *gHost;
  h.readListCalls++;
  h.readRecord.clear();
  RecordStarts(fcb);
  for (;;) {
    int c = FhGetCharF(fcb);
    if (c > 255) return c;
    if (fcb->bufferFlags & FH_BUFFER_EOR) break;
    if (h.readRecord.size() < h.readLimit) h.readRecord.push_back(static_cast<char>(c));
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  fcb->bufferFlags &= static_cast<uint8_t>(~FH_BUFFER_EOR);
  fcb->column = 0;
  return 0;
}

int WriteList(FCB *fcb, void *) {
  TestHost &h = *gHost;
  h.writeListCalls++;
  if (h.writeListResult) return h.writeListResult;
  RecordStarts(fcb);
  // Space compression is switched on and off by the list itself.
  if (h.compressWrite && (fcb->fileFlags & FH_FILE_COMPRESSED))
    fcb->fileFlags |= FH_FILE_COMPRESS_NOW;
  else
    fcb->fileFlags &= static_cast<uint8_t>(~FH_FILE_COMPRESS_NOW);
  if (h.insideWrite) h.insideWrite();
  for (unsigned char c : h.writeRecord) {
    int rc = FhFlushChar(fcb, c);
    if (rc) return rc;
  }
  if (h.writeEor) fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  return FhEndRecord(fcb, h.writeEor ? 1 : 0);
}

int InfoMessage(const char *text) {
  TestHost &h = *gHost;
  h.infoMessages.push_back(text ? text : "");
  return static_cast<int>(h.infoMessages.size()) == h.infoCancelAt ? h.infoCancelAnswer : 0;
}

int LockedNotice(FCB *, void *) {
  gHost->lockedNoticeCalls++;
  return gHost->lockedNoticeResult;
}

int ListCheck(int, int fd, int) {
  gHost->listCheckCalls++;
  gHost->lastListCheckFd = fd;
  return gHost->listCheckResult;
}

void *SpoolOpen(const char *name, const char *mode, uint16_t recordLength, int flag) {
  TestHost &h = *gHost;
  if (h.spoolOpenFails) return nullptr;
  h.spool.open = true;
  h.spool.name = name ? name : "";
  h.spool.mode = mode ? mode : "";
  h.spool.recordLength = recordLength;
  h.spool.flag = flag;
  if (h.spool.mode[0] == 'w') h.spool.output.clear();
  return &h.spool;
}

int SpoolPut(int ch, void *stream) {
  TestHost &h = *gHost;
  if (stream != &h.spool || !h.spool.open || h.spoolPutFails) return -1;
  h.spool.output.push_back(static_cast<char>(ch));
  return ch & 0xFF;
}

int SpoolFlush(void *stream) {
  TestHost &h = *gHost;
  if (stream != &h.spool || !h.spool.open || h.spoolFlushFails) return -1;
  h.spool.flushes++;
  return 0;
}

int SpoolClose(void *stream, int plainClose) {
  TestHost &h = *gHost;
  if (stream != &h.spool) return -1;
  h.spool.closes++;
  h.spool.lastClosePlain = plainClose;
  if (h.spoolCloseResult == 0) h.spool.open = false;
  return h.spoolCloseResult;
}

} // namespace

void TestHost::InstallSpool() {
  g.SpoolOpenFnc = SpoolOpen;
  g.SpoolPutFnc = SpoolPut;
  g.SpoolFlushFnc = SpoolFlush;
  g.SpoolCloseFnc = SpoolClose;
}

TestHost &BindTestHost() {
  if (gHost) {
    // What the library hung on the old host's records is the host's to drop.
    OsFree(gHost->g.machineName);
    OsFree(gHost->g.userName);
    OsFree(gHost->g.plbCurDir);
    OsFree(gHost->g.compressBuffer);
    OsFree(gHost->g.sectorAllocTable);
    FreeLockNodePool();
  }
  delete gHost;
  gHost = new TestHost();
  TestHost &h = *gHost;
  memset(&h.g, 0, sizeof h.g);
  memset(&h.u, 0, sizeof h.u);
  h.g.errorCell = &errno;
  h.g.LookupFnc = Lookup;
  h.g.BuildNameFnc = BuildName;
  h.g.ReadListFnc = ReadList;
  h.g.WriteListFnc = WriteList;
  h.g.LockedNoticeFnc = LockedNotice;
  h.g.InfoMessageFnc = InfoMessage;
  h.g.ListCheckFnc = ListCheck;
  // The lock space as a PL/B runtime sets it up.
  h.g.fileLockStart = 0;
  h.g.fileLockLength = INT64_MAX;
  h.g.indexLockOffset = INT64_MAX - 2;
  h.g.recordLockBase = 0;
  h.g.defaultEorType = 2;
  h.u.extSeparator = '.';
  h.u.nulTabMode = 255;
  int rc = FhStartup(FH_INTERFACE_VERSION, &h.g, &h.u);
  EXPECT_EQ(rc, 0);
  return h;
}

TestHost &Host() { return *gHost; }

// Each block of the pool begins with the address of the next.
void FreeLockNodePool() {
  if (!gHost) return;
  void *b = gHost->u.lockNodePool;
  while (b) {
    void *next = *static_cast<void **>(b);
    OsFree(b);
    b = next;
  }
  gHost->u.lockNodePool = nullptr;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fhtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  char *dir = mkdtemp(buf.data());
  EXPECT_NE(dir, nullptr) << strerror(errno);
  return dir ? std::string(dir) : std::string();
}

void RemoveTree(const std::string &dir) {
  if (dir.empty()) return;
  DIR *d = opendir(dir.c_str());
  if (d) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + n;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        chmod(p.c_str(), 0700);
        RemoveTree(p);
      } else {
        unlink(p.c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

std::string ReadFile(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
  if (!bytes.empty()) {
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

} // namespace fhtest
