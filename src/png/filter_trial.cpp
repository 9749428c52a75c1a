// The row-filter trial of the compact engine; see filter_trial.h.
#include "png/filter_trial.h"

#include <cstring>

#include "io/zubmem.h"
#include "png/rowfilter.h"
#include "zip/deflate_compact.h"
#include "errors.h"

uint32_t FilterTrialRows(int32_t rowBytes, uint32_t height)
{
    const uint32_t rows = uint32_t(kCompactUnit) / (uint32_t(rowBytes) + 1);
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

}  // namespace

int32_t ChooseFilterByTrial(const uint8_t* rows, uint32_t count, int32_t rowBytes, size_t distance,
                            int32_t* mode)
{
    const size_t length = size_t(rowBytes);
    const uint32_t laidOut = count * uint32_t(length + 1);
    auto* data = static_cast<uint8_t*>(MemAlloc(laidOut + 1, 0));
    auto* work = static_cast<uint8_t*>(MemAlloc(uint32_t(3 * length), kMemZeroFill));  // zeros, 2 work rows
    auto* coded = static_cast<uint8_t*>(MemAlloc(kCompactCodedBytes, 0));
    CompactCoder* coder = nullptr;
    int32_t rc = data && work && coded ? 0 : kErrNoMemory;
    int32_t sizes[2] = {0, 0};
    const int32_t modes[2] = {kFilterNone, kFilterModeAdaptive};
    for (int k = 0; k < 2 && rc == 0; ++k) {
        uint32_t n = LayOutRows(modes[k], rows, count, length, distance, work, work + length, data);
        if (n > uint32_t(kCompactUnit))
            n = uint32_t(kCompactUnit);  // a row wider than a unit: its first unit
        DeflateCodedBlock bits{};
        rc = DeflateCodeCompact(&coder, data, 0, int32_t(n), true, coded, &bits);
        sizes[k] = bits.bytes;
    }
    if (rc == 0)
        *mode = sizes[0] < sizes[1] ? kFilterNone : kFilterModeAdaptive;
    CompactCoderDestroy(&coder);
    MemFree(coded);
    MemFree(work);
    MemFree(data);
    return rc;
}
