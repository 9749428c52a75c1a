// Every code the driver's internal vocabulary names (src/errors.h) has a
// text of its own, so a code added without one, or two codes given the same
// value or text, fails here.  The codes are read from the header itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "errors.h"

namespace {

TEST(ErrorVocabulary, EveryCodeHasItsOwnText)
{
    std::ifstream header(std::string(ZUBPNG_SOURCE_DIR) + "/src/errors.h");
    ASSERT_TRUE(header.good());
    std::map<int, std::string> byValue;
    std::set<std::string> texts;
    for (std::string line; std::getline(header, line);) {
        char name[64];
        int value = 0;
        if (std::sscanf(line.c_str(), "constexpr int %63s = %d;", name, &value) != 2)
            continue;
        EXPECT_TRUE(byValue.emplace(value, name).second)
            << name << " and " << byValue[value] << " share " << value;
        const char* text = describe(value);
        ASSERT_NE(text, nullptr) << name;
        EXPECT_TRUE(texts.insert(text).second) << name << ": two codes share \"" << text << '"';
    }
    // The public codes, the stream results and the inflate codes at least.
    EXPECT_GE(byValue.size(), 27u + 3u + 8u);
    EXPECT_EQ(describe(kHuffBadLengths), describe(kInflateBadCode));
    EXPECT_EQ(describe(-2), nullptr);
    EXPECT_EQ(describe(4), nullptr);
}

}  // namespace
