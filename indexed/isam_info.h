// isam_info.h - what GETFILE and READKEY learn of an open ISAM file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// The current key: the key length's bytes of the working entry, empty when
// its first byte is 0 (no key read yet).  out holds capacity bytes and gets
// the text with a NUL behind it; *length its length.  0 or I05.
FhErrorCode IsamInfoCurrentKey(FCB *fcb, char *out, size_t capacity, uint32_t *length);
