// Constants of the compressed stream format, shared by both directions.
#pragma once

#include <cstdint>

namespace kelvo {

constexpr uint8_t STREAM_SIGNATURE[3] = {'J', 'X', 'h'};
constexpr uint8_t LEVEL_DIGIT_BASE = 0x30;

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
