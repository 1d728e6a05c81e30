// Coding one block of the parallel compressor with the serial encoder's sort
// and block body.  A block cut by the coordinator travels as its bytes and a
// few fields; the work set that codes it trades block areas with it rather
// than copying, and keeps its other areas, so they stay in its core's cache.
// A worker's block starts in an empty bit writer, so its bits can be joined
// later at whatever bit offset the blocks before it leave.  On the calling
// thread alone, with one work set for every block, the bit writer instead
// goes on from block to block exactly as the stream's does, and so do the
// byte counts of its diagnostics.

#include <cstring>
#include <utility>

#include "encode/bit_writer.h"
#include "encode/encode.h"
#include "parallel/parallel.h"
#include "sort/sort.h"

namespace kelvo {

void storeCutBlock(const EncoderState *cut, PooledBlock *b) {
    b->blockLength = cut->blockLength;
    b->blockNumber = cut->blockNumber;
    b->blockCrc = cut->runningBlockCrc;
    std::memcpy(b->byteUsed, cut->byteUsed, sizeof b->byteUsed);
}

void loadBlock(EncoderState *set, PooledBlock *b) {
    std::swap(set->blockBytes, b->blockBytes);
    set->blockLength = b->blockLength;
    set->blockNumber = b->blockNumber;
    set->runningBlockCrc = b->blockCrc;
    std::memcpy(set->byteUsed, b->byteUsed, sizeof set->byteUsed);
}

uint64_t encodeDetachedBlock(EncoderState *s) {
    sortBlock(s);
    resetBitWriter(s);
    s->outputCount = 0;
    s->outputPos = 0;
    writeBlockBody(s);
    // Before the flush pads it, the pending part of the last byte is exact.
    uint64_t bits = static_cast<uint64_t>(s->outputCount) * 8 + static_cast<uint64_t>(s->bitCount);
    flushBits(s);
    return bits;
}

uint64_t encodeContinuedBlock(EncoderState *s) {
    sortBlock(s);
    s->outputCount = 0;
    writeBlockBody(s);
    return static_cast<uint64_t>(s->outputCount) * 8;
}

}  // namespace kelvo
