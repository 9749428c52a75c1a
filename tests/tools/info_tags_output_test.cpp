// The machine-readable forms of info and tags: info --json and tags --json
// (one JSON object per file, JSON Lines), info -1 (one tab-separated line
// per file), tags over several files and tags --names.  The JSON is parsed
// back by Python's json module and compared with the text forms, so a field
// that drifts from what the text says, bad escaping of a file name, or two
// objects on one line fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

// Runs a Python program over `input` (its standard input); its output.
std::string Python(const TempDir& dir, const std::string& program, const std::string& input)
{
    WriteBytes(dir.path("py.in"), input);
    WriteBytes(dir.path("py.py"), program);
    RunResult r = RunShell("/usr/bin/python3 " + dir.path("py.py") + " < " + dir.path("py.in"));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Each line one JSON object; the info fields the text block shows, in the
// block's own words, so the two can be compared.
const char kInfoAsBlock[] = R"py(
import json, sys
first = True
for line in sys.stdin:
    o = json.loads(line)
    if not o["ok"]:
        print("FAILED", o["name"], o["error"])
        continue
    if not first:
        print()
    first = False
    print(o["name"])
    print("  size:         %d x %d pixels" % (o["width"], o["height"]))
    print("  format:       %s%s" % (o["format"], " (alpha dropped)" if o["alpha_dropped"] else ""))
    if o["transparency_dropped"] is not None:
        print("  transparency: %s, dropped on reading" % o["transparency_dropped"])
    print("  bits:         %d" % o["bits"])
    print("  samples:      %d" % o["samples"])
    names = {0: "white is zero", 1: "black is zero", 2: "RGB", 3: "palette"}
    print("  photometric:  %d (%s)" % (o["photometric"], names[o["photometric"]]))
    if o["resolution_dpi"] is not None:
        print("  resolution:   %s x %s dpi" % tuple(o["resolution_dpi"]))
    if o["palette_entries"]:
        print("  palette:      %d entries" % o["palette_entries"])
    if o["chunks"] is not None:
        types, runs = [], []
        for c in o["chunks"]:
            if types and types[-1] == c["type"]:
                runs[-1] += 1
            else:
                types.append(c["type"])
                runs.append(1)
        print("  chunks:       " + " ".join(t + (" x%d" % n if n > 1 else "") for t, n in zip(types, runs)))
    def column(label, values):
        for i, v in enumerate(values):
            print("  %-14s%s" % (label if i == 0 else "", v))
    column("text:", ["%s%s: %s" % (t["keyword"],
                                   " (%s%s)" % (t["language"], ", " + t["translated_keyword"] if t["translated_keyword"] else "")
                                   if t["language"] or t["translated_keyword"] else "", t["value"]) for t in o["text"]])
    if o["time"] is not None:
        column("time:", [o["time"]])
    if o["gamma"] is not None:
        column("gamma:", ["%.5g" % o["gamma"]])
    if o["chromaticity"] is not None:
        c = o["chromaticity"]
        column("chromaticity:", ["  ".join("%s %.5g,%.5g" % (k, c[k][0], c[k][1]) for k in ("white", "red", "green", "blue"))])
    if o["srgb_intent"] is not None:
        names = ["perceptual", "relative colorimetric", "saturation", "absolute colorimetric"]
        column("sRGB:", ["%s (%d)" % (names[o["srgb_intent"]], o["srgb_intent"])])
    if o["icc_profile"] is not None:
        column("ICC profile:", ["%s, %d bytes" % (o["icc_profile"]["name"], o["icc_profile"]["size"])])
    column("left out:", o["left_out"])
    if o["file_size"] is not None:
        print("  file size:    %d bytes" % o["file_size"])
)py";

// tags --json back to the text lines.
const char kTagsAsLines[] = R"py(
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    if not o["ok"]:
        print("FAILED", o["name"])
        continue
    for t in o["tags"]:
        vals = []
        for v in t["values"]:
            vals.append("%d/%d" % tuple(v) if t["type"] == "RATIONAL" else str(v))
        print(" ".join([str(t["tag"])] + vals))
)py";

std::vector<std::string> Sources()
{
    return {Example("photo.png"),      Example("bilevel.png"),   Example("alpha.png"),
            Example("palette.png"),    PngSuite("basn0g04.png"), PngSuite("tbrn2c08.png"),
            PngSuite("basn6a08.png")};
}

TEST(ToolInfoOutput, JsonSaysWhatTheBlockSays)
{
    TempDir dir;
    // A name JSON must escape.
    std::string odd = dir.path("a \"quoted\" \\ name\t.png");
    WriteBytes(odd, ReadBytes(Example("gray.png")));
    std::vector<std::string> sources = Sources();
    sources.push_back(odd);
    std::vector<std::string> args{"info"};
    args.insert(args.end(), sources.begin(), sources.end());
    RunResult block = RunTool(args);
    ASSERT_EQ(block.status, 0) << block.err;
    args.push_back("--json");
    RunResult json = RunTool(args);
    ASSERT_EQ(json.status, 0) << json.err;
    // JSON Lines: one object per line, one line per file.
    size_t lines = 0;
    for (char c : json.out)
        lines += c == '\n';
    EXPECT_EQ(lines, sources.size());
    EXPECT_EQ(Python(dir, kInfoAsBlock, json.out), block.out);
}

TEST(ToolInfoOutput, FailedSourcesKeepTheirPlace)
{
    TempDir dir;
    std::string missing = dir.path("missing.png");
    WriteBytes(dir.path("deep.png"), ReadBytes(PngSuite("basn0g16.png")));
    RunResult r = RunTool({"info", "--json", Example("gray.png"), missing, dir.path("deep.png")});
    EXPECT_EQ(r.status, 1);
    std::string program = R"py(
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    print(o["name"], o["ok"], o.get("error", ""), len(o.get("header", [])) > 0)
)py";
    std::string said = Python(dir, program, r.out);
    // The error in the object is the text of the line on standard error.
    std::string missingError = "cannot open: No such file or directory (code -4515)";
    EXPECT_NE(r.err.find(missing + ": " + missingError), std::string::npos) << r.err;
    std::vector<std::string> want = {Example("gray.png") + " True  False", missing + " False " + missingError + " False"};
    EXPECT_EQ(said.substr(0, said.rfind('\n', said.size() - 2) + 1), want[0] + "\n" + want[1] + "\n");
    // The 16-bit file is refused, and its header is still described.
    EXPECT_NE(said.find(dir.path("deep.png") + " False "), std::string::npos) << said;
    EXPECT_NE(said.find(" True\n", said.find(dir.path("deep.png"))), std::string::npos) << said;
}

// -r finds the PNG files under a folder by signature, in path order, and
// -j runs them in parallel with the output in that same order.
TEST(ToolInfoOutput, RecursiveAndParallel)
{
    TempDir dir;
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir.path("a/b") + "'").c_str()));
    const std::string photo = ReadBytes(Example("photo.png")), gray = ReadBytes(Example("gray.png"));
    WriteBytes(dir.path("a/b/z.png"), photo);
    WriteBytes(dir.path("a/one"), gray);           // no .png name: found by signature
    WriteBytes(dir.path("a/notes.png"), "not a PNG");  // a .png name only: left out
    WriteBytes(dir.path("m.png"), photo);
    const std::string rows = dir.path("a/b/z.png") + "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n" +
                             dir.path("a/one") + "\t64\t48\t8 bit Gray\t8\t300x300\t-\tok\n" + dir.path("m.png") +
                             "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n";
    for (const char* jobs : {"1", "3"}) {
        RunResult r = RunTool({"info", "-1", "-H", "-r", "-j", jobs, dir.path("a"), dir.path("m.png")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, rows) << jobs;
    }
}

TEST(ToolInfoOutput, OneLinePerFile)
{
    TempDir dir;
    std::string missing = dir.path("missing.png");
    RunResult r = RunTool({"info", "-1", Example("photo.png"), missing, Example("bilevel.png"),
                           Example("palette.png"), PngSuite("basn0g04.png")});
    EXPECT_EQ(r.status, 1);
    // A header row; a failed file is a row with its error as the status.
    EXPECT_EQ(r.out, "name\twidth\theight\tformat\tbits\tresolution\talpha\tstatus\n" + Example("photo.png") +
                         "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n" + missing +
                         "\t-\t-\t-\t-\t-\t-\tcannot open: No such file or directory (code -4515)\n" +
                         Example("bilevel.png") + "\t70\t30\tBinary\t1\t200x200\t-\tok\n" + Example("palette.png") +
                         "\t50\t50\t4 bit Palette\t4\t-\t-\tok\n" + PngSuite("basn0g04.png") +
                         "\t32\t32\t4 bit Gray\t4\t-\t-\tok\n");
    EXPECT_EQ(r.err, "zubpng: " + missing + ": cannot open: No such file or directory (code -4515)\n");

    // The alpha column: an alpha channel, a tRNS chunk, both dropped.
    RunResult alpha = RunTool({"info", "-1", "-H", Example("alpha.png"), PngSuite("tbrn2c08.png"),
                               PngSuite("basn6a08.png")});
    EXPECT_EQ(alpha.out, Example("alpha.png") + "\t32\t32\t24 bit Color\t8\t-\talpha\tok\n" +
                             PngSuite("tbrn2c08.png") + "\t32\t32\t24 bit Color\t8\t-\ttRNS\tok\n" +
                             PngSuite("basn6a08.png") + "\t32\t32\t24 bit Color\t8\t-\talpha\tok\n")
        << alpha.err;

    // The long names work too; -1 and --json do not combine, -H needs -1.
    EXPECT_EQ(RunTool({"info", "--one-line", "--no-header", Example("photo.png")}).out,
              Example("photo.png") + "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "-1", "--json", Example("photo.png")},
          std::vector<std::string>{"info", "-H", Example("photo.png")}}) {
        RunResult wrong = RunTool(args);
        EXPECT_EQ(wrong.status, 2) << args[1];
        EXPECT_EQ(wrong.out, "") << args[1];
    }
}

TEST(ToolTagsOutput, SeveralFilesNamesAndJson)
{
    TempDir dir;
    std::vector<std::string> sources = Sources();
    std::string expected, plainLines;
    for (size_t i = 0; i < sources.size(); ++i) {
        RunResult one = RunTool({"tags", sources[i]});
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_NE(one.out, "");
        expected += (i ? "\n" : "") + sources[i] + ":\n" + one.out;
        plainLines += one.out;
    }
    std::vector<std::string> args{"tags"};
    args.insert(args.end(), sources.begin(), sources.end());
    RunResult all = RunTool(args);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, expected);

    // --names: the number, its name in parentheses, then the same values.
    args.push_back("--names");
    RunResult named = RunTool(args);
    EXPECT_EQ(named.status, 0);
    std::string stripped;
    size_t at = 0;
    while (at < named.out.size()) {
        size_t end = named.out.find('\n', at);
        std::string line = named.out.substr(at, end - at);
        size_t open = line.find(" (");
        size_t close = line.find(')');
        if (open != std::string::npos && close != std::string::npos && close > open + 2)
            line = line.substr(0, open) + line.substr(close + 1);
        stripped += line + "\n";
        at = end + 1;
    }
    EXPECT_EQ(stripped, expected);
    EXPECT_NE(named.out.find("\n256 (width) 120\n"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("\n282 (x-resolution) 72/1\n"), std::string::npos) << named.out;

    // --json: one object per file that gives back the same lines.
    args.back() = "--json";
    RunResult json = RunTool(args);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(Python(dir, kTagsAsLines, json.out), plainLines);

    // A failed file: its error line, an object saying so, the others still shown.
    RunResult mixed = RunTool({"tags", "--json", dir.path("missing.png"), Example("gray.png")});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(Python(dir, kTagsAsLines, mixed.out),
              "FAILED " + dir.path("missing.png") + "\n" + RunTool({"tags", Example("gray.png")}).out);
}

}  // namespace
