// Random access through a block list: the blocks that hold a range are
// decoded on their own, in parallel, each checked against its entry.  A
// block that lies wholly inside the range is decoded straight into the
// caller's buffer; only the two at its ends go through a buffer of their
// own.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "blocks/block_decoder.h"
#include "blocks/input_view.h"
#include "common/hooks.h"
#include "kelvo_blocks.h"
#include "parallel/decompress_parallel.h"

using namespace kelvo;

namespace {

// Serves a span of decompressed output from a block list. The two range functions fill a RangeJob,
// readRange finds the listed blocks that overlap the span, and its threads take block numbers from
// `next` until none is left or `failure` is set. Each thread has its own decoder and buffers; what
// they share is the job, and each block fills its own part of `dest`. Decoding a single block by
// number needs no job and goes straight to decodeListed, which both ways use to check a block.
struct RangeJob {
    const JxBlockList *list;
    const uint8_t *buffer;   // the whole input, or null to read fd by position
    uint64_t bufferLength;
    int fd;
    uint64_t start, end;
    uint8_t *dest;
    unsigned long long first, last;  // blocks [first, last) are looked at
    std::atomic<unsigned long long> next;
    // JX_OK until a block fails, then the code of the first failure stored.
    std::atomic<int> failure;
    std::atomic<unsigned long long> decoded;
    // Carries errno from the thread whose read failed to the caller's; 0 means the file ended
    // early.
    int savedErrno;
};

// What one thread keeps between blocks.
struct RangeWorker {
    BlockDecoder decoder;
    JxStream hooks;
    GrowBuffer input;   // a block's compressed bytes read from fd
    GrowBuffer output;  // a block at the range's edge
};

// Growing drops the old contents instead of copying them, since each block fills the buffer anew.
// Requests above 0x7FFFFFFF bytes are refused and reach the caller as JX_MEM_ERROR.
bool fitBuffer(GrowBuffer *b, JxStream *hooks, uint64_t bytes) {
    if (bytes > 0x7FFFFFFF) return false;
    if (b->capacity >= bytes) return true;
    releaseGrowBuffer(b, hooks);
    b->data = static_cast<uint8_t *>(streamAlloc(hooks, static_cast<size_t>(bytes == 0 ? 1 : bytes)));
    if (b->data == nullptr) return false;
    b->capacity = static_cast<size_t>(bytes);
    return true;
}

// pread leaves the descriptor's offset alone, so threads can share one descriptor. A short read is
// continued; the end of the file before `n` bytes gives false with *savedErrno 0, which runBlock
// reports as JX_DATA_ERROR rather than JX_IO_ERROR.
bool readAt(int fd, uint8_t *into, size_t n, uint64_t at, int *savedErrno) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, into + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *savedErrno = got < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Decodes block b into out (exactly its outLength bytes).
int decodeListed(RangeWorker *w, const JxBlockList *list, const JxBlockInfo &b, const InputView &view,
                 uint8_t *out) {
    int level = list->streams[b.stream].level;
    // The walk lists a stream whose signature was not found with level 0; its blocks are decoded
    // at level 9, the largest.
    if (level < 1 || level > 9) level = 9;
    // The decoder is kept from block to block and reopened only when the level changes.
    if (blockDecoderOpen(&w->decoder) && blockDecoderLevel(&w->decoder) != level) closeBlockDecoder(&w->decoder);
    if (!blockDecoderOpen(&w->decoder) && !openBlockDecoder(&w->decoder, level, &w->hooks)) return JX_MEM_ERROR;
    BlockOutput o{out, static_cast<size_t>(b.outLength), nullptr};
    BlockOutcome r = decodeBlockAt(&w->decoder, view, b.markerBit, &o);
    if (r.status == BlockStatus::NO_MEMORY) return JX_MEM_ERROR;
    // An intact block is not enough: it must also end at the listed bit and have the listed length
    // and CRC, or the input is not the one the list describes.
    if (r.status != BlockStatus::VERIFIED || r.endBit != b.markerBit + b.bitLength || r.outLength != b.outLength ||
        r.computedCrc != b.storedCrc)
        return JX_DATA_ERROR;
    return JX_OK;
}

int runBlock(RangeJob *job, RangeWorker *w, unsigned long long index) {
    const JxBlockInfo &b = job->list->blocks[index];
    // A block whose CRC failed adds nothing to the output offsets, so it has no bytes to give.
    if (!b.crcMatched || b.outLength == 0) return JX_OK;
    uint64_t from = std::max<uint64_t>(job->start, b.outOffset);
    uint64_t to = std::min<uint64_t>(job->end, b.outOffset + b.outLength);
    if (from >= to) return JX_OK;

    InputView view;
    uint64_t firstByte = b.markerBit / 8;
    // Blocks begin and end at any bit, so the bytes at both ends may be shared with neighbours.
    // With markerBit 37 and bitLength 100, bytes 4 to 17 are needed: firstByte is 4, endByte is 18
    // and n is 14.
    uint64_t endByte = bitToByteCeil(b.markerBit + b.bitLength);
    if (job->buffer != nullptr) {
        if (endByte > job->bufferLength) return JX_DATA_ERROR;
        view = InputView{job->buffer, 0, job->bufferLength};
    } else {
        uint64_t n = endByte - firstByte;
        if (!fitBuffer(&w->input, &w->hooks, n)) return JX_MEM_ERROR;
        if (!readAt(job->fd, w->input.data, static_cast<size_t>(n), firstByte, &job->savedErrno))
            return job->savedErrno != 0 ? JX_IO_ERROR : JX_DATA_ERROR;
        // The view's offset is firstByte, so markerBit stays an absolute position although only
        // this block's bytes are in memory.
        view = InputView{w->input.data, firstByte, n};
    }
    // Counted before decoding, so a block that then fails is included.
    job->decoded.fetch_add(1, std::memory_order_relaxed);
    bool whole = from == b.outOffset && to == b.outOffset + b.outLength;
    if (whole) return decodeListed(w, job->list, b, view, job->dest + (b.outOffset - job->start));
    if (!fitBuffer(&w->output, &w->hooks, b.outLength)) return JX_MEM_ERROR;
    int rc = decodeListed(w, job->list, b, view, w->output.data);
    // For a range 150 to 220 and a block at 100 of length 200, this copies 70 bytes from 50 bytes
    // into the block to the start of dest.
    if (rc == JX_OK) std::memcpy(job->dest + (from - job->start), w->output.data + (from - b.outOffset), to - from);
    return rc;
}

void rangeWorker(RangeJob *job) {
    RangeWorker w{};
    installDefaultHooks(&w.hooks);
    for (;;) {
        if (job->failure.load(std::memory_order_relaxed) != JX_OK) break;
        // Hands each block number to exactly one thread, whatever the order in which they finish.
        unsigned long long i = job->next.fetch_add(1);
        if (i >= job->last) break;
        int rc = runBlock(job, &w, i);
        if (rc != JX_OK) {
            int expected = JX_OK;
            // Only the first failure is stored; a later one finds `failure` already set and
            // changes nothing.
            job->failure.compare_exchange_strong(expected, rc);
        }
    }
    closeBlockDecoder(&w.decoder);
    releaseGrowBuffer(&w.input, &w.hooks);
    releaseGrowBuffer(&w.output, &w.hooks);
}

// The first block whose bytes end after `offset`.
unsigned long long firstBlockAfter(const JxBlockList *list, uint64_t offset) {
    unsigned long long lo = 0, hi = list->blockCount;
    while (lo < hi) {
        // Block ends never decrease along the list, which the halving relies on. With ends 100,
        // 100 (a failed block of no output) and 250, offset 100 gives index 2.
        unsigned long long mid = lo + (hi - lo) / 2;
        const JxBlockInfo &b = list->blocks[mid];
        uint64_t end = b.outOffset + (b.crcMatched ? b.outLength : 0);
        if (end <= offset) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

int readRange(RangeJob *job, int threads, unsigned long long *blocksDecoded) {
    const JxBlockList *list = job->list;
    job->first = firstBlockAfter(list, job->start);
    job->last = job->first;
    while (job->last < list->blockCount && list->blocks[job->last].outOffset < job->end) job->last++;
    job->next = job->first;
    job->failure = JX_OK;
    job->decoded = 0;
    unsigned long long count = job->last - job->first;
    int workers = workersFor(threads, 0);
    // An empty range at the end of the output can leave no blocks; workers is then 0, no thread
    // starts, and the call below finds nothing to do.
    if (static_cast<unsigned long long>(workers) > count) workers = static_cast<int>(count);
    std::thread pool[JX_PARALLEL_THREADS_MAX];
    int started = 0;
    // The calling thread works too, so 4 workers means 3 started threads.
    for (; workers > 1 && started < workers - 1; started++) {
        try {
            pool[started] = std::thread(rangeWorker, job);
        } catch (const std::system_error &) {
            // Fewer threads only make it slower, as those running take the remaining blocks.
            break;
        }
    }
    rangeWorker(job);
    // The job lives in the caller's frame, so every thread must have ended before this function
    // returns; the results are read only after that.
    for (int i = 0; i < started; i++) pool[i].join();
    if (blocksDecoded != nullptr) *blocksDecoded = job->decoded.load();
    int rc = job->failure.load();
    // errno belongs to a thread, so a worker's value has to be set again here.
    if (rc == JX_IO_ERROR) errno = job->savedErrno;
    return rc;
}

// An empty range may come with a null dest, as nothing is written to it.
bool validRange(const JxBlockList *list, unsigned long long start, unsigned long long end, const void *dest) {
    return list != nullptr && start <= end && end <= list->outputSize && (dest != nullptr || start == end);
}

}  // namespace

// dest may be larger than the block, and only outLength bytes are offered to the decoder. A block
// listed with a failed CRC is refused before any size is looked at.
extern "C" int jxDecodeBlockBuffer(const JxBlockList *list, unsigned long long block, const void *source,
                                   size_t sourceLen, void *dest, size_t destLen) {
    if (list == nullptr || block >= list->blockCount || (source == nullptr && sourceLen > 0) ||
        (dest == nullptr && destLen > 0))
        return JX_PARAM_ERROR;
    const JxBlockInfo &b = list->blocks[block];
    if (!b.crcMatched) return JX_DATA_ERROR;
    if (destLen < b.outLength) return JX_OUTBUFF_FULL;
    if (bitToByteCeil(b.markerBit + b.bitLength) > sourceLen) return JX_DATA_ERROR;
    RangeWorker w{};
    installDefaultHooks(&w.hooks);
    InputView view{static_cast<const uint8_t *>(source), 0, sourceLen};
    int rc = decodeListed(&w, list, b, view, static_cast<uint8_t *>(dest));
    closeBlockDecoder(&w.decoder);
    return rc;
}

extern "C" int jxReadRangeBuffer(const JxBlockList *list, const void *source, size_t sourceLen,
                                 unsigned long long start, unsigned long long end, void *dest, int threads,
                                 unsigned long long *blocksDecoded) {
    // Set before the checks, so the count is defined even when the parameters are refused.
    if (blocksDecoded != nullptr) *blocksDecoded = 0;
    if (!validRange(list, start, end, dest) || (source == nullptr && sourceLen > 0) || threads < 0)
        return JX_PARAM_ERROR;
    static const uint8_t none = 0;
    RangeJob job{};
    job.list = list;
    // runBlock takes a null buffer to mean reading from fd, so a null source of length 0 needs
    // some other address. No byte is read through it: with bufferLength 0 a block fails the length
    // check first.
    job.buffer = source != nullptr ? static_cast<const uint8_t *>(source) : &none;
    job.bufferLength = sourceLen;
    job.fd = -1;
    job.start = start;
    job.end = end;
    job.dest = static_cast<uint8_t *>(dest);
    return readRange(&job, threads, blocksDecoded);
}

extern "C" int jxReadRangeFd(const JxBlockList *list, int fd, unsigned long long start, unsigned long long end,
                             void *dest, int threads, unsigned long long *blocksDecoded) {
    if (blocksDecoded != nullptr) *blocksDecoded = 0;
    if (!validRange(list, start, end, dest) || fd < 0 || threads < 0) return JX_PARAM_ERROR;
    // `buffer` stays null here, which makes runBlock read each block from fd. Listed positions are
    // used as offsets from the start of the file, and a descriptor that cannot seek, such as a
    // pipe, gives JX_IO_ERROR.
    RangeJob job{};
    job.list = list;
    job.fd = fd;
    job.start = start;
    job.end = end;
    job.dest = static_cast<uint8_t *>(dest);
    return readRange(&job, threads, blocksDecoded);
}
