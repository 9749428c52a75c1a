/*
 * Runs programs as child processes and captures what they print, and builds and decodes the images
 * that tests compare. The pipe-based runs go through Spawn, which forks and execs, and then
 * Exchange, which feeds input, collects both outputs and reaps the child; the terminal run has its
 * own fork and read loop. Fixtures are assembled byte by byte in memory, while libpng reads PNG
 * files back from disk as a second opinion. Failed reads mostly show as plain values, such as an
 * empty string, -1 or ok left false, so callers must check for them.
 */
#include "tool_support.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tooltest {

namespace {

// Turns a wait status into one number the way shells do: exit 2 gives 2, and death by signal 9
// gives 128 + 9 = 137.
int ExitStatus(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// The bytes of a feed from `offset` on, at most `max` of them.
size_t FeedBytes(const Feed& feed, uint64_t offset, char* buf, size_t max)
{
    // The offset must not exceed the total, or the unsigned subtraction below wraps. With a 3-byte
    // prefix, 5 zeros, offset 2 and max 4, n is min(4, 6) = 4: the last prefix byte, then three
    // zeros.
    uint64_t total = feed.prefix.size() + feed.zeros;
    size_t n = size_t(std::min<uint64_t>(max, total - offset));
    for (size_t i = 0; i < n; ++i)
        buf[i] = offset + i < feed.prefix.size() ? feed.prefix[size_t(offset + i)] : '\0';
    return n;
}

// Feeds `input` and collects both outputs without deadlocking on full pipes.
RunResult Exchange(pid_t pid, int in, int out, int err, const Feed& input)
{
    RunResult r;
    uint64_t written = 0;
    const uint64_t total = input.prefix.size() + input.zeros;
    // With nothing to send, closing the pipe at once is what shows the child the end of its input.
    if (total == 0) {
        close(in);
        in = -1;
    }
    // The loop runs until both outputs reach their end, whether or not the input was taken, so a
    // child that ignores its input still finishes the exchange.
    while (out >= 0 || err >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed descriptors are left out of the poll set, so positions shift: once the input is
        // closed, standard output moves to slot 0. A slot of -1 means not polled.
        int slotIn = -1, slotOut = -1, slotErr = -1;
        if (in >= 0) { fds[n] = {in, POLLOUT, 0}; slotIn = n++; }
        if (out >= 0) { fds[n] = {out, POLLIN, 0}; slotOut = n++; }
        if (err >= 0) { fds[n] = {err, POLLIN, 0}; slotErr = n++; }
        // A minute without an event, or a poll error, gives up on the outputs; the child is still
        // waited for below.
        if (poll(fds, nfds_t(n), 60000) <= 0)
            break;
        if (slotIn >= 0 && fds[slotIn].revents) {
            char chunk[65536];
            size_t n = FeedBytes(input, written, chunk, sizeof chunk);
            ssize_t w = write(in, chunk, n);
            if (w > 0)
                written += uint64_t(w);
            // A failed write, for instance because the child has closed its input, ends the
            // feeding but not the run. The outputs are still collected.
            if (w < 0 || written == total) {
                close(in);
                in = -1;
            }
        }
        // Pointers to the descriptors are stored so that closing one through *fd also updates out
        // or err, which the loop condition tests.
        for (auto [slot, fd, text] : {std::tuple{slotOut, &out, &r.out}, std::tuple{slotErr, &err, &r.err}}) {
            if (slot < 0 || !fds[slot].revents)
                continue;
            char buf[65536];
            ssize_t got = read(*fd, buf, sizeof buf);
            if (got > 0) {
                text->append(buf, size_t(got));
            } else {
                close(*fd);
                *fd = -1;
            }
        }
    }
    // Closed before the wait, so that a child still reading sees end of input.
    for (int fd : {in, out, err})
        if (fd >= 0)
            close(fd);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reports the resource use of this one child, which getrusage would merge with that of
    // earlier children.
    wait4(pid, &wstatus, 0, &usage);
    r.status = ExitStatus(wstatus);
    r.maxRssKb = usage.ru_maxrss;
    r.inputTaken = written;
    return r;
}

RunResult Spawn(const std::vector<std::string>& argv, const Feed& input)
{
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // The child must drop its copy of the input pipe's write end, or it would hold its own
        // input open and never see the end.
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // _exit skips the exit handlers and buffered output copied from the test process by fork;
        // 127 is the shell's status for a command that cannot be run.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept pout[1] or perr[1], reads in Exchange would
    // never reach end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    // Without this, writing to a child that has stopped reading would kill the test process; now
    // write fails and Exchange handles it. The setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    return Exchange(pid, pin[1], pout[0], perr[0], input);
}

}  // namespace

std::string ToolPath() { return std::string(ZUBPNG_OUT_DIR) + "/zubpng"; }
std::string PngSuite(const std::string& file) { return std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + file; }
std::string Example(const std::string& file) { return std::string(ZUBPNG_SOURCE_DIR) + "/examples/images/" + file; }

RunResult RunTool(const std::vector<std::string>& args, const Feed& feed)
{
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, feed);
}

RunResult RunTool(const std::vector<std::string>& args, const std::string& input)
{
    return RunTool(args, Feed{input, 0});
}

// The status is the shell's, so for a pipeline it is normally that of the last command.
RunResult RunShell(const std::string& line)
{
    return Spawn({"/bin/sh", "-c", line}, Feed());
}

std::string RunToolOnTerminal(const std::vector<std::string>& args)
{
    int master = -1;
    int devnull = open("/dev/null", O_RDWR);
    // forkpty puts the child's three standard streams on the new terminal, and the child then
    // moves input and output to /dev/null.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Only standard error stays on the terminal.
        dup2(devnull, 0);
        dup2(devnull, 1);
        std::vector<std::string> argv{ToolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(devnull);
    std::string shown;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        shown.append(buf, size_t(n));
    }
    close(master);
    // Reaped only after the terminal is drained, so a child with much to print is not left blocked
    // on a full buffer.
    int wstatus;
    waitpid(pid, &wstatus, 0);
    return shown;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char templ[] = "/tmp/zubpng-tool-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp");
    dir_ = templ;
}

TempDir::~TempDir() { std::filesystem::remove_all(dir_); }

std::string MakePnm(char kind, uint32_t width, uint32_t height, unsigned maxval,
                    const std::vector<unsigned>& samples, bool ascii)
{
    // Plain formats are P1 to P3 and the binary ones lie three higher: grey gives 2, or 5 when
    // binary.
    int magic = kind == 'b' ? 1 : kind == 'g' ? 2 : 3;
    if (!ascii)
        magic += 3;
    // ASCII fixtures also carry a comment, which readers must skip.
    std::string s = "P" + std::to_string(magic) + (ascii ? "\n# fixture\n" : "\n") + std::to_string(width) + " " +
                    std::to_string(height) + "\n";
    if (kind != 'b')
        s += std::to_string(maxval) + "\n";
    size_t perPixel = kind == 'p' ? 3 : 1;
    if (ascii) {
        for (size_t i = 0; i < samples.size(); ++i)
            s += std::to_string(samples[i]) + ((i + 1) % (width * perPixel) ? " " : "\n");
        return s;
    }
    if (kind == 'b') {
        // Each PBM row fills whole bytes: width 9 takes 2. Pixel 9 is then bit 0x80 >> 1 = 0x40 of
        // byte 1.
        size_t rowBytes = (width + 7) / 8;
        for (uint32_t y = 0; y < height; ++y) {
            std::string row(rowBytes, '\0');
            for (uint32_t x = 0; x < width; ++x)
                if (samples[size_t(y) * width + x])
                    row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
            s += row;
        }
        return s;
    }
    for (unsigned v : samples)
        s += char(uint8_t(v));
    return s;
}

bool PnmToRgb(const std::string& bytes, Pixels* out)
{
    std::istringstream in(bytes);
    std::string magic;
    unsigned w = 0, h = 0, maxval = 1;
    in >> magic >> w >> h;
    if (magic != "P4")
        in >> maxval;
    // Takes exactly the one whitespace byte that ends the header. Skipping more would eat pixel
    // bytes that happen to look like whitespace.
    in.get();
    if (!in || (magic != "P4" && magic != "P5" && magic != "P6") || maxval == 0)
        return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out->width = w;
    out->height = h;
    out->channels = 3;
    out->data.clear();
    size_t rowBytes = magic == "P4" ? (w + 7) / 8 : magic == "P5" ? w : 3 * size_t(w);
    // The size must match exactly, so surplus bytes are refused as well as missing ones. By now
    // the width and height in *out are already set.
    if (data.size() != rowBytes * h)
        return false;
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(data.data()) + rowBytes * y;
        for (unsigned x = 0; x < w; ++x) {
            if (magic == "P4") {
                uint8_t v = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
                out->data.insert(out->data.end(), {v, v, v});
            } else if (magic == "P5") {
                // Adding half of maxval rounds to nearest: sample 1 of maxval 4 gives (255 + 2) /
                // 4 = 64, and 7 of 15 gives 119.
                uint8_t v = uint8_t((row[x] * 255u + maxval / 2) / maxval);
                out->data.insert(out->data.end(), {v, v, v});
            } else {
                for (int c = 0; c < 3; ++c)
                    out->data.push_back(uint8_t((row[3 * x + c] * 255u + maxval / 2) / maxval));
            }
        }
    }
    return true;
}

PngFacts ReadPngWithLibpng(const std::string& path, bool rgba)
{
    PngFacts f;
    std::vector<png_bytep> rows;  // before setjmp, so a longjmp skips no constructor
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return f;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. A fresh PngFacts is returned, so nothing half
    // filled gets out.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return PngFacts();
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    // Read before the transformations are set, so these are the values in the file's header, not
    // those of the expanded pixels.
    f.bitDepth = png_get_bit_depth(png, info);
    f.colorType = png_get_color_type(png, info);
    png_uint_32 px, py;
    int unit;
    if (png_get_pHYs(png, info, &px, &py, &unit)) {
        f.hasPhys = true;
        f.physX = px;
        f.physY = py;
    }
    png_set_expand(png);
    if (rgba) {
        // Rounded to 8 bits, tRNS as alpha, opaque where there is none.
        png_set_scale_16(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    } else {
        png_set_strip_16(png);
        png_set_strip_alpha(png);
    }
    png_set_gray_to_rgb(png);
    // Brings the info structure in line with the transformations; the row size read below depends
    // on it.
    png_read_update_info(png, info);
    f.rgb.width = png_get_image_width(png, info);
    f.rgb.height = png_get_image_height(png, info);
    f.rgb.channels = rgba ? 4 : 3;
    size_t rowBytes = png_get_rowbytes(png, info);
    // The row pointers assume one byte per channel and no padding, so another layout counts as a
    // failure.
    if (rowBytes != size_t(f.rgb.width) * size_t(f.rgb.channels)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return PngFacts();
    }
    f.rgb.data.resize(rowBytes * f.rgb.height);
    rows.resize(f.rgb.height);
    for (uint32_t y = 0; y < f.rgb.height; ++y)
        rows[y] = f.rgb.data.data() + rowBytes * y;
    png_read_image(png, rows.data());
    // Reads the chunks after the image too, so ok is set only when libpng has accepted the file to
    // its end.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    f.ok = true;
    return f;
}

std::vector<uint8_t> PaletteIndicesWithLibpng(const std::string& path)
{
    std::vector<uint8_t> out;
    std::vector<png_bytep> rows;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return {};
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    // Spreads indices of 1, 2 or 4 bits to a byte each without scaling them; no palette expansion
    // is asked for, so they stay indices.
    png_set_packing(png);
    png_read_update_info(png, info);
    uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    out.resize(size_t(w) * h);
    rows.resize(h);
    for (uint32_t y = 0; y < h; ++y)
        rows[y] = out.data() + size_t(w) * y;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return out;
}

HttpServer::HttpServer(const std::string& dir)
{
    int out[2];
    if (pipe(out))
        return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        close(out[0]);
        close(out[1]);
        // Port 0 lets the system choose a free port, and -u makes Python print the line naming it
        // without buffering.
        execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    pid_ = pid;
    // "Serving HTTP on 127.0.0.1 port N (...)"
    std::string line;
    char c;
    pollfd pfd{out[0], POLLIN, 0};
    // Stops at the newline, after 10 seconds without a byte, or at end of file if python3 could
    // not start. In the failing cases port_ stays 0.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0 && read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    size_t at = line.find(" port ");
    if (at != std::string::npos)
        port_ = std::atoi(line.c_str() + at + 6);
}

HttpServer::~HttpServer()
{
    // The test matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

namespace {

void Put32(std::string* s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s->push_back(char((v >> shift) & 0xFF));
}

void Chunk(std::string* png, const char* type, const std::string& data)
{
    // The length counts the data alone, while the CRC covers the type and the data.
    Put32(png, uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    *png += body;
    Put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string MakePng(const PngFixture& fixture)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    Put32(&ihdr, fixture.width);
    Put32(&ihdr, fixture.height);
    ihdr += char(fixture.bitDepth);
    ihdr += char(fixture.colorType);
    ihdr += '\0';
    ihdr += '\0';
    ihdr += char(fixture.interlace);
    Chunk(&png, "IHDR", ihdr);
    if (!fixture.palette.empty())
        Chunk(&png, "PLTE", std::string(fixture.palette.begin(), fixture.palette.end()));
    // physX switches the chunk on; physY is ignored while physX is zero. The trailing unit byte 1
    // means metres.
    if (fixture.physX) {
        std::string phys;
        Put32(&phys, fixture.physX);
        Put32(&phys, fixture.physY);
        phys += '\1';
        Chunk(&png, "pHYs", phys);
    }
    // compressBound gives the worst case; compress2 then sets size to the real length and the
    // buffer is cut to it.
    uLongf size = compressBound(uLong(fixture.scanlines.size()));
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(fixture.scanlines.data()),
              uLong(fixture.scanlines.size()), 9);
    z.resize(size);
    Chunk(&png, "IDAT", z);
    Chunk(&png, "IEND", "");
    return png;
}

}  // namespace tooltest
