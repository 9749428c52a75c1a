// Internal header of the driver: format enumeration and the host version
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "duvoradn.h"

// What the host reads to enumerate this driver's pixel formats: the head,
// then the six rows ("Binary" .. "24 bit Color"), each with the one
// compression "ZIP".  With 32-bit addresses this is the host's 892-byte
// record (head 28 bytes, rows 144); with 64-bit addresses every address is
// 8 bytes wide at its natural alignment: head 32, rows 280, 1712 bytes.
struct FormatDescriptorRecord {
    DuvFormatHead head;        // fixed words, display name, format code 0x130000, 6 rows
    DuvPixelFormat rows[6];    // the pixel formats, in the order the host lists them
};
static_assert(std::is_standard_layout_v<FormatDescriptorRecord> &&
              std::is_trivially_copyable_v<FormatDescriptorRecord>);
static_assert(sizeof(FormatDescriptorRecord) == (sizeof(void*) == 8 ? 1712 : 892));
static_assert(offsetof(FormatDescriptorRecord, rows) == (sizeof(void*) == 8 ? 32 : 28));
static_assert(offsetof(DuvFormatHead, name) == 8 && offsetof(DuvFormatHead, format) == 8 + sizeof(void*));
static_assert(offsetof(DuvFormatHead, rowCount) == 20 + sizeof(void*));
static_assert(sizeof(DuvPixelFormat) == (sizeof(void*) == 8 ? 280 : 144));
static_assert(offsetof(DuvPixelFormat, name) == sizeof(void*) &&
              offsetof(DuvPixelFormat, code) == 2 * sizeof(void*));
static_assert(offsetof(DuvPixelFormat, compressions) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(sizeof(DuvCompression) == 2 * sizeof(void*));

extern const FormatDescriptorRecord FormatDescriptor;

// The count and seven (tag, value) pairs the tags callback starts from.
constexpr int kFormatTagWords = 1 + 2 * DUV_FORMAT_MAX_PAIRS;
extern const int32_t FormatTagList[kFormatTagWords];

// Fills out (kFormatTagWords words) with the tags of the chosen pixel format;
// returns 0 (-4501 for a null record or buffer).
int32_t FormatTagsCallback(const DuvFormatChoice* format, intptr_t arg2, int32_t* out);

// 0 when the loaded host library is at least requiredMajor.requiredMinor or
// shows no version at all; otherwise the warning box, then -4594.  The host
// version is read on the first call in the process.
int32_t HostVersionCheck(int16_t requiredMajor, int16_t requiredMinor, const char* displayName);

// The version record of the loaded module `module` as (major, minor):
// (0, -1) when it cannot be found or read at all, (0, 0) when it is present
// but empty or unreadable.  HostVersionCheck reads the host library with it.
void ReadModuleVersion(const char* module, int32_t* major, int32_t* minor);

// hostMajor and hostMinor as they stand: (-1, -1) until the first check.
void HostVersionGet(int32_t* major, int32_t* minor);
