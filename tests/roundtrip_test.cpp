// Everything the compressor writes decodes to the original bytes, in both
// memory modes, at every level, and identically whether input and output
// space come whole or one byte per call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "kelvo.h"

using namespace kelvo::test;

namespace {

Bytes repeated(size_t n, uint8_t b) { return Bytes(n, b); }

using kelvo::test::concat;

// Copies alternate between ascending and descending order, so the same value stands on both sides
// of each seam: 255, 255 after the first copy, then 0, 0 after the second.
Bytes allByteValues(int copies) {
    Bytes b;
    for (int c = 0; c < copies; c++)
        for (int v = 0; v < 256; v++) b.push_back(static_cast<uint8_t>(c % 2 ? 255 - v : v));
    return b;
}

// Little-endian words, small integers and zero padding, as in object files.
Bytes binaryLike(size_t n) {
    Bytes b;
    uint32_t x = 77;
    while (b.size() < n) {
        x = x * 1664525u + 1013904223u;
        // Words whose top four bits are below 6, six of the sixteen values, become 12-bit integers
        // with zero upper bytes. The others stay as they are.
        uint32_t word = (x >> 28) < 6 ? (x >> 20) & 0xFFF : x;
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(word >> (8 * i)));
        // The low four bits of this generator cycle through all sixteen values, so exactly one
        // word in sixteen is followed by padding.
        if ((x & 0xF) == 0) b.insert(b.end(), 12, 0);
    }
    // The last word and its padding can overshoot n by up to 15 bytes.
    b.resize(n);
    return b;
}

struct Input {
    const char *name;
    Bytes bytes;
    // Passed on to compressStream. A value of 1 marks the inputs whose first block has to come out
    // randomised, which EveryLevelBothModes checks.
    int workLimitFactor = 0;
    size_t flushEvery = 0;
};

const std::vector<Input> &inputs() {
    // Built on the first call and shared by the tests after that. The short runs lie around 4, the
    // length at which a count byte follows. That byte holds at most 255, so one coded run covers
    // at most 4 + 255 = 259 bytes, and a run of 260 has to be split.
    static const std::vector<Input> all = {
        {"empty", {}},
        {"one byte", {0x61}},
        {"run of 3", repeated(3, 'z')},
        {"run of 4", repeated(4, 'z')},
        {"run of 5", repeated(5, 0)},
        {"run of 255", repeated(255, 0xFF)},
        {"run of 256", repeated(256, 'q')},
        {"run of 260", repeated(260, 'q')},
        {"runs mixed", concat({repeated(4, 'a'), repeated(255, 'a'), {'b'}, repeated(259, 'b'), repeated(3, 'c'),
                               repeated(1000, 'd'), {'d'}})},
        {"random", randomBytes(20000, 1)},
        {"text", textBytes(40000)},
        {"binary", binaryLike(40000)},
        {"all byte values", allByteValues(40)},
        // Level 1 blocks hold 99981 reduced bytes: this crosses two limits there.
        {"crosses block limits", concat({textBytes(120000), randomBytes(90000, 2), binaryLike(40000)})},
        {"randomised", periodic(60000, 1000, 5), 1},
        {"randomised, period 2", periodic(30000, 2, 5), 1},
        {"randomised runs", repeated(100000, 'r'), 1},
        {"flushes", textBytes(30000), 0, 7000},
        {"flushes of one byte", randomBytes(40, 3), 0, 1},
    };
    return all;
}

std::string describe(const Input &in, int level, int lowMemory) {
    return std::string(in.name) + ", level " + std::to_string(level) + ", mode " + std::to_string(lowMemory);
}

}  // namespace

TEST(RoundTrip, EveryLevelBothModes) {
    for (const Input &in : inputs()) {
        for (int level = 1; level <= 9; level++) {
            Bytes stream = compressStream(in.bytes, level, in.workLimitFactor, in.flushEvery);
            if (in.workLimitFactor == 1) {
                // The first block's randomised flag, right after its CRC.
                ASSERT_GT(stream.size(), 14u);
                // Bits fill each byte from the top, so the one-bit flag is the highest bit of byte
                // 14.
                EXPECT_TRUE(stream[14] & 0x80) << describe(in, level, 0);
            }
            for (int lowMemory : {0, 1}) {
                DecodeRun run = decodeStream(stream, lowMemory);
                ASSERT_EQ(run.result, JX_END_OF_STREAM) << describe(in, level, lowMemory);
                ASSERT_EQ(run.output, in.bytes) << describe(in, level, lowMemory);
                // The counters have to agree with the data too: the decoder must take in the
                // stream to its last byte, trailer included, and leave nothing unread.
                EXPECT_EQ(run.totalIn, stream.size());
                EXPECT_EQ(run.totalOut, in.bytes.size());
                EXPECT_EQ(run.unread, 0u);
            }
        }
    }
}

TEST(RoundTrip, OneBytePerCall) {
    for (const Input &in : inputs()) {
        // Inputs above 100000 bytes go to level 1, where they need more than one block. The run of
        // exactly 100000 bytes is not above the limit and gets level 2.
        int level = in.bytes.size() > 100000 ? 1 : 2;
        Bytes stream = compressStream(in.bytes, level, in.workLimitFactor, in.flushEvery);
        for (int lowMemory : {0, 1}) {
            // Starving the input makes the decoder stop and resume in the middle of codes and
            // header fields. The run with one byte of output space below makes it stop while it
            // still has decoded bytes to deliver.
            DecodeRun byInput = decodeStream(stream, lowMemory, 1, WHOLE);
            EXPECT_EQ(byInput.result, JX_END_OF_STREAM) << describe(in, level, lowMemory);
            EXPECT_EQ(byInput.output, in.bytes) << describe(in, level, lowMemory);
            EXPECT_EQ(byInput.totalIn, stream.size());
            DecodeRun byOutput = decodeStream(stream, lowMemory, WHOLE, 1);
            EXPECT_EQ(byOutput.result, JX_END_OF_STREAM) << describe(in, level, lowMemory);
            EXPECT_EQ(byOutput.output, in.bytes) << describe(in, level, lowMemory);
            EXPECT_EQ(byOutput.totalOut, in.bytes.size());
        }
    }
}

TEST(RoundTrip, PiecesOfEverySize) {
    // Pieces that split codes and headers at every bit offset of the stream.
    Bytes input = concat({textBytes(5000), repeated(600, 'x'), randomBytes(3000, 9)});
    Bytes stream = compressStream(input, 1);
    for (size_t inPiece : {2, 3, 5, 8, 13, 64}) {
        for (size_t outPiece : {2, 7, 4096}) {
            // The piece size also picks the mode: 2, 8 and 64 decode in mode 0, and 3, 5 and 13 in
            // mode 1. Both modes are covered without doubling the runs.
            DecodeRun run = decodeStream(stream, static_cast<int>(inPiece % 2), inPiece, outPiece);
            EXPECT_EQ(run.result, JX_END_OF_STREAM) << inPiece << "/" << outPiece;
            EXPECT_EQ(run.output, input) << inPiece << "/" << outPiece;
        }
    }
}

TEST(RoundTrip, LargeBlocksAtLevelNine) {
    // Past the 899981 bytes of a level 9 block, with text, code and noise.
    Bytes input = concat({textBytes(500000), binaryLike(300000), randomBytes(200000, 4)});
    Bytes stream = compressStream(input, 9);
    for (int lowMemory : {0, 1}) {
        DecodeRun run = decodeStream(stream, lowMemory, 4093, 65537);
        EXPECT_EQ(run.result, JX_END_OF_STREAM);
        EXPECT_TRUE(run.output == input) << "mode " << lowMemory;
    }
}

TEST(RoundTrip, ConcatenatedStreams) {
    // A second stream right after the first is left whole for its own decoder.
    Bytes first = compressStream(textBytes(3000), 3), second = compressStream(randomBytes(500, 6), 4);
    Bytes both = concat({first, second});
    DecodeRun run = decodeStream(both, 0);
    EXPECT_EQ(run.result, JX_END_OF_STREAM);
    // The decoder has to stop at the end of its own stream and hand back every byte after it.
    EXPECT_EQ(run.unread, second.size());
    EXPECT_EQ(run.output, textBytes(3000));
    // Streams end on a byte boundary, so the second one starts exactly first.size() bytes in. It
    // is decoded in mode 1, the first in mode 0.
    DecodeRun rest = decodeStream(Bytes(both.begin() + static_cast<long>(first.size()), both.end()), 1);
    EXPECT_EQ(rest.result, JX_END_OF_STREAM);
    EXPECT_EQ(rest.output, randomBytes(500, 6));
}
