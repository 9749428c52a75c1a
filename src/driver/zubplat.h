// Internal header of the driver: the platform services of the host version
// check (finding a loaded module and its file, reading the version record
// of a module file, the warning box).
//
// On Windows these were GetModuleHandleA/GetModuleFileNameA, the
// version-information functions and MessageBoxA.  Here a module is a loaded
// shared object found by name without loading it, its version record is the
// ELF section the host library carries (layout in duvoradn.h), and the box is
// the host library's DuvMessageBox.
#pragma once

#include <cstddef>
#include <cstdint>

// The loaded module of that name (file name or soname), or null when it is
// not loaded.  A found module is given back with PlatModuleRelease.
void* PlatModuleFind(const char* name);
void PlatModuleRelease(void* module);
// The module's file path into path (size bytes); its length, or 0 when the
// module has no path or the path with its terminator does not fit.
int32_t PlatModulePath(void* module, char* path, size_t size);

// Bytes of the file's version record; 0 when the file has none, cannot be
// read, or its record is larger than kPlatVersionMax.
constexpr uint32_t kPlatVersionMax = 64 * 1024;
uint32_t PlatVersionInfoSize(const char* path);
// Reads the record into block (size bytes) and checks its structure; false
// when it cannot be read, is larger than size or is malformed.
bool PlatVersionInfo(const char* path, uint32_t size, void* block);
// Finds the value of key (compared without regard to case) in a block that
// PlatVersionInfo filled: its address and size in bytes; false when absent.
bool PlatVersionQuery(const void* block, const char* key, const void** value, uint32_t* length);

// Shows the warning and returns the button that closed it.
int32_t PlatMessageBox(void* owner, const char* text, const char* caption, uint32_t flags);
