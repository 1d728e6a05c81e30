// Deterministic test inputs shared by the test programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvo::testdata {

using Bytes = std::vector<unsigned char>;

// Words drawn pseudo-randomly: compresses well and spans several blocks.
inline Bytes textLike(size_t n, uint32_t seed) {
    static const char *const words[] = {"block ", "sort ", "rotation ", "huffman ",
                                        "table ", "run ",  "stream ",   "marker\n"};
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        for (const char *w = words[seed >> 29]; *w != '\0' && out.size() < n; w++)
            out.push_back(static_cast<unsigned char>(*w));
    }
    return out;
}

inline Bytes noise(size_t n, uint32_t seed) {
    Bytes out(n);
    for (auto &b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return out;
}

// Pseudo-random bytes in which no byte equals its predecessor, so the
// run-length stage adds nothing and a level-1 block holds exactly 99981.
inline Bytes noRepeats(size_t n, uint32_t seed) {
    Bytes out(n);
    unsigned char prev = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char b;
        do {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(seed >> 24);
        } while (i > 0 && b == prev);
        out[i] = prev = b;
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace kelvo::testdata
