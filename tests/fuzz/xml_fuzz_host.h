// xml_fuzz_host.h - what the XML fuzz targets put in place of the rest of
// the library: heap helpers over malloc, no bound host, and raw-handle
// callbacks that open nothing (the targets parse from memory only).
#pragma once

#include <stdlib.h>

#include "fhlib.h"

extern "C" {
GlobalFhData *pGlobalFhData = nullptr;
UArea *pGlobalU = nullptr;
void *OsMalloc(size_t size) { return malloc(size); }
void *OsRealloc(void *block, size_t size) { return realloc(block, size); }
void OsFree(void *block) { free(block); }
}

int32_t IntXfileOpenRead(const char *) { return -1; }
int32_t IntXfileOpenReadOnly(const char *) { return -1; }
int32_t IntXfileOpenWrite(const char *) { return -1; }
int32_t IntXfileRead(int32_t, void *, uint32_t) { return -1; }
int32_t IntXfileWrite(int32_t, const void *, uint32_t) { return -1; }
int32_t IntXfileClose(int32_t) { return 0; }
