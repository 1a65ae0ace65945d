// The floating-window commands against the recording shell: where the pill
// goes, and the exact order of the window operations each command makes.

#include "lib/floating.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "platform/shell/fake_shell.hpp"

namespace talvo::lib {
namespace {

using platform::shell::FakeShell;
using platform::shell::FakeWindowState;
using platform::shell::Monitor;
using platform::shell::PhysicalPosition;
using Lines = std::vector<std::string>;

// Builds a window state from the defaults and lets the script change only the fields a test cares
// about. The callers' lambdas take auto&, so they need not name the type.
template <class F>
FakeWindowState window_with(F script) {
    FakeWindowState s;
    script(s);
    return s;
}

// The rule behind the rows: x is the monitor's left edge plus half of the width left over, and y
// is its top edge plus 72 percent of its height, with fractions dropped. For 1920x1080 and a 120
// wide pill, x is (1920 - 120) / 2 = 900 and y is 777.6 cut to 777.
TEST(PillPosition, CentresOnThePrimaryMonitorAt72PercentOfItsHeight) {
    struct Row {
        Monitor monitor;
        std::uint32_t outer_width;
        PhysicalPosition expected;
    };
    // The monitor's origin is added after the scaling. On the monitor at 1920,-300, x is 1920 +
    // 1246 / 2 = 2543 and y is -300 + 552 = 252. The leftover width has to be signed, since a pill
    // wider than the monitor makes it negative.
    const Row rows[] = {
        {{{0, 0}, {1920, 1080}}, 120, {900, 777}},
        {{{0, 0}, {1920, 1080}}, 240, {840, 777}},
        // A monitor left of the primary origin.
        {{{-1920, 0}, {1920, 1200}}, 120, {-1020, 864}},
        {{{1920, -300}, {1366, 768}}, 120, {2543, 252}},
        // Wider than the monitor: the halving truncates toward zero (-21 / 2 = -10).
        {{{0, 0}, {100, 100}}, 121, {-10, 72}},
        // The height product saturates rather than wrapping.
        {{{0, 0}, {100, 4'000'000'000u}}, 100, {0, std::numeric_limits<std::int32_t>::max()}},
    };
    for (const auto& r : rows) {
        const auto p = pill_position(r.monitor, r.outer_width);
        EXPECT_EQ(p, r.expected) << r.monitor.position.x << "," << r.monitor.position.y << " "
                                 << r.monitor.size.width << "x" << r.monitor.size.height << " w" << r.outer_width
                                 << " -> " << p.x << "," << p.y;
    }
}

TEST(ShowFloatingNoActivate, AHiddenPillIsSizedMadeClickableButUnfocusableShownAndCentred) {
    FakeShell sh;
    sh.add_window("floating");
    show_floating_noactivate(sh);
    // The order matters. Visibility is asked before the show, since afterwards the pill would
    // count as visible and not be placed. Clicks are switched back on because hiding turns them
    // off, and focus is refused before the window appears. Placing comes last and uses the outer
    // width: (1920 - 120) / 2 = 900.
    EXPECT_EQ(sh.calls(), (Lines{
                              "window floating is_visible",
                              "window floating set_size 120x40",
                              "window floating set_ignore_cursor_events false",
                              "window floating set_focusable false",
                              "window floating native",
                              "window floating native show_no_activate",
                              "window floating primary_monitor",
                              "window floating outer_size",
                              "window floating set_position 900,777",
                          }));
}

// How the show ends under each answer of the shell: where the pill was put
// (none: not moved) and the last call made.
TEST(ShowFloatingNoActivate, PlacesThePillOnlyWhenItWasHiddenAndTheMonitorIsKnown) {
    // One answer pattern of the shell and its outcome. An empty script keeps the default window,
    // and failures lists the operations that are made to fail.
    struct Row {
        const char* name;
        std::function<void(FakeWindowState&)> script;
        std::vector<std::string> failures;
        std::optional<PhysicalPosition> placed;
        const char* last_call;
    };
    // Two fallbacks decide the less obvious rows. An unreadable size is taken as 120 wide, which
    // still gives 900,777. Unknown visibility is taken as visible, because moving a pill that may
    // be on screen is the worse outcome, so neither monitor nor size is asked for.
    const Row rows[] = {
        {"outer size unreadable: 120 assumed", {}, {"window floating outer_size"}, PhysicalPosition{900, 777},
         "window floating set_position 900,777"},
        {"outer width 240", [](auto& s) { s.outer_size = {240, 80}; }, {}, PhysicalPosition{840, 777},
         "window floating set_position 840,777"},
        {"monitor at a negative origin",
         [](auto& s) { s.primary_monitor = Monitor{{-1920, 0}, {1920, 1200}}; }, {},
         PhysicalPosition{-1020, 864}, "window floating set_position -1020,864"},
        {"already visible: stays put", [](auto& s) { s.visible = true; }, {}, std::nullopt,
         "window floating native show_no_activate"},
        {"visibility unknown: counts as visible", {}, {"window floating is_visible"}, std::nullopt,
         "window floating native show_no_activate"},
        {"no primary monitor", [](auto& s) { s.primary_monitor.reset(); }, {}, std::nullopt,
         "window floating primary_monitor"},
        {"monitor query fails", {}, {"window floating primary_monitor"}, std::nullopt,
         "window floating primary_monitor"},
        {"no native window: the shell shows it, unplaced", [](auto& s) { s.has_native = false; }, {},
         std::nullopt, "window floating show"},
        {"failing flag steps are skipped",
         {},
         {"window floating set_size", "window floating set_ignore_cursor_events", "window floating set_focusable"},
         PhysicalPosition{900, 777},
         "window floating set_position 900,777"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeShell sh;
        FakeWindowState s;
        // An empty std::function throws when called, so rows without a script skip it.
        if (r.script) r.script(s);
        // The state is handed over complete, after the script has run, so the window has its
        // scripted answers from the first call.
        sh.add_window("floating", s);
        // These names leave out the arguments: "window floating set_size" also fails the call
        // recorded as set_size 120x40.
        for (const auto& f : r.failures) sh.fail(f);
        show_floating_noactivate(sh);
        // An empty optional means the window was never given a position, which is different from
        // being put at 0,0.
        EXPECT_EQ(sh.window_state("floating").position, r.placed);
        // Holds for each row: no failing query or flag step keeps the pill from being shown.
        EXPECT_TRUE(sh.window_state("floating").visible);
        EXPECT_EQ(sh.calls().back(), r.last_call);
    }
}

TEST(ShowFloatingNoActivate, ASecondShowWhileVisibleDoesNotMoveThePill) {
    FakeShell sh;
    sh.add_window("floating");
    show_floating_noactivate(sh);
    // Drops the first show's calls, which do include set_position, so the loop below looks at the
    // second show alone.
    sh.clear_calls();
    // The first show left the window visible, so this one takes the path that does not place it.
    show_floating_noactivate(sh);
    for (const auto& line : sh.calls()) EXPECT_EQ(line.find("set_position"), std::string::npos) << line;
    // The position is still the one set by the first show.
    EXPECT_EQ(sh.window_state("floating").position, (PhysicalPosition{900, 777}));
}

TEST(HideFloating, MakesThePillClickThroughThenHidesItNativelyOrThroughTheShell) {
    FakeShell native;
    // Starts visible, so hiding has something to change.
    native.add_window("floating", window_with([](auto& s) { s.visible = true; }));
    hide_floating(native);
    // The pill stops taking the mouse before it is hidden, and the native handle is tried first.
    EXPECT_EQ(native.calls(), (Lines{"window floating set_ignore_cursor_events true", "window floating native",
                                     "window floating native hide"}));

    FakeShell plain;
    plain.add_window("floating", window_with([](auto& s) {
                         s.visible = true;
                         // Without a native handle the lookup is still made and recorded, then the
                         // shell's own hide is used.
                         s.has_native = false;
                     }));
    hide_floating(plain);
    EXPECT_EQ(plain.calls(), (Lines{"window floating set_ignore_cursor_events true", "window floating native",
                                    "window floating hide"}));
    // The end state matches the calls: gone from the screen and click-through, which the next show
    // has to undo.
    EXPECT_FALSE(plain.window_state("floating").visible);
    EXPECT_TRUE(plain.window_state("floating").ignore_cursor_events);
}

TEST(FloatingActivate, ActsOnTheChatWindowAloneWhenBothExist) {
    FakeShell sh;
    sh.add_window("floating");
    // The chat starts with its flags set against activation, so the checks below can only pass if
    // the command changed them.
    sh.add_window("chat", window_with([](auto& s) {
                      s.focusable = false;
                      s.ignore_cursor_events = true;
                      s.no_activate = true;
                  }));
    floating_activate(sh);
    // The flags that stand in the way of focus are lifted before the window is brought to the
    // front. No line names the pill: when a chat window exists, it alone is activated.
    EXPECT_EQ(sh.calls(), (Lines{"window chat set_ignore_cursor_events false", "window chat set_focusable true",
                                 "window chat native", "window chat native set_no_activate false",
                                 "window chat native bring_to_front"}));
    // A snapshot taken after the command; later changes to the shell's window would not show in
    // it.
    const auto chat = sh.window_state("chat");
    EXPECT_TRUE(chat.focusable);
    EXPECT_FALSE(chat.no_activate);
    // No set_focus was recorded, so the focus comes from bring_to_front.
    EXPECT_TRUE(chat.focused);
}

TEST(FloatingActivate, FallsBackToThePillAndSkipsFailingSteps) {
    FakeShell sh;
    sh.add_window("floating");
    // The failing call is still recorded, and the command goes on to bring the window forward.
    sh.fail("window floating native set_no_activate");
    floating_activate(sh);
    EXPECT_EQ(sh.calls(), (Lines{"window floating set_ignore_cursor_events false",
                                 "window floating set_focusable true", "window floating native",
                                 "window floating native set_no_activate false",
                                 "window floating native bring_to_front"}));

    FakeShell plain;
    // With no native handle the command ends after the lookup: the two flags are set, but nothing
    // brings the window to the front.
    plain.add_window("floating", window_with([](auto& s) { s.has_native = false; }));
    floating_activate(plain);
    EXPECT_EQ(plain.calls(), (Lines{"window floating set_ignore_cursor_events false",
                                    "window floating set_focusable true", "window floating native"}));
}

TEST(FloatingDeactivate, AfterActivateLeavesTheChatUnfocusableNonActivatingAndStillClickable) {
    FakeShell sh;
    sh.add_window("chat");
    // Puts the chat into its active state first, so each flag that deactivation has to turn back
    // starts out changed.
    floating_activate(sh);
    sh.clear_calls();
    floating_deactivate(sh);
    // Only the focus flag and the native style are reversed. Mouse handling is not touched, which
    // is why the chat is still clickable below.
    EXPECT_EQ(sh.calls(), (Lines{"window chat set_focusable false", "window chat native",
                                 "window chat native set_no_activate true"}));
    const auto chat = sh.window_state("chat");
    EXPECT_FALSE(chat.focusable);
    EXPECT_TRUE(chat.no_activate);
    EXPECT_FALSE(chat.ignore_cursor_events);
}

TEST(FloatingCommands, DoNothingWhenTheirWindowIsMissing) {
    FakeShell sh;
    sh.add_window("main");
    sh.add_window("settings");
    // The four commands share one signature, so a single function pointer type can hold each in
    // turn.
    for (auto* command : {hide_floating, show_floating_noactivate, floating_activate, floating_deactivate}) {
        command(sh);
    }
    // The other windows are not used as a substitute, and looking for a missing window leaves no
    // line in the record.
    EXPECT_EQ(sh.calls(), Lines{});

    // "chat" alone: the pill commands still find nothing.
    FakeShell chat_only;
    // Activation and deactivation would accept a chat window; showing and hiding look for the pill
    // only.
    chat_only.add_window("chat");
    hide_floating(chat_only);
    show_floating_noactivate(chat_only);
    EXPECT_EQ(chat_only.calls(), Lines{});
}

TEST(ApplyNoActivate, SetsTheStyleAndLogsOnlyWhenTheWindowHasANativeHandle) {
    FakeShell sh;
    sh.add_window("chat");
    sh.add_window("floating", window_with([](auto& s) { s.has_native = false; }));
    // Has to exist before the calls, since it collects only what is logged during its lifetime.
    log::ScopedCapture capture;

    // Takes the window itself, not the shell, so the caller must have found it: both windows were
    // added above, and the pointers are dereferenced unchecked.
    apply_no_activate(*sh.window("chat"));
    apply_no_activate(*sh.window("floating"));

    // The second window stops at the handle lookup, so it gets no style.
    EXPECT_EQ(sh.calls(), (Lines{"window chat native", "window chat native set_no_activate true",
                                 "window floating native"}));
    EXPECT_TRUE(sh.window_state("chat").no_activate);
    const auto records = capture.records();
    // Two calls but one record, as the window without a handle logs nothing. The assertion also
    // guards the indexing below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "talvo_lib");
    EXPECT_EQ(records[0].message, "floating: WS_EX_NOACTIVATE applied");
}

}  // namespace
}  // namespace talvo::lib
