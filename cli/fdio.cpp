#include "fdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvo::cli {

namespace {

// Test hook, for tests/cli only: KELVO_TEST_READ_PAUSE=N:FIFO makes the read
// that brings the bytes read so far to N or more wait, once, until some
// process has opened FIFO for writing and closed it again.  In between the
// tests change the input at a point of their choosing.
struct ReadPause {
    bool parsed = false;
    bool armed = false;
    uint64_t after = 0;
    uint64_t seen = 0;
    const char *fifo = nullptr;
};
ReadPause readPause;

void pauseForTest(ssize_t n) {
    if (!readPause.parsed) {
        readPause.parsed = true;
        const char *value = std::getenv("KELVO_TEST_READ_PAUSE");
        char *colon = nullptr;
        if (value != nullptr) readPause.after = std::strtoull(value, &colon, 10);
        readPause.armed = colon != nullptr && *colon == ':' && colon[1] != '\0';
        if (readPause.armed) readPause.fifo = colon + 1;
    }
    if (!readPause.armed || n <= 0) return;
    readPause.seen += static_cast<uint64_t>(n);
    if (readPause.seen < readPause.after) return;
    readPause.armed = false;
    int savedErrno = errno;
    int fd = open(readPause.fifo, O_RDONLY | O_CLOEXEC);
    char byte;
    if (fd >= 0) {
        while (read(fd, &byte, 1) > 0) {
        }
        close(fd);
    }
    errno = savedErrno;
}

}  // namespace

ssize_t readSome(int fd, void *buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            pauseForTest(n);
            return n;
        }
    }
}

bool writeAll(int fd, const void *buffer, size_t size) {
    const char *p = static_cast<const char *>(buffer);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing sets no errno and could repeat for ever, so it is reported as
        // EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kelvo::cli
