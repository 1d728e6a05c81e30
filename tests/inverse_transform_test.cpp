// The inverse transform of whole blocks in both modes, on block lengths
// around the spacing of the start points from which the cycles are walked
// ahead of the output, with origins on and off those points, and on periodic
// blocks whose links form many cycles besides the origin's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/byte_finder.h"
#include "decode/decode.h"
#include "kelvo.h"
#include "stream/randomise.h"
#include "support/bit_builder.h"
#include "support/stream_driver.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Random bytes over `alphabet` values; no four equal bytes close the block,
// where a count byte would have to follow.
Bytes blockOf(size_t n, uint32_t seed, int alphabet) {
    Bytes b = randomBytes(n, seed);
    for (uint8_t &v : b) v = static_cast<uint8_t>('a' + v % alphabet);
    if (n >= 4) b[n - 1] = 'A';
    return b;
}

Bytes repeated(const Bytes &period, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; i++) out.insert(out.end(), period.begin(), period.end());
    return out;
}

Bytes startingWith(uint8_t first, Bytes rest) {
    rest.insert(rest.begin(), first);
    return rest;
}

}  // namespace

TEST(InverseTransform, BothModesRestoreTheBlock) {
    struct Case {
        std::string name;
        Bytes block;
        bool randomised = false;
    };
    const Case cases[] = {
        {"one byte", {'z'}},
        {"two bytes", {'z', 'a'}},
        {"64", blockOf(64, 1, 200)},
        {"65", blockOf(65, 2, 200)},
        {"66", blockOf(66, 3, 3)},
        {"129", blockOf(129, 4, 2)},
        {"256", blockOf(256, 11, 7)},
        {"257", blockOf(257, 12, 200)},
        {"258", blockOf(258, 13, 2)},
        {"513", blockOf(513, 14, 26)},
        {"4097", blockOf(4097, 5, 5)},
        {"50000", blockOf(50000, 6, 250)},
        // The smallest byte first puts the origin at position 0, a start
        // point; the largest first puts it at the last position.
        {"origin 0", startingWith(0, blockOf(127, 7, 26))},
        {"origin last", startingWith(0xFF, blockOf(128, 8, 26))},
        {"origin 0, long", startingWith(0, blockOf(70000, 9, 26))},
        {"origin 0, 256", startingWith(0, blockOf(255, 15, 26))},
        // Periodic blocks: the links form one cycle per repetition.
        {"ab x 64", repeated({'a', 'b'}, 64)},
        {"xyz x 43", repeated({'x', 'y', 'z'}, 43)},
        {"65-byte period x 2", repeated(blockOf(65, 10, 200), 2)},
        {"3-byte period x 700", repeated({'k', 'l', 'm'}, 700)},
        // Large enough for the fast mode to chain its links.
        {"262144", blockOf(262144, 16, 40)},
        {"origin 0, 300000", startingWith(0, blockOf(299999, 17, 250))},
        {"randomised 270000", blockOf(270000, 18, 3), true},
        // Runs of every length, counts included, through the chained walk.
        {"270000 of three letters", blockOf(270000, 20, 3)},
    };
    for (const Case &c : cases) {
        Bytes stored = c.block;
        if (c.randomised) {
            int32_t countdown = 0, index = 0;
            for (uint8_t &b : stored) b ^= static_cast<uint8_t>(nextFlipMask(countdown, index));
        }
        BlockFields block = encodeBlockFields(stored);
        block.randomised = c.randomised ? 1 : 0;
        Bytes expect = expandRuns(c.block);
        block.crc = blockCrcOf(expect);
        Bytes stream = streamOf(3, {block, block});
        Bytes twice = expect;
        twice.insert(twice.end(), expect.begin(), expect.end());
        for (int lowMemory : {0, 1}) {
            for (size_t outPiece : {size_t{1}, size_t{7}, WHOLE}) {
                // Byte-sized output pieces only where they stay quick.
                if (outPiece == 1 && c.block.size() > 5000) continue;
                DecodeRun run = decodeStream(stream, lowMemory, WHOLE, outPiece);
                EXPECT_EQ(run.result, JX_END_OF_STREAM) << c.name << " lowMemory " << lowMemory;
                EXPECT_EQ(run.output, twice) << c.name << " lowMemory " << lowMemory << " piece " << outPiece;
            }
        }
    }
}

// Periodic blocks large enough for many start points, whose origin's cycle
// is shorter than the number of segments the walk takes at once, as long,
// or a little longer; around the length of a segment; or longer than the
// segments it takes at once, so that the walk comes round to the cycle's
// start in the middle of them.  The walk goes round that cycle
// again and again.  The library's own compressor builds them: sorting such
// rotations naively would take too long here.
TEST(InverseTransform, ChainedWalkRoundsShortCycles) {
    const Bytes periods[] = {{'p', 'q', 'r'},
                             blockOf(SEGMENT_CHAINS, 21, 200),
                             blockOf(SEGMENT_CHAINS + 3, 19, 200),
                             blockOf(SEGMENT_LENGTH - 1, 22, 200),
                             blockOf(SEGMENT_LENGTH + 1, 23, 200),
                             blockOf(SEGMENT_BYTES + 5, 24, 200)};
    for (const Bytes &period : periods) {
        Bytes input = repeated(period, 600000 / period.size());
        Bytes stream = compressStream(input, 3);
        for (int lowMemory : {0, 1})
            for (size_t outPiece : {size_t{7}, WHOLE}) {
                DecodeRun run = decodeStream(stream, lowMemory, WHOLE, outPiece);
                EXPECT_EQ(run.result, JX_END_OF_STREAM) << period.size() << " lowMemory " << lowMemory;
                EXPECT_TRUE(run.output == input) << period.size() << " lowMemory " << lowMemory << " piece " << outPiece;
            }
    }
}

TEST(InverseTransform, ByteFindersAgreeWithTheBinarySearch) {
    // Count tables with empty ranges in every place that matters: the
    // first and last byte values, whole groups of sixteen, group edges.
    std::vector<std::vector<int32_t>> countSets;
    countSets.push_back(std::vector<int32_t>(256, 1));
    std::vector<int32_t> one(256, 0);
    one[0] = 5;
    countSets.push_back(one);
    one.assign(256, 0);
    one[255] = 7;
    countSets.push_back(one);
    std::vector<int32_t> edges(256, 0);
    for (int b : {15, 16, 31, 32, 128, 239, 240, 241, 255}) edges[b] = 3;
    countSets.push_back(edges);
    // Ranges that fill whole buckets of the byte table, end on a bucket's
    // edge, or just past one.
    std::vector<int32_t> wide(256, 0);
    for (auto [b, n] : {std::pair{2, 256}, {3, 255}, {7, 1000}, {8, 1}, {200, 5000}, {201, 512}, {255, 257}})
        wide[b] = n;
    countSets.push_back(wide);
    for (uint32_t seed = 1; seed <= 4; seed++) {
        Bytes r = randomBytes(256, seed);
        std::vector<int32_t> counts(256);
        for (int b = 0; b < 256; b++) counts[b] = r[b] < 128 ? 0 : r[b] - 120;
        countSets.push_back(counts);
    }
    for (const auto &counts : countSets) {
        int32_t cumulative[257] = {};
        for (int b = 0; b < 256; b++) cumulative[b + 1] = cumulative[b] + counts[b];
        ByteFinder finder(cumulative);
        std::vector<uint16_t> buckets(BYTE_BUCKETS);
        fillByteBuckets(buckets.data(), cumulative, cumulative[256]);
        BucketByteFinder bucketFinder{buckets.data(), finder};
        for (int32_t p = 0; p < cumulative[256]; p++) {
            ASSERT_EQ(finder.at(p), findByteForPosition(p, cumulative)) << p;
            ASSERT_EQ(bucketFinder.at(p), findByteForPosition(p, cumulative)) << p;
        }
    }
}
