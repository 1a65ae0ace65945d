// The hotkey commands and the start-up registration as the application
// wires them: through the dispatcher, on the runtime, over the recording
// shell and a temporary settings folder.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "hotkey/hotkeys.hpp"
#include "lib/setup.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using testing::AppHarness;
using Lines = std::vector<std::string>;
using Emits = std::vector<shell::FakeShell::Emit>;
using shell::KeyState;
using shell::Shortcut;

const Shortcut kAltPeriod{Shortcut::Alt, "Period"};

std::string config_arg(const std::string& toggle, const std::string& translate, const std::string& chat) {
    return R"({"config":{"toggle":")" + toggle + R"(","toggleTranslate":")" + translate + R"(","toggleChat":")" +
           chat + R"("}})";
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(HotkeyCommands, AnEmptyToggleIsRepairedSavedAnnouncedAndRegisteredAlone) {
    for (const char* command : {"register_hotkeys", "update_hotkeys"}) {
        AppHarness h;
        auto state = h.manage_state();
        const auto a = h.answer(command, config_arg("", "", ""));
        ASSERT_TRUE(a.ok) << command << ": " << a.text;
        EXPECT_EQ(a.text, R"([{"field":"toggle","oldValue":"","newValue":"Alt+Period"}])");

        AppConfig expected = default_app_config();
        expected.hotkey = HotkeyConfig{"Alt+Period", "", ""};
        EXPECT_EQ(*state->config->blocking_lock(), expected);
        EXPECT_EQ(read_text(h.dir.path() / "app" / "config.json"), write_app_config_pretty(expected));
        EXPECT_EQ(h.shell->emits(), (Emits{{"config:updated", "null"}}));
        EXPECT_EQ(h.shell->registered_shortcuts(), std::vector<Shortcut>{kAltPeriod});
    }
}

TEST(HotkeyCommands, AValidToggleAloneRegistersOneShortcutAndAnswersNoRepairs) {
    AppHarness h;
    h.manage_state();
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "", ""));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "[]");
    EXPECT_EQ(h.shell->calls(), (Lines{"shortcut unregister_all", "shortcut register Alt+Period"}));
    EXPECT_TRUE(h.shell->emits().empty());
    EXPECT_FALSE(fs::exists(h.dir.path() / "app" / "config.json"));
}

TEST(HotkeyCommands, TheArgumentNeedsToggleAndTakesTheSnakeCaseKeys) {
    AppHarness h;
    h.manage_state();
    const auto missing = h.answer("register_hotkeys", R"({"config":{"toggleChat":"Alt+Space"}})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "invalid args `config` for command `register_hotkeys`: missing field `toggle`");
    EXPECT_EQ(h.shell->calls(), Lines{});

    const auto snake = h.answer("update_hotkeys", R"({"config":{"toggle":"F5","toggle_chat":"Alt+Space","x":1}})");
    ASSERT_TRUE(snake.ok) << snake.text;
    EXPECT_EQ(h.shell->calls(),
              (Lines{"shortcut unregister_all", "shortcut register F5", "shortcut register Alt+Space"}));
}

TEST(HotkeyCommands, ARefusedSecondRegistrationAnswersItsTextAndKeepsTheFirst) {
    AppHarness h;
    h.manage_state();
    h.shell->fail("shortcut register Alt+Slash", "taken by another application");
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Alt+Space"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Failed to register toggle_translate shortcut: taken by another application");
    EXPECT_EQ(h.shell->registered_shortcuts(), std::vector<Shortcut>{kAltPeriod});
}

TEST(HotkeyCommands, AFailedSaveAnswersItsTextEmitsNothingAndRegistersNothing) {
    AppHarness h;
    auto state = h.manage_state();
    std::ofstream(h.dir.path() / "app") << "a file where the settings folder should be";
    const auto a = h.answer("register_hotkeys", config_arg("", "", ""));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text.rfind("IO error: ", 0), 0u) << a.text;
    EXPECT_TRUE(h.shell->emits().empty());
    EXPECT_EQ(h.shell->calls(), Lines{});
    EXPECT_EQ(state->config->blocking_lock()->hotkey.toggle, "Alt+Period");
}

TEST(HotkeyCommands, TwoRepairsAreLoggedInOneWarnLine) {
    AppHarness h;
    h.manage_state();
    log::ScopedCapture capture;
    const auto a = h.answer("register_hotkeys", config_arg("Ctrl+Alt+Foo", "", "RAlt"));
    ASSERT_TRUE(a.ok) << a.text;
    Lines warnings;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings, Lines{"Auto-migrating 2 invalid hotkey(s): toggle: 'Ctrl+Alt+Foo' → 'Alt+Period', "
                              "toggleChat: 'RAlt' → 'Alt+Space'"});
}

TEST(HotkeyCommands, PressingAndReleasingTheChatKeyEmitsItsTwoEventsWithNull) {
    AppHarness h;
    h.manage_state();
    ASSERT_TRUE(h.answer("register_hotkeys", config_arg("Alt+Period", "", "Ctrl+Shift+Space")).ok);
    h.shell->clear_calls();
    const Shortcut chat{Shortcut::Control | Shortcut::Shift, "Space"};
    EXPECT_TRUE(h.shell->press_shortcut(chat, KeyState::Pressed));
    EXPECT_TRUE(h.shell->press_shortcut(chat, KeyState::Released));
    EXPECT_EQ(h.shell->emits(),
              (Emits{{"hotkey:toggle_chat_pressed", "null"}, {"hotkey:toggle_chat_released", "null"}}));
}

// Start-up with the hook as the executable wires it.
Subsystems with_hotkeys() {
    Subsystems s;
    s.register_global_shortcuts = [](AppHandle& app, const HotkeyConfig& c) {
        return hotkey::register_global_shortcuts(app.shell(), c);
    };
    return s;
}

TEST(HotkeyStartup, StoredShortcutsAreRegisteredAtSetup) {
    AppHarness h(with_hotkeys());
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    EXPECT_EQ(h.shell->registered_shortcuts(),
              (std::vector<Shortcut>{kAltPeriod, {Shortcut::Alt, "Slash"}, {Shortcut::Alt, "Space"}}));
}

TEST(HotkeyStartup, AnUnparsableStoredShortcutIsLoggedAndStartUpFinishesWithoutShortcuts) {
    AppHarness h(with_hotkeys());
    const fs::path app_dir = h.dir.path() / "app";
    fs::create_directories(app_dir);
    AppConfig stored = default_app_config();
    stored.hotkey.toggle_chat = "Meta+K";
    std::ofstream(app_dir / "config.json") << write_app_config_pretty(stored);

    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    Lines warnings;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings,
              Lines{"Failed to pre-register hotkeys at startup: Invalid toggle_chat shortcut 'Meta+K': unknown key `Meta`"});
    EXPECT_TRUE(h.shell->registered_shortcuts().empty());
    EXPECT_TRUE(h.app->state());
    // The main window's register_hotkeys then repairs and registers.
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Meta+K"));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"([{"field":"toggleChat","oldValue":"Meta+K","newValue":"Alt+Space"}])");
    EXPECT_EQ(h.shell->registered_shortcuts().size(), 3u);
}

}  // namespace
}  // namespace talvo::lib
