// The PNG files under a folder, for check -r and info -r: every regular file, at any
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

// The sources a batch command works on: the operands in order, each folder
// walked when `recursive` (a folder that cannot be read is a source that
// failed); "-" and everything else stand as given.
std::vector<Found> OperandSources(const std::vector<std::string>& operands, bool recursive);

}  // namespace zubtool
