// The ancillary chunks a page for reading keeps on request: which chunks,
// read how far, and the tags they become.
//
// Kept: text (tEXt, zTXt, iTXt), colour (iCCP, sRGB, gAMA, cHRM), tIME, and
// as pass-through records every other ancillary chunk that PNG marks safe to
// copy, with sBIT, bKGD, hIST, tRNS, sPLT and eXIf.  A pass-through record
// of ZUB_TAG_PNG_CHUNKS is: where (0 before PLTE, 1 after it), the 4 type
// bytes, the data length big-endian in 4 bytes, the data.
//
// Decisions:
// - A kept chunk is read whole and its CRC checked; one whose CRC is wrong
//   is left out with a warning (its bytes cannot be trusted to copy).
// - The records describe the image as the rows are delivered: with alpha
//   dropped, sBIT loses its alpha byte; with tRNS delivered as alpha, sBIT
//   gains one and tRNS (which PNG forbids beside alpha) is left out; with
//   the depth changed, sBIT is capped at it and bKGD and tRNS levels are
//   rescaled; a palette not delivered as one leaves out the chunks that
//   speak of palette entries (sBIT, bKGD, hIST, tRNS), with a warning.
// - Warnings stop at kWarningLimit bytes; the chunks they speak of are left
//   out all the same.
#include <cstdio>
#include <cstring>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/metadata.h"
#include "png/png_constants.h"
#include "png/pngcrc.h"

namespace {

constexpr uint32_t kWarningLimit = 64 * 1024;
constexpr uint32_t kReadPiece = 32768;

bool IsAncillary(uint32_t type) { return (type >> 24) & 0x20; }
bool IsSafeToCopy(uint32_t type) { return type & 0x20; }

bool IsPassThrough(uint32_t type)
{
    switch (type) {
    case kChunkSbit: case kChunkBkgd: case kChunkHist: case kChunkTrns: case kChunkSplt:
    case kChunkExif:
        return true;
    default:
        return IsSafeToCopy(type) && type != kChunkPhys;
    }
}

int32_t AddBytesTag(PngPage* page, uint32_t number, const uint8_t* bytes, uint32_t length,
                    bool terminate)
{
    Tag tag = TagNew(number, DUV_ASCII, 0);
    if (!tag)
        return ZUB_ERR_FAILED;
    if (int32_t r = TagsAdd(page->tags, tag))
        return r;
    if (length) {
        if (int32_t r = TagPutValues(tag, 0, DUV_ASCII, static_cast<int32_t>(length), bytes))
            return r;
    }
    if (terminate) {
        const uint8_t nul = 0;
        return TagPutValues(tag, static_cast<int32_t>(length), DUV_ASCII, 1, &nul);
    }
    return 0;
}

int32_t AddNumbersTag(PngPage* page, uint32_t number, int32_t type, int32_t count,
                      const void* values)
{
    Tag tag = TagNew(number, type, 0);
    if (!tag)
        return ZUB_ERR_FAILED;
    if (int32_t r = TagsAdd(page->tags, tag))
        return r;
    return TagPutValues(tag, 0, type, count, values);
}

bool HasAlpha(uint8_t colorType)
{
    return colorType == 4 || colorType == 6;
}

// A sample value at `from` bits as the same intensity at `to` bits, rounded
// (for 16 to 8 bits this is the reader's own reduction).
uint32_t Rescale(uint32_t v, uint8_t from, uint8_t to)
{
    const uint32_t maxFrom = from == 16 ? 0xFFFFu : (1u << from) - 1;
    const uint32_t maxTo = to == 16 ? 0xFFFFu : (1u << to) - 1;
    return static_cast<uint32_t>((uint64_t(v) * maxTo * 2 + maxFrom) / (2 * uint64_t(maxFrom)));
}

// The pass-through records as the rows are delivered (see the decisions).
int32_t AdaptChunks(PngMetadata* meta, const PngDelivered& as, ByteBuf* out)
{
    const uint8_t fileType = meta->fileColorType;
    const bool alphaGone = HasAlpha(fileType) && !HasAlpha(as.colorType);
    const bool alphaNew = !HasAlpha(fileType) && HasAlpha(as.colorType);
    const bool paletteGone = fileType == 3 && as.colorType != 3;
    const bool rescale = fileType != 3 && as.storedDepth != as.depth;
    uint32_t pos = 0;
    while (pos + 9 <= meta->chunks.size) {
        const uint8_t* rec = meta->chunks.data + pos;
        const uint32_t type = LoadBe32(rec + 1);
        uint32_t length = LoadBe32(rec + 5);
        const uint32_t next = pos + 9 + length;
        pos = next;
        const bool paletteBound = type == kChunkSbit || type == kChunkBkgd || type == kChunkHist ||
                                  type == kChunkTrns;
        uint8_t head[9];
        std::memcpy(head, rec, 9);
        uint8_t data[8];
        const uint8_t* body = rec + 9;
        if (paletteGone && paletteBound) {
            // A palette delivered as RGB or RGBA: the background becomes the
            // entry's colour and sBIT gains the alpha's; tRNS is the alpha.
            const bool toColour = as.palette && (as.colorType == 2 || as.colorType == 6);
            if (toColour && type == kChunkTrns)
                continue;
            if (toColour && type == kChunkBkgd && length == 1 && body[0] < as.paletteEntries) {
                for (int k = 0; k < 3; ++k)
                    StoreBe16(data + 2 * k, as.palette[3 * body[0] + k]);
                length = 6;
                body = data;
            } else if (toColour && type == kChunkSbit && length == 3) {
                std::memcpy(data, body, 3);
                if (as.colorType == 6)
                    data[length++] = 8;
                body = data;
            } else {
                MetaWarn(meta, type, "speaks of the palette, which is not delivered as a palette; left out");
                continue;
            }
        } else if (type == kChunkTrns && HasAlpha(as.colorType)) {
            // With tRNS delivered as alpha nothing is lost; beside an alpha
            // channel of the file's own it was never allowed.
            if (!alphaNew)
                MetaWarn(meta, type, "not allowed beside alpha, left out");
            continue;
        } else if (type == kChunkSbit && length <= 4 && (alphaGone || alphaNew || rescale)) {
            // Significant bits per channel as delivered: none above the
            // delivered depth; the alpha channel's go with the alpha.
            std::memcpy(data, body, length);
            if (alphaGone && length >= 2)
                --length;
            for (uint32_t k = 0; k < length; ++k)
                data[k] = data[k] > as.depth ? as.depth : data[k];
            if (alphaNew)
                data[length++] = as.depth;
            body = data;
        } else if ((type == kChunkBkgd || type == kChunkTrns) && rescale && length <= 6 && length % 2 == 0) {
            // Grey or RGB levels at the delivered depth.
            for (uint32_t k = 0; k < length; k += 2)
                StoreBe16(data + k, static_cast<uint16_t>(Rescale(LoadBe16(body + k), as.storedDepth, as.depth)));
            body = data;
        }
        StoreBe32(head + 5, length);
        if (!BufAppend(out, head, 9) || !BufAppend(out, body, length))
            return ZUB_ERR_NO_MEMORY;
    }
    return 0;
}

}  // namespace

PngMetadata* NewMetadata(uint8_t fileColorType)
{
    auto* meta = static_cast<PngMetadata*>(HeapAllocZero(sizeof(PngMetadata)));
    if (meta)
        meta->fileColorType = fileColorType;
    return meta;
}

void FreeMetadata(PngMetadata* meta)
{
    if (!meta)
        return;
    BufFree(&meta->text);
    BufFree(&meta->chunks);
    BufFree(&meta->warnings);
    for (ByteBuf& b : meta->registered)
        BufFree(&b);
    BufFree(&meta->icc);
    BufFree(&meta->iccName);
    HeapFree(meta);
}

void MetaWarn(PngMetadata* meta, uint32_t type, const char* what)
{
    char line[160];
    char name[5];
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(type >> (24 - 8 * i));
        name[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
    }
    name[4] = 0;
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", name, what);
    if (n > 0 && meta->warnings.size + static_cast<uint32_t>(n) <= kWarningLimit)
        BufAppend(&meta->warnings, line, static_cast<uint32_t>(n));
}

bool MetaRoomFor(PngMetadata* meta, uint32_t type, uint32_t size)
{
    if (size > kMetaItemLimit) {
        MetaWarn(meta, type, "above 1 MiB, left out");
        return false;
    }
    if (size > kMetaFileLimit - meta->keptBytes) {
        MetaWarn(meta, type, "the file's kept chunks would pass 8 MiB, left out");
        return false;
    }
    meta->keptBytes += size;
    return true;
}

int32_t ReadMetadataChunk(PngDoc* doc, PngMetadata* meta, uint32_t type, uint32_t length,
                          bool* taken)
{
    *taken = false;
    const bool text = IsTextChunk(type), color = IsColorChunk(type), time = type == kChunkTime;
    if (!IsAncillary(type) || !(text || color || time || IsPassThrough(type)))
        return 0;
    if (meta->kept >= kMetaChunkLimit) {
        if (!meta->countWarned)
            MetaWarn(meta, type, "more than 1000 ancillary chunks; this and the rest left out");
        meta->countWarned = 1;
        return 0;
    }
    ++meta->kept;
    if (length > kMetaRawLimit) {
        MetaWarn(meta, type, "data above 1 MiB, left out");
        return 0;
    }
    auto* data = static_cast<uint8_t*>(MemAlloc(length + 4, 0));
    if (!data)
        return ZUB_ERR_NO_MEMORY;
    for (uint32_t at = 0; at < length + 4;) {
        const uint32_t n = length + 4 - at < kReadPiece ? length + 4 - at : kReadPiece;
        if (DocRead(doc, data + at, static_cast<uint16_t>(n)) != 0) {
            MemFree(data);
            return ZUB_ERR_SHORT_READ;
        }
        at += n;
    }
    *taken = true;
    uint8_t typeBytes[4];
    StoreBe32(typeBytes, type);
    const uint32_t crc = ~Crc32Update(Crc32Update(kCrcStart, typeBytes, 4), data, length);
    int32_t r = 0;
    if (crc != LoadBe32(data + length)) {
        MetaWarn(meta, type, "CRC does not match, left out");
    } else if (text) {
        r = ParseTextChunk(meta, type, data, length);
    } else if (color) {
        r = ParseColorChunk(meta, type, data, length);
    } else if (time) {
        r = ParseTimeChunk(meta, data, length);
    } else if (MetaRoomFor(meta, type, length)) {
        uint8_t head[9];
        head[0] = meta->sawPlte;
        StoreBe32(head + 1, type);
        StoreBe32(head + 5, length);
        if (!BufAppend(&meta->chunks, head, 9) || !BufAppend(&meta->chunks, data, length))
            r = ZUB_ERR_NO_MEMORY;
    }
    MemFree(data);
    return r;
}

int32_t AddMetadataTags(PngPage* page, PngMetadata* meta, const PngDelivered& as)
{
    ByteBuf chunks{};
    int32_t r = AdaptChunks(meta, as, &chunks);
    do {
        if (r)
            break;
        if (meta->text.size && (r = AddBytesTag(page, ZUB_TAG_TEXT, meta->text.data, meta->text.size, false)))
            break;
        for (int slot = 0; slot < kRegisteredCount && r == 0; ++slot) {
            const ByteBuf& v = meta->registered[slot];
            if (meta->hasRegistered[slot])
                r = AddBytesTag(page, kRegisteredTags[slot], v.data, v.size, true);
        }
        if (r)
            break;
        if (!meta->hasRegistered[kRegisteredCount - 1] && meta->hasTime) {
            char when[20];
            FormatDateTime(meta->time, when);
            if ((r = AddBytesTag(page, ZUB_TAG_DATE_TIME, reinterpret_cast<const uint8_t*>(when), 19, true)))
                break;
        }
        if (meta->hasTime && (r = AddNumbersTag(page, ZUB_TAG_PNG_TIME, DUV_SHORT, 6, meta->time)))
            break;
        if (meta->hasIcc &&
            ((r = AddBytesTag(page, ZUB_TAG_ICC_PROFILE, meta->icc.data, meta->icc.size, false)) ||
             (r = AddBytesTag(page, ZUB_TAG_ICC_NAME, meta->iccName.data, meta->iccName.size, true))))
            break;
        if (meta->hasSrgb) {
            const int32_t intent = meta->srgbIntent;
            if ((r = AddNumbersTag(page, ZUB_TAG_SRGB_INTENT, DUV_LONG, 1, &intent)))
                break;
        }
        if (meta->hasGamma) {
            const int32_t gamma = static_cast<int32_t>(meta->gamma);
            if ((r = AddNumbersTag(page, ZUB_TAG_GAMMA, DUV_LONG, 1, &gamma)))
                break;
        }
        if (meta->hasChrm) {
            uint32_t values[16];
            for (int i = 0; i < 8; ++i)
                values[2 * i] = meta->chrm[i], values[2 * i + 1] = 100000;
            if ((r = AddNumbersTag(page, ZUB_TAG_WHITE_POINT, DUV_RATIONAL, 2, values)) ||
                (r = AddNumbersTag(page, ZUB_TAG_PRIMARIES, DUV_RATIONAL, 6, values + 4)))
                break;
        }
        if (chunks.size && (r = AddBytesTag(page, ZUB_TAG_PNG_CHUNKS, chunks.data, chunks.size, false)))
            break;
        if (meta->warnings.size &&
            (r = AddBytesTag(page, ZUB_TAG_METADATA_WARNINGS, meta->warnings.data, meta->warnings.size, true)))
            break;
    } while (false);
    BufFree(&chunks);
    return r;
}
