// host_glue.cpp - the utilities' host glue and its library answers.
#include "utilities/host_glue.h"

#include "utilities/cmd_data.h"

// Default host services sit behind a table of function pointers, and the extern "C" entry points
// forward through it, so changing a table entry redirects their callers. Work memory hangs on the
// shared command block: one routine obtains the sort area, another releases it with the run's
// other buffers. Without a block, both do nothing.
int CmdInfoCallbackHost(const char *text) {
  if (pGlobalFhData == nullptr || pGlobalFhData->InfoMessageFnc == nullptr) return 0;
  // Only the low byte survives, so a host answer of -1 comes back as 255.
  return pGlobalFhData->InfoMessageFnc(text ? text : "") & 0xFF;
}

void CmdHelpNone(void) {}

uint32_t CmdHugememHeap(uint32_t bytes) {
  CmdData *c = Cmd();
  if (c == nullptr) return 0;
  uint32_t n = bytes;
  for (;;) {
    // Zero bytes is no work area at all, whatever the allocator answers.
    c->sortMem = n ? CmdMalloc(n) : nullptr;
    if (c->sortMem) return n;
    // A request of 20000 that fails is retried at 10000, then given up, since 5000 is below 8192;
    // a smaller first request still gets one try.
    n /= 2;
    if (n < 8192) return 0;
  }
}

void CmdFreeBuffersAll(void) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  void **owned[] = {reinterpret_cast<void **>(&c->searchPath),
                    reinterpret_cast<void **>(&c->cmdBuf),
                    reinterpret_cast<void **>(&c->inBuf),
                    reinterpret_cast<void **>(&c->outBuf),
                    &c->sortMem,
                    reinterpret_cast<void **>(&c->trainTable),
                    reinterpret_cast<void **>(&c->workName1),
                    reinterpret_cast<void **>(&c->workName2),
                    reinterpret_cast<void **>(&c->reformatBuf1),
                    reinterpret_cast<void **>(&c->reformatBuf2)};
  for (void **p : owned) {
    if (*p) CmdFree(*p);
    *p = nullptr;
  }
  c->sortMemSize = 0;
  // These point into buffers just freed, so they are cleared, not freed.
  c->trainWrite = c->trainRead = nullptr;
  c->mergeArea = nullptr;
  // The builder's level buffers hang on its state; it frees them itself
  // through CmdBuilderFreeBuffers once it exists.
  CmdBuilderFreeBuffers();
}

constinit CmdProgramGlue gCmdProgram = {nullptr, 0};

constinit CmdHostGlue gCmdHostGlue = {
    .InfoCallback = CmdInfoCallbackHost,
    .Help = CmdHelpNone,
    .Hugemem = CmdHugememHeap,
    .FreeBuffers = CmdFreeBuffersAll,
};

extern "C" {
int CmdInfoCallback(const char *text) { return gCmdHostGlue.InfoCallback(text) & 0xFF; }
void CmdHelp(void) { gCmdHostGlue.Help(); }
uint32_t hugemem(uint32_t bytes) {
  uint32_t got = gCmdHostGlue.Hugemem(bytes);
  // Stores the size granted, which can be less than requested, or 0.
  if (CmdData *c = Cmd()) c->sortMemSize = got;
  return got;
}
void CmdFreeBuffers(void) { gCmdHostGlue.FreeBuffers(); }
}
