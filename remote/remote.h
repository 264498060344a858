// remote.h - what the parts of the file manager client share inside the
// library: the internal steps of the exchange and the seams tests use.
#pragma once

#include "fh_remote.h"

// Send one message from msgBuffer (its length word holds the length):
// 0, a compressor status, or I81 after a failed send.
int ManSendMsg(ConnRecord *c);
// Receive one message into msgBuffer: 0; -1 receive failed; -2 closed;
// -3 decompression failed (fields set); -4 too long; -5 a length word that
// states less than a head.
int ManRecvMsg(ConnRecord *c, uint8_t shortReply);
// Send all bytes (-1 on failure) and receive once (count, 0 closed, -1).
int ManSockSend(ConnRecord *c, uint8_t *data, uint32_t length);
int ManSockRecv(ConnRecord *c, uint8_t *buffer, uint32_t length);
// Receive a bulk-data stream of at most limit bytes: 0 or a status.
FhErrorCode ManRecvData(ConnRecord *c, uint32_t limit);
int ManReconnect(ConnRecord *c);
int ManTryReconnect(ConnRecord *c);
int ManAcceptBufferSize(ConnRecord *c);
FhErrorCode ManSetSocketError(int error, ConnRecord *c, const char *text);
uint8_t ManCallEventHook(uint8_t code);

// The U area's condition flags in wire order and back.
void ManPutConditions(uint8_t *msg);
void ManTakeConditions(const uint8_t *msg);
// A 0x5101 reply's error number, text and file name into the host's
// records; its result code.
FhErrorCode ManTakeErrorReply(const uint8_t *msg, uint32_t length);

// Allocation of a connection's buffers (the allocator may be replaced by
// tests to fail the n-th allocation).
extern void *(*gRemoteAlloc)(size_t size);

// Closes the socket (abortively when abort is set) and marks the record dead.
void ManCloseSocket(ConnRecord *c, bool abortive);
