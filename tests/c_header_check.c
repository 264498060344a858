/* c_header_check.c - the interface headers compile as plain C and the
 * exported data links. */
#include <stdio.h>

#include "fh_remote.h"
#include "fhlib.h"
#include "fh_utilities.h"

/* The order matters: the check that pGlobalFhData is still null has to come before FhStartup sets
   it. The exit status is 1 at the first mismatch. */
int main(void) {
  FCB fcb = {0};
  (void)fcb;
  if (sizeof(FCB) != 284 || sizeof(GlobalFhData) != 2848 || sizeof(UArea) != 13680)
    return 1;
  if (sizeof(XmlWriter) != 3668 || sizeof(XmlReader) != 56 || sizeof(XfileContext) != 104 ||
      sizeof(ConnRecord) != 708 || sizeof(KeyContext) != 580 || sizeof(CompressRequest) != 20)
    return 1;
  if (U != &ud || pGlobalFhData != NULL) return 1;
  if (FhStartup(FH_INTERFACE_VERSION, &globalFhData, U) != 0) return 1;
  /* The index is read as two decimal digits, so 0x58 yields -58. */
  if (pGlobalFhData != &globalFhData || ErrTbl[0x58] != -58) return 1;
  puts("C header check passed");
  return 0;
}
