// check over many sources: -q says only what failed, -r finds the PNG files
// under folders by their signature, -j checks several at once with the
// output still in input order, --json writes one object a program can read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

// A PNG whose IDAT CRC is wrong: the driver reads it, check must not pass it.
std::string Damaged()
{
    // The image data is left alone and a single bit of the stored CRC is flipped, so the pixels
    // still decode and only the checksum disagrees.
    std::string png = ReadBytes(Example("gray.png"));
    // The search lands on the chunk's type, which follows a 4-byte length; stepping back 4 gives
    // the start of the chunk, the offset that check reports.
    size_t at = png.find("IDAT") - 4;
    // The length is big-endian. Each byte goes through uint8_t first, since a plain char of 0x80
    // or more may be negative and would spread its sign over the higher bits.
    size_t length = size_t(uint8_t(png[at])) << 24 | size_t(uint8_t(png[at + 1])) << 16 |
                    size_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    // 4 bytes of length, 4 of type and the data come before the CRC, so this is its first byte.
    // XOR with 1 changes it whatever its value was.
    png[at + 8 + length] = char(png[at + 8 + length] ^ 1);
    return png;
}

// The line check must write for a file made by Damaged(), without its newline. The file has to
// exist already, because the offset is read back from it.
std::string CrcLine(const std::string& path)
{
    std::string png = ReadBytes(path);
    return path + ": damaged: CRC error in chunk IDAT at offset " + std::to_string(png.find("IDAT") - 4);
}

TEST(ToolCheckBatch, QuietWritesOnlyFailures)
{
    TempDir dir;
    WriteBytes(dir.path("bad.png"), Damaged());
    // The damaged file stands between two sound ones, so this also shows that a failure does not
    // stop the batch and that the exit status does not come from the last file alone.
    RunResult mixed = RunTool({"check", "-q", Example("photo.png"), dir.path("bad.png"), Example("gray.png")});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out, CrcLine(dir.path("bad.png")) + "\n");
    // One byte after IEND is worth a warning but is no failure, so the status stays 0.
    WriteBytes(dir.path("trailing.png"), ReadBytes(Example("gray.png")) + "x");
    RunResult sound = RunTool({"check", "--quiet", Example("photo.png"), dir.path("trailing.png")});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out, "");  // warnings too are left out
}

TEST(ToolCheckBatch, RecursiveFindsPngFilesBySignature)
{
    TempDir dir;
    namespace fs = std::filesystem;
    // The expected order below is by name within each folder, going down into a folder where its
    // own name falls: a.png, deep, empty, no-extension. The files are created in another order on
    // purpose of the comparison.
    fs::create_directories(dir.path("tree/deep/deeper"));
    fs::create_directories(dir.path("tree/empty"));
    WriteBytes(dir.path("tree/a.png"), ReadBytes(Example("photo.png")));
    WriteBytes(dir.path("tree/no-extension"), ReadBytes(Example("gray.png")));
    WriteBytes(dir.path("tree/text.png"), "not a PNG at all\n");  // named .png, skipped
    WriteBytes(dir.path("tree/deep/deeper/bad.png"), Damaged());
    WriteBytes(dir.path("tree/deep/z.png"), ReadBytes(Example("palette.png")));
    // A link's target is relative to the folder that holds it, so this one leads back to tree
    // itself; following it would go round without end.
    ASSERT_EQ(symlink("..", dir.path("tree/deep/loop").c_str()), 0);  // not entered
    ASSERT_EQ(symlink("../a.png", dir.path("tree/empty/link.png").c_str()), 0);  // a file: taken
    std::string tree = dir.path("tree");
    // The tree gives five files and the last argument a sixth. The skipped text.png shows neither
    // in the lines nor in the count, and a source named after the folder stays after everything
    // found in it.
    RunResult r = RunTool({"check", "-r", tree, Example("bilevel.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, tree + "/a.png: ok\n" + CrcLine(tree + "/deep/deeper/bad.png") + "\n" + tree +
                         "/deep/z.png: ok\n" + tree + "/empty/link.png: ok\n" + tree + "/no-extension: ok\n" +
                         Example("bilevel.png") + ": ok\n" +
                         "6 checked, 5 ok, 1 failed (1 damaged, 0 fatal, 0 unsupported)\n");
    // Without -r a folder is a source like any other, and fails.
    RunResult flat = RunTool({"check", tree});
    EXPECT_EQ(flat.status, 1);
    EXPECT_NE(flat.out.find(tree + ": fatal: cannot open: Is a directory"), std::string::npos) << flat.out;
}

TEST(ToolCheckBatch, UnreadableFolderIsAFailedSource)
{
    // Permission bits do not keep root out, so the failure this test waits for would not happen.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    std::filesystem::create_directories(dir.path("tree/locked"));
    WriteBytes(dir.path("tree/a.png"), ReadBytes(Example("photo.png")));
    ASSERT_EQ(chmod(dir.path("tree/locked").c_str(), 0), 0);
    RunResult r = RunTool({"check", "-r", dir.path("tree")});
    // The permissions are put back straight after the run, before any check, so that nothing later
    // meets a folder it cannot open.
    chmod(dir.path("tree/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    // The locked folder is reported in its place among the files and counted as a source: one file
    // and one folder make 2 checked.
    EXPECT_EQ(r.out, dir.path("tree/a.png") + ": ok\n" + dir.path("tree/locked") +
                         ": fatal: cannot open: Permission denied\n"
                         "2 checked, 1 ok, 1 failed (0 damaged, 1 fatal, 0 unsupported)\n");
}

TEST(ToolCheckBatch, ParallelRunsKeepTheInputOrder)
{
    TempDir dir;
    WriteBytes(dir.path("bad.png"), Damaged());
    std::vector<std::string> sources;
    for (const char* f : {"basn0g01.png", "basi0g08.png", "basn2c08.png", "xcsn0g01.png", "basn3p04.png",
                          "basn0g16.png", "f02n2c08.png", "tbbn3p08.png", "xhdn0g08.png", "basn6a08.png"})
        sources.push_back(PngSuite(f));
    // This one makes every run end with status 1, so the failure must survive being found by a
    // parallel job.
    sources.push_back(dir.path("bad.png"));
    sources.push_back("-");  // standard input among them, read once
    // Each run gets the same bytes on standard input, as "-" can be read only once per process.
    std::string photo = ReadBytes(Example("photo.png"));
    // One job gives the reference output that the other runs must match byte for byte, summary
    // included. Ten suite files, the damaged one and standard input make 12.
    std::vector<std::string> serial{"check", "-j", "1"};
    serial.insert(serial.end(), sources.begin(), sources.end());
    RunResult one = RunTool(serial, photo);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.out.find("12 checked, "), std::string::npos) << one.out;
    // Two and five jobs have to share the 12 sources; 16 is more jobs than there are sources.
    for (const char* jobs : {"2", "5", "16"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> parallel{"check", "--jobs", jobs};
        parallel.insert(parallel.end(), sources.begin(), sources.end());
        RunResult many = RunTool(parallel, photo);
        EXPECT_EQ(many.status, 1);
        EXPECT_EQ(many.out, one.out);
    }
    std::vector<std::string> byDefault{"check"};
    byDefault.insert(byDefault.end(), sources.begin(), sources.end());
    EXPECT_EQ(RunTool(byDefault, photo).out, one.out);
}

// A bar for one source at a time: --progress without -j checks one by one,
// each bar saying which file of the batch it is; in parallel one bar counts
// the files.
TEST(ToolCheckBatch, ProgressKeepsToOneJob)
{
    std::string shown = RunToolOnTerminal({"--progress", "check", Example("photo.png"), Example("gray.png")});
    // The bars count decoded bytes, not file sizes: 120 x 80 RGB pixels make 28800, 64 x 48 grey
    // ones 3072.
    size_t photoBytes = 120 * 80 * 3, grayBytes = 64 * 48;
    size_t photoBar = shown.find("check file 1 of 2 [");
    size_t grayBar = shown.find("check file 2 of 2 [");
    ASSERT_NE(photoBar, std::string::npos) << shown;
    ASSERT_NE(grayBar, std::string::npos) << shown;
    EXPECT_LT(photoBar, grayBar);
    std::string photoDone = "100% " + std::to_string(photoBytes) + "/" + std::to_string(photoBytes) + " bytes";
    std::string grayDone = "100% " + std::to_string(grayBytes) + "/" + std::to_string(grayBytes) + " bytes";
    EXPECT_NE(shown.find(photoDone, photoBar), std::string::npos) << shown;
    // The first bar must be full before the second begins. A missing text fails here too, since
    // npos is larger than any position.
    EXPECT_LT(shown.find(photoDone, photoBar), grayBar) << shown;
    EXPECT_NE(shown.find(grayDone, grayBar), std::string::npos) << shown;

    // One source is no batch.
    std::string single = RunToolOnTerminal({"--progress", "check", Example("photo.png")});
    EXPECT_NE(single.find("check [##"), std::string::npos) << single;
    EXPECT_EQ(single.find(" of "), std::string::npos) << single;

    std::string parallel =
        RunToolOnTerminal({"--progress", "-j", "2", "check", Example("photo.png"), Example("gray.png"),
                           Example("bilevel.png")});
    EXPECT_NE(parallel.find("check [") , std::string::npos) << parallel;
    EXPECT_NE(parallel.find("100% 3/3 files"), std::string::npos) << parallel;
    EXPECT_EQ(parallel.find(" bytes"), std::string::npos) << parallel;
}

// Every verdict has a status a script can act on, in text, in JSON and in
// the exit status: damaged and fatal files fail (1), a sound file the
// driver does not read is unsupported (3, when nothing failed).
TEST(ToolCheckBatch, VerdictsHaveAStatus)
{
    TempDir dir;
    WriteBytes(dir.path("bad.png"), Damaged());
    WriteBytes(dir.path("trailing.png"), ReadBytes(Example("gray.png")) + "xy");
    const std::string gray = ReadBytes(Example("gray.png"));
    // IEND takes the last 12 bytes, so dropping 20 removes it whole and cuts 8 bytes into the
    // chunk before it.
    WriteBytes(dir.path("cut.png"), gray.substr(0, gray.size() - 20));
    const std::string interlaced = PngSuite("basi0g08.png");
    PngFixture rgba;
    rgba.colorType = 6;
    // One filter byte and four samples: a row of a single RGBA pixel.
    rgba.scanlines = std::string(5, '\0');
    WriteBytes(dir.path("rgba.png"), MakePng(rgba));
    // An APNG's acTL (2 frames, played for ever) right after IHDR.
    PngFixture grey;
    grey.scanlines = std::string(2, '\0');
    std::string apng = MakePng(grey);
    // The length is given because the text holds zero bytes, at the first of which a plain C
    // string would end. It covers 4 bytes of type and two 4-byte numbers.
    const std::string actl("acTL\0\0\0\2\0\0\0\0", 12);
    // A chunk's CRC covers type and data but not the length, so the length is put in front only
    // afterwards; it counts the data alone, 8 bytes.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(actl.data()), uInt(actl.size()));
    std::string chunk = std::string("\0\0\0\x08", 4) + actl;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += char(crc >> shift);
    // 33 is the 8-byte signature plus the 25 bytes of IHDR: 4 of length, 4 of type, 13 of data and
    // 4 of CRC.
    apng.insert(33, chunk);
    WriteBytes(dir.path("anim.png"), apng);
    // Only the start of the output is compared, so a case may leave the end of its line open, as
    // the unsupported ones do. The last case pairs an unsupported file with a damaged one: 1 wins
    // over 3.
    struct {
        std::vector<std::string> sources;
        int status;
        std::string lastLine;  // of the first source
    } cases[] = {
        {{Example("photo.png")}, 0, Example("photo.png") + ": ok"},
        {{dir.path("trailing.png")}, 0,
         dir.path("trailing.png") + ": warning: data after IEND at offset " + std::to_string(gray.size())},
        {{dir.path("bad.png")}, 1, CrcLine(dir.path("bad.png"))},
        {{dir.path("cut.png")}, 1, dir.path("cut.png") + ": fatal: file truncated"},
        {{interlaced}, 3, interlaced + ": unsupported: "},
        {{dir.path("rgba.png")}, 0, dir.path("rgba.png") + ": warning: transparency (alpha channel) is dropped on reading"},
        {{dir.path("anim.png")}, 0,
         dir.path("anim.png") + ": warning: APNG: only the default image is read; the later frames are not"},
        {{interlaced, dir.path("bad.png")}, 1, interlaced + ": unsupported: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastLine);
        // "unsupported" is a verdict on what the driver reads by itself.
        std::vector<std::string> args{"check", "--only-native"};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.lastLine.size()), c.lastLine) << r.out;
    }
}

TEST(ToolCheckBatch, JsonLines)
{
    TempDir dir;
    // The quotes in the name must be escaped in the JSON, or the parser below stops with an error
    // and a status other than 0.
    WriteBytes(dir.path("say \"hi\".png"), Damaged());
    WriteBytes(dir.path("trailing.png"), ReadBytes(Example("gray.png")) + "xy");
    std::string bad = dir.path("say \"hi\".png"), trailing = dir.path("trailing.png");
    const std::string interlaced = PngSuite("basi0g08.png");
    RunResult r = RunTool({"check", "--only-native", "--json", Example("photo.png"), bad, trailing, interlaced});
    EXPECT_EQ(r.status, 1);
    size_t idat = ReadBytes(bad).find("IDAT") - 4;
    // Debian's own python3 reads every line as one JSON object.
    WriteBytes(dir.path("report.jsonl"), r.out);
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    d = json.loads(line)\n"
        "    if 'summary' in d:\n"
        "        s = d['summary']; print(s['checked'], s['ok'], s['warning'], s['damaged'], s['fatal'], s['unsupported'])\n"
        "    else:\n"
        "        h = d['header']\n"
        "        print(d['name'], d['status'], d['ok'], d['code'], d['finding'], len(d['warnings']),\n"
        "              h['width'], h['interlace'], h['driver_reads'], h['refusal'])\n";
    WriteBytes(dir.path("read.py"), script);
    RunResult parsed = RunShell("/usr/bin/python3 '" + dir.path("read.py") + "' '" + dir.path("report.jsonl") + "'");
    ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
    // Python prints null as None. A warning still has ok True, and the final line reads 4 checked,
    // then one each of ok, warning and damaged, no fatal, one unsupported.
    EXPECT_EQ(parsed.out, Example("photo.png") + " ok True 0 None 0 120 none True None\n" + bad +
                              " damaged False 0 CRC error in chunk IDAT at offset " + std::to_string(idat) +
                              " 0 64 none True None\n" + trailing + " warning True 0 data after IEND at offset " +
                              std::to_string(FileSize(Example("gray.png"))) + " 1 64 none True None\n" + interlaced +
                              " unsupported False -4453 refused: interlaced (Adam7) PNGs are not supported (code -4453) 0 "
                              "32 Adam7 False interlaced (Adam7) PNGs are not supported\n"
                              "4 1 1 1 0 1\n");
    // -q: only the sources that failed, no summary.
    RunResult quiet = RunTool({"check", "--json", "-q", Example("photo.png"), bad});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.find(Example("photo.png")), std::string::npos) << quiet.out;
    // One newline means one object: the damaged file's, with no summary after it.
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
    EXPECT_NE(quiet.out.find("\"status\": \"damaged\""), std::string::npos) << quiet.out;
    // A folder that does not exist is still counted as one source rather than yielding an empty
    // batch.
    RunResult none = RunTool({"check", "--json", "-r", dir.path("no-such-folder-made")});
    EXPECT_NE(none.out.find("\"checked\": 1"), std::string::npos) << none.out;
}

TEST(ToolCheckBatch, OptionsThatDoNotCombine)
{
    // Wrong usage ends with status 2, apart from the 1 and 3 that verdicts give, and its message
    // goes to standard error. The cases cover a number below the range, a word in place of a
    // number, and options given to a command that does not take them.
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"check", "-j", "0", "x.png"}, "--jobs takes a number from 1 to 4096, not '0'"},
        {{"check", "-j", "many", "x.png"}, "--jobs takes a number from 1 to 4096, not 'many'"},
        {{"decode", "-r", "x.png"}, "option --recursive does not apply to decode"},
        {{"decode", "--json", "x.png"}, "option --json does not apply to decode"},
        {{"info", "--names", "x.png"}, "option --names does not apply to info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
