// The PNG writer: signature, IHDR, PLTE, pHYs, one IDAT chunk whose length
// is patched at close, IEND.  Rows are stored with filter type 0 unless the
// page's ZUB_TAG_ROW_FILTER asks for another filter or the adaptive choice.
//
// Life of a page for writing:
//
// | state          | entered by                       | the next write / the close        |
// |----------------|----------------------------------|-----------------------------------|
// | fresh          | page open (headerWritten 0)      | reads and checks the tags, writes |
// |                | a header write that failed       | the header, then gathers rows     |
// | header written | the first write that succeeded   | gathers rows / finishes the file  |
// | failed         | row buffer, stream or data write | -1 / releases, writes nothing     |
//
// Decisions:
// - Every tag the header needs is read and checked before the first byte
//   is written: width and height 1 to 2^31 - 1, samples per pixel 1 or 3,
//   a bit depth PNG allows for the colour type (grey 1, 2, 4, 8, 16; RGB 8,
//   16; palette 1, 2, 4, 8; grey+alpha and RGBA 8), the row size (above 2^31 - 1 bytes: -4500),
//   the colour map and the resolutions.  A refused header leaves the file
//   untouched; IHDR and the row data always agree.
// - Alpha is opt-in: samples 2 or 4 write colour types 4 and 6 only when
//   the instance's ZUB_TAG_WRITE_OPTIONS holds ZUB_WRITE_ALPHA and the page's
//   tag 338 is 2 (unassociated alpha); otherwise they are refused with
//   -4453 as ever.  Unknown option bits fail the first write with -4501.
//   The rows take the same filters and deflate paths as every other format.
// - The whole value of tag 258 is checked, so 264 is not taken for 8.
// - Photometric 3 writes PLTE of 2^bits entries: the palette of a colour
//   type 3 image, or a suggested palette of an 8-bit RGB image.  16-bit RGB
//   would ask for 65,536 entries, more than PNG allows, and gets none.
// - Resolution: a zero denominator means 72 dots per inch; pixels per metre
//   are capped at 2^31 - 1, the largest a PNG number may hold.
// - The row buffer is obtained before anything is written; without it the
//   page fails (-4500) and can only be closed.
// - Whole rows the caller hands over in one piece go to the deflate stream
//   straight from the caller's buffer; only pieces of rows are gathered.
// - A close that cannot finish a valid file (no whole row ever compressed,
//   the header never written, or an earlier failure) writes nothing more,
//   never touches the signature or header chunks, and fails with -1.
// - A close after fewer rows than the height still finishes the file, but
//   fails with -1 and ZUB_ERR_INCOMPLETE: decoders refuse such a file, so
//   the host must not take it for a complete one.
// - A write on a page for reading, or with a negative count: -4501, and
//   nothing changes.
// - Row filters (rowfilter.h) are opt-in: without the tag, or with 0, rows
//   take the same path as ever and the file is the same byte for byte.  A
//   value outside 0..5 fails the first write with -4501 before anything is
//   written.  Adaptive keeps None for palette images and pixels smaller
//   than a byte, where differences of neighbours mean nothing to deflate.
// - A filtering page keeps the raw row above in filterRows, followed by one
//   work row for a fixed filter or two for the adaptive choice; filterMode
//   holds the mode.  The filtered row goes to the same deflate stream as
//   filter 0's rows: its filter byte, then its bytes.  Such a page's stream
//   uses the deflate parse for filtered rows (kDeflateParseFiltered).
// - ZUB_TAG_DEFLATE_ENGINE 1 (opt-in like the filters; absent or 0 changes
//   nothing) gives the page's stream the compact parse, whatever the filter
//   mode; a value other than 0 or 1 fails the first write with -4501.  With
//   adaptive filters the page holds its first rows (trialRows) until the
//   filter trial (filter_trial.h) has chosen filter 0 or adaptive for the
//   image; a close before it has run runs it on the rows held.
#include <cstring>

#include "checked.h"
#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/filter_trial.h"
#include "png/metadata.h"
#include "png/pngcrc.h"
#include "png/pngdoc.h"
#include "png/png_constants.h"
#include "png/rowfilter.h"
#include "png/rowgeometry.h"
#include "png/writepage.h"

namespace {

constexpr uint32_t kDefaultDpi = 72;
constexpr uint32_t kMaxPngNumber = 0x7FFFFFFF;

// Everything the header chunks say, read from the tags before writing.
struct HeaderPlan {
    uint32_t width;
    uint32_t height;
    uint8_t bitDepth;
    uint8_t colorType;
    int32_t samples;
    int32_t rowBytes;
    uint32_t paletteEntries;         // 0: no PLTE
    uint8_t palette[3 * kMaxPaletteEntries];
    bool hasPhys;
    uint32_t xPpm, yPpm;             // pixels per metre
    int32_t filterMode;              // 0..4 that filter on every row, 5 adaptive
    int32_t threads;                 // blocks compressed at once; 0: the stream's default
    int32_t compression;             // ZUB_COMPRESSION_*: the deflate engine
};

constexpr int32_t kWriteOptionsKnown = ZUB_WRITE_ALPHA;
constexpr int32_t kUnassociatedAlpha = 2;  // tag 338's value for an alpha sample

bool IsAllowedWriteDepth(uint8_t colorType, int32_t bits)
{
    switch (colorType) {
    case 0: return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    case 2: return bits == 8 || bits == 16;
    case 3: return bits == 1 || bits == 2 || bits == 4 || bits == 8;
    case 4:
    case 6: return bits == 8;
    default: return false;
    }
}

// A value of tag `number` looked up in the page's set: the tag's value, or
// `absent` when the set has no such tag.
int32_t LookUpValue(PngPage* page, uint32_t number, int32_t absent, int32_t* value)
{
    Tag tag = TagsFind(page->tags, number);
    if (!tag) {
        *value = absent;
        return 0;
    }
    return TagGetValue(tag, value);
}

// Dots per inch from a resolution tag, as pixels per metre.  False when the
// tag cannot be read.
bool ReadPpm(Tag tag, uint32_t* ppm)
{
    uint32_t rational[2] = {0, 0};
    if (TagGetValues(tag, 0, DUV_RATIONAL, 1, rational) != 0)
        return false;
    const uint64_t dpi = rational[1] ? rational[0] / rational[1] : kDefaultDpi;
    const uint64_t v = dpi * 3937 / 100;
    *ppm = v > kMaxPngNumber ? kMaxPngNumber : static_cast<uint32_t>(v);
    return true;
}

// The instance's writing options (tag 2334): 0 when absent or unreadable.
int32_t WriteOptions(const PngPage* page)
{
    int32_t v = 0;
    if (TagGetValue(TagsFind(page->doc->tags, ZUB_TAG_WRITE_OPTIONS), &v) != 0)
        return 0;
    return v;
}

// The colour type of an alpha page: samples 2 or 4 whose extra sample tag
// 338 says unassociated alpha, on an instance that asked for alpha writing.
// 0 with *colorType set, or the refusal a page without the opt-in gets.
int32_t AlphaColorType(PngPage* page, int32_t samples, int32_t photometric, uint8_t* colorType)
{
    const int32_t options = WriteOptions(page);
    if (!(options & ZUB_WRITE_ALPHA))
        return ZUB_ERR_NOT_PNG;
    int32_t extra = 0;
    if (LookUpValue(page, ZUB_TAG_EXTRA_SAMPLES, 0, &extra) != 0 || extra != kUnassociatedAlpha)
        return ZUB_ERR_NOT_PNG;
    // Grey with alpha has no palette, not even a suggested one.
    if (samples == 2 && photometric == 3)
        return ZUB_ERR_NOT_PNG;
    *colorType = samples == 2 ? 4 : 6;
    return 0;
}

int32_t PlanHeader(PngPage* page, HeaderPlan* plan)
{
    int32_t width = 0, height = 0, bits = 0, samples = 0, photometric = 0, filterMode = 0;
    // Unknown writing options refuse the page before anything is written,
    // as a bad row filter value does.
    if (WriteOptions(page) & ~kWriteOptionsKnown)
        return ZUB_ERR_INVALID;
    if (int32_t r = TagGetValue(page->widthTag, &width))
        return r;
    if (int32_t r = TagGetValue(page->heightTag, &height))
        return r;
    if (int32_t r = TagGetValue(page->bitsTag, &bits))
        return r;
    if (int32_t r = LookUpValue(page, ZUB_TAG_SAMPLES_PER_PIXEL, 1, &samples))
        return r;
    if (int32_t r = LookUpValue(page, ZUB_TAG_PHOTOMETRIC, 0, &photometric))
        return r;
    if (int32_t r = LookUpValue(page, ZUB_TAG_ROW_FILTER, kFilterNone, &filterMode))
        return r;
    if (filterMode < kFilterNone || filterMode > kFilterModeAdaptive)
        return ZUB_ERR_INVALID;
    if (int32_t r = LookUpValue(page, ZUB_TAG_THREADS, 0, &plan->threads))
        return r;
    if (TagsFind(page->tags, ZUB_TAG_THREADS) && plan->threads < 1)
        return ZUB_ERR_INVALID;
    if (int32_t r = LookUpValue(page, ZUB_TAG_DEFLATE_ENGINE, ZUB_COMPRESSION_DEFAULT, &plan->compression))
        return r;
    if (plan->compression != ZUB_COMPRESSION_DEFAULT && plan->compression != ZUB_COMPRESSION_COMPACT)
        return ZUB_ERR_INVALID;

    if (samples == 3)
        plan->colorType = 2;
    else if (samples == 1)
        plan->colorType = photometric == 3 ? 3 : 0;
    else if (samples == 2 || samples == 4) {
        if (int32_t r = AlphaColorType(page, samples, photometric, &plan->colorType))
            return r;
    } else
        return ZUB_ERR_NOT_PNG;
    if (!IsAllowedWriteDepth(plan->colorType, bits))
        return ZUB_ERR_BIT_DEPTH;
    if (width <= 0 || height <= 0)
        return ZUB_ERR_NOT_PNG;
    plan->width = static_cast<uint32_t>(width);
    plan->height = static_cast<uint32_t>(height);
    plan->bitDepth = static_cast<uint8_t>(bits);
    plan->samples = samples;
    if (int32_t r = RowBytes(plan->bitDepth, plan->width, static_cast<uint32_t>(samples),
                             &plan->rowBytes))
        return r;

    plan->paletteEntries = 0;
    if (photometric == 3 && (1u << plan->bitDepth) <= kMaxPaletteEntries) {
        const uint32_t n = 1u << plan->bitDepth;
        uint16_t map[3 * kMaxPaletteEntries];
        if (int32_t r = TagGetValues(page->colorMapTag, 0, DUV_SHORT, static_cast<int32_t>(3 * n), map))
            return r;
        for (uint32_t i = 0; i < n; ++i) {
            plan->palette[3 * i] = static_cast<uint8_t>(map[i] >> 8);
            plan->palette[3 * i + 1] = static_cast<uint8_t>(map[n + i] >> 8);
            plan->palette[3 * i + 2] = static_cast<uint8_t>(map[2 * n + i] >> 8);
        }
        plan->paletteEntries = n;
    }
    plan->hasPhys = ReadPpm(page->xResTag, &plan->xPpm) && ReadPpm(page->yResTag, &plan->yPpm);
    if (filterMode == kFilterModeAdaptive && (plan->colorType == 3 || plan->bitDepth < 8))
        filterMode = kFilterNone;
    plan->filterMode = filterMode;
    return 0;
}

int32_t DocWrite(PngDoc* doc, const uint8_t* bytes, uint16_t length)
{
    int32_t end = 0;
    if (!doc->io.Write || doc->filePos < 0 || !CheckedAdd<int32_t>(doc->filePos, length, &end) ||
        doc->io.Write(doc->handle, bytes, length) != 0) {
        doc->filePos = -1;
        return ZUB_ERR_PNG_WRITE;
    }
    doc->filePos = end;
    if (end > doc->fileEnd)
        doc->fileEnd = end;
    return 0;
}

int32_t DocWriteCrc(PngDoc* doc, const uint8_t* bytes, uint16_t length, uint32_t* crc)
{
    *crc = Crc32Update(*crc, bytes, length);
    return DocWrite(doc, bytes, length);
}

// One whole chunk (length, type, data, CRC) in one write.
int32_t WriteChunk(PngDoc* doc, uint32_t type, const uint8_t* data, uint32_t length)
{
    uint8_t chunk[12 + 3 * kMaxPaletteEntries];
    StoreBe32(chunk, length);
    StoreBe32(chunk + 4, type);
    if (length)
        std::memcpy(chunk + 8, data, length);
    StoreBe32(chunk + 8 + length, ~Crc32Update(kCrcStart, chunk + 4, 4 + length));
    return DocWrite(doc, chunk, static_cast<uint16_t>(12 + length));
}

// Serialised chunks, in pieces DocWrite takes.
int32_t WriteBytes(PngDoc* doc, const ByteBuf& bytes)
{
    constexpr uint32_t kPiece = 32768;
    for (uint32_t at = 0; at < bytes.size;) {
        const uint32_t n = bytes.size - at < kPiece ? bytes.size - at : kPiece;
        if (int32_t r = DocWrite(doc, bytes.data + at, static_cast<uint16_t>(n)))
            return r;
        at += n;
    }
    return 0;
}

int32_t WriteSignature(PngDoc* doc)
{
    // The slot's own code for a failed seek; -4517 for one that lands elsewhere.
    const int32_t at = DocSeek(doc, 0, kOriginStart);
    if (at < 0)
        return at;
    if (at != 0)
        return ZUB_ERR_SEEK;
    return DocWrite(doc, kPngSignature, kSignatureSize);
}

int32_t WriteIhdr(PngDoc* doc, const HeaderPlan& plan)
{
    doc->width = static_cast<int32_t>(plan.width);
    doc->height = plan.height;
    doc->bitDepth = plan.bitDepth;
    doc->colorType = plan.colorType;
    uint8_t data[kIhdrLength] = {};
    StoreBe32(data, plan.width);
    StoreBe32(data + 4, plan.height);
    data[8] = plan.bitDepth;
    data[9] = plan.colorType;  // compression, filter and interlace methods stay 0
    return WriteChunk(doc, kChunkIhdr, data, kIhdrLength);
}

int32_t WritePlte(PngDoc* doc, const HeaderPlan& plan)
{
    if (plan.paletteEntries == 0)
        return 0;
    return WriteChunk(doc, kChunkPlte, plan.palette, 3 * plan.paletteEntries);
}

int32_t WritePhys(PngDoc* doc, const HeaderPlan& plan)
{
    if (!plan.hasPhys)
        return 0;
    uint8_t data[kPhysLength];
    StoreBe32(data, plan.xPpm);
    StoreBe32(data + 4, plan.yPpm);
    data[8] = 1;  // unit: the metre
    return WriteChunk(doc, kChunkPhys, data, kPhysLength);
}

// The raw row above (zeros for the first row) and the work rows of a
// filtering page; nothing for filter 0.  0 or ZUB_ERR_NO_MEMORY, which stops
// the page as a missing row buffer does.
int32_t AllocateFilterRows(PngWritePage* page, int32_t mode, int32_t rowBytes)
{
    MemFree(page->filterRows);
    page->filterRows = nullptr;
    page->filterMode = static_cast<uint8_t>(mode);
    if (mode == kFilterNone)
        return 0;
    const uint32_t rows = mode == kFilterModeAdaptive ? 3 : 2;
    uint32_t size = 0;
    if (CheckedMul<uint32_t>(rows, static_cast<uint32_t>(rowBytes), &size))
        page->filterRows = static_cast<uint8_t*>(MemAlloc(size, kMemZeroFill));
    if (!page->filterRows) {
        page->failure = ZUB_ERR_NO_MEMORY;
        page->doc->lastError = ZUB_ERR_NO_MEMORY;
        return ZUB_ERR_NO_MEMORY;
    }
    return 0;
}

// Signature, header chunks and the IDAT header with a provisional length.
// On success the page can take rows.
int32_t WriteHeader(PngWritePage* page)
{
    PngDoc* doc = page->doc;
    HeaderPlan plan;
    if (int32_t r = PlanHeader(page, &plan))
        return r;

    MemFree(page->curRow);
    page->curRow = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(plan.rowBytes), kMemZeroFill));
    if (!page->curRow) {
        page->failure = ZUB_ERR_NO_MEMORY;
        doc->lastError = ZUB_ERR_NO_MEMORY;
        return ZUB_ERR_NO_MEMORY;
    }
    page->rowBytes = plan.rowBytes;
    page->samplesPerPixel = plan.samples;
    page->rowFill = 0;
    if (int32_t r = AllocateFilterRows(page, plan.filterMode, plan.rowBytes))
        return r;
    // The compact engine's adaptive mode holds the first rows for the trial.
    if (plan.compression == ZUB_COMPRESSION_COMPACT && plan.filterMode == kFilterModeAdaptive) {
        page->trialRowCount = FilterTrialRows(plan.rowBytes, plan.height);
        page->trialHeld = 0;
        page->trialRows =
            static_cast<uint8_t*>(MemAlloc(page->trialRowCount * static_cast<uint32_t>(plan.rowBytes), 0));
        if (!page->trialRows) {
            page->failure = ZUB_ERR_NO_MEMORY;
            doc->lastError = ZUB_ERR_NO_MEMORY;
            return ZUB_ERR_NO_MEMORY;
        }
    }
    // Filtered rows get the parse made for them; filter 0 keeps the default;
    // the compact engine takes every filter mode.
    const int32_t parse = plan.compression == ZUB_COMPRESSION_COMPACT ? kDeflateParseCompact
                          : plan.filterMode != kFilterNone            ? kDeflateParseFiltered
                                                                      : kDeflateParseGreedy;
    if (parse != kDeflateParseGreedy && DeflateSetParse(&page->zip, parse) != 0)
        return ZUB_ERR_FAILED;
    // The page's own thread count; without the tag the stream keeps the
    // process default it began with.
    if (int32_t r = plan.threads > 0 ? DeflateSetThreads(&page->zip, plan.threads) : 0) {
        if (r != ZUB_ERR_NO_MEMORY)
            return ZUB_ERR_FAILED;
        page->failure = ZUB_ERR_NO_MEMORY;
        doc->lastError = ZUB_ERR_NO_MEMORY;
        return ZUB_ERR_NO_MEMORY;
    }

    // Metadata chunks are planned (and refused) before the first byte too.
    MetaWritePlan meta;
    if (int32_t r = PlanMetadataChunks(page, plan.colorType, plan.paletteEntries, &meta))
        return r;
    int32_t r = 0;
    if ((r = WriteSignature(doc)) || (r = WriteIhdr(doc, plan)) ||
        (r = WriteBytes(doc, meta.beforePlte)) || (r = WritePlte(doc, plan)) ||
        (r = WriteBytes(doc, meta.afterPlte)) || (r = WritePhys(doc, plan)) ||
        (r = WriteBytes(doc, meta.beforeIdat))) {
        FreeWritePlan(&meta);
        return r;
    }
    FreeWritePlan(&meta);
    page->idatStart = doc->filePos;
    uint8_t idatHeader[8];
    StoreBe32(idatHeader, 0);
    StoreBe32(idatHeader + 4, kChunkIdat);
    if ((r = DocWrite(doc, idatHeader, sizeof idatHeader)))
        return r;
    page->crc = Crc32Update(kCrcStart, idatHeader + 4, 4);
    doc->headerWritten = 1;
    page->streamPos = doc->filePos;
    return 0;
}

// Feeds bytes to the deflate stream and writes every full output window
// into the IDAT chunk; finishing ends the stream and writes the rest.
// 0, ZUB_ERR_PNG_WRITE (recorded in lastError) or ZUB_ERR_FAILED.
int32_t DeflateToIdat(PngWritePage* page, const uint8_t* bytes, int32_t length, bool finishing)
{
    PngDoc* doc = page->doc;
    DeflateSetInput(&page->zip, bytes, length);
    bool retried = false;
    for (;;) {
        const int run = DeflateRun(&page->zip);
        if (run == ZIP_NEED_INPUT) {
            if (!finishing)
                return 0;
            // A need for input owed from the block before comes once; the
            // empty window then ends the stream.
            if (retried)
                return ZUB_ERR_FAILED;
            retried = true;
            continue;
        }
        if (run != ZIP_OUTPUT_FULL && !(run == ZIP_STREAM_END && finishing))
            return ZUB_ERR_FAILED;
        const int32_t n = static_cast<int32_t>(page->zip.outNext - page->zip.outStart);
        if (n > 0) {
            if (DocWriteCrc(doc, page->outBuf, static_cast<uint16_t>(n), &page->crc) != 0) {
                doc->lastError = ZUB_ERR_PNG_WRITE;
                return ZUB_ERR_PNG_WRITE;
            }
            page->idatWritten += n;
        }
        if (run == ZIP_STREAM_END)
            return 0;
        DeflateSetOutput(&page->zip, page->outBuf, page->outBufSize);
    }
}

int32_t CompressFilteredRow(PngWritePage* page, const uint8_t* row)
{
    const size_t length = static_cast<size_t>(page->rowBytes);
    uint8_t* prior = page->filterRows;
    const FilteredRow out =
        FilterForMode(page->filterMode, row, prior, length,
                      FilterDistance(page->doc->bitDepth, static_cast<uint32_t>(page->samplesPerPixel)),
                      prior + length);
    if (int32_t r = DeflateToIdat(page, &out.type, 1, false))
        return r;
    if (int32_t r = DeflateToIdat(page, out.bytes, page->rowBytes, false))
        return r;
    std::memcpy(prior, row, length);
    if (page->rowsWritten < page->doc->height)
        ++page->rowsWritten;
    return 0;
}

int32_t CompressRow(PngWritePage* page, const uint8_t* row);

// Runs the filter trial on the rows held, sets the page's mode and
// compresses them.  0, -4500 or a stream failure.
int32_t FinishTrial(PngWritePage* page)
{
    uint8_t* held = page->trialRows;
    int32_t mode = kFilterModeAdaptive;
    const size_t distance = FilterDistance(page->doc->bitDepth, static_cast<uint32_t>(page->samplesPerPixel));
    if (int32_t r = ChooseFilterByTrial(held, page->trialHeld, page->rowBytes, distance, &mode))
        return r;
    page->filterMode = static_cast<uint8_t>(mode);
    page->trialRows = nullptr;  // the rows below go to the stream
    int32_t r = 0;
    for (uint32_t y = 0; y < page->trialHeld && r == 0; ++y)
        r = CompressRow(page, held + size_t(y) * size_t(page->rowBytes));
    MemFree(held);
    return r;
}

int32_t CompressRow(PngWritePage* page, const uint8_t* row)
{
    if (page->trialRows) {
        std::memcpy(page->trialRows + size_t(page->trialHeld) * size_t(page->rowBytes), row,
                    static_cast<size_t>(page->rowBytes));
        return ++page->trialHeld == page->trialRowCount ? FinishTrial(page) : 0;
    }
    if (page->filterMode != kFilterNone)
        return CompressFilteredRow(page, row);
    if (int32_t r = DeflateToIdat(page, &kFilterNone, 1, false))
        return r;
    if (int32_t r = DeflateToIdat(page, row, page->rowBytes, false))
        return r;
    if (page->rowsWritten < page->doc->height)
        ++page->rowsWritten;
    return 0;
}

// A failed stream or data write stops the page; lastError keeps a write's
// -4512, anything else is -1.
int32_t FailPage(PngWritePage* page, int32_t code)
{
    page->failure = code == ZUB_ERR_PNG_WRITE ? ZUB_ERR_PNG_WRITE : ZUB_ERR_FAILED;
    page->doc->lastError = page->failure;
    return ZUB_ERR_FAILED;
}

}  // namespace

int32_t CloseWritePage(PngWritePage* page)
{
    PngDoc* doc = page->doc;
    if (page->failure) {
        doc->lastError = page->failure;
        return ZUB_ERR_FAILED;
    }
    if (!doc->headerWritten || (page->rowsWritten == 0 && page->trialHeld == 0)) {
        doc->lastError = ZUB_ERR_FAILED;
        return ZUB_ERR_FAILED;
    }
    if (!DocSeekTo(doc, page->streamPos)) {
        doc->lastError = ZUB_ERR_SEEK;
        return ZUB_ERR_SEEK;
    }
    // Fewer rows than the trial takes: it runs on those.
    if (page->trialRows && page->trialHeld > 0) {
        if (int32_t r = FinishTrial(page))
            return FailPage(page, r);
    }
    if (int32_t r = DeflateToIdat(page, nullptr, 0, true))
        return FailPage(page, r);

    uint8_t tail[16];
    StoreBe32(tail, ~page->crc);
    StoreBe32(tail + 4, 0);
    StoreBe32(tail + 8, kChunkIend);
    StoreBe32(tail + 12, ~Crc32Update(kCrcStart, tail + 8, 4));
    if (int32_t r = DocWrite(doc, tail, sizeof tail))
        return r;

    if (!DocSeekTo(doc, page->idatStart)) {
        doc->lastError = ZUB_ERR_SEEK;
        return ZUB_ERR_SEEK;
    }
    uint8_t idatHeader[8];
    StoreBe32(idatHeader, static_cast<uint32_t>(page->idatWritten));
    StoreBe32(idatHeader + 4, kChunkIdat);
    if (int32_t r = DocWrite(doc, idatHeader, sizeof idatHeader))
        return r;
    doc->pageWritten = 1;
    if (page->rowsWritten < doc->height) {
        doc->lastError = ZUB_ERR_INCOMPLETE;
        return ZUB_ERR_FAILED;
    }
    return 0;
}

extern "C" int32_t ZubPngPageWrite(PngPage* any, const void* buffer, int32_t count)
{
    if (!any)
        return ZUB_ERR_INVALID;
    PngDoc* doc = any->doc;
    if (!IsWritePage(any) || count < 0 || (!buffer && count > 0)) {
        doc->lastError = ZUB_ERR_INVALID;
        return ZUB_ERR_INVALID;
    }
    auto* page = static_cast<PngWritePage*>(any);
    if (page->failure) {
        doc->lastError = page->failure;
        return ZUB_ERR_FAILED;
    }
    const int32_t before = page->idatWritten;
    if (!doc->headerWritten) {
        if (int32_t r = WriteHeader(page))
            return r;
    }
    // The page's own position: a read page on the same document moves filePos.
    // A seek that does not land stops the page, as a failed write does: the
    // rows of this call are lost, so the file could never be complete.
    if (!DocSeekTo(doc, page->streamPos)) {
        doc->lastError = ZUB_ERR_SEEK;
        doc->filePos = -1;
        page->failure = ZUB_ERR_SEEK;
        return ZUB_ERR_FAILED;
    }

    const auto* src = static_cast<const uint8_t*>(buffer);
    const int32_t rowBytes = page->rowBytes;
    while (count > 0) {
        int32_t r = 0;
        if (page->rowFill == 0 && count >= rowBytes) {
            r = CompressRow(page, src);
            src += rowBytes;
            count -= rowBytes;
        } else {
            const int32_t m = count < rowBytes - page->rowFill ? count : rowBytes - page->rowFill;
            std::memcpy(page->curRow + page->rowFill, src, static_cast<size_t>(m));
            src += m;
            count -= m;
            page->rowFill += m;
            if (page->rowFill == rowBytes) {
                page->rowFill = 0;
                r = CompressRow(page, page->curRow);
            }
        }
        if (r != 0)
            return FailPage(page, r);
    }
    page->streamPos = doc->filePos;
    return page->idatWritten - before;
}
