// tIME: read into its six numbers, written from them or from tag 306.
//
// Decisions:
// - A tIME whose fields are out of range (month 13, hour 24, ...) is left
//   out with a warning; the writer refuses them (-4501).  A second is
//   allowed to be 60, as PNG allows for leap seconds.
#include <cstdio>

#include "duvoradn.h"
#include "png/metadata.h"
#include "png/png_constants.h"

namespace {

constexpr uint32_t kTimeLength = 7;

// Each field is checked on its own and the year is not limited. Parser and writer both use this,
// so what one accepts the other can write.
bool ValidTime(const uint16_t t[6])
{
    return t[1] >= 1 && t[1] <= 12 && t[2] >= 1 && t[2] <= 31 && t[3] <= 23 && t[4] <= 59 &&
           t[5] <= 60;
}

// "YYYY:MM:DD HH:MM:SS" into six numbers.
bool ParseDateTime(const uint8_t* s, uint32_t n, uint16_t t[6])
{
    static const char kShape[] = "dddd:dd:dd dd:dd:dd";
    // sizeof counts the closing NUL, so the length must be exactly 19.
    if (n != sizeof kShape - 1)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kShape[i] == 'd' ? !digit : s[i] != static_cast<uint8_t>(kShape[i]))
            return false;
    }
    // The shape check has proved these positions to be digits. Four digits give at most 9999,
    // which fits 16 bits.
    auto num = [s](int at, int digits) {
        uint16_t v = 0;
        for (int i = 0; i < digits; ++i)
            v = static_cast<uint16_t>(v * 10 + (s[at + i] - '0'));
        return v;
    };
    t[0] = num(0, 4), t[1] = num(5, 2), t[2] = num(8, 2);
    t[3] = num(11, 2), t[4] = num(14, 2), t[5] = num(17, 2);
    return ValidTime(t);
}

bool AppendTime(ByteBuf* out, const uint16_t t[6])
{
    // The year goes high byte first, 2024 as 07 E8. The other fields fit one byte because callers
    // pass ValidTime first.
    const uint8_t data[kTimeLength] = {static_cast<uint8_t>(t[0] >> 8), static_cast<uint8_t>(t[0]),
                                       static_cast<uint8_t>(t[1]),      static_cast<uint8_t>(t[2]),
                                       static_cast<uint8_t>(t[3]),      static_cast<uint8_t>(t[4]),
                                       static_cast<uint8_t>(t[5])};
    return AppendChunk(out, kChunkTime, data, kTimeLength);
}

}  // namespace

int32_t ParseTimeChunk(PngMetadata* meta, const uint8_t* data, uint32_t length)
{
    // Must come before data is read, as the fields below take all 7 bytes.
    if (length != kTimeLength) {
        MetaWarn(meta, kChunkTime, "length not 7, left out");
        return 0;
    }
    uint16_t t[6] = {static_cast<uint16_t>(data[0] << 8 | data[1]), data[2], data[3],
                     data[4], data[5], data[6]};
    if (!ValidTime(t)) {
        MetaWarn(meta, kChunkTime, "date or time out of range, left out");
        return 0;
    }
    // Set only after both checks, so a rejected chunk leaves the metadata's time untouched.
    meta->hasTime = 1;
    for (int i = 0; i < 6; ++i)
        meta->time[i] = t[i];
    return 0;
}

void FormatDateTime(const uint16_t t[6], char out[20])
{
    // The remainders bound each field's width, so the result is 19 characters plus the NUL and
    // fills out exactly.
    std::snprintf(out, 20, "%04u:%02u:%02u %02u:%02u:%02u", t[0] % 10000u, t[1] % 100u,
                  t[2] % 100u, t[3] % 100u, t[4] % 100u, t[5] % 100u);
}

int32_t PlanTimeChunk(PngPage* page, MetaWritePlan* plan, bool hasCreationTime)
{
    // The tag with six numbers takes precedence over tag 306 and over any Creation Time record. If
    // it is present but not valid, the write is refused rather than falling back to 306.
    if (Tag tag = TagsFind(page->tags, ZUB_TAG_PNG_TIME)) {
        uint16_t t[6] = {};
        if (TagValueCount(tag) != 6 || TagGetValues(tag, 0, DUV_SHORT, 6, t) != 0 || !ValidTime(t))
            return ZUB_ERR_INVALID;
        return AppendTime(&plan->beforeIdat, t) ? 0 : ZUB_ERR_NO_MEMORY;
    }
    // A Creation Time record has already been written as text, so 306 would repeat it.
    if (hasCreationTime)
        return 0;
    ByteBuf value{};
    bool present = false;
    int32_t r = TextTagValue(page, ZUB_TAG_DATE_TIME, &value, &present);
    if (r == 0 && present) {
        uint16_t t[6] = {};
        // A value of the exact TIFF shape becomes tIME. Anything else, such as "March 2024", is
        // kept as a Creation Time text.
        if (ParseDateTime(value.data, value.size, t))
            r = AppendTime(&plan->beforeIdat, t) ? 0 : ZUB_ERR_NO_MEMORY;
        else
            r = PlanText("Creation Time", value.data, value.size, &plan->beforeIdat);
    }
    BufFree(&value);
    return r;
}
