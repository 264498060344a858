/* fhlib.h - the file handler's exported interface: binding, status and
 * error reporting, the operating-system layer, lock primitives,
 * transaction-aware I/O and file names.
 *
 * Everything here is plain C; the library is built for 32-bit Intel Linux
 * with 64-bit file offsets.  No function throws or aborts: results are
 * integer codes as documented at each declaration.
 */
#ifndef FHLIB_H
#define FHLIB_H

#include <stddef.h>
#include <stdint.h>

#include "fh_records.h"
#include "fh_status.h"
#include "fh_xml.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FHLIB_BUILD)
#define FH_API __attribute__((visibility("default")))
#else
#define FH_API
#endif

/* ---- Binding ------------------------------------------------------------ */

#define FH_INTERFACE_VERSION 53

FH_API extern GlobalFhData *pGlobalFhData; /* the bound host's data block */
FH_API extern UArea *pGlobalU;             /* the bound host's run-state area */
FH_API extern GlobalFhData globalFhData;   /* the library's own data block */
FH_API extern UArea ud;                    /* the library's own run-state area */
FH_API extern UArea *U;                    /* &ud */

/* 0 bound, 1 wrong interface version, 2 no data block.  A failure leaves
 * any earlier binding in place. */
FH_API int32_t FhStartup(uint32_t version, GlobalFhData *data, UArea *u);
FH_API void FhWriteToLogFncX(const char *text, ...);
FH_API void FhShowDebugDataFncX(const char *text, ...);

/* ---- FCB, status codes, last error ---------------------------------------- */

/* ErrTbl[status & 255]: -(10*N + M) for a BCD byte NM, else 0. */
FH_API extern int8_t ErrTbl[256];
/* Negated errno of the last failed file-lock call (or FILEPI U41). */
FH_API extern int32_t diagnostic;

/* Pass as the FCB of FhMoveNameToUFcbName (and as errorFcb) when the name
 * of a failure is not an FCB's. */
#define FH_NAME_ONLY ((FCB *)1)

/* Maps the error cell to a status; I27 for transaction detail codes. */
FH_API FhErrorCode FhIOErr(void);
/* Stores the file name of the last error in the U area's errorFileName:
 * the FCB's path, else (fcb 1 or no path) the name given. */
FH_API void FhMoveNameToUFcbName(FCB *fcb, const char *name);
/* Copies the four lock values of the bound data block into the FCB. */
FH_API void FhInitFcb(FCB *fcb);
/* Closes, frees what the FCB owns and zeroes it but for kindBlock; keeps
 * errno as it found it. */
FH_API void TxtFree(FCB *fcb);

/* ---- Operating-system layer ------------------------------------------------ */

FH_API void *OsMalloc(size_t size);
FH_API void *OsRealloc(void *block, size_t size);
FH_API void OsFree(void *block);
FH_API int memicmp(const void *a, const void *b, size_t count);
FH_API void ToLower(char *text);
FH_API int ToUpperC(int ch);
FH_API uint16_t SwapU16x(void *value);
FH_API uint32_t SwapU32x(void *value);
FH_API uint64_t SwapU64x(void *value);
/* Base64 (RFC 4648 alphabet, '=' padding); results count output bytes
 * without the optional trailing NUL. */
FH_API int FhEncode64(const void *in, char *out, int inLength, uint8_t addNul);
FH_API int FhDecode64(const char *in, void *out, int inLength, uint8_t addNul);
/* Radix 2 to 16; any other radix gives "0".  out holds at least 34 bytes. */
FH_API char *itoa(int32_t value, char *out, int radix);
FH_API void OsSetupTheNames(void);
FH_API int FhGetUserName(char *out, int size);
FH_API int OsCheckForEvent(uint8_t code);
/* 1 when a buffer of that size was allocated, else 0 (size 0: freed only). */
FH_API int FhPtrCompressionSetup(uint32_t size);

/* ---- Lock primitives ------------------------------------------------------- */

/* fcntl commands as the 64-bit lock calls of i386 number them. */
#define FH_LOCK_NOWAIT 13 /* F_SETLK with 64-bit offsets */
#define FH_LOCK_WAIT 14   /* F_SETLKW with 64-bit offsets */

/* The open-mode lock byte: the largest positive 64-bit offset. */
#define FH_OPEN_MODE_LOCK_POS INT64_MAX

/* Results: 0 done, -1 no descriptor, -2 refused, -3 held by another
 * process, -4 other fcntl failure. */
FH_API int LockFH(FCB *fcb, int cmd, int64_t position, int whence);
FH_API int UnlockFH(FCB *fcb, int64_t position, int whence);
FH_API int LockFHe(FCB *fcb, int cmd, int64_t position, int whence);
FH_API int LockFHs(FCB *fcb, int cmd, int64_t position, int whence);
FH_API int LockRecord_Nowait(FCB *fcb, int64_t position, int64_t length);
FH_API int LockRecord_Timed(FCB *fcb, int64_t position, int64_t length,
                            uint32_t seconds);
FH_API int UnLockOneRecord(FCB *fcb, int64_t position, int64_t length);
FH_API int Enqueue(FCB *fcb, int64_t offset, int exclusive);
/* The open-mode lock of a text open: 0, or I25/I10 after TxtFree. */
FH_API FhErrorCode TextLock(FCB *fcb);

/* ---- Transaction-aware I/O ------------------------------------------------- */

FH_API int64_t TransLseek(int32_t fd, int64_t offset, int whence);
FH_API int32_t TransRead(int32_t fd, void *buffer, uint32_t count);
FH_API int32_t TransWrite(int32_t fd, const void *buffer, uint32_t count);

/* ---- File names and path search ------------------------------------------ */

#define FH_NAME_MAX 500 /* every name buffer; a name must stay below it */

/* out: FH_NAME_MAX bytes.  The resolved name (out or name itself), or null
 * for an empty name or an expansion too long. */
FH_API char *MacroFN(char *name, char *out);
/* Length + 1, or 0 on any failure.  flags & 0x7F nonzero: source is a C
 * text, else a host string variable; flags & 0x80: no default extension. */
FH_API int FhParseFN(const void *source, const char *defaultExt, uint8_t flags,
                     char *out, int outSize);
FH_API int FhParseFN4Macro(const FmanagerInfo *info, const char *defaultExt,
                           uint8_t flags, char *out, int outSize);
/* Appends the extension unless the name has one; the new length, or -1
 * when the result would not fit in capacity bytes with its NUL. */
FH_API int CheckExt(char *name, int length, const char *ext, int deviceFlag,
                    int capacity);
FH_API void FhChangeDefaultExt(char *ext4, int kind);
/* storeMode & 3: 0 descriptor only, 1 heap copy in fcb->path, 2 fcb->path
 * is the U area's programName.  The descriptor, or -1. */
FH_API int FhPathOpen(FCB *fcb, char *name, int openFlags, int storeMode);
FH_API int SdbOpenChkList(const char *path, int openFlags, int unused1,
                          int unused2, FCB *fcb);
FH_API int FhSetPlbCurDir(const char *text, int length);
FH_API int FhInsertPlbCurDir(char *name, int bufferSize);
FH_API int FhIsPathingUsed(const char *name);
FH_API int FhCheckForDirectory(const char *name);
FH_API void FhChangeOsPathChars(char *name);
FH_API void ChangeOsPathCharsInString(char *name);
FH_API int FhStrCopyFileName(char *out, const char *path, int outSize,
                             int lengthPrefix);
FH_API int FhParseFName(const char *text, char *out, int textLength,
                        int outSize, int mode);
FH_API int FhSqueezeCommand(char *path);

/* ---- Text data files ------------------------------------------------------ */

/* Open flags of FhOpenD. */
#define FH_OPEN_EOR_MASK 0x0F   /* 1 CR, 2 CR LF, 4 LF, 8 LF CR */
#define FH_OPEN_MODE_MASK 0x70  /* 0 shared, 0x10 exclusive, 0x20 shared with
                                   lock check, 0x40 read-only */
#define FH_OPEN_EXCLUSIVE 0x10
#define FH_OPEN_LOCKCHECK 0x20
#define FH_OPEN_READONLY 0x40
#define FH_OPEN_NO_REDIRECT 0x200
#define FH_OPEN_NO_TRANS 0x1000

/* Record numbers given to the verbs in recordNumber. */
#define FH_RN_NEXT (-1)
#define FH_RN_EOF (-3)
#define FH_RN_PREVIOUS (-4)

/* A read-list callback's answer that the record is locked elsewhere. */
#define FH_READ_LOCKED 2048

/* OPEN (prep 0) or PREP (prep nonzero) of a text file. */
FH_API FhErrorCode FhOpenD(FCB *fcb, const char *name, uint32_t flags, uint8_t prep);
/* Close mode 2 removes an exclusive file; 4 counts as 0. */
FH_API FhErrorCode FhCloseD(FCB *fcb, int closeMode);
FH_API FhErrorCode FhSetEor(FCB *fcb, int eorType);
FH_API FhErrorCode FhTextRead(FCB *fcb, void *list, uint8_t lockFlag);
/* The next character of the record (0..255), 10 at the end of the record,
 * or a status (0x100 and above). */
FH_API int FhGetCharF(FCB *fcb);
FH_API FhErrorCode FhWriteD(FCB *fcb, void *list);
FH_API FhErrorCode FhWritabD(FCB *fcb, void *list);
FH_API FhErrorCode FhUpdateD(FCB *fcb, void *list, uint8_t mode);
FH_API FhErrorCode FhDeleteD(FCB *fcb, uint8_t current, int64_t recordNumber);
/* Store one character of the record being written; 0 or a status. */
FH_API int FhFlushChar(FCB *fcb, int ch);
/* Finish the record; addEor 1 appends the end-of-record bytes. */
FH_API int FhEndRecord(FCB *fcb, uint8_t addEor);
FH_API FhErrorCode FhWeofD(FCB *fcb, int64_t recordNumber);
FH_API FhErrorCode FhPositEofD(FCB *fcb);
FH_API FhErrorCode FhFpositD(FCB *fcb, uint32_t value, int mode, int64_t *position,
                             int64_t *offset);
FH_API FhErrorCode FhRepositD(FCB *fcb, int64_t position, int mode);
FH_API FhErrorCode FhSetbufD(FCB *fcb, uint16_t slotSize, uint8_t *buffer);
FH_API FhErrorCode FhFlushD(FCB *fcb);
FH_API int FhBufferRead(FCB *fcb);
FH_API int FhCHKPEND(FCB *fcb);

/* ---- FILEPI groups and UNLOCK ---------------------------------------------- */

/* 0, -3 (a member is busy and no wait was asked), or a status. */
FH_API int FhFilepi(uint8_t wait, uint8_t indexedRecordLockAllowed);
FH_API FhErrorCode FhUnFilepi(void);
FH_API FhErrorCode FhUnlock(FCB *fcb);
FH_API FhErrorCode FhUnlockIfActiveSingle(FCB *fcb);
FH_API FhErrorCode FhUnLockFileRecordsIfNeeded(FCB *fcb);

/* ---- Raw file handles and print files ------------------------------------ */

/* A raw handle is a 32-bit value (its node's address, which may lie at or
 * above 0x80000000): compare a result with -1, never with < 0.  Failures
 * report through the error cell alone: 12 out of memory, 2 the file could
 * not be opened, 13 the open-mode lock was refused, 9 not a handle. */
#define FH_RAW_EXCLUSIVE 0x10 /* read-write with the exclusive open-mode lock */
#define FH_RAW_READONLY 0x40  /* any other value of mode & 0x70: read-write */

/* create nonzero creates a missing file and empties an existing one (after
 * the lock of an exclusive open is granted).  The handle, or -1. */
FH_API int32_t FhOpenZor(const char *name, int mode, uint8_t create);
/* Bytes read or written, or -1. */
FH_API int32_t FhRead(int32_t handle, void *buffer, uint32_t length);
FH_API int32_t FhWrite(int32_t handle, const void *buffer, uint32_t length);
/* offset is taken unsigned (no sign extension); the new position's low 32
 * bits, or -1. */
FH_API int32_t FhLseek(int32_t handle, uint32_t offset, int whence);
/* 0 or the close's result; -1 for a value that is not a handle. */
FH_API int32_t FhClose(int32_t handle);
FH_API int32_t FhCloseAll(void);
/* out: FH_NAME_MAX bytes; receives the resolved name, empty when none.
 * 0, or -1 for a value that is not a handle. */
FH_API int32_t FhGetFileName(int32_t handle, char *out);

/* Print files: an FCB of kind print whose fd holds the stream handle (a
 * stdio stream, or the host spooler's stream).  The FCB's path is the file
 * or spool name, a heap text the FCB owns.  Results are FhErrorCode; FhOpenP
 * also answers 1 when its wait for the file lock was interrupted by a
 * signal. */
FH_API FhErrorCode FhOpenP(FCB *fcb, uint8_t truncate, uint16_t recordLength,
                           uint16_t unbuffered, uint8_t exclusive, uint8_t spool);
/* Reopens for append with the record length and unbuffered value kept in
 * the FCB. */
FH_API FhErrorCode FhOpenPfile(FCB *fcb, uint8_t exclusive);
FH_API FhErrorCode FhPutP(FCB *fcb, int ch);
FH_API FhErrorCode FhFlushP(FCB *fcb);
FH_API FhErrorCode FhCloseP(FCB *fcb, uint8_t freeBuffer, uint8_t release);

/* ---- ISAM files ------------------------------------------------------------ */

/* An ISAM file is an index (its descriptor in the FCB's kindBlock, of
 * FH_ISIFD_SIZE bytes) over a text data file held by the FCB itself. */
typedef struct IsiFD IsiFD;

/* ---- ISAM verify log --------------------------------------------------------
 * A diagnostic log per process, written only while options bit
 * FH_OPT_VERIFYLOG is set.  No call changes errno, the error cell, the
 * extended error text or isamSavedError. */

#define FH_LOG_FIELD 260 /* gFhLogPath, gFhLogName */

FH_API extern char gFhLogPath[FH_LOG_FIELD];  /* log directory with its '/', or empty */
FH_API extern char gFhLogName[FH_LOG_FIELD];  /* path of the open log */
FH_API extern int32_t gFhLogHand;             /* descriptor of the open log, 0 closed */
FH_API extern uint8_t gFhLogInitialized;      /* 1 after FhVerifyLogInit */
FH_API extern char gFhLogBuf[1024];           /* text of the entry being built */
FH_API extern uint32_t gFhLogOffset;          /* sector offset of the field that failed */
FH_API extern char gFhLogExtendedError[33];   /* saved error state */
FH_API extern uint32_t gFhLogLastError;
FH_API extern uint32_t gFhLogpErrnoValue;
FH_API extern int32_t gFhLogErrno;

/* FhVerifyLogData flags. */
#define FH_LOG_HEADER 0x1  /* the entry header */
#define FH_LOG_COPY 0x2    /* with the copy line */
#define FH_LOG_NO_DUMP 0x4 /* without the descriptor dump */

/* Reads the log directory ("PLB_ISILOGPATH") through the host's lookup; 0. */
FH_API int FhVerifyLogInit(void);
/* Opens the log name (null: the process's "%4.4x.log") in the log
 * directory: 0, or -1 when the option bit is clear or the open fails (a
 * symbolic link at the name is not followed). */
FH_API int FhVerifyLogOpen(const char *name);
/* The same whatever the option bit. */
FH_API int FhVerifyLogOpenEx(const char *name);
FH_API void FhVerifyLogClose(void);
/* One entry (fd may be null): 0, or -1 when no log is open. */
FH_API int FhVerifyLogData(const IsiFD *fd, const char *text, uint32_t flags);
/* Opens the process's log when none is open, then FhVerifyLogData. */
FH_API int FhVerifyOpenAndLogData(const IsiFD *fd, const char *text, uint32_t flags);
/* Silent (0) for a failed read at position 0 of as many bytes as a
 * redirect record holds; else FhVerifyOpenAndLogData. */
FH_API int FhVerifyMfdOpenAndLogData(const IsiFD *fd, const char *text, uint32_t flags,
                                     int64_t position, int32_t bytesRead);
/* The text, then the bytes as a hex dump, 16 to a line: 0, -1 no log. */
FH_API int FhVerifyLogSector(const IsiFD *fd, const char *text, const void *buffer,
                             uint32_t length);
/* 0, or the code of the first check a tree sector (512 bytes, this
 * machine's byte order) at byte position lfa fails; gFhLogOffset gets the
 * failing field's offset.  Always 0 while the option bit is clear. */
FH_API int FhVerifyTreeSector(const IsiFD *fd, const void *sector, uint64_t lfa);
FH_API int FhVerifyHeaderSector(void);
FH_API int FhVerifyDDRSector(void);
/* One entry into "Morvex3.log", the log left closed: 0, or -1. */
FH_API int FhVerifyMorvex3LogData(const IsiFD *fd, const char *text, uint32_t flags);
/* The copy line: 0, or -1 when no log is named. */
FH_API int FhVerifyLogCopyIsi(void);

/* Open and PREP flags beyond the text file's (FH_OPEN_*). */
#define FH_ISAM_BLOCK_ALLOC 0x100    /* grow the index eight sectors at a time */
#define FH_ISAM_KEEP_DATA 0x400      /* PREP: keep the data file, detect its end of record */
#define FH_ISAM_OS_TYPE2 0x800       /* PREP: operating-system type 2 */
#define FH_ISAM_PREP87 0x2000        /* PREP: an '87 index */
#define FH_ISAM_87_VARIANT 0x4000    /* '87 free sectors without their mark */
#define FH_ISAM_COMPACT_ON 0x8000
#define FH_ISAM_COMPACT_OFF 0x10000

/* Close mode that deletes the data file and the index of an exclusive open. */
#define FH_CLOSE_DELETE 2

/* FhDeleteI flags. */
#define FH_DELETE_CURRENT 0x01  /* delete the current record's key, found again */
#define FH_DELETE_KEY_ONLY 0x02 /* file lists: the key only, the record stays */

FH_API FhErrorCode FhOpenI(FCB *fcb, const char *name, uint32_t flags);
/* keyText may be null; keyLength is what FhBuildIsiKeySpecsFromBuffer gave. */
FH_API FhErrorCode FhPrepIEx(FCB *fcb, const char *dataName, const char *indexName,
                             const char *keyText, uint32_t flags, uint16_t keyLength);
FH_API FhErrorCode FhPrepI(FCB *fcb, const char *dataName, const char *indexName,
                           uint32_t flags, uint16_t keyLength);
FH_API FhErrorCode FhCloseI(FCB *fcb, int mode);
/* Closes the index and clears the whole descriptor; errno is kept. */
FH_API void IsiFree(IsiFD *fd);
/* Fills the FCB's index header with key ranges and selection tests: the
 * total key length, 0 on error (errno and the error cell hold the cell). */
FH_API int FhBuildIsiKeySpecsFromBuffer(FCB *fcb, const char *text, int length);
/* 0, or -1 when the stored command line holds no usable key specification. */
FH_API int FhFetchKeySpecsFromCmdLineI(FCB *fcb);

/* Reads and writes; results are FhErrorCode, U33 for a refused record
 * lock, or -2: repeat the call (a record lock had to be waited for). */
FH_API int FhReadI(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag,
                   const char *key, uint16_t keyLength);
FH_API int FhReadKS(FCB *fcb, void *list, uint8_t lockFlag);
FH_API int FhReadKP(FCB *fcb, void *list, uint8_t lockFlag);
/* The current key: *text points into the data block's scratch area. */
FH_API FhErrorCode FhReadKeyI(FCB *fcb, const char **text, uint32_t *length);
FH_API FhErrorCode FhCountI(FCB *fcb, const char *lower, uint16_t lowerLength,
                            const char *upper, uint16_t upperLength, uint32_t *count);
FH_API FhErrorCode FhWriteI(FCB *fcb, const char *key, uint16_t keyLength, void *list);
FH_API FhErrorCode FhInsertI(FCB *fcb, const char *key, uint16_t keyLength);
FH_API FhErrorCode FhUpdateI(FCB *fcb, void *list);
FH_API FhErrorCode FhDeleteI(FCB *fcb, const char *key, uint16_t keyLength, uint8_t flags);
/* WRITE and INSERT without locks, for file lists; select 1 applies the
 * selection tests. */
FH_API FhErrorCode FhBasicWriteI(FCB *fcb, const char *key, uint16_t keyLength, void *list,
                                 uint8_t select);
FH_API FhErrorCode FhBasicInsertI(FCB *fcb, const char *key, uint16_t keyLength, uint8_t select);
/* Builds the working key from the record buffer. */
FH_API void FetchIsiKeyFromBuf(FCB *fcb, IsiFD *fd);
/* 1 when the record buffer passes the selection tests, else 0. */
FH_API int FhSelectRecordI(FCB *fcb);
FH_API int ReadIsiData(FCB *fcb, void *list);

/* ---- AAM files ------------------------------------------------------------- */

/* An AAM file is a bitmap index (its control block in the FCB's kindBlock,
 * of FH_AAMBLOCK_SIZE bytes) over a text data file held by the FCB.  OPEN
 * and PREP take the open flags of the text files and the ISAM PREP flags
 * FH_ISAM_KEEP_DATA, FH_ISAM_OS_TYPE2, FH_ISAM_PREP87 and
 * FH_ISAM_87_VARIANT; CLOSE takes FH_CLOSE_DELETE. */
typedef struct AamBlock AamBlock;

/* FhDeleteA mode: the data record goes too (any other mode: its bits only). */
#define FH_AAM_DELETE_RECORD 1

/* matchChar nonzero replaces the header's don't-care character. */
FH_API FhErrorCode FhOpenA(FCB *fcb, const char *name, uint8_t matchChar, uint32_t flags);
/* The caller has set the block's header image (record length, select
 * condition, match character, key table) and case flag, and the FCB's
 * record format. */
FH_API FhErrorCode FhPrepA(FCB *fcb, const char *dataName, const char *indexName,
                           uint32_t flags);
FH_API FhErrorCode FhCloseA(FCB *fcb, int mode);
/* Closes the index and clears the whole block; errno is kept. */
FH_API void AamFree(AamBlock *block);
FH_API FhErrorCode FhWriteA(FCB *fcb, void *list);
FH_API FhErrorCode FhInsertA(FCB *fcb);
FH_API FhErrorCode FhUpdateA(FCB *fcb, void *list);
FH_API FhErrorCode FhDeleteA(FCB *fcb, uint8_t mode);
/* WRITE and INSERT without checks or locks, for file lists; select 1
 * applies the select condition. */
FH_API FhErrorCode FhBasicWriteA(FCB *fcb, void *list);
FH_API FhErrorCode FhBasicInsertA(FCB *fcb, uint8_t select);
/* 1 when the record buffer passes the header's select condition (or there
 * is none), else 0. */
FH_API int FhSelectRecordA(FCB *fcb, AamBlock *block);

/* Reads by key fragments.  READ: with sequential set, the next record in
 * file order; otherwise the first match of search going forward (the
 * record list's first word 2) or the last going backward (any other
 * value); a null search repeats the stored one.  0 (OVER when none
 * matched, LESS when the match is locked elsewhere), -2 to repeat the
 * verb, or a status. */
FH_API int FhReadA(FCB *fcb, void *list, uint8_t sequential, uint8_t lockFlag, const char *search);
/* READKG and READKGP: the next and the previous match of the same search. */
FH_API int FhReadKG(FCB *fcb, void *list, uint8_t lockFlag);
FH_API int FhReadKGP(FCB *fcb, void *list, uint8_t lockFlag);
/* FPOSIT: writes the search's place and text into buffer (*size bytes
 * available) and its length into *size. */
FH_API FhErrorCode FhFpositA(FCB *fcb, void *buffer, uint32_t *size);
/* REPOSIT: rebuilds the search of search at the place the record (size
 * bytes) names.  An empty search takes the text stored in the record and
 * copies it into search, which must have room for the text length the
 * record states (its NUL included); nothing beyond that length is
 * written. */
FH_API FhErrorCode FhRepositA(FCB *fcb, char *search, const void *record, uint32_t size);

/* ---- File lists --------------------------------------------------------------- */

/* A file list is one data file reached through several ISAM and AAM indexes:
 * the host links their open FCBs (indexFlags role 1 for the head, 2 for the
 * members; listNext from the head on, listLead in each member) and writes,
 * updates and deletes through the head, which keeps every index in step.
 * Reads go through any one member with its own read verbs.  A failed verb
 * leaves the data and every index as they were; errorFcb names the FCB
 * whose step failed and the error cell holds the detail. */
FH_API FhErrorCode FhWriteF(FCB *head, void *list);
FH_API FhErrorCode FhUpdateF(FCB *head, void *list);
FH_API FhErrorCode FhDeleteF(FCB *head);
/* WRITE's core without the checks and locks. */
FH_API FhErrorCode FhBasicWriteF(FCB *head, void *list);
/* recordLength = the offset of the first end-of-record byte among the
 * buffer's valid bytes (their count when there is none). */
FH_API void FindEorInBuffer(FCB *fcb);

/* ---- Same-file checks ------------------------------------------------------ */

/* The FCB when it is open over the file (by name, or by descriptor when name
 * is null), else null; kinds other than 1 count only host-marked FCBs. */
FH_API FCB *FhChkForSameFile(FCB *fcb, const char *name, int32_t fd, int kind);
/* 0 when the two names designate the same file, -1 for a null name. */
FH_API int ChkTxtName(const char *a, const char *b);
/* other null: the run-state area's last-record FCB (-1 when none). */
FH_API int ChkTxtDirect(FCB *fcb, FCB *other);
FH_API int ChkTxt(FCB *fcb, FCB *other);
/* 0 same index file, 1 different, -1 cannot tell. */
FH_API int ChkIsiOrAamDirect(FCB *a, FCB *b);
/* 0 same file, 1 different, -1 either cannot be examined. */
FH_API int UnixCheckFileByInode(int32_t a, int32_t b);

/* ---- File verbs ------------------------------------------------------------ */

/* Names are NUL-terminated texts, expanded like the names of OPEN (no
 * default extension); a name that cannot be resolved gives I11 with the
 * name as the error file name and errorFcb FH_NAME_ONLY.  No verb runs a
 * command: no name ever reaches a shell. */

/* FhErase and FhUnlinkZTF flags. */
#define FH_ERASE_REPORT_MISSING 0x01 /* I30 for a file that cannot be opened */
#define FH_ERASE_REPORT_BUSY 0x02    /* I31 for a file that cannot be removed */

/* 0 (OVER set when nothing was removed), I11, I30, I31.  A file that this
 * or another process holds open is not removed. */
FH_API FhErrorCode FhErase(const char *name, uint32_t flags);
/* The same for a name already resolved: 0, I30, I31. */
FH_API FhErrorCode FhUnlinkZTF(const char *path, uint32_t flags);
/* Links the new name to the old file, then removes the old name; never
 * replaces an existing new name.  0, I11, I31 (not linked: nothing moved),
 * I00 (linked, the old name could not be removed). */
FH_API FhErrorCode FhRename(const char *oldName, const char *newName);
/* 0, I31 (no memory for the destination's record), or I72 (nothing was
 * copied and the destination is as it was). */
FH_API FhErrorCode FhCopyFile(const char *source, const char *destination);
/* The copy itself, names taken as they stand: 0 or -1.  An empty or null
 * source copies nothing and succeeds. */
FH_API int OsCopyFile(const char *source, const char *destination);

/* FhPath operations; the outcome is in OVER (and truncFlag for 9). */
#define FH_PATH_CHANGE_DIR 1
#define FH_PATH_MAKE_DIR 2
#define FH_PATH_REMOVE_DIR 3
#define FH_PATH_CURRENT_DIR 4
#define FH_PATH_TEST_DIR 5
#define FH_PATH_APPEND_SEARCH 6
#define FH_PATH_REPLACE_SEARCH 7
#define FH_PATH_REMOVE_SEARCH 8
#define FH_PATH_READ_SEARCH 9
/* text/length: the operation's text (length characters, a NUL ends it
 * earlier); out/outLength: the output of 4 and 9, *outLength its size on
 * entry and the count copied on return (no NUL is written).  0, or the
 * server's status for a remote text. */
FH_API FhErrorCode FhPath(const char *text, int32_t length, int operation, char *out,
                          uint32_t *outLength);
/* Reopens an FCB that a close kept (and its index): a file removed
 * meanwhile is an error, never created again. */
FH_API FhErrorCode FhOpenTheFile(FCB *fcb);

/* ---- File information -------------------------------------------------------- */

/* The largest FINDFILE record: every text field at its 255 bytes.  The
 * caller's buffer must hold this many bytes. */
#define FH_FINDFILE_MAX 1057

/* FINDFILE selector bits. */
#define FH_FIND_SIZE 0x01
#define FH_FIND_TIME 0x02
#define FH_FIND_NAME 0x04
#define FH_FIND_NAME_AGAIN 0x08 /* only with FH_FIND_NAME */
#define FH_FIND_MODE 0x10
#define FH_FIND_DIR 0x20
#define FH_FIND_DIR_AGAIN 0x40
#define FH_FIND_KEEP_CASE 0x80
#define FH_FIND_TIME_UTC 0x100
#define FH_FIND_TIME_TZ 0x200

/* The record's length, -1 when no file matched, -FH_I11 for a bad name.
 * value has no role locally. */
FH_API int32_t FhFindFile(const char *name, void *out, uint32_t value, uint32_t selector);
/* The record of one path (a shell pattern in its last component takes the
 * first matching entry of the directory): its length, or -1. */
FH_API int32_t OsFetchFileStatistics(const char *path, void *out, uint32_t selector);
/* GETFILE: the answer of code (257 to 321) in *value; text answers go to
 * the data block's scratchArea, NUL-terminated, their length in *value.
 * Codes outside 257 to 321 leave *value as it was.  0, I05 for a null FCB
 * or value, or the server's status. */
FH_API FhErrorCode FhGetFileInfo(FCB *fcb, int code, uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif /* FHLIB_H */
