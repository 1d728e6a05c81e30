/*
 * Loops around read and write that retry after a signal and carry partial writes on.
 */
#include "fdio.h"

#include <cerrno>
#include <unistd.h>

namespace kelvo::cli {

ssize_t readSome(int fd, void *buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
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
