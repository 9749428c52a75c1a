// What becomes of a complete download: the cache's entry when it may be
// kept, else a private unnamed file that lives while open.
//
// Not kept: a no-store response, anything while ZUBINET_NO_CACHE=1 or
// without a usable folder (the transfer then wrote to a private file from
// the start), and a body larger than the whole cache may hold.  After an
// entry is stored, least-recently-used others go until the cache fits
// ZUBINET_CACHE_MAX_BYTES.
#include "zubinet_transfer.h"

namespace zubinet {

void KeepResult(Transfer* t)
{
    const Freshness f = Judge(t->meta, t->meta.responseTime, 0);
    const bool storable = t->dir >= 0 && t->temp.dir == t->dir && !f.noStore &&
                          t->total <= t->cacheMaxBytes;
    if (storable && StoreEntry(t->dir, t->key, &t->temp, t->meta)) {
        t->stored = true;
        Evict(t->dir, t->cacheMaxBytes, t->key);
    } else {
        Unname(&t->temp);
        // A newer response that may not be kept makes an older entry wrong.
        if (t->dir >= 0)
            RemoveEntry(t->dir, t->key);
    }
    t->kept = true;
}

}  // namespace zubinet
