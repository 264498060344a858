// isam_info.cpp - information about an open ISAM file.
#include "indexed/isam_info.h"

#include <string.h>

#include "core/fcb.h"
#include "indexed/isam_io.h"

namespace {

// Gives null for a null FCB, one not of the ISAM kind or one without its block. A closed index
// still gets its descriptor; Rechecked turns that case away where it matters.
IsiFD *Descriptor(FCB *fcb) {
  if (!fcb || !IsIsam(fcb) || !fcb->kindBlock) return nullptr;
  return static_cast<IsiFD *>(fcb->kindBlock);
}

// The images as they stand after a re-check: I05 for a closed index, the
// re-check's status when it failed.
FhErrorCode Rechecked(IsiFD *fd, bool recheck) {
  // Tested even when no re-check is wanted, so a closed index never answers from old images.
  // Descriptor 0 counts as closed.
  if (fd->fd <= 0) return FH_I05;
  if (!recheck) return FH_OK;
  return IsiStatus(IcheckOpen(fd, kIsiControlSize));
}

uint16_t RootLevel(const IsiFD *fd) {
  // The root image stands right behind the header image and was put in this machine's order when
  // it was loaded.
  return IsiGetU16(fd->control + kIsiHeaderSize + kIsiTreeLevel, kIsiNativeOrder);
}

// The version word a summary gives: an '87 image was converted to the
// current layout, whose word tells only the byte order.
uint16_t SummaryVersion(const IsiFD *fd) {
  uint16_t word = IsiHeaderU16(fd, kIsiHdrVersion);
  if (!(fd->stateC & kIsiC87)) return word;
  return word == kIsiVersion ? kIsi87Version : kIsi87VersionSwapped;
}

// memcpy, since the caller's byte buffer need not be aligned for the integer.
void Put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }
void Put16(uint8_t *at, uint16_t v) { memcpy(at, &v, 2); }

constexpr size_t kHdrSignature = 0;
constexpr size_t kHdrDataName = 240;
constexpr size_t kHdrCommand = 496;
// 496 + 528 = 1024, so the command field ends where the header image does.
constexpr size_t kCommandField = 528;
constexpr size_t kNameBytes = 255;

} // namespace

FhErrorCode IsamInfoCurrentKey(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  *length = 0;
  if (capacity) out[0] = 0;
  if (!fcb || !fcb->kindBlock || capacity == 0) return FH_I05;
  const IsiFD *fd = static_cast<const IsiFD *>(fcb->kindBlock);
  size_t n = fd->Prev.key[0] ? fd->cbKey : 0;
  if (n > kIsiMaxKeyLength) n = kIsiMaxKeyLength;
  // Capacity 0 was turned away above, so the subtraction cannot wrap. A 20-byte key with capacity
  // 16 gives 15 bytes and the NUL at out[15].
  if (n >= capacity) n = capacity - 1;
  memcpy(out, fd->Prev.key, n);
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return 0;
}

FhErrorCode IsamInfoIndexName(FCB *fcb, char *out, size_t capacity, uint32_t *length) {
  if (length) *length = 0;
  if (out && capacity) out[0] = 0;
  IsiFD *fd = Descriptor(fcb);
  if (!fd || !out || capacity == 0 || !length) return FH_I05;
  size_t n = fd->path ? strnlen(fd->path, capacity - 1) : 0;
  // The empty string keeps memcpy's source non-null when there is no path, though n is then 0.
  memcpy(out, fd->path ? fd->path : "", n);
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return FH_OK;
}

FhErrorCode IsamInfoCounter(FCB *fcb, IsamCounter which, uint32_t *value) {
  if (value) *value = 0;
  IsiFD *fd = Descriptor(fcb);
  if (!fd || !value) return FH_I05;
  bool recheck = which != kIsamDepth || (!FcbInFilepi(fcb) && !FcbExclusive(fcb));
  FhErrorCode st = Rechecked(fd, recheck);
  if (st) return st;
  // A value outside the enum matches no case and leaves the 0 set at entry, with FH_OK.
  switch (which) {
  case kIsamDepth: *value = RootLevel(fd); break;
  case kIsamSpin: *value = IsiHeaderU32(fd, kIsiHdrSpinCntr); break;
  case kIsamActive: *value = IsiHeaderU32(fd, kIsiHdrActiveCount); break;
  case kIsamDeleted: *value = IsiHeaderU32(fd, kIsiHdrDeletedCount); break;
  }
  return FH_OK;
}

FhErrorCode IsamInfoKindBits(FCB *fcb, uint32_t *bits) {
  if (bits) *bits = 0;
  IsiFD *fd = Descriptor(fcb);
  if (!fd || !bits) return FH_I05;
  // Taken from the state bits alone, without Rechecked. A current-layout index with sector-number
  // pointers gives 0x01 + 0x10 + 0x40 = 0x51.
  uint32_t v = 0x01;
  v |= (fd->stateC & kIsiC87) ? 0x20 : 0x10;
  if (fd->stateB & kIsiBNumberForm) v |= 0x40;
  *bits = v;
  return FH_OK;
}

FhErrorCode IsamInfoSummary(FCB *fcb, IsamSummary form, uint8_t *out, size_t capacity,
                            uint32_t *length) {
  if (length) *length = 0;
  if (!out || capacity < kIsamSummaryCapacity || !length) return FH_I05;
  // Cleared and measured before the descriptor and re-check tests, so their failures return 289
  // zero bytes.
  memset(out, 0, kIsamSummaryLength);
  *length = kIsamSummaryLength;
  IsiFD *fd = Descriptor(fcb);
  if (!fd) return FH_I05;
  FhErrorCode st = Rechecked(fd, true);
  if (st) return st;

  const uint8_t *h = fd->control;
  size_t at = 0;
  Put32(out + at, IsiHeaderU32(fd, kIsiHdrActiveCount));
  Put32(out + at + 4, IsiHeaderU32(fd, kIsiHdrDeletedCount));
  at += 8;
  if (form == kIsamSummaryFull) {
    Put32(out + at, IsiHeaderU32(fd, kIsiHdrSpinCntr));
    Put32(out + at + 4, RootLevel(fd));
    Put32(out + at + 8, IsiHeaderU32(fd, kIsiHdrNextSeqDRN));
    at += 12;
  }
  Put16(out + at, SummaryVersion(fd));
  Put16(out + at + 2, IsiHeaderU16(fd, kIsiHdrTxtRecLen));
  Put16(out + at + 4, IsiHeaderU16(fd, kIsiHdrKeyLength));
  out[at + 6] = h[kIsiHdrFlag1];
  out[at + 7] = h[kIsiHdrFlag2];
  memcpy(out + at + 8, h + kHdrSignature, 4);
  at += 12;
  // The name ends one byte before the command line (32 + 255 = 287 in the full form); that byte
  // keeps its zero from the memset.
  memcpy(out + at, h + kHdrDataName, kNameBytes);

  const size_t textAt = form == kIsamSummaryFull ? kIsamSummaryFullText : kIsamSummaryShortText;
  const char *command = reinterpret_cast<const char *>(h + kHdrCommand);
  // Stops at 527 bytes if the field has no NUL. The full form then needs 288 + 527 + 1 = 816
  // bytes, exactly kIsamSummaryCapacity.
  size_t n = strnlen(command, kCommandField - 1);
  memcpy(out + textAt, command, n);
  out[textAt + n] = 0;
  // Zero up to the length the answer states, past the text of the short form.
  size_t stated = kIsamSummaryLength + n;
  // The short form's text and NUL end at 277 + n, so 12 bytes are cleared up to 289 + n; in the
  // full form both ends meet and nothing is cleared.
  if (textAt + n + 1 < stated) memset(out + textAt + n + 1, 0, stated - (textAt + n + 1));
  *length = static_cast<uint32_t>(stated);
  return FH_OK;
}
