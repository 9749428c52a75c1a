// PNG documents in memory images ("mem://" names served by libzubramn.so)
// through the entry points: a host puts a PNG in memory and reads it as if
// it were the file, and gets a written PNG back through the image API that
// libpng reads as the rows that went in.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <string>

#include "driver/url_support.h"
#include "io/io_test_util.h"
#include "zubpng/zubramn.h"

namespace {

using urltest::Bytes;
using urltest::Decode;

struct RamApi {
    ZubRamPutFn put;
    ZubRamGetFn get;
    ZubRamDropFn drop;
};

const RamApi& Ram()
{
    // A function-local static is initialised on the first call only, so the module is loaded once
    // and later calls share the same function table.
    static const RamApi api = [] {
        void* m = iotest::LoadModule("libzubramn.so");
        return RamApi{iotest::Symbol<ZubRamPutFn>(m, "ZubRamPut"),
                      iotest::Symbol<ZubRamGetFn>(m, "ZubRamGet"),
                      iotest::Symbol<ZubRamDropFn>(m, "ZubRamDrop")};
    }();
    return api;
}

Bytes GetImage(const std::string& name)
{
    // A null buffer of size 0 asks for the size alone; the second call then fills a buffer of
    // exactly that size.
    int32_t size = Ram().get(name.c_str(), nullptr, 0);
    if (size < 0)
        return {};
    Bytes b(static_cast<size_t>(size));
    EXPECT_EQ(Ram().get(name.c_str(), b.data(), size), size);
    return b;
}

TEST(MemoryDocuments, APngInMemoryReadsAsTheFileDoes)
{
    for (const char* image : {"basn2c08", "basn3p08", "basn0g04", "basn4a08"}) {
        SCOPED_TRACE(image);
        const std::string path = std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + image + ".png";
        const Bytes file = iotest::ReadFile(path);
        ASSERT_FALSE(file.empty());
        ASSERT_EQ(Ram().put(image, file.data(), static_cast<int32_t>(file.size())), 0);
        const urltest::Decoded local = Decode(path);
        // Decoded compares the error codes too, so without this check two equal failures would
        // pass as a match.
        ASSERT_EQ(local.open, 0);
        EXPECT_EQ(Decode(std::string("mem://") + image), local);
        // The backslash form must name the same image. Reading one byte at a time instead of 997
        // shows that the rows don't depend on the piece size.
        EXPECT_EQ(Decode(std::string("mem:\\\\") + image, "", 1), local);
        EXPECT_EQ(Ram().drop(image), 0);
    }
    EXPECT_EQ(Decode("mem://gone").open, ZUB_ERR_OPEN);
}

TEST(MemoryDocuments, APngWrittenToMemoryComesBackThroughTheApi)
{
    const int32_t width = 37, height = 11;
    Bytes rows(static_cast<size_t>(width * height * 3));
    // A row is 37 * 3 = 111 bytes, so i / 111 is the row number and rows differ: row 1 starts with
    // 111 * 7 + 1 = 778, stored as 10.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<uint8_t>(i * 7 + i / 111);

    // The host's own tag set: name, mode (create, never open), format.
    TagSet tags = nullptr;
    ASSERT_EQ(TagsCreate(&tags), 0);
    urltest::PutText(tags, ZUB_TAG_FILE_NAME, "mem://out");
    for (uint32_t number : {ZUB_TAG_OPEN_MODE, ZUB_TAG_DOC_FORMAT})
        ASSERT_EQ(TagsAdd(tags, TagNew(number, DUV_LONG, 0)), 0);
    ASSERT_EQ(TagPutValue(TagsFind(tags, ZUB_TAG_OPEN_MODE), ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING),
              0);
    ASSERT_EQ(TagPutValue(TagsFind(tags, ZUB_TAG_DOC_FORMAT), ZUB_FORMAT_PNG), 0);
    PngDoc* writer = nullptr;
    ASSERT_EQ(ZubPngNew2(&writer, tags), 0);
    ASSERT_EQ(ZubPngDocOpen(writer), 0);
    PngPage* page = nullptr;
    ASSERT_EQ(ZubPngPageOpen(writer, &page, 0, ZUB_PAGE_WRITE), 0);
    TagSet t = ZubPngPageTags(page);
    const struct {
        uint32_t tag;
        int32_t value;
    } attrs[] = {{ZUB_TAG_WIDTH, width},         {ZUB_TAG_HEIGHT, height},
                 {ZUB_TAG_BITS_PER_SAMPLE, 8},   {ZUB_TAG_SAMPLES_PER_PIXEL, 3},
                 {ZUB_TAG_PHOTOMETRIC, 2}};
    for (const auto& a : attrs)
        ASSERT_EQ(TagPutValue(TagsFind(t, a.tag), a.value), 0) << a.tag;
    // Pieces of 100 bytes cross the ends of the 111-byte rows, so the writer has to join them; the
    // 1221 bytes end with a piece of 21.
    for (size_t at = 0; at < rows.size(); at += 100) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(100, rows.size() - at));
        ASSERT_GE(ZubPngPageWrite(page, rows.data() + at, n), 0);
    }
    ASSERT_EQ(ZubPngPageClose(page), 0);
    ZubPngDocClose(writer);
    ZubPngFree(writer);
    TagsDestroy(tags);

    // libpng, the independent reader, sees the rows that went in.
    const Bytes png = GetImage("out");
    ASSERT_FALSE(png.empty());
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0) << img.message;
    EXPECT_EQ(img.width, static_cast<png_uint_32>(width));
    EXPECT_EQ(img.height, static_cast<png_uint_32>(height));
    // The format must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: 37 * 11
    // * 3 = 1221 bytes, the size of rows.
    img.format = PNG_FORMAT_RGB;
    Bytes decoded(PNG_IMAGE_SIZE(img));
    ASSERT_NE(png_image_finish_read(&img, nullptr, decoded.data(), 0, nullptr), 0) << img.message;
    EXPECT_EQ(decoded, rows);

    // And the driver reads it back from memory too.
    const urltest::Decoded back = Decode("mem://out");
    EXPECT_EQ(back.open, 0);
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.rows, rows);
    EXPECT_EQ(Ram().drop("out"), 0);
}

}  // namespace
