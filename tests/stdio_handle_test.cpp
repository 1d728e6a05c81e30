// Stdio-style handles: mode texts, paths and descriptors, standard input and
// output (through a child process), and the plain result convention.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "support/test_support.h"

namespace {

using kelvo::test::Bytes;
using kelvo::test::textLike;
using kelvo::test::randomBytes;

// The tests use the result as the byte-exact expectation for files written through handles, so
// both sides must agree on level and settings. The room given is the source size plus a fiftieth
// plus 600 bytes: 1000 bytes get 1620, and an empty source still gets 600.
Bytes compress(const Bytes &src, int level) {
    Bytes dest(src.size() + src.size() / 50 + 600);
    // Goes in as the capacity of dest and comes back as the length of the stream, which is why
    // dest is cut to it afterwards.
    unsigned int len = static_cast<unsigned int>(dest.size());
    EXPECT_EQ(jxBuffToBuffCompress(dest.data(), &len, src.data(),
                                   static_cast<unsigned int>(src.size()), level, 0, 30),
              JX_OK);
    dest.resize(len);
    return dest;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Reads h to its end; returns false if a read reported -1.
bool readAll(JxFile *h, Bytes *out) {
    // Small on purpose for the sizes used here: 30000 bytes of data need at least five reads, and
    // then one more that returns 0. Callers so exercise reads that resume in the middle of a
    // stream.
    unsigned char buf[7000];
    out->clear();
    for (;;) {
        int n = jxread(h, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        // On a later -1 the bytes gathered so far stay in out, so a false result does not mean
        // that out is empty.
        out->insert(out->end(), buf, buf + n);
    }
}

// F_GETFD changes nothing on the descriptor and fails when the number is not open, so the probe
// can be repeated freely.
bool isOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Gives each test a directory of its own, so fixed file names such as "keep.txt" cannot clash
// between tests or with an earlier run.
class StdioHandle : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kelvo_stdio_XXXXXX";
        // mkdtemp replaces the X characters inside the buffer it is given, so pattern holds the
        // real directory name only after this call. A failed ASSERT in SetUp keeps the test body
        // from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Mode "wb" empties a file that is already there, so calling this again with the same name
    // restores known content. Loops below rely on that.
    std::string put(const std::string &name, const Bytes &content) const {
        std::string p = path(name);
        FILE *f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return p;
    }

    // A file that cannot be opened gives the same empty result as an empty file. Where the
    // difference matters, ask exists() instead.
    static Bytes contents(const std::string &p) {
        Bytes out;
        FILE *f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) return out;
        // Must be an int: a char could not tell the byte 255 from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return out;
    }

    static bool exists(const std::string &p) { return std::filesystem::exists(p); }

    std::string dir_;
};

// ------------------------------------------------------------------ mode texts

struct WriterMode {
    const char *mode;
    // The level the text must select; texts without a digit expect 9.
    int level;
};

class WriterModes : public StdioHandle, public ::testing::WithParamInterface<WriterMode> {};

TEST_P(WriterModes, OpensAWriterAtTheLevel) {
    const WriterMode &m = GetParam();
    Bytes data = textLike(150000, 1);
    std::string p = put("target.jx", textLike(50, 2));  // emptied by the open
    JxFile *h = jxopen(p.c_str(), m.mode);
    ASSERT_NE(h, nullptr) << m.mode;
    // The old content was 50 bytes of text, so the comparison after the close also fails if
    // anything of it survives. A wrong level shows up too, because the level digit is part of the
    // stream's signature, as in "JXh9".
    EXPECT_EQ(jxwrite(h, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // The file is compared after the close because the compressor may hold data back until then.
    jxclose(h);
    EXPECT_EQ(contents(p), compress(data, m.level)) << m.mode;
}

// The rows pin down how a text is parsed. The later of r and w decides, so "rw" writes. A digit
// may stand before the letter, other characters are skipped, a later number replaces an earlier
// one ("w5x7" gives 7), and leading zeros do not count as a value or overflow.
INSTANTIATE_TEST_SUITE_P(Texts, WriterModes,
                         ::testing::Values(WriterMode{"w", 9}, WriterMode{"w9", 9},
                                           WriterMode{"wb9", 9}, WriterMode{"9w", 9},
                                           WriterMode{"w1", 1}, WriterMode{"1w", 1},
                                           WriterMode{"rw", 9}, WriterMode{"w+b", 9},
                                           WriterMode{"ws3", 3}, WriterMode{"w5x7", 7},
                                           WriterMode{"w000000000000000000002", 2}));

// Takes texts that must open a reader, including those with neither r nor w, such as "" and "x",
// and "wr", where the later letter is r.
class ReaderModes : public StdioHandle, public ::testing::WithParamInterface<const char *> {};

TEST_P(ReaderModes, OpensAReader) {
    Bytes data = textLike(120000, 3);
    Bytes packed = compress(data, 1);
    std::string p = put("source.jx", packed);
    JxFile *h = jxopen(p.c_str(), GetParam());
    ASSERT_NE(h, nullptr) << GetParam();
    // The refused write must not disturb the handle: the complete read that follows still has to
    // succeed.
    EXPECT_EQ(jxwrite(h, data.data(), 10), -1);
    Bytes got;
    EXPECT_TRUE(readAll(h, &got));
    EXPECT_EQ(got, data);
    jxclose(h);
    // Shows that the file was not truncated on the way, which matters most for "wr", whose first
    // letter asks for writing.
    EXPECT_EQ(contents(p), packed);
}

// Digits are levels for writing only, so a reader ignores them.
INSTANTIATE_TEST_SUITE_P(Texts, ReaderModes,
                         ::testing::Values("r", "rb", "", "wr", "rs", "s", "r0", "r10", "x"));

TEST_F(StdioHandle, BadModeTextLeavesAnExistingFileAlone) {
    const Bytes original = textLike(3000, 4);
    // The numbers catch different shortcuts. 4294967305 is 2^32 + 9, so 32-bit arithmetic that
    // wraps would take it for level 9, and "w19" would pass if just the last digit counted. The
    // cast gives all list elements one type, which the braced list needs.
    for (const char *mode :
         {"w0", "w10", "0w", "w99999999999", "w4294967305", "w19", static_cast<const char *>(nullptr)}) {
        std::string p = put("keep.txt", original);
        EXPECT_EQ(jxopen(p.c_str(), mode), nullptr) << (mode ? mode : "null");
        EXPECT_EQ(contents(p), original) << (mode ? mode : "null");

        // The second half of the rule: a rejected mode must not create a file either, so the text
        // has to be judged before the path is opened for writing.
        std::string fresh = path("never.jx");
        EXPECT_EQ(jxopen(fresh.c_str(), mode), nullptr);
        EXPECT_FALSE(exists(fresh)) << (mode ? mode : "null");
    }
    EXPECT_EQ(jxopen(path("missing.jx").c_str(), "r"), nullptr);
}

// ------------------------------------------------------------------ descriptors

TEST_F(StdioHandle, DescriptorWriterClosesItsDescriptor) {
    Bytes data = textLike(40000, 5);
    std::string p = path("fd.jx");
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    JxFile *h = jxdopen(fd, "w5");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(jxwrite(h, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    jxclose(h);
    // A successful jxdopen hands the descriptor over to the handle, so the test does not close fd
    // itself.
    EXPECT_FALSE(isOpenDescriptor(fd));
    EXPECT_EQ(contents(p), compress(data, 5));
}

TEST_F(StdioHandle, BadModeTextLeavesTheDescriptorAlone) {
    std::string p = path("fd.txt");
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (const char *mode : {"w0", "w10", "w99999999999", static_cast<const char *>(nullptr)}) {
        // When no handle is returned, ownership of fd stays with the caller, who must still close
        // it.
        EXPECT_EQ(jxdopen(fd, mode), nullptr);
        EXPECT_TRUE(isOpenDescriptor(fd)) << (mode ? mode : "null");
    }
    // Writing through fd proves that it is still usable, and the exact three-byte content proves
    // that the rejected calls wrote nothing to the file.
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(contents(p), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(jxdopen(-1, "r"), nullptr);
}

TEST_F(StdioHandle, ReadAfterTheEndReturnsZeroWithoutReading) {
    Bytes data = textLike(30000, 6);
    // Random bytes follow the stream, so reaching the end of the stream is not the same as
    // reaching the end of the file.
    std::string p = put("tail.jx", concat(compress(data, 9), randomBytes(20000, 7)));
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    JxFile *h = jxdopen(fd, "r");
    ASSERT_NE(h, nullptr);
    // Has 100 bytes to spare, so the first call comes back short with 30000 and has already met
    // the end of the stream.
    Bytes buf(data.size() + 100);
    EXPECT_EQ(jxread(h, buf.data(), static_cast<int>(buf.size())), static_cast<int>(data.size()));
    buf.resize(data.size());
    EXPECT_EQ(buf, data);
    // The handle reads through this same descriptor, so its offset reveals reads from the file. It
    // must stay put over the three calls that return 0.
    off_t atEnd = lseek(fd, 0, SEEK_CUR);
    for (int i = 0; i < 3; i++) EXPECT_EQ(jxread(h, buf.data(), 100), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), atEnd);
    jxclose(h);
    EXPECT_FALSE(isOpenDescriptor(fd));
}

// ------------------------------------------------------------------ read, write, flush

TEST_F(StdioHandle, TruncatedFileReadsAsError) {
    Bytes packed = compress(textLike(50000, 8), 9);
    // Losing a single byte at the end is enough: the reader must answer -1 rather than pass the
    // data off as complete with a 0.
    std::string p = put("cut.jx", Bytes(packed.begin(), packed.end() - 1));
    JxFile *h = jxopen(p.c_str(), "r");
    ASSERT_NE(h, nullptr);
    Bytes got;
    EXPECT_FALSE(readAll(h, &got));
    jxclose(h);
}

TEST_F(StdioHandle, WriteAndFlushResults) {
    Bytes data = textLike(1000, 9);
    std::string p = path("flush.jx");
    JxFile *w = jxopen(p.c_str(), "w");
    ASSERT_NE(w, nullptr);
    // A zero length is accepted on a writer, while a null pointer with a positive length is
    // refused. Neither may spoil the handle, since the file must later equal the plain compression
    // of data.
    EXPECT_EQ(jxwrite(w, data.data(), 0), 0);
    EXPECT_EQ(jxwrite(w, nullptr, 5), -1);
    EXPECT_EQ(jxwrite(w, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // A flush that reports 0 does not end a block, so it gives no promise that earlier writes have
    // reached the file.
    EXPECT_EQ(jxflush(w), 0);
    EXPECT_EQ(std::filesystem::file_size(p), 0u);  // still inside the compressor
    unsigned char byte;
    EXPECT_EQ(jxread(w, &byte, 1), -1);
    jxclose(w);
    EXPECT_EQ(contents(p), compress(data, 9));

    JxFile *r = jxopen(p.c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(jxflush(r), 0);
    // Unlike on a writer, even a zero-length write fails here, so the kind of handle matters
    // before the length does.
    EXPECT_EQ(jxwrite(r, data.data(), 0), -1);
    Bytes got;
    EXPECT_TRUE(readAll(r, &got));
    EXPECT_EQ(got, data);
    jxclose(r);

    // Null handles: reading and writing report -1, whereas flushing gives 0 and closing does
    // nothing that could be noticed here.
    EXPECT_EQ(jxread(nullptr, &byte, 1), -1);
    EXPECT_EQ(jxwrite(nullptr, data.data(), 1), -1);
    EXPECT_EQ(jxflush(nullptr), 0);
    jxclose(nullptr);
}

#if defined(__GLIBC__)
// Adds the blocks that malloc maps separately (hblkhd) to those in its ordinary heap (uordblks),
// because large buffers may land in either place.
size_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

TEST(StdioHandleDevFull, CloseReleasesAWriterWhoseOutputWasLost) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Bytes big = randomBytes(300000, 10), small = textLike(1000, 11);
#if defined(__GLIBC__)
    // Taken after big and small are allocated, so the test's own data is not counted as growth.
    size_t before = heapInUse();
#endif
    // Output lost while writing, and output lost only at the closing flush.
    JxFile *h = jxopen("/dev/full", "w1");
    ASSERT_NE(h, nullptr);
    // 300000 random bytes are more than a level-1 writer holds back, so output starts during this
    // call and fails. The next, tiny write must fail as well: the error sticks to the handle.
    EXPECT_EQ(jxwrite(h, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(jxwrite(h, small.data(), 10), -1);
    jxclose(h);
    h = jxopen("/dev/full", "w1");
    ASSERT_NE(h, nullptr);
    // 1000 bytes fit in the compressor, so the write succeeds and the loss first occurs inside
    // jxclose, which must still release everything.
    EXPECT_EQ(jxwrite(h, small.data(), static_cast<int>(small.size())),
              static_cast<int>(small.size()));
    jxclose(h);
#if defined(__GLIBC__)
    // An open level-1 writer holds close to a megabyte; nothing of it stays.
    size_t after = heapInUse();
    // The allowance of 64 KiB covers small allocations that may linger, yet is far below what one
    // leaked writer would add.
    EXPECT_LT(after, before + 64 * 1024);
#endif
}

// ------------------------------------------------------------------ standard streams

struct ChildRun {
    // Stays -1 if a pipe or the fork fails or the child is ended by a signal, so a test expecting
    // 0 cannot pass by accident.
    int exitCode = -1;
    Bytes output;
};

// A pipe whose ends are never descriptors 0 to 2, even when this process
// runs with some of those closed.
bool pipeAboveStandard(int fds[2]) {
    if (pipe(fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > 2) continue;
        // F_DUPFD picks the lowest free number from 3 up. If in[0] were 0, for example,
        // dup2(in[0], 0) in the child would do nothing and the following close(in[0]) would shut
        // its standard input.
        int moved = fcntl(fds[i], F_DUPFD, 3);
        close(fds[i]);
        if (moved < 0) return false;
        fds[i] = moved;
    }
    return true;
}

// Runs body in a child process whose standard input delivers `input` and
// whose standard output is captured; body's result is the exit code.
ChildRun runChild(const Bytes &input, const std::function<int()> &body) {
    ChildRun run;
    int in[2], out[2];
    if (!pipeAboveStandard(in) || !pipeAboveStandard(out)) return run;
    std::fflush(nullptr);  // or the child would repeat this process's buffered output
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of in[1] in particular; while it held a write end itself,
        // it would wait for more input and not see the end.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // _exit skips exit handlers and the flushing of stdio buffers, so the test program's
        // cleanup does not run twice. A body that prints must therefore flush stdout itself.
        _exit(body());
    }
    close(in[0]);
    // As long as the parent kept this write end open, the read loop below would not reach the end
    // of the output.
    close(out[1]);
    // Input is fed from a thread because pipes hold a limited amount. With one thread doing both,
    // the parent could block writing input while the child blocks writing output that nobody
    // reads.
    std::thread feeder([&] {
        size_t pos = 0;
        while (pos < input.size()) {
            ssize_t n = write(in[1], input.data() + pos, input.size() - pos);
            if (n <= 0) break;
            pos += static_cast<size_t>(n);
        }
        // Closing the last write end is what tells the child that its input is over.
        close(in[1]);
    });
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) run.output.insert(run.output.end(), buf, buf + n);
    close(out[0]);
    feeder.join();
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// The parameter is the path handed to jxopen: null and "" both stand for standard input or output,
// depending on the mode.
class StandardStreams : public ::testing::TestWithParam<const char *> {};

TEST_P(StandardStreams, WriterCompressesToStandardOutput) {
    const char *p = GetParam();
    const Bytes data = textLike(200000, 12);
    // The lambda runs in the child, where a failed gtest check would not reach the parent. Each
    // step thus has its own exit code, and 11 means the write came back short. Captured data is
    // usable there because fork copies the memory.
    ChildRun run = runChild({}, [&] {
        JxFile *h = jxopen(p, "w3");
        if (h == nullptr) return 10;
        if (jxwrite(h, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
            return 11;
        jxclose(h);
        // Standard output is still open and usable after the close.
        if (!isOpenDescriptor(1)) return 12;
        if (std::fputs("TAIL", stdout) == EOF || std::fflush(stdout) != 0) return 13;
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    // "TAIL" must come directly after the stream, so jxclose has to push out all compressed bytes
    // before it returns.
    EXPECT_EQ(run.output, concat(compress(data, 3), Bytes{'T', 'A', 'I', 'L'}));
}

TEST_P(StandardStreams, ReaderDecompressesStandardInput) {
    const char *p = GetParam();
    const Bytes data = textLike(200000, 13);
    ChildRun run = runChild(compress(data, 2), [&] {
        JxFile *h = jxopen(p, "r");
        if (h == nullptr) return 20;
        // The result is collected first and printed after the close, so standard output carries
        // just the decoded data for the parent to compare.
        Bytes got;
        if (!readAll(h, &got)) return 21;
        jxclose(h);
        if (!isOpenDescriptor(0)) return 22;
        if (std::fwrite(got.data(), 1, got.size(), stdout) != got.size()) return 23;
        return std::fflush(stdout) == 0 ? 0 : 24;
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, data);
}

INSTANTIATE_TEST_SUITE_P(NullOrEmptyPath, StandardStreams, ::testing::Values(nullptr, ""),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may not be empty or hold arbitrary characters, so the
                             // two parameters are given names by hand.
                             return std::string(info.param == nullptr ? "Null" : "Empty");
                         });

TEST(StdioVersion, IsConstantText) {
    EXPECT_STREQ(jxlibVersion(), "0.9.0c");
    // Compares the pointers, not the text: repeated calls must return the same string, not a newly
    // built one.
    EXPECT_EQ(jxlibVersion(), jxlibVersion());
}

}  // namespace

// ------------------------------------------------------------------ several streams, errors

TEST_F(StdioHandle, ReadsEveryStreamOfAFile) {
    // As `cat a.jx b.jx > ab.jx` makes them: jxread goes on into each stream
    // that follows, and tells what followed the last one.
    Bytes a = textLike(30000, 21), b = randomBytes(9000, 22), c = textLike(120000, 23);
    Bytes pa = compress(a, 9), pb = compress(b, 1), pc = compress(c, 3);
    Bytes empty(64);
    unsigned int emptyLength = static_cast<unsigned int>(empty.size());
    // The source length is 0, so pa.data() merely supplies a non-null pointer and the result is a
    // complete stream without content.
    ASSERT_EQ(jxBuffToBuffCompress(empty.data(), &emptyLength, pa.data(), 0, 9, 0, 30), JX_OK);
    empty.resize(emptyLength);
    Bytes ab = concat(a, b), abc = concat(ab, c);
    struct Case {
        const char *name;
        Bytes file;
        Bytes data;      // every byte of the whole streams
        bool ok;         // jxread ends with 0, not -1
        int code;        // what jxerror gives then
    };
    // The dividing line is the signature. If what follows a whole stream does not start with a
    // full, valid one, reading ends normally and jxerror alone reports JX_DATA_ERROR_MAGIC; "JXh0"
    // falls here since 0 is no level. Once a valid signature has been seen, a cut or damaged
    // stream makes jxread return -1.
    const Case cases[] = {
        {"two streams", concat(pa, pb), ab, true, JX_END_OF_STREAM},
        {"three streams", concat(concat(pa, pb), pc), abc, true, JX_END_OF_STREAM},
        {"an empty stream in the middle", concat(concat(pa, empty), pb), ab, true, JX_END_OF_STREAM},
        {"empty streams only", concat(empty, empty), {}, true, JX_END_OF_STREAM},
        {"a stream, then garbage", concat(pa, Bytes{'h', 'e', 'l', 'l', 'o', '!'}), a, true, JX_DATA_ERROR_MAGIC},
        {"a stream, then zeros", concat(pa, Bytes(4096, 0)), a, true, JX_DATA_ERROR_MAGIC},
        {"a stream, then a bad level digit", concat(pa, Bytes{'J', 'X', 'h', '0', 1}), a, true, JX_DATA_ERROR_MAGIC},
        {"a stream, then part of a signature", concat(pa, Bytes{'J', 'X'}), a, true, JX_DATA_ERROR_MAGIC},
        {"a stream, then a truncated one", concat(pa, Bytes(pb.begin(), pb.end() - 5)), a, false, JX_UNEXPECTED_EOF},
        {"a stream, then a damaged one", concat(pa, [&] {
             Bytes d = pb;
             // Flips one bit in the middle of the stream, well past the signature, so it is still
             // recognised as a stream and fails on its content.
             d[d.size() / 2] ^= 0x10;
             return d;
         }()), a, false, JX_DATA_ERROR},
    };
    for (const Case &k : cases) {
        // The sizes place stream borders differently within a call. With 4999, six full reads
        // cover 29994 of a's 30000 bytes, so the next has to take 6 bytes from a and go on into b.
        // 1 << 20 exceeds all the data together.
        for (size_t chunk : {size_t{1}, size_t{4999}, size_t{7000}, size_t{1} << 20}) {
            std::string p = put("many.jx", k.file);
            JxFile *h = jxopen(p.c_str(), "r");
            ASSERT_NE(h, nullptr) << k.name;
            Bytes got, buf(chunk);
            // Keeps the result that ended the loop, 0 or -1, which is checked next and again when
            // the read is repeated.
            int n;
            while ((n = jxread(h, buf.data(), static_cast<int>(chunk))) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
            EXPECT_EQ(n, k.ok ? 0 : -1) << k.name << ", chunk " << chunk;
            // Whole streams are delivered whole; a failed one may have
            // delivered some of its blocks after them.
            if (k.ok) EXPECT_EQ(got, k.data) << k.name << ", chunk " << chunk;
            else EXPECT_TRUE(got.size() >= k.data.size() && Bytes(got.begin(), got.begin() + k.data.size()) == k.data)
                << k.name << ", chunk " << chunk;
            int code = 0;
            EXPECT_NE(jxerror(h, &code), nullptr);
            EXPECT_EQ(code, k.code) << k.name << ", chunk " << chunk;
            // The end, or the failure, stays.
            EXPECT_EQ(jxread(h, buf.data(), static_cast<int>(chunk)), n) << k.name;
            // A decoding error does not carry over to the close, which reports JX_OK for the
            // failing cases too.
            EXPECT_EQ(jxcloseresult(h), JX_OK) << k.name;
        }
    }
}

TEST_F(StdioHandle, FileLayerReadsOneStreamAtATime) {
    Bytes a = textLike(20000, 24);
    std::string p = put("two.jx", concat(compress(a, 9), compress(textLike(100, 25), 9)));
    FILE *f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int error;
    JxFile *h = jxReadOpen(&error, f, 0, 0, nullptr, 0);
    ASSERT_NE(h, nullptr);
    // The spare 500 bytes would hold the 100 bytes of the second stream as well, so stopping at
    // 20000 is due to the stream's end and not to a full buffer.
    Bytes buf(a.size() + 500);
    EXPECT_EQ(jxRead(&error, h, buf.data(), static_cast<int>(buf.size())), static_cast<int>(a.size()));
    EXPECT_EQ(error, JX_END_OF_STREAM);
    const void *unused;
    int nUnused;
    // The reader has already taken bytes of the next stream from f. This call gives them back, and
    // a caller who wants to go on must start with them; here they begin with the second stream's
    // signature.
    jxReadGetUnused(&error, h, &unused, &nUnused);
    EXPECT_EQ(error, JX_OK);
    EXPECT_GE(nUnused, 4);
    EXPECT_EQ(std::memcmp(unused, "JXh9", 4), 0);
    jxReadClose(&error, h);
    std::fclose(f);
}

TEST_F(StdioHandle, FullDiskIsReportedByCloseAndErrorQuery) {
    Bytes data = randomBytes(800000, 26);
    // Level 9: everything stays in the compressor until the close, which
    // must say that the file is incomplete.
    JxFile *h = jxopen("/dev/full", "w9");
    if (h == nullptr) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(jxwrite(h, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_EQ(jxcloseresult(h), JX_IO_ERROR);

    // Level 1: blocks go out while writing; the write that fails says so,
    // and the query names it.
    h = jxopen("/dev/full", "w1");
    ASSERT_NE(h, nullptr);
    int n = 0;
    // Up to eight pieces of 100000 bytes; the loop stops at the first negative result, so n still
    // holds the failure afterwards.
    for (size_t at = 0; at < data.size() && n >= 0; at += 100000)
        n = jxwrite(h, data.data() + at, 100000);
    EXPECT_EQ(n, -1);
    int code = 0;
    // Queried before the close, while the handle exists, and copied into a string so that the text
    // can be examined independently of it.
    std::string text = jxerror(h, &code);
    EXPECT_EQ(code, JX_IO_ERROR);
    EXPECT_NE(text.find("write"), std::string::npos) << text;
    EXPECT_EQ(jxcloseresult(h), JX_IO_ERROR);

    // The same through a FILE made to fail (a pipe whose reader is gone).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // By default, writing to a pipe without a reader kills the process with SIGPIPE. Ignoring the
    // signal turns it into a failed write that the library can report.
    signal(SIGPIPE, SIG_IGN);
    h = jxdopen(fds[1], "w9");
    ASSERT_NE(h, nullptr);
    // So little data stays in the compressor, so the write succeeds although the pipe is already
    // broken, and the close has to report it.
    EXPECT_EQ(jxwrite(h, data.data(), 1000), 1000);
    EXPECT_EQ(jxcloseresult(h), JX_IO_ERROR);
    // The descriptor is released even when closing reports an error, so the caller must not close
    // it again.
    EXPECT_FALSE(isOpenDescriptor(fds[1]));
}

TEST_F(StdioHandle, CloseResultOnAGoodFileAndErrorQueryCodes) {
    Bytes data = textLike(50000, 27);
    std::string p = path("good.jx");
    JxFile *h = jxopen(p.c_str(), "w");
    ASSERT_NE(h, nullptr);
    // A value that none of the checks expect, so a query that left code untouched would be
    // noticed.
    int code = -99;
    jxerror(h, &code);
    EXPECT_EQ(code, JX_OK);
    EXPECT_EQ(jxwrite(h, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    // A writer does not read.
    unsigned char byte;
    EXPECT_EQ(jxread(h, &byte, 1), -1);
    jxerror(h, &code);
    EXPECT_EQ(code, JX_SEQUENCE_ERROR);
    // Calling the wrong function sets the handle's error code but does not harm the output: the
    // close reports JX_OK and the file reads back in full.
    EXPECT_EQ(jxcloseresult(h), JX_OK);
    h = jxopen(p.c_str(), "r");
    ASSERT_NE(h, nullptr);
    Bytes got;
    EXPECT_TRUE(readAll(h, &got));
    EXPECT_EQ(got, data);
    jxerror(h, &code);
    EXPECT_EQ(code, JX_END_OF_STREAM);
    EXPECT_EQ(jxcloseresult(h), JX_OK);
    // A null handle is a parameter error here, unlike with jxclose, which has no result to report
    // it. The query still returns a text and sets the code.
    EXPECT_EQ(jxcloseresult(nullptr), JX_PARAM_ERROR);
    EXPECT_STRNE(jxerror(nullptr, &code), "");
    EXPECT_EQ(code, JX_PARAM_ERROR);
    // Not compressed data.
    h = jxopen(put("plain.txt", Bytes{'p', 'l', 'a', 'i', 'n'}).c_str(), "r");
    // Opening succeeds on a file that is not compressed; the missing signature is reported by the
    // first read.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(jxread(h, &byte, 1), -1);
    jxerror(h, &code);
    EXPECT_EQ(code, JX_DATA_ERROR_MAGIC);
    EXPECT_EQ(jxcloseresult(h), JX_OK);
}
