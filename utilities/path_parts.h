// path_parts.h - checks that go with the path helpers of fh_utilities.h.
#pragma once

#include "fh_utilities.h"

// Whether _splitpath keeps every part of the path whole (directory below
// 250, name below 60, extension below 6 characters).
bool CmdSplitFits(const char *path);
