// URL combination (RFC 3986, section 5.2), scheme checks and password
// masking.
//
// The result is escaped the way a browser would send it: bytes that may not
// appear in a URL (controls, space, non-ASCII, "<>\"\\^`{|}") become %XX;
// existing escapes are left alone.  Only the scheme is normalised (lower
// case); the host keeps its spelling.
#include <cctype>
#include <string>

#include "zubinet_internal.h"
#include "zubinet_mask.h"

namespace zubinet {
namespace {

struct Parts {
    bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
    std::string scheme, authority, path, query, fragment;
};

bool ValidScheme(const std::string& s)
{
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// Appendix B of RFC 3986, by hand.
Parts Parse(const std::string& s)
{
    Parts p;
    size_t i = 0;
    size_t stop = s.find_first_of(":/?#");
    // A colon ends a scheme only when it comes before any '/', '?' or '#' and the text before it
    // is valid: "a/b:c" and "1a:b" are both all path.
    if (stop != std::string::npos && stop > 0 && s[stop] == ':' && ValidScheme(s.substr(0, stop))) {
        p.hasScheme = true;
        p.scheme = s.substr(0, stop);
        i = stop + 1;
    }
    if (s.compare(i, 2, "//") == 0) {
        p.hasAuthority = true;
        size_t end = s.find_first_of("/?#", i + 2);
        if (end == std::string::npos)
            end = s.size();
        p.authority = s.substr(i + 2, end - i - 2);
        i = end;
    }
    size_t end = s.find_first_of("?#", i);
    if (end == std::string::npos)
        end = s.size();
    p.path = s.substr(i, end - i);
    i = end;
    // The search above stops at whichever of '?' and '#' comes first, so in "p#a?b" the '?' stays
    // in the fragment and no query is set.
    if (i < s.size() && s[i] == '?') {
        p.hasQuery = true;
        end = s.find('#', i);
        if (end == std::string::npos)
            end = s.size();
        p.query = s.substr(i + 1, end - i - 1);
        i = end;
    }
    if (i < s.size() && s[i] == '#') {
        p.hasFragment = true;
        p.fragment = s.substr(i + 1);
    }
    return p;
}

// Removes "." and ".." segments from a path (RFC 3986, section 5.2.4).
std::string RemoveDotSegments(std::string in)
{
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            // Two of the three characters go; the slash left behind starts the next segment.
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? "/" : in.substr(3);
            // Takes back the last segment written, with its slash: "/a/b/../c" has "/a/b" in `out`
            // here, cut to "/a", and ends as "/a/c". With `out` empty nothing is cut, so a ".."
            // above the root just disappears.
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A leading slash belongs to its segment, so the search skips it; finding it again
            // would move nothing and the loop would never end.
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string::npos)
                next = in.size();
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// Puts a relative path in place of whatever follows the base's last slash: "/a/b" with "c" gives
// "/a/c". A base with a host but no path gets the root slash, or the name would run into the host.
std::string Merge(const Parts& base, const std::string& path)
{
    if (base.hasAuthority && base.path.empty())
        return "/" + path;
    size_t slash = base.path.rfind('/');
    return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

std::string Escape(const std::string& s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare as large and index kHex within its 16 digits.
    // '%' is not in the list, which is what leaves existing escapes alone.
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || std::string("<>\"\\^`{|}").find(static_cast<char>(c)) !=
                                          std::string::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool CombineUrl(const std::string& baseText, const std::string& refText, std::string* out)
{
    Parts r = Parse(refText);
    Parts t;
    if (r.hasScheme) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        Parts b = Parse(baseText);
        if (!b.hasScheme)
            return false;
        if (r.hasAuthority) {
            t.hasAuthority = true;
            t.authority = r.authority;
            t.path = RemoveDotSegments(r.path);
            t.hasQuery = r.hasQuery;
            t.query = r.query;
        } else {
            // A reference without a path stays on the base's resource: "#f" keeps the base's
            // query, "?y" replaces it.
            if (r.path.empty()) {
                t.path = b.path;
                t.hasQuery = r.hasQuery || b.hasQuery;
                t.query = r.hasQuery ? r.query : b.query;
            } else {
                t.path = RemoveDotSegments(r.path[0] == '/' ? r.path : Merge(b, r.path));
                t.hasQuery = r.hasQuery;
                t.query = r.query;
            }
            t.hasAuthority = b.hasAuthority;
            t.authority = b.authority;
        }
        t.hasScheme = true;
        t.scheme = b.scheme;
        // The base's fragment is never inherited.
        t.hasFragment = r.hasFragment;
        t.fragment = r.fragment;
    }
    std::string s = Lower(t.scheme) + ":";
    if (t.hasAuthority)
        s += "//" + t.authority;
    s += t.path;
    if (t.hasQuery)
        s += "?" + t.query;
    if (t.hasFragment)
        s += "#" + t.fragment;
    *out = Escape(s);
    return true;
}

// Unlike SchemeOf, needs "://" and knows just three schemes; others give an empty string.
std::string SpokenScheme(const std::string& url)
{
    size_t colon = url.find("://");
    if (colon == std::string::npos)
        return "";
    std::string scheme = Lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "ftp" ? scheme : "";
}

std::string SchemeOf(const std::string& reference)
{
    Parts p = Parse(reference);
    return p.hasScheme ? Lower(p.scheme) : "";
}

std::string MaskPassword(const std::string& url) { return MaskUrlPassword(url); }

bool HasCredentials(const std::string& url)
{
    Parts p = Parse(url);
    return (p.hasAuthority && p.authority.find('@') != std::string::npos) || MaskPassword(url) != url;
}

}  // namespace zubinet
