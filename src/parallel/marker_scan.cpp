// The plain marker scan looks at each byte once.  A 48-bit marker that ends
// in byte j covers byte j - 1 completely, whatever its bit offset, so a table
// indexed by byte j - 1 names the few offsets worth comparing; on coded data
// almost every byte is passed over by that one lookup.  The skipping scan
// looks first at one pair of bytes in four, which every marker covers one
// of, and at single bytes only around a pair that may belong to a marker.

#include "parallel/marker_scan.h"

#include <algorithm>
#include <array>

#include "common/endian.h"
#include "common/format.h"

namespace kelvo {
namespace {

constexpr uint64_t MARKER_MASK = (uint64_t{1} << 48) - 1;

// Bit t of entry b: a marker whose last bit is bit t of the newest byte
// (t = 0 the most significant) has b as its second newest byte.
constexpr std::array<uint8_t, 256> markerEndsBySecondByte = [] {
    std::array<uint8_t, 256> table{};
    for (int t = 0; t < 8; t++) {
        uint64_t placed = BLOCK_MARKER << (7 - t);
        table[(placed >> 8) & 0xFF] = static_cast<uint8_t>(table[(placed >> 8) & 0xFF] | (1u << t));
    }
    return table;
}();

// Bit p of the set: the pair of adjacent bytes p (the first in the high 8
// bits) is one of the four pairs of whole bytes that a marker covers at some
// bit offset.  A marker whose first bit lies in byte a covers bytes a + 1 to
// a + 5 whole, so one of these pairs starts at the one multiple of 4 among
// a + 1 .. a + 4: looking at the pairs at multiples of 4 alone misses no
// marker, and on coded data almost none of them is in the set.
constexpr std::array<uint64_t, 1024> markerPairs = [] {
    std::array<uint64_t, 1024> set{};
    for (int offset = 0; offset < 8; offset++) {
        uint64_t placed = BLOCK_MARKER << (16 - offset);
        for (int k = 1; k <= 4; k++) {
            uint64_t pair = (placed >> (48 - 8 * k)) & 0xFFFF;
            set[pair >> 6] |= uint64_t{1} << (pair & 63);
        }
    }
    return set;
}();

// Bytes [i, result) of the piece end no marker; the byte at result may.
// Markers that end before i have been looked at already; i is at least 8.
[[gnu::always_inline]] inline size_t skipMarkerFreeBytes(const uint8_t *piece, size_t i, size_t length) {
    size_t q = (i - 5 + 3) & ~size_t{3};
    // Two pairs a word.
    for (; q + 8 <= length; q += 8) {
        uint64_t word = loadBe64(piece + q);
        uint32_t first = static_cast<uint32_t>(word >> 48);
        uint32_t second = static_cast<uint32_t>(word >> 16) & 0xFFFF;
        uint64_t a = markerPairs[first >> 6] >> (first & 63);
        uint64_t b = markerPairs[second >> 6] >> (second & 63);
        if (((a | b) & 1) == 0) continue;
        return std::max(i, q + ((a & 1) ? 1 : 5));
    }
    for (; q + 1 < length; q += 4) {
        uint32_t pair = (uint32_t{piece[q]} << 8) | piece[q + 1];
        // A marker with this pair ends in byte q + 1 or later.
        if ((markerPairs[pair >> 6] >> (pair & 63)) & 1) return std::max(i, q + 1);
    }
    // Every marker that ends before byte q + 1 has a pair looked at.
    return std::min(std::max(i, q + 1), length);
}

// Reports the lowest pending marker of byte nextByte - 1.
bool takePending(MarkerScan *scan, uint64_t *markerBit) {
    int t = __builtin_ctz(scan->pendingEnds);
    scan->pendingEnds &= scan->pendingEnds - 1;
    *markerBit = (scan->nextByte - 1) * 8 + static_cast<uint64_t>(t) - 47;
    return true;
}

}  // namespace

void startMarkerScan(MarkerScan *scan, uint64_t fromBit) {
    scan->nextByte = fromBit / 8;
    scan->window = 0;
    scan->floorBit = fromBit;
    scan->pendingEnds = 0;
}

namespace {

// With `skip`, the bytes in which no marker can end are passed over.
template <bool skip>
bool scanPiece(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit) {
    if (scan->pendingEnds != 0) return takePending(scan, markerBit);
    uint64_t window = scan->window;
    const uint8_t *p = piece;
    const uint8_t *const end = piece + length;
    // One byte at a time until the window can be taken from the piece, and
    // after each skip through the bytes in which a marker it met may end.
    const uint8_t *stepUntil = piece + std::min<size_t>(length, 8);
    for (;;) {
        const uint8_t *const stop = skip && end - stepUntil >= 32 ? stepUntil : end;
        while (p < stop) {
            window = (window << 8) | *p++;
            uint32_t candidates = markerEndsBySecondByte[(window >> 8) & 0xFF];
            if (candidates == 0) continue;
            uint32_t found = 0;
            for (uint32_t c = candidates; c != 0; c &= c - 1) {
                int t = __builtin_ctz(c);
                if (((window >> (7 - t)) & MARKER_MASK) == BLOCK_MARKER) found |= 1u << t;
            }
            if (found == 0) continue;
            // Markers that would begin before the floor (in bytes never
            // looked at, or before the point the scan was asked to start
            // from) are not markers of this scan.
            uint64_t endBits = (scan->nextByte + static_cast<uint64_t>(p - piece) - 1) * 8;
            for (uint32_t c = found; c != 0; c &= c - 1) {
                int t = __builtin_ctz(c);
                if (endBits + static_cast<uint64_t>(t) < scan->floorBit + 47) found &= ~(1u << t);
            }
            if (found == 0) continue;
            scan->nextByte += static_cast<uint64_t>(p - piece);
            scan->window = window;
            scan->pendingEnds = found;
            return takePending(scan, markerBit);
        }
        if (p == end) break;
        p = piece + skipMarkerFreeBytes(piece, static_cast<size_t>(p - piece), length);
        window = loadBe64(p - 8);
        stepUntil = std::min(p + 6, end);
    }
    scan->nextByte += length;
    scan->window = window;
    return false;
}

}  // namespace

bool findNextMarker(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit) {
    return scanPiece<true>(scan, piece, length, markerBit);
}

bool findNextMarkerPlain(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit) {
    return scanPiece<false>(scan, piece, length, markerBit);
}

}  // namespace kelvo
