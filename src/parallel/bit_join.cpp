// Joining coded blocks into one stream.  Blocks are not byte-aligned: each
// one starts where the bits of the one before it end, so its bytes are
// shifted by that offset on the way out.  Eight bytes go through at a time;
// the bits that do not make a whole byte yet wait in `carry`.

#include <cerrno>
#include <cstring>

#include "common/endian.h"
#include "parallel/parallel.h"

namespace kelvo {

namespace {

void sinkWrite(ByteSink *sink, const uint8_t *bytes, size_t n) {
    if (sink->failure != JX_OK || n == 0) return;
    if (sink->file != nullptr) {
        if (std::fwrite(bytes, 1, n, sink->file) != n) {
            sink->failure = JX_IO_ERROR;
            sink->writeErrno = errno;
            return;
        }
    } else {
        if (n > sink->capacity - sink->written) {
            sink->failure = JX_OUTBUFF_FULL;
            return;
        }
        std::memcpy(sink->dest + sink->written, bytes, n);
    }
    sink->written += n;
}

void flushStaging(BitJoin *j) {
    sinkWrite(j->sink, j->staging, j->stagingCount);
    j->stagingCount = 0;
}

void putWholeByte(BitJoin *j, uint8_t byte) {
    if (j->stagingCount == j->stagingSize) flushStaging(j);
    j->staging[j->stagingCount++] = byte;
}

// Appends n whole bytes behind the carried bits.
void appendBytes(BitJoin *j, const uint8_t *p, size_t n) {
    const int k = j->carryBits;
    const uint64_t mask = (uint64_t{1} << k) - 1;
    while (n > 0) {
        if (j->stagingCount == j->stagingSize) flushStaging(j);
        size_t room = j->stagingSize - j->stagingCount;
        size_t chunk = n < room ? n : room;
        uint8_t *out = j->staging + j->stagingCount;
        size_t i = 0;
        if (k == 0) {
            std::memcpy(out, p, chunk);
            i = chunk;
        } else {
            uint64_t carry = j->carry;
            for (; i + 8 <= chunk; i += 8) {
                uint64_t w = loadBe64(p + i);
                storeBe64(out + i, (carry << (64 - k)) | (w >> k));
                carry = w & mask;
            }
            for (; i < chunk; i++) {
                uint8_t b = p[i];
                out[i] = static_cast<uint8_t>((carry << (8 - k)) | (b >> k));
                carry = b & mask;
            }
            j->carry = carry;
        }
        j->stagingCount += chunk;
        p += chunk;
        n -= chunk;
    }
}

}  // namespace

void initBitJoin(BitJoin *j, ByteSink *sink, uint8_t *staging, size_t stagingSize) {
    j->staging = staging;
    j->stagingSize = stagingSize;
    j->stagingCount = 0;
    j->carry = 0;
    j->carryBits = 0;
    j->sink = sink;
}

void appendBits(BitJoin *j, const uint8_t *bytes, uint64_t bitLength) {
    size_t whole = static_cast<size_t>(bitLength / 8);
    int tail = static_cast<int>(bitLength % 8);
    appendBytes(j, bytes, whole);
    if (tail == 0) return;
    uint64_t top = bytes[whole] >> (8 - tail);
    j->carry = (j->carry << tail) | top;
    j->carryBits += tail;
    if (j->carryBits >= 8) {
        j->carryBits -= 8;
        putWholeByte(j, static_cast<uint8_t>(j->carry >> j->carryBits));
        j->carry &= (uint64_t{1} << j->carryBits) - 1;
    }
}

void finishBitJoin(BitJoin *j) {
    if (j->carryBits > 0) {
        putWholeByte(j, static_cast<uint8_t>(j->carry << (8 - j->carryBits)));
        j->carry = 0;
        j->carryBits = 0;
    }
    flushStaging(j);
}

}  // namespace kelvo
