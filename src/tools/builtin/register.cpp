#include "tools/builtin/register.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "memory/store.hpp"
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

}  // namespace

void register_builtin_tools(ToolRegistry& registry, const ToolFacilities& facilities) {
    std::vector<std::unique_ptr<Tool>> built =
        make_memory_tools(MemoryToolContext{facilities.memory, facilities.app_data_dir, facilities.clock});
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

void install_builtin_tool_parts(StateParts& parts) {
    parts.load_memory = [](const std::filesystem::path& app_data_dir) -> Guarded<MemoryStore> {
        return std::make_shared<runtime::AsyncMutex<MemoryStore>>(MemoryStore::load(app_data_dir));
    };
    parts.register_builtin_tools = [](const Guarded<MemoryStore>& memory, const std::filesystem::path& app_data_dir,
                                      const Guarded<AppConfig>&) -> std::shared_ptr<const ToolRegistry> {
        auto registry = std::make_shared<ToolRegistry>();
        register_builtin_tools(*registry, ToolFacilities{memory, app_data_dir, system_memory_clock()});
        return registry;
    };
}

}  // namespace talvo
