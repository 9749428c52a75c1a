// A batch's outputs in one folder (-o DIR): each source's output is named
// after the source, inside DIR and nowhere else, and no two sources of one
// run share a name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "command.h"
#include "host.h"

namespace zubtool {

class OutputFolder {
public:
    explicit OutputFolder(const std::string& dir) : dir_(dir) {}

    // Whether DIR is a folder; the failure to report otherwise.
    bool usable(Failure* failure) const;
    // The path in DIR for the output of `source`: the last part of its name
    // (of a URL's path), its extension replaced by `ext` (".ppm").  Fails
    // when the source has no name to give, when another source of this run
    // already has that path, or when it is the source itself.
    bool name(const std::string& source, const std::string& ext, std::string* path, Failure* failure);

private:
    std::string dir_;
    std::map<std::string, std::string> taken_;  // output name -> the source that has it
};

// Runs `one` (an exit status) for every operand, in order, then writes a
// summary line to standard output (not with -q); exit status 1 when any
// source failed.
int RunIntoFolder(const Options& o, const std::function<int(const std::string& source, OutputFolder* folder)>& one);

}  // namespace zubtool
