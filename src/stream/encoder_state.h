// Private state of one compression stream: the stream's mode, the input
// stage's record, the sort's parameter and results, and the coding stages'
// records.  The work areas are shared between stages to keep the footprint;
// the views below are the one place that says which stage uses which part
// of them, and when.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"
#include "common/stream_kind.h"
#include "encode/bit_writer.h"
#include "encode/encode.h"
#include "sort/sort.h"
#include "kelvo.h"

namespace kelvo {

enum StreamMode : int32_t {
    STREAM_IDLE = 1,
    STREAM_RUNNING = 2,
    STREAM_FLUSHING = 3,
    STREAM_FINISHING = 4,
};

enum Stage : int32_t {
    STAGE_OUTPUT = 1,
    STAGE_INPUT = 2,
};

constexpr uint32_t NO_RUN_BYTE = 256;

// Room the sort needs past the block for its wrap-around copies.
constexpr int32_t BLOCK_OVERSHOOT = WRAP_COPY_LENGTH;

// What the bit writer may hold in outputArea before move-to-front runs:
// up to 31 bits carried over from the block before and the block header.
constexpr int32_t HEADER_BYTES_MAX = 24;

// outputArea holds the sort's 16-bit tag for every block byte and
// wrap-around copy; that is also room for the column behind the header
// (codingAreasOf) and for one coded block, which never comes near twice
// the capacity, so the bit writer needs no bounds check.
constexpr size_t outputAreaBytes(size_t capacity) { return 2 * (capacity + BLOCK_OVERSHOOT); }
// The column takes n + 16 bytes from n + HEADER_BYTES_MAX on; both sides
// grow by 2 per block byte.
static_assert(outputAreaBytes(0) >= HEADER_BYTES_MAX + 16, "the column fits behind the header");

// Everything the input stage reads and writes: the block it fills with the
// run-length coding of the bytes taken, the run it holds back, and the CRC
// and used-byte flags of the bytes taken.
struct BlockInput {
    uint8_t *bytes;       // the block: n + BLOCK_OVERSHOOT bytes, [0..length) written
    int32_t limit;        // n - 19: no input is taken once length reaches it
    int32_t length;
    uint32_t runByte;     // NO_RUN_BYTE when no run is pending
    int32_t runLength;
    uint32_t crc;         // the running block CRC; the finished one once the block is ended
    uint8_t byteUsed[256];
};

struct EncoderState {
    // The two fields every stream's private state begins with.
    JxStream *owner;
    StreamKind kind;     // STREAM_KIND_COMPRESS

    int32_t streamMode;
    int32_t stage;
    uint32_t pendingInput;

    // The input stage; its block is the first work area.
    BlockInput input;

    // Work areas, n = blockCapacity(blockSizeLevel); see the views below.
    uint8_t *outputArea;        // outputAreaBytes(n)
    int32_t *sortedPositions;   // n entries
    int32_t *pairBuckets;       // 65537 entries
    int32_t *rotationRanks;     // n entries, obtained on first need or by obtainRankArea

    // The sort's parameter, and what it leaves for the coding stages.
    int32_t workLimitFactor;
    uint8_t randomisedFlag;
    int32_t originPosition;

    // The output: the bit writer appends to outputArea, the stream drains it.
    BitWriter writer;
    int32_t outputPos;

    uint32_t streamCrc;
    int32_t verbosity;
    int32_t blockNumber;
    int32_t randomisedBlockCount;
    int32_t blockSizeLevel;

    BlockCoder coder;
};

// ---------------------------------------------------------------- views
//
// One block's way through the areas, n its length:
//
//   input stage   input.bytes[0..n)                      written
//   sort          input.bytes[n..n+20)                   wrap-around copies
//                 outputArea as 16-bit tags [0..n+20)    rankTagsOf
//                 sortedPositions[0..n)                  the result
//   coding        outputArea[0..HEADER_BYTES_MAX)        header bits, the tags done with
//                 outputArea[n+24..2n+40)                the column (codingAreasOf)
//                 sortedPositions as 16-bit symbols      once the column holds them all
//                 outputArea from 0                      the coded bytes, after the column is read
//   output stage  outputArea[outputPos..writer.count)    drained to the caller
//
// Nothing may be written to outputArea while the sort runs, and the stream
// drains all of it before the next block's sort begins.

// The input stage's record, for the stages that drive it from outside.
inline BlockInput *blockInputOf(EncoderState *s) { return &s->input; }

inline uint16_t *rankTagsOf(EncoderState *s) { return reinterpret_cast<uint16_t *>(s->outputArea); }

inline CodingAreas codingAreasOf(EncoderState *s) {
    return CodingAreas{s->outputArea + s->input.length + HEADER_BYTES_MAX,
                       reinterpret_cast<uint16_t *>(s->sortedPositions)};
}

// The sorted block as the coding stages read it.
inline SortedBlock sortedBlockOf(const EncoderState *s) {
    return SortedBlock{s->input.bytes, s->input.length,         s->sortedPositions, s->input.byteUsed,
                       s->input.crc,   s->randomisedFlag != 0, s->originPosition};
}

}  // namespace kelvo
