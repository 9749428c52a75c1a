// Fuzz target: the writer driven by a hostile host.
//
// A 36-byte header sets the page's tags (width, height, bits per sample,
// samples per pixel, photometric interpretation, colour map length,
// resolutions; each may also be left unset), two write call sizes and an
// I/O fault; the rest is pixel data, cycled to fill the image when asked.
// The top bits of the samples byte ask for alpha writing on the instance
// and choose tag 338's value (2, unassociated alpha, or 1, refused).
// Whatever the tags say, every call must return a code it may give.  When
// they describe a valid image, all of it is written and nothing failed, the
// file must decode (libpng, and our reader on the same document) to exactly
// the rows written, with the palette and resolution asked for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_io.h"
#include "png_oracle.h"

namespace {

using fuzzio::Le;
using fuzzio::OneOf;

constexpr size_t kHeader = 36;
constexpr int64_t kMaxImage = 1 << 20;
constexpr int kMaxCalls = 4096;

enum Present : uint8_t {
    kWidth = 1, kHeight = 2, kBits = 4, kSamples = 8, kPhotometric = 16, kMap = 32, kXRes = 64, kYRes = 128
};

struct Config {
    uint32_t width, height, bits, samples, photometric;
    int32_t mapLength;
    uint32_t xres[2], yres[2];
    uint8_t present;
    int32_t sizes[2];
    bool alpha;           // the instance asks for alpha writing
    uint32_t extraSamples; // tag 338 on the page when alpha is asked for
    bool fillImage;
    bool smallImage;
    int32_t engine;  // tag 2350's value on a fifth of the inputs, -1 (no tag) on the rest
    fuzzio::FaultPlan fault;
};

Config ParseConfig(const uint8_t* h)
{
    Config c{};
    c.width = Le(h, 4);
    c.height = Le(h + 4, 4);
    c.bits = h[8];
    c.samples = h[9] & 0x3F;
    c.alpha = h[9] & 0x80;
    c.extraSamples = h[9] & 0x40 ? 1 : 2;
    c.photometric = h[10];
    c.mapLength = static_cast<int32_t>(Le(h + 11, 2));
    c.xres[0] = Le(h + 13, 4);
    c.xres[1] = Le(h + 17, 4);
    c.yres[0] = Le(h + 21, 4);
    c.yres[1] = Le(h + 25, 4);
    c.present = h[29];
    c.sizes[0] = static_cast<int32_t>(Le(h + 30, 2));
    c.sizes[1] = static_cast<int32_t>(Le(h + 32, 1)) * 97;
    c.fillImage = h[33] & 0x80;
    c.smallImage = h[33] & 0x40;
    c.fault.at = Le(h + 34, 2) & 0xFFF;
    // The top four bits of the fault position: 0-2 a compression engine
    // (2 is refused), else the tag left out.
    c.engine = h[35] >> 4 < 3 ? h[35] >> 4 : -1;
    c.fault.kinds = h[33] & 7;
    c.fault.mode = static_cast<fuzzio::FaultMode>(h[33] >> 3 & 3);
    c.fault.sticky = h[33] & 0x20;
    if (c.fault.kinds == 0)
        c.fault.at = 0;
    if (c.smallImage) {  // keeps most inputs to images worth checking
        c.width = 1 + c.width % 64;
        c.height = 1 + c.height % 64;
    }
    return c;
}

// Colour map value i of a map of `length` values: a ramp per component.
uint16_t MapValue(int32_t i, int32_t length)
{
    const int32_t third = length / 3 ? length / 3 : 1;
    return static_cast<uint16_t>((i % third) * 257 + i / third);
}

void SetTags(TagSet tags, const Config& c)
{
    auto put = [&](uint32_t number, uint32_t value) {
        FUZZ_CHECK(TagPutValue(TagsFind(tags, number), static_cast<int32_t>(value)) == 0,
                   "tag %u cannot be set", number);
    };
    if (c.present & kWidth) put(ZUB_TAG_WIDTH, c.width);
    if (c.present & kHeight) put(ZUB_TAG_HEIGHT, c.height);
    if (c.present & kBits) put(ZUB_TAG_BITS_PER_SAMPLE, c.bits);
    if (c.present & kSamples) put(ZUB_TAG_SAMPLES_PER_PIXEL, c.samples);
    if (c.present & kPhotometric) put(ZUB_TAG_PHOTOMETRIC, c.photometric);
    if (c.present & kMap) {
        std::vector<uint16_t> map(static_cast<size_t>(c.mapLength));
        for (int32_t i = 0; i < c.mapLength; ++i)
            map[static_cast<size_t>(i)] = MapValue(i, c.mapLength);
        Tag t = TagsFind(tags, ZUB_TAG_COLOR_MAP);
        if (c.mapLength > 0)
            FUZZ_CHECK(TagPutValues(t, 0, DUV_SHORT, c.mapLength, map.data()) == 0, "colour map");
    }
    if (c.present & kXRes)
        FUZZ_CHECK(TagPutValues(TagsFind(tags, ZUB_TAG_X_RESOLUTION), 0, DUV_RATIONAL, 1, c.xres) == 0,
                   "x resolution");
    if (c.present & kYRes)
        FUZZ_CHECK(TagPutValues(TagsFind(tags, ZUB_TAG_Y_RESOLUTION), 0, DUV_RATIONAL, 1, c.yres) == 0,
                   "y resolution");
    if (c.engine >= 0)
        FUZZ_CHECK(fuzzio::PutLong(tags, ZUB_TAG_DEFLATE_ENGINE, c.engine) == 0, "deflate engine");
}

// PLTE entries the tags ask for: 2^bits with photometric 3 (a palette, or a
// suggested one beside 8-bit RGB), none past 256 entries.
uint32_t PaletteEntries(const Config& c)
{
    const uint32_t photometric = c.present & kPhotometric ? c.photometric : 0;
    if (photometric != 3 || c.bits > 8)
        return 0;
    return 1u << c.bits;
}

// Colour type the tags call for, or -1 when they do not make a valid PNG
// (or one small enough to check).
int ValidColorType(const Config& c, int64_t* rowBytes)
{
    if ((c.present & (kWidth | kHeight | kBits)) != (kWidth | kHeight | kBits))
        return -1;
    const uint32_t samples = c.present & kSamples ? c.samples : 1;
    const uint32_t photometric = c.present & kPhotometric ? c.photometric : 0;
    int type;
    if (samples == 3)
        type = 2;
    else if (samples == 1)
        type = photometric == 3 ? 3 : 0;
    else if ((samples == 2 || samples == 4) && c.alpha && c.extraSamples == 2 &&
             !(samples == 2 && photometric == 3))
        type = samples == 2 ? 4 : 6;
    else
        return -1;
    const int bits = static_cast<int>(c.bits);
    if (type >= 4 ? bits != 8
                  : !(type == 0   ? OneOf(bits, {1, 2, 4, 8, 16})
                      : type == 2 ? OneOf(bits, {8, 16})
                                  : OneOf(bits, {1, 2, 4, 8})))
        return -1;
    if (PaletteEntries(c) && (!(c.present & kMap) || c.mapLength < 3 * static_cast<int32_t>(PaletteEntries(c))))
        return -1;
    if (c.width == 0 || c.height == 0 || c.width > 0x7FFFFFFF || c.height > 0x7FFFFFFF)
        return -1;
    *rowBytes = (static_cast<int64_t>(c.bits) * c.width * samples + 7) / 8;
    if (*rowBytes > kMaxImage / c.height)
        return -1;
    return type;
}

// Dots per inch (a zero denominator standing for 72) as pixels per metre,
// no more than a PNG number holds.
uint32_t PixelsPerMetre(const uint32_t r[2])
{
    const uint64_t dpi = r[1] ? r[0] / r[1] : 72;
    const uint64_t ppm = dpi * 3937 / 100;
    return ppm > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ppm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeader)
        return 0;
    const Config cfg = ParseConfig(data);
    const uint8_t* pixels = data + kHeader;
    const size_t pixelBytes = size - kHeader;
    int64_t rowBytes = 0;
    const int colorType = ValidColorType(cfg, &rowBytes);

    fuzzio::MemFs fs;
    fuzzio::MemFs::Scope scope(&fs);
    TagSet docTags = nullptr;
    FUZZ_CHECK(fuzzio::MakeWriteTags(&docTags, "out.png") == 0, "document tags");
    if (cfg.alpha) {
        FUZZ_CHECK(TagsAdd(docTags, TagNew(ZUB_TAG_WRITE_OPTIONS, DUV_LONG, 0)) == 0 &&
                       TagPutValue(TagsFind(docTags, ZUB_TAG_WRITE_OPTIONS), ZUB_WRITE_ALPHA) == 0,
                   "write options");
    }
    PngDoc* doc = nullptr;
    FUZZ_CHECK(ZubPngNew2(&doc, docTags) == 0, "instance");
    const IOFns table = fuzzio::MemFs::Table();
    ZubPngSetIOFns(doc, &table);
    fs.Plan(cfg.fault);
    const int32_t created = ZubPngDocOpen(doc);
    FUZZ_CHECK(created == 0, "create gave %d", created);
    FUZZ_CHECK(ZubPngDocPageCount(doc) == 0, "page count of a new document");

    PngPage* page = nullptr;
    const int32_t pageOpen = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_WRITE);
    FUZZ_CHECK(pageOpen == 0, "write page open gave %d", pageOpen);
    SetTags(ZubPngPageTags(page), cfg);
    if (cfg.alpha) {
        TagSet pageTags = ZubPngPageTags(page);
        FUZZ_CHECK(TagsAdd(pageTags, TagNew(ZUB_TAG_EXTRA_SAMPLES, DUV_SHORT, 0)) == 0 &&
                       TagPutValue(TagsFind(pageTags, ZUB_TAG_EXTRA_SAMPLES),
                                   static_cast<int32_t>(cfg.extraSamples)) == 0,
                   "tag 338");
    }

    // The bytes to write: the input's pixel data, or that data cycled (zeros
    // when there is none) to fill a whole valid image.
    std::vector<uint8_t> image(pixels, pixels + pixelBytes);
    if (cfg.fillImage && colorType >= 0) {
        image.resize(static_cast<size_t>(rowBytes * cfg.height));
        for (size_t i = pixelBytes; i < image.size(); ++i)
            image[i] = pixelBytes ? pixels[i % pixelBytes] : 0;
    }
    bool failed = false;
    size_t pos = 0;
    int calls = 0;
    do {
        int32_t n = cfg.sizes[calls & 1];
        if (static_cast<size_t>(n) > image.size() - pos)
            n = static_cast<int32_t>(image.size() - pos);
        const int32_t r = ZubPngPageWrite(page, image.data() + pos, n);
        if (r < 0) {
            FUZZ_CHECK(OneOf(r, {ZUB_ERR_FAILED, ZUB_ERR_NOT_PNG, ZUB_ERR_BIT_DEPTH, ZUB_ERR_PNG_WRITE,
                                 ZUB_ERR_NO_MEMORY, ZUB_ERR_INVALID, ZUB_ERR_SEEK}),
                       "page write gave %d", r);
            failed = true;
            break;
        }
        pos += static_cast<size_t>(n);
    } while (pos < image.size() && ++calls < kMaxCalls);
    const int32_t closed = ZubPngPageClose(page);
    FUZZ_CHECK(OneOf(closed, {0, ZUB_ERR_FAILED, ZUB_ERR_PNG_WRITE, ZUB_ERR_SEEK, ZUB_ERR_NO_MEMORY,
                              ZUB_ERR_NOT_PNG, ZUB_ERR_INVALID}),
               "page close gave %d", closed);

    const bool complete = colorType >= 0 && !failed && closed == 0 && !fs.Fired() &&
                          pos == static_cast<size_t>(rowBytes * cfg.height) && pos > 0;
    fs.Plan(fuzzio::FaultPlan{});  // the checks below read without faults
    if (complete) {
        const std::vector<uint8_t>& file = *fs.Get("out.png");
        const fuzzio::PngImage img = fuzzio::DecodeWithLibpng(file.data(), file.size());
        FUZZ_CHECK(img.ok, "libpng refused a %zu-byte file", file.size());
        FUZZ_CHECK(img.width == cfg.width && img.height == cfg.height &&
                       img.bitDepth == static_cast<int>(cfg.bits) && img.colorType == colorType,
                   "IHDR %ux%u bits %d type %d", img.width, img.height, img.bitDepth, img.colorType);
        // libpng hands back the bits past a row's last sample as 0.
        std::vector<uint8_t> expected = image;
        const uint32_t samples = cfg.present & kSamples ? cfg.samples : 1;
        const int used = static_cast<int>(static_cast<uint64_t>(cfg.bits) * cfg.width * samples % 8);
        if (used)
            for (size_t end = static_cast<size_t>(rowBytes) - 1; end < expected.size();
                 end += static_cast<size_t>(rowBytes))
                expected[end] &= static_cast<uint8_t>(0xFF << (8 - used));
        FUZZ_CHECK(img.pixels == expected, "libpng decoded other pixels");
        if (PaletteEntries(cfg)) {
            const size_t n = PaletteEntries(cfg);
            FUZZ_CHECK(img.palette.size() == 3 * n, "palette of %zu bytes", img.palette.size());
            for (size_t i = 0; i < n; ++i)
                for (size_t k = 0; k < 3; ++k) {
                    const int expect = MapValue(static_cast<int32_t>(k * n + i), cfg.mapLength) >> 8;
                    FUZZ_CHECK(img.palette[3 * i + k] == expect, "palette entry %zu", i);
                }
        } else {
            FUZZ_CHECK(img.palette.empty(), "palette in a colour type %d file without photometric 3", colorType);
        }
        const bool phys = (cfg.present & (kXRes | kYRes)) == (kXRes | kYRes);
        FUZZ_CHECK(img.hasPhys == phys, "pHYs %d", img.hasPhys);
        if (phys)
            FUZZ_CHECK(img.physX == PixelsPerMetre(cfg.xres) && img.physY == PixelsPerMetre(cfg.yres) &&
                           img.physUnit == 1,
                       "pHYs %u %u %d", img.physX, img.physY, img.physUnit);

        // Our own reader, on the same document: the page now reads back
        // (the reader takes bit depths 1, 4 and 8).
        FUZZ_CHECK(ZubPngDocPageCount(doc) == 1, "page count after the write");
    }
    // Grey+alpha and RGBA need the reader's own opt-in; libpng has judged them.
    if (complete && OneOf(static_cast<int>(cfg.bits), {1, 4, 8}) && colorType < 4) {
        const int32_t reopened = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_READ);
        FUZZ_CHECK(reopened == 0, "reading back gave %d", reopened);
        std::vector<uint8_t> back(image.size() + 1);
        const int32_t got = ZubPngPageRead(page, back.data(), static_cast<int32_t>(back.size()));
        FUZZ_CHECK(got == static_cast<int32_t>(image.size()) &&
                       std::equal(image.begin(), image.end(), back.begin()),
                   "read back %d of %zu bytes, or other ones", got, image.size());
        FUZZ_CHECK(ZubPngPageClose(page) == 0, "close of the read page");
    }
    FUZZ_CHECK(ZubPngFree(doc) == 0, "free");
    TagsDestroy(docTags);
    FUZZ_CHECK(fs.OpenHandles() == 0, "%d stream(s) left open", fs.OpenHandles());
    return 0;
}
