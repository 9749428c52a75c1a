// Fuzz target: a whole read through the entry points.
//
// The input is a PNG document followed by an 8-byte trailer that steers the
// host: two read call sizes used in turn, how the page is handled (a second
// page read alongside, a reset, a close and reopen) and an I/O fault planted
// in the memory stream that serves the document.  Every result must be one
// the entry point may give; the tags must describe a page the reader can
// deliver; a short read may only end on a row boundary; two pages read side
// by side deliver the same bytes.  The flag byte's top bit asks for the
// metadata tags, whose records must then be whole and within their bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_io.h"

namespace {

using fuzzio::GetLong;
using fuzzio::OneOf;

constexpr size_t kTrailer = 8;
constexpr int64_t kMaxDelivered = 8 << 20;  // keep bombs cheap
constexpr int kMaxCalls = 20000;

struct Config {
    int32_t sizes[2];
    bool secondPage;
    bool resetAfterFirst;
    bool reopenAfterFirst;
    bool metadata;
    fuzzio::FaultPlan fault;
};

Config ParseConfig(const uint8_t* t)
{
    Config c{};
    c.sizes[0] = 1 + static_cast<int32_t>(fuzzio::Le(t, 2) & 0x7FFF);
    c.sizes[1] = 1 + static_cast<int32_t>(fuzzio::Le(t + 2, 2) & 0x7FFF);
    c.secondPage = t[4] & 1;
    c.resetAfterFirst = t[4] & 2;
    c.reopenAfterFirst = t[4] & 4;
    c.metadata = t[4] & 0x80;
    c.fault.at = fuzzio::Le(t + 5, 2) & 0x3FF;
    c.fault.kinds = t[7] & 7;
    c.fault.mode = static_cast<fuzzio::FaultMode>(t[7] >> 3 & 3);
    c.fault.sticky = t[7] & 0x20;
    if (c.fault.kinds == 0)
        c.fault.at = 0;
    return c;
}

// What the header promises, taken from the document itself (the page's tags
// cannot tell grey+alpha or RGBA from their alpha-less forms).
struct Header {
    int colorType;
    int bitDepth;
    int64_t width;
    uint32_t height;
};

Header HeaderOf(const std::vector<uint8_t>& doc)
{
    const uint8_t* h = doc.data() + 16;  // IHDR data, where a successful open found it
    return Header{h[9], h[8], fuzzio::Be32(h), fuzzio::Be32(h + 4)};
}

void CheckTags(PngPage* page, const Header& hdr)
{
    TagSet tags = ZubPngPageTags(page);
    FUZZ_CHECK(tags != nullptr, "page without tags");
    const int32_t width = GetLong(tags, ZUB_TAG_WIDTH);
    const int32_t bits = GetLong(tags, ZUB_TAG_BITS_PER_SAMPLE);
    const int32_t samples = GetLong(tags, ZUB_TAG_SAMPLES_PER_PIXEL);
    const int32_t photometric = GetLong(tags, ZUB_TAG_PHOTOMETRIC);
    FUZZ_CHECK(static_cast<uint32_t>(width) == hdr.width, "width tag %d, header %lld", width,
               static_cast<long long>(hdr.width));
    FUZZ_CHECK(static_cast<uint32_t>(GetLong(tags, ZUB_TAG_HEIGHT)) == hdr.height, "height tag %d",
               GetLong(tags, ZUB_TAG_HEIGHT));
    FUZZ_CHECK(bits == hdr.bitDepth && OneOf(bits, {1, 4, 8}), "bits %d", bits);
    FUZZ_CHECK(OneOf(hdr.colorType, {0, 2, 3, 4, 6}), "colour type %d", hdr.colorType);
    FUZZ_CHECK(bits == 8 || OneOf(hdr.colorType, {0, 3}), "%d bits for colour type %d", bits,
               hdr.colorType);
    FUZZ_CHECK(hdr.height > 0, "page of height 0");
    const bool rgb = hdr.colorType == 2 || hdr.colorType == 6;
    FUZZ_CHECK(samples == (rgb ? 3 : 1), "samples %d for colour type %d", samples, hdr.colorType);
    FUZZ_CHECK(OneOf(photometric, {0, 1, 2, 3}), "photometric %d", photometric);
    FUZZ_CHECK((photometric == 2) == rgb, "photometric %d for colour type %d", photometric,
               hdr.colorType);
    if (Tag map = TagsFind(tags, ZUB_TAG_COLOR_MAP)) {
        const int32_t n = TagValueCount(map);
        FUZZ_CHECK(n >= 0 && n % 3 == 0, "colour map of %d values", n);
        if (n > 0) {
            uint16_t last = 0;
            FUZZ_CHECK(ZubPngPageGetData(page, map, n - 1, DUV_SHORT, 1, &last) == 0,
                       "last colour map value unreadable");
            FUZZ_CHECK(last % 257 == 0, "colour map value %u is not a byte times 257", last);
        }
    }
    int32_t x = 0;
    for (uint32_t res : {ZUB_TAG_X_RESOLUTION, ZUB_TAG_Y_RESOLUTION})
        if (Tag t = TagsFind(tags, res)) {
            uint32_t rational[2] = {0, 0};
            FUZZ_CHECK(TagGetValues(t, 0, DUV_RATIONAL, 1, rational) == 0, "resolution unreadable");
            FUZZ_CHECK(rational[0] > 0 && rational[0] <= 0xFFFF && rational[1] == 1,
                       "resolution %u/%u", rational[0], rational[1]);
            ++x;
        }
    FUZZ_CHECK(x == 0 || x == 2, "only one resolution tag");
}

// The bytes of an ASCII tag, or empty when absent.
std::vector<uint8_t> TagBytes(TagSet tags, uint32_t number)
{
    Tag t = TagsFind(tags, number);
    const int32_t n = t ? TagValueCount(t) : 0;
    std::vector<uint8_t> b(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0)
        FUZZ_CHECK(TagGetValues(t, 0, DUV_ASCII, n, b.data()) == 0, "tag %u unreadable", number);
    return b;
}

void CheckMetadata(TagSet tags, bool asked)
{
    static const uint32_t kMetaTags[] = {ZUB_TAG_TEXT, ZUB_TAG_ICC_PROFILE, ZUB_TAG_ICC_NAME, ZUB_TAG_SRGB_INTENT,
                                         ZUB_TAG_GAMMA, ZUB_TAG_PNG_TIME, ZUB_TAG_PNG_CHUNKS,
                                         ZUB_TAG_METADATA_WARNINGS, ZUB_TAG_WHITE_POINT};
    if (!asked) {
        for (uint32_t n : kMetaTags)
            FUZZ_CHECK(TagsFind(tags, n) == nullptr, "tag %u without the request", n);
        return;
    }
    size_t total = 0;
    // Text records: form 0-4, then four NUL-ended parts; keywords 1-79 bytes (UTF-8 of Latin-1).
    const std::vector<uint8_t> text = TagBytes(tags, ZUB_TAG_TEXT);
    for (size_t i = 0; i < text.size();) {
        FUZZ_CHECK(text[i] >= 1 && text[i] <= 4, "text record form %u", text[i]);
        ++i;
        for (int part = 0; part < 4; ++part) {
            const size_t start = i;
            while (i < text.size() && text[i] != 0)
                ++i;
            FUZZ_CHECK(i < text.size(), "text record cut in part %d", part);
            if (part == 0)
                FUZZ_CHECK(i - start >= 1 && i - start <= 158, "keyword of %zu bytes", i - start);
            if (part == 3)
                FUZZ_CHECK(i - start <= (1u << 20) * 2, "text of %zu bytes", i - start);
            ++i;
        }
    }
    total += text.size();
    // Pass-through records: where, type, length, data.
    const std::vector<uint8_t> chunks = TagBytes(tags, ZUB_TAG_PNG_CHUNKS);
    for (size_t i = 0; i < chunks.size();) {
        FUZZ_CHECK(chunks.size() - i >= 9 && chunks[i] <= 1, "pass-through record head");
        const uint32_t n = fuzzio::Be32(&chunks[i + 5]);
        FUZZ_CHECK(n <= (1u << 20) && n <= chunks.size() - i - 9, "pass-through record of %u bytes", n);
        i += 9 + n;
    }
    total += chunks.size();
    const std::vector<uint8_t> icc = TagBytes(tags, ZUB_TAG_ICC_PROFILE);
    FUZZ_CHECK(icc.empty() || (icc.size() >= 132 && icc.size() <= (1u << 20) && fuzzio::Be32(icc.data()) == icc.size()),
               "profile of %zu bytes", icc.size());
    total += icc.size();
    FUZZ_CHECK(total <= (9u << 20), "%zu bytes of metadata", total);
    const std::vector<uint8_t> warn = TagBytes(tags, ZUB_TAG_METADATA_WARNINGS);
    FUZZ_CHECK(warn.empty() || warn.back() == 0, "warnings not terminated");
}

struct Reader {
    PngPage* page = nullptr;
    int64_t delivered = 0;
    bool done = false;
    std::vector<uint8_t> bytes;  // what the counted calls delivered
};

// One host read call; false once the page has nothing more to give.
bool ReadOnce(PngDoc* doc, Reader& r, int32_t size, int64_t perRow)
{
    if (r.done)
        return false;
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    const int32_t got = ZubPngPageRead(r.page, buffer, size);
    if (got > 0)
        r.bytes.insert(r.bytes.end(), buffer, buffer + got);
    std::free(buffer);
    if (got < 0) {
        FUZZ_CHECK(got == -1, "page read gave %d", got);
        const int32_t e = ZubPngError(doc);
        FUZZ_CHECK(OneOf(e, {ZUB_ERR_END_OF_DATA, ZUB_ERR_SEEK, ZUB_ERR_NOT_PNG, ZUB_ERR_SHORT_READ,
                             ZUB_ERR_FAILED}),
                   "page read failed with last error %d", e);
        r.done = true;
        return false;
    }
    FUZZ_CHECK(got <= size, "read %d of %d", got, size);
    r.delivered += got;
    if (got < size) {
        FUZZ_CHECK(r.delivered % perRow == 0, "short read ends inside a row: %lld bytes of rows of %lld",
                   static_cast<long long>(r.delivered), static_cast<long long>(perRow));
        // The image has ended: the next call must say so.
        uint8_t probe;
        FUZZ_CHECK(ZubPngPageRead(r.page, &probe, 1) == -1 && ZubPngError(doc) == ZUB_ERR_END_OF_DATA,
                   "read after the end did not fail with -4522");
        r.done = true;
        return false;
    }
    r.done = r.delivered >= kMaxDelivered;
    return !r.done;
}

int32_t OpenPage(PngDoc* doc, PngPage** page, int32_t index)
{
    const int32_t r = ZubPngPageOpen(doc, page, index, ZUB_PAGE_READ);
    FUZZ_CHECK(OneOf(r, {0, ZUB_ERR_PAGE_INDEX, ZUB_ERR_PAGE_COUNT, ZUB_ERR_NO_MEMORY, ZUB_ERR_NOT_PNG,
                         ZUB_ERR_BIT_DEPTH, ZUB_ERR_SHORT_READ, ZUB_ERR_SEEK, ZUB_ERR_FAILED,
                         ZUB_ERR_INVALID}),
               "page open gave %d", r);
    if (r != 0)
        FUZZ_CHECK(ZubPngError(doc) == r || OneOf(r, {ZUB_ERR_PAGE_INDEX, ZUB_ERR_PAGE_COUNT}),
                   "page open gave %d but recorded %d", r, ZubPngError(doc));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kTrailer)
        return 0;
    const Config cfg = ParseConfig(data + size - kTrailer);
    fuzzio::MemFs fs;
    fs.Put("doc.png", data, size - kTrailer);
    const std::vector<uint8_t>& bytes = *fs.Get("doc.png");
    fuzzio::MemFs::Scope scope(&fs);

    PngDoc* doc = nullptr;
    FUZZ_CHECK(ZubPngNew(&doc) == 0, "instance");
    const IOFns table = fuzzio::MemFs::Table();
    ZubPngSetIOFns(doc, &table);
    fuzzio::PutName(ZubPngDocTags(doc), "doc.png");
    if (cfg.metadata) {
        Tag want = TagNew(ZUB_TAG_READ_METADATA, DUV_LONG, 0);
        FUZZ_CHECK(want && TagsAdd(ZubPngDocTags(doc), want) == 0 && TagPutValue(want, 1) == 0, "request tag");
    }
    fs.Plan(cfg.fault);

    const int32_t opened = ZubPngDocOpen(doc);
    FUZZ_CHECK(OneOf(opened, {0, ZUB_ERR_SHORT_READ, ZUB_ERR_NOT_PNG, ZUB_ERR_SEEK}), "doc open gave %d",
               opened);
    if (opened == 0) {
        FUZZ_CHECK(ZubPngDocPageCount(doc) == 1, "page count");
        Reader a, b;
        if (OpenPage(doc, &a.page, 0) == 0) {
            FUZZ_CHECK(bytes.size() >= 33, "page opened on a %zu-byte document", bytes.size());
            const Header hdr = HeaderOf(bytes);
            CheckTags(a.page, hdr);
            CheckMetadata(ZubPngPageTags(a.page), cfg.metadata);
            const int64_t perRow = fuzzio::DeliveredRowBytes(hdr.colorType, hdr.bitDepth, hdr.width);
            // A reset zero-fills the prior row and a second page takes two more
            // row buffers: both are fair for rows of any size, but cost
            // gigabytes of touched memory on the widest ones.
            const bool cheapRows = perRow <= kMaxDelivered;
            if (cfg.secondPage && cheapRows && OpenPage(doc, &b.page, 1) == 0)
                CheckTags(b.page, hdr);
            int calls = 0;
            bool more = ReadOnce(doc, a, cfg.sizes[0], perRow);
            if (cfg.resetAfterFirst && cheapRows)
                FUZZ_CHECK(ZubPngPageReset(a.page) == 0, "reset");
            if (cfg.reopenAfterFirst) {
                FUZZ_CHECK(ZubPngPageClose(a.page) == 0, "close of a read page");
                a = Reader{};
                more = OpenPage(doc, &a.page, 0) == 0;
            }
            while ((more || (b.page && !b.done)) && ++calls < kMaxCalls) {
                more = a.page && ReadOnce(doc, a, cfg.sizes[calls & 1], perRow);
                if (b.page)
                    ReadOnce(doc, b, cfg.sizes[(calls + 1) & 1], perRow);
            }
        }
        // Two pages on one document read independently: whatever both
        // delivered agrees (unless the first was reset, which drops bytes).
        if (b.page && !cfg.resetAfterFirst) {
            const size_t common = std::min(a.bytes.size(), b.bytes.size());
            FUZZ_CHECK(std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(common), b.bytes.begin()),
                       "two pages of one document delivered different bytes");
        }
        // The second page is left for the document close to release.
        if (a.page)
            FUZZ_CHECK(ZubPngPageClose(a.page) == 0, "close of a read page");
    }
    FUZZ_CHECK(ZubPngDocClose(doc) == 0, "doc close");
    FUZZ_CHECK(ZubPngFree(doc) == 0, "free");
    FUZZ_CHECK(fs.OpenHandles() == 0, "%d stream(s) left open", fs.OpenHandles());
    return 0;
}
