// Internal header of the Internet layer: one libcurl transfer, driven by its
// reader, written to a temporary file as it arrives (zubinet_transfer.cpp),
// and what becomes of a complete one (zubinet_keep.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "zubinet_internal.h"

namespace zubinet {

// What a session passes to each of its transfers.
struct SessionConfig {
    uint32_t accessType = 0;  // ZUBINET_OPEN_*
    std::string agent, proxy, bypass;
    Settings settings;
};

// Validators of a stored entry, sent to revalidate it; empty when none.
struct Validators {
    std::string etag, lastModified;
};

struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    struct curl_slist* headers = nullptr;  // the conditional request's

    // Where the body goes: the file, and for a streaming transfer also
    // `pending` (from pendingAt on) until the reader takes it.
    Temp temp;
    bool streaming = false;
    std::string pending;
    size_t pendingAt = 0;
    int64_t total = 0;     // body bytes received
    int64_t maxBytes = 0;  // ZUBINET_MAX_BYTES

    // The last response's status line and cache headers, and the times of
    // the exchange.  A redirect's response is replaced by the next one.
    Meta meta;
    long status = 0;
    std::string statusText;  // "404 Not Found"
    bool httpResponse = false;
    int64_t headerBytes = 0;   // of the latest response's header so far
    bool headerDone = false;   // its blank line has come

    // What becomes of it: the cache key, the folder (-1 for none) and its bound.
    std::string key;
    int dir = -1;
    int64_t cacheMaxBytes = 0;
    bool fromHttps = false;  // asked for over TLS: may not leave it

    bool paused = false;
    bool done = false;
    bool failed = false;     // the transfer, the file or a bound failed
    bool overLimit = false;  // ZUBINET_MAX_BYTES passed
    bool kept = false;       // complete, 200 (or ftp): temp.fd holds the body
    bool stored = false;     // and it is the cache's entry
    CURLcode result = CURLE_OK;
    std::chrono::steady_clock::time_point deadline;
};

// Starts a GET of `url` (conditional when `validators` is given) whose body
// goes to a temporary file in `dir` (or a private one when -1).  Null when
// it cannot even start.
Transfer* StartTransfer(const SessionConfig& config, const std::string& url, const std::string& key,
                        int dir, const Validators* validators, bool streaming);
// One step; waits up to a second for the network when `wait` is set.
void Pump(Transfer* t, bool wait);
// Runs until body bytes wait for the reader, the transfer ends or pauses.
void AwaitBody(Transfer* t);
// Runs to the end, nothing kept in memory.
void RunToEnd(Transfer* t);
// Fills `count` bytes unless the resource ends; false when it failed first.
bool ReadTransfer(Transfer* t, char* out, uint32_t count, uint32_t* got);
// Stops it, removes an unfinished file, frees it.
void EndTransfer(Transfer* t);
// The scheme the transfer ended on, after redirects ("http", "https", "ftp").
std::string EffectiveScheme(Transfer* t);
// Records why it failed as the calling thread's last failure.
void NoteFailure(Transfer* t);

// A complete 200 (or ftp) body: becomes the cache's entry when it may
// (evicting others past the bound), else stays a private unnamed file.
void KeepResult(Transfer* t);

// The cache key of a URL in the folder `dir` (-1: none): SHA-256 of it with
// any password left out, and for a URL with user information also an
// HMAC of the whole URL under the folder's secret, so that other
// credentials never name the same entry and nothing in the name gives the
// password away.
std::string KeyOf(int dir, const std::string& url);
int64_t NowSeconds();

}  // namespace zubinet
