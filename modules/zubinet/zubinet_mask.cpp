#include "zubinet_mask.h"

#include <cctype>

namespace zubinet {
namespace {

bool IsSchemeChar(char c, bool first)
{
    auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string MaskUrlPassword(const std::string& name)
{
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon == 0)
        return name;
    for (size_t i = 0; i < colon; ++i)
        if (!IsSchemeChar(name[i], i == 0))
            return name;
    size_t start = colon + 1;
    while (start < name.size() && (name[start] == '/' || name[start] == '\\'))
        ++start;
    // The authority as a parser takes it: up to the first of "/\?#"; its
    // user information ends at its last '@'.
    size_t end = name.find_first_of("/\\?#", start);
    if (end == std::string::npos)
        end = name.size();
    size_t at = end > start ? name.rfind('@', end - 1) : std::string::npos;
    if (at == std::string::npos || at < start) {
        // No '@' there: a password with one of those characters in it puts
        // the '@' further on.  The user name holds none of them.
        at = name.rfind('@');
        if (at == std::string::npos || at < start)
            return name;
        const size_t user = name.find(':', start);
        if (user == std::string::npos || user > at ||
            name.find_first_of("/\\?# ", start) < user)
            return name;
    }
    const size_t pw = name.find(':', start);
    if (pw == std::string::npos || pw > at)
        return name;
    return name.substr(0, pw + 1) + "***" + name.substr(at);
}

}  // namespace zubinet
