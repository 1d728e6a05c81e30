/*
 * Gives access to input by absolute byte position, from a caller's buffer or from a file read in
 * fixed-size chunks. Chunk k sits in ring slot k % ringSize while firstChunk <= k < chunkCount.
 * fetchInput appends chunks until a wanted position is covered, and releaseInput retires passed
 * ones to a spare list that later fetches draw on first. closeInput frees both.
 */
#include "parallel/chunked_input.h"

#include <cerrno>

#include "common/hooks.h"

namespace kelvo {

void openBufferInput(ChunkedInput *in, const void *buffer, size_t length) {
    *in = ChunkedInput{};
    in->buffer = static_cast<const uint8_t *>(buffer);
    in->length = length;
    in->ended = true;
}

// On false, whatever arrays were obtained stay in `in` for closeInput to free.
bool openFileInput(ChunkedInput *in, FILE *file, JxStream *hooks, int ringSize, size_t chunkSize) {
    *in = ChunkedInput{};
    in->file = file;
    in->hooks = hooks;
    in->ringSize = ringSize;
    in->chunkSize = chunkSize;
    size_t n = static_cast<size_t>(ringSize);
    in->ring = static_cast<uint8_t **>(streamAlloc(hooks, n * sizeof(uint8_t *)));
    in->ringLength = static_cast<size_t *>(streamAlloc(hooks, n * sizeof(size_t)));
    in->spare = static_cast<uint8_t **>(streamAlloc(hooks, n * sizeof(uint8_t *)));
    return in->ring != nullptr && in->ringLength != nullptr && in->spare != nullptr;
}

void closeInput(ChunkedInput *in) {
    // In buffer mode nothing was allocated, and the buffer stays the caller's.
    if (in->file == nullptr) return;
    if (in->ring != nullptr) {
        for (uint64_t k = in->firstChunk; k < in->chunkCount; k++)
            streamFree(in->hooks, in->ring[k % static_cast<uint64_t>(in->ringSize)]);
    }
    if (in->spare != nullptr)
        for (int i = 0; i < in->spareCount; i++) streamFree(in->hooks, in->spare[i]);
    streamFree(in->hooks, in->ring);
    streamFree(in->hooks, in->ringLength);
    streamFree(in->hooks, in->spare);
    in->ring = nullptr;
    in->ringLength = nullptr;
    in->spare = nullptr;
}

Fetch fetchInput(ChunkedInput *in, uint64_t endByte) {
    while (in->length < endByte) {
        if (in->ended) return Fetch::AT_END;
        if (in->failed) return Fetch::FAILED;
        // Chunks already read stay, so the same call can be repeated after releaseInput frees a
        // slot.
        if (in->chunkCount - in->firstChunk >= static_cast<uint64_t>(in->ringSize)) return Fetch::NO_ROOM;
        // Allocating only when no spare is left keeps ring and spare chunks together within
        // ringSize, so `spare` cannot overflow.
        uint8_t *chunk = in->spareCount > 0 ? in->spare[--in->spareCount]
                                            : static_cast<uint8_t *>(streamAlloc(in->hooks, in->chunkSize));
        if (chunk == nullptr) return Fetch::NO_MEMORY;
        size_t got = std::fread(chunk, 1, in->chunkSize, in->file);
        if (std::ferror(in->file)) {
            in->failed = true;
            in->readErrno = errno;
            // The chunk never entered the ring, so it must go to the spares for closeInput to find
            // it.
            in->spare[in->spareCount++] = chunk;
            return Fetch::FAILED;
        }
        size_t slot = static_cast<size_t>(in->chunkCount % static_cast<uint64_t>(in->ringSize));
        in->ring[slot] = chunk;
        // This can be 0: a file of exactly two chunks needs a third, empty read to show its end.
        in->ringLength[slot] = got;
        in->chunkCount++;
        in->length += got;
        // fread gives less than asked only at the end of the file.
        if (got < in->chunkSize) in->ended = true;
    }
    return Fetch::READY;
}

// Retires chunks lying wholly before keepFrom. With 100-byte chunks, three held from position 0
// and keepFrom 250, chunks 0 and 1 go and chunk 2 stays.
void releaseInput(ChunkedInput *in, uint64_t keepFrom) {
    if (in->file == nullptr) return;
    // The newest chunk is kept even when passed: the next one is appended
    // behind it.
    while (in->firstChunk + 1 < in->chunkCount && (in->firstChunk + 1) * in->chunkSize <= keepFrom) {
        size_t slot = static_cast<size_t>(in->firstChunk % static_cast<uint64_t>(in->ringSize));
        in->spare[in->spareCount++] = in->ring[slot];
        in->ring[slot] = nullptr;
        in->firstChunk++;
    }
}

}  // namespace kelvo
