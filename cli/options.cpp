/*
 * Turns command-line words, and words split out of an environment variable, into an Options
 * structure, and prints the help text. One table drives both jobs: parsing finds a row by letter
 * or long name and calls its function to set the fields, while help prints the rows that carry a
 * description. Later words overwrite earlier settings, so the environment has to be parsed before
 * the command line for the latter to win. Errors are reported on stderr and returned as false; a
 * shared prefix tells the user which source the bad word came from.
 */
#include "options.h"

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "names.h"
#include "quote.h"

namespace kelvo::cli {

namespace {

// One row of the option table: an option's names, its --help line and
// what it sets.
struct OptionRow {
    // Cluster parsing stops at the terminating zero before any lookup, so 0 here can't be matched
    // by accident.
    char shortName;          // 0: long form only
    const char *longName;    // nullptr: short form only
    const char *valueName;   // nullptr: a flag; otherwise the option takes a value
    const char *label;       // left column of --help; nullptr: built from the names
    // A row with help text needs a long name or its own label, because printHelp builds the left
    // column from longName.
    const char *help;        // nullptr: not listed in --help
    // Flags receive nullptr as value, so only rows with a valueName may read it. A false return
    // from those makes applyValue print the error.
    bool (*apply)(Options &options, const char *value);  // false: value rejected
};

// The level is a template argument because the table holds plain function pointers, which can't
// carry a number of their own.
template <int LEVEL>
bool setLevel(Options &o, const char *) {
    o.blockSizeLevel = LEVEL;
    return true;
}

bool setLevelValue(Options &o, const char *value) {
    // The second character is read only once the first is known to be a digit, so an empty value
    // is rejected without reading past its end. "10" fails on its second character.
    if (value[0] < '1' || value[0] > '9' || value[1] != '\0') return false;
    o.blockSizeLevel = value[0] - '0';
    return true;
}

// A plain decimal count: no sign, no spaces, nothing after the digits.
bool setThreads(Options &o, const char *value) {
    if (value[0] == '\0') return false;
    long long count = 0;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        count = count * 10 + (*p - '0');
        // Checking after each digit keeps count at INT_MAX or below before the next
        // multiplication, so the long long can't overflow however many digits follow.
        if (count > INT_MAX) return false;
    }
    o.threads = static_cast<int>(count);
    return true;
}

// SIZE in bytes with an optional K, M, G or T (powers of 1024, also written
// Ki, KiB, KB...), N% of the memory the process may use, "max" for no limit,
// 0 for the default.
bool setMemoryLimit(Options &o, const char *value) {
    // Matched in lower case only; "MAX" falls through to the digit check and is rejected.
    if (std::strcmp(value, "max") == 0) {
        o.memoryLimit = MemoryLimit::NONE;
        return true;
    }
    const char *p = value;
    uint64_t number = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Stops before the multiplication could wrap: any number that passes still fits after
        // being multiplied by 10 and having 9 added.
        if (number > (UINT64_MAX - 9) / 10) return false;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (std::strcmp(p, "%") == 0) {
        // The percentage is stored as given, not converted to bytes, so memoryLimitValue has to be
        // read together with memoryLimit. "0%" is refused, although a plain 0 is accepted.
        if (number < 1 || number > 100) return false;
        o.memoryLimit = MemoryLimit::PERCENT;
        o.memoryLimitValue = number;
        return true;
    }
    int shift = 0;
    // This test also protects the strchr below, which would find the string's terminator if asked
    // for '\0' and treat it as a fifth unit.
    if (*p != '\0') {
        const char *units = "KMGT";
        const char *unit = std::strchr(units, *p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        if (unit == nullptr) return false;
        // The position in "KMGT" gives the power of 1024: for "2M" the index is 1, the shift is 20
        // and the result 2097152.
        shift = 10 * static_cast<int>(unit - units + 1);
        p++;
        // Only the unit letter ignores case: "4kB" is accepted, but "4kb" is not.
        if (*p != '\0' && std::strcmp(p, "i") != 0 && std::strcmp(p, "iB") != 0 && std::strcmp(p, "B") != 0)
            return false;
    }
    // Tested before shifting, since bits pushed out of the top would be lost silently. With G the
    // shift is 30, so the largest number accepted is 2^34 - 1.
    if (shift > 0 && number > (UINT64_MAX >> shift)) return false;
    number <<= shift;
    // Zero means the default whatever its unit, so "0K" acts like "0".
    o.memoryLimit = number == 0 ? MemoryLimit::DEFAULT : MemoryLimit::BYTES;
    o.memoryLimitValue = number;
    return true;
}

// Help lists the rows in this order. A short letter must appear once, as findShort returns the
// first match, and adding a long name can make abbreviations that used to work ambiguous. Rows
// without help text are aliases or levels covered by another row's line.
const OptionRow OPTION_TABLE[] = {
    {'z', "compress", nullptr, nullptr, "compress (the default)",
     [](Options &o, const char *) { o.operation = Operation::COMPRESS; return true; }},
    {'d', "decompress", nullptr, nullptr, "decompress",
     [](Options &o, const char *) { o.operation = Operation::DECOMPRESS; return true; }},
    {0, "uncompress", nullptr, nullptr, nullptr,
     [](Options &o, const char *) { o.operation = Operation::DECOMPRESS; return true; }},
    {'t', "test", nullptr, nullptr, "test the integrity of compressed files",
     [](Options &o, const char *) { o.operation = Operation::TEST; return true; }},
    {'l', "list", nullptr, nullptr, "list the streams and blocks of compressed files (-lv: every block)",
     [](Options &o, const char *) { o.list = true; return true; }},
    {0, "robot", nullptr, nullptr, "with --list, tab-separated lines for programs",
     [](Options &o, const char *) { o.robot = true; return true; }},
    {0, "salvage", nullptr, nullptr, "with -d, write every intact block of a damaged file and list what is lost",
     [](Options &o, const char *) { o.salvage = true; return true; }},
    {0, "index", nullptr, nullptr, "write FILE.jx.idx, an index of the blocks of FILE.jx",
     [](Options &o, const char *) { o.makeIndex = true; return true; }},
    {0, "range", "START:END", nullptr, "with -d, write bytes START..END-1 of the decompressed file to stdout",
     [](Options &o, const char *value) { o.range = value; return true; }},
    {'c', "stdout", nullptr, nullptr, "write to standard output and keep the input files",
     [](Options &o, const char *) { o.toStdout = true; return true; }},
    {0, "to-stdout", nullptr, nullptr, nullptr,
     [](Options &o, const char *) { o.toStdout = true; return true; }},
    {'k', "keep", nullptr, nullptr, "keep (do not delete) the input files",
     [](Options &o, const char *) { o.keep = true; return true; }},
    {'f', "force", nullptr, nullptr,
     "overwrite existing outputs, follow links, write compressed data to a terminal",
     [](Options &o, const char *) { o.force = true; return true; }},
    {'r', "recursive", nullptr, nullptr, "compress or decompress the files in directories and below",
     [](Options &o, const char *) { o.recursive = true; return true; }},
    {'S', "suffix", "SUF", nullptr, "use suffix SUF instead of .jx (decompressing, as well as .jx)",
     [](Options &o, const char *value) {
         // Checked during parsing, so a bad suffix is reported like any other rejected value and
         // leaves o.suffix unchanged.
         if (!validSuffix(value)) return false;
         o.suffix = value;
         return true;
     }},
    {'1', "fast", nullptr, nullptr, nullptr, setLevel<1>},
    {'2', nullptr, nullptr, nullptr, nullptr, setLevel<2>},
    {'3', nullptr, nullptr, nullptr, nullptr, setLevel<3>},
    {'4', nullptr, nullptr, nullptr, nullptr, setLevel<4>},
    {'5', nullptr, nullptr, nullptr, nullptr, setLevel<5>},
    {'6', nullptr, nullptr, nullptr, nullptr, setLevel<6>},
    {'7', nullptr, nullptr, nullptr, nullptr, setLevel<7>},
    {'8', nullptr, nullptr, nullptr, nullptr, setLevel<8>},
    {'9', "best", nullptr, "-1 .. -9, --fast, --best",
     "block size 100k .. 900k when compressing (default -9)", setLevel<9>},
    {0, "block-size", "N", nullptr, "block size N x 100k, N from 1 to 9", setLevelValue},
    {'s', "small", nullptr, nullptr, "decompress with less memory (about half, slower)",
     [](Options &o, const char *) { o.lowMemory = true; return true; }},
    {'T', "threads", "N", nullptr, "N threads: 0 one per usable CPU (the default), 1 single-threaded", setThreads},
    {'M', "memlimit", "SIZE", nullptr,
     "fewer threads if they would need more than SIZE (K, M, G, or N% of memory; max: no limit)", setMemoryLimit},
    {'v', "verbose", nullptr, nullptr,
     "name files, sizes and space saved; repeat for the library's diagnostics",
     [](Options &o, const char *) { o.verbose++; o.quiet = false; return true; }},
    {'q', "quiet", nullptr, nullptr, "suppress warnings",
     [](Options &o, const char *) { o.quiet = true; o.verbose = 0; return true; }},
    {0, "progress", nullptr, nullptr, "always show progress on standard error",
     [](Options &o, const char *) { o.progress = ProgressMode::ALWAYS; return true; }},
    {0, "no-progress", nullptr, nullptr, "never show progress",
     [](Options &o, const char *) { o.progress = ProgressMode::NEVER; return true; }},
    {0, "no-sync", nullptr, nullptr, "do not flush outputs to disk before removing inputs",
     [](Options &o, const char *) { o.sync = false; return true; }},
    {'h', "help", nullptr, nullptr, "print this help and exit",
     [](Options &o, const char *) { o.showHelp = true; return true; }},
    {'V', "version", nullptr, nullptr, "print the version and exit",
     [](Options &o, const char *) { o.showVersion = true; return true; }},
};

// Where the words being parsed come from: "" for the command line, else the
// environment variable's name and ": ".
const char *wordSource = "";

void startUsageMessage() { std::fprintf(stderr, "kelvo: %s", wordSource); }

// format quotes detail with %s: detail comes from the command line.
void usageError(const char *format, const char *detail) {
    // The pieces form one line, for example "kelvo: unrecognized option " followed by the quoted
    // word. The format must hold exactly one %s, as a single argument is passed.
    startUsageMessage();
    std::fprintf(stderr, format, quotedWord(detail).c_str());
    std::fputs("\nTry 'kelvo --help' for more information.\n", stderr);
}

const OptionRow *findShort(char name) {
    for (const OptionRow &row : OPTION_TABLE)
        if (row.shortName == name) return &row;
    return nullptr;
}

// An exact long name, or else a prefix that only one long name starts with.
const OptionRow *findLong(const char *name, size_t length, bool &ambiguous) {
    // Scans the whole table even after a prefix match, because a later row may match exactly and
    // an exact name wins over prefixes. "--me" finds only memlimit, while "--no" fits both
    // no-progress and no-sync and is refused. The ambiguous flag lets the caller tell that nullptr
    // from the one for an unknown name.
    const OptionRow *candidate = nullptr;
    ambiguous = false;
    for (const OptionRow &row : OPTION_TABLE) {
        // The length is passed separately because in "--threads=4" the name ends at the '=', not
        // at a terminator.
        if (row.longName == nullptr || std::strncmp(row.longName, name, length) != 0) continue;
        // The first length characters are known to be equal, so this index is at most the
        // terminator of longName.
        if (row.longName[length] == '\0') {
            ambiguous = false;
            return &row;
        }
        if (candidate != nullptr) ambiguous = true;
        candidate = &row;
    }
    return ambiguous ? nullptr : candidate;
}

bool applyValue(const OptionRow &row, Options &options, const char *value, const char *shown) {
    if (row.apply(options, value)) return true;
    startUsageMessage();
    std::fprintf(stderr, "invalid argument %s for '%s'\n", quotedWord(value).c_str(), shown);
    std::fputs("Try 'kelvo --help' for more information.\n", stderr);
    return false;
}

bool parseLong(int argc, char **argv, int &index, Options &options) {
    // Skips the two dashes; parseOptions has already taken out a bare "--", so the text isn't
    // empty.
    const char *text = argv[index] + 2;
    const char *equals = std::strchr(text, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
    bool ambiguous;
    const OptionRow *row = findLong(text, length, ambiguous);
    if (row == nullptr) {
        usageError(ambiguous ? "option %s is ambiguous" : "unrecognized option %s", argv[index]);
        return false;
    }
    char shown[64];
    // Messages from here on show the full name, so an abbreviated "--mem=x" is reported as
    // '--memlimit'.
    std::snprintf(shown, sizeof shown, "--%s", row->longName);
    if (row->valueName == nullptr) {
        if (equals != nullptr) {
            usageError("option %s doesn't allow an argument", shown);
            return false;
        }
        return row->apply(options, nullptr);
    }
    const char *value = nullptr;
    if (equals != nullptr) {
        // May be an empty string, as in "--threads=", which the row's function then judges.
        value = equals + 1;
    } else if (index + 1 < argc) {
        // Advancing the caller's index consumes the next word, so it isn't parsed again as an
        // option or file name. It is taken even if it starts with a dash.
        value = argv[++index];
    } else {
        usageError("option %s requires an argument", shown);
        return false;
    }
    return applyValue(*row, options, value, shown);
}

// A cluster such as "-dkv"; an option that takes a value ends the cluster
// ("-bVALUE" or "-b VALUE").
bool parseShortCluster(int argc, char **argv, int &index, Options &options) {
    const char *text = argv[index];
    // In "-dkT4" d and k are applied as flags, then T takes the remaining "4" as its value. In
    // "-dkT 4" the value comes from the next word. Flags applied before an error stay set in
    // options.
    for (size_t j = 1; text[j] != '\0'; j++) {
        char letter[2] = {text[j], '\0'};
        const OptionRow *row = findShort(text[j]);
        if (row == nullptr) {
            usageError("invalid option -- %s", letter);
            return false;
        }
        if (row->valueName == nullptr) {
            if (!row->apply(options, nullptr)) return false;
            continue;
        }
        char shown[4] = {'-', text[j], '\0', '\0'};
        const char *value;
        if (text[j + 1] != '\0') {
            value = text + j + 1;
        } else if (index + 1 < argc) {
            value = argv[++index];
        } else {
            usageError("option requires an argument -- %s", letter);
            return false;
        }
        // Returns at once because the rest of the word, if there was any, has been used as the
        // value.
        return applyValue(*row, options, value, shown);
    }
    return true;
}

}  // namespace

// Splits the variable at blanks, with no quoting, so a value can't contain a space. It builds an
// argv with a program name in front and hands it to parseOptions. Call it before the command line
// is parsed: operands already present in options would be mistaken for words from the variable and
// refused. An unset variable counts as success.
bool parseEnvironmentOptions(Options &options) {
    const char *text = std::getenv(OPTIONS_VARIABLE);
    if (text == nullptr) return true;
    // The words live as long as the options that may point into them.
    static std::vector<std::string> words;
    static std::vector<char *> argv;
    words.clear();
    const char *separators = " \t\n";
    for (const char *p = text; *p != '\0';) {
        size_t gap = std::strspn(p, separators);
        p += gap;
        size_t length = std::strcspn(p, separators);
        if (length > 0) words.emplace_back(p, length);
        p += length;
    }
    argv.assign(1, const_cast<char *>("kelvo"));
    // Pointers are taken only after the last word has been added, since growing the vector may
    // move the strings and leave earlier pointers dangling.
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    static std::string source = std::string(OPTIONS_VARIABLE) + ": ";
    wordSource = source.c_str();
    // Parsing works on a copy, so a bad word in the variable leaves the caller's options as they
    // were.
    Options parsed = options;
    bool ok = parseOptions(static_cast<int>(argv.size() - 1), argv.data(), parsed);
    // Only options: a file name there would be handled by every run.
    if (ok && !parsed.operands.empty()) {
        usageError("only options may be given here, not %s", parsed.operands.front());
        ok = false;
    }
    // A trailing "--" adds no operand, so the check above can't notice it. The bound leaves out
    // the final null pointer.
    for (size_t i = 1; ok && i + 1 < argv.size(); i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            usageError("only options may be given here, not %s", argv[i]);
            ok = false;
        }
    }
    // Reset on success and failure alike, or errors on the command line would be blamed on the
    // variable.
    wordSource = "";
    if (ok) options = parsed;
    return ok;
}

// Starts at 1 to skip the program name. Options and file names may be mixed until "--", after
// which every word is an operand. A lone "-" is an operand too. Operands are stored as pointers
// into argv, so those strings must outlive options. On failure, options keeps what was set before
// the bad word.
bool parseOptions(int argc, char **argv, Options &options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            options.operands.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (arg[1] == '-') {
            if (!parseLong(argc, argv, i, options)) return false;
        } else {
            if (!parseShortCluster(argc, argv, i, options)) return false;
        }
    }
    return true;
}

void printHelp(FILE *out) {
    std::fputs("Usage: kelvo [OPTION]... [FILE]...\n"
               "Compress or decompress FILEs (by default, compress FILE to FILE.jx and remove FILE).\n"
               "With no FILE, or when FILE is -, read standard input and write standard output.\n\n",
               out);
    for (const OptionRow &row : OPTION_TABLE) {
        // Must come before the label is built, as the rows for -2 to -8 have no long name.
        if (row.help == nullptr) continue;
        char label[64];
        if (row.label != nullptr) {
            std::snprintf(label, sizeof label, "%s", row.label);
        } else {
            // Four spaces take the place of "-d, ", so long names line up whether or not a row has
            // a short letter.
            char shortPart[8] = "    ";
            if (row.shortName != 0) std::snprintf(shortPart, sizeof shortPart, "-%c, ", row.shortName);
            std::snprintf(label, sizeof label, "%s--%s%s%s", shortPart, row.longName,
                          row.valueName != nullptr ? "=" : "", row.valueName != nullptr ? row.valueName : "");
        }
        std::fprintf(out, "  %-26s %s\n", label, row.help);
    }
    std::fputs("\nCompressed files have the suffix .jx (.tjx decompresses to .tar).\n"
               "Options in the environment variable KELVO_OPT come first; the command line wins.\n"
               "Exit status: 0 success, 1 error, 2 warning.\n",
               out);
}

}  // namespace kelvo::cli
