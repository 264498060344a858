// run_files.h - how a run creates its outputs and what becomes of them:
// put in place when the run succeeds, removed when it fails, and an
// existing file replaced only by a rename.
#pragma once

#include <stdint.h>

// Opens the output `name` (as written, the PL/B current directory put in
// front) for the run.  A missing file is created exclusively; an existing
// regular file is left alone and the output goes to a fresh file beside
// it, renamed over it by CmdCommitOutput; a device or FIFO is opened as it
// is.  The descriptor, or -1 with errno.
int CmdCreateOutput(const char *name);
// Creates the next free dsort.NNN in dir (the input's directory, may be
// empty) exclusively, never through a symbolic link, and names it in
// outName.  The descriptor, or -1.
int CmdCreateDsort(const char *drive, const char *dir);
// Puts a successful run's output in place: a dsort file replaces the input
// (keeping the input's permission bits), a replacement output replaces the
// file it stands for (keeping that one's).  0, or 1 when the rename failed
// (the message is written and the new file removed).
int CmdCommitOutput(void);
// Closes the output and removes whatever this run created (the output or
// its replacement file, a data file it created); what existed stays.
void CmdDropPartialResults(void);
// The name with the PL/B current directory put in front, into out (512);
// false when it does not fit.
bool CmdFullName(const char *name, char *out);
