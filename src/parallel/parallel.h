// Parallel block compression: the calling thread cuts the input into blocks
// with the compression stream's input stage and joins the coded blocks in
// order; worker threads sort and code one block each at a time.  Every
// block is coded by the stream's own block step (stream/block_step.h), so
// the joined stream is the serial stream bit for bit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "stream/block_step.h"
#include "stream/compress_stage.h"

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
FillResult fillBlockStep(BlockInput *block, InputSource *in, size_t step);


// Ends the block after the fill step that returned `how`: closes the run
// and returns true when the block is the stream's last, otherwise stores
// the run still pending for the next block.
bool endBlock(BlockInput *block, const InputSource *in, FillResult how, PendingRun *carry);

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
inline void appendBits(BitJoin *j, const CodedBits &bits) { appendBits(j, bits.bytes, bits.bitLength); }
// Pads the last byte with 0 bits and hands every byte to the sink.
void finishBitJoin(BitJoin *j);

// ---------------------------------------------------------------- pool

// A block cut from the input on its way to a worker and then to the joiner.
// Its bytes travel in an input area only until a worker takes it; its coded
// bits then wait for their turn in chunks of the shared coded store, or, when
// the store has no room, in the worker's own output area, the worker holding
// them there until the block is joined.
struct PooledBlock {
    CutBlock block;        // its bytes in an input area while filled and queued
    // The fields below are written by the coding thread before `done`.
    uint64_t bitLength;
    uint8_t randomisedFlag;
    int firstChunk;        // chain through BlockPool::chunkNext, -1 for none
    int heldBy;            // the worker whose output area has the bits, or -1
    bool done;             // guarded by BlockPool::lock
};

struct Worker {
    EncoderState *set;     // the worker's own full set of work areas
    const uint8_t *heldBytes;   // the bits of the block it holds (heldBy)
    bool released;         // its held block is joined; guarded by the lock
    std::condition_variable resume;
    std::thread thread;
};

// Bytes of one chunk of the coded store: a block's bits fill whole chunks
// but the last, so a coded block wastes at most one chunk's tail.
constexpr size_t CODED_CHUNK = 16 * 1024;

// The blocks in flight, the queue of blocks waiting for a worker, the input
// areas and coded store behind them, and the workers.  Every allocation
// happens on the coordinating thread, so the hooks are never called from two
// threads.  The free records and the order of blocks in flight are that
// thread's own; the queue, the done flags, the free input areas and the free
// chunks are shared under `lock`.
struct BlockPool {
    JxStream hooks;        // allocation hooks; the owner record of every state
    int blockSizeLevel;
    int verbosity;
    int workLimitFactor;

    // The coordinator's state for the input stage, the combined CRC and the
    // writer pieces around the blocks.  With inlineCoding (no workers) it is
    // a full work set that codes every block itself, its bit writer going on
    // from block to block as the stream's does; otherwise it has only a few
    // bytes of outputArea and its input stage fills each block's own area.
    bool inlineCoding;
    EncoderState *cut;
    EncoderState *own;     // with workers: a full set for blocks coded here, made on need

    int slots;             // records, and the size of the rings below
    PooledBlock *blocks;
    int *freeList;         // records not in flight
    int freeCount;
    int *inFlight;         // ring of blocks handed to workers, in stream order
    int inFlightHead;
    int inFlightCount;

    // Input areas beyond the work sets' own: a work set trades its area for
    // the block it takes, so these only carry blocks being filled or queued.
    int areaLimit;         // most to allocate; lowered when one fails
    int areaCount;
    uint8_t **freeAreas;
    int freeAreaCount;

    // The coded store: segments of chunks, grown with the blocks dispatched
    // up to one segment per worker.
    int segmentLimit;
    int segmentCount;
    int chunksPerSegment;
    uint8_t *segments[JX_PARALLEL_THREADS_MAX];
    int *chunkNext;        // per chunk: the next of its chain, or -1
    int freeChunk;         // head of the free chain
    int freeChunkCount;

    int *queue;            // ring of blocks waiting for a worker
    int queueHead;
    int queueCount;
    bool stopping;
    int idleWorkers;
    std::mutex lock;
    std::condition_variable workReady;
    std::condition_variable blockDone;   // also signalled when an area comes free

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
// The most a pool of `workers` at the level obtains while it is open.
size_t blockPoolBytes(int blockSizeLevel, int workers);

// A free record with an input area, allocating an area while below
// areaLimit; null when either is lacking (see waitForRoom).
PooledBlock *takeFreeBlock(BlockPool *p);
// Gives back a record that is not in flight, with its input area if it
// still has one.
void returnBlock(BlockPool *p, PooledBlock *b);

// Waits until the oldest block in flight is coded or, when a record is
// free, an input area comes free.  False when no block is in flight, so
// nothing could ever come free.
bool waitForRoom(BlockPool *p);

// Queues a block for the workers, starting one when every worker is taken.
// False when there is no worker and none can be started.
bool dispatchBlock(BlockPool *p, PooledBlock *b);

// The oldest block handed to the workers, once it is coded: without `wait`,
// null while it is still being coded.  Removes it from the blocks in flight.
PooledBlock *nextCodedBlock(BlockPool *p, bool wait);

// Appends a coded block's bits to the stream, then frees its chunks, lets
// the worker that held its bits go on, and returns its record.
void joinCodedBlock(BlockPool *p, PooledBlock *b, BitJoin *join);

// The coordinator's full work set, made on first use; null if it cannot be.
EncoderState *coordinatorSet(BlockPool *p);

// Hands a work set's input area back after the set took a block.
void releaseInputArea(BlockPool *p, PooledBlock *b);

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

// The most compressParallel obtains for the level and thread count.
size_t compressParallelBytes(int blockSizeLevel, int threads);

}  // namespace kelvo
