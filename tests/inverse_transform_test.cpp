// The inverse transform of whole blocks in both modes, on block lengths
// around the spacing of the start points from which the cycles are walked
// ahead of the output, with origins on and off those points, and on periodic
// blocks whose links form many cycles besides the origin's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/byte_finder.h"
#include "decode/decode.h"
#include "kelvo.h"
#include "common/randomise.h"
#include "support/bit_builder.h"
#include "support/test_support.h"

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
        // Large enough for many start points and segments.
        {"262144", blockOf(262144, 16, 40)},
        {"origin 0, 300000", startingWith(0, blockOf(299999, 17, 250))},
        {"randomised 270000", blockOf(270000, 18, 3), true},
        // Runs of every length, counts included, through the segment walk.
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
            // Pieces of 23 bytes let the output stop in the middle of a
            // run's copies and of the sixteen-byte rounds.
            for (size_t outPiece : {size_t{1}, size_t{7}, size_t{23}, WHOLE}) {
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
TEST(InverseTransform, WalkGoesRoundShortCycles) {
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

namespace {

// The last column of the sorted rotations of a block whose rotations all
// differ.
Bytes lastColumnOf(const Bytes &block) {
    const size_t n = block.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        for (size_t k = 0; k < n; k++) {
            const uint8_t x = block[(a + k) % n], y = block[(b + k) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    Bytes last(n);
    for (size_t i = 0; i < n; i++) last[i] = block[(order[i] + n - 1) % n];
    return last;
}

// Whether bytes end four equal ones short of the count that must follow.
bool endsAwaitingCount(const Bytes &bytes) {
    int same = 0;
    int before = -1;
    for (uint8_t b : bytes) {
        if (same == 4) {
            same = 0;
            before = -1;
        } else if (b == before) {
            same++;
        } else {
            same = 1;
            before = b;
        }
    }
    return same == 4;
}

// The position-by-position walk from any origin over a last column: each
// step follows the link from a row to the row of the byte after, and
// gives that row's last byte; n steps, round the origin's cycle as often
// as it takes.
Bytes plainWalk(const Bytes &last, size_t origin) {
    const size_t n = last.size();
    size_t start[257] = {};
    for (uint8_t b : last) start[b + 1]++;
    for (int b = 1; b <= 256; b++) start[b] += start[b - 1];
    std::vector<size_t> next(n);
    for (size_t i = 0; i < n; i++) next[start[last[i]]++] = i;
    Bytes out(n);
    size_t p = origin;
    for (size_t t = 0; t < n; t++) {
        p = next[p];
        out[t] = last[p];
    }
    return out;
}

}  // namespace

// Any last column and any origin a block header can name, not only those
// of a sorted block: the walk gives what the plain walk gives, in both
// modes.  Random columns make links of many cycles, the origin's of any
// length against the segments and the stretches between start points; the
// walk goes round it as often as it takes.  Columns with no byte twice in a
// row, even round the end, expand to themselves whatever the walk gives.
TEST(InverseTransform, AnyOriginWalksAsThePlainWalk) {
    struct Case {
        std::string name;
        Bytes last;
    };
    std::vector<Case> cases = {
        {"1000 of 2 letters", blockOf(1000, 41, 2)},
        {"9000 of 5 letters", blockOf(9000, 42, 5)},
        {"70000 of 60 letters", blockOf(70000, 43, 60)},
        {"200000 of 250 letters", blockOf(200000, 44, 250)},
    };
    // A sorted block, whose links form one cycle.
    cases.push_back({"one cycle", lastColumnOf(blockOf(20000, 45, 40))});
    // The column of k periods of xyz: a cycle of three for each, so that the
    // walkers all come to a start point at once while more start points
    // wait.  With k a multiple of their spacing, the cycle of position 0
    // passes through start points at k and 2k, the one at 2k taken up only
    // after all the first walkers are done.
    const size_t k = 90 * START_SPACING_MIN;
    static_assert(90 * 2 > WALKERS_IN_FLIGHT, "the start point at 2k must wait");
    Bytes periods(3 * k);
    for (size_t i = 0; i < periods.size(); i++) periods[i] = "zxy"[i / k];
    cases.push_back({"cycles of three", periods});
    int decoded = 0;
    for (const Case &c : cases) {
        const size_t n = c.last.size();
        for (size_t origin : {size_t{0}, size_t{1}, n / 3, n / 2 + 7, n - 1}) {
            const Bytes walked = plainWalk(c.last, origin);
            // A walk that ends in four equal bytes lacks their count and is
            // refused instead, as tested elsewhere.
            if (endsAwaitingCount(walked)) continue;
            decoded++;
            const Bytes expect = expandRuns(walked);
            BlockFields block = encodeLastColumn(c.last, static_cast<uint32_t>(origin));
            block.crc = blockCrcOf(expect);
            const Bytes stream = streamOf(3, {block});
            for (int lowMemory : {0, 1}) {
                DecodeRun run = decodeStream(stream, lowMemory, WHOLE, 509);
                EXPECT_EQ(run.result, JX_END_OF_STREAM) << c.name << " origin " << origin << " lowMemory " << lowMemory;
                EXPECT_TRUE(run.output == expect) << c.name << " origin " << origin << " lowMemory " << lowMemory;
            }
        }
    }
    EXPECT_GE(decoded, 20) << "most walks must end where a block can";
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
