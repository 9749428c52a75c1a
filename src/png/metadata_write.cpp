// The metadata chunks of a page for writing: every tag read and checked
// before the first byte is written, the chunks serialised by where PNG
// wants them.
//
// Decisions:
// - A pass-through record must be a whole record of an ancillary chunk the
//   writer does not make itself (text, colour, tIME and pHYs come from their
//   own tags), at most 1 MiB; sBIT, bKGD, hIST and tRNS must fit the colour
//   type and palette being written.  Anything else fails with -4501.
// - The writer's palette has 2^depth entries; a shorter hIST is padded with
//   zero counts for the entries added, a longer one refused.
// - sBIT goes before PLTE and bKGD, hIST and tRNS after it, as PNG orders
//   them; other records keep the side of PLTE they were read on.
#include <cstring>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/metadata.h"
#include "png/png_constants.h"
#include "png/pngcrc.h"

namespace {

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a colour-bound chunk fits the image being written.
bool FitsImage(uint32_t type, uint32_t length, const uint8_t* data, uint8_t colorType,
               uint32_t paletteEntries)
{
    const bool palette = colorType == 3;
    const bool grey = colorType == 0 || colorType == 4;
    const bool alpha = colorType == 4 || colorType == 6;
    switch (type) {
    case kChunkSbit: return length == (grey ? 1u : 3u) + (alpha ? 1u : 0u);
    case kChunkBkgd:
        if (palette)
            return length == 1 && data[0] < paletteEntries;
        return length == (grey ? 2u : 6u);
    case kChunkHist: return palette && length >= 2 && length <= 2 * paletteEntries && length % 2 == 0;
    case kChunkTrns:
        if (palette)
            return length >= 1 && length <= paletteEntries;
        return !alpha && length == (grey ? 2u : 6u);
    default: return true;
    }
}

int32_t PlanPassThrough(PngPage* page, uint8_t colorType, uint32_t paletteEntries,
                        MetaWritePlan* plan)
{
    Tag tag = TagsFind(page->tags, ZUB_TAG_PNG_CHUNKS);
    const int32_t count = tag ? TagValueCount(tag) : 0;
    if (count <= 0)
        return 0;
    auto* all = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(count), 0));
    if (!all)
        return ZUB_ERR_NO_MEMORY;
    int32_t r = TagGetValues(tag, 0, DUV_ASCII, count, all) == 0 ? 0 : ZUB_ERR_INVALID;
    const uint32_t size = static_cast<uint32_t>(count);
    for (uint32_t pos = 0; r == 0 && pos < size;) {
        if (size - pos < 9) {
            r = ZUB_ERR_INVALID;
            break;
        }
        const uint8_t* rec = all + pos;
        const uint32_t type = LoadBe32(rec + 1);
        const uint32_t length = LoadBe32(rec + 5);
        const bool letters = IsLetter(rec[1]) && IsLetter(rec[2]) && IsLetter(rec[3]) && IsLetter(rec[4]);
        if (rec[0] > 1 || !letters || !((type >> 24) & 0x20) || length > kMetaItemLimit ||
            length > size - pos - 9 || IsTextChunk(type) || IsColorChunk(type) ||
            type == kChunkTime || type == kChunkPhys ||
            !FitsImage(type, length, rec + 9, colorType, paletteEntries)) {
            r = ZUB_ERR_INVALID;
            break;
        }
        ByteBuf* out = type == kChunkSbit ? &plan->beforePlte
                       : (type == kChunkBkgd || type == kChunkHist || type == kChunkTrns || rec[0] == 1)
                           ? &plan->afterPlte
                           : &plan->beforePlte;
        if (type == kChunkHist && length < 2 * paletteEntries) {
            // A palette padded to 2^depth entries: the added entries were never used.
            uint16_t hist[kMaxPaletteEntries] = {};
            std::memcpy(hist, rec + 9, length);
            if (!AppendChunk(out, type, reinterpret_cast<const uint8_t*>(hist), 2 * paletteEntries))
                r = ZUB_ERR_NO_MEMORY;
        } else if (!AppendChunk(out, type, rec + 9, length)) {
            r = ZUB_ERR_NO_MEMORY;
        }
        pos += 9 + length;
    }
    MemFree(all);
    return r;
}

}  // namespace

void FreeWritePlan(MetaWritePlan* plan)
{
    BufFree(&plan->beforePlte);
    BufFree(&plan->afterPlte);
    BufFree(&plan->beforeIdat);
}

bool AppendChunk(ByteBuf* out, uint32_t type, const uint8_t* data, uint32_t length)
{
    uint8_t head[8], tail[4];
    StoreBe32(head, length);
    StoreBe32(head + 4, type);
    StoreBe32(tail, ~Crc32Update(Crc32Update(kCrcStart, head + 4, 4), data, length));
    return BufAppend(out, head, 8) && BufAppend(out, data, length) && BufAppend(out, tail, 4);
}

int32_t PlanMetadataChunks(PngPage* page, uint8_t colorType, uint32_t paletteEntries,
                           MetaWritePlan* plan)
{
    *plan = MetaWritePlan{};
    bool hasCreationTime = false;
    int32_t r = 0;
    if ((r = PlanColorChunks(page, colorType, plan)) || (r = PlanPassThrough(page, colorType, paletteEntries, plan)) ||
        (r = PlanTextRecords(page, plan, &hasCreationTime)) ||
        (r = PlanTimeChunk(page, plan, hasCreationTime)))
        FreeWritePlan(plan);
    return r;
}
