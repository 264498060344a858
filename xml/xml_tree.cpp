// xml_tree.cpp - the record tree of an XML record file: record lists and
// field values, the element handlers that map a parsed document onto the
// tree, the writer that maps the tree back onto a document, copy and free.
#include "xml/xml_tree.h"

#include <string.h>
#include <strings.h>

#include "xml/xml_pool.h"
#include "xml/xml_writer.h"

namespace {

// Turns parser events into a tree of records and writes such a tree back as a document. On
// loading, the start and end handlers keep the current declaration, record and type in an
// XmlParseState, with one slot per depth to return to the parent; names unknown to the schema are
// added to it unless the context is fixed. A record keeps its values in one list sorted by key:
// the declaration id, with kRecordSetBit added for nested record sets. The writer walks the schema
// and fetches values by key, so output order follows the schema, not arrival. XfileParseBegin, the
// handlers and XfileParseFinish run in that order, and the first failure turns later events into
// no-ops.
const uint32_t kFieldNameMax = 80;
// Bounds the recursive walks, so that group references leading back to themselves still come to an
// end.
const int kWalkDepth = 200;
// Bytes in front of a simple value's text. Such a value is allocated as this head plus capacity
// plus one for the NUL, and CopyList has to compute the same sum.
const uint32_t kSimpleHead = offsetof(XmlValue, simple.text);

// Only the low byte of state marks deletion; higher bits have no effect here.
bool Deleted(const XmlRecord *r) { return (r->state & 0xFF) != 0; }

// Sets no fields itself: callers link the record at once and rely on the pool returning zeroed
// memory for next, prev and firstValue.
XmlRecord *NewRecord() { return static_cast<XmlRecord *>(XmlNodeMalloc(sizeof(XmlRecord))); }

// Links v into the record's values, sorted by key with equal keys in
// arrival order; the occurrence is 1 + the number of equal keys before it.
//
// With a hint (a value of the same record whose key is not greater than
// v's) the walk starts behind it: every value before the hint has a key not
// greater than v's too, and the equal ones among them are counted by the
// hint's own occurrence.
void InsertValue(XmlRecord *record, XmlValue *v, XmlValue *hint = nullptr) {
  XmlValue **link = &record->firstValue;
  uint32_t equal = 0;
  // A hint with a greater key is ignored and the walk starts at the head, so callers may pass
  // their last value without comparing keys.
  if (hint && hint->key <= v->key) {
    // With key 5 present twice and the second as hint, equal starts at 2 and the new value gets
    // occurrence 3. For a smaller hint key zero is right, since no equal key can stand before it.
    if (hint->key == v->key) equal = hint->occurrence;
    link = &hint->next;
  }
  while (*link && (*link)->key <= v->key) {
    if ((*link)->key == v->key) equal++;
    link = &(*link)->next;
  }
  v->next = *link;
  *link = v;
  // The field has 16 bits, so the count stays at 65535 instead of wrapping to 0; values beyond
  // that share the number.
  v->occurrence = static_cast<uint16_t>(equal + 1 > 0xFFFF ? 0xFFFF : equal + 1);
}

void FreeValue(XmlValue *v);

// Frees the records with all their values, recursing through FreeValue into nested sets.
// Successors are read before each free; a null list does nothing.
void FreeRecordList(XmlRecord *r) {
  while (r) {
    XmlRecord *next = r->next;
    for (XmlValue *v = r->firstValue; v;) {
      XmlValue *nv = v->next;
      FreeValue(v);
      v = nv;
    }
    XmlNodeFree(r);
    r = next;
  }
}

// The key decides which union member is valid, so it must be intact here. A set's declaration
// belongs to the schema and is left alone.
void FreeValue(XmlValue *v) {
  if (IsRecordSet(v)) FreeRecordList(v->set.firstRecord);
  XmlNodeFree(v);
}

// ---- Parse --------------------------------------------------------------------

bool Exact(const XmlParseState *s) {
  // Without a context names are compared exactly, and Fixed below lets the schema grow.
  return !(s->context && (s->context->flags & FH_XF_NOCASE));
}
bool Fixed(const XmlParseState *s) { return s->context && (s->context->flags & FH_XF_FIXED); }

// Keeps the first detail, so a follow-up failure can't hide the cause.
void Fail(XmlParseState *s, uint32_t detail) {
  if (!s->detail) s->detail = detail;
}

// Opens a record of decl in the current record (finding or adding its
// record-set value) and makes it current.
bool OpenRecord(XmlParseState *s, SchemaNode *decl) {
  uint32_t key = decl->id | kRecordSetBit;
  XmlValue *set = nullptr;
  // Saves the key search in a run of equal siblings. Record and key must both match, because the
  // same declaration can have a set in another record.
  if (s->setHintRecord == s->currentRecord && s->setHint && s->setHint->key == key)
    set = s->setHint;
  // All records of one declaration within a record share a single set, which has occurrence 1.
  if (!set) set = XfileFindValue(s->currentRecord, key, 1);
  if (!set) set = XfileAddRecordSet(s->currentRecord, decl);
  if (!set) return Fail(s, kTreeDetailMemory), false;
  // The hint must be stored before currentRecord moves on to the new record, as it names the
  // record that owns the set.
  s->setHintRecord = s->currentRecord;
  s->setHint = set;
  XmlRecord *r = XfileAppendRecord(set);
  if (!r) return Fail(s, kTreeDetailMemory), false;
  s->currentSet = set;
  s->currentRecord = r;
  return true;
}

// Makes a simple declaration complex and opens a record for it.
bool BecomeComplex(XmlParseState *s, SchemaNode *decl) {
  // A fixed schema may not change its declarations, so a child or attribute on a simple element is
  // an error there.
  if (Fixed(s)) return Fail(s, kTreeDetailNotInSchema), false;
  if (SchemaMakeComplex(s->schema, decl) != 0) return Fail(s, kTreeDetailMemory), false;
  if (!OpenRecord(s, decl)) return false;
  // SchemaMakeComplex attaches an inline type, so the type is read straight from the declaration
  // without a lookup by id.
  s->currentType = decl->type;
  return true;
}

// An unknown name is first declared as a simple element. It turns complex only when a child or an
// attribute shows up.
SchemaNode *ElementDecl(XmlParseState *s, const char *name) {
  if (!s->currentType) return Fail(s, kTreeDetailNoType), nullptr;
  SchemaNode *d = SchemaFindField(s->schema->first, s->currentType->children, name, 0, Exact(s));
  if (d) return d;
  if (Fixed(s)) return Fail(s, kTreeDetailNotInSchema), nullptr;
  d = SchemaAddElement(s->schema, s->currentType, name, 0);
  if (!d) Fail(s, kTreeDetailMemory);
  return d;
}

XmlValue *AddSimple(XmlRecord *record, SchemaNode *decl, const char *text, uint32_t length,
                    XmlValue *hint);

void AddValue(XmlParseState *s, SchemaNode *decl, const char *text, uint32_t length) {
  // The last value serves as hint only while the same record is current; in another record's list
  // it would link the new value into the wrong chain.
  XmlValue *hint = s->hintRecord == s->currentRecord ? s->hintValue : nullptr;
  XmlValue *v = AddSimple(s->currentRecord, decl, text, length, hint);
  if (!v) return Fail(s, kTreeDetailMemory);
  s->hintRecord = s->currentRecord;
  s->hintValue = v;
}

// ---- Write --------------------------------------------------------------------

struct TreeWriter {
  XmlWriter *w;
  SchemaNode *top;
  // Leaves out simple elements whose value is empty.
  bool skipEmpty;
  // Either of the two error fields being nonzero stops the walk. They stay separate because rc is
  // reported with 300 added and detail as it is.
  int rc;         // writer error
  uint32_t detail; // tree detail
};

bool HasSomething(TreeWriter *t, XmlRecord *record, SchemaNode *type, int depth);

// Tells whether a record would produce any output under this list, following the same cases as the
// write functions. WriteContent uses it to omit nested records that hold nothing.
bool HasValueIn(TreeWriter *t, XmlRecord *record, SchemaNode *list, int depth) {
  if (depth > kWalkDepth) return false;
  for (SchemaNode *n = list; n; n = n->next) {
    uint32_t k = n->kind;
    // An attribute group counts as content without a look at its members.
    if (k == kSkAttributeGroup) return true;
    if (k == kSkAttribute) {
      if (XfileFindValue(record, n->id, 1)) return true;
    } else if (k == kSkElement) {
      // Flags, name and type come from the declaration a reference stands for, but the value key
      // is built from the id of the node in this list.
      SchemaNode *r = SchemaResolve(t->top, n);
      if (!r) continue;
      if (r->flags & kSfComplex) {
        XmlValue *set = XfileFindValue(record, n->id | kRecordSetBit, 1);
        SchemaNode *sub = SchemaComplexTypeOf(t->top, r);
        if (set && sub)
          for (XmlRecord *x = set->set.firstRecord; x; x = x->next)
            if (!Deleted(x) && HasSomething(t, x, sub, depth + 1)) return true;
      } else {
        // The list is sorted by key, so the walk can end at the first greater one.
        for (XmlValue *v = record->firstValue; v && v->key <= n->id; v = v->next)
          if (v->key == n->id) {
            bool empty = v->simple.text[0] == 0;
            // Empty record text never counts, since it would write nothing. An empty ordinary
            // element counts unless empties are skipped, because it still yields a tag pair.
            if ((r->flags & kSfText) ? !empty : (!t->skipEmpty || !empty)) return true;
          }
      }
    } else if (k == kSkAll || k == kSkAny || k == kSkChoice || k == kSkSequence || k == kSkGroup) {
      // A reference has no children of its own; the group it names is walked instead, and one that
      // leads nowhere is passed over.
      SchemaNode *g = (n->flags & kSfRef) ? SchemaFindRefById(t->top, n->typeId, k) : n;
      if (g && HasValueIn(t, record, g->children, depth + 1)) return true;
    }
  }
  return false;
}

bool HasSomething(TreeWriter *t, XmlRecord *record, SchemaNode *type, int depth) {
  return HasValueIn(t, record, type->children, depth);
}

void WriteRecord(TreeWriter *t, const char *name, XmlRecord *record, SchemaNode *type, int depth);

// Has to run before WriteContent, while the start tag can still take attributes.
void WriteAttributes(TreeWriter *t, XmlRecord *record, SchemaNode *list, int depth) {
  if (depth > kWalkDepth) return;
  for (SchemaNode *n = list; n && !t->rc; n = n->next) {
    if (n->kind == kSkAttribute) {
      // An attribute can appear once in a tag, so only occurrence 1 is written.
      XmlValue *v = XfileFindValue(record, n->id, 1);
      SchemaNode *r = SchemaResolve(t->top, n);
      if (v && r && r->name) t->rc = FhXmlWriteAttrString(t->w, r->name, v->simple.text);
    } else if (n->kind == kSkAttributeGroup) {
      // The walk goes on after the group, so that attributes added behind
      // it (from data) are written too.
      SchemaNode *g = (n->flags & kSfRef) ? SchemaFindRefById(t->top, n->typeId, n->kind) : n;
      if (g) WriteAttributes(t, record, g->children, depth + 1);
    }
  }
}

// Emits values in schema order: all occurrences of one element come out together, even if they
// were interleaved with others in the data.
void WriteContent(TreeWriter *t, XmlRecord *record, SchemaNode *list, int depth) {
  if (depth > kWalkDepth) return;
  for (SchemaNode *n = list; n && !t->rc && !t->detail; n = n->next) {
    uint32_t k = n->kind;
    if (k == kSkElement) {
      SchemaNode *r = SchemaResolve(t->top, n);
      if (!r || !r->name) continue;
      if (r->flags & kSfComplex) {
        XmlValue *set = XfileFindValue(record, n->id | kRecordSetBit, 1);
        // No set means the element did not occur, which is no error. A set whose type can't be
        // found is one, as its records could not be written.
        if (!set) continue;
        SchemaNode *sub = SchemaComplexTypeOf(t->top, r);
        if (!sub) {
          t->detail = kTreeDetailNoType;
          return;
        }
        for (XmlRecord *x = set->set.firstRecord; x && !t->rc && !t->detail; x = x->next)
          if (!Deleted(x) && HasSomething(t, x, sub, depth + 1))
            WriteRecord(t, r->name, x, sub, depth + 1);
      } else if (r->flags & kSfText) {
        // Record text goes out as bare character data without a tag of its own, and only its first
        // occurrence.
        XmlValue *v = XfileFindValue(record, n->id, 1);
        if (v && v->simple.text[0]) t->rc = FhXmlWriteString(t->w, v->simple.text);
      } else {
        // Writes every occurrence of the key, ending at the first greater key in the sorted list.
        for (XmlValue *v = record->firstValue; v && v->key <= n->id && !t->rc; v = v->next) {
          if (v->key != n->id) continue;
          if (v->simple.text[0] == 0) {
            if (t->skipEmpty) continue;
            t->rc = FhXmlWriteElementStart(t->w, r->name);
            if (!t->rc) t->rc = FhXmlWriteElementEnd(t->w);
          } else {
            t->rc = FhXmlWriteElementString(t->w, r->name, v->simple.text);
          }
        }
      }
    } else if (k == kSkAll || k == kSkAny || k == kSkChoice || k == kSkSequence || k == kSkGroup) {
      SchemaNode *g = (n->flags & kSfRef) ? SchemaFindRefById(t->top, n->typeId, k) : n;
      if (g) WriteContent(t, record, g->children, depth + 1);
    }
  }
}

void WriteRecord(TreeWriter *t, const char *name, XmlRecord *record, SchemaNode *type, int depth) {
  if (t->rc || t->detail) return;
  t->rc = FhXmlWriteElementStart(t->w, name);
  if (t->rc) return;
  // Without a type there is nothing to walk, and the element is written empty.
  if (type) {
    WriteAttributes(t, record, type->children, depth);
    WriteContent(t, record, type->children, depth);
  }
  // After a failure the element stays open, so the first error is kept.
  if (!t->rc && !t->detail) t->rc = FhXmlWriteElementEnd(t->w);
}

} // namespace

// ---- Records and values ---------------------------------------------------------

XmlRecord *XfileInsertRecordBefore(XmlValue *set, XmlRecord *before) {
  if (!before) return XfileAppendRecord(set);
  XmlRecord *r = NewRecord();
  if (!r) return nullptr;
  // The predecessor must be taken from before->prev before that link is overwritten below. The
  // set's lastRecord needs no update, since the new record never becomes the last one.
  r->next = before;
  r->prev = before->prev;
  if (before->prev)
    before->prev->next = r;
  else
    set->set.firstRecord = r;
  before->prev = r;
  return r;
}

XmlRecord *XfileAppendRecord(XmlValue *set) {
  XmlRecord *r = NewRecord();
  if (!r) return nullptr;
  if (!set->set.firstRecord) {
    set->set.firstRecord = r;
    return r;
  }
  // lastRecord is a shortcut, not a guarantee: the loop goes on to the real end. It is still null
  // after the first append, so the second one starts at firstRecord.
  XmlRecord *last = set->lastRecord ? set->lastRecord : set->set.firstRecord;
  while (last->next) last = last->next;
  last->next = r;
  r->prev = last;
  set->lastRecord = r;
  return r;
}

// For lists held by a plain head pointer; no set is involved, so no lastRecord is maintained.
XmlRecord *XfileInsertRecordAtHead(XmlRecord **head) {
  XmlRecord *r = NewRecord();
  if (!r) return nullptr;
  r->next = *head;
  if (*head) (*head)->prev = r;
  *head = r;
  return r;
}

namespace {

XmlValue *AddSimple(XmlRecord *record, SchemaNode *decl, const char *text, uint32_t length,
                    XmlValue *hint) {
  // Null text is stored as an empty value, whatever length was passed.
  if (!text) length = 0;
  // Short values get room for at least 3 characters: length 1 gives capacity 3, length 10 gives
  // 10.
  uint32_t capacity = length < 3 ? 3 : length;
  // Keeps head plus capacity plus NUL within 32 bits; a wrapped sum would allocate too little for
  // the copy below.
  if (capacity > 0xFFFFFFFFu - kSimpleHead - 1) return nullptr;
  XmlValue *v = static_cast<XmlValue *>(XmlNodeMalloc(kSimpleHead + capacity + 1));
  if (!v) return nullptr;
  v->key = decl->id;
  v->simple.capacity = capacity;
  char *stored = ValueText(v);
  if (length) memcpy(stored, text, length);
  // The source need not be NUL-terminated, as reader text comes with a length, while the writer
  // and the emptiness tests depend on the NUL.
  stored[length] = 0;
  InsertValue(record, v, hint);
  // The declaration records the greatest length and occurrence seen in data. This follows
  // InsertValue because the occurrence is assigned there.
  if (length > decl->maxLength) decl->maxLength = length;
  if (v->occurrence > decl->maxOccurrence) decl->maxOccurrence = v->occurrence;
  return v;
}

} // namespace

XmlValue *XfileAddSimpleValue(XmlRecord *record, SchemaNode *decl, const char *text,
                              uint32_t length) {
  return AddSimple(record, decl, text, length, nullptr);
}

// Doesn't check for an existing set, so callers look first. A second set with the same key would
// land behind the first and not be found by XfileFindValue.
XmlValue *XfileAddRecordSet(XmlRecord *record, SchemaNode *decl) {
  XmlValue *v = static_cast<XmlValue *>(XmlNodeMalloc(sizeof(XmlValue)));
  if (!v) return nullptr;
  v->key = decl->id | kRecordSetBit;
  v->set.declaration = decl;
  InsertValue(record, v);
  // Lookups ask for a set with occurrence 1, whatever InsertValue counted.
  v->occurrence = 1;
  return v;
}

// Occurrences count from 1. A null record finds nothing, and the sorted order ends the search at
// the first greater key.
XmlValue *XfileFindValue(XmlRecord *record, uint32_t key, uint32_t occurrence) {
  if (!record) return nullptr;
  for (XmlValue *v = record->firstValue; v && v->key <= key; v = v->next)
    if (v->key == key && v->occurrence == occurrence) return v;
  return nullptr;
}

// Removes all occurrences of the key. After a removal the link stays put, as it already points to
// the next value.
void XfileRemoveKey(XmlRecord *record, uint32_t key) {
  XmlValue **link = &record->firstValue;
  while (*link) {
    XmlValue *v = *link;
    if (v->key == key) {
      *link = v->next;
      FreeValue(v);
    } else {
      link = &v->next;
    }
  }
}

XmlValue *XfileFindFieldValue(XfileContext *c, const char *name, uint32_t occurrence,
                              int recordSet) {
  // Cleared first, so that after a null result a non-null lastDeclaration means the field is
  // declared but has no such value.
  c->lastDeclaration = nullptr;
  XmlSchemaInfo *schema = static_cast<XmlSchemaInfo *>(c->schema);
  XmlValue *set = reinterpret_cast<XmlValue *>(c->currentSet);
  if (!schema || !set || !set->set.declaration) return nullptr;
  SchemaNode *top = schema->first;
  SchemaNode *type = SchemaComplexTypeOf(top, set->set.declaration);
  if (!type) return nullptr;
  char cut[kFieldNameMax + 1];
  // Longer names are compared by their first 80 bytes; strncpy leaves a full buffer without a NUL,
  // hence the explicit one.
  strncpy(cut, name, kFieldNameMax);
  cut[kFieldNameMax] = 0;
  int exact = !(c->flags & FH_XF_NOCASE);
  SchemaNode *d;
  // A leading dollar sign asks for an attribute only: "$id" looks up the attribute "id" and never
  // an element.
  if (cut[0] == '$') {
    d = SchemaFindField(top, type->children, cut + 1, 1, exact);
  } else if (recordSet) {
    d = SchemaFindField(top, type->children, cut, 0, exact);
  } else {
    // The text field is found in any letter case, even when names are otherwise exact, by
    // searching for its fixed spelling.
    const char *look = strcasecmp(cut, "Record_Text") == 0 ? "Record_Text" : cut;
    d = SchemaFindField(top, type->children, look, 0, strcasecmp(cut, "Record_Text") == 0 ? 1 : exact);
    // An element wins over an attribute of the same name; the attribute is tried only when no
    // element matches.
    if (!d) d = SchemaFindField(top, type->children, cut, 1, exact);
  }
  c->lastDeclaration = d;
  if (!d) return nullptr;
  uint32_t key = d->id | (recordSet ? kRecordSetBit : 0);
  return XfileFindValue(static_cast<XmlRecord *>(c->currentRecord), key, occurrence);
}

// Extends the type of the set's declaration, so the new field is declared for all records of that
// type. Null without a schema, set or type.
SchemaNode *XfileAddDeclaration(XfileContext *c, XmlValue *set, const char *name, int attribute,
                                int complex) {
  XmlSchemaInfo *schema = static_cast<XmlSchemaInfo *>(c->schema);
  if (!schema || !set) return nullptr;
  SchemaNode *type = SchemaComplexTypeOf(schema->first, set->set.declaration);
  if (!type) return nullptr;
  return attribute ? SchemaAddAttribute(schema, type, name)
                   : SchemaAddElement(schema, type, name, complex);
}

namespace {

// Copies records, values and nested sets. On failure it returns the partial list with *failed set,
// and the caller frees it.
XmlRecord *CopyList(XmlRecord *first, bool *failed, int depth) {
  XmlRecord *head = nullptr, *prev = nullptr;
  for (XmlRecord *r = first; r && !*failed; r = r->next) {
    XmlRecord *c = NewRecord();
    if (!c) {
      *failed = true;
      break;
    }
    c->state = r->state;
    // Leaves a trail from source to copy, used below to translate lastRecord.
    r->copyLink = c;
    c->prev = prev;
    if (prev)
      prev->next = c;
    else
      head = c;
    prev = c;
    XmlValue **tail = &c->firstValue;
    for (XmlValue *v = r->firstValue; v && !*failed; v = v->next) {
      // Must match what was allocated: sets have the full structure size, simple values the head
      // plus their capacity and NUL.
      uint32_t size = IsRecordSet(v) ? static_cast<uint32_t>(sizeof(XmlValue))
                                     : kSimpleHead + v->simple.capacity + 1;
      XmlValue *cv = static_cast<XmlValue *>(XmlNodeMalloc(size));
      if (!cv) {
        *failed = true;
        break;
      }
      memcpy(cv, v, size);
      // The block copy brought along links into the source list, which must not survive in the
      // copy.
      cv->next = nullptr;
      cv->copyLink = nullptr;
      v->copyLink = cv;
      *tail = cv;
      tail = &cv->next;
      if (IsRecordSet(v)) {
        // Cleared before anything can fail: freeing a partial copy would otherwise release the
        // source's records.
        cv->set.firstRecord = nullptr;
        cv->lastRecord = nullptr;
        // If the declaration has been copied too, the new set refers to that copy; otherwise both
        // trees share the declaration.
        if (v->set.declaration && v->set.declaration->copyLink)
          cv->set.declaration = v->set.declaration->copyLink;
        if (depth >= kWalkDepth) {
          *failed = true;
          break;
        }
        cv->set.firstRecord = CopyList(v->set.firstRecord, failed, depth + 1);
        // Comes after the recursion, which sets the copyLink of the nested records.
        if (v->lastRecord) cv->lastRecord = v->lastRecord->copyLink;
      }
    }
  }
  return head;
}

} // namespace

// An empty list and a failure both return null; *failed tells them apart.
XmlRecord *XfileCopyRecords(XmlRecord *first, int *failed) {
  bool f = false;
  XmlRecord *copy = CopyList(first, &f, 0);
  if (f) {
    FreeRecordList(copy);
    copy = nullptr;
  }
  if (failed) *failed = f ? 1 : 0;
  return copy;
}

void XfileFreeRecords(XmlRecord *first) { FreeRecordList(first); }

// The attributes of an element as values of the current record, each
// declared when the schema may grow; false once one failed.
static bool AddAttributes(XmlParseState *s, const char **attrs) {
  // Names and values alternate, and a null name ends the array.
  for (const char **a = attrs; a[0]; a += 2) {
    SchemaNode *ad = SchemaFindField(s->schema->first, s->currentType->children, a[0], 1, Exact(s));
    if (!ad) {
      if (Fixed(s)) return Fail(s, kTreeDetailNotInSchema), false;
      ad = SchemaAddAttribute(s->schema, s->currentType, a[0]);
      if (!ad) return Fail(s, kTreeDetailMemory), false;
    }
    AddValue(s, ad, a[1], static_cast<uint32_t>(strlen(a[1])));
    // AddValue returns nothing, so a failure shows only in the detail.
    if (s->detail) return false;
  }
  return true;
}

// ---- Parse handlers ------------------------------------------------------------

void XfileStartElement(XmlReader *reader, const char *name, const char **attrs) {
  XmlParseState *s = static_cast<XmlParseState *>(reader->userData);
  if (s->detail) return;
  uint32_t depth = reader->depth;
  // The per-depth arrays have kParseDepths slots; this check keeps the index within them.
  if (depth >= kParseDepths) return Fail(s, kTreeDetailTooDeep);
  if (depth == 0) {
    SchemaNode *decl = nullptr;
    if (s->schema) {
      for (SchemaNode *n = s->schema->first; n; n = n->next)
        if (n->kind == kSkElement && n->name &&
            (Exact(s) ? strcmp(n->name, name) == 0 : strcasecmp(n->name, name) == 0)) {
          decl = n;
          break;
        }
      // A given schema must declare the root as a complex element; it is not extended for another
      // root, even when it may grow.
      if (!decl || !(decl->flags & kSfComplex)) return Fail(s, kTreeDetailRoot);
    } else {
      s->schema = SchemaNewForRoot(name);
      if (!s->schema) return Fail(s, kTreeDetailMemory);
      // Marks the schema as made by this load, so that XfileParseFinish frees it after a failure
      // and leaves a caller's schema alone.
      s->ownsSchema = 1;
      decl = s->schema->first;
    }
    XmlRecord *r = NewRecord();
    if (!r) return Fail(s, kTreeDetailMemory);
    // The record is linked into topRecords before the type check, so it is freed with the list if
    // that check fails.
    if (s->topRecords) {
      XmlRecord *last = s->topRecords;
      while (last->next) last = last->next;
      last->next = r;
      r->prev = last;
    } else {
      s->topRecords = r;
    }
    s->rootDecl = decl;
    s->currentDecl = decl;
    s->currentType = SchemaComplexTypeOf(s->schema->first, decl);
    if (!s->currentType) return Fail(s, kTreeDetailNoType);
    s->currentRecord = r;
    s->declAt[0] = decl;
    s->recordAt[0] = r;
    s->typeAt[0] = s->currentType;
    s->lastDepth = 0;
    if (attrs && attrs[0]) AddAttributes(s, attrs);
    return;
  }
  // First child of the current element. Slot depth saves the parent's context, which is restored
  // when an element of this depth closes.
  if (depth > s->lastDepth) {
    SchemaNode *parent = s->currentDecl;
    // A parent known as simple now has a child. It must become complex before the slots are
    // filled, so that they hold its new record and type.
    if (parent && !(parent->flags & kSfComplex) && !BecomeComplex(s, parent)) return;
    s->declAt[depth] = s->currentDecl;
    s->recordAt[depth] = s->currentRecord;
    s->typeAt[depth] = s->currentType;
  } else if (depth < s->lastDepth) {
    s->currentDecl = s->declAt[depth];
    s->currentRecord = s->recordAt[depth];
    s->currentType = s->typeAt[depth];
  }
  SchemaNode *decl = ElementDecl(s, name);
  if (!decl) return;
  s->currentDecl = decl;
  if (decl->flags & kSfComplex) {
    SchemaNode *type = SchemaComplexTypeOf(s->schema->first, decl);
    if (!type) return Fail(s, kTreeDetailNoType);
    if (!OpenRecord(s, decl)) return;
    s->currentType = type;
  }
  // Attributes are values of a record, so a simple element carrying them is made complex first;
  // that also switches the current record and type.
  if (attrs && attrs[0]) {
    if (!(decl->flags & kSfComplex) && !BecomeComplex(s, decl)) return;
    if (!AddAttributes(s, attrs)) return;
  }
  s->lastDepth = depth;
}

void XfileEndElement(XmlReader *reader, const char *) {
  XmlParseState *s = static_cast<XmlParseState *>(reader->userData);
  if (s->detail || reader->depth == 0) return;
  // A reader depth of 3 restores slot 2, the context in which elements of depth 2 are opened.
  uint32_t depth = reader->depth - 1;
  if (depth >= kParseDepths) return;
  SchemaNode *decl = s->currentDecl;
  if (decl) {
    if (reader->textLength >= 1) {
      if (decl->flags & kSfComplex) {
        if (!s->currentType) return Fail(s, kTreeDetailNoType);
        // Text of a complex element is kept as the field Record_Text of its own record, declared
        // on first use unless the schema is fixed.
        SchemaNode *td = SchemaFindField(s->schema->first, s->currentType->children,
                                         "Record_Text", 0, 0);
        if (!td) {
          if (Fixed(s)) return Fail(s, kTreeDetailNotInSchema);
          td = SchemaAddElement(s->schema, s->currentType, "Record_Text", 0);
          if (!td) return Fail(s, kTreeDetailMemory);
        }
        AddValue(s, td, reader->text, reader->textLength);
      } else {
        // A simple element has no record; its value goes into the parent's record, which is still
        // current.
        AddValue(s, decl, reader->text, reader->textLength);
      }
    } else if (!(decl->flags & kSfComplex)) {
      // Stores an empty value, so that an element present without text differs from a missing one
      // and can be written back.
      AddValue(s, decl, "", 0);
    }
  }
  if (s->detail) return;
  s->currentDecl = s->declAt[depth];
  s->currentRecord = s->recordAt[depth];
  s->currentType = s->typeAt[depth];
  s->lastDepth = depth;
}

void XfileParseBegin(XmlParseState *s, XfileContext *c) {
  memset(s, 0, sizeof *s);
  s->context = c;
  // An existing schema is used in place, so declarations added from data go directly into it.
  s->schema = static_cast<XmlSchemaInfo *>(c->schema);
}

// Hands the finished tree to the context, or frees it after a failure. A previous tree in the root
// set is overwritten, not freed, so it has to be released beforehand.
void XfileParseFinish(XmlParseState *s) {
  XfileContext *c = s->context;
  if (s->detail) {
    FreeRecordList(s->topRecords);
    if (s->ownsSchema) XmlFreeSchemaInfo(s->schema);
    s->topRecords = nullptr;
    s->schema = nullptr;
    return;
  }
  c->schema = s->schema;
  XmlValue *root = RootSet(c);
  root->set.declaration = s->rootDecl;
  root->set.firstRecord = s->topRecords;
  root->key = 0; // the embedded set belongs to no record
  root->occurrence = 1;
  // Positions the context on the root set and its first record.
  c->currentSet = &c->rootSet;
  c->currentRecord = s->topRecords;
}

uint32_t XfileLoadText(XfileContext *c, const char *text, uint32_t length, uint16_t readerFlags) {
  XmlParseState *s = static_cast<XmlParseState *>(OsMalloc(sizeof(XmlParseState)));
  if (!s) return kTreeDetailMemory;
  XfileParseBegin(s, c);
  XmlReader r;
  memset(&r, 0, sizeof r);
  r.memPos = text;
  r.memLeft = text ? length : 0;
  r.startHandler = XfileStartElement;
  r.endHandler = XfileEndElement;
  r.userData = s;
  r.flags = readerFlags;
  int result = FhXmlReadStart(&r, nullptr);
  // A handler's own detail takes precedence. A reader result of 3 is otherwise reported as 203.
  if (result && !s->detail) s->detail = 200 + static_cast<uint32_t>(result);
  // Read now, because the state is freed before the return.
  uint32_t detail = s->detail;
  XfileParseFinish(s);
  OsFree(s);
  return detail;
}

// Clears the whole context, flags and writer options included, so these must be set again before
// it is reused.
void XfileReleaseTree(XfileContext *c) {
  FreeRecordList(reinterpret_cast<XmlRecord *>(c->rootSet.firstRecord));
  XmlFreeSchemaInfo(static_cast<XmlSchemaInfo *>(c->schema));
  memset(c, 0, sizeof *c);
}

FhErrorCode XfileWriteDocument(XfileContext *c, const char *fileName, char *buffer,
                               uint32_t *size) {
  XmlWriter *w = static_cast<XmlWriter *>(OsMalloc(sizeof(XmlWriter)));
  if (!w) return FH_U09;
  FhXmlWriteInit(w);
  uint32_t o = c->writerOptions;
  w->options = kXwReadableControls;
  if (o & FH_XFW_INDENT) w->options |= FH_XW_INDENT;
  if (o & FH_XFW_CRLF) w->options |= FH_XW_CRLF;
  if (o & FH_XFW_TRIM) w->options |= FH_XW_TRIM;
  if (o & FH_XFW_QUOTES) w->options |= FH_XW_QUOTES;
  if (o & FH_XFW_CTRL_BLANK) w->options |= FH_XW_CTRL_BLANK;
  if (o & FH_XFW_TAB) {
    w->indentChar = '\t';
    w->indentCount = 1;
  }
  if (c->flags & FH_XF_LATIN1) w->options |= FH_XW_LATIN1;
  // Without a size the buffer counts as having no room.
  uint32_t room = size ? *size : 0;
  XmlWriterTarget(w, fileName, buffer, room);
  XmlSchemaInfo *schema = static_cast<XmlSchemaInfo *>(c->schema);
  TreeWriter t = {w, schema ? schema->first : nullptr, (c->flags & FH_XF_SKIP_EMPTY) != 0, 0, 0};
  t.rc = XmlWriterStart(w, fileName, "xml");
  XmlValue *set = reinterpret_cast<XmlValue *>(c->currentSet ? c->currentSet : &c->rootSet);
  if (!t.rc) {
    // Normal output is the first root record not marked deleted. Nested output wraps all live
    // records of the current set in an extra root element.
    if (!(c->flags & FH_XF_NESTED)) {
      XmlValue *root = RootSet(c);
      SchemaNode *decl = root->set.declaration;
      XmlRecord *r = reinterpret_cast<XmlRecord *>(root->set.firstRecord);
      while (r && Deleted(r)) r = r->next;
      // A root name set in the context overrides the declared one; with neither, no element is
      // written.
      const char *name = c->rootElementName ? c->rootElementName : decl ? decl->name : nullptr;
      SchemaNode *type = decl ? SchemaComplexTypeOf(t.top, decl) : nullptr;
      if (decl && !type) t.detail = kTreeDetailNoType;
      else if (r && name) WriteRecord(&t, name, r, type, 0);
      else if (name) t.rc = FhXmlWriteElementStart(w, name);
    } else {
      t.rc = FhXmlWriteElementStart(w, c->rootElementName ? c->rootElementName : "ROOT");
      SchemaNode *decl = set->set.declaration;
      SchemaNode *type = decl ? SchemaComplexTypeOf(t.top, decl) : nullptr;
      // A null declaration also ends up here, and the detail keeps the loop below from running, so
      // decl->name is read only when decl exists.
      if (!type) t.detail = kTreeDetailNoType;
      for (XmlRecord *r = set->set.firstRecord; r && !t.rc && !t.detail; r = r->next)
        if (!Deleted(r)) WriteRecord(&t, decl->name, r, type, 0);
    }
  }
  // Called even after an error, but its result counts only if nothing failed before.
  int endRc = FhXmlWriteEnd(w);
  if (!t.rc) t.rc = endRc;
  // The caller's size is changed only on success.
  if (size && !t.rc && !t.detail) {
    *size = XmlWriterSize(w, room);
  }
  OsFree(w);
  // A tree detail is reported ahead of a writer error. Both return FH_I83 and differ in the error
  // cell, where writer error 5 appears as 305.
  if (t.detail) {
    XmlSetDetail(static_cast<int32_t>(t.detail));
    return FH_I83;
  }
  if (t.rc) {
    XmlSetDetail(300 + t.rc);
    return FH_I83;
  }
  return 0;
}

void XmlSetDetail(int32_t detail) {
  GlobalFhData *g = pGlobalFhData;
  // Without global data or an error cell the detail is dropped, and the caller has only the return
  // code.
  if (g && g->errorCell) *g->errorCell = detail;
}
