/*
 * Runs whole buffers through the stream interface and makes repeatable test data. decodeStream and
 * compressStream both keep their own position in the input, point the record at the next piece and
 * an emptied output buffer before each call, and collect what was written. They differ in how they
 * stop: decoding ends on a result other than JX_OK or a stall, compression when the result awaited
 * for the action arrives or an error does.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kelvo.h"
#include "decode/decoder_state.h"

namespace kelvo::test {

DecodeRun decodeStream(const Bytes &stream, int lowMemory, size_t inPiece, size_t outPiece,
                       int verbosity) {
    DecodeRun run;
    JxStream strm{};
    run.result = jxDecompressInit(&strm, verbosity, lowMemory);
    // With no stream opened there is no state to read and nothing to end.
    if (run.result != JX_OK) return run;
    // At least one byte, so the buffer has storage even when outPiece is 0; WHOLE means 64 KiB
    // here.
    Bytes out(std::max<size_t>(outPiece == WHOLE ? 1 << 16 : outPiece, 1));
    size_t position = 0;
    // Generous: every call either takes input or writes output.
    const size_t callLimit = 4 * (stream.size() + 16) + 1000000;
    for (;;) {
        size_t left = stream.size() - position;
        strm.nextIn = stream.data() + position;
        strm.availIn = static_cast<unsigned>(std::min(left, inPiece));
        const unsigned offered = strm.availIn;
        strm.nextOut = out.data();
        strm.availOut = static_cast<unsigned>(std::min(out.size(), outPiece));
        run.result = jxDecompress(&strm);
        run.calls++;
        size_t taken = offered - strm.availIn;
        size_t produced = static_cast<size_t>(strm.nextOut - out.data());
        position += taken;
        run.output.insert(run.output.end(), out.data(), out.data() + produced);
        if (run.result != JX_OK) break;
        // A call that takes the last input but writes nothing is not yet a stall; one more call
        // must also do nothing.
        if (taken == 0 && produced == 0 && position == stream.size()) {
            run.stalled = true;
            break;
        }
        // Ends a loop that gets nowhere while input remains, as with an inPiece of 0.
        if (static_cast<size_t>(run.calls) > callLimit) {
            ADD_FAILURE() << "decoder made no end after " << run.calls << " calls";
            break;
        }
    }
    run.totalIn = strm.totalIn;
    run.totalOut = strm.totalOut;
    run.unread = stream.size() - position;
    // Must come before jxDecompressEnd, which releases the state and clears the pointer.
    run.decodeState = static_cast<DecoderState *>(strm.state)->decodeState;
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    return run;
}

Bytes compressStream(const Bytes &input, int level, int workLimitFactor, size_t flushEvery) {
    JxStream strm{};
    EXPECT_EQ(jxCompressInit(&strm, level, 0, workLimitFactor), JX_OK);
    Bytes out;
    Bytes buffer(1 << 16);
    size_t position = 0;
    // Repeats one action on the input up to end until the wanted result comes, emptying the buffer
    // after each call. A negative result stops it and fails the expectation.
    auto drive = [&](size_t end, int action, int until) {
        int r;
        do {
            strm.nextIn = input.data() + position;
            strm.availIn = static_cast<unsigned>(end - position);
            strm.nextOut = buffer.data();
            strm.availOut = static_cast<unsigned>(buffer.size());
            r = jxCompress(&strm, action);
            position = static_cast<size_t>(strm.nextIn - input.data());
            out.insert(out.end(), buffer.data(), strm.nextOut);
        } while (r != until && r >= 0);
        EXPECT_EQ(r, until) << "action " << action;
    };
    if (flushEvery > 0) {
        // Strictly greater, so the last piece is left to the finish action: 250 bytes with
        // flushEvery 100 flush at 100 and 200, while 200 bytes flush only at 100.
        while (input.size() - position > flushEvery) {
            size_t end = position + flushEvery;
            while (position < end) drive(end, JX_ACTION_RUN, JX_RUNNING);
            drive(end, JX_ACTION_FLUSH, JX_RUNNING);
        }
    }
    drive(input.size(), JX_ACTION_FINISH, JX_END_OF_STREAM);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    // The added 1 makes seed 0 start from x = 1; a state of 0 would stay 0 through the shifts
    // below.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x >> 11);
    }
    return b;
}

Bytes textBytes(size_t n) {
    static const char *words[] = {"the ", "block ", "sort ", "of ", "rotations ", "keeps ", "equal ",
                                  "contexts ", "together, ", "so ", "a ", "move-to-front ", "coder ",
                                  "finds ", "small ", "ranks.\n", "And ", "then ", "Huffman ", "codes "};
    Bytes b;
    uint32_t x = 12345;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of such a generator repeat after short periods.
        // The 20 must match the number of words.
        const char *w = words[(x >> 16) % 20];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    // Cuts the last word to length. The start value is fixed, so a shorter text is a prefix of a
    // longer one.
    b.resize(n);
    return b;
}

}  // namespace kelvo::test
