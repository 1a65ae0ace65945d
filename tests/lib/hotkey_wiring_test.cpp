// The hotkey commands and the start-up registration as the application
// wires them: through the dispatcher, on the runtime, over the recording
// shell and a temporary settings folder.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
const Shortcut kAltSlash{Shortcut::Alt, "Slash"};
const Shortcut kAltSpace{Shortcut::Alt, "Space"};

std::string config_arg(const std::string& toggle, const std::string& translate, const std::string& chat) {
    return R"({"config":{"toggle":")" + toggle + R"(","toggleTranslate":")" + translate + R"(","toggleChat":")" +
           chat + R"("}})";
}

std::string joined_calls(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stored settings, as the main window registers them once loaded.
TEST(HotkeyCommands, AnEmptyToggleIsRepairedSavedAnnouncedAndRegisteredAlone) {
    for (const char* command : {"register_hotkeys"}) {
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

TEST(HotkeyCommands, ARefusedSecondRegistrationAnswersItsTextAndKeepsTheOthers) {
    AppHarness h;
    h.manage_state();
    h.shell->fail("shortcut register Alt+Slash", "taken by another application");
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Alt+Space"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Failed to register toggle_translate shortcut: taken by another application");
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltPeriod, kAltSpace}));
}

// The main window's road after an older version saved a chat text that no
// longer parses, and another application holds its default: the answer is
// the failure, then the repair that was saved before it.
TEST(HotkeyCommands, ARepairWhoseDefaultAnotherApplicationHoldsIsNamedInTheFailedAnswer) {
    AppHarness h;
    auto state = h.manage_state();
    h.shell->fail("shortcut register Alt+Space", "Alt+Space is taken by another application");
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Meta+K"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Failed to register toggle_chat shortcut: Alt+Space is taken by another application\n"
                      R"(Repaired shortcuts: [{"field":"toggleChat","oldValue":"Meta+K","newValue":"Alt+Space"}])");
    EXPECT_EQ(state->config->blocking_lock()->hotkey, default_hotkey_config());
    EXPECT_EQ(h.shell->emits(), (Emits{{"config:updated", "null"}}));
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltPeriod, kAltSlash}));
}

// The settings page's road: update_config saves the section, then
// update_hotkeys registers it. A chord another application holds is the
// user's choice, kept and reported; the other actions keep working.
TEST(HotkeyCommands, AChangeToAChordAnotherApplicationHoldsCostsOnlyThatAction) {
    struct Row {
        HotkeyConfig asked;
        std::vector<std::string> held;
        std::vector<Shortcut> kept;
        std::string answer;
    };
    const Row rows[] = {
        {{"Ctrl+Alt+T", "Alt+Slash", "Alt+Space"}, {"Control+Alt+KeyT"}, {kAltSlash, kAltSpace},
         "Failed to register toggle shortcut: Control+Alt+KeyT is taken by another application"},
        {{"Alt+Period", "Alt+Slash", "Ctrl+Alt+T"}, {"Control+Alt+KeyT"}, {kAltPeriod, kAltSlash},
         "Failed to register toggle_chat shortcut: Control+Alt+KeyT is taken by another application"},
        {{"Ctrl+Alt+T", "Alt+Slash", "Alt+Space"}, {"Control+Alt+KeyT", "Alt+Slash"}, {kAltSpace},
         "Failed to register toggle shortcut: Control+Alt+KeyT is taken by another application\n"
         "Failed to register toggle_translate shortcut: Alt+Slash is taken by another application"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        AppHarness h;
        auto state = h.manage_state();
        ASSERT_TRUE(h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Alt+Space")).ok);
        for (const auto& chord : row.held)
            h.shell->fail("shortcut register " + chord, chord + " is taken by another application");

        const std::string section = R"({"toggle":")" + row.asked.toggle + R"(","toggleTranslate":")" +
                                    row.asked.toggle_translate + R"(","toggleChat":")" + row.asked.toggle_chat + R"("})";
        const auto saved = h.answer("update_config", R"({"partial":{"hotkey":)" + section + "}}");
        ASSERT_TRUE(saved.ok) << saved.text;
        h.shell->clear_calls();  // and the emits
        const auto a = h.answer("update_hotkeys", R"({"config":)" + section + "}");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, row.answer);
        EXPECT_EQ(h.shell->registered_shortcuts(), row.kept);
        for (const auto& chord : row.kept) EXPECT_TRUE(h.shell->press_shortcut(chord, KeyState::Pressed));
        EXPECT_EQ(h.shell->emits().size(), row.kept.size());
        // What the user chose stays chosen, in memory and on disk.
        EXPECT_EQ(state->config->blocking_lock()->hotkey, row.asked);
        auto stored = load_config(h.dir.path() / "app", *h.credentials);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->hotkey, row.asked);
    }
}

// A change that cannot be registered as asked is refused before anything
// is saved or unregistered: the settings, the file and the shortcuts stay.
TEST(HotkeyCommands, AChangeThatCannotBeRegisteredAsAskedIsRefusedAndNothingChanges) {
    const std::string typing = "is needed for typing; hold Control, Alt or Super with it";
    struct Row {
        std::string command;
        std::string args;
        std::string answer;
    };
    const Row rows[] = {
        {"update_hotkeys", config_arg("Alt+Period", "Ctrl+Alt+", "a"),
         "Invalid toggle_translate shortcut 'Ctrl+Alt+': empty key name"},
        {"update_hotkeys", config_arg("Alt+Period", "Alt+Slash", "a"), "Invalid toggle_chat shortcut 'a': `KeyA` " + typing},
        {"update_hotkeys", config_arg("", "", ""), "Invalid toggle shortcut '': empty key name"},
        {"update_config", R"({"partial":{"hotkey":{"toggle":"","toggleTranslate":"","toggleChat":""}}})",
         "Hotkey error: Invalid toggle shortcut '': empty key name"},
        {"update_config", R"({"partial":{"hotkey":{"toggle":"F25","toggleTranslate":"Alt+Slash","toggleChat":"Alt+Space"}}})",
         "Hotkey error: Invalid toggle shortcut 'F25': unknown key `F25`"},
        {"update_config", R"({"partial":{"hotkey":{"toggle":"Alt+Period","toggleTranslate":"Alt+","toggleChat":""}}})",
         "Hotkey error: Invalid toggle_translate shortcut 'Alt+': empty key name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command + " " + row.args);
        AppHarness h;
        auto state = h.manage_state();
        ASSERT_TRUE(h.answer("update_config", R"({"partial":{"hotkey":{"toggle":"Ctrl+Shift+K","toggleTranslate":"",)"
                                              R"("toggleChat":"Alt+Space"}}})")
                        .ok);
        ASSERT_TRUE(h.answer("update_hotkeys", config_arg("Ctrl+Shift+K", "", "Alt+Space")).ok);
        const fs::path file = h.dir.path() / "app" / "config.json";
        const std::string before = read_text(file);
        const AppConfig live = *state->config->blocking_lock();
        h.shell->clear_calls();  // and the emits

        const auto a = h.answer(row.command, row.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, row.answer);
        EXPECT_EQ(read_text(file), before);
        EXPECT_EQ(*state->config->blocking_lock(), live);
        EXPECT_EQ(h.shell->calls(), Lines{});
        EXPECT_EQ(h.shell->emits(), Emits{});
        EXPECT_EQ(h.shell->registered_shortcuts(),
                  (std::vector<Shortcut>{{Shortcut::Control | Shortcut::Shift, "KeyK"}, kAltSpace}));
    }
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

// A shortcut field that captures keys gets every chord first: the grabs are
// let go while it has the focus (another action's chord pressed there starts
// nothing), and the stored shortcuts come back once it lets go.
TEST(HotkeyCapture, AFieldCapturingLetsTheShortcutsGoAndTheyComeBackWhenItLeaves) {
    AppHarness h;
    h.manage_state();
    ASSERT_TRUE(h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Alt+Space")).ok);
    const auto held = h.answer("set_shortcut_capture", R"({"capturing":true})");
    ASSERT_TRUE(held.ok) << held.text;
    EXPECT_EQ(held.text, "null");
    EXPECT_TRUE(h.shell->registered_shortcuts().empty());
    EXPECT_FALSE(h.shell->press_shortcut(kAltSpace, KeyState::Pressed));
    EXPECT_TRUE(h.shell->emits().empty()) << "the chat's chord started nothing";

    const auto back = h.answer("set_shortcut_capture", R"({"capturing":false})");
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(back.text, "[]");
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltPeriod, kAltSlash, kAltSpace}));
    EXPECT_TRUE(h.shell->press_shortcut(kAltSpace, KeyState::Pressed));
}

// The field's commit registers its new shortcut while the field still has
// the focus: that registration ends the hold, and the field letting go
// registers nothing again (a second registration would leave a moment with
// no shortcut at all).
TEST(HotkeyCapture, ARegistrationDuringAHoldEndsItAndTheFieldLettingGoRegistersNothingMore) {
    AppHarness h;
    h.manage_state();
    ASSERT_TRUE(h.answer("set_shortcut_capture", R"({"capturing":true})").ok);
    ASSERT_TRUE(h.answer("update_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Ctrl+Shift+Space")).ok);
    h.shell->clear_calls();
    const auto back = h.answer("set_shortcut_capture", R"({"capturing":false})");
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(back.text, "null");
    EXPECT_TRUE(h.shell->calls().empty()) << joined_calls(h.shell->calls());
    EXPECT_EQ(h.shell->registered_shortcuts().size(), 3u);
}

// A window closed while its field captured never tells: the hold ends by
// itself at its limit.
TEST(HotkeyCapture, AHoldNobodyEndsEndsAtItsLimit) {
    constexpr std::string_view kEnded =
        "A shortcut field kept the keys past the limit; the shortcuts are registered again";
    log::ScopedCapture capture;
    AppHarness h({}, all_commands(), 0.001);
    h.manage_state();
    ASSERT_TRUE(h.answer("set_shortcut_capture", R"({"capturing":true})").ok);
    EXPECT_TRUE(h.shell->registered_shortcuts().empty());
    // Told once the shortcuts are back (60 s are 60 ms here).
    const auto ended = [&] {
        for (const auto& r : capture.records())
            if (r.message == kEnded) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltPeriod, kAltSlash, kAltSpace}));
}

// Every hold's limit comes, whether its field let go or not; once they have
// all come, the application and its state are held exactly as before. A
// limit that let go of them once more than it took them freed the state
// while the settings commands still read it.
TEST(HotkeyCapture, TheLimitsOfHoldsLeaveTheApplicationAndItsStateHeldAsBefore) {
    constexpr std::string_view kEnded =
        "A shortcut field kept the keys past the limit; the shortcuts are registered again";
    log::ScopedCapture capture;
    AppHarness h({}, all_commands(), 0.001);
    const auto state = h.manage_state();
    const long app_held = h.app.use_count();
    const long state_held = state.use_count();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.answer("set_shortcut_capture", R"({"capturing":true})").ok);
        if (i < 2) ASSERT_TRUE(h.answer("set_shortcut_capture", R"({"capturing":false})").ok);
    }
    // The last hold, never let go, has the latest limit; each limit's task
    // holds both until it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto settled = [&] {
        bool ended = false;
        for (const auto& r : capture.records()) ended = ended || r.message == kEnded;
        return ended && h.app.use_count() <= app_held && state.use_count() <= state_held;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(settled()) << h.app.use_count() << " " << state.use_count();
    EXPECT_EQ(h.app.use_count(), app_held);
    EXPECT_EQ(state.use_count(), state_held);
    EXPECT_TRUE(h.answer("get_settings_unsaved").ok);
}

// Start-up with the hook as the executable wires it.
Subsystems with_hotkeys() {
    Subsystems s;
    s.register_global_shortcuts = [](AppHandle& app, const HotkeyConfig& c) {
        return hotkey::register_global_shortcuts(app.shell(), c);
    };
    return s;
}

// Writes the settings file as an earlier run left it.
fs::path store_settings(AppHarness& h, const AppConfig& stored) {
    const fs::path app_dir = h.dir.path() / "app";
    fs::create_directories(app_dir);
    std::ofstream(app_dir / "config.json") << write_app_config_pretty(stored);
    return app_dir;
}

Lines warnings_of(const log::ScopedCapture& capture) {
    Lines warnings;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Warn) warnings.push_back(r.message);
    return warnings;
}

TEST(HotkeyStartup, StoredShortcutsAreRegisteredAtSetup) {
    AppHarness h(with_hotkeys());
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    EXPECT_EQ(h.shell->registered_shortcuts(),
              (std::vector<Shortcut>{kAltPeriod, {Shortcut::Alt, "Slash"}, {Shortcut::Alt, "Space"}}));
}

TEST(HotkeyStartup, AnUnparsableStoredShortcutIsLoggedAndStartUpFinishesWithoutShortcuts) {
    AppHarness h(with_hotkeys());
    AppConfig stored = default_app_config();
    stored.hotkey.toggle_chat = "Meta+K";
    store_settings(h, stored);

    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    EXPECT_EQ(warnings_of(capture),
              Lines{"Failed to pre-register hotkeys at startup: Invalid toggle_chat shortcut 'Meta+K': unknown key `Meta`"});
    EXPECT_TRUE(h.shell->registered_shortcuts().empty());
    EXPECT_TRUE(h.app->state());
    // The main window's register_hotkeys then repairs and registers.
    const auto a = h.answer("register_hotkeys", config_arg("Alt+Period", "Alt+Slash", "Meta+K"));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"([{"field":"toggleChat","oldValue":"Meta+K","newValue":"Alt+Space"}])");
    EXPECT_EQ(h.shell->registered_shortcuts().size(), 3u);
}

// After a restart with a stored chord another application holds: the other
// two are registered at setup and again by the main window, which is told
// what failed; one WARN names it.
TEST(HotkeyStartup, AStoredChordAnotherApplicationHoldsCostsOnlyItsOwnShortcut) {
    AppHarness h(with_hotkeys());
    AppConfig stored = default_app_config();
    stored.hotkey.toggle = "Ctrl+Alt+T";
    const fs::path app_dir = store_settings(h, stored);
    h.shell->fail("shortcut register Control+Alt+KeyT", "Control+Alt+KeyT is taken by another application");

    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    EXPECT_EQ(warnings_of(capture), Lines{"Failed to pre-register hotkeys at startup: Failed to register toggle shortcut: "
                              "Control+Alt+KeyT is taken by another application"});
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltSlash, kAltSpace}));

    const auto a = h.answer("register_hotkeys", config_arg("Ctrl+Alt+T", "Alt+Slash", "Alt+Space"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Failed to register toggle shortcut: Control+Alt+KeyT is taken by another application");
    EXPECT_EQ(h.shell->registered_shortcuts(), (std::vector<Shortcut>{kAltSlash, kAltSpace}));
    EXPECT_EQ(read_text(app_dir / "config.json"), write_app_config_pretty(stored));
}

TEST(HotkeyStartup, EveryStoredChordThatFailsHasItsOwnWarnLine) {
    AppHarness h(with_hotkeys());
    h.shell->fail("shortcut register Alt+Period", "taken");
    h.shell->fail("shortcut register Alt+Space", "taken");
    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h.shell, *h.app));
    EXPECT_EQ(warnings_of(capture), (Lines{"Failed to pre-register hotkeys at startup: Failed to register toggle shortcut: taken",
                               "Failed to pre-register hotkeys at startup: Failed to register toggle_chat shortcut: taken"}));
    EXPECT_EQ(h.shell->registered_shortcuts(), std::vector<Shortcut>{kAltSlash});
}

}  // namespace
}  // namespace talvo::lib
