// I/O-failure sweeps.  The document sits in a memory stream whose N-th read,
// write or seek fails (a negative code, a short or empty read, a seek that
// lands elsewhere; once, or for good), for N = 1, 2, ... until a road runs
// without meeting the fault.  Each failing entry point must give the code
// its step gives for that failure, streams must all be closed, nothing may
// leak, and a road that reports success must have read the right pixels or
// written a complete, valid file: a fault never passes for success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/zubmem.h"
#include "roads.h"

namespace {

using fuzzio::FaultMode;
using fuzzio::FaultPlan;
using roads::Outcome;
using roads::Step;

struct Fault {
    const char* name;
    uint32_t kinds;
    FaultMode mode;
    bool sticky;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const Fault kReadFaults[] = {
    {"read-error", fuzzio::kOpRead, FaultMode::Error, false},
    {"read-short", fuzzio::kOpRead, FaultMode::Short, false},
    {"read-empty", fuzzio::kOpRead, FaultMode::Zero, false},
    {"read-dead", fuzzio::kOpRead, FaultMode::Error, true},
    {"seek-error", fuzzio::kOpSeek, FaultMode::Error, false},
    {"seek-astray", fuzzio::kOpSeek, FaultMode::Astray, false},
    {"seek-dead", fuzzio::kOpSeek, FaultMode::Error, true},
    {"any-error", fuzzio::kOpAll, FaultMode::Error, false},
};

const Fault kWriteFaults[] = {
    {"write-error", fuzzio::kOpWrite, FaultMode::Error, false},
    {"write-dead", fuzzio::kOpWrite, FaultMode::Error, true},
    {"seek-error", fuzzio::kOpSeek, FaultMode::Error, false},
    {"seek-astray", fuzzio::kOpSeek, FaultMode::Astray, false},
    {"any-error", fuzzio::kOpAll, FaultMode::Error, false},
};

bool IsRead(const Fault& f) { return f.kinds == fuzzio::kOpRead; }
bool IsSeek(const Fault& f) { return f.kinds == fuzzio::kOpSeek; }

constexpr uint64_t kSweepLimit = 5000;

// A file in several IDAT chunks, so reads meet chunk ends in mid stream.
std::vector<uint8_t> SplitIdatFile()
{
    const roads::Image img = roads::MakeImage(64, 48, 8, 3, 2, 96, true);
    fuzzio::MemFs fs;
    fuzzio::MemFs::Scope scope(&fs);
    const IOFns table = fuzzio::MemFs::Table();
    const Outcome o = roads::WriteRoad("w.png", img, 1 << 20, &table);
    EXPECT_EQ(o.stoppedAt, Step::Done);
    const std::vector<uint8_t>& file = *fs.Get("w.png");
    // Cut the one IDAT (after IHDR and pHYs) into chunks of 300 bytes.
    const size_t idat = 8 + 25 + 21;
    const uint32_t len = fuzzio::Be32(file.data() + idat);
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<long>(idat));
    for (uint32_t at = 0; at < len; at += 300) {
        const uint32_t n = std::min<uint32_t>(300, len - at);
        const uint8_t head[8] = {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                                 'I', 'D', 'A', 'T'};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), file.begin() + static_cast<long>(idat + 8 + at),
                   file.begin() + static_cast<long>(idat + 8 + at + n));
        out.insert(out.end(), 4, 0);  // the reader ignores CRCs
    }
    out.insert(out.end(), file.end() - 12, file.end());
    return out;
}

class IoFailureRead : public ::testing::TestWithParam<Fault> {};

TEST_P(IoFailureRead, EveryFaultGivesItsCode)
{
    const Fault& f = GetParam();
    const std::vector<uint8_t> doc = SplitIdatFile();
    const IOFns table = fuzzio::MemFs::Table();
    Outcome clean;
    {
        fuzzio::MemFs fs;
        fuzzio::MemFs::Scope scope(&fs);
        fs.Put("doc.png", doc.data(), doc.size());
        clean = roads::ReadRoad("doc.png", 1000, &table);
        ASSERT_EQ(clean.stoppedAt, Step::Done) << "code " << clean.code;
    }
    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE(std::string(f.name) + " at operation " + std::to_string(n));
        fuzzio::MemFs fs;
        fuzzio::MemFs::Scope scope(&fs);
        fs.Put("doc.png", doc.data(), doc.size());
        fs.Plan(FaultPlan{n, f.kinds, f.mode, f.sticky});
        const int64_t live = MemTestLiveBlocks();
        Outcome o = roads::ReadRoad("doc.png", 1000, &table);
        EXPECT_EQ(MemTestLiveBlocks(), live);
        EXPECT_EQ(fs.OpenHandles(), 0);
        if (o.stoppedAt == Step::Done && o.endedOnPiece && o.pixels != clean.pixels) {
            // -4522 right after a whole piece reads as the end of the image
            // to a host; with pixels missing it was the failure it also is.
            o.stoppedAt = Step::PageRead;
            o.code = -1;
            o.lastError = ZUB_ERR_END_OF_DATA;
        }
        if (!fs.Fired()) {
            EXPECT_EQ(o.stoppedAt, Step::Done);
            EXPECT_EQ(o.pixels, clean.pixels);
            break;
        }
        switch (o.stoppedAt) {
        case Step::DocOpen:
            // The signature read, or one of the three seeks that find it
            // and measure the stream.
            if (IsRead(f) || IsSeek(f))
                EXPECT_EQ(o.code, IsRead(f) ? ZUB_ERR_SHORT_READ : ZUB_ERR_SEEK) << "doc open";
            else
                EXPECT_TRUE(o.code == ZUB_ERR_SHORT_READ || o.code == ZUB_ERR_SEEK) << "doc open " << o.code;
            EXPECT_EQ(o.lastError, o.code);
            break;
        case Step::PageOpen:
            if (IsRead(f))
                EXPECT_EQ(o.code, ZUB_ERR_SHORT_READ) << "page open";
            else if (IsSeek(f) && f.mode == FaultMode::Error)
                EXPECT_EQ(o.code, ZUB_ERR_SEEK) << "page open";
            else  // a seek astray makes the walk read other bytes; any: either kind
                EXPECT_TRUE(o.code == ZUB_ERR_SEEK || o.code == ZUB_ERR_SHORT_READ ||
                            o.code == ZUB_ERR_NOT_PNG || o.code == ZUB_ERR_BIT_DEPTH)
                    << "page open gave " << o.code;
            EXPECT_EQ(o.lastError, o.code);
            break;
        case Step::PageRead:
            EXPECT_EQ(o.code, -1);
            if (IsRead(f))  // the data itself, or the next chunk header
                EXPECT_TRUE(o.lastError == ZUB_ERR_SHORT_READ || o.lastError == ZUB_ERR_END_OF_DATA)
                    << "last error " << o.lastError;
            else if (IsSeek(f))
                EXPECT_EQ(o.lastError, ZUB_ERR_SEEK);
            else
                EXPECT_TRUE(o.lastError == ZUB_ERR_SHORT_READ || o.lastError == ZUB_ERR_END_OF_DATA ||
                            o.lastError == ZUB_ERR_SEEK)
                    << "last error " << o.lastError;
            break;
        default:
            // A fault that did not matter: then the pixels are all there.
            EXPECT_EQ(o.stoppedAt, Step::Done) << roads::StepName(o.stoppedAt);
            EXPECT_EQ(o.pixels, clean.pixels) << "a fault passed for success";
        }
        if (HasFailure())
            break;
    }
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, kSweepLimit);
    ::testing::Test::RecordProperty("sweep_runs", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(Faults, IoFailureRead, ::testing::ValuesIn(kReadFaults),
                         [](const auto& info) {
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (c == '-')
                                     c = '_';
                             return s;
                         });

struct WriteFaultCase {
    Fault fault;
    int32_t chunk;
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.fault.name << " " << c.chunk; }

class IoFailureWrite : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(IoFailureWrite, NoFailedFileIsReportedComplete)
{
    const Fault& f = GetParam().fault;
    const int32_t chunk = GetParam().chunk;
    // Two deflate blocks and more than one output window of IDAT data.
    const roads::Image img = roads::MakeImage(260, 200, 8, 1, 1, 300, true);
    const IOFns table = fuzzio::MemFs::Table();
    uint64_t n = 1;
    for (; n < kSweepLimit; ++n) {
        SCOPED_TRACE(std::string(f.name) + " at operation " + std::to_string(n));
        fuzzio::MemFs fs;
        fuzzio::MemFs::Scope scope(&fs);
        fs.Plan(FaultPlan{n, f.kinds, f.mode, f.sticky});
        const int64_t live = MemTestLiveBlocks();
        const Outcome o = roads::WriteRoad("out.png", img, chunk, &table);
        EXPECT_EQ(MemTestLiveBlocks(), live);
        EXPECT_EQ(fs.OpenHandles(), 0);
        const std::vector<uint8_t>* file = fs.Get("out.png");
        ASSERT_NE(file, nullptr);
        if (o.stoppedAt == Step::Done) {
            // Reported complete: it had better be.
            EXPECT_TRUE(roads::HoldsImage(*file, img)) << (fs.Fired() ? "a fault passed for success" : "");
            if (!fs.Fired())
                break;
            continue;
        }
        EXPECT_TRUE(fs.Fired()) << roads::StepName(o.stoppedAt) << " failed with " << o.code;
        switch (o.stoppedAt) {
        case Step::PageWrite:
            if (o.firstWrite && o.code != -1) {
                // Header chunks: the step's own code.
                EXPECT_TRUE(o.code == ZUB_ERR_PNG_WRITE || o.code == ZUB_ERR_SEEK) << "code " << o.code;
            } else {
                // The seek to the write position, or compressed data.
                EXPECT_EQ(o.code, -1);
                EXPECT_TRUE(o.lastError == ZUB_ERR_PNG_WRITE || o.lastError == ZUB_ERR_SEEK)
                    << "last error " << o.lastError;
            }
            EXPECT_NE(o.closeCode, 0) << "a page whose write failed was closed as complete";
            break;
        case Step::PageClose:
            EXPECT_TRUE(o.code == ZUB_ERR_PNG_WRITE || o.code == ZUB_ERR_SEEK || o.code == -1)
                << "close gave " << o.code;
            break;
        default:
            ADD_FAILURE() << roads::StepName(o.stoppedAt) << " failed with " << o.code;
        }
        if (HasFailure())
            break;
    }
    EXPECT_GT(n, 3u);
    EXPECT_LT(n, kSweepLimit);
    ::testing::Test::RecordProperty("sweep_runs", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IoFailureWrite,
    ::testing::Values(WriteFaultCase{kWriteFaults[0], 52000}, WriteFaultCase{kWriteFaults[0], 777},
                      WriteFaultCase{kWriteFaults[1], 260}, WriteFaultCase{kWriteFaults[2], 52000},
                      WriteFaultCase{kWriteFaults[2], 999}, WriteFaultCase{kWriteFaults[3], 4000},
                      WriteFaultCase{kWriteFaults[4], 52000}),
    [](const auto& info) {
        std::string s = std::string(info.param.fault.name) + "_" + std::to_string(info.param.chunk);
        for (char& c : s)
            if (c == '-')
                c = '_';
        return s;
    });

// A stream whose every seek fails, or whose seeks go astray, never opens.
TEST(IoFailure, SeekFailingStreamNeverOpens)
{
    const std::vector<uint8_t> doc = SplitIdatFile();
    const IOFns table = fuzzio::MemFs::Table();
    for (FaultMode mode : {FaultMode::Error, FaultMode::Astray}) {
        fuzzio::MemFs fs;
        fuzzio::MemFs::Scope scope(&fs);
        fs.Put("doc.png", doc.data(), doc.size());
        fs.Plan(FaultPlan{1, fuzzio::kOpSeek, mode, true});
        const Outcome o = roads::ReadRoad("doc.png", 1000, &table);
        EXPECT_EQ(o.stoppedAt, Step::DocOpen);
        EXPECT_EQ(o.code, ZUB_ERR_SEEK);
        EXPECT_EQ(fs.OpenHandles(), 0);
    }
}

}  // namespace
