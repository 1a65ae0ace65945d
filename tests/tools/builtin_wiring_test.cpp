// The tools and the memory as start-up builds them: the setup step with the
// application's own state parts.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "app_harness.hpp"
#include "lib/setup.hpp"
#include "memory/store.hpp"
#include "tools/builtin/register.hpp"

namespace talvo::lib::testing {
namespace {

TEST(BuiltinToolsAtStart, TheStateHoldsTheSixteenToolsAndTheLoadedMemoryTheyShare) {
    Subsystems subsystems;
    install_builtin_tool_parts(subsystems.state);
    AppHarness h(std::move(subsystems));
    const auto memory_dir = h.dir.path() / "app" / "memory";
    std::filesystem::create_directories(memory_dir);
    {
        std::ofstream(memory_dir / "core.json") << R"({"entries":[{"id":"core_0001","content":"a","created_at":1}]})";
    }
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    auto state = h.app->state();
    ASSERT_TRUE(state && state->tool_registry && state->memory_store);

    std::set<std::string> names, confirmed;
    for (const auto& d : state->tool_registry->definitions()) {
        names.insert(d.function.name);
        if (state->tool_registry->get(d.function.name)->requires_confirmation()) confirmed.insert(d.function.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"run_command", "list_directory", "read_file", "write_file", "move_path",
                                            "delete_path", "open_url", "open_app", "get_clipboard", "set_clipboard",
                                            "web_search", "web_fetch", "memory_set_core", "memory_save",
                                            "memory_recall", "memory_forget"}));
    EXPECT_EQ(confirmed, (std::set<std::string>{"write_file", "delete_path", "move_path", "run_command"}));
    EXPECT_EQ(state->memory_store->blocking_lock()->core.size(), 1u);

    // A memory tool changes the state's own store and writes the folder.
    auto forget = state->tool_registry->get("memory_forget");
    ToolOutcome out = h.rt.block_on(forget->execute(json::Value{{"id", "core_0001"}}));
    EXPECT_EQ(out, ToolOutcome::success("Deleted core memory [core_0001]"));
    EXPECT_TRUE(state->memory_store->blocking_lock()->core.empty());
    EXPECT_TRUE(MemoryStore::load(h.dir.path() / "app").core.empty());
}

}  // namespace
}  // namespace talvo::lib::testing
