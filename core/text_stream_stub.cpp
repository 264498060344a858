// text_stream_stub.cpp - placeholders for the character stream and the
// end-of-file positioning until the text write and position code lands;
// each is removed by its real definition.
#include "core/text_internal.h"

extern "C" {
int FhFlushChar(FCB *, int) { return FH_I80; }
int FhEndRecord(FCB *, uint8_t) { return FH_I80; }
}

int PositEOF(FCB *) { return FH_I80; }
