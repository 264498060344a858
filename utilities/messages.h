// messages.h - the prepared-message prefixes of the utilities' codes.
#pragma once

// The prefix a failing step puts in front of the name concerned ("" when
// the code has none).
const char *CmdPreparedPrefix(int code);
// Prepares the code's message with the name into the block's `message`.
void CmdPrepareName(int code, const char *name);
