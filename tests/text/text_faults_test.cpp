// text_faults_test.cpp - the text verbs when the system fails them: writes
// that fail, fall short or find the disk full, truncations, locks, closes
// and opens that fail, injected through the library's system-call seam.
// After each fault the verb must report a failure (or have taken the fault
// up and succeeded), the file must hold its old bytes or the complete new
// record, never a part of it, and the FCB must go on working.  The files
// are written by hand and read back by another program (cat), so that no
// close in this process drops the FCB's locks.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_injection.h"
#include "support/test_host.h"
#include "support/text_fixture.h"

namespace {

using fhtest::Host;
using fhtest::RunCommand;
using fhtest::SysFaults;

constexpr uint32_t kShared = fhtest::kOpenLf;
constexpr uint32_t kExclusive = fhtest::kOpenLf | FH_OPEN_EXCLUSIVE;

// Fixed records of 8 characters and LF (slots of 9), or variable records
// with LF; written out by hand.
const std::string kFixedFile = "ALPHA   \nBRAVO   \nCHARLIE \n";
const std::string kVariableFile = "alpha\nbravo\ncharlie\n";

// How a case opens the file, and what it holds at the start.
struct Layout {
  uint32_t flags;
  bool fixed;
  const std::string &file;
};
const Layout kSharedFixed{kShared, true, kFixedFile};
const Layout kExclusiveFixed{kExclusive, true, kFixedFile};
const Layout kSharedVariable{kShared, false, kVariableFile};
const Layout kExclusiveVariable{kExclusive, false, kVariableFile};

std::string Contents(const std::string &path) { return RunCommand("cat '" + path + "'"); }

// A fault plan.  first is the number of the call, of the kind the plan
// names, that the first fault hits (1: the verb's first call of it).
struct Fault {
  const char *name;
  std::function<void(SysFaults &, uint32_t first)> arm;
  bool takenUp; // the library gets over it: the verb succeeds
  bool partial; // part of the bytes go out before the failure
};

// The write the plan names fails with error, doing nothing; after EINTR
// the write is made again.
Fault WriteFails(const char *name, int error) {
  return {name, [error](SysFaults &f, uint32_t n) { f.Fail(kSysWrite, n, error); }, error == EINTR,
          false};
}

// The write the plan names takes only keep bytes; with thenError the write
// of the rest fails.
Fault WriteShort(const char *name, size_t keep, int thenError = 0) {
  return {name,
          [=](SysFaults &f, uint32_t n) {
            f.Shorten(kSysWrite, n, keep);
            if (thenError)
              f.Fail(kSysWrite, n + 1, thenError);
          },
          keep > 0 && thenError == 0, keep > 0 && thenError != 0};
}

const std::vector<Fault> &WriteFaults() {
  static const std::vector<Fault> kFaults = {
      WriteFails("write fails with EIO", EIO),
      WriteFails("write finds the disk full", ENOSPC),
      WriteFails("write interrupted before it wrote", EINTR),
      WriteShort("write takes nothing and says nothing", 0),
      WriteShort("short write", 3),
      WriteShort("short write, then the disk is full", 3, ENOSPC),
      WriteShort("short write, then EIO", 3, EIO),
  };
  return kFaults;
}

class TextFaults : public fhtest::OneTextFileTest {
protected:
  // The file by hand, opened into a fresh FCB.
  FCB &Start(const Layout &l) {
    fhtest::WriteFile(path_, l.file);
    return Open(path_, l.flags, l.fixed ? 8 : 0, l.fixed);
  }

  // Runs verb under the fault; the trace goes into failure messages.
  template <typename Verb> FhErrorCode UnderFault(const Fault &fault, uint32_t first, Verb verb) {
    SysFaults faults;
    fault.arm(faults, first);
    FhErrorCode rc = verb();
    trace_ = faults.Describe();
    return rc;
  }

  // The FCB works after the fault: a record written at the end, or next
  // in sequence, goes in right behind what the file holds (not behind
  // records that never got there), and the close writes and closes.
  void NextVerbWorks(FCB &f, const Layout &l, const std::string &before, int64_t rn = FH_RN_EOF) {
    ASSERT_EQ(Write(f, rn, "NEXT"), 0) << trace_;
    ASSERT_EQ(FhCloseD(&f, 0), 0);
    EXPECT_EQ(Contents(path_), before + (l.fixed ? "NEXT    \n" : "NEXT\n"));
  }

  // The same through a new open, after a fault that closed the FCB.
  void ReopenWorks(const Layout &l, const std::string &before) {
    FCB &again = Open(path_, l.flags, l.fixed ? 8 : 0, l.fixed);
    NextVerbWorks(again, l, before);
  }

  std::string trace_;
};

// WRITE in sequence and by number, shared and exclusive, under every write
// fault.  A shared write goes out before the verb returns; an exclusive
// file keeps a record in its buffer until the buffer moves (a fixed slot
// holds one record, so that is during the WRITE) or the file is closed.
// A write that fails after part of an appended record went out cuts the
// file back to its old end.
TEST_F(TextFaults, WriteKeepsTheOldBytesOrTheWholeRecord) {
  const std::string gap(18, ' '); // records 3 and 4 of a write at 5: blanks
  struct Case {
    const char *name;
    const Layout &layout;
    int64_t rn;
    int readFirst;            // READs in sequence before the WRITE
    const char *kept;         // a record written before, kept in an exclusive buffer
    uint32_t firstWrite;      // the write call the fault hits first
    bool overwrites;          // the record lands on bytes the file holds
    bool atClose;             // the record stays in the buffer until CLOSE
    std::string after;        // the file with the record in it
    std::string pending = ""; // what the buffer still keeps after a WRITE that worked
  } cases[] = {
      {"shared, at the end", kSharedFixed, FH_RN_EOF, 0, nullptr, 1, false, false,
       kFixedFile + "DELTA   \n"},
      {"shared, in sequence behind the last record", kSharedFixed, FH_RN_NEXT, 3, nullptr, 1, false,
       false, kFixedFile + "DELTA   \n"},
      {"shared, by number past the end: the gap fails", kSharedFixed, 5, 0, nullptr, 1, false,
       false, kFixedFile + gap + "DELTA   \n"},
      {"shared, by number past the end: the record fails", kSharedFixed, 5, 0, nullptr, 2, false,
       false, kFixedFile + gap + "DELTA   \n"},
      {"shared, by number over a record", kSharedFixed, 1, 0, nullptr, 1, true, false,
       "ALPHA   \nDELTA   \nCHARLIE \n"},
      {"shared variable, at the end", kSharedVariable, FH_RN_EOF, 0, nullptr, 1, false, false,
       kVariableFile + "DELTA\n"},
      {"exclusive, at the end", kExclusiveFixed, FH_RN_EOF, 0, nullptr, 1, false, false,
       kFixedFile + "DELTA   \n"},
      {"exclusive, by number past the end", kExclusiveFixed, 5, 0, nullptr, 1, false, false,
       kFixedFile + gap + "DELTA   \n"},
      {"exclusive, by number over a record", kExclusiveFixed, 1, 0, nullptr, 1, true, false,
       "ALPHA   \nDELTA   \nCHARLIE \n"},
      {"exclusive variable, at the end: written by CLOSE", kExclusiveVariable, FH_RN_EOF, 0,
       nullptr, 1, false, true, kVariableFile + "DELTA\n"},
      {"exclusive variable, the buffer moves to the end: kept records go", kExclusiveVariable,
       FH_RN_EOF, 0, "kept", 1, false, false, kVariableFile + "kept\n", "DELTA\n"},
  };
  for (const Case &c : cases) {
    for (const Fault &fault : WriteFaults()) {
      // A write over bytes the file holds cannot be taken back once part
      // of it is out: the old bytes are gone.  The disk cannot be full
      // for it, only a device error can stop it halfway.
      if (c.overwrites && fault.partial)
        continue;
      SCOPED_TRACE(std::string(c.name) + "; " + fault.name);
      FCB &f = Start(c.layout);
      for (int i = 0; i < c.readFirst; i++)
        ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
      if (c.kept) {
        ASSERT_EQ(Write(f, FH_RN_EOF, c.kept), 0);
      }
      FhErrorCode rc = UnderFault(fault, c.firstWrite, [&] {
        FhErrorCode w = Write(f, c.rn, "DELTA");
        if (!c.atClose || w != 0)
          return w;
        EXPECT_EQ(Contents(path_), c.layout.file) << "kept in the buffer";
        return FhCloseD(&f, 0);
      });
      const std::string &expected = fault.takenUp ? c.after : c.layout.file;
      if (fault.takenUp)
        EXPECT_EQ(rc, 0) << trace_;
      else
        EXPECT_EQ(rc, FH_I08) << trace_;
      EXPECT_EQ(Contents(path_), expected) << trace_;
      if (c.atClose) {
        EXPECT_EQ(f.fd, 0) << "the close closes even when its flush fails";
        ReopenWorks(c.layout, expected);
        continue;
      }
      if (c.rn >= 0) {
        // The record read back is the file's, not what the buffer was
        // left holding.
        ASSERT_EQ(Read(f, c.rn), 0);
        size_t slot = static_cast<size_t>(c.rn) * 9;
        EXPECT_EQ(Host().readRecord, slot < expected.size() ? expected.substr(slot, 8) : "");
        NextVerbWorks(f, c.layout, expected);
      } else {
        NextVerbWorks(f, c.layout, expected + (fault.takenUp ? c.pending : ""), FH_RN_NEXT);
      }
    }
  }
}

// UPDATE rewrites the record read last in place: shared at once, an
// exclusive fixed slot as its buffer moves, an exclusive variable record
// at CLOSE.
TEST_F(TextFaults, UpdateKeepsTheOldRecordOrTheNewOne) {
  struct Case {
    const char *name;
    const Layout &layout;
    const char *text;
    bool atClose;
    std::string after;
  } cases[] = {
      {"shared fixed", kSharedFixed, "BX", false, "ALPHA   \nBX      \nCHARLIE \n"},
      {"exclusive fixed", kExclusiveFixed, "BX", false, "ALPHA   \nBX      \nCHARLIE \n"},
      {"shared variable", kSharedVariable, "BRAVO", false, "alpha\nBRAVO\ncharlie\n"},
      {"exclusive variable: written by CLOSE", kExclusiveVariable, "BRAVO", true,
       "alpha\nBRAVO\ncharlie\n"},
  };
  for (const Case &c : cases) {
    for (const Fault &fault : WriteFaults()) {
      if (fault.partial)
        continue; // an overwrite, as above
      SCOPED_TRACE(std::string(c.name) + "; " + fault.name);
      FCB &f = Start(c.layout);
      // The second record, by number for fixed slots, in sequence for
      // variable ones.
      if (c.layout.fixed) {
        ASSERT_EQ(Read(f, 1), 0);
      } else {
        ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
        ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
      }
      ASSERT_EQ(Host().readRecord, c.layout.fixed ? "BRAVO   " : "bravo");
      FhErrorCode rc = UnderFault(fault, 1, [&] {
        FhErrorCode u = Update(f, c.text, 1);
        if (!c.atClose || u != 0)
          return u;
        return FhCloseD(&f, 0);
      });
      const std::string &expected = fault.takenUp ? c.after : c.layout.file;
      EXPECT_EQ(rc, fault.takenUp ? 0 : FH_I08) << trace_;
      EXPECT_EQ(Contents(path_), expected) << trace_;
      if (c.atClose) {
        ReopenWorks(c.layout, expected);
        continue;
      }
      // The record read again is the file's, not what the buffer was left
      // holding.
      if (c.layout.fixed) {
        ASSERT_EQ(Read(f, 1), 0);
        EXPECT_EQ(Host().readRecord, expected.substr(9, 8));
      } else {
        ASSERT_EQ(FhRepositD(&f, 6, 0), 0);
        ASSERT_EQ(Read(f, FH_RN_NEXT), 0);
        EXPECT_EQ(Host().readRecord, expected.substr(6, 5));
      }
      NextVerbWorks(f, c.layout, expected);
    }
  }
}

// DELETE NUL-fills a fixed slot at once, shared or exclusive; its failure
// is I53 whatever the system said.
TEST_F(TextFaults, DeleteKeepsTheRecordOrClearsItWhole) {
  const Layout layouts[] = {kSharedFixed, kExclusiveFixed};
  const std::string deleted = "ALPHA   \n" + std::string(9, '\0') + "CHARLIE \n";
  for (const Layout &l : layouts) {
    for (const Fault &fault : WriteFaults()) {
      if (fault.partial)
        continue; // an overwrite, as above
      SCOPED_TRACE(std::string(l.flags == kShared ? "shared; " : "exclusive; ") + fault.name);
      FCB &f = Start(l);
      FhErrorCode rc = UnderFault(fault, 1, [&] { return FhDeleteD(&f, 0, 1); });
      const std::string &expected = fault.takenUp ? deleted : kFixedFile;
      EXPECT_EQ(rc, fault.takenUp ? 0 : FH_I53) << trace_;
      EXPECT_EQ(Contents(path_), expected) << trace_;
      NextVerbWorks(f, l, expected);
    }
  }
}

// WEOF cuts the file under a tail lock; whatever of the lock, the size
// and the truncation fails, the file keeps its length.  A busy tail lock
// is waited for; an interrupted call is made again.
TEST_F(TextFaults, WeofCutsTheFileOrLeavesIt) {
  const Layout layouts[] = {kSharedFixed, kExclusiveFixed};
  const std::vector<Fault> faults = {
      {"ftruncate fails with EIO", [](SysFaults &f, uint32_t) { f.Fail(kSysFtruncate, 1, EIO); },
       false, false},
      {"ftruncate interrupted", [](SysFaults &f, uint32_t) { f.Fail(kSysFtruncate, 1, EINTR); },
       true, false},
      {"fstat fails", [](SysFaults &f, uint32_t) { f.Fail(kSysFstat, 1, EIO); }, false, false},
      {"tail lock fails with EIO", [](SysFaults &f, uint32_t) { f.Fail(kSysLock, 1, EIO); }, false,
       false},
      {"tail lock finds no lock records",
       [](SysFaults &f, uint32_t) { f.Fail(kSysLock, 1, ENOLCK); }, false, false},
      {"tail lock busy twice", [](SysFaults &f, uint32_t) { f.Fail(kSysLock, 1, EAGAIN, 2); }, true,
       false},
      {"tail lock interrupted", [](SysFaults &f, uint32_t) { f.Fail(kSysLock, 1, EINTR); }, true,
       false},
  };
  const std::string cut = "ALPHA   \n";
  for (const Layout &l : layouts) {
    for (const Fault &fault : faults) {
      SCOPED_TRACE(std::string(l.flags == kShared ? "shared; " : "exclusive; ") + fault.name);
      FCB &f = Start(l);
      FhErrorCode rc = UnderFault(fault, 1, [&] { return FhWeofD(&f, 1); });
      const std::string &expected = fault.takenUp ? cut : kFixedFile;
      if (fault.takenUp)
        EXPECT_EQ(rc, 0) << trace_;
      else
        EXPECT_NE(rc, 0) << trace_;
      EXPECT_EQ(Contents(path_), expected) << trace_;
      // The cut again, now without the fault, and a record behind it.
      ASSERT_EQ(FhWeofD(&f, 1), 0);
      NextVerbWorks(f, l, cut);
    }
  }
}

// CLOSE writes what an exclusive file keeps in its buffer, then closes:
// a failure of either is its answer, and the FCB is closed all the same.
TEST_F(TextFaults, CloseReportsAFailedFlushOrClose) {
  const Fault closeFails{"close fails with EIO (the descriptor goes all the same)",
                         [](SysFaults &f, uint32_t) { f.Fail(kSysClose, 1, EIO); }, false, false};
  struct Case {
    const Layout &layout;
    Fault fault;
    bool flushed; // the records reached the file
  };
  std::vector<Case> cases;
  for (const Fault &fault : WriteFaults())
    cases.push_back({kExclusiveVariable, fault, fault.takenUp});
  // A failed close loses nothing written before it; a shared file has
  // nothing left to write at CLOSE.
  cases.push_back({kExclusiveVariable, closeFails, true});
  cases.push_back({kSharedFixed, closeFails, true});
  for (const Case &c : cases) {
    const bool exclusive = &c.layout == &kExclusiveVariable;
    SCOPED_TRACE(std::string(exclusive ? "exclusive; " : "shared; ") + c.fault.name);
    const std::string after =
        exclusive ? kVariableFile + "delta\necho\n" : kFixedFile + "DELTA   \nECHO    \n";
    FCB &f = Start(c.layout);
    // The second record in sequence behind the first: an exclusive file
    // keeps both in its buffer.
    ASSERT_EQ(Write(f, FH_RN_EOF, exclusive ? "delta" : "DELTA"), 0);
    ASSERT_EQ(Write(f, FH_RN_NEXT, exclusive ? "echo" : "ECHO"), 0);
    if (exclusive) {
      EXPECT_EQ(Contents(path_), c.layout.file) << "kept in the buffer";
    }
    FhErrorCode rc = UnderFault(c.fault, 1, [&] { return FhCloseD(&f, 0); });
    EXPECT_EQ(f.fd, 0);
    const std::string &expected = c.flushed ? after : c.layout.file;
    EXPECT_EQ(rc, c.fault.takenUp ? 0 : FH_I08) << trace_;
    EXPECT_EQ(Contents(path_), expected) << trace_;
    ReopenWorks(c.layout, expected);
  }
}

// PREP whose open fails makes no file and leaves the FCB closed; an
// interrupted open is made again.
TEST_F(TextFaults, PrepWhoseOpenFails) {
  struct Case {
    const char *name;
    int error;
    uint32_t count;
    FhErrorCode status;
  } cases[] = {
      {"permission", EACCES, SysFaults::kForEver, FH_I10},
      {"too many open files", EMFILE, SysFaults::kForEver, FH_I06},
      {"disk full", ENOSPC, SysFaults::kForEver, FH_I08},
      {"device error", EIO, SysFaults::kForEver, FH_I08},
      {"interrupted once", EINTR, 1, 0},
  };
  const Layout &l = kSharedFixed;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FCB &f = Fcb();
    Fault fault{c.name, [&](SysFaults &s, uint32_t) { s.Fail(kSysOpen, 1, c.error, c.count); },
                c.status == 0, false};
    FhErrorCode rc = UnderFault(fault, 1, [&] { return Open(f, path_, l.flags, 1, 8, true); });
    EXPECT_EQ(rc, c.status) << trace_;
    if (rc != 0) {
      EXPECT_EQ(f.fd, 0);
      EXPECT_NE(access(path_.c_str(), F_OK), 0) << "no file was made";
      ASSERT_EQ(Open(f, path_, l.flags, 1, 8, true), 0);
    }
    ASSERT_EQ(Write(f, FH_RN_EOF, "DELTA"), 0);
    NextVerbWorks(f, l, "DELTA   \n");
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

} // namespace
