/*
 * Maps file paths to compressed and restored names purely by string work, never touching the file
 * system. One suffix table drives both suffix detection and decompression naming, so the two
 * cannot disagree.
 */
#include "names.h"

#include <cstring>

namespace kelvo::cli {

namespace {

struct SuffixRule {
    const char *compressed;
    const char *restored;
};

const SuffixRule SUFFIX_RULES[] = {
    {".jx", ""},
    {".tjx", ".tar"},
};

const SuffixRule *ruleFor(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    size_t baseLength = path.size() - baseStart;
    for (const SuffixRule &rule : SUFFIX_RULES) {
        size_t length = std::strlen(rule.compressed);
        // The strict comparison demands a stem before the suffix and keeps the subtraction from
        // wrapping: "dir/.jx" matches nothing, "dir/a.jx" does.
        if (baseLength > length && path.compare(path.size() - length, length, rule.compressed) == 0) return &rule;
    }
    return nullptr;
}

}  // namespace

const char *compressedSuffixOf(const std::string &path) {
    const SuffixRule *rule = ruleFor(path);
    return rule != nullptr ? rule->compressed : nullptr;
}

std::string compressedName(const std::string &path) { return path + COMPRESSED_SUFFIX; }

std::string decompressedName(const std::string &path) {
    const SuffixRule *rule = ruleFor(path);
    if (rule == nullptr) return std::string();
    // "dir/a.tjx" drops four characters and gains ".tar", giving "dir/a.tar".
    return path.substr(0, path.size() - std::strlen(rule->compressed)) + rule->restored;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace kelvo::cli
