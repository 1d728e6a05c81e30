// Finds every block marker of a compressed stream, at whatever bit position
// it stands, without decoding anything before it.  The bytes come piece by
// piece; a marker that spans two pieces is found all the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

struct MarkerScan {
    uint64_t nextByte;    // input offset of the next byte to look at
    uint64_t window;      // the bytes looked at last, the newest in bits 0-7
    uint64_t floorBit;    // markers starting before this bit are not reported
    uint32_t pendingEnds; // markers ending in byte nextByte - 1 not yet reported, by bit
};

// Starts looking for markers that begin at or after bit `fromBit`.
void startMarkerScan(MarkerScan *scan, uint64_t fromBit);

// Looks at bytes [scan->nextByte, scan->nextByte + length), which `piece`
// holds, up to the first marker.  True with the marker's first bit in
// *markerBit; false once the whole piece has been looked at.  Markers come
// in increasing order.
bool findNextMarker(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit);
// The same, looking at every byte: the reference that findNextMarker, which
// passes over most bytes without a look, must match.
bool findNextMarkerPlain(MarkerScan *scan, const uint8_t *piece, size_t length, uint64_t *markerBit);

// Every marker that starts before this bit has been reported (or is pending).
inline uint64_t markerScanHorizon(const MarkerScan *scan) {
    uint64_t bits = scan->nextByte * 8;
    return bits > 47 ? bits - 47 : 0;
}

}  // namespace kelvo
