// Candidates live in a ring of `window` entries: candidate i is found only
// once the walker has passed candidate i - window, so the walker never waits
// on more than the window and a slot's output buffer is free when its next
// candidate comes.
//
// Candidates are found in order at the scan's frontier, by one thread at a
// time and a piece at a time, outside the lock.  Ahead of the frontier,
// threads with nothing else to do scan regions of the input on their own
// and keep the markers they find; the frontier passes such a region by
// taking its list, so that many threads share the looking and none waits
// long for a candidate.  The walker helps while it waits, and a worker done
// with one candidate usually finds the next one waiting.  The frontier does
// not look inside a block the walker has taken (a pattern there is no
// candidate), so a walk on one thread looks at little more than the blocks'
// first bits.  A worker does not decode a candidate that lies inside a block
// already shown intact.

#include "blocks/walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "blocks/block_decoder.h"
#include "blocks/block_list.h"
#include "common/crc.h"
#include "common/format.h"
#include "common/hooks.h"
#include "parallel/marker_scan.h"

namespace kelvo {
namespace {

constexpr uint64_t NO_BIT = ~uint64_t{0};
// Outcomes looked back at before a candidate is decoded, for one that
// already covers it.
constexpr int COVER_LOOKBACK = 64;
// Candidates ahead of the walker per worker: with the bytes kept (salvage),
// each holds a block's output; without, only its outcome.
constexpr int WINDOW_KEEPING = 2;
constexpr int WINDOW_DISCARDING = 16;
// Bytes the frontier looks at between two looks at the outcomes: the walker
// scanning there takes up a finished candidate after at most this.
constexpr size_t SCAN_PIECE = 256 * 1024;
// Regions scanned ahead of the frontier: their size, the markers one keeps
// (a region with more is left to the frontier), and how many may be kept
// per worker.
constexpr uint64_t REGION_BYTES = 256 * 1024;
constexpr int REGION_MARKERS = 64;
constexpr int REGIONS_PER_WORKER = 4;
// Bytes a marker that begins in a region may reach beyond it.
constexpr uint64_t MARKER_TAIL_BYTES = 6;

struct Candidate {
    uint64_t bit;
    bool done;
    BlockOutcome outcome;
    GrowBuffer out;
};

enum class RegionState : uint8_t { EMPTY, SCANNING, READY };

struct Region {
    uint64_t number;
    RegionState state;
    bool dense;       // held more markers than it keeps
    int count;
    uint64_t bits[REGION_MARKERS];
};

struct Engine {
    InputView view;
    const WalkSettings *settings;
    JxStream hooks;
    bool keepOutput;
    int window;
    Candidate *ring;
    Region *regions;
    int regionCount;        // 0: no region is scanned ahead
    uint64_t regionBytes;
    uint64_t baseByte;      // where region 0 begins
    uint64_t scanEndByte;

    std::mutex lock;
    std::condition_variable workReady;    // workers: a candidate to take, the frontier free, or stop
    std::condition_variable resultReady;  // walker: a candidate is done, the frontier free or done
    uint64_t frontBit;      // every marker that begins before it has been found (or is inside a taken block)
    uint64_t nextRegion;    // the next region to scan ahead
    bool scanning;          // a thread is scanning at the frontier, without the lock
    bool scanDone;
    uint64_t produced;      // candidates found so far
    uint64_t taken;         // candidates below this are being decoded or done
    uint64_t cursor;        // the walker has passed every candidate below this
    uint64_t acceptedEnd;   // the end of the last block the walker took
    bool stopping;
    int liveWorkers;

    BlockDecoder *decoders;  // one per worker, and the walker's own at the end
    int workerCount;
    std::thread threads[JX_PARALLEL_THREADS_MAX];
};

Candidate &slotOf(Engine *e, uint64_t i) { return e->ring[i % static_cast<uint64_t>(e->window)]; }

uint64_t regionOf(const Engine *e, uint64_t bit) { return (bit / 8 - e->baseByte) / e->regionBytes; }
uint64_t regionStartByte(const Engine *e, uint64_t r) { return e->baseByte + r * e->regionBytes; }
Region &regionSlot(Engine *e, uint64_t r) { return e->regions[r % static_cast<uint64_t>(e->regionCount)]; }

// The first marker that begins in bits [from, beforeBit) of the bytes
// [from / 8, stopByte), looking at no more than `most` bytes.  *next
// receives the bit from which the search goes on: past the marker, at
// beforeBit when the bytes held none, else where the search stopped.
bool findMarkerFrom(const Engine *e, uint64_t from, uint64_t beforeBit, uint64_t stopByte, uint64_t most,
                    uint64_t *bit, uint64_t *next) {
    uint64_t first = from / 8;
    uint64_t limit = first >= stopByte || stopByte - first <= most ? stopByte : first + most;
    MarkerScan scan;
    startMarkerScan(&scan, from);
    if (first < limit &&
        findNextMarker(&scan, e->view.bytes + (first - e->view.offset), static_cast<size_t>(limit - first), bit)) {
        if (*bit < beforeBit) {
            *next = *bit + 1;
            return true;
        }
        *next = beforeBit;
        return false;
    }
    *next = limit >= stopByte ? beforeBit : std::max(from, markerScanHorizon(&scan));
    return false;
}

// Scans one region ahead of the frontier, if there is one to scan and room
// to keep it.
bool scanRegionAhead(Engine *e, std::unique_lock<std::mutex> &lk) {
    if (e->regionCount == 0 || e->scanDone) return false;
    uint64_t frontRegion = regionOf(e, e->frontBit);
    uint64_t r = std::max(e->nextRegion, frontRegion + 1);
    uint64_t startByte = regionStartByte(e, r);
    if (r >= frontRegion + static_cast<uint64_t>(e->regionCount) || startByte >= e->scanEndByte) return false;
    Region &g = regionSlot(e, r);
    // A region the frontier has passed may still be written by a thread.
    if (g.state == RegionState::SCANNING) return false;
    g.number = r;
    g.state = RegionState::SCANNING;
    e->nextRegion = r + 1;
    lk.unlock();
    g.count = 0;
    g.dense = false;
    uint64_t endBit = (startByte + e->regionBytes) * 8;
    uint64_t stopByte = std::min(startByte + e->regionBytes + MARKER_TAIL_BYTES, e->scanEndByte);
    uint64_t from = startByte * 8, bit;
    while (findMarkerFrom(e, from, endBit, stopByte, ~uint64_t{0}, &bit, &from)) {
        if (g.count == REGION_MARKERS) {
            g.dense = true;
            break;
        }
        g.bits[g.count++] = bit;
    }
    lk.lock();
    g.state = RegionState::READY;
    return true;
}

enum class Scanned { FOUND, NOTHING_YET, CANNOT };

// Moves the frontier on to the next candidate, or by a piece, if the window
// has room for one and no other thread is scanning there (else CANNOT, as
// once the scan is done).
Scanned scanOnce(Engine *e, std::unique_lock<std::mutex> &lk, bool byWalker) {
    if (e->scanning || e->scanDone || e->produced >= e->cursor + static_cast<uint64_t>(e->window))
        return Scanned::CANNOT;
    if (e->acceptedEnd != NO_BIT && e->frontBit < e->acceptedEnd) e->frontBit = e->acceptedEnd;
    uint64_t from = e->frontBit;
    uint64_t r = regionOf(e, from);
    uint64_t endBit = (regionStartByte(e, r) + e->regionBytes) * 8;
    uint64_t bit = 0, next;
    bool found = false;
    const Region *g = e->regionCount > 0 ? &regionSlot(e, r) : nullptr;
    if (g != nullptr && g->number == r && g->state == RegionState::READY && !g->dense) {
        const uint64_t *at = std::lower_bound(g->bits, g->bits + g->count, from);
        found = at != g->bits + g->count;
        if (found) bit = *at;
        next = found ? bit + 1 : endBit;
    } else {
        e->scanning = true;
        lk.unlock();
        uint64_t stopByte = std::min(endBit / 8 + MARKER_TAIL_BYTES, e->scanEndByte);
        found = findMarkerFrom(e, from, endBit, stopByte, SCAN_PIECE, &bit, &next);
        lk.lock();
        e->scanning = false;
        // Another thread may take the candidate or scan on, or learn that
        // nothing is left.
        e->workReady.notify_all();
        if (!byWalker) e->resultReady.notify_all();
    }
    e->frontBit = next;
    if (found && bit >= e->settings->toBit) found = false;
    if (!found && (next + 48 > e->scanEndByte * 8 || next >= e->settings->toBit)) {
        e->scanDone = true;
        e->workReady.notify_all();
        e->resultReady.notify_all();
        return Scanned::CANNOT;
    }
    if (!found) return Scanned::NOTHING_YET;
    Candidate &c = slotOf(e, e->produced);
    c.bit = bit;
    c.done = false;
    c.outcome = BlockOutcome{};
    e->produced++;
    if (!byWalker) return Scanned::FOUND;
    e->workReady.notify_one();
    return Scanned::FOUND;
}

bool coveredLocked(Engine *e, uint64_t i) {
    uint64_t bit = slotOf(e, i).bit;
    if (e->acceptedEnd != NO_BIT && bit < e->acceptedEnd) return true;
    uint64_t low = std::max(e->cursor, i > COVER_LOOKBACK ? i - COVER_LOOKBACK : 0);
    for (uint64_t j = low; j < i; j++) {
        const Candidate &c = slotOf(e, j);
        if (c.done && c.outcome.status == BlockStatus::VERIFIED && c.outcome.endBit > bit) return true;
    }
    return false;
}

void decodeCandidate(Engine *e, BlockDecoder *d, Candidate *c) {
    BlockOutput out{};
    if (e->keepOutput) {
        c->out.length = 0;
        out.grow = &c->out;
    }
    c->outcome = decodeBlockAt(d, e->view, c->bit, e->keepOutput ? &out : nullptr);
}

// Takes the next candidate (scanning for it when none is waiting), decodes
// and publishes it; false when there is none to take now and no region to
// scan ahead either.
bool workOnce(Engine *e, BlockDecoder *d, std::unique_lock<std::mutex> &lk) {
    while (e->taken == e->produced) {
        Scanned s = scanOnce(e, lk, false);
        if (s == Scanned::CANNOT && !scanRegionAhead(e, lk)) return false;
    }
    uint64_t i = e->taken++;
    Candidate *c = &slotOf(e, i);
    bool skip = coveredLocked(e, i);
    lk.unlock();
    if (skip) c->outcome.status = BlockStatus::SKIPPED;
    else decodeCandidate(e, d, c);
    lk.lock();
    c->done = true;
    e->resultReady.notify_all();
    return true;
}

void workerMain(Engine *e, BlockDecoder *d) {
    std::unique_lock<std::mutex> lk(e->lock);
    for (;;) {
        if (e->stopping) break;
        if (workOnce(e, d, lk)) continue;
        if (e->scanDone && e->taken == e->produced) break;
        e->workReady.wait(lk);
    }
    e->liveWorkers--;
    e->resultReady.notify_all();
}

// The outcome of candidate i (i at or after the cursor), once known; null
// when the scan found no candidate i.
Candidate *resultAt(Engine *e, uint64_t i) {
    std::unique_lock<std::mutex> lk(e->lock);
    for (;;) {
        if (i < e->produced) {
            Candidate &c = slotOf(e, i);
            if (c.done) return &c;
        } else if (e->scanDone) {
            return nullptr;
        }
        // Without workers the walker decodes for itself.
        if (e->liveWorkers == 0) {
            if (!workOnce(e, &e->decoders[e->workerCount], lk) && i >= e->produced && e->scanDone) return nullptr;
            continue;
        }
        if (scanOnce(e, lk, true) != Scanned::CANNOT || scanRegionAhead(e, lk)) continue;
        e->resultReady.wait(lk);
    }
}

void advance(Engine *e) {
    std::lock_guard<std::mutex> guard(e->lock);
    e->cursor++;
    e->workReady.notify_one();
}

// ---------------------------------------------------------------- the walk

enum class Good { BLOCK, SIGNATURE, END };

struct Walker {
    Engine *e;
    JxBlockList *list;
    uint64_t outTotal;
    bool inStream;
    unsigned stream;
};

bool endMarkerAt(const InputView &v, uint64_t bit) {
    return viewHasBits(v, bit, 80) && peekBits(v, bit, 48) == STREAM_END_MARKER;
}

// The first bit q in [from, to) at which the 48-bit pattern begins.
bool findPattern(const InputView &v, uint64_t from, uint64_t to, uint64_t pattern, uint64_t *q) {
    uint64_t last = viewEndBit(v) >= 48 ? viewEndBit(v) - 48 : 0;
    to = std::min(to, last + 1);
    if (from >= to || !viewHasBits(v, from, 48)) return false;
    uint64_t window = peekBits(v, from, 48);
    const uint64_t mask = (uint64_t{1} << 48) - 1;
    for (uint64_t bit = from;; bit++) {
        if (window == pattern) {
            *q = bit;
            return true;
        }
        if (bit + 1 >= to) return false;
        uint64_t nextBit = bit + 48;
        int value = (v.bytes[nextBit / 8 - v.offset] >> (7 - (nextBit & 7))) & 1;
        window = ((window << 1) | static_cast<uint64_t>(value)) & mask;
    }
}

int kindFor(uint64_t from, uint64_t to) { return to - from >= SHORTEST_BLOCK_BITS ? JX_LOST_DATA : JX_LOST_FRAME; }

bool addLost(Walker *w, uint64_t from, uint64_t to, int kind) {
    if (to <= from) return true;
    if (kind == JX_LOST_TRAILING) w->list->trailingGarbage = 1;
    return appendLost(w->list, JxLostRegion{from, to, w->outTotal, kind});
}

JxStreamInfo &current(Walker *w) { return w->list->streams[w->stream]; }

bool beginStream(Walker *w, uint64_t startByte, int level, bool hasHeader) {
    JxStreamInfo s{};
    s.startByte = startByte;
    s.endByte = startByte;
    s.firstBlock = w->list->blockCount;
    s.outOffset = w->outTotal;
    s.level = level;
    s.hasHeader = hasHeader ? 1 : 0;
    if (!appendStream(w->list, s)) return false;
    w->stream = static_cast<unsigned>(w->list->streamCount - 1);
    w->inStream = true;
    return true;
}

void endStream(Walker *w, uint64_t endByte, bool hasTrailer, uint32_t storedCrc) {
    JxStreamInfo &s = current(w);
    s.endByte = std::max<uint64_t>(endByte, s.startByte);
    s.hasTrailer = hasTrailer ? 1 : 0;
    s.storedCrc = storedCrc;
    w->inStream = false;
}

// A trailer at `bit`: the stream ends at the byte after its padding.
uint64_t takeTrailer(Walker *w, uint64_t bit) {
    uint64_t endByte = bitToByteCeil(bit + 80);
    endStream(w, endByte, true, static_cast<uint32_t>(peekBits(w->e->view, bit + 48, 32)));
    return endByte;
}

int addBlock(Walker *w, const Candidate *c, bool intact) {
    const BlockOutcome &o = c->outcome;
    if (intact && w->e->settings->write != nullptr && o.outLength > 0 &&
        w->e->settings->write(w->e->settings->writeContext, c->out.data, static_cast<size_t>(o.outLength)) != 0)
        return JX_IO_ERROR;
    // A block whose CRC failed may have been read past its real end; the
    // block found after it bounds it.
    if (w->list->blockCount > 0) {
        JxBlockInfo &previous = w->list->blocks[w->list->blockCount - 1];
        if (!previous.crcMatched && previous.markerBit + previous.bitLength > c->bit)
            previous.bitLength = c->bit - previous.markerBit;
    }
    JxBlockInfo b{};
    b.markerBit = c->bit;
    b.bitLength = o.endBit - c->bit;
    b.outOffset = w->outTotal;
    b.outLength = o.outLength;
    b.storedCrc = o.storedCrc;
    b.computedCrc = o.computedCrc;
    b.stream = w->stream;
    b.randomised = o.randomised ? 1 : 0;
    b.crcMatched = intact ? 1 : 0;
    if (!appendBlock(w->list, b)) return JX_MEM_ERROR;
    JxStreamInfo &s = current(w);
    s.blockCount++;
    s.endByte = std::max<uint64_t>(s.endByte, bitToByteCeil(o.endBit));
    if (intact) {
        s.outLength += o.outLength;
        s.computedCrc = crcCombineBlock(s.computedCrc, o.computedCrc);
        w->outTotal += o.outLength;
        std::lock_guard<std::mutex> guard(w->e->lock);
        w->e->acceptedEnd = o.endBit;
    }
    return JX_OK;
}

// Skips candidates that begin before `bit`; the one at `bit`, if any.
int candidateAt(Walker *w, uint64_t bit, Candidate **found) {
    *found = nullptr;
    for (;;) {
        Candidate *c = resultAt(w->e, w->e->cursor);
        if (c == nullptr || c->bit > bit) return JX_OK;
        if (c->outcome.status == BlockStatus::NO_MEMORY) return JX_MEM_ERROR;
        if (c->bit == bit) {
            *found = c;
            return JX_OK;
        }
        advance(w->e);
    }
}

// A stream that begins in bytes [fromByte, blockBit / 8]: a signature right
// before the intact block at blockBit, or a whole empty stream.
bool findStreamStart(const InputView &v, uint64_t fromByte, uint64_t blockBit, uint64_t *at) {
    if (viewEndByte(v) < v.offset + 4) return false;
    uint64_t last = std::min(blockBit / 8, viewEndByte(v) - 4);
    for (uint64_t s = std::max(fromByte, v.offset); s <= last; s++) {
        const void *j = std::memchr(v.bytes + (s - v.offset), STREAM_SIGNATURE[0], static_cast<size_t>(last - s + 1));
        if (j == nullptr) return false;
        s = static_cast<uint64_t>(static_cast<const uint8_t *>(j) - v.bytes) + v.offset;
        if (signatureAt(v, s) == 0) continue;
        if (s * 8 + 32 == blockBit || endMarkerAt(v, s * 8 + 32)) {
            *at = s;
            return true;
        }
    }
    return false;
}

// After the chain broke at gapStart: lists the gap up to the next intact
// block or stream and moves *bit there.
int resync(Walker *w, uint64_t gapStart, uint64_t *bit) {
    Engine *e = w->e;
    const InputView &v = e->view;
    Candidate *c;
    for (;;) {
        c = resultAt(e, e->cursor);
        if (c == nullptr) break;
        if (c->outcome.status == BlockStatus::NO_MEMORY) return JX_MEM_ERROR;
        if (c->bit > gapStart && c->outcome.status == BlockStatus::VERIFIED) break;
        advance(e);
    }
    uint64_t blockBit = c != nullptr ? c->bit : viewEndBit(v);
    Good good = c != nullptr ? Good::BLOCK : Good::END;
    uint64_t goodBit = blockBit;
    uint64_t sigByte;
    if (findStreamStart(v, bitToByteCeil(gapStart), blockBit, &sigByte)) {
        good = Good::SIGNATURE;
        goodBit = sigByte * 8;
    }

    bool ok = true;
    if (w->inStream) {
        uint64_t q;
        if (goodBit >= gapStart + 80 && findPattern(v, gapStart, goodBit - 79, STREAM_END_MARKER, &q)) {
            ok = addLost(w, gapStart, q, kindFor(gapStart, q));
            uint64_t after = takeTrailer(w, q) * 8;
            if (ok && after < goodBit)
                ok = addLost(w, after, goodBit, good == Good::END ? JX_LOST_TRAILING : kindFor(after, goodBit));
        } else {
            ok = addLost(w, gapStart, goodBit, kindFor(gapStart, goodBit));
            if (good != Good::BLOCK) endStream(w, bitToByteCeil(goodBit), false, 0);
        }
    } else {
        ok = addLost(w, gapStart, goodBit, good == Good::END ? JX_LOST_TRAILING : kindFor(gapStart, goodBit));
    }
    if (!ok) return JX_MEM_ERROR;
    if (good == Good::BLOCK && !w->inStream && !beginStream(w, blockBit / 8, 0, false)) return JX_MEM_ERROR;
    *bit = goodBit;
    return JX_OK;
}

int walkStreams(Walker *w) {
    Engine *e = w->e;
    const InputView &v = e->view;
    uint64_t bit = v.offset * 8;
    const uint64_t endBit = viewEndBit(v);
    for (;;) {
        int r = JX_OK;
        if (!w->inStream) {
            if (bit >= endBit) return JX_OK;
            int level = signatureAt(v, bit / 8);
            if (level > 0) {
                if (!beginStream(w, bit / 8, level, true)) return JX_MEM_ERROR;
                bit += 32;
                continue;
            }
            r = resync(w, bit, &bit);
            if (r != JX_OK) return r;
            continue;
        }
        Candidate *c;
        if ((r = candidateAt(w, bit, &c)) != JX_OK) return r;
        if (c != nullptr && c->outcome.status == BlockStatus::VERIFIED) {
            // A block longer than its stream's level admits is not read as
            // that stream's by the stream functions (the level digit is
            // damaged, or another stream's blocks follow without their
            // signature): it begins a stream whose signature was not found.
            int level = current(w).level;
            if (level > 0 && c->outcome.blockLength > blockCapacity(level)) {
                endStream(w, bitToByteCeil(c->bit), false, 0);
                if (!beginStream(w, c->bit / 8, 0, false)) return JX_MEM_ERROR;
            }
            if ((r = addBlock(w, c, true)) != JX_OK) return r;
            bit = c->outcome.endBit;
            advance(e);
            continue;
        }
        if (c != nullptr && c->outcome.status == BlockStatus::CRC_MISMATCH) {
            if ((r = addBlock(w, c, false)) != JX_OK) return r;
        } else if (endMarkerAt(v, bit)) {
            bit = takeTrailer(w, bit) * 8;
            continue;
        }
        if ((r = resync(w, bit, &bit)) != JX_OK) return r;
    }
}

// At `from`, right after a block: a trailer, padding, perhaps empty
// streams, and a signature whose first block begins at `to`.
bool streamBoundary(const InputView &v, uint64_t from, uint64_t to, uint32_t *storedCrc, int *level) {
    if (!endMarkerAt(v, from)) return false;
    *storedCrc = static_cast<uint32_t>(peekBits(v, from + 48, 32));
    uint64_t at = bitToByteCeil(from + 80);
    for (;;) {
        int l = signatureAt(v, at);
        if (l == 0) return false;
        if (at * 8 + 32 == to) {
            *level = l;
            return true;
        }
        if (!endMarkerAt(v, at * 8 + 32)) return false;
        at = bitToByteCeil(at * 8 + 32 + 80);
    }
}

// A slice: the intact blocks that begin in it, streams told apart by the
// boundaries between them.
int walkSlice(Walker *w) {
    Engine *e = w->e;
    const InputView &v = e->view;
    uint64_t prevEnd = NO_BIT;
    uint64_t mismatchFrom = NO_BIT;
    uint64_t mismatchEnd = 0;
    for (;;) {
        Candidate *c = resultAt(e, e->cursor);
        if (c == nullptr) break;
        const BlockOutcome &o = c->outcome;
        if (o.status == BlockStatus::NO_MEMORY) return JX_MEM_ERROR;
        bool inside = prevEnd != NO_BIT && c->bit < prevEnd;
        if (!inside && (o.status == BlockStatus::VERIFIED || o.status == BlockStatus::CRC_MISMATCH)) {
            if (!w->inStream && !beginStream(w, c->bit / 8, e->settings->sliceLevel, false)) return JX_MEM_ERROR;
            bool intact = o.status == BlockStatus::VERIFIED;
            if (intact) {
                uint64_t gapFrom = mismatchFrom != NO_BIT ? mismatchFrom : prevEnd;
                uint32_t storedCrc;
                int level;
                if (gapFrom == prevEnd && prevEnd != NO_BIT && prevEnd != c->bit &&
                    streamBoundary(v, prevEnd, c->bit, &storedCrc, &level)) {
                    endStream(w, bitToByteCeil(prevEnd + 80), true, storedCrc);
                    if (!beginStream(w, c->bit / 8 - 4, level, true)) return JX_MEM_ERROR;
                } else if (gapFrom != NO_BIT && !addLost(w, gapFrom, c->bit, kindFor(gapFrom, c->bit))) {
                    return JX_MEM_ERROR;
                }
                mismatchFrom = NO_BIT;
                prevEnd = o.endBit;
            } else if (mismatchFrom == NO_BIT) {
                mismatchFrom = prevEnd != NO_BIT ? prevEnd : c->bit;
                mismatchEnd = o.endBit;
            }
            int r = addBlock(w, c, intact);
            if (r != JX_OK) return r;
        }
        advance(e);
    }
    if (mismatchFrom != NO_BIT && !addLost(w, mismatchFrom, mismatchEnd, kindFor(mismatchFrom, mismatchEnd)))
        return JX_MEM_ERROR;
    if (w->inStream) {
        if (prevEnd != NO_BIT && endMarkerAt(v, prevEnd)) takeTrailer(w, prevEnd);
        else endStream(w, current(w).endByte, false, 0);
    }
    return JX_OK;
}

void startWorkers(Engine *e, int workers) {
    for (int i = 0; i < workers; i++) {
        if (!openBlockDecoder(&e->decoders[i], 9, &e->hooks)) break;
        try {
            e->threads[i] = std::thread(workerMain, e, &e->decoders[i]);
        } catch (const std::system_error &) {
            closeBlockDecoder(&e->decoders[i]);
            break;
        }
        std::lock_guard<std::mutex> guard(e->lock);
        e->workerCount++;
        e->liveWorkers++;
    }
}

}  // namespace

int signatureAt(const InputView &v, uint64_t at) {
    if (at < v.offset || at + 4 > viewEndByte(v)) return 0;
    const uint8_t *p = v.bytes + (at - v.offset);
    if (std::memcmp(p, STREAM_SIGNATURE, sizeof STREAM_SIGNATURE) != 0) return 0;
    int digit = p[3] - LEVEL_DIGIT_BASE;
    return digit >= 1 && digit <= 9 ? digit : 0;
}

int walkBlocks(const InputView &view, const WalkSettings &settings, JxBlockList *list) {
    resetBlockList(list);
    list->inputSize = view.length;

    Engine engine{};
    Engine *e = &engine;
    installDefaultHooks(&e->hooks);
    e->view = view;
    e->settings = &settings;
    e->keepOutput = settings.write != nullptr;
    int workers = std::clamp(settings.workers, 0, JX_PARALLEL_THREADS_MAX);
    e->window = std::max(4, (workers + 1) * (e->keepOutput ? WINDOW_KEEPING : WINDOW_DISCARDING));
    e->acceptedEnd = NO_BIT;
    uint64_t from = std::max(settings.fromBit, view.offset * 8);
    e->frontBit = from;
    e->baseByte = from / 8;
    // A marker that begins before toBit ends before toBit + 48.
    e->scanEndByte = settings.toBit >= viewEndBit(view) ? viewEndByte(view)
                                                        : std::min(viewEndByte(view), bitToByteCeil(settings.toBit + 47));
    if (settings.toBit <= from) e->scanDone = true;

    size_t ringBytes = static_cast<size_t>(e->window) * sizeof(Candidate);
    size_t decoderBytes = static_cast<size_t>(workers + 1) * sizeof(BlockDecoder);
    // On one thread the frontier alone looks, and skips what it need not see.
    e->regionCount = workers > 0 ? REGIONS_PER_WORKER * workers : 0;
    e->regionBytes = settings.regionBytes > 0 ? settings.regionBytes : REGION_BYTES;
    size_t regionBytes = static_cast<size_t>(std::max(e->regionCount, 1)) * sizeof(Region);
    e->ring = static_cast<Candidate *>(streamAlloc(&e->hooks, ringBytes));
    e->decoders = static_cast<BlockDecoder *>(streamAlloc(&e->hooks, decoderBytes));
    e->regions = static_cast<Region *>(streamAlloc(&e->hooks, regionBytes));
    int rc = JX_MEM_ERROR;
    if (e->ring != nullptr && e->decoders != nullptr && e->regions != nullptr) {
        for (int i = 0; i < e->window; i++) new (&e->ring[i]) Candidate{};
        for (int i = 0; i < std::max(e->regionCount, 1); i++) new (&e->regions[i]) Region{};
        for (int i = 0; i <= workers; i++) new (&e->decoders[i]) BlockDecoder{};
        startWorkers(e, workers);
        // The walker's own decoder, for when no worker could be had.
        if (e->workerCount > 0 || openBlockDecoder(&e->decoders[e->workerCount], 9, &e->hooks)) {
            Walker w{e, list, 0, false, 0};
            rc = settings.followStreams ? walkStreams(&w) : walkSlice(&w);
            list->outputSize = w.outTotal;
        }
        {
            std::lock_guard<std::mutex> guard(e->lock);
            e->stopping = true;
            e->workReady.notify_all();
        }
        for (int i = 0; i < e->workerCount; i++) e->threads[i].join();
        for (int i = 0; i <= e->workerCount; i++) closeBlockDecoder(&e->decoders[i]);
        for (int i = 0; i < e->window; i++) releaseGrowBuffer(&e->ring[i].out, &e->hooks);
    }
    streamFree(&e->hooks, e->ring);
    streamFree(&e->hooks, e->decoders);
    streamFree(&e->hooks, e->regions);
    if (rc == JX_OK) settleIntact(list);
    return rc;
}

}  // namespace kelvo
