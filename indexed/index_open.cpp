// index_open.cpp - the pieces of an index open that ISAM and AAM share.
#include "indexed/index_open.h"

#include <string.h>

#include "core/fcb.h"
#include "text/text_internal.h"

// Readies an FCB and its names for an index open. CopyIndexName and BuildPrepName refuse a name
// that leaves no room for its NUL within FH_NAME_MAX, while LastNameTried cuts one to fit.
// RefusedName records the FCB and the name before it returns I11; BuildPrepName returns the same
// code without calling it. OpenIndexDataFile tries a joined path first and falls back to the name
// as given.
void MarkIndexKind(FCB *fcb, uint8_t kind) {
  fcb->stateFlags =
      static_cast<uint8_t>((fcb->stateFlags & ~FH_KIND_MASK) | kind | kStateUntouched);
}

bool CopyIndexName(char *out, const char *name) {
  size_t n = strnlen(name, FH_NAME_MAX);
  // strnlen stops at FH_NAME_MAX when it finds no NUL, so passing this test proves that name[n] is
  // the NUL and that n + 1 bytes fit.
  if (n >= FH_NAME_MAX) return false;
  memcpy(out, name, n + 1);
  return true;
}

void LastNameTried(char *out, size_t cap) {
  const char *tried = pGlobalFhData->lastNameTried;
  size_t n = strnlen(tried, sizeof pGlobalFhData->lastNameTried);
  if (n >= cap) n = cap - 1;
  memcpy(out, tried, n);
  out[n] = 0;
}

void RecordNameFailure(FCB *errorFcb, const char *name) {
  pGlobalU->errorFcb = errorFcb;
  FhMoveNameToUFcbName(FH_NAME_ONLY, name);
}

FhErrorCode RefusedName(FCB *fcb, const char *name) {
  RecordNameFailure(fcb, name);
  return FH_I11;
}

void ResetIndexStream(FCB *fcb) {
  fcb->optionFlags |= kOptCharPosRef;
  fcb->targetPos = 0;
  fcb->bufferPos = 0;
  fcb->recordPos = 0;
  fcb->charPos = 0;
  fcb->column = 0;
  fcb->bufferOffset = 0;
  fcb->validBytes = 0;
  fcb->firstDirty = 0xFFFF;
  fcb->bufferFlags = 0;
}

bool AllocSlotBuffer(FCB *fcb, uint32_t bytes) {
  if (fcb->bufferBlock && fcb->bufferSize == bytes) {
    memset(fcb->bufferBlock, 0, bytes);
    return true;
  }
  void *block = OsMalloc(bytes);
  if (!block) return false;
  memset(block, 0, bytes);
  // The old block goes only once the new one is in hand, so a failed allocation leaves the FCB's
  // buffer and size as they were.
  OsFree(fcb->bufferBlock);
  fcb->bufferBlock = block;
  fcb->bufferSize = bytes;
  fcb->recordBuffer = static_cast<uint8_t *>(block) + 2;
  return true;
}

FhErrorCode BuildPrepName(FCB *fcb, const char *name, int isam, int aam, char *out) {
  GlobalFhData *g = pGlobalFhData;
  if (!g->BuildNameFnc) return CopyIndexName(out, name) ? 0 : FH_I11;
  int built = g->BuildNameFnc(fcb, name, isam, aam, 1, 1);
  if (built) return static_cast<FhErrorCode>(built);
  size_t n = strnlen(g->scratchArea, sizeof g->scratchArea);
  if (n >= FH_NAME_MAX) return FH_I11;
  memcpy(out, g->scratchArea, n);
  out[n] = 0;
  return 0;
}

int OpenIndexDataFile(FCB *fcb, const char *dataName, const char *indexPath) {
  if (!strchr(dataName, '/') && indexPath) {
    const char *colon = strrchr(indexPath, ':');
    const char *from = colon ? colon + 1 : indexPath;
    const char *slash = strrchr(from, '/');
    // For vol:sub/a the directory kept is vol:sub/, for vol:a it is vol:, and for a plain a there
    // is none, so only the name as given is tried.
    const char *dirEnd = slash ? slash + 1 : (colon ? colon + 1 : nullptr);
    if (dirEnd) {
      size_t dirLength = static_cast<size_t>(dirEnd - indexPath);
      size_t nameLength = strlen(dataName);
      if (dirLength + nameLength < FH_NAME_MAX) {
        char joined[FH_NAME_MAX];
        memcpy(joined, indexPath, dirLength);
        memcpy(joined + dirLength, dataName, nameLength + 1);
        if (OPENF(fcb, joined, 0) == 0) return 0;
      }
    }
  }
  return OPENF(fcb, dataName, 0);
}
