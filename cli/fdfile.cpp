#include "fdfile.h"

#include <cerrno>

#include "fdio.h"

namespace kelvo::cli {

namespace {

ssize_t readCookie(void *opaque, char *buffer, size_t size) {
    FdCookie *cookie = static_cast<FdCookie *>(opaque);
    ssize_t n = readSome(cookie->fd, buffer, size);
    if (n > 0 && cookie->meter != nullptr) progressAdvance(*cookie->meter, static_cast<uint64_t>(n));
    return n;
}

// A failure is 0, never -1: stdio takes anything short of size as a failure
// and sets the error indicator, but an unbuffered FILE's fwrite counts a -1
// as bytes written and reports success.  errno stays as write left it.
ssize_t writeCookie(void *opaque, const char *buffer, size_t size) {
    FdCookie *cookie = static_cast<FdCookie *>(opaque);
    return writeAll(cookie->fd, buffer, size) ? static_cast<ssize_t>(size) : 0;
}

// A reader's buffer sets the size of its reads: without one, stdio reads a
// cookie FILE a byte at a time.  One reader is open at a time.
constexpr size_t READ_BUFFER_SIZE = 256 * 1024;
char readBuffer[READ_BUFFER_SIZE];

// A writer is unbuffered: the library writes in chunks of 64 KiB and more,
// so a buffer would only copy, and would hold compressed bytes back from a
// pipe that the stream path would have passed on.
FILE *openCookieFile(FdCookie &cookie, const char *mode, cookie_io_functions_t functions, char *buffer) {
    FILE *file = fopencookie(&cookie, mode, functions);
    if (file == nullptr) return nullptr;
    int vbuf = buffer != nullptr ? setvbuf(file, buffer, _IOFBF, READ_BUFFER_SIZE) : setvbuf(file, nullptr, _IONBF, 0);
    if (vbuf != 0) {
        int saved = errno;
        std::fclose(file);
        errno = saved;
        return nullptr;
    }
    return file;
}

}  // namespace

FILE *openFdReader(FdCookie &cookie) {
    return openCookieFile(cookie, "r", cookie_io_functions_t{readCookie, nullptr, nullptr, nullptr}, readBuffer);
}

FILE *openFdWriter(FdCookie &cookie) {
    return openCookieFile(cookie, "w", cookie_io_functions_t{nullptr, writeCookie, nullptr, nullptr}, nullptr);
}

void closeFdFile(FILE *file) {
    if (file != nullptr) std::fclose(file);
}

}  // namespace kelvo::cli
