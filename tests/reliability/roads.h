// Reliability tests: the two roads a host takes through the driver, a read
// and a write, step by step, recording where a road stopped and with what
// code.  The sweeps plant a failure (an allocation, an I/O operation) and
// compare each road with its clean run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "duvoradn.h"
#include "fuzz_check.h"
#include "fuzz_io.h"
#include "png_oracle.h"
#include "zubpng/zubpng.h"

namespace roads {

enum class Step { New, DocOpen, PageOpen, PageRead, PageWrite, PageClose, Done };

inline const char* StepName(Step s)
{
    static const char* const kNames[] = {"new", "doc open", "page open", "page read",
                                         "page write", "page close", "done"};
    return kNames[static_cast<int>(s)];
}

struct Outcome {
    Step stoppedAt = Step::Done;  // the first step that failed
    int32_t code = 0;             // what it returned
    int32_t lastError = 0;        // the instance's last error right after it
    int32_t closeCode = 0;        // what closing the page returned
    bool firstWrite = false;      // a page write failed on the first call
    bool endedOnPiece = false;    // the read ended with -4522 right after a whole piece
    std::vector<uint8_t> pixels;  // what the page delivered (read road)
};

inline std::vector<uint8_t> Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Suite(const char* name) { return std::string(ZUBPNG_TEST_DATA "/pngsuite/") + name; }

// Reads all of a page on an open document, `chunk` bytes per call, until a
// short count, or until -4522 says that there is nothing more (a host
// reading in fixed pieces gets that when the image ends on a piece's end).
// Returns 0, or the failing call's -1 with the last error in *lastError.
inline int32_t ReadAll(PngDoc* doc, PngPage* page, int32_t chunk, std::vector<uint8_t>* out,
                       int32_t* lastError, bool* endedOnPiece = nullptr)
{
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        const int32_t got = ZubPngPageRead(page, buf.data(), chunk);
        if (got == -1 && ZubPngError(doc) == ZUB_ERR_END_OF_DATA && !out->empty() &&
            out->size() % static_cast<size_t>(chunk) == 0) {
            if (endedOnPiece)
                *endedOnPiece = true;
            return 0;
        }
        if (got < 0) {
            *lastError = ZubPngError(doc);
            return got;
        }
        out->insert(out->end(), buf.begin(), buf.begin() + got);
        if (got < chunk)
            return 0;
    }
}

// The read road on an instance that exists: open, page open, read, close.
// The document is left closed.
inline Outcome ReadOn(PngDoc* doc, int32_t chunk)
{
    Outcome o;
    auto stop = [&](Step s, int32_t code) {
        o.stoppedAt = s;
        o.code = code;
        o.lastError = ZubPngError(doc);
    };
    if (int32_t r = ZubPngDocOpen(doc)) {
        stop(Step::DocOpen, r);
        ZubPngDocClose(doc);
        return o;
    }
    PngPage* page = nullptr;
    if (int32_t r = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_READ)) {
        stop(Step::PageOpen, r);
        ZubPngDocClose(doc);
        return o;
    }
    int32_t lastError = 0;
    if (int32_t r = ReadAll(doc, page, chunk, &o.pixels, &lastError, &o.endedOnPiece)) {
        o.stoppedAt = Step::PageRead;
        o.code = r;
        o.lastError = lastError;
    }
    o.closeCode = ZubPngPageClose(page);
    ZubPngDocClose(doc);
    return o;
}

// A whole read road from nothing: instance, then ReadOn.  `fns` replaces the
// I/O table when given.
inline Outcome ReadRoad(const std::string& name, int32_t chunk, const IOFns* fns = nullptr)
{
    PngDoc* doc = nullptr;
    if (int32_t r = ZubPngNew(&doc)) {
        Outcome o;
        o.stoppedAt = Step::New;
        o.code = r;
        return o;
    }
    if (fns)
        ZubPngSetIOFns(doc, fns);
    fuzzio::PutName(ZubPngDocTags(doc), name.c_str());
    Outcome o = ReadOn(doc, chunk);
    ZubPngFree(doc);
    return o;
}

// What the writer is asked to write: tags and pixel bytes.
struct Image {
    int32_t width, height, bits, samples, photometric;
    std::vector<uint16_t> colorMap;  // empty: no tag 320 value
    uint32_t dpi;                    // 0: no resolution tags
    std::vector<uint8_t> pixels;
};

inline int32_t RowBytes(const Image& img) { return (img.bits * img.width * img.samples + 7) / 8; }

// A deterministic image of the given shape, with a ramp palette when asked;
// `noisy` makes its pixels all but incompressible.
inline Image MakeImage(int32_t width, int32_t height, int32_t bits, int32_t samples, int32_t photometric,
                       uint32_t dpi = 0, bool noisy = false)
{
    Image img{width, height, bits, samples, photometric, {}, dpi, {}};
    if (photometric == 3) {
        const int32_t n = 1 << bits;
        for (int32_t i = 0; i < 3 * n; ++i)
            img.colorMap.push_back(static_cast<uint16_t>(((i * 37) & 255) * 257));
    }
    const size_t rowBytes = static_cast<size_t>(RowBytes(img));
    img.pixels.resize(rowBytes * static_cast<size_t>(height));
    uint32_t lcg = 12345;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        lcg = lcg * 1103515245u + 12345u;
        img.pixels[i] = static_cast<uint8_t>(noisy ? lcg >> 23 : (i * 131 + i / 7) & 255);
    }
    // Bits past the last sample of a row are 0, as libpng hands them back.
    const int used = bits * width * samples % 8;
    if (used)
        for (size_t end = rowBytes - 1; end < img.pixels.size(); end += rowBytes)
            img.pixels[end] &= static_cast<uint8_t>(0xFF << (8 - used));
    return img;
}

inline void FillTags(TagSet tags, const Image& img)
{
    TagPutValue(TagsFind(tags, ZUB_TAG_WIDTH), img.width);
    TagPutValue(TagsFind(tags, ZUB_TAG_HEIGHT), img.height);
    TagPutValue(TagsFind(tags, ZUB_TAG_BITS_PER_SAMPLE), img.bits);
    TagPutValue(TagsFind(tags, ZUB_TAG_SAMPLES_PER_PIXEL), img.samples);
    TagPutValue(TagsFind(tags, ZUB_TAG_PHOTOMETRIC), img.photometric);
    if (!img.colorMap.empty())
        TagPutValues(TagsFind(tags, ZUB_TAG_COLOR_MAP), 0, DUV_SHORT,
                     static_cast<int32_t>(img.colorMap.size()), img.colorMap.data());
    if (img.dpi) {
        const uint32_t r[2] = {img.dpi, 1};
        TagPutValues(TagsFind(tags, ZUB_TAG_X_RESOLUTION), 0, DUV_RATIONAL, 1, r);
        TagPutValues(TagsFind(tags, ZUB_TAG_Y_RESOLUTION), 0, DUV_RATIONAL, 1, r);
    }
}

// The write road on an instance made with a creating tag set: create the
// document, open a page for writing, fill its tags, write the pixels
// `chunk` bytes per call, close.  The document is left closed.
inline Outcome WriteOn(PngDoc* doc, const Image& img, int32_t chunk)
{
    Outcome o;
    auto stop = [&](Step s, int32_t code) {
        o.stoppedAt = s;
        o.code = code;
        o.lastError = ZubPngError(doc);
    };
    if (int32_t r = ZubPngDocOpen(doc)) {
        stop(Step::DocOpen, r);
        ZubPngDocClose(doc);
        return o;
    }
    PngPage* page = nullptr;
    if (int32_t r = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_WRITE)) {
        stop(Step::PageOpen, r);
        ZubPngDocClose(doc);
        return o;
    }
    FillTags(ZubPngPageTags(page), img);
    for (size_t pos = 0; pos < img.pixels.size();) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), img.pixels.size() - pos));
        if (int32_t r = ZubPngPageWrite(page, img.pixels.data() + pos, n); r < 0) {
            stop(Step::PageWrite, r);
            o.firstWrite = pos == 0;
            break;
        }
        pos += static_cast<size_t>(n);
    }
    o.closeCode = ZubPngPageClose(page);
    if (o.stoppedAt == Step::Done && o.closeCode != 0)
        stop(Step::PageClose, o.closeCode);
    ZubPngDocClose(doc);
    return o;
}

// A whole write road: tag set, instance, WriteOn, release.
inline Outcome WriteRoad(const std::string& name, const Image& img, int32_t chunk, const IOFns* fns = nullptr)
{
    TagSet set = nullptr;
    EXPECT_EQ(fuzzio::MakeWriteTags(&set, name.c_str()), 0);
    PngDoc* doc = nullptr;
    if (int32_t r = ZubPngNew2(&doc, set)) {
        TagsDestroy(set);
        Outcome o;
        o.stoppedAt = Step::New;
        o.code = r;
        return o;
    }
    if (fns)
        ZubPngSetIOFns(doc, fns);
    Outcome o = WriteOn(doc, img, chunk);
    ZubPngFree(doc);
    TagsDestroy(set);
    return o;
}

// The file holds exactly `img`, as libpng sees it.
inline ::testing::AssertionResult HoldsImage(const std::vector<uint8_t>& file, const Image& img)
{
    const fuzzio::PngImage png = fuzzio::DecodeWithLibpng(file.data(), file.size());
    if (!png.ok)
        return ::testing::AssertionFailure() << "libpng refuses the " << file.size() << "-byte file";
    if (static_cast<int32_t>(png.width) != img.width || static_cast<int32_t>(png.height) != img.height ||
        png.bitDepth != img.bits)
        return ::testing::AssertionFailure() << "header " << png.width << "x" << png.height << " bits "
                                             << png.bitDepth;
    if (png.pixels != img.pixels)
        return ::testing::AssertionFailure() << "other pixels";
    return ::testing::AssertionSuccess();
}

}  // namespace roads
