// Move-to-front and zero-run coding of the sorted block into 16-bit symbols.
// Symbols overwrite sortedPositions behind the read position: symbol k uses
// bytes 2k..2k+1 while position i is read from bytes 4i..4i+3, and at most i
// symbols exist before position i is read.

#include <cstring>

#include "encode/encode.h"

namespace kelvo {

void mapUsedBytes(EncoderState *s) {
    int32_t count = 0;
    for (int v = 0; v < 256; v++)
        if (s->byteUsed[v]) s->byteToIndex[v] = static_cast<uint8_t>(count++);
    s->usedByteCount = count;
}

void mtfEncodeBlock(EncoderState *s) {
    mapUsedBytes(s);
    const int32_t n = s->blockLength;
    const int32_t endSymbol = s->usedByteCount + 1;
    const int32_t *const sorted = s->sortedPositions;
    const uint8_t *const block = s->blockBytes;
    uint16_t *const out = s->mtfSymbols;
    int32_t *const freq = s->symbolFreq;

    // Map the block to dense indices once so the loop reads one table less.
    uint8_t toIndex[256];
    std::memcpy(toIndex, s->byteToIndex, sizeof toIndex);

    for (int32_t i = 0; i <= endSymbol; i++) freq[i] = 0;

    uint8_t list[256];
    for (int32_t i = 0; i < s->usedByteCount; i++) list[i] = static_cast<uint8_t>(i);

    int32_t w = 0;
    int32_t zeros = 0;

    auto writeZeroRun = [&]() {
        int32_t z = zeros - 1;
        for (;;) {
            if (z & 1) {
                out[w++] = RUN_DIGIT_2;
                freq[RUN_DIGIT_2]++;
            } else {
                out[w++] = RUN_DIGIT_1;
                freq[RUN_DIGIT_1]++;
            }
            if (z < 2) break;
            z = (z - 2) / 2;
        }
        zeros = 0;
    };

    for (int32_t i = 0; i < n; i++) {
        int32_t j = sorted[i] - 1;
        if (j < 0) j = n - 1;
        uint8_t d = toIndex[block[j]];

        if (list[0] == d) {
            zeros++;
            continue;
        }
        // Find d and shift the entries before it back by one, in one pass.
        uint8_t held = list[0];
        int32_t r = 0;
        do {
            r++;
            uint8_t next = list[r];
            list[r] = held;
            held = next;
        } while (held != d);
        list[0] = d;

        if (zeros > 0) writeZeroRun();
        out[w++] = static_cast<uint16_t>(r + 1);
        freq[r + 1]++;
    }
    if (zeros > 0) writeZeroRun();
    out[w++] = static_cast<uint16_t>(endSymbol);
    freq[endSymbol]++;
    s->symbolCount = w;
}

}  // namespace kelvo
