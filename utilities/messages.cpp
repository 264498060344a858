// messages.cpp - the texts of the utilities' result codes: the codes of
// parsing and opening with a text of their own, the prefixes of the
// messages a failing step prepares with the name concerned, and the
// messages of a failed run.
#include <string.h>

#include "utilities/cmd_data.h"
#include "utilities/messages.h"

namespace {

// Turns numeric result codes into the texts a user sees. Two constant tables are scanned linearly:
// one holds finished sentences, the other the openings of messages that a step completes with a
// name. A step that fails on a name calls CmdPrepareName first, which formats into the command
// block; CmdCodeText later answers a code found in the first table with its constant and any other
// code with that prepared message. CmdRunFailureMessage works apart from this order: it prints
// straight away, choosing its wording from the code, the run's flags and the descriptors in the
// command block.
struct CodeText {
  int code;
  const char *text;
};

// Codes of parsing and opening that print a text of their own.
constexpr CodeText kOwnTexts[] = {
    {-171, "Invalid compact option!"},
    {-161, "A record longer than 65533 bytes was found."},
    {-159, "Invalid 'O' option value!"},
    {-144, "Command buffer overflow !!"},
    {-138, "File too large to use space compression or variable length records."},
    {-137, "Conflicting record length specifications."},
    {-136, "Uppercase option must be given prior to key specifications."},
    {-135, "Cannot use more than 10 'P' option parameters!"},
    {-134, "Output file not specified for reformat file specification!"},
    {-133, "Options '-f or -g' require record length specification."},
    {-132, "Output file not specified for tag file specification."},
    {-131, "Insufficient memory to support Reformat option!"},
    {-130, "Invalid reformat specification syntax!"},
    {-129, "Invalid Max sector fill percent specification"},
    {-128, "Conflicting key options."},
    {-127, "Record size not valid for file length found."},
    {-126, "The Output file name can not be same as Input name."},
    {-124, "Conflicting utility options specified. (f, s, & v)."},
    {-118, "Invalid primary key information."},
    {-115, "Cannot use more than 32 key specifications!"},
    {-114, "Too many key bytes have been selected in each record."},
    {-113, "Overlapping keys are not allowed."},
    {-112, "Invalid key specification syntax."},
    {-111, "A key specification is too large."},
    {-110, "One of the temporary files could not be opened."},
    {-108, "Invalid record length specification."},
    {-107, "One of the filenames is too long."},
    {-104, "The command line is incomplete.  Use -? option."},
};

// Codes whose message the failing step prepares: the prefix, then the name.
constexpr CodeText kPrepared[] = {
    {-100, "Unable to resolve name for output file "},
    {-101, "Can't open .isi file "},
    {-102, "Not a valid .isi file "},
    {-103, "No key information available for "},
    {-105, "Invalid number of bytes read from input file: "},
    {-106, "Can't create output file "},
    {-116, "Unable to resolve name for source file "},
    {-117, "Can't open sort sequence file "},
    {-119, "Unable to resolve name for sort sequence file "},
    {-120, "Can't open source file "},
    {-121, "Unable to determine file size for input file: "},
    {-122, "Filename+Extension size limited to 255 characters with 'z' option!"},
    {-123, "Full Path+Filename+Extension size limited to 255 characters without 'z' option!"},
    {-160, "Unable to determine record length for fixed record length file: "},
    {kCmdBusy, "Another utility run is active in this process."},
    {kCmdNotBuilt, "This step of the utility is not available in this library."},
};

} // namespace

// The own-text table is searched first, so those codes need no command block. Any other code
// yields whatever `message` holds at that moment, so for -101, say, CmdPrepareName must have run
// before this call. The pointer then refers to the block's own buffer and changes with the next
// prepared message.
const char *CmdCodeText(int code) {
  for (const CodeText &t : kOwnTexts)
    if (t.code == code) return t.text;
  CmdData *c = Cmd();
  return c ? c->message : "";
}

// The result is never null, so callers can hand it to a %s without a check. Entries such as -122
// are whole sentences and read correctly only with an empty name after them.
const char *CmdPreparedPrefix(int code) {
  for (const CodeText &t : kPrepared)
    if (t.code == code) return t.text;
  return "";
}

void CmdPrepareName(int code, const char *name) {
  CmdPrepare("%s%s", CmdPreparedPrefix(code), name ? name : "");
}

// Prints at once through CmdOut and returns nothing; without a command block it stays silent.
// `compaction` opens a second set of codes that is consulted only after the first switch has let
// the code through.
void CmdRunFailureMessage(int code, bool compaction) {
  CmdData *c = Cmd();
  if (c == nullptr) return;
  const char *prog = c->progName;
  // The file whose write failed: a work file when the writer was one.
  const char *written = c->outName;
  // The descriptor must be non-negative before it is compared, because an unset writeFd of -1
  // would otherwise match an unset work file descriptor. The name must exist too, or the output
  // file's name is kept.
  if (c->writeFd >= 0 && c->writeFd == c->workFd1 && c->workName1) written = c->workName1;
  else if (c->writeFd >= 0 && c->writeFd == c->workFd2 && c->workName2) written = c->workName2;
  // A case that returns has printed all it has to say, or deliberately nothing. A case that breaks
  // goes on to the compaction codes and, if none matches, to the write-failure line at the end.
  switch (code) {
  case -3:
    CmdOut("WARNING!  %s failed reading temporary work file.\n", prog);
    return;
  case -4:
    CmdOut("WARNING!  %s failed reading input file %s.\n", prog, c->inName);
    return;
  case -5:
    CmdOut("WARNING!  %s failed reading input file %s.\n", prog, c->inName);
    CmdOut("Invalid EOR found for record starting at byte offset: %d.\n",
           static_cast<int>(static_cast<uint32_t>(c->recordOffset)));
    return;
  case -6:
  case -7:
    // These two codes mean a record length problem only in an index run. In other runs they end at
    // the closing write-failure message.
    if (c->isIndex) {
      CmdOut("WARNING!  %s record size invalid for %s.\n", prog, c->inName);
      CmdOut(code == -6 ? "\bRecord length found was %i and specified record length was %i.\n"
                        : "\bRecord length found was %i and maximum record length was %i.\n",
             c->maxRecLen, c->recLen - c->eorLen);
      c->badFormat = 1;
      return;
    }
    break;
  case -13:
    if (c->isIndex) {
      // The format is built in two passes. Here %%d becomes %d and %%%su becomes a % followed by
      // the platform's long long modifier and u; the CmdOut below then fills in the level limit
      // and the record count.
      snprintf(gFormat, sizeof gFormat,
               "\nError! Tree level limit (%%d) can only support %%%su records for this ISI file! ",
               gLongLongFormat);
      // Keys per built sector follow from the entry size of the key.
      uint32_t entry = (static_cast<uint32_t>(c->keyLen) + 15) & 0xFFFCu;
      // For a 10-byte key the entry is (10 + 15) rounded down to a multiple of 4, so 24 bytes, and
      // 500 / 24 gives 20 keys. A fill of 50 percent lowers that to 10. The zero test guards the
      // division, since the mask keeps only 16 bits.
      uint32_t perSector = entry ? 500 / entry : 0;
      if (c->fillPercent > 0 && c->fillPercent < 100)
        perSector = perSector * static_cast<uint32_t>(c->fillPercent) / 100;
      // (K + 1)^16 - 1, held at the 64-bit maximum where it would overflow.
      uint64_t base = uint64_t(perSector) + 1, total = 1;
      bool over = false;
      for (int i = 0; i < 16 && !over; i++) {
        // Dividing the maximum tests for overflow before the multiplication can wrap. With 10 keys
        // the base is 11 and 11^16 fits; with 15 keys the base is 16, 16^16 is 2^64, and the last
        // round sets `over`.
        if (total > ~uint64_t(0) / base) over = true;
        else total *= base;
      }
      CmdOut(gFormat, 16, static_cast<unsigned long long>(over ? ~uint64_t(0) : total - 1));
      return;
    }
    break;
  case -9:
    if (c->isIndex) return;
    break;
  case -161:
    CmdOut("%s\n", CmdCodeText(-161));
    return;
  case -21:
    // Canceled: the cancel point said so, and no write failed.
    return;
  case kCmdNotBuilt:
  case kCmdBusy:
    CmdOut("%s\n", CmdPreparedPrefix(code));
    return;
  default:
    break;
  }
  // Codes the first switch has already returned on never get here, so a compaction shares their
  // wording with the other runs.
  if (compaction) {
    switch (code) {
    case -157:
      CmdOut("WARNING!  %s failed writing output data!\n", prog);
      return;
    case -102:
      CmdOut("%sstructure for file: %s.\n", BadIsi, c->inName);
      return;
    case -162:
      CmdOut("%s %s.\n", "Invalid ISI version to compact file named: ", c->inName);
      return;
    case -163:
      CmdOut("%s %s.\n", "Invalid ISI Deleted Record count for file named: ", c->inName);
      return;
    case -164:
      CmdOut("%s %s.\n", "Invalid input ISI command line format found in file named: ", c->inName);
      return;
    case -165:
      CmdOut("Invalid input compact option command line (Internal)!\n");
      return;
    case -166:
      CmdOut("New compact command line too long to store in ISI header!\n");
      return;
    case -167:
      CmdOut("Unable to execute in place ISI compact operation!\n");
      return;
    case -169:
      CmdOut("Unable to execute ISI compact operation with locking!\n");
      return;
    case -170:
      CmdOut("Unable to execute ISI compact operation!\n");
      return;
    default:
      break;
    }
  }
  CmdOut("WARNING!  %s failed writing to file %s.\n", prog, written);
}
