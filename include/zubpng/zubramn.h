/*
 * zubramn: named memory images for the PNG driver's "mem://" names.
 *
 * A host puts an image under a name, hands the driver "mem://name" as the
 * document's file name, and gets a written image back under the name it gave
 * to Create.  The driver loads libzubramn.so on the first "mem://" name and
 * reaches it through RIOGetIOFuncs; a host that wants the functions below
 * links libzubramn.so or looks them up in the same loaded module.
 *
 * Names may be given bare ("page1") or with the prefix ("mem://page1"); the
 * prefix is dropped.  Images hold at most 2^31 - 1 bytes.  Every function is
 * safe to call from several threads; work on one image is serialised.
 * Results: 0 or a count on success, a negative host code (zubpng.h) on failure.
 */
#ifndef ZUBPNG_ZUBRAMN_H
#define ZUBPNG_ZUBRAMN_H

#include <stdint.h>

#include "zubpng/zubpng.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZUBRAM_API __attribute__((visibility("default")))
#else
#define ZUBRAM_API
#endif

/* Stores a copy of size bytes as the image `name`, replacing any image of
 * that name (streams open on the old one keep reading the old bytes).
 * 0, -4501 for a bad name, size or buffer, -4500 without memory. */
ZUBRAM_API int32_t ZubRamPut(const char* name, const void* data, int32_t size);

/* Copies up to `capacity` bytes of the image into `buffer` (which may be null
 * when capacity is 0) and returns the image's size; -4514 when there is no
 * such image, -4501 for bad arguments. */
ZUBRAM_API int32_t ZubRamGet(const char* name, void* buffer, int32_t capacity);

/* The names of all images in byte order, each ended by '\0', the list ended
 * by one more '\0'.  Returns the bytes the list needs; fills `buffer` only
 * when `capacity` is at least that. */
ZUBRAM_API int32_t ZubRamList(char* buffer, int32_t capacity);

/* Removes the image `name`; streams open on it keep it until they close.
 * 0, or -4514 when there is no such image. */
ZUBRAM_API int32_t ZubRamDrop(const char* name);

/* The I/O driver table (version 3) the PNG driver calls for "mem://" names:
 * Open flags bits 0-1 are the access (0 read, 1 write, 2 or 3 both); Create
 * makes or empties an image and opens it for reading and writing (flag 0x1:
 * reading only, 0x8000: fail when it exists).  Handles are 1 to 32767. */
ZUBRAM_API const IOFns* RIOGetIOFuncs(void);

typedef int32_t (*ZubRamPutFn)(const char* name, const void* data, int32_t size);
typedef int32_t (*ZubRamGetFn)(const char* name, void* buffer, int32_t capacity);
typedef int32_t (*ZubRamListFn)(char* buffer, int32_t capacity);
typedef int32_t (*ZubRamDropFn)(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* ZUBPNG_ZUBRAMN_H */
