// aam_build.cpp - the AAMDEX builder: resolving and opening the data file
// and the new index, reading the data once front to back, hashing the key
// fields of each record into the segment in memory, and writing header and
// segments.  The index is written under a fresh name beside its target and
// renamed over it only when the run succeeds, so a failed run leaves a
// pre-existing index as it was.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/sys.h"
#include "indexed/aam_hash.h"
#include "utilities/aam_cmd.h"
#include "utilities/cmd_args.h"
#include "utilities/path_parts.h"

namespace {

bool ResolveName(AamCmdData *c, char *name) {
  return CmdResolveName(name, gAamGlue.program != 0, c->extSep);
}

// A name that fills the whole buffer without a terminator is refused, since n + 1 bytes are
// copied.
bool FullName(const char *name, char *out) {
  size_t n = strnlen(name, kCmdNameSize);
  if (n >= static_cast<size_t>(kCmdNameSize)) return false;
  memcpy(out, name, n + 1);
  if (!gAamGlue.program) FhInsertPlbCurDir(out, kCmdNameSize);
  return true;
}

// A name that came with a drive or directory is left alone. On a miss dir stays empty, which is
// how AamOpenFiles knows to give the index the data file's directory.
void Search(AamCmdData *c, const char *drive, char *dir, const char *fname, const char *ext) {
  if (c->searchPath == nullptr || dir[0] || drive[0]) return;
  char file[kCmdNameSize];
  snprintf(file, sizeof file, "%s%s", fname, ext);
  char found[kCmdDirSize + 1] = {0};
  c->foundDir = FindFile(file, found, c->searchPath);
  if (c->foundDir) snprintf(dir, kCmdDirSize, "%s", found);
}

// The parts are measured first because _makepath is not told the size of out.
bool Join(char *out, const char *drive, const char *dir, const char *fname, const char *ext) {
  if (strlen(drive) + strlen(dir) + strlen(fname) + strlen(ext) >= static_cast<size_t>(kCmdNameSize))
    return false;
  _makepath(out, drive, dir, fname, ext);
  return true;
}

// "txt" becomes ".txt" and longer text is cut to three characters. Empty text gives an empty
// extension rather than a lone dot.
void SetExt(char *ext, const char *withoutDot) {
  if (withoutDot[0] == 0) ext[0] = 0;
  else snprintf(ext, kCmdExtSize, ".%.3s", withoutDot);
}

// Creates the index's temporary file beside the target: finalName (the
// target as opened, through a symbolic link the file it names), tempName
// (created O_EXCL, never through a link) and the bits the index gets.
int CreateIndexFile(AamCmdData *c) {
  if (!FullName(c->outName, c->finalName)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (stat(c->finalName, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    char real[PATH_MAX];
    struct stat lst;
    // rename replaces a link itself, not the file behind it, so the link is resolved here and the
    // temporary file is made beside the real file.
    if (lstat(c->finalName, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(c->finalName, real) &&
        strlen(real) < sizeof c->finalName)
      memcpy(c->finalName, real, strlen(real) + 1);
    c->finalPerm = st.st_mode & 07777;
  } else {
    // Just a missing target counts as a new index. Another stat error, such as a denied directory,
    // fails with errno kept.
    if (errno != ENOENT) return -1;
    // The mask can be read just by setting it, so the second call puts it back. A mask of 022
    // gives a new index 0644.
    mode_t mask = umask(0);
    umask(mask);
    c->finalPerm = 0666 & ~mask;
  }
  // Being static, the counter gives a second index built in the same process another tag. Process
  // 10000 starts at 1310000 % 1000000, so the suffix is ".~310000"; a name already taken moves on
  // to the next number.
  static unsigned counter;
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned tag = (static_cast<unsigned>(getpid()) * 131u + counter++) % 1000000u;
    if (snprintf(c->tempName, sizeof c->tempName, "%s.~%06u", c->finalName, tag) >=
        static_cast<int>(sizeof c->tempName)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // The file stays private to its owner until AamCommitIndex sets finalPerm.
    int fd = SysOpen(c->tempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      c->outputCreated = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

const char *EorWord(int type) {
  switch (type) {
  case 0: return "CR.\n\r";
  case 1: return "CRLF.\n\r";
  case 2: return "LF.\n\r";
  case 3: return "LFCR.\n\r";
  default: return "OS DEFAULT (LF)'.\n\r";
  }
}

// Carries on after a partial write. A write of zero bytes counts as a failure, so the loop cannot
// spin.
int WriteAll(int fd, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (n) {
    ssize_t w = SysWrite(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int WriteFailed() {
  CmdOut("\n%s\n", "Unable to write segment of aamdex file");
  return -150;
}

// The order is the file layout: existence bits, then the hash rows, both of fixed size. The
// buffers are not cleared here; AamIndexRecords does that before it starts the next segment.
int WriteSegment(AamCmdData *c) {
  if (WriteAll(c->outFd, c->existSector, sizeof c->existSector) != 0 ||
      WriteAll(c->outFd, c->bucketRows, kAamBucketRowsSize) != 0)
    return WriteFailed();
  return 0;
}

} // namespace

// The data file comes first because the index borrows its name and directory and is compared with
// its device and inode. Failures return a negative code and leave open descriptors and the
// temporary file for AamDropIndex or the caller to clear up.
int AamOpenFiles(void) {
  AamCmdData *c = AamCmd();
  char written[kCmdNameSize];
  // ResolveName works in place, so the name as given is kept for the error message.
  memcpy(written, c->inName, sizeof written);
  if (!ResolveName(c, c->inName) || !CmdSplitFits(c->inName)) {
    CmdPrepare("Unable to resolve name for source file %s", written);
    return -116;
  }
  _splitpath(c->inName, c->inDrive, c->inDir, c->inFname, c->inExt);
  if (c->inExt[0] == 0 || strcmp(c->inExt, ".") == 0) SetExt(c->inExt, c->textExt);
  Search(c, c->inDrive, c->inDir, c->inFname, c->inExt);
  if (!Join(c->inName, c->inDrive, c->inDir, c->inFname, c->inExt)) {
    CmdPrepare("One of the filenames is too long.");
    return -107;
  }
  // With noPath the limit applies to name and extension alone, because AamIndexMain then stores
  // just what follows the last slash.
  size_t len = c->noPath ? strlen(c->inFname) + strlen(c->inExt)
                         : (c->noDrive ? 0 : strlen(c->inDrive)) + strlen(c->inDir) +
                               strlen(c->inFname) + strlen(c->inExt);
  if (len > 255) {
    CmdPrepare(c->noPath ? "Filename+Extension size limited to 255 characters with 'z' option!"
                         : "Full Path+Filename+Extension size limited to 255 characters without 'z' option!");
    return c->noPath ? -122 : -123;
  }
  char full[kCmdNameSize];
  if (!FullName(c->inName, full)) {
    CmdPrepare("Can't open source file %s", c->inName);
    return -120;
  }
  c->inFd = SysOpen(full, O_RDONLY, 0);
  // A missing data file is created empty unless quitIfMissing is set. O_EXCL makes this fail for a
  // file that exists but could not be opened, so its contents are not truncated.
  if (c->inFd < 0 && !c->quitIfMissing) {
    c->inFd = SysOpen(full, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (c->inFd >= 0) c->inputCreated = 1;
  }
  if (c->inFd < 0) {
    CmdPrepare("Can't open source file %s", c->inName);
    return -120;
  }
  struct stat in;
  if (SysFstat(c->inFd, &in) != 0) {
    CmdPrepare("Unable to determine file size for input file.%s", c->inName);
    return -121;
  }
  c->inDev = in.st_dev;
  c->inIno = in.st_ino;
  // The index: a name given, else the data file's with the index extension.
  if (c->outName[0]) {
    memcpy(written, c->outName, sizeof written);
    if (!ResolveName(c, c->outName) || !CmdSplitFits(c->outName)) {
      c->outName[0] = 0;
      CmdPrepare("Unable to resolve name for .aam file %s", written);
      return -139;
    }
  }
  _splitpath(c->outName, c->outDrive, c->outDir, c->outFname, c->outExt);
  // For data file /d/cust.txt, no index name and index extension "aam", these steps give cust.aam.
  // If the search path does not hold it, the directory is taken from the data file: /d/cust.aam.
  if (c->outFname[0] == 0) snprintf(c->outFname, kCmdFnameSize, "%s", c->inFname);
  if (c->outExt[0] == 0 || strcmp(c->outExt, ".") == 0) SetExt(c->outExt, c->indexExt);
  Search(c, c->outDrive, c->outDir, c->outFname, c->outExt);
  if (c->outDrive[0] == 0 && c->outDir[0] == 0) {
    snprintf(c->outDrive, kCmdDriveSize, "%s", c->inDrive);
    snprintf(c->outDir, kCmdDirSize, "%s", c->inDir);
  }
  if (!Join(c->outName, c->outDrive, c->outDir, c->outFname, c->outExt)) {
    c->outName[0] = 0;
    CmdPrepare("One of the filenames is too long.");
    return -107;
  }
  // The same file by name, or under another name (a link, ./name).
  bool same = ZorStrCmp(c->outFname, c->inFname) == 0 && ZorStrCmp(c->outExt, c->inExt) == 0;
  struct stat st;
  // The comparison above ignores directories, so equal names in two directories are refused as
  // well. This one catches the data file under a different name; an index that does not exist yet
  // fails stat and passes.
  if (!same && FullName(c->outName, full) && stat(full, &st) == 0)
    same = st.st_dev == in.st_dev && st.st_ino == in.st_ino;
  if (same) {
    c->outName[0] = 0;
    CmdPrepare("The Output file name can not be same as Input name.");
    return -126;
  }
  c->outFd = CreateIndexFile(c);
  if (c->outFd < 0) {
    CmdPrepare("Can't create output file %s", c->outName);
    c->outName[0] = 0;
    return -106;
  }
  // inBuf serves as scratch space here, so this must come before the first refill. Type 4, no line
  // end found, leaves the end-of-record settings as they were.
  int type = AamDetectEor(c->inFd, c->inBuf, 65536);
  if (type == 255) {
    CmdPrepare("Unable to determine file size for input file.%s", c->inName);
    return -121;
  }
  if (c->diagnostics) {
    CmdOut("\nOpened %s as input file\n", c->inName);
    CmdOutInfoString("Expected End of Record for data file is ");
    fputs(EorWord(type), stdout);
    fflush(stdout);
  }
  // The given length excludes the end of record, so eorLen must be known by now: 80 with CRLF
  // makes a slot of 82. Without a given length the first record sets slotLen in AamReadRecord.
  if (c->lValue) c->slotLen = c->lValue + c->eorLen;
  c->inOffset = 0;
  if (AamRefillInput(c->inFd) < 0) {
    CmdPrepare("WARNING!  %s failed reading input file %s.", c->progName, c->inName);
    return -4;
  }
  return 0;
}

// Finds the last CR or LF in the file and looks at the byte before it. Data ending in "AB\r\n"
// stops at the LF, sees the CR and yields type 1. Returns 0 to 3 for an end found, 4 for none and
// 255 for a failure.
int AamDetectEor(int32_t fd, uint8_t *buffer, int32_t size) {
  AamCmdData *c = AamCmd();
  int64_t fileSize = SysLseek(fd, 0, SEEK_END);
  if (fileSize < 0) return 255;
  if (fileSize == 0) return 4;
  if (buffer == nullptr || size < 2) return 255;
  // One byte of the buffer is reserved for the byte in front. With size 65536 and a file of 100000
  // bytes, the first read covers 34464 to 99999 and tests from 34465 up; the second tests 0 to
  // 34464. A CRLF split between the pieces is thus still seen as a pair.
  const int64_t piece = size - 1;
  int64_t end = fileSize;
  // Pieces from the end, each with the byte in front of it.
  while (end > 0) {
    int64_t start = end - piece < 0 ? 0 : end - piece;
    int64_t from = start > 0 ? start - 1 : 0;
    ssize_t got = SysPread(fd, buffer, static_cast<size_t>(end - from), from);
    if (got != end - from) return 255;
    for (int64_t i = end - 1; i >= start; i--) {
      uint8_t b = buffer[i - from];
      if (b != '\n' && b != '\r') continue;
      bool hasPrev = i > 0;
      uint8_t prev = hasPrev ? buffer[i - 1 - from] : 0;
      int type;
      if (b == '\n') type = hasPrev && prev == '\r' ? 1 : 2;
      else type = hasPrev && prev == '\n' ? 3 : 0;
      static const uint8_t kBits[] = {0, 64, 128, 192};
      c->eorLen = (type == 1 || type == 3) ? 2 : 1;
      c->eorBytes[0] = (type == 0 || type == 1) ? '\r' : '\n';
      // A zero second byte marks a one-byte end of record; AamReadRecord relies on it.
      c->eorBytes[1] = type == 1 ? '\n' : type == 3 ? '\r' : 0;
      c->eorBits = kBits[type];
      return type;
    }
    end = start;
  }
  return 4;
}

// Replaces the buffer's contents, so bytes not yet consumed must be none. Returns the bytes now
// usable, 0 at the end of the data and -1 on failure.
int32_t AamRefillInput(int32_t fd) {
  AamCmdData *c = AamCmd();
  c->inPtr = c->inBuf;
  ssize_t got = SysPread(fd, c->inBuf, kAamInBufSize, static_cast<int64_t>(c->inOffset));
  if (got < 0) {
    // A failed read is no end of the data: the run fails.
    c->readFailed = 1;
    c->inLeft = 0;
    return -1;
  }
  int32_t used = static_cast<int32_t>(got);
  // After a full read the tail of the buffer is held back, which lets AamReadRecord look one byte
  // past the usable part when testing a two-byte end.
  c->lastFull = got == static_cast<ssize_t>(kAamInBufSize);
  if (c->lastFull) used = static_cast<int32_t>(kAamInUsable);
  else if (used > 0 && c->inBuf[used - 1] == 0x1A) used--;
  // The offset moves by the bytes handed out, so held-back bytes are read again by the next
  // refill. A dropped final 0x1A is read again too, alone, and dropped again, which gives 0 and
  // ends the data.
  c->inOffset += static_cast<uint64_t>(used);
  c->inLeft = used;
  return used;
}

namespace {

// The next input byte is there (refilling): false at the end of the data
// or after a failed read.
bool More(AamCmdData *c) {
  if (c->inLeft > 0) return true;
  return AamRefillInput(c->inFd) > 0;
}

} // namespace

// Leaves the record in recBuf with tabs expanded, and its size in the file, end included, in
// recBytes. recordOffset is moved past deleted space here but not past the record; AamIndexRecords
// adds recBytes before the next call.
int AamReadRecord(void) {
  AamCmdData *c = AamCmd();
  c->recChars = 0;
  c->recBytes = c->eorLen;
  if (!More(c)) return kAamEnd;
  // A run of NULs is deleted space.
  uint64_t run = 0;
  while (*c->inPtr == 0) {
    // With a known slot length each slot's worth of NULs counts once: 164 NULs in slots of 82
    // count at 0 and 82, so two. Before the length is known the whole run counts as one.
    if (c->slotLen ? run % c->slotLen == 0 : run == 0) c->deletedCount++;
    run++;
    c->inPtr++;
    c->inLeft--;
    c->recordOffset++;
    if (!More(c)) return kAamEnd;
  }
  if (run && c->slotLen && run % c->slotLen != 0) {
    if (!c->irregular) c->misplacedDeleted = 1;
    c->irregular = 1;
  }
  const uint8_t e0 = c->eorBytes[0], e1 = c->eorBytes[1];
  uint32_t chars = 0;
  bool ended = false;
  for (;;) {
    if (c->inLeft <= 0 && !More(c)) break; // the data ends without an end of record
    uint8_t b = *c->inPtr;
    // The byte behind the buffer's last used one is there after a full read.
    bool isEor = false;
    // The first byte of a two-byte end is data unless the second follows it, so a lone CR in a
    // CRLF file stays in the record.
    if (b == e0) {
      if (e1 == 0) isEor = true;
      else if (c->inLeft > 1) isEor = c->inPtr[1] == e1;
      else isEor = c->lastFull && c->inPtr[1] == e1;
    }
    if (isEor) {
      ended = true;
      break;
    }
    c->inPtr++;
    c->inLeft--;
    c->recBytes++;
    if (c->recBytes > kAamRecMax) return -149;
    if (b == '\t' && c->tabExpand) {
      c->tabSeen = 1;
      // Tab stops are every eight columns: a tab at column 3 fills to 8, one at column 8 fills to
      // 16. recBytes still counts one byte, which keeps file offsets right.
      uint32_t to = (chars | 7) + 1;
      if (to > kAamRecMax) return -149;
      while (chars < to) c->recBuf[chars++] = ' ';
    } else {
      if (chars >= kAamRecMax) return -149;
      c->recBuf[chars++] = b;
    }
  }
  // An empty record with its end is a real record; nothing at all before the end of the data is
  // not.
  if (!ended && chars == 0) return kAamEnd;
  c->recBuf[chars] = 0;
  c->recChars = static_cast<uint16_t>(chars);
  // The first record fixes the slot length: 80 characters and LF give 81. With variable set and at
  // most 255 characters it is 256 plus the end. A later record of another length marks the file
  // irregular.
  if (c->slotLen == 0) {
    c->slotLen = (c->variable && chars <= 255) ? c->eorLen + 256u : chars + c->eorLen;
  } else if (chars + c->eorLen != c->slotLen) {
    c->irregular = 1;
    c->misplacedDeleted = 0;
    if (chars + c->eorLen > c->slotLen) c->tooLong = 1;
  }
  if (ended) {
    // The end of record, refilling where it straddles the buffer's end.
    for (int i = 0; i < (e1 ? 2 : 1); i++) {
      if (!More(c)) break;
      c->inPtr++;
      c->inLeft--;
    }
  }
  return 0;
}

// Sets this record's bit in the rows chosen by the field's single characters, pairs and triples.
// For a three-character field ABC the hits are T3[A], T2[A]+T3[B], T1[A]+T2[B]+T3[C], T1[C] and
// T1[B]+T2[C]. A table value of zero means the character is not hashed, and combinations
// containing it are skipped. AamIndexRecords must set byteIndex and bitMask first.
void AamHashKey(const uint8_t *text, uint16_t length, uint16_t keyNumber) {
  AamCmdData *c = AamCmd();
  // Columns past the record's end read as blanks: they hit nothing, so
  // the field is cut there.
  const ptrdiff_t have = (c->recBuf + c->recChars) - text;
  if (have <= 0 || length == 0) return;
  const uint8_t *T = c->hashTable;
  const uint8_t *T1 = T + kAamT1, *T2 = T + kAamT2, *T3 = T + kAamT3;
  const uint8_t *xl = c->upperCase ? c->upperTable : nullptr;
  auto x = [&](ptrdiff_t i) -> uint8_t { return xl ? xl[text[i]] : text[i]; };
  // Shifts the rows by key number, so equal text in different keys falls in different rows.
  const unsigned K = (3u * keyNumber) & 0xFF;
  uint8_t *rows = c->bucketRows + c->byteIndex;
  const uint8_t mask = c->bitMask;
  auto hit = [&](unsigned sum) {
    // Row numbers run from 1 to 255, with 0 folded into 1. A sum of 300 for key 2 gives 306 & 255
    // = 50, which is the row at offset 49 * 256.
    unsigned b = (sum + K) & 0xFF;
    if (b == 0) b = 1;
    rows[(b - 1) * 256] |= mask;
  };
  const ptrdiff_t n = length;
  uint8_t c0 = x(0);
  if (T3[c0]) {
    hit(T3[c0]);
    if (n > 1 && have > 1) {
      uint8_t d = x(1);
      if (T3[d]) hit(T2[c0] + T3[d]);
    }
  }
  ptrdiff_t e = n - 2, p = 0;
  while (p < e) {
    // The text ends before the field does, so the hits for the field's last characters are not
    // made.
    if (p + 2 >= have) return;
    uint8_t a = x(p);
    if (!T1[a]) {
      p++;
      continue;
    }
    uint8_t b = x(p + 1);
    if (!T2[b]) {
      p++;
      continue;
    }
    uint8_t d = x(p + 2);
    if (!T3[d]) {
      p++;
      continue;
    }
    hit(T1[a] + T2[b] + T3[d]);
    p++;
  }
  if (n > 1) {
    if (p > e) p--;
    if (p > e || p + 1 >= have) return;
    uint8_t d = x(p + 1);
    if (T1[d]) {
      hit(T1[d]);
      uint8_t a = x(p);
      if (T1[a]) hit(T1[a] + T2[d]);
    }
  } else if (T1[c0]) {
    hit(T1[c0]);
  }
}

int AamIndexRecords(void) {
  AamCmdData *c = AamCmd();
  c->lastCountTime = static_cast<int64_t>(time(nullptr));
  const AamHeader &h = c->aamHeader;
  int32_t sinceStep = 0;
  for (;;) {
    int rc = AamReadRecord();
    // Tested before kAamEnd, because AamReadRecord reports a failed read as the end of the data
    // too.
    if (c->readFailed) {
      CmdOut("WARNING!  %s failed reading input file %s.\n", c->progName, c->inName);
      return kAamEnd;
    }
    if (rc == -149) {
      CmdOut("\n%s\n", "A record longer than 32765 bytes was found.");
      return -149;
    }
    if (rc == kAamEnd) break;
    c->anyRecord = 1;
    // The slot number comes from the file offset, not a record count: offset 820 with slots of 82
    // is slot 10, which becomes byte 1, bit 2 below. In irregular data several records can share a
    // slot, and their bits are merged.
    uint64_t r = c->recordOffset / c->slotLen;
    // Loops because a long run of deleted space can skip whole segments; those are written empty
    // so that a segment's place in the file still follows from its number.
    while (r - c->segmentBase >= kAamSlotsPerBlock) {
      if (WriteSegment(c) != 0) return -150;
      memset(c->existSector, 0, sizeof c->existSector);
      memset(c->bucketRows, 0, kAamBucketRowsSize);
      c->segmentBase += kAamSlotsPerBlock;
    }
    uint32_t rel = static_cast<uint32_t>(r - c->segmentBase);
    c->byteIndex = static_cast<uint16_t>(rel >> 3);
    c->bitMask = BitMap[rel & 7];
    c->existSector[c->byteIndex] |= c->bitMask;
    bool indexed = true;
    // A record that fails the selection keeps its existence bit but gets no key hits. Columns past
    // its end compare as blanks, and '#' inverts the test.
    if (h.selectLength) {
      bool equal = true;
      for (unsigned i = 0; i < h.selectLength; i++) {
        uint32_t col = h.selectColumn + i;
        uint8_t ch = col < c->recChars ? c->recBuf[col] : ' ';
        if (ch != h.selectValue[i]) equal = false;
      }
      indexed = h.selectOperator == '#' ? !equal : equal;
    }
    if (indexed) {
      // The first zero length ends the key list. A negative start skips a key without renumbering
      // those after it.
      for (unsigned k = 0; k < kAamKeys && h.keyLength[k]; k++) {
        if (h.keyStart[k] < 0) continue;
        uint32_t start = static_cast<uint32_t>(h.keyStart[k]);
        if (start >= c->recChars) continue;
        AamHashKey(c->recBuf + start, h.keyLength[k], static_cast<uint16_t>(k + 1));
      }
    }
    sinceStep++;
    // Records are added to the total in thousands and sinceStep holds the rest, so from a fresh
    // countdown 2350 records are 2000 plus 350. The interrupt flag and the clock are looked at
    // just at these steps, to keep the loop cheap.
    if (--c->countDown == 0) {
      c->countDown = 1000;
      c->recordCount += 1000;
      sinceStep = 0;
      if (gAamInterrupted) return kAamInterruptCode;
      int64_t now = static_cast<int64_t>(time(nullptr));
      if (c->showCount && now - c->lastCountTime > gRecCountTimeOut) {
        c->lastCountTime = now;
        char text[64];
        snprintf(text, sizeof text, "%lu records\r", static_cast<unsigned long>(c->recordCount));
        if (CmdOutInfoStringCan(text) != 0) {
          CmdOutInfoString("The operation was canceled by the user!\n");
          return kAamCanceled;
        }
      }
    }
    c->recordOffset += c->recBytes;
  }
  if (gAamInterrupted) return kAamInterruptCode;
  c->recordCount += static_cast<uint64_t>(sinceStep);
  // The format is itself built by a format, to insert the platform's length modifier: "ll" gives
  // "%llu records, %lu deleted entries".
  snprintf(gFormat, sizeof gFormat, "%%%su records, %%lu deleted entries\n", gLongLongFormat);
  CmdOut(gFormat, static_cast<unsigned long long>(c->recordCount),
         static_cast<unsigned long>(c->deletedCount));
  // The last segment, usually partly filled, is still in memory. Data without records gets no
  // segment.
  if (c->anyRecord && WriteSegment(c) != 0) return -150;
  return 0;
}

int AamIndexMain(void) {
  AamCmdData *c = AamCmd();
  // This first write reserves the header's space in front of the segments. The header is written
  // again at offset 0 below, once the record length is known.
  if (WriteAll(c->outFd, &c->aamHeader, kAamHeaderSize) != 0) return WriteFailed();
  int rc = AamIndexRecords();
  if (rc) return rc;
  if (c->slotLen == 0) {
    CmdOut("%cNull file must have record length on command line\n", 7);
    return -151;
  }
  AamHeader &h = c->aamHeader;
  const char *name = c->inName;
  if (c->noPath) {
    const char *slash = strrchr(name, '/');
    if (slash) name = slash + 1;
  } else if (name[0] && name[1] == ':') {
    name += 2;
  }
  // Clears the whole field, so no bytes of an earlier value remain behind a shorter name.
  memset(h.dataName, 0, sizeof h.dataName);
  memcpy(h.dataName, name, strnlen(name, kAamNameMaxChars));
  h.recordLength = static_cast<uint16_t>(c->slotLen - c->eorLen);
  memcpy(h.signature, kAamSignature, 4);
  h.orderWord = kAamOrderWord;
  h.matchChar = c->matchChar;
  uint8_t flags = static_cast<uint8_t>((h.flags & ~kAamHEorMask) | c->eorBits);
  if (c->upperCase) flags |= kAamHUpperKeys;
  // Each stronger option includes the bits of the weaker ones: 0x2A contains 0x22, which contains
  // 0x20.
  if (c->spaceComp) flags |= 0x2A;
  else if (c->variable) flags |= 0x22;
  else if (c->writeAtEof) flags |= 0x20;
  h.flags = flags;
  h.osType |= c->osType;
  if (SysPwrite(c->outFd, &h, kAamHeaderSize, 0) != static_cast<ssize_t>(kAamHeaderSize))
    return WriteFailed();
  if (!c->irregular) {
    if (c->tabSeen) CmdOutInfoString("Data file has space compression.\n");
  } else {
    if (c->tabSeen) CmdOutInfoString("Data file has variable length records and space compression.\n");
    else if (!c->misplacedDeleted || c->variable) CmdOutInfoString("Data file has variable length records.\n");
    else CmdOutInfoString("Data file record encountered with position invalid for fixed length records.\n");
    if (c->tooLong) CmdOutInfoString("Record longer than maximum record length was found.\n");
  }
  if (c->slotLen > kAamRecMax) {
    c->tooLong = 1;
    CmdOut("%s\n", "A record longer than 32765 bytes was found.");
  }
  return 0;
}

// Needs outFd still open. The permissions are set before the rename, so the index does not appear
// under its own name with the temporary 0600. Clearing outputCreated afterwards keeps a later
// AamDropIndex from unlinking anything.
int AamCommitIndex(void) {
  AamCmdData *c = AamCmd();
  if (!c->outputCreated) return 0;
  if (fchmod(c->outFd, static_cast<mode_t>(c->finalPerm)) != 0 ||
      rename(c->tempName, c->finalName) != 0) {
    AamDropIndex();
    return -150;
  }
  c->outputCreated = 0;
  c->tempName[0] = 0;
  return 0;
}

// Can be called at any stage, and again: it closes the index if open and unlinks the temporary
// file just while outputCreated is set.
void AamDropIndex(void) {
  AamCmdData *c = AamCmd();
  if (c == nullptr) return;
  if (c->outFd >= 0) CmdCloseFd(&c->outFd);
  if (c->outputCreated && c->tempName[0]) SysUnlink(c->tempName);
  c->outputCreated = 0;
  c->tempName[0] = 0;
}
