// The Internet layer's entry points, loaded once from libzubinet.so as the
// I/O table loads them, for tests that call the layer directly.
#pragma once

#include "io/io_test_util.h"
#include "zubinet.h"

namespace iotest {

struct InetLayer {
    decltype(&InternetCombineUrlA) combine;
    decltype(&InternetOpenA) open;
    decltype(&InternetOpenUrlA) openUrl;
    decltype(&InternetReadFile) read;
    decltype(&InternetSetFilePointer) seek;
    decltype(&InternetCloseHandle) close;
};

inline const InetLayer& Inet()
{
    static const InetLayer layer = [] {
        void* m = iotest::LoadModule("libzubinet.so");
        return InetLayer{
            iotest::Symbol<decltype(&InternetCombineUrlA)>(m, "InternetCombineUrlA"),
            iotest::Symbol<decltype(&InternetOpenA)>(m, "InternetOpenA"),
            iotest::Symbol<decltype(&InternetOpenUrlA)>(m, "InternetOpenUrlA"),
            iotest::Symbol<decltype(&InternetReadFile)>(m, "InternetReadFile"),
            iotest::Symbol<decltype(&InternetSetFilePointer)>(m, "InternetSetFilePointer"),
            iotest::Symbol<decltype(&InternetCloseHandle)>(m, "InternetCloseHandle"),
        };
    }();
    return layer;
}

}  // namespace iotest
