// Stdio-style handles: open by path or descriptor with a mode text, then
// read, write and close with plain counts instead of result codes.
#include <cstdio>
#include <cstring>

#include "io/file_handle.h"
#include "common/limits.h"
#include "common/stream_sequence.h"

namespace {

struct OpenMode {
    bool writing = false;
    int lowMemory = 0;
    int blockSizeLevel = kelvo::BLOCK_SIZE_LEVEL_DEFAULT;
};

// Any level above 9 is as invalid as 10, so a long run of digits stops
// growing there instead of overflowing.
constexpr int LEVEL_SATURATED = 10;

OpenMode parseMode(const char *mode) {
    OpenMode m;
    for (const char *p = mode; *p != '\0';) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            int level = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                if (level < LEVEL_SATURATED) level = level * 10 + (*p - '0');
            m.blockSizeLevel = level < LEVEL_SATURATED ? level : LEVEL_SATURATED;
            continue;
        }
        if (c == 'r') m.writing = false;
        if (c == 'w') m.writing = true;
        if (c == 's') m.lowMemory = 1;
        p++;
    }
    return m;
}

bool isStandardStream(FILE *f) { return f == stdin || f == stdout; }

// What follows the stream a reader has just ended: the bytes left in its
// buffer, topped up from the FILE to a signature's length where it has more.
kelvo::AfterStream afterStream(JxFile *h) {
    size_t have = h->stream.availIn;
    if (have < static_cast<size_t>(kelvo::STREAM_HEADER_BYTES)) {
        std::memmove(h->ioBuffer, h->stream.nextIn, have);
        if (!kelvo::fileAtEnd(h->file))
            have += std::fread(h->ioBuffer + have, 1, JX_FILE_BUFFER_SIZE - have, h->file);
        h->ioBufferCount = static_cast<int>(have);
        h->stream.nextIn = h->ioBuffer;
        h->stream.availIn = static_cast<unsigned int>(have);
    }
    return kelvo::whatFollowsStream(h->stream.nextIn, have, kelvo::fileAtEnd(h->file));
}

// A fresh stream for the next one in the file, reading on from the bytes
// already buffered.  JX_OK or the failure of its start.
int nextStream(JxFile *h) {
    const unsigned char *next = h->stream.nextIn;
    unsigned int avail = h->stream.availIn;
    jxDecompressEnd(&h->stream);
    h->streamReady = 0;
    int rc = jxDecompressInit(&h->stream, h->verbosity, h->lowMemory);
    if (rc != JX_OK) return rc;
    h->streamReady = 1;
    h->stream.nextIn = next;
    h->stream.availIn = avail;
    return JX_OK;
}

// The handle and its stream are made before the FILE is obtained, so that
// once a file opened for writing has been created or emptied nothing can
// fail any more: a failed open never touches an existing file, and a failed
// jxdopen never closes the caller's descriptor.
JxFile *openHandle(const char *path, int fd, const char *mode, bool byDescriptor) {
    if (mode == nullptr) return nullptr;
    OpenMode m = parseMode(mode);
    if (m.writing && !kelvo::validBlockSizeLevel(m.blockSizeLevel)) return nullptr;
    const char *fileMode = m.writing ? "wb" : "rb";

    JxFile *h = m.writing ? kelvo::newWriterHandle(nullptr, m.blockSizeLevel, 0, kelvo::WORK_LIMIT_FACTOR_DEFAULT)
                          : kelvo::newReaderHandle(nullptr, 0, m.lowMemory, nullptr, 0);
    if (h == nullptr) return nullptr;

    FILE *f;
    if (byDescriptor) {
        f = fdopen(fd, fileMode);
    } else if (path != nullptr && path[0] != '\0') {
        f = std::fopen(path, fileMode);
    } else {
        // POSIX streams have no text mode: the standard ones need no switch.
        f = m.writing ? stdout : stdin;
    }
    if (f == nullptr) {
        kelvo::discardHandle(h);
        return nullptr;
    }
    // Only a standard stream can arrive with its error indicator set.
    if (std::ferror(f)) {
        if (!isStandardStream(f)) std::fclose(f);
        kelvo::discardHandle(h);
        return nullptr;
    }
    h->file = f;
    return h;
}

}  // namespace

extern "C" JxFile *jxopen(const char *path, const char *mode) {
    return openHandle(path, -1, mode, false);
}

extern "C" JxFile *jxdopen(int fd, const char *mode) {
    return openHandle(nullptr, fd, mode, true);
}

// Reads on across the streams of a file, as long as the bytes after one
// begin another.  A call returns what the whole streams delivered; a failure
// found after some bytes of the call is reported by the next one (the file
// layer reports a stream's failure again when asked again).  Trailing data
// ends the reading as the end of the file does; jxerror tells it apart.
extern "C" int jxread(JxFile *h, void *buf, int len) {
    if (h == nullptr) return -1;
    if (h->lastResult == JX_END_OF_STREAM) return 0;
    if (h->isWriter || buf == nullptr || len <= 0) {
        int error;
        jxRead(&error, h, buf, len);
        return error == JX_OK ? 0 : -1;
    }
    int done = 0;
    for (;;) {
        int error;
        int n = jxRead(&error, h, static_cast<unsigned char *>(buf) + done, len - done);
        if (error == JX_OK) return done + n;
        if (error != JX_END_OF_STREAM) return done > 0 ? done : -1;
        done += n;
        if (std::ferror(h->file)) break;
        switch (afterStream(h)) {
        case kelvo::AfterStream::END_OF_INPUT:
            return done;  // lastResult stays at the end: later calls give 0
        case kelvo::AfterStream::TRAILING_DATA:
        case kelvo::AfterStream::UNDECIDED:  // a read error cut the bytes short
            if (std::ferror(h->file)) break;
            h->trailingData = 1;
            return done;  // lastResult stays at the end
        case kelvo::AfterStream::ANOTHER_STREAM: {
            int rc = nextStream(h);
            if (rc != JX_OK) {
                h->streamFailure = rc;
                h->lastResult = rc;
                return done > 0 ? done : -1;
            }
            h->lastResult = JX_OK;
            if (done == len) return done;
            continue;
        }
        }
        break;
    }
    // The FILE failed while the bytes after a stream were read.
    h->lastResult = JX_IO_ERROR;
    return done > 0 ? done : -1;
}

extern "C" int jxwrite(JxFile *h, const void *buf, int len) {
    int error;
    jxWrite(&error, h, buf, len);
    return error == JX_OK ? len : -1;
}

extern "C" int jxflush(JxFile * /*h*/) { return 0; }

extern "C" const char *jxerror(JxFile *h, int *code) {
    int result = h == nullptr ? JX_PARAM_ERROR : h->lastResult;
    bool trailing = h != nullptr && h->trailingData && result == JX_END_OF_STREAM;
    if (code != nullptr) *code = trailing ? JX_DATA_ERROR_MAGIC : result;
    if (trailing) return "bytes after the last stream begin no stream";
    switch (result) {
    case JX_OK: return "no error";
    case JX_END_OF_STREAM: return "end of the compressed data";
    case JX_SEQUENCE_ERROR: return "call out of sequence (reading a writer, writing a reader)";
    case JX_PARAM_ERROR: return h == nullptr ? "no handle" : "bad argument";
    case JX_MEM_ERROR: return "out of memory";
    case JX_DATA_ERROR: return "corrupt compressed data";
    case JX_DATA_ERROR_MAGIC: return "not compressed data (no stream signature)";
    case JX_IO_ERROR: return "read or write failed";
    case JX_UNEXPECTED_EOF: return "compressed data ends early";
    default: return "unexpected result";
    }
}

extern "C" int jxcloseresult(JxFile *h) {
    if (h == nullptr) return JX_PARAM_ERROR;
    FILE *f = h->file;
    int rc = JX_OK;
    if (h->isWriter) {
        jxWriteClose(&rc, h, 0, nullptr, nullptr);
        // Whatever kept the stream from being finished, the handle goes.
        if (rc != JX_OK) jxWriteClose(nullptr, h, 1, nullptr, nullptr);
    } else {
        jxReadClose(nullptr, h);
    }
    // The last bytes reach the file system only here for a FILE of our own.
    if (!isStandardStream(f) && std::fclose(f) != 0 && rc == JX_OK) rc = JX_IO_ERROR;
    return rc;
}

extern "C" void jxclose(JxFile *h) {
    if (h == nullptr) return;
    FILE *f = h->file;
    if (h->isWriter) {
        int error;
        jxWriteClose(&error, h, 0, nullptr, nullptr);
        if (error != JX_OK) jxWriteClose(nullptr, h, 1, nullptr, nullptr);
    } else {
        jxReadClose(nullptr, h);
    }
    if (!isStandardStream(f)) std::fclose(f);
}
