// The internal names of the public codes (errors.h) hold the values the host
// interface gives them (zubpng.h); a code changed on one side fails the build.
#include "errors.h"
#include "zubpng/zubpng.h"

// Compares the two sets of error codes at compile time, in the one place that includes both
// headers; nothing here runs or holds data. A pair is checked only if it has its own line, so a
// new public code needs one added. Zero is tested as a literal because a zero-filled PngDoc starts
// with lastError at 0, which must read as no error.
static_assert(kErrNone == 0);
static_assert(kErrFailed == ZUB_ERR_FAILED);
static_assert(kErrPageCount == ZUB_ERR_PAGE_COUNT);
static_assert(kErrShortRead == ZUB_ERR_SHORT_READ);
static_assert(kErrNotPng == ZUB_ERR_NOT_PNG);
static_assert(kErrNoMemory == ZUB_ERR_NO_MEMORY);
static_assert(kErrInvalid == ZUB_ERR_INVALID);
static_assert(kErrWrite == ZUB_ERR_WRITE);
static_assert(kErrClose == ZUB_ERR_CLOSE);
static_assert(kErrCreate == ZUB_ERR_CREATE);
static_assert(kErrDiskFull == ZUB_ERR_DISK_FULL);
static_assert(kErrBadHandle == ZUB_ERR_BAD_HANDLE);
static_assert(kErrPngWrite == ZUB_ERR_PNG_WRITE);
static_assert(kErrAccess == ZUB_ERR_ACCESS);
static_assert(kErrNotFound == ZUB_ERR_NOT_FOUND);
static_assert(kErrOpen == ZUB_ERR_OPEN);
static_assert(kErrSeek == ZUB_ERR_SEEK);
static_assert(kErrNoOperation == ZUB_ERR_NO_OPERATION);
static_assert(kErrEndOfData == ZUB_ERR_END_OF_DATA);
static_assert(kErrResources == ZUB_ERR_RESOURCES);
static_assert(kErrDelete == ZUB_ERR_DELETE);
static_assert(kErrLock == ZUB_ERR_LOCK);
static_assert(kErrSharingBuffer == ZUB_ERR_SHARING_BUFFER);
static_assert(kErrRead == ZUB_ERR_READ);
// HostVersionCheck returns this code for a host that is too old, and both format exports stop only
// on r < 0, so the shared value has to stay negative; equality alone does not prove that.
static_assert(kErrHostVersion == ZUB_ERR_HOST_VERSION);
static_assert(kErrPageIndex == ZUB_ERR_PAGE_INDEX);
static_assert(kErrBitDepth == ZUB_ERR_BIT_DEPTH);
static_assert(kErrIncomplete == ZUB_ERR_INCOMPLETE);
