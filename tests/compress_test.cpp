// The compression stream: exact output for known inputs, the mode machine's
// result codes, block filling, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"
#include "common/crc.h"
#include "stream/encoder_state.h"
#include "support/test_support.h"

using namespace kelvo;

namespace {

using kelvo::test::Bytes;
using kelvo::test::noRepeats;

// Compresses `input` with one finish call into a large buffer.
Bytes compressAll(const Bytes &input, int level, int factor = 0) {
    // Zeroing the record leaves the allocation hooks null, which makes init install the default
    // ones.
    JxStream strm{};
    EXPECT_EQ(jxCompressInit(&strm, level, 0, factor), JX_OK);
    // Two percent and 1000 bytes of headroom leave room for input that grows when packed.
    Bytes out(input.size() + input.size() / 50 + 1000);
    strm.nextIn = input.data();
    strm.availIn = static_cast<unsigned>(input.size());
    strm.nextOut = out.data();
    strm.availOut = static_cast<unsigned>(out.size());
    int r;
    while ((r = jxCompress(&strm, JX_ACTION_FINISH)) == JX_FINISHING) {
    }
    EXPECT_EQ(r, JX_END_OF_STREAM);
    // The stream's own byte count sets the length, so a wrong total would damage the result.
    out.resize(strm.totalOut);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    return out;
}

// Independent CRC of raw input, complemented at the end to match the value the encoder keeps for a
// closed block.
uint32_t crcOf(const uint8_t *p, size_t n) {
    uint32_t c = CRC_START;
    for (size_t i = 0; i < n; i++) c = crcAddByte(c, p[i]);
    return ~c;
}

// Lets tests look inside the encoder. The pointer is good from a successful init until
// jxCompressEnd, which sets it to null.
EncoderState *stateOf(JxStream &strm) { return static_cast<EncoderState *>(strm.state); }

}  // namespace

TEST(CompressStream, EmptyInputIsFourteenBytes) {
    for (int level = 1; level <= 9; level++) {
        Bytes out = compressAll({}, level);
        Bytes expect = {'J', 'X', 'h', static_cast<uint8_t>('0' + level), 0x17, 0x72, 0x45,
                        0x38, 0x50, 0x90, 0, 0, 0, 0};
        EXPECT_EQ(out, expect) << "level " << level;
    }
}

TEST(CompressStream, OneByteStreamIsExact) {
    Bytes out = compressAll({0x61}, 9);
    Bytes expect = {'J',  'X',  'h',  '9',  0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x19, 0x93, 0x9B,
                    0x6B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x20, 0x00, 0x21, 0x18, 0x46,
                    0x82, 0xEE, 0x48, 0xA7, 0x0A, 0x12, 0x03, 0x32, 0x73, 0x6D, 0x60};
    EXPECT_EQ(out, expect);
}

TEST(CompressStream, OutputIsDeterministicAcrossBufferSizes) {
    Bytes input;
    // The square is unsigned and wraps for large i, which is well defined. At level 2 a block
    // holds 199981 bytes, so this input goes past one block.
    for (uint32_t i = 0; i < 300000; i++) input.push_back(static_cast<uint8_t>((i * i) >> 7));
    Bytes whole = compressAll(input, 2);

    // Same stream when input and output trickle through in small pieces.
    JxStream strm{};
    ASSERT_EQ(jxCompressInit(&strm, 2, 0, 0), JX_OK);
    Bytes out;
    size_t pos = 0;
    uint8_t buf[7];
    for (;;) {
        // At most 13 bytes go in and 7 come out per call, so blocks, pending bits and the header
        // are all split across calls.
        size_t chunk = std::min<size_t>(13, input.size() - pos);
        strm.nextIn = input.data() + pos;
        strm.availIn = static_cast<unsigned>(chunk);
        strm.nextOut = buf;
        strm.availOut = sizeof buf;
        int r = jxCompress(&strm, JX_ACTION_RUN);
        // A run call that makes no progress returns a parameter error, so that code is tolerated
        // here and the loop goes on.
        ASSERT_TRUE(r == JX_RUNNING || r == JX_PARAM_ERROR) << r;
        // What is left in availIn was not taken. Those bytes are offered again on the next turn,
        // so none are lost or sent twice.
        pos += chunk - strm.availIn;
        out.insert(out.end(), buf, buf + (sizeof buf - strm.availOut));
        // All input has been taken, but output may still be waiting. The finish loop below
        // collects it.
        if (pos == input.size()) break;
    }
    int r;
    do {
        // With availIn at 0 the input pointer is not needed, so null is accepted.
        strm.nextIn = nullptr;
        strm.availIn = 0;
        strm.nextOut = buf;
        strm.availOut = sizeof buf;
        r = jxCompress(&strm, JX_ACTION_FINISH);
        out.insert(out.end(), buf, buf + (sizeof buf - strm.availOut));
    } while (r == JX_FINISHING);
    EXPECT_EQ(r, JX_END_OF_STREAM);
    // The totals must add up over all the small calls, not describe the last one.
    EXPECT_EQ(strm.totalIn, input.size());
    EXPECT_EQ(strm.totalOut, out.size());
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    EXPECT_EQ(out, whole);
}

TEST(CompressStream, InitParameters) {
    JxStream strm{};
    EXPECT_EQ(jxCompressInit(nullptr, 9, 0, 0), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressInit(&strm, 0, 0, 0), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressInit(&strm, 10, 0, 0), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressInit(&strm, 9, 0, -1), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressInit(&strm, 9, 0, 251), JX_PARAM_ERROR);
    // A refused init must not leave a state behind.
    EXPECT_EQ(strm.state, nullptr);

    // Verbosity is stored unchecked; factor 0 means 30; default hooks stay.
    strm.totalIn = 77;
    // The 77 set above shows that init clears the totals. Unlike the one-shot call, init accepts
    // verbosity 7.
    ASSERT_EQ(jxCompressInit(&strm, 3, 7, 0), JX_OK);
    EXPECT_NE(strm.allocFn, nullptr);
    EXPECT_NE(strm.freeFn, nullptr);
    EXPECT_EQ(strm.totalIn, 0u);
    EncoderState *s = stateOf(strm);
    EXPECT_EQ(s->verbosity, 7);
    EXPECT_EQ(s->workLimitFactor, 30);
    // The limit is the level times 100000, less 19 bytes: 299981 at level 3.
    EXPECT_EQ(s->input.limit, 300000 - 19);
    EXPECT_EQ(s->blockNumber, 1);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    EXPECT_EQ(strm.state, nullptr);
    // The first end cleared the state, so a second one is refused and frees nothing twice.
    EXPECT_EQ(jxCompressEnd(&strm), JX_PARAM_ERROR);
}

TEST(CompressStream, ForeignOrNullRecordIsRejected) {
    JxStream strm{};
    ASSERT_EQ(jxCompressInit(&strm, 1, 0, 0), JX_OK);
    // The copy holds the same state pointer but lives at another address. The state accepts only
    // the record it was set up with, so a record must not be copied or moved while in use.
    JxStream copy = strm;
    EXPECT_EQ(jxCompress(&copy, JX_ACTION_RUN), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressEnd(&copy), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompress(nullptr, JX_ACTION_RUN), JX_PARAM_ERROR);
    JxStream never{};
    EXPECT_EQ(jxCompress(&never, JX_ACTION_FINISH), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompress(&strm, 3), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompress(&strm, -1), JX_PARAM_ERROR);
    // The original record still ends normally, so the refused calls through the copy released
    // nothing.
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
}

TEST(CompressStream, ModeMachineResults) {
    JxStream strm{};
    ASSERT_EQ(jxCompressInit(&strm, 1, 0, 0), JX_OK);
    uint8_t out[64];
    Bytes input(100, 'q');

    // Run with nothing to take or deliver.
    strm.availIn = 0;
    strm.nextOut = out;
    strm.availOut = sizeof out;
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_RUN), JX_PARAM_ERROR);

    strm.nextIn = input.data();
    strm.availIn = 100;
    // All 100 bytes are equal and stay inside the encoder, so the call succeeds on taking input
    // alone.
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_RUN), JX_RUNNING);
    EXPECT_EQ(strm.availIn, 0u);
    EXPECT_EQ(strm.totalIn, 100u);

    // A flush that cannot deliver everything at once.
    strm.nextIn = input.data();
    strm.availIn = 50;
    // Without output space the flush takes its 50 bytes but has to stay unfinished, which the next
    // checks rely on.
    strm.availOut = 0;
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FLUSH), JX_FLUSHING);
    // While a flush is under way, other actions are refused until it returns JX_RUNNING.
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_RUN), JX_SEQUENCE_ERROR);
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FINISH), JX_SEQUENCE_ERROR);
    strm.availIn = 1;  // changed behind the flush's back
    // The flush took everything it was given and expects availIn to be still 0. New input in the
    // middle of it is an error.
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FLUSH), JX_SEQUENCE_ERROR);
    // Putting the expected value back lets the same flush go on, so the refused calls did not
    // disturb it.
    strm.availIn = 0;
    Bytes got;
    int r;
    do {
        strm.nextOut = out;
        // Five-byte windows force the flush to deliver its block over several calls.
        strm.availOut = 5;
        r = jxCompress(&strm, JX_ACTION_FLUSH);
        got.insert(got.end(), out, out + (5 - strm.availOut));
    } while (r == JX_FLUSHING);
    EXPECT_EQ(r, JX_RUNNING);
    EXPECT_GT(got.size(), 10u);

    // A finish with no output space that cannot take input.
    strm.availIn = 0;
    strm.availOut = 0;
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FINISH), JX_SEQUENCE_ERROR);
    // The refused finish does not ruin the stream: repeating the call with output space completes
    // it.
    do {
        strm.nextOut = out;
        strm.availOut = 3;
        r = jxCompress(&strm, JX_ACTION_FINISH);
    } while (r == JX_FINISHING);
    EXPECT_EQ(r, JX_END_OF_STREAM);
    // Once the end is reported no action is accepted, and the stream can only be ended.
    for (int action : {JX_ACTION_RUN, JX_ACTION_FLUSH, JX_ACTION_FINISH})
        EXPECT_EQ(jxCompress(&strm, action), JX_SEQUENCE_ERROR);
    // The accepted calls took 100 and 50 bytes. The one byte announced during the flush was never
    // taken.
    EXPECT_EQ(strm.totalIn, 150u);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
}

TEST(CompressStream, FlushBeforeInputDeliversThreeSignatureBytes) {
    JxStream strm{};
    ASSERT_EQ(jxCompressInit(&strm, 5, 0, 0), JX_OK);
    uint8_t out[16];
    strm.nextOut = out;
    strm.availOut = sizeof out;
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FLUSH), JX_RUNNING);
    // The level digit is not out yet. It follows with later output, as the check of out[3] after
    // the finish shows.
    EXPECT_EQ(strm.totalOut, 3u);
    EXPECT_EQ(std::memcmp(out, "JXh", 3), 0);
    int block = stateOf(strm)->blockNumber;
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FLUSH), JX_RUNNING);
    EXPECT_EQ(strm.totalOut, 3u);
    // An empty flush writes nothing, yet it still advances the block number.
    EXPECT_EQ(stateOf(strm)->blockNumber, block + 1);
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FINISH), JX_END_OF_STREAM);
    // The signature is written once; an empty stream remains.
    EXPECT_EQ(strm.totalOut, 14u);
    EXPECT_EQ(out[3], '5');
    EXPECT_EQ(out[4], 0x17);
    jxCompressEnd(&strm);
}

TEST(CompressStream, RunLengthStage) {
    // Runs shorter than four are stored as they are. Longer ones become four copies and a count of
    // the rest, up to 255 bytes per run. So 260 splits into 255, stored as four and 251, and 5,
    // stored as four and 1.
    struct Case {
        int count;
        Bytes block;
    } cases[] = {
        {1, {'b'}},
        {3, {'b', 'b', 'b'}},
        {4, {'b', 'b', 'b', 'b', 0}},
        {255, {'b', 'b', 'b', 'b', 251}},
        {256, {'b', 'b', 'b', 'b', 251, 'b'}},
        {260, {'b', 'b', 'b', 'b', 251, 'b', 'b', 'b', 'b', 1}},
    };
    for (const auto &c : cases) {
        JxStream strm{};
        ASSERT_EQ(jxCompressInit(&strm, 1, 0, 0), JX_OK);
        Bytes input(static_cast<size_t>(c.count), 'b');
        strm.nextIn = input.data();
        strm.availIn = static_cast<unsigned>(input.size());
        ASSERT_EQ(jxCompress(&strm, JX_ACTION_RUN), JX_RUNNING);
        EncoderState *s = stateOf(strm);
        // The last run stays pending until the block ends.
        EXPECT_EQ(s->input.runByte, static_cast<uint32_t>('b'));
        // The flush closes it and encodes the block, which sorting leaves as is.
        uint8_t out[256];
        strm.nextOut = out;
        // With no output space the call stops after encoding, while the finished block can still
        // be inspected.
        strm.availOut = 0;
        EXPECT_EQ(jxCompress(&strm, JX_ACTION_FLUSH), JX_FLUSHING);
        ASSERT_EQ(s->input.length, static_cast<int>(c.block.size())) << c.count;
        EXPECT_EQ(Bytes(s->input.bytes, s->input.bytes + s->input.length), c.block) << c.count;
        // The CRC covers the original input, not the shorter run-length form.
        EXPECT_EQ(s->input.crc, crcOf(input.data(), input.size()));
        EXPECT_TRUE(s->input.byteUsed[static_cast<uint8_t>('b')]);
        // Count bytes sit at index 4 and 9. They are symbols of the block like any other and must
        // be marked as used.
        for (size_t i = 4; i < c.block.size(); i += 5) EXPECT_TRUE(s->input.byteUsed[c.block[i]]);
        jxCompressEnd(&strm);
    }
}

TEST(CompressStream, BlockFillsToLimitAndPendingRunMovesOn) {
    // Level 1, no repeated neighbours: the block holds exactly 99981 bytes,
    // and the byte that filled it stays pending for the next block.
    Bytes input = noRepeats(99981, 1);
    // A different value starts a new run, so the last byte before it is closed and fills the
    // block.
    input.insert(input.end(), 7, static_cast<uint8_t>(input.back() + 1));
    JxStream strm{};
    ASSERT_EQ(jxCompressInit(&strm, 1, 0, 0), JX_OK);
    strm.nextIn = input.data();
    strm.availIn = static_cast<unsigned>(input.size());
    // No output space keeps the full block in place after the call.
    strm.availOut = 0;
    ASSERT_EQ(jxCompress(&strm, JX_ACTION_RUN), JX_RUNNING);
    EncoderState *s = stateOf(strm);
    EXPECT_EQ(s->stage, STAGE_OUTPUT);
    EXPECT_EQ(s->input.length, 99981);
    // One byte more than the block holds: the encoder had to read the first byte of the new run to
    // know that the previous run was over.
    EXPECT_EQ(strm.totalIn, 99982u);
    uint32_t first = crcOf(input.data(), 99981);
    // The byte already taken but still pending must not count in this block's CRC.
    EXPECT_EQ(s->input.crc, first);
    EXPECT_EQ(s->input.runLength, 1);

    Bytes out(200000);
    strm.nextOut = out.data();
    strm.availOut = static_cast<unsigned>(out.size());
    int r;
    // The remaining six bytes are still in availIn and go in with the finish calls.
    while ((r = jxCompress(&strm, JX_ACTION_FINISH)) == JX_FINISHING) {
    }
    ASSERT_EQ(r, JX_END_OF_STREAM);
    EXPECT_EQ(s->blockNumber, 2);
    // The second block covers the pending byte and those six, seven in all.
    uint32_t second = crcOf(input.data() + 99981, 7);
    // The combined CRC depends on block order, since each step rotates the earlier result before
    // adding the next CRC.
    EXPECT_EQ(s->streamCrc, crcCombineBlock(crcCombineBlock(0, first), second));
    EXPECT_EQ(strm.totalIn, input.size());
    jxCompressEnd(&strm);
}

namespace {

struct CountingHooks {
    // Counts requests, failed ones included, whereas `live` counts the blocks handed out and not
    // yet freed.
    int calls = 0;
    int failAt = -1;  // 0-based request index that fails
    int live = 0;
    std::vector<int> sizes;
};

void *countingAlloc(void *ctx, int count, int size) {
    auto *h = static_cast<CountingHooks *>(ctx);
    int index = h->calls++;
    // The element size is 1 in each request, so the count alone is the size in bytes.
    EXPECT_EQ(size, 1);
    h->sizes.push_back(count);
    // The request is already counted and recorded, but `live` is not raised because there is
    // nothing to free.
    if (index == h->failAt) return nullptr;
    h->live++;
    return std::malloc(static_cast<size_t>(count));
}

void countingFree(void *ctx, void *p) {
    auto *h = static_cast<CountingHooks *>(ctx);
    // The encoder must skip areas it never got instead of passing null to the hook.
    EXPECT_NE(p, nullptr);
    h->live--;
    std::free(p);
}

}  // namespace

TEST(CompressStream, AllocationFailuresReleaseEverything) {
    const int n = 2 * 100000;
    CountingHooks ok;
    JxStream strm{};
    strm.allocFn = countingAlloc;
    strm.freeFn = countingFree;
    strm.allocContext = &ok;
    ASSERT_EQ(jxCompressInit(&strm, 2, 0, 0), JX_OK);
    // One request for the state comes first, then four for the work areas.
    ASSERT_EQ(ok.calls, 5);
    // The sizes follow from n, 200000 at level 2: 200020, 400040 and 800000 bytes for the first
    // three areas.
    EXPECT_EQ(ok.sizes[1], n + 20);
    EXPECT_EQ(ok.sizes[2], 2 * n + 40);
    EXPECT_EQ(ok.sizes[3], 4 * n);
    EXPECT_EQ(ok.sizes[4], 262148);
    jxCompressEnd(&strm);
    EXPECT_EQ(ok.live, 0);

    // Each request fails once in turn, so the cleanup is tried with every single area absent.
    for (int k = 0; k < 5; k++) {
        CountingHooks h;
        h.failAt = k;
        JxStream s{};
        s.allocFn = countingAlloc;
        s.freeFn = countingFree;
        s.allocContext = &h;
        EXPECT_EQ(jxCompressInit(&s, 2, 0, 0), JX_MEM_ERROR) << k;
        // The state and then always all four areas are requested.
        EXPECT_EQ(h.calls, k == 0 ? 1 : 5) << k;
        // With k at 2, for example, four of the five requests succeed, and all four must have been
        // freed when init returns.
        EXPECT_EQ(h.live, 0) << k;
        EXPECT_EQ(s.state, nullptr);
    }
}
