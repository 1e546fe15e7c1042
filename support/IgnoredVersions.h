// The versions the user chose to ignore, kept as a small XML property list (a dictionary of
// version -> true), the form the file has always had. Written by hand and read by a small
// parser: the file is ours and tiny, and the command line takes no XML library for it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tavex {

using IgnoredVersionMap = std::map<std::string, bool>;

// The entries of a property list whose root is a dictionary: version -> whether it is ignored
// (a value other than <true/> counts as not). No value when the text is not such a list.
std::optional<IgnoredVersionMap> parseIgnoredVersions(const std::string& xml);
// The property list of `entries`, with its XML declaration.
std::string ignoredVersionsXml(const IgnoredVersionMap& entries);

}  // namespace tavex
