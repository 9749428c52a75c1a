// The Internet layer: sessions, cached and downloading URL handles, on
// libcurl.
//
// A URL handle is one of two kinds:
// - cached: a descriptor on a complete cache entry, read with pread at the
//   handle's own position (seekable for http and https, not for ftp);
// - downloading: a libcurl transfer driven by the reader.  Each read pumps
//   the transfer until it has the bytes asked for; every byte that arrives
//   goes to a private temporary file in the cache folder and to the reader.
//   When the transfer ends well the file is renamed into place; when it
//   fails, or the handle closes first, it is removed, so an interrupted
//   download never becomes a cache entry.
//
// Bounds: at most 1 MiB waits for the reader (the transfer is paused beyond
// that); resources above 2^31 - 1 bytes are refused as they are announced or
// as they pass the limit; the connect, stall and whole-transfer timeouts end
// a server that never answers or never finishes.
//
// Security: only http, https and ftp, also after redirects (at most 5);
// certificates and host names are verified; credentials are never sent on
// to another host; nothing is logged.  Handles are checked against the set
// of live ones, so a stale or foreign handle fails instead of crashing.
//
// No exception crosses the C boundary: every export and every callback
// catches.
#include "zubinet.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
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

namespace zubinet {
namespace {

constexpr size_t kMaxUrl = 4096;
constexpr size_t kPauseAt = 1 << 20;  // bytes waiting for the reader before the transfer pauses
constexpr int64_t kMaxResource = INT32_MAX;
constexpr long kMaxRedirects = 5;
constexpr char kProtocols[] = "http,https,ftp";
constexpr char kLoopback[] = "127.0.0.1,localhost,::1";

struct Settings {
    std::string caFile;  // empty: the system's trust store
    long timeout = 300;  // seconds, whole transfer
    long connectTimeout = 30;
    long stallTimeout = 60;  // seconds below 1 byte/s
};

enum class Kind { Session, File };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
};

struct Session : Handle {
    Session() : Handle(Kind::Session) {}
    bool offline = false;
    uint32_t accessType = ZUBINET_OPEN_PRECONFIG;
    std::string agent, proxy, bypass;
    std::string cacheDir;
    Settings settings;
};

struct Download {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    int tempFd = -1;
    std::string tempPath, entryPath;
    std::string pending;  // bytes not yet read, from pendingAt on
    size_t pendingAt = 0;
    int64_t total = 0;    // bytes received
    bool paused = false;
    bool done = false;
    bool failed = false;  // the transfer, the temporary file or the size limit failed
    bool isHttp = false;
    std::chrono::steady_clock::time_point deadline;
};

struct File : Handle {
    File() : Handle(Kind::File) {}
    ~File() override;
    bool seekable = false;
    int fd = -1;           // cached: the entry
    int64_t size = 0;      // cached: its size
    int64_t position = 0;  // cached: next byte to read
    Download* download = nullptr;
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

template <typename T>
T* Find(void* h, Kind kind)
{
    LiveHandles& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    auto* p = static_cast<Handle*>(h);
    return live.set.count(p) && p->kind == kind ? static_cast<T*>(p) : nullptr;
}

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

long Seconds(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return *end == '\0' && n > 0 && n <= 86400 ? n : fallback;
}

Settings ReadSettings()
{
    Settings s;
    if (const char* ca = std::getenv("ZUBINET_CA_FILE"))
        s.caFile = ca;
    s.timeout = Seconds("ZUBINET_TIMEOUT", s.timeout);
    s.connectTimeout = Seconds("ZUBINET_CONNECT_TIMEOUT", s.connectTimeout);
    s.stallTimeout = Seconds("ZUBINET_STALL_TIMEOUT", s.stallTimeout);
    return s;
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

// ---- Downloads -----------------------------------------------------------------

void Discard(Download* d)
{
    if (d->tempFd >= 0) {
        close(d->tempFd);
        d->tempFd = -1;
        unlink(d->tempPath.c_str());
    }
}

// The transfer ended: a complete resource becomes the cache entry.
void Finish(Download* d, CURLcode result)
{
    d->done = true;
    long code = 0;
    if (d->isHttp)
        curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK || d->failed || (d->isHttp && (code < 200 || code > 299))) {
        d->failed = true;
        Discard(d);
        return;
    }
    int fd = d->tempFd;
    d->tempFd = -1;
    // On disk before it gets its name: a crash must not leave a short entry.
    const bool stored = fsync(fd) == 0;
    if (close(fd) != 0 || !stored || rename(d->tempPath.c_str(), d->entryPath.c_str()) != 0)
        unlink(d->tempPath.c_str());
}

size_t OnData(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Download*>(user);
    size_t n = size * count;
    try {
        if (d->pending.size() - d->pendingAt >= kPauseAt) {
            d->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (d->total + static_cast<int64_t>(n) > kMaxResource) {
            d->failed = true;
            return 0;
        }
        for (size_t off = 0; off < n;) {
            ssize_t w = write(d->tempFd, data + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                d->failed = true;
                return 0;
            }
            off += static_cast<size_t>(w);
        }
        if (d->pendingAt > 0 && d->pendingAt * 2 >= d->pending.size()) {
            d->pending.erase(0, d->pendingAt);
            d->pendingAt = 0;
        }
        d->pending.append(data, n);
        d->total += static_cast<int64_t>(n);
        return n;
    } catch (...) {
        d->failed = true;
        return 0;
    }
}

// One step of the transfer; waits up to a second for the network when
// `wait` is set.  Ends the transfer itself past its deadline.
void Pump(Download* d, bool wait)
{
    if (d->done)
        return;
    int running = 0;
    if (curl_multi_perform(d->multi, &running) != CURLM_OK) {
        Finish(d, CURLE_FAILED_INIT);
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(d->multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == d->easy)
            Finish(d, msg->data.result);
    if (d->done)
        return;
    if (std::chrono::steady_clock::now() > d->deadline) {
        Finish(d, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    if (wait && d->pending.size() == d->pendingAt && !d->paused)
        curl_multi_poll(d->multi, nullptr, 0, 1000, nullptr);
}

void EndDownload(Download* d)
{
    if (d->easy) {
        if (d->multi)
            curl_multi_remove_handle(d->multi, d->easy);
        curl_easy_cleanup(d->easy);
    }
    if (d->multi)
        curl_multi_cleanup(d->multi);
    Discard(d);
    delete d;
}

std::string NoProxyList()
{
    std::string list = kLoopback;
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* v = std::getenv(name))
            if (*v) {
                list = std::string(v) + "," + list;
                break;
            }
    return list;
}

bool Configure(CURL* e, const Session& s, const std::string& url, Download* d)
{
    const Settings& st = s.settings;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, st.connectTimeout) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_TIMEOUT, st.timeout) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, st.stallTimeout) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                               static_cast<curl_off_t>(kMaxResource)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, d) == CURLE_OK;
    if (ok && !s.agent.empty())
        ok = curl_easy_setopt(e, CURLOPT_USERAGENT, s.agent.c_str()) == CURLE_OK;
    if (ok && !st.caFile.empty())
        ok = curl_easy_setopt(e, CURLOPT_CAINFO, st.caFile.c_str()) == CURLE_OK;
    if (ok) {
        if (s.accessType == ZUBINET_OPEN_DIRECT) {
            ok = curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
        } else if (s.accessType == ZUBINET_OPEN_PROXY) {
            ok = curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str()) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_NOPROXY,
                                  (s.bypass.empty() ? std::string(kLoopback)
                                                    : s.bypass + "," + kLoopback)
                                      .c_str()) == CURLE_OK;
        } else {
            ok = curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str()) == CURLE_OK;
        }
    }
    return ok;
}

// Starts the download and runs it until the first bytes of the resource
// arrive or it ends; null when it fails.
File* StartDownload(const Session& s, const std::string& url, const std::string& entry)
{
    auto* d = new Download;
    d->entryPath = entry;
    d->isHttp = SpokenScheme(url) != "ftp";
    d->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.settings.timeout + 5);
    std::string tmpl = entry + ".part.XXXXXX";
    d->tempFd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (d->tempFd < 0) {
        delete d;
        return nullptr;
    }
    d->tempPath = tmpl;
    d->multi = curl_multi_init();
    d->easy = curl_easy_init();
    if (!d->multi || !d->easy || !Configure(d->easy, s, url, d) ||
        curl_multi_add_handle(d->multi, d->easy) != CURLM_OK) {
        EndDownload(d);
        return nullptr;
    }
    while (!d->done && d->pending.size() == d->pendingAt) {
        if (d->paused)
            break;
        Pump(d, true);
    }
    long code = 0;
    if (!d->done && d->isHttp)
        curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &code);
    if (d->failed || (!d->done && d->isHttp && (code < 200 || code > 299))) {
        EndDownload(d);
        return nullptr;
    }
    auto* f = new File;
    f->download = d;
    return f;
}

File* OpenCached(const std::string& url, const std::string& entry)
{
    int fd = open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxResource) {
        close(fd);
        return nullptr;
    }
    auto* f = new File;
    f->fd = fd;
    f->size = st.st_size;
    f->seekable = SpokenScheme(url) != "ftp";
    return f;
}

File::~File()
{
    if (fd >= 0)
        close(fd);
    if (download)
        EndDownload(download);
}

bool ReadCached(File* f, char* out, uint32_t count, uint32_t* got)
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

bool ReadDownload(Download* d, char* out, uint32_t count, uint32_t* got)
{
    uint32_t n = 0;
    while (n < count) {
        size_t avail = d->pending.size() - d->pendingAt;
        if (avail > 0) {
            size_t take = std::min<size_t>(avail, count - n);
            std::memcpy(out + n, d->pending.data() + d->pendingAt, take);
            d->pendingAt += take;
            n += static_cast<uint32_t>(take);
            if (d->pendingAt == d->pending.size()) {
                d->pending.clear();
                d->pendingAt = 0;
            }
            continue;
        }
        if (d->done)
            break;
        if (d->paused) {
            d->paused = false;
            curl_easy_pause(d->easy, CURLPAUSE_CONT);
            continue;
        }
        Pump(d, true);
    }
    *got = n;
    return !(d->failed && n < count);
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
        s->accessType = accessType;
        s->agent = agent ? agent : "";
        s->proxy = proxy ? proxy : "";
        s->bypass = bypass ? bypass : "";
        s->settings = ReadSettings();
        if ((accessType == ZUBINET_OPEN_PROXY && s->proxy.empty()) || !CacheDir(&s->cacheDir)) {
            delete s;
            return nullptr;
        }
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
        Session* s = Find<Session>(session, Kind::Session);
        std::string u;
        if (!s || !AcceptableUrl(url, &u))
            return nullptr;
        std::string entry = s->cacheDir + "/" + Sha256Hex(u);
        File* f = s->offline ? OpenCached(u, entry) : StartDownload(*s, u, entry);
        if (f)
            Register(f);
        return f;
    } catch (...) {
        return nullptr;
    }
}

int32_t InternetReadFile(ZubInetHandle file, void* buffer, uint32_t count, uint32_t* read)
{
    try {
        File* f = Find<File>(file, Kind::File);
        if (!f || !read || (!buffer && count > 0))
            return 0;
        *read = 0;
        char* out = static_cast<char*>(buffer);
        return f->download ? ReadDownload(f->download, out, count, read)
                           : ReadCached(f, out, count, read);
    } catch (...) {
        return 0;
    }
}

uint32_t InternetSetFilePointer(ZubInetHandle file, int32_t distance, int32_t* distanceHigh,
                                uint32_t method, uintptr_t)
{
    try {
        File* f = Find<File>(file, Kind::File);
        if (!f || f->download || !f->seekable)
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
        delete static_cast<Handle*>(handle);
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
