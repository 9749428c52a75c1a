// The header rules the reader opens a PNG by, in one place: the reader's
// own walk (pnghead.cpp) and the command's byte check both judge IHDR here,
// so the reason the check gives for a refusal is the rule the reader trips.
#pragma once

#include <cstdint>

// What the reader says of IHDR's 13 data bytes, the first rule broken in
// the order of the fields (depth, colour type, the pair, the three methods,
// width, height).
enum class IhdrVerdict : uint8_t {
    kReads = 0,
    kDepthNotRead,        // 2 or 16 bits: PNG depths the reader does not take
    kDepthUnknown,        // not a PNG bit depth at all
    kColorTypeUnknown,    // not 0, 2, 3, 4 or 6
    kDepthForColorType,   // 1 or 4 bits with RGB or an alpha channel
    kCompressionUnknown,  // compression method other than 0
    kFilterUnknown,       // filter method other than 0
    kInterlaced,          // Adam7, which the reader does not take
    kInterlaceUnknown,    // interlace method above 1
    kWidthTooLarge,       // above 2^31 - 1
    kHeightTooLarge,      // above 2^31 - 1
    kNoRows,              // height 0
};

IhdrVerdict JudgeIhdr(const uint8_t* fields);

// The seven Adam7 passes: first column and row, column and row steps.
struct Adam7Pass {
    uint8_t x0, y0, dx, dy;
};
inline constexpr Adam7Pass kAdam7Passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
