/*
 * Compresses one descriptor into another on the calling thread, and turns library result codes
 * into the outcomes callers see. compressStream reads a chunk, lets the library use it up, passes
 * each piece of output to deliver, then repeats the finish action until the stream ends. The two
 * buffers are static and shared between calls, so only one compressStream may run at a time.
 * Decompression has no loop here: it goes to the parallel routine with a thread count of 1.
 */
#include "codec.h"

#include <cerrno>
#include <cstring>

#include "fdio.h"
#include "kelvo.h"

namespace kelvo::cli {

namespace {

// Big enough that system calls cost nothing next to the coding, small enough
// to keep the progress line moving.
constexpr size_t INPUT_CHUNK = 256 * 1024;
constexpr size_t OUTPUT_CHUNK = 256 * 1024;

unsigned char inputBuffer[INPUT_CHUNK];
unsigned char outputBuffer[OUTPUT_CHUNK];

// Reads errno for the two I/O outcomes, so call it straight after the failed read or write, before
// jxCompressEnd can disturb errno.
void fail(CodecResult &result, CodecOutcome outcome, int libraryCode = 0) {
    result.outcome = outcome;
    result.libraryCode = libraryCode;
    if (outcome == CodecOutcome::READ_FAILED || outcome == CodecOutcome::WRITE_FAILED) result.systemError = errno;
}

// Delivers what the library put into outputBuffer.
bool deliver(int outFd, const JxStream &strm, CodecResult &result) {
    // availOut is the space left over: 262144 offered and 262000 left means 144 bytes to write.
    // They count in bytesOut even if the write then fails.
    size_t produced = OUTPUT_CHUNK - strm.availOut;
    result.bytesOut += produced;
    if (outFd < 0 || produced == 0) return true;
    if (writeAll(outFd, outputBuffer, produced)) return true;
    fail(result, CodecOutcome::WRITE_FAILED);
    return false;
}

}  // namespace

// For failures only: JX_OK would fall to the default and come out as LIBRARY_FAULT.
CodecOutcome outcomeOfLibraryFailure(int code) {
    switch (code) {
    case JX_MEM_ERROR: return CodecOutcome::OUT_OF_MEMORY;
    case JX_DATA_ERROR: return CodecOutcome::CORRUPT;
    case JX_DATA_ERROR_MAGIC: return CodecOutcome::NOT_COMPRESSED;
    case JX_UNEXPECTED_EOF: return CodecOutcome::TRUNCATED;
    default: return CodecOutcome::LIBRARY_FAULT;
    }
}

CodecResult compressStream(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter) {
    CodecResult result;
    JxStream strm;
    std::memset(&strm, 0, sizeof strm);
    int code = jxCompressInit(&strm, settings.blockSizeLevel, settings.libraryVerbosity, 0);
    if (code != JX_OK) {
        fail(result, outcomeOfLibraryFailure(code), code);
        return result;
    }

    for (;;) {
        ssize_t n = readSome(inFd, inputBuffer, INPUT_CHUNK);
        if (n < 0) {
            fail(result, CodecOutcome::READ_FAILED);
            jxCompressEnd(&strm);
            return result;
        }
        if (n == 0) break;
        result.bytesIn += static_cast<uint64_t>(n);
        progressAdvance(meter, static_cast<uint64_t>(n));
        strm.nextIn = inputBuffer;
        strm.availIn = static_cast<unsigned int>(n);
        // One chunk may need several rounds, and the next read overwrites inputBuffer, so it must
        // be used up first.
        while (strm.availIn > 0) {
            strm.nextOut = outputBuffer;
            strm.availOut = OUTPUT_CHUNK;
            code = jxCompress(&strm, JX_ACTION_RUN);
            if (code != JX_RUNNING) {
                fail(result, CodecOutcome::LIBRARY_FAULT, code);
                jxCompressEnd(&strm);
                return result;
            }
            if (!deliver(outFd, strm, result)) {
                jxCompressEnd(&strm);
                return result;
            }
        }
    }

    // All input has been taken, so the finish starts (and stays) with
    // availIn 0, as the finish rules require.
    strm.availIn = 0;
    // Runs at least once, so empty input is finished too; JX_FINISHING asks for another round with
    // an emptied buffer.
    do {
        strm.nextOut = outputBuffer;
        strm.availOut = OUTPUT_CHUNK;
        code = jxCompress(&strm, JX_ACTION_FINISH);
        if (code != JX_FINISHING && code != JX_END_OF_STREAM) {
            fail(result, CodecOutcome::LIBRARY_FAULT, code);
            jxCompressEnd(&strm);
            return result;
        }
        if (!deliver(outFd, strm, result)) {
            jxCompressEnd(&strm);
            return result;
        }
    } while (code != JX_END_OF_STREAM);

    jxCompressEnd(&strm);
    return result;
}

CodecResult decompressStreams(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter) {
    // The library decides what follows a stream (another, trailing bytes or
    // the end), on one thread as on many.
    CodecSettings oneThread = settings;
    // A 0 here would mean one thread per usable CPU.
    oneThread.threads = 1;
    return decompressStreamsParallel(inFd, outFd, oneThread, meter);
}

}  // namespace kelvo::cli
