// The module entry: the loader's attach count and nothing else.  Nothing of
// the driver is initialised at load; everything shared is set up on first use.
#include <atomic>

namespace {
std::atomic<int> g_processAttachments{0};

__attribute__((constructor)) void ModuleAttach() { g_processAttachments.fetch_add(1); }
__attribute__((destructor)) void ModuleDetach() { g_processAttachments.fetch_sub(1); }
}  // namespace
