// The fast sort against the plain procedure on the same block: the first
// attempt must give the same order and work count, and the attempt after
// randomising the same order and origin.  Together with the randomised flag
// and the block's bytes these are everything the block encoder reads from
// the sort, so equal results here mean equal compressed bytes.
//
// Input: byte 0 picks the shape (bits 0-1: as given, repeated, XORed with
// the randomisation mask after repeating, runs), byte 1 the repeat count,
// byte 2 the work factor; the rest is the pattern.  Blocks stay small
// enough for the plain procedure, whose second attempt is quadratic on
// repetitive blocks: past 4000 bytes, where the bucket sort's rank tags
// tell identical rotations apart, only for units of many bytes, which
// repeat a few times.

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/randomise.h"
#include "fuzz_check.h"
#include "sort/sort.h"

using namespace kelvo;

namespace {

constexpr size_t MAX_BLOCK = 3000;
constexpr size_t LONG_UNIT = 256;
constexpr size_t MAX_BLOCK_OF_LONG_UNITS = 12000;

struct Areas {
    explicit Areas(size_t n) : bytes(n + 20), tags(n + 20), positions(n), buckets(65537), ranks(n) {
        s.blockBytes = bytes.data();
        s.rankTags = tags.data();
        s.byteUsed = used;
        s.sortedPositions = positions.data();
        s.pairBuckets = buckets.data();
    }
    void load(const std::vector<uint8_t> &block, int32_t factor) {
        std::memcpy(bytes.data(), block.data(), block.size());
        s.blockLength = static_cast<int32_t>(block.size());
        std::memset(used, 0, sizeof used);
        for (uint8_t c : block) used[c] = 1;
        s.workLimitFactor = factor;
    }
    Areas(const Areas &) = delete;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> tags;
    std::vector<int32_t> positions, buckets, ranks;
    uint8_t used[256] = {};
    BlockSort s{};
};

std::vector<uint8_t> shapeBlock(const uint8_t *data, size_t size) {
    const int shape = data[0] & 3;
    const size_t copies = 1 + data[1] % 64;
    std::vector<uint8_t> pattern(data + 3, data + size);
    const size_t limit = pattern.size() >= LONG_UNIT ? MAX_BLOCK_OF_LONG_UNITS : MAX_BLOCK;
    std::vector<uint8_t> block;
    if (shape == 0) return pattern.size() <= MAX_BLOCK ? pattern : std::vector<uint8_t>{};
    if (shape == 3) {
        // Runs as the run-length stage leaves them: four bytes and a count.
        for (size_t i = 0; i < pattern.size() && block.size() + 5 <= MAX_BLOCK; i++) {
            for (int k = 0; k < 4; k++) block.push_back(pattern[i]);
            block.push_back(static_cast<uint8_t>(data[1]));
        }
        return block;
    }
    for (size_t c = 0; c < copies && block.size() + pattern.size() <= limit; c++)
        block.insert(block.end(), pattern.begin(), pattern.end());
    if (shape == 2) {
        // Randomising gives the repetition back.
        int32_t countdown, index;
        resetFlipSequence(countdown, index);
        for (uint8_t &b : block) b ^= static_cast<uint8_t>(nextFlipMask(countdown, index));
    }
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const std::vector<uint8_t> block = shapeBlock(data, size);
    if (block.empty() || block.size() > MAX_BLOCK_OF_LONG_UNITS) return 0;
    const int32_t factor = 1 + data[2] % 250;
    const size_t n = block.size();

    // The first attempt, on its own: order and work count.
    {
        Areas fast(n), plain(n);
        fast.load(block, factor);
        plain.load(block, factor);
        for (Areas *a : {&fast, &plain}) {
            a->s.workCount = 0;
            a->s.workBudget = factor * (static_cast<int32_t>(n) - 1);
            a->s.abortAllowed = 1;
        }
        sortRotations(&fast.s);
        sortRotationsPlain(&plain.s);
        CHECK(fast.s.workCount == plain.s.workCount, fast.s.workCount, plain.s.workCount);
        if (fast.s.workCount <= fast.s.workBudget)
            CHECK(fast.positions == plain.positions);
    }

    // The attempt that cannot give up, on the block as it is.
    {
        Areas fast(n), plain(n);
        fast.load(block, factor);
        plain.load(block, factor);
        fast.s.rotationRanks = fast.ranks.data();
        plain.s.abortAllowed = 0;
        fast.s.abortAllowed = 0;
        sortRotationsPlain(&plain.s);
        CHECK(sortRandomisedBlock(&fast.s));
        for (size_t i = 0; i < n; i++) CHECK(fast.positions[i] == plain.positions[i], long(i), long(n));
    }

    // The whole driver: flag, bytes, order and origin.
    {
        Areas fast(n), plain(n);
        fast.load(block, factor);
        plain.load(block, factor);
        fast.s.rotationRanks = fast.ranks.data();
        sortBlock(&fast.s);
        sortBlockPlain(&plain.s);
        CHECK(fast.s.randomisedFlag == plain.s.randomisedFlag);
        CHECK(fast.s.originPosition == plain.s.originPosition, fast.s.originPosition, plain.s.originPosition);
        CHECK(fast.bytes == plain.bytes);
        CHECK(fast.positions == plain.positions);
        CHECK(std::memcmp(fast.s.byteUsed, plain.s.byteUsed, 256) == 0);
    }
    return 0;
}
