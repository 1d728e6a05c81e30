/*
 * Decodes a single block at any bit position and reports how that ended, where its bits stop and
 * whether its CRC holds. A decoder is opened once for a level and then placed at one marker after
 * another, so its state is reused between blocks. Each decode has two phases: the block's bits are
 * read in whole, then its bytes are written in rounds to the chosen destination. The caller's
 * hooks must outlive the decoder, which keeps a pointer to them.
 */
#include "blocks/block_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "decode/block_decoder.h"
#include "common/hooks.h"

namespace kelvo {
namespace {

// Discarded output goes here between two looks at the decoder.
constexpr size_t SCRATCH_SIZE = 256 * 1024;
// A growing buffer starts at this and doubles.
constexpr size_t GROW_FIRST = 1 << 20;

// Copies into a larger allocation before freeing the old one, so a failure leaves the buffer as it
// was. From 1 GiB, doubling gives 2^31, which is cut to 2^31 - 1; the call after that returns
// false because nothing larger is allowed.
bool grow(GrowBuffer *b, JxStream *hooks) {
    size_t want = b->capacity == 0 ? GROW_FIRST : b->capacity * 2;
    // The hooks take an int count.
    if (want > 0x7FFFFFFF) want = 0x7FFFFFFF;
    if (want <= b->capacity) return false;
    uint8_t *bigger = static_cast<uint8_t *>(streamAlloc(hooks, want));
    if (bigger == nullptr) return false;
    if (b->length > 0) std::memcpy(bigger, b->data, b->length);
    streamFree(hooks, b->data);
    b->data = bigger;
    b->capacity = want;
    return true;
}

}  // namespace

void releaseGrowBuffer(GrowBuffer *b, JxStream *hooks) {
    streamFree(hooks, b->data);
    *b = GrowBuffer{};
}

uint64_t longestBlockBits(int level) {
    // Each of at most capacity + 1 symbols in at most 20 bits, and less
    // than 64 KiB of header, selectors and code lengths.
    return (static_cast<uint64_t>(level) * BLOCK_UNIT + 1) * CODE_LENGTH_LIMIT + 64 * 1024 * 8;
}

bool openBlockDecoder(BlockDecoder *b, int level, JxStream *hooks) {
    *b = BlockDecoder{};
    b->hooks = hooks;
    b->level = level;
    b->strm.allocFn = hooks->allocFn;
    b->strm.freeFn = hooks->freeFn;
    b->strm.allocContext = hooks->allocContext;
    b->state = static_cast<DecoderState *>(streamAlloc(hooks, sizeof(DecoderState)));
    if (b->state != nullptr) {
        initDecoder(b->state, &b->strm, 0, 0);
        b->strm.state = b->state;
    }
    // The link arrays for the level are obtained now, not at the first block.
    if (b->state == nullptr || placeDecoder(b->state, level, 0, 0, 0) != JX_OK) {
        // Works on a half-opened decoder because hooks is set before anything can fail; with null
        // hooks the close would return at once.
        closeBlockDecoder(b);
        return false;
    }
    return true;
}

void closeBlockDecoder(BlockDecoder *b) {
    if (b->hooks == nullptr) return;
    if (b->state != nullptr) {
        releaseDecoder(b->state);
        streamFree(b->hooks, b->state);
    }
    streamFree(b->hooks, b->scratch);
    b->state = nullptr;
    b->scratch = nullptr;
}

BlockOutcome decodeBlockAt(BlockDecoder *b, const InputView &view, uint64_t markerBit, BlockOutput *out) {
    BlockOutcome o{};
    // Marker, CRC and flag are read here; the decoder reads them again.
    if (!viewHasBits(view, markerBit, 81)) {
        o.status = BlockStatus::TRUNCATED;
        return o;
    }
    if (peekBits(view, markerBit, 48) != BLOCK_MARKER) {
        o.status = BlockStatus::MALFORMED;
        return o;
    }
    o.storedCrc = static_cast<uint32_t>(peekBits(view, markerBit + 48, 32));
    o.randomised = peekBits(view, markerBit + 80, 1) != 0;

    DecoderState *s = b->state;
    // A marker at bit 83 lies in byte 10 with 3 bits to skip: byte 10 is handed over here and
    // feeding starts at byte 11. At bit 80 nothing is skipped, so byte 10 itself is fed.
    int skipBits = static_cast<int>(markerBit & 7);
    if (placeDecoder(s, b->level, skipBits, view.bytes[markerBit / 8 - view.offset], 0) != JX_OK) {
        o.status = BlockStatus::NO_MEMORY;
        return o;
    }
    uint64_t next = markerBit / 8 + (skipBits == 0 ? 0 : 1);
    uint64_t available = viewEndByte(view) - next;
    // Caps what a false marker in a large input can make the decoder read, and keeps the count
    // within an unsigned int.
    uint64_t limit = bitToByteCeil(longestBlockBits(b->level)) + 8;
    size_t fed = static_cast<size_t>(std::min(available, limit));
    const uint8_t *first = view.bytes + (next - view.offset);
    b->strm.nextIn = first;
    b->strm.availIn = static_cast<unsigned int>(fed);
    int r = decodeNextBlock(s);
    if (r == DECODE_NEED_INPUT) {
        // Running dry means truncation only if the input itself ended; if the cap ended it, the
        // candidate is longer than any block of this level.
        o.status = fed == available ? BlockStatus::TRUNCATED : BlockStatus::MALFORMED;
        return o;
    }
    if (r != DECODE_BLOCK_READY) {
        o.status = r == JX_MEM_ERROR ? BlockStatus::NO_MEMORY : BlockStatus::MALFORMED;
        return o;
    }
    // The decoder may have taken in bits beyond the block, so those still held are subtracted.
    // With next 11, 100 bytes consumed and 5 bits held, the block ends at bit 111 * 8 - 5 = 883.
    o.endBit = (next + static_cast<uint64_t>(b->strm.nextIn - first)) * 8 - static_cast<uint64_t>(heldBits(s));
    o.blockLength = readyBlockLength(s);

    uint64_t written = 0;
    for (;;) {
        uint8_t *space;
        size_t room;
        if (out != nullptr && out->dest != nullptr) {
            space = out->dest + written;
            // With no room left the decoder may still have to see that
            // the block is complete.
            room = out->capacity - static_cast<size_t>(written);
        } else if (out != nullptr && out->grow != nullptr) {
            GrowBuffer *g = out->grow;
            // New bytes go after whatever the buffer already holds, and they stay there even if
            // the block turns out bad.
            if (g->length == g->capacity && !grow(g, b->hooks)) {
                o.status = BlockStatus::NO_MEMORY;
                return o;
            }
            space = g->data + g->length;
            room = g->capacity - g->length;
        } else {
            // Only a decoder whose bytes are dropped needs somewhere to drop them.
            if (b->scratch == nullptr) b->scratch = static_cast<uint8_t *>(streamAlloc(b->hooks, SCRATCH_SIZE));
            if (b->scratch == nullptr) {
                o.status = BlockStatus::NO_MEMORY;
                return o;
            }
            space = b->scratch;
            room = SCRATCH_SIZE;
        }
        room = std::min<size_t>(room, 0x7FFFFFFF);
        b->strm.nextOut = space;
        b->strm.availOut = static_cast<unsigned int>(room);
        r = writeReadyBlock(s);
        size_t n = static_cast<size_t>(b->strm.nextOut - space);
        written += n;
        if (out != nullptr && out->dest == nullptr && out->grow != nullptr) out->grow->length += n;
        if (r != DECODE_NEED_OUTPUT) break;
        // Only a fixed space can offer no room, since the other two destinations provide some in
        // every round.
        if (n == 0 && room == 0) {
            o.status = BlockStatus::TOO_LONG;
            return o;
        }
    }
    o.outLength = written;
    if (r == DECODE_BLOCK_DONE) {
        o.status = BlockStatus::VERIFIED;
        o.computedCrc = o.storedCrc;
    } else if (r == JX_DATA_ERROR && !missingCountByte(s)) {
        // writeReadyBlock gives JX_DATA_ERROR for more than a wrong CRC; missingCountByte
        // separates out the case reported as MALFORMED.
        o.status = BlockStatus::CRC_MISMATCH;
        o.computedCrc = writtenBlockCrc(s);
    } else {
        o.status = BlockStatus::MALFORMED;
    }
    return o;
}

}  // namespace kelvo
