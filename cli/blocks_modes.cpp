/*
 * Lists, salvages, indexes or extracts byte ranges from compressed files by working with a list of
 * their blocks and streams. The list comes from a scan of the input, from the salvage run itself
 * or, for a range, from an index side file when one fits. Each mode handles one operand at a time
 * and reports its own failures, so a bad operand does not stop the next; the result is taken from
 * exitStatus() at the end. Salvage to a file and indexing write through beginOutput, then end in
 * either commitTo or abandonOutput.
 */
#include "blocks_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fileops.h"
#include "kelvo_blocks.h"
#include "names.h"
#include "quote.h"
#include "report.h"

namespace kelvo::cli {

namespace {

const char *const STDIN_NAME = "(stdin)";

// Owns one block list for the length of a scope, so the many early returns below need no cleanup.
// The braces zero the list, which gives the destructor defined fields even when no scan ran.
// Copying is deleted because two copies would free the same list twice.
struct List {
    JxBlockList list{};
    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { jxBlockListFree(&list); }
};

// Opens an operand for reading: "-" is standard input.  -1 with the error reported.
int openInput(const char *operand) {
    if (std::strcmp(operand, "-") == 0) return STDIN_FILENO;
    // O_NOCTTY keeps a terminal named as operand from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(operand, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reportError(operand, "%s", std::strerror(errno));
        return -1;
    }
    struct stat st;
    // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here rather
    // than by the failed open above. It counts as a warning, not an error.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        reportWarning(operand, "is a directory -- ignored");
        close(fd);
        return -1;
    }
    return fd;
}

// Standard input belongs to the process, not to the operand, and stays open; everything else
// openInput returned is closed.
void closeInput(int fd) {
    if (fd != STDIN_FILENO) close(fd);
}

const char *nameOf(const char *operand) { return std::strcmp(operand, "-") == 0 ? STDIN_NAME : operand; }

// Reports a failed scan; false when there is no list to use.
bool scanned(int rc, const char *name) {
    // JX_OK does not mean an undamaged file: damage shows in the list's intact field, which
    // callers look at separately. The codes refused here leave nothing worth listing.
    switch (rc) {
    case JX_OK: return true;
    case JX_DATA_ERROR_MAGIC: reportError(name, "not in kelvo format"); return false;
    case JX_UNEXPECTED_EOF: reportError(name, "file is empty"); return false;
    case JX_MEM_ERROR: reportError(name, "out of memory"); return false;
    case JX_IO_ERROR: reportError(name, "%s", std::strerror(errno)); return false;
    default: reportError(name, "internal error (library result %d)", rc); return false;
    }
}

const char *lostKind(int kind) {
    switch (kind) {
    case JX_LOST_DATA: return "data";
    case JX_LOST_FRAME: return "frame";
    // JX_LOST_TRAILING and any kind not named above both end up here.
    default: return "trailing";
    }
}

// ---------------------------------------------------------------- listing

struct Totals {
    // Sums over the files that were scanned successfully; an operand that could not be opened or
    // scanned adds nothing, not even to the file count.
    unsigned files = 0;
    unsigned long long streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
    bool allIntact = true;
};

// "123 B", "1.5 KiB", ... as xz -l shows sizes.
std::string humanSize(unsigned long long bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, the last entry of units, however large the value. 1536 bytes become "1.5 KiB"
    // and 1023 stay "1023 B"; 1048575 is still below 1024 KiB before rounding, so it prints as
    // "1024.0 KiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    char text[32];
    // Plain bytes are printed from the integer, so they carry no decimal.
    if (unit == 0) std::snprintf(text, sizeof text, "%llu B", bytes);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The original size over the compressed size, as everywhere in kelvo.
std::string ratioText(unsigned long long compressed, unsigned long long uncompressed) {
    // Guards the division for an empty input. Otherwise 1000 compressed bytes holding 4000 give
    // "4.000".
    if (compressed == 0) return "---";
    char text[24];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(uncompressed) / static_cast<double>(compressed));
    return text;
}

// Gives the range of levels across the streams: levels 9, 1 and 5 read "1-9", and 9 and 9 read
// "9".
std::string levelsOf(const JxBlockList &l) {
    // Both start outside 1 to 9, so the first known level replaces them, and high still being 0
    // afterwards means no stream had one.
    int low = 10, high = 0;
    for (unsigned long long i = 0; i < l.streamCount; i++) {
        int level = l.streams[i].level;
        // Level 0 marks a stream whose level is unknown; counting it would drag the low end down
        // to 0.
        if (level == 0) continue;
        if (level < low) low = level;
        if (level > high) high = level;
    }
    if (high == 0) return "?";
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}

void printListHeader() {
    std::printf("%6s %7s %13s %13s %7s %6s %-7s %s\n", "Strms", "Blocks", "Compressed", "Uncompressed", "Ratio",
                "Level", "Check", "Filename");
}

void printBlockTable(const JxBlockList &l) {
    std::printf("  Blocks:\n  %6s %6s %14s %10s %14s %10s %10s %4s %s\n", "Block", "Stream", "CompBit", "CompBits",
                "UncompOffset", "UncompSize", "CRC", "Rand", "Check");
    for (unsigned long long i = 0; i < l.blockCount; i++) {
        const JxBlockInfo &b = l.blocks[i];
        // Blocks and streams are numbered from 0 in the list but from 1 in the output, here and in
        // the robot records.
        std::printf("  %6llu %6u %14llu %10llu %14llu %10llu 0x%08x %4s %s\n", i + 1, b.stream + 1, b.markerBit,
                    b.bitLength, b.outOffset, b.outLength, b.storedCrc, b.randomised ? "yes" : "no",
                    b.crcMatched ? "OK" : "BAD");
    }
    for (unsigned long long i = 0; i < l.lostCount; i++) {
        const JxLostRegion &r = l.lost[i];
        // The byte range is widened to cover the bits: the start rounds down and the end rounds
        // up, so bits 12..20 are shown as bytes 1..3.
        std::printf("  Lost: bits %llu..%llu (bytes %llu..%llu), at uncompressed offset %llu (%s)\n", r.startBit,
                    r.endBit, r.startBit / 8, (r.endBit + 7) / 8, r.outOffset, lostKind(r.kind));
    }
}

void printStreamTable(const JxBlockList &l) {
    std::printf("  Streams:\n  %6s %6s %7s %14s %14s %14s %14s %10s %10s %s\n", "Stream", "Level", "Blocks",
                "CompOffset", "CompSize", "UncompOffset", "UncompSize", "StoredCRC", "CRC", "Check");
    for (unsigned long long i = 0; i < l.streamCount; i++) {
        const JxStreamInfo &s = l.streams[i];
        // Equal CRCs alone are not enough: without a header or a trailer the stream is incomplete,
        // so it is shown as BAD whatever the two fields hold.
        bool ok = s.hasHeader && s.hasTrailer && s.storedCrc == s.computedCrc;
        std::printf("  %6llu %6d %7llu %14llu %14llu %14llu %14llu 0x%08x 0x%08x %s\n", i + 1, s.level, s.blockCount,
                    s.startByte, s.endByte - s.startByte, s.outOffset, s.outLength, s.storedCrc, s.computedCrc,
                    ok ? "OK" : "BAD");
    }
}

// Writes tab-separated records, the first field naming the kind. Sizes stay exact byte counts and
// CRCs have no 0x prefix, unlike in the tables. The caller passes a name that has already been
// through shownName.
void printRobot(const JxBlockList &l, const char *name, bool verbose) {
    std::printf("name\t%s\n", name);
    std::printf("file\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%s\n", l.streamCount, l.blockCount, l.inputSize, l.outputSize,
                ratioText(l.inputSize, l.outputSize).c_str(), levelsOf(l).c_str(), l.intact ? "OK" : "BAD");
    if (!verbose) return;
    for (unsigned long long i = 0; i < l.streamCount; i++) {
        const JxStreamInfo &s = l.streams[i];
        // Gives the start and end byte, where the table for people gives the start and the size.
        std::printf("stream\t%llu\t%d\t%llu\t%llu\t%llu\t%llu\t%llu\t%08x\t%08x\t%d\t%d\n", i + 1, s.level,
                    s.startByte, s.endByte, s.blockCount, s.outOffset, s.outLength, s.storedCrc, s.computedCrc,
                    s.hasHeader, s.hasTrailer);
    }
    for (unsigned long long i = 0; i < l.blockCount; i++) {
        const JxBlockInfo &b = l.blocks[i];
        std::printf("block\t%llu\t%u\t%llu\t%llu\t%llu\t%llu\t%08x\t%d\t%s\n", i + 1, b.stream + 1, b.markerBit,
                    b.bitLength, b.outOffset, b.outLength, b.storedCrc, b.randomised, b.crcMatched ? "OK" : "BAD");
    }
    for (unsigned long long i = 0; i < l.lostCount; i++) {
        const JxLostRegion &r = l.lost[i];
        std::printf("lost\t%llu\t%llu\t%llu\t%s\n", r.startBit, r.endBit, r.outOffset, lostKind(r.kind));
    }
}

// What is wrong with a list that is not intact.
const char *damageNote(const JxBlockList &l) {
    // The milder note needs trailing garbage and nothing else wrong. One lost region of another
    // kind, one incomplete or mismatching stream, or one block with a bad CRC clears the flag; the
    // loops test it first, so the rest are then skipped.
    bool onlyTrailing = l.trailingGarbage != 0;
    for (unsigned long long i = 0; onlyTrailing && i < l.lostCount; i++) onlyTrailing = l.lost[i].kind == JX_LOST_TRAILING;
    for (unsigned long long i = 0; onlyTrailing && i < l.streamCount; i++) {
        const JxStreamInfo &s = l.streams[i];
        onlyTrailing = s.hasHeader && s.hasTrailer && s.storedCrc == s.computedCrc;
    }
    for (unsigned long long i = 0; onlyTrailing && i < l.blockCount; i++) onlyTrailing = l.blocks[i].crcMatched != 0;
    return onlyTrailing ? "trailing garbage after the last stream"
                        : "damaged: 'kelvo -d --salvage' recovers its intact blocks";
}

void listOne(const Options &options, const char *operand, Totals &totals) {
    const char *name = nameOf(operand);
    int fd = openInput(operand);
    if (fd < 0) return;
    List l;
    // The list holds what the printing needs, so the input can be closed straight after the scan.
    int rc = jxScanFd(&l.list, fd, options.threads);
    closeInput(fd);
    if (!scanned(rc, name)) return;
    const JxBlockList &list = l.list;
    // Counted before the header test below, which relies on the first listed file being number 1.
    totals.files++;
    totals.streams += list.streamCount;
    totals.blocks += list.blockCount;
    totals.compressed += list.inputSize;
    totals.uncompressed += list.outputSize;
    totals.allIntact = totals.allIntact && list.intact;
    if (options.robot) {
        printRobot(list, shownName(name).c_str(), options.verbose > 0);
    } else {
        // With -v the tables of one file separate its summary line from the next, so the header is
        // repeated for each file. Otherwise it appears once, above the first file that could be
        // scanned, even if earlier operands failed.
        if (options.verbose > 0 || totals.files == 1) printListHeader();
        std::printf("%6llu %7llu %13s %13s %7s %6s %-7s %s\n", list.streamCount, list.blockCount,
                    humanSize(list.inputSize).c_str(), humanSize(list.outputSize).c_str(),
                    ratioText(list.inputSize, list.outputSize).c_str(), levelsOf(list).c_str(),
                    list.intact ? "OK" : "DAMAGED", shownName(name).c_str());
        if (options.verbose > 0) {
            printStreamTable(list);
            printBlockTable(list);
            std::printf("\n");
        }
    }
    if (!list.intact) reportWarning(name, "%s", damageNote(list));
}

int listAll(const Options &options) {
    Totals totals;
    for (const char *operand : options.operands) listOne(options, operand, totals);
    // A single file's totals would only repeat its own line. In the robot record the file count
    // stands where a file record has its levels.
    if (totals.files > 1) {
        if (options.robot) {
            std::printf("totals\t%llu\t%llu\t%llu\t%llu\t%s\t%u\t%s\n", totals.streams, totals.blocks,
                        totals.compressed, totals.uncompressed,
                        ratioText(totals.compressed, totals.uncompressed).c_str(), totals.files,
                        totals.allIntact ? "OK" : "BAD");
        } else {
            std::printf("-------------------------------------------------------------------------------\n");
            std::printf("%6llu %7llu %13s %13s %7s %6s %-7s %u files\n", totals.streams, totals.blocks,
                        humanSize(totals.compressed).c_str(), humanSize(totals.uncompressed).c_str(),
                        ratioText(totals.compressed, totals.uncompressed).c_str(), "", totals.allIntact ? "OK" : "DAMAGED",
                        totals.files);
        }
    }
    // printf output is buffered, so a full disk or closed pipe may only show at the flush. It has
    // to come before exitStatus() for the error to be reported first.
    if (std::fflush(stdout) != 0) reportError("(stdout)", "%s", std::strerror(errno));
    return exitStatus();
}

// Puts a finished output in place; false with the error reported.
bool commitTo(const std::string &target, bool force) {
    // Tests for an existing target once more, since one may have appeared after targetFree looked,
    // while the input was being processed.
    switch (commitOutput(target.c_str(), force, false)) {
    case CommitResult::DONE: return true;
    case CommitResult::EXISTS: reportError(target.c_str(), "already exists; not overwritten"); return false;
    case CommitResult::FAILED: reportError(target.c_str(), "%s", std::strerror(errno)); return false;
    }
    return false;
}

// An output that may not be overwritten: false with the error reported.
bool targetFree(const std::string &target, bool force) {
    struct stat existing;
    // lstat does not follow links, so a symbolic link counts as existing even when it points
    // nowhere. Any lstat failure counts as free; a real problem with the path is left for
    // beginOutput to meet.
    if (force || lstat(target.c_str(), &existing) != 0) return true;
    reportError(target.c_str(), "already exists; not overwritten");
    return false;
}

// ---------------------------------------------------------------- salvage

void salvageOne(const Options &options, const char *operand) {
    const char *name = nameOf(operand);
    std::string target;
    // Standard input has no name to derive a target from, so its result goes to standard output as
    // with toStdout.
    bool toFile = !options.toStdout && std::strcmp(operand, "-") != 0;
    if (toFile) {
        target = decompressedName(operand);
        if (target.empty()) {
            reportWarning(operand, "unknown suffix -- ignored");
            return;
        }
        // Asked before the input is opened, so a refusal costs no decoding.
        if (!targetFree(target, options.force)) return;
    }
    int fd = openInput(operand);
    if (fd < 0) return;
    int outFd = STDOUT_FILENO;
    if (toFile) {
        // Started only after the input has opened, so an unreadable operand creates no output.
        outFd = beginOutput(target.c_str());
        if (outFd < 0) {
            reportError(target.c_str(), "%s", std::strerror(errno));
            closeInput(fd);
            return;
        }
    }
    List l;
    int rc = jxSalvageFd(&l.list, fd, outFd, options.threads);
    // Kept at once, because fstat and close below may overwrite errno before the message is made.
    int savedErrno = errno;
    struct stat inputStat;
    bool haveStat = fstat(fd, &inputStat) == 0;
    closeInput(fd);
    // One result code serves both reading and writing. When the list already has an input size,
    // the failure is put down to the output and named after it; with size 0 it falls through to
    // scanned(), which names the input.
    if (rc == JX_IO_ERROR && l.list.inputSize > 0) {
        if (toFile) abandonOutput();
        reportError(toFile ? target.c_str() : "(stdout)", "%s", std::strerror(savedErrno));
        return;
    }
    if (!scanned(rc, name)) {
        if (toFile) abandonOutput();
        return;
    }
    const JxBlockList &list = l.list;
    for (unsigned long long i = 0; i < list.lostCount; i++) {
        const JxLostRegion &r = list.lost[i];
        reportWarning(name, "lost %s: compressed bits %llu..%llu (bytes %llu..%llu), at uncompressed offset %llu",
                      r.kind == JX_LOST_DATA      ? "data"
                      : r.kind == JX_LOST_FRAME   ? "stream framing, no data"
                                                  : "trailing garbage",
                      r.startBit, r.endBit, r.startBit / 8, (r.endBit + 7) / 8, r.outOffset);
    }
    // Counts blocks whose CRC did not match, so that the closing note can leave them out of its
    // number of intact blocks.
    unsigned long long bad = 0;
    for (unsigned long long i = 0; i < list.blockCount; i++) bad += list.blocks[i].crcMatched ? 0 : 1;
    // Not intact with nothing lost: a combined CRC that does not match, or
    // blocks longer than their stream's level, listed in a stream of their own.
    for (unsigned long long i = 0; !list.intact && list.lostCount == 0 && i < list.streamCount; i++) {
        const JxStreamInfo &s = list.streams[i];
        if (s.hasTrailer && s.storedCrc != s.computedCrc) reportWarning(name, "a stream's combined CRC does not match");
        // The block count is tested first because firstBlock is used as an index into blocks in
        // the message, which a stream without blocks could not supply.
        if (!s.hasHeader && s.level == 0 && s.blockCount > 0)
            reportWarning(name, "blocks from compressed bit %llu are longer than their stream's block size allows",
                          list.blocks[s.firstBlock].markerBit);
    }
    if (toFile) {
        // Done through the open descriptor before commitTo puts the file in place, so the target
        // appears with its attributes already set. Failing to keep them is only a warning; the
        // recovered data is still committed.
        if (haveStat && !copyAttributes(outFd, inputStat))
            reportWarning(target.c_str(), "cannot keep the permissions or times: %s", std::strerror(errno));
        if (!commitTo(target, options.force)) return;
    }
    if (options.verbose > 0)
        reportNote("%s: %llu bytes from %llu intact blocks%s%s, %llu lost region%s", name, list.outputSize,
                   list.blockCount - bad, toFile ? ", written to " : "", toFile ? shownName(target.c_str()).c_str() : "",
                   list.lostCount, list.lostCount == 1 ? "" : "s");
}

// ---------------------------------------------------------------- index

std::string indexNameOf(const char *operand) { return std::string(operand) + INDEX_SUFFIX; }

// write may take only part of the data, so the loop continues from what was accepted and retries
// after a signal. A return of 0 counts as failure, since retrying it could loop forever. An empty
// vector succeeds without any write.
bool writeAll(int fd, const std::vector<unsigned char> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void indexOne(const Options &options, const char *operand) {
    if (std::strcmp(operand, "-") == 0) {
        // The index is named after the file, and standard input has no name.
        reportError(nullptr, "--index needs a file, not standard input");
        return;
    }
    std::string target = indexNameOf(operand);
    if (!targetFree(target, options.force)) return;
    int fd = openInput(operand);
    if (fd < 0) return;
    List l;
    int rc = jxScanFd(&l.list, fd, options.threads);
    struct stat inputStat;
    bool haveStat = fstat(fd, &inputStat) == 0;
    closeInput(fd);
    if (!scanned(rc, operand)) return;
    size_t size = 0;
    // The size is asked for first so that the buffer can be allocated; jxIndexWrite then receives
    // the same variable by pointer, and the closing note prints it.
    jxIndexSize(&l.list, &size);
    std::vector<unsigned char> bytes(size);
    if (jxIndexWrite(&l.list, bytes.data(), &size) != JX_OK) {
        reportError(operand, "cannot make its index");
        return;
    }
    int out = beginOutput(target.c_str());
    // The two failures differ in cleanup: if beginOutput failed there is nothing to abandon. The
    // message is made before abandonOutput, which could change errno.
    if (out < 0 || !writeAll(out, bytes)) {
        reportError(target.c_str(), "%s", std::strerror(errno));
        if (out >= 0) abandonOutput();
        return;
    }
    // The index may be read by whoever may read the file.
    if (haveStat) fchmod(out, inputStat.st_mode & 0666);
    if (!commitTo(target, options.force)) return;
    // Damage does not prevent an index; the warning comes once the file is in place.
    if (!l.list.intact) reportWarning(operand, "damaged: the index lists its intact blocks only");
    if (options.verbose > 0)
        reportNote("%s: %llu blocks in %llu streams, index of %zu bytes written to %s", operand, l.list.blockCount,
                   l.list.streamCount, size, shownName(target.c_str()).c_str());
}

// ---------------------------------------------------------------- range

// "START:END" in bytes; either side may be left out (0, the end).
bool parseRange(const char *text, unsigned long long *start, unsigned long long *end, bool *toEnd) {
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    // Reads the digits in [from, to). An empty stretch gives 0, which is how an omitted side is
    // accepted; signs, spaces and a second colon are refused as non-digits.
    auto number = [](const char *from, const char *to, unsigned long long *value) {
        *value = 0;
        for (const char *p = from; p < to; p++) {
            if (*p < '0' || *p > '9') return false;
            unsigned long long next = *value * 10 + static_cast<unsigned long long>(*p - '0');
            // Detects wrap-around: dividing by 10 must give back the old value. After
            // 1844674407370955161, a digit 5 gives the largest 64-bit number and passes, while a 6
            // wraps to 0 and is refused.
            if (next / 10 != *value) return false;
            *value = next;
        }
        return true;
    };
    *toEnd = colon[1] == '\0';
    // For "5:" the second stretch is empty, so end is 0 and only toEnd tells the caller to replace
    // it with the real size.
    return number(text, colon, start) && number(colon + 1, colon + std::strlen(colon), end);
}

// The block list of the file: from its index side file when that is there
// and belongs to it, else from a scan.
bool listForRange(const Options &options, const char *operand, int fd, JxBlockList *list) {
    std::string indexName = indexNameOf(operand);
    int ifd = open(indexName.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing index is normal and leads to the scan without a word; one that exists but cannot
    // be used is reported first.
    if (ifd >= 0) {
        std::vector<unsigned char> bytes;
        unsigned char chunk[65536];
        ssize_t n;
        while ((n = read(ifd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        close(ifd);
        int rc = jxIndexRead(list, bytes.data(), bytes.size());
        // A well-formed index may still describe another file, so it is also checked against the
        // open input before its offsets are relied on.
        if (rc == JX_OK) rc = jxIndexCheckFd(list, fd);
        if (rc == JX_OK) return true;
        reportWarning(indexName.c_str(), "%s; scanning the file instead",
                      rc == JX_INDEX_MISMATCH ? "does not belong to the file" : "is not a usable index");
    }
    return scanned(jxScanFd(list, fd, options.threads), operand);
}

void rangeOne(const Options &options, const char *operand) {
    unsigned long long start, end;
    bool toEnd;
    // An end below the start can be refused here only when an end was given. With "100:" the end
    // is still 0, and the comparison has to wait for the list.
    if (!parseRange(options.range, &start, &end, &toEnd) || (!toEnd && end < start)) {
        reportError(nullptr, "invalid range '%s': give START:END in bytes", options.range);
        return;
    }
    if (std::strcmp(operand, "-") == 0) {
        reportError(nullptr, "--range needs a file, not standard input");
        return;
    }
    int fd = openInput(operand);
    if (fd < 0) return;
    List l;
    if (!listForRange(options, operand, fd, &l.list)) {
        close(fd);
        return;
    }
    // The open end is filled in before the check, so "100:" on a 40-byte result fails with start
    // beyond end. A start equal to the size passes and writes nothing.
    if (toEnd) end = l.list.outputSize;
    if (end > l.list.outputSize || start > end) {
        reportError(operand, "range %llu:%llu lies beyond its %llu bytes", start, end, l.list.outputSize);
        close(fd);
        return;
    }
    // A piece at a time, so that a long range needs no memory of its size.
    const unsigned long long piece = 64ull << 20;
    std::vector<unsigned char> bytes;
    for (unsigned long long at = start; at < end; at += piece) {
        // Compares the remaining length rather than adding first, so the last piece stops exactly
        // at end. With pieces of 67108864 bytes, 0:100000000 is read as 0..67108864 and
        // 67108864..100000000.
        unsigned long long to = end - at < piece ? end : at + piece;
        // writeAll sends the whole vector, so it must shrink to fit a shorter last piece.
        bytes.resize(to - at);
        unsigned long long decoded = 0;
        int rc = jxReadRangeFd(&l.list, fd, at, to, bytes.data(), options.threads, &decoded);
        // Corrupt data has a message of its own because errno says nothing about it. Pieces
        // written before a failure have already gone to standard output and stay there.
        if (rc == JX_DATA_ERROR) {
            reportError(operand, "compressed data is corrupt");
            break;
        }
        if (rc != JX_OK) {
            reportError(operand, "%s", rc == JX_MEM_ERROR ? "out of memory" : std::strerror(errno));
            break;
        }
        if (!writeAll(STDOUT_FILENO, bytes)) {
            reportError("(stdout)", "%s", std::strerror(errno));
            break;
        }
        if (options.verbose > 0) reportNote("%s: bytes %llu..%llu from %llu block%s", operand, at, to, decoded, decoded == 1 ? "" : "s");
    }
    close(fd);
}

}  // namespace

// Listing and indexing apply whatever the operation is, while salvage and ranges count only when
// decompressing.
bool blocksModeWanted(const Options &options) {
    return options.list || options.makeIndex ||
           (options.operation == Operation::DECOMPRESS && (options.salvage || options.range != nullptr));
}

// Call it only when blocksModeWanted() holds: salvage is the final else and would run for any
// other options. If several modes are set, the order is list, index, range, salvage.
int runBlocksMode(const Options &options) {
    // Listing takes the operands together because of its shared header and totals; the other modes
    // go through them one by one.
    if (options.list) return listAll(options);
    for (const char *operand : options.operands) {
        if (options.makeIndex) indexOne(options, operand);
        else if (options.range != nullptr) rangeOne(options, operand);
        else salvageOne(options, operand);
    }
    return exitStatus();
}

}  // namespace kelvo::cli
