// What the sort does that counts no work, on blocks built to make the most
// of it.  The quicksort's partitions: an entry stays at one depth through
// at most 255 partitions, since each leaves it in a part without the
// median's byte value, and depths 2 to QUICKSORT_DEPTH_LIMIT are
// partitioned.  The replay of the procedure on periodic blocks: identical
// rotations told apart by the rank tags of one rare byte, whose other
// columns carry the same tag in every copy, must be ordered as the plain
// procedure orders them, each comparison reading one pair of tags, where a
// walk through every column reads up to a period per comparison.

#include <gtest/gtest.h>

#include <algorithm>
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

// Records of fifteen bytes, G C and nine bytes for depths 2 to 10, whose
// bytes are chosen by running the quicksort's partition on the bucket (G,
// C): at every depth each median of three is taken from two entries given
// the next small value, so each partition takes out only those two and the
// rest, the greater part, is partitioned again.
Bytes partitionKiller(int32_t count) {
    std::vector<int32_t> order(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) order[static_cast<size_t>(i)] = count - 1 - i;  // placement order
    std::vector<std::vector<int>> value(11, std::vector<int>(static_cast<size_t>(count), 0));
    auto at = [&](int32_t i) -> int32_t & { return order[static_cast<size_t>(i)]; };
    // The greater part left at one depth is taken one deeper as it stands.
    int32_t lo = 0;
    const int32_t hi = count - 1;
    for (int depth = 2; depth <= 10; depth++) {
        std::vector<int> &byte = value[static_cast<size_t>(depth)];
        const int big = 254 + depth % 2;  // the entries that go on deeper
        for (int &v : byte) v = 256;      // not chosen yet: above every chosen value
        for (int v = 1; hi - lo >= QUICKSORT_SMALL_RANGE && v < 250; v++) {
            byte[static_cast<size_t>(at(lo))] = byte[static_cast<size_t>(at((lo + hi) / 2))] = v;
            auto key = [&](int32_t i) { return byte[static_cast<size_t>(at(i))]; };
            int32_t lt = lo, un = lo, gt = hi, uh = hi;
            for (;;) {
                while (un <= uh && key(un) <= v) {
                    if (key(un) == v) std::swap(at(un), at(lt++));
                    un++;
                }
                while (un <= uh && key(uh) >= v) {
                    if (key(uh) == v) std::swap(at(uh), at(gt--));
                    uh--;
                }
                if (un > uh) break;
                std::swap(at(un++), at(uh--));
            }
            int32_t k = std::min(lt - lo, un - lt);
            for (int32_t i = 0; i < k; i++) std::swap(at(lo + i), at(un - k + i));
            k = std::min(hi - gt, gt - uh);
            for (int32_t i = 0; i < k; i++) std::swap(at(un + i), at(hi - k + 1 + i));
            lo = hi - (gt - uh) + 1;
        }
        for (int &v : byte)
            if (v == 256) v = big;
    }
    Bytes block;
    for (int32_t e = 0; e < count; e++) {
        block.push_back('G');
        block.push_back('C');
        // One up at odd depths, which keeps the order and breaks up runs.
        for (int depth = 2; depth <= 10; depth++) {
            const int v = value[static_cast<size_t>(depth)][static_cast<size_t>(e)];
            block.push_back(static_cast<uint8_t>(v < 250 ? v + depth % 2 : v));
        }
        // A number of its own ends each record, so that no two rotations
        // share more than a record and no comparison counts much work.
        for (int32_t digits = e, k = 0; k < 3; k++, digits /= 178)
            block.push_back(static_cast<uint8_t>(72 + digits % 178));
        // A second C makes group C the larger, so that group G comes first
        // and sorts the bucket rather than have it filled from group C.
        block.push_back('C');
    }
    return block;
}

}  // namespace

TEST(FirstAttempt, PartitionsScanEachEntryAtMost255TimesPerDepth) {
    const int32_t records = 4000;
    const Bytes killer = partitionKiller(records);
    std::mt19937 rng(5);
    Bytes noise(60000), text(60000);
    for (auto &c : noise) c = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<uint8_t>("the quick brown fox "[i % 20] ^ (rng() % 7 == 0));
    const struct {
        const char *what;
        const Bytes &block;
    } blocks[] = {{"partition killer", killer}, {"noise", noise}, {"text-like", text}};
    int64_t killerPartitioned = 0;
    for (const auto &c : blocks) {
        SCOPED_TRACE(c.what);
        const int64_t n = static_cast<int64_t>(c.block.size());
        Areas plain(c.block.size());
        plain.load(c.block);
        plain.s.workBudget = 30 * static_cast<int32_t>(n - 1);
        plain.s.abortAllowed = 1;
        const SortOperations ops = sortRotationsPlain(&plain.s);
        EXPECT_LE(ops.partitioned, (QUICKSORT_DEPTH_LIMIT - 1) * 255 * n);
        if (&c.block == &killer) killerPartitioned = ops.partitioned;
    }
    // Each partition of the killer's bucket of 4000 entries takes out two
    // of them, so the bucket goes through some 2000 partitions of the
    // whole range that remains, none of which counts work: above a
    // thousand scans for each of its entries.
    EXPECT_GT(killerPartitioned, int64_t{1000} * records);
}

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
