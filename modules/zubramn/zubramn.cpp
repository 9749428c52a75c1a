// The RAM I/O driver library: named memory images behind the seven slots of
// an I/O driver table, plus a small API for hosts to put, get, list and drop
// images.
//
// Images live in a directory (name -> shared image).  A stream holds its
// image, not its name, so dropping or replacing a name never pulls bytes
// from under an open stream.  Create on an existing name empties that image
// in place, as truncating a file would, so every stream on it sees the new
// contents.
//
// Locks: the directory and the handle table each have one; each image has
// its own, held for the whole of a read, write or seek, so two threads on
// two images never wait for each other past a table lookup.
//
// Nothing here throws across the C boundary: every entry catches, and a
// failed allocation becomes -4500.
#include "zubpng/zubramn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kPrefix[] = "mem://";
constexpr int32_t kMaxHandles = 32767;  // handles are 16-bit and above 0

struct Image {
    std::mutex lock;            // guards data and every stream position on it
    std::vector<uint8_t> data;  // at most INT32_MAX bytes
};

struct Stream {
    std::shared_ptr<Image> image;
    int64_t position = 0;  // may lie past the end; under image->lock
    bool canRead = false;
    bool canWrite = false;
};

std::mutex g_dirLock;
std::map<std::string, std::shared_ptr<Image>> g_images;  // under g_dirLock

std::mutex g_handleLock;
std::shared_ptr<Stream> g_streams[kMaxHandles + 1];  // [0] unused; under g_handleLock
int32_t g_nextHandle = 1;                            // next-fit start; under g_handleLock

// The image name in `name`: the prefix dropped; false for null or empty.
bool ImageName(const char* name, std::string* out)
{
    if (!name)
        return false;
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0)
        name += sizeof kPrefix - 1;
    if (!*name)
        return false;
    *out = name;
    return true;
}

std::shared_ptr<Image> FindImage(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_dirLock);
    auto it = g_images.find(name);
    return it == g_images.end() ? nullptr : it->second;
}

// A handle for the stream, or 0 when all are in use.
int32_t AddStream(std::shared_ptr<Stream> s)
{
    std::lock_guard<std::mutex> guard(g_handleLock);
    for (int32_t n = 0; n < kMaxHandles; ++n) {
        int32_t h = (g_nextHandle - 1 + n) % kMaxHandles + 1;
        if (!g_streams[h]) {
            g_streams[h] = std::move(s);
            g_nextHandle = h % kMaxHandles + 1;
            return h;
        }
    }
    return 0;
}

std::shared_ptr<Stream> FindStream(int32_t h)
{
    if (h <= 0 || h > kMaxHandles)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_handleLock);
    return g_streams[h];
}

template <typename Body>
int32_t Guarded(Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return ZUB_ERR_NO_MEMORY;
    } catch (...) {
        return ZUB_ERR_INVALID;
    }
}

// ---- Driver slots -------------------------------------------------------------

int32_t RamCreate(const char* name, int32_t, int32_t, const char*, int32_t flags)
{
    return Guarded([&] {
        std::string key;
        if (!ImageName(name, &key)) {
            errno = EINVAL;
            return ZUB_ERR_CREATE;
        }
        std::shared_ptr<Image> image;
        {
            std::lock_guard<std::mutex> guard(g_dirLock);
            auto it = g_images.find(key);
            if (it != g_images.end()) {
                if (flags & ZUB_IO_CREATE_NEW) {
                    errno = EEXIST;
                    return ZUB_ERR_CREATE;
                }
                image = it->second;
            } else {
                image = std::make_shared<Image>();
                g_images.emplace(key, image);
            }
        }
        {
            std::lock_guard<std::mutex> guard(image->lock);
            image->data.clear();
            image->data.shrink_to_fit();
        }
        auto s = std::make_shared<Stream>();
        s->image = std::move(image);
        s->canRead = true;
        s->canWrite = !(flags & ZUB_IO_CREATE_READONLY);
        int32_t h = AddStream(std::move(s));
        if (h == 0) {
            errno = EMFILE;
            return ZUB_ERR_CREATE;
        }
        return h;
    });
}

int32_t RamOpen(const char* name, int32_t, int32_t, const char*, int32_t flags)
{
    return Guarded([&] {
        std::string key;
        std::shared_ptr<Image> image;
        if (!ImageName(name, &key) || !(image = FindImage(key)))
            return ZUB_ERR_OPEN;
        auto s = std::make_shared<Stream>();
        s->image = std::move(image);
        s->canRead = (flags & 0x3) != ZUB_IO_WRITE;
        s->canWrite = (flags & 0x3) != ZUB_IO_READ;
        int32_t h = AddStream(std::move(s));
        return h ? h : ZUB_ERR_OPEN;
    });
}

int32_t RamDelete(const char* name, int32_t)
{
    return ZubRamDrop(name);
}

int32_t RamClose(int32_t h)
{
    return Guarded([&] {
        std::shared_ptr<Stream> s;
        {
            std::lock_guard<std::mutex> guard(g_handleLock);
            if (h <= 0 || h > kMaxHandles || !g_streams[h])
                return ZUB_ERR_BAD_HANDLE;
            s = std::move(g_streams[h]);
        }
        // The image goes when its last holder does, outside the table lock.
        s.reset();
        return 0;
    });
}

int32_t RamWrite(int32_t h, const void* buffer, int32_t count)
{
    return Guarded([&] {
        std::shared_ptr<Stream> s = FindStream(h);
        if (!s)
            return ZUB_ERR_BAD_HANDLE;
        if (count < 0 || (!buffer && count > 0))
            return ZUB_ERR_INVALID;
        if (!s->canWrite)
            return ZUB_ERR_ACCESS;
        Image& image = *s->image;
        std::lock_guard<std::mutex> guard(image.lock);
        int64_t end = s->position + count;
        if (end > INT32_MAX)
            return ZUB_ERR_DISK_FULL;
        if (static_cast<size_t>(end) > image.data.size())
            image.data.resize(static_cast<size_t>(end));  // a gap past the end reads as zeros
        if (count > 0)
            std::memcpy(image.data.data() + s->position, buffer, static_cast<size_t>(count));
        s->position = end;
        return 0;
    });
}

int32_t RamRead(int32_t h, void* buffer, int32_t count)
{
    return Guarded([&] {
        std::shared_ptr<Stream> s = FindStream(h);
        if (!s)
            return ZUB_ERR_BAD_HANDLE;
        if (count < 0 || (!buffer && count > 0))
            return ZUB_ERR_INVALID;
        if (!s->canRead)
            return ZUB_ERR_ACCESS;
        Image& image = *s->image;
        std::lock_guard<std::mutex> guard(image.lock);
        int64_t size = static_cast<int64_t>(image.data.size());
        int64_t n = s->position >= size ? 0 : std::min<int64_t>(count, size - s->position);
        if (n > 0)
            std::memcpy(buffer, image.data.data() + s->position, static_cast<size_t>(n));
        s->position += n;
        return static_cast<int32_t>(n);
    });
}

int32_t RamSeek(int32_t h, int32_t offset, int32_t origin)
{
    return Guarded([&] {
        std::shared_ptr<Stream> s = FindStream(h);
        if (!s)
            return ZUB_ERR_BAD_HANDLE;
        Image& image = *s->image;
        std::lock_guard<std::mutex> guard(image.lock);
        int64_t from;
        switch (origin) {
        case 0: from = 0; break;
        case 1: from = s->position; break;
        case 2: from = static_cast<int64_t>(image.data.size()); break;
        default: return ZUB_ERR_INVALID;
        }
        int64_t target = from + offset;
        if (target < 0 || target > INT32_MAX)
            return ZUB_ERR_SEEK;
        s->position = target;
        return static_cast<int32_t>(target);
    });
}

const IOFns kTable = {3, 0, RamCreate, RamDelete, RamOpen, RamClose, RamWrite, RamRead, RamSeek,
                      {0, 0, 0, 0, 0}};

}  // namespace

// ---- Host API -------------------------------------------------------------------

extern "C" {

int32_t ZubRamPut(const char* name, const void* data, int32_t size)
{
    return Guarded([&] {
        std::string key;
        if (!ImageName(name, &key) || size < 0 || (!data && size > 0))
            return ZUB_ERR_INVALID;
        auto image = std::make_shared<Image>();
        const auto* bytes = static_cast<const uint8_t*>(data);
        image->data.assign(bytes, bytes + size);
        std::lock_guard<std::mutex> guard(g_dirLock);
        g_images[key] = std::move(image);
        return 0;
    });
}

int32_t ZubRamGet(const char* name, void* buffer, int32_t capacity)
{
    return Guarded([&] {
        std::string key;
        if (!ImageName(name, &key) || capacity < 0 || (!buffer && capacity > 0))
            return ZUB_ERR_INVALID;
        std::shared_ptr<Image> image = FindImage(key);
        if (!image)
            return ZUB_ERR_NOT_FOUND;
        std::lock_guard<std::mutex> guard(image->lock);
        size_t n = std::min(image->data.size(), static_cast<size_t>(capacity));
        if (n > 0)
            std::memcpy(buffer, image->data.data(), n);
        return static_cast<int32_t>(image->data.size());
    });
}

int32_t ZubRamList(char* buffer, int32_t capacity)
{
    return Guarded([&] {
        if (capacity < 0 || (!buffer && capacity > 0))
            return ZUB_ERR_INVALID;
        std::string list;
        {
            std::lock_guard<std::mutex> guard(g_dirLock);
            for (const auto& entry : g_images) {
                list += entry.first;
                list += '\0';
            }
        }
        list += '\0';
        if (list.size() > INT32_MAX)
            return ZUB_ERR_RESOURCES;
        if (list.size() <= static_cast<size_t>(capacity))
            std::memcpy(buffer, list.data(), list.size());
        return static_cast<int32_t>(list.size());
    });
}

int32_t ZubRamDrop(const char* name)
{
    return Guarded([&] {
        std::string key;
        if (!ImageName(name, &key))
            return ZUB_ERR_INVALID;
        std::shared_ptr<Image> dropped;
        std::lock_guard<std::mutex> guard(g_dirLock);
        auto it = g_images.find(key);
        if (it == g_images.end())
            return ZUB_ERR_NOT_FOUND;
        dropped = std::move(it->second);
        g_images.erase(it);
        return 0;
    });
}

const IOFns* RIOGetIOFuncs(void) { return &kTable; }

}  // extern "C"
