// The tag library's contract as format drivers rely on it: sets own their
// tags, values convert between the numeric types only when they survive,
// nothing outside a tag's values is ever read or written, oversized requests
// fail cleanly with negative codes, and every failure leaves things as they
// were.  Guards against silent truncation (a LONG 70000 read as SHORT 4464),
// reads past the stored values and leaks of refused tags.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "duvoradn.h"
#include "duvoradn_test_hooks.h"

namespace {

// Exercises tag sets and tags through their C functions: adding and finding, converting values,
// growing, and failing without side effects. The usual course is that a SetHolder creates a set, a
// tag from TagNew is handed to it with TagsAdd, and from then on the set owns the tag and frees it
// when the holder goes out of scope. Tables of cases drive the conversion, range and text tests,
// with Pack turning their 32-bit words into arrays of the wanted type. Failures are checked by the
// returned code and by reading back what must not have changed.
struct SetHolder {
    TagSet set = nullptr;
    // Fatal gtest assertions can't be used in a constructor, hence EXPECT. If creation fails, the
    // later TagsDestroy may still be called, since it accepts a null set.
    SetHolder() { EXPECT_EQ(TagsCreate(&set), 0); }
    ~SetHolder() { TagsDestroy(set); }
};

// ---- Sets and ownership -----------------------------------------------------

TEST(TagSets, KeepTagsInOrderAndFindThemByNumber)
{
    SetHolder s;
    EXPECT_EQ(TagsCount(s.set), 0);
    // The numbers are not in ascending order, so a set that sorted its tags would fail the
    // TagsItem check.
    const uint32_t numbers[] = {4104, 2314, 256, 320};
    Tag made[4];
    for (int i = 0; i < 4; i++) {
        made[i] = TagNew(numbers[i], DUV_LONG, 0);
        ASSERT_NE(made[i], nullptr);
        ASSERT_EQ(TagsAdd(s.set, made[i]), 0);
    }
    EXPECT_EQ(TagsCount(s.set), 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(TagsItem(s.set, i), made[i]);
        EXPECT_EQ(TagsFind(s.set, numbers[i]), made[i]);
        EXPECT_EQ(TagNumber(made[i]), numbers[i]);
    }
    EXPECT_EQ(TagsFind(s.set, 257), nullptr);
    // Valid indexes are 0 to 3, so -1 and 4 are the nearest ones outside. They give null, just as
    // an unknown number does.
    EXPECT_EQ(TagsItem(s.set, -1), nullptr);
    EXPECT_EQ(TagsItem(s.set, 4), nullptr);
}

TEST(TagSets, GrowPastTheirFirstRoom)
{
    SetHolder s;
    for (uint32_t n = 1; n <= 100; n++)
        ASSERT_EQ(TagsAdd(s.set, TagNew(n, DUV_SHORT, 0)), 0);
    EXPECT_EQ(TagsCount(s.set), 100);
    // Looking up all the numbers after the last add shows that no tag was lost while the set grew.
    for (uint32_t n = 1; n <= 100; n++)
        EXPECT_EQ(TagNumber(TagsFind(s.set, n)), n);
}

// A refused tag is destroyed (the leak checker of the sanitizer build sees it
// otherwise); a tag that already lives in a set stays there.
TEST(TagSets, RefusedAddsDestroyTheTagOrLeaveItWithItsSet)
{
    SetHolder a, b;
    Tag first = TagNew(256, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(a.set, first), 0);
    ASSERT_EQ(TagPutValue(first, 640), 0);

    EXPECT_EQ(TagsAdd(a.set, TagNew(256, DUV_LONG, 0)), DUV_ERR_INVALID);  // same number
    // A new tag is given up whatever the result: even without a set to put it in, TagsAdd destroys
    // it, so the caller must not touch or free it afterwards.
    EXPECT_EQ(TagsAdd(nullptr, TagNew(257, DUV_LONG, 0)), DUV_ERR_INVALID);
    EXPECT_EQ(TagsAdd(a.set, nullptr), DUV_ERR_INVALID);
    // Destroying the tag here, as is done with a refused new one, would leave set a holding a
    // dangling pointer.
    EXPECT_EQ(TagsAdd(b.set, first), DUV_ERR_INVALID);  // already in a
    EXPECT_EQ(TagsAdd(a.set, first), DUV_ERR_INVALID);  // already in a

    EXPECT_EQ(TagsCount(a.set), 1);
    EXPECT_EQ(TagsCount(b.set), 0);
    int32_t v = 0;
    // The 640 is still there, so neither the duplicate number nor the repeated adds replaced or
    // damaged the first tag.
    EXPECT_EQ(TagGetValue(TagsFind(a.set, 256), &v), 0);
    EXPECT_EQ(v, 640);
}

TEST(TagSets, NullArgumentsAreRefusedWithNegativeCodes)
{
    EXPECT_EQ(TagsCreate(nullptr), DUV_ERR_INVALID);
    // Destroying nothing counts as success, unlike the other calls here.
    EXPECT_EQ(TagsDestroy(nullptr), 0);
    EXPECT_EQ(TagsFind(nullptr, 256), nullptr);
    // A null set gives a negative code rather than 0, so it can't be mistaken for an empty set.
    EXPECT_EQ(TagsCount(nullptr), DUV_ERR_INVALID);
    EXPECT_EQ(TagsItem(nullptr, 0), nullptr);
    int32_t v = 7;
    EXPECT_EQ(TagGetValue(nullptr, &v), DUV_ERR_INVALID);
    // The 7 has become 0: TagGetValue clears its output even when it fails.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(TagPutValue(nullptr, 1), DUV_ERR_INVALID);
    EXPECT_EQ(TagAlloc(nullptr, 1), DUV_ERR_INVALID);
    EXPECT_EQ(TagPutValues(nullptr, 0, DUV_LONG, 1, &v), DUV_ERR_INVALID);
    EXPECT_EQ(TagGetValues(nullptr, 0, DUV_LONG, 1, &v), DUV_ERR_INVALID);
    uint32_t flags = 0;
    EXPECT_EQ(TagGetFlags(nullptr, &flags), DUV_ERR_INVALID);
    EXPECT_EQ(TagPutFlags(nullptr, 1), DUV_ERR_INVALID);
    EXPECT_EQ(TagType(nullptr), DUV_ERR_INVALID);
    EXPECT_EQ(TagValueCount(nullptr), DUV_ERR_INVALID);
}

TEST(Tags, NewTagsHaveNoValuesAndOnlyKnownTypes)
{
    for (int32_t type : {DUV_ASCII, DUV_SHORT, DUV_LONG, DUV_RATIONAL}) {
        Tag t = TagNew(300, type, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(TagType(t), type);
        EXPECT_EQ(TagValueCount(t), 0);
        int32_t v = 9;
        // A tag without values has no value 0 to read, so the call fails, and v turns from 9 to 0.
        EXPECT_NE(TagGetValue(t, &v), 0) << type;
        EXPECT_EQ(v, 0);
        SetHolder s;  // the set frees it
        ASSERT_EQ(TagsAdd(s.set, t), 0);
    }
    for (int32_t type : {0, 1, 6, -1})
        EXPECT_EQ(TagNew(300, type, 0), nullptr) << type;
}

TEST(Tags, FlagWordsAreReadAndReplaced)
{
    SetHolder s;
    Tag t = TagNew(258, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    uint32_t flags = 99;
    EXPECT_EQ(TagGetFlags(t, &flags), 0);
    EXPECT_EQ(flags, 0u);
    // All 32 bits are set and must come back, so no flag bit is masked out or treated as a sign.
    EXPECT_EQ(TagPutFlags(t, 0xFFFFFFFFu), 0);
    EXPECT_EQ(TagGetFlags(t, &flags), 0);
    EXPECT_EQ(flags, 0xFFFFFFFFu);
    EXPECT_EQ(TagGetFlags(t, nullptr), DUV_ERR_INVALID);
}

// ---- Values and conversion --------------------------------------------------

// Values of every stored type, read back as every type.
struct ReadCase {
    const char* name;
    int32_t storedType;
    std::vector<uint32_t> stored;  // 32-bit words; SHORT values one per word; RATIONAL two
    int32_t readType;
    int32_t expect;                // status
    std::vector<uint32_t> read;    // expected, as words like stored
};

// Builds the array a caller would pass, in the machine's own byte order. A SHORT takes 2 bytes per
// word and a LONG 4; a RATIONAL is two words, numerator first, so {300, 1} becomes 8 bytes.
std::vector<unsigned char> Pack(int32_t type, const std::vector<uint32_t>& words)
{
    std::vector<unsigned char> bytes;
    for (uint32_t w : words) {
        if (type == DUV_SHORT) {
            // The cast drops the upper half, so SHORT words in the tables must not exceed 65535.
            const uint16_t s = static_cast<uint16_t>(w);
            bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&s),
                         reinterpret_cast<const unsigned char*>(&s) + 2);
        } else {
            bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&w),
                         reinterpret_cast<const unsigned char*>(&w) + 4);
        }
    }
    return bytes;
}

// The library counts values, not words: the four words {72, 1, 0, 1} are two RATIONAL values.
int32_t ValueCount(int32_t type, size_t words) { return static_cast<int32_t>(type == DUV_RATIONAL ? words / 2 : words); }

// An integer read as RATIONAL gets the denominator 1. A RATIONAL read as an integer is divided and
// cut, 599 / 2 giving 299, and a zero denominator is refused unless the types match and the pair
// is simply copied. LONG is signed, so 0xFFFFFFFF is -1 and fits neither SHORT nor RATIONAL, while
// the parts of a RATIONAL are unsigned: 0x80000000 / 1 is one more than a LONG can hold. One bad
// value refuses the whole read, as 65536 does after a good 1.
const ReadCase kReads[] = {
    {"short as short", DUV_SHORT, {0, 1, 65535}, DUV_SHORT, 0, {0, 1, 65535}},
    {"short as long", DUV_SHORT, {0, 65535}, DUV_LONG, 0, {0, 65535}},
    {"short as rational", DUV_SHORT, {72, 0}, DUV_RATIONAL, 0, {72, 1, 0, 1}},
    {"long as long", DUV_LONG, {0x80000000u, 7}, DUV_LONG, 0, {0x80000000u, 7}},
    {"long as short", DUV_LONG, {0, 65535}, DUV_SHORT, 0, {0, 65535}},
    {"long 65536 as short", DUV_LONG, {1, 65536}, DUV_SHORT, DUV_ERR_INVALID, {}},
    {"long -1 as short", DUV_LONG, {0xFFFFFFFFu}, DUV_SHORT, DUV_ERR_INVALID, {}},
    {"long as rational", DUV_LONG, {300}, DUV_RATIONAL, 0, {300, 1}},
    {"negative long as rational", DUV_LONG, {0xFFFFFFFFu}, DUV_RATIONAL, DUV_ERR_INVALID, {}},
    {"rational as rational", DUV_RATIONAL, {300, 0}, DUV_RATIONAL, 0, {300, 0}},
    {"rational as long truncates", DUV_RATIONAL, {300, 1, 599, 2}, DUV_LONG, 0, {300, 299}},
    {"rational as short", DUV_RATIONAL, {144, 2}, DUV_SHORT, 0, {72}},
    {"rational over 65535 as short", DUV_RATIONAL, {65536, 1}, DUV_SHORT, DUV_ERR_INVALID, {}},
    {"rational /0 as long", DUV_RATIONAL, {72, 0}, DUV_LONG, DUV_ERR_INVALID, {}},
    {"rational above 2^31-1 as long", DUV_RATIONAL, {0x80000000u, 1}, DUV_LONG, DUV_ERR_INVALID, {}},
    {"long as ascii", DUV_LONG, {65}, DUV_ASCII, DUV_ERR_INVALID, {}},
    {"bad read type", DUV_LONG, {1}, 6, DUV_ERR_INVALID, {}},
};

TEST(TagValues, ConvertOnReadOnlyWhenTheValueSurvives)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        SetHolder s;
        Tag t = TagNew(282, c.storedType, 0);
        ASSERT_EQ(TagsAdd(s.set, t), 0);
        const std::vector<unsigned char> in = Pack(c.storedType, c.stored);
        // The same count serves the put and the read, because conversion changes the size of a
        // value but not the number of values.
        const int32_t n = ValueCount(c.storedType, c.stored.size());
        ASSERT_EQ(TagPutValues(t, 0, c.storedType, n, in.data()), 0);
        EXPECT_EQ(TagValueCount(t), n);

        // The largest result in the table is 16 bytes, so filler remains behind each one.
        unsigned char out[64];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(TagGetValues(t, 0, c.readType, n, out), c.expect);
        if (c.expect == 0) {
            const std::vector<unsigned char> want = Pack(c.readType, c.read);
            EXPECT_EQ(std::vector<unsigned char>(out, out + want.size()), want);
            EXPECT_EQ(out[want.size()], 0xEE);  // nothing beyond the values asked for
        } else {
            for (unsigned char b : out)
                ASSERT_EQ(b, 0xEE);  // a failed read leaves the buffer alone
        }
    }
}

// The same conversions on the way in: the stored form is what a same-type
// read gives back, and a refused put leaves the tag as it was.
struct PutCase {
    const char* name;
    int32_t tagType;
    int32_t putType;
    std::vector<uint32_t> put;
    int32_t expect;
    std::vector<uint32_t> stored;  // in the tag's type
};

// Here too one bad value refuses the whole put: the 5 before 70000 is not stored either. 720 / 10
// goes into a LONG tag as 72, and text is converted neither to nor from numbers.
const PutCase kPuts[] = {
    {"long into long tag", DUV_LONG, DUV_LONG, {1, 2}, 0, {1, 2}},
    {"long into short tag", DUV_SHORT, DUV_LONG, {257, 65535}, 0, {257, 65535}},
    {"long 70000 into short tag", DUV_SHORT, DUV_LONG, {5, 70000}, DUV_ERR_INVALID, {}},
    {"short into long tag", DUV_LONG, DUV_SHORT, {65535}, 0, {65535}},
    {"long into rational tag", DUV_RATIONAL, DUV_LONG, {96}, 0, {96, 1}},
    {"rational into long tag", DUV_LONG, DUV_RATIONAL, {720, 10}, 0, {72}},
    {"rational /0 into long tag", DUV_LONG, DUV_RATIONAL, {720, 0}, DUV_ERR_INVALID, {}},
    {"long into ascii tag", DUV_ASCII, DUV_LONG, {65}, DUV_ERR_INVALID, {}},
    {"ascii into long tag", DUV_LONG, DUV_ASCII, {65}, DUV_ERR_INVALID, {}},
};

TEST(TagValues, ConvertOnPutAndRefuseWithoutChange)
{
    for (const PutCase& c : kPuts) {
        SCOPED_TRACE(c.name);
        SetHolder s;
        Tag t = TagNew(258, c.tagType, 0);
        ASSERT_EQ(TagsAdd(s.set, t), 0);
        std::vector<unsigned char> in = Pack(c.putType, c.put);
        // ASCII is counted in bytes. Pack would turn the word 65 into four bytes, so the case
        // sends the single byte 'A' with a count of 1.
        if (c.putType == DUV_ASCII)
            in = {'A'};
        const int32_t n = c.putType == DUV_ASCII ? 1 : ValueCount(c.putType, c.put.size());
        EXPECT_EQ(TagPutValues(t, 0, c.putType, n, in.data()), c.expect);
        if (c.expect != 0) {
            // The count is still 0, so a refused put has not even made room.
            EXPECT_EQ(TagValueCount(t), 0);
            continue;
        }
        const int32_t stored = ValueCount(c.tagType, c.stored.size());
        ASSERT_EQ(TagValueCount(t), stored);
        unsigned char out[64];
        ASSERT_EQ(TagGetValues(t, 0, c.tagType, stored, out), 0);
        const std::vector<unsigned char> want = Pack(c.tagType, c.stored);
        EXPECT_EQ(std::vector<unsigned char>(out, out + want.size()), want);
    }
}

TEST(TagValues, FailedPutKeepsEarlierValuesAndSize)
{
    SetHolder s;
    Tag t = TagNew(320, DUV_SHORT, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    const uint16_t map[] = {1, 2, 3};
    ASSERT_EQ(TagPutValues(t, 0, DUV_SHORT, 3, map), 0);
    // Five values from index 1 would grow the tag from 3 values to 6. The -5 doesn't fit a SHORT
    // and comes after two good values, so code that stored while converting would already have
    // overwritten the 2 and the 3.
    const int32_t bad[] = {9, 9, -5, 9, 9};
    EXPECT_EQ(TagPutValues(t, 1, DUV_LONG, 5, bad), DUV_ERR_INVALID);
    EXPECT_EQ(TagValueCount(t), 3);
    uint16_t out[3];
    ASSERT_EQ(TagGetValues(t, 0, DUV_SHORT, 3, out), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 3);
}

// How the PNG reader fills a colour map: room first, then one value at a
// time at scattered indexes; the tag also grows when a put reaches past it.
TEST(TagValues, AllocThenScatteredPutsAndGrowth)
{
    SetHolder s;
    Tag t = TagNew(320, DUV_SHORT, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    ASSERT_EQ(TagAlloc(t, 6), 0);
    // The room counts as values at once, which lets the puts below come in any order.
    EXPECT_EQ(TagValueCount(t), 6);
    // With two colours the six values are three planes: red at 0 and 1, green at 2 and 3, blue at
    // 4 and 5. Each colour is therefore spread over indexes i, 2 + i and 4 + i.
    for (int i = 0; i < 2; i++) {
        const uint16_t r = static_cast<uint16_t>(10 + i), g = static_cast<uint16_t>(20 + i),
                       b = static_cast<uint16_t>(30 + i);
        ASSERT_EQ(TagPutValues(t, i, DUV_SHORT, 1, &r), 0);
        ASSERT_EQ(TagPutValues(t, 2 + i, DUV_SHORT, 1, &g), 0);
        ASSERT_EQ(TagPutValues(t, 4 + i, DUV_SHORT, 1, &b), 0);
    }
    uint16_t out[8] = {};
    ASSERT_EQ(TagGetValues(t, 0, DUV_SHORT, 6, out), 0);
    const uint16_t want[] = {10, 11, 20, 21, 30, 31};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));

    // A put beyond the end grows the tag, zero-filling the gap.
    const uint16_t last = 7;
    // Index 8 in a tag of 6 values makes the count 9; indexes 6 and 7 are the gap.
    ASSERT_EQ(TagPutValues(t, 8, DUV_SHORT, 1, &last), 0);
    EXPECT_EQ(TagValueCount(t), 9);
    uint16_t tail[3];
    ASSERT_EQ(TagGetValues(t, 6, DUV_SHORT, 3, tail), 0);
    EXPECT_EQ(tail[0], 0);
    EXPECT_EQ(tail[1], 0);
    EXPECT_EQ(tail[2], 7);

    // TagAlloc sets the size exactly: keeps the front, zeros what it adds.
    ASSERT_EQ(TagAlloc(t, 2), 0);
    // Index 2 held 20 before the cut to two values. It must read as 0 now, so old values don't
    // reappear when the tag grows again.
    ASSERT_EQ(TagAlloc(t, 4), 0);
    uint16_t again[4];
    ASSERT_EQ(TagGetValues(t, 0, DUV_SHORT, 4, again), 0);
    EXPECT_EQ(again[0], 10);
    EXPECT_EQ(again[1], 11);
    EXPECT_EQ(again[2], 0);
    EXPECT_EQ(again[3], 0);
    // Zero is a valid size and empties the tag, whereas a negative one is refused.
    ASSERT_EQ(TagAlloc(t, 0), 0);
    EXPECT_EQ(TagValueCount(t), 0);
}

TEST(TagValues, PutValueMakesRoomAndReplacesValueZero)
{
    SetHolder s;
    Tag t = TagNew(2314, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    ASSERT_EQ(TagPutValue(t, 2), 0);
    // The first put made room for one value; this one overwrites it, so the count stays 1 instead
    // of going to 2.
    ASSERT_EQ(TagPutValue(t, -7), 0);
    EXPECT_EQ(TagValueCount(t), 1);
    int32_t v = 0;
    EXPECT_EQ(TagGetValue(t, &v), 0);
    EXPECT_EQ(v, -7);
    Tag res = TagNew(282, DUV_RATIONAL, 0);
    ASSERT_EQ(TagsAdd(s.set, res), 0);
    // TagPutValue converts to the tag's type as well: 300 is stored as 300 / 1.
    ASSERT_EQ(TagPutValue(res, 300), 0);
    uint32_t pair[2];
    ASSERT_EQ(TagGetValues(res, 0, DUV_RATIONAL, 1, pair), 0);
    EXPECT_EQ(pair[0], 300u);
    EXPECT_EQ(pair[1], 1u);
}

// Index and count ranges, checked before any byte moves.
struct RangeCase {
    const char* name;
    int32_t first;
    int32_t count;
    int32_t expect;
};

TEST(TagValues, ReadsOutsideTheValuesFailWithoutTouchingTheBuffer)
{
    // The tag has 4 values. Starting at 4 is allowed if nothing is read, but starting at 5 is
    // refused even with a count of 0. In the wrapping case 2 + INT32_MAX overflows 32 bits, so a
    // plain test of first + count against 4 could turn negative and let it through.
    const RangeCase cases[] = {
        {"all", 0, 4, 0},          {"last", 3, 1, 0},
        {"empty at end", 4, 0, 0}, {"one past", 3, 2, DUV_ERR_INVALID},
        {"start past", 4, 1, DUV_ERR_INVALID}, {"start far past", 5, 0, DUV_ERR_INVALID},
        {"negative first", -1, 1, DUV_ERR_INVALID}, {"negative count", 0, -1, DUV_ERR_INVALID},
        {"wrapping", 2, INT32_MAX, DUV_ERR_INVALID},
        {"max first", INT32_MAX, 1, DUV_ERR_INVALID},
    };
    SetHolder s;
    Tag t = TagNew(256, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    const int32_t values[] = {1, 2, 3, 4};
    ASSERT_EQ(TagPutValues(t, 0, DUV_LONG, 4, values), 0);
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer holds exactly what a successful read may write.
        std::vector<int32_t> out(c.count > 0 && c.count < 16 ? c.count : 1, -99);
        EXPECT_EQ(TagGetValues(t, c.first, DUV_LONG, c.count, out.data()), c.expect);
        if (c.expect == 0 && c.count > 0) {
            // The last value read must be the last one of the range: for first 3 and count 1 that
            // is values[3], or 4.
            EXPECT_EQ(out.back(), values[c.first + c.count - 1]);
        } else if (c.expect != 0) {
            for (int32_t v : out)
                EXPECT_EQ(v, -99);
        }
    }
    // The range is valid here; the null buffer alone is the reason for the refusal.
    EXPECT_EQ(TagGetValues(t, 0, DUV_LONG, 1, nullptr), DUV_ERR_INVALID);
}

TEST(TagValues, OversizedRequestsFailCleanly)
{
    SetHolder s;
    Tag t = TagNew(320, DUV_RATIONAL, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    const uint32_t one[2] = {1, 1};
    ASSERT_EQ(TagPutValues(t, 0, DUV_RATIONAL, 1, one), 0);
    // 2^31 - 1 rationals are 16 GiB: refused before any allocation is tried.
    EXPECT_EQ(TagAlloc(t, INT32_MAX), DUV_ERR_NO_MEMORY);
    EXPECT_EQ(TagAlloc(t, -1), DUV_ERR_INVALID);
    // Two limits give two codes. One value at INT32_MAX would need a count of 2^31, which an
    // int32_t can't hold, so the request is invalid. At 0x10000000 the count fits, but that many
    // values and one more, at 8 bytes each, take 2^31 + 8 bytes, which is refused as lack of
    // memory.
    EXPECT_EQ(TagPutValues(t, INT32_MAX, DUV_RATIONAL, 1, one), DUV_ERR_INVALID);
    EXPECT_EQ(TagPutValues(t, 0x10000000, DUV_RATIONAL, 1, one), DUV_ERR_NO_MEMORY);
    EXPECT_EQ(TagPutValues(t, 0, DUV_RATIONAL, -1, one), DUV_ERR_INVALID);
    EXPECT_EQ(TagPutValues(t, 0, DUV_RATIONAL, 1, nullptr), DUV_ERR_INVALID);
    // After all the refusals the tag still has its one value of 1 / 1.
    EXPECT_EQ(TagValueCount(t), 1);
    uint32_t out[2];
    ASSERT_EQ(TagGetValues(t, 0, DUV_RATIONAL, 1, out), 0);
    EXPECT_EQ(out[0], 1u);
}

// ---- ASCII ------------------------------------------------------------------

struct TextCase {
    const char* name;
    int32_t first;
    // For text the count is the room in the buffer, not the number of characters wanted, so it may
    // exceed what is stored.
    int32_t size;        // the buffer size given as count
    int32_t expect;
    const char* text;    // what the buffer holds afterwards (bytes up to size)
    bool terminated;
};

TEST(TagText, ReadsCopyAtMostTheBufferAndTerminateWhenThereIsRoom)
{
    // The tag holds 5 characters. A size of 16 copies them and adds a terminator; a size of 5
    // fills the buffer and leaves none, so a caller who needs a C string must allow one byte more
    // or terminate it himself. Index 5 is the end and gives an empty text, while 6 is an error.
    const TextCase cases[] = {
        {"whole with room", 0, 16, 0, "a.png", true},
        {"exact fit", 0, 5, 0, "a.png", false},
        {"cut", 0, 3, 0, "a.p", false},
        {"from index", 2, 16, 0, "png", true},
        {"at end", 5, 4, 0, "", true},
        {"past end", 6, 4, DUV_ERR_INVALID, "", false},
        {"zero size", 0, 0, 0, "", false},
    };
    SetHolder s;
    Tag t = TagNew(4104, DUV_ASCII, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    // A count of 5 leaves the literal's terminator out of the tag, so a zero read back below was
    // added by the read.
    ASSERT_EQ(TagPutValues(t, 0, DUV_ASCII, 5, "a.png"), 0);
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(TagGetValues(t, c.first, DUV_ASCII, c.size, buffer), c.expect);
        const size_t n = std::strlen(c.text);
        EXPECT_EQ(std::string(buffer, n), c.text);
        // Where there is no room for a terminator, the byte after the text must still be '#',
        // which also shows that the read kept to its size.
        EXPECT_EQ(buffer[n], c.terminated ? '\0' : '#');
    }
    char one;
    // Text is not converted to numbers. The refusal must also come before any write, as a SHORT
    // would not fit the one byte.
    EXPECT_EQ(TagGetValues(t, 0, DUV_SHORT, 1, &one), DUV_ERR_INVALID);
}

TEST(TagText, AnEmptyNameTagReadsAsAnEmptyText)
{
    SetHolder s;
    Tag t = TagNew(4104, DUV_ASCII, 0);
    ASSERT_EQ(TagsAdd(s.set, t), 0);
    char name[261];
    std::memset(name, 'x', sizeof name);
    // For text, no values is a valid empty string, so this read succeeds, although TagGetValue
    // fails on the same kind of tag.
    EXPECT_EQ(TagGetValues(t, 0, DUV_ASCII, 261, name), 0);
    EXPECT_EQ(name[0], '\0');
}

// ---- Memory failures --------------------------------------------------------

TEST(TagMemory, EveryAllocationFailureIsMinus4500AndLeavesThingsWhole)
{
    TagSet set = nullptr;
    // The argument 1 makes the next allocation fail, and just that one: the second TagsCreate
    // below succeeds without a reset.
    DuvTestFailAllocAt(1);
    EXPECT_EQ(TagsCreate(&set), DUV_ERR_NO_MEMORY);
    EXPECT_EQ(set, nullptr);
    ASSERT_EQ(TagsCreate(&set), 0);

    DuvTestFailAllocAt(1);
    EXPECT_EQ(TagNew(256, DUV_LONG, 0), nullptr);

    Tag t = TagNew(256, DUV_LONG, 0);
    // The failure is armed after TagNew, which would otherwise use it up itself.
    DuvTestFailAllocAt(1);  // the set's first room for items
    EXPECT_EQ(TagsAdd(set, t), DUV_ERR_NO_MEMORY);  // and t is gone
    EXPECT_EQ(TagsCount(set), 0);

    // The earlier tag was destroyed by the failed add, so a new one is needed; the set itself is
    // still usable.
    t = TagNew(256, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(set, t), 0);
    ASSERT_EQ(TagPutValue(t, 5), 0);
    DuvTestFailAllocAt(1);
    EXPECT_EQ(TagAlloc(t, 100), DUV_ERR_NO_MEMORY);
    // The failed TagAlloc used up the first failure, so it has to be armed again for the put.
    DuvTestFailAllocAt(1);
    const int32_t more[] = {6, 7};
    // Two values from index 1 need room for three. The growth fails, and the old block with the 5
    // must stay in place.
    EXPECT_EQ(TagPutValues(t, 1, DUV_LONG, 2, more), DUV_ERR_NO_MEMORY);
    EXPECT_EQ(TagValueCount(t), 1);
    int32_t v = 0;
    EXPECT_EQ(TagGetValue(t, &v), 0);
    EXPECT_EQ(v, 5);
    TagsDestroy(set);
}

// ---- Threads ----------------------------------------------------------------

// Sets share nothing: one per thread, used at once (the thread sanitizer
// build sees any shared write).
TEST(TagThreads, SeparateSetsOnSeparateThreads)
{
    std::vector<std::thread> threads;
    // Each thread writes its own element. A vector<bool> would pack them into shared bytes and
    // make those writes a data race; the full size is set beforehand, so no element moves while
    // threads run.
    std::vector<int> ok(8, 0);
    for (int k = 0; k < 8; k++) {
        threads.emplace_back([k, &ok] {
            for (int round = 0; round < 200; round++) {
                TagSet set = nullptr;
                if (TagsCreate(&set) != 0)
                    return;
                for (uint32_t n = 0; n < 20; n++) {
                    Tag t = TagNew(n, DUV_LONG, 0);
                    // The values tell the threads apart: thread 3 stores 3019 in tag 19, so a
                    // value from another thread's set would be noticed.
                    if (TagsAdd(set, t) != 0 || TagPutValue(t, k * 1000 + static_cast<int32_t>(n)) != 0)
                        return;
                }
                int32_t v = 0;
                const bool good = TagGetValue(TagsFind(set, 19), &v) == 0 && v == k * 1000 + 19;
                TagsDestroy(set);
                if (!good)
                    return;
            }
            // Reached only after all 200 rounds; an early return leaves the 0, which is reported
            // after the join.
            ok[k] = 1;
        });
    }
    // The results may be read only once all threads have ended.
    for (auto& t : threads)
        t.join();
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(ok[k], 1) << k;
}

}  // namespace
