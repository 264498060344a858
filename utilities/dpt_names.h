// dpt_names.h - conversion of NAME/EXT:VOLUME names into paths (declared
// with the utilities' interface).
#pragma once

#include "fh_utilities.h"
