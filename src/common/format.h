// Constants of the compressed stream format, shared by both directions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

constexpr uint8_t STREAM_SIGNATURE[3] = {'J', 'X', 'h'};
constexpr uint8_t LEVEL_DIGIT_BASE = 0x30;
constexpr size_t STREAM_HEADER_LENGTH = 4;  // the signature and the level digit

// The level of the stream that `bytes` begin, or 0 when they begin none:
// after a stream, only such bytes begin another one.
constexpr int streamLevelAt(const uint8_t *bytes, size_t length) {
    if (length < STREAM_HEADER_LENGTH) return 0;
    for (size_t i = 0; i < 3; i++)
        if (bytes[i] != STREAM_SIGNATURE[i]) return 0;
    int level = bytes[3] - LEVEL_DIGIT_BASE;
    return level >= 1 && level <= 9 ? level : 0;
}

// 48-bit markers; a block marker can start at any bit position.
constexpr uint64_t BLOCK_MARKER = 0x314159265359ULL;
constexpr uint64_t STREAM_END_MARKER = 0x177245385090ULL;

constexpr int BLOCK_UNIT = 100000;   // block capacity per level
constexpr int RUN_DIGIT_1 = 0;
constexpr int RUN_DIGIT_2 = 1;
constexpr int GROUP_SIZE = 50;
constexpr int TABLE_COUNT_MAX = 6;
constexpr int GROUP_COUNT_MAX = 18002;
constexpr int CODE_LENGTH_LIMIT = 20;
constexpr int ALPHABET_MAX = 258;
constexpr int REFINE_PASSES = 4;
constexpr int COST_INSIDE = 0;
constexpr int COST_OUTSIDE = 15;
constexpr int DECODE_TABLE_SIZE = 23;

}  // namespace kelvo
