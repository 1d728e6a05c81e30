// The parallel compressor against the serial stream: the same bytes for
// every input, level and thread count, through buffers and FILEs; the
// diagnostics; parameter, output, file and allocation failures; and the bit
// joiner on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "parallel/parallel.h"
#include "support/test_support.h"

using namespace kelvo;
using kelvo::test::Bytes;
using kelvo::test::compressStream;
using kelvo::test::concat;
using kelvo::test::noRepeats;
using kelvo::test::periodic;
using kelvo::test::randomBytes;
using kelvo::test::textBytes;

namespace {

constexpr int THREAD_COUNTS[] = {1, 2, 3, 8};

size_t outputRoom(size_t n) { return n + n / 50 + 1024; }

Bytes parallelBuffer(const Bytes &input, int level, int threads, int factor = 0, int verbosity = 0) {
    Bytes out(outputRoom(input.size()));
    unsigned int destLen = static_cast<unsigned int>(out.size());
    static const uint8_t nothing = 0;
    int rc = jxParallelBuffToBuffCompress(out.data(), &destLen, input.empty() ? &nothing : input.data(),
                                          static_cast<unsigned int>(input.size()), level, verbosity,
                                          factor, threads);
    EXPECT_EQ(rc, JX_OK);
    out.resize(rc == JX_OK ? destLen : 0);
    return out;
}

FILE *fileHolding(const Bytes &bytes) {
    FILE *f = std::tmpfile();
    if (f == nullptr) return nullptr;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

Bytes contentsOf(FILE *f) {
    Bytes bytes;
    std::rewind(f);
    unsigned char piece[8192];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) bytes.insert(bytes.end(), piece, piece + n);
    return bytes;
}

// The serial file writer, fed in pieces of 7000 bytes.
Bytes serialFileWriter(const Bytes &input, int level, int factor = 0) {
    FILE *out = std::tmpfile();
    int error = 0;
    JxFile *h = jxWriteOpen(&error, out, level, 0, factor);
    EXPECT_EQ(error, JX_OK);
    for (size_t at = 0; at < input.size(); at += 7000) {
        size_t n = std::min<size_t>(7000, input.size() - at);
        jxWrite(&error, h, input.data() + at, static_cast<int>(n));
        EXPECT_EQ(error, JX_OK);
    }
    jxWriteClose(&error, h, 0, nullptr, nullptr);
    EXPECT_EQ(error, JX_OK);
    Bytes bytes = contentsOf(out);
    std::fclose(out);
    return bytes;
}

Bytes parallelFile(const Bytes &input, int level, int threads, int factor = 0) {
    FILE *in = fileHolding(input);
    FILE *out = std::tmpfile();
    unsigned long long bytesIn = 1, bytesOut = 1;
    int rc = jxParallelCompressFile(in, out, level, 0, factor, threads, &bytesIn, &bytesOut);
    EXPECT_EQ(rc, JX_OK);
    Bytes bytes = contentsOf(out);
    EXPECT_EQ(bytesIn, input.size());
    EXPECT_EQ(bytesOut, bytes.size());
    std::fclose(in);
    std::fclose(out);
    return bytes;
}

// A level-1 block holds at most 99990 bytes; this many non-repeating bytes
// end with the byte that fills the first block.
constexpr size_t FILLS_FIRST_LEVEL1_BLOCK = 99982;

struct Case {
    const char *name;
    Bytes input;
    int level;
    int factor;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"empty", {}, 9, 0},
        {"one byte", {0x61}, 9, 0},
        {"one byte level 1", {0x00}, 1, 0},
        // 600 equal bytes, cut into runs of 255, where the first block fills:
        // the pending run goes on in the second block.
        {"run across a block limit", concat({noRepeats(99975, 7), Bytes(600, 'q'), textBytes(2000)}), 1, 0},
        {"random, 3 blocks", randomBytes(210000, 3), 1, 0},
        {"text, 5 blocks", textBytes(410000), 1, 0},
        {"text, level 9, 2 blocks", textBytes(920000), 9, 0},
        // The middle block is periodic and is randomised before sorting.
        {"randomised middle block", concat({textBytes(110000), periodic(100000, 1000, 11), randomBytes(30000, 4)}), 1, 0},
        {"4000 equal bytes, low work limit", concat({Bytes(4000, 'x'), randomBytes(300, 5)}), 1, 1},
        {"ends as the first block fills", noRepeats(FILLS_FIRST_LEVEL1_BLOCK, 7), 1, 0},
    };
    return all;
}

bool firstBlockRandomised(const Bytes &stream) {
    // Signature (4 bytes), block marker (6), block CRC (4), then the flag.
    return stream.size() > 14 && (stream[14] & 0x80) != 0;
}

}  // namespace

TEST(ParallelCompress, BufferMatchesSerialStream) {
    for (const Case &c : cases()) {
        const Bytes serial = compressStream(c.input, c.level, c.factor);
        for (int threads : THREAD_COUNTS)
            EXPECT_EQ(parallelBuffer(c.input, c.level, threads, c.factor), serial)
                << c.name << ", " << threads << " threads";
    }
}

TEST(ParallelCompress, FileMatchesSerialFileWriter) {
    for (const Case &c : cases()) {
        const Bytes serial = serialFileWriter(c.input, c.level, c.factor);
        for (int threads : {1, 3})
            EXPECT_EQ(parallelFile(c.input, c.level, threads, c.factor), serial)
                << c.name << ", " << threads << " threads";
    }
}

TEST(ParallelCompress, OnePerCoreMatchesSerialStream) {
    const Bytes input = concat({textBytes(150000), randomBytes(100000, 9), textBytes(90000)});
    EXPECT_EQ(parallelBuffer(input, 1, 0), compressStream(input, 1));
}

// Input that ends with the byte filling a block: a one-shot finish puts the
// pending run into that block and ends the stream, while a stream fed with
// run calls has already ended the full block and writes the run as a block
// of its own.  Each parallel function follows its serial counterpart.
TEST(ParallelCompress, InputEndingAsABlockFillsFollowsEachSerialInterface) {
    const Bytes input = noRepeats(FILLS_FIRST_LEVEL1_BLOCK, 7);
    const Bytes oneShot = compressStream(input, 1);
    const Bytes fedInPieces = serialFileWriter(input, 1);
    ASSERT_NE(oneShot, fedInPieces);
    for (int threads : {1, 3}) {
        EXPECT_EQ(parallelBuffer(input, 1, threads), oneShot) << threads;
        EXPECT_EQ(parallelFile(input, 1, threads), fedInPieces) << threads;
    }
}

TEST(ParallelCompress, RandomisedBlockKeepsItsFlag) {
    const Bytes input = periodic(90000, 1000, 11);
    const Bytes out = parallelBuffer(input, 1, 3);
    EXPECT_TRUE(firstBlockRandomised(out));
    EXPECT_EQ(out, compressStream(input, 1));
    EXPECT_FALSE(firstBlockRandomised(parallelBuffer(textBytes(90000), 1, 3)));
}

TEST(ParallelCompress, OutputDecompresses) {
    const Bytes input = concat({textBytes(120000), periodic(100000, 1000, 11), randomBytes(90000, 8)});
    const Bytes out = parallelBuffer(input, 1, 8);
    Bytes back(input.size() + 1);
    unsigned int backLen = static_cast<unsigned int>(back.size());
    ASSERT_EQ(jxBuffToBuffDecompress(back.data(), &backLen, out.data(), static_cast<unsigned int>(out.size()),
                                     0, 0),
              JX_OK);
    back.resize(backLen);
    EXPECT_EQ(back, input);
}

// From verbosity 2 on, every block is coded on the calling thread, so the
// text is the serial stream's, line for line.
TEST(ParallelCompress, DiagnosticsMatchSerialStream) {
    const Bytes input = concat({textBytes(110000), periodic(100000, 1000, 11), randomBytes(30000, 4)});
    for (int verbosity : {2, 3}) {
        Bytes out(outputRoom(input.size()));
        unsigned int len = static_cast<unsigned int>(out.size());
        testing::internal::CaptureStderr();
        ASSERT_EQ(jxBuffToBuffCompress(out.data(), &len, input.data(), static_cast<unsigned int>(input.size()),
                                       1, verbosity, 0),
                  JX_OK);
        const std::string serial = testing::internal::GetCapturedStderr();

        testing::internal::CaptureStderr();
        Bytes parallel = parallelBuffer(input, 1, 8, 0, verbosity);
        const std::string text = testing::internal::GetCapturedStderr();
        out.resize(len);
        EXPECT_EQ(parallel, out);
        EXPECT_EQ(text, serial) << "verbosity " << verbosity;
        EXPECT_NE(serial.find("1 block needed randomisation"), std::string::npos);
    }
    // Below 2 nothing is printed, whatever the threads do.
    testing::internal::CaptureStderr();
    parallelBuffer(input, 1, 8, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ParallelCompress, ParameterChecks) {
    Bytes src = textBytes(100), dest(1000);
    struct Bad {
        const char *name;
        int level, verbosity, factor, threads;
    };
    const Bad bad[] = {
        {"level 0", 0, 0, 0, 1},      {"level 10", 10, 0, 0, 1},   {"verbosity -1", 9, -1, 0, 1},
        {"verbosity 5", 9, 5, 0, 1},  {"factor -1", 9, 0, -1, 1},  {"factor 251", 9, 0, 251, 1},
        {"threads -1", 9, 0, 0, -1},
    };
    for (const Bad &b : bad) {
        unsigned int len = 1000;
        EXPECT_EQ(jxParallelBuffToBuffCompress(dest.data(), &len, src.data(), 100, b.level, b.verbosity,
                                               b.factor, b.threads),
                  JX_PARAM_ERROR)
            << b.name;
        EXPECT_EQ(len, 1000u) << b.name;
        FILE *in = fileHolding(src);
        FILE *out = std::tmpfile();
        EXPECT_EQ(jxParallelCompressFile(in, out, b.level, b.verbosity, b.factor, b.threads, nullptr, nullptr),
                  JX_PARAM_ERROR)
            << b.name;
        EXPECT_EQ(contentsOf(out).size(), 0u) << b.name;
        std::fclose(in);
        std::fclose(out);
    }
    unsigned int len = 1000;
    EXPECT_EQ(jxParallelBuffToBuffCompress(nullptr, &len, src.data(), 100, 9, 0, 0, 1), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffCompress(dest.data(), nullptr, src.data(), 100, 9, 0, 0, 1), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelBuffToBuffCompress(dest.data(), &len, nullptr, 100, 9, 0, 0, 1), JX_PARAM_ERROR);
    FILE *f = std::tmpfile();
    EXPECT_EQ(jxParallelCompressFile(nullptr, f, 9, 0, 0, 1, nullptr, nullptr), JX_PARAM_ERROR);
    EXPECT_EQ(jxParallelCompressFile(f, nullptr, 9, 0, 0, 1, nullptr, nullptr), JX_PARAM_ERROR);
    std::fclose(f);
    // Counts above the maximum are reduced to it, not refused.
    EXPECT_EQ(parallelBuffer(src, 9, JX_PARALLEL_THREADS_MAX + 1), compressStream(src, 9));
}

TEST(ParallelCompress, OutputBufferTooSmall) {
    const Bytes input = textBytes(330000);
    const Bytes serial = compressStream(input, 1);
    for (int threads : {1, 8}) {
        for (size_t room : {serial.size(), serial.size() - 1, size_t{100}, size_t{0}}) {
            Bytes dest(room + 1, 0xEE);
            unsigned int len = static_cast<unsigned int>(room);
            int rc = jxParallelBuffToBuffCompress(dest.data(), &len, input.data(),
                                                  static_cast<unsigned int>(input.size()), 1, 0, 0, threads);
            if (room == serial.size()) {
                EXPECT_EQ(rc, JX_OK);
                EXPECT_EQ(len, serial.size());
                EXPECT_TRUE(std::equal(serial.begin(), serial.end(), dest.begin()));
            } else {
                EXPECT_EQ(rc, JX_OUTBUFF_FULL) << room;
                EXPECT_EQ(len, room);
            }
            EXPECT_EQ(dest[room], 0xEE) << "wrote past the end, room " << room;
        }
    }
}

TEST(ParallelCompress, FileFailures) {
    const Bytes input = textBytes(250000);

    FILE *in = fileHolding(input);
    FILE *out = std::tmpfile();

    // An error indicator already set: a write to a stream open for reading.
    FILE *readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    std::fputc('x', readOnly);
    ASSERT_TRUE(std::ferror(readOnly));
    unsigned long long bytesIn = 5, bytesOut = 5;
    EXPECT_EQ(jxParallelCompressFile(readOnly, out, 1, 0, 0, 2, &bytesIn, &bytesOut), JX_IO_ERROR);
    EXPECT_EQ(bytesIn, 0u);
    EXPECT_EQ(bytesOut, 0u);
    std::fclose(readOnly);

    // Reading fails: the input is open for writing only.  The failed FILE
    // carries the error indicator, and errno is the failed call's.
    FILE *writeOnly = std::fopen("/dev/null", "w");
    ASSERT_NE(writeOnly, nullptr);
    for (int threads : {1, 3}) {
        std::clearerr(writeOnly);
        errno = 0;
        EXPECT_EQ(jxParallelCompressFile(writeOnly, out, 1, 0, 0, threads, nullptr, nullptr), JX_IO_ERROR);
        EXPECT_TRUE(std::ferror(writeOnly));
        EXPECT_FALSE(std::ferror(out));
        EXPECT_EQ(errno, EBADF);
    }
    std::fclose(writeOnly);

    // Writing fails: the device is full.
    FILE *full = std::fopen("/dev/full", "w");
    if (full != nullptr) {
        for (int threads : {1, 3}) {
            std::rewind(in);
            std::clearerr(full);
            errno = 0;
            EXPECT_EQ(jxParallelCompressFile(in, full, 1, 0, 0, threads, &bytesIn, &bytesOut), JX_IO_ERROR)
                << threads;
            EXPECT_EQ(bytesOut, 0u);
            EXPECT_TRUE(std::ferror(full));
            EXPECT_FALSE(std::ferror(in));
            EXPECT_EQ(errno, ENOSPC);
        }
        std::fclose(full);
    }
    std::fclose(in);
    std::fclose(out);
}

namespace {

// Hooks that count live blocks and refuse the request numbered failAt.
struct CountingHooks {
    int requests = 0;
    int failAt = 0;
    int live = 0;
};

void *countingAlloc(void *context, int count, int size) {
    CountingHooks *h = static_cast<CountingHooks *>(context);
    if (++h->requests == h->failAt) return nullptr;
    void *p = std::malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
    if (p != nullptr) h->live++;
    return p;
}

void countingFree(void *context, void *block) {
    static_cast<CountingHooks *>(context)->live--;
    std::free(block);
}

int compressWithHooks(const Bytes &input, int threads, CountingHooks *hooks, Bytes *out) {
    out->assign(outputRoom(input.size()), 0);
    InputSource in;
    initBufferInput(&in, input.data(), input.size());
    ByteSink sink{nullptr, out->data(), out->size(), 0, JX_OK, 0};
    ParallelSettings settings{1, 0, 0, threads, countingAlloc, countingFree, hooks};
    int rc = compressParallel(settings, &in, &sink);
    out->resize(sink.written);
    return rc;
}

}  // namespace

// Starting needs the bookkeeping, the staging buffer and the coordinator's
// state: with one thread a full work set (the state and its four areas),
// with workers a small state (and its few output bytes) and the first
// block's input area.  Without any of them the result is JX_MEM_ERROR.  A
// later allocation that fails, a worker's work set, a further input area or
// a piece of the coded store, only means fewer threads or fewer blocks in
// flight: the output stays the same.
// Nothing is ever left allocated.
TEST(ParallelCompress, AllocationFailures) {
    const Bytes input = concat({textBytes(200000), randomBytes(150000, 2), textBytes(100000)});
    const Bytes serial = compressStream(input, 1);
    struct Setting {
        int threads;
        int neededToStart;
    };
    for (Setting setting : {Setting{1, 7}, Setting{3, 5}}) {
        CountingHooks all;
        Bytes out;
        ASSERT_EQ(compressWithHooks(input, setting.threads, &all, &out), JX_OK);
        EXPECT_EQ(out, serial);
        EXPECT_EQ(all.live, 0);
        ASSERT_GE(all.requests, setting.neededToStart);
        // With workers, at least one worker's work set, a piece of the
        // coded store and a further input area.
        if (setting.threads > 1) {
            ASSERT_GE(all.requests, setting.neededToStart + 5 + 1 + 1);
        }

        for (int failAt = 1; failAt <= all.requests; failAt++) {
            CountingHooks hooks;
            hooks.failAt = failAt;
            int rc = compressWithHooks(input, setting.threads, &hooks, &out);
            if (failAt <= setting.neededToStart) {
                EXPECT_EQ(rc, JX_MEM_ERROR) << setting.threads << " threads, request " << failAt;
            } else {
                EXPECT_EQ(rc, JX_OK) << setting.threads << " threads, request " << failAt;
                EXPECT_EQ(out, serial) << setting.threads << " threads, request " << failAt;
            }
            EXPECT_EQ(hooks.live, 0) << setting.threads << " threads, request " << failAt;
        }
    }
}

// Bit strings of every length up to a few words, joined at every offset
// through a staging buffer small enough to be flushed mid-string, against a
// join done one bit at a time.
TEST(BitJoin, JoinsAtAnyBitOffset) {
    Bytes expected, got(4096);
    std::vector<bool> bits;
    ByteSink sink{nullptr, got.data(), got.size(), 0, JX_OK, 0};
    uint8_t staging[16];
    BitJoin join;
    initBitJoin(&join, &sink, staging, sizeof staging);

    uint32_t x = 99;
    for (int piece = 0; piece < 300; piece++) {
        x = x * 1664525u + 1013904223u;
        uint64_t length = (x >> 8) % 150;
        Bytes bytes((length + 7) / 8 + 1, 0);
        for (uint64_t i = 0; i < length; i++) {
            x = x * 1664525u + 1013904223u;
            bool bit = (x >> 30) & 1;
            bits.push_back(bit);
            if (bit) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
        appendBits(&join, bytes.data(), length);
    }
    finishBitJoin(&join);

    expected.assign((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) expected[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    ASSERT_EQ(sink.failure, JX_OK);
    got.resize(sink.written);
    EXPECT_EQ(got, expected);
}
