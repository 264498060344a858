// text_stream_stub.cpp - placeholders for the character stream until the
// text read and write code lands; each is removed by its real definition.
#include "fhlib.h"

extern "C" {
int FhGetCharF(FCB *) { return FH_I80; }
int FhFlushChar(FCB *, int) { return FH_I80; }
int FhEndRecord(FCB *, uint8_t) { return FH_I80; }
}
