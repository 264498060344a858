// xml_schema.h - the schema model of XML record files: declaration nodes
// with numeric ids from the node pool, loaded from a schema document,
// grown from data, dumped, copied, freed, searched and turned into field
// lists.  Element names of the model always carry the prefix "xsd:".
#pragma once

#include <stdint.h>

#include "fhlib.h"

// Node kinds: indexes of the schema element table.
enum SchemaKind : uint32_t {
  kSkAll = 0, kSkAnnotation, kSkAny, kSkAnyAttribute, kSkAppinfo, kSkAttribute,
  kSkAttributeGroup, kSkChoice, kSkComplexContent, kSkComplexType, kSkDocumentation,
  kSkElement, kSkExtension, kSkField, kSkGroup, kSkImport, kSkInclude, kSkKey, kSkKeyref,
  kSkList, kSkNotation, kSkRedefine, kSkRestriction, kSkSchema, kSkSelector, kSkSequence,
  kSkSimpleContent, kSkSimpleType, kSkUnion, kSkUnique, kSkCount
};

// Node flags.
const uint16_t kSfComplex = 0x1;
const uint16_t kSfRef = 0x2;     // stands for the top-level declaration with id typeId
const uint16_t kSfSimple = 0x4;
const uint16_t kSfForward = 0x8; // referenced, not yet defined
const uint16_t kSfInline = 0x10; // type is an inline type node
const uint16_t kSfTypeId = 0x20; // typeId names a top-level type
const uint16_t kSfText = 0x40;   // the record text field "Record_Text"

// maxOccurs: not given, and "unbounded".  maxOccurs="0" stays 0.
const int32_t kOccursNotGiven = -1;
const int32_t kOccursUnbounded = -2;

// Facet bits.
const uint16_t kFacetEnumeration = 0x1, kFacetPattern = 0x2, kFacetLength = 0x4,
               kFacetMaxLength = 0x8, kFacetMinLength = 0x10, kFacetMaxExclusive = 0x20,
               kFacetMaxInclusive = 0x40, kFacetMinExclusive = 0x80,
               kFacetMinInclusive = 0x100, kFacetFractionDigits = 0x200,
               kFacetTotalDigits = 0x400, kFacetWhiteSpace = 0x800;

struct SchemaText {
  SchemaText *next;
  char text[1]; // NUL-terminated, allocated to length
};

// One node of any kind; the fields a kind does not use stay zero.
struct SchemaNode {
  SchemaNode *next;
  uint32_t kind;
  uint16_t flags;
  uint32_t id;
  // element, attribute: type is a built-in entry or an inline type node;
  // typeId a named type's id (kSfTypeId) or the referenced declaration's
  // id (kSfRef).  group, attribute group: typeId the referenced id.
  SchemaNode *type;
  uint32_t typeId;
  SchemaNode *copyLink;
  uint32_t maxLength;     // greatest value length seen in data
  uint32_t maxOccurrence; // greatest occurrence seen in data
  int32_t maxOccurs;
  int32_t minOccurs;
  char *name;
  SchemaNode *children; // model groups, groups, attribute groups, complex types
  // simple type
  uint16_t baseClass;
  uint16_t facets; // given (schema types) or allowed (built-ins)
  uint32_t baseTypeId;
  SchemaText *enumeration;
  char *pattern, *maxExclusive, *maxInclusive, *minExclusive, *minInclusive;
  uint32_t length, maxLengthOrTotal, minLengthOrFraction, whiteSpace;
};

struct XmlSchemaInfo {
  SchemaNode *first;
  uint32_t nextId;
  char *name;
};

const uint32_t kBasicTypeCount = 44;
extern SchemaNode gBasicSchemaTypes[kBasicTypeCount];
// Fills the built-in table (names, classes, allowed facets, bases).
void SchemaSetupBasicTypes();
SchemaNode *SchemaBasicType(const char *name);

// Load details beyond those of the model's table.
const int32_t kSchemaDetailTooDeep = 31;
// Group references that lead back to their group, or that expand to more
// declarations than any walk should visit.
const int32_t kSchemaDetailCycle = 32;

// 0 with *out, or I84 with the detail in the error cell.
FhErrorCode SchemaLoad(const char *fileName, const char *text, uint32_t length,
                       XmlSchemaInfo **out, int readOnly);
// Writer options: 0x1 indent, 0x2 CR LF, 0x4 TAB indentation.  Output to
// the file, else to buffer (*size bytes), else only counted; *size gets the
// bytes written or counted.  0, or I84 with 300 + the writer error.
FhErrorCode SchemaDump(const char *fileName, char *buffer, uint32_t *size, uint32_t options,
                       const XmlSchemaInfo *schema);
XmlSchemaInfo *SchemaDup(XmlSchemaInfo *schema);
void XmlFreeSchemaInfo(XmlSchemaInfo *schema);

// Lookups.
SchemaNode *SchemaFindField(SchemaNode *top, SchemaNode *content, const char *name,
                            int attribute, int exact);
SchemaNode *SchemaFindTypeById(SchemaNode *top, uint32_t id);
SchemaNode *SchemaFindCTypeById(SchemaNode *top, uint32_t id);
SchemaNode *SchemaFindRefById(SchemaNode *top, uint32_t id, uint32_t kind);
// The declaration a node stands for (itself unless a reference); null
// when the reference leads nowhere.
SchemaNode *SchemaResolve(SchemaNode *top, SchemaNode *node);
// The complex type of a complex element declaration (inline or by id).
SchemaNode *SchemaComplexTypeOf(SchemaNode *top, SchemaNode *decl);
// The name of the type of a declaration ("xsd:string" for a built-in).
const char *SchemaTypeName(SchemaNode *top, SchemaNode *decl);

// Field lists; record is the tree record whose values are listed (with
// values set).  The bytes appended.
struct XmlRecord;
uint32_t SchemaMakeFieldList(SchemaNode *top, SchemaNode *content, uint32_t room, char *buffer,
                             XmlRecord *record, int withValues);
uint32_t SchemaMakeFieldList1(SchemaNode *top, SchemaNode *content, uint32_t room, char *buffer,
                              XmlRecord *record, int withValues);
int SchemaUpdateFields(SchemaNode *top, SchemaNode *content, const char *text, uint32_t length);

// Declarations added from data.  Null when memory is exhausted.
XmlSchemaInfo *SchemaNewForRoot(const char *rootName);
SchemaNode *SchemaAddElement(XmlSchemaInfo *schema, SchemaNode *complexType, const char *name,
                             int complex);
SchemaNode *SchemaAddAttribute(XmlSchemaInfo *schema, SchemaNode *complexType, const char *name);
// Makes a simple element declaration complex with a new inline complex
// type; 0, or -1 when memory is exhausted.
int SchemaMakeComplex(XmlSchemaInfo *schema, SchemaNode *decl);

// Pool text helpers.
char *SchemaStrDup(const char *text);
