// The block step: finishing the block CRC, the sort, and the coding stages
// over the areas as encoder_state.h lays them out.  The sort runs before
// anything is written for the block, since it keeps its tags in outputArea.

#include "stream/block_step.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/crc.h"
#include "encode/encode.h"
#include "sort/sort.h"

namespace kelvo {

namespace {

// The sort reads and writes only its record; the stream keeps the rank
// area the sort may obtain, and frees it with the other areas.
void sortStreamBlock(EncoderState *s) {
    BlockSort sort{.blockBytes = s->input.bytes,
                   .blockLength = s->input.length,
                   .sortedPositions = s->sortedPositions,
                   .rankTags = rankTagsOf(s),
                   .pairBuckets = s->pairBuckets,
                   .byteUsed = s->input.byteUsed,
                   .workLimitFactor = s->workLimitFactor,
                   .verbosity = s->verbosity,
                   .rotationRanks = s->rotationRanks,
                   .rankCapacity = blockCapacity(s->blockSizeLevel),
                   .hooks = s->owner,
                   .workCount = 0,
                   .workBudget = 0,
                   .abortAllowed = 0,
                   .randomisedFlag = 0,
                   .originPosition = -1};
    sortBlock(&sort);
    s->rotationRanks = sort.rotationRanks;
    s->randomisedFlag = sort.randomisedFlag;
    s->originPosition = sort.originPosition;
}

// Codes the sorted block behind what the writer holds.
void writeSortedBlock(EncoderState *s) {
    writeBlock(sortedBlockOf(s), codingAreasOf(s), &s->coder, s->verbosity, &s->writer);
    if (s->randomisedFlag) s->randomisedBlockCount++;
}

CodedBits bitsOf(const EncoderState *s, uint64_t bitLength, bool randomised) {
    return CodedBits{s->outputArea, bitLength, randomised};
}

// The exact bits written from an empty writer, padded in the bytes.
uint64_t flushExact(EncoderState *s) {
    const uint64_t bits = static_cast<uint64_t>(s->writer.count) * 8 + static_cast<uint64_t>(s->writer.bitCount);
    flushBits(&s->writer);
    return bits;
}

}  // namespace

void finishBlockCrc(EncoderState *s) {
    s->input.crc = ~s->input.crc;
    s->streamCrc = crcCombineBlock(s->streamCrc, s->input.crc);
    if (s->verbosity >= 2)
        std::fprintf(stderr, "    block %d: crc = 0x%8x, combined CRC = 0x%8x, size = %d\n",
                     s->blockNumber, s->input.crc, s->streamCrc, s->input.length);
}

void encodeBlock(EncoderState *s, bool isLast) {
    if (s->input.length > 0) {
        finishBlockCrc(s);
        sortStreamBlock(s);
    }
    if (s->blockNumber == 1) writeStreamHeader(&s->writer, s->blockSizeLevel);
    if (s->input.length > 0) writeSortedBlock(s);
    if (isLast) writeStreamEnd(&s->writer, s->streamCrc, s->randomisedBlockCount, s->verbosity);
}

void storeCutBlock(const EncoderState *cut, CutBlock *b) {
    b->length = cut->input.length;
    b->number = cut->blockNumber;
    b->crc = cut->input.crc;
    std::memcpy(b->byteUsed, cut->input.byteUsed, sizeof b->byteUsed);
}

void loadCutBlock(EncoderState *set, CutBlock *b) {
    std::swap(set->input.bytes, b->bytes);
    set->input.length = b->length;
    set->blockNumber = b->number;
    set->input.crc = b->crc;
    std::memcpy(set->input.byteUsed, b->byteUsed, sizeof set->input.byteUsed);
}

CodedBits encodeDetachedBlock(EncoderState *s) {
    sortStreamBlock(s);
    resetBitWriter(&s->writer);
    s->writer.count = 0;
    s->outputPos = 0;
    writeSortedBlock(s);
    // Before the flush pads it, the pending part of the last byte is exact.
    return bitsOf(s, flushExact(s), s->randomisedFlag != 0);
}

CodedBits encodeContinuedBlock(EncoderState *s) {
    sortStreamBlock(s);
    s->writer.count = 0;
    writeSortedBlock(s);
    return bitsOf(s, static_cast<uint64_t>(s->writer.count) * 8, s->randomisedFlag != 0);
}

CodedBits streamHeaderBits(EncoderState *s, bool detached) {
    s->writer.count = 0;
    writeStreamHeader(&s->writer, s->blockSizeLevel);
    if (detached) return bitsOf(s, flushExact(s), false);
    return bitsOf(s, static_cast<uint64_t>(s->writer.count) * 8, false);
}

CodedBits streamEndBits(EncoderState *s, int32_t randomisedBlocks, bool detached) {
    s->writer.count = 0;
    if (detached) resetBitWriter(&s->writer);
    // The end pads to a whole byte; from an empty writer the trailer's 80
    // bits need no padding, so both ways the bytes are exact.
    writeStreamEnd(&s->writer, s->streamCrc, randomisedBlocks, s->verbosity);
    return bitsOf(s, static_cast<uint64_t>(s->writer.count) * 8, false);
}

}  // namespace kelvo
