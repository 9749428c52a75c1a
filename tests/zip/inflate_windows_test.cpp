// The stream interface's contract for inflate: which result each run gives
// for a given output window schedule, how many bytes each window receives,
// the stream without an engine, and the window's history across blocks.
//
// Guards against: a last window that ends the stream one run early or late,
// delivery that leaves a window short while data is pending, a run after
// the end that produces bytes, matches that miss bytes of a stored block,
// pending bytes overwritten when more than a window's worth is decoded, and
// matches reaching before the stream's start that copy the uncleared
// window's old contents (or zero real history once the window has wrapped).
#include <gtest/gtest.h>

#include "inflate_harness.h"
#include "io/zubmem.h"

using namespace inflate_test;

namespace {

// Blocks not asked to be zeroed come filled with a pattern while it lives.
struct PoisonedMemory {
    PoisonedMemory() { MemTestPoison(true); }
    ~PoisonedMemory() { MemTestPoison(false); }
};

struct Feed {
    Schedule in, out;
};

void PutFixed(BitWriter& w, uint32_t sym)
{
    const auto [code, len] = FixedCode(sym);
    w.Code(code, len);
}

// The results a stream of n bytes gives when all of its input is at hand and
// every output window holds `window` bytes: each full window is a
// ZIP_OUTPUT_FULL; a stream ending in a compressed block that fills its last
// window exactly needs one more run, which ends it with nothing.
std::vector<int> ExpectedResults(size_t n, size_t window, bool endsStored)
{
    std::vector<int> r;
    size_t full = n / window;
    const bool exact = n % window == 0;
    if (exact && endsStored && full > 0)
        --full;  // the stored copy ends the stream in the run that fills the window
    r.assign(full, ZIP_OUTPUT_FULL);
    r.push_back(ZIP_STREAM_END);
    return r;
}

TEST(InflateWindows, ResultsPerRunForFixedOutputWindows)
{
    const Bytes text = MakeText(50000, 3);
    struct {
        const char* name;
        Bytes data;
        Bytes stream;
        bool endsStored;
    } cases[] = {
        {"compressed blocks", text, ZlibCompress(text, 6), false},
        {"stored blocks", text, ZlibCompress(text, 0), true},
        {"fixed block", text, ZlibCompress(text, 6, Z_FIXED), false},
    };
    for (const auto& c : cases)
        for (size_t window : {size_t{1}, size_t{7}, size_t{1000}, size_t{8192}, size_t{10000},
                              size_t{49999}, size_t{50000}, size_t{50001}}) {
            for (bool fast : {true, false}) {
                const RunLog log = Inflate(c.stream, Schedule::Whole(),
                                           Schedule::Fixed(static_cast<int32_t>(window)), fast);
                const std::string what = std::string(c.name) + ", window " + std::to_string(window);
                ASSERT_TRUE(log.out == c.data) << what;
                ASSERT_EQ(log.results, ExpectedResults(c.data.size(), window, c.endsStored)) << what;
                for (size_t i = 0; i + 1 < log.produced.size(); ++i)
                    ASSERT_EQ(log.produced[i], static_cast<int32_t>(window)) << what << ", run " << i;
            }
        }
}

TEST(InflateWindows, WholeStreamInOneRun)
{
    const Bytes data = MakeImageRows(200000, 4);
    const Bytes stream = ZlibCompress(data, 6);
    const RunLog log = Inflate(stream, Schedule::Whole(), Schedule::Fixed(300000));
    ASSERT_EQ(log.results, std::vector<int>{ZIP_STREAM_END});
    EXPECT_EQ(log.produced[0], 200000);
    EXPECT_TRUE(log.out == data);
}

TEST(InflateWindows, OneInputByteAtATime)
{
    const Bytes data = MakeText(20000, 5);
    const Bytes stream = ZlibCompress(data, 9);
    const RunLog log = Inflate(stream, Schedule::Fixed(1), Schedule::Fixed(100000));
    EXPECT_TRUE(log.out == data);
    ASSERT_EQ(log.last, ZIP_STREAM_END);
    // Runs past the final block's end need no more input; every run before
    // them asked for input.
    for (size_t i = 0; i + 1 < log.results.size(); ++i)
        ASSERT_EQ(log.results[i], ZIP_NEED_INPUT) << i;
    EXPECT_LE(log.results.size(), stream.size());
}

TEST(InflateWindows, EmptyStoredFinalBlock)
{
    BitWriter w;
    PutZlibHeader(w);
    w.Put(1, 1).Put(0, 2).AlignToByte();
    w.Byte(0).Byte(0).Byte(0xFF).Byte(0xFF);
    PutAdler(w, {});
    const Bytes stream = w.Take();
    Bytes check;
    ASSERT_TRUE(ZlibInflate(stream, &check));
    for (const Schedule& out : {Schedule::Whole(), Schedule::Fixed(0), Schedule::Fixed(1)}) {
        const RunLog log = Inflate(stream, Schedule::Fixed(1), out);
        EXPECT_EQ(log.last, ZIP_STREAM_END);
        EXPECT_TRUE(log.out.empty());
    }
}

TEST(InflateWindows, ARunAfterTheEndEndsAgainWithNothing)
{
    const Bytes data = MakeText(3000, 6);
    const Bytes stream = ZlibCompress(data, 6);
    ZipStream zs{};
    ASSERT_EQ(InflateBegin(&zs), 0);
    Bytes out(4000);
    InflateSetOutput(&zs, out.data(), static_cast<int32_t>(out.size()));
    InflateSetInput(&zs, stream.data(), static_cast<int32_t>(stream.size()));
    ASSERT_EQ(InflateRun(&zs), ZIP_STREAM_END);
    EXPECT_EQ(zs.outNext - zs.outStart, 3000);
    InflateSetOutput(&zs, out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(InflateRun(&zs), ZIP_STREAM_END);
    EXPECT_EQ(zs.outNext, zs.outStart);
    EXPECT_EQ(InflateEnd(&zs), 0);
}

TEST(InflateWindows, NoOutputSpaceGivesOutputFullBeforeAnyByte)
{
    const Bytes data = MakeText(5000, 7);
    const Bytes stream = ZlibCompress(data, 6);
    ZipStream zs{};
    ASSERT_EQ(InflateBegin(&zs), 0);
    uint8_t none[1];
    InflateSetOutput(&zs, none, 0);
    InflateSetInput(&zs, stream.data(), static_cast<int32_t>(stream.size()));
    EXPECT_EQ(InflateRun(&zs), ZIP_OUTPUT_FULL);
    EXPECT_EQ(zs.outNext, none);
    Bytes out(6000);
    InflateSetOutput(&zs, out.data(), static_cast<int32_t>(out.size()));
    ASSERT_EQ(InflateRun(&zs), ZIP_STREAM_END);
    out.resize(static_cast<size_t>(zs.outNext - zs.outStart));
    EXPECT_TRUE(out == data);
    InflateEnd(&zs);
}

TEST(InflateWindows, FortyThousandLiteralsIntoOneLargeWindow)
{
    // More literals than the engine's window holds, decoded into one output
    // window: delivery at 32768 pending bytes keeps every byte.
    Bytes data(40000);
    std::mt19937 rng(8);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    BitWriter w;
    PutZlibHeader(w);
    w.Put(1, 1).Put(1, 2);
    for (uint8_t b : data)
        PutFixed(w, b);
    PutFixed(w, 256);
    PutAdler(w, data);
    const Bytes stream = w.Take();
    Bytes check;
    ASSERT_TRUE(ZlibInflate(stream, &check));
    for (bool fast : {true, false}) {
        const RunLog log = Inflate(stream, Schedule::Whole(), Schedule::Fixed(300000), fast);
        ASSERT_EQ(log.results, std::vector<int>{ZIP_STREAM_END});
        EXPECT_TRUE(log.out == data);
    }
}

TEST(InflateHistory, MatchesReachIntoAnEarlierStoredBlock)
{
    const Bytes stored = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    BitWriter v;
    PutZlibHeader(v);
    v.Put(0, 1).Put(0, 2).AlignToByte();  // stored, not final
    v.Byte(11).Byte(0).Byte(0xF4).Byte(0xFF);
    for (uint8_t b : stored)
        v.Byte(b);
    v.Put(1, 1).Put(1, 2);   // fixed, final
    PutFixed(v, 259);        // length 5
    v.Code(6, 5).Put(2, 2);  // distance code 6 (9-12) + 2 = 11
    PutFixed(v, 256);
    Bytes data = stored;
    data.insert(data.end(), {'h', 'e', 'l', 'l', 'o'});
    PutAdler(v, data);
    const Bytes stream = v.Take();
    Bytes check;
    ASSERT_TRUE(ZlibInflate(stream, &check));
    ASSERT_TRUE(check == data);
    for (const Schedule& in : {Schedule::Whole(), Schedule::Fixed(1)})
        for (const Schedule& out : {Schedule::Whole(), Schedule::Fixed(1), Schedule::Fixed(11)})
            for (bool fast : {true, false}) {
                const RunLog log = Inflate(stream, in, out, fast);
                EXPECT_EQ(log.last, ZIP_STREAM_END);
                EXPECT_TRUE(log.out == data);
            }
}

// ---- Matches reaching before the stream's start ------------------------------
// The engine's window is not cleared at the start; such a match must still
// copy zeros, and must keep copying the real history once the window has
// been written all round.  The engine's memory is poisoned, so zeros can only
// come from the engine.

// One step of a hand-built block: a literal, or a match (length, distance).
struct Step {
    uint32_t length;  // 0: a literal
    uint32_t value;   // the literal, or the distance
};

Step Lit(uint8_t b) { return {0, b}; }
Step Match(uint32_t length, uint32_t distance) { return {length, distance}; }

// The decoded bytes, bytes before the start reading as zero.
void Reference(const std::vector<Step>& steps, Bytes* out)
{
    for (const Step& st : steps) {
        if (st.length == 0) {
            out->push_back(static_cast<uint8_t>(st.value));
            continue;
        }
        for (uint32_t i = 0; i < st.length; ++i) {
            const size_t pos = out->size();
            out->push_back(pos >= st.value ? (*out)[pos - st.value] : 0);
        }
    }
}

void PutFixedMatch(BitWriter& w, uint32_t length, uint32_t distance)
{
    static const uint16_t lenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int li = 28;
    while (lenBase[li] > length)
        --li;
    PutFixed(w, 257 + static_cast<uint32_t>(li));
    w.Put(length - lenBase[li], lenExtra[li]);
    uint32_t code = 0, base = 1;
    for (uint32_t c = 0; c < 30; ++c) {  // distance code c: base, (c / 2 - 1) extra bits
        const uint32_t extra = c < 4 ? 0 : c / 2 - 1;
        if (distance < base + (1u << extra)) {
            code = c;
            break;
        }
        base += 1u << extra;
    }
    w.Code(code, 5).Put(distance - base, code < 4 ? 0 : code / 2 - 1);
}

struct BeforeStartCase {
    const char* name;
    Bytes stored;             // a stored block first (none when empty)
    std::vector<Step> steps;  // then one final fixed block
};

Bytes RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

std::vector<Step> Literals(size_t n, uint32_t seed)
{
    std::vector<Step> s;
    for (uint8_t b : RandomBytes(n, seed))
        s.push_back(Lit(b));
    return s;
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(InflateHistory, DistanceBeforeTheStartCopiesZeros)
{
    const BeforeStartCase cases[] = {
        // 'A', then length 3 at distance 5: two bytes before the stream's start.
        {"three bytes before a literal", {}, {Lit('A'), Match(3, 5)}},
        {"zeros, then the first bytes, then the match's own zeros", {},
         Then(Literals(10, 1), {Match(30, 20), Match(5, 3)})},
        {"the longest distance twice after a few literals", {},
         Then(Literals(5, 2), {Match(258, 32768), Lit('x'), Match(258, 32768), Match(40, 300)})},
        {"far back after much data, before the window wraps", {},
         Then(Literals(20000, 3), {Match(258, 32768), Match(258, 20300), Match(258, 20516)})},
        {"after a stored block, before the window wraps", RandomBytes(3000, 4),
         {Match(200, 3100), Lit('y'), Match(258, 32768)}},
        {"window wrapped by stored bytes: real history", RandomBytes(40000, 5),
         {Match(258, 32768), Match(258, 32000), Match(100, 7000)}},
        // Literals after the matches keep them inside the fast path, which
        // leaves the last few input bytes to the careful states.
        {"window wrapped by literals right before the match", RandomBytes(1000, 6),
         Then(Then(Literals(32100, 7), {Match(258, 32768), Match(258, 32767)}), Literals(40, 9))},
        {"window wrapped by a match's own copy", {},
         Then(Literals(32900, 8), {Match(258, 1), Match(258, 32768), Match(10, 32700)})},
    };
    const Feed feeds[] = {
        {Schedule::Whole(), Schedule::Whole()},
        {Schedule::Fixed(8192), Schedule::Fixed(8192)},
        {Schedule::Fixed(1), Schedule::Whole()},
        {Schedule::Whole(), Schedule::Fixed(1)},
        {Schedule::Random(1, 3000, 11), Schedule::Random(1, 5000, 12)},
    };
    const PoisonedMemory poisoned;
    for (const auto& c : cases) {
        BitWriter w;
        PutZlibHeader(w);
        Bytes data = c.stored;
        if (!c.stored.empty()) {
            for (size_t at = 0; at < c.stored.size(); at += 65535) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65535, c.stored.size() - at));
                w.Put(0, 1).Put(0, 2).AlignToByte();
                w.Byte(n & 0xFF).Byte(n >> 8).Byte(~n & 0xFF).Byte((~n >> 8) & 0xFF);
                for (size_t i = 0; i < n; ++i)
                    w.Byte(c.stored[at + i]);
            }
        }
        w.Put(1, 1).Put(1, 2);
        for (const Step& st : c.steps) {
            if (st.length == 0)
                PutFixed(w, st.value);
            else
                PutFixedMatch(w, st.length, st.value);
        }
        PutFixed(w, 256);
        // The reference: a stored block's bytes are the history the steps see.
        Reference(c.steps, &data);
        PutAdler(w, data);
        const Bytes stream = w.Take();
        for (const Feed& f : feeds) {
            const RunLog fast = Inflate(stream, f.in, f.out, true);
            ASSERT_EQ(fast.last, ZIP_STREAM_END) << c.name;
            ASSERT_EQ(fast.out.size(), data.size()) << c.name;
            EXPECT_TRUE(fast.out == data) << c.name;
            const RunLog careful = Inflate(stream, f.in, f.out, false);
            EXPECT_TRUE(careful == fast) << c.name << ": fast and careful runs differ";
        }
    }
}

TEST(InflateInterface, StreamWithoutEngine)
{
    ZipStream zs{};
    uint8_t buf[8] = {};
    InflateSetOutput(&zs, buf, 8);
    InflateSetInput(&zs, buf, 8);
    EXPECT_EQ(zs.outStart, nullptr);
    EXPECT_EQ(zs.inData, nullptr);
    EXPECT_EQ(zs.outSize, 0);
    EXPECT_EQ(zs.inSize, 0);
    EXPECT_EQ(InflateRun(&zs), -4501);
    EXPECT_EQ(zs.outNext, nullptr);
    EXPECT_EQ(InflateEnd(&zs), 0);
    EXPECT_EQ(InflateEnd(&zs), 0);
}

TEST(InflateInterface, RunsKeepTheWindowsRecordsAndBringBackOutNext)
{
    const Bytes data = MakeText(30000, 9);
    const Bytes stream = ZlibCompress(data, 6);
    ZipStream zs{};
    ASSERT_EQ(InflateBegin(&zs), 0);
    Bytes out(8192);
    InflateSetOutput(&zs, out.data(), 8192);
    InflateSetInput(&zs, stream.data(), 100);
    EXPECT_EQ(InflateRun(&zs), ZIP_NEED_INPUT);
    EXPECT_EQ(zs.outStart, out.data());
    EXPECT_EQ(zs.outSize, 8192);
    EXPECT_EQ(zs.inData, stream.data());
    EXPECT_EQ(zs.inSize, 100);
    EXPECT_GE(zs.outNext, zs.outStart);
    InflateSetInput(&zs, stream.data() + 100, static_cast<int32_t>(stream.size() - 100));
    EXPECT_EQ(InflateRun(&zs), ZIP_OUTPUT_FULL);
    EXPECT_EQ(zs.outNext, out.data() + 8192);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_EQ(InflateEnd(&zs), 0);
    EXPECT_EQ(zs.engine, nullptr);
}

TEST(InflateInterface, EndingHalfWayReleasesEverything)
{
    const Bytes data = MakeImageRows(100000, 10);
    const Bytes stream = ZlibCompress(data, 6);
    const int64_t live = MemTestLiveBlocks();
    for (size_t stopAfter : {size_t{2}, size_t{40}, stream.size() / 2}) {
        ZipStream zs{};
        ASSERT_EQ(InflateBegin(&zs), 0);
        Bytes out(8192);
        InflateSetOutput(&zs, out.data(), 8192);
        InflateSetInput(&zs, stream.data(), static_cast<int32_t>(stopAfter));
        while (InflateRun(&zs) == ZIP_OUTPUT_FULL)
            InflateSetOutput(&zs, out.data(), 8192);
        EXPECT_GT(MemTestLiveBlocks(), live);
        EXPECT_EQ(InflateEnd(&zs), 0);
        EXPECT_EQ(MemTestLiveBlocks(), live) << stopAfter;
    }
}

TEST(InflateInterface, BeginWithoutMemory)
{
    ZipStream zs{};
    MemTestFailAt(1);
    EXPECT_EQ(InflateBegin(&zs), -4500);
    MemTestFailAt(0);
    EXPECT_EQ(zs.engine, nullptr);
    EXPECT_EQ(InflateRun(&zs), -4501);
}

}  // namespace
