// The tools and the memory as start-up builds them: the setup step with the
// application's own state parts.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "app_harness.hpp"
#include "lib/setup.hpp"
#include "lib/shell_clipboard.hpp"
#include "platform/opener/fake_opener.hpp"
#include "platform/process/process.hpp"
#include "tool_box.hpp"
#include "memory/store.hpp"
#include "tools/builtin/register.hpp"

namespace talvo::lib::testing {
namespace {

// The order matters: the tool parts go into the state before the harness takes it over, and the
// memory file is on disk before app_setup, which loads it.
TEST(BuiltinToolsAtStart, TheStateHoldsTheSixteenToolsAndTheLoadedMemoryTheyShare) {
    Subsystems subsystems;
    install_builtin_tool_parts(subsystems.state);
    AppHarness h(std::move(subsystems));
    const auto memory_dir = h.dir.path() / "app" / "memory";
    std::filesystem::create_directories(memory_dir);
    {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when setup reads it.
        std::ofstream(memory_dir / "core.json") << R"({"entries":[{"id":"core_0001","content":"a","created_at":1}]})";
    }
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    auto state = h.app->state();
    // Stops here if any part is missing, since the lines below use all three without asking again.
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
    // The one entry written above proves the file was loaded. The lock lasts only for this
    // statement; held any longer, it would still be taken when memory_forget needs the same store.
    EXPECT_EQ(state->memory_store->blocking_lock()->core.size(), 1u);

    // A memory tool changes the state's own store and writes the folder.
    auto forget = state->tool_registry->get("memory_forget");
    ToolOutcome out = h.rt.block_on(forget->execute(json::Value{{"id", "core_0001"}}));
    EXPECT_EQ(out, ToolOutcome::success("Deleted core memory [core_0001]"));
    // The deletion is checked twice, in the store the state holds and in a second store loaded
    // from disk. A tool working on a copy would fail the first, one that never saved would fail
    // the second. load takes the application's folder and finds the memory folder inside it.
    EXPECT_TRUE(state->memory_store->blocking_lock()->core.empty());
    EXPECT_TRUE(MemoryStore::load(h.dir.path() / "app").core.empty());
}

}  // namespace
}  // namespace talvo::lib::testing

namespace talvo::lib::testing {
namespace {

// The machine tools as the executable wires them: the Linux launcher with an
// environment, the shell's own clipboard, the credential store.
TEST(BuiltinToolsAtStart, TheMachineToolsReachTheLauncherTheShellsClipboardAndTheStore) {
    Subsystems subsystems;
    // Made before there is an application, because the tools need it at installation; attach
    // connects it once the harness exists.
    auto clipboard = std::make_shared<ShellClipboard>();
    MachineFacilities machine;
    machine.launcher = platform::process::make_linux_launcher();
    // The variable is set only in this environment, not in the test's own process, so the "yes"
    // below shows that the command ran with what was wired in.
    machine.environment = platform::process::Environment({"PATH=/usr/bin:/bin", "TALVO_WIRED=yes"});
    // A fake, so that open_url answers without opening a browser on the machine.
    machine.opener = std::make_shared<platform::opener::FakeOpener>();
    machine.clipboard = clipboard;
    // The credential store starts empty, which is what makes web_search answer that nobody is
    // logged in.
    machine.credentials = std::make_shared<CredentialStore>(std::make_shared<platform::credentials::MemoryFacility>());
    install_builtin_tool_parts(subsystems.state, machine);
    AppHarness h(std::move(subsystems));
    clipboard->attach(h.app);
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    const auto registry = h.app->state()->tool_registry;
    // Runs a tool to its end and returns its outcome. The lookup is not checked, so the name must
    // be a registered one.
    auto call = [&](std::string_view name, json::Value args) {
        return h.rt.block_on(registry->get(name)->execute(std::move(args)));
    };

    EXPECT_EQ(call("run_command", json::Value{{"command", "printf %s \"$TALVO_WIRED\""}}), ToolOutcome::success("yes"));
    std::filesystem::create_directories(h.dir.path() / "listed" / "sub");
    // The trailing slash marks a folder in the listing.
    EXPECT_EQ(call("list_directory", json::Value{{"path", (h.dir.path() / "listed").string()}}),
              ToolOutcome::success("sub/"));

    h.shell->set_clipboard("  copied  ");
    EXPECT_EQ(call("get_clipboard", json::Value::object()), ToolOutcome::success("copied"));
    // A huge copy goes to the model cut, as every long answer does.
    const std::string huge(kLongestResultBytes + 10, 'x');
    h.shell->set_clipboard(huge);
    EXPECT_EQ(call("get_clipboard", json::Value::object()), ToolOutcome::success(bounded_result(huge)));
    // Counted in characters: the two take six bytes in UTF-8. The next line shows that the text
    // reached the shell's own clipboard.
    EXPECT_EQ(call("set_clipboard", json::Value{{"text", "你好"}}), ToolOutcome::success("Copied 2 characters to clipboard"));
    EXPECT_EQ(h.shell->clipboard(), "你好");
    // A password manager's copy is nothing the model is told.
    h.shell->set_clipboard("hunter2", true);
    // The answer is a success with empty text, the same as for an empty clipboard, so it does not
    // even tell the model that something was held back.
    EXPECT_EQ(call("get_clipboard", json::Value::object()), ToolOutcome::success(""));
    // The shells' text for a clipboard without text reads as an empty one.
    h.shell->fail("clipboard read", std::string(kClipboardHoldsNoText), 1);
    EXPECT_EQ(call("get_clipboard", json::Value::object()), ToolOutcome::success(""));
    // Other read errors stay failures and keep the shell's text behind the tool's prefix; just the
    // no-text message above is turned into an empty success.
    h.shell->fail("clipboard read", "the display has gone", 1);
    EXPECT_EQ(call("get_clipboard", json::Value::object()),
              ToolOutcome::failure("failed to read clipboard: the display has gone"));

    EXPECT_EQ(call("open_url", json::Value{{"url", "github"}}), ToolOutcome::success("Opened URL: https://github.com"));
    EXPECT_EQ(call("web_search", json::Value{{"query", "x"}}), ToolOutcome::failure("Not logged in, cannot use web tools"));
}

}  // namespace
}  // namespace talvo::lib::testing
