// The index: a block list as bytes.  Positions are stored as differences
// from where the chain says the next thing begins (0 for blocks that follow
// one another), and uncompressed offsets not at all: they follow from the
// lengths.  So an index costs about 11 bytes a block.
//
//   "JXix", version, flags (bit 0 intact, bit 1 trailing garbage)
//   varints: input size, output size, stream, block and lost-region counts
//   per stream: level | hasHeader << 4 | hasTrailer << 5, varints start
//     (from the previous stream's start) and length, stored CRC (4 bytes),
//     varint block count
//   per block: varint (marker - chain point) << 2 | randomised << 1 |
//     crcMatched, varints bit length and output length, stored CRC, and for
//     a block whose CRC did not match the computed one
//   per lost region: varints start (from the previous region's end),
//     length, output offset (from the previous region's), kind byte
//   CRC-32 of everything before it (4 bytes, most significant first)

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "blocks/block_decoder.h"
#include "blocks/block_list.h"
#include "blocks/input_view.h"
#include "blocks/walk.h"
#include "common/crc.h"
#include "common/format.h"
#include "kelvo_blocks.h"

using namespace kelvo;

namespace {

constexpr uint8_t INDEX_MAGIC[4] = {'J', 'X', 'i', 'x'};
// jxIndexRead accepts this value alone, so a changed layout needs a new one, or indexes already
// written would be misread.
constexpr uint8_t INDEX_VERSION = 1;
// The level takes the low four bits of the same byte: level 9 with header and trailer is 9 + 16 +
// 32 = 57.
constexpr int HEADER_FLAG = 1 << 4;
constexpr int TRAILER_FLAG = 1 << 5;
// The fewest bytes each entry takes, which bounds the counts an index of a
// given size can claim.
constexpr uint64_t STREAM_BYTES_MIN = 8;
// Three varints of at least one byte and a 4-byte CRC make 7. A stream likewise comes to 1 + 1 + 1
// + 4 + 1 = 8, and a lost region to three varints and its kind, 4.
constexpr uint64_t BLOCK_BYTES_MIN = 7;
constexpr uint64_t LOST_BYTES_MIN = 4;
// Blocks whose marker and CRC are compared with the file.
constexpr unsigned long long CHECK_SAMPLES = 16;

// Writing and reading both use this, so the start value and the final inversion agree.
uint32_t crcOf(const uint8_t *p, size_t n) {
    uint32_t crc = CRC_START;
    for (size_t i = 0; i < n; i++) crc = crcAddByte(crc, p[i]);
    return ~crc;
}

// Writes into dest as far as it goes and counts everything.
struct Writer {
    uint8_t *dest;
    size_t capacity;
    // Goes on counting past capacity, so a writer with no space at all measures the index, and
    // length > capacity tells that it did not fit.
    size_t length;
};

void put(Writer *w, uint8_t b) {
    if (w->length < w->capacity) w->dest[w->length] = b;
    w->length++;
}

// Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void putVarint(Writer *w, uint64_t v) {
    while (v >= 0x80) {
        put(w, static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    put(w, static_cast<uint8_t>(v));
}

void put32(Writer *w, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) put(w, static_cast<uint8_t>(v >> s));
}

struct Reader {
    const uint8_t *p;
    size_t length;
    size_t at;
    // Stays set once a read fails. Reads past the end give 0, so callers can read a whole entry
    // and test this once before using it.
    bool bad;
};

uint8_t get(Reader *r) {
    if (r->at >= r->length) {
        r->bad = true;
        return 0;
    }
    return r->p[r->at++];
}

uint64_t getVarint(Reader *r) {
    uint64_t v = 0;
    // Nine bytes at most, 63 bits of value; a ninth byte that still announces another makes the
    // reader bad.
    for (int shift = 0; shift < 63; shift += 7) {
        uint8_t b = get(r);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
    }
    r->bad = true;
    return 0;
}

uint32_t get32(Reader *r) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | get(r);
    return v;
}

// Where the first block's marker is expected: right after the 4-byte header if there is one. A
// stream at byte 100 gives bit 832 with a header and 800 without. Writer and reader must agree on
// this, as marker positions are stored relative to it.
uint64_t chainStart(const JxStreamInfo &s) { return s.startByte * 8 + (s.hasHeader ? 32 : 0); }

// Serialises the list; false when it cannot be (its positions go backwards).
bool serialise(const JxBlockList *list, Writer *w) {
    for (uint8_t b : INDEX_MAGIC) put(w, b);
    put(w, INDEX_VERSION);
    put(w, static_cast<uint8_t>((list->intact ? 1 : 0) | (list->trailingGarbage ? 2 : 0)));
    putVarint(w, list->inputSize);
    putVarint(w, list->outputSize);
    putVarint(w, list->streamCount);
    putVarint(w, list->blockCount);
    putVarint(w, list->lostCount);
    uint64_t previousStart = 0;
    unsigned long long block = 0;
    for (unsigned long long i = 0; i < list->streamCount; i++) {
        const JxStreamInfo &s = list->streams[i];
        // The differences are unsigned, so a start before the previous one could not be stored.
        if (s.startByte < previousStart || s.endByte < s.startByte || s.level < 0 || s.level > 9) return false;
        // An entry stores only its block count, so the streams must cover the block array in order
        // and without gaps. Block never exceeds blockCount here, which keeps the subtraction from
        // wrapping.
        if (s.firstBlock != block || s.blockCount > list->blockCount - block) return false;
        put(w, static_cast<uint8_t>(s.level | (s.hasHeader ? HEADER_FLAG : 0) | (s.hasTrailer ? TRAILER_FLAG : 0)));
        putVarint(w, s.startByte - previousStart);
        putVarint(w, s.endByte - s.startByte);
        put32(w, s.storedCrc);
        putVarint(w, s.blockCount);
        previousStart = s.startByte;
        uint64_t chain = chainStart(s);
        for (unsigned long long k = 0; k < s.blockCount; k++, block++) {
            const JxBlockInfo &b = list->blocks[block];
            if (b.markerBit < chain) return false;
            // A matching block right at the chain point, not randomised, is the single byte 1; a
            // gap of 5 bits with both flags set gives 5 * 4 + 2 + 1 = 23.
            putVarint(w, (b.markerBit - chain) << 2 | (b.randomised ? 2u : 0u) | (b.crcMatched ? 1u : 0u));
            putVarint(w, b.bitLength);
            putVarint(w, b.outLength);
            put32(w, b.storedCrc);
            // Left out for a matching block, where the reader takes the stored CRC for both.
            if (!b.crcMatched) put32(w, b.computedCrc);
            chain = b.markerBit + b.bitLength;
        }
    }
    // Blocks left over belong to no stream and have no place in the format.
    if (block != list->blockCount) return false;
    uint64_t previousEnd = 0, previousOut = 0;
    for (unsigned long long i = 0; i < list->lostCount; i++) {
        const JxLostRegion &l = list->lost[i];
        if (l.startBit < previousEnd || l.endBit < l.startBit || l.outOffset < previousOut) return false;
        putVarint(w, l.startBit - previousEnd);
        putVarint(w, l.endBit - l.startBit);
        putVarint(w, l.outOffset - previousOut);
        put(w, static_cast<uint8_t>(l.kind));
        previousEnd = l.endBit;
        previousOut = l.outOffset;
    }
    // When the space was too small the bytes are not all there to be summed; 0 stands in, and its
    // four bytes still count towards the length.
    uint32_t crc = w->length <= w->capacity ? crcOf(w->dest, w->length) : 0;
    put32(w, crc);
    return true;
}

// Rebuilds what the index leaves out, namely output offsets, first blocks, stream lengths and
// combined CRCs, by running totals. It may return an error with the list half filled; jxIndexRead
// then empties it.
int parse(JxBlockList *list, Reader *r) {
    uint8_t flags = get(r);
    list->intact = flags & 1;
    list->trailingGarbage = (flags >> 1) & 1;
    list->inputSize = getVarint(r);
    uint64_t outputSize = getVarint(r);
    uint64_t streams = getVarint(r), blocks = getVarint(r), lost = getVarint(r);
    uint64_t room = r->length;
    // Checked before anything is allocated: a body of 700 bytes can claim 100 blocks at most. An
    // input size below 2^60 keeps its count of bits below 2^63.
    if (r->bad || streams > room / STREAM_BYTES_MIN || blocks > room / BLOCK_BYTES_MIN ||
        lost > room / LOST_BYTES_MIN || list->inputSize >= (uint64_t{1} << 60))
        return JX_DATA_ERROR;
    // With all the room obtained here, the appends below never have to grow an array, which is why
    // their results are not tested.
    if (!reserveBlockList(list, streams, blocks, lost)) return JX_MEM_ERROR;
    const uint64_t inputBits = list->inputSize * 8;
    uint64_t previousStart = 0, out = 0;
    for (uint64_t i = 0; i < streams; i++) {
        JxStreamInfo s{};
        uint8_t head = get(r);
        s.level = head & 0x0F;
        s.hasHeader = (head & HEADER_FLAG) ? 1 : 0;
        s.hasTrailer = (head & TRAILER_FLAG) ? 1 : 0;
        s.startByte = previousStart + getVarint(r);
        s.endByte = s.startByte + getVarint(r);
        s.storedCrc = get32(r);
        s.blockCount = getVarint(r);
        s.firstBlock = list->blockCount;
        s.outOffset = out;
        // The last test keeps the streams together from claiming more blocks than were reserved.
        if (r->bad || s.level > 9 || s.startByte < previousStart || s.endByte < s.startByte ||
            s.endByte > list->inputSize || s.blockCount > blocks - list->blockCount)
            return JX_DATA_ERROR;
        previousStart = s.startByte;
        uint64_t chain = chainStart(s);
        for (uint64_t k = 0; k < s.blockCount; k++) {
            JxBlockInfo b{};
            uint64_t head2 = getVarint(r);
            b.markerBit = chain + (head2 >> 2);
            b.randomised = (head2 >> 1) & 1;
            b.crcMatched = head2 & 1;
            b.bitLength = getVarint(r);
            b.outLength = getVarint(r);
            b.storedCrc = get32(r);
            b.computedCrc = b.crcMatched ? b.storedCrc : 0;
            if (!b.crcMatched) b.computedCrc = get32(r);
            b.stream = static_cast<unsigned>(i);
            b.outOffset = out;
            // The marker is compared with inputBits before the subtraction that would otherwise
            // wrap. SHORTEST_BLOCK_BITS adds up to 174, so a length of 173 is refused.
            if (r->bad || b.markerBit < chain || b.bitLength < SHORTEST_BLOCK_BITS || b.markerBit > inputBits ||
                b.bitLength > inputBits - b.markerBit || b.outLength > (uint64_t{1} << 40) ||
                out + b.outLength < out)
                return JX_DATA_ERROR;
            // Only matching blocks advance the output. Lengths 900, 500 (unmatched) and 700 get
            // the offsets 0, 900 and 900, and the total is 1600.
            if (b.crcMatched) {
                out += b.outLength;
                s.outLength += b.outLength;
                s.computedCrc = crcCombineBlock(s.computedCrc, b.storedCrc);
            }
            chain = b.markerBit + b.bitLength;
            appendBlock(list, b);
        }
        // Appended after its blocks, because its output length and computed CRC are complete only
        // now.
        appendStream(list, s);
    }
    // The declared totals must equal what the entries add up to, or some blocks were claimed by no
    // stream.
    if (out != outputSize || list->blockCount != blocks) return JX_DATA_ERROR;
    list->outputSize = out;
    uint64_t previousEnd = 0, previousOut = 0;
    for (uint64_t i = 0; i < lost; i++) {
        JxLostRegion l{};
        l.startBit = previousEnd + getVarint(r);
        l.endBit = l.startBit + getVarint(r);
        l.outOffset = previousOut + getVarint(r);
        l.kind = get(r);
        if (r->bad || l.startBit < previousEnd || l.endBit < l.startBit || l.endBit > inputBits ||
            l.outOffset > out || l.kind < JX_LOST_DATA || l.kind > JX_LOST_TRAILING)
            return JX_DATA_ERROR;
        previousEnd = l.endBit;
        previousOut = l.outOffset;
        appendLost(list, l);
    }
    // Bytes left after the last region mean that the counts and the contents disagree.
    return r->at == r->length ? JX_OK : JX_DATA_ERROR;
}

// The bytes of the file at [at, at + n) for the check: from the buffer, or read by position.
struct FileBytes {
    const uint8_t *buffer;
    uint64_t size;
    int fd;
};

bool fetch(const FileBytes &f, uint64_t at, uint8_t *into, size_t n, bool *ioFailed) {
    // Written as a subtraction so that at + n cannot overflow.
    if (at > f.size || n > f.size - at) return false;
    if (f.buffer != nullptr) {
        std::memcpy(into, f.buffer + at, n);
        return true;
    }
    size_t done = 0;
    while (done < n) {
        // Reads by position and so leaves the descriptor's offset where the caller had it. A short
        // read continues from done; a read of 0 means the file ended early, which counts as a
        // mismatch and not as an I/O error.
        ssize_t got = pread(f.fd, into + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *ioFailed = got < 0;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Compares the size, stream headers and a sample of block markers with their CRCs, without
// decoding anything. JX_OK therefore says that these places agree, not that every byte was
// compared.
int check(const JxBlockList *list, const FileBytes &f) {
    if (list->inputSize != f.size) return JX_INDEX_MISMATCH;
    bool ioFailed = false;
    uint8_t bytes[16];
    for (unsigned long long i = 0; i < list->streamCount; i++) {
        const JxStreamInfo &s = list->streams[i];
        if (!s.hasHeader) continue;
        if (!fetch(f, s.startByte, bytes, 4, &ioFailed))
            return ioFailed ? JX_IO_ERROR : JX_INDEX_MISMATCH;
        InputView v{bytes, s.startByte, 4};
        if (signatureAt(v, s.startByte) != s.level) return JX_INDEX_MISMATCH;
        // Only the first few: a file of many streams is checked by its blocks.
        if (i >= CHECK_SAMPLES) break;
    }
    unsigned long long n = list->blockCount;
    unsigned long long samples = n < CHECK_SAMPLES ? n : CHECK_SAMPLES;
    for (unsigned long long k = 0; k < samples; k++) {
        // Spreads the samples evenly from the first block to the last: with 100 blocks, k = 0, 1
        // and 15 pick blocks 0, 6 and 99. A single sample is handled apart to avoid dividing by
        // zero.
        const JxBlockInfo &b = list->blocks[samples == 1 ? 0 : k * (n - 1) / (samples - 1)];
        uint64_t at = b.markerBit / 8;
        // Marker and CRC are 80 bits that may start inside a byte: from bit 83 they cover bytes 10
        // to 20, 11 bytes, which is the most they can take and fits the array.
        size_t want = static_cast<size_t>(bitToByteCeil(b.markerBit + 80) - at);
        if (!fetch(f, at, bytes, want, &ioFailed)) return ioFailed ? JX_IO_ERROR : JX_INDEX_MISMATCH;
        InputView v{bytes, at, want};
        if (peekBits(v, b.markerBit, 48) != BLOCK_MARKER || peekBits(v, b.markerBit + 48, 32) != b.storedCrc)
            return JX_INDEX_MISMATCH;
    }
    return JX_OK;
}

}  // namespace

// Runs the same serialisation as jxIndexWrite with no space, so the two cannot disagree on the
// length.
extern "C" int jxIndexSize(const JxBlockList *list, size_t *size) {
    if (list == nullptr || size == nullptr) return JX_PARAM_ERROR;
    Writer w{nullptr, 0, 0};
    if (!serialise(list, &w)) return JX_PARAM_ERROR;
    *size = w.length;
    return JX_OK;
}

extern "C" int jxIndexWrite(const JxBlockList *list, void *dest, size_t *destLen) {
    if (list == nullptr || destLen == nullptr || (dest == nullptr && *destLen > 0)) return JX_PARAM_ERROR;
    Writer w{static_cast<uint8_t *>(dest), *destLen, 0};
    if (!serialise(list, &w)) return JX_PARAM_ERROR;
    // destLen is left unchanged here, though part of the index may already be in dest.
    if (w.length > w.capacity) return JX_OUTBUFF_FULL;
    *destLen = w.length;
    return JX_OK;
}

extern "C" int jxIndexRead(JxBlockList *list, const void *index, size_t indexLen) {
    if (list == nullptr || (index == nullptr && indexLen > 0)) return JX_PARAM_ERROR;
    // Happens before the index is looked at, so the old contents are gone even if it is refused.
    // The list must be zeroed or valid on entry.
    resetBlockList(list);
    const uint8_t *p = static_cast<const uint8_t *>(index);
    if (indexLen < sizeof INDEX_MAGIC + 1 || std::memcmp(p, INDEX_MAGIC, sizeof INDEX_MAGIC) != 0 ||
        p[sizeof INDEX_MAGIC] != INDEX_VERSION)
        return JX_DATA_ERROR_MAGIC;
    // Magic, version, flags and CRC, 10 bytes, are the least from which the CRC can be located.
    if (indexLen < sizeof INDEX_MAGIC + 2 + 4) return JX_DATA_ERROR;
    size_t body = indexLen - 4;
    uint32_t stored = (uint32_t{p[body]} << 24) | (uint32_t{p[body + 1]} << 16) | (uint32_t{p[body + 2]} << 8) |
                      p[body + 3];
    if (crcOf(p, body) != stored) return JX_DATA_ERROR;
    // Starts at the flags, and its length excludes the CRC so that parse cannot take those bytes
    // for entries.
    Reader r{p, body, sizeof INDEX_MAGIC + 1, false};
    int rc = parse(list, &r);
    if (rc != JX_OK) resetBlockList(list);
    return rc;
}

extern "C" int jxIndexCheckBuffer(const JxBlockList *list, const void *source, size_t sourceLen) {
    if (list == nullptr || (source == nullptr && sourceLen > 0)) return JX_PARAM_ERROR;
    // A null source has size 0, so fetch turns down every range before it could use the descriptor
    // -1.
    return check(list, FileBytes{static_cast<const uint8_t *>(source), sourceLen, -1});
}

extern "C" int jxIndexCheckFd(const JxBlockList *list, int fd) {
    if (list == nullptr || fd < 0) return JX_PARAM_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0) return JX_IO_ERROR;
    return check(list, FileBytes{nullptr, static_cast<uint64_t>(st.st_size), fd});
}
