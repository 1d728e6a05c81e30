// Compression and decompression of one input descriptor into one output
// descriptor, over the library's stream interface (codec.cpp) or its
// parallel FILE functions (codec_parallel.cpp).  The callers only see
// CodecSettings in and CodecResult out, the same for both.
#pragma once

#include <cstdint>

#include "progress.h"

namespace kelvo::cli {

struct CodecSettings {
    int blockSizeLevel = 9;    // 1..9
    int libraryVerbosity = 0;  // 0..4, passed to the library
    bool lowMemory = false;
    int threads = 0;           // for the parallel routines: 0 one per usable CPU, as the library counts them
};

enum class CodecOutcome {
    OK,
    TRAILING_GARBAGE,  // every stream was sound, but bytes after the last one are not a stream
    READ_FAILED,       // systemError holds errno
    WRITE_FAILED,      // systemError holds errno
    NOT_COMPRESSED,    // the input does not begin with a stream signature
    CORRUPT,           // malformed stream or checksum mismatch
    TRUNCATED,         // the input ended inside a stream (or was empty)
    OUT_OF_MEMORY,
    LIBRARY_FAULT,     // a result the library should never give here; libraryCode holds it
};

struct CodecResult {
    CodecOutcome outcome = CodecOutcome::OK;
    int systemError = 0;
    int libraryCode = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
};

// What a library result other than success means here.
CodecOutcome outcomeOfLibraryFailure(int code);

// Reads inFd to its end and writes one compressed stream to outFd.
CodecResult compressStream(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);

// Reads every stream of inFd, one after the other, and writes the bytes to
// outFd; outFd -1 only checks them.  Stops at the first byte after a stream
// that does not begin another.
CodecResult decompressStreams(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);

// The same on settings.threads worker threads, with the same bytes out and
// the same outcomes.
CodecResult compressStreamParallel(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);
CodecResult decompressStreamsParallel(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);

}  // namespace kelvo::cli
