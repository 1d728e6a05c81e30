// Cutting the input into blocks for the parallel compressor, with the
// compression stream's own input stage, so that every block holds the same
// bytes, CRC and used-byte flags as the serial stream's block of that number.

#include <cerrno>

#include "parallel/parallel.h"

namespace kelvo {

// The whole input is at hand, so `ended` starts true and fillBlockStep never reaches readMore.
// `wholeInputPending` lets endBlock spot the last block as soon as the bytes run out.
void initBufferInput(InputSource *in, const void *source, size_t length) {
    in->file = nullptr;
    in->next = static_cast<const uint8_t *>(source);
    in->avail = length;
    in->readBuffer = nullptr;
    in->readBufferSize = 0;
    in->totalIn = 0;
    in->ended = true;
    in->failed = false;
    in->readErrno = 0;
    in->wholeInputPending = true;
}

// The caller sets readBuffer and its size before the first fill: with size 0, fread returns 0 and
// the input counts as ended.
void initFileInput(InputSource *in, FILE *file) {
    in->file = file;
    in->next = nullptr;
    in->avail = 0;
    in->readBuffer = nullptr;
    in->readBufferSize = 0;
    in->totalIn = 0;
    in->ended = false;
    in->failed = false;
    in->readErrno = 0;
    in->wholeInputPending = false;
}

namespace {

void readMore(InputSource *in) {
    size_t got = std::fread(in->readBuffer, 1, in->readBufferSize, in->file);
    in->next = in->readBuffer;
    in->avail = got;
    // A short read without an error still hands over its bytes; only a later read of 0 bytes sets
    // `ended`.
    if (got < in->readBufferSize && std::ferror(in->file)) {
        in->failed = true;
        in->readErrno = errno;
    } else if (got == 0) {
        in->ended = true;
    }
}

}  // namespace

FillResult fillBlockStep(BlockInput *block, InputSource *in, size_t step) {
    while (in->avail == 0 && !in->ended) {
        readMore(in);
        if (in->failed) return FillResult::READ_FAILED;
    }
    if (in->avail == 0) return FillResult::INPUT_ENDED;

    // At most `step` bytes go in per call, so the caller regains control between steps. With 10000
    // available and a step of 4096, limit is 4096; bytes not taken stay at `next`.
    uint32_t limit = static_cast<uint32_t>(in->avail < step ? in->avail : step);
    uint32_t taken = 0;
    absorbInput(block, in->next, limit, &taken);
    in->next += taken;
    in->avail -= taken;
    in->totalIn += taken;
    return blockIsFull(block) ? FillResult::BLOCK_FULL : FillResult::MORE;
}

// A file that ends just as a block fills is not known to be over, so that block is not last;
// `carry` is set only when more may follow.
bool endBlock(BlockInput *block, const InputSource *in, FillResult how, PendingRun *carry) {
    bool last = how == FillResult::INPUT_ENDED ||
                (in->wholeInputPending && in->avail == 0 && in->ended);
    if (last) closeRun(block);
    else *carry = pendingRunOf(block);
    return last;
}

}  // namespace kelvo
