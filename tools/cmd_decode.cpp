// zubpng decode: PNG to netpbm, or the rows as the driver delivers them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "netpbm.h"
#include "output.h"
#include "output_names.h"
#include "pixels.h"
#include "progress.h"
#include "report.h"
#include "scan.h"
#include "source.h"

namespace zubtool {

namespace {

// Names the output once the kind of file written is known: OUTPUT, or a
// name in the -o folder with that kind's extension.
using OutputNamer = std::function<bool(const char* ext, std::string* out, Failure* f)>;

// The bytes exactly as the driver delivers them, up to the image's height.
int DecodeRaw(Host& host, Document& doc, const PageInfo& info, const Options& o, const std::string& arg,
              const std::string& outArg)
{
    Output out(host, outArg);
    Failure f;
    // Opened before the first read, so an output that cannot be written fails without any
    // decoding.
    if (!out.open(false, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    FILE* file = out.stream();
    // The count is 64-bit and bounds the loop below. If it is zero, nothing is read or written and
    // the empty output is still committed.
    uint64_t expected = uint64_t(info.rowBytes()) * info.height;
    Progress progress(o.progress, "decode", expected, "bytes");
    RowBuffer buf;
    for (uint64_t total = 0; total < expected;) {
        // The last piece shrinks to what is left, so no byte past the image's height is written.
        // Pieces need not end on a row boundary, as the bytes are passed on untouched.
        size_t n = size_t(std::min<uint64_t>(expected - total, kFirstPiece));
        if (!ReadRow(doc, &buf, n, &f)) {
            AddDamageOf(host, doc, arg, o.base, &f);
            Report(arg, f);
            return kExitFailed;
        }
        // A short write counts as a failure. errno is handed over at once, before another call can
        // change it.
        if (std::fwrite(buf.data(), 1, n, file) != n) {
            Report(outArg, out.writeFailure(errno));
            return kExitFailed;
        }
        total += n;
        progress.update(total);
    }
    WarnExtraRows(doc, info, arg, o.quiet);
    // Reached only when the expected bytes have all been written; the error returns above leave
    // without committing.
    if (!out.commit(&f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    return kExitOk;
}

// PAM output: asked for with --pam, or by an OUTPUT named .pam.
bool WantsPam(const Options& o)
{
    // --pam wins whatever the output is called, and it is the only way to get PAM in the folder
    // form, where there is no OUTPUT name to look at.
    if (o.pam)
        return true;
    const std::string& out = o.outDir.empty() ? o.operands[1] : std::string();
    // The match is case-sensitive and needs something before the extension, so a file called just
    // ".pam" does not count.
    return out.size() > 4 && out.compare(out.size() - 4, 4, ".pam") == 0;
}

// Works in three stages: open the source, settle the kind, scale and form of the output, then
// convert row by row. The name is asked for only after the kind is known, because in the folder
// form the extension depends on it. Raw output branches off before any of those choices. Failures
// are returned as kExitFailed, and the output is committed only after the last row.
int DecodeOne(Host& host, const Options& o, const std::string& arg, const OutputNamer& namer)
{
    Document doc(host);
    PageInfo info;
    if (!OpenToCopy(host, o, arg, &doc, &info))
        return kExitFailed;
    std::string outArg;
    Failure f;
    // Comes before the PAM choice, so --raw with an OUTPUT named .pam still writes plain rows.
    if (o.raw) {
        if (!namer(".raw", &outArg, &f)) {
            Report(arg, f);
            return kExitFailed;
        }
        return DecodeRaw(host, doc, info, o, arg, outArg);
    }

    if (o.indices && !info.isPalette()) {
        Report(arg, ToolFailure("not a palette image, so it has no index plane (--indices)"));
        return kExitFailed;
    }
    // Palette images are left out although they too have one sample per pixel: that sample is an
    // index, not a grey level.
    bool grey = !info.isPalette() && info.colorSamples() == 1;
    const bool pam = WantsPam(o);
    // The natural kind comes first and --to may replace it below. A bilevel image going to PAM
    // starts as a graymap, because PAM output here has no packed form.
    PnmKind kind = info.isBilevel() && !pam ? PnmKind::Bitmap
                 : grey || o.indices        ? PnmKind::Graymap
                                            : PnmKind::Pixmap;
    if (o.to == "pbm")
        kind = PnmKind::Bitmap;
    else if (o.to == "pgm")
        kind = PnmKind::Graymap;
    else if (o.to == "ppm")
        kind = PnmKind::Pixmap;
    // Still needed after the choice above: CheckDecodeOptions refuses --pam with --to pbm, but an
    // OUTPUT named .pam with --to pbm gets this far.
    if (pam && kind == PnmKind::Bitmap)
        kind = PnmKind::Graymap;  // PAM output holds grey tuples, never packed bits
    // 4-bit grey keeps its own scale unless asked otherwise.
    bool grey4 = grey && info.bits == 4 && kind != PnmKind::Bitmap && o.maxval != 255;
    // Index planes use the highest index as maxval: 4 bits give (1 << 4) - 1 = 15, 8 bits give
    // 255. This must agree with the values the row loop stores, which for indices and 4-bit grey
    // are not stretched to 8 bits.
    unsigned maxval = o.indices ? (1u << info.bits) - 1 : grey4 ? 15 : 255;
    // Alpha survives only into PAM; the driver was asked to keep it then.
    const bool alphaOut = pam && info.alpha;
    const PnmForm form = !pam ? PnmForm::Classic : alphaOut ? PnmForm::PamAlpha : PnmForm::Pam;

    if (!namer(pam                          ? ".pam"
               : kind == PnmKind::Bitmap   ? ".pbm"
               : kind == PnmKind::Graymap ? ".pgm"
                                           : ".ppm",
               &outArg, &f)) {
        Report(arg, f);
        return kExitFailed;
    }
    // Opened only now, so an image refused above does not get as far as an output.
    Output out(host, outArg);
    if (!out.open(false, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    FILE* file = out.stream();
    PnmWriter writer(file, kind, info.width, info.height, maxval, form);
    // The header fixes size, maxval and form, so it has to precede the first row.
    if (!writer.header()) {
        Report(outArg, out.writeFailure(errno));
        return kExitFailed;
    }
    RowBuffer inRow;
    std::vector<uint8_t> row;  // sized once a whole row has arrived
    Progress progress(o.progress, "decode", info.height, "rows");
    for (uint32_t y = 0; y < info.height; ++y) {
        if (!ReadRow(doc, &inRow, info.rowBytes(), &f)) {
            AddDamageOf(host, doc, arg, o.base, &f);
            Report(arg, f);
            return kExitFailed;
        }
        const uint8_t* in = inRow.data();
        // Happens on the first pass only; later rows overwrite the same buffer.
        if (row.empty())
            row.resize(writer.rowBytes());
        // Packed input to packed output needs no per-pixel work, eight pixels are turned with one
        // XOR.
        if (kind == PnmKind::Bitmap && info.isBilevel()) {
            // PNG's 0 is black unless white is zero; PBM's 1 is black.
            uint8_t flip = info.photometric == 1 ? 0xFF : 0x00;
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(in[i] ^ flip);
            // Clears the unused low bits of the last byte, which the XOR may have set. For width
            // 10, 10 & 7 is 2 and 0xFF00 >> 2 ends in 0xC0, keeping two pixels. A width divisible
            // by 8 must skip this, as a shift of 0 would give mask 0x00 and wipe eight real
            // pixels.
            if (info.width & 7)
                row.back() &= uint8_t(0xFF00 >> (info.width & 7));
        } else if (kind == PnmKind::Bitmap) {
            // Only dark pixels are stored below, so without clearing, black ones from the previous
            // row would remain.
            std::fill(row.begin(), row.end(), 0);
            for (size_t x = 0; x < info.width; ++x) {
                uint8_t rgb[3];
                PixelRgb(info, in, x, rgb);
                // Plain threshold without dithering: luma 127 becomes black (1), 128 stays white
                // (0).
                if (Luma(rgb[0], rgb[1], rgb[2]) < 128)
                    PutSample(row.data(), x, 1, 1);
            }
        } else {
            size_t channels = kind == PnmKind::Pixmap ? 3 : 1;
            // Alpha follows the colour samples of its pixel. With RGB and alpha the stride is 4,
            // so pixel 2 starts at byte 8 and its alpha is byte 11.
            const size_t stride = channels + (alphaOut ? 1 : 0);
            for (size_t x = 0; x < info.width; ++x) {
                uint8_t* px = row.data() + x * stride;
                if (alphaOut)
                    px[channels] = PixelAlpha(info, in, x);
                if (o.indices) {
                    // The index is stored as it is, without going through the colour map.
                    px[0] = uint8_t(Sample(in, x, info.bits));
                } else if (grey4) {
                    // Stays on the 0 to 15 scale chosen as maxval. Where white is zero, a stored 3
                    // comes out as 12. With --to ppm the same value fills all three channels.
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
        // The writer gets one finished row in the layout chosen above; errno is read straight
        // after a failure.
        if (!writer.row(row.data())) {
            Report(outArg, out.writeFailure(errno));
            return kExitFailed;
        }
        progress.update(y + 1);
    }
    WarnExtraRows(doc, info, arg, o.quiet);
    // Committing can fail too, so success is returned only after it.
    if (!out.commit(&f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    return kExitOk;
}

int RunDecode(Host& host, const Options& o)
{
    // Netpbm without alpha, the driver's raw rows and index planes keep
    // today's drop of transparency (with its warning).
    // Compositing (--background) stays whatever the output.
    if ((host.readOptions() & ZUB_READ_ALPHA_KEEP) && (!WantsPam(o) || o.raw || o.indices))
        host.setReadOptions(host.readOptions() & ~(ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA));
    // The namer passed on here is what ties the two forms together: DecodeOne supplies the
    // extension it settled on, and the folder turns source and extension into a path, or fails.
    if (!o.outDir.empty())
        return RunIntoFolder(o, [&](const std::string& source, OutputFolder* folder) {
            return DecodeOne(host, o, source, [&](const char* ext, std::string* out, Failure* f) {
                return folder->name(source, ext, out, f);
            });
        });
    Failure f;
    // Asked before the source is opened, so a refusal costs no decoding. The flag tells whether
    // OUTPUT was given by the user or filled in.
    if (RefuseTerminal(o.operands[1], !o.outputImplied, &f)) {
        Report(o.operands[1], f);
        return kExitFailed;
    }
    // With an explicit OUTPUT the extension is ignored, so the name never has to match the kind
    // written.
    return DecodeOne(host, o, o.operands[0], [&](const char*, std::string* out, Failure*) {
        *out = o.operands[1];
        return true;
    });
}

std::string CheckDecodeOptions(const Options& o)
{
    // As the table allows any number of operands for -o DIR, the plain form is capped here.
    if (o.outDir.empty() && o.operands.size() > 2)
        return "too many operands";
    // Asks whether the options were given, not what they hold, so even a value equal to the
    // default is refused.
    if (o.raw && (o.gave("--to") || o.gave("--indices") || o.gave("--maxval")))
        return "--raw writes the driver's bytes; it takes no --to, --indices or --maxval";
    // --to pgm is let through because it names what --indices writes anyway.
    if (o.indices && !o.to.empty() && o.to != "pgm")
        return "--indices writes PGM";
    if (o.pam && (o.raw || o.indices || o.to == "pbm"))
        return "--pam writes GRAYSCALE or RGB tuples; it takes no --raw, --indices or --to pbm";
    return "";
}

}  // namespace

// Needs extern to be visible outside this file, since const alone would keep it local.
extern const Command kDecodeCommand = {
    "decode",
    "decode SOURCE OUTPUT",
    "PNG to netpbm (or --raw rows)",
    2,
    SIZE_MAX,
    "zubpng decode [--to pbm|pgm|ppm] [--pam] [--indices] [--maxval 15|255] [--raw]\n"
    "       [--background COLOR|file] [--only-native] [--strict] [-q]\n"
    "       [SOURCE [OUTPUT]] | -o DIR SOURCE...",
    "Writes the image as binary netpbm: PBM for bilevel images, PGM for grey,\n"
    "PPM for palette (expanded through the colour map) and RGB images, or the\n"
    "format --to names.  --indices writes a palette image's index plane as PGM.\n"
    "4-bit grey is written with maxval 15, or scaled to 255 with --maxval 255.\n"
    "--pam, or an OUTPUT named .pam, writes PAM, with an alpha channel\n"
    "(GRAYSCALE_ALPHA, RGB_ALPHA) when the image has transparency; PBM, PGM and\n"
    "PPM drop it, with a warning.  --background COLOR (#RRGGBB, #RGB, white,\n"
    "black) composites transparency onto COLOR, --background file onto the\n"
    "file's bKGD (white without one).  Interlaced, 2-bit and 16-bit files are\n"
    "read (16-bit samples rounded to 8 bits); --only-native reads only what the\n"
    "driver reads by itself and drops transparency.  --raw writes exactly the\n"
    "bytes the driver delivers: rows in PNG sample order, alpha dropped,\n"
    "nothing added.  A CRC or Adler-32 mismatch and transparency the driver\n"
    "drops are warned about on standard error; --strict fails on a mismatch, -q\n"
    "warns of nothing.  -o DIR decodes every SOURCE into DIR, each named after\n"
    "its source with the extension of what is written (.pbm, .pgm, .ppm, .pam,\n"
    ".raw), and ends with a summary.\n",
    RunDecode,
    CheckDecodeOptions,
};

}  // namespace zubtool
