// The input stage: run-length coding of the caller's bytes into the block,
// with the block CRC and used-byte flags, on the stage's own record.

#include "stream/compress_stage.h"

#include <bit>

#include "common/crc.h"
#include "common/crc_bulk.h"
#include "common/endian.h"

namespace kelvo {

void startInputBlock(BlockInput *in) {
    in->length = 0;
    in->crc = CRC_START;
    for (int i = 0; i < 256; i++) in->byteUsed[i] = 0;
}

namespace {

// Appends a run of `len` copies of `b` in its run-length coding and returns
// the new block length.  CRC and used-byte flags are the caller's.
inline int32_t appendRun(uint8_t *block, int32_t blockLength, uint8_t b, int32_t len) {
    uint8_t *out = block + blockLength;
    out[0] = b;
    if (len == 1) return blockLength + 1;
    out[1] = b;
    if (len == 2) return blockLength + 2;
    out[2] = b;
    if (len == 3) return blockLength + 3;
    out[3] = b;
    out[4] = static_cast<uint8_t>(len - 4);
    return blockLength + 5;
}

}  // namespace

void addRunToBlock(BlockInput *in) {
    const uint8_t b = static_cast<uint8_t>(in->runByte);
    const int32_t len = in->runLength;
    in->crc = crcAddRepeats(in->crc, b, static_cast<size_t>(len));
    in->byteUsed[b] = 1;
    if (len >= 4) in->byteUsed[len - 4] = 1;
    in->length = appendRun(in->bytes, in->length, b, len);
}

void closeRun(BlockInput *in) {
    if (in->runByte < NO_RUN_BYTE) addRunToBlock(in);
    resetRun(in);
}

bool absorbInput(BlockInput *input, const uint8_t *in, uint32_t limit, uint32_t *taken) {
    // The loop does the run-length coding alone.  The CRC is taken over the
    // input afterwards, eight bytes at a time: the block CRC covers exactly
    // the bytes taken so far except those of the run still pending, which
    // are the last ones taken, and the used-byte flags are those of the
    // bytes the loop stored.
    const uint32_t entryByte = input->runByte;
    const int32_t entryLength = input->runLength;
    uint32_t runByte = entryByte;
    int32_t runLength = entryLength;
    const int32_t startLength = input->length;
    int32_t blockLength = startLength;
    const int32_t blockLimit = input->limit;
    uint8_t *const block = input->bytes;
    uint32_t i = 0;

    while (blockLength < blockLimit && i < limit) {
        // Eight bytes behind a pending single byte: each one that differs
        // from the byte before it ends the run before it, so the pending
        // byte and those up to the first repeat go into the block as they
        // are, and the last of them becomes the pending byte.  The block has
        // room for all of them before its fill check could stop one.
        if (runLength == 1 && limit - i >= 8 && blockLimit - blockLength >= 8) {
            const uint64_t next = loadLe64(in + i);
            const uint64_t closed = (next << 8) | runByte;
            const uint64_t same = next ^ closed;
            const uint64_t zeros = (same - 0x0101010101010101ull) & ~same & 0x8080808080808080ull;
            // The lowest flagged byte is exact: the first byte equal to the
            // one before it.
            const int differing = zeros == 0 ? 8 : std::countr_zero(zeros) >> 3;
            if (differing > 0) {
                storeLe64(block + blockLength, closed);
                blockLength += differing;
                runByte = static_cast<uint32_t>((next >> (8 * differing - 8)) & 0xFF);
                i += static_cast<uint32_t>(differing);
                continue;
            }
        }
        const uint32_t c = in[i++];
        if (c != runByte || runLength == 255) {
            if (runByte < NO_RUN_BYTE)
                blockLength = appendRun(block, blockLength, static_cast<uint8_t>(runByte), runLength);
            runByte = c;
            runLength = 1;
        } else {
            runLength++;
        }
    }

    const uint32_t pendingLength = runByte < NO_RUN_BYTE ? static_cast<uint32_t>(runLength) : 0;
    const uint32_t entryCount = entryByte < NO_RUN_BYTE ? static_cast<uint32_t>(entryLength) : 0;
    const uint32_t closedCount = entryCount + i - pendingLength;
    uint32_t crc = input->crc;
    if (closedCount <= entryCount) {
        crc = crcAddRepeats(crc, static_cast<uint8_t>(entryByte), closedCount);
    } else {
        crc = crcAddRepeats(crc, static_cast<uint8_t>(entryByte), entryCount);
        crc = crcAddBytes(crc, in, closedCount - entryCount);
    }

    uint8_t *const used = input->byteUsed;
    for (int32_t k = startLength; k < blockLength; k++) used[block[k]] = 1;

    input->runByte = runByte;
    input->runLength = runLength;
    input->length = blockLength;
    input->crc = crc;
    *taken = i;
    return i > 0;
}

}  // namespace kelvo
