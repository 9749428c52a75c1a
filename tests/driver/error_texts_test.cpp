// Every error code of the public header has a text for hosts, and the
// driver's own code -15001 has its string resource 15001 exactly.  The codes
// are taken from the header itself, so a code added without a text fails.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdio>
#include <set>
#include <string>

#include "zubpng/zuberrors.h"

namespace {

TEST(ErrorTexts, EveryPublicCodeHasOne)
{
    std::ifstream header(std::string(ZUBPNG_SOURCE_DIR) + "/include/zubpng/zubpng.h");
    ASSERT_TRUE(header.good());
    std::set<std::string> texts;
    int defines = 0, codes = 0;
    for (std::string line; std::getline(header, line);) {
        defines += line.rfind("#define ZUB_ERR_", 0) == 0;
        char name[64];
        int value = 0;
        if (std::sscanf(line.c_str(), "#define ZUB_ERR_%63s (%d)", name, &value) != 2)
            continue;
        codes++;
        const char* text = ZubPngErrorText(value);
        ASSERT_NE(text, nullptr) << line;
        EXPECT_TRUE(texts.insert(text).second) << "two codes share " << text;
    }
    EXPECT_GT(codes, 0);
    EXPECT_EQ(codes, defines);  // every code definition was understood
    EXPECT_EQ(ZubPngErrorText(-4502), nullptr);
}

TEST(ErrorTexts, BitDepthIsStringResource15001)
{
    EXPECT_STREQ(ZubPngErrorText(-ZUB_STRING_BIT_DEPTH), "Unsupported PNG bit depth.");
}

}  // namespace
