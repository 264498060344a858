// records_check.cpp - the layouts of the client's exported records, pinned:
// a host reads connection records, key sets and compression requests at
// these offsets.
#include <stddef.h>

#include "fh_remote.h"

// Checks record sizes and field offsets while compiling, so a changed layout stops the build;
// nothing here runs.
static_assert(sizeof(KeyContext) == 580, "a key set is 580 bytes");
static_assert(sizeof(ConnRecord) == 708, "ConnRecord is 708 bytes");
static_assert(offsetof(ConnRecord, socket) == 4);
static_assert(offsetof(ConnRecord, filepiActive) == 8);
// msgBuffer, dataPtr and dataBlock start four bytes apart, so a pointer kept in one of the first
// two must be 32 bits wide.
static_assert(offsetof(ConnRecord, msgBuffer) == 12);
static_assert(offsetof(ConnRecord, dataPtr) == 16);
static_assert(offsetof(ConnRecord, dataBlock) == 20);
static_assert(offsetof(ConnRecord, useCount) == 24);
static_assert(offsetof(ConnRecord, serverFlags) == 32);
static_assert(offsetof(ConnRecord, msgAgreed) == 44);
static_assert(offsetof(ConnRecord, lastActivity) == 48);
static_assert(offsetof(ConnRecord, keepAliveSecs) == 52);
static_assert(offsetof(ConnRecord, keys) == 56);
static_assert(offsetof(ConnRecord, suspended) == 639);
static_assert(offsetof(ConnRecord, logonId1) == 648);
// The key set at 56 takes 580 bytes, so 636 follows it without padding; a KeyContext that grows
// shifts the fields behind it.
static_assert(offsetof(ConnRecord, reconnectMode) == 636);
static_assert(offsetof(ConnRecord, lastInSeq) == 640);
static_assert(offsetof(ConnRecord, reconnectWait) == 656);
// The three addresses start 16 bytes apart, the size of an FhSockAddr, and the last one ends the
// record: 692 + 16 = 708.
static_assert(offsetof(ConnRecord, localAddr) == 660);
static_assert(offsetof(ConnRecord, serverAddr) == 676);
static_assert(offsetof(ConnRecord, primaryAddr) == 692);
static_assert(sizeof(CompressRequest) == 20);
static_assert(offsetof(KeyContext, logonEnc) == 4);
static_assert(offsetof(KeyContext, publicEnc) == 292);
static_assert(offsetof(KeyContext, publicDec) == 436);
static_assert(sizeof(FhSockAddr) == 16);
