#include "tools/builtin/register.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "memory/store.hpp"
#include "proxy/credentials.hpp"
#include "tools/builtin/clipboard.hpp"
#include "tools/builtin/file_ops.hpp"
#include "tools/builtin/open.hpp"
#include "tools/builtin/private_places.hpp"
#include "tools/builtin/shell.hpp"
#include "tools/builtin/web_search.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace {

// Offered to the model like the others, so requests do not change when the
// module arrives; a call says plainly that it cannot run here yet.
class UnbuiltTool final : public DeclaredTool {
public:
    using DeclaredTool::DeclaredTool;

    runtime::Task<ToolOutcome> execute(json::Value) const override {
        co_return ToolOutcome::failure(fmt::format("tool {} is not available yet in this build", name()));
    }
};

void append(std::vector<std::unique_ptr<Tool>>& to, std::vector<std::unique_ptr<Tool>> tools) {
    for (auto& t : tools) to.push_back(std::move(t));
}

std::vector<std::unique_ptr<Tool>> build_tools(const ToolFacilities& facilities) {
    std::vector<std::unique_ptr<Tool>> built =
        make_memory_tools(MemoryToolContext{facilities.memory, facilities.app_data_dir, facilities.clock, {}});
    const MachineFacilities& m = facilities.machine;
    auto places = std::make_shared<const PrivatePlaces>(m.environment, facilities.app_data_dir);
    append(built, make_file_tools(*places));
    if (m.launcher) built.push_back(make_run_command_tool(ShellToolContext{m.launcher, m.environment}));
    if (m.launcher && m.opener) {
        append(built, make_open_tools(OpenToolContext{m.opener, m.launcher, m.environment, places}));
    }
    if (m.clipboard) append(built, make_clipboard_tools(m.clipboard));
    if (m.credentials) {
        const std::string origin = m.service_origin.empty() ? default_service_origins().relay_https : m.service_origin;
        append(built, make_web_tools(WebToolContext{m.credentials, origin, m.http}));
    }
    return built;
}

}  // namespace

void register_builtin_tools(ToolRegistry& registry, const ToolFacilities& facilities) {
    std::vector<std::unique_ptr<Tool>> built = build_tools(facilities);
    for (const ToolDeclaration& declaration : builtin_tool_declarations()) {
        auto it = std::find_if(built.begin(), built.end(),
                               [&](const std::unique_ptr<Tool>& t) { return t && t->name() == declaration.name; });
        if (it != built.end()) {
            registry.register_tool(std::move(*it));
        } else {
            registry.register_tool(std::make_unique<UnbuiltTool>(declaration));
        }
    }
}

void install_builtin_tool_parts(StateParts& parts, MachineFacilities machine) {
    parts.load_memory = [](const std::filesystem::path& app_data_dir) -> Guarded<MemoryStore> {
        return std::make_shared<runtime::AsyncMutex<MemoryStore>>(MemoryStore::load(app_data_dir));
    };
    parts.register_builtin_tools = [machine = std::move(machine)](
                                       const Guarded<MemoryStore>& memory, const std::filesystem::path& app_data_dir,
                                       const Guarded<AppConfig>&) -> std::shared_ptr<const ToolRegistry> {
        auto registry = std::make_shared<ToolRegistry>();
        register_builtin_tools(*registry, ToolFacilities{memory, app_data_dir, system_memory_clock(), machine});
        return registry;
    };
}

}  // namespace talvo
