// The ftp stream's seek to the end, on a stream record whose reads come from
// a scripted reader instead of the Internet layer, so a read can fail at a
// chosen point of the size loop.
//
// Guards against: a read that fails while the size is being learnt turning
// the seek into a failure (-1) instead of ending where the reads got to.
#include <gtest/gtest.h>

#include <vector>

#include "io/zubfilen_internal.h"

namespace {

// What each read of the scripted stream delivers; -1 fails the read.
std::vector<int32_t> g_script;
size_t g_next;

int32_t ScriptedRead(InetHandle, void*, uint32_t count, uint32_t* read)
{
    const int32_t step = g_next < g_script.size() ? g_script[g_next++] : 0;
    if (step < 0)
        return 0;
    *read = static_cast<uint32_t>(step) < count ? static_cast<uint32_t>(step) : count;
    return 1;
}

TEST(FtpSeek, TheSeekToTheEndEndsWhereTheSizeLoopsReadsGotTo)
{
    struct Case {
        const char* name;
        std::vector<int32_t> script;
        int32_t position;  // the seek's result, and the size learnt
    };
    const Case cases[] = {
        {"a short piece ends it", {8192, 8192, 100}, 16484},
        {"an empty piece ends it", {8192, 0}, 8192},
        {"a failed read ends it as well", {8192, 8192, -1}, 16384},
        {"the first read fails", {-1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = c.script;
        g_next = 0;
        IoStream s{};
        s.ops = &kIoUrlOps;
        s.url = &s;  // any non-null handle: the scripted reader ignores it
        s.inetReadFile = ScriptedRead;
        s.emulatedSeek = 1;
        EXPECT_EQ(IoEmulatedSeek(&s, 0, 2), c.position);
        EXPECT_EQ(s.position, c.position);
        EXPECT_EQ(s.knownSize, c.position);
        EXPECT_EQ(g_next, c.script.size());
    }
}

}  // namespace
