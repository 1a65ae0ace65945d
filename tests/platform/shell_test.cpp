// The recording shell that the tests of every other module script, and the
// headless shell the executable runs without a desktop.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/fake_shell.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {
namespace {

using Lines = std::vector<std::string>;

TEST(FakeShell, RecordsWindowEmitTrayAndShortcutCallsInOrder) {
    FakeShell sh;
    sh.add_window("floating");
    sh.add_tray_icon("main");
    auto w = sh.window("floating");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(sh.window("fallback"), nullptr);

    ASSERT_TRUE(w->set_size({120, 40}).ok());
    ASSERT_TRUE(w->native()->show_no_activate().ok());
    ASSERT_TRUE(sh.emit("app:ready", "null").ok());
    ASSERT_TRUE(sh.set_tray_menu("main", {{"show", "Show"}, {"quit", "Quit"}}).ok());
    ASSERT_TRUE(sh.register_shortcut({Shortcut::Alt, "Period"}, {}).ok());

    EXPECT_EQ(sh.calls(), (Lines{"window floating set_size 120x40", "window floating native",
                                 "window floating native show_no_activate", "emit app:ready null",
                                 "tray main set_menu show:Show,quit:Quit", "shortcut register Alt+Period"}));
    EXPECT_TRUE(sh.window_state("floating").visible);
    EXPECT_EQ(sh.emits(), (std::vector<FakeShell::Emit>{{"app:ready", "null"}}));
}

TEST(FakeShell, FailsCallsByLineOrByTheLineBeforeItsArguments) {
    FakeShell sh;
    sh.add_window("chat");
    auto w = sh.window("chat");
    sh.fail("window chat set_focusable", "refused", 1);
    sh.fail("shortcut register Alt+Space", "taken by another application");

    auto first = w->set_focusable(false);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().detail(), "refused");
    EXPECT_TRUE(sh.window_state("chat").focusable);  // a failed call changes nothing
    EXPECT_TRUE(w->set_focusable(false).ok());       // failed once only

    EXPECT_TRUE(sh.register_shortcut({Shortcut::Alt, "Period"}, {}).ok());
    EXPECT_FALSE(sh.register_shortcut({Shortcut::Alt, "Space"}, {}).ok());
    EXPECT_EQ(sh.registered_shortcuts(), (std::vector<Shortcut>{{Shortcut::Alt, "Period"}}));
}

TEST(FakeShell, PressesReachTheRegisteredHandlerUntilUnregistered) {
    FakeShell sh;
    std::vector<KeyState> seen;
    const Shortcut chat{Shortcut::Alt, "Space"};
    ASSERT_TRUE(sh.register_shortcut(chat, [&](const Shortcut&, KeyState s) { seen.push_back(s); }).ok());
    EXPECT_TRUE(sh.press_shortcut(chat, KeyState::Pressed));
    EXPECT_TRUE(sh.press_shortcut(chat, KeyState::Released));
    EXPECT_FALSE(sh.press_shortcut({Shortcut::Alt, "Slash"}, KeyState::Pressed));
    ASSERT_TRUE(sh.unregister_all_shortcuts().ok());
    EXPECT_FALSE(sh.press_shortcut(chat, KeyState::Pressed));
    EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));
}

// A held key auto-repeats on every keyboard; the handler must hear one
// press and one release per physical press all the same.
TEST(FakeShell, AHeldKeysRepeatedPressesAndAStrayReleaseNeverReachTheHandler) {
    FakeShell sh;
    std::vector<KeyState> seen;
    const Shortcut dictation{Shortcut::Alt, "Period"};
    ASSERT_TRUE(sh.register_shortcut(dictation, [&](const Shortcut&, KeyState s) { seen.push_back(s); }).ok());
    EXPECT_FALSE(sh.press_shortcut(dictation, KeyState::Released));  // never went down
    EXPECT_TRUE(sh.press_shortcut(dictation, KeyState::Pressed));
    for (int repeat = 0; repeat < 20; ++repeat) EXPECT_FALSE(sh.press_shortcut(dictation, KeyState::Pressed));
    EXPECT_TRUE(sh.press_shortcut(dictation, KeyState::Released));
    EXPECT_FALSE(sh.press_shortcut(dictation, KeyState::Released));
    EXPECT_TRUE(sh.press_shortcut(dictation, KeyState::Pressed));  // the next physical press
    EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released, KeyState::Pressed}));
}

TEST(FakeShell, DialogsAnswerAsScriptedAndOtherwiseCancel) {
    FakeShell sh;
    sh.answer_dialog("/home/ann/words.txt");
    std::vector<std::optional<std::filesystem::path>> answers;
    SaveDialogOptions opts{"talvo-dictionary.txt", {{"文本文件", {"txt"}}}};
    sh.save_file_dialog(opts, [&](auto p) { answers.push_back(p); });
    sh.save_file_dialog(opts, [&](auto p) { answers.push_back(p); });
    EXPECT_EQ(answers, (std::vector<std::optional<std::filesystem::path>>{"/home/ann/words.txt", std::nullopt}));
    EXPECT_EQ(sh.calls().front(), "dialog save talvo-dictionary.txt [文本文件:txt]");
}

TEST(FakeShell, TrayMenuNeedsTheIconAndMenuChoicesReachTheHandler) {
    FakeShell sh;
    EXPECT_FALSE(sh.set_tray_menu("main", {{"quit", "Quit"}}).ok());
    sh.add_tray_icon("main");
    std::string chosen;
    sh.on_menu_event([&](std::string_view id) { chosen = id; });
    sh.menu_event("quit");
    EXPECT_EQ(chosen, "quit");
}

TEST(FakeShell, MainThreadWorkRunsOnlyWhenTheTestTurnsTheLoop) {
    FakeShell sh;
    int ran = 0;
    ASSERT_TRUE(sh.run_on_main_thread([&] { ++ran; }).ok());
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(sh.run_main_thread_tasks(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(HeadlessShell, RunsSetupOnceThenEndsWithStatusZero) {
    auto builder = make_builder();
    int setups = 0;
    builder->on_setup([&](Shell& sh) -> Result<void> {
        ++setups;
        EXPECT_FALSE(sh.has_tray_icon("main"));
        EXPECT_FALSE(sh.read_clipboard_text().ok());
        return {};
    });
    Context ctx;
    ctx.identifier = "com.talvo.app";
    ctx.windows.emplace_back().label = "floating";
    auto app = builder->build(std::move(ctx));
    ASSERT_TRUE(app.ok());
    EXPECT_NE((*app)->shell().window("floating"), nullptr);
    std::vector<RunEvent> events;
    auto status = (*app)->run([&](Shell&, RunEvent e) { events.push_back(e); });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(HeadlessShell, ASetupErrorComesBackFromRun) {
    auto builder = make_builder();
    builder->on_setup([](Shell&) -> Result<void> { return IoError::other("failed to create app data dir /x: denied"); });
    auto app = builder->build(Context{});
    ASSERT_TRUE(app.ok());
    auto status = (*app)->run({});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().detail(), "failed to create app data dir /x: denied");
}

TEST(HeadlessShell, TheAppDataFolderFollowsXdgDataHome) {
    Context ctx;
    ctx.identifier = "com.talvo.app";
    auto app = make_builder()->build(std::move(ctx));
    ASSERT_TRUE(app.ok());
    const char* old = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    auto dir = (*app)->shell().app_data_dir();
    saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, "/srv/data/com.talvo.app");
}

}  // namespace
}  // namespace talvo::platform::shell
