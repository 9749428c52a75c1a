// Colour-space chunks: iCCP, sRGB, gAMA and cHRM read into the page's
// metadata, and written back from tags 34675 (with 2339), 2340, 2341 and
// 318/319.
//
// Decisions:
// - A profile is kept only when it decodes within 1 MiB, is at least a
//   profile header long (128 bytes and the tag count) and its header gives
//   its own length; anything else is left out with a warning.
// - The second chunk of a kind is left out with a warning: PNG allows one.
// - A profile for writing must be of the image's colour space (GRAY for
//   grey, RGB for colour and palette images), else -4501.
// - A page with both a profile and an sRGB intent writes iCCP only: PNG
//   says a file carries one or the other, and the profile says more.
// - cHRM values travel as RATIONAL n/100000, exactly as the file holds them;
//   a host's other denominators are rounded to the nearest 1/100000.
#include <cstring>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/metadata.h"
#include "png/png_constants.h"

namespace {

constexpr uint32_t kProfileHeader = 132;     // header and tag count
constexpr uint32_t kChrmScale = 100000;

bool ValidProfile(const uint8_t* p, uint32_t n) { return n >= kProfileHeader && LoadBe32(p) == n; }

// The profile's colour space (header bytes 16-19) must be the image's:
// decoders set a profile of another space aside.
bool ProfileFits(const uint8_t* p, uint8_t colorType)
{
    return std::memcmp(p + 16, colorType == 0 ? "GRAY" : "RGB ", 4) == 0;
}

// A RATIONAL as PNG's number times 100000; false when it cannot be one.
bool ScaledValue(const uint32_t r[2], uint32_t* out)
{
    if (r[1] == 0)
        return false;
    const uint64_t v = (static_cast<uint64_t>(r[0]) * kChrmScale + r[1] / 2) / r[1];
    if (v > kMaxChunkLength)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool IsColorChunk(uint32_t type)
{
    return type == kChunkIccp || type == kChunkSrgb || type == kChunkGama || type == kChunkChrm;
}

int32_t ParseColorChunk(PngMetadata* meta, uint32_t type, const uint8_t* data, uint32_t length)
{
    switch (type) {
    case kChunkIccp: {
        if (meta->hasIcc) {
            MetaWarn(meta, type, "second profile, left out");
            return 0;
        }
        const void* z = std::memchr(data, 0, length < 81 ? length : 81);
        const uint32_t nameLength = z ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - data) : 0;
        if (!z || !IsValidKeyword(data, nameLength) || nameLength + 2 > length ||
            data[nameLength + 1] != 0) {
            MetaWarn(meta, type, "bad profile name or compression method, left out");
            return 0;
        }
        ByteBuf profile{};
        const ZlibResult zr = InflateBounded(data + nameLength + 2, length - nameLength - 2,
                                             kMetaItemLimit, &profile);
        if (zr == ZlibResult::kNoMemory) {
            BufFree(&profile);
            return ZUB_ERR_NO_MEMORY;
        }
        if (zr == ZlibResult::kTooLarge) {
            MetaWarn(meta, type, "profile above 1 MiB when decompressed, left out");
        } else if (zr == ZlibResult::kCorrupt) {
            MetaWarn(meta, type, "compressed profile does not decode, left out");
        } else if (!ValidProfile(profile.data, profile.size)) {
            MetaWarn(meta, type, "profile length does not match its header, left out");
        } else if (MetaRoomFor(meta, type, profile.size)) {
            if (!Latin1ToUtf8(data, nameLength, &meta->iccName)) {
                BufFree(&profile);
                return ZUB_ERR_NO_MEMORY;
            }
            meta->icc = profile;
            meta->hasIcc = 1;
            return 0;
        }
        BufFree(&profile);
        return 0;
    }
    case kChunkSrgb:
        if (length != 1 || data[0] > 3)
            MetaWarn(meta, type, "not one byte of intent 0 to 3, left out");
        else if (meta->hasSrgb)
            MetaWarn(meta, type, "second chunk, left out");
        else
            meta->hasSrgb = 1, meta->srgbIntent = data[0];
        return 0;
    case kChunkGama:
        if (length != 4 || LoadBe32(data) == 0 || LoadBe32(data) > kMaxChunkLength)
            MetaWarn(meta, type, "not a gamma above 0, left out");
        else if (meta->hasGamma)
            MetaWarn(meta, type, "second chunk, left out");
        else
            meta->hasGamma = 1, meta->gamma = LoadBe32(data);
        return 0;
    case kChunkChrm: {
        bool ok = length == 32;
        for (uint32_t i = 0; ok && i < 8; ++i)
            ok = LoadBe32(data + 4 * i) <= kMaxChunkLength;
        if (!ok) {
            MetaWarn(meta, type, "not eight numbers, left out");
        } else if (meta->hasChrm) {
            MetaWarn(meta, type, "second chunk, left out");
        } else {
            meta->hasChrm = 1;
            for (uint32_t i = 0; i < 8; ++i)
                meta->chrm[i] = LoadBe32(data + 4 * i);
        }
        return 0;
    }
    default:
        return 0;
    }
}

int32_t PlanColorChunks(PngPage* page, uint8_t colorType, MetaWritePlan* plan)
{
    ByteBuf* out = &plan->beforePlte;
    int32_t r = 0;
    Tag icc = TagsFind(page->tags, ZUB_TAG_ICC_PROFILE);
    const int32_t iccCount = icc ? TagValueCount(icc) : 0;
    if (iccCount > 0) {
        if (static_cast<uint32_t>(iccCount) > kMetaItemLimit)
            return ZUB_ERR_INVALID;
        ByteBuf name{}, body{};
        auto* profile = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(iccCount), 0));
        r = ZUB_ERR_NO_MEMORY;
        do {
            if (!profile || TagGetValues(icc, 0, DUV_ASCII, iccCount, profile) != 0)
                break;
            r = ZUB_ERR_INVALID;
            if (!ValidProfile(profile, static_cast<uint32_t>(iccCount)) || !ProfileFits(profile, colorType))
                break;
            ByteBuf utf{};
            bool named = false;
            r = TextTagValue(page, ZUB_TAG_ICC_NAME, &utf, &named);
            if (r == 0 && named && !FitsLatin1(utf.data, utf.size))
                r = ZUB_ERR_INVALID;
            if (r == 0 && !(named ? Utf8ToLatin1(utf.data, utf.size, &name) : BufAppend(&name, "ICC profile", 11)))
                r = ZUB_ERR_NO_MEMORY;
            BufFree(&utf);
            if (r != 0)
                break;
            r = ZUB_ERR_INVALID;
            if (!IsValidKeyword(name.data, name.size))
                break;
            r = ZUB_ERR_NO_MEMORY;
            if (!BufAppend(&body, name.data, name.size) || !BufAppendByte(&body, 0) ||
                !BufAppendByte(&body, 0) ||
                !DeflateWhole(profile, static_cast<uint32_t>(iccCount), &body) ||
                !AppendChunk(out, kChunkIccp, body.data, body.size))
                break;
            r = 0;
        } while (false);
        MemFree(profile);
        BufFree(&name);
        BufFree(&body);
        if (r != 0)
            return r;
    } else if (Tag srgb = TagsFind(page->tags, ZUB_TAG_SRGB_INTENT)) {
        int32_t intent = 0;
        if (TagGetValue(srgb, &intent) != 0 || intent < 0 || intent > 3)
            return ZUB_ERR_INVALID;
        const uint8_t b = static_cast<uint8_t>(intent);
        if (!AppendChunk(out, kChunkSrgb, &b, 1))
            return ZUB_ERR_NO_MEMORY;
    }
    if (Tag gamma = TagsFind(page->tags, ZUB_TAG_GAMMA)) {
        int32_t g = 0;
        if (TagGetValue(gamma, &g) != 0 || g <= 0)
            return ZUB_ERR_INVALID;
        uint8_t data[4];
        StoreBe32(data, static_cast<uint32_t>(g));
        if (!AppendChunk(out, kChunkGama, data, 4))
            return ZUB_ERR_NO_MEMORY;
    }
    Tag white = TagsFind(page->tags, ZUB_TAG_WHITE_POINT);
    Tag primaries = TagsFind(page->tags, ZUB_TAG_PRIMARIES);
    if (white || primaries) {
        uint32_t values[16] = {};
        if (!white || !primaries || TagValueCount(white) != 2 || TagValueCount(primaries) != 6 ||
            TagGetValues(white, 0, DUV_RATIONAL, 2, values) != 0 ||
            TagGetValues(primaries, 0, DUV_RATIONAL, 6, values + 4) != 0)
            return ZUB_ERR_INVALID;
        uint8_t data[32];
        for (int i = 0; i < 8; ++i) {
            uint32_t v = 0;
            if (!ScaledValue(values + 2 * i, &v))
                return ZUB_ERR_INVALID;
            StoreBe32(data + 4 * i, v);
        }
        if (!AppendChunk(out, kChunkChrm, data, 32))
            return ZUB_ERR_NO_MEMORY;
    }
    return 0;
}
