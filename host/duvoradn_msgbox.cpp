// The warning box drivers show: delivered to the sink the host set, or to
// standard error.  Messages go out one at a time, as a modal box would; the
// lock is recursive so that a sink may replace itself from inside.
#include <cstdio>
#include <mutex>

#include "duvoradn.h"

namespace {

std::recursive_mutex g_lock;
DuvMessageSink g_sink = nullptr;
void* g_context = nullptr;

constexpr int32_t kButtonOk = 1;

int32_t WriteToStandardError(void*, const char* text, const char* caption, uint32_t)
{
    std::fprintf(stderr, "%s\n%s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return kButtonOk;
}

}  // namespace

extern "C" {

void DuvSetMessageSink(DuvMessageSink sink, void* context)
{
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_sink = sink;
    g_context = context;
}

int32_t DuvMessageBox(void*, const char* text, const char* caption, uint32_t flags)
{
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    DuvMessageSink sink = g_sink ? g_sink : WriteToStandardError;
    return sink(g_context, text, caption, flags);
}

}  // extern "C"
