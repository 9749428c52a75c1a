// Internal header of the driver: the default I/O functions.
//
// Local files, names served by an I/O driver library ("mem://") and
// http/https/ftp URLs, behind one handle type.  Handles are positive; 0 is
// no stream; negative results are host codes.
#pragma once

#include <cstdint>

#include "zubpng/zubpng.h"

extern "C" {
int32_t IoCreate(const char* name, int32_t arg2, int32_t arg3, const char* arg4, int32_t flags);
int32_t IoDelete(const char* name, int32_t arg2);
int32_t IoOpen(const char* name, int32_t arg2, int32_t arg3, const char* baseUrl, int32_t flags);
int32_t IoClose(int32_t handle);
int32_t IoWrite(int32_t handle, const void* buffer, int32_t count);
int32_t IoRead(int32_t handle, void* buffer, int32_t count);
int32_t IoSeek(int32_t handle, int32_t offset, int32_t origin);
}

// The host code for the calling thread's errno, or defaultCode.
int32_t IoMapLastError(int32_t defaultCode);

// The default table as ZubPngNew2 installs it.
IOFns IoDefaultTable();
