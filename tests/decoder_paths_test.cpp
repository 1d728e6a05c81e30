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
#include "support/test_support.h"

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

struct StreamRun {
    int result = JX_OK;
    Bytes output;
    unsigned totalIn = 0;
};

enum class Paths { FAST, LIST_IN_STORE, LIST_IN_REGISTERS, REFERENCE };

// Decodes `stream` through the stream functions in pieces: on the fast
// paths as the decoder chooses them, on those with the move-to-front list
// held one way in every block, or on the reference paths alone; the fast
// paths with lookups of `lookupBits` in every block, or as the decoder
// chooses them (0).
StreamRun decodeWith(const Bytes &stream, int lowMemory, Paths paths, size_t inPiece, size_t outPiece,
                     int lookupBits = 0) {
    JxStream strm{};
    EXPECT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
    static_cast<DecoderState *>(strm.state)->lookupChoice = static_cast<uint8_t>(lookupBits);
    static_cast<DecoderState *>(strm.state)->referencePaths = paths == Paths::REFERENCE ? 1 : 0;
    static_cast<DecoderState *>(strm.state)->listChoice = paths == Paths::LIST_IN_STORE       ? LIST_IN_STORE
                                                          : paths == Paths::LIST_IN_REGISTERS ? LIST_IN_REGISTERS
                                                                                              : LIST_CHOSEN;
    StreamRun run;
    size_t offset = 0;
    uint8_t space[1 << 16];
    for (int calls = 0; calls < 10000000; calls++) {
        const size_t n = std::min(inPiece, stream.size() - offset);
        strm.nextIn = stream.data() + offset;
        strm.availIn = static_cast<unsigned>(n);
        strm.nextOut = space;
        strm.availOut = static_cast<unsigned>(std::min(outPiece, sizeof space));
        run.result = jxDecompress(&strm);
        offset += n - strm.availIn;
        const size_t written = static_cast<size_t>(strm.nextOut - space);
        run.output.insert(run.output.end(), space, space + written);
        if (run.result != JX_OK) break;
        if (offset == stream.size() && written == 0) break;
    }
    run.totalIn = strm.totalIn;
    jxDecompressEnd(&strm);
    return run;
}

// A block whose tables give many symbols codes longer than a lookup's bits:
// in each table ten symbols have the lengths 1 to 10 and the rest 18, the
// digits and the end symbol among the long ones in one table and among
// the short ones in the other.  The code is incomplete, so a spoilt bit
// may also leave a code unended.
Bytes longCodeStream(Bytes *decoded = nullptr) {
    Bytes bytes = randomBytes(30000, 21);
    for (uint8_t &v : bytes) v = static_cast<uint8_t>('0' + v % 40);
    bytes.back() = static_cast<uint8_t>(bytes[bytes.size() - 2] == '0' ? '1' : '0');
    BlockFields block = encodeBlockFields(bytes, 2);
    if (decoded) *decoded = expandRuns(bytes);
    block.crc = blockCrcOf(expandRuns(bytes));
    const int alphabet = alphabetSizeOf(block);
    block.codeLengths.assign(2, std::vector<int>(static_cast<size_t>(alphabet), 18));
    for (int k = 0; k < 10; k++) {
        block.codeLengths[0][static_cast<size_t>(2 + k)] = 1 + k;             // ranks short, digits long
        block.codeLengths[1][static_cast<size_t>(k < 2 ? k : alphabet - 10 + k)] = 1 + k;  // digits and end short
    }
    return streamOf(1, {block});
}

// Streams of every kind of block the fast paths treat apart: runs short and
// long, ranks deep in the list, all byte values, randomised blocks, and
// blocks cut or spoilt at some byte.
std::vector<Bytes> sampleStreams() {
    std::vector<Bytes> inputs;
    inputs.push_back(textBytes(150000));
    Bytes runs;
    uint32_t x = 3;
    while (runs.size() < 120000) runs.insert(runs.end(), 1 + nextRandom(x) % 300, static_cast<uint8_t>(nextRandom(x) % 4));
    inputs.push_back(runs);
    inputs.push_back(randomBytes(60000, 5));  // every byte value, deep ranks
    Bytes fewValues = randomBytes(90000, 8);
    for (uint8_t &v : fewValues) v = static_cast<uint8_t>(v % 3 == 0 ? 'a' : 'a' + v % 20);
    inputs.push_back(fewValues);
    std::vector<Bytes> streams;
    for (const Bytes &in : inputs) streams.push_back(compressStream(in, 1));
    // Periodic input under the smallest work limit is sorted randomised.
    Bytes periodic;
    for (int i = 0; i < 40000; i++) periodic.push_back(static_cast<uint8_t>("abcabcabd"[i % 9]));
    streams.push_back(compressStream(periodic, 1, 1));
    streams.push_back(longCodeStream());
    const size_t valid = streams.size();
    for (size_t k = 0; k < valid; k++) {
        for (int spoil = 0; spoil < 6; spoil++) {
            Bytes bad = streams[k];
            const size_t at = 4 + nextRandom(x) % (bad.size() - 4);
            bad[at] = static_cast<uint8_t>(bad[at] ^ (1u << (nextRandom(x) % 8)));
            streams.push_back(bad);
        }
        streams.push_back(Bytes(streams[k].begin(), streams[k].begin() + static_cast<long>(streams[k].size() / 2)));
    }
    return streams;
}

TEST(DecoderPaths, LongCodesDecodeOnEveryPath) {
    Bytes expected;
    const Bytes stream = longCodeStream(&expected);
    for (Paths paths : {Paths::REFERENCE, Paths::FAST, Paths::LIST_IN_STORE, Paths::LIST_IN_REGISTERS}) {
        for (int lookupBits : {CODE_LOOKUP_BITS, WIDE_LOOKUP_BITS}) {
            const StreamRun run = decodeWith(stream, 0, paths, WHOLE, WHOLE, lookupBits);
            EXPECT_EQ(run.result, JX_END_OF_STREAM) << static_cast<int>(paths) << " " << lookupBits;
            EXPECT_EQ(run.output, expected) << static_cast<int>(paths) << " " << lookupBits;
        }
    }
}

TEST(DecoderPaths, StreamsDecodeAsOnTheReferencePaths) {
    const std::vector<Bytes> streams = sampleStreams();
    struct Pieces {
        size_t in, out;
    };
    for (size_t k = 0; k < streams.size(); k++) {
        for (int lowMemory = 0; lowMemory < 2; lowMemory++) {
            for (Pieces p : {Pieces{WHOLE, WHOLE}, Pieces{7, 100000}, Pieces{WHOLE, 13}}) {
                const StreamRun reference = decodeWith(streams[k], lowMemory, Paths::REFERENCE, p.in, p.out);
                for (Paths paths : {Paths::FAST, Paths::LIST_IN_STORE, Paths::LIST_IN_REGISTERS}) {
                    for (int lookupBits : {0, CODE_LOOKUP_BITS, WIDE_LOOKUP_BITS}) {
                        const StreamRun fast = decodeWith(streams[k], lowMemory, paths, p.in, p.out, lookupBits);
                        const int which = static_cast<int>(paths) * 100 + lookupBits;
                        ASSERT_EQ(fast.result, reference.result)
                            << k << " " << lowMemory << " " << p.in << " " << which;
                        ASSERT_EQ(fast.totalIn, reference.totalIn) << k << " " << which;
                        ASSERT_EQ(fast.output, reference.output) << k << " " << which;
                    }
                }
            }
        }
    }
}

}  // namespace
