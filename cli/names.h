// Output names: FILE compresses to FILE.jx; FILE.jx decompresses to FILE and
// FILE.tjx to FILE.tar.
#pragma once

#include <string>

namespace kelvo::cli {

constexpr const char *COMPRESSED_SUFFIX = ".jx";

// The compressed-file suffix that path's last component ends in, or nullptr.
// A component that is nothing but a suffix (".jx") has none.
const char *compressedSuffixOf(const std::string &path);

std::string compressedName(const std::string &path);

// Empty when path has no compressed-file suffix.
std::string decompressedName(const std::string &path);

// The directory part of path, "." when it has none.
std::string directoryOf(const std::string &path);

}  // namespace kelvo::cli
