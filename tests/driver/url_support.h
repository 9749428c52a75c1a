// Shared by the end-to-end URL and memory-image tests: a PNG document read
// through the entry points from any name, with everything the host sees
// (open and page results, the page's tags, the rows).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duvoradn.h"
#include "zubpng/zubpng.h"

namespace urltest {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    int32_t open = 0;
    int32_t page = 0;
    int32_t width = 0, height = 0, bits = 0, samples = 0, photometric = 0;
    std::vector<uint16_t> colorMap;
    Bytes rows;
    int32_t endError = 0;  // the error after reading past the end

    bool operator==(const Decoded& o) const
    {
        return open == o.open && page == o.page && width == o.width && height == o.height &&
               bits == o.bits && samples == o.samples && photometric == o.photometric &&
               colorMap == o.colorMap && rows == o.rows && endError == o.endError;
    }
};

inline void PrintTo(const Decoded& d, std::ostream* os)
{
    *os << "{open " << d.open << ", page " << d.page << ", " << d.width << "x" << d.height
        << ", bits " << d.bits << ", samples " << d.samples << ", photometric " << d.photometric
        << ", map " << d.colorMap.size() << ", rows " << d.rows.size() << ", end " << d.endError
        << "}";
}

inline int32_t TagLong(TagSet set, uint32_t number)
{
    int32_t v = -1;
    return TagGetValue(TagsFind(set, number), &v) == 0 ? v : -1;
}

// Puts text into an ASCII tag of `set`, adding the tag when missing.
inline void PutText(TagSet set, uint32_t number, const std::string& text)
{
    Tag t = TagsFind(set, number);
    if (!t) {
        ASSERT_EQ(TagsAdd(set, TagNew(number, DUV_ASCII, 0)), 0);
        t = TagsFind(set, number);
    }
    ASSERT_EQ(TagPutValues(t, 0, DUV_ASCII, static_cast<int32_t>(text.size() + 1), text.c_str()),
              0);
}

// Puts a LONG tag into `set`, adding the tag when missing.
inline void PutLong(TagSet set, uint32_t number, int32_t value)
{
    Tag t = TagsFind(set, number);
    if (!t) {
        ASSERT_EQ(TagsAdd(set, TagNew(number, DUV_LONG, 0)), 0);
        t = TagsFind(set, number);
    }
    ASSERT_EQ(TagPutValue(t, value), 0);
}

// Opens `name` (with tag 2324 = baseUrl when given, and tag 2336 = urlCache
// when not negative) as a host would, reads the page's tags and all its rows
// in pieces of `piece` bytes.
inline Decoded Decode(const std::string& name, const std::string& baseUrl = "", int32_t piece = 997,
                      int32_t urlCache = -1)
{
    Decoded d;
    PngDoc* doc = nullptr;
    EXPECT_EQ(ZubPngNew(&doc), 0);
    if (!doc)
        return d;
    TagSet tags = ZubPngDocTags(doc);
    PutText(tags, ZUB_TAG_FILE_NAME, name);
    if (!baseUrl.empty())
        PutText(tags, ZUB_TAG_BASE_URL, baseUrl);
    if (urlCache >= 0)
        PutLong(tags, ZUB_TAG_URL_CACHE, urlCache);
    d.open = ZubPngDocOpen(doc);
    PngPage* page = nullptr;
    if (d.open == 0)
        d.page = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_READ);
    if (d.open == 0 && d.page == 0) {
        TagSet t = ZubPngPageTags(page);
        d.width = TagLong(t, ZUB_TAG_WIDTH);
        d.height = TagLong(t, ZUB_TAG_HEIGHT);
        d.bits = TagLong(t, ZUB_TAG_BITS_PER_SAMPLE);
        d.samples = TagLong(t, ZUB_TAG_SAMPLES_PER_PIXEL);
        d.photometric = TagLong(t, ZUB_TAG_PHOTOMETRIC);
        Tag map = TagsFind(t, ZUB_TAG_COLOR_MAP);
        int32_t n = map ? TagValueCount(map) : 0;
        if (n > 0) {
            d.colorMap.resize(static_cast<size_t>(n));
            EXPECT_EQ(TagGetValues(map, 0, DUV_SHORT, n, d.colorMap.data()), 0);
        }
        Bytes buf(static_cast<size_t>(piece));
        for (;;) {
            int32_t got = ZubPngPageRead(page, buf.data(), piece);
            if (got < 0) {
                d.endError = ZubPngError(doc);
                break;
            }
            d.rows.insert(d.rows.end(), buf.begin(), buf.begin() + got);
        }
        ZubPngPageClose(page);
    }
    ZubPngDocClose(doc);
    ZubPngFree(doc);
    return d;
}

}  // namespace urltest
