// Compression and decompression of one input descriptor into one output
// descriptor, over the library's stream interface.  These are the routines a
// parallel path would sit beside: the callers only see CodecSettings in and
// CodecResult out.
#pragma once

#include <cstdint>

#include "progress.h"

namespace kelvo::cli {

struct CodecSettings {
    int blockSizeLevel = 9;    // 1..9
    int libraryVerbosity = 0;  // 0..4, passed to the library
    bool lowMemory = false;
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
    unsigned streams = 0;
};

// Reads inFd to its end and writes one compressed stream to outFd.
CodecResult compressStream(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);

// Reads every stream of inFd, one after the other, and writes the bytes to
// outFd; outFd -1 only checks them.  Stops at the first byte after a stream
// that does not begin another.
CodecResult decompressStreams(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter);

}  // namespace kelvo::cli
