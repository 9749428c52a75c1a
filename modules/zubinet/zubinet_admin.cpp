// Exports for a command that manages the cache: where it is, what it
// holds, clearing it; and the calling thread's last failure and resolved
// URL.  Text goes out through the caller's buffer: on a buffer too small
// the result is FALSE and *length the size needed.
#include <cstring>
#include <string>

#include "zubinet.h"
#include "zubinet_internal.h"
#include "zubinet_transfer.h"

using namespace zubinet;

namespace {

int32_t CopyOut(const std::string& text, char* buffer, uint32_t* length)
{
    if (!length)
        return 0;
    // The size needed counts the terminating null: for a 5-character text a *length of 5 is
    // refused and becomes 6, while 6 succeeds and comes back as 5. A null buffer takes the same
    // path, so a caller can ask for the size first.
    if (!buffer || text.size() + 1 > *length) {
        *length = static_cast<uint32_t>(text.size() + 1);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return 1;
}

}  // namespace

extern "C" {

int32_t ZubInetCacheFolder(char* buffer, uint32_t* length)
{
    // No C++ exception may cross the C interface, so each export turns one into its failure
    // result.
    try {
        Folder f = OpenFolder();
        const std::string path = f.path;
        CloseFolder(&f);
        // A refused folder still has its path here; it is empty only when no base folder was
        // found, and *length then stays untouched.
        return path.empty() ? 0 : CopyOut(path, buffer, length);
    } catch (...) {
        return 0;
    }
}

int32_t ZubInetListCache(ZubInetEntryFn fn, void* user)
{
    try {
        Folder f = OpenFolder();
        if (f.fd < 0)
            return -1;
        const Settings st = ReadSettings();
        const int64_t now = NowSeconds();
        int32_t n = 0;
        for (const Listed& e : ListEntries(f.fd)) {
            const Freshness fr = Judge(e.meta, now, st.ftpMaxAge);
            // Counted before the callback runs, so stopping at the third entry returns 3; a null
            // fn just counts.
            ++n;
            if (fn && fn(user, e.meta.url.c_str(), e.meta.size, fr.age, fr.fresh ? 1 : 0) == 0)
                break;
        }
        CloseFolder(&f);
        return n;
    } catch (...) {
        return -1;
    }
}

int32_t ZubInetClearCache(const char* const* urls, uint32_t count)
{
    try {
        Folder f = OpenFolder();
        if (f.fd < 0)
            return -1;
        int32_t removed = 0;
        if (count == 0) {
            // Only bodies add to the count: a body, its record and one leftover give 1.
            removed = ClearAll(f.fd);
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                if (!urls || !urls[i])
                    continue;
                const std::string key = KeyOf(f.fd, urls[i]);
                Entry e;
                const bool had = ReadEntry(f.fd, key, &e);
                CloseEntry(&e);
                // Runs even when no valid pair was read, so mismatched files go too, uncounted. A
                // URL given twice counts once, its second read finding nothing.
                RemoveEntry(f.fd, key);
                removed += had ? 1 : 0;
            }
        }
        CloseFolder(&f);
        return removed;
    } catch (...) {
        return -1;
    }
}

int32_t ZubInetLastFailure(char* buffer, uint32_t* length)
{
    try {
        // Nothing is reset here, so a call for the size and the next for the text can see the same
        // reason.
        return CopyOut(ThreadFailure().reason, buffer, length);
    } catch (...) {
        return 0;
    }
}

int32_t ZubInetResolvedUrl(char* buffer, uint32_t* length)
{
    try {
        const Failure& f = ThreadFailure();
        return CopyOut(f.finalUrl.empty() ? f.url : f.finalUrl, buffer, length);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
