// The file reader over a FILE made from the fuzzer's bytes.  A prefix of the
// bytes may be handed over as already read; the reader is asked for pieces of
// chosen lengths and, after the end of a stream, is reopened with the bytes it
// read past that end, as a program that reads concatenated streams does.
// Another pass reads the same bytes through a descriptor with jxdopen and
// jxread.  Whatever the bytes, every answer must match the stream decoder run
// over the same bytes in one piece: the same output, the same end, the same
// kind of failure, and exactly the bytes after each stream handed back.
//
// Input layout: the configuration is taken from the end of the input, the
// file's bytes from the front.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/stream_sequence.h"
#include "fuzz_check.h"
#include "kelvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A few bytes of stream can describe gigabytes; past this much output, or
// this many read calls, per stream the passes stop comparing and move on.
constexpr size_t OUTPUT_CAP = 1u << 20;
constexpr size_t CALL_CAP = 100000;
constexpr int STREAM_MAX = 4;

// What the stream decoder makes of the bytes from `start` on.
struct Expected {
    int result = JX_OK;  // JX_END_OF_STREAM, a failure, or JX_OK: the input ran out
    Bytes output;        // at most OUTPUT_CAP bytes
    bool capped = false;
    size_t consumed = 0;
};

Expected decodeWhole(const Bytes &data, size_t start) {
    Expected e;
    JxStream strm{};
    CHECK(jxDecompressInit(&strm, 0, 0) == JX_OK);
    strm.nextIn = data.data() + start;
    strm.availIn = static_cast<unsigned>(data.size() - start);
    static uint8_t buffer[1 << 16];
    for (;;) {
        strm.nextOut = buffer;
        strm.availOut = sizeof buffer;
        e.result = jxDecompress(&strm);
        size_t made = sizeof buffer - strm.availOut;
        e.output.insert(e.output.end(), buffer, buffer + made);
        if (e.result != JX_OK) break;
        if (made == 0) break;  // all input taken, no more output: cut short
        if (e.output.size() >= OUTPUT_CAP) {
            e.capped = true;
            break;
        }
    }
    e.consumed = data.size() - start - strm.availIn;
    CHECK(jxDecompressEnd(&strm) == JX_OK);
    return e;
}

// The kinds of failure the stream decoder and the file reader share; an
// input that just ends is the reader's unexpected end.
int readerResultFor(int streamResult) {
    return streamResult == JX_OK ? JX_UNEXPECTED_EOF : streamResult;
}

const int readLengths[] = {1, 2, 7, 100, 4999, 5000, 5001, 65536};

// Reads every stream in `data` through jxReadOpen and jxRead.
void readWithFileLayer(Bytes data, size_t nUnused, int lowMemory, const int *lengths, size_t nLengths) {
    static uint8_t nothing[1];
    uint8_t *fileBytes = data.size() > nUnused ? data.data() + nUnused : nothing;
    FILE *f = fmemopen(fileBytes, data.size() - nUnused, "rb");
    CHECK(f != nullptr);
    Bytes buffer(65536);
    const uint8_t *seed = data.data();
    int seedCount = static_cast<int>(nUnused);
    Bytes carried;  // the unused bytes of the previous stream, copied out of its handle
    size_t start = 0;
    size_t call = 0;

    for (int streamIndex = 0; streamIndex < STREAM_MAX; streamIndex++) {
        Expected e = decodeWhole(data, start);
        int error = 1;
        JxFile *h = jxReadOpen(&error, f, 0, lowMemory, seedCount ? seed : nullptr, seedCount);
        CHECK(h != nullptr && error == JX_OK, error);

        size_t delivered = 0;
        size_t calls = 0;
        int last;
        for (;;) {
            // The tail of the buffer, so that writing past len is caught.
            int len = lengths[call++ % nLengths];
            uint8_t *dest = buffer.data() + buffer.size() - static_cast<size_t>(len);
            int n = jxRead(&last, h, dest, len);
            if (last == JX_OK || last == JX_END_OF_STREAM) {
                CHECK(n >= 0 && n <= len, n, len);
                CHECK(last == JX_END_OF_STREAM || n == len, n, len);
                size_t room = e.output.size() - std::min(delivered, e.output.size());
                CHECK(static_cast<size_t>(n) <= room || e.capped, n, static_cast<long>(delivered));
                size_t compare = std::min<size_t>(static_cast<size_t>(n), room);
                CHECK(compare == 0 || std::memcmp(dest, e.output.data() + delivered, compare) == 0,
                      static_cast<long>(delivered));
                delivered += static_cast<size_t>(n);
                if (last == JX_END_OF_STREAM) break;
                if (delivered >= OUTPUT_CAP || ++calls >= CALL_CAP) break;
            } else {
                CHECK(n == 0, n);
                break;
            }
        }
        if (last == JX_OK) {  // stopped comparing
            jxReadClose(&error, h);
            CHECK(error == JX_OK);
            break;
        }
        if (last != JX_END_OF_STREAM) {
            // Past the cap the decoder's own answer is not known; the
            // failure may lie there (a read that fails returns nothing, so
            // `delivered` can be short of the cap).
            CHECK(e.capped || last == readerResultFor(e.result), last, e.result);
            CHECK(delivered <= e.output.size() || e.capped);
            // A failed reader keeps failing, and has nothing to hand back.
            int again = 1;
            CHECK(jxRead(&again, h, buffer.data(), 10) == 0);
            CHECK(again < 0 && again != JX_PARAM_ERROR, again);
            const void *unused = nullptr;
            int nLeft = -1;
            jxReadGetUnused(&error, h, &unused, &nLeft);
            CHECK(error == JX_SEQUENCE_ERROR, error);
            jxReadClose(&error, h);
            CHECK(error == JX_OK);
            break;
        }

        CHECK(e.result == JX_END_OF_STREAM, e.result);
        CHECK(delivered == e.output.size(), static_cast<long>(delivered), static_cast<long>(e.output.size()));
        const void *unused = nullptr;
        int nLeft = -1;
        jxReadGetUnused(&error, h, &unused, &nLeft);
        CHECK(error == JX_OK, error);
        CHECK(nLeft >= 0 && nLeft <= 5000, nLeft);
        // The bytes handed back are exactly those after the stream, up to
        // what has been taken from the FILE.
        size_t after = start + e.consumed;
        long position = std::ftell(f);
        CHECK(position >= 0);
        CHECK(nUnused + static_cast<size_t>(position) == after + static_cast<size_t>(nLeft),
              position, nLeft);
        CHECK(nLeft == 0 || std::memcmp(unused, data.data() + after, static_cast<size_t>(nLeft)) == 0);
        jxReadGetUnused(&error, h, &unused, &nLeft);
        CHECK(error == JX_SEQUENCE_ERROR, error);

        carried.assign(static_cast<const uint8_t *>(unused), static_cast<const uint8_t *>(unused) + nLeft);
        jxReadClose(&error, h);
        CHECK(error == JX_OK);
        start = after;
        if (start == data.size()) break;
        seed = carried.data();
        seedCount = static_cast<int>(carried.size());
    }
    std::fclose(f);
}

// What the stream decoder makes of every stream in `data`, one after the
// other while the bytes after one begin another: the output of them all,
// and the result of the last (JX_END_OF_STREAM when the data ended well,
// `trailing` when bytes that begin no stream followed).
Expected decodeAllStreams(const Bytes &data, bool *trailing) {
    Expected all;
    *trailing = false;
    size_t start = 0;
    for (;;) {
        Expected e = decodeWhole(data, start);
        all.output.insert(all.output.end(), e.output.begin(), e.output.end());
        all.result = e.result;
        if (e.capped || all.output.size() >= OUTPUT_CAP) {
            all.capped = true;
            return all;
        }
        if (e.result != JX_END_OF_STREAM) return all;
        start += e.consumed;
        kelvo::AfterStream after = kelvo::whatFollowsStream(data.data() + start, data.size() - start, true);
        if (after == kelvo::AfterStream::END_OF_INPUT) return all;
        if (after != kelvo::AfterStream::ANOTHER_STREAM) {
            *trailing = true;
            return all;
        }
    }
}

// Reads every stream through a descriptor with the stdio-style calls.
void readWithHandle(const Bytes &data, int lowMemory, const int *lengths, size_t nLengths) {
    bool trailing;
    Expected e = decodeAllStreams(data, &trailing);
    int fd = memfd_create("file_reader_fuzz", 0);
    CHECK(fd >= 0);
    CHECK(data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    JxFile *h = jxdopen(fd, lowMemory ? "rs" : "r");
    CHECK(h != nullptr);

    Bytes buffer(65536);
    size_t delivered = 0;
    int n = 0;
    size_t call = 0;
    for (;; call++) {
        int len = lengths[call % nLengths];
        uint8_t *dest = buffer.data() + buffer.size() - static_cast<size_t>(len);
        n = jxread(h, dest, len);
        if (n <= 0) break;
        CHECK(n <= len);
        size_t room = e.output.size() - std::min(delivered, e.output.size());
        size_t compare = std::min<size_t>(static_cast<size_t>(n), room);
        CHECK(static_cast<size_t>(n) <= room || e.capped);
        CHECK(compare == 0 || std::memcmp(dest, e.output.data() + delivered, compare) == 0);
        delivered += static_cast<size_t>(n);
        if (delivered >= OUTPUT_CAP || call >= CALL_CAP) break;
    }
    if (n <= 0 && !e.capped) {
        int code = 0;
        if (e.result == JX_END_OF_STREAM) {
            CHECK(n == 0, n);
            CHECK(delivered == e.output.size());
            jxerror(h, &code);
            CHECK(code == (trailing ? JX_DATA_ERROR_MAGIC : JX_END_OF_STREAM), code);
            CHECK(jxread(h, buffer.data(), 10) == 0);  // and stays at the end
        } else {
            CHECK(n == -1, n, e.result);
            jxerror(h, &code);
            CHECK(code == readerResultFor(e.result), code, e.result);
        }
    }
    jxclose(h);  // closes fd
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    FuzzedDataProvider fdp(bytes, size);
    const int lowMemory = fdp.ConsumeBool() ? 1 : 0;
    const bool throughHandle = fdp.ConsumeIntegralInRange<int>(0, 3) == 3;
    int lengths[4];
    const size_t nLengths = fdp.ConsumeIntegralInRange<size_t>(1, 4);
    for (size_t i = 0; i < nLengths; i++)
        lengths[i] = readLengths[fdp.ConsumeIntegralInRange<size_t>(0, std::size(readLengths) - 1)];
    const size_t unusedWish = fdp.ConsumeIntegralInRange<size_t>(0, 5000);
    Bytes data = fdp.ConsumeRemainingBytes<uint8_t>();
    const size_t nUnused = std::min(unusedWish, data.size());

    if (throughHandle)
        readWithHandle(data, lowMemory, lengths, nLengths);
    else
        readWithFileLayer(std::move(data), nUnused, lowMemory, lengths, nLengths);
    return 0;
}
