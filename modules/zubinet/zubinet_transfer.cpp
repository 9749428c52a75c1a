// One transfer on libcurl, driven by its reader: each read pumps the
// transfer until it has the bytes asked for.  Every byte goes to a
// temporary file (zubinet_cache.cpp) and, for a streaming transfer, also to
// the reader; at most kPauseAt bytes wait for the reader before the
// transfer pauses.
//
// Which protocol answered is read from the transfer itself after
// redirects, never from the URL asked for: an http URL may end on ftp,
// whose reply codes are no HTTP statuses.  A transfer asked for over https
// may be redirected only to https, so no plain bytes stand in for a secure
// resource.
//
// Bounds: ZUBINET_MAX_BYTES, checked as bytes arrive and as a length is
// announced; the connect, stall and whole-transfer timeouts, and a deadline
// of our own for a server libcurl's timers do not catch.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "zubinet.h"
#include "zubinet_transfer.h"

namespace zubinet {
namespace {

constexpr size_t kPauseAt = 1 << 20;
// A response header this large that ends in a failed receive hit libcurl's
// bound on the whole header (some 300 KB), not a dropped connection.
constexpr int64_t kLargeHeader = 100 * 1024;
constexpr long kMaxRedirects = 5;
constexpr char kProtocols[] = "http,https,ftp";
// Added to each bypass list set below, so that requests to this machine do not go through a proxy.
constexpr char kLoopback[] = "127.0.0.1,localhost,::1";

// libcurl takes a return value of n as "all consumed", CURL_WRITEFUNC_PAUSE as "hold this block",
// and any other count as a write error that ends the transfer.
size_t OnData(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        // The pause must come before the write and the count: libcurl keeps the refused block and
        // delivers it again after CURLPAUSE_CONT, so a block already written here would be in the
        // file twice.
        if (t->streaming && t->pending.size() - t->pendingAt >= kPauseAt) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Tested before writing, so the file never grows past the limit. With maxBytes 100 and
        // total 90, a block of 10 is taken and one of 11 ends the transfer.
        if (t->total + static_cast<int64_t>(n) > t->maxBytes) {
            t->overLimit = true;
            t->failed = true;
            return 0;
        }
        if (!WriteAll(t->temp.fd, data, n)) {
            t->failed = true;
            return 0;
        }
        t->total += static_cast<int64_t>(n);
        if (t->streaming) {
            // The bytes already read are cut off only once they make up at least half of the
            // buffer, so an erase never moves more bytes than it removes. With 1000 bytes
            // buffered, pendingAt 600 moves the last 400 down, while pendingAt 400 leaves the
            // buffer alone.
            if (t->pendingAt > 0 && t->pendingAt * 2 >= t->pending.size()) {
                t->pending.erase(0, t->pendingAt);
                t->pendingAt = 0;
            }
            t->pending.append(data, n);
        }
        return n;
    } catch (...) {
        // An exception, such as one from a failed allocation in append, must not unwind through
        // libcurl's C frames.
        t->failed = true;
        return 0;
    }
}

// Also strips CR and LF, since libcurl hands over header lines with their line ending.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Keeps the status line and the cache headers of the latest HTTP response.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        std::string line = Trim(std::string(data, n));
        t->headerBytes += static_cast<int64_t>(n);
        if (line.empty())
            t->headerDone = true;
        if (line.compare(0, 5, "HTTP/") == 0) {
            t->httpResponse = true;
            t->headerBytes = static_cast<int64_t>(n);
            t->headerDone = false;
            t->meta.date = t->meta.age = t->meta.etag = t->meta.lastModified = "";
            t->meta.cacheControl = t->meta.expires = "";
            size_t sp = line.find(' ');
            t->statusText = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
            t->status = std::atol(t->statusText.c_str());
            return n;
        }
        size_t colon = line.find(':');
        if (!t->httpResponse || colon == std::string::npos)
            return n;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = Trim(line.substr(colon + 1));
        std::string* field = name == "etag"            ? &t->meta.etag
                             : name == "last-modified" ? &t->meta.lastModified
                             : name == "cache-control" ? &t->meta.cacheControl
                             : name == "expires"       ? &t->meta.expires
                             : name == "date"          ? &t->meta.date
                             : name == "age"           ? &t->meta.age
                                                       : nullptr;
        if (field) {
            // Repeated Cache-Control lines make one list; other repeats keep
            // the first.
            if (field == &t->meta.cacheControl && !field->empty())
                *field += ", " + value;
            else if (field->empty())
                *field = value;
        }
        return n;
    } catch (...) {
        return 0;
    }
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

// libcurl copies the string options, so the temporaries passed here may go at once. It does not
// copy `t` or the header list: both must outlive the easy handle.
bool Configure(CURL* e, const SessionConfig& s, const std::string& url, Transfer* t)
{
    const Settings& st = s.settings;
    // Over https, redirects may lead only to https.
    const char* redirects = t->fromHttps ? "https" : kProtocols;
    // The chain stops at the first option refused, and the transfer is then not started.
    // CURLOPT_FAILONERROR turns a status of 400 or more into an error result, and CURLOPT_NOSIGNAL
    // keeps timeouts from using signals, which matters in a program with threads.
    // CURLOPT_MAXFILESIZE_LARGE acts on an announced length; OnData counts the bytes that really
    // arrive.
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirects) == CURLE_OK &&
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
                               static_cast<curl_off_t>(t->maxBytes)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, t) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, t) == CURLE_OK;
    if (ok && t->headers)
        ok = curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers) == CURLE_OK;
    if (ok && !s.agent.empty())
        ok = curl_easy_setopt(e, CURLOPT_USERAGENT, s.agent.c_str()) == CURLE_OK;
    if (ok && !st.caFile.empty())
        ok = curl_easy_setopt(e, CURLOPT_CAINFO, st.caFile.c_str()) == CURLE_OK;
    if (ok) {
        // An empty proxy string turns proxies off even when the environment names one. In the last
        // branch CURLOPT_PROXY stays unset, so libcurl takes the proxy from the environment.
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

bool IsHttp(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The transfer ended: a complete body is kept, anything else dropped.
void Finish(Transfer* t, CURLcode result)
{
    t->done = true;
    t->result = result;
    t->meta.responseTime = NowSeconds();
    const std::string scheme = EffectiveScheme(t);
    t->meta.scheme = scheme;
    char* final = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final)
        t->meta.finalUrl = MaskPassword(final);
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (IsHttp(scheme)) {
        t->status = code;
    } else {
        // An ftp reply is no HTTP status, and a redirect's headers say
        // nothing of the file it led to.
        t->status = 0;
        t->meta.date = t->meta.age = t->meta.etag = t->meta.lastModified = "";
        t->meta.cacheControl = t->meta.expires = "";
    }
    // Only a whole 200 is the resource: a 206 is part of it, a 204 or any
    // other success no copy of it.
    const bool ok = result == CURLE_OK && !t->failed && !scheme.empty() &&
                    (!IsHttp(scheme) || t->status == 200);
    if (!ok) {
        DropTemp(&t->temp);
        return;
    }
    KeepResult(t);
}

}  // namespace

// Wall-clock time, because it is compared with the dates servers send; the deadline uses the
// steady clock, which clock changes do not move.
int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::string KeyOf(int dir, const std::string& url)
{
    const std::string masked = MaskPassword(url);
    if (!HasCredentials(url))
        return Sha256Hex(masked);
    const std::string secret = CredentialSecret(dir);
    if (secret.empty())
        return "";
    return Sha256Hex(masked + "\n" + HmacSha256(secret, url));
}

// Sets everything up, but bytes move only once Pump runs. The caller owns the result and releases
// it with EndTransfer; on nullptr the reason is in ThreadFailure.
Transfer* StartTransfer(const SessionConfig& config, const std::string& url, const std::string& key,
                        int dir, const Validators* v, bool streaming)
{
    auto* t = new Transfer;
    t->streaming = streaming;
    t->key = key;
    t->dir = dir;
    t->maxBytes = config.settings.maxBytes;
    t->cacheMaxBytes = config.settings.cacheMaxBytes;
    // Must be set before Configure, which picks the allowed redirect protocols from it.
    t->fromHttps = SpokenScheme(url) == "https";
    t->meta.url = MaskPassword(url);
    t->meta.requestTime = NowSeconds();
    // Five seconds beyond CURLOPT_TIMEOUT, so that libcurl's own timer normally ends the transfer
    // first: a timeout of 300 gives a deadline at 305.
    t->deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(config.settings.timeout + 5);
    if (!MakeTemp(dir, &t->temp)) {
        ThreadFailure().set = true;
        ThreadFailure().reason = "cannot make a temporary file";
        // A plain delete is enough, as no libcurl handle or header list exists yet.
        delete t;
        return nullptr;
    }
    bool ok = true;
    // Makes the request conditional: the server may answer 304 without a body if the stored copy
    // is still current.
    if (v) {
        if (!v->etag.empty())
            ok = (t->headers = curl_slist_append(t->headers, ("If-None-Match: " + v->etag).c_str()));
        if (ok && !v->lastModified.empty())
            ok = (t->headers = curl_slist_append(
                      t->headers, ("If-Modified-Since: " + v->lastModified).c_str()));
    }
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!ok || !t->multi || !t->easy || !Configure(t->easy, config, url, t) ||
        curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
        ThreadFailure().set = true;
        ThreadFailure().reason = "cannot start the transfer";
        // EndTransfer checks each handle for null, so it can release a transfer that is only
        // partly set up.
        EndTransfer(t);
        return nullptr;
    }
    return t;
}

// One step: move data, collect the result, check the deadline and, if `wait` is set, sleep until
// there is activity. Calling it after the end does nothing, so Finish runs once.
void Pump(Transfer* t, bool wait)
{
    if (t->done)
        return;
    int running = 0;
    if (curl_multi_perform(t->multi, &running) != CURLM_OK) {
        Finish(t, CURLE_FAILED_INIT);
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy)
            Finish(t, msg->data.result);
    if (t->done)
        return;
    // Checked after the messages, so a transfer that completes in this very step still counts as
    // complete. Time the reader spends between reads counts towards the deadline too.
    if (std::chrono::steady_clock::now() > t->deadline) {
        Finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    // Sleeps only when the reader has nothing to take. The limit of 1000 ms brings the loops back
    // to the deadline check even if the server stays silent.
    if (wait && t->pending.size() == t->pendingAt && !t->paused)
        curl_multi_poll(t->multi, nullptr, 0, 1000, nullptr);
}

// Without streaming nothing is put in `pending`, so this then runs until the transfer is done.
void AwaitBody(Transfer* t)
{
    while (!t->done && !t->paused && t->pending.size() == t->pendingAt)
        Pump(t, true);
}

void RunToEnd(Transfer* t)
{
    while (!t->done) {
        if (t->paused) {
            // Cleared before the call, because curl_easy_pause may itself deliver the held block
            // to OnData, which may pause again; clearing it afterwards would lose that new pause.
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        // Nobody reads the buffer here, so it would fill up and pause the transfer again. The
        // dropped bytes are already in the temporary file.
        t->pending.clear();
        t->pendingAt = 0;
        Pump(t, true);
    }
}

// Blocks until `count` bytes are copied or the transfer ends. True with fewer bytes means the end
// of a kept body.
bool ReadTransfer(Transfer* t, char* out, uint32_t count, uint32_t* got)
{
    uint32_t n = 0;
    while (n < count) {
        size_t avail = t->pending.size() - t->pendingAt;
        if (avail > 0) {
            size_t take = std::min<size_t>(avail, count - n);
            std::memcpy(out + n, t->pending.data() + t->pendingAt, take);
            t->pendingAt += take;
            n += static_cast<uint32_t>(take);
            if (t->pendingAt == t->pending.size()) {
                t->pending.clear();
                t->pendingAt = 0;
            }
            continue;
        }
        if (t->done)
            break;
        // Reached only once the buffer is drained, so the held block fits when it is delivered
        // again.
        if (t->paused) {
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            continue;
        }
        Pump(t, true);
    }
    *got = n;
    // Bytes buffered before a failure are handed out first: with 10 left, reads of 4 give 4 and
    // true, 4 and true, then 2 and false.
    if (t->done && !t->kept && n < count) {
        NoteFailure(t);
        return false;
    }
    return true;
}

// Also ends a transfer still under way, without keeping its body. The easy handle leaves the multi
// handle before either is cleaned up, and the header list goes after the easy handle that points
// to it.
void EndTransfer(Transfer* t)
{
    if (t->easy) {
        if (t->multi)
            curl_multi_remove_handle(t->multi, t->easy);
        curl_easy_cleanup(t->easy);
    }
    if (t->multi)
        curl_multi_cleanup(t->multi);
    curl_slist_free_all(t->headers);
    DropTemp(&t->temp);
    delete t;
}

std::string EffectiveScheme(Transfer* t)
{
    char* scheme = nullptr;
    // libcurl may have no scheme to report, for example when no connection was made; the effective
    // URL then decides.
    if (curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme) {
        char* url = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
            return "";
        return SpokenScheme(url);
    }
    std::string s = scheme;
    // Some libcurl versions report the scheme in capitals, as "HTTPS".
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "http" || s == "https" || s == "ftp" ? s : "";
}

void NoteFailure(Transfer* t)
{
    Failure& f = ThreadFailure();
    f.set = true;
    f.status = t->status;
    char* url = nullptr;
    if (t->easy && curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        f.finalUrl = MaskPassword(url);
    f.url = t->meta.url;
    long osErrno = 0;
    if (t->easy)
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
    // libcurl ends a response whose header lines are too long as out of
    // memory, one with too many of them as a failed receive: both before
    // the header is done.
    const bool headerTooLarge =
        t->httpResponse && !t->headerDone &&
        (t->result == CURLE_OUT_OF_MEMORY ||
         ((t->result == CURLE_RECV_ERROR || t->result == CURLE_PARTIAL_FILE) && t->headerBytes >= kLargeHeader));
    if (t->overLimit || t->result == CURLE_FILESIZE_EXCEEDED)
        f.reason = "larger than ZUBINET_MAX_BYTES";
    else if (headerTooLarge)
        f.reason = "the server's response header is too large";
    else if (t->result == CURLE_UNSUPPORTED_PROTOCOL && t->fromHttps)
        f.reason = "redirect from https to a scheme without TLS";
    else if (t->httpResponse && t->status >= 400 && !t->statusText.empty())
        f.reason = t->statusText;
    else if (t->result != CURLE_OK)
        f.reason = ReasonFor(t->result, osErrno);
    else if (t->failed)
        f.reason = "cannot store the download";
    else if (!t->statusText.empty())
        f.reason = t->statusText;
    else
        f.reason = "transfer failed";
}

}  // namespace zubinet
