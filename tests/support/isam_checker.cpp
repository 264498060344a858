// isam_checker.cpp - the walk of isam_checker.h.  It takes nothing from the
// engine but the sector codecs and the key comparison, so a fault in how
// the engine links, counts or orders its sectors shows here.
#include "support/isam_checker.h"

#include <set>

#include "indexed/isam_key.h"
#include "support/test_host.h"

namespace fhtest {

namespace {

// Proves an index image sound by visiting its sectors and stopping at the first fault. Run decodes
// the header, which sets the byte order, pointer form and key geometry that the later steps need,
// then walks the tree from sector 2 and checks the keys it collected in order. After that it
// follows the free list and the deleted-record chain. All three claim their sectors in one shared
// set, whose final size shows whether a sector was left out.
struct Walker {
  std::vector<uint8_t> f;
  IsiKeyGeometry g{};
  IsiByteOrder order = kIsiNativeOrder;
  IsamCheck c;
  std::set<uint32_t> seen; // sector numbers of the tree, free list and chain

  // Keeps the reason of the first fault; later calls leave it as it is.
  void Fail(const std::string &why) {
    if (c.ok) c.why = why;
    c.ok = false;
  }
  // The sector number a pointer names; false (and a fault) when it names
  // none.
  bool SectorOf(uint32_t pointer, const char *what, uint32_t *sector) {
    // In number form the pointer is the sector number itself; otherwise it is a byte offset, so 5
    // * kIsiSectorSize names sector 5.
    if (!c.numberForm && pointer % kIsiSectorSize != 0) {
      Fail(std::string(what) + " pointer off the sector grid: " + std::to_string(pointer));
      return false;
    }
    *sector = c.numberForm ? pointer : pointer / kIsiSectorSize;
    return true;
  }
  bool Claim(uint32_t sector, const char *what) {
    if (sector < 4 || uint64_t(sector + 1) * kIsiSectorSize > f.size()) {
      Fail(std::string(what) + " sector outside the file: " + std::to_string(sector));
      return false;
    }
    // A second claim fails whether it comes from another structure or the same one, which also
    // ends a list that loops back on itself.
    if (!seen.insert(sector).second) {
      Fail(std::string(what) + " sector used twice: " + std::to_string(sector));
      return false;
    }
    return true;
  }
  // Walks the subtree at sector p (2 = root), whose level must be below
  // `above`.
  void Walk(uint32_t p, unsigned above, unsigned depth) {
    if (!c.ok) return;
    if (depth > 40) return Fail("too deep");
    if (p != 2 && !Claim(p, "tree")) return;
    IsiTreeSector s{};
    if (IsiTreeSectorDecode(f.data() + size_t(p) * kIsiSectorSize, kIsiSectorSize, &g, order, &s) !=
        FH_OK)
      return Fail("undecodable tree sector " + std::to_string(p));
    if (s.count > g.cKeysPerSector) return Fail("count beyond the sector");
    if (p != 2 && s.count == 0) return Fail("empty sector below the root");
    // Levels must fall strictly on the way down. This also catches a child pointer back to sector
    // 2, which is never claimed: the root's level cannot be below that of its own descendant.
    if (s.level >= above) return Fail("level not below its parent");
    if (p == 2) {
      c.rootLevel = s.level;
      c.rootCount = s.count;
      if (s.count == 0 && (s.level != 0 || s.greaterThan != 0)) return Fail("empty root not bare");
    } else {
      c.levels[p] = s.level;
    }
    // This reference is held while the recursion below adds other sectors, so the container must
    // keep references valid across insertions.
    std::vector<IsamEntry> &mine = c.sectors[p];
    // One pass more than there are keys, for the greaterThan child. With count 2 the order is
    // child 0, key 0, child 1, key 1, last child, so c.order comes out in key order.
    for (unsigned i = 0; i <= s.count; i++) {
      uint32_t child = i < s.count ? s.entries[i].qLessThanSector : s.greaterThan;
      if (child != 0) {
        if (s.level == 0) return Fail("pointer below the bottom level");
        uint32_t sector = 0;
        if (!SectorOf(child, "tree", &sector)) return;
        Walk(sector, s.level, depth + 1);
        if (!c.ok) return;
      }
      if (i < s.count) {
        const IsiKeyEntry &e = s.entries[i];
        // Built with an explicit length, so zero bytes inside a key are kept.
        IsamEntry x{std::string(reinterpret_cast<const char *>(e.key), g.cbKey), e.duplicatID,
                    e.qDataRecordNo, e.cRecordLength};
        c.order.push_back(x);
        mine.push_back(x);
      }
    }
  }
  void Run() {
    if (f.size() % kIsiSectorSize != 0 || f.size() < 4 * kIsiSectorSize)
      return Fail("file size off the grid: " + std::to_string(f.size()));
    if (IsiHeaderDecode(f.data(), f.size(), &c.h) != FH_OK) return Fail("header");
    if (c.h.layout != kIsiLayoutCurrent) return Fail("not the current layout");
    order = static_cast<IsiByteOrder>(c.h.order);
    c.numberForm = IsiNumberForm(&c.h);
    if (IsiKeyGeometryFor(c.h.KeyLength, &g) != FH_OK) return Fail("geometry");
    // The root has no parent; this bound lets its level be anything up to 0xFFFF.
    Walk(2, 0x10000, 0);
    if (!c.ok) return;
    // Key order, and duplicate numbers 0 for the first of a value and
    // rising after it.
    for (size_t i = 0; i < c.order.size(); i++) {
      const IsamEntry &e = c.order[i];
      // Numbers within a value may skip but not repeat: 0, 3, 7 passes, 0, 3, 3 fails, and a value
      // starting at 1 fails. A value that returns after a different one fails the scomp check.
      if (i == 0 || c.order[i - 1].key != e.key) {
        if (e.dup != 0) return Fail("first of a value not numbered 0: " + e.key);
        if (i > 0 && scomp(reinterpret_cast<const uint8_t *>(c.order[i - 1].key.data()),
                           reinterpret_cast<const uint8_t *>(e.key.data()), g.cbKey) >= 0)
          return Fail("keys out of order");
      } else if (e.dup <= c.order[i - 1].dup) {
        return Fail("duplicate numbers not rising: " + e.key);
      }
    }
    if (c.h.activeCount != c.order.size())
      return Fail("active count " + std::to_string(c.h.activeCount) + " for " +
                  std::to_string(c.order.size()) + " keys");
    const size_t sectors = f.size() / kIsiSectorSize;
    // Only kIsiNone ends this list; a pointer of 0 goes on to Claim and fails there, as sectors
    // below 4 are refused.
    for (uint32_t p = c.h.FreeSector; p != kIsiNone;) {
      uint32_t s = 0;
      if (!SectorOf(p, "free", &s) || !Claim(s, "free")) return;
      IsiFreeSector fs{};
      if (IsiFreeSectorDecode(f.data() + size_t(s) * kIsiSectorSize, kIsiSectorSize, order, true,
                              &fs) != FH_OK)
        return Fail("free sector without its mark");
      p = fs.next;
    }
    IsiDDRSector head{};
    if (IsiDDRSectorDecode(f.data() + 3 * kIsiSectorSize, kIsiSectorSize, order, false, &head) !=
        FH_OK)
      return Fail("deleted-record head");
    c.deletedDrns.assign(head.drn, head.drn + head.count);
    // An empty head ends the chain whatever its next holds, and 0 ends it as well as kIsiNone.
    // Sectors hanging from an empty head stay unclaimed and show up in the count below.
    for (uint32_t p = head.count ? head.next : kIsiNone; p != kIsiNone && p != 0;) {
      uint32_t s = 0;
      if (!SectorOf(p, "deleted-record", &s) || !Claim(s, "deleted-record")) return;
      IsiDDRSector d{};
      if (IsiDDRSectorDecode(f.data() + size_t(s) * kIsiSectorSize, kIsiSectorSize, order, true,
                             &d) != FH_OK)
        return Fail("deleted-record sector");
      c.deletedDrns.insert(c.deletedDrns.end(), d.drn, d.drn + d.count);
      p = d.next;
    }
    // Sectors 0 to 3 have fixed places and are never claimed, so a file of 10 sectors needs 6
    // claims. Fewer means a sector that neither the tree nor either list reaches.
    if (seen.size() != sectors - 4)
      Fail("sectors not partitioned: " + std::to_string(seen.size()) + " of " +
           std::to_string(sectors - 4));
  }
};

} // namespace

// Leaves out the duplicate numbers, so a repeated key appears once per record, in tree order.
std::vector<std::pair<std::string, uint32_t>> IsamCheck::Keys() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const IsamEntry &e : order) out.push_back({e.key, e.drn});
  return out;
}

// After a fault the result still holds what was gathered up to it, so look at ok before using the
// keys or counts.
IsamCheck CheckIsamImage(const std::vector<uint8_t> &file) {
  Walker w;
  w.f = file;
  w.Run();
  return w.c;
}

IsamCheck CheckIsamFile(const std::string &path) {
  std::string text = ReadFile(path);
  return CheckIsamImage(std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace fhtest
