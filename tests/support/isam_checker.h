// isam_checker.h - an independent walker of an index file, written from the
// format tables rather than from the engine: key order, duplicate numbers,
// levels, entry counts, and that the tree, the free list and the
// deleted-record chain together cover every sector past the control area
// exactly once.  Current layout, either byte order, number or byte form.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "indexed/isam_format.h"

namespace fhtest {

struct IsamEntry {
  std::string key;
  uint16_t dup;
  uint32_t drn;
  uint16_t recordLength;
};

struct IsamCheck {
  bool ok = true;
  std::string why;              // the first fault found
  std::vector<IsamEntry> order; // in-order walk of the tree
  IsiHeader h{};
  bool numberForm = false;
  uint16_t rootLevel = 0;
  unsigned rootCount = 0;
  // Tree sectors by sector number (byte position / 512 in either form; the
  // root is 2), with their entries and, below the root, their levels.
  std::map<uint32_t, std::vector<IsamEntry>> sectors;
  std::map<uint32_t, uint16_t> levels;
  // The DRNs on the deleted-record list, head first.
  std::vector<uint32_t> deletedDrns;

  // (key, DRN) in key order.
  std::vector<std::pair<std::string, uint32_t>> Keys() const;
};

// Walks the index file at path; a file it cannot read gives ok false.
IsamCheck CheckIsamFile(const std::string &path);
IsamCheck CheckIsamImage(const std::vector<uint8_t> &file);

} // namespace fhtest
