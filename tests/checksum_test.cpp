// Block CRC, combined CRC and the randomisation sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/crc.h"
#include "common/randomise.h"

using namespace kelvo;

namespace {

// Builds a block CRC as the format stores it: start value, one step per byte, then the complement.
// The empty string gives 0, so the start value must be all ones.
uint32_t blockCrc(const char *text) {
    uint32_t crc = CRC_START;
    for (size_t i = 0; i < std::strlen(text); i++) crc = crcAddByte(crc, static_cast<uint8_t>(text[i]));
    return ~crc;
}

}  // namespace

TEST(Crc, KnownValues) {
    // Entry 1 equals the CRC-32 polynomial in a table that works from the top bit down.
    EXPECT_EQ(crcTable[1], 0x04C11DB7u);
    EXPECT_EQ(blockCrc("abc"), 0x648CBB73u);
    EXPECT_EQ(blockCrc("123456789"), 0xFC891918u);
    EXPECT_EQ(blockCrc(""), 0u);
}

TEST(Crc, RunMatchesBytewise) {
    uint32_t a = CRC_START, b = CRC_START;
    for (int i = 0; i < 37; i++) a = crcAddByte(a, 0x5a);
    // The run helper must equal 37 single steps, as it replaces them for repeated bytes.
    b = crcAddRun(b, 0x5a, 37);
    EXPECT_EQ(a, b);
}

TEST(Crc, Combine) {
    EXPECT_EQ(crcCombineBlock(0, 0x12345678u), 0x12345678u);
    // Combining rotates the old value left by one bit and then XORs in the block CRC, so the top
    // bit comes round to bit 0.
    EXPECT_EQ(crcCombineBlock(0x80000000u, 0), 0x00000001u);
    uint32_t a = 0xDEADBEEFu, b = 0x01020304u;
    EXPECT_EQ(crcCombineBlock(crcCombineBlock(0, a), b), ((a << 1) | (a >> 31)) ^ b);
}

TEST(Randomisation, TableRange) {
    for (int i = 0; i < RANDOMISATION_TABLE_SIZE; i++) {
        EXPECT_GE(randomisationTable[i], 50);
        EXPECT_LE(randomisationTable[i], 999);
    }
}

TEST(Randomisation, FlipPositionsFollowTable) {
    int32_t countdown, index;
    resetFlipSequence(countdown, index);
    // Enough positions to wrap the table once.
    long total = 0;
    for (int i = 0; i < RANDOMISATION_TABLE_SIZE + 3; i++)
        total += randomisationTable[i % RANDOMISATION_TABLE_SIZE];
    std::vector<long> flips;
    // The mask must be asked for at every position, because each call advances the countdown.
    for (long p = 0; p < total; p++)
        if (nextFlipMask(countdown, index)) flips.push_back(p);
    ASSERT_EQ(flips.size(), static_cast<size_t>(RANDOMISATION_TABLE_SIZE + 3));
    long sum = 0;
    for (size_t k = 0; k < flips.size(); k++) {
        sum += randomisationTable[k % RANDOMISATION_TABLE_SIZE];
        // The first flip comes two positions early and later gaps are whole table entries: entries
        // 100 and 60 would flip at 98 and 158.
        EXPECT_EQ(flips[k], sum - 2) << "flip " << k;
    }
}

TEST(Randomisation, TwiceRestores) {
    std::vector<uint8_t> block(5000), orig;
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 7);
    orig = block;
    for (int pass = 0; pass < 2; pass++) {
        int32_t countdown, index;
        // Both passes must start from the same state, or their masks would not cancel out.
        resetFlipSequence(countdown, index);
        for (auto &b : block) b ^= static_cast<uint8_t>(nextFlipMask(countdown, index));
        if (pass == 0) {
            // With entries of at most 999, 5000 bytes see at least five flips, so an unchanged
            // block means nothing was applied.
            EXPECT_NE(block, orig);
        }
    }
    EXPECT_EQ(block, orig);
}
