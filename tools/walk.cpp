/*
 * Turns operands into a flat list of sources, descending into folders when asked. Each folder's
 * names are gathered, sorted and then visited, subfolders recursively, and a file is kept only if
 * its first eight bytes match. An unreadable folder becomes an entry with its errno, while an
 * unreadable file is skipped.
 */
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zubtool {

namespace {

bool StartsAsPng(const std::string& path)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // O_NONBLOCK keeps the open from hanging if the path has meanwhile become a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    unsigned char head[8];
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == ssize_t(sizeof head) && std::memcmp(head, kSignature, sizeof head) == 0;
}

}  // namespace

void FindPngFiles(const std::string& folder, std::vector<Found>* found)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        found->push_back(Found{folder, errno});
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    // Closed before descending, so a deep tree does not hold one descriptor per level.
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const std::string& name : names) {
        std::string path = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            FindPngFiles(path, found);
            continue;
        }
        // For a link, stat overwrites st with the target's data, which the next test then sees.
        if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
            continue;
        if (S_ISREG(st.st_mode) && StartsAsPng(path))
            found->push_back(Found{path, 0});
    }
}

std::vector<Found> OperandSources(const std::vector<std::string>& operands, bool recursive)
{
    std::vector<Found> sources;
    for (const std::string& arg : operands) {
        struct stat st;
        // stat follows links, so a link to a folder is walked when given as an operand.
        if (recursive && arg != "-" && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            FindPngFiles(arg, &sources);
        else
            sources.push_back(Found{arg, 0});
    }
    return sources;
}

}  // namespace zubtool
