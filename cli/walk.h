// The entries of a directory, for -r.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cli {

// Fills names with the entries of the directory at path, except "." and
// "..", in byte order, all read before any is handled: outputs made beside
// them later are not among them.  The directory is opened without following
// a link in the last component unless followLink.  Returns 0 or an errno.
int listDirectory(const std::string &path, bool followLink, std::vector<std::string> &names);

// path/name, with no doubled slash.
std::string entryPath(const std::string &directory, const std::string &name);

}  // namespace kelvo::cli
