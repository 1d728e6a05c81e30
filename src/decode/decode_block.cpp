// The resumable decoder's outer phases: signature and level, block headers
// and the trailer; and the state's setting up and placing.  Each phase
// stores its own number in decodeState before it reads, so a call that runs
// out of input returns there and the next call repeats only that read.
// Phases run straight on within a call.

#include <cstdio>
#include <cstring>

#include "decode/bit_reader.h"
#include "decode/block_decoder.h"
#include "decode/decode.h"
#include "common/format.h"
#include "common/hooks.h"
#include "common/internal_error.h"

namespace kelvo {
namespace {

// Leaves bitBuffer, the CRCs, blockNumber and the link arrays alone. readSignature may run it
// again while it waits for the first byte, and placeDecoder runs it before setting the bit
// position.
void clearWorkingValues(DecoderState *s) {
    s->loopIndex = s->innerIndex = s->tableIndex = 0;
    s->alphabetSize = s->tableCount = s->selectorCount = s->blockEndSymbol = 0;
    s->groupNumber = s->groupRemaining = 0;
    s->blockCapacity = s->blockLength = s->runTotal = s->runWeight = 0;
    s->currentLength = s->codeBits = s->codeValue = 0;
    s->currentTable = 0;
}

// The mode's link arrays, once per stream.  Arrays already held (from an
// attempt whose other request failed) are kept, never requested twice.
struct LinkSizes {
    size_t fast, smallLow, smallHigh;
};

LinkSizes linkSizes(int blockSizeLevel) {
    const size_t positions = static_cast<size_t>(blockCapacity(blockSizeLevel));
    // The low-memory mode splits a link into 16 low bits and 4 high bits, the latter packed two to
    // a byte and rounded up: 5 positions take 10 + 3 bytes there, against 20 in the fast mode.
    return LinkSizes{positions * sizeof(uint32_t), positions * sizeof(uint16_t), (positions + 1) / 2};
}

int allocateLinks(DecoderState *s) {
    JxStream *strm = s->owner;
    const LinkSizes size = linkSizes(s->blockSizeLevel);
    if (s->lowMemoryMode) {
        if (s->smallLinksLow == nullptr)
            s->smallLinksLow = static_cast<uint16_t *>(streamAlloc(strm, size.smallLow));
        if (s->smallLinksHigh == nullptr)
            s->smallLinksHigh = static_cast<uint8_t *>(streamAlloc(strm, size.smallHigh));
        // Tested after both requests, so whichever array was obtained stays in the state, for a
        // retry to reuse or releaseDecoder to free.
        if (s->smallLinksLow == nullptr || s->smallLinksHigh == nullptr) return JX_MEM_ERROR;
    } else {
        if (s->fastLinks == nullptr)
            s->fastLinks = static_cast<uint32_t *>(streamAlloc(strm, size.fast));
        if (s->fastLinks == nullptr) return JX_MEM_ERROR;
    }
    return JX_OK;
}

// Phases DSTATE_END_MARKER_2 .. DSTATE_STREAM_CRC_4.
int readTrailer(DecoderState *s) {
    uint32_t v;
    // The phase number doubles as the index of the marker byte due. decodeBlock has already
    // matched byte 0, so DSTATE_END_MARKER_2 checks byte 1, and a resumed call goes on with the
    // same byte.
    while (s->decodeState <= DSTATE_END_MARKER_6) {
        if (!readBits(s, 8, &v)) return JX_OK;
        if (v != markerByte(STREAM_END_MARKER, s->decodeState - DSTATE_END_MARKER_2 + 1)) return JX_DATA_ERROR;
        s->decodeState++;
        // Cleared on the step into the CRC phases, not at the loop below, which a resumed call may
        // enter with some CRC bytes already gathered.
        if (s->decodeState == DSTATE_STREAM_CRC_1) s->expectedStreamCrc = 0;
    }
    while (s->decodeState <= DSTATE_STREAM_CRC_4) {
        if (!readBits(s, 8, &v)) return JX_OK;
        s->expectedStreamCrc = (s->expectedStreamCrc << 8) | v;
        s->decodeState++;
    }
    // Set before any CRC comparison: streamEnded is then true even for a stream whose combined CRC
    // decodeNextBlock goes on to refuse.
    s->decodeState = DSTATE_IDLE;
    return JX_END_OF_STREAM;
}

}  // namespace

size_t decoderBytes(int blockSizeLevel, int lowMemory, size_t (*heapBytes)(size_t)) {
    const LinkSizes size = linkSizes(blockSizeLevel);
    const size_t links = lowMemory ? heapBytes(size.smallLow) + heapBytes(size.smallHigh) : heapBytes(size.fast);
    return heapBytes(sizeof(DecoderState)) + links;
}

void initDecoder(DecoderState *s, JxStream *owner, int verbosity, int lowMemory) {
    // Everything starts defined, so no later read of a field depends on
    // what the allocator left there.
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    // ownedState compares owner and kind with the record it is given, so both must be in place
    // before a stream function can accept this state.
    s->owner = owner;
    s->kind = STREAM_KIND_DECOMPRESS;
    s->decodeState = DSTATE_SIGNATURE;
    s->verbosity = verbosity;
    s->lowMemoryMode = static_cast<uint8_t>(lowMemory);
    s->failure = JX_OK;
}

void releaseDecoder(DecoderState *s) {
    streamFree(s->owner, s->fastLinks);
    streamFree(s->owner, s->smallLinksLow);
    streamFree(s->owner, s->smallLinksHigh);
    // Null pointers make a second release harmless, since streamFree skips them, and tell
    // allocateLinks to request the arrays anew.
    s->fastLinks = nullptr;
    s->smallLinksLow = nullptr;
    s->smallLinksHigh = nullptr;
}

int readSignature(DecoderState *s) {
    uint32_t v;
    if (s->decodeState >= DSTATE_BLOCK_HEADER) return JX_OK;  // read already
    if (s->decodeState == DSTATE_SIGNATURE) clearWorkingValues(s);
    while (s->decodeState < DSTATE_LEVEL) {
        if (!readBits(s, 8, &v)) return DECODE_NEED_INPUT;
        // decodeState advances after a match, so running out of input between signature bytes
        // repeats just the missing read.
        if (v != STREAM_SIGNATURE[s->decodeState - DSTATE_SIGNATURE]) return JX_DATA_ERROR_MAGIC;
        s->decodeState++;
    }
    if (!readBits(s, 8, &v)) return DECODE_NEED_INPUT;
    const int level = levelOfDigit(static_cast<uint8_t>(v));
    if (level == 0) return JX_DATA_ERROR_MAGIC;
    s->blockSizeLevel = level;
    int r = allocateLinks(s);
    if (r != JX_OK) return r;
    // Reached once the arrays are held, so a decoder at a block header or later has the links its
    // mode needs.
    s->decodeState = DSTATE_BLOCK_HEADER;
    return JX_OK;
}

int placeDecoder(DecoderState *s, int level, int skipBits, uint8_t heldByte, uint32_t streamCrc) {
    // Arrays of another level's size are given back for ones of this size.
    if (level != s->blockSizeLevel) releaseDecoder(s);
    // allocateLinks takes its sizes from this field. After a failed request, another try at the
    // same level skips the release above and keeps what was obtained.
    s->blockSizeLevel = level;
    s->decodeState = DSTATE_SIGNATURE;  // unplaced until the arrays are held
    int r = allocateLinks(s);
    if (r != JX_OK) return r;
    clearWorkingValues(s);
    s->decodeState = DSTATE_BLOCK_HEADER;
    // Bits of bitBuffer above bitCount are never looked at.
    s->bitBuffer = heldByte;
    // The unread bits are the low ones of heldByte: with 0xB6 (10110110) and skipBits 3, bitCount
    // is 5 and the next five bits read are 10110.
    s->bitCount = skipBits == 0 ? 0 : 8 - skipBits;
    // The trailer's CRC covers the whole stream, so a decoder placed midway must start from the
    // combined value of the earlier blocks for decodeNextBlock to find a match.
    s->actualStreamCrc = streamCrc;
    s->failure = JX_OK;
    return JX_OK;
}

// Enters the switch at the saved phase and falls through from there, so each step that prepares a
// later phase sits before that phase's label, where a resumed call does not repeat it.
int decodeBlock(DecoderState *s) {
    uint32_t v;
    if (s->decodeState >= DSTATE_SIGNATURE && s->decodeState < DSTATE_BLOCK_HEADER) {
        int r = readSignature(s);
        // Here a stop for want of input is JX_OK with decodeState still in a reading phase;
        // DECODE_NEED_INPUT belongs to the drivers' events, and decodeNextBlock derives it from
        // blockReady.
        if (r != JX_OK) return r == DECODE_NEED_INPUT ? JX_OK : r;
    }

    switch (s->decodeState) {
    case DSTATE_BLOCK_HEADER:
        s->decodeState = DSTATE_BLOCK_HEADER;
        if (!readBits(s, 8, &v)) return JX_OK;
        // The first byte alone tells a trailer from another block; the remaining marker bytes just
        // confirm the choice.
        if (v == markerByte(STREAM_END_MARKER, 0)) {
            s->decodeState = DSTATE_END_MARKER_2;
            return readTrailer(s);
        }
        if (v != markerByte(BLOCK_MARKER, 0)) return JX_DATA_ERROR;
        s->decodeState = DSTATE_BLOCK_MARKER_2;
        [[fallthrough]];
    case DSTATE_BLOCK_MARKER_2:
    case DSTATE_BLOCK_MARKER_3:
    case DSTATE_BLOCK_MARKER_4:
    case DSTATE_BLOCK_MARKER_5:
    case DSTATE_BLOCK_MARKER_6:
        while (s->decodeState <= DSTATE_BLOCK_MARKER_6) {
            if (!readBits(s, 8, &v)) return JX_OK;
            if (v != markerByte(BLOCK_MARKER, s->decodeState - DSTATE_BLOCK_MARKER_2 + 1)) return JX_DATA_ERROR;
            s->decodeState++;
        }
        // Passed once per block: a call resumed in the CRC phases enters below, so it neither
        // counts the block twice nor loses CRC bytes already read.
        s->blockNumber++;
        if (s->verbosity >= 2) std::fprintf(stderr, "\n    [%d: huff+mtf ", s->blockNumber);
        s->expectedBlockCrc = 0;
        [[fallthrough]];
    case DSTATE_BLOCK_CRC_1:
    case DSTATE_BLOCK_CRC_2:
    case DSTATE_BLOCK_CRC_3:
    case DSTATE_BLOCK_CRC_4:
        while (s->decodeState <= DSTATE_BLOCK_CRC_4) {
            if (!readBits(s, 8, &v)) return JX_OK;
            s->expectedBlockCrc = (s->expectedBlockCrc << 8) | v;
            s->decodeState++;
        }
        [[fallthrough]];
    case DSTATE_RANDOMISED:
        s->decodeState = DSTATE_RANDOMISED;
        // This single bit shifts every later field of the block off its former byte alignment,
        // which is why even whole bytes are read through readBits.
        if (!readBits(s, 1, &v)) return JX_OK;
        s->randomisedFlag = static_cast<uint8_t>(v);
        s->originPosition = 0;
        s->decodeState = DSTATE_ORIGIN_1;
        [[fallthrough]];
    case DSTATE_ORIGIN_1:
    case DSTATE_ORIGIN_2:
    case DSTATE_ORIGIN_3:
        while (s->decodeState <= DSTATE_ORIGIN_3) {
            if (!readBits(s, 8, &v)) return JX_OK;
            // Three bytes, most significant first: 01 86 A0 gives 100000. The value stays below
            // 2^24, so it is never negative; prepareOutput checks it against the block's length.
            s->originPosition = static_cast<int32_t>((static_cast<uint32_t>(s->originPosition) << 8) | v);
            s->decodeState++;
        }
        s->loopIndex = 0;
        [[fallthrough]];
    case DSTATE_RANGE_MAP:
    case DSTATE_BYTE_MAP:
    case DSTATE_TABLE_COUNT:
    case DSTATE_SELECTOR_COUNT:
    case DSTATE_SELECTOR_UNARY:
    case DSTATE_LENGTH_START:
    case DSTATE_LENGTH_NEXT:
    case DSTATE_LENGTH_STEP: {
        int r = decodeCodingSection(s);
        // JX_OK alone does not tell suspended from finished. Without the phase test, decodeSymbols
        // would run before the decode tables are built.
        if (r != JX_OK || s->decodeState != DSTATE_FIRST_CODE) return r;
    }
        [[fallthrough]];
    case DSTATE_FIRST_CODE:
    case DSTATE_FIRST_CODE_BIT:
    case DSTATE_RUN_CODE:
    case DSTATE_RUN_CODE_BIT:
    case DSTATE_CODE:
    case DSTATE_CODE_BIT:
        return decodeSymbols(s);
    case DSTATE_END_MARKER_2:
    case DSTATE_END_MARKER_3:
    case DSTATE_END_MARKER_4:
    case DSTATE_END_MARKER_5:
    case DSTATE_END_MARKER_6:
    case DSTATE_STREAM_CRC_1:
    case DSTATE_STREAM_CRC_2:
    case DSTATE_STREAM_CRC_3:
    case DSTATE_STREAM_CRC_4:
        return readTrailer(s);
    default:
        // A state with a block ready or with its trailer read ends up here, so drivers must write
        // the ready block first, as decodeStep does, and stop at DECODE_STREAM_END.
        reportInternalError(4001);
    }
}

}  // namespace kelvo
