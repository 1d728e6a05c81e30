// "0 threads" means one per CPU that the process may use: its affinity mask
// and its CPU quota bound the count, not the cores of the machine.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "kelvo_parallel.h"
#include "parallel/thread_count.h"

using namespace kelvo;

namespace {

// The affinity mask of the calling thread, restored when it goes.
struct SavedAffinity {
    cpu_set_t mask;
    bool ok;
    SavedAffinity() { ok = sched_getaffinity(0, sizeof mask, &mask) == 0; }
    ~SavedAffinity() {
        if (ok) sched_setaffinity(0, sizeof mask, &mask);
    }
};

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}

}  // namespace

TEST(ThreadCount, CountsAskedFor) {
    EXPECT_EQ(workersFor(1, 0), 0);
    EXPECT_EQ(workersFor(2, 0), 2);
    EXPECT_EQ(workersFor(JX_PARALLEL_THREADS_MAX + 50, 0), JX_PARALLEL_THREADS_MAX);
    // Diagnostics come from one thread.
    EXPECT_EQ(workersFor(4, 2), 0);
    EXPECT_EQ(workersFor(0, 3), 0);
    int usable = usableCpus();
    EXPECT_GE(usable, 1);
    EXPECT_EQ(workersFor(0, 0), usable <= 1 ? 0 : std::min(usable, JX_PARALLEL_THREADS_MAX));
}

TEST(ThreadCount, QuotaText) {
    struct Case {
        const char *text;
        int cpus;
    };
    const Case cases[] = {
        {"max 100000\n", 0},   {"150000 100000\n", 2}, {"100000 100000", 1}, {"50000 100000", 1},
        {"400000 100000", 4},  {"1 100000", 1},        {"", 0},              {"garbage", 0},
        {"-1 100000", 0},      {"100000 0", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(cpusOfQuota(c.text), c.cpus) << c.text;
}

TEST(ThreadCount, AffinityMaskBoundsTheCount) {
    // What taskset -c does to a program: the count follows the mask.
    SavedAffinity saved;
    ASSERT_TRUE(saved.ok);
    int inMask = CPU_COUNT(&saved.mask);
    if (inMask < 3) GTEST_SKIP() << "fewer than 3 CPUs in the affinity mask";
    int quota = usableCpus() < inMask ? usableCpus() : 0;  // a quota below the mask, if any
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; cpu++) {
        if (CPU_ISSET(cpu, &saved.mask)) {
            CPU_SET(cpu, &two);
            taken++;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    int expected = quota > 0 && quota < 2 ? quota : 2;
    EXPECT_EQ(usableCpus(), expected);
    EXPECT_EQ(workersFor(0, 0), expected <= 1 ? 0 : expected);
    EXPECT_LT(usableCpus(), static_cast<int>(std::thread::hardware_concurrency()) + 1);
}

TEST(ThreadCount, ExportedCountIsTheAffinityMaskOrTheQuota) {
    // Whatever mask the test runs with (taskset -c 0 in one of its runs):
    // the exported count is the mask's, unless a quota lowers it, and stays
    // so as the mask narrows.
    SavedAffinity saved;
    ASSERT_TRUE(saved.ok);
    int inMask = CPU_COUNT(&saved.mask);
    int full = jxParallelUsableCpus();
    EXPECT_EQ(full, usableCpus());
    ASSERT_GE(full, 1);
    ASSERT_LE(full, inMask);
    int quota = full < inMask ? full : 0;
    for (int wanted : {1, 2, inMask}) {
        if (wanted > inMask) continue;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; cpu++) {
            if (CPU_ISSET(cpu, &saved.mask)) {
                CPU_SET(cpu, &mask);
                taken++;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
        cpu_set_t seen;
        ASSERT_EQ(sched_getaffinity(0, sizeof seen, &seen), 0);
        int count = CPU_COUNT(&seen);
        EXPECT_EQ(jxParallelUsableCpus(), quota > 0 && quota < count ? quota : count) << wanted << " CPUs";
    }
}

TEST(ThreadCount, UsableMemoryIsBoundedByPhysicalMemory) {
    unsigned long long physical =
        static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    unsigned long long usable = jxParallelUsableMemory();
    EXPECT_GT(usable, 0u);
    EXPECT_LE(usable, physical);
    EXPECT_EQ(usable, usableMemory());
}

TEST(ThreadCount, CgroupQuotaBoundsTheCount) {
    // A child process in a cgroup of its own with a quota of 1.5 CPUs, which
    // allows 2; where
    // the machine lets no cgroup be made (no v2 cpu controller, no rights),
    // there is nothing to test.
    std::string base = "/sys/fs/cgroup";
    std::string controllers;
    std::ifstream(base + "/cgroup.controllers") >> controllers;
    std::string group = base + "/kelvo-thread-count-" + std::to_string(getpid());
    bool v2 = controllers.find("cpu") != std::string::npos;
    if (!v2) group = base + "/cpu/kelvo-thread-count-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup can be made here";
    bool set = v2 ? writeFile(group + "/cpu.max", "150000 100000")
                  : writeFile(group + "/cpu.cfs_period_us", "100000") &&
                        writeFile(group + "/cpu.cfs_quota_us", "150000");
    if (!set) {
        rmdir(group.c_str());
        GTEST_SKIP() << "the cgroup takes no CPU quota";
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int cpus = -1;
        if (writeFile(group + "/cgroup.procs", std::to_string(getpid()))) cpus = currentCpuQuota();
        ssize_t n = write(pipeFds[1], &cpus, sizeof cpus);
        _exit(n == sizeof cpus ? 0 : 1);
    }
    int cpus = -2;
    ssize_t n = read(pipeFds[0], &cpus, sizeof cpus);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    rmdir(group.c_str());
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof cpus));
    if (cpus == -1) GTEST_SKIP() << "no process can join the cgroup";
    EXPECT_EQ(cpus, 2);
}
