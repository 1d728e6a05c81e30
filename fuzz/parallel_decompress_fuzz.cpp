// Feeds arbitrary bytes to the parallel decompressor and compares every
// result with the serial decoder's: the same result code and the same bytes
// delivered, for a buffer (one stream, limited output space) or for a FILE
// (every stream, then trailing bytes), with the input read in chunks and the
// workers' output held in buffers of sizes chosen by the fuzz data, so that
// chunk and buffer edges fall anywhere.  The sanitizers watch every access
// and every thread.
//
// Input layout: [compressed bytes][config], the config byte giving the
// workers (bits 0-1: 1 to 4), the memory mode (bit 2), the input chunk size
// (bits 3-4), the workers' output buffer size (bits 5-6) and FILE or buffer
// (bit 7).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "parallel/chunked_input.h"
#include "parallel/decompress_parallel.h"

using namespace kelvo;

namespace {

// A stream can expand to far more than the fuzzer should wait for; both
// decoders get this much output space, or the input is not tried as a FILE.
constexpr size_t OUTPUT_CAP = 4u << 20;

constexpr size_t chunkSizes[4] = {3, 61, 1024, INPUT_CHUNK_SIZE};
constexpr size_t slotSizes[4] = {16, 200, 65536, 0};

struct Outcome {
    int result = JX_OK;
    std::vector<uint8_t> output;
    uint64_t streamBytes = 0;
    bool trailing = false;
};

// The serial decoder handed the whole input and `capacity` bytes at once.
// Sets *ended to where the stream ended.
Outcome serialOne(const uint8_t *data, size_t size, int lowMemory, size_t capacity, size_t *ended) {
    Outcome o;
    JxStream strm{};
    if (jxDecompressInit(&strm, 0, lowMemory) != JX_OK) std::abort();
    o.output.resize(capacity);
    strm.nextIn = data;
    strm.availIn = static_cast<unsigned>(size);
    strm.nextOut = o.output.data();
    strm.availOut = static_cast<unsigned>(capacity);
    int r = jxDecompress(&strm);
    o.output.resize(capacity - strm.availOut);
    *ended = size - strm.availIn;
    if (r == JX_END_OF_STREAM) o.result = JX_OK;
    else if (r == JX_OK) o.result = strm.availOut == 0 ? JX_OUTBUFF_FULL : JX_UNEXPECTED_EOF;
    else o.result = r;
    jxDecompressEnd(&strm);
    return o;
}

// Every stream of the input in turn, as the FILE function takes them.
Outcome serialAll(const uint8_t *data, size_t size, int lowMemory) {
    Outcome all;
    size_t at = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            if (at == size) return all;
            const uint8_t *p = data + at;
            if (size - at < 4 || p[0] != 'J' || p[1] != 'X' || p[2] != 'h' || p[3] < '1' || p[3] > '9') {
                all.trailing = true;
                return all;
            }
        }
        size_t ended = 0;
        Outcome one = serialOne(data + at, size - at, lowMemory, OUTPUT_CAP - all.output.size(), &ended);
        all.output.insert(all.output.end(), one.output.begin(), one.output.end());
        // A file has no output limit: the one of this run is only a cap.
        all.result = one.result == JX_OUTBUFF_FULL ? JX_OUTBUFF_FULL : one.result;
        if (one.result != JX_OK) return all;
        at += ended;
        all.streamBytes = at;
    }
}

Outcome parallelBuffer(const uint8_t *data, size_t size, const ParallelDecodeSettings &settings, size_t capacity) {
    Outcome o;
    o.output.resize(capacity);
    ChunkedInput in;
    openBufferInput(&in, data, size);
    DecodeSink sink{nullptr, o.output.data(), capacity, 0, JX_OK};
    ParallelDecodeReport report;
    o.result = decompressParallel(settings, &in, &sink, &report);
    o.output.resize(sink.written);
    return o;
}

Outcome parallelFile(const uint8_t *data, size_t size, const ParallelDecodeSettings &settings, size_t chunkSize) {
    Outcome o;
    FILE *in = std::tmpfile();
    if (in == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, in) != size) std::abort();
    std::rewind(in);
    char *written = nullptr;
    size_t writtenLength = 0;
    FILE *out = open_memstream(&written, &writtenLength);
    if (out == nullptr) std::abort();
    JxStream hooks{};
    hooks.allocFn = [](void *, int count, int unit) { return std::malloc(static_cast<size_t>(count) * unit); };
    hooks.freeFn = [](void *, void *block) { std::free(block); };
    ChunkedInput chunks;
    // A ring never needs more chunks than the whole input has.
    int ring = std::min<int>(inputChunksFor(settings.workers, chunkSize), static_cast<int>(size / chunkSize) + 4);
    if (!openFileInput(&chunks, in, &hooks, ring, chunkSize)) std::abort();
    DecodeSink sink{out, nullptr, 0, 0, JX_OK};
    ParallelDecodeReport report;
    o.result = decompressParallel(settings, &chunks, &sink, &report);
    closeInput(&chunks);
    std::fclose(out);
    std::fclose(in);
    o.output.assign(written, written + writtenLength);
    std::free(written);
    o.streamBytes = report.streamBytes;
    o.trailing = report.trailingGarbage;
    return o;
}

void mustAgree(const Outcome &serial, const Outcome &parallel, const char *what) {
    if (serial.result == parallel.result && serial.output == parallel.output &&
        serial.streamBytes == parallel.streamBytes && serial.trailing == parallel.trailing)
        return;
    std::fprintf(stderr, "%s: serial result %d with %zu bytes, parallel result %d with %zu bytes\n", what,
                 serial.result, serial.output.size(), parallel.result, parallel.output.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t config = data[size - 1];
    size--;
    ParallelDecodeSettings settings{};
    settings.workers = 1 + (config & 3);
    settings.lowMemory = (config >> 2) & 1;
    settings.slotBytes = slotSizes[(config >> 5) & 3];
    // Half the runs hand every block to a worker, the others let the
    // coordinator decode the small ones.
    settings.eagerWorkers = size % 2 == 0;
    bool asFile = (config & 0x80) != 0;

    if (!asFile) {
        size_t ended;
        // Output space short of the whole output, now and then.
        size_t capacity = (config & 0x18) == 0x18 ? size * 3 : OUTPUT_CAP;
        Outcome serial = serialOne(data, size, settings.lowMemory, capacity, &ended);
        mustAgree(serial, parallelBuffer(data, size, settings, capacity), "buffer");
        return 0;
    }
    Outcome serial = serialAll(data, size, settings.lowMemory);
    // Past the cap the FILE run would only spend time writing.
    if (serial.result == JX_OUTBUFF_FULL) return 0;
    settings.allStreams = true;
    mustAgree(serial, parallelFile(data, size, settings, chunkSizes[(config >> 3) & 3]), "file");
    return 0;
}
