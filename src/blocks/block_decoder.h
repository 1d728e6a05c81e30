// One block decoded on its own: the serial decoder placed at a block
// marker, reading the block's bits straight from memory, its bytes going
// to a fixed space, a growing buffer, or nowhere.  The one place where the
// blocks functions drive the decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/input_view.h"
#include "kelvo.h"
#include "decode/decoder_state.h"

namespace kelvo {

enum class BlockStatus : uint8_t {
    VERIFIED,      // decoded whole and its CRC matched
    CRC_MISMATCH,  // decoded whole, but its bytes do not have the stored CRC
    MALFORMED,     // the bits are not a block (also: longer than any block)
    TRUNCATED,     // the input ends inside it
    TOO_LONG,      // a fixed output space is too small
    NO_MEMORY,
    SKIPPED,       // not decoded: it lies inside a block found before
};

struct BlockOutcome {
    BlockStatus status;
    bool randomised;
    uint32_t storedCrc;
    uint32_t computedCrc;
    uint64_t endBit;      // VERIFIED, CRC_MISMATCH: the first bit after the block
    uint64_t outLength;   // VERIFIED, CRC_MISMATCH: the bytes it decoded to
    int32_t blockLength;  // VERIFIED, CRC_MISMATCH: its positions before the runs are expanded
};

// A buffer that grows (through the hooks) as a block's bytes come.
struct GrowBuffer {
    uint8_t *data;
    size_t length;
    size_t capacity;
};

void releaseGrowBuffer(GrowBuffer *b, JxStream *hooks);

// Where the bytes go: dest (capacity bytes) if set, else grow if set, else
// nowhere.
struct BlockOutput {
    uint8_t *dest;
    size_t capacity;
    GrowBuffer *grow;
};

// Must not move once open: the decoder's state points back to its record.
struct BlockDecoder {
    JxStream strm;        // the decoder's record: pieces of input and output
    DecoderState *state;  // null while closed
    int level;
    JxStream *hooks;
    uint8_t *scratch;     // where discarded bytes are written
};

// level 1..9.  False when the memory cannot be had.
bool openBlockDecoder(BlockDecoder *b, int level, JxStream *hooks);
void closeBlockDecoder(BlockDecoder *b);
inline bool blockDecoderOpen(const BlockDecoder *b) { return b->state != nullptr; }
inline int blockDecoderLevel(const BlockDecoder *b) { return b->level; }

// Decodes the block whose marker begins at markerBit of the view.
BlockOutcome decodeBlockAt(BlockDecoder *b, const InputView &view, uint64_t markerBit, BlockOutput *out);

// The most input bits a block of the level can take as the encoder writes
// it (longer candidates are not blocks).
uint64_t longestBlockBits(int level);

// Fewer bits than any block takes: marker, CRC, flag, origin, the smallest
// map, counts, one selector, two tables of three lengths, two symbols.
constexpr uint64_t SHORTEST_BLOCK_BITS = 48 + 32 + 1 + 24 + 32 + 3 + 15 + 1 + 2 * (5 + 3) + 2;

}  // namespace kelvo
