// Allocation-failure sweeps.  Each road (read a file, write a file, each
// compression stream, page open in both modes on the way) runs with its 1st,
// 2nd, ... N-th allocation refused, until a run completes without reaching
// the refusal.  A refusal must come back as -4500 from the step that asked
// for memory, or as -1 from a page read or write (and a stream run) whose
// engine could not get its tables; everything obtained so far must be
// released; and the instance must still take the whole road afterwards.
// Guards against leaks on error paths, half-built pages left in the ring,
// and failures that vanish into wrong pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include <zlib.h>

#include "duvoradn_test_hooks.h"
#include "io/zubmem.h"
#include "roads.h"
#include "zip/stream.h"

namespace {

using roads::Outcome;
using roads::Step;

// Refuses the n-th allocation from now for the life of the object.
class FailAt {
public:
    // The count is read before the refusal is armed, so Reached and MemTestFailAt number
    // allocations from the same point; n is counted from 1, and n = 1 refuses the very next one.
    explicit FailAt(uint64_t n) : start_(MemTestAllocCount()), n_(n) { MemTestFailAt(n); }
    ~FailAt() { MemTestFailAt(0); }
    // Relies on the counter including the refused attempt itself: with n = 1 and a road that stops
    // at once, the difference has to be 1 for the refusal to count as reached.
    bool Reached() const { return MemTestAllocCount() - start_ >= n_; }

private:
    uint64_t start_, n_;
};

constexpr uint64_t kSweepLimit = 2000;  // no road here takes this many allocations

// The process id keeps test processes running side by side off each other's files. Within one
// process a name gives the same path each time, so a sweep has to remove the file between runs.
std::string TempPath(const char* name)
{
    return (std::filesystem::path(::testing::TempDir()) /
            (std::string("reliability-") + std::to_string(getpid()) + "-" + name))
        .string();
}

struct ReadCase {
    const char* file;
    int32_t chunk;
};
// googletest finds this by argument-dependent lookup and shows the file name for a failing case
// instead of the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.file; }

class AllocFailureRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AllocFailureRead, EveryRefusalIsReportedAndUndone)
{
    const std::string path = roads::Suite(GetParam().file);
    const int32_t chunk = GetParam().chunk;
    // A run with nothing refused comes first: it shows the road works at all and gives the pixels
    // that every later run is compared with.
    const Outcome clean = roads::ReadRoad(path, chunk);
    ASSERT_EQ(clean.stoppedAt, Step::Done) << "code " << clean.code;
    ASSERT_FALSE(clean.pixels.empty());

    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Taken before the document exists, so the count must be back at this value once the
        // document is freed, or at once if New was refused.
        const int64_t live = MemTestLiveBlocks();
        PngDoc* doc = nullptr;
        Outcome o;
        bool reached;
        {
            // The guard spans creation and the first road only. It ends with this block, so the
            // second road and ZubPngFree below run with nothing refused.
            FailAt fail(n);
            if (int32_t r = ZubPngNew(&doc)) {
                o.stoppedAt = Step::New;
                o.code = r;
            } else {
                fuzzio::PutName(ZubPngDocTags(doc), path.c_str());
                o = roads::ReadOn(doc, chunk);
            }
            // Read before the second road can add allocations of its own. A road that takes 5
            // allocations gives false at n = 6, and that ends the sweep.
            reached = fail.Reached();
        }
        // The refusal lay beyond the end of the road, so this run has to match the clean one. The
        // break skips the increment: a road of 12 allocations leaves n at 13.
        if (!reached) {
            EXPECT_EQ(o.stoppedAt, Step::Done);
            EXPECT_EQ(o.pixels, clean.pixels);
            ZubPngFree(doc);
            EXPECT_EQ(MemTestLiveBlocks(), live);
            break;
        }
        switch (o.stoppedAt) {
        // With no instance there is no last error to ask for; the returned code and the untouched
        // null pointer are all the caller has.
        case Step::New:
            EXPECT_EQ(o.code, ZUB_ERR_NO_MEMORY);
            EXPECT_EQ(doc, nullptr);
            break;
        case Step::DocOpen:
        case Step::PageOpen:
            EXPECT_EQ(o.code, ZUB_ERR_NO_MEMORY) << roads::StepName(o.stoppedAt);
            EXPECT_EQ(o.lastError, ZUB_ERR_NO_MEMORY) << roads::StepName(o.stoppedAt);
            break;
        // A refusal inside the engine reaches the caller as the general failure, not as the memory
        // code. Closing the page must still succeed, unlike the write road, where a failed write
        // must make the close fail too.
        case Step::PageRead:
            EXPECT_EQ(o.code, -1);
            EXPECT_EQ(o.lastError, ZUB_ERR_FAILED);
            EXPECT_EQ(o.closeCode, 0);
            break;
        default:
            // Absorbed somewhere: then nothing may show.
            EXPECT_EQ(o.stoppedAt, Step::Done) << roads::StepName(o.stoppedAt);
            EXPECT_EQ(o.pixels, clean.pixels);
        }
        // doc is null only when New was refused. In the other cases the failed road must have left
        // the instance fit for a new open, read and close.
        if (doc) {
            // The same instance takes the whole road again.
            const Outcome again = roads::ReadOn(doc, chunk);
            EXPECT_EQ(again.stoppedAt, Step::Done) << "code " << again.code;
            EXPECT_EQ(again.pixels, clean.pixels);
            ZubPngFree(doc);
        }
        EXPECT_EQ(MemTestLiveBlocks(), live);
        // Stops at the first n that breaks a rule, so one fault is not reported again for each
        // later allocation.
        if (HasFailure())
            break;
    }
    // n ends one above the number of allocations the road made, so more than 6 means at least six
    // were refused in turn.
    EXPECT_GT(n, 6u) << "the road took fewer allocations than a document, a stream and a page need";
    EXPECT_LT(n, kSweepLimit);
    ::testing::Test::RecordProperty("sweep_runs", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(Files, AllocFailureRead,
                         ::testing::Values(ReadCase{"basn0g01.png", 7}, ReadCase{"basn3p08.png", 4096},
                                           ReadCase{"basn6a08.png", 100}, ReadCase{"f02n2c08.png", 1 << 20},
                                           ReadCase{"tp0n3p08.png", 333}),
                         [](const auto& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so the part from the dot on is cut: "basn0g01.png" becomes
                             // "basn0g01".
                             std::string s = info.param.file;
                             return s.substr(0, s.find('.'));
                         });

struct WriteCase {
    const char* name;
    roads::Image image;
    int32_t chunk;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class AllocFailureWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(AllocFailureWrite, EveryRefusalIsReportedAndUndone)
{
    const WriteCase& c = GetParam();
    const std::string path = TempPath(c.name);
    const Outcome clean = roads::WriteRoad(path, c.image, c.chunk);
    ASSERT_EQ(clean.stoppedAt, Step::Done) << "code " << clean.code;
    ASSERT_TRUE(roads::HoldsImage(roads::Slurp(path), c.image));

    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // The clean run, or the run before this one, left a good file at this path. If it stayed,
        // HoldsImage could pass on old content.
        std::filesystem::remove(path);
        TagSet set = nullptr;
        // The set is the test's own: it is made outside the guard, so no refusal hits it, and it
        // is destroyed by the test after the document that was created from it.
        ASSERT_EQ(fuzzio::MakeWriteTags(&set, path.c_str()), 0);
        const int64_t live = MemTestLiveBlocks();
        PngDoc* doc = nullptr;
        Outcome o;
        bool reached;
        {
            FailAt fail(n);
            if (int32_t r = ZubPngNew2(&doc, set)) {
                o.stoppedAt = Step::New;
                o.code = r;
            } else {
                o = roads::WriteOn(doc, c.image, c.chunk);
            }
            reached = fail.Reached();
        }
        if (!reached) {
            EXPECT_EQ(o.stoppedAt, Step::Done);
            EXPECT_TRUE(roads::HoldsImage(roads::Slurp(path), c.image));
            ZubPngFree(doc);
            TagsDestroy(set);
            EXPECT_EQ(MemTestLiveBlocks(), live);
            break;
        }
        switch (o.stoppedAt) {
        case Step::New:
            EXPECT_EQ(o.code, ZUB_ERR_NO_MEMORY);
            break;
        case Step::DocOpen:
        case Step::PageOpen:
            EXPECT_EQ(o.code, ZUB_ERR_NO_MEMORY) << roads::StepName(o.stoppedAt);
            EXPECT_EQ(o.lastError, ZUB_ERR_NO_MEMORY) << roads::StepName(o.stoppedAt);
            break;
        // The two outcomes are told apart by firstWrite: the memory code is accepted from the
        // first write only, while the general failure is accepted from any write, the first
        // included.
        case Step::PageWrite:
            // The row buffer is taken at the first write; the stream's
            // buffers and tables at any write.
            if (o.firstWrite && o.code == ZUB_ERR_NO_MEMORY)
                EXPECT_EQ(o.lastError, ZUB_ERR_NO_MEMORY);
            else
                EXPECT_TRUE(o.code == -1 && o.lastError == ZUB_ERR_FAILED)
                    << "code " << o.code << ", last error " << o.lastError;
            EXPECT_NE(o.closeCode, 0) << "a page whose write failed was closed as complete";
            break;
        // Each write was accepted and the refusal came while the page was being finished, so close
        // is the last call that can tell the host the file is not whole.
        case Step::PageClose:
            EXPECT_EQ(o.code, -1);
            EXPECT_EQ(o.lastError, ZUB_ERR_FAILED);
            break;
        default:
            EXPECT_EQ(o.stoppedAt, Step::Done) << roads::StepName(o.stoppedAt);
            EXPECT_TRUE(roads::HoldsImage(roads::Slurp(path), c.image));
        }
        if (doc) {
            // Writes the same path again over whatever the failed run left, so the check below
            // also shows that no remains of that run spoil the new file.
            const Outcome again = roads::WriteOn(doc, c.image, c.chunk);
            EXPECT_EQ(again.stoppedAt, Step::Done) << "code " << again.code;
            EXPECT_TRUE(roads::HoldsImage(roads::Slurp(path), c.image));
            ZubPngFree(doc);
        }
        TagsDestroy(set);
        EXPECT_EQ(MemTestLiveBlocks(), live);
        if (HasFailure())
            break;
    }
    std::filesystem::remove(path);
    EXPECT_GT(n, 6u);
    EXPECT_LT(n, kSweepLimit);
    ::testing::Test::RecordProperty("sweep_runs", static_cast<int>(n));
}

// The chunks run from 5 bytes to far more than the image: the binary one is 9 rows of 10 one-bit
// pixels, 2 bytes a row and 18 in all, against a chunk of 1 << 20.
INSTANTIATE_TEST_SUITE_P(
    Images, AllocFailureWrite,
    ::testing::Values(WriteCase{"rgb", roads::MakeImage(40, 30, 8, 3, 2, 300), 1000},
                      // 76,800 bytes: three deflate blocks.
                      WriteCase{"grey", roads::MakeImage(300, 256, 8, 1, 1), 4096},
                      WriteCase{"palette", roads::MakeImage(33, 17, 4, 1, 3, 72), 5},
                      WriteCase{"binary", roads::MakeImage(10, 9, 1, 1, 0), 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// ZubPngNew takes memory from the tag library (the set, its two tags, their
// room and the mode value) before the instance itself: each refusal there
// must also give -4500 and leave no set, tag or instance behind, and the
// instance that is made must hold the mode the host expects.
TEST(AllocFailureNew, EveryRefusalInTheTagLibraryGives4500AndLeavesNothing)
{
    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE("tag library allocation " + std::to_string(n));
        // The tag library and the driver count their blocks separately. Only tag library
        // allocations are refused here, but both counts must return to their start, since a
        // failing New may already hold memory from either.
        const int64_t liveTags = DuvTestLiveBlocks();
        const int64_t liveDriver = MemTestLiveBlocks();
        PngDoc* doc = nullptr;
        const uint64_t start = DuvTestAllocCount();
        DuvTestFailAllocAt(n);
        const int32_t r = ZubPngNew(&doc);
        const bool reached = DuvTestAllocCount() - start >= n;
        // Disarmed before the result is looked at, so the tag calls and ZubPngFree below cannot
        // run into the refusal.
        DuvTestFailAllocAt(0);
        // Success is accepted even when the refusal was reached, but only if the mode tag is there
        // and holds 2. A refusal that was swallowed and left the tag without its value fails here.
        if (r == 0) {
            ASSERT_NE(doc, nullptr);
            int32_t mode = 0;
            EXPECT_EQ(TagGetValue(TagsFind(ZubPngDocTags(doc), ZUB_TAG_OPEN_MODE), &mode), 0);
            EXPECT_EQ(mode, 2);
            ZubPngFree(doc);
        } else {
            EXPECT_EQ(r, ZUB_ERR_NO_MEMORY);
            EXPECT_EQ(doc, nullptr);
        }
        EXPECT_EQ(DuvTestLiveBlocks(), liveTags);
        EXPECT_EQ(MemTestLiveBlocks(), liveDriver);
        if (!reached || HasFailure())
            break;
    }
    EXPECT_GT(n, 4u) << "New took fewer tag library allocations than a set and two tags need";
    EXPECT_LT(n, kSweepLimit);
}

// A stream of a stored, a fixed-code and a dynamic-code block, made by zlib.
std::vector<uint8_t> ThreeBlockStream(const std::vector<uint8_t>& data)
{
    // Zeroed allocator fields make zlib use its own malloc and free. Level 0 makes the first third
    // come out stored.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 0), Z_OK);
    // One buffer has to take the whole stream, as the output is not renewed between calls. Twice
    // the data plus 1024 leaves ample room even for the stored part.
    std::vector<uint8_t> out(data.size() * 2 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const size_t third = data.size() / 3;
    auto feed = [&](size_t from, size_t n, int flush) {
        z.next_in = const_cast<uint8_t*>(data.data() + from);
        z.avail_in = static_cast<uInt>(n);
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    };
    feed(0, third, Z_NO_FLUSH);
    // Changing level or strategy makes zlib first compress the input it already holds with the old
    // settings and end that block. This is why each third is fed before the next change, and how
    // the thirds get different block types.
    EXPECT_EQ(deflateParams(&z, 9, Z_FIXED), Z_OK);
    feed(third, third, Z_NO_FLUSH);
    EXPECT_EQ(deflateParams(&z, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // Takes the rest rather than a third, so the one or two bytes lost in the division are
    // included, and Z_FINISH closes the stream.
    feed(2 * third, data.size() - 2 * third, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> SampleData(size_t n)
{
    std::vector<uint8_t> d(n);
    // Out of every 251 bytes the first 120 repeat a 26-character phrase, which gives matches, and
    // the other 131 come from a multiplicative hash, which gives mostly literals. The index i % 26
    // stays short of the terminating null.
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(i % 251 < 120 ? "stream of words and words "[i % 26] : (i * 2654435761u) >> 24);
    return d;
}

// Runs an inflate stream over `in` through 4096-byte windows: 0 at the end,
// or the first failing Begin or run result.
int RunInflate(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    ZipStream zs{};
    // InflateEnd is not called when Begin fails, so Begin has to release whatever it took before
    // the refusal; the block count in SweepStream checks this.
    int r = InflateBegin(&zs);
    if (r != 0)
        return r;
    uint8_t window[4096];
    InflateSetOutput(&zs, window, sizeof window);
    size_t pos = 0;
    for (;;) {
        r = InflateRun(&zs);
        // Input is handed over only when asked for. If the stream still wants more after the last
        // byte, the test is false, the loop breaks and that code is returned as a failure.
        if (r == ZIP_NEED_INPUT && pos < in.size()) {
            const size_t n = std::min<size_t>(4096, in.size() - pos);
            InflateSetInput(&zs, in.data() + pos, static_cast<int32_t>(n));
            pos += n;
            continue;
        }
        // outNext marks the end of what was produced, so the last, partly filled window is copied
        // only as far as it was written.
        if (r == ZIP_OUTPUT_FULL || r == ZIP_STREAM_END)
            out->insert(out->end(), window, zs.outNext);
        if (r == ZIP_OUTPUT_FULL) {
            InflateSetOutput(&zs, window, sizeof window);
            continue;
        }
        break;
    }
    // Also reached after a failed run, so tables taken before the refusal are released on that way
    // too.
    InflateEnd(&zs);
    return r == ZIP_STREAM_END ? 0 : r;
}

// Compresses `in` into `out` and returns 0 once the stream has ended, or the first failing Begin
// or run result. The pieces are 10,000 bytes and the window 8,192.
int RunDeflate(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    ZipStream zs{};
    int r = DeflateBegin(&zs);
    if (r != 0)
        return r;
    uint8_t window[8192];
    DeflateSetOutput(&zs, window, sizeof window);
    size_t pos = 0;
    bool finishing = false;
    for (;;) {
        if (!finishing) {
            const size_t n = std::min<size_t>(10000, in.size() - pos);
            DeflateSetInput(&zs, in.data() + pos, static_cast<int32_t>(n));
            pos += n;
            // An empty piece is the sign that the input is over: 100,000 bytes go in as ten full
            // pieces and then one of length 0.
            finishing = n == 0;
        }
        r = DeflateRun(&zs);
        // The window is emptied until the run stops asking for room. Only then may the next piece
        // be set, since the current one may not be used up while output is pending.
        while (r == ZIP_OUTPUT_FULL) {
            out->insert(out->end(), window, window + sizeof window);
            DeflateSetOutput(&zs, window, sizeof window);
            r = DeflateRun(&zs);
        }
        if (r == ZIP_STREAM_END) {
            out->insert(out->end(), window, zs.outNext);
            r = 0;
            break;
        }
        // Asking for input is the one result that goes round again; anything else here is a
        // failure, kept in r and returned after DeflateEnd.
        if (r != ZIP_NEED_INPUT)
            break;
    }
    DeflateEnd(&zs);
    return r;
}

// Sweeps one stream road: Begin refuses with -4500, a run with -1.
template <typename Road>
void SweepStream(const char* what, Road road, const std::vector<uint8_t>& expected)
{
    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n));
        const int64_t live = MemTestLiveBlocks();
        std::vector<uint8_t> out;
        int r;
        bool reached;
        {
            FailAt fail(n);
            r = road(&out);
            reached = fail.Reached();
        }
        // Checked on each run, refused or complete, because the road has already ended its stream
        // by the time it returns.
        EXPECT_EQ(MemTestLiveBlocks(), live);
        if (!reached) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out, expected);
            break;
        }
        // A refusal may also be absorbed, but then the output has to equal the expected bytes
        // exactly. A result of 0 with different output is the silent damage this looks for.
        EXPECT_TRUE(r == ZUB_ERR_NO_MEMORY || r == -1 || (r == 0 && out == expected)) << "result " << r;
        if (::testing::Test::HasFailure())
            break;
    }
    // At least one allocation was refused; otherwise the loop would have ended at n = 1 without
    // testing anything.
    EXPECT_GT(n, 1u);
    EXPECT_LT(n, kSweepLimit);
    ::testing::Test::RecordProperty("sweep_runs", static_cast<int>(n));
}

TEST(AllocFailureStream, InflateOverStoredFixedAndDynamicBlocks)
{
    const std::vector<uint8_t> data = SampleData(90000);
    // 90,000 bytes divide into thirds of 30,000, one for each kind of block, so the sweep passes
    // through the decoding of all three.
    const std::vector<uint8_t> z = ThreeBlockStream(data);
    SweepStream("inflate", [&](std::vector<uint8_t>* out) { return RunInflate(z, out); }, data);
}

TEST(AllocFailureStream, DeflateOverSeveralBlocks)
{
    const std::vector<uint8_t> data = SampleData(100000);
    std::vector<uint8_t> z;
    ASSERT_EQ(RunDeflate(data, &z), 0);
    std::vector<uint8_t> plain(data.size());
    uLongf len = static_cast<uLongf>(plain.size());
    // zlib unpacks the reference stream before the sweep uses it, so the runs are compared with
    // output known to be right and not merely repeatable.
    ASSERT_EQ(uncompress(plain.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
    ASSERT_EQ(plain, data);
    SweepStream("deflate", [&](std::vector<uint8_t>* out) { return RunDeflate(data, out); }, z);
}

}  // namespace
