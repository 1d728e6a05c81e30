// The inverse block sort and the output of a block: the decoded bytes become
// links of a walk that visits the block's bytes in their original order; the
// walk's bytes are derandomised, run-length expanded and written out.
//
// Fast mode: one 32-bit entry per position holds the byte and its place
// among the equal bytes, from which the link follows.  A first pass walks
// the origin's cycle from many start points at once and notes where every
// segment of it begins; the walk proper then takes WALK_CHAINS segments side
// by side into a buffer, in the cycle's order.  Either way many chains of
// dependent reads are in flight at once instead of one.
// Low-memory mode: 20-bit links split over a 16-bit and a 4-bit array, the
// byte found from the cumulative counts (ByteFinder).  One pass over the
// links as built makes every link lead WALK_CHAINS positions on; the walk is
// then that many chains taking turns.
// The output routine keeps the walk, the pending run and the output pointer
// in locals for the whole call, and takes the CRC over the bytes written at
// its end.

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
    // The next eight bytes as one word, the first in the low byte, when they
    // are at hand together.
    bool nextEight(uint64_t &bytes) {
        if (taken == WALK_CHAINS) static_cast<Walk *>(this)->readRound();
        if ((taken & 7) != 0) return false;
        bytes = round[taken >> 3];
        return true;
    }
    void skipEight() { taken += 8; }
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
            // Eight bytes of the walk at a time: the byte in hand and the
            // first seven go out as they are, in one store, when no four of
            // them in a row are equal (shorter runs are plain bytes) and the
            // eighth differs from the seventh, so that it starts afresh as
            // the next byte in hand.
            uint64_t round;
            if (pendingCount == 0 && avail >= 8 && exhausted - src.bytesTaken > 8) {
                if (src.walk.nextEight(round)) {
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
                        src.walk.skipEight();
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


SmallChainWalk smallChainWalkOf(const DecoderState *s) {
    SmallChainWalk walk{{}, s->smallLinksLow, s->smallLinksHigh,
                        BucketByteFinder{s->byteOfBucket, ByteFinder(s->cumulativeCounts)}};
    walk.loadFrom(s);
    return walk;
}

// The start points of the walkers that go over a block's cycles ahead of
// the walk: the origin and up to 128 evenly spaced positions.  The walkers'
// stretches of cycle, from one start point to the next, are disjoint, so
// their chains of dependent reads run side by side.  The origin's cycle, the
// only one the walk visits, is always covered in full; other cycles may be
// covered too, and are never read.
struct StartPoints {
    static constexpr int MAX = STRETCH_MAX;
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

// The low-memory links, as chainCycles reads and writes them.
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

// Fast mode.  The link of a position follows from its entry: the entry's
// place among equal bytes, plus the number of smaller bytes in the block.
inline int32_t fastLink(uint32_t entry, const int32_t *cumulativeCounts) {
    return static_cast<int32_t>(entry >> 8) + cumulativeCounts[entry & 0xFF];
}

// The links lead to the position of the byte before, so the block comes out
// of its cycle backwards: the walk takes the origin's cycle in segments from
// the last to the first, and each segment's bytes in reverse.  The last byte
// of the block is the origin's own; after the first segment the walk goes
// round the cycle again, as the position-by-position walk would.
//
// cutCycle walks the cycles from the start points, all walkers a step per
// round, noting the position of every SEGMENT_LENGTH-th step of each
// stretch, and then puts the origin cycle's stretches in order.
constexpr uint32_t START_MARK = 0x80000000u;
static_assert(((9 * 100000) << 8) < START_MARK, "no place among equal bytes reaches the mark");

inline int32_t segmentsOf(const DecoderState *s, int w) {
    return (s->stretchLength[w] + SEGMENT_LENGTH - 1) / SEGMENT_LENGTH;
}

void cutCycle(DecoderState *s) {
    uint32_t *const entries = s->fastLinks;
    const int32_t *const counts = s->cumulativeCounts;
    const int32_t origin = s->originPosition;
    StartPoints starts(s->blockLength, origin);
    uint8_t startOf[StartPoints::MAX];
    for (int w = 1; w < starts.count; w++) startOf[starts.at[w] >> starts.shift] = static_cast<uint8_t>(w);
    auto startIndex = [&](int32_t p) -> int { return p == origin ? 0 : startOf[p >> starts.shift]; };

    // The segment starts in the order they are met, with their walkers;
    // sorted by walker below.  A stretch of length L has ceil(L / SEGMENT_LENGTH)
    // of them, so all fit.
    int32_t metAt[SEGMENT_STARTS_MAX];
    uint8_t metBy[SEGMENT_STARTS_MAX];
    int32_t met = 0;
    uint8_t after[StartPoints::MAX];
    int32_t ahead[StartPoints::MAX];
    uint8_t walkerStart[StartPoints::MAX];
    for (int w = 0; w < starts.count; w++) {
        const int32_t a = starts.at[w];
        ahead[w] = fastLink(entries[a], counts);
        walkerStart[w] = static_cast<uint8_t>(w);
        metAt[met] = a;
        metBy[met++] = static_cast<uint8_t>(w);
    }
    // A start point's entry is marked in its top bit, which no place among
    // equal bytes reaches, so that a walker learns it has come to the end of
    // its stretch from the read it makes anyway.
    for (int w = 0; w < starts.count; w++) entries[starts.at[w]] |= START_MARK;

    // Round i moves every walker to the i-th position of its stretch; the
    // walkers that are done leave the rounds.
    int walkers = starts.count;
    for (int32_t i = 1; walkers > 0; i++) {
        const bool note = (i & (SEGMENT_LENGTH - 1)) == 0;
        size_t going = static_cast<size_t>(walkers);
        for (size_t k = 0; k < going;) {
            // Unsigned, so that indexing needs no widening.
            const uint32_t j = static_cast<uint32_t>(ahead[k]);
            const uint32_t entry = entries[j];
            if (__builtin_expect((entry & START_MARK) != 0, 0)) {
                const int w = walkerStart[k];
                s->stretchLength[w] = i;
                after[w] = static_cast<uint8_t>(startIndex(static_cast<int32_t>(j)));
                going--;
                ahead[k] = ahead[going];
                walkerStart[k] = walkerStart[going];
                continue;
            }
            const uint32_t t = (entry >> 8) + static_cast<uint32_t>(counts[entry & 0xFF]);
            // This walker's next read comes a round of walkers later.
            __builtin_prefetch(entries + t);
            if (note) {
                metAt[met] = static_cast<int32_t>(j);
                metBy[met++] = walkerStart[k];
            }
            ahead[k] = static_cast<int32_t>(t);
            k++;
        }
        walkers = static_cast<int>(going);
    }
    for (int w = 0; w < starts.count; w++) entries[starts.at[w]] &= ~START_MARK;

    // Sorted by walker, each walker's starts stay in the order of its steps.
    int32_t *first = s->stretchFirst;
    for (int w = 0; w <= starts.count; w++) first[w] = 0;
    for (int32_t m = 0; m < met; m++) first[metBy[m] + 1]++;
    for (int w = 1; w <= starts.count; w++) first[w] += first[w - 1];
    int32_t fill[StartPoints::MAX];
    std::memcpy(fill, first, sizeof(int32_t) * static_cast<size_t>(starts.count));
    for (int32_t m = 0; m < met; m++) s->segmentStart[fill[metBy[m]]++] = metAt[m];

    // The origin's stretch, then each one that starts where the one before
    // ends, until the cycle closes.
    int count = 0;
    int w = 0;
    do {
        s->cycleOrder[count++] = static_cast<uint8_t>(w);
        w = after[w];
    } while (w != 0);
    s->cycleStretches = count;
    s->nextStretch = count - 1;
    s->nextSegment = segmentsOf(s, s->cycleOrder[count - 1]) - 1;
    s->segmentBytesFilled = 0;
    s->segmentBytesTaken = 0;
}

// Walks the next SEGMENT_CHAINS segments side by side into segmentBytes, one
// after the other.
void walkSegments(DecoderState *s) {
    const uint32_t *const entries = s->fastLinks;
    const int32_t *const counts = s->cumulativeCounts;
    uint8_t *const out = s->segmentBytes;
    uint32_t at[SEGMENT_CHAINS];  // unsigned, so that indexing needs no widening
    int32_t length[SEGMENT_CHAINS];
    uint8_t *last[SEGMENT_CHAINS];  // where each segment's first step goes
    int32_t filled = 0;
    int32_t shortest = SEGMENT_LENGTH;
    int32_t stretch = s->nextStretch;
    int32_t segment = s->nextSegment;
    for (int c = 0; c < SEGMENT_CHAINS; c++) {
        const int w = s->cycleOrder[stretch];
        at[c] = static_cast<uint32_t>(s->segmentStart[s->stretchFirst[w] + segment]);
        const int32_t left = s->stretchLength[w] - segment * SEGMENT_LENGTH;
        length[c] = left < SEGMENT_LENGTH ? left : SEGMENT_LENGTH;
        filled += length[c];
        last[c] = out + filled - 1;
        if (length[c] < shortest) shortest = length[c];
        __builtin_prefetch(entries + at[c]);
        if (segment > 0) {
            segment--;
        } else {
            stretch = (stretch == 0 ? s->cycleStretches : stretch) - 1;
            segment = segmentsOf(s, s->cycleOrder[stretch]) - 1;
        }
    }
    s->nextStretch = stretch;
    s->nextSegment = segment;

    // In rounds, every segment a step per round.  A segment at the end of a
    // stretch is shorter; once it is done the others go on without it, still
    // side by side.
    int32_t i = 0;
    for (; i < shortest; i++) {
        for (size_t c = 0; c < SEGMENT_CHAINS; c++) {
            const uint32_t entry = entries[at[c]];
            last[c][-i] = static_cast<uint8_t>(entry);
            at[c] = (entry >> 8) + static_cast<uint32_t>(counts[entry & 0xFF]);
            __builtin_prefetch(entries + at[c]);
        }
    }
    size_t going = SEGMENT_CHAINS;
    for (;;) {
        shortest = SEGMENT_LENGTH;
        for (size_t c = 0; c < going;) {
            if (length[c] == i) {
                going--;
                at[c] = at[going];
                length[c] = length[going];
                last[c] = last[going];
                continue;
            }
            if (length[c] < shortest) shortest = length[c];
            c++;
        }
        if (going == 0) break;
        for (; i < shortest; i++) {
            for (size_t c = 0; c < going; c++) {
                const uint32_t entry = entries[at[c]];
                last[c][-i] = static_cast<uint8_t>(entry);
                at[c] = (entry >> 8) + static_cast<uint32_t>(counts[entry & 0xFF]);
                __builtin_prefetch(entries + at[c]);
            }
        }
    }
    s->segmentBytesFilled = filled;
    s->segmentBytesTaken = 0;
}

// The fast walk's bytes, from segmentBytes.
struct SegmentWalk {
    DecoderState *s;
    const uint8_t *bytes;
    int32_t filled;
    int32_t taken;
    void refill() {
        walkSegments(s);
        filled = s->segmentBytesFilled;
        taken = 0;
    }
    int32_t take() {
        if (taken == filled) refill();
        return bytes[taken++];
    }
    bool nextEight(uint64_t &word) {
        if (taken == filled) refill();
        if (filled - taken < 8) return false;
        std::memcpy(&word, bytes + taken, sizeof word);
        return true;
    }
    void skipEight() { taken += 8; }
    void storeTo(DecoderState *state) const { state->segmentBytesTaken = taken; }
};

SegmentWalk segmentWalkOf(DecoderState *s) {
    return SegmentWalk{s, s->segmentBytes, s->segmentBytesFilled, s->segmentBytesTaken};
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
    else cutCycle(s);

    // The first byte of the walk is the first byte in hand.
    int32_t b = s->lowMemoryMode ? takeFirstByte(s, smallChainWalkOf(s)) : takeFirstByte(s, segmentWalkOf(s));
    if (s->randomisedFlag) {
        resetFlipSequence(s->flipCountdown, s->flipTableIndex);
        b ^= nextFlipMask(s->flipCountdown, s->flipTableIndex);
    }
    s->lookahead = b;
    s->bytesTaken = 1;
    return JX_OK;
}

void emitBlockFast(DecoderState *s) {
    if (s->randomisedFlag) emitBlock<SegmentWalk, true>(s, segmentWalkOf(s));
    else emitBlock<SegmentWalk, false>(s, segmentWalkOf(s));
}

void emitBlockSmall(DecoderState *s) {
    if (s->randomisedFlag) emitBlock<SmallChainWalk, true>(s, smallChainWalkOf(s));
    else emitBlock<SmallChainWalk, false>(s, smallChainWalkOf(s));
}

}  // namespace kelvo
