/*
 * Copies text byte by byte, turning a newline, for example, into the four characters \x0a.
 */
#include "terminal_text.h"

namespace zubtool {

std::string TerminalText(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 would be
        // escaped.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zubtool
