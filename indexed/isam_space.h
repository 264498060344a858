// isam_space.h - the reusable space of an ISAM index: index sectors taken
// from the free list or by growing the file, and given back to it; data
// record numbers (DRNs) taken from the deleted-record list or from
// NextSeqDRN, given back, removed when a record comes back, and looked up.
//
// Results are engine results (isam_io.h).  The functions that hand out a
// sector pointer or a DRN return the result and put the value through an
// out-parameter: a byte-form pointer or DRN may use all 32 bits, so no
// value of the pointer's range is free to stand for a failure.
//
// Everything read from the file is untrusted: a free-list link or a
// deleted-record link that cannot name a sector, a chain longer than the
// file has sectors, or a count out of range gives a status; no walk runs
// longer than the file has sectors.
#pragma once

#include <stdint.h>

#include "fhlib.h"
#include "indexed/isam_io.h"

// Engine results of this file besides those of isam_io.h.
constexpr int kIsiErrDrnCheck = -0x52; // the data slot of a DRN holds a live record
constexpr int kIsiErrDrnHigh = -0x64;  // a DRN given back is not below NextSeqDRN

// Sectors added at a time under block allocation.
constexpr uint32_t kIsiBlockSectors = 8;

// ---- Index sectors -----------------------------------------------------------

// With block allocation on (stateB kIsiBBlockAlloc) and an empty free list,
// appends eight free sectors on the sector grid, linked in file order and
// marked, and makes the first of them the free list's head.  Otherwise, or
// when its buffer (the host's sectorAllocTable, kept for the process's
// life) cannot be had, nothing.  0; -0x56 end of file not found or below
// the recorded end ("EofErr:%08Xh > %08Xh", error cell 90); -0x61 write;
// -0x99 growth past what a 32-bit pointer holds.
int AllocateSectorBlock(IsiFD *fd);

// A sector for the caller (*pointer; 0 on failure): the head of the free
// list, else the sector at the end of the file, which is grown by one
// zeroed sector on the grid.  The caller writes the sector's content.  A
// free sector without its mark (accepted only in '87 variant files) or
// whose link names no sector: -0x37 ("FreeErr:%08Xh", error cell 91); a
// read failure as the readers give it; growth failures as above.
int AllocateSector(IsiFD *fd, uint32_t *pointer);

// Puts a sector at the front of the free list: written as a free sector
// (the extra buffer is used), then made the list's head.  The root, the
// head of the deleted-record list, a pointer off the grid or into the
// control sectors, and one past the end of the file are refused (-0x61)
// with nothing changed; -0x56 when the end cannot be found.
int ReleaseSector(IsiFD *fd, uint32_t pointer);

// ---- Data record numbers -------------------------------------------------------

// A DRN for a new record (*drn; 0 on failure).  Deleted-record list empty
// (or an append file): the header's NextSeqDRN, which becomes the
// descriptor's NextSeqDRN snapshot, while the header's moves on by 1 (number
// form) or by the record's slot (byte form).  List not empty: the newest
// entry of the head; the head emptied is refilled from the next sector of
// the chain, which goes on the free list.
//
// The DRN check is armed while the host's isamWriteFcb is set and checkDrn
// is on: a DRN from NextSeqDRN whose record position lies below the data
// file's cached end (-0x52, "WDRN:%08Xh", cell 21), or a DRN from the list
// whose data slot is not all NUL bytes (-0x52, "DDRN:%08Xh", cell 20) is
// refused; a refused DRN stays on the list.  Every path disarms the check
// (isamWriteFcb cleared).  A head count outside 1..126: -0x65 (cell 31);
// a listed DRN not below NextSeqDRN: -0x65 (cell 30); -0x99 when NextSeqDRN
// would pass 32 bits.
int AllocateDRN(IsiFD *fd, uint32_t *drn);

// Gives Prev.qDataRecordNo back: appended to the head of the deleted-record
// list; a full head (126) first moves to a new sector that becomes the
// head's link.  Nothing for an append file.  -0x64 (cell 30) for a DRN not
// below NextSeqDRN; -0x65 (cell 31) for a head count above 126.
int DeallocateDRN(IsiFD *fd);

// Writes the head image as the sector at pointer (a translated copy in a
// file of the other byte order).  -0x61 for a failed write or a pointer
// that is the root, the head or no sector.
int WriteDDRCopy(IsiFD *fd, uint32_t pointer);

// Removes drn from the deleted-record list when it is there (0 either
// way); an emptied sector is refilled from the next one or unlinked, and
// the sector that falls out goes on the free list; the header's deleted
// count drops by one.  A chain with a bad link, mark or count, or longer
// than the file has sectors: -0x37 or -0x65.
int EraseDRN(IsiFD *fd, uint32_t drn);

// 1 when drn is on the deleted-record list and scanOnly is 0; 0 when it is
// not, or always with scanOnly, after the whole chain was checked; or the
// failure of a sector of the chain as for EraseDRN.
int CheckDRN(IsiFD *fd, uint32_t drn, int scanOnly);
