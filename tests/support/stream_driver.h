// Drives whole streams through the stream functions in pieces of chosen
// sizes, for tests that compare results across buffer sizes and modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::test {

using Bytes = std::vector<uint8_t>;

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

// Deterministic test data.
Bytes randomBytes(size_t n, uint32_t seed);
Bytes textBytes(size_t n);

}  // namespace kelvo::test
