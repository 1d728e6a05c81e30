#include "fileops.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "names.h"

namespace kelvo::cli {

namespace {

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: the path is complete whenever pendingArmed is 1.
char pendingPath[PATH_MAX];
volatile sig_atomic_t pendingArmed = 0;
int pendingFd = -1;

void cleanupOnSignal(int signo) {
    if (pendingArmed) unlink(pendingPath);
    signal(signo, SIG_DFL);
    raise(signo);  // delivered once the handler returns: the usual death by signal
}

// Arming and disarming happen with the signals held back, so that a signal
// never finds a file that exists but is not yet (or no longer) recorded.
struct SignalHold {
    sigset_t previous;
    SignalHold() {
        sigset_t set;
        sigemptyset(&set);
        for (int signo : CLEANUP_SIGNALS) sigaddset(&set, signo);
        sigprocmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalHold() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

}  // namespace

void installSignalCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = cleanupOnSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, signo);
    for (int signo : CLEANUP_SIGNALS) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signo, &action, nullptr);
    }
}

namespace {

// The name pattern of target's temporary file: ".NAME.kelvo-XXXXXX" beside
// it, NAME shortened where the whole would be too long for a name.
std::string temporaryName(const char *target) {
    std::string dir = directoryOf(target);
    std::string base = target;
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    // Named after its target, so that one left by a crash says what it
    // was; shortened to fit a name where the target's name just fits.
    const std::string tail = ".kelvo-XXXXXX";
    long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
    size_t room = nameMax > 0 ? static_cast<size_t>(nameMax) : NAME_MAX;
    if (1 + base.size() + tail.size() > room) {
        size_t keep = room > 1 + tail.size() ? room - 1 - tail.size() : 0;
        // Never through the middle of a character.
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80) keep--;
        base.resize(keep);
    }
    return (dir == "/" ? dir : dir + "/") + "." + base + tail;
}

}  // namespace

int beginOutput(const char *target) {
    std::string pattern = temporaryName(target);
    if (pattern.size() >= sizeof pendingPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SignalHold hold;
    std::memcpy(pendingPath, pattern.c_str(), pattern.size() + 1);
    int fd = mkostemp(pendingPath, O_CLOEXEC);
    if (fd < 0) return -1;
    pendingFd = fd;
    pendingArmed = 1;
    return fd;
}

bool copyAttributes(int fd, const struct stat &source) {
    mode_t mode = source.st_mode & 07777;
    // Owner first: a change of owner clears the set-id bits.  Only root may
    // give a file away; anyone may keep a group they belong to.
    if (fchown(fd, source.st_uid, source.st_gid) != 0) {
        if (fchown(fd, static_cast<uid_t>(-1), source.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
        struct stat now;
        if (fstat(fd, &now) != 0 || now.st_uid != source.st_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    bool ok = fchmod(fd, mode) == 0;
    int savedErrno = errno;
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(fd, times) != 0) {
        ok = false;
        savedErrno = errno;
    }
    errno = savedErrno;
    return ok;
}

CommitResult commitOutput(const char *target, bool overwrite, bool sync) {
    int fd = pendingFd;
    pendingFd = -1;
    bool synced = !sync || fsync(fd) == 0;
    int savedErrno = errno;
    bool closed = close(fd) == 0;
    if (synced) savedErrno = errno;
    if (!synced || !closed) {
        SignalHold hold;
        unlink(pendingPath);
        pendingArmed = 0;
        errno = savedErrno;
        return CommitResult::FAILED;
    }

    SignalHold hold;
    int renamed = renameat2(AT_FDCWD, pendingPath, AT_FDCWD, target, overwrite ? 0 : RENAME_NOREPLACE);
    if (renamed != 0 && !overwrite && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without no-replace renames: a hard link refuses an
        // existing name just as well.
        renamed = link(pendingPath, target);
        if (renamed == 0) unlink(pendingPath);
    }
    if (renamed != 0) {
        int savedErrno = errno;
        unlink(pendingPath);
        pendingArmed = 0;
        errno = savedErrno;
        return savedErrno == EEXIST ? CommitResult::EXISTS : CommitResult::FAILED;
    }
    pendingArmed = 0;
    return CommitResult::DONE;
}

void abandonOutput() {
    int savedErrno = errno;
    SignalHold hold;
    if (pendingFd >= 0) close(pendingFd);
    pendingFd = -1;
    if (pendingArmed) unlink(pendingPath);
    pendingArmed = 0;
    errno = savedErrno;
}

bool syncDirectoryOf(const char *target) {
    int fd = open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Some file systems cannot sync a directory; the rename is then as
    // durable as they make it.
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    return ok;
}

}  // namespace kelvo::cli
