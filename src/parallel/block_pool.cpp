// The blocks in flight and the worker threads behind the parallel
// compressor.  Input areas, the coded store and workers are all obtained
// only when the input needs them, so a short input costs no thread; none is
// released before the pool closes.  Every allocation is made on the
// coordinating thread.

#include <cstring>

#include "parallel/parallel.h"
#include "common/hooks.h"

namespace kelvo {

namespace {

// Blocks are joined in order, so a block that takes long (some take four
// times the usual) holds up every later one until it is done.  The records
// and the coded store are what lets the other workers go on meanwhile:
// records are a few hundred bytes, and a coded block takes only its
// compressed size in the store, so both are sized for a wide window.
int recordsFor(int workers) { return 4 + 4 * workers; }

// Input areas carry only the block being filled and those queued; a worker
// taking a block gives one back at once.
int inputAreasFor(int workers) { return 3 + workers / 4; }

// Two blocks' worth of coded store per worker.
int segmentsFor(int workers) { return 2 * workers; }

int chunksPerSegmentFor(int blockSizeLevel) {
    const size_t n = static_cast<size_t>(blockCapacity(blockSizeLevel));
    return static_cast<int>((n + CODED_CHUNK - 1) / CODED_CHUNK);
}

size_t inputAreaBytes(int blockSizeLevel) { return static_cast<size_t>(blockCapacity(blockSizeLevel)) + BLOCK_OVERSHOOT; }

// The records, the free list of input areas and the rings, in one piece.
size_t bookkeepingBytes(size_t slots, size_t areas, size_t chunks) {
    return slots * sizeof(PooledBlock) + areas * sizeof(uint8_t *) + (3 * slots + chunks) * sizeof(int);
}

uint8_t *chunkAt(const BlockPool *p, int chunk) {
    return p->segments[chunk / p->chunksPerSegment] +
           static_cast<size_t>(chunk % p->chunksPerSegment) * CODED_CHUNK;
}

// Takes a chain of `count` chunks off the free chain; the caller holds the
// lock and has checked there are enough.
int takeChunks(BlockPool *p, int count) {
    int first = p->freeChunk;
    int last = first;
    for (int i = 1; i < count; i++) last = p->chunkNext[last];
    p->freeChunk = p->chunkNext[last];
    p->chunkNext[last] = -1;
    p->freeChunkCount -= count;
    return first;
}

void copyIntoChunks(BlockPool *p, int chunk, const uint8_t *bytes, size_t n) {
    for (; n > 0; chunk = p->chunkNext[chunk]) {
        size_t piece = n < CODED_CHUNK ? n : CODED_CHUNK;
        std::memcpy(chunkAt(p, chunk), bytes, piece);
        bytes += piece;
        n -= piece;
    }
}

void workerMain(BlockPool *p, int index, EncoderState *set) {
    Worker &self = p->workers[index];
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
        // The set's previous area is free now; the coordinator may be
        // waiting for one.
        loadCutBlock(set, &b->block);
        p->freeAreas[p->freeAreaCount++] = b->block.bytes;
        b->block.bytes = nullptr;
        p->blockDone.notify_one();

        hold.unlock();
        const CodedBits bits = encodeDetachedBlock(set);
        b->bitLength = bits.bitLength;
        b->randomisedFlag = bits.randomised;
        const size_t bytes = static_cast<size_t>((bits.bitLength + 7) / 8);
        const int need = static_cast<int>((bytes + CODED_CHUNK - 1) / CODED_CHUNK);
        hold.lock();

        if (need <= p->freeChunkCount) {
            int chain = need == 0 ? -1 : takeChunks(p, need);
            hold.unlock();
            copyIntoChunks(p, chain, bits.bytes, bytes);
            hold.lock();
            b->firstChunk = chain;
            b->heldBy = -1;
            b->done = true;
            // Only the coordinating thread ever waits for a block.
            p->blockDone.notify_one();
            continue;
        }
        // No room in the store: the bits stay in this set until joined.
        b->firstChunk = -1;
        b->heldBy = index;
        b->done = true;
        self.heldBytes = bits.bytes;
        self.released = false;
        p->blockDone.notify_one();
        self.resume.wait(hold, [&] { return self.released || p->stopping; });
        if (p->stopping) return;
    }
}

EncoderState *newWorkSet(BlockPool *p) {
    return newEncoderState(&p->hooks, p->blockSizeLevel, p->verbosity, p->workLimitFactor);
}

// Workers never call the hooks, so a worker's set gets the sort's rank area
// here, on the coordinating thread, rather than on a randomised block's
// first need as the sets the coordinator sorts with do.
EncoderState *newWorkerSet(BlockPool *p) {
    EncoderState *s = newWorkSet(p);
    if (s == nullptr || obtainRankArea(s)) return s;
    freeEncoderState(s, &p->hooks);
    return nullptr;
}

void releaseWorkSet(BlockPool *p, EncoderState *s) { freeEncoderState(s, &p->hooks); }

// Starts one more worker, with a work set of its own, when the blocks
// already waiting would use up every idle one.  A worker that cannot be had
// lowers the limit for good.
void startWorkerIfNeeded(BlockPool *p) {
    if (p->workerCount >= p->workerLimit) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->queueCount < p->idleWorkers) return;
    }
    EncoderState *set = newWorkerSet(p);
    if (set == nullptr) {
        p->workerLimit = p->workerCount;
        return;
    }
    Worker &w = p->workers[p->workerCount];
    w.set = set;
    w.released = false;
    try {
        w.thread = std::thread(workerMain, p, p->workerCount, set);
    } catch (...) {
        releaseWorkSet(p, set);
        p->workerLimit = p->workerCount;
        return;
    }
    p->workerCount++;
}

// Adds a segment to the coded store while less than a block's worth of it
// is free.  A segment that cannot be had stops the growth for good: with no
// room, workers hold their bits themselves.
void growCodedStore(BlockPool *p) {
    if (p->segmentCount >= p->segmentLimit) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->freeChunkCount >= p->chunksPerSegment) return;
    }
    const size_t size = static_cast<size_t>(p->chunksPerSegment) * CODED_CHUNK;
    uint8_t *segment = static_cast<uint8_t *>(streamAlloc(&p->hooks, size));
    if (segment == nullptr) {
        p->segmentLimit = p->segmentCount;
        return;
    }
    const int first = p->segmentCount * p->chunksPerSegment;
    const int last = first + p->chunksPerSegment - 1;
    for (int c = first; c < last; c++) p->chunkNext[c] = c + 1;
    std::lock_guard<std::mutex> hold(p->lock);
    p->segments[p->segmentCount++] = segment;
    p->chunkNext[last] = p->freeChunk;
    p->freeChunk = first;
    p->freeChunkCount += p->chunksPerSegment;
}

void pushFreeArea(BlockPool *p, PooledBlock *b) {
    if (b->block.bytes == nullptr) return;
    std::lock_guard<std::mutex> hold(p->lock);
    p->freeAreas[p->freeAreaCount++] = b->block.bytes;
    b->block.bytes = nullptr;
}

}  // namespace

size_t blockPoolBytes(int blockSizeLevel, int workers) {
    if (workers == 0) return bookkeepingBytes(1, 0, 0) + encoderStateBytes(blockSizeLevel);
    const size_t w = static_cast<size_t>(workers);
    const size_t areas = static_cast<size_t>(inputAreasFor(workers));
    const size_t segments = static_cast<size_t>(segmentsFor(workers));
    const size_t segmentBytes = static_cast<size_t>(chunksPerSegmentFor(blockSizeLevel)) * CODED_CHUNK;
    // A work set for each worker and one for the coordinator.
    return bookkeepingBytes(static_cast<size_t>(recordsFor(workers)), areas,
                            segments * static_cast<size_t>(chunksPerSegmentFor(blockSizeLevel))) +
           cuttingStateBytes() + (w + 1) * encoderStateBytes(blockSizeLevel) +
           areas * inputAreaBytes(blockSizeLevel) + segments * segmentBytes;
}

bool openBlockPool(BlockPool *p, const PoolSettings &settings) {
    p->hooks = JxStream{};
    p->hooks.allocFn = settings.allocFn;
    p->hooks.freeFn = settings.freeFn;
    p->hooks.allocContext = settings.allocContext;
    installDefaultHooks(&p->hooks);
    p->blockSizeLevel = settings.blockSizeLevel;
    p->verbosity = settings.verbosity;
    p->workLimitFactor = settings.workLimitFactor;

    const int workers = settings.workers;
    p->inlineCoding = workers == 0;
    p->workerLimit = workers;
    p->workerCount = 0;
    p->slots = workers == 0 ? 1 : recordsFor(workers);
    p->freeCount = p->slots;
    p->inFlightHead = 0;
    p->inFlightCount = 0;
    p->areaLimit = workers == 0 ? 0 : inputAreasFor(workers);
    p->areaCount = 0;
    p->freeAreaCount = 0;
    p->segmentLimit = workers == 0 ? 0 : segmentsFor(workers);
    p->segmentCount = 0;
    p->chunksPerSegment = chunksPerSegmentFor(settings.blockSizeLevel);
    p->freeChunk = -1;
    p->freeChunkCount = 0;
    p->queueHead = 0;
    p->queueCount = 0;
    p->stopping = false;
    p->idleWorkers = 0;
    p->own = nullptr;

    const size_t slots = static_cast<size_t>(p->slots);
    const size_t areas = static_cast<size_t>(p->areaLimit);
    const size_t chunks = static_cast<size_t>(p->segmentLimit) * static_cast<size_t>(p->chunksPerSegment);
    void *books = streamAlloc(&p->hooks, bookkeepingBytes(slots, areas, chunks));
    if (books == nullptr) return false;
    p->blocks = static_cast<PooledBlock *>(books);
    p->freeAreas = reinterpret_cast<uint8_t **>(p->blocks + slots);
    p->freeList = reinterpret_cast<int *>(p->freeAreas + areas);
    p->inFlight = p->freeList + slots;
    p->queue = p->inFlight + slots;
    p->chunkNext = p->queue + slots;
    for (size_t i = 0; i < slots; i++) {
        p->blocks[i].block.bytes = nullptr;
        p->blocks[i].done = false;
        p->freeList[i] = static_cast<int>(slots - 1 - i);
    }

    p->cut = p->inlineCoding ? newWorkSet(p)
                             : newCuttingState(&p->hooks, p->blockSizeLevel, p->verbosity, p->workLimitFactor);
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
        for (int i = 0; i < p->workerCount; i++) p->workers[i].resume.notify_all();
        for (int i = 0; i < p->workerCount; i++) {
            p->workers[i].thread.join();
            releaseWorkSet(p, p->workers[i].set);
        }
        p->workerCount = 0;
    }
    releaseWorkSet(p, p->own);
    if (p->inlineCoding) releaseWorkSet(p, p->cut);
    else freeCuttingState(p->cut, &p->hooks);
    // Work sets trade areas with blocks, so an area belongs to whoever holds
    // it now: a set (released above), a block not yet taken, or the free list.
    for (int i = 0; i < p->slots; i++) streamFree(&p->hooks, p->blocks[i].block.bytes);
    for (int i = 0; i < p->freeAreaCount; i++) streamFree(&p->hooks, p->freeAreas[i]);
    for (int i = 0; i < p->segmentCount; i++) streamFree(&p->hooks, p->segments[i]);
    streamFree(&p->hooks, p->blocks);
}

PooledBlock *takeFreeBlock(BlockPool *p) {
    if (p->freeCount == 0) return nullptr;
    uint8_t *area = nullptr;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->freeAreaCount > 0) area = p->freeAreas[--p->freeAreaCount];
    }
    if (area == nullptr) {
        if (p->areaCount >= p->areaLimit) return nullptr;
        area = static_cast<uint8_t *>(streamAlloc(&p->hooks, inputAreaBytes(p->blockSizeLevel)));
        if (area == nullptr) {
            // Go on with the areas there are; the output does not depend on
            // how many blocks are in flight.
            p->areaLimit = p->areaCount;
            return nullptr;
        }
        p->areaCount++;
    }
    PooledBlock *b = &p->blocks[p->freeList[--p->freeCount]];
    b->block.bytes = area;
    b->done = false;
    return b;
}

void returnBlock(BlockPool *p, PooledBlock *b) {
    pushFreeArea(p, b);
    p->freeList[p->freeCount++] = static_cast<int>(b - p->blocks);
}

void releaseInputArea(BlockPool *p, PooledBlock *b) { pushFreeArea(p, b); }

bool waitForRoom(BlockPool *p) {
    if (p->inFlightCount == 0) return false;
    const PooledBlock *head = &p->blocks[p->inFlight[p->inFlightHead]];
    const bool recordFree = p->freeCount > 0;
    std::unique_lock<std::mutex> hold(p->lock);
    p->blockDone.wait(hold, [&] { return head->done || (recordFree && p->freeAreaCount > 0); });
    return true;
}

bool dispatchBlock(BlockPool *p, PooledBlock *b) {
    startWorkerIfNeeded(p);
    if (p->workerCount == 0) return false;
    growCodedStore(p);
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

void joinCodedBlock(BlockPool *p, PooledBlock *b, BitJoin *join) {
    if (b->heldBy >= 0) {
        Worker &w = p->workers[b->heldBy];
        appendBits(join, w.heldBytes, b->bitLength);
        {
            std::lock_guard<std::mutex> hold(p->lock);
            w.released = true;
        }
        w.resume.notify_one();
    } else if (b->firstChunk >= 0) {
        uint64_t bits = b->bitLength;
        int last = b->firstChunk;
        int count = 1;
        for (int c = b->firstChunk;; c = p->chunkNext[c]) {
            const uint64_t piece = bits < CODED_CHUNK * 8 ? bits : CODED_CHUNK * 8;
            appendBits(join, chunkAt(p, c), piece);
            bits -= piece;
            if (p->chunkNext[c] < 0) {
                last = c;
                break;
            }
            count++;
        }
        std::lock_guard<std::mutex> hold(p->lock);
        p->chunkNext[last] = p->freeChunk;
        p->freeChunk = b->firstChunk;
        p->freeChunkCount += count;
    }
    p->freeList[p->freeCount++] = static_cast<int>(b - p->blocks);
}

EncoderState *coordinatorSet(BlockPool *p) {
    if (p->own == nullptr) p->own = newWorkSet(p);
    return p->own;
}

}  // namespace kelvo
