// One-shot buffer functions: sizes, output-full and truncation results,
// trailing bytes and parameter checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo.h"
#include "support/test_support.h"

namespace {

using kelvo::test::Bytes;
using kelvo::test::textLike;
using kelvo::test::randomBytes;

// The fourth byte is the level digit, so this constant matches level 9 alone. The decompression
// tests feed the same bytes back in, so it has to stay a complete stream.
const Bytes EMPTY_STREAM_L9 = {'J',  'X',  'h',  '9',  0x17, 0x72, 0x45,
                               0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};

// Returns the packed bytes. A failed call is recorded and gives an empty vector, so a caller that
// does arithmetic on the size must check it first.
Bytes compress(const Bytes &src, int level = 9) {
    // Worst case grows a little past the input: one percent and a margin.
    Bytes dest(src.size() + src.size() / 100 + 600);
    // The length goes both ways: capacity on entry, bytes written after success.
    unsigned int len = static_cast<unsigned int>(dest.size());
    int rc = jxBuffToBuffCompress(dest.data(), &len, src.data(),
                                  static_cast<unsigned int>(src.size()), level, 0, 0);
    EXPECT_EQ(rc, JX_OK);
    dest.resize(rc == JX_OK ? len : 0);
    return dest;
}

// Hands the result code back unchecked, so that tests can expect failures. After a failure `out`
// keeps `capacity` bytes of whatever the call left there.
int decompress(const Bytes &src, size_t capacity, Bytes *out, int lowMemory = 0) {
    out->assign(capacity + 1, 0xEE);  // one spare byte proves nothing runs past capacity
    // The library is told the capacity without the spare byte. With capacity 0 the vector still
    // holds one byte, so the destination pointer is not null.
    unsigned int len = static_cast<unsigned int>(capacity);
    int rc = jxBuffToBuffDecompress(out->data(), &len, src.data(),
                                    static_cast<unsigned int>(src.size()), lowMemory, 0);
    // This has to come before the resize, which drops the guard byte.
    EXPECT_EQ(out->back(), 0xEE);
    out->resize(rc == JX_OK ? len : capacity);
    return rc;
}

}  // namespace

TEST(BuffToBuffCompress, EmptyInputIsFourteenBytes) {
    // A real address goes with the zero length, because a null source is a parameter error of its
    // own.
    unsigned char src = 0;
    // 14 is an exact fit. With 15 and 100 the length must come down to 14, and the resize cuts off
    // the untouched filler before the comparison.
    for (unsigned int capacity : {14u, 15u, 100u}) {
        Bytes dest(capacity, 0xEE);
        unsigned int len = capacity;
        ASSERT_EQ(jxBuffToBuffCompress(dest.data(), &len, &src, 0, 9, 0, 0), JX_OK) << capacity;
        ASSERT_EQ(len, 14u);
        dest.resize(len);
        EXPECT_EQ(dest, EMPTY_STREAM_L9);
    }
    // Another level changes the digit in the fourth byte, here to '1'.
    Bytes dest(14);
    unsigned int len = 14;
    ASSERT_EQ(jxBuffToBuffCompress(dest.data(), &len, &src, 0, 1, 0, 0), JX_OK);
    EXPECT_EQ(dest[3], '1');
}

TEST(BuffToBuffCompress, EmptyInputIntoTooSmallDestination) {
    unsigned char src = 0;
    // Capacity 0 is left out because it gives a different result, tested below.
    for (unsigned int capacity = 1; capacity <= 13; capacity++) {
        Bytes dest(capacity);
        unsigned int len = capacity;
        EXPECT_EQ(jxBuffToBuffCompress(dest.data(), &len, &src, 0, 9, 0, 0), JX_OUTBUFF_FULL)
            << capacity;
        // On failure the length stays at the capacity and does not tell how much was written.
        EXPECT_EQ(len, capacity);
    }
    // No room at all: the single finish call can neither take nor deliver.
    unsigned char dest = 0;
    unsigned int len = 0;
    // The one-shot call passes on the stream's sequence error here instead of reporting a full
    // output buffer.
    EXPECT_EQ(jxBuffToBuffCompress(&dest, &len, &src, 0, 9, 0, 0), JX_SEQUENCE_ERROR);
    EXPECT_EQ(len, 0u);
}

TEST(BuffToBuffCompress, OneByteStreamIsBitExact) {
    // The stream test in compress_test.cpp expects these same bytes, so the one-shot and streaming
    // calls are held to one output.
    const Bytes expected = {'J',  'X',  'h',  '9',  0x31, 0x41, 0x59, 0x26, 0x53, 0x59,
                            0x19, 0x93, 0x9B, 0x6B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20,
                            0x00, 0x20, 0x00, 0x21, 0x18, 0x46, 0x82, 0xEE, 0x48, 0xA7,
                            0x0A, 0x12, 0x03, 0x32, 0x73, 0x6D, 0x60};
    EXPECT_EQ(compress(Bytes{0x61}), expected);
}

TEST(BuffToBuffCompress, DestinationOneByteShortThenExact) {
    for (const Bytes &src : {textLike(250000, 1), randomBytes(30000, 2)}) {
        Bytes packed = compress(src, 1);
        // If compress failed, the size would be 0 and the subtraction below would wrap round to a
        // huge capacity.
        ASSERT_GT(packed.size(), 14u);

        Bytes dest(packed.size());
        // The buffer has its full size and just the announced length is one short, so the result
        // depends on that number alone.
        unsigned int len = static_cast<unsigned int>(packed.size() - 1);
        EXPECT_EQ(jxBuffToBuffCompress(dest.data(), &len, src.data(),
                                       static_cast<unsigned int>(src.size()), 1, 0, 0),
                  JX_OUTBUFF_FULL);
        EXPECT_EQ(len, packed.size() - 1);

        // The second attempt reuses the buffer and must overwrite whatever the failed one left in
        // it.
        len = static_cast<unsigned int>(packed.size());
        ASSERT_EQ(jxBuffToBuffCompress(dest.data(), &len, src.data(),
                                       static_cast<unsigned int>(src.size()), 1, 0, 0),
                  JX_OK);
        EXPECT_EQ(len, packed.size());
        EXPECT_EQ(dest, packed);
    }
}

TEST(BuffToBuffCompress, WorkLimitFactorZeroMeansThirty) {
    Bytes src = textLike(50000, 3);
    Bytes a(60000), b(60000);
    unsigned int lenA = 60000, lenB = 60000;
    // The last argument is the work factor. Both calls must give the same bytes, since 0 stands
    // for the default of 30.
    ASSERT_EQ(jxBuffToBuffCompress(a.data(), &lenA, src.data(), 50000, 5, 0, 0), JX_OK);
    ASSERT_EQ(jxBuffToBuffCompress(b.data(), &lenB, src.data(), 50000, 5, 0, 30), JX_OK);
    // Trimming both to their reported lengths makes the comparison cover length as well as
    // content.
    a.resize(lenA);
    b.resize(lenB);
    EXPECT_EQ(a, b);
}

TEST(BuffToBuffDecompress, RoundTripExactAndOneShort) {
    // The normal and the low-memory decoder must agree in output and in result codes.
    for (int lowMemory : {0, 1}) {
        Bytes src = textLike(250000, 4);
        Bytes packed = compress(src, 1);
        Bytes out;
        // The capacity equals the output size, so a full buffer at the very end of the stream must
        // still count as success.
        ASSERT_EQ(decompress(packed, src.size(), &out, lowMemory), JX_OK);
        EXPECT_EQ(out, src);

        // One byte short: 249999 for 250000 bytes of output.
        unsigned int len = static_cast<unsigned int>(src.size() - 1);
        Bytes small(len);
        EXPECT_EQ(jxBuffToBuffDecompress(small.data(), &len, packed.data(),
                                         static_cast<unsigned int>(packed.size()), lowMemory, 0),
                  JX_OUTBUFF_FULL);
        EXPECT_EQ(len, src.size() - 1);
    }
}

TEST(BuffToBuffDecompress, EmptyStream) {
    Bytes out;
    // Zero capacity is enough here because there is nothing to deliver, unlike compression, which
    // needs 14 bytes even for empty input.
    EXPECT_EQ(decompress(EMPTY_STREAM_L9, 0, &out), JX_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(decompress(EMPTY_STREAM_L9, 10, &out), JX_OK);
    EXPECT_TRUE(out.empty());
}

TEST(BuffToBuffDecompress, TruncatedInputIsUnexpectedEof) {
    Bytes src = textLike(120000, 5);
    Bytes packed = compress(src, 1);
    // The cuts leave nothing, stop before the level digit, stop right after it, reach into what
    // follows, halve the stream and drop its last byte.
    for (size_t keep : {size_t{0}, size_t{3}, size_t{4}, size_t{13}, packed.size() / 2,
                        packed.size() - 1}) {
        Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
        Bytes out;
        // An empty vector may return a null data pointer, which would test the parameter check
        // instead of the truncation.
        unsigned char dummy = 0;
        // The 100 spare bytes rule out a full output buffer as the cause of the failure.
        unsigned int len = static_cast<unsigned int>(src.size() + 100);
        out.resize(len);
        int rc = jxBuffToBuffDecompress(out.data(), &len, cut.empty() ? &dummy : cut.data(),
                                        static_cast<unsigned int>(keep), 0, 0);
        EXPECT_EQ(rc, JX_UNEXPECTED_EOF) << "kept " << keep;
        EXPECT_EQ(len, src.size() + 100);
    }
    Bytes out;
    Bytes cutEmpty(EMPTY_STREAM_L9.begin(), EMPTY_STREAM_L9.end() - 1);
    EXPECT_EQ(decompress(cutEmpty, 10, &out), JX_UNEXPECTED_EOF);
}

TEST(BuffToBuffDecompress, BytesAfterTheStreamAreIgnored) {
    Bytes src = textLike(10000, 6);
    Bytes packed = compress(src);
    // A single zero byte, the start of another stream and a long random tail: none may be decoded
    // or reported as an error.
    for (const Bytes &tail : {Bytes{0}, Bytes{'J', 'X', 'h', '9'}, randomBytes(7000, 7)}) {
        Bytes joined = packed;
        joined.insert(joined.end(), tail.begin(), tail.end());
        Bytes out;
        // The capacity is exactly the first stream's output, leaving no room for anything decoded
        // from the tail.
        ASSERT_EQ(decompress(joined, src.size(), &out), JX_OK);
        EXPECT_EQ(out, src);
    }
}

TEST(BuffToBuffDecompress, StreamFailuresAreSequenceErrors) {
    Bytes src = textLike(1000, 8);
    Bytes packed = compress(src);
    Bytes badMagic = packed;
    badMagic[0] = 'K';
    Bytes badLevel = packed;
    // Levels run from '1' to '9', so '0' is just below the range.
    badLevel[3] = '0';
    Bytes badBlockCrc = packed;
    // Index 10 follows from the four header bytes and the six marker bytes before the CRC.
    badBlockCrc[10] ^= 0x01;  // first byte of the block CRC, right after the block marker
    Bytes badStreamCrc = packed;
    // The stream ends with the 32 CRC bits and at most seven padding bits, so the second last byte
    // lies wholly inside the CRC.
    badStreamCrc[packed.size() - 2] ^= 0x40;  // inside the combined CRC
    for (const Bytes *bad : {&badMagic, &badLevel, &badBlockCrc, &badStreamCrc}) {
        Bytes out;
        // There is room for the whole output, so the damage alone can make the call fail.
        unsigned int len = static_cast<unsigned int>(src.size());
        out.resize(len);
        EXPECT_EQ(jxBuffToBuffDecompress(out.data(), &len, bad->data(),
                                         static_cast<unsigned int>(bad->size()), 0, 0),
                  JX_SEQUENCE_ERROR)
            << (bad - &badMagic);
        EXPECT_EQ(len, src.size());
    }
}

TEST(BuffToBuff, ParameterErrorsLeaveLengthAlone) {
    unsigned char dest[64];
    const unsigned char src[4] = {1, 2, 3, 4};
    // Every case shares this variable, so a rejected call that wrote to it would show in the check
    // after it.
    unsigned int len = 64;
    struct Case {
        void *dest;
        unsigned int *len;
        const void *src;
        int level, verbosity, factor;
    };
    // Each row spoils one argument of a valid call. The numbers lie just outside the ranges: level
    // 1 to 9, verbosity 0 to 4, factor 0 to 250.
    const Case compressCases[] = {
        {nullptr, &len, src, 9, 0, 0}, {dest, nullptr, src, 9, 0, 0},
        {dest, &len, nullptr, 9, 0, 0}, {dest, &len, src, 0, 0, 0},
        {dest, &len, src, 10, 0, 0},   {dest, &len, src, 9, -1, 0},
        {dest, &len, src, 9, 5, 0},    {dest, &len, src, 9, 0, -1},
        {dest, &len, src, 9, 0, 251},
    };
    for (const Case &c : compressCases) {
        EXPECT_EQ(jxBuffToBuffCompress(c.dest, c.len, c.src, 4, c.level, c.verbosity, c.factor),
                  JX_PARAM_ERROR);
        EXPECT_EQ(len, 64u);
    }
    struct DecompressCase {
        void *dest;
        unsigned int *len;
        const void *src;
        int lowMemory, verbosity;
    };
    // The source is a valid stream, so the spoiled argument is the sole reason to refuse. Low
    // memory takes 0 or 1 and nothing else.
    const DecompressCase decompressCases[] = {
        {nullptr, &len, EMPTY_STREAM_L9.data(), 0, 0},
        {dest, nullptr, EMPTY_STREAM_L9.data(), 0, 0},
        {dest, &len, nullptr, 0, 0},
        {dest, &len, EMPTY_STREAM_L9.data(), 2, 0},
        {dest, &len, EMPTY_STREAM_L9.data(), -1, 0},
        {dest, &len, EMPTY_STREAM_L9.data(), 0, 5},
        {dest, &len, EMPTY_STREAM_L9.data(), 0, -1},
    };
    for (const DecompressCase &c : decompressCases) {
        EXPECT_EQ(jxBuffToBuffDecompress(c.dest, c.len, c.src, 14, c.lowMemory, c.verbosity),
                  JX_PARAM_ERROR);
        EXPECT_EQ(len, 64u);
    }
    // The extremes of each range are accepted.
    EXPECT_EQ(jxBuffToBuffCompress(dest, &len, src, 4, 1, 4, 250), JX_OK);
    // The successful compression replaced the length with its output size, so the full capacity is
    // set again.
    len = 64;
    EXPECT_EQ(jxBuffToBuffDecompress(dest, &len, EMPTY_STREAM_L9.data(), 14, 1, 4), JX_OK);
}
