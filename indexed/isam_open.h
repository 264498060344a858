// isam_open.h - what OPEN, PREP and CLOSE of ISAM files share with the
// rest of the index floor: the default compaction mode, the places in the
// header image that the key specifications fill, and the FCB's ISAM
// requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fhlib.h"

// Automatic compaction when an open asks for neither or both of
// FH_ISAM_COMPACT_ON and FH_ISAM_COMPACT_OFF: on while nonzero.
extern int gDefaultIsiCompactMode;

// The header image fields the key specifications fill (current layout).
constexpr size_t kIsiHdrSelectTests = 64; // 10 x {u16 column, u8 comparison, u8 character}
constexpr size_t kIsiHdrKeyTable = 112;   // 32 x {u16 start (0-based), u16 length}
constexpr size_t kIsiHdrDataName = 240;   // 256 bytes
constexpr size_t kIsiHdrCommandLine = 496; // 528 bytes
constexpr size_t kIsiDataNameField = 256;
constexpr size_t kIsi87DataNameField = 48;
constexpr size_t kIsiCommandField = 528;
constexpr size_t kIsi87CommandField = 256;

// The FCB's optionFlags requests of an ISAM OPEN and PREP.
constexpr uint8_t kOptNoDupKeys = 0x01;    // no duplicate keys
constexpr uint8_t kOptPrepBaseName = 0x02; // PREP stores the data file's base name only
constexpr uint8_t kOptUpperKeys = 0x04;    // keys in upper case

// indexFlags: the FCB's role in a file list, and the list checks passed.
constexpr uint8_t kIdxListRoleMask = 0x03;
constexpr uint8_t kIdxListHead = 0x01;
constexpr uint8_t kIdxListChecked = 0x20;

// Error cells of the key specifications.
enum : int {
  kKeyCellBadChar = 22,      // a character that belongs to no specification
  kKeyCellColumn = 23,       // a range outside 1..record length, or reversed
  kKeyCellOverlap = 24,      // a range overlapping one already in the table
  kKeyCellTooManyKeys = 25,  // more than 32 ranges
  kKeyCellTestCompare = 26,  // a selection test without '=' or '#' and its character
  kKeyCellTestColumn = 27,   // a selection test's column outside the record
  kKeyCellTooManyTests = 28, // more than 10 selection tests
};
