// Output names of a batch: see output_names.h.
#include "output_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "report.h"
#include "source.h"

namespace zubtool {

namespace {

// The last part of a source's name: after the last '/', and for a URL
// before its query or fragment.  Standard input is "stdin".
std::string LastPart(const std::string& source)
{
    if (source == "-")
        return "stdin";
    std::string name = source;
    if (name.find("://") != std::string::npos)
        name = name.substr(0, name.find_first_of("?#", name.find("://") + 3));
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool OutputFolder::usable(Failure* failure) const
{
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0) {
        *failure = SystemFailure("cannot write into it", errno);
        return false;
    }
    // stat succeeded here, so errno says nothing about this case and ENOTDIR is given instead.
    if (!S_ISDIR(st.st_mode)) {
        *failure = SystemFailure("cannot write into it", ENOTDIR);
        return false;
    }
    return true;
}

bool OutputFolder::name(const std::string& source, const std::string& ext, std::string* path, Failure* failure)
{
    std::string base = LastPart(source);
    // A leading dot is part of the name, not an extension.
    size_t dot = base.rfind('.');
    // "a.tar.gz" becomes "a.tar", ".hidden" stays whole, and ".." shrinks to ".", which the next
    // test refuses.
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    if (base.empty() || base == "." || base == "..") {
        *failure = ToolFailure("no file name to name its output after");
        return false;
    }
    std::string file = base + ext;
    *path = dir_ + (dir_.back() == '/' ? "" : "/") + file;
    // The key is the finished name, so a/x.png and b/x.gif collide. emplace leaves an existing
    // entry alone, so `at` still names the first source. A name stays taken even if its source
    // fails later.
    auto [at, fresh] = taken_.emplace(file, source);
    if (!fresh) {
        *failure = ToolFailure("its output " + *path + " is the output of " + at->second + " already; not written");
        return false;
    }
    // This happens when a source already lies in DIR and has the extension `ext`.
    if (SameFile(source, *path)) {
        *failure = ToolFailure("its output " + *path + " is the source itself; not written");
        return false;
    }
    return true;
}

int RunIntoFolder(const Options& o, const std::function<int(const std::string& source, OutputFolder* folder)>& one)
{
    // One folder object serves the whole run, since its taken_ map is what finds clashes between
    // operands.
    OutputFolder folder(o.outDir);
    Failure f;
    if (!folder.usable(&f)) {
        Report(o.outDir, f);
        return kExitFailed;
    }
    size_t failed = 0;
    // A failed source is counted and the loop goes on: 2 failures in 5 operands print 3 written
    // and return kExitFailed.
    for (const std::string& source : o.operands)
        if (one(source, &folder) != kExitOk)
            ++failed;
    if (!o.quiet)
        std::printf("%zu sources, %zu written, %zu failed\n", o.operands.size(), o.operands.size() - failed,
                    failed);
    return failed ? kExitFailed : kExitOk;
}

}  // namespace zubtool
