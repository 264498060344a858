/* fh_utilities.h - the SORT and INDEX utilities and their support routines:
 * the entry, the exported data, the command-line splitter, the name and
 * path helpers, the INI reader, the message routines and the output writer.
 *
 * Plain C.  Results are integer codes as documented at each declaration;
 * the utilities run one at a time per process and are not re-entrant.
 */
#ifndef FH_UTILITIES_H
#define FH_UTILITIES_H

#include <stdint.h>
#include <stdio.h>

#include "fhlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The command block (its layout is the library's own). */
typedef struct CmdData CmdData;

/* ---- Entry ---------------------------------------------------------------- */

/* Runs one SORT (sortFlag 1) or INDEX (0): from an argument vector (argc,
 * argv) or, when command is not null, from one command string.  With a
 * server the command goes to the file manager.  stream: where messages go
 * (or null).  0 success; 1 a final close, flush or rename failed, or a "?"
 * among the options; -9 memory; -10 the data did not fit the index
 * options and the index was removed; -11 bad -i; -12 no arguments or -?;
 * -22 another utility run is active in this process (nothing of it is
 * touched); -23 a step of the run this library does not have yet; -30
 * the file manager could not be reached; otherwise the negative code of the failing
 * step, whose message went to the stream and the information callback. */
FH_API int32_t FhSortIndex(int32_t argc, char **argv, char *command, const char *server,
                           FILE *stream, uint8_t sortFlag);
/* AAMDEX over the same command block: builds an AAM index from an argument
 * vector or one command string (-i shows the command kept in an index, -r
 * builds it again from it).  With a server the command goes to the file
 * manager.  0 success (a finished -i too); -12 usage; -22 another run is
 * active; otherwise the negative code of the failing step, whose message
 * went to the stream and the information callback.  A failed run leaves
 * an existing index as it was. */
FH_API int32_t FhAamIndex(int32_t argc, char **argv, char *command, const char *server,
                          FILE *stream);
/* The command text kept in an AAM header image (768 bytes) into out:
 * 0; -1 (no memory) or -2 (does not fit), out then holding the error text. */
FH_API int FhAamCmdGetFileCommandLine(const void *header, char *out, int outSize);
FH_API void FhCmdRecTimeOut(uint32_t seconds);
/* Frees the command block; the address of pCmdData. */
FH_API CmdData **FhCmdCleanup(void);
FH_API void CmdCloseAllFiles(uint8_t failed);
FH_API void CmdHelp(void);
/* Obtains up to bytes of sort memory (halving down to 8192); bytes got. */
FH_API uint32_t hugemem(uint32_t bytes);
/* The host's answer to a message (low byte); 0 without a callback. */
FH_API int CmdInfoCallback(const char *text);
FH_API void *CmdMalloc(uint32_t bytes);
FH_API void CmdFree(void *block);
FH_API char *CmdGetEnvFromRun(const char *name);
FH_API void CmdSetDefaults(void);
FH_API void CmdFreeBuffers(void);
FH_API void CmdCloseInfoStream(void);

FH_API extern char *gCmdLine;
FH_API extern int32_t gRecCountTimeOut;
FH_API extern char gFormat[100];
FH_API extern char gLongLongFormat[3];
FH_API extern char BadIsi[];

/* ---- Grammar and files ---------------------------------------------------- */

FH_API int parseMain(char *command);
FH_API int sortOpen(void);
/* 0 CR, 1 CR LF, 2 LF, 3 LF CR, 4 none; -1 the size cannot be read. */
FH_API int DetectInputEor(int32_t fd, uint8_t *buffer, int32_t size);
FH_API int WriteCmdLine(void);

/* ---- Support routines ------------------------------------------------------ */

FH_API int GetPlbProfileStringUtil(const char *section, const char *key, const char *defaultText,
                                   char *out, int size, const char *iniName);
FH_API char *CmdGetEnv(const char *name);
/* name holds at least 2*size bytes.  The resulting length, 0 when it does
 * not fit; bit 31 set asks the caller to add no default extension. */
FH_API int Dpt2ZorFormatUtil(char *name, int size, char extSep, int8_t flags);
/* Outputs of 3, 250, 60 and 6 bytes; parts that do not fit are cut. */
FH_API void _splitpath(const char *path, char *drive, char *dir, char *fname, char *ext);
/* out: 512 bytes; a result that would not fit is cut. */
FH_API void _makepath(char *out, const char *drive, const char *dir, const char *fname,
                      const char *ext);
FH_API int ZorStrCmp(const char *a, const char *b);
FH_API uint16_t getDBPATH(const char *list, char *out);
/* dirOut: 251 bytes. */
FH_API uint16_t FindFile(const char *name, char *dirOut, const char *list);
FH_API int CreateExclusive(const char *path);
FH_API void ctimex(int32_t seconds, char *out);
FH_API void BreakUpCmdLine(char *command);
FH_API int CmdOutInfoString(const char *text);
FH_API int CmdOutInfoStringCan(const char *text);
FH_API int OutWrite(int32_t fd, const void *data, uint32_t length);
FH_API int OutFlush(int32_t fd);

#ifdef __cplusplus
}
#endif

#endif
