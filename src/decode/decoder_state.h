// Private state of one decompression stream.  The decoder (src/decode) keeps
// everything it needs between calls here, so a call may stop after any input
// byte and the next one carries on where it stopped.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "common/stream_kind.h"
#include "kelvo.h"

namespace kelvo {

// Values of decodeState: the driver's two states and the decoder's phases.
// Every phase is a point where decoding can stop for want of input.
enum DecodePhase : int32_t {
    DSTATE_IDLE = 1,
    DSTATE_OUTPUT = 2,
    DSTATE_SIGNATURE = 10,
    DSTATE_SIGNATURE_2 = 11,
    DSTATE_SIGNATURE_3 = 12,
    DSTATE_LEVEL = 13,
    DSTATE_BLOCK_HEADER = 14,
    DSTATE_BLOCK_MARKER_2 = 15,
    DSTATE_BLOCK_MARKER_3 = 16,
    DSTATE_BLOCK_MARKER_4 = 17,
    DSTATE_BLOCK_MARKER_5 = 18,
    DSTATE_BLOCK_MARKER_6 = 19,
    DSTATE_BLOCK_CRC_1 = 20,
    DSTATE_BLOCK_CRC_2 = 21,
    DSTATE_BLOCK_CRC_3 = 22,
    DSTATE_BLOCK_CRC_4 = 23,
    DSTATE_RANDOMISED = 24,
    DSTATE_ORIGIN_1 = 25,
    DSTATE_ORIGIN_2 = 26,
    DSTATE_ORIGIN_3 = 27,
    DSTATE_RANGE_MAP = 28,
    DSTATE_BYTE_MAP = 29,
    DSTATE_TABLE_COUNT = 30,
    DSTATE_SELECTOR_COUNT = 31,
    DSTATE_SELECTOR_UNARY = 32,
    DSTATE_LENGTH_START = 33,
    DSTATE_LENGTH_NEXT = 34,
    DSTATE_LENGTH_STEP = 35,
    DSTATE_FIRST_CODE = 36,
    DSTATE_FIRST_CODE_BIT = 37,
    DSTATE_RUN_CODE = 38,
    DSTATE_RUN_CODE_BIT = 39,
    DSTATE_CODE = 40,
    DSTATE_CODE_BIT = 41,
    DSTATE_END_MARKER_2 = 42,
    DSTATE_END_MARKER_3 = 43,
    DSTATE_END_MARKER_4 = 44,
    DSTATE_END_MARKER_5 = 45,
    DSTATE_END_MARKER_6 = 46,
    DSTATE_STREAM_CRC_1 = 47,
    DSTATE_STREAM_CRC_2 = 48,
    DSTATE_STREAM_CRC_3 = 49,
    DSTATE_STREAM_CRC_4 = 50,
};

constexpr int MTF_STORE_SIZE = 4096;
constexpr int MTF_ROWS = 16;
constexpr int MTF_ROW_LENGTH = 16;

// Codes of up to this many bits are decoded with one table lookup; longer
// ones continue bit by bit.  A 1024-entry table per coding table stays in
// L1 and covers nearly every code of real data.
constexpr int CODE_LOOKUP_BITS = 10;
// A block of WIDE_LOOKUP_GROUPS_MIN groups or more whose codes longer than
// CODE_LOOKUP_BITS take at least 1 / WIDE_LOOKUP_LONG_SHARE of its tables'
// code space (about that share of its symbols) has lookups of this many
// bits: fewer codes go on past them and more of a run's digits come at
// once, which pays for building the larger tables.
constexpr int WIDE_LOOKUP_BITS = 11;
constexpr int32_t WIDE_LOOKUP_GROUPS_MIN = 1024;
constexpr int32_t WIDE_LOOKUP_LONG_SHARE = 50;
constexpr int CODE_LOOKUP_SIZE = 1 << WIDE_LOOKUP_BITS;  // room for either
static_assert(WIDE_LOOKUP_BITS == CODE_LOOKUP_BITS + 1, "wide run events take the room of both narrow tables");
// A lookup entry is (length << CODE_LOOKUP_SHIFT) | symbol; length 0 means
// that the code is longer than CODE_LOOKUP_BITS.
constexpr int CODE_LOOKUP_SHIFT = 9;
constexpr uint16_t CODE_LOOKUP_SYMBOL_MASK = (1u << CODE_LOOKUP_SHIFT) - 1;

// The walk of a block cuts the origin's cycle into stretches, one from each
// of up to STRETCH_MAX start points at least START_SPACING_MIN positions
// apart, WALKERS_IN_FLIGHT of them walked at a time, and the stretches into
// segments of at most SEGMENT_LENGTH positions; it walks SEGMENT_CHAINS
// segments side by side into segmentBytes (see the inverse transform).
constexpr int STRETCH_MAX = 513;
constexpr int START_SPACING_MIN = 1024;
constexpr int WALKERS_IN_FLIGHT = 128;
using StretchIndex = uint16_t;
static_assert(STRETCH_MAX <= 65536, "a stretch's index must fit a StretchIndex");
static_assert((START_SPACING_MIN & (START_SPACING_MIN - 1)) == 0, "start points are a power of two apart");
constexpr int SEGMENT_LENGTH = 256;
constexpr int SEGMENT_CHAINS = 32;
constexpr int SEGMENT_BYTES = SEGMENT_CHAINS * SEGMENT_LENGTH;
constexpr int32_t SEGMENT_STARTS_MAX = BLOCK_CAPACITY_MAX / SEGMENT_LENGTH + STRETCH_MAX + 1;

// The low-memory walk finds a position's byte from a table of buckets of
// 2^BYTE_BUCKET_SHIFT positions: the byte of a bucket that lies within one
// byte's range, or BYTE_BUCKET_MIXED for a bucket that straddles ranges.
constexpr int BYTE_BUCKET_SHIFT = 8;
constexpr int BYTE_BUCKETS = ((BLOCK_CAPACITY_MAX - 1) >> BYTE_BUCKET_SHIFT) + 1;
constexpr uint16_t BYTE_BUCKET_MIXED = 0x100;

// Values of DecoderState::listChoice.
enum ListChoice : uint8_t { LIST_CHOSEN = 0, LIST_IN_STORE = 1, LIST_IN_REGISTERS = 2 };

struct DecoderState {
    JxStream *owner;
    StreamKind kind;     // STREAM_KIND_DECOMPRESS
    int32_t decodeState;

    uint8_t pendingByte;
    int32_t pendingCount;
    uint8_t randomisedFlag;
    int32_t flipCountdown;
    int32_t flipTableIndex;

    uint32_t bitBuffer;
    int32_t bitCount;

    int32_t blockSizeLevel;
    uint8_t lowMemoryMode;
    int32_t blockNumber;
    int32_t verbosity;

    int32_t originPosition;
    int32_t lookahead;
    uint16_t byteOfBucket[BYTE_BUCKETS];  // low-memory mode, for the block being written
    // the first position of every segment, stretch by stretch;
    // where each stretch's segments begin there, and its length
    int32_t segmentStart[SEGMENT_STARTS_MAX];
    int32_t stretchFirst[STRETCH_MAX + 1];
    int32_t stretchLength[STRETCH_MAX];
    StretchIndex cycleOrder[STRETCH_MAX];  // the origin cycle's stretches, from the origin's on
    int32_t cycleStretches;
    int32_t nextStretch;  // of cycleOrder, the stretch of the next segment to walk
    int32_t nextSegment;  // and that segment within it
    uint8_t segmentBytes[SEGMENT_BYTES];
    int32_t segmentBytesFilled;
    int32_t segmentBytesTaken;
    int32_t byteCounts[256];
    int32_t bytesTaken;
    int32_t cumulativeCounts[257];
    int32_t fillPositions[257];   // next free slot per byte while the links are built

    // fast mode: byte in bits 0-7, and in bits 8-31 the byte's place among
    // its equals, from which the link follows (see inverse_transform.cpp)
    uint32_t *fastLinks;
    uint16_t *smallLinksLow;   // low-memory mode: low 16 bits of each link
    uint8_t *smallLinksHigh;   // low-memory mode: top 4 bits, two links per byte

    uint32_t expectedBlockCrc;
    uint32_t expectedStreamCrc;
    uint32_t actualBlockCrc;
    uint32_t actualStreamCrc;

    int32_t usedByteCount;
    uint8_t byteUsed[256];
    uint8_t rangeUsed[16];
    uint8_t indexToByte[256];

    uint8_t mtfSlots[MTF_STORE_SIZE];
    int32_t mtfRowStart[MTF_ROWS];
    int32_t mtfCompactions;  // since the store was last reset
    // Fetches from below the list's first row in the block being decoded,
    // and whether the block before had so few that the list is quicker in
    // the store than in vector registers (see decodeSymbols).
    int32_t deepFetches;
    uint8_t shallowBlock;

    uint8_t groupTable[GROUP_COUNT_MAX];
    uint8_t groupTableRank[GROUP_COUNT_MAX];
    uint8_t codeLengths[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t limitTable[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t baseTable[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t symbolPermutation[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t shortestCodeLength[TABLE_COUNT_MAX];

    // Working values of the decoder, kept across suspensions.
    int32_t loopIndex;
    int32_t innerIndex;
    int32_t tableIndex;
    int32_t alphabetSize;
    int32_t tableCount;
    int32_t selectorCount;
    int32_t blockEndSymbol;
    int32_t groupNumber;
    int32_t groupRemaining;
    int32_t blockCapacity;
    int32_t blockLength;
    int32_t runTotal;
    int32_t runWeight;
    int32_t currentLength;
    int32_t codeBits;
    int32_t codeValue;
    int32_t currentTable;
    int32_t lookupBits;  // of the block's lookups: CODE_LOOKUP_BITS or WIDE_LOOKUP_BITS

    // The lookups of each table, built with the block's decode tables for
    // its first lookupBits bits; their results are exactly those of the
    // limit comparisons.  Wide lookups have run events alone, in the room
    // of both narrow tables.
    union {
        struct {
            // One-lookup decoding of short codes.  The low half of an entry
            // is the lookup entry of its bits; the high half, when not 0,
            // that of the code which the bits after the first code complete
            // on their own.
            uint32_t codePairs[TABLE_COUNT_MAX][1 << CODE_LOOKUP_BITS];
            // One-lookup decoding of a run's digits and the rank after
            // them, where they all lie in the lookup's bits (see RunEvent),
            // built from the code lookup; 0 when the first code is longer
            // or the end symbol.
            uint32_t runEvents[TABLE_COUNT_MAX][1 << CODE_LOOKUP_BITS];
        } narrow;
        struct {
            uint32_t runEvents[TABLE_COUNT_MAX][1 << WIDE_LOOKUP_BITS];
        } wide;
    } lookups;

    // Set by the output routines when a block ends right after four equal
    // bytes, where a repeat count must follow.
    uint8_t countByteMissing;

    // Set by tests and fuzz targets alone: every fast path of the decoder
    // gives way to the plain reference path beside it, which it must match.
    uint8_t referencePaths;
    // Set by tests and fuzz targets alone: which move-to-front list the
    // fast paths use in every block (LIST_CHOSEN, 0, lets the decoder
    // choose; LIST_IN_REGISTERS is LIST_IN_STORE where the processor lacks
    // the instructions), so that each is compared with the reference.
    uint8_t listChoice;
    // Set by tests and fuzz targets alone: the lookups' bits in every block
    // (0 lets the decoder choose by the block's groups).
    uint8_t lookupChoice;

    // The result of a failed call, returned again by every later call: a
    // stream that went wrong does not resume reading garbage.
    int32_t failure;
};

}  // namespace kelvo
