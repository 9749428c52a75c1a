// Internal header of the Internet layer: handing a download's result to the
// offline sessions that missed it (zubinet_fill.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zubinet {

// What one session waits for and holds.  Guarded by its session's lock.
struct Claims {
    struct Miss {
        std::string key;
        uint64_t serial;  // results up to this one came before the miss
    };
    struct Pin {
        std::string key;
        int fd;  // a private result (kept nowhere else), for reopens
    };
    std::vector<Miss> misses;
    std::vector<Pin> pins;
};

// A descriptor of the result published for `key` after this session's miss,
// or -1.  A private result stays pinned to the session.
int TakeFill(Claims* claims, const std::string& key);
// A private result this session took earlier, or -1.
int TakePinned(Claims* claims, const std::string& key);
// Records a miss of `key`: the next result published for it is kept.
void AwaitFill(Claims* claims, const std::string& key);
// Offers a completed download to the sessions waiting for `key`; `stored`
// when it is also the cache's entry.
void PublishFill(const std::string& key, int fd, bool stored);
// Drops everything the session waits for and holds.
void DropClaims(Claims* claims);

}  // namespace zubinet
