// aamdex_entry.cpp - the entry of AAMDEX.  It shares the command block of
// SORT and INDEX (allocated at AAMDEX's size by whichever runs first) and
// the one-run-at-a-time rule; the AAMDEX grammar and builder are not built
// yet, so a local run reports that and answers kCmdNotBuilt.
#include "utilities/cmd_data.h"
#include "utilities/messages.h"

extern "C" int32_t FhAamIndex(int32_t argc, char **argv, char *command, const char *server,
                              FILE *stream) {
  if (server && server[0]) return CmdRemoteRun(argc, argv, command, server, 0, 1);
  if (CmdRunActive()) return kCmdBusy;
  if (CmdAllocateBlock() != 0) return -9;
  CmdSetRunActive(1);
  pCmdData->infoStream = stream;
  CmdOut("%s\n", CmdPreparedPrefix(kCmdNotBuilt));
  pCmdData->infoStream = nullptr;
  CmdSetRunActive(0);
  return kCmdNotBuilt;
}
