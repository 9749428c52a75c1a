// The Internet layer: sessions and URL handles, on libcurl, with a private
// HTTP cache (zubinet_cache.cpp, zubinet_fresh.cpp).
//
// A URL handle is one of two kinds:
// - a reader: a descriptor on a complete body (a cache entry, or a private
//   unnamed file), read with pread at the handle's own position (seekable
//   for http and https URLs, not for ftp);
// - downloading: a transfer driven by the reader (zubinet_transfer.cpp),
//   whose complete body becomes the cache entry when it may be kept.
//
// An offline session opens what the cache holds: a fresh entry with no
// request; a stale one after a conditional GET (304 keeps it with a new
// lifetime, 200 replaces it, 404 and 410 remove it, no answer or a 5xx
// serves it stale unless it forbids that); ftp entries past
// ZUBINET_FTP_MAX_AGE are fetched again.  ZubInetOpenReader is the one open
// that gives a whole body from the cache or from one request.
//
// Handles are checked against the set of live ones, and each call holds a
// reference on the record it works on, so a close on another thread frees
// it only when that call is done.
//
// No exception crosses the C boundary: every export and every callback
// catches.
#include "zubinet.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zubinet_internal.h"
#include "zubinet_transfer.h"

namespace zubinet {
namespace {

constexpr size_t kMaxUrl = 4096;

enum class Kind { Session, File };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
    int refs = 1;  // the live set's, plus one per call using it; under Live().lock
};

struct Session : Handle {
    Session() : Handle(Kind::Session) {}
    ~Session() override { CloseFolder(&folder); }
    bool offline = false;
    SessionConfig config;
    Folder folder;  // fd -1 when the cache is not used
};

// Bodies of the readers ZubInetOpenReader gave out and that are still
// open, by the URL as asked for (credentials and all; held in memory
// only): another reader of that URL opens on the same bytes, with no
// request, so one host reading a resource several times reads one copy.
struct SharedBody {
    int fd = -1;
    int readers = 0;
};

std::mutex g_sharedLock;
std::map<std::string, SharedBody>& SharedBodies()
{
    static std::map<std::string, SharedBody> bodies;  // under g_sharedLock
    return bodies;
}

// A descriptor of the body shared under `url`, counted as one more reader; -1 when none.
int ShareTake(const std::string& url)
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    auto it = SharedBodies().find(url);
    if (it == SharedBodies().end())
        return -1;
    int fd = fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0)
        ++it->second.readers;
    return fd;
}

// Shares the body open on `fd` under `url` (one reader); false when it cannot.
bool ShareOffer(const std::string& url, int fd)
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    SharedBody& b = SharedBodies()[url];
    if (b.fd >= 0) {
        ++b.readers;
        return true;
    }
    b.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (b.fd < 0) {
        SharedBodies().erase(url);
        return false;
    }
    b.readers = 1;
    return true;
}

void Unshare(const std::string& url)
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    auto it = SharedBodies().find(url);
    if (it == SharedBodies().end() || --it->second.readers > 0)
        return;
    close(it->second.fd);
    SharedBodies().erase(it);
}

struct File : Handle {
    File() : Handle(Kind::File) {}
    ~File() override
    {
        if (fd >= 0)
            close(fd);
        if (transfer)
            EndTransfer(transfer);
        if (!sharedAs.empty())
            Unshare(sharedAs);
    }
    bool seekable = false;
    int fd = -1;           // reader: the body
    int64_t size = 0;      // reader: its size
    int64_t position = 0;  // reader: next byte to read
    Transfer* transfer = nullptr;
    std::string sharedAs;  // a whole-body reader: the URL its bytes are shared under
};

// The handles given out and not yet closed.  Made on first use rather than by
// a constructor at load, so its construction is ordered with every use even
// when threads load the layer at once.
struct LiveHandles {
    std::mutex lock;
    std::unordered_set<Handle*> set;
};

LiveHandles& Live()
{
    static LiveHandles live;
    return live;
}

std::once_flag g_initOnce;
bool g_initOk = false;

void Register(Handle* h)
{
    LiveHandles& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    live.set.insert(h);
}

// A reader just opened, or null: a reader clears the thread's failure and
// becomes a live handle.
File* Opened(File* f, Failure* failure)
{
    if (f) {
        failure->set = false;
        failure->reason.clear();
        Register(f);
    }
    return f;
}

void Release(Handle* h)
{
    bool last;
    {
        LiveHandles& live = Live();
        std::lock_guard<std::mutex> guard(live.lock);
        last = --h->refs == 0;
    }
    if (last)
        delete h;
}

// A live handle of the kind asked for, held until the object goes.
template <typename T>
class Ref {
public:
    Ref(void* h, Kind kind)
    {
        LiveHandles& live = Live();
        std::lock_guard<std::mutex> guard(live.lock);
        auto* p = static_cast<Handle*>(h);
        if (live.set.count(p) && p->kind == kind) {
            ++p->refs;
            p_ = static_cast<T*>(p);
        }
    }
    ~Ref()
    {
        if (p_)
            Release(p_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Takes a handle out of the live set; false when it was not in it.
bool Unregister(void* h)
{
    LiveHandles& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    return live.set.erase(static_cast<Handle*>(h)) != 0;
}

// Keeps this module (and libcurl with it) loaded once used: libcurl and the
// TLS library keep process-wide state that must not vanish under their own
// exit handlers.
void Init()
{
    g_initOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Init), &info) && info.dli_fname)
        if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose(self);
}

// URLs are sent as given: no controls, spaces or non-ASCII bytes.
bool AcceptableUrl(const char* url, std::string* out)
{
    if (!url)
        return false;
    size_t n = strnlen(url, kMaxUrl + 1);
    if (n == 0 || n > kMaxUrl)
        return false;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    out->assign(url, n);
    return !SpokenScheme(*out).empty();
}

// A reader over a complete body; takes the descriptor.
File* ReaderOn(int fd, bool seekable)
{
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxResource) {
        close(fd);
        return nullptr;
    }
    auto* f = new (std::nothrow) File;
    if (!f) {
        close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->size = st.st_size;
    f->seekable = seekable;
    return f;
}

// A 304's headers update the record; the body and its identity stay.
Meta Revalidated(const Meta& old, const Transfer& t)
{
    Meta m = old;
    m.requestTime = t.meta.requestTime;
    m.responseTime = t.meta.responseTime;
    m.date = t.meta.date;
    m.age = t.meta.age;
    if (!t.meta.etag.empty())
        m.etag = t.meta.etag;
    if (!t.meta.lastModified.empty())
        m.lastModified = t.meta.lastModified;
    if (!t.meta.cacheControl.empty())
        m.cacheControl = t.meta.cacheControl;
    if (!t.meta.expires.empty())
        m.expires = t.meta.expires;
    return m;
}

// A stale entry, asked of the server again.  Null when the open must fail
// or fall through to a download; consumes the entry.
File* Revalidate(Session* s, const std::string& url, const std::string& key, Entry* e,
                 const Freshness& fresh)
{
    const int dir = s->folder.fd;
    const bool seekable = SpokenScheme(url) != "ftp";
    const bool http = e->meta.scheme != "ftp";
    Failure& failure = ThreadFailure();
    failure = Failure();
    failure.url = MaskPassword(url);
    Validators v{e->meta.etag, e->meta.lastModified};
    const bool conditional = http && (!v.etag.empty() || !v.lastModified.empty());
    Transfer* t = StartTransfer(s->config, url, key, dir, conditional ? &v : nullptr, false);
    if (!t) {
        CloseEntry(e);
        return nullptr;
    }
    RunToEnd(t);
    char* final = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final)
        failure.finalUrl = MaskPassword(final);
    File* f = nullptr;
    if (t->kept) {
        // 200 (or a new ftp copy): the entry was replaced in one rename.
        f = ReaderOn(fcntl(t->temp.fd, F_DUPFD_CLOEXEC, 0), seekable);
        CloseEntry(e);
    } else if (t->result == CURLE_OK && t->status == 304) {
        RewriteMeta(dir, key, e->fd, Revalidated(e->meta, *t));
        TouchEntry(e->fd);
        f = ReaderOn(e->fd, seekable);
        e->fd = -1;
    } else {
        NoteFailure(t);
        const bool gone = t->status == 404 || t->status == 410 ||
                          t->result == CURLE_REMOTE_FILE_NOT_FOUND;
        const bool noAnswer = !gone && (t->status == 0 || t->status >= 500);
        if (gone) {
            RemoveEntry(dir, key);
        } else if (noAnswer && fresh.servableStale) {
            failure.finalUrl = e->meta.finalUrl;
            TouchEntry(e->fd);
            f = ReaderOn(e->fd, seekable);
            e->fd = -1;
        }
        CloseEntry(e);
    }
    EndTransfer(t);
    return f;
}

File* OpenOffline(Session* s, const std::string& url)
{
    if (s->folder.fd < 0)
        return nullptr;
    const std::string key = KeyOf(s->folder.fd, url);
    const bool seekable = SpokenScheme(url) != "ftp";
    const Settings& st = s->config.settings;
    Entry e;
    if (key.empty() || !ReadEntry(s->folder.fd, key, &e))
        return nullptr;
    const Freshness f = Judge(e.meta, NowSeconds(), st.ftpMaxAge);
    if (f.fresh && !st.refresh) {
        TouchEntry(e.fd);
        ThreadFailure().finalUrl = e.meta.finalUrl;
        return ReaderOn(e.fd, seekable);
    }
    return Revalidate(s, url, key, &e, f);
}

File* OpenOnline(Session* s, const std::string& url)
{
    const std::string key = KeyOf(s->folder.fd, url);
    Transfer* t = StartTransfer(s->config, url, key, key.empty() ? -1 : s->folder.fd, nullptr, true);
    if (!t)
        return nullptr;
    AwaitBody(t);
    bool ok = !t->failed && (!t->done || t->kept);
    if (ok && !t->done && EffectiveScheme(t) != "ftp") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        ok = code == 200;
    }
    char* final = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final)
        ThreadFailure().finalUrl = MaskPassword(final);
    if (!ok) {
        NoteFailure(t);
        EndTransfer(t);
        return nullptr;
    }
    auto* f = new (std::nothrow) File;
    if (!f) {
        EndTransfer(t);
        return nullptr;
    }
    f->transfer = t;
    return f;
}

// A whole body for ZubInetOpenReader: what another open reader of the URL
// holds; else a fresh entry; else the answer to one request (a stale
// entry's revalidation, or a download run to its end).  Never a second
// request: whatever the one request gave, the open ends with it.
File* OpenReader(Session* s, const std::string& url, uint32_t cache)
{
    const Settings& st = s->config.settings;
    const bool refresh = cache == ZUBINET_CACHE_REFRESH || (cache == ZUBINET_CACHE_DEFAULT && st.refresh);
    const bool keep = cache != ZUBINET_CACHE_NONE;
    File* f = nullptr;
    int shared = ShareTake(url);
    if (shared >= 0) {
        f = ReaderOn(shared, true);
        if (f)
            f->sharedAs = url;
        else
            Unshare(url);
        return f;
    }
    const std::string key = KeyOf(keep ? s->folder.fd : -1, url);
    const int dir = keep && !key.empty() ? s->folder.fd : -1;
    Entry e;
    if (dir >= 0 && ReadEntry(dir, key, &e)) {
        const Freshness fr = Judge(e.meta, NowSeconds(), st.ftpMaxAge);
        if (fr.fresh && !refresh) {
            TouchEntry(e.fd);
            ThreadFailure().finalUrl = e.meta.finalUrl;
            f = ReaderOn(e.fd, true);
        } else {
            f = Revalidate(s, url, key, &e, fr);
        }
    } else {
        Transfer* t = StartTransfer(s->config, url, key, dir, nullptr, false);
        if (!t)
            return nullptr;
        RunToEnd(t);
        char* final = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final)
            ThreadFailure().finalUrl = MaskPassword(final);
        if (t->kept)
            f = ReaderOn(fcntl(t->temp.fd, F_DUPFD_CLOEXEC, 0), true);
        else
            NoteFailure(t);
        EndTransfer(t);
    }
    if (f) {
        // Readers of the same URL from now on read these very bytes.
        f->seekable = true;
        if (ShareOffer(url, f->fd))
            f->sharedAs = url;
    }
    return f;
}

bool ReadBody(File* f, char* out, uint32_t count, uint32_t* got)
{
    uint32_t n = 0;
    while (n < count && f->position < f->size) {
        size_t want = static_cast<size_t>(std::min<int64_t>(count - n, f->size - f->position));
        ssize_t r = pread(f->fd, out + n, want, f->position);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        n += static_cast<uint32_t>(r);
        f->position += r;
    }
    *got = n;
    return true;
}

}  // namespace
}  // namespace zubinet

using namespace zubinet;

extern "C" {

int32_t InternetCombineUrlA(const char* base, const char* relative, char* buffer,
                            uint32_t* length, uint32_t)
{
    try {
        if (!relative || !buffer || !length)
            return 0;
        std::string out;
        if (!CombineUrl(base ? base : "", relative, &out))
            return 0;
        if (out.size() + 1 > *length) {
            *length = static_cast<uint32_t>(std::min<size_t>(out.size() + 1, UINT32_MAX));
            return 0;
        }
        std::memcpy(buffer, out.c_str(), out.size() + 1);
        *length = static_cast<uint32_t>(out.size());
        return 1;
    } catch (...) {
        return 0;
    }
}

ZubInetHandle InternetOpenA(const char* agent, uint32_t accessType, const char* proxy,
                            const char* bypass, uint32_t flags)
{
    try {
        std::call_once(g_initOnce, Init);
        if (!g_initOk)
            return nullptr;
        auto* s = new Session;
        s->offline = flags & ZUBINET_FLAG_OFFLINE;
        s->config.accessType = accessType;
        s->config.agent = agent ? agent : "";
        s->config.proxy = proxy ? proxy : "";
        s->config.bypass = bypass ? bypass : "";
        s->config.settings = ReadSettings();
        if (accessType == ZUBINET_OPEN_PROXY && s->config.proxy.empty()) {
            delete s;
            return nullptr;
        }
        // Without a usable folder the session still works, keeping nothing.
        if (!s->config.settings.noCache)
            s->folder = OpenFolder();
        Register(s);
        return s;
    } catch (...) {
        return nullptr;
    }
}

ZubInetHandle InternetOpenUrlA(ZubInetHandle session, const char* url, const char*, uint32_t,
                               uint32_t, uintptr_t)
{
    try {
        Ref<Session> s(session, Kind::Session);
        std::string u;
        if (!s || !AcceptableUrl(url, &u))
            return nullptr;
        Failure& failure = ThreadFailure();
        failure = Failure();
        failure.url = MaskPassword(u);
        return Opened(s->offline ? OpenOffline(s.get(), u) : OpenOnline(s.get(), u), &failure);
    } catch (...) {
        return nullptr;
    }
}

ZubInetHandle ZubInetOpenReader(ZubInetHandle session, const char* url, uint32_t cache)
{
    try {
        Ref<Session> s(session, Kind::Session);
        std::string u;
        Failure& failure = ThreadFailure();
        failure = Failure();
        if (!s || cache > ZUBINET_CACHE_NONE || !AcceptableUrl(url, &u))
            return nullptr;
        failure.url = MaskPassword(u);
        return Opened(OpenReader(s.get(), u, cache), &failure);
    } catch (...) {
        return nullptr;
    }
}

int32_t InternetReadFile(ZubInetHandle file, void* buffer, uint32_t count, uint32_t* read)
{
    try {
        Ref<File> f(file, Kind::File);
        if (!f || !read || (!buffer && count > 0))
            return 0;
        *read = 0;
        char* out = static_cast<char*>(buffer);
        return f->transfer ? ReadTransfer(f->transfer, out, count, read)
                           : ReadBody(f.get(), out, count, read);
    } catch (...) {
        return 0;
    }
}

uint32_t InternetSetFilePointer(ZubInetHandle file, int32_t distance, int32_t* distanceHigh,
                                uint32_t method, uintptr_t)
{
    try {
        Ref<File> f(file, Kind::File);
        if (!f || f->transfer || !f->seekable)
            return ZUBINET_INVALID_POSITION;
        int64_t offset = distanceHigh
                             ? static_cast<int64_t>(static_cast<uint64_t>(*distanceHigh) << 32 |
                                                    static_cast<uint32_t>(distance))
                             : distance;
        int64_t from;
        switch (method) {
        case 0: from = 0; break;
        case 1: from = f->position; break;
        case 2: from = f->size; break;
        default: return ZUBINET_INVALID_POSITION;
        }
        int64_t target = from + offset;
        if (target < 0 || target > kMaxResource)
            return ZUBINET_INVALID_POSITION;
        f->position = target;
        if (distanceHigh)
            *distanceHigh = 0;
        return static_cast<uint32_t>(target);
    } catch (...) {
        return ZUBINET_INVALID_POSITION;
    }
}

int32_t InternetCloseHandle(ZubInetHandle handle)
{
    try {
        if (!handle || !Unregister(handle))
            return 0;
        Release(static_cast<Handle*>(handle));
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
