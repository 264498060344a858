// cmd_args.h - the split arguments of a utility command as the grammar
// reads them: an argument's text and the join of the arguments into one
// command line.  SORT, INDEX and AAMDEX keep the argument vector and kinds
// at the same places of the command block.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// A program's argument vector into the command block's (kCmdArgSlots
// slots, the last always null; a null argument becomes ""): the count taken.
int32_t CmdTakeArgs(char **argVector, int32_t argc, char **argv);
// The text of argument i: a quoted one stands behind its marker byte.
const char *CmdArgText(char *const *argVector, const uint8_t *argKind, int i);
// Appends text to out (capacity cap with its NUL); false when it would not fit.
bool CmdAppend(char *out, size_t cap, size_t &at, const char *text);
// Joins arguments [from, argCount) into out as the grammar reads them;
// false when they do not fit cap.
bool CmdJoinArgs(char *const *argVector, const uint8_t *argKind, int argCount, int from,
                 char *out, size_t cap);
// One name field of the file part into out (at most max characters), p
// moved behind it and its separator: 0, -104 (the text ended inside it)
// or -107 (too long).
int CmdReadField(char *&p, char *out, int max);
// The file part has no more fields: an option follows.
bool CmdFieldIsEmpty(const char *p);
// "$" expansion (not for a program, which takes "$" literally) and the
// name:volume conversion of a name in place (the command block's name
// size).  False when either fails.
bool CmdResolveName(char *name, bool program, char extSep);
// A value of the first configuration name set, copied (the lookup's
// buffer is reused).
bool CmdConfig(const char *const *names, char *out, size_t size);
// The head of the terminal definition file ("<system dir>/<terminal>.def",
// taken against the current directory when curDir is set) into b, zeroed
// behind what was read: the count read, or -1 when there is none.
constexpr int kCmdTerminalDefSize = 530;
ssize_t CmdReadTerminalDef(bool curDir, uint8_t *b);
// The "-i name" option (or "-iname") that argument a (at *next) begins:
// the INI file's name into iniName (256 bytes), ".ini" added when it has
// no extension; *next moved onto a separate name.  False when the name is
// missing, starts with "-" or does not fit.
bool CmdIniOption(char *const *argVector, const uint8_t *argKind, int argCount, const char *a,
                  int *next, char *iniName);
// The local time of t as "hh:mm:ss" into out (9 bytes with its NUL), for
// a run's start and stop lines.
void CmdClockText(time_t t, char *out);
// The leading "-l name" or "-q name" (or "-lname"): the information stream
// becomes that log, written new (l) or appended to (q), its name taken
// against the current directory when curDir is set.  pathWork holds the
// command block's name size.  The index of the first argument behind it.
int CmdLogOption(char *const *argVector, const uint8_t *argKind, int argCount, bool curDir,
                 char *pathWork, FILE **infoStream, uint8_t *logOpened);
