// The tray's menu, its handlers and the start-at-login commands, driven
// through the recording shell like a user clicking.

#include "tray/tray.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/fake_shell.hpp"

namespace talvo::tray {
namespace {

using platform::shell::ButtonState;
using platform::shell::FakeShell;
using platform::shell::MenuItem;
using platform::shell::MouseButton;
using platform::shell::TrayIconEvent;
using Lines = std::vector<std::string>;

const Lines kMainBroughtUp = {"window main unminimize", "window main show", "window main set_focus",
                              "emit tray:show_window null"};

// A shell with the tray icon, the main and settings windows, and the menu built.
struct TrayFixture {
    FakeShell sh;
    TrayFixture() {
        sh.add_tray_icon("main");
        sh.add_window("main");
        sh.add_window("settings");
        EXPECT_TRUE(build_tray_menu(sh).ok());
        sh.clear_calls();
    }
};

TEST(BuildTrayMenu, SetsTheThreeItemsThenAttachesBothHandlers) {
    FakeShell sh;
    sh.add_tray_icon("main");
    ASSERT_TRUE(build_tray_menu(sh).ok());
    EXPECT_EQ(sh.calls(), (Lines{"tray main set_menu show:Show,settings:Settings,quit:Quit", "tray main on_event",
                                 "menu on_event"}));
    for (const auto& item : sh.tray_menu("main")) EXPECT_TRUE(item.enabled) << item.id;
}

TEST(BuildTrayMenu, WithoutTheTrayIconSucceedsAndAttachesNothing) {
    FakeShell sh;
    sh.add_window("main");
    ASSERT_TRUE(build_tray_menu(sh).ok());
    EXPECT_EQ(sh.calls(), Lines{});
    sh.menu_event("show");
    EXPECT_EQ(sh.calls(), Lines{});
}

TEST(BuildTrayMenu, AFailureToSetTheMenuIsReturnedAndNoHandlerAttached) {
    FakeShell sh;
    sh.add_tray_icon("main");
    sh.fail("tray main set_menu", "menu refused");
    auto r = build_tray_menu(sh);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "menu refused");
    EXPECT_EQ(sh.calls().size(), 1u);
}

TEST(TrayIconEvent, OnlyAReleasedLeftClickBringsUpTheMainWindowAndAnnouncesIt) {
    struct Row {
        const char* name;
        TrayIconEvent event;
        bool acts;
    };
    using K = TrayIconEvent::Kind;
    const Row rows[] = {
        {"left click released", {K::Click, MouseButton::Left, ButtonState::Up}, true},
        {"left click pressed", {K::Click, MouseButton::Left, ButtonState::Down}, false},
        {"right click released", {K::Click, MouseButton::Right, ButtonState::Up}, false},
        {"middle click released", {K::Click, MouseButton::Middle, ButtonState::Up}, false},
        {"left double click", {K::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {"pointer enters", {K::Enter, MouseButton::Left, ButtonState::Up}, false},
        {"pointer moves", {K::Move, MouseButton::Left, ButtonState::Up}, false},
        {"pointer leaves", {K::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TrayFixture t;
        t.sh.tray_icon_event("main", r.event);
        EXPECT_EQ(t.sh.calls(), r.acts ? kMainBroughtUp : Lines{});
    }
}

TEST(TrayMenuEvent, EachItemDoesItsOwnThing) {
    struct Row {
        const char* id;
        Lines calls;
    };
    const Row rows[] = {
        {"show", kMainBroughtUp},
        {"settings", {"window settings unminimize", "window settings show", "window settings set_focus"}},
        {"quit", {"exit 0"}},
        {"Show", {}},
        {"about", {}},
        {"", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        TrayFixture t;
        t.sh.menu_event(r.id);
        EXPECT_EQ(t.sh.calls(), r.calls);
    }
}

TEST(TrayMenuEvent, QuitEndsTheApplicationWithStatusZero) {
    TrayFixture t;
    t.sh.menu_event("quit");
    EXPECT_EQ(t.sh.exit_code(), 0);
}

TEST(TrayMenuEvent, MissingWindowsAreSkippedAndFailingStepsIgnored) {
    FakeShell sh;
    sh.add_tray_icon("main");
    ASSERT_TRUE(build_tray_menu(sh).ok());
    sh.clear_calls();

    // No settings window: nothing at all. No main window: the event still goes out.
    sh.menu_event("settings");
    EXPECT_EQ(sh.calls(), Lines{});
    sh.menu_event("show");
    EXPECT_EQ(sh.calls(), Lines{"emit tray:show_window null"});

    sh.add_window("main");
    sh.fail("window main unminimize");
    sh.fail("window main show");
    sh.fail("emit tray:show_window");
    sh.clear_calls();
    sh.tray_icon_event("main", {});
    EXPECT_EQ(sh.calls(), kMainBroughtUp);
    EXPECT_TRUE(sh.window_state("main").focused);
}

// Alt+F4 or the taskbar's Close does what the window's own close does.
TEST(CloseWindow, AWindowManagerCloseDoesWhatTheWindowsOwnCloseDoes) {
    struct Row {
        const char* label;
        std::optional<CloseAction> action;
        Lines calls;
        bool tray_shown = true;
    };
    const Row rows[] = {
        {"main", CloseAction::Quit, {"exit 0"}},
        {"main", CloseAction::Minimize, {"window main hide"}},
        // No tray to bring a hidden window back: to the taskbar instead.
        {"main", CloseAction::Minimize, {"window main minimize"}, false},
        {"main", std::nullopt, {"window main unminimize", "window main show", "window main set_focus",
                                "emit main:close_requested null"}},
        {"settings", CloseAction::Quit, {"window settings hide"}},
        {"settings", std::nullopt, {"window settings hide"}},
        {"feishu", CloseAction::Quit, {}},  // not made
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.label) + " " + (r.action ? std::to_string(static_cast<int>(*r.action)) : "ask"));
        TrayFixture t;
        if (!r.tray_shown) {
            t.sh.set_tray_shown(false);
            t.sh.clear_calls();
        }
        GeneralConfig general;
        general.close_action = r.action;
        close_window(t.sh, r.label, general);
        EXPECT_EQ(t.sh.calls(), r.calls);
    }
}

TEST(Autostart, SetThenGetAnswersTheNewStateAndAFailureAnswersTheFacilitysText) {
    FakeShell sh;
    auto answer = [](const CommandAnswer& a) { return std::pair(a.ok, a.text); };

    EXPECT_EQ(answer(set_autostart(sh, true)), std::pair(true, std::string("null")));
    EXPECT_EQ(answer(get_autostart(sh)), std::pair(true, std::string("true")));
    EXPECT_EQ(answer(set_autostart(sh, false)), std::pair(true, std::string("null")));
    EXPECT_EQ(answer(get_autostart(sh)), std::pair(true, std::string("false")));

    sh.fail("autostart set", "Permission denied (os error 13)");
    sh.fail("autostart get", "no autostart folder");
    EXPECT_EQ(answer(set_autostart(sh, true)), std::pair(false, std::string("Permission denied (os error 13)")));
    EXPECT_EQ(answer(get_autostart(sh)), std::pair(false, std::string("no autostart folder")));
    EXPECT_FALSE(sh.autostart());
}

}  // namespace
}  // namespace talvo::tray
