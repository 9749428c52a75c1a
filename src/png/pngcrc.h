// Internal header of the PNG codec: the CRC-32 of chunks (pngcrc.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Folds bytes into a running CRC (polynomial 0xEDB88320).  No inversion on
// entry or exit: callers start at kCrcStart and store the complement.
// Folds 64 bytes a step with carry-less multiplication where the CPU has it.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t length);
// The table version alone, on every CPU.
uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t length);
// x86 with PCLMULQDQ only (pngcrc_clmul.cpp): folds at least 64 bytes, all
// but the last length % 16, and stores how many in *used.
uint32_t Crc32FoldClmul(uint32_t crc, const uint8_t* bytes, size_t length, size_t* used);
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
