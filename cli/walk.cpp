/*
 * Reads a whole directory into a sorted list and joins entry names to its path.
 */
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo::cli {

int listDirectory(const std::string &path, bool followLink, std::vector<std::string> &names) {
    names.clear();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        // Saved before close can change errno; fd is still ours here, while after a successful
        // fdopendir closedir releases it.
        int saved = errno;
        close(fd);
        return saved;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    // Taken before closedir can overwrite it. After a failure names keeps the entries read so far.
    int failure = errno;
    closedir(dir);
    std::sort(names.begin(), names.end());
    return failure;
}

std::string entryPath(const std::string &directory, const std::string &name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace kelvo::cli
