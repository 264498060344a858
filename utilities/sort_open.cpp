// sort_open.cpp - resolving and opening the files of a SORT or INDEX run:
// the input with its end of record and record length, the output, the
// collating sequence and the duplicate-key file; and the command kept in
// an index (INDEX options i and r).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"
#include "utilities/cmd_args.h"
#include "utilities/cmd_data.h"
#include "utilities/host_glue.h"
#include "utilities/messages.h"
#include "utilities/path_parts.h"
#include "utilities/run_files.h"

namespace {

bool ResolveName(char *name) {
  return CmdResolveName(name, gCmdProgram.program != 0, Cmd()->extSep);
}

// Points at the caller's buffers and owns nothing. For the input and output they are fields of the
// block, so Split, Search and Join change the run's own name parts.
struct Parts {
  char *drive, *dir, *fname, *ext;
};

// Takes the name apart; false when a part would not fit.
bool Split(const char *name, Parts p) {
  if (!CmdSplitFits(name)) return false;
  _splitpath(name, p.drive, p.dir, p.fname, p.ext);
  size_t en = strlen(p.ext);
  // Drops a lone trailing dot, so "NAME." counts as having no extension and gets the default one.
  if (en && p.ext[en - 1] == '.') p.ext[en - 1] = 0;
  return true;
}

void SetExt(char *ext, const char *withoutDot) {
  // Adds the dot and cuts the extension to four characters; an empty one stays empty, without a
  // dot.
  if (withoutDot[0] == 0) ext[0] = 0;
  else snprintf(ext, kCmdExtSize, ".%.4s", withoutDot);
}

// The directory along the search path when the name has none.
void Search(CmdData *c, Parts p) {
  // A name with a drive or directory is taken as given. When nothing is found the parts stay as
  // they were, and the open that follows reports the failure.
  if (c->searchPath == nullptr || p.dir[0] || p.drive[0]) return;
  char file[kCmdNameSize];
  snprintf(file, sizeof file, "%s%s", p.fname, p.ext);
  char dir[kCmdDirSize + 1] = {0};
  if (FindFile(file, dir, c->searchPath)) snprintf(p.dir, kCmdDirSize, "%s", dir);
}

// Joins parts into out (512); false when the whole would be cut.
bool Join(char *out, Parts p) {
  if (strlen(p.drive) + strlen(p.dir) + strlen(p.fname) + strlen(p.ext) >=
      static_cast<size_t>(kCmdNameSize))
    return false;
  _makepath(out, p.drive, p.dir, p.fname, p.ext);
  return true;
}

int OpenName(const char *name, int flags, mode_t mode) {
  char full[kCmdNameSize];
  if (!CmdFullName(name, full)) return -1;
  return SysOpen(full, flags, mode);
}

// Compares device and inode, which are equal for two paths to one file. A name that does not exist
// yet gives false, so a new output is never taken for the input.
bool SameFileByIdentity(int fd, const char *name) {
  char full[kCmdNameSize];
  struct stat a, b;
  if (!CmdFullName(name, full) || SysFstat(fd, &a) != 0 || stat(full, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reading backwards through the file in pieces of the caller's buffer.
struct BackReader {
  int fd;
  uint8_t *buf;
  int64_t size;    // buffer capacity
  int64_t start = 0, end = 0;
  bool ok = true;
  int At(int64_t pos) {
    // A byte outside the piece loads a new piece that ends at it, since the scan moves towards the
    // start. With a 65536-byte buffer, position 99999 loads 34464 to 99999, and the next load
    // covers 0 to 34463.
    if (pos < start || pos >= end) {
      end = pos + 1;
      start = end - size < 0 ? 0 : end - size;
      ssize_t got = SysPread(fd, buf, static_cast<size_t>(end - start), start);
      if (got != end - start) {
        ok = false;
        start = end = 0;
        return -1;
      }
    }
    // Bytes come back as 0 to 255, which leaves -1 free for a failed read.
    return buf[pos - start];
  }
};

const char *EorWord(int type) {
  switch (type) {
  case 0: return "CR.\n\r";
  case 1: return "CRLF.\n\r";
  case 2: return "LF.\n\r";
  case 3: return "LFCR.\n\r";
  case 4: return "OS DEFAULT (LF)'.\n\r";
  default: return "not defined.\n\r";
  }
}

} // namespace

// Finds the last line end by scanning backwards and takes it as the end of record for the whole
// file. Returns 0 for CR, 1 for CRLF, 2 for LF, 3 for LFCR, 4 when none is found and -1 on a read
// error. The block's end-of-record fields are set only if one is found.
extern "C" int DetectInputEor(int32_t fd, uint8_t *buffer, int32_t size) {
  CmdData *c = Cmd();
  if (c == nullptr || buffer == nullptr || size < 2) return -1;
  int64_t fileSize = SysLseek(fd, 0, SEEK_END);
  if (fileSize < 0) return -1;
  if (fileSize == 0) return 4;
  BackReader r{fd, buffer, size > 65536 ? 65536 : size};
  // An index over fixed-length records with no length given takes the length from the last record,
  // so the search may go back to the start of the file. Otherwise the last 65535 bytes are enough.
  bool measure = c->isIndex && !c->variable && c->recLen == 0;
  int64_t floor = measure ? 0 : (fileSize > 65535 ? fileSize - 65535 : 0);
  int type = 4;
  int64_t eorStart = -1;
  for (int64_t i = fileSize - 1; i >= floor; i--) {
    int b = r.At(i);
    if (b < 0) return -1;
    if (b != '\n' && b != '\r') continue;
    // The byte before decides between a single and a double line end; at the start of the file
    // there is none, and -1 matches neither.
    int prev = i > 0 ? r.At(i - 1) : -1;
    if (i > 0 && prev < 0) return -1;
    if (b == '\n') type = prev == '\r' ? 1 : 2;
    else type = prev == '\n' ? 3 : 0;
    eorStart = (type == 1 || type == 3) ? i - 1 : i;
    break;
  }
  if (type == 4) return 4;
  static const uint8_t kBits[] = {0, 64, 128, 192};
  c->eorLen = (type == 1 || type == 3) ? 2 : 1;
  c->eorBytes[0] = type == 0 ? '\r' : type == 2 ? '\n' : type == 1 ? '\r' : '\n';
  c->eorBytes[1] = type == 1 ? '\n' : type == 3 ? '\r' : 0;
  if (c->isIndex) c->eorBits = kBits[type];
  if (!measure) return type;
  // The last byte of the end of record, which is the first one met when coming back from the
  // following record.
  int endChar = (type == 1 || type == 2) ? '\n' : '\r';
  int64_t count = 0;
  int64_t i = eorStart - 1;
  for (; i >= 0; i--) {
    int b = r.At(i);
    if (b < 0) return -1;
    // Stops at the previous record's end or at a zero byte. For "AAA", CRLF, "BBBBB", CRLF it
    // counts 5, and with the 2 bytes of the line end the record length becomes 7.
    if (b == endChar || b == 0) break;
    count++;
  }
  // The file holds nothing but one line end, so there is no record to measure.
  if (i < 0 && count == 0) return 4;
  c->maxRecLen = count + c->eorLen > 0x7FFFFFFF ? 0x7FFFFFFF
                                                 : static_cast<int32_t>(count + c->eorLen);
  return type;
}

// Settles and opens the input, then the output, whose missing name parts are filled from the
// input; then a sort's collating table or an index's duplicate-key file. Returns 0, -20 for an
// empty sort input, or an error code. Files already open stay open for the caller to close.
extern "C" int sortOpen(void) {
  CmdData *c = Cmd();
  Parts in{c->inDrive, c->inDir, c->inFname, c->inExt};
  Parts out{c->outDrive, c->outDir, c->outFname, c->outExt};
  bool compacting = c->compactFlags != 0;
  if (compacting && gCmdCompactPath) {
    // The engine's own compaction: its path replaces the placeholder the
    // grammar read, output and input alike.
    snprintf(c->inName, sizeof c->inName, "%s", gCmdCompactPath);
    c->outName[0] = 0;
  }
  char written[kCmdNameSize];
  // Keeps the name as typed for the message, since ResolveName rewrites it in place.
  memcpy(written, c->inName, sizeof written);
  if (!ResolveName(c->inName)) {
    CmdPrepareName(-116, written);
    return -116;
  }
  if (!Split(c->inName, in)) return -107;
  // The extension has to be settled before Search, which looks for the full file name.
  if (c->inExt[0] == 0) {
    if (compacting) snprintf(c->inExt, kCmdExtSize, ".ISI");
    else SetExt(c->inExt, c->textExt);
  }
  Search(c, in);
  if (!Join(c->inName, in)) return -107;
  if (c->isIndex && !compacting) {
    // Counts just the parts that noPath and noDrive leave in. The limit agrees with WriteCmdLine,
    // which reads at most 255 characters of data name from an index header.
    size_t n = c->noPath ? strlen(c->inFname) + strlen(c->inExt)
                         : (c->noDrive ? 0 : strlen(c->inDrive)) + strlen(c->inDir) +
                               strlen(c->inFname) + strlen(c->inExt);
    if (n > 255) {
      CmdPrepareName(c->noPath ? -122 : -123, "");
      return c->noPath ? -122 : -123;
    }
  }
  c->inFd = OpenName(c->inName, compacting ? O_RDWR : O_RDONLY, 0);
  if (c->inFd < 0) {
    if (c->isIndex && !compacting && !c->quitIfMissing) {
      // An index run may start from a missing data file. O_EXCL makes the open fail if the file
      // has appeared meanwhile, so inputCreated is set only for a file this run really made.
      c->inFd = OpenName(c->inName, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (c->inFd >= 0) c->inputCreated = 1;
    }
    if (c->inFd < 0) {
      if (compacting) CmdPrepare("Unable to open input ISI file for compact: %s\n", c->inName);
      else CmdPrepareName(-120, c->inName);
      return -120;
    }
  }
  struct stat st;
  if (SysFstat(c->inFd, &st) != 0) {
    CmdPrepareName(-121, c->inName);
    return -121;
  }
  c->inputPerm = st.st_mode & 07777;
  // Without fixed records the data file must stay below 4 GiB. With them the size is not tested
  // here; SortMain limits the number of records instead.
  if (c->isIndex && !compacting && !c->fixedRecords &&
      static_cast<uint64_t>(st.st_size) >= (uint64_t(1) << 32))
    return -138;
  if (!compacting) {
    int type;
    if (c->binary && !c->binEor) {
      // Binary data without an end of record is not scanned; 5 only makes EorWord report "not
      // defined".
      type = 5;
    } else {
      type = DetectInputEor(c->inFd, c->inBuf, 65536);
      if (type < 0) {
        CmdPrepareName(-121, c->inName);
        return -121;
      }
    }
    if (c->isIndex && c->fixedRecords) {
      // Fixed records need a length, either given or measured by DetectInputEor just before.
      if (c->maxRecLen == 0 && c->recLen == 0) {
        CmdPrepareName(-160, c->inName);
        return -160;
      }
      if (c->maxRecLen > 65535 - c->eorLen) return -161;
    }
    if (c->binEor) c->eorLenBinary = c->eorLen;
    if (c->diagnostics) {
      CmdOut("Opened %s as input file\n", c->inName);
      CmdOut("Expected End of Record for data file is %s", EorWord(type));
    }
  }
  if (c->isSort && c->outIsIn) {
    // A sort onto its own input writes to a separate file in the input's directory, because the
    // input is still being read while the output is made.
    c->outFd = CmdCreateDsort(c->inDrive, c->inDir);
    if (c->outFd < 0) {
      CmdPrepareName(-106, c->outName);
      c->outName[0] = 0;
      return -106;
    }
  } else {
    if (c->outName[0]) {
      memcpy(written, c->outName, sizeof written);
      if (!ResolveName(c->outName)) {
        CmdPrepareName(-100, written);
        return -100;
      }
    }
    // An empty output name passes through here too: its parts stay empty and are filled from the
    // input below.
    if (!Split(c->outName, out)) return -107;
    if (c->outFname[0] == 0) snprintf(c->outFname, kCmdFnameSize, "%s", c->inFname);
    if (c->outExt[0] == 0) {
      if (c->isIndex && !compacting) SetExt(c->outExt, c->indexExt);
      else snprintf(c->outExt, kCmdExtSize, "%s", c->inExt);
    }
    Search(c, out);
    // Falls back to the input's place only after the search path has had its chance.
    if (c->outDrive[0] == 0 && c->outDir[0] == 0) {
      snprintf(c->outDrive, kCmdDriveSize, "%s", c->inDrive);
      snprintf(c->outDir, kCmdDirSize, "%s", c->inDir);
    }
    if (!Join(c->outName, out)) return -107;
    // For an index, name and extension alone decide, so an index may not share both with its data
    // file even in another directory. A sort also compares drive and directory.
    bool sameName = ZorStrCmp(c->outFname, c->inFname) == 0 && ZorStrCmp(c->outExt, c->inExt) == 0;
    if (c->isSort) {
      sameName = sameName && ZorStrCmp(c->outDir, c->inDir) == 0 &&
                 ZorStrCmp(c->outDrive, c->inDrive) == 0;
    }
    // The same file under another name (./a.txt, a link) is the same file.
    bool same = sameName || SameFileByIdentity(c->inFd, c->outName);
    if (same) {
      if (!compacting) return -126;
      c->outIsIn = 1;
      // RunLocal recognises compaction in place by these equal descriptors and closes them once.
      c->outFd = c->inFd;
    } else {
      c->outFd = CmdCreateOutput(c->outName);
      if (c->outFd < 0) {
        CmdPrepareName(-106, c->outName);
        c->outName[0] = 0;
        return -106;
      }
    }
  }
  if (c->diagnostics)
    CmdOut(compacting ? "Compact mode using %s as output file\n" : "Created %s as output file\n",
           c->outName);
  if (c->isSort && c->seqName[0]) {
    char name[kCmdNameSize];
    memcpy(written, c->seqName, sizeof c->seqName);
    snprintf(name, sizeof name, "%s", c->seqName);
    char drive[kCmdDriveSize], dir[kCmdDirSize], fname[kCmdFnameSize], ext[kCmdExtSize];
    Parts seq{drive, dir, fname, ext};
    if (!ResolveName(name) || !Split(name, seq)) {
      CmdPrepareName(-119, written);
      return -119;
    }
    // Missing parts default to zorsort and .seq, so a bare directory is enough.
    if (fname[0] == 0) snprintf(fname, sizeof fname, "zorsort");
    if (ext[0] == 0) snprintf(ext, sizeof ext, ".seq");
    Search(c, seq);
    if (!Join(name, seq) || strlen(name) >= sizeof c->seqName) {
      CmdPrepareName(-119, written);
      return -119;
    }
    int32_t fd = OpenName(name, O_RDONLY, 0);
    if (fd < 0) {
      CmdPrepareName(-117, name);
      return -117;
    }
    uint8_t table[256];
    // The table is the second 256 bytes of the file, so a file shorter than 512 bytes is refused.
    ssize_t got = SysPread(fd, table, sizeof table, 256);
    CmdCloseFd(&fd);
    if (got != static_cast<ssize_t>(sizeof table)) {
      CmdPrepareName(-117, name);
      return -117;
    }
    // seqName changes its meaning here: it held the file's name and from now on holds the 256-byte
    // table, with altSeq telling which.
    memcpy(c->seqName, table, sizeof table);
    c->altSeq = 1;
    CmdOutInfoString("Using Alternate Sort Sequence File\n");
  }
  if (c->isSort) {
    int got = fillInputBuffer(c->inFd);
    if (got < 0) {
      CmdPrepareName(-105, c->inName);
      return -105;
    }
    // Unlike an index, a sort ends here when there is no data: -20 makes RunLocal commit the empty
    // output and return 0.
    if (got == 0) {
      CmdOutInfoString("Input file is null.  Creating null output file.\n");
      CmdCloseFd(&c->outFd);
      if (c->outIsIn) {
        CmdRemove(c->outName);
        c->outputCreated = 0;
      }
      return -20;
    }
    return 0;
  }
  if (compacting) return 0;
  if (c->errFile) {
    // The file stands beside the index under the same base name: DATA.ISI gets DATA.ERR. A name
    // that would be cut is refused, since it could hit another file.
    if (snprintf(c->errName, sizeof c->errName, "%s%s%s.ERR", c->outDrive, c->outDir,
                 c->outFname) >= static_cast<int>(sizeof c->errName))
      return -107;
    c->errFd = OpenName(c->errName, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (c->errFd < 0) {
      CmdPrepareName(-106, c->errName);
      return -106;
    }
    if (c->diagnostics) CmdOut("Created %s as error file\n", c->errName);
  }
  // Fills the first buffer for the run. Only a negative result is an error, so an empty data file
  // still gives an index.
  if (fillInputBuffer(c->inFd) < 0) {
    CmdPrepareName(-105, c->inName);
    return -105;
  }
  return 0;
}

// Prints the command kept in an index header and, if rerun is set, parses it as this run's own
// command.
extern "C" int WriteCmdLine(void) {
  CmdData *c = Cmd();
  char written[kCmdNameSize];
  memcpy(written, c->inName, sizeof written);
  // The name arrives in inName but is that of the index. It moves to the output side, and inName
  // later takes the data file's name from the header.
  snprintf(c->outName, sizeof c->outName, "%s", c->inName);
  Parts out{c->outDrive, c->outDir, c->outFname, c->outExt};
  if (!ResolveName(c->outName)) {
    CmdPrepareName(-100, written);
    return -100;
  }
  if (!Split(c->outName, out)) return -107;
  if (c->outExt[0] == 0) SetExt(c->outExt, c->indexExt);
  Search(c, out);
  if (!Join(c->outName, out)) return -107;
  int32_t fd = OpenName(c->outName, O_RDONLY, 0);
  if (fd < 0) {
    CmdPrepareName(-101, c->outName);
    c->outName[0] = 0;
    return -101;
  }
  uint8_t h[1024];
  memset(h, 0, sizeof h);
  ssize_t got = SysPread(fd, h, sizeof h, 0);
  CmdCloseFd(&fd);
  // A marker byte must be followed by its complement, such as 0x5A by 0xA5. A zeroed header fails,
  // because the complement of 0 is 0xFF.
  auto passes = [&h](size_t at) { return h[at + 1] == static_cast<uint8_t>(~h[at]); };
  const char *command = nullptr;
  size_t commandMax = 0;
  const char *dataName = nullptr;
  size_t dataMax = 0;
  // The two layouts are told apart by the place of the marker, 4 or 52. The larger one needs all
  // 1024 bytes, as its command runs from 496 up to 1022.
  if (got >= 1024 && passes(4)) {
    command = reinterpret_cast<const char *>(h + 496);
    commandMax = 527;
    dataName = reinterpret_cast<const char *>(h + 240);
    dataMax = 255;
  } else if (got >= 512 && passes(52)) {
    CmdOutInfoString("\nConverting from 8.x to 9.x format\n");
    command = reinterpret_cast<const char *>(h + 128);
    commandMax = 255;
    dataName = reinterpret_cast<const char *>(h);
    dataMax = 47;
  } else {
    CmdPrepareName(-102, c->outName);
    return -102;
  }
  // Both fields are read with a length limit, since nothing ensures that the header holds a
  // terminating zero.
  snprintf(c->inName, sizeof c->inName, "%.*s", static_cast<int>(strnlen(dataName, dataMax)),
           dataName);
  char stored[kCmdHeaderCmdSize];
  snprintf(stored, sizeof stored, "%.*s", static_cast<int>(strnlen(command, commandMax)), command);
  if (stored[0] == 0) {
    CmdPrepareName(-103, c->outName);
    c->outName[0] = 0;
    return -103;
  }
  CmdOut("\nzorindex %s\n", stored);
  if (!c->rerun) return 0;
  int32_t *fds[] = {&c->workFd1, &c->workFd2};
  char **names[] = {&c->workName1, &c->workName2};
  for (int i = 0; i < 2; i++) {
    // Drops the work files of the first parse so that the second starts without any; clearing the
    // names keeps them from being freed twice.
    CmdCloseFd(fds[i]);
    if (*names[i]) {
      CmdRemove(*names[i]);
      CmdFree(*names[i]);
      *names[i] = nullptr;
    }
  }
  // Cleared before parsing so that the request does not carry over into the stored command.
  c->rerun = 0;
  c->showHeader = 0;
  // The grammar keeps pointers into the text it parses: the rebuild's
  // command lives in the command buffer for the rest of the run.
  snprintf(c->cmdBuf, kCmdBufSize, "%s", stored);
  // Set only for the length of the second parse, and cleared whatever it returns.
  c->reparsing = 1;
  int rc = parseMain(c->cmdBuf);
  c->reparsing = 0;
  return rc;
}
