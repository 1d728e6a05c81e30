// Command-line options.  The parser is driven by one table (options.cpp):
// a new option is one row there plus its field here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "progress.h"

namespace kelvo::cli {

enum class Operation { COMPRESS, DECOMPRESS, TEST };

// What bounds the memory of many threads.
enum class MemoryLimit { DEFAULT, BYTES, PERCENT, NONE };
// The default: this share of the memory the process may use.
constexpr uint64_t DEFAULT_MEMORY_PERCENT = 25;

struct Options {
    Operation operation = Operation::COMPRESS;
    int blockSizeLevel = 9;
    bool toStdout = false;
    bool keep = false;
    bool force = false;
    bool recursive = false;
    const char *suffix = nullptr;  // -S; nullptr: .jx
    bool lowMemory = false;
    int threads = 0;  // 0: one per usable CPU; 1: the single-threaded stream path
    MemoryLimit memoryLimit = MemoryLimit::DEFAULT;
    uint64_t memoryLimitValue = 0;  // bytes, or percent
    bool quiet = false;
    int verbose = 0;  // each -v adds one; 2 and up also turn on the library's diagnostics
    bool sync = true;
    ProgressMode progress = ProgressMode::AUTOMATIC;
    bool list = false;             // -l
    bool makeIndex = false;        // --index
    bool robot = false;            // --robot: -l in tab-separated lines
    bool salvage = false;          // -d --salvage
    const char *range = nullptr;   // -d --range=START:END
    bool showHelp = false;
    bool showVersion = false;
    std::vector<const char *> operands;
};

// The environment variable whose options come before the command line's.
constexpr const char *OPTIONS_VARIABLE = "KELVO_OPT";

// Fills options from the words of OPTIONS_VARIABLE, split at blanks, which
// may hold options only.  On a usage error prints the message (naming the
// variable) and returns false.
bool parseEnvironmentOptions(Options &options);

// Fills options from argv.  Options and operands may be mixed; "--" ends the
// options.  On a usage error prints the message and returns false.
bool parseOptions(int argc, char **argv, Options &options);

void printHelp(FILE *out);

}  // namespace kelvo::cli
