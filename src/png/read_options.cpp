// What a page for reading delivers when the host asks for more than the six
// formats (tag 2331): the options taken from the instance's tags, the tRNS
// and bKGD chunks, and the plan that turns the stored format into the
// delivered one (sample_convert.h) and into the page's tags.
//
// Decisions:
// - With no option set nothing here runs beyond reading tag 2331: tRNS and
//   bKGD are skipped by the walk, the plan is today's, and the rows take the
//   plain path.  With options set, a file of the six formats that needs no
//   conversion still takes the plain path; only 8-bit alpha kept changes it
//   (the alpha byte is delivered instead of passed over).
// - A tRNS or bKGD whose length does not fit the colour type is passed over
//   as if absent, as PNG decoders do; so is a palette tRNS that is empty,
//   longer than the palette or before it, a bKGD index outside it or a bKGD level above the bit depth,
//   and a second chunk of either kind.
// - Palette with tRNS, composited: the colour map is composited and the page
//   stays a palette page.  Kept: delivered as RGBA.  The two-entry palette
//   rule (palette read as grey) stays away from a palette whose tRNS counts.
// - Low-depth grey whose tRNS counts becomes 8-bit (grey+alpha, or grey with
//   the background), since the background need not be a level of the
//   stored depth.
// - A background above 0xFFFFFF is a bad parameter (-4501) when it is used.
#include <cstring>
#include <initializer_list>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/pngdoc.h"
#include "png/readpage.h"
#include "png/rowgeometry.h"

namespace {

constexpr uint32_t kKnownReadOptions = ZUB_READ_ADAM7 | ZUB_READ_2BIT | ZUB_READ_16BIT |
                                       ZUB_READ_ALPHA_KEEP | ZUB_READ_ALPHA_COMPOSITE |
                                       ZUB_READ_TRNS_ALPHA | ZUB_READ_FILE_BACKGROUND;
constexpr uint32_t kWhite = 0xFFFFFF;

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Reads a chunk's data and its CRC.
int32_t ReadSmallChunk(PngDoc* doc, uint32_t length, uint8_t* data)
{
    return DocRead(doc, data, static_cast<uint16_t>(length + 4)) != 0 ? ZUB_ERR_SHORT_READ : 0;
}

// The grey level of an RGB background.
uint32_t GreyOf(uint32_t r, uint32_t g, uint32_t b)
{
    return r == g && g == b ? r : (299 * r + 587 * g + 114 * b + 500) / 1000;
}

}  // namespace

int32_t TakeReadOptions(PngDoc* doc, PngReadPage* page)
{
    int32_t options = 0;
    if (TagGetValue(TagsFind(doc->tags, ZUB_TAG_READ_OPTIONS), &options) != 0)
        options = 0;
    const uint32_t o = static_cast<uint32_t>(options);
    if ((o & ~kKnownReadOptions) != 0 ||
        ((o & ZUB_READ_ALPHA_KEEP) && (o & ZUB_READ_ALPHA_COMPOSITE)))
        return ZUB_ERR_INVALID;
    page->readOptions = o;
    page->background = kWhite;
    int32_t background = 0;
    if (o & ZUB_READ_ALPHA_COMPOSITE) {
        if (TagGetValue(TagsFind(doc->tags, ZUB_TAG_BACKGROUND), &background) == 0) {
            if (static_cast<uint32_t>(background) > kWhite)
                return ZUB_ERR_INVALID;
            page->background = static_cast<uint32_t>(background);
        }
    }
    std::memset(page->paletteAlpha, 255, sizeof page->paletteAlpha);
    return 0;
}

int32_t ReadTrns(PngDoc* doc, PngReadPage* page, uint32_t length)
{
    uint8_t data[256 + 4];
    const uint8_t ct = page->storedColorType;
    const uint32_t want = ct == 0 ? 2 : ct == 2 ? 6 : ct == 3 ? page->paletteEntries : 0;
    const bool fits = ct == 3 ? length > 0 && length <= want : length == want && want != 0;
    if (!fits || page->hasTrns)
        return 1;
    if (int32_t r = ReadSmallChunk(doc, length, data))
        return r;
    if (ct == 3) {
        std::memcpy(page->paletteAlpha, data, length);
    } else {
        const uint32_t mask = page->storedDepth == 16 ? 0xFFFF : (1u << page->storedDepth) - 1;
        for (uint32_t k = 0; k < length / 2; ++k)
            page->trnsKey[k] = static_cast<uint16_t>(Be16(data + 2 * k) & mask);
    }
    page->hasTrns = 1;
    return 0;
}

int32_t ReadBkgd(PngDoc* doc, PngReadPage* page, uint32_t length)
{
    uint8_t data[6 + 4];
    const uint8_t ct = page->storedColorType;
    const uint32_t want = ct == 3 ? 1 : (ct == 0 || ct == 4) ? 2 : 6;
    if (length != want || page->hasBkgd)
        return 1;
    if (int32_t r = ReadSmallChunk(doc, length, data))
        return r;
    if (ct == 3) {
        if (data[0] >= page->paletteEntries)
            return 0;
        page->bkgd[0] = data[0];
    } else {
        const uint32_t most = page->storedDepth == 16 ? 0xFFFF : (1u << page->storedDepth) - 1;
        for (uint32_t k = 0; k < length / 2; ++k) {
            page->bkgd[k] = static_cast<uint16_t>(Be16(data + 2 * k));
            if (page->bkgd[k] > most)
                return 0;  // a level the image cannot hold: no background
        }
    }
    page->hasBkgd = 1;
    return 0;
}

bool TrnsBecomesAlpha(const PngReadPage* page)
{
    const uint32_t o = page->readOptions;
    const uint8_t ct = page->storedColorType;
    return page->hasTrns && (o & ZUB_READ_TRNS_ALPHA) &&
           (o & (ZUB_READ_ALPHA_KEEP | ZUB_READ_ALPHA_COMPOSITE)) && (ct == 0 || ct == 2 || ct == 3);
}

int32_t PlanDelivery(PngDoc* doc, PngReadPage* page)
{
    const uint8_t ct = page->storedColorType;
    const uint8_t depth = page->storedDepth;
    const uint32_t o = page->readOptions;
    const bool keep = (o & ZUB_READ_ALPHA_KEEP) != 0;
    const bool composite = (o & ZUB_READ_ALPHA_COMPOSITE) != 0;
    const bool channelAlpha = ct == 4 || ct == 6;
    const bool trns = TrnsBecomesAlpha(page);

    // Today's description (doc->colorType may be the palette rule's grey).
    const uint8_t dct = doc->colorType;
    page->deliveredPhotometric = static_cast<uint8_t>(
        dct == 3 ? 3 : (dct == 2 || dct == 6) ? 2 : doc->whiteIsZero ? 0 : 1);
    page->deliveredBits = depth;
    page->deliveredSamples = (dct == 2 || dct == 6) ? 3 : 1;
    page->alphaDelivered = 0;
    page->dropAlpha = channelAlpha;
    if (o == 0)
        return 0;

    SampleConversion& c = page->conv;
    c = SampleConversion{};
    c.depth = depth;
    c.colorType = ct;
    c.width = static_cast<uint32_t>(doc->width);
    bool composited = false;

    // The background at the source's scale: 16 bits for 16-bit sources.
    const uint32_t hostRgb[3] = {page->background >> 16 & 0xFF, page->background >> 8 & 0xFF,
                                 page->background & 0xFF};
    uint32_t bg[3] = {hostRgb[0], hostRgb[1], hostRgb[2]};
    const bool grey = ct == 0 || ct == 4;
    if (grey)
        bg[0] = GreyOf(hostRgb[0], hostRgb[1], hostRgb[2]);
    if (depth == 16)
        for (uint32_t& v : bg)
            v *= 257;
    if ((o & ZUB_READ_FILE_BACKGROUND) && page->hasBkgd) {
        if (ct == 3) {
            for (int k = 0; k < 3; ++k)
                bg[k] = page->palette[3 * page->bkgd[0] + k];
        } else {
            for (int k = 0; k < (grey ? 1 : 3); ++k) {
                const uint32_t v = page->bkgd[k];
                bg[k] = depth >= 8 ? v : v * (255u / ((1u << depth) - 1));
            }
        }
    }

    if (channelAlpha) {
        const uint8_t colour = ct == 4 ? 1 : 3;
        page->deliveredBits = 8;
        page->deliveredSamples = colour;
        if (keep) {
            page->deliveredSamples = static_cast<uint8_t>(colour + 1);
            page->alphaDelivered = 1;
            page->dropAlpha = 0;
            c.keepAlpha = 1;
            c.kind = depth == 16 ? RowConvert::kReduce16 : RowConvert::kNone;
        } else if (composite) {
            c.kind = RowConvert::kCompositeAlpha;
            composited = true;
        } else {
            c.kind = depth == 16 ? RowConvert::kReduce16 : RowConvert::kDropAlpha8;
        }
    } else if (trns && ct != 3) {
        page->deliveredBits = 8;
        page->deliveredSamples = ct == 0 ? 1 : 3;
        page->deliveredPhotometric = ct == 0 ? 1 : 2;
        std::memcpy(c.key, page->trnsKey, sizeof c.key);
        if (keep) {
            ++page->deliveredSamples;
            page->alphaDelivered = 1;
            c.kind = RowConvert::kKeyAlpha;
        } else {
            composited = true;
            c.kind = RowConvert::kKeyComposite;
            if (depth == 16)
                for (uint32_t& v : bg)
                    v = Reduce16(v);
        }
    } else if (trns && keep) {  // palette kept: RGBA
        page->deliveredBits = 8;
        page->deliveredSamples = 4;
        page->deliveredPhotometric = 2;
        page->alphaDelivered = 1;
        c.kind = RowConvert::kPaletteRgba;
        c.palette = page->palette;
        c.paletteAlpha = page->paletteAlpha;
    } else {
        if (trns) {  // palette composited: into the colour map
            composited = true;
            const uint32_t n = page->paletteEntries;
            uint16_t values[3 * 256];
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t k = 0; k < 3; ++k) {
                    uint8_t& e = page->palette[3 * i + k];
                    e = Composite8(page->paletteAlpha[i], e, bg[k]);
                    values[k * n + i] = static_cast<uint16_t>(e * 257);
                }
            if (n > 0 && page->colorMapTag) {
                if (int32_t r = TagPutValues(page->colorMapTag, 0, DUV_SHORT, static_cast<int32_t>(3 * n), values))
                    return r;
            }
        }
        if (depth == 16) {
            page->deliveredBits = 8;
            c.kind = RowConvert::kReduce16;
        } else if (depth == 2) {
            page->deliveredBits = 4;
            c.kind = RowConvert::kPack2To4;
        } else {
            c.kind = RowConvert::kNone;
        }
    }
    for (int k = 0; k < 3; ++k)
        c.background[k] = static_cast<uint16_t>(bg[k]);

    page->converting = page->interlaced || c.kind != RowConvert::kNone;
    const bool transparency = channelAlpha || page->hasTrns;
    page->storedFormat = depth | static_cast<uint32_t>(ct) << ZUB_STORED_COLOR_SHIFT |
                         (page->interlaced ? ZUB_STORED_ADAM7 : 0) |
                         (channelAlpha ? ZUB_STORED_ALPHA_CHANNEL : 0) |
                         (page->hasTrns ? ZUB_STORED_TRNS : 0) |
                         (transparency && page->alphaDelivered ? ZUB_STORED_ALPHA_KEPT : 0) |
                         (transparency && composited ? ZUB_STORED_COMPOSITED : 0);
    return 0;
}

int32_t AllocConvertedRows(PngReadPage* page)
{
    if (!page->converting)
        return 0;
    const PngDoc* doc = page->doc;
    if (int32_t r = RowBytes(page->deliveredBits, static_cast<uint32_t>(doc->width), page->deliveredSamples,
                             &page->deliveredRowBytes))
        return r;
    page->deliveredRow = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(page->deliveredRowBytes), 0));
    if (!page->deliveredRow)
        return ZUB_ERR_NO_MEMORY;
    page->storedRowBytes = page->rowBytes;
    if (!page->interlaced)
        return 0;
    const uint32_t pixelBits = page->storedDepth * static_cast<uint32_t>(Channels(page->storedColorType));
    ComputeAdam7(static_cast<uint32_t>(doc->width), doc->height, pixelBits, &page->adam7);
    if (page->conv.kind != RowConvert::kNone) {
        page->evenRow = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(page->rowBytes), 0));
        if (!page->evenRow)
            return ZUB_ERR_NO_MEMORY;
    }
    page->pass = 0;
    while (page->pass < kAdam7PassCount && page->adam7.height[page->pass] == 0)
        ++page->pass;
    page->storedRowBytes = page->pass < kAdam7PassCount ? page->adam7.rowBytes[page->pass] : 0;
    return 0;
}

void ReleaseConvertedRows(PngReadPage* page)
{
    for (uint8_t** b : {&page->deliveredRow, &page->evenRow, &page->store}) {
        if (*b) {
            MemFree(*b);
            *b = nullptr;
        }
    }
}
