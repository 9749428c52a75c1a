// Internal header of the driver: DEFLATE and zlib format constants, shared
// read-only by the inflate and deflate engines.
//
// Every table is exactly as RFC 1951 (or RFC 1950 for the header) gives it;
// the section numbers say where.
#pragma once

#include <cstdint>

// ---- RFC 1950 section 2.2: zlib header --------------------------------------
inline constexpr uint32_t kZlibMethodDeflate = 8;     // CM, low 4 bits of CMF
inline constexpr uint32_t kZlibFlagDictionary = 0x20;  // FDICT, bit 5 of FLG
inline constexpr uint32_t kZlibHeaderCheck = 31;       // CMF * 256 + FLG is a multiple
inline constexpr uint32_t kZlibLargestWindowInfo = 7;  // CINFO of a 32 KiB window

// ---- RFC 1951 section 3.2.3: block types (BTYPE) ----------------------------
inline constexpr uint8_t kBlockStored = 0;
inline constexpr uint8_t kBlockFixed = 1;
inline constexpr uint8_t kBlockDynamic = 2;

// ---- RFC 1951 section 3.2.5: alphabets ----------------------------------------
inline constexpr uint32_t kEndOfBlock = 256;
inline constexpr uint32_t kFirstLengthSymbol = 257;
inline constexpr uint32_t kLastLengthSymbol = 285;   // 286, 287 never occur in valid data
inline constexpr uint32_t kLastDistanceCode = 29;    // 30, 31 never occur in valid data
inline constexpr uint32_t kLitLenAlphabet = 288;     // symbols with a fixed code
inline constexpr uint32_t kDistanceAlphabet = 32;    // 5-bit codes of the fixed distance code
inline constexpr uint32_t kMaxMatchLength = 258;
inline constexpr uint32_t kMaxMatchDistance = 32768;
inline constexpr uint32_t kMaxLengthExtraBits = 5;
inline constexpr uint32_t kMaxDistanceExtraBits = 13;
inline constexpr uint32_t kMaxCodeBits = 15;

// Base length and extra bits of length symbols 257..285 (index symbol - 257).
inline constexpr uint16_t kLengthBase[29] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Base distance and extra bits of distance codes 0..29.
inline constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[30] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// ---- RFC 1951 section 3.2.7: dynamic block header ---------------------------
inline constexpr uint32_t kCodeLengthAlphabet = 19;
// Order in which the code-length code lengths are sent.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
inline constexpr uint32_t kRepeatPrevious = 16;  // 2 extra bits: 3..6 copies
inline constexpr uint32_t kRepeatZeroShort = 17;  // 3 extra bits: 3..10 zeros
inline constexpr uint32_t kRepeatZeroLong = 18;   // 7 extra bits: 11..138 zeros

// ---- RFC 1951 section 3.2.6: fixed literal/length code lengths ---------------
// Symbols 0-143: 8 bits, 144-255: 9, 256-279: 7, 280-287: 8.
inline constexpr uint8_t FixedLitLenLength(uint32_t symbol)
{
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}

// 2^n - 1 for n = 0..16.
inline constexpr uint32_t kBitMask[17] = {0x0,   0x1,   0x3,   0x7,    0xF,    0x1F,
                                          0x3F,  0x7F,  0xFF,  0x1FF,  0x3FF,  0x7FF,
                                          0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

static_assert(kLengthBase[kLastLengthSymbol - kFirstLengthSymbol] == kMaxMatchLength);
static_assert(kDistanceBase[kLastDistanceCode] + (1u << kDistanceExtra[kLastDistanceCode]) - 1 ==
              kMaxMatchDistance);
