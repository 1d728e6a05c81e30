/*
 * Turns file names into their compressed or decompressed counterparts by working on the text
 * alone, without touching the file system. One ordered rule table decides which suffix a path ends
 * in, and both the suffix query and the decompressed name consult it, so they agree on any path. A
 * custom suffix replaces two pieces of shared state: the table's first row and the suffix appended
 * when compressing.
 */
#include "names.h"

#include <cstring>

namespace kelvo::cli {

namespace {

struct SuffixRule {
    std::string compressed;
    const char *restored;
};

// The -S suffix, when there is one, comes first.
SuffixRule suffixRules[3] = {
    {"", ""},
    {".jx", ""},
    {".tjx", ".tar"},
};
std::string writtenSuffix = COMPRESSED_SUFFIX;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithFolded(const std::string &text, size_t start, const std::string &suffix) {
    size_t length = suffix.size();
    // Equal lengths fail too: in "dir/.jx" the component has 3 characters, no more than the
    // suffix.
    if (text.size() - start <= length) return false;
    for (size_t i = 0; i < length; i++)
        if (lowerAscii(text[text.size() - length + i]) != lowerAscii(suffix[i])) return false;
    return true;
}

const SuffixRule *ruleFor(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // The first row stays empty until a custom suffix is set; unskipped, it would match every
    // non-empty component.
    for (const SuffixRule &rule : suffixRules)
        if (!rule.compressed.empty() && endsWithFolded(path, baseStart, rule.compressed)) return &rule;
    return nullptr;
}

}  // namespace

bool validSuffix(const char *suffix) {
    size_t length = std::strlen(suffix);
    return length > 0 && length <= SUFFIX_LENGTH_MAX && std::strchr(suffix, '/') == nullptr;
}

void useSuffix(const char *suffix) {
    suffixRules[0].compressed = suffix;
    writtenSuffix = suffix;
}

std::string compressedSuffixOf(const std::string &path) {
    const SuffixRule *rule = ruleFor(path);
    if (rule == nullptr) return std::string();
    return path.substr(path.size() - rule->compressed.size());
}

std::string compressedName(const std::string &path) { return path + writtenSuffix; }

std::string decompressedName(const std::string &path) {
    const SuffixRule *rule = ruleFor(path);
    if (rule == nullptr) return std::string();
    // "a.TJX" loses its last 4 characters and gains ".tar", giving "a.tar".
    return path.substr(0, path.size() - rule->compressed.size()) + rule->restored;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the substring before the slash would be empty, not the root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace kelvo::cli
