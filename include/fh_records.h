/* fh_records.h - interface records shared with the host: the file control
 * block, the global file-handler data block and the run-state area.
 *
 * These records are laid out for 32-bit Intel Linux: little-endian, 32-bit
 * pointers, 64-bit integers aligned to 4 bytes as the i386 ABI does inside
 * structs.  Every field is declared flat (no nested structs, which would pad
 * and shift the fields after them); spans the host owns are reserved byte
 * arrays named hostNN after their row.  Sizes and offsets are pinned by
 * static assertions in core/records_check.cpp.
 */
#ifndef FH_RECORDS_H
#define FH_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FCB FCB;

/* Host callbacks.  A record list is the host's array of 32-bit words. */
typedef char *(*FhLookupFn)(const char *name);
typedef int (*FhReadListFn)(FCB *fcb, void *list);
typedef int (*FhRemoteReadListFn)(void *list, void *data, FCB *fcb);
typedef int (*FhWriteListFn)(FCB *fcb, void *list);
typedef int (*FhLockedNoticeFn)(FCB *fcb, void *list);
typedef int (*FhMarshalReadListFn)(FCB *fcb, void *list, uint32_t *dest,
                                   uint32_t *freeWords, void *conn);
typedef int (*FhMarshalWriteListFn)(FCB *fcb, void *list, uint32_t *dest,
                                    uint32_t *freeWords, void *conn, int flag);
typedef int (*FhListCheckFn)(int zero1, int fd, int zero2);
typedef void *(*FhSpoolOpenFn)(const char *name, const char *mode,
                               uint16_t recordLength, int flag);
typedef int (*FhInfoMessageFn)(const char *text);
typedef uint8_t (*FhEventPollFn)(uint8_t code);
typedef void (*FhLogFn)(const char *text, ...);
typedef int (*FhCipherFn)(int code, void *data, int length, void *keyContext);
typedef int (*FhBuildNameFn)(FCB *fcb, const char *name, int isam, int aam,
                             int prep, int flag6);
typedef int (*FhManagerNameFn)(FCB *fcb, const char *name, char *dest,
                               int isam, int aam, uint32_t serverFlags);
typedef int (*FhSpoolPutFn)(int ch, void *stream);
typedef int (*FhSpoolFlushFn)(void *stream);
typedef int (*FhSpoolCloseFn)(void *stream, int plainClose);
typedef int (*FhXmlRecordFn)(FCB *fcb, void *list);

/* modeBits */
#define FH_MODE_EXCLUSIVE 0x01
#define FH_MODE_SHARED 0x02
#define FH_MODE_READONLY 0x04
#define FH_MODE_LOCKCHECK 0x08
#define FH_MODE_CLOSEDKEPT 0x10

/* stateFlags: file kind in the top three bits */
#define FH_KIND_MASK 0xE0
#define FH_KIND_TEXT 0x00
#define FH_KIND_ISAM 0x20
#define FH_KIND_AAM 0x40
#define FH_KIND_PRINT 0x60
#define FH_KIND_XML 0xA0

/* The bits a runtime's list callbacks and its OPEN/PREP set up keep in
 * step with the library. */
/* fileFlags */
#define FH_FILE_COMPRESSED 0x04    /* the file stores blanks space-compressed */
#define FH_FILE_COMPRESS_NOW 0x08  /* the write list compresses this record */
#define FH_FILE_FIXED 0x40         /* fixed-length records */
/* bufferFlags */
#define FH_BUFFER_EOR 0x08         /* the record's end was reached; the read
                                      list clears it when its record is done */
/* optionFlags */
#define FH_OPTION_CHARPOS_REF 0x10 /* the next record starts at charPos: the
                                      list makes it recordPos and sets the bit
                                      again when its record is done */

/* The file control block: 284 bytes, owned by the caller. */
struct FCB {
  int32_t fd;               /*   0 descriptor; 0 = not open (print: stream) */
  char *path;               /*   4 resolved path */
  uint16_t pathLength;      /*   8 length of path including NUL */
  uint8_t modeBits;         /*  10 */
  uint8_t host5[9];         /*  11 */
  void *kindBlock;          /*  20 IsiFD, AamBlock or XfileContext */
  uint8_t *recordBuffer;    /*  24 two bytes into bufferBlock */
  void *bufferBlock;        /*  28 */
  void *auxBlock;           /*  32 */
  uint8_t host10[24];       /*  36 */
  uint32_t indexHoldA;      /*  60 */
  uint8_t host12[4];        /*  64 */
  int64_t recordNumber;     /*  68 */
  uint32_t bufferSize;      /*  76 */
  uint32_t inodeLow;        /*  80 */
  uint32_t readRepeatCount; /*  84 */
  uint8_t fileFlags;        /*  88 */
  uint8_t bufferFlags;      /*  89 */
  uint8_t stateFlags;       /*  90 */
  uint8_t indexFlags;       /*  91 */
  uint8_t optionFlags;      /*  92 */
  uint8_t recordState;      /*  93 */
  uint8_t lockFlags;        /*  94 */
  uint8_t lockMode;         /*  95 */
  uint32_t lockTimeout;     /*  96 */
  void *lockList;           /* 100 first LockNode */
  int64_t tempLockPos;      /* 104 */
  int64_t seqLockPos;       /* 112 */
  uint8_t host29[8];        /* 120 */
  int64_t lastRecordPos;    /* 128 */
  int64_t recordPos;        /* 136 */
  int64_t charPos;          /* 144 */
  int64_t xmlPos;           /* 152 */
  int64_t bufferPos;        /* 160 */
  int64_t targetPos;        /* 168 */
  int64_t cachedEof;        /* 176 */
  int64_t reserved64;       /* 184 */
  int64_t fileLockStart;    /* 192 */
  int64_t fileLockLength;   /* 200 */
  int64_t indexLockOffset;  /* 208 */
  int64_t recordLockBase;   /* 216 */
  uint16_t slotSize;        /* 224 */
  uint16_t validBytes;      /* 226 */
  uint16_t firstDirty;      /* 228 */
  uint16_t recordLength;    /* 230 */
  uint16_t bufferOffset;    /* 232 */
  uint16_t column;          /* 234 */
  uint8_t eorType;          /* 236 */
  uint8_t eorLength;        /* 237 */
  uint8_t eorByte1;         /* 238 */
  uint8_t eorByte2;         /* 239 */
  uint8_t host51[1];        /* 240 */
  uint8_t tempLockHeld;     /* 241 */
  uint8_t updateMode;       /* 242 */
  uint8_t hostFileCode;     /* 243 */
  uint16_t listRecordLength; /* 244 */
  uint16_t listRecordSize;  /* 246 */
  void *listRecordCopy;     /* 248 */
  FCB *listLead;            /* 252 */
  FCB *listNext;            /* 256 */
  FCB *listSynced;          /* 260 */
  void *connection;         /* 264 ConnRecord of a remote file */
  FCB *transLink;           /* 268 */
  FCB *filepiLink;          /* 272 */
  void *listBlock;          /* 276 */
  uint16_t listState;       /* 280 */
  uint8_t host66[2];        /* 282 */
};

/* The global file-handler data block: 2848 bytes. */
typedef struct GlobalFhData {
  FCB *isamWriteFcb;                      /*    0 */
  int32_t *errorCell;                     /*    4 */
  FhLookupFn LookupFnc;                   /*    8 */
  FhReadListFn ReadListFnc;               /*   12 */
  FhRemoteReadListFn RemoteReadListFnc;   /*   16 */
  FhWriteListFn WriteListFnc;             /*   20 */
  FhLockedNoticeFn LockedNoticeFnc;       /*   24 */
  FhMarshalReadListFn MarshalReadListFnc; /*   28 */
  FhMarshalWriteListFn MarshalWriteListFnc; /* 32 */
  FhListCheckFn ListCheckFnc;             /*   36 */
  FhSpoolOpenFn SpoolOpenFnc;             /*   40 */
  FhInfoMessageFn InfoMessageFnc;         /*   44 */
  FhEventPollFn EventPollFnc;             /*   48 */
  uint8_t host14[4];                      /*   52 */
  FhLogFn WriteToLogFnc;                  /*   56 */
  FhLogFn ShowDebugDataFnc;               /*   60 */
  uint8_t host17[4];                      /*   64 */
  FhCipherFn CipherFnc;                   /*   68 */
  FhBuildNameFn BuildNameFnc;             /*   72 */
  FhManagerNameFn ManagerNameFnc;         /*   76 */
  uint8_t host21[4];                      /*   80 */
  FhSpoolPutFn SpoolPutFnc;               /*   84 */
  FhSpoolFlushFn SpoolFlushFnc;           /*   88 */
  FhSpoolCloseFn SpoolCloseFnc;           /*   92 */
  char *machineName;                      /*   96 */
  char *userName;                         /*  100 */
  void *connectionList;                   /*  104 */
  char *openManager;                      /*  108 */
  char *prepManager;                      /*  112 */
  char *plbCurDir;                        /*  116 */
  uint8_t *aamUpperTable;                 /*  120 */
  void *compressBuffer;                   /*  124 */
  char *spoolName;                        /*  128 */
  char *spoolManager;                     /*  132 */
  void *adminConnectionList;              /*  136 */
  char *serviceManager;                   /*  140 */
  uint8_t *sectorBuffer;                  /*  144 */
  FhXmlRecordFn XmlReadRecordFnc;         /*  148 */
  FhXmlRecordFn XmlWriteRecordFnc;        /*  152 */
  char *alternateManagers;                /*  156 */
  int64_t fileLockStart;                  /*  160 */
  int64_t fileLockLength;                 /*  168 */
  int64_t indexLockOffset;                /*  176 */
  int64_t recordLockBase;                 /*  184 */
  int64_t messageStats[8];                /*  192 */
  int32_t isamSavedError;                 /*  256 */
  uint32_t options;                       /*  260 */
  uint32_t compressBufferSize;            /*  264 */
  uint32_t plbCurDirSize;                 /*  268 */
  uint8_t logonKeyHead[8];                /*  272 */
  uint32_t aamSectorReads;                /*  280 */
  uint32_t aamSectorWrites;               /*  284 */
  uint32_t isamSectorReads;               /*  288 */
  uint32_t isamSectorWrites;              /*  292 */
  uint8_t host53[4];                      /*  296 */
  uint32_t accessSettings;                /*  300 */
  uint8_t host55[4];                      /*  304 */
  uint32_t copyBufferSize;                /*  308 */
  uint32_t hostSetting1;                  /*  312 */
  uint32_t yieldPeriod;                   /*  316 */
  uint32_t hostValue;                     /*  320 */
  uint8_t host60[4];                      /*  324 */
  void *sectorAllocTable;                 /*  328 */
  uint32_t yieldCountdown;                /*  332 */
  void *currentXfile;                     /*  336 */
  void *transFileList;                    /*  340 */
  void *transCompareBuffer;               /*  344 */
  uint32_t transCompareSize;              /*  348 */
  FCB *transFcbList;                      /*  352 */
  void *rawHandleList;                    /*  356 */
  void *compressWork;                     /*  360 */
  uint32_t compressWorkSize;              /*  364 */
  void *resendBuffer;                     /*  368 */
  uint32_t resendBufferSize;              /*  372 */
  uint32_t resendLength;                  /*  376 */
  uint32_t dmReceiveTime;                 /*  380 */
  uint32_t aamReceiveTime;                /*  384 */
  char scratchArea[1000];                 /*  388 */
  uint8_t sectorArea[1024];               /* 1388 what sectorBuffer points to */
  uint8_t hostFlag1;                      /* 2412 */
  uint8_t fixedWriteBlank;                /* 2413 */
  uint8_t rawOpenSetting;                 /* 2414 */
  uint8_t sharedOpenNoCheck;              /* 2415 */
  uint8_t hostFlag2;                      /* 2416 */
  uint8_t nameCompareMode;                /* 2417 */
  uint8_t eorAutoDetect;                  /* 2418 */
  uint8_t hostFlag3;                      /* 2419 */
  uint8_t host82[1];                      /* 2420 */
  uint8_t checkDrn;                       /* 2421 */
  uint8_t serverSide;                     /* 2422 */
  uint8_t serverSideDm;                   /* 2423 */
  uint8_t serverSide2;                    /* 2424 */
  uint8_t compressionOn;                  /* 2425 */
  uint8_t commitOneDone;                  /* 2426 */
  uint8_t keepAliveHold;                  /* 2427 */
  uint8_t host90[1];                      /* 2428 */
  uint8_t defaultEorType;                 /* 2429 */
  uint8_t hostFlag4;                      /* 2430 */
  uint8_t saveLevel;                      /* 2431 */
  char hostText1[5];                      /* 2432 */
  char hostText2[5];                      /* 2437 */
  char hostText3[5];                      /* 2442 */
  char localIp[51];                       /* 2447 */
  char extErrorText[33];                  /* 2498 */
  char lastNameTried[250];                /* 2531 */
  uint8_t host98[67];                     /* 2781 */
} GlobalFhData;

/* options bits */
#define FH_OPT_COMPRESS 0x4
#define FH_OPT_VERIFYLOG 0x20
#define FH_OPT_NO_REOPEN 0x40
#define FH_OPT_PREP87 0x4000
#define FH_OPT_NO_DPT_NAMES 0x20000
#define FH_OPT_UAREA_EXTS 0x40000
#define FH_OPT_PREP87_VARIANT 0x80000

/* The run-state area of the host: 13680 bytes. */
typedef struct UArea {
  void *hostWorkArea;         /*     0 */
  uint8_t host2[532];         /*     4 */
  char extSeparator;          /*   536 */
  uint8_t extStripEmpty;      /*   537 */
  uint8_t host5[1];           /*   538 */
  char defaultExtText[5];     /*   539 */
  char defaultExtIsam[5];     /*   544 */
  char defaultExtAam[5];      /*   549 */
  char defaultExt4[5];        /*   554 */
  char defaultExt5[5];        /*   559 */
  uint8_t host7[284];         /*   564 */
  char *searchPathCopy;       /*   848 */
  char programName[996];      /*   852 */
  uint16_t filepiCount;       /*  1848 */
  uint8_t host11[2];          /*  1850 */
  FCB *filepiList;            /*  1852 first FCB of the FILEPI group */
  uint8_t host13[5188];       /*  1856 */
  uint16_t ioStatus;          /*  7044 */
  uint8_t host15[2];          /*  7046 */
  uint32_t listFlags;         /*  7048 */
  uint8_t host17[4];          /*  7052 */
  uint8_t beyondFlag;         /*  7056 condition flags ... */
  uint8_t lessFlag;           /*  7057 */
  uint8_t truncFlag;          /*  7058 */
  uint8_t overFlag;           /*  7059 ... the last one is OVER */
  uint8_t host19[50];         /*  7060 */
  uint8_t readClearFlag;      /*  7110 */
  uint8_t host21[21];         /*  7111 */
  uint32_t lastIndexInode;    /*  7132 lastIndexRecord: file identity */
  FCB *lastIndexFcb;          /*  7136 */
  int64_t lastIndexPos;       /*  7140 */
  uint16_t lastIndexSlotSize; /*  7148 */
  uint8_t host23[4854];       /*  7150 */
  uint8_t caseMode;           /* 12004 */
  uint8_t host25[31];         /* 12005 */
  uint8_t noDupNames;         /* 12036 */
  uint8_t host27[275];        /* 12037 */
  uint8_t closeKeepsFcb;      /* 12312 */
  uint8_t closeLogsOff;       /* 12313 */
  uint8_t keepActive;         /* 12314 */
  uint8_t host31[15];         /* 12315 */
  uint8_t eorInsideLength;    /* 12330 */
  uint8_t host33[10];         /* 12331 */
  uint8_t nulTabMode;         /* 12341 */
  uint8_t host35[2];          /* 12342 */
  char *searchPath;           /* 12344 */
  uint32_t searchPathLength;  /* 12348 */
  uint8_t host38[4];          /* 12352 */
  int64_t savedBufferPos;     /* 12356 */
  uint16_t savedOffset;       /* 12364 */
  uint8_t host40[14];         /* 12366 */
  void *lockNodePool;         /* 12380 */
  uint8_t host42[256];        /* 12384 */
  uint8_t errorFileName[256]; /* 12640 host string variable */
  FCB *errorFcb;              /* 12896 */
  uint8_t host45[3];          /* 12900 */
  uint8_t writeOverCheck;     /* 12903 */
  uint8_t host47[1];          /* 12904 */
  uint8_t caseFoldTable[256]; /* 12905 */
  uint8_t host49[519];        /* 13161 */
} UArea;

/* A remote file name as the file manager client keeps it; the same 772
 * bytes form a redirect file on disk. */
typedef struct FmanagerInfo {
  uint32_t magic1;        /*   0 0x02450138 */
  uint32_t magic2;        /*   4 0x06C254FF */
  uint16_t family;        /*   8 2 */
  uint16_t port;          /*  10 default 3934 */
  char host[256];         /*  12 */
  char remoteName[301];   /* 268 */
  uint8_t flags;          /* 569 bit 0: server came from a macro */
  uint8_t unused[202];    /* 570 */
} FmanagerInfo;

#define FH_FMINFO_MAGIC1 0x02450138u
#define FH_FMINFO_MAGIC2 0x06C254FFu
#define FH_FMINFO_PORT 3934

/* Bytes a host allocates for the descriptor of an open ISAM index (the
 * kindBlock of an ISAM FCB); its fields are the library's own. */
#define FH_ISIFD_SIZE 7668

/* Bytes a host allocates for the control block of an open AAM index (the
 * kindBlock of an AAM FCB); its fields are the library's own. */
#define FH_AAMBLOCK_SIZE 2488

/* What a host writes into that block before FhPrepA; the rest of the block
 * it leaves zeroed.  PREP supplies the header's signature, byte-order word,
 * flags (from the FCB's record format and the case flag below) and data
 * file name itself; everything else of the header image is the host's. */
/* The block's flag byte (uint8_t), and its bit for keys compared without
 * regard to case. */
#define FH_AAMBLOCK_FLAGS 11
#define FH_AAMBLOCK_UPPER_KEYS 0x01
/* The header image inside the block: FH_AAMHDR_SIZE bytes, two-byte fields
 * in this machine's byte order.  The FH_AAMHDR_* offsets below count from
 * FH_AAMBLOCK_HEADER. */
#define FH_AAMBLOCK_HEADER 48
#define FH_AAMHDR_SIZE 768
/* Record length without the end-of-record bytes, uint16_t; not 0. */
#define FH_AAMHDR_RECORD_LENGTH 8
#define FH_AAMHDR_RECORD_LENGTH_SIZE 2
/* The select condition: a record is indexed only when the select length's
 * bytes at the select column (0-based, uint16_t) equal (operator '=') or
 * differ from (operator '#') the select value.  A select length of 0
 * (uint8_t, at most FH_AAMHDR_SELECT_VALUE_SIZE) indexes every record. */
#define FH_AAMHDR_SELECT_COLUMN 10
#define FH_AAMHDR_SELECT_COLUMN_SIZE 2
#define FH_AAMHDR_SELECT_LENGTH 12
#define FH_AAMHDR_SELECT_LENGTH_SIZE 1
#define FH_AAMHDR_SELECT_OPERATOR 13
#define FH_AAMHDR_SELECT_OPERATOR_SIZE 1
#define FH_AAMHDR_SELECT_EQUAL '='
#define FH_AAMHDR_SELECT_NOT_EQUAL '#'
#define FH_AAMHDR_SELECT_VALUE 14
#define FH_AAMHDR_SELECT_VALUE_SIZE 8
/* The character that stands for any character in a search (uint8_t); a
 * zeroed block has none, so a host sets FH_AAMHDR_DEFAULT_MATCH or its
 * own. */
#define FH_AAMHDR_MATCH_CHAR 24
#define FH_AAMHDR_MATCH_CHAR_SIZE 1
#define FH_AAMHDR_DEFAULT_MATCH '?'
/* The key table: FH_AAMHDR_KEYS start columns (int16_t each, 0-based; with
 * FH_AAMHDR_KEY_EXCLUDED set the field is checked by searches but not
 * hashed) and as many lengths (uint16_t each); the first length of 0 ends
 * the table.  Key n of a search text is entry n - 1. */
#define FH_AAMHDR_KEYS 96
#define FH_AAMHDR_KEY_STARTS 32
#define FH_AAMHDR_KEY_START_SIZE 2
#define FH_AAMHDR_KEY_LENGTHS 224
#define FH_AAMHDR_KEY_LENGTH_SIZE 2
#define FH_AAMHDR_KEY_EXCLUDED 0x8000

#ifdef __cplusplus
}
#endif

#endif /* FH_RECORDS_H */
