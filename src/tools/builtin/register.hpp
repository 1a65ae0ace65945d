#pragma once
// Fills the tool registry with the sixteen built-in tools, in their declared
// order, from one bundle of the facilities they reach; tests fill the bundle
// with fakes. A tool whose module is not built yet is registered all the
// same and answers "tool NAME is not available yet in this build".

#include <filesystem>

#include "memory/tools.hpp"
#include "state/app_state.hpp"
#include "tools/tool.hpp"

namespace talvo {

struct ToolFacilities {
    // The one memory store, shared with the application state.
    SharedMemoryStore memory;
    std::filesystem::path app_data_dir;
    MemoryClock clock = system_memory_clock();
};

void register_builtin_tools(ToolRegistry& registry, const ToolFacilities& facilities);

// The state build's steps for the memory and the tools, on the system's own
// facilities: the store loaded from the application-data folder, and a
// registry of the built-in tools sharing it.
void install_builtin_tool_parts(StateParts& parts);

}  // namespace talvo
