// floor.cpp - the file manager client's slots in the table of the upper
// floors: the name scanner, the redirect checks and the logoff.  The
// remote twins of the verbs are not here yet and keep their answer I81.
#include "core/upper.h"
#include "fh_remote.h"

namespace {

int Logoff(void *connection) { return LogoffFromFileManager(static_cast<ConnRecord *>(connection)); }

[[maybe_unused]] const bool kRemoteRegistered = [] {
  gFhUpper.remote.ScanForFmanagerInfo = FhScanForFmanagerInfo;
  gFhUpper.remote.CheckForMfdSize = FhCheckForMfdSize;
  gFhUpper.remote.CheckForMfdFile = FhCheckForMfdFile;
  gFhUpper.remote.Logoff = Logoff;
  return true;
}();

} // namespace
