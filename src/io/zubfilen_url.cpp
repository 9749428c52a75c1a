// URLs: http, https and ftp names read through the Internet layer
// (libzubinet.so), which is loaded per stream and reached only through dlsym.
//
// Open is one call of the layer (ZubInetOpenReader): the cached body, or
// the answer to one request, whole; the Open slot's URL cache bits say
// whether it may use or keep a cache entry.  http and https streams seek in
// that body; ftp streams keep the seek of a stream, reading forward, or
// going back to the start and reading forward (IoEmulatedSeek), over the
// same bytes.
//
// Bounds: the ftp size loop stops after 2^31 - 1 bytes
// (positions are 32-bit), and the layer's own timeouts end a server that
// never finishes, so no open or seek can run without end.  A seek to a
// target before the start ends at position 0.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include <dlfcn.h>

#include "io/zubfilen.h"
#include "io/zubfilen_internal.h"

std::atomic<int32_t> inetMissing{0};

bool IoIsUrlName(const char* name)
{
    return strncasecmp(name, "http:", 5) == 0 || strncasecmp(name, "https:", 6) == 0 ||
           strncasecmp(name, "ftp:", 4) == 0;
}

namespace {

constexpr int32_t kSeekPiece = 8192;    // scratch of the emulated seek

bool StartsNoCase(const char* s, const char* prefix)
{
    return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

template <typename Fn>
Fn Lookup(void* library, const char* name)
{
    return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

// Reads and drops n bytes in pieces, counting each piece off n whatever the
// read delivered.
void Skip(IoStream* s, char* scratch, int64_t n)
{
    while (n > 0) {
        int32_t piece = n < kSeekPiece ? static_cast<int32_t>(n) : kSeekPiece;
        IoUrlRead(s, scratch, piece);
        n -= piece;
    }
}

// Reads forward until `position` reaches the target or a read delivers
// nothing.
void Advance(IoStream* s, char* scratch, int64_t target)
{
    while (s->position < target) {
        int64_t want = target - s->position;
        int32_t piece = want < kSeekPiece ? static_cast<int32_t>(want) : kSeekPiece;
        if (IoUrlRead(s, scratch, piece) <= 0)
            break;
    }
}

// The Open slot's URL cache bits as the layer's policy.
uint32_t CachePolicy(int32_t flags)
{
    if (flags & ZUB_IO_URL_NO_CACHE)
        return ZUBINET_CACHE_NONE;
    return flags & ZUB_IO_URL_REFRESH ? ZUBINET_CACHE_REFRESH : ZUBINET_CACHE_DEFAULT;
}

}  // namespace

int32_t IoUrlOpen(IoStream* s, const char* work, char* target, const char* base, int32_t flags)
{
    if (!inetMissing.load(std::memory_order_acquire) && (base[0] || IoIsUrlName(work))) {
        s->inetLibrary = IoLoadModule(kInetLibrary);
        if (!s->inetLibrary)
            inetMissing.store(1, std::memory_order_release);
    }
    void* lib = s->inetLibrary;
    if (!lib)
        return 0;
    if (auto combine = Lookup<InetCombineUrlFn>(lib, "InternetCombineUrlA")) {
        // Combined into scratch first: a failed combination leaves the name.
        // One that needs more room than the buffer names a URL that cannot
        // be opened, and the plain name must not stand in for it.
        char combined[kIoNameBuffer];
        uint32_t size = kIoCombineSize;
        if (combine(base, work, combined, &size, 0)) {
            if (size < kIoCombineSize && strnlen(combined, kIoCombineSize) == size)
                std::memcpy(target, combined, size + 1);
        } else if (size > kIoCombineSize) {
            IoStreamFree(s);
            return ZUB_ERR_OPEN;
        }
    }
    size_t len = std::strlen(target);
    if (!IoIsUrlName(target) || len >= static_cast<size_t>(kIoStoredName))
        return 0;
    auto open = Lookup<InetOpenFn>(lib, "InternetOpenA");
    auto openReader = Lookup<InetOpenReaderFn>(lib, "ZubInetOpenReader");
    if (!open || !openReader)
        return 0;
    s->internet = open("ZubFile", 0, nullptr, nullptr, 0);
    if (!s->internet)
        return 0;
    // One open: the layer's cache, or one request to the server.
    s->url = openReader(s->internet, target, CachePolicy(flags));
    if (!s->url)
        return 0;
    if (StartsNoCase(target, "ftp:")) {
        s->emulatedSeek = 1;
        s->position = 0;
        s->knownSize = 0;
    }
    std::memcpy(s->name, target, len + 1);
    s->ops = &kIoUrlOps;
    return IoStreamPublish(s);
}

int32_t IoUrlRead(IoStream* s, void* buffer, int32_t count)
{
    if (!s->inetReadFile)
        s->inetReadFile = Lookup<InetReadFileFn>(s->inetLibrary, "InternetReadFile");
    if (!s->inetReadFile || !s->url)
        return -1;
    uint32_t got = 0;
    if (!s->inetReadFile(s->url, buffer, static_cast<uint32_t>(count), &got) ||
        got > static_cast<uint32_t>(count))
        return -1;
    int32_t n = static_cast<int32_t>(got);
    if (s->emulatedSeek) {
        // Positions are 32-bit: a resource that grows past them ends here.
        if (s->position > INT32_MAX - n)
            return -1;
        s->position += n;
    }
    return n;
}

int32_t IoUrlSeek(IoStream* s, int32_t offset, int32_t origin)
{
    uint32_t method = origin == 1 ? 1 : origin == 2 ? 2 : 0;
    if (s->emulatedSeek)
        return IoEmulatedSeek(s, offset, origin);
    if (!s->inetSetFilePointer)
        s->inetSetFilePointer =
            Lookup<InetSetFilePointerFn>(s->inetLibrary, "InternetSetFilePointer");
    if (!s->inetSetFilePointer || !s->url)
        return -1;
    return static_cast<int32_t>(s->inetSetFilePointer(s->url, offset, nullptr, method, 0));
}

void IoReopenUrl(IoStream* s)
{
    // The reader holds the whole body: back to its start, no new request.
    if (!s->inetSetFilePointer)
        s->inetSetFilePointer =
            Lookup<InetSetFilePointerFn>(s->inetLibrary, "InternetSetFilePointer");
    if (!s->inetSetFilePointer || !s->url)
        return;
    if (s->inetSetFilePointer(s->url, 0, nullptr, 0, 0) == ZUBINET_INVALID_POSITION) {
        auto close = Lookup<InetCloseHandleFn>(s->inetLibrary, "InternetCloseHandle");
        if (close)
            close(s->url);
        s->url = nullptr;
    }
    s->position = 0;
}

int32_t IoEmulatedSeek(IoStream* s, int32_t offset, int32_t origin)
{
    char scratch[kSeekPiece];
    if (origin == 2 && s->knownSize != 0) {
        int64_t target = static_cast<int64_t>(s->knownSize) + offset;
        origin = 0;
        if (target < 0) {
            IoReopenUrl(s);
            return s->position;
        }
        offset = target > INT32_MAX ? INT32_MAX : static_cast<int32_t>(target);
    }
    if (origin == 1) {
        if (offset > 0) {
            Skip(s, scratch, offset);
        } else if (offset < 0) {
            int64_t target = static_cast<int64_t>(s->position) + offset;
            IoReopenUrl(s);
            Skip(s, scratch, target);
        }
        return s->position;
    }
    if (origin == 2) {
        // A failed read ends the loop like a short one: the seek still ends
        // where the reads got to, and that is the size from now on.
        while (IoUrlRead(s, scratch, kSeekPiece) == kSeekPiece) {
        }
        s->knownSize = s->position;
        if (offset < 0) {
            IoReopenUrl(s);
            Skip(s, scratch, static_cast<int64_t>(s->knownSize) + offset);
        }
        return s->position;
    }
    int64_t target = offset;
    if (target > s->position) {
        Advance(s, scratch, target);
    } else if (target < s->position) {
        IoReopenUrl(s);
        s->position = 0;
        Skip(s, scratch, target);
    }
    return s->position;
}

void IoUrlRelease(IoStream* s)
{
    if (!s->inetLibrary)
        return;
    if (s->internet) {
        if (auto close = Lookup<InetCloseHandleFn>(s->inetLibrary, "InternetCloseHandle")) {
            if (s->url)
                close(s->url);
            close(s->internet);
        }
    }
    dlclose(s->inetLibrary);
    s->inetLibrary = nullptr;
    s->internet = nullptr;
    s->url = nullptr;
}

namespace {

int32_t UrlClose(IoStream* s)
{
    IoStreamFree(s);
    return 0;
}

int32_t UrlWrite(IoStream*, const void*, int32_t) { return ZUB_ERR_ACCESS; }

}  // namespace

const IoStreamOps kIoUrlOps = {UrlClose, UrlWrite, IoUrlRead, IoUrlSeek};
