// Sources: names for the driver, standard input as a memory image, and
// reading a page's rows with memory that follows the data.
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "inet.h"
#include "report.h"
#include "scan.h"

namespace zubtool {

namespace {

// Judges the first bytes of a stream (fewer only when it is that short);
// false with the failure a file of the same bytes would get.
bool LooksRight(Expect expect, const uint8_t* head, size_t size, Failure* f)
{
    if (expect == Expect::Png) {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // A prefix of the signature is left to the driver (a short file).
        if (size == 0 || std::memcmp(head, kSignature, std::min(size, sizeof kSignature)) == 0)
            return true;
        *f = HostFailure(ZUB_ERR_NOT_PNG);
        f->action = "refused";
        f->reason = "not a PNG file (no PNG signature)";
        return false;
    }
    if (size >= 2 && (head[0] != 'P' || head[1] < '1' || head[1] > '7')) {
        *f = ToolFailure("not a netpbm image (P1 to P7)");
        return false;
    }
    return true;
}

// Reads a whole stream, refusing it by its first bytes before reading on
// and as soon as it passes `limit` bytes.
bool ReadStream(FILE* in, Expect expect, uint64_t limit, const std::string& tooLong, std::vector<uint8_t>* bytes,
                Failure* f)
{
    constexpr size_t kHead = 8;
    uint8_t buf[65536];
    bool judged = false;
    for (;;) {
        size_t n = std::fread(buf, 1, judged ? sizeof buf : kHead - bytes->size(), in);
        bytes->insert(bytes->end(), buf, buf + n);
        if (!judged && (bytes->size() == kHead || n == 0)) {
            if (!LooksRight(expect, bytes->data(), bytes->size(), f))
                return false;
            judged = true;
        }
        if (bytes->size() > limit) {
            *f = ToolFailure(tooLong);
            return false;
        }
        if (n == 0)
            break;
    }
    if (std::ferror(in)) {
        *f = SystemFailure("cannot read", errno);
        return false;
    }
    return true;
}

// Standard input is read once and served to the driver as one memory image.
struct StdinImage {
    bool tried = false;
    bool loaded = false;
    Failure failure;   // why it could not be loaded
    std::string name;  // mem:// name
    size_t size = 0;
};
StdinImage gStdin;

std::string MemName(const char* role)
{
    return "zubpng-" + std::string(role) + "-" + std::to_string(getpid());
}

// The driver says a local file cannot be opened, not why: opening it here
// gives the system's reason.  A file that opens here failed for another
// reason (not a regular file, a lock), and the code's text stands.
void AddOpenReason(const std::string& name, Failure* f)
{
    if (f->code != ZUB_ERR_OPEN && f->code != ZUB_ERR_NOT_FOUND && f->code != ZUB_ERR_ACCESS)
        return;
    std::string path = name.rfind("file://", 0) == 0 ? name.substr(7) : name;
    if (path.find("://") != std::string::npos || IsUrlName(name))
        return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *f = SystemFailure("cannot open", errno, f->code);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        *f = SystemFailure("cannot open", EISDIR, f->code);
    close(fd);
}

// The longest name the driver opens (tag 4104).
constexpr size_t kNameMax = 260;

// A URL source is opened once, through the driver's own I/O table, and held
// for the job: every later open of it (the driver's document, the byte
// check, info's look at the stream) reads the bytes this open got, with no
// request of its own.  False with the failure when the URL cannot be had;
// then nothing else asks the server again.
bool HoldUrl(Host& host, const std::string& name, const std::string& base, Document* doc, Failure* f)
{
    PngDoc* scratch = nullptr;
    IOFns io{};
    if (host.fn().New(&scratch) != 0 || !scratch)
        return true;  // the document's own open says what is wrong
    const bool got = host.fn().GetIOFns(scratch, &io) == 0;
    host.fn().Free(scratch);
    if (!got || !io.Open || !io.Close)
        return true;
    int32_t h = io.Open(name.c_str(), 0, 0, base.empty() ? nullptr : base.c_str(), ZUB_IO_READ | UrlOpenFlags(host));
    if (h <= 0) {
        *f = HostFailure(h < 0 ? h : ZUB_ERR_OPEN);
        AddInetReason(host, name, base, "cannot open", f);
        return false;
    }
    doc->holdStream(h, io.Close);
    return true;
}

}  // namespace

int32_t UrlOpenFlags(const Host& host)
{
    switch (host.urlCache()) {
    case ZUB_URL_CACHE_REFRESH: return ZUB_IO_URL_REFRESH;
    case ZUB_URL_CACHE_NONE: return ZUB_IO_URL_NO_CACHE;
    default: return 0;
    }
}

bool ReadFile(const std::string& path, Expect expect, std::vector<uint8_t>* bytes, Failure* f)
{
    FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
        *f = SystemFailure("cannot open", errno);
        return false;
    }
    bool ok = ReadStream(in, expect, UINT64_MAX, "", bytes, f);
    if (in != stdin)
        std::fclose(in);
    return ok;
}

// The name to hand the driver for a SOURCE operand.
bool SourceName(Host& host, const std::string& arg, std::string* name, Failure* f)
{
    if (arg != "-") {
        *name = arg;
        return true;
    }
    if (!gStdin.tried) {
        gStdin.tried = true;
        std::vector<uint8_t> bytes;
        const uint64_t kMemoryImageMax = INT32_MAX;
        std::string mem = MemName("stdin");
        if (ReadStream(stdin, Expect::Png, kMemoryImageMax,
                       "standard input holds more than " + std::to_string(kMemoryImageMax) +
                           " bytes, the most a memory image holds",
                       &bytes, &gStdin.failure) &&
            host.putImage(mem, bytes, &gStdin.failure)) {
            gStdin.loaded = true;
            gStdin.name = "mem://" + mem;
            gStdin.size = bytes.size();
        }
    }
    if (!gStdin.loaded) {
        *f = gStdin.failure;
        return false;
    }
    *name = gStdin.name;
    return true;
}

// Opens SOURCE for reading and describes its page.
bool OpenSource(Host& host, const std::string& base, const std::string& arg, Document* doc, PageInfo* info,
                Failure* f, const pngscan::ScanReport* scanned)
{
    std::string name;
    if (!SourceName(host, arg, &name, f))
        return false;
    if (name.size() > kNameMax) {
        *f = HostFailure(ZUB_ERR_OPEN);
        f->action = "cannot open";
        f->reason = "the name has " + std::to_string(name.size()) + " characters, more than the " +
                    std::to_string(kNameMax) + "-character limit";
        return false;
    }
    if (ReadThroughInet(name, base) && !HoldUrl(host, name, base, doc, f))
        return false;
    int32_t r = doc->openRead(name, base);
    if (r < 0) {
        *f = HostFailure(r);
        if (base.empty())
            AddOpenReason(name, f);
        // Read before anything else asks the layer: the record is the last open's.
        AddInetReason(host, name, base, "cannot open", f);
        // The driver refuses a file with one code for many reasons, and
        // checks no CRC: its bytes tell which, and whether they are damaged.
        pngscan::ScanReport own;
        if (f->reason.empty() && r != ZUB_ERR_OPEN && r != ZUB_ERR_NOT_FOUND && r != ZUB_ERR_ACCESS &&
            (scanned || ScanSource(*doc, name, base, &own))) {
            const pngscan::ScanReport& report = scanned ? *scanned : own;
            if (r == ZUB_ERR_NOT_PNG || r == ZUB_ERR_BIT_DEPTH || r == ZUB_ERR_SHORT_READ || r == ZUB_ERR_NO_MEMORY)
                AddRefusalReason(report, f);
            AddDamage(report, f);
        }
        return false;
    }
    return doc->describe(info, f);
}

// Reads the next `n` bytes of the page into `buf`.  A short read is the end
// of the data, which the next read reports with its code.
bool ReadRow(Document& doc, RowBuffer* buf, size_t n, Failure* f)
{
    size_t have = 0;
    bool shortRead = false;
    while (have < n) {
        if (buf->capacity() < n && !buf->reserve(std::min(n, std::max(kFirstPiece, 2 * have)))) {
            *f = HostFailure(ZUB_ERR_NO_MEMORY);
            return false;
        }
        size_t ask = std::min(n, buf->capacity()) - have;
        int64_t r = doc.read(buf->data() + have, ask);
        if (r < 0) {
            *f = HostFailure(int32_t(r));
            AddInetReason(doc.host(), doc.name(), doc.base(), "cannot read", f);
            return false;
        }
        if (r == 0 && shortRead) {
            *f = HostFailure(ZUB_ERR_END_OF_DATA);
            AddInetReason(doc.host(), doc.name(), doc.base(), "cannot read", f);
            return false;
        }
        have += size_t(r);
        shortRead = size_t(r) < ask;
    }
    return true;
}

// Once the height is read: data past it is ignored, and said so once.
void WarnExtraRows(Document& doc, const PageInfo& info, const std::string& arg, bool quiet)
{
    uint8_t probe;
    if (doc.read(&probe, 1) > 0 && !quiet)
        std::fprintf(stderr,
                     "zubpng: %s: warning: the image data holds more rows than its height of %u; the extra rows are "
                     "ignored\n",
                     MaskPasswords(arg).c_str(), info.height);
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return a != "-" && b != "-" && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void ReleaseStdin(Host& host)
{
    if (gStdin.loaded)
        host.dropImage(gStdin.name.substr(6));
}

}  // namespace zubtool
