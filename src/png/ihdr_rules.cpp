#include "png/ihdr_rules.h"

namespace {

constexpr uint32_t kLargestSide = 0x7FFFFFFF;  // a side must be positive as a 32-bit signed number

uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

IhdrVerdict JudgeIhdr(const uint8_t* f)
{
    const uint8_t depth = f[8];
    const uint8_t colorType = f[9];
    if (depth != 1 && depth != 4 && depth != 8)
        return depth == 2 || depth == 16 ? IhdrVerdict::kDepthNotRead : IhdrVerdict::kDepthUnknown;
    if (colorType != 0 && colorType != 2 && colorType != 3 && colorType != 4 && colorType != 6)
        return IhdrVerdict::kColorTypeUnknown;
    // PNG gives RGB and the alpha types only 8 bits and more: a 1- or 4-bit
    // form would be packed samples no encoder ever makes.
    if (colorType != 0 && colorType != 3 && depth != 8)
        return IhdrVerdict::kDepthForColorType;
    if (f[10] != 0)
        return IhdrVerdict::kCompressionUnknown;
    if (f[11] != 0)
        return IhdrVerdict::kFilterUnknown;
    if (f[12] == 1)
        return IhdrVerdict::kInterlaced;
    if (f[12] != 0)
        return IhdrVerdict::kInterlaceUnknown;
    if (Be32(f) > kLargestSide)
        return IhdrVerdict::kWidthTooLarge;
    const uint32_t height = Be32(f + 4);
    if (height > kLargestSide)
        return IhdrVerdict::kHeightTooLarge;
    // No host can use a page without rows (width 0 fails at the row size).
    return height == 0 ? IhdrVerdict::kNoRows : IhdrVerdict::kReads;
}
