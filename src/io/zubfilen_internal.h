// Internal header of the driver: the stream record behind the default I/O
// functions and the seams between their three kinds of stream (zubfilen.cpp:
// slots, handles and local files; zubfilen_driver.cpp: I/O driver libraries;
// zubfilen_url.cpp: URLs through the Internet layer).
//
// Each kind answers Close, Write, Read and Seek through its own table of
// operations (IoStreamOps), which the record points at from its open on.
// The table never changes afterwards, so a URL stream that lost its URL
// handle stays a URL stream and never falls into the local-file operations
// on a descriptor it never opened.  A new kind of stream is one more table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zubinet.h"
#include "zubpng/zubpng.h"

// ---- Sizes -------------------------------------------------------------------
constexpr int kIoNameBuffer = 1024;   // working name buffers: names up to 1023 characters
constexpr int kIoStoredName = 264;    // IoStream::name: up to 263 characters
constexpr int kIoCombineSize = 1023;  // buffer size handed to the URL combination

// ---- Access and sharing (IoStream::access, IoStream::share) ----------------
constexpr uint32_t kIoAccessRead = 0x1;
constexpr uint32_t kIoAccessWrite = 0x2;
constexpr uint32_t kIoShareRead = 0x1;   // other streams may read
constexpr uint32_t kIoShareWrite = 0x2;  // other streams may write

// ---- I/O driver libraries ----------------------------------------------------
// The table RIOGetIOFuncs returns: the layout of IOFns up to the Seek slot.
struct IoDriverFns {
    uint16_t version;       // layout version; at least 3
    uint16_t pad;           // unused
    ZubIoCreateFn Create;   // each slot may be null: a missing operation
    ZubIoDeleteFn Delete;
    ZubIoOpenFn Open;
    ZubIoCloseFn Close;
    ZubIoWriteFn Write;
    ZubIoReadFn Read;
    ZubIoSeekFn Seek;
};
static_assert(std::is_standard_layout_v<IoDriverFns> && std::is_trivially_copyable_v<IoDriverFns>);
static_assert(offsetof(IoDriverFns, Seek) == offsetof(IOFns, Seek), "IOFns prefix");

using IoDriverEntryFn = const IoDriverFns* (*)();

// One entry of the process-wide driver table.  The mutable fields are atomic
// because any thread may be the first to use a prefix; the first load itself
// runs under a lock so only one thread ever calls dlopen for an entry.
struct IoDriver {
    const char* prefix;                     // name prefix, compared with case; null ends the table
    const char* library;                    // module file name, looked up beside the driver first
    std::atomic<int32_t> failed;            // 1: missing module or table version below 3, for good
    std::atomic<void*> module;              // dlopen handle while loaded; kept for the process's life
    std::atomic<const IoDriverFns*> fns;    // the driver's table; null until usable
};

// ---- The Internet layer (libzubinet.so), reached through dlsym --------------
// Its prototypes are its own header's; only their types are used here.
using InetHandle = ZubInetHandle;
using InetCombineUrlFn = decltype(&InternetCombineUrlA);
using InetOpenFn = decltype(&InternetOpenA);
using InetOpenReaderFn = decltype(&ZubInetOpenReader);
using InetReadFileFn = decltype(&InternetReadFile);
using InetSetFilePointerFn = decltype(&InternetSetFilePointer);
using InetCloseHandleFn = decltype(&InternetCloseHandle);

constexpr const char kInetLibrary[] = "libzubinet.so.1";

// Set for good once the Internet layer fails to load.
extern std::atomic<int32_t> inetMissing;

// ---- The stream record ---------------------------------------------------------
struct IoStream;

// The operations of one kind of stream, called by the slots once the handle
// has named a record.  Write and Read get a count of 0 or more and a buffer
// wherever the count is positive.  Close takes the record over: it frees it,
// or publishes it again when the stream stays open.
struct IoStreamOps {
    int32_t (*close)(IoStream* stream);
    int32_t (*write)(IoStream* stream, const void* buffer, int32_t count);
    int32_t (*read)(IoStream* stream, void* buffer, int32_t count);
    int32_t (*seek)(IoStream* stream, int32_t offset, int32_t origin);
};

extern const IoStreamOps kIoLocalOps;   // a local file on `file` (zubfilen.cpp)
extern const IoStreamOps kIoDriverOps;  // served by `driver` through `driverHandle` (zubfilen_driver.cpp)
extern const IoStreamOps kIoUrlOps;     // an Internet stream on `url`, which may have become null
                                        // (zubfilen_url.cpp)

// One open stream.  Zero-filled from HeapAllocZero, except `file`, which
// starts at -1 so a half-made record never names standard input.
struct IoStream {
    const IoStreamOps* ops;                 // the operations of the stream's kind; set before it is published
    IoDriver* driver;                       // the driver entry serving the stream; null for files and URLs
    int16_t driverHandle;                   // the driver's own handle; valid when > 0
    int32_t file;                           // local file descriptor; -1 when none
    InetHandle internet;                    // the stream's session (InternetOpenA)
    InetHandle url;                         // the opened URL; null after a failed reopen
    void* inetLibrary;                      // this stream's reference to the Internet layer
    InetReadFileFn inetReadFile;            // looked up on the first read
    InetSetFilePointerFn inetSetFilePointer;  // looked up on the first seek
    int32_t emulatedSeek;                   // 1 for ftp: seeks read forward or reopen
    int32_t position;                       // bytes read so far; kept only when emulatedSeek
    int32_t knownSize;                      // ftp resource size once learnt; 0 while unknown
    int32_t reopenForWrite;                 // held read-only until the first write reopens it
    char name[kIoStoredName];               // name the stream was opened under, for reopening
    uint32_t access;                        // kIoAccess* bits asked for at open
    uint32_t share;                         // kIoShare* bits asked for at open
    int32_t handle;                         // the handle naming this record in the stream table
    int32_t offsetKnown;                    // `offset` is the local descriptor's file offset
    int64_t offset;                         // spares the codec's seek-before-every-call a system call
};

// ---- Stream table and records (zubfilen.cpp) ----------------------------------
// A zero-filled record with a reserved handle; null with errno set (0 when
// memory ran out under the test hook, EMFILE when the table is full).
IoStream* IoStreamNew();
// Makes a reserved record, its ops set, reachable through its handle and
// returns the handle; also puts back a record Close took out and then kept.
int32_t IoStreamPublish(IoStream* stream);
// Releases the Internet handles and the layer reference the record holds,
// its handle and the record.  Does not close `file`.
void IoStreamFree(IoStream* stream);

// Loads a companion module: first beside the object holding the driver code,
// then on the normal library path.  Null when neither works.
void* IoLoadModule(const char* library);

// ---- I/O driver branch (zubfilen_driver.cpp) -----------------------------------
// Rewrites `name` in place ('\' after the first ':' run becomes '/'), finds
// the entry whose prefix begins it, loads the module on first use, and
// stores the entry in stream->driver when a stream is given.
IoDriver* IoFindDriver(IoStream* stream, char* name);

int32_t IoDriverCreate(IoStream* stream, const char* name, int32_t arg2, int32_t arg3,
                       const char* arg4, int32_t flags);
int32_t IoDriverOpen(IoStream* stream, const char* name, const char* target, int32_t arg2,
                     int32_t arg3, const char* baseUrl, int32_t flags);
int32_t IoDriverDelete(IoDriver* driver, const char* name, int32_t arg2);

// ---- URL branch (zubfilen_url.cpp) ----------------------------------------------
// Runs the URL branch of Open: may load the layer, combine `work` with the
// base URL into `target`, and open the URL.  Returns the published handle,
// 0 when the local-file branch must run with `target`, or -4515 after
// releasing the record when the combination does not fit `target`.
// `flags` are the Open slot's; their URL cache bits choose how the layer's
// cache is used.
int32_t IoUrlOpen(IoStream* stream, const char* work, char* target, const char* baseUrl, int32_t flags);
// The name begins with http:, https: or ftp: (any case).
bool IoIsUrlName(const char* name);
int32_t IoUrlRead(IoStream* stream, void* buffer, int32_t count);
int32_t IoUrlSeek(IoStream* stream, int32_t offset, int32_t origin);
// Back to the start of the URL's bytes (the same bytes: the reader holds
// the whole body); position 0.
void IoReopenUrl(IoStream* stream);
// The ftp seek: reads forward, or reopens and reads forward.
int32_t IoEmulatedSeek(IoStream* stream, int32_t offset, int32_t origin);
// Closes the stream's URL and session handles (part of IoStreamFree).
void IoUrlRelease(IoStream* stream);
