// isam_io.h - the descriptor of an open ISAM index (IsiFD), the reading
// and writing of single sectors with their checks, retries and byte-order
// translation, the in-memory control images (header, root, head of the
// deleted-record list) with their dirty bits, the re-checks after another
// process changed the file, the parent stack and a small sector cache.
//
// All index I/O goes through TransLseek, TransRead and TransWrite, so an
// index that joined a transaction is served from the transaction's pages.
//
// Results ("engine results") are 0 for success, -1 not found, the negative
// of an I-code's BCD byte (-0x60 for I60), or one of two full status words
// (I58, I27).  IsiStatus turns one into the verbs' status.
//
// Images in memory are always in this machine's byte order: a file of the
// other order is translated after every read, and every write sends a
// translated copy.  The format itself is indexed/isam_format.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"
#include "indexed/isam_cache.h"
#include "indexed/isam_format.h"

// ---- Engine results --------------------------------------------------------

constexpr int kIsiOk = 0;
constexpr int kIsiNotFound = -1;
constexpr int kIsiErrHeader = -0x15;     // not the index the descriptor describes
constexpr int kIsiErrOsType = -0x20;     // header made for another operating-system type
constexpr int kIsiErrMark = -0x37;       // free-sector or deleted-record mark, lost parent
constexpr int kIsiErrEnd = -0x56;        // end of file not found, or below the recorded end
constexpr int kIsiErrRead = -0x60;       // sector or control sectors not read in full
constexpr int kIsiErrWrite = -0x61;      // sector write failed
constexpr int kIsiErrStackFull = -0x62;  // more than 18 parents
constexpr int kIsiErrStackEmpty = -0x63; // climbed above the root
constexpr int kIsiErrDdrCount = -0x65;   // deleted-record count out of range
constexpr int kIsiErrTooFar = -0x99;     // position beyond what a 32-bit pointer holds
constexpr int kIsiI58 = FH_I58;          // a tree sector failed its checks
constexpr int kIsiI27 = FH_I27;          // a read failed inside a transaction

// The verbs' status of an engine result: 0, 0x4900 - r for a negative r,
// a full status word as it is.
inline FhErrorCode IsiStatus(int r) {
  return r < 0 ? static_cast<FhErrorCode>(0x4900 - r) : static_cast<FhErrorCode>(r);
}

// The host's extended error text (33 bytes), formatted and cut to fit.
void IsiSetExtError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- The descriptor ----------------------------------------------------------

// stateA
constexpr uint8_t kIsiAHeaderDirty = 0x01;
constexpr uint8_t kIsiARootDirty = 0x02;
constexpr uint8_t kIsiAHeadDirty = 0x04;
constexpr uint8_t kIsiADirtyMask = 0x07;
constexpr uint8_t kIsiAReleaseDrn = 0x08;    // give a deleted key's DRN back
constexpr uint8_t kIsiARepositioning = 0x10;
constexpr uint8_t kIsiAAfterSectorEnd = 0x20; // one past the last entry of a sector
constexpr uint8_t kIsiAUpperKeys = 0x40;
constexpr uint8_t kIsiANoDupKey = 0x80;
// stateB
constexpr uint8_t kIsiBAppend = 0x01;         // DRNs of deleted records never reused
constexpr uint8_t kIsiBBeforeFirst = 0x02;
constexpr uint8_t kIsiBAfterLast = 0x04;
constexpr uint8_t kIsiBNotReturned = 0x08;    // the current entry was not returned yet
constexpr uint8_t kIsiBSwapped = 0x10;        // file in the other byte order
constexpr uint8_t kIsiBBlockAlloc = 0x40;     // grow eight sectors at a time
constexpr uint8_t kIsiBNumberForm = 0x80;
// stateC
constexpr uint8_t kIsiC87 = 0x01;
constexpr uint8_t kIsiC87Variant = 0x02;
constexpr uint8_t kIsiCNoCompaction = 0x04;

// The FCB's lockFlags bits of an '87 index.
constexpr uint8_t kFcbIndex87 = 0x04;
constexpr uint8_t kFcbIndex87Variant = 0x08;

// The working entry: a key entry as the engine builds and compares it.
struct IsiPrevEntry {
  uint32_t qDataRecordNo;
  uint32_t qLessThanSector;
  uint16_t duplicatID;
  uint16_t cRecordLength;
  uint8_t key[kIsiMaxKeyLength + 2]; // up to 150 bytes, NUL behind them
};

// The runtime engine's searches stop at 18 parents; the compactor's tree
// walk uses the 19th slot too.
constexpr unsigned kIsiStackSlots = 19;
constexpr unsigned kIsiStackLimit = 18;

// One per open index, owned by the caller (the FCB's kindBlock; the host
// allocates FH_ISIFD_SIZE bytes).  The first four fields have the order and
// types of the FCB's first four, so the descriptor can stand as the U
// area's error FCB and the index path is then the failing name.  The
// pointer fields point into the descriptor itself (IsiInit sets them), so a
// descriptor is never copied; the engine addresses the arrays directly and
// keeps the pointers for whoever dumps the descriptor.  Layout pinned by
// static assertions in isam_io.cpp.
struct IsiFD {
  int32_t fd;                   //    0 index descriptor, 0 when closed (IsiHandle)
  char *path;                   //    4 resolved index path (heap, owned)
  uint16_t pathLength;          //    8 including its NUL
  uint8_t modeBits;             //   10 FH_MODE_*: exclusive, shared, read only, ShareNF
  uint8_t spare11;
  uint32_t qSpinCntr;           //   12 the header's SpinCntr as last seen by a search
  uint8_t stateA;               //   16 kIsiA*
  uint8_t stateB;               //   17 kIsiB*
  uint8_t stateC;               //   18 kIsiC*
  uint8_t valueKnown;           //   19 which of valueFirstDrn, valuePrevDrn hold: kIsiValue*
  uint64_t qLFA;                //   20 byte position of the sector I/O in progress
  uint32_t qCurrentSector;      //   28 pointer of the sector in the tree buffer
  uint32_t rootPointer;         //   32 ISI_ROOT_SEC: 2, 1024, or 512 ('87)
  uint32_t headPointer;         //   36 3, 1536, or 1024 ('87)
  uint32_t sectorSize;          //   40 512
  uint8_t *ioBuffer;            //   44 buffer of the I/O in progress
  uint16_t readLength;          //   48
  uint16_t writeLength;         //   50
  uint16_t currentEntryNumber;  //   52 1-based, in the tree buffer
  uint16_t cbKey;               //   54 KeyLength
  uint16_t cbTotalKey;          //   56 entry length
  uint16_t cKeysPerSector;      //   58 500 / cbTotalKey
  uint16_t cbTxtOpSize;         //   60 data slot: TxtRecLen + end-of-record length
  uint16_t currentRecordLength; //   62 cRecordLength of the last search's entry
  uint16_t pStack;              //   64 parents on qStack
  uint16_t spare66;
  uint8_t *currentEntry;        //   68 entry in the tree buffer
  uint8_t *treeBuffer;          //   72 -> treeData
  uint8_t *extraBuffer;         //   76 -> extraData
  uint8_t *HeaderBuffer;        //   80 -> control: header 1024, root 512, head 512
  uint8_t *rootImage;           //   84 -> control + 1024
  uint8_t *headImage;           //   88 -> control + 1536
  uint32_t NextSeqDRN;          //   92 the header's NextSeqDRN as of the last search
  uint32_t qStack[kIsiStackSlots]; // 96 parent pointers from the root down
  IsiPrevEntry Prev;            //  172 the working entry

  // Storage the pointers above designate, and the engine's own state.
  uint8_t treeData[kIsiSectorSize];   //  336
  uint8_t extraData[kIsiSectorSize];  //  848
  uint8_t control[kIsiControlSize];   // 1360 images in file order, this machine's byte order
  uint64_t fileDev;             // 3408 identity of the file fd was opened on (IsiAttach)
  uint64_t fileIno;             // 3416
  uint32_t spare3424;
  uint16_t loadedLength;        // 3428 control bytes read then: 1536 or 2048 (0 none)
  uint16_t reopenCount;         // 3430 descriptors replaced by a reopen
  uint16_t cacheFile;           // 3432 the file's entry in the process's sector cache, 0 none
  uint8_t witnessLength;        // 3434 bytes of loadedWitness that hold (0: none known)
  uint8_t spare3435;
  // The header words (file order) as the images were read or last written:
  // while the file's are the same, no other process has changed the index.
  uint8_t loadedWitness[kIsiWitnessSize]; // 3436
  uint8_t spareCache[4184];     // 3476 (room once taken by a sector cache in the descriptor)
  // What a re-find needs beyond Prev, since duplicate numbers do not keep
  // their order when a value's first keys go (the next one becomes 0): the
  // DRN of the value's number 0 seen when Prev was reached, and of the
  // entry of Prev's value returned just before Prev.
  uint32_t valueFirstDrn;       // 7660
  uint32_t valuePrevDrn;        // 7664
};

// valueKnown: valueFirstDrn holds; valuePrevDrn holds, left behind by a
// step forward (it lies before Prev) or backward (after Prev).
constexpr uint8_t kIsiValueFirst = 0x01;
constexpr uint8_t kIsiValuePrevForward = 0x02;
constexpr uint8_t kIsiValuePrevBackward = 0x04;
constexpr uint8_t kIsiValueSeen = 0x08; // Prev came from the tree, not from a search key

// Zeroes the descriptor and points its buffers at its own storage; sector
// size 512.  Nothing is open.
void IsiInit(IsiFD *fd);

// Hangs an open descriptor of the index file on an initialised IsiFD: the
// descriptor (moved to 3 or above when it is below), a heap copy of the
// path, the open mode, and the file's device and inode, against which a
// reopen is checked.  0; FH_U09 out of memory; FH_I15 not a regular file;
// the FhIOErr status of a failed fstat or move.  On failure the descriptor
// is closed and the IsiFD holds none.
FhErrorCode IsiAttach(IsiFD *fd, int osFd, const char *path, uint8_t modeBits);

// IsiFree (exported, include/fhlib.h) closes the index descriptor through
// the per-file table, frees the path and clears the whole descriptor.

// ---- Positions ---------------------------------------------------------------

// The byte position of a sector pointer in the descriptor's pointer form.
inline uint64_t IsiLfaOf(const IsiFD *fd, uint32_t pointer) {
  return IsiSectorOffset(pointer, (fd->stateB & kIsiBNumberForm) != 0);
}

// The end of the index file in pointer units, its size rounded up to the
// 512-byte grid (the next sector to grow into), and the number of whole
// sectors in it (the most links a chain of sectors can have).  Checks the
// header's recorded end of file: nonzero and above the real end gives
// -0x56 with "EofErr:%08Xh > %08Xh" and error cell 90.  A byte-form end at
// or past 4 GiB cannot be a pointer: -0x99.  A failed seek: -0x56.
int IsiFileEnd(IsiFD *fd, uint32_t *endUnits, uint32_t *sectorCount);

// ---- Header image ------------------------------------------------------------

// A u32 or u16 of the header image (offsets kIsiHdr*, isam_format.h).
uint32_t IsiHeaderU32(const IsiFD *fd, size_t offset);
uint16_t IsiHeaderU16(const IsiFD *fd, size_t offset);
// Changes a u32 of the header image and marks the header dirty.
void IsiSetHeaderU32(IsiFD *fd, size_t offset, uint32_t value);

// ---- Sector I/O --------------------------------------------------------------

// secread's kinds.
enum : int {
  kSecReadOk = 0,
  kSecReadError = 1, // the read failed (detail: the error cell)
  kSecReadShort = 2, // fewer bytes than asked (detail: the count)
  kSecReadBadFd = 3, // bad descriptor, not reopened (detail: the descriptor)
  kSecReadSeek = 4,  // the seek failed otherwise (detail: the error cell)
};

// Seeks to qLFA and reads readLength bytes into ioBuffer.  A descriptor
// closed behind the library's back (EBADF) is reopened by path once,
// outside transactions and unless options bit 0x40 is set.  A failure sets
// the extended error text "SECRD:%08Xh %sERR:%Xh".  Counts isamSectorReads.
// Bytes read, or -1 (kind 1, 3 or 4).
int32_t secread(IsiFD *fd, int *kind, int32_t *detail);

// secread of a sector-aligned qLFA, with the retries of a short read: once
// more when the file has grown to cover the sector, else through a
// descriptor reopened by path, keeping whichever descriptor read in full.
// A qLFA off the sector grid: "SECRD:%08Xh Invalid LFA!", errno 0, -1
// without any read.  Bytes read or -1; a full read after a retry clears
// errno and the extended error text, a failed retry leaves the first
// failure's.
int32_t ReadSectorChecked(IsiFD *fd);

// Seeks to qLFA and writes writeLength bytes from ioBuffer, taking up short
// writes.  A failure sets "SECWR:%08Xh WINERR:%Xh" (the error cell) or
// "SECWR:%08Xh SIZERR:%Xh" (the bytes written).  Counts isamSectorWrites.
// Bytes written, or -1.
int32_t secwrite(IsiFD *fd);

// What ReadExtraSector checks and how a sector of the other byte order is
// translated.
enum IsiSectorCheck : int {
  kIsiCheckNone = 0, // no test: a free sector (its link is translated)
  kIsiCheckDdr = 1,  // deleted-record sector: marks (not in '87 files), count 1..126
  kIsiCheckTree = 2, // tree sector, verified
};

// Reading sectors.  The root pointer is served from the root image, the
// head pointer (not by ReadTreeSector) from the head image; any other
// pointer must be a sector past the control sectors (else an invalid LFA,
// -0x60) and is read from the file or from the cache.  A tree sector whose
// count exceeds cKeysPerSector is never taken: I58, errno and error cell
// 20 (ReadTreeSector), 21 (ReadSector), 22 (ReadExtraSector).  A sector
// not read in full: I27 inside a transaction whose error cell holds a
// detail code above 100, else -0x60.
int ReadTreeSector(IsiFD *fd, uint32_t pointer);
// REQUIRES: buffer null (the tree buffer) or 512 writable bytes.
int ReadSector(IsiFD *fd, uint32_t pointer, uint8_t *buffer = nullptr);
// Into the extra buffer.  kIsiCheckDdr: bad marks -0x37 (cell 92), a count
// outside 1..126 -0x65 (cell 34).
int ReadExtraSector(IsiFD *fd, uint32_t pointer, int check);
// A deleted-record sector into the head image, only once it passed its
// checks: bad marks -0x37 (cell 93), count outside 1..126 -0x65 (cell 32).
// The caller marks the head dirty.
int ReadNewDDRSector(IsiFD *fd, uint32_t pointer);

// Writing sectors.  The root and head pointers change their image and set
// its dirty bit; any other pointer must be a sector past the control
// sectors; a failed or short write, a pointer that names no such sector,
// or a sector no reader would take (a tree count beyond the sector, a
// deleted-record count above 126) is -0x61.  WriteExtraSector's kind says
// how a copy is translated for a file of the other byte order (kIsiCheck*).
int WriteTreeSector(IsiFD *fd, uint32_t pointer);
int WriteExtraSector(IsiFD *fd, uint32_t pointer, int kind);

// ---- Control sectors ---------------------------------------------------------

// Reads the control sectors of an index already open: length 2048 header,
// root and head, anything shorter header and root (1536).  The bytes are
// read aside, checked (a header that no longer describes the index the
// descriptor was opened on -0x15, a root count beyond the sector I58) and
// translated before they replace the images; a failure leaves the images
// as they were.  A short read: I27 (as above) or -0x60.
int ReadControlSectors(IsiFD *fd, uint32_t length);
// The same for an '87 file: 512, 1024 or 1536 bytes at 0 as length asks
// (below 1024: -0x60), converted to the current layout.  *nRead (may be
// null) gets the bytes read.
int ReadControlSectorsFor87(IsiFD *fd, uint32_t length, uint32_t *nRead);
// The first read of a freshly attached index, always the whole 2048-byte
// control area whatever length says (the open asks for 2048), once and
// without the retries of a short read: recognises the layout
// (isam_format.h), refuses a bad header (-0x15, -0x20 with error cell 10),
// a short read (-0x60) and a bad root (I58) - when the layout cannot be
// recognised the bytes read are copied into the control image for the
// open's redirect-record test - and sets up
// the descriptor from the header: byte order, '87 bits (also the FCB's
// lockFlags when fcb is given), pointer form, root and head pointers, key
// geometry, cbTxtOpSize from the header's end-of-record type, qSpinCntr,
// NextSeqDRN, upper-case, no-duplicates and append bits, position before
// the first key.  *nRead gets the bytes read.
int ReadControlSectorsForOpen(FCB *fcb, IsiFD *fd, uint32_t length, uint32_t *nRead);

// Writing the control images.  WriteHeaderSector writes the header at 0,
// then the root image when the root is dirty, then the head image when the
// root and the head are dirty (an '87 file through WriteHeaderSector87: a
// 512-byte '87 header, root at 512, head at 1024), clearing the bit of each
// piece written in full.  WriteRootSector writes the root image, and the
// head image after it when the head is dirty; WriteDDRSector the head
// image.  0 or -0x61.
int WriteHeaderSector(IsiFD *fd);
int WriteHeaderSector87(IsiFD *fd);
int WriteRootSector(IsiFD *fd);
int WriteDDRSector(IsiFD *fd);
// Writes what is dirty: header, then root, then head; the first failure.
int IsamFlush(IsiFD *fd);

// ---- Re-checks ---------------------------------------------------------------

// Images that hold changes not yet written (any dirty bit) are the truth
// and are never read over: an FCB opened exclusive or inside a FILEPI
// group keeps its changes in memory until it flushes, and no other process
// can have changed the file meanwhile.  Otherwise each re-check reads, in
// one read, the header words every change moves (NextSeqDRN to the deleted
// count, SpinCntr among them; SpinCntr alone in an '87 file); while they
// are the ones the images were read at or last written with, the images
// stand and nothing more is read; else the control sectors are read again
// (IcheckOpen: length bytes, the read re-checks: header and root), and
// when they show a state the process's cache was not kept for, the cached
// sectors of the file go (isam_cache.h).  Then, when
// qSpinCntr differs from the header's SpinCntr, the position is reset:
// qCurrentSector = root, NextSeqDRN = the header's, the first entry of the
// tree buffer, an empty parent stack.
int IcheckOpen(IsiFD *fd, uint32_t length);
int IcheckOpenForRead(IsiFD *fd);
// Before changes: IcheckOpen(length) when the FCB is in a transaction, or
// shared and outside a FILEPI group; otherwise 0.
int IcheckOpenIfBadHeader(FCB *fcb, IsiFD *fd, uint32_t length);
// Before reads: IcheckOpenForRead when the FCB is in a transaction, or not
// exclusive and outside a FILEPI group; otherwise 0.
int IcheckOpenForReadIfBadHeader(FCB *fcb, IsiFD *fd);

// ---- Parent stack ------------------------------------------------------------

// 0, or -0x62 with 18 parents already on the stack.
int PushSector(IsiFD *fd, uint32_t pointer);
// The top parent into *pointer, or -0x63 when the stack is empty (a depth
// beyond the stack's slots counts as empty and is reset).
int PopSector(IsiFD *fd, uint32_t *pointer);
// Pops, reads the parent into the tree buffer, makes it qCurrentSector and
// stands on its first entry.
int ReadPrevSector(IsiFD *fd);

// ---- Sector cache ------------------------------------------------------------

// Forgets every cached sector of the descriptor's file (for every
// descriptor of this process on it).
void IsiCacheDrop(IsiFD *fd);
// The size of the index file: as the cache knows it while the descriptor's
// view of the index is the cache's (every write of this process keeps it;
// a change of another process drops it with the sectors), else from a seek
// to the end.  -1 with errno when the seek fails.
int64_t IsiIndexSize(IsiFD *fd);
// The tree sector at pointer as the cache holds it, in this machine's
// order, when the descriptor's view of the index is the cache's; else null.
// Never read from the file: a caller without the index lock asks this.
const uint8_t *IsiCachedTree(IsiFD *fd, uint32_t pointer);
// The tree sector at pointer in the cache itself, with the checks
// ReadTreeSector makes, for a walk that only looks at it: no copy.  Null
// with *rc kIsiNotFound when the cache does not hold it (read it then), or
// with the failure of its checks.  Valid until the next sector is read,
// written or cached.
const uint8_t *PeekTreeSector(IsiFD *fd, uint32_t pointer, int *rc);
// Into the tree buffer from the cache alone, as ReadTreeSector would read
// it; kIsiNotFound when the cache does not hold it.
int ReadTreeSectorCached(IsiFD *fd, uint32_t pointer);
