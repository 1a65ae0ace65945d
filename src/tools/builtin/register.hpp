#pragma once
// Fills the tool registry with the sixteen built-in tools, in their declared
// order, from one bundle of the facilities they reach; tests fill the bundle
// with fakes. A tool whose module is not built yet is registered all the
// same and answers "tool NAME is not available yet in this build".

#include <filesystem>
#include <memory>
#include <string>

#include "memory/tools.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"
#include "state/app_state.hpp"
#include "tools/tool.hpp"

namespace talvo {

class CredentialStore;
namespace platform::opener {
class Opener;
}
namespace platform::clipboard {
class Clipboard;
}

// What the machine and web tools reach. A tool whose facility is missing
// stays unavailable.
struct MachineFacilities {
    // run_command's and open_app's children, and the environment they get.
    std::shared_ptr<platform::process::Launcher> launcher;
    platform::process::Environment environment;
    std::shared_ptr<platform::opener::Opener> opener;
    std::shared_ptr<platform::clipboard::Clipboard> clipboard;
    // The web tools read the access token from here at every call.
    std::shared_ptr<CredentialStore> credentials;
    // The built-in service's https origin: the relay's by default.
    std::string service_origin;
    http::Options http;
};

struct ToolFacilities {
    // The one memory store, shared with the application state.
    SharedMemoryStore memory;
    std::filesystem::path app_data_dir;
    MemoryClock clock = system_memory_clock();
    MachineFacilities machine;
};

void register_builtin_tools(ToolRegistry& registry, const ToolFacilities& facilities);

// The state build's steps for the memory and the tools: the store loaded
// from the application-data folder, and a registry of the built-in tools
// sharing it and reaching the machine through `machine`.
void install_builtin_tool_parts(StateParts& parts, MachineFacilities machine = {});

}  // namespace talvo
