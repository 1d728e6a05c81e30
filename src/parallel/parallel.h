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
    int readErrno;          // errno as the failed read left it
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
    int writeErrno;     // errno as the failed write left it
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

// ---------------------------------------------------------------- pool

// A block cut from the input on its way to a worker and then to the joiner.
struct PooledBlock {
    uint8_t *blockBytes;   // n + 20: filled by the coordinator, then traded
                           // for the coding work set's own area
    uint8_t *coded;        // 2n + 40: the block's bits, copied out by the worker
    int32_t blockLength;
    int32_t blockNumber;
    uint32_t blockCrc;     // finished
    uint8_t byteUsed[256];
    uint64_t bitLength;
    uint8_t randomisedFlag;
    bool done;             // guarded by BlockPool::lock
};

struct Worker {
    EncoderState *set;     // the worker's own full set of work areas
    std::thread thread;
};

// The blocks in flight, the queue of blocks waiting for a worker, and the
// workers.  Every allocation happens on the coordinating thread, so the
// hooks are never called from two threads; the free list and the order of
// blocks in flight are that thread's own; the queue and the done flags are
// shared under `lock`.
struct BlockPool {
    JxStream hooks;        // allocation hooks; the owner record of every state
    int blockSizeLevel;
    int verbosity;
    int workLimitFactor;

    // The coordinator's state for the input stage, the combined CRC and the
    // writer pieces around the blocks.  With inlineCoding (no workers) it is
    // a full work set that codes every block itself, its bit writer going on
    // from block to block as the stream's does; otherwise it has only a few
    // bytes of outputArea and fills each block's own blockBytes.
    bool inlineCoding;
    EncoderState *cut;
    EncoderState *own;     // with workers: a full set for blocks coded here, made on need

    int slots;             // size of every array below
    int blockLimit;        // most blocks to allocate; lowered when one fails
    int blockCount;        // allocated so far
    PooledBlock *blocks;
    int *freeList;
    int freeCount;
    int *inFlight;         // ring of blocks handed to workers, in stream order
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

    int workerLimit;       // lowered for good when a worker cannot be started
    int workerCount;
    Worker workers[JX_PARALLEL_THREADS_MAX];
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

// Allocates the bookkeeping and the cutting state.  False on allocation
// failure, with everything released.
bool openBlockPool(BlockPool *p, const PoolSettings &settings);
// Stops the workers (queued blocks are dropped) and releases everything.
void closeBlockPool(BlockPool *p);

// A free block, allocating one while below blockLimit; null when none is
// free and none can be allocated (the caller then waits for a block).
PooledBlock *takeFreeBlock(BlockPool *p);
void returnBlock(BlockPool *p, PooledBlock *b);

// Queues a block for the workers, starting one when every worker is taken.
// False when there is no worker and none can be started.
bool dispatchBlock(BlockPool *p, PooledBlock *b);

// The oldest block handed to the workers, once it is coded: without `wait`,
// null while it is still being coded.  Removes it from the blocks in flight.
PooledBlock *nextCodedBlock(BlockPool *p, bool wait);

// The coordinator's full work set, made on first use; null if it cannot be.
EncoderState *coordinatorSet(BlockPool *p);

// ---------------------------------------------------------------- coding

// Records the block just cut in `cut` (CRC finished) for a worker.
void storeCutBlock(const EncoderState *cut, PooledBlock *b);

// Moves a stored block into a full work set: its bytes by trading areas,
// its CRC, number and used-byte flags by copy.
void loadBlock(EncoderState *set, PooledBlock *b);

// Sorts and codes the set's block into a fresh bit string at the start of
// outputArea; returns its exact length in bits.
uint64_t encodeDetachedBlock(EncoderState *s);

// Copies the coded bits out of the set, so that it can take the next block.
void storeCodedBlock(const EncoderState *set, PooledBlock *b, uint64_t bitLength);

// Sorts and codes a block behind the bits still pending in the set's bit
// writer, as the stream does; returns the bits of the whole bytes completed
// at the start of outputArea.  The rest stays pending.
uint64_t encodeContinuedBlock(EncoderState *s);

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
