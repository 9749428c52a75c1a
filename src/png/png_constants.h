// Internal header of the PNG codec: the numbers of the PNG file format that
// the reader, the writer and the command's check share.
#pragma once

#include <cstdint>

// The 8 bytes that open every PNG file.
constexpr int32_t kSignatureSize = 8;
inline constexpr uint8_t kPngSignature[kSignatureSize] = {137, 80, 78, 71, 13, 10, 26, 10};

// Chunk types: the four ASCII bytes as a big-endian number.
constexpr uint32_t kChunkIhdr = 0x49484452;  // "IHDR"
constexpr uint32_t kChunkPlte = 0x504C5445;  // "PLTE"
constexpr uint32_t kChunkPhys = 0x70485973;  // "pHYs"
constexpr uint32_t kChunkIdat = 0x49444154;  // "IDAT"
constexpr uint32_t kChunkIend = 0x49454E44;  // "IEND"
constexpr uint32_t kChunkTrns = 0x74524E53;  // "tRNS"
constexpr uint32_t kChunkBkgd = 0x624B4744;  // "bKGD"
constexpr uint32_t kChunkChrm = 0x6348524D;  // "cHRM"
constexpr uint32_t kChunkExif = 0x65584966;  // "eXIf"
constexpr uint32_t kChunkGama = 0x67414D41;  // "gAMA"
constexpr uint32_t kChunkHist = 0x68495354;  // "hIST"
constexpr uint32_t kChunkIccp = 0x69434350;  // "iCCP"
constexpr uint32_t kChunkItxt = 0x69545874;  // "iTXt"
constexpr uint32_t kChunkSbit = 0x73424954;  // "sBIT"
constexpr uint32_t kChunkSplt = 0x73504C54;  // "sPLT"
constexpr uint32_t kChunkSrgb = 0x73524742;  // "sRGB"
constexpr uint32_t kChunkText = 0x74455874;  // "tEXt"
constexpr uint32_t kChunkTime = 0x74494D45;  // "tIME"
constexpr uint32_t kChunkZtxt = 0x7A545874;  // "zTXt"

constexpr uint32_t kIhdrLength = 13;              // IHDR data bytes
constexpr uint32_t kPhysLength = 9;               // pHYs data bytes
constexpr uint32_t kMaxPaletteEntries = 256;      // PLTE entries at most
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;  // the largest length PNG allows
