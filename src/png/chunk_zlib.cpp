// Growable byte arrays and whole zlib streams for the metadata chunks, all
// through the driver's own compression streams.
//
// Decisions:
// - Inflate runs into an 8192-byte window and copies out; it stops as soon
//   as the output would pass the limit, so a bomb costs at most the limit.
// - The Adler-32 trailer is checked here (the engine does not read it): a
//   text or profile whose stream does not end as zlib's does is corrupt.
#include <cstring>

#include "io/zubmem.h"
#include "png/metadata.h"
#include "png/png_constants.h"
#include "zip/adler32.h"
#include "zip/stream.h"

namespace {

constexpr int32_t kWindow = 8192;

}  // namespace

bool BufAppend(ByteBuf* buf, const void* bytes, uint32_t length)
{
    if (length == 0)
        return true;
    if (length > kMaxChunkLength - buf->size)
        return false;
    const uint32_t need = buf->size + length;
    if (need > buf->cap) {
        uint32_t cap = buf->cap ? buf->cap : 64;
        while (cap < need)
            cap = cap > kMaxChunkLength / 2 ? need : cap * 2;
        auto* grown = static_cast<uint8_t*>(MemAlloc(cap, 0));
        if (!grown)
            return false;
        if (buf->size)
            std::memcpy(grown, buf->data, buf->size);
        MemFree(buf->data);
        buf->data = grown;
        buf->cap = cap;
    }
    std::memcpy(buf->data + buf->size, bytes, length);
    buf->size = need;
    return true;
}

bool BufAppendByte(ByteBuf* buf, uint8_t byte) { return BufAppend(buf, &byte, 1); }

void BufFree(ByteBuf* buf)
{
    MemFree(buf->data);
    *buf = ByteBuf{};
}

ZlibResult InflateBounded(const uint8_t* in, uint32_t length, uint32_t limit, ByteBuf* out)
{
    if (length > static_cast<uint32_t>(INT32_MAX))
        return ZlibResult::kTooLarge;
    auto* window = static_cast<uint8_t*>(MemAlloc(kWindow, 0));
    ZipStream zs{};
    if (!window || InflateBegin(&zs) != 0) {
        MemFree(window);
        return ZlibResult::kNoMemory;
    }
    const uint32_t start = out->size;
    ZlibResult result = ZlibResult::kCorrupt;
    InflateSetOutput(&zs, window, kWindow);
    InflateSetInput(&zs, in, static_cast<int32_t>(length));
    for (;;) {
        const int run = InflateRun(&zs);
        if (run != ZIP_OUTPUT_FULL && run != ZIP_STREAM_END) {
            // Input used up before the end, or a stream the engine refuses.
            result = InflateFailureOf(&zs) == kInflateFailMemory ? ZlibResult::kNoMemory
                                                                  : ZlibResult::kCorrupt;
            break;
        }
        const uint32_t n = static_cast<uint32_t>(zs.outNext - zs.outStart);
        if (n > limit - (out->size - start)) {
            result = ZlibResult::kTooLarge;
            break;
        }
        if (!BufAppend(out, window, n)) {
            result = ZlibResult::kNoMemory;
            break;
        }
        if (run == ZIP_STREAM_END) {
            uint8_t trailer[4];
            int32_t held = 0, left = 0;
            if (!InflateAfterEnd(&zs, trailer, &held, &left) || held + left < 4 || held > 4)
                break;
            std::memcpy(trailer + held, in + (length - static_cast<uint32_t>(left)),
                        static_cast<size_t>(4 - held));
            const uint32_t want = static_cast<uint32_t>(trailer[0]) << 24 |
                                  static_cast<uint32_t>(trailer[1]) << 16 |
                                  static_cast<uint32_t>(trailer[2]) << 8 | trailer[3];
            if (ZipAdler32(1, out->data ? out->data + start : nullptr, out->size - start) == want)
                result = ZlibResult::kOk;
            break;
        }
        InflateSetOutput(&zs, window, kWindow);
    }
    InflateEnd(&zs);
    MemFree(window);
    if (result != ZlibResult::kOk)
        out->size = start;
    return result;
}

bool DeflateWhole(const uint8_t* in, uint32_t length, ByteBuf* out)
{
    if (length > static_cast<uint32_t>(INT32_MAX))
        return false;
    auto* window = static_cast<uint8_t*>(MemAlloc(kWindow, 0));
    ZipStream zs{};
    if (!window || DeflateBegin(&zs) != 0) {
        MemFree(window);
        return false;
    }
    bool ok = false;
    bool finishing = false, retried = false;
    DeflateSetOutput(&zs, window, kWindow);
    DeflateSetInput(&zs, in, static_cast<int32_t>(length));
    for (;;) {
        const int run = DeflateRun(&zs);
        if (run == ZIP_NEED_INPUT) {
            if (!finishing) {
                finishing = true;
                DeflateSetInput(&zs, nullptr, 0);
                continue;
            }
            // A need for input owed from the block before comes once.
            if (retried)
                break;
            retried = true;
            continue;
        }
        if (run != ZIP_OUTPUT_FULL && run != ZIP_STREAM_END)
            break;
        if (!BufAppend(out, window, static_cast<uint32_t>(zs.outNext - zs.outStart)))
            break;
        if (run == ZIP_STREAM_END) {
            ok = true;
            break;
        }
        DeflateSetOutput(&zs, window, kWindow);
    }
    DeflateEnd(&zs);
    MemFree(window);
    return ok;
}
