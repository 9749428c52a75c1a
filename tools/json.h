// JSON text for the commands' --json output.
#pragma once

#include <cstdio>
#include <string>

namespace zubtool {

// A JSON string: quotes, backslashes and control bytes escaped; other
// bytes (file names are taken to be UTF-8) as they are.
inline std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace zubtool
