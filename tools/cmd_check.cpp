// zubpng check: read every pixel of each SOURCE and check its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The largest file whose bytes the scan and the driver share.
constexpr size_t kSharedBytesMost = size_t{16} << 20;

// What one SOURCE came to, from best to worst but for the last: a sound
// file the driver does not read is not a damaged one.
enum class Status { Ok, Warning, Damaged, Fatal, Unsupported };

const char* StatusName(Status s)
{
    switch (s) {
    case Status::Ok: return "ok";
    case Status::Warning: return "warning";
    case Status::Damaged: return "damaged";
    case Status::Fatal: return "fatal";
    case Status::Unsupported: return "unsupported";
    }
    return "fatal";
}

struct CheckResult {
    Status status = Status::Fatal;
    int32_t code = 0;                   // the driver's error code when it failed, else 0
    std::string finding;                // what the status stands on; empty for ok
    std::vector<std::string> warnings;  // every warning, the finding's first when the status is warning
    bool scanned = false;               // the bytes were scanned: header holds what they show
    pngscan::HeaderInfo header;
};

// The status the bytes give a file the driver read to its end.
Status StatusOfBytes(const pngscan::ScanReport& report)
{
    pngscan::Severity worst;
    if (!pngscan::WorstSeverity(report, &worst))
        return Status::Ok;
    return worst == pngscan::Severity::Fatal     ? Status::Fatal
           : worst == pngscan::Severity::Damaged ? Status::Damaged
                                                 : Status::Warning;
}

// What the command says besides the bytes' findings: what the driver
// leaves out of a file it reads.
void AddReadingNotes(const pngscan::ScanReport& report, std::vector<std::string>* warnings)
{
    for (const std::string& type : report.header.chunkTypes)
        if (type == "acTL") {
            warnings->push_back("APNG: only the default image is read; the later frames are not");
            break;
        }
    const std::string transparency = TransparencyOf(report.header);
    if (!transparency.empty())
        warnings->push_back("transparency (" + transparency + ") is dropped on reading");
}

// Checks the bytes, then reads every pixel through the driver: the driver
// checks no CRC, so a damaged file can read without a word.  `label` heads
// the bar: "check", or in a batch "check file 2 of 5".
CheckResult CheckOne(Host& host, const Options& o, const std::string& arg, const std::string& label)
{
    CheckResult result;
    Failure f;
    Document doc(host);
    PageInfo info;
    std::string name;
    pngscan::ScanReport report;
    std::vector<uint8_t> fileBytes;
    const bool named = SourceName(host, arg, &name, &f);
    // A URL's bytes are the ones its open fetches: they are scanned once the
    // source is open, from what the document holds.
    const bool url = named && ReadThroughInet(name, o.base);
    if (named && !url)
        result.scanned = ScanSource(doc, name, o.base, &report, &fileBytes);
    if (result.scanned)
        result.header = report.header;
    // A local file the scan has read is read by the driver from those same
    // bytes, as a memory image: one open and one read of the file in all.
    // Larger files are read twice rather than held twice.
    std::string source = arg, base = o.base;
    if (!fileBytes.empty() && fileBytes.size() <= kSharedBytesMost) {
        static std::atomic<uint64_t> images{0};
        const std::string image = "zubpng-check-" + std::to_string(getpid()) + "-" + std::to_string(images++);
        Failure ignored;
        if (host.putImage(image, fileBytes, &ignored)) {
            source = "mem://" + image;
            base.clear();
        }
    }
    std::vector<uint8_t>().swap(fileBytes);
    Status bytes = result.scanned ? StatusOfBytes(report) : Status::Ok;
    auto failed = [&](const Failure& failure) {
        result.code = failure.code;
        result.finding = Describe(failure);
        // A file whose bytes are sound but which the driver refuses is one
        // it does not support; anything else that fails is broken.
        if (bytes == Status::Damaged)
            result.status = Status::Damaged;
        else if (bytes != Status::Fatal && result.scanned && !report.header.driverReads &&
                 !report.header.refusal.empty())
            result.status = Status::Unsupported;
        else
            result.status = Status::Fatal;
        return result;
    };
    const bool opened = OpenSource(host, base, source, &doc, &info, &f, result.scanned ? &report : nullptr);
    if (source != arg)
        host.dropImage(source.substr(6));  // an open stream keeps its image
    if (!opened)
        return failed(f);
    if (url) {
        result.scanned = ScanSource(doc, name, o.base, &report, nullptr);
        if (result.scanned) {
            result.header = report.header;
            bytes = StatusOfBytes(report);
        }
    }
    uint64_t left = uint64_t(info.rowBytes()) * info.height;
    Progress progress(o.progress, label, left, "bytes");
    RowBuffer buf;
    uint64_t done = 0;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, kFirstPiece));
        if (!ReadRow(doc, &buf, n, &f)) {
            if (result.scanned)
                AddDamage(report, &f);
            else
                AddDamageOf(host, doc, source, base, &f);
            return failed(f);
        }
        left -= n;
        done += n;
        progress.update(done);
    }
    result.status = bytes;
    if (!result.scanned)
        return result;
    if (bytes == Status::Fatal || bytes == Status::Damaged) {
        const pngscan::Finding* bad = FirstFinding(report, pngscan::Severity::Fatal);
        if (!bad)
            bad = FirstFinding(report, pngscan::Severity::Damaged);
        result.finding = bad->message;
        return result;
    }
    for (const pngscan::Finding& w : report.findings)
        result.warnings.push_back(w.message);
    AddReadingNotes(report, &result.warnings);
    if (!result.warnings.empty()) {
        result.status = Status::Warning;
        result.finding = result.warnings.front();
    }
    return result;
}

// One source's JSON line.
std::string JsonLine(const std::string& name, const CheckResult& r)
{
    const bool sound = r.status == Status::Ok || r.status == Status::Warning;
    std::string j = "{\"name\": " + JsonString(name) + ", \"status\": \"" + StatusName(r.status) +
                    "\", \"ok\": " + (sound ? "true" : "false") + ", \"code\": " + std::to_string(r.code) +
                    ", \"finding\": " + (r.finding.empty() ? "null" : JsonString(r.finding)) + ", \"warnings\": [";
    for (size_t w = 0; w < r.warnings.size(); ++w)
        j += (w ? ", " : "") + JsonString(r.warnings[w]);
    j += "]";
    if (r.scanned)
        j += ", \"header\": " + pngscan::HeaderJson(r.header);
    return j + "}";
}

size_t DefaultJobs()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? size_t(cores) : 1;
}

int RunCheck(Host& host, const Options& o)
{
    std::vector<Found> sources = OperandSources(o.operands, o.recursive);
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
    size_t counts[5] = {};
    if (jobs > 1) {
        // The RAM I/O driver, which shares each file's bytes with the
        // driver, is loaded here, before the workers use it at once.
        Failure ignored;
        const std::string probe = "zubpng-check-" + std::to_string(getpid()) + "-load";
        if (host.putImage(probe, {}, &ignored))
            host.dropImage(probe);
    }
    auto run = [&](size_t i) {
        if (sources[i].error) {
            CheckResult r;
            r.finding = Describe(SystemFailure("cannot open", sources[i].error));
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
        ++counts[int(r.status)];
        const bool sound = r.status == Status::Ok || r.status == Status::Warning;
        if (o.quiet && sound) {
            // -q: the sources that failed only.
        } else if (o.json) {
            std::printf("%s\n", JsonLine(name, r).c_str());
        } else if (r.status == Status::Warning) {
            // The last line of a source is its verdict: the first warning.
            for (size_t w = 1; w < r.warnings.size(); ++w)
                std::printf("%s: warning: %s\n", name.c_str(), TerminalText(r.warnings[w]).c_str());
            std::printf("%s: warning: %s\n", name.c_str(), TerminalText(r.finding).c_str());
        } else if (r.status == Status::Ok) {
            std::printf("%s: ok\n", name.c_str());
        } else {
            std::printf("%s: %s: %s\n", name.c_str(), StatusName(r.status), TerminalText(r.finding).c_str());
        }
        std::fflush(stdout);
    };
    RunOrdered<CheckResult>(sources.size(), jobs, run, done);
    const size_t n = sources.size();
    const size_t sound = counts[int(Status::Ok)] + counts[int(Status::Warning)];
    const size_t broken = counts[int(Status::Damaged)] + counts[int(Status::Fatal)];
    if (o.quiet) {
        // no summary
    } else if (o.json) {
        std::printf("{\"summary\": {\"checked\": %zu, \"ok\": %zu, \"warning\": %zu, \"damaged\": %zu, "
                    "\"fatal\": %zu, \"unsupported\": %zu}}\n",
                    n, counts[0], counts[1], counts[2], counts[3], counts[4]);
    } else {
        std::printf("%zu checked, %zu ok, %zu failed", n, sound, n - sound);
        if (n != sound)
            std::printf(" (%zu damaged, %zu fatal, %zu unsupported)", counts[int(Status::Damaged)],
                        counts[int(Status::Fatal)], counts[int(Status::Unsupported)]);
        std::printf("\n");
    }
    return broken ? kExitFailed : counts[int(Status::Unsupported)] ? kExitUnsupported : kExitOk;
}

std::string CheckCheckOptions(const Options&) { return ""; }

}  // namespace

extern const Command kCheckCommand = {
    "check",
    "check SOURCE...",
    "read every pixel of each",
    1,
    SIZE_MAX,
    "zubpng check [--base URL] [-q] [-r] [-j N] [--json] [SOURCE...]",
    "Checks the bytes of each SOURCE (chunk CRCs, the image data's zlib\n"
    "stream by zlib's rules and its Adler-32, chunk order, data after IEND,\n"
    "rows against the height), then reads every pixel through the driver.\n"
    "One line per source, NAME: STATUS[: FINDING], the status ok, warning,\n"
    "damaged, fatal or unsupported (a sound file the driver does not read),\n"
    "further warnings before it; then a summary line, on standard output.\n"
    "Exit status 0 when every source is ok or a warning, 1 when any is\n"
    "damaged or fatal, else 3 when any is unsupported.  -q writes only the\n"
    "lines of sources that failed; -r checks the PNG files (by signature)\n"
    "under each folder SOURCE, at any depth; -j N checks N sources at once\n"
    "(default: one per core), the output staying in input order; --json\n"
    "writes one JSON object per source, one per line, and a summary line.\n",
    RunCheck,
    CheckCheckOptions,
};

}  // namespace zubtool
