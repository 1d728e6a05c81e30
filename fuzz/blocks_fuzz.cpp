// Feeds arbitrary bytes to the blocks functions: the scan and salvage of a
// whole input, the slice scan of part of it, and the index reader.  Checked:
// every byte salvage delivers belongs to a block listed intact whose bytes
// have its CRC; the scan lists what salvage lists; the list, written as an
// index and read back, is the same list, which matches the input; a range
// read through it equals the salvaged bytes; an index read from the fuzz
// bytes either is refused or holds together.
//
// Input layout: [bytes][config], the config byte giving the threads (bits
// 0-1: 1 to 4) and whether the bytes are also tried as an index (bit 2).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kelvo.h"
#include "kelvo_blocks.h"

namespace {

// More output than the fuzzer should wait for stops the salvage.
constexpr size_t OUTPUT_CAP = 8u << 20;
constexpr size_t RANGE_CAP = 1u << 16;

struct Collected {
    std::vector<uint8_t> bytes;
};

int collect(void *context, const void *data, size_t length) {
    Collected *c = static_cast<Collected *>(context);
    if (c->bytes.size() + length > OUTPUT_CAP) return 1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    c->bytes.insert(c->bytes.end(), p, p + length);
    return 0;
}

uint32_t blockCrc(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

void checkList(const JxBlockList &l, size_t inputSize) {
    CHECK(l.inputSize == inputSize);
    unsigned long long out = 0;
    for (unsigned long long i = 0; i < l.blockCount; i++) {
        const JxBlockInfo &b = l.blocks[i];
        CHECK(b.stream < l.streamCount, b.stream, static_cast<long>(l.streamCount));
        CHECK(b.markerBit + b.bitLength <= inputSize * 8);
        CHECK(b.outOffset == out, static_cast<long>(b.outOffset), static_cast<long>(out));
        if (i > 0) CHECK(b.markerBit >= l.blocks[i - 1].markerBit + l.blocks[i - 1].bitLength);
        if (b.crcMatched) out += b.outLength;
    }
    CHECK(out == l.outputSize);
    for (unsigned long long i = 0; i < l.lostCount; i++) {
        CHECK(l.lost[i].startBit < l.lost[i].endBit);
        CHECK(l.lost[i].endBit <= inputSize * 8);
    }
}

void tryIndex(const uint8_t *data, size_t size, const uint8_t *file, size_t fileSize) {
    JxBlockList l = {};
    int rc = jxIndexRead(&l, data, size);
    CHECK(rc == JX_OK || rc == JX_DATA_ERROR || rc == JX_DATA_ERROR_MAGIC || rc == JX_MEM_ERROR, rc);
    if (rc == JX_OK) {
        checkList(l, l.inputSize);
        if (jxIndexCheckBuffer(&l, file, fileSize) == JX_OK) {
            std::vector<uint8_t> dest(std::min<unsigned long long>(l.outputSize, RANGE_CAP));
            int r = jxReadRangeBuffer(&l, file, fileSize, 0, dest.size(), dest.data(), 1, nullptr);
            CHECK(r == JX_OK || r == JX_DATA_ERROR || r == JX_MEM_ERROR, r);
        }
    }
    jxBlockListFree(&l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t config = data[size - 1];
    size--;
    int threads = 1 + (config & 3);
    const uint8_t *file = size > 0 ? data : reinterpret_cast<const uint8_t *>("");

    JxBlockList salvaged = {};
    Collected out;
    int rc = jxSalvageBuffer(&salvaged, file, size, collect, &out, threads);
    CHECK(rc == JX_OK || rc == JX_DATA_ERROR_MAGIC || rc == JX_UNEXPECTED_EOF || rc == JX_IO_ERROR ||
              rc == JX_MEM_ERROR,
          rc);
    if (rc == JX_OK || rc == JX_DATA_ERROR_MAGIC) {
        checkList(salvaged, size);
        CHECK(out.bytes.size() == salvaged.outputSize);
        // Everything delivered is an intact block's, with its CRC.
        for (unsigned long long i = 0; i < salvaged.blockCount; i++) {
            const JxBlockInfo &b = salvaged.blocks[i];
            if (!b.crcMatched) continue;
            CHECK(blockCrc(out.bytes.data() + b.outOffset, b.outLength) == b.storedCrc, static_cast<long>(i));
            CHECK(b.computedCrc == b.storedCrc);
        }

        JxBlockList scanned = {};
        int s = jxScanBuffer(&scanned, file, size, threads);
        CHECK(s == rc, s, rc);
        CHECK(scanned.blockCount == salvaged.blockCount && scanned.lostCount == salvaged.lostCount &&
              scanned.streamCount == salvaged.streamCount);
        for (unsigned long long i = 0; i < scanned.blockCount; i++)
            CHECK(std::memcmp(&scanned.blocks[i], &salvaged.blocks[i], sizeof(JxBlockInfo)) == 0);

        // The index round trip gives the same list, which matches the input.
        size_t indexSize = 0;
        CHECK(jxIndexSize(&scanned, &indexSize) == JX_OK);
        std::vector<uint8_t> index(indexSize);
        CHECK(jxIndexWrite(&scanned, index.data(), &indexSize) == JX_OK);
        JxBlockList read = {};
        CHECK(jxIndexRead(&read, index.data(), index.size()) == JX_OK);
        CHECK(read.blockCount == scanned.blockCount && read.outputSize == scanned.outputSize);
        for (unsigned long long i = 0; i < read.blockCount; i++)
            CHECK(std::memcmp(&read.blocks[i], &scanned.blocks[i], sizeof(JxBlockInfo)) == 0);
        CHECK(jxIndexCheckBuffer(&read, file, size) == JX_OK);
        unsigned long long end = std::min<unsigned long long>(read.outputSize, RANGE_CAP);
        unsigned long long start = end / 3;
        std::vector<uint8_t> range(end - start);
        CHECK(jxReadRangeBuffer(&read, file, size, start, end, range.data(), threads, nullptr) == JX_OK);
        CHECK(std::equal(range.begin(), range.end(), out.bytes.begin() + static_cast<long>(start)));
        jxBlockListFree(&read);
        jxBlockListFree(&scanned);

        // The blocks that begin in the middle third, found from a slice.
        JxBlockList slice = {};
        size_t from = size / 3, to = 2 * size / 3;
        CHECK(jxScanSlice(&slice, file + from, size - from, from, from, to, 0, threads, nullptr, nullptr) == JX_OK);
        for (unsigned long long i = 0; i < slice.blockCount; i++) {
            CHECK(slice.blocks[i].markerBit >= from * 8 && slice.blocks[i].markerBit < to * 8);
        }
        jxBlockListFree(&slice);
    }
    jxBlockListFree(&salvaged);
    if (config & 4) tryIndex(data, size, file, size);
    return 0;
}
