// fcb.h - the vocabulary of the FCB that every file kind shares: the bits
// of its flag bytes, the kind and mode tests, and bit helpers.  The bits a
// host's callbacks keep in step are named in include/fh_records.h.
#pragma once

#include <stdint.h>

#include "fhlib.h"

// bufferFlags
constexpr uint8_t kBufPositioned = 0x01; // positioned for a write or update
constexpr uint8_t kBufXml = 0x02;
constexpr uint8_t kBufEof = 0x04;        // end of file reached
constexpr uint8_t kBufEor = FH_BUFFER_EOR; // end of the current record reached
constexpr uint8_t kBufCurrent = 0x10;    // buffer holds the current record
constexpr uint8_t kBufDirty = 0x20;
constexpr uint8_t kBufNew = 0x40;        // new record: old slot not read
constexpr uint8_t kBufIndexPos = 0x80;

// fileFlags
constexpr uint8_t kFileRepeatOnce = 0x01;
constexpr uint8_t kFileInFilepi = 0x02;
constexpr uint8_t kFileCompressed = FH_FILE_COMPRESSED;
constexpr uint8_t kFileCompressNow = FH_FILE_COMPRESS_NOW;
constexpr uint8_t kFileWriteAtEof = 0x20;
constexpr uint8_t kFileFixed = FH_FILE_FIXED;
constexpr uint8_t kFileSeqStarted = 0x80;

// stateFlags
constexpr uint8_t kStateIndexPos = 0x01;
constexpr uint8_t kStateUpdateCallback = 0x02;
constexpr uint8_t kStateUntouched = 0x08;
constexpr uint8_t kStatePrepUntouched = 0x10;

// optionFlags
constexpr uint8_t kOptUpperCase = 0x08;    // deliver characters in upper case
constexpr uint8_t kOptCharPosRef = FH_OPTION_CHARPOS_REF;
constexpr uint8_t kOptOperationLock = 0x20;
constexpr uint8_t kOptEorPending = 0x40;
constexpr uint8_t kOptSeqAdvanced = 0x80;

// recordState
constexpr uint8_t kRecDeleted = 0x01;
constexpr uint8_t kRecSeqLocked = 0x02;
constexpr uint8_t kRecUpdateMode = 0x04;
constexpr uint8_t kRecHostMark = 0x08;
constexpr uint8_t kRecNoSpool = 0x20;
constexpr uint8_t kRecOutsideTrans = 0x40;
constexpr uint8_t kRecInTrans = 0x80;

// lockFlags
constexpr uint8_t kLockRecordMode = 0x10;
constexpr uint8_t kLockThisRecord = 0x20;
constexpr uint8_t kLockTaken = 0x40;

// lockMode
constexpr uint8_t kModeTemporary = 0x01;
constexpr uint8_t kModeSingle = 0x02;
constexpr uint8_t kModeWait = 0x04;
constexpr uint8_t kModeFilepiIndex = 0x20;

// indexFlags
constexpr uint8_t kIdxRecordWritten = 0x08; // an index's data record went out
constexpr uint8_t kIdxEorAdded = 0x40;      // it got its end-of-record bytes
constexpr uint8_t kIdxUpdateKeeps = 0x80;   // UPDATE keeps the old characters (mode 2)

// Sets or clears bits of a flag byte.
inline void SetBits(uint8_t &flags, uint8_t bits) { flags = static_cast<uint8_t>(flags | bits); }
inline void ClearBits(uint8_t &flags, uint8_t bits) { flags = static_cast<uint8_t>(flags & ~bits); }

// The file kind in the top bits of stateFlags.
inline uint8_t FcbKind(const FCB *fcb) { return fcb->stateFlags & FH_KIND_MASK; }
inline bool IsText(const FCB *fcb) { return FcbKind(fcb) == FH_KIND_TEXT; }
inline bool IsIsam(const FCB *fcb) { return FcbKind(fcb) == FH_KIND_ISAM; }
inline bool IsAam(const FCB *fcb) { return FcbKind(fcb) == FH_KIND_AAM; }
inline bool IsPrint(const FCB *fcb) { return FcbKind(fcb) == FH_KIND_PRINT; }

// A closed-but-kept FCB keeps a descriptor number that may since have been
// reused by another open: only the reopen verb may look at it.
inline bool FcbIsOpen(const FCB *fcb) {
  return fcb && fcb->fd != 0 && !(fcb->modeBits & FH_MODE_CLOSEDKEPT);
}
inline bool FcbShared(const FCB *fcb) { return (fcb->modeBits & FH_MODE_SHARED) != 0; }
inline bool FcbExclusive(const FCB *fcb) {
  return (fcb->modeBits & FH_MODE_EXCLUSIVE) != 0;
}
inline bool FcbFixed(const FCB *fcb) { return (fcb->fileFlags & kFileFixed) != 0; }
inline bool FcbInFilepi(const FCB *fcb) { return (fcb->fileFlags & kFileInFilepi) != 0; }
inline bool FcbSharedOutsideFilepi(const FCB *fcb) { return FcbShared(fcb) && !FcbInFilepi(fcb); }
inline bool FcbRecordLockMode(const FCB *fcb) {
  return (fcb->lockFlags & kLockRecordMode) != 0;
}
