// The host's string localisation: English texts mapped to their translations
// through one catalogue.
//
// Design notes
// - A catalogue is loaded from the file named by the environment variable
//   ZUBLOCN_CATALOGUE on first use, or set by the host (LocSetCatalogue,
//   LocSetCatalogueText).  Without one every text is its own localised form.
// - Catalogue text: one entry per line, "English<TAB>translation"; "\n",
//   "\t" and "\\" are escapes in both halves; empty lines and lines starting
//   with '#' are skipped.  A line without a tab refuses the whole catalogue
//   and keeps the one in force.
// - A catalogue never changes once made.  A replaced one is kept until the
//   process ends, so a reference from LocLookup stays valid for the life of
//   the process, and lookups need the lock only to find the catalogue.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zublocn.h"

namespace {

using Catalogue = std::unordered_map<std::string, std::string>;

std::mutex g_lock;
const Catalogue* g_active = nullptr;                // null: no translations
std::vector<std::unique_ptr<Catalogue>> g_kept;      // every catalogue ever made
std::once_flag g_fromEnvironment;

constexpr int32_t kErrInvalid = -4501;
constexpr int32_t kErrNotFound = -4514;
constexpr int32_t kErrRead = -4546;

std::string Unescape(const char* p, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\\' && i + 1 < n) {
            const char c = p[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += p[i];
        }
    }
    return out;
}

bool Parse(const char* text, Catalogue* into)
{
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        size_t len = n;
        if (len && p[len - 1] == '\r')
            len--;
        if (len && p[0] != '#') {
            const char* tab = static_cast<const char*>(std::memchr(p, '\t', len));
            if (!tab)
                return false;
            const size_t keyLen = static_cast<size_t>(tab - p);
            (*into)[Unescape(p, keyLen)] = Unescape(tab + 1, len - keyLen - 1);
        }
        p += n;
        if (*p)
            p++;
    }
    return true;
}

int32_t Install(std::unique_ptr<Catalogue> catalogue)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_active = catalogue.get();
    if (catalogue)
        g_kept.push_back(std::move(catalogue));
    return 0;
}

int32_t InstallText(const char* text)
{
    if (!text)
        return Install(nullptr);
    auto catalogue = std::make_unique<Catalogue>();
    if (!Parse(text, catalogue.get()))
        return kErrInvalid;
    return Install(std::move(catalogue));
}

int32_t InstallFile(const char* path)
{
    if (!path)
        return Install(nullptr);
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return errno == ENOENT || errno == ENOTDIR ? kErrNotFound : kErrRead;
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, got);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || text.find('\0') != std::string::npos)
        return failed ? kErrRead : kErrInvalid;
    return InstallText(text.c_str());
}

// The translation of text, or null when there is none.
const std::string* Find(const char* text)
{
    std::call_once(g_fromEnvironment, [] {
        if (const char* path = std::getenv("ZUBLOCN_CATALOGUE"))
            InstallFile(path);
    });
    if (!text)
        return nullptr;
    const Catalogue* catalogue;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        catalogue = g_active;
    }
    if (!catalogue)
        return nullptr;
    auto it = catalogue->find(text);
    return it == catalogue->end() ? nullptr : &it->second;
}

int32_t ClampLength(size_t n) { return n > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<int32_t>(n); }

char* CopyBounded(char* buffer, const char* text, size_t length, int32_t size)
{
    if (!buffer || size <= 0)
        return buffer;
    const size_t n = length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

extern "C" {

int32_t LocLength(const char* text)
{
    const std::string* t = Find(text);
    return ClampLength(t ? t->size() : text ? std::strlen(text) : 0);
}

char* LocCopy(char* buffer, const char* text, int32_t size)
{
    const std::string* t = Find(text);
    if (t)
        return CopyBounded(buffer, t->c_str(), t->size(), size);
    return CopyBounded(buffer, text ? text : "", text ? std::strlen(text) : 0, size);
}

const void* LocLookup(const char* text, int32_t* size)
{
    const std::string* t = Find(text);
    if (size)
        *size = ClampLength(t ? t->size() : text ? std::strlen(text) : 0) + 1;
    return t ? t->c_str() : nullptr;
}

char* LocLoad(char* buffer, const void* ref, int32_t size)
{
    const char* text = ref ? static_cast<const char*>(ref) : "";
    const size_t limit = size > 0 ? static_cast<size_t>(size) : 0;
    return CopyBounded(buffer, text, strnlen(text, limit), size);
}

int32_t LocSetCatalogue(const char* path) { return InstallFile(path); }

int32_t LocSetCatalogueText(const char* text) { return InstallText(text); }

}  // extern "C"
