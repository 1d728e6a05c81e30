// The accumulating field writer against putBits: after any stretch of
// fields the writer state (pending bits, their count, bytes stored) must be
// the one putBits leaves, so that what follows (more fields, the next
// block, the final flush) cannot tell them apart.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "encode/bit_writer.h"

using namespace kelvo;

namespace {

struct Writer {
    Writer() : area(4096, 0xEE) {
        s.out = area.data();
        s.count = 0;
        resetBitWriter(&s);
    }
    BitWriter s;
    std::vector<uint8_t> area;
};

struct Field {
    int count;
    uint32_t value;
};

std::vector<Field> randomFields(std::mt19937 &rng, int howMany) {
    std::vector<Field> fields;
    for (int i = 0; i < howMany; i++) {
        // Mostly short fields as codes are, now and then the widest.
        const int count = rng() % 8 == 0 ? 24 : 1 + static_cast<int>(rng() % 20);
        fields.push_back({count, static_cast<uint32_t>(rng()) & ((1u << count) - 1)});
    }
    return fields;
}

void expectSameWriter(const Writer &a, const Writer &b) {
    ASSERT_EQ(a.s.count, b.s.count);
    ASSERT_EQ(a.s.bitCount, b.s.bitCount);
    ASSERT_EQ(a.s.buffer, b.s.buffer);
    ASSERT_EQ(0, std::memcmp(a.area.data(), b.area.data(), static_cast<size_t>(a.s.count)));
}

}  // namespace

TEST(FieldRun, LeavesTheStatePutBitsLeaves) {
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE(round);
        Writer plain, run;
        // Some fields through putBits first, so that a run starts with any
        // number of pending bits, whole bytes among them.
        for (const Field &f : randomFields(rng, static_cast<int>(rng() % 6))) {
            putBits(&plain.s, f.count, f.value);
            putBits(&run.s, f.count, f.value);
        }
        // Runs of every short length, the empty one too, one after another.
        for (int stretch = 0; stretch < 3; stretch++) {
            const std::vector<Field> fields = randomFields(rng, static_cast<int>(rng() % 12));
            for (const Field &f : fields) putBits(&plain.s, f.count, f.value);
            FieldRun r = beginFields(&run.s);
            for (const Field &f : fields) putField(r, f.count, f.value);
            endFields(&run.s, r);
            expectSameWriter(plain, run);
        }
        // What follows a run, and the end of the stream, match too.
        putBits(&plain.s, 7, 0x55);
        putBits(&run.s, 7, 0x55);
        flushBits(&plain.s);
        flushBits(&run.s);
        expectSameWriter(plain, run);
    }
}

TEST(FieldRun, LongStretch) {
    std::mt19937 rng(5);
    Writer plain, run;
    putBits(&plain.s, 3, 5);
    putBits(&run.s, 3, 5);
    const std::vector<Field> fields = randomFields(rng, 1000);
    for (const Field &f : fields) putBits(&plain.s, f.count, f.value);
    FieldRun r = beginFields(&run.s);
    for (const Field &f : fields) putField(r, f.count, f.value);
    endFields(&run.s, r);
    expectSameWriter(plain, run);
    EXPECT_GT(plain.s.count, 1000);
}
