// upper.h - how the core and the file kinds just above it reach the floors
// above them (the index engine, the utilities, the file manager client)
// without including their headers.
//
// gFhUpper is one table of function pointers.  It starts out with answers
// that say "this floor is not there": every name is local and no file is a
// redirect file, a remote twin cannot reach its server (I81, ENOTCONN in
// the error cell; -1 for raw handles; -30 for a remote utility run), an index has nothing pending, a
// name:volume name stands as it is.  A higher subsystem puts its own
// functions into its slots while the library is loaded (a static
// initializer in one of its files), so by the time a host binds, every
// floor the library was built with answers for itself.  The table is
// constant-initialized, so no slot a subsystem set is overwritten later.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// The remote twins of the verbs and the name scanner (file manager client).
struct FhRemoteFloor {
  // Names: 1 when the name is remote (info filled), 0 when local, -1 when
  // its file part is too long for the record (I11); kind 1 open, 2 prep,
  // 3 print.
  int (*ScanForFmanagerInfo)(const char *name, FmanagerInfo *info, FCB *fcb, int kind);
  // 1 when a file of that size (and those contents, when given) can be a
  // redirect record.
  int (*CheckForMfdSize)(int64_t size, const void *contents);
  // 1 when the file the name finds holds a redirect record.
  int (*CheckForMfdFile)(FCB *fcb, const char *name, FmanagerInfo *info);

  // Text files.
  FhErrorCode (*OpenD)(FCB *fcb, FmanagerInfo *info, uint32_t flags);
  FhErrorCode (*PrepD)(FCB *fcb, FmanagerInfo *info, uint32_t flags);
  FhErrorCode (*CloseD)(FCB *fcb, int closeMode);
  FhErrorCode (*ReadD)(FCB *fcb, void *list, uint8_t lockFlag);
  FhErrorCode (*WriteD)(FCB *fcb, void *list, uint8_t writab);
  FhErrorCode (*UpdateD)(FCB *fcb, void *list, uint8_t mode);
  FhErrorCode (*DeleteD)(FCB *fcb, uint8_t current, uint32_t low, uint32_t high);
  FhErrorCode (*WeofD)(FCB *fcb, uint32_t low, uint32_t high);
  FhErrorCode (*PositEofD)(FCB *fcb);
  FhErrorCode (*FpositD)(FCB *fcb, uint32_t value, uint32_t mode, int64_t *position,
                         int64_t *offset);
  FhErrorCode (*RepositD)(FCB *fcb, uint32_t low, uint32_t high, uint32_t mode);
  FhErrorCode (*FlushD)(FCB *fcb);
  FhErrorCode (*UnlockD)(FCB *fcb);
  FhErrorCode (*SetEor)(FCB *fcb, int type);
  FhErrorCode (*UnLockFRIN)(FCB *fcb);
  FhErrorCode (*UnLockIAS)(FCB *fcb);
  // FILEPI: locks the consecutive members of first's connection; *last is
  // the last member it covered.
  int (*Filepi)(FCB *first, FCB **last, int firstGroup, int allowed);
  FhErrorCode (*UnFilepi)(FCB *fcb);
  // Ends the connection's session when it has no other user.
  int (*Logoff)(void *connection);

  // Raw handles (the handle is the local node's address).
  int (*OpenZor)(void *handle, FmanagerInfo *info, int mode, int create);
  int32_t (*IoLseek)(void *handle, uint32_t offset, int whence);
  int32_t (*IoRead)(void *handle, void *buffer, uint32_t count);
  int32_t (*IoWrite)(void *handle, const void *data, uint32_t count);
  int32_t (*IoClose)(void *handle);

  // Print files.
  FhErrorCode (*SplOpen)(FCB *fcb, FmanagerInfo *info, uint8_t truncate, uint16_t recordLength,
                         uint16_t unbuffered, uint8_t exclusive, uint8_t spool);
  FhErrorCode (*OpenPfile)(FCB *fcb, uint8_t flag);
  FhErrorCode (*SplPut)(FCB *fcb, int ch);
  FhErrorCode (*SplFlush)(FCB *fcb);
  FhErrorCode (*SplClose)(FCB *fcb, uint8_t flag);

  // ISAM files (the verbs' arguments; ReadKS steps forward with direction
  // 0, backward with 1).
  FhErrorCode (*OpenI)(FCB *fcb, FmanagerInfo *info, uint32_t flags);
  FhErrorCode (*PrepIEx)(FCB *fcb, FmanagerInfo *info, const char *indexName,
                         const char *keyText, uint32_t flags, uint16_t keyLength);
  FhErrorCode (*CloseI)(FCB *fcb, int mode);
  int (*ReadI)(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag, const char *key,
               uint16_t keyLength);
  int (*ReadKS)(FCB *fcb, void *list, uint8_t lockFlag, int direction);
  FhErrorCode (*CountI)(FCB *fcb, const char *lower, uint16_t lowerLength, const char *upper,
                        uint16_t upperLength, uint32_t *count);
  FhErrorCode (*WriteI)(FCB *fcb, const char *key, uint16_t keyLength, void *list);
  FhErrorCode (*InsertI)(FCB *fcb, const char *key, uint16_t keyLength);
  FhErrorCode (*UpdateI)(FCB *fcb, void *list);
  FhErrorCode (*DeleteI)(FCB *fcb, const char *key, uint16_t keyLength, uint8_t flags);

  // AAM files (the verbs' arguments).
  FhErrorCode (*OpenA)(FCB *fcb, FmanagerInfo *info, uint8_t matchChar, uint32_t flags);
  FhErrorCode (*PrepA)(FCB *fcb, FmanagerInfo *info, const char *indexName, uint32_t flags);
  FhErrorCode (*CloseA)(FCB *fcb, int mode);
  FhErrorCode (*WriteA)(FCB *fcb, void *list);
  FhErrorCode (*InsertA)(FCB *fcb);
  FhErrorCode (*UpdateA)(FCB *fcb, void *list);
  FhErrorCode (*DeleteA)(FCB *fcb, uint8_t mode);
  int (*ReadA)(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag, const char *search);
  // READKG (direction 0) and READKGP (1).
  int (*ReadKG)(FCB *fcb, void *list, uint8_t lockFlag, int direction);
  FhErrorCode (*FpositA)(FCB *fcb, void *buffer, uint32_t *size);
  FhErrorCode (*RepositA)(FCB *fcb, char *search, const void *record, uint32_t size);

  // File lists: WRITE (write 1) and UPDATE (0) through the head, DELETE.
  FhErrorCode (*WriteF)(FCB *head, void *list, int write);
  FhErrorCode (*DelF)(FCB *head);

  // The file verbs on names (info: the scanner's record of the name).
  FhErrorCode (*Erase)(FmanagerInfo *info, uint32_t flags);
  FhErrorCode (*Rename)(FmanagerInfo *info, const char *newName);
  // sides: 0x01 the source is remote, 0x02 the destination.
  FhErrorCode (*CopyFile)(FmanagerInfo *source, FmanagerInfo *destination, int sides);
  FhErrorCode (*Path)(FmanagerInfo *info, int operation, char *buffer, uint32_t *length);
  // The record's length, -1 when nothing matched, or a negated status; the
  // record never takes more than FH_FINDFILE_MAX bytes.
  int32_t (*FindFile)(FmanagerInfo *info, void *buffer, uint32_t selector);
  // The file verbs on an open remote FCB.
  FhErrorCode (*OpenTheFile)(FCB *fcb);
  FhErrorCode (*GetFileInfo)(FCB *fcb, int code, uint32_t *value);

  // The SORT, INDEX and AAMDEX utilities run by the server: the final
  // status, -30 when the server cannot be reached.
  int32_t (*SortIndex)(const char *command, const char *server, uint8_t sortFlag,
                       uint8_t aamdexFlag);
};

// What the share bracket needs of an open ISAM index, and the verify log.
struct FhIndexFloor {
  // 1 when the FCB's ISAM index block holds changes not yet written.
  int (*IsamHasPendingChanges)(FCB *fcb);
  // Writes the pending control sectors; 0 or a status.
  FhErrorCode (*IsamFlush)(FCB *fcb);
  // Re-reads the control sectors (two sectors and the header) into the
  // index's own images when another process changed the index.
  FhErrorCode (*IcheckOpen)(FCB *fcb);
  // Starts the verify log at binding; 0.
  int (*VerifyLogInit)(void);
};

// The name:volume conversion of the utilities, and the AAMDEX command kept
// in an index header.
struct FhUtilityFloor {
  // name holds at least 2*size bytes.  The resulting length, 0 when it does
  // not fit; bit 31 set asks the caller to add no default extension.
  int (*Dpt2ZorFormat)(char *name, int size, char extSep, int8_t flags);
  // The command text kept in an AAM header image (768 bytes, this
  // machine's order) into out (size with its NUL): 0, or negative with an
  // error text.  Without the utilities: 0 and an empty text.
  int (*AamCommandLine)(const void *header, char *out, int size);
  // Asked by a lock wait before it waits again (after a signal broke it):
  // 1 when the utility run active in this process is to end, its host
  // having asked to cancel.  Without a run, and without the utilities, 0:
  // the wait goes on as it always does.
  int (*LockWaitCanceled)(void);
};

// The slot buffer of the text floor, for the share bracket of the core.
struct FhTextFloor {
  // Writes a dirty record buffer (its offset becomes 0): 0 or a status.
  int (*WriteRecordBuffer)(FCB *fcb);
};

struct FhUpperFloors {
  FhRemoteFloor remote;
  FhIndexFloor index;
  FhUtilityFloor utility;
  FhTextFloor text;
};

extern FhUpperFloors gFhUpper;
