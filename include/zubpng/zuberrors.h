/*
 * zubpng: texts for the host error codes the driver returns (zubpng.h).
 *
 * Header-only, so that a host gets the texts without the driver exporting
 * anything beyond its entry points.  ZUB_ERR_BIT_DEPTH (-15001) carries the
 * driver's own string resource 15001, "Unsupported PNG bit depth.".  The
 * driver's other own code, ZUB_ERR_INCOMPLETE (-15002), follows it.
 */
#ifndef ZUBPNG_ZUBERRORS_H
#define ZUBPNG_ZUBERRORS_H

#include <stdint.h>

#include "zubpng/zubpng.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The string resource of the driver's own code. */
#define ZUB_STRING_BIT_DEPTH 15001
#define ZUB_TEXT_BIT_DEPTH   "Unsupported PNG bit depth."

/* The text for code; "Success." for 0 and null for a code the driver never
 * returns. */
static inline const char* ZubPngErrorText(int32_t code)
{
    switch (code) {
    case 0: return "Success.";
    case ZUB_ERR_FAILED: return "The page could not be read or written.";
    case ZUB_ERR_PAGE_COUNT: return "The page index is above the page count.";
    case ZUB_ERR_SHORT_READ: return "Fewer bytes could be read than asked for.";
    case ZUB_ERR_NOT_PNG: return "Not a PNG file, or one this driver does not support.";
    case ZUB_ERR_NO_MEMORY: return "Not enough memory.";
    case ZUB_ERR_INVALID: return "Invalid function or parameter.";
    case ZUB_ERR_WRITE: return "Writing the file failed.";
    case ZUB_ERR_CLOSE: return "Closing the file failed.";
    case ZUB_ERR_CREATE: return "Creating the file failed.";
    case ZUB_ERR_DISK_FULL: return "The disk is full.";
    case ZUB_ERR_BAD_HANDLE: return "Invalid handle.";
    case ZUB_ERR_PNG_WRITE: return "Writing the PNG data failed.";
    case ZUB_ERR_ACCESS: return "Access denied.";
    case ZUB_ERR_NOT_FOUND: return "File or path not found.";
    case ZUB_ERR_OPEN: return "The file cannot be opened.";
    case ZUB_ERR_SEEK: return "Seeking in the file failed.";
    case ZUB_ERR_NO_OPERATION: return "The I/O driver does not support this operation.";
    case ZUB_ERR_END_OF_DATA: return "Read past the end of the image data.";
    case ZUB_ERR_RESOURCES: return "A system resource is exhausted.";
    case ZUB_ERR_DELETE: return "Deleting the file failed.";
    case ZUB_ERR_LOCK: return "Lock violation.";
    case ZUB_ERR_SHARING_BUFFER: return "Sharing buffer exceeded.";
    case ZUB_ERR_READ: return "Reading the file failed.";
    case ZUB_ERR_HOST_VERSION: return "The host library is too old or shows no version.";
    case ZUB_ERR_PAGE_INDEX: return "The page index is above 1.";
    case ZUB_ERR_BIT_DEPTH: return ZUB_TEXT_BIT_DEPTH;
    case ZUB_ERR_INCOMPLETE: return "The image data is incomplete: fewer rows were written than its height.";
    default: return 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* ZUBPNG_ZUBERRORS_H */
