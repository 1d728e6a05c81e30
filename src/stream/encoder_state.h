// Private state of one compression stream.  Sorting (src/sort) and block
// encoding (src/encode) work on its fields.
#pragma once

#include <cstdint>

#include "common/format.h"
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

struct EncoderState {
    JxStream *owner;
    int32_t streamMode;
    int32_t stage;
    uint32_t pendingInput;

    // Work areas, n = blockSizeLevel * 100000:
    uint8_t *blockBytes;        // n + 20 bytes
    uint8_t *outputArea;        // 2n + 40 bytes; the sort's 16-bit rank tags first
    int32_t *sortedPositions;   // n entries
    uint16_t *mtfSymbols;       // overlays sortedPositions
    int32_t *pairBuckets;       // 65537 entries
    int32_t *rotationRanks;     // n entries, obtained by the sort on first need

    int32_t workCount;
    int32_t workBudget;
    int32_t workLimitFactor;
    uint8_t abortAllowed;
    uint8_t randomisedFlag;
    int32_t originPosition;

    uint32_t runByte;    // NO_RUN_BYTE when no run is pending
    int32_t runLength;

    int32_t flipCountdown;
    int32_t flipTableIndex;

    int32_t blockLength;
    int32_t blockLimit;   // n - 19
    int32_t outputCount;
    int32_t outputPos;

    int32_t usedByteCount;
    uint8_t byteUsed[256];
    uint8_t byteToIndex[256];

    uint32_t bitBuffer;
    int32_t bitCount;

    uint32_t runningBlockCrc;
    uint32_t streamCrc;

    int32_t verbosity;
    int32_t blockNumber;
    int32_t randomisedBlockCount;
    int32_t blockSizeLevel;

    int32_t symbolCount;
    int32_t symbolFreq[ALPHABET_MAX];
    uint8_t groupTable[GROUP_COUNT_MAX];
    uint8_t groupTableRank[GROUP_COUNT_MAX];
    uint8_t codeLengths[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t codeWords[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t tableFreq[TABLE_COUNT_MAX][ALPHABET_MAX];
};

inline uint16_t *rankTagsOf(EncoderState *s) {
    return reinterpret_cast<uint16_t *>(s->outputArea);
}

}  // namespace kelvo
