// Helpers for driving the built zubpng command as a user would: running it
// with arguments and standard input, making netpbm and PNG fixtures, and
// reading PNG files back with libpng as the independent decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    long maxRssKb = 0;        // the child's peak resident memory
    uint64_t inputTaken = 0;  // bytes of standard input the child accepted
};

// Standard input made on the fly: `prefix`, then `zeros` zero bytes, so a
// test can offer gigabytes without holding them.
struct Feed {
    std::string prefix;
    uint64_t zeros = 0;
};

// Runs the command with `args` (without the program name), feeding `input`
// to its standard input.
RunResult RunTool(const std::vector<std::string>& args, const std::string& input = "");
RunResult RunTool(const std::vector<std::string>& args, const Feed& feed);
// Runs a shell command line (for pipes between two runs).
RunResult RunShell(const std::string& line);
// Runs the command with standard error on a pseudo-terminal; returns what
// the terminal showed.
std::string RunToolOnTerminal(const std::vector<std::string>& args);

std::string ToolPath();
std::string PngSuite(const std::string& file);
std::string Example(const std::string& file);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
long FileSize(const std::string& path);

// A fresh folder for one test, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// `python3 -m http.server` serving `dir` on 127.0.0.1 at a free port, for
// as long as the object lives.
class HttpServer {
public:
    explicit HttpServer(const std::string& dir);
    ~HttpServer();
    int port() const { return port_; }  // 0 when it did not start

private:
    int pid_ = -1;
    int port_ = 0;
};

// Deterministic bytes for fixtures.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : s_(seed) {}
    uint32_t next()
    {
        s_ = s_ * 1664525u + 1013904223u;
        return s_ >> 8;
    }

private:
    uint32_t s_;
};

// A decoded image as 8-bit samples: 1 (grey) or 3 (RGB) per pixel.
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    std::vector<uint8_t> data;
};

// Netpbm P4/P5/P6 (or P1/P2/P3 when `ascii`) text of an image: for P1/P4
// the samples are 0/1 with 1 = black, one per pixel.
std::string MakePnm(char kind, uint32_t width, uint32_t height, unsigned maxval,
                    const std::vector<unsigned>& samples, bool ascii = false);
// Parses a binary netpbm image into 8-bit RGB (black = 0 for PBM); false
// when it is not one.
bool PnmToRgb(const std::string& bytes, Pixels* out);

// What libpng makes of a PNG file: 8-bit RGB (palette expanded, grey
// replicated, alpha stripped), with the header fields and pHYs.
struct PngFacts {
    bool ok = false;
    int bitDepth = 0;
    int colorType = 0;
    bool hasPhys = false;
    uint32_t physX = 0;
    uint32_t physY = 0;
    Pixels rgb;
};
// rgba: four samples a pixel, alpha (tRNS too) kept, 16 bits rounded to 8.
PngFacts ReadPngWithLibpng(const std::string& path, bool rgba = false);
// The raw palette indices of a palette PNG, one byte each, via libpng.
std::vector<uint8_t> PaletteIndicesWithLibpng(const std::string& path);

// A PNG assembled by hand (for files a normal encoder will not write):
// `scanlines` are whole rows including their filter bytes.
struct PngFixture {
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t bitDepth = 8;
    uint8_t colorType = 0;
    uint8_t interlace = 0;
    std::vector<uint8_t> palette;  // RGB triples
    uint32_t physX = 0, physY = 0;  // pHYs in pixels per metre when non-zero
    std::string scanlines;
};
std::string MakePng(const PngFixture& fixture);

}  // namespace tooltest
