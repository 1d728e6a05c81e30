// The inverse block sort and the output of a block: the decoded bytes become
// links of a walk that visits the block's bytes in their original order; the
// walk's bytes are derandomised, run-length expanded and written out.
//
// Fast mode: one 32-bit entry per position holds the byte before it and the
// byte's place among the equal bytes, from which the link follows.
// Low-memory mode: 20-bit links split over a 16-bit and a 4-bit array, the
// byte at a position found from the cumulative counts (BucketByteFinder).
//
// The links lead to the position of the byte before, so the block comes out
// of the origin's cycle backwards.  A first pass walks the cycles from many
// start points at once, one stretch each, and notes where every
// SEGMENT_LENGTH-th step of each stretch lies.  The walk proper then takes
// the origin's cycle segment by segment from its last to its first,
// SEGMENT_CHAINS segments side by side into a buffer, each one's bytes in
// reverse; so in both passes many chains of dependent reads are in flight
// at once instead of one.  After the cycle's first segment comes its last
// again, as the position-by-position walk would go round a cycle shorter
// than the block.  The output routine keeps the walk, the pending run and
// the output pointer in locals for the whole call, and takes the CRC over
// the bytes written at its end.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "decode/byte_finder.h"
#include "decode/decode.h"
#include "common/crc_bulk.h"
#include "common/crc.h"
#include "common/randomise.h"

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace kelvo {
namespace {

inline uint32_t smallLink(const uint16_t *low, const uint8_t *high, uint32_t p) {
    const uint32_t top = (high[p >> 1] >> ((p & 1) << 2)) & 0xF;
    return (top << 16) | low[p];
}

inline void setSmallLink(uint16_t *low, uint8_t *high, int32_t p, int32_t link) {
    low[p] = static_cast<uint16_t>(link);
    int shift = (p & 1) << 2;
    uint8_t &pair = high[p >> 1];
    pair = static_cast<uint8_t>((pair & ~(0xF << shift)) | (((link >> 16) & 0xF) << shift));
}

// The start points of the walkers of the first pass: the origin and up to
// STRETCH_MAX - 1 evenly spaced positions, far enough apart that most
// stretches fill several segments.  The walkers' stretches of cycle, from
// one start point to the next, are disjoint, so their chains of dependent
// reads run side by side.  The origin's cycle, the only one the walk visits,
// is always covered in full; other cycles may be covered too, and are never
// read.
struct StartPoints {
    static constexpr int MAX = STRETCH_MAX;
    int32_t mask;
    int shift;
    int count;
    int32_t origin;
    int32_t at[MAX];
    StartPoints(int32_t blockLength, int32_t origin_)
        : shift(std::countr_zero(unsigned{START_SPACING_MIN})), count(0), origin(origin_) {
        while (((blockLength - 1) >> shift) >= MAX - 1) shift++;
        mask = (int32_t{1} << shift) - 1;
        at[count++] = origin;
        for (int32_t p = 0; p < blockLength; p += mask + 1)
            if (p != origin) at[count++] = p;
    }
    bool holds(uint32_t p) const { return ((p & static_cast<uint32_t>(mask)) == 0) | (p == static_cast<uint32_t>(origin)); }
};

// A fast entry's top bit marks a start point during the first pass; no
// place among equal bytes reaches it.
constexpr uint32_t START_MARK = 0x80000000u;
static_assert((BLOCK_CAPACITY_MAX << 8) < START_MARK, "no place among equal bytes reaches the mark");

// The two layouts of the links, as the passes read them.  Positions are
// unsigned, so that indexing needs no widening.
struct FastLinks {
    uint32_t *entries;
    const int32_t *cumulativeCounts;
    using Entry = uint32_t;
    Entry read(uint32_t p) const { return entries[p]; }
    uint32_t linkOf(Entry e) const { return (e >> 8) + static_cast<uint32_t>(cumulativeCounts[e & 0xFF]); }
    // Whether a walker that read e at p has come to a start point: the
    // entry says so, from the read the walker makes anyway.
    bool isStart(uint32_t, Entry e, const StartPoints &) const { return (e & START_MARK) != 0; }
    void markStarts(const StartPoints &starts) const {
        for (int w = 0; w < starts.count; w++) entries[starts.at[w]] |= START_MARK;
    }
    void clearStarts(const StartPoints &starts) const {
        for (int w = 0; w < starts.count; w++) entries[starts.at[w]] &= ~START_MARK;
    }
    uint8_t byteAt(uint32_t, Entry e) const { return static_cast<uint8_t>(e); }
    void prefetch(uint32_t p) const { __builtin_prefetch(entries + p); }
};

struct SmallLinks {
    const uint16_t *low;
    const uint8_t *high;
    BucketByteFinder finder;
    using Entry = uint32_t;  // the link itself
    Entry read(uint32_t p) const { return smallLink(low, high, p); }
    uint32_t linkOf(Entry e) const { return e; }
    bool isStart(uint32_t p, Entry, const StartPoints &starts) const { return starts.holds(p); }
    void markStarts(const StartPoints &) const {}
    void clearStarts(const StartPoints &) const {}
    // The byte is found off the chain of reads.
    uint8_t byteAt(uint32_t p, Entry) const { return static_cast<uint8_t>(finder.at(static_cast<int32_t>(p))); }
    void prefetch(uint32_t p) const {
        __builtin_prefetch(low + p);
        __builtin_prefetch(high + (p >> 1));
    }
};

FastLinks fastLinksOf(DecoderState *s) { return FastLinks{s->fastLinks, s->cumulativeCounts}; }

SmallLinks smallLinksOf(DecoderState *s) {
    return SmallLinks{s->smallLinksLow, s->smallLinksHigh,
                      BucketByteFinder{s->byteOfBucket, ByteFinder(s->cumulativeCounts)}};
}

inline int32_t segmentsOf(const DecoderState *s, int w) {
    return (s->stretchLength[w] + SEGMENT_LENGTH - 1) / SEGMENT_LENGTH;
}

// The first pass: walks the cycles from the start points, up to
// WALKERS_IN_FLIGHT walkers a step per round, noting the position of every
// SEGMENT_LENGTH-th step of each stretch, and then puts the origin cycle's
// stretches in order.
//
// A walker that comes to a start point hands its place to the next start
// point still waiting, at the next round where the notes fall, so that the
// noted steps of every stretch lie a whole number of segments from its
// start.  Stretches from many start points are short, and the last walkers
// leave the rounds soon after the others: the rounds with too few walkers
// to keep the memory busy, a third of this pass when every start point had
// its walker from the first round, are few.  At most WALKERS_IN_FLIGHT
// lines are asked for at once, which the first-level cache holds until they
// are read.
//
// Links comes by value: a local copy, which no store through its arrays can
// change, so the loop keeps its pointers in registers.
template <typename Links>
void cutCycle(DecoderState *s, const Links links) {
    const int32_t origin = s->originPosition;
    StartPoints starts(s->blockLength, origin);
    StretchIndex startOf[StartPoints::MAX];
    for (int w = 1; w < starts.count; w++) startOf[starts.at[w] >> starts.shift] = static_cast<StretchIndex>(w);
    auto startIndex = [&](uint32_t p) -> int {
        return p == static_cast<uint32_t>(origin) ? 0 : startOf[p >> starts.shift];
    };

    // The segment starts in the order they are met, with their stretches;
    // sorted by stretch below.  A stretch of length L has
    // ceil(L / SEGMENT_LENGTH) of them, so all fit.
    int32_t metAt[SEGMENT_STARTS_MAX];
    StretchIndex metBy[SEGMENT_STARTS_MAX];
    int32_t met = 0;
    StretchIndex after[StartPoints::MAX];
    uint32_t firstLink[StartPoints::MAX];
    // Every start point's own link is read before the marks go in.
    for (int w = 0; w < starts.count; w++) {
        const uint32_t a = static_cast<uint32_t>(starts.at[w]);
        firstLink[w] = links.linkOf(links.read(a));
        metAt[met] = starts.at[w];
        metBy[met++] = static_cast<StretchIndex>(w);
    }
    links.markStarts(starts);

    // Walker k walks the stretch walkerStart[k], which it took up after
    // round begun[k]: round i moves it to position i - begun[k].
    uint32_t ahead[WALKERS_IN_FLIGHT];
    StretchIndex walkerStart[WALKERS_IN_FLIGHT];
    int32_t begun[WALKERS_IN_FLIGHT];
    size_t going = 0;
    int waiting = 0;  // the next start point without a walker
    auto takeUp = [&](int32_t round) {
        for (; going < WALKERS_IN_FLIGHT && waiting < starts.count; going++, waiting++) {
            ahead[going] = firstLink[waiting];
            walkerStart[going] = static_cast<StretchIndex>(waiting);
            begun[going] = round;
        }
    };
    takeUp(0);

    for (int32_t i = 1; going > 0; i++) {
        const bool note = (i & (SEGMENT_LENGTH - 1)) == 0;
        size_t k = 0;
        // Eight walkers at a time while none of them comes to a start point
        // and no step is to be noted: one test for the eight.
        if (!note) {
            for (; k + 8 <= going; k += 8) {
                typename Links::Entry e[8];
                bool anyStart = false;
                for (size_t r = 0; r < 8; r++) {
                    e[r] = links.read(ahead[k + r]);
                    anyStart |= links.isStart(ahead[k + r], e[r], starts);
                }
                if (anyStart) break;
                for (size_t r = 0; r < 8; r++) {
                    const uint32_t t = links.linkOf(e[r]);
                    links.prefetch(t);
                    ahead[k + r] = t;
                }
            }
        }
        // The rest one by one, where walkers leave.
        while (k < going) {
            const uint32_t j = ahead[k];
            const typename Links::Entry e = links.read(j);
            if (__builtin_expect(links.isStart(j, e, starts), 0)) {
                const int w = walkerStart[k];
                s->stretchLength[w] = i - begun[k];
                after[w] = static_cast<StretchIndex>(startIndex(j));
                going--;
                ahead[k] = ahead[going];
                walkerStart[k] = walkerStart[going];
                begun[k] = begun[going];
                continue;
            }
            const uint32_t t = links.linkOf(e);
            // This walker's next read comes a round of walkers later.
            links.prefetch(t);
            if (note) {
                metAt[met] = static_cast<int32_t>(j);
                metBy[met++] = walkerStart[k];
            }
            ahead[k] = t;
            k++;
        }
        // With every walker done before the next round of notes, that round
        // comes at once.
        if (going == 0 && waiting < starts.count) i = (i | (SEGMENT_LENGTH - 1)) + 1;
        if ((i & (SEGMENT_LENGTH - 1)) == 0) takeUp(i);
    }
    links.clearStarts(starts);

    // Sorted by walker, each walker's starts stay in the order of its steps.
    int32_t *first = s->stretchFirst;
    for (int w = 0; w <= starts.count; w++) first[w] = 0;
    for (int32_t m = 0; m < met; m++) first[metBy[m] + 1]++;
    for (int w = 1; w <= starts.count; w++) first[w] += first[w - 1];
    int32_t fill[StartPoints::MAX];
    // A loop rather than memcpy: in the instrumented build of profile
    // feedback GCC cannot tell that the count is positive, and warns.
    for (int w = 0; w < starts.count; w++) fill[w] = first[w];
    for (int32_t m = 0; m < met; m++) s->segmentStart[fill[metBy[m]]++] = metAt[m];

    // The origin's stretch, then each one that starts where the one before
    // ends, until the cycle closes.
    int count = 0;
    int w = 0;
    do {
        s->cycleOrder[count++] = static_cast<StretchIndex>(w);
        w = after[w];
    } while (w != 0);
    s->cycleStretches = count;
    s->nextStretch = count - 1;
    s->nextSegment = segmentsOf(s, s->cycleOrder[count - 1]) - 1;
    s->segmentBytesFilled = 0;
    s->segmentBytesTaken = 0;
}

// Walks the next SEGMENT_CHAINS segments side by side into segmentBytes,
// one after the other.
template <typename Links>
void walkSegments(DecoderState *s, const Links links) {
    uint8_t *const out = s->segmentBytes;
    uint32_t at[SEGMENT_CHAINS];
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
        links.prefetch(at[c]);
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
    // stretch is shorter; once it is done the others go on without it,
    // still side by side.  The first rounds, which every segment has, run
    // over a fixed number of them.
    auto step = [&](size_t c, int32_t i) {
        const typename Links::Entry e = links.read(at[c]);
        last[c][-i] = links.byteAt(at[c], e);
        at[c] = links.linkOf(e);
        links.prefetch(at[c]);
    };
    int32_t i = 0;
    for (; i < shortest; i++)
        for (size_t c = 0; c < SEGMENT_CHAINS; c++) step(c, i);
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
        for (; i < shortest; i++)
            for (size_t c = 0; c < going; c++) step(c, i);
    }
    s->segmentBytesFilled = filled;
    s->segmentBytesTaken = 0;
}

// The walk's bytes, from segmentBytes.
template <typename Links>
struct SegmentWalk {
    DecoderState *s;
    Links links;
    const uint8_t *bytes;
    int32_t filled;
    int32_t taken;
    void refill() {
        walkSegments(s, links);
        filled = s->segmentBytesFilled;
        taken = 0;
    }
    int32_t take() {
        if (taken == filled) refill();
        return bytes[taken++];
    }
    void storeTo(DecoderState *state) const { state->segmentBytesTaken = taken; }
};

template <typename Links>
SegmentWalk<Links> segmentWalkOf(DecoderState *s, Links links) {
    return SegmentWalk<Links>{s, links, s->segmentBytes, s->segmentBytesFilled, s->segmentBytesTaken};
}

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

#if KELVO_HAVE_SSE2
// The first count (4 to 15) of the 16 bytes, in two stores that overlap.
inline void storeFirst(uint8_t *to, const uint8_t *bytes, int count) {
    if (count >= 8) {
        std::memcpy(to, bytes, 8);
        std::memcpy(to + count - 8, bytes + count - 8, 8);
    } else {
        std::memcpy(to, bytes, 4);
        std::memcpy(to + count - 4, bytes + count - 4, 4);
    }
}

// count (0 to 255) copies of b, in stores that overlap rather than past the end.
inline void storeCopies(uint8_t *to, uint8_t b, int count) {
    if (count >= 16) {
        const __m128i copies = _mm_set1_epi8(static_cast<char>(b));
        for (int j = 0; j < count - 16; j += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(to + j), copies);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + count - 16), copies);
    } else if (count >= 8) {
        const uint64_t copies = 0x0101010101010101u * b;
        std::memcpy(to, &copies, 8);
        std::memcpy(to + count - 8, &copies, 8);
    } else if (count >= 4) {
        const uint32_t copies = 0x01010101u * b;
        std::memcpy(to, &copies, 4);
        std::memcpy(to + count - 4, &copies, 4);
    } else if (count > 0) {
        to[0] = b;
        to[count >> 1] = b;
        to[count - 1] = b;
    }
}
#endif

// The bulk senders: the walk's bytes on their way out while no run is
// pending, the byte in hand (the one before `from`, not yet written) and
// those from `from` up to readEnd, into `to` up to outEnd.  They stop at a
// run that may need a count (atRun) or for want of bytes or room.

#if KELVO_HAVE_SSE2
// Sixteen bytes at a time, while sixteen are readable and have room: as
// sendEightAtATime, from a mask of the bytes equal to the next one.  Here a
// run of four whose count lies in the same sixteen bytes goes out whole,
// copies and all, and the byte after its count starts afresh; and the last
// few bytes, when they may begin a run, are looked at again from their
// first in the next round.
inline void sendSixteenAtATime(const uint8_t *&from, const uint8_t *readEnd, uint8_t *&to, uint8_t *outEnd,
                               uint64_t &inHand, bool &atRun) {
    while (readEnd - from >= 16 && outEnd - to >= 16) {
        const __m128i round = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        const __m128i straight =
            _mm_or_si128(_mm_slli_si128(round, 1), _mm_cvtsi32_si128(static_cast<int>(inHand)));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(straight, round)));
        const unsigned fourInRow = same & (same >> 1) & (same >> 2);
        if ((fourInRow | (same >> 15)) != 0) {
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(bytes), straight);
            const int run = fourInRow != 0 ? std::countr_zero(fourInRow) : 16;
            // Where the run that reaches the last byte starts.
            const unsigned changes = ~same & 0x7FFFu;
            const int start = changes != 0 ? 32 - std::countl_zero(changes) : 0;
            if (run <= 11) {
                const int copies = bytes[run + 4];
                if (outEnd - to >= run + 4 + copies) {
                    storeFirst(to, bytes, run + 4);
                    storeCopies(to + run + 4, bytes[run], copies);
                    to += run + 4 + copies;
                    inHand = from[run + 4];
                    from += run + 5;
                    continue;
                }
            } else if (fourInRow == 0) {
                // At most three equal bytes at the end.
                storeFirst(to, bytes, start);
                to += start;
                inHand = bytes[start];
                from += start;
                continue;
            }
            const int k = (same >> 15) != 0 && start < run ? start : run;
            for (int j = 0; j < k; j++) to[j] = bytes[j];
            to += k;
            from += k;
            inHand = bytes[k];
            atRun = true;
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), straight);
        to += 16;
        inHand = from[15];
        from += 16;
    }
}
#endif

// Eight bytes at a time, while eight are readable and have room: the byte in
// hand and the first seven go out as they are, in one store, when no four
// of them in a row are equal (shorter runs are plain bytes) and the eighth
// differs from the seventh, so that it starts afresh as the next byte in
// hand.  The word that stops them still sends the bytes before its run.
inline void sendEightAtATime(const uint8_t *&from, const uint8_t *readEnd, uint8_t *&to, uint8_t *outEnd,
                             uint64_t &inHand, bool &atRun) {
    int32_t words = static_cast<int32_t>(std::min(readEnd - from, outEnd - to) >> 3);
    for (; words > 0; words--) {
        uint64_t round;
        std::memcpy(&round, from, sizeof round);
        const uint64_t straight = (round << 8) | inHand;
        // Bit 7 of byte j: byte j of the output equals the byte after it.
        const uint64_t diff = straight ^ round;
        constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Fu;
        const uint64_t same = ~(((diff & LOW7) + LOW7) | diff | LOW7);
        const uint64_t fourInRow = same & (same >> 8) & (same >> 16);
        if ((fourInRow | (same >> 63)) != 0) {
            // The bytes before the first run that may reach four
            // go out as they are: none of them is in such a run,
            // and the last of them differs from the one after.
            int k = fourInRow != 0 ? std::countr_zero(fourInRow) >> 3 : 8;
            if ((same >> 63) != 0) {
                // Where the run that reaches the eighth byte starts.
                const uint64_t changes = ~same & 0x0080808080808080u;
                const int start = changes != 0 ? ((63 - std::countl_zero(changes)) >> 3) + 1 : 0;
                if (start < k) k = start;
            }
            for (int j = 0; j < k; j++) to[j] = static_cast<uint8_t>(straight >> (8 * j));
            to += k;
            from += k;
            inHand = (straight >> (8 * k)) & 0xFF;
            atRun = true;
            break;
        }
        std::memcpy(to, &straight, sizeof straight);
        to += 8;
        from += 8;
        inHand = round >> 56;
    }
}

// The output routine.  After four equal bytes the next byte is a count of
// further copies; after the count, run detection starts afresh.  The CRC is
// taken over everything written, once, at the end of the call: off the
// walk's loop, and eight bytes per step.
//
// With Words, the fast paths while no run is pending: the walk's bytes go
// out sixteen or eight at a time where no four in a row are equal.
// Without, the reference: a byte at a time.  Both write the same bytes and
// leave the same state.
template <typename Walk, bool Randomised, bool Words>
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
        if constexpr (Words && !Randomised && std::endian::native == std::endian::little) {
            // While no run is pending, the walk's bytes go out in bulk, as
            // many as the walk's buffer, the output and the block all have
            // room for; where the bulk senders stop, the byte-at-a-time path
            // below goes on.
            if (pendingCount == 0) {
                if (src.walk.taken == src.walk.filled && exhausted - src.bytesTaken > 8) src.walk.refill();
                const uint8_t *from = src.walk.bytes + src.walk.taken;
                const uint8_t *const fromStart = from;
                // The walk's bytes after the one in hand that may go now: in
                // its buffer, and in the block.
                int32_t readable = src.walk.filled - src.walk.taken;
                if (exhausted - src.bytesTaken - 1 < readable) readable = exhausted - src.bytesTaken - 1;
                if (readable < 0) readable = 0;
                const uint8_t *const readEnd = from + readable;
                uint8_t *to = out;
                uint8_t *const outEnd = out + avail;
                uint64_t inHand = static_cast<uint8_t>(lookahead);
                bool atRun = false;
#if KELVO_HAVE_SSE2
                sendSixteenAtATime(from, readEnd, to, outEnd, inHand, atRun);
#endif
                if (!atRun) sendEightAtATime(from, readEnd, to, outEnd, inHand, atRun);
                const int32_t taken = static_cast<int32_t>(from - fromStart);
                if (taken > 0) {
                    avail -= static_cast<uint32_t>(to - out);
                    out = to;
                    lookahead = static_cast<int32_t>(inHand);
                    src.walk.taken += taken;
                    src.bytesTaken += taken;
                    // Stopped for want of room: look again, after a refill
                    // of the walk's buffer if that was it.
                    if (!atRun) continue;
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


// The low-memory links as built: the link of each position, from the
// byte that it holds until then, and the bucket table of the bytes.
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
    fillByteBuckets(s->byteOfBucket, s->cumulativeCounts, s->blockLength);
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

    // The first byte in hand: a fast entry holds the byte before its
    // position, so the block's first byte is the walk's first; a low-memory
    // position's byte is its own, and the block's first is the origin's,
    // before the walk's first.
    int32_t b;
    if (s->lowMemoryMode) {
        buildSmallLinks(s);
        const SmallLinks links = smallLinksOf(s);
        cutCycle(s, links);
        const uint32_t origin = static_cast<uint32_t>(s->originPosition);
        b = links.byteAt(origin, links.read(origin));
    } else {
        cutCycle(s, fastLinksOf(s));
        SegmentWalk<FastLinks> walk = segmentWalkOf(s, fastLinksOf(s));
        b = walk.take();
        walk.storeTo(s);
    }
    if (s->randomisedFlag) {
        resetFlipSequence(s->flipCountdown, s->flipTableIndex);
        b ^= nextFlipMask(s->flipCountdown, s->flipTableIndex);
    }
    s->lookahead = b;
    s->bytesTaken = 1;
    return JX_OK;
}

void emitBlockFast(DecoderState *s) {
    const SegmentWalk<FastLinks> walk = segmentWalkOf(s, fastLinksOf(s));
    if (s->randomisedFlag) emitBlock<SegmentWalk<FastLinks>, true, false>(s, walk);
    else if (s->referencePaths) emitBlock<SegmentWalk<FastLinks>, false, false>(s, walk);
    else emitBlock<SegmentWalk<FastLinks>, false, true>(s, walk);
}

void emitBlockSmall(DecoderState *s) {
    const SegmentWalk<SmallLinks> walk = segmentWalkOf(s, smallLinksOf(s));
    if (s->randomisedFlag) emitBlock<SegmentWalk<SmallLinks>, true, false>(s, walk);
    else if (s->referencePaths) emitBlock<SegmentWalk<SmallLinks>, false, false>(s, walk);
    else emitBlock<SegmentWalk<SmallLinks>, false, true>(s, walk);
}

}  // namespace kelvo
