/*
 * Works out how much memory the process may use: the smaller of physical memory and the lowest
 * limit set on its control group or a group above it. findGroup locates the group's directory from
 * two files in /proc, forGroupAndAncestors climbs from there to the mount point, and
 * cgroupMemoryLimit reads the limit file at each level. Version 2 and version 1 hierarchies are
 * both tried, since a machine may mount both. Whatever cannot be found or read sets no limit.
 */
#include "resources.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo::cli {

namespace {

// Where one hierarchy of control groups is mounted, and this process's
// group in it.
struct GroupDirectory {
    std::string mountPoint;
    std::string path;  // mountPoint and the group below it
};

// Two separators in a row give an empty field, so later positions still count correctly; an empty
// line gives no fields.
std::vector<std::string> splitFields(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    return fields;
}

// Whole entries are compared, so cpu does not match cpuset.
bool listHas(const std::string &list, const char *item) {
    for (const std::string &entry : splitFields(list, ','))
        if (entry == item) return true;
    return false;
}

// controller nullptr: the unified (version 2) hierarchy.
bool findGroup(const char *controller, GroupDirectory &group) {
    std::string groupPath;
    bool found = false;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        size_t first = line.find(':');
        // A line reads id:controllers:path, and only the first two colons split it, as the path
        // may contain more. 5:cpu,memory:/a gives the controllers cpu,memory and the path /a. A
        // missing first colon passes npos on, so one test covers both.
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        // The version 2 entry has id 0 and an empty controller list, as in 0::/a.
        bool wanted = controller == nullptr ? line.compare(0, first, "0") == 0 && controllers.empty()
                                            : listHas(controllers, controller);
        if (wanted) {
            groupPath = line.substr(second + 1);
            found = true;
            break;
        }
    }
    if (!found) return false;

    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // The number of optional fields before the dash varies, so the file system type and its
        // options are counted from the dash. Version 1 mounts name their controllers in those
        // options.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::vector<std::string> before = splitFields(line.substr(0, dash), ' ');
        std::vector<std::string> after = splitFields(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        bool match = controller == nullptr ? after[0] == "cgroup2"
                                           : after[0] == "cgroup" && listHas(after[2], controller);
        if (!match) continue;
        // The mount shows the hierarchy from root down; a group outside it
        // (another namespace) cannot be read here.
        const std::string &root = before[3];
        std::string below;
        if (root == "/") {
            below = groupPath;
        } else if (groupPath.compare(0, root.size(), root) == 0 &&
                   (groupPath.size() == root.size() || groupPath[root.size()] == '/')) {
            // The slash test above keeps root /a from claiming group /ab. With root /a and group
            // /a/b, /b is left.
            below = groupPath.substr(root.size());
        } else {
            continue;
        }
        group.mountPoint = before[4];
        // The root group is the mount point itself, without a trailing slash.
        group.path = below == "/" || below.empty() ? group.mountPoint : group.mountPoint + below;
        return true;
    }
    return false;
}

bool readText(const std::string &path, std::string &text) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, text);
    // An empty file counts as read; parseNumber then refuses the empty text.
    return !in.bad();
}

bool parseNumber(const std::string &text, uint64_t &value) {
    // strtoull alone would skip blanks and accept a sign, turning -1 into a huge value. The digit
    // test also turns away max.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    // A number too large for the type comes back as the maximum, which lowers no limit.
    value = std::strtoull(text.c_str(), &end, 10);
    return end != nullptr && (*end == '\0' || *end == ' ' || *end == '\n');
}

// Calls limit(directory) for the group and each group above it up to the
// mount point: a limit anywhere above holds below as well.
template <typename Limit>
void forGroupAndAncestors(const GroupDirectory &group, Limit limit) {
    std::string directory = group.path;
    for (;;) {
        limit(directory);
        // Checked after the call, so the mount point is visited too: from /m/a/b with mount point
        // /m the calls get /m/a/b, /m/a and /m.
        if (directory.size() <= group.mountPoint.size()) return;
        size_t slash = directory.rfind('/');
        if (slash == std::string::npos || slash < group.mountPoint.size()) return;
        directory.resize(slash);
    }
}

uint64_t cgroupMemoryLimit() {
    // The maximum stands for no limit found, and any smaller value read replaces it.
    uint64_t bytes = std::numeric_limits<uint64_t>::max();
    auto lower = [&bytes](const std::string &path) {
        std::string text;
        uint64_t value;
        // "max" (version 2) is none; version 1 shows none as a huge number.
        if (readText(path, text) && parseNumber(text, value) && value < bytes) bytes = value;
    };
    GroupDirectory group;
    if (findGroup(nullptr, group))
        forGroupAndAncestors(group, [&](const std::string &directory) { lower(directory + "/memory.max"); });
    if (findGroup("memory", group))
        forGroupAndAncestors(group,
                             [&](const std::string &directory) { lower(directory + "/memory.limit_in_bytes"); });
    return bytes;
}

uint64_t measureUsableMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell; the group limit then decides alone.
    uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                  : std::numeric_limits<uint64_t>::max();
    uint64_t limit = cgroupMemoryLimit();
    uint64_t usable = limit < physical ? limit : physical;
    // A group limit of 0 becomes 1, since callers are promised a value that is never 0.
    return usable == 0 ? 1 : usable;
}

}  // namespace

// Read once a run: a walk over many files would read them for each.
uint64_t usableMemoryBytes() {
    static const uint64_t bytes = measureUsableMemory();
    return bytes;
}

}  // namespace kelvo::cli
