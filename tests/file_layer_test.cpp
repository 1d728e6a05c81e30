// File writer and reader over real files, pipes and /dev/full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "support/test_support.h"

namespace {

using kelvo::test::Bytes;
using kelvo::test::textLike;
using kelvo::test::noRepeats;
using kelvo::test::concat;

// Gives the one-shot result that file output is compared with byte for byte. The buffer allows a
// fiftieth plus 600 bytes of growth, so 250000 input bytes get 255600; len goes in as that
// capacity and comes back as the size used.
Bytes compress(const Bytes &src, int level) {
    Bytes dest(src.size() + src.size() / 50 + 600);
    unsigned int len = static_cast<unsigned int>(dest.size());
    EXPECT_EQ(jxBuffToBuffCompress(dest.data(), &len, src.data(),
                                   static_cast<unsigned int>(src.size()), level, 0, 0),
              JX_OK);
    dest.resize(len);
    return dest;
}

// Reads h to its end with a buffer of chunk bytes; returns the last code.
int readAll(JxFile *h, size_t chunk, Bytes *out) {
    // chunk must be above zero and fit an int: a zero-length read succeeds with 0 bytes, which
    // would satisfy the check below and loop for ever.
    Bytes buf(chunk);
    int error = JX_OK;
    out->clear();
    for (;;) {
        int n = jxRead(&error, h, buf.data(), static_cast<int>(chunk));
        if (error != JX_OK && error != JX_END_OF_STREAM) {
            // A failing read reports 0 bytes even when it has already filled part of the buffer,
            // so nothing from that call is appended.
            EXPECT_EQ(n, 0);
            return error;
        }
        // Append before looking at the end code, because the call that reports the end can also
        // carry the last bytes. With 150000 bytes and a chunk of 4096, 36 full reads give 147456
        // and the 37th brings 2544 together with the end code.
        out->insert(out->end(), buf.begin(), buf.begin() + n);
        if (error == JX_END_OF_STREAM) return error;
        // A plain JX_OK promises a full buffer; a short count is allowed only together with the
        // end of the stream.
        EXPECT_EQ(n, static_cast<int>(chunk));
    }
}

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kelvo_file_layer_XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the writable string; dir_
        // takes the name only once the directory exists.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Opening with "wb" truncates, so a test may put the same name again in a loop and get only
    // the new content. Returns the full path.
    std::string put(const char *name, const Bytes &content) const {
        std::string p = path(name);
        FILE *f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // For empty content the open alone is enough: it leaves a file of length zero, which the
        // tests for missing data need.
        if (!content.empty()) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        std::fclose(f);
        return p;
    }

    // Reads the file back through a second FILE, so the writing FILE must be closed first or bytes
    // may still sit in its stdio buffer.
    static Bytes contents(const std::string &p) {
        Bytes out;
        FILE *f = std::fopen(p.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return out;
        // This has to be an int: in a char, a 0xFF byte in the compressed data could be mistaken
        // for EOF and cut the result short.
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return out;
    }

    // Opens name for reading through the file layer; fails the test if not.
    JxFile *openReader(const char *name, FILE **f, int lowMemory = 0) {
        *f = std::fopen(path(name).c_str(), "rb");
        EXPECT_NE(*f, nullptr);
        // The tests preset error to -100, a value none of them expects, so a call that forgets to
        // store its result is noticed.
        int error = -100;
        // The caller ends up with two things to release: the handle through jxReadClose, then the
        // FILE through fclose, since closing the handle leaves the FILE open. The checks here do
        // not stop the test, so callers assert the handle again.
        JxFile *h = jxReadOpen(&error, *f, 0, lowMemory, nullptr, 0);
        EXPECT_EQ(error, JX_OK);
        EXPECT_NE(h, nullptr);
        return h;
    }

    std::string dir_;
};

// ------------------------------------------------------------------ writer

TEST_F(FileLayer, WriterMatchesOneShotAndReportsCounts) {
    Bytes data = textLike(250000, 1);
    FILE *f = std::fopen(path("out.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int error = -100;
    JxFile *h = jxWriteOpen(&error, f, 1, 0, 0);
    ASSERT_EQ(error, JX_OK);
    ASSERT_NE(h, nullptr);
    for (size_t pos = 0; pos < data.size(); pos += 7777) {
        // 250000 bytes in steps of 7777 make 32 full pieces (248864 bytes) and a last one of 1136;
        // without the min the last write would run past the end of data.
        int len = static_cast<int>(std::min<size_t>(7777, data.size() - pos));
        error = -100;
        jxWrite(&error, h, data.data() + pos, len);
        ASSERT_EQ(error, JX_OK) << pos;
    }
    unsigned int in = 1, out = 1;
    error = -100;
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);

    Bytes written = contents(path("out.jx"));
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, written.size());
    // The output must not depend on how the input was cut into calls, so the 33 small writes have
    // to equal a single buffer compression at the same level.
    EXPECT_EQ(written, compress(data, 1));
}

// Finishing without any write still produces a complete stream. The counts start at 99 so that the
// zero for input is known to have been stored by the close.
TEST_F(FileLayer, CloseRightAfterOpenWritesEmptyStream) {
    FILE *f = std::fopen(path("empty.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A null error pointer is accepted here; the returned handle alone then tells whether the open
    // worked.
    JxFile *h = jxWriteOpen(nullptr, f, 3, 0, 0);
    ASSERT_NE(h, nullptr);
    unsigned int in = 99, out = 99;
    int error = -100;
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 14u);
    std::fclose(f);
    // These are 14 bytes, the same number the close reported, and the fourth is the digit of the
    // level given at open.
    Bytes expected = {'J', 'X', 'h', '3', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    EXPECT_EQ(contents(path("empty.jx")), expected);
}

// The opposite of finishing an empty stream: with the abandon argument set to 1 not even a header
// reaches the file, and both counts come back as 0.
TEST_F(FileLayer, ZeroLengthWriteAndAbandonWriteNothing) {
    FILE *f = std::fopen(path("nothing.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    JxFile *h = jxWriteOpen(nullptr, f, 9, 0, 0);
    ASSERT_NE(h, nullptr);
    unsigned char byte = 'x';
    int error = -100;
    // A length of zero is a valid call that succeeds, unlike a negative length or a null buffer
    // with a positive length.
    jxWrite(&error, h, &byte, 0);
    EXPECT_EQ(error, JX_OK);
    unsigned int in = 99, out = 99;
    jxWriteClose(&error, h, 1, &in, &out);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    std::fclose(f);
    EXPECT_TRUE(contents(path("nothing.jx")).empty());
}

TEST_F(FileLayer, AbandonKeepsWhatWasProducedWithoutTrailer) {
    Bytes data = noRepeats(250000, 2);
    FILE *f = std::fopen(path("abandoned.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    JxFile *h = jxWriteOpen(nullptr, f, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    int error = -100;
    // At level 1 this input spans more than two blocks, so some output leaves during the write
    // while the rest waits inside the compressor for the close.
    jxWrite(&error, h, data.data(), static_cast<int>(data.size()));
    ASSERT_EQ(error, JX_OK);
    unsigned int in = 0, out = 0;
    jxWriteClose(&error, h, 1, &in, &out);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);

    Bytes written = contents(path("abandoned.jx"));
    Bytes full = compress(data, 1);
    // The input count covers all bytes accepted, including those of the last block that was
    // dropped, whereas the output count covers only what was written.
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, written.size());
    // Two full blocks went out; the third and the trailer never did.
    ASSERT_GT(written.size(), 100000u);
    ASSERT_LT(written.size(), full.size());
    // Abandoning adds nothing of its own: the file is an exact prefix of the finished stream.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), full.begin()));
}

TEST_F(FileLayer, WriterParameterErrors) {
    FILE *f = std::fopen(path("p.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    struct Case {
        FILE *file;
        int level, verbosity, factor;
    };
    // Each row breaks one argument and keeps the rest valid, which pins the ranges: level 1 to 9,
    // verbosity 0 to 4 and factor 0 to 250. The edge values 0, 10, 5 and 251 are the nearest ones
    // refused.
    const Case cases[] = {{nullptr, 9, 0, 0}, {f, 0, 0, 0},  {f, 10, 0, 0}, {f, 9, -1, 0},
                          {f, 9, 5, 0},       {f, 9, 0, -1}, {f, 9, 0, 251}};
    for (const Case &c : cases) {
        int error = -100;
        EXPECT_EQ(jxWriteOpen(&error, c.file, c.level, c.verbosity, c.factor), nullptr);
        EXPECT_EQ(error, JX_PARAM_ERROR);
    }
    // With no place to store a code, the null return is the only sign of failure.
    EXPECT_EQ(jxWriteOpen(nullptr, nullptr, 9, 0, 0), nullptr);

    int error = -100;
    unsigned char byte = 0;
    jxWrite(&error, nullptr, &byte, 1);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    error = -100;
    // Closing a null handle succeeds and does nothing, although writing to one is a parameter
    // error; cleanup code can therefore close without checking.
    jxWriteClose(&error, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);
    // Refused opens must not have put a header or anything else into the file.
    EXPECT_TRUE(contents(path("p.jx")).empty());
}

TEST_F(FileLayer, RefusedWritesStillLetTheCloseFinish) {
    Bytes a = textLike(3000, 3), b = textLike(4000, 4);
    FILE *f = std::fopen(path("refused.jx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    JxFile *h = jxWriteOpen(nullptr, f, 9, 0, 0);
    ASSERT_NE(h, nullptr);
    int error = -100;
    jxWrite(&error, h, a.data(), static_cast<int>(a.size()));
    ASSERT_EQ(error, JX_OK);
    jxWrite(&error, h, nullptr, 10);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    jxWrite(&error, h, b.data(), -1);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    // A refused call changes nothing: the next one works as usual ...
    jxWrite(&error, h, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(error, JX_OK);
    // This refusal comes directly before the close on purpose, to show that the code it leaves in
    // the handle does not stop the stream from being finished.
    jxWrite(&error, h, nullptr, 1);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    // ... and the close right after a refusal still writes the whole stream.
    unsigned int in = 0, out = 0;
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);

    Bytes written = contents(path("refused.jx"));
    // Only the two accepted writes count: 3000 + 4000 = 7000 bytes, with nothing added for the
    // refused lengths 10, -1 and 1.
    EXPECT_EQ(in, a.size() + b.size());
    EXPECT_EQ(out, written.size());
    EXPECT_EQ(written, compress(concat({a, b}), 9));
}

// A handle serves one direction only. Calls of the other direction get a sequence error and, just
// as important, must neither release the handle nor disturb its stream.
TEST_F(FileLayer, HandlesRefuseTheOtherDirection) {
    Bytes data = textLike(20000, 5);
    put("r.jx", compress(data, 9));
    FILE *rf = nullptr;
    JxFile *reader = openReader("r.jx", &rf);
    ASSERT_NE(reader, nullptr);
    FILE *wf = std::fopen(path("w.jx").c_str(), "wb");
    ASSERT_NE(wf, nullptr);
    JxFile *writer = jxWriteOpen(nullptr, wf, 9, 0, 0);
    ASSERT_NE(writer, nullptr);

    int error = -100;
    jxWrite(&error, reader, data.data(), 10);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    // A refused close does not free the handle; both handles are used again further down and are
    // released by the close of their own direction.
    jxWriteClose(&error, reader, 0, nullptr, nullptr);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    unsigned char buf[16];
    EXPECT_EQ(jxRead(&error, writer, buf, 16), 0);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    jxReadClose(&error, writer);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    const void *unused = nullptr;
    int nUnused = -1;
    jxReadGetUnused(&error, writer, &unused, &nUnused);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);

    // Both handles survived the refusals intact.
    Bytes got;
    EXPECT_EQ(readAll(reader, 3000, &got), JX_END_OF_STREAM);
    EXPECT_EQ(got, data);
    jxReadClose(&error, reader);
    EXPECT_EQ(error, JX_OK);
    jxWrite(&error, writer, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(error, JX_OK);
    jxWriteClose(&error, writer, 0, nullptr, nullptr);
    EXPECT_EQ(error, JX_OK);
    std::fclose(rf);
    std::fclose(wf);
    // Reading the file back is valid only after wf is closed above. Equality shows that the
    // refused read calls left no trace in the writer's output.
    EXPECT_EQ(contents(path("w.jx")), compress(data, 9));
}

// Both opens look at the error indicator of the FILE and refuse one that is already set. No handle
// comes back, so only the FILE is left to close.
TEST_F(FileLayer, ErrorIndicatorSetBeforeOpen) {
    put("flagged.jx", compress(textLike(100, 6), 9));
    FILE *f = std::fopen(path("flagged.jx").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fputc('x', f);  // writing to a read-only FILE sets its error indicator
    ASSERT_TRUE(std::ferror(f));
    int error = -100;
    EXPECT_EQ(jxWriteOpen(&error, f, 9, 0, 0), nullptr);
    EXPECT_EQ(error, JX_IO_ERROR);
    error = -100;
    EXPECT_EQ(jxReadOpen(&error, f, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(error, JX_IO_ERROR);
    std::fclose(f);
}

// ------------------------------------------------------------------ /dev/full

class DevFull : public ::testing::Test {
protected:
    void SetUp() override {
        f_ = std::fopen("/dev/full", "wb");
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, which is
        // why it checks for a null FILE.
        if (f_ == nullptr) GTEST_SKIP() << "no /dev/full";
    }
    void TearDown() override {
        if (f_ != nullptr) std::fclose(f_);
    }
    FILE *f_ = nullptr;
};

// An output error is permanent for the handle: later writes and normal closes keep failing and
// leave the handle alive, and only a close that abandons the stream releases it.
TEST_F(DevFull, LostChunkBlocksFinishingUntilAbandoned) {
    Bytes data = noRepeats(300000, 7);
    int error = -100;
    JxFile *h = jxWriteOpen(&error, f_, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    jxWrite(&error, h, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(error, JX_IO_ERROR);
    // Even 100 bytes, which could simply wait in the compressor, are refused once earlier output
    // has been lost.
    jxWrite(&error, h, data.data(), 100);
    EXPECT_EQ(error, JX_IO_ERROR);

    unsigned int in = 77, out = 77;
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_IO_ERROR);
    // The handle remembers the loss even once the FILE forgets it.
    std::clearerr(f_);
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_IO_ERROR);
    jxWrite(&error, h, data.data(), 100);
    EXPECT_EQ(error, JX_IO_ERROR);

    // Leaving out this abandoning close would leak the handle, because the failed closes above did
    // not release it. It also fills in the counts.
    jxWriteClose(&error, h, 1, &in, &out);
    EXPECT_EQ(error, JX_OK);
    EXPECT_GE(in, 99981u);  // at least the first block was taken
    EXPECT_LE(in, data.size());
    EXPECT_GT(out, 0u);
}

// Covers an error that shows up only at the close, as the input is too small to force output
// earlier. The failure must then stick just like one met during a write.
TEST_F(DevFull, FailedFlushAtCloseIsReported) {
    Bytes data = textLike(1000, 8);
    JxFile *h = jxWriteOpen(nullptr, f_, 9, 0, 0);
    ASSERT_NE(h, nullptr);
    int error = -100;
    jxWrite(&error, h, data.data(), static_cast<int>(data.size()));
    ASSERT_EQ(error, JX_OK);  // all of it still sits in the compressor
    unsigned int in = 77, out = 77;
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_IO_ERROR);
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_IO_ERROR);
    // With the indicator cleared, the next error can come only from what the handle itself
    // remembers.
    std::clearerr(f_);
    jxWriteClose(&error, h, 0, &in, &out);
    EXPECT_EQ(error, JX_IO_ERROR);

    jxWriteClose(&error, h, 1, &in, &out);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(in, data.size());
    // The count is of compressed bytes produced, not of bytes the device kept: it equals the full
    // stream size although /dev/full stored nothing.
    EXPECT_EQ(out, compress(data, 9).size());
}

#if defined(__GLIBC__)
// A FILE that refuses every write from a chosen one on until told to
// recover, to see what a writer does once its FILE works again.
struct FlakySink {
    Bytes written;
    // The number of writes to let through: 2 means that the first two succeed and the third fails.
    int writesBeforeFailure;
    // Once set it stays set until the test clears it, so the sink does not recover by itself.
    bool failing = false;
};

ssize_t flakyWrite(void *cookie, const char *buf, size_t n) {
    auto *sink = static_cast<FlakySink *>(cookie);
    // The decrement runs on each call, so starting from 2 the test sees 2, 1 and then 0, where
    // failing begins. Afterwards the counter is negative, so clearing failing is enough to make
    // writes work again.
    if (sink->writesBeforeFailure-- == 0) sink->failing = true;
    if (sink->failing) {
        errno = ENOSPC;
        return -1;
    }
    sink->written.insert(sink->written.end(), buf, buf + n);
    return static_cast<ssize_t>(n);
}

TEST(FileLayerLostOutput, NothingIsAppendedAfterALostChunk) {
    Bytes data = noRepeats(300000, 25);
    FlakySink sink{{}, 2};
    // The members are read, write, seek and close in that order; only write is supplied, since the
    // stream is opened for writing and the sink lives on the stack of this test, outliving the
    // FILE.
    cookie_io_functions_t io = {nullptr, flakyWrite, nullptr, nullptr};
    FILE *f = fopencookie(&sink, "w", io);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::setvbuf(f, nullptr, _IONBF, 0), 0);  // each chunk is one write
    JxFile *h = jxWriteOpen(nullptr, f, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    int error = -100;
    jxWrite(&error, h, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(error, JX_IO_ERROR);
    // The writer hands over its output in chunks of 5000 bytes, so two accepted writes leave
    // exactly 10000 bytes and the third chunk is the lost one.
    ASSERT_EQ(sink.written.size(), 2u * 5000);

    // The FILE works again, but the stream on it has a hole.
    sink.failing = false;
    // The sink accepts data again and the indicator is down, so a writer that checked only the
    // FILE would carry on here and append after the gap.
    std::clearerr(f);
    jxWrite(&error, h, data.data(), 1000);
    EXPECT_EQ(error, JX_IO_ERROR);
    jxWriteClose(&error, h, 0, nullptr, nullptr);
    EXPECT_EQ(error, JX_IO_ERROR);
    EXPECT_EQ(sink.written.size(), 2u * 5000);  // no trailer after the hole
    unsigned int in = 0, out = 0;
    jxWriteClose(&error, h, 1, &in, &out);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(in, 99982u);  // the first block, whose output was cut, and one pending byte
    EXPECT_EQ(sink.written.size(), 2u * 5000);
    std::fclose(f);

    Bytes full = compress(data, 1);
    // What did arrive is the unbroken start of the proper stream, its first 10000 bytes.
    EXPECT_TRUE(std::equal(sink.written.begin(), sink.written.end(), full.begin()));
}
#endif

// ------------------------------------------------------------------ reader

TEST_F(FileLayer, ReadsInPiecesOfAnySize) {
    Bytes data = textLike(150000, 9);
    put("pieces.jx", compress(data, 1));
    // The low memory setting may change how decompression works but not what it yields, so both
    // settings face the same sizes and the same expected data.
    for (int lowMemory : {0, 1}) {
        // The sizes run from one byte per call, through an ordinary buffer, to 1048576 bytes,
        // which holds all 150000 at once so that the first call already meets the end.
        for (size_t chunk : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
            FILE *f = nullptr;
            JxFile *h = openReader("pieces.jx", &f, lowMemory);
            ASSERT_NE(h, nullptr);
            Bytes got;
            EXPECT_EQ(readAll(h, chunk, &got), JX_END_OF_STREAM) << chunk;
            EXPECT_EQ(got, data) << chunk << " low " << lowMemory;
            jxReadClose(nullptr, h);
            std::fclose(f);
        }
    }
}

TEST_F(FileLayer, BufferFilledExactlyAtTheEnd) {
    Bytes data = textLike(60000, 10);
    put("exact.jx", compress(data, 9));
    FILE *f = nullptr;
    JxFile *h = openReader("exact.jx", &f);
    ASSERT_NE(h, nullptr);
    // The buffer has no spare byte, so the end must be reported by the very call that delivers the
    // last byte. readAll relies on this when its chunk happens to fit exactly.
    Bytes buf(data.size());
    int error = -100;
    EXPECT_EQ(jxRead(&error, h, buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(error, JX_END_OF_STREAM);
    EXPECT_EQ(buf, data);
    // After the end the stream itself refuses to go on.
    EXPECT_EQ(jxRead(&error, h, buf.data(), 10), 0);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    jxReadClose(&error, h);
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);
}

TEST_F(FileLayer, ZeroLengthReadTouchesNothing) {
    put("zero.jx", compress(textLike(100, 11), 9));
    FILE *f = nullptr;
    JxFile *h = openReader("zero.jx", &f);
    ASSERT_NE(h, nullptr);
    unsigned char byte = 0;
    int error = -100;
    EXPECT_EQ(jxRead(&error, h, &byte, 0), 0);
    EXPECT_EQ(error, JX_OK);
    // The FILE has not moved from its start, so neither the open nor the empty read fetched any
    // input.
    EXPECT_EQ(std::ftell(f), 0);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

TEST_F(FileLayer, ReaderParameterErrors) {
    // An empty file is enough here, because opening a reader does not yet look for a stream in it.
    put("any.jx", Bytes{});
    FILE *f = std::fopen(path("any.jx").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char seed[5000] = {};
    struct Case {
        FILE *file;
        int verbosity, lowMemory;
        const void *unused;
        int nUnused;
        bool accepted;
    };
    // The rows fix the accepted ranges: lowMemory 0 or 1, verbosity 0 to 4, and 0 to 5000 bytes
    // already read. A null pointer goes only with a count of 0, while a valid pointer with a count
    // of 0 is fine.
    const Case cases[] = {
        {nullptr, 0, 0, nullptr, 0, false}, {f, 0, 2, nullptr, 0, false},
        {f, 0, -1, nullptr, 0, false},      {f, 5, 0, nullptr, 0, false},
        {f, -1, 0, nullptr, 0, false},      {f, 0, 0, nullptr, 3, false},
        {f, 0, 0, seed, 5001, false},       {f, 0, 0, seed, -1, false},
        {f, 0, 0, seed, 5000, true},        {f, 0, 0, seed, 0, true},
        {f, 0, 0, nullptr, 0, true},        {f, 4, 1, nullptr, 0, true},
    };
    for (const Case &c : cases) {
        int error = -100;
        JxFile *h = jxReadOpen(&error, c.file, c.verbosity, c.lowMemory, c.unused, c.nUnused);
        // The streamed pointer difference prints the index of the failing row.
        EXPECT_EQ(h != nullptr, c.accepted) << (&c - cases);
        EXPECT_EQ(error, c.accepted ? JX_OK : JX_PARAM_ERROR) << (&c - cases);
        // Refused rows pass null here, which the close accepts. Accepted rows give the handle back
        // but keep f open for the next row.
        jxReadClose(nullptr, h);
    }

    JxFile *h = jxReadOpen(nullptr, f, 0, 0, nullptr, 0);
    ASSERT_NE(h, nullptr);
    unsigned char buf[8];
    int error = -100;
    EXPECT_EQ(jxRead(&error, nullptr, buf, 8), 0);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    EXPECT_EQ(jxRead(&error, h, nullptr, 8), 0);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    EXPECT_EQ(jxRead(&error, h, buf, -1), 0);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    jxReadGetUnused(&error, nullptr, nullptr, nullptr);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    error = -100;
    jxReadClose(&error, nullptr);
    EXPECT_EQ(error, JX_OK);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

// Runs the same test once for each count below, with the temporary directory and helpers of
// FileLayer.
class AlreadyRead : public FileLayer, public ::testing::WithParamInterface<int> {};

TEST_P(AlreadyRead, BytesGivenAtOpenAreDecompressedFirst) {
    Bytes data = noRepeats(40000, 12);
    put("seeded.jx", compress(data, 1));
    FILE *f = std::fopen(path("seeded.jx").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int k = GetParam();
    Bytes head(static_cast<size_t>(k));
    // This moves the FILE past the first k bytes, so the reader must take them from head and then
    // go on in the file at offset k. The stream has to be at least 5000 bytes long for the largest
    // count.
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    int error = -100;
    JxFile *h = jxReadOpen(&error, f, 0, 0, k == 0 ? nullptr : head.data(), k);
    ASSERT_EQ(error, JX_OK);
    ASSERT_NE(h, nullptr);
    Bytes got;
    EXPECT_EQ(readAll(h, 10000, &got), JX_END_OF_STREAM);
    EXPECT_EQ(got, data);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

// The counts go from nothing up to 5000, the largest the open accepts, with 4999 just below it.
INSTANTIATE_TEST_SUITE_P(Counts, AlreadyRead, ::testing::Values(0, 1, 4, 14, 4999, 5000));

TEST_F(FileLayer, WholeStreamGivenAtOpenNeedsNoFileRead) {
    Bytes data = textLike(2000, 13);
    Bytes packed = compress(data, 9);
    // The whole stream must fit within the 5000 bytes an open accepts, or the next steps would
    // test a refusal instead.
    ASSERT_LT(packed.size(), 5000u);
    // The file holds unrelated text, so a reader that consulted it would show up through the file
    // position checked below.
    put("other.bin", textLike(100, 14));
    FILE *f = std::fopen(path("other.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    JxFile *h = jxReadOpen(nullptr, f, 0, 0, packed.data(), static_cast<int>(packed.size()));
    ASSERT_NE(h, nullptr);
    Bytes got;
    EXPECT_EQ(readAll(h, 1 << 16, &got), JX_END_OF_STREAM);
    EXPECT_EQ(got, data);
    EXPECT_EQ(std::ftell(f), 0);
    const void *unused = nullptr;
    int nUnused = -1;
    int error = -100;
    jxReadGetUnused(&error, h, &unused, &nUnused);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(nUnused, 0);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

TEST_F(FileLayer, StreamFollowedByOtherBytes) {
    Bytes data = textLike(30000, 15);
    // The tail mixes text, a zero byte, 0xFF and the first letters of a stream header, so
    // returning it intact shows that it is neither cut at a zero nor taken for a new stream.
    Bytes tail = {'t', 'a', 'i', 'l', 0, 0xFF, 'J', 'X', 'h'};
    put("tailed.jx", concat({compress(data, 9), tail}));
    FILE *f = nullptr;
    JxFile *h = openReader("tailed.jx", &f);
    ASSERT_NE(h, nullptr);

    const void *unused = nullptr;
    int nUnused = -1;
    int error = -100;
    jxReadGetUnused(&error, h, &unused, &nUnused);  // not at the end yet
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    // A refused call leaves the caller's variables alone.
    EXPECT_EQ(nUnused, -1);

    // The spare 500 bytes make sure the read stops because the stream ends, not because the buffer
    // is full.
    Bytes buf(data.size() + 500);
    int n = jxRead(&error, h, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(error, JX_END_OF_STREAM);
    ASSERT_EQ(n, static_cast<int>(data.size()));
    buf.resize(static_cast<size_t>(n));
    EXPECT_EQ(buf, data);

    jxReadGetUnused(&error, h, &unused, &nUnused);
    EXPECT_EQ(error, JX_OK);
    // The reader fetched all 9 tail bytes along with the stream; they are gone from the FILE's
    // position and can be had only from here.
    ASSERT_EQ(nUnused, static_cast<int>(tail.size()));
    const auto *bytes = static_cast<const unsigned char *>(unused);
    EXPECT_EQ(Bytes(bytes, bytes + nUnused), tail);
    jxReadGetUnused(&error, h, &unused, &nUnused);  // only once
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

TEST_F(FileLayer, GetUnusedWithNullOutPointers) {
    put("plain.jx", compress(textLike(500, 16), 9));
    FILE *f = nullptr;
    JxFile *h = openReader("plain.jx", &f);
    ASSERT_NE(h, nullptr);
    Bytes got;
    ASSERT_EQ(readAll(h, 1000, &got), JX_END_OF_STREAM);
    const void *unused = nullptr;
    int nUnused = -1;
    int error = -100;
    // Asked for at the right moment but with one null out pointer, the call fails as a whole and
    // does not fill in the count either.
    jxReadGetUnused(&error, h, nullptr, &nUnused);
    EXPECT_EQ(error, JX_PARAM_ERROR);
    EXPECT_EQ(nUnused, -1);
    // The refusal replaced the end-of-stream result, so the chance has passed.
    jxReadGetUnused(&error, h, &unused, &nUnused);
    EXPECT_EQ(error, JX_SEQUENCE_ERROR);
    jxReadClose(nullptr, h);
    std::fclose(f);
}

TEST_F(FileLayer, TwoStreamsBackToBackThroughTwoHandles) {
    Bytes first = noRepeats(23456, 17), second = textLike(70000, 18);
    put("two.jx", concat({compress(first, 1), compress(second, 2)}));
    FILE *f = nullptr;
    JxFile *h1 = openReader("two.jx", &f);
    ASSERT_NE(h1, nullptr);
    Bytes got;
    ASSERT_EQ(readAll(h1, 4000, &got), JX_END_OF_STREAM);
    EXPECT_EQ(got, first);

    const void *unused = nullptr;
    int nUnused = -1;
    int error = -100;
    // The first reader has read ahead into the second stream, so the FILE stands beyond its start.
    // These bytes must be passed on, or the second reader would begin in the middle.
    jxReadGetUnused(&error, h1, &unused, &nUnused);
    ASSERT_EQ(error, JX_OK);
    EXPECT_GT(nUnused, 0);
    // Keep this order: h2 takes over the bytes while h1, which handed out the pointer, is still
    // open. Closing h1 afterwards must not disturb h2 or the FILE they share.
    JxFile *h2 = jxReadOpen(&error, f, 0, 0, unused, nUnused);
    ASSERT_EQ(error, JX_OK);
    ASSERT_NE(h2, nullptr);
    jxReadClose(&error, h1);
    EXPECT_EQ(error, JX_OK);

    EXPECT_EQ(readAll(h2, 4000, &got), JX_END_OF_STREAM);
    EXPECT_EQ(got, second);
    jxReadGetUnused(&error, h2, &unused, &nUnused);
    EXPECT_EQ(error, JX_OK);
    EXPECT_EQ(nUnused, 0);
    jxReadClose(nullptr, h2);
    std::fclose(f);
}

TEST_F(FileLayer, TruncatedFileDeliversOnlyCompleteBlocks) {
    // Three level-1 blocks of 99981, 99981 and 50038 bytes.
    Bytes data = noRepeats(250000, 19);
    Bytes packed = compress(data, 1);
    // Dropping the last 100 bytes damages only the third block, so the first two can still be
    // decoded.
    put("cut.jx", Bytes(packed.begin(), packed.end() - 100));
    FILE *f = nullptr;
    JxFile *h = openReader("cut.jx", &f);
    ASSERT_NE(h, nullptr);
    // The filler makes visible which bytes the reader touched, as the return value of a failed
    // read does not tell.
    Bytes buf(data.size(), 0xEE);
    int error = -100;
    // The count is 0 even though 2 * 99981 = 199962 good bytes are already in the buffer; nothing
    // of the incomplete block may follow them.
    EXPECT_EQ(jxRead(&error, h, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(error, JX_UNEXPECTED_EOF);
    const size_t complete = 2 * 99981;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + complete, buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + complete, buf.end(),
                            [](unsigned char b) { return b == 0xEE; }));
    jxReadClose(nullptr, h);
    std::fclose(f);
}

TEST_F(FileLayer, TruncatedAnywhereIsUnexpectedEof) {
    Bytes data = textLike(120000, 20);
    Bytes packed = compress(data, 1);
    // The cuts range from an empty file and one ending within or right after the 4-byte header to
    // one lacking only its last byte, which must not pass as complete.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{4}, size_t{10}, size_t{5000},
                        packed.size() / 2, packed.size() - 1}) {
        put("cut.jx", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)));
        FILE *f = nullptr;
        JxFile *h = openReader("cut.jx", &f);
        ASSERT_NE(h, nullptr);
        Bytes got;
        // Only the code is checked: longer cuts may deliver some data before the failure, so got
        // can hold part of the text.
        EXPECT_EQ(readAll(h, 4096, &got), JX_UNEXPECTED_EOF) << keep;
        jxReadClose(nullptr, h);
        std::fclose(f);
    }
}

TEST_F(FileLayer, ForeignAndCorruptFiles) {
    Bytes data = textLike(5000, 21);
    Bytes corrupt = compress(data, 9);
    // The compressed data itself stays intact, so only the comparison of checksums can reveal this
    // change.
    corrupt[10] ^= 0x80;  // the stored block CRC
    struct Case {
        const char *name;
        Bytes content;
        int expected;
    };
    // The three rows tell the failures apart: no input at all, input that does not start as a
    // stream, and a proper start with a wrong checksum.
    const Case cases[] = {
        {"empty.jx", {}, JX_UNEXPECTED_EOF},
        {"text.txt", textLike(9000, 22), JX_DATA_ERROR_MAGIC},
        {"corrupt.jx", corrupt, JX_DATA_ERROR},
    };
    for (const Case &c : cases) {
        put(c.name, c.content);
        FILE *f = nullptr;
        JxFile *h = openReader(c.name, &f);
        ASSERT_NE(h, nullptr);
        unsigned char buf[20000];
        int error = -100;
        EXPECT_EQ(jxRead(&error, h, buf, sizeof buf), 0) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        // A failed stream keeps reporting its failure.
        EXPECT_EQ(jxRead(&error, h, buf, sizeof buf), 0) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        jxReadClose(&error, h);
        EXPECT_EQ(error, JX_OK);
        std::fclose(f);
    }
}

TEST_F(FileLayer, ErrorIndicatorDuringRead) {
    put("flag.jx", compress(textLike(1000, 23), 9));
    FILE *f = nullptr;
    JxFile *h = openReader("flag.jx", &f);
    ASSERT_NE(h, nullptr);
    // The indicator is raised after the open has succeeded, so this exercises the check made by
    // the read rather than the one made by the open.
    std::fputc('x', f);
    ASSERT_TRUE(std::ferror(f));
    unsigned char buf[2000];
    int error = -100;
    EXPECT_EQ(jxRead(&error, h, buf, sizeof buf), 0);
    EXPECT_EQ(error, JX_IO_ERROR);
    jxReadClose(&error, h);  // the indicator does not keep a reader open
    EXPECT_EQ(error, JX_OK);
    std::fclose(f);
}

// A pipe cannot seek and holds a limited amount, so writer and reader must run at the same time;
// one thread doing both in turn could block for ever.
TEST(FileLayerPipe, RoundTripThroughAPipe) {
    Bytes data = textLike(400000, 24);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *readEnd = fdopen(fds[0], "rb");
    FILE *writeEnd = fdopen(fds[1], "wb");
    ASSERT_NE(readEnd, nullptr);
    ASSERT_NE(writeEnd, nullptr);

    int writeError = -100, closeError = -100;
    unsigned int in = 0, out = 0;
    // The lambda shares these variables by reference without a lock. That works because the main
    // thread looks at them only after join.
    std::thread writer([&] {
        JxFile *w = jxWriteOpen(&writeError, writeEnd, 1, 0, 0);
        if (w == nullptr) {
            // The write end must be closed on this path too, or the reading side would wait for an
            // end of file that never comes.
            std::fclose(writeEnd);
            return;
        }
        // Stops at the first error; otherwise 13 pieces of 30000 and one of 10000 go out. The
        // close below runs in either case.
        for (size_t pos = 0; pos < data.size() && writeError == JX_OK; pos += 30000) {
            int len = static_cast<int>(std::min<size_t>(30000, data.size() - pos));
            jxWrite(&writeError, w, data.data() + pos, len);
        }
        jxWriteClose(&closeError, w, 0, &in, &out);
        std::fclose(writeEnd);
    });

    int error = -100;
    JxFile *r = jxReadOpen(&error, readEnd, 0, 0, nullptr, 0);
    Bytes got;
    // No ASSERT between starting the thread and joining it: returning early would destroy a
    // joinable std::thread, which ends the whole program. A failed open is carried in last
    // instead.
    int last = r != nullptr ? readAll(r, 8192, &got) : error;
    while (std::fgetc(readEnd) != EOF) {
    }  // a failed read must not leave the writer blocked on a full pipe
    writer.join();
    EXPECT_EQ(writeError, JX_OK);
    EXPECT_EQ(closeError, JX_OK);
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, compress(data, 1).size());
    EXPECT_EQ(last, JX_END_OF_STREAM);
    EXPECT_EQ(got, data);
    jxReadClose(nullptr, r);
    std::fclose(readEnd);
}

}  // namespace
