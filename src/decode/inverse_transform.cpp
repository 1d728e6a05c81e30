// The inverse block sort and the output of a block: the decoded bytes become
// links of a walk that visits the block's bytes in their original order; the
// walk's bytes are derandomised, run-length expanded and written out.
//
// Fast mode: one 32-bit entry per position holds the byte and a link.
// Low-memory mode: 20-bit links split over a 16-bit and a 4-bit array, the
// byte found from the cumulative counts (ByteFinder).  In both, one pass
// over the links as built makes every link lead WALK_CHAINS positions on;
// the walk is then that many chains taking turns, whose reads are in flight
// at once.  The output routine keeps the walk, the pending run and the
// output pointer in locals for the whole call, and takes the CRC over the
// bytes written at its end.

#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "decode/byte_finder.h"
#include "decode/decode.h"
#include "stream/crc_bulk.h"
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

// The walk after chainCycles: the link of position p leads WALK_CHAINS
// positions on, so the walk splits into that many chains that take turns
// byte by byte.  A round reads one link of every chain; the reads do not
// depend on each other, so their cache misses overlap instead of queueing.
// A round may read past the block's last byte: every chain stays on the
// origin's cycle, so that is still a position.  Walk supplies readRound.
template <typename Walk>
struct ChainRounds {
    int32_t cursor[WALK_CHAINS];
    uint64_t round[ROUND_WORDS];  // the last round's bytes, the first in the low byte
    int32_t taken;                // of them, handed out so far
    int32_t take() {
        if (taken == WALK_CHAINS) static_cast<Walk *>(this)->readRound();
        const int32_t t = taken++;
        return static_cast<int32_t>((round[t >> 3] >> (8 * (t & 7))) & 0xFF);
    }
    void loadFrom(const DecoderState *s) {
        std::memcpy(cursor, s->cursor, sizeof cursor);
        std::memcpy(round, s->chainBytes, sizeof round);
        taken = s->chainBytesTaken;
    }
    void storeTo(DecoderState *s) const {
        std::memcpy(s->cursor, cursor, sizeof cursor);
        std::memcpy(s->chainBytes, round, sizeof round);
        s->chainBytesTaken = taken;
    }
};

// Fast mode: a position's entry holds the byte the walk gives there and the
// position WALK_CHAINS steps on.
struct ChainWalk : ChainRounds<ChainWalk> {
    const uint32_t *links;
    void readRound() {
        for (int word = 0; word < ROUND_WORDS; word++) {
            uint64_t bytes = 0;
            for (int r = 0; r < 8; r++) {
                int32_t &c = cursor[8 * word + r];
                uint32_t entry = links[c];
                bytes |= uint64_t{entry & 0xFF} << (8 * r);
                c = static_cast<int32_t>(entry >> 8);
                __builtin_prefetch(links + c);
            }
            round[word] = bytes;
        }
        taken = 0;
    }
};

// Low-memory mode: the byte at p is found from the cumulative counts, off
// the chain of reads.
struct SmallChainWalk : ChainRounds<SmallChainWalk> {
    const uint16_t *low;
    const uint8_t *high;
    BucketByteFinder finder;
    void readRound() {
        for (int word = 0; word < ROUND_WORDS; word++) {
            uint64_t bytes = 0;
            for (int r = 0; r < 8; r++) {
                int32_t &c = cursor[8 * word + r];
                int32_t next = smallLink(low, high, c);
                __builtin_prefetch(low + next);
                __builtin_prefetch(high + (next >> 1));
                bytes |= uint64_t(static_cast<uint32_t>(finder.at(c))) << (8 * r);
                c = next;
            }
            round[word] = bytes;
        }
        taken = 0;
    }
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
    src.walk.storeTo(s);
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
        if constexpr (!Randomised && std::endian::native == std::endian::little) {
            // Eight bytes of the round at a time: the byte in hand and the
            // first seven go out as they are, in one store, when no four of
            // them in a row are equal (shorter runs are plain bytes) and the
            // eighth differs from the seventh, so that it starts afresh as
            // the next byte in hand.
            if (pendingCount == 0 && avail >= 8 && exhausted - src.bytesTaken > 8) {
                if (src.walk.taken == WALK_CHAINS) src.walk.readRound();
                if ((src.walk.taken & 7) == 0) {
                    const uint64_t round = src.walk.round[src.walk.taken >> 3];
                    const uint64_t straight = (round << 8) | static_cast<uint8_t>(lookahead);
                    // Bit 7 of byte j: byte j of the output equals the byte after it.
                    const uint64_t diff = straight ^ round;
                    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Fu;
                    const uint64_t same = ~(((diff & LOW7) + LOW7) | diff | LOW7);
                    const uint64_t fourInRow = same & (same >> 8) & (same >> 16);
                    if ((fourInRow | (same >> 63)) == 0) {
                        std::memcpy(out, &straight, 8);
                        out += 8;
                        avail -= 8;
                        lookahead = static_cast<int32_t>(round >> 56);
                        src.walk.taken += 8;
                        src.bytesTaken += 8;
                        continue;
                    }
                }
            }
        }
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


ChainWalk chainWalkOf(const DecoderState *s) {
    ChainWalk walk{{}, s->fastLinks};
    walk.loadFrom(s);
    return walk;
}

SmallChainWalk smallChainWalkOf(const DecoderState *s) {
    SmallChainWalk walk{{}, s->smallLinksLow, s->smallLinksHigh,
                        BucketByteFinder{s->byteOfBucket, ByteFinder(s->cumulativeCounts)}};
    walk.loadFrom(s);
    return walk;
}

// The start points of the walkers that rework the links of a block: the
// origin and up to 128 evenly spaced positions.  The walkers' stretches of
// cycle, from one start point to the next, are disjoint, so their chains of
// dependent reads run side by side.  The origin's cycle, the only one the
// walk visits, is always reworked in full; other cycles are reworked or left
// as they were, and never read.
struct StartPoints {
    static constexpr int MAX = 129;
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

// The two layouts of the links, as chainCycles reads and writes them.
struct FastLinks {
    // A position's entry holds the byte before it in the block, so the walk
    // starts a step after the origin.
    static constexpr int FIRST_STEP = 1;
    uint32_t *entries;
    const int32_t *cumulativeCounts;
    // Until its link is rewritten, an entry holds its byte's place among the
    // equal bytes of the block; the link follows from the cumulative counts.
    using Entry = uint32_t;
    Entry read(int32_t p) const { return entries[p]; }
    int32_t linkOf(Entry e) const { return static_cast<int32_t>(e >> 8) + cumulativeCounts[e & 0xFF]; }
    // Rewrites the link of p, whose entry was e.
    void write(int32_t p, Entry e, int32_t link) const { entries[p] = (e & 0xFF) | (static_cast<uint32_t>(link) << 8); }
    int32_t get(int32_t p) const { return linkOf(read(p)); }
    void set(int32_t p, int32_t link) const { write(p, read(p), link); }
    void prefetch(int32_t p) const { __builtin_prefetch(entries + p); }
};

struct SmallLinks {
    static constexpr int FIRST_STEP = 0;
    uint16_t *low;
    uint8_t *high;
    using Entry = int32_t;  // the link itself
    Entry read(int32_t p) const { return smallLink(low, high, p); }
    int32_t linkOf(Entry e) const { return e; }
    void write(int32_t p, Entry, int32_t link) const { setSmallLink(low, high, p, link); }
    int32_t get(int32_t p) const { return read(p); }
    void set(int32_t p, int32_t link) const { setSmallLink(low, high, p, link); }
    void prefetch(int32_t p) const {
        __builtin_prefetch(low + p);
        __builtin_prefetch(high + (p >> 1));
    }
};

// The links as built lead to the position of the byte before.  Walking
// them, a walker knows, at each position, the position WALK_CHAINS steps
// forward: the one it stood on WALK_CHAINS steps ago.  So every link on the
// reworked cycles is replaced by that position in one pass, right after it
// is read, and the chains' first positions come out: the WALK_CHAINS
// positions from the origin, or from the one after it.  The first positions
// of each stretch take theirs from the stretches before it, once all walkers
// are done.
//
// Links comes by value: a local copy, which no store through its arrays can
// change, so the loop keeps its pointers in registers.
template <typename Links>
void chainCycles(const Links links, int32_t blockLength, int32_t origin, int32_t *chainStart) {
    constexpr int K = WALK_CHAINS;
    static_assert((K & (K - 1)) == 0, "a walker's window is indexed by mask");
    StartPoints starts(blockLength, origin);
    uint16_t startOf[StartPoints::MAX];
    for (int w = 1; w < starts.count; w++) startOf[starts.at[w] >> starts.shift] = static_cast<uint16_t>(w);
    auto startIndex = [&](int32_t p) -> int { return p == origin ? 0 : startOf[p >> starts.shift]; };

    // Per start point w: the last K positions of its walker, the first K,
    // and, once it is done, the length of its stretch and which stretch
    // comes before it.
    int32_t window[StartPoints::MAX][K];
    int32_t head[StartPoints::MAX][K];
    int32_t length[StartPoints::MAX];
    uint16_t before[StartPoints::MAX];
    // The walkers still going, packed at the front: the position each reads
    // next and its start point.  All take a step per round, so each has
    // visited as many positions as there were rounds.
    int32_t ahead[StartPoints::MAX];
    int32_t walkerStart[StartPoints::MAX];
    // Every start point's own link is read before any walker writes one.
    for (int w = 0; w < starts.count; w++) {
        const int32_t a = starts.at[w];
        ahead[w] = links.get(a);
        walkerStart[w] = w;
        window[w][0] = a;
        head[w][0] = a;
    }

    int walkers = starts.count;
    // Round i moves every walker to the i-th position of its stretch.  In
    // the first K - 1 rounds those are a stretch's first positions, whose
    // links are set at the end; after them every step rewrites the link of
    // the position K steps back.
    auto round = [&](int32_t i, auto rewrite) {
        const int at = i & (K - 1);
        for (int k = 0; k < walkers;) {
            const int32_t j = ahead[k];
            const int w = walkerStart[k];
            if (starts.holds(j)) {
                length[w] = i;
                before[startIndex(j)] = static_cast<uint16_t>(w);
                walkers--;
                ahead[k] = ahead[walkers];
                walkerStart[k] = walkerStart[walkers];
                continue;
            }
            const typename Links::Entry e = links.read(j);
            const int32_t t = links.linkOf(e);
            // This walker's next read comes a round of walkers later.
            links.prefetch(t);
            int32_t &slot = window[w][at];
            if constexpr (decltype(rewrite)::value) links.write(j, e, slot);
            else head[w][i] = j;
            slot = j;
            ahead[k] = t;
            k++;
        }
    };
    int32_t i = 1;
    for (; i < K && walkers > 0; i++) round(i, std::false_type{});
    while (walkers > 0) round(i++, std::true_type{});

    // The d-th position (1 <= d <= K) before the start of stretch w, going
    // back through as many stretches as it takes.
    auto backFrom = [&](int w, int32_t d) {
        int u = before[w];
        while (d > length[u]) {
            d -= length[u];
            u = before[u];
        }
        return window[u][(length[u] - d) & (K - 1)];
    };
    for (int w = 0; w < starts.count; w++) {
        int32_t first = length[w] < K ? length[w] : K;
        for (int32_t i = 0; i < first; i++) links.set(head[w][i], backFrom(w, K - i));
    }
    for (int r = 0; r < K; r++) chainStart[r] = r + Links::FIRST_STEP == 0 ? origin : backFrom(0, r + Links::FIRST_STEP);
}

void buildFastLinks(DecoderState *s) {
    chainCycles(FastLinks{s->fastLinks, s->cumulativeCounts}, s->blockLength, s->originPosition, s->cursor);
    s->chainBytesTaken = WALK_CHAINS;
}

void buildSmallLinks(DecoderState *s) {
    uint16_t *low = s->smallLinksLow;
    uint8_t *high = s->smallLinksHigh;
    int32_t *next = s->fillPositions;
    std::memcpy(next, s->cumulativeCounts, sizeof s->fillPositions);
    const int32_t blockLength = s->blockLength;
    // Two positions share a byte of high: write it whole, once.
    int32_t i = 0;
    for (; i + 1 < blockLength; i += 2) {
        const int32_t first = next[low[i] & 0xFF]++;
        const int32_t second = next[low[i + 1] & 0xFF]++;
        low[i] = static_cast<uint16_t>(first);
        low[i + 1] = static_cast<uint16_t>(second);
        high[i >> 1] = static_cast<uint8_t>(((first >> 16) & 0xF) | (((second >> 16) & 0xF) << 4));
    }
    if (i < blockLength) setSmallLink(low, high, i, next[low[i] & 0xFF]++);
    chainCycles(SmallLinks{low, high}, s->blockLength, s->originPosition, s->cursor);
    fillByteBuckets(s->byteOfBucket, s->cumulativeCounts, s->blockLength);
    s->chainBytesTaken = WALK_CHAINS;
}

template <typename Walk>
int32_t takeFirstByte(DecoderState *s, Walk walk) {
    const int32_t b = walk.take();
    walk.storeTo(s);
    return b;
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

    // The first byte of the walk is the first byte in hand.
    int32_t b = s->lowMemoryMode ? takeFirstByte(s, smallChainWalkOf(s)) : takeFirstByte(s, chainWalkOf(s));
    if (s->randomisedFlag) {
        resetFlipSequence(s->flipCountdown, s->flipTableIndex);
        b ^= nextFlipMask(s->flipCountdown, s->flipTableIndex);
    }
    s->lookahead = b;
    s->bytesTaken = 1;
    return JX_OK;
}

void emitBlockFast(DecoderState *s) {
    if (s->randomisedFlag) emitBlock<ChainWalk, true>(s, chainWalkOf(s));
    else emitBlock<ChainWalk, false>(s, chainWalkOf(s));
}

void emitBlockSmall(DecoderState *s) {
    if (s->randomisedFlag) emitBlock<SmallChainWalk, true>(s, smallChainWalkOf(s));
    else emitBlock<SmallChainWalk, false>(s, smallChainWalkOf(s));
}

}  // namespace kelvo
