// Reading a whole URL through the I/O table, for the URL layer's tests.
#pragma once

#include <cstdint>
#include <string>

#include "io/zubfilen.h"

namespace iotest {

// Opens a URL the driver's way; its bytes, or "(open N)" with the code.
inline std::string Fetch(const std::string& url)
{
    int32_t h = IoOpen(url.c_str(), 0, 0, nullptr, 0);
    if (h <= 0)
        return "(open " + std::to_string(h) + ")";
    std::string out;
    char buf[65536];
    for (;;) {
        int32_t n = IoRead(h, buf, sizeof buf);
        if (n < 0)
            out += "(read failed)";
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    IoClose(h);
    return out;
}

}  // namespace iotest
