// File writer: compresses caller data onto an open FILE in 5000-byte chunks.
#include <cstdlib>

#include "io/file_handle.h"
#include "common/limits.h"

namespace kelvo {

JxFile *newWriterHandle(int *error, int blockSizeLevel, int verbosity, int workLimitFactor) {
    JxFile *h = allocateHandle(error, true);
    if (h == nullptr) return nullptr;
    int rc = jxCompressInit(&h->stream, blockSizeLevel, verbosity, workLimitFactor);
    if (rc != JX_OK) {
        storeResult(error, rc);
        std::free(h);
        return nullptr;
    }
    h->stream.nextIn = nullptr;
    h->stream.availIn = 0;
    h->streamReady = 1;
    return h;
}

}  // namespace kelvo

using kelvo::reportResult;
using kelvo::storeResult;

namespace {

// Hands the chunk the compressor left in ioBuffer to the FILE.  A loss here
// is remembered: the stream on the FILE now has a hole in it.
bool writeChunk(JxFile *h) {
    size_t produced = JX_FILE_BUFFER_SIZE - h->stream.availOut;
    if (produced == 0) return true;
    size_t written = std::fwrite(h->ioBuffer, 1, produced, h->file);
    if (written < produced || std::ferror(h->file)) {
        h->outputLost = 1;
        return false;
    }
    return true;
}

void provideOutputSpace(JxFile *h) {
    h->stream.nextOut = h->ioBuffer;
    h->stream.availOut = JX_FILE_BUFFER_SIZE;
}

// The stream must never keep a pointer into caller memory past the call
// that lent it.
void dropInput(JxFile *h) {
    h->stream.nextIn = nullptr;
    h->stream.availIn = 0;
}

}  // namespace

extern "C" JxFile *jxWriteOpen(int *error, FILE *f, int blockSizeLevel, int verbosity,
                               int workLimitFactor) {
    storeResult(error, JX_OK);
    if (f == nullptr || !kelvo::validBlockSizeLevel(blockSizeLevel) || !kelvo::validWorkLimitFactor(workLimitFactor) ||
        !kelvo::validVerbosity(verbosity)) {
        storeResult(error, JX_PARAM_ERROR);
        return nullptr;
    }
    if (std::ferror(f)) {
        storeResult(error, JX_IO_ERROR);
        return nullptr;
    }
    JxFile *h = kelvo::newWriterHandle(error, blockSizeLevel, verbosity, workLimitFactor);
    if (h != nullptr) h->file = f;
    return h;
}

extern "C" void jxWrite(int *error, JxFile *h, const void *buf, int len) {
    storeResult(error, JX_OK);
    if (h == nullptr) {
        storeResult(error, JX_PARAM_ERROR);
        return;
    }
    h->lastResult = JX_OK;
    if (buf == nullptr || len < 0) {
        reportResult(error, h, JX_PARAM_ERROR);
        return;
    }
    if (!h->isWriter) {
        reportResult(error, h, JX_SEQUENCE_ERROR);
        return;
    }
    if (std::ferror(h->file) || h->outputLost) {
        reportResult(error, h, JX_IO_ERROR);
        return;
    }
    if (len == 0) {
        reportResult(error, h, JX_OK);
        return;
    }
    h->stream.nextIn = static_cast<const unsigned char *>(buf);
    h->stream.availIn = static_cast<unsigned int>(len);
    for (;;) {
        provideOutputSpace(h);
        int rc = jxCompress(&h->stream, JX_ACTION_RUN);
        if (rc != JX_RUNNING) {
            dropInput(h);
            reportResult(error, h, rc);
            return;
        }
        if (!writeChunk(h)) {
            dropInput(h);
            reportResult(error, h, JX_IO_ERROR);
            return;
        }
        if (h->stream.availIn == 0) {
            dropInput(h);
            reportResult(error, h, JX_OK);
            return;
        }
    }
}

extern "C" void jxWriteClose(int *error, JxFile *h, int abandon, unsigned int *nbytesIn,
                             unsigned int *nbytesOut) {
    if (h == nullptr) {
        storeResult(error, JX_OK);
        return;
    }
    if (!h->isWriter) {
        reportResult(error, h, JX_SEQUENCE_ERROR);
        return;
    }
    // Finishing after lost output would append a trailer to a stream with a
    // hole in it and call that success.  Abandoning touches neither the FILE
    // nor its indicator, so it always succeeds and releases the handle.
    if (!abandon && (std::ferror(h->file) || h->outputLost)) {
        reportResult(error, h, JX_IO_ERROR);
        return;
    }
    if (nbytesIn != nullptr) *nbytesIn = 0;
    if (nbytesOut != nullptr) *nbytesOut = 0;
    if (!abandon) {
        int rc;
        do {
            provideOutputSpace(h);
            rc = jxCompress(&h->stream, JX_ACTION_FINISH);
            if (rc != JX_FINISHING && rc != JX_END_OF_STREAM) {
                reportResult(error, h, rc);
                return;
            }
            if (!writeChunk(h)) {
                reportResult(error, h, JX_IO_ERROR);
                return;
            }
        } while (rc != JX_END_OF_STREAM);
        if (std::fflush(h->file) != 0 || std::ferror(h->file)) {
            h->outputLost = 1;
            reportResult(error, h, JX_IO_ERROR);
            return;
        }
    }
    if (nbytesIn != nullptr) *nbytesIn = h->stream.totalIn;
    if (nbytesOut != nullptr) *nbytesOut = h->stream.totalOut;
    reportResult(error, h, JX_OK);
    kelvo::discardHandle(h);
}
