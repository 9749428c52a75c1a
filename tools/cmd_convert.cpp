// zubpng convert: read through the driver and write through it again.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "inet.h"
#include "metadata.h"
#include "output.h"
#include "output_names.h"
#include "report.h"
#include "scan.h"
#include "source.h"
#include "terminal_text.h"
#include "write_png.h"

namespace zubtool {

namespace {

// Copies PNG sources into new PNG files, either one SOURCE to one OUTPUT or many sources into a
// folder. RunConvert turns metadata reading on, settles the output name and hands each source to
// ConvertOne. That opens the document, derives the output's page description from the input's, and
// gives WritePng a callback which pulls the pixel bytes on demand. The description has to be final
// before WritePng is called, because the callback delivers bytes already in that form. Both steps
// share the flip decision: the photometric value and the inverted bytes must change together.
int ConvertOne(Host& host, const Options& o, const std::string& arg, const std::string& outArg)
{
    Document doc(host);
    PageInfo in;
    if (!OpenToCopy(host, o, arg, &doc, &in))
        return kExitFailed;
    // The output starts as a full copy of the input's description, so a field not touched below
    // carries over unchanged. The input copy stays as it was, since the palette and size code
    // still reads from it.
    PageInfo out = in;
    StripMetadata(&out.metadata, o.strip);
    if (!o.quiet) {
        // The warnings come from the source's own tags, not from the stripped copy, so a tag that
        // --strip removes can still be warned about.
        for (const std::string& w : ViewMetadata(doc.pageTags()).warnings)
            std::fprintf(stderr, "zubpng: %s: warning: %s\n", MaskPasswords(arg).c_str(),
                         TerminalText(w).c_str());
    }
    // PNG keeps one of a profile and an sRGB intent; the writer keeps the profile.
    const auto has = [&](uint32_t n) {
        return std::any_of(out.metadata.begin(), out.metadata.end(), [n](const MetaTag& m) { return m.number == n; });
    };
    // Tested after stripping: if --strip has already taken the profile out, the sRGB intent is
    // alone and stays.
    if (has(ZUB_TAG_ICC_PROFILE) && has(ZUB_TAG_SRGB_INTENT)) {
        out.metadata.erase(std::remove_if(out.metadata.begin(), out.metadata.end(),
                                          [](const MetaTag& m) { return m.number == ZUB_TAG_SRGB_INTENT; }),
                           out.metadata.end());
        if (!o.quiet)
            std::fprintf(stderr, "zubpng: %s: warning: sRGB left out beside the ICC profile\n",
                         MaskPasswords(arg).c_str());
    }
    // The writer knows only black is zero; white-is-zero rows are turned.
    bool flip = in.samples == 1 && in.photometric == 0;
    // Has to go with the inversion in nextPiece; changing one without the other would write a
    // negative.
    if (flip)
        out.photometric = 1;
    // The map holds all reds, then all greens, then all blues, so a short map must be spread out
    // and not just extended. With 4 bits and 10 source entries, green i moves from 10 + i to 16 +
    // i, and entries 10 to 15 stay zero. Source entries beyond what the bit depth can address are
    // dropped.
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
    // Widened before multiplying, so a tall image cannot overflow a 32-bit product.
    const uint64_t total = uint64_t(in.rowBytes()) * in.height;
    RowBuffer piece;
    // Called with the number of bytes already delivered; done must not exceed total, or the
    // unsigned subtraction wraps. The returned pointer leads into the shared buffer, so its bytes
    // last only until the next call.
    auto nextPiece = [&](uint64_t done, size_t* size, Failure* rf) -> const uint8_t* {
        *size = size_t(std::min<uint64_t>(kPiece, total - done));
        // The failure goes back through rf together with a null pointer; it is not reported here.
        if (!ReadRow(doc, &piece, *size, rf)) {
            AddDamageOf(host, doc, arg, o.base, rf);
            return nullptr;
        }
        // Inverting whole bytes works at any bit depth here, because flip requires one sample per
        // pixel: a 4-bit pair 0x2F becomes 0xD0.
        if (flip)
            for (size_t i = 0; i < *size; ++i)
                piece.data()[i] = uint8_t(~piece.data()[i]);
        return piece.data();
    };
    int status = WritePng(host, o, arg, outArg, out, nextPiece);
    // Extra rows are looked into only after a successful write, when the image's own bytes have
    // been read.
    if (status == kExitOk)
        WarnExtraRows(doc, in, arg, o.quiet);
    return status;
}

int RunConvert(Host& host, const Options& o)
{
    // Text, colour space, time and the other chunks travel unless stripped.
    host.setReadMetadata(true);
    if (!o.outDir.empty())
        return RunIntoFolder(o, [&](const std::string& source, OutputFolder* folder) {
            std::string out;
            Failure f;
            // A source that gets no name fails before it is opened.
            if (!folder->name(source, ".png", &out, &f)) {
                Report(source, f);
                return kExitFailed;
            }
            return ConvertOne(host, o, source, out);
        });
    const std::string& arg = o.operands[0];
    const std::string& outArg = o.operands[1];
    // Checked before anything is opened, since the source is still being read while the output is
    // written.
    if (SameFile(arg, outArg))
        return UsageError(o, "SOURCE and OUTPUT are the same file");
    Failure f;
    if (RefuseTerminal(outArg, !o.outputImplied, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    return ConvertOne(host, o, arg, outArg);
}

std::string CheckConvertOptions(const Options& o)
{
    // The command's operand limit is left at SIZE_MAX for the sake of -o DIR, so the plain form
    // needs its own cap of two.
    if (o.outDir.empty() && o.operands.size() > 2)
        return "too many operands";
    return "";
}

}  // namespace

// A const object at namespace scope is local to its file by default; extern lets other files refer
// to this one.
extern const Command kConvertCommand = {
    "convert",
    "convert SOURCE OUTPUT.png",
    "read and write through the driver",
    2,
    SIZE_MAX,
    "zubpng convert [--base URL] [--strict] [-q] [--strip[=KINDS]]\n"
    "                      [--filter F | --compact] [--threads N]\n"
    "                      [SOURCE [OUTPUT.png] | -o DIR SOURCE...]",
    "Reads SOURCE through the driver and writes it again through the driver,\n"
    "for example from a URL to a local file.  Alpha is dropped.  A CRC or\n"
    "Adler-32 mismatch and transparency the driver drops are warned about on\n"
    "standard error; --strict fails on a mismatch, -q warns of nothing.\n"
    "--filter, --compact and --threads as for encode.  -o DIR converts every\n"
    "SOURCE into DIR, each named after its source (.png), and ends with a\n"
    "summary.\n"
    "Text, time, gamma, chromaticities, sRGB or ICC profile and the other\n"
    "chunks safe to copy are kept; what the driver leaves out is warned about.\n"
    "--strip drops all of them (pHYs stays); --strip=text,color,time,other\n"
    "drops the kinds named.\n",
    RunConvert,
    CheckConvertOptions,
};

}  // namespace zubtool
