// corpus.h - the benchmark corpus: real data built by bench/make_corpus.sh,
// the same bytes on every run, shared by every *_bench program.
//
// The corpus directory is, in this order: --corpus=DIR on the command line
// (see takeCorpusArgument), the environment variable KELVO_BENCH_CORPUS, or
// bench/corpus in the build tree.  A missing file makes loadCorpusFile run
// make_corpus.sh on that directory first.
#ifndef KELVO_BENCH_CORPUS_H
#define KELVO_BENCH_CORPUS_H

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::bench {

struct CorpusFile {
    const char *name;   // file name in the corpus directory
    const char *label;  // short name for benchmark names and reports
};

inline constexpr CorpusFile corpusFiles[] = {
    {"prose.txt", "prose"},
    {"cxx-headers.tar", "cxx-tar"},
    {"x86-code.bin", "x86-code"},
    {"icu-tables.bin", "icu-tables"},
    {"iso-3166-2.xml", "xml"},
    {"iso-3166-2.json", "json"},
    {"service.log", "log"},
};

// The directory the corpus is read from (and built in when missing).
const std::string &corpusDirectory();

// Removes a --corpus=DIR argument from argv, if present, and makes DIR the
// corpus directory.  Call before benchmark::Initialize, which rejects
// arguments it does not know.
void takeCorpusArgument(int *argc, char **argv);

// The bytes of one corpus file, read once and kept for the process's life.
// Empty, with a message on stderr, when the file cannot be built or read;
// a benchmark then skips with an error.
const std::vector<unsigned char> &loadCorpusFile(std::string_view name);

// Every corpus file in order, and all of them again: the input of the
// benchmarks that want many level-9 blocks of real data.
const std::vector<unsigned char> &corpusTwiceOver();

// A whole benchmark main: takes --corpus=DIR, runs the benchmarks that were
// registered, and returns the process's exit status.
int runBenchmarks(int argc, char **argv);

}  // namespace kelvo::bench

#endif
