// The C entry points of the scan, salvage and slice functions.

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "blocks/block_list.h"
#include "blocks/input_source.h"
#include "blocks/walk.h"
#include "kelvo_blocks.h"
#include "parallel/decompress_parallel.h"

using namespace kelvo;

namespace {

// Checks the caller's arguments, presents the input as one InputView and hands it to walkBlocks,
// which fills the list. Buffers are viewed in place, while a FILE or descriptor is loaded first
// and released after the walk by walkLoaded. Salvage is the same walk as a scan with a write
// function added, which receives the output of each intact block. A slice sets its own bounds and
// does not go through walkWhole, so finding no stream in it is no error.
WalkSettings wholeInput(int threads, JxWriteFn write, void *context) {
    WalkSettings s{};
    s.workers = workersFor(threads, 0);
    s.followStreams = true;
    s.fromBit = 0;
    s.toBit = ~uint64_t{0};
    s.write = write;
    s.writeContext = context;
    return s;
}

int walkWhole(JxBlockList *list, const InputView &view, int threads, JxWriteFn write, void *context) {
    if (view.length == 0) {
        // The walk, which would clear the list, is not reached, so results of an earlier call are
        // cleared here.
        resetBlockList(list);
        return JX_UNEXPECTED_EOF;
    }
    int rc = walkBlocks(view, wholeInput(threads, write, context), list);
    // The walk itself succeeds on input it recognises nothing in and lists it as lost. Blocks
    // found without a signature still open a stream, so they do not count as this case.
    if (rc == JX_OK && list->streamCount == 0) rc = JX_DATA_ERROR_MAGIC;
    return rc;
}

struct FileSink {
    FILE *file;
};

// Any nonzero return makes the walk stop with JX_IO_ERROR.
int writeToFile(void *context, const void *data, size_t length) {
    FILE *f = static_cast<FileSink *>(context)->file;
    return std::fwrite(data, 1, length, f) == length ? 0 : 1;
}

struct FdSink {
    int fd;
    // Kept because releasing the input after the walk may change errno.
    int savedErrno;
};

int writeToFd(void *context, const void *data, size_t length) {
    FdSink *sink = static_cast<FdSink *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // A descriptor may take less than asked: if 4096 of 10000 bytes go out, the next turn offers
    // the remaining 5904.
    while (length > 0) {
        ssize_t n = write(sink->fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->savedErrno = errno;
            return 1;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Loads the input of a FILE or descriptor, walks it and lets it go.
template <typename Load>
int walkLoaded(JxBlockList *list, int threads, JxWriteFn write, void *context, Load load) {
    JxStream hooks = listHooks(list);
    LoadedInput in;
    int rc = load(&in, &hooks);
    // `in` is not released on this path, so a loader that fails must leave nothing behind to free.
    if (rc != JX_OK) {
        // Clearing the list may change errno, which the caller needs for JX_IO_ERROR.
        int saved = errno;
        resetBlockList(list);
        errno = saved;
        return rc;
    }
    rc = walkWhole(list, in.view, threads, write, context);
    // The view points into the loaded bytes, so they must outlast the walk.
    releaseLoadedInput(&in);
    return rc;
}

}  // namespace

extern "C" int jxScanBuffer(JxBlockList *list, const void *source, size_t sourceLen, int threads) {
    if (list == nullptr || (source == nullptr && sourceLen > 0) || threads < 0) return JX_PARAM_ERROR;
    InputView view{static_cast<const uint8_t *>(source), 0, sourceLen};
    return walkWhole(list, view, threads, nullptr, nullptr);
}

extern "C" int jxScanFile(JxBlockList *list, FILE *in, int threads) {
    if (list == nullptr || in == nullptr || threads < 0) return JX_PARAM_ERROR;
    return walkLoaded(list, threads, nullptr, nullptr,
                      [&](LoadedInput *loaded, JxStream *hooks) { return loadFile(loaded, in, hooks); });
}

extern "C" int jxScanFd(JxBlockList *list, int fd, int threads) {
    if (list == nullptr || fd < 0 || threads < 0) return JX_PARAM_ERROR;
    return walkLoaded(list, threads, nullptr, nullptr,
                      [&](LoadedInput *loaded, JxStream *hooks) { return loadFd(loaded, fd, hooks); });
}

// All offsets count from the start of the whole input, not of the slice. Blocks that begin in
// [fromByte, toByte) are listed, and the slice should reach past toByte far enough to hold the
// last of them whole.
extern "C" int jxScanSlice(JxBlockList *list, const void *slice, size_t sliceLen, unsigned long long sliceOffset,
                           unsigned long long fromByte, unsigned long long toByte, int level, int threads,
                           JxWriteFn write, void *writeContext) {
    if (list == nullptr || (slice == nullptr && sliceLen > 0) || level < 0 || level > 9 || threads < 0 ||
        fromByte > toByte || fromByte < sliceOffset || sliceOffset >= (1ull << 60) ||
        sliceLen >= (1ull << 60) || toByte > sliceOffset + sliceLen)
        return JX_PARAM_ERROR;
    InputView view{static_cast<const uint8_t *>(slice), sliceOffset, sliceLen};
    WalkSettings s{};
    s.workers = workersFor(threads, 0);
    s.followStreams = false;
    // Bytes 1100 to 1200 become bits 8800 to 9600.
    s.fromBit = fromByte * 8;
    s.toBit = toByte * 8;
    s.sliceLevel = level;
    s.write = write;
    s.writeContext = writeContext;
    return walkBlocks(view, s, list);
}

extern "C" int jxSalvageBuffer(JxBlockList *list, const void *source, size_t sourceLen, JxWriteFn write,
                               void *writeContext, int threads) {
    // `write` is required here, because without it the walk would keep no output and be a plain
    // scan.
    if (list == nullptr || (source == nullptr && sourceLen > 0) || write == nullptr || threads < 0)
        return JX_PARAM_ERROR;
    InputView view{static_cast<const uint8_t *>(source), 0, sourceLen};
    return walkWhole(list, view, threads, write, writeContext);
}

extern "C" int jxSalvageFile(JxBlockList *list, FILE *in, FILE *out, int threads) {
    if (list == nullptr || in == nullptr || out == nullptr || threads < 0) return JX_PARAM_ERROR;
    if (std::ferror(out)) return JX_IO_ERROR;
    FileSink sink{out};
    int rc = walkLoaded(list, threads, writeToFile, &sink,
                        [&](LoadedInput *loaded, JxStream *hooks) { return loadFile(loaded, in, hooks); });
    // Buffered output may fail only when flushed, so success is not reported before that. Other
    // errors keep their own code.
    if ((rc == JX_OK || rc == JX_DATA_ERROR_MAGIC) && std::fflush(out) != 0) rc = JX_IO_ERROR;
    return rc;
}

extern "C" int jxSalvageFd(JxBlockList *list, int inFd, int outFd, int threads) {
    if (list == nullptr || inFd < 0 || outFd < 0 || threads < 0) return JX_PARAM_ERROR;
    FdSink sink{outFd, 0};
    int rc = walkLoaded(list, threads, writeToFd, &sink,
                        [&](LoadedInput *loaded, JxStream *hooks) { return loadFd(loaded, inFd, hooks); });
    // savedErrno is 0 when loading the input failed, and errno then stays as the read left it.
    if (rc == JX_IO_ERROR && sink.savedErrno != 0) errno = sink.savedErrno;
    return rc;
}
