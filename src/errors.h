// Internal header of the driver: every result and error code the driver and
// its engines use, with a text for each, and the two checking words.
//
// Groups, by where a code may appear:
//   - public codes: what the entry points hand to hosts; the values are the
//     host interface's (zubpng.h spells them ZUB_ERR_*, and
//     driver/public_codes.cpp holds the two spellings equal).  The engines
//     use these names so that src/zip never includes the public header.
//   - stream results: a run of the compression stream interface that did
//     not fail.  "Needs more input" and "output full" are results, not
//     failures.
//   - inflate engine codes: kept in the engine's state field while a stream
//     is failed; the stream interface turns each into -1 (kErrFailed) and
//     keeps the kind for InflateFailureOf.
// The numbers are fixed: hosts, tests and recorded outputs depend on every
// one of them.
#pragma once

// ---- Public codes ----------------------------------------------------------------
constexpr int kErrNone = 0;                 // success
constexpr int kErrFailed = -1;              // failed without a more precise code
constexpr int kErrPageCount = -4401;        // read page index above the page count
constexpr int kErrShortRead = -4415;        // fewer bytes could be read than asked for
constexpr int kErrNotPng = -4453;           // not a PNG file, or one this driver refuses
constexpr int kErrNoMemory = -4500;         // an allocation failed
constexpr int kErrInvalid = -4501;          // invalid function or parameter
constexpr int kErrWrite = -4505;            // a write failed
constexpr int kErrClose = -4507;            // a close failed
constexpr int kErrCreate = -4508;           // a file could not be created
constexpr int kErrDiskFull = -4509;         // no room left on the device
constexpr int kErrBadHandle = -4510;        // a handle that is not open
constexpr int kErrPngWrite = -4512;         // writing PNG data through the Write slot failed
constexpr int kErrAccess = -4513;           // permission denied
constexpr int kErrNotFound = -4514;         // no such file
constexpr int kErrOpen = -4515;             // an open failed otherwise
constexpr int kErrSeek = -4517;             // a seek failed
constexpr int kErrNoOperation = -4518;      // the I/O driver lacks the operation
constexpr int kErrEndOfData = -4522;        // read past the end of the data
constexpr int kErrResources = -4523;        // the system lacks resources
constexpr int kErrDelete = -4524;           // a delete failed
constexpr int kErrLock = -4542;             // a lock is held elsewhere
constexpr int kErrSharingBuffer = -4543;    // a sharing violation
constexpr int kErrRead = -4546;             // a read failed
constexpr int kErrHostVersion = -4594;      // the host is older than the driver needs
constexpr int kErrPageIndex = -4607;        // a page index out of range
constexpr int kErrBitDepth = -15001;        // a PNG bit depth the driver does not read
constexpr int kErrIncomplete = -15002;      // a write page closed before its last row

// ---- Stream results ----------------------------------------------------------------
constexpr int ZIP_NEED_INPUT = 1;           // the input window is used up
constexpr int ZIP_OUTPUT_FULL = 2;          // the output window is full
constexpr int ZIP_STREAM_END = 3;           // the stream is complete

// ---- Inflate engine codes ----------------------------------------------------------
constexpr int kInflateBadCheck = -30;        // CMF * 256 + FLG not a multiple of 31
constexpr int kInflateBadMethod = -29;       // compression method other than 8
constexpr int kInflateDictionary = -28;      // preset dictionary asked for
constexpr int kInflateBadBlockType = -26;    // BTYPE 3
constexpr int kInflateBadDistanceCode = -25; // distance code 30 or 31
constexpr int kInflateBadLengthSymbol = -24; // literal/length symbol 286 or 287
constexpr int kInflateBadStoredLength = -23; // NLEN not the complement of LEN
constexpr int kInflateBadCode = -22;         // no symbol has the code, a length run
                                             // overruns the lengths, or lengths no
                                             // prefix code can have
// Code lengths no prefix code can have (Kraft sum above 1, a length above
// 15), as the Huffman table builder reports them: the inflate engine's code
// for corrupt codes, so the engine passes it on unchanged.
constexpr int kHuffBadLengths = kInflateBadCode;

// A text for code, from any group above; null for a code none of them has.
constexpr const char* describe(int code)
{
    switch (code) {
    case kErrNone: return "success";
    case kErrFailed: return "failed";
    case kErrPageCount: return "page index above the page count";
    case kErrShortRead: return "fewer bytes could be read than asked for";
    case kErrNotPng: return "not a PNG file, or one this driver refuses";
    case kErrNoMemory: return "out of memory";
    case kErrInvalid: return "invalid function or parameter";
    case kErrWrite: return "write failed";
    case kErrClose: return "close failed";
    case kErrCreate: return "create failed";
    case kErrDiskFull: return "disk full";
    case kErrBadHandle: return "bad handle";
    case kErrPngWrite: return "writing PNG data failed";
    case kErrAccess: return "access denied";
    case kErrNotFound: return "not found";
    case kErrOpen: return "open failed";
    case kErrSeek: return "seek failed";
    case kErrNoOperation: return "the I/O driver lacks the operation";
    case kErrEndOfData: return "end of data";
    case kErrResources: return "out of system resources";
    case kErrDelete: return "delete failed";
    case kErrLock: return "lock violation";
    case kErrSharingBuffer: return "sharing violation";
    case kErrRead: return "read failed";
    case kErrHostVersion: return "host version too old";
    case kErrPageIndex: return "page index out of range";
    case kErrBitDepth: return "unsupported PNG bit depth";
    case kErrIncomplete: return "write page closed before its last row";
    case ZIP_NEED_INPUT: return "needs more input";
    case ZIP_OUTPUT_FULL: return "output full";
    case ZIP_STREAM_END: return "stream end";
    case kInflateBadCheck: return "incorrect header check";
    case kInflateBadMethod: return "unknown compression method";
    case kInflateDictionary: return "preset dictionary not supported";
    case kInflateBadBlockType: return "invalid block type";
    case kInflateBadDistanceCode: return "invalid distance code";
    case kInflateBadLengthSymbol: return "invalid literal/length code";
    case kInflateBadStoredLength: return "invalid stored block lengths";
    case kInflateBadCode: return "invalid code or code lengths";
    }
    return nullptr;
}

// ---- Checking words ------------------------------------------------------------------
// CHECK_INPUT fails the enclosing function with a named code when file or
// caller data is bad; it is always compiled.  ASSERT states an invariant of
// our own and is compiled only with ZUBPNG_ASSERTIONS (test and fuzz
// builds); it never stands in for validating input.
#define CHECK_INPUT(cond, code) \
    do {                        \
        if (!(cond))            \
            return (code);      \
    } while (0)

#if defined(ZUBPNG_ASSERTIONS) && ZUBPNG_ASSERTIONS
#include <cstdio>
#include <cstdlib>
[[noreturn]] inline void zubpng_assert_failed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    std::abort();
}
#define ASSERT(cond) ((cond) ? static_cast<void>(0) : zubpng_assert_failed(#cond, __FILE__, __LINE__))
#else
#define ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif
