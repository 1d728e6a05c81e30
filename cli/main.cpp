// kelvo: compress, decompress and test files in the manner of the usual Unix
// compressors.  Each operand is handled on its own: one bad file is reported
// and the others still go through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blocks_modes.h"
#include "codec.h"
#include "fileops.h"
#include "kelvo.h"
#include "kelvo_parallel.h"
#include "names.h"
#include "options.h"
#include "progress.h"
#include "quote.h"
#include "report.h"
#include "threads.h"
#include "walk.h"

using namespace kelvo::cli;

namespace {

const char *const STDIN_NAME = "(stdin)";
const char *const STDOUT_NAME = "(stdout)";

// Read once a run: a walk over many files would read the control groups for
// each.
uint64_t usableMemoryBytes() {
    static const uint64_t bytes = jxParallelUsableMemory();
    return bytes;
}

uint64_t memoryLimitBytes(const Options &options) {
    switch (options.memoryLimit) {
    case MemoryLimit::DEFAULT: return usableMemoryBytes() / 100 * DEFAULT_MEMORY_PERCENT;
    case MemoryLimit::PERCENT: return usableMemoryBytes() / 100 * options.memoryLimitValue;
    case MemoryLimit::BYTES: return options.memoryLimitValue;
    case MemoryLimit::NONE: return 0;
    }
    return 0;
}

// The level of the stream that inFd begins with, for the memory it will
// need: 9 when it cannot be seen without reading (a pipe) or is not one.
int levelOfInput(int inFd) {
    constexpr size_t letters = sizeof JX_SIGNATURE - 1;
    char signature[letters + 1];
    if (pread(inFd, signature, sizeof signature, 0) != static_cast<ssize_t>(sizeof signature)) return 9;
    char digit = signature[letters];
    if (std::memcmp(signature, JX_SIGNATURE, letters) != 0 || digit < '1' || digit > '9') return 9;
    return digit - '0';
}

// Compressed input below this holds too little work for a worker to take.
constexpr uint64_t SMALL_COMPRESSED_INPUT = 4096;

// Whether inFd is a regular file too small for a second thread to help: one
// block's worth of input to compress, or a few kilobytes to decompress.
bool tooSmallForThreads(int inFd, bool compress, int blockSizeLevel) {
    struct stat st;
    if (fstat(inFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    return compress ? size < static_cast<uint64_t>(blockSizeLevel) * 100000 : size < SMALL_COMPRESSED_INPUT;
}

CodecSettings settingsFor(const Options &options, int inFd) {
    CodecSettings settings;
    settings.blockSizeLevel = options.blockSizeLevel;
    settings.libraryVerbosity = options.verbose >= 2 ? std::min(options.verbose, 4) : 0;
    settings.lowMemory = options.lowMemory;
    bool compress = options.operation == Operation::COMPRESS;
    // Neither the CPUs nor the memory limit are looked up where one thread
    // does the work anyway.
    if (options.threads == 1 || tooSmallForThreads(inFd, compress, options.blockSizeLevel)) {
        settings.threads = 1;
        return settings;
    }
    uint64_t limit = memoryLimitBytes(options);
    ThreadChoice choice = chooseThreads(options.threads, compress, compress ? options.blockSizeLevel : levelOfInput(inFd),
                                        options.lowMemory, limit);
    // The library's count of usable CPUs, as chooseThreads took it.
    settings.threads = choice.threads;
    // Said once for each change of count, not for every file.
    static ThreadChoice noted{0, 0};
    if (options.verbose > 0 && choice.threads < choice.wanted &&
        (choice.threads != noted.threads || choice.wanted != noted.wanted)) {
        noted = choice;
        char shown[32];
        formatByteCount(shown, sizeof shown, limit);
        reportNote("kelvo: %d thread%s instead of %d, to stay within the memory limit of %s", choice.threads,
                   choice.threads == 1 ? "" : "s", choice.wanted, shown);
    }
    return settings;
}

CodecResult runCodec(const Options &options, int inFd, int outFd, const char *name, uint64_t size) {
    CodecSettings settings = settingsFor(options, inFd);
    // The library's own diagnostics share stderr with the status line.
    ProgressMode mode = settings.libraryVerbosity > 0 ? ProgressMode::NEVER : options.progress;
    if (options.quiet && mode == ProgressMode::AUTOMATIC) mode = ProgressMode::NEVER;
    ProgressMeter meter;
    progressBegin(meter, mode, name, size);
    if (settings.libraryVerbosity > 0) std::fprintf(stderr, "  %s:", shownName(name).c_str());
    // One thread is the plain stream path: no worker, no read-ahead.
    bool compress = options.operation == Operation::COMPRESS;
    CodecResult result;
    if (settings.threads == 1)
        result = compress ? compressStream(inFd, outFd, settings, meter)
                          : decompressStreams(inFd, outFd, settings, meter);
    else
        result = compress ? compressStreamParallel(inFd, outFd, settings, meter)
                          : decompressStreamsParallel(inFd, outFd, settings, meter);
    if (settings.libraryVerbosity > 0) std::fputc('\n', stderr);
    progressEnd(meter);
    return result;
}

// Trailing garbage counts as success because every stream before it was decoded: the output is
// kept and the operand gets a warning instead of an error.
bool succeeded(const CodecResult &result) {
    return result.outcome == CodecOutcome::OK || result.outcome == CodecOutcome::TRAILING_GARBAGE;
}

void reportCodecFailure(const CodecResult &result, const char *inName, const char *outName) {
    switch (result.outcome) {
    case CodecOutcome::OK:
    case CodecOutcome::TRAILING_GARBAGE: break;
    case CodecOutcome::READ_FAILED: reportError(inName, "%s", std::strerror(result.systemError)); break;
    case CodecOutcome::WRITE_FAILED: reportError(outName, "%s", std::strerror(result.systemError)); break;
    case CodecOutcome::NOT_COMPRESSED: reportError(inName, "not in kelvo format"); break;
    case CodecOutcome::CORRUPT:
        reportError(inName, "compressed data is corrupt; 'kelvo -d --salvage' recovers its intact blocks");
        break;
    case CodecOutcome::TRUNCATED:
        reportError(inName, "unexpected end of input; 'kelvo -d --salvage' recovers its intact blocks");
        break;
    case CodecOutcome::OUT_OF_MEMORY: reportError(inName, "out of memory"); break;
    case CodecOutcome::LIBRARY_FAULT:
        reportError(inName, "internal error (library result %d)", result.libraryCode);
        break;
    }
}

void reportTrailingGarbage(const CodecResult &result, const char *inName, bool inputKept) {
    if (result.outcome != CodecOutcome::TRAILING_GARBAGE) return;
    reportWarning(inName, inputKept ? "trailing garbage ignored; input kept" : "trailing garbage ignored");
}

// The -v line for one finished operand.
void noteResult(const Options &options, const CodecResult &result, const char *inName, const std::string &target,
                bool removedInput) {
    if (options.verbose == 0) return;
    std::string tail;
    if (!target.empty()) tail = (removedInput ? ", replaced with " : ", written to ") + shownName(target.c_str());
    std::string shown = shownName(inName);
    inName = shown.c_str();
    if (options.operation == Operation::COMPRESS) {
        double saved = result.bytesIn == 0 ? 0.0
                                           : 100.0 * (1.0 - static_cast<double>(result.bytesOut) /
                                                                static_cast<double>(result.bytesIn));
        reportNote("%s: %.1f%% saved, %llu -> %llu bytes%s", inName, saved,
                   static_cast<unsigned long long>(result.bytesIn), static_cast<unsigned long long>(result.bytesOut),
                   tail.c_str());
    } else if (options.operation == Operation::TEST) {
        reportNote("%s: OK", inName);
    } else {
        reportNote("%s: %llu -> %llu bytes%s", inName, static_cast<unsigned long long>(result.bytesIn),
                   static_cast<unsigned long long>(result.bytesOut), tail.c_str());
    }
}

void processStandardStreams(const Options &options) {
    struct stat st;
    // A pipe or a terminal has no st_size that tells how much will come, so only a regular file on
    // standard input supplies a size.
    uint64_t size = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    int outFd = options.operation == Operation::TEST ? -1 : STDOUT_FILENO;
    CodecResult result = runCodec(options, STDIN_FILENO, outFd, STDIN_NAME, size);
    if (!succeeded(result)) {
        reportCodecFailure(result, STDIN_NAME, STDOUT_NAME);
        return;
    }
    reportTrailingGarbage(result, STDIN_NAME, false);
    noteResult(options, result, STDIN_NAME, std::string(), false);
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the input open on fd is still as it was when opened: the same
// size, modification and change times, and (when it was read to its end) as
// many bytes read as that size.  A file truncated, grown or written to while
// it was read may not match the output, and is never removed.
bool inputUnchanged(int fd, const struct stat &opened, const CodecResult &result) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (now.st_size != opened.st_size || !sameTime(now.st_mtim, opened.st_mtim) ||
        !sameTime(now.st_ctim, opened.st_ctim))
        return false;
    // Trailing garbage stops the reading short of the end.  Files of
    // /proc and the like show a size of 0 whatever they hold.
    if (result.outcome == CodecOutcome::TRAILING_GARBAGE || opened.st_size == 0) return true;
    return result.bytesIn == static_cast<uint64_t>(opened.st_size);
}

const char *changedMessage(const Options &options) {
    switch (options.operation) {
    case Operation::COMPRESS: return "changed while being compressed";
    case Operation::DECOMPRESS: return "changed while being decompressed";
    case Operation::TEST: return "changed while being tested";
    }
    return "changed while being read";
}

// A file that -r passes over because of its name: the usual warning for a
// named operand, a note under -v inside a walk, where such files are the
// normal case and change no exit status.
void skipByName(const Options &options, bool inWalk, const char *path, const std::string &reason) {
    if (!inWalk)
        reportWarning(path, "%s", reason.c_str());
    else if (options.verbose > 0)
        reportNote("kelvo: %s: %s", shownName(path).c_str(), reason.c_str());
}

const char *const UNKNOWN_SUFFIX = "unknown suffix -- ignored";

// The name the output of path gets, or empty (with the message given) when
// path is to be left alone.
std::string targetFor(const Options &options, const char *path, bool inWalk) {
    if (options.operation == Operation::COMPRESS) {
        std::string suffix = compressedSuffixOf(path);
        if (!suffix.empty()) {
            skipByName(options, inWalk, path, "already has " + shownName(suffix.c_str()) + " suffix -- unchanged");
            return std::string();
        }
        return compressedName(path);
    }
    std::string target = decompressedName(path);
    if (target.empty()) skipByName(options, inWalk, path, UNKNOWN_SUFFIX);
    return target;
}

// An output with the set-id bits would be one more program that runs with
// its owner's rights, and one decompression away from a working copy of the
// original: such files are read (-c, -t) but never replaced.
bool refuseSetId(const char *path, mode_t mode) {
    if ((mode & (S_ISUID | S_ISGID)) == 0) return false;
    reportWarning(path, "is set-%s-ID on execution -- ignored", (mode & S_ISUID) != 0 ? "user" : "group");
    return true;
}

// inWalk: path was found by -r, not named by the user.
void processFile(const Options &options, const char *path, bool inWalk) {
    bool writesFile = !options.toStdout && options.operation != Operation::TEST;
    // Following a link is harmless when the link itself will not be replaced.
    bool followLinks = options.force || !writesFile;

    struct stat st;
    if (lstat(path, &st) != 0) {
        reportError(path, "%s", std::strerror(errno));
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        if (!followLinks) {
            reportWarning(path, "is a symbolic link -- ignored");
            return;
        }
        if (stat(path, &st) != 0) {
            reportError(path, "%s", std::strerror(errno));
            return;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        reportWarning(path, "is a directory -- ignored");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        reportWarning(path, "is not a regular file -- ignored");
        return;
    }
    if (writesFile && refuseSetId(path, st.st_mode)) return;
    // -t and -dc in a walk take only what decompression would take.
    if (inWalk && !writesFile && options.operation != Operation::COMPRESS && compressedSuffixOf(path).empty()) {
        skipByName(options, inWalk, path, UNKNOWN_SUFFIX);
        return;
    }
    bool removesInput = writesFile && !options.keep;
    if (removesInput && st.st_nlink > 1 && !options.force) {
        unsigned long others = static_cast<unsigned long>(st.st_nlink - 1);
        reportWarning(path, "has %lu other link%s -- ignored", others, others == 1 ? "" : "s");
        return;
    }

    std::string target;
    if (writesFile) {
        target = targetFor(options, path, inWalk);
        if (target.empty()) return;
        struct stat existing;
        if (!options.force && lstat(target.c_str(), &existing) == 0) {
            reportError(target.c_str(), "already exists; not overwritten");
            return;
        }
    }

    // Non-blocking, so that a file swapped for a FIFO since the check above
    // cannot hang the open; the descriptor is checked again below.
    int inFd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (inFd < 0) {
        reportError(path, "%s", std::strerror(errno));
        return;
    }
    struct stat opened;
    if (fstat(inFd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        reportError(path, "changed while being opened -- ignored");
        close(inFd);
        return;
    }
    if (writesFile && refuseSetId(path, opened.st_mode)) {
        close(inFd);
        return;
    }
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) & ~O_NONBLOCK);

    int outFd = -1;
    if (options.toStdout && options.operation != Operation::TEST) outFd = STDOUT_FILENO;
    if (writesFile) {
        outFd = beginOutput(target.c_str());
        if (outFd < 0) {
            reportError(target.c_str(), "%s", std::strerror(errno));
            close(inFd);
            return;
        }
    }

    CodecResult result = runCodec(options, inFd, outFd, path, static_cast<uint64_t>(opened.st_size));
    const char *outName = writesFile ? target.c_str() : STDOUT_NAME;
    if (!succeeded(result)) {
        close(inFd);
        if (writesFile) abandonOutput();
        reportCodecFailure(result, path, outName);
        return;
    }
    if (!writesFile) {
        bool unchanged = inputUnchanged(inFd, opened, result);
        close(inFd);
        if (!unchanged)
            reportWarning(path, "%s; %s", changedMessage(options),
                          options.operation == Operation::TEST ? "the test may not hold for what it holds now"
                                                               : "the output may not match it");
        reportTrailingGarbage(result, path, false);
        noteResult(options, result, path, std::string(), false);
        return;
    }

    // Bytes after the last stream may matter to someone: the input that
    // holds them is never removed.
    removesInput = removesInput && result.outcome == CodecOutcome::OK;
    // Durability matters when the input is about to go: without the sync a
    // crash could leave neither file whole.
    bool sync = options.sync && removesInput;
    if (!copyAttributes(outFd, opened))
        reportWarning(target.c_str(), "cannot keep the permissions or times: %s", std::strerror(errno));
    CommitResult committed = commitOutput(target.c_str(), options.force, sync);
    if (committed != CommitResult::DONE) {
        close(inFd);
        if (committed == CommitResult::EXISTS)
            reportError(target.c_str(), "already exists; not overwritten");
        else
            reportError(target.c_str(), "%s", std::strerror(errno));
        return;
    }
    if (sync && !syncDirectoryOf(target.c_str())) {
        close(inFd);
        reportError(target.c_str(), "%s; input kept", std::strerror(errno));
        return;
    }
    // Checked as late as can be, just before the input would go.
    bool unchanged = inputUnchanged(inFd, opened, result);
    close(inFd);
    if (!unchanged) {
        reportWarning(path, "%s; input kept, and %s may not match it", changedMessage(options),
                      shownName(target.c_str()).c_str());
        removesInput = false;
    }
    if (removesInput && unlink(path) != 0) {
        reportError(path, "cannot remove: %s", std::strerror(errno));
        removesInput = false;
    }
    reportTrailingGarbage(result, path, true);
    noteResult(options, result, path, target, removesInput);
}

// Directories whose walk is under way, against loops of bind mounts.
using DirectoryId = std::pair<dev_t, ino_t>;

// -r: every file below directory, in name order.  Links to directories are
// never followed; links to files are handled as processFile handles them.
void walkDirectory(const Options &options, const std::string &directory, bool followLink,
                   std::vector<DirectoryId> &ancestors) {
    std::vector<std::string> names;
    int failure = listDirectory(directory, followLink, names);
    if (failure != 0) {
        reportError(directory.c_str(), "%s", std::strerror(failure));
        return;
    }
    for (const std::string &name : names) {
        std::string path = entryPath(directory, name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            reportError(path.c_str(), "%s", std::strerror(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            processFile(options, path.c_str(), true);
            continue;
        }
        DirectoryId id{st.st_dev, st.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
            reportWarning(path.c_str(), "directory loop -- ignored");
            continue;
        }
        ancestors.push_back(id);
        walkDirectory(options, path, false, ancestors);
        ancestors.pop_back();
    }
}

// An operand: a file, or with -r a directory (through a link only with -f,
// as for files).
void processOperand(const Options &options, const char *operand) {
    struct stat st;
    if (options.recursive && lstat(operand, &st) == 0) {
        bool viaLink = S_ISLNK(st.st_mode) && options.force;
        if (viaLink && stat(operand, &st) != 0) st.st_mode = 0;
        if (S_ISDIR(st.st_mode)) {
            std::vector<DirectoryId> ancestors{{st.st_dev, st.st_ino}};
            walkDirectory(options, operand, viaLink, ancestors);
            return;
        }
    }
    processFile(options, operand, false);
}

// Compressed data is binary noise on a terminal and cannot be typed into one.
bool refuseTerminal(const Options &options) {
    bool usesStandardStreams = false;
    for (const char *operand : options.operands)
        if (std::strcmp(operand, "-") == 0) usesStandardStreams = true;
    if (options.force) return false;
    if (options.operation == Operation::COMPRESS && (options.toStdout || usesStandardStreams) &&
        isatty(STDOUT_FILENO)) {
        reportError(nullptr, "compressed data not written to a terminal. Use -f to force compression.\n"
                             "For help, type: kelvo -h");
        return true;
    }
    if (options.operation != Operation::COMPRESS && usesStandardStreams && isatty(STDIN_FILENO)) {
        reportError(nullptr, "compressed data not read from a terminal. Use -f to force decompression.\n"
                             "For help, type: kelvo -h");
        return true;
    }
    return false;
}

// A closed standard descriptor would be handed out again by the next open,
// and compressed data or messages would land in the wrong file.  /dev/null
// opened the wrong way round fills the gap: using it fails loudly.
void occupyClosedStandardDescriptors() {
    // The ascending order matters: open returns the lowest free descriptor, and all below fd are
    // already taken, so the result must be fd itself. If 1 is closed, it becomes a read-only
    // /dev/null and writes to it fail.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // Exits without a message, since standard error may be the descriptor that is missing.
        if (opened != fd) _exit(STATUS_ERROR);
    }
}

// stdout is buffered, so a full disk may show up only at the flush. ferror also catches a write
// that failed earlier, while the text was being printed.
int finishStandardOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        reportError(STDOUT_NAME, "%s", std::strerror(errno));
        return STATUS_ERROR;
    }
    return STATUS_OK;
}

}  // namespace

int main(int argc, char **argv) {
    occupyClosedStandardDescriptors();
    Options options;
    if (!parseEnvironmentOptions(options) || !parseOptions(argc, argv, options)) return STATUS_ERROR;
    if (options.showHelp) {
        printHelp(stdout);
        return finishStandardOutput();
    }
    if (options.showVersion) {
        std::printf("kelvo %s\n", jxlibVersion());
        return finishStandardOutput();
    }
    setQuiet(options.quiet);
    if (options.suffix != nullptr) useSuffix(options.suffix);
    installSignalCleanup();

    if (options.operands.empty()) options.operands.push_back("-");
    // Listing and indexing read compressed files and write no compressed data.
    if (blocksModeWanted(options)) {
        if (options.operation == Operation::DECOMPRESS && refuseTerminal(options)) return STATUS_ERROR;
        return runBlocksMode(options);
    }
    if (refuseTerminal(options)) return STATUS_ERROR;
    for (const char *operand : options.operands) {
        if (std::strcmp(operand, "-") == 0)
            processStandardStreams(options);
        else
            processOperand(options, operand);
    }
    return exitStatus();
}
