// The one-shot functions with destination sizes chosen around the size that
// is needed.  The fuzzer's bytes are compressed (at a chosen level and work
// factor) and also decompressed as they are (in a chosen memory mode).  The
// destination is exactly as large as the size passed, so a write past it is
// caught, and every result is predicted from a run of the stream functions:
// success with the right length and bytes, or the right failure with the
// length untouched and only correct bytes in the destination.
//
// Input layout: the configuration is taken from the end of the input, the
// data from the front.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "kelvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Streams that expand further than this are only checked with smaller
// destinations.
constexpr size_t OUTPUT_CAP = 1u << 20;

// A destination of exactly `size` bytes on the heap; new[] of 0 bytes still
// gives a distinct pointer, and touching it is an error.
struct Destination {
    std::unique_ptr<uint8_t[]> bytes;
    unsigned int size;
    explicit Destination(size_t n) : bytes(new uint8_t[n]), size(static_cast<unsigned int>(n)) {
        if (n) std::memset(bytes.get(), 0xA5, n);
    }
};

// Picks a destination size around `need`: none, one byte, just too small,
// exact, one more, or anything up to a little more.
size_t pickSize(FuzzedDataProvider &fdp, size_t need, size_t ceiling) {
    size_t n;
    switch (fdp.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: n = 0; break;
    case 1: n = 1; break;
    case 2: n = need ? need - 1 : 0; break;
    case 3: n = need; break;
    case 4: n = need + 1; break;
    case 5: n = need + 1000; break;
    default: n = fdp.ConsumeIntegralInRange<size_t>(0, need + 16); break;
    }
    return std::min(n, ceiling);
}

// The stream decoder over the whole input, stopping after OUTPUT_CAP bytes.
struct Expected {
    int result = JX_OK;  // JX_OK: the input ran out before the end
    Bytes output;
    bool capped = false;
};

Expected decodeWhole(const Bytes &data) {
    Expected e;
    JxStream strm{};
    CHECK(jxDecompressInit(&strm, 0, 0) == JX_OK);
    strm.nextIn = data.data();
    strm.availIn = static_cast<unsigned>(data.size());
    static uint8_t buffer[1 << 16];
    for (;;) {
        strm.nextOut = buffer;
        strm.availOut = sizeof buffer;
        e.result = jxDecompress(&strm);
        size_t made = sizeof buffer - strm.availOut;
        e.output.insert(e.output.end(), buffer, buffer + made);
        if (e.result != JX_OK || made == 0) break;
        if (e.output.size() >= OUTPUT_CAP) {
            e.capped = true;
            break;
        }
    }
    CHECK(jxDecompressEnd(&strm) == JX_OK);
    return e;
}

void checkCompress(const Bytes &data, int level, int factor, int lowMemory, FuzzedDataProvider &fdp) {
    static const uint8_t none = 0;
    const uint8_t *source = data.empty() ? &none : data.data();
    const unsigned int n = static_cast<unsigned int>(data.size());

    // The compressed size, from a destination with room to spare.
    Destination ample(data.size() + data.size() / 4 + 2000);
    unsigned int packedSize = ample.size;
    CHECK(jxBuffToBuffCompress(ample.bytes.get(), &packedSize, source, n, level, 0, factor) == JX_OK);
    CHECK(packedSize >= 14 && packedSize < ample.size, packedSize);
    Bytes packed(ample.bytes.get(), ample.bytes.get() + packedSize);

    Destination dest(pickSize(fdp, packedSize, ample.size));
    unsigned int destLen = dest.size;
    int r = jxBuffToBuffCompress(dest.bytes.get(), &destLen, source, n, level, 0, factor);
    if (dest.size >= packedSize) {
        CHECK(r == JX_OK, r, dest.size);
        CHECK(destLen == packedSize, destLen, packedSize);
        CHECK(std::memcmp(dest.bytes.get(), packed.data(), packedSize) == 0);
    } else {
        // With no room at all an empty input cannot even start.
        int expected = dest.size == 0 && n == 0 ? JX_SEQUENCE_ERROR : JX_OUTBUFF_FULL;
        CHECK(r == expected, r, dest.size);
        CHECK(destLen == dest.size, destLen);
        CHECK(dest.size == 0 || std::memcmp(dest.bytes.get(), packed.data(), dest.size) == 0);
    }

    // Back again, into exactly the original size and one byte less.
    {
        Destination back(data.size());
        unsigned int backLen = back.size;
        CHECK(jxBuffToBuffDecompress(back.bytes.get(), &backLen, packed.data(), packedSize, lowMemory, 0) ==
              JX_OK);
        CHECK(backLen == n);
        CHECK(n == 0 || std::memcmp(back.bytes.get(), data.data(), n) == 0);
        if (n > 0) {
            Destination shortBy1(data.size() - 1);
            unsigned int shortLen = shortBy1.size;
            CHECK(jxBuffToBuffDecompress(shortBy1.bytes.get(), &shortLen, packed.data(), packedSize, lowMemory,
                                         0) == JX_OUTBUFF_FULL);
            CHECK(shortLen == shortBy1.size);
        }
    }
}

void checkDecompress(const Bytes &data, int lowMemory, FuzzedDataProvider &fdp) {
    static const uint8_t none = 0;
    const uint8_t *source = data.empty() ? &none : data.data();
    const Expected e = decodeWhole(data);
    const size_t produced = e.output.size();

    Destination dest(pickSize(fdp, produced, e.capped ? produced - 1 : produced + 1000));
    unsigned int destLen = dest.size;
    int r = jxBuffToBuffDecompress(dest.bytes.get(), &destLen, source, static_cast<unsigned>(data.size()),
                                   lowMemory, 0);
    const size_t size = dest.size;
    size_t written;  // bytes of the destination that must match

    if (size < produced) {
        // The destination fills before anything else can happen.
        CHECK(r == JX_OUTBUFF_FULL, r, static_cast<long>(size));
        written = size;
    } else if (e.result == JX_END_OF_STREAM) {
        CHECK(r == JX_OK, r, static_cast<long>(size));
        CHECK(destLen == produced, destLen, static_cast<long>(produced));
        written = produced;
    } else if (e.result == JX_OK) {
        // The input ends first; with the destination just full, the one
        // call cannot tell, and calls it full.
        CHECK(r == (size == produced ? JX_OUTBUFF_FULL : JX_UNEXPECTED_EOF), r, static_cast<long>(size));
        written = produced;
    } else {
        // Any failure of the stream is one code; a destination that ends
        // with the last good byte may stop the call before the failure.
        CHECK(r == JX_SEQUENCE_ERROR || (size == produced && r == JX_OUTBUFF_FULL), r, e.result);
        written = produced;
    }
    if (r != JX_OK) CHECK(destLen == dest.size, destLen);
    CHECK(written == 0 || std::memcmp(dest.bytes.get(), e.output.data(), written) == 0, static_cast<long>(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    FuzzedDataProvider fdp(bytes, size);
    const int level = fdp.ConsumeIntegralInRange<int>(1, 9);
    const int factor = fdp.ConsumeIntegralInRange<int>(0, 250);
    const int lowMemory = fdp.ConsumeBool() ? 1 : 0;
    // The sizes are picked from the tail before the data is taken.
    uint8_t picks[8];
    for (uint8_t &p : picks) p = fdp.ConsumeIntegral<uint8_t>();
    Bytes data = fdp.ConsumeRemainingBytes<uint8_t>();

    FuzzedDataProvider compressPicks(picks, 4);
    checkCompress(data, level, factor, lowMemory, compressPicks);
    FuzzedDataProvider decompressPicks(picks + 4, 4);
    checkDecompress(data, lowMemory, decompressPicks);
    return 0;
}
