// zubpng info: a short description of each SOURCE.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "inet.h"
#include "json.h"
#include "metadata.h"
#include "ordered_jobs.h"
#include "report.h"
#include "scan.h"
#include "source.h"
#include "terminal_text.h"
#include "walk.h"

namespace zubtool {

namespace {

// Describes each source as a block, a tab-separated line or a JSON object. RunInfo passes each
// source it could list to Look, which opens it, reads the start of its stream again, scans its
// chunks and packs the findings into one InfoRecord. PrintBlock, PrintLine and PrintJson work from
// that record alone, so a new fact is gathered in Look and then shown by each of them. Look runs
// in the parallel jobs with a Document of its own, while printing and the exit status belong to
// the done callback. Metadata reading must be switched on in the host before the first document
// opens.
const char* FormatName(const PageInfo& i)
{
    // A depth without a name gives null, and Look then spells the numbers out: 3 samples of 4 bits
    // become "4 bit x 3 samples".
    if (i.samples == 3)
        return i.bits == 8 ? "24 bit Color" : nullptr;
    if (i.isPalette())
        return i.bits == 4 ? "4 bit Palette" : i.bits == 8 ? "8 bit Palette" : i.bits == 1 ? "1 bit Palette" : nullptr;
    // Photometric 0 and 1 differ only in which end is white, so both share the grey names; one bit
    // is called "Binary".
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
    // A denominator of 1 is left out, so 300/1 prints as "300" while 7200/100 stays "7200/100",
    // unreduced.
    if (r[1] == 1)
        return std::to_string(r[0]);
    return std::to_string(r[0]) + "/" + std::to_string(r[1]);
}

// What the tags do not say: the PNG colour type (alpha is dropped before
// the tags describe the image) and the size of the stream, both read
// through the instance's own I/O table.
struct StreamFacts {
    // Both facts start at -1, meaning not known. Colour type 0 is a real PNG value (greyscale), so
    // zero could not serve as the mark.
    int colorType = -1;
    int64_t size = -1;
};

// Opens the source a second time, apart from the page the driver already has open, and never fails
// outright: whatever cannot be read stays at -1 and the rest of the record is still printed.
StreamFacts LookAtStream(const Document& doc, const std::string& name, const std::string& base)
{
    StreamFacts facts;
    IOFns io;
    // All four entries are needed below, so the table is checked before anything is opened and no
    // handle can be left without a way to close it.
    if (!doc.ioFns(&io) || !io.Open || !io.Read || !io.Seek || !io.Close)
        return facts;
    int32_t h = io.Open(name.c_str(), 0, 0, base.empty() ? nullptr : base.c_str(),
                        ZUB_IO_READ | UrlOpenFlags(doc.host()));
    if (h <= 0)
        return facts;
    // 26 bytes reach just far enough into a PNG: 8 of signature, 4 of chunk length, 4 of chunk
    // type, 4 of width, 4 of height, 1 of bit depth, then the colour type at offset 25.
    uint8_t head[26];
    int32_t got = 0;
    // A read may return fewer bytes than asked, as network streams do, so the loop goes on until
    // the head is full. Zero or a negative result ends it, and a short head leaves the colour type
    // unknown.
    while (got < int32_t(sizeof head)) {
        int32_t r = io.Read(h, head + got, int32_t(sizeof head) - got);
        if (r <= 0)
            break;
        got += r;
    }
    // The type of the first chunk sits at offset 12, after the signature and the length. Without
    // IHDR there, byte 25 would not be a colour type.
    if (got == int32_t(sizeof head) && std::memcmp(head + 12, "IHDR", 4) == 0)
        facts.colorType = head[25];
    // Seeking to offset 0 from the end (whence 2) returns the position, which is the size. A
    // stream that cannot seek gives a negative result and the size stays unknown.
    int32_t end = io.Seek(h, 0, 2);
    if (end >= 0)
        facts.size = end;
    io.Close(h);
    return facts;
}

// What info says of one source, whichever way it is printed.
struct InfoRecord {
    std::string name;
    // Decides which fields count: when false, only name, failure and header are filled; when true,
    // failure and header stay empty.
    bool ok = false;
    Failure failure;
    std::vector<std::string> header;  // of a refused file, when it has one
    PageInfo info;
    std::string format;
    // Taken from the PNG colour type, not from the tags, while transparency below is worded from
    // the scanned header; AlphaKind joins the two.
    bool alphaDropped = false;
    std::string transparency;
    int64_t fileSize = -1;
    bool filtersCounted = false;  // the rows' filter bytes were all walked
    uint64_t rowFilters[5] = {0, 0, 0, 0, 0};
    MetaView meta;                    // what the driver's metadata tags say
    std::vector<pngscan::Chunk> chunks;  // every chunk the scan listed
    // Tells a failed scan from an empty list, so that JSON can print null instead of [].
    bool chunksListed = false;
};

// The position is the PNG filter type byte, 0 to 4, and so matches the index into rowFilters. The
// names are also the JSON keys.
const char* const kFilterNames[5] = {"none", "sub", "up", "average", "paeth"};

// Gathers everything about one source and prints nothing, so several calls can run at once and
// their output still be put in order afterwards. A failure comes back inside the record.
InfoRecord Look(Host& host, const Options& o, const std::string& arg)
{
    InfoRecord rec;
    // The name is masked here once, so each printer can show it as it is. The unmasked argument is
    // still what gets opened.
    rec.name = MaskPasswords(arg);
    Document doc(host);
    std::string name;
    pngscan::ScanReport report;
    // Even when the driver refuses a file, its header may be readable, so the scan is tried to
    // explain the refusal. Failures on this path are dropped, because rec.failure already holds
    // the one to report.
    if (!OpenSource(host, o.base, arg, &doc, &rec.info, &rec.failure)) {
        Failure ignored;
        if (SourceName(host, arg, &name, &ignored) && ScanSource(doc, name, o.base, &report) &&
            report.header.present)
            rec.header = pngscan::DescribeHeader(report.header);
        return rec;
    }
    rec.ok = true;
    Failure ignored;
    // The source has just been opened from the same argument, so a failure here is not reported;
    // the name is wanted for the two further looks at the stream.
    SourceName(host, arg, &name, &ignored);
    StreamFacts facts = LookAtStream(doc, name, o.base);
    rec.meta = ViewMetadata(doc.pageTags());
    // A failed scan does not fail the source: chunks, transparency and filter counts stay at their
    // "not known" defaults.
    if (ScanSource(doc, name, o.base, &report)) {
        rec.chunks = report.chunks;
        rec.chunksListed = true;
        rec.transparency = TransparencyOf(report.header);
        rec.filtersCounted = report.imageDataChecked;
        std::copy(report.rowFilters, report.rowFilters + 5, rec.rowFilters);
    }
    const char* format = FormatName(rec.info);
    rec.format = format ? format
                        : std::to_string(rec.info.bits) + " bit x " + std::to_string(rec.info.samples) + " samples";
    // PNG colour types 4 and 6 are grey with alpha and colour with alpha. An unknown type, -1,
    // matches neither and so reads as no alpha dropped.
    rec.alphaDropped = facts.colorType == 4 || facts.colorType == 6;
    rec.fileSize = facts.size;
    return rec;
}

// "none 10, sub 3, up 0, average 0, paeth 67"; empty when the rows were not all walked.
std::string FiltersText(const InfoRecord& rec, const char* between, const char* sep)
{
    // Empty means "not known", which differs from five zero counts; each caller puts its own
    // wording or mark in its place.
    if (!rec.filtersCounted)
        return "";
    std::string text;
    // The two separators serve both outputs: " " and ", " give "none 10, sub 3" in a block, while
    // "=" and "," give "none=10,sub=3", free of spaces, for a column.
    for (int i = 0; i < 5; ++i)
        text += (i ? sep : "") + std::string(kFilterNames[i]) + between + std::to_string(rec.rowFilters[i]);
    return text;
}

// "IHDR gAMA IDAT x3 IEND": runs of one type counted.
std::string ChunkTypesText(const std::vector<pngscan::Chunk>& chunks)
{
    std::string text;
    for (size_t i = 0; i < chunks.size();) {
        // j runs to the first chunk of another type. For IHDR, three IDAT and IEND, the second
        // pass has i = 1 and stops at j = 4, giving "IDAT x3". Chunk i always matches itself, so j
        // passes i and the outer loop ends. Equal types that are not neighbours stay separate
        // runs.
        size_t j = i;
        while (j < chunks.size() && std::strcmp(chunks[j].type, chunks[i].type) == 0)
            ++j;
        text += (text.empty() ? "" : " ") + TerminalText(chunks[i].type);
        if (j - i > 1)
            text += " x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

// Values of one label, the first beside it and the rest below in its column.
void PrintLabelled(const char* label, const std::vector<std::string>& values)
{
    // An empty list prints nothing, not even the label, so callers may pass lists without testing
    // them. Two spaces and the 14-wide label put values in column 16, as the fixed labels in
    // PrintBlock do.
    for (size_t i = 0; i < values.size(); ++i)
        std::printf("  %-14s%s\n", i == 0 ? label : "", values[i].c_str());
}

// Five significant digits, trailing zeros dropped: 0.454545 becomes "0.45455" and 1.0 becomes "1".
// The result also goes unquoted into JSON as a number.
std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return text;
}

// Prints the chunk list and then the driver's metadata, leaving out whatever is absent. Text that
// comes from the file passes through TerminalText first, since it could hold control characters.
void PrintMetadata(const InfoRecord& rec, bool verbose)
{
    const MetaView& m = rec.meta;
    if (rec.chunksListed) {
        if (verbose) {
            std::vector<std::string> lines;
            for (const pngscan::Chunk& c : rec.chunks)
                lines.push_back(TerminalText(c.type) + " " + std::to_string(c.length) + " bytes at " +
                                std::to_string(c.offset));
            PrintLabelled("chunks:", lines);
        } else {
            PrintLabelled("chunks:", {ChunkTypesText(rec.chunks)});
        }
    }
    std::vector<std::string> texts;
    for (const TextEntry& t : m.texts) {
        std::string line = TerminalText(t.keyword);
        // Language and translated keyword are added only when present: keyword "Title", language
        // "de" and translation "Titel" give "Title (de, Titel): ...".
        if (!t.language.empty() || !t.translated.empty())
            line += " (" + TerminalText(t.language) + (t.translated.empty() ? "" : ", " + TerminalText(t.translated)) + ")";
        texts.push_back(line + ": " + TerminalText(t.text));
    }
    PrintLabelled("text:", texts);
    if (!m.time.empty())
        PrintLabelled("time:", {m.time});
    if (m.hasGamma)
        PrintLabelled("gamma:", {Number(m.gamma)});
    if (m.hasChromaticity) {
        // Four x,y pairs in the order white, red, green, blue. JsonMetadata relies on the same
        // order.
        const double* c = m.chromaticity;
        PrintLabelled("chromaticity:", {"white " + Number(c[0]) + "," + Number(c[1]) + "  red " + Number(c[2]) + "," +
                                        Number(c[3]) + "  green " + Number(c[4]) + "," + Number(c[5]) + "  blue " +
                                        Number(c[6]) + "," + Number(c[7])});
    }
    // Intent 0 is valid, so absence is marked by a negative number and the test must not be for
    // non-zero.
    if (m.srgbIntent >= 0)
        PrintLabelled("sRGB:", {std::string(IntentName(m.srgbIntent)) + " (" + std::to_string(m.srgbIntent) + ")"});
    if (m.hasIcc)
        PrintLabelled("ICC profile:", {TerminalText(m.iccName) + ", " + std::to_string(m.iccSize) + " bytes"});
    std::vector<std::string> warnings;
    for (const std::string& w : m.warnings)
        warnings.push_back(TerminalText(w));
    PrintLabelled("left out:", warnings);
}

// The readable form. Failure text is not printed here, because the done callback reports it before
// calling this; a refused file shows only its name and header lines.
void PrintBlock(const InfoRecord& rec, bool filters, bool verbose)
{
    const PageInfo& info = rec.info;
    std::printf("%s\n", rec.name.c_str());
    if (!rec.ok) {
        // "label: value" lines, the values in the column of a readable file's block.
        for (const std::string& line : rec.header) {
            // Splits at the first ": ", so "size: 10 x 20" has its colon at 4, giving the label
            // "size:" (5 characters) and the value from position 6. A line without ": " is printed
            // whole.
            size_t colon = line.find(": ");
            if (colon == std::string::npos)
                std::printf("  %s\n", TerminalText(line).c_str());
            else
                std::printf("  %-14s%s\n", TerminalText(line.substr(0, colon + 1)).c_str(),
                            TerminalText(line.substr(colon + 2)).c_str());
        }
        return;
    }
    std::printf("  size:         %u x %u pixels\n", info.width, info.height);
    std::printf("  format:       %s%s\n", rec.format.c_str(), rec.alphaDropped ? " (alpha dropped)" : "");
    if (!rec.transparency.empty())
        std::printf("  transparency: %s, dropped on reading\n", rec.transparency.c_str());
    std::printf("  bits:         %u\n", info.bits);
    std::printf("  samples:      %u\n", info.samples);
    std::printf("  photometric:  %u (%s)\n", info.photometric, PhotometricName(info.photometric));
    if (info.hasResolution)
        std::printf("  resolution:   %s x %s dpi\n", RationalText(info.xRes).c_str(), RationalText(info.yRes).c_str());
    if (info.mapEntries() > 0)
        std::printf("  palette:      %zu entries\n", info.mapEntries());
    PrintMetadata(rec, verbose);
    if (rec.fileSize >= 0)
        std::printf("  file size:    %lld bytes\n", static_cast<long long>(rec.fileSize));
    if (filters) {
        // The word "rows" is added only to real counts; with none, the line says why instead of
        // showing zeros.
        std::string text = FiltersText(rec, " ", ", ");
        std::printf("  filters:      %s\n", text.empty() ? "not counted (the image data cannot be read to its end)"
                                                        : (text + " rows").c_str());
    }
}

// The kind of transparency the driver drops: "alpha", "tRNS", both, or "-".
std::string AlphaKind(const InfoRecord& rec)
{
    // Either finding is enough for alpha: the colour type read from the stream or the wording of
    // the scanned header. If the scan failed, the colour type alone still gives "alpha".
    bool alpha = rec.alphaDropped || rec.transparency.find("alpha") != std::string::npos;
    bool trns = rec.transparency.find("tRNS") != std::string::npos;
    return alpha && trns ? "alpha+tRNS" : alpha ? "alpha" : trns ? "tRNS" : "-";
}

// -1's columns, tab-separated so a format name's spaces stay in its field;
// status is last, as it is free text.
void PrintHeaderRow(bool filters)
{
    // The column order here must match both branches of PrintLine, with the optional filters
    // column just before status in all of them.
    std::printf("name\twidth\theight\tformat\tbits\tresolution\talpha%s\tstatus\n", filters ? "\tfilters" : "");
}

// A failed file is a row too: "-" in every field, the error as its status.
void PrintLine(const InfoRecord& rec, bool filters)
{
    if (!rec.ok) {
        // Six dashes stand for width, height, format, bits, resolution and alpha, and a seventh
        // for filters when that column is on, so failed rows have as many fields as good ones.
        std::printf("%s\t-\t-\t-\t-\t-\t-%s\t%s\n", rec.name.c_str(), filters ? "\t-" : "",
                    Describe(rec.failure).c_str());
        return;
    }
    const PageInfo& info = rec.info;
    std::string resolution =
        info.hasResolution ? RationalText(info.xRes) + "x" + RationalText(info.yRes) : std::string("-");
    std::string counts;
    if (filters) {
        counts = FiltersText(rec, "=", ",");
        // The tab belongs to the column, so counts stays wholly empty without --filters and no
        // stray field appears.
        counts = "\t" + (counts.empty() ? std::string("-") : counts);
    }
    std::printf("%s\t%u\t%u\t%s\t%u\t%s\t%s%s\tok\n", rec.name.c_str(), info.width, info.height, rec.format.c_str(),
                info.bits, resolution.c_str(), AlphaKind(rec).c_str(), counts.c_str());
}

// A resolution as a plain JSON number, unlike the fraction of RationalText: 7200/100 becomes 72.
std::string JsonRational(const uint32_t r[2])
{
    // A zero denominator gives the numerator alone, since dividing would yield infinity or NaN,
    // which JSON cannot express.
    if (r[1] == 1 || r[1] == 0)
        return std::to_string(r[0]);
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(r[0]) / r[1]);
    return text;
}

// Returns a run of members that begins with a comma and leaves the object open, so it can only be
// appended after other members; PrintJson adds the closing brace.
std::string JsonMetadata(const InfoRecord& rec)
{
    const MetaView& m = rec.meta;
    std::string j = ", \"chunks\": ";
    if (!rec.chunksListed) {
        j += "null";
    } else {
        j += "[";
        // The std::string around the separator is needed because two string literals cannot be
        // joined with +.
        for (size_t i = 0; i < rec.chunks.size(); ++i)
            j += std::string(i ? ", " : "") + "{\"type\": " + JsonString(rec.chunks[i].type) +
                 ", \"size\": " + std::to_string(rec.chunks[i].length) +
                 ", \"offset\": " + std::to_string(rec.chunks[i].offset) + "}";
        j += "]";
    }
    // Indexed by a text's form. 3 and 4 are both iTXt, plain and compressed, so the compressed
    // flag below is true for 2 and 4. A form above 4 falls back to "any".
    static const char* const kForms[] = {"any", "tEXt", "zTXt", "iTXt", "iTXt"};
    j += ", \"text\": [";
    for (size_t i = 0; i < m.texts.size(); ++i) {
        const TextEntry& t = m.texts[i];
        j += std::string(i ? ", " : "") + "{\"keyword\": " + JsonString(t.keyword) + ", \"value\": " +
             JsonString(t.text) + ", \"language\": " + JsonString(t.language) + ", \"translated_keyword\": " +
             JsonString(t.translated) + ", \"chunk\": \"" + kForms[t.form <= 4 ? t.form : 0] +
             "\", \"compressed\": " + (t.form == 2 || t.form == 4 ? "true" : "false") + "}";
    }
    j += "], \"time\": " + (m.time.empty() ? std::string("null") : JsonString(m.time));
    j += ", \"gamma\": " + (m.hasGamma ? Number(m.gamma) : std::string("null"));
    j += ", \"chromaticity\": ";
    if (m.hasChromaticity) {
        const double* c = m.chromaticity;
        j += "{\"white\": [" + Number(c[0]) + ", " + Number(c[1]) + "], \"red\": [" + Number(c[2]) + ", " +
             Number(c[3]) + "], \"green\": [" + Number(c[4]) + ", " + Number(c[5]) + "], \"blue\": [" +
             Number(c[6]) + ", " + Number(c[7]) + "]}";
    } else {
        j += "null";
    }
    j += ", \"srgb_intent\": " + (m.srgbIntent >= 0 ? std::to_string(m.srgbIntent) : std::string("null"));
    j += ", \"icc_profile\": " + (m.hasIcc ? "{\"name\": " + JsonString(m.iccName) + ", \"size\": " +
                                                 std::to_string(m.iccSize) + "}"
                                           : std::string("null"));
    j += ", \"left_out\": [";
    for (size_t i = 0; i < m.warnings.size(); ++i)
        j += (i ? ", " : "") + JsonString(m.warnings[i]);
    return j + "]";
}

// Builds the whole object before printing it on one line. Keys of a readable source are always
// there, with null for unknown values, except "filters", which appears only when asked for.
void PrintJson(const InfoRecord& rec, bool filters)
{
    const PageInfo& info = rec.info;
    std::string j = "{\"name\": " + JsonString(rec.name) + ", \"ok\": " + (rec.ok ? "true" : "false");
    // A failed source has its own short shape, with error and header instead of the image keys, so
    // readers should test "ok" first.
    if (!rec.ok) {
        j += ", \"error\": " + JsonString(Describe(rec.failure)) + ", \"header\": [";
        for (size_t i = 0; i < rec.header.size(); ++i)
            j += (i ? ", " : "") + JsonString(rec.header[i]);
        std::printf("%s]}\n", j.c_str());
        return;
    }
    j += ", \"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
         ", \"format\": " + JsonString(rec.format) + ", \"alpha_dropped\": " + (rec.alphaDropped ? "true" : "false") +
         ", \"transparency_dropped\": " + (rec.transparency.empty() ? "null" : JsonString(rec.transparency)) +
         ", \"bits\": " + std::to_string(info.bits) + ", \"samples\": " + std::to_string(info.samples) +
         ", \"photometric\": " + std::to_string(info.photometric) + ", \"resolution_dpi\": " +
         (info.hasResolution ? "[" + JsonRational(info.xRes) + ", " + JsonRational(info.yRes) + "]" : "null") +
         ", \"palette_entries\": " + std::to_string(info.mapEntries()) +
         ", \"file_size\": " + (rec.fileSize >= 0 ? std::to_string(rec.fileSize) : "null");
    j += JsonMetadata(rec);
    if (filters) {
        j += ", \"filters\": ";
        if (!rec.filtersCounted) {
            j += "null";
        } else {
            // The opening brace takes the place of the first separator, so i = 0 writes it and
            // later counts get ", ".
            for (int i = 0; i < 5; ++i)
                j += std::string(i ? ", " : "{") + "\"" + kFilterNames[i] + "\": " + std::to_string(rec.rowFilters[i]);
            j += "}";
        }
    }
    std::printf("%s}\n", j.c_str());
}

// Looks at the sources in parallel and prints in input order. One failed source makes the exit
// status kExitFailed, but the others are still described.
int RunInfo(Host& host, const Options& o)
{
    // Must come before any document is opened, because Document::start reads this setting when it
    // builds the tags for the driver.
    host.setReadMetadata(true);
    std::vector<Found> sources = OperandSources(o.operands, o.recursive);
    // sysconf may return -1 when the count is unknown; one job is then used. A job count given by
    // the user wins over both.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    size_t jobs = o.jobs ? o.jobs : cores > 0 ? size_t(cores) : 1;
    // Standard input is read once, before any worker asks for it.
    for (const Found& s : sources)
        if (s.path == "-") {
            std::string name;
            Failure ignored;
            SourceName(host, "-", &name, &ignored);
            break;
        }
    int status = kExitOk;
    bool first = true;
    if (o.oneLine && !o.noHeader)
        PrintHeaderRow(o.filters);
    // May run on several threads at once, so it only reads what it captures and returns its
    // result. A source that could not be listed becomes a failed record without being opened.
    auto run = [&](size_t i) {
        if (sources[i].error) {
            InfoRecord rec;
            rec.name = MaskPasswords(sources[i].path);
            rec.failure = SystemFailure("cannot open", sources[i].error);
            return rec;
        }
        return Look(host, o, sources[i].path);
    };
    // Changes status and first without a lock, so calls to it must never overlap.
    auto done = [&](size_t i, InfoRecord rec) {
        if (!rec.ok) {
            Report(sources[i].path, rec.failure);
            status = kExitFailed;
        }
        if (o.json) {
            PrintJson(rec, o.filters);
        } else if (o.oneLine) {
            PrintLine(rec, o.filters);
        } else if (rec.ok || !rec.header.empty()) {
            // Counts printed blocks, not sources: a failed source without header lines prints no
            // block and so leaves no extra empty line.
            if (!first)
                std::printf("\n");
            first = false;
            PrintBlock(rec, o.filters, o.verbose);
        }
    };
    RunOrdered<InfoRecord>(sources.size(), jobs, run, done);
    return status;
}

// Refuses option pairs that RunInfo would otherwise settle silently, as its json test comes before
// the one for oneLine.
std::string CheckInfoOptions(const Options& o)
{
    if (o.json && o.oneLine)
        return "--json and -1 are two ways of printing; give one";
    if (o.noHeader && !o.oneLine)
        return "-H drops the header row of -1; give -1 too";
    return "";
}

}  // namespace

// The values are positional and must follow the field order of Command. 1 lets a missing operand
// stand for standard input, and SIZE_MAX sets no upper limit.
extern const Command kInfoCommand = {
    "info",
    "info SOURCE...",
    "size, pixel format and resolution",
    1,
    SIZE_MAX,
    "zubpng info [--base URL] [-r] [-j N] [-1 [-H] | --json] [--filters] [-v] [SOURCE...]",
    "For each SOURCE a short block: size, pixel format (noting alpha dropped\n"
    "for grey and colour images with alpha), transparency dropped on reading,\n"
    "bits and samples per pixel, photometric interpretation, resolution in dpi\n"
    "and palette entries when present, the chunks (-v: each with its size and\n"
    "offset), the texts (decoded), time, gamma, chromaticities, sRGB intent,\n"
    "ICC profile, what the driver left out, file size.  For a file the driver\n"
    "refuses, what its header says and why it is refused.  -1: one line per\n"
    "file, tab-separated, after a header row (-H leaves it out): name, width,\n"
    "height, format, bits, resolution (XxY dpi, or -), alpha (the\n"
    "transparency dropped: alpha, tRNS, alpha+tRNS or -), status (ok, or the\n"
    "error of a file that failed, whose other fields are -).  --json: one\n"
    "JSON object per file, one per line.  -r describes the PNG files (by\n"
    "signature) under each folder SOURCE; -j N looks at N sources at once\n"
    "(default: one per core), the output staying in input order.\n"
    "--filters counts the rows stored with each PNG filter type (none, sub,\n"
    "up, average, paeth); with -1 as a column before status.\n",
    RunInfo,
    CheckInfoOptions,
};

}  // namespace zubtool
