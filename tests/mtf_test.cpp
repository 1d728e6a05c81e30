// Move-to-front and zero-run coding: the vector loop against the plain
// reference loop on blocks that reach every path (long zero runs, ranks
// past the first 16 list entries, all 256 values, one value only), and the
// reference against symbols worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "encode/encode.h"

using namespace kelvo;

namespace {

using Bytes = std::vector<uint8_t>;

struct Coded {
    std::vector<uint16_t> symbols;
    std::vector<int32_t> freq;
    int32_t usedByteCount = 0;
};

// Codes `bytes` with the rotations in the order `sorted`, which need not
// be the sorted one: the coding reads any permutation alike.
template <void (*code)(const SortedBlock &, uint8_t *, SymbolBlock *)>
Coded codeWith(const Bytes &bytes, const std::vector<int32_t> &sorted) {
    uint8_t used[256] = {};
    for (uint8_t b : bytes) used[b] = 1;
    const SortedBlock block{bytes.data(), static_cast<int32_t>(bytes.size()), sorted.data(), used, 0, false, 0};
    std::vector<uint8_t> column(bytes.size() + 16);
    std::vector<uint16_t> symbols(bytes.size() + 1);
    SymbolBlock out{};
    out.symbols = symbols.data();
    code(block, column.data(), &out);
    symbols.resize(static_cast<size_t>(out.symbolCount));
    return Coded{symbols, std::vector<int32_t>(out.symbolFreq, out.symbolFreq + out.usedByteCount + 2),
                 out.usedByteCount};
}

std::vector<int32_t> identityOrder(size_t n) {
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

// Bytes in stretches of one value, each value drawn from `alphabet`.
Bytes stretches(std::mt19937 &rng, size_t n, int alphabet, int longest) {
    Bytes out;
    while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
        out.insert(out.end(), 1 + rng() % static_cast<unsigned>(longest), b);
    }
    out.resize(n);
    return out;
}

}  // namespace

TEST(Mtf, VectorLoopMatchesTheReference) {
    std::mt19937 rng(31);
    struct Shape {
        const char *name;
        int alphabet;
        int longest;
    };
    const Shape shapes[] = {
        {"one value", 1, 1},        {"two values, long runs", 2, 200}, {"sixteen values", 16, 3},
        {"seventeen values", 17, 2}, {"all values", 256, 1},          {"all values, runs", 256, 40},
    };
    for (const Shape &shape : shapes) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{70000}}) {
            SCOPED_TRACE(std::string(shape.name) + ", n = " + std::to_string(n));
            const Bytes bytes = stretches(rng, n, shape.alphabet, shape.longest);
            // In place, runs of the column follow the runs of the bytes; a
            // shuffled order breaks them up.
            std::vector<int32_t> order = identityOrder(n);
            for (int pass = 0; pass < 2; pass++) {
                const Coded vector = codeWith<mtfEncodeBlock>(bytes, order);
                const Coded plain = codeWith<mtfEncodeBlockReference>(bytes, order);
                ASSERT_EQ(vector.usedByteCount, plain.usedByteCount);
                ASSERT_EQ(vector.freq, plain.freq);
                ASSERT_EQ(vector.symbols, plain.symbols);
                std::shuffle(order.begin(), order.end(), rng);
            }
        }
    }
}

TEST(Mtf, ReferenceGivesTheSymbolsWorkedOutByHand) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<uint16_t> symbols;
    };
    // In place, position i reads byte i - 1 (the last for i = 0).  With
    // values a < b the list starts a, b; RUN_DIGIT_1 is 0, RUN_DIGIT_2 is 1,
    // rank r is r + 1 and the end symbol usedByteCount + 1.
    const Case cases[] = {
        {"one byte", {'a'}, {0, 2}},
        {"five equal bytes", Bytes(5, 'a'), {0, 1, 2}},                // 5 = 1 + 2 x 2
        {"six equal bytes", Bytes(6, 'a'), {1, 1, 2}},                 // 6 = 2 + 2 x 2
        {"a b a b", {'a', 'b', 'a', 'b'}, {2, 2, 2, 2, 3}},            // reads b a b a
        {"a a b b", {'a', 'a', 'b', 'b'}, {2, 2, 0, 2, 3}},            // reads b a a b
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Coded coded = codeWith<mtfEncodeBlockReference>(c.bytes, identityOrder(c.bytes.size()));
        EXPECT_EQ(coded.symbols, c.symbols);
        int32_t total = 0;
        for (int32_t f : coded.freq) total += f;
        EXPECT_EQ(total, static_cast<int32_t>(coded.symbols.size()));
        EXPECT_EQ(coded.freq.back(), 1);   // the end symbol, once
    }
}
