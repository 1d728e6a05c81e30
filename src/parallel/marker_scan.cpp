// The marker scan looks at each byte once.  A 48-bit marker that ends in
// byte j covers byte j - 1 completely, whatever its bit offset, so a table
// indexed by byte j - 1 names the few offsets worth comparing; on coded data
// almost every byte is passed over by that one lookup.

#include "parallel/marker_scan.h"

#include <array>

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

bool findNextMarker(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit) {
    if (scan->pendingEnds != 0) return takePending(scan, markerBit);
    uint64_t window = scan->window;
    const uint8_t *p = piece;
    const uint8_t *const end = piece + length;
    while (p < end) {
        window = (window << 8) | *p++;
        uint32_t candidates = markerEndsBySecondByte[(window >> 8) & 0xFF];
        if (candidates == 0) continue;
        uint32_t found = 0;
        for (uint32_t c = candidates; c != 0; c &= c - 1) {
            int t = __builtin_ctz(c);
            if (((window >> (7 - t)) & MARKER_MASK) == BLOCK_MARKER) found |= 1u << t;
        }
        if (found == 0) continue;
        // Markers that would begin before the floor (in bytes never looked
        // at, or before the point the scan was asked to start from) are not
        // markers of this scan.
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
    scan->nextByte += length;
    scan->window = window;
    return false;
}

}  // namespace kelvo
