// Page open: the chunk walk up to the first IDAT, the page's tags for
// reading and for writing, the page's buffers and its compression stream.
//
// The walk is one loop over chunk headers with one helper per chunk it
// reads; it never checks a CRC.  Everything it refuses is refused before the
// page is handed out, so the row decoder can trust rowBytes, bytesPerPixel
// and idatLeft.
//
// Decisions:
// - Width and height above 2^31 - 1 are refused (-4453): they are negative
//   as 32-bit signed numbers and would make every later size meaningless.
//   Height 0 is refused (-4453) as width 0 is: the page would have no rows.
// - Bit depth and colour type are tested together: RGB, grey with alpha and
//   RGB with alpha at 1 or 4 bits, which PNG forbids, are refused with the
//   bit depth code (-15001), as the writer refuses them.
// - A PLTE of more than 256 entries is refused (-4453), so the tag library
//   is never asked for more than 768 values.
// - A skipped chunk must land inside 2^31 - 1: its length plus the 4 CRC
//   bytes must fit the 32-bit seek offset and the position after it must
//   too, so the walk only ever moves forward (-4453 otherwise).  The same
//   limit holds for IDAT lengths, so idatLeft is never negative.
// - PLTE and pHYs are read with their CRC in one read; the palette goes to
//   tag 320 in one TagPutValues call.
// - A page for reading on a created document whose page is not yet written
//   is refused with -4401: there is nothing to read.
// - A page for writing gets no input buffer: the writer never reads.
#include <cstring>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/ihdr_rules.h"
#include "png/metadata.h"
#include "png/pngdoc.h"
#include "png/png_constants.h"
#include "png/readpage.h"
#include "png/rowgeometry.h"
#include "png/writepage.h"

namespace {

// Palette rule states: the walk follows the PLTE entries to recognise the
// two-entry palettes white, black and black, white.
constexpr int kPaletteStart = 3;
constexpr int kPaletteWhite = 4;          // one entry, white
constexpr int kPaletteBlack = 5;          // one entry, black
constexpr int kPaletteWhiteBlack = 6;     // white then black: grey, white is zero
constexpr int kPaletteBlackWhite = 7;     // black then white: grey, black is zero
constexpr int kPaletteOther = -1;         // anything else, for good

constexpr uint32_t kFlagBit4 = 0x4;       // flag bit cleared on every tag of a page for reading

int AdvancePalette(int state, uint8_t r, uint8_t g, uint8_t b)
{
    const bool white = r == 255 && g == 255 && b == 255;
    const bool black = r == 0 && g == 0 && b == 0;
    switch (state) {
    case kPaletteStart:
        return white ? kPaletteWhite : black ? kPaletteBlack : kPaletteOther;
    case kPaletteWhite:
        return black ? kPaletteWhiteBlack : kPaletteOther;
    case kPaletteBlack:
        return white ? kPaletteBlackWhite : kPaletteOther;
    default:
        return kPaletteOther;
    }
}

// IHDR: the 13 data bytes, judged by the shared rules; the document keeps
// the fields as far as they were read.
int32_t CheckIhdr(PngDoc* doc, const uint8_t* data)
{
    doc->width = static_cast<int32_t>(LoadBe32(data));
    doc->height = LoadBe32(data + 4);
    doc->bitDepth = data[8];
    const IhdrVerdict verdict = JudgeIhdr(data);
    if (verdict == IhdrVerdict::kDepthNotRead || verdict == IhdrVerdict::kDepthUnknown)
        return ZUB_ERR_BIT_DEPTH;
    doc->colorType = data[9];
    switch (verdict) {
    case IhdrVerdict::kReads: return 0;
    case IhdrVerdict::kDepthForColorType: return ZUB_ERR_BIT_DEPTH;
    default: return ZUB_ERR_NOT_PNG;
    }
}

int32_t ReadPlte(PngDoc* doc, PngPage* page, uint32_t length, int* palette)
{
    if (length % 3 != 0 || length > 3 * kMaxPaletteEntries)
        return ZUB_ERR_NOT_PNG;
    if (!page->colorMapTag) {
        if (int32_t r = GetOrAddTag(page->tags, &page->colorMapTag, ZUB_TAG_COLOR_MAP, DUV_SHORT))
            return r;
    }
    if (int32_t r = TagAlloc(page->colorMapTag, static_cast<int32_t>(length)))
        return r;
    uint8_t rgb[3 * kMaxPaletteEntries + 4];
    if (DocRead(doc, rgb, static_cast<uint16_t>(length + 4)) != 0)
        return ZUB_ERR_SHORT_READ;
    const uint32_t n = length / 3;
    uint16_t values[3 * kMaxPaletteEntries];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = rgb + 3 * i;
        *palette = AdvancePalette(*palette, e[0], e[1], e[2]);
        values[i] = static_cast<uint16_t>(e[0] * 257);
        values[n + i] = static_cast<uint16_t>(e[1] * 257);
        values[2 * n + i] = static_cast<uint16_t>(e[2] * 257);
    }
    if (n == 0)
        return 0;
    return TagPutValues(page->colorMapTag, 0, DUV_SHORT, static_cast<int32_t>(length), values);
}

// pHYs: pixels per metre to dots per inch, rounded, in 32-bit unsigned
// arithmetic; unit 0 keeps the numbers as they are.
int32_t ReadPhys(PngDoc* doc, PngReadPage* page, uint32_t length)
{
    if (length != kPhysLength)
        return ZUB_ERR_NOT_PNG;
    uint8_t data[kPhysLength + 4];
    if (DocRead(doc, data, sizeof data) != 0)
        return ZUB_ERR_SHORT_READ;
    const uint32_t x = LoadBe32(data);
    const uint32_t y = LoadBe32(data + 4);
    if (data[8] != 0) {
        page->xRes = static_cast<uint16_t>((x * 100u + 1967u) / 3937u);
        page->yRes = static_cast<uint16_t>((y * 100u + 1967u) / 3937u);
    } else {
        page->xRes = static_cast<uint16_t>(x);
        page->yRes = static_cast<uint16_t>(y);
    }
    return 0;
}

int32_t SkipChunk(PngDoc* doc, uint32_t length)
{
    if (length > kMaxChunkLength - 4)
        return ZUB_ERR_NOT_PNG;
    const int32_t step = static_cast<int32_t>(length + 4);
    int32_t target = 0;
    if (!CheckedAdd(doc->filePos, step, &target))
        return ZUB_ERR_NOT_PNG;
    if (DocSeek(doc, step, kOriginCurrent) != target)
        return ZUB_ERR_SEEK;
    return 0;
}

// The first IDAT: where the data starts, and the palette rule.
int32_t EnterIdat(PngDoc* doc, PngReadPage* page, uint32_t length, int palette)
{
    if (length > kMaxChunkLength)
        return ZUB_ERR_NOT_PNG;
    doc->dataStart = static_cast<uint32_t>(doc->filePos);
    page->restartPos = doc->filePos;
    page->idatLeft = static_cast<int32_t>(length);
    if (doc->bitDepth == 1 && doc->colorType == 3) {
        if (palette == kPaletteBlackWhite) {
            doc->colorType = 0;
        } else if (palette == kPaletteWhiteBlack) {
            doc->colorType = 0;
            doc->whiteIsZero = 1;
        }
    }
    return 0;
}

// Makes tag `number`, adds it to the page's set and stores one value (or one
// rational value/1).
int32_t AddReadTag(PngPage* page, Tag* keep, uint32_t number, int32_t type, int32_t value)
{
    Tag tag = TagNew(number, type, 0);
    if (!tag)
        return ZUB_ERR_FAILED;
    if (int32_t r = TagsAdd(page->tags, tag))
        return r;
    if (keep)
        *keep = tag;
    if (type == DUV_RATIONAL) {
        const uint32_t rational[2] = {static_cast<uint32_t>(value), 1};
        return TagPutValues(tag, 0, DUV_RATIONAL, 1, rational);
    }
    return TagPutValue(tag, value);
}

int32_t OpenForReading(PngDoc* doc, PngReadPage* page)
{
    if (int32_t r = TagsCreate(&page->tags))
        return r;
    // The metadata record lives only while the walk and the tags need it.
    int32_t built = ReadHeader(doc, page);
    if (built == 0)
        built = BuildReadTags(doc, page);
    if (built == 0 && page->meta)
        built = AddMetadataTags(page, page->meta, doc->colorType);
    FreeMetadata(page->meta);
    page->meta = nullptr;
    if (built != 0)
        return built;
    page->restartPos = static_cast<int32_t>(doc->dataStart);
    if (!DocSeekTo(doc, page->restartPos))
        return ZUB_ERR_SEEK;
    page->streamPos = page->restartPos;

    for (int32_t i = TagsCount(page->tags) - 1; i >= 0; --i) {
        Tag tag = TagsItem(page->tags, i);
        uint32_t flags = 0;
        if (TagGetFlags(tag, &flags) == 0)
            TagPutFlags(tag, flags & ~kFlagBit4);
    }

    page->inBuf = static_cast<uint8_t*>(MemAlloc(kPngBufSize, kMemZeroFill));
    page->outBuf = static_cast<uint8_t*>(MemAlloc(kPngBufSize, kMemZeroFill));
    if (!page->inBuf || !page->outBuf)
        return ZUB_ERR_NO_MEMORY;
    page->inBufSize = page->outBufSize = kPngBufSize;
    page->bytesPerPixel = BytesPerPixel(doc->colorType);

    if (InflateBegin(&page->zip) != 0)
        return ZUB_ERR_NO_MEMORY;
    page->inflating = 1;
    InflateSetOutput(&page->zip, page->outBuf, page->outBufSize);
    if (int32_t r = RowBytes(doc->bitDepth, static_cast<uint32_t>(doc->width),
                             static_cast<uint32_t>(page->bytesPerPixel), &page->rowBytes))
        return r;
    const uint32_t rowSize = static_cast<uint32_t>(page->rowBytes);
    page->priorRow = static_cast<uint8_t*>(MemAlloc(rowSize, kMemZeroFill));
    page->curRow = static_cast<uint8_t*>(MemAlloc(rowSize, 0));
    if (!page->priorRow || !page->curRow)
        return ZUB_ERR_NO_MEMORY;
    page->outUsed = 0;
    page->finished = 0;
    page->outAvail = 0;
    page->needFilter = 1;
    return 0;
}

int32_t OpenForWriting(PngDoc* doc, PngWritePage* page)
{
    doc->headerWritten = 0;
    if (int32_t r = BuildWriteTags(page))
        return r;
    page->outBuf = static_cast<uint8_t*>(MemAlloc(kPngBufSize, kMemZeroFill));
    if (!page->outBuf)
        return ZUB_ERR_NO_MEMORY;
    page->outBufSize = kPngBufSize;
    if (DeflateBegin(&page->zip) != 0)
        return ZUB_ERR_NO_MEMORY;
    page->deflating = 1;
    DeflateSetOutput(&page->zip, page->outBuf, page->outBufSize);
    page->nextWritePage = doc->writePages;
    doc->writePages = page;
    return 0;
}

// A zero-filled record of the mode's size, its head filled in.
PngPage* NewPage(PngDoc* doc, int32_t pageIndex, int32_t mode, bool writing)
{
    const size_t size = writing ? sizeof(PngWritePage) : sizeof(PngReadPage);
    auto* page = static_cast<PngPage*>(HeapAllocZero(size));
    if (!page)
        return nullptr;
    RingNext(page) = RingPrev(page) = page;
    page->doc = doc;
    page->mode = mode;
    page->pageIndex = pageIndex;
    return page;
}

}  // namespace

int32_t GetOrAddTag(TagSet set, Tag* keep, uint32_t number, int32_t type)
{
    Tag tag = TagsFind(set, number);
    if (!tag) {
        tag = TagNew(number, type, 0);
        if (!tag)
            return ZUB_ERR_FAILED;
        if (int32_t r = TagsAdd(set, tag))
            return r;
    }
    if (keep)
        *keep = tag;
    return 0;
}

int32_t ReadHeader(PngDoc* doc, PngReadPage* page)
{
    int palette = kPaletteStart;
    doc->whiteIsZero = 0;
    if (!DocSeekTo(doc, kSignatureSize))
        return ZUB_ERR_SEEK;

    uint8_t head[8];
    if (DocRead(doc, head, sizeof head) != 0)
        return ZUB_ERR_SHORT_READ;
    if (LoadBe32(head) != kIhdrLength || LoadBe32(head + 4) != kChunkIhdr)
        return ZUB_ERR_NOT_PNG;
    uint8_t ihdr[kIhdrLength];
    if (DocRead(doc, ihdr, sizeof ihdr) != 0)
        return ZUB_ERR_SHORT_READ;
    if (int32_t r = CheckIhdr(doc, ihdr))
        return r;
    uint8_t crc[4];
    if (DocRead(doc, crc, sizeof crc) != 0)
        return ZUB_ERR_SHORT_READ;
    int32_t wantMeta = 0;
    if (TagGetValue(TagsFind(doc->tags, ZUB_TAG_READ_METADATA), &wantMeta) == 0 && wantMeta != 0 &&
        !page->meta) {
        page->meta = NewMetadata(ihdr[9]);
        if (!page->meta)
            return ZUB_ERR_NO_MEMORY;
    }

    for (;;) {
        if (DocRead(doc, head, sizeof head) != 0)
            return ZUB_ERR_SHORT_READ;
        const uint32_t length = LoadBe32(head);
        int32_t r = 0;
        switch (LoadBe32(head + 4)) {
        case kChunkIdat:
            return EnterIdat(doc, page, length, palette);
        case kChunkPlte:
            r = ReadPlte(doc, page, length, &palette);
            if (page->meta)
                page->meta->sawPlte = 1;
            break;
        case kChunkPhys:
            r = ReadPhys(doc, page, length);
            break;
        default: {
            bool taken = false;
            if (page->meta && length <= kMaxChunkLength)
                r = ReadMetadataChunk(doc, page->meta, LoadBe32(head + 4), length, &taken);
            if (r == 0 && !taken)
                r = SkipChunk(doc, length);
            break;
        }
        }
        if (r != 0)
            return r;
    }
}

int32_t BuildReadTags(PngDoc* doc, PngReadPage* page)
{
    const uint8_t ct = doc->colorType;
    const int32_t photometric = ct == 3 ? 3 : (ct == 2 || ct == 6) ? 2 : doc->whiteIsZero ? 0 : 1;
    const int32_t samples = (ct == 2 || ct == 6) ? 3 : 1;
    int32_t r = 0;
    if ((r = AddReadTag(page, &page->mapSizeTag, ZUB_TAG_MAP_SIZE, DUV_LONG, 0)) ||
        (r = AddReadTag(page, &page->photometricTag, ZUB_TAG_PHOTOMETRIC, DUV_LONG, photometric)) ||
        (r = AddReadTag(page, &page->bitsTag, ZUB_TAG_BITS_PER_SAMPLE, DUV_LONG, doc->bitDepth)) ||
        (r = AddReadTag(page, &page->samplesTag, ZUB_TAG_SAMPLES_PER_PIXEL, DUV_LONG, samples)) ||
        (r = AddReadTag(page, &page->widthTag, ZUB_TAG_WIDTH, DUV_LONG, doc->width)) ||
        (r = AddReadTag(page, &page->heightTag, ZUB_TAG_HEIGHT, DUV_LONG,
                        static_cast<int32_t>(doc->height))) ||
        (r = AddReadTag(page, nullptr, ZUB_TAG_COMPRESSION, DUV_LONG, 1)) ||
        (r = AddReadTag(page, nullptr, ZUB_TAG_ORIENTATION, DUV_SHORT, 1)))
        return r;
    if (page->xRes != 0 && page->yRes != 0) {
        if ((r = AddReadTag(page, &page->xResTag, ZUB_TAG_X_RESOLUTION, DUV_RATIONAL, page->xRes)) ||
            (r = AddReadTag(page, &page->yResTag, ZUB_TAG_Y_RESOLUTION, DUV_RATIONAL, page->yRes)))
            return r;
    }
    ZubPngPageReset(page);

    PngPage* head = PageRingHead(doc);
    PngPage* first = RingNext(head);
    RingNext(page) = first;
    RingPrev(page) = head;
    RingPrev(first) = page;
    RingNext(head) = page;
    return 0;
}

int32_t BuildWriteTags(PngWritePage* page)
{
    if (int32_t r = TagsCreate(&page->tags))
        return r;
    struct WriteTag {
        uint32_t number;
        int32_t type;
        Tag PngPage::*keep;
    };
    static const WriteTag kWriteTags[] = {
        {ZUB_TAG_MAP_SIZE, DUV_LONG, &PngPage::mapSizeTag},
        {ZUB_TAG_COLOR_MAP, DUV_SHORT, &PngPage::colorMapTag},
        {ZUB_TAG_PHOTOMETRIC, DUV_LONG, &PngPage::photometricTag},
        {ZUB_TAG_BITS_PER_SAMPLE, DUV_LONG, &PngPage::bitsTag},
        {ZUB_TAG_WIDTH, DUV_LONG, &PngPage::widthTag},
        {ZUB_TAG_HEIGHT, DUV_LONG, &PngPage::heightTag},
        {ZUB_TAG_COMPRESSION, DUV_LONG, nullptr},
        {ZUB_TAG_ORIENTATION, DUV_SHORT, nullptr},
        {ZUB_TAG_SAMPLES_PER_PIXEL, DUV_LONG, &PngPage::samplesTag},
        {ZUB_TAG_X_RESOLUTION, DUV_RATIONAL, &PngPage::xResTag},
        {ZUB_TAG_Y_RESOLUTION, DUV_RATIONAL, &PngPage::yResTag},
    };
    for (const WriteTag& t : kWriteTags) {
        if (int32_t r = GetOrAddTag(page->tags, t.keep ? &(page->*t.keep) : nullptr, t.number, t.type))
            return r;
    }
    return 0;
}

extern "C" int32_t ZubPngPageOpen(PngDoc* doc, PngPage** out, int32_t pageIndex, int32_t mode)
{
    if (!doc || !out)
        return ZUB_ERR_INVALID;
    const bool writing = (mode & kPageWriteBits) != 0;
    if (pageIndex > 1)
        return ZUB_ERR_PAGE_INDEX;
    if (!writing && (pageIndex > ZubPngDocPageCount(doc) || (doc->created && !doc->pageWritten)))
        return ZUB_ERR_PAGE_COUNT;

    if (doc->created && doc->pageWritten) {
        // The page just written is read back from the start of the file.
        DocSeek(doc, 0, kOriginStart);
        doc->created = 0;
        if (int32_t r = CheckSignature(doc)) {
            doc->lastError = r;
            return r;
        }
    }

    PngPage* page = NewPage(doc, pageIndex, mode, writing);
    if (!page) {
        doc->lastError = ZUB_ERR_NO_MEMORY;
        return ZUB_ERR_NO_MEMORY;
    }
    const int32_t r = writing ? OpenForWriting(doc, static_cast<PngWritePage*>(page))
                              : OpenForReading(doc, static_cast<PngReadPage*>(page));
    if (r != 0) {
        ReleasePage(page);
        doc->lastError = r;
        return r;
    }
    *out = page;
    return 0;
}
