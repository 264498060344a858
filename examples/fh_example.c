/* fh_example.c - a small host program that binds the library as a PL/B
 * runtime would and uses it on a small sample data file: it writes, reads
 * back, updates and deletes records, and prints what it did; copies,
 * renames and erases the file; then it does the same through an ISAM index
 * and searches an AAM index by key fragments. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fhlib.h"

static GlobalFhData host;
static UArea area;

/* The record the list callbacks move: a runtime would move program
 * variables instead. */
static char record[128];
static int recordLength;

static char *lookup(const char *name) { return getenv(name); }

static int build_name(FCB *fcb, const char *name, int isam, int aam, int prep, int f6) {
  (void)fcb, (void)isam, (void)aam, (void)prep, (void)f6;
  size_t n = strlen(name);
  if (n >= sizeof host.scratchArea) return FH_I11;
  memcpy(host.scratchArea, name, n + 1);
  return 0;
}

/* Both list callbacks keep the record bookkeeping a runtime keeps: a record
 * starts where the character stream stands when the stream is the
 * reference, and once the record is moved the stream becomes the reference
 * of the next one. */
static void record_starts(FCB *fcb) {
  if (fcb->optionFlags & FH_OPTION_CHARPOS_REF) {
    fcb->recordPos = fcb->charPos;
    fcb->optionFlags &= (uint8_t)~FH_OPTION_CHARPOS_REF;
  }
}

static int read_list(FCB *fcb, void *list) {
  (void)list;
  record_starts(fcb);
  recordLength = 0;
  for (;;) {
    int c = FhGetCharF(fcb);
    if (c > 255) return c;
    if (fcb->bufferFlags & FH_BUFFER_EOR) break;
    if (recordLength < (int)sizeof record - 1) record[recordLength++] = (char)c;
  }
  record[recordLength] = 0;
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  fcb->bufferFlags &= (uint8_t)~FH_BUFFER_EOR;
  fcb->column = 0;
  return 0;
}

static int write_list(FCB *fcb, void *list) {
  (void)list;
  record_starts(fcb);
  for (int i = 0; record[i]; i++) {
    int rc = FhFlushChar(fcb, (unsigned char)record[i]);
    if (rc) return rc;
  }
  fcb->optionFlags |= FH_OPTION_CHARPOS_REF;
  return FhEndRecord(fcb, 1);
}

static const char *status_text(int st) {
  static char text[8];
  if (st == 0) return "ok";
  snprintf(text, sizeof text, "%c%02X", st >> 8, st & 0xFF);
  return text;
}

static void put(FCB *fcb, int64_t rn, const char *text) {
  snprintf(record, sizeof record, "%s", text);
  fcb->recordNumber = rn;
  int st = FhWriteD(fcb, NULL);
  printf("  write   #%-3lld \"%s\" -> %s\n", (long long)rn, text, status_text(st));
}

static void get(FCB *fcb, int64_t rn) {
  fcb->recordNumber = rn;
  int st = FhTextRead(fcb, NULL, 0);
  if (area.overFlag)
    printf("  read    #%-3lld -> %s, OVER\n", (long long)rn, status_text(st));
  else
    printf("  read    #%-3lld -> %s \"%.*s\"\n", (long long)rn, status_text(st),
           recordLength, record);
}

/* An ISAM file: records keyed by their columns 1-4, written, read by key
 * and in key order both ways, counted. */
static void show_read(const char *what, int st) {
  while (recordLength > 0 && record[recordLength - 1] == ' ') recordLength--;
  if (area.overFlag)
    printf("  %-24s -> %s, OVER\n", what, status_text(st));
  else
    printf("  %-24s -> %s \"%.*s\"\n", what, status_text(st), recordLength, record);
}

static int isam_sample(const char *dir) {
  char data[600], index[600];
  snprintf(data, sizeof data, "%s/orders.txt", dir);
  snprintf(index, sizeof index, "%s/orders.isi", dir);
  /* The descriptor of the index, allocated by the host as a runtime would. */
  void *descriptor = calloc(1, FH_ISIFD_SIZE);
  if (!descriptor) return 1;
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.recordLength = 24;
  fcb.fileFlags = FH_FILE_FIXED;
  fcb.eorType = 2; /* LF */
  fcb.kindBlock = descriptor;
  int keyLength = FhBuildIsiKeySpecsFromBuffer(&fcb, "1-4", 3);
  int st = FhPrepIEx(&fcb, data, index, "1-4", FH_OPEN_EXCLUSIVE, (uint16_t)keyLength);
  printf("prep %s over %s, key 1-4 (%d bytes): %s\n", index, data, keyLength, status_text(st));
  if (st) return 1;
  const char *orders[] = {"3007 GEARS 40", "1002 BOLTS 500", "2040 NUTS 250", "1002 WASHERS 90",
                          "5001 SPRINGS 12"};
  for (int i = 0; i < 5; i++) {
    snprintf(record, sizeof record, "%s", orders[i]);
    st = FhWriteI(&fcb, NULL, 0, NULL);
    printf("  write   \"%s\" -> %s\n", orders[i], status_text(st));
  }
  st = FhReadI(&fcb, NULL, 0, 0, "2040", 4);
  show_read("read key 2040", st);
  st = FhReadI(&fcb, NULL, 0, 0, "1500", 4);
  show_read("read key 1500", st);
  printf("in key order:\n");
  st = FhReadI(&fcb, NULL, 0, 0, "0000", 4);
  for (int i = 0; i < 8; i++) {
    st = FhReadKS(&fcb, NULL, 0);
    show_read("readks", st);
    if (area.overFlag || st) break;
  }
  printf("backwards:\n");
  for (int i = 0; i < 8; i++) {
    st = FhReadKP(&fcb, NULL, 0);
    show_read("readkp", st);
    if (area.overFlag || st) break;
  }
  uint32_t count = 0;
  st = FhCountI(&fcb, "1000", 4, "2999", 4, &count);
  printf("  count 1000..2999        -> %s, %u keys\n", status_text(st), count);
  st = FhCloseI(&fcb, FH_CLOSE_DELETE);
  printf("close and delete both files: %s\n", status_text(st));
  free(descriptor);
  return st == 0 ? 0 : 1;
}

/* An AAM file: the same kind of records indexed by the fragments of two
 * key fields, the order number in columns 1-4 and the item in columns
 * 6-15.  The host fills the header image of the control block through the
 * published offsets before PREP. */
static void put16(uint8_t *at, uint16_t value) { memcpy(at, &value, sizeof value); }

static int aam_sample(const char *dir) {
  char data[600], index[600];
  snprintf(data, sizeof data, "%s/stock.txt", dir);
  snprintf(index, sizeof index, "%s/stock.aam", dir);
  uint8_t *block = calloc(1, FH_AAMBLOCK_SIZE);
  if (!block) return 1;
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.recordLength = 24;
  fcb.fileFlags = FH_FILE_FIXED;
  fcb.eorType = 2; /* LF */
  fcb.kindBlock = block;
  uint8_t *header = block + FH_AAMBLOCK_HEADER;
  put16(header + FH_AAMHDR_RECORD_LENGTH, 24);
  header[FH_AAMHDR_MATCH_CHAR] = FH_AAMHDR_DEFAULT_MATCH;
  /* Key 1: columns 1-4; key 2: columns 6-15.  Start columns count from 0. */
  put16(header + FH_AAMHDR_KEY_STARTS, 0);
  put16(header + FH_AAMHDR_KEY_LENGTHS, 4);
  put16(header + FH_AAMHDR_KEY_STARTS + FH_AAMHDR_KEY_START_SIZE, 5);
  put16(header + FH_AAMHDR_KEY_LENGTHS + FH_AAMHDR_KEY_LENGTH_SIZE, 10);
  /* Item names match whatever their case. */
  block[FH_AAMBLOCK_FLAGS] |= FH_AAMBLOCK_UPPER_KEYS;
  int st = FhPrepA(&fcb, data, index, FH_OPEN_EXCLUSIVE);
  printf("prep %s over %s, keys 1-4 and 6-15: %s\n", index, data, status_text(st));
  if (st) {
    free(block);
    return 1;
  }
  const char *stock[] = {"1002 BOLTS 500", "2040 NUTS 250", "3007 GEARS 40", "1002 WASHERS 90",
                         "5001 SPRINGS 12", "4002 WING NUTS 75"};
  for (int i = 0; i < 6; i++) {
    snprintf(record, sizeof record, "%s", stock[i]);
    st = FhWriteA(&fcb, NULL);
    printf("  write   \"%s\" -> %s\n", stock[i], status_text(st));
  }
  /* The record list's first word gives READ its direction: 2 forward. */
  uint32_t forward = 2;
  area.overFlag = 0;
  st = FhReadA(&fcb, &forward, 0, 0, "01F002");
  show_read("read 01F002", st);
  for (int i = 0; i < 2 && st == 0 && !area.overFlag; i++) {
    st = FhReadKG(&fcb, NULL, 0);
    show_read("readkg", st);
  }
  printf("back through the same search:\n");
  for (int i = 0; i < 8 && st == 0; i++) {
    st = FhReadKGP(&fcb, NULL, 0);
    show_read("readkgp", st);
    if (area.overFlag) break;
  }
  /* Two fragments: order numbers ending 02 and items ending in nuts. */
  area.overFlag = 0;
  st = FhReadA(&fcb, &forward, 0, 0, "01R02\r02Fnuts");
  show_read("read 01R02, 02Fnuts", st);
  st = FhReadKG(&fcb, NULL, 0);
  show_read("readkg", st);
  st = FhCloseA(&fcb, FH_CLOSE_DELETE);
  printf("close and delete both files: %s\n", status_text(st));
  free(block);
  return st == 0 ? 0 : 1;
}

int main(void) {
  host.errorCell = &errno;
  host.LookupFnc = lookup;
  host.BuildNameFnc = build_name;
  host.ReadListFnc = read_list;
  host.WriteListFnc = write_list;
  host.fileLockLength = INT64_MAX;
  host.indexLockOffset = INT64_MAX - 2;
  host.defaultEorType = 2; /* LF */
  area.extSeparator = '.';
  area.nulTabMode = 255;

  int rc = FhStartup(FH_INTERFACE_VERSION, &host, &area);
  printf("bind: FhStartup(53) = %d, machine \"%s\", user \"%s\"\n", rc,
         host.machineName ? host.machineName : "", host.userName ? host.userName : "");
  printf("bind: FhStartup(52) = %d (wrong interface version)\n", FhStartup(52, &host, &area));

  char dir[] = "/tmp/fh_example.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char name[600];
  snprintf(name, sizeof name, "%s/customers.txt", dir);

  /* A file of fixed-length 20-byte records with CR LF: slot 22. */
  FCB fcb;
  memset(&fcb, 0, sizeof fcb);
  fcb.recordLength = 20;
  fcb.fileFlags = FH_FILE_FIXED;
  int st = FhOpenD(&fcb, name, FH_OPEN_EXCLUSIVE | 0x02, 1);
  printf("prep %s exclusive, 20-byte records, CR LF: %s (slot %u)\n", name,
         status_text(st), fcb.slotSize);
  if (st) return 1;
  put(&fcb, -1, "1001 ACME TOOLS");
  put(&fcb, -1, "1002 BAKER & SONS");
  put(&fcb, -1, "1003 CARTER LTD");
  put(&fcb, 3, "1004 DELTA CO");
  get(&fcb, 1);

  snprintf(record, sizeof record, "1002 BAKER BROS");
  st = FhUpdateD(&fcb, NULL, 1);
  printf("  update  #1   \"1002 BAKER BROS\" -> %s\n", status_text(st));
  st = FhDeleteD(&fcb, 0, 2);
  printf("  delete  #2   -> %s\n", status_text(st));

  printf("reading in sequence:\n");
  fcb.recordNumber = 0;
  get(&fcb, 0);
  for (int i = 0; i < 8 && !area.overFlag; i++) get(&fcb, -1);
  st = FhCloseD(&fcb, 0);
  printf("close: %s\n", status_text(st));

  printf("the file on disk (%s):\n", name);
  char command[700];
  snprintf(command, sizeof command, "od -c %s | sed 's/^/  /'", name);
  fflush(stdout);
  if (system(command) != 0) return 1;

  /* The file verbs on whole files: a copy, renamed, then erased. */
  char copy[640], renamed[640];
  snprintf(copy, sizeof copy, "%s/customers.bak", dir);
  snprintf(renamed, sizeof renamed, "%s/customers.old", dir);
  st = FhCopyFile(name, copy);
  printf("copy %s -> %s: %s\n", name, copy, status_text(st));
  uint8_t found[FH_FINDFILE_MAX];
  int32_t length = FhFindFile(copy, found, 0, FH_FIND_SIZE);
  if (length >= 9) {
    uint64_t size = 0;
    for (int i = 1; i <= 8; i++) size = size << 8 | found[i];
    printf("  findfile: %llu bytes, as the original\n", (unsigned long long)size);
  }
  st = FhRename(copy, renamed);
  printf("rename -> %s: %s\n", renamed, status_text(st));
  st = FhRename(name, renamed);
  printf("rename the original onto it too: %s (an existing name is never replaced)\n",
         status_text(st));
  st = FhErase(renamed, FH_ERASE_REPORT_MISSING);
  printf("erase %s: %s\n", renamed, status_text(st));
  st = FhErase(renamed, FH_ERASE_REPORT_MISSING);
  printf("erase it again: %s (not there)\n", status_text(st));
  unlink(name);

  if (isam_sample(dir) != 0) return 1;
  if (aam_sample(dir) != 0) return 1;
  rmdir(dir);
  return rc == 0 ? 0 : 1;
}
