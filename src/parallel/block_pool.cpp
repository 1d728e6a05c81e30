// The blocks in flight and the worker threads behind the parallel
// compressor.  Blocks and workers are both obtained only when the input
// needs them, so a short input costs no thread; neither is released before
// the pool closes.  Every allocation is made on the coordinating thread.

#include "parallel/parallel.h"
#include "stream/compress_stage.h"
#include "stream/hooks.h"

namespace kelvo {

namespace {

// Blocks beyond one per worker.  Blocks are joined in order, so a block that
// takes long (or whose worker is descheduled) holds up every later block
// until it is done; without spares the workers would stall behind it.  One
// for the block being filled, one queued, and half a worker's worth for the
// coded blocks that wait their turn: more buys little on 15 cores.
int spareBlocks(int workers) { return 2 + workers / 2; }

// The cutting state needs outputArea only for the signature and trailer.
constexpr size_t CUT_OUTPUT_AREA = 64;

void workerMain(BlockPool *p, EncoderState *set) {
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        while (p->queueCount == 0 && !p->stopping) {
            p->idleWorkers++;
            p->workReady.wait(hold);
            p->idleWorkers--;
        }
        if (p->stopping) return;
        PooledBlock *b = &p->blocks[p->queue[p->queueHead]];
        p->queueHead = (p->queueHead + 1) % p->slots;
        p->queueCount--;

        hold.unlock();
        loadBlock(set, b);
        uint64_t bits = encodeDetachedBlock(set);
        storeCodedBlock(set, b, bits);
        hold.lock();

        b->done = true;
        // Only the coordinating thread ever waits for a block.
        p->blockDone.notify_one();
    }
}

EncoderState *newWorkSet(BlockPool *p) {
    JxStream *hooks = &p->hooks;
    EncoderState *s = static_cast<EncoderState *>(streamAlloc(hooks, sizeof(EncoderState)));
    if (s == nullptr) return nullptr;
    s->owner = hooks;
    if (!allocateEncoderAreas(s, hooks, p->blockSizeLevel)) {
        releaseEncoderAreas(s, hooks);
        streamFree(hooks, s);
        return nullptr;
    }
    initEncoderFields(s, p->blockSizeLevel, p->verbosity, p->workLimitFactor);
    return s;
}

void releaseWorkSet(BlockPool *p, EncoderState *s) {
    if (s == nullptr) return;
    releaseEncoderAreas(s, &p->hooks);
    streamFree(&p->hooks, s);
}

// The input stage reads and writes only blockBytes, which each block brings.
EncoderState *newCuttingState(BlockPool *p) {
    JxStream *hooks = &p->hooks;
    EncoderState *s = static_cast<EncoderState *>(streamAlloc(hooks, sizeof(EncoderState)));
    if (s == nullptr) return nullptr;
    s->owner = hooks;
    s->blockBytes = nullptr;
    s->sortedPositions = nullptr;
    s->mtfSymbols = nullptr;
    s->pairBuckets = nullptr;
    s->outputArea = static_cast<uint8_t *>(streamAlloc(hooks, CUT_OUTPUT_AREA));
    if (s->outputArea == nullptr) {
        streamFree(hooks, s);
        return nullptr;
    }
    initEncoderFields(s, p->blockSizeLevel, p->verbosity, p->workLimitFactor);
    return s;
}

// Starts one more worker, with a work set of its own, when the blocks
// already waiting would use up every idle one.  A worker that cannot be had
// lowers the limit for good.
void startWorkerIfNeeded(BlockPool *p) {
    if (p->workerCount >= p->workerLimit) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->queueCount < p->idleWorkers) return;
    }
    EncoderState *set = newWorkSet(p);
    if (set == nullptr) {
        p->workerLimit = p->workerCount;
        return;
    }
    Worker &w = p->workers[p->workerCount];
    try {
        w.thread = std::thread(workerMain, p, set);
    } catch (...) {
        releaseWorkSet(p, set);
        p->workerLimit = p->workerCount;
        return;
    }
    w.set = set;
    p->workerCount++;
}

}  // namespace

bool openBlockPool(BlockPool *p, const PoolSettings &settings) {
    p->hooks = JxStream{};
    p->hooks.allocFn = settings.allocFn;
    p->hooks.freeFn = settings.freeFn;
    p->hooks.allocContext = settings.allocContext;
    installDefaultHooks(&p->hooks);
    p->blockSizeLevel = settings.blockSizeLevel;
    p->verbosity = settings.verbosity;
    p->workLimitFactor = settings.workLimitFactor;

    p->inlineCoding = settings.workers == 0;
    p->workerLimit = settings.workers;
    p->workerCount = 0;
    p->slots = settings.workers == 0 ? 1 : settings.workers + spareBlocks(settings.workers);
    p->blockLimit = settings.workers == 0 ? 0 : p->slots;
    p->blockCount = 0;
    p->freeCount = 0;
    p->inFlightHead = 0;
    p->inFlightCount = 0;
    p->queueHead = 0;
    p->queueCount = 0;
    p->stopping = false;
    p->idleWorkers = 0;
    p->own = nullptr;

    const size_t slots = static_cast<size_t>(p->slots);
    void *books = streamAlloc(&p->hooks, slots * (sizeof(PooledBlock) + 3 * sizeof(int)));
    if (books == nullptr) return false;
    p->blocks = static_cast<PooledBlock *>(books);
    p->freeList = reinterpret_cast<int *>(p->blocks + slots);
    p->inFlight = p->freeList + slots;
    p->queue = p->inFlight + slots;

    p->cut = p->inlineCoding ? newWorkSet(p) : newCuttingState(p);
    if (p->cut == nullptr) {
        streamFree(&p->hooks, p->blocks);
        return false;
    }
    return true;
}

void closeBlockPool(BlockPool *p) {
    if (p->workerCount > 0) {
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->stopping = true;
        }
        p->workReady.notify_all();
        for (int i = 0; i < p->workerCount; i++) {
            p->workers[i].thread.join();
            releaseWorkSet(p, p->workers[i].set);
        }
        p->workerCount = 0;
    }
    releaseWorkSet(p, p->own);
    if (p->inlineCoding) {
        releaseWorkSet(p, p->cut);
    } else {
        streamFree(&p->hooks, p->cut->outputArea);
        streamFree(&p->hooks, p->cut);
    }
    for (int i = 0; i < p->blockCount; i++) {
        streamFree(&p->hooks, p->blocks[i].blockBytes);
        streamFree(&p->hooks, p->blocks[i].coded);
    }
    streamFree(&p->hooks, p->blocks);
}

PooledBlock *takeFreeBlock(BlockPool *p) {
    if (p->freeCount > 0) return &p->blocks[p->freeList[--p->freeCount]];
    if (p->blockCount >= p->blockLimit) return nullptr;
    const size_t n = static_cast<size_t>(p->blockSizeLevel) * BLOCK_UNIT;
    PooledBlock *b = &p->blocks[p->blockCount];
    b->blockBytes = static_cast<uint8_t *>(streamAlloc(&p->hooks, n + 20));
    b->coded = static_cast<uint8_t *>(streamAlloc(&p->hooks, 2 * n + 40));
    if (b->blockBytes == nullptr || b->coded == nullptr) {
        streamFree(&p->hooks, b->blockBytes);
        streamFree(&p->hooks, b->coded);
        // Go on with the blocks there are; the output does not depend on
        // how many are in flight.
        p->blockLimit = p->blockCount;
        return nullptr;
    }
    b->done = false;
    p->blockCount++;
    return b;
}

void returnBlock(BlockPool *p, PooledBlock *b) {
    p->freeList[p->freeCount++] = static_cast<int>(b - p->blocks);
}

bool dispatchBlock(BlockPool *p, PooledBlock *b) {
    startWorkerIfNeeded(p);
    if (p->workerCount == 0) return false;
    int index = static_cast<int>(b - p->blocks);
    p->inFlight[(p->inFlightHead + p->inFlightCount) % p->slots] = index;
    p->inFlightCount++;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        b->done = false;
        p->queue[(p->queueHead + p->queueCount) % p->slots] = index;
        p->queueCount++;
    }
    p->workReady.notify_one();
    return true;
}

PooledBlock *nextCodedBlock(BlockPool *p, bool wait) {
    if (p->inFlightCount == 0) return nullptr;
    PooledBlock *b = &p->blocks[p->inFlight[p->inFlightHead]];
    {
        std::unique_lock<std::mutex> hold(p->lock);
        if (!b->done) {
            if (!wait) return nullptr;
            p->blockDone.wait(hold, [b] { return b->done; });
        }
    }
    p->inFlightHead = (p->inFlightHead + 1) % p->slots;
    p->inFlightCount--;
    return b;
}

EncoderState *coordinatorSet(BlockPool *p) {
    if (p->own == nullptr) p->own = newWorkSet(p);
    return p->own;
}

}  // namespace kelvo
