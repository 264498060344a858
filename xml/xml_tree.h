// xml_tree.h - the in-memory record tree of an XML record file: records,
// field values and record sets from the node pool, the mapping of a parsed
// document onto the tree and of the tree back onto a document.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fh_xml.h"
#include "fhlib.h"
#include "xml/xml_schema.h"

struct XmlValue;

struct XmlRecord {
  XmlRecord *next;
  XmlRecord *prev;
  XmlRecord *copyLink;
  uint32_t state; // first byte: deleted
  XmlValue *firstValue;
};

const uint32_t kRecordSetBit = 0x80000000u;

// A field value: a simple value (text inline) or a record set.  The head
// is the layout of XmlRecordSetValue, so the context's embedded root set is
// one of these.
struct XmlValue {
  XmlValue *next;
  XmlValue *copyLink;
  XmlRecord *lastRecord; // record sets: the last record, or null when unknown
  uint32_t key;          // declaration id, | kRecordSetBit for a record set
  uint16_t occurrence;
  uint16_t reserved;
  union {
    struct {
      uint32_t capacity; // max(length, 3)
      char text[4];      // capacity characters and a NUL
    } simple;
    struct {
      SchemaNode *declaration;
      XmlRecord *firstRecord;
    } set;
  };
};
static_assert(offsetof(XmlValue, simple.text) == 24, "simple value text");
static_assert(offsetof(XmlValue, set.declaration) == offsetof(XmlRecordSetValue, declaration),
              "record-set value and the context's root set agree");
static_assert(offsetof(XmlValue, set.firstRecord) == offsetof(XmlRecordSetValue, firstRecord),
              "record-set value and the context's root set agree");

inline bool IsRecordSet(const XmlValue *v) { return (v->key & kRecordSetBit) != 0; }
// The text of a simple value: capacity characters and a NUL from offset
// 24, past the four bytes the declaration shows.
inline char *ValueText(XmlValue *v) { return reinterpret_cast<char *>(v) + offsetof(XmlValue, simple.text); }
inline XmlValue *RootSet(XfileContext *c) { return reinterpret_cast<XmlValue *>(&c->rootSet); }

// Parse details of the tree (I83).
const uint32_t kTreeDetailMemory = 6;
const uint32_t kTreeDetailNotInSchema = 7;
const uint32_t kTreeDetailRoot = 8;
const uint32_t kTreeDetailNoType = 12;
const uint32_t kTreeDetailTooDeep = 16;

const uint32_t kParseDepths = 200;

struct XmlParseState {
  uint32_t detail;
  uint32_t lastDepth;
  SchemaNode *declAt[kParseDepths];
  XmlRecord *recordAt[kParseDepths];
  SchemaNode *typeAt[kParseDepths];
  XmlValue *currentSet;
  XmlRecord *currentRecord;
  SchemaNode *currentDecl;
  SchemaNode *currentType;
  XmlRecord *topRecords;
  SchemaNode *rootDecl;
  XmlSchemaInfo *schema;
  XfileContext *context;
  int ownsSchema; // the schema was made from the document
  // Where the last simple value and the last record set of a record went:
  // a document adds its fields in order, so inserting after them (rather
  // than walking from the head) keeps long records linear to load.
  XmlRecord *hintRecord;
  XmlValue *hintValue;
  XmlRecord *setHintRecord;
  XmlValue *setHint;
};

// Record lists.
XmlRecord *XfileInsertRecordBefore(XmlValue *set, XmlRecord *before);
XmlRecord *XfileAppendRecord(XmlValue *set);
XmlRecord *XfileInsertRecordAtHead(XmlRecord **head);
// Values.  Null when memory is exhausted.
XmlValue *XfileAddSimpleValue(XmlRecord *record, SchemaNode *decl, const char *text,
                              uint32_t length);
XmlValue *XfileAddRecordSet(XmlRecord *record, SchemaNode *decl);
XmlValue *XfileFindValue(XmlRecord *record, uint32_t key, uint32_t occurrence);
void XfileRemoveKey(XmlRecord *record, uint32_t key);
// Finds a field value of the context's current record by name; the
// declaration found is left in the context's lastDeclaration.
XmlValue *XfileFindFieldValue(XfileContext *context, const char *name, uint32_t occurrence,
                              int recordSet);
// Adds an element or attribute declaration to the type of a record set.
SchemaNode *XfileAddDeclaration(XfileContext *context, XmlValue *set, const char *name,
                                int attribute, int complex);
// Copy (copy links left on every record and value copied) and free.
XmlRecord *XfileCopyRecords(XmlRecord *first, int *failed);
void XfileFreeRecords(XmlRecord *first);

// Parse handlers; the reader's userData is an XmlParseState.
void XfileStartElement(XmlReader *reader, const char *name, const char **attrs);
void XfileEndElement(XmlReader *reader, const char *name);
// Sets up the state for a parse into the context (whose schema may be
// null: one is then made from the document).
void XfileParseBegin(XmlParseState *state, XfileContext *context);
// After a successful parse: the context takes schema, root declaration and
// records.  On failure (detail != 0) what the parse built is freed.
void XfileParseFinish(XmlParseState *state);
// Parses a document from memory into the context: 0, or an I83 detail
// (200 + reader result, or the parse detail).
uint32_t XfileLoadText(XfileContext *context, const char *text, uint32_t length,
                       uint16_t readerFlags);
// Frees the context's schema and records and zeroes it.
void XfileReleaseTree(XfileContext *context);

// Writes the tree as a document: to the file (raw-handle callbacks), else
// to buffer (*size bytes), else counting.  0 or I83 with the detail in the
// error cell.
FhErrorCode XfileWriteDocument(XfileContext *context, const char *fileName, char *buffer,
                               uint32_t *size);

// The raw-handle callbacks of the reader and writer.
int32_t IntXfileOpenRead(const char *name);
int32_t IntXfileOpenReadOnly(const char *name);
int32_t IntXfileOpenWrite(const char *name);
int32_t IntXfileRead(int32_t handle, void *buffer, uint32_t length);
int32_t IntXfileWrite(int32_t handle, const void *bytes, uint32_t length);
int32_t IntXfileClose(int32_t handle);

// Points the writer at the file (through the raw-handle callbacks), else at
// buffer with room bytes, else at nothing but a count.
void XmlWriterTarget(XmlWriter *w, const char *fileName, char *buffer, uint32_t room);

// Starts the document with ext as the default extension of fileName.
int32_t XmlWriterStart(XmlWriter *w, const char *fileName, const char *ext);

// Bytes written to memory, or written to the file or counted.
uint32_t XmlWriterSize(const XmlWriter *w, uint32_t room);

// Stores a detail through the bound data block's error cell.
void XmlSetDetail(int32_t detail);
