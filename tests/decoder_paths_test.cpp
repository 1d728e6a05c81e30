// The decoder's fast paths against the plain reference paths beside them:
// the same input gives the same values, the same faults at the same place,
// and the same input taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/decode.h"
#include "decode/decoder_state.h"
#include "kelvo.h"
#include "support/bit_builder.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

uint32_t nextRandom(uint32_t &x) {
    x = x * 1103515245u + 12345u;
    return x >> 8;
}

struct SelectorRun {
    int result;
    int32_t loopIndex;
    int32_t innerIndex;
    std::vector<uint8_t> ranks;
    unsigned taken;     // input bytes taken
    int32_t bitCount;   // and bits of them left unused
    uint32_t heldBits;  // those bits themselves
};

// Reads the selectors of `input`, with the window first or the reference
// alone, the input handed over in pieces of `piece` bytes.
SelectorRun readSelectors(const Bytes &input, int tables, int32_t count, bool window, size_t piece) {
    JxStream strm{};
    auto s = std::make_unique<DecoderState>();
    s->owner = &strm;
    s->tableCount = tables;
    s->selectorCount = count;
    size_t offset = 0;
    int r = JX_OK;
    for (;;) {
        const size_t n = std::min(piece, input.size() - offset);
        strm.nextIn = input.data() + offset;
        strm.availIn = static_cast<unsigned>(n);
        if (window && s->innerIndex == 0) readSelectorsFromWindow(s.get());
        r = readSelectorsBitByBit(s.get());
        offset += n - strm.availIn;
        if (r != JX_OK || offset == input.size()) break;
    }
    SelectorRun run{r, s->loopIndex, s->innerIndex, {}, strm.totalIn, s->bitCount, 0};
    run.ranks.assign(s->groupTableRank, s->groupTableRank + s->loopIndex);
    run.heldBits = s->bitCount == 0 ? 0 : s->bitBuffer & ((1u << s->bitCount) - 1);
    return run;
}

TEST(DecoderPaths, SelectorWindowReadsAsTheBitByBitReader) {
    uint32_t x = 11;
    for (int trial = 0; trial < 600; trial++) {
        const int tables = 1 + static_cast<int>(nextRandom(x) % TABLE_COUNT_MAX);
        const int32_t count = 1 + static_cast<int32_t>(nextRandom(x) % 400);
        BitBuilder bits;
        bits.put(0, 0);
        const int32_t faultAt = trial % 3 == 0 ? static_cast<int32_t>(nextRandom(x) % count) : -1;
        for (int32_t i = 0; i < count; i++) {
            // Ones past the last table at faultAt; a cut selector at the end
            // in some trials.
            const int rank = i == faultAt ? tables + static_cast<int>(nextRandom(x) % 2)
                                          : static_cast<int>(nextRandom(x) % tables);
            for (int k = 0; k < rank; k++) bits.put(1, 1);
            if (i != faultAt) bits.put(0, 1);
        }
        if (trial % 5 == 0) bits.put(0xFFFF, 16);  // a trailing code that is no selector of theirs
        const Bytes input = bits.finish();

        for (size_t piece : {size_t{1}, size_t{3}, size_t{9}, input.size()}) {
            const SelectorRun plain = readSelectors(input, tables, count, false, piece);
            const SelectorRun fast = readSelectors(input, tables, count, true, piece);
            ASSERT_EQ(fast.result, plain.result) << trial << " " << piece;
            ASSERT_EQ(fast.loopIndex, plain.loopIndex) << trial;
            ASSERT_EQ(fast.innerIndex, plain.innerIndex) << trial;
            ASSERT_EQ(fast.ranks, plain.ranks) << trial;
            ASSERT_EQ(fast.taken, plain.taken) << trial;
            ASSERT_EQ(fast.bitCount, plain.bitCount) << trial;
            ASSERT_EQ(fast.heldBits, plain.heldBits) << trial;
        }
    }
}

}  // namespace
