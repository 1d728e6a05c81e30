// corpus.cpp - finds, builds and loads the benchmark corpus.
#include "corpus.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

// Locates the corpus directory, builds absent files by running a script in a child process, and
// caches file contents in memory. One string, held behind chosenDirectory, carries the directory:
// takeCorpusArgument writes it, and corpusDirectory fills it from the environment or the default
// if it is still empty. The first load fixes that choice, so the argument must be taken before
// anything asks for the directory or a file. The caches are plain maps and statics that live until
// exit.
extern char **environ;

namespace kelvo::bench {

namespace {

std::string &chosenDirectory() {
    static std::string dir;
    return dir;
}

bool fileExists(const std::string &path) {
    std::error_code error;
    // The error_code overload turns a failed lookup into false instead of an exception.
    return std::filesystem::is_regular_file(path, error);
}

// Runs make_corpus.sh directly (no shell), so no path needs quoting.
bool buildCorpus(const std::string &dir) {
    std::fprintf(stderr, "building the benchmark corpus in %s\n", dir.c_str());
    std::string script = KELVO_BENCH_CORPUS_SCRIPT;
    char bash[] = "bash";
    char *argv[] = {bash, script.data(), const_cast<char *>(dir.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", script.c_str());
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A script killed by a signal counts as a failure, just like a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const std::string &corpusDirectory() {
    std::string &dir = chosenDirectory();
    // Empty means not chosen, so a bare --corpus= also falls through to the environment variable.
    if (dir.empty()) {
        const char *env = std::getenv("KELVO_BENCH_CORPUS");
        dir = env != nullptr && *env != '\0' ? env : KELVO_BENCH_CORPUS_DEFAULT;
    }
    return dir;
}

void takeCorpusArgument(int *argc, char **argv) {
    static constexpr std::string_view prefix = "--corpus=";
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.substr(0, prefix.size()) == prefix) {
            chosenDirectory() = std::string(arg.substr(prefix.size()));
        } else {
            // Compacts in place; kept never passes i, so no unread argument is overwritten. {prog,
            // --corpus=/d, --x} becomes {prog, --x} with a count of 2.
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
}

const std::vector<unsigned char> &loadCorpusFile(std::string_view name) {
    static std::map<std::string, std::vector<unsigned char>, std::less<>> loaded;
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;

    // The entry is inserted before reading, so a failure is remembered as empty and not retried.
    // Map references stay valid as other files are added.
    std::vector<unsigned char> &bytes = loaded[std::string(name)];
    std::string path = corpusDirectory() + "/" + std::string(name);
    // The second check catches a script that succeeds without producing this file.
    if (!fileExists(path) && (!buildCorpus(corpusDirectory()) || !fileExists(path))) {
        std::fprintf(stderr, "corpus file %s is missing\n", path.c_str());
        return bytes;
    }
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (!error && size > 0) {
        bytes.resize(size);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    }
    if (error || size == 0 || !in || static_cast<std::uintmax_t>(in.gcount()) != size) {
        std::fprintf(stderr, "cannot read corpus file %s\n", path.c_str());
        bytes.clear();
    }
    return bytes;
}

const std::vector<unsigned char> &corpusTwiceOver() {
    static const std::vector<unsigned char> all = [] {
        std::vector<unsigned char> b;
        for (int round = 0; round < 2; round++)
            for (const CorpusFile &file : corpusFiles) {
                const std::vector<unsigned char> &f = loadCorpusFile(file.name);
                // A file that failed to load adds nothing, so the result is empty only if all of
                // them fail.
                b.insert(b.end(), f.begin(), f.end());
            }
        return b;
    }();
    return all;
}

int runBenchmarks(int argc, char **argv) {
    takeCorpusArgument(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("corpus", corpusDirectory());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kelvo::bench
