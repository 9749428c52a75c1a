// Inflate failures: each corrupt construct gives its own engine code and -1
// from the run, whatever the feed and with the fast path on or off; a
// truncated stream waits for input for ever; corruption the format cannot
// show (the Adler-32 trailer, bytes after the end) passes unnoticed.
//
// Guards against: an error reported as a wrong code or only under one feed
// schedule, a failure that a later run forgets, symbols 286/287 or distance
// codes 30/31 looked up past the RFC tables, and a truncated stream that
// ends or fails instead of asking for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "inflate_harness.h"
#include "zip/zip_constants.h"

using namespace inflate_test;

namespace {

// `in` cuts the stream into input windows and `out` sets the room given for output, so one stream
// can be stopped at many different places; `name` only labels failures.
struct Feed {
    const char* name;
    Schedule in, out;
};

// Runs `body` on a fresh writer and returns the bytes it wrote. Nothing is added around them, so
// `body` must write the zlib header itself, and no Adler-32 trailer follows.
Bytes Stream(const std::function<void(BitWriter&)>& body)
{
    BitWriter w;
    body(w);
    return w.Take();
}

// Header, then a fixed-code final block with `body` inside.
Bytes FixedBlock(const std::function<void(BitWriter&)>& body)
{
    return Stream([&](BitWriter& w) {
        PutZlibHeader(w);
        // The final-block bit, then block type 1 in two bits. A fixed block has no table header,
        // so the first bits `body` writes are already a symbol.
        w.Put(1, 1).Put(1, 2);
        body(w);
    });
}

// Bytes after the fault, so the fast path, which needs input in hand, meets it too.
void Pad(BitWriter& w)
{
    // 7 + 16 * 8 = 135 zero bits in all.
    w.Put(0, 7);
    for (int i = 0; i < 16; ++i)
        w.Put(0, 8);
}

// Huffman codes go through Code and plain fields through Put, because DEFLATE packs codes from
// their highest bit and other values from their lowest.
void PutFixed(BitWriter& w, uint32_t sym)
{
    const auto [code, len] = FixedCode(sym);
    w.Code(code, len);
}

// Builds n code lengths, zero (symbol unused) except for the pairs in `set`. Each symbol must be
// below n, as the index is not checked.
std::vector<uint32_t> Lengths(size_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> set)
{
    std::vector<uint32_t> l(n, 0);
    for (auto [sym, len] : set)
        l[sym] = len;
    return l;
}

// A dynamic final block with the given lengths (written without crossing
// runs), followed by `body`.
Bytes DynamicBlock(const std::vector<uint32_t>& lit, const std::vector<uint32_t>& dist,
                   const std::function<void(BitWriter&, const Code&, const Code&)>& body)
{
    return Stream([&](BitWriter& w) {
        PutZlibHeader(w);
        // DEFLATE sends the literal/length and the distance lengths as one sequence, literals
        // first; the header's two counts tell the decoder where to split it.
        auto ops = PlainOps(lit);
        const auto distOps = PlainOps(dist);
        ops.insert(ops.end(), distOps.begin(), distOps.end());
        PutDynamicHeader(w, true, static_cast<uint32_t>(lit.size()), static_cast<uint32_t>(dist.size()), ops);
        // The codes handed to `body` come from the same lengths the header carries, so its symbols
        // are written in the very code the decoder has to rebuild.
        body(w, Code(lit), Code(dist));
    });
}

// A complete literal/length code over every byte, the end of block and
// length symbol 257 (length 3): bytes 0-253 of 8 bits, 254-257 of 9 bits.
std::vector<uint32_t> CompleteLit(size_t litCount)
{
    // litCount must be at least 258, since symbols up to 257 are set without a check. The code is
    // exactly full: 254/256 + 4/512 = 1. Entries past 257 stay unused.
    std::vector<uint32_t> l(litCount, 0);
    for (uint32_t s = 0; s < 254; ++s)
        l[s] = 8;
    for (uint32_t s = 254; s < 258; ++s)
        l[s] = 9;
    return l;
}

// The run itself returns -1 for every case; `code` is what tells one fault from another.
struct ErrorCase {
    const char* name;
    Bytes stream;
    int code;  // the engine's own code
};

std::vector<ErrorCase> ErrorCases()
{
    std::vector<ErrorCase> c;
    // The two header bytes, read as a big-endian number, must divide by 31: 0x789D is 30877 = 31 *
    // 996 + 1, so it fails, while 0x789C would pass.
    c.push_back({"header check fails", {0x78, 0x9D, 0x03, 0x00}, kInflateBadCheck});
    // 0x7709 is 30473 = 31 * 983, so the check passes and only the method, the low four bits of
    // the first byte, is at fault.
    c.push_back({"compression method 7", {0x77, 0x09, 0x03, 0x00}, kInflateBadMethod});
    // 0x78BB is 30907 = 31 * 997 and the method is 8, which leaves the dictionary flag, bit 0x20
    // of the second byte, as the only reason to refuse.
    c.push_back({"preset dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}, kInflateDictionary});
    // Both faults at once: 0x770A leaves remainder 1 and the method is 7. The expected code pins
    // the order of the two tests.
    c.push_back({"check tested before method", {0x77, 0x0A, 0x03, 0x00}, kInflateBadCheck});
    c.push_back({"block type 3", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(1, 1).Put(3, 2).Put(0, 16);
                 }),
                 kInflateBadBlockType});
    // The first block is valid, not final, and holds just 'a'. The bad type is therefore met on
    // the way from one block to the next, not straight after the zlib header.
    c.push_back({"block type 3 after a good block", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(0, 1).Put(1, 2);
                     PutFixed(w, 'a');
                     PutFixed(w, 256);
                     w.Put(1, 1).Put(3, 2).Put(0, 16);
                 }),
                 kInflateBadBlockType});
    c.push_back({"stored NLEN not the complement", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(1, 1).Put(0, 2).AlignToByte();
                     // The complement of 5 is 0xFFFA, so the low byte of NLEN is right and a
                     // single bit of the high byte is wrong; comparing only the low bytes would
                     // miss it.
                     w.Byte(5).Byte(0).Byte(0xFA).Byte(0xFE);  // LEN 5, NLEN 0xFEFA
                     for (int i = 0; i < 5; ++i)
                         w.Byte('x');
                 }),
                 kInflateBadStoredLength});
    // The fixed code gives 8-bit codes to all of 280-287, so 286 and 287 can be written and looked
    // up although DEFLATE assigns them no length.
    c.push_back({"fixed symbol 286", FixedBlock([](BitWriter& w) {
                     PutFixed(w, 'a');
                     PutFixed(w, 286);
                     Pad(w);
                 }),
                 kInflateBadLengthSymbol});
    c.push_back({"fixed symbol 287", FixedBlock([](BitWriter& w) {
                     PutFixed(w, 287);
                     Pad(w);
                 }),
                 kInflateBadLengthSymbol});
    c.push_back({"fixed distance code 30", FixedBlock([](BitWriter& w) {
                     PutFixed(w, 'a');
                     PutFixed(w, 257);
                     // Symbol 257 has no extra bits, so the distance code follows at once. 30 is
                     // 11110 and must go out highest bit first; reversed it would read as 01111,
                     // the valid code 15.
                     w.Code(30, 5).Put(0, 16);
                 }),
                 kInflateBadDistanceCode});
    c.push_back({"fixed distance code 31", FixedBlock([](BitWriter& w) {
                     PutFixed(w, 'a');
                     // Symbol 258 means length 4 and, like 257, carries no extra bits.
                     PutFixed(w, 258);
                     w.Code(31, 5).Put(0, 16);
                 }),
                 kInflateBadDistanceCode});
    {
        // Incomplete literal/length code: 'A' is "00", 256 is "01"; "1x" has no symbol.
        const auto lit = Lengths(257, {{256, 2}, {'A', 2}});
        // 'A' is decoded first, which shows that the incomplete code is usable; the failure
        // belongs to the bits "11", not to the table.
        c.push_back({"literal/length code without a symbol",
                     DynamicBlock(lit, {1}, [](BitWriter& w, const Code& l, const Code&) {
                         l.Put(w, 'A');
                         w.Code(0b11, 2).Put(0, 16);
                     }),
                     kInflateBadCode});
    }
    {
        // Incomplete distance code: only code 0, as "00"; "11" has no code.
        auto lit = CompleteLit(258);
        c.push_back({"distance code without a symbol",
                     DynamicBlock(lit, Lengths(2, {{0, 2}}), [](BitWriter& w, const Code& l, const Code&) {
                         // The literal puts one byte into the history, and 257 asks for a distance
                         // right after it.
                         l.Put(w, 'A');
                         l.Put(w, 257);
                         w.Code(0b11, 2).Put(0, 16);
                     }),
                     kInflateBadCode});
        // A single distance length of zero is how DEFLATE marks a block that has no matches, so
        // the match written here is what makes the stream corrupt.
        c.push_back({"a distance with all distance lengths zero",
                     DynamicBlock(lit, {0}, [](BitWriter& w, const Code& l, const Code&) {
                         l.Put(w, 'A');
                         l.Put(w, 257);
                         Pad(w);
                     }),
                     kInflateBadCode});
        // 288 lengths give HLIT = 288 - 257 = 31. Symbol 286 takes over the 9 bits of 257, so the
        // Kraft sum stays 1 and the table builds; the expected code is that of the symbol, not of
        // the header.
        auto big = CompleteLit(288);
        big[257] = 0;
        big[286] = 9;  // keeps the code complete
        c.push_back({"dynamic symbol 286 (HLIT 31)",
                     DynamicBlock(big, {1, 1}, [](BitWriter& w, const Code& l, const Code&) {
                         l.Put(w, 'A');
                         l.Put(w, 286);
                         Pad(w);
                     }),
                     kInflateBadLengthSymbol});
        // Codes 0 and 31 take one bit each, a complete code, so the table itself is valid and the
        // fault appears only when 31 is used as a distance.
        c.push_back({"dynamic distance code 31 (HDIST 31)",
                     DynamicBlock(lit, Lengths(32, {{0, 1}, {31, 1}}),
                                  [](BitWriter& w, const Code& l, const Code& d) {
                                      l.Put(w, 'A');
                                      l.Put(w, 257);
                                      d.Put(w, 31);
                                      Pad(w);
                                  }),
                     kInflateBadDistanceCode});
        auto over = CompleteLit(258);
        // The sum becomes 1 - 1/256 + 1/2, about 1.5. The body writes only padding, as no symbol
        // is needed to reach the fault.
        over['A'] = 1;  // Kraft sum above 1
        c.push_back({"over-subscribed literal/length lengths",
                     DynamicBlock(over, {1}, [](BitWriter& w, const Code&, const Code&) { Pad(w); }),
                     kInflateBadCode});
        // Three codes of one bit sum to 3/2, while the literal/length code before them is complete
        // and valid.
        c.push_back({"over-subscribed distance lengths",
                     DynamicBlock(lit, {1, 1, 1}, [](BitWriter& w, const Code&, const Code&) { Pad(w); }),
                     kInflateBadCode});
    }
    c.push_back({"code-length code without a symbol", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     std::vector<uint32_t> cl(19, 0);
                     cl[8] = 1;  // only "0" has a symbol
                     // Final bit, type 2, then HLIT 0 (257 lengths), HDIST 0 (1 length) and HCLEN
                     // 15, which announces all 4 + 15 = 19 code-length lengths.
                     w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(15, 4);
                     // The order in which DEFLATE stores the 19 lengths. Any other order would
                     // hand the 1-bit code to a symbol other than 8.
                     static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
                     for (uint8_t s : order)
                         w.Put(cl[s], 3);
                     w.Code(0b1, 1).Put(0, 16);
                 }),
                 kInflateBadCode});
    c.push_back({"all code-length code lengths zero", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     // HCLEN 0 announces four lengths of 3 bits, which are the 12 zero bits; the
                     // other fifteen are zero by default, so the code has no symbols at all.
                     w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(0, 4).Put(0, 12).Put(0, 16);
                 }),
                 kInflateBadCode});
    // An op is a code-length symbol and its extra bits. Symbol 18 writes 11 + extra zeros, 138
    // here: the first run fits and leaves 120 places, the second does not.
    c.push_back({"zero run past the last length", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     // 258 lengths in all; 138 + 138 zeros overrun them.
                     PutDynamicHeader(w, true, 257, 1, {{18, 127}, {18, 127}});
                     Pad(w);
                 }),
                 kInflateBadCode});
    c.push_back({"repeat past the last length", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     // Symbol 16 repeats the previous length 3 + extra times. These two ops give 7
                     // lengths and the 250 below make 257, so one place, the distance length, is
                     // left for the last repeat.
                     std::vector<LengthOp> ops = {{8}, {16, 3}};  // 1 + 6
                     for (int i = 0; i < 250; ++i)
                         ops.push_back({8});
                     ops.push_back({16, 0});  // 257 + 3 > 258
                     PutDynamicHeader(w, true, 257, 1, ops);
                     Pad(w);
                 }),
                 kInflateBadCode});
    c.push_back({"short zero run past the last distance length", Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     // The literal/length lengths are complete, so the overrun in the distance
                     // part is the only fault: 258 + 1 of the 260 lengths are filled when the run
                     // of 3 arrives.
                     auto ops = PlainOps(CompleteLit(258));
                     ops.push_back({1});
                     ops.push_back({17, 0});  // 3 zeros where 1 length is left
                     PutDynamicHeader(w, true, 258, 2, ops);
                     Pad(w);
                 }),
                 kInflateBadCode});
    return c;
}

TEST(InflateErrors, EachConstructGivesItsCodeUnderEveryFeed)
{
    // One-byte and tiny random windows make the engine stop inside headers and codes, where a
    // fault has to be recognised from bits gathered over several runs.
    const Feed feeds[] = {
        {"whole", Schedule::Whole(), Schedule::Whole()},
        {"1-byte input", Schedule::Fixed(1), Schedule::Whole()},
        {"1-byte output", Schedule::Whole(), Schedule::Fixed(1)},
        {"random", Schedule::Random(1, 4, 9), Schedule::Random(1, 3, 10)},
    };
    for (const ErrorCase& c : ErrorCases()) {
        Bytes accepted;
        EXPECT_FALSE(ZlibInflate(c.stream, &accepted)) << c.name << ": zlib accepts it";
        for (const Feed& f : feeds) {
            const RunLog fast = Inflate(c.stream, f.in, f.out, true);
            EXPECT_EQ(fast.last, -1) << c.name << ", " << f.name;
            EXPECT_EQ(fast.engineCode, c.code) << c.name << ", " << f.name;
            // Compares the whole logs, so the careful path must match the fast one in more than
            // the final code.
            EXPECT_TRUE(fast == Inflate(c.stream, f.in, f.out, false)) << c.name << ", " << f.name;
        }
    }
}

TEST(InflateErrors, AFailureSticks)
{
    ZipStream zs{};
    ASSERT_EQ(InflateBegin(&zs), 0);
    const uint8_t bad[] = {0x78, 0x9D, 0x03, 0x00};
    uint8_t out[16];
    InflateSetOutput(&zs, out, sizeof out);
    InflateSetInput(&zs, bad, sizeof bad);
    EXPECT_EQ(InflateRun(&zs), -1);
    // A valid empty stream: the header passes, and 03 00 is a final fixed block holding only the
    // end of block. Another -1 can thus come only from the remembered failure.
    const uint8_t good[] = {0x78, 0x9C, 0x03, 0x00};
    InflateSetInput(&zs, good, sizeof good);
    EXPECT_EQ(InflateRun(&zs), -1);
    // Neither run may have moved the output pointer. Ending the failed stream must still succeed.
    EXPECT_EQ(zs.outNext, out);
    EXPECT_EQ(InflateEnd(&zs), 0);
}

// Every prefix of a stream either waits for input (three runs in a row) or,
// once the final block is complete, ends; what it delivered is a prefix of
// the data.
TEST(InflateTruncation, EveryPrefixWaitsForInputUntilTheFinalBlockIsComplete)
{
    struct {
        const char* name;
        Bytes data;
        int level;
        int strategy;
    } cases[] = {
        {"dynamic", MakeText(6000, 1), 6, Z_DEFAULT_STRATEGY},
        {"fixed", MakeText(3000, 2), 6, Z_FIXED},
        {"stored", MakeRandom(3000, 3), 0, Z_DEFAULT_STRATEGY},
        {"image rows", MakeImageRows(5000, 4), 9, Z_FILTERED},
    };
    for (const auto& c : cases) {
        const Bytes stream = ZlibCompress(c.data, c.level, c.strategy);
        // One past the longest prefix means that no prefix has ended yet.
        size_t firstEnd = stream.size() + 1;
        // Both ends count: the empty prefix must wait for input too, and the last round decodes
        // the whole stream.
        for (size_t p = 0; p <= stream.size(); ++p) {
            const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(p));
            // Alternates the paths from prefix to prefix instead of decoding each one twice.
            const bool fast = p % 2 == 0;
            const RunLog log = Inflate(prefix, Schedule::Random(1, 300, static_cast<uint32_t>(p)),
                                       Schedule::Random(1, 2000, static_cast<uint32_t>(p) + 1), fast);
            // This has to come before the comparison below, which reads as many bytes of the data
            // as were delivered.
            ASSERT_LE(log.out.size(), c.data.size()) << c.name << " prefix " << p;
            ASSERT_TRUE(std::equal(log.out.begin(), log.out.end(), c.data.begin()))
                << c.name << " prefix " << p;
            if (log.last == ZIP_STREAM_END) {
                firstEnd = std::min(firstEnd, p);
                ASSERT_EQ(log.out.size(), c.data.size()) << c.name << " prefix " << p;
            } else {
                // Prefixes grow, so once one has ended every longer one must end as well; a wait
                // after an end fails here.
                ASSERT_EQ(firstEnd, stream.size() + 1) << c.name << ": prefix " << p << " after an end";
                // Also keeps size() - 3 below from wrapping round on a shorter log.
                ASSERT_GE(log.results.size(), 3u);
                for (size_t i = log.results.size() - 3; i < log.results.size(); ++i)
                    ASSERT_EQ(log.results[i], ZIP_NEED_INPUT) << c.name << " prefix " << p;
            }
        }
        // The trailer is never needed.
        EXPECT_LE(firstEnd, stream.size() - 4) << c.name;
    }
}

TEST(InflateTrailer, AdlerIsNeitherReadNorChecked)
{
    const Bytes data = MakeText(20000, 5);
    const Bytes stream = ZlibCompress(data, 6);
    Bytes wrong = stream;
    // XOR with a nonzero value is sure to change the last trailer byte, whatever it was.
    wrong.back() ^= 0x55;
    // Cuts off exactly the four bytes of the Adler-32, so the stream stops with its last block.
    Bytes missing(stream.begin(), stream.end() - 4);
    Bytes extra = stream;
    for (int i = 0; i < 100; ++i)
        extra.push_back(static_cast<uint8_t>(i * 37));
    struct {
        const char* name;
        // References to the local streams above, which outlive the loop.
        const Bytes& stream;
    } cases[] = {{"wrong Adler-32", wrong}, {"no trailer", missing}, {"bytes after the stream", extra}};
    for (const auto& c : cases)
        for (bool fast : {true, false}) {
            const RunLog log = Inflate(c.stream, Schedule::Whole(), Schedule::Whole(), fast);
            EXPECT_EQ(log.last, ZIP_STREAM_END) << c.name;
            EXPECT_TRUE(log.out == data) << c.name;
        }
}

}  // namespace
