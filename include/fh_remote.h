/* fh_remote.h - the file manager client's exported interface: the socket
 * layer, message compression, the message cipher with its key sets, the
 * message exchange, remote names and redirect files, logon and logoff, and
 * the keep-alive calls.
 *
 * Records here are laid out for 32-bit Intel Linux like those of
 * fh_records.h; sizes and offsets are pinned in remote/records_check.cpp.
 */
#ifndef FH_REMOTE_H
#define FH_REMOTE_H

#include <stdint.h>

#include "fhlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Socket layer ------------------------------------------------------- */

/* A 16-byte IPv4 socket address: family 2, port and address in network
 * byte order, 8 zero bytes. */
typedef struct FhSockAddr {
  uint8_t bytes[16];
} FhSockAddr;

FH_API int ZorSockStartup(uint32_t ignored);
FH_API int ZorSockTerminate(void);
FH_API int ZorSockError(void);
FH_API void ZorSockSetError(int error);
/* 0, or 3 when the host cannot be resolved (the output is still written).
 * A port text is read as a decimal number; above 65535 it is 0. */
FH_API int ZorSockResolveAddr(FhSockAddr *out, const char *host, const char *portText,
                              uint16_t port);
/* 0; 1 no socket (*fd = -1); 2 binding failed (*fd = -1). */
FH_API int ZorSockCreate(int32_t *fd, const FhSockAddr *local, int unused);
/* 0 with the n-th alternate of primary's group of list in out, else 1. */
FH_API int ZorSockGetAltIp(const FhSockAddr *primary, FhSockAddr *out, const char *list,
                           int n);

/* ---- Message compression -------------------------------------------------- */

typedef struct CompressRequest {
  void *source;
  void *destination;
  uint32_t sourceLength;
  uint32_t length;     /* capacity on entry, result length on return */
  uint32_t compressed; /* set by FhSendCompress */
} CompressRequest;

typedef struct ConnRecord ConnRecord;

/* 0; -1 start-up check failed; -2 no scratch buffer; -5 output does not
 * fit; else the compressor's error. */
FH_API int FhCompress(CompressRequest *request);
FH_API int FhSendCompress(CompressRequest *request);
FH_API int FhDeCompress(CompressRequest *request);
/* 0 when the compression buffer holds size + size/64 + 27 bytes (forCompression)
 * or size bytes; -1 when it cannot be allocated. */
FH_API int FhVerCompressBufferSize(uint32_t size, int forCompression);
/* 0; -10 no buffer; -11 wrong length; -12 a head that cannot be compressed
 * form; else the decompressor's error. */
FH_API int FhRecvMsgDeCompress(ConnRecord *conn);
FH_API int FhRecvDataDeCompress(ConnRecord *conn, const void *source, uint32_t length);

/* ---- Message cipher and key sets ------------------------------------------- */

typedef uint32_t FhSquareSchedule[9][4];

/* mode 0 none, 1 public key, 2 logon key; then four schedules. */
typedef struct KeyContext {
  uint32_t mode;
  FhSquareSchedule logonEnc;
  FhSquareSchedule logonDec;
  FhSquareSchedule publicEnc;
  FhSquareSchedule publicDec;
} KeyContext;

FH_API extern uint8_t gKeyPublic[16];
FH_API extern uint8_t gKeyLogon[16];
FH_API extern uint8_t gKeyAdminPub[16];
FH_API extern uint8_t gKeyAdminLog[16];
FH_API extern uint8_t gKeyProgram[16];
FH_API extern uint8_t gKeyCopyDecrypt[16];
FH_API extern uint8_t gKeyCopyEncrypt[16];
FH_API extern uint8_t gKeyDefFmPublic[16];
FH_API extern uint8_t gKeyAdminPubDef[16];
FH_API extern KeyContext gFmKeys;
FH_API extern KeyContext gAdmKeys;
FH_API extern FhSquareSchedule gProgram_roundkeys_e, gProgram_roundkeys_d;
FH_API extern FhSquareSchedule gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d;
FH_API extern FhSquareSchedule gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d;
FH_API extern uint8_t gCopyDecryptBeingUsed;
FH_API extern uint8_t gCopyEncryptBeingUsed;

FH_API void squareGenerateRoundkeys(const uint8_t key[16], uint32_t enc[9][4],
                                    uint32_t dec[9][4]);
FH_API void squareTransform(const uint32_t in[4], uint32_t out[4]);
FH_API void squareEncrypt(void *block, uint32_t enc[9][4]);
FH_API void squareDecrypt(void *block, uint32_t dec[9][4]);
FH_API void EncryptBuffer(void *buffer, uint32_t enc[9][4], uint32_t blocks, uint32_t tail,
                          uint16_t tailValue);
FH_API void DecryptBuffer(void *buffer, uint32_t dec[9][4], uint32_t blocks, uint32_t tail,
                          uint16_t tailValue);
FH_API void EncryptDecryptUserBuff(void *buffer, uint32_t length, int direction,
                                   KeyContext *context, int swap);
FH_API void Encrypt_Init_Key(int keyNumber);
FH_API int AdminCryptStartup(const char *hexText, int selector);
/* The cipher callback a host may install as CipherFnc. */
FH_API int BasicEncryption(int operation, void *data, int length, void *context);
/* Reads the key setting (the file the FH_KEYFILE setting names) over the
 * built-in key material: 0 read, 1 no setting, -1 refused (unreadable, not
 * a regular file, writable by others, or a bad line).  The library reads
 * it once by itself before it first builds a schedule. */
FH_API int FhLoadKeySetting(void);

/* ---- Connection records ---------------------------------------------------- */

/* One connection to one file manager server: 708 bytes. */
struct ConnRecord {
  ConnRecord *next;          /*   0 */
  int32_t socket;            /*   4 */
  uint8_t filepiActive;      /*   8 */
  uint8_t transLevel;        /*   9 */
  uint8_t pad10[2];          /*  10 */
  uint8_t *msgBuffer;        /*  12 */
  uint8_t *dataPtr;          /*  16 dataBlock + 4 */
  uint8_t *dataBlock;        /*  20 */
  int32_t useCount;          /*  24 */
  uint32_t lastRecordLength; /*  28 */
  uint32_t serverFlags;      /*  32 */
  uint32_t dataCapacity;     /*  36 */
  uint32_t msgCapacity;      /*  40 */
  uint32_t msgAgreed;        /*  44 */
  int32_t lastActivity;      /*  48 seconds */
  uint32_t keepAliveSecs;    /*  52 */
  KeyContext keys;           /*  56 */
  uint8_t reconnectMode;     /* 636 */
  uint8_t dead;              /* 637 */
  uint8_t loggingOff;        /* 638 */
  uint8_t suspended;         /* 639 */
  uint32_t lastInSeq;        /* 640 */
  uint32_t lastOutSeq;       /* 644 */
  uint32_t logonId1;         /* 648 */
  uint32_t logonId2;         /* 652 */
  uint32_t reconnectWait;    /* 656 */
  FhSockAddr localAddr;      /* 660 */
  FhSockAddr serverAddr;     /* 676 */
  FhSockAddr primaryAddr;    /* 692 */
};

/* serverFlags bits */
#define FH_SRV_COMPRESS 0x1
#define FH_SRV_PUBLIC_KEY 0x2
#define FH_SRV_LOGON_KEY 0x4
#define FH_SRV_PROGRAM_NAME 0x40
#define FH_SRV_KEEPALIVE 0x80
#define FH_SRV_RECONNECT 0x200
#define FH_SRV_WAIT180 0x400
#define FH_SRV_SUSPEND 0x1000

/* options bits of the global data block the client reads */
#define FH_OPT_LOGGED_ON 0x10
#define FH_OPT_PROGRAM_NAME 0x80
#define FH_OPT_PROGRAM_NAME2 0x800
#define FH_OPT_KEEPALIVE 0x1000
#define FH_OPT_RECONNECT 0x2000
#define FH_OPT_RECONNECT_SUSPEND 0x10000

/* ---- Message exchange ------------------------------------------------------ */

/* 0, the result of a 0x5101 reply, or I81/I82 for a transport failure. */
FH_API FhErrorCode DoSocketMsg(ConnRecord *conn, uint8_t shortReply);
FH_API FhErrorCode DoSocketMsgTimed(ConnRecord *conn, uint8_t shortReply, uint32_t seconds);
/* The 4 bytes in front of data must be writable. */
FH_API FhErrorCode DoSocketData(ConnRecord *conn, void *data, uint32_t length);
FH_API FhErrorCode DoSocketDataIndirect(ConnRecord *conn, const void *data, uint32_t length);
/* The stream lands at dataPtr; its length is in the first 4 bytes of
 * dataBlock (little-endian). */
FH_API FhErrorCode DoSocketGetData(ConnRecord *conn, uint32_t length);
FH_API int ResizeMsgBuffer(ConnRecord *conn, uint32_t size);
FH_API int FhSendMsgBufferSize(ConnRecord *conn);
FH_API int FhIncreaseMainMsgBufferSize(ConnRecord *conn, uint32_t **position,
                                       uint32_t *freeWords, uint32_t wordsNeeded);
FH_API int FhIncreaseMsgBufferSize(ConnRecord *conn);

/* ---- Remote names and redirect files --------------------------------------- */

/* 1 remote (info filled), 0 local, -1 a remote name whose file part is
 * longer than the record holds (I11 in the error cell). */
FH_API int FhScanForFmanagerInfo(const char *name, FmanagerInfo *info, FCB *fcb, int kind);
FH_API int FhScanForFmanagerInfo4Macro(const char *name, FmanagerInfo *info, FCB *fcb,
                                       int kind);
FH_API int FhSetUseManagerIP(const char *text, int length, int kind);
FH_API int FhCheckForMfdSize(int64_t size, const void *contents);
FH_API int FhCheckForMfdFile(FCB *fcb, const char *name, FmanagerInfo *info);

/* ---- Logon, logoff, keep-alive --------------------------------------------- */

FH_API ConnRecord *LogonToFileManager(FmanagerInfo *info, int32_t *result);
FH_API int LogoffFromFileManager(ConnRecord *conn);
FH_API int FhResetGlobalData(void);
FH_API int FhResetProgramName(void);

FH_API int FhCheckKeepAlive(void);
FH_API int FhSendKeepAliveToAllZordm(void);
FH_API int FhSendKeepAliveToOneZordm(ConnRecord *conn);
FH_API int FhSuspendKeepAlive(void);
FH_API int FhSuspendKeepAliveLong(uint8_t force);
FH_API int FhSuspendKeepAliveClear(void);
FH_API uint32_t FhGetKeepAliveTime(void);
FH_API int FhGetKeepAliveSuspendCount(void);
FH_API int FhDMKeepActiveLogoff(uint8_t keep);

#ifdef __cplusplus
}
#endif

#endif /* FH_REMOTE_H */
