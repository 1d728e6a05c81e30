// Forward block-sorting transform: orders all rotations of a block under a
// work budget, randomising the block and sorting again when it runs over.
#pragma once

#include <cstdint>

#include "stream/encoder_state.h"

namespace kelvo {

// Sorts the rotations of blockBytes[0..blockLength-1] into sortedPositions and
// sets originPosition and randomisedFlag.  Requires blockLength >= 1.
void sortBlock(EncoderState *s);

// XORs the randomisation sequence into the block and rebuilds byteUsed.
void randomiseBlock(EncoderState *s);

// One sorting attempt under workBudget/abortAllowed (small or bucket path).
void sortRotations(EncoderState *s);

// Full rotation comparison; the only place where work is counted.
bool rotationGreater(const uint8_t *block, const uint16_t *rankTags, int32_t n,
                     int32_t &workCount, int32_t x1, int32_t x2);

void simpleSort(EncoderState *s, int32_t lo, int32_t hi, int32_t d);
void threeWayQuicksort(EncoderState *s, int32_t lo, int32_t hi, int32_t d);

}  // namespace kelvo
