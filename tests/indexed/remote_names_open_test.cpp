// remote_names_open_test.cpp - OPEN and PREP of ISAM and AAM files, raw
// handles and print files with a remote name whose file part is too long
// for the server's record: the name is refused, never opened or created
// as a local file.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fhlib.h"
#include "support/aam_files.h"
#include "support/isam_files.h"
#include "support/test_host.h"

namespace {

// The entries of a directory, "." and ".." left out.
int Entries(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
  }
  return n;
}

TEST(RemoteNamesOpen, AFilePartTooLongForTheServerIsRefusedNotMadeLocal) {
  fhtest::BindTestHost();
  const std::string top = fhtest::MakeTempDir();
  // Every component fits a local name; the file part before the bar does
  // not fit the server's record.
  const std::string sub = top + "/" + std::string(200, 's');
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string file = sub + "/" + std::string(120, 'f');
  const std::string remote = file + ".isi|fm1";
  const std::string data = file + ".txt|fm1";

  struct Case {
    const char *what;
    std::function<FhErrorCode()> verb;
  };
  const Case cases[] = {
      {"ISAM OPEN", [&] {
         fhtest::IsamFile f;
         return fhtest::OpenIsam(f.fcb, fhtest::FixedRecords(20), remote, 0);
       }},
      {"ISAM PREP", [&] {
         fhtest::IsamFile f;
         return fhtest::PrepIsam(f.fcb, fhtest::FixedRecords(20), data, remote, "1-5", 0);
       }},
      {"AAM OPEN", [&] {
         fhtest::AamFile f;
         return FhOpenA(&f.fcb, (file + ".aam|fm1").c_str(), 0, 0);
       }},
      {"AAM PREP", [&] {
         fhtest::AamFile f;
         return fhtest::PrepAam(f, fhtest::AamShape{}, data, file + ".aam|fm1", 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.verb(), FH_I11);
    EXPECT_EQ(Entries(sub), 0);
  }
  // A raw handle: -1 with the reason in the error cell.
  *fhtest::Host().g.errorCell = 0;
  EXPECT_EQ(FhOpenZor((file + ".raw|fm1").c_str(), 2, 1), -1);
  EXPECT_EQ(*fhtest::Host().g.errorCell, ENAMETOOLONG);
  EXPECT_EQ(Entries(sub), 0);
  // A print file: the open fails (S10).
  FCB print;
  memset(&print, 0, sizeof print);
  const std::string listing = file + ".lst|fm1";
  print.path = static_cast<char *>(OsMalloc(listing.size() + 1));
  memcpy(print.path, listing.c_str(), listing.size() + 1);
  print.pathLength = static_cast<uint16_t>(listing.size() + 1);
  EXPECT_EQ(FhOpenP(&print, 1, 80, 0, 0, 0), FH_S10);
  EXPECT_EQ(Entries(sub), 0);
  OsFree(print.path);
  fhtest::FreeLockNodePool();
  fhtest::RemoveTree(top);
}

} // namespace
