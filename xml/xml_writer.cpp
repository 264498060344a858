// xml_writer.cpp - the forward-only XML stream writer: a 1024-byte buffer
// inside the caller's context, a stack of open element names, escaping and
// ISO-8859-1 to UTF-8 conversion, output to a file through three
// callbacks, to the caller's memory, or only counted.  It never allocates.
#include "xml/xml_writer.h"

#include <stdio.h>
#include <string.h>

#include "fhlib.h"

namespace {

// Turns a run of calls into an XML document, one call per tag, attribute or piece of text. Calls
// check the state byte, pass through the escaping and name helpers into Put and PutChar, and Flush
// moves the filled buffer to the file, the caller's memory or just the count. FhXmlWriteInit comes
// first, then options and target are set, then FhXmlWriteStart, the content calls and
// FhXmlWriteEnd, which flushes the remainder. The first failure returns its code and sets
// errorFlag; later content calls then write nothing and return 0, so the flag shows whether the
// document is whole.
const uint8_t kStateIdle = 0;
// The start tag still lacks its '>', so attributes can be added and an element without content can
// end as "/>".
const uint8_t kStateTagOpen = 1;
// Entered by text or CDATA and left only by the element's end tag, so an element that has text
// takes no child tags.
const uint8_t kStateText = 2;
// Follows the XML declaration and any finished tag, comment or PI. Tags may come next but text may
// not: EnterText refuses this state.
const uint8_t kStateLineEnded = 3;
const uint8_t kStateAttrOpen = 4;

// A piece of known length goes in only with this much spare room, and a
// single character only while more than this is free.
const uint32_t kSlack = 10;
const uint32_t kCharSlack = 9;

int32_t DefaultOpen(const char *name) {
  FILE *f = fopen64(name, "wb");
  return f ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(f)) : -1;
}

int32_t DefaultWrite(int32_t handle, const void *bytes, uint32_t length) {
  FILE *f = reinterpret_cast<FILE *>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
  if (fwrite(bytes, 1, length, f) != length) return 0;
  fflush(f);
  return static_cast<int32_t>(length);
}

int32_t DefaultClose(int32_t handle) {
  FILE *f = reinterpret_cast<FILE *>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
  return fclose(f);
}

// Sets the latch that turns later calls into no-ops. The code goes back to the caller just once,
// from the call that failed.
int Fail(XmlWriter *w, int code) {
  w->errorFlag = 1;
  return code;
}

bool CountOnly(const XmlWriter *w) { return (w->options & FH_XW_COUNT) != 0; }
bool ToMemory(const XmlWriter *w) { return (w->options & FH_XW_MEMORY) != 0; }

// Writes the used part of the buffer out and empties it: 0, 10 or 11.  The
// byte count adds up what went out, so it is the document's length when
// only counting and the bytes written otherwise.
int Flush(XmlWriter *w) {
  // The fill level comes from freeBytes, not writePos, so code that stores into the buffer must
  // move both together.
  uint32_t used = FH_XW_BUFFER - w->freeBytes;
  if (used > 0) {
    if (CountOnly(w)) {
      // nothing leaves the context
    } else if (ToMemory(w)) {
      // All or nothing: when the remaining room is less than the used bytes, none of them are
      // copied and byteCount stays as it was.
      if (!w->memPos || w->memRoom < used) return FH_XW_ERR_MEMORY;
      memcpy(w->memPos, w->buffer, used);
      w->memPos += used;
      w->memRoom -= used;
    } else {
      if (!w->writeFnc || w->writeFnc(w->handle, w->buffer, used) != static_cast<int32_t>(used))
        return FH_XW_ERR_WRITE;
    }
    w->byteCount += used;
  }
  w->writePos = w->buffer;
  w->freeBytes = FH_XW_BUFFER;
  return 0;
}

// A piece of known length.  One longer than the buffer can take with its
// slack goes out in parts; the bytes written are the same either way.
int Put(XmlWriter *w, const void *bytes, uint32_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // With 1024 bytes free, 1014 bytes go in without a flush, as 1014 + 10 is not above 1024. A
  // piece of 2000 goes in as 1014 bytes, a flush, then 986.
  if (length + kSlack > w->freeBytes) {
    int rc = Flush(w);
    if (rc) return rc;
  }
  while (length > 0) {
    uint32_t room = w->freeBytes > kSlack ? w->freeBytes - kSlack : 0;
    if (room == 0) {
      int rc = Flush(w);
      if (rc) return rc;
      continue;
    }
    uint32_t n = length < room ? length : room;
    memcpy(w->writePos, p, n);
    w->writePos += n;
    w->freeBytes -= n;
    p += n;
    length -= n;
  }
  return 0;
}

int PutText(XmlWriter *w, const char *text) { return Put(w, text, static_cast<uint32_t>(strlen(text))); }

int PutChar(XmlWriter *w, uint8_t c) {
  if (w->freeBytes <= kCharSlack) {
    int rc = Flush(w);
    if (rc) return rc;
  }
  *w->writePos++ = c;
  w->freeBytes--;
  return 0;
}

// One character of a name or of text in the output encoding.
int PutEncoded(XmlWriter *w, uint8_t c) {
  // Input bytes are taken as ISO-8859-1, so two UTF-8 bytes are enough for the upper half: 0xE9
  // gives 0xC0 + 3 = 0xC3 and 0x80 + 0x29 = 0xA9.
  if (c < 0x80 || (w->options & FH_XW_LATIN1)) return PutChar(w, c);
  int rc = PutChar(w, static_cast<uint8_t>(0xC0 + (c >> 6)));
  return rc ? rc : PutChar(w, static_cast<uint8_t>(0x80 + (c & 0x3F)));
}

int LineEnd(XmlWriter *w) {
  if (w->options & FH_XW_CRLF) {
    int rc = Put(w, "\r\n", 2);
    if (rc) return rc;
  }
  // The state changes even when no line break is written, because it governs which calls may
  // follow and not the layout.
  w->state = kStateLineEnded;
  return 0;
}

int PutLine(XmlWriter *w, const char *text) {
  int rc = PutText(w, text);
  return rc ? rc : LineEnd(w);
}

bool NameChar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == ':' || c == '-' || c == '.') return true;
  // The Latin-1 letters; the gaps at 0xD7 and 0xF7 leave out the multiplication and division
  // signs.
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

bool NameValid(const char *name) {
  if (!name || !*name) return false;
  uint8_t first = static_cast<uint8_t>(name[0]);
  if (first == '-' || first == '.' || (first >= '0' && first <= '9')) return false;
  for (const char *p = name; *p; p++)
    if (!NameChar(static_cast<uint8_t>(*p))) return false;
  return true;
}

int PutName(XmlWriter *w, const char *name) {
  for (const char *p = name; *p; p++) {
    int rc = PutEncoded(w, static_cast<uint8_t>(*p));
    if (rc) return rc;
  }
  return 0;
}

// The common start of every tag, comment, PI and DOCTYPE.
int TagStart(XmlWriter *w) {
  if (w->state == kStateIdle) return FH_XW_ERR_NOT_STARTED;
  if (w->state == kStateText) return FH_XW_ERR_AFTER_TEXT;
  int rc = 0;
  // An attribute left open is closed here first. That puts the state back to an open tag, so the
  // next test adds the '>' as well.
  if (w->state == kStateAttrOpen) {
    rc = PutChar(w, w->quoteChar);
    if (rc) return rc;
    w->state = kStateTagOpen;
  }
  if (w->state == kStateTagOpen) {
    rc = PutLine(w, ">");
    if (rc) return rc;
  }
  if (w->options & FH_XW_INDENT) {
    // Depth counts the elements open around this tag: two open elements with an indentCount of 2
    // give four characters.
    uint32_t n = w->depth * w->indentCount;
    for (uint32_t i = 0; i < n; i++) {
      rc = PutChar(w, w->indentChar);
      if (rc) return rc;
    }
  }
  return 0;
}

int Escaped(XmlWriter *w, const char *text, bool inAttr) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text ? text : "");
  const uint8_t *end = p + strlen(reinterpret_cast<const char *>(p));
  // Only blanks are trimmed, and before control characters are replaced, so a leading newline that
  // becomes a blank below is kept.
  if (w->options & FH_XW_TRIM) {
    while (p < end && *p == ' ') p++;
    while (end > p && end[-1] == ' ') end--;
  }
  bool quotes = inAttr || (w->options & FH_XW_QUOTES);
  for (; p < end; p++) {
    uint8_t c = *p;
    // This option blanks tab, newline and carriage return too; the next one spares those three.
    if (c < 0x20 && (w->options & FH_XW_CTRL_BLANK)) c = ' ';
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && (w->options & kXwReadableControls))
      c = ' ';
    int rc;
    char ref[12];
    // Controls that were not blanked become references, so a newline is written as "&#xA;"; tab
    // goes out as it is. The longest form, such as "&#x1F;", takes 7 bytes with its NUL.
    if (c < 0x20 && c != '\t') {
      snprintf(ref, sizeof ref, "&#x%X;", c);
      rc = PutText(w, ref);
    } else if (c == '&') {
      rc = PutText(w, "&amp;");
    } else if (c == '<') {
      rc = PutText(w, "&lt;");
    } else if (c == '>') {
      rc = PutText(w, "&gt;");
    } else if (c == '"' && quotes) {
      rc = PutText(w, "&quot;");
    } else if (c == '\'' && quotes) {
      rc = PutText(w, "&apos;");
    } else {
      rc = PutEncoded(w, c);
    }
    if (rc) return rc;
  }
  return 0;
}

// Text and CDATA may follow a start tag (closing it) or text.
int EnterText(XmlWriter *w) {
  // No line break follows this '>', since it would become part of the element's text.
  if (w->state == kStateTagOpen) {
    int rc = PutChar(w, '>');
    if (rc) return rc;
    w->state = kStateText;
  }
  if (w->state != kStateText && w->state != kStateAttrOpen) return FH_XW_ERR_NO_TEXT_HERE;
  return 0;
}

} // namespace

extern "C" {

int FhXmlWriteInit(XmlWriter *w) {
  // Clears options, callbacks and the memory target along with the rest, so the caller sets those
  // after this call and before FhXmlWriteStart.
  memset(w, 0, sizeof *w);
  w->indentCount = 2;
  w->indentChar = ' ';
  w->quoteChar = '"';
  w->handle = -1;
  w->writePos = w->buffer;
  w->freeBytes = FH_XW_BUFFER;
  return 0;
}

int FhXmlWriteStart(XmlWriter *w, const char *fileName) {
  if (w->errorFlag) return 0;
  if (w->state != kStateIdle) return Fail(w, FH_XW_ERR_STARTED);
  if (!CountOnly(w) && !ToMemory(w)) {
    // The callbacks are replaced as a set if one is missing, so a handle from one family never
    // reaches a function of the other.
    if (!w->openFnc || !w->writeFnc || !w->closeFnc) {
      w->openFnc = DefaultOpen;
      w->writeFnc = DefaultWrite;
      w->closeFnc = DefaultClose;
    }
    if (!fileName) return Fail(w, FH_XW_ERR_OPEN);
    w->handle = w->openFnc(fileName);
    if (w->handle == -1) return Fail(w, FH_XW_ERR_OPEN);
  }
  w->writePos = w->buffer;
  w->freeBytes = FH_XW_BUFFER;
  w->depth = 0;
  // Ending this line also takes the state out of idle, without which TagStart refuses to write.
  int rc = PutLine(w, (w->options & FH_XW_LATIN1)
                          ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                          : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteElementStart(XmlWriter *w, const char *name) {
  if (w->errorFlag) return 0;
  // The length limit bounds the strcpy into nameStack below. Attribute and PI names are not
  // stacked and have no such limit.
  if (name && strlen(name) > FH_XW_NAME_MAX) return Fail(w, FH_XW_ERR_NAME_LONG);
  if (!NameValid(name)) return Fail(w, FH_XW_ERR_NAME);
  if (w->depth >= FH_XW_MAX_DEPTH) return Fail(w, FH_XW_ERR_DEPTH);
  int rc = TagStart(w);
  if (!rc) rc = PutChar(w, '<');
  if (!rc) rc = PutName(w, name);
  if (rc) return Fail(w, rc);
  strcpy(w->nameStack[w->depth], name);
  // Raised only after the tag is written, so TagStart indents by the parent's depth.
  w->depth++;
  w->state = kStateTagOpen;
  return 0;
}

int FhXmlWriteElementEnd(XmlWriter *w) {
  if (w->errorFlag || w->depth == 0) return 0;
  // Lowered first, so the end tag gets the indentation of its start tag and the index below finds
  // the element's own name.
  w->depth--;
  int rc;
  if (w->state == kStateTagOpen) {
    rc = PutLine(w, "/>");
    return rc ? Fail(w, rc) : 0;
  }
  // After text the end tag follows directly; TagStart would refuse this state, and indentation
  // would add to the text.
  if (w->state == kStateText) {
    rc = Put(w, "</", 2);
  } else {
    rc = TagStart(w);
    if (!rc) rc = Put(w, "</", 2);
  }
  if (!rc) rc = PutName(w, w->nameStack[w->depth]);
  if (!rc) rc = PutLine(w, ">");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteElementString(XmlWriter *w, const char *name, const char *text) {
  int rc = FhXmlWriteElementStart(w, name);
  // The flag is tested as well as rc because a call on a failed writer returns 0. Null or empty
  // text still closes the start tag, giving "<a></a>" and not "<a/>".
  if (!rc && !w->errorFlag) rc = FhXmlWriteString(w, text);
  if (!rc && !w->errorFlag) rc = FhXmlWriteElementEnd(w);
  return rc;
}

int FhXmlWriteAttrStart(XmlWriter *w, const char *name) {
  if (w->errorFlag) return 0;
  if (w->state != kStateTagOpen) return Fail(w, FH_XW_ERR_ATTR_OUTSIDE);
  if (!NameValid(name)) return Fail(w, FH_XW_ERR_NAME);
  int rc = PutChar(w, ' ');
  if (!rc) rc = PutName(w, name);
  if (!rc) rc = PutChar(w, '=');
  if (!rc) rc = PutChar(w, w->quoteChar);
  if (rc) return Fail(w, rc);
  w->state = kStateAttrOpen;
  return 0;
}

int FhXmlWriteAttrEnd(XmlWriter *w) {
  if (w->errorFlag) return 0;
  if (w->state != kStateAttrOpen) return Fail(w, FH_XW_ERR_NO_ATTR);
  int rc = PutChar(w, w->quoteChar);
  if (rc) return Fail(w, rc);
  w->state = kStateTagOpen;
  return 0;
}

int FhXmlWriteAttrString(XmlWriter *w, const char *name, const char *value) {
  int rc = FhXmlWriteAttrStart(w, name);
  if (rc || w->errorFlag) return rc;
  rc = Escaped(w, value, true);
  if (rc) return Fail(w, rc);
  return FhXmlWriteAttrEnd(w);
}

int FhXmlWriteString(XmlWriter *w, const char *text) {
  if (w->errorFlag) return 0;
  int rc = EnterText(w);
  // Inside an open attribute both quote characters are escaped, so the value cannot end early
  // whichever quoteChar is in use.
  if (!rc) rc = Escaped(w, text, w->state == kStateAttrOpen);
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteCData(XmlWriter *w, const char *text) {
  if (w->errorFlag) return 0;
  int rc = EnterText(w);
  if (rc) return Fail(w, rc);
  if (!text) text = "";
  // The limit covers the text alone. At 1023 bytes the 12 bytes of markers make 1035, which Put
  // spreads over more than one flush.
  if (strlen(text) >= FH_XW_BUFFER) return Fail(w, FH_XW_ERR_TOO_LONG);
  rc = PutText(w, "<![CDATA[");
  if (!rc) rc = PutText(w, text);
  if (!rc) rc = PutText(w, "]]>");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteComment(XmlWriter *w, const char *text) {
  if (w->errorFlag) return 0;
  if (!text) text = "";
  if (strlen(text) >= FH_XW_BUFFER) return Fail(w, FH_XW_ERR_TOO_LONG);
  int rc = TagStart(w);
  if (!rc) rc = PutText(w, "<!-- ");
  if (!rc) rc = PutText(w, text);
  if (!rc) rc = PutLine(w, " -->");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWritePI(XmlWriter *w, const char *target, const char *text) {
  if (w->errorFlag) return 0;
  if (!text) text = "";
  if (strlen(text) >= FH_XW_BUFFER - 1) return Fail(w, FH_XW_ERR_TOO_LONG);
  if (!NameValid(target)) return Fail(w, FH_XW_ERR_NAME);
  int rc = TagStart(w);
  if (!rc) rc = Put(w, "<?", 2);
  if (!rc) rc = PutName(w, target);
  if (!rc) rc = PutChar(w, ' ');
  if (!rc) rc = PutText(w, text);
  if (!rc) rc = PutLine(w, "?>");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteDocType(XmlWriter *w, const char *name, const char *publicId,
                      const char *systemId, const char *subset) {
  if (w->errorFlag) return 0;
  int rc = TagStart(w);
  if (!rc) rc = PutText(w, "<!DOCTYPE ");
  if (!rc) rc = PutChar(w, ' ');
  if (!rc) rc = PutText(w, name ? name : "");
  // A public id is written only together with a system id, as PUBLIC "p" "s"; alone it is dropped,
  // while a system id alone gives SYSTEM "s".
  if (!rc && publicId && systemId) {
    rc = PutText(w, " PUBLIC \"");
    if (!rc) rc = PutText(w, publicId);
    if (!rc) rc = PutText(w, "\" \"");
    if (!rc) rc = PutText(w, systemId);
    if (!rc) rc = PutChar(w, '"');
  } else if (!rc && systemId) {
    rc = PutText(w, " SYSTEM \"");
    if (!rc) rc = PutText(w, systemId);
    if (!rc) rc = PutChar(w, '"');
  }
  if (!rc && subset) {
    rc = PutText(w, " [");
    if (!rc) rc = PutText(w, subset);
    if (!rc) rc = PutChar(w, ']');
  }
  if (!rc) rc = PutLine(w, ">");
  return rc ? Fail(w, rc) : 0;
}

int FhXmlWriteEnd(XmlWriter *w) {
  int rc = 0;
  if (!w->errorFlag) {
    while (w->depth > 0 && !rc) rc = FhXmlWriteElementEnd(w);
    if (!rc) {
      // Short documents may reach their target only here, so byteCount is final only after this
      // flush.
      rc = Flush(w);
      if (rc) w->errorFlag = 1;
    }
  }
  // The file is closed after an error too, and setting the handle to -1 keeps a second call from
  // closing it again.
  if (!CountOnly(w) && !ToMemory(w) && w->handle != -1 && w->closeFnc) {
    w->closeFnc(w->handle);
    w->handle = -1;
  }
  return rc;
}

} // extern "C"
