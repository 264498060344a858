// xml_lint.h - an independent judge of XML output: xmllint from the
// system's libxml2 utilities, run on bytes written to a temporary file.
#pragma once

#include <string>

namespace fhtest {

// True when xmllint finds the document well-formed.
bool XmlLintWellFormed(const std::string &document);
// True when xmllint finds the schema usable and the document valid
// against it.
bool XmlLintValid(const std::string &schema, const std::string &document);

} // namespace fhtest
