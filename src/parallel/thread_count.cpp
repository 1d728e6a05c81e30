#include "parallel/thread_count.h"

#include <sched.h>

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
std::string firstLine(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return "";
    char line[256];
    std::string text = std::fgets(line, sizeof line, f) != nullptr ? line : "";
    std::fclose(f);
    return text;
}

// Whether the comma-separated names in [begin, end) hold `controller`.
bool namesController(const char *begin, const char *end, const char *controller) {
    size_t length = std::strlen(controller);
    for (const char *p = begin; p < end;) {
        const char *comma = std::find(p, end, ',');
        if (static_cast<size_t>(comma - p) == length && std::strncmp(p, controller, length) == 0) return true;
        p = comma + 1;
    }
    return false;
}

// The process's own cgroup in the hierarchy whose line in /proc/self/cgroup
// names `controllers` ("" for the v2 hierarchy; a v1 line lists them
// between colons, such as "cpu,cpuacct").
std::string ownCgroup(const char *controller) {
    FILE *f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return "";
    char line[4096];
    std::string path;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        char *first = std::strchr(line, ':');
        char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
        if (second == nullptr) continue;
        found = *controller == 0 ? second == first + 1 : namesController(first + 1, second, controller);
        if (found) path = second + 1;
    }
    std::fclose(f);
    while (!path.empty() && (path.back() == '\n' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace

// In the process's own group and at the root of the hierarchy it sees (a
// container's own group when it has a namespace of its own).
int currentCpuQuota() {
    int limit = 0;
    auto take = [&limit](int cpus) {
        if (cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    };
    for (const std::string &group : {ownCgroup(""), std::string()})
        take(cpusOfQuota(firstLine(("/sys/fs/cgroup" + group + "/cpu.max").c_str()).c_str()));
    // cgroup v1: a quota of -1 is none.
    for (const std::string &group : {ownCgroup("cpu"), std::string()}) {
        std::string dir = "/sys/fs/cgroup/cpu" + group;
        std::string quota = firstLine((dir + "/cpu.cfs_quota_us").c_str());
        std::string period = firstLine((dir + "/cpu.cfs_period_us").c_str());
        if (!quota.empty() && !period.empty()) take(cpusOf(std::atoll(quota.c_str()), std::atoll(period.c_str())));
    }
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

int workersFor(int threads, int verbosity) {
    if (verbosity >= 2) return 0;
    int t = threads == 0 ? usableCpus() : threads;
    t = std::min(t, JX_PARALLEL_THREADS_MAX);
    return t <= 1 ? 0 : t;
}

}  // namespace kelvo
