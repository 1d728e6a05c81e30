// The compressed input of the parallel decoder: a caller's buffer, or a FILE
// read in chunks that stay in place while any decoder still reads them.
// Only the coordinating thread reads, fetches and releases; decoders on
// other threads look at chunks that were fetched before they were handed
// the work, and the fetch of a chunk never touches another chunk's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kelvo.h"

namespace kelvo {

constexpr size_t INPUT_CHUNK_SIZE = size_t{1} << 20;

struct ChunkedInput {
    FILE *file;                 // null for a buffer
    const uint8_t *buffer;      // the whole input of a buffer
    JxStream *hooks;            // allocation of the chunks and the ring
    uint8_t **ring;             // FILE: chunk k in ring[k % ringSize]
    size_t *ringLength;
    int ringSize;
    size_t chunkSize;           // bytes per chunk read
    uint8_t **spare;            // released chunk buffers, kept for reuse
    int spareCount;
    uint64_t firstChunk;        // chunks [firstChunk, chunkCount) are held
    uint64_t chunkCount;
    uint64_t length;            // bytes read so far (a buffer: all of it)
    bool ended;                 // length is the whole input
    bool failed;                // a read failed
    int readErrno;              // errno as the failed read left it
};

void openBufferInput(ChunkedInput *in, const void *buffer, size_t length);
// At most ringSize chunks of chunkSize bytes are held at once.  False when
// the ring cannot be allocated.
bool openFileInput(ChunkedInput *in, FILE *file, JxStream *hooks, int ringSize,
                   size_t chunkSize = INPUT_CHUNK_SIZE);
void closeInput(ChunkedInput *in);

enum class Fetch { READY, AT_END, NO_ROOM, FAILED, NO_MEMORY };

// Reads until the first endByte bytes have arrived.  READY when they have;
// AT_END when the input ends before; NO_ROOM when the ring is full of chunks
// still held; FAILED after a read error; NO_MEMORY when a chunk buffer
// cannot be had.
Fetch fetchInput(ChunkedInput *in, uint64_t endByte);

// Lets go of every chunk that lies wholly before byte keepFrom.
void releaseInput(ChunkedInput *in, uint64_t keepFrom);

// The byte at offset `at`, which must have arrived and be held, and how
// many bytes follow it contiguously in memory (itself included).
inline const uint8_t *inputAt(const ChunkedInput *in, uint64_t at, size_t *contiguous) {
    if (in->file == nullptr) {
        *contiguous = static_cast<size_t>(in->length - at);
        return in->buffer + at;
    }
    uint64_t k = at / in->chunkSize;
    size_t slot = static_cast<size_t>(k % static_cast<uint64_t>(in->ringSize));
    size_t offset = static_cast<size_t>(at - k * in->chunkSize);
    *contiguous = in->ringLength[slot] - offset;
    return in->ring[slot] + offset;
}

}  // namespace kelvo
