// text_open.cpp - OPEN, PREP and CLOSE of text files: the name goes to the
// host for expansion, remote names to the file manager client, local files
// are opened with the open-mode lock, and the end-of-record bytes are
// settled from the request and the file's own contents.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_table.h"
#include "core/record_locks.h"
#include "core/errors.h"
#include "core/sys.h"
#include "text/text_internal.h"
#include "core/upper.h"

static_assert(O_CREAT == 0x40, "the create flag of the opens is the system's O_CREAT");
static_assert(sizeof(FmanagerInfo) <= sizeof(GlobalFhData::scratchArea),
              "a redirect record is read into scratchArea");

namespace {

// The end-of-record type that open flags 0x0F ask for, -1 when none.
int RequestedEor(uint32_t flags) {
  switch (flags & FH_OPEN_EOR_MASK) {
  case 0x01: return 0;
  case 0x02: return 1;
  case 0x04: return 2;
  case 0x08: return 3;
  default: return -1;
  }
}

// Records a failed OPEN or PREP: the FCB and the name it failed on.
void RecordOpenFailure(FCB *fcb, const char *name) {
  pGlobalU->errorFcb = fcb;
  FhMoveNameToUFcbName(FH_NAME_ONLY, name);
}

// The closing of a descriptor goes through the file table, which keeps
// this process's other locks on the file alive.
int CloseDescriptor(FCB *fcb) {
  int rc = FileTableClose(fcb);
  return rc;
}

void RemoveFile(FCB *fcb) {
  if (fcb->path) (void)SysUnlink(fcb->path);
}

// The first bytes of a file could be a redirect record naming a remote
// file: when they are, the local file is dropped and the remote one opened.
// Returns 1 with *status set when the open went remote.
int FollowRedirect(FCB *fcb, uint32_t flags, FhErrorCode *status) {
  if (!gFhUpper.remote.CheckForMfdSize(fcb->cachedEof, nullptr)) return 0;
  char *area = pGlobalFhData->scratchArea;
  const uint32_t kRecord = sizeof(FmanagerInfo);
  if (TransLseek(fcb->fd, 0, SEEK_SET) < 0) return 0;
  int32_t n = TransRead(fcb->fd, area, kRecord);
  if (n != static_cast<int32_t>(kRecord) || !gFhUpper.remote.CheckForMfdSize(fcb->cachedEof, area)) return 0;
  FmanagerInfo info;
  memcpy(&info, area, sizeof info);
  (void)CloseDescriptor(fcb);
  fcb->fd = 0;
  *status = gFhUpper.remote.OpenD(fcb, &info, flags);
  return 1;
}

} // namespace

int OPENF(FCB *fcb, const char *name, int create) {
  if (!fcb || !name) {
    errno = ENOENT;
    return -1;
  }
  char local[FH_NAME_MAX];
  size_t length = strnlen(name, FH_NAME_MAX);
  if (length >= FH_NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(local, name, length + 1);
  int fd = FhPathOpen(fcb, local, O_RDWR | create, 1);
  if (fd < 0 && (fcb->modeBits & FH_MODE_READONLY)) {
    memcpy(local, name, length + 1);
    fd = FhPathOpen(fcb, local, O_RDONLY | create, 1);
  }
  if (fd < 0) return -1;
  // Descriptor 0 would read as "not open" in the FCB; it is moved up and
  // closed through the file table, so other FCBs of the file keep their locks.
  fd = FileTableMoveOffZero(fd);
  if (fd < 0) return -1;
  (void)SysFcntl(fd, F_SETFD, FD_CLOEXEC);
  struct stat st;
  fcb->inodeLow = SysFstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0;
  fcb->fd = fd;
  FileTableAdd(fcb);
  return 0;
}

FhErrorCode FhOpenFile(FCB *fcb, const char *name, uint32_t flags, int create) {
  SetOutsideTransactions(fcb, flags);
  fcb->optionFlags |= kOptCharPosRef;
  fcb->modeBits = ModeBitsFromFlags(flags);
  if (fcb->recordLength == 0) fcb->recordLength = 256;
  if (fcb->slotSize == 0) fcb->slotSize = fcb->recordLength;

  if (OPENF(fcb, name, create) != 0) {
    FhErrorCode st = FhIOErr();
    TxtFree(fcb);
    return st;
  }
  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0 || TransLseek(fcb->fd, 0, SEEK_SET) < 0) {
    FhErrorCode st = FhIOErr();
    TxtFree(fcb);
    return st;
  }
  fcb->cachedEof = size;

  if (!fcb->bufferBlock) {
    uint32_t bytes = uint32_t{fcb->slotSize} + 4;
    if ((fcb->stateFlags & FH_KIND_MASK) == FH_KIND_AAM && !FcbFixed(fcb)) bytes = bytes * 2 + 2;
    void *block = OsMalloc(bytes);
    if (!block) {
      // The file is open by now: it goes, with its open-mode lock.
      TxtFree(fcb);
      return FH_U09;
    }
    memset(block, 0, bytes);
    fcb->bufferBlock = block;
    fcb->bufferSize = bytes;
    fcb->recordBuffer = static_cast<uint8_t *>(block) + 2;
  }
  fcb->targetPos = 0;
  fcb->bufferPos = 0;
  fcb->recordPos = 0;
  fcb->charPos = 0;
  fcb->column = 0;
  fcb->bufferOffset = 0;
  fcb->validBytes = 0;
  fcb->firstDirty = 0xFFFF;
  return TextLock(fcb);
}

void InitEor(FCB *fcb) {
  static const uint8_t kEor[4][3] = {{1, 13, 0}, {2, 13, 10}, {1, 10, 0}, {2, 10, 13}};
  if (fcb->eorType > 3) return;
  fcb->eorLength = kEor[fcb->eorType][0];
  fcb->eorByte1 = kEor[fcb->eorType][1];
  fcb->eorByte2 = kEor[fcb->eorType][2];
}

int AutoDetectEor(FCB *fcb, uint8_t *buffer, int chunk, uint32_t flags) {
  fcb->firstDirty = 0xFFFF;
  int requested = RequestedEor(flags);
  fcb->eorType = requested >= 0 ? static_cast<uint8_t>(requested)
                                : (pGlobalFhData ? pGlobalFhData->defaultEorType : 2);
  if (!pGlobalFhData || !pGlobalFhData->eorAutoDetect || fcb->hostFileCode == 6) return 0;

  int64_t size = TransLseek(fcb->fd, 0, SEEK_END);
  if (size < 0) return -1;
  // Each chunk is read together with the byte before it, so that a CR LF
  // or LF CR split across two chunks is still seen as one pair.
  int64_t step = chunk > 1 ? chunk - 1 : 1;
  int64_t end = size;
  while (end > 0) {
    int64_t first = end > step ? end - step : 0;
    int64_t from = first > 0 ? first - 1 : 0;
    uint32_t count = static_cast<uint32_t>(end - from);
    if (TransLseek(fcb->fd, from, SEEK_SET) < 0) return -1;
    int32_t n = TransRead(fcb->fd, buffer, count);
    if (n != static_cast<int32_t>(count)) {
      if (n >= 0) FhSetErrorNumber(0); // the file shrank under the scan
      return -1;
    }
    for (int64_t p = end - 1; p >= first; p--) {
      uint8_t b = buffer[p - from];
      int before = p > 0 ? buffer[p - 1 - from] : -1;
      int detected;
      if (b == 10)
        detected = before == 13 ? 1 : 2;
      else if (b == 13)
        detected = before == 10 ? 3 : 0;
      else
        continue;
      fcb->eorType = static_cast<uint8_t>(detected);
      return requested >= 0 && requested != detected ? -2 : 0;
    }
    end = first;
  }
  return 0;
}

int SetEorType(FCB *fcb, uint32_t flags) {
  int rc = 0;
  if (fcb->optionFlags & kOptEorPending) {
    fcb->optionFlags &= static_cast<uint8_t>(~kOptEorPending);
    rc = AutoDetectEor(fcb, reinterpret_cast<uint8_t *>(pGlobalFhData->scratchArea), 100, flags);
  } else {
    int requested = RequestedEor(flags);
    if (requested >= 0 && requested != fcb->eorType) rc = -2;
  }
  InitEor(fcb);
  return rc;
}

extern "C" {

namespace {

// The host's expansion of the name into scratchArea: the expanded name, or
// null with *status set.  The remote-name record goes behind the name when
// there is room; a longer name keeps the record apart rather than let it
// run past the area.
char *ExpandName(FCB *fcb, const char *name, uint8_t prep, FmanagerInfo **info,
                 FhErrorCode *status) {
  GlobalFhData *g = pGlobalFhData;
  if (!g->BuildNameFnc) {
    RecordOpenFailure(fcb, name);
    *status = FH_I80;
    return nullptr;
  }
  int built = g->BuildNameFnc(fcb, name, 0, 0, prep, 1);
  if (built) {
    RecordOpenFailure(fcb, name);
    *status = static_cast<FhErrorCode>(built);
    return nullptr;
  }
  char *expanded = g->scratchArea;
  size_t length = strnlen(expanded, sizeof g->scratchArea);
  if (length == sizeof g->scratchArea) {
    expanded[sizeof g->scratchArea - 1] = 0;
    RecordOpenFailure(fcb, expanded);
    *status = FH_I11;
    return nullptr;
  }
  static FmanagerInfo apart;
  size_t infoAt = (length + 5) & ~size_t{3};
  *info = infoAt + sizeof(FmanagerInfo) <= sizeof g->scratchArea
              ? reinterpret_cast<FmanagerInfo *>(expanded + infoAt)
              : &apart;
  return expanded;
}

// An open that fails after the descriptor was had: the FCB is freed and
// its name recorded.
FhErrorCode FailOpened(FCB *fcb, FhErrorCode status) {
  FhMoveNameToUFcbName(fcb, nullptr);
  pGlobalU->errorFcb = fcb;
  TxtFree(fcb);
  return status;
}

// The end of record is known: fixed slots take their end-of-record bytes,
// and the buffer starts as a blank record.
FhErrorCode SetUpRecords(FCB *fcb) {
  UArea *u = pGlobalU;
  InitEor(fcb);
  if (FcbFixed(fcb)) {
    uint32_t slot = uint32_t{fcb->slotSize} + fcb->eorLength;
    uint32_t record = uint32_t{fcb->recordLength} + (u->eorInsideLength ? fcb->eorLength : 0);
    if (slot > 0xFFFF || record > 0xFFFF) {
      // No slot of that size can be described.
      FhSetErrorNumber(0);
      return FH_I80;
    }
    fcb->slotSize = static_cast<uint16_t>(slot);
    fcb->recordLength = static_cast<uint16_t>(record);
  }
  return 0;
}

void BlankBuffer(FCB *fcb) {
  if (pGlobalU->eorInsideLength) return;
  uint32_t capacity = TextBufferCapacity(fcb);
  uint32_t blanks = fcb->recordLength < capacity ? fcb->recordLength : capacity;
  memset(fcb->recordBuffer, ' ', blanks);
  if (FcbFixed(fcb) && blanks + fcb->eorLength <= capacity) {
    fcb->recordBuffer[blanks] = fcb->eorByte1;
    if (fcb->eorLength == 2) fcb->recordBuffer[blanks + 1] = fcb->eorByte2;
  }
}

} // namespace

FhErrorCode FhOpenD(FCB *fcb, const char *name, uint32_t flags, uint8_t prep) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!fcb || !g || !u) return FH_I05;
  u->errorFileName[0] = 0;
  fcb->lastRecordPos = -1;
  fcb->connection = nullptr;
  SetOutsideTransactions(fcb, flags);

  FmanagerInfo *info = nullptr;
  FhErrorCode st = 0;
  char *expanded = ExpandName(fcb, name, prep, &info, &st);
  if (!expanded) return st;

  FCB *redirectable = (flags & FH_OPEN_NO_REDIRECT) ? nullptr : fcb;
  int remote = gFhUpper.remote.ScanForFmanagerInfo(expanded, info, redirectable, prep ? 2 : 1);
  if (remote < 0) {
    RecordOpenFailure(fcb, expanded);
    return FH_I11;
  }
  if (!remote && prep && redirectable) remote = gFhUpper.remote.CheckForMfdFile(fcb, expanded, info);
  if (remote) {
    fcb->fd = 0;
    return prep ? gFhUpper.remote.PrepD(fcb, info, flags) : gFhUpper.remote.OpenD(fcb, info, flags);
  }

  FhInitFcb(fcb);
  st = FhOpenFile(fcb, expanded, flags, prep ? O_CREAT : 0);
  if (st) {
    char tried[sizeof g->lastNameTried];
    size_t n = strnlen(g->lastNameTried, sizeof tried - 1);
    memcpy(tried, g->lastNameTried, n);
    tried[n] = 0;
    // The open-mode lock fails after a successful open, when no name was
    // left behind as tried: the expanded name is still the one.
    RecordOpenFailure(fcb, n ? tried : expanded);
    return st;
  }

  if (!prep) {
    FhErrorCode redirected;
    if (FollowRedirect(fcb, flags, &redirected)) return redirected;
  }

  int detected = AutoDetectEor(fcb, reinterpret_cast<uint8_t *>(g->scratchArea), 100, flags);
  if (detected < 0) {
    st = detected == -2 ? FH_I19 : FhIOErr();
    FailOpened(fcb, st);
    if (detected == -2) FhSetErrorNumber(30);
    return st;
  }
  st = SetUpRecords(fcb);
  if (st) return FailOpened(fcb, st);
  if (prep) fcb->stateFlags |= kStatePrepUntouched;
  fcb->stateFlags |= kStateUntouched;

  FhErrorCode result = EndOpen(fcb);
  BlankBuffer(fcb);
  fcb->xmlPos = 0;
  return result;
}

FhErrorCode FhSetEor(FCB *fcb, int eorType) {
  if (!FcbIsOpen(fcb)) return FH_I05;
  if (fcb->connection) return gFhUpper.remote.SetEor(fcb, eorType);
  fcb->eorType = static_cast<uint8_t>(eorType);
  InitEor(fcb);
  return 0;
}

FhErrorCode FhCloseD(FCB *fcb, int closeMode) {
  UArea *u = pGlobalU;
  if (!fcb) return FH_I05;
  if (fcb->fd == 0 || !u) return 0;
  bool keep = u->closeKeepsFcb != 0;

  if (fcb->connection) {
    FhErrorCode r = 0;
    if (u->closeLogsOff) {
      (void)gFhUpper.remote.Logoff(fcb->connection);
      fcb->fd = 0;
    } else {
      r = gFhUpper.remote.CloseD(fcb, closeMode);
    }
    if (keep && u->closeKeepsFcb != 2) return r;
    if (FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
    // A remote handle is no local descriptor: nothing here may close it.
    fcb->fd = 0;
    TxtFree(fcb);
    return r;
  }

  // A kept FCB's descriptor was closed already and its number may belong
  // to another open by now; closing it again only releases the FCB.
  if (fcb->modeBits & FH_MODE_CLOSEDKEPT) {
    if (!keep) TxtFree(fcb);
    return 0;
  }

  // The first failure is the answer; the close still runs to the end.
  FhErrorCode result = 0;
  if (fcb->bufferFlags & kBufDirty) result = static_cast<FhErrorCode>(BufferWrite(fcb, fcb->bufferOffset));
  if (closeMode == 4) closeMode = 0;

  if (closeMode == 2 && FcbExclusive(fcb)) {
    if (UnlockFH(fcb, 0, SEEK_CUR) != 0) {
      FhErrorCode st = FhIOErr();
      u->errorFcb = fcb;
      FhMoveNameToUFcbName(fcb, nullptr);
      return result ? result : st;
    }
    RemoveFile(fcb);
    if (CloseDescriptor(fcb) != 0 && !result) result = FhIOErr();
    fcb->fd = 0;
  } else if (!keep && (fcb->stateFlags & kStatePrepUntouched) && !u->closeLogsOff) {
    // PREP made the file and nothing was done with it since.
    RemoveFile(fcb);
    if (CloseDescriptor(fcb) != 0 && !result) result = FhIOErr();
    fcb->fd = 0;
  } else {
    // A read-only file outside FILEPI holds no share lock to release.
    bool plainReadOnly = (fcb->modeBits & FH_MODE_READONLY) && !FcbInFilepi(fcb);
    if (!plainReadOnly) {
      if (!keep && FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
      if (UnlockFH(fcb, 0, SEEK_CUR) != 0 && !result) result = FhIOErr();
    }
    if (CloseDescriptor(fcb) != 0) {
      if (!result) result = plainReadOnly ? FH_I00 : FhIOErr();
      fcb->fd = 0;
    } else if (keep) {
      fcb->modeBits |= FH_MODE_CLOSEDKEPT;
    } else {
      fcb->fd = 0;
    }
  }

  if (!keep) {
    if (result) {
      u->errorFcb = fcb;
      FhMoveNameToUFcbName(fcb, nullptr);
    }
    // However the file went, the FCB about to be zeroed may not stay in
    // the group: the members behind it would fall off the list with their
    // group locks, and the list would point at an FCB the caller may free.
    if (FcbInFilepi(fcb)) (void)FhFilepiRemoveFcb(fcb);
    TxtFree(fcb);
  }
  return result;
}

} // extern "C"

int DeleteIfLastFile(FCB *fcb) {
  GlobalFhData *g = pGlobalFhData;
  if (FcbExclusive(fcb) && (fcb->recordState & kRecHostMark)) {
    int32_t fd = fcb->fd;
    fcb->fd = 0;
    int answer = (g && g->ListCheckFnc) ? g->ListCheckFnc(0, fd, 0) : 0;
    if (answer) {
      // The file stays, and so does the FCB's hold on its descriptor.
      fcb->fd = fd;
      return answer;
    }
    RemoveFile(fcb);
    fcb->fd = fd;
    if (fd > 0) (void)CloseDescriptor(fcb);
    fcb->fd = 0;
    return 0;
  }
  RemoveFile(fcb);
  if (fcb->fd > 0) (void)CloseDescriptor(fcb);
  fcb->fd = 0;
  return 0;
}

uint8_t ModeBitsFromFlags(uint32_t flags) {
  uint32_t mode = flags & FH_OPEN_MODE_MASK;
  if (mode & FH_OPEN_EXCLUSIVE) return FH_MODE_EXCLUSIVE;
  if (mode & FH_OPEN_READONLY) return FH_MODE_READONLY;
  if (mode & FH_OPEN_LOCKCHECK) return FH_MODE_SHARED | FH_MODE_LOCKCHECK;
  if (pGlobalFhData && pGlobalFhData->sharedOpenNoCheck) return FH_MODE_SHARED;
  return FH_MODE_SHARED | FH_MODE_LOCKCHECK;
}

void SetOutsideTransactions(FCB *fcb, uint32_t flags) {
  if (flags & FH_OPEN_NO_TRANS)
    fcb->recordState |= kRecOutsideTrans;
  else
    fcb->recordState &= static_cast<uint8_t>(~kRecOutsideTrans);
}

FhErrorCode EndOpen(FCB *fcb) {
  UArea *u = pGlobalU;
  FhErrorCode result = FcbSharedOutsideFilepi(fcb) ? ShareCls(fcb, 1) : 0;
  if (result) {
    u->errorFcb = fcb;
    FhMoveNameToUFcbName(fcb, nullptr);
  } else {
    u->errorFcb = nullptr;
  }
  return result;
}
