// Code-length construction, canonical codes and decode tables.
#include <gtest/gtest.h>

#include <vector>

#include "common/format.h"
#include "decode/decode.h"
#include "encode/huffman.h"

using namespace kelvo;

namespace {

// Lengths are widened from uint8_t to int so that a failed comparison prints numbers, since
// uint8_t is a character type to the stream.
std::vector<int> lengthsFor(const std::vector<int32_t> &freq, int limit = CODE_LENGTH_LIMIT) {
    std::vector<uint8_t> len(freq.size());
    makeCodeLengths(len.data(), freq.data(), static_cast<int>(freq.size()), limit);
    return std::vector<int>(len.begin(), len.end());
}

}  // namespace

TEST(MakeCodeLengths, Examples) {
    // A frequency of zero still gets a code: {0, 0, 0} yields the same lengths as {1, 0, 1}.
    struct Case {
        std::vector<int32_t> freq;
        std::vector<int> lengths;
    } cases[] = {
        {{1, 1, 1, 1}, {2, 2, 2, 2}},
        {{0, 0, 0}, {2, 2, 1}},
        {{5, 0, 0, 0, 1}, {1, 3, 3, 3, 3}},
        {{1, 0, 1}, {2, 2, 1}},
    };
    for (const auto &c : cases) EXPECT_EQ(lengthsFor(c.freq), c.lengths);
}

TEST(MakeCodeLengths, FibonacciIsLimitedTo20) {
    // Fibonacci frequencies give a maximally skewed tree, in which 26 symbols reach depth 25.
    std::vector<int32_t> freq = {1, 1};
    while (freq.size() < 26) freq.push_back(freq[freq.size() - 1] + freq[freq.size() - 2]);
    ASSERT_EQ(freq.back(), 121393);
    // Without a tight limit the tree is 25 deep.
    std::vector<int> unlimited = lengthsFor(freq, 32);
    EXPECT_EQ(unlimited[0], 25);
    // The longest limited code has 13 bits, not 20, so the limit reshapes the whole tree instead
    // of clipping the deepest lengths.
    std::vector<int> expected = {13, 13, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8,
                                 8,  7,  7,  6,  6,  5,  5,  4,  4,  3, 3, 2, 2};
    EXPECT_EQ(lengthsFor(freq), expected);
}

TEST(MakeCodeLengths, LengthsFormCompleteCode) {
    // Kraft sum of a Huffman tree is exactly 1 for any frequencies.
    uint32_t seed = 12345;
    for (int round = 0; round < 50; round++) {
        // The % binds before the +, so n runs from 3 to 248 in steps of 5.
        int n = 3 + round * 5 % 256;
        std::vector<int32_t> freq(n);
        for (auto &f : freq) {
            seed = seed * 1103515245u + 12345u;
            // Every third round draws only 0, 1 or 2, which makes many ties and zero frequencies.
            f = static_cast<int32_t>((seed >> 16) % (round % 3 == 0 ? 3 : 5000));
        }
        std::vector<int> len = lengthsFor(freq);
        // With lengths of at most 20 each term is a power of two that a double holds exactly, so
        // the sum has no rounding error.
        double kraft = 0;
        for (int l : len) {
            ASSERT_GE(l, 1);
            ASSERT_LE(l, 20);
            kraft += 1.0 / static_cast<double>(1u << l);
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0) << "round " << round;
    }
}

TEST(AssignCodes, Canonical) {
    // The one-bit code is 0; the next value, 1, doubles to 2 for the two-bit codes, which go out
    // in symbol order as 10 and 11.
    uint8_t len[3] = {2, 2, 1};
    int32_t codes[3];
    assignCodes(codes, len, 1, 2, 3);
    EXPECT_EQ(codes[0], 2);
    EXPECT_EQ(codes[1], 3);
    EXPECT_EQ(codes[2], 0);

    // A missing length in between still doubles the code value.
    uint8_t gap[3] = {1, 3, 3};
    assignCodes(codes, gap, 1, 3, 3);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 4);
    EXPECT_EQ(codes[2], 5);
}

TEST(MakeDecodeTables, Example) {
    uint8_t len[3] = {2, 2, 1};
    int32_t limit[DECODE_TABLE_SIZE], base[DECODE_TABLE_SIZE], perm[3];
    makeDecodeTables(limit, base, perm, len, 1, 2, 3);
    // Symbols are ordered by code length, then by value.
    EXPECT_EQ(perm[0], 2);
    EXPECT_EQ(perm[1], 0);
    EXPECT_EQ(perm[2], 1);
    // limit[l] is the largest code of length l, and a code minus base[l] is its index in perm:
    // code 3 of length 2 gives 3 - 1 = 2, so symbol 1.
    EXPECT_EQ(limit[1], 0);
    EXPECT_EQ(limit[2], 3);
    EXPECT_EQ(base[1], 0);
    EXPECT_EQ(base[2], 1);
}

TEST(MakeDecodeTables, DecodesEveryCanonicalCode) {
    std::vector<int32_t> freq(40);
    for (size_t i = 0; i < freq.size(); i++) freq[i] = static_cast<int32_t>((i * 37) % 11);
    std::vector<uint8_t> len(freq.size());
    makeCodeLengths(len.data(), freq.data(), 40, CODE_LENGTH_LIMIT);
    int minLen = 32, maxLen = 0;
    for (uint8_t l : len) {
        minLen = std::min<int>(minLen, l);
        maxLen = std::max<int>(maxLen, l);
    }
    std::vector<int32_t> codes(40), perm(40);
    int32_t limit[DECODE_TABLE_SIZE], base[DECODE_TABLE_SIZE];
    assignCodes(codes.data(), len.data(), minLen, maxLen, 40);
    makeDecodeTables(limit, base, perm.data(), len.data(), minLen, maxLen, 40);
    for (int sym = 0; sym < 40; sym++) {
        // Walk the code bit by bit as the decoder does.
        int l = minLen;
        // Start with the top minLen bits; each value above limit[l] means the code is longer and
        // takes one more bit.
        int32_t v = codes[sym] >> (len[sym] - minLen);
        while (v > limit[l]) {
            l++;
            v = (v << 1) | ((codes[sym] >> (len[sym] - l)) & 1);
        }
        // Stopping early would mean that a shorter code is a prefix of this one.
        EXPECT_EQ(l, len[sym]);
        EXPECT_EQ(perm[v - base[l]], sym);
    }
}
