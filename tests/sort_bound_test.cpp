// How far the replay of the procedure on periodic blocks reads: identical
// rotations told apart by the rank tags of one rare byte, whose other
// columns carry the same tag in every copy.  The replay must give the plain
// procedure's order and read a number of tags bounded by the block length,
// where a walk through every column reads up to a period per comparison.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sort/sort.h"

using namespace kelvo;

namespace {

using Bytes = std::vector<uint8_t>;

struct Areas {
    explicit Areas(size_t n) : bytes(n + WRAP_COPY_LENGTH), tags(n + WRAP_COPY_LENGTH), positions(n), buckets(65537), ranks(n) {
        s.blockBytes = bytes.data();
        s.rankTags = tags.data();
        s.sortedPositions = positions.data();
        s.pairBuckets = buckets.data();
        s.byteUsed = used;
    }
    void load(const Bytes &block) {
        std::copy(block.begin(), block.end(), bytes.begin());
        s.blockLength = static_cast<int32_t>(block.size());
        s.workLimitFactor = 30;
        s.workCount = 0;
        s.workBudget = 0;
        s.abortAllowed = 0;
    }
    Bytes bytes;
    std::vector<uint16_t> tags;
    std::vector<int32_t> positions, buckets, ranks;
    uint8_t used[256] = {};
    BlockSort s{};
};

// copies of a random unit over the alphabet, with byte z at `marks` places
// of the unit.
Bytes markedRepetition(size_t period, size_t copies, int alphabet, int marks, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes unit(period);
    for (auto &c : unit) c = static_cast<uint8_t>('a' + rng() % alphabet);
    unit[0] = 'a';
    unit[1] = 'b';
    for (int k = 0; k < marks; k++) unit[period / 2 + k * period / (2 * marks + 1)] = 'z';
    Bytes block;
    for (size_t c = 0; c < copies; c++) block.insert(block.end(), unit.begin(), unit.end());
    return block;
}

}  // namespace

TEST(PeriodicReplay, RareByteTagsDecideWithinAFewReads) {
    struct Case {
        size_t period, copies;
        int alphabet, marks;
    };
    const Case cases[] = {{1000, 8, 2, 1}, {500, 16, 2, 1}, {2001, 3, 2, 1}, {1500, 4, 2, 2},
                          {1000, 8, 3, 1}, {700, 12, 2, 3}, {4001, 2, 2, 1}, {300, 30, 2, 1}};
    for (const Case &c : cases) {
        const Bytes block = markedRepetition(c.period, c.copies, c.alphabet, c.marks,
                                             static_cast<uint32_t>(c.period + c.copies));
        const int32_t n = static_cast<int32_t>(block.size());
        SCOPED_TRACE(testing::Message() << "period " << c.period << ", copies " << c.copies << ", alphabet "
                                        << c.alphabet << ", marks " << c.marks);

        Areas plain(block.size());
        plain.load(block);
        sortRotationsPlain(&plain.s);

        Areas fast(block.size());
        fast.load(block);
        uint8_t *b = fast.s.blockBytes;
        for (int32_t j = 0; j < WRAP_COPY_LENGTH; j++) b[n + j] = b[j % n];
        const int32_t period = primitivePeriod(b, n, fast.ranks.data());
        ASSERT_EQ(period, static_cast<int32_t>(c.period));
        sortDistinctRotations(b, period, fast.s.sortedPositions, fast.ranks.data(), fast.s.pairBuckets);
        const PeriodicReplayReads reads =
            sortPeriodicRotations(&fast.s, fast.ranks.data(), period, fast.ranks.data() + period);

        ASSERT_EQ(fast.positions, plain.positions);
        // The rare byte's group is the smallest, ranked first and without a
        // shift, so its copies' tags all differ: every comparison of two
        // copies stops at the first rare column it meets, where walking
        // every column would read half a period on average.
        EXPECT_GT(reads.walks, 0);
        EXPECT_EQ(reads.tagsRead, reads.walks);
    }
}
