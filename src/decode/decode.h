// Block decoding: the resumable decoder that turns compressed input into a
// block's transformed bytes, and the inverse transform that writes the
// block's original bytes to the caller.
#pragma once

#include <cstdint>

#include "decode/decoder_state.h"

namespace kelvo {

// The decoder's parts.  Its drivers use block_decoder.h.

// Reads input until a block is decoded and prepared (JX_OK with decodeState
// DSTATE_OUTPUT), the input runs out (JX_OK, a reading phase), or the
// trailer has been read (JX_END_OF_STREAM, DSTATE_IDLE).  Otherwise
// JX_DATA_ERROR_MAGIC, JX_DATA_ERROR or JX_MEM_ERROR.  Only for decodeState
// 10..50.
int decodeBlock(DecoderState *s);

// Phases DSTATE_RANGE_MAP .. DSTATE_LENGTH_STEP: the used-byte map, table and
// selector counts, selectors and code lengths, then the decode tables.
// JX_OK both when suspended and when done (decodeState DSTATE_FIRST_CODE).
int decodeCodingSection(DecoderState *s);

// What a phase of the coding section returns once it is done, beside JX_OK
// (stopped for want of input) and JX_DATA_ERROR.
constexpr int PHASE_DONE = 1;

// The selectors from loopIndex on, two ways that read and refuse the same.
// readSelectorsBitByBit is the reference: resumable between any two bits,
// it refuses a selector that names no table at the bit that shows it
// (JX_DATA_ERROR), and gives PHASE_DONE after the last.
// readSelectorsFromWindow is the fast path, for a fresh selector (innerIndex
// 0): it counts each selector's ones at once through a 64-bit window while
// eight input bytes are left, and stops before a selector that names no
// table, leaving that one and those near the end of the input to the
// reference; it takes input bytes exactly as the reference would.
int readSelectorsBitByBit(DecoderState *s);
void readSelectorsFromWindow(DecoderState *s);

// Phases DSTATE_FIRST_CODE .. DSTATE_CODE_BIT: the block's symbols.  Ends
// with prepareOutput once the end-of-block symbol arrives.
int decodeSymbols(DecoderState *s);

// A code value v of length L is a symbol when v <= limit[L]; the symbol is
// perm[v - base[L]].  limit and base have DECODE_TABLE_SIZE entries.
void makeDecodeTables(int32_t *limit, int32_t *base, int32_t *perm, const uint8_t *lengths,
                      int minLength, int maxLength, int alphabetSize);

// Fills a code lookup table from one coding table's decode arrays: entry v
// gives the symbol and length of the code that the first CODE_LOOKUP_BITS
// bits v start with, exactly as the limit comparisons would find it, or 0
// when the code is longer.
void buildCodeLookup(uint16_t *lookup, const int32_t *limit, const int32_t *base,
                     const int32_t *permutation, int shortest, int longest);

// The pair table of one coding table from its code lookup table (see
// DecoderState::codePairs); a first code that is the end symbol has no pair.
void buildCodePairs(uint32_t *pairs, const uint16_t *lookup, int blockEndSymbol);

// An entry of the run event table: the codes that the first CODE_LOOKUP_BITS
// bits start with, up to the first rank or until one does not lie wholly in
// those bits: any run digits, then perhaps a rank.  Bits 0-5 hold how many
// bits they take (six bits, as a 64-bit shift takes its count), 6-9 how
// many digits there are, bit 10 whether a rank ends them, 11-21 what the
// digits add to a run (in units of the run's weight before them), 22-29
// the rank's move-to-front position, and bit 30 the last digit when no
// rank ends them.
constexpr uint32_t RUN_EVENT_LENGTH_MASK = 0x3F;
constexpr int RUN_EVENT_DIGITS_SHIFT = 6;
constexpr int RUN_EVENT_RANK_FLAG_SHIFT = 10;
constexpr int RUN_EVENT_VALUE_SHIFT = 11;
constexpr int RUN_EVENT_RANK_SHIFT = 22;
constexpr int RUN_EVENT_LAST_DIGIT_SHIFT = 30;
void buildRunEvents(uint32_t *events, const uint16_t *lookup, int blockEndSymbol);

// Turns the decoded block into inverse-transform links and takes the first
// byte; sets decodeState to DSTATE_OUTPUT.  JX_DATA_ERROR when the origin
// lies outside the block.
int prepareOutput(DecoderState *s);

// Write the current block's bytes to the owner's output until its space or
// the block runs out.  A block that ends where a repeat count is due sets
// countByteMissing and stops.
void emitBlockFast(DecoderState *s);
void emitBlockSmall(DecoderState *s);

// The byte value b with cumulativeCounts[b] <= p < cumulativeCounts[b + 1].
inline int findByteForPosition(int32_t p, const int32_t *cumulativeCounts) {
    int lo = 0, hi = 256;
    while (hi - lo != 1) {
        int mid = (lo + hi) >> 1;
        if (p >= cumulativeCounts[mid]) lo = mid;
        else hi = mid;
    }
    return lo;
}

}  // namespace kelvo
