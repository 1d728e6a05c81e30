// File reader: decompresses a stream read from an open FILE in 5000-byte
// chunks, and hands back what was read past its end.
#include <cstdlib>
#include <cstring>

#include "io/file_handle.h"
#include "common/limits.h"

namespace kelvo {

// Decompresses from a FILE by way of the handle's ioBuffer, with the output going straight into
// the caller's memory. jxReadOpen checks its arguments and has newReaderHandle build the handle;
// jxRead then alternates between refilling the buffer and running the stream. lastResult links the
// calls: jxReadGetUnused answers only while it holds the end of the stream, and has to come before
// jxReadClose frees the handle. The FILE is left open throughout.
JxFile *newReaderHandle(int *error, int verbosity, int lowMemory, const void *unused,
                        int nUnused) {
    JxFile *h = allocateHandle(error, false);
    if (h == nullptr) return nullptr;
    // These bytes become the stream's first input, ahead of anything read from the FILE.
    if (nUnused > 0) {
        std::memcpy(h->ioBuffer, unused, static_cast<size_t>(nUnused));
        h->ioBufferCount = nUnused;
    }
    int rc = jxDecompressInit(&h->stream, verbosity, lowMemory);
    if (rc != JX_OK) {
        storeResult(error, rc);
        std::free(h);
        return nullptr;
    }
    h->stream.nextIn = h->ioBuffer;
    h->stream.availIn = static_cast<unsigned int>(h->ioBufferCount);
    h->streamReady = 1;
    h->verbosity = verbosity;
    h->lowMemory = lowMemory;
    return h;
}

// feof turns true only after a read has failed, so one byte is fetched and pushed back.
bool fileAtEnd(FILE *f) {
    int c = std::fgetc(f);
    if (c == EOF) return true;
    std::ungetc(c, f);
    return false;
}

}  // namespace kelvo

using kelvo::reportResult;
using kelvo::storeResult;

using kelvo::fileAtEnd;

extern "C" JxFile *jxReadOpen(int *error, FILE *f, int verbosity, int lowMemory,
                              const void *unused, int nUnused) {
    storeResult(error, JX_OK);
    // A null pointer goes only with a count of 0; otherwise the count must fit ioBuffer.
    bool unusedConsistent = unused == nullptr
                                ? nUnused == 0
                                : nUnused >= 0 && nUnused <= JX_FILE_BUFFER_SIZE;
    if (f == nullptr || !kelvo::validLowMemory(lowMemory) || !kelvo::validVerbosity(verbosity) || !unusedConsistent) {
        storeResult(error, JX_PARAM_ERROR);
        return nullptr;
    }
    if (std::ferror(f)) {
        storeResult(error, JX_IO_ERROR);
        return nullptr;
    }
    JxFile *h = kelvo::newReaderHandle(error, verbosity, lowMemory, unused, nUnused);
    if (h != nullptr) h->file = f;
    return h;
}

// Returns len when the buffer was filled and possibly less at the end of the stream. Failures
// return 0, even if some bytes had already reached buf.
extern "C" int jxRead(int *error, JxFile *h, void *buf, int len) {
    storeResult(error, JX_OK);
    if (h == nullptr) {
        storeResult(error, JX_PARAM_ERROR);
        return 0;
    }
    h->lastResult = JX_OK;
    if (buf == nullptr || len < 0) {
        reportResult(error, h, JX_PARAM_ERROR);
        return 0;
    }
    if (h->isWriter) {
        reportResult(error, h, JX_SEQUENCE_ERROR);
        return 0;
    }
    // An empty read succeeds even after a stream failure, and leaves lastResult at JX_OK.
    if (len == 0) {
        reportResult(error, h, JX_OK);
        return 0;
    }
    if (h->streamFailure != JX_OK) {
        reportResult(error, h, h->streamFailure);
        return 0;
    }
    h->stream.nextOut = static_cast<unsigned char *>(buf);
    h->stream.availOut = static_cast<unsigned int>(len);
    for (;;) {
        if (std::ferror(h->file)) {
            reportResult(error, h, JX_IO_ERROR);
            return 0;
        }
        // Refilling overwrites ioBuffer, so it waits until the stream has used up its input. At
        // the end of the file the stream still runs, as it may have output left to deliver.
        if (h->stream.availIn == 0 && !fileAtEnd(h->file)) {
            size_t got = std::fread(h->ioBuffer, 1, JX_FILE_BUFFER_SIZE, h->file);
            if (std::ferror(h->file)) {
                reportResult(error, h, JX_IO_ERROR);
                return 0;
            }
            h->ioBufferCount = static_cast<int>(got);
            h->stream.nextIn = h->ioBuffer;
            h->stream.availIn = static_cast<unsigned int>(got);
        }
        int rc = jxDecompress(&h->stream);
        if (rc == JX_END_OF_STREAM) {
            reportResult(error, h, JX_END_OF_STREAM);
            // With len 1000 and 300 bytes of space left, 700 were delivered.
            return len - static_cast<int>(h->stream.availOut);
        }
        if (rc != JX_OK) {
            // After the end, further calls only ask again: the stream itself
            // answers them with a sequence error and stays intact.
            if (rc != JX_SEQUENCE_ERROR) h->streamFailure = rc;
            reportResult(error, h, rc);
            return 0;
        }
        // Input that is exhausted while space remains means a truncated stream. A buffer filled at
        // that same moment counts as success, and a later call finds the end.
        if (fileAtEnd(h->file) && h->stream.availIn == 0 && h->stream.availOut > 0) {
            reportResult(error, h, JX_UNEXPECTED_EOF);
            return 0;
        }
        if (h->stream.availOut == 0) {
            reportResult(error, h, JX_OK);
            return len;
        }
    }
}

extern "C" void jxReadClose(int *error, JxFile *h) {
    storeResult(error, JX_OK);
    if (h == nullptr) return;
    h->lastResult = JX_OK;
    if (h->isWriter) {
        reportResult(error, h, JX_SEQUENCE_ERROR);
        return;
    }
    kelvo::discardHandle(h);
}

extern "C" void jxReadGetUnused(int *error, JxFile *h, const void **unused, int *nUnused) {
    if (h == nullptr) {
        storeResult(error, JX_PARAM_ERROR);
        return;
    }
    // Success below resets lastResult, so a second call in a row is refused. The pointer handed
    // out leads into ioBuffer and dies with the handle.
    if (h->lastResult != JX_END_OF_STREAM) {
        reportResult(error, h, JX_SEQUENCE_ERROR);
        return;
    }
    if (unused == nullptr || nUnused == nullptr) {
        reportResult(error, h, JX_PARAM_ERROR);
        return;
    }
    reportResult(error, h, JX_OK);
    *nUnused = static_cast<int>(h->stream.availIn);
    *unused = h->stream.nextIn;
}
