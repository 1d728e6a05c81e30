// Stdio-style handles: open by path or descriptor with a mode text, then
// read, write and close with plain counts instead of result codes.
#include <cstdio>

#include "io/file_handle.h"
#include "common/limits.h"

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

extern "C" int jxread(JxFile *h, void *buf, int len) {
    if (h == nullptr) return -1;
    if (h->lastResult == JX_END_OF_STREAM) return 0;
    int error;
    int n = jxRead(&error, h, buf, len);
    return error == JX_OK || error == JX_END_OF_STREAM ? n : -1;
}

extern "C" int jxwrite(JxFile *h, const void *buf, int len) {
    int error;
    jxWrite(&error, h, buf, len);
    return error == JX_OK ? len : -1;
}

extern "C" int jxflush(JxFile * /*h*/) { return 0; }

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
