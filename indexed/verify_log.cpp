// verify_log.cpp - start of the ISAM verify log.  Only the start-up exists
// so far: the writing of log entries comes with the ISAM engine.
#include <string.h>

#include "core/upper.h"
#include "fhlib.h"
#include "indexed/verify_log.h"

namespace {
char gFhLogPath[FH_NAME_MAX];
}

extern "C" {

unsigned char gFhLogInitialized;

int FhVerifyLogInit(void) {
  gFhLogPath[0] = 0;
  GlobalFhData *g = pGlobalFhData;
  if (g && g->LookupFnc) {
    const char *dir = g->LookupFnc("PLB_ISILOGPATH");
    if (dir) {
      size_t n = strnlen(dir, sizeof gFhLogPath - 2);
      memcpy(gFhLogPath, dir, n);
      if (n > 0 && gFhLogPath[n - 1] != '/') gFhLogPath[n++] = '/';
      gFhLogPath[n] = 0;
    }
  }
  gFhLogInitialized = 1;
  return 0;
}

} // extern "C"

namespace {
// The binding starts the log through the table of the upper floors.
[[maybe_unused]] const bool kVerifyLogRegistered = [] {
  gFhUpper.index.VerifyLogInit = FhVerifyLogInit;
  return true;
}();
} // namespace
