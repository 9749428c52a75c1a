// zubpng: look at, check and convert PNG images through the zubpng driver.
//
// The command is an ordinary host of the driver (see host.h): every PNG byte
// it reads or writes passes through the driver's entry table, and standard
// input and output travel as mem:// images of the RAM I/O driver.  What the
// driver leaves to hosts (netpbm, expanding palettes, PBM's 1 = black) is
// done here.
//
// Exit status: 0 done, 1 a job failed, 2 the command line is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "netpbm.h"
#include "output.h"
#include "pixels.h"
#include "progress.h"

namespace zubtool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---- Command line -----------------------------------------------------------

enum OptionBit : unsigned {
    kOptBase = 1u << 0,
    kOptTo = 1u << 1,
    kOptIndices = 1u << 2,
    kOptMaxval = 1u << 3,
    kOptRaw = 1u << 4,
    kOptDpi = 1u << 5,
    kOptBits = 1u << 6,
    kOptPalette = 1u << 7,
};

struct Options {
    std::string command;
    std::vector<std::string> operands;
    std::string driver;
    std::string base;
    std::string to;          // "", "pbm", "pgm" or "ppm"
    unsigned maxval = 0;     // 0: default
    unsigned bits = 0;       // 0: default
    uint32_t dpi[2] = {0, 0};
    bool indices = false;
    bool raw = false;
    bool palette = false;
    bool progress = false;
    bool help = false;
    unsigned given = 0;      // OptionBit of every option given
};

struct Command {
    const char* name;
    int (*run)(Host&, const Options&);
    size_t minOperands;
    size_t maxOperands;  // SIZE_MAX: any number
    unsigned options;
    const char* usage;
    const char* help;
};

const Command* FindCommand(const std::string& name);

const char kGlobalHelp[] =
    "Global options: --driver PATH (the libzubpng.so to load), --progress (a\n"
    "progress bar on a terminal), --help.\n"
    "SOURCE is a path, a file:// name, an http, https or ftp URL (--base URL for\n"
    "relative names), a mem:// name or - for standard input; OUTPUT - is\n"
    "standard output.\n";

void PrintUsage(FILE* to)
{
    std::fprintf(to,
                 "usage: zubpng COMMAND [options] ARGS...\n"
                 "commands:\n"
                 "  info SOURCE...            size, pixel format and resolution\n"
                 "  tags SOURCE               the page's tags, one per line\n"
                 "  decode SOURCE OUTPUT      PNG to netpbm (or --raw rows)\n"
                 "  encode INPUT OUTPUT.png   netpbm to PNG\n"
                 "  convert SOURCE OUTPUT.png read and write through the driver\n"
                 "  check SOURCE...           read every pixel of each\n"
                 "  formats                   the pixel formats the driver writes\n"
                 "%s"
                 "'zubpng COMMAND --help' describes one command.\n",
                 kGlobalHelp);
}

int UsageError(const Options& o, const std::string& what)
{
    std::fprintf(stderr, "zubpng: %s\n", what.c_str());
    const Command* c = FindCommand(o.command);
    if (c)
        std::fprintf(stderr, "usage: %s\nTry 'zubpng %s --help'.\n", c->usage, c->name);
    else
        std::fprintf(stderr, "usage: zubpng COMMAND [options] ARGS...\nTry 'zubpng --help'.\n");
    return kExitUsage;
}

bool ParseUnsigned(const std::string& s, uint32_t max, uint32_t* out)
{
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (v > max)
        return false;
    *out = uint32_t(v);
    return true;
}

// Returns kExitOk, or a usage error already reported.
int ParseArgs(int argc, char** argv, Options* o)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool optionsDone = false;
    std::string error;
    for (size_t i = 0; i < args.size() && error.empty(); ++i) {
        std::string a = args[i];
        if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
            if (o->command.empty())
                o->command = a;
            else
                o->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            o->help = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        auto take = [&](const char* what) {
            if (hasValue)
                return true;
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs " + what;
                return false;
            }
            value = args[++i];
            return true;
        };
        auto flag = [&](bool* f, unsigned bit) {
            if (hasValue)
                error = "option " + a + " takes no value";
            *f = true;
            o->given |= bit;
        };
        if (a == "--driver") {
            if (take("a path"))
                o->driver = value;
        } else if (a == "--base") {
            if (take("a URL")) {
                o->base = value;
                o->given |= kOptBase;
            }
        } else if (a == "--to") {
            if (take("pbm, pgm or ppm")) {
                if (value != "pbm" && value != "pgm" && value != "ppm")
                    error = "--to takes pbm, pgm or ppm, not '" + value + "'";
                o->to = value;
                o->given |= kOptTo;
            }
        } else if (a == "--maxval") {
            uint32_t v = 0;
            if (take("15 or 255")) {
                if (!ParseUnsigned(value, 255, &v) || (v != 15 && v != 255))
                    error = "--maxval takes 15 or 255, not '" + value + "'";
                o->maxval = v;
                o->given |= kOptMaxval;
            }
        } else if (a == "--bits") {
            uint32_t v = 0;
            if (take("4 or 8")) {
                if (!ParseUnsigned(value, 8, &v) || (v != 4 && v != 8))
                    error = "--bits takes 4 or 8, not '" + value + "'";
                o->bits = v;
                o->given |= kOptBits;
            }
        } else if (a == "--dpi") {
            if (take("N or X,Y")) {
                size_t comma = value.find(',');
                std::string x = value.substr(0, comma);
                std::string y = comma == std::string::npos ? x : value.substr(comma + 1);
                if (!ParseUnsigned(x, 65535, &o->dpi[0]) || !ParseUnsigned(y, 65535, &o->dpi[1]) ||
                    o->dpi[0] == 0 || o->dpi[1] == 0)
                    error = "--dpi takes N or X,Y with whole numbers from 1 to 65535, not '" + value + "'";
                o->given |= kOptDpi;
            }
        } else if (a == "--indices") {
            flag(&o->indices, kOptIndices);
        } else if (a == "--raw") {
            flag(&o->raw, kOptRaw);
        } else if (a == "--palette") {
            flag(&o->palette, kOptPalette);
        } else if (a == "--progress") {
            flag(&o->progress, 0);
        } else {
            error = "unknown option " + a;
        }
    }
    if (!error.empty())
        return UsageError(*o, error);
    return kExitOk;
}

const char* OptionName(unsigned bit)
{
    switch (bit) {
    case kOptBase: return "--base";
    case kOptTo: return "--to";
    case kOptIndices: return "--indices";
    case kOptMaxval: return "--maxval";
    case kOptRaw: return "--raw";
    case kOptDpi: return "--dpi";
    case kOptBits: return "--bits";
    case kOptPalette: return "--palette";
    default: return "?";
    }
}

// ---- Reporting --------------------------------------------------------------

std::string Describe(const Failure& f)
{
    if (f.code == 0)
        return f.text;
    return HostErrorText(f.code) + " (code " + std::to_string(f.code) + ")";
}

void Report(const std::string& name, const Failure& f)
{
    std::fprintf(stderr, "zubpng: %s: %s\n", name.c_str(), Describe(f).c_str());
}

Failure HostFailure(int32_t code)
{
    Failure f;
    f.code = code;
    return f;
}

Failure ToolFailure(const std::string& text)
{
    Failure f;
    f.text = text;
    return f;
}

// ---- Sources and outputs ----------------------------------------------------

// What a stream must start with to be worth reading to its end.
enum class Expect { Png, Netpbm };

// Judges the first bytes of a stream (fewer only when it is that short);
// false with the failure a file of the same bytes would get.
bool LooksRight(Expect expect, const uint8_t* head, size_t size, Failure* f)
{
    if (expect == Expect::Png) {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // A prefix of the signature is left to the driver (a short file).
        if (std::memcmp(head, kSignature, std::min(size, sizeof kSignature)) == 0)
            return true;
        *f = HostFailure(ZUB_ERR_NOT_PNG);
        return false;
    }
    if (size >= 2 && (head[0] != 'P' || head[1] < '1' || head[1] > '6')) {
        *f = ToolFailure("not a netpbm image (P1 to P6)");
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
        *f = ToolFailure(std::strerror(errno));
        return false;
    }
    return true;
}

bool ReadFile(const std::string& path, Expect expect, std::vector<uint8_t>* bytes, Failure* f)
{
    FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
        *f = ToolFailure(std::strerror(errno));
        return false;
    }
    bool ok = ReadStream(in, expect, UINT64_MAX, "", bytes, f);
    if (in != stdin)
        std::fclose(in);
    return ok;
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

// Opens SOURCE for reading and describes its page; reports on failure.
bool OpenSource(Host& host, const Options& o, const std::string& arg, Document* doc, PageInfo* info,
                Failure* f)
{
    std::string name;
    if (!SourceName(host, arg, &name, f))
        return false;
    int32_t r = doc->openRead(name, o.base);
    if (r < 0) {
        *f = HostFailure(r);
        return false;
    }
    return doc->describe(info, f);
}

// A row buffer that grows only as the driver delivers data: a header may
// claim rows of gigabytes, and the memory must follow what the file holds.
// Nothing is zero-filled; every byte is read before it is used.
class RowBuffer {
public:
    RowBuffer() = default;
    ~RowBuffer() { std::free(data_); }
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    uint8_t* data() { return data_; }
    size_t capacity() const { return capacity_; }
    bool reserve(size_t n)
    {
        if (n <= capacity_)
            return true;
        void* grown = std::realloc(data_, n);
        if (!grown)
            return false;
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = n;
        return true;
    }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// The first piece of a row; each later piece at most doubles what has come.
constexpr size_t kFirstPiece = size_t(1) << 16;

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
            return false;
        }
        if (r == 0 && shortRead) {
            *f = HostFailure(ZUB_ERR_END_OF_DATA);
            return false;
        }
        have += size_t(r);
        shortRead = size_t(r) < ask;
    }
    return true;
}

// Once the height is read: data past it is ignored, and said so once.
void WarnExtraRows(Document& doc, const PageInfo& info, const std::string& arg)
{
    uint8_t probe;
    if (doc.read(&probe, 1) > 0)
        std::fprintf(stderr,
                     "zubpng: %s: warning: the image data holds more rows than its height of %u; the extra rows are "
                     "ignored\n",
                     arg.c_str(), info.height);
}

// ---- info -------------------------------------------------------------------

const char* FormatName(const PageInfo& i)
{
    if (i.samples == 3)
        return i.bits == 8 ? "24 bit Color" : nullptr;
    if (i.isPalette())
        return i.bits == 4 ? "4 bit Palette" : i.bits == 8 ? "8 bit Palette" : i.bits == 1 ? "1 bit Palette" : nullptr;
    if (i.photometric <= 1)
        return i.bits == 1 ? "Binary" : i.bits == 4 ? "4 bit Gray" : i.bits == 8 ? "8 bit Gray" : nullptr;
    return nullptr;
}

const char* PhotometricName(uint32_t p)
{
    switch (p) {
    case 0: return "white is zero";
    case 1: return "black is zero";
    case 2: return "RGB";
    case 3: return "palette";
    default: return "unknown";
    }
}

std::string RationalText(const uint32_t r[2])
{
    if (r[1] == 1)
        return std::to_string(r[0]);
    return std::to_string(r[0]) + "/" + std::to_string(r[1]);
}

// What the tags do not say: the PNG colour type (alpha is dropped before
// the tags describe the image) and the size of the stream, both read
// through the instance's own I/O table.
struct StreamFacts {
    int colorType = -1;
    int64_t size = -1;
};

StreamFacts LookAtStream(const Document& doc, const std::string& name, const std::string& base)
{
    StreamFacts facts;
    IOFns io;
    if (!doc.ioFns(&io) || !io.Open || !io.Read || !io.Seek || !io.Close)
        return facts;
    int32_t h = io.Open(name.c_str(), 0, 0, base.empty() ? nullptr : base.c_str(), ZUB_IO_READ);
    if (h <= 0)
        return facts;
    uint8_t head[26];
    int32_t got = 0;
    while (got < int32_t(sizeof head)) {
        int32_t r = io.Read(h, head + got, int32_t(sizeof head) - got);
        if (r <= 0)
            break;
        got += r;
    }
    if (got == int32_t(sizeof head) && std::memcmp(head + 12, "IHDR", 4) == 0)
        facts.colorType = head[25];
    int32_t end = io.Seek(h, 0, 2);
    if (end >= 0)
        facts.size = end;
    io.Close(h);
    return facts;
}

int RunInfo(Host& host, const Options& o)
{
    int status = kExitOk;
    bool first = true;
    for (const std::string& arg : o.operands) {
        Document doc(host);
        PageInfo info;
        Failure f;
        std::string name;
        if (!OpenSource(host, o, arg, &doc, &info, &f)) {
            Report(arg, f);
            status = kExitFailed;
            continue;
        }
        SourceName(host, arg, &name, &f);
        StreamFacts facts = LookAtStream(doc, name, o.base);
        if (!first)
            std::printf("\n");
        first = false;
        std::printf("%s\n", arg.c_str());
        std::printf("  size:        %u x %u pixels\n", info.width, info.height);
        const char* format = FormatName(info);
        std::string formatText = format ? format
                                        : std::to_string(info.bits) + " bit x " + std::to_string(info.samples) +
                                              " samples";
        if (facts.colorType == 4 || facts.colorType == 6)
            formatText += " (alpha dropped)";
        std::printf("  format:      %s\n", formatText.c_str());
        std::printf("  bits:        %u\n", info.bits);
        std::printf("  samples:     %u\n", info.samples);
        std::printf("  photometric: %u (%s)\n", info.photometric, PhotometricName(info.photometric));
        if (info.hasResolution)
            std::printf("  resolution:  %s x %s dpi\n", RationalText(info.xRes).c_str(),
                        RationalText(info.yRes).c_str());
        if (info.mapEntries() > 0)
            std::printf("  palette:     %zu entries\n", info.mapEntries());
        if (facts.size >= 0)
            std::printf("  file size:   %lld bytes\n", static_cast<long long>(facts.size));
    }
    return status;
}

// ---- tags -------------------------------------------------------------------

std::string TagLine(Tag tag)
{
    std::string line = std::to_string(TagNumber(tag));
    int32_t n = TagValueCount(tag);
    if (n <= 0)
        return line;
    switch (TagType(tag)) {
    case DUV_ASCII: {
        std::vector<char> text(size_t(n) + 1, 0);
        if (TagGetValues(tag, 0, DUV_ASCII, n + 1, text.data()) == 0 && text[0])
            line += " " + std::string(text.data());
        break;
    }
    case DUV_RATIONAL: {
        std::vector<uint32_t> v(size_t(n) * 2);
        if (TagGetValues(tag, 0, DUV_RATIONAL, n, v.data()) == 0)
            for (int32_t i = 0; i < n; ++i)
                line += " " + std::to_string(v[2 * i]) + "/" + std::to_string(v[2 * i + 1]);
        break;
    }
    case DUV_SHORT: {
        std::vector<uint16_t> v(static_cast<size_t>(n));
        if (TagGetValues(tag, 0, DUV_SHORT, n, v.data()) == 0)
            for (uint16_t x : v)
                line += " " + std::to_string(x);
        break;
    }
    default: {
        std::vector<uint32_t> v(static_cast<size_t>(n));
        if (TagGetValues(tag, 0, DUV_LONG, n, v.data()) == 0)
            for (uint32_t x : v)
                line += " " + std::to_string(x);
        break;
    }
    }
    return line;
}

int RunTags(Host& host, const Options& o)
{
    const std::string& arg = o.operands[0];
    Document doc(host);
    PageInfo info;
    Failure f;
    if (!OpenSource(host, o, arg, &doc, &info, &f)) {
        Report(arg, f);
        return kExitFailed;
    }
    TagSet set = doc.pageTags();
    std::vector<Tag> tags;
    for (int32_t i = 0, n = TagsCount(set); i < n; ++i)
        if (Tag t = TagsItem(set, i))
            tags.push_back(t);
    std::stable_sort(tags.begin(), tags.end(), [](Tag a, Tag b) { return TagNumber(a) < TagNumber(b); });
    std::string out;
    for (Tag t : tags)
        out += TagLine(t) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

// ---- decode -----------------------------------------------------------------

// The bytes exactly as the driver delivers them, up to the end of the data.
int DecodeRaw(Host& host, Document& doc, const PageInfo& info, const Options& o, const std::string& arg)
{
    Output out(host, o.operands[1]);
    Failure f;
    if (!out.open(false, &f)) {
        Report(o.operands[1], f);
        return kExitFailed;
    }
    FILE* file = out.stream();
    uint64_t expected = uint64_t(info.rowBytes()) * info.height;
    Progress progress(o.progress, "decode", expected, "bytes");
    RowBuffer buf;
    for (uint64_t total = 0; total < expected;) {
        size_t n = size_t(std::min<uint64_t>(expected - total, kFirstPiece));
        if (!ReadRow(doc, &buf, n, &f)) {
            Report(arg, f);
            return kExitFailed;
        }
        if (std::fwrite(buf.data(), 1, n, file) != n) {
            Report(o.operands[1], out.writeFailure(errno));
            return kExitFailed;
        }
        total += n;
        progress.update(total);
    }
    WarnExtraRows(doc, info, arg);
    if (!out.commit(&f)) {
        Report(o.operands[1], f);
        return kExitFailed;
    }
    return kExitOk;
}

int RunDecode(Host& host, const Options& o)
{
    const std::string& arg = o.operands[0];
    Document doc(host);
    PageInfo info;
    Failure f;
    if (!OpenSource(host, o, arg, &doc, &info, &f)) {
        Report(arg, f);
        return kExitFailed;
    }
    if (o.raw)
        return DecodeRaw(host, doc, info, o, arg);

    if (o.indices && !info.isPalette()) {
        Report(arg, ToolFailure("not a palette image, so it has no index plane (--indices)"));
        return kExitFailed;
    }
    bool grey = !info.isPalette() && info.samples == 1;
    PnmKind kind = info.isBilevel() ? PnmKind::Bitmap : grey || o.indices ? PnmKind::Graymap : PnmKind::Pixmap;
    if (o.to == "pbm")
        kind = PnmKind::Bitmap;
    else if (o.to == "pgm")
        kind = PnmKind::Graymap;
    else if (o.to == "ppm")
        kind = PnmKind::Pixmap;
    // 4-bit grey keeps its own scale unless asked otherwise.
    bool grey4 = grey && info.bits == 4 && kind != PnmKind::Bitmap && o.maxval != 255;
    unsigned maxval = o.indices ? (1u << info.bits) - 1 : grey4 ? 15 : 255;

    Output out(host, o.operands[1]);
    if (!out.open(false, &f)) {
        Report(o.operands[1], f);
        return kExitFailed;
    }
    FILE* file = out.stream();
    PnmWriter writer(file, kind, info.width, info.height, maxval);
    if (!writer.header()) {
        Report(o.operands[1], out.writeFailure(errno));
        return kExitFailed;
    }
    RowBuffer inRow;
    std::vector<uint8_t> row;  // sized once a whole row has arrived
    Progress progress(o.progress, "decode", info.height, "rows");
    for (uint32_t y = 0; y < info.height; ++y) {
        if (!ReadRow(doc, &inRow, info.rowBytes(), &f)) {
            Report(arg, f);
            return kExitFailed;
        }
        const uint8_t* in = inRow.data();
        if (row.empty())
            row.resize(writer.rowBytes());
        if (kind == PnmKind::Bitmap && info.isBilevel()) {
            // PNG's 0 is black unless white is zero; PBM's 1 is black.
            uint8_t flip = info.photometric == 1 ? 0xFF : 0x00;
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(in[i] ^ flip);
            if (info.width & 7)
                row.back() &= uint8_t(0xFF00 >> (info.width & 7));
        } else if (kind == PnmKind::Bitmap) {
            std::fill(row.begin(), row.end(), 0);
            for (size_t x = 0; x < info.width; ++x) {
                uint8_t rgb[3];
                PixelRgb(info, in, x, rgb);
                if (Luma(rgb[0], rgb[1], rgb[2]) < 128)
                    PutSample(row.data(), x, 1, 1);
            }
        } else {
            size_t channels = kind == PnmKind::Pixmap ? 3 : 1;
            for (size_t x = 0; x < info.width; ++x) {
                uint8_t* px = row.data() + x * channels;
                if (o.indices) {
                    px[0] = uint8_t(Sample(in, x, info.bits));
                } else if (grey4) {
                    unsigned v = Sample(in, x, 4);
                    if (info.photometric == 0)
                        v = 15 - v;
                    std::fill(px, px + channels, uint8_t(v));
                } else {
                    uint8_t rgb[3];
                    PixelRgb(info, in, x, rgb);
                    if (channels == 3)
                        std::copy(rgb, rgb + 3, px);
                    else
                        px[0] = grey ? rgb[0] : Luma(rgb[0], rgb[1], rgb[2]);
                }
            }
        }
        if (!writer.row(row.data())) {
            Report(o.operands[1], out.writeFailure(errno));
            return kExitFailed;
        }
        progress.update(y + 1);
    }
    WarnExtraRows(doc, info, arg);
    if (!out.commit(&f)) {
        Report(o.operands[1], f);
        return kExitFailed;
    }
    return kExitOk;
}

// ---- writing through the driver ----------------------------------------------

// Writes `info` and its rows (info.rowBytes() each) to OUTPUT through the
// driver.  `nextPiece(done, &size, &failure)` yields the image data from
// byte `done` on, any amount of it, or null with a failure of the source.
template <typename NextPiece>
int WritePng(Host& host, const Options& o, const std::string& sourceArg, const std::string& outArg,
             const PageInfo& info, NextPiece nextPiece)
{
    Output output(host, outArg);
    Failure f;
    if (!output.open(true, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    Document doc(host);
    int32_t r = doc.openWrite(output.driverName());
    if (r == 0)
        r = doc.setWriteTags(info);
    bool ok = r == 0;
    Progress progress(o.progress, "write", info.height, "rows");
    const uint64_t total = uint64_t(info.rowBytes()) * info.height;
    for (uint64_t done = 0; ok && done < total;) {
        size_t size = 0;
        const uint8_t* piece = nextPiece(done, &size, &f);
        if (!piece) {
            ok = false;
            break;
        }
        r = doc.write(piece, size);
        ok = r == 0;
        done += size;
        progress.update(done / info.rowBytes());
    }
    // A close after missing rows fails too (ZUB_ERR_INCOMPLETE): such a
    // file is never taken for a finished one.
    int32_t closed = doc.close();
    if (ok && closed < 0) {
        r = closed;
        ok = false;
    }
    if (!ok) {
        // Only our own temporary file or memory image goes with `output`.
        if (r < 0)
            Report(outArg, HostFailure(r));
        else
            Report(sourceArg, f);
        return kExitFailed;
    }
    if (!output.commit(&f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    return kExitOk;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return a != "-" && b != "-" && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- encode -----------------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
    bool operator<(const Rgb& o) const { return r != o.r ? r < o.r : g != o.g ? g < o.g : b < o.b; }
};

Rgb PnmPixel(const PnmImage& img, const uint8_t* row, size_t x)
{
    switch (img.kind) {
    case PnmKind::Bitmap: {
        uint8_t v = Sample(row, x, 1) ? 0 : 255;
        return {v, v, v};
    }
    case PnmKind::Graymap: {
        uint8_t v = uint8_t(Rescale(row[x], img.maxval, 255));
        return {v, v, v};
    }
    case PnmKind::Pixmap:
        return {uint8_t(Rescale(row[3 * x], img.maxval, 255)), uint8_t(Rescale(row[3 * x + 1], img.maxval, 255)),
                uint8_t(Rescale(row[3 * x + 2], img.maxval, 255))};
    }
    return {0, 0, 0};
}

// Indexes the image's colours in order of first appearance; fails when
// there are more than `limit`.
bool BuildPalette(const PnmImage& img, size_t limit, std::map<Rgb, unsigned>* index, std::vector<Rgb>* colours)
{
    size_t rowBytes = img.rowBytes();
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t* row = img.pixels.data() + rowBytes * y;
        for (size_t x = 0; x < img.width; ++x) {
            Rgb c = PnmPixel(img, row, x);
            if (index->count(c))
                continue;
            if (colours->size() == limit)
                return false;
            (*index)[c] = unsigned(colours->size());
            colours->push_back(c);
        }
    }
    return true;
}

int RunEncode(Host& host, const Options& o)
{
    const std::string& inArg = o.operands[0];
    const std::string& outArg = o.operands[1];
    if (SameFile(inArg, outArg))
        return UsageError(o, "INPUT and OUTPUT are the same file");
    std::vector<uint8_t> data;
    Failure f;
    if (!ReadFile(inArg, Expect::Netpbm, &data, &f)) {
        Report(inArg, f);
        return kExitFailed;
    }
    PnmImage img;
    std::string why;
    if (!ParsePnm(data, &img, &why)) {
        Report(inArg, ToolFailure(why));
        return kExitFailed;
    }
    data.clear();
    data.shrink_to_fit();

    PageInfo info;
    info.width = img.width;
    info.height = img.height;
    if (o.dpi[0]) {
        info.hasResolution = true;
        info.xRes[0] = o.dpi[0];
        info.yRes[0] = o.dpi[1];
    }
    size_t inRowBytes = img.rowBytes();
    std::map<Rgb, unsigned> index;
    if (o.palette) {
        info.bits = o.bits ? o.bits : 8;
        info.photometric = 3;
        size_t entries = size_t(1) << info.bits;
        std::vector<Rgb> colours;
        if (!BuildPalette(img, entries, &index, &colours)) {
            Report(inArg, ToolFailure("more than " + std::to_string(entries) + " colours, too many for \"" +
                                      (info.bits == 4 ? "4 bit Palette" : "8 bit Palette") + "\"" +
                                      (info.bits == 8 ? "; encode without --palette" : "; try --bits 8")));
            return kExitFailed;
        }
        info.colorMap.assign(3 * entries, 0);
        for (size_t i = 0; i < colours.size(); ++i) {
            info.colorMap[i] = uint16_t(colours[i].r * 257);
            info.colorMap[entries + i] = uint16_t(colours[i].g * 257);
            info.colorMap[2 * entries + i] = uint16_t(colours[i].b * 257);
        }
    } else if (img.kind == PnmKind::Bitmap) {
        if (o.bits) {
            Report(inArg, ToolFailure("--bits applies to PGM input or --palette; a PBM image is written as \"Binary\""));
            return kExitFailed;
        }
        info.bits = 1;
    } else if (img.kind == PnmKind::Graymap) {
        info.bits = o.bits ? o.bits : 8;
    } else {
        if (o.bits == 4) {
            Report(inArg, ToolFailure("a PPM image is written as \"24 bit Color\"; 4 bits need --palette"));
            return kExitFailed;
        }
        info.bits = 8;
        info.samples = 3;
        info.photometric = 2;
    }

    std::vector<uint8_t> row(info.rowBytes());
    auto nextRow = [&](uint64_t done, size_t* size, Failure*) -> const uint8_t* {
        uint64_t y = done / row.size();
        *size = row.size();
        const uint8_t* in = img.pixels.data() + inRowBytes * y;
        std::fill(row.begin(), row.end(), 0);
        if (o.palette) {
            for (size_t x = 0; x < img.width; ++x)
                PutSample(row.data(), x, info.bits, index[PnmPixel(img, in, x)]);
        } else if (img.kind == PnmKind::Bitmap) {
            // PBM's 1 is black, PNG's 0 is black; pad bits stay 0.
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(~in[i]);
            if (img.width & 7)
                row.back() &= uint8_t(0xFF00 >> (img.width & 7));
        } else {
            unsigned top = (1u << info.bits) - 1;
            size_t samples = size_t(img.width) * info.samples;
            for (size_t i = 0; i < samples; ++i)
                PutSample(row.data(), i, info.bits, Rescale(in[i], img.maxval, top));
        }
        return row.data();
    };
    return WritePng(host, o, inArg, outArg, info, nextRow);
}

// ---- convert ----------------------------------------------------------------

int RunConvert(Host& host, const Options& o)
{
    const std::string& arg = o.operands[0];
    const std::string& outArg = o.operands[1];
    if (SameFile(arg, outArg))
        return UsageError(o, "SOURCE and OUTPUT are the same file");
    Document doc(host);
    PageInfo in;
    Failure f;
    if (!OpenSource(host, o, arg, &doc, &in, &f)) {
        Report(arg, f);
        return kExitFailed;
    }
    PageInfo out = in;
    // The writer knows only black is zero; white-is-zero rows are turned.
    bool flip = in.samples == 1 && in.photometric == 0;
    if (flip)
        out.photometric = 1;
    if (in.isPalette()) {
        size_t n = in.mapEntries();
        size_t entries = size_t(1) << in.bits;
        out.colorMap.assign(3 * entries, 0);
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < std::min(n, entries); ++i)
                out.colorMap[c * entries + i] = in.colorMap[c * n + i];
    }
    // Copied in pieces, never a whole row at once: a row's size is what the
    // header claims, the pieces are what the file holds.
    constexpr size_t kPiece = size_t(1) << 20;
    const uint64_t total = uint64_t(in.rowBytes()) * in.height;
    RowBuffer piece;
    auto nextPiece = [&](uint64_t done, size_t* size, Failure* rf) -> const uint8_t* {
        *size = size_t(std::min<uint64_t>(kPiece, total - done));
        if (!ReadRow(doc, &piece, *size, rf))
            return nullptr;
        if (flip)
            for (size_t i = 0; i < *size; ++i)
                piece.data()[i] = uint8_t(~piece.data()[i]);
        return piece.data();
    };
    int status = WritePng(host, o, arg, outArg, out, nextPiece);
    if (status == kExitOk)
        WarnExtraRows(doc, in, arg);
    return status;
}

// ---- check ------------------------------------------------------------------

bool CheckOne(Host& host, const Options& o, const std::string& arg, Failure* f)
{
    Document doc(host);
    PageInfo info;
    if (!OpenSource(host, o, arg, &doc, &info, f))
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

// ---- formats ----------------------------------------------------------------

int RunFormats(Host& host, const Options&)
{
    // The host's enumeration counts the rows of the format asked about and
    // names row i, calling back into the driver for the row's tag values.
    int16_t count = 0;
    int32_t r = host.fn().GetFormatCount(ZUB_FORMAT_PNG, 0, &count);
    if (r < 0) {
        Report("formats", HostFailure(r));
        return kExitFailed;
    }
    if (count <= 0) {
        Report("formats", ToolFailure("the driver offers no pixel formats (is the host library older than 51.180?)"));
        return kExitFailed;
    }
    std::string out;
    for (int16_t i = 0; i < count; ++i) {
        char name[DUV_FORMAT_NAME_SIZE] = {0};
        int32_t words[1 + 2 * DUV_FORMAT_MAX_PAIRS] = {0};
        int32_t pairs = 0;
        r = host.fn().GetFormatName(ZUB_FORMAT_PNG, i, reinterpret_cast<intptr_t>(words), name, &pairs);
        if (r < 0) {
            Report("formats", HostFailure(r));
            return kExitFailed;
        }
        pairs = std::min<int32_t>(std::max<int32_t>(words[0], 0), DUV_FORMAT_MAX_PAIRS);
        char line[64];
        std::snprintf(line, sizeof line, "%-14s", name);
        out += line;
        for (int32_t k = 0; k < pairs; ++k)
            out += " " + std::to_string(words[1 + 2 * k]) + "=" + std::to_string(words[2 + 2 * k]);
        out += "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

// ---- main -------------------------------------------------------------------

const Command kCommands[] = {
    {"info", RunInfo, 1, SIZE_MAX, kOptBase, "zubpng info [--base URL] SOURCE...",
     "For each SOURCE a short block: size, pixel format (noting alpha dropped\n"
     "for grey and colour images with alpha), bits and samples per pixel,\n"
     "photometric interpretation, resolution in dpi and palette entries when\n"
     "present, file size.\n"},
    {"tags", RunTags, 1, 1, kOptBase, "zubpng tags [--base URL] SOURCE",
     "The read page's tags, one line each in ascending tag number: the number,\n"
     "then its values separated by single spaces; rationals as n/d, ASCII tags\n"
     "as their text.  Nothing else is written to standard output.\n"},
    {"decode", RunDecode, 2, 2, kOptBase | kOptTo | kOptIndices | kOptMaxval | kOptRaw,
     "zubpng decode [--to pbm|pgm|ppm] [--indices] [--maxval 15|255] [--raw] SOURCE OUTPUT",
     "Writes the image as binary netpbm: PBM for bilevel images, PGM for grey,\n"
     "PPM for palette (expanded through the colour map) and RGB images, or the\n"
     "format --to names.  --indices writes a palette image's index plane as\n"
     "PGM.  4-bit grey is written with maxval 15, or scaled to 255 with\n"
     "--maxval 255.  --raw writes exactly the bytes the driver delivers: rows\n"
     "in PNG sample order, alpha dropped, nothing added.\n"},
    {"encode", RunEncode, 2, 2, kOptDpi | kOptBits | kOptPalette,
     "zubpng encode [--dpi N|X,Y] [--bits 4|8] [--palette] INPUT OUTPUT.png",
     "Reads netpbm (P1 to P6, maxval up to 255) and writes PNG through the\n"
     "driver: PBM as \"Binary\", PGM as \"8 bit Gray\" (\"4 bit Gray\" with\n"
     "--bits 4), PPM as \"24 bit Color\".  --palette writes \"8 bit Palette\"\n"
     "(\"4 bit Palette\" with --bits 4) when the image has at most 256 (16)\n"
     "colours and refuses otherwise.  --dpi stores the resolution.\n"},
    {"convert", RunConvert, 2, 2, kOptBase, "zubpng convert [--base URL] SOURCE OUTPUT.png",
     "Reads SOURCE through the driver and writes it again through the driver,\n"
     "for example from a URL to a local file.  Alpha is dropped.\n"},
    {"check", RunCheck, 1, SIZE_MAX, kOptBase, "zubpng check [--base URL] SOURCE...",
     "Reads every pixel of each SOURCE; one line per source (ok or the error)\n"
     "and a summary line on standard output.  Exit status 1 if any failed.\n"},
    {"formats", RunFormats, 0, 0, 0, "zubpng formats",
     "The pixel formats the driver offers hosts for writing, with their tag\n"
     "values, as the host's format enumeration reports them.\n"},
};

const Command* FindCommand(const std::string& name)
{
    for (const Command& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

int Main(int argc, char** argv)
{
    Options o;
    if (ParseArgs(argc, argv, &o) != kExitOk)
        return kExitUsage;
    if (o.command == "help" || (o.command.empty() && o.help)) {
        const Command* c = o.operands.empty() ? nullptr : FindCommand(o.operands[0]);
        if (c)
            std::printf("usage: %s\n\n%s\n%s", c->usage, c->help, kGlobalHelp);
        else
            PrintUsage(stdout);
        return kExitOk;
    }
    if (o.command.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const Command* c = FindCommand(o.command);
    if (!c)
        return UsageError(o, "unknown command '" + o.command + "'");
    if (o.help) {
        std::printf("usage: %s\n\n%s\n%s", c->usage, c->help, kGlobalHelp);
        return kExitOk;
    }
    for (unsigned bit = 1; bit <= kOptPalette; bit <<= 1)
        if ((o.given & bit) && !(c->options & bit))
            return UsageError(o, std::string("option ") + OptionName(bit) + " does not apply to " + c->name);
    if (o.operands.size() < c->minOperands)
        return UsageError(o, "missing operand");
    if (o.operands.size() > c->maxOperands)
        return UsageError(o, "too many operands");
    if (o.raw && (o.given & (kOptTo | kOptIndices | kOptMaxval)))
        return UsageError(o, "--raw writes the driver's bytes; it takes no --to, --indices or --maxval");
    if (o.indices && !o.to.empty() && o.to != "pgm")
        return UsageError(o, "--indices writes PGM");
    Host host;
    Failure f;
    if (!host.load(o.driver, &f)) {
        std::fprintf(stderr, "zubpng: %s\n", f.text.c_str());
        return kExitFailed;
    }
    int status = c->run(host, o);
    if (gStdin.loaded)
        host.dropImage(gStdin.name.substr(6));
    return status;
}

}  // namespace
}  // namespace zubtool

int main(int argc, char** argv)
{
    int status = zubtool::Main(argc, argv);
    // Whatever a command printed must have reached standard output.
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !zubtool::StdoutFailureReported()) {
        std::fprintf(stderr, "zubpng: writing standard output: %s\n", std::strerror(errno ? errno : EIO));
        return zubtool::kExitFailed;
    }
    return status;
}
