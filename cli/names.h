// Output names: FILE compresses to FILE.jx (or FILE and the -S suffix);
// FILE.jx decompresses to FILE, FILE.tjx to FILE.tar, and FILE with the -S
// suffix to FILE.  Suffixes are recognised whatever their letters' case.
#pragma once

#include <string>

namespace kelvo::cli {

constexpr const char *COMPRESSED_SUFFIX = ".jx";
// Longer suffixes are taken for a mistake.
constexpr size_t SUFFIX_LENGTH_MAX = 30;

// Whether suffix can be a -S suffix: not empty, no '/', not too long.
bool validSuffix(const char *suffix);

// Compressing then writes FILE and suffix, and decompressing recognises
// suffix before the usual ones.  Once, before any name is made.
void useSuffix(const char *suffix);

// The compressed-file suffix that path's last component ends in, as it is
// spelled there, or empty.  A component that is nothing but a suffix (".jx")
// has none.
std::string compressedSuffixOf(const std::string &path);

std::string compressedName(const std::string &path);

// Empty when path has no compressed-file suffix.
std::string decompressedName(const std::string &path);

// The directory part of path, "." when it has none.
std::string directoryOf(const std::string &path);

}  // namespace kelvo::cli
