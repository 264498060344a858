// host_glue.h - the four places where a utility meets whoever runs it: the
// information callback, the help display, the grab of sort memory and the
// release of the run's buffers.
//
// The library answers them for a PL/B host (the host's InfoMessageFnc, no
// help text, heap memory, every buffer freed).  A program that links the
// utilities' sources itself puts its own functions into gCmdHostGlue
// before its first run (its usage text as Help, say) and may call the
// library's forms below from its own.
#pragma once

#include <stdint.h>

struct CmdHostGlue {
  int (*InfoCallback)(const char *text); // the host's answer, 0..255
  void (*Help)(void);
  uint32_t (*Hugemem)(uint32_t bytes);   // fills sortMem; bytes obtained
  void (*FreeBuffers)(void);
};

extern CmdHostGlue gCmdHostGlue;

// The library's forms.
int CmdInfoCallbackHost(const char *text);
void CmdHelpNone(void);
uint32_t CmdHugememHeap(uint32_t bytes);
void CmdFreeBuffersAll(void);

// What the INDEX program changes in the SORT and INDEX front: a banner
// with its version text (null: none), and names taken literally ("$" is
// no macro) with no server hand-over.
struct CmdProgramGlue {
  const char *bannerVersion;
  uint8_t program;
};
extern CmdProgramGlue gCmdProgram;
