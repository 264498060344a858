// xml_check.cpp - pins the layouts of the XML contexts shared with the
// host: the writer, the reader and the file context.
#include <stddef.h>

#include "fh_xml.h"

// Fixes at compile time the byte layout of the three XML contexts that this program and its host
// both access. Nothing here runs: a size or offset that moves stops the build at the assert naming
// the field. The numbers rest on 4-byte pointers, as the callback fields four bytes apart show, so
// they hold for a 32-bit build. A changed field shifts the ones behind it, so a layout change has
// to be made on both sides together with these numbers.
static_assert(sizeof(XmlWriter) == 3668, "XmlWriter size");
static_assert(offsetof(XmlWriter, state) == 4, "XmlWriter.state");
// The single-byte fields from state to quoteChar lie back to back at 4 to 8, so widening one of
// them moves its neighbours.
static_assert(offsetof(XmlWriter, errorFlag) == 5, "XmlWriter.errorFlag");
static_assert(offsetof(XmlWriter, indentCount) == 6, "XmlWriter.indentCount");
// Three bytes separate quoteChar from handle, which keeps handle on a 4-byte boundary.
static_assert(offsetof(XmlWriter, indentChar) == 7, "XmlWriter.indentChar");
static_assert(offsetof(XmlWriter, quoteChar) == 8, "XmlWriter.quoteChar");
static_assert(offsetof(XmlWriter, handle) == 12, "XmlWriter.handle");
static_assert(offsetof(XmlWriter, depth) == 16, "XmlWriter.depth");
static_assert(offsetof(XmlWriter, freeBytes) == 20, "XmlWriter.freeBytes");
static_assert(offsetof(XmlWriter, byteCount) == 24, "XmlWriter.byteCount");
static_assert(offsetof(XmlWriter, writePos) == 28, "XmlWriter.writePos");
static_assert(offsetof(XmlWriter, buffer) == 32, "XmlWriter.buffer");
// The space from buffer to here is 1056 - 32 = 1024 bytes.
static_assert(offsetof(XmlWriter, nameStack) == 1056, "XmlWriter.nameStack");
// The stack fills the gap up to memRoom exactly: 32 * 81 = 2592 and 1056 + 2592 = 3648.
static_assert(sizeof(((XmlWriter *)0)->nameStack) == 32 * 81, "name stack of 32 x 81");
static_assert(offsetof(XmlWriter, memRoom) == 3648, "XmlWriter.memRoom");
static_assert(offsetof(XmlWriter, memPos) == 3652, "XmlWriter.memPos");
static_assert(offsetof(XmlWriter, openFnc) == 3656, "XmlWriter.openFnc");
static_assert(offsetof(XmlWriter, writeFnc) == 3660, "XmlWriter.writeFnc");
static_assert(offsetof(XmlWriter, closeFnc) == 3664, "XmlWriter.closeFnc");

static_assert(sizeof(XmlReader) == 56, "XmlReader size");
static_assert(offsetof(XmlReader, memPos) == 4, "XmlReader.memPos");
static_assert(offsetof(XmlReader, depth) == 8, "XmlReader.depth");
static_assert(offsetof(XmlReader, openFnc) == 12, "XmlReader.openFnc");
static_assert(offsetof(XmlReader, openReadOnlyFnc) == 16, "XmlReader.openReadOnlyFnc");
static_assert(offsetof(XmlReader, readFnc) == 20, "XmlReader.readFnc");
static_assert(offsetof(XmlReader, closeFnc) == 24, "XmlReader.closeFnc");
static_assert(offsetof(XmlReader, startHandler) == 28, "XmlReader.startHandler");
static_assert(offsetof(XmlReader, endHandler) == 32, "XmlReader.endHandler");
static_assert(offsetof(XmlReader, userData) == 36, "XmlReader.userData");
static_assert(offsetof(XmlReader, flags) == 40, "XmlReader.flags");
static_assert(offsetof(XmlReader, textLength) == 44, "XmlReader.textLength");
static_assert(offsetof(XmlReader, textCapacity) == 48, "XmlReader.textCapacity");
static_assert(offsetof(XmlReader, text) == 52, "XmlReader.text");

static_assert(sizeof(XmlRecordSetValue) == 28, "XmlRecordSetValue size");
static_assert(sizeof(XfileContext) == 104, "XfileContext size");
static_assert(offsetof(XfileContext, schema) == 8, "XfileContext.schema");
static_assert(offsetof(XfileContext, rootSet) == 12, "XfileContext.rootSet");
// The 28 bytes from rootSet at 12 to this field equal the XmlRecordSetValue size asserted above,
// so growing that structure also breaks the context.
static_assert(offsetof(XfileContext, currentSet) == 40, "XfileContext.currentSet");
static_assert(offsetof(XfileContext, currentRecord) == 44, "XfileContext.currentRecord");
static_assert(offsetof(XfileContext, lastDeclaration) == 52, "XfileContext.lastDeclaration");
static_assert(offsetof(XfileContext, writeOffset) == 56, "XfileContext.writeOffset");
static_assert(offsetof(XfileContext, flags) == 60, "XfileContext.flags");
static_assert(offsetof(XfileContext, writerOptions) == 64, "XfileContext.writerOptions");
static_assert(offsetof(XfileContext, filterPosition) == 68, "XfileContext.filterPosition");
static_assert(offsetof(XfileContext, schemaFileName) == 76, "XfileContext.schemaFileName");
static_assert(offsetof(XfileContext, rootElementName) == 88, "XfileContext.rootElementName");
static_assert(offsetof(XfileContext, filter) == 92, "XfileContext.filter");
static_assert(offsetof(XfileContext, keptHandle) == 96, "XfileContext.keptHandle");
// The last field ends at 100 + 4 = 104, the whole size, so there is no padding at the tail.
static_assert(offsetof(XfileContext, snapshots) == 100, "XfileContext.snapshots");
