// The input stage against a byte-at-a-time model of the run-length coding:
// block bytes, block CRC, used-byte flags and the pending run must agree
// after every call, whatever the pieces the input arrives in and wherever
// the block fills.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "stream/compress_stage.h"
#include "common/crc.h"
#include "stream/encoder_state.h"

using namespace kelvo;

namespace {

using Bytes = std::vector<uint8_t>;

// The run-length stage one byte at a time, with the CRC taken run by run.
struct ModelStage {
    Bytes block;
    uint32_t crc = CRC_START;
    bool used[256] = {};
    uint32_t runByte = NO_RUN_BYTE;
    int32_t runLength = 0;

    void addRun() {
        const uint8_t b = static_cast<uint8_t>(runByte);
        for (int32_t k = 0; k < runLength; k++) crc = crcAddByte(crc, b);
        used[b] = true;
        for (int32_t k = 0; k < (runLength < 4 ? runLength : 4); k++) block.push_back(b);
        if (runLength >= 4) {
            block.push_back(static_cast<uint8_t>(runLength - 4));
            used[runLength - 4] = true;
        }
    }

    // Takes bytes until the block reaches `limit`; returns the count taken.
    uint32_t absorb(const uint8_t *in, uint32_t count, int32_t limit) {
        uint32_t i = 0;
        while (static_cast<int32_t>(block.size()) < limit && i < count) {
            const uint8_t c = in[i++];
            if (c != runByte || runLength == 255) {
                if (runByte < NO_RUN_BYTE) addRun();
                runByte = c;
                runLength = 1;
            } else {
                runLength++;
            }
        }
        return i;
    }

    void startBlock() {
        block.clear();
        crc = CRC_START;
        std::memset(used, 0, sizeof used);
    }
};

struct StageUnderTest {
    explicit StageUnderTest(int32_t limit) : area(static_cast<size_t>(limit) + 40) {
        std::memset(&s, 0, sizeof s);
        s.bytes = area.data();
        s.limit = limit;
        resetRun(&s);
        startInputBlock(&s);
    }
    BlockInput s;
    Bytes area;
};

// Stretches without repeats, runs of every length around the coding's
// thresholds and the 255 split, from a small alphabet so that runs of
// different bytes meet.
Bytes mixedInput(std::mt19937 &rng, size_t size) {
    static const int32_t runLengths[] = {1, 1, 1, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17,
                                         254, 255, 256, 259, 300, 510, 511, 1000};
    Bytes out;
    while (out.size() < size) {
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {
            // A stretch of single bytes.
            const size_t stretch = 1 + rng() % 40;
            for (size_t k = 0; k < stretch; k++) out.push_back(static_cast<uint8_t>(rng()));
        } else {
            const uint8_t b = static_cast<uint8_t>(rng() % (kind == 1 ? 3 : 256));
            const int32_t len = runLengths[rng() % (sizeof runLengths / sizeof runLengths[0])];
            out.insert(out.end(), static_cast<size_t>(len), b);
        }
    }
    out.resize(size);
    return out;
}

void expectSameState(const ModelStage &model, const BlockInput &s) {
    ASSERT_EQ(s.length, static_cast<int32_t>(model.block.size()));
    if (!model.block.empty()) {
        ASSERT_EQ(0, std::memcmp(s.bytes, model.block.data(), model.block.size()));
    }
    ASSERT_EQ(s.crc, model.crc);
    ASSERT_EQ(s.runByte, model.runByte);
    ASSERT_EQ(s.runLength, model.runLength);
    for (int v = 0; v < 256; v++) ASSERT_EQ(s.byteUsed[v] != 0, model.used[v]) << "byte " << v;
}

}  // namespace

TEST(InputStage, AgreesWithTheModelInAnyPiecesAndAtEveryFill) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        const int32_t limit = round % 3 == 0 ? 20 + static_cast<int32_t>(rng() % 50)
                                             : 1000 + static_cast<int32_t>(rng() % 5000);
        const Bytes input = mixedInput(rng, 20000 + rng() % 20000);
        ModelStage model;
        StageUnderTest stage(limit);
        size_t pos = 0;
        while (pos < input.size()) {
            const uint32_t piece = static_cast<uint32_t>(
                std::min<size_t>(input.size() - pos, round % 2 == 0 ? 1 + rng() % 17 : 1 + rng() % 4000));
            const uint32_t expected = model.absorb(input.data() + pos, piece, limit);
            uint32_t taken = 0;
            const bool progress = absorbInput(&stage.s, input.data() + pos, piece, &taken);
            ASSERT_EQ(taken, expected);
            ASSERT_EQ(progress, taken > 0);
            expectSameState(model, stage.s);
            pos += taken;
            if (stage.s.length >= limit) {
                // The pending run stays open and is counted in the next block.
                model.startBlock();
                startInputBlock(&stage.s);
            }
        }
        if (model.runByte < NO_RUN_BYTE) model.addRun();
        model.runByte = NO_RUN_BYTE;
        model.runLength = 0;
        closeRun(&stage.s);
        expectSameState(model, stage.s);
    }
}

TEST(InputStage, LongRunsAndNoRepeatsAtTheFill) {
    // A block filled by a stretch without repeats stops on the byte that
    // reaches the limit, wherever the stretch starts against it.
    for (int32_t offset = 0; offset < 24; offset++) {
        SCOPED_TRACE(offset);
        Bytes input(static_cast<size_t>(offset), 0x41);
        for (int k = 0; k < 200; k++) input.push_back(static_cast<uint8_t>(k * 7 + 1));
        input.insert(input.end(), 700, 0x5A);
        ModelStage model;
        StageUnderTest stage(100);
        const uint32_t expected = model.absorb(input.data(), static_cast<uint32_t>(input.size()), 100);
        uint32_t taken = 0;
        absorbInput(&stage.s, input.data(), static_cast<uint32_t>(input.size()), &taken);
        EXPECT_EQ(taken, expected);
        expectSameState(model, stage.s);
    }
}
