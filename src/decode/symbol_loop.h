// A block's symbols: Huffman codes, then zero runs and move-to-front ranks,
// back into the block's transformed bytes.  This is the innermost loop of
// decompression, built once for each way of keeping the move-to-front list
// (the Mtf parameter: front() gives the entry at the front, fetch(rank)
// takes the entry at a position and moves it to the front, and save()
// leaves the list in the state's store, and adds the fetches from below
// its first row to deepFetches, when the loop stops).  Each file
// that builds it has its own copy, so that one may build it for other
// instructions than the rest of the library.
//
// The loop reads through a local 64-bit window: the bits left in bitBuffer
// followed by input bytes that it has only looked at.  A byte counts as
// taken once one of its bits is used, so the input is consumed exactly as by
// the byte-at-a-time reader, and the bytes after a stream stay unread.  With
// the block's lookup bits at hand a code takes one table lookup, and so do a
// run's digits together with the rank that follows them when they all lie
// in those bits: whether the next symbol is a digit or a rank follows the
// data, and a branch on it would miss often.  A longer code goes by the
// limit comparisons with all its bits at hand; any code near the end of the
// input goes on bit by bit against the limit row, and can stop between any
// two bits.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "decode/bit_reader.h"
#include "decode/decode.h"
#include "common/format.h"

namespace kelvo {
namespace {

// The window of not yet used bits, right-aligned in `bits`.
struct BitWindow {
    uint64_t bits;
    int count;
    const uint8_t *next;
    const uint8_t *end;
};

enum CodeResult : int32_t {
    CODE_SUSPENDED_BEFORE = -1,  // the input ran dry before the code's first bits
    CODE_SUSPENDED_INSIDE = -2,  // ... or between two of its bits
    CODE_TOO_LONG = -3,
};

// The limit comparisons, one bit at a time, for a code whose first
// s->codeBits bits are in s->codeValue.
int32_t finishCode(BitWindow &w, DecoderState *s) {
    const int table = s->currentTable;
    const int32_t *limit = s->limitTable[table];
    int32_t codeBits = s->codeBits, codeValue = s->codeValue;
    int32_t result;
    for (;;) {
        if (codeValue <= limit[codeBits]) {
            result = s->symbolPermutation[table][codeValue - s->baseTable[table][codeBits]];
            break;
        }
        // Lengths that do not form a complete code let a code run on past
        // the longest length; no code is longer than the limit.
        if (codeBits == CODE_LENGTH_LIMIT) {
            result = CODE_TOO_LONG;
            break;
        }
        if (w.count == 0) {
            refillWindow(w.bits, w.count, w.next, w.end);
            if (w.count == 0) {
                result = CODE_SUSPENDED_INSIDE;
                break;
            }
        }
        w.count--;
        codeBits++;
        codeValue = (codeValue << 1) | (static_cast<int32_t>(w.bits >> w.count) & 1);
    }
    s->codeBits = codeBits;
    s->codeValue = codeValue;
    return result;
}

// A fresh code that the lookup did not settle: it is longer than
// the block's lookup bits, or fewer bits than that are left.
[[gnu::noinline]] int32_t slowCode(BitWindow &w, DecoderState *s, bool lookupMissed) {
    int shortest = s->shortestCodeLength[s->currentTable];
    int codeBits = shortest;
    if (lookupMissed && shortest <= s->lookupBits) {
        codeBits = s->lookupBits;  // no length up to here ends the code
    } else if (w.count < shortest) {
        s->codeBits = shortest;
        return CODE_SUSPENDED_BEFORE;
    }
    s->codeBits = codeBits;
    s->codeValue = static_cast<int32_t>(w.bits >> (w.count - codeBits)) & ((1 << codeBits) - 1);
    w.count -= codeBits;
    return finishCode(w, s);
}

// The same on a copy of the loop's window, whose address then never
// leaves the loop, so that the window stays in registers.
inline int32_t finishCodeOf(BitWindow &w, DecoderState *s) {
    BitWindow copy = w;
    const int32_t result = finishCode(copy, s);
    w = copy;
    return result;
}

inline int32_t slowCodeOf(BitWindow &w, DecoderState *s, bool lookupMissed) {
    BitWindow copy = w;
    const int32_t result = slowCode(copy, s, lookupMissed);
    w = copy;
    return result;
}

// A 32-bit entry (the fast mode's) holds the byte and how many equal bytes
// came before it in the block, its place among them; the links are made
// from that.  A 16-bit entry holds the byte alone.
template <typename Entry>
inline Entry entryOf(uint8_t b, int32_t rank) {
    if constexpr (sizeof(Entry) == 4) return static_cast<Entry>(b | (static_cast<uint32_t>(rank) << 8));
    else return static_cast<Entry>(b);
}

// How many entries of a run are written without regard to its length.
constexpr int32_t RUN_FILL_AHEAD = 16;

// The first RUN_FILL_AHEAD entries of a run of b whose first place is rank.
template <typename Entry>
inline void fillAhead(Entry *to, uint8_t b, int32_t rank) {
#if KELVO_HAVE_SSE2
    if constexpr (sizeof(Entry) == 4) {
        __m128i e = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(entryOf<Entry>(b, rank))),
                                  _mm_setr_epi32(0, 1 << 8, 2 << 8, 3 << 8));
        const __m128i step = _mm_set1_epi32(4 << 8);
        for (int k = 0; k < RUN_FILL_AHEAD; k += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + k), e);
            e = _mm_add_epi32(e, step);
        }
    } else {
        // Two entries per 32-bit lane: a 16-bit broadcast may go through a
        // 16-bit store and a wider reload, which waits for the store.
        const __m128i e = _mm_set1_epi32(static_cast<int32_t>(0x00010001u * b));
        for (int k = 0; k < RUN_FILL_AHEAD; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i *>(to + k), e);
    }
#else
    for (int32_t k = 0; k < RUN_FILL_AHEAD; k++) to[k] = entryOf<Entry>(b, rank + k);
#endif
}

// The entries of a run of b from RUN_FILL_AHEAD on, up to `run`, where the
// block has room for `room` entries from `to`: RUN_FILL_AHEAD at a time
// while they fit that room, then one by one.
template <typename Entry>
inline void fillRestOfRun(Entry *to, uint8_t b, int32_t rank, int32_t run, int32_t room) {
    int32_t k = RUN_FILL_AHEAD;
    for (; k < run && k + RUN_FILL_AHEAD <= room; k += RUN_FILL_AHEAD) fillAhead(to + k, b, rank + k);
    for (; k < run; k++) to[k] = entryOf<Entry>(b, rank + k);
}

// The fast path for a run's digits and the rank after them when their
// codes all lie in the lookup bits at hand (event, from
// runEvents, is not 0): all of them in one go, with no branch on which of
// them there are.  A missing rank flushes a run of none and fetches
// position 0, which leaves the list as it is.  Taken (true) only when all
// of the codes are in this group and the block has room for whatever they
// write; otherwise nothing changes (false) and they go one by one, which
// finds any fault at the code that makes it.
template <typename Mtf, typename Entry>
[[gnu::always_inline]] inline bool takeRunEvent(DecoderState *s, Mtf &mtf, Entry *block, uint32_t event,
                                                BitWindow &w, int32_t &context, int32_t &blockLength,
                                                int32_t &runTotal, int32_t &runWeight, int32_t &groupRemaining,
                                                int32_t &symbol) {
    const int32_t digits = static_cast<int32_t>(event >> RUN_EVENT_DIGITS_SHIFT) & 0xF;
    const int32_t ranked = static_cast<int32_t>(event >> RUN_EVENT_RANK_FLAG_SHIFT) & 1;
    const int64_t weight = runWeight;
    const int64_t total =
        runTotal + static_cast<int64_t>((event >> RUN_EVENT_VALUE_SHIFT) & RUN_EVENT_VALUE_MASK) * weight;
    const int32_t room = s->blockCapacity - blockLength;
    if (digits + ranked - 1 <= groupRemaining && total + ranked <= room && room >= RUN_FILL_AHEAD) {
        w.count -= static_cast<int32_t>(event & RUN_EVENT_LENGTH_MASK);
        const int32_t run = static_cast<int32_t>(total) & -ranked;
        const uint8_t front = mtf.front();
        const int32_t rank = s->byteCounts[front];
        s->byteCounts[front] = rank + run;
        Entry *to = block + blockLength;
        fillAhead(to, front, rank);
        if (run > RUN_FILL_AHEAD) fillRestOfRun(to, front, rank, run, room);
        blockLength += run;
        const int rankPosition = static_cast<int>(event >> RUN_EVENT_RANK_SHIFT) & 0xFF;
        symbol = ranked ? rankPosition + 1 : static_cast<int32_t>(event >> RUN_EVENT_LAST_DIGIT_SHIFT);
        const uint8_t b = mtf.fetch(rankPosition);
        block[blockLength] = entryOf<Entry>(b, s->byteCounts[b]);
        s->byteCounts[b] += ranked;
        blockLength += ranked;
        runTotal = static_cast<int32_t>(total) & (ranked - 1);
        runWeight = ranked ? 1 : static_cast<int32_t>(weight << digits);
        context = ranked ? DSTATE_CODE : DSTATE_RUN_CODE;
        groupRemaining -= digits + ranked - 1;
        return true;
    }
    return false;
}

// The event of one code of `symbol`, a digit or a rank, without its length.
inline uint32_t loneCodeEvent(int32_t symbol) {
    if (symbol <= RUN_DIGIT_2)
        return (1u << RUN_EVENT_DIGITS_SHIFT) | (static_cast<uint32_t>(symbol + 1) << RUN_EVENT_VALUE_SHIFT);
    return (1u << RUN_EVENT_RANK_FLAG_SHIFT) | (static_cast<uint32_t>(symbol - 1) << RUN_EVENT_RANK_SHIFT);
}

// The lookups of a table of the block: its run events, and its code pairs
// where the block's lookups are narrow (nullptr where they are wide).
template <int LookupBits>
inline const uint32_t *runEventsOf(const DecoderState *s, int table) {
    if constexpr (LookupBits == WIDE_LOOKUP_BITS) return s->lookups.wide.runEvents[table];
    else return s->lookups.narrow.runEvents[table];
}
inline const uint32_t *runEventsOf(const DecoderState *s, int table) {
    return s->lookupBits == WIDE_LOOKUP_BITS ? runEventsOf<WIDE_LOOKUP_BITS>(s, table)
                                             : runEventsOf<CODE_LOOKUP_BITS>(s, table);
}
inline const uint32_t *codePairsOf(const DecoderState *s, int table) {
    return s->lookupBits == WIDE_LOOKUP_BITS ? nullptr : s->lookups.narrow.codePairs[table];
}

// The event of the lone code at the front of `peek`, its CODE_LENGTH_LIMIT
// next bits, with its length in `length`: the limit comparisons of
// finishCode from codeBits bits on (no shorter length ends the code), with
// every bit at hand.  0 for a code that is too long, and the end symbol.
inline uint32_t eventByLimits(const DecoderState *s, uint32_t peek, int codeBits, int &length) {
    const int table = s->currentTable;
    const int32_t *const limit = s->limitTable[table];
    int32_t codeValue = static_cast<int32_t>(peek >> (CODE_LENGTH_LIMIT - codeBits));
    while (codeValue > limit[codeBits]) {
        if (codeBits == CODE_LENGTH_LIMIT) return 0;
        codeBits++;
        codeValue = static_cast<int32_t>(peek >> (CODE_LENGTH_LIMIT - codeBits));
    }
    const int32_t symbol = s->symbolPermutation[table][codeValue - s->baseTable[table][codeBits]];
    length = codeBits;
    if (symbol == s->blockEndSymbol) return 0;
    return loneCodeEvent(symbol);
}

// The event of the first code alone of the bits `peek`, where the event of
// their first LookupBits runs past the group; that code is no end symbol
// and lies in those bits, as their event is not 0.
template <int LookupBits>
inline uint32_t firstCodeEvent(const DecoderState *s, uint32_t peek, int &length) {
    if constexpr (LookupBits == WIDE_LOOKUP_BITS) {
        return eventByLimits(s, peek, s->shortestCodeLength[s->currentTable], length);
    } else {
        const uint32_t code =
            s->lookups.narrow.codePairs[s->currentTable][peek >> (CODE_LENGTH_LIMIT - LookupBits)] & 0xFFFF;
        length = static_cast<int>(code >> CODE_LOOKUP_SHIFT);
        return loneCodeEvent(static_cast<int32_t>(code & CODE_LOOKUP_SYMBOL_MASK));
    }
}

// The event of the code at the front of the bits `peek`, which the lookup
// of their first LookupBits has none for: a longer code, or in narrow
// tables also the end symbol (0, as for a code that is too long).
template <int LookupBits>
inline uint32_t longCodeEvent(const DecoderState *s, uint32_t peek, int &length) {
    const int table = s->currentTable;
    if constexpr (LookupBits == CODE_LOOKUP_BITS) {
        if (s->lookups.narrow.codePairs[table][peek >> (CODE_LENGTH_LIMIT - LookupBits)] != 0) return 0;
    }
    return eventByLimits(s, peek, std::max(s->shortestCodeLength[table], LookupBits), length);
}

// takeRunEvent over and over, with only the values that it changes in
// locals: a code longer than the lookup, or the first of an event that runs
// past its group, is taken alone.  It stops before the end symbol, a code
// that is too long, an event that might not fit well inside the block, and
// near the end of the input, which the caller then takes or refuses one code
// at a time; true when it stops at the end of the block's last group, where
// the caller finds the fault.
template <int LookupBits, typename Mtf, typename Entry>
[[gnu::always_inline]] inline bool takeRunEvents(DecoderState *s, Mtf &mtf, Entry *block, const uint32_t *&events,
                                                 BitWindow &w, int32_t &context, int32_t &blockLengthOut,
                                                 int32_t &runTotalOut, int32_t &runWeightOut,
                                                 int32_t &groupRemainingOut) {
    // The window's bits left-aligned here, so that a lookup takes a fixed
    // shift; the bits after the first count are those of the next input
    // bytes or 0.
    int count = w.count;
    uint64_t bits = count == 0 ? 0 : w.bits << (64 - count);
    const uint8_t *next = w.next;
    const uint8_t *const end = w.end;
    const uint32_t *table = events;
    int32_t blockLength = blockLengthOut;
    int64_t runTotal = runTotalOut;
    int64_t runWeight = runWeightOut;
    int32_t groupRemaining = groupRemainingOut;
    // Past this, a run and the entries written ahead of it might not fit.
    const int64_t fillLimit = s->blockCapacity - RUN_FILL_AHEAD;
    int32_t *const counts = s->byteCounts;
    bool took = false, lastGroupEnded = false;
    for (;;) {
        // Every code lies in the bits at hand; topping them up only below
        // that takes the fewest refills (and the branch on it misses least).
        static_assert(CODE_LENGTH_LIMIT <= 32, "the window is topped up to 56 bits or more");
        if (count < CODE_LENGTH_LIMIT) {
            if (end - next < 8) break;
            // The bytes that fit, up to at least 56 bits.
            bits |= loadBe64(next) >> count;
            next += (63 - count) >> 3;
            count |= 56;
        }
        const uint32_t peek = static_cast<uint32_t>(bits >> (64 - LookupBits));
        uint32_t event = table[peek];
        int length = static_cast<int>(event & RUN_EVENT_LENGTH_MASK);
        if (event == 0) {
            event = longCodeEvent<LookupBits>(s, static_cast<uint32_t>(bits >> (64 - CODE_LENGTH_LIMIT)), length);
        } else if (LookupBits == WIDE_LOOKUP_BITS && event == RUN_EVENT_END) {
            break;
        } else if (static_cast<int32_t>((event >> RUN_EVENT_DIGITS_SHIFT) & 0xF) +
                       static_cast<int32_t>((event >> RUN_EVENT_RANK_FLAG_SHIFT) & 1) - 1 >
                   groupRemaining) {
            // The group ends inside the event: its first code alone.
            event = firstCodeEvent<LookupBits>(s, static_cast<uint32_t>(bits >> (64 - CODE_LENGTH_LIMIT)), length);
        }
        const int32_t digits = static_cast<int32_t>(event >> RUN_EVENT_DIGITS_SHIFT) & 0xF;
        const int32_t ranked = static_cast<int32_t>(event >> RUN_EVENT_RANK_FLAG_SHIFT) & 1;
        const int32_t symbols = digits + ranked - 1;  // after the first
        const int64_t total =
            runTotal + static_cast<int64_t>((event >> RUN_EVENT_VALUE_SHIFT) & RUN_EVENT_VALUE_MASK) * runWeight;
        if (event == 0 || symbols > groupRemaining || total + blockLength > fillLimit) break;
        // The new values first, so that fewer are live through the stores.
        count -= length;
        bits <<= length;
        groupRemaining -= symbols;
        const int32_t run = static_cast<int32_t>(total) & -ranked;
        runTotal = total & (ranked - 1);
        runWeight = ranked ? 1 : runWeight << digits;
        const uint8_t front = mtf.front();
        const int32_t rank = counts[front];
        counts[front] = rank + run;
        Entry *to = block + blockLength;
        fillAhead(to, front, rank);
        if (run > RUN_FILL_AHEAD) fillRestOfRun(to, front, rank, run, s->blockCapacity - blockLength);
        blockLength += run;
        const uint8_t b = mtf.fetch(static_cast<int>(event >> RUN_EVENT_RANK_SHIFT) & 0xFF);
        block[blockLength] = entryOf<Entry>(b, counts[b]);
        counts[b] += ranked;
        blockLength += ranked;
        took = true;
        if (groupRemaining == 0) {
            if (s->groupNumber + 1 >= s->selectorCount) {
                lastGroupEnded = true;
                break;
            }
            s->groupNumber++;
            s->currentTable = s->groupTable[s->groupNumber];
            table = runEventsOf<LookupBits>(s, s->currentTable);
            groupRemaining = GROUP_SIZE;
        }
        groupRemaining--;
    }
    w.bits = count == 0 ? 0 : bits >> (64 - count);
    w.count = count;
    w.next = next;
    events = table;
    blockLengthOut = blockLength;
    runTotalOut = static_cast<int32_t>(runTotal);
    runWeightOut = static_cast<int32_t>(runWeight);
    groupRemainingOut = groupRemaining;
    // Within a run its weight has doubled at least once.
    if (took) context = runWeight > 1 ? DSTATE_RUN_CODE : DSTATE_CODE;
    return lastGroupEnded;
}

// With Lookups, the fast paths: a code in one table lookup, two codes in
// one (codePairs), or a run's digits and the rank after them in one
// (runEvents), whenever the bits for them are at hand.  Without, the
// reference: every code bit by bit against the limit row, one symbol at a
// time.  Both give the same entries, faults and input taken.
template <bool Lookups, typename Mtf, typename Entry>
int decodeSymbolsInto(DecoderState *s, Entry *block) {
    JxStream *strm = s->owner;
    const uint8_t *const inStart = strm->nextIn;
    BitWindow w{s->bitBuffer, s->bitCount, inStart, inStart + strm->availIn};

    // Only what changes with every symbol lives in locals; the rest stays
    // in the state, so that the loop's values fit the registers.
    //
    // context is the kind of code being read: DSTATE_FIRST_CODE,
    // DSTATE_RUN_CODE or DSTATE_CODE; the low bit is added on the way out.
    int32_t context = s->decodeState & ~1;
    int32_t codeBits = s->codeBits;  // of the code just read
    int32_t symbol;
    int32_t blockLength = s->blockLength;
    // Outside a run, runTotal is 0 and runWeight 1, so that a run's digits
    // add to them alike whether or not a run was under way.
    const bool inRun = context == DSTATE_RUN_CODE;
    int32_t runTotal = inRun ? s->runTotal : 0;
    int32_t runWeight = inRun ? s->runWeight : 1;
    int32_t groupRemaining = s->groupRemaining;
    const uint32_t *pairs = codePairsOf(s, s->currentTable);
    const uint32_t *events = runEventsOf(s, s->currentTable);
    const int lookupBits = s->lookupBits;
    // A code read with the one before it, waiting for its turn (its lookup
    // entry), or 0.  It is always in the same group.
    uint32_t second = 0;

    int result = JX_OK;
    bool blockDone = false;
    Mtf mtf(s);

    if (s->decodeState & 1) {
        // Resuming between two bits of a code.
        symbol = finishCodeOf(w, s);
        codeBits = s->codeBits;
        if (symbol < 0) goto stopped;
        goto dispatch;
    }

    for (;;) {
        if (second != 0) {
            codeBits = static_cast<int32_t>(second >> CODE_LOOKUP_SHIFT);
            w.count -= codeBits;
            symbol = static_cast<int32_t>(second & CODE_LOOKUP_SYMBOL_MASK);
            second = 0;
            goto dispatch;
        }
        if (Lookups) {
            const bool lastGroupEnded =
                lookupBits == WIDE_LOOKUP_BITS
                    ? takeRunEvents<WIDE_LOOKUP_BITS>(s, mtf, block, events, w, context, blockLength, runTotal,
                                                      runWeight, groupRemaining)
                    : takeRunEvents<CODE_LOOKUP_BITS>(s, mtf, block, events, w, context, blockLength, runTotal,
                                                      runWeight, groupRemaining);
            pairs = codePairsOf(s, s->currentTable);
            if (lastGroupEnded) {
                symbol = 0;
                goto nextGroup;
            }
        }
        if (w.count < 32) refillWindow(w.bits, w.count, w.next, w.end);
        {
            bool missed = false;
            if (Lookups && w.count >= lookupBits) {
                uint32_t peek = static_cast<uint32_t>(w.bits >> (w.count - lookupBits)) & ((1u << lookupBits) - 1);
                const uint32_t event = events[peek];
                if (event != 0 && event != RUN_EVENT_END &&
                    takeRunEvent(s, mtf, block, event, w, context, blockLength, runTotal,
                                               runWeight, groupRemaining, symbol))
                    goto nextGroup;
                // Wide lookups have no pairs: the code goes bit by bit, from
                // past the lookup's bits when they end no code.
                if (pairs == nullptr) {
                    missed = event == 0;
                } else {
                    const uint32_t pair = pairs[peek];
                    if (pair != 0) {
                        codeBits = static_cast<int32_t>((pair & 0xFFFF) >> CODE_LOOKUP_SHIFT);
                        w.count -= codeBits;
                        symbol = static_cast<int32_t>(pair & CODE_LOOKUP_SYMBOL_MASK);
                        // The next code is known too, if it lies in this group.
                        if (groupRemaining > 0) second = pair >> 16;
                        goto dispatch;
                    }
                    missed = true;
                }
            }
            symbol = slowCodeOf(w, s, missed);
            codeBits = s->codeBits;
            if (symbol < 0) goto stopped;
        }

    dispatch:
        if (context == DSTATE_RUN_CODE) {
            if (symbol <= RUN_DIGIT_2) goto runDigit;
            // The run is complete; its byte is the one at the front of the list.
            uint8_t b = mtf.front();
            const int32_t rank = s->byteCounts[b];
            s->byteCounts[b] += runTotal;
            // Most runs are short: the first RUN_FILL_AHEAD entries go in
            // whatever the run's length, in a fixed number of stores with no
            // branch on it, while the block has room for them.  Those past
            // the run are written over by the entries after it, or lie past
            // the block's end and are never read.
            Entry *to = block + blockLength;
            const int32_t room = s->blockCapacity - blockLength;
            if (room >= RUN_FILL_AHEAD) {
                fillAhead(to, b, rank);
                if (runTotal > RUN_FILL_AHEAD) fillRestOfRun(to, b, rank, runTotal, room);
            } else {
                for (int32_t k = 0; k < runTotal; k++) to[k] = entryOf<Entry>(b, rank + k);
            }
            blockLength += runTotal;
            runTotal = 0;
            runWeight = 1;
        }
        if (symbol == s->blockEndSymbol) {
            blockDone = true;
            break;
        }
        if (symbol <= RUN_DIGIT_2) {
            runTotal = 0;
            runWeight = 1;
            goto runDigit;
        }
        {
            if (blockLength >= s->blockCapacity) {
                result = JX_DATA_ERROR;
                break;
            }
            uint8_t b = mtf.fetch(symbol - 1);
            block[blockLength++] = entryOf<Entry>(b, s->byteCounts[b]++);
            context = DSTATE_CODE;
            goto nextGroup;
        }

    runDigit:
        runTotal += runWeight << symbol;
        runWeight <<= 1;
        // Refused as soon as it cannot fit, so neither value can wrap.
        if (runTotal > s->blockCapacity - blockLength) {
            result = JX_DATA_ERROR;
            break;
        }
        context = DSTATE_RUN_CODE;

    nextGroup:
        if (groupRemaining == 0) {
            // More groups than the block has selectors for.
            if (++s->groupNumber >= s->selectorCount) {
                result = JX_DATA_ERROR;
                codeBits = 0;  // the failing read is that of a fresh code
                break;
            }
            groupRemaining = GROUP_SIZE;
            s->currentTable = s->groupTable[s->groupNumber];
            pairs = codePairsOf(s, s->currentTable);
            events = runEventsOf(s, s->currentTable);
        }
        groupRemaining--;
        continue;

    stopped:
        if (symbol == CODE_TOO_LONG) result = JX_DATA_ERROR;
        break;
    }

    // Hand the input back: bytes whose bits were all left unused are not
    // taken, except after running dry, when every byte has gone into
    // bitBuffer as the byte-at-a-time reader would have put it.
    bool suspended = symbol == CODE_SUSPENDED_BEFORE || symbol == CODE_SUSPENDED_INSIDE;
    size_t peeked = static_cast<size_t>(w.next - inStart);
    size_t untouched = suspended ? 0 : std::min(peeked, static_cast<size_t>(w.count / 8));
    w.count -= static_cast<int>(8 * untouched);
    s->bitBuffer = static_cast<uint32_t>(w.bits >> (8 * untouched));
    s->bitCount = w.count;
    size_t taken = peeked - untouched;
    strm->nextIn = inStart + taken;
    strm->availIn -= static_cast<unsigned>(taken);
    strm->totalIn += static_cast<unsigned>(taken);

    // A phase's low bit: the code went on past the table's shortest length.
    const int table = s->currentTable;
    int32_t shortest = s->shortestCodeLength[table];
    bool pastShortest = suspended ? symbol == CODE_SUSPENDED_INSIDE : codeBits > shortest;
    s->decodeState = context | (pastShortest ? 1 : 0);
    s->codeBits = symbol == CODE_SUSPENDED_BEFORE ? shortest : codeBits;
    s->blockLength = blockLength;
    s->runTotal = runTotal;
    s->runWeight = runWeight;
    s->groupRemaining = groupRemaining;
    mtf.save(s);

    if (blockDone) return prepareOutput(s);
    return result;
}

}  // namespace
}  // namespace kelvo
