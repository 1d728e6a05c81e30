// The decompression stream and its decoder on known and crafted streams:
// results and totals, signature and marker errors, CRC checks, allocation,
// diagnostics, the move-to-front store, the code lookup, run-length output
// and randomised blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/hooks.h"
#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "encode/huffman.h"
#include "kelvo.h"
#include "decode/decoder_state.h"
#include "common/randomise.h"
#include "support/bit_builder.h"
#include "support/test_support.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Fourteen bytes: the signature with the level digit at offset 3, the six-byte end marker at
// offsets 4 to 9, and a combined CRC of zero, as no block has contributed to it.
const Bytes emptyStream = {'J', 'X', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};

// The compressed form of the single byte 0x61 at level 9.
const Bytes oneByteStream = {'J',  'X',  'h',  '9',  0x31, 0x41, 0x59, 0x26, 0x53, 0x59,
                             0x19, 0x93, 0x9B, 0x6B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20,
                             0x00, 0x20, 0x00, 0x21, 0x18, 0x46, 0x82, 0xEE, 0x48, 0xA7,
                             0x0A, 0x12, 0x03, 0x32, 0x73, 0x6D, 0x60};

// The CRC is taken over the bytes after run expansion, because that is the output the decoder
// checks. Taken over blockBytes itself it would be wrong for a block with a counted run.
BlockFields validBlock(const Bytes &blockBytes, int tableCount = 2) {
    BlockFields block = encodeBlockFields(blockBytes, tableCount);
    block.crc = blockCrcOf(expandRuns(blockBytes));
    return block;
}

// Overwrites offsets 10 to 13, where the block CRC follows the signature and the block marker,
// most significant byte first: 0x1A939B6B is stored as 1A 93 9B 6B. The combined CRC at the end
// keeps its old value.
Bytes oneByteStreamWithCrc(uint32_t crc) {
    Bytes stream = oneByteStream;
    for (int i = 0; i < 4; i++) stream[10 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return stream;
}

// The pointer is good until jxDecompressEnd, which sets strm.state to null.
DecoderState *stateOf(JxStream &strm) { return static_cast<DecoderState *>(strm.state); }

// A stream opened on a prefix of `stream` that has just been fed whole.
struct OpenStream {
    // The decoder refuses a stream record that is not at the address it was initialised at, so an
    // OpenStream has to be used in place and not copied.
    JxStream strm{};
    Bytes out = Bytes(1 << 16);
    int result;
    // The single call either finishes or stops where input or output runs out. With outSpace 0 a
    // whole block is decoded and then held in DSTATE_OUTPUT, where a test can read the decoder's
    // fields. outSpace must not exceed the 65536 bytes of `out`.
    OpenStream(const Bytes &stream, size_t prefix, int lowMemory = 0, size_t outSpace = 1 << 16) {
        EXPECT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
        strm.nextIn = stream.data();
        strm.availIn = static_cast<unsigned>(prefix);
        strm.nextOut = out.data();
        strm.availOut = static_cast<unsigned>(outSpace);
        result = jxDecompress(&strm);
    }
    // A failed init, or a test that has already ended the stream, leaves the state null and
    // nothing to release.
    ~OpenStream() {
        if (strm.state != nullptr) jxDecompressEnd(&strm);
    }
    DecoderState *state() { return stateOf(strm); }
};

// Passed as allocContext, so that one record follows a single stream's allocations. It must
// outlive the jxDecompressEnd call.
struct AllocationLog {
    std::vector<int> requests;
    int failFrom = 1 << 30;  // the request number from which on allocation fails
    // Blocks granted and not yet given back; zero after jxDecompressEnd means that everything was
    // released.
    int live = 0;
};

void *loggingAlloc(void *context, int count, int size) {
    auto *log = static_cast<AllocationLog *>(context);
    EXPECT_EQ(size, 1);
    // Logged before the refusal below, so a request that fails still appears in the list, and
    // failFrom counts from 1: the value 1 refuses the very first request.
    log->requests.push_back(count);
    if (static_cast<int>(log->requests.size()) >= log->failFrom) return nullptr;
    log->live++;
    return std::malloc(static_cast<size_t>(count));
}

void loggingFree(void *context, void *block) {
    auto *log = static_cast<AllocationLog *>(context);
    // Counts down on null as well, so a decoder that handed a refused block to the hook would
    // leave `live` negative and fail the tests that expect zero.
    log->live--;
    std::free(block);
}

}  // namespace

// ---------------------------------------------------------------- results

TEST(DecompressStream, EmptyStreamEndsWithTotals) {
    for (int lowMemory : {0, 1}) {
        DecodeRun run = decodeStream(emptyStream, lowMemory);
        EXPECT_EQ(run.result, JX_END_OF_STREAM);
        EXPECT_EQ(run.totalIn, 14u);
        EXPECT_EQ(run.totalOut, 0u);
        EXPECT_TRUE(run.output.empty());
    }
}

TEST(DecompressStream, KnownOneByteStreamDecodes) {
    for (int lowMemory : {0, 1}) {
        // Pieces of one byte make the decoder stop and resume between all input bytes; the result
        // and totals must match those of a single call.
        for (size_t piece : {WHOLE, size_t{1}}) {
            DecodeRun run = decodeStream(oneByteStream, lowMemory, piece, piece);
            EXPECT_EQ(run.result, JX_END_OF_STREAM);
            EXPECT_EQ(run.output, Bytes{0x61});
            EXPECT_EQ(run.totalIn, 37u);
            EXPECT_EQ(run.totalOut, 1u);
        }
    }
}

TEST(DecompressStream, BytesAfterTheStreamStayUnread) {
    Bytes tail = {0x31, 0xAA, 0x00};  // even a block marker's first byte is left alone
    for (const Bytes &stream : {emptyStream, oneByteStream}) {
        for (size_t piece : {WHOLE, size_t{1}}) {
            Bytes input = concat({stream, tail});
            JxStream strm{};
            ASSERT_EQ(jxDecompressInit(&strm, 0, 0), JX_OK);
            Bytes out(16);
            size_t position = 0;
            int r = JX_OK;
            // A result other than JX_OK ends the loop, so the tail is offered only if the decoder
            // has not yet reported the end.
            while (r == JX_OK && position < input.size()) {
                strm.nextIn = input.data() + position;
                strm.availIn = static_cast<unsigned>(std::min(piece, input.size() - position));
                strm.nextOut = out.data();
                strm.availOut = static_cast<unsigned>(out.size());
                r = jxDecompress(&strm);
                // The position is read back from nextIn instead of adding the size of the piece,
                // so input that was offered but not taken is not counted.
                position = static_cast<size_t>(strm.nextIn - input.data());
            }
            EXPECT_EQ(r, JX_END_OF_STREAM);
            EXPECT_EQ(position, stream.size());
            EXPECT_EQ(strm.totalIn, stream.size());
            // With one-byte pieces the tail is not offered at all, so only the call on the whole
            // input can show that the decoder left bytes in availIn.
            if (piece == WHOLE) {
                EXPECT_EQ(strm.availIn, tail.size());
                EXPECT_EQ(strm.nextIn, input.data() + stream.size());
            }
            EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
        }
    }
}

// Walks through the life of a stream in order: the end is reported once, a further call is out of
// sequence, and after jxDecompressEnd both functions refuse the record because its state is null.
// No output buffer is needed, as the stream yields no bytes.
TEST(DecompressStream, CallsAfterTheEnd) {
    JxStream strm{};
    ASSERT_EQ(jxDecompressInit(&strm, 0, 0), JX_OK);
    strm.nextIn = emptyStream.data();
    strm.availIn = static_cast<unsigned>(emptyStream.size());
    EXPECT_EQ(jxDecompress(&strm), JX_END_OF_STREAM);
    EXPECT_EQ(jxDecompress(&strm), JX_SEQUENCE_ERROR);
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    EXPECT_EQ(strm.state, nullptr);
    EXPECT_EQ(jxDecompressEnd(&strm), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompress(&strm), JX_PARAM_ERROR);
}

TEST(DecompressStream, CallWithoutInputOrOutputChangesNothing) {
    OpenStream open(oneByteStream, 0);
    EXPECT_EQ(open.result, JX_OK);
    EXPECT_EQ(open.state()->decodeState, DSTATE_SIGNATURE);
    EXPECT_EQ(open.strm.totalIn, 0u);

    // A decoded block waiting for output space: no space, no change.
    open.strm.nextIn = oneByteStream.data();
    open.strm.availIn = static_cast<unsigned>(oneByteStream.size());
    // Without output space the call still takes input and decodes the block, and stops at the
    // point where the first byte would be written.
    open.strm.availOut = 0;
    EXPECT_EQ(jxDecompress(&open.strm), JX_OK);
    EXPECT_EQ(open.state()->decodeState, DSTATE_OUTPUT);
    unsigned takenIn = open.strm.totalIn;
    EXPECT_EQ(jxDecompress(&open.strm), JX_OK);
    EXPECT_EQ(open.strm.totalIn, takenIn);
    EXPECT_EQ(open.strm.totalOut, 0u);
    // One byte of space is enough to finish: the call that delivers the block's only byte goes on
    // to read the trailer and reports the end.
    open.strm.availOut = 1;
    EXPECT_EQ(jxDecompress(&open.strm), JX_END_OF_STREAM);
    EXPECT_EQ(open.out[0], 0x61);
}

TEST(DecompressStream, ArgumentChecks) {
    JxStream strm{};
    EXPECT_EQ(jxDecompressInit(nullptr, 0, 0), JX_PARAM_ERROR);
    // The third argument must be 0 or 1. The second is refused at -1, 5 and 7, while 4 is accepted
    // further down. A refused init leaves the state null.
    EXPECT_EQ(jxDecompressInit(&strm, 0, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressInit(&strm, 0, -1), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressInit(&strm, 5, 0), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressInit(&strm, 7, 0), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressInit(&strm, -1, 0), JX_PARAM_ERROR);
    EXPECT_EQ(strm.state, nullptr);
    EXPECT_EQ(jxDecompress(nullptr), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressEnd(nullptr), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompress(&strm), JX_PARAM_ERROR);  // never initialised

    ASSERT_EQ(jxDecompressInit(&strm, 4, 1), JX_OK);
    // The hooks were left null in the record, so init has to fill in its own before it can
    // allocate the state.
    EXPECT_NE(strm.allocFn, nullptr);
    EXPECT_NE(strm.freeFn, nullptr);
    JxStream copy = strm;  // a record moved to another address is not the owner
    EXPECT_EQ(jxDecompress(&copy), JX_PARAM_ERROR);
    EXPECT_EQ(jxDecompressEnd(&copy), JX_PARAM_ERROR);
    // The refused calls on the copy must not have released or altered the state that the two
    // records share.
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
}

TEST(DecompressStream, SignatureErrors) {
    struct Case {
        Bytes start;
        // Bytes taken when the error is reported, the offending one included.
        unsigned consumed;
    };
    const Case cases[] = {
        {{'j'}, 1},                // first byte
        {{'J', 'x'}, 2},           // second byte
        {{'J', 'X', 'H'}, 3},      // third byte
        {{'J', 'X', 'h', '0'}, 4}, // level digit below 1
        {{'J', 'X', 'h', ':'}, 4}, // the character after 9
        {{0x42, 0x5A, 0x68, 0x39}, 1},
    };
    for (const Case &c : cases) {
        for (int lowMemory : {0, 1}) {
            // A complete stream follows the bad start, so the input does not run out. A count such
            // as 1 for a wrong first byte then shows that the decoder stopped there by itself.
            DecodeRun run = decodeStream(concat({c.start, emptyStream}), lowMemory);
            EXPECT_EQ(run.result, JX_DATA_ERROR_MAGIC) << c.start.size();
            EXPECT_EQ(run.totalIn, c.consumed);
        }
    }
}

TEST(DecompressStream, MarkerErrors) {
    Bytes badBlockStart = emptyStream;
    // Offset 4 is where the decoder tells a block, 0x31, from the end of the stream, 0x17; 0x32 is
    // neither.
    badBlockStart[4] = 0x32;
    EXPECT_EQ(decodeStream(badBlockStart, 0).result, JX_DATA_ERROR);
    Bytes badEndMarker = emptyStream;
    // The last byte of the end marker, so the five bytes before it match and the sixth still has
    // to be checked.
    badEndMarker[9] = 0x91;
    EXPECT_EQ(decodeStream(badEndMarker, 0).result, JX_DATA_ERROR);
    Bytes badBlockMarker = oneByteStream;
    badBlockMarker[9] = 0x58;
    DecodeRun run = decodeStream(badBlockMarker, 1);
    EXPECT_EQ(run.result, JX_DATA_ERROR);
    // Four signature bytes and six marker bytes: the error comes at the wrong byte, before any of
    // the block CRC is read.
    EXPECT_EQ(run.totalIn, 10u);
}

TEST(DecompressStream, TrailerPaddingBitsAreIgnored) {
    Bytes stream = oneByteStream;
    // The last byte is 0x60, binary 011 00000. Its top three bits end the combined CRC and must
    // stay, so setting the low five gives 0x7F.
    stream.back() |= 0x1F;  // the five bits after the combined CRC
    DecodeRun run = decodeStream(stream, 0);
    EXPECT_EQ(run.result, JX_END_OF_STREAM);
    EXPECT_EQ(run.output, Bytes{0x61});
}

TEST(DecompressStream, WrongBlockCrcDeliversTheBlockFirst) {
    Bytes input = textBytes(3000);
    Bytes stream = compressStream(input, 1);
    stream[10] ^= 0x01;  // first byte of the first block's CRC
    for (int lowMemory : {0, 1}) {
        // Output pieces of 100 spread the 3000 bytes over many calls. The CRC can be compared only
        // after the last of them, so all of the output arrives before the error.
        DecodeRun run = decodeStream(stream, lowMemory, WHOLE, 100);
        EXPECT_EQ(run.result, JX_DATA_ERROR);
        EXPECT_EQ(run.output, input);
    }

    testing::internal::CaptureStderr();
    // The stored CRC differs from the right one in its first byte alone, 0x1A for 0x19. The last
    // argument raises the verbosity to 3, at which the CRC pair is printed.
    DecodeRun run = decodeStream(oneByteStreamWithCrc(0x1A939B6B), 0, WHOLE, 1 << 16, 3);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.result, JX_DATA_ERROR);
    EXPECT_EQ(run.output, Bytes{0x61});
    // Stored value first, then the computed one.
    EXPECT_NE(text.find(" {0x1a939b6b, 0x19939b6b}]"), std::string::npos) << text;
}

TEST(DecompressStream, WrongCombinedCrcDeliversEverythingFirst) {
    Bytes first = noRepeats(700, 1), second = noRepeats(300, 2);
    BitBuilder out;
    putSignature(out, 1);
    putBlock(out, validBlock(first));
    putBlock(out, validBlock(second));
    putEndMarker(out);
    // The blocks hold no runs to expand, so the CRC of the raw bytes is the one validBlock stored
    // for each of them.
    uint32_t right = combinedCrcOf({blockCrcOf(first), blockCrcOf(second)});
    // One flipped bit in the combined CRC; both block CRCs stay right, so the error can come from
    // the trailer alone.
    out.put(right ^ 0x10, 32);
    Bytes stream = out.finish();

    for (int lowMemory : {0, 1}) {
        JxStream strm{};
        ASSERT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
        Bytes produced(2000);
        strm.nextIn = stream.data();
        strm.availIn = static_cast<unsigned>(stream.size());
        strm.nextOut = produced.data();
        strm.availOut = static_cast<unsigned>(produced.size());
        EXPECT_EQ(jxDecompress(&strm), JX_DATA_ERROR);
        // Cut to the bytes actually written before the comparison; the buffer was made larger than
        // the 1000 bytes expected.
        produced.resize(strm.totalOut);
        EXPECT_EQ(produced, concat({first, second}));
        EXPECT_EQ(strm.totalIn, stream.size());
        // The trailer has been read in full, so the stream counts as finished and a further call
        // is out of sequence. A wrong block CRC behaves differently: there the data error is
        // repeated.
        EXPECT_EQ(jxDecompress(&strm), JX_SEQUENCE_ERROR);
        EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    }

    testing::internal::CaptureStderr();
    decodeStream(stream, 0, WHOLE, 1 << 16, 3);
    std::string text = testing::internal::GetCapturedStderr();
    char expected[96];
    // %x writes no leading zeros, so the expected text is built with the same format from the
    // computed value instead of being fixed as eight digits.
    std::snprintf(expected, sizeof expected, "\n    combined CRCs: stored = 0x%x, computed = 0x%x", right ^ 0x10,
                  right);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(DecompressStream, ADataErrorStaysReported) {
    Bytes stream = oneByteStreamWithCrc(0);
    JxStream strm{};
    ASSERT_EQ(jxDecompressInit(&strm, 0, 0), JX_OK);
    Bytes out(8);
    strm.nextIn = stream.data();
    strm.availIn = static_cast<unsigned>(stream.size());
    strm.nextOut = out.data();
    strm.availOut = static_cast<unsigned>(out.size());
    EXPECT_EQ(jxDecompress(&strm), JX_DATA_ERROR);
    unsigned takenIn = strm.totalIn;
    // The second call must repeat the error and take no input, so a caller that misses the first
    // result cannot run on into the data after the bad block.
    EXPECT_EQ(jxDecompress(&strm), JX_DATA_ERROR);
    EXPECT_EQ(strm.totalIn, takenIn);
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
}

TEST(DecompressStreamDeathTest, AStateThatIsNoPhaseIsAnInternalError) {
    for (int32_t broken : {5, 51, 1000}) {
        JxStream strm{};
        ASSERT_EQ(jxDecompressInit(&strm, 0, 0), JX_OK);
        stateOf(strm)->decodeState = broken;
        // The call runs in a child process, which is the one that exits with code 3. The state in
        // this process is left as it was, and the next line can still release it.
        EXPECT_EXIT(jxDecompress(&strm), testing::ExitedWithCode(3), "internal error number 4001");
        EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    }
}

// ---------------------------------------------------------------- memory

TEST(DecompressStream, ArraysOfTheModeAreObtainedOnceTheLevelIsKnown) {
    struct Case {
        int lowMemory;
        Bytes stream;
        // Sizes in bytes, in the order of request. Fast mode takes four bytes for each block
        // position: 900000 * 4 = 3600000 at level 9. Low-memory mode takes two bytes and a further
        // half byte: 1800000 and 450000. Level 1 has 100000 positions and so a ninth of each.
        std::vector<int> arrays;
    };
    Bytes levelOne = emptyStream;
    levelOne[3] = '1';
    const Case cases[] = {
        {0, emptyStream, {3600000}},
        {1, emptyStream, {1800000, 450000}},
        {0, levelOne, {400000}},
        {1, levelOne, {200000, 50000}},
    };
    for (const Case &c : cases) {
        AllocationLog log;
        JxStream strm{};
        // The hooks have to be in place before init, which already uses them for the state; that
        // is request number one.
        strm.allocFn = loggingAlloc;
        strm.freeFn = loggingFree;
        strm.allocContext = &log;
        ASSERT_EQ(jxDecompressInit(&strm, 0, c.lowMemory), JX_OK);
        ASSERT_EQ(log.requests.size(), 1u);
        EXPECT_EQ(log.requests[0], static_cast<int>(sizeof(DecoderState)));
        strm.nextIn = c.stream.data();
        strm.availIn = 3;  // the signature without the level digit
        EXPECT_EQ(jxDecompress(&strm), JX_OK);
        EXPECT_EQ(log.requests.size(), 1u);
        // nextIn is not set again, since the first call has moved it on by three; the rest begins
        // at the level digit.
        strm.availIn = static_cast<unsigned>(c.stream.size() - 3);
        EXPECT_EQ(jxDecompress(&strm), JX_END_OF_STREAM);
        // The first request, the decoder state, was checked above and is skipped here.
        EXPECT_EQ(std::vector<int>(log.requests.begin() + 1, log.requests.end()), c.arrays);
        EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
        EXPECT_EQ(log.live, 0);
    }
}

TEST(DecompressStream, LargePageHookAlignsTheFastLinks) {
    // Alignment is what lets the large-page hint take: an area that starts
    // inside a large page can never be backed by one from its start.
    for (int lowMemory : {0, 1}) {
        JxStream strm{};
        strm.allocFn = largePageAlloc;
        strm.freeFn = largePageFree;
        ASSERT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
        strm.nextIn = emptyStream.data();
        strm.availIn = static_cast<unsigned>(emptyStream.size());
        ASSERT_EQ(jxDecompress(&strm), JX_END_OF_STREAM);
        const auto *s = static_cast<const DecoderState *>(strm.state);
        if (lowMemory) {
            // Low-memory mode keeps its links in arrays of its own, so the pointer of the fast
            // mode must stay null.
            EXPECT_EQ(s->fastLinks, nullptr);
            EXPECT_NE(s->smallLinksLow, nullptr);
        } else {
            ASSERT_NE(s->fastLinks, nullptr);
#if defined(__linux__)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s->fastLinks) % LARGE_PAGE_SIZE, 0u);
#endif
            // Every byte of it is the decoder's, up to the level's capacity.
            std::memset(s->fastLinks, 0xA5, 3600000);
        }
        EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    }
    // The hint covers the large pages the links fill, and the last one only
    // when little of it would be backed for nothing; the heap request leaves
    // room to align all of them.
    struct Hint {
        size_t bytes, hinted;
    };
    // Cases around the page size are written in terms of it; the others are byte counts of the
    // fast links, 3600000 being those of level 9.
    const size_t page = LARGE_PAGE_SIZE;
    const Hint hints[] = {
        {page - 1, 0}, {page, page}, {2400000, page}, {3200000, page}, {3600000, 2 * page}, {2 * page, 2 * page},
    };
    for (const Hint &h : hints) {
        SCOPED_TRACE(h.bytes);
        EXPECT_EQ(largePagesHinted(h.bytes), h.hinted);
        // A hint can cover more than the bytes asked for, because a mostly filled last page is
        // included whole, hence the larger of the two. The extra page lets the start be moved up
        // to a page boundary. Without a hint neither is needed and the plain size will do.
        EXPECT_GE(largePageRequest(h.bytes), std::max(h.bytes, h.hinted) + (h.hinted > 0 ? page : 0));
    }
    // Below a large page the request is an ordinary one, aligned as the
    // heap's blocks are.
    void *small = largePageAlloc(nullptr, 1000, 1);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, 0u);
    std::memset(small, 0, 1000);
    largePageFree(nullptr, small);
    // The free hook has to accept null and do nothing.
    largePageFree(nullptr, nullptr);
}

TEST(DecompressStream, AllocationFailures) {
    {
        AllocationLog log;
        // Refuses the decoder state itself, so init fails and there is nothing for the caller to
        // end.
        log.failFrom = 1;
        JxStream strm{};
        strm.allocFn = loggingAlloc;
        strm.freeFn = loggingFree;
        strm.allocContext = &log;
        EXPECT_EQ(jxDecompressInit(&strm, 0, 0), JX_MEM_ERROR);
        EXPECT_EQ(strm.state, nullptr);
    }
    for (int lowMemory : {0, 1}) {
        for (int failFrom : {2, 3}) {
            // Fast mode makes two requests in all, the state and one array, so a failure at the
            // third would not occur.
            if (!lowMemory && failFrom == 3) continue;
            AllocationLog log;
            log.failFrom = failFrom;
            JxStream strm{};
            strm.allocFn = loggingAlloc;
            strm.freeFn = loggingFree;
            strm.allocContext = &log;
            ASSERT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
            strm.nextIn = emptyStream.data();
            strm.availIn = static_cast<unsigned>(emptyStream.size());
            EXPECT_EQ(jxDecompress(&strm), JX_MEM_ERROR);
            // The four signature bytes are taken, since the arrays are requested as soon as the
            // level digit is known.
            EXPECT_EQ(strm.totalIn, 4u);
            // The low-memory mode asks for its second array even when the first failed.
            EXPECT_EQ(log.requests.size(), lowMemory ? 3u : 2u);
            EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
            // jxDecompressEnd must release whatever was granted: the state alone when failFrom is
            // 2, the state and the first low-memory array when it is 3.
            EXPECT_EQ(log.live, 0);
        }
    }
}

// ---------------------------------------------------------------- diagnostics

TEST(DecompressStream, OneDiagnosticLinePerBlock) {
    Bytes stream = streamOf(2, {validBlock(noRepeats(100, 3)), validBlock(noRepeats(5, 4))});
    testing::internal::CaptureStderr();
    // Verbosity 2 prints one line for each block, counted from 1, and each begins with a newline
    // instead of ending with one. The run at verbosity 1 below must print nothing.
    EXPECT_EQ(decodeStream(stream, 0, WHOLE, 1 << 16, 2).result, JX_END_OF_STREAM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    [1: huff+mtf rt+rld]\n    [2: huff+mtf rt+rld]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(decodeStream(stream, 1, WHOLE, 1 << 16, 1).result, JX_END_OF_STREAM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------- block contents

TEST(BlockDecoding, ByteMapWithOneValue) {
    Bytes stream = streamOf(9, {validBlock({0x41})});
    // No output space, so the block stays undelivered and the tables read from its header can be
    // checked.
    OpenStream open(stream, stream.size(), 0, 0);
    EXPECT_EQ(open.result, JX_OK);
    DecoderState *s = open.state();
    ASSERT_EQ(s->decodeState, DSTATE_OUTPUT);
    EXPECT_EQ(s->usedByteCount, 1);
    EXPECT_EQ(s->indexToByte[0], 0x41);
    // Symbols 0 and 1 are the run digits and the last one ends the block. Between them lies one
    // symbol for each used byte but the first, here none: 1 + 2 = 3 symbols, with 2 as the end.
    EXPECT_EQ(s->alphabetSize, 3);
    EXPECT_EQ(s->blockEndSymbol, 2);
    // The byte map is split into ranges of 16 values, and 0x41 / 16 = 4.
    EXPECT_EQ(s->rangeUsed[4], 1);
}

TEST(BlockDecoding, SelectorsAreMoveToFrontRanks) {
    BlockFields block = validBlock(noRepeats(260, 5), 3);
    // The block must be long enough for five groups, or the ranks copied in below would not fit.
    ASSERT_GE(block.selectorRanks.size(), 5u);
    std::fill(block.selectorRanks.begin(), block.selectorRanks.end(), 0);
    const int ranks[] = {0, 0, 1, 1, 2};
    std::copy(std::begin(ranks), std::end(ranks), block.selectorRanks.begin());
    Bytes stream = streamOf(1, {block});
    for (int lowMemory : {0, 1}) {
        OpenStream open(stream, stream.size(), lowMemory, 0);
        EXPECT_EQ(open.result, JX_OK);
        ASSERT_EQ(open.state()->decodeState, DSTATE_OUTPUT);
        // The list starts as 0, 1, 2. Ranks 0 and 0 give table 0 twice. Rank 1 gives table 1 and
        // makes the list 1, 0, 2; rank 1 again gives 0 and restores 0, 1, 2; rank 2 gives table 2.
        const int tables[] = {0, 0, 1, 0, 2};
        for (int i = 0; i < 5; i++) EXPECT_EQ(open.state()->groupTable[i], tables[i]) << i;
    }
}

TEST(BlockDecoding, EachGroupOfFiftyUsesItsOwnTable) {
    // Two tables with different code lengths: a symbol decoded with the
    // wrong table derails the rest of the block.
    for (size_t n : {49, 50, 51, 120}) {
        Bytes bytes = noRepeats(n, 6);
        BlockFields block = validBlock(bytes);
        int alphabet = alphabetSizeOf(block);
        std::vector<int> longer(alphabet, 9);  // incomplete but usable
        block.codeLengths[1] = longer;
        // One selector for each started group of 50 symbols, rounded up: 50 symbols give (50 + 49)
        // / 50 = 1 and 51 give 2.
        block.selectorRanks.assign((block.symbols.size() + 49) / 50, 0);
        // Rank 1 picks the table that was not used last, so the groups take tables 0, 1, 0 and so
        // on, and the table changes at each group boundary.
        for (size_t g = 1; g < block.selectorRanks.size(); g++) block.selectorRanks[g] = 1;
        Bytes stream = streamOf(1, {block});
        for (int lowMemory : {0, 1}) {
            // One byte in and seven out at a time, so the decoder also has to keep its group and
            // table across calls.
            DecodeRun run = decodeStream(stream, lowMemory, 1, 7);
            EXPECT_EQ(run.result, JX_END_OF_STREAM) << n;
            EXPECT_EQ(run.output, bytes);
        }
    }
}

TEST(BlockDecoding, RunLengthCounts) {
    struct Case {
        Bytes block;
        Bytes expect;
    };
    auto repeat = [](size_t n, uint8_t b) { return Bytes(n, b); };
    // Four equal bytes are followed by a count of further copies: a count of 251 gives 255 bytes.
    // In the case of seven 'b', the fifth is such a count, 98, so 102 copies come first and the
    // last two bytes are plain ones. Equal bytes are counted afresh after a count, as the two runs
    // of four 'a' show.
    const Case cases[] = {
        {{'a', 'a', 'a', 'a', 0}, repeat(4, 'a')},
        {{'a', 'a', 'a', 'a', 251}, repeat(255, 'a')},
        {{'a', 'a', 'a', 'a', 255}, repeat(259, 'a')},
        {{'x', 'a', 'a', 'a'}, concat({{'x'}, repeat(3, 'a')})},
        {{'x', 'a', 'a', 'a', 'a', 5}, concat({{'x'}, repeat(9, 'a')})},
        {{'a', 'a', 'a', 'a', 0, 'a', 'a', 'a', 'a', 0}, repeat(8, 'a')},
        {{'b', 'b', 'b', 'b', 'b', 'b', 'b'}, concat({repeat(4 + 'b', 'b'), repeat(2, 'b')})},
        {{'a', 'a', 'b', 'b', 'b', 'b', 1, 'c'}, concat({repeat(2, 'a'), repeat(5, 'b'), {'c'}})},
        {{0x61}, {0x61}},
    };
    for (const Case &c : cases) {
        // Checks expandRuns against the result written out by hand first, since validBlock relies
        // on it for the CRC.
        ASSERT_EQ(expandRuns(c.block), c.expect);
        Bytes stream = streamOf(1, {validBlock(c.block)});
        for (int lowMemory : {0, 1}) {
            for (size_t outPiece : {size_t{1}, size_t{3}, WHOLE}) {
                DecodeRun run = decodeStream(stream, lowMemory, WHOLE, outPiece);
                EXPECT_EQ(run.result, JX_END_OF_STREAM) << c.block.size();
                EXPECT_EQ(run.output, c.expect);
            }
        }
    }
}

// Blocks dense in pairs, triples and counted runs, so that each of them
// meets the output's eight-byte steps at every offset and the output space
// ends at every point of them.
TEST(BlockDecoding, RunsAtEveryOffsetOfTheOutputSteps) {
    for (uint32_t seed = 1; seed <= 12; seed++) {
        // Each turn of the loop below adds one byte and uses one of the noise, so 4000 are enough
        // for 3000.
        const Bytes noise = randomBytes(4000, seed);
        Bytes block;
        size_t same = 0;  // equal bytes at the end of the block, as expandRuns counts them
        for (size_t i = 0; block.size() < 3000; i++) {
            if (same == 4) {
                block.push_back(noise[i] % 7);  // the count of further copies
                same = 0;
                continue;
            }
            // A byte equal to the one before, 5 or 3 times in 8, else one of three.
            const uint32_t repeats = seed % 2 == 0 ? 5 : 3;
            const uint8_t b = noise[i] % 8 < repeats && !block.empty() ? block.back() : 'a' + noise[i] % 3;
            // After a count `same` is 0, so the next byte starts a new run at 1 even if it happens
            // to equal the count byte before it.
            same = !block.empty() && same > 0 && b == block.back() ? same + 1 : 1;
            block.push_back(b);
        }
        // A block that stops right after four equal bytes still needs its count, and 0 adds no
        // copies.
        if (same == 4) block.push_back(0);
        const Bytes expect = expandRuns(block);
        const Bytes stream = streamOf(1, {validBlock(block)});
        for (int lowMemory : {0, 1}) {
            // Sizes just below, at and above eight bytes, besides single bytes and the whole, so
            // that the space ends inside a step as well as between steps.
            for (size_t outPiece : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, WHOLE}) {
                DecodeRun run = decodeStream(stream, lowMemory, WHOLE, outPiece);
                EXPECT_EQ(run.result, JX_END_OF_STREAM) << seed << " " << lowMemory << " " << outPiece;
                EXPECT_EQ(run.output, expect) << seed << " " << lowMemory << " " << outPiece;
            }
        }
    }
}

TEST(BlockDecoding, RandomisedBlocksAreRestoredBeforeRunsAreRead) {
    // The first flipped position is randomisationTable[0] - 2.  Put the
    // fourth byte of a run there: only after derandomising are the four
    // bytes equal and the next byte a count.
    const int flip = randomisationTable[0] - 2;
    Bytes original = noRepeats(static_cast<size_t>(flip) + 400, 7);
    // Positions flip - 3 to flip hold the run. The 'r' before it keeps it at four bytes, the 6
    // after it is its count, and the 'z' follows the run.
    for (int i = flip - 3; i <= flip; i++) original[i] = 'q';
    original[flip - 4] = 'r';
    original[flip + 1] = 6;
    original[flip + 2] = 'z';
    Bytes randomised = original;
    int32_t countdown = 0, index = 0;
    // The mask is applied by XOR, so the pass that randomises the bytes here is the same one that
    // restores them. Both start with countdown and index at zero.
    for (uint8_t &b : randomised) b ^= static_cast<uint8_t>(nextFlipMask(countdown, index));
    // The mask at this position is 1, which turns the fourth 'q' into 'p'. A decoder that looked
    // for runs too early would see three equal bytes and take the 6 as a plain byte.
    ASSERT_EQ(randomised[flip], 'q' ^ 1);

    BlockFields block = encodeBlockFields(randomised);
    block.randomised = 1;
    // The CRC belongs to the final output, so it is computed from the original bytes and replaces
    // the one that the randomised bytes would give.
    block.crc = blockCrcOf(expandRuns(original));
    // The sequence restarts with every block.
    Bytes stream = streamOf(1, {block, block});
    Bytes once = expandRuns(original);
    // Five bytes, the run and its count, become 4 + 6 = 10, so the block grows by five.
    ASSERT_EQ(once.size(), original.size() + 5);
    for (int lowMemory : {0, 1}) {
        for (size_t outPiece : {size_t{1}, WHOLE}) {
            DecodeRun run = decodeStream(stream, lowMemory, WHOLE, outPiece);
            EXPECT_EQ(run.result, JX_END_OF_STREAM);
            EXPECT_EQ(run.output, concat({once, once}));
        }
    }
}

TEST(BlockDecoding, PeriodicBlocksDecode) {
    // Equal rotations give a walk of several cycles; the origin's one is
    // repeated to fill the block.
    for (const Bytes &bytes : {Bytes{'a', 'b', 'a', 'b', 'a', 'b'}, Bytes{'x', 'y'}, Bytes{7, 7}, Bytes{'k', 'l', 'm', 'k', 'l', 'm'}}) {
        // For "ababab" the origin's cycle covers two of the six positions and has to be walked
        // three times to give all six bytes.
        Bytes stream = streamOf(1, {validBlock(bytes)});
        for (int lowMemory : {0, 1}) {
            DecodeRun run = decodeStream(stream, lowMemory);
            EXPECT_EQ(run.result, JX_END_OF_STREAM);
            EXPECT_EQ(run.output, expandRuns(bytes));
        }
    }
}

// A level 1 block that fills its 100000 positions, of three byte values
// with no four in a row: short runs of equal transformed bytes all along,
// up to the last positions of the link array, which a run's entries must
// not pass.
TEST(BlockDecoding, ShortRunsUpToTheEndOfAFullBlock) {
    for (uint32_t seed = 1; seed <= 3; seed++) {
        const Bytes noise = randomBytes(100000, seed);
        Bytes block;
        for (size_t i = 0; i < noise.size(); i++) {
            uint8_t b = static_cast<uint8_t>('a' + noise[i] % 3);
            const size_t n = block.size();
            // A fourth equal byte is swapped for another value, so the block has no counts, stays
            // at exactly 100000 bytes and expands to itself. That is why the output can be
            // compared with the block directly.
            if (n >= 3 && block[n - 1] == b && block[n - 2] == b && block[n - 3] == b) b = b == 'a' ? 'b' : 'a';
            block.push_back(b);
        }
        const Bytes stream = streamOf(1, {validBlock(block)});
        for (int lowMemory : {0, 1}) {
            DecodeRun run = decodeStream(stream, lowMemory);
            EXPECT_EQ(run.result, JX_END_OF_STREAM) << seed << " " << lowMemory;
            EXPECT_EQ(run.output, block) << seed << " " << lowMemory;
        }
    }
}

// ---------------------------------------------------------------- pieces

// The list of 0..255, so that an entry's value is its first place.
static std::array<uint8_t, 256> identityList() {
    std::array<uint8_t, 256> list;
    std::iota(list.begin(), list.end(), 0);
    return list;
}

TEST(MoveToFrontStore, DeepFetchFromTheBack) {
    auto s = std::make_unique<DecoderState>();
    resetMtfStore(s.get(), identityList().data());
    EXPECT_EQ(mtfFetch(s.get(), 255), 255);
    // The sixteen rows of 16 entries start out at 3840 and end at 4095. Fetching the last entry
    // pushes one value from each row into the next, so rows 0 to 14 each start one slot lower,
    // while row 15 stays in place with its entries shifted.
    for (int r = 0; r < 15; r++) EXPECT_EQ(s->mtfRowStart[r], 3839 + 16 * r) << r;
    EXPECT_EQ(s->mtfRowStart[15], 4080);
    for (int p = 0; p < 256; p++) {
        // The fetched value 255 is now in front and the others have moved back by one place, so
        // place p holds p - 1.
        int expect = p == 0 ? 255 : p - 1;
        EXPECT_EQ(s->mtfSlots[s->mtfRowStart[p / 16] + p % 16], expect) << p;
    }
}

TEST(MoveToFrontStore, MatchesAFlatListThroughCompactions) {
    auto s = std::make_unique<DecoderState>();
    resetMtfStore(s.get(), identityList().data());
    // A plain list that is moved to the front by erase and insert, the reference for the store's
    // rows.
    std::vector<int> flat(256);
    std::iota(flat.begin(), flat.end(), 0);
    uint32_t x = 99;
    int compactions = 0;
    int32_t deep = 0;
    for (int i = 0; i < 20000; i++) {
        x = x * 1664525u + 1013904223u;
        // Mostly deep fetches, so the rows reach the bottom several times.
        int rank = i < 3840 ? 16 + static_cast<int>(x >> 24) % 240 : 1 + static_cast<int>(x >> 24) % 255;
        int before = s->mtfRowStart[0];
        int v = mtfFetch(s.get(), rank);
        // Fetches move row 0 downwards or leave it where it is, so a start that has risen means
        // the rows were copied back to the top.
        if (s->mtfRowStart[0] > before) compactions++;
        // Ranks below 16 lie in row 0 and are served without touching the other rows; the store's
        // own count must leave them out too.
        deep += rank >= 16;
        ASSERT_EQ(mtfDeepFetches(s.get()), deep) << i;
        ASSERT_EQ(v, flat[rank]) << i;
        flat.erase(flat.begin() + rank);
        flat.insert(flat.begin(), v);
        // Each deep fetch lowers row 0 by one slot, and the first 3840 fetches are all deep. The
        // last of them brings the start from 3840 down to 0, which forces the rows back to 3840.
        if (i == 3839) {
            EXPECT_EQ(s->mtfRowStart[0], 3840);  // compacted after 3840 deep fetches
        }
    }
    EXPECT_GE(compactions, 2);
    for (int p = 0; p < 256; p++) ASSERT_EQ(s->mtfSlots[s->mtfRowStart[p / 16] + p % 16], flat[p]);
}

TEST(CodeLookup, AgreesWithTheLimitComparisons) {
    // Complete, incomplete and over-full sets of lengths alike.
    uint32_t x = 5;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are dropped.
        return x >> 8;
    };
    for (int trial = 0; trial < 800; trial++) {
        // Both widths of lookup, each on its own lengths.
        const int width = trial % 2 == 0 ? CODE_LOOKUP_BITS : WIDE_LOOKUP_BITS;
        const int size = 1 << width;
        int alphabet = 3 + static_cast<int>(next() % 256);
        std::vector<uint8_t> lengths(alphabet);
        int spread = 1 + static_cast<int>(next() % 20);
        int low = 1 + static_cast<int>(next() % 12);
        // Lengths run from `low` up to low + spread - 1, capped at 20. A low of 1 with a spread of
        // 1 gives every symbol a one-bit code, which is far over-full; large values leave the set
        // incomplete.
        for (uint8_t &l : lengths) l = static_cast<uint8_t>(std::min(20, low + static_cast<int>(next() % spread)));
        if (trial % 3 == 0) {
            // Real Huffman lengths.
            std::vector<int32_t> freq(alphabet);
            for (int32_t &f : freq) f = static_cast<int32_t>(next() % 1000);
            makeCodeLengths(lengths.data(), freq.data(), alphabet, 20);
        }
        int shortest = 32, longest = 0;
        for (uint8_t l : lengths) {
            shortest = std::min<int>(shortest, l);
            longest = std::max<int>(longest, l);
        }
        int32_t limit[ALPHABET_MAX], base[ALPHABET_MAX], perm[ALPHABET_MAX];
        makeDecodeTables(limit, base, perm, lengths.data(), shortest, longest, alphabet);
        uint16_t lookup[CODE_LOOKUP_SIZE];
        buildCodeLookup(lookup, limit, base, perm, shortest, longest, width);
        uint32_t pairs[CODE_LOOKUP_SIZE];
        const int endSymbol = alphabet - 1;
        buildCodePairs(pairs, lookup, endSymbol, width);
        uint32_t events[CODE_LOOKUP_SIZE];
        buildRunEvents(events, lookup, endSymbol, width);
        // The code at the top of the first `known` bits of v, read by the
        // limit comparisons, as a lookup entry; 0 when they do not decide it.
        auto slowEntry = [&](int v, int known) -> uint16_t {
            // `known` is the number of real bits at the top of v, the rest being zeros shifted in.
            // If even the shortest code needs more, nothing can be decided.
            if (shortest > known) return 0;
            int bits = shortest;
            int code = v >> (width - bits);
            // A value above the limit for its length belongs to a longer code, so one more bit is
            // taken. If limit[2] is 1, top bits 10 make 2, and the third bit is needed.
            while (code > limit[bits] && bits < known) {
                bits++;
                code = v >> (width - bits);
            }
            if (code > limit[bits]) return 0;
            // The entry holds the code length above the symbol. Subtracting base[bits] turns the
            // code into its place in perm, which lists the symbols in code order.
            return static_cast<uint16_t>((bits << CODE_LOOKUP_SHIFT) | perm[code - base[bits]]);
        };
        for (int v = 0; v < size; v++) {
            const uint16_t expect = slowEntry(v, width);
            ASSERT_EQ(lookup[v], expect) << "trial " << trial << " entry " << v;
            uint16_t expectSecond = 0;
            // No second code is expected after the end symbol, because the bits behind it no
            // longer belong to the block's symbols.
            if (expect != 0 && (expect & CODE_LOOKUP_SYMBOL_MASK) != endSymbol) {
                const int length = expect >> CODE_LOOKUP_SHIFT;
                // Shifting out the first code leaves width - length real bits. The zeros that fill
                // up the bottom must not help to complete a code, so the smaller count is passed
                // as `known`.
                expectSecond = slowEntry((v << length) & (size - 1), width - length);
            }
            ASSERT_EQ(pairs[v] & 0xFFFF, expect) << "trial " << trial << " entry " << v;
            ASSERT_EQ(pairs[v] >> 16, expectSecond) << "trial " << trial << " entry " << v;

            // The run event: codes read one at a time while their bits are
            // all known, up to the first rank or the end symbol.
            int used = 0, digits = 0, value = 0, rank = -1, lastDigit = 0;
            for (;;) {
                const uint16_t code = slowEntry((v << used) & (size - 1), width - used);
                const int symbol = code & CODE_LOOKUP_SYMBOL_MASK;
                // Stops before the bits are added, so neither an undecided code nor the end symbol
                // counts towards `used`.
                if (code == 0 || symbol == endSymbol) break;
                used += code >> CODE_LOOKUP_SHIFT;
                if (symbol > RUN_DIGIT_2) {
                    // Symbols 0 and 1 are run digits, so ranks begin at symbol 2, which stands for
                    // rank 1. Rank 0 has no symbol, as it is expressed by runs.
                    rank = symbol - 1;
                    break;
                }
                // A digit at place d adds 1 or 2 times 2 to the power d. Symbols 1 then 0 give 2 +
                // 2 = 4, and symbols 0 then 1 give 1 + 4 = 5.
                value += (symbol + 1) << digits;
                digits++;
                lastDigit = symbol;
            }
            const uint32_t event = events[v];
            // Nothing could be used up: the first code is either too long for the table or the end
            // symbol. Narrow tables give 0 for both.
            if (used == 0) {
                // Wide tables mark the end symbol first apart from a longer code.
                const bool endFirst =
                    width == WIDE_LOOKUP_BITS && expect != 0 && (expect & CODE_LOOKUP_SYMBOL_MASK) == endSymbol;
                ASSERT_EQ(event, endFirst ? RUN_EVENT_END : 0u) << "trial " << trial << " entry " << v;
                continue;
            }
            ASSERT_EQ(event & RUN_EVENT_LENGTH_MASK, static_cast<uint32_t>(used)) << "trial " << trial << " entry " << v;
            ASSERT_EQ((event >> RUN_EVENT_DIGITS_SHIFT) & 0xF, static_cast<uint32_t>(digits));
            ASSERT_EQ((event >> RUN_EVENT_RANK_FLAG_SHIFT) & 1, rank >= 0 ? 1u : 0u);
            ASSERT_EQ((event >> RUN_EVENT_VALUE_SHIFT) & RUN_EVENT_VALUE_MASK, static_cast<uint32_t>(value));
            // Eight bits are enough: with 258 symbols the end is 257, so the highest rank symbol
            // is 256 and its rank 255.
            ASSERT_EQ((event >> RUN_EVENT_RANK_SHIFT) & 0xFF, rank >= 0 ? static_cast<uint32_t>(rank) : 0u);
            // The last digit is kept only when no rank follows in the same event; with a rank
            // these top bits are zero.
            ASSERT_EQ(event >> RUN_EVENT_LAST_DIGIT_SHIFT, rank >= 0 ? 0u : static_cast<uint32_t>(lastDigit));
        }
    }
}

TEST(InverseTransform, FindByteForPosition) {
    // One more entry than there are byte values, so that 0xFF also has an upper bound.
    int32_t counts[257] = {};
    // 3 bytes 0x00, none of 0x01..0x40, 5 bytes 0x41, 1 byte 0xFF.
    for (int b = 1; b <= 256; b++) counts[b] = b <= 0x41 ? 3 : (b <= 0xFF ? 8 : 9);
    const int expect[] = {0, 0, 0, 0x41, 0x41, 0x41, 0x41, 0x41, 0xFF};
    for (int p = 0; p < 9; p++) EXPECT_EQ(findByteForPosition(p, counts), expect[p]) << p;
}
