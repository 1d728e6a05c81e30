#include "parallel/thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelvo_parallel.h"

namespace kelvo {
namespace {

// The CPUs that a quota of `quota` microseconds per `period` allows.
int cpusOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    long long cpus = (quota + period - 1) / period;
    return static_cast<int>(std::min<long long>(cpus, JX_PARALLEL_THREADS_MAX));
}

// The first line of a small file, or "" when there is none.
std::string firstLine(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char line[256];
    std::string text = std::fgets(line, sizeof line, f) != nullptr ? line : "";
    std::fclose(f);
    return text;
}

// Field `index` (from 0) of a line split at `separator`, or "" past the end.
std::string fieldOf(const std::string &line, char separator, int index) {
    size_t begin = 0;
    for (int i = 0; i < index; i++) {
        begin = line.find(separator, begin);
        if (begin == std::string::npos) return "";
        begin++;
    }
    size_t end = line.find(separator, begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Whether the comma-separated list holds `item`.
bool listHas(const std::string &list, const char *item) {
    for (size_t begin = 0;;) {
        size_t comma = list.find(',', begin);
        if (list.compare(begin, comma == std::string::npos ? std::string::npos : comma - begin, item) == 0)
            return true;
        if (comma == std::string::npos) return false;
        begin = comma + 1;
    }
}

// The directory of the process's own group in one hierarchy and the mount
// point above it, found through /proc/self/cgroup and /proc/self/mountinfo;
// controller null means the unified (v2) hierarchy.  False when the group
// cannot be seen from here (not mounted, or in another namespace).
bool findGroup(const char *controller, std::string *directory, std::string *mountPoint) {
    std::string groupPath;
    bool found = false;
    char line[4096];
    if (FILE *f = std::fopen("/proc/self/cgroup", "r")) {
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            size_t first = text.find(':');
            size_t second = first == std::string::npos ? first : text.find(':', first + 1);
            if (second == std::string::npos) continue;
            std::string controllers = text.substr(first + 1, second - first - 1);
            found = controller == nullptr ? text.compare(0, first, "0") == 0 && controllers.empty()
                                          : listHas(controllers, controller);
            if (found) groupPath = text.substr(second + 1);
        }
        std::fclose(f);
    }
    if (!found) return false;

    FILE *f = std::fopen("/proc/self/mountinfo", "r");
    if (f == nullptr) return false;
    bool seen = false;
    while (!seen && std::fgets(line, sizeof line, f) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t dash = text.find(" - ");
        if (dash == std::string::npos) continue;
        std::string before = text.substr(0, dash), after = text.substr(dash + 3);
        std::string type = fieldOf(after, ' ', 0);
        bool match = controller == nullptr ? type == "cgroup2"
                                           : type == "cgroup" && listHas(fieldOf(after, ' ', 2), controller);
        if (!match) continue;
        // The mount shows the hierarchy from its root down; a group outside
        // that root belongs to another namespace.
        std::string root = fieldOf(before, ' ', 3);
        std::string below;
        if (root == "/") {
            below = groupPath;
        } else if (groupPath.compare(0, root.size(), root) == 0 &&
                   (groupPath.size() == root.size() || groupPath[root.size()] == '/')) {
            below = groupPath.substr(root.size());
        } else {
            continue;
        }
        *mountPoint = fieldOf(before, ' ', 4);
        while (!below.empty() && below.back() == '/') below.pop_back();
        *directory = *mountPoint + below;
        seen = !mountPoint->empty();
    }
    std::fclose(f);
    return seen;
}

// Calls limit(directory) for the group and each group above it up to the
// mount point: a quota anywhere above holds below as well.
template <typename Limit>
void forGroupAndAncestors(const char *controller, Limit limit) {
    std::string directory, mountPoint;
    if (!findGroup(controller, &directory, &mountPoint)) return;
    for (;;) {
        limit(directory);
        size_t slash = directory.rfind('/');
        if (directory.size() <= mountPoint.size() || slash == std::string::npos || slash < mountPoint.size()) return;
        directory.resize(slash);
    }
}

// A memory limit in bytes, 0 for none: "max" (v2) and text that is no
// number are none.
unsigned long long bytesOfLimit(const std::string &text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

int currentCpuQuota() {
    int limit = 0;
    auto take = [&limit](int cpus) {
        if (cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    };
    forGroupAndAncestors(nullptr, [&](const std::string &directory) {
        take(cpusOfQuota(firstLine(directory + "/cpu.max").c_str()));
    });
    // cgroup v1: a quota of -1 is none.
    forGroupAndAncestors("cpu", [&](const std::string &directory) {
        std::string quota = firstLine(directory + "/cpu.cfs_quota_us");
        std::string period = firstLine(directory + "/cpu.cfs_period_us");
        if (!quota.empty() && !period.empty()) take(cpusOf(std::atoll(quota.c_str()), std::atoll(period.c_str())));
    });
    return limit;
}

int cpusOfQuota(const char *cpuMax) {
    long long quota = 0, period = 0;
    if (std::sscanf(cpuMax, "%lld %lld", &quota, &period) != 2) return 0;  // "max ..." too
    return cpusOf(quota, period);
}

int usableCpus() {
    int cpus = 0;
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
#endif
    // A mask wider than cpu_set_t fails; the machine's count stands then.
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    // The quota takes a few files to read; it is read once per process.
    static const int quota = currentCpuQuota();
    if (quota > 0 && (cpus <= 0 || quota < cpus)) cpus = quota;
    return std::max(cpus, 1);
}

unsigned long long usableMemory() {
    unsigned long long bytes = 0;
#ifdef _SC_PHYS_PAGES
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
#endif
    auto take = [&bytes](unsigned long long limit) {
        if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
    };
    forGroupAndAncestors(nullptr, [&](const std::string &directory) {
        take(bytesOfLimit(firstLine(directory + "/memory.max")));
    });
    // cgroup v1 shows no limit as a huge number, which physical memory bounds.
    forGroupAndAncestors("memory", [&](const std::string &directory) {
        take(bytesOfLimit(firstLine(directory + "/memory.limit_in_bytes")));
    });
    return bytes > 0 ? bytes : ~0ull;
}

int workersFor(int threads, int verbosity) {
    if (verbosity >= 2) return 0;
    int t = threads == 0 ? usableCpus() : threads;
    t = std::min(t, JX_PARALLEL_THREADS_MAX);
    return t <= 1 ? 0 : t;
}

}  // namespace kelvo

extern "C" int jxParallelUsableCpus(void) { return kelvo::usableCpus(); }
extern "C" unsigned long long jxParallelUsableMemory(void) { return kelvo::usableMemory(); }
