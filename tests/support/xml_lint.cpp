// xml_lint.cpp - runs xmllint over documents written to a scratch folder.
#include "support/xml_lint.h"

#include <stdlib.h>

#include "support/test_host.h"

namespace fhtest {

namespace {

// Returns the raw status of system(): 0 only if the shell ran and the command exited with 0.
int Run(const std::string &command) {
  int rc = system((command + " >/dev/null 2>&1").c_str());
  return rc;
}

} // namespace

bool XmlLintWellFormed(const std::string &document) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/doc.xml", document);
  int rc = Run("xmllint --noout --nonet " + dir + "/doc.xml");
  // The status is already held in rc, so the folder can go whatever the verdict.
  RemoveTree(dir);
  return rc == 0;
}

bool XmlLintValid(const std::string &schema, const std::string &document) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/schema.xsd", schema);
  WriteFile(dir + "/doc.xml", document);
  // A schema that fails to compile also gives a nonzero exit, so false does not tell which file
  // was at fault.
  int rc = Run("xmllint --noout --nonet --schema " + dir + "/schema.xsd " + dir + "/doc.xml");
  RemoveTree(dir);
  return rc == 0;
}

} // namespace fhtest
