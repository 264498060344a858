/* fh_example.c - a small host program that binds the library as a PL/B
 * runtime would and exercises what the library offers, printing what it
 * did. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fhlib.h"

static GlobalFhData host;
static UArea area;

static char *lookup(const char *name) { return getenv(name); }

int main(void) {
  host.errorCell = &errno;
  host.LookupFnc = lookup;
  host.fileLockLength = INT64_MAX;
  host.indexLockOffset = INT64_MAX - 2;
  area.extSeparator = '.';

  int rc = FhStartup(FH_INTERFACE_VERSION, &host, &area);
  printf("bind: FhStartup(53) = %d, machine \"%s\", user \"%s\"\n", rc,
         host.machineName ? host.machineName : "", host.userName ? host.userName : "");
  printf("bind: FhStartup(52) = %d (wrong interface version)\n",
         FhStartup(52, &host, &area));

  errno = ENOENT;
  FhErrorCode st = FhIOErr();
  printf("status: errno %d maps to %c%02X, access API result %d\n", ENOENT,
         st >> 8, st & 0xFF, ErrTbl[st & 0xFF]);

  const char text[] = "record data";
  char b64[64], back[64];
  int n = FhEncode64(text, b64, (int)strlen(text), 1);
  int m = FhDecode64(b64, back, n, 1);
  printf("base64: \"%s\" -> \"%s\" -> \"%s\" (%d bytes)\n", text, b64, back, m);

  char num[40];
  printf("itoa: -255 in radix 16 is %s\n", itoa(-255, num, 16));
  return rc == 0 ? 0 : 1;
}
