// The calling thread's last failure, in words a user can act on.  Kept per
// thread so that opens on other threads cannot change what one caller
// reads back after its own failed open.
//
// Not in thread_local storage: a module loaded at run time gets that from
// the dynamic TLS allocator, which leak checkers see as lost at exit and
// report on the host's error output.  A table by thread instead, made on
// first use and kept for the process; its nodes never move, so a thread
// uses its own record without the lock.  A record is left when its thread
// ends and taken over by a later thread with the same id; it grows only
// with the number of distinct thread ids.
#include <mutex>
#include <string>
#include <unordered_map>

#include <curl/curl.h>
#include <pthread.h>

#include "zubinet_internal.h"

namespace zubinet {

Failure& ThreadFailure()
{
    static std::mutex lock;
    static std::unordered_map<pthread_t, Failure> records;
    std::lock_guard<std::mutex> guard(lock);
    return records[pthread_self()];
}

std::string ReasonFor(CURLcode code, long osErrno)
{
    switch (code) {
    case CURLE_OK: return "";
    case CURLE_COULDNT_RESOLVE_HOST: return "host not found";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy not found";
    case CURLE_COULDNT_CONNECT:
        return osErrno == 111 /* ECONNREFUSED */ || osErrno == 0 ? "connection refused"
                                                                 : "cannot connect";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION: return "certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_FILESIZE_EXCEEDED: return "larger than ZUBINET_MAX_BYTES";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: return "redirect to a scheme not allowed";
    case CURLE_GOT_NOTHING: return "empty reply";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "connection dropped";
    case CURLE_REMOTE_ACCESS_DENIED: return "access denied";
    case CURLE_REMOTE_FILE_NOT_FOUND: return "not found";
    case CURLE_LOGIN_DENIED: return "login denied";
    case CURLE_WRITE_ERROR: return "cannot store the download";
    default: return curl_easy_strerror(code);
    }
}

}  // namespace zubinet
