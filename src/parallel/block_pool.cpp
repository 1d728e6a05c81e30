// The pool of work sets and worker threads behind the parallel compressor.
// Work sets (an EncoderState with its four areas) and workers are both
// obtained only when the input needs them, so a short input costs one work
// set and no thread; neither is ever released before the pool closes.

#include "parallel/parallel.h"
#include "stream/compress_stage.h"
#include "stream/hooks.h"

namespace kelvo {

namespace {

// Work sets beyond one per worker.  Blocks are joined in order, so a block
// that takes long (or whose worker is descheduled) keeps every later block's
// work set until it is done; without spares the workers would stall behind
// it.  One for the block being filled, one queued, and half a worker's
// worth for the coded blocks that wait: more buys little on 15 cores.
int spareWorkSets(int workers) { return 2 + workers / 2; }

void workerMain(BlockPool *p) {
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
        uint64_t bits = encodeDetachedBlock(b->state);
        hold.lock();

        b->bitLength = bits;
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

// Starts one more worker when the blocks already waiting would use up every
// idle one.  A thread that cannot be started lowers the limit for good.
void startWorkerIfNeeded(BlockPool *p) {
    if (p->workerCount >= p->workerLimit) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->queueCount < p->idleWorkers) return;
    }
    try {
        p->workers[p->workerCount] = std::thread(workerMain, p);
        p->workerCount++;
    } catch (...) {
        p->workerLimit = p->workerCount;
    }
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

    p->continuedBitWriter = settings.workers == 0;
    p->workerLimit = settings.workers;
    p->workerCount = 0;
    p->slots = settings.workers == 0 ? 1 : settings.workers + spareWorkSets(settings.workers);
    p->stateLimit = p->slots;
    p->stateCount = 0;
    p->freeCount = 0;
    p->inFlightHead = 0;
    p->inFlightCount = 0;
    p->queueHead = 0;
    p->queueCount = 0;
    p->stopping = false;
    p->idleWorkers = 0;

    const size_t slots = static_cast<size_t>(p->slots);
    void *books = streamAlloc(&p->hooks, slots * (sizeof(PooledBlock) + 3 * sizeof(int)));
    if (books == nullptr) return false;
    p->blocks = static_cast<PooledBlock *>(books);
    p->freeList = reinterpret_cast<int *>(p->blocks + slots);
    p->inFlight = p->freeList + slots;
    p->queue = p->inFlight + slots;
    for (size_t i = 0; i < slots; i++) p->blocks[i] = PooledBlock{nullptr, 0, false};
    return true;
}

void closeBlockPool(BlockPool *p) {
    if (p->workerCount > 0) {
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->stopping = true;
        }
        p->workReady.notify_all();
        for (int i = 0; i < p->workerCount; i++) p->workers[i].join();
        p->workerCount = 0;
    }
    for (int i = 0; i < p->stateCount; i++) {
        EncoderState *s = p->blocks[i].state;
        releaseEncoderAreas(s, &p->hooks);
        streamFree(&p->hooks, s);
    }
    p->stateCount = 0;
    streamFree(&p->hooks, p->blocks);
    p->blocks = nullptr;
}

PooledBlock *takeFreeBlock(BlockPool *p) {
    if (p->freeCount > 0) return &p->blocks[p->freeList[--p->freeCount]];
    if (p->stateCount >= p->stateLimit) return nullptr;
    EncoderState *s = newWorkSet(p);
    if (s == nullptr) {
        // Go on with the work sets there are; the output does not depend
        // on how many blocks are in flight.
        p->stateLimit = p->stateCount;
        return nullptr;
    }
    PooledBlock *b = &p->blocks[p->stateCount++];
    b->state = s;
    return b;
}

void returnBlock(BlockPool *p, PooledBlock *b) {
    p->freeList[p->freeCount++] = static_cast<int>(b - p->blocks);
}

void dispatchBlock(BlockPool *p, PooledBlock *b, bool codeHere) {
    int index = static_cast<int>(b - p->blocks);
    p->inFlight[(p->inFlightHead + p->inFlightCount) % p->slots] = index;
    p->inFlightCount++;

    if (!codeHere) {
        startWorkerIfNeeded(p);
        codeHere = p->workerCount == 0;
    }
    if (codeHere) {
        uint64_t bits = p->continuedBitWriter ? encodeContinuedBlock(b->state) : encodeDetachedBlock(b->state);
        std::lock_guard<std::mutex> hold(p->lock);
        b->bitLength = bits;
        b->done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        b->done = false;
        p->queue[(p->queueHead + p->queueCount) % p->slots] = index;
        p->queueCount++;
    }
    p->workReady.notify_one();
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
        b->done = false;
    }
    p->inFlightHead = (p->inFlightHead + 1) % p->slots;
    p->inFlightCount--;
    return b;
}

}  // namespace kelvo
