// The row-filter trial of the compact engine; see filter_trial.h.
#include "png/filter_trial.h"

#include <cstring>

#include "io/zubmem.h"
#include "png/rowfilter.h"
#include "zip/stream.h"
#include "errors.h"

uint32_t FilterTrialRows(int32_t rowBytes, uint32_t height)
{
    const uint32_t rows = uint32_t(kTrialBytes) / (uint32_t(rowBytes) + 1);
    const uint32_t held = rows ? rows : 1;
    return held < height ? held : height;
}

namespace {

// The rows as the stream would carry them in `mode` into `out`; its size.
uint32_t LayOutRows(int32_t mode, const uint8_t* rows, uint32_t count, size_t length, size_t distance,
                    const uint8_t* zeros, uint8_t* work, uint8_t* out)
{
    uint8_t* at = out;
    for (uint32_t y = 0; y < count; ++y) {
        const uint8_t* row = rows + y * length;
        const FilteredRow f = FilterForMode(mode, row, y ? row - length : zeros, length, distance, work);
        *at++ = f.type;
        std::memcpy(at, f.bytes, length);
        at += length;
    }
    return uint32_t(at - out);
}

// Bytes of the zlib stream the compact engine makes of data[0, size), on
// one thread, through a window reused for every run.  0, or -4500.
int32_t CodedSize(const uint8_t* data, uint32_t size, uint8_t* window, int32_t windowSize, uint64_t* bytes)
{
    ZipStream zs{};
    if (DeflateBegin(&zs) != 0)
        return kErrNoMemory;
    int32_t rc = DeflateSetThreads(&zs, 1) == 0 && DeflateSetParse(&zs, kDeflateParseCompact) == 0 ? 0 : kErrNoMemory;
    *bytes = 0;
    DeflateSetOutput(&zs, window, windowSize);
    DeflateSetInput(&zs, data, int32_t(size));
    for (bool ended = false; rc == 0;) {
        const int run = DeflateRun(&zs);
        if (run == ZIP_OUTPUT_FULL || run == ZIP_STREAM_END) {
            *bytes += uint64_t(zs.outNext - zs.outStart);
            DeflateSetOutput(&zs, window, windowSize);
        }
        if (run == ZIP_STREAM_END)
            break;
        if (run == ZIP_NEED_INPUT && !ended) {
            DeflateSetInput(&zs, data, 0);  // the end of the input
            ended = true;
        } else if (run != ZIP_OUTPUT_FULL && run != ZIP_NEED_INPUT) {
            rc = kErrNoMemory;  // the engine fails only for memory
        }
    }
    DeflateEnd(&zs);
    return rc;
}

}  // namespace

int32_t ChooseFilterByTrial(const uint8_t* rows, uint32_t count, int32_t rowBytes, size_t distance,
                            int32_t* mode)
{
    constexpr int32_t kWindow = 65536;
    const size_t length = size_t(rowBytes);
    const uint32_t laidOut = count * uint32_t(length + 1);
    auto* data = static_cast<uint8_t*>(MemAlloc(laidOut, 0));
    auto* work = static_cast<uint8_t*>(MemAlloc(uint32_t(3 * length), kMemZeroFill));  // zeros, 2 work rows
    auto* window = static_cast<uint8_t*>(MemAlloc(kWindow, 0));
    int32_t rc = data && work && window ? 0 : kErrNoMemory;
    uint64_t sizes[2] = {0, 0};
    const int32_t modes[2] = {kFilterNone, kFilterModeAdaptive};
    for (int k = 0; k < 2 && rc == 0; ++k) {
        uint32_t n = LayOutRows(modes[k], rows, count, length, distance, work, work + length, data);
        if (n > uint32_t(kTrialBytes))
            n = uint32_t(kTrialBytes);  // a row wider than the trial: its first bytes
        rc = CodedSize(data, n, window, kWindow, &sizes[k]);
    }
    if (rc == 0)
        *mode = sizes[0] < sizes[1] ? kFilterNone : kFilterModeAdaptive;
    MemFree(window);
    MemFree(work);
    MemFree(data);
    return rc;
}
