// Format enumeration with a current host (the normal build of the tag
// library, version 51.180): the host counts and names the six pixel formats
// from the driver's descriptor, the tags callback gives each format's
// (tag, value) pairs, and whatever the host's functions return comes back
// unchanged.  Guards against a descriptor the host misreads (wrong offsets,
// a wrong row order) and pairs that describe another layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/zubfmt.h"
#include "zubpng/zubpng.h"

namespace {

using Words = std::vector<int32_t>;

// What the host hears about each row.
struct RowCase {
    const char* name;
    uint32_t code;
    Words words;  // count, then (tag, value) pairs
};

const RowCase kRows[] = {
    {"Binary", 0, {6, 259, 1, 1687, 1, 1688, 1, 277, 1, 258, 1, 262, 1}},
    {"4 bit Gray", 0x3000000, {6, 259, 1, 1687, 1, 1688, 1, 277, 1, 258, 4, 262, 1}},
    {"8 bit Gray", 0x7000000, {6, 259, 1, 1687, 1, 1688, 1, 277, 1, 258, 8, 262, 1}},
    {"4 bit Palette", 0x3200000, {6, 259, 1, 1687, 1, 1688, 1, 277, 1, 258, 4, 262, 3}},
    {"8 bit Palette", 0x7200000, {6, 259, 1, 1687, 1, 1688, 1, 277, 1, 258, 8, 262, 3}},
    {"24 bit Color", 0x7300000, {7, 259, 1, 1687, 1, 1688, 1, 277, 3, 258, 8, 262, 2, 284, 1}},
};

TEST(FormatEnumeration, TheHostCountsSixFormats)
{
    int16_t count = -1;
    EXPECT_EQ(ZubPngGetFormatCount(0, 0, &count), 0);
    EXPECT_EQ(count, 6);
    // p1 reaches the host unchanged: here it selects the format counted.
    count = -1;
    EXPECT_EQ(ZubPngGetFormatCount(ZUB_FORMAT_PNG, 0, &count), 0);
    EXPECT_EQ(count, 6);
    count = -1;
    EXPECT_EQ(ZubPngGetFormatCount(0x120000, 0, &count), 0);
    EXPECT_EQ(count, 0);
    // And so does the host's result: a null count is the host's -4501.
    EXPECT_EQ(ZubPngGetFormatCount(0, 0, nullptr), ZUB_ERR_INVALID);
}

TEST(FormatEnumeration, TheHostNamesEachRowWithItsPairs)
{
    for (int i = 0; i < 6; i++) {
        const RowCase& c = kRows[i];
        SCOPED_TRACE(c.name);
        char name[DUV_FORMAT_NAME_SIZE];
        int32_t tags = -1;
        int32_t words[kFormatTagWords + 1];
        std::memset(words, 0x55, sizeof words);
        ASSERT_EQ(ZubPngGetFormatName(0, i, reinterpret_cast<intptr_t>(words), name, &tags), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(tags, c.words[0]);
        EXPECT_EQ(Words(words, words + c.words.size()), c.words);
    }
}

TEST(FormatEnumeration, ARowOutsideIsTheHostsRefusalWithEmptyAnswers)
{
    char name[DUV_FORMAT_NAME_SIZE] = "stale";
    int32_t tags = 9;
    EXPECT_EQ(ZubPngGetFormatName(0, 6, 0, name, &tags), ZUB_ERR_INVALID);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(tags, 0);
    EXPECT_EQ(ZubPngGetFormatName(0, 0, 0, nullptr, nullptr), 0);
}

// The callback straight from a host record: the pixel-format code picks the
// layout, the compression code goes into the 259 pair.
TEST(FormatTagsCallback, PairsFollowThePixelFormatCode)
{
    struct Case {
        const char* name;
        DuvFormatChoice choice;
        Words words;
    } cases[] = {
        {"binary", {0, 1}, kRows[0].words},
        {"gray 4", {0x3000000, 1}, kRows[1].words},
        {"gray 8", {0x7000000, 1}, kRows[2].words},
        {"palette 4", {0x3200000, 1}, kRows[3].words},
        {"palette 8", {0x7200000, 1}, kRows[4].words},
        {"rgb", {0x7300000, 1}, kRows[5].words},
        {"unknown code reads as binary", {0x1234567, 1}, kRows[0].words},
        {"compression code passed", {0x7200000, 5}, {6, 259, 5, 1687, 1, 1688, 1, 277, 1, 258, 8, 262, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t out[kFormatTagWords];
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(FormatTagsCallback(&c.choice, 12345, out), 0);
        EXPECT_EQ(Words(out, out + c.words.size()), c.words);
        // The uncounted planar pair is still there, as the list has it.
        EXPECT_EQ(out[13], 284);
        EXPECT_EQ(out[14], 1);
    }
    EXPECT_EQ(FormatTagsCallback(nullptr, 0, nullptr), ZUB_ERR_INVALID);
}

// The descriptor as the host's reader sees it: words at fixed offsets.
TEST(FormatDescriptor, FieldsSitWhereTheHostReadsThem)
{
    const auto* base = reinterpret_cast<const unsigned char*>(&FormatDescriptor);
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, base + at, 2); return v; };
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, base + at, 4); return v; };
    auto ptr = [&](size_t at) { const char* v; std::memcpy(&v, base + at, sizeof v); return v; };
    constexpr size_t A = sizeof(void*);
    EXPECT_EQ(u16(0), 1);
    EXPECT_EQ(u16(2), 0xFFFF);
    EXPECT_EQ(u32(4), 0x29u);
    const char* display = ptr(8);
    EXPECT_STREQ(display, "Portable Network Graphics (*.PNG)");
    EXPECT_STREQ(display + std::strlen(display) + 1, "*.png");
    EXPECT_EQ(u32(8 + A), 0x130000u);
    EXPECT_EQ(u32(12 + A), 1u);
    EXPECT_EQ(u32(16 + A), 0u);
    EXPECT_EQ(u32(20 + A), 6u);
    const size_t rowsAt = 24 + A, rowSize = 2 * A + 8 + 16 * 2 * A;
    ASSERT_EQ(rowSize, sizeof(DuvPixelFormat));
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(kRows[i].name);
        const size_t row = rowsAt + i * rowSize;
        EXPECT_EQ(u32(row), i == 0 ? 1u : 0u);
        EXPECT_STREQ(ptr(row + A), kRows[i].name);
        EXPECT_EQ(u32(row + 2 * A), kRows[i].code);
        EXPECT_EQ(u32(row + 2 * A + 4), 1u);
        const size_t entries = row + 2 * A + 8;
        EXPECT_STREQ(ptr(entries), "ZIP");
        EXPECT_EQ(u32(entries + A), 1u);
        for (size_t e = 1; e < 16; e++) {
            EXPECT_EQ(ptr(entries + e * 2 * A), nullptr);
            EXPECT_EQ(u32(entries + e * 2 * A + A), 0u);
        }
    }
    EXPECT_EQ(rowsAt + 6 * rowSize, sizeof FormatDescriptor);
}

}  // namespace
