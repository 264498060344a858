// upper.cpp - the table through which the lower floors reach the higher
// ones, with the answers of a library that lacks a floor.
#include "core/upper.h"

#include <errno.h>
#include <string.h>

namespace {

// ---- No file manager client: every name is local ---------------------------

FhErrorCode Unreachable() {
  // The global block or its error cell may be absent. The cause is then dropped and the status
  // alone tells of the failure. ENOTCONN goes into the cell, not into errno, so a caller that
  // looks at errno finds whatever an earlier call left there.
  if (pGlobalFhData && pGlobalFhData->errorCell) *pGlobalFhData->errorCell = ENOTCONN;
  return FH_I81;
}

// Raw handle calls answer with a count, an offset or -1, not with a status. The status is
// therefore thrown away here, and the reason stays behind in the error cell.
int UnreachableRaw() {
  Unreachable();
  return -1;
}

// Returns 0 without filling info, so a caller must not read the record after this answer.
int NoRemoteName(const char *, FmanagerInfo *, FCB *, int) { return 0; }
// Says no whatever the size or contents, so a file that looks like a redirect record is still
// handled as ordinary data.
int NoRedirectSize(int64_t, const void *) { return 0; }
int NoRedirectFile(FCB *, const char *, FmanagerInfo *) { return 0; }

// Fills both the OpenD and the PrepD slot, which share one signature.
FhErrorCode NoOpenD(FCB *, FmanagerInfo *, uint32_t) { return Unreachable(); }
// Stands in the close slots of text, ISAM and AAM files alike. Unlike the raw handle's close, it
// reports a failure.
FhErrorCode NoCloseD(FCB *, int) { return Unreachable(); }
FhErrorCode NoListVerb(FCB *, void *, uint8_t) { return Unreachable(); }
FhErrorCode NoDeleteD(FCB *, uint8_t, uint32_t, uint32_t) { return Unreachable(); }
FhErrorCode NoWeofD(FCB *, uint32_t, uint32_t) { return Unreachable(); }
// Shared by the slots that take nothing but an FCB: positioning at the end, flushing, unlocking,
// the print flush and OpenTheFile. A change to its answer changes all of them.
FhErrorCode NoFcbVerb(FCB *) { return Unreachable(); }
// Neither position nor offset is written, so both are meaningful only after a 0 status.
FhErrorCode NoFpositD(FCB *, uint32_t, uint32_t, int64_t *, int64_t *) { return Unreachable(); }
FhErrorCode NoRepositD(FCB *, uint32_t, uint32_t, uint32_t) { return Unreachable(); }
FhErrorCode NoSetEor(FCB *, int) { return Unreachable(); }
// Locks nothing and leaves *last as it was.
int NoFilepi(FCB *, FCB **, int, int) { return Unreachable(); }
// Succeeds because NoFilepi never takes a lock: there is nothing to release, and an error here
// would only disturb a cleanup path.
FhErrorCode NoUnFilepi(FCB *) { return 0; }
int NoLogoff(void *) { return 0; }

int NoOpenZor(void *, FmanagerInfo *, int, int) { return UnreachableRaw(); }
int32_t NoIoLseek(void *, uint32_t, int) { return UnreachableRaw(); }
int32_t NoIoRead(void *, void *, uint32_t) { return UnreachableRaw(); }
int32_t NoIoWrite(void *, const void *, uint32_t) { return UnreachableRaw(); }
// NoOpenZor never opens a handle, so closing one has nothing to undo and reports success.
int32_t NoIoClose(void *) { return 0; }

FhErrorCode NoSplOpen(FCB *, FmanagerInfo *, uint8_t, uint16_t, uint16_t, uint8_t, uint8_t) {
  return Unreachable();
}
FhErrorCode NoOpenPfile(FCB *, uint8_t) { return Unreachable(); }
FhErrorCode NoSplPut(FCB *, int) { return Unreachable(); }
FhErrorCode NoSplClose(FCB *, uint8_t) { return Unreachable(); }

FhErrorCode NoOpenI(FCB *, FmanagerInfo *, uint32_t) { return Unreachable(); }
FhErrorCode NoPrepIEx(FCB *, FmanagerInfo *, const char *, const char *, uint32_t, uint16_t) {
  return Unreachable();
}
int NoReadI(FCB *, void *, uint8_t, uint8_t, const char *, uint16_t) { return Unreachable(); }
int NoReadKS(FCB *, void *, uint8_t, int) { return Unreachable(); }
// The count is left unwritten; the caller must test the status before using it.
FhErrorCode NoCountI(FCB *, const char *, uint16_t, const char *, uint16_t, uint32_t *) {
  return Unreachable();
}
FhErrorCode NoWriteI(FCB *, const char *, uint16_t, void *) { return Unreachable(); }
FhErrorCode NoInsertI(FCB *, const char *, uint16_t) { return Unreachable(); }
FhErrorCode NoDeleteI(FCB *, const char *, uint16_t, uint8_t) { return Unreachable(); }
// Also serves the WriteA and UpdateA slots, whose arguments are the same.
FhErrorCode NoUpdateI(FCB *, void *) { return Unreachable(); }

FhErrorCode NoOpenA(FCB *, FmanagerInfo *, uint8_t, uint32_t) { return Unreachable(); }
FhErrorCode NoPrepA(FCB *, FmanagerInfo *, const char *, uint32_t) { return Unreachable(); }
FhErrorCode NoInsertA(FCB *) { return Unreachable(); }
FhErrorCode NoDeleteA(FCB *, uint8_t) { return Unreachable(); }
int NoReadA(FCB *, void *, uint8_t, uint8_t, const char *) { return Unreachable(); }
int NoReadKG(FCB *, void *, uint8_t, int) { return Unreachable(); }
FhErrorCode NoFpositA(FCB *, void *, uint32_t *) { return Unreachable(); }
FhErrorCode NoRepositA(FCB *, char *, const void *, uint32_t) { return Unreachable(); }
FhErrorCode NoWriteF(FCB *, void *, int) { return Unreachable(); }
FhErrorCode NoDelF(FCB *) { return Unreachable(); }

FhErrorCode NoErase(FmanagerInfo *, uint32_t) { return Unreachable(); }
FhErrorCode NoRename(FmanagerInfo *, const char *) { return Unreachable(); }
FhErrorCode NoCopyFile(FmanagerInfo *, FmanagerInfo *, int) { return Unreachable(); }
// Leaves both buffer and length untouched.
FhErrorCode NoPath(FmanagerInfo *, int, char *, uint32_t *) { return Unreachable(); }
// FINDFILE reports a failure as the negated status.
int32_t NoFindFile(FmanagerInfo *, void *, uint32_t) { return -static_cast<int32_t>(Unreachable()); }
FhErrorCode NoGetFileInfo(FCB *, int, uint32_t *) { return Unreachable(); }
// Unreachable is called only for its side effect on the error cell; its status gives way to the
// -30 that stands for an unreachable server.
int32_t NoSortIndex(const char *, const char *, uint8_t, uint8_t) {
  Unreachable();
  return -30;
}

// ---- No ISAM engine: no index has anything pending ---------------------------

int NothingPending(FCB *) { return 0; }
// Agrees with NothingPending: where no index has changes, a flush has nothing to write and counts
// as done.
FhErrorCode NothingToFlush(FCB *) { return 0; }
FhErrorCode NothingToCheck(FCB *) { return 0; }
int NoVerifyLog() { return 0; }

// ---- No utilities: a name:volume name stands as it is ------------------------

int NameAsItStands(char *name, int size, char, int8_t) {
  // The scan stops at size, so a name with no NUL in that range yields n == size and is refused
  // with 0. With size 8, a name of 7 characters returns 7 and one of 8 returns 0, since its NUL
  // would not fit. An empty name gives 0 too. Bit 31 is never set, so the caller remains free to
  // add its default extension.
  int n = static_cast<int>(strnlen(name, static_cast<size_t>(size)));
  return n < size ? n : 0;
}

// Writes the NUL only when there is room for it; a null out or a size of 0 still returns 0.
int NoAamCommandLine(const void *, char *out, int size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}

// Answers 0 each time, so a lock wait broken by a signal is never ended from here.
int NoRunToCancel(void) { return 0; }

// ---- No text floor: no record buffer -----------------------------------------

int NoRecordBuffer(FCB *) { return 0; }

} // namespace

// constinit makes the build fail if an entry stops being a constant expression. The entries must
// follow the order of the fields in upper.h. A slot added there but left out here would be null,
// and calling it would crash instead of reporting I81, so each new slot needs its answer in this
// table.
constinit FhUpperFloors gFhUpper = {
    .remote =
        {
            .ScanForFmanagerInfo = NoRemoteName,
            .CheckForMfdSize = NoRedirectSize,
            .CheckForMfdFile = NoRedirectFile,
            .OpenD = NoOpenD,
            .PrepD = NoOpenD,
            .CloseD = NoCloseD,
            .ReadD = NoListVerb,
            .WriteD = NoListVerb,
            .UpdateD = NoListVerb,
            .DeleteD = NoDeleteD,
            .WeofD = NoWeofD,
            .PositEofD = NoFcbVerb,
            .FpositD = NoFpositD,
            .RepositD = NoRepositD,
            .FlushD = NoFcbVerb,
            .UnlockD = NoFcbVerb,
            .SetEor = NoSetEor,
            .UnLockFRIN = NoFcbVerb,
            .UnLockIAS = NoFcbVerb,
            .Filepi = NoFilepi,
            .UnFilepi = NoUnFilepi,
            .Logoff = NoLogoff,
            .OpenZor = NoOpenZor,
            .IoLseek = NoIoLseek,
            .IoRead = NoIoRead,
            .IoWrite = NoIoWrite,
            .IoClose = NoIoClose,
            .SplOpen = NoSplOpen,
            .OpenPfile = NoOpenPfile,
            .SplPut = NoSplPut,
            .SplFlush = NoFcbVerb,
            .SplClose = NoSplClose,
            .OpenI = NoOpenI,
            .PrepIEx = NoPrepIEx,
            .CloseI = NoCloseD,
            .ReadI = NoReadI,
            .ReadKS = NoReadKS,
            .CountI = NoCountI,
            .WriteI = NoWriteI,
            .InsertI = NoInsertI,
            .UpdateI = NoUpdateI,
            .DeleteI = NoDeleteI,
            .OpenA = NoOpenA,
            .PrepA = NoPrepA,
            .CloseA = NoCloseD,
            .WriteA = NoUpdateI,
            .InsertA = NoInsertA,
            .UpdateA = NoUpdateI,
            .DeleteA = NoDeleteA,
            .ReadA = NoReadA,
            .ReadKG = NoReadKG,
            .FpositA = NoFpositA,
            .RepositA = NoRepositA,
            .WriteF = NoWriteF,
            .DelF = NoDelF,
            .Erase = NoErase,
            .Rename = NoRename,
            .CopyFile = NoCopyFile,
            .Path = NoPath,
            .FindFile = NoFindFile,
            .OpenTheFile = NoFcbVerb,
            .GetFileInfo = NoGetFileInfo,
            .SortIndex = NoSortIndex,
        },
    .index =
        {
            .IsamHasPendingChanges = NothingPending,
            .IsamFlush = NothingToFlush,
            .IcheckOpen = NothingToCheck,
            .VerifyLogInit = NoVerifyLog,
        },
    .utility = {.Dpt2ZorFormat = NameAsItStands,
                .AamCommandLine = NoAamCommandLine,
                .LockWaitCanceled = NoRunToCancel},
    .text = {.WriteRecordBuffer = NoRecordBuffer},
};
