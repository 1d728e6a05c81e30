// Parallel block decoding.  Blocks begin with a 48-bit marker at any bit
// position, so they can be found without decoding what comes before them:
// the calling thread scans the compressed bits for markers, hands every
// candidate to a worker, which decodes and writes one block at the serial
// decoder's own routines, and joins the blocks in stream order.  A
// candidate counts only once the chain proves it: the block before ends at
// its first bit.  Anything else (a marker pattern inside coded data, a
// block too long to guess, a decoding error, the trailer) is left to the
// serial decoder, set down at the last proven point, so every result and
// every byte delivered before a failure is the serial decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kelvo.h"
#include "kelvo_parallel.h"
#include "parallel/chunked_input.h"
#include "parallel/thread_count.h"

namespace kelvo {

// Where the decompressed bytes go: a FILE, a caller's buffer, or nowhere
// (the bytes are only counted).
struct DecodeSink {
    FILE *file;          // null for a buffer
    uint8_t *dest;
    uint64_t capacity;
    uint64_t written;
    int failure;         // JX_OK, JX_IO_ERROR or JX_OUTBUFF_FULL
    bool discard = false;
    int writeErrno = 0;  // errno as a failed write left it
};

struct ParallelDecodeSettings {
    int lowMemory;
    int verbosity;
    int workers;         // 0: everything on the calling thread
    int window;          // blocks in flight; 0: three per worker
    bool allStreams;     // go on with the streams that follow the first
    size_t slotBytes;    // output a worker holds before its turn; 0: the default
    // Every candidate goes to a worker, which the coordinator waits for,
    // however small the blocks: for tests of the machinery on small inputs.
    // Otherwise tiny blocks are decoded on the calling thread.
    bool eagerWorkers = false;
};

// Input chunks a FILE needs for the default window of `workers` when read
// in chunks of chunkSize bytes.
int inputChunksFor(int workers, size_t chunkSize);

// The most decompressParallel and the FILE's input chunks obtain for a
// stream of the level with `workers`.
size_t decompressParallelBytes(int blockSizeLevel, int lowMemory, int workers);

// What a call did, beside its result.
struct ParallelDecodeReport {
    uint64_t streamBytes;      // input bytes of the streams that ended
    unsigned streams;          // streams that ended with a matching CRC
    bool trailingGarbage;      // bytes that do not begin a stream follow the last
    uint64_t blocks;           // blocks delivered whole
    uint64_t parallelBlocks;   // of these, decoded by a worker
    uint64_t falseCandidates;  // marker patterns that were not block starts
    uint64_t wastedDecodes;    // of these, the ones a worker had begun on
    uint64_t scannedBytes;     // bytes the marker scan looked at: about the input, once
};

// Decodes the input into the sink.  JX_OK when the stream (with allStreams,
// every stream) ended with matching CRCs; otherwise the failure of the
// serial decoder at the same point: JX_DATA_ERROR, JX_DATA_ERROR_MAGIC,
// JX_UNEXPECTED_EOF, JX_OUTBUFF_FULL, JX_IO_ERROR or JX_MEM_ERROR, with the
// sink holding exactly the bytes that the serial decoder had delivered.
int decompressParallel(const ParallelDecodeSettings &settings, ChunkedInput *in, DecodeSink *out,
                       ParallelDecodeReport *report);


}  // namespace kelvo
