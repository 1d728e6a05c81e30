// The inverse block sort and the output of a block: the decoded bytes become
// links of a walk that visits the block's bytes in their original order; the
// walk's bytes are derandomised, run-length expanded and written out.
//
// Fast mode: one 32-bit entry per position holds the byte and the next
// position, or, once the links of a large block are squared, the position
// two steps on; each (cache-missing) read then gives two bytes, the second
// found from the cumulative counts.
// Low-memory mode: 20-bit links split over a 16-bit and a 4-bit array, the
// byte found from the cumulative counts (ByteFinder).  Both output routines
// keep the walk, the pending run and the output pointer in locals for the
// whole call, and take the CRC over the bytes written at its end.

#include <cstdio>
#include <cstring>

#include "decode/byte_finder.h"
#include "decode/decode.h"
#include "decode/output_crc.h"
#include "stream/crc.h"
#include "stream/randomise.h"

namespace kelvo {
namespace {

inline int32_t smallLink(const uint16_t *low, const uint8_t *high, int32_t p) {
    int32_t top = (high[p >> 1] >> ((p & 1) << 2)) & 0xF;
    return (top << 16) | low[p];
}

inline void setSmallLink(uint16_t *low, uint8_t *high, int32_t p, int32_t link) {
    low[p] = static_cast<uint16_t>(link);
    int shift = (p & 1) << 2;
    uint8_t &pair = high[p >> 1];
    pair = static_cast<uint8_t>((pair & ~(0xF << shift)) | (((link >> 16) & 0xF) << shift));
}

// Fast mode, links as built: one read per byte.
struct FastWalk {
    const uint32_t *links;
    int32_t cursor;
    int32_t take() {
        uint32_t entry = links[cursor];
        cursor = static_cast<int32_t>(entry >> 8);
        return static_cast<int32_t>(entry & 0xFF);
    }
    int32_t cursorToStore() const { return cursor; }
};

// Squaring pays where the links outgrow the core's own cache and each read
// waits on the shared one; below this, the walk's reads hit nearby and the
// extra pass and searches would cost more than they save.
constexpr int32_t SQUARE_MIN_POSITIONS = int32_t{1} << 18;

// Flags in the stored cursor (positions take 20 bits): the block's links
// are squared; and, for a squared walk, the cursor's first byte is taken.
constexpr int32_t SQUARED = int32_t{1} << 29;
constexpr int32_t HALF_TAKEN = int32_t{1} << 30;

// Fast mode after squareFastCycles: the entry of position p holds the byte
// at p and the position two steps on, and the byte one step on is the one
// whose range of the cumulative counts holds p.  Each read of the array
// gives two bytes; the search for the second lies off the chain of reads.
struct PairWalk {
    const uint32_t *links;
    ByteFinder finder;
    int32_t cursor;      // entry to read next
    int32_t held;        // position whose second byte is waiting, or -1
    int32_t second;
    int32_t take() {
        if (held >= 0) {
            held = -1;
            return second;
        }
        uint32_t entry = links[cursor];
        held = cursor;
        second = finder.at(cursor);
        cursor = static_cast<int32_t>(entry >> 8);
        return static_cast<int32_t>(entry & 0xFF);
    }
    int32_t cursorToStore() const { return (held >= 0 ? held | HALF_TAKEN : cursor) | SQUARED; }
};

struct SmallWalk {
    const uint16_t *low;
    const uint8_t *high;
    ByteFinder finder;
    int32_t cursor;
    int32_t take() {
        int32_t b = finder.at(cursor);
        cursor = smallLink(low, high, cursor);
        return b;
    }
    int32_t cursorToStore() const { return cursor; }
};

// Takes the next byte of the walk, derandomised when the block was.
template <typename Walk, bool Randomised>
struct ByteSource {
    Walk walk;
    int32_t flipCountdown;
    int32_t flipTableIndex;
    int32_t bytesTaken;
    int32_t next() {
        int32_t b = walk.take();
        if constexpr (Randomised) b ^= nextFlipMask(flipCountdown, flipTableIndex);
        bytesTaken++;
        return b;
    }
};

template <typename Walk, bool Randomised>
ByteSource<Walk, Randomised> loadSource(const DecoderState *s, Walk walk) {
    return {walk, s->flipCountdown, s->flipTableIndex, s->bytesTaken};
}

template <typename Walk, bool Randomised>
void storeSource(DecoderState *s, const ByteSource<Walk, Randomised> &src) {
    s->cursor = src.walk.cursorToStore();
    s->flipCountdown = src.flipCountdown;
    s->flipTableIndex = src.flipTableIndex;
    s->bytesTaken = src.bytesTaken;
}

// The output routine.  After four equal bytes the next byte is a count of
// further copies; after the count, run detection starts afresh.  The CRC is
// taken over everything written, once, at the end of the call: off the
// walk's loop, and eight bytes per step.
template <typename Walk, bool Randomised>
void emitBlock(DecoderState *s, Walk walk) {
    JxStream *strm = s->owner;
    ByteSource<Walk, Randomised> src = loadSource<Walk, Randomised>(s, walk);
    uint8_t *out = strm->nextOut;
    uint8_t *const outStart = out;
    uint32_t avail = strm->availOut;
    int32_t pendingCount = s->pendingCount;
    uint8_t pendingByte = s->pendingByte;
    int32_t lookahead = s->lookahead;
    const int32_t exhausted = s->blockLength + 1;

    for (;;) {
        if (pendingCount > 0) {
            uint32_t n = static_cast<uint32_t>(pendingCount) < avail ? static_cast<uint32_t>(pendingCount) : avail;
            if (n == 0) break;
            std::memset(out, pendingByte, n);
            out += n;
            avail -= n;
            pendingCount -= static_cast<int32_t>(n);
            continue;
        }
        if (avail == 0 || src.bytesTaken == exhausted) break;

        // A byte that differs from the next one goes straight out.
        int32_t k = src.next();
        if (k != lookahead || src.bytesTaken == exhausted) {
            pendingByte = static_cast<uint8_t>(lookahead);
            *out++ = pendingByte;
            avail--;
            lookahead = k;
            continue;
        }
        pendingByte = static_cast<uint8_t>(lookahead);
        pendingCount = 2;
        k = src.next();
        if (src.bytesTaken == exhausted) continue;
        if (k != lookahead) {
            lookahead = k;
            continue;
        }
        pendingCount = 3;
        k = src.next();
        if (src.bytesTaken == exhausted) continue;
        if (k != lookahead) {
            lookahead = k;
            continue;
        }
        k = src.next();
        if (src.bytesTaken == exhausted) {
            // Four equal bytes end the block where their count should be;
            // taking one more step would run past the block's end.
            s->countByteMissing = 1;
            break;
        }
        pendingCount = k + 4;
        lookahead = src.next();
    }

    const uint32_t written = static_cast<uint32_t>(out - outStart);
    storeSource(s, src);
    s->actualBlockCrc = crcAddBytes(s->actualBlockCrc, outStart, written);
    s->pendingCount = pendingCount;
    s->pendingByte = pendingByte;
    s->lookahead = lookahead;
    strm->nextOut = out;
    strm->availOut = avail;
    strm->totalOut += written;
}

FastWalk fastWalkOf(const DecoderState *s) { return {s->fastLinks, s->cursor}; }

PairWalk pairWalkOf(const DecoderState *s) {
    int32_t c = s->cursor & ~SQUARED;
    PairWalk walk{s->fastLinks, ByteFinder(s->cumulativeCounts), c, -1, 0};
    if (c & HALF_TAKEN) {
        int32_t p = c & ~HALF_TAKEN;
        walk.held = p;
        walk.second = walk.finder.at(p);
        walk.cursor = static_cast<int32_t>(s->fastLinks[p] >> 8);
    }
    return walk;
}

SmallWalk smallWalkOf(const DecoderState *s) {
    return {s->smallLinksLow, s->smallLinksHigh, ByteFinder(s->cumulativeCounts), s->cursor};
}

// The start points of the walkers that rework the links of a block: the
// origin and up to 256 evenly spaced positions.  The walkers' stretches of
// cycle, from one start point to the next, are disjoint, so their chains of
// dependent reads run side by side.  The origin's cycle, the only one the
// walk visits, is always reworked in full; other cycles are reworked or left
// as they were, and never read.
struct StartPoints {
    static constexpr int MAX = 257;
    int32_t mask;
    int shift;
    int count;
    int32_t origin;
    int32_t at[MAX];
    StartPoints(int32_t blockLength, int32_t origin_) : shift(0), count(0), origin(origin_) {
        while (((blockLength - 1) >> shift) >= MAX - 1) shift++;
        mask = (int32_t{1} << shift) - 1;
        at[count++] = origin;
        for (int32_t p = 0; p < blockLength; p += mask + 1)
            if (p != origin) at[count++] = p;
    }
    bool holds(int32_t p) const { return ((p & mask) == 0) | (p == origin); }
};

// Replaces the link of every position on the reworked cycles by the link of
// the position it leads to, keeping the byte: two steps of the walk in one
// read.
void squareFastCycles(uint32_t *links, int32_t blockLength, int32_t origin) {
    StartPoints starts(blockLength, origin);
    // The first entries of the stretches, read before any is rewritten: the
    // walker that ends where a stretch begins needs the link after it.
    uint32_t spacedEntry[StartPoints::MAX];
    for (int32_t p = 0, k = 0; p < blockLength; p += starts.mask + 1, k++) spacedEntry[k] = links[p];
    const uint32_t originEntry = links[origin];
    // A walker is a position still to rewrite and the entry it held (its
    // byte, and the link to the position read next), in one word so that
    // a step stays short and many walkers' reads are in flight at once.
    uint64_t walker[StartPoints::MAX];
    for (int w = 0; w < starts.count; w++) {
        uint32_t p = static_cast<uint32_t>(starts.at[w]);
        uint32_t entry = w == 0 ? originEntry : spacedEntry[p >> starts.shift];
        walker[w] = (uint64_t{p} << 32) | entry;
    }

    int walkers = starts.count;
    while (walkers > 0) {
        for (int w = 0; w < walkers;) {
            uint64_t state = walker[w];
            uint32_t entry = static_cast<uint32_t>(state);
            uint32_t at = static_cast<uint32_t>(state >> 32);
            int32_t j = static_cast<int32_t>(entry >> 8);
            if (starts.holds(j)) {
                uint32_t after = j == origin ? originEntry : spacedEntry[j >> starts.shift];
                links[at] = (entry & 0xFF) | (after & 0xFFFFFF00u);
                walker[w] = walker[--walkers];
                continue;
            }
            uint32_t after = links[j];
            links[at] = (entry & 0xFF) | (after & 0xFFFFFF00u);
            walker[w] = (uint64_t{static_cast<uint32_t>(j)} << 32) | after;
            w++;
        }
    }
}

void buildFastLinks(DecoderState *s) {
    uint32_t *links = s->fastLinks;
    // The cumulative counts stay for the walk, which finds every other byte
    // from them.
    int32_t *next = s->fillPositions;
    std::memcpy(next, s->cumulativeCounts, sizeof s->fillPositions);
    const int32_t blockLength = s->blockLength;
    for (int32_t i = 0; i < blockLength; i++) {
        uint32_t b = links[i] & 0xFF;
        links[next[b]++] |= static_cast<uint32_t>(i) << 8;
    }
    s->cursor = static_cast<int32_t>(links[s->originPosition] >> 8);
    if (blockLength >= SQUARE_MIN_POSITIONS) {
        squareFastCycles(links, blockLength, s->originPosition);
        s->cursor |= SQUARED;
    }
}

// Turns every link on the reworked cycles around (see StartPoints).
void reverseSmallCycles(uint16_t *low, uint8_t *high, int32_t blockLength, int32_t origin) {
    StartPoints starts(blockLength, origin);
    int32_t from[StartPoints::MAX], at[StartPoints::MAX];
    // Every start point's own link is read before any walker writes one.
    for (int w = 0; w < starts.count; w++) {
        from[w] = starts.at[w];
        at[w] = smallLink(low, high, from[w]);
    }

    int walkers = starts.count;
    while (walkers > 0) {
        for (int w = 0; w < walkers;) {
            int32_t j = at[w];
            if (starts.holds(j)) {
                // The next stretch begins here; its walker has read this link.
                setSmallLink(low, high, j, from[w]);
                walkers--;
                from[w] = from[walkers];
                at[w] = at[walkers];
                continue;
            }
            int32_t t = smallLink(low, high, j);
            setSmallLink(low, high, j, from[w]);
            from[w] = j;
            at[w] = t;
            w++;
        }
    }
}

void buildSmallLinks(DecoderState *s) {
    uint16_t *low = s->smallLinksLow;
    uint8_t *high = s->smallLinksHigh;
    std::memcpy(s->fillPositions, s->cumulativeCounts, sizeof s->fillPositions);
    for (int32_t i = 0; i < s->blockLength; i++) {
        int b = low[i] & 0xFF;
        setSmallLink(low, high, i, s->fillPositions[b]++);
    }
    // Each link now leads to the position of the byte before; turn the
    // cycle through the origin around so that the walk goes forward.
    reverseSmallCycles(low, high, s->blockLength, s->originPosition);
    s->cursor = s->originPosition;
}

}  // namespace

int prepareOutput(DecoderState *s) {
    // The walk starts at the origin, which must be a position of the block.
    if (s->originPosition >= s->blockLength) return JX_DATA_ERROR;

    s->pendingCount = 0;
    s->pendingByte = 0;
    s->actualBlockCrc = CRC_START;
    s->countByteMissing = 0;
    s->decodeState = DSTATE_OUTPUT;
    if (s->verbosity >= 2) std::fprintf(stderr, "rt+rld");

    s->cumulativeCounts[0] = 0;
    for (int b = 0; b < 256; b++) s->cumulativeCounts[b + 1] = s->byteCounts[b];
    for (int b = 1; b <= 256; b++) s->cumulativeCounts[b] += s->cumulativeCounts[b - 1];

    if (s->lowMemoryMode) buildSmallLinks(s);
    else buildFastLinks(s);
    s->bytesTaken = 0;

    if (s->randomisedFlag) resetFlipSequence(s->flipCountdown, s->flipTableIndex);
    if (s->lowMemoryMode) {
        SmallWalk walk = smallWalkOf(s);
        int32_t b = walk.take();
        if (s->randomisedFlag) b ^= nextFlipMask(s->flipCountdown, s->flipTableIndex);
        s->cursor = walk.cursor;
        s->lookahead = b;
    } else {
        int32_t b;
        if (s->cursor & SQUARED) {
            PairWalk walk = pairWalkOf(s);
            b = walk.take();
            s->cursor = walk.cursorToStore();
        } else {
            FastWalk walk = fastWalkOf(s);
            b = walk.take();
            s->cursor = walk.cursorToStore();
        }
        if (s->randomisedFlag) b ^= nextFlipMask(s->flipCountdown, s->flipTableIndex);
        s->lookahead = b;
    }
    s->bytesTaken = 1;
    return JX_OK;
}

void emitBlockFast(DecoderState *s) {
    if (s->cursor & SQUARED) {
        if (s->randomisedFlag) emitBlock<PairWalk, true>(s, pairWalkOf(s));
        else emitBlock<PairWalk, false>(s, pairWalkOf(s));
    } else {
        if (s->randomisedFlag) emitBlock<FastWalk, true>(s, fastWalkOf(s));
        else emitBlock<FastWalk, false>(s, fastWalkOf(s));
    }
}

void emitBlockSmall(DecoderState *s) {
    if (s->randomisedFlag) emitBlock<SmallWalk, true>(s, smallWalkOf(s));
    else emitBlock<SmallWalk, false>(s, smallWalkOf(s));
}

}  // namespace kelvo
