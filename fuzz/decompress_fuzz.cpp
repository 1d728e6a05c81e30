// Feeds arbitrary bytes to the decompressor: once in the fast mode and once
// in the low-memory mode, both with input and output handed over in pieces
// chosen by the fuzz data, twice more so in the fast mode with the
// move-to-front list held one way (in the store, in registers) in every
// block, and once more in the fast mode with whole buffers, once on the
// decoder's fast paths and once on its reference paths alone.  All six
// must agree on the result, the input consumed and the bytes written; the
// sanitizers watch every access.
//
// Input layout: [compressed bytes][schedule][n], where the last byte's low
// four bits give n, the number of schedule bytes before it.  Each schedule
// byte gives one call's input piece (low nibble) and output piece (high
// nibble); the schedule repeats.  A seed that ends in a 0 byte is a plain
// stream decoded with whole buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode/decoder_state.h"
#include "kelvo.h"

namespace {

// A stream can expand to far more than the fuzzer should wait for; the
// runs are compared on this much output.
constexpr uint64_t OUTPUT_CAP = 256u << 10;

constexpr uint32_t UNLIMITED = 0xFFFFFFFFu;
constexpr uint32_t pieceSizes[16] = {0, 1, 1, 2, 3, 4, 7, 8, 16, 31, 64, 100, 509, 4096, 65536, UNLIMITED};

// The stream's allocations, kept for the next input: the level-9 arrays
// are megabytes, and fresh ones for every run would dominate the time.
struct CachedBlock {
    void *block;
    int bytes;
    bool inUse;
};
CachedBlock cache[8];

void *cachingAlloc(void *, int count, int size) {
    if (size != 1) std::abort();
    for (CachedBlock &c : cache)
        if (!c.inUse && c.block != nullptr && c.bytes == count) {
            c.inUse = true;
            return c.block;
        }
    for (CachedBlock &c : cache)
        if (!c.inUse) {
            std::free(c.block);
            c = {std::malloc(static_cast<size_t>(count)), count, true};
            return c.block;
        }
    std::abort();  // a stream holds at most three arrays and its state
}

void cachingFree(void *, void *block) {
    for (CachedBlock &c : cache)
        if (c.block == block && c.inUse) {
            c.inUse = false;
            return;
        }
    std::abort();  // released twice, or never obtained
}

struct Outcome {
    int result = JX_OK;
    unsigned totalIn = 0;
    uint64_t produced = 0;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a of the first OUTPUT_CAP bytes
    bool capped = false;
};

// Not instrumented: comparisons on output bytes teach the fuzzer nothing.
__attribute__((no_sanitize("coverage"))) void hashOutput(Outcome &o, const uint8_t *out, size_t written) {
    for (size_t i = 0; i < written && o.produced < OUTPUT_CAP; i++, o.produced++)
        o.hash = (o.hash ^ out[i]) * 1099511628211ull;
}

Outcome decode(const uint8_t *stream, size_t size, int lowMemory, const uint8_t *schedule,
               size_t scheduleLength, bool reference = false, uint8_t listChoice = kelvo::LIST_CHOSEN,
               int lookupBits = 0) {
    static uint8_t out[65536];
    Outcome o;
    JxStream strm{};
    strm.allocFn = cachingAlloc;
    strm.freeFn = cachingFree;
    if (jxDecompressInit(&strm, 0, lowMemory) != JX_OK) std::abort();
    static_cast<kelvo::DecoderState *>(strm.state)->referencePaths = reference ? 1 : 0;
    static_cast<kelvo::DecoderState *>(strm.state)->listChoice = listChoice;
    static_cast<kelvo::DecoderState *>(strm.state)->lookupChoice = static_cast<uint8_t>(lookupBits);
    size_t position = 0;
    size_t step = 0;
    int idle = 0;
    for (;;) {
        uint32_t inPiece = UNLIMITED, outPiece = sizeof out;
        // Zero-sized pieces are part of the game, but after a while without
        // progress the input and output are offered in full.
        if (scheduleLength > 0 && idle <= static_cast<int>(scheduleLength)) {
            uint8_t b = schedule[step++ % scheduleLength];
            inPiece = pieceSizes[b & 15];
            outPiece = pieceSizes[b >> 4] < sizeof out ? pieceSizes[b >> 4] : sizeof out;
        }
        size_t left = size - position;
        strm.nextIn = stream + position;
        strm.availIn = static_cast<unsigned>(left < inPiece ? left : inPiece);
        strm.nextOut = out;
        strm.availOut = outPiece;
        unsigned offeredIn = strm.availIn;
        o.result = jxDecompress(&strm);
        size_t taken = offeredIn - strm.availIn;
        size_t written = static_cast<size_t>(strm.nextOut - out);
        if (strm.nextIn != stream + position + taken) std::abort();
        position += taken;
        hashOutput(o, out, written);
        if (o.produced >= OUTPUT_CAP) {
            o.capped = true;
            break;
        }
        if (o.result != JX_OK) break;
        if (taken == 0 && written == 0) {
            // Stalled for good once everything was on offer; a decoder that
            // takes nothing from a full offer of input is stuck.
            if (position == size && outPiece == sizeof out) break;
            if (++idle > static_cast<int>(scheduleLength) + 2) std::abort();
        } else {
            idle = 0;
        }
    }
    o.totalIn = strm.totalIn;
    if (o.totalIn != position) std::abort();
    if (jxDecompressEnd(&strm) != JX_OK) std::abort();
    for (const CachedBlock &c : cache)
        if (c.inUse) std::abort();  // the stream did not give everything back
    return o;
}

void mustAgree(const Outcome &a, const Outcome &b, const char *what) {
    bool same = a.capped || b.capped
                    ? a.capped == b.capped && a.hash == b.hash
                    : a.result == b.result && a.totalIn == b.totalIn && a.produced == b.produced && a.hash == b.hash;
    if (!same) {
        std::fprintf(stderr, "%s disagree: result %d/%d, in %u/%u, out %llu/%llu\n", what, a.result, b.result,
                     a.totalIn, b.totalIn, static_cast<unsigned long long>(a.produced),
                     static_cast<unsigned long long>(b.produced));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t scheduleLength = data[size - 1] & 15;
    if (scheduleLength > size - 1) scheduleLength = size - 1;
    size_t streamLength = size - 1 - scheduleLength;
    const uint8_t *schedule = data + streamLength;

    Outcome fast = decode(data, streamLength, 0, schedule, scheduleLength);
    Outcome small = decode(data, streamLength, 1, schedule, scheduleLength);
    Outcome whole = decode(data, streamLength, 0, nullptr, 0);
    Outcome reference = decode(data, streamLength, 0, nullptr, 0, true);
    Outcome inStore = decode(data, streamLength, 0, schedule, scheduleLength, false, kelvo::LIST_IN_STORE);
    Outcome inRegisters = decode(data, streamLength, 0, schedule, scheduleLength, false, kelvo::LIST_IN_REGISTERS);
    // Small inputs have narrow lookups of their own.
    Outcome wide = decode(data, streamLength, 0, schedule, scheduleLength, false, kelvo::LIST_CHOSEN,
                          kelvo::WIDE_LOOKUP_BITS);
    mustAgree(fast, small, "fast and low-memory modes");
    mustAgree(fast, whole, "pieces and whole buffers");
    mustAgree(whole, reference, "fast and reference paths");
    mustAgree(fast, inStore, "fast paths and those with the list in the store");
    mustAgree(fast, inRegisters, "fast paths and those with the list in registers");
    mustAgree(fast, wide, "fast paths and those with wide lookups");
    return 0;
}
