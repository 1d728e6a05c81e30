// What the tests share: deterministic test data, and whole streams driven
// through the stream functions in pieces of chosen sizes, for tests that
// compare results across buffer sizes and modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvo::test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- data

// Pseudo-random bytes, a different stream for every seed.
Bytes randomBytes(size_t n, uint32_t seed);
// A fixed text of English words.
Bytes textBytes(size_t n);

// Words drawn pseudo-randomly: compresses well and spans several blocks.
inline Bytes textLike(size_t n, uint32_t seed) {
    static const char *const words[] = {"block ", "sort ", "rotation ", "huffman ",
                                        "table ", "run ",  "stream ",   "marker\n"};
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        for (const char *w = words[seed >> 29]; *w != '\0' && out.size() < n; w++)
            out.push_back(static_cast<uint8_t>(*w));
    }
    return out;
}

// Pseudo-random bytes in which no byte equals its predecessor, so the
// run-length stage adds nothing and a level-1 block holds exactly 99981.
inline Bytes noRepeats(size_t n, uint32_t seed) {
    Bytes out(n);
    uint8_t prev = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b;
        do {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        } while (i > 0 && b == prev);
        out[i] = prev = b;
    }
    return out;
}

// A random unit of `period` bytes over and over: long enough, the sort's
// work passes its limit and the block is randomised.
inline Bytes periodic(size_t n, size_t period, uint32_t seed) {
    const Bytes unit = randomBytes(period, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = unit[i % period];
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- streams

struct DecodeRun {
    int result = 0;              // the last result returned
    Bytes output;
    unsigned totalIn = 0;        // the record's totals after the last call
    unsigned totalOut = 0;
    size_t unread = 0;           // input bytes never taken
    int calls = 0;
    bool stalled = false;        // JX_OK with nothing left to offer
    int decodeState = 0;         // the decoder's phase after the last call
};

constexpr size_t WHOLE = SIZE_MAX;

// Offers at most inPiece input bytes and outPiece output bytes per call
// until a result other than JX_OK, or until JX_OK with all input taken and
// no output produced.
DecodeRun decodeStream(const Bytes &stream, int lowMemory, size_t inPiece = WHOLE,
                       size_t outPiece = 1 << 16, int verbosity = 0);

// Compresses with the finish action; flushEvery > 0 also flushes after every
// flushEvery input bytes.
Bytes compressStream(const Bytes &input, int level, int workLimitFactor = 0, size_t flushEvery = 0);

}  // namespace kelvo::test
