// fm_verbs.h - the remote twins of the local file verbs: the same verb
// sent to the file manager server that holds the file.
#pragma once

#include <stdint.h>

#include "fhlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Text files.
FhErrorCode FhManOpenD(FCB *fcb, FmanagerInfo *info, uint32_t flags);
FhErrorCode FhManPrepD(FCB *fcb, FmanagerInfo *info, uint32_t flags);
FhErrorCode FhManCloseD(FCB *fcb, int closeMode);
FhErrorCode FhManReadD(FCB *fcb, void *list, uint8_t lockFlag);
FhErrorCode FhManWriteD(FCB *fcb, void *list, uint8_t writab);
FhErrorCode FhManUpdateD(FCB *fcb, void *list, uint8_t mode);
FhErrorCode FhManDeleteD(FCB *fcb, uint8_t current, uint32_t low, uint32_t high);
FhErrorCode FhManWeofD(FCB *fcb, uint32_t low, uint32_t high);
FhErrorCode FhManPositEofD(FCB *fcb);
FhErrorCode FhManFpositD(FCB *fcb, uint32_t value, uint32_t mode, int64_t *position,
                         int64_t *offset);
FhErrorCode FhManRepositD(FCB *fcb, uint32_t low, uint32_t high, uint32_t mode);
FhErrorCode FhManFlushD(FCB *fcb);
FhErrorCode FhManUnlockD(FCB *fcb);
FhErrorCode FhManSetEor(FCB *fcb, int type);
FhErrorCode FhManUnLockFRIN(FCB *fcb);
FhErrorCode FhManUnLockIAS(FCB *fcb);
// FILEPI: locks the consecutive members of first's connection; *last is
// the last member it covered.
int FhManFilepi(FCB *first, FCB **last, int firstGroup, int allowed);
FhErrorCode FhManUnFilepi(FCB *fcb);
// Ends the connection's session when it has no other user.
int LogoffFromFileManager(void *connection);

// Raw handles (the handle is the local node's address).
int FhManOpenZor(void *handle, FmanagerInfo *info, int mode, int create);
int32_t FhManIoLseek(void *handle, uint32_t offset, int whence);
int32_t FhManIoRead(void *handle, void *buffer, uint32_t count);
int32_t FhManIoWrite(void *handle, const void *data, uint32_t count);
int32_t FhManIoClose(void *handle);

// Print files.
FhErrorCode FhManSplOpen(FCB *fcb, FmanagerInfo *info, uint8_t truncate,
                         uint16_t recordLength, uint16_t unbuffered,
                         uint8_t exclusive, uint8_t spool);
FhErrorCode FhManOpenPfile(FCB *fcb, uint8_t flag);
FhErrorCode FhManSplPut(FCB *fcb, int ch);
FhErrorCode FhManSplFlush(FCB *fcb);
FhErrorCode FhManSplClose(FCB *fcb, uint8_t flag);

#ifdef __cplusplus
}
#endif
