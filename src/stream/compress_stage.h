// The input stage of compression, shared by the compression stream and the
// parallel block compressor: run-length coding into a block with the block
// CRC and used-byte flags, on a BlockInput alone; and the making of encoder
// states.
#pragma once

#include <cstdint>

#include "stream/encoder_state.h"

namespace kelvo {

inline void resetRun(BlockInput *in) {
    in->runByte = NO_RUN_BYTE;
    in->runLength = 0;
}

inline bool noRunPending(const BlockInput *in) { return in->runByte >= NO_RUN_BYTE || in->runLength <= 0; }

inline bool blockIsFull(const BlockInput *in) { return in->length >= in->limit; }
inline bool blockIsEmpty(const BlockInput *in) { return in->length == 0; }

// Empties the block and restarts its CRC and used-byte flags; the pending
// run stays, to open the block.
void startInputBlock(BlockInput *in);
// Puts the pending run into the block, leaving it pending.
void addRunToBlock(BlockInput *in);
// Puts the pending run, if any, into the block and ends it.
void closeRun(BlockInput *in);

// Takes bytes from in[0..limit) into the block until it reaches its
// limit; stores the count taken.  Returns true when at least one byte was
// taken.
bool absorbInput(BlockInput *input, const uint8_t *in, uint32_t limit, uint32_t *taken);

// The run carried from a full block into the next one.
struct PendingRun {
    uint32_t runByte;
    int32_t runLength;
};

inline PendingRun pendingRunOf(const BlockInput *in) { return PendingRun{in->runByte, in->runLength}; }

// Starts the stream's next block: the input stage's, and an empty output.
void startNewBlock(EncoderState *s);

// Starts block `number` with the carried run, filling `area` (n +
// BLOCK_OVERSHOOT bytes) when it is not null, else the state's own.
void beginBlockWithRun(EncoderState *s, int32_t number, PendingRun carried, uint8_t *area);

// A whole state with its four work areas, all through `hooks`, which it
// names as its owner; null when any request failed, with everything
// released.  The stream's own, and each work set of the parallel
// compressor.
EncoderState *newEncoderState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor);
void freeEncoderState(EncoderState *s, JxStream *hooks);

// Obtains the sort's rank area through the state's hooks now, for a state
// that sorts where the hooks may not be called; otherwise the sort obtains
// it on a randomised block's first need.  False when the request failed.
bool obtainRankArea(EncoderState *s);

// A state that only cuts blocks: the input stage fills areas that each
// block brings (beginBlockWithRun), and a small output area takes the
// signature and trailer.
EncoderState *newCuttingState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor);
void freeCuttingState(EncoderState *s, JxStream *hooks);

// The most that newEncoderState obtains for a level, with the rank area its
// sort may add for a randomised block; and what newCuttingState obtains.
size_t encoderStateBytes(int blockSizeLevel);
size_t cuttingStateBytes();

}  // namespace kelvo
