/* fh_xml.h - the exported XML interface: the stream writer, the reader
 * over expat, and the context block of an XML record file.
 *
 * The writer and reader contexts and the file context are allocated by the
 * caller; their layouts are fixed for 32-bit Intel Linux (pointers and
 * 64-bit integers 4-byte aligned) and pinned in xml/xml_check.cpp.
 */
#ifndef FH_XML_H
#define FH_XML_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FHLIB_BUILD)
#define FH_XML_API __attribute__((visibility("default")))
#else
#define FH_XML_API
#endif

/* ---- Stream writer ------------------------------------------------------ */

/* Writer options. */
#define FH_XW_INDENT 0x01     /* indent lines by depth */
#define FH_XW_CRLF 0x02       /* end each line with CR LF */
#define FH_XW_MEMORY 0x04     /* output to memBuffer/memRoom */
#define FH_XW_TRIM 0x10       /* trim leading and trailing blanks of text */
#define FH_XW_LATIN1 0x20     /* write ISO-8859-1, no UTF-8 conversion */
#define FH_XW_COUNT 0x40      /* count only (memory output without a buffer) */
#define FH_XW_QUOTES 0x80     /* quotes in element text as entity references */
#define FH_XW_CTRL_BLANK 0x100 /* control characters of text as blanks */

/* Writer errors (results of the FhXmlWrite* calls). */
#define FH_XW_ERR_STARTED 1
#define FH_XW_ERR_OPEN 2
#define FH_XW_ERR_ATTR_OUTSIDE 6
#define FH_XW_ERR_NAME_LONG 7
#define FH_XW_ERR_NAME 8
#define FH_XW_ERR_TOO_LONG 9
#define FH_XW_ERR_MEMORY 10
#define FH_XW_ERR_WRITE 11
#define FH_XW_ERR_AFTER_TEXT 12
#define FH_XW_ERR_NOT_STARTED 13
#define FH_XW_ERR_NO_TEXT_HERE 14
#define FH_XW_ERR_NO_ATTR 15
#define FH_XW_ERR_DEPTH 16 /* a 33rd open element */

#define FH_XW_BUFFER 1024
#define FH_XW_MAX_DEPTH 32
#define FH_XW_NAME_MAX 80

typedef int32_t (*FhXmlOpenFn)(const char *name);  /* handle, or -1 */
typedef int32_t (*FhXmlWriteFn)(int32_t handle, const void *bytes, uint32_t length);
typedef int32_t (*FhXmlReadFn)(int32_t handle, void *buffer, uint32_t length);
typedef int32_t (*FhXmlCloseFn)(int32_t handle);

typedef struct XmlWriter {
  uint32_t options;            /*    0 */
  uint8_t state;               /*    4  0 idle, 1 start tag open, 2 text, 3 line ended, 4 attribute open */
  uint8_t errorFlag;           /*    5 */
  uint8_t indentCount;         /*    6 */
  uint8_t indentChar;          /*    7 */
  uint8_t quoteChar;           /*    8 */
  uint8_t reserved9[3];        /*    9 */
  int32_t handle;              /*   12  -1 when none */
  uint32_t depth;              /*   16 */
  uint32_t freeBytes;          /*   20 */
  uint32_t byteCount;          /*   24  bytes written out (the total when counting) */
  uint8_t *writePos;           /*   28 */
  uint8_t buffer[FH_XW_BUFFER];                         /*   32 */
  char nameStack[FH_XW_MAX_DEPTH][FH_XW_NAME_MAX + 1];  /* 1056 */
  uint32_t memRoom;            /* 3648 */
  uint8_t *memPos;             /* 3652 */
  FhXmlOpenFn openFnc;         /* 3656 */
  FhXmlWriteFn writeFnc;       /* 3660 */
  FhXmlCloseFn closeFnc;       /* 3664 */
} XmlWriter;                   /* 3668 */

FH_XML_API int FhXmlWriteInit(XmlWriter *w);
FH_XML_API int FhXmlWriteStart(XmlWriter *w, const char *fileName);
FH_XML_API int FhXmlWriteElementStart(XmlWriter *w, const char *name);
FH_XML_API int FhXmlWriteElementEnd(XmlWriter *w);
FH_XML_API int FhXmlWriteElementString(XmlWriter *w, const char *name, const char *text);
FH_XML_API int FhXmlWriteAttrStart(XmlWriter *w, const char *name);
FH_XML_API int FhXmlWriteAttrEnd(XmlWriter *w);
FH_XML_API int FhXmlWriteAttrString(XmlWriter *w, const char *name, const char *value);
FH_XML_API int FhXmlWriteString(XmlWriter *w, const char *text);
FH_XML_API int FhXmlWriteCData(XmlWriter *w, const char *text);
FH_XML_API int FhXmlWriteComment(XmlWriter *w, const char *text);
FH_XML_API int FhXmlWritePI(XmlWriter *w, const char *target, const char *text);
FH_XML_API int FhXmlWriteDocType(XmlWriter *w, const char *name, const char *publicId,
                                 const char *systemId, const char *subset);
/* Closes what is open, writes the buffer out and closes the output: 0, or
 * 10/11 from that last writing out. */
FH_XML_API int FhXmlWriteEnd(XmlWriter *w);

/* ---- Reader over expat ---------------------------------------------------- */

/* Reader flags. */
#define FH_XR_IN_ELEMENT 0x01
#define FH_XR_IN_CDATA 0x02
#define FH_XR_KEEP_CTRL 0x100  /* keep control characters of text */
#define FH_XR_READONLY 0x200   /* open the file with the read-only callback */
#define FH_XR_NO_MEMORY 0x400

/* Results of FhXmlReadStart. */
#define FH_XR_OK 0
#define FH_XR_NO_FILE 3
#define FH_XR_NO_PARSER 4
#define FH_XR_NO_MEMORY_RESULT 5
#define FH_XR_MALFORMED 16

typedef struct XmlReader XmlReader;
/* attrs: name and value pointers alternating, ended by a null name. */
typedef void (*FhXmlStartFn)(XmlReader *r, const char *name, const char **attrs);
typedef void (*FhXmlEndFn)(XmlReader *r, const char *name);

struct XmlReader {
  uint32_t memLeft;            /*  0 */
  const char *memPos;          /*  4 */
  uint32_t depth;              /*  8 */
  FhXmlOpenFn openFnc;         /* 12 */
  FhXmlOpenFn openReadOnlyFnc; /* 16 */
  FhXmlReadFn readFnc;         /* 20 */
  FhXmlCloseFn closeFnc;       /* 24 */
  FhXmlStartFn startHandler;   /* 28 */
  FhXmlEndFn endHandler;       /* 32 */
  void *userData;              /* 36 */
  uint16_t flags;              /* 40 */
  uint16_t reserved42;         /* 42 */
  uint32_t textLength;         /* 44 */
  uint32_t textCapacity;       /* 48 */
  char *text;                  /* 52 */
};                             /* 56 */

/* fileName null: parse memLeft bytes at memPos.  0 or a result above. */
FH_XML_API int FhXmlReadStart(XmlReader *r, const char *fileName);

/* ---- XML record file context --------------------------------------------- */

/* A record-set value as embedded in the context (the root record set). */
typedef struct XmlRecordSetValue {
  void *next;          /*  0 */
  void *copyLink;      /*  4 */
  void *lastRecord;    /*  8 */
  uint32_t key;        /* 12 */
  uint16_t occurrence; /* 16 */
  uint16_t reserved18; /* 18 */
  void *declaration;   /* 20 */
  void *firstRecord;   /* 24 */
} XmlRecordSetValue;   /* 28 */

/* Context flags. */
#define FH_XF_FIXED 0x1
#define FH_XF_NOCASE 0x2
#define FH_XF_NESTED 0x4
#define FH_XF_CLOSED 0x8
#define FH_XF_SCHEMA_REWRITE 0x10
#define FH_XF_SCHEMA_CHANGED 0x20
#define FH_XF_DATA_CHANGED 0x40
#define FH_XF_WRITE_PREPARED 0x80
#define FH_XF_HELD 0x100
#define FH_XF_STRICT 0x200
#define FH_XF_LATIN1 0x800
#define FH_XF_SKIP_EMPTY 0x1000
#define FH_XF_FILTER_NOCASE 0x2000

/* Context writer options. */
#define FH_XFW_INDENT 0x1
#define FH_XFW_CRLF 0x2
#define FH_XFW_TAB 0x4
#define FH_XFW_TRIM 0x8
#define FH_XFW_QUOTES 0x10
#define FH_XFW_CTRL_BLANK 0x20

/* The kind block of an XML FCB; the host allocates it zeroed. */
typedef struct XfileContext {
  struct XfileContext *top;         /*   0 */
  struct XfileContext *nextNested;  /*   4 */
  void *schema;                     /*   8  XmlSchemaInfo */
  XmlRecordSetValue rootSet;        /*  12 */
  XmlRecordSetValue *currentSet;    /*  40 */
  void *currentRecord;              /*  44 */
  void *currentValue;               /*  48 */
  void *lastDeclaration;            /*  52 */
  uint32_t writeOffset;             /*  56 */
  uint32_t flags;                   /*  60 */
  uint32_t writerOptions;           /*  64 */
  int64_t filterPosition;           /*  68 */
  char *schemaFileName;             /*  76 */
  char *documentFileName;           /*  80 */
  char *recordElementName;          /*  84 */
  char *rootElementName;            /*  88 */
  void *filter;                     /*  92 */
  int32_t keptHandle;               /*  96 */
  void *snapshots;                  /* 100 */
} XfileContext;                     /* 104 */

#ifdef __cplusplus
}
#endif

#endif /* FH_XML_H */
