// test_constants.h - the values and small helpers that every suite spells
// the same way: the lock bytes of the lock space the test host sets up,
// the end-of-record requests of a text open, and numbers as text.
#pragma once

#include <stdint.h>

#include <string>

namespace fhtest {

// A number in decimal, for the commands to another process and for traces.
inline std::string Num(int64_t v) { return std::to_string(v); }

// The lock space as BindTestHost sets it up: the open-mode lock on the
// last byte of the offsets, the index-update lock on the two bytes from
// indexLockOffset.  Spelled out here rather than taken from the library,
// so that the tests say where the locks must be.
constexpr int64_t kOpenModeByte = INT64_MAX;
constexpr int64_t kIndexLock = INT64_MAX - 2;

// The end-of-record request of a text open: the low four bits of its
// flags (0 asks for none and takes what the file or the host says).
constexpr uint32_t kOpenCr = 0x01;
constexpr uint32_t kOpenCrLf = 0x02;
constexpr uint32_t kOpenLf = 0x04;
constexpr uint32_t kOpenLfCr = 0x08;

} // namespace fhtest
