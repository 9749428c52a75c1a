// Hands the result of a download to the offline sessions that were waiting
// for it.
//
// The driver opens a URL on an offline session, and when that misses it
// downloads the resource on another, online session and opens the URL on
// the offline one again.  The second open must get what the download
// produced even when the cache does not keep it as a fresh entry: a
// response that is stale at once (max-age=0, no-cache, no validators), one
// that may not be stored (no-store, ZUBINET_NO_CACHE, no usable folder, too
// large for the cache), a stale entry the server confirmed (304) or one
// served because the server could not be reached.  So a miss registers the
// session as waiting for the URL, each completed download publishes a
// descriptor of its result (the entry, or the private unnamed file) to the
// waiting sessions, and the next open on a waiting session takes it.  A
// session keeps what it took for its life, so a reopen (the ftp seek
// backwards) reads the same bytes.
//
// A result is published only while some session waits for its URL and is
// dropped with the last waiter, so no descriptor outlives the sessions
// that could use it.  Results are ordered by a counter: a session takes
// only a result published after its own miss.
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "zubinet_fill.h"

namespace zubinet {
namespace {

struct Waiting {
    uint64_t serial = 0;  // of the result in `fd`
    int fd = -1;          // the latest result; -1 before any
    bool stored = false;  // that result is the cache's entry
    int waiters = 0;      // sessions with a miss on this URL
};

std::mutex g_lock;
std::map<std::string, Waiting> g_waiting;  // under g_lock
uint64_t g_serial = 0;                      // under g_lock

int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Drops one waiter of `key`; the last one takes the result with it.
void Unwait(const std::string& key)
{
    auto it = g_waiting.find(key);
    if (it == g_waiting.end())
        return;
    if (--it->second.waiters > 0)
        return;
    if (it->second.fd >= 0)
        close(it->second.fd);
    g_waiting.erase(it);
}

}  // namespace

int TakePinned(Claims* c, const std::string& key)
{
    for (const Claims::Pin& pin : c->pins)
        if (pin.key == key)
            return Duplicate(pin.fd);
    return -1;
}

int TakeFill(Claims* c, const std::string& key)
{
    for (size_t i = 0; i < c->misses.size(); ++i) {
        if (c->misses[i].key != key)
            continue;
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_waiting.find(key);
        if (it == g_waiting.end() || it->second.fd < 0 || it->second.serial <= c->misses[i].serial)
            return -1;
        int fd = Duplicate(it->second.fd);
        if (fd < 0)
            return -1;
        if (!it->second.stored) {
            int pinned = Duplicate(fd);
            if (pinned < 0) {
                close(fd);
                return -1;
            }
            for (Claims::Pin& old : c->pins)
                if (old.key == key) {
                    close(old.fd);
                    old.fd = pinned;
                    pinned = -1;
                }
            if (pinned >= 0)
                c->pins.push_back({key, pinned});
        }
        c->misses.erase(c->misses.begin() + static_cast<long>(i));
        Unwait(key);
        return fd;
    }
    return -1;
}

void AwaitFill(Claims* c, const std::string& key)
{
    for (const Claims::Miss& miss : c->misses)
        if (miss.key == key)
            return;
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_waiting[key].waiters;
    c->misses.push_back({key, g_serial});
}

void PublishFill(const std::string& key, int fd, bool stored)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_waiting.find(key);
    if (it == g_waiting.end())
        return;
    int copy = Duplicate(fd);
    if (copy < 0)
        return;
    if (it->second.fd >= 0)
        close(it->second.fd);
    it->second.fd = copy;
    it->second.stored = stored;
    it->second.serial = ++g_serial;
}

void DropClaims(Claims* c)
{
    for (const Claims::Pin& pin : c->pins)
        close(pin.fd);
    c->pins.clear();
    if (c->misses.empty())
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Claims::Miss& miss : c->misses)
        Unwait(miss.key);
    c->misses.clear();
}

}  // namespace zubinet
