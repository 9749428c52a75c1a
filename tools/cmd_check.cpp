// zubpng check: read every pixel of each SOURCE and check its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "inet.h"
#include "json.h"
#include "progress.h"
#include "report.h"
#include "scan.h"
#include "source.h"
#include "terminal_text.h"
#include "ordered_jobs.h"
#include "walk.h"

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
// `label` heads the bar: "check", or in a batch "check file 2 of 5".
CheckResult CheckOne(Host& host, const Options& o, const std::string& arg, const std::string& label)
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
    Progress progress(o.progress, label, left, "bytes");
    RowBuffer buf;
    uint64_t done = 0;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, kFirstPiece));
        if (!ReadRow(doc, &buf, n, &f)) {
            AddDamageOf(host, doc, arg, o.base, &f);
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

// The sources to check: the operands, each folder walked under -r.  A
// folder that cannot be read is a source that failed.
std::vector<Found> Sources(const Options& o)
{
    std::vector<Found> sources;
    for (const std::string& arg : o.operands) {
        struct stat st;
        if (o.recursive && arg != "-" && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            FindPngFiles(arg, &sources);
        else
            sources.push_back(Found{arg, 0});
    }
    return sources;
}

size_t DefaultJobs()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? size_t(cores) : 1;
}

int RunCheck(Host& host, const Options& o)
{
    std::vector<Found> sources = Sources(o);
    // A progress bar is drawn for one source at a time, so asking for it
    // without -j keeps to one job.
    size_t jobs = o.jobs ? o.jobs : o.progress ? 1 : DefaultJobs();
    // Standard input is read once, before any worker asks for it.
    Options each = o;
    if (jobs > 1)
        each.progress = false;  // one bar per worker would draw over each other
    for (const Found& s : sources) {
        if (s.path == "-") {
            std::string name;
            Failure ignored;
            SourceName(host, "-", &name, &ignored);
            break;
        }
    }
    size_t failed = 0;
    if (o.json)
        std::printf("{\"sources\": [");
    auto run = [&](size_t i) {
        if (sources[i].error) {
            CheckResult r;
            r.problem = Describe(SystemFailure("cannot open", sources[i].error));
            return r;
        }
        std::string label = "check";
        if (sources.size() > 1)
            label += " file " + std::to_string(i + 1) + " of " + std::to_string(sources.size());
        return CheckOne(host, each, sources[i].path, label);
    };
    // In parallel the bar counts whole files.
    Progress files(o.progress && jobs > 1, "check", sources.size(), "files");
    size_t finished = 0;
    auto done = [&](size_t i, CheckResult r) {
        const std::string name = MaskPasswords(sources[i].path);
        files.update(++finished);
        if (!r.ok)
            ++failed;
        if (o.json) {
            std::string entry = std::string(i ? "," : "") + "\n  {\"name\": " + JsonString(name) +
                                ", \"ok\": " + (r.ok ? "true" : "false");
            if (!r.ok)
                entry += ", \"problem\": " + JsonString(r.problem);
            entry += ", \"warnings\": [";
            for (size_t w = 0; w < r.warnings.size(); ++w)
                entry += (w ? ", " : "") + JsonString(r.warnings[w]);
            std::printf("%s]}", entry.c_str());
        } else if (!o.quiet || !r.ok) {
            if (!o.quiet)
                for (const std::string& w : r.warnings)
                    std::printf("%s: warning: %s\n", name.c_str(), TerminalText(w).c_str());
            if (r.ok)
                std::printf("%s: ok\n", name.c_str());
            else
                std::printf("%s: %s\n", name.c_str(), TerminalText(r.problem).c_str());
        }
        std::fflush(stdout);
    };
    RunOrdered<CheckResult>(sources.size(), jobs, run, done);
    size_t n = sources.size();
    if (o.json)
        std::printf("%s], \"checked\": %zu, \"ok\": %zu, \"failed\": %zu}\n", n ? "\n" : "", n, n - failed,
                    failed);
    else if (!o.quiet)
        std::printf("%zu checked, %zu ok, %zu failed\n", n, n - failed, failed);
    return failed ? kExitFailed : kExitOk;
}

std::string CheckCheckOptions(const Options& o)
{
    if (o.json && o.quiet)
        return "--json reports every source; it takes no -q";
    return "";
}

}  // namespace

extern const Command kCheckCommand = {
    "check",
    "check SOURCE...",
    "read every pixel of each",
    1,
    SIZE_MAX,
    "zubpng check [--base URL] [-q] [-r] [-j N] [--json] [SOURCE...]",
    "Reads every pixel of each SOURCE through the driver, then checks the\n"
    "file's bytes: chunk CRCs, the image data's zlib header and Adler-32,\n"
    "chunk order, data after IEND, rows against the height.  One line per\n"
    "source (ok or the first problem, after any warnings) and a summary line\n"
    "on standard output; when the driver fails on a damaged file, the damage\n"
    "its bytes show comes first, the driver's error after it.  Exit status 1 if any failed.  -q writes only the\n"
    "lines of sources that failed; -r checks the PNG files (by signature)\n"
    "under each folder SOURCE, at any depth; -j N checks N sources at once\n"
    "(default: one per core), the output staying in input order; --json\n"
    "writes one JSON object instead of lines.\n",
    RunCheck,
    CheckCheckOptions,
};

}  // namespace zubtool
