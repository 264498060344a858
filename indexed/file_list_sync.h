// file_list_sync.h - what the ISAM and AAM reads need of a file list: which
// member read last, and the saved state of a member's sequential reading.
#pragma once

#include "fhlib.h"

// lockFlags: the member's record buffer is saved for sequential reading.
constexpr uint8_t kLockListSaved = 0x02;

// A head forgets which member read last; a member with a head becomes it.
void SetPrimarySync(FCB *fcb);
// Keeps a copy of a member's record buffer and positions before it reads
// in file order: 0 or U09.
extern "C" int SaveFileListBufferForSeq(FCB *fcb);
