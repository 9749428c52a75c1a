// zubpng check: read every pixel of each SOURCE.
#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"
#include "progress.h"
#include "report.h"
#include "source.h"

namespace zubtool {

namespace {

bool CheckOne(Host& host, const Options& o, const std::string& arg, Failure* f)
{
    Document doc(host);
    PageInfo info;
    if (!OpenSource(host, o.base, arg, &doc, &info, f))
        return false;
    uint64_t left = uint64_t(info.rowBytes()) * info.height;
    Progress progress(o.progress, "check", left, "bytes");
    RowBuffer buf;
    uint64_t done = 0;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, kFirstPiece));
        if (!ReadRow(doc, &buf, n, f))
            return false;
        left -= n;
        done += n;
        progress.update(done);
    }
    return true;
}

int RunCheck(Host& host, const Options& o)
{
    size_t failed = 0;
    for (const std::string& arg : o.operands) {
        Failure f;
        if (CheckOne(host, o, arg, &f)) {
            std::printf("%s: ok\n", arg.c_str());
        } else {
            std::printf("%s: %s\n", arg.c_str(), Describe(f).c_str());
            ++failed;
        }
        std::fflush(stdout);
    }
    std::printf("%zu checked, %zu ok, %zu failed\n", o.operands.size(), o.operands.size() - failed, failed);
    return failed ? kExitFailed : kExitOk;
}

}  // namespace

extern const Command kCheckCommand = {
    "check",
    "check SOURCE...",
    "read every pixel of each",
    1,
    SIZE_MAX,
    "zubpng check [--base URL] [SOURCE...]",
     "Reads every pixel of each SOURCE; one line per source (ok or the error)\n"
     "and a summary line on standard output.  Exit status 1 if any failed.\n",
    RunCheck,
};

}  // namespace zubtool
