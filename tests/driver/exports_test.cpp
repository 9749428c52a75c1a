// The shared driver exports exactly the registration function and the 23
// entry points: anything else would leak internal names into every host.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Lists the library's dynamic symbols with nm and compares them as a set, so a missing name fails
// just as an extra one does, and the order of nm's output does not matter.
TEST(Exports, OnlyTheEntryPointsAreVisible)
{
    const std::string lib = std::string(ZUBPNG_OUT_DIR) + "/libzubpng.so";
    const std::string cmd = "nm -D --defined-only '" + lib + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[256];
        // Each field width is one less than its buffer, leaving room for the terminator. A line
        // with fewer than three fields is skipped.
        if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3)
            names.insert(name);
    }
    // Checked before the comparison because stderr shares the pipe, so an nm error message could
    // otherwise be parsed as a symbol.
    ASSERT_EQ(pclose(p), 0) << "nm failed on " << lib;

    const std::set<std::string> expected = {
        "ZubIFSetup",          "ZubPngNew",           "ZubPngNew2",         "ZubPngFree",
        "ZubPngError",         "ZubPngDocOpen",       "ZubPngDocClose",     "ZubPngDocTags",
        "ZubPngDocPageCount",  "ZubPngDocPageCheck",  "ZubPngDocPageMove",  "ZubPngDocPageDelete",
        "ZubPngPageOpen",      "ZubPngPageReset",     "ZubPngPageClose",    "ZubPngPageTags",
        "ZubPngPageRead",      "ZubPngPageWrite",     "ZubPngPageGetData",  "ZubPngGetName",
        "ZubPngSetIOFns",      "ZubPngGetIOFns",      "ZubPngGetFormatCount",
        "ZubPngGetFormatName",
    };
    EXPECT_EQ(names, expected);
}
