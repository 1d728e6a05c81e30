// Constants of the compressed stream format, shared by both directions.
// Nothing else spells a marker, the signature or a field's limit.
#pragma once

#include <cstdint>

#include "kelvo.h"

namespace kelvo {

// The stream begins with the three signature bytes and the level digit.
constexpr uint8_t STREAM_SIGNATURE[3] = {JX_SIGNATURE[0], JX_SIGNATURE[1], JX_SIGNATURE[2]};
static_assert(sizeof JX_SIGNATURE == sizeof STREAM_SIGNATURE + 1);
constexpr int STREAM_HEADER_BYTES = 4;
constexpr uint8_t LEVEL_DIGIT_BASE = 0x30;
constexpr int LEVEL_DIGIT_MIN = 1;
constexpr int LEVEL_DIGIT_MAX = 9;

constexpr uint8_t levelDigit(int blockSizeLevel) { return static_cast<uint8_t>(LEVEL_DIGIT_BASE + blockSizeLevel); }

// The block size level a level digit names, or 0 if it names none.
constexpr int levelOfDigit(uint8_t digit) {
    return digit >= levelDigit(LEVEL_DIGIT_MIN) && digit <= levelDigit(LEVEL_DIGIT_MAX) ? digit - LEVEL_DIGIT_BASE : 0;
}

// Whether the four bytes at p are a stream's signature and level digit.
constexpr bool beginsStream(const uint8_t *p) {
    return p[0] == STREAM_SIGNATURE[0] && p[1] == STREAM_SIGNATURE[1] && p[2] == STREAM_SIGNATURE[2] &&
           levelOfDigit(p[3]) != 0;
}

// 48-bit markers; a block marker can start at any bit position.  Their first
// bytes differ, so one byte after a block tells which follows.
constexpr int MARKER_BYTES = 6;
constexpr uint64_t BLOCK_MARKER = 0x314159265359ULL;
constexpr uint64_t STREAM_END_MARKER = 0x177245385090ULL;

// Byte k of a marker in stream order.
constexpr uint8_t markerByte(uint64_t marker, int k) {
    return static_cast<uint8_t>(marker >> (8 * (MARKER_BYTES - 1 - k)));
}
static_assert(markerByte(BLOCK_MARKER, 0) != markerByte(STREAM_END_MARKER, 0));

// The level digit fixes the block capacity: no block of the stream holds
// more bytes than this.
constexpr int BLOCK_UNIT = 100000;
constexpr int32_t blockCapacity(int blockSizeLevel) { return blockSizeLevel * BLOCK_UNIT; }
constexpr int32_t BLOCK_CAPACITY_MAX = blockCapacity(LEVEL_DIGIT_MAX);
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
