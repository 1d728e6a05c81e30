// The parallel compressor's coordinating thread and its C entry points.
//
// One thread (the caller's) runs the input stage, block by block, and hands
// each block to the pool; between pieces of input it joins every block that
// is coded, strictly in stream order, behind the signature, and finally
// writes the trailer.  The combined CRC is folded on this thread as blocks
// are cut, so it is the serial stream's value without waiting for a worker.

#include "encode/bit_writer.h"
#include "encode/encode.h"
#include "parallel/parallel.h"
#include "stream/compress_stage.h"
#include "stream/hooks.h"

namespace kelvo {

namespace {

// Input taken between two looks at the finished blocks: small against a
// block, so a coded block waits little for its turn to be joined.
constexpr size_t FILL_STEP = 64 * 1024;
constexpr size_t STAGING_SIZE = 64 * 1024;
constexpr size_t READ_BUFFER_SIZE = 128 * 1024;

struct Coordinator {
    BlockPool *pool;
    BitJoin *join;
    int randomisedBlocks;
};

void joinBlock(Coordinator *c, PooledBlock *b) {
    EncoderState *s = b->state;
    appendBits(c->join, s->outputArea, b->bitLength);
    if (s->randomisedFlag) c->randomisedBlocks++;
    returnBlock(c->pool, b);
}

void joinCodedBlocks(Coordinator *c) {
    while (PooledBlock *b = nextCodedBlock(c->pool, false)) joinBlock(c, b);
}

// A work set to fill: a free or new one, or else the oldest block in
// flight once it is coded and joined.  Null only when no work set exists.
PooledBlock *acquireBlock(Coordinator *c) {
    for (;;) {
        joinCodedBlocks(c);
        if (PooledBlock *b = takeFreeBlock(c->pool)) return b;
        PooledBlock *oldest = nextCodedBlock(c->pool, true);
        if (oldest == nullptr) return nullptr;
        joinBlock(c, oldest);
    }
}

// The writer pieces that the serial stream writes straight into its own
// bit stream are written here into a free work set's bit writer and joined
// like a block: from an empty writer, or, when one work set codes every
// block, behind the bits the last block left pending.
void joinStreamHeader(Coordinator *c, EncoderState *s) {
    s->outputCount = 0;
    writeStreamHeader(s);
    uint64_t bits = static_cast<uint64_t>(s->outputCount) * 8;
    if (!c->pool->continuedBitWriter) {
        bits += static_cast<uint64_t>(s->bitCount);
        flushBits(s);
    }
    appendBits(c->join, s->outputArea, bits);
}

void joinStreamEnd(Coordinator *c, EncoderState *s, uint32_t streamCrc) {
    s->outputCount = 0;
    if (!c->pool->continuedBitWriter) resetBitWriter(s);
    s->streamCrc = streamCrc;
    s->randomisedBlockCount = c->randomisedBlocks;
    // writeStreamEnd pads to a whole byte; from an empty writer the
    // trailer's 80 bits need no padding, so both ways the bytes are exact.
    writeStreamEnd(s);
    appendBits(c->join, s->outputArea, static_cast<uint64_t>(s->outputCount) * 8);
}

int runCompression(Coordinator *c, InputSource *in) {
    ByteSink *sink = c->join->sink;
    PooledBlock *b = acquireBlock(c);
    if (b == nullptr) return JX_MEM_ERROR;
    joinStreamHeader(c, b->state);

    uint32_t streamCrc = 0;
    int32_t number = 0;
    PendingRun carry{NO_RUN_BYTE, 0};
    for (bool last = false; !last;) {
        if (b == nullptr) b = acquireBlock(c);
        if (sink->failure != JX_OK) return sink->failure;
        if (b == nullptr) return JX_MEM_ERROR;
        EncoderState *s = b->state;

        beginBlock(s, ++number, carry);
        FillResult how;
        while ((how = fillBlockStep(s, in, FILL_STEP)) == FillResult::MORE) joinCodedBlocks(c);
        if (how == FillResult::READ_FAILED) return JX_IO_ERROR;
        last = endBlock(s, in, how, &carry);

        if (s->blockLength == 0) {
            // Only an empty input ends in an empty block; it writes nothing.
            returnBlock(c->pool, b);
        } else {
            s->streamCrc = streamCrc;
            finishBlockCrc(s);
            streamCrc = s->streamCrc;
            // A last block with nothing ahead of it is coded here: the
            // thread would only wait for it, and a one-block input then
            // starts no thread at all.
            dispatchBlock(c->pool, b, last && c->pool->inFlightCount == 0);
        }
        b = nullptr;
    }

    while (PooledBlock *done = nextCodedBlock(c->pool, true)) joinBlock(c, done);
    b = takeFreeBlock(c->pool);
    joinStreamEnd(c, b->state, streamCrc);
    returnBlock(c->pool, b);
    finishBitJoin(c->join);
    return sink->failure;
}

}  // namespace

int workersFor(int threads, int verbosity) {
    // Diagnostics of several blocks at once would interleave; coded on one
    // thread they come out exactly as the stream functions print them.
    if (verbosity >= 2) return 0;
    int t = threads;
    if (t == 0) {
        unsigned cores = std::thread::hardware_concurrency();
        t = cores == 0 ? 1 : static_cast<int>(cores < JX_PARALLEL_THREADS_MAX ? cores : JX_PARALLEL_THREADS_MAX);
    }
    if (t > JX_PARALLEL_THREADS_MAX) t = JX_PARALLEL_THREADS_MAX;
    return t <= 1 ? 0 : t;
}

int compressParallel(const ParallelSettings &settings, InputSource *in, ByteSink *out) {
    PoolSettings ps{};
    ps.blockSizeLevel = settings.blockSizeLevel;
    ps.verbosity = settings.verbosity;
    ps.workLimitFactor = settings.workLimitFactor == 0 ? 30 : settings.workLimitFactor;
    ps.workers = workersFor(settings.threads, settings.verbosity);
    ps.allocFn = settings.allocFn;
    ps.freeFn = settings.freeFn;
    ps.allocContext = settings.allocContext;

    // The pool's own record lives here; everything sized by the input or the
    // level comes through the hooks.
    BlockPool poolRecord;
    BlockPool *pool = &poolRecord;
    if (!openBlockPool(pool, ps)) return JX_MEM_ERROR;
    JxStream *hooks = &pool->hooks;
    uint8_t *staging = static_cast<uint8_t *>(streamAlloc(hooks, STAGING_SIZE));
    uint8_t *readBuffer = nullptr;
    if (in->file != nullptr) readBuffer = static_cast<uint8_t *>(streamAlloc(hooks, READ_BUFFER_SIZE));

    int rc = JX_MEM_ERROR;
    if (staging != nullptr && (in->file == nullptr || readBuffer != nullptr)) {
        in->readBuffer = readBuffer;
        in->readBufferSize = READ_BUFFER_SIZE;
        BitJoin join;
        initBitJoin(&join, out, staging, STAGING_SIZE);
        Coordinator c{pool, &join, 0};
        rc = runCompression(&c, in);
    }
    closeBlockPool(pool);
    streamFree(hooks, readBuffer);
    streamFree(hooks, staging);
    return rc;
}

}  // namespace kelvo

using namespace kelvo;

namespace {

bool validSettings(int blockSizeLevel, int verbosity, int workLimitFactor, int threads) {
    return blockSizeLevel >= 1 && blockSizeLevel <= 9 && verbosity >= 0 && verbosity <= 4 &&
           workLimitFactor >= 0 && workLimitFactor <= 250 && threads >= 0;
}

ParallelSettings defaultSettings(int blockSizeLevel, int verbosity, int workLimitFactor, int threads) {
    return ParallelSettings{blockSizeLevel, verbosity, workLimitFactor, threads, nullptr, nullptr, nullptr};
}

}  // namespace

extern "C" int jxParallelCompressFile(FILE *in, FILE *out, int blockSizeLevel, int verbosity,
                                      int workLimitFactor, int threads, unsigned long long *bytesIn,
                                      unsigned long long *bytesOut) {
    if (in == nullptr || out == nullptr || !validSettings(blockSizeLevel, verbosity, workLimitFactor, threads))
        return JX_PARAM_ERROR;
    if (bytesIn != nullptr) *bytesIn = 0;
    if (bytesOut != nullptr) *bytesOut = 0;
    if (std::ferror(in) || std::ferror(out)) return JX_IO_ERROR;

    InputSource source;
    initFileInput(&source, in);
    ByteSink sink{out, nullptr, 0, 0, JX_OK};
    int rc = compressParallel(defaultSettings(blockSizeLevel, verbosity, workLimitFactor, threads), &source,
                              &sink);
    if (rc != JX_OK) return rc;
    if (std::fflush(out) != 0 || std::ferror(out)) return JX_IO_ERROR;
    if (bytesIn != nullptr) *bytesIn = source.totalIn;
    if (bytesOut != nullptr) *bytesOut = sink.written;
    return JX_OK;
}

extern "C" int jxParallelBuffToBuffCompress(void *dest, unsigned int *destLen, const void *source,
                                            unsigned int sourceLen, int blockSizeLevel, int verbosity,
                                            int workLimitFactor, int threads) {
    if (dest == nullptr || destLen == nullptr || source == nullptr ||
        !validSettings(blockSizeLevel, verbosity, workLimitFactor, threads))
        return JX_PARAM_ERROR;

    InputSource input;
    initBufferInput(&input, source, sourceLen);
    ByteSink sink{nullptr, static_cast<uint8_t *>(dest), *destLen, 0, JX_OK};
    int rc = compressParallel(defaultSettings(blockSizeLevel, verbosity, workLimitFactor, threads), &input,
                              &sink);
    if (rc == JX_OK) *destLen = static_cast<unsigned int>(sink.written);
    return rc;
}
