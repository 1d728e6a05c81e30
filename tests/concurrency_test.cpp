// Many independent streams and handles on many threads at once.  The
// library keeps no state outside a stream or handle, so every thread must
// get exactly the bytes a single thread gets, whatever else runs beside it;
// under ThreadSanitizer any shared state shows up as a race.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "support/test_support.h"

using kelvo::test::Bytes;
using kelvo::test::compressStream;
using kelvo::test::randomBytes;
using kelvo::test::textBytes;

namespace {

// One stream's worth of work: what to compress, how, and in what pieces.
struct Job {
    const Bytes *input;
    int level;
    int workFactor;
    int lowMemory;
    size_t inPiece;
    size_t outPiece;
};

// Compresses in pieces with the run action and a finish, as a streaming
// caller does, so that calls from different threads interleave finely.
Bytes compressInPieces(const Job &job) {
    const Bytes &input = *job.input;
    JxStream strm{};
    EXPECT_EQ(jxCompressInit(&strm, job.level, 0, job.workFactor), JX_OK);
    Bytes out;
    Bytes buffer(job.outPiece);
    size_t pos = 0;
    int r = JX_RUNNING;
    while (r != JX_END_OF_STREAM) {
        size_t offer = std::min(job.inPiece, input.size() - pos);
        bool last = pos + offer == input.size();
        strm.nextIn = input.data() + pos;
        strm.availIn = static_cast<unsigned>(offer);
        strm.nextOut = buffer.data();
        strm.availOut = static_cast<unsigned>(buffer.size());
        r = jxCompress(&strm, last ? JX_ACTION_FINISH : JX_ACTION_RUN);
        pos += offer - strm.availIn;
        out.insert(out.end(), buffer.data(), strm.nextOut);
        if (r < 0) {
            ADD_FAILURE() << "jxCompress returned " << r;
            break;
        }
    }
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    return out;
}

Bytes decompressInPieces(const Bytes &stream, const Job &job) {
    JxStream strm{};
    EXPECT_EQ(jxDecompressInit(&strm, 0, job.lowMemory), JX_OK);
    Bytes out;
    Bytes buffer(job.outPiece);
    size_t pos = 0;
    int r = JX_OK;
    while (r == JX_OK) {
        strm.nextIn = stream.data() + pos;
        strm.availIn = static_cast<unsigned>(std::min(job.inPiece, stream.size() - pos));
        unsigned offered = strm.availIn;
        strm.nextOut = buffer.data();
        strm.availOut = static_cast<unsigned>(buffer.size());
        r = jxDecompress(&strm);
        pos += offered - strm.availIn;
        out.insert(out.end(), buffer.data(), strm.nextOut);
        if (r == JX_OK && offered == strm.availIn && strm.nextOut == buffer.data()) {
            ADD_FAILURE() << "decompression stalled";
            break;
        }
    }
    EXPECT_EQ(r, JX_END_OF_STREAM);
    EXPECT_EQ(jxDecompressEnd(&strm), JX_OK);
    return out;
}

// The inputs are shared, read-only, by every thread.
struct Inputs {
    Bytes text = textBytes(150000);
    Bytes noise = randomBytes(60000, 5);
    // Long periods make the sort give up and randomise the block.
    Bytes periodic = [] {
        Bytes b(110000);
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>("abcab"[i % 5] + (i % 4093 == 0));
        return b;
    }();
};

const Inputs &inputs() {
    static const Inputs shared;
    return shared;
}

std::vector<Job> jobTable() {
    const Inputs &in = inputs();
    return {
        {&in.text, 1, 0, 0, 4096, 1000},   {&in.text, 9, 0, 1, 65536, 777},
        {&in.noise, 2, 30, 0, 1000, 5000}, {&in.noise, 5, 0, 1, 12345, 64},
        {&in.periodic, 1, 1, 0, 3000, 4096}, {&in.periodic, 3, 250, 1, 50000, 10000},
        {&in.text, 4, 100, 1, 777, 3333},  {&in.noise, 9, 1, 0, 100000, 100000},
    };
}

// The single-threaded answers, computed once: each job's stream, and the
// stream the stdio-style writer makes (it always uses work factor 30).
struct Answers {
    std::vector<Bytes> stream;
    std::vector<Bytes> stdioStream;
};

const Answers &answers() {
    static const Answers shared = [] {
        Answers a;
        for (const Job &job : jobTable()) {
            a.stream.push_back(compressStream(*job.input, job.level, job.workFactor));
            a.stdioStream.push_back(job.workFactor == 30 ? a.stream.back()
                                                         : compressStream(*job.input, job.level, 30));
        }
        return a;
    }();
    return shared;
}

Bytes readFile(const std::string &path) {
    Bytes bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Runs `work(thread)` on `threads` threads released together.
template <typename Work>
void runTogether(int threads, Work work) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            work(t);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go = true;
    for (std::thread &th : pool) th.join();
}

}  // namespace

TEST(Concurrency, StreamsOnManyThreadsMatchOneThread) {
    const std::vector<Job> jobs = jobTable();
    const std::vector<Bytes> &expected = answers().stream;
    // Pieces or one call, one thread writes the same bytes.
    ASSERT_EQ(compressInPieces(jobs[0]), expected[0]);

    // Each thread takes half the jobs, starting at a different one, so all
    // levels, modes and piece sizes run side by side, each on two threads.
    const int threads = 4;
    std::vector<std::vector<std::string>> failures(threads);
    runTogether(threads, [&](int t) {
        for (size_t i = 0; i < jobs.size() / 2; i++) {
            size_t j = (i * 2 + static_cast<size_t>(t)) % jobs.size();
            const Job &job = jobs[j];
            if (compressInPieces(job) != expected[j])
                failures[t].push_back("compressed bytes of job " + std::to_string(j));
            if (decompressInPieces(expected[j], job) != *job.input)
                failures[t].push_back("decompressed bytes of job " + std::to_string(j));
        }
    });
    for (int t = 0; t < threads; t++)
        for (const std::string &f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
}

TEST(Concurrency, OneShotFunctionsOnManyThreads) {
    const std::vector<Job> jobs = jobTable();
    const std::vector<Bytes> &expected = answers().stream;

    const int threads = 4;
    std::vector<int> failures(threads, 0);
    runTogether(threads, [&](int t) {
        for (size_t i = 0; i < jobs.size() / 2; i++) {
            size_t j = (i * 2 + static_cast<size_t>(t) + 1) % jobs.size();
            const Job &job = jobs[j];
            const Bytes &input = *job.input;
            Bytes packed(input.size() + input.size() / 10 + 1000);
            unsigned packedLen = static_cast<unsigned>(packed.size());
            if (jxBuffToBuffCompress(packed.data(), &packedLen, input.data(), static_cast<unsigned>(input.size()),
                                     job.level, 0, job.workFactor) != JX_OK ||
                !std::equal(packed.begin(), packed.begin() + packedLen, expected[j].begin(), expected[j].end()))
                failures[t]++;
            Bytes back(input.size());
            unsigned backLen = static_cast<unsigned>(back.size());
            if (jxBuffToBuffDecompress(back.data(), &backLen, expected[j].data(),
                                       static_cast<unsigned>(expected[j].size()), job.lowMemory, 0) != JX_OK ||
                back != input)
                failures[t]++;
        }
    });
    for (int t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Concurrency, FileHandlesOnManyThreads) {
    // Each thread writes its own file through the file layer and reads it
    // back through the stdio-style layer, and the other way round.
    const std::vector<Job> jobs = jobTable();
    const Answers &expected = answers();

    const int threads = 4;
    std::vector<std::vector<std::string>> failures(threads);
    runTogether(threads, [&](int t) {
        for (size_t i = 0; i < 2; i++) {
            size_t j = (i * 4 + static_cast<size_t>(t)) % jobs.size();
            const Job &job = jobs[j];
            const Bytes &input = *job.input;
            std::string path = "/tmp/kelvo_concurrency_" + std::to_string(getpid()) + "_" + std::to_string(t);

            FILE *f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) {
                failures[t].push_back("cannot create " + path);
                return;
            }
            int error = 1;
            JxFile *w = jxWriteOpen(&error, f, job.level, 0, job.workFactor);
            for (size_t pos = 0; w != nullptr && pos < input.size(); pos += job.inPiece) {
                int n = static_cast<int>(std::min(job.inPiece, input.size() - pos));
                jxWrite(&error, w, input.data() + pos, n);
                if (error != JX_OK) break;
            }
            jxWriteClose(&error, w, 0, nullptr, nullptr);
            std::fclose(f);
            if (error != JX_OK || readFile(path) != expected.stream[j])
                failures[t].push_back("jxWrite bytes of job " + std::to_string(j));

            Bytes back(input.size() + 1);
            JxFile *r = jxopen(path.c_str(), job.lowMemory ? "rs" : "r");
            size_t got = 0;
            int n = 0;
            while (r != nullptr && got < back.size() &&
                   (n = jxread(r, back.data() + got, static_cast<int>(std::min(job.outPiece, back.size() - got)))) > 0)
                got += static_cast<size_t>(n);
            jxclose(r);
            back.resize(got);
            if (back != input) failures[t].push_back("file round trip of job " + std::to_string(j));

            const char mode[3] = {'w', static_cast<char>('0' + job.level), '\0'};
            JxFile *w2 = jxopen(path.c_str(), mode);
            if (w2 == nullptr || jxwrite(w2, input.data(), static_cast<int>(input.size())) != static_cast<int>(input.size()))
                failures[t].push_back("jxwrite of job " + std::to_string(j));
            jxclose(w2);
            if (readFile(path) != expected.stdioStream[j])
                failures[t].push_back("jxwrite bytes of job " + std::to_string(j));
            std::remove(path.c_str());
        }
    });
    for (int t = 0; t < threads; t++)
        for (const std::string &f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
}
