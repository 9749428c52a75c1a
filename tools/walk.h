// The PNG files under a folder, for check -r: every regular file, at any
// depth, whose first bytes are the PNG signature, in sorted path order so a
// run's output is the same each time.  Symlinks to folders are not entered
// (a loop would never end); symlinks to files are taken.
#pragma once

#include <string>
#include <vector>

namespace zubtool {

struct Found {
    std::string path;
    int error = 0;  // a folder that could not be read: the system's reason
};

// Appends the PNG files under `folder` to `found`, and in their place any
// folder that cannot be read.
void FindPngFiles(const std::string& folder, std::vector<Found>* found);

}  // namespace zubtool
