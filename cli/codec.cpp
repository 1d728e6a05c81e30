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
constexpr size_t SIGNATURE_LETTERS = sizeof JX_SIGNATURE - 1;
constexpr size_t SIGNATURE_LENGTH = SIGNATURE_LETTERS + 1;  // and the level digit

unsigned char inputBuffer[INPUT_CHUNK];
unsigned char outputBuffer[OUTPUT_CHUNK];

void fail(CodecResult &result, CodecOutcome outcome, int libraryCode = 0) {
    result.outcome = outcome;
    result.libraryCode = libraryCode;
    if (outcome == CodecOutcome::READ_FAILED || outcome == CodecOutcome::WRITE_FAILED) result.systemError = errno;
}

// Delivers what the library put into outputBuffer.
bool deliver(int outFd, const JxStream &strm, CodecResult &result) {
    size_t produced = OUTPUT_CHUNK - strm.availOut;
    result.bytesOut += produced;
    if (outFd < 0 || produced == 0) return true;
    if (writeAll(outFd, outputBuffer, produced)) return true;
    fail(result, CodecOutcome::WRITE_FAILED);
    return false;
}

// The signature and a level digit: only such bytes after a stream begin another one.
bool beginsStream(const unsigned char *p, size_t available) {
    return available >= SIGNATURE_LENGTH && std::memcmp(p, JX_SIGNATURE, SIGNATURE_LETTERS) == 0 &&
           p[SIGNATURE_LETTERS] >= '1' && p[SIGNATURE_LETTERS] <= '9';
}

}  // namespace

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
    CodecResult result;
    unsigned streams = 0;  // ended so far
    size_t start = 0;      // unconsumed input is inputBuffer[start, end)
    size_t end = 0;
    bool inputEnded = false;

    // Keeps the unconsumed bytes and reads more behind them.
    auto refill = [&]() -> bool {
        if (start == 0 && end == INPUT_CHUNK) return true;
        if (start > 0) {
            std::memmove(inputBuffer, inputBuffer + start, end - start);
            end -= start;
            start = 0;
        }
        ssize_t n = readSome(inFd, inputBuffer + end, INPUT_CHUNK - end);
        if (n < 0) {
            fail(result, CodecOutcome::READ_FAILED);
            return false;
        }
        if (n == 0) inputEnded = true;
        end += static_cast<size_t>(n);
        return true;
    };

    for (;;) {
        // The next stream's signature must be seen whole before deciding
        // whether another stream follows.
        while (end - start < SIGNATURE_LENGTH && !inputEnded)
            if (!refill()) return result;
        if (start == end && inputEnded) {
            if (streams == 0) fail(result, CodecOutcome::TRUNCATED);
            return result;
        }
        if (streams > 0 && !beginsStream(inputBuffer + start, end - start)) {
            result.outcome = CodecOutcome::TRAILING_GARBAGE;
            return result;
        }

        JxStream strm;
        std::memset(&strm, 0, sizeof strm);
        int code = jxDecompressInit(&strm, settings.libraryVerbosity, settings.lowMemory ? 1 : 0);
        if (code != JX_OK) {
            fail(result, outcomeOfLibraryFailure(code), code);
            return result;
        }
        for (;;) {
            strm.nextIn = inputBuffer + start;
            strm.availIn = static_cast<unsigned int>(end - start);
            strm.nextOut = outputBuffer;
            strm.availOut = OUTPUT_CHUNK;
            code = jxDecompress(&strm);
            size_t consumed = static_cast<size_t>(strm.nextIn - (inputBuffer + start));
            start += consumed;
            result.bytesIn += consumed;
            progressAdvance(meter, consumed);
            bool produced = strm.availOut != OUTPUT_CHUNK;
            if (!deliver(outFd, strm, result)) break;

            if (code == JX_END_OF_STREAM) break;
            if (code != JX_OK) {
                fail(result, outcomeOfLibraryFailure(code), code);
                break;
            }
            if (strm.availOut == 0) continue;  // more output is waiting
            if (start < end) {
                // Input and output space were both offered and nothing moved.
                if (consumed == 0 && !produced) {
                    fail(result, CodecOutcome::LIBRARY_FAULT, code);
                    break;
                }
                continue;
            }
            if (inputEnded) {
                fail(result, CodecOutcome::TRUNCATED);
                break;
            }
            if (!refill()) break;
        }
        jxDecompressEnd(&strm);
        if (result.outcome != CodecOutcome::OK) return result;
        streams++;
    }
}

}  // namespace kelvo::cli
