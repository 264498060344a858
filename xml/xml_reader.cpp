// xml_reader.cpp - one XML document parsed with expat, from a file through
// callbacks or from memory, reported to the caller's element handlers with
// names, attribute values and text in ISO-8859-1.
//
// Documents are untrusted: one that declares any entity is refused (the
// declaration handler stops the parser), parameter entities and external
// entities are never loaded, and expat's own amplification limit stays on.
#include <expat.h>
#include <stdio.h>
#include <string.h>

#include "fhlib.h"
#include "fh_xml.h"
#include "xml/xml_text.h"

namespace {

const uint32_t kPiece = 4095;
const uint32_t kParserBuffer = 4096;
const uint32_t kTextStart = 65535;

// The parse in progress: the reader and what the library's handlers need
// beside it.  Names and attributes are converted into scratch copies:
// expat keeps an element's name for its end tag and attribute names as keys
// of its tables, so they must not be changed where they lie.
struct Parse {
  XmlReader *r;
  XML_Parser parser;
  char *scratch;
  uint32_t scratchSize;
  const char **attrs;
  uint32_t attrSlots;
  bool refused; // an entity declaration stopped the parse
};

int32_t DefaultOpen(const char *name) {
  FILE *f = fopen64(name, "r");
  return f ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(f)) : -1;
}

int32_t DefaultRead(int32_t handle, void *buffer, uint32_t length) {
  FILE *f = reinterpret_cast<FILE *>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
  return static_cast<int32_t>(fread(buffer, 1, length, f));
}

int32_t DefaultClose(int32_t handle) {
  FILE *f = reinterpret_cast<FILE *>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
  return fclose(f);
}

void NoMemory(Parse *ps) {
  ps->r->flags |= FH_XR_NO_MEMORY;
  ps->r->flags &= static_cast<uint16_t>(~FH_XR_IN_ELEMENT);
  XML_StopParser(ps->parser, XML_FALSE);
}

bool GrowScratch(Parse *ps, uint32_t need) {
  if (need <= ps->scratchSize) return true;
  uint32_t size = need < 256 ? 256 : need;
  char *p = static_cast<char *>(OsMalloc(size));
  if (!p) return false;
  OsFree(ps->scratch);
  ps->scratch = p;
  ps->scratchSize = size;
  return true;
}

void EmptyText(XmlReader *r) {
  r->textLength = 0;
  if (r->text) r->text[0] = 0;
}

void XMLCALL StartElement(void *data, const XML_Char *name, const XML_Char **atts) {
  Parse *ps = static_cast<Parse *>(data);
  XmlReader *r = ps->r;
  if (r->flags & FH_XR_NO_MEMORY) return;
  r->flags |= FH_XR_IN_ELEMENT;
  EmptyText(r);
  // One scratch block for the converted name and every attribute text.
  uint64_t total = strlen(name) + 1;
  uint32_t count = 0;
  for (const XML_Char **a = atts; a && *a; a++, count++) total += strlen(*a) + 1;
  if (total > 0xFFFFFFF0u || count + 1 > 0x3FFFFFFFu) return NoMemory(ps);
  if (!GrowScratch(ps, static_cast<uint32_t>(total))) return NoMemory(ps);
  if (count + 1 > ps->attrSlots) {
    const char **slots = static_cast<const char **>(OsMalloc((count + 1) * sizeof(char *)));
    if (!slots) return NoMemory(ps);
    OsFree(ps->attrs);
    ps->attrs = slots;
    ps->attrSlots = count + 1;
  }
  char *out = ps->scratch;
  char *convertedName = out;
  out += XmlUtf8ToLatin1(name, out) + 1;
  for (uint32_t i = 0; i < count; i++) {
    ps->attrs[i] = out;
    out += XmlUtf8ToLatin1(atts[i], out) + 1;
  }
  ps->attrs[count] = nullptr;
  if (r->startHandler) r->startHandler(r, convertedName, ps->attrs);
  r->depth++;
}

void XMLCALL EndElement(void *data, const XML_Char *name) {
  Parse *ps = static_cast<Parse *>(data);
  XmlReader *r = ps->r;
  if (r->flags & FH_XR_NO_MEMORY) return;
  if (!GrowScratch(ps, static_cast<uint32_t>(strlen(name) + 1))) return NoMemory(ps);
  XmlUtf8ToLatin1(name, ps->scratch);
  if (r->endHandler) r->endHandler(r, ps->scratch);
  r->flags &= static_cast<uint16_t>(~FH_XR_IN_ELEMENT);
  EmptyText(r);
  r->depth--;
}

void XMLCALL CdataStart(void *data) { static_cast<Parse *>(data)->r->flags |= FH_XR_IN_CDATA; }
void XMLCALL CdataEnd(void *data) {
  static_cast<Parse *>(data)->r->flags &= static_cast<uint16_t>(~FH_XR_IN_CDATA);
}

void XMLCALL CharacterData(void *data, const XML_Char *s, int len) {
  Parse *ps = static_cast<Parse *>(data);
  XmlReader *r = ps->r;
  if (!(r->flags & FH_XR_IN_ELEMENT) || len <= 0) return;
  uint32_t n = static_cast<uint32_t>(len);
  // The converted piece is never longer than the piece; the sum is checked
  // so that a huge text runs out of memory instead of wrapping.
  if (n > 0xFFFFFFFFu - 1 - r->textLength) return NoMemory(ps);
  uint32_t need = r->textLength + n + 1;
  if (need > r->textCapacity) {
    uint32_t cap = r->textCapacity;
    uint32_t grown = cap > 0x7FFFFFFFu ? 0xFFFFFFFFu : cap * 2;
    uint32_t wanted = need > 0xFFFFFFFFu - kTextStart ? 0xFFFFFFFFu : need + kTextStart;
    if (grown < wanted) grown = wanted;
    char *p = static_cast<char *>(OsMalloc(grown));
    if (!p) return NoMemory(ps);
    memcpy(p, r->text, r->textLength + 1);
    OsFree(r->text);
    r->text = p;
    r->textCapacity = grown;
  }
  bool keep = (r->flags & FH_XR_KEEP_CTRL) != 0;
  r->textLength += XmlUtf8PieceToLatin1(s, n, r->text + r->textLength, keep);
  r->text[r->textLength] = 0;
}

void XMLCALL EntityDecl(void *data, const XML_Char *, int, const XML_Char *, int,
                        const XML_Char *, const XML_Char *, const XML_Char *,
                        const XML_Char *) {
  Parse *ps = static_cast<Parse *>(data);
  ps->refused = true;
  XML_StopParser(ps->parser, XML_FALSE);
}

// Fills buf with up to kPiece bytes: a file is read until the piece is full
// or a read gives 0 (then *last is set), so that short reads do not end
// the document early.  -1 for a failed read.
int32_t FillPiece(XmlReader *r, int32_t handle, bool file, char *buf, bool *last) {
  uint32_t n = 0;
  *last = false;
  if (!file) {
    if (r->memLeft > 0 && !r->memPos) return -1;
    n = r->memLeft < kPiece ? r->memLeft : kPiece;
    if (n) memcpy(buf, r->memPos, n);
    r->memPos += n;
    r->memLeft -= n;
    *last = n < kPiece;
    return static_cast<int32_t>(n);
  }
  while (n < kPiece) {
    int32_t got = r->readFnc(handle, buf + n, kPiece - n);
    if (got < 0 || static_cast<uint32_t>(got) > kPiece - n) return -1;
    if (got == 0) {
      *last = true;
      break;
    }
    n += static_cast<uint32_t>(got);
  }
  return static_cast<int32_t>(n);
}

} // namespace

extern "C" int FhXmlReadStart(XmlReader *r, const char *fileName) {
  bool file = fileName != nullptr;
  int32_t handle = -1;
  if (file) {
    if (!r->openFnc || !r->readFnc || !r->closeFnc) {
      r->openFnc = DefaultOpen;
      r->readFnc = DefaultRead;
      r->closeFnc = DefaultClose;
    }
    if (!r->openReadOnlyFnc) r->openReadOnlyFnc = DefaultOpen;
    handle = (r->flags & FH_XR_READONLY) ? r->openReadOnlyFnc(fileName) : r->openFnc(fileName);
    if (handle == -1) return FH_XR_NO_FILE;
  }
  r->depth = 0;
  r->textLength = 0;
  r->textCapacity = 0;
  r->flags &= 0xFF00;
  r->flags &= static_cast<uint16_t>(~FH_XR_NO_MEMORY);
  int result = 0;
  Parse ps = {r, nullptr, nullptr, 0, nullptr, 0, false};
  r->text = static_cast<char *>(OsMalloc(kTextStart));
  if (!r->text) {
    if (file) r->closeFnc(handle);
    return FH_XR_NO_MEMORY_RESULT;
  }
  r->text[0] = 0;
  r->textCapacity = kTextStart;

  XML_Memory_Handling_Suite memory = {OsMalloc, OsRealloc, OsFree};
  ps.parser = XML_ParserCreate_MM(nullptr, &memory, nullptr);
  if (!ps.parser) {
    result = FH_XR_NO_PARSER;
  } else {
    XML_SetUserData(ps.parser, &ps);
    XML_SetElementHandler(ps.parser, StartElement, EndElement);
    XML_SetCdataSectionHandler(ps.parser, CdataStart, CdataEnd);
    XML_SetCharacterDataHandler(ps.parser, CharacterData);
    XML_SetEntityDeclHandler(ps.parser, EntityDecl);
    XML_SetParamEntityParsing(ps.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    for (;;) {
      char *buf = static_cast<char *>(XML_GetBuffer(ps.parser, kParserBuffer));
      if (!buf) {
        result = FH_XR_NO_MEMORY_RESULT;
        break;
      }
      bool last = false;
      int32_t n = FillPiece(r, handle, file, buf, &last);
      if (n < 0) {
        result = FH_XR_MALFORMED;
        break;
      }
      XML_Status st = XML_ParseBuffer(ps.parser, n, last ? 1 : 0);
      if (r->flags & FH_XR_NO_MEMORY) {
        result = FH_XR_NO_MEMORY_RESULT;
        break;
      }
      if (st != XML_STATUS_OK || ps.refused) {
        result = FH_XR_MALFORMED;
        break;
      }
      if (last) break;
    }
    XML_ParserFree(ps.parser);
  }
  OsFree(r->text);
  r->text = nullptr;
  r->textLength = 0;
  r->textCapacity = 0;
  r->flags &= static_cast<uint16_t>(~(FH_XR_NO_MEMORY | FH_XR_IN_ELEMENT | FH_XR_IN_CDATA));
  OsFree(ps.scratch);
  OsFree(ps.attrs);
  if (file) r->closeFnc(handle);
  return result;
}
