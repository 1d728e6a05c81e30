// Failures around the library: every allocation that can fail, failing at
// every point in turn, and FILEs that cannot be written or that shrink
// while they are read.  After each failure the right code must come back and
// nothing may stay allocated.
//
// Allocation failures reach the stream functions through their hooks.  The
// one-shot functions and the file layer allocate with the default hooks and
// malloc, so for those this program replaces malloc itself, counting and
// failing the requests made while a test has armed it.  Sanitizer runtimes
// own malloc, so those tests are skipped in sanitizer builds, where the
// hook-based tests run under the leak checker instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "support/test_support.h"

using kelvo::test::Bytes;
using kelvo::test::compressStream;
using kelvo::test::concat;
using kelvo::test::decodeStream;
using kelvo::test::randomBytes;
using kelvo::test::textBytes;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELVO_SANITIZER_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_SANITIZER_MALLOC 1
#endif

// ------------------------------------------------------------ malloc

namespace {

// Requests made while armed are counted; the failAt-th (from 1) fails, and
// with failAfter every later one too.  Blocks obtained while armed are
// remembered until freed, in a fixed table so that the bookkeeping itself
// never allocates.
struct MallocFaults {
    bool armed = false;
    long failAt = 0;
    bool failAfter = false;
    long requests = 0;
    long failures = 0;
    static constexpr int TRACK_MAX = 4096;
    void *live[TRACK_MAX];
    int liveCount = 0;
    bool overflow = false;
};

MallocFaults mallocFaults;

}  // namespace

#if !defined(KELVO_SANITIZER_MALLOC)
constexpr bool MALLOC_REPLACED = true;

namespace {

// The parallel functions allocate on their workers too: the bookkeeping
// takes a spin lock, which allocates nothing.
std::atomic_flag mallocLock = ATOMIC_FLAG_INIT;

struct MallocLocked {
    MallocLocked() {
        while (mallocLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~MallocLocked() { mallocLock.clear(std::memory_order_release); }
};

bool mallocShouldFail() {
    MallocFaults &m = mallocFaults;
    if (!m.armed) return false;
    MallocLocked locked;
    long n = ++m.requests;
    bool fail = m.failAt > 0 && (n == m.failAt || (m.failAfter && n > m.failAt));
    if (fail) {
        m.failures++;
        errno = ENOMEM;  // as a real failure leaves it (the C runtime's own callers check)
    }
    return fail;
}

void trackBlock(void *p) {
    MallocFaults &m = mallocFaults;
    if (p == nullptr || !m.armed) return;
    MallocLocked locked;
    if (m.liveCount == MallocFaults::TRACK_MAX) {
        m.overflow = true;
        return;
    }
    m.live[m.liveCount++] = p;
}

void untrackBlock(void *p) {
    MallocFaults &m = mallocFaults;
    MallocLocked locked;
    for (int i = m.liveCount - 1; i >= 0; i--) {
        if (m.live[i] == p) {
            m.live[i] = m.live[--m.liveCount];
            return;
        }
    }
}

}  // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

void *malloc(size_t size) noexcept {
    if (mallocShouldFail()) return nullptr;
    void *p = __libc_malloc(size);
    trackBlock(p);
    return p;
}

void *calloc(size_t count, size_t size) noexcept {
    if (mallocShouldFail()) return nullptr;
    void *p = __libc_calloc(count, size);
    trackBlock(p);
    return p;
}

void *realloc(void *block, size_t size) noexcept {
    if (mallocShouldFail()) return nullptr;
    void *p = __libc_realloc(block, size);
    if (p != nullptr || size == 0) untrackBlock(block);
    trackBlock(p);
    return p;
}

void free(void *block) noexcept {
    if (block == nullptr) return;
    untrackBlock(block);
    __libc_free(block);
}
}  // extern "C"
#else
constexpr bool MALLOC_REPLACED = false;
#endif

namespace {

// Arms the replaced malloc for the lifetime of the object; everything that
// must be released has to be released before it is disarmed.
struct ArmedMalloc {
    ArmedMalloc(long failAt, bool failAfter) {
        MallocFaults &m = mallocFaults;
        m.failAt = failAt;
        m.failAfter = failAfter;
        m.requests = 0;
        m.failures = 0;
        m.liveCount = 0;
        m.overflow = false;
        m.armed = true;
    }
    ~ArmedMalloc() { disarm(); }
    void disarm() { mallocFaults.armed = false; }
    long requests() const { return mallocFaults.requests; }
    long failures() const { return mallocFaults.failures; }
    int live() const { return mallocFaults.overflow ? -1 : mallocFaults.liveCount; }
};

// Whether this program's malloc is the one called: a sanitizer runtime or
// valgrind puts its own in its place.
bool mallocIsOurs() {
    if (!MALLOC_REPLACED) return false;
    void *(*volatile probe)(size_t) = std::malloc;  // not to be optimised away
    ArmedMalloc armed(1, false);
    void *p = probe(16);
    armed.disarm();
    std::free(p);
    return p == nullptr;
}

#define REQUIRE_REPLACED_MALLOC() \
    if (!mallocIsOurs()) GTEST_SKIP() << "malloc belongs to a sanitizer runtime or valgrind here"

// ------------------------------------------------------------ stream hooks

// The stream hooks: request k (from 1) fails, and with failAfter every later
// one; the blocks handed out are remembered with their sizes until freed.
struct FaultHooks {
    int failAt = 0;
    bool failAfter = false;
    std::vector<int> requests;
    std::map<void *, int> live;
    int strangeFrees = 0;  // releases of blocks this hook never gave out
};

void *faultAlloc(void *context, int count, int size) {
    auto *h = static_cast<FaultHooks *>(context);
    h->requests.push_back(count * size);
    int n = static_cast<int>(h->requests.size());
    if (h->failAt > 0 && (n == h->failAt || (h->failAfter && n > h->failAt))) return nullptr;
    void *p = std::malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
    if (p != nullptr) h->live[p] = count * size;
    return p;
}

void faultFree(void *context, void *block) {
    auto *h = static_cast<FaultHooks *>(context);
    auto it = h->live.find(block);
    if (it == h->live.end()) {
        h->strangeFrees++;
        return;
    }
    h->live.erase(it);
    std::free(block);
}

void useHooks(JxStream &strm, FaultHooks &h) {
    strm.allocFn = faultAlloc;
    strm.freeFn = faultFree;
    strm.allocContext = &h;
}

int blockUnit(int level) { return level * 100000; }

// The requests a compression stream makes: its state, then four areas.
std::vector<int> compressRequests(int level, int stateSize) {
    int n = blockUnit(level);
    return {stateSize, n + 20, 2 * n + 40, 4 * n, 262148};
}

// The decoder's arrays after its state, by mode.
std::vector<int> decoderArrays(int level, int lowMemory) {
    int n = blockUnit(level);
    if (lowMemory) return {2 * n, (n + 1) / 2};
    return {4 * n};
}

// Compresses everything with hooks that never fail, through every action.
Bytes compressWithHooks(FaultHooks &h, const Bytes &input, int level) {
    JxStream strm{};
    useHooks(strm, h);
    EXPECT_EQ(jxCompressInit(&strm, level, 0, 0), JX_OK);
    Bytes out;
    Bytes buffer(1 << 16);
    size_t pos = 0;
    auto drive = [&](size_t end, int action, int until) {
        int r;
        do {
            strm.nextIn = input.data() + pos;
            strm.availIn = static_cast<unsigned>(end - pos);
            strm.nextOut = buffer.data();
            strm.availOut = static_cast<unsigned>(buffer.size());
            r = jxCompress(&strm, action);
            pos = static_cast<size_t>(strm.nextIn - input.data());
            out.insert(out.end(), buffer.data(), strm.nextOut);
        } while (r != until && r >= 0);
        EXPECT_EQ(r, until);
    };
    drive(input.size() / 3, JX_ACTION_RUN, JX_RUNNING);
    drive(input.size() / 2, JX_ACTION_FLUSH, JX_RUNNING);
    drive(input.size(), JX_ACTION_FINISH, JX_END_OF_STREAM);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    return out;
}

// Compresses everything with one finish call through an initialised record.
Bytes finishAll(JxStream &strm, const Bytes &input) {
    Bytes out(input.size() + input.size() / 10 + 1000);
    strm.nextIn = input.data();
    strm.availIn = static_cast<unsigned>(input.size());
    strm.nextOut = out.data();
    strm.availOut = static_cast<unsigned>(out.size());
    EXPECT_EQ(jxCompress(&strm, JX_ACTION_FINISH), JX_END_OF_STREAM);
    out.erase(out.end() - strm.availOut, out.end());
    return out;
}

// Decompresses a whole stream with hooks, one small piece at a time.
int decompressWithHooks(FaultHooks &h, const Bytes &stream, int lowMemory, Bytes *output) {
    JxStream strm{};
    useHooks(strm, h);
    int r = jxDecompressInit(&strm, 0, lowMemory);
    if (r != JX_OK) return r;
    Bytes buffer(4096);
    size_t pos = 0;
    do {
        strm.nextIn = stream.data() + pos;
        strm.availIn = static_cast<unsigned>(std::min<size_t>(stream.size() - pos, 777));
        strm.nextOut = buffer.data();
        strm.availOut = static_cast<unsigned>(buffer.size());
        r = jxDecompress(&strm);
        pos = static_cast<size_t>(strm.nextIn - stream.data());
        output->insert(output->end(), buffer.data(), strm.nextOut);
    } while (r == JX_OK && (pos < stream.size() || strm.nextOut != buffer.data()));
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    return r;
}

}  // namespace

// ------------------------------------------------------------ compression init

TEST(FaultInjection, CompressInitFailsCleanlyAtEveryRequest) {
    const Bytes input = textBytes(3000);
    for (int level = 1; level <= 9; level++) {
        FaultHooks clean;
        Bytes pieces = compressWithHooks(clean, input, level);
        EXPECT_EQ(decodeStream(pieces, 0).output, input);
        ASSERT_EQ(clean.requests.size(), 5u) << level;
        const Bytes oneCall = compressStream(input, level);
        const int stateSize = clean.requests[0];
        EXPECT_EQ(clean.requests, compressRequests(level, stateSize)) << level;
        EXPECT_TRUE(clean.live.empty());

        for (bool failAfter : {false, true}) {
            for (int k = 1; k <= 5; k++) {
                SCOPED_TRACE("level " + std::to_string(level) + ", request " + std::to_string(k) +
                             (failAfter ? " and after" : ""));
                FaultHooks h;
                h.failAt = k;
                h.failAfter = failAfter;
                JxStream strm{};
                useHooks(strm, h);
                int untouched = 0;
                strm.state = &untouched;
                EXPECT_EQ(jxCompressInit(&strm, level, 0, 0), JX_MEM_ERROR);
                // Once the state exists, all four areas are always asked for.
                EXPECT_EQ(h.requests.size(), k == 1 ? 1u : 5u);
                EXPECT_TRUE(h.live.empty()) << h.live.size() << " blocks kept";
                EXPECT_EQ(h.strangeFrees, 0);
                EXPECT_EQ(strm.state, &untouched);
                EXPECT_EQ(strm.allocFn, faultAlloc);

                // The record is as good as new: the next init works.
                h.failAt = 0;
                strm.state = nullptr;
                ASSERT_EQ(jxCompressInit(&strm, level, 0, 0), JX_OK);
                EXPECT_EQ(finishAll(strm, input), oneCall);
                EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
                EXPECT_TRUE(h.live.empty());
            }
        }
    }
}

TEST(FaultInjection, CompressingAllocatesNothingAfterInit) {
    // Several blocks, a flush and a finish: still only the five requests.
    const Bytes input = textBytes(450000);
    FaultHooks h;
    Bytes packed = compressWithHooks(h, input, 1);
    EXPECT_EQ(h.requests.size(), 5u);
    EXPECT_TRUE(h.live.empty());
    EXPECT_EQ(decodeStream(packed, 0).output, input);
}

// ------------------------------------------------------------ decompression

TEST(FaultInjection, DecompressInitFailsCleanly) {
    for (int lowMemory : {0, 1}) {
        FaultHooks h;
        h.failAt = 1;
        JxStream strm{};
        useHooks(strm, h);
        int untouched = 0;
        strm.state = &untouched;
        EXPECT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_MEM_ERROR);
        EXPECT_EQ(h.requests.size(), 1u);
        EXPECT_TRUE(h.live.empty());
        EXPECT_EQ(strm.state, &untouched);
    }
}

TEST(FaultInjection, DecoderArraysFailAtTheLevelDigitInBothModes) {
    const Bytes input = textBytes(5000);
    for (int level = 1; level <= 9; level++) {
        const Bytes stream = compressStream(input, level);
        for (int lowMemory : {0, 1}) {
            FaultHooks clean;
            Bytes output;
            ASSERT_EQ(decompressWithHooks(clean, stream, lowMemory, &output), JX_END_OF_STREAM);
            ASSERT_EQ(output, input);
            ASSERT_GE(clean.requests.size(), 1u);
            std::vector<int> arrays(clean.requests.begin() + 1, clean.requests.end());
            EXPECT_EQ(arrays, decoderArrays(level, lowMemory)) << level;
            EXPECT_TRUE(clean.live.empty());

            const int total = static_cast<int>(clean.requests.size());
            for (bool failAfter : {false, true}) {
                for (int k = 2; k <= total; k++) {
                    SCOPED_TRACE("level " + std::to_string(level) + ", lowMemory " +
                                 std::to_string(lowMemory) + ", request " + std::to_string(k) +
                                 (failAfter ? " and after" : ""));
                    FaultHooks h;
                    h.failAt = k;
                    h.failAfter = failAfter;
                    JxStream strm{};
                    useHooks(strm, h);
                    ASSERT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
                    Bytes out(1 << 16);
                    strm.nextOut = out.data();
                    strm.availOut = static_cast<unsigned>(out.size());
                    // Nothing is asked for before the level digit...
                    strm.nextIn = stream.data();
                    strm.availIn = 3;
                    EXPECT_EQ(jxDecompress(&strm), JX_OK);
                    EXPECT_EQ(h.requests.size(), 1u);
                    // ...and the digit is where the failure shows.
                    strm.availIn = static_cast<unsigned>(stream.size() - 3);
                    EXPECT_EQ(jxDecompress(&strm), JX_MEM_ERROR);
                    EXPECT_EQ(strm.totalIn, 4u);
                    EXPECT_EQ(strm.totalOut, 0u);
                    // Both low-memory arrays are asked for, whichever fails.
                    EXPECT_EQ(static_cast<int>(h.requests.size()), total);
                    // Asking again must neither crash nor lose what was
                    // obtained; whatever it answers, the end releases all.
                    int again = jxDecompress(&strm);
                    EXPECT_NE(again, JX_OK);
                    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
                    EXPECT_TRUE(h.live.empty()) << h.live.size() << " blocks kept";
                    EXPECT_EQ(h.strangeFrees, 0);
                    EXPECT_EQ(strm.state, nullptr);
                }
            }
        }
    }
}

TEST(FaultInjection, EndingAnywhereReleasesEverything) {
    // A stream abandoned after each piece of its input, in both directions.
    const Bytes input = textBytes(250000);
    const Bytes stream = compressStream(input, 1);
    for (int lowMemory : {0, 1}) {
        for (size_t cut = 0; cut <= stream.size(); cut += stream.size() / 7 + 1) {
            FaultHooks h;
            JxStream strm{};
            useHooks(strm, h);
            ASSERT_EQ(jxDecompressInit(&strm, 0, lowMemory), JX_OK);
            Bytes out(1000);
            strm.nextIn = stream.data();
            strm.availIn = static_cast<unsigned>(cut);
            strm.nextOut = out.data();
            strm.availOut = static_cast<unsigned>(out.size());
            jxDecompress(&strm);
            EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
            EXPECT_TRUE(h.live.empty()) << cut;
        }
    }
    for (size_t cut = 0; cut <= input.size(); cut += input.size() / 5 + 1) {
        FaultHooks h;
        JxStream strm{};
        useHooks(strm, h);
        ASSERT_EQ(jxCompressInit(&strm, 1, 0, 0), JX_OK);
        Bytes out(100);
        strm.nextIn = input.data();
        strm.availIn = static_cast<unsigned>(cut);
        strm.nextOut = out.data();
        strm.availOut = static_cast<unsigned>(out.size());
        jxCompress(&strm, JX_ACTION_RUN);
        EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
        EXPECT_TRUE(h.live.empty()) << cut;
    }
}

// ------------------------------------------------------------ one-shot functions

TEST(FaultInjection, OneShotCompressFailsAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = textBytes(20000);
    Bytes dest(30000);
    for (bool failAfter : {false, true}) {
        for (long k = 1;; k++) {
            unsigned destLen = static_cast<unsigned>(dest.size());
            ArmedMalloc armed(k, failAfter);
            int r = jxBuffToBuffCompress(dest.data(), &destLen, input.data(),
                                         static_cast<unsigned>(input.size()), 3, 0, 0);
            armed.disarm();
            EXPECT_EQ(armed.live(), 0) << k;
            if (armed.failures() == 0) {
                EXPECT_EQ(r, JX_OK);
                EXPECT_EQ(k, 6) << "the state and four areas";
                break;
            }
            EXPECT_EQ(r, JX_MEM_ERROR) << k;
            EXPECT_EQ(destLen, dest.size()) << k;
            ASSERT_LT(k, 100);
        }
    }
}

TEST(FaultInjection, OneShotDecompressFailsAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = textBytes(20000);
    const Bytes stream = compressStream(input, 2);
    Bytes dest(input.size());
    for (int lowMemory : {0, 1}) {
        for (long k = 1;; k++) {
            unsigned destLen = static_cast<unsigned>(dest.size());
            ArmedMalloc armed(k, false);
            int r = jxBuffToBuffDecompress(dest.data(), &destLen, stream.data(),
                                           static_cast<unsigned>(stream.size()), lowMemory, 0);
            armed.disarm();
            EXPECT_EQ(armed.live(), 0) << k;
            if (armed.failures() == 0) {
                EXPECT_EQ(r, JX_OK);
                EXPECT_EQ(dest, input);
                EXPECT_EQ(k, lowMemory ? 4 : 3);
                break;
            }
            // The state's failure is reported as such; a failure inside the
            // stream, the arrays' included, is the one-shot's general code.
            EXPECT_EQ(r, k == 1 ? JX_MEM_ERROR : JX_SEQUENCE_ERROR) << k;
            EXPECT_EQ(destLen, dest.size());
            ASSERT_LT(k, 100);
        }
    }
}

// ------------------------------------------------------------ file layer

namespace {

struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/kelvo_fault_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

void writeFile(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

}  // namespace

TEST(FaultInjection, FileWriterFailsAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = textBytes(120000);
    const Bytes expected = compressStream(input, 1);
    TempFile file;
    for (long k = 1;; k++) {
        FILE *f = std::fopen(file.path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);  // keep stdio's buffer out of the count
        int openError = 1, writeError = 1, closeError = 1;
        unsigned in = 0, out = 0;
        ArmedMalloc armed(k, false);
        JxFile *h = jxWriteOpen(&openError, f, 1, 0, 0);
        if (h != nullptr) {
            jxWrite(&writeError, h, input.data(), static_cast<int>(input.size()));
            jxWriteClose(&closeError, h, 0, &in, &out);
        }
        armed.disarm();
        std::fclose(f);
        EXPECT_EQ(armed.live(), 0) << k;
        if (armed.failures() == 0) {
            EXPECT_EQ(k, 7) << "the handle, the state and four areas";
            EXPECT_EQ(writeError, JX_OK);
            EXPECT_EQ(closeError, JX_OK);
            EXPECT_EQ(out, expected.size());
            break;
        }
        EXPECT_EQ(h, nullptr) << k;
        EXPECT_EQ(openError, JX_MEM_ERROR) << k;
        ASSERT_LT(k, 100);
    }
}

TEST(FaultInjection, FileReaderFailsAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = textBytes(120000);
    TempFile file;
    writeFile(file.path, compressStream(input, 1));
    for (int lowMemory : {0, 1}) {
        for (long k = 1;; k++) {
            FILE *f = std::fopen(file.path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IONBF, 0);
            int openError = 1, readError = 1;
            Bytes out(input.size() + 10);
            int n = -1;
            ArmedMalloc armed(k, false);
            JxFile *h = jxReadOpen(&openError, f, 0, lowMemory, nullptr, 0);
            if (h != nullptr) {
                n = jxRead(&readError, h, out.data(), static_cast<int>(out.size()));
                jxReadClose(nullptr, h);
            }
            armed.disarm();
            std::fclose(f);
            EXPECT_EQ(armed.live(), 0) << k;
            if (armed.failures() == 0) {
                EXPECT_EQ(k, lowMemory ? 5 : 4) << "the handle, the state and the arrays";
                EXPECT_EQ(readError, JX_END_OF_STREAM);
                ASSERT_EQ(n, static_cast<int>(input.size()));
                out.resize(input.size());
                EXPECT_EQ(out, input);
                break;
            }
            if (k <= 2) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(openError, JX_MEM_ERROR) << k;
            } else {
                EXPECT_EQ(openError, JX_OK);
                EXPECT_EQ(readError, JX_MEM_ERROR) << k;
                EXPECT_EQ(n, 0);
            }
            ASSERT_LT(k, 100);
        }
    }
}

TEST(FaultInjection, StdioHandlesFailWithoutLeaks) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = textBytes(50000);
    TempFile file;
    writeFile(file.path, compressStream(input, 1));
    TempFile target;
    // Every request in turn, for a writer by path, a reader by path (both
    // modes) and a reader by descriptor; a failure may be at any call, but
    // each ends with nothing allocated and, when no request failed, the
    // right bytes.
    for (int kind = 0; kind < 4; kind++) {
        for (long k = 1;; k++) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", request " + std::to_string(k));
            Bytes out(input.size() + 10);
            long got = -2;
            int fd = kind == 3 ? open(file.path.c_str(), O_RDONLY) : -1;
            ArmedMalloc armed(k, false);
            JxFile *h = kind == 0   ? jxopen(target.path.c_str(), "w1")
                        : kind == 3 ? jxdopen(fd, "r")
                                    : jxopen(file.path.c_str(), kind == 1 ? "r" : "rs");
            if (h != nullptr) {
                if (kind == 0) {
                    got = jxwrite(h, input.data(), static_cast<int>(input.size()));
                } else {
                    got = 0;
                    int n;
                    while ((n = jxread(h, out.data() + got, static_cast<int>(out.size() - got))) > 0) got += n;
                    if (n < 0) got = -1;
                }
                jxclose(h);
            }
            armed.disarm();
            if (kind == 3 && h == nullptr) close(fd);
            EXPECT_EQ(armed.live(), 0);
            if (armed.failures() == 0) {
                ASSERT_NE(h, nullptr);
                if (kind == 0) {
                    EXPECT_EQ(got, static_cast<long>(input.size()));
                    FILE *f = std::fopen(target.path.c_str(), "rb");
                    ASSERT_NE(f, nullptr);
                    Bytes packed(200000);
                    packed.resize(std::fread(packed.data(), 1, packed.size(), f));
                    std::fclose(f);
                    EXPECT_EQ(decodeStream(packed, 0).output, input);
                } else {
                    ASSERT_EQ(got, static_cast<long>(input.size()));
                    out.resize(input.size());
                    EXPECT_EQ(out, input);
                }
                break;
            }
            // A failed request of stdio's own buffer only makes the FILE
            // unbuffered; whatever a reader did deliver must be right.
            if (kind != 0 && got > 0) {
                EXPECT_EQ(got, static_cast<long>(input.size()));
                EXPECT_EQ(std::memcmp(out.data(), input.data(), static_cast<size_t>(got)), 0);
            }
            ASSERT_LT(k, 200);
        }
    }
}

// ------------------------------------------------------------ FILE failures

TEST(FaultInjection, WriterOnAFullDevice) {
    // Enough to fill blocks and write chunks from jxWrite itself, and so
    // little that only the close writes: both must report the failure,
    // keep the handle, and let an abandoning close release it.
    for (size_t size : {size_t{700000}, size_t{10}}) {
        SCOPED_TRACE(size);
        const Bytes input = textBytes(size);
        FILE *f = std::fopen("/dev/full", "wb");
        ASSERT_NE(f, nullptr);
        int error = 1;
        JxFile *h = jxWriteOpen(&error, f, 1, 0, 0);
        ASSERT_NE(h, nullptr);
        int failures = 0;
        for (size_t pos = 0; pos < input.size(); pos += 50000) {
            int n = static_cast<int>(std::min<size_t>(50000, input.size() - pos));
            jxWrite(&error, h, input.data() + pos, n);
            if (error != JX_OK) {
                EXPECT_EQ(error, JX_IO_ERROR);
                failures++;
            }
        }
        if (size > 100000)
            EXPECT_GT(failures, 0) << "full blocks reach the FILE while writing";
        else
            EXPECT_EQ(failures, 0);
        unsigned in = 1, out = 1;
        jxWriteClose(&error, h, 0, &in, &out);
        ASSERT_EQ(error, JX_IO_ERROR) << "a close that succeeds has released the handle";
        jxWriteClose(&error, h, 1, &in, &out);
        EXPECT_EQ(error, JX_OK);
        std::fclose(f);
    }
    // The stdio-style layer says -1 or nothing, and leaves nothing behind.
    JxFile *h = jxopen("/dev/full", "w1");
    ASSERT_NE(h, nullptr);
    const Bytes input = textBytes(300000);
    EXPECT_EQ(jxwrite(h, input.data(), static_cast<int>(input.size())), -1);
    jxclose(h);
}

namespace {

// Ignores SIGPIPE while alive, so a write to a closed pipe fails with EPIPE.
struct IgnoredSigpipe {
    struct sigaction previous {};
    IgnoredSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

}  // namespace

TEST(FaultInjection, WriterIntoAClosedPipe) {
    IgnoredSigpipe ignored;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE *f = fdopen(fds[1], "wb");
    ASSERT_NE(f, nullptr);
    int error = 1;
    JxFile *h = jxWriteOpen(&error, f, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    const Bytes input = textBytes(400000);
    errno = 0;
    jxWrite(&error, h, input.data(), static_cast<int>(input.size()));
    int writeErrno = errno;
    EXPECT_EQ(error, JX_IO_ERROR);
    EXPECT_EQ(writeErrno, EPIPE);
    // Later writes and the finishing close refuse; abandoning releases.
    jxWrite(&error, h, input.data(), 100);
    EXPECT_EQ(error, JX_IO_ERROR);
    jxWriteClose(&error, h, 0, nullptr, nullptr);
    ASSERT_EQ(error, JX_IO_ERROR);
    jxWriteClose(&error, h, 1, nullptr, nullptr);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);

    // The same through a descriptor handle: -1, then a quiet close.
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    JxFile *w = jxdopen(fds[1], "w1");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(jxwrite(w, input.data(), static_cast<int>(input.size())), -1);
    jxclose(w);
}

TEST(FaultInjection, ReaderOfAPipeThatEndsEarly) {
    const Bytes input = textBytes(300000);
    const Bytes stream = compressStream(input, 1);
    for (size_t cut : {size_t{0}, size_t{3}, stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            size_t done = 0;
            while (done < cut) {
                ssize_t n = write(fds[1], stream.data() + done, cut - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fds[1]);
        });
        FILE *f = fdopen(fds[0], "rb");
        ASSERT_NE(f, nullptr);
        int error = 1;
        JxFile *h = jxReadOpen(&error, f, 0, 0, nullptr, 0);
        ASSERT_NE(h, nullptr);
        Bytes out(8192);
        size_t delivered = 0;
        for (int calls = 0;; calls++) {
            ASSERT_LT(calls, 10000) << "the reader never sees the end";
            int n = jxRead(&error, h, out.data(), static_cast<int>(out.size()));
            if (error != JX_OK) break;
            ASSERT_EQ(std::memcmp(out.data(), input.data() + delivered, static_cast<size_t>(n)), 0);
            delivered += static_cast<size_t>(n);
        }
        writer.join();
        EXPECT_EQ(error, JX_UNEXPECTED_EOF);
        EXPECT_LT(delivered, input.size());
        jxReadClose(&error, h);
        EXPECT_EQ(error, JX_OK);
        std::fclose(f);
    }
}

TEST(FaultInjection, FileTruncatedUnderTheReader) {
    const Bytes input = textBytes(1000000);
    const Bytes stream = compressStream(input, 1);
    TempFile file;
    writeFile(file.path, stream);
    for (int lowMemory : {0, 1}) {
        for (off_t newSize : {off_t{0}, static_cast<off_t>(stream.size() * 3 / 5)}) {
            SCOPED_TRACE(std::to_string(lowMemory) + " " + std::to_string(newSize));
            writeFile(file.path, stream);
            FILE *f = std::fopen(file.path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            int error = 1;
            JxFile *h = jxReadOpen(&error, f, 0, lowMemory, nullptr, 0);
            ASSERT_NE(h, nullptr);
            Bytes out(50000);
            size_t delivered = 0;
            // A block and a half, then the file shrinks behind the reader.
            while (delivered < 150000) {
                int n = jxRead(&error, h, out.data(), static_cast<int>(out.size()));
                ASSERT_EQ(error, JX_OK);
                ASSERT_EQ(std::memcmp(out.data(), input.data() + delivered, static_cast<size_t>(n)), 0);
                delivered += static_cast<size_t>(n);
            }
            ASSERT_EQ(truncate(file.path.c_str(), newSize), 0);
            for (int calls = 0;; calls++) {
                ASSERT_LT(calls, 10000) << "the reader never sees the end";
                int n = jxRead(&error, h, out.data(), static_cast<int>(out.size()));
                if (error != JX_OK) break;
                ASSERT_EQ(std::memcmp(out.data(), input.data() + delivered, static_cast<size_t>(n)), 0);
                delivered += static_cast<size_t>(n);
            }
            EXPECT_EQ(error, JX_UNEXPECTED_EOF);
            EXPECT_LT(delivered, input.size());
            // Asking again gives the same answer and touches nothing.
            EXPECT_EQ(jxRead(&error, h, out.data(), 10), 0);
            EXPECT_EQ(error, JX_UNEXPECTED_EOF);
            jxReadClose(&error, h);
            EXPECT_EQ(error, JX_OK);
            std::fclose(f);
        }
    }
}

TEST(FaultInjection, ReaderOfAFileThatCannotBeRead) {
    // A FILE open only for writing, and a directory: reading fails.  The
    // reader's end-of-file probe sees the failure first as the end of the
    // file; from then on the error indicator makes it JX_IO_ERROR.
    TempFile file;
    writeFile(file.path, compressStream(textBytes(1000), 1));
    for (const char *path : {file.path.c_str(), "/tmp"}) {
        SCOPED_TRACE(path);
        FILE *f = std::fopen(path, path == file.path.c_str() ? "ab" : "rb");
        ASSERT_NE(f, nullptr);
        int error = 1;
        JxFile *h = jxReadOpen(&error, f, 0, 0, nullptr, 0);
        ASSERT_NE(h, nullptr);
        Bytes out(100);
        EXPECT_EQ(jxRead(&error, h, out.data(), 100), 0);
        EXPECT_TRUE(error == JX_IO_ERROR || error == JX_UNEXPECTED_EOF) << error;
        EXPECT_NE(std::ferror(f), 0);
        EXPECT_EQ(jxRead(&error, h, out.data(), 100), 0);
        EXPECT_EQ(error, JX_IO_ERROR);
        jxReadClose(&error, h);
        EXPECT_EQ(error, JX_OK);
        std::fclose(f);
    }
}

// ------------------------------------------------------------ parallel functions

namespace {

// The C runtime keeps the stacks of ended threads, with blocks of its own,
// for the threads that come after: they are made here, unarmed, so that
// they are not taken for blocks the library left behind.
void warmThreadStacks(int threads) {
    std::vector<std::thread> started;
    for (int i = 0; i < threads + 1; i++) started.emplace_back([] {});
    for (std::thread &t : started) t.join();
}

}  // namespace

// They allocate with the default hooks, on the calling thread and on their
// workers, and a thread's start allocates too: whichever request fails, the
// result is the serial path's (from fewer threads, down to the calling
// thread alone) or JX_MEM_ERROR, and nothing stays allocated.  With workers
// the order of the requests varies from run to run, so each run fails the
// k-th request of its own order until a run meets no failure.

TEST(FaultInjection, ParallelBufferFunctionsFailAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes input = concat({textBytes(150000), randomBytes(60000, 31), textBytes(90000)});
    const Bytes stream = compressStream(input, 1);
    Bytes packed(input.size() + input.size() / 100 + 600), back(input.size());
    for (int threads : {1, 4}) {
        bool finished = false;
        warmThreadStacks(threads);
        for (long k = 1; k < 3000 && !finished; k++) {
            unsigned packedLen = static_cast<unsigned>(packed.size());
            ArmedMalloc armed(k, false);
            int r = jxParallelBuffToBuffCompress(packed.data(), &packedLen, input.data(),
                                                 static_cast<unsigned>(input.size()), 1, 0, 0, threads);
            armed.disarm();
            EXPECT_EQ(armed.live(), 0) << threads << " threads, request " << k;
            if (r == JX_OK) {
                EXPECT_EQ(Bytes(packed.begin(), packed.begin() + packedLen), stream) << threads << " threads, " << k;
            } else {
                EXPECT_EQ(r, JX_MEM_ERROR) << threads << " threads, request " << k;
            }
            finished = armed.failures() == 0;
        }
        EXPECT_TRUE(finished) << threads << " threads";
        finished = false;
        for (long k = 1; k < 3000 && !finished; k++) {
            unsigned backLen = static_cast<unsigned>(back.size());
            std::fill(back.begin(), back.end(), 0);
            ArmedMalloc armed(k, false);
            int r = jxParallelBuffToBuffDecompress(back.data(), &backLen, stream.data(),
                                                   static_cast<unsigned>(stream.size()), k % 2, 0, threads);
            armed.disarm();
            EXPECT_EQ(armed.live(), 0) << threads << " threads, request " << k;
            if (r == JX_OK) {
                EXPECT_EQ(back, input) << threads << " threads, request " << k;
            } else {
                EXPECT_EQ(r, JX_MEM_ERROR) << threads << " threads, request " << k;
                EXPECT_EQ(backLen, 0u) << threads << " threads, request " << k;
            }
            finished = armed.failures() == 0;
        }
        EXPECT_TRUE(finished) << threads << " threads";
    }
}

TEST(FaultInjection, ParallelFileFunctionsFailAtEveryAllocation) {
    REQUIRE_REPLACED_MALLOC();
    const Bytes a = textBytes(120000), b = randomBytes(30000, 32);
    const Bytes both = concat({a, b});
    const Bytes streams = concat({compressStream(a, 1), compressStream(b, 2)});
    TempFile packedFile, plainFile;
    writeFile(packedFile.path, streams);
    writeFile(plainFile.path, both);
    // The FILEs get buffers of ours before the failures are armed, so that
    // stdio allocates nothing while they are.
    static char inBuffer[BUFSIZ], outBuffer[BUFSIZ];
    for (int threads : {1, 3}) {
        warmThreadStacks(threads);
        for (int compress = 0; compress <= 1; compress++) {
            bool finished = false;
            for (long k = 1; k < 3000 && !finished; k++) {
                FILE *in = std::fopen((compress ? plainFile : packedFile).path.c_str(), "rb");
                FILE *out = std::tmpfile();
                ASSERT_TRUE(in != nullptr && out != nullptr);
                std::setvbuf(in, inBuffer, _IOFBF, sizeof inBuffer);
                std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
                unsigned long long bytesIn = 0, bytesOut = 0;
                int trailing = 0;
                ArmedMalloc armed(k, false);
                int r = compress ? jxParallelCompressFile(in, out, 1, 0, 0, threads, &bytesIn, &bytesOut)
                                 : jxParallelDecompressFile(in, out, 0, 0, threads, &bytesIn, &bytesOut, &trailing);
                armed.disarm();
                EXPECT_EQ(armed.live(), 0) << threads << " threads, " << compress << ", request " << k;
                if (r == JX_OK) {
                    Bytes written(static_cast<size_t>(bytesOut));
                    std::rewind(out);
                    if (!written.empty()) {
                        EXPECT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
                    }
                    if (compress) {
                        EXPECT_EQ(decodeStream(written, 0).output, both) << threads << " threads, request " << k;
                    } else {
                        EXPECT_EQ(written, both) << threads << " threads, request " << k;
                        EXPECT_EQ(trailing, 0);
                    }
                } else {
                    EXPECT_EQ(r, JX_MEM_ERROR) << threads << " threads, " << compress << ", request " << k;
                }
                finished = armed.failures() == 0;
                std::fclose(in);
                std::fclose(out);
            }
            EXPECT_TRUE(finished) << threads << " threads, " << compress;
        }
    }
}

TEST(FaultInjection, StdioReaderOfSeveralStreamsFailsCleanly) {
    // jxread starts a new stream for each stream of the file: its start can
    // fail too, which ends the reading with -1 after the whole streams.
    REQUIRE_REPLACED_MALLOC();
    const Bytes a = textBytes(30000), b = textBytes(20000);
    TempFile file;
    writeFile(file.path, concat({compressStream(a, 1), compressStream(b, 1)}));
    bool finished = false;
    Bytes got(a.size() + b.size() + 7000), buf(7000);
    for (long k = 1; k < 200 && !finished; k++) {
        size_t have = 0;
        int n = -1;
        ArmedMalloc armed(k, false);
        JxFile *h = jxopen(file.path.c_str(), "r");
        if (h != nullptr) {
            while (have + buf.size() <= got.size() &&
                   (n = jxread(h, got.data() + have, static_cast<int>(buf.size()))) > 0)
                have += static_cast<size_t>(n);
            EXPECT_EQ(jxcloseresult(h), JX_OK);
        }
        armed.disarm();
        EXPECT_EQ(armed.live(), 0) << k;
        Bytes out(got.begin(), got.begin() + have);
        if (n == 0) {
            EXPECT_EQ(out, concat({a, b})) << k;
        } else if (h != nullptr) {
            // What came out is the first stream, or a start of it.
            EXPECT_TRUE(have <= a.size() && Bytes(a.begin(), a.begin() + have) == out) << k;
        }
        finished = armed.failures() == 0;
    }
    EXPECT_TRUE(finished);
}
