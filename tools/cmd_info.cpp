// zubpng info: a short description of each SOURCE.
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "report.h"
#include "scan.h"
#include "source.h"

namespace zubtool {

namespace {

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
        pngscan::ScanReport report;
        if (!OpenSource(host, o.base, arg, &doc, &info, &f)) {
            Report(arg, f);
            status = kExitFailed;
            // What the header says, when there is one to show.
            if (SourceName(host, arg, &name, &f) && ScanSource(doc, name, o.base, &report) &&
                report.header.present) {
                if (!first)
                    std::printf("\n");
                first = false;
                std::printf("%s\n", arg.c_str());
                for (const std::string& line : pngscan::DescribeHeader(report.header))
                    std::printf("  %s\n", line.c_str());
            }
            continue;
        }
        SourceName(host, arg, &name, &f);
        StreamFacts facts = LookAtStream(doc, name, o.base);
        std::string transparency;
        if (ScanSource(doc, name, o.base, &report))
            transparency = TransparencyOf(report.header);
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
        if (!transparency.empty())
            std::printf("  transparency: %s, dropped on reading\n", transparency.c_str());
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

}  // namespace

extern const Command kInfoCommand = {
    "info",
    "info SOURCE...",
    "size, pixel format and resolution",
    1,
    SIZE_MAX,
    "zubpng info [--base URL] [SOURCE...]",
    "For each SOURCE a short block: size, pixel format (noting alpha dropped\n"
    "for grey and colour images with alpha), transparency dropped on reading,\n"
    "bits and samples per pixel, photometric interpretation, resolution in dpi\n"
    "and palette entries when present, file size.  For a file the driver\n"
    "refuses, what its header says and why it is refused.\n",
    RunInfo,
};

}  // namespace zubtool
