// file_list_sync.cpp - the file-list bookkeeping of the index reads.
#include "indexed/file_list_sync.h"

namespace {
constexpr uint8_t kIdxListRole = 0x03;
}

void SetPrimarySync(FCB *fcb) {
  if (!fcb || !(fcb->indexFlags & kIdxListRole)) return;
  if (fcb->listLead)
    fcb->listLead->listSynced = fcb;
  else
    fcb->listSynced = nullptr;
}

