// The bulk CRC of output runs against the byte-at-a-time rule: every length
// around the step sizes (eight bytes through tables, sixteen by carry-less
// multiplication where the processor has it, from 64 bytes), every start
// offset within a step, and a run split into pieces at arbitrary points.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/crc_bulk.h"
#include "common/crc.h"
#include "support/test_support.h"

using namespace kelvo;
using kelvo::test::randomBytes;

namespace {

uint32_t crcBytewise(uint32_t crc, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) crc = crcAddByte(crc, bytes[i]);
    return crc;
}

}  // namespace

TEST(BulkCrc, KnownValue) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~crcAddBytes(CRC_START, digits, sizeof digits), 0xFC891918u);
    EXPECT_EQ(crcAddBytes(0x12345678u, digits, 0), 0x12345678u);
}

TEST(BulkCrc, MatchesBytewiseForEveryLengthAndOffset) {
    const std::vector<uint8_t> data = randomBytes(360, 1);
    for (uint32_t start : {CRC_START, 0u, 0x80000001u}) {
        for (size_t offset = 0; offset < 16; offset++) {
            for (size_t length = 0; offset + length <= 340; length++) {
                EXPECT_EQ(crcAddBytes(start, data.data() + offset, length),
                          crcBytewise(start, data.data() + offset, length))
                    << offset << " " << length;
            }
        }
    }
}

TEST(BulkCrc, PiecesChainLikeOneRun) {
    const std::vector<uint8_t> data = randomBytes(100000, 2);
    const uint32_t whole = crcBytewise(CRC_START, data.data(), data.size());
    EXPECT_EQ(crcAddBytes(CRC_START, data.data(), data.size()), whole);
    // Pieces of uneven lengths, as output calls of any size give them.
    uint32_t crc = CRC_START;
    size_t at = 0, piece = 1;
    while (at < data.size()) {
        size_t n = std::min(piece, data.size() - at);
        crc = crcAddBytes(crc, data.data() + at, n);
        at += n;
        piece = piece * 7 % 1013 + 1;
    }
    EXPECT_EQ(crc, whole);
    // Runs of one byte value, as the run-length stage writes them.
    std::vector<uint8_t> run(259, 0xA5);
    EXPECT_EQ(crcAddBytes(whole, run.data(), run.size()), crcAddRun(whole, 0xA5, 259));
    // The compressor's run CRC, at every length a run can have and past.
    for (int count = 0; count <= 300; count++)
        for (uint8_t b : {uint8_t{0x00}, uint8_t{0x5A}, uint8_t{0xFF}})
            ASSERT_EQ(crcAddRepeats(whole, b, static_cast<size_t>(count)), crcAddRun(whole, b, count)) << count;
}
