// The parallel decompressor's coordinating thread, its workers and its C
// entry points.
//
// The coordinator keeps a frontier: the bit at which the serial decoder
// would read the next block header, with the combined CRC of the blocks
// before it.  Ahead of the frontier it scans for markers and keeps up to
// `window` candidates in flight, in stream order; idle workers take the
// lowest one.  A worker decodes its candidate (reading at most as much input
// as the longest block the encoder writes), then writes its bytes into the
// slot's buffer.  When the candidate at the frontier is done, its bytes go to
// the sink, its CRC is checked and folded in, and the frontier moves to its
// last bit.  Candidates that the frontier passes were marker patterns inside
// coded data: they are dropped, and a worker still busy with one stops at
// its next piece.  Whenever the frontier holds no candidate, or its
// candidate could not be settled by a worker, the coordinator's own serial
// decoder takes that stretch from the frontier; after false candidates it
// takes the next blocks too, in a run that doubles each time, so that a
// stream full of marker patterns costs about what the serial decoder costs.
//
// Tiny blocks cost less to decode than to hand over, so a candidate goes to
// a worker only once the scan has shown its length: long (the next marker is
// far), or worth a worker by the work per compressed bit of the blocks lately
// delivered.  The others are never put in flight: the coordinator's serial
// decoder takes them as it meets them, with no more bookkeeping than when it
// decodes alone; it also decodes any candidate at the frontier that no
// worker has begun.  The scan, the candidates in flight
// and the serial decoder carry on from one stream into the next, so a
// file of many streams is scanned once and costs what its blocks cost; a
// candidate is decoded for the highest level met so far and checked
// against its own stream's level once the frontier reaches it.

#include "parallel/decompress_parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/format.h"
#include "common/stream_sequence.h"
#include "parallel/marker_scan.h"
#include "parallel/positioned_decoder.h"
#include "common/crc.h"
#include "common/hooks.h"
#include "common/limits.h"

namespace kelvo {
namespace {

// Input decoded between two looks at the abandon flag: small, so that the
// frontier's candidate never waits long for a worker busy with a dropped one.
constexpr size_t DECODE_PIECE = 32 * 1024;
// Output written between two looks at the abandon flag.
constexpr size_t EMIT_PIECE = 1 << 20;
// Output on the way to a FILE: the serial steps write into the staging
// area, and small blocks of workers are copied there, so that a FILE
// without a buffer of its own is not written a block at a time when blocks
// are tiny.  What is staged goes out once it reaches STAGE_FLUSH, before
// the coordinator waits for a worker or the input, and at the end.
constexpr size_t STAGING_SIZE = 1 << 20;
constexpr size_t STAGE_FLUSH = 256 * 1024;
// Decoding on the calling thread alone needs less: the low-memory mode is
// for small machines, and each page of the area costs a fault when first
// written, a good share of a small file's time.  The serial step is
// offered at least the flush size of room (what is staged goes out first
// once it passes the rest of the area); with no workers' blocks to gather,
// a smaller flush costs nothing but a few more writes.
constexpr size_t SERIAL_STAGE_FLUSH = 64 * 1024;
constexpr size_t SERIAL_STAGING_SIZE = SERIAL_STAGE_FLUSH + 64 * 1024;
// Chunks in which a FILE is read, with workers or without: small, since each
// page of a chunk costs a fault when first read into, and a file of tiny
// streams is decoded near where the scan looks.
constexpr size_t FILE_INPUT_CHUNK_SIZE = 256 * 1024;
// A slot's output buffer.  Bigger than nearly every block's output, so that
// workers rarely wait for their turn; a block that outgrows it is handed
// over in pieces once it is at the frontier.
constexpr size_t SLOT_OUTPUT_SIZE = 2 * BLOCK_CAPACITY_MAX;

// Serial runs after false candidates: the first length, and the longest.
constexpr int SERIAL_RUN_FIRST = 8;
constexpr int SERIAL_RUN_LONGEST = 4096;
// Blocks decoded in parallel without false candidates before runs start
// short again.
constexpr int CLEAN_BLOCKS_TO_FORGIVE = 64;

// Handing a block to a worker costs a wake-up of a few microseconds on
// both sides; a block that decodes in less is decoded here.  Work is
// counted as block positions plus output bytes, one for each of them.
constexpr uint64_t MIN_WORKER_WORK = 32 * 1024;
// A candidate with this much compressed input before the next marker is
// worth a worker whatever the blocks before it were like.
constexpr uint64_t MIN_WORKER_INPUT = 4 * 1024;
// How far the scan looks past the frontier, or past the newest candidate in
// flight, through a run of tiny blocks or while nothing is in flight: far
// enough to find the next big block for a worker while the coordinator works
// through the run, near enough that the run's bytes are still in cache when
// the coordinator decodes them.
constexpr uint64_t TINY_RUN_LOOKAHEAD = 256 * 1024;
// After this much input scanned with nothing in flight and nothing found
// worth a worker, the scan looks at only one stretch of TINY_RUN_LOOKAHEAD / 2
// bytes in SPARSE_STRETCHES: a long run of tiny blocks or empty streams then
// costs little more than the serial decoder, and a big block met in a stretch
// not looked at is decoded here, after which the scan looks at everything
// again and the blocks after it go to the workers.
constexpr uint64_t SPARSE_AFTER = 256 * 1024;
constexpr unsigned SPARSE_STRETCHES = 16;

// Blocks in flight for a worker count: enough beyond one per worker that a
// worker held up at the frontier's block (by the machine's other work, say)
// does not leave the others idle.
int defaultWindow(int workers) { return std::max(2, 3 * workers); }

// The most input a block of the level can take as the encoder writes it:
// each of at most capacity + 1 symbols is coded in at most 20 bits, and the
// header, selectors and code lengths take less than 64 KiB.  A candidate
// that needs more is left to the serial decoder.
uint64_t longestBlockInput(int level) {
    return static_cast<uint64_t>(blockCapacity(level)) * CODE_LENGTH_LIMIT / 8 + 64 * 1024;
}

enum class Stage : uint8_t { FREE, QUEUED, RUNNING, DONE };
enum class Outcome : uint8_t { UNRESOLVED, FAILED, WRITTEN, ABANDONED };

struct Slot {
    // Set by the coordinator before the slot is queued.
    uint64_t startBit;
    uint64_t inputEnd;        // the worker reads bytes [startBit / 8, inputEnd)
    int level;                // the least block capacity to decode with
    std::atomic<bool> abandoned;

    // Guarded by Engine::lock.
    Stage stage;
    bool decoded;             // endBit is known
    bool drainWanted;         // the worker waits with a full buffer
    Outcome outcome;
    int failure;              // FAILED: the decoder's code
    int writeResult;          // WRITTEN: STEP_BLOCK_DONE or JX_DATA_ERROR
    bool countMissing;
    uint32_t blockCrc;
    uint64_t endBit;
    int32_t blockLength;      // known with endBit
    int decodedLevel;         // the capacity the worker decoded with

    // The worker's while it writes; the coordinator's while drainWanted is
    // set or the slot is done.
    uint8_t *out;
    size_t outLength;
};

struct Engine {
    int lowMemory;
    int verbosity;
    int workerLimit;
    int window;               // candidates worth a worker in flight at most
    int ringCapacity;         // candidates in flight at most
    bool allStreams;
    bool eagerWorkers;
    size_t slotBytes;
    JxStream hooks;
    ChunkedInput *in;
    DecodeSink *sink;
    ParallelDecodeReport *report;

    // Slots: `window` in flight, and one per worker that may still be busy
    // with a dropped one.  The counts change on the coordinating thread
    // only, under the lock: it may read them without it.
    Slot *slots;
    int slotCount;
    int *freeList;
    int freeCount;
    int *active;              // ring of the slots in flight, in stream order
    int activeHead;
    int activeCount;
    int queued;               // of them, the ones that no worker has taken yet
    int *limbo;               // dropped slots that a worker still holds
    int limboCount;

    // linksWorthLargePages as the coordinator last saw the input, for every
    // decoder: the input's counts change on the coordinator's thread alone.
    std::atomic<bool> largePages;

    std::mutex lock;
    std::condition_variable workReady;   // workers: a slot is queued, or stop
    std::condition_variable slotEvent;   // coordinator: a slot decoded, full or done
    std::condition_variable drained;     // workers: a buffer drained, or a slot dropped
    bool stopping;
    int idleWorkers;
    int workerCount;
    bool threadsRefused;      // a worker could not start another thread
    std::thread threads[JX_PARALLEL_THREADS_MAX];

    // The coordinator's own.
    PositionedDecoder serial;
    uint8_t *staging;
    size_t stagingSize;
    size_t staged;            // bytes at the start of staging not yet written
    size_t stageFlush;        // what is staged goes out once it reaches this
    int level;                // of the stream being decoded
    int slotLevel;            // the highest level met so far: candidates are decoded with it
    uint64_t maxBlockInput;
    uint64_t horizon;         // bytes past the frontier that the scan may look at
    uint64_t frontier;
    uint64_t provenEnd;       // the end of the frontier's block once known, else the frontier
    uint32_t streamCrc;
    bool serialActive;        // a serial step is reading; its position bounds the input kept
    MarkerScan scan;
    bool held;                // the scan found heldBit, not yet in flight
    uint64_t heldBit;
    bool scanExhausted;       // the scan has looked at the whole input
    bool scanResting;         // the scan went as far ahead as it may through tiny blocks
    uint64_t fruitlessBytes;  // scanned with nothing in flight since a candidate last went
    unsigned stretches;       // stretches met since the scan began to skip
    int serialBlocksLeft;
    int serialRunLength;
    int cleanBlocks;
    int falseSinceHead;
    // Work per compressed bit of the blocks lately delivered, in 1/1024ths,
    // averaged; 0 before the first block.
    uint64_t workPerKbit;
    uint64_t worthBits;       // the compressed bits that carry MIN_WORKER_WORK at that rate
    // The newest candidate found, not yet in flight: once the scan shows its
    // length it goes to a worker if that length is worth one, and is left
    // to the coordinator's serial decoder otherwise.
    bool pending;
    uint64_t pendingBit;
    bool tinyRun;             // the candidate before was left to the coordinator
    uint64_t newestInFlight;  // where the newest candidate in flight begins
};

Slot &slotAt(Engine *e, int index);

// Takes the work of a block just delivered, and the compressed bits it
// took, into the average.
void noteBlockWork(Engine *e, uint64_t work, uint64_t bits) {
    uint64_t ratio = std::max<uint64_t>(1, work * 1024 / std::max<uint64_t>(bits, 1));
    e->workPerKbit = e->workPerKbit == 0 ? ratio : e->workPerKbit - e->workPerKbit / 4 + ratio / 4;
    e->workPerKbit = std::max<uint64_t>(e->workPerKbit, 1);
    e->worthBits = (MIN_WORKER_WORK * 1024 + e->workPerKbit - 1) / e->workPerKbit;
}

// Whether a candidate of `bits` compressed bits is worth a worker: long
// enough, or, by the blocks lately delivered, enough work for its length.
bool worthAWorker(const Engine *e, uint64_t bits) {
    if (e->eagerWorkers || bits >= 8 * MIN_WORKER_INPUT) return true;
    return e->workPerKbit > 0 && bits >= e->worthBits;
}

// A short candidate cannot be judged before a block has shown what work its
// bits carry: tiny blocks and big blocks of repeated bytes are both short.
bool undecided(const Engine *e, uint64_t bits) {
    return !e->eagerWorkers && e->workPerKbit == 0 && bits < 8 * MIN_WORKER_INPUT;
}

Slot &slotAt(Engine *e, int index) { return e->slots[e->active[(e->activeHead + index) % e->ringCapacity]]; }

// ---------------------------------------------------------------- sink

// A decoder's links come in large pages (largePageAlloc) unless the input
// is known to be shorter than this.  A fresh large page is cleared whole
// when first touched, which costs about what fifty small pages' faults
// cost, so it pays once a block writes a few hundred kilobytes of links;
// the blocks of an input this short seldom do, and a caller that decodes
// many short buffers one after another would pay the clearing every time.
constexpr uint64_t LARGE_PAGE_INPUT_MIN = 32 * 1024;

bool linksWorthLargePages(const ChunkedInput *in) {
    return !in->ended || in->length >= LARGE_PAGE_INPUT_MIN;
}

bool sinkDiscards(const DecodeSink *s) { return s->discard; }

// Writes what is staged.  False when that fails, or nothing can be written
// any more.
bool flushStaged(Engine *e) {
    DecodeSink *s = e->sink;
    size_t n = e->staged;
    e->staged = 0;
    if (n == 0) return true;
    if (s->failure != JX_OK) return false;
    size_t put = std::fwrite(e->staging, 1, n, s->file);
    if (put != n) {
        s->failure = JX_IO_ERROR;
        s->writeErrno = errno;
        s->written -= n - put;
    }
    return s->failure == JX_OK;
}

// The serial decoder's view of the sink: where to write and how much.
void sinkSpace(Engine *e, uint8_t **space, size_t *length) {
    DecodeSink *s = e->sink;
    if (sinkDiscards(s)) {
        *space = e->staging;
        *length = e->stagingSize;
        return;
    }
    if (s->file != nullptr) {
        if (e->staged > e->stagingSize - e->stageFlush) flushStaged(e);
        *space = e->staging + e->staged;
        *length = e->stagingSize - e->staged;
        return;
    }
    uint64_t left = s->capacity - s->written;
    *space = s->dest + s->written;
    *length = static_cast<size_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
}

// Takes what the serial decoder wrote into the space of sinkSpace.
bool sinkCommit(Engine *e, size_t length) {
    DecodeSink *s = e->sink;
    // A buffer's bytes are in place already; nowhere's are dropped.
    s->written += length;
    if (s->file == nullptr || sinkDiscards(s)) return true;
    e->staged += length;
    if (e->staged >= e->stageFlush) flushStaged(e);
    return s->failure == JX_OK;
}

// Delivers bytes of a worker's block; a buffer takes what fits.
bool deliver(Engine *e, const uint8_t *bytes, size_t length) {
    DecodeSink *s = e->sink;
    if (length == 0) return true;
    if (sinkDiscards(s)) {
        s->written += length;
        return true;
    }
    if (s->file != nullptr) {
        if (length < e->stageFlush) {
            if (length > e->stagingSize - e->staged && !flushStaged(e)) return false;
            std::memcpy(e->staging + e->staged, bytes, length);
            return sinkCommit(e, length);
        }
        if (!flushStaged(e)) return false;
        if (std::fwrite(bytes, 1, length, s->file) != length) {
            s->failure = JX_IO_ERROR;
            s->writeErrno = errno;
            return false;
        }
        s->written += length;
        return true;
    }
    uint64_t left = s->capacity - s->written;
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, length));
    if (n > 0) std::memcpy(s->dest + s->written, bytes, n);
    s->written += n;
    if (n < length) s->failure = JX_OUTBUFF_FULL;
    return n == length;
}

bool sinkFull(const DecodeSink *s) { return s->file == nullptr && !sinkDiscards(s) && s->written == s->capacity; }

// Input that ran out in a stream: the serial decoder stops with JX_OK, and
// the buffer functions tell a full output apart from a short input.
int truncated(const Engine *e) { return sinkFull(e->sink) ? JX_OUTBUFF_FULL : JX_UNEXPECTED_EOF; }

// ---------------------------------------------------------------- workers

void publishDone(Engine *e, Slot *slot, Outcome outcome) {
    std::lock_guard<std::mutex> guard(e->lock);
    slot->outcome = outcome;
    slot->stage = Stage::DONE;
    e->slotEvent.notify_all();
}

bool abandoned(const Slot *slot) { return slot->abandoned.load(std::memory_order_relaxed); }

// Decodes the candidate of `slot` and writes its bytes into the slot.
void runSlot(Engine *e, PositionedDecoder *d, Slot *slot) {
    const size_t room = e->slotBytes;
    if (slot->out == nullptr) slot->out = static_cast<uint8_t *>(streamAlloc(&e->hooks, room));
    // A decoder with room for longer blocks decodes the same way up to its
    // capacity; the coordinator checks the length against its stream's level.
    if (d->state != nullptr && d->level < slot->level) closePositionedDecoder(d);
    if (d->state == nullptr)
        openPositionedDecoder(d, slot->level, e->lowMemory, e->largePages.load(std::memory_order_relaxed));
    // Without memory of its own the worker cannot settle the candidate.
    if (slot->out == nullptr || d->state == nullptr) return publishDone(e, slot, Outcome::UNRESOLVED);

    size_t contiguous;
    uint64_t bit = slot->startBit;
    placeAtBlockHeader(d, bit, *inputAt(e->in, bit / 8, &contiguous), 0);
    uint64_t at = d->pieceOffset;
    for (;;) {
        if (abandoned(slot)) return publishDone(e, slot, Outcome::ABANDONED);
        if (at >= slot->inputEnd) return publishDone(e, slot, Outcome::UNRESOLVED);
        const uint8_t *bytes = inputAt(e->in, at, &contiguous);
        size_t n = static_cast<size_t>(std::min<uint64_t>({contiguous, slot->inputEnd - at, DECODE_PIECE}));
        feedInput(d, bytes, n, at);
        int r = decodeToOutput(d);
        if (r == STEP_DECODED) break;
        if (r < 0) {
            slot->failure = r;
            slot->decodedLevel = d->level;
            return publishDone(e, slot, Outcome::FAILED);
        }
        // A marker pattern read as a block header cannot end the stream;
        // whatever it is, the serial decoder will say.
        if (r != STEP_NEED_INPUT) return publishDone(e, slot, Outcome::UNRESOLVED);
        at += n;
    }
    {
        std::lock_guard<std::mutex> guard(e->lock);
        slot->endBit = nextInputBit(d);
        slot->blockLength = d->state->blockLength;
        slot->decoded = true;
        e->slotEvent.notify_all();
    }

    size_t length = 0;
    int r;
    for (;;) {
        if (abandoned(slot)) return publishDone(e, slot, Outcome::ABANDONED);
        if (length == room) {
            std::unique_lock<std::mutex> lk(e->lock);
            slot->outLength = length;
            slot->drainWanted = true;
            e->slotEvent.notify_all();
            e->drained.wait(lk, [&] { return !slot->drainWanted || abandoned(slot) || e->stopping; });
            length = slot->outLength;
            continue;
        }
        offerOutput(d, slot->out + length, std::min(room - length, EMIT_PIECE));
        r = writeDecodedBlock(d);
        length = static_cast<size_t>(d->strm.nextOut - slot->out);
        if (r != STEP_NEED_OUTPUT) break;
    }
    slot->outLength = length;
    slot->writeResult = r;
    slot->countMissing = missingCountByte(d->state);
    slot->blockCrc = writtenBlockCrc(d->state);
    publishDone(e, slot, Outcome::WRITTEN);
}

void startWorkerIfNeeded(Engine *e);

void workerMain(Engine *e) {
    PositionedDecoder d{};
    std::unique_lock<std::mutex> lk(e->lock);
    for (;;) {
        while (!e->stopping && e->queued == 0) {
            e->idleWorkers++;
            e->workReady.wait(lk);
            e->idleWorkers--;
        }
        if (e->stopping) break;
        // The oldest that no worker has taken.
        Slot *slot = nullptr;
        for (int i = 0; slot == nullptr; i++) {
            Slot &candidate = slotAt(e, i);
            if (candidate.stage == Stage::QUEUED) slot = &candidate;
        }
        slot->stage = Stage::RUNNING;
        e->queued--;
        startWorkerIfNeeded(e);
        lk.unlock();
        runSlot(e, &d, slot);
        lk.lock();
    }
    lk.unlock();
    closePositionedDecoder(&d);
}

// ---------------------------------------------------------------- slots

// Frees the dropped slots whose workers have let go.  Under the lock.
void reclaimLimbo(Engine *e) {
    for (int i = 0; i < e->limboCount;) {
        Slot &s = e->slots[e->limbo[i]];
        if (s.stage == Stage::DONE) {
            s.stage = Stage::FREE;
            e->freeList[e->freeCount++] = e->limbo[i];
            e->limbo[i] = e->limbo[--e->limboCount];
        } else {
            i++;
        }
    }
}

// Drops in-flight slots from index `from` on whose candidates begin before
// `bit`.  Under the lock.
void dropBelow(Engine *e, int from, uint64_t bit, bool countFalse) {
    int n = 0;
    while (from + n < e->activeCount && slotAt(e, from + n).startBit < bit) n++;
    if (n == 0) return;
    for (int i = 0; i < n; i++) {
        int id = e->active[(e->activeHead + from + i) % e->ringCapacity];
        Slot &s = e->slots[id];
        s.abandoned.store(true, std::memory_order_relaxed);
        if (countFalse) {
            e->report->falseCandidates++;
            e->falseSinceHead++;
        }
        if (s.stage != Stage::QUEUED) {
            if (countFalse) e->report->wastedDecodes++;
            e->limbo[e->limboCount++] = id;
        } else {
            e->queued--;
            s.stage = Stage::FREE;
            e->freeList[e->freeCount++] = id;
        }
    }
    // Close the gap: the `from` slots in front move up behind it.
    for (int i = from - 1; i >= 0; i--)
        e->active[(e->activeHead + i + n) % e->ringCapacity] = e->active[(e->activeHead + i) % e->ringCapacity];
    e->activeHead = (e->activeHead + n) % e->ringCapacity;
    e->activeCount -= n;
    e->drained.notify_all();
    reclaimLimbo(e);
}

void dropAll(Engine *e) {
    std::lock_guard<std::mutex> guard(e->lock);
    dropBelow(e, 0, UINT64_MAX, false);
    e->held = false;
    e->pending = false;
    e->tinyRun = false;
}

// Removes the slot at the front, which the coordinator has dealt with or
// takes from the queue.
void popHeadLocked(Engine *e) {
    int id = e->active[e->activeHead];
    e->activeHead = (e->activeHead + 1) % e->ringCapacity;
    e->activeCount--;
    if (e->slots[id].stage == Stage::QUEUED) e->queued--;
    e->slots[id].stage = Stage::FREE;
    e->freeList[e->freeCount++] = id;
}

void popHead(Engine *e) {
    std::lock_guard<std::mutex> guard(e->lock);
    popHeadLocked(e);
}

// The first input byte that someone may still read.
uint64_t firstByteInUse(Engine *e) {
    // The serial decoder may still hold bits of bytes before nextIn.
    uint64_t keep = e->serialActive ? nextInputBit(&e->serial) / 8 : e->frontier / 8;
    if (e->limboCount == 0 && e->activeCount == 0) return keep;
    std::lock_guard<std::mutex> guard(e->lock);
    for (int i = 0; i < e->limboCount; i++) keep = std::min(keep, e->slots[e->limbo[i]].startBit / 8);
    if (e->activeCount > 0) keep = std::min(keep, slotAt(e, 0).startBit / 8);
    return keep;
}

// Waits until no dropped slot is held by a worker any more.
void waitForLimbo(Engine *e) {
    std::unique_lock<std::mutex> lk(e->lock);
    reclaimLimbo(e);
    while (e->limboCount > 0) {
        e->slotEvent.wait(lk);
        reclaimLimbo(e);
    }
}

// Fetches input up to endByte.  What is staged goes out before a read
// that may wait for its input.
Fetch fetch(Engine *e, uint64_t endByte) {
    if (e->staged > 0 && endByte > e->in->length && !e->in->ended) flushStaged(e);
    const Fetch f = fetchInput(e->in, endByte);
    e->largePages.store(linksWorthLargePages(e->in), std::memory_order_relaxed);
    return f;
}

// The same, making room when the ring is full.
Fetch fetchWithRoom(Engine *e, uint64_t endByte) {
    Fetch f = fetch(e, endByte);
    if (f != Fetch::NO_ROOM) return f;
    waitForLimbo(e);
    releaseInput(e->in, firstByteInUse(e));
    return fetch(e, endByte);
}

// The scan need not look at anything before `bit`.
void skipScanTo(Engine *e, uint64_t bit) {
    if (e->held && e->heldBit < bit) e->held = false;
    if (e->pending && e->pendingBit < bit) e->pending = false;
    if (markerScanHorizon(&e->scan) <= bit) {
        startMarkerScan(&e->scan, bit);
        e->held = false;
        e->scanExhausted = false;
    }
}

// The frontier has moved: candidates before it were marker patterns.
void frontierMoved(Engine *e, bool countFalse) {
    e->provenEnd = e->frontier;
    // The ring and limbo change on this thread only: it may look at their
    // counts without the lock.
    if (e->activeCount > 0) {
        std::lock_guard<std::mutex> guard(e->lock);
        dropBelow(e, 0, e->frontier, countFalse);
    }
    skipScanTo(e, e->frontier);
    releaseInput(e->in, firstByteInUse(e));
}

// Starts one more worker when candidates wait that the idle workers do not
// cover.  Under the lock, on any thread.
void startWorkerIfNeeded(Engine *e) {
    if (e->queued <= e->idleWorkers || e->stopping) return;
    if (e->workerCount >= e->workerLimit || e->threadsRefused) return;
    try {
        e->threads[e->workerCount] = std::thread(workerMain, e);
        e->workerCount++;
    } catch (...) {
        // No thread, or no memory for its start: fewer threads than asked
        // for, and the others carry on.  Only the coordinator changes the
        // limit, which it reads without the lock.
        if (e->workerCount == 0) e->workerLimit = 0;
        e->threadsRefused = true;
    }
}

// ---------------------------------------------------------------- scanning

enum class Scan { FOUND, WAIT, EXHAUSTED };

Scan scanNext(Engine *e, uint64_t *bit) {
    for (;;) {
        uint64_t at = e->scan.nextByte;
        if (e->scan.pendingEnds != 0) {
            findNextMarker(&e->scan, nullptr, 0, bit);
            return Scan::FOUND;
        }
        uint64_t limit = e->frontier / 8 + e->horizon;
        // Through a run of tiny blocks, or while nothing is in flight, the
        // scan keeps near what is being decoded; once it has gone that far
        // it rests until half of the way is decoded, so that it goes on in
        // long pieces and not a block at a time.
        if (e->tinyRun || e->activeCount == 0) {
            uint64_t from = std::max(e->frontier, e->activeCount > 0 ? e->newestInFlight : 0) / 8;
            if (e->scanResting && at >= from + TINY_RUN_LOOKAHEAD / 2) return Scan::WAIT;
            if (e->scanResting && e->activeCount == 0 && e->fruitlessBytes >= SPARSE_AFTER &&
                e->stretches++ % SPARSE_STRETCHES != 0) {
                // This stretch is left to the serial decoder unscanned, and
                // the length of the candidate before it is not known.
                startMarkerScan(&e->scan, (from + TINY_RUN_LOOKAHEAD) * 8);
                e->held = false;
                e->pending = false;
                return Scan::WAIT;
            }
            e->scanResting = false;
            if (at >= from + TINY_RUN_LOOKAHEAD) {
                e->scanResting = true;
                return Scan::WAIT;
            }
            limit = std::min(limit, from + TINY_RUN_LOOKAHEAD);
        }
        if (at >= limit) return Scan::WAIT;
        if (at >= e->in->length) {
            Fetch f = fetch(e, at + 1);
            if (f == Fetch::AT_END) {
                e->scanExhausted = true;
                return Scan::EXHAUSTED;
            }
            if (f != Fetch::READY) return Scan::WAIT;
        }
        size_t contiguous;
        const uint8_t *bytes = inputAt(e->in, at, &contiguous);
        size_t n = static_cast<size_t>(std::min<uint64_t>(contiguous, limit - at));
        bool found = findNextMarker(&e->scan, bytes, n, bit);
        e->report->scannedBytes += e->scan.nextByte - at;
        if (e->activeCount == 0) e->fruitlessBytes += e->scan.nextByte - at;
        if (found) return Scan::FOUND;
    }
}

// The scan went as far ahead as it may with nothing in flight and goes on
// only once the frontier is nearer: looking for candidates would change
// nothing.
bool scanRests(const Engine *e) {
    return e->scanResting && e->scan.pendingEnds == 0 && e->scan.nextByte >= e->frontier / 8 + TINY_RUN_LOOKAHEAD / 2;
}

// Puts the candidate at `bit` in flight for the workers.  False when its
// input cannot be had yet.
bool putInFlight(Engine *e, uint64_t bit) {
    uint64_t inputEnd = bit / 8 + e->maxBlockInput;
    Fetch f = fetch(e, inputEnd);
    if (f == Fetch::AT_END) inputEnd = e->in->length;
    else if (f != Fetch::READY) return false;

    std::lock_guard<std::mutex> guard(e->lock);
    int id = e->freeList[--e->freeCount];
    Slot &s = e->slots[id];
    s.startBit = bit;
    s.inputEnd = inputEnd;
    s.level = e->slotLevel;
    s.abandoned.store(false, std::memory_order_relaxed);
    s.stage = Stage::QUEUED;
    s.decoded = false;
    s.drainWanted = false;
    s.outLength = 0;
    e->active[(e->activeHead + e->activeCount) % e->ringCapacity] = id;
    e->activeCount++;
    e->queued++;
    e->newestInFlight = bit;
    e->fruitlessBytes = 0;
    e->stretches = 0;
    startWorkerIfNeeded(e);
    if (e->idleWorkers > 0) e->workReady.notify_one();
    return true;
}

// True when another candidate may go in flight.
bool roomInFlight(Engine *e) {
    if (e->limboCount > 0) {
        std::lock_guard<std::mutex> guard(e->lock);
        reclaimLimbo(e);
    }
    return e->activeCount < e->window && e->freeCount > 0;
}

// The pending candidate goes to the workers.
bool sendPending(Engine *e) {
    if (!putInFlight(e, e->pendingBit)) return false;
    e->pending = false;
    e->tinyRun = false;
    return true;
}

// Puts candidates in flight until the window is full or the scan must wait.
// Tiny blocks are cheaper to decode here than to hand over, so a candidate
// waits until the scan shows how long it is: the next marker, or enough
// bytes without one.
void fillWindow(Engine *e) {
    if (e->workerLimit == 0) return;
    while (roomInFlight(e)) {
        if (!e->held) {
            uint64_t bit;
            Scan found = scanNext(e, &bit);
            if (found != Scan::FOUND) {
                if (!e->pending) return;
                bool atEnd = found == Scan::EXHAUSTED;
                uint64_t seen = (atEnd ? e->in->length * 8 : markerScanHorizon(&e->scan)) - e->pendingBit;
                bool worth = seen >= 8 * MIN_WORKER_INPUT || (atEnd && worthAWorker(e, seen));
                if (!worth || !sendPending(e)) return;
                continue;
            }
            e->held = true;
            e->heldBit = bit;
        }
        // Before the frontier, or inside the block that begins there.
        if (e->heldBit < e->frontier || (e->heldBit > e->frontier && e->heldBit < e->provenEnd)) {
            e->held = false;
            continue;
        }
        // The candidate before this one is as long as the way to it.  The
        // scan waits for the first block delivered to judge it.
        if (e->pending) {
            if (undecided(e, e->heldBit - e->pendingBit)) return;
            if (worthAWorker(e, e->heldBit - e->pendingBit)) {
                if (!sendPending(e)) return;
                continue;
            }
            e->pending = false;
            e->tinyRun = true;
        }
        if (e->eagerWorkers) {
            if (!putInFlight(e, e->heldBit)) return;
        } else {
            e->pending = true;
            e->pendingBit = e->heldBit;
        }
        e->held = false;
    }
}

// True when the scan has shown that no marker begins at the frontier.
bool frontierHasNoCandidate(Engine *e) {
    if (e->activeCount > 0) {
        std::lock_guard<std::mutex> guard(e->lock);
        return slotAt(e, 0).startBit != e->frontier;
    }
    if (e->held) return e->heldBit != e->frontier;
    return e->scanExhausted || markerScanHorizon(&e->scan) > e->frontier;
}

// ---------------------------------------------------------------- blocks

// Serial decoding from the frontier of one block or the trailer.
int serialBlock(Engine *e) {
    PositionedDecoder *d = &e->serial;
    uint64_t bit = e->frontier;
    Fetch f = fetchWithRoom(e, bit / 8 + 1);
    if (f == Fetch::AT_END) return truncated(e);
    if (f == Fetch::FAILED) return JX_IO_ERROR;
    if (f != Fetch::READY) return JX_MEM_ERROR;
    size_t contiguous;
    placeAtBlockHeader(d, bit, *inputAt(e->in, bit / 8, &contiguous), e->streamCrc);
    e->serialActive = true;
    const uint64_t writtenBefore = e->sink->written;
    int r;
    for (;;) {
        uint8_t *space;
        size_t room;
        sinkSpace(e, &space, &room);
        offerOutput(d, space, room);
        r = serialStep(d);
        if (!sinkCommit(e, static_cast<size_t>(d->strm.nextOut - space))) {
            r = e->sink->failure;
            break;
        }
        if (r == STEP_NEED_OUTPUT) {
            if (e->sink->file != nullptr || sinkDiscards(e->sink)) continue;
            r = JX_OUTBUFF_FULL;
            break;
        }
        if (r != STEP_NEED_INPUT) break;

        // Every candidate the decoder has read past lies inside its block.
        if (e->activeCount > 0) {
            std::lock_guard<std::mutex> guard(e->lock);
            dropBelow(e, 0, nextInputBit(d), false);
        }
        uint64_t at = nextInputByte(d);
        releaseInput(e->in, firstByteInUse(e));
        f = fetchWithRoom(e, at + 1);
        if (f == Fetch::AT_END) {
            r = truncated(e);
            break;
        }
        if (f != Fetch::READY) {
            r = f == Fetch::FAILED ? JX_IO_ERROR : JX_MEM_ERROR;
            break;
        }
        const uint8_t *bytes = inputAt(e->in, at, &contiguous);
        feedInput(d, bytes, std::min<size_t>(contiguous, 1u << 30), at);
    }
    e->serialActive = false;
    if (r == STEP_BLOCK_DONE) {
        e->frontier = nextInputBit(d);
        e->streamCrc = checkedStreamCrc(d->state);
        e->report->blocks++;
        noteBlockWork(e, static_cast<uint64_t>(d->state->blockLength) + (e->sink->written - writtenBefore),
                      e->frontier - bit);
        // A block worth a worker, met in a stretch the scan left alone:
        // the scan looks at everything again.
        if (worthAWorker(e, e->frontier - bit)) {
            e->fruitlessBytes = 0;
            e->stretches = 0;
        }
        frontierMoved(e, false);
    }
    return r;
}

// After a block at the frontier: more blocks for the serial decoder if
// false candidates were in flight on the way to it (real streams have
// none), or if a worker could not settle it.
void planSerialRun(Engine *e, bool unsettled) {
    if (unsettled || e->falseSinceHead > 0) {
        e->serialBlocksLeft = e->serialRunLength;
        e->serialRunLength = std::min(2 * e->serialRunLength, SERIAL_RUN_LONGEST);
        e->cleanBlocks = 0;
    } else if (++e->cleanBlocks >= CLEAN_BLOCKS_TO_FORGIVE) {
        e->serialRunLength = SERIAL_RUN_FIRST;
    }
    e->falseSinceHead = 0;
}

// The candidate at the frontier, in flight: waits for it, delivering its
// bytes, and settles it.
int finishHead(Engine *e) {
    Slot *head = &slotAt(e, 0);
    bool chained = false;
    const int32_t capacity = e->level * BLOCK_UNIT;
    const uint64_t writtenBefore = e->sink->written;
    std::unique_lock<std::mutex> lk(e->lock);
    for (;;) {
        // A candidate found ahead, in a stream of a lower level than the one
        // it was decoded for, may be too long for its own: the serial
        // decoder says what it is.
        if (head->decoded && head->blockLength > capacity) {
            dropBelow(e, 0, head->startBit + 1, false);
            lk.unlock();
            return serialBlock(e);
        }
        if (head->drainWanted) {
            size_t n = head->outLength;
            lk.unlock();
            bool ok = deliver(e, head->out, n);
            lk.lock();
            if (!ok) return e->sink->failure;
            head->outLength = 0;
            head->drainWanted = false;
            e->drained.notify_all();
            continue;
        }
        if (head->decoded && !chained) {
            // What lies inside the block cannot begin a block.
            chained = true;
            dropBelow(e, 1, head->endBit, e->serialBlocksLeft == 0);
            lk.unlock();
            e->provenEnd = head->endBit;
            skipScanTo(e, head->endBit);
            fillWindow(e);
            lk.lock();
            continue;
        }
        if (head->stage == Stage::DONE) break;
        if (e->staged > 0) {
            // What is ready goes out while the worker finishes.
            lk.unlock();
            bool ok = flushStaged(e);
            lk.lock();
            if (!ok) return e->sink->failure;
            continue;
        }
        e->slotEvent.wait(lk);
    }
    lk.unlock();

    switch (head->outcome) {
    case Outcome::FAILED:
        // A decoder of a higher capacity fails wherever one of the stream's
        // own would, with the same code; one of a lower capacity may fail
        // where the stream's own goes on.
        if (head->decodedLevel >= e->level) return head->failure;
        popHead(e);
        return serialBlock(e);
    case Outcome::UNRESOLVED:
    case Outcome::ABANDONED:
        popHead(e);
        planSerialRun(e, true);
        return serialBlock(e);
    case Outcome::WRITTEN:
        break;
    }
    if (!deliver(e, head->out, head->outLength)) return e->sink->failure;
    if (head->countMissing) return sinkFull(e->sink) ? JX_OUTBUFF_FULL : JX_DATA_ERROR;
    if (head->writeResult != STEP_BLOCK_DONE) return JX_DATA_ERROR;
    e->streamCrc = crcCombineBlock(e->streamCrc, head->blockCrc);
    e->frontier = head->endBit;
    e->report->blocks++;
    noteBlockWork(e, static_cast<uint64_t>(head->blockLength) + (e->sink->written - writtenBefore),
                  head->endBit - head->startBit);
    e->report->parallelBlocks++;
    popHead(e);
    frontierMoved(e, true);
    planSerialRun(e, false);
    return STEP_BLOCK_DONE;
}

// The next block at the frontier, or the trailer.
int advance(Engine *e) {
    if (e->workerLimit == 0 || e->serialBlocksLeft > 0) {
        int r = serialBlock(e);
        if (r == STEP_BLOCK_DONE && e->serialBlocksLeft > 0) e->serialBlocksLeft--;
        return r;
    }
    // Nothing in flight, and the scan has nothing more to find or rests
    // far enough ahead: streams without blocks, or a run of tiny ones.
    if (e->activeCount == 0 && !e->held && e->limboCount == 0 && (e->scanExhausted || scanRests(e)))
        return serialBlock(e);
    for (;;) {
        fillWindow(e);
        // No thread could be started for the work.
        if (e->workerLimit == 0) return serialBlock(e);
        // Nothing in flight for the frontier, and no dropped candidate
        // holding input back: the serial decoder goes on.
        if (e->activeCount == 0 && e->limboCount == 0) return serialBlock(e);
        bool head;
        bool untaken;
        int limbo;
        {
            std::lock_guard<std::mutex> guard(e->lock);
            head = e->activeCount > 0 && slotAt(e, 0).startBit == e->frontier;
            // No worker has begun the frontier's candidate: decoding it here
            // is sooner than waiting for one.
            untaken = head && slotAt(e, 0).stage == Stage::QUEUED && !e->eagerWorkers;
            if (untaken) popHeadLocked(e);
            reclaimLimbo(e);
            limbo = e->limboCount;
        }
        if (untaken) return serialBlock(e);
        if (head) return finishHead(e);
        if (frontierHasNoCandidate(e)) return serialBlock(e);
        // The scan could not reach the frontier: the input ring is full of
        // chunks that dropped candidates still hold, or the input failed.
        // The serial decoder settles the frontier in any case.
        if (limbo == 0) return serialBlock(e);
        waitForLimbo(e);
        releaseInput(e->in, firstByteInUse(e));
    }
}

// One stream from startByte: the signature, then blocks until the trailer.
// `level` is the stream's, when its signature has been seen already, or 0.
int decodeStream(Engine *e, uint64_t startByte, int level, uint64_t *endByte) {
    uint64_t at = startByte;
    // The decoder of the stream before, which ended well, holds the arrays
    // for this level: it reads on as a new one would, but for the block
    // numbers of the diagnostics.
    if (e->serial.state != nullptr && level == e->serial.level && e->verbosity < 2) {
        at += STREAM_HEADER_BYTES;
    } else {
        closePositionedDecoder(&e->serial);
        if (startPositionedDecoder(&e->serial, e->verbosity, e->lowMemory,
                                   e->largePages.load(std::memory_order_relaxed)) != JX_OK)
            return JX_MEM_ERROR;
    }
    while (at < startByte + STREAM_HEADER_BYTES) {
        Fetch f = fetchWithRoom(e, at + 1);
        if (f == Fetch::AT_END) return truncated(e);
        if (f == Fetch::FAILED) return JX_IO_ERROR;
        if (f != Fetch::READY) return JX_MEM_ERROR;
        size_t contiguous;
        const uint8_t *bytes = inputAt(e->in, at, &contiguous);
        size_t n = static_cast<size_t>(std::min<uint64_t>(contiguous, startByte + STREAM_HEADER_BYTES - at));
        int r = takeSignature(&e->serial, bytes, n);
        at += n;
        if (r == JX_OK) break;
        if (r != STEP_NEED_INPUT) return r;
    }
    e->level = e->serial.level;
    e->slotLevel = std::max(e->slotLevel, e->level);
    e->maxBlockInput = longestBlockInput(e->slotLevel);
    e->horizon = static_cast<uint64_t>(e->window) * e->maxBlockInput;
    e->frontier = at * 8;
    e->streamCrc = 0;
    // The scan and the candidates in flight carry on from the stream
    // before: what they found past its end are this stream's blocks, so
    // every byte is scanned once however many streams there are.
    frontierMoved(e, false);
    for (;;) {
        int r = advance(e);
        if (r == STEP_BLOCK_DONE) continue;
        if (r == STEP_STREAM_END) {
            *endByte = nextInputByte(&e->serial);
            return JX_OK;
        }
        dropAll(e);
        return r;
    }
}

// What follows the stream that ends at byte `end`; *level is the next
// stream's.  JX_OK, or the failure that kept the bytes from being read.
int whatFollows(Engine *e, uint64_t end, AfterStream *after, int *level) {
    Fetch f = fetchWithRoom(e, end + STREAM_HEADER_BYTES);
    if (f == Fetch::FAILED) return JX_IO_ERROR;
    if (f != Fetch::READY && f != Fetch::AT_END) return JX_MEM_ERROR;
    uint8_t head[STREAM_HEADER_BYTES];
    size_t available = static_cast<size_t>(std::min<uint64_t>(e->in->length - end, STREAM_HEADER_BYTES));
    for (size_t i = 0; i < available; i++) {
        size_t contiguous;
        head[i] = *inputAt(e->in, end + i, &contiguous);
    }
    *after = whatFollowsStream(head, available, f == Fetch::AT_END);
    *level = *after == AfterStream::ANOTHER_STREAM ? levelOfDigit(head[3]) : 0;
    return JX_OK;
}

int runStreams(Engine *e) {
    uint64_t start = 0;
    int level = 0;  // of the stream at start, once known
    for (;;) {
        uint64_t end = 0;
        int r = decodeStream(e, start, level, &end);
        if (r != JX_OK) return r;
        e->report->streams++;
        e->report->streamBytes = end;
        if (!e->allStreams) return JX_OK;
        AfterStream after;
        r = whatFollows(e, end, &after, &level);
        if (r != JX_OK) return r;
        if (after == AfterStream::END_OF_INPUT) return JX_OK;
        if (after != AfterStream::ANOTHER_STREAM) {
            e->report->trailingGarbage = true;
            return JX_OK;
        }
        start = end;
    }
}

bool allocateSlots(Engine *e) {
    e->slotCount = e->ringCapacity + e->workerLimit;
    size_t n = static_cast<size_t>(e->slotCount);
    e->slots = static_cast<Slot *>(streamAlloc(&e->hooks, n * sizeof(Slot)));
    e->freeList = static_cast<int *>(streamAlloc(&e->hooks, n * sizeof(int)));
    e->active = static_cast<int *>(streamAlloc(&e->hooks, static_cast<size_t>(e->ringCapacity) * sizeof(int)));
    e->limbo = static_cast<int *>(streamAlloc(&e->hooks, n * sizeof(int)));
    // releaseSlots tears down the records whenever they were obtained.
    for (int i = 0; e->slots != nullptr && i < e->slotCount; i++) new (&e->slots[i]) Slot{};
    if (e->slots == nullptr || e->freeList == nullptr || e->active == nullptr || e->limbo == nullptr) return false;
    for (int i = 0; i < e->slotCount; i++) {
        e->slots[i].stage = Stage::FREE;
        e->freeList[e->freeCount++] = i;
    }
    return true;
}

void releaseSlots(Engine *e) {
    if (e->slots != nullptr) {
        for (int i = 0; i < e->slotCount; i++) {
            streamFree(&e->hooks, e->slots[i].out);
            e->slots[i].~Slot();
        }
    }
    streamFree(&e->hooks, e->slots);
    streamFree(&e->hooks, e->freeList);
    streamFree(&e->hooks, e->active);
    streamFree(&e->hooks, e->limbo);
    e->slots = nullptr;
    e->freeList = nullptr;
    e->active = nullptr;
    e->limbo = nullptr;
}

}  // namespace

int decompressParallel(const ParallelDecodeSettings &settings, ChunkedInput *in, DecodeSink *out,
                       ParallelDecodeReport *report) {
    *report = ParallelDecodeReport{};
    // The engine's own record lives here; everything sized by the worker
    // count or the input comes through the hooks.
    Engine engine{};
    Engine *e = &engine;
    installDefaultHooks(&e->hooks);
    e->lowMemory = settings.lowMemory;
    e->verbosity = settings.verbosity;
    e->workerLimit = std::clamp(settings.workers, 0, JX_PARALLEL_THREADS_MAX);
    e->window = settings.window > 0 ? settings.window : defaultWindow(e->workerLimit);
    e->ringCapacity = e->window;
    e->allStreams = settings.allStreams;
    e->eagerWorkers = settings.eagerWorkers;
    e->slotBytes = settings.slotBytes > 0 ? settings.slotBytes : SLOT_OUTPUT_SIZE;
    e->in = in;
    e->largePages.store(linksWorthLargePages(in), std::memory_order_relaxed);
    e->sink = out;
    e->report = report;
    e->serialRunLength = SERIAL_RUN_FIRST;
    startMarkerScan(&e->scan, 0);

    int rc = JX_MEM_ERROR;
    bool ready = true;
    if (out->file != nullptr || sinkDiscards(out)) {
        e->stagingSize = e->workerLimit > 0 ? STAGING_SIZE : SERIAL_STAGING_SIZE;
        e->stageFlush = e->workerLimit > 0 ? STAGE_FLUSH : SERIAL_STAGE_FLUSH;
        e->staging = static_cast<uint8_t *>(streamAlloc(&e->hooks, e->stagingSize));
        ready = e->staging != nullptr;
    }
    // Without the bookkeeping of slots the calling thread decodes alone.
    if (ready && e->workerLimit > 0 && !allocateSlots(e)) {
        releaseSlots(e);
        e->workerLimit = 0;
    }
    if (ready) rc = runStreams(e);
    // The bytes delivered before a failure too.
    if (!flushStaged(e) && rc != JX_IO_ERROR) rc = JX_IO_ERROR;

    {
        std::lock_guard<std::mutex> guard(e->lock);
        e->stopping = true;
        for (int i = 0; e->slots != nullptr && i < e->slotCount; i++)
            e->slots[i].abandoned.store(true, std::memory_order_relaxed);
        e->workReady.notify_all();
        e->drained.notify_all();
    }
    for (int i = 0; i < e->workerCount; i++) e->threads[i].join();
    closePositionedDecoder(&e->serial);
    releaseSlots(e);
    streamFree(&e->hooks, e->staging);
    return rc;
}

size_t decompressParallelBytes(int blockSizeLevel, int lowMemory, int workers) {
    // As if every decoder's arrays came in large pages, whatever the input.
    const size_t decoder = decoderBytes(blockSizeLevel, lowMemory, [](size_t bytes) { return largePageRequest(bytes); });
    const size_t chunkSize = FILE_INPUT_CHUNK_SIZE;
    const size_t chunks = static_cast<size_t>(inputChunksFor(workers, chunkSize));
    const size_t input = chunks * (chunkSize + 2 * sizeof(uint8_t *) + sizeof(size_t));
    if (workers == 0) return decoder + SERIAL_STAGING_SIZE + input;
    const size_t w = static_cast<size_t>(workers);
    const size_t window = static_cast<size_t>(defaultWindow(workers));
    const size_t ring = window;
    const size_t slots = ring + w;
    const size_t books = slots * (sizeof(Slot) + 2 * sizeof(int)) + ring * sizeof(int);
    // Output buffers go with the slots that workers decode: the window's and
    // one more for each worker.
    return (w + 1) * decoder + STAGING_SIZE + books + (window + w) * SLOT_OUTPUT_SIZE + input;
}

int inputChunksFor(int workers, size_t chunkSize) {
    // The window's share of input and one more block, with room to spare.
    int window = defaultWindow(workers);
    uint64_t bytes = static_cast<uint64_t>(window + 1) * longestBlockInput(9);
    return static_cast<int>(bytes / chunkSize) + 4;
}

}  // namespace kelvo

using namespace kelvo;

namespace {

bool validSettings(int lowMemory, int verbosity, int threads) {
    return validLowMemory(lowMemory) && validVerbosity(verbosity) && threads >= 0;
}

}  // namespace

extern "C" int jxParallelDecompressFile(FILE *in, FILE *out, int lowMemory, int verbosity, int threads,
                                        unsigned long long *bytesIn, unsigned long long *bytesOut,
                                        int *trailingGarbage) {
    if (bytesIn != nullptr) *bytesIn = 0;
    if (bytesOut != nullptr) *bytesOut = 0;
    if (trailingGarbage != nullptr) *trailingGarbage = 0;
    if (in == nullptr || !validSettings(lowMemory, verbosity, threads)) return JX_PARAM_ERROR;
    if (std::ferror(in) || (out != nullptr && std::ferror(out))) return JX_IO_ERROR;

    ParallelDecodeSettings settings{lowMemory, verbosity, workersFor(threads, verbosity), 0, true, 0};
    JxStream hooks{};
    installDefaultHooks(&hooks);
    ChunkedInput input;
    int rc = JX_MEM_ERROR;
    ParallelDecodeReport report{};
    DecodeSink sink{out, nullptr, 0, 0, JX_OK, out == nullptr};
    size_t chunkSize = FILE_INPUT_CHUNK_SIZE;
    if (openFileInput(&input, in, &hooks, inputChunksFor(settings.workers, chunkSize), chunkSize))
        rc = decompressParallel(settings, &input, &sink, &report);
    if (rc == JX_OK && out != nullptr && std::fflush(out) != 0) {
        rc = JX_IO_ERROR;
        sink.writeErrno = errno;
    }
    // The caller tells from ferror which FILE failed, and from errno why.
    int failedErrno = input.failed ? input.readErrno : sink.writeErrno;
    closeInput(&input);
    if (bytesIn != nullptr) *bytesIn = report.streamBytes;
    if (bytesOut != nullptr) *bytesOut = sink.written;
    if (trailingGarbage != nullptr) *trailingGarbage = report.trailingGarbage ? 1 : 0;
    if (rc == JX_IO_ERROR) errno = failedErrno;
    return rc;
}

extern "C" int jxParallelBuffToBuffDecompress(void *dest, unsigned int *destLen, const void *source,
                                              unsigned int sourceLen, int lowMemory, int verbosity,
                                              int threads) {
    if (dest == nullptr || destLen == nullptr || source == nullptr || !validSettings(lowMemory, verbosity, threads))
        return JX_PARAM_ERROR;
    ParallelDecodeSettings settings{lowMemory, verbosity, workersFor(threads, verbosity), 0, false, 0};
    ChunkedInput input;
    openBufferInput(&input, source, sourceLen);
    DecodeSink sink{nullptr, static_cast<uint8_t *>(dest), *destLen, 0, JX_OK};
    ParallelDecodeReport report{};
    int rc = decompressParallel(settings, &input, &sink, &report);
    *destLen = static_cast<unsigned int>(sink.written);
    return rc;
}

extern "C" unsigned long long jxParallelDecompressMemory(int blockSizeLevel, int lowMemory, int threads) {
    if (!validBlockSizeLevel(blockSizeLevel) || !validSettings(lowMemory, 0, threads)) return 0;
    return decompressParallelBytes(blockSizeLevel, lowMemory, workersFor(threads, 0));
}
