// The block decoder as its drivers use it: placed at a block header found by
// the bit, it reads and writes exactly what the stream functions do there.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/format.h"
#include "decode/block_decoder.h"
#include "kelvo.h"
#include "support/test_support.h"

namespace {

using namespace kelvo;
using kelvo::test::Bytes;
using kelvo::test::compressStream;

// The bit offsets of every block marker in the stream.
std::vector<uint64_t> markerBits(const Bytes &stream) {
    std::vector<uint64_t> found;
    uint64_t window = 0;
    for (uint64_t bit = 0; bit < stream.size() * 8; bit++) {
        // Bits enter from the top of each byte down, so the low 48 bits of the window are the last
        // 48 bits read. The mask drops older ones. The guard waits for 48 bits: a marker in bits
        // 32 to 79 matches at bit 79 and is recorded as 32.
        window = (window << 1) | ((stream[bit / 8] >> (7 - bit % 8)) & 1);
        if (bit >= 47 && (window & 0xFFFFFFFFFFFFULL) == BLOCK_MARKER) found.push_back(bit - 47);
    }
    return found;
}

// Text-like data of two level-1 blocks and a bit.
Bytes sample() {
    Bytes data;
    uint32_t x = 7;
    // The size is tested between words, and a word with its space adds at most 9 bytes, so the
    // result has 250000 to 250008 bytes. The fixed seed makes it the same on each run.
    while (data.size() < 250000) {
        x = x * 1103515245u + 12345u;
        const int word = 2 + static_cast<int>((x >> 16) % 7);
        for (int k = 0; k < word; k++) data.push_back(static_cast<uint8_t>('a' + (x >> (k + 3)) % 26));
        data.push_back(' ');
    }
    return data;
}

// Holds one decoder for a scope and ends it when the scope is left, even through a failed ASSERT.
// A copy would end the same state twice.
struct Placed {
    JxStream strm{};
    DecoderState *s = nullptr;
    Placed(int lowMemory) {
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
        s = static_cast<DecoderState *>(strm.state);
    }
    ~Placed() { jxDecompressEnd(&strm); }
};

TEST(BlockDecoder, PlacedAtEveryBlockItWritesTheRestOfTheStream) {
    const Bytes data = sample();
    const Bytes stream = compressStream(data, 1);
    const std::vector<uint64_t> starts = markerBits(stream);
    ASSERT_GE(starts.size(), 3u);
    for (int lowMemory = 0; lowMemory < 2; lowMemory++) {
        // The combined CRC before each block, and where its bytes begin.
        uint32_t crcBefore = 0;
        size_t written = 0;
        for (size_t b = 0; b < starts.size(); b++) {
            // A new decoder for each block, so that only crcBefore is carried over from the blocks
            // before it.
            Placed p(lowMemory);
            const uint64_t bit = starts[b];
            // A marker that starts inside a byte has that byte handed to placeDecoder with the
            // number of bits to skip, and the input goes on at the next byte. Bit 45 gives byte 5,
            // skip 5 and next 6; bit 48 gives skip 0 and next 6, the marker's own byte.
            const int skip = static_cast<int>(bit % 8);
            ASSERT_EQ(placeDecoder(p.s, 1, skip, stream[bit / 8], crcBefore), JX_OK);
            const size_t next = bit / 8 + (skip == 0 ? 0 : 1);
            p.strm.nextIn = stream.data() + next;
            p.strm.availIn = static_cast<unsigned int>(stream.size() - next);
            Bytes out(data.size());
            p.strm.nextOut = out.data();
            p.strm.availOut = static_cast<unsigned int>(out.size());
            ASSERT_EQ(decodeNextBlock(p.s), DECODE_BLOCK_READY);
            ASSERT_TRUE(blockReady(p.s));
            ASSERT_EQ(writeReadyBlock(p.s), DECODE_BLOCK_DONE);
            const size_t blockBytes = static_cast<size_t>(p.strm.nextOut - out.data());
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + blockBytes, data.begin() + written)) << b;
            // Taken before the loop below decodes further blocks, because the next placement needs
            // the combined CRC as it stands after this block alone.
            const uint32_t crcAfter = checkedStreamCrc(p.s);
            int r;
            while ((r = decodeStep(p.s)) == DECODE_BLOCK_DONE) {}
            EXPECT_EQ(r, DECODE_STREAM_END) << b;
            EXPECT_EQ(p.strm.availIn, 0u);
            EXPECT_EQ(static_cast<size_t>(p.strm.nextOut - out.data()), data.size() - written);
            EXPECT_TRUE(std::equal(data.begin() + written, data.end(), out.begin()));
            written += blockBytes;
            crcBefore = crcAfter;
        }
        EXPECT_EQ(written, data.size());
    }
}

TEST(BlockDecoder, PlacingAtAnotherLevelTakesArraysOfItsSize) {
    const Bytes data = sample();
    Placed p(0);
    // Level 9 comes first so that the second placement has to change the size. No input is set
    // yet: placing reads none.
    ASSERT_EQ(placeDecoder(p.s, 9, 0, 0, 0), JX_OK);
    const Bytes stream = compressStream(data, 2);
    ASSERT_EQ(placeDecoder(p.s, 2, 0, 0, 0), JX_OK);
    EXPECT_EQ(decoderLevel(p.s), 2);
    // Past the 4-byte signature, since the level was already given to placeDecoder.
    p.strm.nextIn = stream.data() + 4;
    p.strm.availIn = static_cast<unsigned int>(stream.size() - 4);
    Bytes out(data.size());
    p.strm.nextOut = out.data();
    p.strm.availOut = static_cast<unsigned int>(out.size());
    int r;
    while ((r = decodeStep(p.s)) == DECODE_BLOCK_DONE) {}
    EXPECT_EQ(r, DECODE_STREAM_END);
    EXPECT_EQ(out, data);
}

TEST(BlockDecoder, TheSignatureIsReadAloneAndByteByByte) {
    const Bytes stream = compressStream(sample(), 3);
    Placed p(1);
    for (int k = 0; k < 3; k++) {
        p.strm.nextIn = stream.data() + k;
        p.strm.availIn = 1;
        EXPECT_EQ(readSignature(p.s), DECODE_NEED_INPUT);
    }
    p.strm.nextIn = stream.data() + 3;
    p.strm.availIn = static_cast<unsigned int>(stream.size() - 3);
    EXPECT_EQ(readSignature(p.s), JX_OK);
    // Of the size - 3 bytes offered only the level digit is taken, and no bits are held, so the
    // first block can be read from a byte boundary.
    EXPECT_EQ(p.strm.availIn, stream.size() - 4);
    EXPECT_EQ(decoderLevel(p.s), 3);
    EXPECT_EQ(heldBits(p.s), 0);

    const uint8_t wrong[4] = {'J', 'X', 'h', '0'};
    Placed q(0);
    q.strm.nextIn = wrong;
    q.strm.availIn = 4;
    EXPECT_EQ(readSignature(q.s), JX_DATA_ERROR_MAGIC);
}

TEST(BlockDecoder, AWrongCombinedCrcEndsTheStreamWithADataError) {
    Bytes stream = compressStream(sample(), 1);
    // The CRC is the last 32 bits before at most 7 bits of padding, so the last byte but one lies
    // wholly within it.
    stream[stream.size() - 2] ^= 0x10;  // inside the combined CRC
    Placed p(0);
    p.strm.nextIn = stream.data();
    p.strm.availIn = static_cast<unsigned int>(stream.size());
    Bytes out(300000);
    p.strm.nextOut = out.data();
    p.strm.availOut = static_cast<unsigned int>(out.size());
    int r;
    while ((r = decodeStep(p.s)) == DECODE_BLOCK_DONE) {}
    EXPECT_EQ(r, JX_DATA_ERROR);
    EXPECT_TRUE(streamEnded(p.s));
}

}  // namespace
