// JSON text for the commands' --json output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zubtool {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the
// bytes there are not one (overlong forms and surrogates included).
inline size_t Utf8Length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

// A JSON string: quotes, backslashes and control bytes escaped; UTF-8 kept
// as it is, and each byte that is not part of it (a file name need not be
// UTF-8) as U+FFFD, so the output is always valid JSON.
inline std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (n == 0) {
            out += "\\ufffd";
            i += 1;
            continue;
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        i += 1;
    }
    return out + "\"";
}

}  // namespace zubtool
