// isam_cache.h - the process's cache of ISAM tree sectors, one pool shared
// by every descriptor of this process that is open on the same index file
// (device and inode), so that a sector one FCB writes is what every other
// FCB of the process reads next.
//
// What the cache holds is the file's bytes (in this machine's order): the
// descriptors put in only sectors just read from the file or just written
// to it, and every sector write of this process passes through it.  What
// it cannot see are other processes' changes; for those each file's entry
// keeps the state it is known current for (the header's SpinCntr and the
// header words that move with every change, see isam_io.cpp), and the
// descriptors drop the file's sectors when a re-check finds another state.
//
// Single-threaded like the rest of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The header words an entry is known current for: the bytes from
// NextSeqDRN to the deleted count in the file's byte order (40), or the
// SpinCntr alone in an '87 file (4).
constexpr size_t kIsiWitnessSize = 40;

// The file's entry, made when no descriptor holds the file yet.  0 when
// no entry can be had (the descriptor then works without the cache).
uint16_t IsiCacheJoin(uint64_t dev, uint64_t ino);
// The last descriptor to leave forgets the file's sectors: another file
// may later get the same inode.
void IsiCacheLeave(uint16_t file);

// The SpinCntr the file's sectors are current for, and whether any state
// is known at all.
bool IsiCacheSpin(uint16_t file, uint32_t *spin);
// Sets the state the file's sectors are current for (the spin and the
// witness of n bytes); with drop, the sectors held go first.
void IsiCacheSetState(uint16_t file, uint32_t spin, const uint8_t *witness, size_t n, bool drop);
// Only the spin follows (a change of this process raised it).
void IsiCacheSetSpin(uint16_t file, uint32_t spin);
// True when the witness of n bytes is the one the entry holds.
bool IsiCacheWitnessIs(uint16_t file, const uint8_t *witness, size_t n);

// The sector at pointer, or null.  The bytes stay valid until the next
// call that puts, forgets or drops.
const uint8_t *IsiCacheGet(uint16_t file, uint32_t pointer);
// Keeps a copy of the sector (512 bytes) at pointer.
void IsiCachePut(uint16_t file, uint32_t pointer, const uint8_t *sector);
void IsiCacheForget(uint16_t file, uint32_t pointer);
// Forgets all the file's sectors; the state stays unknown until set.
void IsiCacheDropFile(uint16_t file);

// The size of the file as this process last learnt it, kept by the
// writes of this process and forgotten with the file's sectors.
bool IsiCacheSize(uint16_t file, uint64_t *size);
void IsiCacheSetSize(uint16_t file, uint64_t size);
// A write of this process reached end: a known size grows to it.
void IsiCacheWrote(uint16_t file, uint64_t end);
void IsiCacheForgetSize(uint16_t file);

// Tests: sectors the pool may hold at most, and those it holds of a file.
uint32_t IsiCacheCapacity();
uint32_t IsiCacheHeld(uint16_t file);
