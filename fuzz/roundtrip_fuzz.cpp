// Round trip: the fuzzer's bytes are compressed at a level, work factor and
// pattern of input pieces, flushes and output space that the fuzzer also
// chooses, then decompressed in both memory modes with chosen pieces.  Every
// way must give the input back exactly.  Changing only the output space must
// not change a single compressed byte; a different flush pattern may move
// block boundaries, so each pattern is checked by its own round trip.
//
// Input layout: the configuration is taken from the end of the input, the
// data from the front, so mutations of the data keep the configuration.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kelvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One step of the compression pattern: offer `in` bytes, then run or flush
// them with at most `out` bytes of output space per call.
struct Step {
    uint32_t in;
    uint32_t out;
    bool flush;
};

constexpr size_t STEP_MAX = 8;
constexpr uint32_t WHOLE = UINT32_MAX;

struct Pattern {
    Step steps[STEP_MAX];
    size_t count = 0;
    uint32_t finishOut = WHOLE;  // output space per finish call
};

// Output sizes that reach the interesting cases: single bytes, a few bytes,
// a partial and a whole chunk.
uint32_t pickSpace(FuzzedDataProvider &fdp) {
    static const uint32_t sizes[] = {1, 2, 3, 7, 16, 100, 4999, 5000, 65536, WHOLE};
    uint8_t i = fdp.ConsumeIntegralInRange<uint8_t>(0, sizeof sizes / sizeof sizes[0] - 1);
    return sizes[i];
}

uint32_t pickPiece(FuzzedDataProvider &fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return fdp.ConsumeIntegralInRange<uint32_t>(0, 8);
    case 1: return fdp.ConsumeIntegralInRange<uint32_t>(0, 300);
    case 2: return fdp.ConsumeIntegralInRange<uint32_t>(0, 120000);
    default: return WHOLE;
    }
}

// Memory handed to the library sits at the end of a heap block, so the
// sanitizer sees any access past availIn or availOut.  Input is copied once
// per range: later offers that only start further on reuse the copy.
struct Window {
    Bytes block;
    size_t from = 0, to = 0;  // the range of the source now at the end of block
    bool valid = false;

    uint8_t *tail(size_t n) {
        if (block.size() < n) block.resize(n);
        valid = false;
        return block.data() + block.size() - n;
    }

    const uint8_t *view(const Bytes &source, size_t start, size_t end) {
        if (valid && to == end && from <= start) return block.data() + block.size() - (end - start);
        uint8_t *p = tail(end - start);
        if (end > start) std::memcpy(p, source.data() + start, end - start);
        from = start;
        to = end;
        valid = true;
        return p;
    }
};

// Compresses `data` following the pattern; `outOverride` replaces every
// output space when not 0.  Checks the result of every call.
Bytes compress(const Bytes &data, int level, int factor, const Pattern &p, uint32_t outOverride) {
    JxStream strm{};
    CHECK(jxCompressInit(&strm, level, 0, factor) == JX_OK);
    Bytes out;
    Window inWin, outWin;
    size_t pos = 0;

    // Offers data[pos, end) and `space` bytes of output, makes one call.
    auto call = [&](size_t end, uint32_t space, int action, size_t *taken, size_t *made) {
        size_t offer = end - pos;
        const uint8_t *in = inWin.view(data, pos, end);
        size_t room = std::min<size_t>(space, 1 << 17);
        strm.nextIn = in;
        strm.availIn = static_cast<unsigned>(offer);
        strm.nextOut = outWin.tail(room);
        strm.availOut = static_cast<unsigned>(room);
        const uint8_t *outStart = strm.nextOut;
        int r = jxCompress(&strm, action);
        *taken = offer - strm.availIn;
        *made = room - strm.availOut;
        CHECK(strm.nextIn == in + *taken && strm.nextOut == outStart + *made);
        pos += *taken;
        out.insert(out.end(), outStart, outStart + *made);
        return r;
    };

    size_t guard = 0;
    const size_t guardLimit = 4 * (data.size() + 1000000);
    for (size_t i = 0; i < p.count; i++) {
        const Step &step = p.steps[i];
        size_t end = pos + std::min<size_t>(step.in, data.size() - pos);
        uint32_t space = outOverride ? outOverride : step.out;
        size_t taken, made;
        if (!step.flush) {
            do {
                int r = call(end, space, JX_ACTION_RUN, &taken, &made);
                // A run call succeeds exactly when it moved something.
                CHECK((r == JX_RUNNING) == (taken + made > 0), r, static_cast<long>(taken + made));
                CHECK(r == JX_RUNNING || r == JX_PARAM_ERROR, r);
                CHECK(++guard < guardLimit);
            } while (pos < end);
        } else {
            int r;
            do {
                r = call(end, space, JX_ACTION_FLUSH, &taken, &made);
                CHECK(r == JX_FLUSHING || r == JX_RUNNING, r);
                CHECK(r == JX_RUNNING || taken + made > 0);
                CHECK(++guard < guardLimit);
            } while (r == JX_FLUSHING);
            CHECK(pos == end);
        }
    }
    uint32_t space = outOverride ? outOverride : p.finishOut;
    int r;
    do {
        size_t taken, made;
        r = call(data.size(), space, JX_ACTION_FINISH, &taken, &made);
        CHECK(r == JX_FINISHING || r == JX_END_OF_STREAM, r);
        CHECK(taken + made > 0 || r == JX_END_OF_STREAM);
        CHECK(++guard < guardLimit);
    } while (r != JX_END_OF_STREAM);
    CHECK(pos == data.size());
    CHECK(strm.totalIn == static_cast<uint32_t>(data.size()));
    CHECK(strm.totalOut == static_cast<uint32_t>(out.size()));
    // A finished stream accepts nothing but its end.
    for (int action : {JX_ACTION_RUN, JX_ACTION_FLUSH, JX_ACTION_FINISH})
        CHECK(jxCompress(&strm, action) == JX_SEQUENCE_ERROR, action);
    CHECK(jxCompressEnd(&strm) == JX_OK);
    CHECK(strm.state == nullptr);
    return out;
}

// Decompresses a whole stream offering at most inPiece input and outPiece
// output bytes per call, and checks it gives `expected` exactly.
void decompressAndCompare(const Bytes &stream, const Bytes &expected, int lowMemory, uint32_t inPiece,
                          uint32_t outPiece) {
    JxStream strm{};
    CHECK(jxDecompressInit(&strm, 0, lowMemory) == JX_OK);
    Window inWin, outWin;
    size_t pos = 0, produced = 0;
    size_t calls = 0;
    const size_t callLimit = 2 * (stream.size() + expected.size()) + 100;
    int r;
    do {
        size_t offer = std::min<size_t>(inPiece, stream.size() - pos);
        size_t room = std::min<size_t>(outPiece, 1 << 17);
        const uint8_t *in = inWin.view(stream, pos, pos + offer);
        strm.nextIn = in;
        strm.availIn = static_cast<unsigned>(offer);
        strm.nextOut = outWin.tail(room);
        strm.availOut = static_cast<unsigned>(room);
        const uint8_t *outStart = strm.nextOut;
        r = jxDecompress(&strm);
        size_t taken = offer - strm.availIn;
        size_t made = room - strm.availOut;
        CHECK(r == JX_OK || r == JX_END_OF_STREAM, r, static_cast<long>(produced));
        CHECK(produced + made <= expected.size(), static_cast<long>(produced + made));
        CHECK(made == 0 || std::memcmp(outStart, expected.data() + produced, made) == 0,
              lowMemory, static_cast<long>(produced));
        CHECK(taken + made > 0 || r == JX_END_OF_STREAM, static_cast<long>(pos));
        pos += taken;
        produced += made;
        CHECK(++calls < callLimit);
    } while (r == JX_OK);
    CHECK(pos == stream.size(), static_cast<long>(pos), static_cast<long>(stream.size()));
    CHECK(produced == expected.size(), static_cast<long>(produced), static_cast<long>(expected.size()));
    CHECK(strm.totalIn == static_cast<uint32_t>(stream.size()));
    CHECK(strm.totalOut == static_cast<uint32_t>(expected.size()));
    CHECK(jxDecompress(&strm) == JX_SEQUENCE_ERROR);
    CHECK(jxDecompressEnd(&strm) == JX_OK);
}

// Puts the input behind noise-like filler so that it reaches past the end of
// a level-1 block (99981 block bytes): the fuzzer's own bytes then decide
// what happens at the block boundary.  Four letters in random order keep the
// filler cheap to sort and to move-to-front code.
Bytes stretch(const Bytes &data, size_t length) {
    Bytes b(std::max(length, data.size()));
    size_t filler = b.size() - data.size();
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < filler; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>('a' + (x >> 7) % 4);
    }
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(filler));
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    FuzzedDataProvider fdp(bytes, size);
    const int level = fdp.ConsumeIntegralInRange<int>(1, 9);
    const int factor = fdp.ConsumeIntegralInRange<int>(0, 250);
    Pattern p;
    p.count = fdp.ConsumeIntegralInRange<size_t>(0, STEP_MAX);
    for (size_t i = 0; i < p.count; i++) {
        p.steps[i].in = pickPiece(fdp);
        p.steps[i].out = pickSpace(fdp);
        p.steps[i].flush = fdp.ConsumeBool();
    }
    p.finishOut = pickSpace(fdp);
    const uint32_t fastIn = pickSpace(fdp), fastOut = pickSpace(fdp);
    const uint32_t smallIn = pickSpace(fdp), smallOut = pickSpace(fdp);
    const bool stretched = fdp.ConsumeIntegralInRange<int>(0, 31) == 31;
    const size_t stretchLength = fdp.ConsumeIntegralInRange<size_t>(99900, 100100);
    Bytes data = fdp.ConsumeRemainingBytes<uint8_t>();
    if (stretched) data = stretch(data, stretchLength);

    // The fuzzer's pattern, decompressed in both modes with its pieces.
    Bytes packed = compress(data, level, factor, p, 0);
    decompressAndCompare(packed, data, 0, fastIn, fastOut);
    decompressAndCompare(packed, data, 1, smallIn, smallOut);

    // A stretched input costs a hundred small ones; its point is the block
    // boundary, which the pattern above has crossed.
    if (stretched) return 0;

    // The same pattern with ample output space writes the same bytes.
    Bytes ample = compress(data, level, factor, p, WHOLE);
    CHECK(ample == packed, static_cast<long>(ample.size()), static_cast<long>(packed.size()));

    // One finish call over everything: its own round trip.
    Pattern plain;
    Bytes whole = compress(data, level, factor, plain, WHOLE);
    decompressAndCompare(whole, data, static_cast<int>(size & 1), WHOLE, WHOLE);
    return 0;
}
