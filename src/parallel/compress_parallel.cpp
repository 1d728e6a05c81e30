// The parallel compressor's coordinating thread and its C entry points.
//
// One thread (the caller's) runs the input stage, block by block, and hands
// each block to a worker; between pieces of input it joins every block that
// is coded, strictly in stream order, behind the signature, and finally
// writes the trailer.  The combined CRC is folded on this thread as blocks
// are cut, so it is the serial stream's value without waiting for a worker.

#include <cerrno>

#include "parallel/parallel.h"
#include "parallel/thread_count.h"
#include "common/hooks.h"
#include "common/limits.h"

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
    if (b->randomisedFlag) c->randomisedBlocks++;
    joinCodedBlock(c->pool, b, c->join);
}

void joinCodedBlocks(Coordinator *c) {
    while (PooledBlock *b = nextCodedBlock(c->pool, false)) joinBlock(c, b);
}

void joinAllBlocks(Coordinator *c) {
    while (PooledBlock *b = nextCodedBlock(c->pool, true)) joinBlock(c, b);
}

// A block to fill, joining what is coded meanwhile.  Null only when no
// block can be had and none is in flight.
PooledBlock *acquireBlock(Coordinator *c) {
    for (;;) {
        joinCodedBlocks(c);
        if (PooledBlock *b = takeFreeBlock(c->pool)) return b;
        if (!waitForRoom(c->pool)) return nullptr;
    }
}

// The writer pieces that the serial stream writes straight into its own
// bit stream are written here by the cutting state and joined like a
// block: from an empty writer, or, when that state codes every block,
// behind the bits the last block left pending.
void joinStreamHeader(Coordinator *c) {
    appendBits(c->join, streamHeaderBits(c->pool->cut, !c->pool->inlineCoding));
}

void joinStreamEnd(Coordinator *c) {
    appendBits(c->join, streamEndBits(c->pool->cut, c->randomisedBlocks, !c->pool->inlineCoding));
}

void joinHere(Coordinator *c, const CodedBits &bits) {
    appendBits(c->join, bits);
    if (bits.randomised) c->randomisedBlocks++;
}

// Codes a block on this thread, after every block ahead of it: the last
// block with nothing ahead (this thread would only wait for it, and a
// one-block input then starts no thread at all), or any block when no
// worker can be had.
int codeHere(Coordinator *c, PooledBlock *b) {
    joinAllBlocks(c);
    EncoderState *own = coordinatorSet(c->pool);
    if (own == nullptr) return JX_MEM_ERROR;
    loadCutBlock(own, &b->block);
    releaseInputArea(c->pool, b);
    joinHere(c, encodeDetachedBlock(own));
    returnBlock(c->pool, b);
    return JX_OK;
}

int runCompression(Coordinator *c, InputSource *in) {
    BlockPool *pool = c->pool;
    ByteSink *sink = c->join->sink;
    EncoderState *cut = pool->cut;
    BlockInput *input = blockInputOf(cut);
    joinStreamHeader(c);

    int32_t number = 0;
    PendingRun carry{NO_RUN_BYTE, 0};
    for (bool last = false; !last;) {
        PooledBlock *b = nullptr;
        if (!pool->inlineCoding) {
            b = acquireBlock(c);
            if (sink->failure != JX_OK) return sink->failure;
            if (b == nullptr) return JX_MEM_ERROR;
        }

        beginBlockWithRun(cut, ++number, carry, b == nullptr ? nullptr : b->block.bytes);
        FillResult how;
        while ((how = fillBlockStep(input, in, FILL_STEP)) == FillResult::MORE) joinCodedBlocks(c);
        if (how == FillResult::READ_FAILED) return JX_IO_ERROR;
        last = endBlock(input, in, how, &carry);

        if (blockIsEmpty(input)) {
            // Only an empty input ends in an empty block; it writes nothing.
            if (b != nullptr) returnBlock(pool, b);
            continue;
        }
        // The combined CRC is folded here, in block order, as the stream does.
        finishBlockCrc(cut);
        if (pool->inlineCoding) {
            joinHere(c, encodeContinuedBlock(cut));
            if (sink->failure != JX_OK) return sink->failure;
            continue;
        }
        storeCutBlock(cut, &b->block);
        if ((last && pool->inFlightCount == 0) || !dispatchBlock(pool, b)) {
            int rc = codeHere(c, b);
            if (rc != JX_OK) return rc;
        }
    }

    joinAllBlocks(c);
    joinStreamEnd(c);
    finishBitJoin(c->join);
    return sink->failure;
}

}  // namespace

int compressParallel(const ParallelSettings &settings, InputSource *in, ByteSink *out) {
    PoolSettings ps{};
    ps.blockSizeLevel = settings.blockSizeLevel;
    ps.verbosity = settings.verbosity;
    ps.workLimitFactor = effectiveWorkLimitFactor(settings.workLimitFactor);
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

size_t compressParallelBytes(int blockSizeLevel, int threads) {
    // The read buffer is for a FILE only; a buffer's figure is the same less it.
    return blockPoolBytes(blockSizeLevel, workersFor(threads, 0)) + STAGING_SIZE + READ_BUFFER_SIZE;
}

}  // namespace kelvo

using namespace kelvo;

namespace {

bool validSettings(int blockSizeLevel, int verbosity, int workLimitFactor, int threads) {
    return validBlockSizeLevel(blockSizeLevel) && validVerbosity(verbosity) && validWorkLimitFactor(workLimitFactor) &&
           threads >= 0;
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
    ByteSink sink{out, nullptr, 0, 0, JX_OK, 0};
    int rc = compressParallel(defaultSettings(blockSizeLevel, verbosity, workLimitFactor, threads), &source,
                              &sink);
    // The caller tells from ferror which FILE failed, and from errno why:
    // it is the failed call's, whatever the cleanup did since.
    if (rc == JX_IO_ERROR) {
        errno = source.failed ? source.readErrno : sink.writeErrno;
        return rc;
    }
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
    ByteSink sink{nullptr, static_cast<uint8_t *>(dest), *destLen, 0, JX_OK, 0};
    int rc = compressParallel(defaultSettings(blockSizeLevel, verbosity, workLimitFactor, threads), &input,
                              &sink);
    if (rc == JX_OK) *destLen = static_cast<unsigned int>(sink.written);
    return rc;
}

extern "C" unsigned long long jxParallelCompressMemory(int blockSizeLevel, int threads) {
    if (!validBlockSizeLevel(blockSizeLevel) || threads < 0) return 0;
    return compressParallelBytes(blockSizeLevel, threads);
}
