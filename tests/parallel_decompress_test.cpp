// The parallel decoder gives exactly what the serial decoder gives: the same
// bytes, the same result, and for a malformed stream the same prefix of the
// output before the same failure, whatever the thread count, the window of
// blocks in flight or the memory mode; marker patterns inside coded data
// never change that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "kelvo.h"
#include "kelvo_parallel.h"
#include "common/format.h"
#include "parallel/chunked_input.h"
#include "parallel/decompress_parallel.h"
#include "parallel/marker_scan.h"
#include "support/bit_builder.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

struct Decoded {
    int result = JX_OK;
    Bytes output;
};

bool operator==(const Decoded &a, const Decoded &b) { return a.result == b.result && a.output == b.output; }

void PrintTo(const Decoded &d, std::ostream *os) { *os << "result " << d.result << ", " << d.output.size() << " bytes"; }

// The serial decoder handed all of the stream and `capacity` bytes of output
// at once, its results named as the buffer functions name them.
Decoded serialBuffer(const Bytes &stream, int lowMemory, size_t capacity) {
    Decoded d;
    JxStream strm{};
    EXPECT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
    d.output.resize(capacity);
    strm.nextIn = stream.data();
    strm.availIn = static_cast<unsigned>(stream.size());
    strm.nextOut = d.output.data();
    strm.availOut = static_cast<unsigned>(capacity);
    int r = jxDecompress(&strm);
    d.output.resize(capacity - strm.availOut);
    if (r == JX_END_OF_STREAM) d.result = JX_OK;
    else if (r == JX_OK) d.result = strm.availOut == 0 ? JX_OUTBUFF_FULL : JX_UNEXPECTED_EOF;
    else d.result = r;
    jxDecompressEnd(&strm);
    return d;
}

// The serial way through a file of streams, as the kelvo tool takes it: a
// stream follows another only when the bytes after it begin with "JXh" and
// a level digit.
struct FileDecoded {
    Decoded decoded;
    bool trailing = false;
    uint64_t streamBytes = 0;
};

FileDecoded serialFile(const Bytes &input, int lowMemory) {
    FileDecoded f;
    size_t at = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            if (at == input.size()) return f;
            const uint8_t *p = input.data() + at;
            bool begins = input.size() - at >= 4 && p[0] == 'J' && p[1] == 'X' && p[2] == 'h' && p[3] >= '1' &&
                          p[3] <= '9';
            if (!begins) {
                f.trailing = true;
                return f;
            }
        }
        Bytes rest(input.begin() + static_cast<std::ptrdiff_t>(at), input.end());
        DecodeRun run = decodeStream(rest, lowMemory);
        f.decoded.output.insert(f.decoded.output.end(), run.output.begin(), run.output.end());
        if (run.result != JX_END_OF_STREAM) {
            f.decoded.result = run.result == JX_OK ? JX_UNEXPECTED_EOF : run.result;
            return f;
        }
        at += rest.size() - run.unread;
        f.streamBytes = at;
    }
}

Decoded parallelBuffer(const Bytes &stream, int lowMemory, int threads, size_t capacity) {
    Decoded d;
    d.output.resize(capacity);
    unsigned destLen = static_cast<unsigned>(capacity);
    uint8_t dummy = 0;
    d.result = jxParallelBuffToBuffDecompress(capacity ? d.output.data() : &dummy, &destLen,
                                              stream.empty() ? &dummy : stream.data(),
                                              static_cast<unsigned>(stream.size()), lowMemory, 0, threads);
    d.output.resize(destLen);
    return d;
}

FileDecoded parallelFile(const Bytes &input, int lowMemory, int threads) {
    FileDecoded f;
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    unsigned long long bytesIn = 0, bytesOut = 0;
    int trailing = -1;
    f.decoded.result = jxParallelDecompressFile(in, out, lowMemory, 0, threads, &bytesIn, &bytesOut, &trailing);
    f.trailing = trailing == 1;
    f.streamBytes = bytesIn;
    long size = std::ftell(out);
    EXPECT_EQ(static_cast<unsigned long long>(size), bytesOut);
    f.decoded.output.resize(static_cast<size_t>(size));
    std::rewind(out);
    if (size > 0) {
        EXPECT_EQ(std::fread(f.decoded.output.data(), 1, f.decoded.output.size(), out), f.decoded.output.size());
    }
    std::fclose(in);
    std::fclose(out);
    return f;
}

// The engine itself, with a chosen number of workers and window; eager
// hands every candidate to a worker, however small.
Decoded engineBuffer(const Bytes &stream, int lowMemory, int workers, int window, size_t capacity,
                     ParallelDecodeReport *report, bool eager = true) {
    Decoded d;
    d.output.resize(capacity);
    ChunkedInput input;
    openBufferInput(&input, stream.data(), stream.size());
    DecodeSink sink{nullptr, d.output.data(), capacity, 0, JX_OK};
    ParallelDecodeSettings settings{lowMemory, 0, workers, window, false, 0, eager};
    d.result = decompressParallel(settings, &input, &sink, report);
    d.output.resize(sink.written);
    return d;
}

// The engine reading a FILE in chunks of chunkSize bytes, with slotBytes of
// output per worker before its turn, through every stream of the input.
FileDecoded engineFile(const Bytes &input, int lowMemory, int workers, size_t chunkSize, size_t slotBytes) {
    FileDecoded f;
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    JxStream hooks{};
    hooks.allocFn = [](void *, int count, int size) { return std::malloc(static_cast<size_t>(count) * size); };
    hooks.freeFn = [](void *, void *block) { std::free(block); };
    ChunkedInput chunks;
    // A ring never needs more chunks than the whole input has.
    int ring = std::min<int>(inputChunksFor(workers, chunkSize), static_cast<int>(input.size() / chunkSize) + 4);
    EXPECT_TRUE(openFileInput(&chunks, in, &hooks, ring, chunkSize));
    DecodeSink sink{out, nullptr, 0, 0, JX_OK};
    ParallelDecodeSettings settings{lowMemory, 0, workers, 0, true, slotBytes, true};
    ParallelDecodeReport report;
    f.decoded.result = decompressParallel(settings, &chunks, &sink, &report);
    closeInput(&chunks);
    f.trailing = report.trailingGarbage;
    f.streamBytes = report.streamBytes;
    f.decoded.output.resize(sink.written);
    std::rewind(out);
    if (sink.written > 0) {
        EXPECT_EQ(std::fread(f.decoded.output.data(), 1, f.decoded.output.size(), out), f.decoded.output.size());
    }
    std::fclose(in);
    std::fclose(out);
    return f;
}

constexpr size_t ROOMY = 1u << 20;
const int threadCounts[] = {1, 2, 3, 8};

struct EngineConfig {
    int workers;
    int window;
};
// One worker with the smallest window, a window smaller than the workers,
// and the default window.
const EngineConfig engines[] = {{1, 1}, {3, 2}, {4, 0}};

// Every way of decoding agrees with the serial decoder on `stream`, with
// output space of `capacity`.
// With `realBlocks`, every block must have come from a worker: the stream
// holds no marker pattern but its block markers.
void expectSerialEverywhere(const Bytes &stream, const std::string &what, size_t capacity = ROOMY,
                            bool realBlocks = false) {
    for (int lowMemory = 0; lowMemory <= 1; lowMemory++) {
        Decoded serial = serialBuffer(stream, lowMemory, capacity);
        for (int threads : threadCounts)
            EXPECT_EQ(parallelBuffer(stream, lowMemory, threads, capacity), serial)
                << what << ", " << threads << " threads, lowMemory " << lowMemory;
        for (const EngineConfig &engine : engines) {
            ParallelDecodeReport report;
            EXPECT_EQ(engineBuffer(stream, lowMemory, engine.workers, engine.window, capacity, &report), serial)
                << what << ", " << engine.workers << " workers, window " << engine.window << ", lowMemory "
                << lowMemory;
            if (realBlocks) {
                EXPECT_EQ(report.parallelBlocks, report.blocks) << what;
                EXPECT_EQ(report.falseCandidates, 0u) << what;
            }
            // Small blocks decoded on the calling thread, the others by workers.
            EXPECT_EQ(engineBuffer(stream, lowMemory, engine.workers, engine.window, capacity, &report, false),
                      serial)
                << what << ", " << engine.workers << " workers, window " << engine.window << ", lowMemory "
                << lowMemory << ", not eager";
        }
    }
}

using kelvo::test::concat;

Bytes runsOf(size_t n, size_t runLength) {
    Bytes b;
    for (size_t i = 0; b.size() < n; i++) b.insert(b.end(), runLength, static_cast<uint8_t>(i * 37));
    b.resize(n);
    return b;
}

// The inputs of the round-trip tests, and streams of many small blocks.
struct Sample {
    std::string name;
    Bytes stream;
};

const std::vector<Sample> &samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> s;
        Bytes mixed = concat({textBytes(120000), randomBytes(90000, 2), runsOf(40000, 300)});
        s.push_back({"empty", compressStream({}, 9)});
        s.push_back({"one byte", compressStream({0x61}, 9)});
        s.push_back({"run of 4", compressStream(Bytes(4, 'z'), 9)});
        s.push_back({"run of 260", compressStream(Bytes(260, 'q'), 9)});
        s.push_back({"random", compressStream(randomBytes(20000, 1), 9)});
        s.push_back({"text", compressStream(textBytes(40000), 9)});
        s.push_back({"crosses block limits, level 1", compressStream(mixed, 1)});
        s.push_back({"randomised", compressStream(periodic(60000, 1000, 5), 1, 1)});
        s.push_back({"randomised, period 2", compressStream(periodic(30000, 2, 5), 1, 1)});
        s.push_back({"text, a block per 3000 bytes", compressStream(textBytes(300000), 9, 0, 3000)});
        s.push_back({"mixed, a block per 777 bytes", compressStream(mixed, 2, 0, 777)});
        s.push_back({"one-byte blocks", compressStream(randomBytes(300, 3), 9, 0, 1)});
        return s;
    }();
    return all;
}

// Where the blocks of a well-formed stream begin (coded data of real input
// holds no marker pattern).
std::vector<uint64_t> blockStarts(const Bytes &stream) {
    MarkerScan scan;
    startMarkerScan(&scan, 32);
    std::vector<uint64_t> starts;
    uint64_t bit;
    while (findNextMarker(&scan, stream.data() + scan.nextByte, stream.size() - scan.nextByte, &bit))
        starts.push_back(bit);
    return starts;
}

void flipBit(Bytes &b, uint64_t bit) { b[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8)); }

// ---------------------------------------------------------------- planted markers

const uint8_t markerBytes[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};

// A block whose coding tables give every symbol an 8-bit code, so that the
// coded symbols are the symbol values themselves, with the block marker's
// six bytes planted among them every `spacing` symbols.  The CRC comes from
// decoding the block once.
BlockFields plantedBlock(uint32_t seed, size_t symbolCount, size_t spacing) {
    BlockFields b;
    for (int v = 0; v < 254; v++) b.usedBytes.push_back(v);
    b.tableCount = 2;
    b.codeLengths.assign(2, std::vector<int>(256, 8));
    Bytes noise = randomBytes(symbolCount, seed);
    for (size_t i = 0; i < symbolCount; i++) {
        if (spacing > 0 && i % spacing < 6) b.symbols.push_back(markerBytes[i % spacing]);
        else b.symbols.push_back(2 + noise[i] % 253);  // a byte symbol, never the end
    }
    b.symbols.push_back(255);
    b.selectorRanks.assign((b.symbols.size() + 49) / 50, 0);
    b.origin = static_cast<uint32_t>(noise[0]);
    return b;
}

// A stream of planted blocks with the right CRCs.
Bytes plantedStream(int blocks, size_t symbolCount, size_t spacing) {
    std::vector<BlockFields> fields;
    for (int i = 0; i < blocks; i++) {
        for (uint32_t seed = 100 + static_cast<uint32_t>(i);; seed += 1000) {
            BlockFields b = plantedBlock(seed, symbolCount, spacing);
            b.crc = blockCrcOf(decodeStream(streamOf(9, {b}), 0).output);
            // A block whose last four bytes are equal lacks its count;
            // another seed avoids it.
            if (decodeStream(streamOf(9, {b}), 0).result != JX_END_OF_STREAM) continue;
            fields.push_back(b);
            break;
        }
    }
    return streamOf(9, fields);
}

}  // namespace

TEST(ParallelDecompress, MatchesSerialOnRoundTripInputs) {
    for (const Sample &s : samples()) {
        Decoded serial = serialBuffer(s.stream, 0, ROOMY);
        ASSERT_EQ(serial.result, JX_OK) << s.name;
        expectSerialEverywhere(s.stream, s.name, ROOMY, true);
    }
}

TEST(ParallelDecompress, FileFunctionMatchesSerialOnRoundTripInputs) {
    for (const Sample &s : samples()) {
        FileDecoded serial = serialFile(s.stream, 0);
        for (int threads : threadCounts) {
            FileDecoded parallel = parallelFile(s.stream, threads % 2, threads);
            EXPECT_EQ(parallel.decoded, serial.decoded) << s.name << ", " << threads << " threads";
            EXPECT_EQ(parallel.streamBytes, s.stream.size()) << s.name;
            EXPECT_FALSE(parallel.trailing) << s.name;
        }
    }
}

TEST(ParallelDecompress, BlocksOfManyTimesTheirSizeInOutput) {
    // Each level-1 block expands to about 5 MB, more than a worker's buffer
    // holds: the bytes are handed over in pieces once the block's turn comes.
    Bytes input = concat({runsOf(12u << 20, 255), textBytes(5000), runsOf(8u << 20, 250)});
    Bytes stream = compressStream(input, 1);
    ASSERT_GT(blockStarts(stream).size(), 3u);
    const size_t roomy = 24u << 20;
    Decoded serial = serialBuffer(stream, 0, roomy);
    ASSERT_EQ(serial.output, input);
    ParallelDecodeReport report;
    EXPECT_EQ(engineBuffer(stream, 0, 3, 0, roomy, &report), serial);
    EXPECT_GT(report.parallelBlocks, 0u);
    EXPECT_EQ(parallelBuffer(stream, 1, 8, roomy), serialBuffer(stream, 1, roomy));
    // Output space running out inside such a block.
    EXPECT_EQ(engineBuffer(stream, 0, 3, 0, 7u << 20, &report), serialBuffer(stream, 0, 7u << 20));
}

TEST(ParallelDecompress, MarkerPatternsPlantedInCodedData) {
    Bytes stream = plantedStream(5, 3000, 97);
    ASSERT_EQ(serialBuffer(stream, 0, ROOMY).result, JX_OK);
    ParallelDecodeReport report;
    Decoded d = engineBuffer(stream, 0, 4, 0, ROOMY, &report);
    EXPECT_EQ(d, serialBuffer(stream, 0, ROOMY));
    EXPECT_GT(report.falseCandidates, 0u);
    expectSerialEverywhere(stream, "planted markers");
    // Blocks that follow planted ones are decoded in parallel again.
    Bytes mixed = plantedStream(1, 5000, 41);
    Bytes tail = compressStream(textBytes(200000), 9, 0, 5000);
    std::vector<uint64_t> starts = blockStarts(tail);
    ASSERT_GT(starts.size(), 10u);
    expectSerialEverywhere(concat({mixed, tail}), "planted stream, then a real one");
}

TEST(ParallelDecompress, WholeBlockHiddenInCodedData) {
    // A valid block, CRC and all, carried as the symbols of another block:
    // a worker decodes it without fault, and only the chain rejects it.
    Bytes hidden;
    for (uint32_t seed = 1; hidden.empty(); seed++) {
        ASSERT_LT(seed, 1000u);
        // Few byte values and short codes: the block's bits hold no 0xFF
        // byte, which would be the outer block's end symbol, unless its CRC
        // does.
        Bytes content = randomBytes(400, seed);
        for (uint8_t &c : content) c = static_cast<uint8_t>(0x60 + 2 * (c % 8));
        BlockFields inner = encodeBlockFields(content);
        inner.crc = blockCrcOf(expandRuns(content));
        BitBuilder b;
        putBlock(b, inner);
        Bytes bits = b.finish();
        if (std::find(bits.begin(), bits.end(), 0xFF) == bits.end()) hidden = bits;
    }
    BlockFields outer = plantedBlock(7, 2000, 0);
    outer.symbols.insert(outer.symbols.begin() + 100, hidden.begin(), hidden.end());
    outer.selectorRanks.assign((outer.symbols.size() + 49) / 50, 0);
    outer.crc = blockCrcOf(decodeStream(streamOf(9, {outer}), 0).output);
    Bytes stream = streamOf(9, {outer});
    Decoded serial = serialBuffer(stream, 0, ROOMY);
    ASSERT_EQ(serial.result, JX_OK);
    ParallelDecodeReport report;
    EXPECT_EQ(engineBuffer(stream, 0, 4, 0, ROOMY, &report), serial);
    EXPECT_GT(report.falseCandidates, 0u);
    expectSerialEverywhere(stream, "hidden block");
    Bytes damaged = stream;
    flipBit(damaged, damaged.size() * 8 - 100);
    expectSerialEverywhere(damaged, "hidden block, then damage");
}

TEST(ParallelDecompress, StreamDenseWithMarkerPatterns) {
    // A marker pattern in every 6 symbols of every block.
    Bytes stream = plantedStream(12, 4000, 6);
    Decoded serial = serialBuffer(stream, 0, ROOMY);
    ASSERT_EQ(serial.result, JX_OK);
    ParallelDecodeReport report;
    EXPECT_EQ(engineBuffer(stream, 0, 8, 0, ROOMY, &report), serial);
    EXPECT_GT(report.falseCandidates, 0u);
    // False candidates hand the next blocks to the serial decoder.
    EXPECT_LT(report.parallelBlocks, report.blocks);
    for (int threads : threadCounts) EXPECT_EQ(parallelBuffer(stream, 0, threads, ROOMY), serial);
}

TEST(ParallelDecompress, CorruptBlocksAtStartMiddleAndEnd) {
    Bytes stream = compressStream(concat({textBytes(150000), randomBytes(30000, 9)}), 9, 0, 9000);
    std::vector<uint64_t> starts = blockStarts(stream);
    ASSERT_GT(starts.size(), 8u);
    const size_t picks[] = {0, starts.size() / 2, starts.size() - 1};
    for (size_t k : picks) {
        uint64_t start = starts[k];
        uint64_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size() * 8 - 80;
        struct Damage {
            const char *name;
            uint64_t bit;
        };
        const Damage damages[] = {
            {"stored CRC", start + 48 + 5},
            {"marker", start + 20},
            {"coded data", start + (end - start) * 2 / 3},
            {"coded data near the end", end - 3},
        };
        for (const Damage &damage : damages) {
            Bytes bad = stream;
            flipBit(bad, damage.bit);
            std::string what = std::string(damage.name) + " of block " + std::to_string(k);
            Decoded serial = serialBuffer(bad, 0, ROOMY);
            EXPECT_NE(serial.result, JX_OK) << what;
            expectSerialEverywhere(bad, what);
            FileDecoded file = serialFile(bad, 0);
            EXPECT_EQ(parallelFile(bad, 0, 3).decoded, file.decoded) << what;
        }
    }
    // A wrong stored CRC: the block is delivered whole, then the failure.
    Bytes bad = stream;
    flipBit(bad, starts[3] + 48 + 31);
    Decoded d = parallelBuffer(bad, 0, 8, ROOMY);
    EXPECT_EQ(d.result, JX_DATA_ERROR);
    EXPECT_EQ(d, serialBuffer(bad, 0, ROOMY));
    EXPECT_EQ(d.output.size(), 4u * 9000);
}

TEST(ParallelDecompress, WrongCombinedCrc) {
    Bytes stream = compressStream(textBytes(100000), 9, 0, 10000);
    stream[stream.size() - 2] ^= 0x10;
    Decoded serial = serialBuffer(stream, 0, ROOMY);
    EXPECT_EQ(serial.result, JX_DATA_ERROR);
    EXPECT_EQ(serial.output.size(), 100000u);
    expectSerialEverywhere(stream, "combined CRC");
}

TEST(ParallelDecompress, TruncatedStreams) {
    Bytes stream = compressStream(textBytes(120000), 9, 0, 7000);
    std::vector<uint64_t> starts = blockStarts(stream);
    std::vector<size_t> cuts = {0, 1, 3, 4, 5, stream.size() - 1, stream.size() - 5, stream.size() - 11};
    for (uint64_t s : starts) {
        cuts.push_back(static_cast<size_t>(s / 8));
        cuts.push_back(static_cast<size_t>(s / 8) + 7);
    }
    for (size_t i = 1; i < 13; i++) cuts.push_back(stream.size() * i / 13);
    for (size_t cut : cuts) {
        Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        std::string what = "cut at " + std::to_string(cut);
        Decoded serial = serialBuffer(part, 0, ROOMY);
        EXPECT_EQ(serial.result, JX_UNEXPECTED_EOF) << what;
        for (int threads : threadCounts) EXPECT_EQ(parallelBuffer(part, 0, threads, ROOMY), serial) << what;
        ParallelDecodeReport report;
        EXPECT_EQ(engineBuffer(part, 1, 2, 2, ROOMY, &report), serialBuffer(part, 1, ROOMY)) << what;
        EXPECT_EQ(parallelFile(part, 0, 4).decoded, serialFile(part, 0).decoded) << what;
    }
}

TEST(ParallelDecompress, OutputSpaceRunningOut) {
    Bytes input = textBytes(50000);
    Bytes stream = compressStream(input, 9, 0, 5000);
    // Also a block that ends where a repeat count is due: its bytes before
    // the run are written, and a full output then wins over the error.
    BlockFields first = encodeBlockFields(Bytes{'a', 'b', 'c'});
    first.crc = blockCrcOf(Bytes{'a', 'b', 'c'});
    BlockFields countless = encodeBlockFields(Bytes{'x', 'y', 'y', 'y', 'y'});
    Bytes missingCount = streamOf(9, {first, countless});
    const size_t capacities[] = {0, 1, 4999, 5000, 5001, 25000, 49999, 50000};
    for (size_t capacity : capacities) {
        std::string what = "capacity " + std::to_string(capacity);
        expectSerialEverywhere(stream, what, capacity);
    }
    for (size_t capacity = 0; capacity < 8; capacity++) {
        std::string what = "missing count, capacity " + std::to_string(capacity);
        expectSerialEverywhere(missingCount, what, capacity);
    }
    EXPECT_EQ(serialBuffer(missingCount, 0, ROOMY).result, JX_DATA_ERROR);
    EXPECT_EQ(serialBuffer(missingCount, 0, 4).result, JX_OUTBUFF_FULL);
}

TEST(ParallelDecompress, ConcatenatedStreamsAndTrailingBytes) {
    Bytes a = compressStream(textBytes(60000), 9, 0, 6000);
    Bytes b = compressStream(randomBytes(30000, 4), 1, 0, 10000);
    Bytes c = compressStream(textBytes(100), 5);
    Bytes empty = compressStream({}, 3);
    Bytes corrupt = b;
    flipBit(corrupt, blockStarts(corrupt)[1] + 60);
    struct Case {
        const char *name;
        Bytes input;
        bool trailing;
    };
    const Case cases[] = {
        {"three streams", concat({a, b, c}), false},
        {"with an empty stream", concat({a, empty, c}), false},
        {"trailing garbage", concat({a, b, Bytes{'x', 'y', 'z', 'w', '1'}}), true},
        {"a partial signature after", concat({a, Bytes{'J', 'X'}}), true},
        {"a bad level digit after", concat({a, Bytes{'J', 'X', 'h', '0', 1, 2}}), true},
        {"a signature and garbage after", concat({a, Bytes{'J', 'X', 'h', '9', 1, 2, 3}}), false},
        {"a corrupt second stream", concat({a, corrupt, c}), false},
        {"a truncated second stream", concat({a, Bytes(b.begin(), b.begin() + 500)}), false},
        {"not compressed", Bytes{'h', 'e', 'l', 'l', 'o'}, false},
        {"empty input", Bytes{}, false},
    };
    for (const Case &k : cases) {
        FileDecoded serial = serialFile(k.input, 0);
        EXPECT_EQ(serial.trailing, k.trailing) << k.name;
        for (int threads : threadCounts) {
            for (int lowMemory = 0; lowMemory <= 1; lowMemory++) {
                FileDecoded parallel = parallelFile(k.input, lowMemory, threads);
                EXPECT_EQ(parallel.decoded, serial.decoded) << k.name << ", " << threads << " threads";
                EXPECT_EQ(parallel.trailing, serial.trailing) << k.name;
                EXPECT_EQ(parallel.streamBytes, serial.streamBytes) << k.name;
            }
        }
    }
    // Without an output FILE the streams are only checked.
    for (const Case &k : cases) {
        FileDecoded serial = serialFile(k.input, 0);
        FILE *in = std::tmpfile();
        ASSERT_NE(in, nullptr);
        if (!k.input.empty()) std::fwrite(k.input.data(), 1, k.input.size(), in);
        std::rewind(in);
        unsigned long long bytesIn = 0, bytesOut = 0;
        int trailing = -1;
        EXPECT_EQ(jxParallelDecompressFile(in, nullptr, 0, 0, 4, &bytesIn, &bytesOut, &trailing),
                  serial.decoded.result)
            << k.name;
        EXPECT_EQ(bytesOut, serial.decoded.output.size()) << k.name;
        EXPECT_EQ(bytesIn, serial.streamBytes) << k.name;
        EXPECT_EQ(trailing == 1, serial.trailing) << k.name;
        std::fclose(in);
    }
    // The buffer function takes the first stream only.
    Bytes two = concat({a, c});
    EXPECT_EQ(parallelBuffer(two, 0, 4, ROOMY), serialBuffer(two, 0, ROOMY));
    EXPECT_EQ(parallelBuffer(two, 0, 4, ROOMY).output, textBytes(60000));
}

// The engine through every stream of a buffer.
FileDecoded engineStreams(const Bytes &input, int workers, bool eager, ParallelDecodeReport *report) {
    FileDecoded f;
    const size_t capacity = 8u << 20;
    f.decoded.output.resize(capacity);
    ChunkedInput chunks;
    openBufferInput(&chunks, input.data(), input.size());
    DecodeSink sink{nullptr, f.decoded.output.data(), capacity, 0, JX_OK};
    ParallelDecodeSettings settings{0, 0, workers, 0, true, 0, eager};
    f.decoded.result = decompressParallel(settings, &chunks, &sink, report);
    f.decoded.output.resize(sink.written);
    f.trailing = report->trailingGarbage;
    f.streamBytes = report->streamBytes;
    return f;
}

TEST(ParallelDecompress, ManyStreamsAreScannedOnce) {
    // The scan and the candidates in flight go on from one stream into the
    // next: the bytes after a tiny stream are not scanned again for each
    // stream before them (that was quadratic in the number of streams).
    Bytes empty = compressStream({}, 9);
    Bytes one = compressStream({0x61}, 9);
    Bytes full = compressStream(textBytes(150000), 9, 0, 50000);
    Bytes input;
    auto append = [&](const Bytes &b) { input.insert(input.end(), b.begin(), b.end()); };
    for (int i = 0; i < 20000; i++) append(i % 4 == 0 ? one : empty);
    append(full);
    for (int i = 0; i < 2000; i++) append(one);
    FileDecoded serial = serialFile(input, 0);
    ASSERT_EQ(serial.decoded.result, JX_OK);
    for (bool eager : {true, false}) {
        ParallelDecodeReport report{};
        EXPECT_EQ(engineStreams(input, 4, eager, &report).decoded, serial.decoded) << eager;
        EXPECT_EQ(report.streams, 22001u);
        // A restart of the scan looks again at no more than the 6 bytes
        // before it, and there is at most one a block.
        EXPECT_LE(report.scannedBytes, input.size() + 8 * report.blocks) << eager;
    }
}

TEST(ParallelDecompress, LongRunsOfEmptyStreamsAroundBigBlocks) {
    // Megabytes of empty streams, in which the scan finds nothing worth a
    // worker and looks at only some stretches, around a stream of big
    // blocks and a run of one-byte streams: every thread count gives the
    // same bytes and the same streams.
    Bytes empty = compressStream({}, 9);
    Bytes one = compressStream({0x61}, 9);
    Bytes text = textBytes(400000);
    Bytes full = compressStream(text, 9, 0, 100000);
    Bytes input;
    Bytes expected;
    auto append = [&](const Bytes &b, int times) {
        for (int i = 0; i < times; i++) input.insert(input.end(), b.begin(), b.end());
    };
    append(empty, 400000);
    append(full, 1);
    append(one, 1000);
    append(empty, 300000);
    append(full, 1);
    expected.insert(expected.end(), text.begin(), text.end());
    expected.insert(expected.end(), 1000, 0x61);
    expected.insert(expected.end(), text.begin(), text.end());
    for (int workers : {0, 1, 4}) {
        ParallelDecodeReport report{};
        FileDecoded f = engineStreams(input, workers, false, &report);
        EXPECT_EQ(f.decoded.result, JX_OK) << workers;
        EXPECT_TRUE(f.decoded.output == expected) << workers;
        EXPECT_EQ(report.streams, 701002u) << workers;
        EXPECT_EQ(f.streamBytes, input.size()) << workers;
        // Past the first stretches only one in a few is scanned.
        EXPECT_LT(report.scannedBytes, workers == 0 ? 1 : input.size() * 3 / 4) << workers;
    }
}

TEST(ParallelDecompress, CandidatesOfStreamsOfOtherLevels) {
    // Candidates found ahead are decoded for the highest level met so far,
    // which may not be their own stream's: a block too long for a level-1
    // stream, and a level-9 block met while a level-1 stream is decoded.
    Bytes nine = compressStream(randomBytes(250000, 8), 9);
    Bytes tooLong = nine;
    tooLong[3] = '1';
    Bytes small = compressStream(textBytes(30000), 1, 0, 10000);
    Bytes big = compressStream(concat({textBytes(400000), randomBytes(300000, 9)}), 9);
    struct Case {
        const char *name;
        Bytes input;
    };
    const Case cases[] = {
        {"a level-1 stream after a level-9 one", concat({nine, small, nine})},
        {"a block too long for its level", concat({nine, tooLong, nine})},
        {"a level-9 stream after a level-1 one", concat({small, big, small, big})},
    };
    for (const Case &k : cases) {
        FileDecoded serial = serialFile(k.input, 0);
        for (int workers : {1, 4}) {
            for (bool eager : {true, false}) {
                ParallelDecodeReport report{};
                FileDecoded parallel = engineStreams(k.input, workers, eager, &report);
                EXPECT_EQ(parallel.decoded, serial.decoded) << k.name << ", " << workers << " workers";
                EXPECT_EQ(parallel.streamBytes, serial.streamBytes) << k.name;
            }
        }
    }
    EXPECT_EQ(serialFile(cases[1].input, 0).decoded.result, JX_DATA_ERROR);
}

TEST(ParallelDecompress, SmallInputChunksAndOutputBuffers) {
    // Chunk and buffer edges fall everywhere: inside markers, headers and
    // codes, and inside every block's output.
    Bytes text = compressStream(textBytes(80000), 9, 0, 6000);
    Bytes damaged = text;
    flipBit(damaged, blockStarts(damaged)[5] + 48 + 3);
    Bytes cut(text.begin(), text.end() - 40);
    const Bytes inputs[] = {
        text,
        concat({compressStream(randomBytes(5000, 8), 1, 0, 700), text, Bytes{'z'}}),
        damaged,
        cut,
        plantedStream(3, 2000, 50),
    };
    for (const Bytes &input : inputs) {
        FileDecoded serial = serialFile(input, 0);
        for (size_t chunk : {size_t{7}, size_t{4096}}) {
            for (size_t slot : {size_t{97}, size_t{0}}) {
                FileDecoded f = engineFile(input, static_cast<int>(chunk % 2), 3, chunk, slot);
                EXPECT_EQ(f.decoded, serial.decoded) << "chunks of " << chunk << ", slots of " << slot;
                EXPECT_EQ(f.trailing, serial.trailing);
                EXPECT_EQ(f.streamBytes, serial.streamBytes);
            }
        }
    }
}

TEST(ParallelDecompress, ReadAndWriteFailures) {
    Bytes stream = compressStream(textBytes(200000), 9, 0, 20000);
    std::string path = ::testing::TempDir() + "parallel_decompress_io";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
    for (int threads : {1, 4}) {
        // Output that cannot be written: the output FILE tells.
        FILE *in = std::fopen(path.c_str(), "rb");
        FILE *out = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        errno = 0;
        EXPECT_EQ(jxParallelDecompressFile(in, out, 0, 0, threads, nullptr, nullptr, nullptr), JX_IO_ERROR);
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(std::ferror(out));
        EXPECT_FALSE(std::ferror(in));
        std::fclose(in);
        std::fclose(out);
        // Input that cannot be read: the input FILE tells.
        in = std::fopen(path.c_str(), "ab");
        ASSERT_NE(in, nullptr);
        errno = 0;
        EXPECT_EQ(jxParallelDecompressFile(in, nullptr, 0, 0, threads, nullptr, nullptr, nullptr), JX_IO_ERROR);
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(std::ferror(in));
        // An error indicator already set.
        EXPECT_EQ(jxParallelDecompressFile(in, nullptr, 0, 0, threads, nullptr, nullptr, nullptr), JX_IO_ERROR);
        std::fclose(in);
    }
    std::remove(path.c_str());
}

TEST(ParallelDecompress, BadArguments) {
    uint8_t buffer[16] = {};
    unsigned len = sizeof buffer;
    EXPECT_EQ(jxParallelBuffToBuffDecompress(nullptr, &len, buffer, 4, 0, 0, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffDecompress(buffer, nullptr, buffer, 4, 0, 0, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffDecompress(buffer, &len, nullptr, 4, 0, 0, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffDecompress(buffer, &len, buffer, 4, 2, 0, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffDecompress(buffer, &len, buffer, 4, 0, 5, 2), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffDecompress(buffer, &len, buffer, 4, 0, 0, -1), JX_PARAM_ERROR);
    EXPECT_EQ(len, sizeof buffer);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(jxParallelDecompressFile(nullptr, f, 0, 0, 2, nullptr, nullptr, nullptr), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelDecompressFile(f, f, 3, 0, 2, nullptr, nullptr, nullptr), JX_PARAM_ERROR);
    std::fclose(f);
}

TEST(MarkerScan, FindsMarkersAtEveryBitOffsetAcrossPieces) {
    for (int offset = 0; offset < 8; offset++) {
        BitBuilder b;
        b.put(0x5A5A, 16);
        b.put(0, offset);
        b.putBytes(Bytes(markerBytes, markerBytes + 6));
        b.put(0x77, 7);
        b.putBytes(Bytes(markerBytes, markerBytes + 6));
        Bytes bytes = b.finish();
        for (size_t split = 0; split <= bytes.size(); split++) {
            MarkerScan scan;
            startMarkerScan(&scan, 0);
            std::vector<uint64_t> found;
            uint64_t bit;
            while (findNextMarker(&scan, bytes.data() + scan.nextByte, split - scan.nextByte, &bit))
                found.push_back(bit);
            while (findNextMarker(&scan, bytes.data() + scan.nextByte, bytes.size() - scan.nextByte, &bit))
                found.push_back(bit);
            std::vector<uint64_t> expected = {16u + offset, 16u + offset + 48 + 7};
            EXPECT_EQ(found, expected) << "offset " << offset << ", split " << split;
        }
        // A floor past the first marker hides it.
        MarkerScan scan;
        startMarkerScan(&scan, 17 + offset);
        uint64_t bit;
        ASSERT_TRUE(findNextMarker(&scan, bytes.data() + scan.nextByte, bytes.size() - scan.nextByte, &bit));
        EXPECT_EQ(bit, 16u + offset + 48 + 7);
    }
}

namespace {

// Every bit at or after `floor` at which the marker's 48 bits begin, looked
// for one bit at a time.
std::vector<uint64_t> markersBitByBit(const Bytes &bytes, uint64_t floor) {
    std::vector<uint64_t> found;
    auto bitAt = [&](uint64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; };
    for (uint64_t s = floor; s + 48 <= bytes.size() * 8; s++) {
        uint64_t v = 0;
        for (uint64_t i = 0; i < 48; i++) v = (v << 1) | bitAt(s + i);
        if (v == BLOCK_MARKER) found.push_back(s);
    }
    return found;
}

using MarkerFinder = bool (*)(MarkerScan *, const uint8_t *, size_t, uint64_t *);

// The markers a finder reports when handed the bytes in pieces of the sizes
// in `cuts`, over and over.
std::vector<uint64_t> markersInPieces(MarkerFinder find, const Bytes &bytes, uint64_t floor,
                                      const std::vector<size_t> &cuts) {
    MarkerScan scan;
    startMarkerScan(&scan, floor);
    std::vector<uint64_t> found;
    uint64_t bit;
    for (size_t k = 0; scan.nextByte < bytes.size(); k++) {
        // A piece ends where its cut says, however many markers it holds.
        const uint64_t pieceEnd = std::min<uint64_t>(scan.nextByte + cuts[k % cuts.size()], bytes.size());
        while (find(&scan, bytes.data() + scan.nextByte, pieceEnd - scan.nextByte, &bit)) found.push_back(bit);
    }
    while (find(&scan, nullptr, 0, &bit)) found.push_back(bit);
    return found;
}

}  // namespace

TEST(MarkerScan, SkippingScanMatchesByteByByteScan) {
    // The skipping scan passes over bytes by looking at pairs of them; the
    // cases put markers and the pairs it looks for everywhere: at every bit
    // offset, next to and overlapping each other, at the edges of pieces,
    // and pairs of the marker's bytes without the rest around them.
    BitBuilder dense;
    for (int i = 0; i < 400; i++) {
        dense.put(static_cast<uint32_t>(i * 37) & ((1u << (i % 13)) - 1), i % 13);
        dense.putBytes(Bytes(markerBytes, markerBytes + 6));
    }
    Bytes pairs = randomBytes(20000, 5);
    for (size_t i = 0; i + 2 < pairs.size(); i += 7 + i % 11) {
        size_t k = i % 5;
        pairs[i] = markerBytes[k];
        pairs[i + 1] = markerBytes[k + 1];
    }
    BitBuilder sparse;
    Bytes noise = randomBytes(60000, 6);
    for (size_t i = 0; i < noise.size(); i += 1000) {
        sparse.putBytes(Bytes(noise.begin() + static_cast<std::ptrdiff_t>(i),
                              noise.begin() + static_cast<std::ptrdiff_t>(i + 1000)));
        sparse.put(0, static_cast<int>(i / 1000 % 8));
        sparse.putBytes(Bytes(markerBytes, markerBytes + 6));
    }
    // A marker covering bytes 1..6 of a piece, whose window comes from the piece before.
    Bytes edge = concat({randomBytes(40, 7), Bytes(markerBytes, markerBytes + 6), randomBytes(40, 8)});
    struct Case {
        const char *name;
        Bytes bytes;
        size_t markers;  // at least, from bit 0
    };
    const Case cases[] = {
        {"dense markers at every offset", dense.finish(), 400},
        {"pairs of marker bytes in noise", pairs, 0},
        {"sparse markers in noise", sparse.finish(), 60},
        {"a marker across piece edges", edge, 1},
        {"no marker", randomBytes(5000, 9), 0},
    };
    const std::vector<std::vector<size_t>> cutSets = {
        {1u << 20}, {1}, {7, 31, 64, 3}, {33, 40, 41, 12}, {1000, 9, 4096}};
    for (const Case &c : cases) {
        for (uint64_t floor : {uint64_t{0}, uint64_t{13}, uint64_t{8 * 41 + 3}}) {
            std::vector<uint64_t> expected = markersBitByBit(c.bytes, floor);
            if (floor == 0) {
                EXPECT_GE(expected.size(), c.markers) << c.name;
            }
            for (const std::vector<size_t> &cuts : cutSets) {
                EXPECT_EQ(markersInPieces(findNextMarkerPlain, c.bytes, floor, cuts), expected)
                    << c.name << ", floor " << floor << ", first cut " << cuts[0];
                EXPECT_EQ(markersInPieces(findNextMarker, c.bytes, floor, cuts), expected)
                    << c.name << ", floor " << floor << ", first cut " << cuts[0];
            }
        }
    }
}
