// The host's format enumeration and its warning box: rows are counted and
// named from a driver's descriptor, the driver's callback gives each row's
// tags, and a malformed descriptor or callback answer is refused rather than
// read past.  The box reaches the sink the host set, or standard error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "duvoradn.h"

namespace {

// Two formats back to back: one of two rows, one of one row.
struct TwoRows {
    // The rows must follow their head without a gap, because a caller passes just the head's
    // address.
    DuvFormatHead head;
    DuvPixelFormat rows[2];
};
struct OneRow {
    DuvFormatHead head;
    DuvPixelFormat rows[1];
};
struct Pair {
    // With two descriptors the library still gets only &a.head, so b must start where a's last row
    // ends.
    TwoRows a;
    OneRow b;
};

constexpr char kLongName[] =
    "A pixel format whose name is far longer than the host's name buffer allows";

// Asked for format 0, the library numbers the rows through both descriptors: 0 is Binary, 1 the
// long name, 2 the gray one. The last field of each head is its row count and must match the array
// behind it.
Pair MakeDescriptors()
{
    Pair p{};
    p.a.head = {1, 0xFFFF, 0x29, "Alpha (*.A)\0*.a", 0x110000, 1, 0, 2};
    p.a.rows[0] = {1, "Binary", 0, 1, {{"ZIP", 1}}};
    // Of several compressions the callback is given the first, 5 here; a row that lists none gives
    // 0.
    p.a.rows[1] = {0, kLongName, 0x7300000, 2, {{"RLE", 5}, {"ZIP", 1}}};
    p.b.head = {1, 0xFFFF, 0x29, "Beta (*.B)\0*.b", 0x120000, 1, 0, 1};
    p.b.rows[0] = {1, "8 bit Gray", 0x7000000, 0, {}};
    return p;
}

// Both structures hold pointers, so their sizes differ between 32 and 64 bits. A changed field or
// padding stops the build here.
static_assert(sizeof(DuvFormatHead) == (sizeof(void*) == 8 ? 32 : 28));
static_assert(sizeof(DuvPixelFormat) == (sizeof(void*) == 8 ? 280 : 144));
static_assert(offsetof(TwoRows, rows) == sizeof(DuvFormatHead));

// Records what it was asked and answers with the row's code as a pair.
struct CallbackLog {
    // The choices are copied, so they can be checked after the call that supplied them has
    // returned. The log is global, and tests reset it before use.
    std::vector<DuvFormatChoice> choices;
    std::vector<intptr_t> args;
    int32_t count = 1;
    int32_t result = 0;
} g_log;

// The answer is a pair count in out[0] followed by the pairs. Seven pairs, 15 words in all, are
// written whatever g_log.count says, so a test can tell whether the host copies more than the
// counted ones.
int32_t RecordingCallback(const DuvFormatChoice* format, intptr_t arg2, int32_t* out)
{
    g_log.choices.push_back(*format);
    g_log.args.push_back(arg2);
    out[0] = g_log.count;
    for (int32_t i = 0; i < 7; i++) {
        out[1 + 2 * i] = 1000 + i;
        out[2 + 2 * i] = static_cast<int32_t>(format->pixelFormat) + i;
    }
    return g_log.result;
}

TEST(FormatsCount, CountsTheRowsOfTheFormatAskedFor)
{
    const Pair p = MakeDescriptors();
    struct {
        intptr_t format;
        int16_t rows;
    } cases[] = {{0, 3}, {0x110000, 2}, {0x120000, 1}, {0x130000, 0}};
    for (auto c : cases) {
        int16_t count = -1;
        EXPECT_EQ(FormatsCount(c.format, 0, &count, 2, &p.a.head), 0);
        EXPECT_EQ(count, c.rows) << c.format;
    }
    int16_t count = -1;
    // With a descriptor count of 1 the second descriptor is left out, giving 2 rows rather than 3.
    EXPECT_EQ(FormatsCount(0, 0, &count, 1, &p.a.head), 0);
    EXPECT_EQ(count, 2);
}

TEST(FormatsCount, RefusesMalformedDescriptors)
{
    // The 5 must survive every refusal below; the last check of the test covers them all.
    int16_t count = 5;
    Pair p = MakeDescriptors();
    EXPECT_EQ(FormatsCount(0, 0, nullptr, 1, &p.a.head), DUV_ERR_INVALID);
    EXPECT_EQ(FormatsCount(0, 0, &count, 0, &p.a.head), DUV_ERR_INVALID);
    EXPECT_EQ(FormatsCount(0, 0, &count, 1, nullptr), DUV_ERR_INVALID);
    Pair bad = p;
    bad.b.head.fixed2 = 0;  // second descriptor broken: the whole answer is refused
    EXPECT_EQ(FormatsCount(0, 0, &count, 2, &bad.a.head), DUV_ERR_INVALID);
    bad = p;
    // One more than the row's array holds; a reader that believed it would run past the row.
    bad.a.rows[1].compressionCount = DUV_FORMAT_COMPRESSIONS + 1;
    EXPECT_EQ(FormatsCount(0, 0, &count, 1, &bad.a.head), DUV_ERR_INVALID);
    bad = p;
    bad.a.head.rowCount = DUV_FORMAT_MAX_ROWS + 1;
    EXPECT_EQ(FormatsCount(0, 0, &count, 1, &bad.a.head), DUV_ERR_INVALID);
    EXPECT_EQ(count, 5);
}

TEST(FormatsName, NamesRowIAndHandsTheCallbackItsChoice)
{
    const Pair p = MakeDescriptors();
    struct {
        intptr_t format, row;
        const char* name;
        uint32_t pixelFormat, compression;
    } cases[] = {
        {0, 0, "Binary", 0, 1},
        {0, 1, kLongName, 0x7300000, 5},
        {0, 2, "8 bit Gray", 0x7000000, 0},
        {0x120000, 0, "8 bit Gray", 0x7000000, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        g_log = {};
        // The buffer is eight bytes longer than the host's limit and filled with '#', so a write
        // just past the limit shows.
        char name[DUV_FORMAT_NAME_SIZE + 8];
        std::memset(name, '#', sizeof name);
        int32_t tags = -1;
        int32_t words[15] = {};
        EXPECT_EQ(FormatsName(c.format, c.row, reinterpret_cast<intptr_t>(words), name, &tags, 2,
                              &p.a.head, RecordingCallback),
                  0);
        // A long name is cut to one character less than the limit, which leaves room for the
        // terminator.
        EXPECT_STREQ(name, std::string(c.name).substr(0, DUV_FORMAT_NAME_SIZE - 1).c_str());
        EXPECT_EQ(name[DUV_FORMAT_NAME_SIZE], '#');
        ASSERT_EQ(g_log.choices.size(), 1u);
        EXPECT_EQ(g_log.choices[0].pixelFormat, c.pixelFormat);
        EXPECT_EQ(g_log.choices[0].compression, c.compression);
        // The callback gets the row as it was asked for: the gray row is 2 under format 0 but 0
        // under format 0x120000.
        EXPECT_EQ(g_log.args[0], c.row);
        EXPECT_EQ(tags, 1);
        EXPECT_EQ(words[0], 1);
        EXPECT_EQ(words[1], 1000);
        EXPECT_EQ(words[2], static_cast<int32_t>(c.pixelFormat));
        EXPECT_EQ(words[3], 0);  // only the counted pair is copied
    }
}

TEST(FormatsName, RefusesRowsOutsideAndBadCallbackAnswers)
{
    const Pair p = MakeDescriptors();
    char name[DUV_FORMAT_NAME_SIZE] = "untouched";
    int32_t tags = -1;
    g_log = {};
    // The descriptors have rows 0 to 2 together, so 3 is the first outside; format 0x120000 has
    // row 0 alone.
    EXPECT_EQ(FormatsName(0, 3, 0, name, &tags, 2, &p.a.head, RecordingCallback), DUV_ERR_INVALID);
    EXPECT_EQ(FormatsName(0, -1, 0, name, &tags, 2, &p.a.head, RecordingCallback), DUV_ERR_INVALID);
    EXPECT_EQ(FormatsName(0x120000, 1, 0, name, &tags, 2, &p.a.head, RecordingCallback),
              DUV_ERR_INVALID);
    EXPECT_EQ(FormatsName(0, 0, 0, name, &tags, 2, &p.a.head, nullptr), DUV_ERR_INVALID);
    // A bad row is refused before the callback is asked.
    EXPECT_TRUE(g_log.choices.empty());

    g_log.count = 8;  // more pairs than the host has room for
    EXPECT_EQ(FormatsName(0, 0, 0, name, &tags, 2, &p.a.head, RecordingCallback), DUV_ERR_INVALID);
    g_log.count = 1;
    // The callback's own error code must reach the host unchanged.
    g_log.result = -4594;
    EXPECT_EQ(FormatsName(0, 0, 0, name, &tags, 2, &p.a.head, RecordingCallback), -4594);
    // Name and tags are still untouched although the callback ran in the last two calls: its
    // answer is checked before anything is handed out.
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(tags, -1);

    g_log.result = 0;  // null name and tags are allowed
    EXPECT_EQ(FormatsName(0, 0, 0, nullptr, nullptr, 2, &p.a.head, RecordingCallback), 0);
}

// ---- The warning box --------------------------------------------------------

struct Shown {
    std::string text, caption;
    uint32_t flags = 0;
    int calls = 0;
};

int32_t Collect(void* context, const char* text, const char* caption, uint32_t flags)
{
    auto* s = static_cast<Shown*>(context);
    // Copying into strings keeps the texts beyond the call, whatever becomes of the pointers.
    s->text = text;
    s->caption = caption;
    s->flags = flags;
    s->calls++;
    // An otherwise unused number, so the test can see that the sink's answer is what DuvMessageBox
    // returns.
    return 7;
}

TEST(MessageBox, GoesToTheSinkTheHostSetElseToStandardError)
{
    Shown shown;
    DuvSetMessageSink(Collect, &shown);
    EXPECT_EQ(DuvMessageBox(nullptr, "line one\nline two", "Caption", 0x30), 7);
    // The sink must be removed before shown goes out of scope, or a later box would write through
    // a dangling context pointer.
    DuvSetMessageSink(nullptr, nullptr);
    EXPECT_EQ(shown.calls, 1);
    EXPECT_EQ(shown.text, "line one\nline two");
    EXPECT_EQ(shown.caption, "Caption");
    EXPECT_EQ(shown.flags, 0x30u);

    testing::internal::CaptureStderr();
    // Without a sink the box answers 1 and prints the caption line before the text.
    EXPECT_EQ(DuvMessageBox(nullptr, "the text", "the caption", 0x30), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the caption\nthe text\n");
    EXPECT_EQ(shown.calls, 1);
}

}  // namespace
