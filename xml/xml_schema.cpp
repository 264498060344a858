// xml_schema.cpp - the schema model: the built-in types, loading a schema
// document through the reader, dumping through the writer, copying and
// freeing, lookups, field lists and retyping, and declarations added from
// data.
#include "xml/xml_schema.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fh_xml.h"
#include "xml/xml_pool.h"
#include "xml/xml_tree.h"

// Keeps an XML schema as a tree of pool-allocated nodes and offers loading, dumping, copying,
// lookup and editing on it. A load runs the reader with LoadStart and LoadEnd, which share one
// LoadState, and then refuses references left undefined, cyclic groups and groups that expand too
// far. Named types and references are linked by id and looked up in the top-level list, while
// inline types are owned through the type pointer. This table of built-in types is shared by all
// schemas and must be filled before it is used; ids 1 to 99 are kept for it, so a schema's own ids
// start at 100.
SchemaNode gBasicSchemaTypes[kBasicTypeCount];

namespace {

// Indexed by kind: KindOf returns the position of a name as its kind, and the dump goes from kind
// back to name, so the order here must match the kSk constants.
const char *const kKindNames[kSkCount] = {
    "xsd:all", "xsd:annotation", "xsd:any", "xsd:anyAttribute", "xsd:appinfo",
    "xsd:attribute", "xsd:attributeGroup", "xsd:choice", "xsd:complexContent",
    "xsd:complexType", "xsd:documentation", "xsd:element", "xsd:extension", "xsd:field",
    "xsd:group", "xsd:import", "xsd:include", "xsd:key", "xsd:keyref", "xsd:list",
    "xsd:notation", "xsd:redefine", "xsd:restriction", "xsd:schema", "xsd:selector",
    "xsd:sequence", "xsd:simpleContent", "xsd:simpleType", "xsd:union", "xsd:unique"};

// The position gives the type's id, which is index + 1: "xsd:string" is 1 and "xsd:decimal" is 3.
// DerivedFromDecimal and SchemaSetupBasicTypes depend on these ids, so a name can't be moved or
// inserted without changing them.
const char *const kBasicNames[kBasicTypeCount] = {
    "xsd:string", "xsd:boolean", "xsd:decimal", "xsd:float", "xsd:double", "xsd:duration",
    "xsd:dateTime", "xsd:time", "xsd:date", "xsd:gYearMonth", "xsd:gYear", "xsd:gMonthDay",
    "xsd:gDay", "xsd:gMonth", "xsd:hexBinary", "xsd:base64Binary", "xsd:anyURI", "xsd:Qname",
    "xsd:NOTATION", "xsd:byte", "xsd:normalizedString", "xsd:ENTITIES", "xsd:ENTITY",
    "xsd:ID", "xsd:IDREF", "xsd:IDREFS", "xsd:int", "xsd:integer", "xsd:language",
    "xsd:long", "xsd:Name", "xsd:NCName", "xsd:negativeInteger", "xsd:NMTOKEN",
    "xsd:NMTOKENS", "xsd:nonNegativeInteger", "xsd:nonPositiveInteger",
    "xsd:positiveInteger", "xsd:short", "xsd:unsignedByte", "xsd:unsignedInt",
    "xsd:unsignedLong", "xsd:unsignedShort", "xsd:token"};

// Ids of the derived built-ins whose base is decimal; the others from 20
// on derive from string.
bool DerivedFromDecimal(uint32_t id) {
  // Examples are 20 for xsd:byte, 27 for xsd:int and 43 for xsd:unsignedShort, counted from 1 in
  // kBasicNames.
  static const uint32_t ids[] = {20, 27, 28, 30, 33, 36, 37, 38, 39, 40, 41, 42, 43};
  for (uint32_t d : ids)
    if (d == id) return true;
  return false;
}

// Ties a facet element's name to its bit in SchemaNode::facets. The same bits form the masks that
// say which facets a built-in type accepts.
struct FacetEntry {
  const char *name;
  uint16_t bit;
};
const FacetEntry kFacets[] = {
    {"xsd:enumeration", kFacetEnumeration}, {"xsd:length", kFacetLength},
    {"xsd:maxLength", kFacetMaxLength},     {"xsd:minLength", kFacetMinLength},
    {"xsd:pattern", kFacetPattern},         {"xsd:whiteSpace", kFacetWhiteSpace},
    {"xsd:totalDigits", kFacetTotalDigits}, {"xsd:fractionDigits", kFacetFractionDigits},
    {"xsd:minInclusive", kFacetMinInclusive}, {"xsd:maxInclusive", kFacetMaxInclusive},
    {"xsd:minExclusive", kFacetMinExclusive}, {"xsd:maxExclusive", kFacetMaxExclusive}};
// Slot 0 is empty because a whiteSpace value of 0 means that none was given; the stored values 1
// to 3 index this table directly.
const char *const kWhiteSpace[] = {nullptr, "collapse", "replace", "preserve"};

// The kind must be below 32 for the shift. There are 30 kind names, so a set of kinds fits one
// 32-bit word.
uint32_t Bit(uint32_t kind) { return 1u << kind; }

// Children allowed under each kind (bit sets of kinds).
uint32_t AllowedUnder(uint32_t parent) {
  const uint32_t ann = Bit(kSkAnnotation);
  // Facets don't appear in these sets, because LoadStart hands them to AddFacet before it comes
  // here. A kind listed here can still be refused later: xsd:extension is allowed under
  // xsd:simpleContent, yet LoadStart rejects both as unsupported.
  switch (parent) {
  case kSkSchema:
    return ann | Bit(kSkAttribute) | Bit(kSkAttributeGroup) | Bit(kSkComplexType) |
           Bit(kSkElement) | Bit(kSkGroup) | Bit(kSkImport) | Bit(kSkInclude) |
           Bit(kSkNotation) | Bit(kSkRedefine) | Bit(kSkSimpleType);
  case kSkComplexType:
    return ann | Bit(kSkAll) | Bit(kSkAnyAttribute) | Bit(kSkAttribute) |
           Bit(kSkAttributeGroup) | Bit(kSkChoice) | Bit(kSkComplexContent) |
           Bit(kSkSequence) | Bit(kSkSimpleContent);
  case kSkElement:
    return ann | Bit(kSkComplexType) | Bit(kSkSimpleType) | Bit(kSkKey) | Bit(kSkKeyref) |
           Bit(kSkUnique);
  case kSkSequence:
  case kSkChoice:
    return ann | Bit(kSkAny) | Bit(kSkChoice) | Bit(kSkElement) | Bit(kSkGroup) |
           Bit(kSkSequence);
  case kSkAll:
    return ann | Bit(kSkElement);
  case kSkGroup:
    return ann | Bit(kSkAll) | Bit(kSkChoice) | Bit(kSkGroup) | Bit(kSkSequence);
  case kSkAttributeGroup:
  case kSkExtension:
    return ann | Bit(kSkAttribute) | Bit(kSkAttributeGroup) | Bit(kSkAnyAttribute);
  case kSkAttribute:
  case kSkList:
  case kSkRestriction:
  case kSkUnion:
    return ann | Bit(kSkSimpleType);
  case kSkSimpleType:
    return ann | Bit(kSkList) | Bit(kSkRestriction) | Bit(kSkUnion);
  case kSkSimpleContent:
    return ann | Bit(kSkExtension) | Bit(kSkRestriction);
  case kSkComplexContent:
    return Bit(kSkExtension) | Bit(kSkRestriction);
  case kSkAnnotation:
    return Bit(kSkAppinfo) | Bit(kSkDocumentation);
  case kSkKey:
  case kSkKeyref:
  case kSkUnique:
    return ann | Bit(kSkField) | Bit(kSkSelector);
  case kSkRedefine:
    return ann | Bit(kSkAttributeGroup) | Bit(kSkComplexType) | Bit(kSkGroup) |
           Bit(kSkSimpleType);
  case kSkAny:
  case kSkAnyAttribute:
  case kSkField:
  case kSkImport:
  case kSkInclude:
  case kSkNotation:
  case kSkSelector:
    return ann;
  // Documentation and appinfo end up here, so an element with the schema's prefix inside them is
  // refused with detail 2, while foreign markup is skipped.
  default:
    return 0;
  }
}

int KindOf(const char *normalised) {
  for (uint32_t k = 0; k < kSkCount; k++)
    if (strcmp(kKindNames[k], normalised) == 0) return static_cast<int>(k);
  return -1;
}

// These kinds have no name and hold their content directly, so the walks descend into them without
// resolving anything.
bool IsModelGroup(uint32_t kind) {
  return kind == kSkAll || kind == kSkAny || kind == kSkChoice || kind == kSkSequence;
}

// Recursive walks over the model carry this bound besides the load's
// refusal of cyclic groups.
const int kWalkDepth = 200;

void FreeText(char *t) {
  if (t) XmlNodeFree(t);
}

void FreeNodeList(SchemaNode *n, int depth);

// Releases a node with its texts, enumeration values, children and inline type, but not its next
// sibling, which is the job of FreeNodeList. The caller must already have unlinked the node or be
// about to overwrite the pointer to it.
void FreeNode(SchemaNode *n, int depth) {
  if (!n) return;
  // Built-in types lie in a static array and their names are string literals, so neither may go to
  // the pool.
  if (n >= gBasicSchemaTypes && n < gBasicSchemaTypes + kBasicTypeCount) return;
  FreeText(n->name);
  FreeText(n->pattern);
  FreeText(n->maxExclusive);
  FreeText(n->maxInclusive);
  FreeText(n->minExclusive);
  FreeText(n->minInclusive);
  for (SchemaText *t = n->enumeration; t;) {
    SchemaText *next = t->next;
    XmlNodeFree(t);
    t = next;
  }
  if (depth < kWalkDepth) {
    FreeNodeList(n->children, depth + 1);
    // Only an inline type belongs to its declaration. Without the flag the pointer leads to the
    // shared built-in table.
    if ((n->flags & kSfInline) && n->type) FreeNode(n->type, depth + 1);
  }
  XmlNodeFree(n);
}

void FreeNodeList(SchemaNode *n, int depth) {
  while (n) {
    // The link is read first because FreeNode gives the node's memory back.
    SchemaNode *next = n->next;
    FreeNode(n, depth);
    n = next;
  }
}

// The pool returns zero-filled memory, so only fields with a non-zero start value are set. Both
// occurrence counts get a marker of their own, because 0 is a valid minOccurs and the dump must
// tell it from a missing attribute.
SchemaNode *NewNode(uint32_t kind, uint32_t id) {
  SchemaNode *n = static_cast<SchemaNode *>(XmlNodeMalloc(sizeof(SchemaNode)));
  if (!n) return nullptr;
  n->kind = kind;
  n->id = id;
  n->maxOccurs = kOccursNotGiven;
  n->minOccurs = kOccursNotGiven;
  return n;
}

// Walks to the tail on every call so that the list keeps document order, which the dump and the
// field lists reproduce.
void AppendTo(SchemaNode **list, SchemaNode *n) {
  while (*list) list = &(*list)->next;
  *list = n;
}

// ---- Load ---------------------------------------------------------------

const uint32_t kLoadDepths = 200;
// Lies outside the kind numbers 0 to 29, so it can share a byte with them.
const uint8_t kDepthSkipped = 0xFF;

// What the two load handlers carry from element to element. The arrays are indexed by element
// depth, with the root at 0, and LoadStart refuses a depth of kLoadDepths or more before it
// touches them.
struct LoadState {
  // Zero while the load is going well. The first failure stays here, since both handlers return at
  // once when it is set.
  int32_t detail;
  XmlSchemaInfo *schema;
  SchemaNode *current; // null: the top-level list
  // The value of current before the element at this depth started, put back by LoadEnd.
  SchemaNode *currentAt[kLoadDepths];
  uint8_t kindAt[kLoadDepths];      // kind, or kDepthSkipped
  uint8_t effectiveAt[kLoadDepths]; // the nearest non-skipped kind at or above
  uint8_t recorded[kLoadDepths];    // the element at this depth changed current
  SchemaNode *simpleType;           // the simple type being defined
  // Lets LoadEnd recognise the end tag that closes the simple type.
  uint32_t simpleDepth;
  bool inSimple, inRestriction;
  uint32_t annotationDepth; // 0 or 1 + the depth of the open annotation
  bool sawSchema;
  // The prefix has at most 19 characters, so with its colon and terminator it needs 21 of these
  // bytes.
  char prefix[24];
  uint32_t prefixLength; // with the colon
};

// The array holds name and value in turn and ends with a null name. The value returned lies in the
// reader's scratch memory, which the next element overwrites, so a text to be kept must be copied
// with SchemaStrDup.
const char *Attr(const char **attrs, const char *name) {
  for (const char **a = attrs; a && a[0]; a += 2)
    if (strcmp(a[0], name) == 0) return a[1];
  return nullptr;
}

// Text that is not a number gives 0 through atol, and a negative number is raised to 0: "3" gives
// 3, "-2" gives 0. A missing attribute keeps its own marker and doesn't become the default of 1.
int32_t ParseOccurs(const char *text) {
  if (!text) return kOccursNotGiven;
  if (strcmp(text, "unbounded") == 0) return kOccursUnbounded;
  long v = atol(text);
  if (v < 0) v = 0;
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<int32_t>(v);
}

// minOccurs above a maxOccurs that is a number.
bool OccursBad(int32_t minOccurs, int32_t maxOccurs) {
  // Markers below zero are left out of the comparison. Counts of 3 and 2 are refused, 2 and 2
  // pass.
  return minOccurs >= 0 && maxOccurs >= 0 && minOccurs > maxOccurs;
}

// A type name as the document writes it, with the schema's prefix
// normalised to "xsd:".
void NormaliseName(const LoadState *s, const char *in, char *out, size_t size) {
  // With the prefix "xs:", "xs:string" becomes "xsd:string", while "my:code" is copied as it
  // stands. The result is cut to the size of the caller's buffer.
  if (s->prefixLength && strncmp(in, s->prefix, s->prefixLength) == 0)
    snprintf(out, size, "xsd:%s", in + s->prefixLength);
  else
    snprintf(out, size, "%s", in);
}

// Compares the exact name and the kind, so an element and a group may share a name. With several
// matches the first in list order wins.
SchemaNode *FindTopLevel(SchemaNode *top, const char *name, uint32_t kind) {
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kind && n->name && strcmp(n->name, name) == 0) return n;
  return nullptr;
}

// The top-level attribute, attribute group, element or group of that name;
// when there is none, a forward one (flag 0x8, the next id) is appended to
// the top-level list, to be defined later in the document.
SchemaNode *SchemaFindRef(LoadState *s, const char *name, uint32_t kind) {
  // The node found may itself still be a forward one from an earlier mention, so two references to
  // an undeclared name share one node and one id.
  SchemaNode *n = FindTopLevel(s->schema->first, name, kind);
  if (n) return n;
  n = NewNode(kind, s->schema->nextId++);
  if (!n) return nullptr;
  n->name = SchemaStrDup(name);
  if (!n->name) {
    XmlNodeFree(n);
    return nullptr;
  }
  n->flags = kSfForward;
  AppendTo(&s->schema->first, n);
  return n;
}

// Appends a new local node where the current node keeps its content.
void AppendLocal(LoadState *s, SchemaNode *n) {
  SchemaNode *target = s->current;
  if (!target) {
    AppendTo(&s->schema->first, n);
    return;
  }
  // A group reference keeps no content of its own: the walks follow typeId to the named group, so
  // content met below a reference is added to that group.
  if ((target->kind == kSkGroup || target->kind == kSkAttributeGroup) &&
      (target->flags & kSfRef)) {
    SchemaNode *g = SchemaFindRefById(s->schema->first, target->typeId, target->kind);
    if (g) target = g;
  }
  AppendTo(&target->children, n);
}

// Type names are stored as the document spells them, so the raw spelling is tried after the
// normalised one. Unlike SchemaFindRef this creates nothing, and a type must come earlier in the
// document to be found.
SchemaNode *TypeByName(LoadState *s, const char *raw, uint32_t kind) {
  char norm[256];
  NormaliseName(s, raw, norm, sizeof norm);
  SchemaNode *n = FindTopLevel(s->schema->first, norm, kind);
  return n ? n : FindTopLevel(s->schema->first, raw, kind);
}

// Starts from a simple xsd:string and replaces that when the name is known, trying built-in,
// simple and then complex types. A name that matches none of them keeps the string type and raises
// no error.
void SetDeclType(LoadState *s, SchemaNode *n, const char *type, bool attribute) {
  n->flags |= kSfSimple;
  n->type = &gBasicSchemaTypes[0];
  if (!type) return;
  char norm[256];
  NormaliseName(s, type, norm, sizeof norm);
  if (SchemaNode *b = SchemaBasicType(norm)) {
    n->type = b;
    return;
  }
  // A named type is recorded by id and not by pointer, so a copied schema, whose ids are the same,
  // finds its own copy of the type.
  if (SchemaNode *st = TypeByName(s, type, kSkSimpleType)) {
    n->type = nullptr;
    n->typeId = st->id;
    n->flags = static_cast<uint16_t>(n->flags | kSfTypeId | kSfSimple);
    return;
  }
  // An attribute can't have a complex type, so the search for one is left to elements.
  if (!attribute) {
    if (SchemaNode *ct = TypeByName(s, type, kSkComplexType)) {
      n->type = nullptr;
      n->typeId = ct->id;
      n->flags = static_cast<uint16_t>((n->flags & ~kSfSimple) | kSfTypeId | kSfComplex);
    }
  }
}

// A top-level declaration fills in the forward node that its first
// mention made; a second declaration of the name gives `redeclared`.
SchemaNode *ClaimForward(LoadState *s, const char *name, uint32_t kind, int redeclared) {
  // SchemaFindRef creates a forward node when the name is new, so a first declaration and one that
  // was mentioned before take the same path.
  SchemaNode *n = SchemaFindRef(s, name, kind);
  if (!n) return s->detail = 1, nullptr;
  // A node without the forward flag has already been declared.
  if (!(n->flags & kSfForward)) return s->detail = redeclared, nullptr;
  // Clearing the flag marks the node as declared. Its id stays the one given at the first mention,
  // so references recorded earlier still lead to it.
  n->flags = 0;
  return n;
}

// A local reference: a node of its own that stands for the named
// declaration, which may still be a forward node.
SchemaNode *NewRefNode(LoadState *s, const char *ref, uint32_t kind) {
  // The target is found or created before the reference gets its id. For an unknown name the
  // forward node might take id 105 and the reference 106, with typeId 105.
  SchemaNode *target = SchemaFindRef(s, ref, kind);
  if (!target) return s->detail = 1, nullptr;
  SchemaNode *n = NewNode(kind, s->schema->nextId++);
  if (!n) return s->detail = 1, nullptr;
  n->flags = kSfRef;
  n->typeId = target->id;
  return n;
}

SchemaNode *NewNamedNode(LoadState *s, const char *name, uint32_t kind) {
  SchemaNode *n = NewNode(kind, s->schema->nextId++);
  // Here and elsewhere "return s->detail = 1, nullptr" sets the detail for exhausted memory and
  // returns null in one statement.
  if (!n || !(n->name = SchemaStrDup(name))) {
    if (n) XmlNodeFree(n);
    return s->detail = 1, nullptr;
  }
  return n;
}

// Looks at the direct children of the current node. References have no name and are passed over,
// and so are attributes brought in by attribute groups.
bool LocalAttributeExists(LoadState *s, const char *name) {
  SchemaNode *list = s->current ? s->current->children : nullptr;
  for (SchemaNode *n = list; n; n = n->next)
    if (n->kind == kSkAttribute && n->name && strcmp(n->name, name) == 0) return true;
  return false;
}

// The details an element or attribute declaration fails with: neither
// name nor ref, both, a top-level one without a name, a second top-level
// one of the name, a second local one of the name (0: allowed).
struct DeclDetails {
  int missing, both, topNoName, redeclared, localTwice;
};

// The node of an element or attribute declaration: the forward node a
// top-level one fills in, a reference node, or a new named node.
SchemaNode *DeclNode(LoadState *s, const char *name, const char *ref, bool topLevel,
                     uint32_t kind, const DeclDetails &d) {
  // The order of the tests decides which detail is reported: a top-level declaration with only a
  // ref passes the first two and fails with topNoName.
  if (!name && !ref) return s->detail = d.missing, nullptr;
  if (name && ref) return s->detail = d.both, nullptr;
  if (topLevel) {
    if (!name) return s->detail = d.topNoName, nullptr;
    return ClaimForward(s, name, kind, d.redeclared);
  }
  if (ref) return NewRefNode(s, ref, kind);
  // Elements pass 0 here because a content model may repeat a local element name. Attributes pass
  // 11.
  if (d.localTwice && LocalAttributeExists(s, name)) return s->detail = d.localTwice, nullptr;
  return NewNamedNode(s, name, kind);
}

// The declarations and groups of one element start; the node made (or
// null for none), with s->detail set on failure.
SchemaNode *MakeElement(LoadState *s, const char **attrs, bool topLevel) {
  const char *ref = Attr(attrs, "ref");
  static const DeclDetails kElement = {16, 17, 18, 19, 0};
  SchemaNode *n = DeclNode(s, Attr(attrs, "name"), ref, topLevel, kSkElement, kElement);
  if (!n) return nullptr;
  // A reference takes its type from the declaration it names, so none is set on the reference
  // node.
  if (!ref) SetDeclType(s, n, Attr(attrs, "type"), false);
  n->minOccurs = ParseOccurs(Attr(attrs, "minOccurs"));
  n->maxOccurs = ParseOccurs(Attr(attrs, "maxOccurs"));
  // The node is linked before its counts are checked. When the check fails the schema already owns
  // it, and SchemaLoad frees it with the rest.
  if (!topLevel) AppendLocal(s, n);
  if (OccursBad(n->minOccurs, n->maxOccurs)) return s->detail = 15, nullptr;
  return n;
}

SchemaNode *MakeAttribute(LoadState *s, const char **attrs, bool topLevel) {
  const char *ref = Attr(attrs, "ref");
  // A second attribute of the same name gives detail 11 both at top level and within one type.
  static const DeclDetails kAttribute = {12, 13, 14, 11, 11};
  SchemaNode *n = DeclNode(s, Attr(attrs, "name"), ref, topLevel, kSkAttribute, kAttribute);
  if (!n) return nullptr;
  if (!ref) SetDeclType(s, n, Attr(attrs, "type"), true);
  // Repeated for references, which skip SetDeclType and would otherwise lack the flag.
  n->flags |= kSfSimple;
  if (!topLevel) AppendLocal(s, n);
  return n;
}

// A top-level group must have a name and a local one must be a reference, so groups are defined at
// top level alone. Details: 27 for both attributes, 24 for the needed one missing, 25 for a name
// on a local group, 26 for a second definition.
SchemaNode *MakeGroup(LoadState *s, const char **attrs, bool topLevel, uint32_t kind) {
  const char *name = Attr(attrs, "name");
  const char *ref = Attr(attrs, "ref");
  if (name && ref) return s->detail = 27, nullptr;
  SchemaNode *n;
  if (topLevel) {
    if (!name) return s->detail = 24, nullptr;
    if (!(n = ClaimForward(s, name, kind, 26))) return nullptr;
  } else {
    if (name) return s->detail = 25, nullptr;
    if (!ref) return s->detail = 24, nullptr;
    if (!(n = NewRefNode(s, ref, kind))) return nullptr;
    AppendLocal(s, n);
  }
  // Attribute groups have no occurrence counts, so theirs keep the "not given" markers.
  if (kind == kSkGroup) {
    n->minOccurs = ParseOccurs(Attr(attrs, "minOccurs"));
    n->maxOccurs = ParseOccurs(Attr(attrs, "maxOccurs"));
    if (OccursBad(n->minOccurs, n->maxOccurs)) return s->detail = 15, nullptr;
  }
  return n;
}

// The root of a simple type's base chain allows the facet.
bool FacetAllowed(LoadState *s, SchemaNode *type, uint16_t bit) {
  // Follows baseTypeId until it reaches a type without a base, whose mask decides. A type
  // restricting xsd:int goes from id 27 to id 3, xsd:decimal, and is tested against the decimal
  // mask 0xFE3.
  uint32_t id = type->baseTypeId;
  // The bound is needed because a type is on the top-level list before its restriction is read and
  // so can name itself as its base, a chain with no root.
  for (int hops = 0; hops < kWalkDepth; hops++) {
    if (id == 0) return false;
    SchemaNode *base = SchemaFindTypeById(s->schema->first, id);
    if (!base) return false;
    if (base->baseTypeId == 0) return (base->facets & bit) != 0;
    id = base->baseTypeId;
  }
  return false;
}

void AddFacet(LoadState *s, const char *normalised, const char **attrs) {
  const FacetEntry *f = nullptr;
  for (const FacetEntry &x : kFacets)
    if (strcmp(x.name, normalised) == 0) f = &x;
  // Details of a refused facet: 6 unknown name, 7 no value, 3 not allowed for the base type, 4
  // given twice, 5 unknown whiteSpace value, 1 no memory.
  if (!f) return void(s->detail = 6);
  const char *value = Attr(attrs, "value");
  if (!value) return void(s->detail = 7);
  SchemaNode *t = s->simpleType;
  if (!t || !FacetAllowed(s, t, f->bit)) return void(s->detail = 3);
  // Enumeration is the one facet that may repeat, since every occurrence adds a value to the list.
  if (f->bit != kFacetEnumeration && (t->facets & f->bit)) return void(s->detail = 4);
  char **textField = nullptr;
  switch (f->bit) {
  case kFacetEnumeration: {
    size_t len = strlen(value);
    // Keeps the sum of structure size and text length within 32 bits. The terminator needs no
    // extra byte in that sum, as the structure's own text member has room for it.
    if (len > 0xFFFF0000u) return void(s->detail = 1);
    SchemaText *e =
        static_cast<SchemaText *>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(SchemaText) + len)));
    if (!e) return void(s->detail = 1);
    memcpy(e->text, value, len + 1);
    // Values are added at the tail so that a dump lists them in the order of the document.
    SchemaText **tail = &t->enumeration;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    break;
  }
  case kFacetPattern: textField = &t->pattern; break;
  case kFacetMaxExclusive: textField = &t->maxExclusive; break;
  case kFacetMaxInclusive: textField = &t->maxInclusive; break;
  case kFacetMinExclusive: textField = &t->minExclusive; break;
  case kFacetMinInclusive: textField = &t->minInclusive; break;
  case kFacetLength: t->length = static_cast<uint32_t>(atol(value)); break;
  case kFacetMaxLength:
  // maxLength and totalDigits share this field, as minLength and fractionDigits share the next
  // one. The bit in facets tells the dump which of the two the number means.
  case kFacetTotalDigits: t->maxLengthOrTotal = static_cast<uint32_t>(atol(value)); break;
  case kFacetMinLength:
  case kFacetFractionDigits: t->minLengthOrFraction = static_cast<uint32_t>(atol(value)); break;
  case kFacetWhiteSpace: {
    uint32_t w = 0;
    for (uint32_t i = 1; i <= 3; i++)
      if (strcmp(value, kWhiteSpace[i]) == 0) w = i;
    if (!w) return void(s->detail = 5);
    t->whiteSpace = w;
    break;
  }
  }
  // The field is still null at this point, because a repeated facet was refused above, so no
  // earlier text is lost.
  if (textField) {
    *textField = SchemaStrDup(value);
    if (!*textField) return void(s->detail = 1);
  }
  // Set last, so that a facet whose value could not be stored leaves no bit behind.
  t->facets = static_cast<uint16_t>(t->facets | f->bit);
}

// Handles a start tag: records the state to restore at the end tag, checks that the element is
// allowed below its parent, and builds the node, which then becomes the current one. The reader
// raises its depth after this call, so r->depth is the depth of this element.
void LoadStart(XmlReader *r, const char *name, const char **attrs) {
  LoadState *s = static_cast<LoadState *>(r->userData);
  // The parser runs on after a failure, and ignoring the remaining elements keeps the first
  // detail.
  if (s->detail) return;
  uint32_t depth = r->depth;
  if (depth >= kLoadDepths) return void(s->detail = kSchemaDetailTooDeep);
  // The slots may hold values of an earlier sibling at this depth, so they are reset before any
  // early return. An element that is then skipped counts as transparent and passes on its parent's
  // effective kind.
  s->recorded[depth] = 0;
  s->kindAt[depth] = kDepthSkipped;
  s->effectiveAt[depth] = depth ? s->effectiveAt[depth - 1] : kDepthSkipped;
  s->currentAt[depth] = s->current;
  if (depth == 0) {
    const char *colon = strchr(name, ':');
    if (!colon) return void(s->detail = 21);
    size_t plen = static_cast<size_t>(colon - name);
    // This limit keeps the prefix, its colon and the terminator within LoadState::prefix.
    if (plen >= 20) return void(s->detail = 21);
    char norm[300];
    snprintf(norm, sizeof norm, "xsd:%s", colon + 1);
    // An unknown root such as "xs:foo" gives detail 20, while a known kind that isn't a schema,
    // such as "xs:element", gives 21.
    int kind = KindOf(norm);
    if (kind < 0) return void(s->detail = 20);
    if (kind != kSkSchema) return void(s->detail = 21);
    memcpy(s->prefix, name, plen + 1);
    s->prefix[plen + 1] = 0;
    s->prefixLength = static_cast<uint32_t>(plen + 1);
    s->sawSchema = true;
    const char *id = Attr(attrs, "id");
    // The id attribute serves as the schema's name. An empty name is stored when there is none, so
    // name is non-null after a successful load.
    s->schema->name = SchemaStrDup(id ? id : "");
    if (!s->schema->name) return void(s->detail = 1);
    s->kindAt[0] = kSkSchema;
    s->effectiveAt[0] = kSkSchema;
    return;
  }
  // A foreign element is passed over but its content isn't: an xs:element inside a foreign wrapper
  // in an xs:sequence is checked and added as if it stood directly in the sequence.
  if (strncmp(name, s->prefix, s->prefixLength) != 0) return; // skipped
  char norm[300];
  snprintf(norm, sizeof norm, "xsd:%s", name + s->prefixLength);
  // Inside a restriction every element except an annotation is taken as a facet. Once an
  // annotation is open this is suspended, so that xsd:documentation isn't mistaken for an unknown
  // facet.
  if (s->annotationDepth == 0 && s->inRestriction && strcmp(norm, "xsd:annotation") != 0) {
    AddFacet(s, norm, attrs);
    return;
  }
  int kind = KindOf(norm);
  if (kind < 0) return void(s->detail = 20);
  // The parent is the nearest element that wasn't skipped, so top-level also covers a declaration
  // inside a foreign wrapper below the schema element.
  uint32_t parent = s->effectiveAt[depth - 1];
  if (parent == kDepthSkipped || !(AllowedUnder(parent) & Bit(static_cast<uint32_t>(kind))))
    return void(s->detail = 2);
  s->kindAt[depth] = static_cast<uint8_t>(kind);
  s->effectiveAt[depth] = static_cast<uint8_t>(kind);
  bool topLevel = parent == kSkSchema;
  SchemaNode *made = nullptr;
  switch (kind) {
  case kSkAnnotation:
    // Stored as depth + 1 so that 0 can mean that no annotation is open.
    if (!s->annotationDepth) s->annotationDepth = depth + 1;
    return;
  // These are accepted and have their children checked, but no node is made, so a dump doesn't
  // write them.
  case kSkAppinfo: case kSkDocumentation: case kSkField: case kSkKey: case kSkKeyref:
  case kSkSelector: case kSkUnique:
    return;
  case kSkAnyAttribute: case kSkComplexContent: case kSkExtension: case kSkImport:
  case kSkInclude: case kSkList: case kSkNotation: case kSkRedefine: case kSkSimpleContent:
  case kSkUnion: case kSkSchema:
    // Known constructs that the model can't represent fail the load, so that their meaning isn't
    // dropped silently.
    return void(s->detail = 22);
  case kSkRestriction: {
    if (!s->inSimple || !s->simpleType) return void(s->detail = 22);
    const char *base = Attr(attrs, "base");
    if (!base) return void(s->detail = 8);
    char bnorm[256];
    NormaliseName(s, base, bnorm, sizeof bnorm);
    // The base must be a built-in or a simple type that already stands in the list; a later one
    // isn't found and gives detail 30.
    SchemaNode *b = SchemaBasicType(bnorm);
    if (!b) b = TypeByName(s, base, kSkSimpleType);
    if (!b) return void(s->detail = 30);
    s->simpleType->baseTypeId = b->id;
    // The class is passed down from the base, so a type derived over several steps still carries
    // the class of its root type.
    s->simpleType->baseClass = b->baseClass;
    s->inRestriction = true;
    return;
  }
  case kSkAll: case kSkAny: case kSkChoice: case kSkSequence:
    made = NewNode(static_cast<uint32_t>(kind), s->schema->nextId++);
    if (!made) return void(s->detail = 1);
    made->minOccurs = ParseOccurs(Attr(attrs, "minOccurs"));
    made->maxOccurs = ParseOccurs(Attr(attrs, "maxOccurs"));
    AppendLocal(s, made);
    break;
  case kSkElement:
    made = MakeElement(s, attrs, topLevel);
    break;
  case kSkAttribute:
    made = MakeAttribute(s, attrs, topLevel);
    break;
  case kSkGroup:
  case kSkAttributeGroup:
    made = MakeGroup(s, attrs, topLevel, static_cast<uint32_t>(kind));
    break;
  case kSkComplexType: {
    const char *tname = Attr(attrs, "name");
    if (topLevel && !tname) return void(s->detail = 29);
    made = NewNode(kSkComplexType, s->schema->nextId++);
    if (!made) return void(s->detail = 1);
    if (tname && !(made->name = SchemaStrDup(tname))) {
      XmlNodeFree(made);
      return void(s->detail = 1);
    }
    if (topLevel) {
      AppendTo(&s->schema->first, made);
    } else {
      SchemaNode *el = s->current;
      // A nameless complex type needs an element to belong to. The new node isn't linked anywhere
      // yet, so it is freed here.
      if (!el || el->kind != kSkElement) {
        FreeNode(made, 0);
        return void(s->detail = 2);
      }
      // A declaration holds one inline type, and a second one replaces the first, which must be
      // released before the pointer is overwritten.
      if ((el->flags & kSfInline) && el->type) FreeNode(el->type, 0);
      el->type = made;
      el->typeId = 0;
      // The flags must agree with the fields: inline means that type is owned, so the marks for a
      // simple type and for a type id are cleared together with typeId.
      el->flags = static_cast<uint16_t>((el->flags | kSfComplex | kSfInline) &
                                        ~(kSfSimple | kSfTypeId));
    }
    break;
  }
  case kSkSimpleType: {
    const char *tname = Attr(attrs, "name");
    if (topLevel) {
      char tnorm[256];
      if (!tname) return void(s->detail = 9);
      NormaliseName(s, tname, tnorm, sizeof tnorm);
      // A top-level simple type may neither hide a built-in type nor repeat the name of another
      // simple type.
      if (SchemaBasicType(tnorm) || FindTopLevel(s->schema->first, tname, kSkSimpleType))
        return void(s->detail = 9);
    } else if (tname) {
      return void(s->detail = 10);
    }
    made = NewNode(kSkSimpleType, s->schema->nextId++);
    if (!made) return void(s->detail = 1);
    if (tname && !(made->name = SchemaStrDup(tname))) {
      XmlNodeFree(made);
      return void(s->detail = 1);
    }
    if (topLevel) {
      AppendTo(&s->schema->first, made);
    } else {
      SchemaNode *d = s->current;
      if (!d || (d->kind != kSkElement && d->kind != kSkAttribute)) {
        FreeNode(made, 0);
        return void(s->detail = 2);
      }
      if ((d->flags & kSfInline) && d->type) FreeNode(d->type, 0);
      d->type = made;
      d->typeId = 0;
      d->flags = static_cast<uint16_t>((d->flags | kSfInline | kSfSimple) &
                                       ~(kSfComplex | kSfTypeId));
    }
    // From here to the matching end tag a restriction is accepted, and it applies to this type.
    // One slot is enough, as a simple type nested in a restriction is taken for an unknown facet
    // and refused.
    s->inSimple = true;
    s->simpleType = made;
    s->simpleDepth = depth;
    break;
  }
  default:
    return;
  }
  if (s->detail || !made) return;
  // The new node takes the content that follows. The recorded mark tells LoadEnd to undo this;
  // elements that left current alone must not restore it.
  s->current = made;
  s->recorded[depth] = 1;
}

// Undoes what LoadStart changed at the same depth. The reader lowers its depth after this call,
// hence the subtraction below.
void LoadEnd(XmlReader *r, const char *) {
  LoadState *s = static_cast<LoadState *>(r->userData);
  if (s->detail) return;
  uint32_t depth = r->depth - 1; // the depth the element started at
  if (depth >= kLoadDepths) return;
  if (s->annotationDepth == depth + 1) s->annotationDepth = 0;
  if (s->inSimple && s->simpleDepth == depth && s->kindAt[depth] == kSkSimpleType) {
    s->inSimple = false;
    s->inRestriction = false;
    s->simpleType = nullptr;
  }
  if (s->recorded[depth]) s->current = s->currentAt[depth];
}

// Group and attribute-group references that lead back to where they
// started.  Colours in maxOccurrence (unused for groups while loading):
// 0 new, 1 on the path, 2 done.
bool CycleFrom(SchemaNode *top, SchemaNode *group, int depth);

// Looks for references that lead back into a group on the current path. Elements aren't followed,
// so a group that contains itself through an element's inline type isn't found here; Expanded runs
// into its depth bound on it and the load is refused all the same.
bool CycleIn(SchemaNode *top, SchemaNode *list, int depth) {
  for (SchemaNode *n = list; n; n = n->next) {
    if ((n->kind == kSkGroup || n->kind == kSkAttributeGroup) && (n->flags & kSfRef)) {
      SchemaNode *g = SchemaFindRefById(top, n->typeId, n->kind);
      if (g && CycleFrom(top, g, depth + 1)) return true;
    } else if (IsModelGroup(n->kind) || n->kind == kSkGroup || n->kind == kSkAttributeGroup) {
      if (depth >= kWalkDepth || CycleIn(top, n->children, depth + 1)) return true;
    }
  }
  return false;
}

bool CycleFrom(SchemaNode *top, SchemaNode *group, int depth) {
  // Meeting a group that is still on the path closes a cycle. A finished group needs no second
  // visit, so each one is walked once however many references it has.
  if (group->maxOccurrence == 1) return true;
  if (group->maxOccurrence == 2) return false;
  // Nesting beyond the bound is reported as a cycle, since the later walks would stop short of its
  // end.
  if (depth >= kWalkDepth) return true;
  group->maxOccurrence = 1;
  bool cycle = CycleIn(top, group->children, depth);
  group->maxOccurrence = 2;
  return cycle;
}

// The number of declarations a walk over a content list visits, groups
// expanded, memoised per top-level group in maxLength (unused for groups
// while loading).  Shared groups can make that number grow exponentially
// with the depth of the references, so the load refuses a schema whose
// expansion passes kExpandLimit, which bounds every later walk.
const uint32_t kExpandLimit = 65536;

uint32_t Expanded(SchemaNode *top, SchemaNode *list, int depth);

uint32_t ExpandedGroup(SchemaNode *top, SchemaNode *g, int depth) {
  // Stored as count + 1, so that 0 means not yet counted: an empty group is kept as 1 and returned
  // as 0.
  if (g->maxLength) return g->maxLength - 1;
  uint32_t n = Expanded(top, g->children, depth + 1);
  g->maxLength = n + 1;
  return n;
}

uint32_t Expanded(SchemaNode *top, SchemaNode *list, int depth) {
  // The value just above the limit makes every caller up the chain exceed it too, which ends the
  // count quickly.
  if (depth > kWalkDepth) return kExpandLimit + 1;
  uint64_t total = 0;
  for (SchemaNode *n = list; n && total <= kExpandLimit; n = n->next) {
    // A reference counts itself as well as its group: two references to a group of three elements
    // give 2 * (1 + 3) = 8. In a chain where every group refers twice to the one before, starting
    // with a single element, the counts run 1, 4, 10, 22, and the sixteenth group reaches 98302,
    // above the limit.
    total++;
    if ((n->kind == kSkGroup || n->kind == kSkAttributeGroup) && (n->flags & kSfRef)) {
      SchemaNode *g = SchemaFindRefById(top, n->typeId, n->kind);
      if (g) total += ExpandedGroup(top, g, depth + 1);
    } else if ((n->kind == kSkGroup || n->kind == kSkAttributeGroup) && !(n->flags & kSfRef)) {
      total += ExpandedGroup(top, n, depth + 1);
    } else {
      total += Expanded(top, n->children, depth + 1);
      if ((n->flags & kSfInline) && n->type && n->type->kind == kSkComplexType)
        total += Expanded(top, n->type->children, depth + 1);
    }
  }
  // The sum is kept in 64 bits and capped here, so adding up large groups can't wrap round to a
  // small number.
  return total > kExpandLimit ? kExpandLimit + 1 : static_cast<uint32_t>(total);
}

bool TooWide(SchemaNode *top) {
  bool wide = Expanded(top, top, 0) > kExpandLimit;
  // The borrowed field is cleared again, because maxLength has another meaning once the schema is
  // loaded.
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kSkGroup || n->kind == kSkAttributeGroup) n->maxLength = 0;
  return wide;
}

bool HasCycle(SchemaNode *top) {
  bool cycle = false;
  for (SchemaNode *n = top; n && !cycle; n = n->next)
    if (n->kind == kSkGroup || n->kind == kSkAttributeGroup) cycle = CycleFrom(top, n, 0);
  // Colours are removed from all groups even when a cycle ended the search early.
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kSkGroup || n->kind == kSkAttributeGroup) n->maxOccurrence = 0;
  return cycle;
}

// ---- Dump -----------------------------------------------------------------

struct Dumper {
  XmlWriter *w;
  SchemaNode *top;
  int rc;
};

void Attr(Dumper *d, const char *name, const char *value) {
  if (!d->rc) d->rc = FhXmlWriteAttrString(d->w, name, value ? value : "");
}
void Start(Dumper *d, const char *name) {
  if (!d->rc) d->rc = FhXmlWriteElementStart(d->w, name);
}
void End(Dumper *d) {
  if (!d->rc) d->rc = FhXmlWriteElementEnd(d->w);
}

void DumpList(Dumper *d, SchemaNode *list, int depth);

void AttrNumber(Dumper *d, const char *name, int32_t v) {
  char t[16];
  // The marker has to be written as a word, as its number has no meaning in a schema document.
  if (v == kOccursUnbounded)
    snprintf(t, sizeof t, "unbounded");
  else
    snprintf(t, sizeof t, "%d", v);
  Attr(d, name, t);
}

const char *RefName(SchemaNode *top, SchemaNode *n) {
  SchemaNode *target = SchemaFindRefById(top, n->typeId, n->kind);
  return target && target->name ? target->name : "";
}

void DumpSimpleType(Dumper *d, SchemaNode *t, bool named) {
  Start(d, "xsd:simpleType");
  if (named) Attr(d, "name", t->name);
  Start(d, "xsd:restriction");
  // A type whose base is missing or unknown is written as a restriction of xsd:string, so that the
  // base attribute is present in all cases.
  SchemaNode *base = t->baseTypeId ? SchemaFindTypeById(d->top, t->baseTypeId) : nullptr;
  Attr(d, "base", base && base->name ? base->name : "xsd:string");
  auto facet = [&](const char *name, const char *value) {
    Start(d, name);
    Attr(d, "value", value);
    End(d);
  };
  char num[16];
  for (SchemaText *e = t->enumeration; e; e = e->next) facet("xsd:enumeration", e->text);
  // The buffer num is reused for all numbers; each is written out before the next one overwrites
  // it.
  if (t->facets & kFacetLength) snprintf(num, sizeof num, "%u", t->length), facet("xsd:length", num);
  if (t->facets & kFacetMaxLength)
    snprintf(num, sizeof num, "%u", t->maxLengthOrTotal), facet("xsd:maxLength", num);
  if (t->facets & kFacetMinLength)
    snprintf(num, sizeof num, "%u", t->minLengthOrFraction), facet("xsd:minLength", num);
  if (t->facets & kFacetPattern) facet("xsd:pattern", t->pattern);
  // The range test protects the index into kWhiteSpace, whose slot 0 is null.
  if ((t->facets & kFacetWhiteSpace) && t->whiteSpace >= 1 && t->whiteSpace <= 3)
    facet("xsd:whiteSpace", kWhiteSpace[t->whiteSpace]);
  if (t->facets & kFacetTotalDigits)
    snprintf(num, sizeof num, "%u", t->maxLengthOrTotal), facet("xsd:totalDigits", num);
  if (t->facets & kFacetFractionDigits)
    snprintf(num, sizeof num, "%u", t->minLengthOrFraction), facet("xsd:fractionDigits", num);
  if (t->facets & kFacetMinInclusive) facet("xsd:minInclusive", t->minInclusive);
  if (t->facets & kFacetMaxInclusive) facet("xsd:maxInclusive", t->maxInclusive);
  if (t->facets & kFacetMinExclusive) facet("xsd:minExclusive", t->minExclusive);
  if (t->facets & kFacetMaxExclusive) facet("xsd:maxExclusive", t->maxExclusive);
  End(d);
  End(d);
}

void DumpNode(Dumper *d, SchemaNode *n, int depth) {
  if (d->rc || depth > kWalkDepth) return;
  switch (n->kind) {
  case kSkAll: case kSkAny: case kSkChoice: case kSkSequence:
    Start(d, kKindNames[n->kind]);
    DumpList(d, n->children, depth + 1);
    End(d);
    break;
  case kSkComplexType:
    Start(d, "xsd:complexType");
    // Names are written for top-level types alone. An inline type is reached with a depth above 0.
    if (n->name && *n->name && depth == 0) Attr(d, "name", n->name);
    DumpList(d, n->children, depth + 1);
    End(d);
    break;
  case kSkElement:
    Start(d, "xsd:element");
    if (n->flags & kSfRef) {
      Attr(d, "ref", RefName(d->top, n));
    } else {
      Attr(d, "name", n->name);
      // The type is given either by this attribute or by a nested definition. The attributes come
      // before the nested type is started, as they belong in the element's start tag.
      if (!(n->flags & kSfInline)) Attr(d, "type", SchemaTypeName(d->top, n));
      if (n->minOccurs != kOccursNotGiven) AttrNumber(d, "minOccurs", n->minOccurs);
      if (n->maxOccurs != kOccursNotGiven) AttrNumber(d, "maxOccurs", n->maxOccurs);
      if ((n->flags & kSfInline) && n->type) {
        if (n->type->kind == kSkSimpleType)
          DumpSimpleType(d, n->type, false);
        else
          DumpNode(d, n->type, depth + 1);
      }
    }
    End(d);
    break;
  case kSkGroup:
  case kSkAttributeGroup:
    Start(d, kKindNames[n->kind]);
    if (n->flags & kSfRef) {
      Attr(d, "ref", RefName(d->top, n));
    } else {
      Attr(d, "name", n->name);
      DumpList(d, n->children, depth + 1);
    }
    End(d);
    break;
  case kSkAttribute:
    Start(d, "xsd:attribute");
    if (n->flags & kSfRef) {
      Attr(d, "ref", RefName(d->top, n));
    } else {
      Attr(d, "name", n->name);
      if ((n->flags & kSfInline) && n->type)
        DumpSimpleType(d, n->type, false);
      else
        Attr(d, "type", SchemaTypeName(d->top, n));
    }
    End(d);
    break;
  case kSkSimpleType:
    DumpSimpleType(d, n, true);
    break;
  default:
    break;
  }
}

// Goes through the list twice because XML Schema requires attributes to follow the content model
// of a type. Within both passes the list order is kept.
void DumpList(Dumper *d, SchemaNode *list, int depth) {
  for (SchemaNode *n = list; n && !d->rc; n = n->next)
    if (n->kind != kSkAttribute && n->kind != kSkAttributeGroup) DumpNode(d, n, depth);
  for (SchemaNode *n = list; n && !d->rc; n = n->next)
    if (n->kind == kSkAttribute || n->kind == kSkAttributeGroup) DumpNode(d, n, depth);
}

// ---- Copy -----------------------------------------------------------------

bool CopyText(char **dst, const char *src) {
  if (!src) return true;
  *dst = SchemaStrDup(src);
  return *dst != nullptr;
}

SchemaNode *CopyList(SchemaNode *list, int depth, bool *failed);

// Copies one node with all it owns. On failure it sets *failed and may still return the incomplete
// node, which the caller links so that it is freed with the rest of the copy.
SchemaNode *CopyNode(SchemaNode *n, int depth, bool *failed) {
  if (n >= gBasicSchemaTypes && n < gBasicSchemaTypes + kBasicTypeCount) return n;
  SchemaNode *c = static_cast<SchemaNode *>(XmlNodeMalloc(sizeof(SchemaNode)));
  if (!c) return *failed = true, nullptr;
  *c = *n;
  // The assignment also copied pointers that belong to the source. They are cleared before
  // anything can fail, or freeing a partial copy would free the source's texts and children.
  c->next = nullptr;
  c->name = c->pattern = c->maxExclusive = c->maxInclusive = c->minExclusive = c->minInclusive =
      nullptr;
  c->enumeration = nullptr;
  c->children = nullptr;
  c->copyLink = nullptr;
  // An inline type is copied further down. A pointer to a built-in type stays, since that table is
  // shared.
  if ((n->flags & kSfInline) && n->type) c->type = nullptr;
  // Leaves in the source node a link to its copy, so the source is written to as well and the link
  // holds just the latest copy.
  n->copyLink = c;
  bool ok = CopyText(&c->name, n->name) && CopyText(&c->pattern, n->pattern) &&
            CopyText(&c->maxExclusive, n->maxExclusive) &&
            CopyText(&c->maxInclusive, n->maxInclusive) &&
            CopyText(&c->minExclusive, n->minExclusive) &&
            CopyText(&c->minInclusive, n->minInclusive);
  SchemaText **tail = &c->enumeration;
  for (SchemaText *e = n->enumeration; e && ok; e = e->next) {
    uint32_t len = static_cast<uint32_t>(strlen(e->text));
    SchemaText *x = static_cast<SchemaText *>(XmlNodeMalloc(sizeof(SchemaText) + len));
    if (!x) {
      ok = false;
      break;
    }
    memcpy(x->text, e->text, len + 1);
    *tail = x;
    tail = &x->next;
  }
  if (ok && depth < kWalkDepth) {
    c->children = CopyList(n->children, depth + 1, failed);
    if ((n->flags & kSfInline) && n->type && !*failed) c->type = CopyNode(n->type, depth + 1, failed);
  }
  if (!ok) *failed = true;
  return c;
}

SchemaNode *CopyList(SchemaNode *list, int depth, bool *failed) {
  SchemaNode *first = nullptr;
  SchemaNode **tail = &first;
  for (SchemaNode *n = list; n && !*failed; n = n->next) {
    SchemaNode *c = CopyNode(n, depth, failed);
    // A null result ends the list. An incomplete node is linked first, and the loop condition then
    // stops on the failure flag.
    if (!c) break;
    *tail = c;
    tail = &c->next;
  }
  return first;
}

// ---- Walks ------------------------------------------------------------------

const char *DeclName(SchemaNode *top, SchemaNode *n) {
  SchemaNode *r = SchemaResolve(top, n);
  return r && r->name ? r->name : "";
}

// Searches depth first through model groups and groups, in list order, and returns the first
// match. What it returns is the local node, which may be a reference; the name compared is that of
// the resolved declaration. Content of nested elements isn't searched.
SchemaNode *FindIn(SchemaNode *top, SchemaNode *list, const char *name, int attribute, int exact,
                   int depth) {
  if (depth > kWalkDepth) return nullptr;
  for (SchemaNode *n = list; n; n = n->next) {
    uint32_t k = n->kind;
    if ((k == kSkElement && !attribute) || (k == kSkAttribute && attribute)) {
      const char *nm = DeclName(top, n);
      if (exact ? strcmp(nm, name) == 0 : strcasecmp(nm, name) == 0) return n;
    } else if (IsModelGroup(k) || k == kSkGroup || (k == kSkAttributeGroup && attribute)) {
      SchemaNode *g = n;
      if (n->flags & kSfRef) g = SchemaFindRefById(top, n->typeId, k);
      if (!g) continue;
      if (SchemaNode *f = FindIn(top, g->children, name, attribute, exact, depth + 1)) return f;
    }
  }
  return nullptr;
}

struct ListOut {
  char *buffer;
  uint32_t room;
  uint32_t used;
};

void Append(ListOut *o, const char *item) {
  uint32_t len = static_cast<uint32_t>(strlen(item));
  // The strict comparison keeps a byte for the terminator. With room 10 and 6 used, 3 more
  // characters fit and 4 don't. An item that doesn't fit is left out whole, and a shorter one
  // after it can still be added.
  if (len < o->room - o->used) {
    memcpy(o->buffer + o->used, item, len);
    o->used += len;
    if (o->used < o->room) o->buffer[o->used] = 0;
  }
}

// Counts a record's values with this key and finds their largest capacity. A record set has no
// simple capacity and counts with 0.
uint32_t CountValues(XmlRecord *record, uint32_t key, uint32_t *largest) {
  uint32_t count = 0;
  *largest = 0;
  if (!record) return 0;
  for (XmlValue *v = record->firstValue; v; v = v->next) {
    if (v->key != key) continue;
    count++;
    uint32_t cap = IsRecordSet(v) ? 0 : v->simple.capacity;
    if (cap > *largest) *largest = cap;
  }
  return count;
}

// Writes one item per element or attribute, with groups expanded in place. The middle letter is A
// for an attribute, R for an element of complex type and E for a simple element. With form 1 the
// type letter follows, as in "Price,E,N;", otherwise two numbers, as in "Price,E,8,2;".
void FieldWalk(SchemaNode *top, SchemaNode *list, ListOut *o, XmlRecord *record, int withValues,
               int form, int depth) {
  if (depth > kWalkDepth) return;
  for (SchemaNode *n = list; n; n = n->next) {
    uint32_t k = n->kind;
    if (k == kSkElement || k == kSkAttribute) {
      SchemaNode *r = SchemaResolve(top, n);
      if (!r) continue;
      bool complex = k == kSkElement && (r->flags & kSfComplex);
      char kind = k == kSkAttribute ? 'A' : complex ? 'R' : 'E';
      // A name is cut to 150 characters. With two numbers of up to 10 digits an item then takes
      // 150 + 25 = 175 characters, so it isn't truncated.
      char item[200];
      const char *nm = r->name ? r->name : "";
      if (form == 1) {
        if (complex) continue;
        // A type given inline or by id gets an empty name and so the letter '?', because
        // SchemaTypeName would answer "xsd:string" for an inline one.
        const char *tn = (r->flags & (kSfInline | kSfTypeId)) ? "" : SchemaTypeName(top, r);
        char t = strcmp(tn, "xsd:string") == 0    ? 'S'
                 : strcmp(tn, "xsd:boolean") == 0 ? 'B'
                 : strcmp(tn, "xsd:decimal") == 0 ? 'N'
                                                  : '?';
        snprintf(item, sizeof item, "%.150s,%c,%c;", nm, kind, t);
      } else if (withValues) {
        // Values are keyed by the id of the local node and not of the declaration it refers to, so
        // two references to one element are counted apart.
        uint32_t key = n->id | (complex ? kRecordSetBit : 0);
        uint32_t largest;
        uint32_t count = CountValues(record, key, &largest);
        // With values requested, a field that the record doesn't contain is left out.
        if (count == 0) continue;
        if (complex) {
          XmlValue *v = XfileFindValue(record, key, 1);
          snprintf(item, sizeof item, "%.150s,%c,%u,%u;", nm, kind, n->maxLength,
                   v ? v->occurrence : 1u);
        } else {
          // The length reported is at least 3, even when the largest capacity is smaller.
          snprintf(item, sizeof item, "%.150s,%c,%u,%u;", nm, kind, largest < 3 ? 3 : largest,
                   count);
        }
      } else {
        snprintf(item, sizeof item, "%.150s,%c,%u,%u;", nm, kind, n->maxLength,
                 n->maxOccurrence);
      }
      Append(o, item);
    } else if (IsModelGroup(k) || k == kSkGroup || k == kSkAttributeGroup) {
      SchemaNode *g = n;
      if (n->flags & kSfRef) g = SchemaFindRefById(top, n->typeId, k);
      if (g) FieldWalk(top, g->children, o, record, withValues, form, depth + 1);
    }
  }
}

// Changes all matching fields, not just the first. Names are compared with case, and a reference
// is resolved first, so the change reaches every place that refers to the same declaration.
void Retype(SchemaNode *top, SchemaNode *list, const char *name, char kind, SchemaNode *type,
            int depth) {
  if (depth > kWalkDepth) return;
  for (SchemaNode *n = list; n; n = n->next) {
    uint32_t k = n->kind;
    if (k == kSkElement || k == kSkAttribute) {
      SchemaNode *r = SchemaResolve(top, n);
      // Fields with a complex type or with a named type of the schema keep it.
      if (!r || (r->flags & (kSfComplex | kSfTypeId)) || !r->name || strcmp(r->name, name) != 0)
        continue;
      if ((kind == 'A') != (k == kSkAttribute)) continue;
      // The inline type was owned by the declaration and is released. The new one belongs to the
      // built-in table, so the inline flag must go, or a later free would treat it as owned.
      if ((r->flags & kSfInline) && r->type) FreeNode(r->type, 0);
      r->type = type;
      r->flags = static_cast<uint16_t>((r->flags & ~kSfInline) | kSfSimple);
    } else if (IsModelGroup(k) || k == kSkGroup || k == kSkAttributeGroup) {
      SchemaNode *g = n;
      if (n->flags & kSfRef) g = SchemaFindRefById(top, n->typeId, k);
      if (g) Retype(top, g->children, name, kind, type, depth + 1);
    }
  }
}

} // namespace

// ---- Interface ------------------------------------------------------------------

char *SchemaStrDup(const char *text) {
  size_t len = strlen(text);
  if (len >= 0xFFFF0000u) return nullptr;
  char *p = static_cast<char *>(XmlNodeMalloc(static_cast<uint32_t>(len + 1)));
  if (p) memcpy(p, text, len + 1);
  return p;
}

void SchemaSetupBasicTypes() {
  for (uint32_t i = 0; i < kBasicTypeCount; i++) {
    SchemaNode &t = gBasicSchemaTypes[i];
    // The function may run again, as every SchemaLoad calls it; it writes the same values, so
    // pointers into the table remain valid.
    memset(&t, 0, sizeof t);
    uint32_t id = i + 1;
    t.kind = kSkSimpleType;
    t.id = id;
    t.flags = kSfSimple;
    t.name = const_cast<char *>(kBasicNames[i]);
    // Types 1 to 19 are roots: they have no base type and carry a mask of allowed facets. Types 20
    // and up have a base and no mask, so FacetAllowed goes on to the root: xsd:int, id 27, gets
    // base 3.
    if (id == 1) t.baseClass = 1, t.facets = 0x81F;
    else if (id == 2) t.baseClass = 2, t.facets = 0x802;
    else if (id == 3) t.baseClass = 3, t.facets = 0xFE3;
    else if (id <= 14) t.baseClass = static_cast<uint16_t>(id), t.facets = 0x9E3;
    else if (id <= 19) t.baseClass = static_cast<uint16_t>(id), t.facets = 0x81F;
    else {
      bool dec = DerivedFromDecimal(id);
      t.baseClass = dec ? 3 : 1;
      t.baseTypeId = dec ? 3 : 1;
    }
  }
}

static void EnsureBasicTypes() {
  // The first entry's name serves as the sign that the table is filled.
  if (!gBasicSchemaTypes[0].name) SchemaSetupBasicTypes();
}

// Expects a name with the "xsd:" prefix, so document names go through NormaliseName first.
SchemaNode *SchemaBasicType(const char *name) {
  EnsureBasicTypes();
  for (uint32_t i = 0; i < kBasicTypeCount; i++)
    if (strcmp(gBasicSchemaTypes[i].name, name) == 0) return &gBasicSchemaTypes[i];
  return nullptr;
}

SchemaNode *SchemaFindTypeById(SchemaNode *top, uint32_t id) {
  // The whole range up to 99 is reserved for built-ins. An unused id such as 60 gives null and
  // isn't looked for among the schema's types.
  if (id >= 1 && id <= 99) {
    if (!gBasicSchemaTypes[0].name) SchemaSetupBasicTypes();
    return id <= kBasicTypeCount ? &gBasicSchemaTypes[id - 1] : nullptr;
  }
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kSkSimpleType && n->id == id) return n;
  return nullptr;
}

SchemaNode *SchemaFindCTypeById(SchemaNode *top, uint32_t id) {
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kSkComplexType && n->id == id) return n;
  return nullptr;
}

// Looks at the top level alone, where all named groups and declarations stand. Matching the kind
// as well rejects an id that belongs to another sort of node.
SchemaNode *SchemaFindRefById(SchemaNode *top, uint32_t id, uint32_t kind) {
  for (SchemaNode *n = top; n; n = n->next)
    if (n->kind == kind && n->id == id) return n;
  return nullptr;
}

// Returns a node that isn't a reference unchanged. The result is null for a null node or a
// reference without a target, so callers have to test it.
SchemaNode *SchemaResolve(SchemaNode *top, SchemaNode *node) {
  if (!node || !(node->flags & kSfRef)) return node;
  return SchemaFindRefById(top, node->typeId, node->kind);
}

// Doesn't follow references: a plain reference node carries neither flag and gives null, so the
// declaration has to be resolved first.
SchemaNode *SchemaComplexTypeOf(SchemaNode *top, SchemaNode *decl) {
  if (!decl) return nullptr;
  if (decl->flags & kSfInline) return decl->type && decl->type->kind == kSkComplexType ? decl->type : nullptr;
  if (decl->flags & kSfTypeId) return SchemaFindCTypeById(top, decl->typeId);
  return nullptr;
}

const char *SchemaTypeName(SchemaNode *top, SchemaNode *decl) {
  if (decl->flags & kSfTypeId) {
    SchemaNode *t = SchemaFindTypeById(top, decl->typeId);
    if (!t) t = SchemaFindCTypeById(top, decl->typeId);
    return t && t->name ? t->name : "xsd:string";
  }
  // An inline type has no name to report and falls through to "xsd:string".
  if (decl->type && decl->type->name && !(decl->flags & kSfInline)) return decl->type->name;
  return "xsd:string";
}

FhErrorCode SchemaLoad(const char *fileName, const char *text, uint32_t length,
                       XmlSchemaInfo **out, int readOnly) {
  *out = nullptr;
  SchemaSetupBasicTypes();
  LoadState *s = static_cast<LoadState *>(OsMalloc(sizeof(LoadState)));
  XmlSchemaInfo *schema = static_cast<XmlSchemaInfo *>(XmlNodeMalloc(sizeof(XmlSchemaInfo)));
  if (!s || !schema) {
    OsFree(s);
    if (schema) XmlNodeFree(schema);
    XmlSetDetail(1);
    return FH_I84;
  }
  // This block comes from the heap and not from the pool, so it has to be cleared by hand.
  memset(s, 0, sizeof *s);
  // Leaves 1 to 99 to the built-in types, which SchemaFindTypeById relies on.
  schema->nextId = 100;
  s->schema = schema;
  XmlReader r;
  memset(&r, 0, sizeof r);
  r.startHandler = LoadStart;
  r.endHandler = LoadEnd;
  r.userData = s;
  int result;
  if (fileName) {
    r.openFnc = IntXfileOpenRead;
    r.openReadOnlyFnc = IntXfileOpenReadOnly;
    r.readFnc = IntXfileRead;
    r.closeFnc = IntXfileClose;
    if (readOnly) r.flags |= FH_XR_READONLY;
    char saved[5] = {0};
    UArea *u = pGlobalU;
    if (u) {
      // The default extension is shared state. It is set to "xsd" for the read alone and put back
      // whatever the result, before any error return.
      memcpy(saved, u->defaultExtText, 5);
      memcpy(u->defaultExtText, "xsd", 4);
    }
    result = FhXmlReadStart(&r, fileName);
    if (u) memcpy(u->defaultExtText, saved, 5);
  } else {
    r.memPos = text;
    // A null text is passed on with length 0, as an empty document.
    r.memLeft = text ? length : 0;
    result = FhXmlReadStart(&r, nullptr);
  }
  int32_t detail = 0;
  // A reader failure comes first and is reported as 200 + its result; after that the detail of the
  // handlers counts, and then a missing schema element.
  if (result) detail = 200 + result;
  else if (s->detail) detail = s->detail;
  else if (!s->sawSchema) detail = 21;
  else {
    // A node still marked forward was referred to but not declared anywhere in the document.
    for (SchemaNode *n = schema->first; n; n = n->next)
      if ((n->kind == kSkAttribute || n->kind == kSkAttributeGroup || n->kind == kSkElement ||
           n->kind == kSkGroup) && (n->flags & kSfForward))
        detail = 28;
    // Done last, when all references have their targets; these checks are what lets the later
    // walks expand groups without limits on their number.
    if (!detail && (HasCycle(schema->first) || TooWide(schema->first)))
      detail = kSchemaDetailCycle;
  }
  OsFree(s);
  if (detail) {
    // Everything built so far hangs from the schema, so this one call also releases a half-loaded
    // tree.
    XmlFreeSchemaInfo(schema);
    XmlSetDetail(detail);
    return FH_I84;
  }
  *out = schema;
  return 0;
}

// Writes to the named file or to the caller's buffer. On entry *size is the room in the buffer and
// on return the size the writer reports, which is also set when the dump failed.
FhErrorCode SchemaDump(const char *fileName, char *buffer, uint32_t *size, uint32_t options,
                       const XmlSchemaInfo *schema) {
  XmlWriter *w = static_cast<XmlWriter *>(OsMalloc(sizeof(XmlWriter)));
  if (!w) {
    XmlSetDetail(1);
    return FH_I84;
  }
  FhXmlWriteInit(w);
  // The other option bits don't reach the writer. Bit 0x4 is handled here and selects one tab as
  // the indent.
  w->options = options & (FH_XW_INDENT | FH_XW_CRLF);
  if (options & 0x4) {
    w->indentChar = '\t';
    w->indentCount = 1;
  }
  uint32_t room = size ? *size : 0;
  XmlWriterTarget(w, fileName, buffer, room);
  Dumper d = {w, schema->first, 0};
  d.rc = XmlWriterStart(w, fileName, "xsd");
  Start(&d, "xsd:schema");
  if (schema->name && *schema->name) Attr(&d, "id", schema->name);
  // The prefix is "xsd" whatever the loaded document used, which fits the built-in type names, as
  // these are kept with "xsd:".
  Attr(&d, "xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
  DumpList(&d, schema->first, 0);
  End(&d);
  // Called directly and not through a helper, so the writer is finished after an error too. The
  // earlier error takes precedence over this one.
  int endRc = FhXmlWriteEnd(w);
  if (!d.rc) d.rc = endRc;
  if (size) {
    *size = XmlWriterSize(w, room);
  }
  OsFree(w);
  if (d.rc) {
    XmlSetDetail(300 + d.rc);
    return FH_I84;
  }
  return 0;
}

XmlSchemaInfo *SchemaDup(XmlSchemaInfo *schema) {
  XmlSchemaInfo *c = static_cast<XmlSchemaInfo *>(XmlNodeMalloc(sizeof(XmlSchemaInfo)));
  if (!c) return nullptr;
  // The copy keeps all ids, so typeId links work in it unchanged, and nodes added later must
  // continue from the same number.
  c->nextId = schema->nextId;
  bool failed = false;
  if (schema->name && !(c->name = SchemaStrDup(schema->name))) failed = true;
  if (!failed) c->first = CopyList(schema->first, 0, &failed);
  if (failed) {
    XmlFreeSchemaInfo(c);
    return nullptr;
  }
  return c;
}

// Accepts null and partly built schemas. All nodes go with it, so pointers to them held elsewhere
// become invalid.
void XmlFreeSchemaInfo(XmlSchemaInfo *schema) {
  if (!schema) return;
  FreeNodeList(schema->first, 0);
  FreeText(schema->name);
  XmlNodeFree(schema);
}

SchemaNode *SchemaFindField(SchemaNode *top, SchemaNode *content, const char *name,
                            int attribute, int exact) {
  return FindIn(top, content, name, attribute, exact, 0);
}

uint32_t SchemaMakeFieldList(SchemaNode *top, SchemaNode *content, uint32_t room, char *buffer,
                             XmlRecord *record, int withValues) {
  ListOut o = {buffer, room, 0};
  // With no room the buffer isn't touched. The result is the number of characters written, without
  // the terminator.
  if (room) FieldWalk(top, content, &o, record, withValues, 0, 0);
  return o.used;
}

uint32_t SchemaMakeFieldList1(SchemaNode *top, SchemaNode *content, uint32_t room, char *buffer,
                              XmlRecord *record, int withValues) {
  ListOut o = {buffer, room, 0};
  if (room) FieldWalk(top, content, &o, record, withValues, 1, 0);
  return o.used;
}

// Reads items of name, kind letter and type letter separated by commas. For "Price,E,N,Code,A,S"
// the first item ends at index 9, the comma there is skipped, and "Code" starts at 10.
int SchemaUpdateFields(SchemaNode *top, SchemaNode *content, const char *text, uint32_t length) {
  EnsureBasicTypes();
  uint32_t p = 0;
  while (p < length) {
    uint32_t q = p;
    while (q < length && q - p <= 60 && text[q] != ',') q++;
    // An empty name, one of more than 60 characters or a missing comma ends the reading. Changes
    // made for earlier items stay, and the result is 0 in all cases.
    if (q >= length || text[q] != ',' || q - p > 60 || q == p) break;
    // A comma, the kind, a comma and the type must still follow, which takes four characters.
    if (length - q < 4) break;
    char name[61];
    memcpy(name, text + p, q - p);
    name[q - p] = 0;
    char k = text[q + 1];
    if (text[q + 2] != ',') break;
    char t = text[q + 3];
    SchemaNode *type = t == 'B' ? SchemaBasicType("xsd:boolean")
                       : t == 'N' ? SchemaBasicType("xsd:decimal")
                       : t == 'S' ? SchemaBasicType("xsd:string")
                                  : nullptr;
    // An item with an unknown letter is passed over, and reading goes on with the next one.
    if (type && (k == 'A' || k == 'E')) Retype(top, content, name, k, type, 0);
    p = q + 4;
    if (p < length && text[p] == ',') p++;
  }
  return 0;
}

XmlSchemaInfo *SchemaNewForRoot(const char *rootName) {
  EnsureBasicTypes();
  XmlSchemaInfo *s = static_cast<XmlSchemaInfo *>(XmlNodeMalloc(sizeof(XmlSchemaInfo)));
  if (!s) return nullptr;
  s->nextId = 100;
  s->name = SchemaStrDup("");
  SchemaNode *root = NewNode(kSkElement, s->nextId++);
  SchemaNode *type = NewNode(kSkComplexType, s->nextId++);
  // root->type isn't set before this test, so on failure both nodes can be released singly. On
  // success the root has id 100, its type 101, and the next node gets 102.
  if (!s->name || !root || !type || !(root->name = SchemaStrDup(rootName))) {
    if (root) XmlNodeFree(root);
    if (type) XmlNodeFree(type);
    XmlFreeSchemaInfo(s);
    return nullptr;
  }
  root->flags = kSfComplex | kSfInline;
  root->type = type;
  s->first = root;
  return s;
}

// Adds an element to the first model group of a type and makes an xsd:all group if there is none.
// It doesn't look for an existing element of the name, so the caller has to do that first.
SchemaNode *SchemaAddElement(XmlSchemaInfo *schema, SchemaNode *complexType, const char *name,
                             int complex) {
  SchemaNode *group = nullptr;
  for (SchemaNode *n = complexType->children; n; n = n->next)
    if (IsModelGroup(n->kind)) {
      group = n;
      break;
    }
  if (!group) {
    group = NewNode(kSkAll, schema->nextId++);
    if (!group) return nullptr;
    AppendTo(&complexType->children, group);
  }
  SchemaNode *e = NewNode(kSkElement, schema->nextId++);
  if (!e) return nullptr;
  // The name is recognised in any case but stored in this one spelling. The text flag is set for a
  // simple element alone.
  bool text = strcasecmp(name, "Record_Text") == 0;
  e->name = SchemaStrDup(text ? "Record_Text" : name);
  if (!e->name) {
    XmlNodeFree(e);
    return nullptr;
  }
  if (complex) {
    SchemaNode *t = NewNode(kSkComplexType, schema->nextId++);
    if (!t) {
      // The element isn't linked yet, so it is freed here with its name.
      FreeNode(e, 0);
      return nullptr;
    }
    e->type = t;
    e->flags = kSfComplex | kSfInline;
  } else {
    EnsureBasicTypes();
    e->type = &gBasicSchemaTypes[0];
    e->flags = static_cast<uint16_t>(kSfSimple | (text ? kSfText : 0));
  }
  AppendTo(&group->children, e);
  return e;
}

// The attribute goes directly below the complex type and not into its model group, which is where
// the schema language expects it. A duplicate name isn't checked for.
SchemaNode *SchemaAddAttribute(XmlSchemaInfo *schema, SchemaNode *complexType, const char *name) {
  SchemaNode *a = NewNode(kSkAttribute, schema->nextId++);
  if (!a || !(a->name = SchemaStrDup(name))) {
    if (a) XmlNodeFree(a);
    return nullptr;
  }
  EnsureBasicTypes();
  a->type = &gBasicSchemaTypes[0];
  a->flags = kSfSimple;
  AppendTo(&complexType->children, a);
  return a;
}

// Turns a simple declaration or a reference into one with an empty inline complex type, keeping
// its id. Returns -1 when memory runs out.
int SchemaMakeComplex(XmlSchemaInfo *schema, SchemaNode *decl) {
  // A reference made complex stands for itself from now on: it takes the
  // name of the declaration it referred to.
  if ((decl->flags & kSfRef) && !decl->name) {
    SchemaNode *target = SchemaFindRefById(schema->first, decl->typeId, decl->kind);
    decl->name = SchemaStrDup(target && target->name ? target->name : "");
    if (!decl->name) return -1;
  }
  // Allocated before the old type is released, so a failure here leaves the declaration with the
  // type it had.
  SchemaNode *t = NewNode(kSkComplexType, schema->nextId++);
  if (!t) return -1;
  if ((decl->flags & kSfInline) && decl->type) FreeNode(decl->type, 0);
  decl->type = t;
  decl->typeId = 0;
  // Clearing the reference flag matters most: with it set, SchemaResolve would still go to the old
  // target and miss the new type.
  decl->flags = static_cast<uint16_t>((decl->flags & ~(kSfSimple | kSfRef | kSfTypeId | kSfText)) |
                                      kSfComplex | kSfInline);
  return 0;
}
