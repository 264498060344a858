// xml_writer.h - what the XML floor's own modules add to the exported
// stream writer of fh_xml.h.
#pragma once

#include "fh_xml.h"

// An option the exported writer never gets from a host: control bytes
// that XML 1.0 cannot carry (0x01-0x08, 0x0B, 0x0C, 0x0E-0x1F) are written
// as blanks, while TAB, LF and CR keep their usual forms.  The record-file
// writer sets it so that every document it writes can be read back.
const uint32_t kXwReadableControls = 0x10000;
