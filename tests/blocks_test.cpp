// Blocks as units: the scan's figures against a full decompression, marker
// patterns that are no block, the index, random access and salvage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo.h"
#include "kelvo_blocks.h"
#include "kelvo_parallel.h"
#include "blocks/walk.h"
#include "support/bit_builder.h"
#include "support/test_support.h"

using namespace kelvo::test;
namespace td = kelvo::test;

namespace {

// Kept in the low 48 bits; a window must be cut to 48 bits before it is compared. In bytes it is
// 0x31 0x41 0x59 0x26 0x53 0x59, as the garbage in the test inputs spells it.
constexpr uint64_t MARKER = 0x314159265359ULL;

Bytes compress(const Bytes &data, int level, int workLimitFactor = 0) {
    // Room for data that does not shrink: 1300000 bytes get 1300000 + 26000 + 1024 = 1327024. The
    // call takes this as the capacity and leaves the compressed size in it, to which the buffer is
    // then cut.
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 50 + 1024);
    Bytes out(length);
    static const uint8_t none = 0;
    // An empty vector may give a null data(), so an empty input is passed as a real address with
    // length 0.
    const uint8_t *source = data.empty() ? &none : data.data();
    int rc = jxParallelBuffToBuffCompress(out.data(), &length, source, static_cast<unsigned int>(data.size()),
                                          level, 0, workLimitFactor, 4);
    EXPECT_EQ(rc, JX_OK);
    out.resize(length);
    return out;
}

// Every stream of the input, decoded by the parallel decoder, as -d does.
struct Decoded {
    int result;
    Bytes output;
    int trailingGarbage;
};

Decoded decompressAll(const Bytes &stream) {
    Decoded d{};
    // The stream is opened for reading only, which is why the const_cast does not lead to a write
    // into the caller's bytes.
    FILE *in = fmemopen(const_cast<uint8_t *>(stream.data()), stream.size(), "rb");
    char *text = nullptr;
    size_t textLength = 0;
    FILE *out = open_memstream(&text, &textLength);
    d.result = jxParallelDecompressFile(in, out, 0, 0, 2, nullptr, nullptr, &d.trailingGarbage);
    std::fclose(in);
    // open_memstream settles the text pointer and its length only on a flush or close, so this
    // must come before the assign below. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    d.output.assign(text, text + textLength);
    std::free(text);
    return d;
}

// Starts from a zeroed list and frees it at the end of the scope, also when an ASSERT leaves the
// test early. What is needed longer has to be copied out first, as originalOf and walk do.
struct ListGuard {
    JxBlockList list{};
    ~ListGuard() { jxBlockListFree(&list); }
};

Bytes decodeBlock(const JxBlockList &list, unsigned long long i, const Bytes &file) {
    // The buffer is exactly as long as the list says the block is, so a wrong outLength shows up
    // as a failed decode or as different bytes. A failure is only recorded, and the buffer is
    // still returned.
    Bytes out(list.blocks[i].outLength);
    EXPECT_EQ(jxDecodeBlockBuffer(&list, i, file.data(), file.size(), out.data(), out.size()), JX_OK) << "block " << i;
    return out;
}

// The list written as an index and read back into `kept`.
void keepAsIndex(const JxBlockList &list, JxBlockList *kept) {
    // The size is asked for first, then passed as the capacity of the write. A failed ASSERT
    // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    size_t indexSize = 0;
    ASSERT_EQ(jxIndexSize(&list, &indexSize), JX_OK);
    Bytes index(indexSize);
    ASSERT_EQ(jxIndexWrite(&list, index.data(), &indexSize), JX_OK);
    ASSERT_EQ(jxIndexRead(kept, index.data(), index.size()), JX_OK);
}

// The list says what a full decompression says: the blocks follow one
// another from each signature to its trailer, and their bytes, decoded one
// by one, are the decompressed bytes in order.
void expectListMatches(const JxBlockList &list, const Bytes &file, const Bytes &full) {
    ASSERT_EQ(list.outputSize, full.size());
    Bytes joined;
    for (unsigned long long s = 0; s < list.streamCount; s++) {
        const JxStreamInfo &st = list.streams[s];
        EXPECT_TRUE(st.hasHeader);
        EXPECT_TRUE(st.hasTrailer);
        EXPECT_EQ(st.storedCrc, st.computedCrc);
        EXPECT_EQ(file[st.startByte + 3], '0' + st.level);
        // The bit at which the next block must begin. The signature is 4 bytes, so a stream at
        // byte 10 has its first block at bit 80 + 32 = 112. A stream without blocks leaves it
        // there, where its trailer begins.
        uint64_t chain = st.startByte * 8 + 32;
        uint32_t combined = 0;
        for (unsigned long long k = 0; k < st.blockCount; k++) {
            const JxBlockInfo &b = list.blocks[st.firstBlock + k];
            EXPECT_EQ(b.markerBit, chain);
            EXPECT_EQ(b.stream, s);
            EXPECT_TRUE(b.crcMatched);
            // Offsets count over the whole file, not from the start of the stream: joined is not
            // cleared between streams.
            EXPECT_EQ(b.outOffset, joined.size());
            Bytes bytes = decodeBlock(list, st.firstBlock + k, file);
            EXPECT_EQ(blockCrcOf(bytes), b.storedCrc);
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            // The combined CRC turns left by one bit before each block's CRC is mixed in, so the
            // order of the blocks matters: 0x80000001 turns into 0x00000003 and is then XORed. A
            // stream with no blocks keeps 0.
            combined = ((combined << 1) | (combined >> 31)) ^ b.storedCrc;
            // bitLength runs from one marker to the next, so a gap or an overlap between blocks
            // fails the markerBit check of the following block.
            chain += b.bitLength;
        }
        EXPECT_EQ(combined, st.storedCrc);
        // The trailer follows the last block, and the stream ends after its padding.
        EXPECT_EQ(st.endByte, (chain + 80 + 7) / 8);
    }
    EXPECT_TRUE(joined == full);
}

// Where the 48-bit marker pattern occurs, at any bit.
std::vector<uint64_t> markerPatterns(const Bytes &bytes) {
    std::vector<uint64_t> found;
    uint64_t window = 0;
    for (uint64_t bit = 0; bit < bytes.size() * 8; bit++) {
        // Cut to 48 bits at each step, so it can be compared with MARKER directly. The first 47
        // bits cannot complete a pattern, hence the guard below. Overlapping occurrences would be
        // found too, as the window is never reset.
        window = ((window << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1)) & ((uint64_t{1} << 48) - 1);
        if (bit >= 47 && window == MARKER) found.push_back(bit - 47);
    }
    return found;
}

// A block built field by field whose selectors spell the marker pattern:
// with six tables of equal code lengths every selector is valid, and a
// selector is its rank in unary, so the pattern can be written as ranks.
BlockFields blockWithFalseMarker(const Bytes &blockBytes) {
    BlockFields block = encodeBlockFields(blockBytes, 6);
    // The CRC covers the bytes after the runs are expanded, not the run-coded bytes the block is
    // encoded from.
    block.crc = blockCrcOf(expandRuns(blockBytes));
    std::vector<int> ranks(3, 0);
    int ones = 0;
    for (int i = 47; i >= 0; i--) {
        // A 1 lengthens the current rank and a 0 closes it. The first byte, 0x31 or 00110001,
        // gives the ranks 0, 0, 2, 0, 0 and carries a 1 into the next byte. The pattern has no
        // more than two ones in a row, so the ranks stay within the six tables.
        if ((MARKER >> i) & 1) {
            ones++;
        } else {
            ranks.push_back(ones);
            ones = 0;
        }
    }
    ranks.push_back(ones);  // the pattern's last ones, closed by the next selector's 0
    // There are 3 leading zeros, 28 ranks closed by the pattern's zeros and 1 for its last ones:
    // 32 ranks. They overwrite existing selectors, so the count stays right for the coded data,
    // but the block must be long enough to have 32 of them.
    EXPECT_LE(ranks.size(), block.selectorRanks.size());
    for (size_t i = 0; i < ranks.size(); i++) block.selectorRanks[i] = ranks[i];
    return block;
}

// Three blocks, the middle one with a marker pattern inside its bits.
Bytes streamWithFalseMarker(Bytes *original) {
    std::vector<BlockFields> blocks;
    original->clear();
    for (int i = 0; i < 3; i++) {
        // The bytes are the block's run-coded form. What a decoder gives back is their expansion,
        // so it is the expansion that is collected in original and that the CRC is taken from.
        Bytes bytes = td::noRepeats(3000 + 500 * i, 40 + i);
        BlockFields block = i == 1 ? blockWithFalseMarker(bytes) : encodeBlockFields(bytes, 2);
        block.crc = blockCrcOf(expandRuns(bytes));
        Bytes expanded = expandRuns(bytes);
        original->insert(original->end(), expanded.begin(), expanded.end());
        blocks.push_back(block);
    }
    return streamOf(1, blocks);
}

// An input whose sorting exceeds the smallest work budget, so that its
// blocks are randomised.
Bytes hardToSort(size_t n) {
    // Nearly periodic text: suffixes agree for long stretches and differ only where a unit ends in
    // d, which makes comparing them costly.
    Bytes out;
    const char *unit = "abcabcabcabcabcabcabcabcabd";
    while (out.size() < n) out.insert(out.end(), unit, unit + std::strlen(unit));
    // The loop adds whole units and can overshoot, so the tail is cut to n.
    out.resize(n);
    return out;
}

struct ListCase {
    const char *name;
    std::function<Bytes(Bytes *)> make;  // the file; fills in what follows it, if garbage
    unsigned long long streams;
    bool trailingGarbage;
};

std::vector<ListCase> listCases() {
    return {
        {"empty stream", [](Bytes *) { return compress({}, 9); }, 1, false},
        {"one block", [](Bytes *) { return compress(td::textLike(5000, 1), 9); }, 1, false},
        {"many blocks", [](Bytes *) { return compress(td::noRepeats(1300000, 2), 1); }, 1, false},
        {"concatenated streams",
         [](Bytes *) {
             // An empty stream stands between two full ones, so the walk must go from a trailer
             // straight to the next signature with no block to lead it there. The last stream
             // holds just 7 bytes.
             return td::concat({compress(td::textLike(300000, 3), 1), compress({}, 4),
                                compress(td::noRepeats(250000, 4), 2), compress(td::textLike(7, 5), 9)});
         },
         4, false},
        {"every level",
         [](Bytes *) {
             Bytes file;
             for (int level = 1; level <= 9; level++) {
                 Bytes part = compress(td::noRepeats(120000 + 1000 * level, 10 + level), level);
                 file.insert(file.end(), part.begin(), part.end());
             }
             return file;
         },
         9, false},
        {"randomised blocks", [](Bytes *) { return compress(hardToSort(400000), 2, 1); }, 1, false},
        {"trailing garbage",
         [](Bytes *) {
             // The garbage opens with the block marker itself. The scan meets a candidate there
             // whose contents are no block, and must list it as trailing bytes and not as a block
             // of the stream.
             Bytes garbage = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
             return td::concat({compress(td::textLike(200000, 6), 3), garbage});
         },
         1, true},
    };
}

TEST(BlockScan, FiguresMatchFullDecompression) {
    for (const ListCase &c : listCases()) {
        SCOPED_TRACE(c.name);
        Bytes file = c.make(nullptr);
        Decoded full = decompressAll(file);
        ASSERT_EQ(full.result, JX_OK);
        for (int threads : {1, 4}) {
            ListGuard g;
            ASSERT_EQ(jxScanBuffer(&g.list, file.data(), file.size(), threads), JX_OK);
            EXPECT_EQ(g.list.streamCount, c.streams);
            EXPECT_EQ(g.list.trailingGarbage, c.trailingGarbage ? 1 : 0);
            // The scan and the parallel decoder have to agree on garbage. The decoder still
            // succeeds with it and so does the scan, but the list is then not intact.
            EXPECT_EQ(g.list.trailingGarbage, full.trailingGarbage);
            EXPECT_EQ(g.list.intact, c.trailingGarbage ? 0 : 1);
            EXPECT_EQ(g.list.inputSize, file.size());
            expectListMatches(g.list, file, full.output);
            if (c.trailingGarbage) {
                ASSERT_EQ(g.list.lostCount, 1u);
                EXPECT_EQ(g.list.lost[0].kind, JX_LOST_TRAILING);
                // The single lost region starts at the byte where the stream's padding ends and
                // reaches to the end of the file, without a gap between them.
                EXPECT_EQ(g.list.lost[0].startBit, g.list.streams[0].endByte * 8);
                EXPECT_EQ(g.list.lost[0].endBit, file.size() * 8);
            } else {
                EXPECT_EQ(g.list.lostCount, 0u);
            }
        }
    }
}

TEST(BlockScan, RandomisedFlagIsListed) {
    Bytes file = compress(hardToSort(400000), 2, 1);
    ListGuard g;
    ASSERT_EQ(jxScanBuffer(&g.list, file.data(), file.size(), 2), JX_OK);
    ASSERT_GT(g.list.blockCount, 0u);
    int randomised = 0;
    for (unsigned long long i = 0; i < g.list.blockCount; i++) {
        // The flag is the header bit right after the marker and the CRC.
        uint64_t bit = g.list.blocks[i].markerBit + 80;
        EXPECT_EQ(g.list.blocks[i].randomised, (file[bit / 8] >> (7 - bit % 8)) & 1);
        randomised += g.list.blocks[i].randomised;
    }
    // Without this the loop could pass on a file in which no block was randomised, with nothing
    // tested.
    EXPECT_GT(randomised, 0);
}

TEST(BlockScan, FileAndDescriptorGiveTheBufferList) {
    Bytes file = td::concat({compress(td::textLike(400000, 7), 1), compress(td::noRepeats(90000, 8), 5)});
    char path[] = "/tmp/kelvo_blocks_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ListGuard fromBuffer, fromFd, fromFile;
    ASSERT_EQ(jxScanBuffer(&fromBuffer.list, file.data(), file.size(), 3), JX_OK);
    // The write left the offset at the end of the file, so the descriptor is put back to its start
    // before the scan.
    lseek(fd, 0, SEEK_SET);
    ASSERT_EQ(jxScanFd(&fromFd.list, fd, 3), JX_OK);
    FILE *f = std::fopen(path, "rb");
    ASSERT_EQ(jxScanFile(&fromFile.list, f, 3), JX_OK);
    std::fclose(f);
    close(fd);
    unlink(path);
    for (const JxBlockList *l : {&fromFd.list, &fromFile.list}) {
        ASSERT_EQ(l->blockCount, fromBuffer.list.blockCount);
        ASSERT_EQ(l->streamCount, fromBuffer.list.streamCount);
        // The structs are compared as raw bytes, so padding has to agree too, if there is any. A
        // member added to JxBlockInfo is covered without a change here.
        for (unsigned long long i = 0; i < l->blockCount; i++)
            EXPECT_EQ(std::memcmp(&l->blocks[i], &fromBuffer.list.blocks[i], sizeof(JxBlockInfo)), 0);
    }
}

TEST(BlockScan, NotCompressedAndEmptyInputs) {
    ListGuard g;
    Bytes text = td::textLike(1000, 9);
    EXPECT_EQ(jxScanBuffer(&g.list, text.data(), text.size(), 1), JX_DATA_ERROR_MAGIC);
    EXPECT_EQ(g.list.streamCount, 0u);
    ASSERT_EQ(g.list.lostCount, 1u);
    // Without a signature at its start the whole text counts as one lost region of the trailing
    // kind, although no stream comes before it.
    EXPECT_EQ(g.list.lost[0].kind, JX_LOST_TRAILING);
    // An input of length 0 is told apart from one that is not compressed: it ends too early, where
    // the text above has the wrong magic. A null list or a negative thread count is refused as a
    // parameter.
    EXPECT_EQ(jxScanBuffer(&g.list, text.data(), 0, 1), JX_UNEXPECTED_EOF);
    EXPECT_EQ(jxScanBuffer(nullptr, text.data(), 1, 1), JX_PARAM_ERROR);
    EXPECT_EQ(jxScanBuffer(&g.list, text.data(), 1, -1), JX_PARAM_ERROR);
}

TEST(FalseMarker, PatternInsideABlockIsNoBlockStart) {
    Bytes original;
    Bytes file = streamWithFalseMarker(&original);
    // The stream is sound, and holds one marker pattern more than blocks.
    unsigned int length = static_cast<unsigned int>(original.size());
    Bytes plain(length);
    ASSERT_EQ(jxBuffToBuffDecompress(plain.data(), &length, file.data(), static_cast<unsigned int>(file.size()), 0, 0),
              JX_OK);
    ASSERT_TRUE(plain == original);
    std::vector<uint64_t> patterns = markerPatterns(file);
    // Three block markers and the one spelled by the selectors. If the pattern were not written as
    // planned, the count would be 3 and the rest of the test would prove nothing.
    ASSERT_EQ(patterns.size(), 4u);

    for (int threads : {1, 3}) {
        ListGuard g;
        ASSERT_EQ(jxScanBuffer(&g.list, file.data(), file.size(), threads), JX_OK);
        ASSERT_EQ(g.list.blockCount, 3u);
        EXPECT_TRUE(g.list.intact);
        const JxBlockInfo &middle = g.list.blocks[1];
        int inside = 0;
        // Strictly greater, so the middle block's own marker is not counted. Exactly one pattern
        // must lie between it and the next block's marker.
        for (uint64_t p : patterns) inside += p > middle.markerBit && p < middle.markerBit + middle.bitLength;
        EXPECT_EQ(inside, 1);
        expectListMatches(g.list, file, original);
    }
    // The parallel decoder agrees.
    Decoded full = decompressAll(file);
    EXPECT_EQ(full.result, JX_OK);
    EXPECT_TRUE(full.output == original);
}

// A level digit that admits less than the blocks hold (damaged from '2' to
// '1'): the stream functions refuse the first block, so the listing must not
// call the file intact, while salvage and range reads still give every
// intact block's bytes.
TEST(BlockScan, BlocksLongerThanTheirLevelBeginAStreamOfTheirOwn) {
    Bytes data = td::noRepeats(450000, 9);
    Bytes file = compress(data, 2);
    ASSERT_EQ(file[3], '2');
    file[3] = '1';
    // The serial decoder sets the standard: it refuses the file before it has written a byte, so a
    // list that called the file intact would contradict it.
    DecodeRun serial = decodeStream(file, 0);
    ASSERT_EQ(serial.result, JX_DATA_ERROR);
    ASSERT_TRUE(serial.output.empty());
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        ListGuard g;
        ASSERT_EQ(jxScanBuffer(&g.list, file.data(), file.size(), threads), JX_OK);
        EXPECT_EQ(g.list.intact, 0);
        // The signature keeps a stream of its own, with the claimed level and no blocks. The three
        // blocks and the trailer go to a second stream without a header, whose level is unknown
        // and listed as 0. Its CRCs agree because none of its blocks is missing.
        ASSERT_EQ(g.list.streamCount, 2u);
        const JxStreamInfo &claimed = g.list.streams[0], &found = g.list.streams[1];
        EXPECT_EQ(claimed.level, 1);
        EXPECT_EQ(claimed.blockCount, 0u);
        EXPECT_EQ(claimed.hasTrailer, 0);
        EXPECT_EQ(found.level, 0);
        EXPECT_EQ(found.hasHeader, 0);
        EXPECT_EQ(found.hasTrailer, 1);
        EXPECT_EQ(found.blockCount, 3u);
        EXPECT_EQ(found.storedCrc, found.computedCrc);
        EXPECT_EQ(g.list.outputSize, data.size());
        // Kept as an index and read back, the list still reads every byte.
        ListGuard kept;
        ASSERT_NO_FATAL_FAILURE(keepAsIndex(g.list, &kept.list));
        // The index describes the damaged file as it is, so checking it against those same bytes
        // succeeds even though the list is not intact.
        ASSERT_EQ(jxIndexCheckBuffer(&kept.list, file.data(), file.size()), JX_OK);
        EXPECT_EQ(kept.list.streamCount, 2u);
        EXPECT_EQ(kept.list.intact, 0);
        Bytes again(data.size());
        ASSERT_EQ(jxReadRangeBuffer(&kept.list, file.data(), file.size(), 0, again.size(), again.data(), threads,
                                    nullptr),
                  JX_OK);
        EXPECT_TRUE(again == data);
        ListGuard salvaged;
        Bytes out;
        ASSERT_EQ(jxSalvageBuffer(&salvaged.list, file.data(), file.size(),
                                  [](void *context, const void *bytes, size_t n) {
                                      const uint8_t *p = static_cast<const uint8_t *>(bytes);
                                      static_cast<Bytes *>(context)->insert(static_cast<Bytes *>(context)->end(), p,
                                                                            p + n);
                                      // Zero asks for the next piece. A nonzero result stops the
                                      // salvage with JX_IO_ERROR, as WriteFailureStops checks.
                                      return 0;
                                  },
                                  &out, threads),
                  JX_OK);
        EXPECT_TRUE(out == data);
    }
}

// ---------------------------------------------------------------- index and ranges

// Three streams of levels 1, 2 and 1: 116 blocks.
const Bytes &manyBlockFile(Bytes *full) {
    // Filled on the first call and kept for later tests, because building 12.5 million bytes and
    // compressing them is slow. The file is returned by reference and the plain bytes are copied
    // into full on each call.
    static Bytes file, output;
    if (file.empty()) {
        Bytes a = td::noRepeats(4500000, 21), b = td::textLike(2000000, 22), c = td::noRepeats(6000000, 23);
        file = td::concat({compress(a, 1), compress(b, 2), compress(c, 1)});
        output = td::concat({a, b, c});
    }
    *full = output;
    return file;
}

TEST(BlockIndex, RoundTripAndMismatch) {
    Bytes full;
    const Bytes &file = manyBlockFile(&full);
    ListGuard scanned;
    ASSERT_EQ(jxScanBuffer(&scanned.list, file.data(), file.size(), 0), JX_OK);
    ASSERT_GE(scanned.list.blockCount, 100u);
    size_t size = 0;
    ASSERT_EQ(jxIndexSize(&scanned.list, &size), JX_OK);
    // Bounds the index at 16 bytes a block plus 64. With 116 blocks it must stay below 1920 bytes.
    EXPECT_LT(size, 16 * scanned.list.blockCount + 64);
    Bytes index(size);
    // One byte short, to see the write refused. It has its own variable so that size still holds
    // the full capacity for the write that follows.
    size_t small = size - 1;
    EXPECT_EQ(jxIndexWrite(&scanned.list, index.data(), &small), JX_OUTBUFF_FULL);
    ASSERT_EQ(jxIndexWrite(&scanned.list, index.data(), &size), JX_OK);

    ListGuard read;
    ASSERT_EQ(jxIndexRead(&read.list, index.data(), index.size()), JX_OK);
    ASSERT_EQ(read.list.blockCount, scanned.list.blockCount);
    ASSERT_EQ(read.list.streamCount, scanned.list.streamCount);
    EXPECT_EQ(read.list.outputSize, scanned.list.outputSize);
    EXPECT_EQ(read.list.intact, 1);
    for (unsigned long long i = 0; i < read.list.blockCount; i++)
        EXPECT_EQ(std::memcmp(&read.list.blocks[i], &scanned.list.blocks[i], sizeof(JxBlockInfo)), 0) << i;
    for (unsigned long long i = 0; i < read.list.streamCount; i++)
        EXPECT_EQ(std::memcmp(&read.list.streams[i], &scanned.list.streams[i], sizeof(JxStreamInfo)), 0) << i;
    EXPECT_EQ(jxIndexCheckBuffer(&read.list, file.data(), file.size()), JX_OK);

    // Another file of the same size, a shorter one, a changed block.
    Bytes other = file;
    // One byte less is enough for a mismatch, even though what remains is unchanged.
    other.resize(file.size() - 1);
    EXPECT_EQ(jxIndexCheckBuffer(&read.list, other.data(), other.size()), JX_INDEX_MISMATCH);
    other = file;
    const JxBlockInfo &last = read.list.blocks[read.list.blockCount - 1];
    // The CRC fills bits 48 to 79 after the start of the marker. The byte holding bit 60 lies
    // inside that range whatever the alignment, so the marker stays whole and only the stored CRC
    // changes.
    other[(last.markerBit + 60) / 8] ^= 0x10;
    EXPECT_EQ(jxIndexCheckBuffer(&read.list, other.data(), other.size()), JX_INDEX_MISMATCH);
    Bytes unrelated = compress(td::noRepeats(file.size(), 99), 1);
    // Brought to the same length, so the size alone cannot give the file away and its contents
    // must.
    unrelated.resize(file.size());
    EXPECT_EQ(jxIndexCheckBuffer(&read.list, unrelated.data(), unrelated.size()), JX_INDEX_MISMATCH);

    // A damaged index, or something else, is refused.
    for (size_t at : {size_t{5}, size / 2, size - 1}) {
        // Each damaged copy is read into a list that may still hold blocks from before. After the
        // refusal it must be empty and not keep the old entries.
        Bytes bad = index;
        bad[at] ^= 1;
        EXPECT_EQ(jxIndexRead(&read.list, bad.data(), bad.size()), JX_DATA_ERROR) << at;
        EXPECT_EQ(read.list.blockCount, 0u);
    }
    EXPECT_EQ(jxIndexRead(&read.list, index.data(), index.size() - 3), JX_DATA_ERROR);
    Bytes later = index;
    // A different value in byte 4 is answered as wrong magic, whereas the flipped bit in byte 5
    // above counts as damage. The two errors must stay distinct.
    later[4] = 2;
    EXPECT_EQ(jxIndexRead(&read.list, later.data(), later.size()), JX_DATA_ERROR_MAGIC);
    EXPECT_EQ(jxIndexRead(&read.list, file.data(), 100), JX_DATA_ERROR_MAGIC);
}

TEST(BlockRange, RandomRangesEqualSlicesOfTheFullOutput) {
    Bytes full;
    const Bytes &file = manyBlockFile(&full);
    ListGuard g;
    ASSERT_EQ(jxScanBuffer(&g.list, file.data(), file.size(), 0), JX_OK);
    ASSERT_EQ(g.list.outputSize, full.size());
    const JxBlockList &list = g.list;

    char path[] = "/tmp/kelvo_range_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));

    // Limits worth hitting: every block's and stream's first byte.
    std::vector<uint64_t> limits = {0, full.size()};
    for (unsigned long long i = 0; i < list.blockCount; i++) limits.push_back(list.blocks[i].outOffset);
    uint32_t seed = 12345;
    auto next = [&seed](uint64_t n) {
        seed = seed * 1664525u + 1013904223u;
        // Gives a value from 0 to n - 1, and 0 when n is 0, which avoids a division by zero. The
        // product is taken in 64 bits and fits there. The fixed seed makes the ranges the same on
        // each run.
        return n == 0 ? 0 : (static_cast<uint64_t>(seed) * 2654435761u) % n;
    };
    for (int trial = 0; trial < 300; trial++) {
        uint64_t a, b;
        switch (trial % 5) {
        // full.size() itself can be drawn, so an empty range at the very end of the output is
        // allowed.
        case 0: a = b = next(full.size() + 1); break;                       // empty
        case 1: {                                                             // inside one block
            const JxBlockInfo &blk = list.blocks[next(list.blockCount)];
            a = blk.outOffset + next(blk.outLength);
            // The + 1 lets the range reach the block's end. For a block of bytes 100 to 150 (end
            // excluded) and a = 120, next(31) gives 0 to 30, so b lies between 120 and 150.
            b = a + next(blk.outOffset + blk.outLength - a + 1);
            break;
        }
        case 2: {                                                             // across a limit
            uint64_t l = limits[next(limits.size())];
            // Starts less than 5000 bytes before the limit, or at 0 where there is not room for
            // that. Since b is never below the limit, a <= b holds.
            a = l > 5000 ? l - next(5000) : 0;
            b = std::min<uint64_t>(full.size(), l + next(300000));
            break;
        }
        case 3: a = next(full.size()); b = full.size(); break;               // up to the end
        default: a = next(full.size()); b = a + next(std::min<uint64_t>(3000000, full.size() - a + 1)); break;
        }
        SCOPED_TRACE(testing::Message() << "range " << a << ".." << b);
        // One byte more than the range needs, filled with 0xEE. It must be unchanged afterwards,
        // which shows that nothing is written past b. It also gives an empty range a buffer with a
        // real address.
        Bytes got(b - a + 1, 0xEE);
        unsigned long long decoded = 0;
        // The kinds of range repeat every 5 trials and the thread counts 0, 1 and 2 every 3, so
        // the 15 combinations all occur, 20 times each.
        ASSERT_EQ(jxReadRangeBuffer(&list, file.data(), file.size(), a, b, got.data(), trial % 3, &decoded), JX_OK);
        ASSERT_EQ(std::memcmp(got.data(), full.data() + a, b - a), 0);
        EXPECT_EQ(got[b - a], 0xEE);
        if (a == b) {
            EXPECT_EQ(decoded, 0u);
        }
        // Only the blocks that hold the range.
        unsigned long long touching = 0;
        // Both are half-open: a block counts when it starts before b and ends after a. One that
        // merely ends at a or starts at b must not be decoded. An empty range touches none.
        for (unsigned long long i = 0; i < list.blockCount; i++)
            touching += a < b && list.blocks[i].outOffset < b && list.blocks[i].outOffset + list.blocks[i].outLength > a;
        EXPECT_EQ(decoded, touching);
        // Trials 1, 11, 21 and so on: 30 of the 300, which are all ranges inside one block.
        if (trial % 10 == 1) {
            Bytes viaFd(b - a);
            ASSERT_EQ(jxReadRangeFd(&list, fd, a, b, viaFd.data(), 2, nullptr), JX_OK);
            ASSERT_EQ(std::memcmp(viaFd.data(), full.data() + a, b - a), 0);
        }
    }
    Bytes one(1);
    // One byte past the end is refused, not shortened to what is there. A range whose end lies
    // before its start is refused as well.
    EXPECT_EQ(jxReadRangeBuffer(&list, file.data(), file.size(), full.size(), full.size() + 1, one.data(), 1, nullptr),
              JX_PARAM_ERROR);
    EXPECT_EQ(jxReadRangeBuffer(&list, file.data(), file.size(), 2, 1, one.data(), 1, nullptr), JX_PARAM_ERROR);
    // A file that is not the listed one: its blocks do not decode as listed.
    Bytes other = file;
    const JxBlockInfo &mid = list.blocks[list.blockCount / 2];
    // Hits the coded data halfway through the block, away from its marker. The list no longer fits
    // these bytes, and the read must say so instead of giving wrong ones.
    other[(mid.markerBit + mid.bitLength / 2) / 8] ^= 0x04;
    Bytes got(mid.outLength);
    EXPECT_EQ(jxReadRangeBuffer(&list, other.data(), other.size(), mid.outOffset, mid.outOffset + mid.outLength,
                                got.data(), 1, nullptr),
              JX_DATA_ERROR);
    close(fd);
    unlink(path);
}

// ---------------------------------------------------------------- salvage

struct Collected {
    Bytes bytes;
};

// The write callback handed to the salvage and slice calls, with a Collected as its context. The
// bytes are appended because they arrive in pieces and in order.
int collect(void *context, const void *data, size_t length) {
    Collected *c = static_cast<Collected *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    c->bytes.insert(c->bytes.end(), p, p + length);
    return 0;
}

// The original file's blocks, decoded one by one.
struct Original {
    Bytes file;
    std::vector<JxBlockInfo> blocks;
    std::vector<Bytes> data;
};

Original originalOf(Bytes file) {
    Original o;
    o.file = std::move(file);
    ListGuard g;
    EXPECT_EQ(jxScanBuffer(&g.list, o.file.data(), o.file.size(), 2), JX_OK);
    // Blocks are copied out of the list, which is freed on return. The damage cases later find
    // their targets by these figures.
    for (unsigned long long i = 0; i < g.list.blockCount; i++) {
        o.blocks.push_back(g.list.blocks[i]);
        o.data.push_back(decodeBlock(g.list, i, o.file));
    }
    return o;
}

// One way to damage the file, with what it must cost. Blocks are named by their index in the
// original. Neighbouring lost blocks make one region, so dataRegions can be smaller than the
// number of lost blocks.
struct Damage {
    const char *name;
    std::function<Bytes(const Original &)> apply;
    std::function<std::vector<int>(const Original &)> lostBlocks;  // of the original
    int dataRegions;   // JX_LOST_DATA regions expected
    int frameRegions;  // JX_LOST_FRAME regions expected
};

// Halfway between a block's marker and its end, so that damage there leaves this marker and the
// next block's as they were. A block at bit 1000 of 8000 bits gives bit 5000, byte 625.
uint64_t middleByteOf(const Original &o, int block) {
    const JxBlockInfo &b = o.blocks[block];
    return (b.markerBit + b.bitLength / 2) / 8;
}

Bytes flipped(Bytes file, uint64_t byte, int bit) {
    // The file is taken by value, so the caller's copy is unchanged and calls can be nested to
    // flip several bits. Bit 0 is the lowest.
    file[byte] ^= static_cast<uint8_t>(1 << bit);
    return file;
}

int lastBlock(const Original &o) { return static_cast<int>(o.blocks.size()) - 1; }

// The last block of the first stream.
int firstStreamEnd(const Original &o) {
    // Needs a block of a later stream to stop at; with a single stream the loop would run past the
    // end. The index after the one returned is the first block of the second stream.
    int i = 0;
    while (o.blocks[i + 1].stream == 0) i++;
    return i;
}

std::vector<int> fromOn(const Original &o, int first) {
    std::vector<int> v;
    for (int i = first; i <= lastBlock(o); i++) v.push_back(i);
    return v;
}

// Two streams of levels 1 and 2, and a third of three blocks with a marker
// pattern inside the middle one.
const Original &saltedOriginal() {
    static Original o = [] {
        // This stream goes last in the file, so its middle block is lastBlock(o) - 1. The false
        // marker case in damages() relies on that position. The whole is built once and shared by
        // several tests.
        Bytes falseMarkerData;
        Bytes third = streamWithFalseMarker(&falseMarkerData);
        return originalOf(td::concat({compress(td::noRepeats(10 * 99981, 31), 1),
                                      compress(td::textLike(1500000, 32), 2), third}));
    }();
    return o;
}

using Lost = std::vector<int>;

std::vector<Damage> damages() {
    // Damage to a header or a trailer loses no block: those cases have an empty Lost and one frame
    // region. Damage inside a block gives data regions only.
    return {
        {"flipped bit in the first block", [](const Original &o) { return flipped(o.file, middleByteOf(o, 0), 3); },
         [](const Original &) { return Lost{0}; }, 1, 0},
        {"flipped bit in the last block",
         [](const Original &o) { return flipped(o.file, middleByteOf(o, lastBlock(o)), 5); },
         [](const Original &o) { return Lost{lastBlock(o)}; }, 1, 0},
        {"flipped bits in several blocks",
         [](const Original &o) {
             // Blocks 2 and 3 are neighbours and form one region, block 8 a second: three lost
             // blocks, two regions.
             return flipped(flipped(flipped(o.file, middleByteOf(o, 2), 0), middleByteOf(o, 3), 7),
                            middleByteOf(o, 8), 1);
         },
         [](const Original &) { return Lost{2, 3, 8}; }, 2, 0},
        {"deleted bytes",
         [](const Original &o) {
             Bytes f = o.file;
             // The blocks behind move forward by 8000 bits and must be found by their markers, not
             // by where they used to be. Block 4 has to reach at least 1000 bytes past its middle,
             // or block 5 would be hit too.
             f.erase(f.begin() + static_cast<long>(middleByteOf(o, 4)),
                     f.begin() + static_cast<long>(middleByteOf(o, 4) + 1000));
             return f;
         },
         [](const Original &) { return Lost{4}; }, 1, 0},
        {"inserted bytes",
         [](const Original &o) {
             Bytes f = o.file;
             Bytes junk = td::randomBytes(777, 5);
             // Pushes later blocks back by 777 bytes. The junk comes from a fixed seed, so the
             // case is the same on each run.
             f.insert(f.begin() + static_cast<long>(middleByteOf(o, 5)), junk.begin(), junk.end());
             return f;
         },
         [](const Original &) { return Lost{5}; }, 1, 0},
        {"truncated",
         [](const Original &o) {
             Bytes f = o.file;
             // Blocks 6 and onward are gone, yet it is one region: the list can only report the
             // torn piece of block 6, as nothing tells how many blocks followed.
             f.resize(middleByteOf(o, 6));
             return f;
         },
         [](const Original &o) { return fromOn(o, 6); }, 1, 0},
        {"damaged stream header",
         [](const Original &o) {
             Bytes f = o.file;
             // The signature is the 32 bits before a stream's first marker, and the byte after its
             // first is changed. The blocks behind it are still whole and must be delivered.
             f[(o.blocks[firstStreamEnd(o) + 1].markerBit - 32) / 8 + 1] = 'Y';
             return f;
         },
         [](const Original &) { return Lost{}; }, 0, 1},
        {"damaged end marker",
         [](const Original &o) {
             const JxBlockInfo &b = o.blocks[firstStreamEnd(o)];
             // 20 bits past the block's end. The byte around it covers at most bits 13 to 27 of
             // the trailer, so the end marker is damaged while the stored CRC is not.
             return flipped(o.file, (b.markerBit + b.bitLength + 20) / 8, 2);
         },
         [](const Original &) { return Lost{}; }, 0, 1},
        {"false marker and a flipped bit in its block",
         [](const Original &o) { return flipped(o.file, middleByteOf(o, lastBlock(o) - 1), 6); },
         [](const Original &o) { return Lost{lastBlock(o) - 1}; }, 1, 0},
        // The first file cut inside block 3, then the whole file again.
        {"two files spliced",
         [](const Original &o) {
             // The second copy starts on the byte after the cut, in the middle of block 3's data.
             // Lost blocks are those of the first copy only.
             Bytes cut(o.file.begin(), o.file.begin() + static_cast<long>(middleByteOf(o, 3)));
             return td::concat({cut, o.file});
         },
         [](const Original &o) { return fromOn(o, 3); }, 1, 0},
    };
}

TEST(Salvage, DeliversEveryIntactBlock) {
    const Original &o = saltedOriginal();
    // The cases name blocks up to 8 and the walk test uses block 12; they need to exist and to lie
    // apart from the last two.
    ASSERT_GE(o.blocks.size(), 18u);
    for (const Damage &d : damages()) {
        SCOPED_TRACE(d.name);
        Bytes damaged = d.apply(o);
        Lost lost = d.lostBlocks(o);
        // The spliced file holds the original's blocks twice: the first
        // time up to the cut, the second time all of them.
        bool spliced = std::strcmp(d.name, "two files spliced") == 0;
        Bytes expected;
        std::vector<uint64_t> gapOffsets;
        bool inGap = false;
        size_t count = (spliced ? 2 : 1) * o.blocks.size();
        for (size_t k = 0; k < count; k++) {
            // The bound on k keeps the losses to the first copy, since lost names blocks by their
            // index in the original.
            bool isLost = k < o.blocks.size() && std::find(lost.begin(), lost.end(), static_cast<int>(k)) != lost.end();
            // A gap is noted only where a run of lost blocks begins, at the output size reached
            // there. With 2, 3 and 8 lost, block 2 notes the length of blocks 0 and 1, block 3
            // nothing, and block 8 the length of 0, 1 and 4 to 7.
            if (isLost && !inGap) gapOffsets.push_back(expected.size());
            inGap = isLost;
            const Bytes &data = o.data[k % o.blocks.size()];
            if (!isLost) expected.insert(expected.end(), data.begin(), data.end());
        }
        for (int threads : {1, 4}) {
            ListGuard g;
            Collected out;
            // Damage is no failure of the call: it returns JX_OK and reports the loss in the list.
            ASSERT_EQ(jxSalvageBuffer(&g.list, damaged.data(), damaged.size(), collect, &out, threads), JX_OK);
            ASSERT_EQ(out.bytes.size(), expected.size());
            EXPECT_TRUE(out.bytes == expected);
            EXPECT_EQ(g.list.outputSize, expected.size());
            EXPECT_EQ(g.list.intact, 0);
            std::vector<uint64_t> dataGaps;
            int frames = 0;
            for (unsigned long long i = 0; i < g.list.lostCount; i++) {
                const JxLostRegion &l = g.list.lost[i];
                EXPECT_LT(l.startBit, l.endBit);
                EXPECT_LE(l.endBit, damaged.size() * 8);
                // Only data regions are compared by offset. Frame regions cost no output and are
                // just counted.
                if (l.kind == JX_LOST_DATA) dataGaps.push_back(l.outOffset);
                if (l.kind == JX_LOST_FRAME) frames++;
                EXPECT_NE(l.kind, JX_LOST_TRAILING);
            }
            EXPECT_EQ(dataGaps, gapOffsets);
            EXPECT_EQ(static_cast<int>(dataGaps.size()), d.dataRegions);
            EXPECT_EQ(frames, d.frameRegions);
            // Every delivered block is listed intact, with its own CRC.
            unsigned long long intact = 0;
            for (unsigned long long i = 0; i < g.list.blockCount; i++) {
                const JxBlockInfo &b = g.list.blocks[i];
                // Entries whose CRC did not match have no bytes in the output, so their offsets
                // must not be used to look there.
                if (!b.crcMatched) continue;
                intact++;
                EXPECT_EQ(blockCrcOf(Bytes(out.bytes.begin() + static_cast<long>(b.outOffset),
                                           out.bytes.begin() + static_cast<long>(b.outOffset + b.outLength))),
                          b.storedCrc);
            }
            // The spliced file has 2n blocks and loses n - 3 of them, which leaves n + 3 intact
            // ones.
            EXPECT_EQ(intact, count - lost.size());
            // The list of a damaged file makes an index too, and reads back
            // the salvaged bytes.
            ListGuard read;
            ASSERT_NO_FATAL_FAILURE(keepAsIndex(g.list, &read.list));
            EXPECT_EQ(read.list.lostCount, g.list.lostCount);
            // Offsets in this list count the salvaged bytes, so a read from 0 to outputSize passes
            // over the gaps and equals what was delivered.
            Bytes again(read.list.outputSize);
            ASSERT_EQ(jxReadRangeBuffer(&read.list, damaged.data(), damaged.size(), 0, again.size(), again.data(),
                                        threads, nullptr),
                      JX_OK);
            EXPECT_TRUE(again == out.bytes);
        }
    }
}

TEST(Salvage, IntactFileGivesTheFullDecompression) {
    const Original &o = saltedOriginal();
    ListGuard g;
    Collected out;
    ASSERT_EQ(jxSalvageBuffer(&g.list, o.file.data(), o.file.size(), collect, &out, 3), JX_OK);
    Decoded full = decompressAll(o.file);
    EXPECT_TRUE(out.bytes == full.output);
    EXPECT_EQ(g.list.intact, 1);
    EXPECT_EQ(g.list.lostCount, 0u);
}

TEST(Salvage, FileAndDescriptorForms) {
    const Original &o = saltedOriginal();
    Bytes damaged = flipped(o.file, middleByteOf(o, 1), 4);
    ListGuard viaBuffer;
    Collected expected;
    ASSERT_EQ(jxSalvageBuffer(&viaBuffer.list, damaged.data(), damaged.size(), collect, &expected, 2), JX_OK);

    // A FILE that cannot be mapped is read whole; the output goes through another FILE.
    FILE *in = fmemopen(damaged.data(), damaged.size(), "rb");
    char *text = nullptr;
    size_t textLength = 0;
    FILE *out = open_memstream(&text, &textLength);
    ListGuard viaFile;
    ASSERT_EQ(jxSalvageFile(&viaFile.list, in, out, 3), JX_OK);
    std::fclose(in);
    std::fclose(out);
    EXPECT_TRUE(Bytes(text, text + textLength) == expected.bytes);
    std::free(text);
    EXPECT_EQ(viaFile.list.lostCount, viaBuffer.list.lostCount);

    // A descriptor: a regular file, mapped, from its current offset on.
    char inPath[] = "/tmp/kelvo_salvage_in_XXXXXX", outPath[] = "/tmp/kelvo_salvage_out_XXXXXX";
    int inFd = mkstemp(inPath), outFd = mkstemp(outPath);
    ASSERT_GE(inFd, 0);
    ASSERT_GE(outFd, 0);
    Bytes prefixed = td::concat({Bytes{'x', 'y', 'z'}, damaged});
    ASSERT_EQ(write(inFd, prefixed.data(), prefixed.size()), static_cast<ssize_t>(prefixed.size()));
    // The three bytes in front are skipped by the offset alone. Positions in the list count from
    // there, which is why the first marker must be at the same bit as in the buffer's list.
    lseek(inFd, 3, SEEK_SET);
    ListGuard viaFd;
    ASSERT_EQ(jxSalvageFd(&viaFd.list, inFd, outFd, 2), JX_OK);
    // One byte more than expected is asked for, so output that is too long shows in the count
    // pread returns. pread also leaves aside where the writing left the offset.
    Bytes written(expected.bytes.size() + 1);
    EXPECT_EQ(pread(outFd, written.data(), written.size(), 0), static_cast<ssize_t>(expected.bytes.size()));
    written.resize(expected.bytes.size());
    EXPECT_TRUE(written == expected.bytes);
    EXPECT_EQ(viaFd.list.blocks[0].markerBit, viaBuffer.list.blocks[0].markerBit);
    close(inFd);
    close(outFd);
    unlink(inPath);
    unlink(outPath);
}

// Counts its calls in the context. The first makes the count 1 and returns 0, the second makes it
// 2 and returns 1, which stops the salvage.
int stopAfterFirst(void *context, const void *, size_t) { return ++*static_cast<int *>(context) > 1; }

TEST(Salvage, WriteFailureStops) {
    const Original &o = saltedOriginal();
    ListGuard g;
    int calls = 0;
    EXPECT_EQ(jxSalvageBuffer(&g.list, o.file.data(), o.file.size(), stopAfterFirst, &calls, 2), JX_IO_ERROR);
    // Exactly two: after the refused piece the callback must not be called again, even with two
    // threads at work.
    EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------- slices

TEST(BlockSlice, PiecesTogetherGiveTheWholeOutput) {
    const Original &o = saltedOriginal();
    const Bytes &file = o.file;
    Decoded full = decompressAll(file);
    ASSERT_EQ(full.result, JX_OK);
    for (uint64_t parts : {1u, 3u, 7u}) {
        Bytes joined;
        unsigned long long blocks = 0;
        for (uint64_t p = 0; p < parts; p++) {
            // A piece ends where the next begins, so rounding leaves no byte out: 100 bytes in 3
            // parts give 0 to 33, 33 to 66 and 66 to 100.
            uint64_t from = file.size() * p / parts, to = file.size() * (p + 1) / parts;
            // The slice reaches past `to` by more than a block, as a reader would read it.
            uint64_t sliceStart = from, sliceEnd = std::min<uint64_t>(file.size(), to + 400000);
            ListGuard g;
            Collected out;
            // The slice's own position is passed along, so the list gives bits counted from the
            // start of the file and they can be compared with from and to below.
            ASSERT_EQ(jxScanSlice(&g.list, file.data() + sliceStart, sliceEnd - sliceStart, sliceStart, from, to, 0, 2,
                                  collect, &out),
                      JX_OK);
            // A piece that begins or ends in the middle of a block has lost nothing: that block
            // belongs to the piece in which its marker starts.
            EXPECT_EQ(g.list.lostCount, 0u);
            for (unsigned long long i = 0; i < g.list.blockCount; i++) {
                EXPECT_GE(g.list.blocks[i].markerBit, from * 8);
                EXPECT_LT(g.list.blocks[i].markerBit, to * 8);
            }
            blocks += g.list.blockCount;
            joined.insert(joined.end(), out.bytes.begin(), out.bytes.end());
        }
        // With the range checks above, this shows that no block is given twice or left out at a
        // cut.
        EXPECT_EQ(blocks, o.blocks.size()) << parts;
        EXPECT_TRUE(joined == full.output) << parts;
    }
}

// ---------------------------------------------------------------- how the walk shares its work

struct Walked {
    int result;
    std::vector<JxStreamInfo> streams;
    std::vector<JxBlockInfo> blocks;
    std::vector<JxLostRegion> lost;
    Bytes bytes;
};

Walked walk(const Bytes &file, int workers, uint64_t regionBytes, bool keep) {
    // Zeroed, so without keep there is no write callback: the walk then only makes the list, and
    // bytes stays empty.
    kelvo::WalkSettings s{};
    s.workers = workers;
    s.followStreams = true;
    // The highest possible bit, so the walk has no end short of the file's own.
    s.toBit = ~uint64_t{0};
    s.regionBytes = regionBytes;
    Walked w{};
    if (keep) {
        s.write = [](void *context, const void *data, size_t length) {
            const uint8_t *p = static_cast<const uint8_t *>(data);
            static_cast<Bytes *>(context)->insert(static_cast<Bytes *>(context)->end(), p, p + length);
            return 0;
        };
        // Points into w, which must stay where it is until walkBlocks has returned.
        s.writeContext = &w.bytes;
    }
    ListGuard g;
    w.result = kelvo::walkBlocks(kelvo::InputView{file.data(), 0, file.size()}, s, &g.list);
    // Copied before the guard frees the list at the end of the function.
    w.streams.assign(g.list.streams, g.list.streams + g.list.streamCount);
    w.blocks.assign(g.list.blocks, g.list.blocks + g.list.blockCount);
    w.lost.assign(g.list.lost, g.list.lost + g.list.lostCount);
    return w;
}

// What the walk found, field by field, in comparable form.
auto streamFigures(const Walked &w) {
    // Tuples bring the comparison and the printing that the structs lack, so a mismatch shows its
    // figures. Only the members named here are compared; a new one has to be added to count.
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, int>> v;
    for (const JxStreamInfo &x : w.streams)
        v.emplace_back(x.startByte, x.endByte, x.firstBlock, x.blockCount, x.outLength, x.computedCrc, x.hasTrailer);
    return v;
}

auto blockFigures(const Walked &w) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, int>> v;
    for (const JxBlockInfo &x : w.blocks) v.emplace_back(x.markerBit, x.bitLength, x.outOffset, x.outLength, x.crcMatched);
    return v;
}

auto lostFigures(const Walked &w) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, int>> v;
    for (const JxLostRegion &x : w.lost) v.emplace_back(x.startBit, x.endBit, x.outOffset, x.kind);
    return v;
}

void expectSameWalk(const Walked &a, const Walked &b) {
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(streamFigures(a), streamFigures(b));
    EXPECT_EQ(blockFigures(a), blockFigures(b));
    EXPECT_EQ(lostFigures(a), lostFigures(b));
    EXPECT_TRUE(a.bytes == b.bytes);
}

// Threads scan regions ahead of the marker frontier; however the regions
// fall (across markers, a marker pattern inside a block, damage, regions
// too full of markers to keep), the walk finds what the calling thread
// alone finds.
TEST(BlockWalk, RegionsScannedAheadGiveWhatOneThreadFinds) {
    const Original &o = saltedOriginal();
    Bytes falseMarkerData;
    struct Input {
        const char *name;
        Bytes file;
    };
    // The last input has two marker patterns back to back after the stream's end, where they begin
    // no block. Regions scanned ahead may report them, and the walk has to reject them as one
    // thread does.
    std::vector<Input> inputs = {
        {"three streams", o.file},
        {"flipped bits", flipped(flipped(o.file, middleByteOf(o, 2), 0), middleByteOf(o, 12), 6)},
        {"a marker pattern inside a block", streamWithFalseMarker(&falseMarkerData)},
        // Blocks of a few dozen bytes: hundreds of markers to a region.
        {"tiny blocks", compressStream(td::textLike(40000, 7), 1, 0, 64)},
        {"trailing marker patterns",
         td::concat({compress(td::textLike(250000, 8), 1), Bytes{0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x31, 0x41, 0x59,
                                                                0x26, 0x53, 0x59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
    };
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.name);
        for (bool keep : {false, true}) {
            // With no workers the calling thread scans for itself. This result is the measure for
            // the ten combinations of workers and region size below.
            Walked alone = walk(in.file, 0, 0, keep);
            EXPECT_EQ(alone.result, JX_OK);
            EXPECT_GT(alone.blocks.size(), 2u);
            // A region of 1 byte is smaller than the 48-bit marker, so each marker spans at least
            // six of them. Regions of 7 bytes can hold a whole marker at some alignments but cut
            // it at others.
            for (int workers : {2, 5})
                for (uint64_t regionBytes : {1, 7, 1000, 20000, 0}) {
                    SCOPED_TRACE(testing::Message() << workers << " workers, regions of " << regionBytes);
                    expectSameWalk(walk(in.file, workers, regionBytes, keep), alone);
                }
        }
    }
}

}  // namespace
