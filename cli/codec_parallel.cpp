// The parallel routines of codec.h, over the library's FILE functions.  The
// descriptors are wrapped in FILEs of our own (fdfile.h) so that progress,
// write failures and their errno come out as on the stream path.
#include <cerrno>

#include "codec.h"
#include "fdfile.h"
#include "kelvo_parallel.h"

namespace kelvo::cli {

namespace {

// Which side failed is told by the FILE's error indicator, why by errno as
// the library left it.
void classify(CodecResult &result, int code, int savedErrno, FILE *in, FILE *out) {
    if (code == JX_OK) return;
    if (code == JX_IO_ERROR && (std::ferror(in) || (out != nullptr && std::ferror(out)))) {
        result.outcome = std::ferror(in) ? CodecOutcome::READ_FAILED : CodecOutcome::WRITE_FAILED;
        result.systemError = savedErrno;
        return;
    }
    result.outcome = outcomeOfLibraryFailure(code);
    result.libraryCode = code;
}

// A FILE that could not be made: nothing has been read or written yet.
CodecResult unopened(FILE *in, FILE *out) {
    CodecResult result;
    result.outcome = CodecOutcome::OUT_OF_MEMORY;
    closeFdFile(in);
    closeFdFile(out);
    return result;
}

}  // namespace

CodecResult compressStreamParallel(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter) {
    FdCookie inCookie{inFd, &meter};
    FdCookie outCookie{outFd, nullptr};
    FILE *in = openFdReader(inCookie);
    FILE *out = openFdWriter(outCookie);
    if (in == nullptr || out == nullptr) return unopened(in, out);

    unsigned long long bytesIn = 0;
    unsigned long long bytesOut = 0;
    int code = jxParallelCompressFile(in, out, settings.blockSizeLevel, settings.libraryVerbosity, 0,
                                      settings.threads, &bytesIn, &bytesOut);
    int savedErrno = errno;
    CodecResult result;
    classify(result, code, savedErrno, in, out);
    result.bytesIn = bytesIn;
    result.bytesOut = bytesOut;
    closeFdFile(in);
    closeFdFile(out);
    return result;
}

CodecResult decompressStreamsParallel(int inFd, int outFd, const CodecSettings &settings, ProgressMeter &meter) {
    FdCookie inCookie{inFd, &meter};
    FdCookie outCookie{outFd, nullptr};
    FILE *in = openFdReader(inCookie);
    // Testing writes nothing: the library only checks the streams.
    FILE *out = outFd < 0 ? nullptr : openFdWriter(outCookie);
    if (in == nullptr || (outFd >= 0 && out == nullptr)) return unopened(in, out);

    unsigned long long bytesIn = 0;
    unsigned long long bytesOut = 0;
    int trailingGarbage = 0;
    int code = jxParallelDecompressFile(in, out, settings.lowMemory ? 1 : 0, settings.libraryVerbosity,
                                        settings.threads, &bytesIn, &bytesOut, &trailingGarbage);
    int savedErrno = errno;
    CodecResult result;
    classify(result, code, savedErrno, in, out);
    if (code == JX_OK && trailingGarbage != 0) result.outcome = CodecOutcome::TRAILING_GARBAGE;
    result.bytesIn = bytesIn;
    result.bytesOut = bytesOut;
    closeFdFile(in);
    closeFdFile(out);
    return result;
}

}  // namespace kelvo::cli
