// zubpng check: read every pixel of each SOURCE and check its bytes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "progress.h"
#include "report.h"
#include "scan.h"
#include "source.h"

namespace zubtool {

namespace {

// What one SOURCE came to.
struct CheckResult {
    bool ok = false;
    std::string problem;  // when not ok: what is wrong
    std::vector<std::string> warnings;
};

// Reads every pixel through the driver, then checks the bytes themselves:
// the driver checks no CRC, so a damaged file can read without a word.
CheckResult CheckOne(Host& host, const Options& o, const std::string& arg)
{
    CheckResult result;
    Failure f;
    Document doc(host);
    PageInfo info;
    if (!OpenSource(host, o.base, arg, &doc, &info, &f)) {
        result.problem = Describe(f);
        return result;
    }
    uint64_t left = uint64_t(info.rowBytes()) * info.height;
    Progress progress(o.progress, "check", left, "bytes");
    RowBuffer buf;
    uint64_t done = 0;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, kFirstPiece));
        if (!ReadRow(doc, &buf, n, &f)) {
            result.problem = Describe(f);
            return result;
        }
        left -= n;
        done += n;
        progress.update(done);
    }
    std::string name;
    pngscan::ScanReport report;
    if (SourceName(host, arg, &name, &f) && ScanSource(doc, name, o.base, &report)) {
        const pngscan::Finding* bad = FirstFinding(report, pngscan::Severity::Fatal);
        if (!bad)
            bad = FirstFinding(report, pngscan::Severity::Damaged);
        if (bad) {
            result.problem = bad->message;
            return result;
        }
        for (const pngscan::Finding& w : report.findings)
            result.warnings.push_back(w.message);
    }
    result.ok = true;
    return result;
}

int RunCheck(Host& host, const Options& o)
{
    size_t failed = 0;
    for (const std::string& arg : o.operands) {
        CheckResult r = CheckOne(host, o, arg);
        for (const std::string& w : r.warnings)
            std::printf("%s: warning: %s\n", arg.c_str(), w.c_str());
        if (r.ok) {
            std::printf("%s: ok\n", arg.c_str());
        } else {
            std::printf("%s: %s\n", arg.c_str(), r.problem.c_str());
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
    "Reads every pixel of each SOURCE through the driver, then checks the\n"
    "file's bytes: chunk CRCs, the image data's zlib header and Adler-32,\n"
    "chunk order, data after IEND, rows against the height.  One line per\n"
    "source (ok or the first problem, after any warnings) and a summary line\n"
    "on standard output.  Exit status 1 if any failed.\n",
    RunCheck,
};

}  // namespace zubtool
