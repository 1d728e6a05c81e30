// Parallel block compression: the calling thread cuts the input into blocks
// with the compression stream's input stage and joins the coded blocks in
// order; worker threads sort and code one block each at a time.  Every
// block is coded by the serial encoder's own routines, so the joined stream
// is the serial stream bit for bit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "stream/encoder_state.h"

namespace kelvo {

// ---------------------------------------------------------------- input

// The bytes to compress: a caller's buffer, or a FILE read in pieces.
struct InputSource {
    FILE *file;             // null for a buffer
    const uint8_t *next;    // bytes not yet taken
    size_t avail;
    uint8_t *readBuffer;    // FILE pieces land here
    size_t readBufferSize;
    uint64_t totalIn;
    bool ended;             // nothing remains beyond next/avail
    bool failed;            // a read error
    // The whole input is handed over at once, as to a one-shot finish: a
    // block that fills with the last byte also takes the pending run and
    // ends the stream.  Otherwise the stream behaves as one fed with run
    // calls and finished with nothing pending: a block that fills is always
    // followed by one holding the pending run.
    bool wholeInputPending;
};

void initBufferInput(InputSource *in, const void *source, size_t length);
// compressParallel supplies the read buffer.
void initFileInput(InputSource *in, FILE *file);

enum class FillResult { MORE, BLOCK_FULL, INPUT_ENDED, READ_FAILED };

// One step of filling the block: takes at most `step` bytes through
// absorbInput, reading more from the FILE first when needed.
FillResult fillBlockStep(EncoderState *s, InputSource *in, size_t step);

// The run carried from a full block into the next one.
struct PendingRun {
    uint32_t runByte;
    int32_t runLength;
};

// Starts block `number` in s with the carried run.
void beginBlock(EncoderState *s, int32_t number, PendingRun carried);

// Ends the block after the fill step that returned `how`: closes the run
// and returns true when the block is the stream's last, otherwise stores
// the run still pending for the next block.
bool endBlock(EncoderState *s, const InputSource *in, FillResult how, PendingRun *carry);

// ---------------------------------------------------------------- output

// Where the compressed stream goes: a FILE or a caller's buffer.
struct ByteSink {
    FILE *file;         // null for a buffer
    uint8_t *dest;
    uint64_t capacity;
    uint64_t written;
    int failure;        // JX_OK, JX_IO_ERROR or JX_OUTBUFF_FULL
};

// Joins bit strings at any bit offset into whole bytes for the sink.
struct BitJoin {
    uint8_t *staging;
    size_t stagingSize;
    size_t stagingCount;
    uint64_t carry;       // the low carryBits bits start the next byte
    int carryBits;        // 0 to 7
    ByteSink *sink;
};

void initBitJoin(BitJoin *j, ByteSink *sink, uint8_t *staging, size_t stagingSize);
// Appends the first bitLength bits of bytes, most significant bit first.
void appendBits(BitJoin *j, const uint8_t *bytes, uint64_t bitLength);
// Pads the last byte with 0 bits and hands every byte to the sink.
void finishBitJoin(BitJoin *j);

// ---------------------------------------------------------------- coding

// Sorts and codes a block whose CRC is finished into a fresh bit string at
// the start of outputArea; returns its exact length in bits.
uint64_t encodeDetachedBlock(EncoderState *s);

// Sorts and codes a block behind the bits still pending in the work set's
// bit writer, as the stream does; returns the bits of the whole bytes
// completed at the start of outputArea.  The rest stays pending.
uint64_t encodeContinuedBlock(EncoderState *s);

// ---------------------------------------------------------------- pool

struct PooledBlock {
    EncoderState *state;
    uint64_t bitLength;   // set by whoever coded the block
    bool done;            // guarded by BlockPool::lock
};

// Work sets for blocks in flight, the queue of blocks waiting for a worker,
// and the worker threads.  Only the coordinating thread takes and returns
// work sets, so the free list and the order of blocks in flight are its
// own; the queue and the done flags are shared under `lock`.
struct BlockPool {
    JxStream hooks;        // allocation hooks; the owner record of every state
    int blockSizeLevel;
    int verbosity;
    int workLimitFactor;

    int slots;             // size of every array below
    int stateLimit;        // most work sets to allocate; lowered when one fails
    int stateCount;        // allocated so far
    PooledBlock *blocks;
    int *freeList;
    int freeCount;
    int *inFlight;         // ring of blocks handed out, in stream order
    int inFlightHead;
    int inFlightCount;

    int *queue;            // ring of blocks waiting for a worker
    int queueHead;
    int queueCount;
    bool stopping;
    int idleWorkers;
    std::mutex lock;
    std::condition_variable workReady;
    std::condition_variable blockDone;

    // With no workers at all, one work set codes every block, and its bit
    // writer goes on across header, blocks and trailer (encodeContinuedBlock).
    bool continuedBitWriter;
    int workerLimit;       // 0: every block is coded by the coordinator
    int workerCount;
    std::thread workers[JX_PARALLEL_THREADS_MAX];
};

struct PoolSettings {
    int blockSizeLevel;
    int verbosity;
    int workLimitFactor;   // 1..250
    int workers;           // 0..JX_PARALLEL_THREADS_MAX
    void *(*allocFn)(void *, int, int);
    void (*freeFn)(void *, void *);
    void *allocContext;
};

// Allocates the bookkeeping (no work sets yet).  False on allocation failure.
bool openBlockPool(BlockPool *p, const PoolSettings &settings);
// Stops the workers (queued blocks are dropped) and releases everything.
void closeBlockPool(BlockPool *p);

// A free work set, allocating one while below stateLimit; null when none is
// free and none can be allocated (the caller then waits for a block).
PooledBlock *takeFreeBlock(BlockPool *p);
void returnBlock(BlockPool *p, PooledBlock *b);

// Hands a block to the workers, starting one when every worker is taken;
// with `codeHere`, or when no worker can be had, codes it on the calling
// thread.  Either way it joins the blocks in flight.
void dispatchBlock(BlockPool *p, PooledBlock *b, bool codeHere);

// The oldest block in flight once it is coded: without `wait`, null while
// it is still being coded.  Removes it from the blocks in flight.
PooledBlock *nextCodedBlock(BlockPool *p, bool wait);

// ---------------------------------------------------------------- driver

struct ParallelSettings {
    int blockSizeLevel;
    int verbosity;
    int workLimitFactor;   // 0 means 30
    int threads;           // 0 means one per core
    void *(*allocFn)(void *, int, int);   // null: the default hooks
    void (*freeFn)(void *, void *);
    void *allocContext;
};

// Compresses the whole input into the sink.  Returns a result code; the
// parameters are already checked.
int compressParallel(const ParallelSettings &settings, InputSource *in, ByteSink *out);

// The number of workers for a thread count: 0 for one thread.
int workersFor(int threads, int verbosity);

}  // namespace kelvo
