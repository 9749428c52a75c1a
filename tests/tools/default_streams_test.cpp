// Operands left out are the standard streams, as netpbm tools take them:
// `zubpng decode f.png > f.ppm`, `zubpng encode < f.ppm > f.png`,
// `zubpng info < f.png`.  Each run without operands must match the same
// run with "-" spelled out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

TEST(ToolDefaultStreams, MissingOperandsAreStandardInputAndOutput)
{
    std::string png = Example("photo.png");
    std::string pngBytes = ReadBytes(png);
    std::string ppm = MakePnm('p', 3, 2, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> spelledOut;
    } cases[] = {
        {"decode without OUTPUT", {"decode", png}, "", {"decode", png, "-"}},
        {"decode without operands", {"decode", "--to", "pgm"}, pngBytes, {"decode", "--to", "pgm", "-", "-"}},
        {"encode without operands", {"encode"}, ppm, {"encode", "-", "-"}},
        {"encode without OUTPUT", {"encode", "--palette", "-"}, ppm, {"encode", "--palette", "-", "-"}},
        {"convert without operands", {"convert"}, pngBytes, {"convert", "-", "-"}},
        {"info without SOURCE", {"info"}, pngBytes, {"info", "-"}},
        {"tags without SOURCE", {"tags"}, pngBytes, {"tags", "-"}},
        {"check without SOURCE", {"check"}, pngBytes, {"check", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        RunResult want = RunTool(c.spelledOut, c.input);
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_FALSE(want.out.empty());
        EXPECT_EQ(r.out, want.out);
    }
}

}  // namespace
