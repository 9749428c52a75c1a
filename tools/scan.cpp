#include "scan.h"

#include "inet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "command.h"
#include "report.h"
#include "source.h"
#include "terminal_text.h"

namespace zubtool {

namespace {

// The most a stream is read for the check: what the driver can address.
constexpr uint64_t kMostBytes = INT32_MAX;
// What an empty file is scanned as: a pointer, never null.
const uint8_t kNoBytes[1] = {0};

bool IsLocal(const std::string& name, const std::string& base, std::string* path)
{
    if (!base.empty())
        return false;
    *path = name.rfind("file://", 0) == 0 ? name.substr(7) : name;
    return path->find("://") == std::string::npos && !IsUrlName(name);
}

// Reads a local file with pread, never a mapping: a file cut short while it
// is read is a short read, not a signal.  The file must end where fstat said
// it would; one that ends sooner, or goes on past it, changed meanwhile.
bool ScanRead(const std::string& path, pngscan::ScanReport* report, std::vector<uint8_t>* keep)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMostBytes) {
        close(fd);
        return false;
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t have = 0;
    bool ok = true;
    while (have < bytes.size()) {
        ssize_t r = pread(fd, bytes.data() + have, bytes.size() - have, off_t(have));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ok = r == 0;  // an end before the size fstat gave: the file shrank
            break;
        }
        have += size_t(r);
    }
    uint8_t more;
    const bool grew = ok && have == bytes.size() && pread(fd, &more, 1, off_t(have)) > 0;
    const bool shrank = ok && have < bytes.size();
    close(fd);
    if (!ok && !shrank)
        return false;
    if (shrank || grew) {
        *report = pngscan::ChangedWhileRead();
        return true;
    }
    *report = pngscan::ScanPng(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
    if (keep)
        *keep = std::move(bytes);
    return true;
}

bool ScanThroughDriver(const Document& doc, const std::string& name, const std::string& base,
                       pngscan::ScanReport* report)
{
    IOFns io;
    if (!doc.ioFns(&io) || !io.Open || !io.Read || !io.Close)
        return false;
    int32_t h = io.Open(name.c_str(), 0, 0, base.empty() ? nullptr : base.c_str(),
                        ZUB_IO_READ | UrlOpenFlags(doc.host()));
    if (h <= 0)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    bool ok = true;
    for (;;) {
        int32_t r = io.Read(h, buf, int32_t(sizeof buf));
        if (r < 0 || bytes.size() + size_t(r > 0 ? r : 0) > kMostBytes) {
            ok = false;
            break;
        }
        if (r == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    io.Close(h);
    if (ok)
        *report = pngscan::ScanPng(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
    return ok;
}

}  // namespace

bool ScanSource(const Document& doc, const std::string& name, const std::string& base,
                pngscan::ScanReport* report, std::vector<uint8_t>* keep)
{
    std::string path;
    if (IsLocal(name, base, &path))
        return ScanRead(path, report, keep);
    // A URL's bytes are the ones its job holds; without them, another open
    // would be another request and perhaps other bytes.
    if (ReadThroughInet(name, base) && !doc.holdsStream())
        return false;
    return ScanThroughDriver(doc, name, base, report);
}

const pngscan::Finding* FirstFinding(const pngscan::ScanReport& report, pngscan::Severity severity)
{
    for (const pngscan::Finding& f : report.findings)
        if (f.severity == severity)
            return &f;
    return nullptr;
}

void AddRefusalReason(const pngscan::ScanReport& report, Failure* f)
{
    if (f->code < 0 && f->reason.empty() && !report.header.driverReads && !report.header.refusal.empty()) {
        // A header whose CRC is wrong was altered: what the driver refuses in
        // it says nothing of what the file was meant to be.
        f->action = report.ihdrDamaged ? "refused a damaged header" : "refused";
        f->reason = report.header.refusal;
    }
}

namespace {

// What WarnAboutBytes said of each source: an error line after the
// warnings does not say it again.
std::mutex g_warnedLock;
std::set<std::pair<std::string, std::string>> g_warned;

bool Warned(const std::string& arg, const std::string& message)
{
    std::lock_guard<std::mutex> hold(g_warnedLock);
    return g_warned.count({arg, message}) != 0;
}

void NoteWarned(const std::string& arg, const std::string& message)
{
    std::lock_guard<std::mutex> hold(g_warnedLock);
    g_warned.insert({arg, message});
}

// AddDamage, passing over what was said of `arg` already (when given).
void AddDamageNotWarned(const pngscan::ScanReport& report, const std::string* arg, Failure* f)
{
    for (const pngscan::Finding& finding : report.findings) {
        // Bytes that are no PNG at all are not a damaged one: the refusal says it.
        if (finding.kind == pngscan::FindingKind::EmptyFile || finding.kind == pngscan::FindingKind::NotPng)
            return;
        if (finding.severity != pngscan::Severity::Warning && !(arg && Warned(*arg, finding.message))) {
            f->damage = finding.message;
            return;
        }
    }
}

}  // namespace

void AddDamage(const pngscan::ScanReport& report, Failure* f) { AddDamageNotWarned(report, nullptr, f); }

void AddDamageOf(Host& host, const Document& doc, const std::string& arg, const std::string& base, Failure* f)
{
    if (!f->reason.empty() || !f->damage.empty())
        return;
    std::string name;
    pngscan::ScanReport report;
    Failure ignored;
    if (SourceName(host, arg, &name, &ignored) && ScanSource(doc, name, base, &report))
        AddDamageNotWarned(report, &arg, f);
}

bool WarnAboutBytes(Host& host, const Document& doc, const std::string& arg, const std::string& base, bool strict,
                    bool quiet, Failure* f)
{
    std::string name;
    pngscan::ScanReport report;
    Failure ignored;
    if (!SourceName(host, arg, &name, &ignored) || !ScanSource(doc, name, base, &report))
        return true;
    for (const pngscan::Finding& finding : report.findings) {
        if (finding.severity != pngscan::Severity::Damaged)
            continue;
        if (strict) {
            *f = ToolFailure(finding.message + " (--strict)");
            return false;
        }
        if (!quiet) {
            std::fprintf(stderr, "zubpng: %s: warning: %s\n", MaskPasswords(arg).c_str(),
                         TerminalText(finding.message).c_str());
            NoteWarned(arg, finding.message);
        }
    }
    std::string transparency = TransparencyOf(report.header);
    // Kept as alpha or composited, nothing is dropped.
    uint32_t stored = 0;
    const bool delivered = TagLong(doc.pageTags(), ZUB_TAG_STORED_FORMAT, &stored) &&
                           (stored & (ZUB_STORED_ALPHA_KEPT | ZUB_STORED_COMPOSITED)) != 0;
    if (!quiet && !transparency.empty() && !delivered)
        std::fprintf(stderr, "zubpng: %s: warning: transparency (%s) is dropped on reading\n",
                     MaskPasswords(arg).c_str(),
                     transparency.c_str());
    return true;
}

std::string TransparencyOf(const pngscan::HeaderInfo& h)
{
    if (h.alphaChannel && h.trns)
        return "alpha channel and tRNS";
    if (h.alphaChannel)
        return "alpha channel";
    return h.trns ? "tRNS" : "";
}

bool OpenToCopy(Host& host, const Options& o, const std::string& arg, Document* doc, PageInfo* info)
{
    Failure f;
    // The scan runs only once the source has opened, and f is filled by whichever of the two steps
    // failed.
    if (OpenSource(host, o.base, arg, doc, info, &f) && WarnAboutBytes(host, *doc, arg, o.base, o.strict, o.quiet, &f))
        return true;
    Report(arg, f);
    return false;
}

}  // namespace zubtool
